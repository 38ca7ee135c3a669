// The control client against the test control server on loopback.
#include "agent/controllink/controllink.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "agent/controllink/testing/fakes.h"
#include "platform/core/metadata.h"
#include "platform/core/testing/awaited_executor.h"
#include "platform/directnet/directnet.h"
#include "platform/logging/logging.h"
#include "testing/controlserver/controlserver.h"

namespace vl::controllink {
namespace {

using namespace std::chrono_literals;
using controlserver::ControlServer;

constexpr char kEnrollmentKey[] = "a2c8e7f0-1b2c-4d5e-8f90-123456789abc";

// Counts handler calls and lets a test wait for them.
struct Updates {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint64_t> revisions;
  bool fail = false;

  UpdateHandler Handler() {
    return [this](const pb::DeviceStateUpdate& u) -> Result<void> {
      std::lock_guard l(mu);
      revisions.push_back(u.snapshot().revision());
      cv.notify_all();
      if (fail) return Fail("cannot apply");
      return {};
    };
  }
  bool Await(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return revisions.size() >= n; });
  }
};

pb::DeviceStateUpdate Map(uint64_t revision) {
  pb::DeviceStateUpdate u;
  u.mutable_snapshot()->set_revision(revision);
  return u;
}

class ControlLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.AddEnrollmentKey(kEnrollmentKey);
    ASSERT_TRUE(srv.Start());
    timings.dial.dialTimeout = 5s;
    timings.dialBackoff = {10ms, 1.5, 100ms, 2s, 0.5};
    timings.streamBackoff = {10ms, 1.7, 100ms, std::nullopt, 1.0};
  }

  std::unique_ptr<GrpcClient> NewClient() {
    auto c = GrpcClient::New(Context::Background(), srv.Address(), false, deviceKey, timings);
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return nullptr;
    (*c)->SetConnStateListener(&listener);
    return std::move(*c);
  }

  // Runs Sync on a thread of its own until Stop.
  struct SyncRun {
    Context::WithCancelResult ctx;
    std::optional<Result<void>> result;
    std::thread thread;
    SyncRun(GrpcClient& c, const SystemInfo* info, UpdateHandler h, const Context& parent = Context::Background())
        : ctx(Context::WithCancel(parent)) {
      thread = std::thread([this, &c, info, h = std::move(h)] { result = c.Sync(ctx.ctx, info, h); });
    }
    Result<void> Stop() {
      ctx.cancel();
      thread.join();
      return *result;
    }
  };

  static controlserver::Options ServerOptions() {
    controlserver::Options o;
    o.rendezvousAddress = "127.0.0.1:10000";
    return o;
  }

  ControlServer srv{ServerOptions()};
  cryptobox::Key deviceKey = cryptobox::NewPrivateKey();
  Timings timings;
  testing::RecordingNotifier listener;
  testing::CannedSystemInfo info;
};

TEST_F(ControlLinkTest, LoginThenRegistrationWithSealedRequests) {
  auto c = NewClient();
  ASSERT_TRUE(c);
  auto serverKey = c->GetServerPublicKey();
  ASSERT_TRUE(serverKey);
  EXPECT_EQ(*serverKey, srv.PublicKey());

  // Not registered yet: the refusal comes back at the first try.
  auto login = c->Login(*serverKey, &info, "ssh-ed25519 AAAA", netmap::List{});
  ASSERT_FALSE(login);
  EXPECT_EQ(FindRpcStatus(login.error())->code, RpcCode::PermissionDenied);
  ASSERT_EQ(srv.Authentications().size(), 1u);

  auto reg = c->Register(*serverKey, kEnrollmentKey, "", "", &info, "ssh-ed25519 AAAA", netmap::List{}, "tenant-1",
                         "please let me in");
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_TRUE(srv.IsRegistered(c->PublicKeyText()));
  auto again = c->Login(*serverKey, &info, "ssh-ed25519 AAAA", netmap::List{});
  ASSERT_TRUE(again) << again.error().Message();

  // A registration with a sign-in carries the ID token as metadata.
  srv.AddIdentityToken("access-token");
  ASSERT_TRUE(c->Register(*serverKey, "", "access-token", "id-token", &info, "", netmap::List{}, "", ""));

  const auto auths = srv.Authentications();
  ASSERT_EQ(auths.size(), 4u);
  const std::string pub = cryptobox::KeyToBase64(cryptobox::PublicKey(deviceKey));
  EXPECT_EQ(c->PublicKeyText(), pub);
  EXPECT_EQ(pub.size(), 44u);
  for (const auto& a : auths) {
    EXPECT_EQ(a.senderKey, pub);
    EXPECT_EQ(a.request.device_keys().tunnel_key(), pub);
    EXPECT_EQ(a.ciphertextSize, cryptobox::kOverhead + a.request.ByteSizeLong());
    EXPECT_EQ(a.request.device_info().device_name(), "vl-test-device");
  }
  EXPECT_EQ(auths[0].request.enrollment_key(), "");
  EXPECT_EQ(auths[1].request.enrollment_key(), kEnrollmentKey);
  EXPECT_EQ(auths[1].request.tenant_id(), "tenant-1");
  EXPECT_EQ(auths[1].request.approval_note(), "please let me in");
  EXPECT_TRUE(auths[1].idTokens.empty());
  EXPECT_EQ(auths[3].request.identity_token(), "access-token");
  EXPECT_EQ(auths[3].idTokens, std::vector<std::string>{"id-token"});
}

