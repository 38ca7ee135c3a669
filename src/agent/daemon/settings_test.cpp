// The settings operations over a real identity folder: what GetSettings
// answers, how SetSettings merges each request field, and its refusals.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "agent/daemon/server.h"
#include "agent/daemon/testing/fake_connect.h"
#include "agent/peerstatus/peerstatus.h"

namespace vl::daemon {
namespace {

// Gives user and group the same number. uid(0) stands for root and uid(1000) for an ordinary user
// in the privilege checks.
Identity uid(uint32_t id) {
  Identity i;
  i.UID = id;
  i.GID = id;
  return i;
}

// Each test gets a new temporary folder holding the default identity's file. Make builds a server
// over that folder, and Stored reads the file back without going through the server, so a test
// sees what was really saved.
class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters in place, so it needs a writable buffer
    // of its own and not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vl-settings-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    path_ = dir_ + "/default.json";
    // The folder is new, so this call has to leave the default identity's file behind. SetSettings
    // creates none, and without the file the tests' first save would fail.
    ASSERT_TRUE(profiles::DefaultConfigStore().ReadConfig(path_));
  }
  // The server goes first, so nothing of it is left using the folder when the folder is removed.
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // May be called more than once in a test. Each call replaces server_, which leaves a reference
  // from an earlier call dangling, while the files in dir_ stay as the earlier server left them.
  Server& Make(bool profilesDisabled = false) {
    ServerDeps d;
    d.rootCtx = WithConnectionState(Context::Background(), std::make_shared<ConnectionState>());
    d.statusRecorder = &recorder_;
    d.settings = NewProfilesSettingsStore(dir_);
    d.newConnectClient = testing::FakeFactory(world_);
    d.profilesDisabled = profilesDisabled;
    // The server itself counts as root here, so the privilege checks do not depend on who runs the
    // tests.
    d.self.own = uid(0);
    server_ = std::make_unique<Server>(std::move(d));
    return *server_;
  }
  Config Stored() { return profiles::DefaultConfigStore().GetConfig(path_).value(); }

  // Names only the identity and no OS user. Sent as it is, the request changes nothing, so each
  // test adds just the fields it is about.
  static pb::SetSettingsRequest For(std::string name = "default") {
    pb::SetSettingsRequest r;
    r.set_identity_name(std::move(name));
    return r;
  }

  std::string dir_, path_;
  // recorder_ and world_ are declared before server_ because members are destroyed in reverse
  // order and the server refers to both.
  peerstatus::Status recorder_{""};
  testing::FakeEngineWorld world_;
  std::unique_ptr<Server> server_;
  const std::optional<Identity> root_ = uid(0);
  const std::optional<Identity> user_ = uid(1000);
};

pb::GetSettingsRequest defaultIdentity() {
  pb::GetSettingsRequest r;
  r.set_identity_name("default");
  return r;
}

// Covers both states of the key: with none stored the field is present but empty, and after a save
// it holds the mask.
TEST_F(SettingsFixture, GetSettingsMasksTheKeyAndFillsDefaults) {
  Server& s = Make();
  auto got = s.DoGetSettings(Context::Background(), defaultIdentity());
  ASSERT_TRUE(got) << got.error().Message();
  const auto& st = got->settings();
  EXPECT_TRUE(st.has_shared_secret());
  EXPECT_EQ(st.shared_secret(), "");
  // Nothing has set this optional to false in the new file, so the answer is true.
  EXPECT_TRUE(st.notifications_disabled());
  EXPECT_TRUE(st.has_network_monitor_enabled());
  EXPECT_EQ(st.network_monitor_enabled(), Stored().NetworkMonitor.value_or(false));
  EXPECT_TRUE(st.has_ssh_console_allowed());
  EXPECT_EQ(st.tunnel_interface(), Stored().WgIface);
  EXPECT_FALSE(got->control_url().empty());
  // The two paths, the refresh interval and filtering_disabled are fields DoGetSettings does not
  // fill in. The last check shows that the group of switches itself is sent.
  EXPECT_TRUE(got->settings_path().empty());
  EXPECT_TRUE(got->log_path().empty());
  EXPECT_FALSE(st.has_domain_refresh_interval());
  EXPECT_FALSE(st.network_switches().has_filtering_disabled());
  EXPECT_TRUE(st.network_switches().has_dns_disabled());

  auto set = For();
  set.mutable_settings()->set_shared_secret("real-secret");
  ASSERT_TRUE(s.DoSetSettings(set, root_));
  got = s.DoGetSettings(Context::Background(), defaultIdentity());
  ASSERT_TRUE(got);
  // The mask is a fixed text, so the answer gives away neither the key nor its length.
  EXPECT_EQ(got->settings().shared_secret(), "**********");
}

