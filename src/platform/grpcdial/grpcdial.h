// RPC dialing for the control and rendezvous clients.
//
// CreateConnection opens a gRPC channel, TLS or plain, with keepalive pings
// and a blocking dial bounded by its own deadline. The RPC library connects
// by itself, so the tunnel bypass happens one step earlier: the host is
// resolved here, the direct dial hooks see the addresses (routing keeps them
// outside the tunnel), and the channel goes to exactly those addresses with
// the host name kept for TLS and as authority. Closing the connection runs
// the direct dial close hooks.
//
// A channel serves one connection: the clients' link (stream.h) replaces a
// channel whose connection was lost by a new dial, so every connection is
// resolved afresh and seen by the dial hooks (stream.h says why).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/backoff.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/core/netaddr.h"
#include "platform/core/rand.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace vl::directnet {
class RPCEndpoint;
}

namespace vl::grpcdial {

struct Timings {
  // The blocking dial, from a fresh context (a caller's cancellation does not
  // cut it short; callers bound their retries instead).
  Duration dialTimeout = std::chrono::seconds(30);
  // A ping after this long without activity while a call is active...
  Duration keepaliveTime = std::chrono::seconds(30);
  // ...and the connection is dropped when the ping is not answered in this.
  Duration keepaliveTimeout = std::chrono::seconds(10);
  // The name lookup of each dial; empty: the system's (tests map names to
  // loopback addresses with it).
  std::function<Result<std::vector<IPAddr>>(const Context& ctx, std::string_view host)> resolve = {};
};

// An open channel and the direct dial under it. Thread-safe to share the
// channel; Close is for the owner.
class Connection {
 public:
  Connection(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<directnet::RPCEndpoint> endpoint,
             std::string address);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::shared_ptr<grpc::Channel>& Channel() const { return channel_; }
  // The address as dialed (host:port).
  const std::string& Address() const { return address_; }

  // Lets go of the channel and runs the direct dial's close hooks. The
  // channel closes when its last user lets go: drop the stubs made on it
  // first. Calling it again does nothing.
  void Close();

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<directnet::RPCEndpoint> endpoint_;
  std::string address_;
};

// Dials `address` (host:port) and returns once the channel is ready, or
// fails with ErrDeadlineExceeded when it is not ready by the deadline. TLS
// trusts the system's roots (SSL_CERT_FILE and GRPC_DEFAULT_SSL_ROOTS_FILE_PATH
// name another bundle), or the built-in roots when those cannot be read.
// `stop` ends the lookup and the wait early with its error (the clients pass
// their own context, so stopping a client never waits out a dial). Blocks the
// calling thread (it is ConnectAsync's, all on this thread).
Result<std::unique_ptr<Connection>> CreateConnection(std::string_view address, bool tls, const Timings& timings = {},
                                                     const Context& stop = Context::Background());

// CreateConnection without a waiting thread, for a strand: the name lookup,
// the dial hooks and the making of the channel run on the shared blocking
// pool (on `owner` when `lookupOnOwner`: a thread that may block, waiting in
// AwaitCompletionHere), the wait for the connection is a chain of state
// notices (stream.h, NotifyOnStateChange). `done` is posted to `owner` once,
// with what CreateConnection would return (ErrPoolFull when the pool refused
// the lookup). `owner` outlives `done`; `stop` ends the wait at once.
void ConnectAsync(std::string address, bool tls, const Timings& timings, const Context& stop, Executor& owner,
                  std::function<void(Result<std::unique_ptr<Connection>>)> done, bool lookupOnOwner = false);

// Closes `conn` on the shared blocking pool: its close hooks may change
// routes, which a strand handler must not wait for. When the pool is full
// it closes here instead of staying open.
void CloseOnBlockingPool(std::unique_ptr<Connection> conn);

// What a channel opened by OpenConnection adds to CreateConnection's.
struct ChannelOptions {
  // The channel goes idle after this long without calls; zero: the
  // library's default.
  Duration idleTimeout{0};
  // The default service configuration (JSON); empty: none.
  std::string serviceConfigJSON;
};

// Like CreateConnection (the same resolution, dial hooks, keepalive and
// trust), but returns without waiting for a connection: the channel connects
// at its first call, and again after it went idle. Only the name lookup
// blocks.
Result<std::unique_ptr<Connection>> OpenConnection(std::string_view address, bool tls, const ChannelOptions& opts,
                                                   const Timings& timings = {},
                                                   const Context& stop = Context::Background());

// CreateConnection under the dial back-off `profile` bound to `ctx`, each
// failed try handed to `onFailedTry` (the last one too) before the wait.
Result<std::unique_ptr<Connection>> DialWithBackoff(const Context& ctx, std::string_view address, bool tls,
                                                    const Timings& timings, const BackoffProfile& profile, Clock& clock,
                                                    const std::function<void(const Error&)>& onFailedTry);

// The dial and login back-off: 500 ms, factor 1.5, randomisation 0.5, at
// most 60 s, giving up after 10 s. Bind it to a context through Retry; each
// Retry starts it afresh.
ExponentialBackoff Backoff(Clock& clock = SystemClock::Get(), Rand& rand = Rand::Global());

// Puts the outgoing metadata of `ctx` (platform/core/metadata.h) on a call.
// The RPC library aborts the process on a pair it cannot send, so such a
// pair is left out with a warning.
void AddOutgoingMetadata(grpc::ClientContext& cc, const Context& ctx);

}  // namespace vl::grpcdial
