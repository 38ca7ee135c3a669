// The host's own firewall, as the filter asks it to let tunnel traffic in:
// one allow rule named "Veltrana" for the tunnel address, added when the
// filter is made and deleted when it closes. The commands are the Windows
// firewall's command-line tool's, each argument passed on its own through a
// CommandRunner.
//
// Linux has no counterpart: an accept in a table of our own cannot override
// another table's drop. The production runner therefore reports the
// firewall unreachable, and the filter then logs that only its own rules
// apply and adds nothing. Tests put a recording runner in its place.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace vl::pktfilter::userspace {

// Runs a program with its arguments (no shell) and reports how it ended.
// Thread-safe.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Whether the executable search path finds `name`.
  virtual bool LookPath(std::string_view name) = 0;
  // Fails when the program could not run or exited unsuccessfully.
  virtual Result<void> Run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The Linux runner: no host firewall command exists; every run fails with
// "no host firewall command on this platform".
std::shared_ptr<CommandRunner> NewUnreachableRunner();

class HostFirewall {
 public:
  explicit HostFirewall(std::shared_ptr<CommandRunner> runner);

  // "advfirewall show allprofiles state" succeeds. When it does not, logs at
  // info level that only the filter's rules apply.
  bool Reachable();
  // "advfirewall firewall show rule name=<name>" succeeds.
  bool RuleActive(const std::string& name);
  // "advfirewall firewall <action> rule name=<name>", then `extra` only for
  // action "add"; the command's failure.
  Result<void> ManageRule(const std::string& name, const std::string& action, const std::vector<std::string>& extra);

 private:
  Result<void> netsh(const std::vector<std::string>& args);

  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace vl::pktfilter::userspace
