// `agent serve`: the service host. It listens on the agent API's socket,
// boots the agent server and serves it until a stop signal.
//
//   Start:  refuse a socket another agent serves -> remove a stale socket ->
//           listen -> open the socket to every caller (0666) -> serve task
//   serve:  recorder + Server -> Boot -> RPC server -> accept loop
//   Stop:   Server.Stop -> cancel the root context -> RPC server down ->
//           2 s pause -> socket removed
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "agent/cli/internal.h"
#include "agent/daemon/server.h"
#include "agent/diagnose/diagnose.h"
#include "agent/dns/hostconfig/hostconfig.h"
#include "agent/engine/run/run.h"
#include "agent/peerstatus/peerstatus.h"
#include "agent/routing/sysops/sysops.h"
#include "agent/statedir/statedir.h"
#include "os/localapi/localapi.h"
#include "platform/buildinfo/buildinfo.h"
#include "platform/core/fd.h"
#include "platform/core/text.h"
#include "platform/core/thread.h"
#include "platform/envnames/envnames.h"
#include "platform/logging/logging.h"

namespace vl::cli {

using namespace std::chrono_literals;

Result<std::map<std::string, std::string>> ParseServiceEnvVars(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> out;
  for (const std::string& e : entries) {
    if (e.empty()) continue;
    const size_t eq = e.find('=');
    if (eq == std::string::npos)
      return Fail(fmt::format("invalid environment variable format: {} (expected KEY=VALUE)", e));
    auto trimmed = [](std::string_view s) {
      const auto b = s.find_first_not_of(" \t\r\n\v\f");
      if (b == std::string_view::npos) return std::string();
      return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1));
    };
    std::string key = trimmed(std::string_view(e).substr(0, eq));
    if (key.empty()) return Fail(fmt::format("empty environment variable key in: {}", e));
    out[key] = trimmed(std::string_view(e).substr(eq + 1));
  }
  return out;
}

// The signals of the service (and of the foreground connection): one owned
// thread reads them from a signalfd until the root context ends.
struct StopSignals::Impl {
  Impl(const Context& ctx, CancelFunc cancel, bool debugTrigger, std::string logFile)
      : cancel_(std::move(cancel)), debug_(debugTrigger), logFile_(std::move(logFile)) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    fd_ = Fd(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!fd_) logging::Error("could not watch for stop signals: {}", Error::FromErrno(errno));
    thread_ = Thread("vl-serve-run", ctx, [this](const Context& c) { run(c); });
  }
  ~Impl() { thread_.Stop(); }

  void run(const Context& ctx) {
    bool stopLogged = false;
    auto stop = [&] {
      if (!stopLogged) logging::Info("got a stop signal, shutting down");
      stopLogged = true;
      cancel_();
    };
    while (fd_ && !ctx.Done()) {
      if (!WaitFd(ctx, fd_.Get(), POLLIN)) break;
      signalfd_siginfo si{};
      if (read(fd_.Get(), &si, sizeof(si)) != static_cast<ssize_t>(sizeof(si))) continue;
      if (si.ssi_signo == SIGUSR1) {
        if (!debug_) continue;
        logging::Info("diagnostics trigger received, building the bundle");
        // The archive is built on a task of its own so that stop signals
        // are still heard; a previous build is waited for first.
        bundle_ = Thread("vl-bundle", ctx, [this](const Context&) { generateDebugBundle(); });
        continue;
      }
      stop();
    }
    stop();
  }

  // Under the service the trigger holds no settings, recorder or client:
  // the archive has the logs, the host's routes and interfaces, the
  // profiles and the saved state.
  void generateDebugBundle() {
    diagnose::BundleInputs in;
    in.LogFile = logFile_;
    in.IncludeSystemInfo = true;
    in.LogFileCount = 0;
    in.Routes = diagnose::SystemRoutes();
    in.StatePath = daemon::NewProfilesSettingsStore()->GetStatePath();
    auto path = diagnose::BundleGenerator(std::move(in)).Generate();
    if (!path) {
      logging::Error("could not build the diagnostics bundle: {}", path.error());
      return;
    }
    logging::Info("SIGUSR1 diagnostics bundle written to {}", *path);
  }

  Fd fd_;
  CancelFunc cancel_;
  const bool debug_;
  const std::string logFile_;
  Thread bundle_;  // assigned only by the signal task, so joined after it stopped
  Thread thread_;
};

