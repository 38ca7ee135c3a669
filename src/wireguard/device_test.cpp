// Two devices over an in-memory network: handshakes, data both ways, bad
// input, keys and configuration text.
#include "wireguard/device.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/core/hex.h"
#include "platform/core/testing/threads.h"
#include "wireguard/crypto.h"
#include "wireguard/noise.h"
#include "wireguard/testing/fakes.h"

namespace vl::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::FakeBind;
using testing::FakeNetwork;
using testing::FakeTun;

struct Node {
  Key priv = NewPrivateKey();
  Key pub = PublicKeyOf(priv);
  FakeTun tun;
  FakeBind bind;
  std::unique_ptr<Device> dev;
  std::mutex logMu;
  std::string log;
  std::vector<std::string> errors;
  Node(FakeNetwork& net, const char* addr, FakeClock& clock, Timings timings = {}) : bind(net, *IPAddr::Parse(addr)) {
    DeviceOptions o;
    o.clock = &clock;
    o.logger.verbose = [this, addr](const std::string& s) {
      std::lock_guard l(logMu);
      log += std::string(addr) + " " + s + "\n";
    };
    o.logger.error = [this](const std::string& s) {
      std::lock_guard l(logMu);
      errors.push_back(s);
    };
    o.timings = timings;
    dev = std::make_unique<Device>(tun, bind, o);
  }
};

struct Pair : ::testing::Test {
  FakeClock clock;
  FakeNetwork net;
  std::unique_ptr<Node> a, b;
  std::string psk = std::string(64, '0');

  // A new session every 3 s, without jitter.
  static Timings quickRekeys() {
    Timings t;
    t.rekeyAfterTime = 3s;
    t.rejectAfterTime = 6s;
    t.rekeyTimeout = 1s;
    t.keepaliveTimeout = 1s;
    t.rekeyTimeoutJitterMax = 0s;
    return t;
  }
  void build(Timings t = {}) {
    a = std::make_unique<Node>(net, "192.0.2.1", clock, t);
    b = std::make_unique<Node>(net, "192.0.2.2", clock, t);
  }
  void configure(bool endpointOnB = false, std::string pskA = {}, std::string pskB = {}) {
    ASSERT_TRUE(a->dev->IpcSet(fmt::format("private_key={}\nlisten_port=51820\n", HexEncode(a->priv))));
    ASSERT_TRUE(b->dev->IpcSet(fmt::format("private_key={}\nlisten_port=51821\n", HexEncode(b->priv))));
    ASSERT_TRUE(a->dev->Up());
    ASSERT_TRUE(b->dev->Up());
    ASSERT_TRUE(a->dev->IpcSet(
        fmt::format("public_key={}\n{}endpoint=192.0.2.2:51821\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n",
                    HexEncode(b->pub), pskA.empty() ? "" : "preshared_key=" + pskA + "\n")));
    ASSERT_TRUE(b->dev->IpcSet(fmt::format("public_key={}\n{}{}allowed_ip=10.0.0.1/32\n", HexEncode(a->pub),
                                           pskB.empty() ? "" : "preshared_key=" + pskB + "\n",
                                           endpointOnB ? "endpoint=192.0.2.1:51820\n" : "")));
  }
  void TearDown() override {
    if (a) a->dev->Close();
    if (b) b->dev->Close();
  }
  std::string get(Node& n) { return *n.dev->IpcGet(); }
  // Lets the devices' threads finish what the last step started, so that
  // simulated time does not run ahead of them: waits until both devices and
  // binds have been idle for a while (up to 30 s of real time, as a loaded
  // machine may take long over a flood's work).
  void settle() {
    int quiet = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (quiet < 20 && std::chrono::steady_clock::now() < limit) {
      bool idle = a->dev->Idle() && b->dev->Idle() && a->bind.Pending() == 0 && b->bind.Pending() == 0;
      quiet = idle ? quiet + 1 : 0;
      std::this_thread::yield();
    }
  }
  static std::string field(const std::string& dump, const std::string& key) {
    size_t pos = dump.find("\n" + key + "=");
    if (pos == std::string::npos) return {};
    size_t start = pos + key.size() + 2;
    return dump.substr(start, dump.find('\n', start) - start);
  }
};

TEST_F(Pair, HandshakeAndDataBothWays) {
  build();
  configure();
  auto ping = testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 60);
  a->tun.Inject(ping);  // staged, handshake, flushed
  auto got = b->tun.NextWritten(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ping);

  // B learned A's endpoint from the handshake and answers.
  auto pong = testing::IPv4Packet({10, 0, 0, 2}, {10, 0, 0, 1}, 33, 0x11);
  b->tun.Inject(pong);
  got = a->tun.NextWritten(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, pong);

  // A batch keeps its order.
  for (int i = 0; i < 20; ++i) a->tun.Inject(testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 10 + i));
  for (int i = 0; i < 20; ++i) {
    got = b->tun.NextWritten(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 30u + i);
  }

  settle();
  std::string da = get(*a), db = get(*b);
  EXPECT_NE(field(da, "last_handshake_time_sec"), "0");
  EXPECT_NE(field(db, "last_handshake_time_sec"), "0");
  EXPECT_NE(field(da, "tx_bytes"), "0");
  EXPECT_NE(field(db, "rx_bytes"), "0");
  EXPECT_EQ(field(db, "endpoint"), "192.0.2.1:51820");
  // The per-peer read agrees with the dump.
  auto sa = a->dev->GetPeerStats(b->pub);
  ASSERT_TRUE(sa);
  EXPECT_EQ(
      fmt::format("{}", std::chrono::duration_cast<std::chrono::seconds>(sa->lastHandshake.time_since_epoch()).count()),
      field(da, "last_handshake_time_sec"));
  EXPECT_EQ(fmt::format("{}", sa->txBytes), field(da, "tx_bytes"));
  EXPECT_EQ(fmt::format("{}", sa->rxBytes), field(da, "rx_bytes"));
}

