// The in-tunnel service: the filter's hook serves each query on the packet
// thread, out of the packet itself (or posts a copy to the executor given);
// the reply writer keeps the query's headers, builds the reply packet from
// them and writes it beneath the filter.
#include <cstring>

#include "agent/dns/service/service.h"
#include "agent/pktfilter/packet/packet.h"
#include "platform/core/byteorder.h"
#include "platform/directnet/directnet.h"
#include "platform/logging/logging.h"

namespace vl::dns::service {

namespace packet = pktfilter::packet;

// Headroom in front of a reply packet, as the tunnel device's writers leave it.
constexpr size_t kReplyOffset = 40;
// Replies up to this size (headroom included) are built on the stack.
constexpr size_t kStackReply = 2048;
// The IPv4 header (options included) and the UDP header of a query.
constexpr size_t kMaxQueryHeaders = 60 + 8;

struct ServiceViaMemory::State {
  std::shared_ptr<Mux> mux;
  Executor* executor = nullptr;  // null: queries are served on the packet thread
  size_t maxInFlight = 0;
  std::atomic<size_t> inFlight{0};
  std::atomic<uint64_t> queries{0}, dropped{0}, undecodable{0}, replies{0};
  // Writers take it shared for their device write; Stop takes it exclusively
  // to clear the device, so no write is in progress once it returns.
  std::shared_mutex devMu;
  wireguard::TunDevice* dev = nullptr;
};

namespace {

using State = ServiceViaMemory::State;

// Writes at `ip` the reply to the query whose IPv4 header (`ihl` bytes) and
// UDP header start `hdr`, carrying `payload`; the caller has room for
// ihl + 8 + payload.size() bytes, at most 65535.
void fillReply(const uint8_t* hdr, size_t ihl, std::span<const uint8_t> payload, uint8_t* ip) {
  const size_t total = ihl + 8 + payload.size();
  std::memcpy(ip, hdr, ihl);  // TTL, TOS, id, flags and options as they came
  std::memcpy(ip + 12, hdr + 16, 4);
  std::memcpy(ip + 16, hdr + 12, 4);
  StoreBE16(ip + 2, static_cast<uint16_t>(total));
  StoreBE16(ip + 10, 0);
  StoreBE16(ip + 10, packet::ChecksumIPv4Header(std::span<const uint8_t>(ip, ihl)));
  uint8_t* udp = ip + ihl;
  std::memcpy(udp, hdr + ihl + 2, 2);
  std::memcpy(udp + 2, hdr + ihl, 2);
  StoreBE16(udp + 4, static_cast<uint16_t>(8 + payload.size()));
  StoreBE16(udp + 6, 0);
  if (!payload.empty()) std::memcpy(udp + 8, payload.data(), payload.size());
  uint16_t sum = packet::PseudoHeaderChecksum(ip + 12, ip + 16, packet::kProtoUDP,
                                              std::span<const uint8_t>(udp, 8 + payload.size()));
  StoreBE16(udp + 6, sum == 0 ? 0xffff : sum);
}

// The reply writer of one query. It keeps the query's headers only: the
// reply is built from them.
class TunReplyWriter final : public chain::ResponseWriter {
 public:
  // `d` decodes a well-formed IPv4/UDP packet.
  TunReplyWriter(std::shared_ptr<State> st, const packet::Decoded& d) : st_(std::move(st)), ihl_(d.IPHeaderLen) {
    // The transport bytes follow the IPv4 header.
    std::memcpy(hdr_, d.TransportBytes.data() - ihl_, ihl_ + 8);
  }

  Result<void> WriteMsg(const msg::Message& reply) override {
    auto packed = msg::Pack(reply);
    if (!packed) return Fail(Wrap("pack", packed.error()));
    if (auto r = Write(*packed); !r) return Fail(Wrap("write", r.error()));
    return {};
  }

  Result<void> Write(std::span<const uint8_t> payload) override {
    const size_t total = ihl_ + 8 + payload.size();
    if (total > 65535) return Fail("build reply packet: reply does not fit an IPv4 packet");
    uint8_t stack[kStackReply];
    std::vector<uint8_t> heap;
    uint8_t* buf = stack;
    if (kReplyOffset + total > sizeof stack) {
      heap.resize(kReplyOffset + total);
      buf = heap.data();
    }
    fillReply(hdr_, ihl_, payload, buf + kReplyOffset);
    std::span<uint8_t> one(buf, kReplyOffset + total);
    std::shared_lock l(st_->devMu);
    if (st_->dev == nullptr) return Fail("the in-tunnel DNS service is stopped");
    auto res = st_->dev->Write(std::span<const std::span<uint8_t>>(&one, 1), kReplyOffset);
    if (res.err) return Fail(*res.err);
    st_->replies.fetch_add(1, std::memory_order_relaxed);
    return {};
  }

  AddrPort LocalAddr() const override { return {}; }
  AddrPort RemoteAddr() const override { return {}; }
  std::string_view Network() const override { return "udp"; }

