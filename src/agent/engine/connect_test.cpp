// The connect loop and the login operations against the test control and
// rendezvous servers on loopback, with a fake engine and simulated time for
// the loop's own waits (the clients' RPC deadlines stay real).
#include "agent/engine/connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "agent.pb.h"
#include "agent/engine/testing/fake_engine.h"
#include "agent/hostfacts/testing/metadata_server.h"
#include "agent/shell/shell.h"
#include "api/refusal/refusal.h"
#include "control.pb.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "platform/core/testing/threads.h"
#include "testing/controlserver/controlserver.h"
#include "testing/rendezvousserver/rendezvousserver.h"

namespace vl::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngineFactory;

RpcStatus Rejection() {
  google::rpc::ErrorInfo info;
  info.set_reason("DEVICE_REJECTED");
  info.set_domain(std::string(refusal::kControlServerDomain));
  (*info.mutable_metadata())["organization_name"] = "Acme";
  (*info.mutable_metadata())["rejection_reason"] = "unknown device";
  google::rpc::Status st;
  st.set_code(static_cast<int>(RpcCode::PermissionDenied));
  st.set_message("device rejected");
  st.add_details()->PackFrom(info);
  return {RpcCode::PermissionDenied, "device rejected", st.SerializeAsString()};
}

// Real time: for waits on other threads.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Whether a job posted to the pool runs (within 15 s): its threads are not
// all held by waits.
bool PoolRuns(BlockingPool& pool) {
  auto ran = std::make_shared<std::promise<void>>();
  if (!pool.TryPost([ran] { ran->set_value(); })) return false;
  return ran->get_future().wait_for(15s) == std::future_status::ready;
}

class ConnectLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rv_.Start());
    controlserver::Options o;
    srv_ = std::make_unique<controlserver::ControlServer>(o);
    pb::AuthenticateResponse answer;
    answer.mutable_service_endpoints()->mutable_rendezvous_endpoint()->set_address(rv_.Address());
    answer.mutable_service_endpoints()->mutable_rendezvous_endpoint()->set_transport(pb::Endpoint::TRANSPORT_HTTP);
    answer.mutable_device_config()->set_tunnel_address("100.64.0.2/16");
    answer.mutable_device_config()->set_dns_name("laptop.vl.internal");
    srv_->SetLoginResponse(answer);
    ASSERT_TRUE(srv_->Start());

    key_ = cryptobox::NewPrivateKey();
    pub_ = cryptobox::KeyToBase64(cryptobox::PublicKey(key_));
    settings_.ManagementURL = *profiles::ParseURL("Management URL", "http://" + srv_->Address());
    settings_.SSHKey = *shell::GeneratePrivateKey("ed25519");
    settings_.PrivateKey = cryptobox::KeyToBase64(key_);
    settings_.WgPort = 0;
    settings_.WgIface = "vlt-test";
    dir_ = ::testing::TempDir() + "/vl-connect-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
    approvals_ = std::make_unique<ApprovalStore>(dir_, &clock_);
    hostfacts::Sources s;
    s.sharedMetadataBase = metadata_.Base();
    s.alibabaMetadataBase = metadata_.Base();
    facts_ = std::make_unique<hostfacts::Gatherer>(s);
    newContext();
  }
  void TearDown() override {
    cancel_();
    std::filesystem::remove_all(dir_);
  }

  void newContext() {
    state_ = std::make_shared<ContextState>();
    auto c = Context::WithCancel(WithState(Context::Background(), state_));
    ctx_ = c.ctx;
    cancel_ = c.cancel;
  }

  ConnectDeps deps() {
    ConnectDeps d;
    d.clock = &clock_;
    d.facts = facts_.get();
    d.approvals = approvals_.get();
    d.newEngine = engines_.Factory();
    return d;
  }
  LoginDeps loginDeps() {
    LoginDeps d;
    d.facts = facts_.get();
    d.approvals = approvals_.get();
    return d;
  }
  std::unique_ptr<ConnectClient> client(ConnectDeps d, ConnectTimings t = {}) {
    return std::make_unique<ConnectClient>(ctx_, settings_, &recorder_, std::move(d), std::move(t));
  }
  std::string status() {
    auto s = state_->Status();
    return s ? *s : "error: " + s.error().Message();
  }
  size_t logins() { return srv_->Authentications().size(); }

  // Moves simulated time in small steps until `pred` holds.
  bool advanceUntil(const std::function<bool()>& pred, Duration step = 100ms) {
    return Eventually([&] {
      if (pred()) return true;
      clock_.Advance(step);
      return false;
    });
  }

  // Starts the loop; `result` is filled when it ends.
  void start(ConnectClient& c, ReadyQueue* ready) {
    c.RunAsync(ready, WorkerPool::Shared(), [this](Result<void> r) {
      std::lock_guard l(mu_);
      result_.emplace(std::move(r));
    });
  }
  std::optional<Result<void>> result() {
    std::lock_guard l(mu_);
    return result_;
  }
  bool ended() {
    return Eventually([&] { return result().has_value(); });
  }

  hostfacts::testing::MetadataServer metadata_{[](const hostfacts::testing::Request&) {
    return hostfacts::testing::Answer{404};
  }};
  rendezvousserver::RendezvousServer rv_{rendezvousserver::Options{}};
  std::unique_ptr<controlserver::ControlServer> srv_;
  FakeClock clock_;
  peerstatus::Status recorder_{"http://control.test"};
  FakeEngineFactory engines_;
  std::unique_ptr<hostfacts::Gatherer> facts_;
  std::unique_ptr<ApprovalStore> approvals_;
  cryptobox::Key key_{};
  std::string pub_;
  ConnectSettings settings_;
  std::string dir_;
  std::shared_ptr<ContextState> state_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::mutex mu_;
  std::optional<Result<void>> result_;
};