// The agent moves a peer to another path while a handshake waits for its
// response on the old one: the initiation goes again at once, to the new
// endpoint, not after the retry interval. Once a session is up, a move
// starts no handshake.
TEST_F(Pair, AnEndpointMovedDuringAHandshakeGetsTheInitiationAtOnce) {
  build();
  configure();
  const std::string peerB = fmt::format("public_key={}\nupdate_only=true\n", HexEncode(b->pub));
  ASSERT_TRUE(a->dev->IpcSet(peerB + "endpoint=192.0.2.9:51821\n"));  // nobody there
  auto ping = testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 60);
  a->tun.Inject(ping);
  settle();
  EXPECT_FALSE(b->tun.NextWritten(50ms));

  ASSERT_TRUE(a->dev->IpcSet(peerB + "endpoint=192.0.2.2:51821\n"));
  auto got = b->tun.NextWritten(5s);  // real time; the simulated clock stands still
  ASSERT_TRUE(got) << "the handshake waited for its retry";
  EXPECT_EQ(*got, ping);

  settle();
  const uint64_t sent = a->bind.SentCount();
  ASSERT_TRUE(a->dev->IpcSet(peerB + "endpoint=192.0.2.9:51821\n"));
  settle();
  EXPECT_EQ(a->bind.SentCount(), sent) << "a move with a session up sent a handshake";
}

// The agent moves a peer to another path after an initiation went out on
// the old one and was answered there, but the answer is lost on the path
// just left. A new initiation would reach the responder within its flood
// interval and be refused: the same one goes again, to the new endpoint,
// and the responder sends its answer to that one again.
TEST_F(Pair, AnAnswerLostOnThePathJustLeftComesAgainOnTheNewOne) {
  build();
  configure();
  const AddrPort old(*IPAddr::Parse("192.0.2.9"), 7);
  const AddrPort fromA(*IPAddr::Parse("192.0.2.1"), 51820);
  // The old path carries A's datagrams to B; nothing comes back on it.
  net.SetFilter([&](std::vector<uint8_t>& d, const AddrPort& from, const AddrPort& to) {
    if (to == old && from == fromA) b->bind.Deliver(d, old);
    return true;
  });
  const std::string peerB = fmt::format("public_key={}\nupdate_only=true\n", HexEncode(b->pub));
  ASSERT_TRUE(a->dev->IpcSet(peerB + "endpoint=192.0.2.9:7\n"));
  auto ping = testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 60);
  a->tun.Inject(ping);
  // B takes the initiation in on its own threads; a quiet moment of the
  // devices can come before that on a busy machine, so wait for the result.
  for (auto limit = std::chrono::steady_clock::now() + 30s;
       field(get(*b), "endpoint") != "192.0.2.9:7" && std::chrono::steady_clock::now() < limit;) {
    std::this_thread::sleep_for(1ms);
  }
  settle();
  ASSERT_EQ(field(get(*b), "endpoint"), "192.0.2.9:7") << "B did not answer on the old path";

  ASSERT_TRUE(a->dev->IpcSet(peerB + "endpoint=192.0.2.2:51821\n"));
  auto got = b->tun.NextWritten(5s);  // real time; the simulated clock stands still
  ASSERT_TRUE(got) << "the handshake waited for its retry";
  EXPECT_EQ(*got, ping);
  auto pong = testing::IPv4Packet({10, 0, 0, 2}, {10, 0, 0, 1}, 61);
  b->tun.Inject(pong);
  got = a->tun.NextWritten(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, pong);
  net.SetFilter(nullptr);
}

// Both ends start a handshake at once. When the initiations cross, an end
// that took the other's would forget its own, whose response is on its way:
// neither response would find its handshake, and the packets of both ends
// would wait for the retry interval. The end with the greater key keeps its
// own and sends it again to where the other's came from, which also covers
// its own being lost on the way.
TEST_F(Pair, InitiationsOfBothEndsAtOnceMakeASession) {
  for (bool highLost : {false, true}) {
    SCOPED_TRACE(highLost ? "the greater key's initiation lost" : "the initiations crossed");
    build();
    configure(true);
    Node& high = a->pub > b->pub ? *a : *b;
    Node& low = &high == a.get() ? *b : *a;
    const uint16_t highPort = &high == a.get() ? 51820 : 51821;
    std::atomic<int> dropped{0};
    net.SetFilter([&](std::vector<uint8_t>& d, const AddrPort& from, const AddrPort&) {
      if (!highLost || from.Port() != highPort || d[0] != MessageInitiationType) return true;
      return dropped.exchange(1) == 1;
    });
    high.bind.HoldReceive(true);
    low.bind.HoldReceive(true);
    auto fromA = testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 60);
    auto fromB = testing::IPv4Packet({10, 0, 0, 2}, {10, 0, 0, 1}, 61);
    a->tun.Inject(fromA);
    b->tun.Inject(fromB);
    const size_t lowGets = highLost ? 0 : 1;
    for (auto limit = std::chrono::steady_clock::now() + 10s;
         (high.bind.Pending() < 1 || low.bind.Pending() < lowGets || dropped < (highLost ? 1 : 0)) &&
         std::chrono::steady_clock::now() < limit;) {
      std::this_thread::yield();
    }
    ASSERT_EQ(high.bind.Pending(), 1u);
    ASSERT_EQ(low.bind.Pending(), lowGets);
    high.bind.HoldReceive(false);
    low.bind.HoldReceive(false);

    auto got = b->tun.NextWritten(5s);  // real time; the simulated clock stands still
    ASSERT_TRUE(got) << "the handshake waited for its retry";
    EXPECT_EQ(*got, fromA);
    got = a->tun.NextWritten(5s);
    ASSERT_TRUE(got) << "the handshake waited for its retry";
    EXPECT_EQ(*got, fromB);
    a->dev->Close();
    b->dev->Close();
    net.SetFilter(nullptr);
  }
}

