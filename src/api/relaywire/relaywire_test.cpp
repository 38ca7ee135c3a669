/*
 * Pins down the relay frames byte by byte and drives the heartbeat watchdog on simulated time. The
 * frame tests work at the limits: one byte too few, the largest token and one more, a full id list
 * and one more. The watchdog tests go through Watch, which advances a fake clock one period at a
 * time and reports the tick that fired, so they need no real waiting. EnvGuard sets the
 * environment variable for one case and clears it afterwards.
 */
#include "api/relaywire/relaywire.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/clock.h"

namespace vl::relaywire {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(uint8_t(b));
  return out;
}

TEST(RelayWire, VersionAndTypeChecks) {
  const auto one = Bytes({1});
  auto v = ValidateVersion(one);
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), ErrWrongLength));
  auto t = FrameType(one, {MsgType::Heartbeat});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "relay frame has the wrong length");

  v = ValidateVersion(Bytes({2, 5}));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "2: relay protocol version not supported");
  EXPECT_TRUE(Is(v.error(), ErrVersionNotSupported));
  // 200 is no message type, yet the frame passes: the version check does not look at the second
  // byte.
  EXPECT_EQ(*ValidateVersion(Bytes({1, 200})), 1);

  t = FrameType(Bytes({1, 8}), {MsgType::LoginReply, MsgType::Transport});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "frame type 8 is not allowed here");
  // The match is second in the allowed list and the frame has a body byte, neither of which may
  // matter.
  EXPECT_EQ(*FrameType(Bytes({1, 3, 0}), {MsgType::LoginReply, MsgType::Transport}), MsgType::Transport);
}

TEST(RelayWire, TypeTexts) {
  // Covers each named type and values on both sides of the range. MsgType has a fixed underlying
  // type, so casting any byte value to it is well defined and the unnamed ones reach "unknown".
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "unknown"}, {2, "unknown"}, {3, "transport"}, {4, "close"}, {5, "heartbeat"}, {6, "login"},
      {7, "login reply"}, {8, "presence watch"}, {9, "presence unwatch"}, {10, "presence online"},
      {11, "presence offline"}, {12, "unknown"}, {255, "unknown"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(String(MsgType(v)), text) << v;
}

TEST(RelayWire, DeviceIDHashesTheKeyText) {
  // sha256 of the 44 ASCII characters of the key, computed with sha256sum.
  const DeviceID id = HashID("HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=");
  EXPECT_EQ(id.String(), "sha-ByysUAMmkPXFQ+rSXLYxkY2ioe/T3pQ4+FFiRbrZlJY=");
  EXPECT_EQ(id.String().size(), 48u);
  EXPECT_EQ(fmt::format("{}", id), id.String());
  EXPECT_EQ(DeviceID::FromBytes(id.bytes), id);
  // The key text differs in its first character only, which must already give another id.
  EXPECT_NE(HashID("AIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw="), id);
}

TEST(RelayWire, LoginFrameSizes) {
  const DeviceID self = HashID("HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=");
  auto empty = MarshalAuthMsg({}, self);
  ASSERT_TRUE(empty);
  // An empty token is accepted: 2 header bytes, 4 magic bytes and the 36-byte id make 42.
  ASSERT_EQ(empty->size(), 42u);
  EXPECT_EQ(std::vector<uint8_t>(empty->begin(), empty->begin() + 6), Bytes({1, 6, 0x21, 0x12, 0xA4, 0x42}));
  EXPECT_TRUE(std::equal(self.bytes.begin(), self.bytes.end(), empty->begin() + 6));

  // 170 is what the 212-byte limit leaves after those 42 bytes. The byte pushed further down makes
  // 171, the smallest token that must fail.
  std::vector<uint8_t> token(170, 0xAB);
  auto full = MarshalAuthMsg(token, self);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 212u);
  EXPECT_EQ(full->back(), 0xAB);
  token.push_back(0);
  auto over = MarshalAuthMsg(token, self);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "auth payload does not fit in a login frame");
}

TEST(RelayWire, PresenceListsRoundTripInFrameSizedChunks) {
  std::vector<DeviceID> ids;
  // One id more than a frame can carry, so the whole list needs a second frame while its first 244
  // ids just fill one.
  for (int i = 0; i < 245; ++i) ids.push_back(HashID(std::to_string(i)));

  auto one = DeviceListFrames(MsgType::PresenceWatch, std::span(ids).first(244));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  // 2 + 244 * 36 = 8786.
  EXPECT_EQ((*one)[0].size(), 8786u);
  EXPECT_EQ((*one)[0][1], 8);

  auto two = DeviceListFrames(MsgType::PresenceUnwatch, ids);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  std::vector<DeviceID> back;
  for (const auto& f : *two) {
    EXPECT_EQ(f[1], 9);
    auto got = ReadDeviceList(f);
    ASSERT_TRUE(got);
    // Joining the ids frame by frame and comparing with the input shows that none is lost,
    // repeated or reordered at the frame boundary.
    back.insert(back.end(), got->begin(), got->end());
  }
  EXPECT_EQ(back, ids);

  auto none = DeviceListFrames(MsgType::PresenceWatch, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrEmptyDeviceList));
}

