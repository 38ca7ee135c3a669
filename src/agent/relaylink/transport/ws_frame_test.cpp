/*
 * Checks the WebSocket framing from both ends: encoded or hand-written bytes go through a reader,
 * and the encoder's output is compared with fixed byte sequences. Frames are appended to one wire
 * image, which is then replayed in pieces of chosen sizes through Space, Commit and Next, as
 * socket reads would deliver it. What the reader yields is flattened into short strings, so a
 * whole run compares as a list in order. Sender and reader take opposite roles except where a
 * wrong mask is the point of the case.
 */
#include "agent/relaylink/transport/ws_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/rand.h"

namespace vl::relaylink::transport::detail {
namespace {

using Kind = WSFrameReader::Event::Kind;
// The reader's bound in these tests. At 65536 it is one more than a 16-bit length can hold, so a
// message exactly at the bound also exercises the 8-byte length form.
constexpr size_t kMax = 64 * 1024;

// `sender` decides the masking, so the reader under test normally has the other role. The last
// mask byte follows the payload size, which varies the mask between frames of different lengths.
std::vector<uint8_t> frame(uint8_t opcode, const std::vector<uint8_t>& payload, WSRole sender, bool fin = true) {
  std::vector<uint8_t> out(WSFrameSize(payload.size(), sender));
  const uint8_t mask[4] = {0x37, 0xfa, 0x21, static_cast<uint8_t>(payload.size())};
  EXPECT_EQ(EncodeWSFrame(out.data(), opcode, payload, sender, mask), out.size());
  // The encoder writes only final frames; clearing the top bit of the first byte turns one into a
  // fragment with more to come.
  if (!fin) out[0] &= 0x7f;
  return out;
}

// The step of 7 is odd, so values repeat only after 256 bytes, and different seeds start at
// different values: seed 9 gives 1179 mod 256 = 155 first, and 155 + 63 = 218 as the tenth byte.
std::vector<uint8_t> bytesOf(size_t n, int seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 131 + static_cast<int>(i) * 7);
  return b;
}

// Copies what it needs into a string, because the event's data is valid only until the next call
// of Next or Space.
std::string describe(const WSFrameReader::Event& e) {
  switch (e.kind) {
    case Kind::NeedMore:
      return "more";
    case Kind::Message:
      // An empty payload has no first or last byte to read, so it is written as 0/0.
      return (e.binary ? "binary " : "text ") + std::to_string(e.data.size()) + " " +
             std::to_string(e.data.empty() ? 0 : e.data.front()) + "/" + std::to_string(e.data.empty() ? 0 : e.data.back());
    case Kind::Ping:
      return "ping " + std::to_string(e.data.size());
    case Kind::Pong:
      return "pong " + std::to_string(e.data.size());
    case Kind::Close:
      return "close " + std::to_string(e.data.size());
    case Kind::Error:
      return "error " + std::string(e.error);
  }
  return "?";
}

std::string binaryEvent(const std::vector<uint8_t>& p) {
  WSFrameReader::Event e;
  e.kind = Kind::Message;
  e.binary = true;
  e.data = p;
  return describe(e);
}

// Feeds `wire` to a reader in pieces of the sizes `split` gives (cycled),
// through its room as a socket read would; the events, in order.
std::vector<std::string> feed(WSRole role, const std::vector<uint8_t>& wire, const std::vector<size_t>& split) {
  WSFrameReader r(role, kMax);
  std::vector<std::string> got;
  size_t at = 0, piece = 0;
  for (;;) {
    // Drains the reader before asking for room, since Space invalidates returned data. This also
    // runs once more after the last Commit, before the loop ends.
    for (auto e = r.Next(); e.kind != Kind::NeedMore; e = r.Next()) {
      got.push_back(describe(e));
      // An error is repeated by every later call, so draining on would never end.
      if (e.kind == Kind::Error) return got;
    }
    if (at == wire.size()) break;
    auto room = r.Space();
    EXPECT_FALSE(room.empty());
    // A piece is cut to the room offered and to what is left of the wire. `split` must not be
    // empty, and its sizes must not all be zero, or nothing would advance.
    const size_t n = std::min({room.size(), wire.size() - at, split[piece++ % split.size()]});
    std::memcpy(room.data(), wire.data() + at, n);
    r.Commit(n);
    at += n;
  }
  // The wire ends on a frame boundary here, so leftover bytes would mean a frame was not fully
  // taken.
  EXPECT_EQ(r.Buffered(), 0u);
  return got;
}

// Messages of every length form, control frames between them and inside a
// fragmented message, read whole however the bytes are split across reads:
// a frame spanning reads, several in one read.
TEST(WSFrameReader, YieldsTheSameEventsHoweverTheBytesAreSplit) {
  for (const WSRole sender : {WSRole::Client, WSRole::Server}) {
    SCOPED_TRACE(sender == WSRole::Client ? "from a client" : "from a server");
    std::vector<uint8_t> wire;
    std::vector<std::string> want;
    // An empty `event` marks a frame that yields nothing by itself, such as a fragment that is not
    // the last.
    auto add = [&](const std::vector<uint8_t>& f, const std::string& event) {
      wire.insert(wire.end(), f.begin(), f.end());
      if (!event.empty()) want.push_back(event);
    };
    int seed = 1;
    // Both sides of each change in length form: 125 is the last one-byte length, 126 the first
    // 16-bit one, 0xffff the last of those, and kMax needs 64 bits.
    for (const size_t n : {size_t{0}, size_t{1}, size_t{125}, size_t{126}, size_t{1350}, size_t{0xffff}, kMax}) {
      auto p = bytesOf(n, ++seed);
      add(frame(kWSBinary, p, sender), binaryEvent(p));
      if (n == 126) add(frame(kWSPing, bytesOf(125, 0), sender), "ping 125");
    }
    // A fragmented text message with a pong and a ping between its parts.
    add(frame(kWSText, bytesOf(3000, 9), sender, false), "");
    add(frame(kWSPong, {}, sender), "pong 0");
    add(frame(kWSContinuation, bytesOf(10, 9), sender, false), "");
    add(frame(kWSPing, {1, 2}, sender), "ping 2");
    // The empty final fragment completes the message: 3000 + 10 + 0 = 3010 bytes, typed by its
    // first frame. The first byte comes from the opening fragment and the last from the middle
    // one, giving "text 3010 155/218".
    add(frame(kWSContinuation, {}, sender), "text 3010 " + std::to_string(bytesOf(1, 9)[0]) + "/" +
                                                 std::to_string(bytesOf(10, 9).back()));
    // A whole message after the fragmented one shows that the gathering state was left behind.
    auto last = bytesOf(1400, 77);
    add(frame(kWSBinary, last, sender), binaryEvent(last));
    add(frame(kWSClose, {0x03, 0xe8}, sender), "close 2");

    const WSRole reader = sender == WSRole::Client ? WSRole::Server : WSRole::Client;
    Rand rnd(7);
    std::vector<size_t> random;
    for (int i = 0; i < 200; ++i) random.push_back(1 + static_cast<size_t>(rnd.Int63n(20000)));
    // Size 1 splits every header and mask across reads; 1 << 20 exceeds the whole wire, so there
    // the reader's room sets the size.
    for (const auto& split : std::vector<std::vector<size_t>>{
             {1}, {2}, {3}, {7, 1}, {1500}, {16 * 1024}, {1 << 20}, random}) {
      SCOPED_TRACE(split.front());
      EXPECT_EQ(feed(reader, wire, split), want);
    }
  }
}

// What a peer must not send ends the reading with an error, for good; a
// frame above the bound is refused from its header alone.
TEST(WSFrameReader, RefusesViolations) {
  auto raw = [](std::initializer_list<uint8_t> b) { return std::vector<uint8_t>(b); };
  struct Case {
    const char* name;
    WSRole reader;
    std::vector<uint8_t> wire;
    std::string error;
  };
  // The length is 0x10001, one above kMax. With no payload on the wire, the error can only come
  // from the header.
  const auto big = raw({0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 1});  // 65537 bytes announced, none sent
  // Each fragment fits the bound alone, but 65526 + 11 = 65537 together is one too many.
  auto twoFragments = frame(kWSBinary, bytesOf(kMax - 10, 1), WSRole::Server, false);
  const auto tooMuch = frame(kWSContinuation, bytesOf(11, 2), WSRole::Server);
  twoFragments.insert(twoFragments.end(), tooMuch.begin(), tooMuch.end());
  // In the raw cases the first byte holds the final bit (0x80), the reserved bits (0x70) and the
  // opcode: 0xc2 is a final binary frame with one reserved bit set, and 0x09 a ping without the
  // final bit.
  const Case cases[] = {
      {"oversized frame", WSRole::Client, big, "WebSocket message too big"},
      {"fragments beyond the bound", WSRole::Client, twoFragments, "WebSocket message too big"},
      {"masked frame to a client", WSRole::Client, frame(kWSBinary, {1}, WSRole::Client), "masked WebSocket frame from a server"},
      {"unmasked frame to a server", WSRole::Server, frame(kWSBinary, {1}, WSRole::Server), "unmasked WebSocket frame from a client"},
      {"reserved bit", WSRole::Client, raw({0xc2, 0x00}), "WebSocket frame with reserved bits set"},
      {"unknown data opcode", WSRole::Client, raw({0x83, 0x00}), "unknown WebSocket opcode"},
      {"unknown control opcode", WSRole::Client, raw({0x8b, 0x00}), "unknown WebSocket opcode"},
      {"fragmented ping", WSRole::Client, raw({0x09, 0x00}), "fragmented WebSocket control frame"},
      {"long ping", WSRole::Client, raw({0x89, 0x7e, 0x00, 0x7e}), "WebSocket control frame too long"},
      {"16-bit length below 126", WSRole::Client, raw({0x82, 0x7e, 0x00, 0x05}), "WebSocket frame length not in its shortest form"},
      {"64-bit length below 64 KiB", WSRole::Client, raw({0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0, 5}), "WebSocket frame length not in its shortest form"},
      {"continuation first", WSRole::Client, raw({0x80, 0x00}), "WebSocket continuation frame without a message"},
      {"message inside a fragmented one", WSRole::Client, raw({0x02, 0x00, 0x82, 0x00}), "WebSocket message inside a fragmented one"},
      {"close of one byte", WSRole::Client, raw({0x88, 0x01, 0x03}), "WebSocket close frame of one byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& split : std::vector<std::vector<size_t>>{{1}, {1 << 20}}) {
      auto got = feed(c.reader, c.wire, split);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back(), "error " + c.error);
    }
    // Sticky, whatever follows.
    WSFrameReader r(c.reader, kMax);
    r.Preload(c.wire);
    // Passes over anything yielded before the error. The whole case is already preloaded, so the
    // error must come without further bytes.
    while (r.Next().kind != Kind::Error) {
    }
    // This frame is valid for the reader's role, so an error after it can only be the remembered
    // one.
    r.Preload(frame(kWSBinary, {1}, c.reader == WSRole::Client ? WSRole::Server : WSRole::Client));
    EXPECT_EQ(describe(r.Next()), "error " + c.error);
  }
}

