// `logout`: asks the agent for a dry run of the sign-out, shows the plan,
// asks the user, then signs out for real and reports per organization what
// was deleted on the control server and what only here.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "agent/cli/dial.h"
#include "os/service/service.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::cli {

using Outcome = agentd::LogoutOutcome;

namespace {

// Used twice: PlanLogout fails with this text when `--force` is missing, and logoutStopped uses it
// as the reason when a real sign-out stopped part way.
constexpr std::string_view kUnreachableText =
    "Cannot reach the Veltrana control plane. Try again, or add --force to sign out here anyway; the device then "
    "stays in the admin console until an administrator removes it.";
constexpr std::string_view kUnsupportedText =
    "This Veltrana server does not support signing out yet. Add --force to sign out here anyway; the device then "
    "stays in the admin console until an administrator removes it.";
constexpr std::string_view kNothingChanged = "Nothing was changed.";
// ReportLogout passes this as the closing of a refusal and also searches the finished error for
// it, so the sentence appears once and not twice.
constexpr std::string_view kConnectionStopped =
    "Nothing was signed out, but the connection was stopped: run \"veltrana start\" to connect again.";

const char* kLogoutLong =
    "Sign out of Veltrana on this device. The device is deleted from your\n"
    "organization and its saved sign-in is wiped, so the next \"veltrana enroll\" asks\n"
    "for a sign-in and any account can be used.\n"
    "\n"
    "You are shown what will be deleted and asked to confirm. Nothing changes if you\n"
    "say no, and nothing is switched or stopped before you agree. Your organization\n"
    "can forbid members from deleting their own devices; then nothing changes either,\n"
    "and an administrator has to remove the device.\n"
    "\n"
    "Without --profile it signs out of the identity the agent has in use. With\n"
    "--profile NAME it signs out of that identity of your user.\n"
    "\n"
    "Signing out of the default identity needs administrator rights, because every\n"
    "user of this device shares it: run it with sudo on macOS and Linux, or from an\n"
    "elevated terminal on Windows. So does signing out of the identity in use while\n"
    "the device holds sign-ins for several organizations (see \"veltrana tenant\n"
    "list\"), because those belong to the whole device.";

const char* kLogoutExamples =
    "  # Sign out of the identity in use, after a warning\n"
    "  sudo veltrana logout\n"
    "\n"
    "  # Sign out without being asked, for a script\n"
    "  sudo veltrana logout --yes\n"
    "\n"
    "  # Sign out of another identity of your user\n"
    "  veltrana logout --profile work";

// Blank input gives an empty string. For " Yes\n", `first` is 1 and `last` is 3, so three
// characters from index 1 are kept: "Yes". The result is an owned copy and does not depend on the
// view's storage.
std::string trimSpace(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

bool equalFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal takes no end for `b` and would
  // read past it if `b` were shorter.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for a negative value, which a plain char
           // holding a non-ASCII byte can be. Folding goes byte by byte.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

// Keeps the order of first appearance and drops empty texts, so callers can pass a label or detail
// that may be missing without testing it.
void addDistinct(std::vector<std::string>& list, const std::string& s) {
  if (!s.empty() && std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

// Still empty when the agent sent neither a name nor an id, so each text built from it needs a
// fallback of its own.
std::string orgLabel(const agentd::LogoutEnrollment& e) { return e.tenantName.empty() ? e.tenantId : e.tenantName; }

// Known reasons get fixed wording. Any other reason falls back to the agent's message, shaped into
// a sentence: "not permitted now" becomes "Not permitted now."
std::string refusalSentence(const agentd::LogoutEnrollment& e) {
  if (e.refusalReason == "SIGN_OUT_NOT_ALLOWED") {
    std::string s = "Your organization";
    if (!e.tenantName.empty()) s += " (" + e.tenantName + ")";
    return s + " does not allow members to sign out of a device. Ask an administrator to remove this device.";
  }
  if (e.refusalReason == "DEVICE_LINKED_TO_NETWORK")
    return "This device is part of a network setup, as a connector, as a member of a routing group or for ingress "
           "ports, so it cannot be signed out. An administrator has to take it out of the network first.";
  std::string m = trimSpace(e.message);
  // This return also protects the `m[0]` access below, which needs at least one character to work
  // on.
  if (m.empty()) return "Veltrana refused to sign this device out.";
  m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  if (!m.ends_with('.')) m += '.';
  return m;
}

// Only the network-linked refusal carries a detail. The empty result for other reasons is dropped
// by addDistinct in refusalText.
std::string refusalDetail(const agentd::LogoutEnrollment& e) {
  if (e.refusalReason != "DEVICE_LINKED_TO_NETWORK" || e.refusalDetail.empty()) return {};
  const std::string label = orgLabel(e);
  return label.empty() ? e.refusalDetail : label + ": " + e.refusalDetail;
}

std::string refusalText(const std::vector<agentd::LogoutEnrollment>& refused, std::string_view closing) {
  std::vector<std::string> sentences, details;
  for (const auto& e : refused) {
    // Identical refusals collapse into one sentence. Two organizations refusing with
    // SIGN_OUT_NOT_ALLOWED stay apart when they have different names, since the name is part of
    // the sentence.
    addDistinct(sentences, refusalSentence(e));
    addDistinct(details, refusalDetail(e));
  }
  // A single sentence is followed by `closing` on the same line; several stand on lines of their
  // own with `closing` below them. Callers pass at least one refusal.
  std::string text = sentences.size() == 1 ? sentences[0] + " " + std::string(closing)
                                           : join(sentences, "\n") + "\n" + std::string(closing);
  // With an empty `closing` the text ends in a space or a line break. Trimming first keeps the
  // details directly under the text, without a stray blank line.
  if (!details.empty()) text = trimSpace(text) + "\n" + join(details, "\n");
  return text;
}

std::string deviceList(const std::vector<agentd::LogoutEnrollment>& list) {
  std::string out;
  for (const auto& e : list) {
    const std::string device = e.deviceName.empty() ? "unknown" : e.deviceName;
    std::string org = orgLabel(e);
    if (org.empty()) org = "unknown";
    // Each entry ends in a blank line, so LogoutWarning can append its next paragraph without
    // adding a separator.
    out += fmt::format("  Device        {}\n  Organization  {}\n\n", device, org);
  }
  return out;
}

// WouldRemove is in neither this set nor isBlocking's. In the answer to a real sign-out it
// therefore counts as unfinished without giving a reason for the stop.
bool isDone(Outcome o) {
  return o == Outcome::Removed || o == Outcome::NotRegistered ||
         o == Outcome::LocalOnly;
}

// These outcomes explain why a sign-out stopped, which is why ReportLogout looks for them before
// it looks for entries that are merely unfinished.
bool isBlocking(Outcome o) {
  return o == Outcome::Refused || o == Outcome::Unreachable ||
         o == Outcome::Unsupported;
}

// The failure of a real sign-out that stopped at `stop`, after printing
// what it did finish.
Error logoutStopped(std::FILE* out, const std::vector<agentd::LogoutEnrollment>& list, size_t stop) {
  std::vector<std::string> done, still;
  std::vector<agentd::LogoutEnrollment> refused;
  bool unreachable = false, unsupported = false;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& e = list[i];
    // Only finished entries before `stop` count as done. For Removed A, Unreachable B, WouldRemove
    // C and `stop` 1, the output says "Signed out of A." and the error lists "B, C" as still
    // signed in.
    if (i < stop && isDone(e.outcome)) {
      done.push_back(orgLabel(e));
    } else {
      addDistinct(still, orgLabel(e));
    }
    if (e.outcome == Outcome::Refused) refused.push_back(e);
    unreachable = unreachable || e.outcome == Outcome::Unreachable;
    unsupported = unsupported || e.outcome == Outcome::Unsupported;
  }
  bool anyDone = false;
  // The smaller of the two bounds keeps the index inside the list even if `stop` were larger than
  // its size.
  for (size_t i = 0; i < std::min(stop, list.size()); ++i) anyDone = anyDone || isDone(list[i].outcome);
  if (anyDone) std::fprintf(out, "Signed out of %s.\n", LogoutNameList(done, "some devices").c_str());
  std::string reason = "The sign-out stopped before it was done.";
  // One reason is given even when entries failed in different ways: a refusal comes first, then
  // unreachable, then unsupported. The general sentence above stays when no entry has a blocking
  // outcome.
  if (!refused.empty()) {
    reason = trimSpace(refusalText(refused, ""));
  } else if (unreachable) {
    reason = kUnreachableText;
  } else if (unsupported) {
    reason = kUnsupportedText;
  }
  // `still` is empty when the unfinished entries have neither a name nor an id, since addDistinct
  // skips empty labels.
  const std::string stillText = still.empty() ? "this device" : join(still, ", ");
  return Error(fmt::format("{}\nStill signed in: {}. Run \"veltrana logout\" again to finish.", reason, stillText));
}

// The privilege case is tested first and returned as a guidance error, whose text is complete and
// must not be wrapped. Only the last case quotes the agent's own message, so that one is stripped
// of control characters.
Error logoutCallError(const Error& err) {
  if (auto text = PrivilegeGuidance(err)) return GuidanceError(*text);
  // Unimplemented is the gRPC status of a server that does not know the called method, hence the
  // advice to restart the agent.
  if (RpcCodeOf(err) == RpcCode::Unimplemented)
    return Error(
        "the Veltrana agent that is running is older than this command and cannot sign out yet. Restart it after "
        "the update, then try again");
  return Error(fmt::format("could not sign out: {}", LogoutPlainText(RpcMessage(err))));
}

// Runs on each Logout answer before its entries are used, so the plan, the warning and the report
// can print these fields directly. The identity name and user stay as sent, because they are
// compared and looked up afterwards.
void cleanEnrollments(agentd::LogoutAnswer& answer) {
  for (auto& e : answer.enrollments) {
    e.tenantId = LogoutPlainText(e.tenantId);
    e.tenantName = LogoutPlainText(e.tenantName);
    e.deviceName = LogoutPlainText(e.deviceName);
    e.refusalReason = LogoutPlainText(e.refusalReason);
    e.message = LogoutPlainText(e.message);
    e.refusalDetail = LogoutPlainText(e.refusalDetail);
  }
}

// Held by a shared pointer, because the parser fills it after AddLogoutCommand has returned. An
// empty `profile` means the identity the agent has in use.
struct LogoutFlags {
  bool yes = false;
  bool force = false;
  std::string profile;
};

Result<void> requireIdentity(const Context& ctx, agentd::AgentClient& agent, const std::string& name,
                             const std::string& user) {
  // The default identity is accepted without asking the agent. Other names must match an entry of
  // this user's list exactly, including case.
  if (name == profiles::kDefaultProfile) return {};
  auto list = agent.ListIdentities(ctx, user);
  if (!list) return Fail(DaemonCallError("could not list the identities", list.error()));
  for (const auto& id : *list)
    if (id.name == name) return {};
  return Fail(fmt::format("no identity named {}, see veltrana identity list", LogoutPlainText(name)));
}

void forgetSavedAccount(const profiles::ProfileManager& manager, const std::string& name, const std::string& answerUser,
                        const std::string& user) {
  if (name.empty()) return;
  // The default identity is shared by the device's users, so its owner is not compared. For other
  // identities, the state is cleared only when the answer names the current user, ignoring case.
  if (name != profiles::kDefaultProfile && !equalFold(answerUser, user)) return;
  // A failure is only logged: the sign-out has already succeeded by now, and a leftover e-mail
  // must not turn it into an error.
  if (auto r = manager.ClearProfileState(name); !r)
    logging::Warn("could not delete the saved email of identity {}: {}", name, r.error());
}

// Whether a real sign-out of the identity in the answer stops the
// connection: it is the identity in use and the agent is not idle. Taken
// for true when the agent cannot tell.
bool stopsConnection(const Context& ctx, agentd::AgentClient& agent, const agentd::LogoutAnswer& dry) {
  auto cur = agent.CurrentIdentity(ctx);
  if (!cur) return true;
  // Two users can have identities of the same name, so the user is compared as well, except for
  // the shared default identity.
  const bool active = cur->name == dry.identityName &&
                      (dry.identityName == profiles::kDefaultProfile || equalFold(cur->osUser, dry.osUser));
  if (!active) return false;
  auto state = agent.State(ctx);
  // A failed state query counts as a running connection, in line with the rule above: claiming
  // that nothing changed would be the worse mistake.
  return !state || *state != "Idle";
}

// Sends the same request twice, first as a dry run and then for real. Everything that can end the
// command without a change, such as a refusal, a missing terminal or a "no", sits between the two
// calls.
Result<void> runLogout(const Context& ctx, agentd::AgentClient& agent, const profiles::ProfileManager& manager,
                       const LogoutFlags& f, const std::string& user, std::FILE* out, std::FILE* in,
                       bool interactive) {
  agentd::LogoutRequest req;
  req.force = f.force;
  // Name and user are set together or not at all; left unset, the agent chooses the identity.
  if (!f.profile.empty()) {
    req.identityName = f.profile;
    req.osUser = user;
  }
  req.dryRun = true;
  auto dry = agent.Logout(ctx, req);
  if (!dry) return Fail(logoutCallError(dry.error()));
  cleanEnrollments(*dry);
  auto plan = PlanLogout(dry->enrollments, f.force, kNothingChanged);
  if (!plan) return Fail(plan.error());
  // True only for an empty list. Entries that are all NotRegistered give a plan with nothing to
  // delete or keep, so the question is skipped but the real sign-out still runs.
  if (plan->nothingSignedIn) {
    std::fputs("This device is not signed in.\n", out);
    return {};
  }
  if ((!plan->remove.empty() || !plan->local.empty()) && !f.yes) {
    // Without a terminal the command fails instead of reading an answer, so a script cannot
    // confirm by accident through piped input.
    if (!interactive)
      return Fail(
          "signing out deletes this device from your organization and asks you first, and there is no terminal to "
          "ask on. Add --yes to sign out without asking");
    std::fputs(LogoutWarning(*plan).c_str(), out);
    if (!ConfirmLogout(out, in)) {
      std::fputs("Cancelled. Nothing was changed.\n", out);
      return {};
    }
  }
  // Must be asked before the real call, which may itself stop the connection; afterwards the
  // agent's state would no longer tell whether one had been running.
  const bool stops = stopsConnection(ctx, agent, *dry);
  req.dryRun = false;
  auto real = agent.Logout(ctx, req);
  if (!real) return Fail(logoutCallError(real.error()));
  cleanEnrollments(*real);
  // Returning here on failure keeps the saved account e-mail while some sign-ins are still left to
  // finish.
  if (auto r = ReportLogout(out, real->enrollments, f.force, stops); !r) return r;
  // Uses the identity named in the answer, not the flag, because without `--profile` only the
  // agent knows which one it signed out.
  forgetSavedAccount(manager, real->identityName, real->osUser, user);
  return {};
}

}  // namespace

std::string LogoutPlainText(std::string_view s) {
  std::string kept;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Control characters are removed, not replaced: "a\tb" becomes "ab". An escape sequence loses
    // its ESC byte, and its printable rest stays as harmless text.
    if (c < 0x20 || c == 0x7f) continue;
    // C1 controls, U+0080..U+009F, are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // Skips the second byte of the pair too; otherwise a lone continuation byte would remain and
      // be shown escaped. Other characters starting with C2, such as C2 A0, are kept whole.
      ++i;
      continue;
    }
    kept += s[i];
  }
  // What is left unprintable (bytes that are not UTF-8) is shown escaped.
  return EscapeControls(kept);
}

