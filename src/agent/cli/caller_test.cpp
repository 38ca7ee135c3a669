// A caller's identity travels from the socket to the privilege gate: an
// unprivileged process gets the PRIVILEGE_REQUIRED refusal, which the
// command line prints as guidance; root is admitted.
//
// The unprivileged caller is a child process that connects as uid 65534 and
// hands the connected socket back; the socket keeps the credentials of the
// process that connected it.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "agent/cli/internal.h"
#include "api/agentd/agentd.h"
#include "agent/daemon/daemon.h"
#include "os/localapi/localapi.h"
#include "platform/grpcstatus/grpcstatus.h"

namespace vl::cli {
namespace {

using namespace std::chrono_literals;

// Answers Info only after the gate of switching the SSH server on.
class GatedService final : public agentd::UnimplementedAgentServiceServer {
 public:
  GatedService(std::shared_ptr<localapi::PeerTable> peers, daemon::ServiceSelf self)
      : peers_(std::move(peers)), self_(std::move(self)) {}
  grpc::Status Info(grpc::ServerContext* ctx, const agentd::pb::InfoRequest*, agentd::pb::InfoResponse*) override {
    std::optional<daemon::Identity> transport;
    // A connection absent from the table leaves transport empty, and the caller is then judged as
    // one without socket credentials.
    if (auto cred = peers_->Find(ctx->peer())) {
      transport = daemon::Identity{};
      transport->UID = cred->uid;
      transport->GID = cred->gid;
      transport->PID = cred->pid;
    }
    daemon::Metadata md;
    auto caller = daemon::CallerIdentity(transport, md, self_);
    auto r = daemon::RequirePrivilegeForConfigChange(caller, self_, std::nullopt, "", true);
    // The error travels inside the gRPC status, from which the client side rebuilds it with
    // ErrorOf to print the guidance.
    if (!r) return grpcstatus::ToGrpc(r.error());
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<localapi::PeerTable> peers_;
  daemon::ServiceSelf self_;
};

// Connects to `path` from a child process (as `uid` when not 0) and returns
// the socket.
Fd connectFromChild(const std::string& path, uid_t uid) {
  // This pair only carries the connected descriptor from the child back to the parent.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return Fd();
  const pid_t child = fork();
  if (child == 0) {
    close(pair[0]);
    // The group must change first: once the user id is no longer 0, the process may not change its
    // groups. Setting the real, effective and saved ids together leaves no way back, which is why
    // this happens in a child.
    if (uid != 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) _exit(2);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    path.copy(sa.sun_path, sizeof(sa.sun_path) - 1);
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) _exit(3);
    // On a stream socket a descriptor has to travel with at least one byte of ordinary data; its
    // value does not matter.
    char byte = 'x';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof(ctrl);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &s, sizeof(int));
    // Leaving with _exit skips the exit handlers and the buffered output that fork copied from the
    // test process.
    _exit(sendmsg(pair[1], &msg, 0) == 1 ? 0 : 4);
  }
  // With the parent's copy of the child's end closed, a child that dies early makes recvmsg return
  // 0 instead of blocking for good, and the caller gets an empty Fd.
  close(pair[1]);
  char byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctrl;
  msg.msg_controllen = sizeof(ctrl);
  Fd got;
  // The one byte has arrived, and with it a new descriptor number in this process for the socket
  // the child connected.
  if (recvmsg(pair[0], &msg, 0) == 1) {
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    int fd = -1;
    if (c != nullptr && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
    got = Fd(fd);
  }
  close(pair[0]);
  int st = 0;
  // Reaps the child so that no zombie stays behind.
  waitpid(child, &st, 0);
  return got;
}

grpc::Status callInfo(int fd) {
  // The channel takes over the descriptor, which is why callers pass the result of Release() and
  // must not close it themselves. The name is only a label.
  auto ch = grpc::CreateInsecureChannelFromFd("veltrana-daemon-pipe", fd);
  auto client = agentd::NewAgentServiceClient(ch);
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 5s);
  agentd::pb::InfoResponse resp;
  return client->Info(&cc, {}, &resp);
}

TEST(CallerIdentity, UnprivilegedCallerIsRefusedWithGuidance) {
  // Without root the child could not switch to another user id.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
  std::string tmpl = (std::filesystem::temp_directory_path() / "vl-caller-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  // mkdtemp creates the directory with mode 0700, which would keep uid 65534 from reaching the
  // socket inside it.
  chmod(dir.c_str(), 0755);
  const std::string path = dir + "/agent.sock";
  auto listener = localapi::ListenUnix(path);
  ASSERT_TRUE(listener.has_value());
  // Connecting to a Unix socket needs write permission on its file, so everyone gets it; the
  // refusal must come from the gate and not from the file system.
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);

  // Shared by the accept loop and the service, so that a call can be matched to the credentials of
  // its connection.
  auto peers = std::make_shared<localapi::PeerTable>();
  GatedService svc(peers, daemon::ServiceSelf::Current());
  grpc::ServerBuilder b;
  agentd::RegisterAgentServiceServer(b, &svc);
  // The builder gets no listening port: connections reach the server only as descriptors handed
  // over by the accept loop below.
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server);
  grpc::Server* gs = server.get();
  localapi::AcceptLoop loop(Context::Background(), std::move(*listener), peers,
                            [gs](int fd) { grpc::AddInsecureChannelFromFd(gs, fd); });

  Fd nobody = connectFromChild(path, 65534);
  ASSERT_TRUE(nobody) << "the unprivileged child could not connect";
  grpc::Status refused = callInfo(nobody.Release());
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  auto text = PrivilegeGuidance(grpcstatus::ErrorOf(refused));
  ASSERT_TRUE(text.has_value()) << refused.error_message();
  EXPECT_EQ(*text,
            "Enabling the Veltrana SSH server requires administrator privileges.\n\n"
            "    veltrana stop; veltrana start --allow-server-ssh\n");

  // Uid 0 skips the switch in the child, so this caller differs from the refused one only in its
  // user and group.
  Fd root = connectFromChild(path, 0);
  ASSERT_TRUE(root);
  EXPECT_TRUE(callInfo(root.Release()).ok());

  // A call from the service's own process counts as unidentified.
  auto own = localapi::ConnectUnix(Context::Background(), path);
  ASSERT_TRUE(own.has_value());
  // This process is root too, just like the admitted child, so the user id cannot be what decides
  // here; what differs is that caller and service are the same process.
  grpc::Status self = callInfo(own->Release());
  EXPECT_EQ(self.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_NE(self.error_message().find("the daemon cannot verify who is calling"), std::string::npos);

  // The loop's callback uses the raw server pointer, so it has to stop before the server goes
  // away. A shutdown deadline of now cancels calls still running instead of waiting for them.
  loop.Stop();
  server->Shutdown(std::chrono::system_clock::now());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vl::cli
