// The sign-out operation over a real state folder, with scripted control
// server answers: what the dry run and the real run answer, which files
// they wipe, the connection and its state afterwards, and the caller checks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <fstream>
#include <set>
#include <thread>

#include "agent/controllink/controllink.h"
#include "agent/daemon/server.h"
#include "agent/daemon/testing/fake_connect.h"
#include "agent/peerstatus/peerstatus.h"
#include "api/refusal/refusal.h"
#include "control.pb.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace vl::daemon {
namespace {

using namespace std::chrono_literals;
using Answer = ::veltrana::control::v1::DeregisterResponse;

// A file that is missing or cannot be opened reads as an empty string, not as an error.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// A control server's refusal with its error-info detail.
Error refusalOf(std::string reason, std::map<std::string, std::string> md) {
  // The whole google.rpc.Status travels serialized as the third field of the Rpc error, so the
  // code and the message are there twice and are kept the same in both places. The reason and the
  // metadata exist only in the packed ErrorInfo.
  google::rpc::Status full;
  full.set_code(static_cast<int>(RpcCode::PermissionDenied));
  full.set_message("not allowed");
  google::rpc::ErrorInfo info;
  info.set_reason(std::move(reason));
  info.set_domain(std::string(refusal::kControlServerDomain));
  for (auto& [k, v] : md) (*info.mutable_metadata())[k] = v;
  full.add_details()->PackFrom(info);
  return Error::Rpc({RpcCode::PermissionDenied, "not allowed", full.SerializeAsString()});
}

// The answer for a device the server knows. Scripts pass the negated dry-run flag: a dry run
// reports a device that exists and is still there, a real call one that was just removed.
Answer exists(bool removed = false) {
  Answer a;
  a.set_exists(true);
  a.set_removed(removed);
  a.set_device_name("laptop");
  return a;
}

// One request as the fake control server saw it. The private key tells which sign-in was meant,
// since each settings file written here gets its own key.
struct Call {
  std::string key;
  bool dryRun;
};

// Settings files are real, in a temporary folder; the engine and the control server are fakes. mu_
// guards what the fake server records and holds back, because requests may come in on a thread
// other than the test's.
class LogoutFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vl-logout-XXXXXX").string();
    // mkdtemp fills in the X characters inside tmpl and returns a pointer into it, so dir_ has to
    // take its own copy.
    dir_ = mkdtemp(tmpl.data());
    mgr_ = std::make_unique<profiles::ServiceManager>(profiles::ServiceManager::Options{dir_, "", nullptr});
    // Each test thus starts with one sign-in that the server knows, the default identity's, unless
    // the test removes the file.
    defaultKey_ = WriteSettings(dir_ + "/default.json", "", "");
  }
  void TearDown() override {
    // The server goes first: its callbacks use mu_, held_ and answers_, which are declared after
    // server_ and would otherwise be destroyed before it. It also must not work on the folder
    // while that is being deleted.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A settings file with a fresh device key; answers the key.
  std::string WriteSettings(const std::string& path, const std::string& account, const std::string& name,
                            const std::string& url = "http://127.0.0.1:9") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    profiles::Config cfg;
    // The new key is what the tests go by later: an unchanged key means the file was left alone,
    // another key means it was reset or rewritten.
    cfg.PrivateKey = profiles::GenerateKey();
    cfg.ManagementURL = profiles::ParseURL("Management URL", url).value();
    cfg.SelectedAccountID = account;
    cfg.TenantName = name;
    std::ofstream(path) << profiles::EncodeConfig(cfg);
    // No lock is taken here, because scripted answers call WriteSettings while mu_ is already
    // held, and locking it again on the same thread would hang.
    registered_.insert(cfg.PrivateKey);
    return cfg.PrivateKey;
  }
  std::string TenantFile(const std::string& account) { return mgr_->TenantConfigPath(account).value(); }
  // Answers the key, so that a test can script the server's reply for just this sign-in through
  // Answers.
  std::string AddTenant(const std::string& account, const std::string& name,
                        const std::string& url = "http://127.0.0.1:9") {
    return WriteSettings(TenantFile(account), account, name, url);
  }

  // Builds the server without booting it. Tests that need a running engine call BootConnected
  // afterwards; the others sign out with no connection up.
  Server& Make() {
    ServerDeps d;
    // The server gets the fixture's own ConnectionState through its context, which is how Status()
    // can see the state the server sets.
    d.rootCtx = WithConnectionState(Context::Background(), state_);
    d.statusRecorder = &recorder_;
    d.settings = NewProfilesSettingsStore(dir_);
    d.newConnectClient = testing::FakeFactory(world_);
    d.self.own = Identity{};  // the service runs as root
    d.clock = &clock_;
    // Both spellings answer the account "bob" with id 1000. Another name is a successful lookup
    // that found nobody, which is not the same as a failed lookup.
    d.lookupUser = [](const std::string& name) -> Result<std::optional<UserAccount>> {
      if (name == "bob" || name == "BOB") return std::optional<UserAccount>(UserAccount{"bob", 1000});
      return std::optional<UserAccount>();
    };
    // Answers on the caller's executor; while held, the answers wait for
    // Release.
    d.login.deregister = [this](const Context&, const Config& cfg, bool dryRun, Executor& owner,
                                CallDone<Answer> done) {
      // The request is recorded and counted before it is answered or held, so a test waiting on
      // cv_ knows that a sign-out is inside the server's question.
      std::unique_lock lk(mu_);
      calls_.push_back({cfg.PrivateKey, dryRun});
      ++entered_;
      cv_.notify_all();
      // The key is copied because the answer may run long after this call returns, when cfg may be
      // gone. The executor is kept by reference only and must outlive a held answer.
      auto answer = [this, key = cfg.PrivateKey, dryRun, &owner, done = std::move(done)] {
        Result<Answer> r = Answer{};
        {
          std::lock_guard lk(mu_);
          auto it = answers_.find(key);
          if (it == answers_.end()) {
            // Without a script, a registered key exists and a real call reports it removed; an
            // unknown key gets an empty answer, which counts as not registered. Keys stay in
            // registered_ after a removal.
            r = registered_.count(key) ? exists(!dryRun) : Answer{};
          } else {
            // The script runs with mu_ held, so it may write settings but must not call Calls or
            // Release, which lock mu_ themselves.
            r = it->second(dryRun);
          }
        }
        // Posted after the lock is gone, so that whatever done starts, such as the next deregister
        // call, can take mu_.
        owner.Post([done, r] { done(r); });
      };
      if (hold_) return held_.push_back(std::move(answer));
      // answer() locks mu_ itself, so the lock has to be given up first.
      lk.unlock();
      answer();
    };
    server_ = std::make_unique<Server>(std::move(d));
    return *server_;
  }

  // Scripts are found by device key and receive the dry-run flag. A second call for the same key
  // replaces the first script.
  void Answers(const std::string& key, std::function<Result<Answer>(bool)> f) { answers_[key] = std::move(f); }

  // The default caller has id 0 and so counts as root. Without a name the request leaves both
  // identity fields unset and is about the identity in use; the user is sent only together with a
  // name.
  Result<pb::LogoutResponse> Logout(bool dryRun, bool force = false, std::optional<Identity> caller = Identity{},
                                    std::optional<std::string> name = {}, std::string user = "") {
    pb::LogoutRequest req;
    req.set_dry_run(dryRun);
    req.set_force(force);
    if (name) {
      req.set_identity_name(*name);
      req.set_os_user(user);
    }
    return server_->DoLogout(Context::Background(), req, caller);
  }

  // A failed state comes back as text, so a comparison that goes wrong prints the error itself.
  std::string Status() {
    auto st = state_->Status();
    return st ? *st : "error: " + st.error().Message();
  }
  // Waits up to 500 times 2 ms, about a second, for the connection. A failed ASSERT here only
  // leaves this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void BootConnected() {
    ASSERT_TRUE(server_->Boot());
    for (int i = 0; i < 500 && Status() != "Connected"; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(Status(), "Connected");
  }
  // Hands out a copy made under the lock, so a test can walk it while further requests are being
  // recorded.
  std::vector<Call> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

  std::string dir_;
  std::unique_ptr<profiles::ServiceManager> mgr_;
  std::string defaultKey_;
  std::shared_ptr<ConnectionState> state_ = std::make_shared<ConnectionState>();
  peerstatus::Status recorder_{""};
  testing::FakeEngineWorld world_;
  FakeClock clock_;
  std::unique_ptr<Server> server_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::vector<std::function<void()>> held_;
  // Answers the held calls and holds no more.
  void Release() {
    // The held answers are swapped out under the lock and run after it, since each one locks mu_
    // again.
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lk(mu_);
      hold_ = false;
      held.swap(held_);
    }
    for (auto& f : held) f();
  }
  int entered_ = 0;
  std::vector<Call> calls_;
  std::map<std::string, std::function<Result<Answer>(bool)>> answers_;
  // The keys the server knows, unless answers_ scripts them.
  std::set<std::string> registered_;
};

