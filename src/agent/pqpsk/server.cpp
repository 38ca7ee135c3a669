// The exchange's UDP server, the key sink that writes WireGuard, and the
// engine's manager (see pqpsk.h).
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "agent/pqpsk/pqpsk.h"
#include "platform/core/rand.h"
#include "platform/core/text.h"
#include "platform/cryptobox/cryptobox.h"
#include "platform/logging/logging.h"

namespace vl::pqpsk {
namespace {

// Size of the receive buffer; recvmsg cuts a longer datagram to this length and the rest of it is
// lost.
constexpr size_t kMaxDatagram = 4096;

// Binds `address` (all local addresses when none). The tunnel address is
// bound before the tunnel interface carries it, so it may be one the host
// does not have yet.
Result<Fd> bindUDP(const std::optional<IPAddr>& address, uint16_t port) {
  // Non-blocking, because onReadable reads until the socket is empty and ends on EAGAIN; a
  // blocking socket would hold a worker there.
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return Fail(Error::FromErrno(errno, "open UDP socket"));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (address) {
    // Only an IPv4 address gets past this check. Its four bytes are copied as they stand, since
    // they are already in network order, unlike INADDR_ANY, which goes through htonl.
    const IPAddr ip = address->Unmap();
    if (!ip.Is4()) return Fail(fmt::format("the post-quantum key server needs an IPv4 address, not {}", ip.String()));
    std::memcpy(&sa.sin_addr, ip.data(), 4);
    const int on = 1;
    // Without this the bind fails with EADDRNOTAVAIL while the tunnel address is not on the host.
    if (::setsockopt(fd.Get(), IPPROTO_IP, IP_FREEBIND, &on, sizeof(on)) != 0) {
      return Fail(Error::FromErrno(errno, "allow binding an address the host does not have yet"));
    }
    // Each datagram says the interface it came in on.
    if (::setsockopt(fd.Get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0) {
      return Fail(Error::FromErrno(errno, "ask for the arrival interface of datagrams"));
    }
  }
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    // The errno travels in the error: Manager::Run uses it to tell a port that was taken, which is
    // worth another pick, from failures that are not.
    return Fail(Error::FromErrno(errno, fmt::format("bind UDP port {}", port)));
  }
  return fd;
}

// The index of the interface `name` in the namespace of the socket `fd`;
// 0 when there is none (yet).
int ifaceIndex(int fd, const std::string& name) {
  ifreq ifr{};
  // A name that fills ifr_name is refused so that the zeroed struct still ends it with a NUL: with
  // the 16-byte field, 15 characters fit and 16 do not.
  if (name.empty() || name.size() >= sizeof(ifr.ifr_name)) return 0;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, SIOCGIFINDEX, &ifr) != 0) return 0;
  return ifr.ifr_ifindex;
}

// Reads back the port that was really bound, in host order. After a bind to port 0 the kernel has
// chosen it, so the requested number says nothing. Returns 0 if the socket cannot be asked.
uint16_t localPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

}  // namespace

// ---------------------------------------------------------------------------
// Server

struct Server::Private : std::enable_shared_from_this<Private> {
  // Members are initialised in the order they are declared, not the order written here. ifaceIdx
  // is looked up through fd and ifaceName, so both must stay declared before it.
  Private(StaticKeyPair own, Timings t, std::shared_ptr<KeySink> s, Deps d, Fd f, std::string iface)
      : clock(d.clock ? *d.clock : SystemClock::Get()),
        poller(d.poller ? *d.poller : Poller::Shared()),
        exchange(std::move(own), t),
        sink(std::move(s)),
        fd(std::move(f)),
        ifaceName(std::move(iface)),
        ifaceIdx(ifaceIndex(fd.Get(), ifaceName)),
        strand(d.executor ? *d.executor : WorkerPool::Shared()) {}

