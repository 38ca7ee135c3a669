// `start`: brings the device onto the network and leaves it connected.
//
// Daemon mode (the default) works through the running agent:
//   Info ("already connected"?) -> [Stop when --profile] -> GetSettings
//   (interface guard) -> SetSettings -> Enroll (retry rule) -> Start ->
//   awaiting-approval text or "This device is now connected".
// Foreground mode (--foreground-mode) needs no agent: it writes the
// identity's settings file itself, signs in against the control server and
// runs the connect loop in this process until a stop signal.
#include <ifaddrs.h>
#include <sys/utsname.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>

#include "agent/cli/dial.h"
#include "api/netmap/netmap.h"
#include "os/service/service.h"
#include "platform/core/netaddr.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::cli {

using namespace std::chrono_literals;

// ---- checks ----

Result<std::vector<std::string>> HostInterfaceNames() {
  // getifaddrs returns one entry per address, so an interface with an IPv4 and an IPv6 address
  // shows up several times. The search before each insert keeps one copy, in the order first seen.
  // The names are copied into strings, because the C list they point into is freed before the
  // return.
  ifaddrs* list = nullptr;
  // errno is read at once, before another call can overwrite it. There is no list to free on this
  // path.
  if (getifaddrs(&list) != 0) return Fail(Error::FromErrno(errno, "getifaddrs"));
  std::vector<std::string> names;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next)
    if (i->ifa_name != nullptr && std::find(names.begin(), names.end(), i->ifa_name) == names.end())
      names.emplace_back(i->ifa_name);
  freeifaddrs(list);
  return names;
}

namespace {

constexpr std::string_view kExternalIPMap = "external-ip-map";

bool isValidIP(std::string_view text) { return IPAddr::Parse(text).has_value(); }

// 1: an IP address; 2: an interface name (with an error when no interface
// has it).
struct Element {
  // 0 is only the starting value: validateElement returns 1 or 2, and sets err only together with
  // 2.
  int kind = 0;
  std::optional<Error> err;
};

// The IP test comes first, so the host's interfaces are listed only for text that is not an
// address. When that listing itself fails, the part still counts as an interface name, with the
// failure as its error.
Element validateElement(const std::string& part) {
  if (isValidIP(part)) return {1, std::nullopt};
  auto names = HostInterfaceNames();
  if (!names) return {2, Error(fmt::format("could not list the network interfaces to check the name: {}", names.error()))};
  if (std::find(names->begin(), names->end(), part) != names->end()) return {2, std::nullopt};
  return {2, Error("this is not an IP address and no interface has that name")};
}

// Empty pieces are kept: n separators give n + 1 parts, so "a//b" becomes "a", "", "b", and an
// empty string gives one empty part. The result therefore has at least one element, which lets
// ValidateNATExternalIPs read parts[0] once it knows the size is 1.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    // With no separator left, npos as the length takes the rest of the string; the next line then
    // ends the loop.
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

}  // namespace

// Expects entries already split at commas by ExpandListFlag. The first bad entry ends the check,
// and an empty list passes. "IP/eth0" splits into two parts of kind 1 and 2 and passes when eth0
// exists on this host; "eth0/eth1" gives 2 and 2 and is refused, as is "IP/IP/eth0" with its three
// parts.
Result<void> ValidateNATExternalIPs(const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    // ExpandListFlag drops a flag value that is wholly empty, but "a,,b" still leaves an empty
    // entry in the middle, and that one is refused here.
    if (entry.empty())
      return Fail(fmt::format("every {} entry needs a value; an empty entry is not allowed", kExternalIPMap));
    const auto parts = split(entry, '/');
    if (parts.size() > 2)
      return Fail(fmt::format("{} entries look like IP, IP/IP or IP/interface; \"{}\" has too many \"/\" parts",
                              kExternalIPMap, entry));
    // An interface name is accepted only as half of a pair. A single part has to be an address, so
    // a lone "eth0" fails here even if the interface exists.
    if (parts.size() == 1 && !isValidIP(parts[0]))
      return Fail(
          fmt::format("{} entries look like IP, IP/IP or IP/interface; \"{}\" is not an IP address", kExternalIPMap, entry));
    // Starts again for every entry, and 0 matches neither kind, so the first part can't trip the
    // two-interfaces test below. Only a 2 that follows a 2 is refused.
    int previous = 0;
    for (const std::string& part : parts) {
      Element e = validateElement(part);
      if (e.err)
        return Fail(fmt::format(
            "{} entries look like IP, IP/IP or IP/interface; \"{}\" is neither an IP address nor the name of an "
            "interface on this device",
            kExternalIPMap, part));
      if (e.kind == 2 && previous == 2)
        return Fail(fmt::format("{} entries cannot name two interfaces; \"{}\" does", kExternalIPMap, entry));
      previous = e.kind;
    }
  }
  return {};
}

