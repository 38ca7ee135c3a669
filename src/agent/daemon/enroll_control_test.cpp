// Enroll against the test control server, through the connection engine's
// real login: a key accepted, a key refused, a registration that waits for
// approval, and a registered device that does not use its key again. Then
// Logout against each way the server answers a deregistration.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "agent/daemon/server.h"
#include "agent/daemon/testing/fake_connect.h"
#include "agent/peerstatus/peerstatus.h"
#include "testing/controlserver/controlserver.h"

namespace vl::daemon {
namespace {

// The one key SetUp adds to the control server, so a login that sends it is accepted.
const std::string kKey = "a2c8e7f0-1b2c-4d3e-8f40-5a6b7c8d9e0f";
// Never added to the control server. A login that had to rely on it would be refused, which lets
// the first test show that a registered device did not need its key.
const std::string kOtherKey = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";

class EnrollControlFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vl-enrollctl-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    control_.AddEnrollmentKey(kKey);
    // Started before the settings are written, because the management URL below is built from the
    // running server's address.
    ASSERT_TRUE(control_.Start());
    profiles::ConfigInput in;
    in.ConfigPath = dir_ + "/default.json";
    in.ManagementURL = "http://" + control_.Address();
    ASSERT_TRUE(profiles::DefaultConfigStore().UpdateOrCreateConfig(in));
    // The server gets this store as a raw pointer, so the fixture keeps it alive until after the
    // server is gone. The approval test reads the same object to see what the login recorded.
    approvals_ = std::make_unique<engine::ApprovalStore>(dir_);

    ServerDeps d;
    d.rootCtx = WithConnectionState(Context::Background(), state_);
    d.statusRecorder = &recorder_;
    d.settings = NewProfilesSettingsStore(dir_);
    d.newConnectClient = testing::FakeFactory(world_);
    d.self.own = Identity{};
    d.login = EngineLoginCalls(engine::LoginDeps{nullptr, approvals_.get(), {}});
    // Bounds how long Logout waits for an answer. The slow mode below uses up this whole limit, so
    // a larger value makes the test longer by as much.
    d.timings.logoutCheck = std::chrono::seconds(3);
    server_ = std::make_unique<Server>(std::move(d));
  }
  void TearDown() override {
    // The server goes first: it points into the recorder and the approval store, and its settings
    // name the control server that stops next.
    server_.reset();
    control_.Stop();
    std::filesystem::remove_all(dir_);
  }

  Result<pb::EnrollResponse> Enroll(const std::string& key, const std::string& note = "") {
    pb::EnrollRequest req;
    req.set_enrollment_key(key);
    req.set_approval_note(note);
    return server_->DoEnroll(Context::Background(), req, {}, Identity{});
  }
  // Reads the settings file anew on each call, so a key replaced by Logout shows up at once.
  std::string PrivateKey() { return profiles::DefaultConfigStore().GetConfig(dir_ + "/default.json")->PrivateKey; }
  std::string Status() { return state_->Status().value_or("error"); }

  std::string dir_;
  // Login answers name a rendezvous service; nothing here dials it.
  controlserver::ControlServer control_{[] {
    controlserver::Options o;
    o.rendezvousAddress = "127.0.0.1:9";
    return o;
  }()};
  std::shared_ptr<ConnectionState> state_ = std::make_shared<ConnectionState>();
  peerstatus::Status recorder_{""};
  testing::FakeEngineWorld world_;
  std::unique_ptr<engine::ApprovalStore> approvals_;
  std::unique_ptr<Server> server_;
};

TEST_F(EnrollControlFixture, KeyAcceptedThenRegisteredDeviceKeepsItsRegistration) {
  auto r = Enroll(kKey);
  ASSERT_TRUE(r) << r.error().Message();
  // Zero bytes means no field is set: the answer is neither already_enrolled nor a request to sign
  // in.
  EXPECT_EQ(r->ByteSizeLong(), 0u);
  EXPECT_EQ(Status(), "Idle");
  const std::string pub = engine::DevicePublicKey(PrivateKey());
  EXPECT_TRUE(control_.IsRegistered(pub));

  // Enrolled again with a key the server does not know: the registration
  // logs in and the key is never sent.
  const size_t before = control_.Authentications().size();
  r = Enroll(kOtherKey, "second desk");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->already_enrolled());
  auto auths = control_.Authentications();
  // Exactly one more authentication: the attempt without a key succeeded, so no second one with
  // kOtherKey followed.
  ASSERT_EQ(auths.size(), before + 1);
  EXPECT_EQ(auths.back().request.enrollment_key(), "");
  // The approval note still reaches the server although no key was used.
  EXPECT_EQ(control_.ApprovalNotes(), std::vector<std::string>{"second desk"});
  EXPECT_EQ(Status(), "Idle");
}

