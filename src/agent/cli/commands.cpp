// The commands that talk to the running agent: version, stop and info.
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

namespace {

struct Client {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<agentd::AgentServiceClient> stub;
};

// getClient: binds the root's flags and dials; a failed dial gets the
// not-running hint.
Result<Client> getClient(Tree& t, const Context& ctx, service::Manager& services) {
  SetFlagsFromEnvVars(t, *t.root_);
  auto ch = DialClientGRPCServer(ctx, t.flags.daemonAddr, services);
  if (!ch) return Fail(DaemonNotRunningHint(services, ch.error()));
  return Client{*ch, agentd::NewAgentServiceClient(*ch)};
}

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

Result<void> runInfo(Tree& t) {
  SetFlagsFromEnvVars(t, *t.root_);
  if (auto r = logging::InitLog(t.flags.logLevel, {"console"}); !r)
    return Fail(fmt::format("failed initializing log {}", r.error()));
  auto services = service::Detect();
  auto client = getClient(t, Context::Background(), *services);
  if (!client) return Fail(client.error());
  grpc::ClientContext cc;
  agentd::pb::InfoRequest req;
  req.set_include_detail(true);
  agentd::pb::InfoResponse resp;
  grpc::Status st = client->stub->Info(&cc, req, &resp);
  if (!st.ok()) return Fail(Wrap("status", grpcstatus::ErrorOf(st)));
  const std::string& state = resp.state();
  if (state == "NeedsLogin" || state == "LoginFailed" || state == "SessionExpired") {
    std::printf(
        "This device is not signed in (%s).\n\nSign in through the browser:\n\n  veltrana start\n\n"
        "On a server or CI machine with no browser, use an enrollment key from the\nadmin console instead:\n\n"
        "  veltrana start --enrollment-key <ENROLLMENT_KEY>\n\nMore info: %s\n\n",
        state.c_str(), buildinfo::EnrollmentKeysDocsURL().c_str());
    return {};
  }
  if (state == "DeviceRejected") {
    std::printf("%s\n", NotApprovedText(resp.removed_from_organization().empty() ? "your organization"
                                                                                  : resp.removed_from_organization(),
                                        resp.rejection_reason())
                            .c_str());
    return {};
  }
  if (resp.has_awaiting_approval()) {
    const auto& a = resp.awaiting_approval();
    std::fputs(WaitingText(a.organization_name(), a.device_name(), a.tunnel_address()).c_str(), stdout);
    return {};
  }
  std::printf("Agent release: %s\nStatus: %s\n", resp.agent_release().c_str(), state.c_str());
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

  Command info;
  info.name = "info";
  info.use = "info";
  info.shortHelp = "Show whether this device is connected, and to what";
  info.run = [&t](Command&, const std::vector<std::string>&) { return runInfo(t); };
  t.Add(t.root_, std::move(info));
}

}  // namespace vl::cli