TEST_F(ConnectLoop, EndsAtOnceWithoutDialing) {
  cancel_();
  EXPECT_TRUE(client(deps())->Run(nullptr)) << "a cancelled connect context ends the loop without error";
  EXPECT_EQ(status(), StatusIdle);

  newContext();
  settings_.PrivateKey = "not a key";
  auto r = client(deps())->Run(nullptr);
  EXPECT_FALSE(r) << "a bad private key ends the loop";
  EXPECT_EQ(status(), StatusIdle);
  EXPECT_TRUE(srv_->Calls().empty()) << "nothing was dialed";
}

TEST_F(ConnectLoop, NeedsLoginAndRejectionEndTheLoop) {
  // Unknown to the server: a new sign-in is needed.
  auto r = client(deps())->Run(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(RpcCodeOf(r.error()), RpcCode::PermissionDenied);
  EXPECT_EQ(status(), StatusNeedsLogin);
  EXPECT_TRUE(engines_.Engines().empty());

  // Rejected: the refusal is kept, and the record of this key is gone.
  newContext();
  srv_->RegisterDevice(pub_);
  pb::DeviceConfig waiting;
  waiting.set_awaiting_approval(true);
  approvals_->Note(pub_, &waiting, nullptr);
  srv_->FailNext("Authenticate", Rejection());
  r = client(deps())->Run(nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeviceRejected)) << r.error().Message();
  ASSERT_TRUE(RejectionOf(r.error()));
  EXPECT_EQ(RejectionOf(r.error())->OrganizationName, "Acme");
  EXPECT_EQ(status(), StatusDeviceRejected);
  ASSERT_TRUE(state_->Refusal());
  EXPECT_FALSE(approvals_->Read()) << "the rejected key's approval record is removed";
}

