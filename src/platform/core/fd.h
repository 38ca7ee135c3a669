// An owned file descriptor, and a context-bounded wait for it.
//
// Fd is move-only and closes its descriptor when destroyed. It does no
// locking: one owner at a time.
#pragma once

#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace vl {

class Fd {
 public:
  Fd() = default;
  // Takes ownership of `fd` (-1 for none).
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }

  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor (ignoring the result) and takes `fd`.
  void Reset(int fd = -1);
  // Closes the descriptor and reports the system's answer. The descriptor is
  // given up whatever the answer (EINTR included, as Linux always frees it).
  // Closing an Fd that holds none fails with EBADF.
  Result<void> Close();

 private:
  int fd_ = -1;
};

// Puts a descriptor into non-blocking mode (and close-on-exec).
Result<void> SetNonBlocking(int fd);

// Raises this process's soft limit of open descriptors to its hard limit
// and returns the limit now in force.
Result<uint64_t> RaiseDescriptorLimit();
// The soft limit of open descriptors now (RLIM_INFINITY as the largest value).
uint64_t DescriptorLimit();
// Whether `err` (an errno) says that descriptors ran out (EMFILE, ENFILE).
inline bool OutOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), until `wakeFd`
// (when not -1) becomes readable, or until `ctx` ends. Returns the ready
// events of `fd` (0 when only `wakeFd` fired; error and hang-up bits are
// passed on) or the context's error. Blocks the calling thread: for threads
// that may block, never for event-loop handlers.
Result<short> WaitFd(const Context& ctx, int fd, short events, int wakeFd = -1);

}  // namespace vl
