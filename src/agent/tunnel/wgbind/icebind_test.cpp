#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <future>

#include "agent/tunnel/wgbind/wgbind.h"

namespace vl::tunnel::wgbind {
namespace {

namespace stun = ice::stun;
using wireguard::Endpoint;

std::unique_ptr<directnet::PacketSocket> clientSocket() {
  auto s = directnet::SysListenConfig{}.ListenPacket(Context::Background(), "udp4", "127.0.0.1:0");
  EXPECT_TRUE(s);
  return std::move(*s);
}

std::vector<uint8_t> transportData(size_t len) {
  std::vector<uint8_t> p(len, 0xAB);
  p[0] = 4;
  p[1] = p[2] = p[3] = 0;
  return p;
}

// `bytes` from `from`, in a buffer of the bind's relayed pool.
RecvMessage relayed(RelayEndpoints& bind, const AddrPort& from, const std::vector<uint8_t>& bytes) {
  RecvMessage m{from, bind.RelayedBuffer()};
  std::copy(bytes.begin(), bytes.end(), m.Buffer.data());
  m.Buffer.set_size(bytes.size());
  return m;
}

// One receive call into a single buffer.
struct Received {
  size_t size = 0;
  Endpoint ep;
};
Received receiveOne(const wireguard::ReceiveFunc& fn) {
  std::vector<uint8_t> buf(2048);
  std::array<std::span<uint8_t>, 1> bufs{std::span(buf)};
  std::array<size_t, 1> sizes{};
  std::array<Endpoint, 1> eps{};
  auto r = fn(bufs, sizes, eps);
  EXPECT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  return {sizes[0], eps[0]};
}

struct BindFixture : ::testing::Test {
  FakeClock clock;
  std::unique_ptr<ICEBind> bind = std::make_unique<ICEBind>(nullptr, nullptr, std::nullopt, ICEBindOptions{&clock});
  wireguard::BindOpenResult open;
  AddrPort addr;
  std::unique_ptr<directnet::PacketSocket> client = clientSocket();

