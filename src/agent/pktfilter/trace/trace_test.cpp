/*
 * Checks the stage names and the way a trace collects its steps, without any packet filter: the
 * values are built by hand and read back.
 */
#include "agent/pktfilter/trace/trace.h"

#include <gtest/gtest.h>

namespace vl::pktfilter::trace {
namespace {

TEST(PacketStage, NamesAndOutOfRange) {
  // 7 and -1 lie just outside the stages. The enum has int as its fixed underlying type, so
  // casting them is well defined.
  const std::pair<int, std::string_view> cases[] = {
      {0, "Received"}, {1, "Connection Tracking"}, {2, "Peer ACL"}, {3, "Routing"}, {4, "Route ACL"},
      {5, "Forwarding"}, {6, "Completed"},       {7, ""},         {-1, ""},
  };
  for (const auto& [value, name] : cases) {
    EXPECT_EQ(String(static_cast<PacketStage>(value)), name) << value;
  }
}

TEST(PacketTrace, StepsKeepOrderAndForwarderAction) {
  PacketTrace t;
  const WallTime at{std::chrono::seconds(5)};
  t.AddResult(PacketStage::Received, "got", true, at);
  t.AddResultWithForwarder(PacketStage::Forwarding, "Forwarding to proxy-remote", true,
                           ForwarderAction{"proxy-remote", "10.0.0.1:80", std::nullopt}, at);
  // Fatal on mismatch, because the lines below index both elements.
  ASSERT_EQ(t.Results.size(), 2u);
  EXPECT_FALSE(t.Results[0].ForwarderAction.has_value());
  EXPECT_EQ(t.Results[0].Timestamp, at);
  ASSERT_TRUE(t.Results[1].ForwarderAction.has_value());
  EXPECT_EQ(t.Results[1].ForwarderAction->RemoteAddr, "10.0.0.1:80");
  EXPECT_EQ(t.Results[1].Stage, PacketStage::Forwarding);
}

}  // namespace
}  // namespace vl::pktfilter::trace
