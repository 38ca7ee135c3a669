#include "wireguard/linux_bind.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vl::wireguard {
namespace {

constexpr size_t kMax = LinuxBind::kBatchSize;
// The kernel's limits for one segmented send: segments, and UDP payload
// under the largest IPv6 datagram.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxGsoBytes = 65535 - 8 - 40;
// A coalesced read is at most one maximal datagram.
constexpr size_t kMaxCoalesced = 65535;
// Coalesced reads per receive call (each up to kMaxCoalesced).
constexpr size_t kScratchReads = 16;

Result<Fd> openSocket(int family, uint16_t port, uint16_t& bound) {
  Fd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(Error::FromErrno(errno, "socket"));
  if (family == AF_INET6) {
    int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  const IPAddr any = family == AF_INET6 ? IPAddr::V6({}) : IPAddr::V4(0, 0, 0, 0);
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(AddrPort(any, port), ss, family);
  int buf = 7 << 20;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  // The local address each datagram arrived on, so that replies leave from it.
  int one = 1;
  if (family == AF_INET) {
    ::setsockopt(fd.Get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  } else {
    ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
  }
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fail(Error::FromErrno(errno, "bind"));
  len = sizeof ss;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
  bound = FromSockaddr(ss, len).Port();
  return fd;
}

// Room for a segment size and a packet-info record of either family.
constexpr size_t kControlSize = CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in6_pktinfo));

// What the control data of one read says: the segment size of a coalesced
// read (0: none) and the local address it arrived on.
struct ReadInfo {
  size_t gro = 0;
  IPAddr local;
  int ifIndex = 0;
};

ReadInfo readInfo(const msghdr& h) {
  ReadInfo info;
  if (h.msg_controllen == 0) return info;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int v;
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      info.gro = v > 0 ? static_cast<size_t>(v) : 0;
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
               c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &pi.ipi_spec_dst, 4);
      info.local = IPAddr::V4(b);
      info.ifIndex = pi.ipi_ifindex;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
               c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &pi.ipi6_addr, 16);
      info.local = IPAddr::V6(b);
      info.ifIndex = static_cast<int>(pi.ipi6_ifindex);
    }
  }
  return info;
}

void put(std::span<uint8_t> slot, size_t& size, Endpoint& ep, const uint8_t* src, size_t n, const AddrPort& from,
         const IPAddr& local, int ifIndex) {
  n = std::min(n, slot.size());
  if (n > 0 && src != slot.data()) std::memmove(slot.data(), src, n);
  size = n;
  ep = Endpoint{from, local, ifIndex};
}

// Adds the source of a reply to a message's control data: the local
// address the peer last reached us on (the interface too for a link-local
// IPv6 address). Returns the bytes used.
size_t putSource(cmsghdr* c, const Endpoint& ep, bool v4) {
  if (v4) {
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo pi{};
    const auto b = ep.src.Bytes4();
    std::memcpy(&pi.ipi_spec_dst, b.data(), 4);
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    return CMSG_SPACE(sizeof(in_pktinfo));
  }
  c->cmsg_level = IPPROTO_IPV6;
  c->cmsg_type = IPV6_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
  in6_pktinfo pi{};
  const auto b = ep.src.Bytes16();
  std::memcpy(&pi.ipi6_addr, b.data(), 16);
  if (ep.src.IsLinkLocalUnicast()) pi.ipi6_ifindex = static_cast<unsigned>(ep.srcIfIndex);
  std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
  return CMSG_SPACE(sizeof(in6_pktinfo));
}

size_t drainPending(ReceiveState& st, std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                    std::span<Endpoint> endpoints, size_t want) {
  size_t n = 0;
  while (n < want && st.next < st.pending.size()) {
    const auto& h = st.pending[st.next++];
    put(packets[n], sizes[n], endpoints[n], st.scratch.data() + h.offset, h.size, h.from, h.local, h.ifIndex);
    ++n;
  }
  if (st.next == st.pending.size()) {
    st.pending.clear();
    st.next = 0;
  }
  return n;
}