// For A, B, A, C the result is "A, B and C"; for a single name it is that name alone.
std::string LogoutNameList(const std::vector<std::string>& labels, std::string_view fallback) {
  std::vector<std::string> names;
  for (const auto& l : labels) addDistinct(names, l);
  if (names.empty()) return std::string(fallback);
  if (names.size() == 1) return names[0];
  // Copied before pop_back, which destroys the element that back() refers to.
  const std::string last = names.back();
  names.pop_back();
  return join(names, ", ") + " and " + last;
}

// Sorts the entries first and judges them afterwards, so a refusal anywhere in the list decides
// the result whatever comes before it. ReportLogout reuses this for a real answer in which nothing
// before the stop was finished.
Result<LogoutPlan> PlanLogout(const std::vector<agentd::LogoutEnrollment>& list, bool force, std::string_view closing) {
  LogoutPlan plan;
  std::vector<agentd::LogoutEnrollment> refused;
  bool unreachable = false, unsupported = false;
  for (const auto& e : list) {
    switch (e.outcome) {
      case Outcome::WouldRemove:
        plan.remove.push_back(e);
        break;
      // Nothing to delete and nothing to warn about, so the entry goes into neither list.
      case Outcome::NotRegistered:
        break;
      case Outcome::Refused:
        refused.push_back(e);
        break;
      case Outcome::Unreachable:
        // Recorded as local even without `force`; the checks after the loop then reject the plan,
        // so such an entry reaches the warning only when forced.
        plan.local.push_back(e);
        unreachable = true;
        break;
      case Outcome::Unsupported:
        plan.local.push_back(e);
        unsupported = true;
        break;
      // Needs no `--force`, unlike the two cases above: it sets no flag that the later checks look
      // at.
      case Outcome::LocalOnly:
        plan.local.push_back(e);
        break;
      // An outcome without a case of its own, Removed included, ends planning at once, even if
      // refusals were already collected.
      default:
        return Fail("the Veltrana agent gave an answer this command does not understand. Update veltrana and try again");
    }
  }
  // Tested before `force` is looked at, so `--force` cannot override an organization's refusal.
  if (!refused.empty()) return Fail(refusalText(refused, closing));
  // When both kinds occur, the unreachable text wins, as it does in logoutStopped.
  if (!force && unreachable) return Fail(std::string(kUnreachableText));
  if (!force && unsupported) return Fail(std::string(kUnsupportedText));
  plan.nothingSignedIn = list.empty();
  return plan;
}

