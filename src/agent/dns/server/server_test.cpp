// The DNS server core with stand-ins for the service, the upstream groups and
// the host manager: what the chain holds, what the host is told and what the
// status shows, map after map.
#include "agent/dns/server/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/dns/chain/testing/recording_writer.h"
#include "agent/peerstatus/peerstatus.h"

namespace vl::dns::server {
namespace {

using hostconfig::DomainConfig;
using hostconfig::HostDNSConfig;

// Keeps the handler the server registers, so a test can put a query straight into the chain.
// Listen and Stop open no socket; they set the flag that tests read.
class FakeService final : public service::Service {
 public:
  void DeregisterMux(std::string_view) override {}
  Result<void> Listen() override {
    ++listens;
    listening = true;
    return {};
  }
  void RegisterMux(std::string_view, std::shared_ptr<chain::Handler> h) override { mux = std::move(h); }
  IPAddr RuntimeIP() const override { return IPAddr::V4(100, 127, 255, 254); }
  int RuntimePort() const override { return port; }
  void Stop() override { listening = false; }

  int listens = 0;
  bool listening = false;
  int port = 53;
  std::shared_ptr<chain::Handler> mux;
};

// Stores the two callbacks the server installs, so a test can play a failing or recovering
// upstream by calling them. Two groups made for one domain return the same ID.
class FakeGroup final : public UpstreamGroup {
 public:
  explicit FakeGroup(std::string domain) : domain(std::move(domain)) {}
  void AddUpstream(std::string s) override { servers.push_back(std::move(s)); }
  size_t UpstreamCount() const override { return servers.size(); }
  void SetCallbacks(std::function<void(const std::optional<Error>&)> d, std::function<void()> r) override {
    deactivate = std::move(d);
    reactivate = std::move(r);
  }
  std::string String() const override { return "upstream"; }
  chain::HandlerID ID() const override { return "upstream-" + domain; }
  void ProbeAvailability() override { ++probes; }
  void Stop() override { stopped = true; }
  bool MatchSubdomains() const override { return true; }
  void ServeDNS(const std::shared_ptr<chain::ResponseWriter>& w, const msg::Message& q) override {
    auto r = msg::ReplyTo(q);
    r.Answer.push_back({q.Question[0].Name, msg::TypeA, msg::ClassINET, 1, {192, 0, 2, 1}});
    (void)w->WriteMsg(r);
  }

  std::string domain;
  std::vector<std::string> servers;
  std::function<void(const std::optional<Error>&)> deactivate;
  std::function<void()> reactivate;
  int probes = 0;
  bool stopped = false;
};

// Records into a list and a counter owned by the fixture, because the server owns the manager and
// replaces it when DNS is turned off, while tests still read the record afterwards.
class FakeHost final : public hostconfig::HostManager {
 public:
  explicit FakeHost(std::vector<HostDNSConfig>& pushed, int& restores) : pushed_(pushed), restores_(restores) {}
  Result<void> ApplyDNSConfig(const HostDNSConfig& c, cleanupstate::Manager*) override {
    pushed_.push_back(c);
    return {};
  }
  Result<void> RestoreHostDNS() override {
    ++restores_;
    return {};
  }
  std::string String() const override { return "fake-host"; }
  // Together with a listener port other than 53, this false keeps the server from becoming the
  // host's primary resolver.
  bool SupportCustomPort() const override { return false; }

 private:
  std::vector<HostDNSConfig>& pushed_;
  int& restores_;
};

// Members are destroyed in reverse order, so srv must stay last: the recorder, the lists and the
// counters it reaches through its dependencies then outlive the fixture's hold on it.
struct Fixture {
  std::shared_ptr<FakeService> svc = std::make_shared<FakeService>();
  std::vector<std::shared_ptr<FakeGroup>> groups;  // every group made, in order
  std::vector<HostDNSConfig> pushed;
  int restores = 0, hostManagersMade = 0;
  peerstatus::Status recorder{"https://control.example"};
  std::shared_ptr<DefaultServer> srv;

