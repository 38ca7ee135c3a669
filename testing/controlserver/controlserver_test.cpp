// The test control server's network mode, spoken to over gRPC with sealed
// requests as a device would.
#include "testing/controlserver/controlserver.h"

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <variant>

#include "control.grpc.pb.h"

namespace vl::controlserver {
namespace {

// The one enrollment key of these tests: StartNetwork adds it to the server and Device::Register
// sends it, so a registration refused here has another cause than the key.
constexpr char kKey[] = "a2c8e7f0-1b2c-4d5e-8f90-123456789abc";

// One device: its key, a registration and an open update stream.
class Device {
 public:
  // Reads the server's address once, so the tests build a device only after Start() has succeeded
  // or been expected to. The server is held by reference and must outlive the device; declaring it
  // first in each test gives that order.
  Device(const ControlServer& srv, std::string hostname)
      : srv_(srv),
        hostname_(std::move(hostname)),
        stub_(pb::ControlService::NewStub(grpc::CreateChannel(srv.Address(), grpc::InsecureChannelCredentials()))) {}
  // Finish() waits for the call to end, and the server keeps an update stream open, so the cancel
  // has to come first or the destructor could hang. A device that did not subscribe has nothing to
  // end.
  ~Device() {
    if (stream_) {
      ctx_.TryCancel();
      stream_->Finish().ok();
    }
  }

  // This string is the device's identity throughout: the sender of its envelopes, its tunnel key
  // in maps, and the argument of server calls such as Approve.
  std::string Key() const { return cryptobox::KeyToBase64(cryptobox::PublicKey(key_)); }

  // Registers with the enrollment key; the login answer, or the failure's code.
  std::variant<pb::AuthenticateResponse, grpc::StatusCode> Register(const std::string& sshKey = "") {
    pb::AuthenticateRequest req;
    req.set_enrollment_key(kKey);
    // The name goes out exactly as given, even when empty; making a valid DNS name of it is left
    // to the server.
    req.mutable_device_info()->set_device_name(hostname_);
    // The tunnel key is the same key that seals the envelope, so the server knows a device by one
    // key in both places.
    req.mutable_device_keys()->set_tunnel_key(Key());
    req.mutable_device_keys()->set_ssh_key(sshKey);
    grpc::ClientContext ctx;
    pb::SealedEnvelope resp;
    grpc::Status st = stub_->Authenticate(&ctx, seal(req), &resp);
    // A failed call carries no sealed answer to open, so its code is returned first. Tests tell
    // the outcomes apart with holds_alternative.
    if (!st.ok()) return st.error_code();
    pb::AuthenticateResponse answer;
    // EXPECT instead of ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(open(resp, answer));
    return answer;
  }

  void Deregister() {
    grpc::ClientContext ctx;
    pb::SealedEnvelope resp;
    // A failure here returns from this helper alone; the calling test goes on.
    ASSERT_TRUE(stub_->Deregister(&ctx, seal(pb::DeregisterRequest()), &resp).ok());
  }

  void Subscribe() {
    // A ClientContext serves a single call, so a device can subscribe once. The context is a
    // member because it has to live as long as the stream, unlike the local ones of the unary
    // calls.
    stream_ = stub_->Subscribe(&ctx_, seal(pb::DeviceStateRequest()));
  }

  // The next update on the stream.
  pb::DeviceStateUpdate NextUpdate() {
    pb::SealedEnvelope env;
    // Read blocks until a message arrives or the stream ends. A test that reads more updates than
    // the server sends therefore hangs instead of failing, and one that reads too few compares an
    // older map at its next read.
    if (!stream_->Read(&env)) {
      ADD_FAILURE() << hostname_ << ": the stream ended";
      return {};
    }
    pb::DeviceStateUpdate u;
    EXPECT_TRUE(open(env, u));
    return u;
  }

  // The next map on the stream.
  pb::NetworkSnapshot NextMap() { return NextUpdate().snapshot(); }

