// The enrolment operations against scripted control-server answers and a
// scripted identity provider: what Enroll and WaitEnrollment answer, the
// connection state they leave, the pending sign-in, the token cache, and
// that refused requests leave a running connection alone.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "agent/daemon/server.h"
#include "agent/daemon/testing/fake_connect.h"
#include "agent/daemon/testing/fake_signin.h"
#include "agent/peerstatus/peerstatus.h"
#include "platform/core/testing/threads.h"

namespace vl::daemon {
namespace {

using namespace std::chrono_literals;
using testing::FakeControl;
using testing::FakeProviderWorld;

const std::string kKey = "a2c8e7f0-1b2c-4d3e-8f40-5a6b7c8d9e0f";
// Sent with the same PermissionDenied code as a refused key, yet it leads to LoginFailed and not
// NeedsLogin, so the server tells the two apart by more than the code.
const std::string kMFAText = "this organization requires a second factor this sign-in has not proved";

// Scripts an answer as the control server would give it: an error that carries an RPC status,
// unlike a plain Error, which has only a message.
Error rpc(RpcCode code, std::string text) {
  return Error::Rpc({code, std::move(text), {}});
}
// Besides the pools' threads, which come and go with the process's load.
size_t threadCount() {
  return ThreadNamesBesidesThePools().size();
}

// The text of the RPC status an error carries.
std::string desc(const Error& err) {
  // An error without a status comes back with a prefix, so a comparison with the expected text
  // fails and shows what arrived instead.
  auto st = FindRpcStatus(err);
  return st ? st->message : "(no status) " + err.Message();
}

// SetUp prepares only the folder, the default settings and the approval store. Each test then
// calls Make, which wires the fakes into a server, and drives it through Enroll and Wait. The
// scripts in control_ and provider_ may be filled before or after Make, as long as it is before
// the call that uses them up.
class EnrollFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vl-enroll-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    // The folder is new and empty, so this has to succeed without a file to read.
    ASSERT_TRUE(profiles::DefaultConfigStore().ReadConfig(dir_ + "/default.json"));
    approvals_ = std::make_unique<engine::ApprovalStore>(dir_);
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Replaces the server but keeps the folder, the connection state, the clock and the fake
  // provider, so anything a case must not inherit has to be reset by the test itself.
  Server& Make(bool profilesDisabled = false, bool browserSignIn = true) {
    ServerDeps d;
    d.rootCtx = WithConnectionState(Context::Background(), state_);
    d.statusRecorder = &recorder_;
    d.settings = NewProfilesSettingsStore(dir_);
    d.newConnectClient = testing::FakeFactory(world_);
    d.profilesDisabled = profilesDisabled;
    d.self.own = Identity{};  // root: every caller below is privileged
    // Ties the server to the FakeControl held at this moment. After control_ is replaced, a new
    // server is needed for the new script to take effect.
    d.login = control_->Calls();
    // Left unset when browserSignIn is false, which makes a sign-in without a key answer
    // Unimplemented.
    if (browserSignIn) d.newOAuthFlow = testing::FakeFlows(provider_);
    d.clock = &clock_;
    d.blocking = pool_.get();
    d.timings.startWait = 400ms;
    d.timings.startPoll = 20ms;
    server_ = std::make_unique<Server>(std::move(d));
    return *server_;
  }

  // A new control server script; the server that used the old one goes.
  void Fresh() {
    // The server is dropped while the script it calls into still exists; the other order would
    // leave it calling a destroyed object.
    server_.reset();
    control_ = std::make_unique<FakeControl>();
  }

  // Blocks until the answer is there and calls with the privileged identity and a context that is
  // never cancelled. Tests that need another caller or a cancellation call the server directly.
  Result<pb::EnrollResponse> Enroll(const pb::EnrollRequest& req) {
    return server_->DoEnroll(Context::Background(), req, {}, Identity{});
  }
  // The code matters for device-code sign-ins. Tests of the browser sign-in pass none.
  Result<pb::WaitEnrollmentResponse> Wait(std::string code = "") {
    pb::WaitEnrollmentRequest req;
    req.set_sign_in_code(std::move(code));
    return server_->DoWaitEnrollment(Context::Background(), req, {});
  }
  std::string Status() {
    auto st = state_->Status();
    return st ? *st : "error: " + st.error().Message();
  }
  // Built by the engine's own function, because a bare PermissionDenied would read as a refused
  // key and lead to NeedsLogin, where a rejected device leads to DeviceRejected.
  Error Rejected() { return engine::DeviceRejected(*approvals_, "", rpc(RpcCode::PermissionDenied, "rejected")); }