  explicit Fixture(bool disableSys = false) {
    Deps d;
    d.service = svc;
    // Both factories capture this, so a fixture must not be copied or moved. The extra reference
    // in groups lets a test inspect a group after the server has let go of it.
    d.upstreams = [this](const Context&, const std::string& domain) {
      groups.push_back(std::make_shared<FakeGroup>(domain));
      return groups.back();
    };
    d.hostManagers = [this]() -> Result<std::unique_ptr<hostconfig::HostManager>> {
      ++hostManagersMade;
      return std::make_unique<FakeHost>(pushed, restores);
    };
    d.recorder = &recorder;
    d.disableSys = disableSys;
    srv = *DefaultServer::New(Context::Background(), "", std::move(d));
    // EXPECT and not ASSERT, because gtest's ASSERT macros return from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(srv->Initialize());
  }

  // "domain priority" of each chain entry, in chain order.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : srv->ChainEntries()) out.push_back(fmt::format("{} {}", e.OrigPattern, e.Priority));
    return out;
  }
};

// The address must parse, as the result is dereferenced unchecked. The type is cast from a plain
// int so that a test can pass 0 and get a group the server finds unusable.
std::shared_ptr<netmap::DNSServerGroup> Group(std::vector<std::string> domains, bool primary = false,
                                              std::string ip = "10.0.0.1", int type = 1) {
  auto g = std::make_shared<netmap::DNSServerGroup>();
  g->Domains = std::move(domains);
  g->Primary = primary;
  g->NameServers.push_back({*IPAddr::Parse(ip), static_cast<netmap::NameServerType>(type), 53});
  return g;
}

// A zone with a single A record (type 1). Callers give the record name with its trailing dot and
// the zone domain without one.
netmap::CustomZone Zone(const std::string& domain, const std::string& name, const std::string& ip) {
  return {domain, {{name, 1, "IN", 300, ip}}};
}

netmap::Config Enabled(std::vector<std::shared_ptr<netmap::DNSServerGroup>> groups,
                       std::vector<netmap::CustomZone> zones = {}) {
  return {true, std::move(groups), std::move(zones)};
}

TEST(DNSServer, PrioritiesOfGroupsByDomainAndBand) {
  auto many = [](int n, bool primary) {
    std::vector<std::shared_ptr<netmap::DNSServerGroup>> gs;
    for (int i = 0; i < n; ++i) gs.push_back(Group(primary ? std::vector<std::string>{} : std::vector<std::string>{"corp.example"}, primary, fmt::format("10.0.{}.{}", i / 250, i % 250 + 1)));
    return gs;
  };
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<netmap::DNSServerGroup>> groups;
    size_t count;            // chain entries
    std::string first, last;  // in chain order
  };
  auto abc = many(3, false);
  abc.push_back(Group({"lab.example"}));
  // The type 0 group comes first and takes 50 without entering the chain, so the usable one behind
  // it lands on 49.
  auto unusable = std::vector{Group({"corp.example"}, false, "10.0.0.1", 0), Group({"corp.example"})};
  auto primaryWithDomains = std::vector{Group({"corp.example"}, true)};
  // Each further group of a domain sits one priority lower. From 50 down to 2 there is room for 49
  // entries, since 1 is where catch-all groups start; from 1 down to -99 there is room for 101, so
  // the last of 102 is left out.
  Case cases[] = {
      {"three groups of a domain, one of another", abc, 4, "corp.example. 50", "corp.example. 48"},
      {"fifty groups of a domain stop above the default band", many(50, false), 49, "corp.example. 50",
       "corp.example. 2"},
      {"102 catch-all groups stop above the fallback band", many(102, true), 101, ". 1", ". -99"},
      {"an unusable group uses up its priority", unusable, 1, "corp.example. 49", "corp.example. 49"},
      {"a catch-all group with domains is registered for the root only", primaryWithDomains, 1, ". 1", ". 1"},
  };
  for (const auto& c : cases) {
    // A new server for each case, so that serial 1 is acceptable again and no entry of the
    // previous case remains.
    Fixture f;
    ASSERT_TRUE(f.srv->UpdateDNSServer(1, Enabled(c.groups))) << c.name;
    auto e = f.Entries();
    // Must stop the test on a mismatch: front and back below are undefined on an empty vector.
    ASSERT_EQ(e.size(), c.count) << c.name;
    EXPECT_EQ(e.front(), c.first) << c.name;
    EXPECT_EQ(e.back(), c.last) << c.name;
  }
  Fixture f;
  ASSERT_TRUE(f.srv->UpdateDNSServer(1, Enabled(abc)));
  // The chain is ordered by priority across domains, not grouped by domain: lab.example at 50
  // stands before the second corp.example group at 49.
  EXPECT_EQ(f.Entries(), (std::vector<std::string>{"corp.example. 50", "lab.example. 50", "corp.example. 49",
                                                   "corp.example. 48"}));
  EXPECT_EQ(f.groups[0]->servers, (std::vector<std::string>{"10.0.0.1:53"}));
  Fixture v6;
  // An IPv6 server needs brackets, or its own colons would run into the one before the port.
  ASSERT_TRUE(v6.srv->UpdateDNSServer(1, Enabled({Group({"corp.example"}, false, "fd00::53")})));
  EXPECT_EQ(v6.groups[0]->servers, (std::vector<std::string>{"[fd00::53]:53"}));
}

