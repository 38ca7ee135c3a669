/*
 * Checks how the environment and the shared settings end up in an agent's time-outs and
 * configuration, and that credentials have the promised shape. The environment belongs to the
 * whole process, so the tests that depend on it use a fixture that clears the known variables
 * before and after each one. The configuration test replaces the interface list and the WireGuard
 * check with fakes, which keeps the host's own interfaces out of the result.
 */
#include "agent/traversal/iceagent/iceagent.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

namespace vl::traversal::iceagent {
namespace {

using namespace std::chrono_literals;

// Each setting appears under its short name and its long alias. Both have to be cleared, since a
// leftover alias would still set the value.
const char* kVars[] = {"VL_ICE_KEEPALIVE_SECS",   "VELTRANA_ICE_KEEP_ALIVE_INTERVAL_SEC",
                       "VL_ICE_DROP_AFTER_SECS",  "VELTRANA_ICE_DISCONNECTED_TIMEOUT_SEC",
                       "VL_ICE_GIVE_UP_SECS",     "VELTRANA_ICE_FAILED_TIMEOUT_SEC",
                       "VL_ICE_RELAY_GRACE_SECS", "VELTRANA_ICE_RELAY_ACCEPTANCE_MIN_WAIT_SEC",
                       "VL_ICE_RELAY_ONLY",       "VELTRANA_ICE_FORCE_RELAY_CONN"};

// Clearing in SetUp guards against variables set in the shell that runs the tests, and clearing in
// TearDown keeps one test's values from the next.
class IceAgentEnv : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (const char* v : kVars) ::unsetenv(v);
  }
};

TEST_F(IceAgentEnv, DurationsFromTheEnvironment) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    Duration keepalive, disconnected, failed, relay;
  };
  // The expected values are in the order keepalive, disconnected, failed, relay. The first row
  // sets nothing and so pins the defaults of 1, 3, 9 and 2 seconds, which the other rows repeat
  // for whatever they leave alone.
  for (const Case& c : {
           Case{{}, 1s, 3s, 9s, 2s},
           Case{{{"VL_ICE_KEEPALIVE_SECS", "10"}}, 10s, 3s, 9s, 2s},
           Case{{{"VL_ICE_GIVE_UP_SECS", "abc"}}, 1s, 3s, 9s, 2s},
           Case{{{"VELTRANA_ICE_DISCONNECTED_TIMEOUT_SEC", "9"}}, 1s, 9s, 9s, 2s},
           Case{{{"VL_ICE_DROP_AFTER_SECS", "5"}, {"VELTRANA_ICE_DISCONNECTED_TIMEOUT_SEC", "9"}}, 1s, 5s, 9s, 2s},
           Case{{{"VL_ICE_RELAY_GRACE_SECS", "+5"}, {"VL_ICE_KEEPALIVE_SECS", "0"}}, 0s, 3s, 9s, 5s},
           Case{{{"VL_ICE_GIVE_UP_SECS", "-3"}, {"VL_ICE_KEEPALIVE_SECS", "1.5"}}, 1s, 3s, -3s, 2s},
           Case{{{"VL_ICE_KEEPALIVE_SECS", ""}, {"VL_ICE_DROP_AFTER_SECS", "99999999999999"}}, 1s, 3s, 9s, 2s},
       }) {
    // Rows share one process, so the previous row's variables must go first.
    Clear();
    for (auto [k, v] : c.env) ::setenv(k, v, 1);
    const ice::Timings t = TimingsFromEnv();
    EXPECT_EQ(t.keepaliveInterval, c.keepalive);
    EXPECT_EQ(t.disconnectedTimeout, c.disconnected);
    EXPECT_EQ(t.failedTimeout, c.failed);
    EXPECT_EQ(t.relayAcceptanceMinWait, c.relay);
  }
}

