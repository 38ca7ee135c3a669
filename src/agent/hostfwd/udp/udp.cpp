/*
 * Relays a peer's UDP datagrams to a target on the host and the answers back, with one connected,
 * non-blocking socket per pair of endpoints. A datagram is looked up in a shared table; a miss
 * opens a flow, and the payload is then sent on the caller's thread under the flow's lock. Answers
 * are read on the flow's strand, wrapped in IPv4 and UDP headers and handed to packetOut. A flow
 * ends when both directions have failed, when it is idle, when it gives way to another or on Stop.
 * These paths all meet in finish, which closes the socket, gives back the flow's place under the
 * caps and emits the end event.
 */
#include "agent/hostfwd/udp/udp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/core/fd.h"
#include "platform/core/rand.h"
#include "wireguard/buffer_pool.h"

namespace vl::hostfwd::udp {

namespace {

using pktfilter::packet::Decoded;
using pktfilter::packet::Layer;

constexpr size_t kHeaders = 28;  // IPv4 and UDP, written in front of the datagram read
// Datagrams read per readiness before the strand serves anything else.
constexpr int kBurst = 64;

// A plain count fits the atomic `lastSeen`; reap turns the difference of two counts back into a
// Duration.
int64_t nanos(MonoTime t) { return t.time_since_epoch().count(); }

// Only the port is converted: the address bytes are copied as they stand, already in network
// order.
sockaddr_in sockaddrOf(const CompactIP& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  const auto b = ip.Bytes4();
  std::memcpy(&sa.sin_addr, b.data(), 4);
  return sa;
}

}  // namespace

// A flow. `fd` is fixed once published; the socket is closed in finish, which
// runs on the strand (or after it is closed), so the strand's reads never
// meet a closed descriptor, and senders check `closed` under `mu`.
struct UDPRelay::Flow {
  explicit Flow(Executor& ex) : strand(ex) {}

  FlowEndpointID id;
  flowlog::UUID flowID{};
  // The number behind `sock`, kept apart so that the strand can read from the socket without
  // taking `mu`.
  int fd = -1;
  Strand strand;
  PollWatch watch;  // strand only
  std::atomic<int64_t> lastSeen{0};
  // Directions still running, two at first. The step from 2 to 1 does nothing, the one from 1 to 0
  // posts finish.
  std::atomic<int> pumps{2};
  // Set by the first finish to arrive. Idle closing, eviction, the end of both directions and Stop
  // may each ask for one.
  std::atomic<bool> finished{false};

  // Remote to peer: written on the strand.
  std::atomic<bool> toPeer{true};
  // Needs no lock: it is set on the strand and read in finish, which runs there too or after the
  // strand is closed.
  std::optional<Error> toPeerErr;
  // Atomic because Snapshot and the search for a victim read them from other threads.
  std::atomic<uint64_t> rxPackets{0}, rxBytes{0};

  std::mutex mu;  // guards the peer-to-remote direction and the socket
  Fd sock;
  bool closed = false;
  bool toTarget = true;
  std::optional<Error> toTargetErr;
  uint64_t txPackets = 0, txBytes = 0;
};

// Shared ownership lets tasks posted to a strand keep the core alive until they have run. No code
// here holds `mu` and a flow's own `mu` together, so the two have no lock order to respect.
struct UDPRelay::Core : std::enable_shared_from_this<UDPRelay::Core> {
  Core(Services services, Timings timings)
      : s(WithDefaults(std::move(services))),
        t(timings),
        maxFlows(DescriptorShare(timings.maxFlows)),
        maxPerPeer(std::min(timings.maxFlowsPerPeer, maxFlows)),
        pool(s.mtu) {}

  // Members are initialised in the order declared here: maxPerPeer is computed from maxFlows and
  // the pool from `s`, so both must stay below what they read.
  const Services s;
  const Timings t;
  const size_t maxFlows;
  const size_t maxPerPeer;
  wireguard::BufferPool pool;

