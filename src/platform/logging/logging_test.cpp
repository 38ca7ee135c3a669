// Tests of the process logger. Each test runs in its own process under
// ctest; within one process they run one after another and restore the
// environment they change.
#include "platform/logging/logging.h"

#include <fcntl.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/logging/internal.h"

namespace vl::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fixture's clock gives 13:05:09Z and its zone is one hour east, hence this expected start of
// a text line.
constexpr std::string_view kTime = "time=2026-03-01T14:05:09+01:00";

// A file that cannot be opened reads as empty text, so a missing log shows up as a failed
// comparison rather than an exception.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Redirects standard error into a file while it lives.
class StderrCapture {
 public:
  // Swaps the descriptor itself, so output written to descriptor 2 by any route is caught; saved_
  // holds the old target for Stop.
  StderrCapture() {
    char name[] = "/tmp/vl-stderr-XXXXXX";
    // mkstemp fills in the XXXXXX in place, so name must be a writable array and path_ is copied
    // only afterwards.
    fd_ = ::mkstemp(name);
    path_ = name;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() { Stop(); }
  // Puts standard error back, then reads the file and removes it. Later calls, including the one
  // from the destructor, find saved_ at -1 and return the kept text.
  std::string Stop() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      ::close(fd_);
      saved_ = -1;
      text_ = readFile(path_);
      ::unlink(path_.c_str());
    }
    return text_;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
  std::string text_;
};

