/*
 * Takes a snapshot of this process's threads or allocator counters and encodes it as a compressed
 * profile. CollectProfile picks the sample types and values by name, ProfileBuilder turns them
 * into nested messages through Msg, and GzipBuffer packs the result. Strings are stored once in a
 * table and referred to by index, so one builder serves one profile.
 */
#include "agent/diagnose/profile.h"

#include "agent/diagnose/logs.h"

#include <dirent.h>
#include <malloc.h>

#include <chrono>
#include <fstream>
#include <map>

#include <fmt/format.h>

namespace vl::diagnose {
namespace {

// A minimal protobuf encoder for the handful of profile.proto fields used.
class Msg {
 public:
  Msg& varint(int field, uint64_t v) {
    key(field, 0);
    raw(v);
    return *this;
  }
  Msg& bytes(int field, std::string_view b) {
    key(field, 2);
    raw(b.size());
    buf_ += b;
    return *this;
  }
  const std::string& str() const { return buf_; }

 private:
  // The field number sits above three bits of wire type: field 6 with wire type 2 gives 50.
  void key(int field, int wire) { raw((static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(wire)); }
  // Seven bits go into each byte, lowest first, and the high bit marks that more follow: 300
  // becomes 0xAC 0x02.
  void raw(uint64_t v) {
    while (v >= 0x80) {
      buf_ += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    buf_ += static_cast<char>(v);
  }
  std::string buf_;
};

// Readers pair values with the sample types by position, so both need the same order and count.
struct Sample {
  std::vector<int64_t> values;
  std::vector<std::pair<std::string, std::string>> labels;
};

class ProfileBuilder {
 public:
  // Returns the table index of s, adding it on first use. In the threads profile "threads" gets 1
  // and "count" 2; a repeated string gets its earlier index.
  int64_t str(const std::string& s) {
    auto [it, added] = index_.emplace(s, static_cast<int64_t>(strings_.size()));
    if (added) strings_.push_back(s);
    return it->second;
  }
  std::string build(const std::vector<std::pair<std::string, std::string>>& types, const std::vector<Sample>& samples) {
    Msg p;
    for (const auto& [type, unit] : types)
      p.bytes(1, Msg().varint(1, static_cast<uint64_t>(str(type))).varint(2, static_cast<uint64_t>(str(unit))).str());
    for (const auto& s : samples) {
      Msg m;
      // A zero is written too, as leaving it out would shift the values after it.
      for (int64_t v : s.values) m.varint(2, static_cast<uint64_t>(v));
      for (const auto& [k, v] : s.labels)
        m.bytes(3, Msg().varint(1, static_cast<uint64_t>(str(k))).varint(2, static_cast<uint64_t>(str(v))).str());
      p.bytes(2, m.str());
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    p.varint(9, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    std::string out = p.str();
    Msg tail;
    // The table goes last because encoding the types and samples above is what fills it; protobuf
    // readers accept fields in any order.
    for (const auto& s : strings_) tail.bytes(6, s);
    return out + tail.str();
  }

 private:
  // The format requires index 0 to be the empty string, so both containers start with it.
  std::vector<std::string> strings_{""};
  std::map<std::string, int64_t> index_{{"", 0}};
};

std::vector<std::pair<std::string, std::string>> threads() {
  std::vector<std::pair<std::string, std::string>> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // A thread that exits before its file is opened is still listed, with an empty name.
    std::ifstream comm(fmt::format("/proc/self/task/{}/comm", e->d_name));
    std::string name;
    std::getline(comm, name);
    out.emplace_back(e->d_name, name);
  }
  closedir(d);
  return out;
}

}  // namespace

// Each name here needs a matching branch in CollectProfile, which fails on others.
const std::vector<std::string>& ProfileNames() {
  static const std::vector<std::string> names = {"threads", "block", "mutex", "heap", "allocs", "threadcreate"};
  return names;
}

Result<std::string> CollectProfile(std::string_view name) {
  ProfileBuilder b;
  std::string raw;
  if (name == "threads") {
    std::vector<Sample> samples;
    // Each thread counts as 1, so summing the samples gives the thread total.
    for (auto& [tid, comm] : threads()) samples.push_back({{1}, {{"thread", tid}, {"name", comm}}});
    raw = b.build({{"threads", "count"}}, samples);
  } else if (name == "block" || name == "mutex") {
    raw = b.build({{"contentions", "count"}, {"delay", "nanoseconds"}}, {});
  } else if (name == "heap") {
    const struct mallinfo2 mi = mallinfo2();
    // Heap and mmap bytes are added: an arena of 1,000 and hblkhd of 500 give 1,500 mapped.
    raw = b.build({{"inuse_space", "bytes"}, {"mapped_space", "bytes"}},
                  {{{static_cast<int64_t>(mi.uordblks), static_cast<int64_t>(mi.arena + mi.hblkhd)}, {}}});
  } else if (name == "allocs") {
    const struct mallinfo2 mi = mallinfo2();
    raw = b.build({{"inuse_space", "bytes"}, {"free_space", "bytes"}, {"fastbin_space", "bytes"}},
                  {{{static_cast<int64_t>(mi.uordblks), static_cast<int64_t>(mi.fordblks),
                     static_cast<int64_t>(mi.fsmblks)},
                    {}}});
  } else if (name == "threadcreate") {
    // If the task directory cannot be opened, the list is empty and the count is 0.
    raw = b.build({{"threadcreate", "count"}}, {{{static_cast<int64_t>(threads().size())}, {}}});
  } else {
    return Fail(fmt::format("unknown profile {}", name));
  }
  GzipBuffer gz;
  if (auto r = gz.Write(raw); !r) return Fail(r.error());
  return gz.Finish();
}

}  // namespace vl::diagnose
