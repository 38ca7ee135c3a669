// The command line: the command tree of `veltrana`, its global flags and
// their environment variables, the guidance texts printed for failures the
// user can act on, and the commands that talk to the agent service.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace vl {
class Clock;
}
namespace vl::service {
class Manager;
}

namespace vl::cli {

// What `agent serve` hands the service host, from its flags and their
// variables.
struct ServeRequest {
  std::string daemonAddr;
  std::string logFile;  // the agent's log file; empty: none
  bool disableProfiles = false;
};
// Runs the agent service until `ctx` ends (a stop signal) or it stops;
// `cancel` ends `ctx`.
using ServeFunc = std::function<Result<void>(const Context& ctx, CancelFunc cancel, const ServeRequest& req)>;

// What the program entry hands the command line: the service host of
// `agent serve` (none: the command fails), and the system-service back end
// of the agent commands (none: service::Detect). Tests replace them.
struct Deps {
  ServeFunc serve;
  std::function<std::unique_ptr<service::Manager>()> services;
  // The clock of the commands' pauses; null: the system clock.
  Clock* clock = nullptr;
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