// One peer's path never drains: its datagrams are dropped and counted for
// it alone, and the other peer's traffic keeps flowing.
TEST_F(Pair, StalledPeerPathDropsAndCountsWithoutHoldingOthers) {
  build();
  configure();
  Node c(net, "192.0.2.3", clock);
  ASSERT_TRUE(c.dev->IpcSet(fmt::format("private_key={}\nlisten_port=51822\n", HexEncode(c.priv))));
  ASSERT_TRUE(c.dev->Up());
  ASSERT_TRUE(c.dev->IpcSet(fmt::format("public_key={}\nallowed_ip=10.0.0.1/32\n", HexEncode(a->pub))));
  ASSERT_TRUE(a->dev->IpcSet(
      fmt::format("public_key={}\nendpoint=192.0.2.3:51822\nallowed_ip=10.0.0.3/32\n", HexEncode(c.pub))));
  a->tun.Inject(testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 20));
  a->tun.Inject(testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 3}, 20));
  ASSERT_TRUE(b->tun.NextWritten(5s));
  ASSERT_TRUE(c.tun.NextWritten(5s));

  a->bind.RefuseSendsTo(*AddrPort::Parse("192.0.2.3:51822"));
  constexpr int kCount = 50;
  for (int i = 0; i < kCount; ++i) {
    a->tun.Inject(testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 3}, 20 + i));
    a->tun.Inject(testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 20 + i));
  }
  for (int i = 0; i < kCount; ++i) {
    auto got = b->tun.NextWritten(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 40u + i);
  }
  settle();
  EXPECT_EQ(a->dev->PeerSendDrops(c.pub), uint64_t{kCount});
  EXPECT_EQ(a->dev->PeerSendDrops(b->pub), 0u);
  EXPECT_EQ(a->dev->Drops().sendDropped, uint64_t{kCount});
  EXPECT_EQ(a->dev->PeerSendDrops(a->pub), std::nullopt);
  c.dev->Close();
}

// Packets staged before the handshake leave before any packet read after
// it, even while their send is held up.
TEST_F(Pair, StagedPacketsLeaveInOrderWithLaterTraffic) {
  build();
  configure();
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, open = false;
  net.SetFilter([&](std::vector<uint8_t>& d, const AddrPort&, const AddrPort& to) {
    if (to.Port() != 51821 || d.size() <= MessageKeepaliveSize || LoadLE32(d.data()) != MessageTransportType) {
      return true;
    }
    std::unique_lock l(mu);
    if (held) return true;
    held = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    return true;
  });
  for (int i = 0; i < 5; ++i) a->tun.Inject(testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 20 + i));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return held; }));
  }
  // The first staged packet is on its way; one read now must wait behind it.
  a->tun.Inject(testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 40));
  auto early = b->tun.NextWritten(300ms);
  {
    std::lock_guard l(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_FALSE(early) << "a later packet overtook the staged ones";
  for (size_t want : {40u, 41u, 42u, 43u, 44u, 60u}) {
    auto got = b->tun.NextWritten(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), want);
  }
}

// A caller's packets that find the peer's staged queue full are refused, not
// traded for the oldest ones: what the queue took all arrives, in order,
// once the handshake completes.
TEST_F(Pair, OutboundPacketsBeyondAFullStagedQueueAreRefused) {
  build();
  configure();
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  auto release = [&] {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  };
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } guard{release};  // a failed assertion must not leave a worker waiting
  // The first initiation waits until the queue has been filled.
  net.SetFilter([&](std::vector<uint8_t>& d, const AddrPort&, const AddrPort& to) {
    if (to.Port() != 51821 || d.size() < 4 || LoadLE32(d.data()) != MessageInitiationType) return true;
    std::unique_lock l(mu);
    cv.wait(l, [&] { return open; });
    return true;
  });
  const IPAddr dst = *IPAddr::Parse("10.0.0.2");
  for (size_t i = 0; i < MaxStagedPackets; ++i) {
    ASSERT_TRUE(a->dev->CreateOutboundPacket(testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 20 + i), dst)) << i;
  }
  auto over = a->dev->CreateOutboundPacket(testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 600), dst);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrStagedFull)) << over.error().Message();
  EXPECT_EQ(a->dev->Drops().queueFull, 1u);
  release();
  for (size_t i = 0; i < MaxStagedPackets; ++i) {
    auto got = b->tun.NextWritten(10s);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->size(), 40 + i) << "packet " << i;
  }
}

