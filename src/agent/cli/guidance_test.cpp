// Guidance texts chosen from the reasons attached to refusals.
#include <gtest/gtest.h>

#include "agent/cli/internal.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "os/service/service.h"

namespace vl::cli {
namespace {

// Builds an error the way a gRPC refusal carries it: an ErrorInfo packed into the details of a
// google.rpc.Status, whose serialized bytes become the third field of the Rpc error. The code and
// message are set both inside that status and beside it, so the functions under test see the same
// values whichever they read.
Error withDetail(RpcCode code, const std::string& msg, const std::string& reason, const std::string& domain,
                 std::map<std::string, std::string> md) {
  google::rpc::Status full;
  full.set_code(static_cast<int>(code));
  full.set_message(msg);
  google::rpc::ErrorInfo info;
  info.set_reason(reason);
  info.set_domain(domain);
  for (auto& [k, v] : md) (*info.mutable_metadata())[k] = v;
  full.add_details()->PackFrom(info);
  return Error::Rpc({code, msg, full.SerializeAsString()});
}

// The same reason can mean something else under another domain, so the tests name the domain
// explicitly: kAgent for refusals made by the local agent, kControl for those in the control
// domain.
const std::string kAgent(agentd::kErrorDomain);
const std::string kControl = "control.veltrana.dev";

// Runs one table through DaemonCallError. A PRIVILEGE_REQUIRED reason in the agent's domain turns
// into text to show as it stands; other Rpc errors get the operation name and the rpc code in
// front.
TEST(Guidance, DaemonCallErrorPicksPrivilegeTextOrPrefixes) {
  struct Case {
    std::string what;
    Error err;
    std::string want;
  };
  // The command goes on its own line, indented by four spaces, after an empty line and with a
  // newline at the end. Without a command the text is the summary alone, with no newline, so "S"
  // stays "S". The "other domain" row has the same reason and summary and still falls to the
  // prefixed form. The last row shows that guidance is recognised through a Wrap and drops the
  // "inner" prefix.
  const std::vector<Case> cases = {
      {"summary and command",
       withDetail(RpcCode::PermissionDenied, "x", "PRIVILEGE_REQUIRED", kAgent,
                  {{"summary", "Enabling X requires administrator privileges."}, {"command", "sudo veltrana start"}}),
       "Enabling X requires administrator privileges.\n\n    sudo veltrana start\n"},
      {"empty summary takes the trimmed message",
       withDetail(RpcCode::PermissionDenied, "  denied  ", "PRIVILEGE_REQUIRED", kAgent, {{"command", "cmd"}}),
       "denied\n\n    cmd\n"},
      {"no command", withDetail(RpcCode::PermissionDenied, "m", "PRIVILEGE_REQUIRED", kAgent, {{"summary", "S"}}),
       "S"},
      {"other domain", withDetail(RpcCode::PermissionDenied, "m", "PRIVILEGE_REQUIRED", "else", {{"summary", "S"}}),
       "set: rpc error: code = PermissionDenied desc = m"},
      {"guidance passes unchanged", Wrap("inner", GuidanceError("Read this.")), "Read this."},
  };
  // The row's label is printed on a mismatch, since every row shares this one line.
  for (const auto& c : cases) EXPECT_EQ(DaemonCallError("set", c.err).Message(), c.want) << c.what;
}

TEST(Guidance, ApprovalTexts) {
  // The time has an offset and the text shows UTC: 15:07 at +01:00 becomes 14:07 UTC on the same
  // day. The message "m" must not appear, because the text is built from the metadata.
  auto tooMany = withDetail(RpcCode::FailedPrecondition, "m", "TOO_MANY_DEVICE_REQUESTS", kControl,
                            {{"retry_at", "2026-03-05T15:07:00+01:00"}, {"organization_name", "Acme"}});
  EXPECT_EQ(ApprovalRefusalText(tooMany).value(),
            "This device has sent 5 requests to Acme in the last 24 hours. You can send a new request after "
            "5 Mar 2026 14:07 UTC.");
  // "soon" cannot be read as a time and no organization name is given, so the text falls back to
  // the message that came with the refusal.
  auto unreadable = withDetail(RpcCode::FailedPrecondition, "slow down", "TOO_MANY_DEVICE_REQUESTS", kControl,
                               {{"retry_at", "soon"}});
  EXPECT_EQ(ApprovalRefusalText(unreadable).value(), "slow down");
  // The metadata is empty, so the 3 in the expected text comes from the text function and not from
  // the refusal.
  auto awaiting = withDetail(RpcCode::FailedPrecondition, "m", "TOO_MANY_AWAITING_DEVICES", kControl, {});
  EXPECT_EQ(ApprovalRefusalText(awaiting).value(),
            "You already have 3 devices awaiting approval in your organization. Ask an Owner, Admin or Network Admin "
            "to review them, or sign out on one of them.");
  // Both metadata values end up in the text: the organization in the first sentence and the reason
  // on a line of its own.
  auto rejected = withDetail(RpcCode::PermissionDenied, "m", "DEVICE_REJECTED", kControl,
                             {{"organization_name", "Acme"}, {"rejection_reason", "unknown laptop"}});
  EXPECT_EQ(ApprovalRefusalText(rejected).value(),
            "This device wasn't approved: an Owner, Admin or Network Admin of Acme rejected it, so it was removed.\n"
            "Reason: unknown laptop\n"
            "If this was a mistake, run veltrana enroll again to ask for approval again.");
  // An empty reason drops the whole "Reason:" line instead of leaving it blank.
  EXPECT_EQ(NotApprovedText("Acme", "").find("Reason"), std::string::npos);
  // An error without attached details gives no value, which lets a caller tell "no approval text
  // applies" from an empty text.
  EXPECT_FALSE(ApprovalRefusalText(Error("plain")).has_value());
}

// Checks which text SignInFailure and UpCallError pick. Both show known reasons without an
// operation prefix.
TEST(Guidance, SignInAndStartSelection) {
  auto copied = withDetail(RpcCode::PermissionDenied, "copied from another machine", "COPIED_STATE", kAgent, {});
  auto signIn = SignInFailure("sign in", copied, "default");
  EXPECT_TRUE(IsGuidance(signIn));
  EXPECT_EQ(signIn.Message(), "copied from another machine");
  // This refusal has no detail bytes, so the choice can rest only on the code and the message
  // "user is blocked".
  EXPECT_EQ(SignInFailure("sign in", Error::Rpc({RpcCode::PermissionDenied, "user is blocked", {}}), "").Message(),
            "Your account is blocked in this organization, so this device cannot connect to it. Contact your "
            "organization's administrator.");
  // Only the command block is compared, so the sentences before it can change without breaking the
  // test. The order matters to the reader: log out first, then enroll.
  auto owned = withDetail(RpcCode::PermissionDenied, "m", "DEVICE_OWNED_BY_OTHER_ACCOUNT", kControl, {});
  EXPECT_NE(SignInFailure("sign in", owned, "x").Message().find("\n\n    veltrana logout\n    veltrana enroll\n"),
            std::string::npos);
  // The spaces around the message are trimmed for a known reason. The plain error below has no
  // reason and gets the "start the connection" prefix instead.
  auto conflict = withDetail(RpcCode::FailedPrecondition, " gateway in range ", "LOCAL_NETWORK_CONFLICT", kAgent, {});
  EXPECT_EQ(UpCallError(conflict).Message(), "gateway in range");
  EXPECT_EQ(UpCallError(Error("boom")).Message(), "start the connection: boom");
}

TEST(Guidance, ApprovalNoteLength) {
  // 200 is the last accepted length and 201 the first refused one. The message quotes the measured
  // length, so it must agree with what the check counted.
  EXPECT_TRUE(CheckApprovalNote(std::string(200, 'a')));
  auto tooLong = CheckApprovalNote(std::string(201, 'a'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Message(), "the --approval-note value has 201 characters; it can have at most 200");
  // The raw text has 2 + 199 + 3 = 204 characters, yet it passes: white space at both ends does
  // not count towards the limit.
  EXPECT_TRUE(CheckApprovalNote("  " + std::string(199, 'a') + "  \n"));
  // Four bytes count as 3, because a carriage return followed by a newline is one line break.
  EXPECT_EQ(ApprovalNoteLength("a\r\nb"), 3);
  EXPECT_EQ(ApprovalNoteLength("\xc3\xa9t\xc3\xa9"), 3);  // two-byte letters count once
  // The prefix length is cut off; an address without one comes back unchanged.
  EXPECT_EQ(TunnelIP("100.64.0.7/16"), "100.64.0.7");
  EXPECT_EQ(TunnelIP("100.64.0.7"), "100.64.0.7");
}

TEST(Guidance, ServiceEnvEntries) {
  // Covers four rules at once: an empty entry is skipped, spaces around an entry are accepted, the
  // value starts after the first "=" (so "B=x=y" gives "x=y"), and the later of two entries with
  // one key wins, which makes A "2".
  auto ok = ParseServiceEnvVars({"", " A = 1 ", "B=x=y", "A=2"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("A"), "2");
  EXPECT_EQ(ok->at("B"), "x=y");
  EXPECT_EQ(ParseServiceEnvVars({"NOEQ"}).error().Message(),
            "invalid environment variable format: NOEQ (expected KEY=VALUE)");
  // The key is judged after trimming, so a single space counts as empty. The message quotes the
  // entry untrimmed, hence the two spaces after "in:".
  EXPECT_EQ(ParseServiceEnvVars({" =v"}).error().Message(), "empty environment variable key in:  =v");
}

}  // namespace
}  // namespace vl::cli

namespace vl::cli {
namespace {

// Stands in for the system's service manager. Exists gives the answer set at construction, which
// can be true, false or an error, and the name asked for is recorded. The operations that would
// act on a service fail with "not used", so a rule that went beyond asking would get an error.
class FakeServices final : public service::Manager {
 public:
  explicit FakeServices(Result<bool> answer) : answer_(std::move(answer)) {}
  Result<bool> Exists(const std::string& name) override {
    asked.push_back(name);
    return answer_;
  }
  std::string Kind() const override { return "fake"; }
  Result<void> Install(const service::Config&) override { return Fail("not used"); }
  Result<void> Uninstall(const std::string&) override { return Fail("not used"); }
  Result<void> Start(const std::string&) override { return Fail("not used"); }
  Result<void> Stop(const std::string&) override { return Fail("not used"); }
  Result<void> Restart(const std::string&) override { return Fail("not used"); }
  Result<service::Status> Query(const std::string&) override { return Fail("not used"); }
  std::string BootNote(const service::Config&) const override { return {}; }
  std::vector<std::string> asked;

