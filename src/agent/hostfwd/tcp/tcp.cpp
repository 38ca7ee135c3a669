// The TCP forwarder: a front end that holds each new SYN while the host
// target is dialed, then feeds the flow's segments to the stack rewritten to
// its interface, and a relay per flow between the stack connection and the
// host socket. Everything here but Serve, Stop and Counts runs on the stack's
// loop.
#include "agent/hostfwd/tcp/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "agent/netstack/netstack.h"
#include "agent/pktfilter/packet/packet.h"
#include "platform/core/dropcount.h"
#include "platform/core/fd.h"
#include "platform/core/rand.h"

namespace vl::hostfwd::tcp {
namespace {

namespace packet = pktfilter::packet;
using packet::Decoded;
using packet::DecodeError;
using packet::Layer;

// Each forwarder's interface gets an address of its own from the
// benchmarking range: the stack aborts the connections of an address when
// an interface with it goes away, and one forwarder's stop must not touch
// another's flows. The address never leaves the process.
IPAddr nextInterfaceAddress() {
  static std::atomic<uint32_t> next{0};
  uint32_t n = next.fetch_add(1) % (2 * 65536 - 2) + 1;
  return IPAddr::V4(198, static_cast<uint8_t>(18 + (n >> 16)), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n));
}

uint32_t v4Of(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

uint64_t mappedKey(uint32_t peer, uint16_t port) { return uint64_t{peer} << 16 | port; }

// Replaces the IPv4 address at `addrAt` (12 source, 16 destination) and the
// TCP ports with the values given, adjusting both checksums incrementally.
void rewrite(std::span<uint8_t> pkt, size_t ihl, size_t addrAt, const std::array<uint8_t, 4>& addr,
             uint16_t srcPort, uint16_t dstPort) {
  uint8_t* tcp = pkt.data() + ihl;
  std::array<uint8_t, 8> before, after;
  std::memcpy(before.data(), pkt.data() + addrAt, 4);
  std::memcpy(before.data() + 4, tcp, 4);
  std::memcpy(after.data(), addr.data(), 4);
  StoreBE16(after.data() + 4, srcPort);
  StoreBE16(after.data() + 6, dstPort);
  StoreBE16(pkt.data() + 10, packet::AdjustChecksum(LoadBE16(pkt.data() + 10), std::span(before).first(4),
                                                    std::span(after).first(4)));
  StoreBE16(tcp + 16, packet::AdjustChecksum(LoadBE16(tcp + 16), before, after));
  std::memcpy(pkt.data() + addrAt, addr.data(), 4);
  std::memcpy(tcp, after.data() + 4, 4);
}

enum class State : uint8_t { Dialing, Handshake, Relayed, Lingering };

// The states in which a flow holds a socket of the host and counts against
// the caps.
bool holdsSocket(State s) { return s != State::Lingering; }
bool unfinished(State s) { return s == State::Dialing || s == State::Handshake; }

// How many unfinished flows are looked at to find one to give way.
constexpr size_t kEvictScan = 256;

struct Flow {
  FlowEndpointID id;  // local: the target as the peer addressed it; remote: the peer
  flowlog::UUID flowID{};
  State state = State::Dialing;
  uint16_t mapped = 0;
  Fd host;
  bool watched = false;
  std::vector<uint8_t> syn;  // held while dialing
  std::unique_ptr<netstack::TcpConn> conn;
  // Neither direction has a buffer of its own: the target's data is
  // received into the stack connection's send memory (WriteSpace), and the
  // peer's goes from the stack's pieces to the socket.
  bool t2pBlocked = false;  // the stack connection had no room
  bool p2tBlocked = false;  // the socket took less than the stack held
  bool p2tShut = false;  // the peer's end of stream went on to the target
  bool hostEof = false;
  bool t2pShut = false;  // the target's end of stream went on to the peer
  bool ending = false;   // an end is posted
  uint64_t txBytes = 0, rxBytes = 0, txPackets = 0, rxPackets = 0;
  uint64_t timer = 0;
};

}  // namespace

struct TCPForwarder::Impl : std::enable_shared_from_this<Impl> {
  Impl(Services s, Timings t)
      : svc(std::move(s)),
        timings(t),
        maxFlows(DescriptorShare(t.maxFlows)),
        maxPerPeer(std::min(t.maxFlowsPerPeer, maxFlows)) {}

