// Two of our WireGuard devices, each on an ICEBind over a loopback UDP
// socket, whose ICE agents connect through the binds' muxes; WireGuard then
// carries traffic over the selected pair on the same sockets.
//
//   tun A ─ Device A ─ ICEBind A ═══ 127.0.0.1 ═══ ICEBind B ─ Device B ─ tun B
//                          └ mux ─ agent A (dial)     agent B (accept) ─ mux ┘
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#include "agent/tunnel/wgbind/wgbind.h"
#include "wireguard/crypto.h"
#include "wireguard/device.h"
#include "wireguard/testing/fakes.h"
#include "wireguard/testing/hex.h"

namespace vl::tunnel::wgbind {
namespace {

using namespace std::chrono_literals;
using wireguard::testing::ToHex;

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

std::vector<uint8_t> ipv4Packet(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, size_t payload) {
  std::vector<uint8_t> p(20 + payload, 0xab);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>((20 + payload) >> 8);
  p[3] = static_cast<uint8_t>(20 + payload);
  p[8] = 64;
  p[9] = 1;
  std::memcpy(&p[12], src.data(), 4);
  std::memcpy(&p[16], dst.data(), 4);
  return p;
}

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
    ASSERT_TRUE(n->dev.IpcSet(fmt::format("private_key={}\nlisten_port=0\n", ToHex(n->priv))));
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
  auto accepted = std::async(std::launch::async,
                             [&] { return b.agent->Accept(ctx.ctx, "ufragAAAAAAAAAAA", std::string(32, 'a')); });
  auto dialed = a.agent->Dial(ctx.ctx, "ufragBBBBBBBBBBB", std::string(32, 'b'));
  ASSERT_TRUE(dialed) << dialed.error().Message();
  auto acc = accepted.get();
  ASSERT_TRUE(acc) << acc.error().Message();
  const AddrPort aSeesB = (*dialed)->RemoteAddr();
  const AddrPort bSeesA = (*acc)->RemoteAddr();
  EXPECT_EQ(aSeesB, AddrPort(IPAddr::V4(127, 0, 0, 1), (*b.bind.GetICEMux())->LocalAddr().Port()));

  ASSERT_TRUE(a.dev.IpcSet(
      fmt::format("public_key={}\nendpoint={}\nallowed_ip=100.64.0.2/32\n", ToHex(b.pub), aSeesB.String())));
  ASSERT_TRUE(b.dev.IpcSet(
      fmt::format("public_key={}\nendpoint={}\nallowed_ip=100.64.0.1/32\n", ToHex(a.pub), bSeesA.String())));
  b.bind.ActivityRecorder().UpsertAddress("a", bSeesA);

  const auto ping = ipv4Packet({100, 64, 0, 1}, {100, 64, 0, 2}, 56);
  a.tun.Inject(ping);
  auto got = b.tun.NextWritten(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ping);
  const auto pong = ipv4Packet({100, 64, 0, 2}, {100, 64, 0, 1}, 56);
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

}  // namespace
}  // namespace vl::tunnel::wgbind