TEST_F(ControlLinkTest, LoginReplyWithoutRendezvousFailsTheStepAndIceListsAreNotRead) {
  srv.RegisterDevice(cryptobox::KeyToBase64(cryptobox::PublicKey(deviceKey)));
  auto c = NewClient();
  ASSERT_TRUE(c);
  auto serverKey = c->GetServerPublicKey();
  ASSERT_TRUE(serverKey);

  // "-" leaves a field out. STUN and TURN entries of the login reply are
  // not read, so one without an address never fails the login.
  auto reply = [](const std::string& rendezvous, std::vector<std::string> turn, std::vector<std::string> stun = {}) {
    pb::AuthenticateResponse r;
    pb::ServiceEndpoints* se = r.mutable_service_endpoints();
    if (rendezvous != "-") se->mutable_rendezvous_endpoint()->set_address(rendezvous);
    for (const std::string& t : turn) {
      pb::CredentialedEndpoint* e = se->add_turn_servers();
      e->set_login_name("user");
      if (t != "-") e->mutable_endpoint()->set_address(t);
    }
    for (const std::string& t : stun) {
      pb::Endpoint* e = se->add_stun_servers();
      if (t != "-") e->set_address(t);
    }
    return r;
  };
  const struct {
    pb::AuthenticateResponse reply;
    std::string want;  // empty: accepted
  } cases[] = {
      {pb::AuthenticateResponse(), "the login reply carries no service endpoints"},
      {reply("-", {}), "the login reply carries no rendezvous endpoint"},
      {reply("", {}), "the login reply carries no rendezvous endpoint"},
      {reply("-", {"turn:t1.example:3478"}), "the login reply carries no rendezvous endpoint"},
      {reply("rv.example:443", {"turn:t1.example:3478", "-"}), ""},
      {reply("rv.example:443", {""}, {"-", ""}), ""},
      {reply("rv.example:443", {"turn:t1.example:3478"}, {"stun:s1.example:3478"}), ""},
      {reply("rv.example:443", {}), ""},
  };
  size_t tries = srv.Authentications().size();
  for (const auto& tc : cases) {
    srv.SetLoginResponse(tc.reply);
    auto r = c->Login(*serverKey, &info, "", netmap::List{});
    EXPECT_EQ(srv.Authentications().size(), ++tries);  // one try, never retried
    if (tc.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->service_endpoints().rendezvous_endpoint().address(), "rv.example:443");
    } else {
      ASSERT_FALSE(r) << tc.want;
      EXPECT_EQ(r.error().Message(), tc.want);
    }
  }

  // Registration goes through the same step.
  srv.SetLoginResponse(reply("-", {}));
  auto reg = c->Register(*serverKey, kEnrollmentKey, "", "", &info, "", netmap::List{}, "", "");
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().Message(), "the login reply carries no rendezvous endpoint");
}

