// The dial of the local agent API for the commands: they speak to the
// agent through agentd::AgentClient's plain records and never see the
// generated code.
#pragma once

#include <memory>
#include <string>

#include "agent/cli/internal.h"
#include "api/agentd/client.h"

namespace vl::cli {

// The dial of the local agent API (3 s limit).
Result<std::shared_ptr<grpc::Channel>> DialClientGRPCServer(const Context& ctx, const std::string& addr,
                                                            service::Manager& services);
// The channel to the agent at the --daemon-addr address; a failed dial says
// how to start the agent (DaemonNotRunningHint).
Result<std::shared_ptr<grpc::Channel>> DialAgentChannel(Tree& t, const Context& ctx, service::Manager& services);
// Dials the agent at the --daemon-addr address; a failed dial says how to
// start the agent (DaemonNotRunningHint).
Result<std::unique_ptr<agentd::AgentClient>> OpenAgent(Tree& t, const Context& ctx, service::Manager& services);
// As above, with the services detected on this host.
Result<std::unique_ptr<agentd::AgentClient>> OpenAgent(Tree& t, const Context& ctx);

}  // namespace vl::cli
