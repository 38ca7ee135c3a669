// Two peer connections, each with its own tunnel interface in a network
// namespace behind a NAT router, no control server:
//
//   A 192.0.2.2 ─ RA (nft masquerade) 198.51.100.2 ─┐
//                                                    PUB 198.51.100.1 / 203.0.113.1 (coturn as STUN)
//   B 192.0.2.130 ─ RB (nft masquerade) 203.0.113.2 ─┘
//
// The rendezvous server listens on the test process's loopback; so does the
// test relay, behind its QUIC listener, and each side's relay manager
// reaches it over QUIC (its default dial races QUIC against WebSocket; no
// WebSocket listener is up). WireGuard's sockets and TUN devices live in
// the namespaces. Needs root; every namespace goes away with the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "agent/peerconn/peerconn.h"
#include "agent/peerconn/testing/harness.h"
#include "agent/relaylink/relaylink.h"
#include "agent/traversal/ifdiscovery/ifdiscovery.h"
#include "agent/tunnel/iface/iface.h"
#include "platform/core/text.h"
#include "testing/coturn/coturn.h"
#include "testing/netns/netns.h"
#include "testing/relayserver/listeners/listeners.h"
#include "testing/relayserver/relayserver.h"
#include "testing/rendezvousserver/rendezvousserver.h"
#include "testing/tlsca/tlsca.h"

namespace vl::peerconn {
namespace {

using namespace std::chrono_literals;
using netns::Namespace;

// The relay server checks tokens with this key and BringUp mints them with it, so both must use
// the same one.
const std::string kRelayKey = "relay-test-key";

// Runs fn on a short-lived thread inside the namespace.
template <typename F>
void InNamespace(const std::string& ns, F fn) {
  // setns changes the namespace of the calling thread alone. A thread of its own lets the caller,
  // and the rest of the process, stay where they are.
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    // When the namespace cannot be entered, fn is not run and nothing is reported from here.
    // Callers therefore set their result to an error first and let fn overwrite it.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  // Waiting here makes the call synchronous, which is what allows fn and its captured references
  // to live on the caller's stack.
  t.join();
}

// Interface listing of the namespace, whichever thread asks.
traversal::ifdiscovery::Lister NsLister(std::string ns) {
  return [ns]() -> Result<std::vector<ice::Interface>> {
    Result<std::vector<ice::Interface>> out = Fail("cannot enter " + ns);
    InNamespace(ns, [&] { out = traversal::ifdiscovery::HostInterfaces(); });
    return out;
  };
}

// An ICE agent whose interface view and gathering belong to the namespace.
class NsAgent final : public IceAgent {
 public:
  NsAgent(std::string ns, std::unique_ptr<IceAgent> a) : ns_(std::move(ns)), a_(std::move(a)) {}
  void OnCandidate(std::function<void(const std::optional<ice::Candidate>&)> fn) override {
    a_->OnCandidate(std::move(fn));
  }
  void OnConnectionStateChange(std::function<void(ice::ConnectionState)> fn) override {
    a_->OnConnectionStateChange(std::move(fn));
  }
  void OnSelectedCandidatePairChange(std::function<void(const ice::Candidate&, const ice::Candidate&)> fn) override {
    a_->OnSelectedCandidatePairChange(std::move(fn));
  }
  void OnSuccessfulSelectedPairBindingResponse(std::function<void(Duration)> fn) override {
    a_->OnSuccessfulSelectedPairBindingResponse(std::move(fn));
  }
  // Gathering is the one call moved into the namespace; the others are passed straight on. A
  // socket stays in the namespace where it was created, so those opened during this call can be
  // used from other threads afterwards.
  Result<void> GatherCandidates() override {
    Result<void> r = Fail("cannot enter " + ns_);
    InNamespace(ns_, [&] { r = a_->GatherCandidates(); });
    return r;
  }
  Result<void> AddRemoteCandidate(const ice::Candidate& c) override { return a_->AddRemoteCandidate(c); }
  void RetryFailedPairs() override { a_->RetryFailedPairs(); }
  void Dial(const Context& ctx, const std::string& u, const std::string& p, ConnDone done) override {
    a_->Dial(ctx, u, p, std::move(done));
  }
  void Accept(const Context& ctx, const std::string& u, const std::string& p, ConnDone done) override {
    a_->Accept(ctx, u, p, std::move(done));
  }
  Result<ice::CandidatePair> GetSelectedCandidatePair() override { return a_->GetSelectedCandidatePair(); }
  Result<std::vector<ice::Candidate>> GetLocalCandidates() override { return a_->GetLocalCandidates(); }
  Result<ice::Candidate> NewServerReflexive(const std::string& n, const AddrPort& a, uint16_t c,
                                            const AddrPort& r) override {
    return a_->NewServerReflexive(n, a, c, r);
  }
  Result<void> Close() override { return a_->Close(); }

