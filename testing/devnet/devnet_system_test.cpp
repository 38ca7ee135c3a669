// Two agents in two namespaces join the development network, connect over
// the direct path (or, with UDP between their NATs dropped, through the
// hub's relay or TURN server) and ping each other through the overlay; a map
// without the peer takes it out of WireGuard; a stopped agent leaves no TUN
// link and no configuration socket; a restarted rendezvous server and a new
// tunnel range are survived. With an access policy each agent's packet
// filter lets in only what the policy allows, replies to what it opened by
// connection tracking (by rules when tracking is off).
#include <arpa/inet.h>
#include <poll.h>
#include <pty.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <openssl/evp.h>

#include "platform/core/fd.h"
#include "platform/core/hex.h"
#include "platform/cryptobox/cryptobox.h"

#include "agent/shell/shell.h"
#include "testing/devnet/devnet.h"
#include "testing/devnet/systemtest.h"

namespace vl::testing::devnet {
namespace {

using namespace std::chrono_literals;

// A development network with two agents, "a" and "b", that do not see each
// other until the test publishes the maps.
class TwoAgents : public ::testing::Test {
 protected:
  // False when the test was skipped (no namespaces or tools) or failed.
  // `first`, `second`: how agents a and b join.
  bool start(Options o = {}, const AgentOptions& first = {}, const AgentOptions& second = {}) {
    StartNetwork(std::move(o), {{"nft", "nftables"}, {"turnserver", "coturn"}, {"wg", "wireguard-tools"}}, net_);
    if (!net_) return false;
    auto a = net_->AddAgent("a", first);
    auto b = net_->AddAgent("b", second);
    if (!a || !b) {
      ADD_FAILURE() << (a ? b.error().Message() : a.error().Message());
      return false;
    }
    A_ = *a;
    B_ = *b;
    return true;
  }

  // Both show the other "Connected" (with `path` when given).
  bool connected(std::chrono::milliseconds limit, const std::string& path = "") {
    return Eventually(
        [&] {
          auto pa = A_->Peer(B_->PublicKey());
          auto pb = B_->Peer(A_->PublicKey());
          return pa && pb && pa->status == "Connected" && pb->status == "Connected" &&
                 (path.empty() || (pa->path == path && pb->path == path));
        },
        limit);
  }

  std::string logs() const {
    auto view = [](const Agent& x, const Agent& peer) {
      auto p = x.Peer(peer.PublicKey());
      return p ? fmt::format("{} sees {}: {} ({})\n", x.Name(), peer.Name(), p->status, p->path)
               : fmt::format("{} does not see {}\n", x.Name(), peer.Name());
    };
    return view(*A_, *B_) + view(*B_, *A_) + "--- a:\n" + A_->Log() + "\n--- b:\n" + B_->Log();
  }

  // Ends both agents; neither may have ended with a sanitizer's report.
  void endAgents() {
    for (Agent* x : {A_, B_}) {
      if (x != nullptr) StopAndCheckLog(*x);
    }
    A_ = B_ = nullptr;
  }
  void TearDown() override { endAgents(); }

