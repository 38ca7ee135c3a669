/*
 * Runs the identity rules against real files in a temporary folder and checks returned values,
 * exact error texts, file contents and file modes. The fixture gives each of its tests a fresh
 * ServiceManager over its own state folder; a call through the manager is then confirmed by
 * reading the files it left, or by planting a file and seeing how the manager takes it. The
 * ProfileManager test does the same for the command line's records, with XDG_CONFIG_HOME pointed
 * at a temporary folder. Within a test the steps build on each other, so their order matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "agent/profiles/profiles.h"
#include "agent/profiles/testing/tempdirs.h"

namespace vl::profiles {
namespace {

using json = nlohmann::ordered_json;
using testing::Exists;
using testing::Mode;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using ::testing::HasSubstr;

class IdentitiesTest : public ::testing::Test {
 protected:
  // Both variables are cleared so that a value from the developer's shell cannot decide which
  // paths the tests see; VL_DNS_STATE_PATH, for one, overrides GetStatePath.
  IdentitiesTest()
      : store_(ConfigEnvironment{.envName = "home",
                                 .defaultManagementURL = "https://api.home.example:443",
                                 .defaultAdminURL = "https://admin.home.example:443",
                                 .machineIDPath = dir_ / "machine-id"}),
        sm_(ServiceManager::Options{.root = dir_ / "state", .currentUser = "svc", .configs = &store_}) {
    ::unsetenv("VL_DNS_STATE_PATH");
    ::unsetenv("VELTRANA_DNS_STATE_FILE");
  }
  std::string root(const std::string& rel = "") const { return rel.empty() ? dir_ / "state" : dir_ / ("state/" + rel); }
  void writeActive(const std::string& text) { WriteFile(root("active_profile.json"), text); }

  // Keep this order: store_ and sm_ take paths from dir_ while they are constructed, and sm_ is
  // handed a pointer to store_. Destruction runs in reverse, so the folder and the store outlive
  // the manager.
  TempDir dir_;
  ConfigStore store_;
  ServiceManager sm_;
};

TEST_F(IdentitiesTest, FreshDeviceGetsItsDefaultIdentityAndActiveRecord) {
  auto check = sm_.CheckDefaultProfile();
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Message(), "the default identity does not exist yet");
  // The check fails, yet the state folder already exists with owner-only access before
  // CreateDefaultProfile has run.
  EXPECT_EQ(Mode(root()), 0700);

  ASSERT_TRUE(sm_.CreateDefaultProfile());
  EXPECT_TRUE(sm_.CheckDefaultProfile());
  EXPECT_EQ(Mode(root("default.json")), 0600);
  auto c = store_.GetConfig(root("default.json"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(IsValidWireGuardKey(c->PrivateKey));

  // Creating the default identity leaves the active record alone; it is the first
  // GetActiveProfileState below that writes it.
  EXPECT_FALSE(Exists(root("active_profile.json")));
  auto active = sm_.GetActiveProfileState();
  ASSERT_TRUE(active) << active.error().Message();
  // The outer parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the comma inside the braces.
  EXPECT_EQ(*active, (ActiveProfileState{"default", ""}));
  // Parsing and dumping removes differences in whitespace, while ordered_json keeps the file's key
  // order, so the order is checked too.
  EXPECT_EQ(json::parse(ReadFile(root("active_profile.json"))).dump(), R"({"name":"default","username":""})");
  EXPECT_EQ(Mode(root("active_profile.json")), 0600);
}

TEST_F(IdentitiesTest, ActiveRecordFallsBackToDefaultAndIsRepairedUnlessItIsNotJSON) {
  struct Case {
    std::string name;
    std::string text;
    bool repaired;  // else: the read fails and the file stays
  };
  for (const Case& tc : {
           // The first four texts decode but name no usable identity, so default replaces them on
           // disk. The last two do not decode into a record, and their bytes must survive.
           Case{"empty name", R"({"name":"","username":"bob"})", true},
           Case{"bad user", R"({"name":"work","username":"../.."})", true},
           Case{"named without user", R"({"name":"work"})", true},
           Case{"bad name", R"({"name":"a.b","username":"bob"})", true},
           Case{"not JSON", "{", false},
           Case{"wrong type", R"({"name":7})", false},
       }) {
    SCOPED_TRACE(tc.name);
    // Overwrites whatever the previous case left, so that a repaired record cannot help the next
    // case to pass.
    writeActive(tc.text);
    auto active = sm_.GetActiveProfileState();
    if (tc.repaired) {
      ASSERT_TRUE(active) << active.error().Message();
      EXPECT_EQ(*active, (ActiveProfileState{"default", ""}));
      EXPECT_EQ(json::parse(ReadFile(root("active_profile.json")))["name"], "default");
    } else {
      ASSERT_FALSE(active);
      EXPECT_THAT(active.error().Message(), ::testing::StartsWith("the active identity record is unreadable: "));
      EXPECT_EQ(ReadFile(root("active_profile.json")), tc.text);
    }
  }
  // A usable record comes back unchanged, so the fallback does not fire for good data.
  writeActive(R"({"name":"work","username":"bob"})");
  EXPECT_EQ(*sm_.GetActiveProfileState(), (ActiveProfileState{"work", "bob"}));
}

TEST_F(IdentitiesTest, SetActiveRefusesWhatCouldNotBeReadBack) {
  struct Case {
    ActiveProfileState state;
    std::string err;
  };
  // The accepted cases come last because the check after the loop reads what the final one stored.
  for (const Case& tc : {
           Case{{"", "bob"}, "an identity needs a name to become active"},
           Case{{"work", ""}, "only the default identity can go without a user name; \"work\" needs one"},
           Case{{"wo rk", "bob"}, "an identity name can have letters, digits, - and _, and nothing else"},
           Case{{"work", "a/b"}, "the user name has a path separator in it"},
           Case{{"work", "bob"}, ""},
           Case{{"default", "bob"}, ""},
       }) {
    auto r = sm_.SetActiveProfileState(tc.state);
    EXPECT_EQ(r ? "" : r.error().Message(), tc.err) << tc.state.Name << "/" << tc.state.Username;
  }
  // The default identity may go without a user name, but one that is given is kept and not
  // blanked.
  EXPECT_EQ(*sm_.GetActiveProfileState(), (ActiveProfileState{"default", "bob"}));
}

TEST_F(IdentitiesTest, AddListRemoveIdentities) {
  // With this mask a plain creation would give folders 0755 and files 0644, so the 0700 and 0600
  // checked below must come from the code and not from a strict mask in the environment.
  testing::ScopedUmask umask(022);
  auto reserved = sm_.AddProfile("default", "bob");
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().Message(), "\"default\" is reserved and cannot name a new identity");
  // The reserved name is compared with its case, so "Default" is an ordinary identity.
  ASSERT_TRUE(sm_.AddProfile("Default", "bob"));
  ASSERT_TRUE(sm_.AddProfile("work", "bob"));
  // Names need to be unique only within one user: this one lands in alice/work.json, beside
  // bob/work.json.
  ASSERT_TRUE(sm_.AddProfile("work", "alice"));
  EXPECT_EQ(sm_.AddProfile("work", "bob").error().Message(), "an identity with that name already exists");
  EXPECT_TRUE(Is(sm_.AddProfile("../x", "bob").error(), ErrInvalidIdentity));
  // Cleaning ".." leaves nothing, so it is refused as a user name before it can become a folder.
  EXPECT_TRUE(Is(sm_.AddProfile("x", "..").error(), ErrInvalidIdentity));

  // New identity files: owner-only, SSH server off, not active.
  EXPECT_EQ(Mode(root("bob")), 0700);
  EXPECT_EQ(Mode(root("bob/work.json")), 0600);
  EXPECT_EQ(json::parse(ReadFile(root("bob/work.json")))["ServerSSHAllowed"], false);

  // mystate.json ends in "state.json" and is not listed; any other .json is.
  WriteFile(root("bob/mystate.json"), "{}");
  WriteFile(root("bob/work.state.json"), "{}");
  WriteFile(root("bob/known_tenants.json"), "[]");
  ASSERT_TRUE(sm_.SetActiveProfileState({"work", "alice"}));
  auto list = sm_.ListProfiles("bob");
  ASSERT_TRUE(list) << list.error().Message();
  // The built-in identity comes first although this test never calls CreateDefaultProfile. The
  // others follow in byte order, capital D before k and w. Bob's "work" is marked active even
  // though the record names alice, because the match is on the name alone.
  EXPECT_THAT(*list, ::testing::ElementsAre(Profile{"default", false}, Profile{"Default", false},
                                            Profile{"known_tenants", false}, Profile{"work", true}));

  // Any user's "work" being active blocks removing bob's.
  auto inUse = sm_.RemoveProfile("work", "bob");
  ASSERT_FALSE(inUse);
  EXPECT_EQ(inUse.error().Message(), "identity work is in use; switch to another one before deleting it");
  EXPECT_EQ(sm_.RemoveProfile("default", "bob").error().Message(),
            "the \"default\" identity is built in and cannot be deleted");
  EXPECT_EQ(sm_.RemoveProfile("gone", "bob").error().Message(), "no identity with that name exists");

  // Going back to the default identity releases the name "work", which lets the removal refused
  // above succeed.
  ASSERT_TRUE(sm_.SetActiveProfileStateToDefault());
  ASSERT_TRUE(sm_.RemoveProfile("work", "bob"));
  EXPECT_FALSE(Exists(root("bob/work.json")));
  // Removal takes the settings file only; the recovery state beside it and alice's identity of the
  // same name stay.
  EXPECT_TRUE(Exists(root("bob/work.state.json")));
  EXPECT_TRUE(Exists(root("alice/work.json")));

  // A name that cleaning changes gets a folder of its own: the cleaned name
  // and a digest of the real one (the first 6 bytes of its SHA-256).
  ASSERT_TRUE(sm_.AddProfile("home", "b.ob"));
  EXPECT_TRUE(Exists(root("bob.27623489e549/home.json")));
  EXPECT_FALSE(Exists(root("bob/home.json")));
  // "b.ob" cleans to "bob". Without the digest both users would share one folder, and bob could
  // list and delete the other's identity.
  auto bobs = sm_.ListProfiles("bob");
  ASSERT_TRUE(bobs);
  EXPECT_THAT(*bobs, ::testing::Not(::testing::Contains(Profile{"home", false})));
  EXPECT_EQ(sm_.RemoveProfile("home", "bob").error().Message(), "no identity with that name exists");
  EXPECT_TRUE(Exists(root("bob.27623489e549/home.json")));
}

TEST_F(IdentitiesTest, StatePathFollowsTheActiveIdentityUnlessTheEnvironmentNamesOne) {
  // No active record exists yet, so the path is that of the default identity.
  EXPECT_EQ(sm_.GetStatePath(), root("state.json"));
  ASSERT_TRUE(sm_.SetActiveProfileState({"work", "CORP\\bob"}));
  // Cleaning drops the backslash, which changes the name and so adds the digest. FilePath below
  // must arrive at the same folder, or settings and state would part. Neither call needs the
  // identity's settings file to exist.
  EXPECT_EQ(sm_.GetStatePath(), root("CORPbob.832c9feb94e7/work.state.json"));
  auto path = sm_.FilePath(ActiveProfileState{"work", "CORP\\bob"});
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, root("CORPbob.832c9feb94e7/work.json"));

  writeActive("not json");
  // GetStatePath has no way to return an error, so a record that cannot be read leads to the
  // default identity's state file.
  EXPECT_EQ(sm_.GetStatePath(), root("state.json"));

  ::setenv("VL_DNS_STATE_PATH", "/run/elsewhere.json", 1);
  // The variable wins even while the active record is unreadable.
  EXPECT_EQ(sm_.GetStatePath(), "/run/elsewhere.json");
  ::unsetenv("VL_DNS_STATE_PATH");

  // A profile of the user running the process.
  EXPECT_EQ(*sm_.FilePath(Profile{"default", false}), root("default.json"));
  // The folder "svc" is the currentUser given by the fixture; a Profile carries no user of its
  // own.
  EXPECT_EQ(*sm_.FilePath(Profile{"work", false}), root("svc/work.json"));
  EXPECT_EQ(sm_.FilePath(Profile{"", false}).error().Message(), "the active identity has no name");
  EXPECT_FALSE(sm_.FilePath(Profile{"../../etc/x", false}));
}

TEST(ProfileManagerTest, CommandLineRecordsLiveInTheUsersConfigurationFolder) {
  TempDir home;
  ::setenv("XDG_CONFIG_HOME", (home / "xdg").c_str(), 1);
  // No folder is passed, so the manager looks up XDG_CONFIG_HOME at each call and stays out of the
  // real user's configuration.
  ProfileManager pm;
  const std::string cli = home / "xdg/veltrana";

  // The first read writes "default".
  auto active = pm.GetActiveProfile();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->Name, "default");
  EXPECT_EQ(ReadFile(cli + "/active_profile.txt"), "default");
  EXPECT_EQ(Mode(cli), 0700);
  EXPECT_EQ(Mode(cli + "/active_profile.txt"), 0600);

  ASSERT_TRUE(pm.SwitchProfile("my profile"));
  // SwitchProfile cleans the name and stores the result, where AddProfile refuses a name that
  // cleaning would change.
  EXPECT_EQ(ReadFile(cli + "/active_profile.txt"), "myprofile");
  EXPECT_EQ(pm.GetActiveProfile()->Name, "myprofile");

  WriteFile(cli + "/active_profile.txt", "  \n");
  // A record holding only whitespace counts as no name and reads as the default.
  EXPECT_EQ(pm.GetActiveProfile()->Name, "default");

  ASSERT_TRUE(pm.SwitchProfile("work"));
  // Switching writes only active_profile.txt, so the new profile has no state record until one is
  // set.
  EXPECT_EQ(pm.GetProfileState("work").error().Message(), "the identity record is missing");
  // The call takes no name: the active profile, "work", decides that work.state.json is written.
  ASSERT_TRUE(pm.SetActiveProfileState(ProfileState{"ann@example.com"}));
  EXPECT_EQ(Mode(cli + "/work.state.json"), 0600);
  EXPECT_EQ(pm.GetProfileState("work")->Email, "ann@example.com");
  WriteFile(cli + "/bad.state.json", "[");
  EXPECT_THAT(pm.GetProfileState("bad").error().Message(), ::testing::StartsWith("could not read the identity record: "));

  // Names that would leave the folder are refused, also when they come from
  // a hand-edited active_profile.txt.
  WriteFile(home / "xdg/secret.state.json", R"({"email":"x"})");
  // The target file really exists one level up, so this error shows that the name was refused and
  // not that the record was missing.
  EXPECT_TRUE(Is(pm.GetProfileState("../secret").error(), ErrInvalidIdentity));
  WriteFile(cli + "/active_profile.txt", "../secret");
  EXPECT_FALSE(pm.SetActiveProfileState(ProfileState{"y"}));
  // Following the planted name would have replaced this file; its text must be unchanged.
  EXPECT_EQ(ReadFile(home / "xdg/secret.state.json"), R"({"email":"x"})");

  ASSERT_TRUE(pm.ClearProfileState("work"));
  EXPECT_FALSE(Exists(cli + "/work.state.json"));
  // Clearing a record that is already gone succeeds, so the call can be repeated.
  EXPECT_TRUE(pm.ClearProfileState("work"));
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace vl::profiles
