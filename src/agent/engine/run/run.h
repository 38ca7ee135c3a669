// The engine of each connect attempt as the connect loop builds and drives
// it: the engine core on the real tunnel interface, its clients and relays
// from the attempt, and the local-network check of each attempt.
//
// Subsystems that do not exist yet (packet filter, DNS server, routes) stay
// absent unless `Options::complete` supplies them. Peers connect through real
// peer connections over the tunnel's shared UDP socket.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/engine/connect.h"
#include "agent/engine/core/core.h"
#include "agent/flowlog/flowlog.h"
#include "agent/hostfacts/hostfacts.h"
#include "agent/ondemand/ondemand.h"
#include "agent/peerconn/peerconn.h"
#include "agent/pqpsk/pqpsk.h"
#include "agent/routing/routetable/routetable.h"

namespace vl::engine::run {

struct Options {
  hostfacts::Gatherer* facts = nullptr;  // the process's when null
  std::shared_ptr<netlink::Links> links;  // opened in the attempt's namespace when none
  std::string configSocketDir = tunnel::peercfg::WGUSPConfigurer::kDefaultSocketDir;
  // Called with the parts before the engine is made, to add or replace some.
  std::function<void(core::Parts&, const EngineParams&)> complete;
  core::Timings timings;
  // The post-quantum exchange's periods (renewal, expiry, repeats).
  pqpsk::Timings postQuantum;
  // On-demand connections: the idle check's period and the smallest
  // threshold taken, and the idle threshold (none: VL_ON_DEMAND_IDLE_MIN,
  // else 15 minutes).
  ondemand::Timings onDemand;
  std::optional<Duration> idleThreshold;
  // The peer connections' ICE agents; the host's (DefaultIceAgents) when none.
  peerconn::IceAgentFactory iceAgents;
  // The peer connections' sends, dials and relay opens; the shared pool when
  // null. Size it for the largest map expected: each connection keeps a job
  // while its ICE dial or relay open waits.
  BlockingPool* blocking = nullptr;
  // The host's route table; the kernel's, opened on first use, when none.
  std::shared_ptr<routing::routetable::Table> routeTable;
};

// NewEngine for the connect loop.
EngineFactory Factory(Options options = {});

// The flow manager's settings from the control server's flow-log endpoint
// (the engine refuses an endpoint without an interval before this).
flowlog::FlowConfig FlowConfigOf(const core::pb::FlowLogEndpoint& endpoint);

// The local-network check of each attempt, recording into `recorder`. The
// host is read directly; a reader set on the connect client is not used.
LocalNetworkCheck LocalNetworkChecks(peerstatus::Status* recorder);

// The connect loop's dependencies as the agent runs it: engines by Factory
// (with `options`), relay links racing QUIC against WebSocket to the servers
// the sign-in answer names, and the local-network check recording into
// `recorder`. `approvals` and `recorder` must outlive the loop.
ConnectDeps AgentConnectDeps(ApprovalStore* approvals, peerstatus::Status* recorder, Options options = {});

// The attempt's clients as the engine core drives them; the connection
// state is the one the attempt's context carries.
std::unique_ptr<core::Services> NewServices(const EngineParams& params, hostfacts::Gatherer* facts);

}  // namespace vl::engine::run
