#include "agent/netchange/netchange.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/core/queue.h"

namespace vl::netchange {
namespace {

using routing::routetable::RouteUpdate;

Prefix P(std::string_view s) { return *Prefix::Parse(s); }
IPAddr A(std::string_view s) { return *IPAddr::Parse(s); }

netlink::RouteRow Row(std::string_view dst, std::string_view gw, int index) {
  netlink::RouteRow r;
  r.Dst = P(dst);
  if (!gw.empty()) r.Gw = A(gw);
  r.Index = index;
  return r;
}

// eth0 (1) with the default route via 192.0.2.1; eth1 (2); a Teredo link (3).
// The monitor runs on the shared pool; what it reads comes back through the
// observer, and its outcome through a future.
struct Fixture {
  Fixture(bool withDefault = true) {
    links->AddLink("eth0");
    links->AddLink("eth1");
    links->AddLink("TeReDo Tunneling");
    if (withDefault) (void)routes->AddRoute(Row("0.0.0.0/0", "192.0.2.1", 1));
  }
  ~Fixture() { monitor.Stop(); }
  void start() {
    result = outcome.get_future();
    ASSERT_TRUE(monitor.Start(Context::Background(), [this](Result<void> r) { outcome.set_value(std::move(r)); }));
  }
  void awaitWatching() { ASSERT_TRUE(watching.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready); }
  // The next update Listen read.
  std::pair<RouteUpdate, bool> next() {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), SystemClock::Get(), std::chrono::seconds(30));
    auto got = seen.Receive(ctx);
    EXPECT_TRUE(got);
    return got ? *got : std::pair<RouteUpdate, bool>{};
  }
  bool finished() { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  std::shared_ptr<netlink::FakeRoutes> routes = std::make_shared<netlink::FakeRoutes>();
  std::shared_ptr<netlink::FakeLinks> links = std::make_shared<netlink::FakeLinks>();
  std::shared_ptr<routing::routetable::Table> table = std::make_shared<routing::routetable::Table>(routes, links);
  FakeClock clock;
  std::promise<void> watching;
  BoundedQueue<std::pair<RouteUpdate, bool>> seen{100};
  NetworkMonitor monitor{table, Timings{}, &clock,
                         UpdateObserver{[this] { watching.set_value(); },
                                        [this](const RouteUpdate& u, bool counted) { seen.TrySend({u, counted}); }}};
  std::promise<Result<void>> outcome;
  std::future<Result<void>> result;
};

TEST(NetworkMonitorTest, SettlesTwoSecondsAfterTheLastChange) {
  Fixture f;
  f.start();
  f.awaitWatching();
  // Three changes a second apart: one result, 2 s after the third.
  for (const char* gw : {"192.0.2.7", "192.0.2.8", "192.0.2.9"}) {
    f.routes->Emit({false, true, Row("0.0.0.0/0", gw, 1)});
    EXPECT_TRUE(f.next().second);
    f.clock.Advance(std::chrono::seconds(1));
  }
  f.clock.Advance(std::chrono::milliseconds(900));
  EXPECT_FALSE(f.finished());
  f.clock.Advance(std::chrono::milliseconds(100));
  // A settle timer armed while the test moved the clock is armed late, never
  // early: time moves on until it fires.
  for (int i = 0; i < 100 && f.result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i) {
    f.clock.Advance(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(f.result.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
  EXPECT_TRUE(f.result.get());
  EXPECT_EQ(f.monitor.Start(Context::Background(), [](Result<void>) {}).error().Message(),
            "netchange: already listening");
}

TEST(NetworkMonitorTest, WhichUpdatesCount) {
  struct Case {
    std::string name;
    netlink::RouteEvent event;
    bool counts;
  };
  const std::vector<Case> cases = {
      {"added through another gateway", {false, false, Row("0.0.0.0/0", "192.0.2.9", 1)}, true},
      {"added again through the recorded one", {false, false, Row("0.0.0.0/0", "192.0.2.1", 1)}, false},
      {"recorded gateway on another link", {false, true, Row("0.0.0.0/0", "192.0.2.1", 2)}, true},
      {"deleted through the recorded one", {true, false, Row("0.0.0.0/0", "192.0.2.1", 1)}, true},
      {"deleted through another", {true, false, Row("0.0.0.0/0", "192.0.2.9", 1)}, false},
      {"the first IPv6 default route", {false, false, Row("::/0", "fe80::1", 2)}, true},
      {"through a Teredo link", {false, false, Row("0.0.0.0/0", "192.0.2.9", 3)}, false},
      {"an IPv4 half", {false, false, Row("0.0.0.0/1", "", 2)}, false},
      {"an IPv6 half", {false, false, Row("8000::/1", "", 2)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.start();
    f.awaitWatching();
    f.routes->Emit(c.event);
    // A closing update that never counts: everything before it has been read.
    f.routes->Emit({false, false, Row("0.0.0.0/0", "192.0.2.1", 1)});
    bool counted = false;
    for (;;) {
      auto [u, did] = f.next();
      counted = counted || did;
      if (u.Destination == P("0.0.0.0/0") && u.NextHop.IP == A("192.0.2.1") && u.NextHop.Intf &&
          u.NextHop.Intf->Index == 1 && u.Type == routing::routetable::RouteUpdateType::Added) {
        break;
      }
    }
    EXPECT_EQ(counted, c.counts);
    f.monitor.Stop();
    EXPECT_TRUE(Is(f.result.get().error(), ErrCanceled));
  }
}

// No thread waits for a change: every step is a handler on the executor, the
// settle time a timer. Stop with the settle time pending ends the watch at
// once; left alone, the timer ends it with a change.
TEST(NetworkMonitorTest, WatchesOnItsStrandAndStopEndsItAtOnce) {
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stopped" : "settled");
    ManualExecutor ex;
    FakeClock clock;
    auto routes = std::make_shared<netlink::FakeRoutes>();
    auto links = std::make_shared<netlink::FakeLinks>();
    links->AddLink("eth0");
    (void)routes->AddRoute(Row("0.0.0.0/0", "192.0.2.1", 1));
    auto table = std::make_shared<routing::routetable::Table>(routes, links, routing::routetable::TableTimings{},
                                                              nullptr, &ex);
    std::optional<Result<void>> got;
    NetworkMonitor monitor(table, Timings{}, &clock, {}, &ex);
    ASSERT_TRUE(monitor.Start(Context::Background(), [&](Result<void> r) { got = std::move(r); }));
    ex.RunUntilIdle();
    routes->Emit({false, true, Row("0.0.0.0/0", "192.0.2.7", 1)});
    ex.RunUntilIdle();
    EXPECT_EQ(clock.Pending(), 1u);  // the settle time
    EXPECT_FALSE(got);
    if (stop) {
      monitor.Stop();
      ASSERT_TRUE(got);
      EXPECT_TRUE(Is(got->error(), ErrCanceled));
      EXPECT_EQ(clock.Pending(), 0u);
      // The settle time never ends it a second time.
      clock.Advance(std::chrono::seconds(10));
      ex.RunUntilIdle();
      EXPECT_TRUE(Is(got->error(), ErrCanceled));
    } else {
      clock.Advance(std::chrono::seconds(2));
      ex.RunUntilIdle();
      ASSERT_TRUE(got);
      EXPECT_TRUE(*got);
    }
  }
}

TEST(NetworkMonitorTest, StopWhileWaitingForADefaultRoute) {
  Fixture f(/*withDefault=*/false);
  f.start();
  ASSERT_TRUE(f.clock.AwaitPending(1));  // the back-off's first wait
  f.clock.Advance(std::chrono::seconds(1));
  f.monitor.Stop();
  auto r = f.result.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_TRUE(r.error().Message().starts_with("no default route found: ")) << r.error().Message();
}

}  // namespace
}  // namespace vl::netchange
