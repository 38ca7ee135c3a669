// Encoding checked against bytes our generated code did not produce: the
// fixtures are encoded at build time by `protoc --encode` from the text files
// in testdata/, and a few short messages are written out by hand from the
// field numbers.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent.pb.h"
#include "control.pb.h"
#include "flowlog.pb.h"
#include "rendezvous.pb.h"

namespace {

namespace agent = veltrana::agent::v1;
namespace control = veltrana::control::v1;
namespace rdv = veltrana::rendezvous::v1;
namespace flow = veltrana::flowlog::v1;

// Seconds from the Unix epoch back to 0001-01-01T00:00:00Z, the earliest time a protobuf Timestamp
// may hold. An all-default Timestamp means 1970 instead, so a fixture has to carry this number
// explicitly.
constexpr int64_t kYearOneSeconds = -62135596800;

// Reads the whole file in binary mode, so no newline translation can alter the bytes. A missing
// file records a failure but still returns an empty string, which decodeFixture reports again.
std::string readFixture(const std::string& stem) {
  std::ifstream in(std::string(VL_WIRE_FIXTURE_DIR) + "/" + stem + ".bin", std::ios::binary);
  EXPECT_TRUE(in.good()) << stem;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Deterministic mode writes map entries in sorted key order. Without it a message with a map, such
// as the event attributes, could come out in a different order from the fixture and fail the byte
// comparison.
std::string serialize(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&coded);
  // The string stream grows its buffer ahead of what is written. Trim gives back the unused tail,
  // so the string ends at the last encoded byte before it is returned.
  coded.Trim();
  return out;
}

// Decodes the fixture and checks that our encoder gives the same bytes back.
template <typename M>
M decodeFixture(const std::string& stem) {
  std::string bytes = readFixture(stem);
  M msg;
  // Zero bytes parse successfully as a message with every field at its default and serialize back
  // to zero bytes, so without this check an empty fixture would pass the next two.
  EXPECT_FALSE(bytes.empty()) << stem;
  EXPECT_TRUE(msg.ParseFromString(bytes)) << stem;
  // Equal bytes alone do not prove the schema right: a field with an unexpected number can be
  // carried as unknown and written back unchanged. That is why the tests go on to read the values
  // by name.
  EXPECT_EQ(serialize(msg), bytes) << stem;
  return msg;
}

TEST(SchemaEncodingTest, InfoResponseWithYearOneTimesAndEventAttributes) {
  auto info = decodeFixture<agent::InfoResponse>("info_response");
  EXPECT_EQ(info.state(), "Connected");
  // Reading an absent submessage yields its default instance, not an error, so presence is
  // asserted before the fields inside are compared.
  ASSERT_TRUE(info.has_awaiting_approval());
  EXPECT_EQ(info.awaiting_approval().since().seconds(), kYearOneSeconds);
  EXPECT_EQ(google::protobuf::util::TimeUtil::ToString(info.awaiting_approval().since()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(info.awaiting_approval().organization_name(), "Example Org");

  ASSERT_TRUE(info.has_detail());
  const auto& d = info.detail();
  EXPECT_TRUE(d.control().link_up());
  EXPECT_FALSE(d.rendezvous().link_up());
  EXPECT_EQ(d.rendezvous().last_error(), "connection refused");
  EXPECT_EQ(d.port_forward_count(), 3);
  // Indexing past the end of a repeated field is invalid, so the size is asserted, which leaves
  // the test, before devices(0) is read.
  ASSERT_EQ(d.devices_size(), 1);
  const auto& stats = d.devices(0).stats();
  EXPECT_EQ(stats.connection_state(), "Idle");
  EXPECT_EQ(stats.state_changed_at().seconds(), kYearOneSeconds);
  EXPECT_EQ(stats.last_handshake_at().seconds(), kYearOneSeconds);
  // A zero duration is still present: "not measured" rather than absent.
  EXPECT_TRUE(stats.has_round_trip_time());
  EXPECT_EQ(stats.round_trip_time().seconds(), 0);
  EXPECT_EQ(stats.received_bytes(), 0);

  ASSERT_EQ(d.recent_events_size(), 1);
  const auto& ev = d.recent_events(0);
  EXPECT_EQ(ev.level(), agent::AgentEvent::LEVEL_WARNING);
  EXPECT_EQ(ev.area(), agent::AgentEvent::AREA_DNS);
  // at() on a protobuf map needs the key to exist; a missing one aborts the process instead of
  // recording a failed expectation.
  EXPECT_EQ(ev.attributes().at("upstreams"), "192.0.2.53:53");
  ASSERT_EQ(d.local_network_conflicts_size(), 1);
  EXPECT_TRUE(d.local_network_conflicts(0).blocks_tunnel());
}

TEST(SchemaEncodingTest, SettingsKeepPresenceOfFalseZeroAndEmpty) {
  // Read through a const reference: on a mutable message clear_dns_aliases()
  // is the generated clearer of dns_aliases, not the flag's getter.
  const auto req = decodeFixture<agent::SetSettingsRequest>("set_settings_request");
  // The value is the ordinary five-letter word, so this field is set to real text; the field that
  // is present with no characters is shared_secret below.
  EXPECT_EQ(req.resolver_listen_address(), "empty");
  EXPECT_TRUE(req.clear_dns_aliases());
  EXPECT_EQ(req.dns_aliases_size(), 1);
  ASSERT_TRUE(req.has_settings());
  const auto& s = req.settings();
  // For each optional field the has_ check comes with the value check, because the getter returns
  // the same false, 0 or empty string when the field is absent.
  EXPECT_TRUE(s.has_network_monitor_enabled());
  EXPECT_FALSE(s.network_monitor_enabled());
  EXPECT_TRUE(s.has_tunnel_port());
  EXPECT_EQ(s.tunnel_port(), 0);
  EXPECT_TRUE(s.has_shared_secret());
  EXPECT_EQ(s.shared_secret(), "");
  // These three were left out of the fixture, showing that has_ tells an unset field from one set
  // to its default.
  EXPECT_FALSE(s.has_post_quantum_enabled());
  EXPECT_FALSE(s.has_tunnel_interface());
  EXPECT_FALSE(s.has_notifications_disabled());
  ASSERT_TRUE(s.has_domain_refresh_interval());
  EXPECT_EQ(s.domain_refresh_interval().seconds(), 60);
  ASSERT_TRUE(s.has_network_switches());
  EXPECT_TRUE(s.network_switches().has_filtering_disabled());
  EXPECT_FALSE(s.network_switches().has_dns_disabled());
}

TEST(SchemaEncodingTest, NetworkSnapshotFields) {
  auto snap = decodeFixture<control::NetworkSnapshot>("network_snapshot");
  // The largest 64-bit value: a field narrowed to 32 bits would lose its upper half.
  EXPECT_EQ(snap.revision(), UINT64_MAX);
  EXPECT_TRUE(snap.device_config().router_resolves_dns());
  ASSERT_EQ(snap.reachable_devices_size(), 1);
  EXPECT_EQ(snap.reachable_devices(0).ssh_console().ssh_key(), "ssh-ed25519 AAAA");
  EXPECT_EQ(snap.reachable_devices(0).presence(), control::DEVICE_PRESENCE_ONLINE);
  ASSERT_EQ(snap.network_routes_size(), 1);
  EXPECT_EQ(snap.network_routes(0).metric(), 9999);

  const auto& rec = snap.dns_settings().private_zones(0).entries(0);
  EXPECT_EQ(rec.type(), 1);
  // The trailing underscore is added by the C++ generator because class is a keyword; the encoding
  // is unaffected.
  EXPECT_EQ(rec.class_(), "IN");
  EXPECT_EQ(rec.ttl(), 300);

  const auto& rule = snap.filter_rules(0);
  EXPECT_EQ(rule.traffic_direction(), control::TRAFFIC_DIRECTION_OUTBOUND);
  EXPECT_EQ(rule.verdict(), control::TRAFFIC_VERDICT_DENY);
  // The selector is a oneof. Asking for the span while a single port is set would return a default
  // span, so the active case is asserted first.
  ASSERT_EQ(rule.port_selector().selection_case(), control::PortSelector::kPortSpan);
  EXPECT_EQ(rule.port_selector().port_span().first_port(), 1000u);
  EXPECT_EQ(rule.port_selector().port_span().last_port(), 2000u);
  EXPECT_EQ(rule.access_rule_id(), std::string("\x01\x02", 2));

  const auto& fwd = snap.port_forwards(0);
  EXPECT_EQ(fwd.ip_protocol(), control::TRAFFIC_PROTOCOL_TCP);
  ASSERT_EQ(fwd.listen_port().selection_case(), control::PortSelector::kPort);
  EXPECT_EQ(fwd.listen_port().port(), 8080u);
  // Four raw address bytes: 0x64 0x40 0x00 0x09 is 100.64.0.9. The explicit length is needed
  // because a plain C string would stop at the zero byte, after two.
  EXPECT_EQ(fwd.target_address(), std::string("\x64\x40\x00\x09", 4));
  EXPECT_EQ(fwd.target_port().selection_case(), control::PortSelector::kPortSpan);
}

TEST(SchemaEncodingTest, NegotiationKeepsUnnamedKindAndLinkModePresence) {
  auto neg = decodeFixture<rdv::Negotiation>("negotiation");
  // The enum has no name for 3. Proto3 enums are open, so parsing keeps the number, and
  // Kind_IsValid is what tells callers it is unnamed.
  EXPECT_EQ(static_cast<int>(neg.kind()), 3);
  EXPECT_FALSE(rdv::Negotiation::Kind_IsValid(neg.kind()));
  ASSERT_TRUE(neg.has_link_mode());
  EXPECT_TRUE(neg.link_mode().has_is_direct());
  EXPECT_FALSE(neg.link_mode().is_direct());
  // Order is kept in a repeated field, and 300 is a value that does not fit in one byte.
  EXPECT_EQ(std::vector<uint32_t>(neg.supported_features().begin(), neg.supported_features().end()),
            (std::vector<uint32_t>{1, 2, 300}));
  EXPECT_TRUE(neg.has_post_quantum());
  EXPECT_EQ(neg.post_quantum().handshake_key(), "");

  // Absent kind reads as an offer.
  rdv::Negotiation empty;
  // 0x12 is field 2 with a length prefix (2 * 8 + 2), followed by length 1 and the letter x.
  // Nothing in these bytes sets kind.
  ASSERT_TRUE(empty.ParseFromString(std::string("\x12\x01x", 3)));
  EXPECT_EQ(empty.kind(), rdv::Negotiation::KIND_OFFER);
  EXPECT_FALSE(rdv::LinkMode().has_is_direct());
}

TEST(SchemaEncodingTest, IcmpFlowCarriesTypeAndCodeEvenWhenZero) {
  auto rep = decodeFixture<flow::FlowReport>("flow_report");
  EXPECT_EQ(rep.report_id().size(), 16u);
  EXPECT_EQ(rep.timestamp().seconds(), 1700000000);
  EXPECT_EQ(rep.timestamp().nanos(), 5);
  const auto& d = rep.details();
  EXPECT_EQ(d.kind(), flow::FLOW_KIND_DENIED);
  EXPECT_EQ(d.flow_direction(), flow::FLOW_DIRECTION_OUTBOUND);
  // Setting one member of the oneof excludes the others, so the ports check below must be false.
  ASSERT_EQ(d.transport_details_case(), flow::FlowDetails::kIcmp);
  EXPECT_FALSE(d.has_ports());
  // Zero is a meaningful ICMP type and code. With explicit presence it is written to the wire, and
  // a reader can tell it from a value that was not given.
  EXPECT_TRUE(d.icmp().has_type());
  EXPECT_TRUE(d.icmp().has_code());
  EXPECT_EQ(d.icmp().type(), 0u);
  EXPECT_EQ(d.from_ip(), std::string("\x64\x40\x00\x07", 4));
}

// Short messages written out by hand from the field numbers.
TEST(SchemaEncodingTest, EnvelopesUseTheirOwnFieldNumbers) {
  control::SealedEnvelope c;
  c.set_sender_key("k");
  c.set_ciphertext("c");
  // Tags are field * 8 + 2 for length-prefixed data: 0x0a is field 1 and 0x12 is field 2. The
  // literal is split before c because c is a hex digit and would otherwise be absorbed into the
  // \x01 escape.
  EXPECT_EQ(serialize(c), std::string("\x0a\x01k\x12\x01"
                                      "c",
                                      6));

  rdv::SealedEnvelope r;
  r.set_sender_key("k");
  r.set_recipient_key("r");
  r.set_ciphertext("c");
  // Here the sender is field 2 (0x12), the recipient 3 (0x1a) and the ciphertext 4 (0x22). The two
  // envelope types therefore cannot be swapped on the wire, although their members look alike.
  EXPECT_EQ(serialize(r), std::string("\x12\x01k\x1a\x01r\x22\x01"
                                      "c",
                                      9));

  // Field 1 of a rendezvous envelope is kept as an unknown field (and
  // written after the known ones).
  const std::string withFieldOne("\x12\x01k\x0a\x01x", 6);
  rdv::SealedEnvelope parsed;
  ASSERT_TRUE(parsed.ParseFromString(withFieldOne));
  EXPECT_EQ(parsed.sender_key(), "k");
  const auto& unknown = parsed.GetReflection()->GetUnknownFields(parsed);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 1);
  // The input already has field 1 last, matching where unknown fields are written, so the bytes
  // come back identical.
  EXPECT_EQ(serialize(parsed), withFieldOne);
}

TEST(SchemaEncodingTest, UnknownEnumNumbersSurvive) {
  // LogoutEnrollment.outcome (field 4) = 42; MyTenant.status (field 4) = 9.
  agent::LogoutEnrollment e;
  // 0x20 is field 4 as a varint (4 * 8 + 0) and 0x2a is 42.
  ASSERT_TRUE(e.ParseFromString(std::string("\x20\x2a", 2)));
  EXPECT_EQ(static_cast<int>(e.outcome()), 42);
  EXPECT_EQ(serialize(e), std::string("\x20\x2a", 2));

  control::MyTenant t;
  ASSERT_TRUE(t.ParseFromString(std::string("\x20\x09", 2)));
  EXPECT_EQ(static_cast<int>(t.status()), 9);
  EXPECT_NE(t.status(), control::TENANT_STATUS_ACTIVE);
}

TEST(SchemaEncodingTest, EmptyRequestsEncodeToNothing) {
  std::vector<std::unique_ptr<google::protobuf::Message>> empty;
  empty.push_back(std::make_unique<agent::ListTenantsRequest>());
  empty.push_back(std::make_unique<agent::CurrentTenantRequest>());
  empty.push_back(std::make_unique<agent::CurrentIdentityRequest>());
  empty.push_back(std::make_unique<agent::WatchEventsRequest>());
  empty.push_back(std::make_unique<agent::ListEventsRequest>());
  empty.push_back(std::make_unique<agent::ListReachRequest>());
  empty.push_back(std::make_unique<agent::ListPortsRequest>());
  empty.push_back(std::make_unique<agent::ListStoreRequest>());
  empty.push_back(std::make_unique<agent::GetVerbosityRequest>());
  // Every field at its default, optional fields unset.
  empty.push_back(std::make_unique<agent::EnrollRequest>());
  empty.push_back(std::make_unique<agent::LogoutRequest>());
  empty.push_back(std::make_unique<control::DeviceCodeConfigRequest>());
  // No field is set, so nothing is written; a size above zero means a field is sent at its
  // default. The type name identifies which message failed.
  for (const auto& m : empty) EXPECT_EQ(m->ByteSizeLong(), 0u) << m->GetTypeName();

  agent::StartRequest start;
  // identity_name has explicit presence, so setting it to empty still emits tag 0x0a and length 0,
  // while leaving it unset would emit nothing.
  start.set_identity_name("");
  EXPECT_EQ(serialize(start), std::string("\x0a\x00", 2)) << "a present empty name is sent";
}

}  // namespace
