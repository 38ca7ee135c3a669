// Two of our WireGuard devices, each on an ICEBind over a loopback UDP
// socket, whose ICE agents connect through the binds' muxes; WireGuard then
// carries traffic over the selected pair on the same sockets.
//
//   tun A ─ Device A ─ ICEBind A ═══ 127.0.0.1 ═══ ICEBind B ─ Device B ─ tun B
//                          └ mux ─ agent A (dial)     agent B (accept) ─ mux ┘
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "agent/tunnel/wgbind/wgbind.h"
#include "platform/core/hex.h"
#include "platform/core/testing/threads.h"
#include "platform/core/thread.h"
#include "wireguard/crypto.h"
#include "wireguard/device.h"
#include "wireguard/testing/fakes.h"

namespace vl::tunnel::wgbind {
namespace {

using namespace std::chrono_literals;

class LoopbackNet final : public ice::Net {
 public:
  Result<std::vector<ice::Interface>> Interfaces() override {
    return std::vector<ice::Interface>{{1, "lo", true, true, {*Prefix::Parse("127.0.0.1/8")}}};
  }
  Result<std::shared_ptr<ice::PacketSocket>> ListenUDP(const AddrPort&) override { return Fail("not here"); }
  Result<std::shared_ptr<ice::PacketSocket>> DialTCP(const Context&, const AddrPort&) override {
    return Fail("not here");
  }
  Result<std::vector<IPAddr>> LookupHost(const Context&, const std::string&) override { return Fail("not here"); }
};

struct Node {
  wireguard::Key priv = wireguard::NewPrivateKey();
  wireguard::Key pub = wireguard::PublicKeyOf(priv);
  wireguard::testing::FakeTun tun;
  ICEBind bind;
  wireguard::Device dev;
  std::unique_ptr<ice::Agent> agent;
  std::mutex mu;
  std::vector<ice::Candidate> candidates;
  std::promise<void> gathered;

  explicit Node(const char* tunnelAddr)
      : bind(std::make_shared<LoopbackNet>(), nullptr, *Prefix::Parse(tunnelAddr)), dev(tun, bind) {}
};

TEST(SharedSocketTest, WireGuardRunsOverThePairThatICESelected) {
  Node a("100.64.0.1/16"), b("100.64.0.2/16");
  for (Node* n : {&a, &b}) {
    ASSERT_TRUE(n->dev.IpcSet(fmt::format("private_key={}\nlisten_port=0\n", HexEncode(n->priv))));
    ASSERT_TRUE(n->dev.Up());
    auto mux = n->bind.GetICEMux();
    ASSERT_TRUE(mux) << mux.error().Message();
    ice::AgentConfig cfg;
    cfg.candidateTypes = {ice::CandidateType::Host};
    cfg.networkTypes = {ice::NetworkType::UDP4};
    cfg.localUfrag = n == &a ? "ufragAAAAAAAAAAA" : "ufragBBBBBBBBBBB";
    cfg.localPwd = std::string(32, n == &a ? 'a' : 'b');
    cfg.includeLoopback = true;
    // Host candidates through the inner mux, reflexive ones through the universal one.
    cfg.udpMux = (*mux)->Inner();
    cfg.udpMuxSrflx = *mux;
    auto agent = ice::Agent::New(cfg);
    ASSERT_TRUE(agent) << agent.error().Message();
    n->agent = std::move(*agent);
    n->agent->OnCandidate([n](const std::optional<ice::Candidate>& c) {
      if (!c) return n->gathered.set_value();
      std::lock_guard l(n->mu);
      n->candidates.push_back(*c);
    });
  }
  for (Node* n : {&a, &b}) ASSERT_TRUE(n->agent->GatherCandidates());
  for (Node* n : {&a, &b}) ASSERT_EQ(n->gathered.get_future().wait_for(10s), std::future_status::ready);
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    ASSERT_FALSE(from->candidates.empty());
    for (const auto& c : from->candidates) ASSERT_TRUE(to->agent->AddRemoteCandidate(c));
  }

