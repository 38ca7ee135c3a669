#include "agent/hostfwd/udp/udp.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/hostfwd/flow/testing/recorder.h"

namespace vl::hostfwd::udp {
namespace {

namespace pkt = pktfilter::packet;
using flowlog::Type;
using namespace std::chrono_literals;

using testing::kDevice;
using testing::kPeer;

// A UDP socket on 127.0.0.1 standing in for the service a peer reaches.
class Target {
 public:
  Target() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    // Without a receive timeout, a datagram that never arrives would hang the test instead of
    // failing it.
    timeval tv{20, 0};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. A fixed port is
  // passed only to listen again where an earlier target was closed.
  uint16_t Bind(uint16_t port = 0) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }
  // One datagram and where it came from; empty after 20 s without one.
  std::string Receive() {
    char buf[2048];
    socklen_t len = sizeof from_;
    const ssize_t n = ::recvfrom(fd_.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from_), &len);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }
  uint16_t LastSourcePort() const { return ntohs(from_.sin_port); }
  // Answers the sender of the last datagram, so a Receive must have succeeded first. That sender
  // is the flow's host socket, not the peer.
  void Reply(std::string_view data) {
    ASSERT_EQ(::sendto(fd_.Get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&from_),
                       sizeof from_),
              static_cast<ssize_t>(data.size()));
  }

 private:
  Fd fd_;
  sockaddr_in from_{};
};

