// `enroll` and the sign-in steps `start` shares with it: the enrolment retry
// rule, the identity switch, the report of an enrolment and the sign-in
// from this process (foreground mode).
//
// `enroll` works through the agent unless `log-file` names no file (then
// it signs in from this process and writes the identity's settings file
// itself).
#include <grpcpp/channel.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "agent/cli/call.h"
#include "agent/engine/engine.h"
#include "agent/hostfacts/hostfacts.h"
#include "agent/signin/browser.h"
#include "agent/signin/signin.h"
#include "agent/statedir/statedir.h"
#include "control.pb.h"
#include "os/service/service.h"
#include "platform/buildinfo/buildinfo.h"
#include "platform/core/text.h"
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
    // The agent ended the sign-in (a stop): asking again would undo it.
    case RpcCode::Canceled:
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

Error SignInRefusal(const Error& refused, std::string_view, std::string_view identity,
                    std::string_view organization) {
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

std::string EnrollmentKeyHint() {
  return "\nYou can also enroll with an enrollment key, see:\n\n" + buildinfo::EnrollmentKeysDocsURL();
}

// ---- the sign-in through the identity provider ----

Result<void> OpenBrowser(const std::string& link) {
  auto pid = signin::OpenBrowser(link);
  if (!pid) return Fail(pid.error());
  return {};
}

void OpenURL(std::FILE* out, const std::string& link, const std::string& code, bool noBrowser,
             const std::function<Result<void>(const std::string&)>& open) {
  std::string codeLine;
  if (!code.empty() && link.find(code) == std::string::npos)
    codeLine = fmt::format("then type the code {} when the page asks for it.", code);
  const std::string opening = noBrowser ? "Go to this address to sign in:\n\n"
                                        : "Finish signing in with the browser window that is opening.\nIf none "
                                          "appears, go to this address instead:\n\n";
  // The link and code come from the network: shown escaped.
  std::fputs((opening + EscapeControls(link) + " " + EscapeControls(codeLine) + "\n").c_str(), out);
  std::fputs("\n", out);
  std::fflush(out);
  if (noBrowser) return;
  if (auto r = open(link); !r) {
    logging::Debug("could not open the browser: {}", r.error());
    std::fputs((EnrollmentKeyHint() + "\n").c_str(), out);
  }
}

Result<std::pair<std::string, std::string>> PromptTenantSelection(std::FILE* out, std::FILE* in,
                                                                  const std::vector<pb::Tenant>& tenants) {
  std::fputs("You belong to multiple tenants. Select the one to enroll this device into:\n", out);
  for (size_t i = 0; i < tenants.size(); ++i) {
    const auto& t = tenants[i];
    std::fputs(fmt::format("  {}) {}\n", i + 1, EscapeControls(t.display_name().empty() ? t.tenant_id()
                                                                                          : t.display_name()))
                   .c_str(),
               out);
  }
  std::fputs("Enter choice: ", out);
  std::fflush(out);
  std::string line;
  for (;;) {
    const int c = std::fgetc(in);
    if (c == EOF) return Fail(fmt::format("reading tenant selection: {}", std::ferror(in) ? "read error" : "EOF"));
    if (c == '\n') break;
    line += static_cast<char>(c);
  }
  const auto first = line.find_first_not_of(" \t\r\v\f");
  const std::string trimmed =
      first == std::string::npos ? "" : line.substr(first, line.find_last_not_of(" \t\r\v\f") - first + 1);
  size_t n = 0;
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), n);
  if (ec != std::errc() || end != trimmed.data() + trimmed.size() || n < 1 || n > tenants.size())
    return Fail(fmt::format("invalid tenant selection {}", Quote(trimmed)));
  return std::pair{tenants[n - 1].tenant_id(), tenants[n - 1].display_name()};
}

Result<std::pair<std::string, std::string>> ChooseAvailableTenant(std::FILE* out, std::FILE* in,
                                                                  const std::vector<pb::Tenant>& tenants) {
  if (tenants.size() == 1) return std::pair{tenants[0].tenant_id(), tenants[0].display_name()};
  return PromptTenantSelection(out, in, tenants);
}