TEST_F(ControlLinkTest, CallsCarryTheirContextsMetadata) {
  srv.RegisterDevice(cryptobox::KeyToBase64(cryptobox::PublicKey(deviceKey)));
  srv.AddIdentityToken("access-token");
  srv.SetScript({Map(1)}, /*endStream=*/false);
  // A pair the transport cannot carry is left out; the call still goes.
  Context clientCtx = WithOutgoingMetadata(Context::Background(), {{"x-request-id", "r-1"}, {"x-bad", "a\nb"}});
  auto made = GrpcClient::New(clientCtx, srv.Address(), false, deviceKey, timings);
  ASSERT_TRUE(made) << made.error().Message();
  GrpcClient& c = **made;

  auto serverKey = c.GetServerPublicKey();
  ASSERT_TRUE(serverKey);
  ASSERT_TRUE(c.SetApprovalNote(*serverKey, "note"));
  ASSERT_TRUE(c.Login(*serverKey, &info, "", netmap::List{}));
  ASSERT_TRUE(c.Register(*serverKey, "", "access-token", "id-token", &info, "", netmap::List{}, "", ""));
  ASSERT_TRUE(c.ListMyTenants(*serverKey, "access-token"));
  // An ID token that cannot travel as metadata fails before any call.
  const size_t before = srv.Calls().size();
  auto bad = c.Register(*serverKey, "", "access-token", "id\ntoken", &info, "", netmap::List{}, "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "the ID token holds characters that call metadata cannot carry");
  EXPECT_EQ(srv.Calls().size(), before);

  Updates updates;
  SyncRun run(c, &info, updates.Handler(), WithOutgoingMetadata(Context::Background(), "x-sync", "s-1"));
  ASSERT_TRUE(updates.Await(1));
  EXPECT_TRUE(run.Stop());

  struct Want {
    std::vector<std::string> requestID, idToken, sync;
  };
  const std::map<std::string, Want> want = {
      {"GetPublicKey", {{"r-1"}, {}, {}}},  // also the key fetch before the stream
      {"SetApprovalNote", {{"r-1"}, {}, {}}}, {"Authenticate", {{}, {}, {}}},
      {"ListTenants", {{}, {}, {}}},          {"Subscribe", {{}, {}, {"s-1"}}},
  };
  int authenticates = 0;
  for (const auto& call : srv.Calls()) {
    SCOPED_TRACE(call.method);
    auto it = want.find(call.method);
    ASSERT_NE(it, want.end());
    EXPECT_EQ(call.Values("x-request-id"), it->second.requestID);
    EXPECT_TRUE(call.Values("x-bad").empty());
    EXPECT_EQ(call.Values("x-sync"), it->second.sync);
    if (call.method == "Authenticate" && authenticates++ == 1) {
      EXPECT_EQ(call.Values("x-id-token"), std::vector<std::string>{"id-token"});
    } else {
      EXPECT_TRUE(call.Values("x-id-token").empty());
    }
  }
  EXPECT_EQ(authenticates, 2);
}

TEST_F(ControlLinkTest, LoginRetriesOnlyCanceled) {
  srv.RegisterDevice(cryptobox::KeyToBase64(cryptobox::PublicKey(deviceKey)));
  auto c = NewClient();
  ASSERT_TRUE(c);
  auto serverKey = c->GetServerPublicKey();
  ASSERT_TRUE(serverKey);

  srv.FailNext("Authenticate", RpcStatus{RpcCode::Canceled, "try again", ""});
  ASSERT_TRUE(c->Login(*serverKey, nullptr, "", netmap::List{}));
  EXPECT_EQ(srv.Authentications().size(), 1u);  // the canceled try never reached the handler

  srv.FailNext("Authenticate", RpcStatus{RpcCode::Unavailable, "down", ""}, 5);
  auto r = c->Login(*serverKey, nullptr, "", netmap::List{});
  ASSERT_FALSE(r);
  EXPECT_EQ(FindRpcStatus(r.error())->code, RpcCode::Unavailable);
}

// Runs what the calls post to `owner` (a caller's strand would) until
// `reached` holds; false when it does not within 10 s.
bool RunUntil(AwaitedExecutor& owner, const std::function<bool()>& reached) {
  for (int i = 0; i < 2000; ++i) {
    owner.RunUntilIdle();
    if (reached()) return true;
    owner.AwaitPending(1, 5ms);
  }
  return false;
}

size_t CallsOf(const ControlServer& srv, std::string_view method) {
  size_t n = 0;
  for (const auto& c : srv.Calls()) n += c.method == method ? 1 : 0;
  return n;
}

// Calls whose server never answers hold no thread: more of them are in
// flight at once than the blocking pool has threads, all started from this
// one thread, and the end of their context ends each at once (the calls'
// own timeouts are a minute) with its outcome posted to the owner.
TEST_F(ControlLinkTest, UnansweredCallsHoldNoThreadAndEndWithTheirContext) {
  srv.RegisterDevice(cryptobox::KeyToBase64(cryptobox::PublicKey(deviceKey)));
  timings.publicKeyTimeout = timings.loginTryTimeout = timings.callTimeout = 60s;
  auto c = NewClient();
  ASSERT_TRUE(c);
  auto serverKey = c->GetServerPublicKey();
  ASSERT_TRUE(serverKey);

  constexpr int kEach = 4;
  const struct {
    const char* method;
    std::function<void(const Context&, Executor&, std::function<void(std::optional<Error>)>)> start;
  } calls[] = {
      {"GetPublicKey",
       [&](const Context& ctx, Executor& ex, auto done) {
         c->StartGetServerPublicKey(ctx, ex, [done](Result<cryptobox::Key> r) { done(r ? std::nullopt : std::optional(r.error())); });
       }},
      {"Authenticate",
       [&](const Context& ctx, Executor& ex, auto done) {
         c->StartLogin(ctx, *serverKey, &info, "", netmap::List{}, ex,
                       [done](Result<pb::AuthenticateResponse> r) { done(r ? std::nullopt : std::optional(r.error())); });
       }},
      {"ListTenants",
       [&](const Context& ctx, Executor& ex, auto done) {
         c->StartListMyTenants(ctx, *serverKey, "token", ex,
                               [done](Result<std::vector<Tenant>> r) { done(r ? std::nullopt : std::optional(r.error())); });
       }},
      {"SetApprovalNote",
       [&](const Context& ctx, Executor& ex, auto done) {
         c->StartSetApprovalNote(ctx, *serverKey, "note", ex,
                                 [done](Result<std::string> r) { done(r ? std::nullopt : std::optional(r.error())); });
       }},
      {"Deregister",
       [&](const Context& ctx, Executor& ex, auto done) {
         c->StartDeregister(ctx, *serverKey, true, ex,
                            [done](Result<pb::DeregisterResponse> r) { done(r ? std::nullopt : std::optional(r.error())); });
       }},
  };
  const int total = kEach * static_cast<int>(std::size(calls));
  ASSERT_GT(total, 8) << "more than the blocking pool's threads";
  std::map<std::string, size_t> before;
  for (const auto& call : calls) {
    before[call.method] = CallsOf(srv, call.method);
    srv.StallNext(call.method, kEach);
  }

  AwaitedExecutor owner;
  auto ctx = Context::WithCancel(Context::Background());
  std::vector<std::optional<Error>> outcomes;
  for (const auto& call : calls) {
    for (int i = 0; i < kEach; ++i) call.start(ctx.ctx, owner, [&](std::optional<Error> err) { outcomes.push_back(err); });
  }
  ASSERT_TRUE(RunUntil(owner, [&] { return srv.StalledCalls() == total; })) << srv.StalledCalls();
  EXPECT_EQ(owner.Pending(), 0u);
  EXPECT_TRUE(outcomes.empty());

  const auto cancelled = std::chrono::steady_clock::now();
  ctx.cancel();
  RunUntil(owner, [&] { return outcomes.size() == static_cast<size_t>(total); });
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 20s);
  ASSERT_EQ(outcomes.size(), static_cast<size_t>(total));
  // Failed, each (the key's call says so in its own words).
  for (const auto& err : outcomes) EXPECT_TRUE(err.has_value());
  // Each reached the server once: a cancelled login is not tried again.
  for (const auto& call : calls) EXPECT_EQ(CallsOf(srv, call.method), before[call.method] + kEach) << call.method;

  // Closing the client ends its calls the same way.
  srv.StallNext("GetPublicKey");
  std::optional<Error> closed;
  c->StartGetServerPublicKey(Context::Background(), owner, [&](Result<cryptobox::Key> r) {
    closed = r ? std::nullopt : std::optional(r.error());
  });
  ASSERT_TRUE(RunUntil(owner, [&] { return srv.StalledCalls() == 1; }));
  ASSERT_TRUE(c->Close());
  ASSERT_TRUE(RunUntil(owner, [&] { return closed.has_value(); }));
}