 private:
  Result<bool> answer_;
};

// Covers the three rules for a machine that may have the desktop app: where to dial, what to say
// when dialing fails, and whether to refuse a command.
TEST(Guidance, DesktopAppRule) {
  const std::string refusal =
      "the Veltrana desktop app is installed on this machine. Use the app, or remove it before using the command "
      "line agent";
  // The three possible outcomes of the query: the service exists, it does not, or the manager
  // could not tell.
  FakeServices installed(true), absent(false), broken(Fail("no service manager"));

  // Beside the app the dial moves to the protected socket, which is absent here.
  auto moved = DialAddrBesideDesktopApp(installed, "npipe://vl-test-none");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Message(), refusal);
  // The first name asked for is the service whose presence stands for the installed app.
  EXPECT_EQ(installed.asked.front(), "VeltranaTunnel");
  // A unix address is kept even beside the app, unlike the pipe address above.
  EXPECT_EQ(DialAddrBesideDesktopApp(installed, "unix:///tmp/a.sock").value(), "unix:///tmp/a.sock");
  EXPECT_EQ(DialAddrBesideDesktopApp(absent, "npipe://vl-test-none").value(), "npipe://vl-test-none");
  // A failed query counts as "not installed" here, so dialing goes ahead with the given address.
  // RefuseBesideDesktopApp below takes the opposite side and refuses when it cannot tell.
  EXPECT_EQ(DialAddrBesideDesktopApp(broken, "npipe://vl-test-none").value(), "npipe://vl-test-none");

  // Beside the app the hint replaces the dial error completely, because advice to install the
  // agent would be wrong there. In the next check the query fails, so the dial error is kept and
  // the install steps follow it.
  EXPECT_EQ(DaemonNotRunningHint(installed, Error("x")).Message(), refusal);
  EXPECT_EQ(DaemonNotRunningHint(broken, Error("dial failed")).Message(),
            "cannot reach the Veltrana agent: dial failed\nIf it is not running, install and start it with:\n"
            "veltrana agent install\nveltrana agent start\n");

  // The second argument is placed in the sentence after "before", so it has to be a verb form such
  // as "installing" or "using".
  EXPECT_EQ(RefuseBesideDesktopApp(installed, "installing").error().Message(),
            "the Veltrana desktop app is installed on this machine. Use the app, or remove it before installing the "
            "command line agent");
  EXPECT_EQ(RefuseBesideDesktopApp(broken, "using").error().Message(),
            "could not check whether the Veltrana desktop app is installed: no service manager");
  EXPECT_TRUE(RefuseBesideDesktopApp(absent, "using"));
}

}  // namespace
}  // namespace vl::cli
