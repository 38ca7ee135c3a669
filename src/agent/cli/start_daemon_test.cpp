// `start` and `enroll` in daemon mode against a scripted agent on a local
// socket: the order of the calls, what each request carries, and the texts
// and exit status of each way out.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "agent/cli/internal.h"
#include "api/agentd/agentd.h"
#include "agent/cli/testing/run_cli.h"
#include "agent/cli/testing/serve_agent.h"
#include "os/localapi/localapi.h"
#include "platform/grpcstatus/grpcstatus.h"

namespace vl::cli {
namespace {

namespace pb = agentd::pb;

// An agent whose answers the test sets; records each call by name.
class ScriptedAgent final : public agentd::UnimplementedAgentServiceServer {
 public:
  // Start moves this to "Connected" when its scripted status is OK and Stop moves it back to
  // "Idle", so a later Info answers in line with the calls before it. The value carries over to
  // the next run unless the test resets it.
  std::string state = "Idle";
  grpc::Status getSettings = grpc::Status::OK;
  // When empty, GetSettings leaves the settings message out of its answer altogether instead of
  // sending an empty name.
  std::string tunnelInterface;
  grpc::Status setSettings = grpc::Status::OK;
  // Must hold at least one status, because Enroll takes the front without checking.
  std::vector<grpc::Status> enroll = {grpc::Status::OK};  // the last one repeats
  bool alreadyEnrolled = false;
  grpc::Status start = grpc::Status::OK;

  // Grows over all runs of a test. A test that wants the calls of one run alone clears it in Edit
  // first.
  std::vector<std::string> calls;
  // The last request of each kind is copied whole and kept even when the scripted answer is a
  // failure, so a test can check what a refused call carried.
  pb::SetSettingsRequest lastSet;
  pb::EnrollRequest lastEnroll;
  pb::UseIdentityRequest lastUse;

  grpc::Status Info(grpc::ServerContext*, const pb::InfoRequest*, pb::InfoResponse* resp) override {
    // note takes and releases mu_ itself, so it has to come before the handler's own lock. The
    // mutex is not recursive, and calling note with the lock held would deadlock.
    note("Info");
    std::lock_guard lk(mu_);
    resp->set_state(state);
    return grpc::Status::OK;
  }
  grpc::Status Stop(grpc::ServerContext*, const pb::StopRequest*, pb::StopResponse*) override {
    note("Stop");
    std::lock_guard lk(mu_);
    state = "Idle";
    return grpc::Status::OK;
  }
  grpc::Status GetSettings(grpc::ServerContext*, const pb::GetSettingsRequest*, pb::GetSettingsResponse* resp) override {
    note("GetSettings");
    std::lock_guard lk(mu_);
    if (!tunnelInterface.empty()) resp->mutable_settings()->set_tunnel_interface(tunnelInterface);
    // With a status other than OK, gRPC does not deliver the response message, so a name filled in
    // above stays unknown to the caller.
    return getSettings;
  }
  grpc::Status SetSettings(grpc::ServerContext*, const pb::SetSettingsRequest* req, pb::SetSettingsResponse*) override {
    note("SetSettings");
    std::lock_guard lk(mu_);
    lastSet = *req;
    return setSettings;
  }
  grpc::Status Enroll(grpc::ServerContext*, const pb::EnrollRequest* req, pb::EnrollResponse* resp) override {
    note("Enroll");
    std::lock_guard lk(mu_);
    lastEnroll = *req;
    // Copied before the erase below, which destroys the front element. With {UNAVAILABLE, OK} the
    // first call answers UNAVAILABLE and leaves {OK}, which answers the second call and those
    // after it.
    grpc::Status st = enroll.front();
    if (enroll.size() > 1) enroll.erase(enroll.begin());
    resp->set_already_enrolled(alreadyEnrolled);
    return st;
  }
  grpc::Status Start(grpc::ServerContext*, const pb::StartRequest*, pb::StartResponse*) override {
    note("Start");
    std::lock_guard lk(mu_);
    // A failed start leaves the state as it was, so Info does not report a connection that was
    // never made.
    if (start.ok()) state = "Connected";
    return start;
  }
  grpc::Status UseIdentity(grpc::ServerContext*, const pb::UseIdentityRequest* req, pb::UseIdentityResponse*) override {
    note("UseIdentity");
    std::lock_guard lk(mu_);
    lastUse = *req;
    return grpc::Status::OK;
  }