// The health check holds no thread: against a server that never answers
// (the probe's timeout is a minute), IsHealthy answers at once from what
// the client knows and starts one probe at most, and the probe without a
// thread ends with its context, unhealthy.
TEST_F(ControlLinkTest, HealthChecksOfASilentServerHoldNoThread) {
  timings.publicKeyTimeout = 60s;
  auto c = NewClient();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->GetServerPublicKey());  // the channel is ready
  const size_t before = CallsOf(srv, "GetPublicKey");
  srv.StallNext("GetPublicKey", 2);

  for (int i = 0; i < 2; ++i) {
    auto healthy = std::async(std::launch::async, [&] { return c->IsHealthy(); });
    ASSERT_EQ(healthy.wait_for(30s), std::future_status::ready) << "IsHealthy waits for the server";
    EXPECT_TRUE(healthy.get()) << "no probe has failed yet";
  }
  AwaitedExecutor owner;
  auto ctx = Context::WithCancel(Context::Background());
  std::optional<bool> checked;
  c->StartHealthCheck(ctx.ctx, owner, [&](bool ok) { checked = ok; });
  ASSERT_TRUE(RunUntil(owner, [&] { return srv.StalledCalls() == 2; })) << srv.StalledCalls();
  EXPECT_EQ(CallsOf(srv, "GetPublicKey"), before + 2) << "one probe of IsHealthy in flight, one of the check";
  EXPECT_FALSE(checked.has_value());
  ctx.cancel();
  ASSERT_TRUE(RunUntil(owner, [&] { return checked.has_value(); }));
  EXPECT_FALSE(*checked);
  ASSERT_TRUE(c->Close());
}

// The login's back-off waits are timers of the client's clock: a cancelled
// try is tried again only once the (simulated) wait has passed, and the end
// of the context during a wait ends the login at once, with no further try.
TEST_F(ControlLinkTest, LoginBackoffWaitsOnTheClockAndEndsWithItsContext) {
  srv.RegisterDevice(cryptobox::KeyToBase64(cryptobox::PublicKey(deviceKey)));
  FakeClock clock;
  timings.clock = &clock;
  auto c = NewClient();
  ASSERT_TRUE(c);
  auto serverKey = c->GetServerPublicKey();
  ASSERT_TRUE(serverKey);
  AwaitedExecutor owner;
  std::optional<Result<pb::AuthenticateResponse>> outcome;
  auto done = [&](Result<pb::AuthenticateResponse> r) { outcome = std::move(r); };

  srv.FailNext("Authenticate", RpcStatus{RpcCode::Canceled, "try again", ""}, 2);
  c->StartLogin(Context::Background(), *serverKey, &info, "", netmap::List{}, owner, done);
  for (size_t tries = 1; tries <= 2; ++tries) {
    ASSERT_TRUE(RunUntil(owner, [&] { return clock.Pending() == 1; })) << "try " << tries;
    EXPECT_EQ(CallsOf(srv, "Authenticate"), tries);
    EXPECT_FALSE(outcome.has_value());
    clock.Advance(1s);  // past the largest first waits of the test profile
  }
  ASSERT_TRUE(RunUntil(owner, [&] { return outcome.has_value(); }));
  ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error().Message() : "no outcome");
  EXPECT_EQ(CallsOf(srv, "Authenticate"), 3u);

  outcome.reset();
  srv.FailNext("Authenticate", RpcStatus{RpcCode::Canceled, "try again", ""});
  auto ctx = Context::WithCancel(Context::Background());
  c->StartLogin(ctx.ctx, *serverKey, &info, "", netmap::List{}, owner, done);
  ASSERT_TRUE(RunUntil(owner, [&] { return clock.Pending() == 1; }));
  ctx.cancel();
  ASSERT_TRUE(RunUntil(owner, [&] { return outcome.has_value(); }));
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_TRUE(Is(outcome->error(), ErrCanceled)) << outcome->error().Message();
  clock.Advance(1s);
  EXPECT_EQ(CallsOf(srv, "Authenticate"), 4u);
}