  std::unique_ptr<Network> net_;
  Agent* A_ = nullptr;
  Agent* B_ = nullptr;
};

// Behind two NATs the direct path is made of server-reflexive candidates
// learnt from the hub's STUN server.
TEST_F(TwoAgents, BehindNATsConnectDirectly) {
  Options o;
  o.nat = true;
  if (!start(o)) return;
  net_->PublishAll();
  ASSERT_TRUE(connected(30s, "direct")) << logs();
  EXPECT_TRUE(A_->Ping(B_->OverlayIP())) << logs();
  EXPECT_TRUE(B_->Ping(A_->OverlayIP())) << logs();
}

// With UDP between the two NATs dropped, ICE finds no direct pair: the agents
// meet through the hub's relay (QUIC or WebSocket) or, when the map names the
// hub's TURN server instead, over ICE relay candidates.
TEST_F(TwoAgents, BlockedUDPBetweenNATsConnectsThroughTheHub) {
  struct Case {
    const char* name;
    bool relay;
    bool turn;
    const char* path;
  };
  for (const Case& c : {Case{"turn", false, true, "turn"}, Case{"relay", true, false, "relayed"}}) {
    SCOPED_TRACE(c.name);
    Options o;
    o.nat = true;
    o.relay = c.relay;
    o.turn = c.turn;
    o.tag = std::string("dn") + c.name[0];
    endAgents();
    net_.reset();
    if (!start(o)) return;
    auto dropped = net_->DropUDPBetweenAgents();
    ASSERT_TRUE(dropped) << dropped.error().Message();
    net_->PublishAll();
    ASSERT_TRUE(connected(40s, c.path)) << logs();
    EXPECT_TRUE(A_->Ping(B_->OverlayIP())) << logs();
    EXPECT_TRUE(B_->Ping(A_->OverlayIP())) << logs();
  }
}

// A device its control server does not know joins by signing in: the
// browser flow through the hub's identity provider (the test browser follows
// the link), the registration with the token, then its peer is in reach.
TEST_F(TwoAgents, JoinsBySigningInAndReachesItsPeer) {
  Options o;
  o.identityProvider = true;
  AgentOptions signIn;
  signIn.signIn = true;
  if (!start(o, signIn)) return;
  net_->PublishAll();
  ASSERT_TRUE(connected(30s)) << logs();
  EXPECT_TRUE(A_->Ping(B_->OverlayIP())) << logs();
  EXPECT_NE(A_->Log().find("signed in as ada@example.test; the device is registered"), std::string::npos) << logs();
}

// The README's two commands with a pause between them, on both devices:
// `veltrana agent serve` first tries the built-in control server, which
// nothing answers here; once that attempt has failed, `veltrana start` with
// the key and this network's control server joins the device all the same.
TEST_F(TwoAgents, StartJoinsAfterTheAgentsFirstAttemptFailed) {
  AgentOptions program;
  program.program = true;
  if (!start({}, program, program)) return;
  for (Agent* x : {A_, B_}) {
    SCOPED_TRACE(x->Name());
    // The pause: until `info` tells the failed attempt.
    ASSERT_TRUE(Eventually(
        [&] { return x->Veltrana({"info", "--json"}).output.find("cannot reach the control plane") != std::string::npos; },
        120s))
        << x->Veltrana({"info", "--json"}).output << x->Log();
    const auto started = x->Veltrana({"start", "--enrollment-key", x->EnrollmentKey(), "--management-url",
                                      x->ManagementURL(), "--interface-name", x->Iface(), "--hostname", x->Name()});
    EXPECT_EQ(started.status, 0) << started.output << x->Log();
    EXPECT_NE(started.output.find("This device is now connected\n"), std::string::npos) << started.output;
    EXPECT_TRUE(Eventually([&] { return x->Veltrana({"info", "--ipv4"}).output == x->OverlayIP() + "\n"; }, 30s))
        << x->Veltrana({"info"}).output << x->Log();
  }
}

TEST_F(TwoAgents, ConnectPingAndLeaveCleanly) {
  if (!start()) return;
  Agent& A = *A_;
  Agent& B = *B_;
  net_->PublishAll();
  ASSERT_TRUE(connected(30s, "direct")) << logs();
  EXPECT_TRUE(A.Ping(B.OverlayIP())) << A.Log();
  EXPECT_TRUE(B.Ping(A.OverlayIP())) << B.Log();

  // A map that no longer lists B takes B out of A's WireGuard within a
  // second.
  const std::string sock = A.ConfigSocket();
  auto wgPeers = [&] {
    return A.Ns().Exec({"wg", "show", A.Iface(), "peers"}).output;
  };
  ASSERT_NE(wgPeers().find(B.PublicKey()), std::string::npos) << wgPeers();
  net_->Publish(A, {});
  EXPECT_TRUE(Eventually([&] { return wgPeers().find(B.PublicKey()) == std::string::npos; }, 1s)) << wgPeers();
  EXPECT_TRUE(Eventually([&] { return !A.Peer(B.PublicKey()).has_value(); }, 1s));

  // A stopped agent leaves nothing behind.
  ASSERT_TRUE(std::filesystem::exists(sock));
  A.Stop();
  EXPECT_NE(A.Ns().Exec({"ip", "link", "show", "dev", A.Iface()}).status, 0) << "the TUN link outlived the agent";
  EXPECT_FALSE(std::filesystem::exists(sock)) << A.Log();
}

// A shell from A to B: B's SSH server takes A's key from its map, A accepts
// only the host key its map announced for B, and the remote shell's exit
// status comes back.
TEST_F(TwoAgents, ShellReachesThePeerWithTheAnnouncedHostKey) {
  Options o;
  o.ssh = true;
  if (!start(o)) return;
  Agent& A = *A_;
  Agent& B = *B_;
  ASSERT_TRUE(Eventually([&] { return !A.SentSSHKey().empty() && !B.SentSSHKey().empty(); }, 30s)) << logs();
  net_->PublishAll();
  ASSERT_TRUE(connected(30s)) << logs();
  std::ifstream pemFile(A.StateDir() + "/ssh.pem");
  const std::string pem((std::istreambuf_iterator<char>(pemFile)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(pem.empty());

  // Dials B from inside A's namespace, types `exit 7` at the first output of
  // the remote shell; the dial's or the session's result.
  auto shellToB = [&](const std::string& announced) {
    Result<void> result;
    auto inside = A.Ns().RunInside([&] {
      const uint16_t ports[] = {shell::kDefaultSSHPort};
      auto check = shell::VerifyHostKey({{B.OverlayIP(), announced}});
      Result<std::unique_ptr<shell::Client>> client = Fail("not dialed");
      // B's server starts with its first map; the tunnel may be up sooner.
      Eventually(
          [&] {
            client = shell::DialWithKeyOnPorts(Context::Background(), B.OverlayIP(), ports, "root", check, pem);
            return client.has_value() || !Is(client.error(), shell::ErrDial);
          },
          10s);
      if (!client) {
        result = Fail(client.error());
        return;
      }
      int master = -1, slave = -1;
      winsize ws{24, 80, 0, 0};
      ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
      std::thread session([&] { result = (*client)->OpenTerminal({slave, slave, slave}); });
      // The shell's first output: a loaded machine may take a while to start
      // it, only a hang takes a minute.
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 60000) == 1) {
        char buf[4096];
        (void)!::read(master, buf, sizeof buf);
        (void)!::write(master, "exit 7\r", 7);
      } else {
        (void)(*client)->Close();  // no shell showed up: end the session
      }
      session.join();
      ::close(master);
      ::close(slave);
    });
    EXPECT_TRUE(inside) << inside.error().Message();
    return result;
  };

  Result<void> ran = shellToB(B.SentSSHKey());
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().Message().find("Process exited with status 7"), std::string::npos)
      << ran.error().Message() << "\n" << logs();

