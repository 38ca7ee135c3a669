/*
 * Carries the local connection between the agent and its callers. On the client side an address is
 * parsed into a scheme and a target, pipe names become socket paths, and Dial connects, checks who
 * serves a socket path and wraps the descriptor in a gRPC channel. On the server side AcceptLoop
 * takes connections from a listener on the shared poller, identifies each caller from the kernel,
 * applies the per-user cap, records the caller in PeerTable and hands the descriptor on. The
 * loop's handlers run on one strand, so its own state needs no lock; PeerTable has a mutex because
 * others look callers up.
 */
#include "os/localapi/localapi.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/security/credentials.h>

#include <charconv>
#include <chrono>
#include <filesystem>

#include "platform/core/netaddr.h"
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

// The separator is checked before the scheme because SplitAddr puts an address without one into
// `scheme`, where it would be reported as an unknown scheme.
Result<DaemonAddr> ParseAddr(std::string_view addr) {
  DaemonAddr a = SplitAddr(addr);
  if (!a.hasSeparator)
    return Fail(fmt::format("the agent address {} is not of the form unix://PATH, tcp://HOST:PORT or npipe://NAME",
                            Quote(addr)));
  if (a.scheme != "unix" && a.scheme != "tcp" && a.scheme != "npipe")
    return Fail(fmt::format("agent addresses cannot use the {} scheme", EscapeControls(a.scheme)));
  if (a.rest.empty()) return Fail(fmt::format("the agent address {} names no socket", Quote(addr)));
  if (a.scheme == "tcp") {
    auto hp = SplitHostPort(a.rest);
    if (!hp || hp->port.empty()) return Fail(fmt::format("the agent address {} names no port", Quote(addr)));
  }
  return a;
}

namespace {

// The path with "." and ".." steps and repeated separators resolved by text,
// so that a name cannot climb out of a folder and still read as inside it.
std::string normalPath(std::string_view path) {
  return std::filesystem::path(path).lexically_normal().string();
}

}  // namespace

// The order matters: Dial tries the paths from first to last, ProtectedPipeAddr takes the front
// and PlatformAddr the back. An absolute path gives one entry, so front and back are then the
// same.
std::vector<std::string> PipePaths(std::string_view nameOrPath) {
  if (nameOrPath.starts_with("/")) return {normalPath(nameOrPath)};
  return {normalPath(fmt::format("{}{}.sock", kProtectedDir, nameOrPath)),
          normalPath(fmt::format("{}{}.sock", kRunDir, nameOrPath))};
}

std::string ProtectedPipeAddr(std::string_view addr) {
  if (!addr.starts_with("npipe://")) return std::string(addr);
  return "npipe://" + PipePaths(addr.substr(8)).front();
}

std::string PlatformAddr(std::string_view addr) {
  if (!addr.starts_with("npipe://") || addr.size() == 8) return std::string(addr);
  return "unix://" + PipePaths(addr.substr(8)).back();
}

bool IsProtectedPath(std::string_view path) {
  // Normalised first, so a path that enters the protected folder and leaves it again through ".."
  // does not count as inside. This works on the text alone; links are not followed.
  return path.starts_with("/") && normalPath(path).starts_with(kProtectedDir);
}

// The kernel recorded these values when the peer called connect or listen, so they do not depend
// on anything the peer sends.
Result<PeerCred> PeerCredOf(int fd) {
  struct ucred uc {};
  socklen_t len = sizeof(uc);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) return Fail(Error::FromErrno(errno, "read peer credentials"));
  return PeerCred{uc.pid, uc.uid, uc.gid};
}

Result<void> ServerTrusted(int fd) {
  auto cred = PeerCredOf(fd);
  if (!cred) return Fail(cred.error());
  // Root or the user this process runs as may serve the socket; any other owner is refused.
  if (cred->uid == 0 || cred->uid == geteuid()) return {};
  return Fail(fmt::format("pipe owned by uid={}, which is neither an administrator nor this user", cred->uid));
}

