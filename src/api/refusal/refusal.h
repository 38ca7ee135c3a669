// Refusals of the control server: the machine-readable reason, metadata and
// retry delay that the control server puts into the details of an RPC
// status, decoded from any error the control client returns.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/error.h"

namespace vl::refusal {

// The error-info domain that marks a detail as the control server's own
// refusal; the control server sends exactly this text.
inline constexpr std::string_view kControlServerDomain = "control.veltrana.dev";

using Reason = std::string;

struct Refusal {
  refusal::Reason Reason;
  Duration RetryDelay{0};                                      // zero when the status carries no valid retry info
  std::optional<std::map<std::string, std::string>> Metadata;  // absent when empty
  bool Found = false;

  // A metadata value, or the empty text when absent.
  std::string Get(std::string_view key) const;
};

// Decodes the refusal from the first RPC status found in the error's chain.
// Never fails: an error without a status, or with undecodable details,
// gives a refusal that is not found.
Refusal FromError(const Error& err);
Refusal FromError(const std::optional<Error>& err);

// Each answers the refusal only when the status code and reason match.
std::optional<Refusal> DeviceRejectedRefusal(const Error& err);       // PermissionDenied, DEVICE_REJECTED
std::optional<Refusal> NotAwaitingApprovalRefusal(const Error& err);  // FailedPrecondition, NOT_AWAITING_APPROVAL
std::optional<Refusal> TooManyAwaitingDevicesRefusal(
    const Error& err);                                                  // FailedPrecondition, TOO_MANY_AWAITING_DEVICES
std::optional<Refusal> TooManyDeviceRequestsRefusal(const Error& err);  // FailedPrecondition, TOO_MANY_DEVICE_REQUESTS

}  // namespace vl::refusal
