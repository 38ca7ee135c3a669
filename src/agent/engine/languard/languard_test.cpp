/*
 * Exercises the check and the guard on hosts made of plain lists, with a fake clock and executors
 * that run only when told to, so nothing depends on the real network or on waiting. The check
 * tests wrap such a host in a LocalNetworkReader and then look at the block, the recorder's
 * conflicts and its event history. The guard tests use one executor as the strand and another as
 * the blocking pool. They change the fixture's gateways or addresses between ticks and count what
 * reaches FakeEngine.
 */
#include "agent.pb.h"
#include "agent/engine/languard/languard.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vl::engine::languard {
namespace {

// Takes the value without looking at the error, so it is meant for literals that parse.
Prefix P(std::string_view s) { return Prefix::Parse(s).value(); }
IPAddr A(std::string_view s) { return IPAddr::Parse(s).value(); }

ice::Interface iface(std::string name, int index, std::vector<std::string> addrs, bool up = true) {
  ice::Interface i;
  i.name = std::move(name);
  i.index = index;
  i.up = up;
  for (const auto& a : addrs) i.addrs.push_back(P(a));
  return i;
}

// The readers hold copies, so changing the lists afterwards has no effect. A test that needs a
// moving host replaces the reader, as GuardTest does.
HostReaders fixedHost(std::vector<ice::Interface> ifs, std::vector<Prefix> routes, std::vector<DefaultRoute> defs) {
  HostReaders h;
  h.interfaces = [ifs] { return Result<std::vector<ice::Interface>>(ifs); };
  h.routes = [routes] { return Result<std::vector<Prefix>>(routes); };
  h.defaultRoutes = [defs] { return Result<std::vector<DefaultRoute>>(defs); };
  return h;
}

// Sets a variable for one scope. The destructor removes it and does not bring back an earlier
// value. Only the pointer to the name is kept, so the name must outlive the object, as a literal
// does.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~EnvVar() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// Copies the attributes into an ordered map, so a whole set can be compared with one expected
// value.
std::map<std::string, std::string> attrs(const peerstatus::Event& e) {
  return {e->attributes().begin(), e->attributes().end()};
}

TEST(CheckLocalNetworks, GatewayInRangeBlocksAndPublishesOnce) {
  peerstatus::Status recorder("https://control.example");
  const HostReaders host = fixedHost({iface("wlan0", 3, {"100.64.0.7/24"}), iface("vl0", 9, {})}, {},
                                     {{P("0.0.0.0/0"), A("100.64.0.1"), 3, "wlan0"}});
  LocalNetworkReader reader = [&](std::string_view name, const IPAddr& ip) { return LocalNetworks(host, name, ip); };

  auto block = CheckLocalNetworks(recorder, "vl0", "100.64.5.2/16", reader);
  ASSERT_TRUE(block);
  const Error err = block->AsError();
  EXPECT_EQ(err.Message(), block->Conflict.Message());
  for (const char* part : {"100.64.0.1", "wlan0", "100.64.0.0/16", "Join another network"})
    EXPECT_NE(err.Message().find(part), std::string::npos) << part;
  // The sentinel must still be found after a caller has wrapped the error once more.
  EXPECT_TRUE(Is(Wrap("connect", err), ErrLocalNetworkBlocked));
  // A gateway conflict names a single address, hence the /32 and not wlan0's /24.
  EXPECT_EQ(block->Conflict.Network, P("100.64.0.1/32"));
  EXPECT_EQ(block->Message(), block->Conflict.Message());
  EXPECT_FALSE(recorder.NetworkConflicts().empty());

  auto events = recorder.GetEventHistory();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->level(), peerstatus::pb::AgentEvent::LEVEL_CRITICAL);
  EXPECT_EQ(events[0]->area(), peerstatus::pb::AgentEvent::AREA_NETWORK);
  EXPECT_EQ(events[0]->details(), "Not connected: the default gateway is inside the organization network range");
  EXPECT_EQ(attrs(events[0]), (std::map<std::string, std::string>{
                                  {"range", "100.64.0.0/16"}, {"gateway", "100.64.0.1"}, {"interface", "wlan0"}}));

  // The same view again: still blocked, no second event.
  EXPECT_TRUE(CheckLocalNetworks(recorder, "vl0", "100.64.5.2/16", reader));
  EXPECT_EQ(recorder.GetEventHistory().size(), 1u);
}