  void SetUp() override {
    auto r = bind->Open(0);
    ASSERT_TRUE(r);
    open = *r;
    ASSERT_EQ(open.receivers.size(), 1u);  // the sockets and the relayed queue
    addr = AddrPort(IPAddr::V4(127, 0, 0, 1), open.port);
  }
  void TearDown() override { (void)bind->Close(); }
  void send(const std::vector<uint8_t>& p) { ASSERT_TRUE(client->WriteTo(p, addr)); }
};

TEST_F(BindFixture, STUNGoesToTheMuxAndWireGuardDataToWireGuard) {
  auto mux = bind->GetICEMux();
  ASSERT_TRUE(mux);
  auto conn = (*mux)->GetConn("abc", (*mux)->LocalAddr());
  ASSERT_TRUE(conn);
  ManualExecutor agentStrand;
  std::vector<size_t> seen;
  (*conn)->Start(agentStrand, [&](std::span<const uint8_t> p, const AddrPort&) { seen.push_back(p.size()); });
  // The connection has sent to the client, so anything from it that reached
  // the mux would be delivered.
  ASSERT_TRUE((*conn)->WriteTo(std::vector<uint8_t>{0}, client->LocalAddr()));

  stun::Builder b(stun::Method::Binding, stun::Class::Request, stun::NewTransactionID());
  b.AddString(stun::USERNAME, "abc:xyz").AddFingerprint();
  const auto request = std::move(b).Finish();
  std::vector<uint8_t> fake(40, 0);  // the cookie, but not STUN
  fake[4] = 0x21, fake[5] = 0x12, fake[6] = 0xA4, fake[7] = 0x42;
  const auto data = transportData(100);

  send(request);
  send(fake);
  send(data);
  const auto& v4 = open.receivers[0];
  EXPECT_EQ(receiveOne(v4).size, 0u);
  EXPECT_EQ(receiveOne(v4).size, 0u);
  const Received r = receiveOne(v4);
  EXPECT_EQ(r.size, data.size());
  EXPECT_EQ(r.ep.dst, client->LocalAddr());
  // The receive thread only queued the request for the agent.
  EXPECT_TRUE(seen.empty());
  agentStrand.RunUntilIdle();
  EXPECT_EQ(seen, std::vector<size_t>{request.size()});
}

TEST_F(BindFixture, OnlyTransportDataIsActivityAtMostOncePer5s) {
  auto& rec = bind->ActivityRecorder();
  rec.UpsertAddress("peer", client->LocalAddr());
  const MonoTime start = rec.GetLastActivities().at("peer");
  const auto& v4 = open.receivers[0];
  struct Case {
    std::string name;
    std::vector<uint8_t> packet;
    Duration advance;
    bool moves;
  };
  std::vector<uint8_t> initiation(148, 0);
  initiation[0] = 1;
  const std::vector<Case> cases = {
      {"keepalive", transportData(32), std::chrono::seconds(6), false},
      {"handshake", initiation, std::chrono::seconds(6), false},
      {"data", transportData(33), std::chrono::seconds(0), true},
      {"data within 5 s", transportData(100), std::chrono::seconds(4), false},
      {"data after 5 s", transportData(100), std::chrono::seconds(1), true},
  };
  MonoTime last = start;
  for (const auto& tc : cases) {
    clock.Advance(tc.advance);
    send(tc.packet);
    EXPECT_EQ(receiveOne(v4).size, tc.packet.size()) << tc.name;
    const MonoTime now = rec.GetLastActivities().at("peer");
    EXPECT_EQ(now != last, tc.moves) << tc.name;
    last = now;
  }
}

struct FakeRelay final : RelayedConn {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> written;
  Result<void> Write(std::span<const uint8_t> p) override {
    std::lock_guard l(mu);
    written.emplace_back(p.begin(), p.end());
    return {};
  }
};

TEST_F(BindFixture, RelayedPeersBypassTheSocketBothWays) {
  auto relay = std::make_shared<FakeRelay>();
  const AddrPort peer = client->LocalAddr();
  bind->SetEndpoint(peer.Addr(), relay);
  const auto first = transportData(40);
  std::array<std::span<const uint8_t>, 1> bufs{std::span<const uint8_t>(first)};
  // Any port of the relayed address goes to the relay.
  ASSERT_TRUE(bind->Send(bufs, Endpoint{AddrPort(peer.Addr(), 1), {}, 0}));
  bind->RemoveEndpoint(peer.Addr(), relay);
  const auto second = transportData(50);
  bufs[0] = second;
  ASSERT_TRUE(bind->Send(bufs, Endpoint{peer, {}, 0}));
  std::vector<uint8_t> buf(1500);
  auto got = client->ReadFrom(Context::Background(), buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->n, second.size());  // the relayed packet never touched the socket
  ASSERT_EQ(relay->written.size(), 1u);
  EXPECT_EQ(relay->written[0], first);

  // Relayed packets come back through the extra receive function.
  const AddrPort from(IPAddr::V4(127, 1, 0, 1), 51820);
  ASSERT_TRUE(bind->SendRelayed(Context::Background(), relayed(*bind, from, transportData(60))));
  const Received r = receiveOne(open.receivers[0]);
  EXPECT_EQ(r.size, 60u);
  EXPECT_EQ(r.ep.dst, from);
}

// The relayed queue is read by the sockets' receive function: with the
// socket and the queue both busy, each batch carries some of each, and
// nothing of either is lost.
TEST_F(BindFixture, RelayedPacketsShareTheBatchWithABusySocket) {
  constexpr size_t kEach = 100;
  const AddrPort from(IPAddr::V4(127, 1, 0, 1), 51820);
  for (size_t i = 0; i < kEach; ++i) {
    send(transportData(80));
    ASSERT_TRUE(bind->OfferRelayed(from, transportData(60)));
  }
  constexpr size_t kBatch = wireguard::LinuxBind::kBatchSize;
  std::vector<std::vector<uint8_t>> store(kBatch, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(kBatch);
  std::vector<Endpoint> eps(kBatch);
  size_t socket = 0, relayedIn = 0;
  for (bool first = true; socket < kEach || relayedIn < kEach; first = false) {
    auto n = open.receivers[0](bufs, sizes, eps);
    ASSERT_TRUE(n) << n.error().Message();
    size_t s = 0, r = 0;
    for (size_t i = 0; i < *n; ++i) {
      if (eps[i].dst == from) {
        EXPECT_EQ(sizes[i], 60u);
        ++r;
      } else {
        EXPECT_EQ(eps[i].dst, client->LocalAddr());
        EXPECT_EQ(sizes[i], 80u);
        ++s;
      }
    }
    if (first) {
      EXPECT_GE(s, kBatch / 4) << "the queue took the batch";
      EXPECT_GE(r, kBatch / 4) << "the socket took the batch";
    }
    socket += s;
    relayedIn += r;
  }
  EXPECT_EQ(socket, kEach);
  EXPECT_EQ(relayedIn, kEach);
}

TEST(ICEBindTest, ReopenReplacesTheMuxAndCloseEndsRelayedReads) {
  ICEBind bind(nullptr, nullptr, std::nullopt);
  auto none = bind.GetICEMux();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "ICE mux not ready: WireGuard has not opened the bind yet");

  auto o1 = bind.Open(0);
  ASSERT_TRUE(o1);
  auto m1 = bind.GetICEMux();
  ASSERT_TRUE(m1);
  auto relayed = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(100);
    std::array<std::span<uint8_t>, 1> bufs{std::span(buf)};
    std::array<size_t, 1> sizes{};
    std::array<Endpoint, 1> eps{};
    return o1->receivers[0](bufs, sizes, eps);
  });
  ASSERT_TRUE(bind.Close());
  auto r = relayed.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), wireguard::ErrBindClosed));

  auto o2 = bind.Open(o1->port);
  ASSERT_TRUE(o2) << o2.error().Message();
  auto m2 = bind.GetICEMux();
  ASSERT_TRUE(m2);
  EXPECT_NE(m1->get(), m2->get());
  // The old mux's socket went with the old bind.
  EXPECT_FALSE((*m1)->GetSharedConn()->WriteTo(std::vector<uint8_t>{1}, AddrPort(IPAddr::V4(127, 0, 0, 1), 9)));
  ASSERT_TRUE(bind.Close());
}