TEST_F(ConnectLoop, ConnectsRebuildsOnResetAndStops) {
  srv_->RegisterDevice(pub_);
  // A busy configured port gives way to a free one.
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  settings_.WgPort = ntohs(a.sin6_port);

  auto c = client(deps());
  EXPECT_EQ(c->GetLatestNetworkMap().error().Message(), "the connection engine is not running");
  c->SetNetworkMapPersistence(true);
  ReadyQueue ready(1);
  start(*c, &ready);
  auto bound = Context::WithTimeout(Context::Background(), SystemClock::Get(), 15s);
  ASSERT_TRUE(ready.Receive(bound.ctx)) << "the tunnel came up";
  EXPECT_EQ(status(), StatusConnected);
  auto first = engines_.Engines().at(0);
  EXPECT_EQ(first->Params().config.WgAddr, "100.64.0.2/16");
  EXPECT_NE(first->Params().config.WgPort, settings_.WgPort);
  EXPECT_GT(first->Params().config.WgPort, 0);
  EXPECT_EQ(recorder_.GetLocalPeerState().FQDN, "laptop.vl.internal");
  EXPECT_EQ(srv_->Authentications().back().request.device_keys().ssh_key().rfind("ssh-ed25519 ", 0), 0u)
      << "the login carries the SSH public key derived from the settings";
  ASSERT_TRUE(c->GetLatestNetworkMap());
  EXPECT_EQ(c->GetLatestNetworkMap()->revision(), 7u);
  ::close(fd);

  // The engine asks for a rebuild: a new login, new clients and a new engine.
  const size_t loginsBefore = logins();
  state_->Set(StatusConnecting);
  state_->Wrap(ErrResetConnection);
  first->Params().cancel();
  ASSERT_TRUE(advanceUntil([&] { return engines_.Engines().size() == 2 && status() == StatusConnected; }));
  EXPECT_EQ(first->Stops(), 1);
  EXPECT_GT(logins(), loginsBefore);

  // Stop, then the end of the attempt: the engine is stopped once and stays
  // readable.
  auto second = engines_.Engines().at(1);
  std::promise<Result<void>> stopped;
  c->Stop([&](Result<void> r) { stopped.set_value(std::move(r)); });
  ASSERT_TRUE(stopped.get_future().get());
  cancel_();
  ASSERT_TRUE(ended());
  EXPECT_TRUE(*result());
  EXPECT_EQ(second->Stops(), 1);
  EXPECT_EQ(c->GetEngine(), second);
  EXPECT_EQ(status(), StatusIdle);
  EXPECT_FALSE(recorder_.GetManagementState().Connected);
}

// Telling the peers that this device leaves ends when the engine's notices
// are out, or at the limit when the rendezvous server does not answer; its
// completion runs once either way.
TEST_F(ConnectLoop, AnnouncingTheLeaveEndsWithTheNoticesOrAtTheLimit) {
  srv_->RegisterDevice(pub_);
  auto c = client(deps());
  std::atomic<int> first = 0, second = 0;
  c->AnnounceLeaving(1s, [&] { ++first; });
  EXPECT_EQ(first, 1) << "without an engine there is nobody to tell";

  ReadyQueue ready(1);
  start(*c, &ready);
  auto bound = Context::WithTimeout(Context::Background(), SystemClock::Get(), 15s);
  ASSERT_TRUE(ready.Receive(bound.ctx));
  auto eng = engines_.Engines().at(0);
  c->AnnounceLeaving(1s, [&] { ++first; });
  clock_.Advance(999ms);
  EXPECT_EQ(first, 1) << "ended before the limit without the notices";
  clock_.Advance(1ms);
  EXPECT_EQ(first, 2) << "the limit did not end it";

  c->AnnounceLeaving(1s, [&] { ++second; });
  EXPECT_EQ(eng->ReleaseLeaving(), 2u);
  EXPECT_EQ(second, 1) << "the notices going out did not end it";
  clock_.Advance(2s);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 1);

  cancel_();
  ASSERT_TRUE(ended());
}

// A run returns at once and holds no thread while the tunnel is up; ending
// the connect context ends it, and its end is posted once to the executor
// the caller named.
TEST_F(ConnectLoop, RunAsyncReturnsAndPostsItsEndOnceToTheCaller) {
  srv_->RegisterDevice(pub_);
  auto c = client(deps());
  ReadyQueue ready(1);
  ManualExecutor caller;
  int calls = 0;
  std::optional<Result<void>> out;
  c->RunAsync(&ready, caller, [&](Result<void> r) {
    ++calls;
    out.emplace(std::move(r));
  });
  auto bound = Context::WithTimeout(Context::Background(), SystemClock::Get(), 15s);
  ASSERT_TRUE(ready.Receive(bound.ctx)) << "the tunnel came up";
  EXPECT_EQ(caller.Pending(), 0u);

  cancel_();
  ASSERT_TRUE(Eventually([&] { return caller.Pending() > 0; })) << "the end is posted to the caller";
  EXPECT_EQ(calls, 0) << "nothing runs on the caller's executor but by the caller";
  caller.RunUntilIdle();
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(*out) << out->error().Message();
  EXPECT_EQ(engines_.Engines().at(0)->Stops(), 1);
  EXPECT_EQ(status(), StatusIdle);
  c.reset();  // waits for nothing: the run is over
  EXPECT_EQ(caller.RunUntilIdle(), 0u) << "the end came once";
}

