// The enrolment retry rule, the records an enrolment with a key leaves, the
// sign-in link shown to the user and the choice of tenant.
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/cli/internal.h"
#include "platform/core/text.h"
#include "platform/core/thread.h"
#include "platform/grpcstatus/grpcstatus.h"

namespace vl::cli {
namespace {

using namespace std::chrono_literals;

// Checks the parts of an enrolment that need no agent and no server: which errors are tried again,
// what a finished enrolment leaves in the profile, and what the user reads or types. The retry
// tests feed scripted answers to EnrollWithRetry while a second thread moves a fake clock, so no
// real backoff time is spent. The output tests write to temporary streams, rewind them and compare
// the whole text, so even a changed blank fails them. rpcError makes the status errors for the
// retry cases.
Error rpcError(grpc::StatusCode code, const std::string& msg = "refused") {
  return grpcstatus::ErrorOf(grpc::Status(code, msg));
}

TEST(EnrollRule, WhatIsRetried) {
  struct Case {
    std::string what;
    Error err;
    bool retried;
  };
  // Codes that judge the request itself end the retries, since sending it again would get the same
  // answer; connection trouble and server faults are tried again, and so is an error with no RPC
  // status. The wrapped row shows that the code is found beneath added context too.
  const std::vector<Case> cases = {
      {"no RPC status", Error("connection reset"), true},
      {"unavailable", rpcError(grpc::StatusCode::UNAVAILABLE), true},
      {"internal", rpcError(grpc::StatusCode::INTERNAL), true},
      {"deadline", rpcError(grpc::StatusCode::DEADLINE_EXCEEDED), true},
      {"failed precondition without a known refusal", rpcError(grpc::StatusCode::FAILED_PRECONDITION), true},
      {"invalid argument", rpcError(grpc::StatusCode::INVALID_ARGUMENT), false},
      {"permission denied", rpcError(grpc::StatusCode::PERMISSION_DENIED), false},
      {"not found", rpcError(grpc::StatusCode::NOT_FOUND), false},
      {"unimplemented", rpcError(grpc::StatusCode::UNIMPLEMENTED), false},
      {"cancelled by a stop of the agent", rpcError(grpc::StatusCode::CANCELLED), false},
      {"wrapped invalid argument", Wrap("enroll", rpcError(grpc::StatusCode::INVALID_ARGUMENT)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(EnrollRetried(c.err), c.retried) << c.what;
}

// Runs EnrollWithRetry on a fake clock that a helper thread moves on
// whenever the loop waits.
struct Driven {
  FakeClock clock;
  int calls = 0;
  // Blocks until the retry loop ends. Each scenario needs a new Driven, because the call count and
  // the clock's time carry over. The answer function gets the number of the call, from 1.
  Result<EnrollOutcome> Run(const std::function<Result<agentd::EnrollAnswer>(int)>& answer) {
    std::atomic<bool> done{false};
    std::thread mover([&] {
      while (!done) {
        // The 50 ms limit lets the thread look at done again when nothing waits on the clock; with
        // an endless wait the join could hang after the last call. Each step is 11 s, so three
        // steps make 33 s and pass the 30 s limit tested below.
        if (clock.AwaitPending(1, 50ms)) clock.Advance(11s);
      }
    });
    auto r = EnrollWithRetry([&] { return answer(++calls); }, clock);
    done = true;
    mover.join();
    return r;
  }
};

TEST(EnrollRule, RetriesUntilAnswerRefusalOrGivingUp) {
  {
    Driven d;
    auto r = d.Run([](int n) -> Result<agentd::EnrollAnswer> {
      if (n < 3) return Fail(rpcError(grpc::StatusCode::UNAVAILABLE));
      agentd::EnrollAnswer a;
      a.alreadyEnrolled = true;
      return a;
    });
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(d.calls, 3);
    EXPECT_TRUE(r->answer.alreadyEnrolled);
    EXPECT_FALSE(r->refused.has_value());
  }
  {
    Driven d;
    auto r = d.Run([](int) -> Result<agentd::EnrollAnswer> {
      return Fail(rpcError(grpc::StatusCode::INVALID_ARGUMENT, "the enrollment key is not a UUID"));
    });
    // A refusal comes back as a successful Result with refused set; the error side is for giving
    // up.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(d.calls, 1) << "a refusal is not retried";
    ASSERT_TRUE(r->refused.has_value());
    EXPECT_NE(r->refused->Message().find("not a UUID"), std::string::npos);
  }
  {
    Driven d;
    auto r = d.Run([](int) -> Result<agentd::EnrollAnswer> {
      return Fail(rpcError(grpc::StatusCode::UNAVAILABLE, "control server down"));
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_GT(d.calls, 2);
    EXPECT_LT(d.calls, 10) << "gives up once 30 s have passed";
    EXPECT_TRUE(r.error().Message().starts_with("sign-in kept failing and was given up: ")) << r.error().Message();
    EXPECT_NE(r.error().Message().find("control server down"), std::string::npos);
  }
}

TEST(EnrollRecords, KeyEnrolmentForgetsTheSavedAccountOnlyWhenFresh) {
  const std::string dir = (std::filesystem::temp_directory_path() / ("vl-enroll-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(dir);
  profiles::ProfileManager m(dir);
  // SetActiveProfileState below writes to the active profile, so this one has to be active for
  // saved() to read the same record.
  ASSERT_TRUE(m.SwitchProfile("work").has_value());
  auto saved = [&] {
    auto s = m.GetProfileState("work");
    return s ? s->Email : std::string();
  };
  struct Case {
    std::string what, key;
    bool already, signIn, kept;
  };
  const std::vector<Case> cases = {
      {"no key", "", false, false, true},
      {"already enrolled", "k", true, false, true},
      {"sign-in required", "k", false, true, true},
      {"fresh enrolment with a key", "k", false, false, false},
  };
  for (const auto& c : cases) {
    // Saved anew for each row, so that no row depends on what the one before it removed.
    ASSERT_TRUE(m.SetActiveProfileState({"a@example.com"}).has_value());
    agentd::EnrollAnswer answer;
    answer.alreadyEnrolled = c.already;
    answer.signInRequired = c.signIn;
    ForgetAccountOfKeyEnrollment(m, "work", c.key, answer);
    EXPECT_EQ(saved() == "a@example.com", c.kept) << c.what;
  }
  std::filesystem::remove_all(dir);

  std::FILE* out = std::tmpfile();
  PrintAlreadySignedIn(out, true);
  std::rewind(out);
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), out));
  std::fclose(out);
  EXPECT_EQ(text,
            "This device is already signed in. To use a different account, run: veltrana logout\n"
            "The enrollment key was not used because this device is already signed in.\n");
}

// Returns at most 8192 bytes of what was written to f. The rewind is needed because the position
// stands at the end after writing, and a C stream needs a reposition between a write and a read.
std::string readAll(std::FILE* f) {
  std::rewind(f);
  std::string text(8192, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), f));
  return text;
}

TEST(SignInLink, CodeLineBrowserAndHint) {
  const std::string hint = EnrollmentKeyHint();
  struct Case {
    std::string what, link, code;
    bool noBrowser, opens;
    std::string shown;
    bool opened;
  };
  // The code is printed apart only when the link does not hold it: the first row shows the link
  // alone, the second adds AB-CD. The hint about keys appears in the row where opening the browser
  // fails. In the last row the escape byte comes out as the four characters \x1b, so the terminal
  // shows it instead of obeying it.
  const std::vector<Case> cases = {
      {"code in the link", "https://idp/activate?user_code=AB-CD", "AB-CD", false, true,
       "Finish signing in with the browser window that is opening.\nIf none appears, go to this address "
       "instead:\n\nhttps://idp/activate?user_code=AB-CD \n\n",
       true},
      {"code to type", "https://idp/activate", "AB-CD", true, true,
       "Go to this address to sign in:\n\nhttps://idp/activate then type the code AB-CD when the page asks for "
       "it.\n\n",
       false},
      {"no browser to open", "https://idp/a", "", false, false,
       "Finish signing in with the browser window that is opening.\nIf none appears, go to this address "
       "instead:\n\nhttps://idp/a \n\n" +
           hint + "\n",
       true},
      {"controls from the network are escaped", "https://idp/\x1b[2Jx", "", true, true,
       "Go to this address to sign in:\n\nhttps://idp/\\x1b[2Jx \n\n", false},
  };
  for (const auto& c : cases) {
    std::FILE* out = std::tmpfile();
    bool opened = false;
    OpenURL(out, c.link, c.code, c.noBrowser, [&](const std::string& link) -> Result<void> {
      opened = true;
      EXPECT_EQ(link, c.link);
      if (!c.opens) return Fail("no browser");
      return {};
    });
    EXPECT_EQ(readAll(out), c.shown) << c.what;
    EXPECT_EQ(opened, c.opened) << c.what;
    std::fclose(out);
  }
  EXPECT_TRUE(hint.starts_with("\nYou can also enroll with an enrollment key, see:\n\nhttps://")) << hint;
  EXPECT_TRUE(hint.ends_with("/en/manage/enrollment-keys/")) << hint;
}

TEST(TenantChoice, ByNumberFromOneLine) {
  // The second tenant has no name: the menu shows its id instead, while the result keeps the empty
  // name, hence "t2/" in the first row.
  const std::vector<agentd::Tenant> tenants = {{"t1", "One"}, {"t2", ""}, {"t3", "Three"}};
  struct Case {
    std::string input;
    std::string result;  // "id/name" or the error
  };
  // Choices count from 1, so with three tenants 0 and 4 lie just outside. Blanks around the number
  // are dropped. The line needs its newline: a lone 1 at the end of the input is reported as EOF,
  // not taken as a choice.
  const std::vector<Case> cases = {
      {"2\n", "t2/"},
      {" 3 \n", "t3/Three"},
      {"0\n", "invalid tenant selection \"0\""},
      {"4\n", "invalid tenant selection \"4\""},
      {"two\n", "invalid tenant selection \"two\""},
      {"\n", "invalid tenant selection \"\""},
      {"", "reading tenant selection: EOF"},
      {"1", "reading tenant selection: EOF"},
  };
  for (const auto& c : cases) {
    std::FILE* out = std::tmpfile();
    std::FILE* in = std::tmpfile();
    std::fputs(c.input.c_str(), in);
    std::rewind(in);
    auto r = ChooseAvailableTenant(out, in, tenants);
    EXPECT_EQ(r ? r->first + "/" + r->second : r.error().Message(), c.result) << Quote(c.input);
    EXPECT_EQ(readAll(out),
              "You belong to multiple tenants. Select the one to enroll this device into:\n  1) One\n  2) t2\n  3) "
              "Three\nEnter choice: ");
    std::fclose(out);
    std::fclose(in);
  }

  std::FILE* out = std::tmpfile();
  auto one = ChooseAvailableTenant(out, stdin, {tenants[0]});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->first, "t1");
  EXPECT_EQ(readAll(out), "") << "one tenant is taken without a question";
  std::fclose(out);
}

}  // namespace
}  // namespace vl::cli
