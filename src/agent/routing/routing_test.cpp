#include "agent/routing/routing.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>

namespace vl::routing {
namespace {

Prefix P(std::string_view s) { return *Prefix::Parse(s); }

// The tunnel's allowed addresses, as "+peer prefix" / "-peer prefix".
class Tunnel final : public TunnelIface {
 public:
  explicit Tunnel(routetable::Interface link) : link_(std::move(link)) {}
  IPAddr IP() const override { return *IPAddr::Parse("100.64.0.1"); }
  Prefix Network() const override { return P("100.64.0.0/16"); }
  std::string Name() const override { return link_.Name; }
  Result<void> AddAllowedIP(const std::string& peer, const Prefix& p) override {
    std::lock_guard l(mu);
    log.push_back("+" + peer + " " + p.String());
    cv.notify_all();
    return {};
  }
  Result<void> RemoveAllowedIP(const std::string& peer, const Prefix& p) override {
    {
      std::lock_guard l(mu);
      log.push_back("-" + peer + " " + p.String());
    }
    if (onRemove) onRemove();
    return {};
  }
  routetable::Interface ToInterface() override { return link_; }
  // Called after each removal, on the caller's thread; set before use.
  std::function<void()> onRemove;
  std::vector<std::string> Log() {
    std::lock_guard l(mu);
    return log;
  }
  // Waits (in real time, up to 20 s) until `entry` is in the log `n` times.
  bool AwaitEntry(const std::string& entry, long n = 1) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return std::count(log.begin(), log.end(), entry) >= n; });
  }

 private:
  routetable::Interface link_;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> log;
};

netmap::Route route(const std::string& id, const std::string& net, const std::string& peer,
                    const std::string& netID = "") {
  netmap::Route r;
  r.ID = id;
  r.NetID = netID.empty() ? "net-" + id : netID;
  r.Network = P(net);
  r.NetworkType = netmap::NetworkType::IPv4;
  r.Peer = peer;
  r.Metric = 9999;
  return r;
}

// The domain route "d" of app.example through p1.
netmap::Route domainRoute() {
  netmap::Route d = route("d", "0.0.0.0/0", "p1");
  d.Network = Prefix();
  d.NetworkType = netmap::NetworkType::Domain;
  d.Domains = netmap::List::FromPunycodeList({"app.example"});
  return d;
}

// The DNS server's registrations of domain-route interceptors.
class Registry final : public dnsroute::DnsRegistry {
 public:
  void RegisterHandler(const std::vector<std::string>& domains, std::shared_ptr<dns::chain::Handler>,
                       int priority) override {
    std::lock_guard l(mu);
    for (const auto& d : domains) log.push_back(fmt::format("+{} {}", d, priority));
  }
  void DeregisterHandler(const std::vector<std::string>& domains, int priority) override {
    std::lock_guard l(mu);
    for (const auto& d : domains) log.push_back(fmt::format("-{} {}", d, priority));
  }
  std::vector<std::string> Log() {
    std::lock_guard l(mu);
    return log;
  }

 private:
  std::mutex mu;
  std::vector<std::string> log;
};

