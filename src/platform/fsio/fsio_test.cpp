/*
 * Runs the file operations against real files in a fresh temporary folder per test and inspects
 * content, modes, owners and exact error texts. The before-rename hook gives the tests control at
 * the moment when the temporary file is complete but the target is still old, which is how
 * cancellation and a failed rename are staged. After such failures the tests look for both the old
 * content and the absence of temporary files.
 */
#include "platform/fsio/fsio.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/fsio/test_hooks.h"

namespace vl::fsio {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Owns one temporary folder per test; paths passed to path() are relative to it.
class FsioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "fsio_test.XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, so tmpl holds the real folder name
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // The hook outlives a test and may hold references to that test's locals, so it is cleared
    // even when an assertion ended the test early.
    testing::SetBeforeRenameHook(nullptr);
    fs::remove_all(root_);
  }

  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const std::string& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
  static struct stat statOf(const std::string& p) {
    // Zeroed so that a failed stat gives mode 0 and the caller's comparison fails too. EXPECT is
    // used because ASSERT cannot return from a function with a result.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
  }

  // Working files of the target's base name left in its folder.
  static std::vector<std::string> leftovers(const std::string& dir, const std::string& base) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      // Matches the writer's naming, a dot, digits and then the base name. The size check keeps
      // out a target whose own name begins with a dot.
      if (name.size() > base.size() && name.front() == '.' && name.ends_with(base)) out.push_back(name);
    }
    return out;
  }

  std::string root_;
};

TEST_F(FsioTest, WriteJsonCreatesFoldersAndWritesIndentedJson) {
  const mode_t old = ::umask(077);  // a narrow umask must not narrow the folders
  const std::string target = path("a/b/settings.json");
  const ordered_json value = {{"zeta", 1}, {"alpha", {1, 2}}, {"name", "x"}};
  auto r = WriteJson(Context::Background(), target, value);
  ::umask(old);
  // Asserted only after the umask is restored, because a failing ASSERT returns at once and would
  // leave 077 for later tests.
  ASSERT_TRUE(r) << r.error().Message();

  // With the umask at 077, mkdir alone would give 0750 & ~077 = 0700, so this passes only because
  // MkdirAll sets the mode afterwards.
  EXPECT_EQ(statOf(path("a")).st_mode & 07777, 0750u);
  EXPECT_EQ(statOf(path("a/b")).st_mode & 07777, 0750u);
  EXPECT_EQ(read(target),
            "{\n    \"zeta\": 1,\n    \"alpha\": [\n        1,\n        2\n    ],\n    \"name\": \"x\"\n}");
  EXPECT_TRUE(leftovers(path("a/b"), "settings.json").empty());

  auto back = ReadJson(target);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->dump(), value.dump());  // declaration order kept
}

TEST_F(FsioTest, RestrictedVariantsRestrictFolderAndFile) {
  using Writer = std::function<Result<void>(const std::string&)>;
  const Writer writers[] = {
      [](const std::string& p) {
        return WriteJsonWithRestrictedPermission(Context::Background(), p, {{"k", 1}});
      },
      [](const std::string& p) { return WriteBytesWithRestrictedPermission(Context::Background(), p, "bytes"); },
  };
  int i = 0;
  for (const Writer& w : writers) {
    SCOPED_TRACE(i);
    const std::string dir = path("state" + std::to_string(i++));
    // Starts wider than 0700, so the mode check below proves that an existing folder is restricted
    // too.
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    // As root, start from a folder owned by someone else.
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
    }

    auto r = w(dir + "/default.json");
    ASSERT_TRUE(r) << r.error().Message();
    const struct stat d = statOf(dir);
    EXPECT_EQ(d.st_mode & 07777, 0700u);
    EXPECT_EQ(d.st_uid, ::geteuid());
    EXPECT_EQ(d.st_gid, ::getegid());
    EXPECT_EQ(statOf(dir + "/default.json").st_mode & 07777, 0600u);
  }
}

