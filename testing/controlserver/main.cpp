// The test control server as a process, for the development network and for
// tests that run the agent binary:
//
//   vl-control-server --listen 127.0.0.1:33073 --enrollment-key <uuid> --rendezvous 127.0.0.1:10000
//       [--relay rel://127.0.0.1:8080 --relay-token-key-file <file>]
//       [--network 100.64.0.0/16 [--stun stun:127.0.0.1:3478]
//        [--policy <file>] [--policy-rule "allow alpha -> beta tcp 22" ...] [--devices-file <file>]
//        [--flow-collector http://127.0.0.1:port --flow-token sig.payload [--flow-interval-ms 1000]]]
//       [--identity-provider http://127.0.0.1:port [--identity-signing-key <key>] [--device-code-only]]
//       [--deregister-mode exists|removed|refused|refused-on-remove|unimplemented|slow]
//
// With --network the server runs a network of its own: every device that
// registers gets a tunnel address from the range, and all devices are sent
// maps that list each other, with the filter rules of the access policy
// (testing/controlserver/policy.h): the file's statements, then each
// --policy-rule as one more line; every device may reach every other when
// neither is given. With --devices-file the network's devices (key, address
// and DNS name, one a line) are read from the file at the start, when it
// exists, and written to it at the end: a restarted server keeps them, and
// its maps' revisions go on above those it sent before.
//
// Prints "control server listening on <addr>, key <public key>" and serves
// until SIGINT or SIGTERM. SIGHUP reads the policy file again and sends every
// device its new map; it prints "policy reloaded" (or why the file was kept
// out: the policy in force stays).
#include <signal.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "testing/controlserver/controlserver.h"
#include "testing/idp/idp.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The access policy of the file's statements and then the rules.
vl::Result<vl::controlserver::Policy> ReadPolicy(const std::string& file, const std::vector<std::string>& rules) {
  std::string text;
  if (!file.empty()) {
    std::ifstream in(file);
    if (!in) return vl::Fail("--policy: cannot read " + file);
    text = ReadFile(file) + "\n";
  }
  for (const auto& r : rules) text += r + "\n";
  return vl::controlserver::Policy::Parse(text);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("test control server");
  std::string listen = "127.0.0.1:0";
  std::vector<std::string> enrollmentKeys, identityTokens;
  std::string certFile, keyFile, serverKey, rendezvous;
  bool approval = false, rendezvousTLS = false;
  app.add_option("--listen", listen, "host:port to listen on");
  app.add_option("--enrollment-key", enrollmentKeys, "an enrollment key that registers devices");
  app.add_option("--identity-token", identityTokens, "an identity token that registers devices");
  app.add_option("--tls-cert", certFile, "PEM certificate file (TLS when given with --tls-key)");
  app.add_option("--tls-key", keyFile, "PEM private key file");
  app.add_option("--server-key", serverKey, "the server's private key, standard Base64");
  app.add_flag("--approval", approval, "new devices wait for approval");
  app.add_option("--rendezvous", rendezvous, "host:port of the rendezvous service named in login answers");
  app.add_flag("--rendezvous-tls", rendezvousTLS, "the rendezvous service speaks TLS");
  std::vector<std::string> relays;
  std::string relayTokenKeyFile;
  app.add_option("--relay", relays, "a relay URL named in login answers (rel://host:port or rels://host:port)");
  app.add_option("--relay-token-key-file", relayTokenKeyFile, "file holding the key relay access tokens are signed with");
  std::string network;
  std::vector<std::string> stunServers;
  app.add_option("--network", network, "hand out tunnel addresses from this IPv4 range and serve maps of all devices");
  app.add_option("--stun", stunServers, "a STUN server named in network maps (stun:host:port)");
  std::string policyFile;
  std::vector<std::string> policyRules;
  app.add_option("--policy", policyFile, "access policy file of network maps");
  std::string devicesFile;
  app.add_option("--devices-file", devicesFile, "the network's devices, read at the start and written at the end");
  app.add_option("--policy-rule", policyRules,
                 "one more statement of the access policy (e.g. \"allow a -> b tcp 22\")");
  std::string flowURL, flowToken;
  int flowIntervalMs = 1000;
  bool flowDNS = false;
  app.add_option("--flow-collector", flowURL, "flow collector named in network maps (http://127.0.0.1:port or https://...)");
  app.add_option("--flow-token", flowToken, "the collector's token as signature.payload");
  app.add_option("--flow-interval-ms", flowIntervalMs, "flow report interval in milliseconds");
  app.add_flag("--flow-dns", flowDNS, "collect DNS flows");
  bool dns = false;
  std::vector<std::string> dnsGroups, dnsRecords;
  app.add_flag("--dns", dns, "network maps carry DNS settings: the zone vl.internal naming every device");
  app.add_option("--dns-group", dnsGroups,
                 "a name-server group of network maps: catch-all|<domain>[,...]=<ip:port>[,...]");
  app.add_option("--dns-record", dnsRecords, "one more record of the zone: \"<name> <A|AAAA|CNAME|TXT> <rdata>\"");
  std::vector<std::string> routes;
  app.add_option("--route", routes,
                 "a network route of network maps: \"<id> <prefix|domain[,...]> via <device> [metric <n>] "
                 "[network <name>] [no-masquerade] [keep-route]\"");
  std::string idpURL, idpSigningKey;
  vl::idp::Options idpOpts;
  std::vector<std::string> callbacks;
  bool idpNoBrowser = false;
  app.add_option("--identity-provider", idpURL,
                 "sign devices in through this identity provider (vl-idp's URL); its tokens register devices");
  app.add_option("--identity-signing-key", idpOpts.signingKey, "the key the identity provider signs tokens with");
  app.add_option("--identity-client-id", idpOpts.clientID, "the provider's client of the agent");
  app.add_option("--identity-audience", idpOpts.audience, "the audience of the provider's access tokens");
  app.add_option("--sign-in-callback", callbacks, "a loopback callback URL of the browser sign-in");
  app.add_flag("--device-code-only", idpNoBrowser, "offer the device-code sign-in only");
  std::string deregisterMode = "exists";
  app.add_option("--deregister-mode", deregisterMode,
                 "how sign-outs are answered: exists, removed, refused, refused-on-remove, unimplemented or slow");
  CLI11_PARSE(app, argc, argv);
  const auto signOut = vl::controlserver::ParseDeregisterMode(deregisterMode);
  if (!signOut) {
    std::fprintf(stderr, "--deregister-mode: unknown mode %s\n", deregisterMode.c_str());
    return 2;
  }

  vl::controlserver::Options opts;
  opts.listen = listen;
  opts.rendezvousAddress = rendezvous;
  opts.rendezvousTLS = rendezvousTLS;
  opts.relayURLs = relays;
  opts.network = network;
  opts.stunServers = stunServers;
  if (!flowURL.empty()) {
    if (network.empty()) {
      std::fprintf(stderr, "--flow-collector needs --network\n");
      return 2;
    }
    vl::controlserver::FlowLogs f;
    f.url = flowURL;
    const auto dot = flowToken.find('.');
    f.tokenSignature = flowToken.substr(0, dot);
    if (dot != std::string::npos) f.tokenPayload = flowToken.substr(dot + 1);
    f.interval = std::chrono::milliseconds(flowIntervalMs);
    f.collectDNS = flowDNS;
    opts.flowLogs = f;
  }
  if (dns || !dnsGroups.empty() || !dnsRecords.empty()) {
    if (network.empty()) {
      std::fprintf(stderr, "--dns, --dns-group and --dns-record need --network\n");
      return 2;
    }
    vl::controlserver::DNSSettings settings;
    settings.extraRecords = dnsRecords;
    for (const auto& text : dnsGroups) {
      auto g = vl::controlserver::ParseDNSGroup(text);
      if (!g) {
        std::fprintf(stderr, "--dns-group: %s\n", g.error().Message().c_str());
        return 2;
      }
      settings.groups.push_back(std::move(*g));
    }
    opts.dns = std::move(settings);
  }
  if (!stunServers.empty() && network.empty()) {
    std::fprintf(stderr, "--stun needs --network\n");
    return 2;
  }
  if (!policyFile.empty() || !policyRules.empty()) {
    if (network.empty()) {
      std::fprintf(stderr, "--policy and --policy-rule need --network\n");
      return 2;
    }
    auto policy = ReadPolicy(policyFile, policyRules);
    if (!policy) {
      std::fprintf(stderr, "%s\n", policy.error().Message().c_str());
      return 2;
    }
    opts.policy = std::move(*policy);
  }
  if (!routes.empty() && network.empty()) {
    std::fprintf(stderr, "--route needs --network\n");
    return 2;
  }
  for (const auto& text : routes) {
    auto r = vl::controlserver::ParseRoute(text);
    if (!r) {
      std::fprintf(stderr, "--route: %s\n", r.error().Message().c_str());
      return 2;
    }
    opts.routes.push_back(std::move(*r));
  }
  if (!relayTokenKeyFile.empty()) opts.relayTokenKey = ReadFile(relayTokenKeyFile);
  if (!relays.empty() && opts.relayTokenKey.empty()) {
    std::fprintf(stderr, "--relay needs --relay-token-key-file\n");
    return 2;
  }
  if (!certFile.empty()) opts.certPEM = ReadFile(certFile);
  if (!keyFile.empty()) opts.keyPEM = ReadFile(keyFile);
  if (!serverKey.empty()) {
    auto k = vl::cryptobox::ParseKey(serverKey);
    if (!k) {
      std::fprintf(stderr, "--server-key: %s\n", k.error().Message().c_str());
      return 2;
    }
    opts.privateKey = *k;
  }
  vl::controlserver::ControlServer srv(opts);
  for (const auto& k : enrollmentKeys) srv.AddEnrollmentKey(k);
  for (const auto& t : identityTokens) srv.AddIdentityToken(t);
  srv.SetApprovalRequired(approval);
  srv.SetDeregisterMode(*signOut);
  // Only its token check is used: the provider runs as a process of its own.
  vl::idp::IdentityProvider tokenCheck(idpOpts);
  if (!idpURL.empty()) {
    vl::controlserver::SignInProvider p;
    p.clientID = idpOpts.clientID;
    p.audience = idpOpts.audience;
    p.authorizeURL = idpURL + "/authorize";
    p.tokenURL = idpURL + "/token";
    p.deviceCodeURL = idpURL + "/device/code";
    if (!callbacks.empty()) p.redirectURLs = callbacks;
    p.browser = !idpNoBrowser;
    srv.SetSignInProvider(p);
    srv.AcceptIdentityTokens([&tokenCheck](std::string_view t) { return tokenCheck.Issued(t); });
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's threads start
  if (!devicesFile.empty()) {
    if (network.empty()) {
      std::fprintf(stderr, "--devices-file needs --network\n");
      return 2;
    }
    std::ifstream in(devicesFile);
    vl::controlserver::NetworkDevice d;
    while (in >> d.key >> d.address >> d.dnsName) srv.RestoreNetworkDevice(d);
    // A restart goes on above the revisions of the run before: the clock's
    // microseconds, since no server sends a map each microsecond.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    srv.ContinueRevisionsAbove(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
  }
  if (auto r = srv.Start(); !r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  std::printf("control server listening on %s, key %s\n", srv.Address().c_str(),
              vl::cryptobox::KeyToBase64(srv.PublicKey()).c_str());
  std::fflush(stdout);
  int sig = 0;
  while (sigwait(&set, &sig) == 0 && sig == SIGHUP) {
    if (network.empty() || (policyFile.empty() && policyRules.empty())) {
      std::printf("policy not reloaded: the server runs without --policy\n");
    } else if (auto policy = ReadPolicy(policyFile, policyRules); !policy) {
      std::printf("policy not reloaded: %s\n", policy.error().Message().c_str());
    } else {
      srv.SetPolicy(std::move(*policy));
      std::printf("policy reloaded\n");
    }
    std::fflush(stdout);
  }
  srv.Stop();
  if (!devicesFile.empty()) {
    std::ofstream out(devicesFile, std::ios::trunc);
    for (const auto& d : srv.NetworkDevices()) out << d.key << ' ' << d.address << ' ' << d.dnsName << '\n';
    if (!out.flush()) std::fprintf(stderr, "--devices-file: cannot write %s\n", devicesFile.c_str());
  }
  return 0;
}
