// One interface of the user-space stack: the packet rings to and from
// WireGuard, and TCP connections bound to the interface.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

extern "C" {
#include "lwip/ip.h"
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
#include "lwip/priv/tcp_priv.h"
}

#include "agent/netstack/internal.h"
#include "platform/core/byteorder.h"
#include "platform/logging/logging.h"

namespace vl::netstack {
namespace {

inline const Error ErrDeviceClosed = Error::Sentinel("the user-space stack device is closed");

ip4_addr_t toLwip(const IPAddr& a) {
  ip4_addr_t out;
  auto b = a.Bytes4();
  IP4_ADDR(&out, b[0], b[1], b[2], b[3]);
  return out;
}

IPAddr fromLwip(const ip_addr_t& a) {
  uint32_t v = ip4_addr_get_u32(ip_2_ip4(&a));  // network order in memory
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  return IPAddr::V4(b[0], b[1], b[2], b[3]);
}

// A fixed ring of packet slots between two threads: the stack's packets to
// WireGuard. Copies in and out under its lock; never allocates after
// construction.
class PacketRing {
 public:
  PacketRing(size_t slots, size_t slotSize) : slotSize_(slotSize), data_(slots * slotSize), lens_(slots) {}

  size_t SlotSize() const { return slotSize_; }

  // Copies a packet of `len` bytes in through `copy(dst)`; false when full
  // or closed.
  template <typename F>
  bool Push(size_t len, F&& copy) {
    std::lock_guard l(mu_);
    if (closed_ || count_ == lens_.size() || len > slotSize_) return false;
    size_t slot = (head_ + count_) % lens_.size();
    copy(data_.data() + slot * slotSize_);
    lens_[slot] = len;
    ++count_;
    return true;
  }

  // Wakes a waiting reader when packets are there. Pushes do not, so that
  // one wake-up carries everything a turn of the loop produced.
  void Kick() {
    std::lock_guard l(mu_);
    if (waiting_ && count_ > 0) cv_.notify_one();
  }

  // Waits for packets and copies up to bufs.size() of them out; an error
  // once closed and empty.
  Result<size_t> PopBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                          uint64_t& tooLarge) {
    std::unique_lock l(mu_);
    waiting_ = true;
    cv_.wait(l, [&] { return count_ > 0 || closed_; });
    waiting_ = false;
    if (count_ == 0) return Fail(ErrDeviceClosed);
    size_t n = 0;
    while (count_ > 0 && n < bufs.size()) {
      size_t len = lens_[head_];
      if (offset + len <= bufs[n].size()) {
        std::memcpy(bufs[n].data() + offset, data_.data() + head_ * slotSize_, len);
        sizes[n++] = len;
      } else {
        ++tooLarge;
      }
      head_ = (head_ + 1) % lens_.size();
      --count_;
    }
    return n;
  }

  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const size_t slotSize_;
  std::vector<uint8_t> data_;
  std::vector<size_t> lens_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool waiting_ = false;
  bool closed_ = false;
};

// Packets from WireGuard to the stack. Each is copied once, on WireGuard's
// thread, into a buffer that the stack then takes in as it is (a custom
// pbuf over the buffer), and the buffer comes back to the ring's spares
// when the stack frees the pbuf, so that a steady flow allocates nothing:
// up to `slots` spares are kept, more come from the C library while the
// stack holds many (data its readers have not taken yet). A fixed ring of
// pointers between the threads, under one lock; buffers the stack frees
// gather on the loop and go back to the spares with the loop's next Pop,
// under the lock it takes anyway. Made with Make and given up with Abandon
// on the loop: the ring deletes itself once the stack has freed the last
// of its buffers (fragments may wait in the stack for the rest of their
// datagram after the interface is gone).
class InboundRing {
 public:
  static InboundRing* Make(size_t slots, size_t maxPacket) { return new InboundRing(slots, maxPacket); }

  // Any thread. False when full, closed, too large or out of memory.
  bool Push(std::span<const uint8_t> packet) {
    if (packet.empty() || packet.size() > maxPacket_) return false;
    std::lock_guard l(mu_);
    if (closed_ || count_ == ptrs_.size()) return false;
    Buf* b = spares_;
    if (b != nullptr) {
      spares_ = b->next;
      --spareCount_;
    } else {
      b = static_cast<Buf*>(::operator new(sizeof(Buf) + maxPacket_, std::nothrow));
      if (b == nullptr) return false;
      b->ring = this;
      ++buffers_;
    }
    uint8_t* data = reinterpret_cast<uint8_t*>(b + 1);
    std::memcpy(data, packet.data(), packet.size());
    b->pc.custom_free_function = &InboundRing::freeBuf;
    pbuf_alloced_custom(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_REF, &b->pc, data,
                        static_cast<u16_t>(maxPacket_));
    ptrs_[(head_ + count_) % ptrs_.size()] = b;
    ++count_;
    return true;
  }

  // Loop only. Moves up to `max` of the oldest packets to `out`; returns
  // how many.
  size_t Pop(size_t max, std::vector<struct pbuf*>& out) {
    Buf* excess = nullptr;
    size_t n = 0;
    {
      std::lock_guard l(mu_);
      while (returned_ != nullptr) {
        Buf* b = returned_;
        returned_ = b->next;
        if (spareCount_ < ptrs_.size()) {
          b->next = spares_;
          spares_ = b;
          ++spareCount_;
        } else {
          b->next = excess;
          excess = b;
          --buffers_;
        }
      }
      for (; n < max && count_ > 0; ++n, --count_) {
        out.push_back(&ptrs_[head_]->pc.pbuf);
        head_ = (head_ + 1) % ptrs_.size();
      }
    }
    deleteList(excess);
    return n;
  }

