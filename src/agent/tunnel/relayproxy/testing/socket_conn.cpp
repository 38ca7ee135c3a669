/*
 * Passes packets between two ends of a Unix socket pair, with a Read that can be interrupted. Read
 * polls the socket and an eventfd together; Close, Break and the end of the caller's context each
 * write to that eventfd. Read then goes back to the flags and the context to learn why it woke.
 */
#include "agent/tunnel/relayproxy/testing/socket_conn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vl::tunnel::relayproxy::testing {

SocketConn::SocketConn(Fd fd, std::string remote)
    : fd_(std::move(fd)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), remote_(std::move(remote)) {}

SocketConn::~SocketConn() = default;

Result<size_t> SocketConn::Read(const Context& ctx, std::span<uint8_t> buf) {
  DoneRegistration reg = ctx.OnDone([this] {
    uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof one);
  });
  for (;;) {
    // Checked on every pass, so a closed connection reports that even if it is also broken or the
    // context has ended.
    if (closed_) return Fail(ErrConnClosed);
    if (broken_) return Fail(Error::FromErrno(ECONNRESET, "read relay"));
    if (auto e = ctx.Err()) return Fail(*e);
    pollfd p[2] = {{fd_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "poll"));
    if (p[1].revents != 0) {
      // Reading resets the counter to zero; otherwise poll would keep returning at once.
      uint64_t v;
      (void)!::read(wake_.Get(), &v, sizeof v);
      continue;
    }
    if (p[0].revents == 0) continue;
    const ssize_t n = ::recv(fd_.Get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read relay"));
    }
    // An empty packet also reads as 0 bytes; the hangup flag marks the peer as gone.
    if (n == 0 && (p[0].revents & POLLHUP) != 0) return Fail(Error::FromErrno(ECONNRESET, "read relay"));
    return static_cast<size_t>(n);
  }
}

Result<void> SocketConn::Write(std::span<const uint8_t> packet) {
  if (closed_) return Fail(ErrConnClosed);
  if (::send(fd_.Get(), packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    return Fail(Error::FromErrno(errno, "write relay"));
  }
  return {};
}

Result<void> SocketConn::Close() {
  // Counted before the check, so two calls give 2 though the second fails.
  closes_.fetch_add(1);
  if (closed_.exchange(true)) return Fail(ErrConnClosed);
  uint64_t one = 1;
  (void)!::write(wake_.Get(), &one, sizeof one);
  return {};
}

void SocketConn::Break() {
  // Set before the wake, so the woken Read sees it.
  broken_ = true;
  uint64_t one = 1;
  (void)!::write(wake_.Get(), &one, sizeof one);
}

std::pair<std::shared_ptr<SocketConn>, std::shared_ptr<SocketConn>> SocketConnPair() {
  int sv[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return {};
  int size = 4 << 20;
  for (int fd : sv) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return {std::make_shared<SocketConn>(Fd(sv[0]), "pair-a"), std::make_shared<SocketConn>(Fd(sv[1]), "pair-b")};
}

}  // namespace vl::tunnel::relayproxy::testing