// The end of an attempt stops the engine and closes the clients even when the
// blocking pool is full at that moment: the steps wait for room.
TEST_F(ConnectLoop, AttemptEndWaitsForRoomInAFullPool) {
  srv_->RegisterDevice(pub_);
  BlockingPool pool({.maxThreads = 1, .maxQueued = 1});
  ConnectDeps d = deps();
  d.blocking = &pool;
  auto c = client(d);
  ReadyQueue ready(1);
  start(*c, &ready);
  auto bound = Context::WithTimeout(Context::Background(), SystemClock::Get(), 15s);
  ASSERT_TRUE(ready.Receive(bound.ctx));
  auto engine = engines_.Engines().at(0);

  std::latch gate(1), running(1);
  ASSERT_TRUE(pool.TryPost([&] {
    running.count_down();
    gate.wait();
  }));
  running.wait();
  ASSERT_TRUE(pool.TryPost([&] { gate.wait(); }));  // fills the queue
  cancel_();
  ASSERT_TRUE(Eventually([&] { return pool.Refused() > 0; })) << "the end of the attempt met a full pool";
  EXPECT_EQ(engine->Stops(), 0);
  EXPECT_FALSE(result().has_value());
  gate.count_down();
  ASSERT_TRUE(ended());
  EXPECT_TRUE(*result());
  EXPECT_EQ(engine->Stops(), 1) << "the engine was stopped all the same";
  EXPECT_FALSE(recorder_.GetManagementState().Connected);
  EXPECT_EQ(status(), StatusIdle);
}

