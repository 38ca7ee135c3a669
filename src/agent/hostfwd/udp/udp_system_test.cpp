// A peer's DNS query through the UDP relay to dnsmasq, a real resolver
// listening on the loopback of a namespace that stands in for this host.
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include <gtest/gtest.h>

#include "agent/hostfwd/flow/testing/recorder.h"
#include "agent/hostfwd/udp/udp.h"
#include "platform/core/byteorder.h"
#include "testing/netns/netns.h"

namespace vl::hostfwd::udp {
namespace {

namespace pkt = pktfilter::packet;
using flowlog::Type;
using namespace std::chrono_literals;

using testing::kDevice;
using testing::kPeer;

// A query for the A records of `name` with the given id, recursion desired.
std::vector<uint8_t> dnsQuery(uint16_t id, std::string_view name) {
  std::vector<uint8_t> q = {0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  StoreBE16(q.data(), id);
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// Asks the resolver directly until it answers: it is ready once it does.
bool resolverAnswers() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  timeval tv{0, 200000};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(53);
  const auto q = dnsQuery(1, "probe.example.test");
  for (int i = 0; i < 100; ++i) {
    ::sendto(fd.Get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    uint8_t buf[512];
    if (::recv(fd.Get(), buf, sizeof buf, 0) > 0) return true;
  }
  return false;
}

TEST(UDPRelaySystemTest, DNSQueryAnsweredByDnsmasqIsCountedAndTheIdleFlowClosed) {
  if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
  if (auto r = netns::RequireProgram("dnsmasq", "dnsmasq"); !r) GTEST_SKIP() << r.error().Message();
  auto host = netns::Namespace::Create("udpdns");
  ASSERT_TRUE(host) << host.error().Message();
  auto dnsmasq = host->Spawn({"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                              "--pid-file=", "--user=root", "--listen-address=127.0.0.1", "--bind-interfaces",
                              "--address=/example.test/192.0.2.55"});
  ASSERT_TRUE(dnsmasq) << dnsmasq.error().Message();
  bool ready = false;
  ASSERT_TRUE(host->RunInside([&] { ready = resolverAnswers(); }));
  ASSERT_TRUE(ready) << dnsmasq->Log();

  FakeClock clock;
  testing::Recorder rec;
  Services s = rec.Make(&clock);
  s.deviceIP = kDevice;
  s.netstack = true;  // the device's tunnel address reaches the host's loopback
  UDPRelay relay(std::move(s));

  const auto query = dnsQuery(0x2b2b, "www.example.test");
  pkt::IPv4Fields ip;
  ip.Src = kPeer.Bytes4();
  ip.Dst = kDevice.Bytes4();
  const auto packet = pkt::BuildUDP(ip, {5300, 53}, query);
  // The host socket is made by the first datagram: inside the namespace.
  ASSERT_TRUE(host->RunInside([&] {
    pkt::Decoded d;
    ASSERT_EQ(pkt::Decode(packet, d), pkt::DecodeError::None);
    relay.Serve(packet, d);
  }));
  ASSERT_TRUE(rec.AwaitPackets(1));

  const auto reply = rec.Packets()[0];
  pkt::Decoded d;
  ASSERT_EQ(pkt::Decode(reply, d), pkt::DecodeError::None);
  ASSERT_EQ(d.Transport, pkt::Layer::UDP);
  EXPECT_EQ(CompactIP::FromV4Bytes(d.IP.SrcBytes()), kDevice);
  EXPECT_EQ(d.UDP.SrcPort(), 53);
  EXPECT_EQ(CompactIP::FromV4Bytes(d.IP.DstBytes()), kPeer);
  EXPECT_EQ(d.UDP.DstPort(), 5300);
  const auto answer = d.Payload;
  ASSERT_GE(answer.size(), query.size() + 16);
  EXPECT_EQ(LoadBE16(answer.data()), 0x2b2b);
  EXPECT_EQ(answer[3] & 0x0f, 0);           // NOERROR
  EXPECT_EQ(LoadBE16(answer.data() + 6), 1);  // one answer
  EXPECT_EQ(std::vector<uint8_t>(answer.end() - 4, answer.end()), (std::vector<uint8_t>{192, 0, 2, 55}));

  // Silent for a minute: the reaper closes the flow, which reports what it carried.
  clock.Advance(60s);
  ASSERT_TRUE(rec.AwaitEvents(Type::End, 1));
  EXPECT_EQ(relay.Flows(), 0u);
  const auto events = rec.Events();
  ASSERT_EQ(events.size(), 2u);
  const auto& end = events[1].Event;
  EXPECT_EQ(end.FlowID, events[0].Event.FlowID);
  EXPECT_EQ(end.TxPackets, 1u);
  EXPECT_EQ(end.TxBytes, query.size());
  EXPECT_EQ(end.RxPackets, 1u);
  EXPECT_EQ(end.RxBytes, answer.size());
}

}  // namespace
}  // namespace vl::hostfwd::udp
