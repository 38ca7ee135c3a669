/*
 * Runs the engine's map helpers against small fakes that live in memory. The route test sends
 * protobuf routes through snapshotconv first, so it covers both conversions in a row. The
 * forwarder and DNS tests give the object under test a factory lambda and watch, through captured
 * locals, how often things are made, started and stopped. Those locals are declared before the
 * objects that use them and so outlive them. The last test replaces both the route manager and the
 * routing table lookup.
 */
#include "agent/engine/mapconv/mapconv.h"

#include <gtest/gtest.h>

#include "api/snapshotconv/snapshotconv.h"
#include "control.pb.h"

namespace vl::engine::mapconv {
namespace {

namespace pb = ::veltrana::control::v1;

// Unwraps without a check, so it is meant for well-formed prefix literals.
Prefix P(std::string_view s) { return Prefix::Parse(s).value(); }

// Four routes go in and three entries come out: two for the domains of r1 and one for r4. r2 names
// another router key, and r3 has a prefix but no domains.
TEST(ToRouteDomains, OnlyDomainRoutesThisDeviceServes) {
  google::protobuf::RepeatedPtrField<pb::NetworkRoute> wire;
  auto add = [&](std::string id, std::string key, std::vector<std::string> domains, std::string prefix = "") {
    auto* r = wire.Add();
    r->set_id(id);
    r->set_router_key(key);
    r->set_prefix(prefix);
    for (auto& d : domains) r->add_domains(d);
  };
  // The id carries a suffix after the colon, and the entries are expected to have "r1" as their
  // ResID. The mixed-case domain is there for the lower-case check.
  add("r1:a", "me", {"Files.Example.COM", "db.example.com"});
  add("r2", "someone-else", {"other.example.com"});
  add("r3", "me", {}, "10.1.0.0/16");
  add("r4", "me", {"wiki.example.com"});
  const auto routes = snapshotconv::ToRoutes(wire);

  const auto entries = ToRouteDomains("me", routes);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Domain.PunycodeString(), "files.example.com") << "domains arrive in lower case";
  EXPECT_EQ(entries[1].Domain.PunycodeString(), "db.example.com");
  EXPECT_EQ(entries[0].ResID, "r1");
  EXPECT_EQ(entries[0].Set, entries[1].Set) << "one set for all domains of a route";
  EXPECT_EQ(entries[2].ResID, "r4");
  EXPECT_NE(entries[2].Set, entries[0].Set);
  EXPECT_TRUE(ToRouteDomains("nobody", routes).empty());
}

// Writes each call with its entry count into a log owned by the test, so the order of calls can
// still be read after the control has dropped the forwarder.
class FakeForwarder final : public DomainForwarder {
 public:
  explicit FakeForwarder(std::vector<std::string>* log, bool failStart) : log_(log), failStart_(failStart) {}
  Result<void> Start(const std::vector<ForwarderEntry>& e) override {
    // Logged before the failure is returned, so a failed start shows up as "start 2" too.
    log_->push_back(fmt::format("start {}", e.size()));
    if (failStart_) return Fail("port 5353 busy");
    return {};
  }
  void UpdateDomains(const std::vector<ForwarderEntry>& e) override { log_->push_back(fmt::format("update {}", e.size())); }
  Result<void> Stop(const Context&) override {
    log_->push_back("stop");
    return {};
  }