  Services svc;
  Timings timings;
  const size_t maxFlows;
  const size_t maxPerPeer;
  IPAddr ifaceAddr;
  std::array<uint8_t, 4> ifaceBytes{};
  std::unique_ptr<netstack::Stack> stack;
  std::unique_ptr<netstack::TcpListener> listener;
  uint16_t listenPort = 0;
  std::atomic<bool> stopped{false};
  std::mutex stopMu;  // serialises Stop

  // Loop only.
  std::unordered_map<FlowEndpointID, std::unique_ptr<Flow>> flows;
  std::unordered_map<uint64_t, Flow*> byMapped;
  size_t dialing = 0;
  uint16_t cursor = 1024;
  std::atomic<uint64_t> dropped{0};
  std::atomic<size_t> nDialing{0}, nRelayed{0}, nLingering{0};
  // Flows holding a host socket, in total and by peer; unfinished flows
  // and lingering ones in the order they got there (entries of flows that
  // moved on are skipped and pruned).
  size_t holding = 0;
  std::unordered_map<uint32_t, size_t> perPeer;
  std::deque<FlowEndpointID> unfinishedOrder;
  std::deque<FlowEndpointID> lingerOrder;
  DropCount evicted, refused;

  static uint32_t peerOf(const Flow& f) { return v4Of(f.id.RemoteAddress.Bytes4().data()); }

  void released(const Flow& f) {
    const auto it = perPeer.find(peerOf(f));
    if (it != perPeer.end() && --it->second == 0) perPeer.erase(it);
    --holding;
  }

  Flow* find(const FlowEndpointID& id) {
    const auto it = flows.find(id);
    return it == flows.end() ? nullptr : it->second.get();
  }

  // Whether a new flow of `id`'s peer fits, making room by ending the
  // oldest unfinished flow when it does not.
  bool admit(const FlowEndpointID& id) {
    const uint32_t peer = v4Of(id.RemoteAddress.Bytes4().data());
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto it = perPeer.find(peer);
      const bool peerFull = it != perPeer.end() && it->second >= maxPerPeer;
      if (holding < maxFlows && !peerFull) return true;
      if (attempt == 1 || !evictFor(peer, peerFull)) break;
    }
    return false;
  }

  bool evictFor(uint32_t peer, bool samePeer) {
    while (!unfinishedOrder.empty()) {
      Flow* f = find(unfinishedOrder.front());
      if (f != nullptr && unfinished(f->state)) break;
      unfinishedOrder.pop_front();
    }
    const size_t n = std::min(unfinishedOrder.size(), kEvictScan);
    for (size_t i = 0; i < n; ++i) {
      Flow* f = find(unfinishedOrder[i]);
      if (f == nullptr || !unfinished(f->state) || (samePeer && peerOf(*f) != peer)) continue;
      unfinishedOrder.erase(unfinishedOrder.begin() + static_cast<std::ptrdiff_t>(i));
      if (evicted.Add()) {
        svc.log->Warn("forwarder: {} unfinished TCP connections ended to make room ({} at most, {} per peer)",
                      evicted.Load(), maxFlows, maxPerPeer);
      }
      if (f->state == State::Dialing) {
        dialFailed(*f, Error("ended for a new connection"));
      } else {
        finish(*f, false);
        erase(*f);
      }
      return true;
    }
    return false;
  }

  void refuse(const Decoded& d, const FlowEndpointID& id, std::string_view why) {
    if (refused.Add()) {
      svc.log->Warn("forwarder: {} TCP connections refused ({}; the latest {})", refused.Load(), why, id);
    }
    sendReset(d);
  }

  netstack::Loop& loop() { return netstack::Loop::Get(); }