  // Boots the server into a running (fake) connection.
  void BootConnected() {
    ASSERT_TRUE(server_->Boot());
    // The connection comes up in the background, so this polls for up to 500 times 2 ms, about one
    // second.
    for (int i = 0; i < 500 && Status() != "Connected"; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(Status(), "Connected");
  }
  // The connection that ran is still running a little later.
  void ExpectStillRunning() {
    // A wrongly stopped connection would end in the background, so it gets a moment to do so
    // before the counter is read.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(world_.ended.load(), 0);
    EXPECT_EQ(Status(), "Connected");
  }
  void ExpectStopped() {
    for (int i = 0; i < 500 && world_.ended.load() == 0; ++i) std::this_thread::sleep_for(2ms);
    // Exactly one: the connection ended, and no second one was started and ended.
    EXPECT_EQ(world_.ended.load(), 1);
  }

  std::string dir_;
  std::shared_ptr<ConnectionState> state_ = std::make_shared<ConnectionState>();
  peerstatus::Status recorder_{""};
  testing::FakeEngineWorld world_;
  std::unique_ptr<FakeControl> control_ = std::make_unique<FakeControl>();
  FakeProviderWorld provider_;
  // Expiry tests move this clock with Advance instead of sleeping.
  FakeClock clock_;
  std::unique_ptr<engine::ApprovalStore> approvals_;
  // The server's blocking pool; the process's when null.
  std::unique_ptr<BlockingPool> pool_;
  // Declared last and so destroyed first, since it holds pointers to several of the members above.
  std::unique_ptr<Server> server_;
};

// Each way the logins can go: what Enroll answers and the state it leaves.
TEST_F(EnrollFixture, LoginOutcomesGiveAnswerAndState) {
  enum class Answer { AlreadyEnrolled, Empty, SignIn, Fails };
  struct Case {
    std::string name;
    std::vector<std::optional<Error>> logins;  // in order; none: success
    std::string key;
    Answer answer;
    std::string state;
    // Whether the connection state still holds a refusal afterwards. In the table only a rejection
    // of the first, keyless login leaves one; a rejection under the key sets DeviceRejected
    // without it.
    bool refusalKept = false;
    // With a key, a first login that fails is followed by one that sends the key, so two calls. A
    // success or a device rejection on the first login ends it at one.
    size_t loginCalls = 0;
  };
  const Error notRegistered = rpc(RpcCode::PermissionDenied, "device is not registered");
  const Error noKey = rpc(RpcCode::InvalidArgument, "enrollment key rejected and no SSO login available");
  // The last login decides the state. For "key refused" the keyless login fails with
  // InvalidArgument, the login with the key fails with PermissionDenied, and the result is
  // NeedsLogin after two calls. InvalidArgument on the key gives the same state. Unavailable, an
  // error without a status and the second-factor text all give LoginFailed, because another key
  // would not help there.
  const std::vector<Case> cases = {
      {"registered", {std::nullopt}, "", Answer::AlreadyEnrolled, "Idle", false, 1},
      {"registered, key unused", {std::nullopt}, kKey, Answer::AlreadyEnrolled, "Idle", false, 1},
      {"rejected", {Rejected()}, kKey, Answer::Fails, "DeviceRejected", true, 1},
      {"key accepted", {noKey, std::nullopt}, kKey, Answer::Empty, "Idle", false, 2},
      {"key refused",
       {noKey, rpc(RpcCode::PermissionDenied, "invalid enrollment key")},
       kKey,
       Answer::Fails,
       "NeedsLogin",
       false,
       2},
      {"key not valid", {noKey, rpc(RpcCode::InvalidArgument, "bad key")}, kKey, Answer::Fails, "NeedsLogin", false, 2},
      {"server down",
       {notRegistered, rpc(RpcCode::Unavailable, "connection refused")},
       kKey,
       Answer::Fails,
       "LoginFailed",
       false,
       2},
      {"plain failure", {notRegistered, Error("could not dial")}, kKey, Answer::Fails, "LoginFailed", false, 2},
      {"second factor on the key",
       {notRegistered, rpc(RpcCode::PermissionDenied, kMFAText)},
       kKey,
       Answer::Fails,
       "LoginFailed",
       false,
       2},
      {"rejected under the key", {notRegistered, Rejected()}, kKey, Answer::Fails, "DeviceRejected", false, 2},
      {"first attempt unreachable, key works",
       {rpc(RpcCode::Unavailable, "down"), std::nullopt},
       kKey,
       Answer::Empty,
       "Idle",
       false,
       2},
      {"no key: sign-in", {noKey}, "", Answer::SignIn, "NeedsLogin", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // An empty optional becomes a success, any other entry a failure with that error. The queue is
    // used up in order, one entry per login.
    for (const auto& l : c.logins) control_->logins.push_back(l ? Result<void>(Fail(*l)) : Result<void>());
    // The connection state outlives the servers, so the state left by the case before has to be
    // cleared.
    state_->Set("Idle");
    Make();
    pb::EnrollRequest req;
    req.set_enrollment_key(c.key);
    auto r = Enroll(req);
    switch (c.answer) {
      case Answer::AlreadyEnrolled:
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_TRUE(r->already_enrolled());
        break;
      case Answer::Empty:
        ASSERT_TRUE(r) << r.error().Message();
        // No field set: the key worked, which is told apart from already_enrolled.
        EXPECT_EQ(r->ByteSizeLong(), 0u);
        break;
      case Answer::SignIn:
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_TRUE(r->sign_in_required());
        EXPECT_FALSE(r->sign_in_link().empty());
        break;
      case Answer::Fails:
        ASSERT_FALSE(r);
        // The error of the last login is passed on with its message unchanged, not the error of
        // the keyless attempt before it.
        EXPECT_EQ(r.error().Message(), (*c.logins.back()).Message());
        break;
    }
    EXPECT_EQ(Status(), c.state);
    EXPECT_EQ(state_->Refusal().has_value(), c.refusalKept);
    auto calls = control_->LoginCallsMade();
    ASSERT_EQ(calls.size(), c.loginCalls);
    EXPECT_EQ(calls[0].key, "");  // the registration is tried first, without the key
    if (calls.size() > 1) {
      EXPECT_EQ(calls[1].key, c.key);
    }
  }
}

TEST_F(EnrollFixture, RejectedDeviceAsksAgainUnderANewKey) {
  Make();
  // One answer per attempt: without the enrollment key, with it under the old device key, and with
  // it under a new device key. Only the third succeeds.
  control_->logins = {Fail(Rejected()), Fail(Rejected()), Result<void>()};
  // Read before the enrolment, which replaces the device key in the file.
  const std::string before = profiles::DefaultConfigStore().GetConfig(dir_ + "/default.json")->PrivateKey;
  pb::EnrollRequest req;
  req.set_enrollment_key(kKey);
  // This flag is what carries the enrolment past a rejection. Without it the "rejected" case above
  // stops after a single login.
  req.set_ask_approval_again(true);
  req.set_approval_note("laptop of the front desk");
  req.set_device_name("front-desk");
  auto r = Enroll(req);
  ASSERT_TRUE(r) << r.error().Message();
  auto calls = control_->LoginCallsMade();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].key, kKey);
  // The second attempt still uses the old device key; a new one is made only after that attempt is
  // rejected too.
  EXPECT_EQ(calls[1].privateKey, before);
  EXPECT_EQ(calls[2].key, kKey);
  EXPECT_NE(calls[2].privateKey, before);
  // The note, the flag and the device name go with each attempt, the keyless one included, because
  // any of them may be the one that registers.
  for (const auto& c : calls) {
    EXPECT_EQ(c.approvalNote, "laptop of the front desk");
    EXPECT_TRUE(c.askApprovalAgain);
    EXPECT_EQ(c.deviceName, "front-desk");
  }
  // The new key is in the file, so the next connection uses it.
  EXPECT_EQ(profiles::DefaultConfigStore().GetConfig(dir_ + "/default.json")->PrivateKey, calls[2].privateKey);
  EXPECT_EQ(Status(), "Idle");
}

TEST_F(EnrollFixture, ApprovalNoteOfARegisteredDevice) {
  struct Case {
    std::string note;
    std::optional<Error> noteFails;
    // Counts notes handed to the control server, including those it answers with an error. An
    // empty note is not sent at all.
    size_t sent;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, 0},
      {"please", std::nullopt, 1},
      {"please", rpc(RpcCode::Unimplemented, "unknown method"), 1},
      {"please", rpc(RpcCode::FailedPrecondition, "not waiting"), 1},
      {"please", Error("connection reset"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note + (c.noteFails ? " / " + c.noteFails->Message() : ""));
    Fresh();
    if (c.noteFails) control_->notes.push_back(Fail(*c.noteFails));
    // With no login scripted the fake accepts the keyless login, so the device counts as
    // registered in each case.
    Make();
    pb::EnrollRequest req;
    req.set_approval_note(c.note);
    auto r = Enroll(req);
    ASSERT_TRUE(r) << r.error().Message();  // a note that fails never fails the enrolment
    EXPECT_TRUE(r->already_enrolled());
    EXPECT_EQ(control_->SentNotes().size(), c.sent);
    EXPECT_EQ(Status(), "Idle");
  }
}

TEST_F(EnrollFixture, RefusedPreparationLeavesTheConnectionRunning) {
  struct Case {
    std::string name;
    bool profilesDisabled;
    std::optional<std::string> identity, user;
    // The expected code tells which check refused the request, so a case that fails for another
    // reason is noticed.
    RpcCode code;
    bool sshByUser = false;  // an unprivileged caller turns the SSH server on
  };
  const std::vector<Case> cases = {
      {"identity changes off", true, "work", "bob", RpcCode::Unavailable},
      {"identity without user", false, "work", std::nullopt, RpcCode::InvalidArgument},
      {"identity with empty user", false, "work", "", RpcCode::InvalidArgument},
      {"name that escapes its folder", false, "../x", "bob", RpcCode::InvalidArgument},
      {"privilege gate", false, std::nullopt, std::nullopt, RpcCode::PermissionDenied, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake world is shared by the cases, so its counter starts again at zero before the next
    // connection comes up.
    world_.ended = 0;
    state_->Set("Idle");
    Make(c.profilesDisabled);
    BootConnected();
    pb::EnrollRequest req;
    req.set_enrollment_key(kKey);
    if (c.identity) req.set_identity_name(*c.identity);
    if (c.user) req.set_os_user(*c.user);
    Identity caller;
    if (c.sshByUser) {
      req.mutable_settings()->set_ssh_console_allowed(true);
      // Any user id other than root will do. In the other cases the caller keeps the default,
      // privileged identity, so only this case can fail on privilege.
      caller.UID = caller.GID = 1000;
    }
    // Called directly because the Enroll helper cannot pass another caller.
    auto r = server_->DoEnroll(Context::Background(), req, {}, caller);
    ASSERT_FALSE(r);
    EXPECT_EQ(RpcCodeOf(r.error()), c.code) << r.error().Message();
    ExpectStillRunning();
    // The request was refused before the control server was asked anything.
    EXPECT_TRUE(control_->LoginCallsMade().empty());
    // Ends this connection before the next case zeroes the counter, so its end is not counted
    // there.
    server_.reset();
  }
}

TEST_F(EnrollFixture, IdentitySwitchAndMissingSettings) {
  Make();
  // Gives "work" a settings file, which is why the second enrolment below succeeds where "home"
  // fails.
  ASSERT_TRUE(server_->DoAddIdentity([] {
    pb::AddIdentityRequest a;
    a.set_identity_name("work");
    a.set_os_user("bob");
    return a;
  }()));
  // "home" has no settings file: the switch happens, the load fails, and
  // no file is made for it.
  pb::EnrollRequest req;
  req.set_identity_name("home");
  req.set_os_user("bob");
  auto r = Enroll(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().Message().starts_with("could not load the settings of the active identity: no settings file at "))
      << r.error().Message();
  // The switch is kept although the enrolment failed, so the active identity is now one without
  // settings.
  EXPECT_EQ(server_->DoCurrentIdentity()->identity_name(), "home");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/bob/home.json"));
  EXPECT_EQ(Status(), "Idle");

  // Only the name changes; the request still names the user "bob" from above.
  req.set_identity_name("work");
  r = Enroll(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(server_->DoCurrentIdentity()->identity_name(), "work");
}

TEST_F(EnrollFixture, EnrollStopsTheRunningConnection) {
  Make();
  BootConnected();
  // The keyless login succeeds, since nothing is scripted. Unlike the refused requests above, this
  // one ends the running connection, and the state stays Idle because Enroll does not connect
  // again.
  auto r = Enroll({});
  ASSERT_TRUE(r) << r.error().Message();
  ExpectStopped();
  EXPECT_EQ(Status(), "Idle");
}

// The steps fit only a sign-in that lives longer than 210 and at most 300 seconds: after 120
// seconds more than 90 must remain, after 210 no more than 90. With 300 seconds that is 180 left,
// then exactly 90, which is no longer enough. A change to the fake provider's lifetime has to stay
// in that range.
TEST_F(EnrollFixture, SignInIsReusedWhileMoreThan90SecondsRemain) {
  Make();
  // Each of the three enrolments tries the registration first and has to be refused there to reach
  // the sign-in.
  control_->logins = {Fail(rpc(RpcCode::InvalidArgument, "no key")), Fail(rpc(RpcCode::InvalidArgument, "no key")),
                      Fail(rpc(RpcCode::InvalidArgument, "no key"))};
  auto first = Enroll({});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(Status(), "NeedsLogin");

  clock_.Advance(2min);
  auto second = Enroll({});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->sign_in_link(), first->sign_in_link());
  // Still one request: the second answer came from the pending sign-in, without asking the
  // provider.
  EXPECT_EQ(provider_.infoRequests.load(), 1);
  // The reused sign-in leaves Idle, where the one that started it left NeedsLogin.
  EXPECT_EQ(Status(), "Idle");

  // A wait runs for it; a new sign-in after 3 min 30 s replaces it and ends
  // the wait.
  std::thread waiter([&] {
    // Checked with EXPECT, because a fatal assertion in this thread would not stop the test.
    auto w = Wait();
    EXPECT_FALSE(w);
  });
  // The wait must have reached the provider before the third enrolment, or there would be no wait
  // for it to end.
  for (int i = 0; i < 500 && provider_.waitsStarted.load() == 0; ++i) std::this_thread::sleep_for(2ms);
  // Brings the total to 210 seconds since the sign-in was started.
  clock_.Advance(90s);
  auto third = Enroll({});
  // Joined before the next ASSERT: returning from the test with a joinable thread would terminate
  // the process. The join also proves that the wait ended, as nothing else would release it.
  waiter.join();
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_NE(third->sign_in_link(), first->sign_in_link());
  EXPECT_EQ(provider_.infoRequests.load(), 2);
}

TEST_F(EnrollFixture, SignInOfAnotherClientIsNotReused) {
  Make();
  control_->logins = {Fail(rpc(RpcCode::InvalidArgument, "no key")), Fail(rpc(RpcCode::InvalidArgument, "no key"))};
  auto first = Enroll({});
  ASSERT_TRUE(first);
  // The clock does not move between the two enrolments, so the changed client is the only reason
  // for a new sign-in.
  provider_.clientID = "client-2";
  auto second = Enroll({});
  ASSERT_TRUE(second);
  EXPECT_NE(second->sign_in_link(), first->sign_in_link());
}

TEST_F(EnrollFixture, DeviceCodeSignInAndItsWait) {
  provider_.deviceCode = true;
  provider_.expiresIn = 600;
  Make();
  control_->logins = {Fail(rpc(RpcCode::InvalidArgument, "no key"))};
  auto r = Enroll({});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->sign_in_code(), "CODE-1");
  EXPECT_EQ(r->code_entry_url(), "https://idp.test/device");

  // A wrong code fails the wait but keeps the pending sign-in, since the right code still works
  // below.
  auto wrong = Wait("CODE-9");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(RpcCodeOf(wrong.error()), RpcCode::InvalidArgument);
  EXPECT_EQ(desc(wrong.error()), "the sign-in code was not recognised");
  EXPECT_EQ(Status(), "LoginFailed");

  TokenInfo t;
  t.AccessToken = "access";
  t.IDToken = "id";
  // Makes the login send the ID token in place of the access token, so "id" and not "access" is
  // expected as the token below.
  t.UseIDToken = true;
  t.ExpiresIn = 3600;
  t.Email = "ann@example.com";
  provider_.token = t;
  auto w = Wait("CODE-1");
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->user_email(), "ann@example.com");
  EXPECT_EQ(Status(), "Idle");
  auto calls = control_->LoginCallsMade();
  // The refused keyless login of Enroll, then the login with the provider's token.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].token, "id");
  EXPECT_EQ(calls[1].idToken, "id");
  // The cache holds the token the login used, followed by the ID token; here both are "id".
  EXPECT_EQ(server_->CachedSSOTokens(), std::make_pair(std::string("id"), std::string("id")));

