#include "agent/daemon/host/host.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "agent/daemon/server.h"
#include "agent/dns/hostconfig/hostconfig.h"
#include "agent/engine/run/run.h"
#include "agent/peerstatus/peerstatus.h"
#include "agent/routing/sysops/sysops.h"
#include "agent/statedir/statedir.h"
#include "os/localapi/localapi.h"
#include "platform/core/clock.h"
#include "platform/core/fd.h"
#include "platform/core/thread.h"
#include "platform/grpcengine/grpcengine.h"
#include "platform/logging/logging.h"

namespace vl::daemon::host {

using namespace std::chrono_literals;

namespace {

Result<void> refuseServedSocket(const std::string& path) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), SystemClock::Get(), 1s);
  auto fd = localapi::ConnectUnix(ctx, path);
  cancel();
  if (!fd) return {};
  if (auto r = fd->Close(); !r) logging::Debug("close the probe of the daemon socket: {}", r.error());
  return Fail(fmt::format("another Veltrana agent is already running on {}", path));
}

// Removes what an earlier run left at `path`, only when it is a socket.
void removeStaleSocket(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  if (unlink(path.c_str()) != 0) logging::Debug("could not delete the old socket file: {}", Error::FromErrno(errno));
}

Result<void> ensureProtectedDir() {
  const std::string run(localapi::kRunDir), prot(localapi::kProtectedDir);
  mkdir(run.c_str(), 0755);
  if (mkdir(prot.c_str(), 0755) != 0 && errno != EEXIST) return Fail(Error::FromErrno(errno, "create " + prot));
  return localapi::ProtectedDirTrusted(prot);
}

}  // namespace