  void setState(Flow& f, State s) {
    auto counter = [&](State st) -> std::atomic<size_t>* {
      switch (st) {
        case State::Dialing: return &nDialing;
        case State::Handshake:
        case State::Relayed: return &nRelayed;
        case State::Lingering: return &nLingering;
      }
      return nullptr;
    };
    counter(f.state)->fetch_sub(1);
    if (holdsSocket(f.state) && !holdsSocket(s)) released(f);
    f.state = s;
    counter(s)->fetch_add(1);
  }

  // --- events

  void emit(Flow& f, flowlog::Type type) {
    flowlog::EventFields e;
    e.FlowID = f.flowID;
    e.Type = type;
    e.Direction = flowlog::Direction::Ingress;
    e.Protocol = flowlog::kProtocolTCP;
    e.SourceIP = f.id.RemoteAddress;
    e.DestIP = f.id.LocalAddress;
    e.SourcePort = f.id.RemotePort;
    e.DestPort = f.id.LocalPort;
    if (type == flowlog::Type::End) {
      e.RxPackets = f.rxPackets;
      e.RxBytes = f.rxBytes;
      e.TxPackets = f.txPackets;
      e.TxBytes = f.txBytes;
    }
    svc.emitFlow(e, f.id);
  }

  // --- packets from peers (the stack's inbound hook)