  mutable std::shared_mutex mu;  // guards conns, live, stopped, counted, perPeer
  // The flows that new datagrams can find. An evicted or idle flow leaves this table at once but
  // stays in `live` until its end event is out, so the same endpoints may open a fresh flow
  // meanwhile.
  std::unordered_map<FlowEndpointID, std::shared_ptr<Flow>> conns;
  std::unordered_set<std::shared_ptr<Flow>> live;  // every flow not yet finished
  bool stopped = false;
  // The flows being opened, in conns, or closing (until their socket is
  // closed), in total and by peer.
  size_t counted = 0;
  std::unordered_map<CompactIP, size_t, CompactIPHash> perPeer;
  DropCount evicted, refused;
  // A cheap early check for serve, without the lock. What keeps a flow from slipping in behind
  // Stop is `stopped`, read under `mu`.
  std::atomic<bool> stopping{false};

  // Guards the timer and reapStopped, so that a pass ending during stop cannot arm a new timer.
  std::mutex reapMu;
  Timer reapTimer;
  bool reapStopped = false;

  void serve(std::span<const uint8_t> packet, const Decoded& d);
  bool reserveLocked(const CompactIP& peer, std::shared_ptr<Flow>& victim);
  std::shared_ptr<Flow> victimLocked(const CompactIP& peer, bool samePeer) const;
  void releaseLocked(const CompactIP& peer);
  bool removeLocked(const std::shared_ptr<Flow>& f);
  void refuse(const FlowEndpointID& id, std::string_view why);
  void open(const FlowEndpointID& id, std::span<const uint8_t> payload);
  void deliver(const std::shared_ptr<Flow>& f, std::span<const uint8_t> payload);
  void watch(const std::shared_ptr<Flow>& f);
  void onReadable(const std::shared_ptr<Flow>& f);
  void endToPeer(const std::shared_ptr<Flow>& f, Error err);
  void endPump(const std::shared_ptr<Flow>& f);
  void finish(const std::shared_ptr<Flow>& f);
  void emit(const FlowEndpointID& id, const flowlog::UUID& flowID, flowlog::Type type, uint64_t rxPackets,
            uint64_t rxBytes, uint64_t txPackets, uint64_t txBytes);
  // Relaxed is enough: the value is only compared for age and no other data is published through
  // it.
  void touch(Flow& f) { f.lastSeen.store(nanos(s.clock->Now()), std::memory_order_relaxed); }
  void armReaper();
  void reap();
  void stop();
};

// The reaper is armed here and not in Core's constructor because shared_from_this needs a
// shared_ptr that already owns the object.
UDPRelay::UDPRelay(Services s, Timings t) : core_(std::make_shared<Core>(std::move(s), t)) { core_->armReaper(); }

UDPRelay::~UDPRelay() { Stop(); }

void UDPRelay::Serve(std::span<const uint8_t> packet, const Decoded& d) { core_->serve(packet, d); }

void UDPRelay::Stop() { core_->stop(); }

// Counts the table only. Flows being opened or closing are left out, though they still count
// against the caps.
size_t UDPRelay::Flows() const {
  std::shared_lock l(core_->mu);
  return core_->conns.size();
}

Stats UDPRelay::Counts() const {
  Stats st;
  {
    std::shared_lock l(core_->mu);
    st.flows = core_->conns.size();
  }
  st.evicted = core_->evicted.Load();
  st.refused = core_->refused.Load();
  return st;
}

// The pointers are copied first so that no flow's lock is taken under the table's. Flows are read
// one after another, so the result is not a single instant across them.
std::vector<FlowState> UDPRelay::Snapshot() const {
  std::vector<std::shared_ptr<Flow>> flows;
  {
    std::shared_lock l(core_->mu);
    for (const auto& [id, f] : core_->conns) flows.push_back(f);
  }
  std::vector<FlowState> out;
  for (const auto& f : flows) {
    FlowState st;
    st.ID = f->id;
    st.ToPeer = f->toPeer.load();
    st.RxPackets = f->rxPackets.load();
    st.RxBytes = f->rxBytes.load();
    std::lock_guard l(f->mu);
    st.ToTarget = f->toTarget;
    st.TxPackets = f->txPackets;
    st.TxBytes = f->txBytes;
    out.push_back(st);
  }
  return out;
}

void UDPRelay::Core::serve(std::span<const uint8_t> packet, const Decoded& d) {
  if (stopping.load(std::memory_order_acquire)) {
    s.log->Trace("forwarder: shutting down, a UDP datagram is discarded");
    return;
  }
  if (d.Transport != Layer::UDP) return;
  // Local is the side the peer dialed (the packet's destination), remote is the peer. Answers and
  // events rely on this orientation.
  const FlowEndpointID id{d.UDP.DstPort(), CompactIP::FromV4Bytes(d.IP.DstBytes()), d.UDP.SrcPort(),
                          CompactIP::FromV4Bytes(d.IP.SrcBytes())};
  const size_t length = d.UDP.Length();
  // The test for less than 8 comes first because `length - 8` is unsigned and would wrap. A length
  // of exactly 8 is a valid empty datagram and is relayed.
  if (length < 8 || length - 8 > d.Payload.size()) {
    s.log->Debug("forwarder: UDP datagram of {} with a bad length ({} in {} bytes), dropped", id, length,
                 packet.size());
    return;
  }
  // Bytes beyond the UDP length are cut off: a length of 12 with 10 bytes of payload passes on the
  // first 4.
  const auto payload = d.Payload.first(length - 8);
  std::shared_ptr<Flow> f;
  {
    std::shared_lock l(mu);
    // The copied pointer keeps the flow alive once the lock is gone. It may still be finished
    // before the send, which deliver checks.
    if (auto it = conns.find(id); it != conns.end()) f = it->second;
  }
  if (f) {
    deliver(f, payload);
    return;
  }
  open(id, payload);
}

// How many flows are looked at to find one to give way.
constexpr size_t kEvictScan = 256;

// Returns the least recently seen candidate: of unanswered flows last seen at 50, 20 and 40, the
// one at 20. Skipped flows use up the scan as well, so null means none among those looked at, not
// none in the table. The caller holds `mu`.
std::shared_ptr<UDPRelay::Flow> UDPRelay::Core::victimLocked(const CompactIP& peer, bool samePeer) const {
  std::shared_ptr<Flow> best;
  size_t looked = 0;
  for (auto it = conns.begin(); it != conns.end() && looked < kEvictScan; ++it, ++looked) {
    const auto& f = it->second;
    // Only a flow the target never answered gives way.
    if (f->rxPackets.load(std::memory_order_relaxed) != 0) continue;
    if (samePeer && f->id.RemoteAddress != peer) continue;
    if (!best || f->lastSeen.load(std::memory_order_relaxed) < best->lastSeen.load(std::memory_order_relaxed)) {
      best = f;
    }
  }
  return best;
}

bool UDPRelay::Core::reserveLocked(const CompactIP& peer, std::shared_ptr<Flow>& victim) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto it = perPeer.find(peer);
    const size_t mine = it == perPeer.end() ? 0 : it->second;
    const bool peerFull = mine >= maxPerPeer;
    if (counted < maxFlows && !peerFull) {
      ++perPeer[peer];
      ++counted;
      return true;
    }
    if (attempt == 1) break;
    // A peer at its own cap can only displace one of its own flows; when just the total is
    // reached, the victim may belong to any peer.
    victim = victimLocked(peer, peerFull);
    if (!victim) break;
    removeLocked(victim);
  }
  return false;
}

