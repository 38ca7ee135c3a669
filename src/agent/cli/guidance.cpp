// Guidance texts: complete explanations for failures the user can act on,
// chosen from the reasons the agent and the control server attach to their
// refusals.
#include <sys/stat.h>

#include <ctime>

#include "agent/cli/internal.h"
#include "api/refusal/refusal.h"
#include "os/localapi/localapi.h"
#include "os/service/service.h"
#include "platform/core/text.h"

namespace vl::cli {

namespace {

// Turns refusals of the agent and the control server into texts the user can act on. The functions
// that return an optional text test for certain refusals and yield nothing for other errors, so
// SignInFailure, UpCallError and DaemonCallError can try them in turn and fall back to wrapping
// the error with the failed action. GuidanceError marks a finished text with this sentinel, and
// FindGuidance gets it back from beneath later wrapping. The rest measures approval notes, words
// the waiting message and keeps the command line apart from an installed desktop app.
inline const Error kGuidanceMark = Error::Sentinel("guidance");

constexpr std::string_view kYourOrganization = "your organization";

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

// The reasons the agent attached to the error's RPC status, and the
// status's message.
std::vector<agentd::RefusalDetail> agentDetails(const Error& err, std::string* message) {
  auto st = FindRpcStatus(err);
  if (!st) return {};
  if (message) *message = st->message;
  return agentd::RefusalDetails(err);
}

std::string orgOf(const refusal::Refusal& r) {
  std::string org = r.Get("organization_name");
  return org.empty() ? std::string(kYourOrganization) : org;
}

}  // namespace

Error GuidanceError(std::string text) { return Error::Wrapping(std::move(text), kGuidanceMark); }

bool IsGuidance(const Error& err) { return Is(err, kGuidanceMark); }

namespace {

// The guidance error inside `err`, if any.
std::optional<Error> findGuidance(const Error& err) {
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    // Stops at the error whose direct cause is the mark, so context added around it is left out.
    // With a guidance error wrapped once, the first pass sees the wrapper, whose cause is not the
    // mark, and the second returns the guidance error.
    if (auto cause = e->Cause(); cause && cause->SameAs(kGuidanceMark)) return e;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> FindGuidance(const Error& err) { return findGuidance(err); }

std::optional<std::string> PrivilegeGuidance(const Error& err) {
  std::string message;
  for (const auto& d : agentDetails(err, &message)) {
    if (d.reason != "PRIVILEGE_REQUIRED") continue;
    std::string summary = d.metadata.contains("summary") ? d.metadata.at("summary") : "";
    // Without a summary the status message stands in for it; without a command the summary is
    // returned alone, with no indented line.
    if (summary.empty()) summary = trim(message);
    const std::string command = d.metadata.contains("command") ? d.metadata.at("command") : "";
    if (command.empty()) return summary;
    return fmt::format("{}\n\n    {}\n", summary, command);
  }
  return std::nullopt;
}

std::optional<std::string> CopiedStateGuidance(const Error& err) {
  std::string message;
  for (const auto& d : agentDetails(err, &message))
    if (d.reason == "COPIED_STATE") return message;
  return std::nullopt;
}

std::optional<std::string> LocalNetworkGuidance(const Error& err) {
  std::string message;
  for (const auto& d : agentDetails(err, &message)) {
    if (d.reason != "LOCAL_NETWORK_CONFLICT") continue;
    std::string summary = d.metadata.contains("summary") ? d.metadata.at("summary") : "";
    return summary.empty() ? trim(message) : summary;
  }
  return std::nullopt;
}

std::optional<std::string> OwnedByOtherAccountGuidance(const Error& err) {
  if (refusal::FromError(err).Reason != "DEVICE_OWNED_BY_OTHER_ACCOUNT") return std::nullopt;
  return fmt::format(
      "This device is signed in with another account, so this account cannot sign in on it.\n"
      "Sign the device out first, then sign in again with the account you want:\n\n    {}\n    veltrana enroll\n",
      "veltrana logout");
}

bool IsMemberBlocked(const std::optional<Error>& err) {
  if (!err) return false;
  auto st = FindRpcStatus(*err);
  // An error that was turned into text on its way has no status left, but can still be told by the
  // printed form of one.
  if (!st) return err->Message().find("PermissionDenied desc = user is blocked") != std::string::npos;
  return st->code == RpcCode::PermissionDenied && st->message.find("user is blocked") != std::string::npos;
}

std::string NotApprovedText(std::string_view organization, std::string_view reason) {
  std::string out = fmt::format(
      "This device wasn't approved: an Owner, Admin or Network Admin of {} rejected it, so it was removed.",
      organization);
  if (!reason.empty()) out += fmt::format("\nReason: {}", reason);
  out += "\nIf this was a mistake, run veltrana enroll again to ask for approval again.";
  return out;
}

namespace {

// RFC 3339 to a UTC time; none when it does not read.
std::optional<std::tm> parseRFC3339(const std::string& s) {
  std::tm tm{};
  int y, mo, d, h, mi, sec;
  char rest[64] = {0};
  // The count must reach 7: six numbers and at least one character after the seconds, so a time
  // without a zone does not read.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%63s", &y, &mo, &d, &h, &mi, &sec, rest) < 7) return std::nullopt;
  std::string zone = rest;
  if (!zone.empty() && zone[0] == '.') {
    size_t i = 1;
    while (i < zone.size() && std::isdigit(static_cast<unsigned char>(zone[i]))) ++i;
    // The fraction is dropped, since the text shows whole minutes: ".250Z" leaves "Z".
    zone = zone.substr(i);
  }
  int offset = 0;
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const int oh = std::atoi(zone.substr(1, 2).c_str()), om = std::atoi(zone.substr(4, 2).c_str());
    offset = (oh * 60 + om) * 60 * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // 60 seconds pass as a leap second, which timegm carries into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC whatever the local zone is, and taking the offset off gives the
  // true UTC time. For 2030-05-01T01:30:00+02:00 the offset is 7200 s and the result is 23:30 on
  // 30 April.
  time_t t = timegm(&tm) - offset;
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

}  // namespace

std::optional<std::string> ApprovalRefusalText(const Error& err) {
  if (auto r = refusal::TooManyAwaitingDevicesRefusal(err))
    return fmt::format(
        "You already have 3 devices awaiting approval in {}. Ask an Owner, Admin or Network Admin to review them, "
        "or sign out on one of them.",
        orgOf(*r));
  if (auto r = refusal::TooManyDeviceRequestsRefusal(err)) {
    auto when = parseRFC3339(r->Get("retry_at"));
    if (!when) {
      // With no readable retry time there is no date to name, so the message of the RPC error is
      // shown instead.
      return RpcMessage(err);
    }
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return fmt::format(
        "This device has sent 5 requests to {} in the last 24 hours. You can send a new request after {} {} {} "
        "{:02}:{:02} UTC.",
        orgOf(*r), when->tm_mday, kMonths[when->tm_mon], when->tm_year + 1900, when->tm_hour, when->tm_min);
  }
  if (auto r = refusal::DeviceRejectedRefusal(err)) return NotApprovedText(orgOf(*r), r->Get("rejection_reason"));
  return std::nullopt;
}

Error DaemonCallError(std::string_view action, const Error& err) {
  // Guidance is handed on without the action in front, so the user reads the explanation alone.
  if (auto g = findGuidance(err)) return *g;
  if (auto text = PrivilegeGuidance(err)) return Error(*text);
  return Wrap(action, err);
}

// The specific texts are tried before DaemonCallError, which takes any error and would put them
// behind the action. They are marked as guidance, so a caller that adds context can still get the
// bare text back.
Error SignInFailure(std::string_view action, const Error& err, std::string_view) {
  if (auto t = CopiedStateGuidance(err)) return GuidanceError(*t);
  if (auto t = OwnedByOtherAccountGuidance(err)) return GuidanceError(*t);
  if (IsMemberBlocked(err))
    return GuidanceError(
        "Your account is blocked in this organization, so this device cannot connect to it. Contact your "
        "organization's administrator.");
  if (auto t = ApprovalRefusalText(err)) return GuidanceError(*t);
  return DaemonCallError(action, err);
}

// Unlike SignInFailure, returns its own texts unmarked, so FindGuidance does not find them.
Error UpCallError(const Error& err) {
  if (auto t = ApprovalRefusalText(err)) return Error(*t);
  if (auto t = LocalNetworkGuidance(err)) return Error(*t);
  if (auto t = CopiedStateGuidance(err)) return Error(*t);
  return DaemonCallError("start the connection", err);
}

// Counts code points, not bytes, without the blanks at both ends. A blank, é, CR LF, b and a blank
// are 7 bytes in UTF-8; they decode to 5 code points, and trimming leaves 3.
int ApprovalNoteLength(std::string_view note) {
  // Decode to code points, folding CR LF to one blank and controls and the
  // line and paragraph separators to blanks.
  std::u32string cps;
  for (size_t i = 0; i < note.size();) {
    const unsigned char c = static_cast<unsigned char>(note[i]);
    char32_t cp = c;
    size_t len = 1;
    // The bounds keep the reads inside the note. A lead byte too near the end falls to a shorter
    // form, at worst to a single byte, so the loop still moves on.
    if (c >= 0xf0 && i + 3 < note.size() + 0) {
      len = 4;
      cp = ((c & 0x07u) << 18) | ((note[i + 1] & 0x3fu) << 12) | ((note[i + 2] & 0x3fu) << 6) | (note[i + 3] & 0x3fu);
    } else if (c >= 0xe0 && i + 2 < note.size()) {
      len = 3;
      cp = ((c & 0x0fu) << 12) | ((note[i + 1] & 0x3fu) << 6) | (note[i + 2] & 0x3fu);
    } else if (c >= 0xc0 && i + 1 < note.size()) {
      len = 2;
      cp = ((c & 0x1fu) << 6) | (note[i + 1] & 0x3fu);
    }
    i += len;
    // Folded before the test for controls below, or the pair would count as two blanks.
    if (cp == '\r' && i < note.size() && note[i] == '\n') {
      ++i;
      cp = ' ';
    }
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) cp = ' ';
    cps.push_back(cp);
  }
  auto space = [](char32_t c) { return c == ' ' || c == 0x85 || c == 0xa0 || c == 0x3000 || (c >= 0x2000 && c <= 0x200a); };
  size_t b = 0, e = cps.size();
  while (b < e && space(cps[b])) ++b;
  while (e > b && space(cps[e - 1])) --e;
  return static_cast<int>(e - b);
}

// Judges the trimmed length in code points, so 200 letters é pass although they take 400 bytes.
Result<void> CheckApprovalNote(std::string_view note) {
  const int n = ApprovalNoteLength(note);
  if (n > 200) return Fail(fmt::format("the --{} value has {} characters; it can have at most {}", "approval-note", n, 200));
  return {};
}

std::string TunnelIP(std::string_view addr) {
  const size_t slash = addr.find('/');
  if (slash == std::string_view::npos) return std::string(addr);
  return std::string(addr.substr(0, slash));
}

std::string WaitingText(const std::string& org, const std::string& device, const std::string& tunnelAddr) {
  const std::string o = org.empty() ? std::string(kYourOrganization) : org;
  return fmt::format(
      "Enrolled in {} as {} ({}).\nAwaiting approval: an Owner, Admin or Network Admin of {} must approve this "
      "device.\nThe device connects by itself once it is approved. You can close this terminal.\n",
      o, device, TunnelIP(tunnelAddr), o);
}

bool PrintWaitingIfAwaiting(const Context& ctx, std::FILE* out, agentd::AgentClient& agent) {
  auto awaited = agent.AwaitedApproval(ctx);
  // A failed query is treated like no pending approval: nothing is printed and the caller gets
  // false.
  if (!awaited || !*awaited) return false;
  const agentd::PendingApproval& a = **awaited;
  std::fputs(WaitingText(a.organizationName, a.deviceName, a.tunnelAddress).c_str(), out);
  return true;
}

Error BesideDesktopAppError(std::string_view verb) {
  return Error(fmt::format(
      "the Veltrana desktop app is installed on this machine. Use the app, or remove it before {} the command line "
      "agent",
      verb));
}

// A failed check of the services is an error here, while DaemonAddrBesideDesktopApp and
// DaemonNotRunningHint take it as not installed, as they only choose an address or a hint.
Result<void> RefuseBesideDesktopApp(service::Manager& services, std::string_view verb) {
  auto installed = services.Exists(std::string(kDesktopAppService));
  if (!installed) return Fail(Wrap("could not check whether the Veltrana desktop app is installed", installed.error()));
  if (*installed) return Fail(BesideDesktopAppError(verb));
  return {};
}

std::string DaemonAddrBesideDesktopApp(service::Manager& services, const std::string& addr) {
  auto installed = services.Exists(std::string(kDesktopAppService));
  if (installed && *installed) return localapi::ProtectedPipeAddr(addr);
  return addr;
}

bool PipeExists(const std::string& path) {
  struct stat st {};
  // lstat looks at the path itself, so a link counts even when its target is gone. A failure other
  // than a missing path, such as denied access, counts as existing, because it does not prove
  // absence.
  if (lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

Result<std::string> DialAddrBesideDesktopApp(service::Manager& services, const std::string& addr) {
  std::string moved = DaemonAddrBesideDesktopApp(services, addr);
  if (moved != addr && moved.starts_with("npipe://") && !PipeExists(moved.substr(8)))
    return Fail(BesideDesktopAppError("using"));
  return moved;
}

Error DaemonNotRunningHint(service::Manager& services, const Error& dialErr) {
  auto installed = services.Exists(std::string(kDesktopAppService));
  if (installed && *installed) return BesideDesktopAppError("using");
  return Error(fmt::format(
      "cannot reach the Veltrana agent: {}\nIf it is not running, install and start it with:\nveltrana agent "
      "install\nveltrana agent start\n",
      dialErr.Message()));
}

}  // namespace vl::cli