TEST(DefaultGateways, RoutesThatNeverBlock) {
  const std::vector<ice::Interface> ifs = {iface("eth0", 2, {"100.64.9.9/24"}), iface("vl0", 7, {"100.64.5.2/16"})};
  struct Case {
    const char* name;
    DefaultRoute route;
    bool kept;
  };
  // The first two cases each leave one identifier out, index 0 or an empty name, so each proves
  // one way of recognizing the tunnel alone.
  const Case cases[] = {
      {"through the tunnel by name", {P("0.0.0.0/0"), A("100.64.0.1"), 0, "vl0"}, false},
      {"through the tunnel by index", {P("0.0.0.0/0"), A("100.64.0.1"), 7, ""}, false},
      {"via the tunnel address", {P("0.0.0.0/0"), A("100.64.5.2"), 2, "eth0"}, false},
      {"via an address of the host", {P("0.0.0.0/0"), A("100.64.9.9"), 2, "eth0"}, false},
      {"without a gateway", {P("0.0.0.0/0"), A("0.0.0.0"), 2, "eth0"}, false},
      {"without any gateway field", {P("0.0.0.0/0"), IPAddr(), 2, "eth0"}, false},
      {"an IPv6 gateway", {P("0.0.0.0/0"), A("fe80::1"), 2, "eth0"}, false},
      {"a mapped gateway counts as IPv4", {P("0.0.0.0/0"), A("::ffff:100.64.0.1"), 2, "eth0"}, true},
      {"a real gateway", {P("0.0.0.0/0"), A("100.64.0.1"), 2, "eth0"}, true},
  };
  for (const auto& c : cases) {
    // With a single route per call, the size of the result tells whether that route was kept.
    auto gws = DefaultGateways("vl0", A("100.64.5.2"), ifs, {c.route});
    EXPECT_EQ(gws.size(), c.kept ? 1u : 0u) << c.name;
    if (c.kept && !gws.empty()) {
      // For the mapped case this also shows that the gateway is handed on in its IPv4 form.
      EXPECT_EQ(gws[0].Addr, A("100.64.0.1")) << c.name;
    }
  }
}

TEST(LocalNetworks, TheTunnelsOwnNetworksAreNoConflict) {
  // eth0 carries a loopback address next to a usable one, so the filter must work per address and
  // not per interface. down0 lies inside the range and would add a conflict if it were counted.
  const HostReaders host =
      fixedHost({iface("vl0", 7, {"100.64.5.2/16"}), iface("eth0", 2, {"192.0.2.10/24", "127.0.0.1/8"}),
                 iface("down0", 4, {"100.64.77.1/24"}, /*up=*/false), iface("ll0", 5, {"169.254.3.3/16"})},
                {P("100.64.0.0/16"), P("100.64.5.0/24"), P("192.0.2.0/24")}, {});
  auto local = LocalNetworks(host, "vl0", A("100.64.5.2"));
  ASSERT_EQ(local.Interfaces.size(), 1u);  // down, loopback and link-local left out, the tunnel's own too
  EXPECT_EQ(local.Interfaces[0].Name, "eth0");
  // The route to the tunnel's subnet is its own; a more specific one is not.
  EXPECT_EQ(local.Routes, (std::vector<Prefix>{P("100.64.5.0/24"), P("192.0.2.0/24")}));

  peerstatus::Status recorder("https://control.example");
  LocalNetworkReader reader = [&](std::string_view name, const IPAddr& ip) { return LocalNetworks(host, name, ip); };
  EXPECT_FALSE(CheckLocalNetworks(recorder, "vl0", "100.64.5.2/16", reader));
  ASSERT_EQ(recorder.NetworkConflicts().size(), 1u);
  EXPECT_EQ(recorder.NetworkConflicts()[0].Network, P("100.64.5.0/24"));
}

TEST(DefaultRoutes, IPv4DefaultsWithTheirInterfaceNames) {
  netlink::FakeLinks links;
  const int eth0 = links.AddLink("eth0");
  links.AddRoute({P("0.0.0.0/0"), A("192.0.2.1"), eth0});
  links.AddRoute({P("0.0.0.0/0"), A("192.0.2.254"), 77});  // a link that is gone keeps its index only
  // Neither this route nor the next is an IPv4 default: this one has 24 mask bits, and the next
  // has none but is IPv6.
  links.AddRoute({P("192.0.2.0/24"), IPAddr(), eth0});
  links.AddRoute({P("::/0"), A("2001:db8::1"), eth0});
  auto got = DefaultRoutes(links);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Gw, A("192.0.2.1"));
  EXPECT_EQ((*got)[0].Interface, "eth0");
  EXPECT_EQ((*got)[1].Index, 77);
  EXPECT_EQ((*got)[1].Interface, "");
  // A failed read must come back as an error, since an empty list would look like a host without
  // default routes.
  links.FailWith(Error("netlink closed"));
  EXPECT_FALSE(DefaultRoutes(links));
}

