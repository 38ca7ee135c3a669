// The agent service's host: it listens on the agent API's address, builds
// the agent server with its engine and serves it until it is stopped.
//
//   Start:  refuse an address another agent serves -> remove a stale socket
//           -> listen -> open the socket to every caller (0666) -> serve task
//   serve:  recorder + Server -> Boot -> RPC server -> accept loop
//   Stop:   Server.Stop -> cancel the root context -> RPC server down (the
//           calls in flight cancelled and waited for) -> socket removed
#pragma once

#include <memory>
#include <string>

#include "agent/daemon/daemon.h"
#include "os/service/service.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace vl::daemon::host {

struct Options {
  // The agent API's address: unix://PATH, tcp://HOST:PORT or npipe://NAME.
  std::string daemonAddr;
  // The agent's log file (empty: none) for the diagnostics archive.
  std::string logFile;
  bool profilesDisabled = false;
  // Where the identities, the approvals and the crash records live; empty:
  // the system's state folder.
  std::string stateRoot;
  // Connect clients of the service; none: the engine's connect loop.
  ConnectClientFactory newConnectClient;
  // Whether the process's standard error goes to veltrana.err in the state
  // folder, where a crash leaves its trace.
  bool stderrToStateFolder = true;
};

// The system service's program. Start and Stop are called by one thread
// (the service runner's), Stop once, after a Start that succeeded.
class Host final : public service::Program {
 public:
  // `ctx` bounds everything the host runs; `cancel` ends it (Stop calls it).
  Host(Context ctx, CancelFunc cancel, Options options);
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Listens and starts serving on a task of its own; fails when the address
  // cannot be taken.
  Result<void> Start() override;
  // Stops the agent, cancels the calls in flight and returns once they have
  // ended; then removes the socket.
  Result<void> Stop() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs the host under the system service runner until `ctx` ends (a stop
// signal), then stops it as Stop does: the peers are told that this device is
// leaving (within the server's notice limit) before the connection ends. The
// process's connection state is fresh for it.
Result<void> Serve(const Context& ctx, CancelFunc cancel, Options options);

}  // namespace vl::daemon::host
