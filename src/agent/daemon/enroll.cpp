// The enrolment operations: Enroll prepares the requested identity, stops
// whatever connection runs and logs the device in (its registration, a
// cached sign-in token, an enrollment key) or starts a sign-in;
// WaitEnrollment waits for that sign-in and logs in with its token.
#include <grpcpp/server_context.h>

#include <algorithm>

#include "agent/daemon/calls.h"
#include "agent/daemon/server.h"
#include "agent/hostfacts/hostfacts.h"
#include "api/refusal/refusal.h"
#include "control.pb.h"
#include "platform/core/metadata.h"
#include "platform/grpcstatus/grpcstatus.h"
#include "platform/logging/logging.h"

namespace vl::daemon {

using namespace std::chrono_literals;

namespace {

// A pending sign-in this close to its end is not handed out again.
constexpr Duration kSignInReuseMargin = 90s;
// Lifetime of a cached token whose own lifetime is too short to trust.
constexpr int kShortTokenLifetime = 890;

// Connection states are plain strings compared by value. The keep lists of IdleOnExit and the
// status of a LoginOutcome use these same constants.
const std::string kIdle = "Idle";
const std::string kConnecting = "Connecting";
const std::string kNeedsLogin = "NeedsLogin";
const std::string kLoginFailed = "LoginFailed";
const std::string kDeviceRejected = "DeviceRejected";

// A child of `base` that also ends when `call` ends: the work of an
// operation stops with its connect context and with the call.
class BoundContext {
 public:
  // The child ends with `base` through the context tree; the link to `call` is a callback that
  // cancels it. The callback holds its own copy of the cancel function and so does not depend on
  // this object.
  BoundContext(const Context& base, const Context& call) {
    auto r = Context::WithCancel(base);
    ctx_ = r.ctx;
    cancel_ = r.cancel;
    reg_ = call.OnDone([c = cancel_] { c(); });
  }
  // Drops the callback on the call first, then cancels, so work still running on ctx() ends with
  // the operation.
  ~BoundContext() {
    reg_.Release();
    cancel_();
  }
  BoundContext(const BoundContext&) = delete;
  BoundContext& operator=(const BoundContext&) = delete;
  const Context& ctx() const { return ctx_; }

 private:
  // Background is a placeholder until the constructor body assigns the child.
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  DoneRegistration reg_;
};

// Sets the connection state to "Idle" on the way out unless it then holds
// one of `keep`.
class IdleOnExit {
 public:
  IdleOnExit(ConnectionState& state, std::vector<std::string> keep) : state_(state), keep_(std::move(keep)) {}
  // A state that cannot be read counts as one not to keep. With NeedsLogin in `keep`, a sign-in
  // that is waiting for the user survives, while a leftover Connecting turns into Idle.
  ~IdleOnExit() {
    auto st = state_.Status();
    if (st && std::find(keep_.begin(), keep_.end(), *st) != keep_.end()) return;
    state_.SetRefused(kIdle, std::nullopt);
  }
  IdleOnExit(const IdleOnExit&) = delete;
  IdleOnExit& operator=(const IdleOnExit&) = delete;