TEST_F(IceAgentEnv, ForceRelay) {
  EXPECT_FALSE(ForceRelay());
  for (auto [value, want] : std::vector<std::pair<const char*, bool>>{{"true", true},
                                                                      {"TRUE", true},
                                                                      {"True", true},
                                                                      {"1", false},
                                                                      {"yes", false},
                                                                      {" true", false},
                                                                      {"", false}}) {
    ::setenv("VL_ICE_RELAY_ONLY", value, 1);
    EXPECT_EQ(ForceRelay(), want) << value;
  }
  ::unsetenv("VL_ICE_RELAY_ONLY");
  ::setenv("VELTRANA_ICE_FORCE_RELAY_CONN", "tRuE", 1);
  // The short name was unset just before, so the alias alone decides here, in mixed case.
  EXPECT_TRUE(ForceRelay());
}

TEST(IceAgent, Credentials) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto c = GenerateICECredentials();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ufrag.size(), 16u);
    EXPECT_EQ(c->pwd.size(), 32u);
    // The cast matters because isalpha is undefined for negative char values.
    for (char ch : c->ufrag + c->pwd) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(ch))) << ch;
    seen.insert(c->ufrag);
  }
  // Twenty draws from 52^16 possible names practically never repeat, so a duplicate points to a
  // broken random source.
  EXPECT_EQ(seen.size(), 20u);
}

TEST_F(IceAgentEnv, AgentSettingsFromTheConfig) {
  Config cfg;
  cfg.StunTurn = std::make_shared<StunTurn>();
  cfg.InterfaceBlackList = {"docker"};
  cfg.NATExternalIPs = {"203.0.113.1"};
  AgentDeps deps;
  // An empty list is a success, not an error, so the network view can be made without any real
  // interface.
  deps.net.lister = []() -> Result<std::vector<ice::Interface>> { return std::vector<ice::Interface>{}; };
  deps.net.wireGuard = [](std::string_view) -> Result<bool> { return false; };

  auto a = BuildAgentConfig({ice::CandidateType::Relay}, "ufragufragufrag1", "pwd", cfg, deps);
  EXPECT_TRUE(a.urls.empty());  // nothing stored yet
  EXPECT_EQ(a.networkTypes, (std::vector{ice::NetworkType::UDP4, ice::NetworkType::UDP6}));
  EXPECT_EQ(a.candidateTypes, std::vector{ice::CandidateType::Relay});
  EXPECT_EQ(a.nat1To1IPs, cfg.NATExternalIPs);
  // The entry "docker" also shuts out "docker0", so the match is not on the full name. The next
  // line shows "lo" refused although it isn't in the list.
  EXPECT_FALSE(a.interfaceFilter("docker0"));
  EXPECT_FALSE(a.interfaceFilter("lo"));
  EXPECT_TRUE(a.interfaceFilter("up0"));
  ASSERT_TRUE(a.net);

  // Goes through the same holder the first configuration read from, so the two URLs seen below
  // show that each build loads the list again.
  cfg.StunTurn->Store({*ice::URL::Parse("stun:192.0.2.1:3478"), *ice::URL::Parse("turn:192.0.2.2:3478")});
  cfg.DisableIPv6Discovery = true;
  a = BuildAgentConfig({}, "u", "p", cfg, deps);
  EXPECT_EQ(a.urls.size(), 2u);
  EXPECT_EQ(a.networkTypes, std::vector{ice::NetworkType::UDP4});

  // The agent's own refusal comes back unchanged.
  cfg.NATExternalIPs = {"not an address"};
  // No interface source is needed, as NewAgent ignores that argument.
  auto bad = NewAgent(nullptr, {}, "ufragufragufrag1", "passwordpasswordpasswordpassword", cfg, deps);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid 1:1 NAT address \"not an address\"");
  cfg.NATExternalIPs = {};
  // The same call with only the bad address removed, which shows that the address alone caused the
  // refusal.
  auto good = NewAgent(nullptr, {}, "ufragufragufrag1", "passwordpasswordpasswordpassword", cfg, deps);
  ASSERT_TRUE(good) << good.error().Message();
  // Making an agent starts no connection, so it is still in its first state.
  EXPECT_EQ((*good)->State(), ice::ConnectionState::New);
}

}  // namespace
}  // namespace vl::traversal::iceagent