// The first login of every new device is refused with PermissionDenied, and
// the caller registers it: that is no error line. A server that is down is.
TEST_F(ControlLinkTest, ALoginRefusedForAnUnknownDeviceIsNoErrorLine) {
  const auto dir = std::filesystem::temp_directory_path() / ("vl-controllink-login-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "login.log").string();
  ASSERT_TRUE(logging::InitLog("info", {file}));
  auto c = NewClient();
  ASSERT_TRUE(c);
  auto serverKey = c->GetServerPublicKey();
  ASSERT_TRUE(serverKey);
  auto refused = c->Login(*serverKey, nullptr, "", netmap::List{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(RpcCodeOf(refused.error()), RpcCode::PermissionDenied);
  srv.FailNext("Authenticate", RpcStatus{RpcCode::Unavailable, "down", ""});
  ASSERT_FALSE(c->Login(*serverKey, nullptr, "", netmap::List{}));
  ASSERT_TRUE(logging::InitLog("info", {"console"}));

  std::ifstream in(file);
  std::string line, notRegistered, down;
  while (std::getline(in, line)) {
    if (line.find("not registered") != std::string::npos) notRegistered = line;
    if (line.find("desc = down") != std::string::npos) down = line;
  }
  std::filesystem::remove_all(dir);
  EXPECT_NE(notRegistered.find("level=info"), std::string::npos) << notRegistered;
  EXPECT_NE(down.find("level=error"), std::string::npos) << down;
}

TEST_F(ControlLinkTest, StreamDeliversMapsAndReportsUpAndDown) {
  srv.RegisterDevice(cryptobox::KeyToBase64(cryptobox::PublicKey(deviceKey)));
  srv.SetScript({Map(1), Map(2)}, /*endStream=*/true);
  auto c = NewClient();
  ASSERT_TRUE(c);
  Updates updates;
  updates.fail = true;  // a failing handler never ends the stream
  SyncRun run(*c, &info, updates.Handler());
  // Two streams, each with both maps, then an end of stream: retried.
  ASSERT_TRUE(updates.Await(4));
  ASSERT_TRUE(listener.AwaitEvents(3));
  // Stopped while a stream is open (no error) or during a back-off wait.
  auto r = run.Stop();
  EXPECT_TRUE(r || Is(r.error(), ErrCanceled));

  const auto events = listener.Events();
  EXPECT_EQ(events[0], "connected");
  EXPECT_EQ(events[1], "disconnected: EOF");
  EXPECT_EQ(events[2], "connected");
  EXPECT_EQ(updates.revisions[0], 1u);
  EXPECT_EQ(updates.revisions[1], 2u);
  EXPECT_GE(srv.Subscriptions(), 2);
  EXPECT_EQ(srv.DeviceInfoUpdates().front().device_name(), "vl-test-device");
}

TEST_F(ControlLinkTest, RefusedStreamIsPermanentAndNotReported) {
  auto c = NewClient();  // the device was never registered
  ASSERT_TRUE(c);
  Context::WithCancelResult ctx = Context::WithCancel(Context::Background());
  auto r = c->Sync(ctx.ctx, &info, [](const pb::DeviceStateUpdate&) -> Result<void> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(FindRpcStatus(r.error())->code, RpcCode::PermissionDenied);
  EXPECT_TRUE(listener.Events().empty());
}

TEST_F(ControlLinkTest, StreamComesBackAfterServerRestartAndBadUpdate) {
  srv.RegisterDevice(cryptobox::KeyToBase64(cryptobox::PublicKey(deviceKey)));
  srv.SetScript({Map(7)}, /*endStream=*/false);
  auto c = NewClient();
  ASSERT_TRUE(c);
  Updates updates;
  SyncRun run(*c, &info, updates.Handler());
  ASSERT_TRUE(updates.Await(1));

  srv.Stop();
  ASSERT_TRUE(listener.AwaitEvents(2));
  ASSERT_TRUE(srv.Start());
  ASSERT_TRUE(updates.Await(2));  // a new stream on the restarted server

  // An update that does not open ends that stream; the next one works.
  srv.CorruptNextUpdate();
  srv.Push(c->PublicKeyText(), Map(8));
  ASSERT_TRUE(updates.Await(3));
  EXPECT_TRUE(run.Stop());

  const auto events = listener.Events();
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[0], "connected");
  EXPECT_EQ(events[1].rfind("disconnected: rpc error: code = Unavailable", 0), 0u) << events[1];
  EXPECT_EQ(events[2], "connected");
  EXPECT_EQ(events[3].rfind("disconnected: a message from device", 0), 0u) << events[3];
  EXPECT_EQ(events[4], "connected");
  EXPECT_EQ(updates.revisions, (std::vector<uint64_t>{7, 7, 7}));
}

TEST_F(ControlLinkTest, IdleStreamOutlivesSeveralKeepalivePeriods) {
  // The RPC library pings a quiet connection at most once a second, whatever
  // the keepalive time. A server that counted those pings as strikes (its
  // default) would close the connection with GOAWAY "too_many_pings" at the
  // fourth ping inside its minimum interval, about four seconds in: five
  // seconds of silence show that the server takes them.
  timings.dial.keepaliveTime = 1s;
  timings.dial.keepaliveTimeout = 2s;
  srv.RegisterDevice(cryptobox::KeyToBase64(cryptobox::PublicKey(deviceKey)));
  srv.SetScript({Map(1)}, /*endStream=*/false);
  auto c = NewClient();
  ASSERT_TRUE(c);
  Updates updates;
  SyncRun run(*c, &info, updates.Handler());
  ASSERT_TRUE(updates.Await(1));
  EXPECT_FALSE(listener.AwaitEvents(2, 5s));
  EXPECT_EQ(srv.Subscriptions(), 1);
  EXPECT_EQ(srv.OpenStreams(), 1);
  srv.Push(c->PublicKeyText(), Map(2));
  ASSERT_TRUE(updates.Await(2));
  EXPECT_TRUE(run.Stop());
  // Cancelled while the stream was open: no error, and the link reported down.
  EXPECT_EQ(listener.Events(),
            (std::vector<std::string>{"connected", "disconnected: rpc error: code = Canceled desc = CANCELLED"}));
}

// The asynchronous sync holds no thread: the updates wait on the owner
// until it runs them, one read at a time and in order; an ended stream is
// tried again when the back-off's timer fires (simulated time), and the end
// of the context during that wait ends the sync at once.
TEST_F(ControlLinkTest, StartSyncHandsUpdatesToTheOwnerAndWaitsOnTimers) {
  srv.RegisterDevice(cryptobox::KeyToBase64(cryptobox::PublicKey(deviceKey)));
  srv.SetScript({Map(1), Map(2), Map(3)}, /*endStream=*/true);
  FakeClock clock;
  timings.clock = &clock;
  auto c = NewClient();
  ASSERT_TRUE(c);
  AwaitedExecutor owner;
  Updates updates;
  std::optional<Result<void>> outcome;
  auto sync = Context::WithCancel(Context::Background());
  c->StartSync(sync.ctx, std::shared_ptr<const SystemInfo>(std::shared_ptr<const SystemInfo>(), &info), owner,
               updates.Handler(), [&](Result<void> r) { outcome = r; });

  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(owner.AwaitPending(1)) << "update " << n;
    EXPECT_EQ(owner.Pending(), 1u) << "the next read starts once the handler returned";
    owner.RunOne();
  }
  EXPECT_EQ(updates.revisions, (std::vector<uint64_t>{1, 2, 3}));
  ASSERT_TRUE(listener.AwaitEvents(2));  // the server ended the stream
  // The next try waits for the clock.
  ASSERT_TRUE(clock.AwaitPending(1));
  EXPECT_EQ(srv.Subscriptions(), 1);
  clock.Advance(1s);
  for (size_t n = 4; n <= 6; ++n) {
    ASSERT_TRUE(owner.AwaitPending(1)) << "update " << n;
    owner.RunOne();
  }
  EXPECT_EQ(srv.Subscriptions(), 2);
  ASSERT_TRUE(listener.AwaitEvents(4));
  ASSERT_TRUE(clock.AwaitPending(1));

  sync.cancel();
  ASSERT_TRUE(owner.AwaitPending(1));
  owner.RunUntilIdle();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_TRUE(Is(outcome->error(), ErrCanceled));
  EXPECT_EQ(updates.revisions, (std::vector<uint64_t>{1, 2, 3, 1, 2, 3}));
}

TEST_F(ControlLinkTest, SignOutUnsupportedAndClose) {
  srv.RegisterDevice(cryptobox::KeyToBase64(cryptobox::PublicKey(deviceKey)));
  auto c = NewClient();
  ASSERT_TRUE(c);
  auto serverKey = c->GetServerPublicKey();
  ASSERT_TRUE(serverKey);

  srv.FailNext("Deregister", RpcStatus{RpcCode::Unimplemented, "no sign-out here", ""});
  auto d = c->Deregister(*serverKey, false);
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrSignOutUnsupported));
  EXPECT_EQ(FindRpcStatus(d.error())->code, RpcCode::Unimplemented);
  EXPECT_EQ(d.error().Message().rfind("this control plane does not support signing out yet: ", 0), 0u);
  auto removed = c->Deregister(*serverKey, false);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_TRUE(removed->removed());

  EXPECT_TRUE(c->IsHealthy());
  auto note = c->SetApprovalNote(*serverKey, "hello");
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, "hello");

  // A running stream loses its channel for good.
  srv.RegisterDevice(c->PublicKeyText());
  srv.SetScript({Map(1)}, false);
  Updates updates;
  SyncRun run(*c, &info, updates.Handler());
  ASSERT_TRUE(updates.Await(1));
  ASSERT_TRUE(c->Close());
  run.thread.join();
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(run.result->error().Message(), "the control plane channel is closed for good");

  auto after = c->Login(*serverKey, nullptr, "", netmap::List{});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "not connected to the control plane yet");
  EXPECT_TRUE(c->IsHealthy());  // a closed channel reads as healthy
}