// Packets the TUN device does not take are counted one by one; the errors
// reach the log, at a limited rate, and the held-back ones are reported.
TEST_F(Pair, TunWriteFailuresAreCountedAndLoggedAtALimitedRate) {
  build();
  configure(true);
  b->tun.Inject(testing::IPv4Packet({10, 0, 0, 2}, {10, 0, 0, 1}, 20));
  ASSERT_TRUE(a->tun.NextWritten(5s));
  a->tun.FailWrites(true);
  constexpr size_t kCount = 40;
  for (size_t i = 0; i < kCount; ++i) {
    b->tun.Inject(testing::IPv4Packet({10, 0, 0, 2}, {10, 0, 0, 1}, 20));
    // One at a time, so that each is a write of its own.
    for (int spin = 0; spin < 1000000 && a->dev->Drops().tunWrite <= i; ++spin) std::this_thread::yield();
  }
  EXPECT_EQ(a->dev->Drops().tunWrite, kCount);
  auto errors = [&] {
    std::lock_guard l(a->logMu);
    return a->errors;
  };
  ASSERT_EQ(errors().size(), 10u);
  EXPECT_NE(errors()[0].find("failed to write packets to TUN device"), std::string::npos);

  clock.Advance(10s);
  b->tun.Inject(testing::IPv4Packet({10, 0, 0, 2}, {10, 0, 0, 1}, 20));
  for (int spin = 0; spin < 1000000 && a->dev->Drops().tunWrite <= kCount; ++spin) std::this_thread::yield();
  settle();
  ASSERT_EQ(errors().size(), 11u);
  EXPECT_NE(errors().back().find("(30 earlier errors not logged)"), std::string::npos) << errors().back();
}

TEST_F(Pair, PresharedKeyMatchAndMismatch) {
  build();
  std::string k1 = HexEncode(NewPrivateKey()), k2 = HexEncode(NewPrivateKey());
  configure(false, k1, k2);
  a->tun.Inject(testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 8));
  EXPECT_FALSE(b->tun.NextWritten(300ms));
  EXPECT_EQ(field(get(*a), "last_handshake_time_sec"), "0");

  ASSERT_TRUE(b->dev->IpcSet(fmt::format("public_key={}\npreshared_key={}\n", HexEncode(a->pub), k1)));
  clock.Advance(RekeyTimeout + 1s);  // retransmission
  EXPECT_TRUE(b->tun.NextWritten(5s));
}

TEST_F(Pair, DropsSpoofedSourceAndGarbage) {
  build();
  configure();
  a->tun.Inject(testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 8));
  ASSERT_TRUE(b->tun.NextWritten(5s));
  // Inner source outside A's allowed IPs.
  a->tun.Inject(testing::IPv4Packet({10, 9, 9, 9}, {10, 0, 0, 2}, 8));
  // Garbage of every kind straight at B's socket.
  AddrPort from(*IPAddr::Parse("192.0.2.77"), 1234);
  AddrPort to(*IPAddr::Parse("192.0.2.2"), 51821);
  for (size_t len : {0, 1, 4, 31, 32, 33, 91, 92, 93, 147, 148, 149, 64, 1500}) {
    for (uint8_t type : {1, 2, 3, 4, 5}) {
      std::vector<uint8_t> g(len, 0x5a);
      if (len > 0) g[0] = type;
      if (len > 3) g[1] = g[2] = g[3] = 0;
      net.Route(g, from, to);
    }
  }
  a->tun.Inject(testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 9));
  auto got = b->tun.NextWritten(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 29u);
  auto drops = b->dev->Drops();
  EXPECT_EQ(drops.sourceCheck, 1u);
  EXPECT_GT(drops.malformed + drops.handshake + drops.unknownIndex, 0u);
}

TEST_F(Pair, ReplayedDataIsDropped) {
  build();
  // Record A->B transport packets and replay them.
  std::mutex mu;
  std::vector<std::vector<uint8_t>> seen;
  net.SetFilter([&](std::vector<uint8_t>& d, const AddrPort&, const AddrPort& to) {
    if (to.Port() == 51821 && d.size() > 32 && d[0] == 4) {
      std::lock_guard l(mu);
      seen.push_back(d);
    }
    return true;
  });
  configure();
  a->tun.Inject(testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 8));
  ASSERT_TRUE(b->tun.NextWritten(5s));
  std::vector<uint8_t> copy;
  {
    std::lock_guard l(mu);
    ASSERT_FALSE(seen.empty());
    copy = seen.back();
  }
  net.Route(copy, AddrPort(*IPAddr::Parse("192.0.2.1"), 51820), AddrPort(*IPAddr::Parse("192.0.2.2"), 51821));
  a->tun.Inject(testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 9));
  auto got = b->tun.NextWritten(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 29u);
  EXPECT_EQ(b->dev->Drops().replay, 1u);
}

// Packets that arrive together are checked one by one: a replay among them
// is dropped and counted, the others are delivered in order, and the peer's
// endpoint becomes the source of the last fresh one, not of the replay.
TEST_F(Pair, ReplayAmongFreshPacketsOfOneBatch) {
  build();
  std::mutex mu;
  bool capture = false;
  std::vector<std::vector<uint8_t>> seen;
  net.SetFilter([&](std::vector<uint8_t>& d, const AddrPort&, const AddrPort& to) {
    if (to.Port() != 51821 || d.size() <= MessageKeepaliveSize || d[0] != MessageTransportType) return true;
    std::lock_guard l(mu);
    if (!capture) return true;
    seen.push_back(d);
    return false;
  });
  configure();
  a->tun.Inject(testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 8));
  ASSERT_TRUE(b->tun.NextWritten(5s));
  {
    std::lock_guard l(mu);
    capture = true;
  }
  a->tun.Inject(testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 9));
  a->tun.Inject(testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 10));
  std::vector<std::vector<uint8_t>> sealed;
  for (auto limit = std::chrono::steady_clock::now() + 10s; sealed.empty() && std::chrono::steady_clock::now() < limit;
       std::this_thread::yield()) {
    std::lock_guard l(mu);
    if (seen.size() >= 2) {
      capture = false;
      sealed = seen;
    }
  }
  ASSERT_EQ(sealed.size(), 2u);
  const AddrPort to(*IPAddr::Parse("192.0.2.2"), 51821);
  b->bind.HoldReceive(true);
  net.Route(sealed[0], AddrPort(*IPAddr::Parse("192.0.2.1"), 51820), to);
  net.Route(sealed[1], AddrPort(*IPAddr::Parse("192.0.2.1"), 51999), to);
  net.Route(sealed[0], AddrPort(*IPAddr::Parse("192.0.2.9"), 7), to);
  b->bind.HoldReceive(false);
  for (size_t payload : {9u, 10u}) {
    auto got = b->tun.NextWritten(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 20 + payload);
  }
  settle();
  EXPECT_EQ(b->dev->Drops().replay, 1u);
  EXPECT_FALSE(b->tun.NextWritten(0s));
  EXPECT_EQ(field(get(*b), "endpoint"), "192.0.2.1:51999");
}

