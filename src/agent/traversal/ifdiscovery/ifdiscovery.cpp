#include "agent/traversal/ifdiscovery/ifdiscovery.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/core/fd.h"
#include "platform/core/poller.h"
#include "platform/logging/logging.h"
#include "platform/tlsconf/tlsconf.h"

namespace vl::traversal::ifdiscovery {
namespace {

// getifaddrs gives no lengths: each address is as long as its family says.
std::optional<IPAddr> toIP(const sockaddr* sa, std::string_view ifname) {
  if (sa == nullptr) return std::nullopt;
  const socklen_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  const AddrPort ap = FromSockaddr(sa, len);
  if (!ap.IsValid()) return std::nullopt;
  const IPAddr& ip = ap.Addr();
  return ip.WithZone(ip.IsLinkLocalUnicast() ? std::string(ifname) : std::string());
}

int maskBits(const sockaddr* sa) {
  if (sa == nullptr) return -1;
  int bits = 0;
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (sa->sa_family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    n = 4;
  } else if (sa->sa_family == AF_INET6) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    n = 16;
  }
  for (size_t i = 0; i < n; ++i) bits += std::popcount(p[i]);
  return bits;
}

}  // namespace

Result<std::vector<ice::Interface>> HostInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Error::FromErrno(errno, "list interfaces"));
  std::vector<ice::Interface> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    const std::string name = a->ifa_name;
    auto it = std::find_if(out.begin(), out.end(), [&](const ice::Interface& i) { return i.name == name; });
    if (it == out.end()) {
      ice::Interface i;
      i.name = name;
      i.index = static_cast<int>(if_nametoindex(a->ifa_name));
      i.up = (a->ifa_flags & IFF_UP) != 0;
      i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(i));
      it = out.end() - 1;
    }
    if (auto ip = toIP(a->ifa_addr, name)) {
      const int bits = maskBits(a->ifa_netmask);
      it->addrs.emplace_back(*ip, bits < 0 ? ip->BitLen() : bits);
    }
  }
  freeifaddrs(list);
  return out;
}

WireGuardLookup UAPILookup(std::string dir, std::string sysfs) {
  return [dir = std::move(dir), sysfs = std::move(sysfs)](std::string_view name) -> Result<bool> {
    struct stat st {};
    const bool haveDir = ::stat(dir.c_str(), &st) == 0;
    const bool haveSysfs = ::stat(sysfs.c_str(), &st) == 0;
    if (!haveDir && !haveSysfs) return Fail(fmt::format("neither {} nor {} can be read", dir, sysfs));
    if (haveDir) {
      const std::string path = fmt::format("{}/{}.sock", dir, name);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      if (path.size() < sizeof(sa.sun_path)) {
        std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        // Never waits: a listener whose queue is full (its owner busy or
        // stuck, or this very process) answers EAGAIN at once, and a
        // listener is all this asks about. A blocking connect would park
        // the caller's thread until the owner accepts.
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd && (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 || errno == EAGAIN)) {
          return true;
        }
      }
    }
    if (haveSysfs) {
      std::ifstream uevent(fmt::format("{}/{}/uevent", sysfs, name));
      std::string line;
      while (std::getline(uevent, line)) {
        if (line == "DEVTYPE=wireguard") return true;
      }
    }
    return false;
  };
}

std::function<bool(std::string_view)> InterfaceFilter(std::vector<std::string> denyList, WireGuardLookup lookup) {
  return [denyList = std::move(denyList), lookup = std::move(lookup)](std::string_view name) {
    if (name.starts_with("lo")) return false;
    for (const std::string& prefix : denyList) {
      if (name.starts_with(prefix)) return false;
    }
    if (!lookup) return true;
    auto found = lookup(name);
    if (!found) {
      logging::Debug("interface filter: WireGuard control is unavailable, allowing {}: {}", name, found.error());
      return true;
    }
    return !*found;
  };
}

// ---------------------------------------------------------------------------
// Net