 private:
  // Encrypts to the server's public key with the device's private key. The sender key travels
  // unencrypted beside the ciphertext, since the receiver needs it to pick the key to decrypt
  // with.
  pb::SealedEnvelope seal(const google::protobuf::Message& m) const {
    pb::SealedEnvelope env;
    env.set_sender_key(Key());
    env.set_ciphertext(*cryptobox::EncryptMessage(srv_.PublicKey(), key_, m));
    return env;
  }
  // Decrypts with the server's key known beforehand, not with the sender key the envelope names,
  // so an answer sealed by another key does not open.
  bool open(const pb::SealedEnvelope& env, google::protobuf::Message& out) const {
    return cryptobox::DecryptMessage(srv_.PublicKey(), key_, env.ciphertext(), out).has_value();
  }

  const ControlServer& srv_;
  const std::string hostname_;
  // Made anew for each Device, so two devices with the same hostname are still different devices
  // to the server.
  const cryptobox::Key key_ = cryptobox::NewPrivateKey();
  std::unique_ptr<pb::ControlService::Stub> stub_;
  // Declared before stream_ so that it is destroyed after it: members go in reverse order, and the
  // stream uses this context.
  grpc::ClientContext ctx_;
  // Null until Subscribe(), which is how the destructor knows whether there is a call to end.
  std::unique_ptr<grpc::ClientReader<pb::SealedEnvelope>> stream_;
};

// "key address name" of each peer in a map, in its order.
std::vector<std::string> Peers(const pb::NetworkSnapshot& m) {
  std::vector<std::string> out;
  for (const auto& d : m.reachable_devices()) {
    // Each peer is expected to have exactly one prefix, its own address. The check does not stop
    // the loop, so the line below still guards against an empty list before taking element 0.
    EXPECT_EQ(d.allowed_prefixes_size(), 1);
    out.push_back(d.tunnel_key() + " " + (d.allowed_prefixes().empty() ? "" : d.allowed_prefixes(0)) + " " +
                  d.dns_name());
  }
  return out;
}

// Policy::AllowAll() is the default so that devices see each other unless a test says otherwise. A
// failed start is recorded as a test failure, but the server is still returned.
std::unique_ptr<ControlServer> StartNetwork(const std::string& range, Policy policy = Policy::AllowAll(),
                                            bool sshConsole = false) {
  Options o;
  o.sshConsole = sshConsole;
  o.network = range;
  o.policy = std::move(policy);
  // Nothing in these tests connects to this address; it is there to be found again in the login
  // answer.
  o.rendezvousAddress = "127.0.0.1:10000";
  o.stunServers = {"stun:127.0.0.1:3478"};
  auto srv = std::make_unique<ControlServer>(o);
  srv->AddEnrollmentKey(kKey);
  EXPECT_TRUE(srv->Start());
  return srv;
}

TEST(NetworkMode, DevicesGetAddressesAndMapsListingEveryOtherDevice) {
  auto srv = StartNetwork("100.64.7.0/24");
  // The three names cover the cases of DNS naming: "Alpha Box.lan" becomes alpha-box, "alpha-box"
  // then collides and becomes alpha-box-2, and an empty name becomes device.
  Device a(*srv, "Alpha Box.lan"), b(*srv, "alpha-box"), c(*srv, "");

  auto login = a.Register();
  ASSERT_TRUE(std::holds_alternative<pb::AuthenticateResponse>(login));
  const auto& cfg = std::get<pb::AuthenticateResponse>(login).device_config();
  // A device's own address carries the length of the network, /24, while peers are listed with
  // /32, the single host.
  EXPECT_EQ(cfg.tunnel_address(), "100.64.7.1/24");
  EXPECT_EQ(cfg.dns_name(), "alpha-box.vl.internal");
  EXPECT_EQ(std::get<pb::AuthenticateResponse>(login).service_endpoints().rendezvous_endpoint().address(),
            "127.0.0.1:10000");

  // The first map arrives on subscribing, without any change on the server; later ones follow
  // changes.
  a.Subscribe();
  pb::NetworkSnapshot alone = a.NextMap();
  EXPECT_TRUE(alone.no_other_devices());
  EXPECT_TRUE(alone.reachable_devices().empty());
  EXPECT_EQ(alone.device_config().tunnel_address(), "100.64.7.1/24");

  // A second device: the first one's open stream learns of it, and the
  // newcomer's first map lists the first. A taken name gets a suffix.
  ASSERT_TRUE(std::holds_alternative<pb::AuthenticateResponse>(b.Register()));
  pb::NetworkSnapshot aSeesB = a.NextMap();
  // Revisions have to rise strictly, since an agent skips a map that is not newer than the one it
  // holds.
  EXPECT_GT(aSeesB.revision(), alone.revision());
  EXPECT_FALSE(aSeesB.no_other_devices());
  EXPECT_EQ(Peers(aSeesB), (std::vector<std::string>{b.Key() + " 100.64.7.2/32 alpha-box-2.vl.internal"}));
  b.Subscribe();
  pb::NetworkSnapshot bSeesA = b.NextMap();
  EXPECT_EQ(bSeesA.device_config().tunnel_address(), "100.64.7.2/24");
  EXPECT_EQ(Peers(bSeesA), (std::vector<std::string>{a.Key() + " 100.64.7.1/32 alpha-box.vl.internal"}));

  // A third appears in both maps, with the next address.
  ASSERT_TRUE(std::holds_alternative<pb::AuthenticateResponse>(c.Register()));
  // Device c does not subscribe: registering alone is enough to put it into the maps of the
  // others.
  const std::string cPeer = c.Key() + " 100.64.7.3/32 device.vl.internal";
  EXPECT_EQ(Peers(a.NextMap()), (std::vector<std::string>{b.Key() + " 100.64.7.2/32 alpha-box-2.vl.internal", cPeer}));
  EXPECT_EQ(Peers(b.NextMap()), (std::vector<std::string>{a.Key() + " 100.64.7.1/32 alpha-box.vl.internal", cPeer}));

  // A device that leaves is gone from the others' maps...
  b.Deregister();
  pb::NetworkSnapshot aAfter = a.NextMap();
  EXPECT_EQ(Peers(aAfter), (std::vector<std::string>{cPeer}));
  EXPECT_EQ(aAfter.device_config().tunnel_address(), "100.64.7.1/24");
  // ...and its address is free again: the next device takes the lowest free
  // host.
  Device d(*srv, "delta");
  auto dl = d.Register();
  ASSERT_TRUE(std::holds_alternative<pb::AuthenticateResponse>(dl));
  // At this point .1 belongs to a and .3 to c, so the freed .2 is the lowest host, and .4 would
  // mean the address was not given back.
  EXPECT_EQ(std::get<pb::AuthenticateResponse>(dl).device_config().tunnel_address(), "100.64.7.2/24");
  // Devices a, c and d; b has left.
  EXPECT_EQ(srv->NetworkDevices().size(), 3u);
}

// A restarted server that takes back its devices serves them as before: the
// address and name they had, no new registration, and newcomers around them.
TEST(NetworkMode, RestoredDevicesKeepTheirAddressAndName) {
  auto srv = StartNetwork("100.64.7.0/24");
  Device a(*srv, "alpha"), b(*srv, "beta");
  // Device a does not call Register() in this test. Restoring it by key is enough for its
  // subscription to be served.
  srv->RestoreNetworkDevice({a.Key(), "100.64.7.1", "alpha.vl.internal"});
  // Neither the address .9 nor the name "other" may show up in the map below: the second call must
  // not change part of the entry.
  srv->RestoreNetworkDevice({a.Key(), "100.64.7.9", "other.vl.internal"});  // held already: ignored
  a.Subscribe();
  pb::NetworkSnapshot first = a.NextMap();
  EXPECT_EQ(first.device_config().tunnel_address(), "100.64.7.1/24");
  EXPECT_EQ(first.device_config().dns_name(), "alpha.vl.internal");

  auto login = b.Register();
  ASSERT_TRUE(std::holds_alternative<pb::AuthenticateResponse>(login));
  // The restored device occupies .1, so the newcomer gets the next host, as if a had registered.
  EXPECT_EQ(std::get<pb::AuthenticateResponse>(login).device_config().tunnel_address(), "100.64.7.2/24");
  EXPECT_EQ(Peers(a.NextMap()), (std::vector<std::string>{b.Key() + " 100.64.7.2/32 beta.vl.internal"}));

  // Its maps go on above the revisions of its run before, or an agent that
  // holds a newer one would skip them all.
  srv->ContinueRevisionsAbove(first.revision() + 1000);
  srv->ContinueRevisionsAbove(5);  // never back
  // The policy is the same as before; setting it serves to send a new map whose revision can be
  // checked.
  srv->SetPolicy(Policy::AllowAll());
  EXPECT_GT(a.NextMap().revision(), first.revision() + 1000);
}

TEST(NetworkMode, SSHConsoleCarriesEachPeersKeyOrTheOneAnnouncedInstead) {
  auto srv = StartNetwork("100.64.9.0/24", Policy::AllowAll(), true);
  Device a(*srv, "alpha"), b(*srv, "beta");
  ASSERT_TRUE(std::holds_alternative<pb::AuthenticateResponse>(a.Register("ssh-ed25519 AAAA-alpha")));
  a.Subscribe();
  pb::NetworkSnapshot alone = a.NextMap();
  EXPECT_TRUE(alone.device_config().ssh_console().enabled());
  ASSERT_TRUE(std::holds_alternative<pb::AuthenticateResponse>(b.Register("ssh-ed25519 AAAA-beta")));
  // Formats the one peer's SSH state for comparison. The "(no peer)" text keeps an empty map from
  // being indexed, and it is wrapped in std::string because both returns of the lambda must have
  // the same type.
  const auto sshOfPeer = [](const pb::NetworkSnapshot& m) {
    EXPECT_EQ(m.reachable_devices_size(), 1);
    if (m.reachable_devices().empty()) return std::string("(no peer)");
    const auto& c = m.reachable_devices(0).ssh_console();
    return fmt::format("{} {}", c.enabled(), c.ssh_key());
  };
  EXPECT_EQ(sshOfPeer(a.NextMap()), "true ssh-ed25519 AAAA-beta");
  b.Subscribe();
  EXPECT_EQ(sshOfPeer(b.NextMap()), "true ssh-ed25519 AAAA-alpha");

  // A key announced instead reaches the others; clearing it restores the sent one.
  srv->AnnounceSSHKey(b.Key(), "ssh-ed25519 AAAA-wrong");
  EXPECT_EQ(sshOfPeer(a.NextMap()), "true ssh-ed25519 AAAA-wrong");
  // The announcement sent b a map as well; this takes it off the stream.
  b.NextMap();
  srv->AnnounceSSHKey(b.Key(), "");
  EXPECT_EQ(sshOfPeer(a.NextMap()), "true ssh-ed25519 AAAA-beta");

  // Without the option the maps say nothing of SSH.
  auto off = StartNetwork("100.64.10.0/24");
  Device c(*off, "gamma"), d(*off, "delta");
  ASSERT_TRUE(std::holds_alternative<pb::AuthenticateResponse>(c.Register("ssh-ed25519 AAAA-gamma")));
  ASSERT_TRUE(std::holds_alternative<pb::AuthenticateResponse>(d.Register("ssh-ed25519 AAAA-delta")));
  c.Subscribe();
  pb::NetworkSnapshot plain = c.NextMap();
  // The field is absent, not merely disabled.
  EXPECT_FALSE(plain.device_config().has_ssh_console());
  // An unset message reads as its defaults, false and an empty key, hence the trailing space.
  EXPECT_EQ(sshOfPeer(plain), "false ");
}

TEST(NetworkMode, DevicesWaitingForApprovalAreLeftOutOfMaps) {
  auto srv = StartNetwork("100.64.0.0/16");
  Device a(*srv, "a"), b(*srv, "b");
  ASSERT_TRUE(std::holds_alternative<pb::AuthenticateResponse>(a.Register()));
  a.Subscribe();
  EXPECT_TRUE(a.NextMap().no_other_devices());

  // Set after a has joined, so it concerns b alone: a stays approved and is listed to b later on.
  srv->SetApprovalRequired(true);
  auto login = b.Register();
  ASSERT_TRUE(std::holds_alternative<pb::AuthenticateResponse>(login));
  // Waiting for approval is no login failure. The call succeeds, and the state is told by a flag
  // in the device's configuration, here and in its maps.
  EXPECT_TRUE(std::get<pb::AuthenticateResponse>(login).device_config().awaiting_approval());
  b.Subscribe();
  EXPECT_TRUE(b.NextMap().device_config().awaiting_approval());
  // The join itself sent a map that does not list b yet.
  EXPECT_TRUE(a.NextMap().reachable_devices().empty());

  srv->Approve(b.Key());
  // Two maps are read from b's stream after the approval: this one for the cleared flag, the next
  // for the peers.
  EXPECT_FALSE(b.NextMap().device_config().awaiting_approval());
  EXPECT_EQ(Peers(b.NextMap()), (std::vector<std::string>{a.Key() + " 100.64.0.1/32 a.vl.internal"}));
  EXPECT_EQ(Peers(a.NextMap()), (std::vector<std::string>{b.Key() + " 100.64.0.2/32 b.vl.internal"}));
}

// "<direction> <peer> <protocol> <port>" of each filter rule.
std::vector<std::string> FilterRules(const pb::NetworkSnapshot& m) {
  std::vector<std::string> out;
  for (const auto& r : m.filter_rules()) {
    out.push_back(fmt::format("{} {} {} {}", r.traffic_direction() == pb::TRAFFIC_DIRECTION_INBOUND ? "in" : "out",
                              r.device_ip(), pb::TrafficProtocol_Name(r.ip_protocol()), r.single_port()));
  }
  return out;
}

TEST(NetworkMode, MapsCarryThePolicysRules) {
  auto policy = Policy::Parse("allow alpha -> beta tcp 22\nallow alpha -> beta icmp\n");
  ASSERT_TRUE(policy);
  auto srv = StartNetwork("100.64.0.0/16", *policy);
  Device a(*srv, "alpha"), b(*srv, "beta");
  ASSERT_TRUE(std::holds_alternative<pb::AuthenticateResponse>(a.Register()));
  ASSERT_TRUE(std::holds_alternative<pb::AuthenticateResponse>(b.Register()));
  // The map is read at beta, the target of both rules, so "alpha -> beta" appears as inbound from
  // alpha's address, 100.64.0.1.
  b.Subscribe();
  const pb::NetworkSnapshot m = b.NextMap();
  EXPECT_EQ(FilterRules(m), (std::vector<std::string>{"in 100.64.0.1 TRAFFIC_PROTOCOL_TCP 22",
                                                      "in 100.64.0.1 TRAFFIC_PROTOCOL_ICMP "}));
  EXPECT_FALSE(m.no_filter_rules());

  // A new policy reaches every open stream at once.
  auto other = Policy::Parse("allow beta -> alpha udp 53");
  ASSERT_TRUE(other);
  srv->SetPolicy(*other);
  // Now beta is the source, so the same peer address appears in an outbound rule.
  EXPECT_EQ(FilterRules(b.NextMap()), (std::vector<std::string>{"out 100.64.0.1 TRAFFIC_PROTOCOL_UDP 53"}));
  // An empty policy allows nothing, which the map states with a flag of its own, so that an empty
  // rule list is not left to interpretation.
  srv->SetPolicy(Policy());
  EXPECT_TRUE(b.NextMap().no_filter_rules());

  // Without a policy every device may reach every other.
  auto open = StartNetwork("100.64.0.0/16");
  Device c(*open, "c"), d(*open, "d");
  ASSERT_TRUE(std::holds_alternative<pb::AuthenticateResponse>(c.Register()));
  ASSERT_TRUE(std::holds_alternative<pb::AuthenticateResponse>(d.Register()));
  c.Subscribe();
  // AllowAll yields two rules for a peer, one per direction, for any protocol and without a port.
  EXPECT_EQ(FilterRules(c.NextMap()),
            (std::vector<std::string>{"in 100.64.0.2 TRAFFIC_PROTOCOL_ANY ", "out 100.64.0.2 TRAFFIC_PROTOCOL_ANY "}));
}

// Builds its server by hand because StartNetwork has no parameters for relays.
TEST(NetworkMode, MapsCarryTheRelaysOfTheLoginAnswer) {
  Options o;
  o.network = "100.64.0.0/16";
  o.stunServers = {"stun:127.0.0.1:3478"};
  o.relayURLs = {"rels://127.0.0.1:8443"};
  o.relayTokenKey = std::string(64, 'a');
  ControlServer srv(o);
  srv.AddEnrollmentKey(kKey);
  ASSERT_TRUE(srv.Start());
  Device a(srv, "alpha");
  auto login = a.Register();
  ASSERT_TRUE(std::holds_alternative<pb::AuthenticateResponse>(login));
  const auto& relay = std::get<pb::AuthenticateResponse>(login).service_endpoints().relay_endpoint();
  a.Subscribe();
  // NextUpdate() is used because the endpoints sit beside the snapshot in the update, not inside
  // it. The value is copied, as the update is a temporary that is gone after this statement.
  const pb::RelayEndpoint inMap = a.NextUpdate().service_endpoints().relay_endpoint();
  EXPECT_EQ(std::vector<std::string>(inMap.urls().begin(), inMap.urls().end()),
            std::vector<std::string>{"rels://127.0.0.1:8443"});
  // The map has to repeat the very credentials of the login answer, payload and signature alike.
  EXPECT_EQ(inMap.auth_payload(), relay.auth_payload());
  EXPECT_EQ(inMap.auth_signature(), relay.auth_signature());
}

TEST(NetworkMode, MapsNameTheFlowCollector) {
  auto srv = StartNetwork("100.64.0.0/16");
  Device a(*srv, "alpha");
  ASSERT_TRUE(std::holds_alternative<pb::AuthenticateResponse>(a.Register()));
  a.Subscribe();
  EXPECT_FALSE(a.NextUpdate().service_endpoints().has_flow_log_endpoint());

  FlowLogs f;
  f.url = "http://127.0.0.1:4000";
  f.tokenPayload = "payload";
  f.tokenSignature = "sig";
  // Not a whole number of seconds, to check the split into the message's two fields: 1500 ms is 1
  // s and 500000000 ns.
  f.interval = std::chrono::milliseconds(1500);
  f.collectDNS = true;
  srv->SetFlowLogs(f);
  const pb::FlowLogEndpoint got = a.NextUpdate().service_endpoints().flow_log_endpoint();
  EXPECT_EQ(got.url(), "http://127.0.0.1:4000");
  EXPECT_EQ(got.auth_payload(), "payload");
  EXPECT_EQ(got.auth_signature(), "sig");
  EXPECT_EQ(got.report_interval().seconds(), 1);
  EXPECT_EQ(got.report_interval().nanos(), 500000000);
  EXPECT_TRUE(got.enabled());
  EXPECT_TRUE(got.include_counters());
  EXPECT_TRUE(got.collect_dns_events());
  EXPECT_FALSE(got.collect_on_exit_nodes());

  // Taking the collector away also sends an update, in which the endpoint is absent again.
  srv->SetFlowLogs(std::nullopt);
  EXPECT_FALSE(a.NextUpdate().service_endpoints().has_flow_log_endpoint());
}

// "name type class ttl rdata" of each record of each private zone.
std::vector<std::string> ZoneRecords(const pb::NetworkSnapshot& m) {
  std::vector<std::string> out;
  for (const auto& z : m.dns_settings().private_zones()) {
    for (const auto& r : z.entries())
      out.push_back(fmt::format("{} {} {} {} {} {}", z.domain(), r.name(), r.type(), r.class_(), r.ttl(), r.rdata()));
  }
  return out;
}

TEST(NetworkMode, MapsCarryTheZoneOfEveryDeviceAndTheNameServerGroups) {
  auto srv = StartNetwork("100.64.0.0/16");
  Device a(*srv, "alpha"), b(*srv, "beta");
  ASSERT_TRUE(std::holds_alternative<pb::AuthenticateResponse>(a.Register()));
  a.Subscribe();
  EXPECT_FALSE(a.NextMap().has_dns_settings());
  ASSERT_TRUE(std::holds_alternative<pb::AuthenticateResponse>(b.Register()));
  // Takes the map sent for b's registration off the stream, so that the next one read is the one
  // after SetDNS.
  a.NextMap();

  DNSSettings dns;
  dns.extraRecords = {"www.vl.internal CNAME alpha.vl.internal"};
  auto corp = ParseDNSGroup("corp.example,lab.example=10.88.0.1:5300");
  auto all = ParseDNSGroup("catch-all=10.88.0.1");
  ASSERT_TRUE(corp && all);
  dns.groups = {*corp, *all};
  srv->SetDNS(dns);
  const pb::NetworkSnapshot m = a.NextMap();
  EXPECT_TRUE(m.dns_settings().enabled());
  // Device records come first, then the extra ones. Record names gain a final dot, while the
  // CNAME's target stays as it was written.
  EXPECT_EQ(ZoneRecords(m), (std::vector<std::string>{"vl.internal alpha.vl.internal. 1 IN 300 100.64.0.1",
                                                      "vl.internal beta.vl.internal. 1 IN 300 100.64.0.2",
                                                      "vl.internal www.vl.internal. 5 IN 300 alpha.vl.internal"}));
  ASSERT_EQ(m.dns_settings().server_groups_size(), 2);
  const auto& g0 = m.dns_settings().server_groups(0);
  EXPECT_FALSE(g0.catch_all());
  EXPECT_EQ(std::vector<std::string>(g0.match_domains().begin(), g0.match_domains().end()),
            (std::vector<std::string>{"corp.example", "lab.example"}));
  ASSERT_EQ(g0.members_size(), 1);
  EXPECT_EQ(fmt::format("{}:{} kind {}", g0.members(0).ip(), g0.members(0).port(), g0.members(0).server_kind()),
            "10.88.0.1:5300 kind 1");
  EXPECT_TRUE(m.dns_settings().server_groups(1).catch_all());
  EXPECT_EQ(m.dns_settings().server_groups(1).members(0).port(), 53);

  // In order: no "=", no domains, no servers, and a server that is no address.
  for (const char* bad : {"corp.example", "=10.0.0.1", "corp.example=", "corp.example=not-an-ip"})
    EXPECT_FALSE(ParseDNSGroup(bad)) << bad;
}

// "<id> <prefix or domains> kind <k> router <alpha|beta|self> metric <m> nat <0|1> net <name> keep <0|1>"
std::vector<std::string> Routes(const pb::NetworkSnapshot& m, const std::string& alphaKey, const std::string& betaKey) {
  std::vector<std::string> out;
  for (const auto& r : m.network_routes()) {
    // Pass an empty betaKey while beta is not registered. A router that matches neither key prints
    // as "?", so it fails the comparison instead of passing unnoticed.
    const std::string router = r.router_key() == alphaKey ? "alpha" : r.router_key() == betaKey ? "beta" : "?";
    const std::string dest = r.domains().empty() ? r.prefix() : fmt::format("{}", fmt::join(r.domains(), ","));
    out.push_back(fmt::format("{} {} kind {} router {} metric {} nat {:d} net {} keep {:d}", r.id(), dest,
                              r.route_kind(), router, r.metric(), r.source_nat(), r.network_name(),
                              r.persist_route()));
  }
  return out;
}

TEST(NetworkMode, MapsCarryTheRoutesOfTheDevicesTheyName) {
  auto srv = StartNetwork("100.64.0.0/16");
  Device a(*srv, "alpha"), b(*srv, "beta");
  ASSERT_TRUE(std::holds_alternative<pb::AuthenticateResponse>(a.Register()));
  a.Subscribe();
  EXPECT_EQ(a.NextMap().network_routes_size(), 0);

  std::vector<NetworkRouteSpec> routes;
  for (const char* text : {"lan 172.31.1.0/24 via beta", "lan6 fd00:1::/64 via 100.64.0.2 metric 10 network lan",
                           "wiki docs.example,wiki.example via beta no-masquerade keep-route",
                           "own 10.9.0.0/16 via alpha.vl.internal", "gone 10.8.0.0/16 via gamma"}) {
    auto r = ParseRoute(text);
    ASSERT_TRUE(r) << text << ": " << r.error().Message();
    routes.push_back(*r);
  }
  srv->SetRoutes(routes);
  // Beta is not yet a device: only alpha's own route is in its map.
  EXPECT_EQ(Routes(a.NextMap(), a.Key(), ""),
            (std::vector<std::string>{"own 10.9.0.0/16 kind 1 router alpha metric 9999 nat 1 net own keep 0"}));

  ASSERT_TRUE(std::holds_alternative<pb::AuthenticateResponse>(b.Register()));
  b.Subscribe();
  // Shows the defaults too: metric 9999, masquerading on, the route's id as network name, and no
  // keeping. The kind is 1 for an IPv4 prefix, 2 for IPv6 and 3 for domains.
  const std::vector<std::string> want = {
      "lan 172.31.1.0/24 kind 1 router beta metric 9999 nat 1 net lan keep 0",
      "lan6 fd00:1::/64 kind 2 router beta metric 10 nat 1 net lan keep 0",
      "wiki docs.example,wiki.example kind 3 router beta metric 9999 nat 0 net wiki keep 1",
      "own 10.9.0.0/16 kind 1 router alpha metric 9999 nat 1 net own keep 0"};
  EXPECT_EQ(Routes(a.NextMap(), a.Key(), b.Key()), want);
  // The routing device's own map lists the routes it serves as well.
  EXPECT_EQ(Routes(b.NextMap(), a.Key(), b.Key()), want);

  // In order: no router, a wrong word for "via", a metric that is no number, an unknown trailing
  // word, and a prefix length beyond IPv4's 32.
  for (const char* bad : {"lan 172.31.1.0/24", "lan 172.31.1.0/24 through beta", "lan 10.0.0.0/8 via b metric x",
                          "lan 10.0.0.0/8 via b extra", "lan 10.0.0.0/33 via b"}) {
    EXPECT_FALSE(ParseRoute(bad)) << bad;
  }
}

TEST(NetworkMode, RangesAndAFullRange) {
  struct Case {
    const char* range;
    bool starts;
  };
  // A /30 is accepted, while a /31, an IPv6 range, an address without a length and plain text make
  // Start() fail.
  for (const Case& c : {Case{"10.0.0.0/30", true}, Case{"10.0.0.0/31", false}, Case{"fd00::/64", false},
                        Case{"100.64.0.0", false}, Case{"not a range", false}}) {
    Options o;
    o.network = c.range;
    ControlServer srv(o);
    EXPECT_EQ(srv.Start().has_value(), c.starts) << c.range;
  }

  // A /30 holds two hosts: the third device is refused and not registered.
  auto srv = StartNetwork("10.0.0.0/30");
  Device a(*srv, "a"), b(*srv, "b"), c(*srv, "c");
  ASSERT_TRUE(std::holds_alternative<pb::AuthenticateResponse>(a.Register()));
  ASSERT_TRUE(std::holds_alternative<pb::AuthenticateResponse>(b.Register()));
  auto third = c.Register();
  ASSERT_TRUE(std::holds_alternative<grpc::StatusCode>(third));
  EXPECT_EQ(std::get<grpc::StatusCode>(third), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_FALSE(srv->IsRegistered(c.Key()));
  EXPECT_EQ(srv->NetworkDevices().size(), 2u);
}

}  // namespace
}  // namespace vl::controlserver
