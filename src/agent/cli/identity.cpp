// The identity commands: list, add, remove and use the saved sign-ins of
// the user who runs the command.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <cstdio>

#include "agent/cli/internal.h"
#include "agent/profiles/profiles.h"
#include "api/agentd/agentd.h"
#include "platform/grpcstatus/grpcstatus.h"
#include "platform/logging/logging.h"

namespace vl::cli {

using namespace std::chrono_literals;
namespace pb = agentd::pb;

namespace {

Result<void> setupCmd(Tree& t, const Command& cmd) {
  SetFlagsFromEnvVars(t, *t.root_);
  SetFlagsFromEnvVars(t, cmd);
  return logging::InitLog(t.flags.logLevel, {"console"});
}

Error agentUnreachable(const Error& dialErr) {
  if (dialErr.Message() == BesideDesktopAppError("using").Message()) return dialErr;
  return Wrap("could not reach the agent", dialErr);
}

void setDeadline(grpc::ClientContext& cc, const Context& ctx) {
  if (auto d = ctx.Deadline()) {
    const auto left = *d - SystemClock::Get().Now();
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::milliseconds>(left));
  }
}

Result<std::string> currentUser() {
  auto u = profiles::CurrentUserName();
  if (!u) return Fail(Wrap("get current user", u.error()));
  return u;
}

struct Session {
  std::unique_ptr<pb::AgentService::Stub> stub;
  std::string user;
};

Result<Session> open(Tree& t, const Command& cmd, const Context& ctx) {
  if (auto r = setupCmd(t, cmd); !r) return Fail(r.error());
  auto services = service::Detect();
  auto ch = DialClientGRPCServer(ctx, t.flags.daemonAddr, *services);
  if (!ch) return Fail(agentUnreachable(ch.error()));
  auto user = currentUser();
  if (!user) return Fail(user.error());
  return Session{agentd::NewAgentServiceClient(*ch), *user};
}

Result<void> runList(Tree& t, const Command& cmd) {
  auto s = open(t, cmd, Context::Background());
  if (!s) return Fail(s.error());
  grpc::ClientContext cc;
  pb::ListIdentitiesRequest req;
  req.set_os_user(s->user);
  pb::ListIdentitiesResponse resp;
  if (auto st = s->stub->ListIdentities(&cc, req, &resp); !st.ok()) return Fail(grpcstatus::ErrorOf(st));
  std::printf("Found %d identities:\n", resp.identities_size());
  for (const auto& id : resp.identities())
    std::printf("%s %s\n", id.is_current() ? "\u2713" : "\u2717", id.name().c_str());
  return {};
}

Result<void> runAdd(Tree& t, const Command& cmd, const std::string& name) {
  auto s = open(t, cmd, Context::Background());
  if (!s) return Fail(s.error());
  grpc::ClientContext cc;
  pb::AddIdentityRequest req;
  req.set_identity_name(name);
  req.set_os_user(s->user);
  pb::AddIdentityResponse resp;
  if (auto st = s->stub->AddIdentity(&cc, req, &resp); !st.ok()) return Fail(grpcstatus::ErrorOf(st));
  std::printf("Identity added: %s\n", name.c_str());
  return {};
}

Result<void> runRemove(Tree& t, const Command& cmd, const std::string& name) {
  auto s = open(t, cmd, Context::Background());
  if (!s) return Fail(s.error());
  grpc::ClientContext cc;
  pb::RemoveIdentityRequest req;
  req.set_identity_name(name);
  req.set_os_user(s->user);
  pb::RemoveIdentityResponse resp;
  if (auto st = s->stub->RemoveIdentity(&cc, req, &resp); !st.ok()) return Fail(grpcstatus::ErrorOf(st));
  std::printf("Identity removed: %s\n", name.c_str());
  return {};
}

}  // namespace

Result<void> SwitchProfile(Tree& t, const Context& ctx, const std::string& name, const std::string& user) {
  auto services = service::Detect();
  auto ch = DialClientGRPCServer(ctx, t.flags.daemonAddr, *services);
  if (!ch) return Fail(DaemonNotRunningHint(*services, ch.error()));
  auto stub = agentd::NewAgentServiceClient(*ch);
  grpc::ClientContext cc;
  setDeadline(cc, ctx);
  pb::UseIdentityRequest req;
  req.set_identity_name(name);
  req.set_os_user(user);
  pb::UseIdentityResponse resp;
  if (auto st = stub->UseIdentity(&cc, req, &resp); !st.ok())
    return Fail(fmt::format("the agent did not accept the identity switch: {}", grpcstatus::ErrorOf(st)));
  return {};
}