  // On the strand from here on.
  void onReadable() {
    std::array<uint8_t, kMaxDatagram> buf;
    // Drains the socket in one go, then rearms and flushes once, so the answers to a whole batch
    // leave together.
    for (;;) {
      sockaddr_storage ss{};
      // Aligned because the CMSG macros read cmsghdr structs straight from these bytes. It and msg
      // are set up anew for each datagram, since recvmsg overwrites the lengths with what it used.
      alignas(cmsghdr) std::array<uint8_t, CMSG_SPACE(sizeof(in_pktinfo))> control{};
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_name = &ss;
      msg.msg_namelen = sizeof(ss);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      ssize_t n = ::recvmsg(fd.Get(), &msg, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // EAGAIN, or an error the next readiness reports again
      }
      if (!fromTunnel(msg)) {
        const uint64_t dropped = notFromTunnel.fetch_add(1, std::memory_order_relaxed) + 1;
        // True for powers of two, so drops 1, 2, 4, 8 and so on are logged: 8 & 7 is 0, but 6 & 5
        // is 4. A steady stream of stray datagrams thus adds few log lines, while the counter
        // still takes in each one.
        if ((dropped & (dropped - 1)) == 0) {
          logging::Debug("post-quantum key server: {} datagrams dropped that came in on another interface than {}",
                         dropped, Quote(ifaceName));
        }
        continue;
      }
      // n may be 0: an empty datagram is passed on as well, and the exchange counts it as dropped.
      exchange.Receive(FromSockaddr(ss, msg.msg_namelen, ZoneForm::Index),
                       std::span<const uint8_t>(buf.data(), size_t(n)), clock.Now());
    }
    // The watch reports nothing more until it is armed again, so every way out of the loop has to
    // come through here.
    watch.Rearm();
    flush();
  }

  // Whether the datagram came in on the tunnel interface. The index is looked
  // up again when it does not match: the interface may have come up, or been
  // made again, since the last look.
  bool fromTunnel(const msghdr& msg) {
    int arrived = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof(info));
        arrived = info.ipi_ifindex;
      }
    }
    // Without packet info the origin is unknown and the datagram is refused. This test must come
    // before the comparison: ifaceIdx is 0 while the interface does not exist, and 0 would match
    // it.
    if (arrived == 0) return false;
    if (arrived == ifaceIdx) return true;
    // Say the interface had index 7 and was made again as 9: a datagram with 9 misses the stored
    // 7, the lookup returns 9, and it is accepted. Later ones match at once.
    ifaceIdx = ifaceIndex(fd.Get(), ifaceName);
    return arrived == ifaceIdx;
  }

  // Carries out what the exchange has queued: key events to the sink, datagrams to the socket, and
  // the next deadline to the timer. It has to follow each call that may change the exchange, which
  // is why onReadable, post and the timer all end with it.
  void flush() {
    // Keys first: the responder holds the new key before its Ack leaves.
    for (auto& e : exchange.TakeKeyEvents()) {
      if (e.key) {
        sink->HandshakeCompleted(e.id, *e.key);
        // Wipes this loop's copy of the key; a sink that needs it later has to have made its own,
        // as Handler does in Target.
        OPENSSL_cleanse(e.key->data(), e.key->size());
      } else if (e.confirmed) {
        sink->HandshakeConfirmed(e.id);
      } else {
        sink->HandshakeExpired(e.id);
      }
    }
    for (const auto& d : exchange.TakeDatagrams()) {
      sockaddr_storage ss{};
      socklen_t len = ToSockaddr(d.to, ss, AF_INET);
      // A datagram that cannot go now is lost; the exchange repeats it.
      if (len == 0 || ::sendto(fd.Get(), d.bytes.data(), d.bytes.size(), MSG_NOSIGNAL,
                               reinterpret_cast<sockaddr*>(&ss), len) < 0) {
        ++sendFailures;
      }
    }
    auto next = exchange.NextDeadline();
    if (!next) {
      timer.Stop();
      armed.reset();
      return;
    }
    // The timer already waits for this very deadline, so it is left alone rather than set again
    // after each datagram.
    if (armed == next) return;
    armed = next;
    timer = clock.PostAfter(*next - clock.Now(), strand, [w = weak_from_this()] {
      if (auto s = w.lock()) {
        // The timer has fired, so nothing is pending now. If armed kept its value and the exchange
        // still named the same deadline, flush would return early and no timer would run again.
        s->armed.reset();
        s->exchange.Tick(s->clock.Now());
        s->flush();
      }
    });
  }

  // The way in from other threads: the exchange has no lock here and is touched on the strand
  // alone. The weak pointer keeps queued work from prolonging the server's life; if the server is
  // gone, fn is skipped.
  template <typename F>
  void post(F fn) {
    strand.Post([w = weak_from_this(), fn = std::move(fn)]() mutable {
      if (auto s = w.lock()) {
        fn(*s);
        s->flush();
      }
    });
  }

  // The clock and the poller are references, not owned: those passed in through Deps must outlive
  // the server.
  Clock& clock;
  Poller& poller;
  Exchange exchange;
  std::shared_ptr<KeySink> sink;
  Fd fd;
  PollWatch watch;
  Timer timer;
  // The deadline the timer is set for; empty when no timer is pending.
  std::optional<MonoTime> armed;
  uint64_t sendFailures = 0;
  const std::string ifaceName;
  int ifaceIdx;  // 0 while the interface does not exist
  // Atomic because it is counted on the strand and read from other threads by
  // Server::NotFromTunnel.
  std::atomic<uint64_t> notFromTunnel{0};
  // Last: closed first.
  Strand strand;
};