  auto ctx = Context::WithTimeout(Context::Background(), SystemClock::Get(), 20s);
  std::promise<Result<std::shared_ptr<ice::Conn>>> accepted, dialing;
  b.agent->AcceptAsync(ctx.ctx, WorkerPool::Shared(), "ufragAAAAAAAAAAA", std::string(32, 'a'),
                       [&](Result<std::shared_ptr<ice::Conn>> r) { accepted.set_value(std::move(r)); });
  a.agent->DialAsync(ctx.ctx, WorkerPool::Shared(), "ufragBBBBBBBBBBB", std::string(32, 'b'),
                     [&](Result<std::shared_ptr<ice::Conn>> r) { dialing.set_value(std::move(r)); });
  auto dialed = dialing.get_future().get();
  ASSERT_TRUE(dialed) << dialed.error().Message();
  auto acc = accepted.get_future().get();
  ASSERT_TRUE(acc) << acc.error().Message();
  const AddrPort aSeesB = (*dialed)->RemoteAddr();
  const AddrPort bSeesA = (*acc)->RemoteAddr();
  EXPECT_EQ(aSeesB, AddrPort(IPAddr::V4(127, 0, 0, 1), (*b.bind.GetICEMux())->LocalAddr().Port()));

  ASSERT_TRUE(a.dev.IpcSet(
      fmt::format("public_key={}\nendpoint={}\nallowed_ip=100.64.0.2/32\n", HexEncode(b.pub), aSeesB.String())));
  ASSERT_TRUE(b.dev.IpcSet(
      fmt::format("public_key={}\nendpoint={}\nallowed_ip=100.64.0.1/32\n", HexEncode(a.pub), bSeesA.String())));
  b.bind.ActivityRecorder().UpsertAddress("a", bSeesA);

  const auto ping = wireguard::testing::IPv4Packet({100, 64, 0, 1}, {100, 64, 0, 2}, 56);
  a.tun.Inject(ping);
  auto got = b.tun.NextWritten(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ping);
  const auto pong = wireguard::testing::IPv4Packet({100, 64, 0, 2}, {100, 64, 0, 1}, 56);
  b.tun.Inject(pong);
  got = a.tun.NextWritten(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, pong);
  // The agents keep checking the pair on the same sockets meanwhile.
  EXPECT_EQ(a.agent->State(), ice::ConnectionState::Connected);
  EXPECT_EQ(b.dev.Drops().malformed, 0u);

  for (Node* n : {&a, &b}) {
    (void)n->agent->Close();
    n->dev.Close();
  }
}

// A relay link for one peer: a bounded queue that a pump (the test's thread)
// hands to the far bind as relayed packets. Paused, it never drains, and a
// full queue refuses and counts, as the RelayedConn contract asks.
class TestRelay final : public RelayedConn {
 public:
  TestRelay(ICEBind& to, AddrPort from) : to_(to), from_(std::move(from)) {
    pump_ = Thread("test-pump", Context::Background(), [this](const Context& ctx) { run(ctx); });
  }
  ~TestRelay() override {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    pump_.Stop();
  }
  Result<void> Write(std::span<const uint8_t> p) override {
    {
      std::lock_guard l(mu_);
      if (queue_.size() >= kCapacity) {
        ++dropped_;
        return Fail("relay queue is full");
      }
      queue_.emplace_back(p.begin(), p.end());
    }
    cv_.notify_all();
    return {};
  }
  void Pause() {
    std::lock_guard l(mu_);
    paused_ = true;
  }
  uint64_t Dropped() {
    std::lock_guard l(mu_);
    return dropped_;
  }

 private:
  static constexpr size_t kCapacity = 16;
  void run(const Context& ctx) {
    for (;;) {
      std::vector<uint8_t> p;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stop_ || (!paused_ && !queue_.empty()); });
        if (stop_) return;
        p = std::move(queue_.front());
        queue_.pop_front();
      }
      RecvMessage m{from_, to_.RelayedBuffer()};
      const size_t n = std::min(p.size(), m.Buffer.span().size());
      std::copy_n(p.begin(), n, m.Buffer.data());
      m.Buffer.set_size(n);
      if (!to_.SendRelayed(ctx, std::move(m))) return;
    }
  }
  ICEBind& to_;
  AddrPort from_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  bool paused_ = false;
  bool stop_ = false;
  uint64_t dropped_ = 0;
  Thread pump_;  // last: stopped before the rest goes
};

