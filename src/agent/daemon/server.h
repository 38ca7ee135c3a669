// The agent server: the object behind the local agent API.
//
// Server answers the agent API's operations Info, Start, Stop, the settings
// operations (GetSettings, SetSettings), the identity operations (UseIdentity,
// AddIdentity, RemoveIdentity, ListIdentities, CurrentIdentity) and the
// enrolment operations (Enroll, WaitEnrollment), Trace, the event operations
// (WatchEvents, ListEvents), the saved-state operations (ListStore,
// ResetStore, DropStore) and the diagnostics operations (CollectDiagnostics,
// GetVerbosity, SetVerbosity, SetKeepMap); the others answer
// Unimplemented until they are built. It keeps the outer connect loop
// running with a long back-off, and judges callers by the credentials the
// local socket carried (caller identity and the privilege gate).
//
// Threads: every operation is a gRPC callback operation, and a call that
// waits holds no thread. Start and Stop are messages to one state
// machine on strand_: their blocking steps (the crash-recovery clean-up, the
// settings files, the engine's teardown) run on the blocking pool and post
// back, and the wait for "started" is a completion of the start signals, the
// call's end or a timer. A Stop ends a pending Start at once (it answers
// "context canceled"); Starts and Stops otherwise take effect in the order
// they came. Info answers from what the server holds, with no wait: relay
// probes it asks for are posted, and a later Info shows their results. A
// WatchEvents stream is a reactor fed by the recorder's subscription.
// The operations on files alone (settings, identities, tenants but
// SelectTenant, ListStore, the route and port lists, verbosity, events)
// answer in their handler. Those that wait on a control server (Enroll,
// WaitEnrollment, SelectTenant, SwitchTenant, Logout) are chains of
// completions: their brief local steps (settings files, the clean-up, the
// identity provider's start) run on the blocking pool, each control-server
// call holds no thread and its outcome comes to strand_ and goes on from
// there on the pool, and the call is answered from the last step. Those
// that build something slow (ResetStore, DropStore, Trace,
// CollectDiagnostics) run on the blocking pool and answer from there; the
// caller hanging up ends the call's context, which ends the operation's
// waits. WaitEnrollment's wait for the identity provider is a completion of
// the flow (a timer between token requests). AddReach and RemoveReach complete on the
// engine's map order. The blocking calls hold no server lock across a wait
// (guardedConfigMu_ only while a login is prepared, mutex_ for short steps).
// mutex_ guards the server's fields for short steps only: no wait, RPC,
// join or call into the engine runs under it. The saved-state
// operations take no server lock: each works on its own store over the file.
// Each outer connect loop is a state machine on strand_: an engine run
// holds no thread (its end is a completion posted to strand_) and the
// back-off is a timer; a replaced loop is cancelled at once and its run
// completes on its own. Shutdown ends the runs and waits for their
// completions, outside every lock.
// Logout's calls to the control servers are completions with no lock held,
// and it continues from the engine's stop as a completion; it takes
// guardedConfigMu_ only to re-read the sign-ins it checked and to wipe each
// one.
// Lock order: guardedConfigMu_ -> mutex_ -> loopsMu_ / clientMu_ -> ConnectionState's
// lock -> the status recorder's lock.
#pragma once

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "agent/daemon/daemon.h"
#include "api/agentd/agentd.h"

