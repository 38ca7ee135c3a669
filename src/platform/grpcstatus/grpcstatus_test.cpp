#include "platform/grpcstatus/grpcstatus.h"

#include <gtest/gtest.h>

namespace vl::grpcstatus {
namespace {

TEST(GrpcStatus, RoundTripKeepsCodeMessageAndDetails) {
  const Error err = Wrap("login", Error::Rpc({RpcCode::PermissionDenied, "denied", std::string("\x0a\x01\x00", 3)}));
  const grpc::Status st = ToGrpc(err);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), "denied");
  EXPECT_EQ(st.error_details(), std::string("\x0a\x01\x00", 3));

  auto back = FromGrpc(st);
  ASSERT_TRUE(back.has_value());
  auto rpc = FindRpcStatus(*back);
  ASSERT_TRUE(rpc.has_value());
  EXPECT_EQ(rpc->code, RpcCode::PermissionDenied);
  EXPECT_EQ(rpc->message, "denied");
  EXPECT_EQ(rpc->details, std::string("\x0a\x01\x00", 3));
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
