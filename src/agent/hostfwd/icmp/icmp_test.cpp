// ICMP requests of peers through a real raw socket of the host: the kernel of
// this host (loopback) and of a namespace host answer the echoes.
#include "agent/hostfwd/icmp/icmp.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/hostfwd/flow/testing/recorder.h"
#include "testing/netns/netns.h"

namespace vl::hostfwd::icmp {
namespace {

namespace pkt = pktfilter::packet;
using flowlog::Type;
using namespace std::chrono_literals;

using testing::kDevice;
using testing::kPeer;
const std::string kPayload = "0123456789abcdefghijklmnopqrstuv";

std::vector<uint8_t> request(const CompactIP& dst, uint8_t type, uint16_t id, uint16_t seq,
                             const CompactIP& from = kPeer) {
  pkt::IPv4Fields ip;
  ip.Src = from.Bytes4();
  ip.Dst = dst.Bytes4();
  return pkt::BuildICMPv4(ip, {type, 0, id, seq},
                          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kPayload.data()), kPayload.size()));
}

// Drops CAP_NET_RAW from the calling thread's effective set (capabilities
// belong to threads, so the rest of the test process keeps it).
bool dropNetRawOnThisThread() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  data[CAP_NET_RAW / 32].effective &= ~(1U << (CAP_NET_RAW % 32));
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

class ICMPRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto fd = OpenRawSocket(); !fd) GTEST_SKIP() << "no raw ICMP socket: " << fd.error().Message();
  }
  void start(Timings t = {}) {
    Services s = rec.Make(&clock);
    s.deviceIP = kDevice;
    s.netstack = true;
    relay = std::make_unique<ICMPRelay>(std::move(s), t);
  }
  bool serve(const std::vector<uint8_t>& p) {
    pkt::Decoded d;
    EXPECT_EQ(pkt::Decode(p, d), pkt::DecodeError::None);
    return relay->Serve(p, d);
  }

  FakeClock clock;
  testing::Recorder rec;
  std::unique_ptr<ICMPRelay> relay;
};

// Checks one answer: from the address pinged, to the peer, TTL 64, the peer's
// own id and sequence, the payload echoed, checksums valid.
void expectReply(const std::vector<uint8_t>& reply, const CompactIP& pinged, uint16_t id, uint16_t seq) {
  pkt::Decoded d;
  ASSERT_EQ(pkt::Decode(reply, d), pkt::DecodeError::None);
  ASSERT_EQ(d.Transport, pkt::Layer::ICMPv4);
  EXPECT_EQ(CompactIP::FromV4Bytes(d.IP.SrcBytes()), pinged);
  EXPECT_EQ(CompactIP::FromV4Bytes(d.IP.DstBytes()), kPeer);
  EXPECT_EQ(d.IP.TTL(), 64);
  EXPECT_EQ(pkt::ChecksumIPv4Header(std::span<const uint8_t>(reply).first(20)), d.IP.Checksum());
  EXPECT_EQ(d.ICMP.Type(), 0);
  EXPECT_EQ(d.ICMP.ID(), id);
  EXPECT_EQ(d.ICMP.Seq(), seq);
  EXPECT_EQ(pkt::ChecksumICMP(d.TransportBytes), 0);
  EXPECT_EQ(std::string(d.Payload.begin(), d.Payload.end()), kPayload);
}

TEST_F(ICMPRelayTest, ConcurrentEchoesToTwoTargetsEachGetTheirOwnAnswer) {
  start();
  // The same id and sequence towards both: only the target tells them apart.
  const CompactIP second = CompactIP::V4(127, 0, 0, 2);
  const auto toDevice = request(kDevice, 8, 0x4242, 7);
  ASSERT_TRUE(serve(toDevice));
  ASSERT_TRUE(serve(request(second, 8, 0x4242, 7)));
  ASSERT_TRUE(rec.AwaitPackets(2));
  ASSERT_TRUE(rec.AwaitEvents(Type::End, 2));
  auto replies = rec.Packets();
  ASSERT_EQ(replies.size(), 2u);
  if (CompactIP::FromV4Bytes(replies[0].data() + 12) != kDevice) std::swap(replies[0], replies[1]);
  expectReply(replies[0], kDevice, 0x4242, 7);
  expectReply(replies[1], second, 0x4242, 7);

  for (const auto& e : rec.OfType(Type::End)) {
    EXPECT_EQ(e.Event.Protocol, flowlog::kProtocolICMP);
    EXPECT_EQ(e.Event.ICMPType, 8);
    EXPECT_EQ(e.Event.SourcePort + e.Event.DestPort, 0);
    EXPECT_EQ(e.Event.RxPackets, 1u);
    EXPECT_EQ(e.Event.RxBytes, toDevice.size());  // the request as the peer sent it
    EXPECT_EQ(e.Event.TxPackets, 1u);
    EXPECT_EQ(e.Event.TxBytes, toDevice.size());  // the answer, IPv4 header included
    EXPECT_EQ(e.Key, (FlowEndpointID{0, e.Event.DestIP, 0x4242, kPeer}));
  }
  EXPECT_EQ(relay->Pending(), 0u);
}