// The result has two layers: a failure means a bad label, while success may hold no list at all.
// No labels gives that empty optional, and SetupSetConfigReq then leaves dnsAliases alone.
// Otherwise the list comes back in punycode, not as typed.
Result<std::optional<std::vector<std::string>>> ValidateDnsLabels(const std::vector<std::string>& labels) {
  if (labels.empty()) return std::optional<std::vector<std::string>>{};
  auto v = netmap::ValidateDomains(labels);
  if (v.err) return Fail(fmt::format("the --extra-dns-labels value is not valid: {}", *v.err));
  return std::optional<std::vector<std::string>>(v.value.ToPunycodeList());
}

// Three outcomes have to stay apart. A flag that was not given yields no value, so the setting is
// left as it is. A flag given as "" yields the word "empty" as a marker for clearing. Anything
// else must parse as IP:port and is passed on unchanged. Typing the word empty does not parse as
// IP:port, so it can't be mistaken for the marker.
Result<std::optional<std::string>> ParseCustomDNSAddress(bool given, const std::string& value) {
  if (!given) return std::optional<std::string>{};
  if (value.empty()) return std::optional<std::string>("empty");
  if (!AddrPort::Parse(value)) return Fail(fmt::format("\"{}\" is not in IP:port form; pass \"\" to clear the setting", value));
  return std::optional<std::string>(value);
}

// The interface the agent already uses exists on the host too, so it has to be let through before
// the list is searched; otherwise repeating the current name would be refused. With inUse empty,
// because the agent could not tell, a requested name that exists on the host is refused.
Result<void> RefuseInterfaceInUse(const std::string& requested, const std::string& inUse) {
  if (requested == inUse) return {};
  auto names = HostInterfaceNames();
  if (!names) return Fail(Wrap("could not list the network interfaces", names.error()));
  if (std::find(names->begin(), names->end(), requested) == names->end()) return {};
  return Fail(fmt::format(
      "{} is already a network interface on this device, and Veltrana would replace it. Choose a name that no "
      "interface uses",
      requested));
}

// ---- request builders ----

