// The command info against an agent API that answers with seeded states:
// the request it sends, the guidance texts, the IPv4 form, filters with an
// output form, and a failed request.
#include <fcntl.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agent/cli/cli.h"
#include "agent/cli/internal.h"
#include "api/agentd/agentd.h"
#include "platform/buildinfo/buildinfo.h"

namespace vl::cli {
namespace {

namespace pb = agentd::pb;

// An agent service whose answer is set by the test. The handler runs on a gRPC thread while the
// test runs on its own, so the fields are guarded by mu.
class SeededAgent final : public agentd::UnimplementedAgentServiceServer {
 public:
  grpc::Status Info(grpc::ServerContext*, const pb::InfoRequest* req, pb::InfoResponse* resp) override {
    std::lock_guard lock(mu);
    // The request is recorded and counted before the seeded failure is looked at, so failed calls
    // count too.
    lastRequest = *req;
    ++calls;
    if (!failure.ok()) return failure;
    *resp = answer;
    return grpc::Status::OK;
  }
  std::mutex mu;
  pb::InfoResponse answer;
  // OK means "send the answer"; any other status is returned in its place.
  grpc::Status failure = grpc::Status::OK;
  pb::InfoRequest lastRequest;
  int calls = 0;
};

struct Ran {
  int status;
  std::string out, err;
};

// Starts the seeded agent on a unix socket in a private directory for each test and runs the real
// command line against it within this process.
class Info : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("vl-info-{}", getpid());
    std::filesystem::create_directories(dir_ / "config");
    // Points the profile lookup at an empty directory, so the result does not depend on the
    // sign-ins of whoever runs the tests. The variables below are removed for the same reason:
    // they could change the address or the output.
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    for (const char* v : {"VL_DAEMON_ADDR", "VELTRANA_DAEMON_ADDR", "VL_ANONYMIZE", "VELTRANA_ANONYMIZE"}) unsetenv(v);
    grpc::ServerBuilder b;
    b.AddListeningPort("unix:" + (dir_ / "agent.sock").string(), grpc::InsecureServerCredentials());
    b.RegisterService(&agent_);
    server_ = b.BuildAndStart();
    // BuildAndStart returns null when the server could not start; going on would only fail later
    // with a less clear message.
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override {
    // The server stops before the directory with its socket is removed.
    server_->Shutdown();
    std::filesystem::remove_all(dir_);
  }

  // Runs the command line in this process with its output captured.
  Ran run(std::vector<std::string> args) {
    // The fixed words go in front of the test's arguments. The directory is absolute, so the
    // client's address has three slashes after "unix:".
    args.insert(args.begin(), {"veltrana", "info", "--daemon-addr", "unix://" + (dir_ / "agent.sock").string()});
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not be changed from here until
    // Execute returns.
    for (auto& a : args) argv.push_back(a.data());
    const std::string outPath = (dir_ / "out").string(), errPath = (dir_ / "err").string();
    // Text still buffered from earlier output would otherwise land in the capture files.
    std::fflush(stdout);
    std::fflush(stderr);
    // Copies of the real descriptors, needed to restore the output after the run.
    const int savedOut = dup(1), savedErr = dup(2);
    const int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Redirects at descriptor level, which also captures output that bypasses the C++ streams.
    // After this the opened descriptors are spare and can be closed.
    dup2(o, 1);
    dup2(e, 2);
    close(o);
    close(e);
    Ran r;
    r.status = Execute(static_cast<int>(argv.size()), argv.data(), Deps{});
    // Must come before the restore: buffered output goes to wherever the descriptor points at the
    // time of the flush.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    auto read = [](const std::string& p) {
      std::ifstream f(p);
      return std::string((std::istreambuf_iterator<char>(f)), {});
    };
    r.out = read(outPath);
    r.err = read(errPath);
    return r;
  }

  // Replaces the seeded answer for later calls; it stays in force until the next change.
  void answer(const pb::InfoResponse& r) {
    std::lock_guard lock(agent_.mu);
    agent_.answer = r;
  }

  std::filesystem::path dir_;
  SeededAgent agent_;
  std::unique_ptr<grpc::Server> server_;
};

