// `enroll` and the sign-in steps `start` shares with it: the enrolment retry
// rule, the browser sign-in through the agent, the identity switch and the
// report of an enrolment.
//
// `enroll` works through the agent unless `log-file` names no file (then
// it signs in from this process and writes the identity's settings file
// itself, see foreground.cpp).
#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "agent/cli/dial.h"
#include "agent/signin/browser.h"
#include "os/service/service.h"
#include "platform/buildinfo/buildinfo.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::cli {

// ---- the enrolment retry rule ----

bool EnrollRetried(const Error& err) {
  // An error that carries no RPC status says nothing about a decision by the service, so it is
  // retried.
  auto st = FindRpcStatus(err);
  if (!st) return true;
  // Tested before the code, so a refused approval is final whichever status code it arrives with.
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

// Two kinds of failure come out differently. Errors that may pass are retried until WithBackOff
// gives up, which fails the whole result. A final refusal is returned as a success with refused
// set, so callers must check refused before they read answer.
Result<EnrollOutcome> EnrollWithRetry(const std::function<Result<agentd::EnrollAnswer>()>& enroll, Clock& clock) {
  EnrollOutcome out;
  auto r = WithBackOff(
      [&]() -> Result<void> {
        auto answer = enroll();
        if (answer) {
          out.answer = std::move(*answer);
          return {};
        }
        // Returning the error is what asks WithBackOff for another attempt. The success returned
        // after storing a refusal ends the loop.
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

// Acts only when the key itself enrolled the device: no key, an existing enrolment or a pending
// browser sign-in all leave the state alone. An email saved by an earlier sign-in would otherwise
// stay attached to an identity that now belongs to the key's account. Failing to delete it is only
// logged, as the enrolment is already done.
void ForgetAccountOfKeyEnrollment(const profiles::ProfileManager& manager, const std::string& identity,
                                  const std::string& key, const agentd::EnrollAnswer& answer) {
  if (key.empty() || answer.alreadyEnrolled || answer.signInRequired) return;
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

// Prints the link first and opens the browser second, so the user can go on by hand if no window
// appears. The opener is a parameter, so a caller can substitute its own.
void OpenURL(std::FILE* out, const std::string& link, const std::string& code, bool noBrowser,
             const std::function<Result<void>(const std::string&)>& open) {
  std::string codeLine;
  // The code is mentioned only if the link doesn't already contain it. With code ABCD, a link
  // ending in "?code=ABCD" gets no extra sentence.
  if (!code.empty() && link.find(code) == std::string::npos)
    codeLine = fmt::format("then type the code {} when the page asks for it.", code);
  const std::string opening = noBrowser ? "Go to this address to sign in:\n\n"
                                        : "Finish signing in with the browser window that is opening.\nIf none "
                                          "appears, go to this address instead:\n\n";
  // The link and code come from the network: shown escaped.
  std::fputs((opening + EscapeControls(link) + " " + EscapeControls(codeLine) + "\n").c_str(), out);
  std::fputs("\n", out);
  // Flushed before the browser is launched, so the instructions are visible even when the output
  // is buffered.
  std::fflush(out);
  if (noBrowser) return;
  // A browser that won't open is not an error, because the link is already on the screen. The user
  // gets the hint about enrolment keys and the sign-in goes on.
  if (auto r = open(link); !r) {
    logging::Debug("could not open the browser: {}", r.error());
    std::fputs((EnrollmentKeyHint() + "\n").c_str(), out);
  }
}

// Lists the tenants numbered from 1, reads one line and returns the chosen id and display name.
// There is no second prompt: a wrong answer fails the call.
Result<std::pair<std::string, std::string>> PromptTenantSelection(std::FILE* out, std::FILE* in,
                                                                  const std::vector<agentd::Tenant>& tenants) {
  std::fputs("You belong to multiple tenants. Select the one to enroll this device into:\n", out);
  for (size_t i = 0; i < tenants.size(); ++i) {
    const auto& t = tenants[i];
    // A tenant without a display name is listed by its id.
    std::fputs(fmt::format("  {}) {}\n", i + 1, EscapeControls(t.displayName.empty() ? t.id : t.displayName)).c_str(),
               out);
  }
  std::fputs("Enter choice: ", out);
  std::fflush(out);
  std::string line;
  for (;;) {
    const int c = std::fgetc(in);
    // Input that ends before a newline is refused, even if digits were read. This also stops the
    // command when its input is closed or empty, instead of looping.
    if (c == EOF) return Fail(fmt::format("reading tenant selection: {}", std::ferror(in) ? "read error" : "EOF"));
    if (c == '\n') break;
    line += static_cast<char>(c);
  }
  // Trims both ends, including the carriage return of a CRLF line: for " 2\r" the first and last
  // kept positions are both 1, leaving "2". A blank line becomes an empty string, which the number
  // check below rejects.
  const auto first = line.find_first_not_of(" \t\r\v\f");
  const std::string trimmed =
      first == std::string::npos ? "" : line.substr(first, line.find_last_not_of(" \t\r\v\f") - first + 1);
  size_t n = 0;
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), n);
  // The whole text has to be a number in range. "2x" stops at the x and fails the end test, a
  // number too large for size_t sets ec, and 0 is caught by the lower bound, which also keeps n -
  // 1 below from wrapping.
  if (ec != std::errc() || end != trimmed.data() + trimmed.size() || n < 1 || n > tenants.size())
    return Fail(fmt::format("invalid tenant selection {}", Quote(trimmed)));
  return std::pair{tenants[n - 1].id, tenants[n - 1].displayName};
}

// Skips the question when there is just one tenant. An empty list would reach a prompt that no
// answer can satisfy, so callers check for that first.
Result<std::pair<std::string, std::string>> ChooseAvailableTenant(std::FILE* out, std::FILE* in,
                                                                  const std::vector<agentd::Tenant>& tenants) {
  if (tenants.size() == 1) return std::pair{tenants[0].id, tenants[0].displayName};
  return PromptTenantSelection(out, in, tenants);
}

// Finishes a sign-in that the agent has begun: show the link, wait for the agent to report the
// result, settle the tenant if there are several, then save the email. The forEnrollment flag
// changes the wording of errors and whether a single tenant is taken without asking.
Result<void> HandleSSOLogin(Tree& t, const Context& ctx, const agentd::EnrollAnswer& answer, agentd::AgentClient& agent,
                            const profiles::ProfileManager& manager, bool forEnrollment, std::FILE* out, std::FILE* in) {
  OpenURL(out, answer.signInLink, answer.signInCode, t.start.noBrowser);
  auto active = manager.GetActiveProfile();
  // Used only in error messages here, so a profile that can't be read falls back to a name instead
  // of ending the sign-in.
  const std::string identity = active ? active->Name : "default";
  // The code from the first answer tells the agent which sign-in to wait for. The link has to be
  // shown before this call, since the user needs it to finish.
  auto done = agent.WaitEnrollment(ctx, answer.signInCode, t.flags.hostname);
  if (!done) {
    constexpr std::string_view action = "the browser sign-in did not finish";
    return Fail(forEnrollment ? EnrollmentFailure(action, done.error(), identity, t.start.tenant)
                              : SignInFailure(action, done.error(), identity));
  }
  // An empty list means there is nothing to choose, and the tenant step is skipped.
  if (!done->tenants.empty()) {
    auto chosen = forEnrollment ? ChooseAvailableTenant(out, in, done->tenants)
                                : PromptTenantSelection(out, in, done->tenants);
    if (!chosen) return Fail(chosen.error());
    // The choice must reach the agent before the email is saved, so that a failed selection leaves
    // the saved profile state as it was.
    if (auto r = agent.SelectTenant(ctx, chosen->first, chosen->second); !r) {
      constexpr std::string_view action = "selecting tenant failed";
      return Fail(forEnrollment ? EnrollmentFailure(action, r.error(), identity,
                                                    chosen->second.empty() ? chosen->first : chosen->second)
                                : SignInFailure(action, r.error(), identity));
    }
  }
  // The email is a convenience for later commands, so failing to store it is logged and the
  // sign-in still counts as done.
  if (!done->userEmail.empty()) {
    profiles::ProfileState st;
    st.Email = done->userEmail;
    if (auto r = manager.SetActiveProfileState(st); !r)
      logging::Warn("could not save the email on the active profile: {}", r.error());
  }
  return {};
}

// ---- the identity switch ----

Result<void> SwitchProfile(Tree& t, const Context& ctx, const std::string& name, const std::string& user) {
  auto agent = OpenAgent(t, ctx);
  if (!agent) return Fail(agent.error());
  if (auto r = (*agent)->UseIdentity(ctx, user, name); !r)
    return Fail(fmt::format("the agent did not accept the identity switch: {}", r.error()));
  return {};
}

namespace {

// Switches the agent first and the local record second, so an identity the agent refuses never
// becomes the active one here. A connection that is still up is then stopped, since it was made
// before the switch.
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
  // This client is built on a channel of its own; the one opened inside SwitchProfile is gone when
  // that function returns.
  agentd::AgentClient agent(*ch);
  auto state = agent.State(ctx);
  if (!state) return Fail(fmt::format("could not ask the agent for its status: {}", state.error()));
  if (*state == "Connected") {
    if (auto r = agent.Stop(ctx); !r) {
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

// Tells runEnroll which closing message to print, or that the notice about waiting for approval
// has already been shown.
struct DaemonEnrolled {
  bool alreadyEnrolled = false;
  bool awaitingPrinted = false;
};

// Sends the enrolment to the agent and carries it through, including a browser sign-in if the
// answer asks for one. Errors come back without the "daemon login failed" prefix, which the caller
// adds.
Result<DaemonEnrolled> doDaemonEnroll(Tree& t, const Context& ctx, const std::string& key,
                                      const profiles::Profile& profile, const std::string& user,
                                      const profiles::ProfileManager& manager, std::FILE* out) {
  auto opened = OpenAgent(t, ctx);
  if (!opened) return Fail(opened.error());
  agentd::AgentClient& agent = **opened;

  agentd::EnrollRequest req;
  req.enrollmentKey = key;
  req.controlUrl = t.flags.managementURL;
  req.deviceName = t.flags.hostname;
  req.identityName = profile.Name;
  req.osUser = user;
  req.tenantId = t.start.tenant;
  req.approvalNote = t.flags.approvalNote;
  req.askApprovalAgain = true;
  // The optional settings are created only when the flag was set, so an unset flag isn't sent to
  // the agent as an empty secret.
  if (t.Changed("preshared-key")) req.settings.emplace().sharedSecret = t.flags.presharedKey;

  // The notice lives only inside this lambda, so it is destroyed before errors or the sign-in link
  // are printed. Each retry sends the same request, which is captured by reference.
  auto outcome = [&] {
    WaitNotice notice("Signing in to the Veltrana service");
    return EnrollWithRetry([&] { return agent.Enroll(ctx, req); });
  }();
  if (!outcome) return Fail(outcome.error());
  // Has to come before answer is used, because after a refusal answer is still
  // default-constructed.
  if (outcome->refused) return Fail(SignInRefusal(*outcome->refused, key, profile.Name, t.start.tenant));
  const agentd::EnrollAnswer& answer = outcome->answer;
  if (answer.signInRequired) {
    if (auto r = HandleSSOLogin(t, ctx, answer, agent, manager, true, out); !r)
      return Fail(Wrap("sso login failed", r.error()));
  }
  // Receives the first answer, so after a browser sign-in it returns at once and the email just
  // saved by HandleSSOLogin is kept.
  ForgetAccountOfKeyEnrollment(manager, profile.Name, key, answer);
  DaemonEnrolled done;
  done.alreadyEnrolled = answer.alreadyEnrolled;
  done.awaitingPrinted = PrintWaitingIfAwaiting(ctx, out, agent);
  return done;
}

// Does its checks before anything is sent, then picks one of two routes: through the agent, or
// from this process when the log setting names no file.
Result<void> runEnroll(Tree& t, std::FILE* out) {
  auto services = service::Detect();
  if (auto r = RefuseBesideDesktopApp(*services, "using"); !r) return r;
  if (auto r = RefuseEmptyEnrollmentKey(t); !r) return r;
  // Values from the environment are merged in before the log is opened and the flags below are
  // read, so both see the final settings.
  SetFlagsFromEnvVars(t, *t.root_);
  if (auto r = InitCommandLog(t); !r)
    return Fail(fmt::format("could not read the environment and flags: failed initializing log {}", r.error()));
  if (auto r = CheckApprovalNote(t.flags.approvalNote); !r) return r;
  const Context ctx = StartContext(Context::Background(), t.flags.hostname);
  auto user = currentUser();
  if (!user) return Fail(user.error());
  profiles::ProfileManager manager;
  // The switch must precede GetActiveProfile, which then returns the identity named by --profile.
  // Without the flag, the identity already active is used.
  if (!t.start.profile.empty()) {
    if (auto r = switchProfileOnDaemon(t, ctx, manager, t.start.profile, *user); !r)
      return Fail(fmt::format("could not tell which identity is active: could not switch identity: {}", r.error()));
  }
  auto profile = manager.GetActiveProfile();
  if (!profile) return Fail(fmt::format("could not tell which identity is active: {}", profile.error()));
  auto key = GetEnrollmentKey(t.flags);
  if (!key) return Fail(key.error());

  if (AgentLogFile(t.flags.logFile).empty()) return ForegroundEnroll(t, ctx, *key, *profile, out);
  auto done = doDaemonEnroll(t, ctx, *key, *profile, *user, manager, out);
  if (!done) return Fail(DaemonCallError("daemon login failed", done.error()));
  // The waiting notice was the closing message; printing success after it would contradict it.
  if (done->awaitingPrinted) return {};
  if (done->alreadyEnrolled) {
    // Mentions the unused key only if one was given.
    PrintAlreadySignedIn(out, !key->empty());
  } else {
    std::fputs("Enrolled successfully\n", out);
  }
  return {};
}

}  // namespace

// Adds the options that enroll shares with start. Their values live in the Tree's start flags, so
// both commands fill the same fields. Each option is registered with CLI11 and also recorded as a
// binding under the command's address, so cmd must already be at its final place in the tree.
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
  // An empty group name keeps the option out of CLI11's help text while it is still parsed.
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
  // The options are added to the command that Add returns, not to the local one, which has been
  // moved from and whose address ends with this function.
  Command& e = t.Add(t.root_, std::move(enroll));
  AddSharedSignInFlags(t, e);
}

}  // namespace vl::cli
