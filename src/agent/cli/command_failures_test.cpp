// What the command line says when the agent cannot be reached or an
// argument is wrong: the "Error:" line and the usage, at once, and never a
// log line on the command's terminal.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "agent/cli/testing/run_cli.h"
#include "platform/core/fd.h"

namespace vl::cli {
namespace {

using clitest::Ran;

// Gives each test an empty directory for its sockets and an environment in which the agent's
// address and the log settings come from the arguments alone.
class CommandFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vl-clifail-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    for (const char* v : {"VL_DAEMON_ADDR", "VELTRANA_DAEMON_ADDR", "VL_LOG_FILE", "VELTRANA_LOG_FILE", "VL_LOG_LEVEL"})
      unsetenv(v);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
};

// A TCP port on loopback that refuses connections: bound, never listening.
Fd refusingTCPPort(uint16_t& port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the kernel picks a free one, which getsockname then reads back.
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  // The caller has to keep this Fd for as long as the port is used: once closed, another process
  // could take the port and listen on it.
  return fd;
}

// A socket file nobody listens on (as one a crashed agent leaves).
Fd deadUnixSocket(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  // Binding creates the socket file. Connecting to it gives "connection refused", whereas a path
  // with no file gives "no such file or directory".
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  return fd;
}

TEST_F(CommandFailures, SayWhatIsWrongAtOnceWithoutLogLines) {
  uint16_t port = 0;
  Fd tcp = refusingTCPPort(port);
  // The second path is never created, so it stands for an agent that was never started.
  const std::string dead = dir_ + "/dead.sock", none = dir_ + "/none.sock";
  Fd unixSock = deadUnixSocket(dead);
  const std::string hint = "\nIf it is not running, install and start it with:\n";

  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string firstLine;  // after "Error: "
    bool startHint;         // the not-running hint follows
  };
  // A stop that cannot connect shows the bare dial error, while info puts "cannot reach the
  // Veltrana agent" before it and adds the start hint. Malformed addresses get no hint, since
  // starting an agent would not help. The trace case points at a missing socket and still expects
  // the complaint about its argument, so the argument must be checked before dialling.
  const std::vector<Case> cases = {
      {"stop without an agent", {"stop", "--daemon-addr", "unix://" + none},
       "dial unix " + none + ": no such file or directory", false},
      {"stop, asked for debug lines", {"stop", "--log-level", "debug", "--daemon-addr", "unix://" + dead},
       "dial unix " + dead + ": connection refused", false},
      {"a socket nobody listens on", {"info", "--daemon-addr", "unix://" + dead},
       "cannot reach the Veltrana agent: dial unix " + dead + ": connection refused", true},
      {"a TCP port nobody listens on", {"info", "--daemon-addr", "tcp://127.0.0.1:" + std::to_string(port)},
       "cannot reach the Veltrana agent: dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused", true},
      {"a TCP address without a port", {"info", "--daemon-addr", "tcp://127.0.0.1"},
       "the agent address \"tcp://127.0.0.1\" names no port", false},
      {"an address without a scheme", {"info", "--daemon-addr", "bogus"},
       "the agent address \"bogus\" is not of the form unix://PATH, tcp://HOST:PORT or npipe://NAME", false},
      {"an unknown scheme", {"stop", "--daemon-addr", "http://127.0.0.1:1"},
       "agent addresses cannot use the http scheme", false},
      {"an address naming nothing", {"info", "--daemon-addr", "unix://"},
       "the agent address \"unix://\" names no socket", false},
      {"a trace to a word", {"diagnose", "trace", "out", "self", "notanip", "--daemon-addr", "unix://" + none},
       "the destination \"notanip\" is neither an IP address nor self", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ran r = clitest::RunCLI(c.args, Deps{}, dir_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The error has to open stderr, so anything logged before it fails here too; the newline also
    // rules out extra text on that line.
    ASSERT_TRUE(r.err.starts_with("Error: " + c.firstLine + "\n")) << r.err;
    // Checked both ways: a missing hint fails, and so does one that should not be there.
    EXPECT_EQ(r.err.find(hint) != std::string::npos, c.startHint) << r.err;
    EXPECT_NE(r.err.find("\nUsage:\n"), std::string::npos) << r.err;
    // These are the markers of a log line. The case run with --log-level debug must not show them
    // either.
    for (const char* logged : {"level=", "time="}) EXPECT_EQ(r.err.find(logged), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace vl::cli