// One recvmmsg on a socket that polled ready, into packets[0..want): the
// datagrams it took, 0 when it had none after all or reported an ICMP error.
Result<size_t> readSocket(const BindSocket& sock, std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                          std::span<Endpoint> endpoints, size_t want) {
  ReceiveState* st = sock.state.get();
  const bool gro = st != nullptr && st->gro;
  // Coalesced reads land in the socket's scratch buffers and are copied out
  // datagram by datagram: read into the caller's buffers they would touch
  // 64 KiB of each, and every pooled buffer cycling through here would end
  // up fully resident.
  if (gro && st->scratch.size() < kScratchReads * kMaxCoalesced) st->scratch.resize(kScratchReads * kMaxCoalesced);
  const size_t reads = gro ? std::min(want, kScratchReads) : want;
  mmsghdr msgs[kMax];
  iovec iovs[kMax];
  sockaddr_storage names[kMax];
  alignas(cmsghdr) char control[kMax][kControlSize];
  for (size_t i = 0; i < reads; ++i) {
    iovs[i] = gro ? iovec{st->scratch.data() + i * kMaxCoalesced, kMaxCoalesced}
                  : iovec{packets[i].data(), packets[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &names[i];
    msgs[i].msg_hdr.msg_namelen = sizeof names[i];
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control[i];
    msgs[i].msg_hdr.msg_controllen = sizeof control[i];
  }
  int n = ::recvmmsg(sock.fd, msgs, static_cast<unsigned>(reads), MSG_DONTWAIT, nullptr);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return size_t{0};
    // ICMP errors reported on the socket are not fatal for an unconnected socket.
    if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) return size_t{0};
    return Fail(Error::FromErrno(errno, "recvmmsg"));
  }
  if (!gro) {
    for (int i = 0; i < n; ++i) {
      const ReadInfo info = readInfo(msgs[i].msg_hdr);
      sizes[i] = msgs[i].msg_len;
      endpoints[i] =
          Endpoint{FromSockaddr(names[i], msgs[i].msg_hdr.msg_namelen, ZoneForm::Index), info.local, info.ifIndex};
    }
    return static_cast<size_t>(n);
  }
  // Read i splits into segs[i] datagrams for slots first[i]...; those
  // past the batch are held for the next call.
  size_t segs[kMax], seg[kMax], first[kMax];
  ReadInfo infos[kMax];
  size_t total = 0;
  for (int i = 0; i < n; ++i) {
    size_t len = msgs[i].msg_len;
    infos[i] = readInfo(msgs[i].msg_hdr);
    size_t g = infos[i].gro;
    if (g == 0 || g >= len) g = len;
    seg[i] = g;
    segs[i] = g == 0 ? 1 : (len + g - 1) / g;
    first[i] = total;
    total += segs[i];
  }
  st->pending.clear();
  st->next = 0;
  for (int i = n - 1; i >= 0; --i) {
    const uint8_t* src = st->scratch.data() + i * kMaxCoalesced;
    const size_t len = msgs[i].msg_len;
    const AddrPort from = FromSockaddr(names[i], msgs[i].msg_hdr.msg_namelen, ZoneForm::Index);
    for (size_t k = segs[i]; k-- > 0;) {
      const size_t off = k * seg[i];
      const size_t m = std::min(seg[i], len - off);
      const size_t d = first[i] + k;
      if (d >= want) {
        st->pending.push_back({static_cast<size_t>(i) * kMaxCoalesced + off, m, from, infos[i].local, infos[i].ifIndex});
      } else {
        put(packets[d], sizes[d], endpoints[d], src + off, m, from, infos[i].local, infos[i].ifIndex);
      }
    }
  }
  std::reverse(st->pending.begin(), st->pending.end());
  return std::min(total, want);
}

// Hands packets[from, from + n) read from `sock` to its filter.
void filtered(const BindSocket& sock, std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
              std::span<Endpoint> endpoints, size_t from, size_t n) {
  if (sock.filter && n > 0) sock.filter(packets.subspan(from, n), sizes.subspan(from, n), endpoints.subspan(from, n));
}

// The sockets of one Open.
constexpr size_t kMaxSockets = 2;

}  // namespace