namespace vl::daemon {

namespace pb = ::veltrana::agent::v1;

// Marks the tenant this device awaits approval in (appending it when the
// list lacks it).
void MarkAwaitingTenant(pb::ListTenantsResponse& resp, const std::optional<AwaitingApprovalRecord>& rec);

// Every operation uses gRPC's callback API: a call that waits holds no thread.
using CallbackAgentService =
    pb::AgentService::WithCallbackMethod_Enroll<
    pb::AgentService::WithCallbackMethod_WaitEnrollment<
    pb::AgentService::WithCallbackMethod_Start<
    pb::AgentService::WithCallbackMethod_Info<
    pb::AgentService::WithCallbackMethod_Stop<
    pb::AgentService::WithCallbackMethod_GetSettings<
    pb::AgentService::WithCallbackMethod_ListReach<
    pb::AgentService::WithCallbackMethod_AddReach<
    pb::AgentService::WithCallbackMethod_RemoveReach<
    pb::AgentService::WithCallbackMethod_ListPorts<
    pb::AgentService::WithCallbackMethod_CollectDiagnostics<
    pb::AgentService::WithCallbackMethod_GetVerbosity<
    pb::AgentService::WithCallbackMethod_SetVerbosity<
    pb::AgentService::WithCallbackMethod_ListStore<
    pb::AgentService::WithCallbackMethod_ResetStore<
    pb::AgentService::WithCallbackMethod_DropStore<
    pb::AgentService::WithCallbackMethod_SetKeepMap<
    pb::AgentService::WithCallbackMethod_Trace<
    pb::AgentService::WithCallbackMethod_WatchEvents<
    pb::AgentService::WithCallbackMethod_ListEvents<
    pb::AgentService::WithCallbackMethod_UseIdentity<
    pb::AgentService::WithCallbackMethod_SetSettings<
    pb::AgentService::WithCallbackMethod_AddIdentity<
    pb::AgentService::WithCallbackMethod_RemoveIdentity<
    pb::AgentService::WithCallbackMethod_ListIdentities<
    pb::AgentService::WithCallbackMethod_CurrentIdentity<
    pb::AgentService::WithCallbackMethod_SelectTenant<
    pb::AgentService::WithCallbackMethod_ListTenants<
    pb::AgentService::WithCallbackMethod_SwitchTenant<
    pb::AgentService::WithCallbackMethod_CurrentTenant<
    pb::AgentService::WithCallbackMethod_Logout<
        agentd::UnimplementedAgentServiceServer>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>;

class Server final : public CallbackAgentService {
 public:
  explicit Server(ServerDeps deps);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Result<void> Boot();
  // Ends every connect loop and waits for its run to complete.
  void Shutdown();

  // Start and Stop as messages to the state machine: `done` runs once, on
  // the server's strand or (for a refusal before the machine) on the calling
  // thread, and must not block. The start ends with `ctx`.
  using Done = std::function<void(Result<void>)>;
  void StartAsync(const Context& ctx, const pb::StartRequest& req, const Metadata& md, Done done);
  void StopAsync(const pb::StopRequest& req, Done done);

