// The local agent API endpoint on Unix-domain sockets.
//
// A daemon address is "scheme://rest": npipe://NAME maps to the sockets
// /run/veltrana/protected/NAME.sock (a root-owned folder nobody else can
// write) and /run/veltrana/NAME.sock, tried in that order; an npipe rest that
// begins with "/" is one full socket path. unix://PATH is one socket path;
// tcp://HOST:PORT is a TCP address.
//
// The client connects itself and trusts a socket only when its server runs
// as root or as the calling user (SO_PEERCRED), or when the socket lies in
// the protected folder and that folder is root-owned and not writable by
// others. The server's accept loop runs on the process poller and reads each
// caller's credentials before handing the descriptor to the RPC server.
#pragma once

#include <sys/types.h>

#include <chrono>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/core/fd.h"
#include "platform/core/poller.h"

namespace grpc {
class Channel;
}

namespace vl::localapi {

inline constexpr std::string_view kDefaultDaemonAddr = "npipe://veltrana";
inline constexpr std::string_view kRunDir = "/run/veltrana/";
inline constexpr std::string_view kProtectedDir = "/run/veltrana/protected/";

struct DaemonAddr {
  std::string scheme;  // text before the first "://"; the whole address when there is none
  std::string rest;    // text after it up to any further "://"
  bool hasSeparator = false;
};
DaemonAddr SplitAddr(std::string_view addr);
// The address split, or the refusal of one that names no endpoint: the
// scheme must be unix, tcp or npipe ("agent addresses cannot use the http
// scheme"), something must follow "://", and a tcp address needs a port.
// Costs no system call.
Result<DaemonAddr> ParseAddr(std::string_view addr);

// The socket paths of an npipe rest: protected then plain; a full path gives
// only itself.
std::vector<std::string> PipePaths(std::string_view nameOrPath);
// npipe://NAME becomes npipe:// plus the first of its paths; other addresses
// are returned unchanged.
std::string ProtectedPipeAddr(std::string_view addr);
bool IsProtectedPath(std::string_view path);
// The address as this platform names its socket: npipe://NAME becomes
// unix:///run/veltrana/NAME.sock and an npipe full path unix://PATH; other
// addresses are returned unchanged.
std::string PlatformAddr(std::string_view addr);

// Credentials of the process at the other end of a connected Unix socket.
struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
Result<PeerCred> PeerCredOf(int fd);

// No error when the server behind `fd` runs as root or as this process's
// effective user.
Result<void> ServerTrusted(int fd);
// No error when `dir` is root-owned, a folder, and not writable by group or
// others.
Result<void> ProtectedDirTrusted(const std::string& dir);

// Connects to one socket path; a busy socket (EAGAIN) is retried until `ctx`
// ends. The descriptor is non-blocking.
Result<Fd> ConnectUnix(const Context& ctx, const std::string& path);

// Connects to a TCP host:port (a name is looked up); a refusal reads
// "dial tcp 127.0.0.1:1: connection refused" at once. The descriptor is
// non-blocking.
Result<Fd> ConnectTCP(const Context& ctx, const std::string& hostPort);

// Dials the agent API at `addr`, waits until the channel is ready, and gives
// up with ErrDeadlineExceeded after `timeout` (or the context's error). An
// address ParseAddr refuses fails at once, and so does a socket nobody
// listens on.
// Unix-socket paths are connected here and checked with ServerTrusted (the
// protected folder only with ProtectedDirTrusted); the refusal reads
// "pipe owned by uid=N, which is neither an administrator nor this user".
Result<std::shared_ptr<grpc::Channel>> Dial(const Context& ctx, std::string_view addr, Duration timeout);

// A listening socket: unix (a path) or tcp (host:port).
Result<Fd> ListenUnix(const std::string& path);
Result<Fd> ListenTCP(const std::string& hostPort);

// Who called, keyed by the RPC library's peer text of the connection
// ("fd:N" for a descriptor handed over with AddInsecureChannelFromFd).
// Each entry is bound to the open socket behind the number (its inode), not
// to the number: once that connection closes its entry no longer answers and
// is dropped, so a later connection that gets the same number never reads
// the old caller's credentials. The RPC library keeps a connection's
// descriptor open while calls on it still run. Thread-safe.
class PeerTable {
 public:
  // Records the caller of the open connection `fd`; entries of connections
  // that have closed since are dropped.
  void Put(int fd, PeerCred cred);
  // The caller of the connection `peer` names while that same connection is
  // open.
  std::optional<PeerCred> Find(std::string_view peer) const;
  // How many recorded connections of `uid` are still open.
  size_t OpenOf(uid_t uid) const;
  // How many entries the table holds (open connections after the last prune).
  size_t Size() const;

 private:
  struct Entry {
    PeerCred cred;
    std::string target;  // the socket behind the number, "socket:[INODE]"
  };
  static bool stillOpen(int fd, const Entry& e);
  void pruneLocked() const;
  mutable std::mutex mu_;
  mutable std::unordered_map<int, Entry> byFd_;
};

// Limits of the accept loop.
struct AcceptLimits {
  // Open connections one user (uid) may hold at once; further ones are
  // closed at once, so that no local user can fill the descriptor table.
  size_t perUid = 64;
  // The pause after a failure to wait or accept (out of descriptors, ...).
  Duration retryPause = std::chrono::milliseconds(100);
  // Times the pause and the rate of the refusal log line; nullptr: the
  // system clock.
  Clock* clock = nullptr;
};

// Accepts connections on `listener` until Stop or the context ends, with no
// thread of its own: the process poller watches the listener and the
// accepts run on the loop's strand of the shared pool, a bounded batch per
// readiness. Each accepted non-blocking descriptor of a Unix socket has its
// credentials put into the table and is handed to `serve` (on the strand),
// which takes ownership. A connection whose credentials cannot be read, or
// whose user already holds `limits.perUid` open connections, is closed and
// logged ("connection tcp does not expose a pipe handle" for TCP ones). Any
// other failure to accept (out of descriptors, ...) is logged and retried
// after a pause on the clock: the loop only ends with Stop or the context.
// Waiting takes no descriptor, so a full table cannot end the loop.
// Not copyable; Stop returns once no handler runs any more (so `serve` is
// not called after it) and closes the listener. Not from `serve` itself.
class AcceptLoop {
 public:
  using ServeFunc = std::function<void(int fd)>;
  AcceptLoop(const Context& ctx, Fd listener, std::shared_ptr<PeerTable> peers, ServeFunc serve,
             AcceptLimits limits = {});
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;
  void Stop();

 private:
  // Accepts taken per readiness before the listener is watched again.
  static constexpr size_t kAcceptBatch = 32;

  // Handlers on strand_.
  void watchListener();
  void onReadable();
  void pauseAfter(std::string_view what, int errnum);
  void admit(Fd conn);

  const Context ctx_;
  Fd listener_;
  std::shared_ptr<PeerTable> peers_;
  const AcceptLimits limits_;
  ServeFunc serve_;
  Clock& clock_;
  MonoTime lastCapLog_{};  // on strand_, with capRefused_
  size_t capRefused_ = 0;
  Strand strand_;
  PollWatch watch_;
  Timer pause_;  // the rest after a failed accept
};

}  // namespace vl::localapi
