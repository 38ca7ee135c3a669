#include <gtest/gtest.h>

#include "agent.pb.h"
#include "agent/cli/internal.h"

namespace vl::cli {
namespace {

namespace pb = agentd::pb;

TEST(ReachCommand, RequestsFromArguments) {
  struct Case {
    std::vector<std::string> args;
    bool append;
    bool all, keep;
  };
  for (const auto& c : std::vector<Case>{{{"all"}, true, true, false},
                                         {{"All"}, false, false, false},
                                         {{"all", "office-lan"}, false, false, false},
                                         {{"staging"}, true, false, true}}) {
    auto req = BuildEditReachRequest(c.args, c.append);
    EXPECT_EQ(req.all_networks(), c.all) << c.args[0];
    EXPECT_EQ(req.keep_current(), c.keep) << c.args[0];
    EXPECT_EQ(static_cast<size_t>(req.target_ids_size()), c.args.size());
  }
}

TEST(ReachCommand, ListGroupsByID) {
  pb::ListReachResponse resp;
  EXPECT_EQ(FormatReachList(resp), "There are no networks to show.\n");
  auto add = [&](const std::string& id, const std::string& prefix, bool on) {
    auto* n = resp.add_published_networks();
    n->set_id(id);
    n->set_prefix(prefix);
    n->set_in_use(on);
    return n;
  };
  add("office", "10.0.0.0/8", true);
  auto* web = add("web", "", false);
  web->add_domains("example.com");
  add("office", "192.168.1.0/24", false);
  auto* docs = add("docs", "", true);
  docs->add_domains("docs.example");
  (*docs->mutable_resolved_addresses())["docs.example"].add_addresses("192.0.2.7");
  EXPECT_EQ(FormatReachList(resp),
            "Networks:\n"
            "  office\n"
            "    network: 10.0.0.0/8\n    state: Selected\n"
            "    network: 192.168.1.0/24\n    state: Not Selected\n"
            "\n  web\n"
            "    domains: example.com\n    state: Not Selected\n    addresses: none yet\n"
            "\n  docs\n"
            "    domains: docs.example\n    state: Selected\n    addresses:\n      docs.example: 192.0.2.7\n");
}

TEST(PortsCommand, RulesByDevice) {
  pb::ListPortsResponse resp;
  EXPECT_EQ(FormatPorts(resp), "There are no forwarding rules to show.\n");
  auto add = [&](const std::string& proto, uint32_t a, uint32_t b, const std::string& to, const std::string& name) {
    auto* f = resp.add_forwards();
    f->set_ip_protocol(proto);
    f->mutable_listen_port()->set_first_port(a);
    f->mutable_listen_port()->set_last_port(b);
    f->mutable_target_port()->set_first_port(a);
    f->mutable_target_port()->set_last_port(b);
    f->set_target_address(to);
    f->set_target_device_name(name);
  };
  add("tcp", 8000, 8010, "100.64.0.9", "web.example");
  add("tcp", 443, 443, "100.64.0.10", "db.example");
  add("udp", 53, 53, "100.64.0.9", "web.example");
  resp.add_forwards()->set_target_address("100.64.0.9");
  resp.mutable_forwards(3)->set_ip_protocol("tcp");
  resp.mutable_forwards(3)->set_target_device_name("web.example");
  EXPECT_EQ(FormatPorts(resp),
            "Forwarding rules:\n"
            "Forwarded to device: db.example\n"
            "  tcp/443 on this device goes to 100.64.0.10:443\n"
            "\nForwarded to device: web.example\n"
            "  tcp/No port specified on this device goes to 100.64.0.9:No port specified\n"
            "  tcp/8000-8010 on this device goes to 100.64.0.9:8000-8010\n"
            "  udp/53 on this device goes to 100.64.0.9:53\n");
}

}  // namespace
}  // namespace vl::cli
