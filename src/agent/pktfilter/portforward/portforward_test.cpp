/*
 * Runs the port forward manager against a fake firewall that logs each translation call and can be
 * told to fail. The tests compare three views: the result of Update or Close, the manager's own
 * list from Rules, and the calls or rules the fake recorded. Failures are scripted by forward ID
 * and cleared again to see whether the next Update recovers.
 */
#include "agent/pktfilter/portforward/portforward.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agent/pktfilter/rules/testing/fake_firewall.h"

namespace vl::pktfilter::portforward {
namespace {

using rules::ForwardRule;
using rules::testing::FakeFirewall;

ForwardRule fwd(int port, std::string_view to, int toPort) {
  return ForwardRule{"tcp", *rules::NewPort({port}), IPAddr::Parse(to).value(), *rules::NewPort({toPort})};
}

// Sorted, because Rules() promises no order.
std::vector<std::string> ids(const std::vector<ForwardRule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.ID());
  std::sort(out.begin(), out.end());
  return out;
}

struct Fixture : ::testing::Test {
  // Must be declared before m, whose initialiser reads it.
  std::shared_ptr<FakeFirewall> fw = std::make_shared<FakeFirewall>();
  Manager m{fw};
  const ForwardRule a = fwd(8080, "10.0.0.5", 80);
  const ForwardRule b = fwd(2222, "10.0.0.6", 22);
};

TEST_F(Fixture, SecondUpdateWithSameListDoesNothing) {
  ASSERT_TRUE(m.Update({a, b, a}).has_value());
  // Three entries but two calls, as the repeated a is installed once.
  EXPECT_EQ(fw->Calls().size(), 2u);
  ASSERT_TRUE(m.Update({a, b}).has_value());
  EXPECT_EQ(fw->Calls().size(), 2u);
  EXPECT_EQ(ids(m.Rules()), (std::vector<std::string>{"tcp;2222;10.0.0.6;22", "tcp;8080;10.0.0.5;80"}));

  ASSERT_TRUE(m.Update({}).has_value());
  EXPECT_TRUE(m.Rules().empty());
  EXPECT_TRUE(fw->Installed().empty());
}

TEST_F(Fixture, ChangedTargetIsAddedBeforeTheOldIsRemoved) {
  ASSERT_TRUE(m.Update({a}).has_value());
  // Only the target port differs, which is enough to give another ID, so the manager sees one new
  // forward and one to remove.
  const ForwardRule moved = fwd(8080, "10.0.0.5", 81);
  ASSERT_TRUE(m.Update({moved}).has_value());
  EXPECT_EQ(fw->Calls(), (std::vector<std::string>{"add tcp;8080;10.0.0.5;80", "add tcp;8080;10.0.0.5;81",
                                                   "delete tcp;8080;10.0.0.5;80"}));
  EXPECT_EQ(ids(m.Rules()), std::vector<std::string>{moved.ID()});
}

TEST_F(Fixture, FailedAddIsRetriedAndFailedRemovalKept) {
  fw->failAdd.insert(b.ID());
  auto r = m.Update({a, b});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "1 step failed:\n\t* could not add port forward tcp port 2222 sent to 10.0.0.6 port 22: scripted add "
            "failure");
  EXPECT_EQ(ids(m.Rules()), std::vector<std::string>{a.ID()});
  fw->failAdd.clear();
  ASSERT_TRUE(m.Update({a, b}).has_value());
  EXPECT_EQ(ids(m.Rules()).size(), 2u);

  fw->failDelete.insert(a.ID());
  r = m.Update({b});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "1 step failed:\n\t* could not remove port forward tcp port 8080 sent to 10.0.0.5 port 80: scripted "
            "delete failure");
  // b is wanted and a could not be removed, so both are still listed.
  EXPECT_EQ(ids(m.Rules()).size(), 2u);
  fw->failDelete.clear();
  ASSERT_TRUE(m.Update({b}).has_value());
  EXPECT_EQ(ids(m.Rules()), std::vector<std::string>{b.ID()});
  EXPECT_EQ(fw->Calls().back(), "delete " + a.ID());
}

TEST_F(Fixture, FilterWithoutNATHoldsNothing) {
  fw->noNAT = true;
  auto r = m.Update({a, b});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "2 steps failed:\n"
            "\t* could not add port forward tcp port 8080 sent to 10.0.0.5 port 80: the userspace filter has no NAT "
            "support\n"
            "\t* could not add port forward tcp port 2222 sent to 10.0.0.6 port 22: the userspace filter has no NAT "
            "support");
  EXPECT_TRUE(m.Rules().empty());
  // The fake refuses deletions as well in this mode. Close still succeeds, since no forward was
  // recorded and there is nothing to delete.
  EXPECT_TRUE(m.Close().has_value());
}

TEST_F(Fixture, CloseForgetsEverything) {
  // Closing an empty manager succeeds and does not prevent the Update that follows.
  EXPECT_TRUE(m.Close().has_value());
  ASSERT_TRUE(m.Update({a, b}).has_value());
  fw->failDelete.insert(a.ID());
  auto r = m.Close();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "1 step failed:\n\t* could not remove port forward tcp port 8080 sent to 10.0.0.5 port 80: scripted "
            "delete failure");
  // The manager has dropped a although its deletion failed, so it will not try that one again.
  EXPECT_TRUE(m.Rules().empty());
}

}  // namespace
}  // namespace vl::pktfilter::portforward