Server::Server(std::shared_ptr<Private> p, uint16_t port) : p_(std::move(p)), port_(port) {}

Result<std::shared_ptr<Server>> Server::Start(StaticKeyPair own, const IPAddr& address, std::string ifaceName,
                                              uint16_t port, std::shared_ptr<KeySink> sink, Timings timings,
                                              Deps deps) {
  auto fd = bindUDP(address, port);
  if (!fd) return Fail(fd.error());
  // Has to be read before fd is moved into Private on the next line.
  const uint16_t bound = localPort(fd->Get());
  auto p = std::make_shared<Private>(std::move(own), timings, std::move(sink), deps, std::move(*fd),
                                     std::move(ifaceName));
  // Watched with no events until the watch is stored: a datagram already
  // waiting would otherwise run the handler, whose Rearm needs the watch,
  // before it is there, and the socket would never be reported again.
  auto watch = p->poller.Watch(
      p->fd.Get(), p->strand,
      [w = std::weak_ptr<Private>(p)](uint32_t) {
        // Private owns the watch, so a strong pointer in the watch's callback would be a cycle
        // that keeps both alive.
        if (auto s = w.lock()) s->onReadable();
      },
      0);
  if (!watch) return Fail(Wrap("watch the post-quantum key server's socket", watch.error()));
  p->watch = std::move(*watch);
  p->watch.Rearm();
  return std::make_shared<Server>(std::move(p), bound);
}

Server::~Server() { Close(); }

uint64_t Server::NotFromTunnel() const { return p_->notFromTunnel.load(std::memory_order_relaxed); }

Result<PeerID> Server::AddPeer(std::span<const uint8_t> publicKey, const std::optional<Key>& psk,
                               const IPAddr& address, const std::optional<AddrPort>& endpoint) {
  // A trial encapsulation, used only to check the key; its result is thrown away. The check is
  // made here because the real registration runs later on the strand, where its outcome can no
  // longer reach the caller.
  if (auto probe = mlkem::Encapsulate(publicKey); !probe) return Fail(Wrap("peer post-quantum key", probe.error()));
  const PeerID id = PeerIDOf(publicKey);
  {
    std::lock_guard l(mu_);
    if (closed_) return Fail("the post-quantum key server is closed");
    // This set mirrors the registrations under mu_, so RemovePeer can answer at once whether an id
    // is known without waiting for the strand.
    registered_.insert(id);
  }
  // The key bytes are copied because the caller's span may be gone by the time the strand runs
  // this.
  p_->post([key = std::vector<uint8_t>(publicKey.begin(), publicKey.end()), psk, address, endpoint](Private& s) {
    (void)s.exchange.AddPeer(key, psk, address, endpoint, s.clock.Now());
  });
  return id;
}

