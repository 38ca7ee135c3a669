// Flow logs on the development network: each agent follows the maps'
// flow-log settings and opens its report stream to the hub's collector, over
// TLS and outside its tunnel, with the collector's token.
#include <gtest/gtest.h>

#include <thread>

#include "testing/devnet/devnet.h"

namespace vl::testing::devnet {
namespace {

using namespace std::chrono_literals;

TEST(FlowLogs, AgentsReportToTheHubsCollector) {
  if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
  if (auto r = netns::RequireProgram("wg", "wireguard-tools"); !r) GTEST_SKIP() << r.error().Message();
  Options o;
  o.tag = "fl";
  o.flowLogs = true;
  auto net = Network::Start(o);
  ASSERT_TRUE(net) << net.error().Message();
  auto a = (*net)->AddAgent("a");
  ASSERT_TRUE(a) << a.error().Message();
  auto b = (*net)->AddAgent("b");
  ASSERT_TRUE(b) << b.error().Message();
  (*net)->PublishAll();
  flowcollector::FlowCollector* col = (*net)->FlowCollector();
  ASSERT_NE(col, nullptr);
  EXPECT_TRUE(col->AwaitStreams(2, 30s)) << (*a)->Log() << "\n---\n" << (*b)->Log();
  for (const auto& auth : col->Authorizations()) {
    EXPECT_EQ(auth, std::string("Bearer ") + kFlowSignature + "." + kFlowPayload);
  }
  for (Agent* x : {*a, *b}) {
    x->Stop();
    const std::string log = x->Log();
    for (const char* sign : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
      EXPECT_EQ(log.find(sign), std::string::npos) << x->Name() << ":\n" << log;
    }
  }
}

}  // namespace
}  // namespace vl::testing::devnet
