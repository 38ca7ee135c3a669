// The one place where the agent's ICE agents are made: settings shared by
// every peer connection, the STUN/TURN server list, credentials, and the
// time-outs read from the environment.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/traversal/ifdiscovery/ifdiscovery.h"
#include "ice/ice.h"
#include "platform/core/error.h"

namespace vl::traversal::iceagent {

// The engine's server list: STUN servers, then TURN servers. Thread-safe; a
// reader sees the whole old list or the whole new one.
class StunTurn {
 public:
  void Store(std::vector<ice::URL> urls);
  // Empty until the first Store.
  std::vector<ice::URL> Load() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<ice::URL>> urls_;
};

// The ICE settings of every peer connection; copied freely, the list holder
// and the muxes are shared.
struct Config {
  std::shared_ptr<iceagent::StunTurn> StunTurn;
  std::vector<std::string> InterfaceBlackList;
  bool DisableIPv6Discovery = false;
  std::shared_ptr<ice::UDPMux> UDPMux;
  std::shared_ptr<ice::UniversalUDPMux> UDPMuxSrflx;
  std::vector<std::string> NATExternalIPs;
};

// For platforms whose interfaces cannot be listed directly; never consulted
// here.
class ExternalIFaceDiscover {
 public:
  virtual ~ExternalIFaceDiscover() = default;
  virtual Result<std::string> IFaces() = 0;
};

struct Credentials {
  std::string ufrag;  // 16 letters
  std::string pwd;    // 32 letters
};
Result<Credentials> GenerateICECredentials();

// VL_ICE_RELAY_ONLY (or its long alias) is "true" in any letter case.
bool ForceRelay();

// The keepalive interval, the disconnected and failed time-outs and the relay
// acceptance wait from VL_ICE_*_SECS, each logged when set.
ice::Timings TimingsFromEnv();

// What tests swap; the defaults are the host's.
struct AgentDeps {
  ifdiscovery::NetOptions net;
  Clock* clock = nullptr;
  Executor* executor = nullptr;  // under the agents' strands; the shared pool when none
};

// The agent settings NewAgent uses.
ice::AgentConfig BuildAgentConfig(const std::vector<ice::CandidateType>& types, const std::string& ufrag,
                                  const std::string& pwd, const Config& cfg, const AgentDeps& deps = {});

// A new agent with the caller's candidate types and credentials; the caller
// owns and closes it. The agent's own error is returned unchanged.
Result<std::unique_ptr<ice::Agent>> NewAgent(ExternalIFaceDiscover* ifaces,
                                             const std::vector<ice::CandidateType>& types, const std::string& ufrag,
                                             const std::string& pwd, const Config& cfg, const AgentDeps& deps = {});

}  // namespace vl::traversal::iceagent