TEST(DNSServer, SerialsHashesAndInvalidGroups) {
  Fixture f;
  // Makes four chain entries: a.example, b.example, the root and the zone. The check after the
  // invalid groups counts on this number.
  auto cfg = Enabled({Group({"a.example", "b.example"}), Group({}, true, "10.0.0.2")}, {Zone("vl.internal", "x.vl.internal.", "100.64.0.2")});
  ASSERT_TRUE(f.srv->UpdateDNSServer(10, cfg));
  const size_t made = f.groups.size();
  // Serial 7 against the applied 10 gives the 3 in the message. The settings are the same, so the
  // refusal rests on the serial alone.
  auto stale = f.srv->UpdateDNSServer(7, cfg);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "stale DNS update: serial is 3 behind the one already applied");

  // The same settings in another order: only the serial is recorded.
  auto reordered = Enabled({Group({}, true, "10.0.0.2"), Group({"b.example", "a.example"})}, cfg.CustomZones);
  // Both the groups and the domains inside one are swapped. An unchanged group count shows that
  // the hash ignores order and that nothing was rebuilt.
  ASSERT_TRUE(f.srv->UpdateDNSServer(11, reordered));
  EXPECT_EQ(f.groups.size(), made);
  EXPECT_EQ(HashConfig(netmap::Config{}), HashConfig(netmap::Config{false, {}, {}}));
  EXPECT_NE(HashConfig(cfg), HashConfig(Enabled({Group({"a.example"})})));

  // An invalid group fails the map; the same map is tried again next time.
  for (auto bad : {Group({}), Group({"a.example", ""})}) {
    // One group is neither primary nor has a domain, the other has an empty name beside a valid
    // one, which is enough to fail the whole map.
    auto r = f.srv->UpdateDNSServer(12, Enabled({bad}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("apply DNS config: build upstream handlers: DNS server group ")) << r.error().Message();
  }
  EXPECT_EQ(f.Entries().size(), 4u) << "the previous map stays in force";
  // Had the failed map's hash been kept, this repeat would pass as unchanged settings and report
  // success.
  EXPECT_FALSE(f.srv->UpdateDNSServer(12, Enabled({Group({})})));

  f.srv->Stop();
  auto after = f.srv->UpdateDNSServer(13, cfg);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "context canceled");
  EXPECT_EQ(f.restores, 1);
  EXPECT_FALSE(f.svc->listening);
}

