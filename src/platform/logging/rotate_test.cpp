/*
 * Exercises the rotated log file against a real temporary folder, checking names, contents,
 * permission bits and pruning. A fake clock makes the time stamps in backup names predictable, and
 * waiting for the worker to go idle before looking at the folder keeps the checks from racing with
 * compression.
 */
#include "platform/logging/rotate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

namespace vl::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// zlib also reads files that are not compressed, so matching content alone does not prove
// compression; the tests check the ".gz" name as well.
std::string gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  if (gz == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n = 0;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// client-YYYY-MM-DDTHH-MM-SS.mmm.log.gz
bool isBackupName(std::string_view name) {
  constexpr std::string_view kShape = "client-dddd-dd-ddTdd-dd-dd.ddd.log.gz";
  if (name.size() != kShape.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (kShape[i] == 'd' ? !(name[i] >= '0' && name[i] <= '9') : name[i] != kShape[i]) return false;
  }
  return true;
}

// Lists everything except the live file, so a stray leftover would fail a test. The stamps have
// fixed width, which makes sorting by name put the oldest first.
std::vector<std::string> backups(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != "client.log") names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The process id and test name in the folder keep tests running in parallel apart.
class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vl-rotate-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "client.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string path_;
  // 2026-03-01T13:05:09.000Z
  FakeClock clock_{WallTime(1772370309s)};
};

// Only names are computed, so neither file is created and "/var/log/x" need not exist. The second
// path shows a name without an extension.
TEST_F(RotateTest, BackupName) {
  RotatedFile w(path_, {.maxBytes = 100}, clock_);
  EXPECT_EQ(w.backupName(WallTime(1772370309s + 123ms)), (dir_ / "client-2026-03-01T13-05-09.123.log").string());
  RotatedFile plain("/var/log/x/agent", {.maxBytes = 100}, clock_);
  EXPECT_EQ(plain.backupName(WallTime(1772370309s + 7ms)), "/var/log/x/agent-2026-03-01T13-05-09.007");
}

TEST_F(RotateTest, RotatesCompressesAndPrunes) {
  RotatedFile w(path_, {.maxBytes = 100}, clock_);
  std::vector<std::string> written;  // content of each finished file, oldest first
  std::string current;
  // 15 rotations: two 40-byte lines fit, the third starts a new file.
  for (int i = 0; i < 32; ++i) {
    const std::string line = fmt::format("line {:02d} {}\n", i, std::string(31, 'x'));
    ASSERT_EQ(line.size(), 40u);
    // Mirrors the size check in Write: 40 + 40 fits, 120 does not. The clock moves before the
    // write that rotates, so each backup gets its own stamp.
    if (current.size() + line.size() > 100) {
      written.push_back(current);
      current.clear();
      clock_.Advance(1500ms);
    }
    ASSERT_TRUE(w.Write(line).has_value());
    current += line;
    w.WaitIdle();
  }
  ASSERT_EQ(written.size(), 15u);
  EXPECT_EQ(readFile(path_), current);

  const auto names = backups(dir_);
  ASSERT_EQ(names.size(), 10u);
  for (const auto& n : names) EXPECT_TRUE(isBackupName(n)) << n;
  // The newest ten survive, each holding exactly what was written to it.
  for (size_t i = 0; i < names.size(); ++i) {
    // With 15 files written and 10 kept, names[0] pairs with written[5].
    EXPECT_EQ(gunzip(dir_ / names[i]), written[written.size() - names.size() + i]) << names[i];
  }
  // The last of 15 rotations happens 15 * 1.5 s = 22.5 s after 13:05:09.
  EXPECT_EQ(names.back(), "client-2026-03-01T13-05-31.500.log.gz");

  // Thirty days later every old file is past its age; only the new backup stays.
  clock_.Advance(24h * 30 + 1s);
  // 80 + 80 bytes forces a rotation. The cutoff is now 13:05:32.500 on March 1, one second after
  // the newest earlier backup.
  ASSERT_TRUE(w.Write(std::string(80, 'y')).has_value());
  w.WaitIdle();
  EXPECT_THAT(backups(dir_), ::testing::ElementsAre("client-2026-03-31T13-05-32.500.log.gz"));
}

TEST_F(RotateTest, RefusesOversizeWriteAndAppendsToExistingFile) {
  { std::ofstream(path_) << "earlier\n"; }
  ::chmod(path_.c_str(), 0640);
  RotatedFile w(path_, {.maxBytes = 20}, clock_);
  const auto r = w.Write(std::string(21, 'z'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "write length 21 exceeds maximum file size 20");
  // The 8 bytes already there count toward the limit: 8 + 5 = 13 fits into 20, while the 11 bytes
  // written next would make 24 and rotate.
  ASSERT_TRUE(w.Write("more\n").has_value());
  EXPECT_EQ(readFile(path_), "earlier\nmore\n");

  // The new file keeps the old file's permission bits.
  ASSERT_TRUE(w.Write("0123456789\n").has_value());
  w.WaitIdle();
  EXPECT_EQ(readFile(path_), "0123456789\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(backups(dir_).size(), 1u);
  EXPECT_EQ(gunzip(dir_ / backups(dir_)[0]), "earlier\nmore\n");
}

TEST_F(RotateTest, FullFileFoundAtStartIsRotatedFirst) {
  { std::ofstream(path_) << std::string(18, 'o'); }
  RotatedFile w(path_, {.maxBytes = 20}, clock_);
  // 18 + 4 exceeds 20, so the old file is moved away before anything is appended.
  ASSERT_TRUE(w.Write("abc\n").has_value());
  w.WaitIdle();
  EXPECT_EQ(readFile(path_), "abc\n");
  EXPECT_THAT(backups(dir_), ::testing::ElementsAre("client-2026-03-01T13-05-09.000.log.gz"));
}

TEST_F(RotateTest, ZeroLimitMeansTheDefault) {
  RotatedFile w(path_, {.maxBytes = 0}, clock_);
  // Taken literally, a limit of 0 would refuse this write as oversized.
  ASSERT_TRUE(w.Write(std::string(1024 * 1024, 'a')).has_value());
  EXPECT_EQ(fs::file_size(path_), 1024u * 1024u);
}

}  // namespace
}  // namespace vl::logging