// Three saves build on one file: the first sets values, the second must leave them alone and the
// third clears some. Each step is compared with what the one before it stored.
TEST_F(SettingsFixture, SetSettingsMergesOnlyWhatIsGiven) {
  Server& s = Make();
  auto first = For();
  first.mutable_settings()->set_shared_secret("k1");
  // Mixed case on purpose: the names must come back in lower case and in the order given.
  first.add_dns_aliases("Web.Example");
  first.add_dns_aliases("API");
  first.set_resolver_listen_address("127.0.0.1:5353");
  first.add_advertised_addresses("203.0.113.7");
  first.mutable_settings()->set_tunnel_interface("vlt7");
  // Read back from the file below, since GetSettings does not report this switch.
  first.mutable_settings()->mutable_network_switches()->set_filtering_disabled(true);
  ASSERT_TRUE(s.DoSetSettings(first, root_));
  Config c = Stored();
  EXPECT_EQ(c.PreSharedKey, "k1");
  EXPECT_EQ(c.DNSLabels, (std::vector<std::string>{"web.example", "api"}));
  EXPECT_EQ(c.CustomDNSAddress, "127.0.0.1:5353");
  EXPECT_EQ(c.NATExternalIPs, (std::vector<std::string>{"203.0.113.7"}));
  EXPECT_EQ(c.WgIface, "vlt7");
  EXPECT_TRUE(c.DisableFirewall);

  // The masked key, empty fields and absent switches change nothing.
  auto keep = For();
  keep.mutable_settings()->set_shared_secret("**********");
  ASSERT_TRUE(s.DoSetSettings(keep, root_));
  // The same request is used again with a key that is present but empty, which settingsChange
  // handles by a condition separate from the mask.
  keep.mutable_settings()->set_shared_secret("");
  ASSERT_TRUE(s.DoSetSettings(keep, root_));
  Config kept = Stored();
  EXPECT_EQ(kept.PreSharedKey, "k1");
  EXPECT_EQ(kept.DNSLabels, c.DNSLabels);
  EXPECT_EQ(kept.CustomDNSAddress, c.CustomDNSAddress);
  EXPECT_EQ(kept.WgIface, "vlt7");
  EXPECT_TRUE(kept.DisableFirewall);

  // The clear switches win over given names; "empty" clears the address.
  auto clear = For();
  clear.set_clear_dns_aliases(true);
  // Sent together with the clear switch to show that the name is dropped and not added after the
  // clearing.
  clear.add_dns_aliases("ignored");
  clear.set_clear_advertised_addresses(true);
  clear.set_resolver_listen_address("empty");
  ASSERT_TRUE(s.DoSetSettings(clear, root_));
  Config cleared = Stored();
  // An absent list and an empty one both count as cleared, so the test does not depend on how the
  // file represents an empty list.
  EXPECT_TRUE(!cleared.DNSLabels || cleared.DNSLabels->empty());
  EXPECT_TRUE(!cleared.NATExternalIPs || cleared.NATExternalIPs->empty());
  EXPECT_EQ(cleared.CustomDNSAddress, "");
  EXPECT_EQ(cleared.PreSharedKey, "k1");
}

