// `agent serve` and the process's stop signals. The command binds the
// environment, opens the log and hands the run to the service host the
// program entry wires in (Deps::serve), with a root context that SIGINT and
// SIGTERM end.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>

#include "agent/cli/internal.h"
#include "agent/diagnose/diagnose.h"
#include "platform/core/executor.h"
#include "platform/core/fd.h"
#include "platform/core/poller.h"
#include "platform/core/text.h"
#include "platform/core/thread.h"
#include "platform/envnames/envnames.h"
#include "platform/heap/heap.h"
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

// The signals of the service (and of the foreground connection): a signalfd
// watched by the process poller, read on a strand of the shared pool, so no
// thread of ours waits for them. Once the context has ended the signals are
// no longer read (they stay blocked and pending, as before a watch).
struct StopSignals::Impl {
  Impl(const Context& ctx, CancelFunc cancel, bool debugTrigger, std::string logFile)
      : ctx_(ctx), cancel_(std::move(cancel)), debug_(debugTrigger), logFile_(std::move(logFile)) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    fd_ = Fd(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!fd_) {
      logging::Error("could not watch for stop signals: {}", Error::FromErrno(errno));
      return;
    }
    auto w = Poller::Shared().Watch(fd_.Get(), strand_, [this](uint32_t) { onReadable(); });
    if (!w) {
      logging::Error("could not watch for stop signals: {}", w.error());
      return;
    }
    watch_ = std::move(*w);
  }
  ~Impl() {
    // After Close no handler runs (one the poller posts later is dropped),
    // so the watch and the bundle task are this thread's alone.
    strand_.Close();
    watch_.Cancel();
    bundle_.Stop();
  }

  // On the strand: takes every pending signal, then waits for the next.
  void onReadable() {
    if (ctx_.Done()) return;
    for (;;) {
      signalfd_siginfo si{};
      const ssize_t n = read(fd_.Get(), &si, sizeof(si));
      if (n != static_cast<ssize_t>(sizeof(si))) {
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      if (si.ssi_signo == SIGUSR1) {
        onDebugTrigger();
        continue;
      }
      logging::Info("got a stop signal, shutting down");
      cancel_();
      return;
    }
    watch_.Rearm();
  }

  void onDebugTrigger() {
    if (!debug_) return;
    logging::Info("diagnostics trigger received, building the bundle");
    // The archive is built on a task of its own so that stop signals are
    // still heard, and a stop ends its wait at once. A trigger while one is
    // built adds none.
    if (building_.exchange(true)) {
      logging::Info("a diagnostics bundle is being built already");
      return;
    }
    bundle_ = Thread("vl-bundle", ctx_, [this](const Context& c) {
      generateDebugBundle(c);
      building_ = false;
    });
  }

  // Under the service the trigger holds no settings, recorder or client:
  // the archive has the logs, the host's routes and interfaces, the
  // profiles and the saved state.
  void generateDebugBundle(const Context& ctx) {
    diagnose::BundleInputs in;
    in.Ctx = ctx;
    in.LogFile = logFile_;
    in.IncludeSystemInfo = true;
    in.LogFileCount = 0;
    in.Routes = diagnose::SystemRoutes();
    in.StatePath = profiles::ServiceManager().GetStatePath();
    auto path = diagnose::BundleGenerator(std::move(in)).Generate();
    if (!path) {
      logging::Error("could not build the diagnostics bundle: {}", path.error());
      return;
    }
    logging::Info("SIGUSR1 diagnostics bundle written to {}", *path);
  }

  const Context ctx_;
  CancelFunc cancel_;
  const bool debug_;
  const std::string logFile_;
  Fd fd_;
  std::atomic<bool> building_{false};
  Thread bundle_;  // assigned only on the strand, so joined after it closed
  Strand strand_;
  PollWatch watch_;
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

// The allocator's arenas in the service. Otherwise a new thread gets an
// arena no other thread uses, made for it if need be (up to eight a core),
// and each keeps what was freed in it: with the service's many threads (the
// pools', the RPC library's, the I/O loops) the arenas held twice what was in
// use after an hour.
constexpr int kServiceArenas = 2;

Result<void> runServe(Tree& t) {
  if (!t.deps.serve) return Fail("this program does not hold the agent service");
  // Before the service starts its threads.
  const auto arenasCapped = heap::CapArenas(kServiceArenas);
  const auto largeMapped = heap::KeepLargeBlocksMapped();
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
  // Only an allocator without arenas refuses (the sanitizers' do).
  if (!arenasCapped) logging::Debug("allocator arenas not capped: {}", arenasCapped.error());
  if (!largeMapped) logging::Debug("allocator threshold for large blocks not fixed: {}", largeMapped.error());
  StopSignals signals(rootCtx, cancel, DebugTriggerWanted(), triggerLogFile);
  // What the service frees goes back to the system once a minute.
  heap::Trimmer trimmer(SystemClock::Get(), WorkerPool::Shared());
  auto r = t.deps.serve(rootCtx, cancel, ServeRequest{t.flags.daemonAddr, AgentLogFile(t.flags.logFile),
                                                      t.flags.disableProfiles});
  cancel();
  return r;
}

}  // namespace

void AddAgentCommands(Tree& t, Command& agent) {
  CLI::Option* dp =
      AddSwitch(agent, "--disable-profiles", t.flags.disableProfiles,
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