  // Any other announced key is refused before the session opens.
  Result<void> wrong = shellToB(A.SentSSHKey());
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), shell::ErrHostKeyMismatch)) << wrong.error().Message();
  EXPECT_NE(wrong.error().Message().find("SSH host key mismatch"), std::string::npos) << wrong.error().Message();
}

// A lost rendezvous stream is retried quietly and opens again once the
// server is back; the connection itself is not reset meanwhile. Peers added
// while the server is gone cannot negotiate; the stream's return (with the
// relay link up too) makes them offer again through the reconnect watcher,
// so they connect and ping.
TEST_F(TwoAgents, RendezvousServerRestartReconnects) {
  Options o;
  o.relay = true;
  if (!start(o)) return;
  Agent& A = *A_;
  Agent& B = *B_;
  net_->PublishAll();
  ASSERT_TRUE(connected(30s)) << logs();
  // Both drop the peer before the server goes.
  net_->Publish(A, {});
  net_->Publish(B, {});
  ASSERT_TRUE(Eventually([&] { return !A.Peer(B.PublicKey()) && !B.Peer(A.PublicKey()); }, 5s));

  net_->StopRendezvous();
  EXPECT_TRUE(Eventually([&] { return A.Log().find("rendezvous stream lost") != std::string::npos; }, 5s)) << A.Log();
  net_->PublishAll();
  ASSERT_TRUE(Eventually([&] { return A.Peer(B.PublicKey()) && B.Peer(A.PublicKey()); }, 5s));
  ASSERT_TRUE(net_->StartRendezvous());
  for (const Agent* x : {&A, &B}) {
    EXPECT_TRUE(Eventually(
        [&] {
          const std::string log = x->Log();
          const auto lost = log.find("rendezvous stream lost");
          return lost != std::string::npos && log.find("rendezvous stream open", lost) != std::string::npos &&
                 log.find("rendezvous or relay link is back up", lost) != std::string::npos;
        },
        10s))
        << x->Name() << "\n" << x->Log();
  }
  ASSERT_TRUE(connected(30s)) << logs();
  EXPECT_TRUE(A.Ping(B.OverlayIP())) << A.Log();
  EXPECT_TRUE(B.Ping(A.OverlayIP())) << B.Log();
  for (const Agent* x : {&A, &B}) {
    for (const auto& e : x->StateErrors()) ADD_FAILURE() << x->Name() << "'s connection stored " << e;
  }
}

