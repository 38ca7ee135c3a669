// Conversion between the agent's error values and the RPC library's status.
// The only module that includes gRPC headers for this purpose; keep it out
// of widely included headers.
#pragma once

#include <grpcpp/support/status.h>

#include <optional>

#include "platform/core/error.h"

namespace vl::grpcstatus {

// An error that carries an RPC status (anywhere in its chain) goes out with
// that status's code, message and details (the serialized google.rpc.Status,
// sent as the binary error details); any other error goes out as Unknown with
// the error's text as the message.
grpc::Status ToGrpc(const Error& err);
// No error is OK.
grpc::Status ToGrpc(const std::optional<Error>& err);

// OK gives no error; anything else an RPC status error with the code, the
// message and the binary error details.
std::optional<Error> FromGrpc(const grpc::Status& status);

}  // namespace vl::grpcstatus
