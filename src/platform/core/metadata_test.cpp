/*
 * Builds a small tree of contexts to show which metadata each node sees, then runs a table of
 * pairs through the check for sendable ones. The tree mixes metadata nodes with plain values and
 * cancel nodes, since lookups have to pass through all of them.
 */
#include "platform/core/metadata.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

TEST(OutgoingMetadata, AppendsAlongTheTreeOnly) {
  EXPECT_TRUE(OutgoingMetadata(Context::Background()).empty());

  auto root = Context::WithCancel(Context::Background());
  Context a = WithOutgoingMetadata(root.ctx, "X-Request-ID", "r1");
  // Unrelated values and cancel nodes in between do not hide the list.
  Context valued = Context::WithValue(a, "other", 5);
  auto child = Context::WithCancel(valued);
  Context b = WithOutgoingMetadata(child.ctx, {{"x-request-id", "r2"}, {"x-id-token", "t"}});
  // This branches from a after b was made, so b's pairs would turn up here if the two shared one
  // list.
  Context sibling = WithOutgoingMetadata(a, "x-sibling", "s");

  EXPECT_EQ(OutgoingMetadata(a), (RpcMetadata{{"x-request-id", "r1"}}));
  EXPECT_EQ(OutgoingMetadata(b), (RpcMetadata{{"x-request-id", "r1"}, {"x-request-id", "r2"}, {"x-id-token", "t"}}));
  EXPECT_EQ(OutgoingMetadata(sibling), (RpcMetadata{{"x-request-id", "r1"}, {"x-sibling", "s"}}));
  EXPECT_TRUE(OutgoingMetadata(root.ctx).empty());

  // The list goes along with cancellation: a child of b ends with it and
  // still carries b's pairs.
  auto leaf = Context::WithCancel(b);
  // The cancel has to travel from root through a, valued, child and b to reach leaf.
  root.cancel();
  EXPECT_TRUE(leaf.ctx.Done());
  EXPECT_EQ(OutgoingMetadata(leaf.ctx).size(), 3u);
}

TEST(OutgoingMetadata, Sendable) {
  struct Case {
    std::string key;
    std::string value;
    bool want;
  };
  // Values holding a NUL are built with an explicit length, or they would be cut short at it.
  const std::vector<Case> cases = {
      {"x-id-token", "eyJhbGciOi.J9-_", true},
      {"user.agent_v2", " printable ~ ", true},
      {"", "v", false},
      {"X-Upper", "v", false},
      {":authority", "h", false},
      {"x id", "v", false},
      {"grpc-timeout", "1S", false},
      {"user-agent", "veltrana/1", false},
      {"content-type", "application/grpc", false},
      {"te", "trailers", false},
      {"x-token", "line\nbreak", false},
      {"x-token", "caf\xc3\xa9", false},
      {"x-token", std::string("nul\0", 4), false},
      {"x-token-bin", std::string("\0\xff\n", 3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSendableMetadata(c.key, c.value), c.want) << c.key << "=" << c.value;
  }
}

}  // namespace
}  // namespace vl
