// The agent API over a Unix socket on loopback: the server base's answers,
// dispatch of methods that share a request type, the event stream, and the
// client's plain records.
#include "api/agentd/agentd.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/agentd/client.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "platform/core/clock.h"

namespace vl::agentd {
namespace {

// Upper bound on one call made through withDeadline, so a server that never answers fails the test
// after ten seconds instead of hanging it.
constexpr auto kCallTimeout = std::chrono::seconds(10);

// Owns a fresh directory for one server's socket and deletes it with its contents, so tests
// running side by side never share a socket path.
class SocketDir {
 public:
  SocketDir() {
    // mkdtemp overwrites the six trailing X characters in place, so the template has to be a
    // writable string that ends in them.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vl-agentd-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    // A fatal ASSERT returns from the function and cannot be used in a constructor, hence the
    // non-fatal check.
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~SocketDir() {
    // The error_code overload reports a failed removal without throwing, and an exception leaving
    // a destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // With /tmp as the temporary directory this gives something like
  // unix:/tmp/vl-agentd-a1B2c3/agent.sock. Unix socket paths are limited to roughly a hundred
  // bytes, so a very long temporary directory would make the bind fail.
  std::string Target() const { return "unix:" + (path_ / "agent.sock").string(); }

 private:
  std::filesystem::path path_;
};

// A served implementation plus a client connected to it.
class Loopback {
 public:
  // `impl` is only borrowed. Tests declare it before the Loopback, so it is destroyed after the
  // server that calls into it.
  explicit Loopback(UnimplementedAgentServiceServer* impl) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(dir_.Target(), grpc::InsecureServerCredentials());
    RegisterAgentServiceServer(builder, impl);
    // BuildAndStart returns null on failure, such as a path that cannot be bound. A constructor
    // cannot report that, so tests assert Up() before the first call.
    server_ = builder.BuildAndStart();
    channel_ = grpc::CreateChannel(dir_.Target(), grpc::InsecureChannelCredentials());
    client_ = NewAgentServiceClient(channel_);
  }
  ~Loopback() {
    // A deadline of now cancels calls still in flight rather than waiting for them to finish by
    // themselves.
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }
  bool Up() const { return server_ != nullptr; }
  AgentServiceClient& Client() { return *client_; }
  std::shared_ptr<grpc::Channel> Channel() { return channel_; }

 private:
  // Members are destroyed in reverse order, so declaring the directory first keeps it in place
  // until the client, channel and server are gone.
  SocketDir dir_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<AgentServiceClient> client_;
};

// The deadline is an absolute point in time, so it has to be set just before the call and on each
// new context.
void withDeadline(grpc::ClientContext& ctx) {
  ctx.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
}

// One table row: the method name expected in the error text, and a function that makes the call
// with an empty request.
struct UnaryCall {
  std::string name;
  std::function<grpc::Status(AgentServiceClient&)> run;
};

// Deduces the request and response types from the stub's member pointer, so a row names the method
// only once in code and once as text.
template <typename Req, typename Resp>
UnaryCall unary(std::string name, grpc::Status (AgentServiceClient::*method)(grpc::ClientContext*, const Req&, Resp*)) {
  return {std::move(name), [method](AgentServiceClient& c) {
            // A ClientContext serves a single call, so the lambda makes a new one each time it
            // runs.
            grpc::ClientContext ctx;
            withDeadline(ctx);
            Resp resp;
            return (c.*method)(&ctx, Req(), &resp);
          }};
}

// The 30 unary methods, in the service's order.
std::vector<UnaryCall> allUnaryCalls() {
  using C = AgentServiceClient;
  return {
      unary("Enroll", &C::Enroll),
      unary("WaitEnrollment", &C::WaitEnrollment),
      unary("Start", &C::Start),
      unary("Info", &C::Info),
      unary("Stop", &C::Stop),
      unary("GetSettings", &C::GetSettings),
      unary("ListReach", &C::ListReach),
      unary("AddReach", &C::AddReach),
      unary("RemoveReach", &C::RemoveReach),
      unary("ListPorts", &C::ListPorts),
      unary("CollectDiagnostics", &C::CollectDiagnostics),
      unary("GetVerbosity", &C::GetVerbosity),
      unary("SetVerbosity", &C::SetVerbosity),
      unary("ListStore", &C::ListStore),
      unary("ResetStore", &C::ResetStore),
      unary("DropStore", &C::DropStore),
      unary("SetKeepMap", &C::SetKeepMap),
      unary("Trace", &C::Trace),
      unary("ListEvents", &C::ListEvents),
      unary("UseIdentity", &C::UseIdentity),
      unary("SetSettings", &C::SetSettings),
      unary("AddIdentity", &C::AddIdentity),
      unary("RemoveIdentity", &C::RemoveIdentity),
      unary("ListIdentities", &C::ListIdentities),
      unary("CurrentIdentity", &C::CurrentIdentity),
      unary("SelectTenant", &C::SelectTenant),
      unary("ListTenants", &C::ListTenants),
      unary("SwitchTenant", &C::SwitchTenant),
      unary("CurrentTenant", &C::CurrentTenant),
      unary("Logout", &C::Logout),
  };
}

TEST(AgentServiceTest, BaseAnswersEveryMethodNotImplementedWithItsName) {
  UnimplementedAgentServiceServer base;
  Loopback lo(&base);
  ASSERT_TRUE(lo.Up());

  auto calls = allUnaryCalls();
  // Catches a row lost from the table. The table is kept by hand, so a new unary method needs both
  // a row and a higher count here.
  ASSERT_EQ(calls.size(), 30u);
  for (const auto& call : calls) {
    grpc::Status st = call.run(lo.Client());
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << call.name;
    // Comparing the whole text also catches a base method that answers with a neighbour's name,
    // which the status code alone would not show.
    EXPECT_EQ(st.error_message(), "method " + call.name + " not implemented");
  }

  // WatchEvents returns a reader instead of a status and does not fit UnaryCall, so it is checked
  // by hand. The first Read returns false because no event was sent, and the status comes from
  // Finish.
  grpc::ClientContext ctx;
  withDeadline(ctx);
  auto stream = lo.Client().WatchEvents(&ctx, pb::WatchEventsRequest());
  pb::AgentEvent ev;
  EXPECT_FALSE(stream->Read(&ev));
  grpc::Status st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "method WatchEvents not implemented");
}

// Overrides the reach methods and the event stream; everything else stays
// with the base.
class ReachAndEvents : public UnimplementedAgentServiceServer {
 public:
  grpc::Status AddReach(grpc::ServerContext*, const pb::EditReachRequest* req, pb::EditReachResponse*) override {
    record("add", *req);
    return grpc::Status::OK;
  }
  grpc::Status RemoveReach(grpc::ServerContext*, const pb::EditReachRequest* req, pb::EditReachResponse*) override {
    record("remove", *req);
    return grpc::Status::OK;
  }
  grpc::Status WatchEvents(grpc::ServerContext*, const pb::WatchEventsRequest*,
                           grpc::ServerWriter<pb::AgentEvent>* stream) override {
    for (int i = 0; i < 3; ++i) {
      pb::AgentEvent ev;
      ev.set_id("event-" + std::to_string(i));
      ev.set_level(pb::AgentEvent::LEVEL_WARNING);
      ev.set_area(pb::AgentEvent::AREA_SYSTEM);
      (*ev.mutable_attributes())["serial"] = std::to_string(i);
      // Write returns false once the stream is broken, so the loop stops instead of producing
      // events nobody receives.
      if (!stream->Write(ev)) return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
    }
    return grpc::Status::OK;
  }

