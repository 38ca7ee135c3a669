// The anonymization of the network map, NAT addresses, saved state and the
// seeding from the status.
#include "agent/diagnose/structured.h"

#include <gtest/gtest.h>

#include "control.pb.h"

namespace vl::diagnose {
namespace {
namespace pb = ::veltrana::control::v1;

TEST(AnonymizeNetworkMap, DevicesRoutesZonesAndRules) {
  pb::NetworkSnapshot m;
  m.set_revision(7);
  auto* dc = m.mutable_device_config();
  dc->set_tunnel_address("100.64.0.7");
  dc->mutable_ssh_console()->set_ssh_key("ssh-ed25519 AAAAC3 secret");
  dc->set_dns_name("me.example.org");
  auto* peer = m.add_reachable_devices();
  peer->set_tunnel_key("KEY=");
  peer->add_allowed_prefixes("203.0.113.0/24");
  peer->add_allowed_prefixes("100.64.0.8/32");
  auto* off = m.add_offline_devices();
  off->add_allowed_prefixes("203.0.113.77");
  off->mutable_ssh_console();  // present without a key: stays empty
  auto* route = m.add_network_routes();
  route->set_prefix("203.0.113.0/24");
  route->set_router_key("KEY=");
  auto* zone = m.mutable_dns_settings()->add_private_zones();
  zone->set_domain("corp.example.org");
  auto* a = zone->add_entries();
  a->set_type(1);
  a->set_rdata("203.0.113.9");
  auto* txt = zone->add_entries();
  txt->set_type(16);
  txt->set_rdata("v=spf1 ip4:203.0.113.0/24 -all");
  m.add_filter_rules()->set_device_ip("203.0.113.9");
  auto* rf = m.add_route_filter_rules();
  rf->add_source_prefixes("0.0.0.0/0");
  rf->set_route_prefix("10.20.0.0/16");
  rf->add_domains("keep.example.org");

  redact::Anonymizer an;
  AnonymizeNetworkMap(m, an);
  EXPECT_EQ(m.revision(), 7u);
  EXPECT_EQ(m.device_config().tunnel_address(), "100.64.0.7");
  EXPECT_EQ(m.device_config().ssh_console().ssh_key(), "ssh-placeholder-key");
  EXPECT_EQ(m.device_config().dns_name().find("example"), std::string::npos);
  EXPECT_EQ(m.reachable_devices(0).allowed_prefixes(0), "198.51.100.0/24");
  EXPECT_EQ(m.reachable_devices(0).allowed_prefixes(1), "100.64.0.8/32");
  EXPECT_EQ(m.reachable_devices(0).tunnel_key(), "KEY=");
  EXPECT_EQ(m.offline_devices(0).allowed_prefixes(0), "198.51.100.1");
  EXPECT_EQ(m.offline_devices(0).ssh_console().ssh_key(), "");
  EXPECT_EQ(m.network_routes(0).prefix(), "198.51.100.0/24");
  EXPECT_EQ(m.network_routes(0).router_key(), "KEY=");
  EXPECT_EQ(m.dns_settings().private_zones(0).entries(0).rdata(), "198.51.100.2");
  EXPECT_EQ(m.dns_settings().private_zones(0).entries(1).rdata(), "v=spf1 ip4:198.51.100.0/24 -all");
  EXPECT_EQ(m.filter_rules(0).device_ip(), "198.51.100.2");
  EXPECT_EQ(m.route_filter_rules(0).source_prefixes(0), "0.0.0.0/0");
  EXPECT_EQ(m.route_filter_rules(0).route_prefix(), "10.20.0.0/16");
  EXPECT_EQ(m.route_filter_rules(0).domains(0), "keep.example.org");
}

TEST(AnonymizeNATExternalIPs, EntryForms) {
  redact::Anonymizer a;
  EXPECT_EQ(AnonymizeNATExternalIPs({"203.0.113.1", "203.0.113.1/10.0.0.1", "203.0.113.1/eth0", "eth0",
                                     "203.0.113.2/203.0.113.3", "10.1.1.1/24"},
                                    a),
            (std::vector<std::string>{"198.51.100.0", "198.51.100.0/10.0.0.1", "198.51.100.0/eth0", "eth0",
                                      "198.51.100.1/198.51.100.2", "10.1.1.1/24"}));
}

TEST(SavedState, AnonymizedWalkKeepsNullsKeysAndExactIntegers) {
  redact::Anonymizer a;
  const std::string raw =
      R"({"route_state":{"10.0.0.0/8":["203.0.113.5"],"203.0.113.0/24":{"n":1152921504606846977,"f":0.5}},)"
      R"("dns_state":null,"note_state":{"text":"<b> & via 203.0.113.5 \u2028"}})";
  auto out = SavedStateText(raw, true, a);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out,
            "{\n"
            "  \"dns_state\": null,\n"
            "  \"note_state\": {\n"
            "    \"text\": \"\\u003cb\\u003e \\u0026 via 198.51.100.0 \\u2028\"\n"
            "  },\n"
            "  \"route_state\": {\n"
            "    \"10.0.0.0/8\": [\n"
            "      \"198.51.100.0\"\n"
            "    ],\n"
            "    \"198.51.100.1/24\": {\n"
            "      \"f\": 0.5,\n"
            "      \"n\": 1152921504606846977\n"
            "    }\n"
            "  }\n"
            "}");
  // Without anonymizing the bytes are kept, whatever they hold.
  EXPECT_EQ(SavedStateText("not json", false, a).value(), "not json");
}

TEST(SavedState, FailuresName) {
  redact::Anonymizer a;
  struct Case {
    std::string raw;
    std::string error;
  } cases[] = {
      {R"({"route_state":[1,2]})", "anonymize state file: unmarshal state route_state: "},
      {R"({"route_state":"x"})", "anonymize state file: unmarshal state route_state: "},
      {"[1]", "unmarshal states: "},
      {"{broken", "unmarshal states: "},
  };
  for (const auto& c : cases) {
    auto out = SavedStateText(c.raw, true, a);
    ASSERT_FALSE(out) << c.raw;
    EXPECT_TRUE(out.error().Message().starts_with(c.error)) << out.error().Message();
  }
}

TEST(SeedFromStatus, LaterBareMentionsAreReplaced) {
  peerstatus::FullStatus st;
  st.ManagementState.URL = "https://control.example.net:443";
  st.SignalState.URL = "https://203.0.113.20:10000";
  peerstatus::State peer;
  peer.FQDN = "host.example.org";
  peer.AddRoute("203.0.113.0/24");
  st.Peers.push_back(peer);
  st.NSGroupStates.push_back({"g", {}, {"corp.example.com"}, true, std::nullopt});
  redact::Anonymizer a;
  SeedFromStatus(st, a);
  // Seeding handed out the first replacements in its own order.
  EXPECT_EQ(a.AnonymizeIPString("203.0.113.20"), "198.51.100.0");
  EXPECT_EQ(a.AnonymizeIPString("203.0.113.0"), "198.51.100.1");
  const std::string line = a.AnonymizeString("dialing host.example.org via control.example.net for corp.example.com");
  for (const char* bare : {"example.org", "example.net", "example.com"})
    EXPECT_EQ(line.find(bare), std::string::npos) << line;
}

}  // namespace
}  // namespace vl::diagnose
