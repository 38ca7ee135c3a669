// The agent server: the object behind the local agent API.
//
// Server answers the agent API's operations Info, Start, Stop, the settings
// operations (GetSettings, SetSettings), the identity operations (UseIdentity,
// AddIdentity, RemoveIdentity, ListIdentities, CurrentIdentity) and the
// enrolment operations (Enroll, WaitEnrollment); the others answer
// Unimplemented until they are built. It keeps the outer connect loop
// running with a long back-off, and judges callers by the credentials the
// local socket carried (caller identity and the privilege gate).
//
// Threads: agent-API calls run on the RPC server's threads, concurrently.
// Boot, Start and Stop serialise on mutex_, and Start holds it for its whole
// wait (up to Timings::startWait), so Stop and Info wait behind a Start.
// Enroll and WaitEnrollment block on the control server and the identity
// provider on the calling RPC thread, holding no server lock meanwhile
// (guardedConfigMu_ only while a login is prepared, mutex_ for short steps).
// Each outer connect loop runs on one vl::Thread owned by the Server; a
// replaced loop is cancelled at once and joined later (by the next Start or
// by Shutdown), never detached.
// Lock order: guardedConfigMu_ -> mutex_ -> loopsMu_ / clientMu_ -> ConnectionState's lock -> the status
// recorder's lock.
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
#include "agent/profiles/profiles.h"
#include "api/agentd/agentd.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/thread.h"

namespace vl::peerstatus {
class Status;
}
namespace vl::cleanupstate {
class Manager;
}

namespace vl::daemon {

namespace pb = ::veltrana::agent::v1;

// The error-info domain of every refusal the agent server attaches a reason
// to; the command line compares it.
inline constexpr std::string_view kErrorDomain = "agent.veltrana.dev";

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
  // Waits until the ready signal, `ctx` ends or `d` passes; takes one
  // pending signal, failures first (an empty Outcome when none).
  Outcome WaitFor(const Context& ctx, Clock& clock, Duration d);
};

// The engine of one connect attempt, as the status operation uses it.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual Result<void> RefreshWGStats() = 0;
  virtual bool RunHealthProbes() = 0;
};

// One run of the connect loop. Thread-safe.
class ConnectClient {
 public:
  virtual ~ConnectClient() = default;
  // Runs until its retries end or its context ends; `signals` may be null.
  virtual Result<void> Run(std::shared_ptr<StartSignals> signals) = 0;
  // Stops the current engine, if any.
  virtual Result<void> Stop() = 0;
  virtual void SetNetworkMapPersistence(bool keep) = 0;
  virtual void SendFlowRecordsOnStop(WallTime deadline) = 0;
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
// control server for the one call and blocks; replaceable so the operations
// can be tried without a server.

struct LoginCalls {
  // Logs the device in, registering it with the key or the sign-in token
  // when the server does not know it.
  std::function<Result<void>(const Context& ctx, const Config& cfg, std::string_view enrollmentKey,
                             std::string_view signInToken, std::string_view idToken)>
      loginDevice;
  // Sends the approval note of a registered device.
  std::function<Result<void>(const Context& ctx, const Config& cfg, std::string_view note)> setApprovalNote;
  // The organizations the signed-in user belongs to.
  std::function<Result<std::vector<controllink::Tenant>>(const Context& ctx, const Config& cfg,
                                                         std::string_view signInToken)>
      listTenants;
};

// The connection engine's calls; `deps.approvals` must outlive the result.
LoginCalls EngineLoginCalls(engine::LoginDeps deps);

// ---------------------------------------------------------------------------
// Sign-in through the organization's identity provider, as the enrolment
// operations drive it: RequestAuthInfo once, show what it answers, then
// WaitToken on the same flow object.

// What the user is shown and what the wait needs.
struct AuthFlowInfo {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  int ExpiresIn = 0;  // seconds
  int Interval = 0;   // seconds
};

// The result of a finished sign-in.
struct TokenInfo {
  std::string AccessToken;
  std::string RefreshToken;
  std::string IDToken;
  std::string TokenType;
  int ExpiresIn = 0;  // seconds from the end of the sign-in
  bool UseIDToken = false;
  std::string Email;  // empty when unknown
  // The token the device presents: IDToken when UseIDToken, else AccessToken.
  const std::string& GetTokenToUse() const { return UseIDToken ? IDToken : AccessToken; }
};

// One sign-in flow. Its calls block; WaitToken ends when the context ends.
class OAuthFlow {
 public:
  virtual ~OAuthFlow() = default;
  virtual std::string GetClientID(const Context& ctx) = 0;
  virtual Result<AuthFlowInfo> RequestAuthInfo(const Context& ctx) = 0;
  virtual Result<TokenInfo> WaitToken(const Context& ctx, const AuthFlowInfo& info) = 0;
};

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
  Duration startPoll = std::chrono::milliseconds(250);
  Duration reprobeGap = std::chrono::seconds(30);
  Duration rearmPeriod = std::chrono::hours(24);
};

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
  std::function<std::optional<Identity>(const grpc::ServerContext&)> transportIdentity;
  ServiceSelf self;
  // The control-server calls of the enrolment operations; an empty call
  // fails the operation that needs it.
  LoginCalls login;
  // Sign-in flows; when empty, enrolment without a key or a registration
  // fails with a clear error.
  OAuthFlowFactory newOAuthFlow;
  // Sends standard error to the crash log; skipped when empty.
  std::function<Result<void>()> handlePanicLog;
  Clock* clock = nullptr;  // the system clock when null
  Timings timings;
};

