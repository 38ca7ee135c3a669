#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/profiles/profiles.h"
#include "agent/profiles/testing/tempdirs.h"
#include "testing/tlsca/tlsca.h"

namespace vl::profiles {
namespace {

using json = nlohmann::ordered_json;
using testing::Exists;
using testing::Mode;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using ::testing::HasSubstr;

constexpr std::string_view kMgmt = "https://api.home.example:443";
constexpr std::string_view kAdmin = "https://admin.home.example";

class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() {
    WriteFile(dir_ / "machine-id", "  4f1d2c\n");
    store_ = std::make_unique<ConfigStore>(environment());
  }
  ConfigEnvironment environment() const {
    return ConfigEnvironment{.envName = "home",
                             .defaultManagementURL = std::string(kMgmt),
                             .defaultAdminURL = std::string(kAdmin),
                             .machineIDPath = dir_ / "machine-id"};
  }
  std::string path(const std::string& name = "cfg/default.json") const { return dir_ / name; }
  // A file as an older build or the user left it: the given keys only.
  void writeJSON(const std::string& p, const json& doc) { WriteFile(p, doc.dump(4)); }
  json readJSON(const std::string& p) { return json::parse(ReadFile(p)); }

  TempDir dir_;
  std::unique_ptr<ConfigStore> store_;
};

TEST_F(ConfigTest, NewFileHasEveryKeyInOrderWithDefaultsAndIsOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    testing::ScopedUmask umask(mask);
    const std::string p = path(fmt::format("u{}/default.json", mask));
    auto c = store_->ReadConfig(p);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(Mode(p), 0600);

    const json doc = readJSON(p);
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_THAT(keys, ::testing::ElementsAre(
                          "PrivateKey", "PreSharedKey", "ManagementURL", "AdminURL", "WgIface", "WgPort",
                          "NetworkMonitor", "IFaceBlackList", "DisableIPv6Discovery", "RosenpassEnabled",
                          "RosenpassPermissive", "ServerSSHAllowed", "DisableClientRoutes", "DisableServerRoutes",
                          "DisableDNS", "DisableFirewall", "BlockLANAccess", "BlockInbound", "DisableNotifications",
                          "DNSLabels", "ClientEnv", "SelectedAccountID", "TenantName", "SSHKey", "NATExternalIPs",
                          "CustomDNSAddress", "DisableAutoConnect", "DNSRouteInterval", "ClientCertPath",
                          "ClientCertKeyPath", "LazyConnectionEnabled", "MachineID"));
    EXPECT_EQ(doc["ManagementURL"].dump(),
              R"({"Scheme":"https","Opaque":"","User":null,"Host":"api.home.example:443","Path":"","Fragment":"",)"
              R"("RawQuery":"","RawPath":"","RawFragment":"","ForceQuery":false,"OmitHost":false})");
    EXPECT_EQ(doc["AdminURL"]["Host"], "admin.home.example:443");
    EXPECT_TRUE(IsValidWireGuardKey(doc["PrivateKey"].get<std::string>()));
    EXPECT_EQ(doc["PrivateKey"].get<std::string>().size(), 44u);
    EXPECT_THAT(doc["SSHKey"].get<std::string>(), ::testing::StartsWith("-----BEGIN PRIVATE KEY-----"));
    EXPECT_EQ(doc["WgIface"], "vl0");
    EXPECT_EQ(doc["ServerSSHAllowed"], false);
    EXPECT_EQ(doc["NetworkMonitor"], true);
    EXPECT_EQ(doc["DisableNotifications"], true);
    EXPECT_EQ(doc["IFaceBlackList"].size(), 14u);
    EXPECT_EQ(doc["DNSRouteInterval"], 60000000000);
    EXPECT_EQ(doc["ClientEnv"], "home");
    EXPECT_EQ(doc["MachineID"], "4f1d2c");
    EXPECT_TRUE(doc["DNSLabels"].is_null());
    EXPECT_EQ(c->PrivateKey, doc["PrivateKey"]);

    // Reading it again finds nothing to fill and leaves the file alone.
    const ino_t before = testing::Inode(p);
    auto again = store_->GetConfig(p);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(testing::Inode(p), before);
    EXPECT_EQ(again->PrivateKey, c->PrivateKey);
  }
}