//   eth0 (1): default via 192.0.2.1; vl0 (2): the tunnel
struct Fixture {
  // `pool`: the watchers run on the shared pool instead of the test's thread.
  explicit Fixture(bool disableClientRoutes = false, bool pool = false) {
    links->AddLink("eth0");
    vl0 = links->AddLink("vl0");
    netlink::RouteRow def;
    def.Dst = P("0.0.0.0/0");
    def.Gw = *IPAddr::Parse("192.0.2.1");
    def.Index = 1;
    (void)routes->AddRoute(def);
    tunnel = std::make_shared<Tunnel>(table->InterfaceOf(vl0));
    (void)recorder.AddPeer("p1", "p1.example", "100.64.0.11");
    (void)recorder.AddPeer("p2", "p2.example", "100.64.0.12");
    peerState("p1", peerstatus::ConnStatus::Connected);
    recorder.UpdateSignalAddress("https://signal.example:443");
    dir = std::filesystem::temp_directory_path() /
          ("vl-routing-" + std::to_string(getpid()) + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    store = std::make_unique<cleanupstate::Manager>((dir / "state.json").string());
    ManagerSettings s;
    s.PublicKey = "me";
    s.Release = "0.1.0";
    s.Tunnel = tunnel;
    s.Table = table;
    s.Recorder = &recorder;
    s.Store = store.get();
    s.Resolve = [this](const Context&, std::string_view host) -> Result<std::vector<IPAddr>> {
      if (auto h = hosts.find(std::string(host)); h != hosts.end()) return std::vector<IPAddr>{*IPAddr::Parse(h->second)};
      return Fail(Error("no such host"));
    };
    s.RelayURLs = [this] { return relays; };
    s.LocalNetworks = [] { return Result<std::vector<Prefix>>(std::vector<Prefix>{}); };
    s.DisableClientRoutes = disableClientRoutes;
    s.StrandExecutor = pool ? nullptr : &ex;
    s.RunBlocking = [this, pool](std::function<void()> fn) {
      if (holdLookups) {
        held.push_back(std::move(fn));
      } else if (pool) {
        fn();
      } else {
        ex.Post(std::move(fn));
      }
      return true;
    };
    s.DNS = dns;
    manager = std::make_unique<Manager>(Context::Background(), std::move(s));
  }
  ~Fixture() {
    manager.reset();
    std::filesystem::remove_all(dir);
  }
  void peerState(const std::string& key, peerstatus::ConnStatus status) {
    peerstatus::State st;
    st.PubKey = key;
    st.ConnStatus = status;
    (void)recorder.UpdatePeerICEState(st);
  }
  // Init, and the look-ups and the setup it sets off.
  void init() {
    ASSERT_TRUE(manager->Init());
    ex.RunUntilIdle();
  }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    const auto list = routes->ListRoutes();
    for (const auto& r : *list) out.push_back(r.Dst.String() + (r.Index == vl0 ? " tunnel" : " host"));
    std::sort(out.begin(), out.end());
    return out;
  }
  // Queues the map and runs what it sets off; the update's outcome.
  std::string apply(uint64_t serial, const std::vector<netmap::Route>& list, bool peerResolves = false) {
    std::string out = "not run";
    manager->UpdateRoutes(serial, manager->ClassifyRoutes(list), peerResolves, done(out));
    ex.RunUntilIdle();
    return out;
  }
  std::string select(netmap::SelectionChange change) {
    std::string out = "not run";
    manager->ApplySelection(std::move(change), done(out));
    ex.RunUntilIdle();
    return out;
  }
  // A completion writing "ok" or the error's message to `out`.
  static Manager::Done done(std::string& out) {
    return [&out](Result<void> r) { out = r ? "ok" : r.error().Message(); };
  }

  std::shared_ptr<netlink::FakeRoutes> routes = std::make_shared<netlink::FakeRoutes>();
  std::shared_ptr<netlink::FakeLinks> links = std::make_shared<netlink::FakeLinks>();
  ManualExecutor ex;
  // Init's look-ups wait in `held` until the test runs them.
  bool holdLookups = false;
  std::vector<std::function<void()>> held;
  std::map<std::string, std::string> hosts{{"control.example", "203.0.113.5"}};
  std::vector<std::string> relays;
  std::shared_ptr<routetable::Table> table =
      std::make_shared<routetable::Table>(routes, links, routetable::TableTimings{}, nullptr, &ex);
  int vl0 = 0;
  std::shared_ptr<Tunnel> tunnel;
  peerstatus::Status recorder{"https://control.example"};
  std::filesystem::path dir;
  std::unique_ptr<cleanupstate::Manager> store;
  std::shared_ptr<Registry> dns = std::make_shared<Registry>();
  std::unique_ptr<Manager> manager;
};