Result<void> ProtectedDirTrusted(const std::string& dir) {
  struct stat st {};
  // lstat does not follow a link, so a link in place of the folder fails the folder check below.
  if (lstat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + dir));
  if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("{} is not a folder", dir));
  if (st.st_uid != 0) return Fail(fmt::format("{} is owned by uid={}, not by root", dir, st.st_uid));
  // Mode 0755 passes and 0775 fails: with a group or world write bit, users other than root could
  // put a socket of their own in the folder.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Fail(fmt::format("{} is writable by others", dir));
  return {};
}

namespace {

Result<sockaddr_un> unixAddr(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path is 108 bytes on Linux and keeps one for the terminating zero, so the longest path
  // accepted is 107 bytes. The zero itself comes from the cleared struct, as copy() adds none.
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
    // Each try takes a fresh socket, and the previous one closes with its Fd.
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return Fail(Error::FromErrno(errno, "socket"));
    if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&*sa), sizeof(*sa)) == 0) return fd;
    // On a non-blocking Unix socket EAGAIN means a full backlog. Other errors, such as a missing
    // path or a refusal, are reported at once.
    if (errno != EAGAIN) return Fail(Error::FromErrno(errno, "dial unix " + path));
    // The backlog is full: the server is busy; try again shortly.
    if (auto r = ctx.WaitFor(SystemClock::Get(), 20ms); !r) return Fail(r.error());
  }
}

Result<Fd> ConnectTCP(const Context& ctx, const std::string& hostPort) {
  const std::string what = "dial tcp " + hostPort;
  // The last colon separates the port, so "[::1]:80" gives "[::1]" and "80"; the brackets are then
  // taken off, as getaddrinfo expects the bare address.
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos || colon + 1 == hostPort.size())
    return Fail(fmt::format("{}: missing port in address", what));
  std::string host = hostPort.substr(0, colon);
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  const std::string port = hostPort.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // Without AI_PASSIVE a null host means the loopback address, so ":80" connects to this machine.
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Fail(fmt::format("{}: {}", what, gai_strerror(rc)));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  std::optional<Error> last;
  // Addresses are tried in the resolver's order until one connects; if none does, the error of the
  // last one is returned.
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Fd fd(socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return Fail(Error::FromErrno(errno, "socket"));
    int err = connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
    // In progress: wait for the outcome in short steps, so that the
    // context's end is seen.
    while (err == EINPROGRESS) {
      if (auto e = ctx.Err()) return Fail(*e);
      pollfd p{fd.Get(), POLLOUT, 0};
      // Nothing happened within 50 ms, or a signal came: back to the context check.
      if (poll(&p, 1, 50) <= 0) continue;
      socklen_t len = sizeof err;
      // SO_ERROR holds the outcome of the finished connect. Stored in `err` it also ends the loop:
      // 0 is success, anything else is this address's failure.
      if (getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err == 0) return fd;
    last = Error::FromErrno(err, what);
  }
  return Fail(last ? *last : Error(fmt::format("{}: no address", what)));
}

