// The main job, scripts/run.sh, run as a user runs it (on this build's
// binaries): two agents join the local network and reach each other, and
// whether it ends well, is interrupted or fails midway, nothing it made is
// left behind.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/fd.h"
#include "testing/netns/netns.h"

namespace {

namespace netns = vl::netns;

using namespace std::chrono_literals;

// The limit of every wait on the job. Each of the job's steps waits for its
// event with a limit of its own, so this only catches a hang, however
// loaded the machine; it stays below the test's TIMEOUT, so that a hang
// still shows the job's output.
constexpr std::chrono::seconds kHang = 10min;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The pids of processes whose command line holds `needle`.
std::vector<pid_t> ProcessesWith(const std::string& needle) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0 || pid == getpid()) continue;
    std::string cmd = ReadAll(std::string("/proc/") + e->d_name + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(needle) != std::string::npos) out.push_back(pid);
  }
  closedir(d);
  return out;
}

// The parent's pid, or -1 once the process is gone.
pid_t ParentOf(pid_t pid) {
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

// scripts/run.sh in the background, its output in a file.
class MainJob {
 public:
  MainJob() {
    char tmpl[] = "/tmp/vlt-runtest-XXXXXX";
    dir_ = mkdtemp(tmpl);
    out_ = dir_ + "/run.out";
    pid_ = fork();
    if (pid_ == 0) {
      setenv("VL_RUN_BUILD_DIR", VL_BUILD_DIR, 1);
      int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      execlp("bash", "bash", VL_SOURCE_DIR "/scripts/run.sh", nullptr);
      _exit(127);
    }
  }
  ~MainJob() {
    // A test that gave up early: the script still cleans up after itself.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (Wait(kHang) < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    std::filesystem::remove_all(dir_);
  }

  std::string Output() const { return ReadAll(out_); }
  pid_t Pid() const { return pid_; }

  // Waits (real time) until the output shows `text`.
  bool WaitFor(const std::string& text, std::chrono::seconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (Output().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // The exit status (128 + signal when killed), or -1 after `limit`.
  int Wait(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(50ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // What a run names as its own: the run folder, the namespaces' tag and
  // the tunnel interfaces' prefix, all made from the script's pid.
  std::string RunDir() const {
    std::smatch m;
    const std::string out = Output();
    return std::regex_search(out, m, std::regex("run folder: (/tmp/vlt-run-[A-Za-z0-9]+) ")) ? m[1].str() : "";
  }
  std::string Tag() const { return "vlt-r" + std::to_string(scriptPid_) + "-"; }
  std::string IfacePrefix() const { return "vl" + std::to_string(scriptPid_); }

  // Everything the run made that is still there, one line each.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> left;
    std::istringstream nsList(netns::Run({"ip", "netns", "list"}).output);
    for (std::string line; std::getline(nsList, line);) {
      if (line.find(Tag()) != std::string::npos) left.push_back("namespace " + line);
    }
    std::istringstream links(netns::Run({"ip", "-o", "link", "show"}).output);
    for (std::string line; std::getline(links, line);) {
      if (line.find(IfacePrefix()) != std::string::npos) left.push_back("link " + line);
    }
    for (const char* side : {"a", "b"}) {
      const std::string sock = "/var/run/wireguard/" + IfacePrefix() + side + ".sock";
      if (std::filesystem::exists(sock)) left.push_back("socket " + sock);
    }
    const std::string run = RunDir();
    if (!run.empty()) {
      if (std::filesystem::exists(run)) left.push_back("folder " + run);
      for (pid_t p : ProcessesWith(run)) left.push_back("process " + std::to_string(p) + " using " + run);
    }
    for (pid_t p : ProcessesWith(Tag())) left.push_back("process " + std::to_string(p) + " in " + Tag());
    return left;
  }

  void SetScriptPid() { scriptPid_ = pid_; }

  // The processes in the run's namespaces now, to check later that they
  // are gone (the network's servers do not name the run folder).
  void NoteNamespaceProcesses() {
    std::istringstream names(ReadAll(RunDir() + "/namespaces"));
    for (std::string ns; std::getline(names, ns);) {
      std::istringstream pids(netns::Run({"ip", "netns", "pids", ns}).output);
      for (pid_t p; pids >> p;) noted_.push_back(p);
    }
  }
  std::vector<std::string> NotedStillRunning() const {
    std::vector<std::string> left;
    for (pid_t p : noted_) {
      // A zombie has ended; only its reaping is left (to whoever adopted it).
      const std::string stat = ReadAll("/proc/" + std::to_string(p) + "/stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || stat.compare(close, 4, ") Z ") == 0) continue;
      if (kill(p, 0) == 0) left.push_back("process " + std::to_string(p) + ": " + ReadAll("/proc/" + std::to_string(p) + "/cmdline"));
    }
    return left;
  }

 private:
  std::string dir_, out_;
  pid_t pid_ = -1;
  pid_t scriptPid_ = -1;
  std::vector<pid_t> noted_;
};

class MainJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
    for (auto [prog, pkg] : {std::pair{"nft", "nftables"}, std::pair{"turnserver", "coturn"},
                             std::pair{"ping", "iputils-ping"}}) {
      if (auto r = netns::RequireProgram(prog, pkg); !r) GTEST_SKIP() << r.error().Message();
    }
    job_ = std::make_unique<MainJob>();
    job_->SetScriptPid();
  }

  std::unique_ptr<MainJob> job_;
};

TEST_F(MainJobTest, TwoAgentsJoinAndPingThroughTheOverlay) {
  const int rc = job_->Wait(kHang);
  const std::string out = job_->Output();
  ASSERT_EQ(rc, 0) << out;
  for (const char* want : {"This device is now connected\n", "alpha: vl", "beta: vl", "$ veltrana info    (on alpha)",
                           "alpha.vl.internal", "beta.vl.internal", "1 of 1 connected", "==> summary",
                           "alpha -> beta: ping answered in ", "alpha -> beta.vl.internal: resolved to 100.64.0.",
                           "alpha -> beta tcp 80: denied", "alpha -> 172.31.1.2 (LAN behind beta): ping answered in ",
                           "state: Not Selected",
                           "everything this run made is removed"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  EXPECT_TRUE(std::regex_search(out, std::regex("alpha  100\\.64\\.0\\.[0-9]+  ")) &&
              std::regex_search(out, std::regex("beta  100\\.64\\.0\\.[0-9]+  ")))
      << "each device shows its overlay address\n"
      << out;
  EXPECT_EQ(job_->Leftovers(), std::vector<std::string>{}) << out;
}

// The two joined devices answer `veltrana info` in each of its forms and
// with each filter. The script is held (stopped) once its ping step has
// begun, while both agents run, and resumed to clean up.
TEST_F(MainJobTest, JoinedDevicesAnswerInfoInEveryFormAndFilter) {
  ASSERT_TRUE(job_->WaitFor("==> ping beta from alpha through the overlay", kHang)) << job_->Output();
  ASSERT_EQ(kill(job_->Pid(), SIGSTOP), 0);
  struct Device {
    std::string ns, state, sock;
  };
  std::map<std::string, Device> dev;
  {
    const std::string out = job_->Output();
    const std::regex line("(alpha|beta): namespace (\\S+), state (\\S+), socket (\\S+), interface");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
      dev[(*it)[1]] = Device{(*it)[2], (*it)[3], (*it)[4]};
    }
  }
  ASSERT_EQ(dev.size(), 2u) << job_->Output();
  auto info = [&](const std::string& name, std::vector<std::string> args) {
    const Device& d = dev.at(name);
    std::vector<std::string> argv{"ip", "netns", "exec", d.ns, "env", "VL_STATE_ROOT=" + d.state,
                                  VL_BUILD_DIR "/src/cmd/veltrana/veltrana", "--daemon-addr", "unix://" + d.sock, "info"};
    argv.insert(argv.end(), args.begin(), args.end());
    return netns::Run(argv);
  };
  // The devices alpha's answer lists (null when none matches).
  auto items = [&](std::vector<std::string> args) {
    args.push_back("--json");
    auto r = info("alpha", args);
    EXPECT_EQ(r.status, 0) << r.output;
    auto j = nlohmann::json::parse(r.output, nullptr, false);
    if (j.is_discarded() || !j.contains("devices")) {
      ADD_FAILURE() << "not the status as JSON: " << r.output;
      return nlohmann::json::array();
    }
    const auto& list = j["devices"]["items"];
    return list.is_null() ? nlohmann::json::array() : list;
  };

  nlohmann::json beta;
  const auto until = std::chrono::steady_clock::now() + kHang;
  for (;;) {
    auto list = items({});
    // A relayed connection comes first when the relay is up sooner; the
    // direct path through the two NATs follows.
    if (list.size() == 1 && list[0].value("state", "") == "Connected" && list[0].value("path", "") == "P2P") {
      beta = list[0];
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "alpha never showed beta connected directly: " << list.dump();
    std::this_thread::sleep_for(200ms);
  }
  const std::string betaIP = beta.value("address", "");
  ASSERT_TRUE(betaIP.starts_with("100.64.")) << beta.dump();

  // Traffic through the tunnel shows as a recent handshake and bytes both
  // ways, in every form that shows detail.
  auto ping = netns::Run({"ip", "netns", "exec", dev.at("alpha").ns, "ping", "-c", "3", "-i", "0.2", "-W", "5", betaIP});
  ASSERT_EQ(ping.status, 0) << ping.output;
  {
    auto list = items({});
    ASSERT_EQ(list.size(), 1u) << list.dump();
    beta = list[0];
    EXPECT_GT(beta.value("rxBytes", int64_t{0}), 0) << beta.dump();
    EXPECT_GT(beta.value("txBytes", int64_t{0}), 0) << beta.dump();
    const std::string at = beta.value("lastHandshakeAt", "");
    std::tm tm{};
    ASSERT_TRUE(at.size() >= 20 && ::strptime(at.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm) != nullptr)
        << beta.dump();
    time_t when = ::timegm(&tm);
    if (const size_t sign = at.find_first_of("+-", 19); sign != std::string::npos && at.size() >= sign + 6) {
      const long off = std::stol(at.substr(sign + 1, 2)) * 3600 + std::stol(at.substr(sign + 4, 2)) * 60;
      when -= at[sign] == '+' ? off : -off;
    }
    EXPECT_LT(std::abs(::time(nullptr) - when), 300) << "a recent handshake: " << beta.dump();
  }
  for (const char* form : {"--detail", "--yaml"}) {
    auto r = info("alpha", {form});
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char* never : {"Last handshake: -", "lastHandshakeAt: \"0001-", "lastHandshakeAt: 0001-"}) {
      EXPECT_EQ(r.output.find(never), std::string::npos) << form << "\n" << r.output;
    }
  }

  // The text forms and the address alone.
  for (const auto& [args, want] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "1 of 1 connected"},
           {{"--detail"}, "beta.vl.internal"},
           {{"--yaml"}, "beta.vl.internal"},
       }) {
    auto r = info("alpha", args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(want), std::string::npos) << (args.empty() ? "" : args[0]) << "\n" << r.output;
  }
  auto own = info("beta", {"--ipv4"});
  EXPECT_EQ(own.status, 0) << own.output;
  EXPECT_EQ(own.output, betaIP + "\n");

  // Each filter, matching and not.
  for (const auto& [args, n] : std::vector<std::pair<std::vector<std::string>, size_t>>{
           {{"--filter-by-status", "connected"}, 1},
           {{"--filter-by-status", "idle"}, 0},
           {{"--filter-by-names", "beta.vl.internal"}, 1},
           {{"--filter-by-names", "gamma.vl.internal"}, 0},
           {{"--filter-by-ips", betaIP}, 1},
           {{"--filter-by-ips", "100.64.255.254"}, 0},
           {{"--filter-by-connection-type", "p2p"}, 1},
           {{"--filter-by-connection-type", "Relayed"}, 0},
       }) {
    EXPECT_EQ(items(args).size(), n) << args[0] << " " << args[1];
  }
  auto bad = info("alpha", {"--filter-by-status", "sleeping"});
  EXPECT_NE(bad.status, 0) << bad.output;

  ASSERT_EQ(kill(job_->Pid(), SIGCONT), 0);
  const int rc = job_->Wait(kHang);
  EXPECT_EQ(rc, 0) << job_->Output();
  EXPECT_EQ(job_->Leftovers(), std::vector<std::string>{}) << job_->Output();
}

// alpha's packet filter, asked through `veltrana diagnose trace`, shows the
// steps of each kind of packet under the run's policy (alpha and beta ping
// each other, alpha reaches beta on TCP 22): a ping from beta is let in by
// a peer rule, TCP from beta is denied, a packet for an address that is not
// alpha's is routed (and routing is off), and the answer to a connection
// alpha opened belongs to a tracked flow.
TEST_F(MainJobTest, AlphaTracesPacketsThroughItsFilter) {
  ASSERT_TRUE(job_->WaitFor("==> ping beta from alpha through the overlay", kHang)) << job_->Output();
  ASSERT_EQ(kill(job_->Pid(), SIGSTOP), 0);
  std::string ns, state, sock, betaIP;
  {
    const std::string out = job_->Output();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("alpha: namespace (\\S+), state (\\S+), socket (\\S+), interface")))
        << out;
    ns = m[1];
    state = m[2];
    sock = m[3];
    ASSERT_TRUE(std::regex_search(out, m, std::regex("beta: \\S+ has (100\\.64\\.[0-9.]+)"))) << out;
    betaIP = m[1];
  }
  auto trace = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"ip", "netns", "exec", ns, "env", "VL_STATE_ROOT=" + state,
                                  VL_BUILD_DIR "/src/cmd/veltrana/veltrana", "--daemon-addr", "unix://" + sock,
                                  "diagnose", "trace"};
    argv.insert(argv.end(), args.begin(), args.end());
    return netns::Run(argv);
  };
  // The steps of a trace, "Stage: message" each, and its verdict.
  auto steps = [](const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line.starts_with("Tracing ")) continue;
      lines.push_back(std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), ""));
    }
    return lines;
  };

  // alpha opens a connection to beta's port 80, which beta's filter drops:
  // alpha's tracker holds it, waiting for the answer.
  vl::Fd pending;
  ASSERT_TRUE(netns::RunInNamespace(ns, [&] {
    pending.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  }));
  ASSERT_TRUE(pending.Valid());
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(40080);
  ASSERT_EQ(::bind(pending.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0) << errno;
  sockaddr_in beta{};
  beta.sin_family = AF_INET;
  beta.sin_port = htons(80);
  ASSERT_EQ(::inet_pton(AF_INET, betaIP.c_str(), &beta.sin_addr), 1);
  ASSERT_NE(::connect(pending.Get(), reinterpret_cast<const sockaddr*>(&beta), sizeof beta), 0);
  ASSERT_EQ(errno, EINPROGRESS);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"ping from beta, let in by a peer rule",
       {"in", betaIP, "self", "-p", "icmp", "--icmp-type", "8"},
       {"Received: Got ICMP packet " + betaIP + ":0 -> ",
        "Connection Tracking: Not part of a tracked flow", "Routing: Addressed to this host",
        "Peer ACL: Accepted by peer ACL (policy-", "Completed: Trace finished", "Result: ALLOWED"}},
      {"TCP from beta, no rule",
       {"in", betaIP, "self", "-p", "tcp", "--dport", "80", "--syn"},
       {"Received: Got TCP packet " + betaIP + ":", "Connection Tracking: Not part of a tracked flow",
        "Routing: Addressed to this host", "Peer ACL: Denied by peer ACL (<no id>)", "Completed: Dropped: denied by ACL",
        "Result: DENIED"}},
      {"routed, routing off",
       {"in", betaIP, "198.51.100.9", "-p", "udp", "--dport", "53"},
       {"Received: Got UDP packet " + betaIP + ":", "Connection Tracking: Not part of a tracked flow",
        "Routing: Routing is off", "Completed: Dropped: routing is off", "Result: DENIED"}},
      {"the answer to alpha's connection",
       {"in", betaIP, "self", "-p", "tcp", "--sport", "80", "--dport", "40080", "--syn", "--ack"},
       {"Received: Got TCP packet " + betaIP + ":80 -> ",
        "Connection Tracking: Belongs to a tracked flow: SYN true, ACK true, RST false, FIN false",
        "Completed: Allowed as part of a tracked flow", "Result: ALLOWED"}},
  };
  for (const auto& c : cases) {
    auto r = trace(c.args);
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.output;
    const auto got = steps(r.output);
    ASSERT_EQ(got.size(), c.want.size()) << c.name << "\n" << r.output;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with(c.want[i])) << c.name << "\n" << r.output;
  }

  ASSERT_EQ(kill(job_->Pid(), SIGCONT), 0);
  EXPECT_EQ(job_->Wait(kHang), 0) << job_->Output();
  EXPECT_EQ(job_->Leftovers(), std::vector<std::string>{}) << job_->Output();
}

