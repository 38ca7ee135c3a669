// The development network as a process, for scripts that run the real
// `veltrana` in it:
//
//   vl-devnet --run-dir /tmp/run --enrollment-key <uuid> [--devices 2] [--tag run] [--policy <file>] [--flow-logs]
//             [--lan-behind <n> [--lan-router <m>]] [--route "<id> <prefix> via <device>"]...
//
// Builds a hub namespace running the test control server (network mode, with
// the enrollment key and, when given, the access policy file in the language
// of testing/controlserver/policy.h), the rendezvous server, the relay server,
// a STUN server and, with --flow-logs, a flow collector (TLS, its records in
// <run-dir>/flows.jsonl) that every map turns flow logs on towards, and `--devices` device namespaces, each behind a NAT of its own and
// routed to the hub. The servers' logs go to <run-dir>/<server>.log; every
// namespace's name is appended to <run-dir>/namespaces as soon as it exists
// (so that a caller can remove what a killed run left); when all is up,
// <run-dir>/devnet.env holds, as shell assignments:
//
//   DEVNET_HUB=<namespace>
//   DEVNET_MANAGEMENT_URL=http://10.88.0.1:33073
//   DEVNET_CA_FILE=<run-dir>/ca.pem     (the root the relay's certificate chains to)
//   DEVNET_DEVICES=2
//   DEVNET_FLOW_RECORDS=<run-dir>/flows.jsonl   (with --flow-logs)
//   DEVNET_DEVICE_1=<namespace>   ...
//   DEVNET_LAN_NS=<namespace>  DEVNET_LAN_SUBNET=172.31.1.0/24  DEVNET_LAN_HOST=172.31.1.2   (with --lan-behind)
//
// --lan-behind n puts a LAN (devnet.h's LAN) behind device n's namespace;
// --lan-router m puts device m on that LAN too, at 172.31.1.3 (the second
// router of a high-availability pair: give both routers a --route of one
// network name);
// --route gives the control server's maps a network route (--route of
// vl-control-server; devices are named by the hostnames they joined with).
//
//   DEVNET_ROUTER_1=<namespace>   ...   (device n's NAT; its hub-side link is dn<n> in DEVNET_HUB)
//   DEVNET_CONTROL=<run-dir>/control
//
// DEVNET_CONTROL is a FIFO that takes one command a line, "stop <server>" or
// "start <server>" (control, rendezvous, relay, stun or flows), for callers
// that take a hub server away and bring it back: a server starts again with
// the same arguments and address (the control server also with the same key
// and the devices it had).
// "reload control" has the control server read the --policy file again and
// send every device its new map.
// Each command's outcome is appended to <run-dir>/control.out as
// "ok <command>" or "error <command>: <reason>".
//
// Then serves until SIGINT or SIGTERM (or until its parent ends), and removes
// everything it made, servers first.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <span>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/core/context.h"
#include "platform/core/hex.h"
#include "platform/core/rand.h"
#include "platform/cryptobox/cryptobox.h"
#include "platform/fsio/fsio.h"
#include "testing/coturn/coturn.h"
#include "testing/devnet/devnet.h"
#include "testing/tlsca/tlsca.h"

namespace {

using namespace std::chrono_literals;
namespace devnet = vl::testing::devnet;
namespace netns = vl::netns;

constexpr int kControlPort = 33073;
constexpr int kRendezvousPort = 10000;
constexpr int kRelayPort = 8443;
constexpr int kStunPort = 3478;
constexpr int kFlowPort = 9443;
constexpr const char* kTunnelRange = "100.64.0.0/16";

// How a hub server is started: again with the same arguments after a stop.
struct ServerSpec {
  std::vector<std::string> argv;
  std::string log;
  std::string ready;  // the log line that tells it listens
};

// Everything the network holds, in the order it is removed (members go in
// reverse order of declaration): servers, then device sites, then the hub.
struct Devnet {
  std::unique_ptr<netns::Namespace> hub;
  std::vector<devnet::Site> sites;
  std::unique_ptr<devnet::LAN> lan;
  vl::coturn::Options stunOptions;
  std::unique_ptr<vl::coturn::Server> stun;
  std::map<std::string, ServerSpec> specs;  // by the name the control FIFO uses
  netns::Process rendezvous, relay, flows, control;