TEST_F(ConnectLoop, TheEnginesStopPauseHoldsNoPoolThreadAndStopCompletesAfterIt) {
  srv_->RegisterDevice(pub_);
  BlockingPool pool({.maxThreads = 1, .maxQueued = 4});
  ConnectDeps d = deps();
  d.blocking = &pool;
  engines_.HoldStops();
  auto c = client(d);
  ReadyQueue ready(1);
  start(*c, &ready);
  auto bound = Context::WithTimeout(Context::Background(), SystemClock::Get(), 15s);
  ASSERT_TRUE(ready.Receive(bound.ctx));
  auto engine = engines_.Engines().at(0);

  cancel_();
  ASSERT_TRUE(Eventually([&] { return engine->StopHeld(); })) << "the loop stops the engine asynchronously";
  // The pool's one thread is free while the engine's stop pauses.
  EXPECT_TRUE(PoolRuns(pool));
  // A caller's Stop returns at once and completes only once the engine is
  // down; meanwhile it holds no pool thread either.
  std::promise<Result<void>> stoppedBy;
  std::atomic<bool> stopDone{false};
  c->Stop([&](Result<void> r) {
    stopDone = true;
    stoppedBy.set_value(std::move(r));
  });
  EXPECT_TRUE(PoolRuns(pool));
  EXPECT_FALSE(stopDone.load()) << "the stop completes after the engine's";
  EXPECT_FALSE(result().has_value()) << "the attempt ends after the engine's stop";
  EXPECT_TRUE(engine->HasInterface());

  engine->ReleaseStop();
  auto stopped = stoppedBy.get_future();
  ASSERT_EQ(stopped.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(engine->Stops(), 1) << "Stop found the engine already gone";
  ASSERT_TRUE(ended());
  EXPECT_TRUE(*result());
  EXPECT_EQ(status(), StatusIdle);
}

// The engine's start waits for the rendezvous stream without a pool thread:
// the loop's one thread runs other work meanwhile, and the tunnel counts as
// up only once the start reports.
TEST_F(ConnectLoop, TheEnginesStartHoldsNoPoolThreadWhileItWaits) {
  srv_->RegisterDevice(pub_);
  BlockingPool pool({.maxThreads = 1, .maxQueued = 4});
  ConnectDeps d = deps();
  d.blocking = &pool;
  engines_.HoldStarts();
  auto c = client(d);
  ReadyQueue ready(1);
  start(*c, &ready);
  ASSERT_TRUE(Eventually([&] { return !engines_.Engines().empty() && engines_.Engines()[0]->StartHeld(); }));
  auto engine = engines_.Engines()[0];
  EXPECT_TRUE(PoolRuns(pool));
  EXPECT_EQ(status(), StatusConnecting);
  EXPECT_EQ(ready.Size(), 0u);

  engine->ReleaseStart();
  auto bound = Context::WithTimeout(Context::Background(), SystemClock::Get(), 15s);
  ASSERT_TRUE(ready.Receive(bound.ctx));
  EXPECT_EQ(status(), StatusConnected);
  cancel_();
  ASSERT_TRUE(ended());
  EXPECT_TRUE(*result());
  EXPECT_EQ(engine->Stops(), 1);
}

// The login waits for the control server without a pool thread: with a
// pool of one, the server's key and the login call are in flight while the
// pool runs other work, and the end of the connect context ends them at
// once (the login's own timeout is far off).
TEST_F(ConnectLoop, TheLoginHoldsNoPoolThreadWhileTheServerDoesNotAnswer) {
  srv_->RegisterDevice(pub_);
  BlockingPool pool({.maxThreads = 1, .maxQueued = 4});
  ConnectDeps d = deps();
  d.blocking = &pool;
  ConnectTimings t;
  t.control.publicKeyTimeout = t.control.loginTryTimeout = 60s;
  for (const char* method : {"GetPublicKey", "Authenticate"}) {
    srv_->StallNext(method);
    auto c = client(d, t);
    {
      std::lock_guard l(mu_);
      result_.reset();
    }
    start(*c, nullptr);
    ASSERT_TRUE(Eventually([&] { return srv_->StalledCalls() == 1; })) << method;
    EXPECT_TRUE(PoolRuns(pool)) << method;
    EXPECT_EQ(status(), StatusConnecting);
    cancel_();
    ASSERT_TRUE(Eventually([&] { return result().has_value(); }, 10s)) << method;
    EXPECT_TRUE(Eventually([&] { return srv_->StalledCalls() == 0; })) << method;
    newContext();
  }
  EXPECT_TRUE(engines_.Engines().empty());
}

// Work an engine hands on may outlive the attempt: holding the engine's
// `keep`, it still finds the attempt's rendezvous client when it runs after
// the loop has ended and let the client go.
TEST_F(ConnectLoop, WorkPendingAtTheAttemptEndKeepsItsClients) {
  srv_->RegisterDevice(pub_);
  BlockingPool side({.maxThreads = 1, .maxQueued = 1});
  std::latch gate(1);
  std::promise<bool> called;
  EngineFactory fakes = engines_.Factory();
  ConnectDeps d = deps();
  d.newEngine = [&](EngineParams p) {
    EXPECT_TRUE(side.TryPost([&gate, &called, signal = p.signal, keep = p.keep] {
      gate.wait();
      called.set_value(signal->Ready());
    }));
    p.keep.reset();  // only the pending work holds the clients now
    return fakes(std::move(p));
  };
  {
    auto c = client(d);
    ReadyQueue ready(1);
    start(*c, &ready);
    auto bound = Context::WithTimeout(Context::Background(), SystemClock::Get(), 15s);
    ASSERT_TRUE(ready.Receive(bound.ctx));
    cancel_();
    ASSERT_TRUE(ended());
  }
  gate.count_down();
  auto f = called.get_future();
  ASSERT_EQ(f.wait_for(15s), std::future_status::ready);
  EXPECT_FALSE(f.get()) << "the client is closed, not freed";
  side.Stop();
}

TEST_F(ConnectLoop, ApprovalLeadsToAFreshAttempt) {
  srv_->SetApprovalRequired(true);
  srv_->AddEnrollmentKey("a2c8e7f0-1b2c-4d5e-8f90-0123456789ab");
  auto dc = LoginDevice(ctx_, settings_, "{A2C8E7F0-1B2C-4D5E-8F90-0123456789AB}", "", "", loginDeps());
  ASSERT_TRUE(dc) << dc.error().Message();
  EXPECT_TRUE(dc->awaiting_approval());
  ASSERT_EQ(srv_->Authentications().size(), 2u) << "a login, then the registration";
  EXPECT_EQ(srv_->Authentications()[1].request.enrollment_key(), "a2c8e7f0-1b2c-4d5e-8f90-0123456789ab");
  ASSERT_TRUE(approvals_->Read());
  EXPECT_EQ(approvals_->Of(settings_.PrivateKey)->TunnelAddress, "100.64.0.2/16");

  auto c = client(deps());
  ReadyQueue ready(1);
  start(*c, &ready);
  auto bound = Context::WithTimeout(Context::Background(), SystemClock::Get(), 15s);
  ASSERT_TRUE(ready.Receive(bound.ctx)) << "the approval wait signals the waiting caller";
  EXPECT_EQ(status(), StatusAwaitingApproval);
  ASSERT_TRUE(srv_->AwaitOpenStreams(1));
  EXPECT_EQ(ProcessThreadNames().count("vl-approval"), 0u) << "the wait holds no thread of its own";
  // The record holds no organization name (this server sends none): noting
  // the wait asks for the names again, a dry-run sign-out as the login did.
  size_t dryRuns = 0;
  for (const auto& call : srv_->Calls()) dryRuns += call.method == "Deregister" ? 1 : 0;
  EXPECT_EQ(dryRuns, 2u);
  const size_t loginsWaiting = logins();

  srv_->Approve(pub_);
  ASSERT_TRUE(advanceUntil([&] { return status() == StatusConnected; }));
  EXPECT_EQ(logins(), loginsWaiting + 1) << "the approval starts a fresh login";
  EXPECT_EQ(engines_.Engines().size(), 1u);
  EXPECT_FALSE(approvals_->Read()) << "an answer that no longer waits removes the record";
  cancel_();
  ASSERT_TRUE(ended());
}

TEST_F(ConnectLoop, LocalNetworkBlockPausesTwentySeconds) {
  srv_->RegisterDevice(pub_);
  std::atomic<int> checks{0};
  ConnectDeps d = deps();
  d.checkLocalNetwork = [&](const Context&, std::string_view, std::string_view addr,
                            const LocalNetworkReader&) -> std::optional<Error> {
    if (checks++ == 0) return Error(fmt::format("the local gateway is inside the tunnel range {}", addr));
    return std::nullopt;
  };
  auto c = client(d);
  ErrorQueue blocks(1);
  c->NotifyLocalNetworkBlock(&blocks);
  start(*c, nullptr);
  auto bound = Context::WithTimeout(Context::Background(), SystemClock::Get(), 15s);
  auto block = blocks.Receive(bound.ctx);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->Message(), "the local gateway is inside the tunnel range 100.64.0.2/16");
  EXPECT_EQ(status(), StatusConnecting);
  // Simulated time moves only while the loop waits on a timer of its own, so
  // how long the real steps between them take does not matter.
  ASSERT_TRUE(clock_.AwaitPending(1)) << "the pause";
  ASSERT_EQ(clock_.Pending(), 1u);
  const MonoTime blockedAt = clock_.Now();
  clock_.Advance(19s);
  EXPECT_EQ(clock_.Pending(), 1u) << "the pause is still on";
  EXPECT_EQ(checks.load(), 1) << "no new attempt inside the pause";
  clock_.Advance(1s);
  ASSERT_TRUE(clock_.AwaitPending(1)) << "the back-off's wait after the pause";
  EXPECT_EQ(checks.load(), 1);
  EXPECT_EQ(clock_.Now() - blockedAt, 20s);
  clock_.Advance(2s);  // the back-off's first wait: 1s, randomised by up to 100%
  ASSERT_TRUE(Eventually([&] { return status() == StatusConnected; }));
  EXPECT_EQ(checks.load(), 2);
  cancel_();
  ASSERT_TRUE(ended());
}

