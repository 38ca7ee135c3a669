/*
 * Checks the control message helpers on messages built in memory, with no network or files
 * involved. The cases concentrate on the borders: empty against absent fields, order against
 * grouping, durations too large for nanoseconds, and enum values without a name. Several tests
 * change one message step by step, so their later checks depend on the fields set earlier.
 */
#include "api/controlmsg/controlmsg.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "control.pb.h"

namespace vl::controlmsg {
namespace {

// Builds a requirement set from nested lists: each inner list becomes one requirement, and an
// empty inner list adds a requirement without paths.
Requirements reqs(std::initializer_list<std::vector<std::string>> groups) {
  Requirements out;
  for (const auto& g : groups) {
    auto* r = out.Add();
    for (const auto& p : g) r->add_required_paths(p);
  }
  return out;
}

TEST(RequirementSetsTest, OrderDoesNotCountButGroupingDoes) {
  struct Case {
    const char* name;
    Requirements a, b;
    bool equal;
  };
  const Case cases[] = {
      {"both empty", reqs({}), reqs({}), true},
      {"same", reqs({{"/a", "/b"}, {"/c"}}), reqs({{"/a", "/b"}, {"/c"}}), true},
      {"paths reordered", reqs({{"/b", "/a"}}), reqs({{"/a", "/b"}}), true},
      {"requirements reordered", reqs({{"/c"}, {"/a", "/b"}}), reqs({{"/a", "/b"}, {"/c"}}), true},
      {"regrouped", reqs({{"/a", "/b"}, {"/c"}}), reqs({{"/a"}, {"/b", "/c"}}), false},
      {"empty against one", reqs({}), reqs({{"/a"}}), false},
      {"an empty requirement counts", reqs({{"/a"}, {}}), reqs({{"/a"}}), false},
      {"duplicate requirement counts", reqs({{"/a"}, {"/a"}}), reqs({{"/a"}}), false},
      {"other path", reqs({{"/a"}}), reqs({{"/b"}}), false},
  };
  // Each pair is compared both ways round, so a result that depended on the argument order would
  // show up under the case's name.
  for (const auto& c : cases) {
    EXPECT_EQ(RequirementSetsEqual(c.a, c.b), c.equal) << c.name;
    EXPECT_EQ(RequirementSetsEqual(c.b, c.a), c.equal) << c.name;
  }
  // The paths of the first requirement sort to "/y|/z" before the keys themselves are sorted,
  // which then puts "/b" in front although it was added last.
  EXPECT_EQ(RequirementKeys(reqs({{"/z", "/y"}, {"/b"}})), (std::vector<std::string>{"/b", "/y|/z"}));
}

TEST(FlowConfigTest, FromEndpoint) {
  pb::FlowLogEndpoint ep;
  ep.set_url("https://flows.example:443");
  ep.set_auth_payload("payload");
  ep.set_auth_signature("sig");
  ep.set_enabled(true);
  ep.set_include_counters(true);
  ep.set_collect_dns_events(true);
  ep.set_collect_on_exit_nodes(false);

  // This call has to come before the first mutable_report_interval(), because that accessor makes
  // the field present even if nothing is set in it.
  auto missing = FlowConfigFromEndpoint(ep);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "flow settings carry no interval");

  ep.mutable_report_interval()->set_seconds(60);
  ep.mutable_report_interval()->set_nanos(500);
  auto cfg = FlowConfigFromEndpoint(ep);
  ASSERT_TRUE(cfg);
  // The values follow the declaration order of FlowConfig's fields, so reordering the struct
  // changes what this list means. The interval is 60,000,000,500 nanoseconds.
  FlowConfig want{"https://flows.example:443",
                  std::chrono::seconds(60) + std::chrono::nanoseconds(500),
                  true,
                  true,
                  "payload",
                  "sig",
                  true,
                  false};
  EXPECT_EQ(*cfg, want);