Result<void> Server::RemovePeer(const PeerID& id) {
  {
    std::lock_guard l(mu_);
    if (registered_.erase(id) == 0) return Fail("no such post-quantum peer");
  }
  p_->post([id](Private& s) { (void)s.exchange.RemovePeer(id); });
  return {};
}

void Server::Initiate(const PeerID& id) {
  p_->post([id](Private& s) { s.exchange.Initiate(id, s.clock.Now()); });
}

void Server::Close() {
  {
    std::lock_guard l(mu_);
    // Makes a second call harmless: Manager::Close closes the server, and the destructor then does
    // so again.
    if (closed_) return;
    closed_ = true;
    registered_.clear();
  }
  // No handler runs once the strand is closed; then the watch and the timer
  // can go from here.
  p_->strand.Close();
  p_->watch.Cancel();
  p_->timer.Stop();
}

// ---------------------------------------------------------------------------
// Handler

Handler::Handler(std::optional<Key> basePSK, std::string ifaceName, std::shared_ptr<KeyWriter> writer)
    : ifaceName_(std::move(ifaceName)), basePSK_(basePSK.value_or(Key{})), writer_(std::move(writer)) {}

void Handler::AddPeer(const PeerID& id, const std::string& ifaceName, const std::string& wgKey) {
  std::lock_guard l(mu_);
  // A registration follows a path switch, which writes the initial key
  // again: the next key is a first one.
  targets_[id] = Target{ifaceName, wgKey, false};
}

void Handler::RemovePeer(const PeerID& id) {
  std::lock_guard l(mu_);
  // Once the target is gone, applyKey and HandshakeConfirmed ignore events for this id, so a key
  // still on its way is not written.
  if (auto it = targets_.find(id); it != targets_.end()) {
    OPENSSL_cleanse(it->second.last.data(), it->second.last.size());
    targets_.erase(it);
  }
}

void Handler::HandshakeCompleted(const PeerID& id, const Key& key) {
  logging::Debug("post-quantum handshake completed");
  applyKey(id, key);
}

// Replaces the expired key by a random one that the peer does not know. WireGuard handshakes with
// that peer then fail until an exchange completes and both sides hold the same key again.
void Handler::HandshakeExpired(const PeerID& id) {
  Key key;
  CryptoRand::Fill(std::span<uint8_t>(key));
  logging::Debug("post-quantum handshake expired");
  applyKey(id, key);
  OPENSSL_cleanse(key.data(), key.size());
}

// Updates the target under mu_ but calls the writer with the lock released, so a slow device write
// does not hold up AddPeer or RemovePeer.
void Handler::applyKey(const PeerID& id, const Key& key) {
  std::string wgKey;
  bool first = false;
  {
    std::lock_guard l(mu_);
    auto it = targets_.find(id);
    if (it == targets_.end()) return;
    wgKey = it->second.wgKey;
    // With keys k1 and then k2: k1 finds pqKeyApplied false, so first and restartPending become
    // true and the confirmation restarts the session. k2 finds it true, nothing is pending, and
    // its confirmation does nothing.
    first = !it->second.pqKeyApplied;
    it->second.pqKeyApplied = true;
    it->second.restartPending = first;
    it->second.last = key;
  }
  if (auto r = writer_->SetPresharedKey(wgKey, key, false); !r) {
    logging::Error("applying post-quantum key to WireGuard: {}", r.error().Message());
    std::lock_guard l(mu_);
    // A first key that was not written is undone, so that the next one counts as first and still
    // brings the restart. The target is looked up again because the peer may have been removed
    // while the lock was free.
    if (auto it = targets_.find(id); it != targets_.end() && first) {
      it->second.pqKeyApplied = false;
      it->second.restartPending = false;
    }
  }
}