TEST_F(Pair, RekeysRepeatedlyWithoutLoss) {
  build(quickRekeys());
  configure();
  std::string firstHandshake;
  for (int i = 0; i < 30; ++i) {
    a->tun.Inject(testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 8));
    if (!b->tun.NextWritten(5s)) {
      auto da = a->dev->Drops(), db = b->dev->Drops();
      FAIL() << i << " a: " << da.decrypt << "/" << da.replay << "/" << da.unknownIndex << "/" << da.handshake
             << " b: " << db.decrypt << "/" << db.replay << "/" << db.unknownIndex << "/" << db.handshake << "/"
             << db.noPeer << "\n"
             << get(*a) << "\n"
             << get(*b) << a->log << b->log;
    }
    b->tun.Inject(testing::IPv4Packet({10, 0, 0, 2}, {10, 0, 0, 1}, 8));
    ASSERT_TRUE(a->tun.NextWritten(5s)) << i;
    if (i == 0) firstHandshake = get(*a);
    settle();
    clock.Advance(500ms);
    settle();
  }
  // 15 s of traffic with a 3 s rekey: several new sessions.
  std::string da = get(*a);
  EXPECT_GT(std::stoll(field(da, "last_handshake_time_sec")),
            std::stoll(field(firstHandshake, "last_handshake_time_sec")) + 9);
}

// The handshake threads start with work and end once idle: a quiet tunnel
// keeps none, and the next handshake brings them back.
TEST_F(Pair, HandshakeThreadsEndWhenIdleAndComeBackForTheNextHandshake) {
  auto handshakeThreads = [] {
    return std::ranges::count_if(ProcessThreadNames(),
                                 [](const std::string& n) { return n.starts_with("wg-handshake"); });
  };
  // Up to 30 s: the threads end a second after their last work, later on a
  // loaded machine.
  auto noneLeft = [&] {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (handshakeThreads() > 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
    return handshakeThreads() == 0;
  };
  build(quickRekeys());
  configure();
  EXPECT_EQ(handshakeThreads(), 0);  // no work yet

  auto exchange = [&] {
    a->tun.Inject(testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 8));
    ASSERT_TRUE(b->tun.NextWritten(5s));
    b->tun.Inject(testing::IPv4Packet({10, 0, 0, 2}, {10, 0, 0, 1}, 8));
    ASSERT_TRUE(a->tun.NextWritten(5s));
    settle();
  };
  ASSERT_NO_FATAL_FAILURE(exchange());
  const int64_t first = std::stoll(field(get(*a), "last_handshake_time_sec"));
  EXPECT_TRUE(noneLeft()) << handshakeThreads() << " handshake threads left";

  // Past the rekey time (3 s), A's next packet starts a new handshake.
  for (int i = 0; i < 8; ++i) {
    clock.Advance(500ms);
    settle();
    ASSERT_NO_FATAL_FAILURE(exchange());
  }
  EXPECT_GT(std::stoll(field(get(*a), "last_handshake_time_sec")), first);
  EXPECT_TRUE(noneLeft()) << handshakeThreads() << " handshake threads left";
}

TEST_F(Pair, PersistentKeepaliveAndCreateOutboundPacket) {
  build();
  configure(true);
  EXPECT_EQ(
      a->dev->CreateOutboundPacket(testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 9}, 8), *IPAddr::Parse("10.0.0.9"))
          .error()
          .Message(),
      "no peer found for IP 10.0.0.9");
  auto pkt = testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 100);
  ASSERT_TRUE(a->dev->CreateOutboundPacket(pkt, *IPAddr::Parse("10.0.0.2")));
  auto got = b->tun.NextWritten(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, pkt);
  // Written into the peer's buffer by the caller: a write that declines
  // sends nothing and is no failure; the next one goes whole.
  auto second = testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 300);
  EXPECT_TRUE(a->dev->CreateOutboundPacket(second.size(), *IPAddr::Parse("10.0.0.2"),
                                           [](std::span<uint8_t>) { return false; }));
  ASSERT_TRUE(a->dev->CreateOutboundPacket(second.size(), *IPAddr::Parse("10.0.0.2"), [&](std::span<uint8_t> dst) {
    EXPECT_EQ(dst.size(), second.size());
    std::copy(second.begin(), second.end(), dst.begin());
    return true;
  }));
  got = b->tun.NextWritten(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, second);
  std::vector<uint8_t> huge(65520);
  EXPECT_FALSE(a->dev->CreateOutboundPacket(huge, *IPAddr::Parse("10.0.0.2")));

  ASSERT_TRUE(b->dev->IpcSet(fmt::format("public_key={}\npersistent_keepalive_interval=1\n", HexEncode(a->pub))));
  settle();
  int64_t before = std::stoll(field(get(*a), "rx_bytes"));
  // Keepalives (32 bytes each) arrive every second without inner traffic.
  for (int i = 0; i < 5; ++i) {
    clock.Advance(1s);
    settle();
  }
  EXPECT_GE(std::stoll(field(get(*a), "rx_bytes")) - before, 4 * 32);

  ASSERT_TRUE(a->dev->Down());
  EXPECT_EQ(a->dev->CreateOutboundPacket(pkt, *IPAddr::Parse("10.0.0.2")).error().Message(), "peer not running");
}

}  // namespace
}  // namespace vl::wireguard