namespace {

// The given-only rows of the device settings; none when no such flag was
// given.
std::optional<agentd::DeviceSettings> givenSettings(const StartInput& in) {
  // Works from whether a flag was given, not from its value, so a switch explicitly set to false
  // is sent while an absent one stays unset. With --block-inbound alone, the result holds
  // inboundBlocked and nothing else; with no flag from this list it stays empty.
  const StartFlags& s = in.start;
  auto given = [&](const char* name) { return in.given(name); };
  std::optional<agentd::DeviceSettings> out;
  // Creates the settings on first use and returns the same object afterwards. Calling emplace each
  // time would wipe the rows already filled in.
  auto make = [&]() -> agentd::DeviceSettings& { return out ? *out : out.emplace(); };
  if (given("enable-rosenpass")) make().postQuantumEnabled = s.enableRosenpass;
  if (given("rosenpass-permissive")) make().postQuantumFallback = s.rosenpassPermissive;
  if (given("allow-server-ssh")) make().sshConsoleAllowed = s.allowServerSSH;
  if (given("interface-name")) make().tunnelInterface = s.interfaceName;
  if (given("wireguard-port")) make().tunnelPort = static_cast<int64_t>(s.wireguardPort);
  if (given("network-monitor")) make().networkMonitorEnabled = s.networkMonitor;
  if (given("preshared-key")) make().sharedSecret = in.root.presharedKey;
  if (given("disable-auto-connect")) make().autoConnectDisabled = s.disableAutoConnect;
  // The parse result is used without looking at ok: both ways in, the option's check and its
  // binding in AddStartCommands, reject text that ParseDuration does not accept.
  if (given("dns-router-interval")) make().domainRefreshInterval = ParseDuration(s.dnsRouterInterval).value;
  // The same create-once pattern one level down. It goes through make(), so a single switch such
  // as --disable-dns brings both the outer settings and the nested switches into being.
  auto switches = [&]() -> agentd::NetworkSwitches& {
    auto& w = make().switches;
    return w ? *w : w.emplace();
  };
  if (given("disable-client-routes")) switches().clientRoutesDisabled = s.disableClientRoutes;
  if (given("disable-server-routes")) switches().routerRoleDisabled = s.disableServerRoutes;
  if (given("disable-dns")) switches().dnsDisabled = s.disableDNS;
  if (given("disable-firewall")) switches().filteringDisabled = s.disableFirewall;
  if (given("block-lan-access")) switches().lanAccessBlocked = s.blockLANAccess;
  if (given("block-inbound")) make().inboundBlocked = s.blockInbound;
  if (given("enable-lazy-connection")) make().onDemandEnabled = s.enableLazyConnection;
  return out;
}

// Fills the rows that the settings update and the enrollment request share, so a new setting added
// here or in givenSettings reaches both.
void setCommonRows(agentd::ConnectionRows& req, const StartInput& in, const std::optional<std::string>& resolver) {
  const StartFlags& s = in.start;
  req.controlUrl = in.root.managementURL;
  req.advertisedAddresses = s.externalIpMap;
  // An empty list looks the same whether the flag was absent or given as "". The separate clear
  // row tells the two apart: --external-ip-map "" expands to no entries but counts as given, so it
  // asks for the stored addresses to be removed.
  if (in.given("external-ip-map") && s.externalIpMap.empty()) req.clearAdvertisedAddresses = true;
  // The "empty" marker from ParseCustomDNSAddress is sent as it is; SetupConfig, in contrast,
  // turns it back into an empty string.
  if (resolver) req.resolverListenAddress = *resolver;
  req.ignoredInterfaces = s.extraIfaceBlacklist;
  if (in.given("extra-dns-labels") && s.extraDnsLabels.empty()) req.clearDnsAliases = true;
  req.settings = givenSettings(in);
}

}  // namespace

agentd::SettingsUpdate SetupSetConfigReq(const StartInput& in, const std::optional<std::string>& resolver,
                                         const std::string& identity, const std::string& user) {
  agentd::SettingsUpdate req;
  req.identityName = identity;
  req.osUser = user;
  setCommonRows(req, in, resolver);
  req.consoleUrl = in.root.adminURL;
  if (in.dnsLabels) req.dnsAliases = *in.dnsLabels;
  return req;
}

// Repeats the rows of SetupSetConfigReq on purpose of the flow in runInDaemonMode: when an agent
// does not take the settings update, the command goes on, and this request still carries them.
// identityName and osUser are left unset here, and doDaemonStart fills them in before sending.
agentd::EnrollRequest SetupLoginRequest(const StartInput& in, const std::string& enrollmentKey,
                                        const std::optional<std::string>& resolver) {
  agentd::EnrollRequest req;
  setCommonRows(req, in, resolver);
  req.dnsAliases = in.start.extraDnsLabels;
  req.deviceName = in.root.hostname;
  req.tenantId = in.start.tenant;
  req.approvalNote = in.root.approvalNote;
  req.enrollmentKey = enrollmentKey;
  return req;
}