void Handler::HandshakeConfirmed(const PeerID& id) {
  std::string wgKey;
  Key key;
  {
    std::lock_guard l(mu_);
    auto it = targets_.find(id);
    if (it == targets_.end() || !it->second.restartPending) return;
    // Cleared before the write, so another confirmation cannot restart the session a second time.
    it->second.restartPending = false;
    wgKey = it->second.wgKey;
    key = it->second.last;
  }
  logging::Debug("restarting the WireGuard session of peer {} to apply the first post-quantum key", wgKey);
  if (auto r = writer_->SetPresharedKey(wgKey, key, true); !r) {
    logging::Error("applying post-quantum key to WireGuard: {}", r.error().Message());
  }
  OPENSSL_cleanse(key.data(), key.size());
}

// ---------------------------------------------------------------------------
// Manager

Result<uint16_t> PickFreeUDPPort() {
  // The probe socket closes on return, so the port is only known to have been free a moment ago.
  // Manager::Run therefore allows for losing it before the real bind.
  auto fd = bindUDP(std::nullopt, 0);
  if (!fd) return Fail(Wrap("no free UDP port for the PSK server", fd.error()));
  return localPort(fd->Get());
}

// Each manager makes its own key pair, so the public key handed to peers, and the peer id derived
// from it, change with every new manager.
Manager::Manager(std::optional<Key> presharedKey, std::string ifaceName, IPAddr address,
                 std::shared_ptr<KeyWriter> writer, Deps deps)
    : keys_(GenerateStaticKeyPair()),
      fingerprint_(Fingerprint(keys_.publicKey)),
      basePSK_(presharedKey),
      ifaceName_(std::move(ifaceName)),
      address_(address),
      deps_(std::move(deps)),
      sink_(std::make_shared<Handler>(basePSK_, ifaceName_, std::move(writer))) {
  if (!deps_.pickPort) deps_.pickPort = PickFreeUDPPort;
}

Result<std::unique_ptr<Manager>> Manager::New(std::optional<Key> presharedKey, std::string ifaceName,
                                              IPAddr address, std::shared_ptr<KeyWriter> writer, Deps deps) {
  if (!address.Unmap().Is4()) {
    return Fail(fmt::format("the post-quantum key server needs the tunnel's IPv4 address, not {}",
                            Quote(address.String())));
  }
  std::unique_ptr<Manager> m(
      new Manager(presharedKey, std::move(ifaceName), address, std::move(writer), std::move(deps)));
  logging::Debug("new post-quantum keys ready, public key fingerprint {}", m->fingerprint_);
  return m;
}

Manager::~Manager() { Close(); }

Result<void> Manager::Run() {
  std::optional<Error> last;
  // At least one attempt is made even if bindTries is 0 or less. That also ensures `last` holds an
  // error when the loop ends without a server.
  for (int attempt = 0; attempt < std::max(1, deps_.bindTries); ++attempt) {
    auto port = deps_.pickPort();
    if (!port) {
      logging::Error("no free UDP port for the post-quantum key server: {}", port.error().Message());
      return Fail(port.error());
    }
    // keys_ and sink_ are passed as copies, so both are still there for the next attempt.
    auto server = Server::Start(keys_, address_, ifaceName_, *port, sink_, deps_.timings, deps_.server);
    if (server) {
      std::lock_guard l(mu_);
      server_ = *server;
      port_ = server_->Port();
      logging::Info("post-quantum key server is up on UDP port {} of {}", port_, address_.String());
      return {};
    }
    last = server.error();
    // Another program took the port between the pick and the bind.
    if (!Is(*last, std::errc::address_in_use)) break;
    logging::Warn("UDP port {} was taken before the post-quantum key server bound it, picking another", *port);
  }
  return Fail(*last);
}

