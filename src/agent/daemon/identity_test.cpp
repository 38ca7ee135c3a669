// Caller identity: who counts as privileged, which forwarded identities are
// believed, and the refusal the gate answers with.
#include <gtest/gtest.h>

#include "agent/daemon/daemon.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace vl::daemon {
namespace {

Identity uidId(uint32_t uid, uint32_t gid = 0, int32_t pid = 0) {
  Identity id;
  id.UID = uid;
  id.GID = gid;
  id.PID = pid;
  return id;
}

Identity sidId(std::string sid, std::vector<std::string> groups = {}, bool elevated = false) {
  Identity id;
  id.SID = std::move(sid);
  id.Groups = std::move(groups);
  id.Elevated = elevated;
  return id;
}

TEST(Identity, PrivilegeAndText) {
  struct Case {
    Identity id;
    bool privileged;
    std::string text;
  };
  const std::vector<Case> cases = {
      {uidId(0, 0), true, "uid=0 gid=0"},
      {uidId(1000, 1000), false, "uid=1000 gid=1000"},
      {sidId("S-1-5-18"), true, "sid=S-1-5-18 elevated=false"},
      {sidId("S-1-5-21-1", {"S-1-5-32-544"}), true, "sid=S-1-5-21-1 elevated=false"},
      {sidId("S-1-5-21-1", {}, true), true, "sid=S-1-5-21-1 elevated=true"},
      {sidId("S-1-5-21-1", {"S-1-5-32-545"}), false, "sid=S-1-5-21-1 elevated=false"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id.IsPrivileged(), c.privileged) << c.text;
    EXPECT_EQ(c.id.String(), c.text);
  }
}

ServiceSelf selfAs(uint32_t uid) {
  ServiceSelf s;
  s.own = uidId(uid, uid);
  s.pid = 4242;
  s.proof = std::string(64, 'a');
  return s;
}

TEST(Identity, CallerWithForwardingRules) {
  const Identity user = uidId(1000, 1000, 77);
  const Identity sameAsService = uidId(0, 0, 78);
  const Identity ownProcess = uidId(0, 0, 4242);
  const Metadata fwdGood = {{"x-veltrana-fwd", "1"}, {"x-veltrana-fwd-uid", "1001"},
                            {"x-veltrana-fwd-gid", "1002"}, {"x-veltrana-fwd-proof", std::string(64, 'a')}};
  Metadata fwdBad = fwdGood;
  fwdBad.erase("x-veltrana-fwd-proof");
  fwdBad.emplace("x-veltrana-fwd-proof", std::string(64, 'b'));
  Metadata dupKey = fwdGood;
  dupKey.emplace("x-veltrana-fwd-uid", "0");

  struct Case {
    std::string what;
    std::optional<Identity> transport;
    Metadata md;
    std::optional<uint32_t> callerUID;  // none: unidentified
  };
  const std::vector<Case> cases = {
      {"no transport identity", std::nullopt, {}, std::nullopt},
      {"plain caller", user, {}, 1000},
      {"forwarding from another account is ignored", user, fwdGood, 1000},
      {"same account with the proof", sameAsService, fwdGood, 1001},
      {"same account with a wrong proof", sameAsService, fwdBad, std::nullopt},
      {"own process without forwarding", ownProcess, {}, std::nullopt},
      {"own process with forwarding", ownProcess, fwdGood, 1001},
      {"a repeated single key", user, dupKey, std::nullopt},
  };
  const ServiceSelf self = selfAs(0);
  for (const auto& c : cases) {
    auto got = CallerIdentity(c.transport, c.md, self);
    ASSERT_EQ(got.has_value(), c.callerUID.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->UID, *c.callerUID) << c.what;
    }
  }
  auto fwd = CallerIdentity(sameAsService, fwdGood, self);
  ASSERT_TRUE(fwd);
  EXPECT_EQ(fwd->GID, 1002u);
}

TEST(Identity, UnprivilegedServiceAdmitsItsOwnAccount) {
  const ServiceSelf rootSvc = selfAs(0), userSvc = selfAs(1000);
  const Identity owner = uidId(1000), other = uidId(1001), root = uidId(0);
  EXPECT_FALSE(IsPrivilegedCaller(owner, rootSvc));
  EXPECT_TRUE(IsPrivilegedCaller(owner, userSvc));
  EXPECT_FALSE(IsPrivilegedCaller(other, userSvc));
  EXPECT_TRUE(IsPrivilegedCaller(root, userSvc));
}

