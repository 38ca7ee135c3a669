// The commands that talk to the running agent: version and stop (info has
// its own file).
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <cstdio>

#include "agent/cli/internal.h"
#include "api/agentd/agentd.h"
#include "api/refusal/refusal.h"
#include "os/localapi/localapi.h"
#include "platform/buildinfo/buildinfo.h"
#include "platform/grpcstatus/grpcstatus.h"
#include "platform/logging/logging.h"

namespace vl::cli {

using namespace std::chrono_literals;

Result<std::shared_ptr<grpc::Channel>> DialClientGRPCServer(const Context& ctx, const std::string& addr,
                                                            service::Manager& services) {
  auto target = DialAddrBesideDesktopApp(services, addr);
  if (!target) return Fail(target.error());
  return localapi::Dial(ctx, *target, 3s);
}

Result<AgentConn> DialAgent(Tree& t, const Context& ctx, service::Manager& services) {
  auto ch = DialClientGRPCServer(ctx, t.flags.daemonAddr, services);
  if (!ch) return Fail(DaemonNotRunningHint(services, ch.error()));
  AgentConn c;
  c.channel = *ch;
  c.stub = agentd::NewAgentServiceClient(c.channel);
  return c;
}

Result<AgentConn> DialAgent(Tree& t, const Context& ctx) {
  auto services = service::Detect();
  return DialAgent(t, ctx, *services);
}

std::string RpcMessage(const Error& err) {
  auto st = FindRpcStatus(err);
  return st ? st->message : err.Message();
}

namespace {

void setDeadline(grpc::ClientContext& cc, const Context& ctx) {
  if (auto d = ctx.Deadline()) {
    const auto left = *d - SystemClock::Get().Now();
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::milliseconds>(left));
  }
}

Result<void> runStop(Tree& t) {
  SetFlagsFromEnvVars(t, *t.root_);
  if (auto r = logging::InitLog(t.flags.logLevel, {"console"}); !r) {
    logging::Error("could not set up logging: {}", r.error());
    return r;
  }
  auto services = service::Detect();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), SystemClock::Get(), 7s);
  struct Release {
    CancelFunc c;
    ~Release() { c(); }
  } release{cancel};
  auto ch = DialClientGRPCServer(ctx, t.flags.daemonAddr, *services);
  if (!ch) {
    if (ch.error().Message() == BesideDesktopAppError("using").Message()) return Fail(ch.error());
    logging::Error("could not reach the daemon: {}", ch.error());
    return Fail(ch.error());
  }
  auto stub = agentd::NewAgentServiceClient(*ch);
  grpc::ClientContext cc;
  setDeadline(cc, ctx);
  agentd::pb::StopResponse resp;
  grpc::Status st = stub->Stop(&cc, agentd::pb::StopRequest{}, &resp);
  if (!st.ok()) {
    Error err = grpcstatus::ErrorOf(st);
    logging::Error("stop the connection: {}", err);
    return Fail(err);
  }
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
    std::printf("%.*s\n", static_cast<int>(r.size()), r.data());
    return {};
  };
  t.Add(t.root_, std::move(version));

  Command stop;
  stop.name = "stop";
  stop.use = "stop";
  stop.shortHelp = "Disconnect this device from the network";
  stop.run = [&t](Command&, const std::vector<std::string>&) { return runStop(t); };
  t.Add(t.root_, std::move(stop));

  AddInfoCommand(t);
}

}  // namespace vl::cli