TEST(RouteManagerTest, ServedAndClientRoutes) {
  Fixture f;
  // This device serves one route of the group: the group yields no client route.
  auto c = f.manager->ClassifyRoutes({route("a1", "10.1.0.0/16", "me", "a"), route("a2", "10.1.0.0/16", "p1", "a"),
                                      route("b", "10.2.0.0/16", "p1")});
  EXPECT_EQ(c.served.size(), 1u);
  ASSERT_EQ(c.client.size(), 1u);
  EXPECT_EQ(c.client.begin()->first.String(), "net-b|10.2.0.0/16");

  setenv("VL_NO_CUSTOM_ROUTES", "true", 1);
  auto limited = f.manager->ClassifyRoutes({route("d", "0.0.0.0/0", "p1"), route("s", "10.0.0.0/7", "p1"),
                                            route("e", "10.0.0.0/8", "p1")});
  unsetenv("VL_NO_CUSTOM_ROUTES");
  ASSERT_EQ(limited.client.size(), 1u);
  EXPECT_EQ(limited.client.begin()->first.String(), "net-e|10.0.0.0/8");

  netmap::HAMap shared;
  for (auto [id, net] : {std::pair{"b", "10.1.0.0/16"}, std::pair{"a", "10.1.0.5/16"}}) {
    auto r = std::make_shared<netmap::Route>(route(id, net, "p1", id));
    shared[r->GetHAUniqueID()].push_back(r);
  }
  EXPECT_EQ(Manager::SharedRangesWarning(shared),
            "10.1.0.0/16 is routed by 2 networks (a, b): only one of them carries it, and which one is not defined");
}

TEST(RouteManagerTest, RoutesFollowTheSelection) {
  Fixture f;
  f.init();
  // The control server's address is kept out of the tunnel.
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"0.0.0.0/0 host", "203.0.113.5/32 host"}));

  EXPECT_EQ(f.apply(1, {route("b", "10.2.0.0/16", "p1"), route("x", "0.0.0.0/0", "p1")}), "ok");
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"0.0.0.0/0 host", "0.0.0.0/1 tunnel", "10.2.0.0/16 tunnel",
                                                "128.0.0.0/1 tunnel", "203.0.113.5/32 host", "8000::/1 tunnel",
                                                "::/1 tunnel"}));
  EXPECT_EQ(f.tunnel->Log(), (std::vector<std::string>{"+p1 10.2.0.0/16", "+p1 0.0.0.0/0"}));

  // Off and on again: the kernel route and the allowed address follow.
  EXPECT_EQ(f.select({.Select = false, .NetIDs = {"net-b"}}), "ok");
  EXPECT_EQ(f.rows().size(), 6u);
  EXPECT_EQ(f.tunnel->Log().back(), "-p1 10.2.0.0/16");
  ASSERT_TRUE(f.store->GetState("routeselector_state"));
  EXPECT_EQ(*f.store->GetState("routeselector_state")->MarshalJSON(),
            R"({"deselected_routes":{"net-b":{}},"deselect_all":false})");
  EXPECT_EQ(f.select({.Select = true, .Append = true, .NetIDs = {"net-b"}}), "ok");
  EXPECT_EQ(f.rows().size(), 7u);
  EXPECT_EQ(f.tunnel->Log().back(), "+p1 10.2.0.0/16");

  f.manager->Stop(f.store.get());
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"0.0.0.0/0 host"}));
  EXPECT_EQ(f.tunnel->Log().size(), 6u);  // both allowed addresses taken back
  EXPECT_EQ(f.apply(2, {route("c", "10.3.0.0/16", "p1")}), "context canceled");  // after Stop: nothing
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"0.0.0.0/0 host"}));
}

// Init does not wait for the servers' addresses: it returns while their
// look-up is pending, and a map queued meanwhile is applied only after the
// exclusion routes, in order. A Stop while the look-up is pending ends the
// held map at once, and the late answer changes nothing.
TEST(RouteManagerTest, InitReturnsWhileTheLookUpIsPending) {
  for (bool stopFirst : {false, true}) {
    SCOPED_TRACE(stopFirst);
    Fixture f;
    f.holdLookups = true;
    std::string setup = "not run";
    ASSERT_TRUE(f.manager->Init(Fixture::done(setup)));
    ASSERT_EQ(f.held.size(), 1u);
    std::string applied = "not run";
    f.manager->UpdateRoutes(1, f.manager->ClassifyRoutes({route("x", "0.0.0.0/0", "p1")}), false,
                            Fixture::done(applied));
    f.ex.RunUntilIdle();
    EXPECT_EQ(applied, "not run");
    EXPECT_EQ(f.rows(), std::vector<std::string>{"0.0.0.0/0 host"});
    if (stopFirst) {
      f.manager->Stop(f.store.get());
      EXPECT_EQ(applied, "context canceled");
    }
    f.held.front()();  // the look-up completes
    f.held.clear();
    f.ex.RunUntilIdle();
    if (stopFirst) {
      EXPECT_EQ(setup, "context canceled");
      EXPECT_EQ(f.rows(), std::vector<std::string>{"0.0.0.0/0 host"});
      continue;
    }
    EXPECT_EQ(setup, "ok");
    EXPECT_EQ(applied, "ok");
    EXPECT_EQ(f.rows(), (std::vector<std::string>{"0.0.0.0/0 host", "0.0.0.0/1 tunnel", "128.0.0.0/1 tunnel",
                                                  "203.0.113.5/32 host", "8000::/1 tunnel", "::/1 tunnel"}));
    f.manager->Stop(f.store.get());
  }
}