  // Any thread. Refuses further packets and drops those still queued.
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    for (; count_ > 0; --count_, head_ = (head_ + 1) % ptrs_.size()) {
      ptrs_[head_]->next = spares_;
      spares_ = ptrs_[head_];
      ++spareCount_;
    }
  }
  bool Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }

  // Loop only. Closes the ring; it goes once no buffer of it is left in
  // the stack.
  void Abandon() {
    Close();
    abandoned_ = true;
    size_t left;
    {
      std::lock_guard l(mu_);
      for (Buf* list : {spares_, returned_}) {
        for (Buf* b = list; b != nullptr; b = b->next) --buffers_;
      }
      left = buffers_;
    }
    deleteList(spares_);
    deleteList(returned_);
    spares_ = returned_ = nullptr;
    if (left == 0) delete this;
  }

 private:
  struct Buf {
    struct pbuf_custom pc;  // first: the stack's pbuf is the buffer
    InboundRing* ring;
    Buf* next;  // in the spares or the returned
    // the packet's bytes follow
  };

  InboundRing(size_t slots, size_t maxPacket) : maxPacket_(maxPacket), ptrs_(slots) {}
  ~InboundRing() = default;

  static void deleteList(Buf* b) {
    while (b != nullptr) {
      Buf* next = b->next;
      ::operator delete(b);
      b = next;
    }
  }

  // The stack frees its pbufs on the loop.
  static void freeBuf(struct pbuf* p) {
    Buf* b = reinterpret_cast<Buf*>(p);
    InboundRing* ring = b->ring;
    if (!ring->abandoned_) {
      b->next = ring->returned_;
      ring->returned_ = b;
      return;
    }
    ::operator delete(b);
    bool last;
    {
      std::lock_guard l(ring->mu_);
      last = --ring->buffers_ == 0;
    }
    if (last) delete ring;
  }

  const size_t maxPacket_;
  std::mutex mu_;  // guards what follows up to returned_
  std::vector<Buf*> ptrs_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
  Buf* spares_ = nullptr;
  size_t spareCount_ = 0;
  size_t buffers_ = 0;  // made and not deleted: spares, queued, returned and held by the stack
  // Loop only.
  Buf* returned_ = nullptr;  // freed by the stack since the last Pop
  bool abandoned_ = false;
};

// The pcb whose callback is running and whether it was aborted meanwhile,
// so the callback answers ERR_ABRT as the stack requires. Loop only.
struct CallbackScope {
  static inline tcp_pcb* current = nullptr;
  static inline bool aborted = false;
  tcp_pcb* prevPcb;
  bool prevAborted;
  explicit CallbackScope(tcp_pcb* pcb) : prevPcb(current), prevAborted(aborted) {
    current = pcb;
    aborted = false;
  }
  err_t Result() const { return aborted ? ERR_ABRT : ERR_OK; }
  ~CallbackScope() {
    current = prevPcb;
    aborted = prevAborted;
  }
};

void detachAndAbort(tcp_pcb* pcb) {
  tcp_arg(pcb, nullptr);
  tcp_err(pcb, nullptr);
  if (pcb->state != LISTEN) {
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
  }
  if (CallbackScope::current == pcb) CallbackScope::aborted = true;
  tcp_abort(pcb);
}

Error errorOf(err_t err) {
  switch (err) {
    case ERR_RST:
      return ErrConnReset;
    case ERR_ABRT:
    case ERR_CLSD:
      return ErrStackClosed;
    default:
      return Error(fmt::format("stack error {}", static_cast<int>(err)));
  }
}

}  // namespace

OutboundPacket::OutboundPacket(const struct pbuf* p)
    : size_(p->tot_len), head_(static_cast<const uint8_t*>(p->payload), p->len), pbuf_(p) {}

void OutboundPacket::CopyTo(std::span<uint8_t> dst) const {
  if (pbuf_ == nullptr) {
    std::memcpy(dst.data(), head_.data(), size_);
  } else {
    pbuf_copy_partial(pbuf_, dst.data(), static_cast<u16_t>(size_), 0);
  }
}

class TcpConnImpl;

struct Stack::Impl final : wireguard::TunDevice {
  Impl(Stack& owner, StackOptions o, size_t slotSize)
      : stack(owner), options(o), in(InboundRing::Make(o.ringPackets, slotSize)), out(o.ringPackets, slotSize) {
    pending.reserve(64);
    acks.reserve(kMaxHeldAcks);
    spareBlocks.reserve(kSpareBlocks);
  }
  ~Impl() override {
    InboundRing* ring = in;
    detail::LoopInternal::Get().RunSync([ring] { ring->Abandon(); });
  }