// The error-info detail a refusal carries.
google::rpc::ErrorInfo infoOf(const Error& err) {
  auto st = FindRpcStatus(err);
  EXPECT_TRUE(st);
  google::rpc::Status full;
  EXPECT_TRUE(full.ParseFromString(st->details));
  google::rpc::ErrorInfo info;
  EXPECT_EQ(full.details_size(), 1);
  if (full.details_size() == 1) {
    EXPECT_TRUE(full.details(0).UnpackTo(&info));
  }
  return info;
}

TEST(Identity, GateRefusalsCarryGuidance) {
  const ServiceSelf rootSvc = selfAs(0), userSvc = selfAs(1000);
  EXPECT_TRUE(DenyPrivileged(uidId(0), rootSvc, "enabling the Veltrana SSH server", "x").has_value());

  auto denied = DenyPrivileged(uidId(1001), rootSvc, "enabling the Veltrana SSH server",
                               "sudo veltrana stop; sudo veltrana start --allow-server-ssh");
  ASSERT_FALSE(denied);
  auto st = FindRpcStatus(denied.error());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, RpcCode::PermissionDenied);
  EXPECT_EQ(st->message,
            "Enabling the Veltrana SSH server requires administrator privileges.\n\n"
            "sudo veltrana stop; sudo veltrana start --allow-server-ssh");
  auto info = infoOf(denied.error());
  EXPECT_EQ(info.reason(), "PRIVILEGE_REQUIRED");
  EXPECT_EQ(info.domain(), kErrorDomain);
  EXPECT_EQ(info.metadata().at("command"), "sudo veltrana stop; sudo veltrana start --allow-server-ssh");

  auto asUser = DenyPrivileged(uidId(1001), userSvc, "enabling the Veltrana SSH server",
                               "sudo veltrana stop; sudo veltrana start --allow-server-ssh");
  ASSERT_FALSE(asUser);
  EXPECT_EQ(infoOf(asUser.error()).metadata().at("summary"),
            "Enabling the Veltrana SSH server requires the user the daemon runs as (uid=1000 gid=1000).");
  EXPECT_EQ(infoOf(asUser.error()).metadata().at("command"), "veltrana stop; veltrana start --allow-server-ssh");

  auto unidentified = DenyPrivileged(std::nullopt, rootSvc, "enabling the Veltrana SSH server", "x");
  ASSERT_FALSE(unidentified);
  EXPECT_EQ(infoOf(unidentified.error()).metadata().at("command"),
            "veltrana agent install --daemon-addr npipe://veltrana");
}

TEST(Identity, SettingsChangeGate) {
  const ServiceSelf self = selfAs(0);
  const Identity user = uidId(1000);
  Config sshOn;
  sshOn.ManagementURL = profiles::ParseURL("Management URL", "https://ctl.example.com").value();
  Config sshOff = sshOn;
  sshOff.ServerSSHAllowed = false;
  struct Case {
    std::string what;
    std::optional<Config> current;
    std::string url;
    std::optional<bool> ssh;
    bool gated;
  };
  const std::vector<Case> cases = {
      {"ssh on for an identity without settings", std::nullopt, "", true, true},
      {"ssh on when off", sshOff, "", true, true},
      {"ssh on when already on", sshOn, "", true, false},
      {"ssh off", sshOn, "", false, false},
      {"same server with its default port", sshOn, "https://ctl.example.com:443", std::nullopt, false},
      {"another host", sshOn, "https://other.example.com", std::nullopt, true},
      {"another scheme", sshOn, "http://ctl.example.com", std::nullopt, true},
      {"url change with ssh off", sshOff, "https://other.example.com", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = RequirePrivilegeForConfigChange(user, self, c.current, c.url, c.ssh);
    EXPECT_EQ(!r.has_value(), c.gated) << c.what;
    EXPECT_TRUE(RequirePrivilegeForConfigChange(uidId(0), self, c.current, c.url, c.ssh)) << c.what;
  }
}

}  // namespace
}  // namespace vl::daemon