TEST_F(ConnectLoop, FailedAttemptsWaitForTheBackoff) {
  srv_->RegisterDevice(pub_);
  engines_.FailStarts(2);
  auto c = client(deps());
  ErrorQueue failures(4);
  c->NotifyStartFailure(&failures);
  start(*c, nullptr);
  auto bound = Context::WithTimeout(Context::Background(), SystemClock::Get(), 15s);
  ASSERT_TRUE(failures.Receive(bound.ctx));
  EXPECT_TRUE(Eventually([&] { return status() == "error: tunnel device busy"; }))
      << "the reason of the wait is readable: " << status();
  EXPECT_EQ(c->Status(), StatusIdle) << "the client reads a stored error as Idle";
  // Simulated time moves only while the loop waits on its back-off timer.
  for (size_t attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_TRUE(clock_.AwaitPending(1)) << "the back-off's wait after attempt " << attempt;
    EXPECT_EQ(engines_.Engines().size(), attempt) << "no new attempt before the back-off's wait";
    clock_.Advance(30s);  // more than any wait of the first few
  }
  ASSERT_TRUE(Eventually([&] { return status() == StatusConnected; }));
  EXPECT_EQ(engines_.Engines().size(), 3u);
  cancel_();
  ASSERT_TRUE(ended());
  EXPECT_TRUE(*result());
}

