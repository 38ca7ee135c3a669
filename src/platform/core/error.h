// Errors as values.
//
// An Error is an immutable, cheaply copied value: a message, an optional cause
// (the error it wraps), an optional sentinel identity, an optional system
// error code, an optional RPC status, and, for a gathered error, its members.
// Is() walks causes and members. Errors are safe to share between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace vl {

// RPC status codes, numbered as on the wire.
enum class RpcCode : int {
  OK = 0,
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// The name of a code as RPC status texts print it ("PermissionDenied").
std::string_view RpcCodeName(RpcCode code);

// A plain RPC status: code, message and the serialized google.rpc.Status
// details (empty when there are none). Conversion to and from the RPC
// library's own type lives in platform/grpcstatus.
struct RpcStatus {
  RpcCode code = RpcCode::OK;
  std::string message;
  std::string details;
};

class Error {
 public:
  // A plain error with a message.
  explicit Error(std::string message);

  // A sentinel: an error whose identity Is() can find anywhere in a chain.
  // Define sentinels once (as `inline const Error kX = Error::Sentinel(..)`)
  // and compare against that object.
  static Error Sentinel(std::string message);

  // An error that carries `cause` and reads `text` (text usually ends with
  // the cause's message; Wrap builds the common "prefix: cause" form).
  static Error Wrapping(std::string text, Error cause);

  // A system error. `op` (when not empty) is put in front: "open x: <text>".
  // The text is the lower-case system message ("no such file or directory").
  static Error System(std::error_code code, std::string_view op = {});
  static Error FromErrno(int errnum, std::string_view op = {});

  // An RPC status error; reads "rpc error: code = <Name> desc = <message>".
  static Error Rpc(RpcStatus status);

  // Several errors gathered by one operation, with the given text.
  static Error Gathered(std::vector<Error> members, std::string text);

  const std::string& Message() const;
  // The error this one wraps, if any.
  std::optional<Error> Cause() const;
  // The members of a gathered error (empty otherwise).
  const std::vector<Error>& Members() const;
  // The system error code of this node (not of its causes).
  std::error_code Code() const;
  // The RPC status of this node (not of its causes).
  const std::optional<RpcStatus>& OwnRpcStatus() const;

  // True when both are the same error object or share a sentinel identity.
  bool SameAs(const Error& other) const;

  // Opaque; defined in error.cpp.
  struct Node;

 private:
  explicit Error(std::shared_ptr<const Node> node);
  std::shared_ptr<const Node> node_;

  friend struct ErrorAccess;
};

// "prefix: cause".
Error Wrap(std::string_view prefix, Error cause);

// Whether `target` (a sentinel or a particular error object) is `err` or is
// found among its causes and the members of gathered errors.
bool Is(const Error& err, const Error& target);
// Whether a system error equal to `code` is found in the chain.
bool Is(const Error& err, std::errc code);
// The first RPC status found walking the chain (causes, then members).
std::optional<RpcStatus> FindRpcStatus(const Error& err);
// The code of that status; Unknown when the chain holds none.
RpcCode RpcCodeOf(const Error& err);

// The errors a cancellation context ends with.
inline const Error ErrCanceled = Error::Sentinel("context canceled");
inline const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

// std::expected does its job; g++ 12 has no monadic members, so callers use
// plain `if (!r)`.
template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// Gathered errors in the agent's layout: "1 step failed:\n\t* <msg>" or
// "<n> steps failed:\n\t* <msg>\n\t* <msg>". Returns no error for an empty list.
std::optional<Error> FormatErrorOrNil(const std::vector<Error>& errors);
std::string FormatErrorList(const std::vector<Error>& errors);

}  // namespace vl

template <>
struct fmt::formatter<vl::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const vl::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
