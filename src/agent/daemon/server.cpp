// The agent server: Boot, the outer connect loop, Start, Stop and Info.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <google/protobuf/util/time_util.h>
#include <grpcpp/server_context.h>

#include <filesystem>
#include <future>

#include "agent/daemon/calls.h"
#include "agent/daemon/server.h"
#include "agent/peerstatus/peerstatus.h"
#include "api/refusal/refusal.h"
#include "platform/buildinfo/buildinfo.h"
#include "platform/core/backoff.h"
#include "platform/core/metadata.h"
#include "platform/core/text.h"
#include "platform/envnames/envnames.h"
#include "platform/fsio/fsio.h"
#include "platform/grpcstatus/grpcstatus.h"
#include "platform/logging/logging.h"

namespace vl::daemon {

using namespace std::chrono_literals;

namespace {
std::string urlText(const std::optional<profiles::URL>& u) { return u ? u->String() : std::string(); }

// The conflict's own sentence when the block is the engine's local-network
// error, else the error's text.
std::string localBlockText(const Error& err) { return err.Message(); }
}  // namespace

// The connection state comes from the root context when it carries one. Otherwise a new one is
// made and put into the root context, so that contexts derived from it later share the object that
// state_ points to.
Server::Server(ServerDeps deps)
    : d_(std::move(deps)), clock_(d_.clock ? *d_.clock : SystemClock::Get()), state_(ConnectionStateOf(d_.rootCtx)) {
  if (!state_) {
    state_ = std::make_shared<ConnectionState>();
    d_.rootCtx = WithConnectionState(d_.rootCtx, state_);
  }
  auto life = Context::WithCancel(d_.rootCtx);
  lifeCtx_ = std::move(life.ctx);
  endLife_ = std::move(life.cancel);
}

// The strand closes last. Shutdown waits for completions that are delivered on it, and on a closed
// strand they could no longer bring the counters down.
Server::~Server() {
  Shutdown();
  strand_.Close();
}

// Cancels the current connect context and the server's life context, then ends every loop and
// waits for the runs, and last waits for the counted asynchronous steps. Must not be called on the
// strand, which has to stay free to deliver the completions awaited here.
void Server::Shutdown() {
  {
    std::lock_guard lk(mutex_);
    if (actCancel_) (*actCancel_)();
  }
  endLife_();
  reapLoops(true);
  // The steps on the blocking pool end (their waits are bounded) before the
  // server they post back to goes.
  std::unique_lock l(offloadMu_);
  // The count also covers a Stop that is still telling the peers or waiting for the engine, since
  // stopOp and stopRun use beginAsync too.
  offloadDone_.wait(l, [&] { return offloaded_ == 0; });
}

ConnectionState& Server::state() const { return *state_; }

// Hands out a shared reference taken under the lock, so the caller's client stays alive even if
// loopRun replaces it a moment later.
std::shared_ptr<ConnectClient> Server::loadClient() {
  std::lock_guard lk(clientMu_);
  return connectClient_;
}


// An unset or empty variable gives the default silently; one that does not parse gives it with a
// warning.
Duration ParseEnvDuration(std::string_view name, Duration def) {
  auto v = envnames::Lookup(name);
  if (!v || v->empty()) return def;
  auto parsed = ParseDuration(*v);
  if (!parsed.ok) {
    logging::Warn("bad value in {}: {}, keeping {}", name, *v, FormatDuration(def));
    return def;
  }
  return parsed.value;
}

namespace {

// The built-in profile of the outer loop, with each value open to an environment variable. The
// profile must have a give-up time, since it is dereferenced to serve as the default.
BackoffProfile connectBackoffProfile() {
  BackoffProfile p = backoff::kOuterConnectLoop;
  p.firstWait = ParseEnvDuration("VL_RETRY_FIRST_WAIT", p.firstWait);
  p.largestWait = ParseEnvDuration("VL_RETRY_MAX_WAIT", p.largestWait);
  p.giveUpAfter = ParseEnvDuration("VL_RETRY_GIVE_UP_AFTER", *p.giveUpAfter);
  if (auto f = envnames::Lookup("VL_RETRY_FACTOR"); f && !f->empty()) {
    char* end = nullptr;
    const double v = std::strtod(f->c_str(), &end);
    // The whole text has to be a number: "1.5" sets the factor to 1.5, while "1.5x" stops at the x
    // and "abc" yields no digits, so both keep the old factor.
    if (end == f->c_str() || *end != '\0') {
      logging::Warn("bad value in {}: {}, keeping {:f}", "VL_RETRY_FACTOR", *f, p.factor);
    } else {
      p.factor = v;
    }
  }
  return p;
}

// Re-arms the back-off reset once both links have been up at a tick. The
// ticks run on a strand of their own (reading the recorder may wait on its
// lock), never on the timer thread.
class Rearm {
 public:
  Rearm(Clock& clock, Duration period, std::shared_ptr<std::atomic<bool>> flag, peerstatus::Status* recorder)
      : clock_(clock), period_(period), flag_(std::move(flag)), recorder_(recorder) {
    // Even the first scheduling is posted, so that timer_ is assigned on the strand alone.
    strand_.Post([this] { schedule(); });
  }
  // After Close no tick runs or re-arms; the timer is stopped then.
  ~Rearm() {
    strand_.Close();
    timer_.Stop();
  }

 private:
  void schedule() {
    timer_ = clock_.PostAfter(period_, strand_, [this] { tick(); });
  }
  void tick() {
    // The flag is raised by loopRunEnded when it resets the back-off and lowered here once both
    // links are up. A lowered flag lets the next ended run reset the back-off again, so a
    // connection that worked does not inherit the long waits of earlier failures.
    if (flag_->load() && recorder_ != nullptr) {
      const bool control = recorder_->GetManagementState().Connected;
      const bool rendezvous = recorder_->GetSignalState().Connected;
      if (control && rendezvous) {
        logging::Trace("clearing the connection status");
        flag_->store(false);
      } else {
        logging::Trace("keeping the connection status, control plane: {}, rendezvous: {}", control, rendezvous);
      }
    }
    // Re-arms whether or not the flag changed, because a later run can raise it again.
    schedule();
  }
  Clock& clock_;
  const Duration period_;
  std::shared_ptr<std::atomic<bool>> flag_;
  peerstatus::Status* recorder_;
  Strand strand_;
  Timer timer_;  // strand only, and the destructor after Close
};

}  // namespace

// One outer connect loop, a state machine on the server's strand: a run of
// the engine (a completion posted back to the strand when the connection
// ends), then the back-off as a timer, then the next run. No thread waits
// through a run or a back-off.
struct Server::Loop {
  Loop(Clock& clock, Config c, std::shared_ptr<StartSignals> s, std::function<void()> ended, Duration rearmPeriod,
       peerstatus::Status* recorder)
      : cfg(std::move(c)),
        signals(std::move(s)),
        runEnded(std::move(ended)),
        backoff(connectBackoffProfile(), clock),
        resetFlag(std::make_shared<std::atomic<bool>>(false)),
        rearm(clock, rearmPeriod, resetFlag, recorder) {}