// Addresses in another range rebuild each agent's engine ("connection reset
// requested"); the tunnels come back with the new addresses and the agents
// connect and ping in the new range.
TEST_F(TwoAgents, NewTunnelRangeRebuildsBothEngines) {
  if (!start()) return;
  Agent& A = *A_;
  Agent& B = *B_;
  net_->PublishAll();
  ASSERT_TRUE(connected(30s)) << logs();
  const std::string oldA = A.OverlayIP();

  net_->Renumber(70);
  ASSERT_NE(A.OverlayIP(), oldA);
  auto addrOf = [](const Agent& x) { return x.Ns().Exec({"ip", "-4", "-o", "addr", "show", "dev", x.Iface()}).output; };
  for (const Agent* x : {&A, &B}) {
    EXPECT_TRUE(Eventually(
        [&] {
          const std::string addr = addrOf(*x);
          return addr.find(x->OverlayIP() + "/16") != std::string::npos;
        },
        20s))
        << x->Name() << ": " << addrOf(*x) << "\n" << x->Log();
    const auto errors = x->StateErrors();
    EXPECT_TRUE(std::ranges::any_of(errors, [](const std::string& e) {
      return e.find("connection reset requested") != std::string::npos;
    })) << x->Name() << "\n" << x->Log();
  }
  EXPECT_EQ(addrOf(A).find(oldA + "/"), std::string::npos) << addrOf(A);
  ASSERT_TRUE(connected(30s)) << logs();
  EXPECT_TRUE(A.Ping(B.OverlayIP())) << A.Log();
  EXPECT_TRUE(B.Ping(A.OverlayIP())) << B.Log();
}

// Denied TCP connects get no answer at all: a few seconds tell them from
// allowed ones, which answer in milliseconds even on a loaded machine.
constexpr auto kDenied = 3s;
constexpr auto kAllowed = 15s;
constexpr const char* kPolicy = "allow a -> b tcp 22\nallow a -> b icmp";

// a may reach b on TCP 22 and ICMP, nothing else: b lets a in on those
// alone, a lets nothing in, and the replies to what a opened come back by
// connection tracking, without a rule for them.
TEST_F(TwoAgents, AccessPolicyIsEnforcedOnEveryPacket) {
  Options o;
  o.policy = kPolicy;
  if (!start(o)) return;
  Agent& A = *A_;
  Agent& B = *B_;
  net_->PublishAll();
  ASSERT_TRUE(connected(30s)) << logs();
  Fd b22 = ListenIn(B.Ns(), 22), b80 = ListenIn(B.Ns(), 80), a22 = ListenIn(A.Ns(), 22);

  Fd client;
  ASSERT_EQ(DialFrom(A.Ns(), B.OverlayIP(), 22, kAllowed, &client), Dial::Connected) << logs();
  Fd server = AcceptWithin(b22, kAllowed);
  ASSERT_TRUE(server.Valid());
  EXPECT_EQ(Carry(client, server, "from a", kAllowed), "from a");
  EXPECT_EQ(Carry(server, client, "reply from b", kAllowed), "reply from b") << "a tracked reply";

  EXPECT_EQ(DialText(DialFrom(A.Ns(), B.OverlayIP(), 80, kDenied)), DialText(Dial::TimedOut)) << "b lets a in on 22 only";
  EXPECT_FALSE(AcceptWithin(b80, 0ms).Valid());
  EXPECT_EQ(DialText(DialFrom(B.Ns(), A.OverlayIP(), 22, kDenied)), DialText(Dial::TimedOut)) << "a lets nothing in";
  EXPECT_FALSE(AcceptWithin(a22, 0ms).Valid());
  EXPECT_TRUE(A.Ping(B.OverlayIP())) << logs();
  EXPECT_FALSE(B.Ping(A.OverlayIP(), 2)) << "a lets no echo request in";
}

