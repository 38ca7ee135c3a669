// What runs in this process rather than in the agent: the sign-in against
// the control server (foreground mode, and `enroll` without a log file), the
// connect loop of `start --foreground-mode`, the context a sign-in runs in,
// and the retry profile the command line's sign-ins share.
#include <cstdio>

#include "agent/cli/internal.h"
#include "agent/engine/connect.h"
#include "agent/engine/engine.h"
#include "agent/engine/run/run.h"
#include "agent/hostfacts/hostfacts.h"
#include "agent/peerstatus/peerstatus.h"
#include "agent/signin/signin.h"
#include "agent/statedir/statedir.h"
#include "platform/core/backoff.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::cli {

// Signs the device in from the calling process and, in foreground mode, keeps the connection
// running there. ForegroundLogin works in two rounds, each under WithBackOff: a probe with empty
// credentials shows whether the server knows the device, then the login sends the key or the
// browser's token. ForegroundEnroll calls it on an existing config and may ask for approval again;
// RunInForegroundMode writes the config first, does not ask again, and then runs the connect
// client. Within a round a final refusal is kept in a captured variable and the attempt reported
// as success, because a returned failure would be retried.
Result<void> WithBackOff(const std::function<Result<void>()>& op, Clock& clock, const Context& ctx) {
  // A new backoff for each call gives the probe and the login a full retry window each, so a slow
  // probe takes nothing from the login.
  ExponentialBackoff b(backoff::kEnroll, clock);
  b.Reset();
  return Retry(ctx, b, op, [](const Error& err, Duration wait) {
    // The wait is drawn at random; whole milliseconds say all it means.
    logging::Warn("control plane login failed, trying again in {}: {}",
                  FormatDuration(std::chrono::round<std::chrono::milliseconds>(wait)), err);
  });
}

Context StartContext(const Context& parent, const std::string& hostname) {
  Context ctx = engine::WithState(parent, std::make_shared<engine::ContextState>(engine::StatusIdle));
  // An empty hostname leaves the key unset instead of storing an empty device name.
  if (!hostname.empty()) ctx = Context::WithValue(ctx, hostfacts::kDeviceNameKey, hostname);
  return ctx;
}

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
  // The wait for the user ends when the code expires, which the provider states in seconds.
  auto [waitCtx, cancel] =
      Context::WithTimeout(Context::Background(), SystemClock::Get(), std::chrono::seconds(info->ExpiresIn));
  auto token = (*flow)->WaitToken(waitCtx, *info);
  cancel();
  if (!token) return Fail(Wrap("no sign-in arrived from the browser", token.error()));
  return token;
}

Error refusalGuidance(const Error& err) {
  if (auto text = ApprovalRefusalText(err)) return GuidanceError(*text);
  // Reached when the error counts as a rejection but has no details that ApprovalRefusalText can
  // use.
  return GuidanceError(NotApprovedText("your organization", ""));
}

}  // namespace

// Changes settings in place: the approval flag is set here, and a renewed device key has to reach
// both settings and the file at path, or a later start would sign in with the old key.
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
        auto r = engine::SignInDevice(ctx, settings, "", "", "", deps);
        if (r) return {};
        const Error& err = r.error();
        // A rejected device that may not ask again stops here, before a browser opens. With
        // askApprovalAgain the rejection goes on to the code check below; as PermissionDenied it
        // sets needsSignIn, and the login round deals with it.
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
  // A key takes the place of the browser, so with a key both tokens stay empty. They also stay
  // empty when the probe succeeded.
  if (needsSignIn && key.empty()) {
    auto got = foregroundGetTokenInfo(ctx, settings, display);
    if (!got) return Fail(fmt::format("the browser sign-in failed: {}", got.error()));
    token = got->GetTokenToUse();
    idToken = got->IDToken;
  }

  std::optional<Error> remembered;
  auto login = WithBackOff(
      [&]() -> Result<void> {
        auto r = engine::SignInDevice(ctx, settings, key, token, idToken, deps);
        // The new key makes this a device the server does not know, so renewal is tried only with
        // an enrollment key or token to register it. One attempt renews at most once; if the
        // second call is refused too, the checks below judge that answer.
        if (!r && Is(r.error(), engine::ErrDeviceRejected) && askApprovalAgain && (!key.empty() || !token.empty())) {
          // A new device key makes the approval request a new one.
          if (auto renewed = profiles::DefaultConfigStore().RenewDeviceKey(settings, path); !renewed) {
            remembered = renewed.error();
            return {};
          }
          r = engine::SignInDevice(ctx, settings, key, token, idToken, deps);
        }
        if (r) return {};
        const Error& err = r.error();
        if (!FindRpcStatus(err)) return Fail(err);
        // Trying again would bring the same answer, so the round ends here and the error is
        // reported after it.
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

Result<void> ForegroundEnroll(Tree& t, const Context& ctx, const std::string& key, const profiles::Profile& profile,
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

Result<void> RunInForegroundMode(Tree& t, const Context& runCtx, const profiles::Profile& profile,
                                 const std::optional<std::vector<std::string>>& labels, std::FILE* out) {
  auto resolver = ParseCustomDNSAddress(t.Changed("dns-resolver-address"), t.start.dnsResolverAddress);
  if (!resolver) return Fail(resolver.error());
  auto path = profiles::ServiceManager().FilePath(profile);
  if (!path) return Fail(fmt::format("could not find the file of the active identity: {}", path.error()));
  profiles::ConfigInput input = SetupConfig(
      StartInput{t.flags, t.start, [&t](const std::string& name) { return t.Changed(name); }, labels}, *resolver,
      *path, out);
  auto key = GetEnrollmentKey(t.flags);
  if (!key) return Fail(key.error());
  const profiles::ConfigStore& store = profiles::DefaultConfigStore();
  // The resolver address and the enrollment key have been read by now, so an error in either
  // returns before the config is written.
  auto settings = store.UpdateOrCreateConfig(input);
  if (!settings) return Fail(fmt::format("get config file: {}", settings.error()));
  if (auto r = store.CheckMachine(*settings); !r) return r;
  settings->ApprovalNote = t.flags.approvalNote;

  // A stop signal ends the sign-in as well as the connection.
  auto [ctx, cancel] = Context::WithCancel(runCtx);
  StopSignals signals(ctx, cancel, DebugTriggerWanted(), "");
  if (auto r = ForegroundLogin(ctx, *settings, *path, *key, false, {}, {out, t.start.noBrowser}); !r) {
    // A stop during the sign-in is a normal end, so the failure it caused is not reported.
    if (ctx.Done()) return {};
    if (auto g = FindGuidance(r.error())) return Fail(*g);
    return Fail(fmt::format("foreground login failed: {}", r.error()));
  }

  std::fflush(out);  // the lines so far, before the loop runs for long
  peerstatus::Status recorder(settings->ManagementURL ? settings->ManagementURL->String() : "");
  engine::ApprovalStore approvals(statedir::Root());
  engine::ConnectDeps deps = engine::run::AgentConnectDeps(&approvals, &recorder);
  Result<void> r;
  {
    // The client works with pointers to recorder and approvals, which are declared earlier and so
    // outlive it. The block destroys the client before the context is cancelled below.
    engine::ConnectClient client(ctx, *settings, &recorder, std::move(deps));
    r = client.Run(nullptr);
  }
  // Read before cancel(), which would itself set Done and make a real failure look like a stop by
  // the user.
  const bool stopped = ctx.Done();
  cancel();
  if (!r && stopped) return {};
  return r;
}

}  // namespace vl::cli