Result<size_t> ReceiveBatch(std::span<const BindSocket> socks, std::span<const std::span<uint8_t>> packets,
                            std::span<size_t> sizes, std::span<Endpoint> endpoints, const ReceiveSource& extra) {
  size_t want = std::min({packets.size(), sizes.size(), endpoints.size(), kMax});
  if (want == 0 || socks.empty()) return size_t{0};
  if (socks.size() > kMaxSockets) return Fail(Error("receive: too many sockets"));
  std::shared_lock<std::shared_mutex> use;
  if (BindDescriptors* d = socks[0].descriptors.get()) {
    if (d->closed) return Fail(ErrBindClosed);
    use = std::shared_lock(d->use);
    if (d->closed) return Fail(ErrBindClosed);
  }
  auto held = [](const BindSocket& sock) {
    const ReceiveState* st = sock.state.get();
    return st != nullptr && st->next < st->pending.size();
  };
  // The sockets, the extra source, the wake descriptor.
  pollfd p[kMaxSockets + 2];
  const size_t source = socks.size();
  const size_t wake = source + 1;
  for (;;) {
    bool holding = false;
    for (size_t i = 0; i < socks.size(); ++i) {
      p[i] = {socks[i].fd, POLLIN, 0};
      holding = holding || held(socks[i]);
    }
    p[source] = {extra.read ? extra.fd : -1, POLLIN, 0};
    p[wake] = {socks[0].wakeFd, POLLIN, 0};
    // Datagrams held from a coalesced read are ready already: the poll only
    // looks which others are.
    if (::poll(p, wake + 1, holding ? 0 : -1) < 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "poll"));
    if (p[wake].revents != 0) return Fail(ErrBindClosed);
    for (size_t i = 0; i < socks.size(); ++i) {
      if (held(socks[i])) p[i].revents = POLLIN;
    }
    size_t ready = 0;
    for (size_t i = 0; i <= source; ++i) ready += p[i].revents != 0 ? 1 : 0;
    size_t got = 0;
    for (size_t i = 0; i <= source && got < want; ++i) {
      if (p[i].revents == 0) continue;
      // An even share of what is left for this one and the ready ones after
      // it; what one leaves unused goes to the next.
      const size_t share = std::max<size_t>(1, (want - got) / ready--);
      if (i == source) {
        got += extra.read(packets.subspan(got, share), sizes.subspan(got, share), endpoints.subspan(got, share));
        continue;
      }
      size_t n;
      if (held(socks[i])) {
        n = drainPending(*socks[i].state, packets.subspan(got), sizes.subspan(got), endpoints.subspan(got), share);
      } else {
        auto r = readSocket(socks[i], packets.subspan(got), sizes.subspan(got), endpoints.subspan(got), share);
        if (!r) return r;
        n = *r;
      }
      filtered(socks[i], packets, sizes, endpoints, got, n);
      got += n;
    }
    if (got > 0) return got;
  }
}

LinuxBind::LinuxBind(IPv4FilterCreator createIPv4Filter, bool offloads, ReceiveSource extra)
    : createIPv4Filter_(std::move(createIPv4Filter)), offloads_(offloads), extra_(std::move(extra)) {}

LinuxBind::~LinuxBind() {
  std::lock_guard l(mu_);
  closeLocked();
}

Result<BindOpenResult> LinuxBind::Open(uint16_t port) {
  std::lock_guard l(mu_);
  if (open_) return Fail(Error("bind already open"));
  // With port 0 the IPv6 socket may find the IPv4 socket's random port
  // taken; try a few random ports.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto fds = std::make_shared<BindDescriptors>();
    uint16_t bound = 0;
    auto fd4 = openSocket(AF_INET, port, bound);
    if (!fd4) return Fail(fd4.error());
    fds->fd4 = std::move(*fd4);
    uint16_t bound6 = 0;
    auto fd6 = openSocket(AF_INET6, bound, bound6);
    if (fd6) {
      fds->fd6 = std::move(*fd6);
    } else if (!Is(fd6.error(), std::errc::address_family_not_supported)) {
      if (port == 0 && Is(fd6.error(), std::errc::address_in_use)) continue;
      return Fail(fd6.error());
    }
    fds->wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fds->wake) return Fail(Error::FromErrno(errno, "eventfd"));
    BindOpenResult r;
    r.port = bound;
    // Probes: the kernel knows UDP_SEGMENT if it can report it, and takes
    // UDP_GRO if it has it; without them the sockets work datagram by datagram.
    int seg = 0;
    socklen_t segLen = sizeof seg;
    gso_ = offloads_ && ::getsockopt(fds->fd4.Get(), SOL_UDP, UDP_SEGMENT, &seg, &segLen) == 0;
    auto socketOf = [this, &fds](const Fd& fd) {
      BindSocket s{fd.Get(), fds->wake.Get(), std::make_shared<ReceiveState>(), fds, {}};
      int one = 1;
      s.state->gro = offloads_ && ::setsockopt(fd.Get(), SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
      return s;
    };
    std::vector<BindSocket> socks{socketOf(fds->fd4)};
    if (createIPv4Filter_) socks[0].filter = createIPv4Filter_(socks[0]);
    if (fds->fd6) socks.push_back(socketOf(fds->fd6));
    r.receivers.push_back([socks = std::move(socks), extra = extra_](auto packets, auto sizes, auto eps) {
      return ReceiveBatch(socks, packets, sizes, eps, extra);
    });
    open_ = std::move(fds);
    return r;
  }
  return Fail(Error::FromErrno(EADDRINUSE, "bind"));
}

// Wakes the readers, waits for every reader and sender to leave, then
// closes the descriptors (freeing the port for a reopen).
void LinuxBind::closeLocked() {
  if (!open_) return;
  open_->closed = true;
  uint64_t one = 1;
  (void)!::write(open_->wake.Get(), &one, sizeof one);
  {
    std::unique_lock l(open_->use);
    open_->fd4.Reset();
    open_->fd6.Reset();
    open_->wake.Reset();
  }
  open_.reset();
}

Result<void> LinuxBind::Close() {
  std::lock_guard l(mu_);
  closeLocked();
  return {};
}

