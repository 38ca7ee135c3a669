// A loopback RPC server answers every call with a status whose details carry
// an error info and a retry info; the client decodes the refusal from what
// arrives, so the details' trip through the status trailer is covered.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>

#include "api/refusal/refusal.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "platform/grpcstatus/grpcstatus.h"

namespace vl::refusal {
namespace {

// Builds the serialized google.rpc.Status that travels as the status details. gRPC's rich error
// convention carries a whole Status message there, not a bare list, so the code and message are
// set again inside it.
std::string refusalDetails() {
  google::rpc::ErrorInfo info;
  info.set_reason("DEVICE_REJECTED");
  info.set_domain(std::string(kControlServerDomain));
  (*info.mutable_metadata())["organization_name"] = "Acme";
  (*info.mutable_metadata())["rejection_reason"] = "unknown device";
  google::rpc::RetryInfo retry;
  retry.mutable_retry_delay()->set_seconds(90);
  google::rpc::Status st;
  st.set_code(grpc::StatusCode::PERMISSION_DENIED);
  st.set_message("device rejected");
  // PackFrom stores each message's type URL beside its bytes, which lets a decoder tell the error
  // info from the retry info in one list.
  st.add_details()->PackFrom(info);
  st.add_details()->PackFrom(retry);
  return st.SerializeAsString();
}

class RefusingService final : public grpc::CallbackGenericService {
 public:
  // The generic service is asked for a reactor whatever the method name, so the test needs no
  // generated service code.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor final : public grpc::ServerGenericBidiReactor {
     public:
      Reactor() {
        const Error err = Error::Rpc({RpcCode::PermissionDenied, "device rejected", refusalDetails()});
        // Finishing in the constructor ends the call without reading the request or writing a
        // response, so the client gets nothing but the status.
        Finish(grpcstatus::ToGrpc(err));
      }
      // OnDone is the last callback gRPC makes on a reactor, so the object may free itself here
      // and must not do so earlier.
      void OnDone() override { delete this; }
    };
    return new Reactor;
  }
};

TEST(RefusalOverRpc, DetailsSurviveTheTrailer) {
  RefusingService service;
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system pick a free port; `port` is filled in once BuildAndStart has bound it.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  ASSERT_GT(port, 0);

  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  // Bounds the wait: without an answer the call ends by its deadline and the promise is still
  // fulfilled.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  grpc::Slice empty(std::string{});
  grpc::ByteBuffer request(&empty, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, "/veltrana.test.Refuser/Login", grpc::StubOptions(), &request, &response,
                 [&](grpc::Status st) { done.set_value(std::move(st)); });
  const grpc::Status st = done.get_future().get();

  const std::optional<Error> err = grpcstatus::FromGrpc(st);
  ASSERT_TRUE(err.has_value());
  // The added layer means that the decoder has to walk the error's chain to reach the status.
  const Error wrapped = Wrap("login", *err);
  auto r = DeviceRejectedRefusal(wrapped);
  ASSERT_TRUE(r.has_value()) << wrapped.Message();
  EXPECT_EQ(r->Reason, "DEVICE_REJECTED");
  EXPECT_EQ(r->Get("organization_name"), "Acme");
  EXPECT_EQ(r->Get("rejection_reason"), "unknown device");
  EXPECT_EQ(r->RetryDelay, std::chrono::seconds(90));

  server->Shutdown();
}

}  // namespace
}  // namespace vl::refusal