struct Host::Impl {
  Impl(Context ctx, CancelFunc cancel, Options options)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)), opts_(std::move(options)) {}

  Result<void> Start() {
    logging::Info("agent service starting");
    auto parsed = localapi::ParseAddr(opts_.daemonAddr);
    if (!parsed) return Fail(parsed.error());
    const localapi::DaemonAddr& a = *parsed;
    rest_ = a.rest;
    if (a.scheme == "unix") {
      if (auto r = refuseServedSocket(a.rest); !r) return r;
      removeStaleSocket(a.rest);
      auto l = localapi::ListenUnix(a.rest);
      if (!l) return Fail(Wrap("could not listen on the agent address", l.error()));
      listener_ = std::move(*l);
      socketPath_ = a.rest;
    } else if (a.scheme == "tcp") {
      auto l = localapi::ListenTCP(a.rest);
      if (!l) return Fail(Wrap("could not listen on the agent address", l.error()));
      listener_ = std::move(*l);
    } else {
      if (auto r = listenNamedPipe(a.rest); !r) return Fail(Wrap("could not listen on the agent pipe", r.error()));
      logging::Info("serving the daemon on named pipe {}", socketPath_);
    }
    // Every local user may connect; the agent server judges each caller.
    if (!socketPath_.empty() && chmod(socketPath_.c_str(), 0666) != 0) {
      Error err = Error::FromErrno(errno);
      logging::Error("could not set permissions on the daemon socket {}", socketPath_);
      listener_.Reset();
      removeStaleSocket(socketPath_);
      return Fail(Wrap(fmt::format("could not set permissions on the daemon socket {}", socketPath_), err));
    }
    // The agent server boots on a task of its own, which ends once the
    // server and its accept loop are up.
    bootThread_ = Thread("vl-boot", ctx_, [this](const Context& c) { boot(c); });
    return {};
  }

  Result<void> Stop() {
    Server* server = nullptr;
    {
      std::lock_guard lk(mu_);
      server = server_.get();
      stopping_ = true;
    }
    // Set once by the serve task and freed only below, after it ended.
    if (server)
      if (auto r = server->DoStop(ctx_, {}); !r) logging::Error("daemon did not stop cleanly: {}", r.error());
    cancel_();
    grpc::Server* rpc = nullptr;
    {
      std::lock_guard lk(mu_);
      rpc = grpcServer_.get();
    }
    // Cancels the calls in flight and returns once their handlers have
    // returned.
    if (rpc) rpc->Shutdown(std::chrono::system_clock::now());
    bootThread_.Stop();
    // The boot is over: what it made is this thread's now.
    if (acceptLoop_) acceptLoop_->Stop();
    acceptLoop_.reset();
    if (server_) server_->Shutdown();
    grpcServer_.reset();
    server_.reset();
    recorder_.reset();
    if (!socketPath_.empty()) removeStaleSocket(socketPath_);
    logging::Info("agent service stopped");
    return {};
  }

  Result<void> listenNamedPipe(const std::string& name) {
    std::vector<Error> errs;
    for (const std::string& path : localapi::PipePaths(name)) {
      Result<void> ok = localapi::IsProtectedPath(path) ? ensureProtectedDir() : Result<void>{};
      if (ok) {
        if (auto r = refuseServedSocket(path); !r) return Fail(r.error());
        removeStaleSocket(path);
        auto l = localapi::ListenUnix(path);
        if (l) {
          listener_ = std::move(*l);
          socketPath_ = path;
          return {};
        }
        ok = Fail(l.error());
      }
      logging::Debug("not serving the daemon on {}: {}", path, ok.error());
      errs.push_back(Wrap(path, ok.error()));
    }
    std::string text;
    for (const auto& e : errs) text += (text.empty() ? "" : "\n") + e.Message();
    return Fail(Error::Gathered(errs, text));
  }

  void boot(const Context& ctx) {
    const std::string root = opts_.stateRoot.empty() ? statedir::Root() : opts_.stateRoot;
    recorder_ = std::make_unique<peerstatus::Status>("");
    auto peers = std::make_shared<localapi::PeerTable>();
    ServerDeps d;
    d.rootCtx = ctx_;
    d.logFile = opts_.logFile;
    d.statusRecorder = recorder_.get();
    d.profilesDisabled = opts_.profilesDisabled;
    d.settings = NewProfilesSettingsStore(opts_.stateRoot);
    approvals_ = std::make_unique<engine::ApprovalStore>(root);
    if (opts_.newConnectClient) {
      d.newConnectClient = opts_.newConnectClient;
    } else {
      d.newConnectClient = ConnectLoopClients(engine::run::AgentConnectDeps(approvals_.get(), recorder_.get()));
    }
    d.login = EngineLoginCalls(engine::LoginDeps{nullptr, approvals_.get(), {}});
    d.newOAuthFlow = [](const Context& ctx, const Config& cfg) { return signin::NewOAuthFlow(ctx, cfg); };
    d.awaitingApproval = [store = approvals_.get()](const std::string& key) -> std::optional<AwaitingApprovalRecord> {
      auto rec = store->Of(key);
      if (!rec) return std::nullopt;
      return AwaitingApprovalRecord{rec->Since, rec->OrganizationID, rec->OrganizationName, rec->DeviceName,
                                    rec->TunnelAddress};
    };
    d.transportIdentity = [peers](const grpc::ServerContextBase& sc) -> std::optional<Identity> {
      auto cred = peers->Find(sc.peer());
      if (!cred) return std::nullopt;
      Identity id;
      id.UID = cred->uid;
      id.GID = cred->gid;
      id.PID = cred->pid;
      return id;
    };
    d.self = ServiceSelf::Current();
    if (opts_.stderrToStateFolder) d.handlePanicLog = [root] { return HandlePanicLog(root); };
    d.registerStates = [](cleanupstate::Manager& m) {
      dns::hostconfig::RegisterState(m);
      m.RegisterState(std::make_shared<routing::sysops::ShutdownState>());
    };
    auto server = std::make_unique<Server>(std::move(d));
    if (auto r = server->Boot(); !r) logging::Fatal("daemon did not start: {}", r.error());

    grpc::ServerBuilder b;
    agentd::RegisterAgentServiceServer(b, server.get());
    std::unique_ptr<grpc::Server> grpcServer = b.BuildAndStart();
    if (!grpcServer) logging::Fatal("daemon did not start: {}", "the RPC server could not be built");
    grpc::Server* gs = grpcServer.get();
    {
      std::lock_guard lk(mu_);
      server_ = std::move(server);
      grpcServer_ = std::move(grpcServer);
      if (stopping_ || ctx.Done()) return;
    }
    logging::Info("agent is serving on {}", rest_);
    // Runs until Stop or the host's context ends.
    acceptLoop_ = std::make_unique<localapi::AcceptLoop>(ctx_, std::move(listener_), peers,
                                                         [gs](int fd) { grpc::AddInsecureChannelFromFd(gs, fd); });
  }

  Context ctx_;
  CancelFunc cancel_;
  const Options opts_;
  std::string rest_;
  std::string socketPath_;
  Fd listener_;
  std::mutex mu_;  // guards server_, grpcServer_, stopping_ between the boot task and Stop
  bool stopping_ = false;
  std::unique_ptr<peerstatus::Status> recorder_;
  std::unique_ptr<engine::ApprovalStore> approvals_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<grpc::Server> grpcServer_;
  std::unique_ptr<localapi::AcceptLoop> acceptLoop_;  // made by the boot, stopped by Stop after it
  Thread bootThread_;
};

Host::Host(Context ctx, CancelFunc cancel, Options options)
    : impl_(std::make_unique<Impl>(std::move(ctx), std::move(cancel), std::move(options))) {}
Host::~Host() = default;
Result<void> Host::Start() {
  return impl_->Start();
}
Result<void> Host::Stop() {
  return impl_->Stop();
}

Result<void> Serve(const Context& ctx, CancelFunc cancel, Options options) {
  // Before the first channel or server: the library's closures and timers
  // run on the worker pool and timer thread, not on a pool of its own.
  grpcengine::Install();
  // What the host runs does not hang from `ctx`: a stop signal would end the
  // connection with it, before Stop could tell the peers. The host's context
  // ends in Stop, once the agent stopped as on a stop request.
  auto [hostCtx, hostCancel] = Context::WithCancel(Context::Background());
  Host host(WithConnectionState(hostCtx, std::make_shared<ConnectionState>()), hostCancel, std::move(options));
  auto r = service::Run(ctx, host);
  hostCancel();
  cancel();
  return r;
}

}  // namespace vl::daemon::host