namespace vl::wireguard {
namespace {

// Counts the cookie replies the network carries, to A (port 51820) and to
// anyone else, and lets a test wait for them. A member of the fixture: the
// network's filter may run until TearDown has closed the devices.
struct CookieCounter {
  std::mutex mu;
  std::condition_variable cv;
  int toA = 0, toOthers = 0;
  void watch(FakeNetwork& net) {
    net.SetFilter([this](std::vector<uint8_t>& d, const AddrPort&, const AddrPort& to) {
      if (d.size() == MessageCookieReplySize && d[0] == MessageCookieReplyType) {
        std::lock_guard l(mu);
        (to.Port() == 51820 ? toA : toOthers)++;
        cv.notify_all();
      }
      return true;
    });
  }
  bool waitFor(const std::function<bool()>& pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 20s, pred);
  }
};

// Initiations of the right size and with a valid mac1 for `target` but
// garbage inside, from 192.0.2.66.
void floodInitiations(FakeNetwork& net, const Key& target, int count) {
  CookieGenerator gen;
  gen.Init(target);
  AddrPort flooder(*IPAddr::Parse("192.0.2.66"), 9), to(*IPAddr::Parse("192.0.2.2"), 51821);
  for (int i = 0; i < count; ++i) {
    InitiationMessage m{};
    StoreLE32(m.data(), MessageInitiationType);
    StoreLE32(m.data() + 4, static_cast<uint32_t>(i));
    m[20] = static_cast<uint8_t>(i);
    gen.AddMacs(m, MonoTime{});
    net.Route(std::vector<uint8_t>(m.begin(), m.end()), flooder, to);
  }
}

struct Flooded : Pair {
  CookieCounter cookies;
};

TEST_F(Flooded, UnderLoadAnswersWithCookiesAndStillConnects) {
  build();
  cookies.watch(net);
  configure();
  // Initiations with a valid mac1 for B but garbage inside, from one address.
  CookieGenerator gen;
  gen.Init(b->pub);
  AddrPort flooder(*IPAddr::Parse("192.0.2.66"), 9), to(*IPAddr::Parse("192.0.2.2"), 51821);
  for (int i = 0; i < 3000; ++i) {
    InitiationMessage m{};
    StoreLE32(m.data(), MessageInitiationType);
    StoreLE32(m.data() + 4, static_cast<uint32_t>(i));
    m[20] = static_cast<uint8_t>(i);
    gen.AddMacs(m, clock.Now());
    net.Route(std::vector<uint8_t>(m.begin(), m.end()), flooder, to);
  }
  a->tun.Inject(testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 8));
  settle();
  {
    std::lock_guard l(cookies.mu);
    EXPECT_GT(cookies.toOthers, 0);
  }
  // Whether A's first initiation met the load or not, the packet gets through
  // once the load is over (A retransmits, with mac2 when it holds a cookie).
  for (int i = 0; i < 4 && !b->tun.NextWritten(100ms); ++i) {
    clock.Advance(RekeyTimeout + 1s);
    settle();
  }
  EXPECT_NE(field(get(*b), "last_handshake_time_sec"), "0");
  EXPECT_EQ(a->dev->Drops().handshake, 0u);  // any cookie reply to A was accepted
}

// Bursts of cookie requests that the workers pick up in any order, some
// woken for work another one took: every request is answered, none is left
// in the queue with every worker asleep.
TEST_F(Flooded, EveryQueuedRequestIsAnsweredAcrossManyBursts) {
  build();
  cookies.watch(net);
  configure();
  floodInitiations(net, b->pub, 3000);  // B is under load from here on (simulated time stands still)
  ASSERT_TRUE(cookies.waitFor([&] { return cookies.toOthers > 0; }));
  settle();
  for (int round = 0; round < 300; ++round) {
    int before;
    {
      std::lock_guard l(cookies.mu);
      before = cookies.toOthers;
    }
    floodInitiations(net, b->pub, 1 + round % 24);
    ASSERT_TRUE(cookies.waitFor([&] { return cookies.toOthers == before + 1 + round % 24; })) << "round " << round;
  }
}

// A cookie reply may answer our response as well as our initiation: the
// response's index already names its keypair, and the reply is still taken.
struct ResponseSeen : Pair {  // the filter's state outlives the test body
  std::mutex mu;
  std::optional<ResponseMessage> response;
};