// alpha, connected to beta, builds an anonymized support archive when asked
// and changes its log level; the archive is read back with unzip.
TEST_F(MainJobTest, AlphaBuildsASupportArchive) {
  ASSERT_TRUE(job_->WaitFor("==> ping beta from alpha through the overlay", kHang)) << job_->Output();
  ASSERT_EQ(kill(job_->Pid(), SIGSTOP), 0);
  std::string ns, state, sock;
  {
    const std::string out = job_->Output();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("alpha: namespace (\\S+), state (\\S+), socket (\\S+), interface")))
        << out;
    ns = m[1];
    state = m[2];
    sock = m[3];
  }
  auto diagnose = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"ip", "netns", "exec", ns, "env", "VL_STATE_ROOT=" + state,
                                  VL_BUILD_DIR "/src/cmd/veltrana/veltrana", "--daemon-addr", "unix://" + sock,
                                  "diagnose"};
    argv.insert(argv.end(), args.begin(), args.end());
    return netns::Run(argv);
  };
  auto collect = diagnose({"collect", "--anonymize"});
  ASSERT_EQ(collect.status, 0) << collect.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(collect.output, m, std::regex("Bundle saved to:\n(\\S+veltrana-support-\\S+\\.zip)\n")))
      << collect.output;
  const std::string archive = m[1];
  const auto listing = netns::Run({"unzip", "-l", archive});
  EXPECT_EQ(listing.status, 0) << listing.output;
  // The entries this agent has, in the archive's order.
  size_t at = 0;
  for (const char* name : {"about.txt", "state/summary.txt", "state/settings.txt", "net/routes.txt",
                           "net/addresses.txt", "prof/threads.prof", "prof/block.prof", "prof/mutex.prof",
                           "prof/heap.prof", "prof/allocs.prof", "prof/threadcreate.prof", "net/netmap.json",
                           "net/tunnel.txt"}) {
    const auto found = listing.output.find(std::string(" ") + name + "\n", at);
    EXPECT_NE(found, std::string::npos) << name << " in order\n" << listing.output;
    if (found != std::string::npos) at = found;
  }
  const auto map = netns::Run({"unzip", "-p", archive, "net/netmap.json"});
  EXPECT_NE(map.output.find("\"reachable_devices\": ["), std::string::npos) << map.output;
  const auto routes = netns::Run({"unzip", "-p", archive, "net/routes.txt"});
  EXPECT_TRUE(routes.output.starts_with("Routes:\n=======\n")) << routes.output;
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::unlink(archive.c_str());

  auto level = diagnose({"verbosity", "debug"});
  EXPECT_EQ(level.status, 0) << level.output;
  EXPECT_NE(level.output.find("Log level is now debug\n"), std::string::npos) << level.output;

  ASSERT_EQ(kill(job_->Pid(), SIGCONT), 0);
  EXPECT_EQ(job_->Wait(kHang), 0) << job_->Output();
  EXPECT_EQ(job_->Leftovers(), std::vector<std::string>{}) << job_->Output();
}

