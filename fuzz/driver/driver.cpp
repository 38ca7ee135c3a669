// The fuzzing engine of our own targets: replays the seeds and the inputs
// named on the command line, then runs a bounded mutation loop from a fixed
// seed, so a run is repeatable input for input. Flags follow the usual
// engine's spelling:
//
//   -runs=N            mutated inputs to run (default 100000; 0 with files:
//                      only replay them, which reproduces a finding)
//   -seed=S            seed of the mutation loop (default 1)
//   -max_len=L         longest mutated input (default 4096, or the longest
//                      seed if that is longer)
//   -max_total_time=S  stop the loop after S seconds (default: no limit)
//   -artifact_prefix=P where the input of a finding is written (default ./)
//   -dump_seeds=DIR    write the seeds as files into DIR and exit
//
// A finding is a crash, a sanitizer report or a failed VL_FUZZ_CHECK: the
// input being run is written to <prefix>crash-<run> before the process dies.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/driver/fuzz.h"
#include "platform/core/rand.h"

extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

// The input being run, for the handlers that save it. Written only by the
// loop's thread before each run.
const uint8_t* gInput = nullptr;
size_t gInputSize = 0;
char gArtifact[4096] = "crash";

// Async-signal-safe: open, write and close only.
void saveInput() {
  static volatile sig_atomic_t saved = 0;
  if (saved) return;
  saved = 1;
  const int fd = ::open(gArtifact, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < gInputSize) {
    const ssize_t n = ::write(fd, gInput + done, gInputSize - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  const char msg[] = "fuzz: the input of this finding is in ";
  [[maybe_unused]] ssize_t w = ::write(2, msg, sizeof msg - 1);
  w = ::write(2, gArtifact, std::strlen(gArtifact));
  w = ::write(2, "\n", 1);
}

void onSignal(int sig) {
  saveInput();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void installHandlers() {
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(saveInput);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, onSignal);
}

std::vector<uint8_t> readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Mutator {
 public:
  Mutator(uint64_t seed, size_t maxLen) : rand_(seed), maxLen_(maxLen) {}

  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rand_.Uint64() % n); }

  // Applies one to sixteen mutations, fewer more often.
  void Mutate(std::vector<uint8_t>& b, const std::vector<std::vector<uint8_t>>& pool) {
    const size_t count = 1 + Below(size_t{1} << Below(5));
    for (size_t i = 0; i < count; ++i) once(b, pool);
    if (b.size() > maxLen_) b.resize(maxLen_);
  }

 private:
  // Values that sit on the edges of length and count checks.
  static constexpr std::array<uint32_t, 12> kInteresting = {0,    1,    2,      3,      4,      0x7f,
                                                            0x80, 0xff, 0x7fff, 0x8000, 0xffff, 0xffffffff};

  void once(std::vector<uint8_t>& b, const std::vector<std::vector<uint8_t>>& pool) {
    const size_t what = Below(13);
    if (b.empty() && what < 9) {
      insertRandom(b);
      return;
    }
    const size_t at = Below(b.size());
    switch (what) {
      case 0:
        b[at] ^= static_cast<uint8_t>(1u << Below(8));
        break;
      case 1:
        b[at] = static_cast<uint8_t>(rand_.Uint64());
        break;
      case 2:
        b[at] = static_cast<uint8_t>(kInteresting[Below(8)]);
        break;
      case 3:
        b[at] = static_cast<uint8_t>(b[at] + 1 + Below(8) * (Below(2) ? 1 : 255));
        break;
      case 4: {  // a big-endian 16-bit field: an edge value, or the bytes that follow it
        if (b.size() - at < 2) break;
        uint32_t v = kInteresting[Below(kInteresting.size())];
        if (Below(2)) v = static_cast<uint32_t>(b.size() - at - 2 + Below(9) - 4);
        b[at] = static_cast<uint8_t>(v >> 8);
        b[at + 1] = static_cast<uint8_t>(v);
        break;
      }
      case 5: {  // a big-endian 32-bit field
        if (b.size() - at < 4) break;
        const uint32_t v = kInteresting[Below(kInteresting.size())];
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
        break;
      }
      case 6: {  // erase a range
        const size_t n = 1 + Below(std::min<size_t>(b.size() - at, Below(2) ? 16 : b.size()));
        b.erase(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + n));
        break;
      }
      case 7: {  // copy a range over another place
        const size_t from = Below(b.size());
        const size_t n = 1 + Below(std::min(b.size() - from, b.size() - at));
        std::memmove(b.data() + at, b.data() + from, n);
        break;
      }
      case 8: {  // duplicate a range
        const size_t n = 1 + Below(std::min<size_t>(b.size() - at, 64));
        std::vector<uint8_t> chunk(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + n));
        b.insert(b.begin() + static_cast<ptrdiff_t>(Below(b.size() + 1)), chunk.begin(), chunk.end());
        break;
      }
      case 9:
        insertRandom(b);
        break;
      case 10: {  // a run of one byte
        const size_t n = 1 + Below(Below(2) ? 16 : 1024);
        const uint8_t v =
            Below(2) ? static_cast<uint8_t>(rand_.Uint64()) : static_cast<uint8_t>(kInteresting[Below(8)]);
        b.insert(b.begin() + static_cast<ptrdiff_t>(Below(b.size() + 1)), n, v);
        break;
      }
      case 11: {  // splice: our front, another input's back
        const auto& other = pool[Below(pool.size())];
        const size_t keep = Below(b.size() + 1);
        const size_t from = Below(other.size() + 1);
        b.resize(keep);
        b.insert(b.end(), other.begin() + static_cast<ptrdiff_t>(from), other.end());
        break;
      }
      default:  // truncate
        b.resize(Below(b.size() + 1));
        break;
    }
  }

  void insertRandom(std::vector<uint8_t>& b) {
    const size_t n = 1 + Below(16);
    const size_t at = Below(b.size() + 1);
    std::vector<uint8_t> add(n);
    for (auto& x : add) x = static_cast<uint8_t>(rand_.Uint64());
    b.insert(b.begin() + static_cast<ptrdiff_t>(at), add.begin(), add.end());
  }

  vl::Rand rand_;
  size_t maxLen_;
};