TEST_F(ConfigTest, ReadingFillsDefaultsAndRewritesOnlyWhenSomethingWasAdded) {
  auto made = store_->ReadConfig(path());
  ASSERT_TRUE(made);
  json full = readJSON(path());

  // Without the two addresses: filled in memory only.
  json noAddresses = full;
  noAddresses.erase("ManagementURL");
  noAddresses["AdminURL"] = nullptr;
  writeJSON(path(), noAddresses);
  const ino_t before = testing::Inode(path());
  auto c = store_->GetConfig(path());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->ManagementURL->String(), "https://api.home.example:443");
  EXPECT_EQ(c->AdminURL->String(), "https://admin.home.example:443");
  EXPECT_EQ(testing::Inode(path()), before);

  // An empty key, a null SSH switch and an empty deny list: all filled and
  // written back; the user's own values stay.
  json partial = full;
  partial["PrivateKey"] = "";
  partial["MachineID"] = "";
  partial["ServerSSHAllowed"] = nullptr;
  partial["IFaceBlackList"] = json::array();
  partial["WgPort"] = 51999;
  partial["DisableDNS"] = true;
  writeJSON(path(), partial);
  c = store_->GetConfig(path());
  ASSERT_TRUE(c);
  const json after = readJSON(path());
  EXPECT_NE(after["PrivateKey"], full["PrivateKey"]);
  EXPECT_TRUE(IsValidWireGuardKey(after["PrivateKey"].get<std::string>()));
  EXPECT_EQ(after["MachineID"], "4f1d2c");
  EXPECT_EQ(after["ServerSSHAllowed"], true);
  EXPECT_EQ(after["IFaceBlackList"].size(), 14u);
  EXPECT_EQ(after["WgPort"], 51999);
  EXPECT_EQ(after["DisableDNS"], true);
  EXPECT_EQ(after["SSHKey"], full["SSHKey"]);
  EXPECT_EQ(Mode(path()), 0600);
}

TEST_F(ConfigTest, AddressesOfAnotherEnvironmentFollowThisBuildOnlyWhenTheFileCameFromAnotherBuild) {
  // api.veltrana.example belongs to the "prod" environment; this store's
  // build is "home".
  const std::string prodHost = "https://api.veltrana.example:443";
  struct Case {
    std::string name;
    std::string clientEnv;
    std::string mgmt;
    std::string wantMgmt;
    bool rewritten;
  };
  for (const Case& tc : {
           Case{"same build keeps any address", "home", prodHost, prodHost, false},
           Case{"older file switches a known host", "", prodHost, "https://api.home.example:443", true},
           Case{"own server is kept", "", "https://vpn.corp.example:33073", "https://vpn.corp.example:33073", false},
       }) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(store_->ReadConfig(path()));
    json doc = readJSON(path());
    auto u = ParseURL("control plane URL", tc.mgmt);
    ASSERT_TRUE(u);
    doc["ManagementURL"]["Host"] = u->Host;
    doc["ClientEnv"] = tc.clientEnv;
    writeJSON(path(), doc);
    const ino_t before = testing::Inode(path());

    auto c = store_->GetConfig(path());
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->ManagementURL->String(), tc.wantMgmt);
    EXPECT_EQ(c->ClientEnv, "home");
    EXPECT_EQ(testing::Inode(path()) != before, tc.rewritten);
    std::filesystem::remove(path());
  }
}