class Server final : public agentd::UnimplementedAgentServiceServer {
 public:
  explicit Server(ServerDeps deps);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Result<void> Boot();
  // Ends every connect loop and joins its thread.
  void Shutdown();

  // The operations, callable in-process as the service host does.
  // `callerGone` (optional) is polled while Start waits.
  Result<void> DoStart(const Context& ctx, const pb::StartRequest& req, const Metadata& md,
                       const std::function<bool()>& callerGone = {});
  Result<void> DoStop(const Context& ctx, const pb::StopRequest& req);
  Result<pb::InfoResponse> DoInfo(const Context& ctx, const pb::InfoRequest& req);
  // `caller` is the identity the call is judged by.
  Result<pb::GetSettingsResponse> DoGetSettings(const Context& ctx, const pb::GetSettingsRequest& req);
  Result<void> DoSetSettings(const pb::SetSettingsRequest& req, const std::optional<Identity>& caller);

  Result<void> DoUseIdentity(const pb::UseIdentityRequest& req);
  Result<void> DoAddIdentity(const pb::AddIdentityRequest& req);
  Result<void> DoRemoveIdentity(const pb::RemoveIdentityRequest& req);
  Result<pb::ListIdentitiesResponse> DoListIdentities(const pb::ListIdentitiesRequest& req);
  Result<pb::CurrentIdentityResponse> DoCurrentIdentity();

  // `caller` is the identity the privilege gate judges; `md` the call's
  // metadata, passed on to the control server.
  Result<pb::EnrollResponse> DoEnroll(const Context& ctx, const pb::EnrollRequest& req, const Metadata& md,
                                      const std::optional<Identity>& caller);
  Result<pb::WaitEnrollmentResponse> DoWaitEnrollment(const Context& ctx, const pb::WaitEnrollmentRequest& req,
                                                      const Metadata& md);

  // One login with the current settings: an empty status on success, else
  // "NeedsLogin", "LoginFailed" or "DeviceRejected" with the error.
  struct LoginOutcome {
    std::string status;
    std::optional<Error> err;
  };
  LoginOutcome LoginAttempt(const Context& ctx, std::string_view enrollmentKey, std::string_view signInToken,
                            std::string_view idToken);
  // The sign-in token cache: (token, ID token) while valid, else empty.
  std::pair<std::string, std::string> CachedSSOTokens();
  // An empty token empties the cache.
  void SetSSOToken(const std::string& token, const std::string& idToken, int expiresInSeconds);
  std::vector<pb::Tenant> TenantsToPick(const std::vector<controllink::Tenant>& tenants);
  void SaveKnownTenants(const std::vector<pb::Tenant>& tenants);

  // The stored settings of an identity; none when it has no file yet.
  Result<std::optional<Config>> StoredProfileConfig(const std::string& name, const std::string& user);
  Result<std::optional<Config>> StoredConfigAtPath(const std::string& path);

  grpc::Status Start(grpc::ServerContext* ctx, const pb::StartRequest* req, pb::StartResponse* resp) override;
  grpc::Status Stop(grpc::ServerContext* ctx, const pb::StopRequest* req, pb::StopResponse* resp) override;
  grpc::Status Info(grpc::ServerContext* ctx, const pb::InfoRequest* req, pb::InfoResponse* resp) override;
  grpc::Status GetSettings(grpc::ServerContext* ctx, const pb::GetSettingsRequest* req,
                           pb::GetSettingsResponse* resp) override;
  grpc::Status SetSettings(grpc::ServerContext* ctx, const pb::SetSettingsRequest* req,
                           pb::SetSettingsResponse* resp) override;
  grpc::Status UseIdentity(grpc::ServerContext* ctx, const pb::UseIdentityRequest* req,
                           pb::UseIdentityResponse* resp) override;
  grpc::Status AddIdentity(grpc::ServerContext* ctx, const pb::AddIdentityRequest* req,
                           pb::AddIdentityResponse* resp) override;
  grpc::Status RemoveIdentity(grpc::ServerContext* ctx, const pb::RemoveIdentityRequest* req,
                              pb::RemoveIdentityResponse* resp) override;
  grpc::Status ListIdentities(grpc::ServerContext* ctx, const pb::ListIdentitiesRequest* req,
                              pb::ListIdentitiesResponse* resp) override;
  grpc::Status CurrentIdentity(grpc::ServerContext* ctx, const pb::CurrentIdentityRequest* req,
                               pb::CurrentIdentityResponse* resp) override;
  grpc::Status Enroll(grpc::ServerContext* ctx, const pb::EnrollRequest* req, pb::EnrollResponse* resp) override;
  grpc::Status WaitEnrollment(grpc::ServerContext* ctx, const pb::WaitEnrollmentRequest* req,
                              pb::WaitEnrollmentResponse* resp) override;