Net::Net(std::function<bool(std::string_view)> filter, Options opts)
    : opts_(std::move(opts)), allow_(std::move(filter)), clock_(opts_.clock ? opts_.clock : &SystemClock::Get()) {}

Net::Made Net::New(std::vector<std::string> denyList, Options opts) {
  auto filter = InterfaceFilter(std::move(denyList), opts.wireGuard);
  std::shared_ptr<Net> net(new Net(std::move(filter), std::move(opts)));
  auto r = net->UpdateInterfaces();
  return Made{net, r ? std::nullopt : std::optional<Error>(r.error())};
}

Net::Made Net::NewUnfiltered(Options opts) {
  std::shared_ptr<Net> net(new Net(nullptr, std::move(opts)));
  auto r = net->UpdateInterfaces();
  return Made{net, r ? std::nullopt : std::optional<Error>(r.error())};
}

Result<void> Net::refreshLocked() {
  auto all = opts_.lister();
  if (!all) return Fail(all.error());
  std::vector<ice::Interface> kept;
  for (ice::Interface& i : *all) {
    if (!allow_ || allow_(i.name)) kept.push_back(std::move(i));
  }
  cached_ = std::move(kept);
  refreshedAt_ = clock_->Now();
  return {};
}

Result<void> Net::UpdateInterfaces() {
  std::lock_guard l(lock_);
  return refreshLocked();
}

Result<std::vector<ice::Interface>> Net::Interfaces() {
  std::lock_guard l(lock_);
  if (!refreshedAt_ || clock_->Now() - *refreshedAt_ >= kInterfaceCacheTTL) {
    if (auto r = refreshLocked(); !r) return Fail(Wrap("update interfaces", r.error()));
  }
  return cached_;
}

Result<ice::Interface> Net::InterfaceByIndex(int index) const {
  std::lock_guard l(lock_);
  for (const ice::Interface& i : cached_) {
    if (i.index == index) return i;
  }
  return Fail(
      Error::Wrapping(fmt::format("{}: index={}", ErrInterfaceNotFound.Message(), index), ErrInterfaceNotFound));
}

Result<ice::Interface> Net::InterfaceByName(std::string_view name) const {
  std::lock_guard l(lock_);
  for (const ice::Interface& i : cached_) {
    if (i.name == name) return i;
  }
  return Fail(Error::Wrapping(fmt::format("{}: {}", ErrInterfaceNotFound.Message(), name), ErrInterfaceNotFound));
}

Result<std::shared_ptr<ice::PacketSocket>> Net::ListenUDP(const AddrPort& local) {
  const std::string_view network = local.Addr().Unmap().Is4() ? "udp4" : "udp6";
  auto s = directnet::ListenUDP(network, AddrPort(local.Addr().Unmap(), local.Port()));
  if (!s) return Fail(s.error());
  return AdaptPacketSocket(std::move(*s));
}

Result<std::shared_ptr<ice::PacketSocket>> Net::DialTCP(const Context& ctx, const AddrPort& remote) {
  auto c = directnet::NewDialer().DialContext(ctx, "tcp", remote.String());
  if (!c) return Fail(c.error());
  return AdaptStream(std::move(*c));
}

Result<std::shared_ptr<ice::PacketSocket>> Net::DialTLS(const Context& ctx, const AddrPort& remote,
                                                        const std::string& serverName) {
  auto c = directnet::NewDialer().DialContext(ctx, "tcp", remote.String());
  if (!c) return Fail(c.error());
  return AdaptTLSStream(ctx, std::move(*c), serverName, tlsconf::ClientTLSConfig());
}

void Net::DialTCPAsync(const Context& ctx, const AddrPort& remote, Executor& ex, StreamDone done) {
  DialStreamAsync(ctx, remote, std::nullopt, ex, std::move(done));
}

void Net::DialTLSAsync(const Context& ctx, const AddrPort& remote, const std::string& serverName, Executor& ex,
                       StreamDone done) {
  DialStreamAsync(ctx, remote, serverName, ex, std::move(done));
}

