// The plain runner end to end with a real process, and the unit file's
// quoting.
#include "os/service/service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace vl::service {
namespace {

// The steps form one sequence on a single registration, so each check relies on the state the step
// before it left. The service is `sleep 1000`, which would outlast the test by far, so a process
// that is gone was ended by the manager and did not finish by itself.
TEST(PlainRunner, InstallStartRestartStopRemove) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vl-svc-XXXXXX").string();
  // mkdtemp replaces the X's in place, which is why `tmpl` is a mutable string passed through
  // data().
  const std::string dir = mkdtemp(tmpl.data());
  auto m = NewPlain(dir + "/services");
  Config c{"Test", "Veltrana", "test service", "/bin/sleep", {"1000"}, {{"A", "1"}}, true};

  // Asked before anything is installed. The message is compared as well as the sentinel, so Query
  // may not wrap extra text around it.
  auto missing = m->Query("Test");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotInstalled));
  EXPECT_EQ(missing.error().Message(), "the service is not installed");

  ASSERT_TRUE(m->Install(c));
  auto again = m->Install(c);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "service Test already exists");
  EXPECT_EQ(m->Query("Test").value(), Status::Stopped);
  EXPECT_NE(m->BootNote(c).find("/bin/sleep 1000"), std::string::npos);

  // Reads the pid file afresh at every call, because Restart leaves a different number there. A
  // missing or empty file gives 0.
  auto pidOf = [&] {
    std::ifstream f(dir + "/services/Test.pid");
    long pid = 0;
    f >> pid;
    return pid;
  };
  ASSERT_TRUE(m->Start("Test"));
  EXPECT_EQ(m->Query("Test").value(), Status::Running);
  const long first = pidOf();
  ASSERT_TRUE(m->Restart("Test"));
  EXPECT_EQ(m->Query("Test").value(), Status::Running);
  EXPECT_NE(pidOf(), first);
  const long second = pidOf();
  ASSERT_TRUE(m->Stop("Test"));
  EXPECT_EQ(m->Query("Test").value(), Status::Stopped);
  // Signal 0 delivers nothing and only tests whether the pid exists. A zombie would still be
  // found, so Stop has to return after the process has ended and been reaped, not just after
  // signalling it.
  EXPECT_NE(kill(static_cast<pid_t>(second), 0), 0) << "the process is gone";

  ASSERT_TRUE(m->Start("Test"));
  const long third = pidOf();
  ASSERT_TRUE(m->Uninstall("Test"));  // stops it too
  EXPECT_NE(kill(static_cast<pid_t>(third), 0), 0);
  // Once removed, the name is an error for Start but an ordinary answer for Exists, which succeeds
  // with false.
  EXPECT_TRUE(Is(m->Start("Test").error(), ErrNotInstalled));
  EXPECT_FALSE(m->Exists("Test").value());
  std::filesystem::remove_all(dir);
}

// systemd expands % specifiers and, in ExecStart, $ variables, so both characters are doubled to
// stay literal: `a%b` becomes `a%%b` and `x$y` becomes `x$$y`. Blanks and quotes need surrounding
// quotes, which for a variable enclose the whole assignment, as in "K=two words".
TEST(UnitFile, QuotesWhatSystemdWouldReadOtherwise) {
  Config c{"Test", "Veltrana", "runs it", "/opt/v l/veltrana", {"--log-file", "/var/log/a%b.log", "x$y", "q\"z"},
           {{"K", "two words"}, {"P", "50%"}}, true};
  // The whole text is compared, so the order of keys is fixed too. K comes before P because
  // EnvVars is a sorted map, and the Restart lines belong to the final `true` of the config.
  EXPECT_EQ(UnitFile(c).value(),
            "[Unit]\nDescription=Veltrana: runs it\nWants=network-online.target\nAfter=network-online.target\n"
            "StartLimitIntervalSec=10\n\n[Service]\nType=simple\n"
            "ExecStart=\"/opt/v l/veltrana\" --log-file /var/log/a%%b.log x$$y \"q\\\"z\"\n"
            "Environment=\"K=two words\"\nEnvironment=P=50%%\nLimitNOFILE=1048576\nRestart=on-failure\n"
            "RestartSec=1\n\n[Install]\nWantedBy=multi-user.target\n");
  EXPECT_EQ(UnitName("Test"), "test.service");
}

// Text that would add a line to the unit, and names that would leave the
// unit or registration folder, are refused before anything is written.
TEST(UnitFile, RefusesControlCharactersAndNamesThatAreNoFileName) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vl-svc-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  // Valid as it stands, so a refusal can come only from the one field a case changes.
  const Config good{"Test", "Veltrana", "runs it", "/bin/sleep", {"1000"}, {{"A", "1"}}, false};
  const struct {
    const char* what;
    std::function<void(Config&)> change;
    // Empty where only the refusal and its equal wording across UnitFile and both back ends are
    // checked.
    std::string error;
  } cases[] = {
      {"CR in an environment value", [](Config& c) { c.EnvVars["A"] = "1\rExecStartPre=/bin/evil"; },
       "the service's environment variable \"A=1\\rExecStartPre=/bin/evil\" holds a control character"},
      {"LF in an argument", [](Config& c) { c.Arguments = {"--log-file", "/tmp/a\nb"}; },
       "the service's argument \"/tmp/a\\nb\" holds a control character"},
      {"escape in the description", [](Config& c) { c.Description = "x\x1b[31m"; },
       "the service's description \"x\\x1b[31m\" holds a control character"},
      {"name leaving the folder", [](Config& c) { c.Name = "../x"; },
       "invalid service name \"../x\": use up to 64 letters, digits, '-', '_' and '.', starting with a letter or "
       "digit"},
      {"name with a slash", [](Config& c) { c.Name = "a/b"; }, ""},
      {"empty name", [](Config& c) { c.Name = ""; }, ""},
      {"hidden name", [](Config& c) { c.Name = ".x"; }, ""},
  };
  auto systemd = NewSystemd(dir + "/units");
  auto plain = NewPlain(dir + "/plain");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Config c = good;
    tc.change(c);
    auto unit = UnitFile(c);
    ASSERT_FALSE(unit);
    if (!tc.error.empty()) {
      EXPECT_EQ(unit.error().Message(), tc.error);
    }
    EXPECT_EQ(plain->Install(c).error().Message(), unit.error().Message());
    // The systemd back end fails before it calls systemctl.
    EXPECT_EQ(systemd->Install(c).error().Message(), unit.error().Message());
  }
  // These calls take a bare name and have to check it as well. The expectations test the Result,
  // not the bool inside: for a bad name Exists must fail, not answer false.
  for (const char* name : {"../x", "a/b", ""}) {
    EXPECT_FALSE(plain->Start(name));
    EXPECT_FALSE(plain->Exists(name));
    EXPECT_FALSE(systemd->Query(name));
    EXPECT_FALSE(systemd->Exists(name));
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/units"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/plain"));
  // Seen from either back end's folder, "../x" lands in `dir` itself, so a registration that
  // escaped would show up here.
  EXPECT_FALSE(std::filesystem::exists(dir + "/x.json"));
  EXPECT_TRUE(CheckName("veltrana-2.test_a"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vl::service
