// Conversion between the agent's error values and the RPC library's status.
// The only module that includes gRPC headers for this purpose; keep it out
// of widely included headers.
#pragma once

#include <grpc/grpc.h>
#include <grpcpp/support/status.h>

#include <optional>
#include <string_view>

#include "platform/core/error.h"

namespace vl::grpcstatus {

// An error that carries an RPC status (anywhere in its chain) goes out with
// that status's code and details (the serialized google.rpc.Status, sent as
// the binary error details); the message is the status's own when the error
// is the status itself, and the error's whole text when the status is wrapped
// ("login: rpc error: code = ... desc = denied"). Any other error goes out as
// Unknown with the error's text as the message.
grpc::Status ToGrpc(const Error& err);
// No error is OK.
grpc::Status ToGrpc(const std::optional<Error>& err);

// OK gives no error; anything else an RPC status error with the code, the
// message and the binary error details.
std::optional<Error> FromGrpc(const grpc::Status& status);
// FromGrpc for a status known to be a failure ("rpc error" for OK).
Error ErrorOf(const grpc::Status& status);

// "IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE", "SHUTDOWN".
std::string_view ConnectivityStateName(grpc_connectivity_state s);

}  // namespace vl::grpcstatus
