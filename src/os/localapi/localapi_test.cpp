// The agent API endpoint: address forms, the server's reading of each
// caller, and the client's check of who serves the socket.
#include "os/localapi/localapi.h"

#include <grpcpp/channel.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "api/agentd/agentd.h"

namespace vl::localapi {
namespace {

using namespace std::chrono_literals;

// Compares address texts alone: nothing here connects, so none of the sockets named need to exist.
TEST(LocalApiAddr, FormsPathsAndProtectedRewrite) {
  struct Case {
    std::string addr, scheme, rest, protectedAddr;
    std::vector<std::string> paths;  // for npipe
  };
  const std::vector<Case> cases = {
      {"npipe://veltrana", "npipe", "veltrana", "npipe:///run/veltrana/protected/veltrana.sock",
       {"/run/veltrana/protected/veltrana.sock", "/run/veltrana/veltrana.sock"}},
      {"npipe:///tmp/x/agent.sock", "npipe", "/tmp/x/agent.sock", "npipe:///tmp/x/agent.sock", {"/tmp/x/agent.sock"}},
      // A name that climbs out of the protected folder is not inside it.
      {"npipe://../../../var/x", "npipe", "../../../var/x", "npipe:///var/x.sock", {"/var/x.sock", "/var/x.sock"}},
      {"npipe://a/../veltrana", "npipe", "a/../veltrana", "npipe:///run/veltrana/protected/veltrana.sock",
       {"/run/veltrana/protected/veltrana.sock", "/run/veltrana/veltrana.sock"}},
      {"npipe:///run/veltrana/protected/../x.sock", "npipe", "/run/veltrana/protected/../x.sock",
       "npipe:///run/veltrana/x.sock", {"/run/veltrana/x.sock"}},
      {"unix:///tmp/agent.sock", "unix", "/tmp/agent.sock", "unix:///tmp/agent.sock", {}},
      {"tcp://127.0.0.1:41000", "tcp", "127.0.0.1:41000", "tcp://127.0.0.1:41000", {}},
      {"http://a://b", "http", "a", "http://a://b", {}},
      {"veltrana", "veltrana", "", "veltrana", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    const DaemonAddr a = SplitAddr(c.addr);
    EXPECT_EQ(a.scheme, c.scheme);
    EXPECT_EQ(a.rest, c.rest);
    EXPECT_EQ(ProtectedPipeAddr(c.addr), c.protectedAddr);
    if (a.scheme == "npipe") {
      EXPECT_EQ(PipePaths(a.rest), c.paths);
    }
  }
  // The answer depends on the path after its "." and ".." parts are resolved:
  // "protected//a/../veltrana.sock" stays inside, "protected/.." becomes /run/veltrana and is
  // outside, and a path without a leading "/" is not matched even though its folders look the
  // same.
  for (const auto& [path, inside] : std::vector<std::pair<std::string, bool>>{
           {"/run/veltrana/protected/veltrana.sock", true},
           {"/run/veltrana/protected//a/../veltrana.sock", true},
           {"/run/veltrana/protected/../../../var/x.sock", false},
           {"/run/veltrana/protected/..", false},
           {"/run/veltrana/veltrana.sock", false},
           {"run/veltrana/protected/x.sock", false},
       }) {
    EXPECT_EQ(IsProtectedPath(path), inside) << path;
  }
}

// Owns a fresh folder for one test and deletes it with its contents at the end. mkdtemp creates it
// with mode 0700, so a test that lets another user work in it has to widen the mode first.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the trailing XXXXXX in place, hence a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vl-localapi-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code form keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& Dir() const { return path_; }

 private:
  std::string path_;
};

// Starts from a folder that passes, then breaks one condition at a time, so each refusal can be
// tied to its own cause.
TEST(LocalApiTrust, ProtectedFolderOnlyWhenRootOwnedAndClosed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own and hand over folders";
  TempDir t;
  const std::string dir = t.Path("protected");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  EXPECT_TRUE(ProtectedDirTrusted(dir).has_value());
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  auto open = ProtectedDirTrusted(dir);
  ASSERT_FALSE(open.has_value());
  EXPECT_NE(open.error().Message().find("writable by others"), std::string::npos);
  // The mode is restored before the owner changes; otherwise the next refusal could still come
  // from the write bits.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  auto foreign = ProtectedDirTrusted(dir);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_NE(foreign.error().Message().find("owned by uid=65534"), std::string::npos);
}

// Records who the server saw on each call.
class WhoService final : public agentd::UnimplementedAgentServiceServer {
 public:
  explicit WhoService(std::shared_ptr<PeerTable> peers) : peers_(std::move(peers)) {}
  grpc::Status Info(grpc::ServerContext* ctx, const agentd::pb::InfoRequest*, agentd::pb::InfoResponse* resp) override {
    // The peer text is the key under which the accept loop recorded the caller. A missing entry
    // fails the call, which the client side then sees as a status that is not ok.
    auto cred = peers_->Find(ctx->peer());
    if (!cred) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "unknown peer " + ctx->peer());
    resp->set_state(fmt::format("uid={} gid={} pid={}", cred->uid, cred->gid, cred->pid));
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<PeerTable> peers_;
};

// Client and server share this process, so the credentials the server reads must equal the test's
// own uid, gid and pid.
TEST(LocalApiServe, EachCallerIsKnownByItsCredentials) {
  TempDir t;
  auto peers = std::make_shared<PeerTable>();
  WhoService svc(peers);
  grpc::ServerBuilder b;
  agentd::RegisterAgentServiceServer(b, &svc);
  // No listening port is added to the builder; connections reach this server only as descriptors
  // passed in by the accept loop.
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server);
  auto listener = ListenUnix(t.Path("agent.sock"));
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  AcceptLoop loop(Context::Background(), std::move(*listener), peers,
                  [&](int fd) { grpc::AddInsecureChannelFromFd(server.get(), fd); });

