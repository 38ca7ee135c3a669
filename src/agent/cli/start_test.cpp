// `start` without an agent: its flags as the parser reads them, the three
// request builders and the checks of its values.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <set>
#include <utility>

#include "agent/cli/internal.h"

namespace vl::cli {
namespace {

// A tree whose command line was `veltrana start <args>`.
struct Parsed {
  // Declared before t because members are initialised in this order and the tree is built from
  // deps.
  Deps deps;
  std::unique_ptr<Tree> t;
  // Runs the real parser on the arguments, so a bad value throws CLI::ParseError out of the
  // constructor. ParserRulesAndHelp relies on that.
  explicit Parsed(std::vector<std::string> args) : t(std::make_unique<Tree>(deps)) {
    args.insert(args.begin(), {"veltrana", "start"});
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not be changed or resized until the
    // parse is over.
    for (auto& a : args) argv.push_back(a.data());
    t->app->parse(static_cast<int>(argv.size()), argv.data());
    for (auto* l : {&t->start.extraIfaceBlacklist, &t->start.extraDnsLabels, &t->start.externalIpMap})
      *l = ExpandListFlag(*l);
  }
  StartInput Input() {
    // Labels that do not pass the check mark the test as failed but do not end it. The input then
    // carries no checked labels.
    auto labels = ValidateDnsLabels(t->start.extraDnsLabels);
    EXPECT_TRUE(labels.has_value());
    // The callback holds this, so the returned input must not be used after its Parsed is gone.
    return StartInput{t->flags, t->start, [this](const std::string& n) { return t->Changed(n); },
                      labels ? *labels : std::nullopt};
  }
};

TEST(StartFlags, ParserRulesAndHelp) {
  Parsed lists({"--external-ip-map", "1.2.3.4,5.6.7.8/eth0", "--external-ip-map", "9.9.9.9",
                "--extra-iface-blacklist", "", "--extra-dns-labels", "a,"});
  EXPECT_EQ(lists.t->start.externalIpMap, (std::vector<std::string>{"1.2.3.4", "5.6.7.8/eth0", "9.9.9.9"}));
  EXPECT_TRUE(lists.t->start.extraIfaceBlacklist.empty()) << "given empty: an empty list";
  // An empty list alone looks the same as a flag that was not given. Changed tells the two apart.
  EXPECT_TRUE(lists.t->Changed("extra-iface-blacklist"));
  EXPECT_EQ(lists.t->start.extraDnsLabels, (std::vector<std::string>{"a", ""})) << "a trailing comma is an entry";

  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--wireguard-port", "70000"}, {"--wireguard-port", "-1"}, {"--dns-router-interval", "soon"}}) {
    // The first two lie outside the port range that ends at 65535, and the third is not a
    // duration.
    EXPECT_THROW(Parsed{bad}, CLI::ParseError) << bad[0] << " " << bad[1];
  }
  // -N and -c are accepted here although the help checked below does not list --network-monitor or
  // --config.
  Parsed shorts({"-F", "-N", "--profile", "work", "-c", "/old/config.json"});
  EXPECT_TRUE(shorts.t->start.foreground);
  EXPECT_TRUE(shorts.t->start.networkMonitor);
  EXPECT_EQ(shorts.t->start.profile, "work");