  // --- WireGuard side (its threads)
  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    uint64_t tooLarge = 0;
    auto r = out.PopBatch(bufs, sizes, offset, tooLarge);
    if (tooLarge) outDrops.fetch_add(tooLarge, std::memory_order_relaxed);
    return r;
  }
  wireguard::TunWriteResult Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    wireguard::TunWriteResult res;
    for (auto b : bufs) {
      if (b.size() <= offset) continue;
      auto pkt = b.subspan(offset);
      if (in->Push(pkt)) {
        ++res.written;
      } else {
        inDrops.fetch_add(1, std::memory_order_relaxed);
        if (!res.err) res.err = in->Closed() ? ErrDeviceClosed : Error("the user-space stack's inbound queue is full");
      }
    }
    if (res.written) detail::LoopInternal::Get().Wake();
    return res;
  }
  Result<int> MTU() override { return stack.mtu_; }
  Result<std::string> Name() override { return std::string("netstack"); }
  size_t BatchSize() override { return 32; }
  Result<void> Close() override {
    in->Close();
    out.Close();
    return {};
  }

  // --- loop side
  static err_t netifInit(struct netif* nif) {
    auto* self = static_cast<Impl*>(nif->state);
    nif->name[0] = 'v';
    nif->name[1] = 's';
    nif->output = &Impl::output4;
#if LWIP_IPV6
    nif->output_ip6 = [](struct netif*, struct pbuf*, const ip6_addr_t*) -> err_t { return ERR_OK; };
#endif
    nif->mtu = static_cast<u16_t>(self->stack.mtu_);
    nif->flags = 0;
    return ERR_OK;
  }

  static err_t output4(struct netif* nif, struct pbuf* p, const ip4_addr_t*) {
    auto* self = static_cast<Impl*>(nif->state);
    if (p->tot_len == kPureAckSize) {
      std::array<uint8_t, kPureAckSize> ack;
      pbuf_copy_partial(p, ack.data(), kPureAckSize, 0);
      if (self->holdAck(ack)) return ERR_OK;
    }
    // Anything else goes after the acknowledgements held before it.
    if (!self->flushAcks()) return ERR_MEM;
    if (!self->transmit(OutboundPacket(p))) return ERR_MEM;
    return ERR_OK;
  }

  // Hands one packet to the link; false (counted, and a retry of the
  // stack's output is due) when refused.
  bool transmit(const OutboundPacket& pkt) {
    bool taken;
    if (options.output) {
      taken = options.output(pkt);
    } else {
      taken = out.Push(pkt.Size(), [&](uint8_t* dst) { pkt.CopyTo(std::span<uint8_t>(dst, pkt.Size())); });
    }
    if (!taken) {
      outDrops.fetch_add(1, std::memory_order_relaxed);
      outputRefused();
      return false;
    }
    outPackets.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // Pure acknowledgements (IPv4 and TCP headers without options, no data,
  // only ACK set) wait in `acks` for the end of the turn, and of a
  // connection's run of them only the last goes out: one per batch of
  // segments, as a receiver that coalesces them would send. An
  // acknowledgement that does not advance the one held (a duplicate tells
  // the sender of a gap) sends the held one first, and so does every other
  // packet: nothing is reordered. False when `ack` is not one to hold.
  static constexpr size_t kPureAckSize = 40;
  static constexpr size_t kMaxHeldAcks = 64;
  struct HeldAck {
    uint64_t conn;  // destination address and the two ports
    std::array<uint8_t, kPureAckSize> bytes;
  };
  bool holdAck(const std::array<uint8_t, kPureAckSize>& ack) {
    const uint8_t* tcp = ack.data() + 20;
    if (ack[0] != 0x45 || ack[9] != IP_PROTO_TCP || tcp[12] >> 4 != 5 || tcp[13] != TCP_ACK) return false;
    const uint64_t conn = uint64_t{LoadBE32(ack.data() + 16)} << 32 | LoadBE32(tcp);
    for (size_t i = 0; i < acks.size(); ++i) {
      if (acks[i].conn != conn) continue;
      if (static_cast<int32_t>(LoadBE32(tcp + 8) - LoadBE32(acks[i].bytes.data() + 28)) > 0) {
        acks[i].bytes = ack;  // supersedes the one held
        return true;
      }
      if (!flushAcks()) return false;
      break;
    }
    if (acks.size() == kMaxHeldAcks && !flushAcks()) return false;
    acks.push_back(HeldAck{conn, ack});
    return true;
  }
  // Sends the held acknowledgements, oldest first; false when the link
  // refused one (it and those after it stay held for the retry).
  bool flushAcks() {
    size_t sent = 0;
    for (; sent < acks.size(); ++sent) {
      if (!transmit(OutboundPacket(acks[sent].bytes))) break;
    }
    acks.erase(acks.begin(), acks.begin() + static_cast<std::ptrdiff_t>(sent));
    return acks.empty();
  }

  // The stack answers a packet towards its source; an answer to its own or
  // a loopback address would take the stack's internal loopback path, which
  // this build cannot run. Such sources only come from a broken or hostile
  // peer: drop them, and everything that is not IPv4.
  bool acceptable(const struct pbuf* p) const {
    if (p->len < 20) return false;
    const auto* b = static_cast<const uint8_t*>(p->payload);
    if (b[0] >> 4 != 4) return false;
    auto own = stack.address_.Bytes4();
    const uint8_t* src = b + 12;
    const uint8_t* dst = b + 16;
    if (std::memcmp(src, own.data(), 4) == 0) return false;
    for (const uint8_t* a : {src, dst}) {
      if (a[0] == 127 || (a[0] | a[1] | a[2] | a[3]) == 0) return false;
    }
    return true;
  }

  bool input(std::span<const uint8_t> packet) {
    if (closed || packet.size() > 0xffff) return false;
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    if (p == nullptr) {
      inDrops.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
    if (!acceptable(p)) {
      pbuf_free(p);
      inDrops.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    inPackets.fetch_add(1, std::memory_order_relaxed);
    if (nif.input(p, &nif) != ERR_OK) pbuf_free(p);
    return true;
  }

  void drain() {
    drainInbound();
    flushAcks();
    out.Kick();
  }

  void drainInbound() {
    // A bounded share per turn so that timers and sessions keep theirs.
    constexpr size_t kBatch = 64;
    for (int round = 0; round < 4; ++round) {
      in->Pop(kBatch, pending);
      if (pending.empty()) {
        notifyConns();
        return;
      }
      for (struct pbuf* p : pending) {
        if (!acceptable(p)) {
          pbuf_free(p);
          inDrops.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        // A PBUF_RAM packet is one piece: the hook sees all of it.
        if (options.inbound && !options.inbound(std::span<uint8_t>(static_cast<uint8_t*>(p->payload), p->len))) {
          pbuf_free(p);
          continue;
        }
        inPackets.fetch_add(1, std::memory_order_relaxed);
        if (nif.input(p, &nif) != ERR_OK) pbuf_free(p);
      }
      bool full = pending.size() == kBatch;
      pending.clear();
      notifyConns();
      if (!full) return;
    }
    detail::LoopInternal::Get().Wake();  // more may be waiting
  }

  Stack& stack;
  StackOptions options;
  InboundRing* in;  // abandoned by the destructor
  PacketRing out;
  // Received bytes handed to connections and not yet read (loop only).
  bool unreadFull() const { return unread >= options.unreadBudget; }
  void unreadTaken(size_t n);
  // Written bytes not acknowledged yet (loop only), and the connections
  // whose writes the budget cut short.
  size_t sendRoom() const { return unacked >= options.sendBudget ? 0 : options.sendBudget - unacked; }
  void unackedTaken(size_t n);
  void retryRefused();
  // Runs the handlers of the connections in `notify`.
  void notifyConns();
  // The link refused a packet: TCP holds what it could not send until its
  // next output, which an acknowledgement or this retry starts.
  void outputRefused();

  std::atomic<uint64_t> inPackets{0}, outPackets{0}, inDrops{0}, outDrops{0}, rxRefused{0};
  size_t unread = 0;
  size_t unacked = 0;
  std::unordered_set<TcpConnImpl*> starved;
  std::unordered_set<TcpConnImpl*> refusing;  // holding refused data
  uint64_t retryTimer = 0;  // a retry of refused data is due
  uint64_t outputTimer = 0;  // a retry of refused output is due
  struct netif nif {};
  bool added = false;
  bool closed = false;
  uint64_t drainID = 0;
  std::unordered_set<TcpConnImpl*> conns;
  // Connections whose handlers are due: the stack's callbacks note them and
  // the drain runs them once it has handed the stack its batch, so that a
  // batch of segments costs a reader one pass (one read, one write to its
  // socket) rather than one per segment. Entries of destroyed connections
  // are null.
  std::vector<TcpConnImpl*> notify;
  std::unordered_set<class TcpListenerImpl*> listeners;
  std::unordered_set<struct PendingDial*> dials;
  std::unordered_set<class UdpSocketImpl*> udps;
  std::vector<HeldAck> acks;          // reserved once
  std::vector<struct pbuf*> pending;  // drain's batch, reserved once

  // Memory for data written in place (TcpConn::WriteSpace), in blocks that
  // connections take and give back; up to kSpareBlocks of them are kept
  // for the next, so that a steady flow allocates nothing (loop only).
  static constexpr size_t kSendBlock = 63 * 1024;  // a block's bytes go to the stack in one 16-bit write
  static constexpr size_t kSpareBlocks = 64;
  std::vector<std::unique_ptr<uint8_t[]>> spareBlocks;
  uint8_t* takeBlock() {
    if (spareBlocks.empty()) return new (std::nothrow) uint8_t[kSendBlock];
    uint8_t* b = spareBlocks.back().release();
    spareBlocks.pop_back();
    return b;
  }
  void giveBlock(uint8_t* b) {
    if (spareBlocks.size() < kSpareBlocks) {
      spareBlocks.emplace_back(b);
    } else {
      delete[] b;
    }
  }
};

namespace {
using Impl = Stack::Impl;
}

// ---------------------------------------------------------------------------
// Connections

class TcpConnImpl final : public TcpConn {
 public:
  TcpConnImpl(Impl* owner, tcp_pcb* pcb) : owner_(owner), pcb_(pcb) {
    owner_->conns.insert(this);
    local_ = AddrPort(fromLwip(pcb->local_ip), pcb->local_port);
    remote_ = AddrPort(fromLwip(pcb->remote_ip), pcb->remote_port);
    tcp_arg(pcb, this);
    tcp_recv(pcb, &TcpConnImpl::onRecv);
    tcp_sent(pcb, &TcpConnImpl::onSent);
    tcp_err(pcb, &TcpConnImpl::onErr);
  }
  ~TcpConnImpl() override {
    if (pcb_ != nullptr) detachAndAbort(pcb_);
    releaseBlocks();
    dropReceived();
    if (owner_ != nullptr) {
      owner_->conns.erase(this);
      owner_->refusing.erase(this);
      forgetDue();
      releaseUnacked(unacked_);
    }
  }

  void SetHandlers(Handlers h) override { h_ = std::move(h); }

  size_t Read(std::span<uint8_t> outBuf) override {
    return ReadWith([outBuf](std::span<const std::span<const uint8_t>> pieces) {
      size_t n = 0;
      for (auto piece : pieces) {
        const size_t k = std::min(piece.size(), outBuf.size() - n);
        std::memcpy(outBuf.data() + n, piece.data(), k);
        n += k;
        if (n == outBuf.size()) break;
      }
      return n;
    });
  }

  size_t ReadWith(FunctionRef<size_t(std::span<const std::span<const uint8_t>> pieces)> take) override {
    std::array<std::span<const uint8_t>, kReadPieces> pieces;
    size_t count = 0, held = 0;
    for (auto it = rx_.begin(); it != rx_.end() && count < pieces.size(); ++it) {
      for (const pbuf* q = *it; q != nullptr && count < pieces.size(); q = q->next) {
        if (q->len == 0) continue;
        pieces[count++] = std::span<const uint8_t>(static_cast<const uint8_t*>(q->payload), q->len);
        held += q->len;
      }
    }
    if (count == 0) return 0;
    const size_t n = std::min(take(std::span<const std::span<const uint8_t>>(pieces.data(), count)), held);
    for (size_t left = n; left > 0;) {
      pbuf*& p = rx_.front();
      auto k = static_cast<u16_t>(std::min<size_t>(left, p->tot_len));
      if (k == p->tot_len) {
        pbuf_free(p);
        rx_.pop_front();
      } else {
        p = pbuf_free_header(p, k);
      }
      left -= k;
    }
    // One window update for the whole read.
    for (size_t left = n; pcb_ != nullptr && left > 0;) {
      auto k = static_cast<u16_t>(std::min<size_t>(left, 0xffff));
      tcp_recved(pcb_, k);
      left -= k;
    }
    if (owner_ != nullptr) owner_->unreadTaken(n);
    return n;
  }

  // Hands the data the stack holds back for this connection to onRecv
  // again. The callback may end the connection.
  void retryRefused() {
    if (pcb_ != nullptr && pcb_->refused_data != nullptr) tcp_process_refused_data(pcb_);
  }
  bool Eof() const override { return eof_ && rx_.empty(); }

  size_t Write(std::span<const uint8_t> data) override {
    if (pcb_ == nullptr || writeClosed_ || inPlace_) return 0;
    copied_ = true;
    size_t room = pcb_->snd_buf;
    if (owner_ != nullptr && owner_->sendRoom() < room) {
      // The interface's budget. A connection takes a segment's worth or
      // waits, rather than trickle out small segments while others hold
      // the budget; it is told when there is room.
      room = owner_->sendRoom();
      if (room < std::min<size_t>(data.size(), TCP_MSS)) room = 0;
      if (room < data.size()) owner_->starved.insert(this);
    }
    size_t n = std::min<size_t>({data.size(), room, 0xffff});  // one write takes 16 bits of length
    while (n > 0) {
      err_t e = tcp_write(pcb_, data.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
      if (e == ERR_OK) break;
      if (e != ERR_MEM) return 0;
      n /= 2;  // the segment queue is full: try a smaller piece
      if (n < 536) n = 0;
    }
    if (n > 0) {
      unacked_ += n;
      if (owner_ != nullptr) owner_->unacked += n;
      tcp_output(pcb_);
    }
    return n;
  }
  // The whole send buffer (tcp_sndbuf() reports at most 64 KiB of it), as
  // far as the interface's budget goes.
  size_t WriteRoom() const override {
    if (pcb_ == nullptr || writeClosed_) return 0;
    return owner_ == nullptr ? pcb_->snd_buf : std::min<size_t>(pcb_->snd_buf, owner_->sendRoom());
  }

  std::span<uint8_t> WriteSpace() override {
    if (pcb_ == nullptr || writeClosed_ || copied_) return {};
    size_t room = pcb_->snd_buf;
    if (owner_ != nullptr && owner_->sendRoom() < room) {
      // The interface's budget, a segment's worth or nothing, as in Write.
      room = owner_->sendRoom();
      if (room < TCP_MSS) {
        owner_->starved.insert(this);
        return {};
      }
    }
    // The stack's queue of pieces: a write of no-copy data takes two per
    // segment (headers, data) and one more to extend the last unsent
    // segment. A segment carries at least its MSS less 40 bytes of
    // options, and the MSS is at most half the peer's largest window.
    const size_t queued = pcb_->snd_queuelen;
    const size_t pieces = queued + 1 >= TCP_SND_QUEUELEN ? 0 : (TCP_SND_QUEUELEN - queued - 1) / 2;
    size_t mss = std::min<size_t>(pcb_->mss, pcb_->snd_wnd_max / 2);
    if (mss == 0) mss = pcb_->mss;
    room = std::min(room, pieces * (mss > 40 ? mss - 40 : 1));
    if (room == 0) return {};
    // The newest block, or a new one when it has too little left for a
    // receive worth making.
    constexpr size_t kLeast = 2048;
    if (blockCount_ == 0 || Impl::kSendBlock - lastBlock().end < kLeast) {
      if (blockCount_ == kMaxBlocks) return {};
      uint8_t* mem = owner_ != nullptr ? owner_->takeBlock() : nullptr;
      if (mem == nullptr) return {};
      blocks_[(firstBlock_ + blockCount_++) % kMaxBlocks] = SendBlock{mem, 0, 0};
    }
    inPlace_ = true;
    SendBlock& b = lastBlock();
    return {b.mem + b.end, std::min(room, Impl::kSendBlock - b.end)};
  }

  void Commit(size_t n) override {
    if (blockCount_ == 0) return;
    SendBlock& b = lastBlock();
    if (n == 0 || pcb_ == nullptr) {
      // Nothing put there: a block that holds nothing goes back.
      if (b.begin == b.end) dropLastBlock();
      return;
    }
    const uint8_t* at = b.mem + b.end;
    b.end += static_cast<uint32_t>(n);
    unacked_ += n;
    if (owner_ != nullptr) owner_->unacked += n;
    // WriteSpace gave no more than the stack takes; should it refuse
    // still, the bytes cannot go back to where they came from: the
    // connection ends.
    if (tcp_write(pcb_, at, static_cast<u16_t>(n), 0) != ERR_OK) {
      tcp_pcb* pcb = pcb_;
      pcb_ = nullptr;
      detachAndAbort(pcb);
      releaseBlocks();
      releaseUnacked(unacked_);
      failure_ = Error("the user-space stack is out of memory");
      due(kDueFailed);
      return;
    }
    tcp_output(pcb_);
  }

  void CloseWrite() override {
    if (pcb_ == nullptr || writeClosed_) return;
    writeClosed_ = true;
    tcp_shutdown(pcb_, 0, 1);
  }

  void Close() override {
    if (pcb_ == nullptr) return;
    tcp_pcb* pcb = pcb_;
    pcb_ = nullptr;
    tcp_arg(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    // No handler runs after Close, and what is still unacknowledged leaves
    // the budget with the connection.
    if (owner_ != nullptr) forgetDue();
    releaseUnacked(unacked_);
    // The stack keeps sending what is unacknowledged after the connection
    // is gone; data written in place moves into its own memory first.
    if (blockCount_ > 0) {
      const bool copied = copyOut(pcb->unsent) && copyOut(pcb->unacked);
      releaseBlocks();
      if (!copied) {
        if (CallbackScope::current == pcb) CallbackScope::aborted = true;
        tcp_abort(pcb);
        return;
      }
    }
    if (tcp_close(pcb) != ERR_OK) {
      if (CallbackScope::current == pcb) CallbackScope::aborted = true;
      tcp_abort(pcb);
    }
  }

  AddrPort LocalAddr() const override { return local_; }
  AddrPort RemoteAddr() const override { return remote_; }

  // The interface is going away.
  void Orphan() {
    if (pcb_ != nullptr) {
      detachAndAbort(pcb_);
      pcb_ = nullptr;
    }
    releaseBlocks();
    if (owner_ != nullptr) {
      owner_->refusing.erase(this);
      forgetDue();
      releaseUnacked(unacked_);
    }
    owner_ = nullptr;
    if (h_.failed) h_.failed(ErrStackClosed);
  }

 private:
  static err_t onRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
    auto* self = static_cast<TcpConnImpl*>(arg);
    if (self == nullptr) {
      if (p != nullptr) pbuf_free(p);
      return ERR_OK;
    }
    if (p != nullptr && self->owner_ != nullptr && self->owner_->unreadFull()) {
      // The stack keeps the data and takes no more of this connection
      // until it is handed over.
      self->owner_->rxRefused.fetch_add(1, std::memory_order_relaxed);
      self->owner_->refusing.insert(self);
      return ERR_MEM;
    }
    if (p == nullptr) {
      self->eof_ = true;
    } else {
      self->rx_.push_back(p);
      if (self->owner_ != nullptr) {
        self->owner_->unread += p->tot_len;
        if (!self->owner_->refusing.empty()) self->owner_->refusing.erase(self);
      }
    }
    self->due(kDueReadable);
    return ERR_OK;
  }
  static err_t onSent(void* arg, tcp_pcb*, u16_t len) {
    auto* self = static_cast<TcpConnImpl*>(arg);
    if (self == nullptr) return ERR_OK;
    self->releaseUnacked(len);
    if (self->blockCount_ > 0) self->acknowledged(len);
    self->due(kDueWritable);
    return ERR_OK;
  }
  static void onErr(void* arg, err_t err) {
    auto* self = static_cast<TcpConnImpl*>(arg);
    if (self == nullptr) return;
    self->pcb_ = nullptr;  // already freed by the stack
    self->releaseBlocks();
    self->releaseUnacked(self->unacked_);
    if (self->due_ != 0) {
      // Handlers are due still: the failure follows them, in order.
      self->failure_ = errorOf(err);
      self->due(kDueFailed);
      return;
    }
    if (self->h_.failed) self->h_.failed(errorOf(err));
  }

  // Notes a handler as due; the owner's drain runs it. Without an owner the
  // interface is gone, and with it the connection's pcb.
  void due(uint8_t what) {
    if (owner_ == nullptr) return;
    if (due_ == 0) owner_->notify.push_back(this);
    due_ |= what;
  }
  // `n` written bytes were acknowledged (or the connection is gone).
  void releaseUnacked(size_t n) {
    n = std::min(n, unacked_);
    unacked_ -= n;
    if (owner_ != nullptr && n > 0) owner_->unackedTaken(n);
  }
  void forgetDue() {
    owner_->starved.erase(this);
    std::replace(owner_->notify.begin(), owner_->notify.end(), this, static_cast<TcpConnImpl*>(nullptr));
    due_ = 0;
  }

  friend struct Stack::Impl;
  enum : uint8_t { kDueReadable = 1, kDueWritable = 2, kDueFailed = 4 };

  // Runs the first handler due. One handler a call: it may destroy the
  // connection; the rest, if any, go back in the queue first.
  void runDue() {
    uint8_t what = due_ & kDueReadable ? kDueReadable : due_ & kDueWritable ? kDueWritable : kDueFailed;
    due_ &= static_cast<uint8_t>(~what);
    if (due_ != 0) owner_->notify.push_back(this);
    switch (what) {
      case kDueReadable:
        if (h_.readable) h_.readable();
        break;
      case kDueWritable:
        if (h_.writable) h_.writable();
        break;
      default:
        if (h_.failed) h_.failed(failure_.value_or(ErrStackClosed));
        break;
    }
  }

  // Data written in place: the blocks it lies in, oldest first, each with
  // the start of what is unacknowledged and the end of what was committed.
  // The stack's segments point into them until acknowledged. Blocks hold a
  // send buffer (512 KiB) and the one being filled.
  struct SendBlock {
    uint8_t* mem = nullptr;
    uint32_t begin = 0;
    uint32_t end = 0;
  };
  static constexpr size_t kMaxBlocks = TCP_SND_BUF / (Impl::kSendBlock - 2048) + 2;
  SendBlock& lastBlock() { return blocks_[(firstBlock_ + blockCount_ - 1) % kMaxBlocks]; }
  void giveBack(uint8_t* mem) {
    if (owner_ != nullptr) {
      owner_->giveBlock(mem);
    } else {
      delete[] mem;
    }
  }
  void dropLastBlock() {
    giveBack(lastBlock().mem);
    --blockCount_;
  }
  // `n` bytes written in place were acknowledged, the oldest first; blocks
  // that hold nothing unacknowledged any more go back (the one being filled
  // too: an idle connection holds none).
  void acknowledged(size_t n) {
    while (blockCount_ > 0) {
      SendBlock& b = blocks_[firstBlock_];
      const size_t k = std::min<size_t>(n, b.end - b.begin);
      b.begin += static_cast<uint32_t>(k);
      n -= k;
      if (b.begin != b.end) break;
      giveBack(b.mem);
      firstBlock_ = (firstBlock_ + 1) % kMaxBlocks;
      --blockCount_;
    }
  }
  // Once the stack no longer points into them (its pcb aborted or gone).
  void releaseBlocks() {
    for (; blockCount_ > 0; --blockCount_, firstBlock_ = (firstBlock_ + 1) % kMaxBlocks) {
      giveBack(blocks_[firstBlock_].mem);
    }
  }
  // Replaces the pieces of `seg` and the segments after it that point into
  // the blocks with copies in the stack's memory; false when out of it.
  static bool copyOut(tcp_seg* seg) {
    for (; seg != nullptr; seg = seg->next) {
      for (pbuf *prev = nullptr, *q = seg->p; q != nullptr; prev = q, q = q->next) {
        if (q->type_internal != static_cast<u8_t>(PBUF_ROM)) continue;
        pbuf* r = pbuf_alloc(PBUF_RAW, q->len, PBUF_RAM);
        if (r == nullptr) return false;
        std::memcpy(r->payload, q->payload, q->len);
        r->tot_len = q->tot_len;
        r->flags = q->flags;
        r->next = q->next;
        (prev != nullptr ? prev->next : seg->p) = r;
        q->next = nullptr;
        pbuf_free(q);
        q = r;
      }
    }
    return true;
  }

  void dropReceived() {
    size_t n = 0;
    for (pbuf* p : rx_) {
      n += p->tot_len;
      pbuf_free(p);
    }
    rx_.clear();
    if (owner_ != nullptr) owner_->unreadTaken(n);
  }

  Impl* owner_;
  tcp_pcb* pcb_;
  Handlers h_;
  // Received data not yet read, as the stack handed it on: each piece at
  // most 64 KiB (a pbuf chain counts its length in 16 bits), the window
  // several of them.
  std::deque<pbuf*> rx_;
  bool eof_ = false;
  bool writeClosed_ = false;
  uint8_t due_ = 0;  // kDue* bits; non-zero while queued in owner_->notify
  size_t unacked_ = 0;  // written and not acknowledged, counted in owner_->unacked
  bool copied_ = false;   // written with Write
  bool inPlace_ = false;  // written with WriteSpace and Commit
  std::array<SendBlock, kMaxBlocks> blocks_{};
  size_t firstBlock_ = 0, blockCount_ = 0;
  std::optional<Error> failure_;
  AddrPort local_, remote_;
};

void Impl::notifyConns() {
  // Handlers may queue more (they run in this pass too) or destroy
  // connections (their entries turn null).
  for (size_t i = 0; i < notify.size(); ++i) {
    if (TcpConnImpl* c = notify[i]) {
      notify[i] = nullptr;
      c->runDue();
    }
  }
  notify.clear();
}

// A read made room: the connections whose data was refused get it handed
// over again, in a task of their own rather than inside the reader's call.
// The stack's timer retries too, but only every quarter second.
void Impl::unreadTaken(size_t n) {
  unread -= n;
  if (closed || unreadFull() || refusing.empty() || retryTimer != 0) return;
  // A timer due at once rather than a task: closing the interface cancels
  // it on the loop.
  retryTimer = detail::LoopInternal::Get().AddTimer(std::chrono::steady_clock::duration::zero(), [this] {
    retryTimer = 0;
    retryRefused();
  });
}

// Acknowledgements made room: the connections the budget refused may write.
void Impl::unackedTaken(size_t n) {
  unacked -= n;
  if (starved.empty() || (unacked != 0 && sendRoom() < TCP_MSS)) return;
  auto waiting = std::move(starved);
  starved.clear();
  for (TcpConnImpl* c : waiting) c->due(TcpConnImpl::kDueWritable);
}

// Soon rather than at once: the link makes room when WireGuard's threads
// have taken what it holds.
constexpr auto kOutputRetry = std::chrono::milliseconds(1);

void Impl::outputRefused() {
  if (closed || outputTimer != 0) return;
  outputTimer = detail::LoopInternal::Get().AddTimer(kOutputRetry, [this] {
    outputTimer = 0;
    if (flushAcks()) tcp_txnow();
  });
}

void Impl::retryRefused() {
  while (!closed && !refusing.empty() && !unreadFull()) {
    TcpConnImpl* c = *refusing.begin();
    refusing.erase(c);
    c->retryRefused();  // refused again: back in the set, and the budget is full
  }
}

class TcpListenerImpl final : public TcpListener {
 public:
  TcpListenerImpl(Impl* owner, tcp_pcb* pcb, AcceptFunc fn) : owner_(owner), pcb_(pcb), fn_(std::move(fn)) {
    owner_->listeners.insert(this);
    addr_ = AddrPort(owner->stack.Address(), pcb->local_port);
    tcp_arg(pcb, this);
    tcp_accept(pcb, &TcpListenerImpl::onAccept);
  }
  ~TcpListenerImpl() override {
    Orphan();
    if (owner_ != nullptr) owner_->listeners.erase(this);
  }
  AddrPort Addr() const override { return addr_; }
  void Orphan() {
    if (pcb_ == nullptr) return;
    tcp_arg(pcb_, nullptr);
    tcp_accept(pcb_, nullptr);
    tcp_close(pcb_);
    pcb_ = nullptr;
  }
  void Detach() { owner_ = nullptr; }

 private:
  static err_t onAccept(void* arg, tcp_pcb* npcb, err_t err) {
    auto* self = static_cast<TcpListenerImpl*>(arg);
    if (self == nullptr || err != ERR_OK || npcb == nullptr) return ERR_VAL;
    CallbackScope scope(npcb);
    self->fn_(std::make_unique<TcpConnImpl>(self->owner_, npcb));
    return scope.Result();
  }
  Impl* owner_;
  tcp_pcb* pcb_;
  AcceptFunc fn_;
  AddrPort addr_;
};

class UdpSocketImpl final : public UdpSocket {
 public:
  UdpSocketImpl(Impl* owner, udp_pcb* pcb, DatagramFunc fn) : owner_(owner), pcb_(pcb), fn_(std::move(fn)) {
    owner_->udps.insert(this);
    local_ = AddrPort(owner->stack.Address(), pcb->local_port);
    udp_recv(pcb, &UdpSocketImpl::onRecv, this);
  }
  ~UdpSocketImpl() override {
    Orphan();
    if (owner_ != nullptr) owner_->udps.erase(this);
  }
  Result<void> SendTo(std::span<const uint8_t> data, const AddrPort& to) override {
    if (pcb_ == nullptr) return Fail(ErrStackClosed);
    IPAddr dst = to.Addr().Unmap();
    // The stack's own and loopback addresses would take its internal
    // loopback path, which this build cannot run.
    if (!dst.Is4() || dst == local_.Addr() || dst.IsLoopback() || dst.IsUnspecified() || to.Port() == 0) {
      return Fail(fmt::format("the user-space stack cannot send to {}", to.String()));
    }
    if (data.size() > 0xffff - 28) return Fail("datagram too large");
    struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_RAM);
    if (p == nullptr) return Fail("the user-space stack is out of memory");
    pbuf_take(p, data.data(), static_cast<u16_t>(data.size()));
    ip_addr_t ip;
    ip_addr_copy_from_ip4(ip, toLwip(dst));
    err_t e = udp_sendto(pcb_, p, &ip, to.Port());
    pbuf_free(p);
    if (e != ERR_OK) return Fail(errorOf(e));
    return {};
  }
  AddrPort LocalAddr() const override { return local_; }
  void Orphan() {
    if (pcb_ == nullptr) return;
    udp_remove(pcb_);
    pcb_ = nullptr;
  }
  void Detach() { owner_ = nullptr; }

 private:
  static void onRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
    auto* self = static_cast<UdpSocketImpl*>(arg);
    self->scratch_.resize(p->tot_len);
    pbuf_copy_partial(p, self->scratch_.data(), p->tot_len, 0);
    pbuf_free(p);
    self->fn_(AddrPort(fromLwip(*addr), port), self->scratch_);
  }
  Impl* owner_;
  udp_pcb* pcb_;
  DatagramFunc fn_;
  AddrPort local_;
  std::vector<uint8_t> scratch_;
};

struct PendingDial {
  Impl* owner;
  tcp_pcb* pcb;
  DialDone done;
  uint64_t timer = 0;

  void finish(Result<std::unique_ptr<TcpConn>> r) {
    owner->dials.erase(this);
    detail::LoopInternal::Get().CancelTimer(timer);
    auto fn = std::move(done);
    delete this;
    fn(std::move(r));
  }
  static err_t onConnected(void* arg, tcp_pcb* pcb, err_t) {
    auto* d = static_cast<PendingDial*>(arg);
    CallbackScope scope(pcb);
    auto conn = std::make_unique<TcpConnImpl>(d->owner, pcb);
    d->finish(std::unique_ptr<TcpConn>(std::move(conn)));
    return scope.Result();
  }
  static void onErr(void* arg, err_t err) {
    auto* d = static_cast<PendingDial*>(arg);
    if (d == nullptr) return;
    d->finish(Fail(err == ERR_RST ? ErrConnRefused : errorOf(err)));
  }
  void timeout() {
    detachAndAbort(pcb);
    finish(Fail(ErrDialTimeout));
  }
  void cancel() {
    detachAndAbort(pcb);
    finish(Fail(ErrStackClosed));
  }
};

// ---------------------------------------------------------------------------
// Stack

Stack::Stack(IPAddr address, int mtu) : address_(std::move(address)), mtu_(mtu) {}

Result<std::unique_ptr<Stack>> Stack::Create(const Prefix& address, int mtu, StackOptions options) {
  if (!address.IsValid() || !address.Addr().Is4()) {
    return Fail(fmt::format("the user-space stack needs an IPv4 address, not {}", address.String()));
  }
  if (mtu < 576 || mtu > 65535) return Fail(fmt::format("the user-space stack cannot use the MTU {}", mtu));
  if (options.ringPackets == 0) options.ringPackets = 1;
  auto& loop = detail::LoopInternal::Get();
  std::unique_ptr<Stack> s(new Stack(address.Addr(), mtu));
  s->impl_ = std::make_unique<Impl>(*s, options, std::max<size_t>(static_cast<size_t>(mtu), 1500));
  Impl* impl = s->impl_.get();
  std::optional<Error> failure;
  loop.RunSync([&] {
    ip4_addr_t ip = toLwip(address.Addr());
    ip4_addr_t mask;
    ip4_addr_set_u32(&mask, address.Bits() == 0 ? 0 : lwip_htonl(~uint32_t{0} << (32 - address.Bits())));
    ip4_addr_t gw;
    ip4_addr_set_zero(&gw);
    if (netif_add(&impl->nif, &ip, &mask, &gw, impl, &Impl::netifInit, ip_input) == nullptr) {
      failure = Error("the user-space stack could not add its interface");
      return;
    }
    impl->added = true;
    if (impl->options.defaultRoute) netif_set_default(&impl->nif);
    netif_set_link_up(&impl->nif);
    netif_set_up(&impl->nif);
    impl->drainID = detail::LoopInternal::Get().AddDrain([impl] { impl->drain(); });
  });
  if (failure) return Fail(*failure);
  return s;
}

Stack::~Stack() { Close(); }

wireguard::TunDevice& Stack::Device() { return *impl_; }

StackCounters Stack::Counters() const {
  StackCounters c;
  c.inPackets = impl_->inPackets.load(std::memory_order_relaxed);
  c.outPackets = impl_->outPackets.load(std::memory_order_relaxed);
  c.inDrops = impl_->inDrops.load(std::memory_order_relaxed);
  c.outDrops = impl_->outDrops.load(std::memory_order_relaxed);
  c.rxRefused = impl_->rxRefused.load(std::memory_order_relaxed);
  return c;
}

void Stack::Close() {
  if (!impl_) return;
  Impl* impl = impl_.get();
  impl->Close();
  detail::LoopInternal::Get().RunSync([impl] {
    if (impl->closed) return;
    impl->closed = true;
    if (impl->retryTimer != 0) detail::LoopInternal::Get().CancelTimer(impl->retryTimer);
    if (impl->outputTimer != 0) detail::LoopInternal::Get().CancelTimer(impl->outputTimer);
    while (!impl->dials.empty()) (*impl->dials.begin())->cancel();
    for (auto* l : std::vector<TcpListenerImpl*>(impl->listeners.begin(), impl->listeners.end())) {
      l->Orphan();
      l->Detach();
    }
    impl->listeners.clear();
    for (auto* u : std::vector<UdpSocketImpl*>(impl->udps.begin(), impl->udps.end())) {
      u->Orphan();
      u->Detach();
    }
    impl->udps.clear();
    // A failed handler may destroy other connections: take them one by one.
    while (!impl->conns.empty()) {
      auto* c = *impl->conns.begin();
      impl->conns.erase(c);
      c->Orphan();
    }
    if (impl->added) {
      struct netif* other = nullptr;
      netif_remove(&impl->nif);
      if (impl->options.defaultRoute) {
        NETIF_FOREACH(other) {
          netif_set_default(other);
          break;
        }
        if (other == nullptr) netif_set_default(nullptr);
      }
      impl->added = false;
    }
    detail::LoopInternal::Get().RemoveDrain(impl->drainID);
  });
}

bool Stack::Input(std::span<const uint8_t> packet) { return impl_->input(packet); }

void Stack::DialTCP(const AddrPort& to, DialDone done) {
  Impl* impl = impl_.get();
  if (impl->closed) return done(Fail(ErrStackClosed));
  if (!to.Addr().Unmap().Is4()) return done(Fail("the user-space stack dials IPv4 addresses only"));
  IPAddr dst = to.Addr().Unmap();
  if (dst == address_ || dst.IsUnspecified() || dst.IsLoopback() || dst.IsMulticast() || to.Port() == 0) {
    return done(Fail(ErrConnRefused));
  }
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (pcb == nullptr) return done(Fail("the user-space stack is out of memory"));
  tcp_bind_netif(pcb, &impl->nif);
  auto* d = new PendingDial{impl, pcb, std::move(done)};
  impl->dials.insert(d);
  tcp_arg(pcb, d);
  tcp_err(pcb, &PendingDial::onErr);
  ip_addr_t ip;
  ip_addr_copy_from_ip4(ip, toLwip(dst));
  if (err_t e = tcp_connect(pcb, &ip, to.Port(), &PendingDial::onConnected); e != ERR_OK) {
    detachAndAbort(pcb);
    d->finish(Fail(errorOf(e)));
    return;
  }
  d->timer = detail::LoopInternal::Get().AddTimer(impl->options.dialTimeout, [d] { d->timeout(); });
}

Result<std::unique_ptr<TcpListener>> Stack::ListenTCP(uint16_t port, AcceptFunc onAccept) {
  Impl* impl = impl_.get();
  if (impl->closed) return Fail(ErrStackClosed);
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (pcb == nullptr) return Fail("the user-space stack is out of memory");
  tcp_bind_netif(pcb, &impl->nif);
  ip_addr_t ip;
  ip_addr_copy_from_ip4(ip, toLwip(address_));
  if (err_t e = tcp_bind(pcb, &ip, port); e != ERR_OK) {
    tcp_abort(pcb);
    return Fail(e == ERR_USE ? Error(fmt::format("port {} is in use", port)) : errorOf(e));
  }
  tcp_pcb* lpcb = tcp_listen_with_backlog(pcb, 64);
  if (lpcb == nullptr) {
    tcp_abort(pcb);
    return Fail("the user-space stack cannot listen");
  }
  return std::unique_ptr<TcpListener>(std::make_unique<TcpListenerImpl>(impl, lpcb, std::move(onAccept)));
}

Result<std::unique_ptr<UdpSocket>> Stack::ListenUDP(uint16_t port, DatagramFunc onDatagram) {
  Impl* impl = impl_.get();
  if (impl->closed) return Fail(ErrStackClosed);
  udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V4);
  if (pcb == nullptr) return Fail("the user-space stack is out of memory");
  udp_bind_netif(pcb, &impl->nif);
  ip_addr_t ip;
  ip_addr_copy_from_ip4(ip, toLwip(address_));
  if (err_t e = udp_bind(pcb, &ip, port); e != ERR_OK) {
    udp_remove(pcb);
    return Fail(e == ERR_USE ? Error(fmt::format("port {} is in use", port)) : errorOf(e));
  }
  return std::unique_ptr<UdpSocket>(std::make_unique<UdpSocketImpl>(impl, pcb, std::move(onDatagram)));
}

}  // namespace vl::netstack