// Keeps the order of the response, which the tests rely on: the identity's own sign-in first, then
// the organizations.
std::vector<pb::LogoutOutcome> outcomes(const pb::LogoutResponse& r) {
  std::vector<pb::LogoutOutcome> out;
  for (const auto& e : r.enrollments()) out.push_back(e.outcome());
  return out;
}

// The dry run changes nothing and keeps the connection; the real run stops
// it, deletes the device at each server, wipes every sign-in and leaves the
// device needing a sign-in.
TEST_F(LogoutFixture, DryRunThenSignOutOfTheActiveIdentity) {
  const std::string acme = AddTenant("acme", "Acme");
  const std::string gone = AddTenant("gone", "Gone Inc");
  // This server no longer knows the device. The sign-in is then not registered, needs no deletion
  // there, and its local file is still wiped by the real run.
  Answers(gone, [](bool) -> Result<Answer> { return Answer{}; });
  Answers(acme, [](bool dry) -> Result<Answer> {
    Answer a = exists(!dry);
    a.set_organization_id("acme-id");
    a.set_organization_name("Acme Corp");
    return a;
  });
  ASSERT_TRUE(mgr_->SetActiveTenant("acme"));
  Make();
  ASSERT_NO_FATAL_FAILURE(BootConnected());
  // Compared byte for byte after the dry run, which shows that the file was not even rewritten.
  const std::string defaultBefore = readFile(dir_ + "/default.json");

  auto dry = Logout(true);
  ASSERT_TRUE(dry) << dry.error().Message();
  EXPECT_EQ(outcomes(*dry), (std::vector{pb::LOGOUT_OUTCOME_WOULD_REMOVE, pb::LOGOUT_OUTCOME_WOULD_REMOVE,
                                         pb::LOGOUT_OUTCOME_NOT_REGISTERED}));
  EXPECT_EQ(dry->identity_name(), "default");
  // The server's id and name win over those in the file, "acme" and "Acme". The answer for the
  // third entry carries no names, so "Gone Inc" comes from its settings file.
  EXPECT_EQ(dry->enrollments(1).tenant_id(), "acme-id");
  EXPECT_EQ(dry->enrollments(1).tenant_name(), "Acme Corp");
  EXPECT_EQ(dry->enrollments(1).device_name(), "laptop");
  EXPECT_EQ(dry->enrollments(2).tenant_name(), "Gone Inc");
  EXPECT_EQ(readFile(dir_ + "/default.json"), defaultBefore);
  EXPECT_TRUE(std::filesystem::exists(TenantFile("acme")));
  EXPECT_EQ(Status(), "Connected");
  // No engine has ended, so the connection was kept and not stopped and started again.
  EXPECT_EQ(world_.ended.load(), 0);

  auto real = Logout(false);
  ASSERT_TRUE(real) << real.error().Message();
  EXPECT_EQ(outcomes(*real), (std::vector{pb::LOGOUT_OUTCOME_REMOVED, pb::LOGOUT_OUTCOME_REMOVED,
                                          pb::LOGOUT_OUTCOME_NOT_REGISTERED}));
  EXPECT_FALSE(std::filesystem::exists(TenantFile("acme")));
  EXPECT_FALSE(std::filesystem::exists(TenantFile("gone")));
  EXPECT_EQ(mgr_->GetActiveTenant(), "");
  // The default identity's file is not deleted like the organizations' files but written again
  // with a new key, so it must still decode.
  auto reset = profiles::DecodeConfig(readFile(dir_ + "/default.json"));
  ASSERT_TRUE(reset);
  EXPECT_NE(reset->PrivateKey, defaultKey_) << "the identity's settings are reset";
  EXPECT_EQ(Status(), "NeedsLogin");
  EXPECT_EQ(world_.ended.load(), 1);
  // Dry run: all three asked; real run: only the two that would be removed.
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u + 3u + 2u);
  // Calls 0 to 2 belong to the dry run and 3 to 5 to the real run's own check, which asks
  // everything again. The deletions follow: call 6 for the default identity, call 7 for acme.
  EXPECT_FALSE(calls[6].dryRun);
  EXPECT_EQ(calls[7].key, acme);

  auto again = Logout(false);
  ASSERT_TRUE(again);
  // The reset file holds a key that was never put in registered_, so the server does not know it.
  // Signing out with nothing left to remove is still a success.
  EXPECT_EQ(outcomes(*again), (std::vector{pb::LOGOUT_OUTCOME_NOT_REGISTERED}));
}