std::string LogoutWarning(const LogoutPlan& plan) {
  // `d` counts the sign-ins deleted on the server and `l` those ended only here. The two numbers
  // select both the headings and the closing paragraph.
  const size_t d = plan.remove.size(), l = plan.local.size();
  std::string w = "Sign out of Veltrana?\n\n";
  if (d > 0) {
    w += d == 1 ? "This deletes this device from your organization:\n\n"
                : "This deletes these devices from your organizations:\n\n";
    w += deviceList(plan.remove);
  }
  if (l > 0) {
    if (d > 0) {
      w += "The control plane cannot remove these, so they are only signed out here:\n\n";
    } else if (l == 1) {
      w += "The control plane cannot remove this device, so it is only signed out here:\n\n";
    } else {
      w += "The control plane cannot remove these devices, so they are only signed out here:\n\n";
    }
    w += deviceList(plan.local);
  }
  // The closing paragraph depends on the mix. With `d` 2 and `l` 0 the second branch applies; with
  // `d` 2 and `l` 1 the third does, as it must tell deleted devices from those that stay listed.
  if (d == 1 && l == 0) {
    w += "The device loses its address and access straight away and disappears from the\nadmin console. To use it "
         "again, sign in with \"veltrana enroll\"; any account works.";
  } else if (d >= 2 && l == 0) {
    w += "The devices lose their addresses and access straight away and disappear from the\nadmin console. To use "
         "this machine again, sign in with \"veltrana enroll\"; any account works.";
  } else if (d >= 1) {
    w += "The devices that are deleted lose their address and access straight away and disappear\nfrom the admin "
         "console. The others stay listed there until an administrator removes\nthem. To use this machine again, "
         "sign in with \"veltrana enroll\"; any account works.";
  } else if (l == 1) {
    w += "The device stays listed in the admin console until an administrator removes it.\nTo use it again, sign in "
         "with \"veltrana enroll\"; any account works.";
  } else {
    w += "The devices stay listed in the admin console until an administrator removes them.\nTo use this machine "
         "again, sign in with \"veltrana enroll\"; any account works.";
  }
  return w + "\n\n";
}