StopSignals::StopSignals(const Context& ctx, CancelFunc cancel, bool debugTrigger, std::string logFile)
    : impl_(std::make_unique<Impl>(ctx, std::move(cancel), debugTrigger, std::move(logFile))) {}
StopSignals::~StopSignals() = default;

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool DebugTriggerWanted() {
  auto v = envnames::Lookup("VL_DIAG_EVENT");
  if (!v || v->empty()) return false;
  auto b = ParseBool(*v);
  if (!b.ok) {
    logging::Error("could not read {} as true or false: {}", "VL_DIAG_EVENT",
                   fmt::format("invalid value {}", Quote(*v)));
    return false;
  }
  if (b.value) logging::Info("waiting for a diagnostics trigger on event {}", "SIGUSR1");
  return b.value;
}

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

class ServiceHost final : public service::Program {
 public:
  ServiceHost(Context ctx, CancelFunc cancel, Tree& t) : ctx_(std::move(ctx)), cancel_(std::move(cancel)), t_(t) {}

  Result<void> Start() override {
    logging::Info("agent service starting");
    auto parsed = localapi::ParseAddr(t_.flags.daemonAddr);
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
    serveThread_ = Thread("vl-serve", ctx_, [this](const Context& c) { serve(c); });
    return {};
  }

  Result<void> Stop() override {
    {
      std::lock_guard lk(mu_);
      if (server_) {
        if (auto r = server_->DoStop(ctx_, {}); !r) logging::Error("daemon did not stop cleanly: {}", r.error());
      }
      stopping_ = true;
    }
    cancel_();
    {
      std::lock_guard lk(mu_);
      if (grpcServer_) grpcServer_->Shutdown(std::chrono::system_clock::now());
    }
    std::this_thread::sleep_for(2s);
    serveThread_.Stop();
    if (server_) server_->Shutdown();
    grpcServer_.reset();
    server_.reset();
    recorder_.reset();
    if (!socketPath_.empty()) removeStaleSocket(socketPath_);
    logging::Info("agent service stopped");
    return {};
  }

 private:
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