class LoggingTest : public ::testing::Test {
 protected:
  // Clears the variables that steer time zone, layout, size and RPC verbosity, so the machine's
  // own settings cannot change a result, then starts each test from a reset logger.
  void SetUp() override {
    for (const char* name : {"TZ", "VL_LOG_LAYOUT", "VELTRANA_LOG_FORMAT", "VL_LOG_FILE_MB", "VELTRANA_LOG_MAX_SIZE_MB",
                             "GRPC_VERBOSITY", "GRPC_VERBOSITY_LEVEL"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("TZ", "XYZ-1", 1);
    ::tzset();
    dir_ = fs::temp_directory_path() / ("vl-logging-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The order matters: Reset also clears the clock, so the fake one is set after it.
    detail::Reset();
    detail::SetClock(&clock_);
  }
  void TearDown() override {
    // The logger holds a bare pointer to clock_, which dies with the fixture; Reset drops it
    // first.
    detail::Reset();
    for (const auto& [name, v] : saved_) {
      if (v)
        ::setenv(name.c_str(), v->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    ::tzset();
    fs::remove_all(dir_);
  }

  fs::path dir_;
  // 2026-03-01T13:05:09Z
  FakeClock clock_{WallTime(1772370309s)};

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LoggingTest, ParseLevel) {
  struct Case {
    std::string name;
    std::optional<Level> want;
  };
  for (const Case& c : std::vector<Case>{{"warning", Level::Warn},
                                         {"WARNING", Level::Warn},
                                         {"Warn", Level::Warn},
                                         {"PANIC", Level::Panic},
                                         {"trace", Level::Trace},
                                         {"Info", Level::Info},
                                         {"", std::nullopt},
                                         {"info ", std::nullopt},
                                         {"verbose", std::nullopt}}) {
    const auto got = ParseLevel(c.name);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
    }
  }
}

TEST_F(LoggingTest, InitLogSelectsOutputsAndLayout) {
  const std::string file = (dir_ / "a.log").string();
  struct Case {
    std::vector<std::string> outputs;
    std::optional<std::string> layoutVar;
    std::vector<std::string> wantOutputs;
    detail::Layout wantLayout;
  };
  // The syslog output wins over json in the variable. With syslog alone no writer is made, so the
  // console set by Reset remains, while an empty list removes it. JSON in capitals falls back to
  // text because the value is compared exactly.
  for (const Case& c : std::vector<Case>{
           {{"console", "syslog"}, "json", {"console"}, detail::Layout::Syslog},
           {{"syslog"}, std::nullopt, {"console"}, detail::Layout::Syslog},
           {{file, "console"}, std::nullopt, {file, "console"}, detail::Layout::Text},
           {{"console", file}, std::nullopt, {"console", file}, detail::Layout::Text},
           {{"console"}, "JSON", {"console"}, detail::Layout::Text},
           {{"console"}, "json", {"console"}, detail::Layout::JSON},
           {{"console"}, "syslog", {"console"}, detail::Layout::Syslog},
           {{}, std::nullopt, {}, detail::Layout::Text},
       }) {
    // Without this the outputs of one case would carry over into a case that makes no writer.
    detail::Reset();
    if (c.layoutVar)
      ::setenv("VL_LOG_LAYOUT", c.layoutVar->c_str(), 1);
    else
      ::unsetenv("VL_LOG_LAYOUT");
    ASSERT_TRUE(InitLog("info", c.outputs).has_value());
    EXPECT_EQ(detail::CurrentOutputNames(), c.wantOutputs) << ::testing::PrintToString(c.outputs);
    EXPECT_EQ(detail::CurrentLayout(), c.wantLayout) << ::testing::PrintToString(c.outputs);
  }

  // Outputs without a writer keep the ones set before.
  ::unsetenv("VL_LOG_LAYOUT");
  ASSERT_TRUE(InitLog("info", {file}).has_value());
  // Neither entry makes a writer, so the file from the call above stays, while the level still
  // changes to debug.
  ASSERT_TRUE(InitLog("debug", {"syslog", ""}).has_value());
  EXPECT_EQ(detail::CurrentOutputNames(), std::vector<std::string>{file});
  EXPECT_EQ(GetLevel(), Level::Debug);

  EXPECT_EQ(FindFirstLogPath({"", "console", "syslog", file, "b.log"}), file);
  EXPECT_EQ(FindFirstLogPath({"console", "syslog"}), "");
}

TEST_F(LoggingTest, InitLogProblemsGoToTheOldOutput) {
  // The logger starts on standard error, so both complaints must appear there: the first call
  // fails before changing anything, and the second warns before its new outputs are installed.
  StderrCapture capture;
  const auto bad = InitLog("loud", {(dir_ / "never.log").string()});
  ASSERT_TRUE(InitLog("info", {"", "console"}).has_value());
  const std::string err = capture.Stop();

  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "not a valid log level: \"loud\"");
  EXPECT_FALSE(fs::exists(dir_ / "never.log"));  // nothing else changed
  // The message's own quotes are escaped once by the text layout and once more by this literal,
  // which is why three backslashes stand before a quote that has one in the line.
  EXPECT_NE(err.find(std::string(kTime) +
                     " level=error comp=platform/logging msg=\"invalid log level \\\"loud\\\": not a valid log level: "
                     "\\\"loud\\\"\"\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(std::string(kTime) + " level=warn comp=platform/logging msg=\"log path \\\"\\\" is empty\"\n"),
            std::string::npos)
      << err;
}

TEST_F(LoggingTest, LinesGoToEveryOutputInOwnerOnlyFiles) {
  const fs::path file = dir_ / "logs" / "nested" / "client.log";
  StderrCapture capture;
  ASSERT_TRUE(InitLog("warning", {file.string(), "console"}).has_value());
  WithField("peer", "abc").WithError(vl::Error("dial: refused")).Warn("the tunnel is down {}", 7);
  Info("not at warn level");
  const std::string err = capture.Stop();

  const std::string want =
      std::string(kTime) +
      " level=warn comp=platform/logging error=\"dial: refused\" peer=abc msg=\"the tunnel is down 7\"\n";
  EXPECT_EQ(readFile(file), want);
  EXPECT_EQ(err, want);

  struct stat st {};
  for (const fs::path& d : {dir_ / "logs", dir_ / "logs" / "nested"}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // JSON layout: our own caller as recorded, relative to the source root.
  ::setenv("VL_LOG_LAYOUT", "json", 1);
  ASSERT_TRUE(InitLog("info", {file.string()}).has_value());
  // The logging call must stay on the line directly after this one, since its expected position is
  // computed from here.
  const int jsonLine = __LINE__ + 1;
  WithField("level", int64_t{3}).Info("json");
  // The same path reuses its writer and the file is appended to, so the text line from above is
  // skipped to reach the JSON object.
  std::string text = readFile(file).substr(want.size());
  ASSERT_FALSE(text.empty());
  const auto obj = nlohmann::json::parse(text);
  EXPECT_EQ(obj["file"], fmt::format("platform/logging/logging_test.cpp:{}", jsonLine));
  EXPECT_EQ(obj["source"], fmt::format("platform/logging/logging_test.cpp:{}", jsonLine));
  EXPECT_EQ(obj["fields.level"], 3);
  EXPECT_EQ(obj["level"], "info");
  EXPECT_EQ(obj["time"], "2026-03-01T14:05:09+01:00");
  EXPECT_NE(obj["func"].get<std::string>().find("TestBody"), std::string::npos);
}

TEST_F(LoggingTest, LogFileSizeFromEnvironment) {
  struct Case {
    std::optional<std::string> shortVar;
    std::optional<std::string> longVar;
    int64_t want;
    std::string line;  // expected message, "" for none
  };
  // A variable that is set but empty counts as set: the short name then hides the long one's 40,
  // and the empty text is rejected in favour of 15. The last case has too many digits for 64 bits
  // and is reported as out of range.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, 15, ""},
           {"40", std::nullopt, 40, "log files rotate at 40 MB"},
           {std::nullopt, "40", 40, "log files rotate at 40 MB"},
           {"abc", std::nullopt, 15, "log size abc is not a whole number of MB: invalid syntax"},
           {"", "40", 15, "log size  is not a whole number of MB: invalid syntax"},
           {"0", std::nullopt, 15, "log size 0 is not a whole number of MB: value out of range"},
           {"-3", std::nullopt, 15, "log size -3 is not a whole number of MB: value out of range"},
           {"99999999999999999999", std::nullopt, 15,
            "log size 99999999999999999999 is not a whole number of MB: value out of range"},
       }) {
    if (c.shortVar)
      ::setenv("VL_LOG_FILE_MB", c.shortVar->c_str(), 1);
    else
      ::unsetenv("VL_LOG_FILE_MB");
    if (c.longVar)
      ::setenv("VELTRANA_LOG_MAX_SIZE_MB", c.longVar->c_str(), 1);
    else
      ::unsetenv("VELTRANA_LOG_MAX_SIZE_MB");
    StderrCapture capture;
    EXPECT_EQ(detail::getLogMaxSize(), c.want);
    const std::string err = capture.Stop();
    if (c.line.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find("msg=\"" + c.line + "\""), std::string::npos) << err;
    }
  }
}

TEST_F(LoggingTest, WriteFormattedPassesBatchesUnchanged) {
  const fs::path file = dir_ / "f.log";
  ASSERT_TRUE(InitLog("info", {file.string()}).has_value());
  WriteFormatted("first line\nsecond line\n");
  Info("after");
  EXPECT_EQ(readFile(file),
            "first line\nsecond line\n" + std::string(kTime) + " level=info comp=platform/logging msg=\"after\"\n");
}

TEST_F(LoggingTest, RPCLibraryLinesBecomeInfoEntries) {
  struct Case {
    std::optional<std::string> severity;
    std::optional<std::string> verbosity;
    bool info;
    bool debug;
  };
  int round = 0;
  // Only the exact text info lowers the threshold; INFO and debug leave just the errors. A level
  // that is not a number counts as 0, so x passes info lines but no debug lines.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, false, false},
           {"info", std::nullopt, true, false},
           {"INFO", std::nullopt, false, false},
           {"debug", std::nullopt, false, false},
           {"info", "2", true, true},
           {"info", "x", true, false},
       }) {
    if (c.severity)
      ::setenv("GRPC_VERBOSITY", c.severity->c_str(), 1);
    else
      ::unsetenv("GRPC_VERBOSITY");
    if (c.verbosity)
      ::setenv("GRPC_VERBOSITY_LEVEL", c.verbosity->c_str(), 1);
    else
      ::unsetenv("GRPC_VERBOSITY_LEVEL");
    // A fresh file per case: the process keeps one writer per path.
    const fs::path file = dir_ / fmt::format("grpc-{}.log", ++round);
    // The variables are read inside InitLog, so they have to be set before it. At trace level the
    // logger's own filter drops nothing, which leaves the RPC severity to decide.
    ASSERT_TRUE(InitLog("trace", {file.string()}).has_value());

    // The error goes first because the check below takes the file's first line to be its entry.
    gpr_log(GPR_ERROR, "connection %d failed", 4);
    gpr_log(GPR_INFO, "an info line");
    gpr_log(GPR_DEBUG, "a debug line");

    const std::string text = readFile(file);
    // The library's own file, outside our source root: folder and file name.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              fmt::format("{} level=info comp=logging msg=\"connection 4 failed\"\n", kTime));
    EXPECT_EQ(text.find("an info line") != std::string::npos, c.info) << text;
    EXPECT_EQ(text.find("a debug line") != std::string::npos, c.debug) << text;
  }
}

