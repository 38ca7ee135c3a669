// The program as users meet it: the command line's output and exit status,
// and `agent serve` as a child process on a socket in a temporary folder,
// driven by the command line and by signals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/engine/engine.h"
#include "agent/profiles/profiles.h"
#include "testing/controlserver/controlserver.h"
#include "testing/idp/idp.h"
#include "testing/rendezvousserver/rendezvousserver.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Watchdogs for hung children and for log lines that never come; waits end
// on the event itself, long before these.
constexpr std::chrono::seconds kChildWatchdog{180};
constexpr std::chrono::seconds kFileWatchdog{120};

struct Ran {
  int status = -1;
  std::string out, err;
};

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

class Sandbox {
 public:
  // `controlURL`: where the agent's settings point (a closed loopback port
  // by default; the agents that run use a test control server).
  explicit Sandbox(const std::string& controlURL = "http://127.0.0.1:9") {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vl-cmd-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    chmod(dir_.c_str(), 0777);
    env_["VL_STATE_ROOT"] = dir_ + "/state";
    SeedSettings(dir_ + "/state", controlURL);
    for (const char* v : {"VL_DAEMON_ADDR", "VELTRANA_DAEMON_ADDR", "VL_LOG_FILE", "VL_DIAG_EVENT"}) unsetenv(v);
  }
  ~Sandbox() {
    for (pid_t p : children_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Settings that point the agent at `url`, so that no test reaches beyond
  // loopback (a closed port when nothing should answer).
  static void SeedSettings(const std::string& stateDir, const std::string& url, uid_t owner = 0) {
    std::filesystem::create_directories(stateDir);
    chmod(stateDir.c_str(), 0700);
    vl::profiles::Config cfg;
    cfg.PrivateKey = vl::profiles::GenerateKey();
    cfg.ManagementURL = vl::profiles::ParseURL("Management URL", url).value();
    const std::string file = stateDir + "/default.json";
    std::ofstream(file) << vl::profiles::EncodeConfig(cfg);
    if (owner != 0) {
      EXPECT_EQ(chown(stateDir.c_str(), owner, owner), 0);
      EXPECT_EQ(chown(file.c_str(), owner, owner), 0);
    }
  }
  std::string Addr() const { return "unix://" + Path("agent.sock"); }
  std::map<std::string, std::string>& Env() { return env_; }
  // What the programs started from now on read as standard input (by
  // default the test's own).
  void Stdin(std::string path) { stdin_ = std::move(path); }

  // Starts the program with stdout and stderr into files; `prefix` runs it
  // under another program (setpriv); `input` is its standard input when
  // given.
  pid_t Spawn(const std::vector<std::string>& args, const std::string& tag,
              const std::vector<std::string>& prefix = {}, const std::optional<std::string>& input = std::nullopt) {
    std::vector<std::string> argv = prefix;
    argv.push_back(VL_VELTRANA_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> rawArgs;
    for (auto& a : argv) rawArgs.push_back(a.data());
    rawArgs.push_back(nullptr);
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      all[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    }
    for (auto& [k, v] : env_) all[k] = v;
    std::vector<std::string> envs;
    for (auto& [k, v] : all) envs.push_back(k + "=" + v);
    std::vector<char*> rawEnv;
    for (auto& e : envs) rawEnv.push_back(e.data());
    rawEnv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!stdin_.empty()) posix_spawn_file_actions_addopen(&fa, 0, stdin_.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, Path(tag + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, Path(tag + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (input) {
      std::ofstream(Path(tag + ".in")) << *input;
      posix_spawn_file_actions_addopen(&fa, 0, Path(tag + ".in").c_str(), O_RDONLY, 0);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, rawArgs[0], &fa, nullptr, rawArgs.data(), rawEnv.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << "spawn " << argv[0];
    if (rc == 0) children_.push_back(pid);
    return pid;
  }

  // Waits for the child to end. The limit is a watchdog for a hung child
  // (killed, and the test fails), far beyond any run on a loaded machine.
  int Wait(pid_t pid) {
    int st = 0;
    const int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd p{pfd, POLLIN, 0};
    if (pfd >= 0 && ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kChildWatchdog).count())) == 0) {
      ADD_FAILURE() << "pid " << pid << " still runs after " << kChildWatchdog.count() << " s; killed";
      kill(pid, SIGKILL);
    }
    if (pfd >= 0) close(pfd);
    waitpid(pid, &st, 0);
    std::erase(children_, pid);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  Ran Run(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {},
          const std::optional<std::string>& input = std::nullopt) {
    static int n = 0;
    const std::string tag = "run" + std::to_string(++n);
    Ran r;
    r.status = Wait(Spawn(args, tag, prefix, input));
    r.out = readFile(Path(tag + ".out"));
    r.err = readFile(Path(tag + ".err"));
    return r;
  }

  // Waits until `file` holds `text`, woken by every change in its folder;
  // false after a watchdog limit far beyond any run on a loaded machine.
  bool WaitFor(const std::string& file, const std::string& text) {
    const int in = inotify_init1(IN_CLOEXEC);
    const std::string dir = std::filesystem::path(file).parent_path().string();
    std::filesystem::create_directories(dir);
    inotify_add_watch(in, dir.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
    const auto end = std::chrono::steady_clock::now() + kFileWatchdog;
    bool found = false;
    while (!(found = readFile(file).find(text) != std::string::npos)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{in, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
        char buf[4096];
        [[maybe_unused]] ssize_t n = read(in, buf, sizeof buf);
      }
    }
    close(in);
    return found;
  }

 private:
  std::string dir_;
  std::map<std::string, std::string> env_;
  std::string stdin_;
  std::vector<pid_t> children_;
};

TEST(Program, HelpVersionAndArgumentRules) {
  Sandbox s;
  Ran help = s.Run({});
  EXPECT_EQ(help.status, 0);
  const auto a = help.out.find("Getting connected:"), b = help.out.find("Everyday use:"),
             c = help.out.find("Troubleshooting and support:");
  ASSERT_NE(a, std::string::npos) << help.out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_NE(help.out.find("  stop       Disconnect this device from the network\n"), std::string::npos);
  EXPECT_EQ(help.out.find("--daemon-addr"), std::string::npos) << "hidden flags stay out of the help";

  Ran version = s.Run({"version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "1.0.25\n");

  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  const std::vector<Case> cases = {
      {{"identity", "use"}, "Error: accepts 1 arg(s), received 0"},
      {{"diagnose", "trace", "in", "a"}, "Error: accepts 3 arg(s), received 2"},
      {{"tenant", "switch", "a", "b"}, "Error: accepts at most 1 arg(s), received 2"},
      {{"reach", "add"}, "Error: requires at least 1 arg(s), only received 0"},
      {{"bogus"}, "Error: unknown command \"bogus\" for \"veltrana\""},
      // Misspelt and unknown flags are refused before anything runs.
      {{"version", "--bogus"}, "Error: unknown flag: --bogus"},
      {{"--bogus=1", "version"}, "Error: unknown flag: --bogus"},
      {{"info", "--jsn"}, "Error: unknown flag: --jsn"},
      {{"start", "--enrolment-key", "KEY"}, "Error: unknown flag: --enrolment-key"},
      {{"identity", "list", "-Q"}, "Error: unknown shorthand flag: 'Q' in -Q"},
  };
  for (const auto& k : cases) {
    Ran r = s.Run(k.args);
    EXPECT_EQ(r.status, 1) << k.firstLine;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), k.firstLine);
    EXPECT_TRUE(r.out.empty());
  }
  Ran flag = s.Run({"version", "--bogus"});
  EXPECT_NE(flag.err.find("\nUsage:\n  veltrana version [flags]\n"), std::string::npos) << flag.err;
}

TEST(Program, AgentNotRunningHint) {
  Sandbox s;
  s.Env()["VL_DAEMON_ADDR"] = s.Addr();  // wins over the flag below
  Ran r = s.Run({"info", "--daemon-addr", "unix:///nowhere/else.sock"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: cannot reach the Veltrana agent: "));
  EXPECT_NE(r.err.find(s.Path("agent.sock")), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nIf it is not running, install and start it with:\nveltrana agent install\nveltrana agent start\n"),
            std::string::npos)
      << r.err;

  Ran stop = s.Run({"stop"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.err.find("start it"), std::string::npos) << "stop gives no start hint";
}

// A control server that answers at once, so that an agent's connect attempt
// ends quickly (the device is unknown and needs a sign-in).
std::unique_ptr<vl::controlserver::ControlServer> startControl() {
  auto c = std::make_unique<vl::controlserver::ControlServer>(vl::controlserver::Options{});
  EXPECT_TRUE(c->Start().has_value());
  return c;
}

TEST(Program, ServeStopTwiceRefuseSecondAndStopOnSigterm) {
  auto control = startControl();
  Sandbox s("http://" + control->Address());
  s.Env()["VL_DIAG_EVENT"] = "1";
  const std::string crashLog = s.Path("state/veltrana.err");
  pid_t agent = s.Spawn({"agent", "serve", "--daemon-addr", s.Addr(), "--log-file", "console"}, "agent");
  ASSERT_TRUE(s.WaitFor(crashLog, "agent is serving on " + s.Path("agent.sock"))) << readFile(s.Path("agent.err"));
  struct stat st {};
  ASSERT_EQ(lstat(s.Path("agent.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  s.Env()["VL_DAEMON_ADDR"] = s.Addr();
  // While an attempt runs the state may hold its error for a moment, which
  // the agent answers as such; ask until the attempt has settled.
  Ran info;
  for (int i = 0; i < 50; ++i) {
    info = s.Run({"info"});
    if (info.status == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_FALSE(info.out.empty());
  for (int i = 0; i < 2; ++i) {
    Ran stop = s.Run({"stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, "This device is now disconnected\n");
  }

  s.Env()["VL_DIAG_EVENT"] = "yes";
  Ran second = s.Run({"agent", "serve", "--log-file", "console"});
  EXPECT_NE(second.err.find("could not read VL_DIAG_EVENT as true or false"), std::string::npos) << second.err;
  s.Env()["VL_DIAG_EVENT"] = "1";
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("\nError: another Veltrana agent is already running on " + s.Path("agent.sock") + "\n"),
            std::string::npos)
      << second.err;

  kill(agent, SIGUSR1);
  EXPECT_TRUE(s.WaitFor(crashLog, "diagnostics trigger received, building the bundle"));

  // The stop ends the bundle's wait and the calls in flight, and returns
  // once they have ended.
  kill(agent, SIGTERM);
  EXPECT_EQ(s.Wait(agent), 0);
  EXPECT_NE(readFile(crashLog).find("agent service stopped"), std::string::npos);
  EXPECT_NE(lstat(s.Path("agent.sock").c_str(), &st), 0) << "the socket is removed";
}

// An agent against the test control server: a device the server does not
// know, with no enrollment key, needs a sign-in.
TEST(Program, UnknownDeviceIsNotSignedIn) {
  auto control = startControl();
  Sandbox s("http://" + control->Address());

  pid_t agent = s.Spawn({"agent", "serve", "--daemon-addr", s.Addr(), "--log-file", "console"}, "agent");
  ASSERT_TRUE(s.WaitFor(s.Path("state/veltrana.err"), "agent is serving on")) << readFile(s.Path("agent.err"));
  s.Env()["VL_DAEMON_ADDR"] = s.Addr();
  Ran info;
  for (int i = 0; i < 100; ++i) {
    info = s.Run({"info"});
    if (info.out.find("not signed in") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_TRUE(info.out.starts_with("This device is not signed in (NeedsLogin).\n\nSign in through the browser:\n"))
      << info.out;
  kill(agent, SIGTERM);
  EXPECT_EQ(s.Wait(agent), 0);
}

// info in each form against a running agent that is signed out and stopped:
// the flags are checked before any request, and every output form reads.
TEST(Program, InfoForms) {
  auto control = startControl();
  Sandbox s("http://" + control->Address());
  s.Env()["XDG_CONFIG_HOME"] = s.Path("config");
  std::filesystem::create_directories(s.Path("config/veltrana"));
  std::ofstream(s.Path("config/veltrana/default.state.json")) << R"({"email":"ana@example.com"})";

  struct Refused {
    std::vector<std::string> args;
    std::string err;  // the first line of stderr
  };
  const std::vector<Refused> refused = {
      {{"info", "--json", "--yaml"}, "Error: --json excludes --yaml"},
      {{"info", "-d", "--ipv4"}, "Error: --detail excludes --ipv4"},
      {{"info", "--filter-by-status", "online"},
       "Error: \"online\" is not a connection status; use connected, connecting or idle"},
      {{"info", "--filter-by-ips", "100.64.0.5/32"},
       "Error: \"100.64.0.5/32\" in --filter-by-ips is not an IP address (ParseAddr(\"100.64.0.5/32\"): unable to "
       "parse IP)"},
      {{"info", "--filter-by-connection-type", "direct"}, "Error: \"direct\" is not a connection type; use P2P or Relayed"},
  };
  // No agent runs yet: these fail on their flags, not on the dial.
  for (const auto& r : refused) {
    Ran ran = s.Run(r.args);
    const std::string what = fmt::format("{}", fmt::join(r.args, " "));
    EXPECT_EQ(ran.status, 1) << what;
    EXPECT_EQ(ran.err.substr(0, ran.err.find('\n')), r.err) << what;
    EXPECT_TRUE(ran.out.empty()) << what;
  }

  pid_t agent = s.Spawn({"agent", "serve", "--daemon-addr", s.Addr(), "--log-file", "console"}, "agent");
  ASSERT_TRUE(s.WaitFor(s.Path("state/veltrana.err"), "agent is serving on")) << readFile(s.Path("agent.err"));
  s.Env()["VL_DAEMON_ADDR"] = s.Addr();
  Ran info;
  for (int i = 0; i < 100; ++i) {
    info = s.Run({"info", "--json"});
    if (info.out.find("not signed in") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(info.out.starts_with("This device is not signed in (NeedsLogin).\n")) << info.out << info.err;
  EXPECT_EQ(info.status, 0);
  ASSERT_EQ(s.Run({"stop"}).status, 0);

  Ran summary = s.Run({"info"});
  EXPECT_EQ(summary.status, 0) << summary.err;
  EXPECT_TRUE(summary.out.starts_with("Not connected\n\n  This device   \n  Account       ana@example.com\n"
                                      "  Address       N/A\n  Devices       0 of 0 connected\n"))
      << summary.out;
  EXPECT_NE(summary.out.find("\n  Service       Disconnected"), std::string::npos) << summary.out;
  EXPECT_TRUE(summary.out.ends_with("\nRun \"veltrana info -d\" for per-device detail.\n")) << summary.out;

  Ran detail = s.Run({"info", "-d"});
  EXPECT_EQ(detail.status, 0) << detail.err;
  EXPECT_NE(detail.out.find("\n  Identity      default\n"), std::string::npos) << detail.out;
  EXPECT_NE(detail.out.find("\nDevices: none\n\nRecent events:"), std::string::npos) << detail.out;
  EXPECT_TRUE(detail.out.ends_with("\n"));

  Ran json = s.Run({"info", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with("{\"profile\":\"default\",\"cliBuild\":")) << json.out;
  EXPECT_NE(json.out.find("\"service\":{\"endpoint\":\"http://" + control->Address() + "\""), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"devices\":{\"count\":0,\"online\":0,\"items\":null}"), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find("ana@example.com"), std::string::npos) << "the e-mail stays out of JSON";
  EXPECT_TRUE(json.out.ends_with("}")) << "no line break after JSON";

  Ran yaml = s.Run({"info", "--yaml"});
  EXPECT_EQ(yaml.status, 0) << yaml.err;
  EXPECT_TRUE(yaml.out.starts_with("profile: default\ncliBuild: ")) << yaml.out;
  EXPECT_NE(yaml.out.find("\ndevices:\n    count: 0\n    online: 0\n    items: []\n"), std::string::npos) << yaml.out;
  EXPECT_TRUE(yaml.out.ends_with("\n"));

  Ran ipv4 = s.Run({"info", "--ipv4"});
  EXPECT_EQ(ipv4.status, 0) << ipv4.err;
  EXPECT_EQ(ipv4.out, "") << "no tunnel yet";

  // Anonymized: no account line and no e-mail; the control server's address is
  // a loopback literal, which says nothing about the user's network and stays.
  Ran anon = s.Run({"info", "-A", "-d"});
  EXPECT_EQ(anon.status, 0) << anon.err;
  EXPECT_EQ(anon.out.find("Account"), std::string::npos) << anon.out;
  EXPECT_EQ(anon.out.find("ana@example.com"), std::string::npos) << anon.out;
  Ran anonJSON = s.Run({"info", "--anonymize", "--json"});
  EXPECT_EQ(anonJSON.status, 0) << anonJSON.err;
  EXPECT_EQ(anonJSON.out.find("ana@example.com"), std::string::npos) << anonJSON.out;
  EXPECT_NE(anonJSON.out.find("\"endpoint\":\"http://" + control->Address() + "\""), std::string::npos)
      << anonJSON.out;

  kill(agent, SIGTERM);
  EXPECT_EQ(s.Wait(agent), 0);
}

TEST(Program, ServeStartFailures) {
  Sandbox s;
  Ran scheme = s.Run({"agent", "serve", "--daemon-addr", "http://127.0.0.1:1", "--log-file", "console"});
  EXPECT_EQ(scheme.status, 1);
  EXPECT_NE(scheme.err.find("\nError: agent addresses cannot use the http scheme\n"), std::string::npos) << scheme.err;

  // A state folder that cannot be made: Boot fails and the process ends.
  std::ofstream(s.Path("not-a-folder")) << "x";
  s.Env()["VL_STATE_ROOT"] = s.Path("not-a-folder/state");
  Ran boot = s.Run({"agent", "serve", "--daemon-addr", s.Addr(), "--log-file", "console"});
  EXPECT_EQ(boot.status, 1);
  EXPECT_NE(boot.err.find("daemon did not start: "), std::string::npos) << boot.err;

  // Something other than a socket at the socket's path is never deleted.
  s.Env()["VL_STATE_ROOT"] = s.Path("state");
  std::ofstream(s.Path("taken.sock")) << "keep me";
  Ran taken = s.Run({"agent", "serve", "--daemon-addr", "unix://" + s.Path("taken.sock"), "--log-file", "console"});
  EXPECT_EQ(taken.status, 1);
  EXPECT_NE(taken.err.find("Error: could not listen on the agent address: "), std::string::npos) << taken.err;
  EXPECT_EQ(readFile(s.Path("taken.sock")), "keep me");
}

TEST(Program, SocketOfAnotherUserIsRefusedAndOthersMayCall) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  auto control = startControl();
  Sandbox s("http://" + control->Address());
  {
    // A root agent: an unprivileged caller may reach it and it is trusted.
    pid_t agent = s.Spawn({"agent", "serve", "--daemon-addr", s.Addr(), "--log-file", "console"}, "root-agent");
    ASSERT_TRUE(s.WaitFor(s.Path("state/veltrana.err"), "agent is serving on"));
    Ran stop = s.Run({"stop", "--daemon-addr", s.Addr()}, nobody);
    EXPECT_EQ(stop.status, 0) << stop.err;
    kill(agent, SIGTERM);
    EXPECT_EQ(s.Wait(agent), 0);
  }
  // An agent of uid 65534: root's command line refuses to trust its socket.
  s.Env()["VL_STATE_ROOT"] = s.Path("nobody-state");
  Sandbox::SeedSettings(s.Path("nobody-state"), "http://" + control->Address(), 65534);
  const std::string sock = s.Path("nobody.sock");
  pid_t agent = s.Spawn({"agent", "serve", "--daemon-addr", "unix://" + sock, "--log-file", "console"},
                        "nobody-agent", nobody);
  ASSERT_TRUE(s.WaitFor(s.Path("nobody-state/veltrana.err"), "agent is serving on"))
      << readFile(s.Path("nobody-agent.err"));
  Ran info = s.Run({"info", "--daemon-addr", "unix://" + sock});
  EXPECT_EQ(info.status, 1);
  EXPECT_NE(info.err.find(sock + ": pipe owned by uid=65534, which is neither an administrator nor this user"),
            std::string::npos)
      << info.err;
  Ran own = s.Run({"info", "--daemon-addr", "unix://" + sock}, nobody);
  EXPECT_EQ(own.status, 0) << "the same user is trusted: " << own.err;
  kill(agent, SIGTERM);
  EXPECT_EQ(s.Wait(agent), 0);
}

}  // namespace

// The identity commands against a serving agent: a second identity added,
// used and removed, and the refusals on the way.
TEST(Program, IdentityCommands) {
  auto control = startControl();
  Sandbox s("http://" + control->Address());
  s.Env()["XDG_CONFIG_HOME"] = s.Path("config");
  pid_t agent = s.Spawn({"agent", "serve", "--daemon-addr", s.Addr(), "--log-file", "console"}, "agent");
  ASSERT_TRUE(s.WaitFor(s.Path("state/veltrana.err"), "agent is serving on")) << readFile(s.Path("agent.err"));
  s.Env()["VL_DAEMON_ADDR"] = s.Addr();

  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;  // stdout, exactly
    std::string err;  // a part of stderr
  };
  const std::vector<Step> steps = {
      {{"identity", "list"}, 0, "Found 1 identities:\n\u2713 default\n", ""},
      {{"identity", "add", "work"}, 0, "Identity added: work\n", ""},
      {{"identity", "add", "work"}, 1, "", "an identity with that name already exists"},
      {{"identity", "add", "../work"}, 1, "", "code = InvalidArgument"},
      {{"identity", "add"}, 1, "", "accepts 1 arg(s), received 0"},
      {{"identity", "use", "WORK"}, 1, "", "no saved identity is named WORK"},
      {{"identity", "use", "work"}, 0, "Now using identity: work\n", ""},
      {{"identity", "list"}, 0, "Found 2 identities:\n\u2717 default\n\u2713 work\n", ""},
      {{"identity", "remove", "work"}, 1, "", "identity work is in use; switch to another one before deleting it"},
      {{"identity", "use", "default"}, 0, "Now using identity: default\n", ""},
      {{"identity", "remove", "work"}, 0, "Identity removed: work\n", ""},
      {{"identity", "list"}, 0, "Found 1 identities:\n\u2713 default\n", ""},
  };
  for (const auto& step : steps) {
    Ran r = s.Run(step.args);
    const std::string what = fmt::format("{}", fmt::join(step.args, " "));
    EXPECT_EQ(r.status, step.status) << what << "\n" << r.err;
    EXPECT_EQ(r.out, step.out) << what;
    EXPECT_NE(r.err.find(step.err), std::string::npos) << what << "\n" << r.err;
  }
  EXPECT_EQ(readFile(s.Path("config/veltrana/active_profile.txt")).find("default"), 0u);
  kill(agent, SIGTERM);
  EXPECT_EQ(s.Wait(agent), 0);
}

namespace {

std::string controlURLOf(const vl::controlserver::ControlServer& c) { return "http://" + c.Address(); }

// Waits until the agent answers its status: while its first connect attempt
// runs, the state may hold the attempt's error for a moment. The limit is a
// watchdog.
void waitSettled(Sandbox& s) {
  const auto end = std::chrono::steady_clock::now() + kFileWatchdog;
  while (std::chrono::steady_clock::now() < end) {
    if (s.Run({"info", "--daemon-addr", s.Addr()}).status == 0) return;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "the agent never answered its status";
}

// Every line of `text` that is not a log line.
std::string outputLines(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size() - 1;
    std::string line = text.substr(at, end - at + 1);
    if (!line.starts_with("time=")) out += line;
    at = end + 1;
  }
  return out;
}

// The command line sends keys in their canonical (lower-case) form.
constexpr const char* kEnrollmentKey = "a2c8e62b-38f5-4553-b31e-dd66c696cebb";

// A started test control server that accepts kEnrollmentKey. Login answers
// must name a rendezvous service; nothing connects to the one named.
// `rendezvous`: the rendezvous service its login answers name (a closed
// port by default).
std::unique_ptr<vl::controlserver::ControlServer> keyedControlServer(const std::string& rendezvous = "127.0.0.1:9") {
  vl::controlserver::Options opts;
  opts.rendezvousAddress = rendezvous;
  auto control = std::make_unique<vl::controlserver::ControlServer>(opts);
  if (!control->Start()) return nullptr;
  control->AddEnrollmentKey(kEnrollmentKey);
  return control;
}

}  // namespace

// `enroll` with the log on the console signs in from the command line
// itself, against the test control server, with an enrollment key; the
// refusals come back as texts and exit status 1, and leave the settings
// file as it was.
TEST(Program, ForegroundEnrollmentWithKey) {
  const std::string key = kEnrollmentKey;
  auto control = keyedControlServer();
  ASSERT_TRUE(control);
  Sandbox s(controlURLOf(*control));
  s.Env()["XDG_CONFIG_HOME"] = s.Path("config");
  const std::string settings = s.Path("state/default.json");
  std::ofstream(s.Path("empty.key")) << "  \n";

  struct Case {
    std::vector<std::string> args;
    std::string err;  // the start of stderr
  };
  const std::vector<Case> refused = {
      {{"--enrollment-key", "not-a-uuid"},
       "Error: foreground login failed: login failed: rpc error: code = InvalidArgument desc = enrollment key "
       "rejected and no SSO login available"},
      {{"--enrollment-key", "11111111-2222-3333-4444-555555555555"},
       "Error: foreground login failed: login failed: rpc error: code = PermissionDenied desc = invalid enrollment "
       "key or identity token"},
      {{"--enrollment-key-file", s.Path("empty.key")}, "Error: the enrollment key file " + s.Path("empty.key") + " is empty"},
      {{"--enrollment-key", " "}, "Error: the enrollment key is empty; pass the key created in the admin console"},
      {{"--approval-note", std::string(201, 'x'), "--enrollment-key", key},
       "Error: the --approval-note value has 201 characters; it can have at most 200"},
  };
  for (const auto& c : refused) {
    const std::string before = readFile(settings);
    std::vector<std::string> args = {"enroll", "--log-file", "console"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = s.Run(args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_TRUE(outputLines(r.err).starts_with(c.err)) << r.err;
    EXPECT_EQ(outputLines(r.out), "") << c.err;
    EXPECT_FALSE(readFile(settings).empty());
    const auto kept = vl::profiles::DecodeConfig(readFile(settings));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->PrivateKey, vl::profiles::DecodeConfig(before)->PrivateKey) << "the device key is kept";
  }

  Ran ok = s.Run({"enroll", "--log-file", "console", "--enrollment-key", key});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(outputLines(ok.out), "Enrolled successfully\n") << ok.out;
  const auto cfg = vl::profiles::DecodeConfig(readFile(settings));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(control->IsRegistered(vl::engine::DevicePublicKey(cfg->PrivateKey))) << ok.err;
}

// `start` checks its values before it reaches the agent, and refuses an
// interface name that another interface of this host has.
TEST(Program, StartChecksAndInterfaceGuard) {
  auto control = startControl();
  Sandbox s(controlURLOf(*control));
  s.Env()["XDG_CONFIG_HOME"] = s.Path("config");
  pid_t agent = s.Spawn({"agent", "serve", "--daemon-addr", s.Addr(), "--log-file", "console"}, "agent");
  ASSERT_TRUE(s.WaitFor(s.Path("state/veltrana.err"), "agent is serving on")) << readFile(s.Path("agent.err"));
  s.Env()["VL_DAEMON_ADDR"] = s.Addr();
  waitSettled(s);
  const std::string before = readFile(s.Path("state/default.json"));

  struct Case {
    std::vector<std::string> args;
    std::string err;  // the first line of stderr that is no log line
  };
  const std::vector<Case> cases = {
      {{"--wireguard-port", "70000"}, "Error: invalid argument \"70000\" for \"--wireguard-port\" flag: not a port number"},
      {{"--dns-router-interval", "soon"},
       "Error: invalid argument \"soon\" for \"--dns-router-interval\" flag: time: invalid duration \"soon\""},
      {{"--interface-name", "a/b"},
       "Error: \"a/b\" is not a usable interface name: it cannot hold a space, \"/\" or \":\""},
      {{"--external-ip-map", "1.2.3.4,"}, "Error: every external-ip-map entry needs a value; an empty entry is not allowed"},
      {{"--dns-resolver-address", "127.0.0.1"},
       "Error: the --dns-resolver-address value is not usable: \"127.0.0.1\" is not in IP:port form; pass \"\" to "
       "clear the setting"},
      {{"--interface-name", "lo"},
       "Error: lo is already a network interface on this device, and Veltrana would replace it. Choose a name that no "
       "interface uses"},
      {{"--profile", "nobody-here"},
       "Error: the agent could not switch identity: the agent did not accept the identity switch: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"start"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = s.Run(args);
    EXPECT_EQ(r.status, 1) << c.err;
    const std::string err = outputLines(r.err);
    EXPECT_TRUE(err.starts_with(c.err)) << err;
    EXPECT_EQ(outputLines(r.out), "");
  }
  EXPECT_EQ(readFile(s.Path("state/default.json")), before) << "no refused start changes the settings";
  kill(agent, SIGTERM);
  EXPECT_EQ(s.Wait(agent), 0);
}

// Settings copied from another machine: the foreground start refuses them
// before it signs in and leaves the file alone.
TEST(Program, ForegroundStartRefusesCopiedSettings) {
  if (readFile("/etc/machine-id").empty()) GTEST_SKIP() << "this machine has no machine id";
  auto control = startControl();
  Sandbox s(controlURLOf(*control));
  s.Env()["XDG_CONFIG_HOME"] = s.Path("config");
  auto cfg = vl::profiles::DecodeConfig(readFile(s.Path("state/default.json")));
  ASSERT_TRUE(cfg.has_value());
  cfg->MachineID = "0123456789abcdef0123456789abcdef";
  std::ofstream(s.Path("state/default.json")) << vl::profiles::EncodeConfig(*cfg);
  Ran r = s.Run({"start", "--foreground-mode", "--enrollment-key", "A2C8E62B-38F5-4553-B31E-DD66C696CEBB"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(outputLines(r.err).starts_with(
      "Error: The Veltrana data on this machine was copied from another machine, so Veltrana does not connect with "
      "it.\n"))
      << r.err;
  EXPECT_EQ(vl::profiles::DecodeConfig(readFile(s.Path("state/default.json")))->MachineID,
            "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(control->Authentications().empty()) << "no sign-in was tried";
}

// A stop signal ends a foreground start while it still tries to sign in
// (its control server is a closed port, so the sign-in waits and retries).
TEST(Program, ForegroundStartStopsDuringSignIn) {
  for (int sig : {SIGTERM, SIGINT}) {
    Sandbox s;
    s.Env()["XDG_CONFIG_HOME"] = s.Path("config");
    pid_t fg = s.Spawn({"start", "-F", "--enrollment-key", kEnrollmentKey}, "fg");
    // The settings are written just before the sign-in.
    ASSERT_TRUE(s.WaitFor(s.Path("fg.err"), "desktop notifications are off")) << readFile(s.Path("fg.err"));
    kill(fg, sig);
    EXPECT_EQ(s.Wait(fg), 0) << readFile(s.Path("fg.err"));
    EXPECT_NE(readFile(s.Path("fg.err")).find("got a stop signal, shutting down"), std::string::npos);
  }
}

// The foreground start writes the given settings into the identity's file
// itself, signs in with the key and runs the connect loop in this process
// until a stop signal. The rendezvous service it is told about is a closed
// port, so no attempt gets as far as making a tunnel interface (on the
// host's own network).
TEST(Program, ForegroundStartSignsInAndRunsUntilStopped) {
  const std::string key = kEnrollmentKey;
  auto control = keyedControlServer();
  ASSERT_TRUE(control);
  Sandbox s(controlURLOf(*control));
  s.Env()["XDG_CONFIG_HOME"] = s.Path("config");
  s.Env()["VL_DIAG_EVENT"] = "1";
  auto seeded = vl::profiles::DecodeConfig(readFile(s.Path("state/default.json")));
  ASSERT_TRUE(seeded.has_value());
  seeded->DNSLabels = std::vector<std::string>{"kept"};
  std::ofstream(s.Path("state/default.json")) << vl::profiles::EncodeConfig(*seeded);

  pid_t fg = s.Spawn({"start", "-F", "--enrollment-key", key, "--disable-dns", "--disable-auto-connect",
                      "--extra-dns-labels", "", "--wireguard-port", "51999"},
                     "fg");
  const std::string pub = vl::engine::DevicePublicKey(seeded->PrivateKey);
  bool registered = false;
  for (int i = 0; i < 3000 && !registered; ++i) {
    registered = control->IsRegistered(pub);
    if (!registered) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(registered) << readFile(s.Path("fg.err"));
  ASSERT_TRUE(s.WaitFor(s.Path("fg.err"), "starting on linux")) << readFile(s.Path("fg.err"));
  EXPECT_TRUE(s.WaitFor(s.Path("fg.out"), "Auto connect is off.")) << "printed before the loop runs";
  kill(fg, SIGUSR1);
  EXPECT_TRUE(s.WaitFor(s.Path("fg.err"), "diagnostics trigger received"));
  kill(fg, SIGTERM);
  EXPECT_EQ(s.Wait(fg), 0) << readFile(s.Path("fg.err"));
  EXPECT_EQ(readFile(s.Path("fg.out")), "Auto connect is off. The agent stays disconnected when the service starts.\n");
  EXPECT_NE(readFile(s.Path("fg.err")).find("got a stop signal, shutting down"), std::string::npos);

  auto cfg = vl::profiles::DecodeConfig(readFile(s.Path("state/default.json")));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(cfg->DisableDNS);
  EXPECT_TRUE(cfg->DisableAutoConnect);
  EXPECT_EQ(cfg->WgPort, 51999);
  EXPECT_EQ(cfg->DNSLabels, std::vector<std::string>{"kept"}) << "labels given empty leave the stored ones";
  EXPECT_EQ(cfg->PrivateKey, seeded->PrivateKey);
}

// `start` through a serving agent with an enrollment key, against a control
// server that holds new devices for approval. The settings the agent starts
// with have the server's address without its path; --management-url gives
// it in full. The rendezvous service named in login answers is a closed port, so the
// approved device never makes a tunnel interface here; the test ends once
// the approval has reached the agent.
TEST(Program, StartWithKeyAwaitsApprovalThenIsApproved) {
  const std::string key = kEnrollmentKey;
  auto control = keyedControlServer();
  ASSERT_TRUE(control);
  control->SetApprovalRequired(true);
  Sandbox s(controlURLOf(*control));
  s.Env()["XDG_CONFIG_HOME"] = s.Path("config");
  pid_t agent = s.Spawn({"agent", "serve", "--daemon-addr", s.Addr(), "--log-file", "console"}, "agent");
  ASSERT_TRUE(s.WaitFor(s.Path("state/veltrana.err"), "agent is serving on")) << readFile(s.Path("agent.err"));
  const std::string url = controlURLOf(*control) + "/";
  waitSettled(s);

  struct Refusal {
    std::string key, err;
  };
  const std::vector<Refusal> refusals = {
      {"not-a-uuid", "Error: daemon start failed: login failed: rpc error: code = InvalidArgument desc = "},
      {"11111111-2222-3333-4444-555555555555",
       "Error: daemon start failed: login failed: rpc error: code = PermissionDenied desc = "},
  };
  for (const auto& r : refusals) {
    Ran ran = s.Run({"start", "--daemon-addr", s.Addr(), "--management-url", url, "--enrollment-key", r.key});
    EXPECT_EQ(ran.status, 1) << r.key;
    EXPECT_TRUE(outputLines(ran.err).starts_with(r.err)) << ran.err;
    EXPECT_EQ(outputLines(ran.out), "");
  }

  Ran start = s.Run({"start", "--daemon-addr", s.Addr(), "--management-url", url, "--enrollment-key", key,
                     "--hostname", "ci-box", "--approval-note", "build machine 7"});
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_NE(outputLines(start.out).find("Awaiting approval: an Owner, Admin or Network Admin of "), std::string::npos)
      << start.out;
  auto cfg = vl::profiles::DecodeConfig(readFile(s.Path("state/default.json")));
  ASSERT_TRUE(cfg.has_value());
  ASSERT_TRUE(cfg->ManagementURL.has_value());
  EXPECT_EQ(cfg->ManagementURL->String(), url) << "the address given with --management-url";
  const std::string pub = vl::engine::DevicePublicKey(cfg->PrivateKey);
  EXPECT_TRUE(control->IsRegistered(pub));
  bool noteSent = false;
  for (const auto& a : control->Authentications())
    noteSent = noteSent || (a.request.enrollment_key() == key && a.request.approval_note() == "build machine 7" &&
                            a.request.device_info().device_name() == "ci-box");
  EXPECT_TRUE(noteSent) << "the registration carries the note and the host name";

  s.Env()["VL_DAEMON_ADDR"] = s.Addr();
  Ran waiting = s.Run({"info"});
  EXPECT_NE(waiting.out.find("Awaiting approval"), std::string::npos) << waiting.out;
  control->Approve(pub);
  Ran approved;
  for (int i = 0; i < 100; ++i) {
    approved = s.Run({"info"});
    if (approved.out.find("Awaiting approval") == std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(approved.out.find("Awaiting approval"), std::string::npos) << approved.out;
  kill(agent, SIGTERM);
  EXPECT_EQ(s.Wait(agent), 0);
}

// `enroll` through a serving agent: a second identity named with --profile
// becomes the agent's and the command line's, and is the one enrolled; a
// second enrolment with a key reports the existing sign-in.
TEST(Program, EnrollSecondIdentityThroughTheAgent) {
  const std::string key = kEnrollmentKey;
  auto control = keyedControlServer();
  ASSERT_TRUE(control);
  Sandbox s(controlURLOf(*control));
  s.Env()["XDG_CONFIG_HOME"] = s.Path("config");
  pid_t agent = s.Spawn({"agent", "serve", "--daemon-addr", s.Addr(), "--log-file", "console"}, "agent");
  ASSERT_TRUE(s.WaitFor(s.Path("state/veltrana.err"), "agent is serving on")) << readFile(s.Path("agent.err"));
  s.Env()["VL_DAEMON_ADDR"] = s.Addr();
  waitSettled(s);
  const std::string defaultBefore = readFile(s.Path("state/default.json"));

  Ran missing = s.Run({"enroll", "--profile", "work", "--enrollment-key", key});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(outputLines(missing.err)
                  .starts_with("Error: could not tell which identity is active: could not switch identity: the agent "
                               "could not switch identity: the agent did not accept the identity switch: "))
      << missing.err;

  ASSERT_EQ(s.Run({"identity", "add", "work"}).status, 0);
  // The new identity's settings point at the test server too (its default
  // address is the hosted service, out of reach here).
  const std::string workFile = s.Path("state/" + vl::profiles::CurrentUserName().value() + "/work.json");
  auto work = vl::profiles::DecodeConfig(readFile(workFile));
  ASSERT_TRUE(work.has_value()) << workFile;
  work->ManagementURL = vl::profiles::ParseURL("Management URL", controlURLOf(*control)).value();
  std::ofstream(workFile) << vl::profiles::EncodeConfig(*work);
  Ran first = s.Run({"enroll", "--profile", "work", "--enrollment-key", key});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(outputLines(first.out), "Enrolled successfully\n");
  EXPECT_TRUE(control->IsRegistered(vl::engine::DevicePublicKey(work->PrivateKey))) << "the work identity's device";
  EXPECT_EQ(readFile(s.Path("config/veltrana/active_profile.txt")).find("work"), 0u);
  Ran list = s.Run({"identity", "list"});
  EXPECT_EQ(list.out, "Found 2 identities:\n\u2717 default\n\u2713 work\n");

  Ran again = s.Run({"enroll", "--enrollment-key", key});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(outputLines(again.out),
            "This device is already signed in. To use a different account, run: veltrana logout\n"
            "The enrollment key was not used because this device is already signed in.\n");
  EXPECT_EQ(readFile(s.Path("state/default.json")), defaultBefore) << "the other identity's settings are untouched";
  kill(agent, SIGTERM);
  EXPECT_EQ(s.Wait(agent), 0);
}

namespace {

// A control server whose sign-in settings point at `provider`, on callback
// ports that are free now, and that accepts the provider's tokens.
std::unique_ptr<vl::controlserver::ControlServer> signInControlServer(vl::idp::IdentityProvider& provider,
                                                                      bool browser,
                                                                      const std::string& rendezvous = "127.0.0.1:9") {
  auto control = keyedControlServer(rendezvous);
  if (!control) return nullptr;
  vl::controlserver::SignInProvider offer;
  offer.clientID = provider.Settings().clientID;
  offer.audience = provider.Settings().audience;
  offer.authorizeURL = provider.AuthorizeURL();
  offer.tokenURL = provider.TokenURL();
  offer.deviceCodeURL = provider.DeviceCodeURL();
  offer.browser = browser;
  offer.redirectURLs.clear();
  for (int i = 0; i < 2; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    offer.redirectURLs.push_back("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
    close(fd);
  }
  control->SetSignInProvider(offer);
  control->AcceptIdentityTokens([&provider](std::string_view token) { return provider.Issued(token); });
  return control;
}


// A control server that offers the browser sign-in and lets a signed-in
// device connect: its login answers and map name a rendezvous service that
// answers (started here), and the device is alone in its network. With
// VL_USERSPACE_STACK the agent connects without making an interface.
std::unique_ptr<vl::controlserver::ControlServer> connectingSignInServer(
    vl::idp::IdentityProvider& provider, vl::rendezvousserver::RendezvousServer& rendezvous) {
  if (!rendezvous.Start()) return nullptr;
  const std::string rendezvousAddr = "127.0.0.1:" + std::to_string(rendezvous.Port());
  auto control = signInControlServer(provider, true, rendezvousAddr);
  if (!control) return nullptr;
  namespace cpb = vl::controlserver::pb;
  cpb::AuthenticateResponse login;
  login.mutable_service_endpoints()->mutable_rendezvous_endpoint()->set_address(rendezvousAddr);
  login.mutable_service_endpoints()->mutable_rendezvous_endpoint()->set_transport(cpb::Endpoint::TRANSPORT_HTTP);
  login.mutable_device_config()->set_tunnel_address("100.64.0.2/16");
  control->SetLoginResponse(login);
  cpb::DeviceStateUpdate map;
  map.mutable_snapshot()->set_revision(1);
  map.mutable_snapshot()->mutable_device_config()->set_tunnel_address("100.64.0.2/16");
  map.mutable_snapshot()->set_no_other_devices(true);
  control->SetScript({map}, /*endStream=*/false);
  return control;
}

}  // namespace

// Signing in without a key: the browser (a script that follows the link)
// signs in at the identity provider and the device is registered with its
// token; a refusal at the provider, or a redirect with a state the agent did
// not send, ends the command with the reason.
TEST(Program, EnrollThroughTheBrowser) {
  vl::idp::IdentityProvider provider({});
  ASSERT_TRUE(provider.Start());
  auto control = signInControlServer(provider, true);
  ASSERT_TRUE(control);
  Sandbox s(controlURLOf(*control));
  s.Env()["XDG_CONFIG_HOME"] = s.Path("config");
  s.Env()["BROWSER"] = VL_TEST_BROWSER_PATH;
  s.Env()["VL_TEST_BROWSER_PAGE"] = s.Path("page.html");
  pid_t agent = s.Spawn({"agent", "serve", "--daemon-addr", s.Addr(), "--log-file", "console"}, "agent");
  ASSERT_TRUE(s.WaitFor(s.Path("state/veltrana.err"), "agent is serving on")) << readFile(s.Path("agent.err"));
  s.Env()["VL_DAEMON_ADDR"] = s.Addr();
  waitSettled(s);

  const struct {
    vl::idp::AuthorizeAnswer answer;
    std::string reason;
  } refusals[] = {
      {vl::idp::AuthorizeAnswer::Denied, "browser sign-in failed: access_denied.denied"},
      // A redirect without this sign-in's state ends nothing: the signin
      // module's tests show the wait going on past it.
  };
  for (const auto& r : refusals) {
    provider.SetAuthorizeAnswer(r.answer);
    Ran ran = s.Run({"enroll"});
    EXPECT_EQ(ran.status, 1) << r.reason;
    EXPECT_NE(ran.err.find(r.reason), std::string::npos) << ran.err;
    EXPECT_NE(ran.out.find("Finish signing in with the browser window that is opening."), std::string::npos);
  }

  provider.SetAuthorizeAnswer(vl::idp::AuthorizeAnswer::Code);
  Ran ok = s.Run({"enroll"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("If none appears, go to this address instead:\n\n" + provider.AuthorizeURL() + "?"),
            std::string::npos)
      << ok.out;
  EXPECT_TRUE(ok.out.ends_with("Enrolled successfully\n")) << ok.out;
  EXPECT_NE(readFile(s.Path("page.html")).find("You are signed in"), std::string::npos);
  auto cfg = vl::profiles::DecodeConfig(readFile(s.Path("state/default.json")));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(control->IsRegistered(vl::engine::DevicePublicKey(cfg->PrivateKey)));
  vl::profiles::ProfileManager manager(s.Path("config/veltrana"));
  auto state = manager.GetProfileState("default");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->Email, "ada@example.test");
  // Nothing the provider issued reaches the agent's log.
  const std::string log = readFile(s.Path("state/veltrana.err")) + readFile(s.Path("agent.err"));
  for (const auto& req : provider.RequestsTo("/token")) {
    EXPECT_EQ(log.find(req.params.at("code")), std::string::npos);
    EXPECT_EQ(log.find(req.params.at("code_verifier")), std::string::npos);
  }
  kill(agent, SIGTERM);
  EXPECT_EQ(s.Wait(agent), 0);
}

// `start` without an enrollment key signs in through the browser and
// connects; the device is registered under the key in its settings.
TEST(Program, StartSignsInThroughTheBrowserAndConnects) {
  vl::idp::IdentityProvider provider({});
  ASSERT_TRUE(provider.Start());
  vl::rendezvousserver::RendezvousServer rendezvous({});
  auto control = connectingSignInServer(provider, rendezvous);
  ASSERT_TRUE(control);
  Sandbox s(controlURLOf(*control));
  s.Env()["XDG_CONFIG_HOME"] = s.Path("config");
  s.Env()["BROWSER"] = VL_TEST_BROWSER_PATH;
  s.Env()["VL_USERSPACE_STACK"] = "true";
  pid_t agent = s.Spawn({"agent", "serve", "--daemon-addr", s.Addr(), "--log-file", "console"}, "agent");
  ASSERT_TRUE(s.WaitFor(s.Path("state/veltrana.err"), "agent is serving on")) << readFile(s.Path("agent.err"));
  s.Env()["VL_DAEMON_ADDR"] = s.Addr();
  waitSettled(s);

  Ran started = s.Run({"start"});
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_NE(started.out.find("Finish signing in with the browser window that is opening."), std::string::npos)
      << started.out;
  auto cfg = vl::profiles::DecodeConfig(readFile(s.Path("state/default.json")));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(control->IsRegistered(vl::engine::DevicePublicKey(cfg->PrivateKey)));
  // The connection comes up after `start` returns; the watchdog only bounds
  // the wait.
  bool connected = false;
  for (const auto end = std::chrono::steady_clock::now() + kFileWatchdog;
       !connected && std::chrono::steady_clock::now() < end;) {
    connected = s.Run({"info"}).out.starts_with("Connected\n");
    if (!connected) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(connected) << s.Run({"info"}).out << readFile(s.Path("state/veltrana.err"));
  kill(agent, SIGTERM);
  EXPECT_EQ(s.Wait(agent), 0);
}

// Without the browser flow the device-code flow signs in: the user is shown
// the link and the code; the foreground enrolment polls the provider itself.
// An expired code ends the command with the provider's words.
TEST(Program, EnrollWithADeviceCode) {
  vl::idp::Options o;
  o.deviceInterval = 1;
  vl::idp::IdentityProvider provider(o);
  ASSERT_TRUE(provider.Start());
  auto control = signInControlServer(provider, false);
  ASSERT_TRUE(control);
  Sandbox s(controlURLOf(*control));
  s.Env()["XDG_CONFIG_HOME"] = s.Path("config");
  s.Env()["BROWSER"] = VL_TEST_BROWSER_PATH;

  provider.SetDevicePolls({"expired_token"});
  Ran expired = s.Run({"enroll", "--log-file", "console", "--no-browser"});
  EXPECT_EQ(expired.status, 1);
  EXPECT_TRUE(outputLines(expired.err)
                  .starts_with("Error: foreground login failed: the browser sign-in failed: no sign-in arrived from "
                               "the browser: the device code has expired"))
      << expired.err;
  EXPECT_NE(expired.out.find("Go to this address to sign in:\n\n" + provider.URL() + "/device?user_code="),
            std::string::npos)
      << expired.out;
  EXPECT_EQ(expired.out.find("then type the code"), std::string::npos) << "the link holds the code";

  provider.SetDevicePolls({"authorization_pending"});
  Ran ok = s.Run({"enroll", "--log-file", "console"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(ok.out.ends_with("Enrolled successfully\n")) << ok.out;
  auto cfg = vl::profiles::DecodeConfig(readFile(s.Path("state/default.json")));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(control->IsRegistered(vl::engine::DevicePublicKey(cfg->PrivateKey)));
}

// Three organizations of one account, through the agent: `tenant switch`
// signs in, lists them and joins the one picked; `tenant switch <name>`
// joins another with a device key of its own; a switch whose sign-in is
// refused goes back to the organization before and logs in to it again.
TEST(Program, SwitchBetweenThreeOrganizations) {
  vl::idp::IdentityProvider provider({});
  ASSERT_TRUE(provider.Start());
  vl::rendezvousserver::RendezvousServer rendezvous({});
  auto control = connectingSignInServer(provider, rendezvous);
  ASSERT_TRUE(control);
  namespace cpb = vl::controlserver::pb;
  std::vector<cpb::MyTenant> orgs;
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"org-alpha", "Alpha"}, {"org-beta", "Beta"}, {"org-gamma", "Gamma"}}) {
    auto& t = orgs.emplace_back();
    t.set_tenant_id(id);
    t.set_name(name);
    t.set_status(cpb::TENANT_STATUS_ACTIVE);
  }
  control->SetTenants(orgs);
  Sandbox s(controlURLOf(*control));
  s.Env()["XDG_CONFIG_HOME"] = s.Path("config");
  s.Env()["BROWSER"] = VL_TEST_BROWSER_PATH;
  s.Env()["VL_USERSPACE_STACK"] = "true";
  pid_t agent = s.Spawn({"agent", "serve", "--daemon-addr", s.Addr(), "--log-file", "console"}, "agent");
  ASSERT_TRUE(s.WaitFor(s.Path("state/veltrana.err"), "agent is serving on")) << readFile(s.Path("agent.err"));
  s.Env()["VL_DAEMON_ADDR"] = s.Addr();
  waitSettled(s);
  // The device key each organization saw at its last login.
  auto keyOf = [&](const std::string& org) {
    std::string key;
    for (const auto& a : control->Authentications())
      if (a.request.tenant_id() == org) key = a.senderKey;
    return key;
  };

  Ran first = s.Run({"tenant", "switch", "--daemon-addr", s.Addr()}, {}, "1\n");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("Switched to tenant \"Alpha\"."), std::string::npos) << first.err;
  const std::string alphaKey = keyOf("org-alpha");
  ASSERT_FALSE(alphaKey.empty()) << first.err;
  EXPECT_TRUE(control->IsRegistered(alphaKey));
  Ran list = s.Run({"tenant", "list", "--daemon-addr", s.Addr()});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(outputLines(list.err),
            "Your tenants (* = active, \u2713 = joined on this device):\n"
            " * \u2713  Alpha (org-alpha)\n"
            "      Beta (org-beta)\n"
            "      Gamma (org-gamma)\n"
            "\nSwitch with: veltrana tenant switch <name>\n");

  // The name matches without regard to case.
  Ran beta = s.Run({"tenant", "switch", "beta", "--daemon-addr", s.Addr()});
  EXPECT_EQ(beta.status, 0) << beta.err;
  EXPECT_NE(beta.err.find("Switched to tenant Beta"), std::string::npos) << beta.err;
  const std::string betaKey = keyOf("org-beta");
  ASSERT_FALSE(betaKey.empty()) << beta.err;
  EXPECT_NE(betaKey, alphaKey) << "each organization knows the device by a key of its own";
  EXPECT_TRUE(control->IsRegistered(betaKey));
  EXPECT_EQ(outputLines(s.Run({"tenant", "current", "--daemon-addr", s.Addr()}).err), "Beta (org-beta)\n");
  EXPECT_TRUE(s.Run({"info"}).out.starts_with("Connected\n"));

  // Gamma takes no silent login and the browser sign-in is refused: the
  // switch fails, Beta is active again and logs in again with its own key.
  control->AcceptIdentityTokens([](std::string_view) { return false; });
  provider.SetAuthorizeAnswer(vl::idp::AuthorizeAnswer::Denied);
  const size_t before = control->Authentications().size();
  Ran gamma = s.Run({"tenant", "switch", "Gamma", "--daemon-addr", s.Addr()});
  EXPECT_EQ(gamma.status, 1) << gamma.err;
  EXPECT_NE(gamma.err.find("access_denied"), std::string::npos) << gamma.err;
  EXPECT_FALSE(control->IsRegistered(keyOf("org-gamma")));
  EXPECT_EQ(outputLines(s.Run({"tenant", "current", "--daemon-addr", s.Addr()}).err), "Beta (org-beta)\n");
  Ran after = s.Run({"tenant", "list", "--daemon-addr", s.Addr()});
  EXPECT_NE(outputLines(after.err).find(" * \u2713  Beta (org-beta)\n      Gamma (org-gamma)\n"), std::string::npos)
      << "Gamma's unconfirmed settings are gone: " << after.err;
  const auto logins = control->Authentications();
  bool relogin = false;
  for (size_t i = before; i < logins.size(); ++i) relogin = relogin || logins[i].senderKey == betaKey;
  EXPECT_TRUE(relogin) << "Beta logs in again after the failed switch";
  EXPECT_TRUE(s.Run({"info"}).out.starts_with("Connected\n"));

  // An interrupt while the sign-in waits for the browser ends the switch,
  // and Beta stays.
  s.Env()["BROWSER"] = "true";
  pid_t waiting = s.Spawn({"tenant", "switch", "--daemon-addr", s.Addr()}, "interrupted");
  ASSERT_TRUE(s.WaitFor(s.Path("interrupted.err"), "Finish signing in")) << readFile(s.Path("interrupted.err"));
  kill(waiting, SIGINT);
  EXPECT_NE(s.Wait(waiting), 0) << readFile(s.Path("interrupted.err"));
  EXPECT_EQ(outputLines(s.Run({"tenant", "current", "--daemon-addr", s.Addr()}).err), "Beta (org-beta)\n");
  const std::string afterInterrupt = s.Run({"info"}).out;
  EXPECT_TRUE(afterInterrupt.starts_with("Connected\n")) << afterInterrupt << readFile(s.Path("state/veltrana.err"));
  kill(agent, SIGTERM);
  EXPECT_EQ(s.Wait(agent), 0);
}

// The tenant commands answer on standard error; with nothing joined yet
// they say so.
TEST(Program, TenantCommandsBeforeAnyTenant) {
  auto control = keyedControlServer();
  ASSERT_TRUE(control);
  Sandbox s(controlURLOf(*control));
  s.Env()["XDG_CONFIG_HOME"] = s.Path("config");
  pid_t agent = s.Spawn({"agent", "serve", "--daemon-addr", s.Addr(), "--log-file", "console"}, "agent");
  ASSERT_TRUE(s.WaitFor(s.Path("state/veltrana.err"), "agent is serving on")) << readFile(s.Path("agent.err"));
  Ran list = s.Run({"tenant", "list", "--daemon-addr", s.Addr()});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "");
  EXPECT_EQ(outputLines(list.err), "No tenants known yet. Run 'veltrana tenant switch' to log in and pick one.\n");
  Ran current = s.Run({"tenant", "current", "--daemon-addr", s.Addr()});
  EXPECT_EQ(current.status, 0) << current.err;
  EXPECT_EQ(outputLines(current.err), "No active tenant.\n");
  kill(agent, SIGTERM);
  EXPECT_EQ(s.Wait(agent), 0);
}

// `logout` against a serving agent and the test control server: without a
// terminal it asks for --yes; a refusal or a server without sign-out leaves
// everything as it was; an unprivileged caller may not sign out of the
// default identity; with --yes the device is deleted at the server, its
// sign-ins are wiped and it needs a new sign-in.
TEST(Program, Logout) {
  auto control = keyedControlServer();
  ASSERT_TRUE(control);
  Sandbox s(controlURLOf(*control));
  s.Env()["XDG_CONFIG_HOME"] = s.Path("config");
  s.Stdin("/dev/null");
  const std::string defaultFile = s.Path("state/default.json");
  const std::string deviceKey = vl::profiles::DecodeConfig(readFile(defaultFile))->PrivateKey;
  control->RegisterDevice(vl::engine::DevicePublicKey(deviceKey));
  // A second organization of the device, registered as well.
  const std::string tenantFile =
      vl::profiles::ServiceManager({s.Path("state"), "", nullptr}).TenantConfigPath("acme").value();
  Sandbox::SeedSettings(std::filesystem::path(tenantFile).parent_path().string(), controlURLOf(*control));
  std::filesystem::rename(std::filesystem::path(tenantFile).parent_path() / "default.json", tenantFile);
  auto tenant = vl::profiles::DecodeConfig(readFile(tenantFile)).value();
  tenant.SelectedAccountID = "acme";
  tenant.TenantName = "Acme";
  std::ofstream(tenantFile) << vl::profiles::EncodeConfig(tenant);
  control->RegisterDevice(vl::engine::DevicePublicKey(tenant.PrivateKey));

  pid_t agent = s.Spawn({"agent", "serve", "--daemon-addr", s.Addr(), "--log-file", "console"}, "agent");
  ASSERT_TRUE(s.WaitFor(s.Path("state/veltrana.err"), "agent is serving on")) << readFile(s.Path("agent.err"));
  s.Env()["VL_DAEMON_ADDR"] = s.Addr();
  auto unchanged = [&](const std::string& what) {
    EXPECT_EQ(vl::profiles::DecodeConfig(readFile(defaultFile))->PrivateKey, deviceKey) << what;
    EXPECT_TRUE(std::filesystem::exists(tenantFile)) << what;
    EXPECT_TRUE(control->IsRegistered(vl::engine::DevicePublicKey(deviceKey))) << what;
  };

  Ran noTerminal = s.Run({"logout"});
  EXPECT_EQ(noTerminal.status, 1);
  EXPECT_TRUE(outputLines(noTerminal.err)
                  .starts_with("Error: signing out deletes this device from your organization and asks you first, and "
                               "there is no terminal to ask on. Add --yes to sign out without asking\n"))
      << noTerminal.err;
  unchanged("no terminal");

  vl::controlserver::DeregisterRefusal notAllowed;
  notAllowed.metadata["organization_name"] = "Acme";
  control->SetDeregisterMode(vl::controlserver::DeregisterMode::Refused, notAllowed);
  Ran refused = s.Run({"logout", "--yes", "--force"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(outputLines(refused.err)
                  .starts_with("Error: Your organization (Acme) does not allow members to sign out of a device. Ask "
                               "an administrator to remove this device. Nothing was changed.\n"))
      << refused.err;
  unchanged("refused");

  control->SetDeregisterMode(vl::controlserver::DeregisterMode::Unimplemented);
  Ran unsupported = s.Run({"logout", "--yes"});
  EXPECT_EQ(unsupported.status, 1);
  EXPECT_NE(unsupported.err.find("Error: This Veltrana server does not support signing out yet. Add --force"),
            std::string::npos)
      << unsupported.err;
  unchanged("unsupported");
  control->SetDeregisterMode(vl::controlserver::DeregisterMode::Exists);

  if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0) {
    Ran nobody = s.Run({"logout", "--yes"}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(nobody.status, 1);
    EXPECT_TRUE(outputLines(nobody.err)
                    .starts_with("Error: Signing out of the default identity requires administrator privileges.\n\n"
                                 "    veltrana logout\n"))
        << nobody.err;
    unchanged("unprivileged");
  }

  Ran out = s.Run({"logout", "--yes"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(outputLines(out.out),
            "Signed out. This device was deleted from Acme.\nRun \"veltrana enroll\" to sign in again.\n");
  EXPECT_FALSE(control->IsRegistered(vl::engine::DevicePublicKey(deviceKey)));
  EXPECT_FALSE(control->IsRegistered(vl::engine::DevicePublicKey(tenant.PrivateKey)));
  EXPECT_FALSE(std::filesystem::exists(tenantFile));
  EXPECT_NE(vl::profiles::DecodeConfig(readFile(defaultFile))->PrivateKey, deviceKey);
  Ran info = s.Run({"info"});
  EXPECT_TRUE(info.out.starts_with("This device is not signed in (NeedsLogin).")) << info.out << info.err;
  kill(agent, SIGTERM);
  EXPECT_EQ(s.Wait(agent), 0);
}
