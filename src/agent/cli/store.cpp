// The store commands: list, undo or forget the host changes the agent
// recorded so it can undo them after a crash.
#include <cstdio>

#include "agent/cli/dial.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::cli {

namespace {

// The environment on the root's flags, the command's log, then the dial.
Result<std::unique_ptr<agentd::AgentClient>> dial(Tree& t, const Context& ctx) {
  // Comes first because the log setup and the dial both work from t, whose flags may get their
  // values here.
  SetFlagsFromEnvVars(t, *t.root_);
  // A log that cannot be set up ends the command before any connection is opened.
  if (auto r = InitCommandLog(t); !r) return Fail(fmt::format("failed initializing log {}", r.error()));
  return OpenAgent(t, ctx);
}

Result<void> runList(Tree& t) {
  const Context ctx = Context::Background();
  auto conn = dial(t, ctx);
  if (!conn) return Fail(conn.error());
  auto names = (*conn)->ListStore(ctx);
  if (!names) return Fail(fmt::format("could not list the states the agent keeps: {}", RpcMessage(names.error())));
  std::printf("\nStates the agent keeps:\n\n");
  // Control characters in a name are escaped so that they cannot act on the terminal.
  for (const auto& name : *names) std::printf("- %s\n", EscapeControls(name).c_str());
  return {};
}

// Shared by reset and drop, which differ only in the client method and the three texts. The count
// that the method returns selects the closing line.
Result<void> runChange(Tree& t, bool all, const std::vector<std::string>& args,
                       Result<int> (agentd::AgentClient::*method)(const Context&, const std::string&, bool),
                       std::string_view failure, std::string_view done, std::string_view nothing) {
  // front() needs an entry, and the argument check from nameOrAll guarantees exactly one when
  // --all is off. With --all the name is sent empty.
  const std::string name = all ? std::string() : args.front();
  const Context ctx = Context::Background();
  auto conn = dial(t, ctx);
  if (!conn) return Fail(conn.error());
  // The inner parentheses are required, because a call binds tighter than .* does.
  auto count = ((**conn).*method)(ctx, name, all);
  if (!count) return Fail(fmt::format("{}: {}", failure, RpcMessage(count.error())));
  // Tested before all, so a zero count prints the same line with a name as with --all. The text is
  // a string_view without a guaranteed terminator, hence the explicit length.
  if (*count == 0) {
    std::printf("%.*s\n", static_cast<int>(nothing.size()), nothing.data());
  } else if (all) {
    std::printf("Successfully %.*s %d states\n", static_cast<int>(done.size()), done.data(), *count);
  } else {
    std::printf("Successfully %.*s state %s\n", static_cast<int>(done.size()), done.data(),
                Quote(name).c_str());
  }
  return {};
}

// With --all no name may be given; without it exactly one.
std::function<std::optional<std::string>(const std::vector<std::string>&)> nameOrAll(const bool& all) {
  // Captured by reference because the check is built before the command line is parsed. A copy
  // would keep the value from that moment and miss --all. The flag has to outlive the returned
  // function.
  return [&all](const std::vector<std::string>& args) -> std::optional<std::string> {
    if (all && !args.empty()) return "give either --all or a state name, not both";
    // Refuses no name as well as two or more.
    if (!all && args.size() != 1) return "name a state to act on, or pass --all";
    return std::nullopt;
  };
}

}  // namespace

void AddStoreCommands(Tree& t) {
  Command store;
  store.name = "store";
  store.use = "store";
  store.shortHelp = "Inspect or clear the state the agent stores";
  store.longHelp =
      "The agent records the system changes it makes, such as DNS and route settings,\n"
      "so it can undo them after a crash. Use these commands to see or clear that record.";
  // The three subcommands are added under this group, so it must exist before them.
  Command& group = t.Add(t.root_, std::move(store));

  Command list;
  list.name = "list";
  list.use = "list";
  list.shortHelp = "Show the names of the stored states";
  list.longHelp = "Show the name of every state the agent has stored.";
  list.examples = "  veltrana store list";
  // Holds t by reference, so the tree must still be alive when the command runs.
  list.run = [&t](Command&, const std::vector<std::string>&) { return runList(t); };
  t.Add(&group, std::move(list));

  Command reset;
  reset.name = "reset";
  reset.use = "reset [state-name]";
  reset.shortHelp = "Undo the recorded changes, then forget them";
  reset.longHelp =
      "Undo the system changes recorded in one state, or in all of them with --all,\n"
      "then remove the record. This device must be disconnected first.";
  reset.examples = "  veltrana store reset dns_state\n  veltrana store reset --all";
  // The same field is read by this check, set by the switch added below and read again when the
  // command runs.
  reset.argCheck = nameOrAll(t.storeFlags.resetAll);
  reset.run = [&t](Command&, const std::vector<std::string>& args) {
    // The flag is read inside the callback, after parsing, and not while the commands are being
    // built.
    return runChange(t, t.storeFlags.resetAll, args, &agentd::AgentClient::ResetStore,
                     "could not undo the recorded changes", "reset", "Nothing was undone");
  };
  Command& resetCmd = t.Add(&group, std::move(reset));
  AddSwitch(resetCmd, "-a,--all", t.storeFlags.resetAll, "Reset all states");

  Command drop;
  drop.name = "drop";
  drop.use = "drop [state-name]";
  drop.shortHelp = "Forget recorded changes without undoing them";
  drop.longHelp =
      "Remove one recorded state, or all of them with --all, without undoing the\n"
      "system changes it describes. This device must be disconnected first.";
  drop.examples = "  veltrana store drop dns_state\n  veltrana store drop --all";
  // A field separate from resetAll, so each command's --all governs that command alone.
  drop.argCheck = nameOrAll(t.storeFlags.dropAll);
  drop.run = [&t](Command&, const std::vector<std::string>& args) {
    return runChange(t, t.storeFlags.dropAll, args, &agentd::AgentClient::DropStore,
                     "could not forget the recorded changes", "dropped", "Nothing was forgotten");
  };
  Command& dropCmd = t.Add(&group, std::move(drop));
  AddSwitch(dropCmd, "-a,--all", t.storeFlags.dropAll, "Drop all states");
}

}  // namespace vl::cli