void DialStreamAsync(const Context& ctx, const AddrPort& server, std::optional<std::string> tlsServerName,
                     Executor& ex, ice::Net::StreamDone done) {
  if (!tlsServerName) {
    return directnet::NewDialer().DialAsync(ctx, "tcp", server.String(), ex,
                                            [done = std::move(done)](Result<std::unique_ptr<directnet::NetConn>> c) {
                                              if (!c) return done(Fail(c.error()));
                                              done(AdaptStream(std::move(*c)));
                                            });
  }
  auto connected = [ctx, serverName = std::move(*tlsServerName), &ex,
                    done = std::move(done)](Result<std::unique_ptr<directnet::NetConn>> c) {
    if (!c) return ex.Post([done, err = c.error()] { done(Fail(err)); });
    // The handshake blocks briefly (bounded by `ctx`): on the blocking pool.
    auto conn = std::make_shared<std::unique_ptr<directnet::NetConn>>(std::move(*c));
    auto job = [ctx, serverName, &ex, done, conn] {
      auto box = std::make_shared<Result<std::shared_ptr<ice::PacketSocket>>>(
          AdaptTLSStream(ctx, std::move(*conn), serverName, tlsconf::ClientTLSConfig()));
      ex.Post([done, box] { done(std::move(*box)); });
    };
    if (!BlockingPool::Shared().TryPost(std::move(job))) ex.Post([done] { done(Fail(ErrPoolFull)); });
  };
  directnet::NewDialer().DialAsync(ctx, "tcp", server.String(), WorkerPool::Shared(), std::move(connected));
}

Result<std::vector<IPAddr>> Net::LookupHost(const Context& ctx, const std::string& host) {
  return directnet::LookupIP(ctx, host);
}

Result<std::unique_ptr<directnet::NetConn>> Net::Dial(const Context& ctx, std::string_view network,
                                                      std::string_view address) {
  return directnet::NewDialer().DialContext(ctx, network, address);
}

// ---------------------------------------------------------------------------
// Socket adapters

namespace {

// Consecutive read errors after which a reader gives up.
constexpr int kMaxReadErrors = 100;
// Reads in one handler before the socket is re-armed (and the strand yields).
constexpr int kReadsPerWake = 32;
// Bytes a stream keeps for the kernel when its send buffer is full; a frame
// that does not fit is refused (and the TURN client retransmits or gives up).
constexpr size_t kStreamBacklog = 256 * 1024;

// A context that has ended: the socket calls given it read or write what is
// ready and return at once instead of waiting.
const Context& noWait() {
  static const Context c = [] {
    auto r = Context::WithCancel(Context::Background());
    r.cancel();
    return r.ctx;
  }();
  return c;
}

bool wouldBlock(const Error& e) {
  return Is(e, ErrCanceled);
}

// Reads on the owner's executor when the shared poller reports the socket
// ready; no thread of its own. The descriptor stays open until the socket
// object goes (a posted read holds it), and the watch is cancelled before the
// socket closes.
class Adapter : public ice::PacketSocket, public std::enable_shared_from_this<Adapter> {
 public:
  void Start(Executor& ex, Receiver fn) override {
    std::lock_guard l(mu_);
    if (closed_ || fn_) return;
    fn_ = std::make_shared<Receiver>(std::move(fn));
    auto w = Poller::Shared().Watch(handle(), ex, [self = weak_from_this()](uint32_t events) {
      if (auto s = self.lock()) s->onReady(events);
    });
    if (!w) {
      logging::Error("ICE socket: cannot watch for packets: {}", w.error());
      return;
    }
    watch_ = std::move(*w);
  }

  void Close() override {
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
      fn_.reset();
      watch_.Cancel();
    }
    closeSocket();
  }

 protected:
  virtual Result<directnet::PacketSocket::ReadResult> readOne(std::span<uint8_t> buf) = 0;
  virtual void closeSocket() = 0;
  virtual int handle() const = 0;
  // Sends what waits for the kernel; false while some is left.
  virtual bool flushBacklog() { return true; }
  // True when a read could not go on until the socket is writable (a TLS
  // session that must send before it can read).
  virtual bool readWantsWritable() { return false; }

