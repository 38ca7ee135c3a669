// The flow manager against the test collector on loopback, with the send
// loop's ticker on a fake clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "agent/flowlog/client.h"
#include "agent/flowlog/flowlog.h"
#include "flowlog.pb.h"
#include "platform/core/rand.h"
#include "testing/flowcollector/flowcollector.h"

namespace vl::flowlog {
namespace {

using namespace std::chrono_literals;

constexpr Duration kInterval = 2s;

EventFields TCPStart(uint16_t port) {
  EventFields f;
  f.FlowID = CryptoRand::UUIDv4Bytes();
  f.Type = Type::Start;
  f.Direction = Direction::Ingress;
  f.Protocol = kProtocolTCP;
  f.SourceIP = CompactIP::V4(100, 64, 0, 5);
  f.DestIP = CompactIP::V4(100, 64, 0, 1);
  f.SourcePort = port;
  f.DestPort = 22;
  return f;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(col.Start()); }

  FlowConfig Config(const std::string& token = "S.P") {
    FlowConfig c;
    c.URL = col.URL();
    c.Interval = kInterval;
    c.Enabled = true;
    const auto dot = token.find('.');
    c.TokenSignature = token.substr(0, dot);
    c.TokenPayload = dot == std::string::npos ? "" : token.substr(dot + 1);
    return c;
  }

  // Hands `n` events to the logger and waits until they are stored.
  void Store(int n) { Store(mgr, n); }
  static void Store(Manager& m, int n) {
    const size_t before = m.GetFlowLogger().Completed();
    for (int i = 0; i < n; ++i) m.GetLogger()->StoreEvent(TCPStart(static_cast<uint16_t>(40000 + i)));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (m.GetFlowLogger().Completed() < before + n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(m.GetFlowLogger().Completed(), before + n);
  }

  // Closes `m`; the future is ready once Close's `done` has run.
  static std::future<void> Close(Manager& m) {
    auto done = std::make_shared<std::promise<void>>();
    auto closed = done->get_future();
    m.Close([done] { done->set_value(); });
    return closed;
  }

  // Ticks the send loop until `done` holds (the first ticks may find the
  // receipt stream not open yet).
  bool TickUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 100; ++i) {
      if (!clock.AwaitPending(1)) return false;
      clock.Advance(kInterval);
      const auto until = std::chrono::steady_clock::now() + 200ms;
      while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
      }
    }
    return done();
  }

  size_t Stored() { return mgr.GetLogger()->GetEvents().size(); }

  flowcollector::FlowCollector col{[] {
    flowcollector::Options o;
    o.token = "S.P";
    return o;
  }()};
  FakeClock clock;
  Manager mgr{Prefix::Parse("100.64.0.0/10").value(), std::array<uint8_t, 32>{1, 2, 3}, nullptr, clock};
};

TEST_F(ManagerTest, ReceiptsDeleteAndUnacknowledgedEventsAreSentAgain) {
  ASSERT_TRUE(mgr.Update(Config()));
  Store(5);
  // The collector acknowledges 3 of the 5.
  col.AckNext(3);
  ASSERT_TRUE(TickUntil([&] { return col.Reports().size() >= 5 && Stored() == 2; }));
  // The other 2 go again at the next tick, and are acknowledged now.
  col.AckNext(-1);
  ASSERT_TRUE(TickUntil([&] { return Stored() == 0; }));
  EXPECT_EQ(col.DistinctReports(), 5u);
  EXPECT_EQ(col.Reports().size(), 7u);
  // Nothing left: later ticks send nothing.
  clock.Advance(kInterval);
  ASSERT_TRUE(clock.AwaitPending(1));
  EXPECT_EQ(col.Reports().size(), 7u);

  const auto r = col.Reports().front().report;
  EXPECT_EQ(r.tunnel_key(), std::string("\x01\x02\x03", 3) + std::string(29, '\0'));
  EXPECT_EQ(r.details().kind(), pb::FLOW_KIND_OPENED);
  EXPECT_EQ(r.details().flow_direction(), pb::FLOW_DIRECTION_INBOUND);
  EXPECT_EQ(r.details().from_ip(), std::string("\x64\x40\x00\x05", 4));
  EXPECT_EQ(r.details().to_ip(), std::string("\x64\x40\x00\x01", 4));
  EXPECT_EQ(r.details().ports().to_port(), 22u);
}

