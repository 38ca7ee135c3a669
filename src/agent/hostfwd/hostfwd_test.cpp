#include "agent/hostfwd/hostfwd.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "agent/flowlog/testing/recording.h"
#include "agent/hostfwd/testing/loopback.h"
#include "agent/pktfilter/packet/packet.h"
#include "platform/core/fd.h"

namespace vl::hostfwd {
namespace {

namespace packet = pktfilter::packet;
using flowlog::testing::RecordingLogger;

ConnKey key(uint8_t a, uint8_t b, uint16_t sp, uint16_t dp) {
  return ConnKey{CompactIP::V4(10, 0, 0, a), CompactIP::V4(10, 0, 0, b), sp, dp};
}

TEST(RuleRegistryTest, FirstWinsReverseLookupAndDelete) {
  FakeClock clock;
  RuleRegistry r(clock);
  const ConnKey k = key(1, 2, 4000, 80);
  r.Register(k, "rule-a");
  r.Register(k, "rule-b");
  EXPECT_EQ(r.TakeFor(k).view(), "rule-a");
  // A flow seen from the target's side finds the rule of its first packet.
  EXPECT_EQ(r.TakeFor(k.Reverse()).view(), "rule-a");
  EXPECT_TRUE(r.TakeFor(key(1, 3, 4000, 80)).empty());
  // Deleting under the reversed key removes it too.
  r.Delete(k.Reverse());
  EXPECT_EQ(r.Size(), 0u);
  r.Register(k, "rule-c");
  EXPECT_EQ(r.TakeFor(k).view(), "rule-c");
}

TEST(RuleRegistryTest, EntriesNoFlowTookAreSweptAfterTheirTimeToLive) {
  FakeClock clock;
  RuleRegistry r(clock, {.ttl = std::chrono::seconds(60)});
  r.Register(key(1, 2, 1, 1), "stray");
  r.Register(key(1, 2, 2, 2), "taken");
  r.TakeFor(key(1, 2, 2, 2));
  clock.Advance(std::chrono::seconds(30));
  r.Register(key(1, 2, 3, 3), "young");
  EXPECT_EQ(r.Size(), 3u);
  clock.Advance(std::chrono::seconds(31));
  r.Register(key(1, 2, 4, 4), "new");  // the sweep runs here
  EXPECT_TRUE(r.TakeFor(key(1, 2, 1, 1)).empty());
  EXPECT_EQ(r.TakeFor(key(1, 2, 2, 2)).view(), "taken");
  EXPECT_EQ(r.TakeFor(key(1, 2, 3, 3)).view(), "young");
  EXPECT_EQ(r.Size(), 3u);
}

// The link captured: every packet the forwarder writes towards peers.
class CapturedLink {
 public:
  Result<void> Write(size_t size, const IPAddr& dst, PacketWrite write) {
    if (unreachable && dst == *unreachable) return Fail(fmt::format("no peer found for IP {}", dst.String()));
    std::vector<uint8_t> pkt(size);
    if (!write(pkt)) return {};
    std::lock_guard l(mu_);
    packets_.push_back(std::move(pkt));
    cv_.notify_all();
    return {};
  }
  std::optional<IPAddr> unreachable;  // set before the forwarder runs
  std::optional<std::vector<uint8_t>> Next() {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, std::chrono::seconds(30), [&] { return !packets_.empty(); })) return std::nullopt;
    auto p = std::move(packets_.front());
    packets_.erase(packets_.begin());
    return p;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> packets_;
};

struct Harness {
  CapturedLink link;
  std::shared_ptr<RecordingLogger> flows = std::make_shared<RecordingLogger>();
  std::shared_ptr<Forwarder> fwd;

  explicit Harness(bool netstack, const std::function<void(Options&)>& tweak = {}) {
    Options o;
    o.address = IPAddr::V4(100, 64, 0, 1);
    o.netstack = netstack;
    o.createOutboundPacket = [this](size_t n, const IPAddr& d, PacketWrite w) { return link.Write(n, d, w); };
    o.flowLogger = flows;
    if (tweak) tweak(o);
    auto f = Forwarder::New(std::move(o));
    EXPECT_TRUE(f) << f.error().Message();
    fwd = *f;
  }
  ~Harness() { fwd->Stop(); }