 private:
  std::shared_ptr<State> st_;
  size_t ihl_;
  uint8_t hdr_[kMaxQueryHeaders];
};

// The DNS message of the IPv4/UDP packet `d` decodes, to the mux.
// The query's slot is free once the handlers have taken it: one that answers
// later bounds its own work.
void serve(const std::shared_ptr<State>& st, const packet::Decoded& d) {
  auto query = msg::Unpack(d.Payload);
  if (!query) {
    st->undecodable.fetch_add(1, std::memory_order_relaxed);
    st->inFlight.fetch_sub(1, std::memory_order_acq_rel);
    logging::Trace("decode DNS query: {}", query.error().Message());
    return;
  }
  st->queries.fetch_add(1, std::memory_order_relaxed);
  auto w = std::make_shared<TunReplyWriter>(st, d);
  st->mux->ServeDNS(w, *query);
  st->inFlight.fetch_sub(1, std::memory_order_acq_rel);
}

void decodeAndServe(const std::shared_ptr<State>& st, std::span<const uint8_t> query) {
  packet::Decoded d;
  if (packet::Decode(query, d) != packet::DecodeError::None || d.Transport != packet::Layer::UDP) {
    st->undecodable.fetch_add(1, std::memory_order_relaxed);
    st->inFlight.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  serve(st, d);
}

IPAddr serviceAddress(const tunnel::device::Address& addr) {
  auto ip = directnet::GetLastIPFromNetwork(addr.Network, 1);
  if (!ip) {
    logging::Error("pick DNS address from the network: {}", ip.error().Message());
    return {};
  }
  return *ip;
}

}  // namespace

std::vector<uint8_t> BuildReplyPacket(std::span<const uint8_t> query, std::span<const uint8_t> payload,
                                      size_t headroom) {
  packet::Decoded d;
  if (packet::Decode(query, d) != packet::DecodeError::None || d.Transport != packet::Layer::UDP) return {};
  const size_t total = d.IPHeaderLen + 8 + payload.size();
  if (total > 65535) return {};
  uint8_t hdr[kMaxQueryHeaders];
  std::memcpy(hdr, query.data(), d.IPHeaderLen + 8);
  std::vector<uint8_t> out(headroom + total);
  fillReply(hdr, d.IPHeaderLen, payload, out.data() + headroom);
  return out;
}

ServiceViaMemory::ServiceViaMemory(Tunnel& tunnel, Options options)
    : tunnel_(tunnel), runtimeIP_(serviceAddress(tunnel.Address())), mux_(std::make_shared<Mux>()),
      state_(std::make_shared<State>()) {
  state_->mux = mux_;
  state_->executor = options.executor;
  state_->maxInFlight = options.maxInFlight;
}

ServiceViaMemory::~ServiceViaMemory() { Stop(); }

Result<void> ServiceViaMemory::Listen() {
  std::lock_guard l(mu_);
  if (running_) return {};
  auto filter = tunnel_.GetFilter();
  if (!filter) return Fail(Wrap("hook DNS packets", Error("packet filter is not ready, cannot hook DNS")));
  {
    std::unique_lock dl(state_->devMu);
    state_->dev = tunnel_.InnerDevice();
  }
  std::weak_ptr<State> weak = state_;
  // Runs on the filter's packet path, without its lock: decode, copy, serve.
  // Every packet to the service address and port is taken, answered or not,
  // so a trace (dry run) is told so and nothing else happens.
  hookID_ = filter->AddUDPPacketHook(false, runtimeIP_, 53, [weak](std::span<const uint8_t> pkt, bool dryRun) {
    if (dryRun) return true;
    auto st = weak.lock();
    if (!st) return true;
    packet::Decoded d;
    if (packet::Decode(pkt, d) != packet::DecodeError::None || d.Transport != packet::Layer::UDP) {
      st->undecodable.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    if (st->inFlight.fetch_add(1, std::memory_order_acq_rel) >= st->maxInFlight) {
      st->inFlight.fetch_sub(1, std::memory_order_acq_rel);
      st->dropped.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    // The query as far as its IPv4 length says.
    const auto query = pkt.first(std::min<size_t>(pkt.size(), d.IP.TotalLength()));
    if (st->executor != nullptr) {
      st->executor->Post([st, copy = std::vector<uint8_t>(query.begin(), query.end())] { decodeAndServe(st, copy); });
    } else if (query.size() == pkt.size()) {
      serve(st, d);  // the packet stays valid while the hook runs
    } else {
      decodeAndServe(st, query);
    }
    return true;
  });
  running_ = true;
  logging::Debug("in-tunnel DNS listening on {}", runtimeIP_.String());
  return {};
}

void ServiceViaMemory::Stop() {
  std::lock_guard l(mu_);
  if (!running_) return;
  if (auto filter = tunnel_.GetFilter()) {
    if (auto r = filter->RemovePacketHook(hookID_); !r)
      logging::Error("could not detach the DNS packet hook: {}", r.error().Message());
  }
  {
    std::unique_lock dl(state_->devMu);
    state_->dev = nullptr;
  }
  hookID_.clear();
  running_ = false;
}

Counters ServiceViaMemory::Stats() const {
  return {state_->queries.load(), state_->dropped.load(), state_->undecodable.load(), state_->replies.load()};
}

std::string ServiceViaMemory::HookID() const {
  std::lock_guard l(mu_);
  return hookID_;
}

}  // namespace vl::dns::service
