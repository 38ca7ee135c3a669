// `veltrana shell` end to end: the command line in this process asks a real
// agent server for the peers' host keys, dials the agent's own SSH server on
// loopback and runs a login shell in a pseudo terminal; a key other than the
// announced one is refused, and the remote exit status decides the result.
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "agent/cli/internal.h"
#include "agent/cli/testing/run_cli.h"
#include "agent/cli/testing/serve_agent.h"
#include "agent/daemon/server.h"
#include "agent/daemon/testing/fake_connect.h"
#include "agent/peerstatus/peerstatus.h"
#include "agent/profiles/profiles.h"
#include "agent/shell/shell.h"
#include "os/localapi/localapi.h"

namespace vl::cli {
namespace {

using namespace std::chrono_literals;
using clitest::Ran;

class ShellCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the shell command needs root";
    dir_ = (std::filesystem::temp_directory_path() / ("vl-shellcmd-" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/config");
    setenv("VL_STATE_ROOT", (dir_ + "/state").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    for (const char* v : {"VL_DAEMON_ADDR", "VELTRANA_DAEMON_ADDR", "VL_LOG_FILE", "VL_LOG_LEVEL", "VL_PORT"})
      unsetenv(v);

    // The active identity's settings hold this device's SSH key.
    auto profile = profiles::ProfileManager().GetActiveProfile();
    ASSERT_TRUE(profile);
    auto path = profiles::ServiceManager().FilePath(*profile);
    ASSERT_TRUE(path);
    auto settings = profiles::DefaultConfigStore().ReadConfig(*path);
    ASSERT_TRUE(settings) << settings.error().Message();
    auto clientPub = shell::GeneratePublicKey(settings->SSHKey);
    ASSERT_TRUE(clientPub);

    // The peer: the agent's SSH server with its host key, admitting us.
    auto hostKey = shell::GeneratePrivateKey("ed25519");
    hostPub_ = *shell::GeneratePublicKey(*hostKey);
    otherPub_ = *shell::GeneratePublicKey(*shell::GeneratePrivateKey("ed25519"));
    shell::ServerOptions opts;
    opts.account = "root";
    auto srv = shell::DefaultSSHServer(*hostKey, "127.0.0.1:0", opts);
    ASSERT_TRUE(srv) << srv.error().Message();
    ssh_ = std::move(*srv);
    ASSERT_TRUE(ssh_->AddAuthorizedKey("alpha", *clientPub));
    ASSERT_TRUE(ssh_->Start());
    const std::string listen = shell::ListenAddressOf(*ssh_);
    port_ = listen.substr(listen.rfind(':') + 1);

    daemon::ServerDeps d = daemon::testing::FakeWorldDeps(state_, recorder_, world_, dir_ + "/agent");
    agent_ = std::make_unique<daemon::Server>(std::move(d));
    ASSERT_NO_FATAL_FAILURE(served_.Serve(agent_.get(), dir_ + "/agent.sock"));
    addr_ = served_.Addr();

    winsize ws{24, 80, 0, 0};
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    deps_.console = {slave_, slave_, slave_};
  }
  void TearDown() override {
    served_.Stop();
    if (ssh_) (void)ssh_->Stop();
    agent_.reset();
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs `shell` with `typed` waiting in the terminal for the remote shell;
  // what the remote side writes is drained meanwhile.
  Ran Shell(const std::string& typed, std::vector<std::string> args) {
    EXPECT_EQ(write(master_, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    std::atomic<bool> done{false};
    std::thread drain([&] {
      char buf[1024];
      while (!done) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 50) == 1 && read(master_, buf, sizeof buf) <= 0) break;
      }
    });
    args.insert(args.begin(), "shell");
    args.insert(args.end(), {"--daemon-addr", addr_});
    Ran r = clitest::RunCLI(std::move(args), deps_, dir_);
    done = true;
    drain.join();
    return r;
  }

  std::string dir_, addr_, port_, hostPub_, otherPub_;
  int master_ = -1, slave_ = -1;
  std::shared_ptr<daemon::ConnectionState> state_ = std::make_shared<daemon::ConnectionState>();
  peerstatus::Status recorder_{""};
  daemon::testing::FakeEngineWorld world_;
  std::unique_ptr<daemon::Server> agent_;
  std::unique_ptr<shell::Server> ssh_;
  Deps deps_;
  clitest::ServedAgent served_;
};

TEST_F(ShellCommandTest, AnnouncedKeyAcceptedOthersRefusedExitStatusBack) {
  ASSERT_TRUE(recorder_.AddPeer("beta-key", "beta.example", "127.0.0.1"));
  ASSERT_TRUE(recorder_.UpdatePeerSSHHostKey("beta-key", {hostPub_.begin(), hostPub_.end()}));

  Ran ok = Shell("exit 0\r", {"root@127.0.0.1", "-p", port_});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;

  Ran three = Shell("exit 3\r", {"127.0.0.1", "--port", port_});
  EXPECT_EQ(three.status, 1);
  EXPECT_NE(three.out.find("shell failed: the SSH session did not finish cleanly: Process exited with status 3\n"),
            std::string::npos)
      << three.out;
  EXPECT_EQ(three.err.find("Error:"), std::string::npos) << "reported once";

  // The map announces another key for that address.
  ASSERT_TRUE(recorder_.UpdatePeerSSHHostKey("beta-key", {otherPub_.begin(), otherPub_.end()}));
  Ran mismatch = Shell("", {"root@127.0.0.1", "-p", port_});
  EXPECT_EQ(mismatch.status, 1);
  const std::string want = fmt::format("SSH host key mismatch for 127.0.0.1 (127.0.0.1): the server presented {} but "
                                       "the device's known key is {}",
                                       *shell::FingerprintSHA256(hostPub_), *shell::FingerprintSHA256(otherPub_));
  EXPECT_TRUE(mismatch.out.starts_with("SSH connection failed: ssh: handshake failed: " + want + "\n")) << mismatch.out;
  EXPECT_NE(mismatch.out.find("\n veltrana info\n\nshell failed: "), std::string::npos) << mismatch.out;

  // No device has that address (or no key for it).
  ASSERT_TRUE(recorder_.RemovePeer("beta-key"));
  Ran unknown = Shell("", {"root@127.0.0.1", "-p", port_});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.out.find("unknown SSH host key for 127.0.0.1 (127.0.0.1): no device on your network has this "
                             "address and a known SSH key"),
            std::string::npos)
      << unknown.out;

  Ran none = Shell("", {});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("Error: give the device to connect to, as [user@]host"), std::string::npos) << none.err;
}

}  // namespace
}  // namespace vl::cli