  Command* start = nullptr;
  for (Command* c : shorts.t->Root().children)
    if (c->name == "start") start = c;
  // Fatal, because the next line dereferences the pointer.
  ASSERT_NE(start, nullptr);
  const std::string help = HelpText(*shorts.t, *start);
  for (const char* shown : {"--enable-rosenpass", "--block-inbound", "--profile", "--tenant", "--no-browser",
                            "--disable-dns", "--allow-server-ssh"})
    EXPECT_NE(help.find(shown), std::string::npos) << shown;
  // The search is for plain text, so a listed flag that merely begins with one of these names
  // would fail the check too.
  for (const char* hidden : {"--foreground-mode", "--interface-name", "--wireguard-port", "--network-monitor",
                             "--extra-iface-blacklist", "--dns-router-interval", "--extra-dns-labels",
                             "--external-ip-map", "--dns-resolver-address", "--enable-lazy-connection", "--config"})
    EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
}

TEST(StartBuilders, NothingGivenFillsOnlyTheAlwaysRows) {
  // None of these flags belongs to the device settings, so both requests must leave that block
  // out.
  Parsed p({"--management-url", "https://ctl.example:443", "--admin-url", "https://console.example",
            "--hostname", "box", "--tenant", "t1", "--approval-note", "hi", "--enrollment-key", "k"});
  auto in = p.Input();
  auto set = SetupSetConfigReq(in, std::nullopt, "work", "alice");
  EXPECT_EQ(set.identityName, "work");
  EXPECT_EQ(set.osUser, "alice");
  EXPECT_EQ(set.controlUrl, "https://ctl.example:443");
  EXPECT_EQ(set.consoleUrl, "https://console.example");
  // Unset as a whole, which is different from a block that is present with nothing in it.
  EXPECT_FALSE(set.settings.has_value());
  // The clear marks stay off when the list flags are not given, so an untouched list is not
  // mistaken for one to be emptied.
  EXPECT_FALSE(set.clearAdvertisedAddresses);
  EXPECT_FALSE(set.clearDnsAliases);
  EXPECT_TRUE(set.resolverListenAddress.empty());

  auto login = SetupLoginRequest(in, "k", std::nullopt);
  EXPECT_EQ(login.enrollmentKey, "k");
  EXPECT_EQ(login.controlUrl, "https://ctl.example:443");
  EXPECT_EQ(login.deviceName, "box");
  EXPECT_EQ(login.tenantId, "t1");
  EXPECT_EQ(login.approvalNote, "hi");
  EXPECT_FALSE(login.settings.has_value());
  // The builder leaves askApprovalAgain off. In daemon mode the enroll command is expected to send
  // it switched on.
  EXPECT_FALSE(login.askApprovalAgain || login.browseTenants || login.organizationSwitch);
  EXPECT_FALSE(login.identityName || login.osUser) << "set by the caller";

  // Stands in for the output stream. A position of 0 after the call means that nothing was
  // printed.
  std::FILE* out = std::tmpfile();
  auto cfg = SetupConfig(in, std::nullopt, "/s/work.json", out);
  EXPECT_EQ(std::ftell(out), 0) << "no auto-connect line without the flag";
  std::fclose(out);
  EXPECT_EQ(cfg.ConfigPath, "/s/work.json");
  EXPECT_EQ(cfg.ManagementURL, "https://ctl.example:443");
  // --admin-url was given and reaches the settings request as consoleUrl, but it is not copied
  // into this config.
  EXPECT_TRUE(cfg.AdminURL.empty());
  // Each of these is optional and has to be without a value, not merely false or zero.
  EXPECT_FALSE(cfg.NATExternalIPs || cfg.DNSLabels || cfg.CustomDNSAddress || cfg.InterfaceName ||
               cfg.WireguardPort || cfg.NetworkMonitor || cfg.PreSharedKey || cfg.DisableAutoConnect ||
               cfg.DNSRouteInterval || cfg.DisableDNS);
}

TEST(StartBuilders, GivenAndGivenEmptyValues) {
  Parsed p({"--external-ip-map", "", "--extra-dns-labels", "", "--disable-dns", "--wireguard-port", "51821",
            "--dns-router-interval", "1m30.5s", "--preshared-key", "psk", "--disable-auto-connect"});
  auto in = p.Input();
  // "empty" is what ParseCustomDNSAddress returns for a flag given as "". Both requests pass the
  // word on, while SetupConfig turns it into an empty address.
  auto set = SetupSetConfigReq(in, "empty", "default", "root");
  auto login = SetupLoginRequest(in, "", "empty");
  EXPECT_TRUE(set.clearAdvertisedAddresses && login.clearAdvertisedAddresses);
  // The sizes are unsigned, so the sum is zero only when both lists are empty.
  EXPECT_EQ(set.advertisedAddresses.size() + login.advertisedAddresses.size(), 0u);
  EXPECT_TRUE(set.clearDnsAliases && login.clearDnsAliases);
  EXPECT_EQ(set.resolverListenAddress, "empty");
  EXPECT_EQ(login.resolverListenAddress, "empty");
  // One loop checks both requests, since they must carry the same settings for the same flags.
  for (const auto* given : {&set.settings, &login.settings}) {
    // Fatal, because the settings are dereferenced on the next line.
    ASSERT_TRUE(given->has_value());
    const agentd::DeviceSettings& s = **given;
    ASSERT_TRUE(s.switches.has_value());
    EXPECT_EQ(s.switches->dnsDisabled, std::optional<bool>(true));
    // A switch that was not given stays without a value, even though the block around it exists
    // for dnsDisabled.
    EXPECT_FALSE(s.switches->filteringDisabled.has_value());
    EXPECT_EQ(s.tunnelPort, std::optional<int64_t>(51821));
    // 1m30.5s is 60000 ms plus 30500 ms, which makes 90500 ms.
    EXPECT_EQ(s.domainRefreshInterval, std::optional<std::chrono::nanoseconds>(std::chrono::milliseconds(90500)));
    EXPECT_EQ(s.sharedSecret, std::optional<std::string>("psk"));
    EXPECT_EQ(s.autoConnectDisabled, std::optional<bool>(true));
    EXPECT_FALSE(s.networkMonitorEnabled.has_value()) << "sent only when given";
    EXPECT_FALSE(s.tunnelInterface.has_value());
    EXPECT_FALSE(s.postQuantumEnabled.has_value());
  }

  std::FILE* out = std::tmpfile();
  auto cfg = SetupConfig(in, "empty", "/s/default.json", out);
  // Going back to the start is also what allows reading from a stream that was just written to.
  std::rewind(out);
  char line[200] = {};
  ASSERT_NE(std::fgets(line, sizeof(line), out), nullptr);
  std::fclose(out);
  EXPECT_STREQ(line, "Auto connect is off. The agent stays disconnected when the service starts.\n");
  ASSERT_TRUE(cfg.NATExternalIPs.has_value()) << "given empty: an empty list clears";
  EXPECT_TRUE(cfg.NATExternalIPs->empty());
  // The requests treat the same empty flag differently: there it sets clearDnsAliases.
  EXPECT_FALSE(cfg.DNSLabels.has_value()) << "given empty: the stored labels stay";
  EXPECT_EQ(cfg.CustomDNSAddress, std::optional<std::string>(""));
  EXPECT_EQ(cfg.WireguardPort, 51821);
  EXPECT_EQ(cfg.DNSRouteInterval, std::chrono::milliseconds(90500));
  EXPECT_EQ(cfg.PreSharedKey, std::optional<std::string>("psk"));
  EXPECT_EQ(cfg.DisableDNS, true);
  EXPECT_FALSE(cfg.DisableFirewall.has_value());
}

TEST(StartBuilders, LabelsAreSentCheckedToTheSettingsAndAsTypedToTheSignIn) {
  Parsed p({"--extra-dns-labels", "B\u00fccher,db"});
  auto in = p.Input();
  auto set = SetupSetConfigReq(in, std::nullopt, "default", "root");
  auto login = SetupLoginRequest(in, "", std::nullopt);
  // The checked form is lower case and in the ASCII encoding for international names. A plain
  // label such as "db" comes through unchanged.
  EXPECT_EQ(set.dnsAliases, (std::vector<std::string>{"xn--bcher-kva", "db"}));
  // The sign-in reads the labels as typed, not the checked list held in the same input.
  EXPECT_EQ(login.dnsAliases, (std::vector<std::string>{"B\u00fccher", "db"}));
  std::FILE* out = std::tmpfile();
  auto cfg = SetupConfig(in, std::nullopt, "/s/default.json", out);
  std::fclose(out);
  EXPECT_EQ(cfg.DNSLabels, (std::vector<std::string>{"xn--bcher-kva", "db"}));
}

TEST(StartChecks, ExternalAddressMap) {
  // The opening shared by the errors about the form of an entry. An empty entry and a pair of two
  // interfaces have texts of their own.
  const std::string N = "external-ip-map entries look like IP, IP/IP or IP/interface; ";
  struct Case {
    std::vector<std::string> entries;
    std::string err;  // empty: accepted
  };
  // The cases with lo need an interface of that name on the host, since a name is accepted only
  // when the interface exists.
  const std::vector<Case> cases = {
      {{"1.2.3.4/10.0.0.1", "2001:db8::1", "1.2.3.4/lo"}, ""},
      {{"1.2.3.4", ""}, "every external-ip-map entry needs a value; an empty entry is not allowed"},
      {{"1.2.3.4/a/b"}, N + "\"1.2.3.4/a/b\" has too many \"/\" parts"},
      {{"lo"}, N + "\"lo\" is not an IP address"},
      {{"1.2.3.4/vl-no-such-if"},
       N + "\"vl-no-such-if\" is neither an IP address nor the name of an interface on this device"},
      {{"lo/lo"}, "external-ip-map entries cannot name two interfaces; \"lo/lo\" does"},
  };
  for (const auto& c : cases) {
    auto r = ValidateNATExternalIPs(c.entries);
    if (c.err.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      // Fatal, because error() may be read only when there is no value.
      ASSERT_FALSE(r.has_value()) << c.err;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(StartChecks, InterfaceNamesResolverAndLabels) {
  // The system is passed in as a string, so the rules of all four systems can be tested on one
  // host.
  struct NameCase {
    std::string system, name, err;
  };
  // The long name runs from a to p, which is 16 letters and one over the limit. The windows row
  // shows that spaces and slashes pass there.
  const std::vector<NameCase> names = {
      {"linux", "vl0", ""},
      {"linux", "..", "\"..\" is not a usable interface name"},
      {"linux", "", "\"\" is not a usable interface name"},
      {"linux", "abcdefghijklmnop", "abcdefghijklmnop is not a usable interface name: it has 16 characters and the most is 15"},
      {"freebsd", "a b", "\"a b\" is not a usable interface name: it cannot hold a space, \"/\" or \":\""},
      {"linux", "a:b", "\"a:b\" is not a usable interface name: it cannot hold a space, \"/\" or \":\""},
      {"darwin", "vl0", "vl0 is not a usable interface name on macOS, use utun and a number such as utun217"},
      {"darwin", "utun217", ""},
      {"windows", "any name / at all", ""},
  };
  for (const auto& c : names) {
    auto r = CheckInterfaceName(c.system, c.name);
    EXPECT_EQ(r.has_value() ? "" : r.error().Message(), c.err) << c.system << " " << c.name;
  }

  // lo exists but is also the agent's current name, so keeping it is allowed.
  EXPECT_TRUE(RefuseInterfaceInUse("lo", "lo").has_value()) << "the agent's own interface";
  EXPECT_TRUE(RefuseInterfaceInUse("vl-no-such-if", "vl0").has_value());
  // With no known name of its own, the agent gets any existing interface refused. InterfaceGuard
  // sees the same result when the settings cannot be read.
  auto taken = RefuseInterfaceInUse("lo", "");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().Message(),
            "lo is already a network interface on this device, and Veltrana would replace it. Choose a name that no "
            "interface uses");

  // The first argument tells whether the flag was given. Without it the text is ignored and there
  // is no value, which keeps "not given" apart from "clear".
  EXPECT_EQ(ParseCustomDNSAddress(false, "ignored").value(), std::nullopt);
  EXPECT_EQ(ParseCustomDNSAddress(true, "").value(), std::optional<std::string>("empty"));
  EXPECT_EQ(ParseCustomDNSAddress(true, "127.0.0.1:5353").value(), std::optional<std::string>("127.0.0.1:5353"));
  auto noPort = ParseCustomDNSAddress(true, "127.0.0.1");
  ASSERT_FALSE(noPort.has_value());
  EXPECT_EQ(noPort.error().Message(), "\"127.0.0.1\" is not in IP:port form; pass \"\" to clear the setting");

  // No labels gives no value instead of an empty list.
  EXPECT_EQ(ValidateDnsLabels({}).value(), std::nullopt);
  std::vector<std::string> many(33, "a");
  auto tooMany = ValidateDnsLabels(many);
  ASSERT_FALSE(tooMany.has_value());
  // Only the opening is compared, so the reason that follows it can be reworded freely.
  EXPECT_TRUE(tooMany.error().Message().starts_with("the --extra-dns-labels value is not valid: "))
      << tooMany.error().Message();
  // This is the list that the flag value "a," turns into, so a trailing comma ends up refused
  // here.
  EXPECT_FALSE(ValidateDnsLabels({"a", ""}).has_value()) << "an empty label";
}

}  // namespace
}  // namespace vl::cli
