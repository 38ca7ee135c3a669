// The system-service layer: runs the agent as a service and answers whether a
// service is registered.
//
// Two back ends: systemd (a unit file per service) where /run/systemd/system
// exists, and a plain runner elsewhere (a registration file per service and a
// pid file, the process started in its own session). Running is the same for
// both: Start, wait until the context ends (the close handler cancels it on
// SIGINT or SIGTERM), then Stop.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace vl::service {

struct Config {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::vector<std::string> Arguments;
  std::map<std::string, std::string> EnvVars;
};

// What the service runs. Start must not block; Stop ends what Start began.
class Program {
 public:
  virtual ~Program() = default;
  virtual Result<void> Start() = 0;
  virtual Result<void> Stop() = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // Whether a service of that name is registered.
  virtual Result<bool> Exists(const std::string& name) = 0;
  virtual std::string Kind() const = 0;
};

// Calls Start, waits until `ctx` ends, calls Stop; Start's error is returned
// at once, Stop's after the wait.
Result<void> Run(const Context& ctx, Program& program);

// The systemd back end with unit files under `unitDir` (default
// /etc/systemd/system), or the plain one with registrations under `regDir`.
std::unique_ptr<Manager> NewSystemd(std::string unitDir = "/etc/systemd/system");
std::unique_ptr<Manager> NewPlain(std::string regDir = "/etc/veltrana/services");
// systemd when /run/systemd/system exists, else plain.
std::unique_ptr<Manager> Detect();

}  // namespace vl::service
