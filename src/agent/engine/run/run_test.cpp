/*
 * Checks what an attempt's parameters turn into once they are wired up, with no real device
 * involved. The service tests call NewServices and look for the effect in the object behind it,
 * the connection state or the relay links. The Factory tests catch a part through
 * Options::complete, which has run by the time the factory returns, and then drive that part
 * directly. No engine is started here.
 */
#include "agent/engine/run/run.h"
#include "agent/pktfilter/rules/testing/fake_firewall.h"
#include "control.pb.h"

#include <gtest/gtest.h>

namespace vl::engine::run {
namespace {

TEST(AttemptServices, ResetRequestsReachTheConnectionState) {
  struct Case {
    bool connecting;
    StatusType wantStatusAfterClear;
  };
  // Both cases begin at Connected. With false the status is left alone, with true it moves to
  // Connecting, and neither shows until the stored error is cleared.
  for (const Case& c : {Case{false, StatusConnected}, Case{true, StatusConnecting}}) {
    auto state = std::make_shared<ContextState>(StatusConnected);
    EngineParams p;
    p.ctx = WithState(Context::Background(), state);
    auto services = NewServices(p, nullptr);
    services->StoreReset(c.connecting);
    auto status = state->Status();
    ASSERT_FALSE(status) << "the stored error is what readers see";
    EXPECT_TRUE(Is(status.error(), ErrResetConnection));
    // Clears the error alone; the status beneath it is whatever StoreReset left there.
    state->Wrap(std::nullopt);
    EXPECT_EQ(state->Status().value(), c.wantStatusAfterClear);
  }
}

TEST(AttemptServices, RelayListsFromTheControlServerReachTheRelayLinks) {
  auto relays = RelayLinkManagers(relaylink::Options{})(RelayManagerParams{Context::Background(), {}, "key-a"});
  EngineParams p;
  p.relays = relays.get();
  auto services = NewServices(p, nullptr);
  services->SetRelayServers({"rel://one.test:80"});
  EXPECT_EQ(relays->ServerURLs(), std::vector<std::string>{"rel://one.test:80"});
  // The second list replaces the first: one.test must be gone, not joined by two.test.
  services->SetRelayServers({"rels://two.test:443"});
  EXPECT_EQ(relays->ServerURLs(), std::vector<std::string>{"rels://two.test:443"});
}

TEST(Factory, AccessRulesOfTheMapReachTheFilter) {
  peerstatus::Status recorder("https://control.example");
  EngineParams p;
  p.recorder = &recorder;
  std::shared_ptr<core::AccessRules> acl;
  auto firewall = std::make_shared<pktfilter::rules::testing::FakeFirewall>();
  Options o;
  o.complete = [&](core::Parts& parts, const EngineParams&) {
    // A failed ASSERT in a lambda leaves just the lambda, so the check on `acl` after the factory
    // call is what ends the test when the part is missing.
    ASSERT_TRUE(parts.newAccessRules);
    acl = parts.newAccessRules(firewall);
  };
  ASSERT_TRUE(Factory(o)(p));
  ASSERT_TRUE(acl);
  pb::NetworkSnapshot map;
  auto* rule = map.add_filter_rules();
  rule->set_device_ip("100.64.0.3");
  rule->set_ip_protocol(pb::TRAFFIC_PROTOCOL_TCP);
  rule->set_single_port("22");
  acl->ApplyFiltering(map, false);
  // The map's rule names no action, and accept is what comes out for it.
  EXPECT_EQ(firewall->FilterRules(), std::vector<std::string>{"peer 100.64.0.3 tcp - 22 accept vl0000001 -"});
}

TEST(Factory, BuildsAnEngineForTheAttemptWithoutStartingIt) {
  peerstatus::Status recorder("https://control.example");
  EngineParams p;
  auto attempt = Context::WithCancel(Context::Background());
  p.ctx = attempt.ctx;
  p.cancel = attempt.cancel;
  p.config.WgIfaceName = "vlt-none0";
  p.config.WgAddr = "100.64.0.2/16";
  p.recorder = &recorder;
  bool completed = false;
  Options o;
  o.complete = [&](core::Parts& parts, const EngineParams& params) {
    // Set inside the callback, so one flag shows that it ran, that the tunnel maker was already
    // among the parts and that the attempt's own parameters were passed along.
    completed = parts.newTunnel != nullptr && params.config.WgIfaceName == "vlt-none0";
  };
  auto e = Factory(o)(p);
  ASSERT_TRUE(e);
  EXPECT_TRUE(completed);
  EXPECT_EQ(e->InterfaceName(), "vlt-none0");
  EXPECT_FALSE(e->HasInterface());
  auto map = e->GetLatestNetworkMap();
  EXPECT_FALSE(map) << "keeping is off until the loop turns it on";
}

TEST(FlowConfigOf, CarriesEverySetting) {
  core::pb::FlowLogEndpoint f;
  f.set_url("https://flows.example:443");
  f.set_auth_payload("P");
  f.set_auth_signature("S");
  f.mutable_report_interval()->set_seconds(2);
  f.mutable_report_interval()->set_nanos(500000000);
  f.set_enabled(true);
  f.set_include_counters(true);
  f.set_collect_dns_events(true);
  const flowlog::FlowConfig c = FlowConfigOf(f);
  EXPECT_EQ(c.URL, "https://flows.example:443");
  EXPECT_EQ(c.TokenPayload, "P");
  EXPECT_EQ(c.TokenSignature, "S");
  // 2 s plus 500,000,000 ns is 2,500 ms, so losing either half of the interval fails here.
  EXPECT_EQ(c.Interval, std::chrono::milliseconds(2500));
  EXPECT_TRUE(c.Enabled);
  EXPECT_TRUE(c.Counters);
  EXPECT_TRUE(c.DNSCollection);
  // Nothing set above asks for exit-node collection, so it has to stay off.
  EXPECT_FALSE(c.ExitNodeCollection);
}

// Stands in for the tunnel reference that newFlowManager takes: the lifecycle calls succeed
// without doing anything and both statistics calls fail.
class NoTunnel final : public core::TunnelIface {
 public:
  Result<void> Create() override { return {}; }
  Result<void> Up() override { return {}; }
  Result<void> Close() override { return {}; }
  Result<void> UpdateAddr(const std::string&) override { return {}; }
  Result<peerstatus::WGStats> PeerStats(const std::string&) override { return Fail("none"); }
  Result<peerstatus::WGFullStats> FullStats() override { return Fail("none"); }
};

TEST(Factory, MakesTheFlowManagerThatRefusesAZeroInterval) {
  peerstatus::Status recorder("https://control.example");
  EngineParams p;
  auto attempt = Context::WithCancel(Context::Background());
  p.ctx = attempt.ctx;
  p.cancel = attempt.cancel;
  p.config.WgIfaceName = "vlt-none0";
  p.config.WgAddr = "100.64.0.2/16";
  p.recorder = &recorder;
  std::shared_ptr<core::FlowManager> flows;
  Options o;
  NoTunnel tunnel;
  o.complete = [&](core::Parts& parts, const EngineParams&) {
    ASSERT_TRUE(parts.newFlowManager);
    flows = parts.newFlowManager(tunnel);
  };
  ASSERT_TRUE(Factory(o)(p));
  ASSERT_TRUE(flows);
  core::pb::FlowLogEndpoint f;
  f.set_url("http://127.0.0.1:9");
  f.set_enabled(true);
  // Touching the mutable field makes the interval present with zero length, which is not the same
  // case as an absent interval.
  f.mutable_report_interval();
  EXPECT_FALSE(flows->Update(f));
  // The zero interval is still in the message, but switching the flow log off must be accepted all
  // the same.
  f.set_enabled(false);
  EXPECT_TRUE(flows->Update(f));
  flows->Close(nullptr);
}

}  // namespace
}  // namespace vl::engine::run