  // The same operations waiting for their answer, for in-process callers
  // (the service host, tests); never from the server's strand.
  Result<void> DoStart(const Context& ctx, const pb::StartRequest& req, const Metadata& md);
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
  // Enroll as a completion: returns at once and `done` runs once, from the
  // blocking pool (or inline when the pool is full); it must not block. Ends
  // when `ctx` ends.
  using EnrollDone = std::function<void(Result<pb::EnrollResponse>)>;
  void EnrollAsync(const Context& ctx, const pb::EnrollRequest& req, const Metadata& md,
                   const std::optional<Identity>& caller, EnrollDone done);
  // EnrollAsync, waiting for its answer (for a caller that may block).
  Result<pb::EnrollResponse> DoEnroll(const Context& ctx, const pb::EnrollRequest& req, const Metadata& md,
                                      const std::optional<Identity>& caller);
  // WaitEnrollment as a completion: returns at once and `done` runs once,
  // from the identity provider's wait or the blocking pool (or inline for a
  // refusal); it must not block. The waits hold no thread. Ends when `ctx`
  // ends.
  using WaitEnrollmentDone = std::function<void(Result<pb::WaitEnrollmentResponse>)>;
  void WaitEnrollmentAsync(const Context& ctx, const pb::WaitEnrollmentRequest& req, const Metadata& md,
                           WaitEnrollmentDone done);
  // WaitEnrollmentAsync, waiting for its answer (for a caller that may block).
  Result<pb::WaitEnrollmentResponse> DoWaitEnrollment(const Context& ctx, const pb::WaitEnrollmentRequest& req,
                                                      const Metadata& md);
  // Tenants; none stops or starts the connection.
  // Logs in with the chosen tenant; `done` runs once the control server
  // answered or `callCtx` ended (from the blocking pool, or inline); the
  // wait holds no thread.
  void SelectTenantAsync(const pb::SelectTenantRequest& req, const Metadata& md, const Context& callCtx, Done done);
  // The same, and SwitchTenantAsync, waiting for the answer (for a caller
  // that may block).
  Result<void> DoSelectTenant(const pb::SelectTenantRequest& req, const Metadata& md,
                              const Context& callCtx = Context::Background());
  void SwitchTenantAsync(const pb::SwitchTenantRequest& req, Done done);
  Result<void> DoSwitchTenant(const pb::SwitchTenantRequest& req);
  Result<pb::ListTenantsResponse> DoListTenants();
  Result<pb::CurrentTenantResponse> DoCurrentTenant();
  // Signs the device out of one identity (or, with dry_run, answers what
  // that would do). Its first steps read files (call it from the blocking
  // pool); its calls to the control servers and the engine's stop on the way
  // hold no thread and no server lock, and the sign-out goes on from each
  // completion on the pool. `done` gets the outcome once; `caller` is
  // the identity the call is judged by and `callerGone` (optional) tells
  // whether the caller hung up. One sign-out at a time.
  using LogoutDone = std::function<void(Result<pb::LogoutResponse>)>;
  void LogoutAsync(const Context& ctx, const pb::LogoutRequest& req, const std::optional<Identity>& caller,
                   const std::function<bool()>& callerGone, LogoutDone done);
  // LogoutAsync for a thread that may block, waiting for its outcome.
  Result<pb::LogoutResponse> DoLogout(const Context& ctx, const pb::LogoutRequest& req,
                                      const std::optional<Identity>& caller,
                                      const std::function<bool()>& callerGone = {});
  // Runs on the calling RPC thread without a server lock: the tracer is
  // thread-safe and takes only the packet filter's read locks.
  Result<pb::TraceResponse> DoTrace(const pb::TraceRequest& req);
  // The route choice of the running engine, and the port-forwarding rules.
  // No server lock: the engine's route manager is read through copies.
  Result<pb::ListReachResponse> DoListReach();
  // Turns networks on (`add`) or off: the change is queued on the running
  // engine in its map order, and `done` gets the outcome once, from the
  // route manager (at once when there is no engine). No lock, no wait.
  void EditReach(const pb::EditReachRequest& req, bool add, std::function<void(Result<void>)> done);
  // EditReach, waiting for its outcome (for a caller that may block).
  Result<void> DoEditReach(const pb::EditReachRequest& req, bool add);
  Result<pb::ListPortsResponse> DoListPorts();
  // The diagnostics operations. CollectDiagnostics takes mutex_ only to copy
  // the settings and builds the archive (its profile wait included) with no
  // server lock; a call while another archive is being made fails at once
  // (Unavailable). The others hold mutex_ for their short run.
  Result<pb::CollectDiagnosticsResponse> DoCollectDiagnostics(const pb::CollectDiagnosticsRequest& req);
  pb::GetVerbosityResponse DoGetVerbosity();
  // The process level changes first; a missing engine or packet filter
  // fails afterwards with the new level in force.
  Result<void> DoSetVerbosity(const pb::SetVerbosityRequest& req);
  void DoSetKeepMap(const pb::SetKeepMapRequest& req);

  // One event watcher: every event published after Watch returns is pushed
  // through the sink, in order, one at a time (the next after the sink's
  // Sent), from the watcher's own strand; an event that finds the
  // recorder's queue of the watcher full is dropped and counted. Close (or
  // the sink's failure) ends it; after Close returns the sink is not called.
  class EventWatch {
   public:
    virtual ~EventWatch() = default;
    // The next event may go; `ok` false ends the watch (the stream broke).
    virtual void Sent(bool ok) = 0;
    virtual void Close() = 0;
    virtual uint64_t Dropped() const = 0;
  };
  struct EventSink {
    // Sends one event; answers with EventWatch::Sent later.
    std::function<void(const pb::AgentEvent&)> send;
    // The watch ended on its own (the recorder closed it, or a failed send).
    std::function<void()> ended;
  };
  std::shared_ptr<EventWatch> WatchEventsAsync(EventSink sink);
  pb::ListEventsResponse DoListEvents();