// The sign-out goes on from the engine's stop: while the engine is still
// going down nothing is signed out at a server or wiped, and the call has
// not answered.
TEST_F(LogoutFixture, SignOutGoesOnOnceTheEngineIsDown) {
  Make();
  ASSERT_NO_FATAL_FAILURE(BootConnected());
  {
    // Set only once the connection is up, and under stopsMu, so that the stop made by the sign-out
    // is the one held back.
    std::lock_guard l(world_.stopsMu);
    world_.holdStops = true;
  }
  // Logout blocks until the sign-out is over, so it runs on its own thread while the test looks at
  // the state half way.
  auto real = std::async(std::launch::async, [&] { return Logout(false); });
  for (int i = 0; i < 30000 && world_.HeldStops() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(world_.HeldStops(), 1u);
  for (const Call& c : Calls()) EXPECT_TRUE(c.dryRun) << "signed out before the engine was down";
  EXPECT_EQ(profiles::DecodeConfig(readFile(dir_ + "/default.json"))->PrivateKey, defaultKey_);
  // With launch::async a timeout at zero wait means the call is still running.
  EXPECT_EQ(real.wait_for(0s), std::future_status::timeout);

  world_.ReleaseStops();
  auto r = real.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(outcomes(*r), (std::vector{pb::LOGOUT_OUTCOME_REMOVED}));
  // The deletion is the last request, made after the stop was released.
  EXPECT_FALSE(Calls().back().dryRun);
  EXPECT_EQ(Status(), "NeedsLogin");
}

// A refusal, or settings that cannot be read, block the real run even with
// force: nothing is wiped and the connection keeps running.
TEST_F(LogoutFixture, RefusalAndUnreadableSettingsBlockEvenWithForce) {
  const std::string linked = AddTenant("linked", "");
  Answers(linked, [](bool) -> Result<Answer> {
    // The organization name in this metadata is the only source for "Linked" below, as the
    // settings file was written with an empty name.
    return Fail(refusalOf("DEVICE_LINKED_TO_NETWORK", {{"link_kind", "connector"}, {"organization_name", "Linked"}}));
  });
  std::ofstream(TenantFile("broken")) << "{not json";
  Make();
  ASSERT_NO_FATAL_FAILURE(BootConnected());

  auto r = Logout(false, true);
  ASSERT_TRUE(r) << r.error().Message();
  // The default identity could have been removed, but its entry stays at "would remove" because
  // the run ended at the check.
  ASSERT_EQ(outcomes(*r), (std::vector{pb::LOGOUT_OUTCOME_WOULD_REMOVE, pb::LOGOUT_OUTCOME_REFUSED,
                                       pb::LOGOUT_OUTCOME_REFUSED}));
  EXPECT_EQ(r->enrollments(1).refusal_reason(), "SETTINGS_UNREADABLE");
  // Only the start and the end of the message are fixed; the parser's own error text stands
  // between them.
  EXPECT_TRUE(r->enrollments(1).message().starts_with("The settings file " + TenantFile("broken") + " cannot be used: "))
      << r->enrollments(1).message();
  EXPECT_TRUE(r->enrollments(1).message().ends_with(". Repair or remove it, then sign out again."));
  const auto& refused = r->enrollments(2);
  EXPECT_EQ(refused.refusal_reason(), "DEVICE_LINKED_TO_NETWORK");
  // The sentence is built from the link_kind "connector" in the refusal's metadata.
  EXPECT_EQ(refused.refusal_detail(), "This device is the connector of a network.");
  EXPECT_EQ(refused.tenant_name(), "Linked");
  EXPECT_EQ(refused.message(), "not allowed");
  for (const Call& c : Calls()) EXPECT_TRUE(c.dryRun);
  EXPECT_TRUE(std::filesystem::exists(TenantFile("linked")));
  EXPECT_EQ(profiles::DecodeConfig(readFile(dir_ + "/default.json"))->PrivateKey, defaultKey_);
  EXPECT_EQ(Status(), "Connected");
}

// A server that does not answer is asked once for all its sign-ins; with
// force they are signed out here only, without asking it again.
TEST_F(LogoutFixture, UnreachableHostAskedOnceAndPassedOverWithForce) {
  // Leaves just the two organizations, both with the same server URL, so that the count of
  // requests shows the grouping by host.
  std::filesystem::remove(dir_ + "/default.json");
  const std::string a = AddTenant("a", "A", "http://127.0.0.1:9");
  const std::string b = AddTenant("b", "B", "http://127.0.0.1:9");
  auto down = [](bool) -> Result<Answer> { return Fail(Error::Rpc({RpcCode::Unavailable, "connection refused", {}})); };
  Answers(a, down);
  Answers(b, down);
  Make();

  auto plain = Logout(false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(outcomes(*plain), (std::vector{pb::LOGOUT_OUTCOME_UNREACHABLE, pb::LOGOUT_OUTCOME_UNREACHABLE}));
  // The failure met for the first sign-in is taken over for the second without another request.
  EXPECT_EQ(Calls().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(TenantFile("a")));

  // An unsupporting server is passed over the same way.
  Answers(a, [](bool) -> Result<Answer> { return Fail(controllink::ErrSignOutUnsupported); });
  auto forced = Logout(false, true);
  ASSERT_TRUE(forced) << forced.error().Message();
  EXPECT_EQ(outcomes(*forced), (std::vector{pb::LOGOUT_OUTCOME_LOCAL_ONLY, pb::LOGOUT_OUTCOME_LOCAL_ONLY}));
  // The text comes from the new script of the first sign-in. The second still has the "connection
  // refused" script, but it is not asked.
  EXPECT_EQ(forced->enrollments(0).message(), "this control plane does not support signing out yet");
  // One request from the plain run and one from the forced run's check make two.
  EXPECT_EQ(Calls().size(), 2u) << "one dry-run question per host, none in the real run";
  EXPECT_FALSE(std::filesystem::exists(TenantFile("a")));
  EXPECT_FALSE(std::filesystem::exists(TenantFile("b")));
  EXPECT_EQ(Status(), "NeedsLogin");
}

// A refusal met in the real run after a clean dry run: the sign-ins before
// it are wiped, the rest stay, the state is Idle and the answer is no error.
TEST_F(LogoutFixture, RefusalDuringTheRealRunStopsPartWay) {
  const std::string a = AddTenant("a", "A");
  const std::string b = AddTenant("b", "B");
  Answers(a, [](bool dry) -> Result<Answer> {
    // The check sees a removable device; only the deletion itself is refused, so the run is
    // already past the engine's stop by then.
    if (dry) return exists();
    return Fail(refusalOf("SIGN_OUT_NOT_ALLOWED", {}));
  });
  Make();
  ASSERT_NO_FATAL_FAILURE(BootConnected());
  auto r = Logout(false);
  ASSERT_TRUE(r) << r.error().Message();
  // The default identity was done before the refusal, and the last entry keeps the outcome of the
  // check because its turn never came.
  EXPECT_EQ(outcomes(*r), (std::vector{pb::LOGOUT_OUTCOME_REMOVED, pb::LOGOUT_OUTCOME_REFUSED,
                                       pb::LOGOUT_OUTCOME_WOULD_REMOVE}));
  EXPECT_NE(profiles::DecodeConfig(readFile(dir_ + "/default.json"))->PrivateKey, defaultKey_);
  EXPECT_TRUE(std::filesystem::exists(TenantFile("a")));
  EXPECT_TRUE(std::filesystem::exists(TenantFile("b")));
  // Idle and not NeedsLogin, as sign-ins remain on the device. The one ended engine was stopped
  // for the sign-out and is not connected again.
  EXPECT_EQ(Status(), "Idle");
  EXPECT_EQ(world_.ended.load(), 1);
}

// Sign-ins that change between the check and the real run abort it.
TEST_F(LogoutFixture, SignInsChangedMeanwhileAreLeftAlone) {
  Make();
  Answers(defaultKey_, [this](bool dry) -> Result<Answer> {
    // The new file appears while the check is waiting for its answer, so the sign-ins found
    // afterwards differ from those that were checked.
    if (dry) AddTenant("late", "Late");
    return exists(!dry);
  });
  auto r = Logout(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(RpcCodeOf(r.error()), RpcCode::Aborted);
  EXPECT_EQ(FindRpcStatus(r.error())->message,
            "the sign-ins on this device changed while the sign-out was being checked, nothing was changed; try again");
  EXPECT_EQ(profiles::DecodeConfig(readFile(dir_ + "/default.json"))->PrivateKey, defaultKey_);

  // A sign-in written anew while its server deletes the old device is left
  // alone: only what was checked is wiped.
  std::filesystem::remove(TenantFile("late"));
  std::string fresh;
  Answers(defaultKey_, [&](bool dry) -> Result<Answer> {
    // Here the check is passed and the file gets a new key during the deletion. The wipe must
    // notice that this key is not the one it checked and keep the file.
    if (!dry) fresh = WriteSettings(dir_ + "/default.json", "", "");
    return exists(!dry);
  });
  auto during = Logout(false);
  ASSERT_FALSE(during);
  EXPECT_EQ(RpcCodeOf(during.error()), RpcCode::Aborted) << during.error().Message();
  EXPECT_EQ(profiles::DecodeConfig(readFile(dir_ + "/default.json"))->PrivateKey, fresh);
  EXPECT_EQ(Status(), "Idle");
}

// Who may sign out of what.
TEST_F(LogoutFixture, CallerChecks) {
  const std::string work = mgr_->IdentityConfigPath("work", "bob").value();
  WriteSettings(work, "", "");
  AddTenant("acme", "Acme");
  Make();
  // Id 1000 is the one lookupUser gives for "bob", which makes him the owner of "work"; 1001
  // belongs to no account the lookup knows.
  Identity bob, eve;
  bob.UID = bob.GID = 1000;
  eve.UID = eve.GID = 1001;
  struct Case {
    std::string what;
    std::optional<Identity> caller;
    std::optional<std::string> name;
    std::string user;
    RpcCode code;  // OK: allowed
    std::string text;
  };
  const std::vector<Case> cases = {
      {"default, unprivileged", bob, std::nullopt, "", RpcCode::PermissionDenied, "Signing out of the default identity"},
      {"default, unidentified", std::nullopt, "default", "", RpcCode::PermissionDenied, "default identity"},
      {"own identity", bob, "work", "bob", RpcCode::OK, ""},
      {"own identity, other case", bob, "work", "BOB", RpcCode::OK, ""},
      {"another user's identity", eve, "work", "bob", RpcCode::PermissionDenied,
       "Signing out of the identity of another user"},
      {"another user's identity, privileged", Identity{}, "work", "bob", RpcCode::OK, ""},
      {"no such user", Identity{}, "work", "nobodyhere", RpcCode::InvalidArgument,
       "this device has no user named \"nobodyhere\""},
      {"bad identity name", bob, "../x", "bob", RpcCode::InvalidArgument, ""},
  };
  for (const Case& c : cases) {
    // All cases are dry runs, so they can share the same files without one changing the outcome of
    // the next.
    auto r = Logout(true, false, c.caller, c.name, c.user);
    if (c.code == RpcCode::OK) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
      EXPECT_EQ(r->identity_name(), "work") << c.what;
      // The answer names the account as the lookup returned it, so a request for "BOB" also
      // reports "bob".
      EXPECT_EQ(r->os_user(), "bob") << c.what;
      EXPECT_EQ(r->enrollments_size(), 1) << c.what << ": an identity that is not in use has its own file only";
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(RpcCodeOf(r.error()), c.code) << c.what << ": " << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.text), std::string::npos) << c.what << ": " << r.error().Message();
  }

  // The owner of the identity in use may not sign the device's
  // organizations out.
  ASSERT_TRUE(server_->DoUseIdentity([] {
    pb::UseIdentityRequest u;
    u.set_identity_name("work");
    u.set_os_user("bob");
    return u;
  }()));
  // The request names no identity and so means "work", now in use. That brings in the acme
  // sign-in, which belongs to the whole device, and bob is refused although "work" is his.
  auto inUse = Logout(true, false, bob);
  ASSERT_FALSE(inUse);
  EXPECT_NE(inUse.error().Message().find("Signing out of organizations that belong to the whole device"),
            std::string::npos)
      << inUse.error().Message();
  std::filesystem::remove(TenantFile("acme"));
  // With the acme file gone, only his own sign-in is left, and the same request is allowed.
  auto own = Logout(true, false, bob);
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(own->enrollments_size(), 1);
}

// One sign-out at a time, dry runs included; a caller that hung up during
// the check is answered Canceled after it.
TEST_F(LogoutFixture, OneAtATimeAndCallerGone) {
  Make();
  {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  std::thread first([&] { EXPECT_TRUE(Logout(true)); });
  {
    std::unique_lock lk(mu_);
    // Waits until the first sign-out has reached the server, so the second one is sure to overlap
    // with it. The predicate also covers a notification that came before the wait.
    cv_.wait(lk, [&] { return entered_ > 0; });
  }
  auto second = Logout(true);
  ASSERT_FALSE(second);
  EXPECT_EQ(RpcCodeOf(second.error()), RpcCode::Unavailable);
  EXPECT_EQ(FindRpcStatus(second.error())->message, "a sign-out is already running");
  // Has to come before the join: the first call cannot end while its answer is held.
  Release();
  first.join();

  pb::LogoutRequest req;
  // The request is a real run, as dry_run is unset, and the callback reports the caller as gone.
  // The unchanged key below shows that the run ended before the wipe.
  auto gone = server_->DoLogout(Context::Background(), req, Identity{}, [] { return true; });
  ASSERT_FALSE(gone);
  EXPECT_EQ(RpcCodeOf(gone.error()), RpcCode::Canceled);
  EXPECT_EQ(profiles::DecodeConfig(readFile(dir_ + "/default.json"))->PrivateKey, defaultKey_);
}

}  // namespace
}  // namespace vl::daemon
