// What a client of the local agent API shares with the agent without the
// generated code: the error domain of the agent's refusals, the names of its
// log levels, and AgentClient, the calls the command line makes as plain
// records (the generated messages stay in client.cpp).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace grpc {
class Channel;
}
namespace veltrana::agent::v1 {
class InfoResponse;
}

namespace vl::agentd {

// The error-info domain of every refusal the agent server attaches a reason
// to; the command line compares it.
inline constexpr std::string_view kErrorDomain = "agent.veltrana.dev";

// A reason the agent attached to a refused call: an error-info detail of
// the call's RPC status under kErrorDomain.
struct RefusalDetail {
  std::string reason;
  std::map<std::string, std::string> metadata;
};
// Every such detail of the first RPC status in `err`'s chain, in order;
// none when it has no status or its details do not decode.
std::vector<RefusalDetail> RefusalDetails(const Error& err);

// The API's Verbosity value of a level name (any letter case, "warning"
// too); 0 for a name that is no level.
int ParseLogLevel(std::string_view name);
// The name of a Verbosity value, or "" outside 1..7.
std::string_view VerbosityName(int verbosity);

// One saved sign-in of a user.
struct IdentityEntry {
  std::string name;
  bool current = false;
};

// One network a routing peer publishes, as `reach list` shows it.
struct ReachNetwork {
  std::string id;
  std::string prefix;
  bool inUse = false;
  std::vector<std::string> domains;
  // The addresses each domain resolved to, in the order the agent gave.
  std::vector<std::pair<std::string, std::vector<std::string>>> resolved;
};

// Which published networks to turn on or off: the given ids, or all of
// them; `keepCurrent` keeps the current choice (add only).
struct ReachEdit {
  std::vector<std::string> targetIds;
  bool keepCurrent = false;
  bool allNetworks = false;
};

struct PortRange {
  uint32_t first = 0;
  uint32_t last = 0;
};

// One port forwarding rule of this device.
struct PortForward {
  std::string protocol;
  std::optional<PortRange> listen;  // none: no port given
  std::string targetAddress;
  std::string targetDevice;
  std::optional<PortRange> target;
};

// A device of the network map with the SSH host key it announced.
struct DeviceHostKey {
  std::string tunnelAddress;
  std::string sshHostKey;
};

// An organization (tenant) the user belongs to.
struct Tenant {
  std::string id;
  std::string displayName;
  bool enrolled = false;  // this device has joined it
  bool awaitingApproval = false;
};

struct TenantList {
  std::vector<Tenant> tenants;
  std::string activeId;
};

// The switches of a device's network role; none: left as it is.
struct NetworkSwitches {
  std::optional<bool> clientRoutesDisabled;
  std::optional<bool> routerRoleDisabled;
  std::optional<bool> dnsDisabled;
  std::optional<bool> filteringDisabled;
  std::optional<bool> lanAccessBlocked;
};

// The settings of a device an enrolment or a settings update changes; a row
// left empty stays as it is.
struct DeviceSettings {
  std::optional<bool> postQuantumEnabled;
  std::optional<bool> postQuantumFallback;
  std::optional<bool> sshConsoleAllowed;
  std::optional<std::string> tunnelInterface;
  std::optional<int64_t> tunnelPort;
  std::optional<bool> networkMonitorEnabled;
  std::optional<std::string> sharedSecret;
  std::optional<bool> autoConnectDisabled;
  std::optional<std::chrono::nanoseconds> domainRefreshInterval;
  std::optional<NetworkSwitches> switches;
  std::optional<bool> inboundBlocked;
  std::optional<bool> onDemandEnabled;
};

// The rows an enrolment and a settings update share.
struct ConnectionRows {
  std::string controlUrl;
  std::vector<std::string> advertisedAddresses;
  bool clearAdvertisedAddresses = false;
  std::string resolverListenAddress;  // empty: the agent chooses
  std::vector<std::string> ignoredInterfaces;
  std::vector<std::string> dnsAliases;
  bool clearDnsAliases = false;
  std::optional<DeviceSettings> settings;
};

// A sign-in of this device with its control server.
struct EnrollRequest : ConnectionRows {
  std::string enrollmentKey;
  std::string deviceName;
  std::optional<std::string> identityName;
  std::optional<std::string> osUser;
  std::string tenantId;
  bool browseTenants = false;
  bool organizationSwitch = false;
  std::string approvalNote;
  bool askApprovalAgain = false;
};

// The agent's answer to an enrolment: done, already done, or a sign-in the
// user has to finish in a browser.
struct EnrollAnswer {
  bool signInRequired = false;
  std::string signInCode;
  std::string signInLink;
  std::vector<Tenant> tenants;
  bool alreadyEnrolled = false;
};

// A browser sign-in that finished.
struct SignedIn {
  std::string userEmail;
  std::vector<Tenant> tenants;
};

// The settings of an identity the agent stores.
struct SettingsUpdate : ConnectionRows {
  std::string osUser;
  std::string identityName;
  std::string consoleUrl;
};

// The identity the agent has in use.
struct ActiveIdentity {
  std::string name;
  std::string osUser;
};

// What a sign-out did, or would do, with one sign-in. The values are the
// API's; one this build does not know stays as its number.
enum class LogoutOutcome : int {
  Unspecified = 0,
  WouldRemove = 1,
  Removed = 2,
  NotRegistered = 3,
  Refused = 4,
  Unreachable = 5,
  Unsupported = 6,
  LocalOnly = 7,
};

struct LogoutEnrollment {
  std::string tenantId;
  std::string tenantName;
  std::string deviceName;
  LogoutOutcome outcome = LogoutOutcome::Unspecified;
  std::string refusalReason;
  std::string message;
  std::string refusalDetail;
};

// A sign-out of one identity (none: the one in use), or its dry run.
struct LogoutRequest {
  std::optional<std::string> identityName;
  std::optional<std::string> osUser;
  bool dryRun = false;
  bool force = false;
};

struct LogoutAnswer {
  std::vector<LogoutEnrollment> enrollments;
  std::string identityName;
  std::string osUser;
};

// One packet for the agent's packet filter to judge.
struct TraceRequest {
  std::string fromIp;
  std::string toIp;
  std::string protocol;
  uint32_t fromPort = 0;
  uint32_t toPort = 0;
  std::string direction;
  // syn, ack, fin, rst, psh, urg; none for a protocol other than TCP.
  std::optional<std::array<bool, 6>> tcpFlags;
  uint32_t icmpType = 0;
  uint32_t icmpCode = 0;
};

struct TraceStep {
  std::string step;
  std::string explanation;
  bool permitted = false;
  std::optional<std::string> forwardSummary;
};

struct TraceResult {
  std::vector<TraceStep> steps;
  bool passed = false;
};

// What goes into a support archive.
struct DiagnosticsRequest {
  bool redact = false;
  std::string statusText;
  bool includeHostNetwork = false;
  uint32_t rotatedLogs = 0;
};

// Where an enrolled device waits for an administrator's approval.
struct PendingApproval {
  std::string organizationName;
  std::string deviceName;
  std::string tunnelAddress;
};

// A full status: the rows the commands read themselves, and the whole
// answer for the status views, which read every row.
struct FullStatus {
  std::string state;
  std::string removedFromOrganization;
  std::string rejectionReason;
  std::string tunnelAddress;  // of this device
  std::shared_ptr<const veltrana::agent::v1::InfoResponse> answer;
};

// The calls of the local agent API over an open channel. Each call carries
// the context's deadline, is cancelled when the context ends first (an
// interrupt), and answers a failed status as an error value (its RPC status
// kept, see FindRpcStatus).
class AgentClient {
 public:
  explicit AgentClient(std::shared_ptr<grpc::Channel> channel);
  ~AgentClient();
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;