  Result<pb::ListStoreResponse> DoListStore();
  Result<pb::ResetStoreResponse> DoResetStore(const Context& ctx, const pb::ResetStoreRequest& req);
  Result<pb::DropStoreResponse> DoDropStore(const Context& ctx, const pb::DropStoreRequest& req);

  // One login with the current settings: an empty status on success, else
  // "NeedsLogin", "LoginFailed" or "DeviceRejected" with the error.
  struct LoginOutcome {
    std::string status;
    std::optional<Error> err;
  };
  using LoginThen = std::function<void(LoginOutcome)>;
  // `then` runs on the blocking pool (inline when no call was made); the
  // wait on the control server holds no thread.
  void LoginAttempt(const Context& ctx, std::string enrollmentKey, std::string signInToken, std::string idToken,
                    LoginThen then);
  // The sign-in token cache: (token, ID token) while valid, else empty.
  std::pair<std::string, std::string> CachedSSOTokens();
  // An empty token empties the cache.
  void SetSSOToken(const std::string& token, const std::string& idToken, int expiresInSeconds);
  std::vector<pb::Tenant> TenantsToPick(const std::vector<controllink::Tenant>& tenants);
  void SaveKnownTenants(const std::vector<pb::Tenant>& tenants);

  // The stored settings of an identity; none when it has no file yet.
  Result<std::optional<Config>> StoredProfileConfig(const std::string& name, const std::string& user);
  Result<std::optional<Config>> StoredConfigAtPath(const std::string& path);

