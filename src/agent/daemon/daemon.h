// The agent service's parts: the settings and identity stores, the connect
// clients the server runs, the server's dependencies and timings, and the
// helpers of the service host. The server itself, which speaks the agent
// API, is in agent/daemon/server.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/engine/connect.h"
#include "agent/engine/engine.h"
#include "agent/pktfilter/rules/rules.h"
#include "agent/profiles/profiles.h"
#include "agent/signin/signin.h"
#include "api/agentd/client.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/core/thread.h"

namespace grpc {
class ServerContextBase;
}
namespace vl::peerstatus {
class Status;
}
namespace vl::cleanupstate {
class Manager;
}

namespace vl::diagnose {
struct BundleInputs;
}

namespace vl::daemon {

using agentd::kErrorDomain;

// ---------------------------------------------------------------------------
// The connection state shared by the service, its connect loops and the
// engine, kept in the service's root context (the engine's own).

using ConnectionState = engine::ContextState;
inline const Error& ErrResetRequested = engine::ErrResetConnection;
inline Context WithConnectionState(const Context& parent, std::shared_ptr<ConnectionState> state) {
  return engine::WithState(parent, std::move(state));
}
inline std::shared_ptr<ConnectionState> ConnectionStateOf(const Context& ctx) { return engine::StateOf(ctx); }

// ---------------------------------------------------------------------------
// What the agent server needs of the settings and of the connection engine.

// The settings of one identity and the active-identity record.
using Config = profiles::Config;
using ActiveProfileState = profiles::ActiveProfileState;

// The identity store. Thread-safe.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // Fails when the default identity's settings are missing.
  virtual Result<void> CheckDefaultProfile() = 0;
  virtual Result<void> CreateDefaultProfile() = 0;
  virtual Result<ActiveProfileState> GetActiveProfileState() = 0;
  virtual Result<void> SetActiveProfileState(const ActiveProfileState& s) = 0;
  // The settings file in force for the identity.
  virtual Result<std::string> EffectiveConfigPath(const ActiveProfileState& s) = 0;
  // The identity's own settings file (whatever tenant is active).
  virtual Result<std::string> FilePath(const ActiveProfileState& s) = 0;
  virtual Result<void> AddProfile(const std::string& name, const std::string& user) = 0;
  virtual Result<void> RemoveProfile(const std::string& name, const std::string& user) = 0;
  virtual Result<std::vector<profiles::Profile>> ListProfiles(const std::string& user) = 0;
  // Merges a change into an existing settings file.
  virtual Result<Config> UpdateConfig(const profiles::ConfigInput& in) = 0;
  virtual std::string DefaultConfigPath() = 0;
  virtual Result<Config> GetConfig(const std::string& path) = 0;
  // Fails when the settings were copied from another machine.
  virtual Result<void> CheckMachine(const Config& c) = 0;
  // The crash-recovery file.
  virtual std::string GetStatePath() = 0;
  // A new device key in `config` and in the file at `path`, only when the
  // file still holds config's key.
  virtual Result<void> RenewDeviceKey(Config& config, const std::string& path) = 0;
  // Tenants of the user running the service.
  virtual bool TenantConfigExists(std::string_view accountID) = 0;
  // The active tenant's account ID; empty when none is active.
  virtual std::string GetActiveTenant() = 0;
  virtual Result<void> SaveKnownTenants(const std::vector<profiles::LocalTenant>& tenants) = 0;
  virtual std::vector<profiles::LocalTenant> GetKnownTenants() = 0;
  // One entry per readable tenant settings file, in file-name order.
  virtual Result<std::vector<profiles::LocalTenant>> ListLocalTenants() = 0;
  // Refuses an id that cannot name a settings file of its own.
  virtual Result<std::string> TenantConfigPath(std::string_view accountID) = 0;
  // An empty id clears the record.
  virtual Result<void> SetActiveTenant(std::string_view accountID) = 0;
  virtual Result<void> RemoveTenantConfig(std::string_view accountID) = 0;
  // A new settings file at `path` (fresh keys, defaults, the control server
  // `url` or the built-in one) naming the tenant.
  virtual Result<void> CreateTenantConfig(const std::string& path, const std::optional<profiles::URL>& url,
                                          const std::string& accountID, const std::string& name) = 0;

