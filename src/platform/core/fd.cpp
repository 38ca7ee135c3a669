/*
 * Closes owned descriptors, sets their flags, adjusts the process's open-file limit and blocks in
 * poll until a descriptor, a wake-up or a context ends the wait. System failures come back as
 * errors built from errno, except that Reset ignores them and DescriptorLimit falls back to 1024.
 * WaitFd holds its temporary eventfd in an Fd, so each return path closes it.
 */
#include "platform/core/fd.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vl {

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void> Fd::Close() {
  if (fd_ < 0) return Fail(Error::FromErrno(EBADF, "close"));
  // The member is cleared before the system call, so the destructor can't close the same number
  // again after a failure, when another thread may already have reused it.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "close"));
  return {};
}

Result<void> SetNonBlocking(int fd) {
  // Flags are read first and OR-ed back, which keeps those already set. If the second pair fails,
  // O_NONBLOCK stays on.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return Fail(Error::FromErrno(errno, "fcntl"));
  int fdfl = ::fcntl(fd, F_GETFD);
  if (fdfl < 0 || ::fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) < 0) return Fail(Error::FromErrno(errno, "fcntl"));
  return {};
}

Result<uint64_t> RaiseDescriptorLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return Fail(Error::FromErrno(errno, "getrlimit RLIMIT_NOFILE"));
  if (l.rlim_cur < l.rlim_max) {
    const rlim_t was = l.rlim_cur;
    l.rlim_cur = l.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &l) != 0) {
      return Fail(Error::FromErrno(errno, fmt::format("setrlimit RLIMIT_NOFILE {} -> {}", was, l.rlim_max)));
    }
  }
  return static_cast<uint64_t>(l.rlim_cur);
}

uint64_t DescriptorLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return 1024;
  return static_cast<uint64_t>(l.rlim_cur);
}

Result<short> WaitFd(const Context& ctx, int fd, short events, int wakeFd) {
  if (auto e = ctx.Err()) return Fail(*e);
  // The context's end is turned into a readable eventfd so one poll covers
  // the descriptor, the owner's wake-up and the context.
  Fd done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!done) return Fail(Error::FromErrno(errno, "eventfd"));
  DoneRegistration reg = ctx.OnDone([d = done.Get()] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(d, &one, sizeof one);
  });
  pollfd fds[3] = {{fd, events, 0}, {done.Get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
  nfds_t n = wakeFd >= 0 ? 3 : 2;
  for (;;) {
    int r = ::poll(fds, n, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "poll"));
    }
    break;
  }
  // Release before `done` closes so the callback never writes to a closed fd.
  reg.Release();
  // Readiness of `fd` wins over a wake-up, and a wake-up over the context's end, when several fire
  // together. `wakeFd` isn't drained here: until its owner reads it, the next wait returns at
  // once.
  if (fds[0].revents != 0) return static_cast<short>(fds[0].revents);
  if (n == 3 && fds[2].revents != 0) return static_cast<short>(0);
  if (auto e = ctx.Err()) return Fail(*e);
  return static_cast<short>(0);
}

}  // namespace vl
