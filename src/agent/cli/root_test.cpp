// The environment binding of the root's persistent flags: a present
// variable wins over the command line, lists append or replace.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>

#include "agent/cli/internal.h"
#include "platform/core/text.h"

namespace vl::cli {
namespace {

// One run: `args` follow "veltrana stop", `env` is set before the parse, and `check` looks at the
// tree once the variables are bound.
struct EnvCase {
  std::string what;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::function<void(const Tree&)> check;
};

TEST(RootFlags, EnvironmentPrecedence) {
  // Has to name each variable that a case sets. All of them are cleared before every case, so a
  // name missing here would carry its value into the next one.
  const std::vector<std::string> vars = {"VL_DAEMON_ADDR", "VELTRANA_DAEMON_ADDR", "VL_ENROLLMENT_KEY",
                                         "VELTRANA_ENROLLMENT_KEY", "VL_SETUP_KEY", "VL_LOG_FILE",
                                         "VL_ANONYMIZE"};
  const std::vector<EnvCase> cases = {
      {"VL_ wins over the command line", {"--daemon-addr", "unix:///b"}, {{"VL_DAEMON_ADDR", "unix:///a"}},
       [](const Tree& t) { EXPECT_EQ(t.flags.daemonAddr, "unix:///a"); }},
      {"the long prefix alone", {}, {{"VELTRANA_DAEMON_ADDR", "unix:///c"}},
       [](const Tree& t) { EXPECT_EQ(t.flags.daemonAddr, "unix:///c"); }},
      {"VL_ before VELTRANA_", {}, {{"VELTRANA_DAEMON_ADDR", "unix:///c"}, {"VL_DAEMON_ADDR", "unix:///a"}},
       [](const Tree& t) { EXPECT_EQ(t.flags.daemonAddr, "unix:///a"); }},
      {"former name", {}, {{"VL_SETUP_KEY", "old"}},
       [](const Tree& t) {
         EXPECT_EQ(t.flags.enrollmentKey, "old");
         EXPECT_TRUE(t.Changed("enrollment-key"));
       }},
      {"current name before the former", {}, {{"VL_SETUP_KEY", "old"}, {"VL_ENROLLMENT_KEY", "new"}},
       [](const Tree& t) { EXPECT_EQ(t.flags.enrollmentKey, "new"); }},
      {"list appended to the given entries", {"--log-file", "b.log"}, {{"VL_LOG_FILE", "a.log,console"}},
       [](const Tree& t) { EXPECT_EQ(t.flags.logFile, (std::vector<std::string>{"b.log", "a.log", "console"})); }},
      {"list replaces the default", {}, {{"VL_LOG_FILE", "a.log,console"}},
       [](const Tree& t) { EXPECT_EQ(t.flags.logFile, (std::vector<std::string>{"a.log", "console"})); }},
      {"an unreadable switch is left as it was", {}, {{"VL_ANONYMIZE", ""}},
       [](const Tree& t) {
         // The variable is present but its empty value cannot be read as true or false, so the
         // flag keeps its default and does not count as given.
         EXPECT_FALSE(t.flags.anonymize);
         EXPECT_FALSE(t.Changed("anonymize"));
       }},
      {"an empty address is left out", {}, {{"VL_DAEMON_ADDR", ""}},
       [](const Tree& t) {
         // The empty value is refused by the special setter of --daemon-addr, so the built-in
         // default stays.
         EXPECT_EQ(t.flags.daemonAddr, "npipe://veltrana");
         EXPECT_FALSE(t.Changed("daemon-addr"));
       }},
      {"a switch from the environment", {}, {{"VL_ANONYMIZE", "true"}},
       [](const Tree& t) {
         EXPECT_TRUE(t.flags.anonymize);
         EXPECT_TRUE(t.Changed("anonymize"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& v : vars) unsetenv(v.c_str());
    for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
    Deps deps;
    Tree t(deps);
    // The root's flags are placed after a subcommand, so these cases also depend on the parser
    // handing them up to the root.
    std::vector<std::string> argv = {"veltrana", "stop"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<char*> raw;
    // parse takes an argv of plain pointers. They point into the strings of `argv`, which must not
    // be changed from here on.
    for (auto& a : argv) raw.push_back(a.data());
    t.app->parse(static_cast<int>(raw.size()), raw.data());
    // Has to follow the parse: whether --log-file was given decides between appending to the list
    // and replacing it.
    SetFlagsFromEnvVars(t, t.Root());
    c.check(t);
  }
  for (const auto& v : vars) unsetenv(v.c_str());
}

// A value from the environment that its flag would refuse is logged and
// left out: the flag keeps its value and does not count as given.
TEST(RootFlags, EnvironmentValuesAreChecked) {
  struct Case {
    std::string value;
    bool taken;
  };
  for (const Case& c : std::vector<Case>{{"soon", false}, {"", false}, {"90s", true}}) {
    SCOPED_TRACE(c.value);
    setenv("VL_DNS_ROUTER_INTERVAL", c.value.c_str(), 1);
    Deps deps;
    Tree t(deps);
    std::vector<std::string> argv = {"veltrana", "start"};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    t.app->parse(static_cast<int>(raw.size()), raw.data());
    // The flag is bound to `start` and not to the root, so the bindings of that command are
    // applied. The parent is compared too, so that only the top-level command matches.
    for (const auto& cmd : t.commands)
      if (cmd->name == "start" && cmd->parent == &t.Root()) SetFlagsFromEnvVars(t, *cmd);
    EXPECT_EQ(t.Changed("dns-router-interval"), c.taken);
    // An accepted value is kept as it was written, "90s", while a refused one leaves the default
    // "1m0s".
    EXPECT_EQ(t.start.dnsRouterInterval, c.taken ? c.value : "1m0s");
  }
  unsetenv("VL_DNS_ROUTER_INTERVAL");
}

// The first usable path wins, and an empty answer means that the list names no file.
TEST(RootFlags, AgentLogFileSkipsConsoleAndSyslog) {
  EXPECT_EQ(AgentLogFile({"console", "/var/log/a.log"}), "/var/log/a.log");
  EXPECT_EQ(AgentLogFile({"console"}), "");
  EXPECT_EQ(AgentLogFile({"", "syslog", "x.log"}), "x.log");
}

}  // namespace
}  // namespace vl::cli

namespace vl::cli {
namespace {

TEST(RootFlags, EnrollmentKeySources) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vl-key-XXXXXX").string();
  // mkdtemp replaces the X characters inside `tmpl` itself, so it needs a writable buffer. The new
  // directory keeps the files of parallel runs apart.
  const std::string dir = mkdtemp(tmpl.data());
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the key is read.
  std::ofstream(dir + "/key") << "  abc-123 \n";
  std::ofstream(dir + "/blank") << " \n\n\t";
  struct Case {
    std::string key, file, want, error;
  };
  // In order: the key is trimmed out of the file, a given key beats the file, neither source gives
  // an empty key without an error, and a blank or absent file fails with its path in the text.
  const std::vector<Case> cases = {
      {"", dir + "/key", "abc-123", ""},
      {"given", dir + "/key", "given", ""},
      {"", "", "", ""},
      {"", dir + "/blank", "", "the enrollment key file " + dir + "/blank is empty"},
      {"", dir + "/none", "", "the enrollment key file cannot be read: open " + dir + "/none: no such file or directory"},
  };
  for (const auto& c : cases) {
    Flags f;
    f.enrollmentKey = c.key;
    f.enrollmentKeyFile = c.file;
    auto got = GetEnrollmentKey(f);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  std::filesystem::remove_all(dir);
}

// An empty or blank value after --enrollment-key is refused, while any other text passes. Only the
// parse is needed, since Changed sees options from the command line without the environment step.
TEST(RootFlags, EmptyEnrollmentKeyOnTheCommandLine) {
  unsetenv("VL_ENROLLMENT_KEY");
  for (const auto& [arg, refused] : std::vector<std::pair<std::string, bool>>{{"", true}, {"   ", true}, {"k", false}}) {
    Deps deps;
    Tree t(deps);
    std::vector<std::string> argv = {"veltrana", "stop", "--enrollment-key", arg};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    t.app->parse(static_cast<int>(raw.size()), raw.data());
    EXPECT_EQ(!RefuseEmptyEnrollmentKey(t).has_value(), refused) << Quote(arg);
  }
  // Without the flag the key is just as empty, but it was not given, so nothing is refused.
  Deps deps;
  Tree none(deps);
  EXPECT_TRUE(RefuseEmptyEnrollmentKey(none));
}

}  // namespace
}  // namespace vl::cli