TEST_F(ConfigTest, FilesThatDoNotReadAreReportedAndNeverReplaced) {
  ASSERT_TRUE(store_->ReadConfig(path("good.json")));
  json good = readJSON(path("good.json"));
  struct Case {
    std::string name;
    std::string text;
  };
  std::vector<Case> cases{
      {"not JSON", "{\"PrivateKey\": "},
      {"empty file", ""},
      {"an array", "[1,2]"},
  };
  for (auto [key, value] : std::vector<std::pair<std::string, json>>{{"WgPort", "51820"},
                                                                    {"PrivateKey", 5},
                                                                    {"ManagementURL", "https://x.example"},
                                                                    {"IFaceBlackList", json::array({1})},
                                                                    {"NetworkMonitor", "yes"},
                                                                    {"WgPort", 1.5},
                                                                    {"DNSRouteInterval", "60s"}}) {
    json doc = good;
    doc[key] = value;
    cases.push_back({"wrong type of " + key, doc.dump(4)});
  }
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string p = path("bad.json");
    WriteFile(p, tc.text);

    auto got = store_->GetConfig(p);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith("could not read the settings file " + p + ": "));
    EXPECT_FALSE(store_->ReadConfig(p));
    ConfigInput in;
    in.ConfigPath = p;
    in.WireguardPort = 1000;
    EXPECT_FALSE(store_->UpdateConfig(in));
    EXPECT_FALSE(store_->UpdateOrCreateConfig(in));
    Config c;
    EXPECT_FALSE(store_->RenewDeviceKey(c, p));
    EXPECT_EQ(ReadFile(p), tc.text);
  }
}

TEST(ParseURLTest, SchemesPortsAndRefusals) {
  struct Case {
    std::string text;
    std::string want;     // text form when accepted
    std::string errPart;  // part of the error otherwise
  };
  for (const Case& tc : {
           Case{"https://api.example.com", "https://api.example.com:443", ""},
           Case{"http://api.example.com/x", "http://api.example.com:80/x", ""},
           Case{"HTTPS://API.example.com:8443", "https://API.example.com:8443", ""},
           Case{"https://[::1]", "https://[::1]:443", ""},
           Case{"https://user:pw@api.example.com:1", "https://api.example.com:1", ""},
           Case{"ftp://api.example.com", "", "the control plane URL \"ftp://api.example.com\" is not usable; "
                                            "write it as http(s)://host:port"},
           Case{"api.example.com:443", "", "is not usable"},
           Case{"api.example.com", "", "invalid URI for request"},
           Case{"https://api.example.com:x1", "", "invalid port \":x1\" after host"},
           Case{"", "", "empty url"},
           Case{"https://a\x01", "", "invalid control character"},
       }) {
    SCOPED_TRACE(tc.text);
    auto u = ParseURL("control plane URL", tc.text);
    if (tc.errPart.empty()) {
      ASSERT_TRUE(u) << u.error().Message();
      EXPECT_EQ(u->String(), tc.want);
    } else {
      ASSERT_FALSE(u);
      EXPECT_THAT(u.error().Message(), HasSubstr(tc.errPart));
    }
  }
}