  // Sign-out: the sign-ins stored for an identity file and the tenants of
  // `user` (the account the service runs as), and their wipes.
  virtual Result<std::string> IdentityConfigPath(std::string_view name, std::string_view user) = 0;
  virtual Result<std::vector<profiles::Enrollment>> IdentityEnrollments(const std::string& path) = 0;
  virtual Result<std::vector<profiles::Enrollment>> TenantEnrollments(std::string_view user) = 0;
  virtual Result<void> Wipe(const profiles::Enrollment& enrollment) = 0;
  virtual profiles::TenantStoreUse TenantStoreInUse(std::string_view user) = 0;
  virtual Result<void> ClearTenantRecords(std::string_view user) = 0;
  virtual Result<void> ClearStaleActiveTenant(std::string_view user) = 0;
};

// The identity store of the state folder `root` (empty: statedir::Root()),
// with the active tenant's settings file in force while a tenant is active.
std::unique_ptr<SettingsStore> NewProfilesSettingsStore(std::string root = {});

// The three signals of one Start: ready, a local-network block, an engine
// start failure; the connect loop sends into these queues of one item
// without waiting (a second signal is dropped). Thread-safe.
struct StartSignals {
  engine::ReadyQueue ready{1};
  engine::ErrorQueue blocked{1};
  engine::ErrorQueue failed{1};

  struct Outcome {
    bool ready = false;
    std::optional<Error> blocked;
    std::optional<Error> failed;
  };
  // Takes one pending signal without waiting, failures first (an empty
  // Outcome when none).
  Outcome Take();
  // `fn` runs (on the engine's thread; it must only post) when any signal
  // arrives; an empty function removes it.
  void OnArrival(const std::function<void()>& fn);
};

// The engine of one connect attempt, as the status and trace operations use
// it.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual Result<void> RefreshWGStats() = 0;
  // Starts the link checks and relay probes; returns before the probes
  // answer. Their results reach the recorder, then `done` (may be null) gets
  // whether all is well, on another thread.
  virtual void RunHealthProbes(std::function<void(bool)> done) = 0;
  // Null when the engine runs without a packet filter.
  virtual std::shared_ptr<pktfilter::rules::Manager> GetFirewallManager() = 0;
  // The zero address without a tunnel interface.
  virtual IPAddr GetWgAddr() = 0;
  // Null while the engine runs without a route manager.
  virtual std::shared_ptr<routing::Manager> GetRouteManager() { return nullptr; }
  // Queues a change of the route selection in the engine's map order;
  // `done` gets the outcome once. Never waits.
  virtual void SelectRoutes(netmap::SelectionChange change, std::function<void(Result<void>)> done) {
    (void)change;
    done(Fail("no route manager"));
  }
};

// One run of the connect loop. Thread-safe.
class ConnectClient {
 public:
  virtual ~ConnectClient() = default;
  // Starts the run and returns; the run holds no thread while it lasts. It
  // lasts until its retries end or its context ends; then `done` is posted
  // to `doneOn` once with the outcome. `signals` may be null. Once per
  // client; the client is kept until `done` has run.
  virtual void RunAsync(std::shared_ptr<StartSignals> signals, Executor& doneOn,
                        std::function<void(Result<void>)> done) = 0;
  // Stops the current engine, if any. Returns at once; `done` gets the
  // outcome once, on another thread, when the engine is down. It must not
  // block.
  virtual void Stop(std::function<void(Result<void>)> done) = 0;
  virtual void SetNetworkMapPersistence(bool keep) = 0;
  // A copy of the last network map the current engine kept; fails when
  // there is no engine, retention is off or nothing was received yet.
  virtual Result<std::shared_ptr<::veltrana::control::v1::NetworkSnapshot>> GetLatestNetworkMap() {
    return Fail("network map is not being kept");
  }
  virtual void SendFlowRecordsOnStop(WallTime deadline) = 0;
  // Before a stop: the current engine, if any, tells its connected peers
  // that this device is leaving. `done` runs once, in the call or on another
  // thread, when the notices went out or after `limit`. It must only post.
  virtual void AnnounceLeaving(Duration limit, std::function<void()> done) = 0;
  // The engine of the current attempt, or null.
  virtual std::shared_ptr<Engine> GetEngine() = 0;
};

using ConnectClientFactory =
    std::function<std::shared_ptr<ConnectClient>(const Context& ctx, const Config& cfg, peerstatus::Status& recorder)>;

// Connect clients of the connection engine's connect loop; GetEngine answers
// the current attempt's engine, for the status operation's statistics and
// probes.
ConnectClientFactory ConnectLoopClients(engine::ConnectDeps deps);