  // Asks for the next readiness: writable too while a backlog waits.
  void rearm(bool writable) {
    std::lock_guard l(mu_);
    if (!closed_) watch_.Rearm(writable ? PollWatch::kReadable | PollWatch::kWritable : uint32_t{PollWatch::kReadable});
  }

  bool stream_ = false;
  std::mutex mu_;
  bool closed_ = false;

 private:
  void onReady(uint32_t events) {
    std::shared_ptr<Receiver> fn;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      fn = fn_;
    }
    bool idle = true;
    if (events & PollWatch::kWritable) idle = flushBacklog();
    for (int i = 0; i < kReadsPerWake; ++i) {
      auto r = readOne(buf_);
      if (!r) {
        if (wouldBlock(r.error())) break;
        if (Is(r.error(), directnet::ErrNetClosed) || ++errors_ > kMaxReadErrors) return;  // not re-armed
        continue;
      }
      errors_ = 0;
      {
        std::lock_guard l(mu_);
        if (closed_) return;  // no call of the receiver starts after Close
      }
      (*fn)(std::span<const uint8_t>(buf_.data(), r->n), r->from);
      if (r->n == 0 && stream_) return;  // the server closed the stream: said once, not re-armed
    }
    rearm(!idle || readWantsWritable());
  }

  std::shared_ptr<Receiver> fn_;
  PollWatch watch_;
  // Used by the handler only (one runs at a time: the watch is one-shot).
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(65536);
  int errors_ = 0;
};

class PacketAdapter final : public Adapter {
 public:
  explicit PacketAdapter(std::unique_ptr<directnet::PacketSocket> s) : sock_(std::move(s)) {}
  ~PacketAdapter() override { Close(); }
  // Never waits: with the send buffer full the datagram is dropped (EAGAIN).
  Result<void> WriteTo(std::span<const uint8_t> packet, const AddrPort& to) override {
    auto r = sock_->WriteTo(packet, to);
    if (!r) return Fail(r.error());
    return {};
  }
  AddrPort LocalAddr() const override { return sock_->LocalAddr(); }

 private:
  Result<directnet::PacketSocket::ReadResult> readOne(std::span<uint8_t> buf) override {
    return sock_->ReadFrom(noWait(), buf);
  }
  void closeSocket() override { (void)sock_->Close(); }
  int handle() const override { return sock_->NativeHandle(); }
  std::unique_ptr<directnet::PacketSocket> sock_;
};

// A stream to a TURN server. Writes never wait: what the stream does not
// take yet waits in a bounded backlog, sent when the poller reports the
// socket writable.
class BackloggedStreamAdapter : public Adapter {
 public:
  explicit BackloggedStreamAdapter(std::unique_ptr<directnet::NetConn> c) : conn_(std::move(c)) {
    stream_ = true;
    remote_ = conn_->RemoteAddr();
  }
  Result<void> WriteTo(std::span<const uint8_t> packet, const AddrPort&) override {
    bool waiting = false;
    {
      std::lock_guard l(mu_);
      if (closed_) return Fail(directnet::ErrNetClosed);
      if (backlog_.empty()) {
        auto n = writeLocked(packet);
        if (!n) return Fail(n.error());
        packet = packet.subspan(*n);
      }
      if (!packet.empty()) {
        if (backlog_.size() + packet.size() > kStreamBacklog) {
          return Fail(fmt::format("TURN stream backlog is full ({} bytes)", backlog_.size()));
        }
        backlog_.insert(backlog_.end(), packet.begin(), packet.end());
        waiting = true;
      }
    }
    if (waiting) rearm(true);
    return {};
  }
  AddrPort LocalAddr() const override { return conn_->LocalAddr(); }