  grpc::ServerUnaryReactor* Enroll(grpc::CallbackServerContext* ctx, const pb::EnrollRequest* req, pb::EnrollResponse* resp) override;
  grpc::ServerUnaryReactor* WaitEnrollment(grpc::CallbackServerContext* ctx, const pb::WaitEnrollmentRequest* req, pb::WaitEnrollmentResponse* resp) override;
  grpc::ServerUnaryReactor* Start(grpc::CallbackServerContext* ctx, const pb::StartRequest* req, pb::StartResponse* resp) override;
  grpc::ServerUnaryReactor* Info(grpc::CallbackServerContext* ctx, const pb::InfoRequest* req, pb::InfoResponse* resp) override;
  grpc::ServerUnaryReactor* Stop(grpc::CallbackServerContext* ctx, const pb::StopRequest* req, pb::StopResponse* resp) override;
  grpc::ServerUnaryReactor* GetSettings(grpc::CallbackServerContext* ctx, const pb::GetSettingsRequest* req, pb::GetSettingsResponse* resp) override;
  grpc::ServerUnaryReactor* ListReach(grpc::CallbackServerContext* ctx, const pb::ListReachRequest* req, pb::ListReachResponse* resp) override;
  grpc::ServerUnaryReactor* AddReach(grpc::CallbackServerContext* ctx, const pb::EditReachRequest* req, pb::EditReachResponse* resp) override;
  grpc::ServerUnaryReactor* RemoveReach(grpc::CallbackServerContext* ctx, const pb::EditReachRequest* req, pb::EditReachResponse* resp) override;
  grpc::ServerUnaryReactor* ListPorts(grpc::CallbackServerContext* ctx, const pb::ListPortsRequest* req, pb::ListPortsResponse* resp) override;
  grpc::ServerUnaryReactor* CollectDiagnostics(grpc::CallbackServerContext* ctx, const pb::CollectDiagnosticsRequest* req, pb::CollectDiagnosticsResponse* resp) override;
  grpc::ServerUnaryReactor* GetVerbosity(grpc::CallbackServerContext* ctx, const pb::GetVerbosityRequest* req, pb::GetVerbosityResponse* resp) override;
  grpc::ServerUnaryReactor* SetVerbosity(grpc::CallbackServerContext* ctx, const pb::SetVerbosityRequest* req, pb::SetVerbosityResponse* resp) override;
  grpc::ServerUnaryReactor* ListStore(grpc::CallbackServerContext* ctx, const pb::ListStoreRequest* req, pb::ListStoreResponse* resp) override;
  grpc::ServerUnaryReactor* ResetStore(grpc::CallbackServerContext* ctx, const pb::ResetStoreRequest* req, pb::ResetStoreResponse* resp) override;
  grpc::ServerUnaryReactor* DropStore(grpc::CallbackServerContext* ctx, const pb::DropStoreRequest* req, pb::DropStoreResponse* resp) override;
  grpc::ServerUnaryReactor* SetKeepMap(grpc::CallbackServerContext* ctx, const pb::SetKeepMapRequest* req, pb::SetKeepMapResponse* resp) override;
  grpc::ServerUnaryReactor* Trace(grpc::CallbackServerContext* ctx, const pb::TraceRequest* req, pb::TraceResponse* resp) override;
  grpc::ServerWriteReactor<pb::AgentEvent>* WatchEvents(grpc::CallbackServerContext* ctx, const pb::WatchEventsRequest* req) override;
  grpc::ServerUnaryReactor* ListEvents(grpc::CallbackServerContext* ctx, const pb::ListEventsRequest* req, pb::ListEventsResponse* resp) override;
  grpc::ServerUnaryReactor* UseIdentity(grpc::CallbackServerContext* ctx, const pb::UseIdentityRequest* req, pb::UseIdentityResponse* resp) override;
  grpc::ServerUnaryReactor* SetSettings(grpc::CallbackServerContext* ctx, const pb::SetSettingsRequest* req, pb::SetSettingsResponse* resp) override;
  grpc::ServerUnaryReactor* AddIdentity(grpc::CallbackServerContext* ctx, const pb::AddIdentityRequest* req, pb::AddIdentityResponse* resp) override;
  grpc::ServerUnaryReactor* RemoveIdentity(grpc::CallbackServerContext* ctx, const pb::RemoveIdentityRequest* req, pb::RemoveIdentityResponse* resp) override;
  grpc::ServerUnaryReactor* ListIdentities(grpc::CallbackServerContext* ctx, const pb::ListIdentitiesRequest* req, pb::ListIdentitiesResponse* resp) override;
  grpc::ServerUnaryReactor* CurrentIdentity(grpc::CallbackServerContext* ctx, const pb::CurrentIdentityRequest* req, pb::CurrentIdentityResponse* resp) override;
  grpc::ServerUnaryReactor* SelectTenant(grpc::CallbackServerContext* ctx, const pb::SelectTenantRequest* req, pb::SelectTenantResponse* resp) override;
  grpc::ServerUnaryReactor* ListTenants(grpc::CallbackServerContext* ctx, const pb::ListTenantsRequest* req, pb::ListTenantsResponse* resp) override;
  grpc::ServerUnaryReactor* SwitchTenant(grpc::CallbackServerContext* ctx, const pb::SwitchTenantRequest* req, pb::SwitchTenantResponse* resp) override;
  grpc::ServerUnaryReactor* CurrentTenant(grpc::CallbackServerContext* ctx, const pb::CurrentTenantRequest* req, pb::CurrentTenantResponse* resp) override;
  grpc::ServerUnaryReactor* Logout(grpc::CallbackServerContext* ctx, const pb::LogoutRequest* req, pb::LogoutResponse* resp) override;

  // The identity a call is judged by.
  std::optional<Identity> CallerOf(const grpc::ServerContextBase& ctx) const;

