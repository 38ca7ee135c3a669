// The in-tunnel DNS service between a stand-in packet filter (hooks by
// address and port, as the filter keys them) and a fake TUN device that
// captures what the service writes to the host.
#include "agent/dns/service/service.h"

#include <gtest/gtest.h>
#include <tins/ip.h>
#include <tins/rawpdu.h>
#include <tins/udp.h>

#include <map>

#include "agent/pktfilter/packet/packet.h"
#include "platform/core/byteorder.h"
#include "wireguard/testing/fakes.h"

namespace vl::dns::service {
namespace {

namespace packet = pktfilter::packet;

class HookFilter final : public tunnel::device::PacketFilter {
 public:
  std::string AddUDPPacketHook(bool inbound, const IPAddr& addr, uint16_t port, Hook hook) override {
    std::lock_guard l(mu);
    EXPECT_FALSE(inbound);
    std::string id = "hook-" + std::to_string(++next);
    hooks[id] = {AddrPort(addr, port), std::move(hook)};
    return id;
  }
  bool FilterInbound(std::span<uint8_t>, size_t) override { return false; }
  // True when a hook took the packet.
  bool FilterOutbound(std::span<uint8_t> pkt, size_t size) override {
    packet::Decoded d;
    if (packet::Decode(pkt.first(size), d) != packet::DecodeError::None || d.Transport != packet::Layer::UDP)
      return false;
    std::lock_guard l(mu);
    for (auto& [id, h] : hooks) {
      if (h.first == AddrPort(d.IP.Dst(), d.UDP.DstPort())) return h.second(pkt.first(size), false);
    }
    return false;
  }
  // What the hook for the packet's address and port says in a dry run (a
  // packet trace): true = it would take the packet.
  bool Ask(std::span<const uint8_t> pkt) {
    packet::Decoded d;
    if (packet::Decode(pkt, d) != packet::DecodeError::None || d.Transport != packet::Layer::UDP) return false;
    std::lock_guard l(mu);
    for (auto& [id, h] : hooks) {
      if (h.first == AddrPort(d.IP.Dst(), d.UDP.DstPort())) return h.second(pkt, true);
    }
    return false;
  }
  Result<void> RemovePacketHook(const std::string& id) override {
    std::lock_guard l(mu);
    if (hooks.erase(id) == 0) return Fail("hook " + id + " not found");
    return {};
  }
  size_t Hooks() {
    std::lock_guard l(mu);
    return hooks.size();
  }

  std::mutex mu;
  int next = 0;
  std::map<std::string, std::pair<AddrPort, Hook>> hooks;
};

class FakeTunnel final : public Tunnel {
 public:
  tunnel::device::Address Address() const override { return *tunnel::device::ParseWGAddress("100.64.0.5/10"); }
  std::shared_ptr<tunnel::device::PacketFilter> GetFilter() const override { return filter; }
  wireguard::TunDevice* InnerDevice() const override { return &dev; }