  // The identity a call is judged by.
  std::optional<Identity> CallerOf(const grpc::ServerContext& ctx) const;

 private:
  struct Loop;
  void startLoopLocked(const Context& connectCtx, const Config& cfg, std::shared_ptr<StartSignals> signals);
  void connectWithRetryRuns(const Context& ctx, Config cfg, std::shared_ptr<StartSignals> signals);
  void reapLoops(bool all);
  std::shared_ptr<Engine> currentEngine();
  std::shared_ptr<Engine> engineToProbe();
  // The active-identity record; a failure is logged.
  Result<ActiveProfileState> activeIdentity();
  // The active-identity record after switching to `name` of `user` when a
  // name is given.
  Result<ActiveProfileState> switchIdentityIfAsked(const std::optional<std::string>& name,
                                                   const std::optional<std::string>& user);
  // The settings in the identity's file at `path`; both failures are
  // logged and answered as the active identity's.
  Result<Config> identityConfig(const Result<std::string>& path);
  Result<void> setDefaultConfigIfNotExists();
  Result<void> switchProfileIfNeeded(const std::string& name, const std::string& user,
                                     const ActiveProfileState& current);
  std::optional<Error> recordedLocalNetworkBlock();
  ConnectionState& state() const;

  // Enrolment.
  struct Prepared {
    Context connectCtx;
    ActiveProfileState active;
  };
  Result<Prepared> authorizeAndPrepareLogin(const Context& ctx, const pb::EnrollRequest& req, const Metadata& md,
                                            const std::optional<Identity>& caller);
  Result<std::optional<Config>> storedLoginConfig(const ActiveProfileState& active, const pb::EnrollRequest& req);
  Result<void> renewDeviceKey();
  void sendApprovalNote(const Context& ctx, const std::string& note);
  void tenantKeyTaken();
  Result<pb::EnrollResponse> enrollPrepared(const Context& opCtx, const pb::EnrollRequest& req,
                                            const ActiveProfileState& active);
  Result<pb::WaitEnrollmentResponse> waitPending(const Context& ctx, const pb::WaitEnrollmentRequest& req,
                                                 const Metadata& md);
  // A new connect context in place of the current one (mutex_ held).
  Context replaceConnectContextLocked(const Metadata& md);

  // The pending sign-in (guarded by mutex_); no flow when none is pending.
  struct PendingSignIn {
    MonoTime expiresAt{};
    std::shared_ptr<OAuthFlow> flow;
    AuthFlowInfo info;
    std::optional<CancelFunc> waitCancel;
    bool browseTenants = false;
    bool organizationSwitch = false;
  };

  ServerDeps d_;
  Clock& clock_;
  std::shared_ptr<ConnectionState> state_;

  // Serialises settings writes; taken before mutex_.
  std::mutex guardedConfigMu_;
  std::mutex mutex_;
  std::optional<CancelFunc> actCancel_;
  std::optional<Config> config_;
  PendingSignIn oauthAuthFlow_;
  std::string ssoToken_, ssoIDToken_;
  std::optional<MonoTime> ssoTokenExpiry_;
  std::string approvalNote_;
  bool askApprovalAgain_ = false;
  // A tenant whose settings file was made but whose login has not worked yet.
  std::string unconfirmedTenant_;
  std::unique_ptr<engine::SessionWatcher> sessionWatcher_;
  MonoTime lastProbe_{};
  bool probedOnce_ = false;
  std::atomic<bool> persistNetworkMap_{true};

  std::atomic<bool> signingOut_{false};
  std::atomic<bool> isSessionActive_{false};
  // The current run's client: written by the loop's thread, read by the
  // operations; guarded by its own lock (taken after mutex_).
  std::mutex clientMu_;
  std::shared_ptr<ConnectClient> connectClient_;
  std::shared_ptr<ConnectClient> loadClient();

  std::mutex loopsMu_;
  std::vector<std::unique_ptr<Loop>> loops_;
};

// Sends the process's standard error to `dir`/veltrana.err (appending).
Result<void> HandlePanicLog(const std::string& dir);

// The settings of the environment for the outer connect loop's back-off
// (VL_RETRY_*); a bad value is warned and its default kept.
Duration ParseEnvDuration(std::string_view name, Duration def);

}  // namespace vl::daemon
