// The identity commands: list, add, remove and use the saved sign-ins of
// the user who runs the command.
#include <cstdio>

#include "agent/cli/dial.h"
#include "agent/profiles/profiles.h"
#include "os/service/service.h"
#include "platform/logging/logging.h"

namespace vl::cli {

using namespace std::chrono_literals;

namespace {

// The root's flags are filled from the environment before the command's own, and the log is set up
// last so that it is opened with the final flag values.
Result<void> setupCmd(Tree& t, const Command& cmd) {
  SetFlagsFromEnvVars(t, *t.root_);
  SetFlagsFromEnvVars(t, cmd);
  return InitCommandLog(t);
}

// Recognises the desktop app refusal by its exact text, since that is what is compared here, and
// passes it on without a prefix because it already tells the user what to do. A dial error that
// gained a prefix on its way here would no longer match and would be reported as unreachable.
Error agentUnreachable(const Error& dialErr) {
  if (dialErr.Message() == BesideDesktopAppError("using").Message()) return dialErr;
  return Wrap("could not reach the agent", dialErr);
}

// The name goes out with each identity request, so failing to find it ends the command before the
// agent is asked for anything.
Result<std::string> currentUser() {
  auto u = profiles::CurrentUserName();
  if (!u) return Fail(Wrap("get current user", u.error()));
  return u;
}

// What list, add and remove need for their request: a client that owns the open channel, and the
// user whose identities are meant.
struct Session {
  std::unique_ptr<agentd::AgentClient> agent;
  std::string user;
};

// Shared start of list, add and remove. The setup has to come before the dial, because the daemon
// address may be set through the environment. The first failure is returned and nothing later is
// tried.
Result<Session> open(Tree& t, const Command& cmd, const Context& ctx) {
  if (auto r = setupCmd(t, cmd); !r) return Fail(r.error());
  auto services = service::Detect();
  auto ch = DialClientGRPCServer(ctx, t.flags.daemonAddr, *services);
  if (!ch) return Fail(agentUnreachable(ch.error()));
  auto user = currentUser();
  if (!user) return Fail(user.error());
  return Session{std::make_unique<agentd::AgentClient>(std::move(*ch)), *user};
}

// Uses the background context, so the request has no deadline of its own. An empty list is not an
// error and prints "Found 0 identities:".
Result<void> runList(Tree& t, const Command& cmd) {
  auto s = open(t, cmd, Context::Background());
  if (!s) return Fail(s.error());
  auto list = s->agent->ListIdentities(Context::Background(), s->user);
  if (!list) return Fail(list.error());
  std::printf("Found %d identities:\n", static_cast<int>(list->size()));
  for (const auto& id : *list) std::printf("%s %s\n", id.current ? "\u2713" : "\u2717", id.name.c_str());
  return {};
}

// The name is passed on as typed; an error from the agent comes back unchanged, and the success
// line is printed only after the agent has accepted the request.
Result<void> runAdd(Tree& t, const Command& cmd, const std::string& name) {
  auto s = open(t, cmd, Context::Background());
  if (!s) return Fail(s.error());
  if (auto r = s->agent->AddIdentity(Context::Background(), s->user, name); !r) return r;
  std::printf("Identity added: %s\n", name.c_str());
  return {};
}

// There is no check here for the identity in use: the agent decides, and its error is returned as
// it is.
Result<void> runRemove(Tree& t, const Command& cmd, const std::string& name) {
  auto s = open(t, cmd, Context::Background());
  if (!s) return Fail(s.error());
  if (auto r = s->agent->RemoveIdentity(Context::Background(), s->user, name); !r) return r;
  std::printf("Identity removed: %s\n", name.c_str());
  return {};
}

// Does its own setup instead of calling open, because it needs one deadline over several requests.
// The order is: make sure the name exists, switch the agent, switch the user's local profile, then
// end a running connection.
Result<void> runUse(Tree& t, const Command& cmd, const std::string& name) {
  if (auto r = setupCmd(t, cmd); !r) return r;
  auto user = currentUser();
  if (!user) return Fail(user.error());
  // The 7 seconds are shared by the dial, the list, the state query and the stop. They are not a
  // limit for each step.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), SystemClock::Get(), 7s);
  // Cancels the context on every way out, including the many early returns below.
  struct Release {
    CancelFunc c;
    ~Release() { c(); }
  } release{cancel};
  auto services = service::Detect();
  auto ch = DialClientGRPCServer(ctx, t.flags.daemonAddr, *services);
  if (!ch) return Fail(agentUnreachable(ch.error()));
  agentd::AgentClient agent(std::move(*ch));

  auto list = agent.ListIdentities(ctx, *user);
  if (!list) return Fail(Wrap("list identities", list.error()));
  bool found = false;
  // Names are compared exactly, including case. An unknown name ends the command before anything
  // has been switched.
  for (const auto& id : *list) found = found || id.name == name;
  if (!found) return Fail(fmt::format("no saved identity is named {}", name));

  // The agent goes first: if it refuses, the local profile below stays as it was. This call gets
  // the background context, so the deadline above does not cut a switch short.
  if (auto r = SwitchProfile(t, Context::Background(), name, *user); !r) return r;
  if (auto r = profiles::ProfileManager().SwitchProfile(name); !r) return r;

  auto state = agent.State(ctx);
  if (!state) return Fail(Wrap("could not ask the agent for its status", state.error()));
  // Only a device in the state "Connected" is stopped; in other states the command leaves the
  // connection alone. Nothing is started again here, so the user has to run start to connect with
  // the new identity.
  if (*state == "Connected") {
    if (auto r = agent.Stop(ctx); !r) return Fail(Wrap("stop the connection", r.error()));
  }
  std::printf("Now using identity: %s\n", name.c_str());
  return {};
}

}  // namespace

// The handlers keep a reference to the tree, so it must outlive the commands registered here.
void AddIdentityCommands(Tree& t) {
  Command group;
  group.name = "identity";
  group.use = "identity";
  group.shortHelp = "Switch between saved sign-ins on this device";
  group.longHelp =
      "An identity is one saved sign-in. Keep several to move between accounts on\n"
      "the same device without signing in again each time. The --profile flag of\n"
      "start and enroll takes an identity name.";
  // The local group has been moved from after this call. Its stored counterpart, g, is the parent
  // for the four subcommands.
  Command& g = t.Add(t.root_, std::move(group));

  // Adapts a function that takes a name to the handler signature. args.at(0) relies on the rule
  // "exactly one argument", so each command built with this helper has to set rule and ruleN as
  // well.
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
  // This handler ignores its arguments, which is why it does not go through the helper above.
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
