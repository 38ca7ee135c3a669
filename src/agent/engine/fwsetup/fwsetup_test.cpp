/*
 * Tests of the packet-filter set-up and the port forwards against a fake filter, a route manager
 * that records what it is given, and fixed interface lists in place of the host's. The
 * CreateFirewall tests run a table of settings and factory results, then look at the returned
 * filter, the error and the calls the fake recorded. The ForwardRules test is one sequence on one
 * object: a map with forwards makes the manager, an empty map closes it, and the later steps rely
 * on that state.
 */
#include "agent/engine/fwsetup/fwsetup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "agent/pktfilter/rules/testing/fake_firewall.h"
#include "control.pb.h"
#include "platform/logging/logging.h"

namespace vl::engine::fwsetup {
namespace {

using pktfilter::rules::testing::FakeFirewall;

Prefix P(std::string_view s) { return Prefix::Parse(s).value(); }

// Stands in for the route manager: SetFirewall is the one method with an effect, and the others
// only satisfy the interface.
class RecordingRoutes final : public mapconv::RouteManager {
 public:
  // Not owned; the test's own shared_ptr keeps the filter alive while this is compared.
  pktfilter::rules::Manager* filter = nullptr;
  std::optional<Error> refuse;
  Result<void> Init() override { return {}; }
  Result<void> SetFirewall(pktfilter::rules::Manager* f) override {
    // Refuses before storing, so `filter` stays null after a refusal.
    if (refuse) return Fail(*refuse);
    filter = f;
    return {};
  }
  Classified ClassifyRoutes(const std::vector<netmap::Route>&) override { return {}; }
  Result<void> UpdateRoutes(uint64_t, const Classified&, bool) override { return {}; }
  netmap::HAMap GetClientRoutes() override { return {}; }
  void Stop() override {}
};

// The list is captured by value and copied into each result, so the lister can be called again and
// outlives the caller's argument.
InterfaceLister hostWith(std::vector<HostInterface> ifs) {
  return [ifs] { return Result<std::vector<HostInterface>>(ifs); };
}

const InterfaceLister kHost = hostWith({
    {"lo", std::vector<Prefix>{P("127.0.0.1/8"), P("::1/128")}},
    {"eth0", std::vector<Prefix>{P("192.168.1.20/24"), P("169.254.4.4/16"), P("fe80::1/64"), P("2001:db8::1/64")}},
    {"eth1", std::vector<Prefix>{P("::ffff:10.9.8.7/112")}},
});

TEST(CreateFirewall, Outcomes) {
  struct Case {
    const char* name;
    bool disabled;
    std::optional<Error> makeErr;
    bool makeFilter;
    std::optional<Error> routeRefusal;
    bool wantFilter;
    const char* wantErr;  // null: none
  };
  // Two rows are easy to mix up. In "another failure" the factory returns a filter along with its
  // error, and the filter must not come back. In "route manager refuses" both the filter and the
  // error come back, because the engine then closes the filter itself.
  const Case cases[] = {
      {"switched off", true, std::nullopt, true, std::nullopt, false, nullptr},
      {"no kernel filter", false, Wrap("new firewall", ErrNoKernelFilter), false, std::nullopt, false,
       "set up the packet filter: new firewall: no kernel packet filter available"},
      {"another failure", false, Error("nft: permission denied"), true, std::nullopt, false, nullptr},
      {"nothing made", false, std::nullopt, false, std::nullopt, false, nullptr},
      {"made", false, std::nullopt, true, std::nullopt, true, nullptr},
      {"route manager refuses", false, std::nullopt, true, Error("no table"), true,
       "hand firewall to route manager: no table"},
  };
  for (const auto& c : cases) {
    auto fw = std::make_shared<FakeFirewall>();
    int made = 0;
    FirewallFactory factory = [&] {
      ++made;
      // The updater is offered in every row, even without a filter, so the check below shows that
      // it is dropped whenever the filter is.
      return MadeFilter{c.makeFilter ? fw : nullptr, c.makeErr, [] { return Result<void>{}; }};
    };
    RecordingRoutes routes;
    routes.refuse = c.routeRefusal;
    FirewallSettings s;
    s.DisableFirewall = c.disabled;
    auto out = CreateFirewall(s, factory, routes, kHost);
    // With the filter switched off the factory must not run at all; otherwise it runs exactly
    // once, also when it fails.
    EXPECT_EQ(made, c.disabled ? 0 : 1) << c.name;
    EXPECT_EQ(out.filter != nullptr, c.wantFilter) << c.name;
    EXPECT_EQ(out.updateLocalIPs != nullptr, c.wantFilter) << c.name << ": the updater goes with the filter";
    ASSERT_EQ(out.err.has_value(), c.wantErr != nullptr) << c.name;
    if (c.wantErr) {
      EXPECT_EQ(out.err->Message(), c.wantErr) << c.name;
    }
    // The refusal row is left out here, since the recording route manager stores nothing when it
    // refuses.
    if (c.wantFilter && !c.wantErr) {
      EXPECT_EQ(routes.filter, fw.get()) << c.name;
    }
  }
}

// An engine given no filter maker says so once, as information: nothing is
// wrong with the device.
TEST(CreateFirewall, NoFilterMakerIsNoError) {
  // mkdtemp writes the final name over the X characters in place, so the template has to be a
  // writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vl-fwlog-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  ASSERT_TRUE(logging::InitLog("info", {dir + "/log"}));
  RecordingRoutes routes;
  // The null pointer becomes an empty std::function, which stands for "no filter maker".
  auto out = CreateFirewall(FirewallSettings{}, nullptr, routes, kHost);
  EXPECT_EQ(out.filter, nullptr);
  EXPECT_FALSE(out.err.has_value());
  // Logging goes back to the console before the file is read and its directory removed, so later
  // tests do not log into a deleted file.
  ASSERT_TRUE(logging::InitLog("info", {"console"}));
  std::ifstream f(dir + "/log");
  const std::string log((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(log.find("level=info"), std::string::npos) << log;
  EXPECT_NE(log.find("no packet filter is made here"), std::string::npos) << log;
  EXPECT_EQ(log.find("level=error"), std::string::npos) << log;
  std::filesystem::remove_all(dir);
}

TEST(CreateFirewall, LanDenyRulesAndThePostQuantumPort) {
  struct Case {
    const char* name;
    bool blockLAN, blockInbound, rosenpass;
    // The complete list of rule calls in order, so an extra rule fails the case as well as a
    // missing one.
    std::vector<std::string> want;
  };
  // The LAN rows follow from kHost: one drop rule for each of its two IPv4 networks, in interface
  // order.
  const Case cases[] = {
      {"LAN blocked",
       true,
       false,
       false,
       {"route 0.0.0.0/0 192.168.1.0/24 all drop", "route 0.0.0.0/0 10.9.0.0/16 all drop"}},
      {"inbound blocked too: no LAN rules", true, true, false, {}},
      {"post-quantum port", false, false, true, {"peer 0.0.0.0 udp 51999 accept"}},
  };
  for (const auto& c : cases) {
    auto fw = std::make_shared<FakeFirewall>();
    RecordingRoutes routes;
    FirewallSettings s;
    s.BlockLANAccess = c.blockLAN;
    s.BlockInbound = c.blockInbound;
    s.RosenpassEnabled = c.rosenpass;
    // The port is set in every row, so RosenpassEnabled alone decides whether the UDP accept rule
    // appears; the first two rows expect none.
    s.rosenpassPort = 51999;
    auto out = CreateFirewall(s, [&] { return MadeFilter{fw, std::nullopt, {}}; }, routes, kHost);
    EXPECT_FALSE(out.err) << c.name;
    EXPECT_EQ(fw->FilterCalls(), c.want) << c.name;
  }

  // Failing rules are logged; set-up goes on and the other rules are added.
  auto fw = std::make_shared<FakeFirewall>();
  // Makes the first of the two LAN rules fail, and the peer rule with it, so that both kinds of
  // failure occur in one set-up.
  fw->failRoute = {"192.168.1.0/24"};
  fw->failPeer = true;
  RecordingRoutes routes;
  FirewallSettings s;
  s.BlockLANAccess = s.RosenpassEnabled = true;
  s.rosenpassPort = 51999;
  auto out = CreateFirewall(s, [&] { return MadeFilter{fw, std::nullopt, {}}; }, routes, kHost);
  EXPECT_FALSE(out.err);
  // Two route rules and one peer rule were attempted, the failing ones counted too. Stopping at
  // the first failure would give fewer calls.
  EXPECT_EQ(fw->FilterCalls().size(), 3u);
}

TEST(GetInterfacePrefixes, FailuresAreGatheredAndTheRestListed) {
  auto lister = hostWith({
      {"eth0", std::vector<Prefix>{P("192.0.2.9/24"), Prefix()}},
      {"wlan0", Fail(Error("permission denied"))},
      {"eth1", std::vector<Prefix>{P("224.0.0.1/4"), P("198.51.100.3/25")}},
  });
  auto got = GetInterfacePrefixes(lister);
  EXPECT_EQ(got.value, (std::vector<Prefix>{P("192.0.2.0/24"), P("198.51.100.0/25")}));
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->Message(),
            "2 steps failed:\n\t* address invalid Prefix is not an IP network\n\t* list addresses of wlan0: permission "
            "denied");

  // When the listing itself fails there is nothing to gather, so the single error comes back
  // without the "steps failed" heading.
  auto none = GetInterfacePrefixes([] { return Result<std::vector<HostInterface>>(Fail("netlink closed")); });
  EXPECT_TRUE(none.value.empty());
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err->Message(), "list host interfaces: netlink closed");
}

// Builds one map entry. `addr` is the raw address bytes, not text, and both ports are sent as
// single ports rather than ranges.
pb::PortForward forward(pb::TrafficProtocol proto, uint32_t listen, std::string addr, uint32_t target) {
  pb::PortForward f;
  f.set_ip_protocol(proto);
  f.mutable_listen_port()->set_port(listen);
  f.set_target_address(std::move(addr));
  f.mutable_target_port()->set_port(target);
  return f;
}

// The length is given because the third byte is zero; without it the string would end after two
// bytes.
const std::string kTarget("\x64\x40\x00\x09", 4);  // 100.64.0.9

TEST(ForwardRules, ManagerLivesWhileTheMapCarriesForwards) {
  auto fw = std::make_shared<FakeFirewall>();
  peerstatus::Status recorder("https://control.example");
  ForwardRules rules;

  // Five entries, of which two are usable: TCP 8080 and ANY 9000. The others fail on the CUSTOM
  // protocol, on an address of 5 bytes and on listen port 0, which reads as no port at all.
  google::protobuf::RepeatedPtrField<pb::PortForward> map;
  *map.Add() = forward(pb::TRAFFIC_PROTOCOL_TCP, 8080, kTarget, 80);
  *map.Add() = forward(pb::TRAFFIC_PROTOCOL_CUSTOM, 8081, kTarget, 81);
  *map.Add() = forward(pb::TRAFFIC_PROTOCOL_UDP, 5353, "\x01\x02\x03\x04\x05", 53);
  *map.Add() = forward(pb::TRAFFIC_PROTOCOL_UDP, 0, kTarget, 53);
  *map.Add() = forward(pb::TRAFFIC_PROTOCOL_ANY, 9000, kTarget, 9000);

  auto applied = rules.Update(fw, recorder, map);
  ASSERT_EQ(applied.value.size(), 2u) << "the bad entries are left out, the others applied";
  ASSERT_TRUE(applied.err);
  EXPECT_NE(applied.err->Message().find("3 steps failed"), std::string::npos) << applied.err->Message();
  EXPECT_NE(applied.err->Message().find("IP must be 4 or 16 bytes, got 5"), std::string::npos);
  EXPECT_NE(applied.err->Message().find("port info has neither port nor range"), std::string::npos);
  EXPECT_EQ(fw->Installed().size(), 2u);
  // The recorder must show the same two rules that the filter holds.
  EXPECT_EQ(recorder.ForwardingRules().size(), 2u);

  // An empty map is the signal to close the manager, which also takes its forwards out of the
  // filter and the recorder.
  const google::protobuf::RepeatedPtrField<pb::PortForward> empty;
  applied = rules.Update(fw, recorder, empty);
  EXPECT_TRUE(applied.value.empty());
  EXPECT_FALSE(applied.err);
  EXPECT_FALSE(rules.HasManager());
  EXPECT_TRUE(fw->Installed().empty()) << "closing the manager removes its forwards";
  EXPECT_TRUE(recorder.ForwardingRules().empty());
  // Taken after the close, so that any filter call made by the next update shows up as a
  // difference.
  const size_t calls = fw->Calls().size();
  rules.Update(fw, recorder, empty);
  EXPECT_EQ(fw->Calls().size(), calls) << "a second map without forwards does nothing";

  // Without a filter nothing is made.
  auto none = rules.Update(nullptr, recorder, map);
  // The same map gave three conversion failures above; without a filter they are not reported
  // either.
  EXPECT_TRUE(none.value.empty());
  EXPECT_FALSE(none.err);
  EXPECT_FALSE(rules.HasManager());
}

// One matching prefix is enough for a device to be listed.
TEST(ExcludedLazyPeers, DevicesWhosePrefixContainsATarget) {
  filterrules::ForwardRule r;
  // The translated address is the only field set, as the lookup is by that address.
  r.TranslatedAddress = IPAddr::Parse("100.64.0.9").value();
  google::protobuf::RepeatedPtrField<pb::RemoteDevice> devices;
  auto add = [&](std::string key, std::vector<std::string> prefixes) {
    auto* d = devices.Add();
    d->set_tunnel_key(key);
    for (auto& p : prefixes) d->add_allowed_prefixes(p);
  };
  add("exact", {"100.64.0.9/32"});
  add("routing-peer", {"100.64.0.2/32", "100.64.0.0/24"});
  // Neither entry matches, and the text that does not parse is passed over without failing the
  // call.
  add("elsewhere", {"100.64.1.1/32", "not a prefix"});
  EXPECT_EQ(ExcludedLazyPeers({r}, devices), (std::set<std::string>{"exact", "routing-peer"}));
  // With no rules there is no target, so no device is kept out of on-demand activation.
  EXPECT_TRUE(ExcludedLazyPeers({}, devices).empty());
}

}  // namespace
}  // namespace vl::engine::fwsetup