bool ConfirmLogout(std::FILE* out, std::FILE* in) {
  std::fputs("Continue? [y/N] ", out);
  // The prompt has no line break, so a buffered stream could hold it back while the program
  // already waits for input.
  std::fflush(out);
  std::string line;
  // An int, not a char, so that EOF stays distinct from every byte value.
  int c;
  while ((c = std::fgetc(in)) != EOF) {
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  // Empty only when the input ended before a single byte. The line break then finishes the
  // prompt's line. A bare Enter still yields "\n", which trims to nothing and counts as no.
  if (line.empty()) {
    std::fputs("\n", out);
    return false;
  }
  std::string answer = trimSpace(line);
  for (char& ch : answer) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Only these two words agree, in either case and with blanks around them; " YES \n" passes,
  // while "yeah" means no.
  return answer == "y" || answer == "yes";
}

Result<void> ReportLogout(std::FILE* out, const std::vector<agentd::LogoutEnrollment>& list, bool force,
                          bool connectionStopped) {
  // The index where the sign-out stopped, or none when it finished. A blocking outcome is
  // preferred even if an unfinished entry precedes it: for WouldRemove, Refused the value is 1,
  // not 0.
  std::optional<size_t> stop;
  for (size_t i = 0; i < list.size() && !stop; ++i)
    if (isBlocking(list[i].outcome)) stop = i;
  // Runs only when nothing blocked, and then finds the first entry that was simply left undone.
  for (size_t i = 0; i < list.size() && !stop; ++i)
    if (!isDone(list[i].outcome)) stop = i;
  if (!stop) {
    std::vector<std::string> removed, local;
    for (const auto& e : list) {
      if (e.outcome == Outcome::Removed) removed.push_back(orgLabel(e));
      if (e.outcome == Outcome::LocalOnly) local.push_back(orgLabel(e));
    }
    // Kept apart from the label lists because an entry without name or id still counts;
    // LogoutNameList then supplies its fallback wording.
    bool anyRemoved = false, anyLocal = false;
    for (const auto& e : list) {
      anyRemoved = anyRemoved || e.outcome == Outcome::Removed;
      anyLocal = anyLocal || e.outcome == Outcome::LocalOnly;
    }
    if (anyRemoved) {
      std::fprintf(out, "Signed out. This device was deleted from %s.\n",
                   LogoutNameList(removed, "your organization").c_str());
      if (anyLocal)
        std::fprintf(out,
                     "For %s it was signed out here only. It stays listed in the admin console until an "
                     "administrator removes it.\n",
                     LogoutNameList(local, "the others").c_str());
    } else if (anyLocal) {
      std::fputs(
          "Signed out on this device only. It stays listed in the admin console until an administrator removes "
          "it.\n",
          out);
    } else {
      // Reached when each entry was NotRegistered, and also when the real answer lists no entries.
      std::fputs("Signed out. This device was no longer registered with an organization, so nothing was deleted.\n",
                 out);
    }
    std::fputs("Run \"veltrana enroll\" to sign in again.\n", out);
    return {};
  }
  bool anyDone = false;
  for (size_t i = 0; i < *stop; ++i) anyDone = anyDone || isDone(list[i].outcome);
  // With nothing finished, the planning texts describe the situation better than a report of a
  // partial sign-out.
  if (!anyDone) {
    // Nothing is signed out; the dry run's texts apply, but a sign-out of
    // the identity in use has already stopped its connection.
    auto plan = PlanLogout(list, force, connectionStopped ? kConnectionStopped : kNothingChanged);
    // A plan can succeed here, for instance when `force` is set and the control plane was
    // unreachable. Control then falls through to logoutStopped, which names what is still signed
    // in.
    if (!plan) {
      const std::string text = plan.error().Message();
      // A refusal already contains the sentence through `closing`, but the unreachable and
      // unsupported texts do not, so it is added for them.
      if (connectionStopped && text.find(kConnectionStopped) == std::string::npos)
        return Fail(text + "\n" + std::string(kConnectionStopped));
      return Fail(plan.error());
    }
  }
  return Fail(logoutStopped(out, list, *stop));
}

void AddLogoutCommand(Tree& t) {
  // Shared with the run function below, whose copy keeps the storage alive for the parser, which
  // writes into these fields by reference.
  auto flags = std::make_shared<LogoutFlags>();
  Command logout;
  logout.name = "logout";
  logout.use = "logout";
  logout.shortHelp = "Sign out and delete this device from your organization";
  logout.longHelp = kLogoutLong;
  logout.examples = kLogoutExamples;
  logout.rule = ArgRule::Any;
  // Captures the tree by reference, so the tree must outlive the command; it does, as the tree
  // owns its commands.
  logout.run = [&t, flags](Command&, const std::vector<std::string>&) -> Result<void> {
    auto services = service::Detect();
    if (auto r = RefuseBesideDesktopApp(*services, "using"); !r) return r;
    // Must come before InitCommandLog, because the log file may be named by an environment
    // variable instead of a flag.
    SetFlagsFromEnvVars(t, *t.root_);
    if (auto r = InitCommandLog(t); !r)
      return Fail(fmt::format("could not read the environment and flags: failed initializing log {}", r.error()));
    auto user = profiles::CurrentUserName();
    if (!user) return Fail(fmt::format("get current user: {}", user.error()));
    const Context ctx = Context::Background();
    auto agent = OpenAgent(t, ctx, *services);
    if (!agent) return Fail(agent.error());
    // Checks the name first, so a mistyped identity gets a clear message before any sign-out
    // request is sent.
    if (!flags->profile.empty()) {
      if (auto r = requireIdentity(ctx, **agent, flags->profile, *user); !r) return r;
    }
    profiles::ProfileManager manager;
    // Only standard input decides whether the user can be asked, since that is where the answer is
    // read.
    return runLogout(ctx, **agent, manager, *flags, *user, stdout, stdin, ::isatty(STDIN_FILENO) == 1);
  };
  // The flags below go on the returned command: the local one has no parser attached and has been
  // moved from.
  Command& cmd = t.Add(t.root_, std::move(logout));
  // The command's own flags are not read from the environment.
  cmd.app->add_flag("-y,--yes", flags->yes, "Do not ask for confirmation");
  cmd.app->add_flag("--force", flags->force,
                    "Sign out here even when the Veltrana control plane cannot be reached. The device then stays in "
                    "the admin console until an administrator removes it. It does not override a refusal by your "
                    "organization");
  cmd.app->add_option("--profile", flags->profile,
                      "identity to sign out of, as shown by 'veltrana identity list'. Defaults to the one the agent "
                      "has in use. Nothing is switched or stopped before you agree");
}

}  // namespace vl::cli