 private:
  std::vector<std::string>* log_;
  bool failStart_;
};

// The steps run in order on one ForwarderControl, and each depends on the state the one before
// left: moving or removing a step changes what the later ones should log.
TEST(ForwarderControl, RunsExactlyWhileTheMapAsksForIt) {
  std::vector<std::string> log;
  bool failNext = false;
  int made = 0;
  ForwarderFactory factory = [&](pktfilter::rules::Manager*) {
    ++made;
    // The exchange resets the flag, so a failure hits one forwarder and the next one made starts
    // normally.
    return std::make_shared<FakeForwarder>(&log, std::exchange(failNext, false));
  };
  // Default entries are enough, since the fake logs just their number.
  const std::vector<ForwarderEntry> two(2), one(1);
  const Context ctx = Context::Background();
  struct Step {
    bool resolves;
    const std::vector<ForwarderEntry>* entries;
    bool failStart;
    std::vector<std::string> wantLog;
    bool running;
  };
  const std::vector<ForwarderEntry> none;
  const Step steps[] = {
      {true, &none, false, {}, false},                     // nothing to serve: no forwarder made
      {true, &two, true, {"start 2"}, false},              // a failed start leaves none ...
      {true, &two, false, {"start 2"}, true},              // ... so the next map tries again
      {true, &one, false, {"update 1"}, true},             // running: new entries only
      {false, &one, false, {"stop"}, false},               // switched off
      {true, &one, false, {"start 1"}, true},              // on again: started anew
      {true, &none, false, {"stop"}, false},               // no entries any more
  };
  ForwarderControl fc(factory, /*disableServerRoutes=*/false);
  int i = 0;
  for (const auto& s : steps) {
    // Cleared for every step, so wantLog lists the calls of that step alone.
    log.clear();
    failNext = s.failStart;
    fc.Update(ctx, s.resolves, *s.entries, nullptr);
    EXPECT_EQ(log, s.wantLog) << "step " << i;
    EXPECT_EQ(fc.Running(), s.running) << "step " << i;
    ++i;
  }

  ForwarderControl off(factory, /*disableServerRoutes=*/true);
  // The steps above have already counted up `made`, so it starts from zero for the check that a
  // disabled control does not call the factory.
  made = 0;
  off.Update(ctx, true, two, nullptr);
  EXPECT_EQ(made, 0);
  EXPECT_FALSE(off.Running());
}

// The counter belongs to the test, so it stays readable whether or not the server object still
// exists.
class CountingDNS final : public DNSServer {
 public:
  int* stops;
  explicit CountingDNS(int* s) : stops(s) {}
  Result<void> Initialize() override { return {}; }
  Result<void> UpdateDNSServer(uint64_t, const netmap::Config&) override { return {}; }
  void ProbeAvailability() override {}
  void Stop() override { ++*stops; }
};

// The factory is called twice for three requests: the first call fails and is not remembered, the
// second makes the server, and the third request gets that same server back.
TEST(DNSLife, MadeOnceStoppedOnceAndGroupsMarkedOff) {
  int made = 0, stops = 0;
  bool fail = true;
  DNSLife life([&]() -> Result<std::shared_ptr<DNSServer>> {
    ++made;
    if (fail) return Fail("custom address \"x\" does not parse");
    return std::make_shared<CountingDNS>(&stops);
  });
  auto first = life.NewDNSServer();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "custom address \"x\" does not parse");
  fail = false;
  auto a = life.NewDNSServer();
  auto b = life.NewDNSServer();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(made, 2);

  peerstatus::Status recorder("https://control.example");
  // The group starts enabled and without an error, so both checks at the end prove a change made
  // by the stop.
  recorder.UpdateDNSStates({{"g1", {"192.0.2.53:53"}, {"example.com"}, true, std::nullopt}});
  life.StopDNSServer(recorder);
  // The second stop must not reach the server again, hence the count of 1 below.
  life.StopDNSServer(recorder);
  EXPECT_EQ(stops, 1);
  auto groups = recorder.GetDNSStates();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_FALSE(groups[0].Enabled);
  ASSERT_TRUE(groups[0].Error);
  EXPECT_EQ(groups[0].Error->Message(), "DNS server is off");
}

// Hands out whatever the test puts in `routes`; the other methods do nothing.
class FixedRoutes final : public RouteManager {
 public:
  netmap::HAMap routes;
  Result<void> Init() override { return {}; }
  Result<void> SetFirewall(pktfilter::rules::Manager*) override { return {}; }
  Classified ClassifyRoutes(const std::vector<netmap::Route>&) override { return {}; }
  Result<void> UpdateRoutes(uint64_t, const Classified&, bool) override { return {}; }
  netmap::HAMap GetClientRoutes() override { return routes; }
  void Stop() override {}
};

TEST(AddrViaRoutes, AsksTheTableWithTheFirstRouteOfEveryGroup) {
  FixedRoutes rm;
  auto route = [](std::string net) {
    auto r = std::make_shared<netmap::Route>();
    r->Network = P(net);
    return r;
  };
  rm.routes[netmap::HAUniqueID("a|10.0.0.0/8")] = {route("10.0.0.0/8"), route("10.9.0.0/16")};
  rm.routes[netmap::HAUniqueID("b|192.0.2.0/24")] = {route("192.0.2.0/24")};
  std::vector<Prefix> asked;
  IsAddrRouted table = [&](const IPAddr& addr, const std::vector<Prefix>& nets) -> std::optional<Prefix> {
    asked = nets;
    for (const auto& n : nets) {
      if (n.Contains(addr)) return n;
    }
    return std::nullopt;
  };
  auto in = AddrViaRoutes(rm, table, IPAddr::Parse("192.0.2.7").value());
  EXPECT_TRUE(in.routed);
  EXPECT_EQ(in.prefix, P("192.0.2.0/24"));
  EXPECT_EQ(asked, (std::vector<Prefix>{P("10.0.0.0/8"), P("192.0.2.0/24")}));
  auto out = AddrViaRoutes(rm, table, IPAddr::Parse("198.51.100.1").value());
  EXPECT_FALSE(out.routed);
  EXPECT_FALSE(out.prefix.IsValid());
  NoRouteManager none;
  EXPECT_FALSE(AddrViaRoutes(none, table, IPAddr::Parse("10.1.1.1").value()).routed);
}

}  // namespace
}  // namespace vl::engine::mapconv
