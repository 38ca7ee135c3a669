/*
 * Relays ICMP from peers through one raw socket that the first request opens, with the state kept
 * in Core behind the ICMPRelay handle. serve() runs on the caller's thread: it picks an unused id,
 * records the echo in `pending`, arms a timer and sends. onReadable() and onTimeout() run on the
 * strand, where answer() maps a reply back to its recorded echo. Whoever removes an entry from
 * `pending` under `mu` owns it from then on, so an echo is not ended twice. stop() sets `stopped`
 * before it takes anything down, which keeps later requests from reopening the socket.
 */
#include "agent/hostfwd/icmp/icmp.h"

#include <linux/icmp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/core/byteorder.h"
#include "platform/core/rand.h"

namespace vl::hostfwd::icmp {

namespace {

using pktfilter::packet::Decoded;
using pktfilter::packet::Layer;

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;
// The header length field has 4 bits and counts 4-byte words: 15 * 4 = 60.
constexpr size_t kMaxIPv4Header = 60;

// An echo in flight: its answer comes from `target` with our id and the
// peer's sequence number.
struct EchoKey {
  std::array<uint8_t, 4> target{};
  uint16_t id = 0;
  uint16_t seq = 0;
  friend bool operator<(const EchoKey& a, const EchoKey& b) {
    return std::tie(a.target, a.id, a.seq) < std::tie(b.target, b.id, b.seq);
  }
};

}  // namespace

Result<Fd> OpenRawSocket() {
  Fd fd(::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!fd) return Fail(Error::FromErrno(errno, "listen ip4:icmp 0.0.0.0"));
  // Only echo replies are of interest; the kernel drops the rest for us.
  icmp_filter filter{};
  // A set bit blocks that ICMP type. Echo reply is type 0, so the mask is 0xFFFFFFFE and only bit
  // 0 stays open.
  filter.data = ~(1U << ICMP_ECHOREPLY);
  if (::setsockopt(fd.Get(), SOL_RAW, ICMP_FILTER, &filter, sizeof filter) != 0) {
    return Fail(Error::FromErrno(errno, "set ICMP filter"));
  }
  return fd;
}

// Timer, poller and strand callbacks hold weak pointers to this, so a callback that comes late
// finds nothing to lock instead of a destroyed object. `s` must stay declared before `strand`,
// which is built from its executor.
struct ICMPRelay::Core : std::enable_shared_from_this<ICMPRelay::Core> {
  Core(Services services, Timings timings, SocketOpener opener)
      : s(WithDefaults(std::move(services))), t(timings), open(std::move(opener)), strand(*s.executor) {
    // Room for a message of a whole MTU behind the longest IPv4 header: an MTU of 1500 gives 1560
    // bytes, and one below 576 still gives 636.
    buf.resize(std::max<size_t>(s.mtu, 576) + kMaxIPv4Header);
  }

  struct Echo {
    FlowEndpointID id;
    flowlog::UUID flowID{};
    uint8_t code = 0;
    // The id the peer chose. The request leaves with another one, so this is needed to rebuild the
    // answer.
    uint16_t peerID = 0;
    uint64_t requestSize = 0;
    Timer timeout;
  };

  const Services s;
  const Timings t;
  const SocketOpener open;
  Strand strand;
  PollWatch watch;           // strand only
  std::vector<uint8_t> buf;  // strand only

  mutable std::mutex mu;  // guards the fields below
  Fd sock;
  std::map<EchoKey, Echo> pending;
  uint16_t nextID = 0;
  bool stopped = false;
  DropCount refused;         // echo requests over a cap
  DropCount socketFailures;  // requests that found no raw socket

