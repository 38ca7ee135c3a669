// The SSH client: dialing a peer with the device key and running its login
// shell in the local console.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "agent/shell/shell.h"
#include "agent/shell/sshkey.h"
#include "platform/logging/logging.h"

namespace vl::shell {

struct Client::Impl {
  ssh_session session = nullptr;
  int fd = -1;  // owned by the session once it is connected
  std::atomic<bool> closed{false};

  ~Impl() {
    if (session != nullptr) {
      if (!closed.load()) ssh_disconnect(session);
      ssh_free(session);
    }
  }
};

namespace {

using Clock = std::chrono::steady_clock;

Error dialError(std::string text) { return Error::Wrapping(std::move(text), ErrDial); }

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> splitHostPort(std::string_view addr) {
  if (addr.starts_with('[')) {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return Fail(fmt::format("address {}: missing ']' in address", addr));
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return Fail(fmt::format("address {}: missing port in address", addr));
    return HostPort{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail(fmt::format("address {}: missing port in address", addr));
  if (addr.substr(0, colon).find(':') != std::string_view::npos) {
    return Fail(fmt::format("address {}: too many colons in address", addr));
  }
  return HostPort{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

// Connects a TCP socket within the time limit, giving up when the context
// ends. Every failure here is a dial failure.
Result<int> connectTCP(const Context& ctx, std::string_view address, std::chrono::milliseconds limit) {
  const std::string prefix = fmt::format("dial tcp {}", address);
  auto hp = splitHostPort(address);
  if (!hp) return Fail(dialError(fmt::format("dial tcp: {}", hp.error())));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &list); rc != 0) {
    return Fail(dialError(fmt::format("dial tcp: lookup {}: {}", hp->host, ::gai_strerror(rc))));
  }
  const auto deadline = Clock::now() + limit;
  std::string lastErr = "no address";
  int result = -1;
  for (addrinfo* ai = list; ai != nullptr && result < 0; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = fmt::format("socket: {}", std::strerror(errno));
      continue;
    }
    int err = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      err = ETIMEDOUT;
      while (!ctx.Done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
        if (n < 0 && errno != EINTR) {
          err = errno;
          break;
        }
        if (n > 0) {
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          break;
        }
      }
    }
    if (err == 0) {
      result = fd;
      break;
    }
    ::close(fd);
    lastErr = err == ETIMEDOUT ? "i/o timeout" : fmt::format("connect: {}", std::strerror(err));
    if (ctx.Done()) lastErr = ctx.Err()->Message();
  }
  ::freeaddrinfo(list);
  if (result < 0) return Fail(dialError(fmt::format("{}: {}", prefix, lastErr)));
  // The SSH library works the socket in blocking mode.
  ::fcntl(result, F_SETFL, ::fcntl(result, F_GETFL) & ~O_NONBLOCK);
  return result;
}

std::string sshError(ssh_session s) { return ssh_get_error(s); }

// The connected peer's "ip:port" (an IPv6 address in brackets).
std::string remoteAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
}

bool writeAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<void> Client::Close() {
  if (impl_->closed.exchange(true)) return Fail("ssh: the connection is already closed");
  // Wakes an OpenTerminal on another thread; the session is freed with the
  // client.
  ::shutdown(impl_->fd, SHUT_RDWR);
  return {};
}

Result<std::unique_ptr<Client>> Dial(const Context& ctx, std::string_view network, std::string_view address,
                                     const ClientSettings& settings) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Fail(fmt::format("dial {}: unknown network {}", network, network));
  }
  if (!settings.hostKeyCheck) return Fail("ssh: no host key check given");
  auto key = detail::ImportPrivateKey(settings.privateKeyPEM);
  if (!key) return Fail(key.error());

  auto fd = connectTCP(ctx, address, settings.connectTimeout);
  if (!fd) return Fail(fd.error());

  auto impl = std::make_unique<Client::Impl>();
  impl->fd = *fd;
  impl->session = ssh_new();
  if (impl->session == nullptr) {
    ::close(*fd);
    return Fail("ssh: out of memory");
  }
  ssh_session s = impl->session;
  auto hp = splitHostPort(address);
  long timeoutSec = 10;
  int processConfig = 0;
  socket_t sock = *fd;
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
  ssh_options_set(s, SSH_OPTIONS_HOST, hp->host.c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, settings.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeoutSec);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &processConfig);

  // A context that ends during the handshake closes the socket under it.
  auto stop = ctx.OnDone([fd = *fd] { ::shutdown(fd, SHUT_RDWR); });
  if (ssh_connect(s) != SSH_OK) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(fmt::format("ssh: handshake failed: {}", sshError(s)));
  }

  ssh_key serverKey = nullptr;
  if (ssh_get_server_publickey(s, &serverKey) != SSH_OK || serverKey == nullptr) {
    return Fail(fmt::format("ssh: handshake failed: {}", sshError(s)));
  }
  auto hostKey = detail::AuthorizedKeyOf(serverKey);
  ssh_key_free(serverKey);
  if (!hostKey) return Fail(Wrap("ssh: handshake failed", hostKey.error()));
  if (auto ok = settings.hostKeyCheck(hp->host, remoteAddress(*fd), *hostKey); !ok)
    return Fail(Wrap("ssh: handshake failed", ok.error()));

  if (ssh_userauth_publickey(s, nullptr, key->get()) != SSH_AUTH_SUCCESS) {
    return Fail("ssh: handshake failed: ssh: unable to authenticate, attempted methods [none publickey], no "
                "supported methods remain");
  }
  if (auto err = ctx.Err()) return Fail(*err);
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Result<std::unique_ptr<Client>> DialWithKey(const Context& ctx, std::string_view address, std::string_view user,
                                            std::string_view privateKeyPEM, HostKeyCheck hostKeyCheck) {
  ClientSettings settings;
  settings.user = std::string(user);
  settings.privateKeyPEM = std::string(privateKeyPEM);
  settings.hostKeyCheck = std::move(hostKeyCheck);
  return Dial(ctx, "tcp", address, settings);
}