TEST_F(ResponseSeen, CookieReplyToOurResponseIsTaken) {
  build();
  net.SetFilter([&](std::vector<uint8_t>& d, const AddrPort&, const AddrPort&) {
    if (d.size() == MessageResponseSize && d[0] == MessageResponseType) {
      std::lock_guard l(mu);
      response.emplace();
      std::copy(d.begin(), d.end(), response->begin());
    }
    return true;
  });
  configure();
  a->tun.Inject(testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 8));
  ASSERT_TRUE(b->tun.NextWritten(20s));
  settle();
  ResponseMessage resp;
  {
    std::lock_guard l(mu);
    ASSERT_TRUE(response);
    resp = *response;
  }
  // A, under load, answers B's response with a cookie.
  CookieChecker atA;
  atA.Init(a->pub);
  atA.SetSecret(NewPrivateKey(), clock.Now());
  CookieReplyMessage reply;
  const uint8_t src[] = {192, 0, 2, 2, 0xc9, 0xed};
  atA.CreateReply(Mac1Of(resp), LoadLE32(resp.data() + 4), src, {}, reply);
  net.Route(std::vector<uint8_t>(reply.begin(), reply.end()), *AddrPort::Parse("192.0.2.1:51820"),
            *AddrPort::Parse("192.0.2.2:51821"));
  settle();
  EXPECT_EQ(b->dev->Drops().unknownIndex, 0u);
  EXPECT_EQ(b->dev->Drops().handshake, 0u);  // decrypted: B had sent that response
}

// Handshake messages whose mac1 is wrong are dropped as they are read: they
// fill no queue and never put the device under load, so a legitimate
// initiation right behind them is answered at once (no cookie, no retry).
TEST_F(Flooded, InvalidMac1IsDroppedOnReceiptAndNeverLoadsTheDevice) {
  build();
  cookies.watch(net);
  configure();
  CookieGenerator forA;  // a mac1 keyed with another device's key
  forA.Init(a->pub);
  AddrPort flooder(*IPAddr::Parse("192.0.2.66"), 9), to(*IPAddr::Parse("192.0.2.2"), 51821);
  constexpr int kEach = 2500;
  for (int i = 0; i < kEach; ++i) {
    InitiationMessage init{};
    StoreLE32(init.data(), MessageInitiationType);
    StoreLE32(init.data() + 4, static_cast<uint32_t>(i));
    forA.AddMacs(init, clock.Now());
    ResponseMessage resp{};  // mac1 all zeros
    StoreLE32(resp.data(), MessageResponseType);
    StoreLE32(resp.data() + 8, static_cast<uint32_t>(i));
    net.Route(std::vector<uint8_t>(init.begin(), init.end()), flooder, to);
    net.Route(std::vector<uint8_t>(resp.begin(), resp.end()), flooder, to);
  }
  auto ping = testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 8);
  a->tun.Inject(ping);
  auto got = b->tun.NextWritten(20s);  // simulated time stands still: no retry can help
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ping);
  settle();
  DropCounters d = b->dev->Drops();
  EXPECT_EQ(d.mac1, 2u * kEach);
  EXPECT_EQ(d.queueFull, 0u);
  EXPECT_EQ(d.handshake, 0u);
  std::lock_guard l(cookies.mu);
  EXPECT_EQ(cookies.toA + cookies.toOthers, 0);
}

// Under load, an initiation without a cookie gets a cookie reply, and the
// retry that carries the cookie (a valid mac2) completes the handshake while
// the load goes on.
TEST_F(Flooded, UnderLoadACookieReplyThenAValidMac2Passes) {
  build();
  cookies.watch(net);
  configure();
  // Floods B until it answers with cookies: it is then under load until one
  // second of simulated time has passed.
  auto loadB = [&] {
    int before;
    {
      std::lock_guard l(cookies.mu);
      before = cookies.toOthers;
    }
    floodInitiations(net, b->pub, 3000);
    ASSERT_TRUE(cookies.waitFor([&] { return cookies.toOthers > before; }));
  };
  loadB();
  // The flood's own cookie replies go out first, so A's is not the one a
  // full reply queue drops (simulated time stands still: B stays loaded).
  settle();
  a->tun.Inject(testing::IPv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 8));
  ASSERT_TRUE(cookies.waitFor([&] { return cookies.toA == 1; }));
  settle();
  EXPECT_EQ(b->tun.WrittenCount(), 0u);
  EXPECT_EQ(a->dev->Drops().handshake, 0u);  // A took the cookie

  // A retries after the rekey timeout plus up to a third of a second of
  // jitter; B is loaded again just before.
  clock.Advance(RekeyTimeout - 100ms);
  settle();
  loadB();
  clock.Advance(500ms);
  ASSERT_TRUE(b->tun.NextWritten(20s));
  std::lock_guard l(cookies.mu);
  EXPECT_EQ(cookies.toA, 1);  // the retry got a handshake answer, not another cookie
}

}  // namespace
}  // namespace vl::wireguard

namespace vl::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::FakeBind;
using testing::FakeNetwork;

// A TUN that emits numbered IPv4 packets of varied sizes on demand and
// records the numbers of the packets written to it.
class SeqTun final : public TunDevice {
 public:
  SeqTun(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst) : src_(src), dst_(dst) {}

