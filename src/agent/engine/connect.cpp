// The connect loop's state machine; see connect.h for the flow.
#include "agent/engine/connect.h"

#include <atomic>
#include <condition_variable>
#include <exception>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/engine/internal.h"
#include "control.pb.h"
#include "platform/buildinfo/buildinfo.h"
#include "platform/core/text.h"
#include "platform/core/thread.h"
#include "platform/logging/logging.h"

namespace vl::engine {

namespace {

// The error Permanent() marked (Permanent wraps a gathered pair: the error
// and the mark).
Error Unmark(const Error& err) {
  for (std::optional<Error> n = err; n; n = n->Cause()) {
    const auto& m = n->Members();
    if (m.size() == 2 && IsPermanent(m[1]) && !IsPermanent(m[0])) return m[0];
  }
  return err;
}

Error FailedPrecondition(std::string message) { return Error::Rpc({RpcCode::FailedPrecondition, std::move(message), ""}); }

}  // namespace

class ConnectClient::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(const Context& ctx, ConnectSettings config, peerstatus::Status* recorder, ConnectDeps deps, ConnectTimings t)
      : ctx_(ctx),
        config_(std::move(config)),
        recorder_(recorder),
        deps_(std::move(deps)),
        t_(std::move(t)),
        clock_(deps_.clock ? *deps_.clock : SystemClock::Get()),
        pool_(deps_.blocking ? *deps_.blocking : BlockingPool::Shared()),
        strand_(deps_.executor ? *deps_.executor : WorkerPool::Shared()),
        backoff_(t_.backoff, clock_, deps_.rand ? *deps_.rand : Rand::Global()),
        facts_(deps_.facts ? *deps_.facts : hostfacts::Default()) {}

  // ---- the public operations ----