  // The connection's state as a short status asks it ("Connected", ...).
  Result<std::string> State(const Context& ctx);
  // A full status with the relays probed again.
  Result<FullStatus> Status(const Context& ctx);
  // Of a short status, the approval the device waits for; none when it
  // waits for none.
  Result<std::optional<PendingApproval>> AwaitedApproval(const Context& ctx);
  // `organizationSwitch`: the stop before a change of organization.
  Result<void> Stop(const Context& ctx, bool organizationSwitch = false);
  // Connects the identity in use, or the named identity of `osUser`.
  Result<void> Start(const Context& ctx);
  Result<void> Start(const Context& ctx, const std::string& identity, const std::string& osUser);
  // Of a full status, every device's tunnel address and SSH host key, as
  // the agent gave them (either may be empty).
  Result<std::vector<DeviceHostKey>> DeviceHostKeys(const Context& ctx);

  // The names of the states the agent keeps, and undoing or forgetting one
  // of them (or all): the count of states acted on.
  Result<std::vector<std::string>> ListStore(const Context& ctx);
  Result<int> ResetStore(const Context& ctx, const std::string& name, bool all);
  Result<int> DropStore(const Context& ctx, const std::string& name, bool all);

  Result<std::vector<ReachNetwork>> ListReach(const Context& ctx);
  Result<void> AddReach(const Context& ctx, const ReachEdit& edit);
  Result<void> RemoveReach(const Context& ctx, const ReachEdit& edit);
  Result<std::vector<PortForward>> ListPorts(const Context& ctx);

  Result<std::vector<IdentityEntry>> ListIdentities(const Context& ctx, const std::string& osUser);
  Result<void> AddIdentity(const Context& ctx, const std::string& osUser, const std::string& name);
  Result<void> RemoveIdentity(const Context& ctx, const std::string& osUser, const std::string& name);
  Result<void> UseIdentity(const Context& ctx, const std::string& osUser, const std::string& name);
  Result<ActiveIdentity> CurrentIdentity(const Context& ctx);

  Result<EnrollAnswer> Enroll(const Context& ctx, const EnrollRequest& req);
  // Waits for the browser sign-in of `signInCode` to finish.
  Result<SignedIn> WaitEnrollment(const Context& ctx, const std::string& signInCode, const std::string& deviceName);
  // The interface name in the stored settings of an identity ("" when none).
  Result<std::string> TunnelInterface(const Context& ctx, const std::string& osUser, const std::string& identity);
  Result<void> SetSettings(const Context& ctx, const SettingsUpdate& update);

  Result<TenantList> ListTenants(const Context& ctx);
  // The active tenant; an empty id when none is.
  Result<Tenant> CurrentTenant(const Context& ctx);
  // Makes a known tenant the active one (before an enrolment into it).
  Result<void> SwitchTenant(const Context& ctx, const std::string& id, const std::string& displayName);
  // Leaves no tenant active: the identity's own enrolment applies.
  Result<void> ClearActiveTenant(const Context& ctx);
  // The tenant the user chose after a sign-in that listed several.
  Result<void> SelectTenant(const Context& ctx, const std::string& id, const std::string& displayName);

  Result<LogoutAnswer> Logout(const Context& ctx, const LogoutRequest& req);

  Result<TraceResult> Trace(const Context& ctx, const TraceRequest& req);

  // The path of the archive built.
  Result<std::string> CollectDiagnostics(const Context& ctx, const DiagnosticsRequest& req);
  // The API's Verbosity value (see ParseLogLevel).
  Result<int> GetVerbosity(const Context& ctx);
  Result<void> SetVerbosity(const Context& ctx, int verbosity);
  Result<void> SetKeepMap(const Context& ctx, bool keep);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::agentd