  std::shared_ptr<HookFilter> filter;
  mutable wireguard::testing::FakeTun dev;
};

// Answers every query with one A record, or keeps the writer unanswered.
class FixedHandler final : public chain::Handler {
 public:
  void ServeDNS(const std::shared_ptr<chain::ResponseWriter>& w, const msg::Message& q) override {
    if (hold) {
      held.push_back(w);
      return;
    }
    msg::Message r = msg::ReplyTo(q);
    r.Answer.push_back({q.Question[0].Name, msg::TypeA, msg::ClassINET, 60, {100, 64, 0, 7}});
    EXPECT_TRUE(w->WriteMsg(r));
  }
  bool hold = false;
  std::vector<std::shared_ptr<chain::ResponseWriter>> held;
};

const IPAddr kServiceIP = IPAddr::V4(100, 127, 255, 254);

std::vector<uint8_t> Query(const std::string& name, uint16_t dstPort = 53, uint16_t id = 7) {
  auto wire = msg::Pack(msg::NewQuery(name, msg::TypeA, id));
  packet::IPv4Fields ip{{100, 64, 0, 5}, {100, 127, 255, 254}, /*TTL=*/33, /*ID=*/0x1234};
  return packet::BuildUDP(ip, {40000, dstPort}, *wire);
}

struct Fixture {
  FakeTunnel tunnel;
  ManualExecutor exec;
  std::shared_ptr<FixedHandler> handler = std::make_shared<FixedHandler>();
  ServiceViaMemory svc;
  explicit Fixture(size_t maxInFlight = 512, bool onPacketThread = false)
      : svc(tunnel, Options{maxInFlight, onPacketThread ? nullptr : &exec}) {
    svc.RegisterMux(".", handler);
  }
  // What the filter says of a packet leaving the host: true = taken by a hook.
  bool Send(std::vector<uint8_t> pkt) { return tunnel.filter->FilterOutbound(pkt, pkt.size()); }
};

TEST(InTunnelService, AnswersAtTheNetworksLastAddressWithTheQuerysAddressesSwapped) {
  Fixture f;
  EXPECT_EQ(f.svc.RuntimeIP(), kServiceIP);
  EXPECT_EQ(f.svc.RuntimePort(), 53);
  auto early = f.svc.Listen();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "hook DNS packets: packet filter is not ready, cannot hook DNS");

  f.tunnel.filter = std::make_shared<HookFilter>();
  ASSERT_TRUE(f.svc.Listen());
  ASSERT_TRUE(f.svc.Listen());
  EXPECT_EQ(f.tunnel.filter->Hooks(), 1u);

  EXPECT_TRUE(f.Send(Query("beta.vl.internal.")));
  EXPECT_FALSE(f.Send(Query("beta.vl.internal.", 5353))) << "another port is not caught";
  f.exec.RunUntilIdle();
  auto reply = f.tunnel.dev.NextWritten(std::chrono::seconds(5));
  ASSERT_TRUE(reply);
  // libtins recomputes lengths and checksums when it writes a packet back:
  // coming back unchanged means ours were right.
  Tins::IP parsed(reply->data(), static_cast<uint32_t>(reply->size()));
  Tins::PDU::serialization_type again = parsed.serialize();
  EXPECT_EQ(std::vector<uint8_t>(again.begin(), again.end()), *reply);
  EXPECT_EQ(parsed.src_addr().to_string(), "100.127.255.254");
  EXPECT_EQ(parsed.dst_addr().to_string(), "100.64.0.5");
  EXPECT_EQ(parsed.ttl(), 33);
  EXPECT_EQ(parsed.id(), 0x1234);
  const auto& udp = parsed.rfind_pdu<Tins::UDP>();
  EXPECT_EQ(udp.sport(), 53);
  EXPECT_EQ(udp.dport(), 40000);
  const auto& raw = udp.rfind_pdu<Tins::RawPDU>().payload();
  auto answer = msg::Unpack(raw);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->Hdr.Id, 7);
  ASSERT_EQ(answer->Answer.size(), 1u);
  EXPECT_EQ(answer->Answer[0].Data, (std::vector<uint8_t>{100, 64, 0, 7}));

  // A UDP packet to the service that is no DNS message: taken, no reply.
  packet::IPv4Fields ip{{100, 64, 0, 5}, {100, 127, 255, 254}};
  const std::vector<uint8_t> junk{1, 2, 3};
  const size_t written = f.tunnel.dev.WrittenCount();
  EXPECT_TRUE(f.Send(packet::BuildUDP(ip, {40001, 53}, junk)));
  f.exec.RunUntilIdle();
  EXPECT_EQ(f.tunnel.dev.WrittenCount(), written);
  EXPECT_EQ(f.svc.Stats().undecodable, 1u);