Result<std::shared_ptr<grpc::Channel>> Dial(const Context& parent, std::string_view addr, Duration timeout) {
  auto parsed = ParseAddr(addr);
  if (!parsed) return Fail(parsed.error());
  // One time limit covers the whole dial, so a slow first path leaves less time for the second.
  // The guard cancels the context on every return.
  auto [ctx, cancel] = Context::WithTimeout(parent, SystemClock::Get(), timeout);
  struct CancelOnExit {
    CancelFunc c;
    ~CancelOnExit() { c(); }
  } guard{cancel};
  const DaemonAddr& a = *parsed;
  if (a.scheme == "tcp") {
    // Connected here, like a socket path, so that a refusal is told at once
    // rather than retried by the RPC library until the time is up.
    auto fd = ConnectTCP(ctx, a.rest);
    if (!fd) return Fail(fd.error());
    // Release hands the descriptor to the channel, so the Fd must not close it as well.
    return grpc::CreateInsecureChannelFromFd("veltrana-daemon-tcp", fd->Release());
  }
  // A unix address names one path; an npipe name may give two, the protected one first.
  const std::vector<std::string> paths = a.scheme == "unix" ? std::vector<std::string>{a.rest} : PipePaths(a.rest);
  std::optional<Error> last;
  for (const std::string& p : paths) {
    auto fd = ConnectUnix(ctx, p);
    if (!fd) {
      logging::Debug("dial daemon pipe {}: {}", p, fd.error());
      last = fd.error();
      // With the time used up or the caller gone, trying the next path would be pointless.
      if (ctx.Done()) break;
      continue;
    }
    Result<void> trust = IsProtectedPath(p) ? ProtectedDirTrusted(std::string(kProtectedDir)) : Result<void>{};
    // For a protected path a folder that passes is enough. If the folder fails, or the path lies
    // elsewhere, the process behind the socket has to be root or this user. A path that fails both
    // is skipped, and its Fd closes the connection.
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
}

Result<Fd> ListenUnix(const std::string& path) {
  auto sa = unixAddr(path);
  if (!sa) return Fail(sa.error());
  // Non-blocking, because AcceptLoop accepts until EAGAIN; a blocking listener would hold its
  // strand.
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Error::FromErrno(errno, "socket"));
  // bind creates the socket file and fails with EADDRINUSE when the path exists, even if nobody
  // listens there. Nothing is removed here, so clearing an old file is up to the caller.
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
  // With AI_PASSIVE an empty host means every local address, unlike in ConnectTCP, where it means
  // loopback.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Fail(fmt::format("listen tcp {}: {}", hostPort, gai_strerror(rc)));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  Fd fd(socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Error::FromErrno(errno, "socket"));
  int one = 1;
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT. The
  // result is not checked, as bind reports what matters.
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd.Get(), res->ai_addr, res->ai_addrlen) != 0 || listen(fd.Get(), 64) != 0)
    return Fail(Error::FromErrno(errno, "listen tcp " + hostPort));
  return fd;
}