  // Returns a copy made under the lock, because handlers append from the server's threads.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Builds one line per call, the operation followed by the ids in request order: "add" with ids a
  // and b becomes "add a b".
  void record(const std::string& op, const pb::EditReachRequest& req) {
    std::lock_guard lock(mu_);
    std::string entry = op;
    for (const auto& id : req.target_ids()) entry += " " + id;
    calls_.push_back(entry);
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Both methods take an EditReachRequest, so crossed wiring would compile. Only the recorded
// operation names show which handler ran.
TEST(AgentServiceTest, AddAndRemoveReachShareTheRequestButDispatchApart) {
  ReachAndEvents impl;
  Loopback lo(&impl);
  ASSERT_TRUE(lo.Up());

  pb::EditReachRequest req;
  req.add_target_ids("net-a");
  pb::EditReachResponse resp;
  {
    // The block gives each call its own ClientContext, which must not be reused.
    grpc::ClientContext ctx;
    withDeadline(ctx);
    ASSERT_TRUE(lo.Client().RemoveReach(&ctx, req, &resp).ok());
  }
  // Replaces the id at index 0 rather than appending, so the second call carries only net-b and is
  // recorded as "add net-b".
  req.set_target_ids(0, "net-b");
  {
    grpc::ClientContext ctx;
    withDeadline(ctx);
    ASSERT_TRUE(lo.Client().AddReach(&ctx, req, &resp).ok());
  }
  EXPECT_EQ(impl.Calls(), (std::vector<std::string>{"remove net-a", "add net-b"}));

  // Methods the implementation leaves alone still answer with their name.
  grpc::ClientContext ctx;
  withDeadline(ctx);
  pb::ListReachResponse list;
  grpc::Status st = lo.Client().ListReach(&ctx, pb::ListReachRequest(), &list);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "method ListReach not implemented");
}

TEST(AgentServiceTest, WatchEventsStreamsEventsToTheClient) {
  ReachAndEvents impl;
  Loopback lo(&impl);
  ASSERT_TRUE(lo.Up());

  grpc::ClientContext ctx;
  withDeadline(ctx);
  auto stream = lo.Client().WatchEvents(&ctx, pb::WatchEventsRequest());
  std::vector<std::string> got;
  pb::AgentEvent ev;
  // Read blocks until the next event and returns false at the end of the stream. Finish comes
  // after that, and its status tells a normal end from a broken one.
  while (stream->Read(&ev)) {
    EXPECT_EQ(ev.level(), pb::AgentEvent::LEVEL_WARNING);
    EXPECT_EQ(ev.area(), pb::AgentEvent::AREA_SYSTEM);
    got.push_back(ev.id() + "/" + ev.attributes().at("serial"));
  }
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_EQ(got, (std::vector<std::string>{"event-0/0", "event-1/1", "event-2/2"}));
}

TEST(AgentServiceTest, UndecodableRequestIsRefusedBeforeTheMethodRuns) {
  ReachAndEvents impl;
  Loopback lo(&impl);
  ASSERT_TRUE(lo.Up());

  // The typed client can only send well-formed messages, so the raw bytes go through a generic
  // stub addressed by the full method path.
  grpc::GenericStub generic(lo.Channel());
  grpc::ClientContext ctx;
  withDeadline(ctx);
  // Field 1 with the length-delimited wire type and a length past the end.
  const char garbage[] = {0x0a, 0x7f, 'x'};
  // The length byte 0x7f announces 127 bytes while only one follows, so parsing must fail. sizeof
  // gives exactly 3, as the array has no terminator.
  grpc::Slice slice(garbage, sizeof(garbage));
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  generic.UnaryCall(&ctx, "/veltrana.agent.v1.AgentService/AddReach", grpc::StubOptions(), &request, &response,
                    [&done](grpc::Status st) { done.set_value(st); });
  // The callback runs on a library thread. Blocking here keeps the context, both buffers and the
  // promise alive until it has fired.
  grpc::Status st = done.get_future().get();
  // The RPC library answers a request it cannot decode with Internal.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << st.error_message();
  EXPECT_TRUE(impl.Calls().empty());
}


// The answers AgentClient turns into records: a dry-run sign-out with an
// outcome this build does not name, a real one refused with reasons, and a
// browser sign-in the agent waits for until the test releases it.
class RecordsAgent : public UnimplementedAgentServiceServer {
 public:
  grpc::Status Logout(grpc::ServerContext*, const pb::LogoutRequest* req, pb::LogoutResponse* resp) override {
    if (!req->dry_run()) {
      // Rich error details travel as a serialized google.rpc.Status inside the gRPC status, which
      // is the form RefusalDetails parses.
      google::rpc::Status full;
      full.set_code(grpc::StatusCode::PERMISSION_DENIED);
      full.set_message("not yours");
      google::rpc::ErrorInfo mine;
      mine.set_domain(std::string(kErrorDomain));
      mine.set_reason("NOT_OWNER");
      (*mine.mutable_metadata())["owner"] = "bob";
      // A second ErrorInfo under another domain, there to be filtered out by the client.
      google::rpc::ErrorInfo other;
      other.set_domain("elsewhere.example");
      other.set_reason("IGNORED");
      full.add_details()->PackFrom(mine);
      full.add_details()->PackFrom(other);
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not yours", full.SerializeAsString());
    }
    resp->set_identity_name(req->identity_name());
    // Makes field presence visible to the test: a user that was not sent comes back as "(none)",
    // while an empty one that was sent would come back empty.
    resp->set_os_user(req->has_os_user() ? req->os_user() : "(none)");
    auto* refused = resp->add_enrollments();
    refused->set_tenant_id("t1");
    refused->set_tenant_name("Acme");
    refused->set_outcome(pb::LOGOUT_OUTCOME_REFUSED);
    refused->set_refusal_reason("SIGN_OUT_NOT_ALLOWED");
    refused->set_refusal_detail("detail");
    auto* later = resp->add_enrollments();
    later->set_tenant_id("t2");
    later->set_outcome(static_cast<pb::LogoutOutcome>(9));
    return grpc::Status::OK;
  }
  grpc::Status WaitEnrollment(grpc::ServerContext*, const pb::WaitEnrollmentRequest*,
                              pb::WaitEnrollmentResponse*) override {
    // A promise can be set once, so each RecordsAgent can serve a single WaitEnrollment call.
    entered.set_value();
    released.get_future().wait();
    return grpc::Status::OK;
  }
  // `entered` tells the test that the handler is running; `released` must be set by the test, or
  // the handler never returns.
  std::promise<void> entered, released;
};

TEST(AgentClientTest, RecordsKeepUnknownOutcomesAndRefusalsKeepTheirStatus) {
  RecordsAgent impl;
  Loopback lo(&impl);
  ASSERT_TRUE(lo.Up());
  AgentClient client(lo.Channel());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), SystemClock::Get(), kCallTimeout);