TEST_F(ControlLinkTest, StreamCountsAsUpBeforeTheFirstUpdate) {
  // The server sends nothing, headers included, until it has an update.
  srv.RegisterDevice(cryptobox::KeyToBase64(cryptobox::PublicKey(deviceKey)));
  srv.SetScript({}, /*endStream=*/false);
  auto c = NewClient();
  ASSERT_TRUE(c);
  Updates updates;
  SyncRun run(*c, &info, updates.Handler());
  ASSERT_TRUE(listener.AwaitEvents(1));
  EXPECT_EQ(listener.Events(), std::vector<std::string>{"connected"});
  EXPECT_TRUE(updates.revisions.empty());
  srv.Push(c->PublicKeyText(), Map(3));
  ASSERT_TRUE(updates.Await(1));
  EXPECT_TRUE(run.Stop());
  EXPECT_EQ(srv.Subscriptions(), 1);
}

TEST_F(ControlLinkTest, ApprovalWaitAndApprovalTravelInTheSnapshot) {
  srv.SetApprovalRequired(true);
  srv.SetScript({Map(5)}, /*endStream=*/false);
  auto c = NewClient();
  ASSERT_TRUE(c);
  auto serverKey = c->GetServerPublicKey();
  ASSERT_TRUE(serverKey);
  auto reg = c->Register(*serverKey, kEnrollmentKey, "", "", &info, "", netmap::List{}, "", "");
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_TRUE(reg->device_config().awaiting_approval());

  std::mutex mu;
  std::condition_variable cv;
  std::vector<pb::DeviceStateUpdate> got;
  SyncRun run(*c, &info, [&](const pb::DeviceStateUpdate& u) -> Result<void> {
    std::lock_guard l(mu);
    got.push_back(u);
    cv.notify_all();
    return {};
  });
  auto await = [&](size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return got.size() >= n; });
  };
  ASSERT_TRUE(await(1));
  srv.Approve(c->PublicKeyText());
  ASSERT_TRUE(await(3));
  EXPECT_TRUE(run.Stop());

  // The copy of device_config beside the snapshot is not read by clients:
  // the server leaves it out and speaks through the snapshot's.
  for (const auto& u : got) EXPECT_FALSE(u.has_device_config());
  ASSERT_TRUE(got[0].snapshot().has_device_config());
  EXPECT_TRUE(got[0].snapshot().device_config().awaiting_approval());
  ASSERT_TRUE(got[1].snapshot().has_device_config());
  EXPECT_FALSE(got[1].snapshot().device_config().awaiting_approval());
  EXPECT_EQ(got[2].snapshot().revision(), 5u);
}