namespace {

Result<void> runUse(Tree& t, const Command& cmd, const std::string& name) {
  if (auto r = setupCmd(t, cmd); !r) return r;
  auto user = currentUser();
  if (!user) return Fail(user.error());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), SystemClock::Get(), 7s);
  struct Release {
    CancelFunc c;
    ~Release() { c(); }
  } release{cancel};
  auto services = service::Detect();
  auto ch = DialClientGRPCServer(ctx, t.flags.daemonAddr, *services);
  if (!ch) return Fail(agentUnreachable(ch.error()));
  auto stub = agentd::NewAgentServiceClient(*ch);

  pb::ListIdentitiesResponse list;
  {
    grpc::ClientContext cc;
    setDeadline(cc, ctx);
    pb::ListIdentitiesRequest req;
    req.set_os_user(*user);
    if (auto st = stub->ListIdentities(&cc, req, &list); !st.ok())
      return Fail(Wrap("list identities", grpcstatus::ErrorOf(st)));
  }
  bool found = false;
  for (const auto& id : list.identities()) found = found || id.name() == name;
  if (!found) return Fail(fmt::format("no saved identity is named {}", name));

  if (auto r = SwitchProfile(t, Context::Background(), name, *user); !r) return r;
  if (auto r = profiles::ProfileManager().SwitchProfile(name); !r) return r;

  pb::InfoResponse info;
  {
    grpc::ClientContext cc;
    setDeadline(cc, ctx);
    if (auto st = stub->Info(&cc, pb::InfoRequest{}, &info); !st.ok())
      return Fail(Wrap("could not ask the agent for its status", grpcstatus::ErrorOf(st)));
  }
  if (info.state() == "Connected") {
    grpc::ClientContext cc;
    setDeadline(cc, ctx);
    pb::StopResponse resp;
    if (auto st = stub->Stop(&cc, pb::StopRequest{}, &resp); !st.ok())
      return Fail(Wrap("stop the connection", grpcstatus::ErrorOf(st)));
  }
  std::printf("Now using identity: %s\n", name.c_str());
  return {};
}

}  // namespace

void AddIdentityCommands(Tree& t) {
  Command group;
  group.name = "identity";
  group.use = "identity";
  group.shortHelp = "Switch between saved sign-ins on this device";
  group.longHelp =
      "An identity is one saved sign-in. Keep several to move between accounts on\n"
      "the same device without signing in again each time. The --profile flag of\n"
      "start and enroll takes an identity name.";
  Command& g = t.Add(t.root_, std::move(group));

  auto one = [](auto fn, Tree& tree) {
    return [fn, &tree](Command& c, const std::vector<std::string>& args) { return fn(tree, c, args.at(0)); };
  };

  Command list;
  list.name = "list";
  list.use = "list";
  list.shortHelp = "Show the identities saved on this device";
  list.longHelp =
      "Show every identity saved for your user on this device. The one in use is\n"
      "marked with a tick.";
  list.run = [&t](Command& c, const std::vector<std::string>&) { return runList(t, c); };
  t.Add(&g, std::move(list));

  Command add;
  add.name = "add";
  add.use = "add <name>";
  add.shortHelp = "Save a new, empty identity";
  add.longHelp =
      "Save a new identity under a name that is not taken yet. Switch to it with\n"
      "\"use\", then sign in with \"veltrana start\".";
  add.rule = ArgRule::Exactly;
  add.ruleN = 1;
  add.run = one(runAdd, t);
  t.Add(&g, std::move(add));

  Command remove;
  remove.name = "remove";
  remove.use = "remove <name>";
  remove.shortHelp = "Delete a saved identity";
  remove.longHelp =
      "Delete a saved identity and its sign-in. You cannot delete the identity in\n"
      "use; switch to another one first.";
  remove.rule = ArgRule::Exactly;
  remove.ruleN = 1;
  remove.run = one(runRemove, t);
  t.Add(&g, std::move(remove));

  Command use;
  use.name = "use";
  use.use = "use <name>";
  use.shortHelp = "Switch to another saved identity";
  use.longHelp =
      "Make an existing identity the one in use. If this device is connected, it\n"
      "disconnects; run \"veltrana start\" to connect with the new identity.";
  use.rule = ArgRule::Exactly;
  use.ruleN = 1;
  use.run = one(runUse, t);
  t.Add(&g, std::move(use));
}

}  // namespace vl::cli