 private:
  std::string ns_;
  std::unique_ptr<IceAgent> a_;
};

// Runs a setup command and fails the test if it exits with an error. ASSERT_EQ returns from this
// helper only, so the caller goes on to its next line; a fatal failure in SetUp keeps the test
// body from running.
void Must(const Namespace& ns, std::vector<std::string> argv) {
  auto r = ns.Exec(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.output;
}

// One side: tunnel interface, rendezvous client, relay manager and the peer
// connection to the other side.
struct Side {
  // Borrowed from the fixture, which must keep the namespace alive longer than the side.
  const Namespace* ns = nullptr;
  std::string overlay;
  wireguard::Key priv = wireguard::NewPrivateKey();
  std::string ifname = netns::UniqueIfName("vlpc");
  std::unique_ptr<tunnel::iface::WGIface> iface;
  std::shared_ptr<tunnel::wgbind::UniversalUDPMuxDefault> mux;
  // WireGuard's UDP port, read from the mux after the interface is up. Connect() announces it to
  // the peer.
  uint16_t port = 0;
  std::unique_ptr<testing::Device> device;
  std::unique_ptr<relaylink::Manager> relays;
  std::unique_ptr<peerstatus::Status> recorder = std::make_unique<peerstatus::Status>("");
  std::shared_ptr<Conn> conn;

  std::string PublicKey() const { return cryptobox::KeyToBase64(wireguard::PublicKeyOf(priv)); }

  // The connection goes first because it works through the device, the relay manager and the
  // interface. The recorder, which it holds as a plain pointer, is a member and so outlives this
  // body.
  ~Side() {
    if (conn) conn->Close(false);
    conn.reset();
    device.reset();
    relays.reset();
    if (iface) (void)iface->Close();
  }
};

class PeerConnPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // Missing rights or tools skip the test instead of failing it. GTEST_SKIP returns from SetUp,
    // but TearDown still runs, with the later members empty.
    if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
    for (auto [prog, pkg] :
         {std::pair{"nft", "nftables"}, std::pair{"turnserver", "coturn"}, std::pair{"wg", "wireguard-tools"}}) {
      if (auto r = netns::RequireProgram(prog, pkg); !r) GTEST_SKIP() << r.error().Message();
    }
    auto make = [&](const char* tag) {
      auto n = Namespace::Create(tag);
      EXPECT_TRUE(n) << n.error().Message();
      return std::make_unique<Namespace>(std::move(*n));
    };
    a_ = make("pca");
    ra_ = make("pcra");
    pub_ = make("pcpub");
    rb_ = make("pcrb");
    b_ = make("pcb");
    sink_ = make("pcsink");
    ASSERT_TRUE(netns::Veth(*a_, "up0", "192.0.2.2/25", *ra_, "up1", "192.0.2.1/25"));
    ASSERT_TRUE(netns::Veth(*ra_, "wan0", "198.51.100.2/25", *pub_, "up2", "198.51.100.1/25"));
    ASSERT_TRUE(netns::Veth(*pub_, "up3", "203.0.113.1/25", *rb_, "wan0", "203.0.113.2/25"));
    ASSERT_TRUE(netns::Veth(*rb_, "up1", "192.0.2.129/25", *b_, "up0", "192.0.2.130/25"));
    ASSERT_TRUE(netns::Veth(*pub_, "up9", "198.51.100.129/25", *sink_, "up0", "198.51.100.130/25"));
    Must(*a_, {"ip", "route", "add", "default", "via", "192.0.2.1"});
    Must(*b_, {"ip", "route", "add", "default", "via", "192.0.2.129"});
    Must(*ra_, {"ip", "route", "add", "default", "via", "198.51.100.1"});
    Must(*rb_, {"ip", "route", "add", "default", "via", "203.0.113.1"});
    Must(*pub_, {"ip", "route", "add", "default", "via", "198.51.100.130"});
    for (Namespace* r : {ra_.get(), rb_.get(), pub_.get()}) Must(*r, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    for (Namespace* r : {ra_.get(), rb_.get()}) {
      Must(*r, {"nft", "add", "table", "ip", "nat"});
      Must(*r, {"nft", "add", "chain", "ip", "nat", "post", "{ type nat hook postrouting priority 100 ; }"});
      // Only traffic leaving by wan0 gets the router's public address as its source.
      Must(*r, {"nft", "add", "rule", "ip", "nat", "post", "oifname", "wan0", "masquerade"});
      Must(*r, {"nft", "add", "table", "ip", "filter"});
      Must(*r, {"nft", "add", "chain", "ip", "filter", "in", "{ type filter hook input priority 0 ; }"});
      // Early packets from the other peer's NAT are addressed to the router itself and count as
      // new. Dropping them leaves no connection tracking entry that could clash with this side's
      // own outgoing flow and push it to another source port. Replies to masqueraded flows are
      // translated back and forwarded, so they do not pass this input chain.
      Must(*r, {"nft", "add", "rule", "ip", "filter", "in", "iifname", "wan0", "ct", "state", "new", "drop"});
    }
    coturn::Options o;
    o.listenIP = "198.51.100.1";
    o.port = 3478;
    // The server runs inside PUB, so it sees each host behind its NAT address and can report that
    // address to it.
    o.ns = pub_.get();
    auto s = coturn::Server::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    turn_ = std::move(*s);

    ASSERT_TRUE(rendezvous_.Start());
    auto ca = tlsca::Authority::New();
    ASSERT_TRUE(ca) << ca.error().Message();
    relayCA_ = std::move(*ca);
    // The names must cover the host in relayURL_, which is localhost, or the TLS check of the
    // relay clients would fail.
    auto cert = relayCA_->Issue({"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(cert) << cert.error().Message();
    relayTrust_ = std::make_unique<tlsca::ScopedTrust>(relayCA_->CertPEM());
    // Nothing dials before the relay core below exists.
    auto quic = relayserver::ListenQuic("127.0.0.1:0", relayserver::TlsIdentity{cert->certPEM, cert->keyPEM},
                                        [this](std::unique_ptr<relaylink::FrameConn> c) { relayServer_->Accept(std::move(c)); });
    ASSERT_TRUE(quic) << quic.error().Message();
    relayQuic_ = std::move(*quic);
    // The listener was given port 0, so its real port is known only now. That is why it starts
    // before the relay server, which needs the finished URL in its options.
    relayURL_ = fmt::format("rels://localhost:{}", relayQuic_->Port());
    relayServer_ =
        std::make_unique<relayserver::Server>(relayserver::ServerOptions{relayURL_, kRelayKey, 25s, nullptr});
  }

  void TearDown() override {
    // Both sides disconnect while the relay still runs. The listener then stops before the server,
    // because its callback hands new connections to that server. The null checks cover a SetUp
    // that ended early.
    sa_.reset();
    sb_.reset();
    if (relayQuic_) relayQuic_->Stop();
    if (relayServer_) relayServer_->Stop();
  }

  void BringUp(Side& s, const Namespace& ns, const std::string& overlay) {
    s.ns = &ns;
    s.overlay = overlay;
    auto netView = traversal::ifdiscovery::Net::New({}, {NsLister(ns.Name())}).net;
    // Interface and sockets must be created inside the namespace to belong to it. The rendezvous
    // and relay clients further down are started outside, since their servers listen on the test
    // process's own loopback.
    ASSERT_TRUE(ns.RunInside([&] {
      tunnel::iface::WGIfaceParams p;
      p.IfaceName = s.ifname;
      p.AddressCIDR = overlay + "/16";
      p.PrivateKey = cryptobox::KeyToBase64(s.priv);
      p.NetView = netView;
      p.timings = tunnel::iface::Timings{1s};
      auto i = tunnel::iface::WGIface::New(p);
      ASSERT_TRUE(i) << i.error().Message();
      s.iface = std::move(*i);
      ASSERT_TRUE(s.iface->Create());
      auto up = s.iface->Up();
      ASSERT_TRUE(up) << up.error().Message();
      s.mux = *up;
      s.port = s.mux->LocalAddr().Port();
    }));
    // An ASSERT inside the lambda leaves the lambda only, so the result is checked again before
    // the rest relies on it.
    ASSERT_TRUE(s.iface);
    // The rendezvous client uses the WireGuard key, so signals are addressed by the same public
    // key that names the WireGuard peer.
    auto d = testing::Device::Connect(rendezvous_.Address(), s.priv);
    ASSERT_TRUE(d) << d.error().Message();
    s.device = std::move(*d);
    s.device->Dispatch();
    s.relays = std::make_unique<relaylink::Manager>(Context::Background(), std::vector<std::string>{relayURL_},
                                                    s.PublicKey(), relaylink::Options{});
    // The token, valid for an hour and thus longer than the test, has to be in place before
    // Serve() connects to the relay.
    ASSERT_TRUE(s.relays->UpdateToken(relayserver::MintToken(kRelayKey, SystemClock::Get().WallNow() + 1h)));
    ASSERT_TRUE(s.relays->Serve());
  }

  void Connect(Side& s, Side& peer) {
    ASSERT_TRUE(s.recorder->AddPeer(peer.PublicKey(), "", peer.overlay));
    ConnConfig c;
    c.Key = peer.PublicKey();
    c.LocalKey = s.PublicKey();
    // The negotiator builds its offer backoff from this value, so it affects how soon a lost
    // direct path is tried again.
    c.Timeout = 8s;
    c.LocalWgPort = s.port;
    c.WgConfig.WgListenPort = s.port;
    c.WgConfig.RemoteKey = peer.PublicKey();
    c.WgConfig.WgInterface = IfaceView(*s.iface);
    c.WgConfig.AllowedIps = {*Prefix::Parse(peer.overlay + "/32")};
    c.ICEConfig.StunTurn = std::make_shared<traversal::iceagent::StunTurn>();
    // Only a STUN address is given and no TURN server, so an ICE path here can only be a direct
    // one. The fallback has to come from the relay.
    c.ICEConfig.StunTurn->Store({*ice::URL::Parse(turn_->StunURL())});
    c.ICEConfig.DisableIPv6Discovery = true;
    // ICE shares WireGuard's UDP socket. The NAT mapping opened by the ICE checks is then the one
    // WireGuard's packets use, and the address ICE finds is valid for the tunnel.
    c.ICEConfig.UDPMux = s.mux->Inner();
    c.ICEConfig.UDPMuxSrflx = s.mux;
    Deps d;
    d.recorder = s.recorder.get();
    d.signaler = s.device->signaler;
    d.relays = RelayManagerView(*s.relays);
    traversal::iceagent::AgentDeps ad;
    ad.net.lister = NsLister(s.ns->Name());
    const std::string nsName = s.ns->Name();
    // Wraps the default agent source so that its agents gather in this side's namespace. The name
    // is copied, as the function outlives this call.
    d.agents = [base = DefaultIceAgents(nullptr, ad), nsName](
                   const std::vector<ice::CandidateType>& types, const std::string& u, const std::string& p,
                   const traversal::iceagent::Config& cfg) -> Result<std::unique_ptr<IceAgent>> {
      auto a = base(types, u, p, cfg);
      if (!a) return Fail(a.error());
      return std::unique_ptr<IceAgent>(new NsAgent(nsName, std::move(*a)));
    };
    auto conn = Conn::New(d, c);
    ASSERT_TRUE(conn);
    s.conn = *conn;
    // Signals from the peer are matched to this connection by the peer's key. This happens before
    // Open(), so the first offer already finds its receiver.
    s.device->Add(peer.PublicKey(), s.conn);
  }

  // Waits up to `limit` for `pred`.
  static bool WaitFor(Duration limit, const std::function<bool()>& pred) {
    const MonoTime end = SystemClock::Get().Now() + limit;
    while (SystemClock::Get().Now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(50ms);
    }
    // One last look after the deadline, so that a condition met during the final sleep still
    // counts.
    return pred();
  }

  bool Ping(const Side& from, const Side& to, int tries = 5) {
    for (int i = 0; i < tries; ++i) {
      // ping exits with 0 if at least one reply came back, so one of the two packets may be lost.
      // A try without replies takes a little over a second.
      auto r = from.ns->Exec({"ping", "-c", "2", "-i", "0.3", "-W", "1", "-n", to.overlay});
      if (r.status == 0) return true;
    }
    return false;
  }

  void BlockUDPBetweenNATs(bool block) {
    if (block) {
      Must(*pub_, {"nft", "add", "table", "ip", "block"});
      Must(*pub_, {"nft", "add", "chain", "ip", "block", "udpblock", "{ type filter hook forward priority 0 ; }"});
      // The rules name just the two NAT addresses, one rule for each direction. STUN traffic ends
      // at PUB itself and does not pass the forward hook, and the relay runs over the test
      // process's loopback, so both keep working.
      Must(*pub_, {"nft", "add", "rule", "ip", "block", "udpblock", "ip", "saddr", "198.51.100.2", "ip", "daddr",
                   "203.0.113.2", "meta", "l4proto", "udp", "drop"});
      Must(*pub_, {"nft", "add", "rule", "ip", "block", "udpblock", "ip", "saddr", "203.0.113.2", "ip", "daddr",
                   "198.51.100.2", "meta", "l4proto", "udp", "drop"});
    } else {
      // Deleting the table takes its chain and rules with it.
      Must(*pub_, {"nft", "delete", "table", "ip", "block"});
    }
  }

  // Members are destroyed in reverse order, so the namespaces at the top outlive the servers and
  // sides that use them.
  std::unique_ptr<Namespace> a_, ra_, pub_, rb_, b_, sink_;
  std::unique_ptr<coturn::Server> turn_;
  rendezvousserver::RendezvousServer rendezvous_{{}};
  std::unique_ptr<tlsca::Authority> relayCA_;
  std::unique_ptr<tlsca::ScopedTrust> relayTrust_;
  std::unique_ptr<relayserver::QuicListener> relayQuic_;
  std::string relayURL_;
  std::unique_ptr<relayserver::Server> relayServer_;
  std::unique_ptr<Side> sa_ = std::make_unique<Side>();
  std::unique_ptr<Side> sb_ = std::make_unique<Side>();
};

// Takes one pair of connections through three phases without reopening them: direct, relayed while
// UDP between the NATs is blocked, and direct again. Each phase starts from the state the one
// before it left.
TEST_F(PeerConnPaths, DirectThenRelayThenDirectAgain) {
  Side& a = *sa_;
  Side& b = *sb_;
  BringUp(a, *a_, "100.64.0.1");
  BringUp(b, *b_, "100.64.0.2");
  // ASSERT in BringUp returns from BringUp only, so the test has to stop itself here.
  if (HasFatalFailure()) return;
  Connect(a, b);
  Connect(b, a);
  if (HasFatalFailure()) return;

  // Direct path.
  const MonoTime opened = SystemClock::Get().Now();
  ASSERT_TRUE(a.conn->Open(Context::Background()));
  ASSERT_TRUE(b.conn->Open(Context::Background()));
  // Both sides must be on the direct path in the same poll; one side alone is not enough.
  ASSERT_TRUE(WaitFor(5s,
                      [&] {
                        return a.conn->ActivePriority() == ConnPriority::PriorityICEP2P &&
                               b.conn->ActivePriority() == ConnPriority::PriorityICEP2P;
                      }))
      << "priorities " << String(a.conn->ActivePriority()) << " / " << String(b.conn->ActivePriority());
  std::printf("direct path up in %s\n", FormatDuration(SystemClock::Get().Now() - opened).c_str());
  EXPECT_TRUE(Ping(a, b));
  // The state of the connection object is not taken as proof. WireGuard's own endpoint shows where
  // its packets really go.
  const std::string show = a.ns->Exec({"wg", "show", a.ifname, "endpoints"}).output;
  EXPECT_NE(show.find("203.0.113.2:"), std::string::npos)
      << "A's WireGuard peer points at B's public address: " << show;
  // The relay came up too, as standby.
  EXPECT_TRUE(WaitFor(5s, [&] { return a.conn->RelayState() == WorkerStatus::Connected; }));

  // UDP between the NATs blocked: traffic moves to the relay.
  BlockUDPBetweenNATs(true);
  const MonoTime blocked = SystemClock::Get().Now();
  ASSERT_TRUE(WaitFor(20s,
                      [&] {
                        return a.conn->ActivePriority() == ConnPriority::PriorityRelay &&
                               b.conn->ActivePriority() == ConnPriority::PriorityRelay;
                      }))
      << "priorities " << String(a.conn->ActivePriority()) << " / " << String(b.conn->ActivePriority());
  std::printf("moved to the relay in %s\n", FormatDuration(SystemClock::Get().Now() - blocked).c_str());
  EXPECT_TRUE(Ping(a, b, 10)) << "ping resumes over the relay";
  const std::string relayed = a.ns->Exec({"wg", "show", a.ifname, "endpoints"}).output;
  // On the relay path WireGuard sends to a loopback address starting with 127.1., from where the
  // relay link carries the packets on.
  EXPECT_NE(relayed.find("127.1."), std::string::npos) << relayed;

  // The relay path holds: the handshake watch sees WireGuard's handshakes.
  int flaps = 0;
  const MonoTime holdEnd = SystemClock::Get().Now() + 45s;
  while (SystemClock::Get().Now() < holdEnd) {
    // Counts polls and not changes: an outage seen in three rounds adds 3. The ping in each round
    // keeps traffic in the tunnel during the hold.
    if (a.conn->ActivePriority() != ConnPriority::PriorityRelay ||
        b.conn->ActivePriority() != ConnPriority::PriorityRelay) {
      ++flaps;
    }
    (void)a.ns->Exec({"ping", "-c", "1", "-W", "1", "-n", b.overlay});
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(flaps, 0) << "the relay path flapped";
  EXPECT_TRUE(Ping(a, b));

  // Unblocked: the next offer brings the direct path back.
  BlockUDPBetweenNATs(false);
  const MonoTime unblocked = SystemClock::Get().Now();
  // Recovery waits for an offer. The failed agents were dropped, so the negotiator's schedule
  // sends new offers while a path is missing, and one of them makes new agents. The limit leaves
  // room for the pauses between offers.
  ASSERT_TRUE(WaitFor(30s,
                      [&] {
                        return a.conn->ActivePriority() == ConnPriority::PriorityICEP2P &&
                               b.conn->ActivePriority() == ConnPriority::PriorityICEP2P;
                      }))
      << "priorities " << String(a.conn->ActivePriority()) << " / " << String(b.conn->ActivePriority());
  std::printf("back on the direct path in %s\n", FormatDuration(SystemClock::Get().Now() - unblocked).c_str());
  EXPECT_TRUE(Ping(a, b));
}

}  // namespace
}  // namespace vl::peerconn
