// Shared inside the command line; not part of its interface.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/cli/cli.h"
#include "agent/profiles/profiles.h"
#include "api/agentd/client.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/thread.h"

namespace vl {
class Rand;
}
namespace CLI {
class App;
class Option;
}  // namespace CLI
namespace grpc {
class Channel;
}
namespace vl::service {
class Manager;
}
namespace vl::statusview {
class Anonymizer;
}

namespace vl::cli {

// The values of the root's persistent flags and of the agent group's.
struct Flags {
  std::string daemonAddr = "npipe://veltrana";
  std::string managementURL;
  std::string adminURL;
  std::string logLevel = "info";
  std::vector<std::string> logFile;
  std::string enrollmentKey;
  std::string enrollmentKeyFile;
  std::string approvalNote;
  std::string presharedKey;
  std::string hostname;
  bool anonymize = false;
  std::string config;
  std::string service = "Veltrana";
  bool disableProfiles = false;
  // The occurrences of `service-env` (local to `agent install` and
  // `agent reconfigure`), as typed.
  std::vector<std::string> serviceEnv;
};

// The flags of `start`; `noBrowser`, `profile`, `tenant` and `config` are
// shared with `enroll`. The parser stores each occurrence of a list flag as
// typed; once the environment is bound, `start` splits them into entries
// (ExpandListFlag: a flag given empty holds no entry).
struct StartFlags {
  bool foreground = false;
  std::string interfaceName{profiles::kDefaultInterfaceName};
  uint16_t wireguardPort = 51820;
  bool networkMonitor = false;
  std::vector<std::string> extraIfaceBlacklist;
  std::string dnsRouterInterval = "1m0s";
  std::vector<std::string> extraDnsLabels;
  std::vector<std::string> externalIpMap;
  std::string dnsResolverAddress;
  bool enableRosenpass = false;
  bool rosenpassPermissive = false;
  bool allowServerSSH = false;
  bool disableAutoConnect = false;
  bool enableLazyConnection = false;
  bool disableClientRoutes = false;
  bool disableServerRoutes = false;
  bool disableDNS = false;
  bool disableFirewall = false;
  bool blockLANAccess = false;
  bool blockInbound = false;
  bool noBrowser = false;
  std::string profile;
  std::string tenant;
  std::string config;
};

// The flags of `diagnose trace`.
struct TraceFlags {
  std::string protocol = "tcp";
  uint16_t sport = 0;
  uint16_t dport = 0;
  uint8_t icmpType = 0;
  uint8_t icmpCode = 0;
  // syn, ack, fin, rst, psh, urg.
  std::array<bool, 6> tcp{};
};

// The switches of `store reset` and `store drop`.
struct StoreFlags {
  bool resetAll = false;
  bool dropAll = false;
};

enum class ArgRule { Any, None, Exactly, AtLeast, AtMost, OneHost };

struct Command;
using RunFunc = std::function<Result<void>(Command& cmd, const std::vector<std::string>& args)>;

// One command of the tree.
struct Command {
  std::string name;
  std::string use;
  std::string shortHelp;
  std::string longHelp;
  std::string examples;
  ArgRule rule = ArgRule::Any;
  int ruleN = 0;
  std::string group;  // help group of a direct subcommand of the root
  RunFunc run;        // none: shows its help
  // A rule of the command's own, checked after `rule`: the refusal, if any.
  std::function<std::optional<std::string>(const std::vector<std::string>&)> argCheck;
  Command* parent = nullptr;
  std::vector<Command*> children;
  CLI::App* app = nullptr;
  std::vector<std::string> args;  // the positional words given
  std::string Path() const;
};

// A persistent flag bound to the environment.
struct Binding {
  std::string name;
  CLI::Option* opt = nullptr;
  // Sets the flag from a variable's text; `given` says whether the command
  // line gave the flag.
  std::function<Result<void>(const std::string& value, bool given)> set;
};

class Tree {
 public:
  Tree(const Deps& deps);
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  Command& Root() { return *root_; }
  Command& Add(Command* parent, Command c);
  Flags flags;
  StartFlags start;
  TraceFlags trace;
  StoreFlags storeFlags;
  bool reachAppend = false;  // reach add -a
  uint16_t shellPort = 24822;
  const Deps& deps;
  // Persistent flags by the command that defines them.
  std::map<const Command*, std::vector<Binding>> bindings;
  std::set<std::string> setFromEnv;
  // Whether the flag was given on the command line or bound from the
  // environment.
  bool Changed(const std::string& name) const;
  // The parser of the whole tree; its options live as long as the tree.
  std::unique_ptr<CLI::App> app;
  std::vector<std::unique_ptr<Command>> commands;
  Command* root_ = nullptr;
};

// A command's own flags, for the commands that need no more of the parser:
// a switch, an option that stores each occurrence as typed, and a port.
CLI::Option* AddSwitch(Command& cmd, const std::string& names, bool& var, const std::string& help);
CLI::Option* AddTextList(Command& cmd, const std::string& names, std::vector<std::string>& var,
                         const std::string& help);
CLI::Option* AddPort(Command& cmd, const std::string& names, uint16_t& var, const std::string& help);

// Bindings of a text flag and of a switch to their variables.
Binding TextBinding(const std::string& name, CLI::Option* opt, std::string& var);
Binding SwitchBinding(const std::string& name, CLI::Option* opt, bool& var);

// Applies VL_<FLAG> / VELTRANA_<FLAG> (and the former names) to the
// persistent flags that `cmd` defines. A present variable wins.
void SetFlagsFromEnvVars(Tree& t, const Command& cmd);

std::string HelpText(const Tree& t, const Command& cmd);
std::string UsageText(const Tree& t, const Command& cmd);

// The process log of a command other than the agent itself: a command's
// terminal is for its own texts, so its log lines go only to the outputs
// --log-file names when it is given (on the command line or from the
// environment; "console" brings them to standard error), and nowhere
// otherwise.
Result<void> InitCommandLog(const Tree& t);

// The first entry of `log-file` that is neither empty, "console" nor
// "syslog"; empty when none.
std::string AgentLogFile(const std::vector<std::string>& entries);

// The enrollment key from the flag, or from the key file when only that is
// given.
Result<std::string> GetEnrollmentKey(const Flags& f);
Result<std::string> GetEnrollmentKeyFromFile(const std::string& path);
// Refuses an enrollment key given as an empty (or blank) text.
Result<void> RefuseEmptyEnrollmentKey(const Tree& t);
// Runs `op` under the command line's retry profile (1 s, x1.5, up to 10 s,
// for at most 30 s in all); the end of `ctx` ends the waits between tries.
Result<void> WithBackOff(const std::function<Result<void>()>& op, Clock& clock = SystemClock::Get(),
                         const Context& ctx = Context::Background());

// Of a failed call to the agent, the status's own message (else the error's).
std::string RpcMessage(const Error& err);

// ---- guidance texts ----

// An error whose text is a complete explanation, never wrapped.
Error GuidanceError(std::string text);
bool IsGuidance(const Error& err);
// The guidance error inside `err`'s chain, if any.
std::optional<Error> FindGuidance(const Error& err);
Error DaemonCallError(std::string_view action, const Error& err);
Error SignInFailure(std::string_view action, const Error& err, std::string_view identity);
Error UpCallError(const Error& err);
std::optional<std::string> PrivilegeGuidance(const Error& err);
std::optional<std::string> CopiedStateGuidance(const Error& err);
std::optional<std::string> LocalNetworkGuidance(const Error& err);
std::optional<std::string> OwnedByOtherAccountGuidance(const Error& err);
bool IsMemberBlocked(const std::optional<Error>& err);
std::optional<std::string> ApprovalRefusalText(const Error& err);
std::string NotApprovedText(std::string_view organization, std::string_view reason);
int ApprovalNoteLength(std::string_view note);
Result<void> CheckApprovalNote(std::string_view note);
std::string TunnelIP(std::string_view addr);
std::string WaitingText(const std::string& org, const std::string& device, const std::string& tunnelAddr);
// Asks the agent whether the device awaits approval; when it does, writes
// the waiting text to `out` and answers true.
bool PrintWaitingIfAwaiting(const Context& ctx, std::FILE* out, agentd::AgentClient& agent);

// The desktop app's own agent, recognised by its service.
inline constexpr std::string_view kDesktopAppService = "VeltranaTunnel";
Error BesideDesktopAppError(std::string_view verb);
Result<void> RefuseBesideDesktopApp(service::Manager& services, std::string_view verb);
std::string DaemonAddrBesideDesktopApp(service::Manager& services, const std::string& addr);
Result<std::string> DialAddrBesideDesktopApp(service::Manager& services, const std::string& addr);
bool PipeExists(const std::string& path);
Error DaemonNotRunningHint(service::Manager& services, const Error& dialErr);

// ---- start and enroll ----

// What the request builders of `start` read: the flag values, which flags
// were given, and the checked form of `extra-dns-labels` (punycode; none
// when the flag was not given or given empty).
struct StartInput {
  const Flags& root;
  const StartFlags& start;
  std::function<bool(const std::string&)> given;
  std::optional<std::vector<std::string>> dnsLabels;
};

// Prints the auto-connect line when `disable-auto-connect` is given.
profiles::ConfigInput SetupConfig(const StartInput& in, const std::optional<std::string>& resolver,
                                  const std::string& configPath, std::FILE* out);

// The entries of a list flag's occurrences: each split at commas, one
// given empty adds none.
std::vector<std::string> ExpandListFlag(const std::vector<std::string>& occurrences);
Result<void> ValidateNATExternalIPs(const std::vector<std::string>& entries);
// The checked labels in punycode; none for an empty list.
Result<std::optional<std::vector<std::string>>> ValidateDnsLabels(const std::vector<std::string>& labels);
// None when not given; "empty" when given empty; else the IP:port text.
Result<std::optional<std::string>> ParseCustomDNSAddress(bool given, const std::string& value);
using profiles::CheckInterfaceName;
// Refuses a name that another interface of this host already has.
Result<void> RefuseInterfaceInUse(const std::string& requested, const std::string& inUse);
// The names of this host's network interfaces.
Result<std::vector<std::string>> HostInterfaceNames();
// Whether the rule retries this failure of Enroll.
bool EnrollRetried(const Error& err);
Error EnrollmentFailure(std::string_view action, const Error& err, std::string_view identity,
                        std::string_view organization);

// The tenant the user picks by number from `in` (one line); the prompt on
// `out`. Answers (tenant id, display name).
Result<std::pair<std::string, std::string>> PromptTenantSelection(std::FILE* out, std::FILE* in,
                                                                  const std::vector<agentd::Tenant>& tenants);
// One tenant without a question; more through PromptTenantSelection.
Result<std::pair<std::string, std::string>> ChooseAvailableTenant(std::FILE* out, std::FILE* in,
                                                                  const std::vector<agentd::Tenant>& tenants);
// After an Enroll that asks for a sign-in: shows the link, waits for the
// sign-in in the agent, has the user pick a tenant when the agent lists
// several and records the account's e-mail on the active identity.
Result<void> HandleSSOLogin(Tree& t, const Context& ctx, const agentd::EnrollAnswer& answer, agentd::AgentClient& agent,
                            const profiles::ProfileManager& manager, bool forEnrollment, std::FILE* out,
                            std::FILE* in = stdin);

// The requests of `start`'s settings update and enrolment;
// `resolver`: the result of ParseCustomDNSAddress.
agentd::SettingsUpdate SetupSetConfigReq(const StartInput& in, const std::optional<std::string>& resolver,
                                         const std::string& identity, const std::string& user);
agentd::EnrollRequest SetupLoginRequest(const StartInput& in, const std::string& enrollmentKey,
                                        const std::optional<std::string>& resolver);

// The enrolment retry rule: sends `enroll` under WithBackOff until it
// succeeds or fails in a way that retrying cannot mend. Answers the last
// answer, or the failure the caller ends with.
struct EnrollOutcome {
  agentd::EnrollAnswer answer;
  std::optional<Error> refused;  // remembered, not retried
};
Result<EnrollOutcome> EnrollWithRetry(const std::function<Result<agentd::EnrollAnswer>()>& enroll,
                                      Clock& clock = SystemClock::Get());

// After a fresh enrolment with a key, forgets the account e-mail saved on
// the identity.
void ForgetAccountOfKeyEnrollment(const profiles::ProfileManager& manager, const std::string& identity,
                                  const std::string& key, const agentd::EnrollAnswer& answer);

// The lines on an enrolment with a device that is already signed in.
void PrintAlreadySignedIn(std::FILE* out, bool keyGiven);
// The hint behind a browser that could not be opened: enrol with a key.
std::string EnrollmentKeyHint();

// Opens `link` in the user's browser: the program $BROWSER names (its first
// entry), else xdg-open, started directly with the link as its one argument
// (no shell), not waited for.
Result<void> OpenBrowser(const std::string& link);
// Shows the sign-in link (and the code when the link does not hold it) on
// `out` and, unless `noBrowser`, opens it with `open`; when that fails, the
// enrollment-key hint follows.
void OpenURL(std::FILE* out, const std::string& link, const std::string& code, bool noBrowser,
             const std::function<Result<void>(const std::string&)>& open = OpenBrowser);
// The failure of a sign-in refused for good: EnrollmentFailure's text.
Error SignInRefusal(const Error& refused, std::string_view key, std::string_view identity,
                    std::string_view organization);

// Signs the device in from this process (no agent). `askApprovalAgain`
// renews the device key once on a rejection. Blocks.
struct ForegroundLoginTimings {
  Clock* clock = nullptr;  // the system clock when null
};
// Where a sign-in through the identity provider shows its link.
struct SignInDisplay {
  std::FILE* out = stdout;
  bool noBrowser = false;
};
Result<void> ForegroundLogin(const Context& ctx, profiles::Config& settings, const std::string& path,
                             const std::string& key, bool askApprovalAgain, ForegroundLoginTimings timings = {},
                             SignInDisplay display = {});

// SIGINT and SIGTERM cancel the context through `cancel` ("got a stop
// signal, shutting down"); SIGUSR1 asks for a diagnostics bundle when
// `debugTrigger`. The three signals must be blocked in every thread before
// any thread starts (BlockStopSignals). The signals are read from a signalfd
// that the process poller watches, on a strand of the shared pool: no thread
// of its own. The destructor returns once no handler runs any more.
class StopSignals {
 public:
  StopSignals(const Context& ctx, CancelFunc cancel, bool debugTrigger, std::string logFile);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
void BlockStopSignals();

// What a wait is waiting for, on a terminal: once it has lasted `after`, one
// line on `fd` ("Signing in... 12s"), rewritten each second and erased when
// the notice goes. Nothing at all when `fd` is no terminal. One owned
// thread, joined by the destructor.
class WaitNotice {
 public:
  explicit WaitNotice(std::string what, Clock& clock = SystemClock::Get(), int fd = 2,
                      Duration after = std::chrono::seconds(3));
  ~WaitNotice();
  WaitNotice(const WaitNotice&) = delete;
  WaitNotice& operator=(const WaitNotice&) = delete;