TEST(LocalNetworks, FailedReadsContributeNothing) {
  // All three readers are present and fail, which is a different path from a reader that is
  // missing.
  HostReaders host;
  host.interfaces = [] { return Result<std::vector<ice::Interface>>(Fail("no interfaces")); };
  host.routes = [] { return Result<std::vector<Prefix>>(Fail("no routes")); };
  host.defaultRoutes = [] { return Result<std::vector<DefaultRoute>>(Fail("no default routes")); };
  auto local = LocalNetworks(host, "vl0", A("100.64.5.2"));
  EXPECT_TRUE(local.Interfaces.empty());
  EXPECT_TRUE(local.Routes.empty());
  EXPECT_TRUE(local.Gateways.empty());
  EXPECT_TRUE(CurrentGateways(host, "vl0", A("100.64.5.2")).empty());
}

TEST(CheckLocalNetworks, TwelveOverlapsNameTenAndTheRest) {
  peerstatus::Status recorder("https://control.example");
  LocalNetworkReader reader = [](std::string_view, const IPAddr&) {
    netconflict::Local local;
    for (int i = 0; i < 12; ++i) local.Routes.push_back(P(fmt::format("100.64.{}.0/24", 100 + i)));
    return local;
  };
  EXPECT_FALSE(CheckLocalNetworks(recorder, "vl0", "100.64.5.2/16", reader));
  auto events = recorder.GetEventHistory();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->level(), peerstatus::pb::AgentEvent::LEVEL_WARNING);
  auto a = attrs(events[0]);
  EXPECT_EQ(a["count"], "12");
  EXPECT_EQ(a["range"], "100.64.0.0/16");
  // The labels are joined with ", ", so the closing label follows a comma; 12 conflicts less the
  // ten named leave 2.
  const std::string tail = ", and 2 more";
  ASSERT_GE(a["networks"].size(), tail.size());
  EXPECT_EQ(a["networks"].substr(a["networks"].size() - tail.size()), tail) << a["networks"];
  // This is the eleventh route, i = 10, and so the first one that must not be named.
  EXPECT_EQ(a["networks"].find("100.64.110.0/24"), std::string::npos) << "only ten are named";
  // Unchanged: no second event.
  EXPECT_FALSE(CheckLocalNetworks(recorder, "vl0", "100.64.5.2/16", reader));
  EXPECT_EQ(recorder.GetEventHistory().size(), 1u);
}

TEST(CheckLocalNetworks, SkippedForTheUserSpaceStackOrABadAddress) {
  // Counts reader calls, to show that a skipped check does not read the host at all.
  int reads = 0;
  LocalNetworkReader reader = [&](std::string_view, const IPAddr&) {
    ++reads;
    netconflict::Local local;
    // This gateway lies in the range, so a check that does run must block. That is why `checked`
    // can stand for the expected block as well.
    local.Gateways = {{A("100.64.0.1"), "eth0"}};
    return local;
  };
  struct Case {
    const char* stackMode;  // null: unset
    const char* address;
    bool checked;
  };
  const Case cases[] = {
      {"true", "100.64.5.2/16", false},
      {"True", "100.64.5.2/16", true},  // only the exact text switches the check off
      {nullptr, "not an address", false},
      {nullptr, "100.64.5.2/16", true},
  };
  for (const auto& c : cases) {
    // Lives for one round of the loop, so the variable is gone again before a case that needs it
    // unset.
    std::optional<EnvVar> env;
    if (c.stackMode) env.emplace("VL_USERSPACE_STACK", c.stackMode);
    peerstatus::Status recorder("https://control.example");
    // Puts an old conflict in place first; without it the empty list expected after a skipped
    // check would prove nothing.
    recorder.SetNetworkConflicts({netconflict::Conflict{"route", P("100.64.9.0/24"), "", P("100.64.0.0/16")}});
    reads = 0;
    auto block = CheckLocalNetworks(recorder, "vl0", c.address, reader);
    EXPECT_EQ(block.has_value(), c.checked) << c.address << " " << (c.stackMode ? c.stackMode : "-");
    EXPECT_EQ(reads, c.checked ? 1 : 0);
    if (!c.checked) {
      EXPECT_TRUE(recorder.NetworkConflicts().empty()) << "a skipped check clears the old conflicts";
    }
  }
}

