#include "agent/traversal/ifdiscovery/ifdiscovery.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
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
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd && ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) return true;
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
      if (r->n == 0 && stream_) return;  // the server closed the stream
      {
        std::lock_guard l(mu_);
        if (closed_) return;  // no call of the receiver starts after Close
      }
      (*fn)(std::span<const uint8_t>(buf_.data(), r->n), r->from);
    }
    rearm(!idle);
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

// A TCP stream to a TURN server. Writes never wait: what the kernel does not
// take yet waits in a bounded backlog, sent when the poller reports the
// socket writable.
class StreamAdapter final : public Adapter {
 public:
  explicit StreamAdapter(std::unique_ptr<directnet::NetConn> c) : conn_(std::move(c)) {
    stream_ = true;
    remote_ = conn_->RemoteAddr();
  }
  ~StreamAdapter() override { Close(); }
  Result<void> WriteTo(std::span<const uint8_t> packet, const AddrPort&) override {
    bool waiting = false;
    {
      std::lock_guard l(mu_);
      if (closed_) return Fail(directnet::ErrNetClosed);
      if (backlog_.empty()) {
        auto n = sendLocked(packet);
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

 private:
  // What the kernel takes of `data` now (the stream's descriptor is open
  // while closed_ is false, which mu_ holds still).
  Result<size_t> sendLocked(std::span<const uint8_t> data) {
    const ssize_t n = ::send(conn_->NativeHandle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return size_t{0};
    return Fail(Error::FromErrno(errno, "write"));
  }
  bool flushBacklog() override {
    std::lock_guard l(mu_);
    if (closed_ || backlog_.empty()) return true;
    auto n = sendLocked(backlog_);
    if (!n) {
      logging::Debug("ICE: TURN stream write failed: {}", n.error());
      backlog_.clear();
      return true;
    }
    backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<ptrdiff_t>(*n));
    return backlog_.empty();
  }
  Result<directnet::PacketSocket::ReadResult> readOne(std::span<uint8_t> buf) override {
    auto n = conn_->Read(noWait(), buf);
    if (!n) return Fail(n.error());
    return directnet::PacketSocket::ReadResult{*n, remote_};
  }
  void closeSocket() override { (void)conn_->Close(); }
  int handle() const override { return conn_->NativeHandle(); }
  std::unique_ptr<directnet::NetConn> conn_;
  AddrPort remote_;
  std::vector<uint8_t> backlog_;  // under mu_
};

}  // namespace

std::shared_ptr<ice::PacketSocket> AdaptPacketSocket(std::unique_ptr<directnet::PacketSocket> sock) {
  return std::make_shared<PacketAdapter>(std::move(sock));
}

std::shared_ptr<ice::PacketSocket> AdaptStream(std::unique_ptr<directnet::NetConn> conn) {
  return std::make_shared<StreamAdapter>(std::move(conn));
}

}  // namespace vl::traversal::ifdiscovery