  void Emit(uint32_t n) {
    std::lock_guard l(mu_);
    toEmit_ += n;
    cv_.notify_all();
  }
  uint64_t ReadCount() {
    std::lock_guard l(mu_);
    return next_;
  }
  // The numbers written so far, once there are `n` of them or `limit` passed.
  std::vector<uint32_t> Written(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return written_.size() >= n; });
    return written_;
  }

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || toEmit_ > 0; });
    if (closed_) return Fail(Error("closed"));
    size_t n = std::min<size_t>(bufs.size(), toEmit_);
    for (size_t i = 0; i < n; ++i) {
      uint32_t seq = next_++;
      // Sizes vary so that workers finish out of order.
      size_t len = 24 + (seq * 131u) % 1300;
      uint8_t* p = bufs[i].data() + offset;
      std::memset(p, 0, 24);
      p[0] = 0x45;
      p[2] = static_cast<uint8_t>(len >> 8);
      p[3] = static_cast<uint8_t>(len);
      std::memcpy(p + 12, src_.data(), 4);
      std::memcpy(p + 16, dst_.data(), 4);
      StoreLE32(p + 20, seq);
      sizes[i] = len;
    }
    toEmit_ -= n;
    return n;
  }
  TunWriteResult Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    std::lock_guard l(mu_);
    for (auto b : bufs) written_.push_back(LoadLE32(b.data() + offset + 20));
    cv_.notify_all();
    return {bufs.size(), std::nullopt};
  }
  Result<int> MTU() override { return 1420; }
  Result<std::string> Name() override { return std::string("seq0"); }
  size_t BatchSize() override { return 64; }
  Result<void> Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  const std::array<uint8_t, 4> src_, dst_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t toEmit_ = 0;
  uint32_t next_ = 0;
  bool closed_ = false;
  std::vector<uint32_t> written_;
};

// Two devices over the in-memory network whose TUNs count packets, with a
// given number of crypto workers.
struct SeqPair {
  FakeClock clock;
  FakeNetwork net;
  SeqTun tunA{{10, 0, 0, 1}, {10, 0, 0, 2}}, tunB{{10, 0, 0, 2}, {10, 0, 0, 1}};
  FakeBind bindA{net, *IPAddr::Parse("192.0.2.1")}, bindB{net, *IPAddr::Parse("192.0.2.2")};
  std::unique_ptr<Device> a, b;

  explicit SeqPair(size_t workers) {
    DeviceOptions o;
    o.clock = &clock;
    o.cryptoWorkers = workers;
    a = std::make_unique<Device>(tunA, bindA, o);
    b = std::make_unique<Device>(tunB, bindB, o);
    Key privA = NewPrivateKey(), privB = NewPrivateKey();
    EXPECT_TRUE(a->IpcSet(fmt::format("private_key={}\nlisten_port=51820\n", HexEncode(privA))));
    EXPECT_TRUE(b->IpcSet(fmt::format("private_key={}\nlisten_port=51821\n", HexEncode(privB))));
    EXPECT_TRUE(a->Up());
    EXPECT_TRUE(b->Up());
    EXPECT_TRUE(a->IpcSet(fmt::format("public_key={}\nendpoint=192.0.2.2:51821\nallowed_ip=10.0.0.2/32\n",
                                      HexEncode(PublicKeyOf(privB)))));
    EXPECT_TRUE(b->IpcSet(fmt::format("public_key={}\nallowed_ip=10.0.0.1/32\n", HexEncode(PublicKeyOf(privA)))));
    // Handshake with packet 0 of A, so that both sides then hold keys.
    tunA.Emit(1);
    EXPECT_EQ(tunB.Written(1, 5s).size(), 1u);
  }
  ~SeqPair() {
    a->Close();
    b->Close();
  }
};

void expectInOrder(const std::vector<uint32_t>& got, size_t want) {
  ASSERT_EQ(got.size(), want);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i) << "position " << i;
}

TEST(Pipeline, KeepsEachPeersOrderBothWays) {
  for (size_t workers : {1, 2, 4}) {
    SCOPED_TRACE(fmt::format("{} workers", workers));
    SeqPair p(workers);
    constexpr uint32_t kCount = 3000;
    p.tunA.Emit(kCount);
    p.tunB.Emit(kCount);
    expectInOrder(p.tunB.Written(kCount + 1, 20s), kCount + 1);
    expectInOrder(p.tunA.Written(kCount, 20s), kCount);
    EXPECT_EQ(p.a->Drops().decrypt + p.b->Drops().decrypt + p.b->Drops().replay, 0u);
  }
}

TEST(Pipeline, FullRingHoldsTheReaderBackAndLosesNothing) {
  SeqPair p(4);
  // A's sends block until the gate opens: its sender stalls and its ring fills.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  p.net.SetFilter([&](std::vector<uint8_t>& d, const AddrPort&, const AddrPort& to) {
    if (to.Port() == 51821 && d.size() > MessageKeepaliveSize && d[0] == MessageTransportType) {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return open; });
    }
    return true;
  });
  constexpr uint32_t kCount = 20000;
  p.tunA.Emit(kCount);
  // Until the reader stops reading (or a generous spin budget runs out).
  uint64_t last = 0;
  for (int quiet = 0, i = 0; quiet < 2000 && i < 2000000; ++i) {
    uint64_t now = p.tunA.ReadCount();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
    std::this_thread::yield();
  }
  EXPECT_LT(p.tunA.ReadCount(), kCount / 2);
  {
    std::lock_guard l(mu);
    open = true;
  }
  cv.notify_all();
  expectInOrder(p.tunB.Written(kCount + 1, 20s), kCount + 1);
}

TEST(Pipeline, CloseWhileTrafficFlows) {
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "sender closes first" : "receiver closes first");
    SeqPair p(4);
    p.tunA.Emit(1000000);
    p.tunB.Emit(1000000);
    // Both directions are busy.
    p.tunB.Written(500, 5s);
    p.tunA.Written(500, 5s);
    if (which == 0) {
      p.a->Close();
    } else {
      p.b->Close();
    }
    p.a->Close();
    p.b->Close();
    EXPECT_TRUE(p.a->Idle());
    EXPECT_TRUE(p.b->Idle());
  }
}

}  // namespace
}  // namespace vl::wireguard
