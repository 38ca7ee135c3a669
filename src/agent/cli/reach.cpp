// The reach and ports commands: the networks published to this device and
// which of them it routes, and the port-forwarding rules in force.
#include <grpcpp/channel.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "agent/cli/call.h"
#include "api/agentd/agentd.h"
#include "platform/core/text.h"

namespace vl::cli {

namespace pb = agentd::pb;

namespace {

// The environment on the root's flags, the command's log, then the dial.
Result<AgentConn> dial(Tree& t, const Context& ctx) {
  SetFlagsFromEnvVars(t, *t.root_);
  if (auto r = InitCommandLog(t); !r) return Fail(fmt::format("failed initializing log {}", r.error()));
  return DialAgent(t, ctx);
}

std::string joined(const google::protobuf::RepeatedPtrField<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

Result<void> runReachList(Tree& t) {
  const Context ctx = Context::Background();
  auto conn = dial(t, ctx);
  if (!conn) return Fail(conn.error());
  auto resp = CallAgent(ctx, &agentd::AgentServiceClient::ListReach, *conn->stub, pb::ListReachRequest{});
  if (!resp) return Fail(fmt::format("could not list the published networks: {}", RpcMessage(resp.error())));
  std::printf("%s", FormatReachList(*resp).c_str());
  return {};
}

Result<void> runReachEdit(Tree& t, const std::vector<std::string>& args, bool add) {
  const Context ctx = Context::Background();
  auto conn = dial(t, ctx);
  if (!conn) return Fail(conn.error());
  auto req = BuildEditReachRequest(args, add && t.reachAppend);
  if (add) {
    auto resp = CallAgent(ctx, &agentd::AgentServiceClient::AddReach, *conn->stub, req);
    if (!resp) return Fail(fmt::format("could not route this device to the networks: {}", RpcMessage(resp.error())));
    std::printf("The networks are now selected.\n");
  } else {
    auto resp = CallAgent(ctx, &agentd::AgentServiceClient::RemoveReach, *conn->stub, req);
    if (!resp) return Fail(fmt::format("could not stop routing to the networks: {}", RpcMessage(resp.error())));
    std::printf("The networks are no longer selected.\n");
  }
  return {};
}

Result<void> runPortsList(Tree& t) {
  const Context ctx = Context::Background();
  auto conn = dial(t, ctx);
  if (!conn) return Fail(conn.error());
  auto resp = CallAgent(ctx, &agentd::AgentServiceClient::ListPorts, *conn->stub, pb::ListPortsRequest{});
  if (!resp) return Fail(fmt::format("failed to list port forwarding rules: {}", RpcMessage(resp.error())));
  std::printf("%s", FormatPorts(*resp).c_str());
  return {};
}

std::string portText(const pb::PortForward& f, bool listen) {
  const bool has = listen ? f.has_listen_port() : f.has_target_port();
  if (!has) return "No port specified";
  const pb::PortRange& r = listen ? f.listen_port() : f.target_port();
  if (r.first_port() == r.last_port()) return std::to_string(r.first_port());
  return fmt::format("{}-{}", r.first_port(), r.last_port());
}

}  // namespace

pb::EditReachRequest BuildEditReachRequest(const std::vector<std::string>& args, bool append) {
  pb::EditReachRequest req;
  for (const auto& a : args) req.add_target_ids(a);
  if (args.size() == 1 && args[0] == "all") {
    req.set_all_networks(true);
  } else {
    req.set_keep_current(append);
  }
  return req;
}

std::string FormatReachList(const pb::ListReachResponse& resp) {
  if (resp.published_networks().empty()) return "There are no networks to show.\n";
  std::vector<std::string> order;
  std::map<std::string, std::vector<const pb::ReachNetwork*>> byID;
  for (const auto& n : resp.published_networks()) {
    if (!byID.contains(n.id())) order.push_back(n.id());
    byID[n.id()].push_back(&n);
  }
  std::string out = "Networks:";
  for (const auto& id : order) {
    out += fmt::format("\n  {}\n", EscapeControls(id));
    for (const pb::ReachNetwork* n : byID[id]) {
      const char* state = n->in_use() ? "Selected" : "Not Selected";
      if (n->domains_size() > 0) {
        out += fmt::format("    domains: {}\n    state: {}\n", EscapeControls(joined(n->domains())), state);
        if (n->resolved_addresses().empty()) {
          out += "    addresses: none yet\n";
        } else {
          out += "    addresses:\n";
          for (const auto& [name, list] : n->resolved_addresses()) {
            out += fmt::format("      {}: {}\n", EscapeControls(name), EscapeControls(joined(list.addresses())));
          }
        }
      } else {
        out += fmt::format("    network: {}\n    state: {}\n", EscapeControls(n->prefix()), state);
      }
    }
  }
  return out;
}

std::string FormatPorts(const pb::ListPortsResponse& resp) {
  if (resp.forwards().empty()) return "There are no forwarding rules to show.\n";
  std::vector<const pb::PortForward*> rules;
  for (const auto& f : resp.forwards()) rules.push_back(&f);
  std::sort(rules.begin(), rules.end(), [](const pb::PortForward* a, const pb::PortForward* b) {
    if (a->target_address() != b->target_address()) return a->target_address() < b->target_address();
    if (a->ip_protocol() != b->ip_protocol()) return a->ip_protocol() < b->ip_protocol();
    const uint32_t pa = a->has_listen_port() ? a->listen_port().first_port() : 0;
    const uint32_t pb2 = b->has_listen_port() ? b->listen_port().first_port() : 0;
    return pa < pb2;
  });
  std::string out = "Forwarding rules:";
  std::string last;
  for (const pb::PortForward* f : rules) {
    if (f->target_address() != last) {
      out += fmt::format("\nForwarded to device: {}\n", EscapeControls(f->target_device_name()));
      last = f->target_address();
    }
    out += fmt::format("  {}/{} on this device goes to {}:{}\n", EscapeControls(f->ip_protocol()), portText(*f, true),
                       EscapeControls(f->target_address()), portText(*f, false));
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
  Command& group = t.Add(t.root_, std::move(reach));

  Command list;
  list.name = "list";
  list.use = "list";
  list.shortHelp = "Show the networks published to this device";
  list.longHelp = "Show every network published to this device and whether it is selected.";
  list.examples = "  veltrana reach list";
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
  add.ruleN = 1;
  add.run = [&t](Command&, const std::vector<std::string>& args) { return runReachEdit(t, args, true); };
  Command& addCmd = t.Add(&group, std::move(add));
  addCmd.app->add_flag("-a,--append", t.reachAppend, "Keep the networks already selected and add these to them");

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