  // The sign-in is used up: another wait fails at once.
  auto again = Wait("CODE-1");
  ASSERT_FALSE(again);
  EXPECT_EQ(Status(), "LoginFailed");
}

// The wait for the identity provider holds no thread: the call returns
// while it is pending, Info answers meanwhile, and the caller hanging up
// ends it at once.
TEST_F(EnrollFixture, PendingSignInWaitHoldsNoThreadAndEndsWithItsCaller) {
  provider_.deviceCode = true;
  Make();
  control_->logins = {Fail(rpc(RpcCode::InvalidArgument, "no key"))};
  ASSERT_TRUE(Enroll({}));
  // Counted after Enroll, so threads that the first call brings up are already in the number.
  const size_t threadsBefore = threadCount();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::promise<Result<pb::WaitEnrollmentResponse>> answered;
  pb::WaitEnrollmentRequest req;
  req.set_sign_in_code("CODE-1");
  server_->WaitEnrollmentAsync(ctx, req, {},
                               [&answered](Result<pb::WaitEnrollmentResponse> r) { answered.set_value(std::move(r)); });
  // The callback refers to the promise on this stack, so the test must not leave before the answer
  // has come.
  auto got = answered.get_future();
  // Read without polling: the request to the provider has to be under way when the asynchronous
  // call returns.
  EXPECT_EQ(provider_.waitsStarted.load(), 1);
  EXPECT_EQ(got.wait_for(0s), std::future_status::timeout);
  // Fewer is allowed, since an earlier thread may end meanwhile; one more would mean the wait
  // occupies a thread.
  EXPECT_LE(threadCount(), threadsBefore);
  auto info = server_->DoInfo(Context::Background(), {});
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->state(), "Connecting");

  cancel();
  // The limit is generous so that a slow machine does not fail the test, while a wait that ignores
  // the cancellation still does.
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  auto r = got.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Message();
  EXPECT_EQ(Status(), "LoginFailed");
  // Only Enroll's login. The cancelled wait got no token and so made no login of its own.
  EXPECT_EQ(control_->LoginCallsMade().size(), 1u);
}

