// `enroll` and the sign-in steps `start` shares with it: the enrolment retry
// rule, the identity switch, the report of an enrolment and the sign-in
// from this process (foreground mode).
//
// `enroll` works through the agent unless `log-file` names no file (then
// it signs in from this process and writes the identity's settings file
// itself).
#include <grpcpp/channel.h>

#include <cstdio>

#include "agent/cli/call.h"
#include "agent/engine/engine.h"
#include "agent/hostfacts/hostfacts.h"
#include "agent/statedir/statedir.h"
#include "control.pb.h"
#include "platform/logging/logging.h"

namespace vl::cli {

namespace pb = agentd::pb;

// ---- the enrolment retry rule ----

bool EnrollRetried(const Error& err) {
  auto st = FindRpcStatus(err);
  if (!st) return true;
  if (ApprovalRefusalText(err)) return false;
  switch (st->code) {
    case RpcCode::InvalidArgument:
    case RpcCode::PermissionDenied:
    case RpcCode::NotFound:
    case RpcCode::Unimplemented:
      return false;
    default:
      return true;
  }
}

Result<EnrollOutcome> EnrollWithRetry(const std::function<Result<pb::EnrollResponse>()>& enroll, Clock& clock) {
  EnrollOutcome out;
  auto r = WithBackOff(
      [&]() -> Result<void> {
        auto answer = enroll();
        if (answer) {
          out.answer = std::move(*answer);
          return {};
        }
        if (EnrollRetried(answer.error())) return Fail(answer.error());
        out.refused = answer.error();
        return {};
      },
      clock);
  if (!r) return Fail(fmt::format("sign-in kept failing and was given up: {}", r.error()));
  return out;
}

Error EnrollmentFailure(std::string_view action, const Error& err, std::string_view identity, std::string_view) {
  return SignInFailure(action, err, identity);
}

Error SignInRefusal(const Error& refused, std::string_view key, std::string_view identity,
                    std::string_view organization) {
  auto st = FindRpcStatus(refused);
  if (key.empty() && st && st->code == RpcCode::Unimplemented)
    return GuidanceError(BrowserSignInUnavailable().Message());
  return EnrollmentFailure("login failed", refused, identity, organization);
}

void PrintAlreadySignedIn(std::FILE* out, bool keyGiven) {
  std::fputs("This device is already signed in. To use a different account, run: veltrana logout\n", out);
  if (keyGiven) std::fputs("The enrollment key was not used because this device is already signed in.\n", out);
}

void ForgetAccountOfKeyEnrollment(const profiles::ProfileManager& manager, const std::string& identity,
                                  const std::string& key, const pb::EnrollResponse& answer) {
  if (key.empty() || answer.already_enrolled() || answer.sign_in_required()) return;
  if (auto r = manager.ClearProfileState(identity); !r)
    logging::Warn("could not delete the saved email of identity {}: {}", identity, r.error());
}

Error BrowserSignInUnavailable() {
  return Error(
      "signing in through the browser is not available in this build of the agent yet; sign in with an "
      "enrollment key (--enrollment-key)");
}

// ---- the sign-in from this process ----

namespace {

bool hasCode(const Error& err, std::initializer_list<RpcCode> codes) {
  auto st = FindRpcStatus(err);
  if (!st) return false;
  for (RpcCode c : codes)
    if (st->code == c) return true;
  return false;
}

Error refusalGuidance(const Error& err) {
  if (auto text = ApprovalRefusalText(err)) return GuidanceError(*text);
  return GuidanceError(NotApprovedText("your organization", ""));
}

}  // namespace

Result<void> ForegroundLogin(const Context& ctx, profiles::Config& settings, const std::string& path,
                             const std::string& key, bool askApprovalAgain, ForegroundLoginTimings timings) {
  Clock& clock = timings.clock ? *timings.clock : SystemClock::Get();
  WaitNotice notice("Signing in to the Veltrana service");
  settings.AskApprovalAgain = askApprovalAgain;
  engine::ApprovalStore approvals(statedir::Root(), &clock);
  engine::LoginDeps deps;
  deps.approvals = &approvals;

  // Probe: does the control server know this device already?
  std::optional<Error> refused;
  bool needsSignIn = false;
  auto probe = WithBackOff(
      [&]() -> Result<void> {
        auto r = engine::LoginDevice(ctx, settings, "", "", "", deps);
        if (r) return {};
        const Error& err = r.error();
        if (Is(err, engine::ErrDeviceRejected) && !askApprovalAgain) {
          refused = err;
          return {};
        }
        if (!FindRpcStatus(err)) return Fail(err);
        if (hasCode(err, {RpcCode::InvalidArgument, RpcCode::PermissionDenied})) {
          needsSignIn = true;
          return {};
        }
        return Fail(err);
      },
      clock, ctx);
  if (!probe) return Fail(fmt::format("backoff cycle failed: {}", probe.error()));
  if (refused) return Fail(refusalGuidance(*refused));
  if (needsSignIn && key.empty()) return Fail(fmt::format("the browser sign-in failed: {}", BrowserSignInUnavailable()));

  std::optional<Error> remembered;
  auto login = WithBackOff(
      [&]() -> Result<void> {
        auto r = engine::LoginDevice(ctx, settings, key, "", "", deps);
        if (!r && Is(r.error(), engine::ErrDeviceRejected) && askApprovalAgain) {
          // A new device key makes the approval request a new one.
          if (auto renewed = profiles::DefaultConfigStore().RenewDeviceKey(settings, path); !renewed) {
            remembered = renewed.error();
            return {};
          }
          r = engine::LoginDevice(ctx, settings, key, "", "", deps);
        }
        if (r) return {};
        const Error& err = r.error();
        if (!FindRpcStatus(err)) return Fail(err);
        if (ApprovalRefusalText(err) || hasCode(err, {RpcCode::InvalidArgument, RpcCode::PermissionDenied})) {
          remembered = err;
          return {};
        }
        return Fail(err);
      },
      clock, ctx);
  if (!login) return Fail(fmt::format("backoff cycle failed: {}", login.error()));
  if (remembered) {
    if (auto text = ApprovalRefusalText(*remembered)) return Fail(GuidanceError(*text));
    return Fail(fmt::format("login failed: {}", *remembered));
  }
  return {};
}

// ---- the identity switch ----

Result<void> SwitchProfile(Tree& t, const Context& ctx, const std::string& name, const std::string& user) {
  auto services = service::Detect();
  auto ch = DialClientGRPCServer(ctx, t.flags.daemonAddr, *services);
  if (!ch) return Fail(DaemonNotRunningHint(*services, ch.error()));
  auto stub = agentd::NewAgentServiceClient(*ch);
  pb::UseIdentityRequest req;
  req.set_identity_name(name);
  req.set_os_user(user);
  if (auto r = CallAgent(ctx, &agentd::AgentServiceClient::UseIdentity, *stub, req); !r)
    return Fail(fmt::format("the agent did not accept the identity switch: {}", r.error()));
  return {};
}

namespace {

Result<void> switchProfileOnDaemon(Tree& t, const Context& ctx, const profiles::ProfileManager& manager,
                                   const std::string& name, const std::string& user) {
  if (auto r = SwitchProfile(t, Context::Background(), name, user); !r)
    return Fail(fmt::format("the agent could not switch identity: {}", r.error()));
  if (auto r = manager.SwitchProfile(name); !r) return Fail(fmt::format("could not switch identity: {}", r.error()));
  auto services = service::Detect();
  auto ch = DialClientGRPCServer(ctx, t.flags.daemonAddr, *services);
  if (!ch) {
    logging::Error("could not reach the daemon: {}", ch.error());
    return Fail(ch.error());
  }
  auto stub = agentd::NewAgentServiceClient(*ch);
  auto info = CallAgent(ctx, &agentd::AgentServiceClient::Info, *stub, pb::InfoRequest{});
  if (!info) return Fail(fmt::format("could not ask the agent for its status: {}", info.error()));
  if (info->state() == "Connected") {
    if (auto r = CallAgent(ctx, &agentd::AgentServiceClient::Stop, *stub, pb::StopRequest{}); !r) {
      logging::Error("stop the connection: {}", r.error());
      return Fail(r.error());
    }
  }
  return {};
}

Result<std::string> currentUser() {
  auto u = profiles::CurrentUserName();
  if (!u) return Fail(fmt::format("get current user: {}", u.error()));
  return u;
}

struct DaemonEnrolled {
  bool alreadyEnrolled = false;
  bool awaitingPrinted = false;
};

Result<DaemonEnrolled> doDaemonEnroll(Tree& t, const Context& ctx, const std::string& key,
                                      const profiles::Profile& profile, const std::string& user,
                                      const profiles::ProfileManager& manager, std::FILE* out) {
  auto services = service::Detect();
  auto ch = DialClientGRPCServer(ctx, t.flags.daemonAddr, *services);
  if (!ch) return Fail(DaemonNotRunningHint(*services, ch.error()));
  auto stub = agentd::NewAgentServiceClient(*ch);

  pb::EnrollRequest req;
  req.set_enrollment_key(key);
  req.set_control_url(t.flags.managementURL);
  req.set_device_name(t.flags.hostname);
  req.set_identity_name(profile.Name);
  req.set_os_user(user);
  req.set_tenant_id(t.start.tenant);
  req.set_approval_note(t.flags.approvalNote);
  req.set_ask_approval_again(true);
  if (t.Changed("preshared-key")) req.mutable_settings()->set_shared_secret(t.flags.presharedKey);

  auto outcome = [&] {
    WaitNotice notice("Signing in to the Veltrana service");
    return EnrollWithRetry([&] { return CallAgent(ctx, &agentd::AgentServiceClient::Enroll, *stub, req); });
  }();
  if (!outcome) return Fail(outcome.error());
  if (outcome->refused) return Fail(SignInRefusal(*outcome->refused, key, profile.Name, t.start.tenant));
  const pb::EnrollResponse& answer = outcome->answer;
  if (answer.sign_in_required()) return Fail(Wrap("sso login failed", BrowserSignInUnavailable()));
  ForgetAccountOfKeyEnrollment(manager, profile.Name, key, answer);
  DaemonEnrolled done;
  done.alreadyEnrolled = answer.already_enrolled();
  done.awaitingPrinted = PrintWaitingIfAwaiting(ctx, out, *ch);
  return done;
}

Result<void> doForegroundEnroll(Tree& t, const Context& ctx, const std::string& key, const profiles::Profile& profile,
                                std::FILE* out) {
  hostfacts::Default().UpdateStaticInfo();
  auto path = profiles::ServiceManager().FilePath(profile);
  if (!path) return Fail(fmt::format("could not find the file of the active identity: {}", path.error()));
  auto settings = profiles::DefaultConfigStore().ReadConfig(*path);
  if (!settings) return Fail(fmt::format("read config file {}: {}", *path, settings.error()));
  settings->ApprovalNote = t.flags.approvalNote;
  if (auto r = ForegroundLogin(ctx, *settings, *path, key, true); !r)
    return Fail(fmt::format("foreground login failed: {}", r.error()));
  std::fputs("Enrolled successfully\n", out);
  return {};
}

Result<void> runEnroll(Tree& t, std::FILE* out) {
  auto services = service::Detect();
  if (auto r = RefuseBesideDesktopApp(*services, "using"); !r) return r;
  if (auto r = RefuseEmptyEnrollmentKey(t); !r) return r;
  SetFlagsFromEnvVars(t, *t.root_);
  if (auto r = logging::InitLog(t.flags.logLevel, {"console"}); !r)
    return Fail(fmt::format("could not read the environment and flags: failed initializing log {}", r.error()));
  if (auto r = CheckApprovalNote(t.flags.approvalNote); !r) return r;
  const Context ctx = StartContext(Context::Background(), t.flags.hostname);
  auto user = currentUser();
  if (!user) return Fail(user.error());
  profiles::ProfileManager manager;
  if (!t.start.profile.empty()) {
    if (auto r = switchProfileOnDaemon(t, ctx, manager, t.start.profile, *user); !r)
      return Fail(fmt::format("could not tell which identity is active: could not switch identity: {}", r.error()));
  }
  auto profile = manager.GetActiveProfile();
  if (!profile) return Fail(fmt::format("could not tell which identity is active: {}", profile.error()));
  auto key = GetEnrollmentKey(t.flags);
  if (!key) return Fail(key.error());

  if (AgentLogFile(t.flags.logFile).empty()) return doForegroundEnroll(t, ctx, *key, *profile, out);
  auto done = doDaemonEnroll(t, ctx, *key, *profile, *user, manager, out);
  if (!done) return Fail(DaemonCallError("daemon login failed", done.error()));
  if (done->awaitingPrinted) return {};
  if (done->alreadyEnrolled) {
    PrintAlreadySignedIn(out, !key->empty());
  } else {
    std::fputs("Enrolled successfully\n", out);
  }
  return {};
}

}  // namespace

Context StartContext(const Context& parent, const std::string& hostname) {
  Context ctx = engine::WithState(parent, std::make_shared<engine::ContextState>(engine::StatusIdle));
  if (!hostname.empty()) ctx = Context::WithValue(ctx, hostfacts::kDeviceNameKey, hostname);
  return ctx;
}

void AddSharedSignInFlags(Tree& t, Command& cmd) {
  StartFlags& f = t.start;
  auto& b = t.bindings[&cmd];
  CLI::Option* nb = cmd.app->add_flag("--no-browser", f.noBrowser, "Print the sign-in link instead of opening a browser");
  b.push_back(SwitchBinding("no-browser", nb, f.noBrowser));
  CLI::Option* p = cmd.app->add_option(
      "--profile", f.profile,
      "identity to use, as shown by 'veltrana identity list'. Defaults to the last one used.");
  b.push_back(TextBinding("profile", p, f.profile));
  CLI::Option* tn = cmd.app->add_option(
      "--tenant", f.tenant,
      "tenant (account) ID to enroll this device into, when your user belongs to several tenants. Ignored when an "
      "enrollment key is used or you belong to a single tenant.");
  b.push_back(TextBinding("tenant", tn, f.tenant));
  CLI::Option* c = cmd.app->add_option("-c,--config", f.config, "Ignored. Accepted so that old scripts keep working")
                       ->group("");
  b.push_back(TextBinding("config", c, f.config));
}

void AddEnrollCommand(Tree& t) {
  Command enroll;
  enroll.name = "enroll";
  enroll.use = "enroll";
  enroll.shortHelp = "Sign in on this device without connecting it yet";
  enroll.run = [&t](Command&, const std::vector<std::string>&) { return runEnroll(t, stdout); };
  Command& e = t.Add(t.root_, std::move(enroll));
  AddSharedSignInFlags(t, e);
}

}  // namespace vl::cli
