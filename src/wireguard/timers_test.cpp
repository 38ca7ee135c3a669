/*
 * Drives PeerTimers on a simulated clock and checks which actions come out and when. Recorder
 * plays the device: it notes each action with the elapsed time and reports back the events a sent
 * packet would cause, which keeps retries and persistent keepalives going. The fixture turns
 * jitter off by default, so expected times are exact.
 */
#include "wireguard/timers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vl::wireguard {
namespace {

using namespace std::chrono_literals;

// Records what the timers asked for, with the simulated time since start.
struct Recorder : TimerActions {
  FakeClock& clock;
  MonoTime start;
  // Set after construction, because PeerTimers needs the recorder first; it must be in place
  // before an action fires.
  PeerTimers* timers = nullptr;
  std::vector<std::pair<std::string, Duration>> events;
  explicit Recorder(FakeClock& c) : clock(c), start(c.Now()) {}
  void add(std::string what) { events.emplace_back(std::move(what), clock.Now() - start); }
  void OnSendHandshakeInitiation(bool isRetry) override {
    add(isRetry ? "retry" : "initiate");
    timers->HandshakeInitiated();  // as the device does after sending
  }
  void OnNewHandshake() override { add("new-handshake"); }
  void OnSendKeepalive() override {
    add("keepalive");
    // Re-arms the persistent slot, which onFire has just cleared; without an interval set it does
    // nothing.
    timers->AnyAuthenticatedPacketTraversal();
  }
  void OnHandshakeGaveUp() override { add("gave-up"); }
  void OnZeroKeyMaterial() override { add("zero"); }
  int count(const std::string& what) const {
    int n = 0;
    for (const auto& e : events) n += e.first == what;
    return n;
  }
};

struct PeerTimersTest : ::testing::Test {
  FakeClock clock;
  Rand rand{1};
  Timings timings;
  // Declared after the clock it refers to and before the timers, which are destroyed first and so
  // never outlive their recorder.
  Recorder rec{clock};
  std::unique_ptr<PeerTimers> timers;
  void SetUp() override {
    timings.rekeyTimeoutJitterMax = 0ns;
    make();
  }
  // Also called again by a test that changes `timings`, since PeerTimers keeps its own copy.
  void make() {
    timers = std::make_unique<PeerTimers>(clock, timings, rand, rec);
    rec.timers = timers.get();
    timers->Start();
  }
};

TEST_F(PeerTimersTest, RetransmitsUntilGivingUpThenZeroesKeys) {
  timers->HandshakeInitiated();
  clock.Advance(200s);
  // 1 initiation by the caller + 19 retries = 20 in total, one per REKEY_TIMEOUT.
  EXPECT_EQ(rec.count("retry"), 19);
  ASSERT_EQ(rec.count("gave-up"), 1);
  EXPECT_EQ(rec.events.front().second, 5s);
  // Index 18 is the 19th retry, at 19 times 5 s.
  EXPECT_EQ(rec.events[18].second, 95s);
  EXPECT_EQ(rec.events[19], std::make_pair(std::string("gave-up"), Duration(100s)));
  // Giving up at 100 s set the key deadline three reject times later, at 640 s; the clock now
  // reaches 740 s.
  clock.Advance(540s);
  EXPECT_EQ(rec.count("zero"), 1);
}

TEST_F(PeerTimersTest, HandshakeCompleteStopsRetransmission) {
  timers->HandshakeInitiated();
  clock.Advance(4s);
  timers->HandshakeComplete();
  // The clock timer still fires at 5 s, but its slot is empty.
  clock.Advance(30s);
  EXPECT_TRUE(rec.events.empty());
}

TEST_F(PeerTimersTest, JitterStaysBelowBound) {
  timings.rekeyTimeoutJitterMax = 334ms;
  make();
  timers->HandshakeInitiated();
  clock.Advance(5s);
  EXPECT_TRUE(rec.events.empty());
  // The bound is exclusive, so the first retry has come by 5.334 s, and a second needs at least
  // another 5 s.
  clock.Advance(334ms);
  ASSERT_EQ(rec.count("retry"), 1);
  EXPECT_LT(rec.events[0].second, 5334ms);
}

TEST_F(PeerTimersTest, PassiveKeepaliveAfterReceiveUnlessSomethingWasSent) {
  timers->DataReceived();
  clock.Advance(10s);
  EXPECT_EQ(rec.count("keepalive"), 1);
  EXPECT_EQ(rec.events[0].second, 10s);

  // Received again, but we answered with data: no keepalive.
  timers->DataReceived();
  clock.Advance(3s);
  timers->AnyAuthenticatedPacketSent();
  // Passes 20 s, when the cancelled keepalive would have been due.
  clock.Advance(20s);
  EXPECT_EQ(rec.count("keepalive"), 1);

  // Data arriving while the keepalive is pending asks for one more round.
  timers->DataReceived();
  clock.Advance(2s);
  timers->DataReceived();
  // Data came at 33 s and 35 s. The first sets the deadline to 43 s, the second only asks for
  // another round, which falls due at 53 s.
  clock.Advance(8s);
  EXPECT_EQ(rec.count("keepalive"), 2);
  clock.Advance(10s);
  EXPECT_EQ(rec.count("keepalive"), 3);
  clock.Advance(30s);
  EXPECT_EQ(rec.count("keepalive"), 3);
}

TEST_F(PeerTimersTest, NewHandshakeWhenSentDataGetsNoAnswer) {
  timers->DataSent();
  clock.Advance(14s);
  timers->DataSent();  // does not push the deadline out
  // 10 s of keepalive timeout plus 5 s of rekey timeout, counted from the first send.
  clock.Advance(1s);
  ASSERT_EQ(rec.count("new-handshake"), 1);
  EXPECT_EQ(rec.events[0].second, 15s);

  timers->DataSent();
  clock.Advance(10s);
  timers->AnyAuthenticatedPacketReceived();
  // The second deadline was 30 s; the packet received at 25 s cleared it, and the clock runs on to
  // 45 s.
  clock.Advance(20s);
  EXPECT_EQ(rec.count("new-handshake"), 1);
}

TEST_F(PeerTimersTest, PersistentKeepaliveEveryInterval) {
  timers->SetPersistentKeepalive(1s);
  timers->AnyAuthenticatedPacketTraversal();
  // Keepalives come at 1, 2, 3, 4 and 5 s, each arming the next.
  clock.Advance(5500ms);
  EXPECT_EQ(rec.count("keepalive"), 5);
  // Traffic pushes it out.
  for (int i = 0; i < 10; ++i) {
    // Each call moves the deadline to 1 s ahead, and only half of that passes before the next
    // call.
    timers->AnyAuthenticatedPacketTraversal();
    clock.Advance(500ms);
  }
  EXPECT_EQ(rec.count("keepalive"), 5);
  // Clears the deadline left at 11 s by the last packet, sent at 10 s.
  timers->SetPersistentKeepalive(0s);
  clock.Advance(10s);
  EXPECT_EQ(rec.count("keepalive"), 5);
}

TEST_F(PeerTimersTest, ZeroKeysAfterThreeRejectTimesWithoutNewSession) {
  timers->SessionDerived();
  clock.Advance(500s);
  timers->SessionDerived();
  // The second session moved the deadline from 540 s to 1040 s; this stops at 1039 s.
  clock.Advance(539s);
  EXPECT_EQ(rec.count("zero"), 0);
  clock.Advance(1s);
  EXPECT_EQ(rec.count("zero"), 1);
}

TEST_F(PeerTimersTest, StopCancelsEverything) {
  timers->HandshakeInitiated();
  timers->DataSent();
  timers->SessionDerived();
  timers->Stop();
  // Well past the deadlines that were set, at 5, 15 and 540 s.
  clock.Advance(1000s);
  EXPECT_TRUE(rec.events.empty());
  // Stop must also drop the clock timer itself, not just empty the slots.
  EXPECT_EQ(clock.Pending(), 0u);
}

}  // namespace
}  // namespace vl::wireguard