TEST(RelayWire, MalformedPresenceFrames) {
  auto bare = ReadDeviceList(Bytes({1, 10}));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->empty());
  auto shortFrame = ReadDeviceList(Bytes({1}));
  ASSERT_FALSE(shortFrame);
  EXPECT_EQ(shortFrame.error().Message(), "presence frame shorter than its header");
  // Leaves a body of 37 bytes, one more than a single id. The zero version and type bytes play no
  // part, since ReadDeviceList checks only the length.
  std::vector<uint8_t> f(39, 0);
  auto ragged = ReadDeviceList(f);
  ASSERT_FALSE(ragged);
  EXPECT_EQ(ragged.error().Message(), "presence frame body of 37 bytes is not a whole number of device ids");
}

// Holds the environment variable at one value for a scope. A null pointer stands for unset, which
// differs from the empty text, and the destructor unsets it so that no value leaks into the next
// case.
class EnvGuard {
 public:
  explicit EnvGuard(const char* value) {
    if (value) ::setenv(kName, value, 1);
    else ::unsetenv(kName);
  }
  ~EnvGuard() { ::unsetenv(kName); }
  static constexpr const char* kName = "VELTRANA_RELAY_HC_ATTEMPT_THRESHOLD";
};

TEST(RelayWire, MissLimitFromEnvironment) {
  // "-2" and "0" come back unchanged because the parser does not clamp them; the watchdog itself
  // treats them like 1. The twenty nines overflow int64_t and fall back to 1.
  const std::vector<std::pair<const char*, int64_t>> cases = {
      {nullptr, 1}, {"", 1}, {"three", 1}, {"3", 3}, {"+3", 3}, {"-2", -2}, {"0", 0},
      {"3x", 1}, {"+-3", 1}, {"99999999999999999999", 1}};
  for (const auto& [value, want] : cases) {
    EnvGuard g(value);
    EXPECT_EQ(MissLimitFromEnv(), want) << (value ? value : "(unset)");
  }
}

// Runs a watchdog on simulated time and reports the tick at which it fired.
struct Watch {
  // The order of members matters: `rx` keeps a reference to the clock and its callback counts in
  // `timeouts`, so both must be built before it and destroyed after it.
  FakeClock clock;
  std::atomic<int> timeouts{0};
  Receiver rx;
  explicit Watch(int64_t limit)
      : rx(logging::Entry(), clock, [this] { timeouts++; }, ReceiverTimings{10s}, limit) {}
  // Advances tick by tick; the 1-based tick at which the watchdog fired, or 0.
  int FiresAt(int maxTicks) {
    // Counting from the present value makes a second call report new timeouts only, which is how
    // the tests see that a watchdog fires once.
    const int before = timeouts;
    for (int i = 1; i <= maxTicks; ++i) {
      // The step equals the 10 s period given to the watchdog, so one advance makes one tick due.
      clock.Advance(10s);
      if (timeouts > before) return i;
    }
    return 0;
  }
};

TEST(RelayWire, WatchdogEndsTheLinkAfterTheMissLimit) {
  // With no heartbeat at all, tick N misses period N; with limit N it fires there.
  const std::vector<std::pair<int64_t, int>> cases = {{1, 1}, {0, 1}, {-5, 1}, {3, 3}};
  // The first miss makes the count 1, which meets the limits 1, 0 and -5 at once; limit 3 holds
  // out until the third tick.
  for (const auto& [limit, tick] : cases) {
    Watch w(limit);
    EXPECT_EQ(w.FiresAt(10), tick) << "limit " << limit;
    EXPECT_EQ(w.FiresAt(5), 0) << "fires once only";
    EXPECT_EQ(w.timeouts, 1);
  }
}

TEST(RelayWire, HeartbeatsKeepTheWatchdogQuiet) {
  Watch w(1);
  // With a limit of 1 a single silent period would fire, so each round must report a heartbeat
  // before its tick.
  for (int i = 0; i < 5; ++i) {
    w.rx.Heartbeat();
    w.rx.Heartbeat();  // a second one while the first is pending is harmless
    w.clock.Advance(10s);
  }
  EXPECT_EQ(w.timeouts, 0);
  // The tick after the last heartbeat clears it, the next one fires.
  w.rx.Heartbeat();
  // The first tick finds the heartbeat and clears the flag; the second finds nothing, counts one
  // miss and reaches the limit of 1.
  EXPECT_EQ(w.FiresAt(5), 2);
}

TEST(RelayWire, StoppedWatchdogNeverFires) {
  Watch w(1);
  w.rx.Stop();
  EXPECT_EQ(w.FiresAt(5), 0);
  // Both calls must be harmless on a stopped watchdog. The destructor then calls Stop once more,
  // so repeated stops have to work.
  w.rx.Heartbeat();
  w.rx.Stop();
}

}  // namespace
}  // namespace vl::relaywire