TEST_F(ManagerTest, ACollectorThatNeverAcknowledgesGetsEverythingEachTick) {
  col.AckNext(0);
  ASSERT_TRUE(mgr.Update(Config()));
  Store(3);
  ASSERT_TRUE(TickUntil([&] { return col.Reports().size() >= 3; }));
  const size_t first = col.Reports().size();
  ASSERT_TRUE(clock.AwaitPending(1));  // the next interval counts from the batch's end
  clock.Advance(kInterval);
  ASSERT_TRUE(col.AwaitReports(first + 3));
  EXPECT_EQ(col.DistinctReports(), 3u);
  EXPECT_EQ(Stored(), 3u);
}

TEST_F(ManagerTest, SettingsChanges) {
  ASSERT_TRUE(mgr.Update(Config()));
  // The same connection again: one client; only the switches change.
  FlowConfig same = Config();
  same.DNSCollection = true;
  ASSERT_TRUE(mgr.Update(same));
  EXPECT_EQ(mgr.ClientsMade(), 1);
  ASSERT_TRUE(col.AwaitStreams(1));

  // Settings without a token keep the old one: no reconnect.
  FlowConfig noToken = Config();
  noToken.TokenPayload.clear();
  noToken.TokenSignature.clear();
  ASSERT_TRUE(mgr.Update(noToken));
  EXPECT_EQ(mgr.ClientsMade(), 1);

  // An interval of zero or less is refused; what runs stays.
  for (Duration bad : {Duration::zero(), Duration(-1s)}) {
    FlowConfig c = Config("S2.P2");
    c.Interval = bad;
    auto r = mgr.Update(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind("flow log interval must be positive", 0), 0u) << r.error().Message();
  }
  EXPECT_EQ(mgr.ClientsMade(), 1);

  // A new token reconnects; stored events stay and go on the new client.
  Store(2);
  col.SetToken("S2.P2");
  ASSERT_TRUE(mgr.Update(Config("S2.P2")));
  EXPECT_EQ(mgr.ClientsMade(), 2);
  ASSERT_TRUE(TickUntil([&] { return Stored() == 0; }));
  EXPECT_EQ(col.Authorizations().back(), "Bearer S2.P2");
  EXPECT_EQ(col.Reports().back().stream, col.Streams());

  // Turning flow logs off discards the store and stops taking events.
  col.AckNext(0);
  Store(2);
  EXPECT_EQ(Stored(), 2u);
  FlowConfig off = Config("S2.P2");
  off.Enabled = false;
  ASSERT_TRUE(mgr.Update(off));
  EXPECT_EQ(Stored(), 0u);
  mgr.GetLogger()->StoreEvent(TCPStart(1));
  EXPECT_FALSE(mgr.GetFlowLogger().Enabled());

  // An unusable collector address fails the update; the logger stays off.
  FlowConfig remote = Config();
  remote.URL = "http://192.0.2.1:9000";
  auto r = mgr.Update(remote);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("reset client: create client: ", 0), 0u) << r.error().Message();
  EXPECT_FALSE(mgr.GetFlowLogger().Enabled());
  // The same settings again try again rather than leave logging on without
  // a client.
  EXPECT_FALSE(mgr.Update(remote));
  EXPECT_FALSE(mgr.GetFlowLogger().Enabled());
  ASSERT_TRUE(mgr.Update(Config("S2.P2")));
  EXPECT_TRUE(mgr.GetFlowLogger().Enabled());
}

