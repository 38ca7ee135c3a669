// One agent of the development network: the connect loop, its relay links
// and its engine, run until SIGTERM or SIGINT. Every 20 ms it writes what the status recorder
// holds about its peers and DNS groups to the status file, for the tests that
// run it.
//
//   vl-test-agent --management-url http://10.88.0.1:4711 --iface vlt-a0
//                 --state-dir /tmp/vlt-devnet-1/a --status-file /tmp/vlt-devnet-1/a/status.json
//
// The device's WireGuard private key is read from <state-dir>/private.key
// (standard Base64). With --sign-in a device the control server does not
// know joins by signing in first (the browser flow, $BROWSER opening the
// link).
#include <signal.h>
#include <sys/wait.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>

#include "agent.pb.h"
#include "control.pb.h"
#include "agent/cleanupstate/cleanupstate.h"
#include "agent/dns/hostconfig/hostconfig.h"
#include "agent/routing/sysops/sysops.h"
#include "agent/engine/run/run.h"
#include "agent/profiles/profiles.h"
#include "agent/hostfacts/testing/metadata_server.h"
#include "agent/shell/shell.h"
#include "agent/signin/browser.h"
#include "agent/signin/signin.h"
#include "platform/fsio/fsio.h"
#include "platform/logging/logging.h"

namespace {

using namespace vl;
using namespace std::chrono_literals;

// The ICE pair, while there is one, is the path in use; `Relayed` is also
// set for an ICE pair over a TURN relay candidate, so it names the relay
// server's path only without one.
std::string pathOf(const peerstatus::State& s) {
  if (!s.LocalIceCandidateType.empty() || !s.RemoteIceCandidateType.empty()) {
    return s.LocalIceCandidateType == "relay" || s.RemoteIceCandidateType == "relay" ? "turn" : "direct";
  }
  return s.Relayed ? "relayed" : "";
}

int64_t unixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

nlohmann::ordered_json statusOf(peerstatus::Status& recorder, bool up, const std::optional<Result<void>>& ended,
                                const std::deque<std::string>& stateErrors) {
  nlohmann::ordered_json out;
  out["up"] = up;
  out["state_errors"] = stateErrors;
  out["peers"] = nlohmann::ordered_json::array();
  for (const auto& p : recorder.GetFullStatus().Peers) {
    out["peers"].push_back({{"key", p.PubKey},
                            {"ip", p.IP},
                            {"status", peerstatus::String(p.ConnStatus)},
                            {"path", pathOf(p)},
                            {"since_unix_ms", unixMillis(p.ConnStatusUpdate)},
                            {"local", p.LocalIceCandidateEndpoint},
                            {"remote", p.RemoteIceCandidateEndpoint},
                            {"routes", p.GetRoutes()}});
  }
  out["dns_groups"] = nlohmann::ordered_json::array();
  for (const auto& g : recorder.GetDNSStates()) {
    out["dns_groups"].push_back({{"id", g.ID}, {"enabled", g.Enabled}, {"error", g.Error ? g.Error->Message() : ""}});
  }
  int dnsWarnings = 0;
  out["network_events"] = nlohmann::ordered_json::array();
  for (const auto& e : recorder.GetEventHistory()) {
    if (e->area() == static_cast<int>(peerstatus::EventArea::Network)) out["network_events"].push_back(e->details());
    if (e->area() == static_cast<int>(peerstatus::EventArea::DNS) &&
        e->level() == static_cast<int>(peerstatus::EventLevel::Warning))
      ++dnsWarnings;
  }
  out["dns_warnings"] = dnsWarnings;
  if (ended) out["ended"] = ended->has_value() ? "" : ended->error().Message();
  return out;
}

// Joins by signing in: the browser flow through the identity provider that
// the control server names ($BROWSER follows the link), then the
// registration with the token.
Result<void> signInAndRegister(const Context& ctx, const profiles::Config& settings, hostfacts::Gatherer& facts,
                               engine::ApprovalStore& approvals) {
  auto flow = signin::NewOAuthFlow(ctx, settings);
  if (!flow) return Fail(flow.error());
  auto info = (*flow)->RequestAuthInfo(ctx);
  if (!info) return Fail(info.error());
  auto browser = signin::OpenBrowser(info->VerificationURIComplete);
  if (!browser) return Fail(browser.error());
  auto token = (*flow)->WaitToken(ctx, *info);
  // The test browser ends once it has the result page (curl bounds its own
  // run).
  int status = 0;
  waitpid(*browser, &status, 0);
  if (!token) return Fail(token.error());
  engine::LoginDeps deps;
  deps.facts = &facts;
  deps.approvals = &approvals;
  if (auto r = engine::LoginDevice(ctx, settings, "", token->GetTokenToUse(), token->IDToken, deps); !r)
    return Fail(Wrap("registering with the sign-in token", r.error()));
  logging::Info("signed in as {}; the device is registered", token->Email);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"one agent of the development network"};
  std::string url, iface, stateDir, statusFile, logLevel = "info";
  app.add_option("--management-url", url, "the control server")->required();
  app.add_option("--iface", iface, "the tunnel interface name")->required();
  app.add_option("--state-dir", stateDir, "the agent's own state folder")->required();
  app.add_option("--status-file", statusFile, "where the peers' status is written")->required();
  app.add_option("--log-level", logLevel, "panic, fatal, error, warn, info, debug or trace");
  bool postQuantum = false;
  int pqRenewMs = 0, pqExpireMs = 0;
  app.add_flag("--post-quantum", postQuantum, "post-quantum preshared keys on (the settings switch)");
  app.add_option("--pq-renew-ms", pqRenewMs, "the post-quantum exchange's renewal period (0: the agent's)");
  app.add_option("--pq-expire-ms", pqExpireMs, "the post-quantum key's lifetime (0: the agent's)");
  bool onDemand = false;
  int idleMs = 0;
  app.add_flag("--on-demand", onDemand, "on-demand connections on (the settings switch)");
  app.add_option("--idle-ms", idleMs, "the on-demand idle threshold, checked every tenth of it (0: the agent's)");
  bool ssh = false;
  app.add_flag("--ssh", ssh, "the SSH server allowed (the settings switch)");
  bool networkMonitor = false;
  app.add_flag("--network-monitor", networkMonitor, "the network change monitor on (the settings switch)");
  bool signIn = false;
  app.add_flag("--sign-in", signIn, "join by signing in through the identity provider the control server names");
  CLI11_PARSE(app, argc, argv);
  auto level = logging::ParseLevel(logLevel);
  if (!level) {
    std::cerr << level.error().Message() << "\n";
    return 2;
  }
  logging::SetLevel(*level);

