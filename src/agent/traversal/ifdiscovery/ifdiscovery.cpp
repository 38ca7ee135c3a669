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
#include "platform/core/thread.h"
#include "platform/logging/logging.h"

namespace vl::traversal::ifdiscovery {
namespace {

std::optional<IPAddr> toIP(const sockaddr* sa, std::string_view ifname) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return IPAddr::V4(b);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    IPAddr ip = IPAddr::V6(b);
    if (ip.IsLinkLocalUnicast()) ip = ip.WithZone(std::string(ifname));
    return ip;
  }
  return std::nullopt;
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

// Runs `read` on a thread of its own until Close; Close waits for it.
class Adapter : public ice::PacketSocket {
 public:
  using ReadFn = std::function<Result<directnet::PacketSocket::ReadResult>(const Context&, std::span<uint8_t>)>;

  ~Adapter() override { stopReader(); }

  void Start(Receiver fn) override {
    std::lock_guard l(mu_);
    if (closed_ || reader_.Joinable()) return;
    reader_ = Thread(Context::Background(), [this, fn = std::move(fn)](const Context& ctx) {
      readerID_ = std::this_thread::get_id();
      std::vector<uint8_t> buf(65536);
      int errors = 0;
      while (!ctx.Done() && !closed_) {
        auto r = readOne(ctx, buf);
        if (!r) {
          if (closed_ || ctx.Done() || Is(r.error(), directnet::ErrNetClosed) || ++errors > kMaxReadErrors) return;
          continue;
        }
        errors = 0;
        if (r->n == 0 && stream_) return;  // the server closed the stream
        fn(std::span<const uint8_t>(buf.data(), r->n), r->from);
      }
    });
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    closeSocket();
    stopReader();
  }

 protected:
  virtual Result<directnet::PacketSocket::ReadResult> readOne(const Context& ctx, std::span<uint8_t> buf) = 0;
  virtual void closeSocket() = 0;
  bool stream_ = false;
  std::atomic<bool> closed_{false};

 private:
  void stopReader() {
    std::lock_guard l(mu_);
    if (!reader_.Joinable()) return;
    // A receiver that closes its own socket cannot wait for itself.
    if (readerID_ == std::this_thread::get_id()) return;
    reader_.Stop();
  }

  std::mutex mu_;
  Thread reader_;
  std::atomic<std::thread::id> readerID_{};
};

class PacketAdapter final : public Adapter {
 public:
  explicit PacketAdapter(std::unique_ptr<directnet::PacketSocket> s) : sock_(std::move(s)) {}
  ~PacketAdapter() override { Close(); }
  Result<void> WriteTo(std::span<const uint8_t> packet, const AddrPort& to) override {
    if (closed_) return Fail(directnet::ErrNetClosed);
    auto r = sock_->WriteTo(packet, to);
    if (!r) return Fail(r.error());
    return {};
  }
  AddrPort LocalAddr() const override { return sock_->LocalAddr(); }

 private:
  Result<directnet::PacketSocket::ReadResult> readOne(const Context& ctx, std::span<uint8_t> buf) override {
    return sock_->ReadFrom(ctx, buf);
  }
  void closeSocket() override { (void)sock_->Close(); }
  std::unique_ptr<directnet::PacketSocket> sock_;
};

class StreamAdapter final : public Adapter {
 public:
  explicit StreamAdapter(std::unique_ptr<directnet::NetConn> c) : conn_(std::move(c)) {
    stream_ = true;
    remote_ = conn_->RemoteAddr();
  }
  ~StreamAdapter() override { Close(); }
  Result<void> WriteTo(std::span<const uint8_t> packet, const AddrPort&) override {
    if (closed_) return Fail(directnet::ErrNetClosed);
    auto r = conn_->Write(Context::Background(), packet);
    if (!r) return Fail(r.error());
    return {};
  }
  AddrPort LocalAddr() const override { return conn_->LocalAddr(); }

 private:
  Result<directnet::PacketSocket::ReadResult> readOne(const Context& ctx, std::span<uint8_t> buf) override {
    auto n = conn_->Read(ctx, buf);
    if (!n) return Fail(n.error());
    return directnet::PacketSocket::ReadResult{*n, remote_};
  }
  void closeSocket() override { (void)conn_->Close(); }
  std::unique_ptr<directnet::NetConn> conn_;
  AddrPort remote_;
};

}  // namespace

std::shared_ptr<ice::PacketSocket> AdaptPacketSocket(std::unique_ptr<directnet::PacketSocket> sock) {
  return std::make_shared<PacketAdapter>(std::move(sock));
}

std::shared_ptr<ice::PacketSocket> AdaptStream(std::unique_ptr<directnet::NetConn> conn) {
  return std::make_shared<StreamAdapter>(std::move(conn));
}

}  // namespace vl::traversal::ifdiscovery