namespace {

// What the descriptor number refers to, as the kernel names it
// ("socket:[INODE]"); empty when the number is not open. Read through /proc
// by path, so the descriptor itself (which the RPC library owns) is not
// touched.
std::string fdTarget(int fd) {
  char buf[64];
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink adds no terminator and cuts silently, so a filled buffer is treated like a number
  // that is not open.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

// The inode in the target tells sockets apart: if number 9 is closed and reused, "socket:[100]"
// has become, say, "socket:[205]" and the entry no longer matches. A closed number gives an empty
// target, which no entry holds, since Put stores only "socket:" targets.
bool PeerTable::stillOpen(int fd, const Entry& e) { return fdTarget(fd) == e.target; }

// The caller holds mu_. Nobody tells the table when a connection closes, so stale entries are
// found here, at the cost of one readlink per entry.
void PeerTable::pruneLocked() const {
  std::erase_if(byFd_, [](const auto& kv) { return !stillOpen(kv.first, kv.second); });
}

void PeerTable::Put(int fd, PeerCred cred) {
  std::string target = fdTarget(fd);
  std::lock_guard lk(mu_);
  pruneLocked();
  // Tested after pruning, so an older entry under a number that is no longer the same socket is
  // gone even when nothing new is stored.
  if (!target.starts_with("socket:")) return;
  byFd_[fd] = Entry{cred, std::move(target)};
}

std::optional<PeerCred> PeerTable::Find(std::string_view peer) const {
  if (!peer.starts_with("fd:")) return std::nullopt;
  int fd = -1;
  const std::string_view num = peer.substr(3);
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), fd);
  // The whole rest must be a number: "fd:12" is looked up, "fd:12x" and "fd:" are not.
  if (ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
  std::lock_guard lk(mu_);
  auto it = byFd_.find(fd);
  if (it == byFd_.end()) return std::nullopt;
  // Checked on every lookup, so that a new connection under a reused number never gets the
  // previous caller's credentials.
  if (!stillOpen(fd, it->second)) {
    byFd_.erase(it);
    return std::nullopt;
  }
  return it->second.cred;
}

size_t PeerTable::OpenOf(uid_t uid) const {
  std::lock_guard lk(mu_);
  pruneLocked();
  return static_cast<size_t>(
      std::count_if(byFd_.begin(), byFd_.end(), [uid](const auto& kv) { return kv.second.cred.uid == uid; }));
}

size_t PeerTable::Size() const {
  std::lock_guard lk(mu_);
  pruneLocked();
  return byFd_.size();
}

AcceptLoop::AcceptLoop(const Context& ctx, Fd listener, std::shared_ptr<PeerTable> peers, ServeFunc serve,
                       AcceptLimits limits)
    : ctx_(ctx),
      listener_(std::move(listener)),
      peers_(std::move(peers)),
      limits_(limits),
      serve_(std::move(serve)),
      clock_(limits_.clock != nullptr ? *limits_.clock : SystemClock::Get()) {
  strand_.Post([this] { watchListener(); });
}

AcceptLoop::~AcceptLoop() { Stop(); }

void AcceptLoop::Stop() {
  // Once the strand is closed no handler runs and none starts (a readiness
  // or a pause the poller or the timer posts later is dropped), so what the
  // handlers touch is this thread's alone.
  strand_.Close();
  watch_.Cancel();
  pause_.Stop();
  // Closed last: while the watch still stood, the number could be reused and the poller would be
  // watching something else.
  listener_.Reset();
}

void AcceptLoop::watchListener() {
  if (ctx_.Done()) return;
  auto w = Poller::Shared().Watch(listener_.Get(), strand_, [this](uint32_t) { onReadable(); });
  if (!w) {
    // The poller could not take the listener (out of memory, ...): tried
    // again after a pause, as a failed accept is.
    logging::Error("agent socket: {}", w.error());
    pause_ = clock_.PostAfter(limits_.retryPause, strand_, [this] { watchListener(); });
    return;
  }
  watch_ = std::move(*w);
}

void AcceptLoop::onReadable() {
  if (ctx_.Done()) return;
  // A bounded batch per turn keeps the shared pool fair; the listener still
  // readable is reported again at once.
  for (size_t i = 0; i < kAcceptBatch; ++i) {
    Fd conn(accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!conn) {
      // The caller gave up before being accepted, or a signal came; neither says anything about
      // the listener, so the batch goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      pauseAfter("accept", errno);
      // Returns without rearming, so the listener, still readable, does not wake the loop again
      // and again during the pause.
      return;
    }
    admit(std::move(conn));
  }
  watch_.Rearm();
}

void AcceptLoop::pauseAfter(std::string_view what, int errnum) {
  // Out of descriptors or similar: rests, then reports the failure, so the
  // line is written once a descriptor may have come free again, and tries
  // again.
  pause_ = clock_.PostAfter(limits_.retryPause, strand_, [this, what = std::string(what), errnum] {
    if (ctx_.Done()) return;
    logging::Error("{} on the agent socket: {}", what, Error::FromErrno(errnum, what));
    onReadable();
  });
}

// Owns the connection until serve_ takes it, so each early return closes it and the refused caller
// reads end of file.
void AcceptLoop::admit(Fd conn) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(conn.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
  // If getsockname fails, the family stays 0 from the cleared struct and the connection is refused
  // as well.
  if (ss.ss_family != AF_UNIX) {
    logging::Debug("connection tcp does not expose a pipe handle");
    return;
  }
  auto cred = PeerCredOf(conn.Get());
  if (!cred) {
    logging::Debug("could not identify the caller: {}", cred.error());
    return;
  }
  // The new connection is not in the table yet, so with perUid = 2 the third one finds 2 open and
  // is refused.
  if (peers_->OpenOf(cred->uid) >= limits_.perUid) {
    // One line per minute at most, with the count refused since the last.
    ++capRefused_;
    const MonoTime now = clock_.Now();
    // The first refusal is logged with count 1. If 39 more follow within the minute they stay
    // silent, and the next one after it is logged with count 40, whichever users they came from.
    if (lastCapLog_ == MonoTime{} || now - lastCapLog_ >= std::chrono::minutes(1)) {
      logging::Warn("refused {} connection(s) to the agent socket: uid={} already holds {} open connections",
                    capRefused_, cred->uid, limits_.perUid);
      lastCapLog_ = now;
      capRefused_ = 0;
    }
    return;
  }
  // Recorded before the hand-over, so the caller can be found as soon as serve_ starts work on the
  // descriptor, and while this function still keeps it open for fdTarget to read.
  peers_->Put(conn.Get(), *cred);
  serve_(conn.Release());
}

}  // namespace vl::localapi
