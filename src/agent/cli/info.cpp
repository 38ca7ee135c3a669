// The command info: asks the agent for its full status and prints it as a
// guidance text, the tunnel address alone, the short summary, the full
// detail, JSON or YAML, optionally limited to some devices.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "agent/cli/dial.h"
#include "agent/cli/internal.h"
#include "agent/diagnose/redact/redact.h"
#include "agent/profiles/profiles.h"
#include "agent/statusview/statusview.h"
#include "platform/buildinfo/buildinfo.h"
#include "platform/core/netaddr.h"
#include "platform/core/text.h"

namespace vl::cli {

namespace {

// The flags of info; not read from the environment.
struct InfoFlags {
  // At most one of these four is set by the command line. With none set, the short summary is
  // printed, unless a filter turns detail on.
  bool detail = false;
  bool json = false;
  bool yaml = false;
  bool ipv4 = false;
  std::vector<std::string> filterByIPs;
  std::vector<std::string> filterByNames;
  std::string filterByStatus;
  std::string filterByConnectionType;
  // Filled by parseFilters.
  std::set<std::string> ipSet;
  // Holds the names in lower case, while filterByNames keeps them as typed; both are handed to the
  // status view.
  std::set<std::string> nameSet;
};

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can have for bytes above 127.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Checks the filters, fills the two sets and selects the full detail when
// a filter is given without an output form.
Result<void> parseFilters(InfoFlags& f) {
  // An explicit output form is left alone. The flag --ipv4 is not looked at: detail may then be
  // set too, but printInfo handles --ipv4 first and returns.
  auto selectDetail = [&f] {
    if (!f.detail && !f.json && !f.yaml) f.detail = true;
  };
  // The comparison ignores case, so "Connected" is accepted, while the message quotes what the
  // user typed. An empty value means no filter.
  const std::string status = lower(f.filterByStatus);
  if (!status.empty()) {
    if (status != "idle" && status != "connecting" && status != "connected")
      return Fail(fmt::format("\"{}\" is not a connection status; use connected, connecting or idle", f.filterByStatus));
    selectDetail();
  }
  for (const auto& ip : f.filterByIPs) {
    if (auto a = IPAddr::Parse(ip); !a)
      return Fail(fmt::format("\"{}\" in --filter-by-ips is not an IP address ({})", ip, a.error().Message()));
    f.ipSet.insert(ip);
  }
  if (!f.filterByIPs.empty()) selectDetail();
  // Names are not validated, only put in lower case, so "WEB" is stored as "web".
  for (const auto& name : f.filterByNames) f.nameSet.insert(lower(name));
  if (!f.filterByNames.empty()) selectDetail();
  const std::string kind = lower(f.filterByConnectionType);
  if (!kind.empty()) {
    if (kind != "p2p" && kind != "relayed")
      return Fail(fmt::format("\"{}\" is not a connection type; use P2P or Relayed", f.filterByConnectionType));
    selectDetail();
  }
  return {};
}

// The address part of "address/length"; empty when the text is no prefix
// (no tunnel yet).
std::string parseInterfaceIP(const std::string& tunnelAddr) {
  auto p = Prefix::Parse(tunnelAddr);
  if (!p) return {};
  return p->Addr().String();
}

// The address is extra information, so a profile without a readable state gives an empty text and
// not an error.
std::string signedInEmail(const profiles::ProfileManager& pm, const std::string& name) {
  if (name.empty()) return {};
  auto st = pm.GetProfileState(name);
  if (!st) return {};
  return st->Email;
}

// The order of the early returns decides what wins: missing sign-in, then rejection, then --ipv4,
// then the chosen output form. Only a failed JSON or YAML conversion makes this function fail.
Result<void> printInfo(Tree& t, const InfoFlags& f, const agentd::FullStatus& resp) {
  const std::string& state = resp.state;
  // Checked before the output flags, so even --json and --ipv4 print this text when the device is
  // not signed in, and the command still succeeds.
  if (state == "NeedsLogin" || state == "LoginFailed" || state == "SessionExpired") {
    std::printf(
        "This device is not signed in (%s).\n\nSign in through the browser:\n\n  veltrana start\n\n"
        "On a server or CI machine with no browser, use an enrollment key from the\nadmin console instead:\n\n"
        "  veltrana start --enrollment-key <ENROLLMENT_KEY>\n\nMore info: %s\n\n",
        state.c_str(), buildinfo::EnrollmentKeysDocsURL().c_str());
    return {};
  }
  if (state == "DeviceRejected") {
    // The organization and the reason are text from the agent's answer. Control characters are
    // escaped so that they cannot steer the terminal or fake extra lines: an escape byte is shown
    // as the four characters \x1b.
    const std::string org = EscapeControls(resp.removedFromOrganization);
    std::printf("%s\n\n",
                NotApprovedText(org.empty() ? "your organization" : org, EscapeControls(resp.rejectionReason)).c_str());
    return {};
  }
  if (f.ipv4) {
    const std::string ip = parseInterfaceIP(resp.tunnelAddress);
    // Without a tunnel address nothing is printed and the command succeeds, so a script gets empty
    // output instead of a message.
    if (!ip.empty()) std::printf("%s\n", ip.c_str());
    return {};
  }
  profiles::ProfileManager pm;
  auto active = pm.GetActiveProfile();
  // If the active profile cannot be read, the status is still shown, under the name "default".
  const std::string profile = active ? active->Name : std::string("default");
  statusview::Filters filters{f.filterByStatus, f.filterByNames, f.nameSet, f.ipSet, f.filterByConnectionType};
  // Stays null without --anonymize, and the conversion below receives that null pointer. It is
  // declared out here so that it is still alive during the conversion.
  std::unique_ptr<statusview::Anonymizer> anonymizer;
  if (t.flags.anonymize) anonymizer = NewStatusAnonymizer();
  statusview::OutputOverview o = statusview::ConvertToStatusOutputOverview(resp.answer.get(), anonymizer.get(), filters, profile);
  // The email is filled in after the conversion and so does not pass through the anonymizer; that
  // is why it is left out when --anonymize is set.
  if (!t.flags.anonymize) o.AccountEmail = signedInEmail(pm, profile);
  std::string out;
  if (f.detail) {
    out = statusview::ParseToFullDetailSummary(o);
  } else if (f.json) {
    auto j = statusview::ParseToJSON(o);
    if (!j) return Fail(j.error());
    out = std::move(*j);
  } else if (f.yaml) {
    auto y = statusview::ParseToYAML(o);
    if (!y) return Fail(y.error());
    out = std::move(*y);
  } else {
    // The filters do not lead here: parseFilters has already selected detail when one was given
    // without an output form.
    out = statusview::ParseGeneralSummary(o, false, false, false);
  }
  // Writes by length and not through a format string, so a percent sign in a device name is
  // printed as it is.
  std::fwrite(out.data(), 1, out.size(), stdout);
  return {};
}

// The filters are checked before the log is opened and the agent is asked, so a wrong value costs
// no request. Only the root's flags are read from the environment.
Result<void> infoFunc(Tree& t, InfoFlags& f) {
  SetFlagsFromEnvVars(t, *t.root_);
  if (auto r = parseFilters(f); !r) return r;
  if (auto r = InitCommandLog(t); !r)
    return Fail(fmt::format("failed initializing log {}", r.error()));
  auto resp = GetStatus(t, Context::Background());
  if (!resp) return Fail(resp.error());
  return printInfo(t, f, *resp);
}

}  // namespace

// Opens a client for this one request. A failed request is reported with the text from RpcMessage,
// for example "status failed: connection state broken".
Result<agentd::FullStatus> GetStatus(Tree& t, const Context& ctx) {
  auto agent = OpenAgent(t, ctx);
  if (!agent) return Fail(agent.error());
  // The channel closes when the last reference to it goes, on every way out.
  auto status = (*agent)->Status(ctx);
  if (!status) return Fail(fmt::format("status failed: {}", RpcMessage(status.error())));
  return status;
}

namespace {

// Adapter that lets the status view use the redaction code through its own interface. All five
// calls go to the same member, so one output is treated by one anonymizer from start to end.
class StatusAnonymizer final : public statusview::Anonymizer {
 public:
  std::string AnonymizeIPString(std::string_view t) override { return a_.AnonymizeIPString(t); }
  std::string AnonymizeDomain(std::string_view t) override { return a_.AnonymizeDomain(t); }
  std::string AnonymizeURI(std::string_view t) override { return a_.AnonymizeURI(t); }
  std::string AnonymizeRoute(std::string_view t) override { return a_.AnonymizeRoute(t); }
  std::string AnonymizeString(std::string_view t) override { return a_.AnonymizeString(t); }