// A map with another policy decides the next new flow. A flow that b let in
// by a rule meets b's rules again with each packet from a, so once the rule
// is gone a's data no longer reaches b; b's data still reaches a, whose
// tracker knows the flow a opened.
TEST_F(TwoAgents, ANewPolicyDecidesNewFlowsAndCutsFlowsItNoLongerAllows) {
  Options o;
  o.policy = kPolicy;
  if (!start(o)) return;
  Agent& A = *A_;
  Agent& B = *B_;
  net_->PublishAll();
  ASSERT_TRUE(connected(30s)) << logs();
  Fd b22 = ListenIn(B.Ns(), 22), b80 = ListenIn(B.Ns(), 80);
  Fd client;
  ASSERT_EQ(DialFrom(A.Ns(), B.OverlayIP(), 22, kAllowed, &client), Dial::Connected) << logs();
  Fd server = AcceptWithin(b22, kAllowed);
  ASSERT_TRUE(server.Valid());
  ASSERT_EQ(Carry(client, server, "before", kAllowed), "before");

  ASSERT_TRUE(net_->SetPolicy("allow a -> b tcp 80\nallow a -> b icmp"));
  net_->PublishAll();
  // Once b applied the map, a new flow to 80 goes through.
  ASSERT_TRUE(Eventually([&] { return DialFrom(A.Ns(), B.OverlayIP(), 80, 2s) == Dial::Connected; }, 30s)) << logs();
  EXPECT_TRUE(AcceptWithin(b80, kAllowed).Valid());
  EXPECT_EQ(DialText(DialFrom(A.Ns(), B.OverlayIP(), 22, kDenied)), DialText(Dial::TimedOut));

  EXPECT_EQ(Carry(server, client, "b still reaches a", kAllowed), "b still reaches a");
  EXPECT_EQ(Carry(client, server, "after", kDenied), "") << "b's rules no longer let a's flow in";
  EXPECT_TRUE(A.Ping(B.OverlayIP())) << logs();
}

// Without connection tracking the filters judge every packet by the rules
// alone. a's map carries the outbound side of each rule, which a filter that
// does not track installs as a rule for the replies (from b's port 22), so
// TCP 22 still works; ICMP rules have no port, so b's echo replies find no
// rule and a's pings go unanswered.
TEST_F(TwoAgents, WithoutConnectionTrackingRepliesNeedRules) {
  Options o;
  o.policy = kPolicy;
  o.agentEnv = {"VL_NO_CONNTRACK=true"};
  if (!start(o)) return;
  Agent& A = *A_;
  Agent& B = *B_;
  net_->PublishAll();
  ASSERT_TRUE(connected(30s)) << logs();
  Fd b22 = ListenIn(B.Ns(), 22);
  Fd client;
  ASSERT_EQ(DialFrom(A.Ns(), B.OverlayIP(), 22, kAllowed, &client), Dial::Connected) << logs();
  Fd server = AcceptWithin(b22, kAllowed);
  ASSERT_TRUE(server.Valid());
  EXPECT_EQ(Carry(server, client, "reply by rule", kAllowed), "reply by rule");
  EXPECT_EQ(DialText(DialFrom(A.Ns(), B.OverlayIP(), 80, kDenied)), DialText(Dial::TimedOut));
  EXPECT_FALSE(A.Ping(B.OverlayIP(), 2)) << "no rule lets the echo replies in";
}