TEST_F(ICMPRelayTest, RequestsThatWaitForNoAnswer) {
  start();
  // An echo reply sent by a peer: consumed, no event.
  EXPECT_TRUE(serve(request(kDevice, 0, 1, 1)));
  EXPECT_TRUE(rec.Events().empty());
  // A timestamp request: written with its start event, never an end event.
  EXPECT_TRUE(serve(request(kDevice, 13, 2, 1)));
  const auto events = rec.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Event.Type, Type::Start);
  EXPECT_EQ(events[0].Event.ICMPType, 13);
  EXPECT_EQ(relay->Pending(), 0u);
  relay->Stop();
  EXPECT_EQ(rec.Events().size(), 1u);
}

TEST_F(ICMPRelayTest, WithoutTheRightToRawSocketsThePacketIsNotHandled) {
  start();
  bool handled = true;
  bool dropped = false;
  std::thread([&] {
    dropped = dropNetRawOnThisThread();
    if (dropped) handled = serve(request(kDevice, 8, 9, 1));
  }).join();
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(handled);
  const auto events = rec.Events();
  ASSERT_EQ(events.size(), 1u);  // the start event only
  EXPECT_EQ(events[0].Event.Type, Type::Start);
  EXPECT_EQ(relay->Pending(), 0u);
}

// A namespace stands in for this host: its neighbour 192.0.2.2 answers, and
// 198.51.100.7 is routed to that neighbour, which drops it.
TEST(ICMPRelaySystemTest, NamespaceHostAnswersAndASilentTargetTimesOut) {
  if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
  auto host = netns::Namespace::Create("icmph");
  ASSERT_TRUE(host) << host.error().Message();
  auto other = netns::Namespace::Create("icmpo");
  ASSERT_TRUE(other) << other.error().Message();
  ASSERT_TRUE(netns::Veth(*host, "up0", "192.0.2.1/24", *other, "up1", "192.0.2.2/24"));
  ASSERT_EQ(host->Exec({"ip", "route", "add", "198.51.100.7/32", "via", "192.0.2.2"}).status, 0);
  ASSERT_EQ(other->Exec({"ip", "route", "add", "blackhole", "198.51.100.7/32"}).status, 0);

  FakeClock clock;
  testing::Recorder rec;
  Services s = rec.Make(&clock);
  s.deviceIP = kDevice;
  ICMPRelay relay(std::move(s), Timings{.echoTimeout = 5s, .maxPending = 3, .maxPendingPerPeer = 2});
  auto serve = [&](const std::vector<uint8_t>& p) {
    pkt::Decoded d;
    EXPECT_EQ(pkt::Decode(p, d), pkt::DecodeError::None);
    return relay.Serve(p, d);
  };
  const CompactIP neighbour = CompactIP::V4(192, 0, 2, 2);
  const CompactIP silent = CompactIP::V4(198, 51, 100, 7);
  // The raw socket is opened by the first request: inside the namespace.
  bool handled = false;
  ASSERT_TRUE(host->RunInside([&] { handled = serve(request(silent, 8, 100, 1)); }));
  ASSERT_TRUE(handled);
  ASSERT_TRUE(serve(request(neighbour, 8, 101, 1)));
  ASSERT_TRUE(rec.AwaitPackets(1));
  expectReply(rec.Packets()[0], neighbour, 101, 1);
  ASSERT_TRUE(rec.AwaitEvents(Type::End, 1));
  EXPECT_EQ(rec.OfType(Type::End)[0].Event.TxPackets, 1u);

  // Two silent echoes fill the peer's share: a third ends at once without
  // an answer, while another peer's echo still waits for its answer; with
  // the table full, a third peer's ends at once too.
  ASSERT_TRUE(serve(request(silent, 8, 102, 1)));
  EXPECT_EQ(relay.Pending(), 2u);
  ASSERT_TRUE(serve(request(silent, 8, 103, 1)));
  EXPECT_EQ(relay.Pending(), 2u);
  ASSERT_EQ(rec.OfType(Type::End).size(), 2u);
  EXPECT_EQ(rec.OfType(Type::End)[1].Event.TxBytes, 0u);
  ASSERT_TRUE(serve(request(silent, 8, 104, 1, CompactIP::V4(100, 64, 0, 3))));
  EXPECT_EQ(relay.Pending(), 3u);
  ASSERT_TRUE(serve(request(silent, 8, 105, 1, CompactIP::V4(100, 64, 0, 4))));
  EXPECT_EQ(relay.Pending(), 3u);
  EXPECT_EQ(relay.Refused(), 2u);

  clock.Advance(5s);
  ASSERT_TRUE(rec.AwaitEvents(Type::End, 6));
  for (const auto& e : rec.OfType(Type::End)) {
    if (e.Event.DestIP != silent) continue;
    EXPECT_GT(e.Event.RxBytes, 0u);
    EXPECT_EQ(e.Event.TxBytes, 0u);
    EXPECT_EQ(e.Event.TxPackets, 0u);
  }
  EXPECT_EQ(relay.Pending(), 0u);
  EXPECT_EQ(rec.Packets().size(), 1u);
}

}  // namespace
}  // namespace vl::hostfwd::icmp
