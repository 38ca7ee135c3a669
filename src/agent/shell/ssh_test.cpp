// The SSH client against a real OpenSSH server and against our own server,
// all on loopback. The consoles are pseudo terminals the test owns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/shell/shell.h"
#include "platform/core/testing/threads.h"
#include "platform/logging/logging.h"

namespace vl::shell {
namespace {

using ::testing::HasSubstr;
using SteadyClock = std::chrono::steady_clock;

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "vl-ssh-XXXXXX").string();
    path_ = ::mkdtemp(t.data()) != nullptr ? t : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& n) const { return path_ + "/" + n; }

 private:
  std::string path_;
};

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A loopback port nothing listens on (taken from the kernel, then freed).
uint16_t closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

uint16_t portOf(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// The first two fields of an authorized-keys line.
std::string keyFields(std::string line) {
  const size_t second = line.find(' ', line.find(' ') + 1);
  if (second != std::string::npos) line.resize(second);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

HostKeyCheck expectHostKey(std::string want) {
  return [want = keyFields(std::move(want))](std::string_view, std::string_view, std::string_view got) -> Result<void> {
    if (keyFields(std::string(got)) == want) return {};
    return Fail("ssh: host key mismatch");
  };
}

// A pseudo terminal standing in for the user's console.
struct Terminal {
  int master = -1;
  int slave = -1;
  Terminal() {
    winsize ws{24, 80, 0, 0};
    ::openpty(&master, &slave, nullptr, nullptr, &ws);
  }
  ~Terminal() {
    ::close(master);
    ::close(slave);
  }
  Console console() const { return Console{slave, slave, slave}; }
  void type(std::string_view s) const { (void)!::write(master, s.data(), s.size()); }
  // Reads until `marker` shows up or 60 s pass (a loaded machine starts a
  // shell slowly); returns all that was read.
  std::string readUntil(std::string_view marker) const {
    std::string out;
    const auto deadline = SteadyClock::now() + std::chrono::seconds(60);
    while (out.find(marker) == std::string::npos && SteadyClock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

// Runs OpenTerminal on its own thread while the test types into the
// console.
class TerminalRun {
 public:
  TerminalRun(Client& c, const Terminal& t) : thread_([&c, &t, this] { result_ = c.OpenTerminal(t.console()); }) {}
  Result<void> Wait() {
    thread_.join();
    return result_;
  }

 private:
  Result<void> result_;
  std::thread thread_;
};

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    out += "\nstatus=" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return out;
}

// OpenSSH's server on a loopback port, in a mount namespace of its own so
// that its privilege-separation folder never touches the host.
class OpenSSHServer {
 public:
  OpenSSHServer(const TempDir& dir, const std::string& authorizedKey) {
    (void)!std::system(("ssh-keygen -q -t ed25519 -N '' -f " + dir / "hostkey").c_str());
    std::ofstream(dir / "authorized_keys") << authorizedKey << "\n";
    port_ = closedPort();
    std::ofstream(dir / "sshd_config") << "ListenAddress 127.0.0.1:" << port_ << "\n"
                                       << "HostKey " << dir / "hostkey"
                                       << "\n"
                                       << "AuthorizedKeysFile " << dir / "authorized_keys"
                                       << "\n"
                                       << "PidFile none\nUsePAM no\nStrictModes no\nLogLevel ERROR\n"
                                       << "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                       << "PermitRootLogin prohibit-password\n";
    hostKey_ = readFile(dir / "hostkey.pub");
    const std::string script =
        "mount -t tmpfs none /run && mkdir -m 0755 /run/sshd && exec /usr/sbin/sshd -D -e -f " + dir / "sshd_config";
    // Processes sshd leaves behind come to this process, which reaps them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/bin/unshare", "unshare", "-m", "--propagation", "private", "--", "/bin/sh", "-c", script.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it accepts.
    const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
    while (SteadyClock::now() < deadline && !accepts()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~OpenSSHServer() {
    if (pid_ <= 0) return;
    // The listener and the processes of its connections; those that outlive
    // their parents come to this process (a subreaper), which reaps them.
    std::vector<pid_t> all{pid_};
    for (size_t i = 0; i < all.size(); ++i) {
      std::istringstream children(readFile(fmt::format("/proc/{}/task/{}/children", all[i], all[i])));
      for (pid_t c; children >> c;) all.push_back(c);
    }
    ::kill(pid_, SIGTERM);
    for (size_t i = 1; i < all.size(); ++i) ::kill(all[i], SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    const auto deadline = SteadyClock::now() + std::chrono::seconds(3);
    while (SteadyClock::now() < deadline) {
      const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
      if (r < 0) break;  // no child left
      if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  uint16_t Port() const { return port_; }
  const std::string& HostKey() const { return hostKey_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string hostKey_;
};

TEST(AcceptEnvTest, OnlyTerminalAndLocaleVariablesReachTheShell) {
  for (std::string_view v : {"TERM=xterm", "LANG=C", "LC_ALL=C", "LC_=x", "LANG="}) EXPECT_TRUE(AcceptEnv(v)) << v;
  for (std::string_view v : {"PATH=x", "LANG=a=b", "LANG", "LD_PRELOAD=/x.so", "lang=C", "XLC_ALL=C"}) {
    EXPECT_FALSE(AcceptEnv(v)) << v;
  }
}

TEST(SSHClientTest, ReachesOpenSSHWithTheDeviceKeyOnTheSecondPort) {
  if (::geteuid() != 0) GTEST_SKIP() << "sshd runs as root in a mount namespace of its own";
  TempDir dir;
  auto key = GeneratePrivateKey("ed25519");
  ASSERT_TRUE(key);
  auto pub = GeneratePublicKey(*key);
  ASSERT_TRUE(pub);
  OpenSSHServer sshd(dir, *pub);
  ASSERT_TRUE(sshd.accepts()) << "sshd did not start";
  const Context ctx = Context::Background();

  // Nothing on the first port: the second is tried.
  const uint16_t ports[] = {closedPort(), sshd.Port()};
  auto client = DialWithKeyOnPorts(ctx, "127.0.0.1", ports, "root", expectHostKey(sshd.HostKey()), *key);
  ASSERT_TRUE(client) << client.error().Message();

  Terminal term;
  TerminalRun session(**client, term);
  term.type("echo marker-$((6*7)); exit\n");
  EXPECT_THAT(term.readUntil("marker-42"), HasSubstr("marker-42"));
  auto r = session.Wait();
  EXPECT_TRUE(r) << r.error().Message();

  // A refused key or host key stops at once: the next port is not tried.
  auto other = GeneratePrivateKey("ecdsa");
  ASSERT_TRUE(other);
  const uint16_t reversed[] = {sshd.Port(), closedPort()};
  auto refused = DialWithKeyOnPorts(ctx, "127.0.0.1", reversed, "root", expectHostKey(sshd.HostKey()), *other);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(Is(refused.error(), ErrDial));
  EXPECT_THAT(refused.error().Message(), HasSubstr("unable to authenticate"));
  auto wrongHost = DialWithKeyOnPorts(ctx, "127.0.0.1", reversed, "root", expectHostKey(*pub), *key);
  ASSERT_FALSE(wrongHost);
  EXPECT_THAT(wrongHost.error().Message(), HasSubstr("host key mismatch"));
}

TEST(SSHClientTest, DialFailuresOnEveryPortReturnTheFirstAndBadInputFailsEarly) {
  auto key = GeneratePrivateKey("ed25519");
  ASSERT_TRUE(key);
  const Context ctx = Context::Background();
  const uint16_t a = closedPort(), b = closedPort();
  const uint16_t ports[] = {a, b};
  auto r = DialWithKeyOnPorts(ctx, "127.0.0.1", ports, "root", expectHostKey(""), *key);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDial));
  EXPECT_THAT(r.error().Message(), HasSubstr(fmt::format("127.0.0.1:{}", a)));

  // An IPv6 host is dialled in brackets.
  const uint16_t one[] = {a};
  auto v6 = DialWithKeyOnPorts(ctx, "::1", one, "root", expectHostKey(""), *key);
  ASSERT_FALSE(v6);
  EXPECT_THAT(v6.error().Message(), HasSubstr(fmt::format("[::1]:{}", a)));

  EXPECT_EQ(DialWithKeyOnPorts(ctx, "127.0.0.1", {}, "root", expectHostKey(""), *key).error().Message(),
            "no SSH port to try");
  EXPECT_FALSE(Is(DialWithKeyOnPorts(ctx, "127.0.0.1", ports, "root", expectHostKey(""), "garbage").error(), ErrDial));
}

class SSHServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SHELL", "/bin/sh", 1);
    host_ = *GeneratePrivateKey("ecdsa");
    device_ = *GeneratePrivateKey("ed25519");
  }
  std::unique_ptr<Server> start(ServerOptions opts = {}) {
    auto s = DefaultSSHServer(host_, "127.0.0.1:0", std::move(opts));
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return nullptr;
    EXPECT_TRUE((*s)->AddAuthorizedKey("peer-a", *GeneratePublicKey(device_)));
    EXPECT_TRUE((*s)->Start());
    return std::move(*s);
  }
  Result<std::unique_ptr<Client>> dial(const Server& s, const std::string& user, const std::string& key) {
    return DialWithKey(Context::Background(), ListenAddressOf(s), user, key, expectHostKey(*GeneratePublicKey(host_)));
  }

  std::string host_, device_;
};

TEST_F(SSHServerTest, RegisteredPeerGetsATerminalOthersAreRefused) {
  auto server = start();
  ASSERT_TRUE(server);

  auto client = dial(*server, "root", device_);
  ASSERT_TRUE(client) << client.error().Message();
  Terminal term;
  termios before{};
  ::tcgetattr(term.slave, &before);
  TerminalRun session(**client, term);
  term.type("echo srv-$((6*7)) $TERM; exit\n");
  EXPECT_THAT(term.readUntil("srv-42"), HasSubstr("srv-42"));
  auto r = session.Wait();
  EXPECT_TRUE(r) << r.error().Message();
  termios after{};
  ::tcgetattr(term.slave, &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag) << "the console stayed in raw mode";

  // Closing the connection from another thread ends a running terminal.
  auto closing = dial(*server, "root", device_);
  ASSERT_TRUE(closing) << closing.error().Message();
  Terminal term2;
  TerminalRun running(**closing, term2);
  term2.readUntil("#");
  ASSERT_TRUE((*closing)->Close());
  EXPECT_FALSE(running.Wait());

  auto stranger = dial(*server, "root", *GeneratePrivateKey("ed25519"));
  ASSERT_FALSE(stranger);
  EXPECT_THAT(stranger.error().Message(), HasSubstr("unable to authenticate"));

  // Only the account the server runs for: another name gets the same answer
  // as a name without an account.
  for (std::string user : {"nosuchuser-vl", "daemon"}) {
    auto c = dial(*server, user, device_);
    ASSERT_TRUE(c) << c.error().Message();
    Terminal t;
    TerminalRun s(**c, t);
    EXPECT_THAT(t.readUntil("named"), HasSubstr("the remote device has no user account named " + user));
    auto res = s.Wait();
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().Message(), HasSubstr("status 1"));
  }

  // A removed key is refused at the next authentication.
  server->RemoveAuthorizedKey("peer-a");
  server->RemoveAuthorizedKey("never-added");
  EXPECT_FALSE(dial(*server, "root", device_));
  EXPECT_FALSE(server->AddAuthorizedKey("peer-b", "ssh-ed25519 not-base64"));

  ASSERT_TRUE(server->Stop());
  EXPECT_FALSE(server->Stop());
  EXPECT_FALSE(server->Start());
}

TEST_F(SSHServerTest, OpenSSHClientGetsTerminalsOnlyWithTheAdmittedVariables) {
  TempDir dir;
  (void)!std::system(("ssh-keygen -q -t ed25519 -N '' -f " + dir / "id").c_str());
  auto server = start();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->AddAuthorizedKey("peer-c", readFile(dir / "id.pub")));
  // Bounded: a session that never ends fails the test instead of hanging it.
  const std::string ssh = fmt::format(
      "timeout 20 ssh -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
      "-i {} -p {}",
      dir / "id", portOf(ListenAddressOf(*server)));

  const std::string command = run(ssh + " -T root@127.0.0.1 echo hi </dev/null 2>&1");
  EXPECT_THAT(command, HasSubstr("only interactive terminal sessions are accepted here"));
  EXPECT_THAT(command, HasSubstr("status=1"));

  // The input ends before the shell is done: the shell still finishes.
  const std::string terminal = run(R"(printf 'sleep 0.3; echo "env:$LANG:$LC_ALL:[$PATH]"; exit\n' | )" + ssh +
                                   " -tt -o SetEnv='LANG=C LC_ALL=C PATH=x' root@127.0.0.1 2>&1");
  EXPECT_THAT(terminal, HasSubstr("env:C:C:["));
  EXPECT_THAT(terminal, ::testing::Not(HasSubstr("[x]")));
  EXPECT_THAT(terminal, HasSubstr("status=0"));
}

TEST_F(SSHServerTest, ShellThatShowsNothingInTimeIsEnded) {
  TempDir dir;
  std::ofstream(dir / "silent.sh") << "#!/bin/sh\nexec sleep 30\n";
  std::filesystem::permissions(dir / "silent.sh", std::filesystem::perms::owner_all);
  ::setenv("SHELL", (dir / "silent.sh").c_str(), 1);
  ServerOptions opts;
  opts.timings.startLimit = std::chrono::milliseconds(300);
  auto server = start(opts);
  ASSERT_TRUE(server);
  auto client = dial(*server, "root", device_);
  ASSERT_TRUE(client) << client.error().Message();
  Terminal term;
  TerminalRun session(**client, term);
  EXPECT_THAT(term.readUntil("in time"), HasSubstr("the session did not start in time"));
  auto r = session.Wait();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("status 1"));
}

TEST_F(SSHServerTest, SessionsBeyondTheLimitAreTurnedAwayAndFinishedOnesMakeRoom) {
  ServerOptions opts;
  opts.timings.maxSessions = 1;
  auto server = start(opts);
  ASSERT_TRUE(server);

  auto first = dial(*server, "root", device_);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = dial(*server, "root", device_);
  EXPECT_FALSE(second);

  // The first session ends; its slot is free for the next client.
  ASSERT_TRUE((*first)->Close());
  first->reset();
  std::optional<Result<std::unique_ptr<Client>>> third;
  const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
  for (third = dial(*server, "root", device_); !*third && SteadyClock::now() < deadline;
       third = dial(*server, "root", device_)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(*third);

  // Stop ends the open session too.
  Terminal term;
  TerminalRun session(***third, term);
  term.readUntil("#");
  ASSERT_TRUE(server->Stop());
  EXPECT_FALSE(session.Wait());
}

// More output than the client's channel window takes at once: the rest
// follows as the client opens the window again, none of it lost.
TEST_F(SSHServerTest, OutputBeyondTheClientsWindowArrivesWhole) {
  auto server = start();
  ASSERT_TRUE(server);
  auto client = dial(*server, "root", device_);
  ASSERT_TRUE(client) << client.error().Message();
  Terminal term;
  TerminalRun session(**client, term);
  term.type("head -c 3000000 /dev/zero | tr '\\0' x; echo; echo end-$((6*7)); exit\n");
  const std::string out = term.readUntil("end-42");
  EXPECT_THAT(out, HasSubstr("end-42"));
  const size_t at = out.find(std::string(3'000'000, 'x') + "\r\n");
  ASSERT_NE(at, std::string::npos) << "the output is not all there";
  EXPECT_TRUE(at > 0 && out[at - 1] != 'x') << "more output than the shell wrote";
  EXPECT_TRUE(session.Wait());
}

// Servers and their connections run on the process's shared threads (the
// poller, the worker pool, the timer): another server with several open
// sessions starts no thread of its own, so none of them can sleep or poll.
TEST_F(SSHServerTest, ServersAndSessionsStartNoThreadOfTheirOwn) {
  auto first = start();
  ASSERT_TRUE(first);
  // One session starts the shared threads, if nothing did before.
  ASSERT_TRUE(dial(*first, "root", device_));
  const size_t before = ThreadNamesBesidesThePools().size();

  auto server = start();
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 6; ++i) {
    auto c = dial(*server, "root", device_);
    ASSERT_TRUE(c) << c.error().Message();
    open.push_back(std::move(*c));
  }
  EXPECT_LE(ThreadNamesBesidesThePools().size(), before);
  ASSERT_TRUE(server->Stop());
}

// A TCP connection to the server that never says anything.
int idleConnection(const Server& s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(portOf(ListenAddressOf(s)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the server sent before it closed the connection; nothing when it is
// still open after a generous wait.
std::optional<std::string> readUntilClosed(int fd) {
  std::string got;
  const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
  while (SteadyClock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return got;
    if (n < 0) return std::nullopt;
    got.append(buf, static_cast<size_t>(n));
  }
  return std::nullopt;
}

TEST_F(SSHServerTest, SilentConnectionsNeitherTakeSessionSlotsNorStayLong) {
  ServerOptions opts;
  opts.timings.maxSessions = 1;
  opts.timings.maxUnauthenticated = 4;
  opts.timings.handshakeLimit = std::chrono::milliseconds(3000);
  opts.timings.loginLimit = std::chrono::minutes(10);
  auto server = start(opts);
  ASSERT_TRUE(server);

  // More silent connections than there are sessions: a registered peer still
  // gets its session.
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(idleConnection(*server));
  for (int fd : idle) ASSERT_GE(fd, 0);
  auto client = dial(*server, "root", device_);
  ASSERT_TRUE(client) << client.error().Message();
  Terminal term;
  TerminalRun session(**client, term);
  term.type("echo up-$((40+2))\n");
  EXPECT_THAT(term.readUntil("up-42"), HasSubstr("up-42"));

  // The silent ones are ended by the handshake limit, not the login limit.
  for (int fd : idle) {
    auto got = readUntilClosed(fd);
    ASSERT_TRUE(got);
    EXPECT_THAT(*got, ::testing::StartsWith("SSH-2.0-"));
    ::close(fd);
  }

  // With every unauthenticated slot taken, a newcomer is turned away at once.
  std::vector<int> more;
  for (int i = 0; i < 4; ++i) more.push_back(idleConnection(*server));
  const int extra = idleConnection(*server);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(readUntilClosed(extra), std::optional<std::string>("")) << "closed before its banner";
  ::close(extra);
  for (int fd : more) ::close(fd);

  term.type("exit\n");
  EXPECT_TRUE(session.Wait());
}

// The user name is the client's text: control characters in it reach
// neither the log (where a newline or an escape sequence would forge a line
// or drive the terminal of whoever reads it) nor the client's screen raw.
TEST_F(SSHServerTest, ClientsUserNameIsEscaped) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vl-ssh-log-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  const std::string log = dir + "/agent.log";
  ASSERT_TRUE(logging::InitLog("info", {log}));
  auto server = start();
  ASSERT_TRUE(server);
  const std::string user = "x\ntime=0 level=error msg=\"forged\"\x1b[2J";
  auto c = dial(*server, user, device_);
  ASSERT_TRUE(c) << c.error().Message();
  Terminal t;
  TerminalRun s(**c, t);
  const std::string screen = t.readUntil("\\x1b[2J");
  EXPECT_FALSE(s.Wait());
  EXPECT_THAT(screen,
              HasSubstr("the remote device has no user account named x\\ntime=0 level=error msg=\"forged\"\\x1b[2J"));
  EXPECT_EQ(screen.find('\x1b'), std::string::npos);
  ASSERT_TRUE(server->Stop());
  ASSERT_TRUE(logging::InitLog("info", {"console"}));

  std::ifstream f(log);
  const std::string text((std::istreambuf_iterator<char>(f)), {});
  // The name stands quoted inside the message: its end cannot be mistaken.
  const std::string quoted = R"(\"x\\ntime=0 level=error msg=\\\"forged\\\"\\x1b[2J\")";
  EXPECT_THAT(text, HasSubstr("msg=\"SSH session for " + quoted + " starting, client at ")) << text;
  EXPECT_THAT(text, HasSubstr(" for user " + quoted + " did not start\"\n")) << text;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vl::shell
