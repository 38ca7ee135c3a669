// One thread serves the listener and every connection:
//
//   poll(wake, listener, connections...) --accept--> new connection (bounded)
//     connection readable --read--> RequestFramer --request--> Device::IpcRequest
//        --reply--> output buffer --send as the socket takes it-->
//
// A connection with reply bytes still to send is not read from, so a client
// that does not read its answers holds only its own buffer.
#include "wireguard/uapi_server.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <vector>

#include "platform/logging/logging.h"

namespace vl::wireguard {

void RequestFramer::Append(std::string_view bytes) {
  // Drop what earlier requests used once it is the larger part.
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  buf_.append(bytes);
}

std::optional<std::string> RequestFramer::Next() {
  if (start_ < buf_.size() && buf_[start_] == '\n') {
    ++start_;
    scanned_ = std::max(scanned_, start_);
    return std::string();
  }
  // A request ends at "\n\n"; its first '\n' may be the last byte scanned.
  size_t from = std::max(scanned_, start_ + 1);
  for (size_t i = from; i < buf_.size(); ++i) {
    ++examined_;
    if (buf_[i] == '\n' && buf_[i - 1] == '\n') {
      std::string req = buf_.substr(start_, i - start_);
      start_ = i + 1;
      scanned_ = start_;
      return req;
    }
  }
  scanned_ = std::max(from, buf_.size());
  return std::nullopt;
}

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
  if (Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); probe) {
    if (::connect(probe.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      return Fail(Error::FromErrno(EADDRINUSE, fmt::format("listen {}", path)));
    }
  }
  ::unlink(path.c_str());

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(Error::FromErrno(errno, "socket"));
  mode_t old = ::umask(077);
  int rc = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bindErr = errno;
  ::umask(old);
  if (rc != 0) return Fail(Error::FromErrno(bindErr, fmt::format("bind {}", path)));
  if (::listen(fd.Get(), 16) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return Fail(Error::FromErrno(e, fmt::format("listen {}", path)));
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    int e = errno;
    ::unlink(path.c_str());
    return Fail(Error::FromErrno(e, "eventfd"));
  }
  auto server = std::unique_ptr<UapiServer>(new UapiServer(device, std::move(fd), std::move(wake), path));
  server->thread_ =
      Thread("wg-uapi", Context::Background(), [s = server.get()](const Context& ctx) { s->runServe(ctx); });
  return server;
}

UapiServer::UapiServer(Device& device, Fd listener, Fd wake, std::string path)
    : device_(device), listener_(std::move(listener)), wake_(std::move(wake)), path_(std::move(path)) {}

UapiServer::~UapiServer() {
  Close();
}

namespace {

struct Conn {
  Fd fd;
  RequestFramer in;
  std::string out;
  size_t outOff = 0;
  bool closing = false;  // close once `out` is sent
};

// Sends what the socket takes now; false when the connection failed.
bool flush(Conn& c) {
  while (c.outOff < c.out.size()) {
    ssize_t n = ::send(c.fd.Get(), c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN;
    }
    c.outOff += static_cast<size_t>(n);
  }
  c.out.clear();
  c.outOff = 0;
  return true;
}

}  // namespace

void UapiServer::runServe(const Context& ctx) {
  DoneRegistration onStop = ctx.OnDone([fd = wake_.Get()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  std::list<Conn> conns;
  std::vector<pollfd> pfds;
  std::vector<Conn*> order;
  char chunk[16384];
  // After an accept that failed for want of descriptors (or any reason but
  // "none waiting") the listener rests until a connection goes or a second
  // passes; left readable it would turn the loop into a busy spin.
  bool listenerResting = false;
  for (;;) {
    pfds.clear();
    order.clear();
    pfds.push_back({wake_.Get(), POLLIN, 0});
    pfds.push_back({listenerResting ? -1 : listener_.Get(), POLLIN, 0});
    for (auto& c : conns) {
      pfds.push_back({c.fd.Get(), static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
      order.push_back(&c);
    }
    const int ready = ::poll(pfds.data(), pfds.size(), listenerResting ? 1000 : -1);
    if (ready < 0 && errno != EINTR) {
      logging::Error("configuration socket {} stops serving: {}", path_, Error::FromErrno(errno, "poll"));
      return;
    }
    if (pfds[0].revents != 0) return;  // stopped; the connections close with `conns`
    if (ready == 0) listenerResting = false;
    if (pfds[1].revents != 0) {
      for (;;) {
        Fd c(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!c) {
          if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
            logging::Error("configuration socket {}: {}", path_, Error::FromErrno(errno, "accept"));
            listenerResting = true;
          }
          break;
        }
        if (conns.size() < kMaxConnections) conns.push_back(Conn{std::move(c), {}, {}, 0, false});
      }
    }
    for (size_t i = 0; i < order.size(); ++i) {
      Conn& c = *order[i];
      const short ev = pfds[i + 2].revents;
      if (ev == 0) continue;
      bool ok = true;
      if (!c.out.empty()) {
        ok = flush(c);
      } else {
        ssize_t n = ::read(c.fd.Get(), chunk, sizeof chunk);
        if (n > 0) {
          c.in.Append(std::string_view(chunk, static_cast<size_t>(n)));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          ok = false;
        }
      }
      // Answer what is complete, as long as the answers leave.
      while (ok && !c.closing && c.out.empty()) {
        auto req = c.in.Next();
        if (!req) break;
        if (req->empty()) {
          c.closing = true;
          break;
        }
        c.out = device_.IpcRequest(*req);
        ok = flush(c);
      }
      if (ok && c.in.Pending() > kMaxRequest) ok = false;
      if (!ok || (c.closing && c.out.empty())) c.fd = Fd();  // marks it for removal
    }
    if (conns.remove_if([](const Conn& c) { return !c.fd; }) > 0) listenerResting = false;
  }
}

void UapiServer::Close() {
  if (closed_) return;
  closed_ = true;
  thread_.Stop();
  listener_ = Fd();
  ::unlink(path_.c_str());
}

}  // namespace vl::wireguard