TEST(IPv4Network, UsableAddresses) {
  struct Case {
    const char* addr;
    const char* want;  // null: not usable
  };
  // The mapped addresses show the mask conversion: 120 - 96 = 24 is usable, 64 - 96 = -32 is not.
  const Case cases[] = {
      {"192.168.1.20/24", "192.168.1.20/24"}, {"::ffff:10.1.2.3/120", "10.1.2.3/24"},
      {"::ffff:10.1.2.3/64", nullptr},        {"127.0.0.1/8", nullptr},
      {"169.254.7.1/16", nullptr},            {"2001:db8::1/64", nullptr},
  };
  for (const auto& c : cases) {
    auto n = IPv4Network("eth0", P(c.addr));
    ASSERT_EQ(n.has_value(), c.want != nullptr) << c.addr;
    if (n) {
      EXPECT_EQ(n->Prefix.String(), c.want) << c.addr;
    }
  }
}

TEST(CurrentNetworks, SortedWithoutDuplicatesLoopbackOrLinkLocal) {
  auto list = [] {
    return Result<std::vector<Prefix>>(std::vector<Prefix>{P("192.0.2.10/24"), P("fe80::1/64"), P("10.0.0.5/8"),
                                                           P("127.0.0.1/8"), P("192.0.2.10/24"), P("2001:db8::5/64")});
  };
  // The order is that of the texts: "10." sorts before "192." at the second character, and "2001:"
  // comes last.
  EXPECT_EQ(CurrentNetworks(list), "10.0.0.5/8,192.0.2.10/24,2001:db8::5/64");
  EXPECT_EQ(CurrentNetworks([] { return Result<std::vector<Prefix>>(Fail("no")); }), "");
}

// ---- the guard ----

class FakeEngine final : public GuardedEngine {
 public:
  // Resetting this makes the engine look as if its tunnel interface were gone.
  std::optional<Tunnel> tunnel = Tunnel{A("100.64.5.2"), P("100.64.0.0/16"), "vl0"};
  std::vector<std::string> restarts;
  // Counts the reports asked for, while reportsSent counts the jobs that ran and succeeded. A
  // failed report raises only the first.
  int reportsPrepared = 0;
  int reportsSent = 0;
  std::optional<Error> reportFails;

  std::optional<Tunnel> CurrentTunnel() override { return tunnel; }
  void RequestRestart(std::string reason) override { restarts.push_back(std::move(reason)); }
  std::function<Result<void>()> AddressReport() override {
    ++reportsPrepared;
    // `reportFails` is read when the job runs, not when it is prepared. The job holds a plain
    // pointer to the engine, which must therefore outlive the queue.
    return [this]() -> Result<void> {
      if (reportFails) return Fail(*reportFails);
      ++reportsSent;
      return {};
    };
  }
};

class GuardTest : public ::testing::Test {
 protected:
  GuardTest() {
    deps.strand = strand;
    deps.clock = &clock;
    // Queues the job on the second executor in place of a thread, so a test decides when a host
    // read happens. It accepts every job, so the refused case is not covered here.
    deps.runBlocking = [this](std::function<void()> fn) {
      blockingJobs->Post(std::move(fn));
      return true;
    };
    deps.host = fixedHost({iface("eth0", 2, {"192.0.2.10/24"})}, {}, {});
    // Replaces the fixed reader by one that looks at the fixture's member on each call, which lets
    // a test move the gateway between ticks. The address reader below works the same way.
    deps.host.defaultRoutes = [this] { return Result<std::vector<DefaultRoute>>(defaults); };
    deps.addresses = [this] { return Result<std::vector<Prefix>>(addresses); };
  }
  void run() {
    // Jobs on one executor can post to the other, so both are run until a round finds nothing to
    // do in either.
    while (strand->RunUntilIdle() + blockingJobs->RunUntilIdle() > 0) {
    }
  }
  void tick() {
    // Matches the default period of GuardTimings, so one call moves the clock by exactly one
    // period.
    clock.Advance(std::chrono::seconds(30));
    run();
  }

