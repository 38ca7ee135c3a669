#include "wireguard/linux_tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vl::wireguard {

namespace {
Result<int> ifMtu(const std::string& name, std::optional<int> set) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return Fail(Error::FromErrno(errno, "socket"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  int rc;
  if (set) {
    ifr.ifr_mtu = *set;
    rc = ::ioctl(s.Get(), SIOCSIFMTU, &ifr);
  } else {
    rc = ::ioctl(s.Get(), SIOCGIFMTU, &ifr);
  }
  if (rc != 0) return Fail(Error::FromErrno(errno, set ? "set MTU" : "get MTU"));
  return ifr.ifr_mtu;
}

// Opens /dev/net/tun attached to `name` with `flags`; `actual` gets the
// interface's name.
Result<Fd> openTun(const std::string& name, short flags, std::string& actual) {
  Fd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Fail(Error::FromErrno(errno, "open /dev/net/tun"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = flags;
  if (::ioctl(fd.Get(), TUNSETIFF, &ifr) != 0) return Fail(Error::FromErrno(errno, "create TUN device"));
  actual = ifr.ifr_name;
  return fd;
}

constexpr size_t kMaxRead = 65536 + 64;

// Whether the planner could take the packet for TCP: anything but an IPv4
// or IPv6 header naming another protocol.
bool maybeTcp(std::span<const uint8_t> p) {
  constexpr uint8_t kTcp = 6;
  if (p.size() >= 20 && p[0] >> 4 == 4) return p[9] == kTcp;
  if (p.size() >= 40 && p[0] >> 4 == 6) return p[6] == kTcp;
  return true;
}
// TUN_F_USO4/6, newer than some distributions' headers.
constexpr unsigned long kTunUso4 = 0x20;
constexpr unsigned long kTunUso6 = 0x40;
}  // namespace

LinuxTun::LinuxTun(Fd fd, Fd wakeFd, Fd epollFd, std::string name, bool offloads, bool udpSegmentation)
    : fd_(std::move(fd)),
      wakeFd_(std::move(wakeFd)),
      epollFd_(std::move(epollFd)),
      name_(std::move(name)),
      offloads_(offloads),
      udpSegmentation_(udpSegmentation) {
  if (offloads_) held_.resize(kVnetHdrLen + kMaxRead);
}

Result<std::unique_ptr<LinuxTun>> LinuxTun::Create(const std::string& name, int mtu, bool offloads) {
  if (name.empty() || name.size() >= IFNAMSIZ) return Fail("invalid interface name");
  std::string actual;
  Fd fd;
  bool vnet = false;
  bool uso = false;
  if (offloads) {
    // Probes: each step fails on kernels without it; the interface then
    // goes away with this descriptor and comes back below without offloads.
    if (auto r = openTun(name, IFF_TUN | IFF_NO_PI | IFF_VNET_HDR, actual)) {
      int size = kVnetHdrLen;
      const unsigned long tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
      if (::ioctl(r->Get(), TUNSETVNETHDRSZ, &size) == 0) {
        // UDP segmentation is younger than TCP's: without it, TCP alone.
        uso = ::ioctl(r->Get(), TUNSETOFFLOAD, tcp | kTunUso4 | kTunUso6) == 0;
        vnet = uso || ::ioctl(r->Get(), TUNSETOFFLOAD, tcp) == 0;
      }
      if (vnet) fd = std::move(*r);
    }
  }
  if (!fd) {
    auto r = openTun(name, IFF_TUN | IFF_NO_PI, actual);
    if (!r) return Fail(r.error());
    fd = std::move(*r);
  }
  if (auto r = ifMtu(actual, mtu); !r) return Fail(r.error());
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Error::FromErrno(errno, "eventfd"));
  // The reader's wait: the device and the wake-up, registered once.
  Fd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep) return Fail(Error::FromErrno(errno, "epoll_create1"));
  for (int watched : {fd.Get(), wake.Get()}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = watched;
    if (::epoll_ctl(ep.Get(), EPOLL_CTL_ADD, watched, &ev) != 0) return Fail(Error::FromErrno(errno, "epoll_ctl"));
  }
  return std::unique_ptr<LinuxTun>(new LinuxTun(std::move(fd), std::move(wake), std::move(ep), actual, vnet, uso));
}

// The descriptors close with their Fd members, after every user has
// stopped: the device joins its TUN reader and writers before the device
// itself is destroyed.
LinuxTun::~LinuxTun() {
  (void)Close();
}

Result<size_t> LinuxTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  if (bufs.empty()) return 0;
  return offloads_ ? readOffload(bufs, sizes, offset) : readPlain(bufs, sizes, offset);
}