 private:
  Thread thread_;
};
// VL_DIAG_EVENT: whether SIGUSR1 builds a diagnostics bundle.
bool DebugTriggerWanted();

// ---- commands ----
void AddAgentCommands(Tree& t, Command& agent);
// install, remove, start, stop, restart, info and reconfigure of the service.
void AddServiceCommands(Tree& t, Command& agent);
void AddClientCommands(Tree& t);
void AddIdentityCommands(Tree& t);
void AddTenantCommands(Tree& t);
void AddInfoCommand(Tree& t);
// `shell [user@]host`.
void AddShellCommand(Tree& t);
// A failure the command has already told the user about: the program ends
// with status 1 and prints nothing more.
inline const Error ErrReported = Error::Sentinel("the failure was reported");
// `store list|reset|drop`.
void AddStoreCommands(Tree& t);
void AddReachCommands(Tree& t);
// `reach add|remove` arguments as the request: exactly "all" turns every
// network on or off; `append` keeps the current choice (add only).
agentd::ReachEdit BuildEditReachRequest(const std::vector<std::string>& args, bool append);
// The text of `reach list` and `ports list`.
std::string FormatReachList(const std::vector<agentd::ReachNetwork>& networks);
std::string FormatPorts(const std::vector<agentd::PortForward>& forwards);
// A fresh anonymizer for one status record.
std::unique_ptr<statusview::Anonymizer> NewStatusAnonymizer();
void AddStartCommands(Tree& t);
void AddEnrollCommand(Tree& t);
// `no-browser`, `profile`, `tenant` and `config`, whose values `start` and
// `enroll` share.
void AddSharedSignInFlags(Tree& t, Command& cmd);
// The run context of `start` and `enroll`: a fresh connection state, and
// the device name when `hostname` is not empty.
Context StartContext(const Context& parent, const std::string& hostname);
// `enroll` without the agent: signs in from this process and writes the
// identity's settings file itself.
Result<void> ForegroundEnroll(Tree& t, const Context& ctx, const std::string& key, const profiles::Profile& profile,
                              std::FILE* out);
// `start --foreground-mode`: writes the identity's settings file, signs in
// and runs the connect loop in this process until a stop signal.
Result<void> RunInForegroundMode(Tree& t, const Context& runCtx, const profiles::Profile& profile,
                                 const std::optional<std::vector<std::string>>& labels, std::FILE* out);
// Makes `name` of `user` the agent's active identity.
Result<void> SwitchProfile(Tree& t, const Context& ctx, const std::string& name, const std::string& user);
// One full status request (detail and relay re-probe) to the agent at
// `daemon-addr`; a failed dial gets the not-running hint.
Result<agentd::FullStatus> GetStatus(Tree& t, const Context& ctx);
// `diagnose collect|verbosity|capture|keep-map`: fills the group's pending
// commands with their actions, texts and flags.
void AddDiagnoseCommands(Tree& t, Command& diagnose);
// The countdown of `diagnose capture`: whole seconds as hh:mm:ss.
std::string FormatCountdown(std::chrono::nanoseconds d);
// Waits `d` (at least one tick of a second), printing the time left each
// second; the context's error when it ends first.
Result<void> WaitForDurationOrCancel(const Context& ctx, std::chrono::nanoseconds d, Clock& clock);

// `diagnose trace`, under the `diagnose` group.
void AddTraceCommand(Tree& t, Command& diagnose);
// Runs `diagnose trace` with its three arguments.
Result<void> RunTrace(Tree& t, const std::vector<std::string>& args);
// The request of `diagnose trace` from its three arguments (direction,
// source, destination) and flags; left-out TCP and UDP ports are drawn from
// `rand`. Fails before any dial on a bad direction or protocol.
Result<agentd::TraceRequest> BuildTraceRequest(const std::vector<std::string>& args, const TraceFlags& f,
                                                   Rand& rand);
// The heading, one line per step and the coloured verdict; the agent's
// texts are escaped for the terminal.
void PrintTrace(std::FILE* out, const agentd::TraceRequest& req, const agentd::TraceResult& resp);
// ---- logout ----

// Asks "Continue? [y/N] " on `out` and reads one line of `in`.
bool ConfirmLogout(std::FILE* out, std::FILE* in);
// The distinct, non-empty labels as "a, b and c"; `fallback` when none.
std::string LogoutNameList(const std::vector<std::string>& labels, std::string_view fallback);
// The text without control characters (line breaks and tabs too), anything
// else unprintable escaped.
std::string LogoutPlainText(std::string_view s);
// `logout`.
void AddLogoutCommand(Tree& t);
// What a sign-out would do, from the dry run's answer: the sign-ins deleted
// on their control server and those signed out here only, in order.
struct LogoutPlan {
  std::vector<agentd::LogoutEnrollment> remove;
  std::vector<agentd::LogoutEnrollment> local;
  bool nothingSignedIn = false;
};
// Fails with the text the user must read when a sign-in is refused (the
// refusal text ends in `closing`), or, without `force`, unreachable or
// unsupported.
Result<LogoutPlan> PlanLogout(const std::vector<agentd::LogoutEnrollment>& list, bool force,
                              std::string_view closing);
// The warning shown before the question.
std::string LogoutWarning(const LogoutPlan& plan);

// Prints what the real sign-out did; fails when it stopped part way.
// `connectionStopped`: the sign-out stopped the agent's connection before it
// met its first sign-in.
Result<void> ReportLogout(std::FILE* out, const std::vector<agentd::LogoutEnrollment>& list, bool force,
                          bool connectionStopped);

// Parses service-env entries KEY=VALUE.
Result<std::map<std::string, std::string>> ParseServiceEnvVars(const std::vector<std::string>& entries);

}  // namespace vl::cli