  // The temporary path is absolute, so the npipe form is a full socket path and both addresses
  // lead to the same socket.
  for (std::string addr : {"unix://" + t.Path("agent.sock"), "npipe://" + t.Path("agent.sock")}) {
    SCOPED_TRACE(addr);
    auto ch = Dial(Context::Background(), addr, 3s);
    ASSERT_TRUE(ch.has_value()) << ch.error().Message();
    auto client = agentd::NewAgentServiceClient(*ch);
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 5s);
    agentd::pb::InfoResponse resp;
    auto st = client->Info(&cc, {}, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.state(), fmt::format("uid={} gid={} pid={}", geteuid(), getegid(), getpid()));
  }
  // The loop stops first because its serve function uses the server; after Stop no further
  // descriptor can be handed to it.
  loop.Stop();
  server->Shutdown(std::chrono::system_clock::now());
}

TEST(LocalApiDial, SocketOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  TempDir t;
  // The child gives up root before it creates its socket here, which the folder's initial 0700
  // mode would forbid.
  ASSERT_EQ(chmod(t.Dir().c_str(), 0777), 0);
  const std::string path = t.Path("agent.sock");
  // The child writes one byte once it listens, so the parent cannot dial too early.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit or a signal, so it never runs the parent's test code or
  // the TempDir cleanup. Its group ids change before its user ids, since giving up root first
  // would take away the right to change groups.
  if (child == 0) {
    // Serve as nobody: listen and wait to be ended.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    // Linux reports to a connecting client the credentials the server had when it called listen,
    // so the ids must have been changed by now.
    auto l = ListenUnix(path);
    if (!l) _exit(3);
    (void)!write(ready[1], "x", 1);
    // Keeps the socket listening. No accept is needed, as the kernel completes a connect through
    // the backlog.
    for (;;) pause();
  }
  // With the parent's write end closed, a child that exits early makes the read below return 0
  // instead of blocking forever.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the child could not listen";
  close(ready[0]);

  for (std::string addr : {"unix://" + path, "npipe://" + path}) {
    SCOPED_TRACE(addr);
    auto ch = Dial(Context::Background(), addr, 3s);
    ASSERT_FALSE(ch.has_value());
    EXPECT_EQ(ch.error().Message(), path + ": pipe owned by uid=65534, which is neither an administrator nor this user");
  }
  // The child would pause forever; it is ended and then reaped so that no zombie stays behind.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// A socket nobody listens on fails with its cause, not after the limit (a
// dial that waited the limit out would end as deadline exceeded, or hang
// until the test's watchdog).
TEST(LocalApiDial, NothingListeningFailsWithItsCause) {
  // The folder exists but the socket file is never created, so connecting yields ENOENT, whose
  // text is checked below.
  TempDir t;
  auto ch = Dial(Context::Background(), "unix://" + t.Path("none.sock"), 1h);
  ASSERT_FALSE(ch.has_value());
  EXPECT_NE(ch.error().Message().find("no such file or directory"), std::string::npos) << ch.error().Message();
}

}  // namespace
}  // namespace vl::localapi