void run(const std::vector<uint8_t>& input, const std::string& artifact) {
  std::snprintf(gArtifact, sizeof gArtifact, "%s", artifact.c_str());
  gInput = input.data();
  gInputSize = input.size();
  LLVMFuzzerTestOneInput(input.data(), input.size());
}

bool flag(std::string_view arg, std::string_view name, std::string& value) {
  if (!arg.starts_with("-") || !arg.substr(1).starts_with(name) || arg.size() < name.size() + 2 ||
      arg[name.size() + 1] != '=') {
    return false;
  }
  value = std::string(arg.substr(name.size() + 2));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long long runs = -1;
  uint64_t seed = 1;
  size_t maxLen = 4096;
  double maxTime = 0;
  std::string prefix = "./";
  std::string dumpDir;
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string v;
    if (flag(arg, "runs", v)) {
      runs = std::stoll(v);
    } else if (flag(arg, "seed", v)) {
      seed = std::stoull(v);
    } else if (flag(arg, "max_len", v)) {
      maxLen = std::stoull(v);
    } else if (flag(arg, "max_total_time", v)) {
      maxTime = std::stod(v);
    } else if (flag(arg, "artifact_prefix", v)) {
      prefix = v;
    } else if (flag(arg, "dump_seeds", v)) {
      dumpDir = v;
    } else if (arg.starts_with("-")) {
      std::fprintf(stderr, "fuzz: unknown flag %s\n", argv[i]);
      return 2;
    } else {
      paths.emplace_back(arg);
    }
  }

  std::vector<std::vector<uint8_t>> seeds = vl::fuzz::Seeds();
  if (!dumpDir.empty()) {
    std::filesystem::create_directories(dumpDir);
    for (size_t i = 0; i < seeds.size(); ++i) {
      std::ofstream out(std::filesystem::path(dumpDir) / ("seed-" + std::to_string(i)), std::ios::binary);
      out.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
    }
    std::printf("fuzz: wrote %zu seeds to %s\n", seeds.size(), dumpDir.c_str());
    return 0;
  }

  installHandlers();
  bool onlyFiles = !paths.empty();
  for (const auto& p : paths) {
    if (std::filesystem::is_directory(p)) {
      onlyFiles = false;
      for (const auto& e : std::filesystem::directory_iterator(p)) {
        if (e.is_regular_file()) seeds.push_back(readFile(e.path()));
      }
    } else {
      std::fprintf(stderr, "fuzz: running %s\n", p.c_str());
      run(readFile(p), prefix + "crash-replay");
    }
  }
  if (runs < 0) runs = onlyFiles ? 0 : 100000;

  for (size_t i = 0; i < seeds.size(); ++i) run(seeds[i], prefix + "crash-seed-" + std::to_string(i));
  if (seeds.empty()) seeds.emplace_back();
  for (const auto& s : seeds) maxLen = std::max(maxLen, s.size());

  // The pool the loop draws from: the seeds, and a bounded set of recent
  // mutants so that mutations can stack over several generations.
  constexpr size_t kRecent = 256;
  std::vector<std::vector<uint8_t>> pool = seeds;
  const size_t fixed = pool.size();
  Mutator m(seed, maxLen);
  const auto start = std::chrono::steady_clock::now();
  long long done = 0;
  for (; done < runs; ++done) {
    if (maxTime > 0 && (done & 63) == 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > maxTime) {
      break;
    }
    const bool fromSeed = pool.size() == fixed || m.Below(2) == 0;
    std::vector<uint8_t> input = fromSeed ? seeds[m.Below(fixed)] : pool[fixed + m.Below(pool.size() - fixed)];
    m.Mutate(input, pool);
    run(input, prefix + "crash-" + std::to_string(done));
    if (m.Below(8) == 0) {
      if (pool.size() < fixed + kRecent) {
        pool.push_back(std::move(input));
      } else {
        pool[fixed + m.Below(kRecent)] = std::move(input);
      }
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("fuzz: %zu seeds replayed, %lld mutated inputs in %.1f s (seed %llu), no finding\n", fixed, done, secs,
              static_cast<unsigned long long>(seed));
  return 0;
}