TEST_F(LoggingTest, ConcurrentLinesNeverInterleave) {
  const fs::path file = dir_ / "c.log";
  ASSERT_TRUE(InitLog("info", {file.string()}).has_value());
  {
    // The jthreads join when this block ends, so all lines are written before the file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        // This makes about 150 KB in all, far below the 15 MB limit, so no rotation moves lines
        // out of the file.
        for (int i = 0; i < 200; ++i) WithField("t", int64_t{t}).Info("line {} {}", i, std::string(100, 'x'));
      });
    }
  }
  std::istringstream in(readFile(file));
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    // A torn or mixed line would break the fixed start or the closing quote after the 100 letters;
    // the count of 4 times 200 catches lost ones.
    ASSERT_TRUE(line.starts_with(std::string(kTime) + " level=info comp=platform/logging t=")) << line;
    ASSERT_TRUE(line.ends_with(std::string(100, 'x') + "\"")) << line;
  }
  EXPECT_EQ(lines, 800);
}

TEST_F(LoggingTest, FatalLogsAndExits) {
  // EXPECT_EXIT runs the call in a child process and matches the pattern anywhere in its standard
  // error, where Reset left the logger writing.
  EXPECT_EXIT(WithField("step", "start").Fatal("cannot go on: {}", "no state folder"), ::testing::ExitedWithCode(1),
              "level=fatal comp=platform/logging step=start msg=\"cannot go on: no state folder\"");
}

}  // namespace
}  // namespace vl::logging