 protected:
  // What the stream takes of `data` now; called under mu_ while closed_ is
  // false.
  virtual Result<size_t> writeLocked(std::span<const uint8_t> data) = 0;
  bool flushBacklog() override {
    std::lock_guard l(mu_);
    return flushLocked();
  }
  // Sends what the backlog holds; true once it is empty (or the stream failed).
  bool flushLocked() {
    if (closed_ || backlog_.empty()) return true;
    auto n = writeLocked(backlog_);
    if (!n) {
      logging::Debug("ICE: TURN stream write failed: {}", n.error());
      backlog_.clear();
      return true;
    }
    backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<ptrdiff_t>(*n));
    return backlog_.empty();
  }
  int handle() const override { return conn_->NativeHandle(); }

  std::unique_ptr<directnet::NetConn> conn_;
  AddrPort remote_;
  std::vector<uint8_t> backlog_;  // under mu_
};

// A TCP stream to a TURN server.
class StreamAdapter final : public BackloggedStreamAdapter {
 public:
  explicit StreamAdapter(std::unique_ptr<directnet::NetConn> c) : BackloggedStreamAdapter(std::move(c)) {}
  ~StreamAdapter() override { Close(); }

 private:
  Result<size_t> writeLocked(std::span<const uint8_t> data) override {
    const ssize_t n = ::send(conn_->NativeHandle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return size_t{0};
    return Fail(Error::FromErrno(errno, "write"));
  }
  Result<directnet::PacketSocket::ReadResult> readOne(std::span<uint8_t> buf) override {
    auto n = conn_->Read(noWait(), buf);
    if (!n) return Fail(n.error());
    return directnet::PacketSocket::ReadResult{*n, remote_};
  }
  void closeSocket() override { (void)conn_->Close(); }
};

struct SSLCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxFree>;
using SSLPtr = std::unique_ptr<SSL, SSLFree>;

// OpenSSL's queued errors as one text (and the queue emptied).
std::string sslErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown TLS error" : text;
}

// A TLS session over a TCP stream to a TURN server. The descriptor is
// non-blocking; the session is used under mu_ only (reads on the owner's
// executor, writes from any thread). Writes never wait: what the session
// cannot take yet waits in a bounded backlog, resent as it stands when the
// socket is writable (OpenSSL wants a retried write to carry the same bytes).
class TLSStreamAdapter final : public BackloggedStreamAdapter {
 public:
  TLSStreamAdapter(std::unique_ptr<directnet::NetConn> c, SSLCtxPtr ctx, SSLPtr ssl)
      : BackloggedStreamAdapter(std::move(c)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}
  ~TLSStreamAdapter() override { Close(); }

 private:
  // What the session takes of `data` now.
  Result<size_t> writeLocked(std::span<const uint8_t> data) override {
    if (data.empty()) return size_t{0};
    size_t written = 0;
    const int r = SSL_write_ex(ssl_.get(), data.data(), data.size(), &written);
    if (r == 1) return written;
    switch (SSL_get_error(ssl_.get(), r)) {
      case SSL_ERROR_WANT_WRITE:
      case SSL_ERROR_WANT_READ:
        return size_t{0};
      default:
        return Fail(Error("TLS write: " + sslErrors()));
    }
  }
  bool flushBacklog() override {
    std::lock_guard l(mu_);
    readWantsWrite_ = false;
    return flushLocked();
  }
  bool readWantsWritable() override {
    std::lock_guard l(mu_);
    return readWantsWrite_;
  }
  Result<directnet::PacketSocket::ReadResult> readOne(std::span<uint8_t> buf) override {
    std::lock_guard l(mu_);
    if (closed_) return Fail(directnet::ErrNetClosed);
    size_t n = 0;
    const int r = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
    if (r == 1) return directnet::PacketSocket::ReadResult{n, remote_};
    switch (SSL_get_error(ssl_.get(), r)) {
      case SSL_ERROR_WANT_READ:
        return Fail(ErrCanceled);  // nothing more now
      case SSL_ERROR_WANT_WRITE:
        readWantsWrite_ = true;
        return Fail(ErrCanceled);
      case SSL_ERROR_ZERO_RETURN:
        return directnet::PacketSocket::ReadResult{0, remote_};  // the server closed the session
      default:
        // A broken session does not mend: reported as the end of the stream.
        logging::Debug("ICE: TURN stream read failed: {}", sslErrors());
        return directnet::PacketSocket::ReadResult{0, remote_};
    }
  }
  void closeSocket() override {
    {
      std::lock_guard l(mu_);
      (void)SSL_shutdown(ssl_.get());  // close_notify when the kernel takes it; never waited for
    }
    (void)conn_->Close();
  }
  SSLCtxPtr ctx_;
  SSLPtr ssl_;
  bool readWantsWrite_ = false;  // under mu_
};

}  // namespace

