// The texts of `logout`: the plan from the dry run, the warning, the
// question and the report of the real run.
#include <gtest/gtest.h>

#include <cstdio>

#include "agent/cli/internal.h"

namespace vl::cli {
namespace {

using Outcome = agentd::LogoutOutcome;

// Only the outcome is required. The empty defaults stand for names that are not known, which the
// texts must cover with wording such as "your organization" or "unknown".
agentd::LogoutEnrollment item(Outcome o, std::string org = "", std::string device = "") {
  agentd::LogoutEnrollment e;
  e.outcome = o;
  e.tenantName = std::move(org);
  e.deviceName = std::move(device);
  return e;
}

// Builds on item(), so the outcome is Refused and the device name stays empty. The reason is a
// code that selects a fixed sentence, the message is the wording used for codes without one, and
// the detail ends up on a line of its own after the organization's name.
agentd::LogoutEnrollment refused(std::string reason, std::string org = "", std::string message = "",
                                 std::string detail = "") {
  agentd::LogoutEnrollment e = item(Outcome::Refused, std::move(org));
  e.refusalReason = std::move(reason);
  e.message = std::move(message);
  e.refusalDetail = std::move(detail);
  return e;
}

// What `f` writes to a stream.
template <typename F>
std::string written(F f) {
  // The temporary file is open for both writing and reading, so the text can be read back through
  // the handle that `f` wrote to.
  std::FILE* out = std::tmpfile();
  f(out);
  std::fflush(out);
  // A stream must be flushed or repositioned between writing and reading. Without going back to
  // the start, the first read would already hit the end and the text would come out empty.
  std::rewind(out);
  std::string text;
  // `c` is an int so that EOF stays distinct from each byte value, 0xFF included.
  for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
  std::fclose(out);
  return text;
}

// Shared by the plan and the report tests, which expect the same sentence before and during the
// real run.
const std::string kUnreachable =
    "Cannot reach the Veltrana control plane. Try again, or add --force to sign out here anyway; the device then "
    "stays in the admin console until an administrator removes it.";

TEST(LogoutText, PlanFailures) {
  using L = std::vector<agentd::LogoutEnrollment>;
  // Ends without "Nothing was changed." because that sentence comes from the argument given to
  // PlanLogout; the case below adds it ahead of the detail line.
  const std::string linked =
      "This device is part of a network setup, as a connector, as a member of a routing group or for ingress ports, "
      "so it cannot be signed out. An administrator has to take it out of the network first.";
  struct Case {
    std::string what;
    L list;
    bool force;
    std::string text;  // empty: no failure
  };
  // Force does not override a refusal: the second case sets it and still fails. Equal sentences
  // are merged into one, and the closing sentence follows a single sentence on the same line but
  // moves to its own line after several. The message " no way " is expected trimmed, capitalized
  // and with a full stop, while an empty message gives the general refusal. Force turns
  // unreachable and unsupported entries into local ones, yet an unspecified outcome fails even
  // then.
  const std::vector<Case> cases = {
      {"not allowed, named", {refused("SIGN_OUT_NOT_ALLOWED", "Acme")}, false,
       "Your organization (Acme) does not allow members to sign out of a device. Ask an administrator to remove "
       "this device. Nothing was changed."},
      {"same sentence twice", {refused("SIGN_OUT_NOT_ALLOWED"), refused("SIGN_OUT_NOT_ALLOWED")}, true,
       "Your organization does not allow members to sign out of a device. Ask an administrator to remove this "
       "device. Nothing was changed."},
      {"linked with a detail", {refused("DEVICE_LINKED_TO_NETWORK", "Acme", "", "This device serves ingress ports.")},
       false, linked + " Nothing was changed.\nAcme: This device serves ingress ports."},
      {"other reason, two sentences", {refused("X", "", " no way "), refused("Y", "", "")}, false,
       "No way.\nVeltrana refused to sign this device out.\nNothing was changed."},
      {"unreachable wins over unsupported",
       {item(Outcome::Unsupported), item(Outcome::Unreachable)}, false, kUnreachable},
      {"unsupported",
       {item(Outcome::Unsupported)}, false,
       "This Veltrana server does not support signing out yet. Add --force to sign out here anyway; the device then "
       "stays in the admin console until an administrator removes it."},
      {"forced", {item(Outcome::Unreachable), item(Outcome::Unsupported)}, true, ""},
      {"unknown outcome", {item(Outcome::Unspecified)}, true,
       "the Veltrana agent gave an answer this command does not understand. Update veltrana and try again"},
  };
  for (const Case& c : cases) {
    auto plan = PlanLogout(c.list, c.force, "Nothing was changed.");
    if (c.text.empty()) {
      ASSERT_TRUE(plan) << c.what;
      // The size is fixed at 2 because "forced" is the only case without a failure text and it has
      // two entries. Another successful case with a different number of entries would need its own
      // expected count.
      EXPECT_EQ(plan->local.size(), 2u) << c.what;
      continue;
    }
    // error() may only be read on a failed result, so this has to be an ASSERT. It also ends the
    // whole test, leaving the later cases unchecked.
    ASSERT_FALSE(plan) << c.what;
    EXPECT_EQ(plan.error().Message(), c.text) << c.what;
  }
  // An empty list is a success with a flag set, not an error.
  auto none = PlanLogout({}, false, "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->nothingSignedIn);
}

TEST(LogoutText, Warning) {
  // The plan is filled in by hand instead of coming from PlanLogout, so a failure here points to
  // the wording alone.
  LogoutPlan one;
  one.remove = {item(Outcome::WouldRemove, "Acme", "laptop")};
  EXPECT_EQ(LogoutWarning(one),
            "Sign out of Veltrana?\n\n"
            "This deletes this device from your organization:\n\n"
            "  Device        laptop\n  Organization  Acme\n\n"
            "The device loses its address and access straight away and disappears from the\nadmin console. To use it "
            "again, sign in with \"veltrana enroll\"; any account works.\n\n");
  LogoutPlan mixed;
  mixed.remove = {item(Outcome::WouldRemove, "Acme", "laptop")};
  // One local entry is enough to switch the closing paragraph from "The device" to "The devices
  // that are deleted" and to add the second block. It has no names, so both rows show "unknown".
  mixed.local = {item(Outcome::LocalOnly)};
  EXPECT_EQ(LogoutWarning(mixed),
            "Sign out of Veltrana?\n\n"
            "This deletes this device from your organization:\n\n"
            "  Device        laptop\n  Organization  Acme\n\n"
            "The control plane cannot remove these, so they are only signed out here:\n\n"
            "  Device        unknown\n  Organization  unknown\n\n"
            "The devices that are deleted lose their address and access straight away and disappear\nfrom the admin "
            "console. The others stay listed there until an administrator removes\nthem. To use this machine again, "
            "sign in with \"veltrana enroll\"; any account works.\n\n");
}

TEST(LogoutText, Confirm) {
  // Case and surrounding blanks are ignored, and a last line without a newline still counts. The
  // match covers the whole word, so "yess" is a no, as are an empty line and the end of input.
  const std::vector<std::pair<std::string, bool>> answers = {
      {"Y\n", true}, {"  yes \n", true}, {"yes", true}, {"n\n", false}, {"\n", false}, {"", false}, {"yess\n", false}};
  for (const auto& [typed, yes] : answers) {
    std::FILE* in = std::tmpfile();
    std::fputs(typed.c_str(), in);
    std::rewind(in);
    bool got = false;
    // written() returns only the text, so the answer leaves the lambda through the captured `got`.
    const std::string shown = written([&](std::FILE* out) { got = ConfirmLogout(out, in); });
    std::fclose(in);
    EXPECT_EQ(got, yes) << typed;
    // With no input at all, nobody pressed Enter, so the prompt has to end its own line. For the
    // other answers the expected text stops right after the question.
    EXPECT_EQ(shown, typed.empty() ? "Continue? [y/N] \n" : "Continue? [y/N] ") << typed;
  }
}

TEST(LogoutText, Report) {
  using L = std::vector<agentd::LogoutEnrollment>;
  // `out` and `err` are checked independently, since a run that fails halfway both prints what it
  // did and returns an error.
  struct Case {
    std::string what;
    L list;
    bool stopped;     // the connection was stopped
    std::string out;  // printed
    std::string err;  // empty: no failure
  };
  // Four removals give three names because the repeated "C" is listed once. In "refused after one
  // removed", A is reported as signed out, while B and the untouched C, still at WouldRemove, are
  // named as signed in. When nothing was removed, `stopped` decides between "Nothing was changed."
  // and the hint to run "veltrana start".
  const std::vector<Case> cases = {
      {"three removed",
       {item(Outcome::Removed, "A"), item(Outcome::Removed, "B"),
        item(Outcome::Removed, "C"), item(Outcome::Removed, "C")},
       true, "Signed out. This device was deleted from A, B and C.\nRun \"veltrana enroll\" to sign in again.\n", ""},
      {"removed and local",
       {item(Outcome::Removed), item(Outcome::LocalOnly, "B")}, true,
       "Signed out. This device was deleted from your organization.\nFor B it was signed out here only. It stays "
       "listed in the admin console until an administrator removes it.\nRun \"veltrana enroll\" to sign in again.\n",
       ""},
      {"never registered", {item(Outcome::NotRegistered)}, true,
       "Signed out. This device was no longer registered with an organization, so nothing was deleted.\nRun "
       "\"veltrana enroll\" to sign in again.\n",
       ""},
      {"refused after one removed",
       {item(Outcome::Removed, "A"), refused("SIGN_OUT_NOT_ALLOWED", "B"),
        item(Outcome::WouldRemove, "C")},
       true, "Signed out of A.\n",
       "Your organization (B) does not allow members to sign out of a device. Ask an administrator to remove this "
       "device.\nStill signed in: B, C. Run \"veltrana logout\" again to finish."},
      {"refused first, identity not in use", {refused("SIGN_OUT_NOT_ALLOWED", "B")}, false, "",
       "Your organization (B) does not allow members to sign out of a device. Ask an administrator to remove this "
       "device. Nothing was changed."},
      // The agent stopped the connection before the refusal: the text must
      // not claim that nothing changed.
      {"refused first, connection stopped", {refused("SIGN_OUT_NOT_ALLOWED", "B")}, true, "",
       "Your organization (B) does not allow members to sign out of a device. Ask an administrator to remove this "
       "device. Nothing was signed out, but the connection was stopped: run \"veltrana start\" to connect again."},
      {"unreachable first, connection stopped", {item(Outcome::Unreachable)}, true, "",
       kUnreachable + "\nNothing was signed out, but the connection was stopped: run \"veltrana start\" to connect "
                      "again."},
  };
  for (const Case& c : cases) {
    Result<void> r;
    const std::string out = written([&](std::FILE* f) { r = ReportLogout(f, c.list, false, c.stopped); });
    EXPECT_EQ(out, c.out) << c.what;
    if (c.err.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << c.what << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Message(), c.err) << c.what;
    }
  }
}

TEST(LogoutText, PlainText) {
  // Only the escape byte of the color sequence goes; the printable "[31m" stays. The bytes C2 85
  // encode the control character U+0085 and must disappear together.
  EXPECT_EQ(LogoutPlainText("Ac\nme\t\x1b[31m\xc2\x85!"), "Acme[31m!");
  // Guards against filtering byte by byte: the two bytes of "ü" are both above 0x7F but form a
  // printable character.
  EXPECT_EQ(LogoutPlainText("Zürich"), "Zürich");
  // Empty names are skipped and repeats merged, so three entries leave one. The second argument is
  // returned when the list is empty.
  EXPECT_EQ(LogoutNameList({"", "a", "a"}, "x"), "a");
  EXPECT_EQ(LogoutNameList({}, "the others"), "the others");
}

}  // namespace
}  // namespace vl::cli
