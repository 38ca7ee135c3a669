// The agent group's service commands through the systemd back end, with a
// stand-in `systemctl` on PATH that records its calls and a unit folder under
// a temporary root, so the real /etc is never touched.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "agent/cli/testing/run_cli.h"
#include "os/service/service.h"

namespace vl::cli {
namespace {

using clitest::Ran;

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// Answers is-active from the last start, stop or restart.
constexpr const char* kStandIn = R"(#!/bin/sh
echo "$*" >> "$(dirname "$0")/../calls"
state="$(dirname "$0")/../state"
case "$1" in
  start|restart) echo active > "$state" ;;
  stop) echo inactive > "$state" ;;
  is-active) s=$(cat "$state" 2>/dev/null || echo inactive); echo "$s"; [ "$s" = active ] ;;
esac
)";

// Gives each test its own folder, PATH and service manager, so no registration or state passes
// from one test to another.
class ServiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in the buffer it is given, hence a string that can be written to.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vl-svccmd-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir_ + "/bin");
    std::ofstream(dir_ + "/bin/systemctl") << kStandIn;
    // A file made by ofstream has no execute bit, and the PATH lookup needs one. The temporary
    // stream above is closed by the end of its statement, so the script is complete here.
    chmod((dir_ + "/bin/systemctl").c_str(), 0755);
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir_ + "/bin:" + oldPath_).c_str(), 1);
    // Values from the shell that runs the tests would otherwise be bound onto the flags and change
    // the units compared below.
    for (const char* v : {"VL_DAEMON_ADDR", "VELTRANA_DAEMON_ADDR", "VL_LOG_FILE", "VL_LOG_LEVEL", "VL_SERVICE",
                          "VL_MANAGEMENT_URL"})
      unsetenv(v);
    const std::string units = unitDir();
    // The path is captured by value, so the hook does not depend on the fixture object.
    deps_.services = [units] { return service::NewSystemd(units); };
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  std::string unitDir() const { return dir_ + "/etc/systemd/system"; }
  Ran Run(std::vector<std::string> args) {
    args.insert(args.begin(), "agent");
    return clitest::RunCLI(std::move(args), deps_, dir_);
  }
  // The calls since the last look.
  std::string Calls() {
    // Removing the log after reading makes each look cover only the commands since the one before.
    // With no call made in between, the result is empty.
    std::string c = readFile(dir_ + "/calls");
    std::filesystem::remove(dir_ + "/calls");
    return c;
  }
  static std::string errorLine(const Ran& r) {
    // Takes the text from "Error: " to the end of its line, leaving out log lines around it.
    // Without a newline the count is larger than what is left, and substr stops at the end of the
    // string.
    const size_t at = r.err.find("Error: ");
    return at == std::string::npos ? "" : r.err.substr(at, r.err.find('\n', at) - at);
  }

  std::string dir_, oldPath_;
  Deps deps_;
};

