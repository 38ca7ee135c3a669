// The command line: the command tree of `veltrana`, its global flags and
// their environment variables, the guidance texts printed for failures the
// user can act on, and the commands that talk to the agent service.
#pragma once

#include "agent/daemon/daemon.h"
#include "os/service/service.h"

namespace vl::cli {

// What the program entry hands the command line: how `agent serve` makes
// connect clients (none: the connection engine's connect loop), and the
// system-service back end of the agent commands (none: service::Detect).
// Tests replace them.
struct Deps {
  daemon::ConnectClientFactory newConnectClient;
  std::function<std::unique_ptr<service::Manager>()> services;
  // The console `shell` hands to the remote terminal.
  struct Console {
    int in = 0, out = 1, err = 2;
  } console;
};

// Parses the arguments and runs the chosen command. Returns the process's
// exit status: 0, or 1 after "Error: ..." and the command's usage were
// written to standard error.
int Execute(int argc, char** argv, const Deps& deps);

}  // namespace vl::cli