std::vector<uint8_t> datagram(uint16_t peerPort, uint16_t port, std::string_view payload) {
  pkt::IPv4Fields ip;
  ip.Src = kPeer.Bytes4();
  ip.Dst = kDevice.Bytes4();
  return pkt::BuildUDP(ip, {peerPort, port},
                       std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

// The count also takes in ".", ".." and the descriptor opendir itself holds. That surplus is the
// same each time, so only the comparison of two counts means anything.
size_t openDescriptors() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// Waits (bounded in real time) for a state only the relay's own threads reach.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class UDPRelayTest : public ::testing::Test {
 protected:
  UDPRelayTest() {
    Services s = rec.Make(&clock);
    s.deviceIP = kDevice;
    s.netstack = true;  // the device's own address is the host's loopback
    relay = std::make_unique<UDPRelay>(std::move(s));
  }
  void serve(uint16_t peerPort, uint16_t port, std::string_view payload) {
    const auto p = datagram(peerPort, port, payload);
    pkt::Decoded d;
    ASSERT_EQ(pkt::Decode(p, d), pkt::DecodeError::None);
    relay->Serve(p, d);
  }

  // The clock and the recorder are declared before the relay so that they outlive it: its
  // destructor stops it, and flows still open then emit their end events into the recorder.
  FakeClock clock;
  testing::Recorder rec;
  std::unique_ptr<UDPRelay> relay;
};

TEST_F(UDPRelayTest, RelaysBothWaysOverOneFlowAndCountsItAtStop) {
  Target target;
  const uint16_t port = target.Bind();

  serve(40000, port, "query");
  ASSERT_EQ(target.Receive(), "query");
  const uint16_t hostPort = target.LastSourcePort();
  target.Reply("answer!!");
  ASSERT_TRUE(rec.AwaitPackets(1));
  serve(40000, port, "again");
  ASSERT_EQ(target.Receive(), "again");
  EXPECT_EQ(target.LastSourcePort(), hostPort);  // the same flow, the same host socket
  EXPECT_EQ(relay->Flows(), 1u);

  // The answer reaches the peer from the address and port it sent to, with a valid checksum.
  auto reply = rec.Packets()[0];
  pkt::Decoded d;
  ASSERT_EQ(pkt::Decode(reply, d), pkt::DecodeError::None);
  ASSERT_EQ(d.Transport, pkt::Layer::UDP);
  EXPECT_EQ(CompactIP::FromV4Bytes(d.IP.SrcBytes()), kDevice);
  EXPECT_EQ(CompactIP::FromV4Bytes(d.IP.DstBytes()), kPeer);
  EXPECT_EQ(d.UDP.SrcPort(), port);
  EXPECT_EQ(d.UDP.DstPort(), 40000);
  EXPECT_EQ(std::string(d.Payload.begin(), d.Payload.end()), "answer!!");
  EXPECT_EQ(pkt::ChecksumIPv4Header(std::span<const uint8_t>(reply).first(20)), d.IP.Checksum());
  const uint16_t sent = d.UDP.Checksum();
  std::vector<uint8_t> segment(reply.begin() + 20, reply.end());
  // The UDP checksum is computed with its own field (bytes 6 and 7 of the segment) as zero, so it
  // is cleared before recomputing.
  segment[6] = segment[7] = 0;
  EXPECT_EQ(pkt::PseudoHeaderChecksum(d.IP.SrcBytes(), d.IP.DstBytes(), pkt::kProtoUDP, segment), sent);

  relay->Stop();
  const auto events = rec.Events();
  ASSERT_EQ(events.size(), 2u);
  const auto& start = events[0].Event;
  const auto& end = events[1].Event;
  EXPECT_EQ(start.Type, Type::Start);
  EXPECT_EQ(start.RxBytes + start.TxBytes + start.RxPackets + start.TxPackets, 0u);
  EXPECT_EQ(end.Type, Type::End);
  EXPECT_EQ(end.FlowID, start.FlowID);
  EXPECT_EQ(end.Protocol, flowlog::kProtocolUDP);
  EXPECT_EQ(end.Direction, flowlog::Direction::Ingress);
  EXPECT_EQ(end.SourceIP, kPeer);
  EXPECT_EQ(end.DestIP, kDevice);
  EXPECT_EQ(end.SourcePort, 40000);
  EXPECT_EQ(end.DestPort, port);
  // Rx: target to peer; Tx: peer to target.
  EXPECT_EQ(end.RxPackets, 1u);
  // "answer!!" is 8 bytes; "query" and "again" make two datagrams of 5 bytes each, 10 in all.
  // Headers are not counted.
  EXPECT_EQ(end.RxBytes, 8u);
  EXPECT_EQ(end.TxPackets, 2u);
  EXPECT_EQ(end.TxBytes, 10u);
  const FlowEndpointID key{port, kDevice, 40000, kPeer};
  EXPECT_EQ(events[0].Key, key);
  EXPECT_EQ(events[1].Key, key);
}

TEST_F(UDPRelayTest, ClosesFlowsIdleLongerThanThirtySecondsAtTheMinuteTicks) {
  Target target;
  const uint16_t port = target.Bind();
  // silent: opened at 0 and never heard again; chatty: a datagram every 20 s;
  // edge: opened at 30, so exactly 30 s idle at the tick at 60.
  serve(1001, port, "silent");
  serve(1002, port, "chatty");
  clock.Advance(20s);
  serve(1002, port, "chatty");
  clock.Advance(10s);
  serve(1003, port, "edge");
  clock.Advance(10s);
  serve(1002, port, "chatty");
  clock.Advance(20s);  // t = 60: the first tick
  // At 60 s, silent has been idle for 60 s, chatty for 20 s (last heard at 40) and edge for
  // exactly 30 s, which is not longer than the limit. The end event comes from the flow's strand,
  // hence the wait.
  ASSERT_TRUE(rec.AwaitEvents(Type::End, 1));
  EXPECT_EQ(rec.OfType(Type::End)[0].Event.SourcePort, 1001);
  EXPECT_EQ(relay->Flows(), 2u);

  // Datagrams at 60, 80 and 100 leave chatty 20 s idle at the tick at 120, by when edge has been
  // silent for 90 s.
  for (int i = 0; i < 3; ++i) {
    serve(1002, port, "chatty");
    clock.Advance(20s);  // t = 80, 100, 120: the second tick
  }
  ASSERT_TRUE(rec.AwaitEvents(Type::End, 2));
  EXPECT_EQ(rec.OfType(Type::End)[1].Event.SourcePort, 1003);
  ASSERT_EQ(relay->Flows(), 1u);
  EXPECT_EQ(relay->Snapshot()[0].ID.RemotePort, 1002);

  relay->Stop();
  const auto ends = rec.OfType(Type::End);
  ASSERT_EQ(ends.size(), 3u);
  // Chatty sent at 0, 20, 40, 60, 80 and 100: six datagrams of 6 bytes.
  EXPECT_EQ(ends[2].Event.TxPackets, 6u);
  EXPECT_EQ(ends[2].Event.TxBytes, 36u);
}

TEST_F(UDPRelayTest, PortUnreachableEndsOnlyTheDirectionTowardsThePeer) {
  uint16_t port;
  {
    // Binding and closing at once yields a port that was free a moment ago and now has no
    // listener.
    Target closed;
    port = closed.Bind();
  }
  serve(2000, port, "first");  // refused by the host: ICMP port unreachable
  // The error arrives on the host socket and is handled on another thread, so the state is polled.
  // The flow must stay in the table with only ToPeer cleared.
  ASSERT_TRUE(eventually([&] {
    auto s = relay->Snapshot();
    return s.size() == 1 && !s[0].ToPeer;
  }));

  // The peer's datagrams still reach the target once it listens.
  Target target;
  target.Bind(port);
  serve(2000, port, "second");
  ASSERT_EQ(target.Receive(), "second");
  EXPECT_EQ(relay->Flows(), 1u);
  EXPECT_TRUE(relay->Snapshot()[0].ToTarget);

  relay->Stop();
  const auto ends = rec.OfType(Type::End);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].Event.RxPackets, 0u);
  // The refused datagram counts as well, since the host accepted it for sending: "first" and
  // "second" are 5 + 6 = 11 bytes.
  EXPECT_EQ(ends[0].Event.TxPackets, 2u);
  EXPECT_EQ(ends[0].Event.TxBytes, 11u);
}