  bool serve(std::span<const uint8_t> packet, const Decoded& d);
  Result<int> socketLocked();
  void onReadable();
  void answer(std::span<const uint8_t> reply, const CompactIP& from);
  void onTimeout(const EchoKey& key);
  void emit(const FlowEndpointID& id, const flowlog::UUID& flowID, flowlog::Type type, uint8_t icmpType,
            uint8_t code, uint64_t rxBytes, uint64_t txBytes);
  void stop();
};

ICMPRelay::ICMPRelay(Services s, Timings t, SocketOpener open)
    : core_(std::make_shared<Core>(std::move(s), t, std::move(open))) {}

ICMPRelay::~ICMPRelay() { Stop(); }

bool ICMPRelay::Serve(std::span<const uint8_t> packet, const Decoded& d) { return core_->serve(packet, d); }

void ICMPRelay::Stop() { core_->stop(); }

size_t ICMPRelay::Pending() const {
  std::lock_guard l(core_->mu);
  return core_->pending.size();
}

uint64_t ICMPRelay::Refused() const { return core_->refused.Load(); }

bool ICMPRelay::Core::serve(std::span<const uint8_t> packet, const Decoded& d) {
  (void)packet;  // read through `d`
  if (d.Transport != Layer::ICMPv4) return false;
  const std::span<const uint8_t> msg = d.TransportBytes;
  const uint8_t type = msg[0], code = msg[1];
  // Returns before the flow id is made, so a peer's echo reply leaves no start event.
  if (type == kEchoReply) return true;
  const uint16_t echoID = d.ICMP.ID();
  const FlowEndpointID id{0, CompactIP::FromV4Bytes(d.IP.DstBytes()), echoID,
                          CompactIP::FromV4Bytes(d.IP.SrcBytes())};
  const flowlog::UUID flowID = CryptoRand::UUIDv4Bytes();
  emit(id, flowID, flowlog::Type::Start, type, code, 0, 0);

  // `id` keeps the address the peer pinged, while `target` is where the message goes. Replies are
  // matched by `target` but sent back with the address from `id`.
  const CompactIP target = HostTarget(id.LocalAddress, s.deviceIP, s.netstack);
  const uint64_t requestSize = d.IPHeaderLen + msg.size();
  std::vector<uint8_t> out(msg.begin(), msg.end());
  EchoKey key;
  // Held until after sendto(): stop() takes the socket out under the same lock, so the descriptor
  // cannot be closed between lookup and send.
  std::unique_lock l(mu);
  auto fd = socketLocked();
  if (!fd) {
    l.unlock();
    // Every request of a flood would log it: the 1st, 2nd, 4th, ... do.
    if (socketFailures.Add()) {
      s.log->Error("forwarder: open ICMP socket for {}: {} ({} times)", id, fd.error().Message(),
                   socketFailures.Load());
    }
    return false;
  }
  if (type == kEchoRequest) {
    const auto ofThisPeer = [&](const auto& kv) { return kv.second.id.RemoteAddress == id.RemoteAddress; };
    const auto ofPeer = static_cast<size_t>(std::count_if(pending.begin(), pending.end(), ofThisPeer));
    // With the defaults, a peer that has 16 echoes waiting gets its 17th refused, even if the
    // table has room for 64.
    if (pending.size() >= t.maxPending || ofPeer >= t.maxPendingPerPeer) {
      l.unlock();
      if (refused.Add()) {
        s.log->Warn("forwarder: {} ICMP echo requests dropped, too many wait for their answers ({} at most, {} per "
                    "peer; the latest {})",
                    refused.Load(), t.maxPending, t.maxPendingPerPeer, id);
      }
      emit(id, flowID, flowlog::Type::End, kEchoRequest, code, requestSize, 0);
      return true;
    }
    key.target = target.Bytes4();
    key.seq = d.ICMP.Seq();
    // The counter wraps from 65535 to 0. An id is skipped only if the same target and sequence
    // number already wait under it; the cap checked above keeps the table small enough for a free
    // id to turn up quickly.
    do {
      key.id = nextID++;
    } while (pending.contains(key));
    StoreBE16(out.data() + 4, key.id);
    // The checksum covers its own field, which must be zero while the sum is computed. Messages
    // other than echo requests are unchanged and keep the peer's checksum.
    StoreBE16(out.data() + 2, 0);
    StoreBE16(out.data() + 2, pktfilter::packet::ChecksumICMP(out));
    // Recorded before the send, so even an immediate reply finds its entry.
    Echo& e = pending[key];
    e.id = id;
    e.flowID = flowID;
    e.code = code;
    e.peerID = echoID;
    e.requestSize = requestSize;
    std::weak_ptr<Core> weak = shared_from_this();
    e.timeout = s.clock->PostAfter(t.echoTimeout, strand, [weak, key] {
      if (auto self = weak.lock()) self->onTimeout(key);
    });
  }
  // The kernel writes the IPv4 header, since `out` starts at the ICMP message. The peer's own
  // source address and TTL therefore do not reach the target.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  const auto tb = target.Bytes4();
  std::memcpy(&sa.sin_addr, tb.data(), 4);
  const ssize_t n = ::sendto(*fd, out.data(), out.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&sa),
                             sizeof sa);
  if (n < 0) {
    const Error err = Error::FromErrno(errno, fmt::format("write ip4 {}", target));
    // Moved out of the entry so that the timer is stopped after `mu` is released, as onTimeout()
    // takes that lock too.
    Timer timer;
    if (type == kEchoRequest) {
      if (auto it = pending.find(key); it != pending.end()) {
        timer = std::move(it->second.timeout);
        pending.erase(it);
      }
    }
    l.unlock();
    timer.Stop();
    s.log->Error("forwarder: send ICMP packet for {}: {}", id, err.Message());
    return true;
  }
  l.unlock();
  s.log->Trace("forwarder: wrote the ICMP request of {} to the raw socket (type {}, code {})", id, type, code);
  return true;
}