Result<std::shared_ptr<ice::PacketSocket>> AdaptTLSStream(const Context& ctx, std::unique_ptr<directnet::NetConn> conn,
                                                          const std::string& serverName,
                                                          const tlsconf::Config& config) {
  const int fd = conn->NativeHandle();
  if (fd < 0) return Fail(directnet::ErrNetClosed);
  if (auto r = SetNonBlocking(fd); !r) return Fail(r.error());
  ERR_clear_error();
  SSLCtxPtr sctx(SSL_CTX_new(TLS_client_method()));
  if (!sctx) return Fail(Error("TLS: " + sslErrors()));
  SSL_CTX_set_min_proto_version(sctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, nullptr);
  {
    X509_STORE* store = SSL_CTX_get_cert_store(sctx.get());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(config.RootCAs.data(), static_cast<int>(config.RootCAs.size())), &BIO_free);
    int roots = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, cert) == 1) ++roots;
      X509_free(cert);
    }
    ERR_clear_error();  // the end of the bundle reads as an error
    if (roots == 0) return Fail("TLS: no trusted root certificate");
  }
  SSL_CTX_set_mode(sctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSLPtr ssl(SSL_new(sctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return Fail(Error("TLS: " + sslErrors()));
  // The certificate must name the server as dialled: an IP address matches
  // an IP entry, a name a DNS entry (and goes in the handshake's SNI).
  if (auto ip = IPAddr::Parse(serverName)) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    if (X509_VERIFY_PARAM_set1_ip_asc(param, ip->Unmap().String().c_str()) != 1) {
      return Fail(Error("TLS: cannot check the address " + serverName));
    }
  } else {
    if (SSL_set1_host(ssl.get(), serverName.c_str()) != 1 ||
        SSL_set_tlsext_host_name(ssl.get(), serverName.c_str()) != 1) {
      return Fail(Error("TLS: cannot check the name " + serverName));
    }
  }
  for (;;) {
    const int r = SSL_connect(ssl.get());
    if (r == 1) break;
    short wait = 0;
    switch (SSL_get_error(ssl.get(), r)) {
      case SSL_ERROR_WANT_READ:
        wait = POLLIN;
        break;
      case SSL_ERROR_WANT_WRITE:
        wait = POLLOUT;
        break;
      default: {
        const long verify = SSL_get_verify_result(ssl.get());
        if (verify != X509_V_OK) {
          ERR_clear_error();
          return Fail(Error(fmt::format("TLS handshake with {}: certificate not trusted: {}", serverName,
                                        X509_verify_cert_error_string(verify))));
        }
        return Fail(Error(fmt::format("TLS handshake with {}: {}", serverName, sslErrors())));
      }
    }
    auto w = WaitFd(ctx, fd, wait);
    if (!w) return Fail(w.error());
  }
  return std::shared_ptr<ice::PacketSocket>(
      std::make_shared<TLSStreamAdapter>(std::move(conn), std::move(sctx), std::move(ssl)));
}

std::shared_ptr<ice::PacketSocket> AdaptPacketSocket(std::unique_ptr<directnet::PacketSocket> sock) {
  return std::make_shared<PacketAdapter>(std::move(sock));
}

std::shared_ptr<ice::PacketSocket> AdaptStream(std::unique_ptr<directnet::NetConn> conn) {
  return std::make_shared<StreamAdapter>(std::move(conn));
}

}  // namespace vl::traversal::ifdiscovery