Result<void> LinuxBind::SetMark(uint32_t mark) {
  std::lock_guard l(mu_);
  if (!open_) return {};
  for (const Fd* fd : {&open_->fd4, &open_->fd6}) {
    if (*fd && ::setsockopt(fd->Get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
      return Fail(Error::FromErrno(errno, "set SO_MARK"));
    }
  }
  return {};
}

Result<void> LinuxBind::Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& endpoint) {
  std::shared_ptr<BindDescriptors> fds;
  {
    std::lock_guard l(mu_);
    fds = open_;
  }
  if (!fds || fds->closed) return Fail(ErrBindClosed);
  std::shared_lock use(fds->use);
  if (fds->closed) return Fail(ErrBindClosed);
  const bool v4 = endpoint.dst.Addr().Is4();
  const int fd = v4 ? fds->fd4.Get() : fds->fd6.Get();
  if (fd < 0) return Fail(Error::FromErrno(EAFNOSUPPORT, "send"));
  sockaddr_storage ss;
  // A zone (a link-local peer met on the IPv6 socket) costs an interface
  // lookup here; other addresses cost none.
  const socklen_t len = ToSockaddr(endpoint.dst, ss, v4 ? AF_INET : AF_INET6);
  if (len == 0) return Fail(Error::FromErrno(EINVAL, "send"));
  mmsghdr msgs[kMax];
  iovec iovs[kMax];
  size_t counts[kMax];
  alignas(cmsghdr) char control[kMax][CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo))];
  // A segment larger than the path allows is refused (EINVAL) where plain
  // datagrams would be fragmented: such a batch goes out unsegmented.
  bool segmentThisCall = true;
  // Replies leave from the address the peer reached; when that is refused
  // (no longer ours), the batch goes from the route's choice.
  bool sticky = endpoint.src.IsValid() && endpoint.src.Is4() == v4;
  size_t off = 0;
  while (off < bufs.size()) {
    const bool gso = segmentThisCall && gso_.load(std::memory_order_relaxed);
    size_t nmsg = 0, used = 0, j = off;
    bool segmented = false;
    while (j < bufs.size() && used < kMax) {
      const size_t g = bufs[j].size();
      size_t c = 1, total = g;
      iovs[used] = {const_cast<uint8_t*>(bufs[j].data()), g};
      if (gso && g > 0) {
        // Equal sizes, the last of a run may be shorter.
        while (j + c < bufs.size() && used + c < kMax && c < kMaxSegments) {
          const size_t l = bufs[j + c].size();
          if (l == 0 || l > g || total + l > kMaxGsoBytes) break;
          iovs[used + c] = {const_cast<uint8_t*>(bufs[j + c].data()), l};
          total += l;
          ++c;
          if (l < g) break;
        }
      }
      msgs[nmsg] = {};
      msgs[nmsg].msg_hdr.msg_name = &ss;
      msgs[nmsg].msg_hdr.msg_namelen = len;
      msgs[nmsg].msg_hdr.msg_iov = &iovs[used];
      msgs[nmsg].msg_hdr.msg_iovlen = c;
      size_t usedControl = 0;
      char* ctl = control[nmsg];
      if (c > 1) {
        segmented = true;
        auto* cm = reinterpret_cast<cmsghdr*>(ctl);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto size = static_cast<uint16_t>(g);
        std::memcpy(CMSG_DATA(cm), &size, sizeof size);
        usedControl += CMSG_SPACE(sizeof(uint16_t));
      }
      if (sticky) usedControl += putSource(reinterpret_cast<cmsghdr*>(ctl + usedControl), endpoint, v4);
      if (usedControl > 0) {
        msgs[nmsg].msg_hdr.msg_control = ctl;
        msgs[nmsg].msg_hdr.msg_controllen = usedControl;
      }
      counts[nmsg++] = c;
      used += c;
      j += c;
    }
    int sent = ::sendmmsg(fd, msgs, static_cast<unsigned>(nmsg), MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == ENOBUFS) {
        // No room now: the rest of the batch is dropped, never waited for.
        sendDrops_.fetch_add(bufs.size() - off, std::memory_order_relaxed);
        return Fail(ErrSendDropped);
      }
      if (sticky) {
        // Refused with the remembered source (EINVAL, EADDRNOTAVAIL or
        // ENETUNREACH, by family and kernel): try the route's own.
        sticky = false;
        continue;
      }
      if (segmented && errno == EIO) {
        // The device cannot checksum segments: no GSO on this bind any more.
        gso_.store(false, std::memory_order_relaxed);
        continue;
      }
      if (segmented && errno == EINVAL) {
        segmentThisCall = false;
        continue;
      }
      return Fail(Error::FromErrno(errno, "sendmmsg"));
    }
    for (int m = 0; m < sent; ++m) off += counts[m];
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