Result<void> HandleSSOLogin(Tree& t, const Context& ctx, const pb::EnrollResponse& answer,
                            agentd::AgentServiceClient& stub, const profiles::ProfileManager& manager,
                            bool forEnrollment, std::FILE* out, std::FILE* in) {
  OpenURL(out, answer.sign_in_link(), answer.sign_in_code(), t.start.noBrowser);
  auto active = manager.GetActiveProfile();
  const std::string identity = active ? active->Name : "default";
  pb::WaitEnrollmentRequest wait;
  wait.set_sign_in_code(answer.sign_in_code());
  wait.set_device_name(t.flags.hostname);
  auto done = CallAgent(ctx, &agentd::AgentServiceClient::WaitEnrollment, stub, wait);
  if (!done) {
    constexpr std::string_view action = "the browser sign-in did not finish";
    return Fail(forEnrollment ? EnrollmentFailure(action, done.error(), identity, t.start.tenant)
                              : SignInFailure(action, done.error(), identity));
  }
  if (done->tenants_size() > 0) {
    const std::vector<pb::Tenant> tenants(done->tenants().begin(), done->tenants().end());
    auto chosen = forEnrollment ? ChooseAvailableTenant(out, in, tenants) : PromptTenantSelection(out, in, tenants);
    if (!chosen) return Fail(chosen.error());
    pb::SelectTenantRequest sel;
    sel.set_tenant_id(chosen->first);
    sel.set_display_name(chosen->second);
    if (auto r = CallAgent(ctx, &agentd::AgentServiceClient::SelectTenant, stub, sel); !r) {
      constexpr std::string_view action = "selecting tenant failed";
      return Fail(forEnrollment ? EnrollmentFailure(action, r.error(), identity,
                                                    chosen->second.empty() ? chosen->first : chosen->second)
                                : SignInFailure(action, r.error(), identity));
    }
  }
  if (!done->user_email().empty()) {
    profiles::ProfileState st;
    st.Email = done->user_email();
    if (auto r = manager.SetActiveProfileState(st); !r)
      logging::Warn("could not save the email on the active profile: {}", r.error());
  }
  return {};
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

// Signs the user in at the identity provider from this process.
Result<signin::TokenInfo> foregroundGetTokenInfo(const Context& ctx, const profiles::Config& settings,
                                                 const SignInDisplay& display) {
  auto flow = signin::NewOAuthFlow(ctx, settings);
  if (!flow) return Fail(flow.error());
  auto info = (*flow)->RequestAuthInfo(Context::Background());
  if (!info) return Fail(Wrap("could not start the device-code sign-in", info.error()));
  OpenURL(display.out, info->VerificationURIComplete, info->UserCode, display.noBrowser);
  auto [waitCtx, cancel] =
      Context::WithTimeout(Context::Background(), SystemClock::Get(), std::chrono::seconds(info->ExpiresIn));
  auto token = (*flow)->WaitToken(waitCtx, *info);
  cancel();
  if (!token) return Fail(Wrap("no sign-in arrived from the browser", token.error()));
  return token;
}

Error refusalGuidance(const Error& err) {
  if (auto text = ApprovalRefusalText(err)) return GuidanceError(*text);
  return GuidanceError(NotApprovedText("your organization", ""));
}

}  // namespace

Result<void> ForegroundLogin(const Context& ctx, profiles::Config& settings, const std::string& path,
                             const std::string& key, bool askApprovalAgain, ForegroundLoginTimings timings,
                             SignInDisplay display) {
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
  std::string token, idToken;
  if (needsSignIn && key.empty()) {
    auto got = foregroundGetTokenInfo(ctx, settings, display);
    if (!got) return Fail(fmt::format("the browser sign-in failed: {}", got.error()));
    token = got->GetTokenToUse();
    idToken = got->IDToken;
  }

  std::optional<Error> remembered;
  auto login = WithBackOff(
      [&]() -> Result<void> {
        auto r = engine::LoginDevice(ctx, settings, key, token, idToken, deps);
        if (!r && Is(r.error(), engine::ErrDeviceRejected) && askApprovalAgain && (!key.empty() || !token.empty())) {
          // A new device key makes the approval request a new one.
          if (auto renewed = profiles::DefaultConfigStore().RenewDeviceKey(settings, path); !renewed) {
            remembered = renewed.error();
            return {};
          }
          r = engine::LoginDevice(ctx, settings, key, token, idToken, deps);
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
  auto conn = DialAgent(t, ctx);
  if (!conn) return Fail(conn.error());
  auto& stub = conn->stub;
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
  auto conn = DialAgent(t, ctx);
  if (!conn) return Fail(conn.error());
  auto& stub = conn->stub;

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
  if (answer.sign_in_required()) {
    if (auto r = HandleSSOLogin(t, ctx, answer, *stub, manager, true, out); !r)
      return Fail(Wrap("sso login failed", r.error()));
  }
  ForgetAccountOfKeyEnrollment(manager, profile.Name, key, answer);
  DaemonEnrolled done;
  done.alreadyEnrolled = answer.already_enrolled();
  done.awaitingPrinted = PrintWaitingIfAwaiting(ctx, out, conn->channel);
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
  if (auto r = ForegroundLogin(ctx, *settings, *path, key, true, {}, {out, t.start.noBrowser}); !r)
    return Fail(fmt::format("foreground login failed: {}", r.error()));
  std::fputs("Enrolled successfully\n", out);
  return {};
}

Result<void> runEnroll(Tree& t, std::FILE* out) {
  auto services = service::Detect();
  if (auto r = RefuseBesideDesktopApp(*services, "using"); !r) return r;
  if (auto r = RefuseEmptyEnrollmentKey(t); !r) return r;
  SetFlagsFromEnvVars(t, *t.root_);
  if (auto r = InitCommandLog(t); !r)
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