  netns::Process* ProcessOf(const std::string& name) {
    if (name == "rendezvous") return &rendezvous;
    if (name == "relay") return &relay;
    if (name == "flows") return &flows;
    if (name == "control") return &control;
    return nullptr;
  }
};

std::string ServiceAddr(int port) { return fmt::format("{}:{}", devnet::kServiceIP, port); }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Starts `argv` in the hub and waits until its log shows `ready` (once more
// than before: the log of a restarted server goes on in the same file).
vl::Result<netns::Process> StartServer(const netns::Namespace& hub, const std::string& name,
                                       const std::vector<std::string>& argv, const std::string& log,
                                       const std::string& ready) {
  std::string before;
  if (std::ifstream in(log); in) before.assign(std::istreambuf_iterator<char>(in), {});
  const size_t seen = Count(before, ready);
  auto p = hub.Spawn(argv, log);
  if (!p) return vl::Fail(vl::Wrap("start the " + name, p.error()));
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (Count(p->Log(), ready) <= seen) {
    if (!p->Running()) return vl::Fail(fmt::format("the {} ended at its start (its log: {})", name, log));
    if (std::chrono::steady_clock::now() > until) {
      return vl::Fail(fmt::format("the {} did not start within 15 s (its log: {})", name, log));
    }
    std::this_thread::sleep_for(20ms);
  }
  return p;
}

vl::Result<void> WriteFile(const std::string& path, const std::string& content) {
  return vl::fsio::WriteBytesWithRestrictedPermission(vl::Context::Background(), path, content);
}

vl::Result<void> Build(Devnet& net, const std::string& dir, const std::string& tag, int devices,
                       const std::string& enrollmentKey, const std::string& policyFile, bool flowLogs, int lanBehind,
                       int lanRouter, const std::vector<std::string>& routes, const std::vector<std::string>& dnsGroups,
                       const std::vector<std::string>& dnsRecords) {
  std::ofstream names(dir + "/namespaces", std::ios::app);
  auto note = [&](const netns::Namespace* ns) {
    if (ns != nullptr) names << ns->Name() << std::endl;
  };
  auto hub = devnet::MakeHub(tag + "-hub");
  if (!hub) return vl::Fail(vl::Wrap("make the hub namespace", hub.error()));
  net.hub = std::move(*hub);
  note(net.hub.get());
  // The sites do not depend on each other and each takes some forty
  // commands: a few workers make them side by side. A site is recorded as
  // soon as it exists; one that failed ends the build (the others are
  // removed with `made`).
  std::vector<std::optional<vl::Result<devnet::Site>>> made(static_cast<size_t>(devices));
  {
    std::mutex noteMu;
    std::atomic<int> next{1};
    std::vector<std::thread> workers;
    for (int w = 0; w < std::min(devices, 4); ++w) {
      workers.emplace_back([&] {
        for (int n = next++; n <= devices; n = next++) {
          auto site = devnet::MakeSite(*net.hub, fmt::format("{}-dev{}", tag, n), n, /*nat=*/true);
          if (site) {
            std::lock_guard l(noteMu);
            note(site->router.get());
            note(site->ns.get());
          }
          made[static_cast<size_t>(n - 1)] = std::move(site);
        }
      });
    }
    for (auto& t : workers) t.join();
  }
  for (int n = 1; n <= devices; ++n) {
    auto& site = *made[static_cast<size_t>(n - 1)];
    if (!site) return vl::Fail(vl::Wrap(fmt::format("make the namespace of device {}", n), site.error()));
    net.sites.push_back(std::move(*site));
  }
  if (lanBehind > 0) {
    if (lanBehind > devices) return vl::Fail(fmt::format("--lan-behind {}: there are {} devices", lanBehind, devices));
    auto lan = devnet::MakeLAN(*net.sites[lanBehind - 1].ns, tag + "-lan", 1);
    if (!lan) return vl::Fail(vl::Wrap("make the LAN", lan.error()));
    net.lan = std::move(*lan);
    note(net.lan->host.get());
    if (lanRouter > 0) {
      if (lanRouter > devices || lanRouter == lanBehind) {
        return vl::Fail(fmt::format("--lan-router {}: another of the {} devices than --lan-behind", lanRouter, devices));
      }
      if (auto r = devnet::AddLANRouter(*net.lan, *net.sites[lanRouter - 1].ns, 1); !r) {
        return vl::Fail(vl::Wrap("put the second router on the LAN", r.error()));
      }
    }
  } else if (lanRouter > 0) {
    return vl::Fail("--lan-router needs --lan-behind");
  }

  // Starts a hub server and keeps how, for the control FIFO.
  auto start = [&](const std::string& key, const std::string& name, const std::vector<std::string>& argv,
                   const std::string& log, const std::string& ready) {
    net.specs[key] = ServerSpec{argv, log, ready};
    return StartServer(*net.hub, name, argv, log, ready);
  };

  vl::coturn::Options so;
  so.listenIP = devnet::kServiceIP;
  so.port = kStunPort;
  so.ns = net.hub.get();
  so.dir = dir + "/stun";
  net.stunOptions = so;
  auto stun = vl::coturn::Server::Start(so);
  if (!stun) return vl::Fail(vl::Wrap("start the STUN server", stun.error()));
  net.stun = std::move(*stun);

  // The relay speaks TLS; its certificate chains to a root made for this run.
  auto ca = vl::tlsca::Authority::New("veltrana development network");
  if (!ca) return vl::Fail(ca.error());
  auto cert = (*ca)->Issue({}, {devnet::kServiceIP});
  if (!cert) return vl::Fail(cert.error());
  std::array<uint8_t, 32> secret{};
  vl::CryptoRand::Fill(std::span<uint8_t>(secret));
  const std::string tokenKey = vl::HexEncode(secret);
  for (const auto& [file, content] : std::vector<std::pair<std::string, std::string>>{
           {"ca.pem", (*ca)->CertPEM()},
           {"relay-cert.pem", cert->certPEM},
           {"relay-key.pem", cert->keyPEM},
           {"relay-token.key", tokenKey},
       }) {
    if (auto r = WriteFile(dir + "/" + file, content); !r) return vl::Fail(r.error());
  }

  auto rv = start("rendezvous", "rendezvous server",
                        {VL_RENDEZVOUS_SERVER_BIN, "--listen", ServiceAddr(kRendezvousPort)},
                        dir + "/rendezvous.log", "rendezvous server listening on");
  if (!rv) return vl::Fail(rv.error());
  net.rendezvous = std::move(*rv);
  auto relay = start("relay", "relay server",
                           {VL_TEST_RELAY_BIN, "--listen", ServiceAddr(kRelayPort), "--tls-cert", dir + "/relay-cert.pem",
                            "--tls-key", dir + "/relay-key.pem", "--token-key-file", dir + "/relay-token.key"},
                           dir + "/relay.log", "relay url:");
  if (!relay) return vl::Fail(relay.error());
  net.relay = std::move(*relay);
  std::vector<std::string> controlArgs = {
      VL_CONTROL_SERVER_BIN, "--listen", ServiceAddr(kControlPort), "--enrollment-key", enrollmentKey, "--network",
      kTunnelRange, "--dns", "--rendezvous", ServiceAddr(kRendezvousPort), "--relay",
      fmt::format("rels://{}", ServiceAddr(kRelayPort)), "--relay-token-key-file", dir + "/relay-token.key", "--stun",
      net.stun->StunURL()};
  std::string flowRecords;
  if (flowLogs) {
    // The collector shares the relay's certificate (issued for the hub's
    // address) and takes only this run's token.
    std::array<uint8_t, 16> token{};
    vl::CryptoRand::Fill(std::span<uint8_t>(token));
    const std::string flowToken = "devnet." + vl::HexEncode(token);
    flowRecords = dir + "/flows.jsonl";
    auto flows = start("flows", "flow collector",
                             {VL_FLOW_COLLECTOR_BIN, "--listen", ServiceAddr(kFlowPort), "--tls-cert",
                              dir + "/relay-cert.pem", "--tls-key", dir + "/relay-key.pem", "--token", flowToken,
                              "--records", flowRecords},
                             dir + "/flows.log", "flow collector listening on");
    if (!flows) return vl::Fail(flows.error());
    net.flows = std::move(*flows);
    controlArgs.insert(controlArgs.end(), {"--flow-collector", fmt::format("https://{}", ServiceAddr(kFlowPort)),
                                           "--flow-token", flowToken});
  }
  for (const auto& r : routes) controlArgs.insert(controlArgs.end(), {"--route", r});
  for (const auto& g : dnsGroups) controlArgs.insert(controlArgs.end(), {"--dns-group", g});
  for (const auto& r : dnsRecords) controlArgs.insert(controlArgs.end(), {"--dns-record", r});
  if (!policyFile.empty()) {
    controlArgs.insert(controlArgs.end(), {"--policy", std::filesystem::absolute(policyFile).string()});
  }
  // A key of its own for the run, so that a restarted control server is the
  // same server to the agents.
  controlArgs.insert(controlArgs.end(), {"--server-key", vl::cryptobox::KeyToBase64(vl::cryptobox::NewPrivateKey()),
                                         "--devices-file", dir + "/control-devices"});
  auto control = start("control", "control server", controlArgs, dir + "/control.log", "control server listening on");
  if (!control) return vl::Fail(control.error());
  net.control = std::move(*control);

  std::string env = fmt::format(
      "DEVNET_HUB={}\nDEVNET_MANAGEMENT_URL=http://{}\nDEVNET_CA_FILE={}/ca.pem\nDEVNET_DEVICES={}\n",
      net.hub->Name(), ServiceAddr(kControlPort), dir, devices);
  for (int n = 1; n <= devices; ++n) {
    env += fmt::format("DEVNET_DEVICE_{}={}\nDEVNET_ROUTER_{}={}\n", n, net.sites[n - 1].ns->Name(), n,
                       net.sites[n - 1].router->Name());
  }
  env += fmt::format("DEVNET_CONTROL={}/control\n", dir);
  if (!flowRecords.empty()) env += fmt::format("DEVNET_FLOW_RECORDS={}\n", flowRecords);
  if (net.lan) {
    env += fmt::format("DEVNET_LAN_NS={}\nDEVNET_LAN_SUBNET={}\nDEVNET_LAN_HOST={}\n", net.lan->host->Name(),
                       net.lan->subnet, net.lan->hostIP);
  }
  return WriteFile(dir + "/devnet.env", env);
}

// Carries out one line of the control FIFO.
vl::Result<void> Command(Devnet& net, const std::string& line) {
  const auto space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string name = space == std::string::npos ? "" : line.substr(space + 1);
  if (line == "reload control") {
    if (!net.control.Running()) return vl::Fail("the control server does not run");
    const std::string& log = net.specs["control"].log;
    const size_t ok = Count(net.control.Log(), "policy reloaded"), refused = Count(net.control.Log(), "policy not reloaded");
    kill(net.control.Pid(), SIGHUP);
    const auto until = std::chrono::steady_clock::now() + 15s;
    for (;;) {
      const std::string text = net.control.Log();
      if (Count(text, "policy reloaded") > ok) return {};
      if (Count(text, "policy not reloaded") > refused) {
        const auto last = text.rfind("policy not reloaded");
        return vl::Fail(text.substr(last, text.find('\n', last) - last));
      }
      if (std::chrono::steady_clock::now() > until) return vl::Fail("no answer within 15 s (its log: " + log + ")");
      std::this_thread::sleep_for(20ms);
    }
  }
  if (verb != "stop" && verb != "start") {
    return vl::Fail("the command is \"stop <server>\", \"start <server>\" or \"reload control\"");
  }
  if (name == "stun") {
    if (verb == "stop") {
      net.stun.reset();
      return {};
    }
    if (net.stun) return vl::Fail("the STUN server runs");
    auto stun = vl::coturn::Server::Start(net.stunOptions);
    if (!stun) return vl::Fail(stun.error());
    net.stun = std::move(*stun);
    return {};
  }
  netns::Process* p = net.ProcessOf(name);
  const auto spec = net.specs.find(name);
  if (p == nullptr || spec == net.specs.end()) return vl::Fail("no such server: control, rendezvous, relay, stun or flows");
  if (verb == "stop") {
    p->Stop();
    return {};
  }
  if (p->Running()) return vl::Fail("it runs");
  auto started = StartServer(*net.hub, name + " server", spec->second.argv, spec->second.log, spec->second.ready);
  if (!started) return vl::Fail(started.error());
  *p = std::move(*started);
  return {};
}

// Reads what the FIFO holds and carries out each whole line; a partial line
// waits in `pending` for its end.
void ReadCommands(Devnet& net, int fd, std::string& pending, const std::string& replies) {
  char buf[512];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
  }
  for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    if (line.empty()) continue;
    auto r = Command(net, line);
    std::ofstream out(replies, std::ios::app);
    if (r) {
      out << "ok " << line << std::endl;
    } else {
      out << "error " << line << ": " << r.error().Message() << std::endl;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("the development network: servers in a hub namespace and device namespaces behind NATs");
  std::string dir, tag = "run", enrollmentKey;
  int devices = 2;
  app.add_option("--run-dir", dir, "folder for the logs, keys and devnet.env (must exist)")->required();
  app.add_option("--enrollment-key", enrollmentKey, "the enrollment key the control server accepts")->required();
  app.add_option("--devices", devices, "how many device namespaces")->check(CLI::Range(1, 200));
  bool flowLogs = false;
  app.add_flag("--flow-logs", flowLogs, "run a flow collector in the hub and turn flow logs on in every map");
  int lanBehind = 0;
  app.add_option("--lan-behind", lanBehind, "a LAN (172.31.1.0/24, its host at .2) behind this device (1..)")
      ->check(CLI::Range(1, 200));
  int lanRouter = 0;
  app.add_option("--lan-router", lanRouter, "a second router of the LAN (at 172.31.1.3), for a high-availability pair")
      ->check(CLI::Range(1, 200));
  std::vector<std::string> routes;
  app.add_option("--route", routes, "a network route of the maps: \"<id> <prefix> via <device> ...\"");
  std::vector<std::string> dnsGroups, dnsRecords;
  app.add_option("--dns-group", dnsGroups, "a name-server group of the maps: catch-all|<domain>[,...]=<ip:port>[,...]");
  app.add_option("--dns-record", dnsRecords, "one more record of the zone: \"<name> <A|AAAA|CNAME|TXT> <rdata>\"");
  std::string policyFile;
  app.add_option("--policy", policyFile, "access policy file for the control server's maps (default: all may reach all)")
      ->check(CLI::ExistingFile);
  app.add_option("--tag", tag, "part of the namespaces' names")
      ->check([](const std::string& t) {
        return t.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos && !t.empty() &&
                       t.size() <= 12
                   ? std::string()
                   : std::string("lower-case letters and digits, at most 12");
      });
  CLI11_PARSE(app, argc, argv);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
  // A caller that dies without stopping us must not leave the network behind.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;

  if (auto r = netns::NamespacesUsable(); !r) {
    std::fprintf(stderr, "vl-devnet: %s\n", r.error().Message().c_str());
    return 1;
  }
  Devnet net;
  if (auto r = Build(net, dir, tag, devices, enrollmentKey, policyFile, flowLogs, lanBehind, lanRouter, routes,
                     dnsGroups, dnsRecords);
      !r) {
    std::fprintf(stderr, "vl-devnet: %s\n", r.error().Message().c_str());
    return 1;
  }
  std::printf("development network is up: control server at http://%s, %d device namespaces\n",
              ServiceAddr(kControlPort).c_str(), devices);
  std::fflush(stdout);
  // The FIFO is opened for writing too, so that it never reads as closed
  // between two writers.
  const std::string fifo = dir + "/control";
  unlink(fifo.c_str());
  if (mkfifo(fifo.c_str(), 0600) != 0) {
    std::fprintf(stderr, "vl-devnet: make %s: %s\n", fifo.c_str(), std::strerror(errno));
    return 1;
  }
  const int cfd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  const int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  if (cfd < 0 || sfd < 0) {
    std::fprintf(stderr, "vl-devnet: open the control FIFO: %s\n", std::strerror(errno));
    return 1;
  }
  std::string pending;
  for (;;) {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {cfd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) ReadCommands(net, cfd, pending, dir + "/control.out");
  }
  close(cfd);
  close(sfd);
  unlink(fifo.c_str());
  return 0;
}