TEST_F(ManagerTest, CloseDeliversUnsentEventsUntilTheFirstDeadline) {
  col.AckNext(0);
  ASSERT_TRUE(mgr.Update(Config()));
  Store(4);
  mgr.SendUnsentOnClose(clock.WallNow() + 5s);
  mgr.SendUnsentOnClose(clock.WallNow() - 1s);  // the first request wins
  col.AckNext(-1);
  ASSERT_EQ(Close(mgr).wait_for(60s), std::future_status::ready);
  EXPECT_EQ(col.DistinctReports(), 4u);
  EXPECT_EQ(Stored(), 0u);
  EXPECT_FALSE(mgr.GetFlowLogger().Enabled());
}

TEST_F(ManagerTest, APassedDeadlineOrFlowLogsOffSendNothingAtClose) {
  ASSERT_TRUE(mgr.Update(Config()));
  col.AckNext(0);
  Store(2);
  mgr.SendUnsentOnClose(clock.WallNow() - 1s);
  ASSERT_EQ(Close(mgr).wait_for(60s), std::future_status::ready);
  EXPECT_EQ(Stored(), 0u);
  EXPECT_TRUE(col.Reports().empty());

  Manager off{std::nullopt, {}, nullptr, clock};
  FlowConfig c = Config();
  c.Enabled = false;
  ASSERT_TRUE(off.Update(c));
  off.SendUnsentOnClose(clock.WallNow() + 5s);
  ASSERT_EQ(Close(off).wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(col.Reports().empty());
}

// Runs the handlers `ex` holds until `done` holds (the collector answers on
// the library's threads, which post to the strand).
bool PumpUntil(ManualExecutor& ex, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    ex.RunUntilIdle();
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST_F(ManagerTest, TheSendTimerPostsToTheStrandWhereTheReportsAreWritten) {
  ManualExecutor ex;
  Manager m{Prefix::Parse("100.64.0.0/10").value(), {}, nullptr, clock, ex};
  ASSERT_TRUE(m.Update(Config()));
  // Nothing waits on the clock until the strand has run the connect.
  EXPECT_EQ(clock.Pending(), 0u);
  ex.RunUntilIdle();
  EXPECT_EQ(clock.Pending(), 1u);

  auto store = [&](uint16_t port) {
    const size_t before = m.GetFlowLogger().Completed();
    m.GetLogger()->StoreEvent(TCPStart(port));
    return PumpUntil(ex, [&] { return m.GetFlowLogger().Completed() == before + 1; });
  };
  ASSERT_TRUE(store(1));
  // The first ticks may come before the stream is open.
  bool sent = false;
  for (int i = 0; i < 100 && !sent; ++i) {
    clock.Advance(kInterval);
    sent = PumpUntil(ex, [&] { return m.GetLogger()->GetEvents().empty(); });
  }
  ASSERT_TRUE(sent);
  // The timer is armed again, once, when the batch is done.
  ASSERT_TRUE(PumpUntil(ex, [&] { return clock.Pending() == 1; }));

  // A tick is a handler on the strand: nothing is written before it runs.
  ASSERT_TRUE(store(2));
  const size_t reports = col.Reports().size();
  clock.Advance(kInterval);
  EXPECT_GE(ex.Pending(), 1u);
  EXPECT_EQ(col.Reports().size(), reports);
  ASSERT_TRUE(PumpUntil(ex, [&] { return col.Reports().size() == reports + 1; }));
}

TEST_F(ManagerTest, CloseReturnsAtOnceAndItsDeliveryEndsAtTheDeadlineEvenWithoutTheManager) {
  // Takes connections and never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);

  auto m = std::make_unique<Manager>(Prefix::Parse("100.64.0.0/10").value(), std::array<uint8_t, 32>{}, nullptr, clock);
  FlowConfig c = Config();
  c.URL = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ASSERT_TRUE(m->Update(c));
  Store(*m, 2);
  m->SendUnsentOnClose(clock.WallNow() + 30s);
  // Returns here while the delivery waits for the collector; flow logging
  // stops after the delivery.
  auto closed = Close(*m);
  EXPECT_EQ(closed.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(m->GetLogger()->GetEvents().size(), 2u);
  EXPECT_TRUE(m->GetFlowLogger().Enabled());
  // The delivery holds what it uses: it goes on without the manager.
  m.reset();
  // Passing the deadline ends it, whenever it began.
  bool ended = false;
  for (int i = 0; i < 2000 && !ended; ++i) {
    clock.Advance(30s);
    ended = closed.wait_for(10ms) == std::future_status::ready;
  }
  EXPECT_TRUE(ended);
  ::close(fd);
}

// A status recorder whose first lookup calls back into the manager once the
// manager has started turning the logger off.
class ReenteringRecorder final : public PeerRecorder {
 public:
  std::function<void()> onLookup;
  RouteMatch LookupRoute(const IPAddr&) override {
    if (auto f = std::exchange(onLookup, nullptr)) f();
    return {};
  }
  PeerAnswer IsPeerAddr(const IPAddr&) override { return {}; }
};

TEST_F(ManagerTest, ALookupThatCallsBackIntoTheManagerWhileItStopsDoesNotDeadlock) {
  auto recorder = std::make_shared<ReenteringRecorder>();
  Manager m{Prefix::Parse("100.64.0.0/10").value(), {}, recorder, clock};
  ASSERT_TRUE(m.Update(Config()));
  std::promise<void> inLookup;
  std::atomic<bool> reentered{false};
  recorder->onLookup = [&] {
    inLookup.set_value();
    // Wait (bounded) until the other thread is turning the logger off...
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (m.GetFlowLogger().Enabled() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    // ...then call back in, as a recorder that follows the settings might.
    EXPECT_TRUE(m.Update(Config()));
    EXPECT_EQ(m.ClientsMade(), 2);
    reentered = true;
  };
  EventFields f = TCPStart(1);
  f.DestIP = CompactIP::V4(192, 0, 2, 1);  // outside the overlay: looked up
  m.GetLogger()->StoreEvent(f);
  inLookup.get_future().wait();

  FlowConfig off = Config();
  off.Enabled = false;
  auto stopped = std::async(std::launch::async, [&] { return m.Update(off); });
  if (stopped.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "turning flow logs off waits for the lookup that waits for it";
    std::_Exit(1);
  }
  EXPECT_TRUE(stopped.get());
  // Turning off does not wait for the lookup; the lookup's call then goes
  // through.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!reentered && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(reentered);
  // The later settings hold: flow logging is on again.
  EXPECT_TRUE(m.GetFlowLogger().Enabled());
}

TEST(ToProtoEvent, TransportDetailsByProtocol) {
  Event e;
  e.ID[0] = 7;
  e.Timestamp = WallTime(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5));
  e.Fields.Protocol = kProtocolICMP;
  e.Fields.Type = Type::Drop;
  e.Fields.Direction = Direction::Egress;
  e.Fields.SourceIP = CompactIP::From(*IPAddr::Parse("fd00::1"));
  auto icmp = ToProtoEvent({}, e);
  ASSERT_TRUE(icmp.details().has_icmp());
  EXPECT_TRUE(icmp.details().icmp().has_type());
  EXPECT_TRUE(icmp.details().icmp().has_code());
  EXPECT_EQ(icmp.details().icmp().type(), 0u);
  EXPECT_EQ(icmp.details().kind(), pb::FLOW_KIND_DENIED);
  EXPECT_EQ(icmp.details().flow_direction(), pb::FLOW_DIRECTION_OUTBOUND);
  EXPECT_EQ(icmp.details().from_ip().size(), 16u);
  EXPECT_TRUE(icmp.details().to_ip().empty());
  EXPECT_EQ(icmp.timestamp().seconds(), 1700000000);
  EXPECT_EQ(icmp.timestamp().nanos(), 5);
  EXPECT_FALSE(icmp.initiated_locally());

  for (Protocol p : {kProtocolTCP, kProtocolUDP, kProtocolSCTP}) {
    e.Fields.Protocol = p;
    e.Fields.Type = Type::End;
    auto r = ToProtoEvent({}, e);
    EXPECT_TRUE(r.details().has_ports()) << int(p);
    EXPECT_EQ(r.details().kind(), pb::FLOW_KIND_CLOSED);
  }
}

}  // namespace
}  // namespace vl::flowlog