  // A trace asks the hook: it would take a query and junk alike, and nothing
  // is served, answered or counted.
  const Counters before = f.svc.Stats();
  EXPECT_TRUE(f.tunnel.filter->Ask(Query("beta.vl.internal.")));
  EXPECT_TRUE(f.tunnel.filter->Ask(packet::BuildUDP(ip, {40001, 53}, junk)));
  f.exec.RunUntilIdle();
  EXPECT_EQ(f.tunnel.dev.WrittenCount(), written);
  EXPECT_EQ(f.svc.Stats().queries, before.queries);
  EXPECT_EQ(f.svc.Stats().undecodable, before.undecodable);

  // Stop removes the hook; listening again installs a new one.
  const std::string first = f.svc.HookID();
  f.svc.Stop();
  EXPECT_EQ(f.tunnel.filter->Hooks(), 0u);
  EXPECT_FALSE(f.Send(Query("beta.vl.internal.")));
  ASSERT_TRUE(f.svc.Listen());
  EXPECT_NE(f.svc.HookID(), first);
  EXPECT_EQ(f.tunnel.filter->Hooks(), 1u);
}

TEST(InTunnelService, ByDefaultAQueryIsAnsweredOnThePacketThreadThatCaughtIt) {
  Fixture f(512, /*onPacketThread=*/true);
  f.tunnel.filter = std::make_shared<HookFilter>();
  ASSERT_TRUE(f.svc.Listen());
  EXPECT_TRUE(f.Send(Query("beta.vl.internal.")));
  // Written before the filter returned its verdict: no hand-off to a worker.
  EXPECT_EQ(f.tunnel.dev.WrittenCount(), 1u);
  EXPECT_EQ(f.exec.Pending(), 0u);
  EXPECT_EQ(f.svc.Stats().replies, 1u);
}

// The writer keeps what it needs of the query: a late answer finds the
// packet's buffer reused, and its reply still carries the query's IPv4
// options and swapped addresses and ports, small or over the 2 KiB built on
// the stack.
TEST(InTunnelService, LateRepliesAreBuiltFromTheQuerysHeadersAlone) {
  Fixture f(512, /*onPacketThread=*/true);
  f.tunnel.filter = std::make_shared<HookFilter>();
  ASSERT_TRUE(f.svc.Listen());
  f.handler->hold = true;
  for (size_t txtBytes : {size_t{0}, size_t{3000}}) {
    SCOPED_TRACE(txtBytes);
    std::vector<uint8_t> pkt = Query("beta.vl.internal.");
    // Four bytes of options (no-op, no-op, no-op, end).
    const uint8_t options[] = {1, 1, 1, 0};
    pkt.insert(pkt.begin() + 20, std::begin(options), std::end(options));
    pkt[0] = 0x46;
    StoreBE16(pkt.data() + 2, static_cast<uint16_t>(pkt.size()));
    StoreBE16(pkt.data() + 10, 0);
    StoreBE16(pkt.data() + 10, packet::ChecksumIPv4Header(std::span<const uint8_t>(pkt.data(), 24)));
    const std::vector<uint8_t> sent = pkt;
    EXPECT_TRUE(f.tunnel.filter->FilterOutbound(pkt, pkt.size()));
    std::fill(pkt.begin(), pkt.end(), 0xee);
    pkt = {};
    ASSERT_EQ(f.handler->held.size(), 1u);

    msg::Message r;
    r.Hdr.Response = true;
    r.Hdr.Id = 7;
    if (txtBytes > 0) {
      std::vector<uint8_t> txt;
      while (txt.size() < txtBytes) {
        txt.push_back(200);
        txt.insert(txt.end(), 200, 'x');
      }
      r.Answer.push_back({"beta.vl.internal.", msg::TypeTXT, msg::ClassINET, 60, txt});
    }
    ASSERT_TRUE(f.handler->held[0]->WriteMsg(r));
    f.handler->held.clear();
    auto reply = f.tunnel.dev.NextWritten(std::chrono::seconds(5));
    ASSERT_TRUE(reply);
    Tins::IP parsed(reply->data(), static_cast<uint32_t>(reply->size()));
    Tins::PDU::serialization_type again = parsed.serialize();
    EXPECT_EQ(std::vector<uint8_t>(again.begin(), again.end()), *reply);
    EXPECT_EQ(std::vector<uint8_t>(reply->begin() + 20, reply->begin() + 24),
              std::vector<uint8_t>(std::begin(options), std::end(options)));
    EXPECT_EQ(parsed.src_addr().to_string(), "100.127.255.254");
    EXPECT_EQ(parsed.dst_addr().to_string(), "100.64.0.5");
    EXPECT_EQ(parsed.id(), 0x1234);
    const auto& udp = parsed.rfind_pdu<Tins::UDP>();
    EXPECT_EQ(udp.sport(), 53);
    EXPECT_EQ(udp.dport(), 40000);
    auto answer = msg::Unpack(udp.rfind_pdu<Tins::RawPDU>().payload());
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(*answer, r);
  }
}