// Each block builds its own server because Make destroys the one before it. Besides the status,
// the blocks check that the file still holds the old values.
TEST_F(SettingsFixture, Refusals) {
  auto sshOn = For();
  sshOn.mutable_settings()->set_ssh_console_allowed(true);
  {
    Server& s = Make();
    // An ordinary user asks to turn SSH on, which is the change that needs privilege. The message
    // must name the command that does it instead.
    auto r = s.DoSetSettings(sshOn, user_);
    ASSERT_FALSE(r);
    auto st = FindRpcStatus(r.error());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, RpcCode::PermissionDenied);
    EXPECT_NE(st->message.find("veltrana stop; veltrana start --allow-server-ssh"), std::string::npos) << st->message;
    EXPECT_FALSE(Stored().ServerSSHAllowed.value_or(false));

    // Sent as root, so the refusal can only come from the check of the name, which runs before any
    // path is built from it.
    auto bad = For("../escape");
    bad.set_os_user("bob");
    auto invalid = s.DoSetSettings(bad, root_);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(FindRpcStatus(invalid.error())->code, RpcCode::InvalidArgument);

    // No file is created for an identity that has none.
    auto other = For("work");
    other.set_os_user("bob");
    // With no file the stored config is empty and root passes the privilege check, so the request
    // gets as far as UpdateConfig. The start of the message is the text DoSetSettings wraps around
    // the store's error.
    auto missing = s.DoSetSettings(other, root_);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Message().starts_with("could not save the identity settings: no settings file at"))
        << missing.error().Message();
  }
  {
    // Values the tunnel cannot use are refused and nothing is stored.
    Server& s = Make();
    // A case sets either iface or port, and message is the whole text expected, not a part of it.
    struct Case {
      std::optional<std::string> iface;
      std::optional<int64_t> port;
      std::string message;
    };
    // The long name has 16 characters, one over the limit. The name with a NUL byte is built with
    // an explicit length of 4, as a plain literal would stop after "vl". The last port is 2^32 +
    // 51820, which would turn into the valid 51820 if it were narrowed before the check.
    const std::vector<Case> cases = {
        {"a/b", std::nullopt, "\"a/b\" is not a usable interface name: it cannot hold a space, \"/\" or \":\""},
        {"abcdefghijklmnop", std::nullopt,
         "abcdefghijklmnop is not a usable interface name: it has 16 characters and the most is 15"},
        {"..", std::nullopt, "\"..\" is not a usable interface name"},
        {std::string("vl\0x", 4), std::nullopt,
         "\"vl\\x00x\" is not a usable interface name: it cannot hold control characters"},
        {std::nullopt, 65536, "65536 is not a usable tunnel port: use 0 to 65535"},
        {std::nullopt, -1, "-1 is not a usable tunnel port: use 0 to 65535"},
        {std::nullopt, int64_t{1} << 32 | 51820, "4295019116 is not a usable tunnel port: use 0 to 65535"},
    };
    // Taken before the loop, so each refusal is compared with the same untouched values.
    const Config before = Stored();
    for (const Case& c : cases) {
      // Adds the expected message to a failure, which tells the cases of the loop apart.
      SCOPED_TRACE(c.message);
      auto req = For();
      if (c.iface) req.mutable_settings()->set_tunnel_interface(*c.iface);
      if (c.port) req.mutable_settings()->set_tunnel_port(*c.port);
      auto r = s.DoSetSettings(req, root_);
      ASSERT_FALSE(r);
      auto st = FindRpcStatus(r.error());
      ASSERT_TRUE(st);
      EXPECT_EQ(st->code, RpcCode::InvalidArgument);
      EXPECT_EQ(st->message, c.message);
      EXPECT_EQ(Stored().WgIface, before.WgIface);
      EXPECT_EQ(Stored().WgPort, before.WgPort);
    }
    // The highest port is accepted by the same check, which shows that the limit is inclusive.
    auto edge = For();
    edge.mutable_settings()->set_tunnel_port(65535);
    ASSERT_TRUE(s.DoSetSettings(edge, root_));
    EXPECT_EQ(Stored().WgPort, 65535);
  }
  // A root request without settings passes the identity, value and privilege checks, so only the
  // profilesDisabled refusal is left to answer it.
  Server& off = Make(/*profilesDisabled=*/true);
  auto r = off.DoSetSettings(For(), root_);
  ASSERT_FALSE(r);
  EXPECT_EQ(FindRpcStatus(r.error())->code, RpcCode::Unavailable);
  EXPECT_EQ(FindRpcStatus(r.error())->message, "identity changes are turned off on this device (--disable-profiles)");
}

}  // namespace
}  // namespace vl::daemon