// Sets the state alone, so the answer has no tunnel address and no devices unless the test adds
// them.
pb::InfoResponse withState(const std::string& state) {
  pb::InfoResponse r;
  r.set_state(state);
  return r;
}

TEST_F(Info, GuidanceAndTunnelAddress) {
  const std::string signIn =
      "Sign in through the browser:\n\n  veltrana start\n\nOn a server or CI machine with no browser, use an "
      "enrollment key from the\nadmin console instead:\n\n  veltrana start --enrollment-key <ENROLLMENT_KEY>\n\n"
      "More info: " +
      buildinfo::EnrollmentKeysDocsURL() + "\n\n";
  pb::InfoResponse rejected = withState("DeviceRejected");
  rejected.set_removed_from_organization("Acme");
  rejected.set_rejection_reason("unknown laptop");
  // The escape byte, line breaks and bell must come out as visible text, so the forged "Reason:
  // fine" stays on the same line as the real reason.
  pb::InfoResponse hostile = withState("DeviceRejected");
  hostile.set_removed_from_organization("Acme\x1b[2J");
  hostile.set_rejection_reason("gone\r\nReason: fine\a");
  pb::InfoResponse tunnel = withState("Connected");
  tunnel.mutable_detail()->mutable_this_device()->set_tunnel_address("100.64.0.7/16");
  pb::InfoResponse awaiting = withState("AwaitingApproval");
  awaiting.mutable_detail()->mutable_this_device()->set_tunnel_address("100.64.0.8/16");
  struct Case {
    pb::InfoResponse answer;
    std::vector<std::string> args;
    std::string out;
  };
  // The sign-in rows pass --json and --ipv4 to show that the guidance wins over an output form.
  // "DeviceRejected" without details falls back to "your organization" and has no reason line. The
  // last row is connected but has no address, so its output is empty.
  const std::vector<Case> cases = {
      {withState("NeedsLogin"), {}, "This device is not signed in (NeedsLogin).\n\n" + signIn},
      {withState("LoginFailed"), {"--json"}, "This device is not signed in (LoginFailed).\n\n" + signIn},
      {withState("SessionExpired"), {"--ipv4"}, "This device is not signed in (SessionExpired).\n\n" + signIn},
      {rejected, {},
       "This device wasn't approved: an Owner, Admin or Network Admin of Acme rejected it, so it was removed.\n"
       "Reason: unknown laptop\nIf this was a mistake, run veltrana enroll again to ask for approval again.\n\n"},
      {hostile, {},
       "This device wasn't approved: an Owner, Admin or Network Admin of Acme\\x1b[2J rejected it, so it was removed.\n"
       "Reason: gone\\r\\nReason: fine\\a\nIf this was a mistake, run veltrana enroll again to ask for approval "
       "again.\n\n"},
      {withState("DeviceRejected"), {"-d"},
       "This device wasn't approved: an Owner, Admin or Network Admin of your organization rejected it, so it was "
       "removed.\nIf this was a mistake, run veltrana enroll again to ask for approval again.\n\n"},
      {tunnel, {"--ipv4"}, "100.64.0.7\n"},
      {awaiting, {"--ipv4"}, "100.64.0.8\n"},
      {withState("Connected"), {"--ipv4"}, ""},
  };
  for (const auto& c : cases) {
    answer(c.answer);
    Ran r = run(c.args);
    // Guidance is not a failure: each row, signed in or not, ends with status 0.
    EXPECT_EQ(r.status, 0) << c.answer.state() << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.answer.state();
  }
  // Holds the request of the last row, which used --ipv4: even the shortest form asks for the
  // detail and for a new relay probe.
  std::lock_guard lock(agent_.mu);
  EXPECT_TRUE(agent_.lastRequest.include_detail());
  EXPECT_TRUE(agent_.lastRequest.reprobe_relays());
}