TEST(InTunnelService, QueriesWaitingForTheHandlersAreBoundedAndLateAnswersHoldNoSlot) {
  Fixture f(/*maxInFlight=*/2);
  f.tunnel.filter = std::make_shared<HookFilter>();
  ASSERT_TRUE(f.svc.Listen());
  f.handler->hold = true;
  for (uint16_t id = 1; id <= 4; ++id) EXPECT_TRUE(f.Send(Query("a.example.", 53, id)));
  f.exec.RunUntilIdle();
  EXPECT_EQ(f.handler->held.size(), 2u);
  EXPECT_EQ(f.svc.Stats().dropped, 2u);

  // Two queries whose answers come later (a dead upstream) do not keep
  // others out: those answered at once still are.
  f.handler->hold = false;
  for (uint16_t id = 5; id <= 6; ++id) EXPECT_TRUE(f.Send(Query("a.example.", 53, id)));
  f.exec.RunUntilIdle();
  EXPECT_EQ(f.tunnel.dev.WrittenCount(), 2u);
  EXPECT_EQ(f.svc.Stats().dropped, 2u);

  // The held queries answer late, through their writers.
  for (auto& w : f.handler->held) {
    msg::Message r;
    r.Hdr.Response = true;
    EXPECT_TRUE(w->WriteMsg(r));
  }
  f.handler->held.clear();
  EXPECT_EQ(f.tunnel.dev.WrittenCount(), 4u);

  // After Stop a late answer is not written.
  f.handler->hold = true;
  EXPECT_TRUE(f.Send(Query("a.example.", 53, 6)));
  f.exec.RunUntilIdle();
  f.svc.Stop();
  ASSERT_EQ(f.handler->held.size(), 1u);
  EXPECT_FALSE(f.handler->held[0]->WriteMsg(msg::Message{}));
  f.handler->held.clear();
}

TEST(Mux, TheLongestPatternAboveTheNameTakesTheQuery) {
  Mux mux;
  auto root = std::make_shared<FixedHandler>();
  auto zone = std::make_shared<FixedHandler>();
  zone->hold = root->hold = true;
  mux.Handle(".", root);
  mux.Handle("Example.", zone);
  struct Case {
    std::string name;
    std::shared_ptr<FixedHandler> want;
  } cases[] = {{"example.", zone}, {"a.b.EXAMPLE.", zone}, {"other.", root}, {"xexample.", root}};
  for (const auto& c : cases) {
    auto before = c.want->held.size();
    mux.ServeDNS(std::shared_ptr<chain::ResponseWriter>(), msg::NewQuery(c.name, msg::TypeA, 1));
    EXPECT_EQ(c.want->held.size(), before + 1) << c.name;
  }
  root->held.clear();
  zone->held.clear();
}

}  // namespace
}  // namespace vl::dns::service
