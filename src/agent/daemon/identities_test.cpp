// The identity operations over a real state folder: a second identity added,
// used, listed and removed, and the refusals with their statuses.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "agent/daemon/server.h"
#include "agent/daemon/testing/fake_connect.h"
#include "agent/peerstatus/peerstatus.h"

namespace vl::daemon {
namespace {

// Calls the Do methods of Server directly, without a gRPC transport, over a real settings store in
// a temporary folder and with fake connect clients. Make builds a server on that folder; calling
// it again replaces the server but keeps the files, which lets one test add an identity and then
// forbid changes. The helpers shorten requests and answers to values that compare in one line,
// such as "default* work ", where the star marks the current identity.
class IdentitiesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vl-identities-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's writable buffer.
    dir_ = mkdtemp(tmpl.data());
    // The folder was just created, so there is no default.json yet and the call must succeed
    // without one.
    ASSERT_TRUE(profiles::DefaultConfigStore().ReadConfig(dir_ + "/default.json"));
  }
  void TearDown() override {
    // The server goes before the folder its store works on.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The returned reference lasts until the next Make or TearDown. On a second call the new server
  // is built before the old one is destroyed, so both exist for a moment.
  Server& Make(bool profilesDisabled = false) {
    ServerDeps d;
    d.rootCtx = WithConnectionState(Context::Background(), std::make_shared<ConnectionState>());
    d.statusRecorder = &recorder_;
    d.settings = NewProfilesSettingsStore(dir_);
    d.newConnectClient = testing::FakeFactory(world_);
    d.profilesDisabled = profilesDisabled;
    server_ = std::make_unique<Server>(std::move(d));
    return *server_;
  }

  std::string dir_;
  peerstatus::Status recorder_{""};
  testing::FakeEngineWorld world_;
  // Declared last so that it is destroyed first: it was given a pointer to recorder_ and a factory
  // made from world_.
  std::unique_ptr<Server> server_;
};

// Works for the add, use and remove requests, which share both setters. Both fields are set each
// time, so a use request with an absent user has to be built by hand, as in Refusals.
template <typename Req>
Req named(std::string name, std::string user) {
  Req r;
  r.set_identity_name(std::move(name));
  r.set_os_user(std::move(user));
  return r;
}

// Keeps the store's order and ends each entry with a space. A failure becomes text too, so a
// failed comparison shows its reason.
std::string listOf(Server& s, const std::string& user) {
  pb::ListIdentitiesRequest req;
  req.set_os_user(user);
  auto r = s.DoListIdentities(req);
  if (!r) return "error: " + r.error().Message();
  std::string out;
  for (const auto& id : r->identities()) out += id.name() + (id.is_current() ? "* " : " ");
  return out;
}

// Joins name and user with a slash: "work/bob" for bob's identity, "default/" for the default one,
// which has no user.
std::string current(Server& s) {
  auto r = s.DoCurrentIdentity();
  return r ? r->identity_name() + "/" + r->os_user() : "error";
}

TEST_F(IdentitiesFixture, SecondIdentityAddedUsedAndRemoved) {
  Server& s = Make();
  EXPECT_EQ(listOf(s, "bob"), "default* ");
  ASSERT_TRUE(s.DoAddIdentity(named<pb::AddIdentityRequest>("work", "bob")));
  EXPECT_EQ(listOf(s, "bob"), "default* work ");
  // Adding an identity does not switch to it.
  EXPECT_EQ(current(s), "default/");

  ASSERT_TRUE(s.DoUseIdentity(named<pb::UseIdentityRequest>("work", "bob")));
  EXPECT_EQ(current(s), "work/bob");
  EXPECT_EQ(listOf(s, "bob"), "default work* ");
  // Without a name the active identity's settings are only reloaded.
  ASSERT_TRUE(s.DoUseIdentity(pb::UseIdentityRequest{}));
  EXPECT_EQ(current(s), "work/bob");

  // The active identity cannot be removed, so the test switches back to "default" before the same
  // request succeeds.
  auto inUse = s.DoRemoveIdentity(named<pb::RemoveIdentityRequest>("work", "bob"));
  ASSERT_FALSE(inUse);
  EXPECT_EQ(inUse.error().Message(),
            "could not delete the identity: identity work is in use; switch to another one before deleting it");

  // "default" belongs to no user, whichever user is given.
  ASSERT_TRUE(s.DoUseIdentity(named<pb::UseIdentityRequest>("default", "bob")));
  EXPECT_EQ(current(s), "default/");
  ASSERT_TRUE(s.DoRemoveIdentity(named<pb::RemoveIdentityRequest>("work", "bob")));
  EXPECT_EQ(listOf(s, "bob"), "default* ");
}

TEST_F(IdentitiesFixture, Refusals) {
  Server& s = Make();
  struct Case {
    std::string what;
    Result<void> got;
    // OK stands for an error that carries no RPC status, as with the store's own refusals.
    RpcCode code;
    std::string text;  // the start of the message
  };
  // Leaves the user unset, which named cannot do.
  pb::UseIdentityRequest noUser;
  noUser.set_identity_name("work");
  // The calls run in the order listed, on one server, while this list is being built; the loop
  // below only inspects their results.
  const std::vector<Case> cases = {
      {"add without user", s.DoAddIdentity(named<pb::AddIdentityRequest>("work", "")), RpcCode::InvalidArgument,
       "give both an identity name and a user"},
      {"add escaping name", s.DoAddIdentity(named<pb::AddIdentityRequest>("../work", "bob")), RpcCode::InvalidArgument,
       ""},
      {"add escaping user", s.DoAddIdentity(named<pb::AddIdentityRequest>("work", "../bob")), RpcCode::InvalidArgument,
       ""},
      {"add reserved", s.DoAddIdentity(named<pb::AddIdentityRequest>("default", "bob")), RpcCode::OK,
       "could not create the identity: "},
      {"remove without name", s.DoRemoveIdentity(named<pb::RemoveIdentityRequest>("", "bob")),
       RpcCode::InvalidArgument, "give the name of the identity"},
      {"remove unknown", s.DoRemoveIdentity(named<pb::RemoveIdentityRequest>("gone", "bob")), RpcCode::OK,
       "could not delete the identity: no identity with that name exists"},
      {"use without user", s.DoUseIdentity(noUser), RpcCode::InvalidArgument, "a user name is required"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    auto st = FindRpcStatus(c.got.error());
    EXPECT_EQ(st ? st->code : RpcCode::OK, c.code) << c.what;
    // With a status expected, its bare message is compared; otherwise the whole error text,
    // including the prefix added by Wrap.
    const std::string text = st && c.code != RpcCode::OK ? st->message : c.got.error().Message();
    EXPECT_TRUE(text.starts_with(c.text)) << c.what << ": " << text;
  }
  pb::ListIdentitiesRequest noListUser;
  auto list = s.DoListIdentities(noListUser);
  ASSERT_FALSE(list);
  EXPECT_EQ(FindRpcStatus(list.error())->message, "give the user the identity belongs to");
  // None of the refused calls changed the active identity or the list.
  EXPECT_EQ(current(s), "default/");
  EXPECT_EQ(listOf(s, "bob"), "default* ");
}

TEST_F(IdentitiesFixture, ChangesTurnedOff) {
  ASSERT_TRUE(Make().DoAddIdentity(named<pb::AddIdentityRequest>("work", "bob")));
  // Same folder, new server: "work" from the line above is still there, so the removal below is
  // refused because of the setting and not because the identity is unknown.
  Server& s = Make(/*profilesDisabled=*/true);
  // The empty add request shows that the setting is checked before the arguments.
  for (auto r : {s.DoAddIdentity({}), s.DoRemoveIdentity(named<pb::RemoveIdentityRequest>("work", "bob"))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(FindRpcStatus(r.error())->code, RpcCode::Unavailable);
    EXPECT_EQ(FindRpcStatus(r.error())->message, "identity changes are turned off on this device (--disable-profiles)");
  }
  auto sw = s.DoUseIdentity(named<pb::UseIdentityRequest>("work", "bob"));
  ASSERT_FALSE(sw);
  // The Unavailable status is still found although the error text has gained a prefix.
  EXPECT_EQ(FindRpcStatus(sw.error())->code, RpcCode::Unavailable);
  EXPECT_TRUE(sw.error().Message().starts_with("could not switch identity: ")) << sw.error().Message();
  // No switch needed: the active identity is reloaded; listing still works.
  EXPECT_TRUE(s.DoUseIdentity(named<pb::UseIdentityRequest>("default", "")));
  EXPECT_EQ(listOf(s, "bob"), "default* work ");
  EXPECT_EQ(current(s), "default/");
}

}  // namespace
}  // namespace vl::daemon