// The caller holds `mu`. A failed open is not remembered, so the next request tries again.
Result<int> ICMPRelay::Core::socketLocked() {
  if (stopped) return Fail("the forwarder is stopping");
  if (sock) return sock.Get();
  auto fd = open();
  if (!fd) return Fail(fd.error());
  sock = std::move(*fd);
  // `watch` belongs to the strand, so it is set up there and not on the thread that serves the
  // request.
  strand.Post([weak = std::weak_ptr<Core>(shared_from_this()), raw = sock.Get()] {
    auto self = weak.lock();
    if (!self) return;
    auto w = self->s.poller->Watch(raw, self->strand, [weak](uint32_t) {
      if (auto c = weak.lock()) c->onReadable();
    });
    if (!w) {
      self->s.log->Error("forwarder: watch the ICMP socket: {}", w.error().Message());
      return;
    }
    self->watch = std::move(*w);
  });
  return sock.Get();
}

void ICMPRelay::Core::onReadable() {
  int fd;
  {
    std::lock_guard l(mu);
    if (stopped || !sock) return;
    fd = sock.Get();
  }
  // Reads until the socket is empty, and only then rearms the watch. Malformed packets are skipped
  // without ending the loop.
  for (;;) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        s.log->Error("forwarder: read ICMP reply: {}", Error::FromErrno(errno).Message());
      }
      break;
    }
    // A raw socket gives the IPv4 header too.
    const std::span<const uint8_t> pkt(buf.data(), static_cast<size_t>(n));
    if (pkt.size() < pktfilter::packet::kIPv4MinHeader) continue;
    // The low four bits count 4-byte words: a first byte of 0x45 gives 5 * 4 = 20. Requiring 8
    // more bytes lets answer() read the id and sequence number without checks of its own.
    const size_t ihl = size_t{static_cast<uint8_t>(pkt[0] & 0x0f)} * 4;
    if (ihl < pktfilter::packet::kIPv4MinHeader || pkt.size() < ihl + 8) continue;
    answer(pkt.subspan(ihl), CompactIP::FromV4Bytes(pkt.data() + 12));
  }
  watch.Rearm();
}