// Interrupted while the network is being built (held there): everything
// goes, and the run says so.
TEST_F(MainJobTest, InterruptedRunLeavesNothingBehind) {
  ASSERT_TRUE(job_->WaitFor("==> start the development network", kHang)) << job_->Output();
  const std::string run = job_->RunDir();
  ASSERT_FALSE(run.empty()) << job_->Output();
  // The network's own process is the script's child: a fork of it caught
  // before its exec carries the same command line, and a stop sent to that
  // would land on the command it becomes, which nobody ever continues.
  std::vector<pid_t> devnet;
  const auto started = [&] {
    devnet.clear();
    for (pid_t p : ProcessesWith("vl-devnet --run-dir " + run)) {
      if (ParentOf(p) == job_->Pid()) devnet.push_back(p);
    }
    return !devnet.empty();
  };
  const auto until = std::chrono::steady_clock::now() + kHang;
  while (!started() || ReadAll(run + "/namespaces").empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << job_->Output();
    std::this_thread::sleep_for(10ms);
  }
  for (pid_t p : devnet) kill(p, SIGSTOP);
  job_->NoteNamespaceProcesses();
  kill(job_->Pid(), SIGINT);
  const int rc = job_->Wait(kHang);
  const std::string out = job_->Output();
  EXPECT_EQ(rc, 130) << out;
  EXPECT_NE(out.find("run: interrupted"), std::string::npos) << out;
  EXPECT_NE(out.find("run: the step \"start the development network\" failed (exit 130)"), std::string::npos) << out;
  EXPECT_NE(out.find("everything this run made is removed"), std::string::npos) << out;
  EXPECT_EQ(out.find("==> run the agent"), std::string::npos) << out;
  EXPECT_EQ(job_->Leftovers(), std::vector<std::string>{}) << out;
  EXPECT_EQ(job_->NotedStillRunning(), std::vector<std::string>{}) << out;
}