TEST_F(ControlLinkTest, StreamFollowsItsServerToANewAddress) {
  // "control.test" names the server; it moves from 127.0.0.1 to 127.0.0.2
  // on the same port. Each dial resolves the name again and the dial hooks
  // see the address it goes to.
  const std::string pub = cryptobox::KeyToBase64(cryptobox::PublicKey(deviceKey));
  srv.RegisterDevice(pub);
  srv.SetScript({Map(1)}, /*endStream=*/false);
  std::mutex mu;
  IPAddr where = IPAddr::V4(127, 0, 0, 1);
  std::vector<std::vector<IPAddr>> dials;
  size_t closes = 0;
  directnet::AddDialerHook([&](const Context&, const directnet::ConnectionID&, const std::vector<IPAddr>& addrs) {
    std::lock_guard l(mu);
    dials.push_back(addrs);
    return Result<void>{};
  });
  directnet::AddDialerCloseHook([&](const directnet::ConnectionID&, directnet::NetConn*) {
    std::lock_guard l(mu);
    ++closes;
    return Result<void>{};
  });
  struct Unhook {
    ~Unhook() { directnet::RemoveDialerHooks(); }
  } unhook;
  timings.dial.resolve = [&](const Context&, std::string_view host) -> Result<std::vector<IPAddr>> {
    if (host != "control.test") return Fail("no such host");
    std::lock_guard l(mu);
    return std::vector<IPAddr>{where};
  };

  auto made =
      GrpcClient::New(Context::Background(), "control.test:" + std::to_string(srv.Port()), false, deviceKey, timings);
  ASSERT_TRUE(made) << made.error().Message();
  GrpcClient& c = **made;
  c.SetConnStateListener(&listener);
  Updates updates;
  SyncRun run(c, &info, updates.Handler());
  ASSERT_TRUE(updates.Await(1));

  controlserver::Options moved = ServerOptions();
  moved.listen = "127.0.0.2:" + std::to_string(srv.Port());
  moved.privateKey = srv.PrivateKey();
  ControlServer there(moved);
  there.RegisterDevice(pub);
  there.SetScript({Map(2)}, /*endStream=*/false);
  {
    std::lock_guard l(mu);
    where = IPAddr::V4(127, 0, 0, 2);
  }
  srv.Stop();
  ASSERT_TRUE(there.Start());

  ASSERT_TRUE(updates.Await(2));
  EXPECT_EQ(updates.revisions.back(), 2u);
  EXPECT_EQ(there.Subscriptions(), 1);
  EXPECT_TRUE(run.Stop());
  std::lock_guard l(mu);
  ASSERT_GE(dials.size(), 2u);
  EXPECT_EQ(dials.front(), std::vector<IPAddr>{IPAddr::V4(127, 0, 0, 1)});
  EXPECT_EQ(dials.back(), std::vector<IPAddr>{IPAddr::V4(127, 0, 0, 2)});
  // Every connection but the current one was released.
  EXPECT_EQ(closes, dials.size() - 1);
}

