#include "wireguard/linux_bind.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vl::wireguard {
namespace {

constexpr size_t kMax = LinuxBind::kBatchSize;

Result<int> openSocket(int family, uint16_t port, uint16_t& bound) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno, "socket"));
  int one = 1;
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    len = sizeof *a;
  }
  int buf = 7 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e, "bind"));
  }
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  bound = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

AddrPort fromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &a->sin_addr, 4);
    return AddrPort(IPAddr::V4(b), ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), &a->sin6_addr, 16);
  return AddrPort(IPAddr::V6(b).Unmap(), ntohs(a->sin6_port));
}

socklen_t toSockaddr(const AddrPort& ap, sockaddr_storage& ss) {
  ss = {};
  if (ap.Addr().Is4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(ap.Port());
    std::memcpy(&a->sin_addr, ap.Addr().data(), 4);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(ap.Port());
  std::memcpy(&a->sin6_addr, ap.Addr().data(), 16);
  return sizeof *a;
}

}  // namespace

Result<size_t> ReceiveBatch(const BindSocket& sock, std::span<const std::span<uint8_t>> packets,
                            std::span<size_t> sizes, std::span<Endpoint> endpoints) {
  mmsghdr msgs[kMax];
  iovec iovs[kMax];
  sockaddr_storage names[kMax];
  size_t want = std::min(packets.size(), kMax);
  for (;;) {
    for (size_t i = 0; i < want; ++i) {
      iovs[i] = {packets[i].data(), packets[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof names[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    pollfd p[2] = {{sock.fd, POLLIN, 0}, {sock.wakeFd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "poll"));
    if (p[1].revents != 0) return Fail(ErrBindClosed);
    int n = ::recvmmsg(sock.fd, msgs, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      // ICMP errors reported on the socket are not fatal for an unconnected socket.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return Fail(Error::FromErrno(errno, "recvmmsg"));
    }
    for (int i = 0; i < n; ++i) {
      sizes[i] = msgs[i].msg_len;
      endpoints[i] = Endpoint{fromSockaddr(names[i]), {}, 0};
    }
    return static_cast<size_t>(n);
  }
}

LinuxBind::LinuxBind(IPv4ReceiverCreator createIPv4Receiver)
    : createIPv4Receiver_(std::move(createIPv4Receiver)) {}

LinuxBind::~LinuxBind() {
  std::lock_guard l(mu_);
  closeLocked();
  if (oldWakeFd_ >= 0) ::close(oldWakeFd_);
}

Result<BindOpenResult> LinuxBind::Open(uint16_t port) {
  std::lock_guard l(mu_);
  if (fd4_ >= 0 || fd6_ >= 0) return Fail(Error("bind already open"));
  if (oldWakeFd_ >= 0) {
    ::close(oldWakeFd_);
    oldWakeFd_ = -1;
  }
  // With port 0 the IPv6 socket may find the IPv4 socket's random port
  // taken; try a few random ports.
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint16_t bound = 0;
    auto fd4 = openSocket(AF_INET, port, bound);
    if (!fd4) return Fail(fd4.error());
    uint16_t bound6 = 0;
    auto fd6 = openSocket(AF_INET6, bound, bound6);
    if (!fd6) {
      if (Is(fd6.error(), std::errc::address_family_not_supported)) {
        fd6 = -1;
      } else {
        ::close(*fd4);
        if (port == 0 && Is(fd6.error(), std::errc::address_in_use)) continue;
        return Fail(fd6.error());
      }
    }
    fd4_ = *fd4;
    fd6_ = *fd6;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    BindOpenResult r;
    r.port = bound;
    BindSocket s4{fd4_, wakeFd_};
    if (createIPv4Receiver_) {
      r.receivers.push_back(createIPv4Receiver_(s4));
    } else {
      r.receivers.push_back([s4](auto packets, auto sizes, auto eps) {
        return ReceiveBatch(s4, packets, sizes, eps);
      });
    }
    if (fd6_ >= 0) {
      BindSocket s6{fd6_, wakeFd_};
      r.receivers.push_back([s6](auto packets, auto sizes, auto eps) {
        return ReceiveBatch(s6, packets, sizes, eps);
      });
    }
    return r;
  }
  return Fail(Error::FromErrno(EADDRINUSE, "bind"));
}

// Signals the receivers and closes the sockets (freeing the port for a
// reopen). The wake descriptor stays open until the next Open or the
// destructor: the device joins its receivers after Close, and they may still
// be polling it.
void LinuxBind::closeLocked() {
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    if (oldWakeFd_ >= 0) ::close(oldWakeFd_);
    oldWakeFd_ = wakeFd_;
  }
  if (fd4_ >= 0) ::close(fd4_);
  if (fd6_ >= 0) ::close(fd6_);
  fd4_ = fd6_ = wakeFd_ = -1;
}

Result<void> LinuxBind::Close() {
  std::lock_guard l(mu_);
  closeLocked();
  return {};
}

Result<void> LinuxBind::SetMark(uint32_t mark) {
  std::lock_guard l(mu_);
  for (int fd : {fd4_, fd6_}) {
    if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
      return Fail(Error::FromErrno(errno, "set SO_MARK"));
    }
  }
  return {};
}

Result<void> LinuxBind::Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& endpoint) {
  int fd;
  {
    std::lock_guard l(mu_);
    fd = endpoint.dst.Addr().Is4() ? fd4_ : fd6_;
  }
  if (fd < 0) return Fail(Error::FromErrno(EAFNOSUPPORT, "send"));
  sockaddr_storage ss;
  socklen_t len = toSockaddr(endpoint.dst, ss);
  mmsghdr msgs[kMax];
  iovec iovs[kMax];
  size_t off = 0;
  while (off < bufs.size()) {
    size_t n = std::min(bufs.size() - off, kMax);
    for (size_t i = 0; i < n; ++i) {
      iovs[i] = {const_cast<uint8_t*>(bufs[off + i].data()), bufs[off + i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &ss;
      msgs[i].msg_hdr.msg_namelen = len;
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p = {fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return Fail(Error::FromErrno(errno, "sendmmsg"));
    }
    off += static_cast<size_t>(sent);
  }
  return {};
}

Result<Endpoint> LinuxBind::ParseEndpoint(std::string_view text) {
  auto ap = AddrPort::Parse(text);
  if (!ap) return Fail(ap.error());
  if (!ap->Addr().Zone().empty()) return Fail(Error("endpoint with a zone is not supported"));
  return Endpoint{AddrPort(ap->Addr().Unmap(), ap->Port()), {}, 0};
}

}  // namespace vl::wireguard