  // Out-of-range durations from the wire are capped, never overflowed.
  ep.mutable_report_interval()->set_seconds(INT64_MAX);
  // The nanos of 500 set above are still there, but the capped branches ignore them, so the exact
  // limits are expected.
  ASSERT_TRUE(FlowConfigFromEndpoint(ep));
  EXPECT_EQ(FlowConfigFromEndpoint(ep)->Interval, std::chrono::nanoseconds::max());
  ep.mutable_report_interval()->set_seconds(INT64_MIN);
  EXPECT_EQ(FlowConfigFromEndpoint(ep)->Interval, std::chrono::nanoseconds::min());
}

TEST(TokenOnlyTest, OnlyTheRendezvousTokenPresent) {
  pb::ServiceEndpoints eps;
  EXPECT_FALSE(CarriesOnlyRendezvousToken(eps)) << "no field set at all";

  // Calling the accessor alone marks the field as present, and the helper looks at presence rather
  // than at the token's text.
  eps.mutable_rendezvous_auth();
  EXPECT_TRUE(CarriesOnlyRendezvousToken(eps)) << "present with an empty token";
  eps.mutable_rendezvous_auth()->set_token("tok");
  EXPECT_TRUE(CarriesOnlyRendezvousToken(eps));

  // Each variant starts from a copy of the token-only message, so the one added field alone turns
  // the answer to false.
  pb::ServiceEndpoints withRelay(eps);
  withRelay.mutable_relay_endpoint();
  EXPECT_FALSE(CarriesOnlyRendezvousToken(withRelay)) << "an empty relay endpoint is still present";

  pb::ServiceEndpoints withStun(eps);
  withStun.add_stun_servers()->set_address("stun:stun.example:3478");
  EXPECT_FALSE(CarriesOnlyRendezvousToken(withStun));

  // Without the token the answer is false at once, whatever else is set.
  pb::ServiceEndpoints noToken;
  noToken.mutable_flow_log_endpoint();
  EXPECT_FALSE(CarriesOnlyRendezvousToken(noToken));
}

TEST(EndpointURLTest, SchemeByTransport) {
  pb::Endpoint ep;
  ep.set_address("rendezvous.example:443");
  // No transport has been set yet, so the field reads as its default value, which has the scheme
  // "udp".
  EXPECT_EQ(EndpointURL(ep), "udp://rendezvous.example:443");
  ep.set_transport(pb::Endpoint::TRANSPORT_HTTPS);
  EXPECT_EQ(EndpointURL(ep), "https://rendezvous.example:443");
  EXPECT_EQ(TransportScheme(pb::Endpoint::TRANSPORT_TCP), "tcp");
  EXPECT_EQ(TransportScheme(pb::Endpoint::TRANSPORT_HTTP), "http");
  EXPECT_EQ(TransportScheme(pb::Endpoint::TRANSPORT_DTLS), "dtls");
  // The cast makes a value that has none of the known schemes, so the number itself appears in
  // front of the address.
  ep.set_transport(static_cast<pb::Endpoint::Transport>(9));
  EXPECT_EQ(EndpointURL(ep), "9://rendezvous.example:443");
}

TEST(SnapshotJSONTest, SchemaNamesZeroValuesAndEnumNames) {
  pb::NetworkSnapshot snap;
  snap.set_revision(7);
  auto* rule = snap.add_filter_rules();
  rule->set_device_ip("0.0.0.0");
  rule->set_ip_protocol(pb::TRAFFIC_PROTOCOL_TCP);
  auto json = SnapshotJSON(snap);
  ASSERT_TRUE(json);
  // The whole text is compared, so a new field in the snapshot's schema also changes this
  // expectation. The revision is quoted because protobuf JSON writes 64-bit integers as strings.
  // The rule's fields sit three levels deep: the library indents them by three spaces and the
  // helper makes that six. The unset direction and verdict appear under the names of their default
  // values.
  EXPECT_EQ(*json,
            "{\n"
            "  \"revision\": \"7\",\n"
            "  \"reachable_devices\": [],\n"
            "  \"no_other_devices\": false,\n"
            "  \"network_routes\": [],\n"
            "  \"offline_devices\": [],\n"
            "  \"filter_rules\": [\n"
            "    {\n"
            "      \"device_ip\": \"0.0.0.0\",\n"
            "      \"traffic_direction\": \"TRAFFIC_DIRECTION_INBOUND\",\n"
            "      \"verdict\": \"TRAFFIC_VERDICT_ALLOW\",\n"
            "      \"ip_protocol\": \"TRAFFIC_PROTOCOL_TCP\",\n"
            "      \"single_port\": \"\",\n"
            "      \"access_rule_id\": \"\"\n"
            "    }\n"
            "  ],\n"
            "  \"no_filter_rules\": false,\n"
            "  \"route_filter_rules\": [],\n"
            "  \"no_route_filter_rules\": false,\n"
            "  \"port_forwards\": []\n"
            "}\n");
}

}  // namespace
}  // namespace vl::controlmsg