// Relayed packets queue while WireGuard is busy and come out in order, as
// many per receive call as the batch holds: a relay pump does not wait for
// WireGuard to take each packet before it reads the next.
TEST(ICEBindTest, RelayedPacketsQueueAndComeOutInBatches) {
  ICEBind bind(nullptr, nullptr, std::nullopt);
  auto open = bind.Open(0);
  ASSERT_TRUE(open) << open.error().Message();
  const AddrPort from(IPAddr::V4(127, 1, 0, 1), 51820);
  auto limit = Context::WithTimeout(Context::Background(), SystemClock::Get(), std::chrono::seconds(2));
  for (size_t len : {60, 61, 62, 63, 64}) {
    auto r = bind.SendRelayed(limit.ctx, relayed(bind, from, transportData(len)));
    ASSERT_TRUE(r) << "packet " << len << " waited for the reader: " << r.error().Message();
  }
  std::vector<std::vector<uint8_t>> store(4, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(4);
  std::vector<Endpoint> eps(4);
  auto first = open->receivers[0](bufs, sizes, eps);
  ASSERT_TRUE(first);
  ASSERT_EQ(*first, 4u) << "a full batch";
  EXPECT_EQ(sizes, (std::vector<size_t>{60, 61, 62, 63}));
  EXPECT_EQ(eps[3].dst, from);
  auto second = open->receivers[0](bufs, sizes, eps);
  ASSERT_TRUE(second);
  ASSERT_EQ(*second, 1u);
  EXPECT_EQ(sizes[0], 64u);
  ASSERT_TRUE(bind.Close());
}

// A transport's own loop hands packets over without waiting: a full queue
// or a closed bind drops and counts them, and what was queued comes out in
// order.
TEST(ICEBindTest, OfferedRelayedPacketsNeverWaitAndDropWhenFull) {
  ICEBind bind(nullptr, nullptr, std::nullopt);
  auto open = bind.Open(0);
  ASSERT_TRUE(open) << open.error().Message();
  const AddrPort from(IPAddr::V4(127, 1, 0, 1), 51820);
  constexpr size_t kOver = 5;
  size_t queued = 0;
  for (size_t i = 0; i < ICEBind::kRelayedQueue + kOver; ++i) {
    auto p = transportData(60);
    p[4] = static_cast<uint8_t>(i);
    if (bind.OfferRelayed(from, p)) ++queued;
  }
  EXPECT_EQ(queued, ICEBind::kRelayedQueue);
  EXPECT_EQ(bind.RelayedReceiveDrops(), kOver);
  std::vector<uint8_t> buf(2048);
  std::array<std::span<uint8_t>, 1> bufs{std::span(buf)};
  std::array<size_t, 1> sizes{};
  std::array<Endpoint, 1> eps{};
  for (size_t i = 0; i < 3; ++i) {
    auto r = open->receivers[0](bufs, sizes, eps);
    ASSERT_TRUE(r);
    ASSERT_EQ(*r, 1u);
    EXPECT_EQ(sizes[0], 60u);
    EXPECT_EQ(buf[4], static_cast<uint8_t>(i));
    EXPECT_EQ(eps[0].dst, from);
  }
  // A packet longer than a relayed buffer is cut to it.
  EXPECT_TRUE(bind.OfferRelayed(from, transportData(kRelayedPacketSize + 100)));
  ASSERT_TRUE(bind.Close());
  EXPECT_FALSE(bind.OfferRelayed(from, transportData(60)));
  EXPECT_EQ(bind.RelayedReceiveDrops(), kOver + 1);
}

// A relay pump waiting for WireGuard to take its packet must not wait on
// once the bind is closed and nobody reads any more.
TEST(ICEBindTest, CloseEndsAWaitingSendRelayed) {
  ICEBind bind(nullptr, nullptr, std::nullopt);
  auto open = bind.Open(0);
  ASSERT_TRUE(open) << open.error().Message();
  const AddrPort from(IPAddr::V4(127, 1, 0, 1), 51820);
  for (size_t i = 0; i < ICEBind::kRelayedQueue; ++i) {
    ASSERT_TRUE(bind.SendRelayed(Context::Background(), relayed(bind, from, transportData(60))));
  }
  auto waiting = std::async(std::launch::async, [&] {
    return bind.SendRelayed(Context::Background(), relayed(bind, from, transportData(61)));
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);  // the queue is full
  ASSERT_TRUE(bind.Close());
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), wireguard::ErrBindClosed));
  // Closed, it takes nothing at all.
  auto after = bind.SendRelayed(Context::Background(), relayed(bind, from, transportData(62)));
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), wireguard::ErrBindClosed));
}

}  // namespace
}  // namespace vl::tunnel::wgbind