  // Changes the script between runs.
  void Edit(const std::function<void(ScriptedAgent&)>& f) {
    // The callback runs with mu_ held, so it may use the fields directly but must not call Calls
    // or Edit, which would lock again. Tests also read the recorded requests through here, because
    // the handlers write them on the server's threads.
    std::lock_guard lk(mu_);
    f(*this);
  }

  // Joins the names with single spaces in order of arrival, as in "Info Enroll". Tests compare the
  // whole string, so an extra, missing or swapped call fails.
  std::string Calls() {
    std::lock_guard lk(mu_);
    std::string s;
    for (const auto& c : calls) s += (s.empty() ? "" : " ") + c;
    return s;
  }

 private:
  void note(const std::string& m) {
    std::lock_guard lk(mu_);
    calls.push_back(m);
  }
  std::mutex mu_;
};

using clitest::Ran;

class DaemonModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory
    // and socket.
    dir_ = (std::filesystem::temp_directory_path() / ("vl-startd-" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Values from the developer's own environment could otherwise stand in for flags and change
    // which calls are made.
    for (const char* v : {"VL_DAEMON_ADDR", "VELTRANA_DAEMON_ADDR", "VL_ENROLLMENT_KEY", "VL_SETUP_KEY",
                          "VL_LOG_FILE", "VL_PROFILE", "VL_INTERFACE_NAME"})
      unsetenv(v);
    // Keeps the command line's own records inside dir_, where AlreadyConnected reads the active
    // profile back.
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    // A fatal failure inside a helper returns only from that helper. The macro makes SetUp stop
    // too, before the address is read.
    ASSERT_NO_FATAL_FAILURE(served_.Serve(&agent_, dir_ + "/agent.sock"));
    addr_ = served_.Addr();
  }
  void TearDown() override {
    // The server goes down before the directory that holds its socket is deleted.
    served_.Stop();
    std::filesystem::remove_all(dir_);
  }

  // The address is appended after the caller's arguments, so args begins with the command name.
  Ran Run(std::vector<std::string> args) {
    args.push_back("--daemon-addr");
    args.push_back(addr_);
    return clitest::RunCLI(std::move(args), deps_, dir_);
  }

  // Members are destroyed in reverse order, so served_ goes before the agent_ it was given to
  // serve.
  ScriptedAgent agent_;
  Deps deps_;
  std::string dir_, addr_;
  clitest::ServedAgent served_;
};

TEST_F(DaemonModeTest, ConnectsWithKeyAndSettings) {
  agent_.Edit([](ScriptedAgent& a) {
    // The update is refused, yet the expected calls below go on to Enroll and Start.
    a.setSettings = grpc::Status(grpc::StatusCode::UNAVAILABLE, "identity changes are turned off");
  });
  Ran r = Run({"start", "--enrollment-key", "A2C8E62B-38F5-4553-B31E-DD66C696CEBB", "--disable-dns", "--hostname",
               "box", "--extra-dns-labels", "db", "--dns-router-interval", "1m30.5s"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("This device is now connected\n"), std::string::npos) << r.out;
  EXPECT_NE((r.out + r.err).find("the running agent does not accept a settings update"), std::string::npos)
      << "an Unavailable settings update is only warned about";
  // The second Info comes after Start, when the scripted state has become "Connected".
  EXPECT_EQ(agent_.Calls(), "Info SetSettings Enroll Start Info");
  agent_.Edit([](ScriptedAgent& a) {
    EXPECT_TRUE(a.lastSet.settings().network_switches().dns_disabled());
    EXPECT_EQ(a.lastSet.identity_name(), "default");
    EXPECT_EQ(a.lastEnroll.enrollment_key(), "A2C8E62B-38F5-4553-B31E-DD66C696CEBB");
    EXPECT_EQ(a.lastEnroll.device_name(), "box");
    EXPECT_EQ(a.lastEnroll.identity_name(), "default");
    EXPECT_FALSE(a.lastEnroll.os_user().empty());
    EXPECT_EQ(a.lastEnroll.dns_aliases_size(), 1);
    // Both requests have to carry the same settings. 1m30.5s is 90.5 seconds, which the message
    // splits into 90 whole seconds and 500000000 nanoseconds.
    for (const pb::DeviceSettings* s : {&a.lastSet.settings(), &a.lastEnroll.settings()}) {
      EXPECT_EQ(s->domain_refresh_interval().seconds(), 90);
      EXPECT_EQ(s->domain_refresh_interval().nanos(), 500000000);
      EXPECT_TRUE(s->network_switches().has_dns_disabled());
      EXPECT_FALSE(s->network_switches().has_filtering_disabled() || s->has_network_monitor_enabled())
          << "only the given rows are sent";
    }
  });
}

TEST_F(DaemonModeTest, AlreadyConnected) {
  agent_.Edit([](ScriptedAgent& a) { a.state = "Connected"; });
  Ran r = Run({"start", "--disable-dns", "--enrollment-key", "k"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Compares everything from the first "This device" to the end of the output, so an extra line
  // after the three expected ones fails as well.
  EXPECT_EQ(r.out.substr(r.out.find("This device")),
            "This device is already connected\n"
            "This device is already signed in. To use a different account, run: veltrana logout\n"
            "The enrollment key was not used because this device is already signed in.\n");
  EXPECT_EQ(agent_.Calls(), "Info") << "neither settings nor sign-in nor start";

  // With an identity named, the agent switches to it and the connection is
  // stopped before the sign-in.
  Ran p = Run({"start", "--profile", "work"});
  EXPECT_EQ(p.status, 0) << p.err;
  // The calls were not cleared, so the first Info belongs to the run above. The second run finds
  // the state still "Connected", which is why Stop appears before the settings and the sign-in.
  EXPECT_EQ(agent_.Calls(), "Info UseIdentity Info Stop SetSettings Enroll Start Info");
  agent_.Edit([](ScriptedAgent& a) {
    EXPECT_EQ(a.lastUse.identity_name(), "work");
    EXPECT_EQ(a.lastEnroll.identity_name(), "work");
  });
  std::ifstream rec(dir_ + "/config/veltrana/active_profile.txt");
  std::string name;
  rec >> name;
  EXPECT_EQ(name, "work") << "the command line's own record follows";
}

TEST_F(DaemonModeTest, InterfaceGuard) {
  // iface is the name asked for on the command line and inUse the one the agent reports as its
  // own. The cases use lo as a name that exists on the host.
  struct Case {
    std::string what, iface, inUse;
    bool getFails;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"another interface's name", "lo", "vl0", false, true},
      {"the agent's own interface", "lo", "lo", false, false},
      {"unread settings: any existing name is refused", "lo", "lo", true, true},
      {"a free name", "vl-free-if", "vl0", false, false},
  };
  for (const auto& c : cases) {
    agent_.Edit([&](ScriptedAgent& a) {
      a.calls.clear();
      // An accepted case leaves the agent "Connected", and the next start would then end early as
      // already connected, without reaching the guard.
      a.state = "Idle";
      a.tunnelInterface = c.inUse;
      // In the unread case inUse equals iface, which would be accepted if the settings could be
      // read. The failure alone turns it into a refusal.
      a.getSettings = c.getFails ? grpc::Status(grpc::StatusCode::INTERNAL, "unreadable") : grpc::Status::OK;
    });
    Ran r = Run({"start", "--interface-name", c.iface});
    EXPECT_EQ(r.status, c.refused ? 1 : 0) << c.what << "\n" << r.err;
    if (c.refused) {
      EXPECT_NE(r.err.find("Error: lo is already a network interface on this device, and Veltrana would replace it."),
                std::string::npos)
          << c.what << "\n" << r.err;
      // The refusal comes before SetSettings, so no setting has been sent to the agent by then.
      EXPECT_EQ(agent_.Calls(), "Info GetSettings") << c.what;
    } else {
      agent_.Edit([&](ScriptedAgent& a) { EXPECT_EQ(a.lastSet.settings().tunnel_interface(), c.iface) << c.what; });
    }
  }
}

TEST_F(DaemonModeTest, SignInRefusals) {
  // A refusal ends at once; the text names the action.
  agent_.Edit([](ScriptedAgent& a) {
    // A single entry repeats, so a retry would be refused again and show up as a second Enroll in
    // the calls.
    a.enroll = {grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the enrollment key is not valid")};
  });
  Ran bad = Run({"start", "--enrollment-key", "not-a-uuid"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Error: daemon start failed: login failed: "), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("the enrollment key is not valid"), std::string::npos) << bad.err;
  EXPECT_EQ(agent_.Calls(), "Info SetSettings Enroll");

  // enroll: retried past an Unavailable answer, then reports.
  agent_.Edit([](ScriptedAgent& a) {
    a.calls.clear();
    // The first attempt uses up the UNAVAILABLE entry and the second gets OK, which stays for the
    // run after it.
    a.enroll = {grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy"), grpc::Status::OK};
  });
  Ran e = Run({"enroll", "--enrollment-key", "k"});
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_NE(e.out.find("Enrolled successfully\n"), std::string::npos) << e.out;
  // Unlike start, enroll sends neither settings nor a start request.
  EXPECT_EQ(agent_.Calls(), "Enroll Enroll Info");
  agent_.Edit([](ScriptedAgent& a) {
    EXPECT_TRUE(a.lastEnroll.ask_approval_again());
    a.calls.clear();
    a.alreadyEnrolled = true;
  });
  Ran again = Run({"enroll", "--enrollment-key", "k"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("This device is already signed in. To use a different account, run: veltrana logout\n"
                           "The enrollment key was not used because this device is already signed in.\n"),
            std::string::npos)
      << again.out;

  // A keyless sign-in the agent cannot do ends at once, not retried.
  agent_.Edit([](ScriptedAgent& a) {
    a.calls.clear();
    a.alreadyEnrolled = false;
    a.enroll = {grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "this agent cannot sign in")};
  });
  // Neither run has a key, since SetUp also removed the key variables from the environment.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"start"}, {"enroll"}}) {
    Ran keyless = Run(args);
    EXPECT_EQ(keyless.status, 1) << args[0];
    EXPECT_NE(keyless.err.find("login failed: "), std::string::npos) << keyless.err;
    EXPECT_NE(keyless.err.find("this agent cannot sign in"), std::string::npos) << keyless.err;
  }
  // Both runs share this record: start made the first three calls and enroll the last one. One
  // Enroll for each run shows that neither retried.
  EXPECT_EQ(agent_.Calls(), "Info SetSettings Enroll Enroll");
  // Lets the sign-in pass again, so that the run below gets as far as Start and fails there.
  agent_.Edit([](ScriptedAgent& a) { a.enroll = {grpc::Status::OK}; });

  // A start failure that is no guidance text.
  agent_.Edit([](ScriptedAgent& a) {
    a.alreadyEnrolled = false;
    a.start = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no tunnel in time");
  });
  Ran start = Run({"start"});
  EXPECT_EQ(start.status, 1);
  EXPECT_NE(start.err.find("Error: daemon start failed: start the connection: "), std::string::npos) << start.err;
}

}  // namespace
}  // namespace vl::cli