// Over the agent API: an Enroll waiting on a control server that never
// answers holds up no other call, and the caller hanging up ends its call to
// the control server.
TEST_F(EnrollFixture, PendingEnrollHoldsUpNoCallAndEndsWhenTheCallerHangsUp) {
#ifdef __SANITIZE_THREAD__
  // The packaged gRPC is built without the thread checker, which then reads
  // its own pollers' and Abseil's internal locking as races.
  GTEST_SKIP() << "a real gRPC server and client under ThreadSanitizer";
#endif
  // The fake now keeps each login unanswered and counts it in Held until the call is cancelled.
  control_->silent = true;
  auto started = [&] { return control_->LoginCallsMade().size(); };
  Make();
  const std::string sock = "unix://" + dir_ + "/agent.sock";
  grpc::ServerBuilder builder;
  builder.AddListeningPort(sock, grpc::InsecureServerCredentials());
  agentd::RegisterAgentServiceServer(builder, server_.get());
  std::unique_ptr<grpc::Server> rpcServer = builder.BuildAndStart();
  ASSERT_TRUE(rpcServer);
  auto stub = agentd::NewAgentServiceClient(grpc::CreateChannel(sock, grpc::InsecureChannelCredentials()));
  // A call that is held up then fails its check after a minute instead of hanging the test.
  auto limited = [](grpc::ClientContext& cc) { cc.set_deadline(std::chrono::system_clock::now() + 60s); };

  grpc::ClientContext enrollCall;
  limited(enrollCall);
  // The stub call blocks until it is answered, so it needs a thread of its own while this one
  // makes the other calls.
  auto enrolled = std::async(std::launch::async, [&] {
    pb::EnrollResponse resp;
    return stub->Enroll(&enrollCall, pb::EnrollRequest{}, &resp);
  });
  // Waits up to ten seconds for the login to reach the control server. Calls made earlier would
  // prove nothing about a pending Enroll.
  for (int i = 0; i < 5000 && started() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(started(), 1u);

  {
    grpc::ClientContext cc;
    limited(cc);
    pb::InfoResponse resp;
    EXPECT_TRUE(stub->Info(&cc, pb::InfoRequest{}, &resp).ok());
  }
  {
    grpc::ClientContext cc;
    limited(cc);
    pb::CurrentIdentityResponse resp;
    EXPECT_TRUE(stub->CurrentIdentity(&cc, pb::CurrentIdentityRequest{}, &resp).ok());
  }
  {
    grpc::ClientContext cc;
    limited(cc);
    pb::ListEventsResponse resp;
    EXPECT_TRUE(stub->ListEvents(&cc, pb::ListEventsRequest{}, &resp).ok());
  }
  // The login is still waiting, so the three answers above did come while it was pending.
  EXPECT_EQ(control_->Held(), 1u);

  enrollCall.TryCancel();
  EXPECT_EQ(enrolled.get().error_code(), grpc::StatusCode::CANCELLED);
  // The client sees its cancellation at once, but the server learns of it separately, so the
  // release of the login is polled for.
  for (int i = 0; i < 5000 && control_->Held() != 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(control_->Held(), 0u);
  {
    grpc::ClientContext cc;
    limited(cc);
    pb::StopResponse resp;
    // A Stop that goes through shows that the cancelled enrolment left nothing behind that blocks
    // later operations.
    const grpc::Status st = stub->Stop(&cc, pb::StopRequest{}, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
  }
  // The deadline is now, so open calls are cancelled instead of waited for. The gRPC server also
  // goes before the daemon server it was registered with, which lives until TearDown.
  rpcServer->Shutdown(std::chrono::system_clock::now());
}

// Each flow that logs in waits on the control server without a thread:
// with a server that never answers and a blocking pool of one thread, the
// pool still runs other work and Info answers while the login waits, and
// the flow ends with its caller's context (a switch's silent sign-in, which
// outlives its caller, with the service's shutdown).
TEST_F(EnrollFixture, LoginsToASilentControlServerHoldNoThreadAndEndWithTheirContext) {
  using Done = std::function<void(Result<void>)>;
  struct Case {
    std::string name;
    // Starts the flow on the server; `ctx` is the caller's.
    std::function<void(Server&, const Context&, Done)> start;
    bool endsWithCaller = true;
  };
  pb::EnrollRequest withKey;
  withKey.set_enrollment_key(kKey);
  pb::SelectTenantRequest select;
  select.set_tenant_id("acme");
  pb::SwitchTenantRequest sw;
  sw.set_tenant_id("globex");
  const std::vector<Case> cases = {
      {"enroll with a key",
       [withKey](Server& s, const Context& ctx, Done done) {
         // The flows answer with different types; each wrapper keeps only success or the error, so
         // that one loop can check them all.
         s.EnrollAsync(ctx, withKey, {}, Identity{}, [done](Result<pb::EnrollResponse> r) {
           done(r ? Result<void>() : Result<void>(Fail(r.error())));
         });
       }},
      {"wait for the sign-in",
       [](Server& s, const Context& ctx, Done done) {
         s.WaitEnrollmentAsync(ctx, pb::WaitEnrollmentRequest{}, {}, [done](Result<pb::WaitEnrollmentResponse> r) {
           done(r ? Result<void>() : Result<void>(Fail(r.error())));
         });
       }},
      {"select a tenant",
       [select](Server& s, const Context& ctx, Done done) { s.SelectTenantAsync(select, {}, ctx, std::move(done)); }},
      {"switch to a new tenant",
       [sw](Server& s, const Context&, Done done) { s.SwitchTenantAsync(sw, std::move(done)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // With a single thread, one blocked task is enough to stall the pool. The previous case's pool
    // can be replaced here because no server uses it any more.
    pool_ = std::make_unique<BlockingPool>(BlockingPool::Options{1, 8});
    // The sign-in the wait finishes: a login without a key asks for one.
    control_->logins.push_back(Fail(rpc(RpcCode::InvalidArgument, "no key")));
    // The provider answers the wait with this token, so that flow moves on to its login, the call
    // that is to be held.
    provider_.token = TokenInfo{"tok", "", "", "Bearer", 3600, false, "ann@example.com"};
    Make();
    // Runs for each case, although only the wait needs a pending sign-in, so all of them start
    // from the same state.
    auto signIn = Enroll(pb::EnrollRequest{});
    ASSERT_TRUE(signIn && signIn->sign_in_required()) << (signIn ? "no sign-in" : signIn.error().Message());
    // Selecting or switching to a tenant logs in with the cached token, so one has to be there.
    server_->SetSSOToken("tok", "id", 3600);
    const size_t before = control_->LoginCallsMade().size();
    // Set only now: a silent server would have kept the Enroll above from returning.
    control_->silent = true;

    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::promise<Result<void>> answered;
    c.start(*server_, ctx, [&answered](Result<void> r) { answered.set_value(std::move(r)); });
    auto answer = answered.get_future();
    for (int i = 0; i < 5000 && control_->Held() == 0; ++i) std::this_thread::sleep_for(2ms);
    // Proves that the flow has reached the control server and waits there before the pool and Info
    // are tried.
    ASSERT_EQ(control_->Held(), 1u);
    EXPECT_EQ(control_->LoginCallsMade().size(), before + 1);

    std::promise<void> ran;
    // Would never run if the waiting login occupied the pool's only thread.
    ASSERT_TRUE(pool_->TryPost([&ran] { ran.set_value(); }));
    EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready) << "the login holds the pool's thread";
    EXPECT_TRUE(server_->DoInfo(Context::Background(), pb::InfoRequest{}));
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "answered before the server did";

    if (c.endsWithCaller) {
      cancel();
      auto r = answer.get();
      ASSERT_FALSE(r);
      // The cancellation may arrive as the context's own error or as an RPC status, depending on
      // where the flow was stopped.
      EXPECT_TRUE(Is(r.error(), ErrCanceled) || RpcCodeOf(r.error()) == RpcCode::Canceled) << r.error().Message();
    } else {
      // This flow was given no caller context, so only the shutdown can release its login.
      server_->Shutdown();
      EXPECT_TRUE(answer.get()) << "a failed silent sign-in leaves the switch done";
    }
    // Checked after the answer, so the flow may not answer while its call to the control server is
    // still open.
    EXPECT_EQ(control_->Held(), 0u);
    cancel();
    server_.reset();
  }
}

// A stop while the control server keeps a sign-in waiting ends it as a
// cancellation, so the caller does not sign in again.
TEST_F(EnrollFixture, EnrollEndedByAStopAnswersCancelled) {
  control_->silent = true;
  Make();
  pb::EnrollRequest req;
  req.set_enrollment_key(kKey);
  // The helper blocks, so it runs on another thread while this one issues the stop.
  auto enrolled = std::async(std::launch::async, [&] { return Enroll(req); });
  for (int i = 0; i < 5000 && control_->LoginCallsMade().empty(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(control_->LoginCallsMade().size(), 1u);
  ASSERT_TRUE(server_->DoStop(Context::Background(), {}));
  auto r = enrolled.get();
  ASSERT_FALSE(r);
  // The helper's context is never cancelled, so the code can only come from the stop.
  EXPECT_EQ(RpcCodeOf(r.error()), RpcCode::Canceled) << r.error().Message();
}

TEST_F(EnrollFixture, StrayWaitLeavesTheConnectionRunning) {
  Make();
  BootConnected();
  auto r = Wait("ABC");
  ASSERT_FALSE(r);
  // Without any sign-in the answer is Internal, not the InvalidArgument of a wrong code.
  EXPECT_EQ(RpcCodeOf(r.error()), RpcCode::Internal);
  EXPECT_EQ(desc(r.error()), "no sign-in has been started");
  ExpectStillRunning();
}

TEST_F(EnrollFixture, WaitWithWrongCodeLeavesTheConnectionRunning) {
  provider_.deviceCode = true;
  Make();
  control_->logins = {Fail(rpc(RpcCode::InvalidArgument, "no key"))};
  ASSERT_TRUE(Enroll({}));
  // Connects while the sign-in is still pending, so the wait below finds both a sign-in and a
  // running connection.
  ASSERT_TRUE(server_->DoStart(Context::Background(), {}, {}));
  ASSERT_EQ(Status(), "Connected");
  auto r = Wait("WRONG");
  ASSERT_FALSE(r);
  EXPECT_EQ(RpcCodeOf(r.error()), RpcCode::InvalidArgument);
  // The state stays Connected, where the same mistake without a connection leaves LoginFailed.
  ExpectStillRunning();
}

TEST_F(EnrollFixture, RefusedTokenLoginOffersTheOrganizations) {
  struct Case {
    size_t tenants;
    // With three organizations the refusal turns into a choice. With one there is nothing to
    // choose, so the refusal itself is returned.
    bool offered;
  };
  for (const Case c : {Case{3, true}, Case{1, false}}) {
    SCOPED_TRACE(c.tenants);
    Fresh();
    // The keyless login fails and leads to the sign-in; the login with the provider's token is
    // then refused.
    control_->logins = {Fail(rpc(RpcCode::InvalidArgument, "no key")),
                        Fail(rpc(RpcCode::PermissionDenied, "pick an organization"))};
    // The third entry gets status number 7 and the others 1. Below, 1 comes out as ACTIVE and 7 as
    // UNSPECIFIED. With a single tenant the odd number does not occur.
    for (size_t i = 0; i < c.tenants; ++i)
      control_->tenants.push_back({"acct-" + std::to_string(i), "Org " + std::to_string(i),
                                   static_cast<controllink::TenantStatus>(i == 2 ? 7 : 1)});
    provider_.token = TokenInfo{"access", "", "", "Bearer", 3600, false, "ann@example.com"};
    Make();
    ASSERT_TRUE(Enroll({}));
    auto w = Wait();
    if (c.offered) {
      ASSERT_TRUE(w) << w.error().Message();
      ASSERT_EQ(w->tenants_size(), 3);
      EXPECT_EQ(w->tenants(0).tenant_id(), "acct-0");
      EXPECT_EQ(w->tenants(0).display_name(), "Org 0");
      EXPECT_EQ(w->tenants(0).status(), pb::TENANT_STATUS_ACTIVE);
      EXPECT_EQ(w->tenants(2).status(), pb::TENANT_STATUS_UNSPECIFIED);  // a number the agent does not know
      EXPECT_FALSE(w->tenants(0).enrolled());
      EXPECT_EQ(Status(), "Idle");
      // A separate manager on the same folder finds the list, so it was saved and not just kept by
      // the server.
      auto known = profiles::ServiceManager({dir_, {}, nullptr}).GetKnownTenants();
      ASSERT_EQ(known.size(), 3u);
      EXPECT_EQ(known[1].AccountID, "acct-1");
      EXPECT_EQ(known[1].Name, "Org 1");
    } else {
      ASSERT_FALSE(w);
      EXPECT_EQ(desc(w.error()), "pick an organization");
      EXPECT_EQ(Status(), "NeedsLogin");
    }
    // The list was asked for once in both cases, as its length decides whether a choice is
    // offered.
    EXPECT_EQ(control_->ListTokens(), std::vector<std::string>{"access"});
  }
}

TEST_F(EnrollFixture, BrowsingOrganizations) {
  control_->tenants = {{"a", "A", controllink::TenantStatus::Active}, {"b", "B", controllink::TenantStatus::Active}};
  Make();
  pb::EnrollRequest browse;
  browse.set_browse_tenants(true);

  // Without a cached token: a sign-in whose wait answers the organizations.
  provider_.token = TokenInfo{"tok", "", "", "Bearer", 3600, false, "ann@example.com"};
  auto r = Enroll(browse);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->sign_in_required());
  auto w = Wait();
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->tenants_size(), 2);
  // Browsing logs in nowhere, neither before the sign-in nor after it, so it cannot register the
  // device by accident.
  EXPECT_TRUE(control_->LoginCallsMade().empty());

  // With the token now cached: the organizations at once, no provider.
  const int flows = provider_.flowsMade.load();
  r = Enroll(browse);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->sign_in_required());
  EXPECT_EQ(r->tenants_size(), 2);
  EXPECT_EQ(provider_.flowsMade.load(), flows);
  // One request from the wait and one from the second Enroll: the token is cached, the list is
  // fetched again.
  EXPECT_EQ(control_->ListTokens(), (std::vector<std::string>{"tok", "tok"}));
  EXPECT_EQ(Status(), "Idle");
}

TEST_F(EnrollFixture, OrganizationSwitchWithCachedToken) {
  struct Case {
    std::optional<Error> login;
    bool ok;
    std::string state;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, "Idle"},
      // The second-factor refusal answers at once: no sign-in.
      {rpc(RpcCode::PermissionDenied, kMFAText), false, "LoginFailed"},
  };
  for (const auto& c : cases) {
    Fresh();
    // With nothing scripted the login succeeds.
    if (c.login) control_->logins.push_back(Fail(*c.login));
    Make();
    server_->SetSSOToken("cached", "cached-id", 3600);
    pb::EnrollRequest req;
    req.set_organization_switch(true);
    req.set_tenant_id("acct-2");
    auto r = Enroll(req);
    EXPECT_EQ(bool(r), c.ok);
    if (r) {
      EXPECT_TRUE(r->already_enrolled());
    }
    EXPECT_EQ(Status(), c.state);
    // The provider is not reset between the cases, so zero holds for both of them together.
    EXPECT_EQ(provider_.flowsMade.load(), 0);
    auto calls = control_->LoginCallsMade();
    // A switch with a cached token skips the keyless attempt: its first and only login already
    // carries the token and the chosen tenant.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].token, "cached");
    EXPECT_EQ(calls[0].idToken, "cached-id");
    EXPECT_EQ(calls[0].selectedAccount, "acct-2");
  }
}

TEST_F(EnrollFixture, TokenCacheLifetimes) {
  struct Case {
    int expiresIn;
    Duration kept;
  };
  // Lifetimes above 30 seconds are kept for 10 seconds less: 3600 gives 3590 and 31 gives 21. From
  // 30 down, zero and negative values included, the token is kept as if it lived 900 seconds,
  // which gives 890.
  for (const Case c : {Case{3600, 3590s}, Case{31, 21s}, Case{30, 890s}, Case{0, 890s}, Case{-5, 890s}}) {
    SCOPED_TRACE(c.expiresIn);
    Make();
    server_->SetSSOToken("t", "i", c.expiresIn);
    // Checks both sides of the limit. For 31 the token is still there after 20 seconds and gone
    // after 21, so it ends exactly at the limit and not after it.
    clock_.Advance(c.kept - 1s);
    EXPECT_EQ(server_->CachedSSOTokens().first, "t");
    clock_.Advance(1s);
    EXPECT_EQ(server_->CachedSSOTokens().first, "");
  }
  server_->SetSSOToken("t", "i", 3600);
  // An empty token clears the cache at once, whatever lifetime comes with it.
  server_->SetSSOToken("", "", 3600);
  EXPECT_EQ(server_->CachedSSOTokens().first, "");
}

TEST_F(EnrollFixture, SignInThatCannotStart) {
  Make();
  control_->logins = {Fail(rpc(RpcCode::InvalidArgument, "no key"))};
  // The keyless login is refused first, so the flow is needed and its failure becomes the answer,
  // with its message unchanged.
  provider_.newFlowFails = Error("the control plane offers no SSO sign-in");
  auto r = Enroll({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the control plane offers no SSO sign-in");
  EXPECT_EQ(Status(), "LoginFailed");
}

// Without browser sign-in a keyless sign-in is refused as unimplemented, an
// answer callers do not ask again.
TEST_F(EnrollFixture, KeylessSignInWithoutBrowserSignIn) {
  // The second argument leaves the sign-in flow factory unset.
  Make(false, false);
  control_->logins = {Fail(rpc(RpcCode::InvalidArgument, "no key"))};
  auto r = Enroll({});
  ASSERT_FALSE(r);
  auto st = FindRpcStatus(r.error());
  ASSERT_TRUE(st) << r.error().Message();
  EXPECT_EQ(st->code, RpcCode::Unimplemented);
  EXPECT_EQ(st->message, "signing in through the browser is not available in this agent");
  EXPECT_EQ(Status(), "LoginFailed");
}

// ---- tenant operations ----

// SelectTenant needs the cached sign-in; a new tenant gets a settings file
// of its own, marked unconfirmed until a login works, and clearing the
// active tenant deletes an unconfirmed file only.
TEST_F(EnrollFixture, SelectAndClearTenant) {
  Make();
  auto select = [&](const std::string& id, const std::string& name) {
    pb::SelectTenantRequest req;
    req.set_tenant_id(id);
    req.set_display_name(name);
    return server_->DoSelectTenant(req, {});
  };
  auto clear = [&] {
    pb::SwitchTenantRequest req;
    req.set_clear_active_tenant(true);
    return server_->DoSwitchTenant(req);
  };
  const std::string user = profiles::CurrentUserName().value();
  // Tenant files lie under the name of the user who runs the test, so the path is worked out and
  // not fixed.
  auto fileOf = [&](const std::string& id) { return dir_ + "/" + user + "/tenants/" + id + ".json"; };

  // No token is cached yet, so the request ends before a settings file is made.
  auto expired = select("acc1", "One");
  ASSERT_FALSE(expired);
  EXPECT_EQ(RpcCodeOf(expired.error()), RpcCode::FailedPrecondition);
  EXPECT_EQ(desc(expired.error()), "session expired; run tenant switch again");
  EXPECT_FALSE(std::filesystem::exists(fileOf("acc1")));

  server_->SetSSOToken("sso-token", "id-token", 3600);
  control_->logins.push_back(Fail(rpc(RpcCode::PermissionDenied, "not a member")));
  auto refused = select("acc1", "One");
  ASSERT_FALSE(refused);
  EXPECT_EQ(desc(refused.error()), "not a member");
  EXPECT_EQ(Status(), "NeedsLogin");
  // The file stays after a refused login, so the tenant can be tried again with the same device
  // key until it is cleared.
  auto made = profiles::DefaultConfigStore().GetConfig(fileOf("acc1"));
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->SelectedAccountID, "acc1");
  EXPECT_EQ(made->TenantName, "One");
  auto own = profiles::DefaultConfigStore().GetConfig(dir_ + "/default.json");
  EXPECT_NE(made->PrivateKey, own->PrivateKey) << "a tenant has its own device key";
  EXPECT_EQ(made->ManagementURL, own->ManagementURL);
  auto calls = control_->LoginCallsMade();
  // One login so far: the first select failed on the missing sign-in and did not reach the control
  // server.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].token, "sso-token");
  EXPECT_EQ(calls[0].selectedAccount, "acc1");
  ASSERT_TRUE(clear());
  EXPECT_FALSE(std::filesystem::exists(fileOf("acc1"))) << "a tenant that never logged in is forgotten";

  // The token is still cached after the refusal and the clear, so no new sign-in is needed. The
  // script is used up, and the login succeeds.
  ASSERT_TRUE(select("acc2", "Two"));
  EXPECT_EQ(Status(), "Idle");
  auto current = server_->DoCurrentTenant();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->tenant_id(), "acc2");
  EXPECT_EQ(current->display_name(), "Two");
  ASSERT_TRUE(clear());
  EXPECT_TRUE(std::filesystem::exists(fileOf("acc2"))) << "a tenant that logged in stays";
  EXPECT_EQ(server_->DoCurrentTenant()->tenant_id(), "");

  // A switch to a joined tenant only changes the record.
  pb::SwitchTenantRequest sw;
  sw.set_tenant_id("acc2");
  ASSERT_TRUE(server_->DoSwitchTenant(sw));
  // The refused login for acc1 and the accepted one for acc2; the switch added none.
  EXPECT_EQ(control_->LoginCallsMade().size(), 2u);
  EXPECT_EQ(server_->DoCurrentTenant()->tenant_id(), "acc2");

  const struct {
    std::string id;
    bool clearToo;
    std::string error;
  } bad[] = {
      {"", false, "accountId is required"},
      {"acc2", true, "a tenant cannot be named when clearing the active tenant"},
  };
  for (const auto& b : bad) {
    pb::SwitchTenantRequest req;
    req.set_tenant_id(b.id);
    req.set_clear_active_tenant(b.clearToo);
    auto r = server_->DoSwitchTenant(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(RpcCodeOf(r.error()), RpcCode::InvalidArgument);
    EXPECT_EQ(desc(r.error()), b.error);
  }
  // Two ids must never share one settings file and its device key.
  auto shared = select("acc.2", "");
  ASSERT_FALSE(shared);
  EXPECT_EQ(RpcCodeOf(shared.error()), RpcCode::InvalidArgument) << shared.error().Message();
}

TEST_F(EnrollFixture, ListTenantsMarksTheAwaitedOne) {
  Make();
  auto empty = server_->DoListTenants();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->tenants_size(), 0);
  EXPECT_EQ(empty->active_tenant_id(), "");

  const struct {
    std::vector<std::string> ids;
    std::string awaited;
    std::string marked;  // ids with awaiting_approval, in order
    // The number of entries after marking. It grows by one only when the awaited id is not in the
    // list yet.
    int size;
  } cases[] = {
      {{}, "", "", 0},
      {{}, "org9", "org9", 1},
      {{"a", "org9", "org9"}, "org9", "org9", 3},
      {{"a", "b"}, "org9", "org9", 3},
  };
  // With a, org9, org9 only the first match is marked and the size stays 3, while a, b gets org9
  // added and grows from 2 to 3.
  for (const auto& c : cases) {
    pb::ListTenantsResponse resp;
    for (const auto& id : c.ids) resp.add_tenants()->set_tenant_id(id);
    std::optional<AwaitingApprovalRecord> rec;
    if (!c.awaited.empty()) rec = AwaitingApprovalRecord{{}, c.awaited, "Org Nine", "", ""};
    MarkAwaitingTenant(resp, rec);
    // The marked ids are joined without a separator, so a second mark would show as "org9org9".
    std::string marked;
    for (const auto& t : resp.tenants())
      if (t.awaiting_approval()) marked += t.tenant_id();
    EXPECT_EQ(marked, c.marked);
    EXPECT_EQ(resp.tenants_size(), c.size);
    // The list was empty, so this entry was added from the record, with its name, and counts as
    // enrolled.
    if (c.ids.empty() && rec) {
      EXPECT_EQ(resp.tenants(0).display_name(), "Org Nine");
      EXPECT_TRUE(resp.tenants(0).enrolled());
    }
  }
}

}  // namespace
}  // namespace vl::daemon