  LogoutRequest req;
  req.identityName = "work";
  req.dryRun = true;
  auto dry = client.Logout(ctx, req);
  ASSERT_TRUE(dry) << dry.error().Message();
  EXPECT_EQ(dry->identityName, "work");
  EXPECT_EQ(dry->osUser, "(none)") << "a user left out is not sent";
  ASSERT_EQ(dry->enrollments.size(), 2u);
  const LogoutEnrollment& first = dry->enrollments[0];
  EXPECT_EQ(first.outcome, LogoutOutcome::Refused);
  EXPECT_EQ(first.tenantId + "/" + first.tenantName + "/" + first.refusalReason + "/" + first.refusalDetail,
            "t1/Acme/SIGN_OUT_NOT_ALLOWED/detail");
  EXPECT_EQ(static_cast<int>(dry->enrollments[1].outcome), 9) << "an outcome this build does not name";

  // The same request without the dry run takes the handler's refusal branch.
  req.dryRun = false;
  auto real = client.Logout(ctx, req);
  ASSERT_FALSE(real);
  auto st = FindRpcStatus(real.error());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, RpcCode::PermissionDenied);
  EXPECT_EQ(st->message, "not yours");
  auto reasons = RefusalDetails(real.error());
  ASSERT_EQ(reasons.size(), 1u) << "only the agent's own domain";
  EXPECT_EQ(reasons[0].reason, "NOT_OWNER");
  EXPECT_EQ(reasons[0].metadata, (std::map<std::string, std::string>{{"owner", "bob"}}));
  // An error that carries no RPC status gives an empty list rather than a failure.
  EXPECT_TRUE(RefusalDetails(Error("no status")).empty());
  cancel();
}

