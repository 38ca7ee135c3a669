/*
 * Turns the shared connection settings and the environment overrides into the configuration of one
 * ICE agent, and makes the agent from it. NewAgent relies on BuildAgentConfig, which reads the
 * time-outs afresh, takes a copy of the server list and sets up the view of the network
 * interfaces. That list is the state shared between threads, so a later Store reaches only
 * configurations built after it. ForceRelay merely reports a setting: the candidate types are used
 * as the caller passes them.
 */
#include "agent/traversal/iceagent/iceagent.h"

#include <algorithm>
#include <charconv>

#include "platform/core/rand.h"
#include "platform/core/text.h"
#include "platform/envnames/envnames.h"
#include "platform/logging/logging.h"

namespace vl::traversal::iceagent {
namespace {

// With 52 letters, each adds about 5.7 bits: 16 letters give about 91 bits and 32 about 182.
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

std::string randomLetters(size_t n) {
  std::string s(n, ' ');
  for (char& c : s) c = kLetters[CryptoRand::Uniform(kLetters.size())];
  return s;
}

// A whole decimal number with an optional sign, as the settings take it.
std::optional<int64_t> parseWhole(std::string_view s) {
  // from_chars accepts a leading minus but no plus, so the plus is taken off here.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.starts_with('+')) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "1.5" stops at the dot and is refused. A number too large for
  // 64 bits is refused through the error code.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

Duration secondsFromEnv(std::string_view name, std::string_view label, Duration def) {
  auto v = envnames::Lookup(name);
  // An empty variable counts as unset and gives the default without a log line.
  if (!v || v->empty()) return def;
  logging::Info("ICE {} overridden to {} seconds", label, *v);
  auto n = parseWhole(*v);
  // Zero and negative values pass, so "-3" yields minus three seconds. 99999999999999 parses but
  // exceeds 32 bits, and falls back to the default with a warning.
  if (!n || *n > std::numeric_limits<int32_t>::max() || *n < std::numeric_limits<int32_t>::min()) {
    logging::Warn("{} is not usable for {}; using {}", *v, name, FormatDuration(def));
    return def;
  }
  return std::chrono::seconds(*n);
}

}  // namespace

void StunTurn::Store(std::vector<ice::URL> urls) {
  // The new list is built before the lock is taken, so readers don't wait for its allocation.
  auto next = std::make_shared<const std::vector<ice::URL>>(std::move(urls));
  std::lock_guard l(mu_);
  urls_ = std::move(next);
}

std::vector<ice::URL> StunTurn::Load() const {
  std::lock_guard l(mu_);
  return urls_ ? *urls_ : std::vector<ice::URL>{};
}

Result<Credentials> GenerateICECredentials() {
  return Credentials{randomLetters(16), randomLetters(32)};
}

bool ForceRelay() {
  auto v = envnames::Lookup("VL_ICE_RELAY_ONLY");
  // The length check rules out padded values such as " true" before any letter is compared.
  if (!v || v->size() != 4) return false;
  std::string lower = *v;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "true";
}

ice::Timings TimingsFromEnv() {
  const ice::Timings d;
  ice::Timings t;
  t.keepaliveInterval = secondsFromEnv("VL_ICE_KEEPALIVE_SECS", "keep alive interval", d.keepaliveInterval);
  t.disconnectedTimeout = secondsFromEnv("VL_ICE_DROP_AFTER_SECS", "disconnected timeout", d.disconnectedTimeout);
  t.failedTimeout = secondsFromEnv("VL_ICE_GIVE_UP_SECS", "failed timeout", d.failedTimeout);
  t.relayAcceptanceMinWait =
      secondsFromEnv("VL_ICE_RELAY_GRACE_SECS", "relay acceptance min wait", d.relayAcceptanceMinWait);
  return t;
}

ice::AgentConfig BuildAgentConfig(const std::vector<ice::CandidateType>& types, const std::string& ufrag,
                                  const std::string& pwd, const Config& cfg, const AgentDeps& deps) {
  ice::AgentConfig a;
  a.timings = TimingsFromEnv();
  ifdiscovery::NetOptions netOpts = deps.net;
  // A clock set in the network options wins over the general one.
  if (!netOpts.clock) netOpts.clock = deps.clock;
  auto made = ifdiscovery::Net::New(cfg.InterfaceBlackList, netOpts);
  // A failure is only logged, and the configuration is still built with what came back.
  if (made.err) logging::Error("creating the ICE network stack failed: {}", *made.err);
  a.net = made.net;
  a.networkTypes = {ice::NetworkType::UDP4};
  if (!cfg.DisableIPv6Discovery) a.networkTypes.push_back(ice::NetworkType::UDP6);
  if (cfg.StunTurn) a.urls = cfg.StunTurn->Load();
  // Tested again when the agent gathers on an interface, besides the view.
  a.interfaceFilter = ifdiscovery::InterfaceFilter(cfg.InterfaceBlackList, netOpts.wireGuard);
  a.candidateTypes = types;
  a.localUfrag = ufrag;
  a.localPwd = pwd;
  a.nat1To1IPs = cfg.NATExternalIPs;
  a.udpMux = cfg.UDPMux;
  a.udpMuxSrflx = cfg.UDPMuxSrflx;
  a.clock = deps.clock;
  a.executor = deps.executor;
  return a;
}

Result<std::unique_ptr<ice::Agent>> NewAgent(ExternalIFaceDiscover* ifaces,
                                             const std::vector<ice::CandidateType>& types, const std::string& ufrag,
                                             const std::string& pwd, const Config& cfg, const AgentDeps& deps) {
  (void)ifaces;  // interfaces are listed directly on this platform
  return ice::Agent::New(BuildAgentConfig(types, ufrag, pwd, cfg, deps));
}

}  // namespace vl::traversal::iceagent