Result<size_t> LinuxTun::readPlain(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  bool waited = false;
  for (;;) {
    if (closed_) return Fail(Error("TUN device closed"));
    size_t n = 0;
    while (n < bufs.size() && !(waited && n > 0)) {
      ssize_t r = ::read(fd_.Get(), bufs[n].data() + offset, bufs[n].size() - offset);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        if (n > 0) return n;
        return Fail(Error::FromErrno(errno, "read TUN"));
      }
      sizes[n++] = static_cast<size_t>(r);
    }
    if (n > 0) return n;
    if (auto w = waitReadable(); !w) return Fail(w.error());
    waited = true;
  }
}

// Both readers read until the device is empty, then wait. What arrives
// after a wait goes to the caller at once, without the further read that
// would only find the queue empty: at a low rate that read is one system
// call more between a query and its answer. Under load the next Read finds
// the rest without waiting, in full batches.
Result<void> LinuxTun::waitReadable() {
  epoll_event ev[2];
  if (::epoll_wait(epollFd_.Get(), ev, 2, -1) < 0 && errno != EINTR) {
    return Fail(Error::FromErrno(errno, "wait for TUN"));
  }
  return {};
}

size_t LinuxTun::drainHeld(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset, size_t n) {
  std::span<const uint8_t> pkt(held_.data() + kVnetHdrLen, heldLen_);
  while (heldNext_ < heldGso_.segments && n < bufs.size()) {
    size_t len = WriteSegment(heldGso_, pkt, heldNext_++, bufs[n].subspan(offset));
    if (len == 0) {
      readDrops_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    sizes[n++] = len;
  }
  return n;
}

Result<size_t> LinuxTun::readOffload(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  auto drop = [this] { readDrops_.fetch_add(1, std::memory_order_relaxed); };
  bool waited = false;
  for (;;) {
    if (closed_) return Fail(Error("TUN device closed"));
    size_t n = drainHeld(bufs, sizes, offset, 0);
    // Everything is read into the one read buffer, the vnet header first,
    // and copied out segment by segment: a super-packet read into the
    // caller's buffer would touch all 64 KiB of it, and the pooled buffers
    // that cycle through here would each end up fully resident.
    while (n < bufs.size() && !(waited && n > 0)) {
      ssize_t r = ::read(fd_.Get(), held_.data(), held_.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        if (n > 0) return n;
        return Fail(Error::FromErrno(errno, "read TUN"));
      }
      const auto got = static_cast<size_t>(r);
      // A read that fills the buffer may have been cut short.
      if (got < kVnetHdrLen || got >= held_.size()) {
        drop();
        continue;
      }
      std::span<uint8_t> pkt(held_.data() + kVnetHdrLen, got - kVnetHdrLen);
      const VnetHdr h = VnetHdr::Decode(held_.data());
      if (h.gsoType == kVnetGsoNone) {
        std::span<uint8_t> dst = bufs[n].subspan(offset);
        if (pkt.size() > dst.size() || ((h.flags & kVnetNeedsCsum) != 0 && !CompleteChecksum(h, pkt))) {
          drop();
          continue;
        }
        std::memcpy(dst.data(), pkt.data(), pkt.size());
        sizes[n++] = pkt.size();
        continue;
      }
      GsoPacket g;
      if (!ParseGso(h, pkt, g)) {
        drop();
        continue;
      }
      // Segments that do not fit this batch wait in the read buffer for
      // the next call.
      heldLen_ = pkt.size();
      heldGso_ = g;
      heldNext_ = 0;
      n = drainHeld(bufs, sizes, offset, n);
      if (heldNext_ < heldGso_.segments) break;
    }
    if (n > 0) return n;
    if (auto w = waitReadable(); !w) return Fail(w.error());
    waited = true;
  }
}

int LinuxTun::writeV(const iovec* iov, int count) {
  for (;;) {
    const ssize_t r = count == 1 ? ::write(fd_.Get(), iov[0].iov_base, iov[0].iov_len) : ::writev(fd_.Get(), iov, count);
    if (r >= 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && !closed_) {
      pollfd p = {fd_.Get(), POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    return errno;
  }
}

TunWriteResult LinuxTun::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  TunWriteResult res;
  auto refused = [&res](int e) {
    if (!res.err) res.err = Error::FromErrno(e, "write TUN");
  };
  if (!offloads_) {
    for (auto b : bufs) {
      // One bad packet (e.g. a malformed header the kernel refuses) does not
      // stop the rest of the batch.
      iovec iov = {b.data() + offset, b.size() - offset};
      if (int e = writeV(&iov, 1); e != 0) {
        refused(e);
      } else {
        ++res.written;
      }
    }
    return res;
  }
  static constexpr uint8_t kZeroVnet[kVnetHdrLen] = {};
  // A lone packet that is not TCP (a reply the agent answers itself) has
  // nothing to merge and goes with the plain header the planner would give it.
  // Its header goes in the headroom in front of it when there is room.
  if (bufs.size() == 1 && !maybeTcp(bufs[0].subspan(offset))) {
    const std::span<uint8_t> pkt = bufs[0].subspan(offset);
    iovec one[2] = {{const_cast<uint8_t*>(kZeroVnet), kVnetHdrLen}, {pkt.data(), pkt.size()}};
    int count = 2;
    if (offset >= kVnetHdrLen) {
      std::memset(pkt.data() - kVnetHdrLen, 0, kVnetHdrLen);
      one[0] = {pkt.data() - kVnetHdrLen, kVnetHdrLen + pkt.size()};
      count = 1;
    }
    if (int e = writeV(one, count); e != 0) {
      refused(e);
    } else {
      res.written = 1;
    }
    return res;
  }
  return writeMerged(bufs, offset);
}

TunWriteResult LinuxTun::writeMerged(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  TunWriteResult res;
  auto refused = [&res](int e) {
    if (!res.err) res.err = Error::FromErrno(e, "write TUN");
  };
  static constexpr uint8_t kZeroVnet[kVnetHdrLen] = {};
  std::span<const uint8_t> pkts[TcpCoalescer::kMaxBatch];
  iovec iov[TcpCoalescer::kMaxBatch + 2];
  TcpCoalescer co;
  size_t done = 0;
  while (done < bufs.size()) {
    const size_t m = std::min(bufs.size() - done, TcpCoalescer::kMaxBatch);
    for (size_t j = 0; j < m; ++j) pkts[j] = bufs[done + j].subspan(offset);
    co.Plan({pkts, m}, true);
    for (size_t k = 0; k < co.Writes(); ++k) {
      size_t c = co.Gather(k, iov);
      const int e = writeV(iov, static_cast<int>(c));
      if (e == 0) {
        res.written += co.Members(k).size();
        continue;
      }
      if (co.Members(k).size() == 1) {
        refused(e);
        continue;
      }
      // The kernel refused the merged packet: the segments go as they came.
      mergeRejects_.fetch_add(1, std::memory_order_relaxed);
      for (uint16_t i : co.Members(k)) {
        iovec one[2] = {{const_cast<uint8_t*>(kZeroVnet), kVnetHdrLen},
                        {const_cast<uint8_t*>(pkts[i].data()), pkts[i].size()}};
        if (int e1 = writeV(one, 2); e1 != 0) {
          refused(e1);
        } else {
          ++res.written;
        }
      }
    }
    done += m;
  }
  return res;
}

Result<int> LinuxTun::MTU() {
  return ifMtu(name_, std::nullopt);
}

Result<void> LinuxTun::Close() {
  if (closed_.exchange(true)) return {};
  uint64_t one = 1;
  (void)!::write(wakeFd_.Get(), &one, sizeof one);
  return {};
}

}  // namespace vl::wireguard
