// The listener and every connection are watched on the process poller and
// served on the server's strand:
//
//   listener readable --accept--> new connection (bounded) --watch-->
//     connection readable --read--> RequestFramer --request--> blocking pool:
//        Device::IpcRequest --reply, on the strand--> output buffer
//        --send as the socket takes it (watched writable meanwhile)-->
//
// A connection with a request being answered or reply bytes still to send
// is not read from, so a client that does not read its answers holds only
// its own buffer.
#include "wireguard/uapi_server.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/core/clock.h"
#include "platform/core/executor.h"
#include "platform/core/fd.h"
#include "platform/core/poller.h"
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

namespace {

// Sends what the socket takes now; false when the connection failed.
bool flush(int fd, std::string& out, size_t& outOff) {
  while (outOff < out.size()) {
    ssize_t n = ::send(fd, out.data() + outOff, out.size() - outOff, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN;
    }
    outOff += static_cast<size_t>(n);
  }
  out.clear();
  outOff = 0;
  return true;
}

// After an accept that failed for want of descriptors (or any reason but
// "none waiting") the listener rests until a connection goes or this long;
// left armed it would turn the poller into a busy spin.
constexpr Duration kListenerRest = std::chrono::seconds(1);

}  // namespace

// Everything but `answering*` is used on the strand only (or by Close once
// the strand is closed).
struct UapiServer::State : std::enable_shared_from_this<UapiServer::State> {
  struct Conn {
    Fd fd;
    PollWatch watch;
    RequestFramer in;
    std::string out;
    size_t outOff = 0;
    bool answering = false;  // a request of it is on the blocking pool
    bool closing = false;    // close once `out` is sent
  };

  State(Device& d, Fd l, std::string p) : device(d), listener(std::move(l)), path(std::move(p)) {}

  void onListener() {
    for (;;) {
      Fd c(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!c) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) break;
        logging::Error("configuration socket {}: {}", path, Error::FromErrno(errno, "accept"));
        rest();
        return;
      }
      if (conns.size() >= kMaxConnections) continue;  // closed at once
      auto conn = std::make_shared<Conn>();
      conn->fd = std::move(c);
      const uint64_t id = nextID++;
      auto watch = Poller::Shared().Watch(conn->fd.Get(), strand, [this, id](uint32_t) { onConn(id); });
      if (!watch) {
        logging::Error("configuration socket {}: {}", path, watch.error());
        continue;
      }
      conn->watch = std::move(*watch);
      conns.emplace(id, std::move(conn));
    }
    listenWatch.Rearm();
  }

  void rest() {
    resting = true;
    restTimer = SystemClock::Get().PostAfter(kListenerRest, strand, [this] { wakeListener(); });
  }

  void wakeListener() {
    if (!resting) return;
    resting = false;
    restTimer.Stop();
    listenWatch.Rearm();
  }

  void onConn(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = *it->second;
    bool ok = true;
    if (!c.out.empty()) {
      ok = flush(c.fd.Get(), c.out, c.outOff);
    } else {
      char chunk[16384];
      ssize_t n = ::read(c.fd.Get(), chunk, sizeof chunk);
      if (n > 0) {
        c.in.Append(std::string_view(chunk, static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ok = false;
      }
    }
    serve(id, c, ok);
  }

  // Answers the next complete request, or watches the connection for what
  // it waits for; closes it when it failed or is done.
  void serve(uint64_t id, Conn& c, bool ok) {
    if (ok && c.out.empty() && !c.closing) {
      if (auto req = c.in.Next()) {
        if (req->empty()) {
          c.closing = true;
        } else {
          ok = answer(id, c, std::move(*req));
          if (ok) return;  // read again once answered
        }
      }
    }
    if (ok && c.in.Pending() > kMaxRequest) ok = false;
    if (!ok || (c.closing && c.out.empty())) {
      c.watch.Cancel();
      conns.erase(id);
      wakeListener();  // a descriptor is free again
      return;
    }
    c.watch.Rearm(c.out.empty() ? PollWatch::kReadable : PollWatch::kWritable);
  }

  bool answer(uint64_t id, Conn& c, std::string req) {
    {
      std::lock_guard l(answeringMu);
      ++answering;
    }
    auto done = [self = shared_from_this()] {
      std::lock_guard l(self->answeringMu);
      if (--self->answering == 0) self->answeringCv.notify_all();
    };
    const bool posted = BlockingPool::Shared().TryPost([self = shared_from_this(), id, req = std::move(req), done] {
      std::string reply = self->device.IpcRequest(req);
      self->strand.Post([self, id, reply = std::move(reply)]() mutable { self->onAnswer(id, std::move(reply)); });
      done();
    });
    if (!posted) {
      done();
      logging::Error("configuration socket {}: no thread free to answer a request", path);
      return false;
    }
    c.answering = true;
    return true;
  }

  void onAnswer(uint64_t id, std::string reply) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = *it->second;
    c.answering = false;
    c.out = std::move(reply);
    serve(id, c, flush(c.fd.Get(), c.out, c.outOff));
  }

  Device& device;
  Fd listener;
  const std::string path;
  Strand strand;
  PollWatch listenWatch;
  bool resting = false;
  Timer restTimer;
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns;
  uint64_t nextID = 1;

  std::mutex answeringMu;
  std::condition_variable answeringCv;
  int answering = 0;  // requests on the blocking pool
};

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

  // A socket file that still answers belongs to a live device; a dead one is
  // removed. A live one with a full queue answers EAGAIN at once instead of
  // making this wait for its owner to accept.
  if (Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)); probe) {
    if (::connect(probe.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN) {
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
  auto state = std::make_shared<State>(device, std::move(fd), path);
  auto watch = Poller::Shared().Watch(
      state->listener.Get(), state->strand, [s = state.get()](uint32_t) { s->onListener(); });
  if (!watch) {
    ::unlink(path.c_str());
    return Fail(watch.error());
  }
  state->listenWatch = std::move(*watch);
  return std::unique_ptr<UapiServer>(new UapiServer(std::move(state), std::move(path)));
}

UapiServer::UapiServer(std::shared_ptr<State> state, std::string path)
    : state_(std::move(state)), path_(std::move(path)) {}

UapiServer::~UapiServer() {
  Close();
}

void UapiServer::Close() {
  if (closed_) return;
  closed_ = true;
  State& s = *state_;
  // No handler runs after this; what one had posted to the blocking pool
  // finds the strand closed.
  s.strand.Close();
  s.listenWatch.Cancel();
  s.restTimer.Stop();
  for (auto& [id, c] : s.conns) c->watch.Cancel();
  s.conns.clear();
  s.listener = Fd();
  {
    // An answer on its way still uses the device.
    std::unique_lock l(s.answeringMu);
    s.answeringCv.wait(l, [&] { return s.answering == 0; });
  }
  ::unlink(path_.c_str());
}

}  // namespace vl::wireguard