TEST(DNSServer, ZonesAnswerAndLeaveWithTheirMap) {
  Fixture f;
  ASSERT_TRUE(f.srv->UpdateDNSServer(1, Enabled({}, {Zone("vl.internal", "beta.vl.internal.", "100.64.0.3"),
                                                      Zone("other.test", "a.other.test.", "100.64.0.4")})));
  // Zones sit at 100, above the 50 at which domain groups start, so a zone is asked before an
  // upstream group.
  EXPECT_EQ(f.Entries(), (std::vector<std::string>{"vl.internal. 100", "other.test. 100"}));
  auto w = std::make_shared<chain::testing::RecordingWriter>();
  // Goes in through the registered handler, so the whole chain is exercised and not just the
  // zone's own handler.
  f.svc->mux->ServeDNS(w, msg::NewQuery("beta.vl.internal.", msg::TypeA, 9));
  auto unknown = std::make_shared<chain::testing::RecordingWriter>();
  f.svc->mux->ServeDNS(unknown, msg::NewQuery("nobody.vl.internal.", msg::TypeA, 10));
  ASSERT_EQ(w->Replies().size(), 1u);
  ASSERT_EQ(w->Replies()[0].Answer.size(), 1u);
  EXPECT_EQ(w->Replies()[0].Answer[0].Data, (std::vector<uint8_t>{100, 64, 0, 3}));
  ASSERT_EQ(unknown->Replies().size(), 1u);
  // A name missing from a served zone gets NXDOMAIN, and the reply leaves with the reserved header
  // bit clear.
  EXPECT_EQ(unknown->Replies()[0].Hdr.Rcode, msg::RcodeNameError);
  EXPECT_FALSE(unknown->Replies()[0].Hdr.Zero);

  ASSERT_TRUE(f.srv->UpdateDNSServer(2, Enabled({}, {Zone("vl.internal", "beta.vl.internal.", "100.64.0.3")})));
  EXPECT_EQ(f.Entries(), (std::vector<std::string>{"vl.internal. 100"}));
  ASSERT_FALSE(f.pushed.empty());
  // A reference is enough because no further update follows; another push could reallocate the
  // vector.
  const HostDNSConfig& host = f.pushed.back();
  EXPECT_EQ(host.ServerIP, IPAddr::V4(100, 127, 255, 254));
  EXPECT_EQ(host.ServerPort, 53);
}

TEST(DNSServer, AGroupTurnedOffLeavesTheChainAndTheHostUntilItAnswers) {
  Fixture f;
  ASSERT_TRUE(f.srv->UpdateDNSServer(1, Enabled({Group({"corp.example"}, true, "10.0.0.9")})));
  EXPECT_TRUE(f.pushed.back().RouteAll);
  ASSERT_EQ(f.groups.size(), 1u);
  FakeGroup& g = *f.groups[0];

  // Calls what the server installed through SetCallbacks, as an upstream group would when its
  // servers stop answering.
  g.deactivate(Error("i/o timeout"));
  EXPECT_TRUE(f.Entries().empty());
  // Copied, since the reactivation below pushes another configuration and may move the elements.
  const HostDNSConfig off = f.pushed.back();
  EXPECT_FALSE(off.RouteAll);
  ASSERT_EQ(off.Domains.size(), 1u);
  // Disabled and match-only: the domain stays listed while its group is off, which is how
  // reactivation finds it again.
  EXPECT_EQ(off.Domains[0], (DomainConfig{true, "corp.example.", true}));
  auto states = f.recorder.GetDNSStates();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].ID, "[10.0.0.9:53]_[corp.example]");
  EXPECT_FALSE(states[0].Enabled);
  ASSERT_TRUE(states[0].Error);
  EXPECT_EQ(states[0].Error->Message(), "i/o timeout");

  // Back on: the root again, and the group's domain, found disabled in the
  // host configuration, at the group's priority.
  g.reactivate();
  // The map alone registers a primary group for the root only, so corp.example is new here, and at
  // 1 instead of the usual 50.
  EXPECT_EQ(f.Entries(), (std::vector<std::string>{"corp.example. 1", ". 1"}));
  EXPECT_TRUE(f.pushed.back().RouteAll);
  EXPECT_FALSE(f.pushed.back().Domains[0].Disabled);
  states = f.recorder.GetDNSStates();
  EXPECT_TRUE(states[0].Enabled);
  EXPECT_FALSE(states[0].Error);
}