TEST_F(ControlLinkTest, EveryFailedDialTryIsLogged) {
  const auto dir = std::filesystem::temp_directory_path() / ("vl-controllink-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "dial.log").string();
  ASSERT_TRUE(logging::InitLog("info", {file}));
  size_t tries = 0;
  directnet::AddDialerHook([&](const Context&, const directnet::ConnectionID&, const std::vector<IPAddr>&) {
    ++tries;
    return Result<void>{};
  });
  // Several tries fit in the give-up time even when one try takes a second
  // on a loaded machine.
  timings.dial.dialTimeout = 50ms;
  timings.dialBackoff = {10ms, 1.5, 50ms, 3s, 0.5};
  srv.Stop();
  auto c = GrpcClient::New(Context::Background(), srv.Address(), false, deviceKey, timings);
  directnet::RemoveDialerHooks();
  ASSERT_FALSE(c);
  ASSERT_TRUE(logging::InitLog("info", {"console"}));

  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove_all(dir);
  size_t logged = 0;
  for (size_t at = 0; (at = text.str().find("control plane dial attempt failed", at)) != std::string::npos; ++at) {
    ++logged;
  }
  EXPECT_GE(tries, 2u);
  EXPECT_EQ(logged, tries);
  EXPECT_NE(text.str().find("could not dial the control plane"), std::string::npos);
}

TEST_F(ControlLinkTest, DialGivesUpUnderTheBackoff) {
  timings.dial.dialTimeout = 50ms;
  timings.dialBackoff = {10ms, 1.5, 50ms, 300ms, 0.5};
  srv.Stop();
  auto c = GrpcClient::New(Context::Background(), srv.Address(), false, deviceKey, timings);
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrDeadlineExceeded));
}

// The dial without a thread: a try that fails waits for the back-off's
// timer (simulated time) before the next, the client comes to the owner
// once a try connects, and the end of the context during a wait ends the
// dial at once.
TEST_F(ControlLinkTest, StartNewRetriesOnTheClockAndEndsWithItsContext) {
  FakeClock clock;
  timings.clock = &clock;
  timings.dial.dialTimeout = 1s;
  timings.dialBackoff = {10ms, 1.5, 50ms, 600s, 0.5};
  const std::string address = srv.Address();
  srv.Stop();
  AwaitedExecutor owner;
  std::optional<Result<std::unique_ptr<GrpcClient>>> made;
  auto done = [&](Result<std::unique_ptr<GrpcClient>> r) { made = std::move(r); };

  GrpcClient::StartNew(Context::Background(), address, false, deviceKey, timings, owner, done);
  ASSERT_TRUE(RunUntil(owner, [&] { return clock.Pending() == 1; }));
  EXPECT_FALSE(made.has_value());
  controlserver::Options o = ServerOptions();
  o.listen = address;
  ControlServer back(o);
  ASSERT_TRUE(back.Start());
  // A slow machine may see a try or two more time out: each waits for the clock.
  ASSERT_TRUE(RunUntil(owner, [&] {
    if (clock.Pending() > 0) clock.Advance(1s);
    return made.has_value();
  }));
  ASSERT_TRUE(*made) << made->error().Message();
  EXPECT_EQ(*(**made)->GetServerPublicKey(), back.PublicKey());

  made.reset();
  back.Stop();
  auto ctx = Context::WithCancel(Context::Background());
  GrpcClient::StartNew(ctx.ctx, address, false, deviceKey, timings, owner, done);
  ASSERT_TRUE(RunUntil(owner, [&] { return clock.Pending() == 1; }));
  ctx.cancel();
  ASSERT_TRUE(RunUntil(owner, [&] { return made.has_value(); }));
  ASSERT_FALSE(*made);
  EXPECT_TRUE(Is(made->error(), ErrCanceled)) << made->error().Message();
}

TEST(IsTenantMFARequired, Table) {
  const std::string text = "this organization requires a second factor this sign-in has not proved";
  EXPECT_FALSE(IsTenantMFARequired(std::nullopt));
  EXPECT_TRUE(IsTenantMFARequired(Error("login failed: " + text)));
  EXPECT_TRUE(IsTenantMFARequired(Error::Rpc({RpcCode::PermissionDenied, text + " (totp)", ""})));
  EXPECT_FALSE(IsTenantMFARequired(Error::Rpc({RpcCode::InvalidArgument, text, ""})));
  EXPECT_FALSE(IsTenantMFARequired(Error::Rpc({RpcCode::PermissionDenied, "not registered", ""})));
}

}  // namespace
}  // namespace vl::controllink
