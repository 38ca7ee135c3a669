/*
 * Checks how refusals are decoded from RPC errors built in memory, with no server or channel.
 * Helpers pack single details, and `status` puts them in the given order into a serialized
 * google.rpc.Status held by an Error, so a test controls the code, the domain and the order. The
 * results are read through FromError, which accepts a reason under a code that does not belong to
 * it, and through the named functions, which also compare code and reason.
 */
#include "api/refusal/refusal.h"

#include <gtest/gtest.h>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace vl::refusal {
namespace {

using Meta = std::map<std::string, std::string>;

google::protobuf::Any errorInfo(std::string reason, std::string_view domain, const Meta& meta = {}) {
  google::rpc::ErrorInfo info;
  info.set_reason(std::move(reason));
  info.set_domain(std::string(domain));
  for (const auto& [k, v] : meta) (*info.mutable_metadata())[k] = v;
  google::protobuf::Any any;
  any.PackFrom(info);
  return any;
}

google::protobuf::Any retryInfo(int64_t seconds, int32_t nanos) {
  google::rpc::RetryInfo retry;
  retry.mutable_retry_delay()->set_seconds(seconds);
  retry.mutable_retry_delay()->set_nanos(nanos);
  google::protobuf::Any any;
  any.PackFrom(retry);
  return any;
}

// The one `code` goes into both the Error and the serialized status, so the two agree in the tests
// built on this. Details keep their order, which the tests on first and last matches depend on.
Error status(RpcCode code, std::vector<google::protobuf::Any> details) {
  google::rpc::Status st;
  st.set_code(static_cast<int>(code));
  st.set_message("refused");
  for (auto& d : details) *st.add_details() = std::move(d);
  return Error::Rpc({code, "refused", st.SerializeAsString()});
}

const Meta kRejected = {{"organization_name", "Acme"}, {"rejection_reason", "not ours"}};

TEST(Refusal, DecodesReasonMetadataAndRetryDelay) {
  // The retry info stands first, so decoding must go on past it to the error info. Its 30 s and
  // 500,000,000 ns add up to 30.5 s, the 30500 ms expected below.
  const Error err = status(RpcCode::FailedPrecondition,
                           {retryInfo(30, 500000000), errorInfo("TOO_MANY_DEVICE_REQUESTS", kControlServerDomain,
                                                                {{"retry_at", "2026-01-01T00:00:00Z"}})});
  const Refusal r = FromError(err);
  EXPECT_TRUE(r.Found);
  EXPECT_EQ(r.Reason, "TOO_MANY_DEVICE_REQUESTS");
  EXPECT_EQ(r.RetryDelay, std::chrono::milliseconds(30500));
  EXPECT_EQ(r.Get("retry_at"), "2026-01-01T00:00:00Z");
  EXPECT_TRUE(TooManyDeviceRequestsRefusal(err).has_value());
  // This refusal and the next share FailedPrecondition with the one that matched, so the reason
  // alone has to tell them apart.
  EXPECT_FALSE(TooManyAwaitingDevicesRefusal(err).has_value());
  EXPECT_FALSE(NotAwaitingApprovalRefusal(err).has_value());
}

TEST(Refusal, StatusCodeAndDomainMustMatch) {
  const Error rejected =
      status(RpcCode::PermissionDenied, {errorInfo("DEVICE_REJECTED", kControlServerDomain, kRejected)});
  auto r = DeviceRejectedRefusal(rejected);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Metadata, kRejected);

  // Differs from the accepted case in the code alone: the named function rejects it while
  // FromError still finds the refusal.
  const Error wrongCode =
      status(RpcCode::FailedPrecondition, {errorInfo("DEVICE_REJECTED", kControlServerDomain, kRejected)});
  EXPECT_FALSE(DeviceRejectedRefusal(wrongCode).has_value());
  EXPECT_TRUE(FromError(wrongCode).Found);

  const Error otherDomain = status(RpcCode::PermissionDenied, {errorInfo("DEVICE_REJECTED", "elsewhere.example")});
  EXPECT_FALSE(FromError(otherDomain).Found);
  EXPECT_FALSE(DeviceRejectedRefusal(otherDomain).has_value());
}

TEST(Refusal, FirstErrorInfoWinsAndWrappedStatusesAreFound) {
  // The foreign-domain info is skipped and does not end the search. Of the two that carry the
  // control server's domain the first is kept whole: metadata equal to kRejected shows that
  // neither "a" nor "x" was merged in.
  const Error err =
      Wrap("login", status(RpcCode::PermissionDenied, {errorInfo("OTHER", "elsewhere.example", {{"a", "b"}}),
                                                       errorInfo("DEVICE_REJECTED", kControlServerDomain, kRejected),
                                                       errorInfo("SECOND", kControlServerDomain, {{"x", "y"}})}));
  const Refusal r = FromError(err);
  EXPECT_TRUE(r.Found);
  EXPECT_EQ(r.Reason, "DEVICE_REJECTED");
  EXPECT_EQ(r.Metadata, kRejected);
  EXPECT_TRUE(DeviceRejectedRefusal(err).has_value());
}

TEST(Refusal, NothingFoundCases) {
  // Empty metadata reads as absent.
  const Refusal empty =
      FromError(status(RpcCode::FailedPrecondition, {errorInfo("NOT_AWAITING_APPROVAL", kControlServerDomain)}));
  EXPECT_TRUE(empty.Found);
  EXPECT_FALSE(empty.Metadata.has_value());
  EXPECT_EQ(empty.Get("organization_name"), "");

  // A retry info alone is no refusal; an invalid duration is ignored and a
  // later valid one replaces an earlier one.
  const Refusal retryOnly = FromError(status(RpcCode::Unavailable, {retryInfo(5, 0)}));
  EXPECT_FALSE(retryOnly.Found);
  // A protobuf Duration may not mix signs, which rules out 2 s with -1 ns, and ends at
  // 315,576,000,000 s, which rules out one second more. The delay therefore goes from 5 s straight
  // to 7 s.
  const Refusal delays =
      FromError(status(RpcCode::FailedPrecondition, {retryInfo(5, 0), retryInfo(2, -1), retryInfo(315576000001, 0),
                                                     retryInfo(7, 0), errorInfo("R", kControlServerDomain)}));
  EXPECT_EQ(delays.RetryDelay, std::chrono::seconds(7));

  EXPECT_FALSE(FromError(Error("plain")).Found);
  EXPECT_FALSE(FromError(std::optional<Error>()).Found);
  // Read as protobuf, FF FF 20 is a field tag whose low three bits are 7, a wire type that does
  // not exist, so parsing fails.
  EXPECT_FALSE(FromError(Error::Rpc({RpcCode::PermissionDenied, "x", "\xff\xff not a status"})).Found);
  EXPECT_FALSE(FromError(Error::Rpc({RpcCode::PermissionDenied, "x", ""})).Found);
}

}  // namespace
}  // namespace vl::refusal
