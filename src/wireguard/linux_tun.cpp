#include "wireguard/linux_tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vl::wireguard {

namespace {
Result<int> ifMtu(const std::string& name, std::optional<int> set) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail(Error::FromErrno(errno, "socket"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  int rc;
  if (set) {
    ifr.ifr_mtu = *set;
    rc = ::ioctl(s, SIOCSIFMTU, &ifr);
  } else {
    rc = ::ioctl(s, SIOCGIFMTU, &ifr);
  }
  int e = errno;
  ::close(s);
  if (rc != 0) return Fail(Error::FromErrno(e, set ? "set MTU" : "get MTU"));
  return ifr.ifr_mtu;
}
}  // namespace

Result<std::unique_ptr<LinuxTun>> LinuxTun::Create(const std::string& name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return Fail("invalid interface name");
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open /dev/net/tun"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e, "create TUN device"));
  }
  std::string actual = ifr.ifr_name;
  if (auto r = ifMtu(actual, mtu); !r) {
    ::close(fd);
    return Fail(r.error());
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e, "eventfd"));
  }
  return std::unique_ptr<LinuxTun>(new LinuxTun(fd, wake, actual));
}

LinuxTun::~LinuxTun() {
  (void)Close();
  ::close(fd_);
  ::close(wakeFd_);
}

Result<size_t> LinuxTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              size_t offset) {
  for (;;) {
    if (closed_) return Fail(Error("TUN device closed"));
    size_t n = 0;
    while (n < bufs.size()) {
      ssize_t r = ::read(fd_, bufs[n].data() + offset, bufs[n].size() - offset);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        if (n > 0) return n;
        return Fail(Error::FromErrno(errno, "read TUN"));
      }
      sizes[n++] = static_cast<size_t>(r);
    }
    if (n > 0) return n;
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "poll TUN"));
  }
}

Result<size_t> LinuxTun::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  size_t done = 0;
  for (auto b : bufs) {
    for (;;) {
      ssize_t r = ::write(fd_, b.data() + offset, b.size() - offset);
      if (r >= 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p = {fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      // One bad packet (e.g. a malformed header the kernel refuses) does not
      // stop the rest of the batch.
      break;
    }
    ++done;
  }
  return done;
}

Result<int> LinuxTun::MTU() { return ifMtu(name_, std::nullopt); }

Result<void> LinuxTun::Close() {
  if (closed_.exchange(true)) return {};
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  return {};
}

}  // namespace vl::wireguard