TEST(AgentClientTest, CancelledContextEndsACallTheAgentStillWaitsOn) {
  RecordsAgent impl;
  Loopback lo(&impl);
  ASSERT_TRUE(lo.Up());
  AgentClient client(lo.Channel());
  // The deadline only bounds a broken cancellation.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), SystemClock::Get(), std::chrono::seconds(120));
  std::promise<Result<SignedIn>> result;
  // The init capture gives the thread its own copy of ctx, which is a structured binding and not
  // portably captured by reference.
  std::thread caller([&, ctx = ctx] { result.set_value(client.WaitEnrollment(ctx, "code", "box")); });
  // Waits until the handler is running, so the cancel hits a call in flight and not one that has
  // yet to be sent.
  impl.entered.get_future().wait();
  cancel();
  // The result is taken before the agent is released, which proves that the cancel ended the call
  // and not an answer.
  auto r = result.get_future().get();
  impl.released.set_value();
  // Joined before the assertions, since a fatal one returns from the test and destroying a
  // joinable thread ends the process.
  caller.join();
  ASSERT_FALSE(r);
  auto st = FindRpcStatus(r.error());
  ASSERT_TRUE(st) << r.error().Message();
  EXPECT_EQ(st->code, RpcCode::Canceled);
}

}  // namespace
}  // namespace vl::agentd