// Undoes one reservation. A peer's entry is erased at zero, so the map does not keep peers that
// are gone. The early return also keeps `counted`, already reset to 0 by Stop, from wrapping.
void UDPRelay::Core::releaseLocked(const CompactIP& peer) {
  const auto it = perPeer.find(peer);
  if (it == perPeer.end()) return;  // Stop forgot every count
  if (--it->second == 0) perPeer.erase(it);
  --counted;
}

// Compares the flow and not just its id: after an idle flow left the table, the same endpoints may
// have opened a new one, which the old flow's finish must leave in place.
bool UDPRelay::Core::removeLocked(const std::shared_ptr<Flow>& f) {
  const auto it = conns.find(f->id);
  if (it == conns.end() || it->second != f) return false;
  conns.erase(it);
  return true;
}

// A refused datagram gets neither events nor an answer to the peer; the count and an occasional
// warning are its only trace.
void UDPRelay::Core::refuse(const FlowEndpointID& id, std::string_view why) {
  if (refused.Add()) {
    s.log->Warn("forwarder: {} new UDP flows dropped ({}; the latest {})", refused.Load(), why, id);
  }
}

void UDPRelay::Core::open(const FlowEndpointID& id, std::span<const uint8_t> payload) {
  std::shared_ptr<Flow> victim;
  bool room = false;
  {
    std::unique_lock l(mu);
    if (stopped) return;
    room = reserveLocked(id.RemoteAddress, victim);
  }
  if (victim) {
    if (evicted.Add()) {
      s.log->Warn("forwarder: {} UDP flows without an answer closed to make room ({} flows at most, {} per peer)",
                  evicted.Load(), maxFlows, maxPerPeer);
    }
    s.log->Trace("forwarder: UDP flow {} closed for a new one", victim->id);
    // Posted, not called: finish closes the descriptor, and only on the victim's strand can that
    // not collide with a read in progress.
    victim->strand.Post([self = shared_from_this(), victim] { self->finish(victim); });
  }
  if (!room) return refuse(id, "too many flows");
  // From here on the reservation is the flow's, or released.
  struct Reservation {
    Core* c;
    const CompactIP peer;
    bool held = true;
    // The reservation is declared before the socket and so destroyed after it: on an early return
    // the descriptor is closed before its place is given back.
    ~Reservation() {
      if (!held) return;
      std::unique_lock l(c->mu);
      c->releaseLocked(peer);
    }
  } reservation{this, id.RemoteAddress};

  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // Running out of descriptors is a refusal and leaves no events. Other socket errors go on, so
  // that the attempt is recorded with a start and an end event.
  if (!sock && OutOfDescriptors(errno)) return refuse(id, Error::FromErrno(errno, "socket").Message());
  const flowlog::UUID flowID = CryptoRand::UUIDv4Bytes();
  emit(id, flowID, flowlog::Type::Start, 0, 0, 0, 0);
  // Until the flow is in the table, every way out ends it with a zero end event.
  struct EndGuard {
    Core* c;
    const FlowEndpointID& id;
    const flowlog::UUID& flowID;
    bool armed = true;
    ~EndGuard() {
      if (armed) c->emit(id, flowID, flowlog::Type::End, 0, 0, 0, 0);
    }
  } guard{this, id, flowID};

  // Only the address may be mapped; the port stays the one dialed, and events keep the address the
  // peer used.
  const CompactIP target = HostTarget(id.LocalAddress, s.deviceIP, s.netstack);
  if (!sock) {
    s.log->Debug("forwarder: could not reach the UDP target of {}: {}", id,
                 Error::FromErrno(errno, "socket").Message());
    return;
  }
  const sockaddr_in sa = sockaddrOf(target, id.LocalPort);
  // Connecting a UDP socket sends nothing. It limits what is received to the target's datagrams
  // and lets the kernel report the target's ICMP errors on this socket.
  if (::connect(sock.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    s.log->Debug("forwarder: could not reach the UDP target of {}: {}", id,
                 Error::FromErrno(errno, fmt::format("dial udp {}:{}", target, id.LocalPort)).Message());
    return;
  }

  auto f = std::make_shared<Flow>(*s.executor);
  f->id = id;
  f->flowID = flowID;
  f->fd = sock.Get();
  f->sock = std::move(sock);
  // Must precede publishing: with lastSeen still 0 the reaper could take the new flow for an idle
  // one.
  touch(*f);
  {
    std::unique_lock l(mu);
    // Checked again because Stop may have run since the reservation. It collects `live` under this
    // lock, so a flow added later would never be ended.
    if (stopped) {
      l.unlock();
      s.log->Trace("forwarder: shutting down, a UDP datagram is discarded");
      return;
    }
    if (conns.contains(id)) {
      l.unlock();
      // Another datagram of the same flow opened it in the meantime.
      s.log->Trace("forwarder: UDP flow {} already open", id);
      if (auto r = f->sock.Close(); !r) {
        s.log->Debug("forwarder: close {} for {}: {}", "UDP host conn", id, r.error().Message());
      }
      return;
    }
    conns.emplace(id, f);
    live.insert(f);
    // From here finish gives the place back, through releaseLocked.
    reservation.held = false;
  }
  guard.armed = false;
  s.log->Trace("forwarder: UDP flow {} open", id);
  watch(f);
  deliver(f, payload);
}

// Runs on the caller's thread. The flow's lock is held across the send so that finish cannot close
// the descriptor, and the system reuse its number, in between.
void UDPRelay::Core::deliver(const std::shared_ptr<Flow>& f, std::span<const uint8_t> payload) {
  std::optional<Error> refused;
  bool ended = false;
  {
    std::lock_guard l(f->mu);
    if (f->closed || !f->toTarget) return;
    ssize_t n = ::send(f->fd, payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == ECONNREFUSED) {
      // The target refused an earlier datagram (ICMP port unreachable): that
      // is the failure of the other direction, which reads from the target.
      refused = Error::FromErrno(ECONNREFUSED, "UDP remote to peer read");
      // The failed call only reported and cleared the pending error without sending anything, so
      // the datagram is sent again.
      n = ::send(f->fd, payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    // An empty datagram returns 0 and still counts as a packet.
    if (n >= 0) {
      f->txPackets++;
      f->txBytes += static_cast<uint64_t>(n);
      touch(*f);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != ECONNREFUSED &&
               errno != EINTR) {
      // A full socket buffer only loses this datagram; anything else ends the direction.
      f->toTarget = false;
      f->toTargetErr = Error::FromErrno(errno, "UDP peer to remote write");
      ended = true;
    }
  }
  if (refused) {
    // endToPeer touches the watch and toPeerErr, which belong to the strand. The local `refused`
    // here is unrelated to the core's counter of that name.
    f->strand.Post([self = shared_from_this(), f, err = *refused] { self->endToPeer(f, err); });
  }
  if (ended) endPump(f);
}

void UDPRelay::Core::watch(const std::shared_ptr<Flow>& f) {
  f->strand.Post([self = shared_from_this(), f] {
    if (f->finished.load()) return;
    // The flow owns the watch and the watch its callback; a strong pointer in the callback would
    // be a cycle that keeps the flow alive.
    std::weak_ptr<Flow> weak = f;
    auto w = self->s.poller->Watch(f->fd, f->strand, [self, weak](uint32_t) {
      if (auto flow = weak.lock()) self->onReadable(flow);
    });
    if (!w) {
      self->endToPeer(f, Wrap("UDP remote to peer read", w.error()));
      return;
    }
    f->watch = std::move(*w);
  });
}

void UDPRelay::Core::onReadable(const std::shared_ptr<Flow>& f) {
  if (f->finished.load() || !f->toPeer.load()) return;
  wireguard::PooledBuffer buf = pool.Get();
  // The payload is received behind the space for the headers: a buffer of 1280 leaves 1252. A
  // buffer no larger than the headers gives 0 instead of wrapping.
  const size_t room = pool.BufferSize() > kHeaders ? pool.BufferSize() - kHeaders : 0;
  pktfilter::packet::IPv4Fields ip;
  // The answer carries the address the peer dialed, not the host target's, or the peer could not
  // match it to its socket.
  ip.Src = f->id.LocalAddress.Bytes4();
  ip.Dst = f->id.RemoteAddress.Bytes4();
  const pktfilter::packet::UDPFields udp{f->id.LocalPort, f->id.RemotePort};
  for (int i = 0; i < kBurst; ++i) {
    // MSG_TRUNC makes recv return the datagram's full length even when it was cut: 1400 bytes into
    // a room of 1252 give 1400, which the check below drops.
    const ssize_t n = ::recv(f->fd, buf.data() + kHeaders, room, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      endToPeer(f, Error::FromErrno(errno, "UDP remote to peer read"));
      return;
    }
    touch(*f);
    if (static_cast<size_t>(n) > room) {
      s.log->Debug("forwarder: a datagram of {} bytes for {} exceeds the MTU, dropped", n, f->id);
      continue;
    }
    const size_t len = pktfilter::packet::WriteUDP(std::span<uint8_t>(buf.data(), kHeaders + n), ip, udp,
                                                   std::span<const uint8_t>(buf.data() + kHeaders, n));
    SendPacket(s.packetOut, std::span<const uint8_t>(buf.data(), len));
    f->rxPackets.fetch_add(1, std::memory_order_relaxed);
    f->rxBytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  }
  // Reached when the socket is drained and also when the burst is used up with data still waiting.
  // The error path returns earlier, its watch being cancelled.
  f->watch.Rearm();
}

// Runs on the strand. The exchange lets one failure through, so this direction lowers `pumps` once
// and the first error is kept. The other direction goes on sending until it fails too or the flow
// is closed.
void UDPRelay::Core::endToPeer(const std::shared_ptr<Flow>& f, Error err) {
  if (!f->toPeer.exchange(false)) return;
  f->toPeerErr = std::move(err);
  f->watch.Cancel();
  endPump(f);
}

void UDPRelay::Core::endPump(const std::shared_ptr<Flow>& f) {
  if (f->pumps.fetch_sub(1) != 1) return;
  f->strand.Post([self = shared_from_this(), f] { self->finish(f); });
}

// The single way out of a flow, on its strand or, from stop, after the strand is closed. Later
// calls return at the exchange, so one end event is emitted.
void UDPRelay::Core::finish(const std::shared_ptr<Flow>& f) {
  if (f->finished.exchange(true)) return;
  f->watch.Cancel();
  uint64_t txPackets = 0, txBytes = 0;
  std::optional<Error> toTargetErr;
  {
    // A sender either completes its send before this block or finds `closed` set, so the totals
    // read here are final.
    std::lock_guard l(f->mu);
    f->closed = true;
    if (auto r = f->sock.Close(); !r) {
      s.log->Debug("forwarder: close {} for {}: {}", "UDP host conn", f->id, r.error().Message());
    }
    txPackets = f->txPackets;
    txBytes = f->txBytes;
    toTargetErr = f->toTargetErr;
  }
  if (f->toPeerErr) s.log->Error("forwarder: UDP relay to peer for {}: {}", f->id, f->toPeerErr->Message());
  if (toTargetErr) s.log->Error("forwarder: UDP relay to host for {}: {}", f->id, toTargetErr->Message());
  const uint64_t rxPackets = f->rxPackets.load(), rxBytes = f->rxBytes.load();
  s.log->Trace("forwarder: udp flow done: {} [rx {} pkts/{} bytes, tx {} pkts/{} bytes]", f->id, rxPackets, rxBytes,
               txPackets, txBytes);
  {
    // The flow counts against the caps until its socket is closed, so the
    // caps bound the descriptors too.
    std::unique_lock l(mu);
    // Does nothing for a flow that was evicted or idle, which has already left the table.
    removeLocked(f);
    releaseLocked(f->id.RemoteAddress);
  }
  emit(f->id, f->flowID, flowlog::Type::End, rxPackets, rxBytes, txPackets, txBytes);
  // Only now does the flow leave `live`: a Stop that meets it there closes its
  // strand, which waits for this end event, so Stop never returns before it.
  std::unique_lock l(mu);
  live.erase(f);
}

// Rx is the target-to-peer direction and tx peer-to-target; the peer is the source in both event
// types, since it opened the flow.
void UDPRelay::Core::emit(const FlowEndpointID& id, const flowlog::UUID& flowID, flowlog::Type type,
                          uint64_t rxPackets, uint64_t rxBytes, uint64_t txPackets, uint64_t txBytes) {
  flowlog::EventFields e;
  e.FlowID = flowID;
  e.Type = type;
  e.Direction = flowlog::Direction::Ingress;
  e.Protocol = flowlog::kProtocolUDP;
  e.SourceIP = id.RemoteAddress;
  e.DestIP = id.LocalAddress;
  e.SourcePort = id.RemotePort;
  e.DestPort = id.LocalPort;
  e.RxPackets = rxPackets;
  e.RxBytes = rxBytes;
  e.TxPackets = txPackets;
  e.TxBytes = txBytes;
  s.emitFlow(e, id);
}

void UDPRelay::Core::armReaper() {
  std::lock_guard l(reapMu);
  if (reapStopped) return;
  // Weak, so that a pending timer does not keep the core alive. The next pass is armed only after
  // reap returns, so passes do not overlap.
  std::weak_ptr<Core> weak = shared_from_this();
  reapTimer = s.clock->AfterFunc(t.reapEvery, [weak] {
    if (auto self = weak.lock()) {
      self->reap();
      self->armReaper();
    }
  });
}

void UDPRelay::Core::reap() {
  const int64_t now = nanos(s.clock->Now());
  std::vector<std::shared_ptr<Flow>> idle;
  {
    std::shared_lock l(mu);
    for (const auto& [id, f] : conns) {
      // The difference is signed: a flow touched after `now` was taken gives a negative age and
      // stays. With an idle limit of 30 s and a pass every 10 s, a silent flow is closed some 30
      // to 40 s after its last datagram.
      if (Duration(now - f->lastSeen.load(std::memory_order_relaxed)) > t.idle) idle.push_back(f);
    }
  }
  for (const auto& f : idle) {
    {
      std::unique_lock l(mu);
      removeLocked(f);
    }
    s.log->Trace("forwarder: UDP flow {} idle, closed", f->id);
    f->strand.Post([self = shared_from_this(), f] { self->finish(f); });
  }
}

// The order matters: datagrams are turned away first, then the reaper is stopped, then the flows
// are taken. A repeated call finds `live` empty and has nothing left to end.
void UDPRelay::Core::stop() {
  stopping.store(true, std::memory_order_release);
  Timer reaper;
  {
    std::lock_guard l(reapMu);
    reapStopped = true;
    // Moved out so that the timer is stopped without reapMu, which a running pass needs in
    // armReaper.
    reaper = std::move(reapTimer);
  }
  reaper.Stop();
  std::vector<std::shared_ptr<Flow>> flows;
  {
    std::unique_lock l(mu);
    stopped = true;
    // Taken from `live` and not from `conns`, so that evicted and idle flows whose finish has not
    // run yet are ended too.
    flows.assign(live.begin(), live.end());
    live.clear();
    conns.clear();
    perPeer.clear();
    counted = 0;
  }
  for (const auto& f : flows) {
    // Nothing of the flow runs once its strand is closed, so its socket and
    // watch are ours to close here.
    f->strand.Close();
    f->watch.Cancel();
    // Returns at once if the strand had already finished the flow; otherwise the closing and the
    // end event happen on this thread.
    finish(f);
  }
}

}  // namespace vl::hostfwd::udp