TEST_F(ConfigTest, UpdateMergesRequestsAndCountsChangesAsTheFileRules) {
  ASSERT_TRUE(store_->ReadConfig(path()));
  auto update = [&](auto edit) {
    ConfigInput in;
    in.ConfigPath = path();
    edit(in);
    // Every write replaces the file, so a new inode tells a rewrite.
    const ino_t before = testing::Inode(path());
    auto c = store_->UpdateConfig(in);
    EXPECT_TRUE(c) << c.error().Message();
    return std::pair{c.value_or(Config{}), testing::Inode(path()) != before};
  };

  // An address without a port differs in text from the stored one: written.
  auto [c1, w1] = update([](ConfigInput& in) { in.ManagementURL = "https://api.home.example"; });
  EXPECT_TRUE(w1);
  EXPECT_EQ(c1.ManagementURL->Host, "api.home.example:443");

  // Switches that count when given, and one that counts only when different.
  EXPECT_TRUE(update([](ConfigInput& in) { in.NetworkMonitor = true; }).second);
  EXPECT_TRUE(update([](ConfigInput& in) { in.DisableNotifications = true; }).second);
  EXPECT_FALSE(update([](ConfigInput& in) { in.RosenpassEnabled = false; }).second);
  EXPECT_FALSE(update([](ConfigInput& in) { in.DNSLabels = std::vector<std::string>{}; }).second);

  // The masked preshared key changes nothing; a real one does.
  EXPECT_TRUE(update([](ConfigInput& in) { in.PreSharedKey = "secret-psk"; }).second);
  auto [c2, w2] = update([](ConfigInput& in) { in.PreSharedKey = std::string(kMaskedPreSharedKey); });
  EXPECT_FALSE(w2);
  EXPECT_EQ(c2.PreSharedKey, "secret-psk");

  // A present empty list is a value; an absent stored one differs from it.
  auto [c3, w3] = update([](ConfigInput& in) { in.NATExternalIPs = std::vector<std::string>{}; });
  EXPECT_TRUE(w3);
  EXPECT_EQ(readJSON(path())["NATExternalIPs"], json::array());

  // New deny-list entries are appended in order, a repeated new one twice.
  auto [c4, w4] = update([](ConfigInput& in) { in.ExtraIFaceBlackList = {"lo", "eth9", "eth9"}; });
  EXPECT_TRUE(w4);
  ASSERT_EQ(c4.IFaceBlackList->size(), 16u);
  EXPECT_EQ((*c4.IFaceBlackList)[14], "eth9");
  EXPECT_EQ((*c4.IFaceBlackList)[15], "eth9");

  auto [c5, w5] = update([](ConfigInput& in) {
    in.InterfaceName = "vl7";
    in.WireguardPort = 51821;
    in.DNSRouteInterval = std::chrono::minutes(5);
    in.ServerSSHAllowed = true;
    in.BlockInbound = true;
    in.CustomDNSAddress = "127.0.0.153:53";
  });
  EXPECT_TRUE(w5);
  const json doc = readJSON(path());
  EXPECT_EQ(doc["WgIface"], "vl7");
  EXPECT_EQ(doc["WgPort"], 51821);
  EXPECT_EQ(doc["DNSRouteInterval"], 300000000000);
  EXPECT_EQ(doc["ServerSSHAllowed"], true);
  EXPECT_EQ(doc["BlockInbound"], true);
  EXPECT_EQ(doc["CustomDNSAddress"], "127.0.0.153:53");
  EXPECT_EQ(doc["PreSharedKey"], "secret-psk");

  // A bad address fails the whole request and writes nothing.
  const std::string before = ReadFile(path());
  ConfigInput bad;
  bad.ConfigPath = path();
  bad.WireguardPort = 1;
  bad.AdminURL = "ftp://admin.example";
  auto r = store_->UpdateConfig(bad);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("the dashboard URL \"ftp://admin.example\" is not usable"));
  EXPECT_EQ(ReadFile(path()), before);

  ConfigInput absent;
  absent.ConfigPath = path("nothing-here.json");
  auto missing = store_->UpdateConfig(absent);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no settings file at " + absent.ConfigPath);
  EXPECT_FALSE(Exists(absent.ConfigPath));
  EXPECT_EQ(store_->GetConfig(absent.ConfigPath).error().Message(), "no settings file at " + absent.ConfigPath);
}