  // Stops the held engine. One stop of the engine runs at a time (a drop
  // of the loop's or a caller's): one asked for meanwhile runs when the one
  // in flight settles, so a caller sees the engine gone as before. Never
  // waits: the stop's first steps (which block briefly) run on the pool,
  // and `done` gets the outcome on another thread once the engine is down.
  void stopEngine(std::function<void(Result<void>)> done) {
    std::shared_ptr<Engine> eng;
    {
      std::lock_guard l(engineMutex_);
      if (stopping_) {
        afterStop_.push_back([self = shared_from_this(), done = std::move(done)]() mutable {
          self->stopEngine(std::move(done));
        });
        return;
      }
      eng = engine_;
      if (eng) stopping_ = true;
    }
    if (!eng) return done({});
    auto shared = std::make_shared<std::function<void(Result<void>)>>(std::move(done));
    const bool posted = pool_.TryPost([self = shared_from_this(), eng, shared] {
      eng->StopAsync([self, eng, shared](Result<void> r) {
        self->settleStop(eng, false);
        if (!r) return (*shared)(Fail(Wrap("engine stop", r.error())));
        (*shared)({});
      });
    });
    if (!posted) {
      settleStop(eng, false);
      (*shared)(Fail(Wrap("engine stop", ErrPoolFull)));
    }
  }
  // The stop of `eng` is over (`gone`: let the engine go); the stops that
  // waited for it go on.
  void settleStop(const std::shared_ptr<Engine>& eng, bool gone) {
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard l(engineMutex_);
      if (gone && engine_ == eng) engine_.reset();
      stopping_ = false;
      waiting.swap(afterStop_);
    }
    for (auto& next : waiting) next();
  }
  std::shared_ptr<Engine> engine() {
    std::lock_guard l(engineMutex_);
    return engine_;
  }

  // The notices' limit is a timer that holds the announcement weakly; the
  // engine's completion holds it, so it ends with whichever comes first.
  void announceLeaving(Duration limit, std::function<void()> done) {
    auto eng = engine();
    if (!eng) return done();
    struct Leaving {
      std::atomic<bool> over{false};
      std::function<void()> done;
      Timer limit;
      void finish() {
        if (!over.exchange(true)) done();
      }
    };
    auto leaving = std::make_shared<Leaving>();
    leaving->done = std::move(done);
    leaving->limit = clock_.AfterFunc(limit, [weak = std::weak_ptr<Leaving>(leaving)] {
      if (auto l = weak.lock()) {
        logging::Warn("the peers were not all told that this device is leaving within the limit; stopping anyway");
        l->finish();
      }
    });
    eng->AnnounceLeaving([leaving] { leaving->finish(); });
  }

  // Stops the attempt's engine while its tunnel is still up, and lets it
  // go (one already stopped stays readable); then `then` runs on the
  // strand. The stop's first steps block briefly and run on the pool; its
  // pause is the engine's timer, so no thread waits through it.
  void dropEngineThen(std::string why, std::function<void()> then) {
    auto thenShared = std::make_shared<std::function<void()>>(std::move(then));
    blocking<bool>(
        [self = shared_from_this(), why = std::move(why), thenShared] {
          std::shared_ptr<Engine> eng;
          {
            std::lock_guard l(self->engineMutex_);
            if (self->stopping_) {
              // After the stop in flight: the drop looks again then.
              self->afterStop_.push_back([self, why, thenShared] {
                self->post([self, why, thenShared] { self->dropEngineThen(why, *thenShared); });
              });
              return true;
            }
            if (self->engine_ && self->engine_->HasInterface()) {
              eng = self->engine_;
              self->stopping_ = true;
            }
          }
          if (!eng) return false;
          logging::Info("{}, making sure {} is gone", why, eng->InterfaceName());
          auto settle = [self, eng](bool gone) { self->settleStop(eng, gone); };
          try {
            eng->StopAsync([self, settle, thenShared](Result<void> r) {
              if (!r) logging::Error("engine stop failed: {}", r.error());
              settle(true);
              self->post([thenShared] { (*thenShared)(); });
            });
          } catch (...) {
            settle(false);  // a Stop asked for goes on; the step reports the crash
            throw;
          }
          return true;
        },
        [thenShared](bool stopping) {
          if (!stopping) (*thenShared)();
        },
        nullptr);
  }

  // ---- the run ----

  // `done` runs on `doneOn`, or on the loop's strand when null.
  void start(ReadyQueue* ready, Executor* doneOn, std::function<void(Result<void>)> done) {
    if (doneOn != nullptr) {
      done = [doneOn, done = std::move(done)](Result<void> r) mutable {
        doneOn->Post([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
      };
    }
    {
      std::lock_guard l(runMu_);
      if (started_) {
        done(Fail("the connect loop of this client has already run"));
        return;
      }
      started_ = true;
    }
    ready_ = ready;
    done_ = std::move(done);
    post([self = shared_from_this()] { self->beginRun(); });
  }

  void waitEnded() {
    std::unique_lock l(runMu_);
    runCv_.wait(l, [&] { return !started_ || ended_; });
  }

  Context ctx_;
  const ConnectSettings config_;
  peerstatus::Status* recorder_;
  const ConnectDeps deps_;
  const ConnectTimings t_;
  Clock& clock_;
  BlockingPool& pool_;
  Strand strand_;

  std::mutex engineMutex_;
  bool stopping_ = false;  // engineMutex_: a stop of engine_ is in flight
  // engineMutex_: the stops and drops asked for meanwhile, run when it settles
  std::vector<std::function<void()>> afterStop_;
  std::shared_ptr<Engine> engine_;
  bool persistNetworkMap_ = false;

  // Set before Run.
  ErrorQueue* localBlockCh_ = nullptr;
  ErrorQueue* startFailCh_ = nullptr;
  LocalNetworkReader localNetworkReader_;

 private:
  // One attempt's resources; touched on the strand, and by the blocking job
  // the strand is waiting for.
  struct Attempt {
    Context ctx = Context::Background();
    CancelFunc cancel;
    std::shared_ptr<controllink::GrpcClient> control;
    std::shared_ptr<rendezvouslink::GrpcClient> signal;
    std::shared_ptr<RelayManager> relays;
    pb::AuthenticateResponse answer;
    bool signalShown = false;
    DoneRegistration ended;
    Timer pause;
    bool pauseDone = false;
    std::optional<Error> blockErr;
  };

  struct LoginOutcome {
    std::shared_ptr<controllink::GrpcClient> control;
    std::optional<Error> err;
    pb::AuthenticateResponse answer;
    enum Kind { Proceed, Awaiting, Blocked } kind = Proceed;
    std::optional<Error> blockErr;
  };

  // What an engine's `keep` owns.
  struct Owners {
    std::shared_ptr<rendezvouslink::GrpcClient> signal;
    std::shared_ptr<controllink::GrpcClient> control;
    std::shared_ptr<RelayManager> relays;
  };

  struct EngineOutcome {
    std::shared_ptr<rendezvouslink::GrpcClient> signal;
    std::shared_ptr<RelayManager> relays;
    bool signalShown = false;
    std::optional<Error> err;
    // The engine was handed its start, whose completion brings the outcome.
    bool starting = false;
  };

  struct ApprovalOutcome {
    bool approved = false;
    std::optional<Error> err;
  };

  // Posts a strand handler; an exception escaping it ends the loop.
  void post(std::function<void()> fn) {
    strand_.Post([self = shared_from_this(), fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& e) {
        self->crashed(e.what());
      } catch (...) {
        self->crashed("unknown exception");
      }
    });
  }

  // Runs `job` on the blocking pool and `then` with its outcome on the
  // strand. When the pool is full, `onRefused` gives the step's outcome (the
  // step fails, the loop retries after its back-off); a step that must run
  // (no `onRefused`: stopping the engine, closing the attempt, ending the
  // run) is offered to the pool again after a short wait, until it runs.
  template <typename T>
  void blocking(std::function<T()> job, std::function<void(T)> then, std::function<T(Error)> onRefused) {
    auto self = shared_from_this();
    auto jobShared = std::make_shared<std::function<T()>>(std::move(job));
    auto thenShared = std::make_shared<std::function<void(T)>>(std::move(then));
    const bool ok = pool_.TryPost([self, jobShared, thenShared] {
      std::optional<T> out;
      try {
        out.emplace((*jobShared)());
      } catch (const std::exception& e) {
        self->post([self, what = std::string(e.what())] { self->stepFailed(what); });
        return;
      } catch (...) {
        self->post([self] { self->stepFailed("unknown exception"); });
        return;
      }
      self->post([thenShared, v = std::move(*out)]() mutable { (*thenShared)(std::move(v)); });
    });
    if (ok) return;
    if (onRefused) {
      logging::Warn("the connect loop could not hand a step to the blocking pool: {}", ErrPoolFull);
      post([thenShared, v = onRefused(ErrPoolFull)]() mutable { (*thenShared)(std::move(v)); });
      return;
    }
    logging::Warn("the connect loop could not hand a step to the blocking pool ({}), trying again in {}", ErrPoolFull,
                  FormatDuration(kPoolRetry));
    // Real time: the pool frees up in real time, whatever clock the loop's
    // own waits use.
    retryTimer_ = SystemClock::Get().PostAfter(kPoolRetry, strand_, [weak = weak_from_this(), jobShared, thenShared] {
      if (auto self = weak.lock()) {
        self->post([self, jobShared, thenShared] {
          self->blocking<T>(std::move(*jobShared), std::move(*thenShared), nullptr);
        });
      }
    });
  }

  static constexpr Duration kPoolRetry = std::chrono::milliseconds(100);

  // An exception escaped a blocking step: no outcome follows.
  void stepFailed(const std::string& what) {
    stepInFlight_ = false;
    crashed(what);
  }

  // An exception escaped a step: tell the user, and end the loop through its
  // ordinary exit actions.
  void crashed(const std::string& what) {
    if (crashed_) return;
    crashed_ = true;
    if (recorder_ != nullptr) {
      recorder_->PublishEvent(peerstatus::EventLevel::Critical, peerstatus::EventArea::System,
                              "engine crashed",
                              "The Veltrana agent hit an internal error and stopped. Restart it, then send the "
                              "support archive to support.",
                              {});
    }
    logging::Error("the connect loop hit an internal error: {}", what);
    const Error err = Permanent(Error(fmt::format("engine crashed: {}", what)));
    if (attempt_) {
      attempt_->cancel();
      // Wait for the step in flight: its outcome ends the attempt with this
      // error (see attemptReturned).
      crashErr_ = err;
      if (!stepInFlight_) attemptReturned(err);
      return;
    }
    finishRun(Unmark(err));
  }

  void beginRun() {
    logging::Info("Veltrana agent {} starting on {}/{}", buildinfo::AgentRelease(), buildinfo::OS(), buildinfo::Arch());
    backoff_.Reset();
    state_ = StateOf(ctx_);
    if (!state_) {
      // A caller that forgot the state gets an error rather than a crash.
      state_ = std::make_shared<ContextState>();
      finishRun(Error("the connect context carries no connection state"));
      return;
    }
    auto key = cryptobox::ParseKey(config_.PrivateKey);
    if (!key) {
      logging::Error("the tunnel private key does not parse: {}", key.error());
      finishRun(state_->Wrap(key.error()));
      return;
    }
    privateKey_ = *key;
    publicKey_ = cryptobox::KeyToBase64(cryptobox::PublicKey(privateKey_));
    auto ssh = detail::SSHPublicKey(config_);
    if (!ssh) {
      finishRun(ssh.error());
      return;
    }
    sshPublicKey_ = *ssh;
    runExitActions_ = true;
    if (recorder_ != nullptr) recorder_->ClientStart();
    beginAttempt();
  }

  void beginAttempt() {
    if (ctx_.Done()) {
      afterAttempt(std::nullopt);
      return;
    }
    state_->Set(StatusConnecting);
    attempt_ = std::make_unique<Attempt>();
    auto wc = Context::WithCancel(ctx_);
    attempt_->ctx = wc.ctx;
    attempt_->cancel = wc.cancel;
    stepInFlight_ = true;
    dialControl(wc.ctx);
  }

  // ---- the login ----
  //
  // On the strand, holding no thread while the network answers: the dial,
  // the server's key and the login are calls that post their outcome here;
  // the host facts the login sends are gathered on the pool, and so is what
  // follows the answer (the approval record, the local-network check).

  void dialControl(const Context& actx) {
    auto target = ControlTargetOf(config_.ManagementURL);
    if (!target) {
      LoginOutcome out;
      out.err = state_->Wrap(FailedPrecondition(fmt::format("cannot reach the control plane: {}", target.error())));
      return onLogin(std::move(out));
    }
    logging::Debug("dialing control plane {}", target->hostPort);
    // One dial per attempt: the loop's back-off paces the next. A back-off
    // of the dial's own inside it would try an unreachable server (one that
    // was never set, or a host without a network) about once a second.
    controllink::Timings once = t_.control;
    once.dialBackoff.giveUpAfter = Duration::zero();
    controllink::GrpcClient::StartNew(
        actx, target->hostPort, target->tls, privateKey_, once, strand_,
        [weak = weak_from_this(), actx, hostPort = target->hostPort](
            Result<std::unique_ptr<controllink::GrpcClient>> client) {
          auto self = weak.lock();
          if (!self) return;
          auto shared = std::make_shared<Result<std::unique_ptr<controllink::GrpcClient>>>(std::move(client));
          self->post([self, actx, hostPort, shared] { self->controlDialed(actx, hostPort, std::move(*shared)); });
        });
  }

  void controlDialed(const Context& actx, const std::string& hostPort,
                     Result<std::unique_ptr<controllink::GrpcClient>> client) {
    if (!client) {
      LoginOutcome out;
      out.err = state_->Wrap(FailedPrecondition(fmt::format("cannot reach the control plane: {}", client.error())));
      return onLogin(std::move(out));
    }
    std::shared_ptr<controllink::GrpcClient> control(std::move(*client));
    if (recorder_ != nullptr) control->SetConnStateListener(recorder_);
    logging::Debug("control plane {} reached", hostPort);
    control->StartGetServerPublicKey(actx, strand_, [weak = weak_from_this(), actx, control](Result<cryptobox::Key> key) {
      if (auto self = weak.lock()) self->post([self, actx, control, key] { self->gotServerKey(actx, control, key); });
    });
  }

  void gotServerKey(const Context& actx, const std::shared_ptr<controllink::GrpcClient>& control,
                    const Result<cryptobox::Key>& key) {
    if (!key) {
      Result<pb::AuthenticateResponse> failed =
          Fail(FailedPrecondition(fmt::format("cannot fetch the control plane key: {}", key.error())));
      return loginAnswered(actx, control, failed);
    }
    const cryptobox::Key serverKey = *key;
    blocking<std::shared_ptr<const hostfacts::InfoView>>(
        [self = shared_from_this(), actx] {
          return std::make_shared<const hostfacts::InfoView>(DeviceInfo(self->facts_, actx, self->config_));
        },
        [this, actx, control, serverKey](std::shared_ptr<const hostfacts::InfoView> info) {
          control->StartLogin(actx, serverKey, info.get(), sshPublicKey_, detail::DNSLabelsOf(config_), strand_,
                              [weak = weak_from_this(), actx, control](Result<pb::AuthenticateResponse> answer) {
                                if (auto self = weak.lock()) {
                                  self->post([self, actx, control, answer] { self->loginAnswered(actx, control, answer); });
                                }
                              });
        },
        nullptr);
  }

  // The login's answer; what follows it (the approval record and the
  // local-network check, or the refusal's record) runs on the pool.
  void loginAnswered(const Context& actx, const std::shared_ptr<controllink::GrpcClient>& control,
                     const Result<pb::AuthenticateResponse>& answer) {
    blocking<LoginOutcome>(
        [self = shared_from_this(), actx, control, answer] { return self->afterLogin(actx, control, answer); },
        [this](LoginOutcome o) { onLogin(std::move(o)); },
        [control](Error e) {
          LoginOutcome o;
          o.control = control;
          o.err = e;
          return o;
        });
  }

  // The steps of the attempt from the login's answer to the local-network
  // check; blocks.
  LoginOutcome afterLogin(const Context& actx, const std::shared_ptr<controllink::GrpcClient>& control,
                          const Result<pb::AuthenticateResponse>& answer) {
    LoginOutcome out;
    out.control = control;
    if (!answer) {
      const Error& err = answer.error();
      logging::Debug("{}", err);
      if (RejectionOf(err)) {
        logging::Warn("the control plane refused this device because it was rejected in its organization: {}", err);
        state_->SetRefused(StatusDeviceRejected, err);
        out.err = Permanent(DeviceRejected(*deps_.approvals, publicKey_, err));
      } else if (RpcCodeOf(err) == RpcCode::PermissionDenied) {
        state_->Set(StatusNeedsLogin);
        // The end of the run waits for this stop before it finishes.
        stopEngine([](Result<void> r) {
          if (!r) logging::Debug("the engine stop after a refused login: {}", r.error());
        });
        out.err = Permanent(state_->Wrap(err));
      } else {
        out.err = state_->Wrap(err);
      }
      return out;
    }
    out.answer = *answer;
    const pb::DeviceConfig& dc = out.answer.device_config();
    if (dc.awaiting_approval()) {
      out.kind = LoginOutcome::Awaiting;
      return out;
    }
    deps_.approvals->Note(publicKey_, &dc, nullptr);
    if (deps_.checkLocalNetwork) {
      if (auto block = deps_.checkLocalNetwork(actx, config_.WgIface, dc.tunnel_address(), localNetworkReader_)) {
        out.kind = LoginOutcome::Blocked;
        out.blockErr = *block;
      }
    }
    return out;
  }

  void onLogin(LoginOutcome o) {
    stepInFlight_ = false;
    attempt_->control = o.control;
    if (crashErr_) return attemptReturned(*crashErr_);
    if (o.err) return attemptReturned(o.err);
    attempt_->answer = std::move(o.answer);
    switch (o.kind) {
      case LoginOutcome::Awaiting: return startApprovalWait();
      case LoginOutcome::Blocked: return startLocalBlockPause(*o.blockErr);
      case LoginOutcome::Proceed: break;
    }
    stepInFlight_ = true;
    const Context actx = attempt_->ctx;
    const CancelFunc cancel = attempt_->cancel;
    auto control = attempt_->control;
    pb::AuthenticateResponse answer = attempt_->answer;
    blocking<EngineOutcome>(
        [self = shared_from_this(), actx, cancel, control, answer] {
          return self->bringUp(actx, cancel, control, answer);
        },
        [this](EngineOutcome e) {
          if (!e.starting) onEngineStarted(std::move(e));
        },
        [](Error e) {
          EngineOutcome o;
          o.err = e;
          return o;
        });
  }

  // ---- the local-network block ----

  void startLocalBlockPause(const Error& block) {
    state_->Set(StatusConnecting);
    if (recorder_ != nullptr) recorder_->MarkManagementDisconnected(block);
    if (localBlockCh_ != nullptr) localBlockCh_->TrySend(block);
    attempt_->blockErr = block;
    attempt_->pause = clock_.PostAfter(t_.localBlockPause, strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->post([self] { self->onPauseEnd(); });
    });
    attempt_->ended = ctx_.OnDone([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->post([self] { self->onPauseEnd(); });
    });
  }

  void onPauseEnd() {
    if (!attempt_ || attempt_->pauseDone || !attempt_->blockErr) return;
    attempt_->pauseDone = true;
    attempt_->pause.Stop();
    if (ctx_.Done()) return attemptReturned(std::nullopt);
    backoff_.Reset();
    attemptReturned(*attempt_->blockErr);
  }

  // ---- the approval wait ----

  // Noting the wait may need the names of this device and its organization
  // (when the record lacks them): they come from the control plane by calls
  // that hold no thread. Reading and writing the record and gathering the
  // host facts are brief blocking steps on the pool; the wait itself is the
  // control update stream, whose updates and end come to the strand.
  void startApprovalWait() {
    auto control = attempt_->control;
    const Context actx = attempt_->ctx;
    const pb::AuthenticateResponse answer = attempt_->answer;
    stepInFlight_ = true;
    blocking<bool>(
        [self = shared_from_this()] {
          const std::optional<AwaitingApproval> stored = self->deps_.approvals->Read();
          return !stored || stored->PublicKey != self->publicKey_ || stored->OrganizationName.empty();
        },
        [this, actx, control, answer](bool namesWanted) {
          if (!namesWanted) return noteApproval(actx, control, answer, std::nullopt);
          fetchApprovalNames(actx, control, answer);
        },
        nullptr);
  }

  void fetchApprovalNames(const Context& actx, const std::shared_ptr<controllink::GrpcClient>& control,
                          const pb::AuthenticateResponse& answer) {
    control->StartGetServerPublicKey(actx, strand_, [weak = weak_from_this(), actx, control,
                                                     answer](Result<cryptobox::Key> key) {
      auto self = weak.lock();
      if (!self) return;
      if (!key) {
        logging::Warn("could not read the names of this device and its organization: {}", key.error());
        return self->post([self, actx, control, answer] {
          self->noteApproval(actx, control, answer, ApprovalStore::Names{});
        });
      }
      control->StartDeregister(actx, *key, true, self->strand_,
                               [weak, actx, control, answer](Result<pb::DeregisterResponse> resp) {
                                 auto self = weak.lock();
                                 if (!self) return;
                                 const ApprovalStore::Names names = detail::ApprovalNamesOf(resp);
                                 self->post([self, actx, control, answer, names] {
                                   self->noteApproval(actx, control, answer, names);
                                 });
                               });
    });
  }

  void noteApproval(const Context& actx, const std::shared_ptr<controllink::GrpcClient>& control,
                    const pb::AuthenticateResponse& answer, const std::optional<ApprovalStore::Names>& names) {
    blocking<std::shared_ptr<const controllink::SystemInfo>>(
        [self = shared_from_this(), actx, answer, names] { return self->noteApprovalWait(actx, answer, names); },
        [this, actx, control](std::shared_ptr<const controllink::SystemInfo> info) {
          awaitApproval(actx, *control, std::move(info));
        },
        nullptr);
  }

  // On the pool: records and reports the wait (with `names` when they were
  // fetched); returns the host facts the update stream sends.
  std::shared_ptr<const controllink::SystemInfo> noteApprovalWait(const Context& actx,
                                                                  const pb::AuthenticateResponse& answer,
                                                                  const std::optional<ApprovalStore::Names>& names) {
    const pb::DeviceConfig& dc = answer.device_config();
    ApprovalStore::NameLookup lookup;
    if (names) lookup = [names] { return *names; };
    const AwaitingApproval rec = deps_.approvals->Note(publicKey_, &dc, lookup);
    state_->SetRefused(StatusAwaitingApproval, std::nullopt);
    if (recorder_ != nullptr) {
      recorder_->MarkManagementConnected();
      recorder_->UpdateLocalPeerState({dc.tunnel_address(), publicKey_, false, dc.dns_name(), {}});
    }
    const std::string since = FormatRFC3339Nano(
        std::chrono::time_point_cast<std::chrono::seconds>(rec.Since.time_since_epoch().count() == 0 ? clock_.WallNow()
                                                                                                       : rec.Since));
    logging::Info(
        "this device awaits approval in {} since {}; it connects once an Owner, Admin or Network Admin approves it",
        rec.OrganizationName.empty() ? "your organization" : rec.OrganizationName, since);
    if (ready_ != nullptr) ready_->TrySend(Signal{});
    return std::make_shared<const hostfacts::InfoView>(DeviceInfo(facts_, actx, config_));
  }

  // On the strand: follows the update stream until the approval arrives,
  // the device is rejected, or the stream is lost; the attempt's context
  // ends it at once.
  void awaitApproval(const Context& actx, controllink::Client& control,
                     std::shared_ptr<const controllink::SystemInfo> info) {
    auto wait = Context::WithCancel(actx);
    auto approved = std::make_shared<bool>(false);
    control.StartSync(
        wait.ctx, std::move(info), strand_,
        [approved, cancel = wait.cancel](const pb::DeviceStateUpdate& u) -> Result<void> {
          if (u.has_snapshot() && u.snapshot().has_device_config() && !u.snapshot().device_config().awaiting_approval()) {
            *approved = true;
            cancel();
          }
          return {};
        },
        [weak = weak_from_this(), approved, cancel = wait.cancel](Result<void> r) {
          cancel();
          if (auto self = weak.lock()) self->post([self, approved, r] { self->approvalEnded(*approved, r); });
        });
  }

  void approvalEnded(bool approved, const Result<void>& r) {
    ApprovalOutcome o;
    if (approved) {
      logging::Info("this device was approved, connecting");
      o.approved = true;
    } else if (ctx_.Done()) {
    } else if (!r && RejectionOf(r.error())) {
      logging::Warn("this device was rejected in its organization: {}", r.error());
      state_->SetRefused(StatusDeviceRejected, r.error());
      o.err = Permanent(DeviceRejected(*deps_.approvals, publicKey_, r.error()));
    } else {
      const Error err =
          r ? Error("the control plane update stream ended while the device awaits approval") : r.error();
      logging::Warn("lost the control plane while awaiting approval, logging in again: {}", err);
      o.err = err;
    }
    onApproval(o);
  }

  void onApproval(ApprovalOutcome o) {
    stepInFlight_ = false;
    if (crashErr_) return attemptReturned(*crashErr_);
    if (o.approved) {
      backoff_.Reset();
      return attemptReturned(ErrDeviceApproved);
    }
    attemptReturned(o.err);
  }

  // ---- bringing the tunnel up ----

  EngineOutcome bringUp(const Context& actx, const CancelFunc& cancel,
                        const std::shared_ptr<controllink::GrpcClient>& control,
                        const pb::AuthenticateResponse& answer) {
    EngineOutcome out;
    const pb::DeviceConfig& dc = answer.device_config();
    if (recorder_ != nullptr) {
      recorder_->MarkManagementConnected();
      recorder_->UpdateLocalPeerState({dc.tunnel_address(), publicKey_, false, dc.dns_name(), {}});
    }
    const pb::ServiceEndpoints& se = answer.service_endpoints();
    // The control client refuses an answer without these; check again here
    // rather than read an absent endpoint.
    if (!answer.has_service_endpoints() || !se.has_rendezvous_endpoint() || se.rendezvous_endpoint().address().empty()) {
      out.err = state_->Wrap(Error("login answer has no rendezvous endpoint"));
      return out;
    }
    const pb::Endpoint& rv = se.rendezvous_endpoint();
    if (recorder_ != nullptr) {
      recorder_->UpdateSignalAddress(fmt::format("{}://{}", TransportScheme(rv.transport()), rv.address()));
      recorder_->MarkSignalDisconnected(std::nullopt);
    }
    out.signalShown = true;

    auto signal = rendezvouslink::GrpcClient::New(actx, rv.address(), rv.transport() == pb::Endpoint::TRANSPORT_HTTPS,
                                                  privateKey_, t_.signal);
    if (!signal) {
      logging::Error("could not reach the rendezvous service {}: {}", rv.address(), signal.error());
      const Error err = FailedPrecondition(fmt::format("cannot reach the rendezvous service: {}", signal.error()));
      logging::Error("{}", err);
      out.err = state_->Wrap(err);
      return out;
    }
    out.signal = std::shared_ptr<rendezvouslink::GrpcClient>(std::move(*signal));
    if (!se.rendezvous_auth().token().empty()) out.signal->SetAuthToken(se.rendezvous_auth().token());
    if (recorder_ != nullptr) {
      out.signal->SetConnStateListener(recorder_);
      recorder_->MarkSignalConnected();
    }

    const pb::RelayEndpoint& relay = se.relay_endpoint();
    if (deps_.newRelayManager) {
      out.relays = deps_.newRelayManager(
          RelayManagerParams{actx, std::vector<std::string>(relay.urls().begin(), relay.urls().end()), publicKey_});
      if (recorder_ != nullptr) recorder_->SetRelayMgr(out.relays);
      if (out.relays && relay.urls_size() > 0) {
        if (auto r = out.relays->UpdateToken(relay.auth_payload(), relay.auth_signature()); !r) {
          logging::Error("cannot refresh relay token: {}", r.error());
          out.err = state_->Wrap(r.error());
          return out;
        }
        logging::Info("relay servers: {}", fmt::join(relay.urls(), ", "));
        if (auto r = out.relays->Serve(); !r) logging::Error("{}", r.error());
      }
    }

    auto ec = CreateEngineConfig(config_, dc, privateKey_);
    if (!ec) {
      logging::Error("{}", ec.error());
      out.err = state_->Wrap(ec.error());
      return out;
    }
    const std::string addr = ec->WgAddr;
    std::shared_ptr<Engine> eng;
    {
      std::lock_guard l(engineMutex_);
      auto keep = std::make_shared<const Owners>(Owners{out.signal, control, out.relays});
      engine_ = deps_.newEngine(EngineParams{actx, cancel, out.signal.get(), control.get(), out.relays.get(), keep,
                                             std::move(*ec), recorder_,
                                             std::vector<pb::DeviceRequirement>(answer.device_requirements().begin(),
                                                                                answer.device_requirements().end())});
      if (engine_) engine_->SetNetworkMapPersistence(persistNetworkMap_);
      eng = engine_;
    }
    if (!eng) {
      out.err = state_->Wrap(Error("the connection engine could not be built"));
      return out;
    }
    // The start goes on without a thread once the rendezvous stream is up;
    // its outcome comes to the strand.
    out.starting = true;
    eng->StartAsync([self = shared_from_this(), out, addr](Result<void> r) mutable {
      out.starting = false;
      if (!r) {
        logging::Error("the connection engine did not start: {}", r.error());
        if (self->startFailCh_ != nullptr) self->startFailCh_->TrySend(r.error());
        out.err = self->state_->Wrap(r.error());
      } else {
        logging::Info("the tunnel is up, address {}", addr);
        self->state_->Set(StatusConnected);
        if (self->ready_ != nullptr) self->ready_->TrySend(Signal{});
      }
      self->post([self, out = std::move(out)]() mutable { self->onEngineStarted(std::move(out)); });
    });
    return out;
  }

  void onEngineStarted(EngineOutcome o) {
    stepInFlight_ = false;
    attempt_->signal = o.signal;
    attempt_->relays = o.relays;
    attempt_->signalShown = o.signalShown;
    if (crashErr_) return attemptReturned(*crashErr_);
    if (o.err) return attemptReturned(o.err);
    attempt_->ended = attempt_->ctx.OnDone([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->post([self] { self->onAttemptEnded(); });
    });
  }

  void onAttemptEnded() {
    if (!attempt_ || attemptEnding_) return;
    attemptEnding_ = true;
    stepInFlight_ = true;
    dropEngineThen("engine context cancelled", [this] { afterEngineCancelled(); });
  }

  void afterEngineCancelled() {
    blocking<bool>(
        [self = shared_from_this()] {
          if (self->recorder_ != nullptr) self->recorder_->ClientTeardown();
          return true;
        },
        [this](bool) {
          stepInFlight_ = false;
          attemptEnding_ = false;
          backoff_.Reset();
          logging::Info("client run loop ended");
          if (crashErr_) return attemptReturned(*crashErr_);
          auto st = state_->Status();
          if (!st && Is(st.error(), ErrResetConnection)) return attemptReturned(st.error());
          attemptReturned(std::nullopt);
        },
        nullptr);
  }

  // The attempt returns: its exit actions run, last registered first, off
  // the strand (closing a client may block); then the loop goes on.
  void attemptReturned(std::optional<Error> result) {
    if (!attempt_) return afterAttempt(std::move(result));
    std::shared_ptr<Attempt> a(std::move(attempt_));
    a->ended.Release();
    a->pause.Stop();
    stepInFlight_ = true;
    // The engine calls the clients: it stops before they close.
    dropEngineThen("connect attempt ended", [this, a, result] { closeAttempt(a, result); });
  }

  void closeAttempt(const std::shared_ptr<Attempt>& a, std::optional<Error> result) {
    blocking<bool>(
        [self = shared_from_this(), a] {
          if (a->signal) {
            if (auto r = a->signal->Close(); !r) logging::Warn("closing rendezvous client: {}", r.error());
          }
          auto stored = self->state_->Status();
          const std::optional<Error> reason = stored ? std::nullopt : std::optional<Error>(stored.error());
          if (a->signalShown && self->recorder_ != nullptr) self->recorder_->MarkSignalDisconnected(reason);
          if (a->control) {
            if (auto r = a->control->Close(); !r) logging::Warn("closing control plane client: {}", r.error());
          }
          if (self->recorder_ != nullptr) {
            self->recorder_->MarkManagementDisconnected(reason);
            self->recorder_->CleanLocalPeerState();
          }
          a->cancel();
          return true;
        },
        [this, result](bool) {
          stepInFlight_ = false;
          afterAttempt(result);
        },
        nullptr);
  }

  void afterAttempt(std::optional<Error> result) {
    if (!result) return finishRun(std::nullopt);
    if (IsPermanent(*result)) return finishRun(Unmark(*result));
    auto wait = backoff_.NextWait();
    if (!wait) return finishRun(*result);
    // The end of the run's context ends the wait at once: the next attempt
    // then ends the run.
    waitingBackoff_ = true;
    backoffTimer_ = clock_.PostAfter(*wait, strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->post([self] { self->backoffEnded(); });
    });
    backoffCut_ = ctx_.OnDone([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->post([self] { self->backoffEnded(); });
    });
  }

  void backoffEnded() {
    if (!waitingBackoff_) return;
    waitingBackoff_ = false;
    backoffTimer_.Stop();
    backoffCut_.Release();
    beginAttempt();
  }

  // A run refused for its sign-in ends once its engine is down.
  void finishRun(std::optional<Error> err) {
    waitingBackoff_ = false;
    backoffTimer_.Stop();
    backoffCut_.Release();
    if (err) {
      logging::Debug("giving up on connect, error is permanent: {}", *err);
      if (RpcCodeOf(*err) == RpcCode::PermissionDenied && !Is(*err, ErrDeviceRejected)) {
        state_->Set(StatusNeedsLogin);
        return stopEngine([self = shared_from_this(), err](Result<void> r) {
          if (!r) logging::Debug("the engine stop at the end of the run: {}", r.error());
          self->post([self, err] { self->endRun(err); });
        });
      }
    }
    endRun(err);
  }

  void endRun(std::optional<Error> err) {
    blocking<bool>(
        [self = shared_from_this(), err] {
          if (self->runExitActions_ && self->recorder_ != nullptr) {
            self->recorder_->SetNetworkConflicts({});
            self->recorder_->ClientStop();
          }
          auto st = self->state_->Status();
          if (!st || (*st != StatusNeedsLogin && *st != StatusDeviceRejected)) self->state_->Set(StatusIdle);
          return true;
        },
        [this, err](bool) {
          Result<void> r;
          if (err) r = Fail(*err);
          auto done = std::move(done_);
          {
            std::lock_guard l(runMu_);
            ended_ = true;
          }
          runCv_.notify_all();
          if (done) done(r);
        },
        nullptr);
  }

  // Strand-only state of the run.
  std::shared_ptr<ContextState> state_;
  ExponentialBackoff backoff_;
  hostfacts::Gatherer& facts_;
  ReadyQueue* ready_ = nullptr;
  std::function<void(Result<void>)> done_;
  cryptobox::Key privateKey_{};
  std::string publicKey_;
  std::string sshPublicKey_;
  bool runExitActions_ = false;
  std::unique_ptr<Attempt> attempt_;
  bool stepInFlight_ = false;
  bool attemptEnding_ = false;
  bool crashed_ = false;
  std::optional<Error> crashErr_;
  Timer backoffTimer_;
  DoneRegistration backoffCut_;
  bool waitingBackoff_ = false;
  Timer retryTimer_;  // a must-run step offered to the pool again

  std::mutex runMu_;
  std::condition_variable runCv_;
  bool started_ = false;
  bool ended_ = false;
};

