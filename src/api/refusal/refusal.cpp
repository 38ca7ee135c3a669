/*
 * Reads the reason, metadata and retry delay that a server attached to a failed call. FromError
 * parses the status details and collects what it recognizes; text that does not parse gives an
 * empty Refusal. The public predicates go through refusedFor, which wants both the RPC code and
 * the reason to match.
 */
#include "api/refusal/refusal.h"

#include <algorithm>
#include <initializer_list>
#include <limits>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace vl::refusal {
namespace {

constexpr int64_t kMaxDurationSeconds = 315576000000;  // the protobuf duration range

std::optional<Duration> validDuration(const google::protobuf::Duration& d) {
  const int64_t s = d.seconds();
  const int32_t n = d.nanos();
  if (s < -kMaxDurationSeconds || s > kMaxDurationSeconds) return std::nullopt;
  if (n <= -1000000000 || n >= 1000000000) return std::nullopt;
  // Seconds and nanoseconds must not have opposite signs. This also keeps the subtractions below
  // from overflowing.
  if ((s > 0 && n < 0) || (s < 0 && n > 0)) return std::nullopt;
  // Saturate where nanoseconds would not fit.
  constexpr int64_t kMaxNs = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMinNs = std::numeric_limits<int64_t>::min();
  // 10000000000 seconds is within the protobuf range but over the roughly 9223372036 that fit in
  // 64-bit nanoseconds, so it becomes the maximum.
  if (s > 0 && s > (kMaxNs - n) / 1000000000) return Duration(kMaxNs);
  if (s < 0 && s < (kMinNs - n) / 1000000000) return Duration(kMinNs);
  return Duration(s * 1000000000 + n);
}

std::optional<Refusal> refusedFor(const Error& err, RpcCode code, std::initializer_list<std::string_view> reasons) {
  auto st = FindRpcStatus(err);
  // The same reason under another code does not count.
  if (!st || st->code != code) return std::nullopt;
  Refusal r = FromError(err);
  if (!r.Found) return std::nullopt;
  if (std::find(reasons.begin(), reasons.end(), r.Reason) == reasons.end()) return std::nullopt;
  return r;
}

}  // namespace

std::string Refusal::Get(std::string_view key) const {
  if (!Metadata) return {};
  auto it = Metadata->find(std::string(key));
  return it == Metadata->end() ? std::string() : it->second;
}

Refusal FromError(const Error& err) {
  Refusal out;
  auto st = FindRpcStatus(err);
  if (!st || st->details.empty()) return out;
  google::rpc::Status status;
  if (!status.ParseFromString(st->details)) return out;
  for (const auto& detail : status.details()) {
    if (detail.Is<google::rpc::ErrorInfo>()) {
      google::rpc::ErrorInfo info;
      // The first entry of the expected domain wins; entries of other domains are passed over
      // without ending the search.
      if (out.Found || !detail.UnpackTo(&info) || info.domain() != kControlServerDomain) continue;
      out.Reason = info.reason();
      // Metadata stays unset when the server sent none, and Get then answers an empty string, as
      // for a missing key.
      if (!info.metadata().empty()) out.Metadata.emplace(info.metadata().begin(), info.metadata().end());
      out.Found = true;
    } else if (detail.Is<google::rpc::RetryInfo>()) {
      google::rpc::RetryInfo retry;
      if (!detail.UnpackTo(&retry) || !retry.has_retry_delay()) continue;
      // An invalid delay leaves RetryDelay as it was. It may be set even when Found is false.
      if (auto d = validDuration(retry.retry_delay())) out.RetryDelay = *d;
    }
  }
  return out;
}

Refusal FromError(const std::optional<Error>& err) {
  return err ? FromError(*err) : Refusal{};
}

std::optional<Refusal> DeviceRejectedRefusal(const Error& err) {
  return refusedFor(err, RpcCode::PermissionDenied, {"DEVICE_REJECTED"});
}
std::optional<Refusal> NotAwaitingApprovalRefusal(const Error& err) {
  return refusedFor(err, RpcCode::FailedPrecondition, {"NOT_AWAITING_APPROVAL"});
}
std::optional<Refusal> TooManyAwaitingDevicesRefusal(const Error& err) {
  return refusedFor(err, RpcCode::FailedPrecondition, {"TOO_MANY_AWAITING_DEVICES"});
}
std::optional<Refusal> TooManyDeviceRequestsRefusal(const Error& err) {
  return refusedFor(err, RpcCode::FailedPrecondition, {"TOO_MANY_DEVICE_REQUESTS"});
}

}  // namespace vl::refusal