TEST_F(ConnectLoop, AnUnreachableServerIsDialedOncePerAttemptUnderTheLoopsBackoff) {
  // A server whose name does not resolve (one never set, or no network).
  settings_.ManagementURL = *profiles::ParseURL("Management URL", "https://unset.invalid:443");
  std::atomic<int> dials{0};
  ConnectTimings t;
  t.control.clock = &clock_;
  t.control.dial.resolve = [&](const Context&, std::string_view) -> Result<std::vector<IPAddr>> {
    ++dials;
    return Fail("no such host");
  };
  // The loop's strand runs only when the test drives it, so that one
  // advance of the clock lets exactly one attempt through.
  ManualExecutor loop;
  ConnectDeps d = deps();
  d.executor = &loop;
  auto drive = [&](const std::function<bool()>& pred) {
    return Eventually([&] {
      loop.RunUntilIdle();
      return pred();
    });
  };
  auto c = client(d, t);
  start(*c, nullptr);
  for (int attempt = 1; attempt <= 4; ++attempt) {
    // The attempt ends with its one dial's failure, stored for info, and
    // the loop then waits on its own back-off.
    ASSERT_TRUE(drive([&] { return clock_.Pending() == 1; })) << "the loop's back-off after attempt " << attempt;
    EXPECT_EQ(dials.load(), attempt);
    EXPECT_NE(status().find("cannot reach the control plane"), std::string::npos) << status();
    clock_.Advance(31s);  // past the longest wait (twice the 15 s cap)
  }
  cancel_();
  ASSERT_TRUE(drive([&] { return result().has_value(); }));
  EXPECT_TRUE(srv_->Calls().empty());
}

TEST_F(ConnectLoop, AnswerWithoutEndpointsIsRetried) {
  srv_->RegisterDevice(pub_);
  pb::AuthenticateResponse bare;
  bare.mutable_device_config()->set_tunnel_address("100.64.0.2/16");
  srv_->SetLoginResponse(bare);
  auto c = client(deps());
  start(*c, nullptr);
  ASSERT_TRUE(advanceUntil([&] { return logins() >= 3; }));
  EXPECT_TRUE(Eventually([&] { return status().find("no service endpoints") != std::string::npos; })) << status();
  EXPECT_TRUE(engines_.Engines().empty());
  EXPECT_FALSE(result().has_value()) << "the loop keeps trying";
  cancel_();
  ASSERT_TRUE(advanceUntil([&] { return result().has_value(); }));
  EXPECT_EQ(status(), StatusIdle);
}

TEST_F(ConnectLoop, RelayTokenMustBeStoredBeforeTheEngine) {
  srv_->RegisterDevice(pub_);
  pb::AuthenticateResponse answer;
  auto* se = answer.mutable_service_endpoints();
  se->mutable_rendezvous_endpoint()->set_address(rv_.Address());
  se->mutable_relay_endpoint()->add_urls("rels://relay.test:443");
  se->mutable_relay_endpoint()->set_auth_payload("payload");
  se->mutable_relay_endpoint()->set_auth_signature("not base64!");
  answer.mutable_device_config()->set_tunnel_address("100.64.0.2/16");
  srv_->SetLoginResponse(answer);
  ConnectDeps d = deps();
  d.newRelayManager = RelayLinkManagers(relaylink::Options{});  // no dialer: the home relay stays unfound
  auto c = client(d);
  start(*c, nullptr);
  ASSERT_TRUE(advanceUntil([&] { return logins() >= 2; }));
  EXPECT_TRUE(engines_.Engines().empty()) << "a token that cannot be stored fails the attempt";

  se->mutable_relay_endpoint()->set_auth_signature("c2lnbmF0dXJl");
  srv_->SetLoginResponse(answer);
  ASSERT_TRUE(advanceUntil([&] { return status() == StatusConnected; })) << status();
  auto relays = engines_.Engines().at(0)->Params().relays;
  ASSERT_NE(relays, nullptr);
  EXPECT_EQ(relays->ServerURLs(), std::vector<std::string>{"rels://relay.test:443"});
  EXPECT_NE(relays->Links(), nullptr);
  cancel_();
  ASSERT_TRUE(ended());
}