TEST_F(ConfigTest, UpdateOrCreateMakesANewFileFromTheRequestInARestrictedFolder) {
  testing::ScopedUmask umask(022);
  ConfigInput in;
  in.ConfigPath = path("new/tenant.json");
  in.ServerSSHAllowed = true;
  in.ManagementURL = "https://vpn.corp.example:33073";
  in.PreSharedKey = std::string(kMaskedPreSharedKey);
  auto c = store_->UpdateOrCreateConfig(in);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(Mode(in.ConfigPath), 0600);
  EXPECT_EQ(Mode(path("new")), 0700);
  const json doc = readJSON(in.ConfigPath);
  EXPECT_EQ(doc["ServerSSHAllowed"], true);
  EXPECT_EQ(doc["ManagementURL"]["Host"], "vpn.corp.example:33073");
  EXPECT_EQ(doc["PreSharedKey"], "");
}

TEST_F(ConfigTest, RenewDeviceKeyReplacesOnlyTheKeyItStillHolds) {
  auto c = store_->ReadConfig(path());
  ASSERT_TRUE(c);
  Config stale = *c;
  const std::string oldKey = c->PrivateKey;

  ASSERT_TRUE(store_->RenewDeviceKey(*c, path()));
  EXPECT_NE(c->PrivateKey, oldKey);
  EXPECT_EQ(readJSON(path())["PrivateKey"], c->PrivateKey);
  EXPECT_EQ(Mode(path()), 0600);

  const std::string before = ReadFile(path());
  auto r = store_->RenewDeviceKey(stale, path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the settings file " + path() + " holds another device key");
  EXPECT_EQ(ReadFile(path()), before);
  EXPECT_EQ(stale.PrivateKey, oldKey);
}

TEST_F(ConfigTest, CheckMachineFailsOnlyForAKnownDifferentMachine) {
  struct Case {
    std::string recorded;
    std::optional<std::string> current;  // nullopt: no machine-id file
    bool fails;
  };
  for (const Case& tc : {Case{"", "abc", false}, Case{"abc", "abc", false}, Case{"abc", std::nullopt, false},
                         Case{"abc", "", false}, Case{"abc", "def", true}}) {
    SCOPED_TRACE(tc.recorded + " / " + tc.current.value_or("<none>"));
    std::filesystem::remove(dir_ / "machine-id");
    if (tc.current) WriteFile(dir_ / "machine-id", *tc.current + "\n");
    Config c;
    c.MachineID = tc.recorded;
    auto r = store_->CheckMachine(c);
    EXPECT_EQ(!r, tc.fails);
    if (!r) {
      const std::string& m = r.error().Message();
      EXPECT_THAT(m, ::testing::StartsWith("The Veltrana data on this machine was copied from another machine"));
      EXPECT_THAT(m, ::testing::EndsWith("\nveltrana start"));
      EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 6);
    }
  }
  std::filesystem::remove(dir_ / "machine-id");
  auto c = store_->ReadConfig(path());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->MachineID, "");
}

TEST_F(ConfigTest, ClientCertificatePairIsLoadedWhenItMatchesAndOtherwiseOnlyLogged) {
  auto ca = tlsca::Authority::New();
  ASSERT_TRUE(ca);
  auto a = (*ca)->Issue({"device"}, {});
  auto b = (*ca)->Issue({"other"}, {});
  ASSERT_TRUE(a && b);
  WriteFile(dir_ / "a.crt", a->certPEM);
  WriteFile(dir_ / "a.key", a->keyPEM);
  WriteFile(dir_ / "b.key", b->keyPEM);
  ASSERT_TRUE(store_->ReadConfig(path()));

  struct Case {
    std::string key;
    bool loaded;
  };
  for (const Case& tc : {Case{"a.key", true}, Case{"b.key", false}, Case{"missing.key", false}}) {
    SCOPED_TRACE(tc.key);
    ConfigInput in;
    in.ConfigPath = path();
    in.ClientCertPath = dir_ / "a.crt";
    in.ClientCertKeyPath = dir_ / tc.key;
    auto c = store_->UpdateConfig(in);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->ClientCertKeyPair.has_value(), tc.loaded);
    EXPECT_EQ(readJSON(path())["ClientCertKeyPath"], in.ClientCertKeyPath);
  }
}

}  // namespace
}  // namespace vl::profiles