 private:
  struct Loop;
  // The state machine of Start and Stop (strand_ only).
  struct StartWait;
  struct QueuedOp {
    bool start = false;
    std::function<void()> run;
  };
  // Runs `op` now, or once the step on the blocking pool (and, for a Start,
  // the pending start) is over.
  void runOrQueue(QueuedOp op);
  void pump();
  void startOp(const Context& ctx, const pb::StartRequest& req, const Metadata& md, Done done);
  // The blocking part of a Start (blocking pool): the checks, the
  // crash-recovery clean-up and the identity's settings.
  Result<Config> prepareStart(const Context& ctx, const std::optional<std::string>& name,
                              const std::optional<std::string>& user);
  void startPrepared(const Context& ctx, const Metadata& md, Result<Config> cfg, Done done);
  void checkStart(uint64_t id);
  void finishStart(Result<void> r);
  void stopOp(const pb::StopRequest& req, Done done);
  // The stop once the peers were told: the run cancelled, the engine stopped.
  void stopRun(const pb::StopRequest& req, std::shared_ptr<ConnectClient> client, Done done);
  // On strand_: the end of a Stop once the engine is down.
  void stopped(Result<void> r, Done done);
  // Posts `job` to the blocking pool; false (and nothing runs) when full.
  [[nodiscard]] bool offload(std::function<void()> job);
  // Counts a completion Shutdown waits out (its wait ends with the connect
  // context Shutdown cancels).
  void beginAsync();
  void endAsync();
  // Runs `work` (with the call's context, which ends when the caller hangs
  // up) on the blocking pool and answers the call with its status; the gRPC
  // thread returns at once. Unavailable when the pool is full.
  grpc::ServerUnaryReactor* offloadCall(grpc::CallbackServerContext* sc,
                                        std::function<grpc::Status(const Context&)> work);
  BlockingPool& blocking();
  // Starts a loop; needs no lock of the caller (the name is older). `runEnded`
  // (optional) runs on strand_ after each run ends.
  void startLoopLocked(const Context& connectCtx, const Config& cfg, std::shared_ptr<StartSignals> signals,
                       std::function<void()> runEnded = {});
  // The loop's steps (strand only).
  void loopRun(const std::shared_ptr<Loop>& l);
  void loopRunEnded(const std::shared_ptr<Loop>& l, const Result<void>& r);
  void loopGaveUp(const Error& err);
  void loopEnd(Loop& l);
  void reapLoops(bool all);
  std::shared_ptr<Engine> currentEngine();
  // The running engine's route manager (no lock needed): "not connected" or
  // "no route manager" when there is none.
  Result<std::shared_ptr<routing::Manager>> routeManager();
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
  // Refuses a change of the saved states while a connection runs or is made.
  Result<void> refuseWhileConnected(std::string_view action);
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
  // The tenant's settings file, made (and marked unconfirmed) when missing.
  Result<std::string> ensureTenantConfig(const std::string& tenantID, const std::string& displayName);
  Result<void> clearActiveTenant();
  void sendFlowRecordsOfLeftOrganization();
  // Sends the note (none: nothing) and logs how it went; `then` runs on
  // the blocking pool or inline.
  void sendApprovalNote(const Context& ctx, const std::string& note, std::function<void()> then);
  void tenantKeyTaken();
  // Makes the control-server call `call` starts, which holds no thread (an
  // empty call fails as `what` not being available), and goes on with its
  // outcome on the blocking pool, where brief local steps may follow (on
  // strand_ when the pool is full). Counted with the steps Shutdown waits
  // out.
  template <typename T>
  void afterCall(std::string_view what, bool available, std::function<void(Executor&, CallDone<T>)> call,
                 std::function<void(Result<T>)> then);
  void listTenantsThen(const Context& ctx, const Config& cfg, const std::string& token,
                       std::function<void(Result<std::vector<controllink::Tenant>>)> then);
  struct EnrollRun;
  void enrollPrepared(const std::shared_ptr<EnrollRun>& run, const ActiveProfileState& active);
  // Enroll's sign-in part: the enrollment key, else the identity provider.
  void enrollSignIn(const std::shared_ptr<EnrollRun>& run);
  struct SignInWait;
  void tokenArrived(const std::shared_ptr<SignInWait>& w, Result<TokenInfo> token);
  // WaitEnrollment once the token is there (on the blocking pool).
  void loginWithToken(const std::shared_ptr<SignInWait>& w, const TokenInfo& token, bool browseTenants,
                      bool organizationSwitch);
  // Sign-out (logout.cpp).
  struct LogoutTarget;
  struct LogoutItem;
  Result<LogoutTarget> resolveLogoutTarget(const pb::LogoutRequest& req, const std::optional<Identity>& caller);
  Result<void> requireDeviceWidePrivilege(const LogoutTarget& target, const std::optional<Identity>& caller);
  Result<std::vector<profiles::Enrollment>> logoutEnrollments(const LogoutTarget& target);
  void deregisterWithin(const Context& ctx, const Config& cfg, bool dryRun,
                        std::function<void(Result<::veltrana::control::v1::DeregisterResponse>)> then);
  // The dry runs, one after the other; `then` gets the items.
  void checkLogout(const Context& ctx, const std::vector<profiles::Enrollment>& list, bool force,
                   std::function<void(std::vector<LogoutItem>)> then);
  Result<void> verifyLogoutTarget(const LogoutTarget& target, const std::optional<Identity>& caller,
                                  const std::vector<profiles::Enrollment>& checked);
  // Ends the connection; `done` gets the outcome once the engine is down.
  void stopForLogout(std::function<void(Result<void>)> done);
  struct LogoutRun;
  void checked(const std::shared_ptr<LogoutRun>& run, const std::vector<profiles::Enrollment>& list,
               const std::function<bool()>& callerGone);
  void signOut(const std::shared_ptr<LogoutRun>& run);
  // Signs out the items from `next` on; `then` gets whether every sign-in
  // was signed out.
  void signOutEnrollments(const std::shared_ptr<LogoutRun>& run, size_t next,
                          std::function<void(Result<bool>)> then);
  Result<void> finishLogout(const LogoutTarget& target, bool allDone);
  void reloadActiveConfig();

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

