#include <fcntl.h>
#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "agent/tunnel/wgbind/wgbind.h"
#include "platform/logging/logging.h"

namespace vl::tunnel::wgbind {

namespace {
// The warning for data from an unknown endpoint comes per packet; one line
// per period is enough to see it.
constexpr Duration kActivityWarnEvery = std::chrono::seconds(10);

bool hasCookie(std::span<const uint8_t> p) {
  return p.size() >= ice::stun::HEADER_SIZE && p[4] == 0x21 && p[5] == 0x12 && p[6] == 0xA4 && p[7] == 0x42;
}
}  // namespace

ICEBind::ICEBind(std::shared_ptr<ice::Net> net, FilterFn routeFilter, std::optional<Prefix> wgAddr,
                 ICEBindOptions options)
    : net_(std::move(net)),
      routeFilter_(std::move(routeFilter)),
      wgAddr_(std::move(wgAddr)),
      clock_(options.clock ? *options.clock : SystemClock::Get()),
      activity_(
          std::make_unique<wireguard::ActivityRecorder>(clock_, [this](const AddrPort& ep) { warnActivity(ep); })),
      relayedReady_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      std_(std::make_unique<wireguard::LinuxBind>(
          [this](const wireguard::BindSocket& s) { return v4Filter(s); }, options.offloads,
          wireguard::ReceiveSource{relayedReady_.Get(), [this](auto packets, auto sizes, auto eps) {
                                     return readRelayed(packets, sizes, eps);
                                   }})) {}

ICEBind::~ICEBind() {
  (void)Close();
}

// Decided before any text is built: an unregistered sender of bulk data
// must not cost a formatted line per packet.
void ICEBind::warnActivity(const AddrPort& ep) {
  {
    std::lock_guard l(warnMu_);
    const MonoTime now = clock_.Now();
    if (lastWarn_ && now - *lastWarn_ < kActivityWarnEvery) return;
    lastWarn_ = now;
  }
  logging::Warn("{}", wireguard::ActivityRecorder::NoPeerWarning(ep));
}

Result<wireguard::BindOpenResult> ICEBind::Open(uint16_t port) {
  if (!relayedReady_) return Fail(Error("relayed queue: no eventfd"));
  std::vector<std::function<void()>> room;
  {
    std::lock_guard l(recvMu_);
    stopped_ = false;
    room.swap(roomWaiters_);
  }
  for (auto& fn : room) fn();
  auto r = std_->Open(port);
  if (!r) return r;
  // The sockets' receive function reads the relayed queue too; those who
  // wait for room in it are told once it has returned, with no lock held.
  for (auto& receive : r->receivers) {
    receive = [this, receive = std::move(receive)](auto packets, auto sizes, auto eps) {
      auto n = receive(packets, sizes, eps);
      std::vector<std::function<void()>> due;
      {
        std::lock_guard l(recvMu_);
        due.swap(roomDue_);
      }
      for (auto& fn : due) fn();
      return n;
    };
  }
  return r;
}

void ICEBind::signalRelayed() {
  const uint64_t one = 1;
  // Fails only when the counter is at its limit: readable all the same.
  (void)!::write(relayedReady_.Get(), &one, sizeof one);
}

wireguard::ReceiveFilter ICEBind::v4Filter(const wireguard::BindSocket& sock) {
  std::shared_ptr<UniversalUDPMuxDefault> mux;
  {
    std::lock_guard l(iceMuxMu_);
    // The mux writes through its own descriptor of the same socket, so that
    // the bind keeps owning (and closing) the one it reads.
    std::shared_ptr<directnet::PacketSocket> wrapped;
    const int fd = ::fcntl(sock.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      logging::Error("ICE mux: duplicate shared socket: {}", Error::FromErrno(errno, "dup"));
    } else {
      wrapped = directnet::WrapPacketConn(std::make_unique<directnet::UDPSocket>(Fd(fd)));
    }
    if (wrapped) {
      UniversalUDPMuxParams p;
      p.UDPConn = std::move(wrapped);
      p.Net = net_;
      p.FilterFn = routeFilter_;
      p.WGAddress = wgAddr_;
      p.Clock = &clock_;
      iceMux_ = std::make_shared<UniversalUDPMuxDefault>(std::move(p));
      mux = iceMux_;
    }
  }
  return [this, mux](std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                     std::span<const wireguard::Endpoint> eps) {
    for (size_t i = 0; i < packets.size(); ++i) {
      const std::span<const uint8_t> p = packets[i].first(sizes[i]);
      if (hasCookie(p)) {
        // STUN never reaches WireGuard, whether it decodes or not.
        if (mux) {
          mux->HandleSTUNMessage(p, eps[i].dst);
        } else {
          logging::Warn("bind: STUN packet not handled");
        }
        sizes[i] = 0;
        continue;
      }
      if (wireguard::ActivityRecorder::IsActivity(p.data(), p.size())) activity_->MarkSeen(eps[i].dst);
    }
  };
}

size_t ICEBind::readRelayed(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                            std::span<wireguard::Endpoint> eps) {
  std::unique_lock l(recvMu_);
  // As many as the batch holds, copied under the lock: the proxies' pumps
  // only wait for it when the queue is full.
  size_t taken = 0;
  for (; taken < packets.size() && recvCount_ > 0; ++taken) {
    RecvMessage& m = recvRing_[recvHead_];
    const size_t n = std::min(m.Buffer.size(), packets[taken].size());
    std::copy_n(m.Buffer.data(), n, packets[taken].begin());
    sizes[taken] = n;
    eps[taken] = wireguard::Endpoint{m.Endpoint, {}, 0};
    if (wireguard::ActivityRecorder::IsActivity(m.Buffer.data(), m.Buffer.size())) activity_->MarkSeen(m.Endpoint);
    m.Buffer = {};
    recvHead_ = (recvHead_ + 1) % recvRing_.size();
    --recvCount_;
  }
  if (recvCount_ == 0) {
    // Empty: the next packet signals again (a signal of one queued since
    // is only an empty read).
    uint64_t count;
    (void)!::read(relayedReady_.Get(), &count, sizeof count);
  }
  if (taken == 0) return 0;
  roomDue_.insert(roomDue_.end(), std::make_move_iterator(roomWaiters_.begin()),
                  std::make_move_iterator(roomWaiters_.end()));
  roomWaiters_.clear();
  l.unlock();
  recvCv_.notify_all();
  return taken;
}

Result<void> ICEBind::SendRelayed(const Context& ctx, RecvMessage msg) {
  std::unique_lock l(recvMu_);
  if (recvCount_ == recvRing_.size() && !stopped_) {
    // Registered only when it has to wait: the common case takes no
    // registration per packet.
    l.unlock();
    DoneRegistration reg = ctx.OnDone([this] {
      std::lock_guard ll(recvMu_);
      recvCv_.notify_all();
    });
    l.lock();
    // A closed bind reads nothing more: a relay pump waiting here would wait
    // forever (and hold up its proxy's Pause and Work).
    recvCv_.wait(l, [&] { return recvCount_ < recvRing_.size() || stopped_ || ctx.Done(); });
  }
  if (stopped_) return Fail(wireguard::ErrBindClosed);
  if (recvCount_ == recvRing_.size()) {
    if (auto e = ctx.Err()) return Fail(*e);
    return Fail(ErrCanceled);
  }
  recvRing_[(recvHead_ + recvCount_) % recvRing_.size()] = std::move(msg);
  const bool wasEmpty = recvCount_++ == 0;
  l.unlock();
  if (wasEmpty) signalRelayed();
  return {};
}

bool ICEBind::TrySendRelayed(RecvMessage& msg, const std::function<void()>& onRoom) {
  std::unique_lock l(recvMu_);
  if (stopped_ || recvCount_ == recvRing_.size()) {
    roomWaiters_.push_back(onRoom);
    return false;
  }
  recvRing_[(recvHead_ + recvCount_) % recvRing_.size()] = std::move(msg);
  const bool wasEmpty = recvCount_++ == 0;
  l.unlock();
  if (wasEmpty) signalRelayed();
  return true;
}

bool ICEBind::OfferRelayed(const AddrPort& from, std::span<const uint8_t> packet) {
  // The buffer is taken before recvMu_, whose holder may return buffers to
  // the pool.
  wireguard::PooledBuffer buf = relayedPool_.Get();
  const size_t n = std::min(packet.size(), kRelayedPacketSize);
  std::copy_n(packet.begin(), n, buf.data());
  buf.set_size(n);
  std::unique_lock l(recvMu_);
  if (stopped_ || recvCount_ == recvRing_.size()) {
    l.unlock();
    relayedReceiveDrops_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  recvRing_[(recvHead_ + recvCount_) % recvRing_.size()] = RecvMessage{from, std::move(buf)};
  const bool wasEmpty = recvCount_++ == 0;
  l.unlock();
  if (wasEmpty) signalRelayed();
  return true;
}

Result<void> ICEBind::Close() {
  {
    std::lock_guard l(recvMu_);
    if (stopped_) return {};
    stopped_ = true;
    // A reopened bind must not deliver a stale packet.
    for (; recvCount_ > 0; --recvCount_) {
      recvRing_[recvHead_].Buffer = {};
      recvHead_ = (recvHead_ + 1) % recvRing_.size();
    }
    recvCv_.notify_all();
  }
  {
    // The old mux stays for whoever holds it, but its socket is gone with the bind's.
    std::lock_guard l(iceMuxMu_);
    if (iceMux_) (void)iceMux_->GetSharedConn()->Close();
  }
  return std_->Close();
}

Result<void> ICEBind::Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::Endpoint& endpoint) {
  std::shared_ptr<RelayedConn> relay;
  {
    std::lock_guard l(relayConnsMu_);
    if (auto it = relayConns_.find(endpoint.dst.Addr().Unmap()); it != relayConns_.end()) relay = it->second;
  }
  if (!relay) return std_->Send(bufs, endpoint);
  // Never waits on the relay: what it refuses is dropped, counted here and,
  // through ErrSendDropped, against the peer by the device.
  bool dropped = false;
  for (const auto& b : bufs) {
    if (!relay->Write(b)) {
      relayedDrops_.fetch_add(1, std::memory_order_relaxed);
      dropped = true;
    }
  }
  if (dropped) return Fail(wireguard::ErrSendDropped);
  return {};
}

void ICEBind::SetEndpoint(const IPAddr& addr, std::shared_ptr<RelayedConn> conn) {
  std::lock_guard l(relayConnsMu_);
  relayConns_[addr.Unmap()] = std::move(conn);
}

void ICEBind::RemoveEndpoint(const IPAddr& addr, const std::shared_ptr<RelayedConn>& conn) {
  std::lock_guard l(relayConnsMu_);
  if (auto it = relayConns_.find(addr.Unmap()); it != relayConns_.end() && it->second == conn) relayConns_.erase(it);
}

Result<std::shared_ptr<UniversalUDPMuxDefault>> ICEBind::GetICEMux() {
  std::lock_guard l(iceMuxMu_);
  if (!iceMux_) return Fail("ICE mux not ready: WireGuard has not opened the bind yet");
  return iceMux_;
}

}  // namespace vl::tunnel::wgbind