// An exit node: the default route goes into the tunnel as its halves, while
// the control, rendezvous and relay servers stay on the host's own next hop,
// saved for crash recovery; Stop takes all of it away.
TEST(RouteManagerTest, ExitNodeKeepsTheServersOnTheHostsNextHop) {
  Fixture f;
  f.hosts["signal.example"] = "203.0.113.6";
  f.hosts["relay.example"] = "203.0.113.7";
  f.relays = {"rels://relay.example:443"};
  f.init();
  EXPECT_EQ(f.apply(1, {route("x", "0.0.0.0/0", "p1")}), "ok");
  std::vector<std::string> rows;
  const auto list = f.routes->ListRoutes();
  for (const auto& r : *list) {
    rows.push_back(fmt::format("{} via {} dev {}", r.Dst.String(), r.Gw.IsValid() ? r.Gw.String() : "-", r.Index));
  }
  std::sort(rows.begin(), rows.end());
  const std::string tunnel = fmt::format(" via - dev {}", f.vl0);
  EXPECT_EQ(rows, (std::vector<std::string>{"0.0.0.0/0 via 192.0.2.1 dev 1", "0.0.0.0/1" + tunnel,
                                            "128.0.0.0/1" + tunnel, "203.0.113.5/32 via 192.0.2.1 dev 1",
                                            "203.0.113.6/32 via 192.0.2.1 dev 1", "203.0.113.7/32 via 192.0.2.1 dev 1",
                                            "8000::/1" + tunnel, "::/1" + tunnel}));
  EXPECT_EQ(f.tunnel->Log(), (std::vector<std::string>{"+p1 0.0.0.0/0"}));
  ASSERT_TRUE(f.store->GetState("route_state"));
  EXPECT_NE(f.store->GetState("route_state")->MarshalJSON()->find("203.0.113.7/32"), std::string::npos);

  f.manager->Stop(f.store.get());
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"0.0.0.0/0 host"}));
  EXPECT_EQ(f.tunnel->Log().back(), "-p1 0.0.0.0/0");
  EXPECT_FALSE(f.store->GetState("route_state"));
}

TEST(RouteManagerTest, DomainRouteResolvesToHostRoutesThroughThePeer) {
  Fixture f;
  f.hosts["app.example"] = "192.0.2.50";
  f.init();
  const netmap::Route d = domainRoute();
  EXPECT_EQ(f.apply(1, {d}), "ok");
  ASSERT_TRUE(f.tunnel->AwaitEntry("+p1 192.0.2.50/32"));
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"0.0.0.0/0 host", "192.0.2.50/32 tunnel", "203.0.113.5/32 host"}));

  // Withdrawn: the route and the allowed address go. The domain route's
  // resolution runs on the shared pool; when the withdrawal comes while it is
  // still applying, the removal runs right after it, on that thread.
  EXPECT_EQ(f.apply(2, {}), "ok");
  ASSERT_TRUE(f.tunnel->AwaitEntry("-p1 192.0.2.50/32"));
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"0.0.0.0/0 host", "203.0.113.5/32 host"}));
  EXPECT_EQ(f.tunnel->Log().back(), "-p1 192.0.2.50/32");
  f.manager->Stop(f.store.get());
}