 private:
  ConnectionState& state_;
  std::vector<std::string> keep_;
};

// Keeps "not given" apart from "given but empty": an absent field becomes nullopt, a field set to
// "" stays an empty string.
std::optional<std::string> optionalOf(bool has, const std::string& v) {
  return has ? std::optional(v) : std::nullopt;
}

Error notAvailable(std::string_view what) {
  return Error(fmt::format("{} is not available in this agent", what));
}

}  // namespace

// Binds the engine's login functions to one set of dependencies. Each closure holds its own copy
// of `deps`, so the result does not depend on the argument's lifetime, and each completion is
// started with the caller's executor as owner.
LoginCalls EngineLoginCalls(engine::LoginDeps deps) {
  LoginCalls c;
  c.loginDevice = [deps](const Context& ctx, const Config& cfg, std::string key, std::string token,
                         std::string idToken, Executor& owner, CallDone<void> done) {
    engine::StartLoginDevice(ctx, cfg, std::move(key), std::move(token), std::move(idToken), deps, owner,
                             [done = std::move(done)](Result<::veltrana::control::v1::DeviceConfig> r) {
                               // The device configuration is dropped on success: LoginAttempt
                               // needs to know just whether the login went through.
                               if (!r) return done(Fail(r.error()));
                               done({});
                             });
  };
  c.setApprovalNote = [deps](const Context& ctx, const Config& cfg, std::string note, Executor& owner,
                             CallDone<void> done) {
    engine::StartSetApprovalNote(ctx, cfg, std::move(note), deps, owner, std::move(done));
  };
  c.listTenants = [deps](const Context& ctx, const Config& cfg, std::string token, Executor& owner,
                         CallDone<std::vector<controllink::Tenant>> done) {
    engine::StartListTenants(ctx, cfg, std::move(token), deps, owner, std::move(done));
  };
  c.deregister = [deps](const Context& ctx, const Config& cfg, bool dryRun, Executor& owner,
                        CallDone<::veltrana::control::v1::DeregisterResponse> done) {
    engine::StartDeregister(ctx, cfg, dryRun, deps, owner, std::move(done));
  };
  return c;
}

// The caller must hold mutex_. Cancels the context of the running connection, then makes a new one
// below the root context and records its cancel function, so that the next replacement ends this
// one in turn.
Context Server::replaceConnectContextLocked(const Metadata& md) {
  if (actCancel_) (*actCancel_)();
  Context parent = d_.rootCtx;
  // The call's metadata is attached to the parent, so requests made under the new context carry it
  // outwards.
  if (!md.empty()) parent = WithOutgoingMetadata(parent, RpcMetadata(md.begin(), md.end()));
  auto [connectCtx, cancel] = Context::WithCancel(parent);
  actCancel_ = cancel;
  return connectCtx;
}

// Reads the saved settings of the identity the request names, or of the active one when it names
// none. The privilege check compares the request with this result.
Result<std::optional<Config>> Server::storedLoginConfig(const ActiveProfileState& active,
                                                        const pb::EnrollRequest& req) {
  if (req.has_identity_name()) {
    // The default identity belongs to no user, so a user name sent along with it is ignored here
    // and again when the switch is decided.
    const std::string user = req.identity_name() == "default" ? "" : req.os_user();
    return StoredProfileConfig(req.identity_name(), user);
  }
  auto path = d_.settings->FilePath(active);
  if (!path) return Fail(Wrap("resolve active profile config path", path.error()));
  return StoredConfigAtPath(*path);
}

// Works in a fixed order: check the request, settle whether the identity changes, stop the running
// connection, clean up, then record the new identity. Returns the fresh connect context together
// with the identity that is active at the end.
Result<Server::Prepared> Server::authorizeAndPrepareLogin(const Context& ctx, const pb::EnrollRequest& req,
                                                          const Metadata& md, const std::optional<Identity>& caller) {
  const std::optional<std::string> name = optionalOf(req.has_identity_name(), req.identity_name());
  const std::optional<std::string> user = optionalOf(req.has_os_user(), req.os_user());
  if (auto r = RefuseBadRequestedIdentity(name, user); !r) return Fail(r.error());

  // A unique_lock, because it is released for the clean-up and taken again before the active
  // identity is written.
  std::unique_lock guard(guardedConfigMu_);
  auto active = activeIdentity();
  if (!active) return Fail(active.error());

  auto stored = storedLoginConfig(*active, req);
  if (!stored) return Fail(stored.error());
  // Stays empty when the request does not mention the SSH console, so silence is not mistaken for
  // turning it off.
  const std::optional<bool> ssh = req.has_settings() && req.settings().has_ssh_console_allowed()
                                      ? std::optional(req.settings().ssh_console_allowed())
                                      : std::nullopt;
  if (auto r = RequirePrivilegeForConfigChange(caller, d_.self, *stored, req.control_url(), ssh); !r)
    return Fail(r.error());

  // Every refusal of the identity request comes before the running
  // connection is stopped, so a refused request leaves it running.
  std::optional<ActiveProfileState> wanted;
  // With {"default", ""} active, a request for "work" of user "ann" differs and sets `wanted`. A
  // request for "default" with a user name is reduced to {"default", ""}, matches, and passes even
  // when profiles are turned off.
  if (name) {
    if (*name != "default" && user.value_or("").empty()) {
      logging::Error("profile {} was given without a user name", *name);
      return Fail(fmt::format("a user name is required for identity {}", *name));
    }
    const std::string wantedUser = *name == "default" ? "" : *user;
    if (*name != active->Name || wantedUser != active->Username) {
      if (d_.profilesDisabled) {
        logging::Error("profile switching was requested but profiles are turned off");
        return Fail(Error::Rpc(
            {RpcCode::Unavailable, "identity changes are turned off on this device (--disable-profiles)", {}}));
      }
      wanted = ActiveProfileState{*name, wantedUser};
    }
  }

  Context connectCtx = Context::Background();
  {
    std::lock_guard lk(mutex_);
    connectCtx = replaceConnectContextLocked(md);
  }
  // The clean-up waits on the system: the settings stay free meanwhile.
  guard.unlock();
  // A failed clean-up is logged and does not stop the enrolment.
  if (auto r = ResetAllStates(ctx, d_.settings->GetStatePath(), d_.registerStates); r.err)
    logging::Warn("could not clean up what an earlier run left behind: {}", *r.err);
  guard.lock();

  if (wanted) {
    logging::Info("making identity {} of user '{}' the active one", wanted->Name, wanted->Username);
    if (auto r = d_.settings->SetActiveProfileState(*wanted); !r) {
      logging::Error("could not save the active profile: {}", r.error());
      return Fail(Wrap("could not record the active identity", r.error()));
    }
  }
  // Read again, since the identity may have been switched just above or changed by another holder
  // while the lock was free.
  active = activeIdentity();
  if (!active) return Fail(active.error());
  return Prepared{connectCtx, *active};
}

// One Enroll from its preparation to its answer.
struct Server::EnrollRun {
  // The run owns a copy of the request, because its later steps run after EnrollAsync has
  // returned.
  pb::EnrollRequest req;
  // Both guards are held by pointer so that answer() can end them at a chosen moment, before the
  // caller hears, and not whenever the last callback lets go of the run.
  std::unique_ptr<IdleOnExit> idle;
  std::unique_ptr<BoundContext> op;
  std::optional<Config> cfg;
  std::string token, idToken;
  pb::EnrollResponse resp;
  EnrollDone done;