void Manager::Close() {
  std::shared_ptr<Server> server;
  {
    std::lock_guard l(mu_);
    // Leaves server_ null, which makes a second Close do nothing and later OnConnected calls
    // return early.
    server = std::move(server_);
    peerIDs_.clear();
  }
  // Outside mu_: closing waits for a key write that may be running.
  if (server) server->Close();
}

std::vector<uint8_t> Manager::GetPubKey() const { return {keys_.publicKey.begin(), keys_.publicKey.end()}; }

uint16_t Manager::Port() const {
  std::lock_guard l(mu_);
  return port_;
}

void Manager::OnConnected(const std::string& wgKey, const std::vector<uint8_t>& pqKey, const std::string& overlayIP,
                          const std::string& pqAddr) {
  // Held to the end, so that the server, the sink and peerIDs_ change together as seen by
  // OnDisconnected.
  std::lock_guard l(mu_);
  if (pqKey.empty()) {
    logging::Warn("peer {} has no post-quantum key, keeping the static preshared key", wgKey);
    return;
  }
  if (!server_) return;
  logging::Debug("peer post-quantum key fingerprint {}, local {}", Fingerprint(pqKey), fingerprint_);

  auto fail = [&](const std::string& what, const Error& err) {
    logging::Error("adding post-quantum peer failed: {}", Wrap(what, err).Message());
  };
  // Its messages are taken only from its overlay address.
  auto ip = IPAddr::Parse(overlayIP);
  if (!ip) return fail("resolve PSK peer endpoint", ip.error());
  // Stays empty unless the local key is the greater one. Without an endpoint the exchange only
  // answers, so the responder does not even parse pqAddr and a malformed one does no harm there.
  std::optional<AddrPort> endpoint;
  // The greater key initiates (byte-wise; a proper prefix is smaller).
  if (std::lexicographical_compare(pqKey.begin(), pqKey.end(), keys_.publicKey.begin(), keys_.publicKey.end())) {
    const auto colon = pqAddr.rfind(':');
    uint16_t port = 0;
    const char* first = pqAddr.data() + (colon == std::string::npos ? 0 : colon + 1);
    const char* last = pqAddr.data() + pqAddr.size();
    auto [end, ec] = std::from_chars(first, last, port);
    if (colon == std::string::npos || ec != std::errc() || end != last || port == 0) {
      return fail("parse PSK server address", Error(fmt::format("invalid address {}", Quote(pqAddr))));
    }
    endpoint = AddrPort(*ip, port);
  }
  auto id = server_->AddPeer(pqKey, basePSK_, *ip, endpoint);
  if (!id) {
    logging::Error("adding post-quantum peer failed: {}", id.error().Message());
    return;
  }
  if (auto k = cryptobox::ParseKey(wgKey); !k) {
    logging::Error("adding post-quantum peer failed: {}", k.error().Message());
    return;
  }
  sink_->AddPeer(*id, ifaceName_, wgKey);
  peerIDs_[wgKey] = *id;
}

void Manager::OnDisconnected(const std::string& wgKey) {
  std::lock_guard l(mu_);
  auto it = peerIDs_.find(wgKey);
  if (it == peerIDs_.end()) return;
  if (!server_) {
    peerIDs_.erase(it);
    return;
  }
  if (auto r = server_->RemovePeer(it->second); r) {
    // The server removes the peer later, on its strand; taking the target away now means a key
    // completed before then is no longer written.
    sink_->RemovePeer(it->second);
  } else {
    logging::Error("removing post-quantum peer failed: {}", r.error().Message());
  }
  // Forgotten even when the server did not know the id, so a repeated disconnect finds nothing.
  peerIDs_.erase(it);
}

}  // namespace vl::pqpsk
