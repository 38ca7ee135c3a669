// The commands that talk to the running agent: version and stop (info has
// its own file).
#include <cstdio>

#include "agent/cli/dial.h"
#include "agent/cli/internal.h"
#include "os/localapi/localapi.h"
#include "os/service/service.h"
#include "platform/buildinfo/buildinfo.h"
#include "platform/grpcstatus/grpcstatus.h"
#include "platform/logging/logging.h"

namespace vl::cli {

using namespace std::chrono_literals;

// The address may be replaced by DialAddrBesideDesktopApp before the dial, and a failure there is
// returned without dialling. The dial itself is given 3 seconds.
Result<std::shared_ptr<grpc::Channel>> DialClientGRPCServer(const Context& ctx, const std::string& addr,
                                                            service::Manager& services) {
  auto target = DialAddrBesideDesktopApp(services, addr);
  if (!target) return Fail(target.error());
  return localapi::Dial(ctx, *target, 3s);
}

Result<std::shared_ptr<grpc::Channel>> DialAgentChannel(Tree& t, const Context& ctx, service::Manager& services) {
  // A malformed address is the user's to mend: no hint about starting the
  // agent.
  if (auto a = localapi::ParseAddr(t.flags.daemonAddr); !a) return Fail(a.error());
  // The address has parsed by now, so a failure here concerns finding or reaching the agent, and
  // the start hint fits.
  auto ch = DialClientGRPCServer(ctx, t.flags.daemonAddr, services);
  if (!ch) return Fail(DaemonNotRunningHint(services, ch.error()));
  return *ch;
}

Result<std::unique_ptr<agentd::AgentClient>> OpenAgent(Tree& t, const Context& ctx, service::Manager& services) {
  auto ch = DialAgentChannel(t, ctx, services);
  if (!ch) return Fail(ch.error());
  return std::make_unique<agentd::AgentClient>(std::move(*ch));
}

Result<std::unique_ptr<agentd::AgentClient>> OpenAgent(Tree& t, const Context& ctx) {
  auto services = service::Detect();
  return OpenAgent(t, ctx, *services);
}

// Prefers the message of a gRPC status found in the error, without the text wrapped around it;
// other errors give their whole message.
std::string RpcMessage(const Error& err) {
  auto st = FindRpcStatus(err);
  return st ? st->message : err.Message();
}

namespace {

Result<void> runStop(Tree& t) {
  // Variables are applied before the log is set up and the address is read, since both depend on
  // flags they may set.
  SetFlagsFromEnvVars(t, *t.root_);
  if (auto r = InitCommandLog(t); !r) return r;
  auto services = service::Detect();
  // The 7 seconds cover the dial and the Stop call together; as the dial may take 3, about 4
  // remain for Stop.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), SystemClock::Get(), 7s);
  // Cancels the context on every way out, including the early error returns.
  struct Release {
    CancelFunc c;
    ~Release() { c(); }
  } release{cancel};
  // Dials without DialAgentChannel, so a failed stop shows the plain error and no advice to start
  // the agent.
  auto ch = DialClientGRPCServer(ctx, t.flags.daemonAddr, *services);
  if (!ch) return Fail(ch.error());
  if (auto r = agentd::AgentClient(*ch).Stop(ctx); !r) return r;
  std::printf("This device is now disconnected\n");
  return {};
}

}  // namespace

void AddClientCommands(Tree& t) {
  Command version;
  version.name = "version";
  version.use = "version";
  version.shortHelp = "Print the installed version";
  version.run = [](Command&, const std::vector<std::string>&) -> Result<void> {
    const std::string_view r = buildinfo::AgentRelease();
    // A string_view need not end in a NUL, so the length is passed along, as the int that printf
    // expects.
    std::printf("%.*s\n", static_cast<int>(r.size()), r.data());
    return {};
  };
  t.Add(t.root_, std::move(version));

  Command stop;
  stop.name = "stop";
  stop.use = "stop";
  stop.shortHelp = "Disconnect this device from the network";
  // The command is kept in the very tree it captures by reference, so the tree must stay where it
  // is until the command has run.
  stop.run = [&t](Command&, const std::vector<std::string>&) { return runStop(t); };
  t.Add(t.root_, std::move(stop));

  AddInfoCommand(t);
}

}  // namespace vl::cli
