// The status overview over a seeded answer: the record, its filters and
// sorting, and every output form against golden texts.
#include "agent/statusview/statusview.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <climits>
#include <nlohmann/json.hpp>
#include <set>

#include "agent.pb.h"
#include "agent/diagnose/redact/redact.h"
#include "platform/buildinfo/buildinfo.h"
#include "platform/core/text.h"

namespace vl::statusview {
namespace {

namespace pb = ::veltrana::agent::v1;
using Json = nlohmann::ordered_json;

// Seeded times are written as offsets from this instant, which fixes the ages and dates in the
// golden texts.
constexpr int64_t kNow = 1772701620;  // 2026-03-05T09:07:00Z

void setTs(google::protobuf::Timestamp* ts, int64_t s, int32_t ns = 0) {
  ts->set_seconds(s);
  ts->set_nanos(ns);
}

// The key comes from the first label of the name: "web-a.vl.example" gives "key-web-a". The
// returned pointer belongs to the answer and stays usable while more devices are added, so callers
// can fill in the rest.
pb::DeviceState* addDevice(pb::InfoDetail& d, const std::string& ip, const std::string& name, const std::string& state,
                           bool relayed) {
  auto* dev = d.add_devices();
  dev->set_tunnel_address(ip);
  dev->set_tunnel_key("key-" + name.substr(0, name.find('.')));
  dev->set_dns_name(name);
  auto* st = dev->mutable_stats();
  st->set_connection_state(state);
  st->set_via_relay(relayed);
  // 192 seconds back, which the detail text shows as "3m12s ago" and the record as 14:33:48 in the
  // fixture's zone.
  setTs(st->mutable_state_changed_at(), kNow - 3 * 60 - 12);
  return dev;
}

// One answer with something in every part of the record.
pb::InfoResponse seeded() {
  // Returned by value, so a test can change its answer without touching that of another.
  pb::InfoResponse r;
  r.set_state("Connected");
  r.set_agent_release("1.4.0");
  auto& d = *r.mutable_detail();
  // One link is up and the other down, which makes the headline "Partly connected". The error text
  // has <, > and &, which JSON must escape and YAML can leave plain.
  d.mutable_control()->set_url("https://control.example.com:443");
  d.mutable_control()->set_link_up(true);
  d.mutable_rendezvous()->set_url("https://rdv.example.com:443");
  d.mutable_rendezvous()->set_last_error("dial <tcp> & timeout");
  auto* me = d.mutable_this_device();
  me->set_tunnel_address("100.64.0.1/16");
  me->set_tunnel_key("key-me");
  me->set_dns_name("me.vl.example");
  me->set_post_quantum_enabled(true);
  // Added in falling order: the text forms sort them, while JSON and YAML keep the order of the
  // answer.
  me->add_served_networks("10.1.0.0/24");
  me->add_served_networks("10.0.0.0/24");

  // Devices are added as .10, .9, fd00::1, .2, so neither the order of the answer nor a text sort
  // gives the expected .2, .9, .10, fd00::1.
  auto* web = addDevice(d, "100.64.0.10", "web-a.vl.example", "Connected", false);
  web->set_post_quantum_enabled(true);
  web->add_routed_networks("192.168.5.0/24");
  web->add_routed_networks("192.168.4.0/24");
  auto* st = web->mutable_stats();
  st->set_local_candidate_kind("host");
  st->set_remote_candidate_kind("srflx");
  st->set_local_candidate_address("192.0.2.1:51820");
  st->set_remote_candidate_address("203.0.113.9:4000");
  // The 500 ns make the age slightly less than 91 seconds, so it is cut to "1m30s". They also show
  // as ".0000005" in the written time.
  setTs(st->mutable_last_handshake_at(), kNow - 91, 500);
  // 1536 bytes is one and a half units, "1.5 KiB", while 1023 is the last value still written in
  // plain bytes.
  st->set_received_bytes(1536);
  st->set_sent_bytes(1023);
  st->mutable_round_trip_time()->set_nanos(12'500'000);

  // Connecting through a relay: nothing of the connection is shown.
  auto* db = addDevice(d, "100.64.0.9", "db.vl.example", "Connecting", true);
  db->mutable_stats()->set_relay_url("rels://relay.example.com:443");
  db->mutable_stats()->set_received_bytes(99);
  db->mutable_stats()->set_local_candidate_kind("relay");

  // An IPv6 device that is not connected. Its path still reads P2P, because the path follows the
  // relay flag and not the state.
  addDevice(d, "fd00::1", "web-c.vl.example", "Idle", false);

  // An encoded international name: the detail text shows it as "bücher", while JSON and the name
  // filter work on the encoded form.
  auto* shop = addDevice(d, "100.64.0.2", "xn--bcher-kva.vl.example", "Connected", true);
  shop->mutable_stats()->set_relay_url("rels://relay.example.com:443");
  setTs(shop->mutable_stats()->mutable_last_handshake_at(), kNow - 26 * 3600);
  shop->mutable_stats()->set_received_bytes(1572864);
  // Seconds and nanoseconds must be added up: 1 s and 500,000,000 ns give "1.5s" in the text and
  // 1500000000 in JSON.
  shop->mutable_stats()->mutable_round_trip_time()->set_seconds(1);
  shop->mutable_stats()->mutable_round_trip_time()->set_nanos(500'000'000);

  // One relay is usable and one has failed, so the summary counts "1 of 2 available".
  auto* relay = d.add_relay_servers();
  relay->set_address("stun:stun.example.com:3478");
  relay->set_usable(true);
  relay = d.add_relay_servers();
  relay->set_address("turn:turn.example.com:3478");
  relay->set_last_error("no allocation");

  auto* ns = d.add_dns_server_groups();
  ns->add_server_addresses("192.0.2.53:53");
  ns->add_match_domains("corp.example");
  ns->add_match_domains("lab.example");
  ns->set_enabled(true);
  // No match domains, which the text reads as "all domains", JSON as null and YAML as [].
  ns = d.add_dns_server_groups();
  ns->add_server_addresses("8.8.8.8:53");
  ns->add_server_addresses("8.8.4.4:53");
  // Outer spaces and the line break stay in the record and so in JSON and YAML. The detail text
  // trims them to "refused".
  ns->set_last_error("  refused\n");

  auto* ev = d.add_recent_events();
  ev->set_id("ev-1");
  ev->set_level(pb::AgentEvent::LEVEL_WARNING);
  ev->set_area(pb::AgentEvent::AREA_DNS);
  ev->set_details("upstream 192.0.2.53 is slow");
  ev->set_notice("DNS is slow");
  // 7201 seconds back plus 0.75 gives an age of 7200.25 seconds, shown as "2h ago", and the time
  // 07:06:59.75.
  setTs(ev->mutable_timestamp(), kNow - 2 * 3600 - 1, 750'000'000);
  (*ev->mutable_attributes())["zone"] = "corp.example";
  (*ev->mutable_attributes())["upstream"] = "192.0.2.53";
  ev = d.add_recent_events();
  ev->set_id("ev-2");
  // This level comes out as the text "7" instead of a word. YAML has to quote it, or it would read
  // back as a number.
  ev->set_level(static_cast<pb::AgentEvent::Level>(7));
  ev->set_area(pb::AgentEvent::AREA_SYSTEM);
  // This event has no notice and no attributes, which covers the empty forms: "" for the notice,
  // null in JSON and {} in YAML for the attributes.
  ev->set_details("network map applied");
  setTs(ev->mutable_timestamp(), kNow - 30);

  d.set_port_forward_count(2);
  d.set_on_demand_enabled(true);
  auto* c = d.add_local_network_conflicts();
  c->set_kind("gateway");
  c->set_local_network("100.64.0.0/24");
  c->set_interface_name("eth1");
  c->set_network_range("100.64.0.0/10");
  c->set_blocks_tunnel(true);
  c->set_message("eth1 uses 100.64.0.0/24 inside the tunnel range");
  // The ": " inside makes this the text that YAML must quote among the top-level values.
  d.set_forwarding_error("open /proc/sys/net/ipv4/ip_forward: read-only file system");
  return r;
}

class StatusView : public ::testing::Test {
 protected:
  // Local time is five and a half hours east of UTC, so the zone shows.
  void SetUp() override {
    // The value is copied into oldTZ_ before setenv, since the pointer from getenv may no longer
    // hold the old text afterwards.
    const char* tz = getenv("TZ");
    if (tz != nullptr) oldTZ_ = tz;
    // POSIX zone texts count hours west of UTC, so "-5:30" means five and a half hours east. The C
    // library takes up the new value with tzset.
    setenv("TZ", "VST-5:30", 1);
    tzset();
  }
  void TearDown() override {
    // An unset variable and an empty one are different things, so the optional tells whether to
    // put a value back or remove the variable. TZ belongs to the whole process and would otherwise
    // leak into tests that run later.
    if (oldTZ_) {
      setenv("TZ", oldTZ_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // The usual way from answer to record in these tests: no anonymizer and the profile "work".
  // Tests of anonymizing call the converter themselves.
  static OutputOverview record(const pb::InfoResponse& r, const Filters& f = {}) {
    OutputOverview o = ConvertToStatusOutputOverview(&r, nullptr, f, "work");
    o.CliVersion = "9.9.9";  // the golden texts do not depend on the build
    return o;
  }
  // A fixed reference for the ages. Without it the full detail text would take the current time
  // and change with each run.
  static Time now() { return Time::Local(kNow, 0); }
  std::optional<std::string> oldTZ_;
};

TEST_F(StatusView, ShortSummary) {
  OutputOverview o = record(seeded());
  // The converter leaves the account empty and the caller fills it in. Here it must appear as a
  // line of the summary.
  o.AccountEmail = "ana@example.com";
  // With all three flags off, relays and nameservers are shown as counts and the links without
  // their URLs. Two of four devices count as connected, because Connecting and Idle do not.
  EXPECT_EQ(ParseGeneralSummary(o, false, false, false),
            "Partly connected\n"
            "\n"
            "  Local network\n"
            "    eth1 uses 100.64.0.0/24 inside the tunnel range\n"
            "\n"
            "  Routing\n"
            "    IP forwarding is off, so this device can't pass traffic for the networks and routes it serves (open "
            "/proc/sys/net/ipv4/ip_forward: read-only file system).\n"
            "    Turn it on with: sudo sysctl -w net.ipv4.ip_forward=1 (in a container, start it with --sysctl "
            "net.ipv4.ip_forward=1), then run: sudo veltrana stop; sudo veltrana start\n"
            "\n"
            "  This device   me.vl.example\n"
            "  Account       ana@example.com\n"
            "  Address       100.64.0.1/16\n"
            "  Devices       2 of 4 connected\n"
            "  Networks      10.0.0.0/24, 10.1.0.0/24\n"
            "\n"
            "  Service       Connected\n"
            "  Discovery     Disconnected (dial <tcp> & timeout)\n"
            "  Relays        1 of 2 available\n"
            "  Nameservers   1 of 2 available\n"
            "\n"
            "Run \"veltrana info -d\" for per-device detail.\n");
}

// Compares the whole detail text, so a change of wording, spacing or order in any section shows
// here.
TEST_F(StatusView, FullDetail) {
  const OutputOverview o = record(seeded());
  // The OS line depends on the machine, so it is taken from the general summary and put into the
  // expected text below. Its wording is therefore checked only for the "linux/" start.
  const std::string os = ParseGeneralSummary(o, true, true, true);
  const auto osLine = os.find("  OS            linux/");
  ASSERT_NE(osLine, std::string::npos) << os;
  // The extra 1 takes in the line break, so the piece fits between the lines around it.
  const std::string osText = os.substr(osLine, os.find('\n', osLine) - osLine + 1);
  // No Account line is expected, since the email was not set. A link that is up shows its URL, one
  // that is down its error. This device has quantum resistance on without permissive mode, so
  // devices that have it off read "needs permissive mode to connect".
  EXPECT_EQ(ParseToFullDetailSummary(o, now()),
            "Partly connected\n"
            "\n"
            "  Local network\n"
            "    eth1 uses 100.64.0.0/24 inside the tunnel range\n"
            "\n"
            "  Routing\n"
            "    IP forwarding is off, so this device can't pass traffic for the networks and routes it serves (open "
            "/proc/sys/net/ipv4/ip_forward: read-only file system).\n"
            "    Turn it on with: sudo sysctl -w net.ipv4.ip_forward=1 (in a container, start it with --sysctl "
            "net.ipv4.ip_forward=1), then run: sudo veltrana stop; sudo veltrana start\n"
            "\n"
            "  This device   me.vl.example\n"
            "  Address       100.64.0.1/16\n"
            "  Devices       2 of 4 connected\n"
            "  Networks      10.0.0.0/24, 10.1.0.0/24\n"
            "\n"
            "  Service       Connected to https://control.example.com:443\n"
            "  Discovery     Disconnected (dial <tcp> & timeout)\n"
            "  Relays\n"
            "    stun:stun.example.com:3478: Reachable\n"
            "    turn:turn.example.com:3478: Not reachable (no allocation)\n"
            "  Nameservers\n"
            "    192.0.2.53:53 answers for corp.example, lab.example: Reachable\n"
            "    8.8.8.8:53, 8.8.4.4:53 answers for all domains: Not reachable (refused)\n"
            "\n"
            "  Identity      work\n"
            "  Interface     Userspace\n"
            "  Quantum res.  on\n"
            "  Lazy conn.    on\n"
            "  Forwarding    2 rules\n" +
                osText +
                "  Agent         1.4.0\n"
                "  CLI           9.9.9\n"
                "\n"
                "Devices:\n"
                " bücher.vl.example:\n"
                "  Address: 100.64.0.2\n"
                "  Key: key-xn--bcher-kva\n"
                "  State: Connected\n"
                "  Path: Relayed\n"
                "  Candidates (local/remote): -/-\n"
                "  Candidate addresses (local/remote): -/-\n"
                "  Relay: rels://relay.example.com:443\n"
                "  Last change: 3m12s ago\n"
                "  Last handshake: 1d2h ago\n"
                "  Transferred (received/sent): 1.5 MiB/0 B\n"
                "  Quantum res.: off (needs permissive mode to connect)\n"
                "  Reaches: -\n"
                "  Round trip: 1.5s\n"
                "\n"
                " db.vl.example:\n"
                "  Address: 100.64.0.9\n"
                "  Key: key-db\n"
                "  State: Connecting\n"
                "  Path: Relayed\n"
                "  Candidates (local/remote): -/-\n"
                "  Candidate addresses (local/remote): -/-\n"
                "  Relay: \n"
                "  Last change: 3m12s ago\n"
                "  Last handshake: -\n"
                "  Transferred (received/sent): 0 B/0 B\n"
                "  Quantum res.: off (needs permissive mode to connect)\n"
                "  Reaches: -\n"
                "  Round trip: 0s\n"
                "\n"
                " web-a.vl.example:\n"
                "  Address: 100.64.0.10\n"
                "  Key: key-web-a\n"
                "  State: Connected\n"
                "  Path: P2P\n"
                "  Candidates (local/remote): host/srflx\n"
                "  Candidate addresses (local/remote): 192.0.2.1:51820/203.0.113.9:4000\n"
                "  Relay: \n"
                "  Last change: 3m12s ago\n"
                "  Last handshake: 1m30s ago\n"
                "  Transferred (received/sent): 1.5 KiB/1023 B\n"
                "  Quantum res.: on\n"
                "  Reaches: 192.168.4.0/24, 192.168.5.0/24\n"
                "  Round trip: 12.5ms\n"
                "\n"
                " web-c.vl.example:\n"
                "  Address: fd00::1\n"
                "  Key: key-web-c\n"
                "  State: Idle\n"
                "  Path: P2P\n"
                "  Candidates (local/remote): -/-\n"
                "  Candidate addresses (local/remote): -/-\n"
                "  Relay: \n"
                "  Last change: 3m12s ago\n"
                "  Last handshake: -\n"
                "  Transferred (received/sent): 0 B/0 B\n"
                "  Quantum res.: off (needs permissive mode to connect)\n"
                "  Reaches: -\n"
                "  Round trip: 0s\n"
                "\n"
                "Recent events:\n"
                "  2h ago  WARNING/DNS  (ev-1)\n"
                "    upstream 192.0.2.53 is slow\n"
                "    attrs: upstream: 192.0.2.53, zone: corp.example\n"
                "  30s ago  7/SYSTEM  (ev-2)\n"
                "    network map applied\n");
}

TEST_F(StatusView, JSON) {
  OutputOverview o = record(seeded());
  // Set only to show that it stays out: the exact comparison below would fail if the email reached
  // the JSON text.
  o.AccountEmail = "ana@example.com";
  auto j = ParseToJSON(o);
  ASSERT_TRUE(j) << j.error().Message();
  // Device times carry the local offset while event times stay in UTC: 09:03:48 UTC reads
  // 14:33:48+05:30, the first event 07:06:59.75Z. A handshake that never happened stays at year 1
  // with "Z" and is not moved into the local zone. The device that is still connecting shows none
  // of its seeded relay address, bytes or candidate.
  EXPECT_EQ(*j,
            R"({"profile":"work","cliBuild":"9.9.9","daemonBuild":"1.4.0","address":"100.64.0.1/16",)"
            R"("dnsName":"me.vl.example","deviceKey":"key-me","kernelTunnel":false,"pqMode":true,"pqPermissive":false,)"
            R"("lazyConnections":true,"routes":["10.1.0.0/24","10.0.0.0/24"],"portForwards":2,)"
            R"("service":{"endpoint":"https://control.example.com:443","reachable":true,"failure":""},)"
            R"("discovery":{"endpoint":"https://rdv.example.com:443","reachable":false,)"
            R"("failure":"dial \u003ctcp\u003e \u0026 timeout"},)"
            R"("relayServers":{"count":2,"usable":1,"items":[{"address":"stun:stun.example.com:3478","usable":true,)"
            R"("failure":""},{"address":"turn:turn.example.com:3478","usable":false,"failure":"no allocation"}]},)"
            R"("nameservers":[{"addresses":["192.0.2.53:53"],"matchDomains":["corp.example","lab.example"],)"
            R"("active":true,"failure":""},{"addresses":["8.8.8.8:53","8.8.4.4:53"],"matchDomains":null,)"
            R"("active":false,"failure":"  refused\n"}],)"
            R"("devices":{"count":4,"online":2,"items":[)"
            R"({"address":"100.64.0.2","dnsName":"xn--bcher-kva.vl.example","deviceKey":"key-xn--bcher-kva",)"
            R"("state":"Connected","stateChangedAt":"2026-03-05T14:33:48+05:30","path":"Relayed","rtt":1500000000,)"
            R"("rxBytes":1572864,"txBytes":0,"lastHandshakeAt":"2026-03-04T12:37:00+05:30",)"
            R"("candidateKind":{"ours":"","theirs":""},"candidateAddr":{"ours":"","theirs":""},)"
            R"("relayVia":"rels://relay.example.com:443","pqMode":false,"routes":null},)"
            R"({"address":"100.64.0.9","dnsName":"db.vl.example","deviceKey":"key-db","state":"Connecting",)"
            R"("stateChangedAt":"2026-03-05T14:33:48+05:30","path":"Relayed","rtt":0,"rxBytes":0,"txBytes":0,)"
            R"("lastHandshakeAt":"0001-01-01T00:00:00Z","candidateKind":{"ours":"","theirs":""},)"
            R"("candidateAddr":{"ours":"","theirs":""},"relayVia":"","pqMode":false,"routes":null},)"
            R"({"address":"100.64.0.10","dnsName":"web-a.vl.example","deviceKey":"key-web-a","state":"Connected",)"
            R"("stateChangedAt":"2026-03-05T14:33:48+05:30","path":"P2P","rtt":12500000,"rxBytes":1536,)"
            R"("txBytes":1023,"lastHandshakeAt":"2026-03-05T14:35:29.0000005+05:30",)"
            R"("candidateKind":{"ours":"host","theirs":"srflx"},)"
            R"("candidateAddr":{"ours":"192.0.2.1:51820","theirs":"203.0.113.9:4000"},"relayVia":"","pqMode":true,)"
            R"("routes":["192.168.5.0/24","192.168.4.0/24"]},)"
            R"({"address":"fd00::1","dnsName":"web-c.vl.example","deviceKey":"key-web-c","state":"Idle",)"
            R"("stateChangedAt":"2026-03-05T14:33:48+05:30","path":"P2P","rtt":0,"rxBytes":0,"txBytes":0,)"
            R"("lastHandshakeAt":"0001-01-01T00:00:00Z","candidateKind":{"ours":"","theirs":""},)"
            R"("candidateAddr":{"ours":"","theirs":""},"relayVia":"","pqMode":false,"routes":null}]},)"
            R"("eventLog":[{"at":"2026-03-05T07:06:59.75Z","ref":"ev-1","level":"WARNING","area":"DNS",)"
            R"("notice":"DNS is slow","details":"upstream 192.0.2.53 is slow",)"
            R"("attrs":{"upstream":"192.0.2.53","zone":"corp.example"}},)"
            R"({"at":"2026-03-05T09:06:30Z","ref":"ev-2","level":"7","area":"SYSTEM","notice":"",)"
            R"("details":"network map applied","attrs":null}],)"
            R"("warnings":[{"kind":"gateway","network":"100.64.0.0/24","interface":"eth1","range":"100.64.0.0/10",)"
            R"("blocksTunnel":true,"message":"eth1 uses 100.64.0.0/24 inside the tunnel range"}],)"
            R"("forwardingError":"open /proc/sys/net/ipv4/ip_forward: read-only file system"})");
}

TEST_F(StatusView, YAML) {
  pb::InfoResponse r = seeded();
  // Keep two devices: one connected, one that never was.
  Filters f;
  // The filter changes the counts too: the record then has 2 devices with 1 online, not the 4 and
  // 2 of the full answer.
  f.addressSet = {"100.64.0.10", "fd00::1"};
  auto y = ParseToYAML(record(r, f));
  ASSERT_TRUE(y) << y.error().Message();
  // Each "- " line carries the first key of its item, with the other keys aligned below it. Empty
  // texts are quoted, since a bare key would read as null, and times are left plain.
  EXPECT_EQ(*y,
            "profile: work\n"
            "cliBuild: 9.9.9\n"
            "daemonBuild: 1.4.0\n"
            "address: 100.64.0.1/16\n"
            "dnsName: me.vl.example\n"
            "deviceKey: key-me\n"
            "kernelTunnel: false\n"
            "pqMode: true\n"
            "pqPermissive: false\n"
            "lazyConnections: true\n"
            "routes:\n"
            "    - 10.1.0.0/24\n"
            "    - 10.0.0.0/24\n"
            "portForwards: 2\n"
            "service:\n"
            "    endpoint: https://control.example.com:443\n"
            "    reachable: true\n"
            "    failure: \"\"\n"
            "discovery:\n"
            "    endpoint: https://rdv.example.com:443\n"
            "    reachable: false\n"
            "    failure: dial <tcp> & timeout\n"
            "relayServers:\n"
            "    count: 2\n"
            "    usable: 1\n"
            "    items:\n"
            "        - address: stun:stun.example.com:3478\n"
            "          usable: true\n"
            "          failure: \"\"\n"
            "        - address: turn:turn.example.com:3478\n"
            "          usable: false\n"
            "          failure: no allocation\n"
            "nameservers:\n"
            "    - addresses:\n"
            "          - 192.0.2.53:53\n"
            "      matchDomains:\n"
            "          - corp.example\n"
            "          - lab.example\n"
            "      active: true\n"
            "      failure: \"\"\n"
            "    - addresses:\n"
            "          - 8.8.8.8:53\n"
            "          - 8.8.4.4:53\n"
            "      matchDomains: []\n"
            "      active: false\n"
            "      failure: \"  refused\\n\"\n"
            "devices:\n"
            "    count: 2\n"
            "    online: 1\n"
            "    items:\n"
            "        - address: 100.64.0.10\n"
            "          dnsName: web-a.vl.example\n"
            "          deviceKey: key-web-a\n"
            "          state: Connected\n"
            "          stateChangedAt: 2026-03-05T14:33:48+05:30\n"
            "          path: P2P\n"
            "          rtt: 12.5ms\n"
            "          rxBytes: 1536\n"
            "          txBytes: 1023\n"
            "          lastHandshakeAt: 2026-03-05T14:35:29.0000005+05:30\n"
            "          candidateKind:\n"
            "              ours: host\n"
            "              theirs: srflx\n"
            "          candidateAddr:\n"
            "              ours: 192.0.2.1:51820\n"
            "              theirs: 203.0.113.9:4000\n"
            "          relayVia: \"\"\n"
            "          pqMode: true\n"
            "          routes:\n"
            "              - 192.168.5.0/24\n"
            "              - 192.168.4.0/24\n"
            "        - address: fd00::1\n"
            "          dnsName: web-c.vl.example\n"
            "          deviceKey: key-web-c\n"
            "          state: Idle\n"
            "          stateChangedAt: 2026-03-05T14:33:48+05:30\n"
            "          path: P2P\n"
            "          rtt: 0s\n"
            "          rxBytes: 0\n"
            "          txBytes: 0\n"
            "          lastHandshakeAt: 0001-01-01T00:00:00Z\n"
            "          candidateKind:\n"
            "              ours: \"\"\n"
            "              theirs: \"\"\n"
            "          candidateAddr:\n"
            "              ours: \"\"\n"
            "              theirs: \"\"\n"
            "          relayVia: \"\"\n"
            "          pqMode: false\n"
            "          routes: []\n"
            "eventLog:\n"
            "    - at: 2026-03-05T07:06:59.75Z\n"
            "      ref: ev-1\n"
            "      level: WARNING\n"
            "      area: DNS\n"
            "      notice: DNS is slow\n"
            "      details: upstream 192.0.2.53 is slow\n"
            "      attrs:\n"
            "          upstream: 192.0.2.53\n"
            "          zone: corp.example\n"
            "    - at: 2026-03-05T09:06:30Z\n"
            "      ref: ev-2\n"
            "      level: \"7\"\n"
            "      area: SYSTEM\n"
            "      notice: \"\"\n"
            "      details: network map applied\n"
            "      attrs: {}\n"
            "warnings:\n"
            "    - kind: gateway\n"
            "      network: 100.64.0.0/24\n"
            "      interface: eth1\n"
            "      range: 100.64.0.0/10\n"
            "      blocksTunnel: true\n"
            "      message: eth1 uses 100.64.0.0/24 inside the tunnel range\n"
            "forwardingError: \"open /proc/sys/net/ipv4/ip_forward: read-only file system\"\n");
}


TEST_F(StatusView, Filters) {
  // The first four fields are the filter and the last two what should be left: the addresses in
  // sorted order and how many of those devices are connected.
  struct Case {
    std::string status;
    std::vector<std::string> names;
    std::set<std::string> ips;
    std::string type;
    std::vector<std::string> listed;
    int online;
  };
  // Criteria of different kinds must all hold: "connected" with fd00::1 leaves nothing, because
  // that device is idle. Entries of one kind are alternatives: "db" and "xn--b" each bring in one
  // device. Status and name prefixes ignore case, and "xn--b" matches the encoded name instead of
  // the displayed one.
  const std::vector<Case> cases = {
      {"", {}, {}, "", {"100.64.0.2", "100.64.0.9", "100.64.0.10", "fd00::1"}, 2},
      {"CONNECTED", {}, {}, "", {"100.64.0.2", "100.64.0.10"}, 2},
      {"idle", {}, {}, "", {"fd00::1"}, 0},
      {"", {}, {"100.64.0.9"}, "", {"100.64.0.9"}, 0},
      {"", {}, {"100.64.0.09", "fd00:0::1"}, "", {}, 0},  // addresses match as written
      {"", {"WEB"}, {}, "", {"100.64.0.10", "fd00::1"}, 1},
      {"", {"db", "xn--b"}, {}, "", {"100.64.0.2", "100.64.0.9"}, 1},
      {"", {}, {}, "relayed", {"100.64.0.2", "100.64.0.9"}, 1},
      {"connected", {}, {}, "P2P", {"100.64.0.10"}, 1},
      {"connected", {}, {"fd00::1"}, "", {}, 0},
  };
  for (const auto& c : cases) {
    // The third member is namePrefixSet, left empty here and filled by the loop below.
    Filters f{c.status, c.names, {}, c.ips, c.type};
    // The set must hold lower-case entries, and making them is up to the caller: "WEB" goes in as
    // "web". The cast to unsigned char keeps tolower defined for bytes above 127.
    for (const auto& n : c.names) {
      std::string l = n;
      for (char& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      f.namePrefixSet.insert(l);
    }
    const OutputOverview o = record(seeded(), f);
    std::vector<std::string> listed;
    for (const auto& p : o.Peers.Details) listed.push_back(p.IP);
    const std::string what = c.status + "|" + c.type + "|" + (c.names.empty() ? "" : c.names[0]);
    EXPECT_EQ(listed, c.listed) << what;
    // Total follows the filtered list, so it must equal the number of listed devices and not the
    // four in the answer.
    EXPECT_EQ(o.Peers.Total, static_cast<int>(c.listed.size())) << what;
    EXPECT_EQ(o.Peers.Connected, c.online) << what;
    // When nothing is left, JSON still has the devices object, with zero counts and null for the
    // items.
    if (c.listed.empty()) {
      EXPECT_NE(ParseToJSON(o)->find(R"("devices":{"count":0,"online":0,"items":null})"), std::string::npos) << what;
    }
  }
}

// Texts that are no address come first, then IPv4, then IPv6. Numbers are compared as numbers, so
// .9 is before .10, and an address with a zone such as %eth0 still counts as an address.
TEST_F(StatusView, AddressOrder) {
  std::vector<PeerStateDetailOutput> peers(6);
  const std::vector<std::string> in = {"fd00::1", "100.64.0.10", "bad", "100.64.0.9", "", "fe80::1%eth0"};
  for (size_t i = 0; i < in.size(); ++i) peers[i].IP = in[i];
  SortPeersByIP(peers);
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(p.IP);
  // "bad" and the empty text stay in the order they came in. A sort by text would put the empty
  // one first.
  EXPECT_EQ(out, (std::vector<std::string>{"bad", "", "100.64.0.9", "100.64.0.10", "fd00::1", "fe80::1%eth0"}));
}

TEST_F(StatusView, EmptyAnswer) {
  // An answer with no detail part at all: each section must come out empty and not fail.
  const OutputOverview o = record(pb::InfoResponse{});
  // The two kinds of empty list are both visible: nameservers and eventLog read [], routes and the
  // item lists null. The keys for warnings, forwarding error and approval are not there.
  EXPECT_EQ(*ParseToJSON(o),
            R"({"profile":"work","cliBuild":"9.9.9","daemonBuild":"","address":"","dnsName":"","deviceKey":"",)"
            R"("kernelTunnel":false,"pqMode":false,"pqPermissive":false,"lazyConnections":false,"routes":null,)"
            R"("portForwards":0,"service":{"endpoint":"","reachable":false,"failure":""},)"
            R"("discovery":{"endpoint":"","reachable":false,"failure":""},)"
            R"("relayServers":{"count":0,"usable":0,"items":null},"nameservers":[],)"
            R"("devices":{"count":0,"online":0,"items":null},"eventLog":[]})");
  const std::string y = *ParseToYAML(o);
  // The same empty lists all read [] in YAML, whichever way JSON writes them.
  EXPECT_NE(y.find("\nnameservers: []\ndevices:\n    count: 0\n    online: 0\n    items: []\neventLog: []\n"),
            std::string::npos)
      << y;
  // A null answer is allowed and gives a record without devices.
  EXPECT_EQ(ConvertToStatusOutputOverview(nullptr, nullptr, {}, "").Peers.Total, 0);
  const std::string s = ParseGeneralSummary(o, false, false, false);
  // With no address the userspace form says "N/A". The same record with a kernel interface,
  // checked below, leaves the address blank.
  EXPECT_TRUE(s.starts_with("Not connected\n\n  This device   \n  Address       N/A\n")) << s;
  OutputOverview kernel = o;
  kernel.KernelInterface = true;
  EXPECT_NE(ParseGeneralSummary(kernel, true, true, true).find("  Address       \n"), std::string::npos);
  EXPECT_NE(ParseGeneralSummary(kernel, true, true, true).find("  Interface     Kernel\n"), std::string::npos);
}

TEST_F(StatusView, HeadlineAndApprovalWait) {
  // Here record tells whether the answer has the approval entry with its start time; the two link
  // flags set control and rendezvous.
  struct Case {
    std::string state;
    bool record;
    bool control, rendezvous;
    std::string headline;
  };
  // The state alone does not make the approval headline: without the entry the second row falls
  // back to the links, both down. The last row has one link up and reads "Partly connected"
  // although the state is Connecting.
  const std::vector<Case> cases = {
      {"AwaitingApproval", true, false, false, "Awaiting approval since 5 Mar 2026 09:07 UTC"},
      {"AwaitingApproval", false, false, false, "Not connected"},
      {"Connected", true, true, true, "Connected"},
      {"Connecting", false, false, true, "Partly connected"},
  };
  for (const auto& c : cases) {
    pb::InfoResponse r;
    r.set_state(c.state);
    // The mutable call creates the entry, so it is made only for rows that should have one. The
    // extra 59 seconds and 999 ns show that the headline cuts to the minute, 09:07, while the
    // record keeps 09:07:59.000000999.
    if (c.record) setTs(r.mutable_awaiting_approval()->mutable_since(), kNow + 59, 999);
    r.mutable_detail()->mutable_control()->set_link_up(c.control);
    r.mutable_detail()->mutable_rendezvous()->set_link_up(c.rendezvous);
    const OutputOverview o = record(r);
    const std::string s = ParseGeneralSummary(o, false, false, false);
    // Only the first line is compared; the rest of the summary is not the subject here.
    EXPECT_EQ(s.substr(0, s.find('\n')), c.headline) << c.state;
    const bool since = c.state == "AwaitingApproval" && c.record;
    // The key is the last one written, so the check can be made on the end of the text. The
    // comparison with since also makes the other rows fail if the key turns up there.
    EXPECT_EQ(ParseToJSON(o)->ends_with(R"(,"awaitingApprovalSince":"2026-03-05T09:07:59.000000999Z"})"), since)
        << c.state;
    EXPECT_EQ(ParseToYAML(o)->ends_with("awaitingApprovalSince: 2026-03-05T09:07:59.000000999Z\n"), since) << c.state;
  }
}

// The connection's last failure is the service's reason until a control
// link tells its own.
TEST_F(StatusView, LastFailureIsTheServiceReason) {
  // linkError is the link's own failure and want the reason the record should show for the
  // service.
  struct Case {
    bool linkUp;
    std::string linkError, want;
  };
  // With the link down, its own error wins over the connection's, and an empty one lets the
  // connection's through. With the link up there is no reason to show, although the answer still
  // carries the old failure.
  for (const Case& c : {Case{false, "", "cannot reach the control plane: no such host"},
                        Case{false, "stream ended", "stream ended"}, Case{true, "", ""}}) {
    pb::InfoResponse r;
    r.set_state("Connecting");
    r.set_last_error("cannot reach the control plane: no such host");
    r.mutable_detail()->mutable_control()->set_link_up(c.linkUp);
    r.mutable_detail()->mutable_control()->set_last_error(c.linkError);
    EXPECT_EQ(record(r).ManagementState.Error, c.want) << c.linkError;
  }
}

TEST_F(StatusView, LocalNetworkWarnings) {
  // The summary lists at most ten conflicts, so the sizes lie at the limit, one over and two over.
  for (int n : {10, 11, 12}) {
    pb::InfoResponse r;
    for (int i = 0; i < n; ++i) {
      auto* c = r.mutable_detail()->add_local_network_conflicts();
      c->set_kind("route");
      // The numbers start at 0, which makes "conflict 9" the tenth and last line the summary may
      // show.
      c->set_message(fmt::format("conflict {}", i));
    }
    const OutputOverview o = record(r);
    ASSERT_EQ(o.Warnings.size(), static_cast<size_t>(n));
    // The flag was not set in the answer and must stay false in the record.
    EXPECT_FALSE(o.Warnings[0].BlocksTunnel);
    const std::string s = ParseGeneralSummary(o, false, false, false);
    EXPECT_NE(s.find("\n    conflict 9\n"), std::string::npos) << s;
    EXPECT_EQ(s.find("conflict 10"), std::string::npos) << s;
    // For 11 conflicts this reads "And 1 more" and "11 in total". The line must follow directly
    // after the tenth conflict.
    const std::string more = fmt::format(
        "\n    conflict 9\n    And {} more local networks overlap the range, {} in total. \"veltrana info --json\" "
        "lists them all.\n\n",
        n - 10, n);
    // For exactly ten the line must be missing, so no "And 0 more" is written.
    EXPECT_EQ(s.find(more) != std::string::npos, n > 10) << s;
    const std::string j = *ParseToJSON(o);
    // The JSON form has no limit: the last conflict, n - 1, must end the list. In the format text
    // "}}" stands for a single brace.
    EXPECT_NE(j.find(fmt::format(R"("message":"conflict {}"}}])", n - 1)), std::string::npos) << j;
    EXPECT_EQ(j.find("\"interface\""), std::string::npos) << "an empty interface is left out";
  }
}

TEST_F(StatusView, SmallTexts) {
  const Time now = Time::UTC(kNow, 0);
  // Zero time and the Unix epoch both count as "never". Times after the reference, even by one
  // nanosecond, read "just now". At most two neighbouring units are shown and a zero one is
  // dropped: 48 hours and 3599 seconds give "2d ago", because the hours are 0 and the minutes too
  // small to show.
  const struct {
    Time t;
    std::string want;
  } ago[] = {
      {Time{}, "-"},
      {Time::Local(0, 0), "-"},
      {Time::UTC(kNow + 5, 0), "just now"},
      {Time::UTC(kNow, 1), "just now"},
      {Time::UTC(kNow - 1, 0), "1s ago"},
      {Time::UTC(kNow - 59, 0), "59s ago"},
      {Time::UTC(kNow - 90, 0), "1m30s ago"},
      {Time::UTC(kNow - 180, 0), "3m ago"},
      {Time::UTC(kNow - 7200, 0), "2h ago"},
      {Time::UTC(kNow - 7260, 0), "2h1m ago"},
      {Time::UTC(kNow - 26 * 3600, 0), "1d2h ago"},
      {Time::UTC(kNow - 48 * 3600 - 3599, 0), "2d ago"},
  };
  for (const auto& c : ago) EXPECT_EQ(TimeAgo(c.t, now), c.want) << c.t.seconds;
  // The zero time stays in UTC even through Local, so "never" looks the same in every zone. A
  // second before 1970 must land on the day before. The offset of minus three and a half hours
  // turns 09:07 into 05:37.
  const struct {
    Time t;
    std::string want;
  } rfc[] = {
      {Time::Local(Time::kZeroSeconds, 0), "0001-01-01T00:00:00Z"},
      {Time::Local(kNow, 120'000'000), "2026-03-05T14:37:00.12+05:30"},
      {Time::UTC(-1, 999'999'999), "1969-12-31T23:59:59.999999999Z"},
      {Time{kNow, 0, -(3 * 3600 + 30 * 60)}, "2026-03-05T05:37:00-03:30"},
  };
  for (const auto& c : rfc) EXPECT_EQ(c.t.RFC3339(), c.want);
  // The steps are powers of 1024. The largest 64-bit value is just under 8 EiB and rounds to "8.0
  // EiB", so no larger unit is needed.
  const struct {
    int64_t n;
    std::string want;
  } iec[] = {{0, "0 B"},          {1023, "1023 B"},         {1024, "1.0 KiB"},
             {1536, "1.5 KiB"},   {1048576, "1.0 MiB"},     {1572864, "1.5 MiB"},
             {1LL << 40, "1.0 TiB"}, {INT64_MAX, "8.0 EiB"}};
  for (const auto& c : iec) EXPECT_EQ(ToIEC(c.n), c.want) << c.n;
  // mine and permissive belong to this device, theirs to the other one.
  const struct {
    bool mine, permissive, theirs;
    std::string want;
  } pq[] = {
      {false, false, false, "off"},
      {false, true, true, "off (the other device needs permissive mode)"},
      {true, false, true, "on"},
      {true, true, false, "off (the other device has it off)"},
      {true, false, false, "off (needs permissive mode to connect)"},
  };
  for (const auto& c : pq) {
    OutputOverview o;
    o.RosenpassEnabled = c.mine;
    o.RosenpassPermissive = c.permissive;
    o.Peers.Details.resize(1);
    o.Peers.Details[0].RosenpassEnabled = c.theirs;
    // The colon in the searched text picks the device's line. The line for this device itself
    // reads "Quantum res." without one and cannot match by mistake.
    EXPECT_NE(ParseToFullDetailSummary(o, now).find("\n  Quantum res.: " + c.want + "\n"), std::string::npos) << c.want;
  }
}

// Each field goes through the replacement the record's contract names; the
// rest stays.
class TaggingAnonymizer : public Anonymizer {
 public:
  std::string AnonymizeIPString(std::string_view t) override { return tag("ip", t); }
  std::string AnonymizeDomain(std::string_view t) override { return tag("dom", t); }
  std::string AnonymizeURI(std::string_view t) override { return tag("uri", t); }
  std::string AnonymizeRoute(std::string_view t) override { return tag("route", t); }
  std::string AnonymizeString(std::string_view t) override { return tag("str", t); }

 private:
  // Wrapping the text in the name of the operation shows which method a field went through and
  // exactly what it was given. Nested calls show as nested names.
  static std::string tag(std::string_view op, std::string_view t) { return fmt::format("{}({})", op, t); }
};

TEST_F(StatusView, AnonymizedFields) {
  TaggingAnonymizer a;
  pb::InfoResponse r = seeded();
  // The anonymizer is passed by pointer and works on the finished record, so devices are already
  // filtered and sorted when it sees them.
  OutputOverview o = ConvertToStatusOutputOverview(&r, &a, {}, "work");
  EXPECT_EQ(o.ProfileName, "work");
  EXPECT_EQ(o.IP, "ip(100.64.0.1/16)");
  EXPECT_EQ(o.FQDN, "dom(me.vl.example)");
  // Public keys, like the profile name above, are left alone.
  EXPECT_EQ(o.PubKey, "key-me");
  EXPECT_EQ(o.Networks, (std::vector<std::string>{"route(10.1.0.0/24)", "route(10.0.0.0/24)"}));
  EXPECT_EQ(o.ManagementState.URL, "uri(https://control.example.com:443)");
  EXPECT_EQ(o.SignalState.Error, "str(dial <tcp> & timeout)");
  EXPECT_EQ(o.ForwardingError, "str(open /proc/sys/net/ipv4/ip_forward: read-only file system)");
  EXPECT_EQ(o.Relays.Details[1].URI, "uri(turn:turn.example.com:3478)");
  EXPECT_EQ(o.Relays.Details[1].Error, "str(no allocation)");
  // The port is split off first and put back afterwards, so the anonymizer gets a bare address and
  // the result can still be read as address and port.
  EXPECT_EQ(o.NSServerGroups[0].Servers, std::vector<std::string>{"ip(192.0.2.53):53"});
  EXPECT_EQ(o.NSServerGroups[0].Domains, (std::vector<std::string>{"dom(corp.example)", "dom(lab.example)"}));
  // The errors of nameserver groups stay as they are, whereas those of links and relays go through
  // the text replacement.
  EXPECT_EQ(o.NSServerGroups[1].Error, "  refused\n");
  // Index 2 is web-a, because the sorted order is .2, .9, .10, fd00::1.
  const auto& web = o.Peers.Details[2];
  // The tunnel address of a device is kept, while this device's own address above is passed to the
  // anonymizer.
  EXPECT_EQ(web.IP, "100.64.0.10");
  EXPECT_EQ(web.FQDN, "dom(web-a.vl.example)");
  EXPECT_EQ(web.IceCandidateEndpoint.Local, "ip(192.0.2.1):51820");
  EXPECT_EQ(web.IceCandidateType.Remote, "srflx");
  // An empty relay address is passed on like any other, so an implementation must cope with empty
  // text.
  EXPECT_EQ(web.RelayAddress, "uri()");
  // Networks of a device go through two replacements, the address first and the route around it.
  // This device's own networks above go through the route replacement only.
  EXPECT_EQ(web.Networks[0], "route(ip(192.168.5.0/24))");
  const auto& ev = o.Events[0];
  EXPECT_EQ(ev.Message, "str(upstream 192.0.2.53 is slow)");
  EXPECT_EQ(ev.UserMessage, "str(DNS is slow)");
  // Attribute values are replaced under their original names, so they can still be looked up by
  // "zone".
  EXPECT_EQ(ev.Metadata.at("zone"), "str(corp.example)");
  EXPECT_EQ(ev.ID, "ev-1");
  EXPECT_EQ(o.Warnings[0].Network, "route(100.64.0.0/24)");
  EXPECT_EQ(o.Warnings[0].Interface, "eth1");
  EXPECT_EQ(o.Warnings[0].Message, "str(eth1 uses 100.64.0.0/24 inside the tunnel range)");
}

// Arbitrary texts come back from a YAML reader as they went in.
TEST_F(StatusView, YAMLTextsReadBack) {
  // Texts that mean something to YAML: empty ones, words and numbers of other types, indicator
  // characters at the start, outer spaces, control characters and bytes that are not UTF-8.
  // "2026-03-05" and "ok text" can stay plain.
  const std::vector<std::string> texts = {"", "true", "no", "null", "~", "1.5", "12", "0x1f", "1e3", "-", "- x",
                                          "a: b", "a:", "#x", "x #y", "'q'", "\"q\"", "@at", "`b`", "%p", "&a",
                                          "*a", "!t", "|", ">", "[x]", "{x}", ",", "?", "? x", " lead", "trail ",
                                          "tab\there", "line\nbreak", "ünïcode", "\xff\xfe", "12:30", "0o17",
                                          ".inf", "2026-03-05", "ok text"};
  OutputOverview o;
  // The networks are used because they are written as a plain list of texts, so each entry passes
  // through the quoting rules alone.
  for (const auto& t : texts) o.Networks.push_back(t);
  const YAML::Node doc = YAML::Load(*ParseToYAML(o));
  ASSERT_EQ(doc["routes"].size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    // The two invalid bytes each become one replacement character. This is the only entry that
    // does not come back unchanged.
    const std::string want = IsValidUTF8(texts[i]) ? texts[i] : "\uFFFD\uFFFD";
    // Reading as a string would also succeed for an unquoted 12 or true, which is why the tags are
    // checked separately below.
    EXPECT_EQ(doc["routes"][i].as<std::string>(), want) << i;
  }
  // Texts a reader would take for another type are quoted.
  const std::set<std::string> typed = {"", "true", "no", "null", "~", "1.5", "12", "0x1f", "1e3", "12:30", "0o17",
                                       ".inf"};
  for (size_t i = 0; i < texts.size(); ++i) {
    if (typed.contains(texts[i])) {
      // The reader gives quoted scalars the tag "!" and plain ones "?", so the tag shows the
      // quotes that the value itself no longer does.
      EXPECT_EQ(doc["routes"][i].Tag(), "!") << texts[i];
    }
  }
}

// Texts from outside with terminal controls in every field: the text forms
// show them escaped, so none reaches the terminal and none starts a line.
TEST_F(StatusView, TextFormsEscapeControls) {
  // A title change, a screen clear, both line breaks, a delete and the control U+009B as its two
  // UTF-8 bytes. The literal is split before "1m" because a hex escape takes all hex digits that
  // follow and would swallow the 1.
  const std::string bad = "X\x1b]0;t\a\x1b[2J\rY\nZ\xc2\x9b" "1m\x7f";
  // Takes pointers so that one call can overwrite many fields of a record in place. A text field
  // added later has to be added to these lists to be covered.
  auto all = [&](std::vector<std::string*> fields) {
    for (std::string* f : fields) *f = bad;
  };
  OutputOverview o;
  all({&o.ProfileName, &o.DaemonVersion, &o.IP, &o.FQDN, &o.PubKey, &o.ManagementState.URL, &o.ManagementState.Error,
       &o.SignalState.URL, &o.SignalState.Error, &o.ForwardingError, &o.AccountEmail});
  o.Networks = {bad};
  // Relay and nameserver entries are filled by member order: the flag between the texts is the
  // available or enabled state, left false so that the errors are shown.
  o.Relays.Details = {{bad, false, bad}};
  o.NSServerGroups = {{{bad}, {bad}, false, bad}};
  PeerStateDetailOutput p;
  all({&p.IP, &p.FQDN, &p.PubKey, &p.Status, &p.ConnType, &p.IceCandidateType.Local, &p.IceCandidateType.Remote,
       &p.IceCandidateEndpoint.Local, &p.IceCandidateEndpoint.Remote, &p.RelayAddress});
  p.Networks = {bad};
  o.Peers.Details = {p};
  SystemEventOutput e;
  all({&e.ID, &e.Severity, &e.Category, &e.UserMessage, &e.Message});
  e.Metadata = {{bad, bad}};
  o.Events = {e};
  NetworkWarningOutput w;
  all({&w.Kind, &w.Network, &w.Interface, &w.Range, &w.Message});
  o.Warnings = {w};
  // Short and long general forms are both needed, since the flags decide which fields are printed
  // at all.
  for (const std::string& out : {ParseGeneralSummary(o, false, false, false), ParseGeneralSummary(o, true, true, true),
                                 ParseToFullDetailSummary(o, Time::UTC(kNow, 0))}) {
    for (size_t i = 0; i < out.size(); ++i) {
      const auto c = static_cast<unsigned char>(out[i]);
      // Only the line break is allowed below 0x20. Bytes 0x80 to 0x9f also occur inside ordinary
      // characters, so they count as controls only right after 0xc2, where they form U+0080 to
      // U+009F.
      ASSERT_FALSE((c < 0x20 && c != '\n') || c == 0x7f || (c == 0xc2 && i + 1 < out.size() &&
                                                            static_cast<unsigned char>(out[i + 1]) < 0xa0))
          << "control at " << i << " in\n" << out;
    }
    // In the seeded text Z follows a line break. If that break got through, Z would start a line
    // and could pass for a line of the report.
    EXPECT_EQ(out.find("\nZ"), std::string::npos) << out;
    // Makes sure the text was really printed in escaped form; the checks above would also pass if
    // the fields were simply dropped.
    EXPECT_NE(out.find(R"(X\x1b]0;t\a\x1b[2J\rY\nZ\u009b1m\x7f)"), std::string::npos) << out;
  }
}

// Very long texts: a number of 40,000 digits stays a quoted text, and an
// attribute key too long to be an implicit key is written in the explicit
// form; both read back.
TEST_F(StatusView, YAMLLongTexts) {
  // Far over the 256 characters up to which the number pattern is tried, so only the first
  // character decides about the quotes.
  const std::string digits(40000, '7');
  // The final control character forces quotes and becomes a six-character escape. With 1100
  // letters and two quotes the written key is 1108 characters, over the limit for the short form.
  const std::string longKey = std::string(1100, 'k') + "\x01";  // quotes to over 1,024 characters
  OutputOverview o;
  // The second text begins with a letter and so may stay plain at the same length.
  o.Networks = {digits, "x" + digits};
  SystemEventOutput e;
  e.Metadata = {{longKey, "v"}, {"short", digits}};
  o.Events = {e};
  const std::string y = *ParseToYAML(o);
  // Ten spaces: the event's keys stand in column 6 and its attributes four further in. The long
  // key sorts before "short" and so comes first in the map.
  EXPECT_NE(y.find("\n          ? \"" + std::string(1100, 'k')), std::string::npos);
  const YAML::Node doc = YAML::Load(y);
  EXPECT_EQ(doc["routes"][0].as<std::string>(), digits);
  EXPECT_EQ(doc["routes"][0].Tag(), "!");
  EXPECT_EQ(doc["routes"][1].as<std::string>(), "x" + digits);
  // Looking the value up by the full key shows that the explicit form gives back both, including
  // the control character.
  EXPECT_EQ(doc["eventLog"][0]["attrs"][longKey].as<std::string>(), "v");
  EXPECT_EQ(doc["eventLog"][0]["attrs"]["short"].as<std::string>(), digits);
}

// With the real anonymizer: one domain gets one replacement throughout the
// record, and the agent's own, private and tunnel addresses stay.
class RedactAnonymizer : public Anonymizer {
 public:
  // The five calls go to one shared member, so a replacement made through one of them can turn up
  // again in another. The test below depends on that.
  std::string AnonymizeIPString(std::string_view t) override { return a_.AnonymizeIPString(t); }
  std::string AnonymizeDomain(std::string_view t) override { return a_.AnonymizeDomain(t); }
  std::string AnonymizeURI(std::string_view t) override { return a_.AnonymizeURI(t); }
  std::string AnonymizeRoute(std::string_view t) override { return a_.AnonymizeRoute(t); }
  std::string AnonymizeString(std::string_view t) override { return a_.AnonymizeString(t); }

 private:
  diagnose::redact::Anonymizer a_;
};

TEST_F(StatusView, AnonymizedConsistently) {
  RedactAnonymizer a;
  pb::InfoResponse r = seeded();
  // The domain is put inside a sentence, to check that free text gets the same replacement as the
  // field that holds only the domain.
  r.mutable_detail()->mutable_recent_events(0)->set_details("lookup in corp.example failed");
  // An added third group with IPv6 servers, two in brackets with a port. The group before it keeps
  // its index.
  auto* v6 = r.mutable_detail()->add_dns_server_groups();
  v6->add_server_addresses("[2001:db8::53]:53");
  v6->add_server_addresses("[fe80::1%eth0]:53");
  v6->add_server_addresses("2001:db8::9");  // no port: left as it is
  const OutputOverview o = ConvertToStatusOutputOverview(&r, &a, {}, "work");
  // The replacement is read from the record and only its shape is checked. The later lines compare
  // with this value and so test that it is the same everywhere.
  const std::string zone = o.NSServerGroups[0].Domains[0];
  ASSERT_TRUE(zone.starts_with("anon-") && zone.ends_with(".domain")) << zone;
  EXPECT_EQ(o.Events[0].Message, "lookup in " + zone + " failed");
  EXPECT_EQ(o.Events[0].Metadata.at("zone"), zone);
  const auto& web = o.Peers.Details[2];
  EXPECT_EQ(web.IP, "100.64.0.10");
  // Replacement addresses are numbered as they are first met: the two endpoints of this device get
  // .0 and .1, the DNS server .2. Walking the record in another order would change these numbers.
  EXPECT_EQ(web.IceCandidateEndpoint.Local, "198.51.100.0:51820");
  EXPECT_EQ(web.IceCandidateEndpoint.Remote, "198.51.100.1:4000");
  EXPECT_EQ(web.Networks, (std::vector<std::string>{"192.168.5.0/24", "192.168.4.0/24"}));
  EXPECT_EQ(o.NSServerGroups[1].Servers, (std::vector<std::string>{"8.8.8.8:53", "8.8.4.4:53"}));
  // The brackets must survive, or the port could not be told from the address. The link-local
  // address with its zone is kept as it is.
  EXPECT_EQ(o.NSServerGroups[2].Servers, (std::vector<std::string>{"[100::]:53", "[fe80::1%eth0]:53", "2001:db8::9"}));
  // Also the server address of the first nameserver group, so both places must show the same
  // replacement: here alone, there with its port.
  EXPECT_EQ(o.Events[0].Metadata.at("upstream"), "198.51.100.2");
  EXPECT_EQ(o.NSServerGroups[0].Servers[0], "198.51.100.2:53");
  EXPECT_EQ(o.IP, "100.64.0.1/16");
  EXPECT_EQ(o.Warnings[0].Range, "100.64.0.0/10");
  // Only the domain part of the URL is replaced; the scheme and the "control" label stay, as the
  // next check shows.
  EXPECT_EQ(o.ManagementState.URL.find("example.com"), std::string::npos) << o.ManagementState.URL;
  EXPECT_TRUE(o.ManagementState.URL.starts_with("https://control.anon-")) << o.ManagementState.URL;
  EXPECT_EQ(o.PubKey, "key-me");
}

}  // namespace
}  // namespace vl::statusview