// Device A serves two peers: B directly over the shared socket, C through a
// relay whose link stalls once the session is up. WireGuard's sender never
// waits on C's relay: B's traffic keeps flowing and C's refused packets are
// counted by the bind and, against C, by the device.
TEST(SharedSocketTest, AStalledRelayedPeerDoesNotHoldUpTheOthers) {
  Node a("100.64.0.1/16"), b("100.64.0.2/16"), c("100.64.0.3/16");
  for (Node* n : {&a, &b, &c}) {
    ASSERT_TRUE(n->dev.IpcSet(fmt::format("private_key={}\nlisten_port=0\n", HexEncode(n->priv))));
    ASSERT_TRUE(n->dev.Up());
  }
  const AddrPort aAddr(IPAddr::V4(127, 0, 0, 1), (*a.bind.GetICEMux())->LocalAddr().Port());
  const AddrPort bAddr(IPAddr::V4(127, 0, 0, 1), (*b.bind.GetICEMux())->LocalAddr().Port());
  // Made-up endpoints that only key the binds' relayed tables.
  const AddrPort cViaRelay(IPAddr::V4(127, 0, 0, 3), 51820), aViaRelay(IPAddr::V4(127, 0, 0, 4), 51820);
  auto toC = std::make_shared<TestRelay>(c.bind, aViaRelay);
  auto toA = std::make_shared<TestRelay>(a.bind, cViaRelay);
  a.bind.SetEndpoint(cViaRelay.Addr(), toC);
  c.bind.SetEndpoint(aViaRelay.Addr(), toA);
  ASSERT_TRUE(a.dev.IpcSet(fmt::format(
      "public_key={}\nendpoint={}\nallowed_ip=100.64.0.2/32\npublic_key={}\nendpoint={}\nallowed_ip=100.64.0.3/32\n",
      HexEncode(b.pub), bAddr.String(), HexEncode(c.pub), cViaRelay.String())));
  ASSERT_TRUE(b.dev.IpcSet(
      fmt::format("public_key={}\nendpoint={}\nallowed_ip=100.64.0.1/32\n", HexEncode(a.pub), aAddr.String())));
  ASSERT_TRUE(c.dev.IpcSet(
      fmt::format("public_key={}\nendpoint={}\nallowed_ip=100.64.0.1/32\n", HexEncode(a.pub), aViaRelay.String())));

  // Sessions with both peers.
  const auto toPeerB = wireguard::testing::IPv4Packet({100, 64, 0, 1}, {100, 64, 0, 2}, 56);
  const auto toPeerC = wireguard::testing::IPv4Packet({100, 64, 0, 1}, {100, 64, 0, 3}, 1000);
  a.tun.Inject(toPeerB);
  a.tun.Inject(toPeerC);
  ASSERT_TRUE(b.tun.NextWritten(10s));
  ASSERT_TRUE(c.tun.NextWritten(10s));

  // C's relay stops draining; A keeps sending to both.
  toC->Pause();
  constexpr int kRounds = 50, kToCPerRound = 20;
  for (int i = 0; i < kRounds; ++i) {
    for (int j = 0; j < kToCPerRound; ++j) a.tun.Inject(toPeerC);
    a.tun.Inject(toPeerB);
  }
  for (int i = 0; i < kRounds; ++i) {
    auto got = b.tun.NextWritten(10s);
    ASSERT_TRUE(got) << "B received " << i << " of " << kRounds;
    EXPECT_EQ(*got, toPeerB);
  }
  EXPECT_GT(a.bind.RelayedDrops(), 0u);
  EXPECT_EQ(a.bind.RelayedDrops(), toC->Dropped());
  // The bind reports the refusals, so the device counts them against C alone.
  const auto cDrops = a.dev.PeerSendDrops(c.pub), bDrops = a.dev.PeerSendDrops(b.pub);
  ASSERT_TRUE(cDrops && bDrops);
  EXPECT_GT(*cDrops, 0u);
  EXPECT_EQ(*bDrops, 0u);
  std::cout << "stalled relayed peer: " << a.bind.RelayedDrops() << " of " << kRounds * kToCPerRound
            << " packets refused and counted\n";

  for (Node* n : {&a, &b, &c}) n->dev.Close();
}

// The threads of this process besides the pools' threads, which come and
// go with the process's load.
// The process's threads besides the pools, once the set has held still for
// a moment: a thread that is just ending (a loaded machine lets one linger)
// is not counted as one of the part's.
int processThreads() {
  auto last = ThreadNamesBesidesThePools();
  for (int still = 0, tries = 0; still < 3 && tries < 100; ++tries) {
    std::this_thread::sleep_for(50ms);
    auto now = ThreadNamesBesidesThePools();
    still = now == last ? still + 1 : 0;
    last = std::move(now);
  }
  return static_cast<int>(last.size());
}

