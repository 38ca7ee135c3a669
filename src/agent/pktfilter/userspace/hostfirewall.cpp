/*
 * Turns firewall requests into netsh argument lists and hands them to a CommandRunner, judging the
 * outcome only by whether the run succeeded. The runner made here fails every run, so with it
 * Reachable logs and answers false, and rule changes return the error.
 */
#include "agent/pktfilter/userspace/hostfirewall.h"

#include "platform/logging/logging.h"

namespace vl::pktfilter::userspace {
namespace {

class UnreachableRunner final : public CommandRunner {
 public:
  // Finding nothing sends HostFirewall::netsh to its full-path fallback, whose run then fails as
  // well.
  bool LookPath(std::string_view) override { return false; }
  Result<void> Run(const std::string&, const std::vector<std::string>&) override {
    return Fail("no host firewall command on this platform");
  }
};

constexpr std::string_view kNetsh = "netsh";

}  // namespace

std::shared_ptr<CommandRunner> NewUnreachableRunner() {
  return std::make_shared<UnreachableRunner>();
}

HostFirewall::HostFirewall(std::shared_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}

Result<void> HostFirewall::netsh(const std::vector<std::string>& args) {
  std::string program(kNetsh);
  // A failed search is not an error yet: the run is still tried with the full system path.
  if (!runner_->LookPath(kNetsh)) {
    logging::Trace("searching PATH for {} failed, trying C:\\windows\\system32\\{}.exe", kNetsh, kNetsh);
    program = fmt::format("C:\\windows\\system32\\{}.exe", kNetsh);
  }
  return runner_->Run(program, args);
}

bool HostFirewall::Reachable() {
  auto r = netsh({"advfirewall", "show", "allprofiles", "state"});
  if (!r) {
    logging::Info(
        "the Windows firewall cannot be queried ({}), so its default rule stays untouched and only the userspace "
        "rules apply",
        r.error().Message());
    return false;
  }
  return true;
}

bool HostFirewall::RuleActive(const std::string& name) {
  // False covers both a missing rule and a command that could not run, as the output is not
  // examined.
  return netsh({"advfirewall", "firewall", "show", "rule", "name=" + name}).has_value();
}

Result<void> HostFirewall::ManageRule(const std::string& name, const std::string& action,
                                      const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"advfirewall", "firewall", action, "rule", "name=" + name};
  // For any other action `extra` is ignored, so "delete" runs with just the five arguments above.
  if (action == "add") args.insert(args.end(), extra.begin(), extra.end());
  return netsh(args);
}

}  // namespace vl::pktfilter::userspace
