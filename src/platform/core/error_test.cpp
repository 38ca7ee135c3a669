/*
 * Checks the texts errors produce and what Is and FindRpcStatus find through wraps, gathered
 * members, system codes and sentinels. The expected strings are spelled out in full, so a change
 * to a prefix, separator or list layout shows up here.
 */
#include "platform/core/error.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

const Error kSentinel = Error::Sentinel("connection reset requested");

TEST(Error, WrapTextAndIsThroughThreeWraps) {
  Error e = Wrap("build tunnel interface", Wrap("open device", Wrap("attempt", kSentinel)));
  EXPECT_EQ(e.Message(), "build tunnel interface: open device: attempt: connection reset requested");
  EXPECT_TRUE(Is(e, kSentinel));
  EXPECT_FALSE(Is(e, ErrCanceled));
  // Two sentinels with the same text are still different identities.
  EXPECT_FALSE(Is(e, Error::Sentinel("connection reset requested")));
  // A plain error is found by identity, not by text.
  Error plain("boom");
  EXPECT_TRUE(Is(Wrap("x", plain), plain));
  EXPECT_FALSE(Is(Wrap("x", plain), Error("boom")));
}

TEST(Error, IsFindsMembersOfGatheredErrors) {
  auto g = FormatErrorOrNil({Error("a"), Wrap("b", ErrDeadlineExceeded)});
  ASSERT_TRUE(g);
  // The search has to pass this wrap, enter the gathered members and follow the second member's
  // own cause to reach the sentinel.
  Error e = Wrap("update", *g);
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded));
  EXPECT_FALSE(Is(e, ErrCanceled));
}


TEST(Error, GatheredLayoutCases) {
  EXPECT_FALSE(FormatErrorOrNil({}).has_value());
  EXPECT_EQ(FormatErrorOrNil({Error("x")})->Message(), "1 step failed:\n\t* x");
  EXPECT_EQ(FormatErrorOrNil({Error("x"), Error("y"), Error("z")})->Message(),
            "3 steps failed:\n\t* x\n\t* y\n\t* z");
}

TEST(Error, RpcStatusFoundAfterTwoWraps) {
  Error rpc = Error::Rpc({RpcCode::PermissionDenied, "no entry", "details-bytes"});
  EXPECT_EQ(rpc.Message(), "rpc error: code = PermissionDenied desc = no entry");
  // Neither wrap has a status of its own, so the walk goes on to the innermost node.
  Error e = Wrap("login", Wrap("call", rpc));
  auto st = FindRpcStatus(e);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, RpcCode::PermissionDenied);
  EXPECT_EQ(st->details, "details-bytes");
  EXPECT_FALSE(FindRpcStatus(Error("plain")));
}

TEST(Error, SystemErrorsMatchErrc) {
  Error e = Wrap("read settings", Error::FromErrno(ENOENT, "open /x"));
  // The system text's leading capital is lowered, and both prefixes are joined with a colon and a
  // space.
  EXPECT_EQ(e.Message(), "read settings: open /x: no such file or directory");
  EXPECT_TRUE(Is(e, std::errc::no_such_file_or_directory));
  EXPECT_FALSE(Is(e, std::errc::permission_denied));
}

TEST(Error, FormatsWithFmt) { EXPECT_EQ(fmt::format("<{}>", Wrap("a", Error("b"))), "<a: b>"); }

}  // namespace
}  // namespace vl
