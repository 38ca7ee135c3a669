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
// others. The server accepts on its own thread and reads each caller's
// credentials before handing the descriptor to the RPC server.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/fd.h"
#include "platform/core/thread.h"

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

// The socket paths of an npipe rest: protected then plain; a full path gives
// only itself.
std::vector<std::string> PipePaths(std::string_view nameOrPath);
// npipe://NAME becomes npipe:// plus the first of its paths; other addresses
// are returned unchanged.
std::string ProtectedPipeAddr(std::string_view addr);
bool IsProtectedPath(std::string_view path);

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

// Dials the agent API at `addr`, waits until the channel is ready, and gives
// up with ErrDeadlineExceeded after `timeout` (or the context's error).
// Unix-socket paths are connected here and checked with ServerTrusted (the
// protected folder only with ProtectedDirTrusted); the refusal reads
// "pipe owned by uid=N, which is neither an administrator nor this user".
Result<std::shared_ptr<grpc::Channel>> Dial(const Context& ctx, std::string_view addr, Duration timeout);

// A listening socket: unix (a path) or tcp (host:port).
Result<Fd> ListenUnix(const std::string& path);
Result<Fd> ListenTCP(const std::string& hostPort);

// Who called, keyed by the RPC library's peer text of the connection
// ("fd:N" for a descriptor handed over with AddInsecureChannelFromFd).
// Thread-safe.
class PeerTable {
 public:
  void Put(int fd, PeerCred cred);
  std::optional<PeerCred> Find(std::string_view peer) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<int, PeerCred> byFd_;
};

// Accepts connections on `listener` on one owned thread until Stop or the
// context ends. Each accepted non-blocking descriptor of a Unix socket has
// its credentials put into the table and is handed to `serve`, which takes
// ownership. A connection whose credentials cannot be read is closed and
// logged ("connection tcp does not expose a pipe handle" for TCP ones).
// Not copyable; Stop joins the thread and closes the listener.
class AcceptLoop {
 public:
  using ServeFunc = std::function<void(int fd)>;
  AcceptLoop(const Context& ctx, Fd listener, std::shared_ptr<PeerTable> peers, ServeFunc serve);
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;
  void Stop();

 private:
  void run(const Context& ctx);
  Fd listener_;
  std::shared_ptr<PeerTable> peers_;
  ServeFunc serve_;
  Thread thread_;
};

}  // namespace vl::localapi