// `reply` starts at the ICMP header and holds at least 8 bytes. A reply from an address other than
// the one the request was sent to matches no entry and is dropped.
void ICMPRelay::Core::answer(std::span<const uint8_t> reply, const CompactIP& from) {
  if (reply[0] != kEchoReply) return;
  const EchoKey key{from.Bytes4(), LoadBE16(reply.data() + 4), LoadBE16(reply.data() + 6)};
  Echo e;
  {
    std::lock_guard l(mu);
    auto it = pending.find(key);
    if (it == pending.end()) return;  // not ours, or answered already
    e = std::move(it->second);
    pending.erase(it);
  }
  // If the timeout is already on its way, onTimeout() finds the entry gone and does nothing.
  e.timeout.Stop();
  // The answer as the peer expects it: its own id, from the address it pinged.
  std::vector<uint8_t> out(pktfilter::packet::kIPv4MinHeader + reply.size());
  std::memcpy(out.data() + pktfilter::packet::kIPv4MinHeader, reply.data(), reply.size());
  uint8_t* m = out.data() + pktfilter::packet::kIPv4MinHeader;
  // Only the id and checksum change; sequence number and payload go back as received. The message
  // already sits 20 bytes into `out`, leaving room for the new header in front.
  StoreBE16(m + 4, e.peerID);
  StoreBE16(m + 2, 0);
  StoreBE16(m + 2, pktfilter::packet::ChecksumICMP(std::span<const uint8_t>(m, reply.size())));
  pktfilter::packet::IPv4Fields ip;
  ip.Src = e.id.LocalAddress.Bytes4();
  ip.Dst = e.id.RemoteAddress.Bytes4();
  ip.TTL = 64;
  const size_t len = pktfilter::packet::WriteIPv4(out, ip, pktfilter::packet::kProtoICMPv4,
                                                  std::span<const uint8_t>(m, reply.size()));
  if (len == 0) return;
  SendPacket(s.packetOut, std::span<const uint8_t>(out.data(), len));
  s.log->Trace("forwarder: answered {} with an ICMP reply of type {}, code {}", e.id, reply[0], reply[1]);
  // `len` includes the IPv4 header: a 32-byte payload counts as 20 + 8 + 32 = 60 bytes.
  emit(e.id, e.flowID, flowlog::Type::End, kEchoRequest, e.code, e.requestSize, len);
}

void ICMPRelay::Core::onTimeout(const EchoKey& key) {
  Echo e;
  {
    std::lock_guard l(mu);
    auto it = pending.find(key);
    if (it == pending.end()) return;
    e = std::move(it->second);
    pending.erase(it);
  }
  emit(e.id, e.flowID, flowlog::Type::End, kEchoRequest, e.code, e.requestSize, 0);
}

// Counts are seen from the peer's side: Rx is what it sent, Tx what went back to it. Packet counts
// follow from the bytes, so 60 gives 1 and 0 gives 0. Call it without `mu`, because it runs the
// emitFlow callback.
void ICMPRelay::Core::emit(const FlowEndpointID& id, const flowlog::UUID& flowID, flowlog::Type type,
                           uint8_t icmpType, uint8_t code, uint64_t rxBytes, uint64_t txBytes) {
  flowlog::EventFields e;
  e.FlowID = flowID;
  e.Type = type;
  e.Direction = flowlog::Direction::Ingress;
  e.Protocol = flowlog::kProtocolICMP;
  e.SourceIP = id.RemoteAddress;
  e.DestIP = id.LocalAddress;
  e.ICMPType = icmpType;
  e.ICMPCode = code;
  e.RxBytes = rxBytes;
  e.RxPackets = rxBytes > 0 ? 1 : 0;
  e.TxBytes = txBytes;
  e.TxPackets = txBytes > 0 ? 1 : 0;
  s.emitFlow(e, id);
}

// Only the first call does the work; a concurrent second one returns at once, perhaps before the
// first has finished.
void ICMPRelay::Core::stop() {
  {
    std::lock_guard l(mu);
    if (stopped) return;
    stopped = true;
  }
  // The strand and watch are shut down before the socket is closed, since onReadable() uses the
  // descriptor outside the lock.
  strand.Close();
  watch.Cancel();
  std::map<EchoKey, Echo> left;
  Fd closing;
  {
    // Table and socket are moved to locals, so that the events and the close below run unlocked.
    // `closing` stays empty if no request ever opened the socket.
    std::lock_guard l(mu);
    left.swap(pending);
    closing = std::move(sock);
  }
  for (auto& [key, e] : left) {
    e.timeout.Stop();
    emit(e.id, e.flowID, flowlog::Type::End, kEchoRequest, e.code, e.requestSize, 0);
  }
  if (closing) {
    if (auto r = closing.Close(); !r) {
      s.log->Debug("forwarder: the ICMP socket did not close cleanly: {}", r.error().Message());
    }
  }
}

}  // namespace vl::hostfwd::icmp