ConnectClient::ConnectClient(const Context& ctx, ConnectSettings config, peerstatus::Status* recorder,
                             ConnectDeps deps, ConnectTimings timings)
    : impl_(std::make_shared<Impl>(ctx, std::move(config), recorder, std::move(deps), std::move(timings))) {}

ConnectClient::~ConnectClient() { impl_->waitEnded(); }

Result<void> ConnectClient::Run(ReadyQueue* ready) {
  return AwaitCompletion<Result<void>>(
      [&](std::function<void(Result<void>)> done) { impl_->start(ready, nullptr, std::move(done)); });
}

void ConnectClient::RunAsync(ReadyQueue* ready, Executor& doneOn, std::function<void(Result<void>)> done) {
  impl_->start(ready, &doneOn, std::move(done));
}

void ConnectClient::Stop(std::function<void(Result<void>)> done) { impl_->stopEngine(std::move(done)); }

void ConnectClient::AnnounceLeaving(Duration limit, std::function<void()> done) {
  impl_->announceLeaving(limit, std::move(done));
}

std::shared_ptr<Engine> ConnectClient::GetEngine() { return impl_->engine(); }

StatusType ConnectClient::Status() {
  auto state = StateOf(impl_->ctx_);
  if (!state) return StatusIdle;
  auto st = state->Status();
  return st ? *st : StatusIdle;
}

Result<pb::NetworkSnapshot> ConnectClient::GetLatestNetworkMap() {
  auto eng = impl_->engine();
  if (!eng) return Fail("the connection engine is not running");
  auto m = eng->GetLatestNetworkMap();
  if (!m) return Fail(Wrap("could not read the last network map", m.error()));
  if (!*m) return Fail("no network map stored yet");
  return std::move(**m);
}

void ConnectClient::SetNetworkMapPersistence(bool on) {
  std::lock_guard l(impl_->engineMutex_);
  impl_->persistNetworkMap_ = on;
  if (impl_->engine_) impl_->engine_->SetNetworkMapPersistence(on);
}

void ConnectClient::SendFlowRecordsOnStop(WallTime t) {
  if (auto eng = impl_->engine()) eng->SendFlowRecordsOnStop(t);
}

void ConnectClient::NotifyStartFailure(ErrorQueue* queue) { impl_->startFailCh_ = queue; }
void ConnectClient::NotifyLocalNetworkBlock(ErrorQueue* queue) { impl_->localBlockCh_ = queue; }
void ConnectClient::SetLocalNetworkReader(LocalNetworkReader reader) { impl_->localNetworkReader_ = std::move(reader); }

}  // namespace vl::engine