 private:
  diagnose::redact::Anonymizer a_;
};

}  // namespace

// The class above is local to this source, so callers get it only through the interface and own
// the result.
std::unique_ptr<statusview::Anonymizer> NewStatusAnonymizer() { return std::make_unique<StatusAnonymizer>(); }

void AddInfoCommand(Tree& t) {
  // The options below write into these fields and the handler reads them after this function has
  // returned. The handler's shared copy keeps them alive until then.
  auto flags = std::make_shared<InfoFlags>();
  Command info;
  info.name = "info";
  info.use = "info";
  info.shortHelp = "Show whether this device is connected, and to what";
  info.run = [&t, flags](Command&, const std::vector<std::string>&) { return infoFunc(t, *flags); };
  Command& cmd = t.Add(t.root_, std::move(info));
  // The parser object is taken from the command returned by Add, not from the local one, which has
  // been moved from.
  CLI::App& a = *cmd.app;
  CLI::Option* detail =
      a.add_flag("-d,--detail", flags->detail, "Show every device and the details of each connection, as text");
  CLI::Option* json = a.add_flag("--json", flags->json, "Print the full status as JSON");
  CLI::Option* yaml = a.add_flag("--yaml", flags->yaml, "Print the full status as YAML");
  CLI::Option* ipv4 = a.add_flag("--ipv4", flags->ipv4, "Print only the IPv4 address of this device");
  const std::vector<CLI::Option*> exclusive = {detail, json, yaml, ipv4};
  // Sets the exclusion in both directions: four options give 12 pairs. The comparison skips an
  // option paired with itself, which CLI11 does not accept.
  for (CLI::Option* x : exclusive)
    for (CLI::Option* y : exclusive)
      if (x != y) x->excludes(y);
  // With the delimiter, "a,b" arrives as two entries. Whether each entry is an address is checked
  // later, in parseFilters.
  a.add_option("--filter-by-ips", flags->filterByIPs,
               "Show only the devices with these IP addresses (comma separated)")
      ->delimiter(',');
  a.add_option("--filter-by-names", flags->filterByNames,
               "Show only the devices whose DNS name starts with one of these values (comma separated)")
      ->delimiter(',');
  // The parser accepts any text here; parseFilters refuses values outside the three states.
  a.add_option("--filter-by-status", flags->filterByStatus,
               "Show only devices in this state: idle, connecting or connected");
  a.add_option("--filter-by-connection-type", flags->filterByConnectionType,
               "Show only devices reached directly (P2P) or through a relay (Relayed)");
}

}  // namespace vl::cli
