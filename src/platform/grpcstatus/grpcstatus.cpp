/*
 * Translates between the agent's errors and gRPC statuses in both directions, keeping the code,
 * message and binary details of an error that carries an RPC status. The optional overloads map no
 * error to OK and back.
 */
#include "platform/grpcstatus/grpcstatus.h"

namespace vl::grpcstatus {

grpc::Status ToGrpc(const Error& err) {
  if (auto st = FindRpcStatus(err)) {
    // A failure must not go out as OK, or the caller would take it for success.
    if (st->code == RpcCode::OK) return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
    // A status wrapped in more text goes out with the whole text, so the
    // caller reads what was added around it.
    const std::string& message = err.OwnRpcStatus() ? st->message : err.Message();
    // The cast relies on both enums numbering their codes alike.
    return grpc::Status(static_cast<grpc::StatusCode>(st->code), message, st->details);
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

grpc::Status ToGrpc(const std::optional<Error>& err) {
  return err ? ToGrpc(*err) : grpc::Status::OK;
}

std::optional<Error> FromGrpc(const grpc::Status& status) {
  if (status.ok()) return std::nullopt;
  int code = static_cast<int>(status.error_code());
  // A code outside the known range becomes Unknown, so the cast below cannot yield an RpcCode
  // without a name.
  if (code < 0 || code > static_cast<int>(RpcCode::Unauthenticated)) code = static_cast<int>(RpcCode::Unknown);
  return Error::Rpc(RpcStatus{static_cast<RpcCode>(code), status.error_message(), status.error_details()});
}

Error ErrorOf(const grpc::Status& status) { return FromGrpc(status).value_or(Error("rpc error")); }

std::string_view ConnectivityStateName(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  return "UNKNOWN";
}

}  // namespace vl::grpcstatus
