/*
 * Checks the requests and the printed text of the reach and ports commands by calling their
 * builder and formatters directly, so no agent has to run. One test turns argument words into a
 * request. The other two give a formatter an empty list, then a filled one, and compare the whole
 * string, so a change of wording, order or spacing fails them.
 */
#include <gtest/gtest.h>

#include "agent/cli/internal.h"

namespace vl::cli {
namespace {

TEST(ReachCommand, RequestsFromArguments) {
  struct Case {
    std::vector<std::string> args;
    bool append;
    bool all, keep;
  };
  // Only the single lower-case word "all" selects every network, and then keepCurrent stays false
  // although append is true. "All", or "all" beside a second word, counts as plain ids.
  for (const auto& c : std::vector<Case>{{{"all"}, true, true, false},
                                         {{"All"}, false, false, false},
                                         {{"all", "office-lan"}, false, false, false},
                                         {{"staging"}, true, false, true}}) {
    auto req = BuildEditReachRequest(c.args, c.append);
    EXPECT_EQ(req.allNetworks, c.all) << c.args[0];
    EXPECT_EQ(req.keepCurrent, c.keep) << c.args[0];
    EXPECT_EQ(req.targetIds, c.args);
  }
}

TEST(ReachCommand, ListGroupsByID) {
  std::vector<agentd::ReachNetwork> resp;
  EXPECT_EQ(FormatReachList(resp), "There are no networks to show.\n");
  // The two "office" entries are not adjacent, yet they must print under one heading. Groups keep
  // the order of first appearance: "docs" stays last.
  resp = {
      {"office", "10.0.0.0/8", true, {}, {}},
      {"web", "", false, {"example.com"}, {}},
      {"office", "192.168.1.0/24", false, {}, {}},
      {"docs", "", true, {"docs.example"}, {{"docs.example", {"192.0.2.7"}}}},
  };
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
  std::vector<agentd::PortForward> resp;
  EXPECT_EQ(FormatPorts(resp), "There are no forwarding rules to show.\n");
  auto add = [&](const std::string& proto, uint32_t a, uint32_t b, const std::string& to, const std::string& name) {
    resp.push_back({proto, agentd::PortRange{a, b}, to, name, agentd::PortRange{a, b}});
  };
  // Added out of order on purpose: devices must print by name, and a device's rules by protocol,
  // with the portless rule ahead of 8000-8010. The range 443-443 prints as one port.
  add("tcp", 8000, 8010, "100.64.0.9", "web.example");
  add("tcp", 443, 443, "100.64.0.10", "db.example");
  add("udp", 53, 53, "100.64.0.9", "web.example");
  resp.push_back({"tcp", std::nullopt, "100.64.0.9", "web.example", std::nullopt});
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