struct AwaitingApprovalRecord {
  WallTime Since{};
  std::string OrganizationID;
  std::string OrganizationName;
  std::string DeviceName;
  std::string TunnelAddress;
};
// The recorded approval wait of the device whose tunnel private key is given.
using AwaitingApprovalFunc = std::function<std::optional<AwaitingApprovalRecord>(const std::string& privateKey)>;

// ---------------------------------------------------------------------------
// The control-server calls of the enrolment operations. Each dials the
// control server for the one call and holds no thread meanwhile: its
// outcome is posted to `owner` once, and the end of `ctx` ends it at once.
// Replaceable so the operations can be tried without a server.

template <typename T>
using CallDone = std::function<void(Result<T>)>;

struct LoginCalls {
  // Logs the device in, registering it with the key or the sign-in token
  // when the server does not know it.
  std::function<void(const Context& ctx, const Config& cfg, std::string enrollmentKey, std::string signInToken,
                     std::string idToken, Executor& owner, CallDone<void> done)>
      loginDevice;
  // Sends the approval note of a registered device.
  std::function<void(const Context& ctx, const Config& cfg, std::string note, Executor& owner, CallDone<void> done)>
      setApprovalNote;
  // The organizations the signed-in user belongs to.
  std::function<void(const Context& ctx, const Config& cfg, std::string signInToken, Executor& owner,
                     CallDone<std::vector<controllink::Tenant>> done)>
      listTenants;
  // Asks the control server to delete the device (or, with `dryRun`,
  // whether it would).
  std::function<void(const Context& ctx, const Config& cfg, bool dryRun, Executor& owner,
                     CallDone<::veltrana::control::v1::DeregisterResponse> done)>
      deregister;
};

// The connection engine's calls; `deps.approvals` must outlive the result.
LoginCalls EngineLoginCalls(engine::LoginDeps deps);

// ---------------------------------------------------------------------------
// Sign-in through the organization's identity provider, as the enrolment
// operations drive it: RequestAuthInfo once, show what it answers, then
// WaitToken on the same flow object.

using AuthFlowInfo = signin::AuthFlowInfo;
using TokenInfo = signin::TokenInfo;
using OAuthFlow = signin::OAuthFlow;

// Builds the flow the control server offers the device of `cfg`.
using OAuthFlowFactory = std::function<Result<std::shared_ptr<OAuthFlow>>(const Context& ctx, const Config& cfg)>;

// ---------------------------------------------------------------------------
// Caller identity and privileges.

struct Identity {
  uint32_t UID = 0;
  uint32_t GID = 0;
  std::string SID;
  std::vector<std::string> Groups;
  bool Elevated = false;
  int32_t PID = 0;

  bool IsWindows() const { return !SID.empty(); }
  bool IsPrivileged() const;
  // "uid=%d gid=%d" (or "sid=%s elevated=%t" for an identity with a SID).
  std::string String() const;
};

inline constexpr std::string_view kAuthType = "veltrana-ipc-peercred";

// The service process's own identity (effective uid and gid).
Identity CurrentProcessIdentity();

// Call metadata, keys in lower case, one entry per value.
using Metadata = std::multimap<std::string, std::string>;

// The facts of the serving process that caller judgements compare against.
// Fixed at start.
struct ServiceSelf {
  std::optional<Identity> own;  // unknown when it could not be read
  int32_t pid = 0;
  std::string proof;  // forwarding proof, 64 lower-case hex digits
  bool Unprivileged() const { return own && !own->IsPrivileged(); }
  // The process's own facts with a new proof from the system's secret
  // randomness; the process stops when no randomness is available.
  static ServiceSelf Current();
};

// The identity to judge a call by: the transport identity, or a forwarded
// one under the forwarding rules; none when the caller is unidentified.
std::optional<Identity> CallerIdentity(const std::optional<Identity>& transport, const Metadata& md,
                                       const ServiceSelf& self);
bool IsPrivilegedCaller(const Identity& id, const ServiceSelf& self);

// PermissionDenied "%s\n\n%s" with the PRIVILEGE_REQUIRED detail.
Error PrivilegeError(const std::string& summary, const std::string& command);
// Admits a privileged caller; refuses others with PrivilegeError.
Result<void> DenyPrivileged(const std::optional<Identity>& caller, const ServiceSelf& self, std::string_view action,
                            std::string_view command);
