// The connection to the local agent API, for the commands that call it (the
// only part of the command line that sees the generated client), and one
// call of it: the context's deadline on the call, the call cancelled when
// the context ends first (an interrupt), a failed status as an error value.
#pragma once

#include <grpcpp/client_context.h>

#include "agent/cli/dial.h"
#include "agent/cli/requests.h"
#include "api/agentd/agentd.h"
#include "os/service/service.h"
#include "platform/core/clock.h"
#include "platform/grpcstatus/call.h"

namespace vl::cli {

// One open connection to the local agent: the channel and its client.
struct AgentConn {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<agentd::AgentServiceClient> stub;
};
// Dials the agent at the --daemon-addr address; a failed dial says how to
// start the agent (DaemonNotRunningHint).
inline Result<AgentConn> DialAgent(Tree& t, const Context& ctx, service::Manager& services) {
  auto ch = DialAgentChannel(t, ctx, services);
  if (!ch) return Fail(ch.error());
  AgentConn c;
  c.channel = *ch;
  c.stub = agentd::NewAgentServiceClient(c.channel);
  return c;
}
// As above, with the services detected on this host.
inline Result<AgentConn> DialAgent(Tree& t, const Context& ctx) {
  auto services = service::Detect();
  return DialAgent(t, ctx, *services);
}

// After an Enroll that asks for a sign-in: shows the link, waits for the
// sign-in in the agent, has the user pick a tenant when the agent lists
// several and records the account's e-mail on the active identity.
Result<void> HandleSSOLogin(Tree& t, const Context& ctx, const agentd::pb::EnrollResponse& answer,
                            agentd::AgentServiceClient& stub, const profiles::ProfileManager& manager,
                            bool forEnrollment, std::FILE* out, std::FILE* in = stdin);

using grpcstatus::SetDeadline;

// CallAgent(ctx, &AgentServiceClient::Info, *stub, request) -> Result<InfoResponse>.
template <typename Stub, typename Req, typename Resp>
Result<Resp> CallAgent(const Context& ctx, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                       Stub& stub, const Req& req) {
  return grpcstatus::CallUnary(ctx, method, stub, req);
}

}  // namespace vl::cli
