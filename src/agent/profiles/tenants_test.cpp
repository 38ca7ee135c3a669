/*
 * Runs the service manager and a real config store against a temporary folder, then checks both
 * the returned values and the files left on disk. The tests cover the tenant listing and its
 * records, the question whether a user's tenant store is in use, the sign-out of tenants and of an
 * identity, and enrollments whose files are unusable. Most state is set up by writing files
 * directly, which allows content the service would not produce itself. Each test gets its own
 * fixture and folder, so none depends on another's files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

// The process's own account is "svc"; sign-outs name users explicitly.
class TenantsTest : public ::testing::Test {
 protected:
  // The machine id file is written in the body, after the store is built but before a test creates
  // any settings.
  TenantsTest()
      : store_(ConfigEnvironment{.envName = "home",
                                 .defaultManagementURL = "https://api.home.example:443",
                                 .defaultAdminURL = "https://admin.home.example:443",
                                 .machineIDPath = dir_ / "machine-id"}),
        sm_(ServiceManager::Options{.root = dir_ / "state", .currentUser = "svc", .configs = &store_}) {
    WriteFile(dir_ / "machine-id", "m1\n");
  }
  std::string root(const std::string& rel) const { return dir_ / ("state/" + rel); }
  // A tenant settings file as the agent service makes one.
  std::string addTenant(const std::string& id, const std::string& name) {
    // The store creates the file first, so it holds real generated keys. The account id and tenant
    // name are then patched into the JSON, because the input used here sets neither.
    auto path = sm_.TenantConfigPath(id);
    EXPECT_TRUE(path) << path.error().Message();
    ConfigInput in;
    in.ConfigPath = *path;
    EXPECT_TRUE(store_.UpdateOrCreateConfig(in));
    json doc = json::parse(ReadFile(*path));
    doc["SelectedAccountID"] = id;
    doc["TenantName"] = name;
    WriteFile(*path, doc.dump(4));
    return *path;
  }

  // Declaration order matters: members are initialised from top to bottom, the store and manager
  // build their paths from dir_, and the manager keeps a pointer to store_.
  TempDir dir_;
  ConfigStore store_;
  ServiceManager sm_;
};

TEST_F(TenantsTest, TenantFilesRecordsAndListing) {
  // A fixed umask keeps the mode checks below independent of the shell that runs the tests.
  testing::ScopedUmask umask(022);
  auto none = sm_.ListLocalTenants();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The listing above created the folder as a side effect.
  EXPECT_EQ(Mode(root("svc/tenants")), 0700);

  // Ids name their files as they are; one that cleaning would change is
  // refused, so two ids never share a file and its device key.
  EXPECT_EQ(*sm_.TenantConfigPath("acc-1_x"), root("svc/tenants/acc-1_x.json"));
  auto changed = sm_.TenantConfigPath("acc.1/x");
  ASSERT_FALSE(changed);
  EXPECT_THAT(changed.error().Message(), ::testing::HasSubstr("characters a settings file name cannot hold"));
  auto empty = sm_.TenantConfigPath("./..");
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().Message(), ::testing::HasSubstr("has no letters or digits"));
  // A refused id simply does not exist for this call, while the removal below reports an error.
  EXPECT_FALSE(sm_.TenantConfigExists("./.."));
  EXPECT_FALSE(sm_.RemoveTenantConfig("..."));

  addTenant("acc-1", "First");
  addTenant("acc-2", "Second");
  // Three odd entries for the listing: a file that is not JSON, one without an account id, and a
  // folder with a tenant-like name.
  WriteFile(root("svc/tenants/broken.json"), "nope");
  WriteFile(root("svc/tenants/noid.json"), "{}");
  std::filesystem::create_directories(root("svc/tenants/folder.json"));
  ASSERT_TRUE(sm_.SetActiveTenant("acc-2"));
  EXPECT_EQ(Mode(root("svc/active_tenant.txt")), 0600);
  EXPECT_EQ(sm_.GetActiveTenant(), "acc-2");

  auto list = sm_.ListLocalTenants();
  ASSERT_TRUE(list) << list.error().Message();
  // In file name order. The broken file and the folder are missing, "noid" takes its id from its
  // file name, and only the tenant in the active record is marked active.
  EXPECT_THAT(*list, ::testing::ElementsAre(LocalTenant{"acc-1", "First", false}, LocalTenant{"acc-2", "Second", true},
                                            LocalTenant{"noid", "", false}));
  // Skipping an unreadable file must not change or delete it.
  EXPECT_EQ(ReadFile(root("svc/tenants/broken.json")), "nope");

  ASSERT_TRUE(sm_.SetActiveTenant(""));
  EXPECT_EQ(ReadFile(root("svc/active_tenant.txt")), "");
  EXPECT_EQ(sm_.GetActiveTenant(), "");
  ASSERT_TRUE(sm_.ClearStaleActiveTenant("svc"));
  // Clearing the active tenant leaves an empty file, and the stale check keeps it because it names
  // nobody.
  EXPECT_TRUE(Exists(root("svc/active_tenant.txt")));

  // The first tenant goes in as active and must come out as inactive, both on disk and when read
  // back.
  ASSERT_TRUE(sm_.SaveKnownTenants({{"acc-1", "First", true}, {"acc-3", "Third", false}}));
  EXPECT_EQ(ReadFile(root("svc/known_tenants.json")),
            R"([{"AccountID":"acc-1","Name":"First","IsActive":false},{"AccountID":"acc-3","Name":"Third","IsActive":false}])");
  EXPECT_EQ(Mode(root("svc/known_tenants.json")), 0600);
  EXPECT_THAT(sm_.GetKnownTenants(), ::testing::ElementsAre(LocalTenant{"acc-1", "First", false},
                                                            LocalTenant{"acc-3", "Third", false}));
  ASSERT_TRUE(sm_.SaveKnownTenants({}));
  EXPECT_EQ(ReadFile(root("svc/known_tenants.json")), "[]");
  // A truncated list reads as empty instead of failing the caller.
  WriteFile(root("svc/known_tenants.json"), "{");
  EXPECT_TRUE(sm_.GetKnownTenants().empty());

  ASSERT_TRUE(sm_.RemoveTenantConfig("acc-1"));
  EXPECT_FALSE(sm_.TenantConfigExists("acc-1"));
  // Removing a tenant that is already gone succeeds.
  EXPECT_TRUE(sm_.RemoveTenantConfig("acc-1"));
}

// The first three rows leave the store unused. Each of the others supplies one source that is
// enough on its own to make it count as in use.
TEST_F(TenantsTest, TenantStoreInUseAnswers) {
  struct Case {
    std::string name;
    std::string activeTenant;  // "-" : no file
    std::string known;         // "-" : no file
    bool tenantFile;
    bool inUse;
  };
  for (const Case& tc : {
           Case{"nothing", "-", "-", false, false},
           Case{"blank active, empty list", " \n", "[]", false, false},
           Case{"null list", "-", "null", false, false},
           Case{"active tenant", "acc", "-", false, true},
           Case{"known tenants", "-", R"([{"AccountID":"a"}])", false, true},
           Case{"list not JSON", "-", "{", false, true},
           Case{"a tenant file", "-", "-", true, true},
       }) {
    SCOPED_TRACE(tc.name);
    // Files from the previous row would otherwise decide this one.
    std::filesystem::remove_all(root("u1"));
    if (tc.activeTenant != "-") WriteFile(root("u1/active_tenant.txt"), tc.activeTenant);
    if (tc.known != "-") WriteFile(root("u1/known_tenants.json"), tc.known);
    if (tc.tenantFile) WriteFile(root("u1/tenants/x.json"), "{}");
    const TenantStoreUse use = sm_.TenantStoreInUse("u1");
    EXPECT_EQ(use.inUse, tc.inUse);
    // Holds for the malformed list too: it means in use, but is not reported as an error.
    EXPECT_FALSE(use.err);
  }
  // A record that cannot be read for another reason: in use, with the error.
  std::filesystem::remove_all(root("u1"));
  // A folder in place of the record makes the read fail for a reason other than a missing file.
  std::filesystem::create_directories(root("u1/active_tenant.txt"));
  const TenantStoreUse use = sm_.TenantStoreInUse("u1");
  EXPECT_TRUE(use.inUse);
  EXPECT_TRUE(use.err);
}

TEST_F(TenantsTest, SignOutWipesTenantsAndResetsTheIdentity) {
  const std::string a = addTenant("acc-1", "First");
  const std::string b = addTenant("acc-2", "Second");
  WriteFile(root("svc/tenants/junk.json"), "not json");
  ASSERT_TRUE(sm_.SetActiveTenant("acc-1"));
  ASSERT_TRUE(sm_.SaveKnownTenants({{"acc-1", "First", false}}));

  auto tenants = sm_.TenantEnrollments("svc");
  ASSERT_TRUE(tenants) << tenants.error().Message();
  // Sorted by file name, so the indexes below are fixed: acc-1, acc-2, then junk.
  ASSERT_EQ(tenants->size(), 3u);
  EXPECT_EQ((*tenants)[0].AccountID, "acc-1");
  EXPECT_EQ((*tenants)[0].TenantName, "First");
  EXPECT_TRUE((*tenants)[0].Config.has_value());
  const Enrollment& junk = (*tenants)[2];
  // Reading stopped at the decode error, before the step that takes a missing id from the file
  // name.
  EXPECT_EQ(junk.AccountID, "");
  ASSERT_TRUE(junk.Err);
  EXPECT_THAT(junk.Err->Message(), ::testing::StartsWith("it is not a settings file: "));
  EXPECT_FALSE(junk.Config);

  // Wiping another tenant keeps the active record; wiping the active one
  // removes it.
  ASSERT_TRUE(sm_.Wipe((*tenants)[1]));
  EXPECT_FALSE(Exists(b));
  EXPECT_TRUE(Exists(root("svc/active_tenant.txt")));
  ASSERT_TRUE(sm_.Wipe((*tenants)[0]));
  EXPECT_FALSE(Exists(a));
  EXPECT_FALSE(Exists(root("svc/active_tenant.txt")));
  // A file that could not be decoded can still be wiped, since that needs only its path.
  ASSERT_TRUE(sm_.Wipe(junk));
  EXPECT_FALSE(Exists(junk.Path));

  // The identity file stays but describes a new device.
  ConfigInput in;
  // These settings are given distinct values so the checks after the wipe can tell what was kept
  // from what was reset.
  in.ConfigPath = root("svc/work.json");
  in.ManagementURL = "https://vpn.corp.example:33073";
  in.PreSharedKey = "psk";
  in.WireguardPort = 51999;
  in.ServerSSHAllowed = true;
  in.NATExternalIPs = std::vector<std::string>{"203.0.113.7"};
  auto before = store_.UpdateOrCreateConfig(in);
  ASSERT_TRUE(before);
  json doc = json::parse(ReadFile(in.ConfigPath));
  doc["SelectedAccountID"] = "acc-9";
  WriteFile(in.ConfigPath, doc.dump(4));
  // Changed after the file was created, so finding "m2" later proves that the reset reads the
  // machine id again.
  WriteFile(dir_ / "machine-id", "m2\n");

  auto path = sm_.IdentityConfigPath("work", "svc");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, in.ConfigPath);
  // The default profile sits directly under the state folder and accepts an empty user.
  EXPECT_EQ(*sm_.IdentityConfigPath("default", ""), root("default.json"));
  auto ids = sm_.IdentityEnrollments(*path);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ((*ids)[0].AccountID, "acc-9");
  ASSERT_TRUE(sm_.Wipe((*ids)[0]));

  const json after = json::parse(ReadFile(*path));
  EXPECT_EQ(Mode(*path), 0600);
  // New keys make this a different device to the control plane, while the two server addresses are
  // carried over from the old file.
  EXPECT_NE(after["PrivateKey"], doc["PrivateKey"]);
  EXPECT_NE(after["SSHKey"], doc["SSHKey"]);
  EXPECT_EQ(after["MachineID"], "m2");
  EXPECT_EQ(after["ManagementURL"], doc["ManagementURL"]);
  EXPECT_EQ(after["AdminURL"], doc["AdminURL"]);
  EXPECT_EQ(after["ClientEnv"], "home");
  // From here on, values set before the sign-out must be gone: SSH access, account, shared key,
  // port and external addresses.
  EXPECT_EQ(after["ServerSSHAllowed"], false);
  EXPECT_EQ(after["SelectedAccountID"], "");
  EXPECT_EQ(after["PreSharedKey"], "");
  EXPECT_EQ(after["WgPort"], 0);
  EXPECT_EQ(after["WgIface"], "vl0");
  EXPECT_TRUE(after["NATExternalIPs"].is_null());
  EXPECT_EQ(after["IFaceBlackList"].size(), 14u);

  // A vanished identity file: nothing to list, and its wipe succeeds
  // without writing.
  std::filesystem::remove(*path);
  EXPECT_TRUE(sm_.IdentityEnrollments(*path)->empty());
  // Built by hand with just a path, because listing a missing file gives no enrollment to pass on.
  Enrollment vanished;
  vanished.Path = *path;
  ASSERT_TRUE(sm_.Wipe(vanished));
  EXPECT_FALSE(Exists(*path));

  ASSERT_TRUE(sm_.ClearTenantRecords("svc"));
  EXPECT_FALSE(Exists(root("svc/known_tenants.json")));
  // A second call finds neither record and still succeeds.
  EXPECT_TRUE(sm_.ClearTenantRecords("svc"));
  // A user without a tenants folder has no enrollments, which is not an error.
  EXPECT_TRUE(sm_.TenantEnrollments("nobody")->empty());
}

// Each row overwrites the same t.json, so the list holds one enrollment. The call itself succeeds
// even when that enrollment carries an error.
TEST_F(TenantsTest, EnrollmentsReportUnusableFilesWithoutFailing) {
  struct Case {
    std::string name;
    std::string text;
    std::string err;
  };
  for (const Case& tc : {
           Case{"bad key", R"({"PrivateKey":"short"})", "the WireGuard key in it is not valid"},
           Case{"no key, no address", R"({"SelectedAccountID":"a1"})", ""},
       }) {
    SCOPED_TRACE(tc.name);
    WriteFile(root("svc/tenants/t.json"), tc.text);
    auto list = sm_.TenantEnrollments("svc");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    const Enrollment& e = (*list)[0];
    // An empty expected text stands for no error at all.
    EXPECT_EQ(e.Err ? e.Err->Message() : "", tc.err);
    if (!e.Err) {
      EXPECT_EQ(e.AccountID, "a1");
      // The file has no address, so the fixture's default must appear in the loaded copy.
      EXPECT_EQ(e.Config->ManagementURL->String(), "https://api.home.example:443");
      EXPECT_EQ(ReadFile(root("svc/tenants/t.json")), tc.text);  // nothing filled on disk
    }
  }
  // A stale active record goes; one naming an existing file stays.
  WriteFile(root("svc/active_tenant.txt"), "t");
  ASSERT_TRUE(sm_.ClearStaleActiveTenant("svc"));
  EXPECT_TRUE(Exists(root("svc/active_tenant.txt")));
  WriteFile(root("svc/active_tenant.txt"), "gone");
  ASSERT_TRUE(sm_.ClearStaleActiveTenant("svc"));
  EXPECT_FALSE(Exists(root("svc/active_tenant.txt")));
}

}  // namespace
}  // namespace vl::profiles