  // The Start/Stop state machine. Closed first by the destructor.
  Strand strand_;
  // An operation's step runs on the blocking pool.
  bool busy_ = false;
  std::deque<QueuedOp> queued_;
  std::unique_ptr<StartWait> waiting_;
  uint64_t nextStart_ = 0;
  // Steps on the blocking pool not yet ended; Shutdown waits for none.
  std::mutex offloadMu_;
  std::condition_variable offloadDone_;
  int offloaded_ = 0;

  // Serialises settings writes; taken before mutex_.
  std::mutex guardedConfigMu_;
  std::mutex mutex_;
  std::optional<CancelFunc> actCancel_;
  // Ends with Shutdown: the logins no connect context bounds (a tenant
  // selection's, a switch's silent sign-in).
  Context lifeCtx_ = Context::Background();
  CancelFunc endLife_;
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
  // Set while an archive is being made.
  std::atomic<bool> collectingDiagnostics_{false};

  // Admits one sign-out at a time; only ever tried, never waited for.
  // Taken before guardedConfigMu_.
  std::atomic<bool> loggingOut_{false};  // a sign-out runs
  std::atomic<bool> signingOut_{false};
  std::atomic<bool> isSessionActive_{false};
  // The current run's client: written by a loop on strand_, read by the
  // operations; guarded by its own lock (taken after mutex_).
  std::mutex clientMu_;
  std::shared_ptr<ConnectClient> connectClient_;
  std::shared_ptr<ConnectClient> loadClient();

  // Guards loops_, each loop's run cancel and `ended`, and the count of
  // runs not yet completed.
  std::mutex loopsMu_;
  std::vector<std::shared_ptr<Loop>> loops_;
  std::condition_variable runsDone_;
  int runs_ = 0;
  // loopsMu_: runs that wait for the one still ending (two engines never
  // hold the tunnel at once).
  std::vector<std::shared_ptr<Loop>> runsWaiting_;
};

template <typename T>
void Server::afterCall(std::string_view what, bool available, std::function<void(Executor&, CallDone<T>)> call,
                       std::function<void(Result<T>)> then) {
  if (!available) return then(Fail(Error(fmt::format("{} is not available in this agent", what))));
  beginAsync();
  call(strand_, [this, then = std::move(then)](Result<T> r) mutable {
    auto shared = std::make_shared<std::pair<std::function<void(Result<T>)>, Result<T>>>(std::move(then), std::move(r));
    if (!offload([shared] { shared->first(std::move(shared->second)); })) shared->first(std::move(shared->second));
    endAsync();
  });
}

}  // namespace vl::daemon