// Who resolves a domain route's names (the map's switch) decides its
// handler; a change of the switch replaces the handler of a kept group.
TEST(RouteManagerTest, DomainRouteHandlerFollowsWhoResolves) {
  Fixture f;
  f.hosts["app.example"] = "192.0.2.50";
  f.init();
  const netmap::Route d = domainRoute();
  auto update = [&](uint64_t serial, bool peerResolves) { EXPECT_EQ(f.apply(serial, {d}, peerResolves), "ok"); };
  update(1, false);
  ASSERT_TRUE(f.tunnel->AwaitEntry("+p1 192.0.2.50/32"));
  EXPECT_TRUE(f.dns->Log().empty());

  // The routing peer resolves now: the interceptor takes the domain over
  // (learning nothing until a lookup) and the resolved address goes.
  update(2, true);
  update(3, true);
  EXPECT_EQ(f.dns->Log(), std::vector<std::string>{"+app.example 75"});
  ASSERT_TRUE(f.tunnel->AwaitEntry("-p1 192.0.2.50/32"));  // see the test above
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"0.0.0.0/0 host", "203.0.113.5/32 host"}));
  EXPECT_EQ(f.tunnel->Log().back(), "-p1 192.0.2.50/32");

  // And back: this device resolves again.
  update(4, false);
  EXPECT_EQ(f.dns->Log().back(), "-app.example 75");
  ASSERT_TRUE(f.tunnel->AwaitEntry("+p1 192.0.2.50/32", 2));
  f.manager->Stop(f.store.get());
}

TEST(RouteManagerTest, ClientRoutesOff) {
  Fixture f(/*disableClientRoutes=*/true);
  f.init();
  EXPECT_EQ(f.apply(1, {route("b", "10.2.0.0/16", "p1")}), "ok");
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"0.0.0.0/0 host"}));
  EXPECT_TRUE(f.tunnel->Log().empty());
  EXPECT_EQ(f.manager->GetClientRoutes().size(), 1u);
  // The selection applies all the same: allowed addresses, no system route.
  EXPECT_EQ(f.select({.Select = true, .All = true}), "ok");
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"0.0.0.0/0 host"}));
  EXPECT_EQ(f.tunnel->Log(), (std::vector<std::string>{"+p1 10.2.0.0/16"}));
}

// A map and a selection queued together apply in the order queued, the
// selection filtering the map applied just before it (whose networks it
// names); nothing is applied while the strand has not run, and the readers
// show the last map applied.
TEST(RouteManagerTest, SelectionAppliesToTheMapQueuedBeforeIt) {
  Fixture f;
  f.init();
  ASSERT_EQ(f.apply(1, {route("b", "10.2.0.0/16", "p1"), route("c", "10.3.0.0/16", "p1")}), "ok");

  std::string mapDone = "not run", selDone = "not run";
  f.manager->UpdateRoutes(2, f.manager->ClassifyRoutes({route("b", "10.2.0.0/16", "p1"), route("d", "10.4.0.0/16", "p1")}),
                          false, Fixture::done(mapDone));
  f.manager->ApplySelection({.Select = false, .NetIDs = {"net-d"}}, Fixture::done(selDone));
  EXPECT_EQ(mapDone, "not run");
  EXPECT_EQ(f.manager->GetClientRoutesWithNetID().count("net-c"), 1u);
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"0.0.0.0/0 host", "10.2.0.0/16 tunnel", "10.3.0.0/16 tunnel",
                                                "203.0.113.5/32 host"}));

  f.ex.RunUntilIdle();
  EXPECT_EQ(mapDone, "ok");
  EXPECT_EQ(selDone, "ok");
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"0.0.0.0/0 host", "10.2.0.0/16 tunnel", "203.0.113.5/32 host"}));
  EXPECT_FALSE(f.manager->GetRouteSelector()->IsSelected("net-d"));
  EXPECT_EQ(f.manager->GetClientRoutesWithNetID().count("net-c"), 0u);

  // A network no map has shown is refused by name.
  EXPECT_EQ(f.select({.Select = true, .Append = true, .NetIDs = {"net-c"}}),
            "select routes: 1 step failed:\n\t* unknown route 'net-c'");
  f.manager->Stop(f.store.get());
}

// Stop does not wait for queued work: each queued operation completes with
// "context canceled", unapplied, and the routes applied before are removed.
TEST(RouteManagerTest, StopCancelsQueuedWork) {
  Fixture f;
  f.init();
  ASSERT_EQ(f.apply(1, {route("b", "10.2.0.0/16", "p1")}), "ok");
  std::string mapDone = "not run", selDone = "not run";
  f.manager->UpdateRoutes(2, f.manager->ClassifyRoutes({route("c", "10.3.0.0/16", "p1")}), false,
                          Fixture::done(mapDone));
  f.manager->ApplySelection({.Select = false, .All = true}, Fixture::done(selDone));
  f.manager->Stop(f.store.get());
  EXPECT_EQ(mapDone, "context canceled");
  EXPECT_EQ(selDone, "context canceled");
  f.ex.RunUntilIdle();
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"0.0.0.0/0 host"}));
  EXPECT_EQ(f.tunnel->Log(), (std::vector<std::string>{"+p1 10.2.0.0/16", "-p1 10.2.0.0/16"}));
}

