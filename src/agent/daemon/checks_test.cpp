// The identity rules and the clean-up of an earlier run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "agent/daemon/daemon.h"

namespace vl::daemon {
namespace {

TEST(Checks, IdentityRules) {
  struct Case {
    std::string name, user, want;  // want empty: passes
  };
  // The long rows sit on both sides of each limit: a name of 128 characters passes and 129 fails,
  // a user of 255 passes and 256 fails. An empty user is accepted for "default" but refused for
  // "work".
  const std::vector<Case> cases = {
      {"", "", "an identity needs a name"},
      {"default", "", ""},
      {"default", "anyone", ""},
      {std::string(128, 'a'), "bob", ""},
      {std::string(129, 'a'), "bob", "the identity name is too long"},
      {"work.1", "bob", "an identity name can have letters, digits, - and _, and nothing else"},
      {"work", "", "a user name is required"},
      {"work", std::string(255, 'u'), ""},
      {"work", std::string(256, 'u'), "the user name is too long"},
      {"work", "bo\tb", "the user name has a control character in it"},
      {"work", "a/b", "the user name has a path separator in it"},
      {"work", "...", "that is not a user name"},
  };
  for (const auto& c : cases) {
    auto r = RefuseBadIdentity(c.name, c.user);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name.substr(0, 10) << "/" << c.user.substr(0, 10);
    } else {
      // An ASSERT rather than an EXPECT, because r.error() below may only be read when the result
      // holds an error.
      ASSERT_FALSE(r.has_value()) << c.want;
      auto st = FindRpcStatus(r.error());
      ASSERT_TRUE(st);
      EXPECT_EQ(st->code, RpcCode::InvalidArgument);
      EXPECT_EQ(st->message, c.want);
    }
  }
  // With no name the check returns before it looks at the user, so this passes although an empty
  // name is refused above.
  EXPECT_TRUE(RefuseBadRequestedIdentity(std::nullopt, std::nullopt));
  EXPECT_EQ(QuoteCut80(std::string(100, 'x')), "\"" + std::string(80, 'x') + "\"");
}

TEST(Checks, ResetAllStates) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vl-daemon-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  const std::string path = dir + "/state.json";

  // An empty path returns before a cleanup manager is built, so nothing is read or written.
  auto none = ResetAllStates(Context::Background(), "", nullptr);
  EXPECT_EQ(none.value, 0);
  EXPECT_FALSE(none.err);
  // Must run before the write below: here the folder exists but the state file does not, which
  // counts as nothing to clean.
  auto missing = ResetAllStates(Context::Background(), path, nullptr);
  EXPECT_EQ(missing.value, 0);
  // The streamed message is evaluated only when the expectation fails, so the empty optional is
  // not dereferenced on a pass.
  EXPECT_FALSE(missing.err) << missing.err->Message();

  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next call reads it.
  std::ofstream(path) << "not json";
  auto corrupt = ResetAllStates(Context::Background(), path, nullptr);
  ASSERT_TRUE(corrupt.err);
  // A count of 1 also shows that persisting the state after the failed cleanup added no second
  // error.
  EXPECT_TRUE(corrupt.err->Message().starts_with("1 step failed:\n\t* perform cleanup: ")) << corrupt.err->Message();
  bool movedAside = false;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    movedAside = movedAside || e.path().filename().string().starts_with("state.json.corrupted.");
  EXPECT_TRUE(movedAside);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vl::daemon