// The preshared key a pair starts with when post-quantum keys are on: the
// first 16 characters of the greater key text, then the first 16 of the
// other. Hashed as PresharedKeyHash hashes `wg`'s Base64 text.
std::string derivedKeyHash(const std::string& x, const std::string& y) {
  const std::string text = std::max(x, y).substr(0, 16) + std::min(x, y).substr(0, 16);
  cryptobox::Key key;
  std::copy(text.begin(), text.end(), key.begin());
  const std::string b64 = cryptobox::KeyToBase64(key);
  std::array<uint8_t, 32> digest;
  EVP_Digest(b64.data(), b64.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return HexEncode(digest);
}

// With post-quantum keys on, both agents hold the same preshared key for
// each other, not the derived one they started with, and it changes with
// each renewal. With the exchange cut inside the tunnel the keys expire into
// random ones, different on the two sides; once the exchange can run again
// they agree again and the tunnel carries traffic.
TEST_F(TwoAgents, PostQuantumKeysAgreeRotateExpireAndRecover) {
  Options o;
  o.postQuantum = true;
  // The lifetime stays well above WireGuard's rekey timeout (5 s), which the
  // first key's session restart may have to wait out.
  o.pqRenew = 4s;
  o.pqExpire = 15s;
  if (!start(o)) return;
  Agent& A = *A_;
  Agent& B = *B_;
  net_->PublishAll();
  ASSERT_TRUE(connected(30s, "direct")) << logs();

  const std::string derived = derivedKeyHash(A.PublicKey(), B.PublicKey());
  std::string ha, hb;
  auto read = [&] {
    ha = A.PresharedKeyHash(B.PublicKey());
    hb = B.PresharedKeyHash(A.PublicKey());
  };
  auto agreed = [&](const std::string& other) {
    read();
    return !ha.empty() && ha == hb && ha != derived && ha != other;
  };
  ASSERT_TRUE(Eventually([&] { return agreed(""); }, 30s)) << logs();
  const std::string first = ha;
  EXPECT_TRUE(A.Ping(B.OverlayIP())) << logs();
  ASSERT_TRUE(Eventually([&] { return agreed(first); }, 30s)) << "the key did not rotate\n" << logs();

  // Cut the exchange: UDP on B's tunnel interface is dropped both ways.
  ASSERT_TRUE(Eventually([&] { return agreed(""); }, 30s));
  const std::string last = ha;
  const std::vector<std::vector<std::string>> cut = {
      {"nft", "add", "table", "inet", "vlpqcut"},
      {"nft", "add", "chain", "inet", "vlpqcut", "in", "{ type filter hook input priority 0 ; }"},
      {"nft", "add", "chain", "inet", "vlpqcut", "out", "{ type filter hook output priority 0 ; }"},
      {"nft", "add", "rule", "inet", "vlpqcut", "in", "iifname", B.Iface(), "meta", "l4proto", "udp", "drop"},
      {"nft", "add", "rule", "inet", "vlpqcut", "out", "oifname", B.Iface(), "meta", "l4proto", "udp", "drop"},
  };
  for (const auto& cmd : cut) ASSERT_EQ(B.Ns().Exec(cmd).status, 0) << fmt::format("{}", fmt::join(cmd, " "));
  // Both sides expired into keys of their own.
  ASSERT_TRUE(Eventually(
      [&] {
        read();
        return !ha.empty() && !hb.empty() && ha != hb && ha != last && hb != last && ha != derived && hb != derived;
      },
      30s))
      << logs();

  ASSERT_EQ(B.Ns().Exec({"nft", "delete", "table", "inet", "vlpqcut"}).status, 0);
  ASSERT_TRUE(Eventually([&] { return agreed(""); }, 30s)) << "no recovery\n" << logs();
  EXPECT_TRUE(A.Ping(B.OverlayIP(), 10)) << logs();
  EXPECT_TRUE(B.Ping(A.OverlayIP(), 10)) << logs();
}

// With on-demand connections on, the two agents know each other but stay
// idle (no WireGuard handshake, no ICE) until a sends b a packet; that packet
// wakes the connection and the ping gets through; once both have been quiet
// for the (shortened) idle threshold the connection closes again.
TEST_F(TwoAgents, OnDemandConnectsOnTrafficAndClosesWhenIdle) {
  Options o;
  o.onDemand = true;
  o.idleThreshold = 3s;
  if (!start(o)) return;
  Agent& A = *A_;
  Agent& B = *B_;
  net_->PublishAll();
  auto idle = [&] {
    auto pa = A.Peer(B.PublicKey());
    auto pb = B.Peer(A.PublicKey());
    return pa && pb && pa->status == "Idle" && pb->status == "Idle";
  };
  auto handshakes = [&](const Agent& x, const Agent& peer) {
    std::istringstream out(x.Ns().Exec({"wg", "show", x.Iface(), "latest-handshakes"}).output);
    std::string key;
    int64_t when = 0;
    while (out >> key >> when) {
      if (key == peer.PublicKey()) return when;
    }
    return int64_t{-1};
  };
  ASSERT_TRUE(Eventually(idle, 30s)) << logs();
  // Watched: WireGuard holds the peer (pointing at the activity listener)
  // without a handshake.
  EXPECT_EQ(handshakes(A, B), 0) << logs();
  EXPECT_EQ(handshakes(B, A), 0) << logs();

  EXPECT_TRUE(A.Ping(B.OverlayIP(), 15)) << logs();
  EXPECT_TRUE(connected(30s)) << logs();
  EXPECT_GT(handshakes(A, B), 0) << logs();

  ASSERT_TRUE(Eventually(idle, 60s)) << "the connection did not close when idle\n" << logs();
  // And wakes again.
  EXPECT_TRUE(A.Ping(B.OverlayIP(), 15)) << logs();
}

}  // namespace
}  // namespace vl::testing::devnet