TEST_F(FsioTest, EndedContextBeforeWriting) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();

  // WriteJson looks at the context before it makes the folder, so "new" must not appear.
  auto r = WriteJson(ctx, path("new/a.json"), {{"k", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "write json start: context canceled");
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_FALSE(fs::exists(path("new")));

  // This writer prepares its folder first and meets the context check only in replaceAtomically.
  // The folder therefore exists with mode 0700 but holds no file.
  r = WriteBytesWithRestrictedPermission(ctx, path("restricted/state.json"), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "write bytes start: context canceled");
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(statOf(path("restricted")).st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_empty(path("restricted")));
}

TEST_F(FsioTest, ContextEndingBeforeRenameKeepsOldFile) {
  const std::string target = path("state.json");
  for (bool bytes : {false, true}) {
    SCOPED_TRACE(bytes);
    write(target, "old");
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Cancels after the temporary file has been written and closed. Returning 0 reports no rename
    // failure, so the error can come only from the context check that follows.
    testing::SetBeforeRenameHook([&cancel](const std::string&) {
      cancel();
      return 0;
    });
    auto r = bytes ? WriteBytesWithRestrictedPermission(ctx, target, "new") : WriteJson(ctx, target, {{"k", 1}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "after temp file: context canceled");
    EXPECT_EQ(read(target), "old");
    EXPECT_TRUE(leftovers(root_, "state.json").empty());
  }
}

TEST_F(FsioTest, FailedRenameKeepsOldFile) {
  const std::string target = path("state.json");
  write(target, "old");
  std::string temp;
  // Keeps the random temporary name for the message check below, and returns EXDEV so that the
  // rename is refused without being tried.
  testing::SetBeforeRenameHook([&temp](const std::string& t) {
    temp = t;
    return EXDEV;
  });
  auto r = WriteJson(Context::Background(), target, {{"k", 1}});
  ASSERT_FALSE(r);
  ASSERT_TRUE(temp.starts_with(root_ + "/.") && temp.ends_with("state.json")) << temp;
  EXPECT_EQ(r.error().Message(),
            "move " + temp + " to " + target + ": rename " + temp + " " + target + ": invalid cross-device link");
  EXPECT_EQ(read(target), "old");
  EXPECT_TRUE(leftovers(root_, "state.json").empty());

  // A real failure: the target is a folder that is not empty.
  testing::SetBeforeRenameHook(nullptr);
  // A file cannot be renamed over a folder, so here the system itself refuses. The temporary name
  // is unknown without the hook, and only the start of the message is compared.
  ASSERT_TRUE(fs::create_directories(path("taken.json/inner")));
  r = WriteBytesWithRestrictedPermission(Context::Background(), path("taken.json"), "new");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("move " + root_ + "/.")) << r.error().Message();
  EXPECT_TRUE(leftovers(root_, "taken.json").empty());
  EXPECT_TRUE(fs::exists(path("taken.json/inner")));
}

TEST_F(FsioTest, ReadJsonErrors) {
  auto r = ReadJson(path("missing.json"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), std::errc::no_such_file_or_directory));
  EXPECT_EQ(r.error().Message(), "open " + path("missing.json") + ": no such file or directory");

  // Empty, cut off, not JSON at all, and valid JSON followed by extra text: parsing has to consume
  // the whole input.
  for (const char* bad : {"", "{\"a\": ", "not json", "{} trailing"}) {
    write(path("bad.json"), bad);
    r = ReadJson(path("bad.json"));
    EXPECT_FALSE(r) << bad;
  }

  r = ReadJson(root_);
  ASSERT_FALSE(r);
  // Opening a folder for reading succeeds; the error comes from the read that follows.
  EXPECT_TRUE(Is(r.error(), std::errc::is_a_directory));
}

TEST_F(FsioTest, RemoveJson) {
  EXPECT_TRUE(RemoveJson(path("missing.json")));

  write(path("a.json"), "{}");
  EXPECT_TRUE(RemoveJson(path("a.json")));
  EXPECT_FALSE(fs::exists(path("a.json")));

  // unlink and rmdir both refuse a folder with something in it, and the message must carry rmdir's
  // reason.
  ASSERT_TRUE(fs::create_directories(path("full.json/x")));
  auto r = RemoveJson(path("full.json"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "could not delete " + path("full.json") + ": remove " + path("full.json") + ": directory not empty");
}

TEST_F(FsioTest, ListFiles) {
  for (const char* name : {"b.json", "a.json", "c.txt", ".hidden.json", "ab.json"}) write(path(name), "{}");
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  };
  // Results are in byte order: '.' sorts before the letters, so ".hidden.json" comes first and
  // "a.json" precedes "ab.json".
  const Case cases[] = {
      {"*.json", {".hidden.json", "a.json", "ab.json", "b.json"}},
      {"?.json", {"a.json", "b.json"}},
      {"[!a]*", {".hidden.json", "b.json", "c.txt"}},
      {"a*", {"a.json", "ab.json"}},
      {"*.yaml", {}},
      {"c.txt", {"c.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto r = ListFiles(root_, c.pattern);
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<std::string> want;
    for (const auto& n : c.want) want.push_back(path(n));
    EXPECT_EQ(*r, want);
  }

  auto missing = ListFiles(path("nope"), "*.json");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  // An unclosed bracket, a backslash with nothing after it, and a named class without its ":]".
  for (const char* bad : {"[a.json", "a\\", "[[:alpha:.json"}) {
    auto r = ListFiles(root_, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "syntax error in pattern");
  }
}

}  // namespace
}  // namespace vl::fsio