  // Before any thread exists, so that every thread leaves the signals to the
  // wait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // As the service does at its start: undo the host changes that an earlier
  // run recorded and did not undo (it was killed).
  {
    cleanupstate::Manager store(profiles::ServiceManager().GetStatePath());
    dns::hostconfig::RegisterState(store);
    store.RegisterState(std::make_shared<routing::sysops::ShutdownState>());
    auto done = store.PerformCleanup();
    if (done.err) logging::Error("undo an earlier run's host changes: {}", done.err->Message());
    if (auto w = store.PersistState(Context::Background()); !w) logging::Error("save state: {}", w.error().Message());
  }

  std::ifstream keyFile(stateDir + "/private.key");
  std::string privateKey;
  if (!(keyFile >> privateKey)) {
    std::cerr << "cannot read " << stateDir << "/private.key\n";
    return 2;
  }
  auto parsedURL = profiles::ParseURL("Management URL", url);
  if (!parsedURL) {
    std::cerr << parsedURL.error().Message() << "\n";
    return 2;
  }
  auto sshKey = shell::GeneratePrivateKey("ed25519");
  if (!sshKey) {
    std::cerr << sshKey.error().Message() << "\n";
    return 2;
  }
  // Tests dial the peers' SSH servers as this device, with its key.
  if (ssh) {
    if (auto w = fsio::WriteBytesWithRestrictedPermission(Context::Background(), stateDir + "/ssh.pem", *sshKey); !w) {
      std::cerr << w.error().Message() << "\n";
      return 2;
    }
  }
  engine::ConnectSettings settings;
  settings.ManagementURL = *parsedURL;
  settings.SSHKey = *sshKey;
  settings.PrivateKey = privateKey;
  settings.WgPort = 0;
  settings.WgIface = iface;
  settings.RosenpassEnabled = postQuantum;
  settings.LazyConnectionEnabled = onDemand;
  settings.ServerSSHAllowed = ssh;
  settings.NetworkMonitor = networkMonitor;