  const Context& ctx() const { return op->ctx(); }
  // Answers once, the connection state settled first. A stop of the agent
  // ended the sign-in: the answer says so as a cancellation, which the
  // command line does not try again.
  void answer(Result<pb::EnrollResponse> r) {
    // Errors that already carry an RPC status keep it; a bare cancellation is given the Canceled
    // code.
    if (!r && !FindRpcStatus(r.error()) && Is(r.error(), ErrCanceled))
      r = Fail(Error::Rpc({RpcCode::Canceled, r.error().Message(), {}}));
    // Ends the operation's context, then settles the state, then calls back. After this ctx() must
    // not be used, since `op` is gone.
    op.reset();
    idle.reset();
    // Emptying `done` also releases what it captured. Each path through a run must reach answer()
    // exactly once: a second call would find an empty function.
    auto d = std::exchange(done, nullptr);
    d(std::move(r));
  }
  void answer() { answer(std::move(resp)); }
};

// The blocking form: it waits for the completion of EnrollAsync and returns its result, so both
// forms go through the same steps.
Result<pb::EnrollResponse> Server::DoEnroll(const Context& ctx, const pb::EnrollRequest& req, const Metadata& md,
                                            const std::optional<Identity>& caller) {
  return AwaitCompletion<Result<pb::EnrollResponse>>(
      [&](EnrollDone done) { EnrollAsync(ctx, req, md, caller, std::move(done)); });
}

// Runs the preparation and the choice of sign-in on the blocking pool; later steps continue from
// completions. The shared run keeps the request, the guards and the answer alive between them.
void Server::EnrollAsync(const Context& ctx, const pb::EnrollRequest& req, const Metadata& md,
                         const std::optional<Identity>& caller, EnrollDone done) {
  auto run = std::make_shared<EnrollRun>();
  run->req = req;
  run->done = std::move(done);
  auto first = [this, run, ctx, md, caller] {
    auto prepared = authorizeAndPrepareLogin(ctx, run->req, md, caller);
    // The guards do not exist yet, so a refusal at this stage answers directly and leaves the
    // connection state as it was.
    if (!prepared) {
      auto d = std::exchange(run->done, nullptr);
      return d(Fail(prepared.error()));
    }
    // Made after the preparation has succeeded: from here on a run that ends in a state other than
    // these three leaves Idle behind.
    run->idle = std::make_unique<IdleOnExit>(state(), std::vector<std::string>{kNeedsLogin, kLoginFailed, kDeviceRejected});
    logging::Info("using profile {} of user {}", prepared->active.Name, prepared->active.Username);
    {
      std::lock_guard lk(mutex_);
      // Kept on the server because LoginAttempt copies both values into the settings before each
      // login.
      approvalNote_ = run->req.approval_note();
      askApprovalAgain_ = run->req.ask_approval_again();
    }
    Context connectCtx = prepared->connectCtx;
    if (!run->req.device_name().empty())
      connectCtx = Context::WithValue(connectCtx, hostfacts::kDeviceNameKey, run->req.device_name());
    // The run now ends with whichever comes first, a replaced connect context or the end of the
    // call.
    run->op = std::make_unique<BoundContext>(connectCtx, ctx);
    enrollPrepared(run, prepared->active);
  };
  // A full pool did not run the step, so nothing has been stopped or changed and `done` is still
  // there to be called.
  if (!offload(std::move(first))) {
    auto d = std::exchange(run->done, nullptr);
    d(Fail(Error::Rpc({RpcCode::Unavailable, ErrPoolFull.Message(), {}})));
  }
}

// Starts the tenant listing through afterCall and passes its result to `then`. Context, settings
// and token are captured by value, since the call may outlive the caller's variables.
void Server::listTenantsThen(const Context& ctx, const Config& cfg, const std::string& token,
                             std::function<void(Result<std::vector<controllink::Tenant>>)> then) {
  afterCall<std::vector<controllink::Tenant>>(
      "listing organizations", static_cast<bool>(d_.login.listTenants),
      [this, ctx, cfg, token](Executor& owner, CallDone<std::vector<controllink::Tenant>> done) {
        d_.login.listTenants(ctx, cfg, token, owner, std::move(done));
      },
      std::move(then));
}

// Picks the route. Browsing with a cached token lists the tenants; browsing or an organization
// switch without one goes to the sign-in. Everything else first tries a login, with the cached
// token for a switch and with the device's registration alone otherwise, and turns to the sign-in
// if that fails in a way a sign-in may cure.
void Server::enrollPrepared(const std::shared_ptr<EnrollRun>& run, const ActiveProfileState& active) {
  const pb::EnrollRequest& req = run->req;
  auto cfg = identityConfig(d_.settings->EffectiveConfigPath(active));
  if (!cfg) return run->answer(Fail(cfg.error()));
  // Checked before config_ is replaced, so settings refused for this machine do not become the
  // server's current ones.
  if (auto r = d_.settings->CheckMachine(*cfg); !r) {
    logging::Error("not signing in: {}", r.error());
    return run->answer(Fail(CopiedStateError(r.error())));
  }
  // Set before the copy into config_, because LoginAttempt takes its settings from there and not
  // from this local.
  cfg->SelectedAccountID = req.tenant_id();
  {
    std::lock_guard lk(mutex_);
    config_ = *cfg;
  }
  run->cfg = *cfg;

  const bool orgSwitch = req.organization_switch();
  const bool browse = req.browse_tenants();
  // A plain enrolment leaves both tokens empty, even when a cached one exists.
  std::tie(run->token, run->idToken) =
      orgSwitch || browse ? CachedSSOTokens() : std::pair<std::string, std::string>{};

  if (browse || (orgSwitch && run->token.empty())) {
    // Without browsing, the outer condition already implies an empty token, so this one test sends
    // both token-less cases to the sign-in.
    if (!browse || run->token.empty()) return enrollSignIn(run);
    return listTenantsThen(run->ctx(), *run->cfg, run->token,
                           [this, run](Result<std::vector<controllink::Tenant>> tenants) {
                             if (tenants) {
                               for (auto& t : TenantsToPick(*tenants)) *run->resp.add_tenants() = std::move(t);
                               SaveKnownTenants({run->resp.tenants().begin(), run->resp.tenants().end()});
                               // Set explicitly because the exit guard would keep a NeedsLogin
                               // left over from an earlier attempt.
                               state().SetRefused(kIdle, std::nullopt);
                               return run->answer();
                             }
                             // The cached token may no longer be accepted; a fresh sign-in
                             // replaces it, and the failure is not shown to the caller.
                             logging::Warn("browse tenants with cached token failed, falling back to SSO: {}",
                                           tenants.error());
                             enrollSignIn(run);
                           });
  }
  // An organization switch that gets here has a cached token, since the branch above took the case
  // without one.
  const bool withToken = orgSwitch;
  LoginAttempt(run->ctx(), "", withToken ? run->token : "", withToken ? run->idToken : "",
               [this, run](LoginOutcome got) {
                 if (!got.err) {
                   state().SetRefused(kIdle, std::nullopt);
                   // The answer waits for the note to be sent, but does not depend on whether that
                   // worked.
                   return sendApprovalNote(run->ctx(), run->req.approval_note(), [run] {
                     run->resp.set_already_enrolled(true);
                     run->answer();
                   });
                 }
                 // With ask_approval_again the rejection is not final: the run goes on to obtain a
                 // key or token, which LoginAttempt needs before it renews the device key.
                 if (got.status == kDeviceRejected && !run->req.ask_approval_again()) {
                   state().SetRefused(kDeviceRejected, *got.err);
                   return run->answer(Fail(*got.err));
                 }
                 // Reported as it is; the run does not go on to a sign-in for this refusal.
                 if (controllink::IsTenantMFARequired(got.err)) {
                   state().SetRefused(kLoginFailed, *got.err);
                   return run->answer(Fail(*got.err));
                 }
                 enrollSignIn(run);
               });
}

// Uses the enrollment key if there is one, otherwise starts a browser sign-in. The browser route
// answers as soon as the code and link are known; WaitEnrollment later finds the pending sign-in
// in oauthAuthFlow_ and waits for its token.
void Server::enrollSignIn(const std::shared_ptr<EnrollRun>& run) {
  const pb::EnrollRequest& req = run->req;
  const Context& opCtx = run->ctx();
  pb::EnrollResponse& resp = run->resp;
  state().SetRefused(kConnecting, std::nullopt);
  if (!req.enrollment_key().empty()) {
    return LoginAttempt(opCtx, req.enrollment_key(), "", "", [this, run](LoginOutcome got) {
      if (got.err) {
        state().Set(got.status);
        return run->answer(Fail(*got.err));
      }
      run->answer();
    });
  }

  if (!d_.newOAuthFlow) {
    state().Set(kLoginFailed);
    // Unimplemented: asking again cannot change the answer.
    return run->answer(
        Fail(Error::Rpc({RpcCode::Unimplemented, notAvailable("signing in through the browser").Message(), {}})));
  }
  auto flow = d_.newOAuthFlow(opCtx, *run->cfg);
  if (!flow) {
    state().Set(kLoginFailed);
    return run->answer(Fail(flow.error()));
  }
  std::shared_ptr<OAuthFlow> pending;
  {
    std::lock_guard lk(mutex_);
    // The shared pointer keeps the earlier sign-in alive while its client ID is compared without
    // mutex_ held.
    pending = oauthAuthFlow_.flow;
  }
  if (pending && pending->GetClientID(opCtx) == (*flow)->GetClientID(opCtx)) {
    std::lock_guard lk(mutex_);
    // The pending sign-in may have been replaced while the lock was free; then it is left alone
    // and a new one is requested.
    if (oauthAuthFlow_.flow == pending) {
      // With 120 s left the same code is handed out again. With 60 s left the earlier wait is
      // cancelled and a new code requested, so the user has time to finish.
      if (oauthAuthFlow_.expiresAt - clock_.Now() > kSignInReuseMargin) {
        logging::Debug("reusing the pending browser login");
        resp.set_sign_in_required(true);
        resp.set_sign_in_code(oauthAuthFlow_.info.UserCode);
        resp.set_code_entry_url(oauthAuthFlow_.info.VerificationURI);
        resp.set_sign_in_link(oauthAuthFlow_.info.VerificationURIComplete);
        return run->answer();
      }
      logging::Warn("stopping the earlier login wait");
      if (oauthAuthFlow_.waitCancel) (*oauthAuthFlow_.waitCancel)();
    }
  }

  auto info = (*flow)->RequestAuthInfo(opCtx);
  // No state is set here: it is still Connecting, which the exit guard turns into Idle.
  if (!info) {
    logging::Error("could not start the browser login: {}", info.error());
    return run->answer(Fail(info.error()));
  }
  {
    std::lock_guard lk(mutex_);
    // Starting from an empty record drops the cancel function and the flags of the previous
    // sign-in.
    oauthAuthFlow_ = PendingSignIn{};
    oauthAuthFlow_.flow = *flow;
    oauthAuthFlow_.info = *info;
    // With an ExpiresIn of 600 the code can be handed out again during roughly the first 510
    // seconds.
    oauthAuthFlow_.expiresAt = clock_.Now() + std::chrono::seconds(info->ExpiresIn);
    // The two wishes must outlast this call: they decide in tokenArrived and loginWithToken what
    // is done with the token.
    oauthAuthFlow_.browseTenants = req.browse_tenants();
    oauthAuthFlow_.organizationSwitch = req.organization_switch();
  }
  // One of the kept states, so it is still in place after the run has answered.
  state().Set(kNeedsLogin);
  resp.set_sign_in_required(true);
  resp.set_sign_in_code(info->UserCode);
  resp.set_code_entry_url(info->VerificationURI);
  resp.set_sign_in_link(info->VerificationURIComplete);
  run->answer();
}

// The blocking form of WaitEnrollmentAsync, built in the same way as DoEnroll.
Result<pb::WaitEnrollmentResponse> Server::DoWaitEnrollment(const Context& ctx, const pb::WaitEnrollmentRequest& req,
                                                            const Metadata& md) {
  return AwaitCompletion<Result<pb::WaitEnrollmentResponse>>(
      [&](std::function<void(Result<pb::WaitEnrollmentResponse>)> done) {
        WaitEnrollmentAsync(ctx, req, md, std::move(done));
      });
}

// One WaitEnrollment between the start of its token wait and its answer.
struct Server::SignInWait {
  // Identifies the sign-in being waited for. Later steps compare it with oauthAuthFlow_.flow to
  // see whether another sign-in has taken its place.
  std::shared_ptr<OAuthFlow> flow;
  std::unique_ptr<BoundContext> op;
  std::unique_ptr<IdleOnExit> idle;
  CancelFunc waitCancel;
  WaitEnrollmentDone done;
  // Answers once: the connection state is settled before the caller hears.
  void answer(Result<pb::WaitEnrollmentResponse> r) {
    idle.reset();
    op.reset();
    auto d = std::exchange(done, nullptr);
    d(std::move(r));
  }
};

// Matches the code to the pending sign-in, replaces the connect context and starts the token wait.
// The rest happens in tokenArrived and then loginWithToken, with the shared SignInWait carried
// along.
void Server::WaitEnrollmentAsync(const Context& ctx, const pb::WaitEnrollmentRequest& req, const Metadata& md,
                                 WaitEnrollmentDone done) {
  // The request is checked before the running connection is touched: a
  // call without a matching sign-in stops nothing.
  auto w = std::make_shared<SignInWait>();
  w->done = std::move(done);
  AuthFlowInfo info;
  MonoTime expiresAt{};
  Context connectCtx = Context::Background();
  {
    std::unique_lock lk(mutex_);
    // The lock is released before answering, so the completion does not run under mutex_. No guard
    // exists yet, so the connection state stays as it is.
    if (!oauthAuthFlow_.flow) {
      lk.unlock();
      return w->answer(Fail(Error::Rpc({RpcCode::Internal, "no sign-in has been started", {}})));
    }
    if (req.sign_in_code() != oauthAuthFlow_.info.UserCode) {
      lk.unlock();
      // A connection that runs keeps its state; otherwise the failure shows.
      auto st = state().Status();
      if (!st || (*st != kConnecting && *st != "Connected")) state().Set(kLoginFailed);
      return w->answer(Fail(Error::Rpc({RpcCode::InvalidArgument, "the sign-in code was not recognised", {}})));
    }
    // Copied out under the lock, because another Enroll may overwrite the record while this wait
    // goes on.
    w->flow = oauthAuthFlow_.flow;
    info = oauthAuthFlow_.info;
    expiresAt = oauthAuthFlow_.expiresAt;
    // Done in the same locked section as the comparison of the code, so the sign-in cannot be
    // swapped between the check and the stop.
    connectCtx = replaceConnectContextLocked(md);
  }
  if (!req.device_name().empty())
    connectCtx = Context::WithValue(connectCtx, hostfacts::kDeviceNameKey, req.device_name());
  w->idle = std::make_unique<IdleOnExit>(state(), std::vector<std::string>{kNeedsLogin, kLoginFailed});
  state().SetRefused(kConnecting, std::nullopt);

  w->op = std::make_unique<BoundContext>(connectCtx, ctx);
  // The wait ends by itself when the sign-in code expires, besides ending with the call or the
  // connect context.
  auto [waitCtx, waitCancel] = Context::WithDeadline(w->op->ctx(), clock_, expiresAt);
  w->waitCancel = waitCancel;
  {
    std::lock_guard lk(mutex_);
    // A second wait for the same code ends the first one.
    if (oauthAuthFlow_.waitCancel) (*oauthAuthFlow_.waitCancel)();
    // Recorded only if the sign-in is still the current one; otherwise this wait's cancel function
    // would be attached to somebody else's sign-in.
    if (oauthAuthFlow_.flow == w->flow) oauthAuthFlow_.waitCancel = waitCancel;
  }
  // The wait is counted with the steps Shutdown waits out; the connect
  // context Shutdown cancels ends it at once. Its end may come from a
  // thread that cancels a context under mutex_: it goes to strand_ first.
  beginAsync();
  w->flow->WaitTokenAsync(waitCtx, info, [this, w](Result<TokenInfo> token) {
    strand_.Post([this, w, token = std::move(token)]() mutable {
      tokenArrived(w, std::move(token));
      // Balances the beginAsync above. It comes after tokenArrived, which by then has handed the
      // login to the pool or answered.
      endAsync();
    });
  });
}

// On strand_: short steps only; the logins go to the blocking pool.
void Server::tokenArrived(const std::shared_ptr<SignInWait>& w, Result<TokenInfo> token) {
  // The wait is over; cancelling releases its context and deadline.
  w->waitCancel();
  bool browseTenants = false, organizationSwitch = false;
  {
    std::lock_guard lk(mutex_);
    // If a newer sign-in has replaced this one, its expiry and flags are left untouched, and the
    // token is used for an ordinary login.
    if (oauthAuthFlow_.flow == w->flow) {
      // Leaves no time on the code, which puts it below the reuse margin: the next Enroll requests
      // a new one instead of handing out a spent code.
      oauthAuthFlow_.expiresAt = clock_.Now();
      oauthAuthFlow_.waitCancel.reset();
      if (token) {
        // Taken and cleared in one step, so each wish applies to a single token. A failed wait
        // leaves them set.
        browseTenants = std::exchange(oauthAuthFlow_.browseTenants, false);
        organizationSwitch = std::exchange(oauthAuthFlow_.organizationSwitch, false);
      }
    }
  }
  if (!token) {
    state().Set(kLoginFailed);
    logging::Error("browser login did not complete: {}", token.error());
    return w->answer(Fail(token.error()));
  }
  auto tok = std::make_shared<TokenInfo>(std::move(*token));
  // The job shares ownership of `w` and the token, so both last until it has run. If the pool is
  // full, the caller is told at once.
  if (!offload([this, w, tok, browseTenants, organizationSwitch] {
        loginWithToken(w, *tok, browseTenants, organizationSwitch);
      })) {
    state().Set(kLoginFailed);
    w->answer(Fail(Error::Rpc({RpcCode::Unavailable, ErrPoolFull.Message(), {}})));
  }
}

// Caches the token, then either lists the tenants for the user to pick from or logs the device in.
// A login refused for lack of permission may still end in a list of tenants.
void Server::loginWithToken(const std::shared_ptr<SignInWait>& w, const TokenInfo& token, bool browseTenants,
                            bool organizationSwitch) {
  const std::string use = token.GetTokenToUse();
  // Cached before the login is tried, so a later browse or organization switch can use the token
  // even if this login fails.
  SetSSOToken(use, token.IDToken, token.ExpiresIn);

  auto resp = std::make_shared<pb::WaitEnrollmentResponse>();
  resp->set_user_email(token.Email);
  using Tenants = Result<std::vector<controllink::Tenant>>;
  // Reads config_ at the time of the call and hands over a copy, so mutex_ is not held while the
  // tenants are fetched.
  auto listTenants = [this, w, use](std::function<void(Tenants)> then) {
    std::optional<Config> cfg;
    {
      std::lock_guard lk(mutex_);
      cfg = config_;
    }
    if (!cfg) return then(Fail("this device has no saved settings yet"));
    listTenantsThen(w->op->ctx(), *cfg, use, std::move(then));
  };
  auto answerTenants = [this, w, resp](const std::vector<controllink::Tenant>& tenants) {
    for (auto& t : TenantsToPick(tenants)) *resp->add_tenants() = std::move(t);
    SaveKnownTenants({resp->tenants().begin(), resp->tenants().end()});
    w->answer(std::move(*resp));
  };

  // Browsing does not log in: the answer is the list, and the choice is left to the user.
  if (browseTenants) {
    return listTenants([this, w, answerTenants](Tenants tenants) {
      if (!tenants) {
        state().Set(kLoginFailed);
        return w->answer(Fail(tenants.error()));
      }
      answerTenants(*tenants);
    });
  }
  LoginAttempt(w->op->ctx(), "", use, token.IDToken,
               [this, w, resp, organizationSwitch, listTenants, answerTenants](LoginOutcome got) {
                 if (!got.err) return w->answer(std::move(*resp));
                 // Keeps the login's own outcome, so that a listing that fails or does not help
                 // still reports why the login was refused.
                 auto failed = [this, w, got] {
                   state().Set(got.status);
                   w->answer(Fail(*got.err));
                 };
                 // The token may be good for other tenants than the one tried. After an
                 // organization switch the tenant was chosen on purpose, so the refusal stands.
                 if (RpcCodeOf(*got.err) == RpcCode::PermissionDenied && !controllink::IsTenantMFARequired(got.err) &&
                     !organizationSwitch) {
                   return listTenants([failed, answerTenants](Tenants tenants) {
                     // With two or more tenants there is something to pick; with one or none, or a
                     // failed listing, the login error is returned.
                     if (tenants && tenants->size() > 1) return answerTenants(*tenants);
                     failed();
                   });
                 }
                 failed();
               });
}

// Logs the device in with the current settings and hands `then` an outcome: no error on success,
// otherwise the error and the state that fits it. Setting the connection state is left to the
// caller. A rejected device may get a new key and one more try.
void Server::LoginAttempt(const Context& ctx, std::string enrollmentKey, std::string signInToken, std::string idToken,
                          LoginThen then) {
  std::optional<Config> cfg;
  {
    std::lock_guard lk(mutex_);
    if (config_) {
      // Written into config_ itself and not just the copy, so the settings read again after a key
      // renewal carry them too.
      config_->ApprovalNote = approvalNote_;
      config_->AskApprovalAgain = askApprovalAgain_;
    }
    cfg = config_;
  }
  auto finish = [this, then](Result<void> r) {
    if (r) {
      tenantKeyTaken();
      return then({});
    }
    const Error& err = r.error();
    // Tested ahead of the codes below: such a refusal can arrive as PermissionDenied and would
    // otherwise be classed as NeedsLogin.
    if (controllink::IsTenantMFARequired(err)) {
      logging::Warn("refused: {}", err);
      return then({kLoginFailed, err});
    }
    if (Is(err, engine::ErrDeviceRejected)) {
      logging::Warn("refused: {}", err);
      return then({kDeviceRejected, err});
    }
    // These two codes mean that the credentials were not accepted, so the user is sent to sign in.
    // Other errors, an unreachable server for instance, end as LoginFailed.
    if (const RpcCode code = RpcCodeOf(err); code == RpcCode::InvalidArgument || code == RpcCode::PermissionDenied) {
      logging::Warn("login attempt failed: {}", err);
      return then({kNeedsLogin, err});
    }
    logging::Error("login attempt failed: {}", err);
    then({kLoginFailed, err});
  };
  if (!cfg) return finish(Fail("this device has no saved settings yet"));
  // One closure serves both attempts; it takes the settings as an argument because the second
  // attempt must use the renewed key.
  auto login = [this, ctx, enrollmentKey, signInToken, idToken](const Config& c,
                                                               std::function<void(Result<void>)> after) {
    afterCall<void>(
        "logging in", static_cast<bool>(d_.login.loginDevice),
        [this, ctx, c, enrollmentKey, signInToken, idToken](Executor& owner, CallDone<void> done) {
          d_.login.loginDevice(ctx, c, enrollmentKey, signInToken, idToken, owner, std::move(done));
        },
        std::move(after));
  };
  // Renewal needs an enrollment key or a sign-in token to register the new key with. The first try
  // of an Enroll that passes neither therefore leaves the device key alone, even when approval is
  // to be asked for again.
  const bool again = cfg->AskApprovalAgain && (!enrollmentKey.empty() || !signInToken.empty());
  login(*cfg, [this, login, again, finish](Result<void> r) {
    // Success, a different error or a login not meant to be repeated goes straight to the
    // classification.
    if (r || !again || !Is(r.error(), engine::ErrDeviceRejected)) return finish(std::move(r));
    if (auto renewed = renewDeviceKey(); !renewed) return finish(Fail(renewed.error()));
    std::optional<Config> renewedCfg;
    {
      // `cfg` still holds the old key; the renewed one has to be read from config_.
      std::lock_guard lk(mutex_);
      renewedCfg = config_;
    }
    if (!renewedCfg) return finish(Fail("this device has no saved settings yet"));
    // The result goes directly to `finish`, so a second rejection is reported and cannot cause
    // another renewal.
    login(*renewedCfg, finish);
  });
}

// Finds the file of the active identity, then renews the key on config_ in place, so the caller
// must read config_ again to see it.
Result<void> Server::renewDeviceKey() {
  auto active = d_.settings->GetActiveProfileState();
  if (!active) return Fail(Wrap("could not tell which identity is active", active.error()));
  auto path = d_.settings->EffectiveConfigPath(*active);
  if (!path) return Fail(Wrap("could not find the file of the active identity", path.error()));
  // The path is worked out before the lock is taken; the check and the change of config_ then
  // happen under one hold of mutex_.
  std::lock_guard lk(mutex_);
  if (!config_) return Fail("this device has no saved settings yet");
  return d_.settings->RenewDeviceKey(*config_, *path);
}

// Sends the note as a courtesy: each failure is logged and `then` runs on every path without an
// error, so the enrolment does not depend on it.
void Server::sendApprovalNote(const Context& ctx, const std::string& note, std::function<void()> then) {
  if (note.empty()) return then();
  std::optional<Config> cfg;
  {
    std::lock_guard lk(mutex_);
    cfg = config_;
  }
  if (!cfg || !d_.login.setApprovalNote) {
    logging::Warn("could not send the approval note: {}", notAvailable("sending approval notes"));
    return then();
  }
  // The availability argument is plainly true, since a missing call has been dealt with above.
  afterCall<void>(
      "sending approval notes", true,
      [this, ctx, cfg, note](Executor& owner, CallDone<void> done) {
        d_.login.setApprovalNote(ctx, *cfg, note, owner, std::move(done));
      },
      [then = std::move(then)](Result<void> r) {
        if (r) {
          logging::Info("sent the approval note of this device");
        } else if (RpcCodeOf(r.error()) == RpcCode::Unimplemented) {
          logging::Warn("the control plane does not take approval notes yet, the note was not sent");
        } else if (refusal::NotAwaitingApprovalRefusal(r.error())) {
          logging::Info("this device does not await approval, the approval note was not sent");
        } else {
          logging::Warn("could not send the approval note: {}", r.error());
        }
        then();
      });
}

// Called after a successful login. Drops the unconfirmed mark only when it names the active
// tenant, so a mark for a different tenant stays.
void Server::tenantKeyTaken() {
  const std::string active = d_.settings->GetActiveTenant();
  std::lock_guard lk(mutex_);
  if (!unconfirmedTenant_.empty() && unconfirmedTenant_ == active) unconfirmedTenant_.clear();
}

// Returns the access and ID tokens as a pair, both empty when nothing is cached, no expiry is
// known or the expiry has been reached. Callers test the first one for emptiness.
std::pair<std::string, std::string> Server::CachedSSOTokens() {
  std::lock_guard lk(mutex_);
  if (ssoToken_.empty() || !ssoTokenExpiry_ || clock_.Now() >= *ssoTokenExpiry_) return {};
  return {ssoToken_, ssoIDToken_};
}

// Replaces the token, ID token and expiry together under mutex_, so a reader does not see a
// mixture. An empty token clears all three.
void Server::SetSSOToken(const std::string& token, const std::string& idToken, int expiresInSeconds) {
  std::lock_guard lk(mutex_);
  if (token.empty()) {
    ssoToken_.clear();
    ssoIDToken_.clear();
    ssoTokenExpiry_.reset();
    return;
  }
  // Ten seconds are taken off so that a token is not used right at its end: 3600 becomes 3590 and
  // 31 becomes 21, while 30 or less, zero and negative values included, becomes 890.
  const int lifetime = expiresInSeconds <= 30 ? kShortTokenLifetime : expiresInSeconds - 10;
  ssoToken_ = token;
  ssoIDToken_ = idToken;
  ssoTokenExpiry_ = clock_.Now() + std::chrono::seconds(lifetime);
}

// Turns the control plane's tenants into the form sent to the command line, in the same order.
std::vector<pb::Tenant> Server::TenantsToPick(const std::vector<controllink::Tenant>& tenants) {
  std::vector<pb::Tenant> out;
  out.reserve(tenants.size());
  for (const auto& t : tenants) {
    pb::Tenant p;
    p.set_tenant_id(t.AccountID);
    p.set_display_name(t.Name);
    // Comes from this device's own settings, not from the control plane's answer.
    p.set_enrolled(d_.settings->TenantConfigExists(t.AccountID));
    const int status = static_cast<int>(t.Status);
    // A status number this build's enum does not know is sent as unspecified instead of being cast
    // blindly.
    p.set_status(pb::TenantStatus_IsValid(status) ? static_cast<pb::TenantStatus>(status)
                                                  : pb::TENANT_STATUS_UNSPECIFIED);
    out.push_back(std::move(p));
  }
  return out;
}

// Stores IDs and names locally for later use. A failed save is logged and does not spoil the
// answer that is being given.
void Server::SaveKnownTenants(const std::vector<pb::Tenant>& tenants) {
  std::vector<profiles::LocalTenant> known;
  known.reserve(tenants.size());
  for (const auto& t : tenants) known.push_back({t.tenant_id(), t.display_name(), false});
  if (auto r = d_.settings->SaveKnownTenants(known); !r) logging::Warn("failed to cache known tenants: {}", r.error());
}

// Enroll's waits on the control server hold no thread; its brief steps
// (the settings, the clean-up, the identity provider's start) run on the
// blocking pool. The caller hanging up ends its context.
grpc::ServerUnaryReactor* Server::Enroll(grpc::CallbackServerContext* sc, const pb::EnrollRequest* req,
                                         pb::EnrollResponse* resp) {
  // On the heap, because the answer may come long after this function has returned. The call is
  // both the reactor given to gRPC and the source of the context the run is bound to.
  auto* call = new PendingCall(*sc);
  EnrollAsync(call->ctx(), *req, callMetadata(*sc), CallerOf(*sc),
              [call, resp](Result<pb::EnrollResponse> r) { call->Answer(std::move(r), resp); });
  return call;
}

// The token wait holds no thread: the call is answered from its completion.
grpc::ServerUnaryReactor* Server::WaitEnrollment(grpc::CallbackServerContext* sc, const pb::WaitEnrollmentRequest* req,
                                                 pb::WaitEnrollmentResponse* resp) {
  // Built as in Enroll, but without the caller's identity: the privilege check belongs to the
  // Enroll that started the sign-in.
  auto* call = new PendingCall(*sc);
  WaitEnrollmentAsync(call->ctx(), *req, callMetadata(*sc),
                      [call, resp](Result<pb::WaitEnrollmentResponse> r) { call->Answer(std::move(r), resp); });
  return call;
}

}  // namespace vl::daemon
