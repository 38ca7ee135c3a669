/*
 * Checks the conversion by sending errors through ToGrpc and back through FromGrpc, then the cases
 * without an RPC status.
 */
#include "platform/grpcstatus/grpcstatus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vl::grpcstatus {
namespace {

TEST(GrpcStatus, RoundTripKeepsCodeMessageAndDetails) {
  // The explicit length keeps the final zero byte, which a plain C string would lose; details cut
  // at a zero would then go unnoticed.
  const std::string details("\x0a\x01\x00", 3);
  const Error status = Error::Rpc({RpcCode::PermissionDenied, "denied", details});
  struct Case {
    std::string name;
    Error err;
    std::string message;
  };
  // A wrapped status keeps the text put around it.
  const std::vector<Case> cases = {
      {"bare", status, "denied"},
      {"wrapped", Wrap("login", status), "login: rpc error: code = PermissionDenied desc = denied"},
      {"wrapped twice", Wrap("start", Wrap("login", status)),
       "start: login: rpc error: code = PermissionDenied desc = denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const grpc::Status st = ToGrpc(c.err);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(st.error_message(), c.message);
    EXPECT_EQ(st.error_details(), details);

    // A status has a single message, so the wrapping comes back as text within it: the code is
    // still found, but the message is now the whole "login: ..." string.
    auto back = FromGrpc(st);
    ASSERT_TRUE(back.has_value());
    auto rpc = FindRpcStatus(*back);
    ASSERT_TRUE(rpc.has_value());
    EXPECT_EQ(rpc->code, RpcCode::PermissionDenied);
    EXPECT_EQ(rpc->message, c.message);
    EXPECT_EQ(rpc->details, details);
  }
}

TEST(GrpcStatus, PlainErrorsAndOk) {
  const grpc::Status st = ToGrpc(Error("store failed"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "store failed");
  EXPECT_TRUE(ToGrpc(std::optional<Error>()).ok());
  EXPECT_FALSE(FromGrpc(grpc::Status::OK).has_value());
}

}  // namespace
}  // namespace vl::grpcstatus