// Pairs of agents on the two shared binds, connected through their muxes:
// the agents run on strands of the shared pool and their dials complete by
// posts, so the process's thread count is the same for 1 pair and for 50.
// Every agent of a side talks to the one address of the other side's socket;
// the mux still hands each message to one connection (by USERNAME or by the
// request's transaction), so all pairs can check at once.
constexpr size_t kScalePairs = 50;

TEST(SharedSocketTest, FiftyAgentsOnOneBindAddNoThreads) {
  Node a("100.64.0.1/16"), b("100.64.0.2/16");
  for (Node* n : {&a, &b}) {
    ASSERT_TRUE(n->dev.IpcSet(fmt::format("private_key={}\nlisten_port=0\n", HexEncode(n->priv))));
    ASSERT_TRUE(n->dev.Up());
  }
  struct Pair {
    std::unique_ptr<ice::Agent> dialer, acceptor;
  };
  std::vector<Pair> pairs;
  auto connect = [&](size_t count) {
    const size_t first = pairs.size();
    for (size_t i = first; i < count; ++i) {
      Pair p;
      for (auto [node, agent] : {std::pair{&a, &p.dialer}, std::pair{&b, &p.acceptor}}) {
        auto mux = node->bind.GetICEMux();
        ASSERT_TRUE(mux);
        ice::AgentConfig cfg;
        cfg.candidateTypes = {ice::CandidateType::Host};
        cfg.networkTypes = {ice::NetworkType::UDP4};
        cfg.localUfrag = fmt::format("{}{:04}ufragxxxxxxxx", node == &a ? 'a' : 'b', i);
        cfg.localPwd = std::string(32, node == &a ? 'a' : 'b');
        cfg.includeLoopback = true;
        cfg.udpMux = (*mux)->Inner();
        cfg.udpMuxSrflx = *mux;
        auto made = ice::Agent::New(cfg);
        ASSERT_TRUE(made) << made.error().Message();
        *agent = std::move(*made);
      }
      // Each side's candidates go to the other as they come.
      p.dialer->OnCandidate([peer = p.acceptor.get()](const std::optional<ice::Candidate>& cand) {
        if (cand) {
          EXPECT_TRUE(peer->AddRemoteCandidate(*cand));
        }
      });
      p.acceptor->OnCandidate([peer = p.dialer.get()](const std::optional<ice::Candidate>& cand) {
        if (cand) {
          EXPECT_TRUE(peer->AddRemoteCandidate(*cand));
        }
      });
      pairs.push_back(std::move(p));
    }
    auto ctx = Context::WithTimeout(Context::Background(), SystemClock::Get(), 60s);
    std::vector<std::promise<Result<std::shared_ptr<ice::Conn>>>> outcomes(2 * (count - first));
    auto post = [&](size_t k) {
      return [p = &outcomes[k]](Result<std::shared_ptr<ice::Conn>> r) { p->set_value(std::move(r)); };
    };
    for (size_t i = first; i < count; ++i) {
      ice::Agent* d = pairs[i].dialer.get();
      ice::Agent* acc = pairs[i].acceptor.get();
      const size_t k = 2 * (i - first);
      d->DialAsync(ctx.ctx, WorkerPool::Shared(), fmt::format("b{:04}ufragxxxxxxxx", i), std::string(32, 'b'),
                   post(k));
      acc->AcceptAsync(ctx.ctx, WorkerPool::Shared(), fmt::format("a{:04}ufragxxxxxxxx", i), std::string(32, 'a'),
                       post(k + 1));
      ASSERT_TRUE(d->GatherCandidates());
      ASSERT_TRUE(acc->GatherCandidates());
    }
    for (auto& o : outcomes) {
      auto r = o.get_future().get();
      ASSERT_TRUE(r) << r.error().Message();
    }
  };

  connect(1);
  const int withOne = processThreads();
  connect(kScalePairs);
  const int withFifty = processThreads();
  std::cout << "process threads: " << withOne << " with 1 agent pair, " << withFifty << " with " << kScalePairs
            << " pairs (" << 2 * kScalePairs << " agents)\n";
  EXPECT_GT(withOne, 0);
  EXPECT_EQ(withFifty, withOne);
  for (Node* n : {&a, &b}) {
    auto mux = n->bind.GetICEMux();
    ASSERT_TRUE(mux);
    EXPECT_EQ((*mux)->Inner()->InboxDrops(), 0u);
  }

  pairs.clear();
  for (Node* n : {&a, &b}) n->dev.Close();
}

}  // namespace
}  // namespace vl::tunnel::wgbind