Result<std::unique_ptr<Client>> DialWithKeyOnPorts(const Context& ctx, std::string_view host,
                                                   std::span<const uint16_t> ports, std::string_view user,
                                                   HostKeyCheck hostKeyCheck, std::string_view privateKeyPEM) {
  if (ports.empty()) return Fail("no SSH port to try");
  std::optional<Error> firstDialErr;
  for (uint16_t port : ports) {
    const std::string addr = host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                                        : fmt::format("{}:{}", host, port);
    auto client = DialWithKey(ctx, addr, user, privateKeyPEM, hostKeyCheck);
    if (client) return client;
    if (!Is(client.error(), ErrDial)) return Fail(client.error());
    logging::Debug("no SSH connection on {}: {}", addr, client.error());
    if (!firstDialErr) firstDialErr = client.error();
    if (ctx.Done()) break;
  }
  return Fail(*firstDialErr);
}

Result<void> Client::OpenTerminal(const Console& console) {
  ssh_session s = impl_->session;
  ssh_channel ch = ssh_channel_new(s);
  if (ch == nullptr || ssh_channel_open_session(ch) != SSH_OK) {
    if (ch != nullptr) ssh_channel_free(ch);
    return Fail(fmt::format("could not open an SSH session: {}", sshError(s)));
  }
  struct ChannelGuard {
    ssh_channel ch;
    ~ChannelGuard() {
      ssh_channel_close(ch);
      ssh_channel_free(ch);
    }
  } channelGuard{ch};

  termios saved{};
  if (::tcgetattr(console.out, &saved) != 0) {
    return Fail(fmt::format("could not switch the terminal to raw mode: {}", std::strerror(errno)));
  }
  termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(console.out, TCSANOW, &raw) != 0) {
    return Fail(fmt::format("could not switch the terminal to raw mode: {}", std::strerror(errno)));
  }
  struct ModeGuard {
    int fd;
    termios mode;
    ~ModeGuard() { ::tcsetattr(fd, TCSANOW, &mode); }
  } modeGuard{console.out, saved};

  winsize ws{};
  if (::ioctl(console.out, TIOCGWINSZ, &ws) != 0) return Fail(fmt::format("terminal get size: {}", std::strerror(errno)));

  const char* term = std::getenv("TERM");
  if (term == nullptr || term[0] == '\0') term = "xterm-256color";
  if (ssh_channel_request_pty_size(ch, term, ws.ws_col, ws.ws_row) != SSH_OK) {
    return Fail(fmt::format("the remote side refused a terminal: {}", sshError(s)));
  }
  if (ssh_channel_request_shell(ch) != SSH_OK) {
    return Fail(fmt::format("the remote host did not start a login shell: {}", sshError(s)));
  }

  bool inputOpen = true;
  char buf[16384];
  while (!impl_->closed.load()) {
    pollfd p[2] = {{inputOpen ? console.in : -1, POLLIN, 0}, {ssh_get_fd(s), POLLIN, 0}};
    if (::poll(p, 2, 100) < 0 && errno != EINTR) break;
    if (inputOpen && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::read(console.in, buf, sizeof buf);
      if (n > 0) {
        if (ssh_channel_write(ch, buf, static_cast<uint32_t>(n)) == SSH_ERROR) break;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        inputOpen = false;
        ssh_channel_send_eof(ch);
      }
    }
    bool failed = false;
    for (int isStderr = 0; isStderr < 2; ++isStderr) {
      for (;;) {
        const int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, isStderr);
        if (n == SSH_ERROR) failed = true;
        if (n <= 0) break;
        writeAll(isStderr != 0 ? console.err : console.out, buf, static_cast<size_t>(n));
      }
    }
    if (failed || ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) break;
  }

  if (impl_->closed.load()) return Fail("the SSH session did not finish cleanly: the connection was closed");
  const int status = ssh_channel_get_exit_status(ch);
  if (status == 0 || status == 130) return {};
  if (status < 0) {
    return Fail("the SSH session did not finish cleanly: wait: remote command exited without exit status or "
                "exit signal");
  }
  return Fail(fmt::format("the SSH session did not finish cleanly: Process exited with status {}", status));
}

}  // namespace vl::shell