  // No cloud metadata service answers here.
  hostfacts::testing::MetadataServer metadata{[](const hostfacts::testing::Request&) {
    return hostfacts::testing::Answer{404};
  }};
  hostfacts::Sources sources;
  sources.sharedMetadataBase = metadata.Base();
  sources.alibabaMetadataBase = metadata.Base();
  hostfacts::Gatherer facts(sources);
  engine::ApprovalStore approvals(stateDir);
  peerstatus::Status recorder(url);

  if (signIn) {
    auto [signInCtx, cancelSignIn] = Context::WithTimeout(Context::Background(), SystemClock::Get(), 5min);
    auto joined = signInAndRegister(signInCtx, settings, facts, approvals);
    cancelSignIn();
    if (!joined) {
      logging::Error("could not join by signing in: {}", joined.error());
      return 1;
    }
  }

  engine::run::Options opts;
  opts.facts = &facts;
  if (pqRenewMs > 0) opts.postQuantum.renew = std::chrono::milliseconds(pqRenewMs);
  if (pqExpireMs > 0) opts.postQuantum.expire = std::chrono::milliseconds(pqExpireMs);
  if (idleMs > 0) {
    opts.idleThreshold = std::chrono::milliseconds(idleMs);
    opts.onDemand.idleCheck = std::chrono::milliseconds(std::max(idleMs / 10, 1));
    opts.onDemand.minIdleThreshold = Duration(0);
  }
  engine::ConnectDeps deps = engine::run::AgentConnectDeps(&approvals, &recorder, opts);

  auto state = std::make_shared<engine::ContextState>();
  auto ctx = Context::WithCancel(engine::WithState(Context::Background(), state));
  engine::ReadyQueue ready(1);
  std::mutex mu;
  std::optional<Result<void>> result;
  bool stopping = false;
  bool up = false;
  // The connection state's stored errors as they were seen (the latest few):
  // a stored error lasts only until the next attempt, so the tests read them
  // here rather than catch them in passing.
  std::deque<std::string> stateErrors;
  std::string lastStateError;
  {
    engine::ConnectClient client(ctx.ctx, settings, &recorder, deps);
    client.RunAsync(&ready, WorkerPool::Shared(), [&](Result<void> r) {
      std::lock_guard l(mu);
      result.emplace(std::move(r));
    });
    const timespec tick{0, 20'000'000};
    for (;;) {
      // Set once the first tunnel came up; later attempts do not reset it.
      up |= ready.TryReceive().has_value();
      const int sig = sigtimedwait(&stopSignals, nullptr, &tick);
      if (sig > 0 && !stopping) {
        logging::Info("agent stopping on signal {}", sig);
        stopping = true;
        ctx.cancel();
      }
      if (auto st = state->Status(); !st) {
        if (st.error().Message() != lastStateError) {
          lastStateError = st.error().Message();
          logging::Info("connection state: {}", lastStateError);
          stateErrors.push_back(lastStateError);
          if (stateErrors.size() > 8) stateErrors.pop_front();
        }
      } else {
        lastStateError.clear();
      }
      std::optional<Result<void>> ended;
      {
        std::lock_guard l(mu);
        ended = result;
      }
      if (auto w = fsio::WriteJson(Context::Background(), statusFile, statusOf(recorder, up, ended, stateErrors)); !w) {
        logging::Warn("cannot write the status file: {}", w.error().Message());
      }
      if (ended && stopping) break;
    }
  }
  return 0;
}