// The counterpart of givenSettings for a settings file: the same given-only rule, but all fields
// sit flat in one struct and no switches are nested. Besides building the input it prints a line
// to out when --disable-auto-connect was given.
profiles::ConfigInput SetupConfig(const StartInput& in, const std::optional<std::string>& resolver,
                                  const std::string& configPath, std::FILE* out) {
  const StartFlags& s = in.start;
  auto given = [&](const char* name) { return in.given(name); };
  profiles::ConfigInput c;
  c.ConfigPath = configPath;
  c.ManagementURL = in.root.managementURL;
  if (given("external-ip-map")) c.NATExternalIPs = s.externalIpMap;
  // Undoes the marker: "empty" becomes an empty string, which clears the address, while an absent
  // resolver leaves the field unassigned.
  if (resolver) c.CustomDNSAddress = *resolver == "empty" ? std::string() : *resolver;
  c.ExtraIFaceBlackList = s.extraIfaceBlacklist;
  c.DNSLabels = in.dnsLabels;
  if (given("enable-rosenpass")) c.RosenpassEnabled = s.enableRosenpass;
  if (given("rosenpass-permissive")) c.RosenpassPermissive = s.rosenpassPermissive;
  if (given("allow-server-ssh")) c.ServerSSHAllowed = s.allowServerSSH;
  if (given("interface-name")) c.InterfaceName = s.interfaceName;
  if (given("wireguard-port")) c.WireguardPort = s.wireguardPort;
  if (given("network-monitor")) c.NetworkMonitor = s.networkMonitor;
  if (given("preshared-key")) c.PreSharedKey = in.root.presharedKey;
  if (given("disable-auto-connect")) {
    c.DisableAutoConnect = s.disableAutoConnect;
    std::fputs(s.disableAutoConnect
                   ? "Auto connect is off. The agent stays disconnected when the service starts.\n"
                   : "Auto connect is on. The agent connects on its own when the service starts.\n",
               out);
  }
  if (given("dns-router-interval")) c.DNSRouteInterval = ParseDuration(s.dnsRouterInterval).value;
  if (given("disable-client-routes")) c.DisableClientRoutes = s.disableClientRoutes;
  if (given("disable-server-routes")) c.DisableServerRoutes = s.disableServerRoutes;
  if (given("disable-dns")) c.DisableDNS = s.disableDNS;
  if (given("disable-firewall")) c.DisableFirewall = s.disableFirewall;
  if (given("block-lan-access")) c.BlockLANAccess = s.blockLANAccess;
  if (given("block-inbound")) c.BlockInbound = s.blockInbound;
  if (given("enable-lazy-connection")) c.LazyConnectionEnabled = s.enableLazyConnection;
  return c;
}

}  // namespace vl::cli

// ---- the command ----