bool SameManagementURL(const std::optional<profiles::URL>& current, std::string_view requested);
// The settings-change gate: switching the SSH server on, or changing the
// control server while it is on.
Result<void> RequirePrivilegeForConfigChange(const std::optional<Identity>& caller, const ServiceSelf& self,
                                             const std::optional<Config>& current, std::string_view requestedURL,
                                             std::optional<bool> requestedSSH);

// ---------------------------------------------------------------------------
// Error constructors with an error-info reason.

Error CopiedStateError(const Error& err);
Error LocalNetworkBlockedError(const std::string& text);
Error TunnelStartError(const Error& err);
// An RPC status error with one error-info detail under kErrorDomain.
Error StatusWithReason(RpcCode code, std::string message, std::string_view reason,
                       const std::map<std::string, std::string>& metadata);

// ---------------------------------------------------------------------------
// Shared checks.

// InvalidArgument with the rule's text.
Result<void> RefuseBadIdentity(std::string_view name, std::string_view user);
Result<void> RefuseBadRequestedIdentity(const std::optional<std::string>& name,
                                        const std::optional<std::string>& user);
// Go's %.80q: the value cut to 80 characters, quoted.
std::string QuoteCut80(std::string_view s);

// Undoes the host changes an earlier run recorded at `path`.
struct ResetResult {
  int value = 0;
  std::optional<Error> err;
};
using RegisterStatesFunc = std::function<void(cleanupstate::Manager&)>;
ResetResult ResetAllStates(const Context& ctx, const std::string& path, const RegisterStatesFunc& registerStates);

// ---------------------------------------------------------------------------
// The server.

struct Timings {
  Duration startWait = std::chrono::seconds(50);
  // Unused: a Start's wait is woken by the start signals. Kept so that
  // callers setting it still build.
  Duration startPoll = std::chrono::milliseconds(250);
  Duration reprobeGap = std::chrono::seconds(30);
  // A stop's wait for the notices that tell the peers this device leaves.
  Duration leavingNotice = std::chrono::seconds(1);
  Duration rearmPeriod = std::chrono::hours(24);
  // Sign-out: the dry-run check of all sign-ins together, and each real
  // deregistration.
  Duration logoutCheck = std::chrono::seconds(20);
  Duration logoutDeregister = std::chrono::seconds(45);
};

// A user account of the system, as a sign-out of a named identity checks it.
struct UserAccount {
  std::string name;  // as the system spells it
  uint32_t uid = 0;
};
// Looks an account up by name, exactly, else without regard to letter case;
// none when there is no such account.
using UserLookup = std::function<Result<std::optional<UserAccount>>(const std::string& name)>;
Result<std::optional<UserAccount>> LookupSystemUser(const std::string& name);

struct ServerDeps {
  Context rootCtx = Context::Background();  // carries the ConnectionState
  std::string logFile;
  peerstatus::Status* statusRecorder = nullptr;  // not owned; outlives the server
  bool profilesDisabled = false;
  std::unique_ptr<SettingsStore> settings;
  ConnectClientFactory newConnectClient;
  AwaitingApprovalFunc awaitingApproval;  // may be empty
  RegisterStatesFunc registerStates;      // may be empty
  // Identifies the caller of a call (from the connection's credentials).
  std::function<std::optional<Identity>(const grpc::ServerContextBase&)> transportIdentity;
  ServiceSelf self;
  // The control-server calls of the enrolment operations; an empty call
  // fails the operation that needs it.
  LoginCalls login;
  // Sign-in flows; when empty, enrolment without a key or a registration
  // fails with a clear error.
  OAuthFlowFactory newOAuthFlow;
  // The system's accounts; LookupSystemUser when empty.
  UserLookup lookupUser;
  // Sends standard error to the crash log; skipped when empty.
  std::function<Result<void>()> handlePanicLog;
  Clock* clock = nullptr;  // the system clock when null
  // Where the server's blocking steps run; the process-wide pool when null.
  BlockingPool* blocking = nullptr;
  Timings timings;
  // Adjusts each support archive's inputs before it is built (tests: the
  // temporary folder, the profile wait); may be empty.
  std::function<void(diagnose::BundleInputs&)> diagnostics;
};

using agentd::ParseLogLevel;
using agentd::VerbosityName;

// Sends the process's standard error to `dir`/veltrana.err (appending).
Result<void> HandlePanicLog(const std::string& dir);

// The settings of the environment for the outer connect loop's back-off
// (VL_RETRY_*); a bad value is warned and its default kept.
Duration ParseEnvDuration(std::string_view name, Duration def);

}  // namespace vl::daemon
