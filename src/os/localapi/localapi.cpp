#include "os/localapi/localapi.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/security/credentials.h>

#include <charconv>
#include <chrono>

#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::localapi {

DaemonAddr SplitAddr(std::string_view addr) {
  DaemonAddr a;
  const size_t sep = addr.find("://");
  if (sep == std::string_view::npos) {
    a.scheme = std::string(addr);
    return a;
  }
  a.hasSeparator = true;
  a.scheme = std::string(addr.substr(0, sep));
  std::string_view rest = addr.substr(sep + 3);
  const size_t more = rest.find("://");
  a.rest = std::string(more == std::string_view::npos ? rest : rest.substr(0, more));
  return a;
}

std::vector<std::string> PipePaths(std::string_view nameOrPath) {
  if (nameOrPath.starts_with("/")) return {std::string(nameOrPath)};
  return {fmt::format("{}{}.sock", kProtectedDir, nameOrPath), fmt::format("{}{}.sock", kRunDir, nameOrPath)};
}

std::string ProtectedPipeAddr(std::string_view addr) {
  if (!addr.starts_with("npipe://")) return std::string(addr);
  return "npipe://" + PipePaths(addr.substr(8)).front();
}

bool IsProtectedPath(std::string_view path) { return path.starts_with(kProtectedDir); }

Result<PeerCred> PeerCredOf(int fd) {
  struct ucred uc {};
  socklen_t len = sizeof(uc);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) return Fail(Error::FromErrno(errno, "read peer credentials"));
  return PeerCred{uc.pid, uc.uid, uc.gid};
}

Result<void> ServerTrusted(int fd) {
  auto cred = PeerCredOf(fd);
  if (!cred) return Fail(cred.error());
  if (cred->uid == 0 || cred->uid == geteuid()) return {};
  return Fail(fmt::format("pipe owned by uid={}, which is neither an administrator nor this user", cred->uid));
}

Result<void> ProtectedDirTrusted(const std::string& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + dir));
  if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("{} is not a folder", dir));
  if (st.st_uid != 0) return Fail(fmt::format("{} is owned by uid={}, not by root", dir, st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Fail(fmt::format("{} is writable by others", dir));
  return {};
}

namespace {

Result<sockaddr_un> unixAddr(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(sa.sun_path))
    return Fail(fmt::format("socket path {} is empty or too long", Quote(path)));
  path.copy(sa.sun_path, path.size());
  return sa;
}

}  // namespace

Result<Fd> ConnectUnix(const Context& ctx, const std::string& path) {
  auto sa = unixAddr(path);
  if (!sa) return Fail(sa.error());
  using namespace std::chrono_literals;
  for (;;) {
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return Fail(Error::FromErrno(errno, "socket"));
    if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&*sa), sizeof(*sa)) == 0) return fd;
    if (errno != EAGAIN) return Fail(Error::FromErrno(errno, "dial unix " + path));
    // The backlog is full: the server is busy; try again shortly.
    if (auto r = ctx.WaitFor(SystemClock::Get(), 20ms); !r) return Fail(r.error());
  }
}

Result<std::shared_ptr<grpc::Channel>> Dial(const Context& parent, std::string_view addr, Duration timeout) {
  auto [ctx, cancel] = Context::WithTimeout(parent, SystemClock::Get(), timeout);
  struct CancelOnExit {
    CancelFunc c;
    ~CancelOnExit() { c(); }
  } guard{cancel};
  const DaemonAddr a = SplitAddr(addr);
  std::shared_ptr<grpc::Channel> ch;
  if (a.scheme == "tcp") {
    ch = grpc::CreateChannel(a.rest, grpc::InsecureChannelCredentials());
  } else if (a.scheme == "npipe" || a.scheme == "unix") {
    const std::vector<std::string> paths =
        a.scheme == "unix" ? std::vector<std::string>{a.rest} : PipePaths(a.rest);
    std::optional<Error> last;
    for (const std::string& p : paths) {
      auto fd = ConnectUnix(ctx, p);
      if (!fd) {
        logging::Debug("dial daemon pipe {}: {}", p, fd.error());
        last = fd.error();
        if (ctx.Done()) break;
        continue;
      }
      Result<void> trust = IsProtectedPath(p) ? ProtectedDirTrusted(std::string(kProtectedDir)) : Result<void>{};
      if (!trust || !IsProtectedPath(p)) trust = ServerTrusted(fd->Get());
      if (!trust) {
        last = Wrap(p, trust.error());
        continue;
      }
      // A channel over a connected descriptor is ready as it is (it has no
      // connectivity state to wait on).
      return grpc::CreateInsecureChannelFromFd("veltrana-daemon-pipe", fd->Release());
    }
    return Fail(last ? *last : Error("no daemon pipe to connect to"));
  } else {
    // Anything else is a target the RPC library resolves itself.
    ch = grpc::CreateChannel(std::string(addr), grpc::InsecureChannelCredentials());
  }
  // Wait for the channel to be ready, in short steps so that the context's
  // end is seen at once.
  for (;;) {
    if (ctx.Done()) return Fail(*ctx.Err());
    auto state = ch->GetState(true);
    if (state == GRPC_CHANNEL_READY) return ch;
    if (state == GRPC_CHANNEL_SHUTDOWN) return Fail("the connection to the agent was shut down");
    ch->WaitForStateChange(state, std::chrono::system_clock::now() + std::chrono::milliseconds(50));
  }
}

