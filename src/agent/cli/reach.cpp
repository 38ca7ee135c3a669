// The reach and ports commands: the networks published to this device and
// which of them it routes, and the port-forwarding rules in force.
#include <algorithm>
#include <cstdio>
#include <map>

#include "agent/cli/dial.h"
#include "platform/core/text.h"

namespace vl::cli {

namespace {

// The environment on the root's flags, the command's log, then the dial.
Result<std::unique_ptr<agentd::AgentClient>> dial(Tree& t, const Context& ctx) {
  // Goes first so that values from the environment are in place before the two steps below, which
  // both work on the same tree.
  SetFlagsFromEnvVars(t, *t.root_);
  // A log that cannot be set up ends the command here, before a connection is attempted.
  if (auto r = InitCommandLog(t); !r) return Fail(fmt::format("failed initializing log {}", r.error()));
  return OpenAgent(t, ctx);
}

// The separator depends on whether any text has been written yet, not on the position: {"a", "b"}
// gives "a, b", a single item gets no comma and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

Result<void> runReachList(Tree& t) {
  const Context ctx = Context::Background();
  auto conn = dial(t, ctx);
  // The error from dial() is passed on unchanged because it already says which step failed; only
  // errors of the call itself get a prefix below.
  if (!conn) return Fail(conn.error());
  auto resp = (*conn)->ListReach(ctx);
  if (!resp) return Fail(fmt::format("could not list the published networks: {}", RpcMessage(resp.error())));
  // The text contains IDs and domains from the agent, so it is passed as an argument. Used as the
  // format string, a percent sign in it would be interpreted.
  std::printf("%s", FormatReachList(*resp).c_str());
  return {};
}

// Serves both `reach add` and `reach remove`. The two share the connection and the request and
// differ only in the call and the texts, with the success line printed only after the call has
// returned without an error.
Result<void> runReachEdit(Tree& t, const std::vector<std::string>& args, bool add) {
  const Context ctx = Context::Background();
  auto conn = dial(t, ctx);
  if (!conn) return Fail(conn.error());
  // The append switch belongs to `add`, so it is masked out for a removal and the request then
  // carries keepCurrent as false.
  auto req = BuildEditReachRequest(args, add && t.reachAppend);
  if (add) {
    auto resp = (*conn)->AddReach(ctx, req);
    if (!resp) return Fail(fmt::format("could not route this device to the networks: {}", RpcMessage(resp.error())));
    std::printf("The networks are now selected.\n");
  } else {
    auto resp = (*conn)->RemoveReach(ctx, req);
    if (!resp) return Fail(fmt::format("could not stop routing to the networks: {}", RpcMessage(resp.error())));
    std::printf("The networks are no longer selected.\n");
  }
  return {};
}

Result<void> runPortsList(Tree& t) {
  const Context ctx = Context::Background();
  auto conn = dial(t, ctx);
  if (!conn) return Fail(conn.error());
  auto resp = (*conn)->ListPorts(ctx);
  if (!resp) return Fail(fmt::format("failed to list port forwarding rules: {}", RpcMessage(resp.error())));
  std::printf("%s", FormatPorts(*resp).c_str());
  return {};
}

// `listen` picks the side: true for the port on this device, false for the port at the target. A
// range of 443 to 443 gives "443", and 8000 to 8010 gives "8000-8010".
std::string portText(const agentd::PortForward& f, bool listen) {
  const std::optional<agentd::PortRange>& r = listen ? f.listen : f.target;
  // The range is optional and must be tested before it is dereferenced below.
  if (!r) return "No port specified";
  if (r->first == r->last) return std::to_string(r->first);
  return fmt::format("{}-{}", r->first, r->last);
}

}  // namespace

agentd::ReachEdit BuildEditReachRequest(const std::vector<std::string>& args, bool append) {
  agentd::ReachEdit req;
  req.targetIds = args;
  // "all" is special only as the sole argument. In "all office-lan" both words are treated as
  // plain IDs.
  if (args.size() == 1 && args[0] == "all") {
    req.allNetworks = true;
  } else {
    // Set only for a list of IDs, so -a has no effect together with "all". With -a, "staging"
    // joins the current selection; without it, the IDs replace that selection.
    req.keepCurrent = append;
  }
  return req;
}

std::string FormatReachList(const std::vector<agentd::ReachNetwork>& networks) {
  if (networks.empty()) return "There are no networks to show.\n";
  // The map sorts by ID, so this list remembers the order in which the IDs first appeared, and the
  // output follows it.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const agentd::ReachNetwork*>> byID;
  for (const auto& n : networks) {
    // Must run before the next line, where operator[] creates the key; afterwards each ID would
    // look known and `order` would stay empty. The map holds pointers into `networks`, which stays
    // unchanged for the whole call.
    if (!byID.contains(n.id)) order.push_back(n.id);
    byID[n.id].push_back(&n);
  }
  // No newline here because each group starts with one. The first ID thus lands directly under the
  // heading, and later groups are set apart by a blank line.
  std::string out = "Networks:";
  for (const auto& id : order) {
    out += fmt::format("\n  {}\n", EscapeControls(id));
    // Entries that share an ID are printed below one heading, each with its own state.
    for (const agentd::ReachNetwork* n : byID[id]) {
      const char* state = n->inUse ? "Selected" : "Not Selected";
      // An entry with domains is described by them and its resolved addresses, and its prefix is
      // not printed. The prefix line is for entries without domains.
      if (!n->domains.empty()) {
        out += fmt::format("    domains: {}\n    state: {}\n", EscapeControls(joined(n->domains)), state);
        if (n->resolved.empty()) {
          out += "    addresses: none yet\n";
        } else {
          out += "    addresses:\n";
          for (const auto& [name, list] : n->resolved) {
            out += fmt::format("      {}: {}\n", EscapeControls(name), EscapeControls(joined(list)));
          }
        }
      } else {
        out += fmt::format("    network: {}\n    state: {}\n", EscapeControls(n->prefix), state);
      }
    }
  }
  return out;
}

std::string FormatPorts(const std::vector<agentd::PortForward>& forwards) {
  if (forwards.empty()) return "There are no forwarding rules to show.\n";
  // Sorting pointers leaves the caller's list as it was and avoids copying the rules.
  std::vector<const agentd::PortForward*> rules;
  for (const auto& f : forwards) rules.push_back(&f);
  std::sort(rules.begin(), rules.end(), [](const agentd::PortForward* a, const agentd::PortForward* b) {
    if (a->targetAddress != b->targetAddress) return a->targetAddress < b->targetAddress;
    if (a->protocol != b->protocol) return a->protocol < b->protocol;
    // A rule without a listen range counts as port 0 and so sorts ahead of those with a real port.
    // Only the start of a range matters.
    const uint32_t pa = a->listen ? a->listen->first : 0;
    const uint32_t pb = b->listen ? b->listen->first : 0;
    return pa < pb;
  });
  std::string out = "Forwarding rules:";
  std::string last;
  for (const agentd::PortForward* f : rules) {
    // Groups follow the address although the heading shows the device name, so a device with two
    // target addresses gets two headings.
    if (f->targetAddress != last) {
      out += fmt::format("\nForwarded to device: {}\n", EscapeControls(f->targetDevice));
      last = f->targetAddress;
    }
    out += fmt::format("  {}/{} on this device goes to {}:{}\n", EscapeControls(f->protocol), portText(*f, true),
                       EscapeControls(f->targetAddress), portText(*f, false));
  }
  return out;
}

void AddReachCommands(Tree& t) {
  Command reach;
  reach.name = "reach";
  reach.use = "reach";
  reach.shortHelp = "List and choose which networks this device can reach";
  reach.longHelp =
      "Your administrator publishes networks this device is allowed to reach.\n"
      "List them, then add or remove the ones this device should route to.";
  reach.rule = ArgRule::None;
  // The local `reach` is moved from here, so the subcommands must hang on the returned reference.
  // It is used again after further calls to Add, which therefore must not move the stored
  // commands.
  Command& group = t.Add(t.root_, std::move(reach));

  Command list;
  list.name = "list";
  list.use = "list";
  list.shortHelp = "Show the networks published to this device";
  list.longHelp = "Show every network published to this device and whether it is selected.";
  list.examples = "  veltrana reach list";
  // Captures the tree by reference, as the other run handlers do, so the tree must outlive the
  // commands and flag values are read when the command runs.
  list.run = [&t](Command&, const std::vector<std::string>&) { return runReachList(t); };
  t.Add(&group, std::move(list));

  Command add;
  add.name = "add";
  add.use = "add network...|all";
  add.shortHelp = "Route this device to the given networks";
  add.longHelp =
      "Route this device to the networks with the given IDs, or pass 'all' to route\n"
      "to every network published to it, including ones published later.\n"
      "The IDs you give replace the current selection. Use -a to add them to it instead.";
  add.examples = "  veltrana reach add all\n  veltrana reach add office-lan lab-vpc\n  veltrana reach add -a staging";
  add.rule = ArgRule::AtLeast;
  // At least one argument is required, so the request is not built from an empty list.
  add.ruleN = 1;
  add.run = [&t](Command&, const std::vector<std::string>& args) { return runReachEdit(t, args, true); };
  // The switch has to be attached to the stored command, since `add` has been moved from. It
  // writes to t.reachAppend, which runReachEdit reads.
  Command& addCmd = t.Add(&group, std::move(add));
  AddSwitch(addCmd, "-a,--append", t.reachAppend, "Keep the networks already selected and add these to them");

  Command remove;
  remove.name = "remove";
  remove.use = "remove network...|all";
  remove.shortHelp = "Stop routing this device to the given networks";
  remove.longHelp =
      "Stop routing this device to the networks with the given IDs, or pass 'all' to\n"
      "stop routing to any of them.";
  remove.examples = "  veltrana reach remove all\n  veltrana reach remove office-lan lab-vpc";
  remove.rule = ArgRule::AtLeast;
  remove.ruleN = 1;
  // Passes false for `add`, which selects RemoveReach and ignores the append switch.
  remove.run = [&t](Command&, const std::vector<std::string>& args) { return runReachEdit(t, args, false); };
  t.Add(&group, std::move(remove));

  Command ports;
  ports.name = "ports";
  ports.use = "ports";
  ports.shortHelp = "Show the port forwarding rules applied to this device";
  ports.longHelp =
      "Port forwarding rules are published by your administrator and decide which\n"
      "inbound traffic this device accepts on behalf of another host.";
  Command& portsGroup = t.Add(t.root_, std::move(ports));

  // Shares the name "list" with the command under `reach`; the parent given to Add keeps the two
  // apart.
  Command plist;
  plist.name = "list";
  plist.use = "list";
  plist.shortHelp = "Show each forwarded port and where it goes";
  plist.longHelp = "Show each local port this device forwards and the address it forwards to.";
  plist.examples = "  veltrana ports list";
  plist.run = [&t](Command&, const std::vector<std::string>&) { return runPortsList(t); };
  t.Add(&portsGroup, std::move(plist));
}

}  // namespace vl::cli