TEST_F(UDPRelayTest, StopEndsEveryFlowAndLeavesNoDescriptor) {
  Target target;
  const uint16_t port = target.Bind();
  // Taken once the target's socket and the relay exist, so the later difference comes from the
  // flows' sockets.
  const size_t before = openDescriptors();
  constexpr int kFlows = 50;
  // A different peer port makes each datagram a flow of its own.
  for (int i = 0; i < kFlows; ++i) serve(static_cast<uint16_t>(3000 + i), port, "x");
  EXPECT_EQ(relay->Flows(), static_cast<size_t>(kFlows));
  EXPECT_GT(openDescriptors(), before);

  relay->Stop();
  // No waiting here: Stop returns only after each flow has emitted its end event and closed its
  // socket.
  EXPECT_EQ(rec.OfType(Type::End).size(), static_cast<size_t>(kFlows));
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(relay->Flows(), 0u);

  serve(4000, port, "late");  // discarded: no flow, no event
  EXPECT_EQ(rec.OfType(Type::Start).size(), static_cast<size_t>(kFlows));
}

TEST_F(UDPRelayTest, DropsADatagramShorterThanItsLengthField) {
  Target target;
  const uint16_t port = target.Bind();
  auto p = datagram(5000, port, "payload");
  p.resize(p.size() - 3);  // the UDP length now claims more than the packet holds
  // The packet shrinks from 20 + 8 + 7 = 35 bytes to 32, while its UDP length still says 15 with
  // 12 left. The IPv4 total length (its low byte is enough below 256) and header checksum are
  // redone, so Decode accepts the packet and the drop has to come from Serve.
  p[3] = static_cast<uint8_t>(p.size());
  p[10] = p[11] = 0;
  const uint16_t c = pkt::ChecksumIPv4Header(std::span<const uint8_t>(p).first(20));
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  pkt::Decoded d;
  ASSERT_EQ(pkt::Decode(p, d), pkt::DecodeError::None);
  relay->Serve(p, d);
  EXPECT_EQ(relay->Flows(), 0u);
  EXPECT_TRUE(rec.Events().empty());
}

}  // namespace
}  // namespace vl::hostfwd::udp