  // Replaced by startLoopLocked before the loop is shared with the strand.
  Context ctx = Context::Background();
  // The loop's own copy. Its retries keep these settings even if config_ changes meanwhile; new
  // settings need a new loop.
  const Config cfg;
  const std::shared_ptr<StartSignals> signals;
  const std::function<void()> runEnded;
  ExponentialBackoff backoff;  // strand only
  std::shared_ptr<std::atomic<bool>> resetFlag;
  Rearm rearm;
  Timer retry;  // strand only
  DoneRegistration cancelled;
  // Guarded by the server's loopsMu_: the current run's cancel (ends its
  // context), and `ended`, which refuses further runs.
  std::optional<CancelFunc> runCancel;
  bool ended = false;
  // Over: no run and no timer will start; reaped by the next Start.
  std::atomic<bool> done{false};
};

// Without `all`, takes out the loops that are over and returns without waiting for any run. With
// `all`, ends every loop, cancels the current runs and blocks until their completions have come in
// on the strand, so that form must not be used from the strand.
void Server::reapLoops(bool all) {
  // Holds the loops until after loopsMu_ is released. Destroying one closes its Rearm strand and
  // stops its timers, which should not happen under the lock.
  std::vector<std::shared_ptr<Loop>> finished;
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lk(loopsMu_);
    for (auto it = loops_.begin(); it != loops_.end();) {
      if (all || (*it)->done.load()) {
        (*it)->ended = true;
        if ((*it)->runCancel) cancels.push_back(*(*it)->runCancel);
        finished.push_back(std::move(*it));
        it = loops_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Outside every lock: a run's context ending calls into the engine.
  for (auto& cancel : cancels) cancel();
  if (!all) return;  // a reaped run still ending completes on its own
  // The runs' completions come back on the strand; none holds a lock.
  std::unique_lock lk(loopsMu_);
  runsDone_.wait(lk, [&] { return runs_ == 0; });
}

// Registers a loop and posts its first run. It takes loopsMu_ itself and does not touch mutex_:
// Boot calls it with mutex_ held, startPrepared without.
void Server::startLoopLocked(const Context& connectCtx, const Config& cfg, std::shared_ptr<StartSignals> signals,
                             std::function<void()> runEnded) {
  auto loop =
      std::make_shared<Loop>(clock_, cfg, std::move(signals), std::move(runEnded), d_.timings.rearmPeriod, d_.statusRecorder);
  loop->ctx = connectCtx;
  loop->backoff.Reset();
  // The callback gets a weak reference because the loop holds the registration; a strong one would
  // have the loop keep itself alive.
  std::weak_ptr<Loop> weak = loop;
  loop->cancelled = connectCtx.OnDone([this, weak] {
    strand_.Post([this, weak] {
      if (auto l = weak.lock()) loopEnd(*l);
    });
  });
  {
    std::lock_guard lk(loopsMu_);
    loops_.push_back(loop);
  }
  strand_.Post([this, loop] { loopRun(loop); });
}

// Starts one run, or leaves the loop alone if it has been ended, or parks it while another run is
// still finishing. Called on the strand, first from startLoopLocked, then from the retry timer or
// from the completion that frees a parked loop.
void Server::loopRun(const std::shared_ptr<Loop>& l) {
  if (l->ctx.Done()) return loopEnd(*l);
  {
    // A run still ending (its engine stopping after a cancel) holds the
    // tunnel's interface, sockets and status until its completion: the next
    // run starts from that completion.
    std::lock_guard lk(loopsMu_);
    if (l->ended) return;
    if (runs_ > 0) {
      logging::Debug("the tunnel run loop waits for the previous run to end");
      runsWaiting_.push_back(l);
      return;
    }
  }
  auto run = Context::WithCancel(l->ctx);
  {
    std::lock_guard lk(loopsMu_);
    // Checked again because the lock was dropped since the first look and reapLoops runs on other
    // threads. Storing the cancel and raising runs_ under the same lock means reaping either
    // prevents this run or sees it, cancels it and can wait for it.
    if (l->ended) return;
    l->runCancel = run.cancel;
    ++runs_;
  }
  logging::Trace("starting the tunnel run loop");
  // Each run gets a new client, on a context below the loop's own, so that cancelling the connect
  // context also ends the run.
  std::shared_ptr<ConnectClient> client = d_.newConnectClient(run.ctx, l->cfg, *d_.statusRecorder);
  // The previous run's client is not freed here while it runs: its
  // completion holds it until the run is over.
  std::shared_ptr<ConnectClient> previous;
  {
    std::lock_guard ck(clientMu_);
    previous = std::exchange(connectClient_, client);
  }
  // Dropped only after clientMu_ is released, as this may be the last reference and would then
  // destroy the client.
  previous.reset();
  // Set on every new client, since the choice is kept in the server and not carried over from the
  // previous client.
  client->SetNetworkMapPersistence(persistNetworkMap_.load());
  std::weak_ptr<Loop> weak = l;
  // The completion is delivered on the strand. It holds the client strongly, to keep it until the
  // run is over, and the loop weakly, so that a reaped loop can go.
  client->RunAsync(l->signals, strand_, [this, weak, client, runEnded = l->runEnded](Result<void> r) {
    if (runEnded) runEnded();
    if (auto p = weak.lock()) loopRunEnded(p, r);
    std::vector<std::shared_ptr<Loop>> waiting;
    {
      std::lock_guard lk(loopsMu_);
      // Lowered only after loopRunEnded has returned, so a waiting reapLoops does not let Shutdown
      // go on while that is still at work.
      if (--runs_ == 0) {
        runsDone_.notify_all();
        waiting.swap(runsWaiting_);
      }
    }
    // All the parked loops are posted again. The first one still allowed to run raises runs_ to 1,
    // and any others park themselves once more.
    for (auto& w : waiting) strand_.Post([this, w] { loopRun(w); });
  });
}

// Decides what follows a run: nothing if the loop was reaped or cancelled, the end if automatic
// connecting is off, else another run after the back-off, until that has no waits left.
void Server::loopRunEnded(const std::shared_ptr<Loop>& l, const Result<void>& r) {
  if (!r) logging::Debug("tunnel run loop stopped with {}, retrying in the background", r.error());
  std::optional<CancelFunc> runCancel;
  bool ended = false;
  {
    std::lock_guard lk(loopsMu_);
    runCancel = std::exchange(l->runCancel, std::nullopt);
    ended = l->ended;
  }
  if (runCancel) (*runCancel)();  // lets go of the run's context
  if (ended) return;
  // With automatic connecting off, a loop makes a single run and does not retry, whether the run
  // failed or not.
  if (l->cfg.DisableAutoConnect) {
    if (!r) loopGaveUp(r.error());
    return loopEnd(*l);
  }
  // The first ended run finds the flag down, raises it and resets the back-off. If the next run
  // ends without a tick having seen both links up, the flag is still raised and the back-off goes
  // on from where it was. After such a tick the flag is down and the waits start over.
  if (!l->resetFlag->load()) {
    l->resetFlag->store(true);
    l->backoff.Reset();
  }
  logging::Trace("tunnel run loop finished");
  if (l->ctx.Done()) {
    logging::Trace("connect retries stopped");
    return loopEnd(*l);
  }
  // An empty result means the back-off's give-up limit is reached and the loop ends for good; only
  // a new Start brings another.
  std::optional<Duration> wait = l->backoff.NextWait();
  if (!wait) {
    loopGaveUp(Error("client connection exited"));
    return loopEnd(*l);
  }
  std::weak_ptr<Loop> weak = l;
  // The timer fires on the strand, where loopRun belongs, and finds nothing to do if the loop has
  // gone meanwhile.
  l->retry = clock_.PostAfter(*wait, strand_, [this, weak] {
    if (auto p = weak.lock()) loopRun(p);
  });
}

// Logs only errors that carry an RPC status other than Canceled, since cancelling is how a
// connection is normally ended.
void Server::loopGaveUp(const Error& err) {
  auto st = FindRpcStatus(err);
  if (st && st->code != RpcCode::Canceled) logging::Error("connect attempts gave up: {}", err);
}

// Runs on the strand, as the retry timer demands. May come twice, from the context's end and from
// the run's, with the same result. `done` is set last because from then on reapLoops may take the
// loop away.
void Server::loopEnd(Loop& l) {
  l.retry.Stop();
  {
    std::lock_guard lk(loopsMu_);
    l.ended = true;
  }
  l.done.store(true);
}

// Creates the default profile on first use and makes it the active one. Its user name is empty,
// the same form that switchProfileIfNeeded compares with.
Result<void> Server::setDefaultConfigIfNotExists() {
  if (d_.settings->CheckDefaultProfile()) return {};
  if (auto r = d_.settings->CreateDefaultProfile(); !r) {
    logging::Error("default identity creation failed: {}", r.error());
    return Fail(Wrap("could not set up the default identity", r.error()));
  }
  if (auto r = d_.settings->SetActiveProfileState({"default", ""}); !r) {
    logging::Error("could not save the active profile: {}", r.error());
    return Fail(Wrap("could not record the active identity", r.error()));
  }
  return {};
}

// Prepares the server and, if the settings allow, starts the first connect loop. It also returns
// success without connecting when the state is not Idle, when automatic connecting is off, or when
// the machine check fails, so success does not mean a connection.
Result<void> Server::Boot() {
  std::lock_guard lk(mutex_);
  if (d_.handlePanicLog) {
    if (auto r = d_.handlePanicLog(); !r) logging::Warn("could not send stderr to the log file: {}", r.error());
  }
  // Comes before any new run can register state of its own. A failure is logged and does not keep
  // the agent from starting.
  if (auto r = ResetAllStates(d_.rootCtx, d_.settings->GetStatePath(), d_.registerStates); r.err)
    logging::Warn("could not clean up what an earlier run left behind: {}", *r.err);
  auto status = state().Status();
  if (!status) return Fail(status.error());
  if (*status != "Idle") return {};

  auto [connectCtx, cancel] = Context::WithCancel(d_.rootCtx);
  // Kept even if no loop is started below, so that a later Stop finds something to cancel and is
  // not refused as not started.
  actCancel_ = cancel;
  if (auto r = setDefaultConfigIfNotExists(); !r) {
    logging::Error("could not write the default config: {}", r.error());
    return Fail(Wrap("could not write the default identity settings", r.error()));
  }
  auto active = d_.settings->GetActiveProfileState();
  if (!active) return Fail(Wrap("could not tell which identity is active", active.error()));
  auto path = d_.settings->EffectiveConfigPath(*active);
  if (!path) {
    logging::Error("could not resolve the active profile config path: {}", path.error());
    return Fail(Wrap("could not find the file of the active identity", path.error()));
  }
  auto cfg = d_.settings->GetConfig(*path);
  if (!cfg) {
    logging::Error("could not load the active profile config: {}", cfg.error());
    // Settings that cannot be loaded make the default identity the active one. The change is saved
    // before the default settings are read, so that a later Start resolves the same identity.
    if (auto r = d_.settings->SetActiveProfileState({"default", ""}); !r) {
      logging::Error("could not save the active profile: {}", r.error());
      return Fail(Wrap("could not record the active identity", r.error()));
    }
    cfg = d_.settings->GetConfig(d_.settings->DefaultConfigPath());
    if (!cfg) {
      logging::Error("could not load the default profile config: {}", cfg.error());
      return Fail(Wrap("could not load the default identity settings", cfg.error()));
    }
  }
  // From here on a Start is accepted: prepareStart refuses while config_ is empty.
  config_ = *cfg;
  d_.statusRecorder->UpdateManagementAddress(urlText(cfg->ManagementURL));
  d_.statusRecorder->UpdateRosenpass(cfg->RosenpassEnabled, cfg->RosenpassPermissive);
  d_.statusRecorder->UpdateLazyConnection(cfg->LazyConnectionEnabled);
  // Made once; a repeated Boot keeps the watcher it has.
  if (!sessionWatcher_) {
    sessionWatcher_ = std::make_unique<engine::SessionWatcher>(d_.rootCtx, d_.statusRecorder);
    sessionWatcher_->SetOnExpireListener([] {});
  }
  if (cfg->DisableAutoConnect) return {};
  if (auto r = d_.settings->CheckMachine(*cfg); !r) {
    logging::Error("not connecting: {}", r.error());
    return {};
  }
  // No signals and no callback, because nobody waits for the outcome of an attempt made at boot.
  startLoopLocked(connectCtx, *cfg, nullptr);
  return {};
}

// The first recorded conflict that blocks the tunnel, as an error; nothing if the conflicts are
// absent or harmless.
std::optional<Error> Server::recordedLocalNetworkBlock() {
  for (const auto& c : d_.statusRecorder->NetworkConflicts())
    if (c.Blocking()) return LocalNetworkBlockedError(c.Message());
  return std::nullopt;
}

// The default identity has no user, so a request for "default" with user "u1" is compared and
// stored as "default" with an empty user. Asking for the identity already active succeeds even
// with profiles switched off; only a real change is refused.
Result<void> Server::switchProfileIfNeeded(const std::string& name, const std::string& user,
                                           const ActiveProfileState& current) {
  const std::string wantedUser = name == "default" ? "" : user;
  if (current.Name == name && current.Username == wantedUser) return {};
  if (d_.profilesDisabled) {
    logging::Warn("identity management is switched off by the {} environment variable", "VL_DISABLE_PROFILES");
    logging::Error("profile switching was requested but profiles are turned off");
    return Fail(Error::Rpc(
        {RpcCode::Unavailable, "identity changes are turned off on this device (--disable-profiles)", {}}));
  }
  logging::Info("making identity {} of user {} the active one", name, wantedUser);
  if (auto r = d_.settings->SetActiveProfileState({name, wantedUser}); !r) {
    logging::Error("could not save the active profile: {}", r.error());
    return Fail(Wrap("could not record the active identity", r.error()));
  }
  return {};
}

// A Start waiting for its connect loop to say how the attempt went.
struct Server::StartWait {
  // Wake-ups carry this number. One that was posted for an earlier Start finds another number, or
  // no wait at all, and does nothing.
  uint64_t id = 0;
  std::shared_ptr<StartSignals> signals;
  Done done;
  DoneRegistration callEnded;
  Timer deadline;
};

BlockingPool& Server::blocking() { return d_.blocking ? *d_.blocking : BlockingPool::Shared(); }

// Every call needs exactly one matching endAsync, on whichever path the step finishes; otherwise
// Shutdown would wait forever.
void Server::beginAsync() {
  std::lock_guard l(offloadMu_);
  ++offloaded_;
}

void Server::endAsync() {
  std::lock_guard l(offloadMu_);
  // Notified with the lock held, so the thread in Shutdown cannot return and let the server be
  // destroyed while the condition variable is still in use.
  if (--offloaded_ == 0) offloadDone_.notify_all();
}

// Counts the job before posting it, since it may finish before TryPost returns. On false the job
// will not run, and the caller has to give the answer itself.
bool Server::offload(std::function<void()> job) {
  beginAsync();
  const bool posted = blocking().TryPost([this, job = std::move(job)] {
    job();
    endAsync();
  });
  if (!posted) endAsync();
  return posted;
}

// Keeps Start and Stop in order of arrival, one step at a time; strand only. A Start also queues
// behind a Start that is still waiting for its engine, while a Stop arriving to an empty queue
// goes ahead and can end that wait.
void Server::runOrQueue(QueuedOp op) {
  if (busy_ || !queued_.empty() || (op.start && waiting_)) {
    queued_.push_back(std::move(op));
    return;
  }
  op.run();
}

void Server::pump() {
  while (!busy_ && !queued_.empty()) {
    // A Start at the front holds back the operations behind it as well, which preserves the order
    // of arrival.
    if (queued_.front().start && waiting_) return;
    QueuedOp op = std::move(queued_.front());
    // Removed before it runs, because an operation can finish a wait and so call pump again from
    // inside.
    queued_.pop_front();
    op.run();
  }
}

// Checks what needs no waiting on the caller's own thread, so a bad identity or a sign-out in
// progress is answered without queuing. The request, context and metadata are copied into the
// queued operation, which may run after the caller has returned.
void Server::StartAsync(const Context& ctx, const pb::StartRequest& req, const Metadata& md, Done done) {
  const std::optional<std::string> name = req.has_identity_name() ? std::optional(req.identity_name()) : std::nullopt;
  const std::optional<std::string> user = req.has_os_user() ? std::optional(req.os_user()) : std::nullopt;
  if (auto r = RefuseBadRequestedIdentity(name, user); !r) return done(r);
  if (signingOut_.load())
    return done(Fail(Error::Rpc({RpcCode::Unavailable, "a sign-out is in progress, try again in a moment", {}})));
  strand_.Post([this, ctx, req, md, done = std::move(done)]() mutable {
    runOrQueue({true, [this, ctx, req, md, done = std::move(done)]() mutable { startOp(ctx, req, md, std::move(done)); }});
  });
}

void Server::startOp(const Context& ctx, const pb::StartRequest& req, const Metadata& md, Done done) {
  // The caller may have given up while the operation stood in the queue.
  if (auto e = ctx.Err()) return done(Fail(*e));
  const std::optional<std::string> name = req.has_identity_name() ? std::optional(req.identity_name()) : std::nullopt;
  const std::optional<std::string> user = req.has_os_user() ? std::optional(req.os_user()) : std::nullopt;
  // Preparation reads and writes files, so it runs on the blocking pool. The flag holds back other
  // operations until its result is back on the strand.
  busy_ = true;
  const bool posted = offload([this, ctx, md, name, user, done]() mutable {
    Result<Config> cfg = prepareStart(ctx, name, user);
    strand_.Post([this, ctx, md, cfg = std::move(cfg), done = std::move(done)]() mutable {
      // Cleared before startPrepared, whose waiting_ takes over: from then on further Starts are
      // held back, but a Stop can get through.
      busy_ = false;
      startPrepared(ctx, md, std::move(cfg), std::move(done));
      pump();
    });
  });
  // `done` was copied into the job, not moved, so it can still be called here. No pump is needed,
  // because the operation ran either from pump's own loop or with an empty queue.
  if (!posted) {
    busy_ = false;
    done(Fail(ErrPoolFull));
  }
}

// The part of Start that may block, run off the strand. It checks that a connection may begin,
// switches identity if asked and returns the settings; nothing is connected until startPrepared.
Result<Config> Server::prepareStart(const Context& ctx, const std::optional<std::string>& name,
                                    const std::optional<std::string>& user) {
  reapLoops(false);
  if (auto st = state().Status(); st && (*st == "Connecting" || *st == "Connected")) {
    // An attempt held up by a local network conflict is still Connecting. Reporting the conflict
    // tells the caller more than that an attempt is already under way.
    if (*st == "Connecting") {
      if (auto block = recordedLocalNetworkBlock()) return Fail(*block);
    }
    return Fail(fmt::format("already connecting or connected (status {})", *st));
  }
  if (auto r = ResetAllStates(ctx, d_.settings->GetStatePath(), d_.registerStates); r.err)
    logging::Warn("could not clean up what an earlier run left behind: {}", *r.err);
  {
    std::lock_guard lk(mutex_);
    // config_ serves only as a sign that settings were loaded once. The settings for this attempt
    // are read afresh below, after a possible change of identity.
    if (!config_) return Fail("this device has no saved settings yet, enroll it first");
  }
  auto active = switchIdentityIfAsked(name, user);
  if (!active) return Fail(active.error());
  logging::Info("using profile {} of user {}", active->Name, active->Username);
  auto cfg = identityConfig(d_.settings->EffectiveConfigPath(*active));
  if (!cfg) return Fail(cfg.error());
  // Boot only logs a failure of this check; here it is the answer to the call.
  if (auto r = d_.settings->CheckMachine(*cfg); !r) {
    logging::Error("not connecting: {}", r.error());
    return Fail(CopiedStateError(r.error()));
  }
  d_.statusRecorder->UpdateManagementAddress(urlText(cfg->ManagementURL));
  d_.statusRecorder->UpdateRosenpass(cfg->RosenpassEnabled, cfg->RosenpassPermissive);
  return cfg;
}

// Second half of Start, on the strand. It replaces the connect context, registers the wait and
// starts the loop; the answer comes later through finishStart.
void Server::startPrepared(const Context& ctx, const Metadata& md, Result<Config> cfg, Done done) {
  if (!cfg) return done(Fail(cfg.error()));
  if (auto e = ctx.Err()) return done(Fail(*e));
  // Derived from the root context and not from the call's, so the connection outlives the call
  // that asked for it. The end of the call only ends the waiting.
  Context connectParent = d_.rootCtx;
  if (!md.empty()) connectParent = WithOutgoingMetadata(connectParent, RpcMetadata(md.begin(), md.end()));
  auto [connectCtx, cancel] = Context::WithCancel(connectParent);
  std::optional<CancelFunc> replaced;
  {
    std::lock_guard lk(mutex_);
    config_ = *cfg;
    // The old cancel is taken out under the lock and called after it is released; the earlier loop
    // then ends through its own context.
    replaced = std::exchange(actCancel_, cancel);
  }
  // Cancelling runs the old run's callbacks: no lock held.
  if (replaced) (*replaced)();
  // checkStart reads the state at each wake-up, so a rejection left from an earlier attempt would
  // fail this one before it had begun.
  if (auto st = state().Status(); st && *st == "DeviceRejected") state().SetRefused("Connecting", std::nullopt);

  auto signals = std::make_shared<StartSignals>();
  auto w = std::make_unique<StartWait>();
  w->id = ++nextStart_;
  w->signals = signals;
  w->done = std::move(done);
  const uint64_t id = w->id;
  // Each wake-up only posts; the strand looks at the signals.
  auto look = [this, id] { strand_.Post([this, id] { checkStart(id); }); };
  signals->OnArrival(look);
  w->callEnded = ctx.OnDone([this, id, ctx] {
    strand_.Post([this, id, ctx] {
      // The wait may have been answered between the post and this moment, or a newer Start may be
      // waiting.
      if (!waiting_ || waiting_->id != id) return;
      logging::Debug("context closed before the engine was ready");
      finishStart(Fail(ctx.Err().value_or(ErrCanceled)));
    });
  });
  // Running out of time answers the caller with an error but cancels nothing: the loop goes on
  // trying in the background.
  w->deadline = clock_.PostAfter(d_.timings.startWait, strand_, [this, id] {
    if (!waiting_ || waiting_->id != id) return;
    logging::Debug("gave up waiting for the engine to be ready");
    finishStart(Fail(ErrDeadlineExceeded));
  });
  waiting_ = std::move(w);
  // `look` is also the run-ended callback, so a run that ends without raising a signal still makes
  // checkStart look, and a rejection shows up in the state.
  startLoopLocked(connectCtx, *cfg, signals, look);
}

// Looks at the outcome so far in a fixed order: failure, local network block, ready, then
// rejection by the state. If none applies the Start keeps waiting for the next signal, the call's
// end or the deadline.
void Server::checkStart(uint64_t id) {
  if (!waiting_ || waiting_->id != id) return;
  StartSignals::Outcome got = waiting_->signals->Take();
  if (got.failed) return finishStart(Fail(TunnelStartError(*got.failed)));
  if (got.blocked) return finishStart(Fail(LocalNetworkBlockedError(localBlockText(*got.blocked))));
  if (got.ready) {
    // Remembered for DoInfo, which reports a later NeedsLogin as an expired session if one was
    // active.
    isSessionActive_.store(true);
    return finishStart({});
  }
  if (auto st = state().Status(); st && *st == "DeviceRejected") {
    if (auto refusal = state().Refusal()) return finishStart(Fail(*refusal));
    return finishStart(Fail(Error::Rpc({RpcCode::PermissionDenied, "this device was rejected in its organization", {}})));
  }
}

// Answers the waiting Start; waiting_ must be set. It is emptied first, so that wake-ups already
// posted find nothing and pump may let the next Start through.
void Server::finishStart(Result<void> r) {
  std::unique_ptr<StartWait> w = std::move(waiting_);
  // The loop shares the signals and goes on using them after this wait, so the callback is taken
  // off here.
  w->signals->OnArrival({});
  w->deadline.Stop();
  w->callEnded.Release();
  w->done(std::move(r));
  pump();
}

// Blocks until the answer, which is produced on the strand, and so must not be called from there.
Result<void> Server::DoStart(const Context& ctx, const pb::StartRequest& req, const Metadata& md) {
  std::promise<Result<void>> answered;
  StartAsync(ctx, req, md, [&answered](Result<void> r) { answered.set_value(std::move(r)); });
  return answered.get_future().get();
}

void Server::StopAsync(const pb::StopRequest& req, Done done) {
  strand_.Post([this, req, done = std::move(done)]() mutable {
    runOrQueue({false, [this, req, done = std::move(done)]() mutable { stopOp(req, std::move(done)); }});
  });
}

// First half of Stop. With a client present the peers are told first, and stopRun follows on the
// strand; without one there is nobody to tell.
void Server::stopOp(const pb::StopRequest& req, Done done) {
  std::shared_ptr<ConnectClient> client;
  {
    std::lock_guard lk(mutex_);
    if (!actCancel_) return done(Fail("service is not started"));
    client = loadClient();
  }
  if (!client) return stopRun(req, nullptr, std::move(done));
  // The peers are told before the run's end takes the rendezvous client
  // with it; the operations after this one wait in the queue meanwhile.
  busy_ = true;
  // Counted until the posted step has finished, so that Shutdown does not let the server go in
  // between.
  beginAsync();
  client->AnnounceLeaving(d_.timings.leavingNotice, [this, req, client, done = std::move(done)]() mutable {
    strand_.Post([this, req, client = std::move(client), done = std::move(done)]() mutable {
      busy_ = false;
      stopRun(req, std::move(client), std::move(done));
      pump();
      // Comes last, as Shutdown may proceed once the count is zero. If stopRun began the engine's
      // stop, it has raised the count already, so there is no gap between the two steps.
      endAsync();
    });
  });
}

// Second half of Stop: cancels the connect context, answers a Start that is still waiting, then
// stops the client. The cancel is looked up again, since the mutex was released while the peers
// were told.
void Server::stopRun(const pb::StopRequest& req, std::shared_ptr<ConnectClient> client, Done done) {
  CancelFunc cancel;
  {
    std::lock_guard lk(mutex_);
    if (!actCancel_) return done(Fail("service is not started"));
    cancel = *actCancel_;
  }
  // The flow records' deadline is set before the run is cancelled.
  if (req.organization_switch() && client) client->SendFlowRecordsOnStop(clock_.WallNow() + 5s);
  cancel();
  if (waiting_) {
    logging::Debug("stopped before the engine was ready");
    // The cancelled attempt will not become ready, so its caller is told now and does not have to
    // sit out the deadline.
    finishStart(Fail(ErrCanceled));
  }
  if (!client) return stopped({}, std::move(done));
  // The engine's stop completes later; the operations after it wait in the
  // queue meanwhile, and Shutdown waits for its completion.
  busy_ = true;
  beginAsync();
  client->Stop([this, done = std::move(done)](Result<void> r) mutable {
    strand_.Post([this, r = std::move(r), done = std::move(done)]() mutable {
      busy_ = false;
      stopped(std::move(r), std::move(done));
      pump();
      endAsync();
    });
  });
}

// On failure the state and the session flag stay as they are and the error goes to the caller.
// Only a clean stop forgets a pending sign-in and returns the state to Idle.
void Server::stopped(Result<void> r, Done done) {
  if (!r) {
    logging::Error("shutdown did not finish cleanly: {}", r.error());
  } else {
    // Otherwise a NeedsLogin after a deliberate stop would be reported as an expired session.
    isSessionActive_.store(false);
    {
      std::lock_guard lk(mutex_);
      oauthAuthFlow_ = PendingSignIn{};
    }
    state().SetRefused("Idle", std::nullopt);
    logging::Info("service is stopped");
  }
  done(std::move(r));
}

Result<void> Server::DoStop(const Context&, const pb::StopRequest& req) {
  std::promise<Result<void>> answered;
  StopAsync(req, [&answered](Result<void> r) { answered.set_value(std::move(r)); });
  return answered.get_future().get();
}

// Null both when no client was made yet and when the client has no engine at the moment.
std::shared_ptr<Engine> Server::currentEngine() {
  auto client = loadClient();
  return client ? client->GetEngine() : nullptr;
}

// Gives the engine only if the last probe is longer ago than reprobeGap, and records the new time
// in the same step, so that two Info calls at once do not both probe. With a gap of 10 s and a
// probe at 100 s, a request at 110 s is still refused. Without an engine the time is not used up.
std::shared_ptr<Engine> Server::engineToProbe() {
  auto engine = currentEngine();
  if (!engine) return nullptr;
  std::lock_guard lk(mutex_);
  const MonoTime now = clock_.Now();
  if (probedOnce_ && now - lastProbe_ <= d_.timings.reprobeGap) return nullptr;
  probedOnce_ = true;
  lastProbe_ = now;
  return engine;
}

namespace {

google::protobuf::Timestamp timestampOf(WallTime t) {
  google::protobuf::Timestamp ts;
  if (t == WallTime{}) {
    ts.set_seconds(-62135596800);  // 0001-01-01T00:00:00Z: never
    return ts;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  ts.set_seconds(ns / 1000000000);
  ts.set_nanos(static_cast<int32_t>(ns % 1000000000));
  // Division rounds toward zero, so times before 1970 give negative nanoseconds, which a Timestamp
  // does not allow. For -1.5 s the split is -1 and -500000000, corrected here to -2 and 500000000.
  if (ts.nanos() < 0) {
    ts.set_seconds(ts.seconds() - 1);
    ts.set_nanos(ts.nanos() + 1000000000);
  }
  return ts;
}

// Unlike a Timestamp, a protobuf Duration wants both parts to have the same sign, which is what
// division toward zero gives: -1.5 s becomes -1 and -500000000.
google::protobuf::Duration durationOf(Duration d) {
  google::protobuf::Duration out;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  out.set_seconds(ns / 1000000000);
  out.set_nanos(static_cast<int32_t>(ns % 1000000000));
  return out;
}

std::string errText(const std::optional<Error>& e) { return e ? e->Message() : std::string(); }

std::string connStateName(peerstatus::ConnStatus s) {
  switch (s) {
    case peerstatus::ConnStatus::Idle:
      return "Idle";
    case peerstatus::ConnStatus::Connecting:
      return "Connecting";
    case peerstatus::ConnStatus::Connected:
      return "Connected";
  }
  // Reached only by a value outside the named states; the switch has no default, so compilers can
  // warn when a state is added.
  return "Unknown";
}

}  // namespace

pb::InfoDetail ToProtoFullStatus(const peerstatus::FullStatus& fs);

// Copies the recorder's snapshot field by field into the wire message. Recent events are not part
// of it; DoInfo adds them.
pb::InfoDetail ToProtoFullStatus(const peerstatus::FullStatus& fs) {
  pb::InfoDetail d;
  auto* control = d.mutable_control();
  control->set_url(fs.ManagementState.URL);
  control->set_link_up(fs.ManagementState.Connected);
  control->set_last_error(errText(fs.ManagementState.Error));
  auto* rendezvous = d.mutable_rendezvous();
  rendezvous->set_url(fs.SignalState.URL);
  rendezvous->set_link_up(fs.SignalState.Connected);
  rendezvous->set_last_error(errText(fs.SignalState.Error));
  auto* self = d.mutable_this_device();
  self->set_tunnel_address(fs.LocalPeerState.IP);
  self->set_tunnel_key(fs.LocalPeerState.PubKey);
  self->set_kernel_tunnel(fs.LocalPeerState.KernelInterface);
  self->set_dns_name(fs.LocalPeerState.FQDN);
  self->set_post_quantum_enabled(fs.RosenpassState.Enabled);
  self->set_post_quantum_fallback(fs.RosenpassState.Permissive);
  for (const auto& r : fs.LocalPeerState.Routes) self->add_served_networks(r);
  for (const auto& p : fs.Peers) {
    auto* dev = d.add_devices();
    dev->set_tunnel_address(p.IP);
    dev->set_tunnel_key(p.PubKey);
    dev->set_dns_name(p.FQDN);
    dev->set_post_quantum_enabled(p.RosenpassEnabled);
    for (const auto& r : p.GetRoutes()) dev->add_routed_networks(r);
    dev->set_ssh_host_key(std::string(p.SSHHostKey.begin(), p.SSHHostKey.end()));
    auto* st = dev->mutable_stats();
    st->set_connection_state(connStateName(p.ConnStatus));
    *st->mutable_state_changed_at() = timestampOf(p.ConnStatusUpdate);
    st->set_via_relay(p.Relayed);
    st->set_relay_url(p.RelayServerAddress);
    st->set_local_candidate_kind(p.LocalIceCandidateType);
    st->set_remote_candidate_kind(p.RemoteIceCandidateType);
    st->set_local_candidate_address(p.LocalIceCandidateEndpoint);
    st->set_remote_candidate_address(p.RemoteIceCandidateEndpoint);
    *st->mutable_last_handshake_at() = timestampOf(p.LastWireguardHandshake);
    st->set_received_bytes(p.BytesRx);
    st->set_sent_bytes(p.BytesTx);
    *st->mutable_round_trip_time() = durationOf(p.Latency);
  }
  for (const auto& r : fs.Relays) {
    auto* rs = d.add_relay_servers();
    rs->set_address(r.URI);
    // A relay counts as usable exactly when no error is recorded for it.
    rs->set_usable(!r.Err);
    rs->set_last_error(errText(r.Err));
  }
  for (const auto& g : fs.NSGroupStates) {
    auto* gs = d.add_dns_server_groups();
    for (const auto& s : g.Servers) gs->add_server_addresses(s);
    for (const auto& m : g.Domains) gs->add_match_domains(m);
    gs->set_enabled(g.Enabled);
    gs->set_last_error(errText(g.Error));
  }
  d.set_port_forward_count(static_cast<int32_t>(fs.NumOfForwardingRules));
  d.set_on_demand_enabled(fs.LazyConnectionEnabled);
  for (const auto& c : fs.NetworkConflicts) {
    auto* lc = d.add_local_network_conflicts();
    lc->set_kind(std::string(c.Kind));
    lc->set_local_network(c.Network.String());
    lc->set_interface_name(c.Interface);
    lc->set_network_range(c.Range.String());
    lc->set_blocks_tunnel(c.Blocking());
    lc->set_message(c.Message());
  }
  d.set_forwarding_error(fs.ForwardingError);
  return d;
}

Result<ActiveProfileState> Server::activeIdentity() {
  auto active = d_.settings->GetActiveProfileState();
  if (!active) {
    logging::Error("active identity is unreadable: {}", active.error());
    return Fail(Wrap("could not tell which identity is active", active.error()));
  }
  return active;
}

// Without a name nothing is switched, and a user given alone is ignored. After a switch the active
// identity is read back from the store, so the caller goes on with what was actually saved.
Result<ActiveProfileState> Server::switchIdentityIfAsked(const std::optional<std::string>& name,
                                                         const std::optional<std::string>& user) {
  auto active = activeIdentity();
  if (!active || !name) return active;
  if (auto r = switchProfileIfNeeded(*name, user.value_or(""), *active); !r) {
    logging::Error("could not change the active profile: {}", r.error());
    return Fail(Wrap("could not switch identity", r.error()));
  }
  return activeIdentity();
}

// Takes the path as a result, so that a failure to resolve it is logged and worded here, beside a
// failure to load.
Result<Config> Server::identityConfig(const Result<std::string>& path) {
  if (!path) {
    logging::Error("could not resolve the active profile config path: {}", path.error());
    return Fail(Wrap("could not find the file of the active identity", path.error()));
  }
  auto cfg = d_.settings->GetConfig(*path);
  if (!cfg) {
    logging::Error("could not load the active profile config: {}", cfg.error());
    return Fail(Wrap("could not load the settings of the active identity", cfg.error()));
  }
  return cfg;
}

// Builds the answer from the connection state, the recorder and a copy of the settings. It runs on
// the caller's thread without passing through the strand, so it is not held up by a Start or Stop
// in the queue.
Result<pb::InfoResponse> Server::DoInfo(const Context& ctx, const pb::InfoRequest& req) {
  if (auto e = ctx.Err()) return Fail(*e);
  if (req.include_detail()) {
    if (auto engine = currentEngine()) {
      // Done before the snapshot below is taken, so the detail has current figures. If it fails,
      // the answer goes out with those recorded earlier.
      if (auto r = engine->RefreshWGStats(); !r) logging::Debug("could not refresh the tunnel statistics: {}", r.error());
    }
    // The link checks block briefly, so they start on the blocking pool;
    // the probes then complete on their own and record their results, which
    // the next Info shows. No thread waits for a probe.
    if (req.reprobe_relays()) {
      if (auto engine = engineToProbe()) {
        // The job shares ownership of the engine, so it can run even if the connection is replaced
        // meanwhile.
        if (!offload([engine] { engine->RunHealthProbes(nullptr); }))
          logging::Debug("relay probes skipped: the pool is full");
      }
    }
  }
  std::optional<Config> config;
  {
    std::lock_guard lk(mutex_);
    // Copied so that the approval callback and the recorder are called without mutex_ held.
    config = config_;
  }
  // A failed attempt leaves its error beside the state while the connection
  // goes on trying: both are the answer.
  auto reading = state().Read();
  std::string status = reading.status;
  std::string lastError;
  // A requested reset is part of reconnecting, not a failure, so it is shown as Connecting with no
  // error text.
  if (reading.err && Is(*reading.err, ErrResetRequested)) {
    status = "Connecting";
  } else if (reading.err) {
    lastError = reading.err->Message();
  }
  // Clearing the flag makes this a one-time answer: the first Info after the loss says
  // SessionExpired, the next says NeedsLogin.
  if (status == "NeedsLogin" && isSessionActive_.load()) {
    logging::Debug("status asked for during an active session, answering SessionExpired");
    isSessionActive_.store(false);
    status = "SessionExpired";
  }
  pb::InfoResponse resp;
  resp.set_state(status);
  resp.set_agent_release(std::string(buildinfo::AgentRelease()));
  resp.set_last_error(lastError);
  if (status == "DeviceRejected") {
    if (auto refusal = state().Refusal()) {
      if (auto r = engine::RejectionOf(*refusal)) {
        resp.set_removed_from_organization(r->OrganizationName);
        resp.set_rejection_reason(r->Reason);
      }
    }
  }
  // The hook is optional, and a record is looked up by the device's private key; without one the
  // field stays unset.
  if (config && d_.awaitingApproval) {
    if (auto rec = d_.awaitingApproval(config->PrivateKey)) {
      auto* aa = resp.mutable_awaiting_approval();
      *aa->mutable_since() = timestampOf(rec->Since);
      aa->set_organization_id(rec->OrganizationID);
      aa->set_organization_name(rec->OrganizationName);
      aa->set_device_name(rec->DeviceName);
      aa->set_tunnel_address(rec->TunnelAddress);
    }
  }
  if (config) {
    // Brings the recorder in line with the settings before the detail is taken from it, so that
    // both parts of the answer agree.
    d_.statusRecorder->UpdateManagementAddress(urlText(config->ManagementURL));
    d_.statusRecorder->UpdateRosenpass(config->RosenpassEnabled, config->RosenpassPermissive);
  }
  if (req.include_detail()) {
    *resp.mutable_detail() = ToProtoFullStatus(d_.statusRecorder->GetFullStatus());
    for (const auto& e : d_.statusRecorder->GetEventHistory()) *resp.mutable_detail()->add_recent_events() = *e;
  }
  return resp;
}

// Turns the gRPC deadline into a context. A call without one carries a time far in the future, so
// a deadline a year or more away is treated as none.
Context callContext(const grpc::ServerContextBase& sc) {
  const auto deadline = sc.deadline();
  if (deadline >= std::chrono::system_clock::now() + std::chrono::hours(24 * 365)) return Context::Background();
  const auto left = deadline - std::chrono::system_clock::now();
  // Kept alive by the child's own reference; ends with the deadline.
  return Context::WithTimeout(Context::Background(), SystemClock::Get(),
                              std::chrono::duration_cast<Duration>(left))
      .ctx;
}

namespace {

Metadata metadataOf(const grpc::ServerContextBase& sc) {
  Metadata md;
  for (const auto& [k, v] : sc.client_metadata()) {
    // gRPC's strings are views that need not end in a zero byte, hence the copy by length. The key
    // is lowercased so that the comparisons below hold.
    std::string key(k.data(), k.size());
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // These belong to the incoming call's transport. startPrepared sends the remaining entries
    // along with the connection's own calls, where such headers must not be repeated.
    if (key.starts_with(":") || key.starts_with("grpc-") || key == "user-agent" || key == "content-type" ||
        key == "te" || key == "authority")
      continue;
    md.emplace(std::move(key), std::string(v.data(), v.size()));
  }
  return md;
}

}  // namespace

Metadata callMetadata(const grpc::ServerContextBase& sc) { return metadataOf(sc); }

// Runs the work on the blocking pool and answers when it is done, so no gRPC thread is held. If
// the pool refuses the job, the call is answered Unavailable at once; either way there is one
// answer.
grpc::ServerUnaryReactor* Server::offloadCall(grpc::CallbackServerContext* sc,
                                             std::function<grpc::Status(const Context&)> work) {
  auto* call = new PendingCall(*sc);
  auto shared = std::make_shared<std::function<grpc::Status(const Context&)>>(std::move(work));
  if (!offload([call, shared] { call->Answer((*shared)(call->ctx())); }))
    call->Answer(grpcstatus::ToGrpc(Error::Rpc({RpcCode::Unavailable, ErrPoolFull.Message(), {}})));
  return call;
}

// Combines what the transport says about the caller, if a hook for that is set, with the call's
// metadata and the service's own identity.
std::optional<Identity> Server::CallerOf(const grpc::ServerContextBase& ctx) const {
  std::optional<Identity> transport = d_.transportIdentity ? d_.transportIdentity(ctx) : std::nullopt;
  return CallerIdentity(transport, metadataOf(ctx), d_.self);
}

// Returns before the Start is decided; the answer is given later, when finishStart or an early
// refusal calls back.
grpc::ServerUnaryReactor* Server::Start(grpc::CallbackServerContext* sc, const pb::StartRequest* req,
                                        pb::StartResponse*) {
  auto* call = new PendingCall(*sc);
  StartAsync(call->ctx(), *req, metadataOf(*sc), [call](Result<void> r) { call->Answer(r); });
  return call;
}

grpc::ServerUnaryReactor* Server::Stop(grpc::CallbackServerContext* sc, const pb::StopRequest* req,
                                       pb::StopResponse*) {
  auto* call = new PendingCall(*sc);
  StopAsync(*req, [call](Result<void> r) { call->Answer(r); });
  return call;
}

// Answered directly on the calling thread, as DoInfo hands its slow link checks to the pool.
grpc::ServerUnaryReactor* Server::Info(grpc::CallbackServerContext* sc, const pb::InfoRequest* req,
                                       pb::InfoResponse* resp) {
  return AnswerNow(sc, DoInfo(callContext(*sc), *req), resp);
}

// Points the process's stderr at a file, so that what the runtime prints while crashing is kept.
// On failure the old stderr stays in place.
Result<void> HandlePanicLog(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Wrap("could not create the crash log folder", Error::System(ec)));
  const std::string path = dir + "/veltrana.err";
  if (auto r = fsio::EnforcePermission(path); !r) return Fail(Wrap("could not restrict the crash log file", r.error()));
  // O_APPEND keeps the output of earlier runs. O_CLOEXEC applies to this descriptor only: the copy
  // dup2 makes does not inherit it, so child processes still get a stderr.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Wrap("could not open the crash log file", Error::FromErrno(errno)));
  if (dup2(fd, STDERR_FILENO) < 0) {
    // The error is built before close, which may overwrite errno.
    Error err = Wrap("could not send stderr to the crash log", Error::FromErrno(errno));
    if (close(fd) != 0) logging::Warn("could not close the crash log after the redirect failed: {}", Error::FromErrno(errno));
    return Fail(Wrap("redirect stderr", err));
  }
  close(fd);
  logging::Info("crash output now goes to {}", path);
  return {};
}

}  // namespace vl::daemon
