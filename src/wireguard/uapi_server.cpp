#include "wireguard/uapi_server.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vl::wireguard {

Result<std::unique_ptr<UapiServer>> UapiServer::Listen(Device& device, const std::string& iface,
                                                       const std::string& dir) {
  if (iface.empty() || iface.find('/') != std::string::npos || iface == "." || iface == "..") {
    return Fail(fmt::format("invalid interface name {}", iface));
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno(errno, fmt::format("mkdir {}", dir)));
  }
  std::string path = dir + "/" + iface + ".sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail(fmt::format("socket path too long: {}", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  // A socket file that still answers belongs to a live device; a dead one is removed.
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(probe);
    if (rc == 0) return Fail(Error::FromErrno(EADDRINUSE, fmt::format("listen {}", path)));
  }
  ::unlink(path.c_str());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno, "socket"));
  mode_t old = ::umask(077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bindErr = errno;
  ::umask(old);
  if (rc != 0) {
    ::close(fd);
    return Fail(Error::FromErrno(bindErr, fmt::format("bind {}", path)));
  }
  if (::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(Error::FromErrno(e, fmt::format("listen {}", path)));
  }
  auto server = std::unique_ptr<UapiServer>(new UapiServer(device, fd, path));
  server->acceptThread_ = std::thread([s = server.get()] { s->runAccept(); });
  return server;
}

UapiServer::UapiServer(Device& device, int fd, std::string path)
    : device_(device), fd_(fd), path_(std::move(path)) {}

UapiServer::~UapiServer() { Close(); }

void UapiServer::runAccept() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard l(mu_);
    if (closed_) {
      ::close(c);
      return;
    }
    conns_.push_back(c);
    threads_.emplace_back([this, c] {
      device_.IpcHandle(c);
      std::lock_guard l2(mu_);
      std::erase(conns_, c);
      ::close(c);
    });
  }
}

void UapiServer::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard l(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(fd_);
  ::unlink(path_.c_str());
}

}  // namespace vl::wireguard