  bool onInbound(std::span<uint8_t> pkt) {
    Decoded d;
    if (packet::Decode(pkt, d) != DecodeError::None || d.Transport != Layer::TCP || d.IP.IsFragment()) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    FlowEndpointID id{d.TCP.DstPort(), CompactIP::FromV4Bytes(d.IP.DstBytes()), d.TCP.SrcPort(),
                      CompactIP::FromV4Bytes(d.IP.SrcBytes())};
    const uint8_t flags = d.TCP.Flags();
    const bool syn = (flags & (packet::kTCPSyn | packet::kTCPAck | packet::kTCPRst)) == packet::kTCPSyn;
    if (auto it = flows.find(id); it != flows.end()) {
      Flow& f = *it->second;
      if (f.state == State::Dialing) return false;  // the SYN again: still held
      if (f.state == State::Lingering && syn) {
        // The peer reuses the addresses and ports of an ended flow.
        erase(f);
      } else {
        rewrite(pkt, d.IPHeaderLen, 16, ifaceBytes, f.mapped, listenPort);
        if (f.state != State::Lingering) ++f.txPackets;
        return true;
      }
    }
    if (!syn) {
      // No connection: answered like a closed port, unless it is a reset.
      if ((flags & packet::kTCPRst) == 0) sendReset(d);
      dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (stopped.load() || dialing >= timings.maxInFlight) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (!admit(id)) {
      refuse(d, id, "too many connections");
      dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    startFlow(id, pkt);
    return false;
  }

  // RST for a segment that has no connection (RFC 9293 3.10.7.1).
  void sendReset(const Decoded& d) {
    packet::IPv4Fields ip;
    std::memcpy(ip.Src.data(), d.IP.DstBytes(), 4);
    std::memcpy(ip.Dst.data(), d.IP.SrcBytes(), 4);
    packet::TCPFields t;
    t.SrcPort = d.TCP.DstPort();
    t.DstPort = d.TCP.SrcPort();
    const uint8_t flags = d.TCP.Flags();
    if (flags & packet::kTCPAck) {
      t.Seq = d.TCP.Ack();
      t.Flags = packet::kTCPRst;
    } else {
      t.Ack = d.TCP.Seq() + static_cast<uint32_t>(d.Payload.size()) + ((flags & packet::kTCPSyn) ? 1 : 0) +
              ((flags & packet::kTCPFin) ? 1 : 0);
      t.Flags = packet::kTCPRst | packet::kTCPAck;
    }
    std::array<uint8_t, 40> out;
    size_t n = packet::WriteTCP(out, ip, t, {});
    if (n > 0) SendPacket(svc.packetOut, std::span(out).first(n));
  }

  void startFlow(const FlowEndpointID& id, std::span<const uint8_t> pkt) {
    auto owned = std::make_unique<Flow>();
    Flow& f = *owned;
    f.id = id;
    f.flowID = CryptoRand::UUIDv4Bytes();
    f.syn.assign(pkt.begin(), pkt.end());
    flows.emplace(id, std::move(owned));
    ++dialing;
    nDialing.fetch_add(1);
    ++holding;
    ++perPeer[peerOf(f)];
    while (!unfinishedOrder.empty()) {
      Flow* old = find(unfinishedOrder.front());
      if (old != nullptr && unfinished(old->state)) break;
      unfinishedOrder.pop_front();
    }
    unfinishedOrder.push_back(id);
    emit(f, flowlog::Type::Start);

    const CompactIP target = HostTarget(id.LocalAddress, svc.deviceIP, svc.netstack);
    f.host = Fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!f.host) return dialFailed(f, Error::FromErrno(errno, "socket"));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(id.LocalPort);
    auto b = target.Bytes4();
    std::memcpy(&sa.sin_addr, b.data(), 4);
    if (connect(f.host.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return dialed(f);
    if (errno != EINPROGRESS) return dialFailed(f, Error::FromErrno(errno, "dial tcp"));
    Flow* fp = &f;
    if (auto r = loop().WatchFd(f.host.Get(), netstack::Loop::kWritable, [this, fp](uint32_t) { onDialReady(*fp); });
        !r) {
      return dialFailed(f, r.error());
    }
    f.watched = true;
  }

  void onDialReady(Flow& f) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(f.host.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return dialFailed(f, Error::FromErrno(err, "dial tcp"));
    dialed(f);
  }

  void dialFailed(Flow& f, const Error& err) {
    if (err.Code() && OutOfDescriptors(err.Code().value()) && refused.Add()) {
      svc.log->Warn("forwarder: {} TCP connections refused ({}; the latest {})", refused.Load(), err.Message(), f.id);
    }
    svc.log->Trace("forwarder: could not reach the TCP target of {}: {}", f.id, err.Message());
    Decoded d;
    if (packet::Decode(f.syn, d) == DecodeError::None && d.Transport == Layer::TCP) sendReset(d);
    closeHost(f, false);
    --dialing;
    emit(f, flowlog::Type::End);
    erase(f);
  }

  uint16_t allocatePort(uint32_t peer) {
    for (uint32_t i = 0; i < 65536 - 1024; ++i) {
      uint16_t port = cursor;
      cursor = cursor == 65535 ? 1024 : static_cast<uint16_t>(cursor + 1);
      if (!byMapped.contains(mappedKey(peer, port))) return port;
    }
    return 0;
  }

  void dialed(Flow& f) {
    --dialing;
    if (f.watched) loop().SetFdEvents(f.host.Get(), 0);
    const uint32_t peer = v4Of(f.id.RemoteAddress.Bytes4().data());
    f.mapped = allocatePort(peer);
    if (f.mapped == 0) {
      ++dialing;  // dialFailed counts it out again
      return dialFailed(f, Error("no port left to map the flow to"));
    }
    byMapped[mappedKey(peer, f.mapped)] = &f;
    setState(f, State::Handshake);
    // Given up when the peer never finishes its handshake.
    f.timer = loop().AddTimer(timings.handshakeTimeout, [this, id = f.id] {
      auto it = flows.find(id);
      if (it == flows.end() || it->second->state != State::Handshake) return;
      it->second->timer = 0;
      finish(*it->second, false);
    });
    std::vector<uint8_t> syn = std::move(f.syn);
    Decoded d;
    if (packet::Decode(syn, d) != DecodeError::None) return;
    rewrite(syn, d.IPHeaderLen, 16, ifaceBytes, f.mapped, listenPort);
    ++f.txPackets;
    stack->Input(syn);
  }

  // --- the stack's answers

  // False when the peer's queue refused the packet: the stack keeps it.
  bool onOutput(const netstack::OutboundPacket& pkt) {
    // The stack's own packet: its IPv4 and TCP headers lie in the head.
    const std::span<const uint8_t> h = pkt.Head();
    const size_t ihl = h.empty() ? 0 : size_t{h[0] & 0x0fu} * 4;
    if (h.size() < 20 || h[0] >> 4 != 4 || h[9] != IPPROTO_TCP || ihl < 20 || h.size() < ihl + 20) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    auto it = byMapped.find(mappedKey(v4Of(h.data() + 16), LoadBE16(h.data() + ihl + 2)));
    if (it == byMapped.end()) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    Flow& f = *it->second;
    // Copied once, into the link's buffer, and rewritten there: the stack's
    // own segment stays as it was.
    const bool taken = svc.packetOut(pkt.Size(), IPAddr::V4(h[16], h[17], h[18], h[19]), [&](std::span<uint8_t> buf) {
      pkt.CopyTo(buf);
      rewrite(buf, ihl, 12, f.id.LocalAddress.Bytes4(), f.id.LocalPort, f.id.RemotePort);
      return true;
    });
    if (!taken) return false;
    if (f.state != State::Lingering) ++f.rxPackets;
    return true;
  }

  void onAccept(std::unique_ptr<netstack::TcpConn> conn) {
    const AddrPort remote = conn->RemoteAddr();
    auto b = remote.Addr().Unmap().Bytes4();
    auto it = byMapped.find(mappedKey(v4Of(b.data()), remote.Port()));
    if (it == byMapped.end() || it->second->state != State::Handshake) return;  // dropping it aborts it
    Flow& f = *it->second;
    loop().CancelTimer(f.timer);
    f.timer = 0;
    f.conn = std::move(conn);
    setState(f, State::Relayed);
    Flow* fp = &f;
    f.conn->SetHandlers({
        .readable = [this, fp] { pumpToTarget(*fp); },
        .writable = [this, fp] { pumpToPeer(*fp); },
        .failed =
            [this, fp](const Error& err) {
              if (fp->ending) return;
              svc.log->Error("forwarder: TCP copy from peer for {}: {}", fp->id, err.Message());
              endLater(*fp, false);
            },
    });
    if (!f.watched) {
      if (!loop().WatchFd(f.host.Get(), 0, [this, fp](uint32_t ev) { onHost(*fp, ev); })) return endLater(f, false);
      f.watched = true;
    } else {
      // The dial's watch is silent now: point it at the relay.
      loop().UnwatchFd(f.host.Get());
      if (!loop().WatchFd(f.host.Get(), 0, [this, fp](uint32_t ev) { onHost(*fp, ev); })) {
        f.watched = false;
        return endLater(f, false);
      }
    }
    svc.log->Trace("forwarder: TCP flow {} open", f.id);
    updateEvents(f);
  }

  // --- the relay

  void onHost(Flow& f, uint32_t ev) {
    if (ev & netstack::Loop::kReadable) pumpToPeer(f);
    if (ev & netstack::Loop::kWritable) pumpToTarget(f);
  }

  // Peer to target: stack connection -> host socket, the stack's pieces
  // written as they are.
  void pumpToTarget(Flow& f) {
    f.p2tBlocked = false;
    while (!f.ending && f.conn && !f.p2tShut) {
      int err = 0;
      bool partial = false;
      const size_t n = f.conn->ReadWith([&](std::span<const std::span<const uint8_t>> pieces) -> size_t {
        std::array<iovec, netstack::TcpConn::kReadPieces> iov;
        size_t total = 0;
        for (size_t i = 0; i < pieces.size(); ++i) {
          iov[i] = iovec{const_cast<uint8_t*>(pieces[i].data()), pieces[i].size()};
          total += pieces[i].size();
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = pieces.size();
        const ssize_t sent = sendmsg(f.host.Get(), &msg, MSG_NOSIGNAL);
        if (sent < 0) {
          err = errno;
          return 0;
        }
        partial = static_cast<size_t>(sent) < total;
        return static_cast<size_t>(sent);
      });
      f.txBytes += n;
      if (err == EINTR || (n > 0 && !partial)) continue;
      if (partial || err == EAGAIN || err == EWOULDBLOCK) {
        f.p2tBlocked = true;  // the writable event comes back
        break;
      }
      if (err != 0) {
        svc.log->Error("forwarder: TCP copy from peer for {}: {}", f.id, Error::FromErrno(err, "write").Message());
        return endLater(f, false);
      }
      if (f.conn->Eof()) {
        shutdown(f.host.Get(), SHUT_WR);
        f.p2tShut = true;
      }
      break;
    }
    afterPump(f);
  }

  // Target to peer: host socket -> stack connection, received straight
  // into the memory the stack sends from.
  void pumpToPeer(Flow& f) {
    f.t2pBlocked = false;
    while (!f.ending && f.conn && !f.t2pShut) {
      if (f.hostEof) {
        f.conn->CloseWrite();
        f.t2pShut = true;
        break;
      }
      const std::span<uint8_t> space = f.conn->WriteSpace();
      if (space.empty()) {
        f.t2pBlocked = true;  // the writable handler comes back
        break;
      }
      const ssize_t n = recv(f.host.Get(), space.data(), space.size(), 0);
      const int err = errno;
      f.conn->Commit(n > 0 ? static_cast<size_t>(n) : 0);
      if (n > 0) {
        f.rxBytes += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) {
        f.hostEof = true;
        continue;
      }
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR) continue;
      svc.log->Error("forwarder: TCP copy to peer for {}: {}", f.id, Error::FromErrno(err, "read").Message());
      return endLater(f, false);
    }
    afterPump(f);
  }

  void afterPump(Flow& f) {
    if (f.ending) return;
    if (f.p2tShut && f.t2pShut) return endLater(f, true);
    updateEvents(f);
  }

  void updateEvents(Flow& f) {
    if (!f.watched) return;
    uint32_t ev = 0;
    if (!f.t2pBlocked && !f.hostEof) ev |= netstack::Loop::kReadable;
    if (f.p2tBlocked) ev |= netstack::Loop::kWritable;
    loop().SetFdEvents(f.host.Get(), ev);
  }

  // Ends run outside the stack's callbacks, which may be on the stack here.
  void endLater(Flow& f, bool graceful) {
    if (f.ending) return;
    f.ending = true;
    if (f.watched) loop().SetFdEvents(f.host.Get(), 0);
    loop().Post([weak = weak_from_this(), id = f.id, graceful] {
      auto self = weak.lock();
      if (!self) return;
      auto it = self->flows.find(id);
      if (it == self->flows.end() || it->second->state == State::Lingering) return;
      self->finish(*it->second, graceful);
    });
  }

  void closeHost(Flow& f, bool graceful) {
    if (!f.host) return;
    if (f.watched) loop().UnwatchFd(f.host.Get());
    f.watched = false;
    if (!graceful) {
      linger l{1, 0};  // a reset towards the target
      setsockopt(f.host.Get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    if (auto r = f.host.Close(); !r) {
      svc.log->Debug("forwarder: close {} for {}: {}", "TCP host conn", f.id, r.error().Message());
    }
  }

  // Closes both sides, emits the end event and keeps the mapping a while
  // for the stack's last segments.
  void finish(Flow& f, bool graceful) {
    if (f.timer != 0) loop().CancelTimer(f.timer);
    f.timer = 0;
    if (f.conn) {
      if (graceful) {
        f.conn->Close();
      }
      f.conn.reset();  // aborts a connection that was not closed
    }
    closeHost(f, graceful);
    svc.log->Trace("forwarder: tcp flow done: {} [rx {} pkts/{} bytes, tx {} pkts/{} bytes]", f.id, f.rxPackets,
                   f.rxBytes, f.txPackets, f.txBytes);
    emit(f, flowlog::Type::End);
    setState(f, State::Lingering);
    if (stopped.load()) return;
    lingerOrder.push_back(f.id);
    while (!lingerOrder.empty()) {
      Flow* old = find(lingerOrder.front());
      const bool lingers = old != nullptr && old->state == State::Lingering;
      if (lingers && (old == &f || nLingering.load() <= timings.maxLingering)) break;
      lingerOrder.pop_front();
      if (lingers) erase(*old);
    }
    f.timer = loop().AddTimer(timings.linger, [this, id = f.id] {
      auto it = flows.find(id);
      if (it == flows.end() || it->second->state != State::Lingering) return;
      it->second->timer = 0;
      erase(*it->second);
    });
  }

  void erase(Flow& f) {
    if (f.timer != 0) loop().CancelTimer(f.timer);
    closeHost(f, false);
    if (f.mapped != 0) byMapped.erase(mappedKey(v4Of(f.id.RemoteAddress.Bytes4().data()), f.mapped));
    if (holdsSocket(f.state)) released(f);
    switch (f.state) {
      case State::Dialing: nDialing.fetch_sub(1); break;
      case State::Handshake:
      case State::Relayed: nRelayed.fetch_sub(1); break;
      case State::Lingering: nLingering.fetch_sub(1); break;
    }
    flows.erase(f.id);
  }

  // Stop, on the loop: every flow ends with its event.
  void stopAll() {
    std::vector<Flow*> all;
    all.reserve(flows.size());
    for (auto& [id, f] : flows) all.push_back(f.get());
    for (Flow* f : all) {
      switch (f->state) {
        case State::Dialing:
          closeHost(*f, false);
          --dialing;
          emit(*f, flowlog::Type::End);
          break;
        case State::Handshake:
        case State::Relayed:
          finish(*f, true);
          break;
        case State::Lingering:
          break;
      }
      erase(*f);
    }
    listener.reset();
  }
};

Result<std::unique_ptr<TCPForwarder>> TCPForwarder::New(Services services, Timings timings) {
  auto impl = std::make_shared<Impl>(std::move(services), timings);
  impl->ifaceAddr = nextInterfaceAddress();
  impl->ifaceBytes = impl->ifaceAddr.Bytes4();
  Impl* raw = impl.get();
  netstack::StackOptions o;
  o.defaultRoute = false;
  o.output = [raw](const netstack::OutboundPacket& pkt) { return raw->onOutput(pkt); };
  o.inbound = [raw](std::span<uint8_t> pkt) { return raw->onInbound(pkt); };
  auto stack = netstack::Stack::Create(Prefix(impl->ifaceAddr, 32), static_cast<int>(impl->svc.mtu), o);
  if (!stack) return Fail(Wrap("netstack NIC", stack.error()));
  impl->stack = std::move(*stack);
  std::optional<Error> failure;
  netstack::Loop::Get().RunSync([&] {
    auto l = raw->stack->ListenTCP(0, [raw](std::unique_ptr<netstack::TcpConn> c) { raw->onAccept(std::move(c)); });
    if (!l) {
      failure = l.error();
      return;
    }
    raw->listener = std::move(*l);
    raw->listenPort = raw->listener->Addr().Port();
  });
  if (failure) {
    impl->stack->Close();
    return Fail(Wrap("netstack listener", *failure));
  }
  return std::unique_ptr<TCPForwarder>(new TCPForwarder(std::move(impl)));
}

TCPForwarder::~TCPForwarder() { Stop(); }

bool TCPForwarder::Serve(std::span<const uint8_t> packet) {
  if (impl_->stopped.load(std::memory_order_relaxed)) return false;
  std::span<uint8_t> buf(const_cast<uint8_t*>(packet.data()), packet.size());  // Write copies it
  auto r = impl_->stack->Device().Write(std::span<const std::span<uint8_t>>(&buf, 1), 0);
  return r.written == 1;
}

void TCPForwarder::Stop() {
  std::lock_guard l(impl_->stopMu);
  if (impl_->stopped.exchange(true)) return;
  Impl* raw = impl_.get();
  netstack::Loop::Get().RunSync([raw] { raw->stopAll(); });
  raw->stack->Close();
}

Stats TCPForwarder::Counts() const {
  Stats s;
  s.dialing = impl_->nDialing.load();
  s.relayed = impl_->nRelayed.load();
  s.lingering = impl_->nLingering.load();
  s.dropped = impl_->dropped.load();
  s.evicted = impl_->evicted.Load();
  s.refused = impl_->refused.Load();
  return s;
}

}  // namespace vl::hostfwd::tcp