  bool waitEvents(size_t n) {
    for (int i = 0; i < 30000 && flows->Events().size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return flows->Events().size() >= n;
  }
};

TEST(ForwarderTest, RefusesPacketsShorterThanAnIPv4Header) {
  Harness h(true);
  std::vector<uint8_t> pkt(19, 0);
  auto r = h.fwd->InjectIncomingPacket(pkt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "short packet of 19 bytes");
  pkt.resize(20);
  pkt[0] = 0x45;
  pkt[16] = 10;  // to 10.0.0.0
  EXPECT_TRUE(h.fwd->InjectIncomingPacket(pkt));
}

// A port bound but not listening refuses connections: the peer's SYN is
// answered with RST+ACK from the address it dialed, and the flow log gets a
// start event with the admitting rule and an end event with zero counts,
// after which the registration is gone.
TEST(ForwarderTest, UnreachableTargetAnswersResetWithZeroEvents) {
  Fd bound;
  uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(testing::BindLoopback(SOCK_STREAM, bound, port));

  Harness h(true);
  const IPAddr peer = IPAddr::V4(100, 64, 0, 2);
  const IPAddr self = IPAddr::V4(100, 64, 0, 1);
  h.fwd->RegisterRuleID(peer, self, 40000, port, "rule-7");
  auto syn = packet::BuildTCP({.Src = {100, 64, 0, 2}, .Dst = {100, 64, 0, 1}},
                              {.SrcPort = 40000, .DstPort = port, .Seq = 1000, .Flags = packet::kTCPSyn,
                               .Window = 65535});
  ASSERT_TRUE(h.fwd->InjectIncomingPacket(syn));

  auto rst = h.link.Next();
  ASSERT_TRUE(rst);
  packet::Decoded d;
  ASSERT_EQ(packet::Decode(*rst, d), packet::DecodeError::None);
  ASSERT_EQ(d.Transport, packet::Layer::TCP);
  EXPECT_EQ(d.IP.Src(), self);
  EXPECT_EQ(d.IP.Dst(), peer);
  EXPECT_EQ(d.TCP.SrcPort(), port);
  EXPECT_EQ(d.TCP.DstPort(), 40000);
  EXPECT_EQ(d.TCP.Flags(), packet::kTCPRst | packet::kTCPAck);
  EXPECT_EQ(d.TCP.Ack(), 1001u);
  uint8_t src[4] = {100, 64, 0, 1}, dst[4] = {100, 64, 0, 2};
  std::vector<uint8_t> seg(d.TransportBytes.begin(), d.TransportBytes.end());
  seg[16] = seg[17] = 0;
  EXPECT_EQ(packet::PseudoHeaderChecksum(src, dst, packet::kProtoTCP, seg), d.TCP.Checksum());

  ASSERT_TRUE(h.waitEvents(2));
  auto ev = h.flows->Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Type, flowlog::Type::Start);
  EXPECT_EQ(ev[0].RuleID.view(), "rule-7");
  EXPECT_EQ(ev[1].Type, flowlog::Type::End);
  EXPECT_TRUE(ev[1].RuleID.empty());
  EXPECT_EQ(ev[0].FlowID, ev[1].FlowID);
  for (const auto& e : ev) {
    EXPECT_EQ(e.Direction, flowlog::Direction::Ingress);
    EXPECT_EQ(e.Protocol, flowlog::kProtocolTCP);
    EXPECT_EQ(e.SourceIP, CompactIP::From(peer));
    EXPECT_EQ(e.DestIP, CompactIP::From(self));
    EXPECT_EQ(e.SourcePort, 40000);
    EXPECT_EQ(e.DestPort, port);
    EXPECT_EQ(e.RxPackets + e.TxPackets + e.RxBytes + e.TxBytes, 0u);
  }
  EXPECT_EQ(h.fwd->Registry().Size(), 0u);
}

// connect() to 0.0.0.0 or to 127.x reaches the host's own listeners: a
// packet to such an address is refused before any handler, whatever the
// mode, while the stack mode still takes the tunnel address to 127.0.0.1.
TEST(ForwarderTest, RefusesLoopbackAndUnspecifiedTargets) {
  Fd tcpListener;
  uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(testing::BindLoopback(SOCK_STREAM, tcpListener, port));
  ASSERT_EQ(listen(tcpListener.Get(), 8), 0);
  ASSERT_EQ(fcntl(tcpListener.Get(), F_SETFL, O_NONBLOCK), 0);
  const std::array<uint8_t, 4> peer = {100, 64, 0, 2};
  for (bool netstack : {false, true}) {
    Harness h(netstack);
    uint64_t refused = 0;
    for (const std::array<uint8_t, 4> dst : {std::array<uint8_t, 4>{0, 0, 0, 0}, {0, 1, 2, 3}, {127, 0, 0, 1},
                                             {127, 1, 2, 3}}) {
      const packet::IPv4Fields ip{.Src = peer, .Dst = dst};
      const std::vector<uint8_t> pkts[] = {
          packet::BuildTCP(ip, {.SrcPort = 40000, .DstPort = port, .Seq = 1, .Flags = packet::kTCPSyn, .Window = 65535}),
          packet::BuildUDP(ip, {.SrcPort = 40000, .DstPort = port}, std::vector<uint8_t>(4, 1)),
          packet::BuildICMPv4(ip, {.Type = 8, .ID = 5, .Seq = 1}, std::vector<uint8_t>(8, 0)),
      };
      for (const auto& p : pkts) {
        SCOPED_TRACE(fmt::format("netstack {} to {}.{}.{}.{} protocol {}", netstack, dst[0], dst[1], dst[2], dst[3],
                                 p[9]));
        auto r = h.fwd->InjectIncomingPacket(p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), fmt::format("refused target {}.{}.{}.{}: a loopback or unspecified address",
                                                   dst[0], dst[1], dst[2], dst[3]));
        EXPECT_EQ(h.fwd->RefusedTargets(), ++refused);
      }
    }
    EXPECT_TRUE(h.flows->Events().empty());
    EXPECT_EQ(h.fwd->UDPFlows(), 0u);
    const tcp::Stats st = h.fwd->TCPCounts();
    EXPECT_EQ(st.dialing + st.relayed, 0u);
  }
  // The listener saw no connection (a dial would have queued one by now:
  // the forwarder that could have made it has stopped).
  EXPECT_LT(accept(tcpListener.Get(), nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
}

// A segment of a connection the forwarder does not know is answered with a
// reset, as a closed port would; a reset itself is not answered.
TEST(ForwarderTest, SegmentOfUnknownConnectionIsReset) {
  Harness h(true);
  auto ack = packet::BuildTCP({.Src = {100, 64, 0, 2}, .Dst = {100, 64, 0, 1}},
                              {.SrcPort = 40001, .DstPort = 22, .Seq = 5, .Ack = 777, .Flags = packet::kTCPAck});
  auto rst = packet::BuildTCP({.Src = {100, 64, 0, 2}, .Dst = {100, 64, 0, 1}},
                              {.SrcPort = 40001, .DstPort = 22, .Seq = 5, .Flags = packet::kTCPRst});
  ASSERT_TRUE(h.fwd->InjectIncomingPacket(rst));
  ASSERT_TRUE(h.fwd->InjectIncomingPacket(ack));
  auto out = h.link.Next();
  ASSERT_TRUE(out);
  packet::Decoded d;
  ASSERT_EQ(packet::Decode(*out, d), packet::DecodeError::None);
  EXPECT_EQ(d.TCP.Flags(), packet::kTCPRst);
  EXPECT_EQ(d.TCP.Seq(), 777u);
  EXPECT_TRUE(h.flows->Events().empty());
}

uint16_t portOf(const Fd& fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

Fd loopbackSocket() {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(s.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return s;
}

bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 30000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return pred();
}

// Connection attempts beyond the limit are dropped while the earlier ones
// dial, and Stop aborts a dial in flight with its end event. The target's
// accept queue is full, so the kernel leaves the dial unanswered.
TEST(ForwarderTest, AttemptsBeyondTheLimitWaitAndStopAbortsTheDial) {
  Fd full = loopbackSocket();
  ASSERT_EQ(listen(full.Get(), 0), 0);
  Fd filler(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(portOf(full));
  ASSERT_EQ(connect(filler.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  Fd closed = loopbackSocket();

  Harness h(true, [](Options& o) { o.tcp.maxInFlight = 1; });
  auto syn = [](uint16_t srcPort, uint16_t dstPort) {
    return packet::BuildTCP({.Src = {100, 64, 0, 2}, .Dst = {100, 64, 0, 1}},
                            {.SrcPort = srcPort, .DstPort = dstPort, .Seq = 1, .Flags = packet::kTCPSyn,
                             .Window = 65535});
  };
  ASSERT_TRUE(h.fwd->InjectIncomingPacket(syn(40000, portOf(full))));
  ASSERT_TRUE(eventually([&] { return h.fwd->TCPCounts().dialing == 1; }));
  // The closed port would be answered with a reset; beyond the limit the
  // SYN is dropped instead, and the peer sends it again later.
  ASSERT_TRUE(h.fwd->InjectIncomingPacket(syn(40001, portOf(closed))));
  ASSERT_TRUE(eventually([&] { return h.fwd->TCPCounts().dropped == 1; }));
  EXPECT_EQ(h.flows->Events().size(), 1u);

  h.fwd->Stop();
  auto ends = h.flows->OfType(flowlog::Type::End);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].SourcePort, 40000);
  EXPECT_EQ(ends[0].RxBytes + ends[0].TxBytes, 0u);
  EXPECT_EQ(h.fwd->TCPCounts().dialing, 0u);
}

// A packet for an address no peer holds is logged with the peer lookup's
// error; the write goes on with the next packet.
TEST(ForwarderTest, PacketForNoPeerIsLogged) {
  std::mutex mu;
  std::string written;
  auto log = std::make_shared<logqueue::Logger>(
      [&](std::string_view batch) {
        std::lock_guard l(mu);
        written += batch;
      },
      logqueue::Level::Error);
  Harness h(true, [&](Options& o) { o.log = log; });
  h.link.unreachable = IPAddr::V4(100, 64, 0, 9);
  for (uint8_t last : {9, 2}) {
    auto ack = packet::BuildTCP({.Src = {100, 64, 0, last}, .Dst = {100, 64, 0, 1}},
                                {.SrcPort = 40002, .DstPort = 22, .Seq = 5, .Ack = 7, .Flags = packet::kTCPAck});
    ASSERT_TRUE(h.fwd->InjectIncomingPacket(ack));
  }
  ASSERT_TRUE(h.link.Next());  // the reset to .2 went out
  ASSERT_TRUE(log->Stop(Context::Background()));
  std::lock_guard l(mu);
  EXPECT_NE(written.find("forwarder: build outbound packet: no peer found for IP 100.64.0.9"), std::string::npos)
      << written;
}

// The flood of the caps' tests: `n` datagrams from `peer` (last byte of
// 100.64.0.x), each from a new source port, to this device's `port`.
void udpFlood(Harness& h, uint8_t peer, uint16_t port, int n, uint16_t firstSrcPort = 20000) {
  const std::vector<uint8_t> payload(16, 0x61);
  for (int i = 0; i < n; ++i) {
    auto dgram = packet::BuildUDP({.Src = {100, 64, 0, peer}, .Dst = {100, 64, 0, 1}},
                                  {.SrcPort = static_cast<uint16_t>(firstSrcPort + i), .DstPort = port}, payload);
    ASSERT_TRUE(h.fwd->InjectIncomingPacket(dgram));
  }
}

// Sends a SYN from 100.64.0.`peer` to this device's `port` and reads what
// comes back: the flags of the first TCP packet to that peer's port.
std::optional<uint8_t> answerToSyn(Harness& h, uint8_t peer, uint16_t srcPort, uint16_t port) {
  auto syn = packet::BuildTCP({.Src = {100, 64, 0, peer}, .Dst = {100, 64, 0, 1}},
                              {.SrcPort = srcPort, .DstPort = port, .Seq = 1, .Flags = packet::kTCPSyn,
                               .Window = 65535});
  if (!h.fwd->InjectIncomingPacket(syn)) return std::nullopt;
  for (;;) {
    auto out = h.link.Next();
    if (!out) return std::nullopt;
    packet::Decoded d;
    if (packet::Decode(*out, d) != packet::DecodeError::None || d.Transport != packet::Layer::TCP) continue;
    if (d.TCP.DstPort() == srcPort) return d.TCP.Flags();
  }
}

size_t openDescriptors() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dir != nullptr && readdir(dir) != nullptr) ++n;
  if (dir != nullptr) closedir(dir);
  return n;
}

// A flood of UDP flows from one peer stays within the caps: the flows that
// never had an answer give way, another peer still opens its flows, and TCP
// from the flooding peer still gets through.
TEST(ForwarderCapsTest, AUDPFloodLeavesRoomForOtherPeersAndTCP) {
  Fd udpTarget;
  uint16_t udpPort = 0;
  ASSERT_NO_FATAL_FAILURE(testing::BindLoopback(SOCK_DGRAM, udpTarget, udpPort));
  Fd tcpTarget = loopbackSocket();
  ASSERT_EQ(listen(tcpTarget.Get(), 16), 0);

  Harness h(true, [](Options& o) {
    o.udp.maxFlows = 8;
    o.udp.maxFlowsPerPeer = 4;
  });
  ASSERT_NO_FATAL_FAILURE(udpFlood(h, 2, udpPort, 500));
  const auto st = h.fwd->UDPCounts();
  EXPECT_LE(st.flows, 4u);
  EXPECT_GT(st.evicted, 0u);
  EXPECT_EQ(st.flows + st.evicted + st.refused, 500u);
  // Another peer's flow opens.
  ASSERT_NO_FATAL_FAILURE(udpFlood(h, 3, udpPort, 1, 30000));
  EXPECT_EQ(h.fwd->UDPCounts().refused, st.refused);
  EXPECT_EQ(h.fwd->UDPCounts().flows, st.flows + 1);
  // TCP from the flooding peer is answered by the target's side.
  EXPECT_EQ(answerToSyn(h, 2, 40000, portOf(tcpTarget)), packet::kTCPSyn | packet::kTCPAck);
}

// Connections of one peer that never finish their handshake give way to
// new ones, established or not; beyond the cap with nothing to end, the
// peer gets a reset.
TEST(ForwarderCapsTest, TCPFloodEndsUnfinishedConnectionsFirst) {
  Fd target = loopbackSocket();
  ASSERT_EQ(listen(target.Get(), 64), 0);
  Harness h(true, [](Options& o) {
    o.tcp.maxFlows = 4;
    o.tcp.maxFlowsPerPeer = 2;
  });
  for (uint16_t p = 0; p < 20; ++p) {
    EXPECT_EQ(answerToSyn(h, 2, static_cast<uint16_t>(41000 + p), portOf(target)), packet::kTCPSyn | packet::kTCPAck)
        << p;
  }
  auto st = h.fwd->TCPCounts();
  EXPECT_LE(st.dialing + st.relayed, 2u);
  EXPECT_EQ(st.evicted, 18u);
  // Another peer gets its share.
  EXPECT_EQ(answerToSyn(h, 3, 42000, portOf(target)), packet::kTCPSyn | packet::kTCPAck);
}

// Under a descriptor limit of a few dozen (set in a child process), a UDP
// flood takes only its share of descriptors: TCP still gets through. When
// descriptors run out anyway, new flows are refused cleanly (TCP with a
// reset), nothing breaks, and once descriptors are free again TCP works.
// Runs `body` in a child process (the descriptor limit is the whole
// process's) and tells whether it reported no failure; failures go to the
// child's stderr.
using ChildBody = std::function<void(const std::function<void(bool, std::string_view)>& check)>;
bool inChild(const ChildBody& body) {
  std::string failures;
  body([&](bool ok, std::string_view what) {
    if (!ok) failures += fmt::format("failed: {}\n", what);
  });
  std::fputs(failures.c_str(), stderr);
  return failures.empty();
}

// Lowers the descriptor limit to a few dozen above those open.
rlim_t lowerDescriptorLimit() {
  const rlim_t limit = openDescriptors() + 48;
  const rlimit low{limit, limit};
  return setrlimit(RLIMIT_NOFILE, &low) == 0 ? limit : 0;
}

// The descriptor limit lowered to a few dozen above those open, and a UDP
// and a listening TCP target on loopback.
struct LowLimitTargets {
  rlim_t limit = 0;
  Fd udpTarget;
  uint16_t udpPort = 0;
  Fd tcpTarget;
};

LowLimitTargets lowLimitTargets(const std::function<void(bool, std::string_view)>& check) {
  LowLimitTargets t;
  t.limit = lowerDescriptorLimit();
  check(t.limit != 0, "setrlimit");
  testing::BindLoopback(SOCK_DGRAM, t.udpTarget, t.udpPort);
  t.tcpTarget = loopbackSocket();
  check(listen(t.tcpTarget.Get(), 64) == 0, "listen");
  return t;
}

// Under a descriptor limit of a few dozen, a UDP flood (1,500 flows from
// one peer) takes only its share of the descriptors: TCP still gets
// through, from the flooding peer too.
TEST(ForwarderCapsTest, AUDPFloodTakesOnlyItsShareOfALowDescriptorLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto body = [](const auto& check) {
    LowLimitTargets t = lowLimitTargets(check);
    Harness h(true);
    udpFlood(h, 2, t.udpPort, 1500);
    const auto st = h.fwd->UDPCounts();
    check(st.flows <= t.limit / 4 && st.flows + st.evicted + st.refused == 1500,
          fmt::format("UDP flows {} of a limit of {}", st.flows, t.limit));
    check(answerToSyn(h, 2, 40000, portOf(t.tcpTarget)) == (packet::kTCPSyn | packet::kTCPAck),
          "TCP after the UDP flood");
  };
  EXPECT_EXIT(std::exit(inChild(body) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// When descriptors run out all the same (something else took them), new
// UDP flows are dropped and counted and TCP connections reset, nothing
// breaks, and once descriptors are free again TCP gets through.
TEST(ForwarderCapsTest, OutOfDescriptorsIsACleanRefusal) {
#ifdef __SANITIZE_ADDRESS__
  // The undefined-behaviour checker opens a pipe to check each virtual call
  // it has not seen before, and reports a false fault when the table is
  // full. This case runs in the plain and the thread-checker builds.
  GTEST_SKIP() << "needs free descriptors under the address and undefined-behaviour checkers";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto body = [](const auto& check) {
    LowLimitTargets t = lowLimitTargets(check);
    Harness h(true);
    std::vector<Fd> fillers;
    for (;;) {
      Fd f(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      if (!f) break;
      fillers.push_back(std::move(f));
    }
    check(errno == EMFILE, "the limit is reached");
    udpFlood(h, 4, t.udpPort, 10);
    check(h.fwd->UDPCounts().refused == 10, "UDP refused at EMFILE");
    check(h.fwd->UDPCounts().flows == 0, "no UDP flow at EMFILE");
    check(answerToSyn(h, 4, 40001, portOf(t.tcpTarget)) == (packet::kTCPRst | packet::kTCPAck),
          "TCP reset at EMFILE");
    fillers.clear();
    check(answerToSyn(h, 4, 40002, portOf(t.tcpTarget)) == (packet::kTCPSyn | packet::kTCPAck),
          "TCP once descriptors are free");
    udpFlood(h, 4, t.udpPort, 1, 30000);
    check(h.fwd->UDPCounts().flows == 1, "UDP once descriptors are free");
  };
  EXPECT_EXIT(std::exit(inChild(body) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vl::hostfwd