  FakeClock clock;
  std::shared_ptr<ManualExecutor> strand = std::make_shared<ManualExecutor>();
  std::shared_ptr<ManualExecutor> blockingJobs = std::make_shared<ManualExecutor>();
  std::vector<DefaultRoute> defaults{{P("0.0.0.0/0"), A("192.0.2.1"), 2, "eth0"}};
  std::vector<Prefix> addresses{P("192.0.2.10/24")};
  GuardDeps deps;
  // Belongs to the fixture and so outlives the guards, which are locals of the tests and are given
  // a plain pointer to it.
  FakeEngine engine;
};

TEST_F(GuardTest, GatewayMovingIntoTheRangeRequestsOneRestartAndEnds) {
  Guard guard(&engine, deps);
  auto ctx = Context::WithCancel(Context::Background());
  guard.Start(ctx.ctx);
  // Lets the guard finish reading its starting addresses; later ticks compare against those.
  run();
  tick();
  EXPECT_TRUE(engine.restarts.empty());
  // Only the gateway moves and the addresses stay as they were, so the restart can have no other
  // cause.
  defaults = {{P("0.0.0.0/0"), A("100.64.0.1"), 2, "eth0"}};
  tick();
  EXPECT_EQ(engine.restarts, std::vector<std::string>{"the default gateway moved into the organization network range"});
  EXPECT_FALSE(guard.Running());
  // The gateway is still inside the range, so a guard that went on would ask for a restart again.
  tick();
  tick();
  EXPECT_EQ(engine.restarts.size(), 1u);
  ctx.cancel();
}

TEST_F(GuardTest, AddressesAreReportedOnlyWhenChangedAndRetriedAfterAFailure) {
  Guard guard(&engine, deps);
  auto ctx = Context::WithCancel(Context::Background());
  guard.Start(ctx.ctx);
  run();
  tick();
  EXPECT_EQ(engine.reportsPrepared, 0) << "unchanged addresses send nothing";

  addresses.push_back(P("198.51.100.4/24"));
  // The counts follow from here: the first tick prepares a report that fails, the second prepares
  // another and sends it, and the third finds nothing new. That makes two prepared and one sent.
  engine.reportFails = Error("control unreachable");
  tick();
  EXPECT_EQ(engine.reportsPrepared, 1);
  EXPECT_EQ(engine.reportsSent, 0);
  engine.reportFails.reset();
  tick();
  EXPECT_EQ(engine.reportsSent, 1) << "a failed report is sent again at the next tick";
  tick();
  EXPECT_EQ(engine.reportsPrepared, 2) << "once reported, the same addresses are not sent again";
  ctx.cancel();
}

TEST_F(GuardTest, EndsWithTheEngineContextOrItsInterface) {
  {
    Guard guard(&engine, deps);
    auto ctx = Context::WithCancel(Context::Background());
    guard.Start(ctx.ctx);
    run();
    ctx.cancel();
    // A running guard would report this new address, so the count of zero shows that the cancelled
    // context ended it. The address stays in the list and belongs to the starting set of the
    // guards below.
    addresses.push_back(P("198.51.100.4/24"));
    tick();
    EXPECT_FALSE(guard.Running());
    EXPECT_EQ(engine.reportsPrepared, 0);
  }
  {
    Guard guard(&engine, deps);
    auto ctx = Context::WithCancel(Context::Background());
    guard.Start(ctx.ctx);
    run();
    engine.tunnel.reset();
    // A gateway in the range would normally cause a restart request. That none comes shows that a
    // missing tunnel ends the guard first.
    defaults = {{P("0.0.0.0/0"), A("100.64.0.1"), 2, "eth0"}};
    tick();
    EXPECT_FALSE(guard.Running());
    EXPECT_TRUE(engine.restarts.empty());
    ctx.cancel();
  }
  {
    // Stopped by its owner while a host read is under way: the result never
    // reaches the engine.
    Guard guard(&engine, deps);
    auto ctx = Context::WithCancel(Context::Background());
    engine.tunnel = GuardedEngine::Tunnel{A("100.64.5.2"), P("100.64.0.0/16"), "vl0"};
    guard.Start(ctx.ctx);
    run();
    clock.Advance(std::chrono::seconds(30));
    strand->RunUntilIdle();  // the tick sent the gateway read to the pool
    guard.Stop();
    // Only now does the queued read run, after Stop, and its result has to be dropped.
    run();
    EXPECT_TRUE(engine.restarts.empty());
    ctx.cancel();
  }
}

}  // namespace
}  // namespace vl::engine::languard
