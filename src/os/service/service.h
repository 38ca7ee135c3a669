// The system-service layer: registers, controls and runs the agent as a
// service, and answers whether a service is registered.
//
// Two back ends: systemd (a unit file per service, controlled through
// `systemctl`) where /run/systemd/system exists, and a plain runner elsewhere
// (a registration file per service and a pid file, the process started in its
// own session; it neither starts at boot nor restarts after a failure, which
// BootNote tells the user). Running is the same for both: Start, wait until
// the context ends (the close handler cancels it on SIGINT or SIGTERM), then
// Stop.
//
// The control calls block on `systemctl` or on the process they stop; they
// are for the command line, never for the service's own threads.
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
  // The program the service runs; empty: this program.
  std::string Executable;
  std::vector<std::string> Arguments;
  std::map<std::string, std::string> EnvVars;
  // Restart the service 1 s after it fails.
  bool RestartOnFailure = false;
};

enum class Status { Unknown = 0, Running = 1, Stopped = 2 };

inline const Error ErrNotInstalled = Error::Sentinel("the service is not installed");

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
  // Registers the service to start at boot, stopped for now; "service %s
  // already exists" when one of that name is registered.
  virtual Result<void> Install(const Config& c) = 0;
  // The errors of these carry ErrNotInstalled for a missing service.
  virtual Result<void> Uninstall(const std::string& name) = 0;
  virtual Result<void> Start(const std::string& name) = 0;
  virtual Result<void> Stop(const std::string& name) = 0;
  virtual Result<void> Restart(const std::string& name) = 0;
  virtual Result<Status> Query(const std::string& name) = 0;
  // What the user must do for the installed service `c` to start at boot
  // and after a failure; empty when the system does it.
  virtual std::string BootNote(const Config& c) const = 0;
};

// Calls Start, waits until `ctx` ends, calls Stop; Start's error is returned
// at once, Stop's after the wait.
Result<void> Run(const Context& ctx, Program& program);

// The systemd back end with unit files under `unitDir` and `systemctl` found
// on PATH, or the plain one with registrations under `regDir`.
std::unique_ptr<Manager> NewSystemd(std::string unitDir = "/etc/systemd/system");
std::unique_ptr<Manager> NewPlain(std::string regDir = "/etc/veltrana/services");
// systemd when /run/systemd/system exists, else plain.
std::unique_ptr<Manager> Detect();

// The unit name of a service: its name in lower case, with ".service".
std::string UnitName(const std::string& name);
// A service name names files: 1 to 64 letters, digits, '-', '_' and '.',
// starting with a letter or digit. Every Manager operation checks it first.
Result<void> CheckName(const std::string& name);
// The name checked, and no control character in any text of `c` (a CR or LF
// would split a line of the unit). Install checks it first.
Result<void> CheckConfig(const Config& c);
// The descriptor limit (soft and hard) the unit sets: the kernel's default
// ceiling for one process (fs.nr_open).
inline constexpr int kLimitNOFILE = 1048576;
// The systemd unit that runs `c` (Executable filled in); CheckConfig's error
// when `c` fails it.
Result<std::string> UnitFile(const Config& c);

}  // namespace vl::service