// A step that fails names itself and shows the logs that explain it; what a
// network killed outright left (its servers, its namespaces) goes too.
TEST_F(MainJobTest, FailedStepIsNamedAndWhatAKilledNetworkLeftIsRemoved) {
  ASSERT_TRUE(job_->WaitFor("beta: namespace", kHang)) << job_->Output();
  const std::string run = job_->RunDir();
  ASSERT_FALSE(run.empty()) << job_->Output();
  job_->NoteNamespaceProcesses();
  // The network's process dies without cleaning up; beta's agent dies too,
  // so that joining it fails.
  for (pid_t p : ProcessesWith("vl-devnet --run-dir " + run)) kill(p, SIGKILL);
  // Started but perhaps not yet past its fork: look until it shows.
  const auto until = std::chrono::steady_clock::now() + kHang;
  for (bool killed = false; !killed;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "beta's agent never showed\n" << job_->Output();
    for (pid_t p : ProcessesWith(run + "/beta/agent.sock")) {
      if (ReadAll("/proc/" + std::to_string(p) + "/cmdline").find("serve") == std::string::npos) continue;
      kill(p, SIGKILL);
      killed = true;
    }
    if (!killed) std::this_thread::sleep_for(10ms);
  }
  const int rc = job_->Wait(kHang);
  const std::string out = job_->Output();
  EXPECT_EQ(rc, 1) << out;
  EXPECT_TRUE(out.find("run: the step \"join both devices with the enrollment key\" failed (exit 1)") !=
                  std::string::npos ||
              out.find("run: the step \"run the agent of each device\" failed (exit 1)") != std::string::npos)
      << out;
  EXPECT_NE(out.find("--- last lines of the control server ("), std::string::npos) << out;
  EXPECT_EQ(out.find("==> summary"), std::string::npos) << out;
  EXPECT_EQ(job_->Leftovers(), std::vector<std::string>{}) << out;
  EXPECT_EQ(job_->NotedStillRunning(), std::vector<std::string>{}) << out;
}

}  // namespace