// The manager calls the tunnel, the store and its completions with no lock
// of its own held: a tunnel that reads the manager while an allowed address
// is taken back, and a completion that queues more work, go through.
TEST(RouteManagerTest, CallsOutMayReenterTheManager) {
  Fixture f;
  f.init();
  size_t seen = 99;
  f.tunnel->onRemove = [&] { seen = f.manager->GetClientRoutes().size() + (f.manager->GetRouteSelector() ? 0 : 10); };
  ASSERT_EQ(f.apply(1, {route("b", "10.2.0.0/16", "p1"), route("c", "10.3.0.0/16", "p1")}), "ok");

  auto run = std::async(std::launch::async, [&] {
    std::string again = "not run";
    f.manager->ApplySelection({.Select = false, .NetIDs = {"net-b"}}, [&](Result<void> r) {
      ASSERT_TRUE(r);
      f.manager->ApplySelection({.Select = true, .Append = true, .NetIDs = {"net-b"}}, Fixture::done(again));
    });
    f.ex.RunUntilIdle();
    return again;
  });
  if (run.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    std::fprintf(stderr, "watchdog: a call out of the route manager that re-enters it did not return\n");
    std::abort();
  }
  EXPECT_EQ(run.get(), "ok");
  EXPECT_EQ(seen, 2u);
  EXPECT_EQ(f.tunnel->Log(),
            (std::vector<std::string>{"+p1 10.2.0.0/16", "+p1 10.3.0.0/16", "-p1 10.2.0.0/16", "+p1 10.2.0.0/16"}));
  f.tunnel->onRemove = nullptr;
  f.manager->Stop(f.store.get());
}

// A storm of 1,000 route changes and selection changes while both routing
// peers flap: every call returns (a watchdog ends the run instead of letting
// it hang) and Stop leaves no route and no allowed address behind.
TEST(RouteManagerTest, StormOfChangesEndsCleanly) {
  Fixture f(/*disableClientRoutes=*/false, /*pool=*/true);
  f.init();
  auto storm = std::async(std::launch::async, [&] {
    std::atomic<bool> done{false};
    std::thread flapper([&] {
      for (int i = 0; !done; ++i) {
        f.peerState(i % 2 ? "p1" : "p2",
                    i % 3 ? peerstatus::ConnStatus::Connected : peerstatus::ConnStatus::Connecting);
        (void)f.recorder.UpdateLatency(i % 2 ? "p2" : "p1", std::chrono::milliseconds(1 + i % 40));
      }
    });
    for (int i = 0; i < 1000; ++i) {
      std::vector<netmap::Route> map;
      for (int g = 0; g < 1 + i % 7; ++g) {
        const std::string net = fmt::format("10.{}.0.0/16", 10 + (i + g) % 9);
        map.push_back(route(fmt::format("a{}", g), net, "p1", fmt::format("n{}", g)));
        map.push_back(route(fmt::format("b{}", g), net, "p2", fmt::format("n{}", g)));
      }
      f.manager->UpdateRoutes(static_cast<uint64_t>(i + 1), f.manager->ClassifyRoutes(map), false);
      if (i % 50 == 0) f.manager->ApplySelection({.Select = i % 100 != 0, .All = true}, nullptr);
    }
    done = true;
    flapper.join();
    f.manager->Stop(f.store.get());
  });
  if (storm.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
    std::fprintf(stderr, "watchdog: the route storm did not end within 3 minutes\n");
    std::abort();
  }
  storm.get();
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"0.0.0.0/0 host"}));
  std::map<std::string, int> held;
  for (const auto& line : f.tunnel->Log()) held[line.substr(1)] += line[0] == '+' ? 1 : -1;
  for (const auto& [what, n] : held) EXPECT_EQ(n, 0) << what;
}

}  // namespace
}  // namespace vl::routing