TEST_F(ServiceCommands, InstallInfoStartRestartStopRemove) {
  // The values are picked for their edge cases: a space in the socket path, two log destinations,
  // spaces around a key and its value, a second '=' in a value, and a percent sign.
  Ran in = Run({"install", "--daemon-addr", "unix:///run/veltrana/agent sock", "--management-url",
                "https://control.example.com:443", "--log-file", "/var/log/veltrana/client.log", "--log-file",
                "console", "--service-env", " A = 1 ,B=x=y", "--service-env", "PCT=50%"});
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(in.out, "Veltrana service has been installed\n");
  EXPECT_EQ(Calls(), "daemon-reload\nenable veltrana.service\n");

  std::string unit = readFile(unitDir() + "/veltrana.service");
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // The 10 is the length of "ExecStart=", so the program's path must follow it directly. This has
  // to hold before the replace, which would throw if the path were not found.
  ASSERT_EQ(unit.find(exe), unit.find("ExecStart=") + 10) << unit;
  // The unit names the running test binary, whose path differs between builds, so a fixed mark
  // takes its place.
  unit.replace(unit.find(exe), exe.size(), "@EXE@");
  // The address is quoted because of its space, and 50% becomes 50%% because systemd reads a
  // single percent sign as the start of a specifier.
  EXPECT_EQ(unit,
            "[Unit]\n"
            "Description=Veltrana: Keeps this device connected to your Veltrana private network\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "StartLimitIntervalSec=10\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=@EXE@ agent serve --log-level info --daemon-addr \"unix:///run/veltrana/agent sock\" "
            "--management-url https://control.example.com:443 --log-file /var/log/veltrana/client.log --log-file "
            "console\n"
            "Environment=A=1\n"
            "Environment=B=x=y\n"
            "Environment=PCT=50%%\n"
            "LimitNOFILE=1048576\n"
            "Restart=on-failure\n"
            "RestartSec=1\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");

  // systemd's own reading of the unit, where its tools are installed.
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") == 0) {
    const std::string cmd = "systemd-analyze verify '" + unitDir() + "/veltrana.service' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof(buf), p)) out += buf;
    // pclose gives the command's wait status, which is 0 only for a clean exit; the collected
    // output explains a failure.
    EXPECT_EQ(pclose(p), 0) << out;
  }

  struct Step {
    std::string command;
    std::string out;
    std::string calls;
  };
  // Each step builds on the one before. The first info finds no state file, so the script answers
  // inactive; start then writes active, which the second info reads.
  const std::vector<Step> steps = {
      {"info", "Agent service: Stopped\n", "is-active veltrana.service\n"},
      {"start", "The agent service is running.\n", "start veltrana.service\n"},
      {"info", "Agent service: Running\n", "is-active veltrana.service\n"},
      {"restart", "The agent service was restarted.\n", "restart veltrana.service\n"},
      {"stop", "The agent service is stopped.\n", "stop veltrana.service\n"},
      {"remove", "Veltrana service has been removed\n", "disable veltrana.service\ndaemon-reload\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.command);
    // The control commands open the process log, so they are given the console as its destination.
    Ran r = Run({s.command, "--log-file", "console"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(Calls(), s.calls);
  }
  EXPECT_FALSE(std::filesystem::exists(unitDir() + "/veltrana.service"));
  Ran gone = Run({"info", "--log-file", "console"});
  EXPECT_EQ(gone.status, 1);
  // Info wraps the query's error itself, so the text is "get service status" and not the
  // sentinel's "failed to get service status".
  EXPECT_EQ(errorLine(gone), "Error: get service status: the service is not installed");
}

TEST_F(ServiceCommands, RefusalsAndOtherNames) {
  ASSERT_EQ(Run({"install", "--service", "Test"}).status, 0);
  // The name is lowered for the unit file: Test becomes test.service.
  EXPECT_TRUE(std::filesystem::exists(unitDir() + "/test.service"));
  EXPECT_EQ(readFile(unitDir() + "/test.service").find("Test"), std::string::npos) << "the name is no argument";
  // The default address as this platform's socket, not as a Windows pipe.
  EXPECT_NE(readFile(unitDir() + "/test.service").find(" --daemon-addr unix:///run/veltrana/veltrana.sock "),
            std::string::npos)
      << readFile(unitDir() + "/test.service");
  Calls();

  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string error;
  };
  // Only Test is installed here. The cases without --service use the default name, and since each
  // install among them fails, the last two still find no such service.
  const std::vector<Case> cases = {
      {{"install", "--service", "Test"}, "", "Error: install service: service Test already exists"},
      {{"install", "--service-env", "A"},
       "",
       "Error: create service config: parse service environment variables: invalid environment variable format: A "
       "(expected KEY=VALUE)"},
      {{"install", "--service-env", "=1"},
       "",
       "Error: create service config: parse service environment variables: empty environment variable key in: =1"},
      // A CR would end a line of the unit; the name becomes a file name.
      {{"install", "--service-env", "A=1\rExecStartPre=/bin/false"},
       "",
       "Error: install service: the service's environment variable \"A=1\\rExecStartPre=/bin/false\" holds a "
       "control character"},
      {{"install", "--log-file", "/tmp/a\rb.log"},
       "",
       "Error: install service: the service's argument \"/tmp/a\\rb.log\" holds a control character"},
      {{"install", "--service", "../x"},
       "",
       "Error: install service: invalid service name \"../x\": use up to 64 letters, digits, '-', '_' and '.', "
       "starting with a letter or digit"},
      {{"start", "--service", "../x", "--log-file", "console"},
       "",
       "Error: start service: invalid service name \"../x\": use up to 64 letters, digits, '-', '_' and '.', "
       "starting with a letter or digit"},
      {{"reconfigure"},
       "Removing the current service setup...\n",
       "Error: uninstall existing service: the service is not installed"},
      {{"start", "--log-file", "console"}, "", "Error: start service: the service is not installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Ran r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    // Reconfigure prints its first progress line before it fails; the other cases fail with
    // nothing on stdout.
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(errorLine(r), c.error);
  }

  // A running service comes back running with the new settings.
  ASSERT_EQ(Run({"start", "--service", "Test", "--log-file", "console"}).status, 0);
  // Drops the calls made so far, so that the list below holds those of reconfigure alone.
  Calls();
  // The start above left the state active, so reconfigure takes its path through stop and start.
  Ran re = Run({"reconfigure", "--service", "Test", "--log-level", "debug"});
  ASSERT_EQ(re.status, 0) << re.err;
  EXPECT_EQ(re.out,
            "Stopping Veltrana service...\nRemoving the current service setup...\nInstalling the service with the new "
            "settings...\nStarting Veltrana service...\nVeltrana service has been reconfigured and started\n");
  // The two reloads in a row are the end of the uninstall and the beginning of the install.
  EXPECT_EQ(Calls(),
            "is-active test.service\nstop test.service\ndisable test.service\ndaemon-reload\ndaemon-reload\nenable "
            "test.service\nstart test.service\n");
  // The new level in the unit shows that it was written again and not just restarted.
  EXPECT_NE(readFile(unitDir() + "/test.service").find("--log-level debug"), std::string::npos);
}

}  // namespace
}  // namespace vl::cli