// Four devices chosen so that each filter splits them: two connected and two idle, three web names
// of which one starts with a capital letter.
pb::InfoResponse twoWebDevices() {
  pb::InfoResponse r = withState("Connected");
  auto add = [&](const std::string& ip, const std::string& name, const std::string& state) {
    auto* d = r.mutable_detail()->add_devices();
    d->set_tunnel_address(ip);
    d->set_dns_name(name);
    d->mutable_stats()->set_connection_state(state);
  };
  add("100.64.0.3", "web-1.vl.example", "Connected");
  add("100.64.0.4", "db.vl.example", "Connected");
  add("100.64.0.5", "Web-2.vl.example", "Idle");
  add("100.64.0.6", "web-3.vl.example", "Idle");
  return r;
}

TEST_F(Info, FiltersWithAndWithoutAnOutputForm) {
  answer(twoWebDevices());
  // The filter is lowered to "web", which matches web-1 and web-3. "Web-2" is left out because the
  // device's own name is not lowered.
  Ran json = run({"--json", "--filter-by-names", "WEB"});
  ASSERT_EQ(json.status, 0) << json.err;
  auto doc = nlohmann::json::parse(json.out);
  ASSERT_EQ(doc["devices"]["items"].size(), 2u) << json.out;  // the name is compared as it is
  EXPECT_EQ(doc["devices"]["items"][0]["dnsName"], "web-1.vl.example");
  EXPECT_EQ(doc["devices"]["items"][1]["dnsName"], "web-3.vl.example");

  // A filter alone selects the full detail.
  Ran detail = run({"--filter-by-status", "Connected"});
  ASSERT_EQ(detail.status, 0) << detail.err;
  EXPECT_NE(detail.out.find("\nDevices:\n web-1.vl.example:\n"), std::string::npos) << detail.out;
  EXPECT_NE(detail.out.find("\n db.vl.example:\n"), std::string::npos) << detail.out;
  EXPECT_EQ(detail.out.find("web-3"), std::string::npos) << detail.out;
  // The count is taken after filtering: the two idle devices are gone, so the total is 2 and not
  // 4.
  EXPECT_NE(detail.out.find("  Devices       2 of 2 connected\n"), std::string::npos) << detail.out;

  // Both filters apply together. The addresses pick web-1 and web-3, and p2p keeps both, since
  // neither is marked as relayed. Only web-1 is connected, hence a count of 2 with 1 online.
  Ran ips = run({"--yaml", "--filter-by-ips", "100.64.0.6,100.64.0.3", "--filter-by-connection-type", "p2p"});
  ASSERT_EQ(ips.status, 0) << ips.err;
  EXPECT_NE(ips.out.find("\ndevices:\n    count: 2\n    online: 1\n"), std::string::npos) << ips.out;

  // The short summary is the default and is never filtered.
  Ran summary = run({});
  EXPECT_TRUE(summary.out.ends_with("Run \"veltrana info -d\" for per-device detail.\n")) << summary.out;
  // The same four devices without a filter: two are connected, so the line reads 2 of 4.
  EXPECT_NE(summary.out.find("  Devices       2 of 4 connected\n"), std::string::npos) << summary.out;
}

TEST_F(Info, FailedRequestAndRefusedFlags) {
  {
    // The inner block releases the lock before the command runs. The handler takes the same mutex,
    // so holding it during run would block both sides.
    std::lock_guard lock(agent_.mu);
    agent_.failure = grpc::Status(grpc::StatusCode::UNKNOWN, "connection state broken");
  }
  Ran failed = run({});
  EXPECT_EQ(failed.status, 1);
  // The agent's message appears without the name of the gRPC code, and standard output stays
  // empty.
  EXPECT_TRUE(failed.err.starts_with("Error: status failed: connection state broken\n")) << failed.err;
  EXPECT_TRUE(failed.out.empty());

  const int before = agent_.calls;
  // The first pair is refused by the parser because the flags exclude each other. The other two
  // parse correctly and are refused by parseFilters: "online" is no known state, and an address
  // with a prefix length is no plain address.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--json", "--yaml"}, {"--filter-by-status", "online"}, {"--filter-by-ips", "100.64.0.5/32"}}) {
    Ran r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  }
  std::lock_guard lock(agent_.mu);
  // The count is unchanged since before the loop, so all three refusals happened before the agent
  // was asked.
  EXPECT_EQ(agent_.calls, before) << "refused flags send no request";
}

}  // namespace
}  // namespace vl::cli
