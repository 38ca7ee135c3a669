// The relay WebSocket's frame reader: bytes from a peer, cut into reads
// anywhere, give the same events as in one read, messages stay within the
// bound, and a violation ends the reading for good.
//
// Input: one byte (its low bit: the reader is a server, reading masked
// frames), one byte n, n cut points (two bytes each, scaled to the stream),
// then the stream.
#include <algorithm>
#include <cstring>
#include <string>

#include "agent/relaylink/transport/ws_frame.h"
#include "fuzz/driver/fuzz.h"

using namespace vl::relaylink::transport::detail;

namespace {

// Small, so that inputs reach it.
constexpr size_t kMax = 300;

struct Outcome {
  std::vector<std::string> events;
  bool failed = false;
};

void take(WSFrameReader& r, Outcome& out) {
  using Kind = WSFrameReader::Event::Kind;
  for (auto e = r.Next(); e.kind != Kind::NeedMore; e = r.Next()) {
    if (e.kind == Kind::Message) VL_FUZZ_CHECK(e.data.size() <= kMax);
    if (e.kind == Kind::Ping || e.kind == Kind::Pong || e.kind == Kind::Close) VL_FUZZ_CHECK(e.data.size() <= kWSMaxControl);
    std::string ev = std::to_string(static_cast<int>(e.kind)) + (e.binary ? "b " : " ");
    ev.append(e.data.begin(), e.data.end());
    ev += e.error;
    out.events.push_back(std::move(ev));
    if (e.kind == Kind::Error) {
      VL_FUZZ_CHECK(r.Next().kind == Kind::Error);  // for good
      out.failed = true;
      return;
    }
  }
}

Outcome run(WSRole role, std::span<const uint8_t> stream, const std::vector<size_t>& cuts) {
  WSFrameReader r(role, kMax);
  Outcome out;
  size_t from = 0;
  auto give = [&](size_t to) {
    while (from < to && !out.failed) {
      auto room = r.Space();
      VL_FUZZ_CHECK(!room.empty());
      const size_t n = std::min(room.size(), to - from);
      std::memcpy(room.data(), stream.data() + from, n);
      r.Commit(n);
      from += n;
      take(r, out);
    }
  };
  for (size_t to : cuts) give(to);
  give(stream.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vl::fuzz::Reader in(data, size);
  const WSRole role = (in.Byte() & 1) != 0 ? WSRole::Server : WSRole::Client;
  std::vector<uint16_t> cuts(in.Byte() % 16);
  for (auto& c : cuts) c = in.U16();
  const auto stream = in.Rest();
  std::vector<size_t> at;
  for (uint16_t c : cuts) at.push_back(static_cast<size_t>(uint64_t{c} * stream.size() >> 16));
  std::sort(at.begin(), at.end());

  const auto whole = run(role, stream, {});
  const auto pieces = run(role, stream, at);
  VL_FUZZ_CHECK(pieces.events == whole.events);
  return 0;
}

std::vector<std::vector<uint8_t>> vl::fuzz::Seeds() {
  std::vector<std::vector<uint8_t>> out;
  for (const WSRole sender : {WSRole::Client, WSRole::Server}) {
    std::vector<uint8_t> s = {static_cast<uint8_t>(sender == WSRole::Client ? 1 : 0), 2, 0x10, 0x00, 0x80, 0x00};
    const uint8_t mask[4] = {1, 2, 3, 4};
    auto add = [&](uint8_t opcode, size_t n, bool fin) {
      std::vector<uint8_t> f(WSFrameSize(n, sender));
      EncodeWSFrame(f.data(), opcode, std::vector<uint8_t>(n, 0x5a), sender, mask);
      if (!fin) f[0] &= 0x7f;
      s.insert(s.end(), f.begin(), f.end());
    };
    add(kWSBinary, 200, true);
    add(kWSText, 100, false);
    add(kWSPing, 3, true);
    add(kWSContinuation, 150, true);
    add(kWSBinary, 126, true);
    add(kWSClose, 2, true);
    out.push_back(std::move(s));
  }
  return out;
}