TEST(DNSServer, OtherPartsRegisterDomainsThatTheHostResolvesThroughUs) {
  Fixture f;
  ASSERT_TRUE(f.srv->UpdateDNSServer(1, Enabled({Group({"listed.example"})})));
  auto h = std::make_shared<FakeGroup>("route");
  f.srv->RegisterHandler({"a.example", "Listed.Example"}, h, kPriorityDNSRoute);
  // Registers a.example a second time. Registrations are counted, so the single deregistration
  // that follows leaves one, and the empty name adds no domain for the host.
  f.srv->RegisterHandler({"a.example", ""}, h, kPriorityDNSRoute);
  f.srv->DeregisterHandler({"a.example"}, kPriorityDNSRoute);
  // Reads the latest pushed configuration on each call, so one lambda serves both checks.
  auto domains = [&] {
    std::vector<std::string> out;
    for (const auto& d : f.pushed.back().Domains) out.push_back(fmt::format("{}{}", d.Domain, d.MatchOnly ? " match" : ""));
    return out;
  };
  EXPECT_EQ(domains(), (std::vector<std::string>{"listed.example. match", "a.example. match"}));
  // Drops the last registration of a.example. The other name stays because the map still lists it,
  // and it appeared only once before although it was registered in different case.
  f.srv->DeregisterHandler({"a.example", "listed.example"}, kPriorityDNSRoute);
  EXPECT_EQ(domains(), (std::vector<std::string>{"listed.example. match"}));
}

TEST(DNSServer, TurningDNSOffAndOnPutsTheHostBackAndConfiguresItAgain) {
  for (bool disableSys : {false, true}) {
    Fixture f(disableSys);
    EXPECT_EQ(f.srv->HostManagerName(), disableSys ? "noop" : "fake-host");
    ASSERT_TRUE(f.srv->UpdateDNSServer(1, Enabled({Group({"corp.example"})})));
    EXPECT_TRUE(f.svc->listening);
    netmap::Config off = Enabled({Group({"corp.example"})});
    // Only the switch differs from the first map; the groups stay, so turning off cannot be put
    // down to an empty configuration.
    off.ServiceEnable = false;
    ASSERT_TRUE(f.srv->UpdateDNSServer(2, off));
    EXPECT_FALSE(f.svc->listening);
    EXPECT_EQ(f.srv->HostManagerName(), "noop");
    ASSERT_TRUE(f.srv->UpdateDNSServer(3, Enabled({Group({"corp.example"})})));
    EXPECT_TRUE(f.svc->listening);
    EXPECT_EQ(f.restores, disableSys ? 0 : 1);
    // One manager is made at initialization and one when DNS comes back on; with system changes
    // disabled the factory is not asked at all.
    EXPECT_EQ(f.hostManagersMade, disableSys ? 0 : 2);
    EXPECT_EQ(f.pushed.empty(), disableSys);
  }
}

TEST(DNSServer, TheHostsOwnServersTakeTheRootWhenNoGroupDoes) {
  Fixture f;
  // The second string does not parse and is skipped, so the group made from this list has one
  // server.
  f.srv->OnUpdatedHostDNSServer({"192.0.2.53", "not-an-address"});
  ASSERT_TRUE(f.srv->UpdateDNSServer(1, Enabled({Group({}, true)})));
  // This map has no catch-all group, which leaves the root free for the host's own servers at
  // priority 1.
  ASSERT_TRUE(f.srv->UpdateDNSServer(2, Enabled({Group({"corp.example"})})));
  EXPECT_EQ(f.Entries(), (std::vector<std::string>{"corp.example. 50", ". 1"}));
  EXPECT_EQ(f.groups.back()->servers, (std::vector<std::string>{"192.0.2.53:53"}));
  // Indexes follow creation order; a group already existed before the first map's, hence 1 and not
  // 0.
  EXPECT_TRUE(f.groups[1]->stopped) << "the replaced map's group";
  EXPECT_FALSE(f.groups[2]->stopped);

  // A listener on another port cannot be the host's primary resolver.
  Fixture p;
  p.svc->port = 5053;
  // The same kind of catch-all group sets RouteAll when the service runs on port 53.
  ASSERT_TRUE(p.srv->UpdateDNSServer(1, Enabled({Group({}, true)})));
  EXPECT_FALSE(p.pushed.back().RouteAll);
}

}  // namespace
}  // namespace vl::dns::server