TEST_F(ConnectLoop, CrashIsReportedAndEndsTheLoop) {
  srv_->RegisterDevice(pub_);
  ConnectDeps d = deps();
  d.newEngine = [](EngineParams) -> std::shared_ptr<Engine> { throw std::runtime_error("boom"); };
  auto r = client(d)->Run(nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("engine crashed"), std::string::npos);
  bool published = false;
  for (const auto& e : recorder_.GetEventHistory()) published |= e->details() == "engine crashed" && e->level() == peerstatus::pb::AgentEvent::LEVEL_CRITICAL;
  EXPECT_TRUE(published);
  EXPECT_EQ(status(), StatusIdle);
}

TEST(Login, RegistrationForms) {
  rendezvousserver::RendezvousServer rv{rendezvousserver::Options{}};
  ASSERT_TRUE(rv.Start());
  controlserver::Options o;
  o.rendezvousAddress = rv.Address();
  controlserver::ControlServer srv(o);
  ASSERT_TRUE(srv.Start());
  srv.AddIdentityToken("token-1");
  hostfacts::testing::MetadataServer md([](const hostfacts::testing::Request&) { return hostfacts::testing::Answer{404}; });
  hostfacts::Sources s;
  s.sharedMetadataBase = md.Base();
  s.alibabaMetadataBase = md.Base();
  hostfacts::Gatherer facts(s);
  const std::string dir = ::testing::TempDir() + "/vl-login-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  ApprovalStore store(dir);
  LoginDeps deps{&facts, &store, {}};
  ConnectSettings cfg;
  cfg.ManagementURL = *profiles::ParseURL("Management URL", "http://" + srv.Address());
  cfg.PrivateKey = cryptobox::KeyToBase64(cryptobox::NewPrivateKey());
  const Context ctx = Context::Background();

  // A bad key and no sign-in token: nothing is sent.
  auto bad = LoginDevice(ctx, cfg, "not-a-uuid", "", "", deps);
  ASSERT_FALSE(bad);
  EXPECT_EQ(RpcCodeOf(bad.error()), RpcCode::InvalidArgument);
  EXPECT_EQ(FindRpcStatus(bad.error())->message.rfind("enrollment key rejected and no SSO login available: ", 0), 0u);
  EXPECT_EQ(srv.Authentications().size(), 1u) << "only the login went out";

  // A sign-in token alone registers with the all-zero key.
  ASSERT_TRUE(LoginDevice(ctx, cfg, "", "token-1", "id-token", deps));
  ASSERT_EQ(srv.Authentications().size(), 3u);
  EXPECT_EQ(srv.Authentications()[2].request.enrollment_key(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(srv.Authentications()[2].request.identity_token(), "token-1");
  EXPECT_EQ(srv.Authentications()[2].idTokens, std::vector<std::string>{"id-token"});

  // Known now, with a token: the registration still happens and its
  // rejection is the answer.
  srv.FailNext("Authenticate", Rejection());  // takes the login
  auto rejected = LoginDevice(ctx, cfg, "", "token-1", "", deps);
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(Is(rejected.error(), ErrDeviceRejected));
  EXPECT_EQ(rejected.error().Message().rfind("device rejected: ", 0), 0u);

  // Sign-in settings without a client are refused before any flow is built.
  srv.SetSignInProvider(controlserver::SignInProvider{});
  auto pkce = GetPKCEAuthorizationFlowInfo(ctx, cfg.PrivateKey, *cfg.ManagementURL, std::nullopt);
  ASSERT_FALSE(pkce);
  EXPECT_EQ(pkce.error().Message(),
            "the control plane sent a sign-in provider with no Client ID; ask your Veltrana administrator");
  EXPECT_FALSE(GetDeviceAuthorizationFlowInfo(ctx, "bad key", *cfg.ManagementURL));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vl::engine