// The examples of the protocol's definition, and the three length forms.
TEST(WSFrameEncoder, WritesTheProtocolsExamples) {
  const std::vector<uint8_t> hello = {'H', 'e', 'l', 'l', 'o'};
  std::vector<uint8_t> out(WSFrameSize(5, WSRole::Server));
  // A server ignores the mask, so null is allowed here.
  EncodeWSFrame(out.data(), kWSText, hello, WSRole::Server, nullptr);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}));
  const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  out.resize(WSFrameSize(5, WSRole::Client));
  EncodeWSFrame(out.data(), kWSText, hello, WSRole::Client, mask);
  // 0x85 is the mask bit plus length 5. The mask wraps after four bytes, so the final 'o' meets
  // its first byte again: 0x6f ^ 0x37 = 0x58.
  EXPECT_EQ(out, (std::vector<uint8_t>{0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
  out.resize(WSFrameSize(256, WSRole::Server));
  EncodeWSFrame(out.data(), kWSBinary, std::vector<uint8_t>(256), WSRole::Server, nullptr);
  // 0x7e announces a 16-bit length, high byte first: 0x0100 is 256.
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), (std::vector<uint8_t>{0x82, 0x7e, 0x01, 0x00}));
  out.resize(WSFrameSize(65536, WSRole::Server));
  EncodeWSFrame(out.data(), kWSBinary, std::vector<uint8_t>(65536), WSRole::Server, nullptr);
  // 65536 no longer fits 16 bits, so 0x7f and eight length bytes make a 10-byte header.
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 10),
            (std::vector<uint8_t>{0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0}));
}

}  // namespace
}  // namespace vl::relaylink::transport::detail