Result<Fd> ListenUnix(const std::string& path) {
  auto sa = unixAddr(path);
  if (!sa) return Fail(sa.error());
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Error::FromErrno(errno, "socket"));
  if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&*sa), sizeof(*sa)) != 0)
    return Fail(Error::FromErrno(errno, "listen unix " + path));
  if (listen(fd.Get(), 64) != 0) return Fail(Error::FromErrno(errno, "listen unix " + path));
  return fd;
}

Result<Fd> ListenTCP(const std::string& hostPort) {
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return Fail(fmt::format("listen tcp {}: missing port in address", hostPort));
  std::string host = hostPort.substr(0, colon);
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  const std::string port = hostPort.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Fail(fmt::format("listen tcp {}: {}", hostPort, gai_strerror(rc)));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  Fd fd(socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Error::FromErrno(errno, "socket"));
  int one = 1;
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd.Get(), res->ai_addr, res->ai_addrlen) != 0 || listen(fd.Get(), 64) != 0)
    return Fail(Error::FromErrno(errno, "listen tcp " + hostPort));
  return fd;
}

void PeerTable::Put(int fd, PeerCred cred) {
  std::lock_guard lk(mu_);
  byFd_[fd] = cred;
}

std::optional<PeerCred> PeerTable::Find(std::string_view peer) const {
  if (!peer.starts_with("fd:")) return std::nullopt;
  int fd = -1;
  const std::string_view num = peer.substr(3);
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), fd);
  if (ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
  std::lock_guard lk(mu_);
  auto it = byFd_.find(fd);
  if (it == byFd_.end()) return std::nullopt;
  return it->second;
}

AcceptLoop::AcceptLoop(const Context& ctx, Fd listener, std::shared_ptr<PeerTable> peers, ServeFunc serve)
    : listener_(std::move(listener)), peers_(std::move(peers)), serve_(std::move(serve)) {
  thread_ = Thread(ctx, [this](const Context& c) { run(c); });
}

AcceptLoop::~AcceptLoop() { Stop(); }

void AcceptLoop::Stop() {
  thread_.Stop();
  listener_.Reset();
}

void AcceptLoop::run(const Context& ctx) {
  using namespace std::chrono_literals;
  while (!ctx.Done()) {
    auto ready = WaitFd(ctx, listener_.Get(), POLLIN);
    if (!ready) return;
    Fd conn(accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!conn) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      logging::Error("accept on the agent socket: {}", Error::FromErrno(errno));
      // Out of descriptors or similar: rest before trying again.
      if (!ctx.WaitFor(SystemClock::Get(), 100ms)) return;
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    getsockname(conn.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family != AF_UNIX) {
      logging::Debug("connection tcp does not expose a pipe handle");
      continue;
    }
    auto cred = PeerCredOf(conn.Get());
    if (!cred) {
      logging::Debug("could not identify the caller: {}", cred.error());
      continue;
    }
    // An fd number belongs to one open connection at a time, so the entry
    // for a reused number is simply replaced by its new holder.
    peers_->Put(conn.Get(), *cred);
    serve_(conn.Release());
  }
}

}  // namespace vl::localapi