namespace vl::cli {

namespace {

constexpr std::string_view kSystemName = "linux";

Result<std::string> currentUser() {
  auto u = profiles::CurrentUserName();
  if (!u) return Fail(fmt::format("get current user: {}", u.error()));
  return u;
}

// The lookup function holds a reference to t, so the returned StartInput must not outlive the
// tree.
StartInput inputOf(Tree& t, std::optional<std::vector<std::string>> labels) {
  return StartInput{t.flags, t.start, [&t](const std::string& name) { return t.Changed(name); }, std::move(labels)};
}

// Expects the settings to have been offered to the agent already. An empty enrollment key is a
// normal result here, and it is tested for before the key-related notice. The connection is
// started last, after any interactive sign-in has finished.
Result<void> doDaemonStart(Tree& t, const Context& ctx, agentd::AgentClient& agent,
                           const profiles::ProfileManager& manager, const profiles::Profile& profile,
                           const std::string& user, const std::optional<std::string>& resolver,
                           const std::optional<std::vector<std::string>>& labels, std::FILE* out) {
  auto key = GetEnrollmentKey(t.flags);
  if (!key) return Fail(fmt::format("get enrollment key: {}", key.error()));
  agentd::EnrollRequest req = SetupLoginRequest(inputOf(t, labels), *key, resolver);
  req.identityName = profile.Name;
  req.osUser = user;
  // The lambda is called on the spot to limit the notice's lifetime: it is destroyed when
  // enrollment ends, before the lines below print or start an interactive sign-in.
  auto outcome = [&] {
    WaitNotice notice("Signing in to the Veltrana service");
    return EnrollWithRetry([&] { return agent.Enroll(ctx, req); });
  }();
  if (!outcome) return Fail(outcome.error());
  // A refusal arrives inside a successful outcome, apart from a failed call, so both have to be
  // checked before answer is read.
  if (outcome->refused) return Fail(SignInRefusal(*outcome->refused, *key, profile.Name, t.start.tenant));
  const agentd::EnrollAnswer& answer = outcome->answer;
  if (answer.alreadyEnrolled && !key->empty()) PrintAlreadySignedIn(out, true);
  ForgetAccountOfKeyEnrollment(manager, profile.Name, *key, answer);
  if (answer.signInRequired) {
    if (auto r = HandleSSOLogin(t, ctx, answer, agent, manager, true, out); !r)
      return Fail(Wrap("sso login failed", r.error()));
  }
  // This notice lives until the function returns, so it covers the Start call and is gone before
  // the caller prints the result.
  WaitNotice notice("Connecting to your network");
  if (auto r = agent.Start(ctx, profile.Name, user); !r) return Fail(UpCallError(r.error()));
  return {};
}

// Runs after runStart has validated the flags and switched the identity. profileGiven decides what
// happens on an agent that is already connected.
Result<void> runInDaemonMode(Tree& t, const Context& ctx, const profiles::ProfileManager& manager,
                             const profiles::Profile& profile, bool profileGiven,
                             const std::optional<std::vector<std::string>>& labels, std::FILE* out) {
  // Parsed before the agent is opened, so a malformed address ends the command without contacting
  // it.
  auto resolver = ParseCustomDNSAddress(t.Changed("dns-resolver-address"), t.start.dnsResolverAddress);
  if (!resolver) return Fail(fmt::format("the --dns-resolver-address value is not usable: {}", resolver.error()));
  auto opened = OpenAgent(t, ctx);
  if (!opened) return Fail(opened.error());
  // Only a reference into opened, which owns the client and so has to stay alive until the
  // function ends.
  agentd::AgentClient& agent = **opened;

  auto state = agent.State(ctx);
  if (!state) return Fail(fmt::format("could not ask the agent for its status: {}", state.error()));
  if (*state == "Connected") {
    // Without --profile the command succeeds here, before SetSettings, so other flags on the same
    // command line are not sent to a connected agent. The key is read just to choose the extra
    // message, and a failure to read it is ignored.
    if (!profileGiven) {
      std::fputs("This device is already connected\n", out);
      auto key = GetEnrollmentKey(t.flags);
      if (key && !key->empty()) PrintAlreadySignedIn(out, true);
      return {};
    }
    // With --profile the connection is ended even if it already belongs to that identity, so that
    // the enrollment and start below begin from a stopped agent.
    if (auto r = agent.Stop(ctx); !r) {
      logging::Error("stop the connection: {}", r.error());
      return Fail(r.error());
    }
  }
  auto user = currentUser();
  if (!user) return Fail(user.error());

  if (t.Changed("interface-name")) {
    // Stays empty when the agent can't be asked. That is only logged, and RefuseInterfaceInUse
    // then rejects a name that exists on the host.
    std::string inUse;
    if (auto got = agent.TunnelInterface(ctx, *user, profile.Name); !got) {
      logging::Warn("could not read the interface the agent uses: {}", got.error());
    } else {
      inUse = *got;
    }
    if (auto r = RefuseInterfaceInUse(t.start.interfaceName, inUse); !r) return r;
  }

  const agentd::SettingsUpdate set = SetupSetConfigReq(inputOf(t, labels), *resolver, profile.Name, *user);
  if (auto r = agent.SetSettings(ctx, set); !r) {
    // Only Unavailable is tolerated. An error with another code, or with no RPC status at all,
    // ends the command before enrollment.
    auto st = FindRpcStatus(r.error());
    if (!st || st->code != RpcCode::Unavailable) return Fail(DaemonCallError("save settings in the daemon", r.error()));
    // Log lines stay off a command's terminal, so the warning is printed too.
    logging::Warn("the running agent does not accept a settings update");
    std::fputs("Warning: the running agent does not accept a settings update\n", stderr);
  }

  if (auto r = doDaemonStart(t, ctx, agent, manager, profile, *user, *resolver, labels, out); !r) {
    // An error that carries guidance is returned as that guidance alone, without the "daemon start
    // failed" prefix that the others get.
    if (auto g = FindGuidance(r.error())) return Fail(*g);
    return Fail(fmt::format("daemon start failed: {}", r.error()));
  }
  // A device that still awaits approval counts as success, but must not be reported as connected.
  if (PrintWaitingIfAwaiting(ctx, out, agent)) return {};
  std::fputs("This device is now connected\n", out);
  return {};
}

// The order matters: environment values are bound first, then lists are split, then values are
// checked, and only then is an identity switched. A bad external address, DNS label or interface
// name therefore fails before the active identity changes.
Result<void> runStart(Tree& t, Command& cmd, std::FILE* out) {
  auto services = service::Detect();
  if (auto r = RefuseBesideDesktopApp(*services, "using"); !r) return r;
  // Runs before the environment is bound, so it sees the flags as the command line left them.
  if (auto r = RefuseEmptyEnrollmentKey(t); !r) return r;
  SetFlagsFromEnvVars(t, *t.root_);
  SetFlagsFromEnvVars(t, cmd);
  // Has to follow both binding calls, so that lists from the environment are split too, and come
  // before the validators, which expect single entries.
  for (auto* l : {&t.start.extraIfaceBlacklist, &t.start.extraDnsLabels, &t.start.externalIpMap})
    *l = ExpandListFlag(*l);
  // The stop signals go to the watcher of the foreground connection; block
  // them before any thread starts.
  if (t.start.foreground) BlockStopSignals();
  if (auto r = CheckApprovalNote(t.flags.approvalNote); !r) return r;
  // In the foreground this process is the agent, and its log is what it
  // shows.
  if (auto r = t.start.foreground ? logging::InitLog(t.flags.logLevel, {"console"}) : InitCommandLog(t); !r)
    return Fail(fmt::format("failed initializing log {}", r.error()));
  if (auto r = ValidateNATExternalIPs(t.start.externalIpMap); !r) return r;
  auto labels = ValidateDnsLabels(t.start.extraDnsLabels);
  if (!labels) return Fail(labels.error());
  if (t.Changed("interface-name"))
    if (auto r = CheckInterfaceName(kSystemName, t.start.interfaceName); !r) return r;

  const Context ctx = StartContext(Context::Background(), t.flags.hostname);
  profiles::ProfileManager manager;
  auto user = currentUser();
  if (!user) return Fail(user.error());
  // The agent switches first; if it refuses, the local active profile stays as it was.
  // GetActiveProfile below runs after both, so it returns the identity just chosen.
  if (!t.start.profile.empty()) {
    if (auto r = SwitchProfile(t, ctx, t.start.profile, *user); !r)
      return Fail(fmt::format("the agent could not switch identity: {}", r.error()));
    if (auto r = manager.SwitchProfile(t.start.profile); !r)
      return Fail(fmt::format("could not switch identity: {}", r.error()));
  }
  auto profile = manager.GetActiveProfile();
  if (!profile) return Fail(profile.error());
  if (t.start.foreground) return RunInForegroundMode(t, ctx, *profile, *labels, out);
  return runInDaemonMode(t, ctx, manager, *profile, !t.start.profile.empty(), *labels, out);
}

// A list flag keeps each occurrence as typed; the variable binding of the
// environment does the same, and Expand splits them.
Binding rawListBinding(const std::string& name, CLI::Option* opt, std::vector<std::string>& var) {
  // With given false the old contents are dropped and v becomes the first element; with given true
  // v is appended. The list is captured by reference, so it must outlive the binding.
  return {name, opt, [&var](const std::string& v, bool given) -> Result<void> {
            if (!given) var.clear();
            var.push_back(v);
            return {};
          }};
}

}  // namespace

// Splits each occurrence at commas and joins the pieces in order: "a,b" followed by "c" gives a,
// b, c. Spaces are not trimmed, so "a, b" yields " b" as its second entry.
std::vector<std::string> ExpandListFlag(const std::vector<std::string>& occurrences) {
  std::vector<std::string> out;
  for (const std::string& o : occurrences) {
    // Without this skip, split would turn "" into one empty entry, and the list would no longer be
    // empty, which is what setCommonRows looks for when a flag is used to clear a setting.
    if (o.empty()) continue;
    for (auto& e : split(o, ',')) out.push_back(std::move(e));
  }
  return out;
}

// Registers each flag twice: as a CLI11 option for the command line, and as a binding under the
// same name for SetFlagsFromEnvVars. The name in the binding is also the one passed to given() in
// the request builders, so a rename has to be made in all of these places.
void AddStartCommands(Tree& t) {
  Command start;
  start.name = "start";
  start.use = "start";
  start.shortHelp = "Connect this device and keep it connected";
  Command& cmd = t.Add(t.root_, std::move(start));
  StartFlags& f = t.start;
  auto& b = t.bindings[&cmd];
  CLI::App& a = *cmd.app;

  auto sw = [&](const std::string& names, const std::string& name, bool& var, const std::string& help, bool hidden) {
    CLI::Option* o = a.add_flag(names, var, help);
    // In CLI11 an empty group name hides an option from the help text; it is still parsed.
    if (hidden) o->group("");
    b.push_back(SwitchBinding(name, o, var));
  };
  auto text = [&](const std::string& names, const std::string& name, std::string& var, const std::string& help,
                  bool hidden) {
    CLI::Option* o = a.add_option(names, var, help);
    if (hidden) o->group("");
    b.push_back(TextBinding(name, o, var));
    return o;
  };
  // Each occurrence as typed; runStart splits them once the environment is
  // bound.
  auto list = [&](const std::string& name, std::vector<std::string>& raw, const std::string& help) {
    // A vector option in CLI11 would otherwise also take the arguments that follow it. This limits
    // it to one value per occurrence, so the flag has to be repeated or given a comma separated
    // value.
    CLI::Option* o = a.add_option("--" + name, raw, help)->allow_extra_args(false)->group("");
    b.push_back(rawListBinding(name, o, raw));
  };

  sw("-F,--foreground-mode", "foreground-mode", f.foreground,
     "Connect from this terminal and keep running here, without the background agent", true);
  text("--interface-name", "interface-name", f.interfaceName, "Name of the WireGuard interface", true);
  {
    // Five digits at most and nothing but digits, so std::stoul can neither throw nor overflow.
    // "65535" passes, "65536" fails the range test, "123456" fails on length, and a sign or space
    // is refused. "0" is accepted.
    auto parsePort = [](const std::string& v) -> std::optional<uint16_t> {
      if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
      const unsigned long n = std::stoul(v);
      if (n > 65535) return std::nullopt;
      return static_cast<uint16_t>(n);
    };
    // No variable is bound to this option, so CLI11 does no conversion of its own: check supplies
    // the error text and each stores the number.
    CLI::Option* o = a.add_option("--wireguard-port", "UDP port the tunnel listens on")
                         ->type_name("uint16")
                         ->check([parsePort](const std::string& v) -> std::string {
                           if (parsePort(v)) return "";
                           return fmt::format("invalid argument {} for \"--wireguard-port\" flag: not a port number",
                                              Quote(v));
                         })
                         ->each([&f, parsePort](const std::string& v) {
                           if (auto p = parsePort(v)) f.wireguardPort = *p;
                         })
                         ->group("");
    // Values from the environment do not pass through the option's check, so the same parser is
    // applied again here.
    b.push_back({"wireguard-port", o, [&f, parsePort](const std::string& v, bool) -> Result<void> {
                   auto p = parsePort(v);
                   if (!p) return Fail(fmt::format("invalid argument {}: not a port number", Quote(v)));
                   f.wireguardPort = *p;
                   return {};
                 }});
  }
  sw("-N,--network-monitor", "network-monitor", f.networkMonitor,
     "Reconnect after a network change; on by default for Windows and macOS, off elsewhere", true);
  list("extra-iface-blacklist", f.extraIfaceBlacklist,
       "Interfaces to leave out when the agent looks for addresses to connect on (comma separated)");
  {
    CLI::Option* o = text("--dns-router-interval", "dns-router-interval", f.dnsRouterInterval,
                          "How often the addresses behind domain routes are refreshed", true);
    o->check([](const std::string& v) -> std::string {
      auto d = ParseDuration(v);
      if (d.ok) return "";
      return fmt::format("invalid argument {} for \"--dns-router-interval\" flag: {}", Quote(v), d.error);
    });
    // b.back() is the binding that text() has just pushed, so this must stay ahead of the next
    // flag registration. It replaces the plain text setter with one that checks the duration, and
    // stores the text itself, which the request builders parse again later.
    b.back().set = [&f](const std::string& v, bool) -> Result<void> {
      if (auto d = ParseDuration(v); !d.ok) return Fail(d.error);
      f.dnsRouterInterval = v;
      return {};
    };
  }
  list("extra-dns-labels", f.extraDnsLabels,
       "Up to 32 extra DNS labels for this device, comma separated (\"\" clears them)");
  list("external-ip-map", f.externalIpMap,
       "External addresses to advertise, as comma separated public-ip, public-ip/local-ip or public-ip/interface "
       "entries (\"\" clears them)");
  text("--dns-resolver-address", "dns-resolver-address", f.dnsResolverAddress,
       "Fixed IP:port for the agent DNS resolver; \"\" lets the agent choose", true);
  sw("--enable-rosenpass", "enable-rosenpass", f.enableRosenpass,
     "[Experimental] Protect connections with the Rosenpass post-quantum key exchange", false);
  sw("--rosenpass-permissive", "rosenpass-permissive", f.rosenpassPermissive,
     "[Experimental] With --enable-rosenpass, still accept plain WireGuard connections from devices that do not use "
     "Rosenpass",
     false);
  sw("--allow-server-ssh", "allow-server-ssh", f.allowServerSSH,
     "Let other devices on your network open an SSH session to this one", false);
  sw("--disable-auto-connect", "disable-auto-connect", f.disableAutoConnect,
     "Skip the automatic connection when this device starts", false);
  sw("--enable-lazy-connection", "enable-lazy-connection", f.enableLazyConnection,
     "[Experimental] Open a connection to a device only when traffic for it appears. The control plane can override "
     "this setting",
     true);
  sw("--disable-client-routes", "disable-client-routes", f.disableClientRoutes,
     "Do not route this device's traffic through networks published to it", false);
  sw("--disable-server-routes", "disable-server-routes", f.disableServerRoutes,
     "Do not let this device act as a router for other devices", false);
  sw("--disable-dns", "disable-dns", f.disableDNS, "Leave this device's DNS settings untouched", false);
  sw("--disable-firewall", "disable-firewall", f.disableFirewall, "Leave this device's firewall rules untouched",
     false);
  sw("--block-lan-access", "block-lan-access", f.blockLANAccess,
     "Stop routed traffic from reaching this device's local network when it serves as a router or exit node", false);
  sw("--block-inbound", "block-inbound", f.blockInbound,
     "Refuse all inbound connections to this device and to networks it routes.\nThis overrides the access rules "
     "your administrator has set.",
     false);
  AddSharedSignInFlags(t, cmd);

  // The handler keeps a reference to the tree and reads its flags when the command runs, not at
  // registration, so the tree has to outlive the command.
  cmd.run = [&t](Command& c, const std::vector<std::string>&) -> Result<void> {
    return runStart(t, c, stdout);
  };
  AddEnrollCommand(t);
}

}  // namespace vl::cli