  void serve(const Context& ctx) {
    recorder_ = std::make_unique<peerstatus::Status>("");
    auto peers = std::make_shared<localapi::PeerTable>();
    daemon::ServerDeps d;
    d.rootCtx = ctx_;
    d.logFile = AgentLogFile(t_.flags.logFile);
    d.statusRecorder = recorder_.get();
    d.profilesDisabled = t_.flags.disableProfiles;
    d.settings = daemon::NewProfilesSettingsStore();
    approvals_ = std::make_unique<engine::ApprovalStore>(statedir::Root());
    if (t_.deps.newConnectClient) {
      d.newConnectClient = t_.deps.newConnectClient;
    } else {
      d.newConnectClient =
          daemon::ConnectLoopClients(engine::run::AgentConnectDeps(approvals_.get(), recorder_.get()));
    }
    d.login = daemon::EngineLoginCalls(engine::LoginDeps{nullptr, approvals_.get(), {}});
    d.newOAuthFlow = [](const Context& ctx, const daemon::Config& cfg) { return signin::NewOAuthFlow(ctx, cfg); };
    d.awaitingApproval = [store = approvals_.get()](const std::string& key) -> std::optional<daemon::AwaitingApprovalRecord> {
      auto rec = store->Of(key);
      if (!rec) return std::nullopt;
      return daemon::AwaitingApprovalRecord{rec->Since, rec->OrganizationID, rec->OrganizationName, rec->DeviceName,
                                            rec->TunnelAddress};
    };
    d.transportIdentity = [peers](const grpc::ServerContext& sc) -> std::optional<daemon::Identity> {
      auto cred = peers->Find(sc.peer());
      if (!cred) return std::nullopt;
      daemon::Identity id;
      id.UID = cred->uid;
      id.GID = cred->gid;
      id.PID = cred->pid;
      return id;
    };
    d.self = daemon::ServiceSelf::Current();
    d.handlePanicLog = [] { return daemon::HandlePanicLog(statedir::Root()); };
    d.registerStates = [](cleanupstate::Manager& m) {
      dns::hostconfig::RegisterState(m);
      m.RegisterState(std::make_shared<routing::sysops::ShutdownState>());
    };
    auto server = std::make_unique<daemon::Server>(std::move(d));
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
      if (stopping_) return;
    }
    logging::Info("agent is serving on {}", rest_);
    localapi::AcceptLoop loop(ctx, std::move(listener_), peers,
                              [gs](int fd) { grpc::AddInsecureChannelFromFd(gs, fd); });
    ctx.Wait();
    loop.Stop();
  }

  Context ctx_;
  CancelFunc cancel_;
  Tree& t_;
  std::string rest_;
  std::string socketPath_;
  Fd listener_;
  std::mutex mu_;  // guards server_, grpcServer_, stopping_ between the serve task and Stop
  bool stopping_ = false;
  std::unique_ptr<peerstatus::Status> recorder_;
  std::unique_ptr<engine::ApprovalStore> approvals_;
  std::unique_ptr<daemon::Server> server_;
  std::unique_ptr<grpc::Server> grpcServer_;
  Thread serveThread_;
};

Result<void> runServe(Tree& t) {
  BlockStopSignals();
  auto [rootCtx, cancel] = Context::WithCancel(Context::Background());
  // The diagnostics trigger takes the log file as given on the command line,
  // before the environment is bound.
  const std::string triggerLogFile = AgentLogFile(t.flags.logFile);
  // setupAgentControlCommand: the root's flags, then the agent group's.
  SetFlagsFromEnvVars(t, *t.root_);
  for (Command* c : t.root_->children)
    if (c->name == "agent") SetFlagsFromEnvVars(t, *c);
  if (auto r = logging::InitLog(t.flags.logLevel, t.flags.logFile); !r) return Fail(Wrap("init log", r.error()));
  // Peers' flows through this device each hold a descriptor: take what the
  // system allows.
  if (auto limit = RaiseDescriptorLimit(); !limit) {
    logging::Warn("could not raise the limit of open files: {}", limit.error());
  } else {
    logging::Debug("limit of open files: {}", *limit);
  }
  StopSignals signals(rootCtx, cancel, DebugTriggerWanted(), triggerLogFile);
  Context serviceCtx = daemon::WithConnectionState(rootCtx, std::make_shared<daemon::ConnectionState>());
  ServiceHost host(serviceCtx, cancel, t);
  auto r = service::Run(serviceCtx, host);
  cancel();
  return r;
}

}  // namespace

void AddAgentCommands(Tree& t, Command& agent) {
  CLI::Option* dp = agent.app->add_flag(
      "--disable-profiles", t.flags.disableProfiles,
      "Disables profiles feature. If enabled, the client will not be able to change or edit any profile.");
  t.bindings[&agent].push_back(Binding{"disable-profiles", dp, [&t](const std::string& v, bool) -> Result<void> {
                                         auto b = ParseBool(v);
                                         if (!b.ok)
                                           return Fail(fmt::format("invalid argument {} for a true or false flag",
                                                                   Quote(v)));
                                         t.flags.disableProfiles = b.value;
                                         return {};
                                       }});
  Command serve;
  serve.name = "serve";
  serve.use = "serve";
  serve.shortHelp = "Run the agent in the foreground (used by the system service)";
  serve.run = [&t](Command&, const std::vector<std::string>&) { return runServe(t); };
  t.Add(&agent, std::move(serve));
}

}  // namespace vl::cli