TEST_F(EnrollControlFixture, KeyRefused) {
  auto r = Enroll(kOtherKey);
  ASSERT_FALSE(r);
  // The refusal keeps its RPC code and the server's text on the way through the engine and the
  // daemon.
  EXPECT_EQ(RpcCodeOf(r.error()), RpcCode::PermissionDenied) << r.error().Message();
  EXPECT_NE(r.error().Message().find("invalid enrollment key"), std::string::npos) << r.error().Message();
  EXPECT_EQ(Status(), "NeedsLogin");
  EXPECT_FALSE(control_.IsRegistered(engine::DevicePublicKey(PrivateKey())));
}

TEST_F(EnrollControlFixture, RegistrationAwaitsApproval) {
  control_.SetApprovalRequired(true);
  auto r = Enroll(kKey, "the printer room laptop");
  ASSERT_TRUE(r) << r.error().Message();
  // Waiting for approval counts as a successful enrolment here. That the device still waits is
  // recorded in the approval store only, checked below.
  EXPECT_EQ(Status(), "Idle");
  auto auths = control_.Authentications();
  ASSERT_FALSE(auths.empty());
  EXPECT_EQ(auths.back().request.enrollment_key(), kKey);
  EXPECT_EQ(auths.back().request.approval_note(), "the printer room laptop");
  // The store is asked by private key, while its record names the device by the public key derived
  // from it.
  auto waiting = approvals_->Of(PrivateKey());
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->PublicKey, engine::DevicePublicKey(PrivateKey()));
}

// Each way the server answers a deregistration, through the engine's real
// control client; a server that does not answer costs the check's limit.
TEST_F(EnrollControlFixture, SignOutByServerAnswer) {
  ASSERT_TRUE(Enroll(kKey));
  // Taken before any sign-out, because the last one replaces the private key and the old public
  // key could then no longer be derived.
  const std::string device = engine::DevicePublicKey(PrivateKey());
  using M = controlserver::DeregisterMode;
  // RefusedOnRemove answers a dry run like Exists, since it refuses only a real removal. Slow runs
  // into the three-second limit and becomes UNREACHABLE.
  const std::vector<std::pair<M, pb::LogoutOutcome>> cases = {
      {M::Exists, pb::LOGOUT_OUTCOME_WOULD_REMOVE},      {M::Removed, pb::LOGOUT_OUTCOME_NOT_REGISTERED},
      {M::Refused, pb::LOGOUT_OUTCOME_REFUSED},          {M::RefusedOnRemove, pb::LOGOUT_OUTCOME_WOULD_REMOVE},
      {M::Unimplemented, pb::LOGOUT_OUTCOME_UNSUPPORTED}, {M::Slow, pb::LOGOUT_OUTCOME_UNREACHABLE},
  };
  pb::LogoutRequest dry;
  // A dry run removes nothing, so the single enrolment above serves all the cases in turn.
  dry.set_dry_run(true);
  for (const auto& [mode, outcome] : cases) {
    control_.SetDeregisterMode(mode);
    auto r = server_->DoLogout(Context::Background(), dry, Identity{});
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->enrollments_size(), 1);
    EXPECT_EQ(r->enrollments(0).outcome(), outcome) << static_cast<int>(mode) << ": " << r->enrollments(0).message();
    if (mode == M::Refused) {
      EXPECT_EQ(r->enrollments(0).refusal_reason(), "SIGN_OUT_NOT_ALLOWED");
    }
  }

  // Refused only when it is meant: the real run stops and keeps everything.
  control_.SetDeregisterMode(M::RefusedOnRemove);
  const std::string key = PrivateKey();
  // A refused removal is still a successful call: the refusal is in the enrollment's outcome, not
  // in the error.
  auto refused = server_->DoLogout(Context::Background(), pb::LogoutRequest{}, Identity{});
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(refused->enrollments(0).outcome(), pb::LOGOUT_OUTCOME_REFUSED);
  EXPECT_EQ(PrivateKey(), key);
  EXPECT_TRUE(control_.IsRegistered(device));

  control_.SetDeregisterMode(M::Exists);
  auto removed = server_->DoLogout(Context::Background(), pb::LogoutRequest{}, Identity{});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(removed->enrollments(0).outcome(), pb::LOGOUT_OUTCOME_REMOVED);
  EXPECT_FALSE(control_.IsRegistered(device));
  // After a real removal the device gets a new private key, so a later enrolment registers as a
  // new device.
  EXPECT_NE(PrivateKey(), key);
  EXPECT_EQ(Status(), "NeedsLogin");
}

}  // namespace
}  // namespace vl::daemon
