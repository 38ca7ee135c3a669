#include "agent/rendezvouslink/rendezvouslink.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/buildinfo/buildinfo.h"
#include "platform/core/executor.h"
#include "platform/grpcdial/stream.h"
#include "platform/grpcstatus/grpcstatus.h"
#include "platform/logging/logging.h"
#include "rendezvous.grpc.pb.h"

namespace vl::rendezvouslink {

using namespace std::chrono_literals;

namespace {

constexpr char kPeerIDKey[] = "x-veltrana-peer-id";
constexpr char kTokenKey[] = "veltrana-signal-token";
constexpr char kRegisteredKey[] = "x-veltrana-peer-registered";
constexpr char kNotConnected[] = "rendezvous: not connected";
constexpr char kShutDown[] = "rendezvous: connection shut down";
// The recipient of the health probe; the service answers it while it works.
constexpr char kProbeRecipient[] = "dummy";

std::chrono::system_clock::time_point After(Duration d) {
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

// One Open call, published only once it started, so SendToStream never
// writes on a call that is not bound yet. The registration cancels the call
// when its context ends (declared after the call's context, so it goes
// first). The attempt holds it until the call's end was posted.
using LinkReconnected = grpcdial::LinkCore::Reconnected;
using StreamRW = grpcdial::AsyncBidiStream<pb::SealedEnvelope, pb::SealedEnvelope>;

struct OpenStream {
  grpc::ClientContext cc;
  std::shared_ptr<StreamRW> rw;
  DoneRegistration cancelOnDone;

  // Ends the call and its reading; the end is posted to the stream's owner.
  void Cancel() {
    cc.TryCancel();
    rw->Stop();
  }
};

}  // namespace

class GrpcClient::Impl {
 public:
  Impl(const Context& ctx, const cryptobox::Key& key, std::unique_ptr<grpcdial::Connection> conn, bool tls,
       const Timings& timings)
      : key_(key),
        publicKeyText_(cryptobox::KeyToBase64(cryptobox::PublicKey(key))),
        ctx_(ctx),
        timings_(timings),
        clock_(timings.clock != nullptr ? *timings.clock : SystemClock::Get()),
        rpc_(std::move(conn), tls, timings.dial) {}

  // --- channel ---

  Result<void> close() {
    if (!rpc_.MarkClosed()) return {};
    if (auto s = currentStream()) s->Cancel();
    cancelSends();
    rpc_.Drop();
    return {};
  }

  // --- token and listener ---

  void setToken(std::string_view token) {
    if (token.empty()) return;
    std::lock_guard l(tokenMu_);
    authToken_ = token;
  }
  void addToken(grpc::ClientContext& cc) {
    std::lock_guard l(tokenMu_);
    if (!authToken_.empty()) cc.AddMetadata(kTokenKey, authToken_);
  }

  void setListener(ConnStateNotifier* l) { stateSink_.Set(l); }
  void reportUp() {
    stateSink_.Tell([](ConnStateNotifier& n) { n.MarkSignalConnected(); });
  }
  void reportDown(const Error& err) {
    stateSink_.Tell([&](ConnStateNotifier& n) { n.MarkSignalDisconnected(err); });
  }

  // --- stream state ---

  std::shared_ptr<OpenStream> currentStream() {
    std::lock_guard l(mu_);
    return stream_;
  }

  // The stream's rise answers the waiters first, then the callback runs.
  void markStreamUp() {
    std::function<void()> callback;
    std::map<uint64_t, std::shared_ptr<StreamWaiter>> waiters;
    {
      std::lock_guard l(mu_);
      streamConnected_.store(true);
      waiters.swap(streamWaiters_);
      callback = onReconnect_;
    }
    for (auto& [id, w] : waiters) w->caller->Post(std::move(w->done));
    // Their registrations go outside mu_, which a context's end may be taking.
    waiters.clear();
    if (callback) callback();
  }
  void markStreamDown() { streamConnected_.store(false); }

  // A waiter is answered once, by whichever comes first: the stream's rise,
  // the end of either context, or the client's end.
  void awaitStreamConnected(const Context& ctx, std::shared_ptr<Executor> caller, std::function<void()> done) {
    auto w = std::make_shared<StreamWaiter>();
    w->caller = std::move(caller);
    uint64_t id = 0;
    {
      std::lock_guard l(mu_);
      if (!streamConnected_.load()) {
        id = ++lastWaiter_;
        w->done = std::move(done);
        streamWaiters_.emplace(id, w);
      }
    }
    if (id == 0) return w->caller->Post(std::move(done));
    // Registered outside mu_: on an ended context they answer at once here.
    DoneRegistration onClient = ctx_.OnDone([this, id] { answerWaiter(id); });
    DoneRegistration onCaller = ctx.OnDone([this, id] { answerWaiter(id); });
    std::lock_guard l(mu_);
    // An answered waiter lets its registrations go with this call.
    if (!streamWaiters_.contains(id)) return;
    w->onClient = std::move(onClient);
    w->onCaller = std::move(onCaller);
  }

  void answerWaiter(uint64_t id) {
    std::shared_ptr<StreamWaiter> w;
    {
      std::lock_guard l(mu_);
      auto it = streamWaiters_.find(id);
      if (it == streamWaiters_.end()) return;
      w = std::move(it->second);
      streamWaiters_.erase(it);
    }
    w->caller->Post(std::move(w->done));
  }

  // The client's end answers the waiters left.
  void answerAllWaiters() {
    std::map<uint64_t, std::shared_ptr<StreamWaiter>> waiters;
    {
      std::lock_guard l(mu_);
      waiters.swap(streamWaiters_);
    }
    for (auto& [id, w] : waiters) w->caller->Post(std::move(w->done));
  }

  void setOnReconnect(std::function<void()> cb) {
    std::lock_guard l(mu_);
    onReconnect_ = std::move(cb);
  }

  // --- sealing ---

  Result<pb::SealedEnvelope> seal(const pb::PlainEnvelope& msg) {
    auto recipient = cryptobox::ParseKey(msg.recipient_key());
    if (!recipient) return Fail(recipient.error());
    auto sealed = cryptobox::EncryptMessage(*recipient, key_, msg.negotiation());
    if (!sealed) return Fail(sealed.error());
    pb::SealedEnvelope env;
    env.set_sender_key(msg.sender_key());
    env.set_recipient_key(msg.recipient_key());
    env.set_ciphertext(std::move(*sealed));
    return env;
  }

  Result<pb::PlainEnvelope> unseal(const pb::SealedEnvelope& env) {
    auto sender = cryptobox::ParseKey(env.sender_key());
    if (!sender) return Fail(sender.error());
    pb::PlainEnvelope out;
    if (auto r = cryptobox::DecryptMessage(*sender, key_, env.ciphertext(), *out.mutable_negotiation()); !r) {
      return Fail(r.error());
    }
    out.set_sender_key(env.sender_key());
    out.set_recipient_key(env.recipient_key());
    return out;
  }

  // --- sending ---
  //
  // A send is a chain of steps on sendStrand_, none of which waits: each try
  // is an asynchronous call whose answer the library's thread posts back to
  // the strand, which then starts the next try or posts the outcome to the
  // caller's executor. A redial (the connection was lost) is bounded by the
  // try's time: its name lookup runs on the blocking pool, and the connect
  // completes by a post to the strand. A lookup the pool refused is offered
  // again after a short wait (a timer posting to the strand). Close cancels
  // the calls in flight; the destructor waits until every send has posted
  // its outcome.

  struct SendOp {
    pb::SealedEnvelope env;
    std::optional<Context> bound;  // also ends the tries (the keepalive's stream)
    Executor* caller = nullptr;
    std::function<void(Result<void>)> done;
    size_t tries = 0;
    std::optional<Error> last;
    // The try in flight; cc under opsMu_.
    std::unique_ptr<grpc::ClientContext> cc;
    pb::SealedEnvelope answer;
    DoneRegistration onClient, onBound;
    Timer retry;
    // The health probe: one try, whose failure is the outcome.
    bool probe = false;
  };

  void sendAsync(const pb::PlainEnvelope& msg, const Context* bound, Executor& caller,
                 std::function<void(Result<void>)> done) {
    auto env = seal(msg);
    if (!env) {
      caller.Post([done = std::move(done), err = env.error()] { done(Fail(err)); });
      return;
    }
    auto op = std::make_shared<SendOp>();
    op->env = std::move(*env);
    if (bound != nullptr) op->bound = *bound;
    op->caller = &caller;
    op->done = std::move(done);
    {
      std::lock_guard l(opsMu_);
      live_.insert(op);
    }
    sendStrand_.Post([this, op] { nextTry(op); });
  }

  bool boundEnded(const SendOp& op) const { return op.bound && op.bound->Done(); }

  // On sendStrand_.
  void nextTry(const std::shared_ptr<SendOp>& op) {
    if (rpc_.Closed() || (op->tries > 0 && (ctx_.Done() || boundEnded(*op)))) {
      return finishSend(op, Fail(op->last.value_or(Error(kNotConnected))));
    }
    if (op->tries == timings_.sendTryTimeouts.size()) return finishSend(op, Fail(*op->last));
    const Duration timeout = timings_.sendTryTimeouts[op->tries++];
    if (rpc_.Ready()) return startCall(op, timeout);
    // The connection is gone or going: dial anew, bounded by the try's
    // timeout and the send's own bound.
    auto bounded = Context::WithTimeout(ctx_, SystemClock::Get(), timeout);
    auto onBound = std::make_shared<DoneRegistration>();
    if (op->bound) *onBound = op->bound->OnDone(bounded.cancel);
    rpc_.ReconnectAsync(bounded.ctx, sendStrand_, [this, op, timeout, bounded, onBound](LinkReconnected rc) {
      bounded.cancel();
      if (rc.err && Is(*rc.err, ErrPoolFull)) {
        --op->tries;
        logging::Debug("rendezvous send: redial waits for room: {}", ErrPoolFull);
        op->retry = clock_.PostAfter(kRedialRetry, sendStrand_, [this, op] { nextTry(op); });
        return;
      }
      if (rc.err) logging::Debug("rendezvous send: could not dial again: {}", *rc.err);
      if (rc.err || !rpc_.Ready()) {
        op->last = Error(kNotConnected);
        return nextTry(op);
      }
      startCall(op, timeout);
    });
  }

  // On sendStrand_.
  void startCall(const std::shared_ptr<SendOp>& op, Duration timeout) {
    auto stub = rpc_.Stub();
    if (!stub) {
      op->last = Error(kNotConnected);
      return op->probe ? finishSend(op, Fail(*op->last)) : nextTry(op);
    }
    auto cc = std::make_unique<grpc::ClientContext>();
    cc->set_deadline(After(timeout));
    addToken(*cc);
    grpcdial::AddOutgoingMetadata(*cc, ctx_);
    grpc::ClientContext* raw = cc.get();
    {
      std::lock_guard l(opsMu_);
      op->cc = std::move(cc);
      if (rpc_.Closed()) raw->TryCancel();
    }
    // The registrations go before the context (on the strand, after the answer).
    op->onClient = ctx_.OnDone([raw] { raw->TryCancel(); });
    if (op->bound) op->onBound = op->bound->OnDone([raw] { raw->TryCancel(); });
    stub->async()->Deliver(raw, &op->env, &op->answer, [this, op](grpc::Status st) {
      sendStrand_.Post([this, op, st = std::move(st)] { onAnswer(op, st); });
    });
  }

  // On sendStrand_.
  void onAnswer(const std::shared_ptr<SendOp>& op, const grpc::Status& st) {
    op->onClient.Release();
    op->onBound.Release();
    {
      std::lock_guard l(opsMu_);
      op->cc.reset();
    }
    if (st.ok()) return finishSend(op, {});
    Error err = grpcstatus::ErrorOf(st);
    if (op->probe) {
      logging::Debug("rendezvous health check: {}", err);
      return finishSend(op, Fail(err));
    }
    if (st.error_code() == grpc::StatusCode::CANCELLED && (ctx_.Done() || boundEnded(*op))) {
      return finishSend(op, Fail(err));
    }
    if (st.error_code() == grpc::StatusCode::NOT_FOUND) return finishSend(op, Fail(ErrRecipientNotConnected));
    op->last = std::move(err);
    nextTry(op);
  }

  // On sendStrand_: the outcome goes to the caller; the send is over.
  void finishSend(const std::shared_ptr<SendOp>& op, Result<void> r) {
    op->caller->Post([done = std::move(op->done), r = std::move(r)] { done(r); });
    std::lock_guard l(opsMu_);
    live_.erase(op);
    if (live_.empty()) sendsIdle_.notify_all();
  }

  // Cancels the calls in flight (Close).
  void cancelSends() {
    std::lock_guard l(opsMu_);
    for (const auto& op : live_) {
      if (op->cc) op->cc->TryCancel();
    }
  }

  // Waits until every send has posted its outcome (the destructor).
  void awaitSends() {
    std::unique_lock l(opsMu_);
    sendsIdle_.wait(l, [&] { return live_.empty(); });
  }

  // A blocking Send: the same steps, waited for.
  Result<void> send(const pb::PlainEnvelope& msg, const Context* bound) {
    std::promise<Result<void>> out;
    auto got = out.get_future();
    sendAsync(msg, bound, WorkerPool::Shared(), [&out](Result<void> r) { out.set_value(std::move(r)); });
    return got.get();
  }

  static constexpr Duration kRedialRetry = std::chrono::milliseconds(100);

  Result<void> sendToStream(const pb::SealedEnvelope& msg) {
    if (!rpc_.Ready()) return Fail(kNotConnected);
    auto s = currentStream();
    if (!s) return Fail("rendezvous: stream not open yet, call Receive before Send");
    if (!s->rw->Write(msg)) {
      Error err("rendezvous: the stream is closed");
      logging::Error("could not send rendezvous message to peer [{}]: {}", msg.recipient_key(), err);
      return Fail(err);
    }
    return {};
  }

  // The health probe: a connecting or closed channel counts as healthy, a
  // failing one not; a ready or idle one (dialed anew) delivers a probe
  // envelope within healthTimeout. A send of one try on sendStrand_, so
  // Close cancels it and the client's end waits for its outcome.
  void healthCheck(const Context& caller, Executor& owner, std::function<void(bool)> done) {
    const grpc_connectivity_state st = rpc_.State();
    if (st == GRPC_CHANNEL_CONNECTING || st == GRPC_CHANNEL_SHUTDOWN || st == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      const bool ok = st != GRPC_CHANNEL_TRANSIENT_FAILURE;
      owner.Post([done = std::move(done), ok] { done(ok); });
      return;
    }
    auto op = std::make_shared<SendOp>();
    op->probe = true;
    op->env.set_sender_key(publicKeyText_);
    op->env.set_recipient_key(kProbeRecipient);
    op->bound = caller;
    op->caller = &owner;
    op->done = [done = std::move(done)](const Result<void>& r) { done(r.has_value()); };
    {
      std::lock_guard l(opsMu_);
      live_.insert(op);
    }
    sendStrand_.Post([this, op] { startProbe(op); });
  }

  // On sendStrand_: an idle channel is dialed anew, not left to reconnect
  // by itself; then the one try.
  void startProbe(const std::shared_ptr<SendOp>& op) {
    auto bounded = Context::WithCancel(ctx_);
    auto onBound = std::make_shared<DoneRegistration>(op->bound->OnDone(bounded.cancel));
    rpc_.PrepareCallAsync(bounded.ctx, timings_.healthTimeout, sendStrand_,
                          [this, op, bounded, onBound](bool callable) {
                            bounded.cancel();
                            if (callable) return startCall(op, timings_.healthTimeout);
                            const grpc_connectivity_state now = rpc_.State();
                            if (now == GRPC_CHANNEL_CONNECTING || now == GRPC_CHANNEL_SHUTDOWN) {
                              return finishSend(op, {});
                            }
                            finishSend(op, Fail(kNotConnected));
                          });
  }

  // The self-addressed idle notice that keeps the stream busy; the service
  // sends it back down this stream, where deliver drops it. No thread of its
  // own: a timer of the client's clock posts the tick to a strand, which
  // starts an asynchronous send whose outcome comes back to the strand; the
  // next tick is armed then, so at most one runs. Stop ends the ticks at
  // once; a send in flight, which the end of the stream context cuts short,
  // holds the keepalive until its outcome arrived.
  class Keepalive : public std::enable_shared_from_this<Keepalive> {
   public:
    Keepalive(Impl& impl, const Context& streamCtx) : impl_(impl), streamCtx_(streamCtx) {}
    Keepalive(const Keepalive&) = delete;
    Keepalive& operator=(const Keepalive&) = delete;

    void Start() {
      std::lock_guard l(mu_);
      armLocked(impl_.clock_.Now() + impl_.timings_.keepalivePeriod);
    }
    void Stop() {
      std::lock_guard l(mu_);
      stopped_ = true;
      timer_.Stop();
    }

   private:
    void armLocked(MonoTime due) {
      next_ = due;
      const MonoTime now = impl_.clock_.Now();
      timer_ = impl_.clock_.PostAfter(due > now ? due - now : Duration::zero(), strand_,
                                      [weak = weak_from_this()] {
                                        if (auto self = weak.lock()) self->tick();
                                      });
    }

    // On the strand.
    void tick() {
      {
        std::lock_guard l(mu_);
        if (stopped_ || inFlight_) return;
        if (!impl_.rpc_.Ready()) return rearmLocked();
        inFlight_ = true;
      }
      pb::PlainEnvelope msg;
      msg.set_sender_key(impl_.publicKeyText_);
      msg.set_recipient_key(impl_.publicKeyText_);
      msg.mutable_negotiation()->set_kind(pb::Negotiation::KIND_ENTER_IDLE);
      impl_.sendAsync(msg, &streamCtx_, strand_, [self = shared_from_this()](Result<void> r) { self->sent(r); });
    }

    // On the strand.
    void sent(const Result<void>& r) {
      if (!r && !streamCtx_.Done()) {
        logging::Debug("rendezvous keepalive failed, the stream is redialed if it is gone: {}", r.error());
      }
      std::lock_guard l(mu_);
      inFlight_ = false;
      if (!stopped_) rearmLocked();
    }

    // Ticks missed while a send was slow are dropped.
    void rearmLocked() {
      const MonoTime now = impl_.clock_.Now();
      MonoTime due = next_;
      do {
        due += impl_.timings_.keepalivePeriod;
      } while (due <= now);
      armLocked(due);
    }

    Impl& impl_;
    const Context streamCtx_;
    Strand strand_;
    std::mutex mu_;
    Timer timer_;            // under mu_
    MonoTime next_{};        // under mu_
    bool inFlight_ = false;  // under mu_
    bool stopped_ = false;   // under mu_
  };

  // --- receiving ---
  //
  // A receive is a RetryLoop under the stream back-off. Each attempt is a
  // chain on recvStrand_: a redial when the connection is gone (its lookup
  // on the blocking pool), the Open call, the header check when the service
  // answers, and the end of the call; the messages go to the owner's
  // executor one at a time. No thread waits for the stream.

  void startReceive(const Context& ctx, Executor& owner, MessageHandler handler, std::function<void(Result<void>)> done) {
    auto shared = std::make_shared<MessageHandler>(std::move(handler));
    receives_.Start(
        ctx, timings_.streamBackoff, clock_,
        [this, shared, &owner](const Context& lctx, ExponentialBackoff& b, RetryLoop::Finished finished) {
          attempt(lctx, b, owner, shared, std::move(finished));
        },
        owner, [done = std::move(done)](Result<void> r) {
          if (!r) logging::Error("rendezvous retry loop stopped on a fatal error: {}", r.error());
          done(r);
        });
  }

  // One stream attempt, from the redial to the end of the stream.
  struct Run {
    Context ctx = Context::Background();  // the loop's
    ExponentialBackoff* backoff = nullptr;
    Executor* owner = nullptr;
    std::shared_ptr<MessageHandler> handler;
    RetryLoop::Finished finished;
    Context streamCtx = Context::Background();
    CancelFunc cancelStream;
    std::shared_ptr<OpenStream> stream;
    std::shared_ptr<Keepalive> keepalive;
    bool up = false;
  };

  void attempt(const Context& ctx, ExponentialBackoff& b, Executor& owner, std::shared_ptr<MessageHandler> handler,
               RetryLoop::Finished finished) {
    logging::Debug("rendezvous conn state {}", grpcstatus::ConnectivityStateName(rpc_.State()));
    auto run = std::make_shared<Run>();
    run->ctx = ctx;
    run->backoff = &b;
    run->owner = &owner;
    run->handler = std::move(handler);
    run->finished = std::move(finished);
    if (rpc_.State() == GRPC_CHANNEL_READY) return recvStrand_.Post([this, run] { open(run); });
    // A lost connection is dialed anew, resolved and hooked like the first:
    // a name lookup and a connect, bounded by the dial timeout and ctx. A
    // channel still connecting is given until its next state change.
    rpc_.ReconnectAsync(run->ctx, recvStrand_, [this, run](LinkReconnected rc) {
      if (rc.seen != GRPC_CHANNEL_CONNECTING) return redialed(run, rc.seen, rc.err);
      rpc_.AwaitStateChange(run->ctx, rc.seen, recvStrand_, [this, run, rc] { redialed(run, rc.seen, rc.err); });
    });
  }

  // On recvStrand_.
  void redialed(const std::shared_ptr<Run>& run, grpc_connectivity_state st, const std::optional<Error>& redialErr) {
    if (st == GRPC_CHANNEL_SHUTDOWN) return run->finished(Fail(Permanent(Error(kShutDown))));
    if (st == GRPC_CHANNEL_CONNECTING || redialErr) {
      if (redialErr) logging::Debug("could not dial the rendezvous service again: {}", *redialErr);
      return run->finished(
          Fail(fmt::format("rendezvous: connection not ready ({})", grpcstatus::ConnectivityStateName(st))));
    }
    open(run);
  }

  // On recvStrand_: opens the stream; the service's answer and the call's
  // end come back there.
  void open(const std::shared_ptr<Run>& run) {
    auto s = rpc_.Stub();
    if (!s) {
      const Error err(kNotConnected);
      logging::Warn("rendezvous stream dropped: {}", err);
      return run->finished(Fail(err));
    }
    auto sc = Context::WithCancel(run->ctx);
    run->streamCtx = sc.ctx;
    run->cancelStream = sc.cancel;
    auto os = std::make_shared<OpenStream>();
    os->rw = StreamRW::New();
    // Only our own entries: nothing the receive context carries.
    os->cc.AddMetadata(kPeerIDKey, publicKeyText_);
    addToken(os->cc);
    os->cc.set_wait_for_ready(true);
    run->stream = os;
    StreamRW::Events ev;
    ev.control = &recvStrand_;
    ev.deliver = run->owner;
    ev.opened = [this, run](bool ok) { opened(run, ok); };
    ev.message = [this, handler = run->handler](pb::SealedEnvelope env) { deliver(env, *handler); };
    ev.ended = [this, run](const grpc::Status& st) { ended(run, st); };
    os->rw->Start([&](auto* r) { s->async()->Open(&os->cc, r); }, std::move(ev));
    os->cancelOnDone = run->streamCtx.OnDone([os = os.get()] { os->Cancel(); });
    // Current as soon as the call started, so that Close can cancel an Open
    // that waits for the channel; Close may also have run just before.
    {
      std::lock_guard l(mu_);
      stream_ = os;
    }
    if (rpc_.Closed()) os->Cancel();
  }

  // On recvStrand_: the service answered the Open, or the call ended first.
  void opened(const std::shared_ptr<Run>& run, bool ok) {
    if (ok) {
      const auto& header = run->stream->cc.GetServerInitialMetadata();
      if (header.find(kRegisteredKey) != header.end()) {
        run->up = true;
        markStreamUp();
        logging::Info("rendezvous stream open");
        reportUp();
        run->keepalive = std::make_shared<Keepalive>(*this, run->streamCtx);
        run->keepalive->Start();
        return run->stream->rw->ReadNext();
      }
    }
    // Refused, or opened without registering the device: ended() says which.
    run->stream->Cancel();
  }

  // On the owner's executor, one message at a time.
  void deliver(const pb::SealedEnvelope& env, const MessageHandler& handler) {
    // The keepalive's echo.
    if (env.sender_key() == publicKeyText_) return;
    logging::Trace("rendezvous message from peer [{}]", env.sender_key());
    auto msg = unseal(env);
    if (!msg) {
      logging::Error("could not decrypt rendezvous message from peer [{}]: {}", env.sender_key(), msg.error());
      return;
    }
    if (auto h = handler(*msg); !h) {
      if (Is(h.error(), ErrSenderNotKnownYet)) {
        logging::Debug("could not handle rendezvous message from peer [{}]: {}", env.sender_key(), h.error());
      } else {
        logging::Error("could not handle rendezvous message from peer [{}]: {}", env.sender_key(), h.error());
      }
    }
  }

  // On recvStrand_: the call's end, the last event of an attempt.
  void ended(const std::shared_ptr<Run>& run, const grpc::Status& st) {
    const bool cancelledHere = run->streamCtx.Done();
    run->cancelStream();
    run->stream->cancelOnDone.Release();
    {
      std::lock_guard l(mu_);
      if (stream_ == run->stream) stream_.reset();
    }
    auto finished = std::move(run->finished);
    // The call has let go of the stream; its callbacks hold the run.
    const auto stream = std::move(run->stream);
    const auto keepalive = std::move(run->keepalive);
    if (!run->up) {
      // A refusal or our own cancellation says more than the missing header.
      Error err("rendezvous: stream opened without a registration header");
      if (!st.ok() && (st.error_code() != grpc::StatusCode::CANCELLED || cancelledHere)) err = grpcstatus::ErrorOf(st);
      logging::Warn("rendezvous stream dropped: {}", err);
      return finished(Fail(err));
    }
    Error err = grpcstatus::ErrorOf(st);
    if (st.ok()) {
      logging::Debug("rendezvous server closed the stream");
      err = Error("EOF");
    } else if (st.error_code() == grpc::StatusCode::CANCELLED) {
      logging::Debug("rendezvous stream cancelled, likely shutdown");
    } else if (st.error_code() == grpc::StatusCode::UNAVAILABLE) {
      logging::Debug("rendezvous service cannot be reached right now");
    }
    markStreamDown();
    reportDown(err);
    keepalive->Stop();

    const RpcCode code = RpcCodeOf(err);
    if (code == RpcCode::Canceled && cancelledHere) {
      logging::Debug("rendezvous context cancelled, shutting down");
      return finished({});
    }
    run->backoff->Reset();
    if (code == RpcCode::Canceled) {
      logging::Warn("rendezvous server cancelled the stream, retrying: {}", err);
    } else {
      logging::Warn("rendezvous stream lost, retrying quietly: {}", err);
    }
    finished(Fail(err));
  }

  const cryptobox::Key key_;
  const std::string publicKeyText_;
  const Context ctx_;
  const Timings timings_;
  Clock& clock_;

  grpcdial::Link<pb::RendezvousService> rpc_;

  // One AwaitStreamConnected not answered yet. Its registrations call back
  // into the client: whoever drops the last reference does so outside mu_.
  struct StreamWaiter {
    std::shared_ptr<Executor> caller;
    std::function<void()> done;
    DoneRegistration onClient, onCaller;
  };

  // Guards stream_, onReconnect_, the waiters and the rise of streamConnected_.
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<StreamWaiter>> streamWaiters_;
  uint64_t lastWaiter_ = 0;
  std::shared_ptr<OpenStream> stream_;
  std::function<void()> onReconnect_;
  std::atomic<bool> streamConnected_{false};
  // IsHealthy's probe: its last outcome (healthy until one fails) and
  // whether one is in flight; shared with the probe's outcome, which may
  // run after the client is gone.
  struct Probed {
    std::atomic<bool> healthy{true};
    std::atomic<bool> inFlight{false};
  };
  std::shared_ptr<Probed> probed_ = std::make_shared<Probed>();

  grpcdial::ListenerSlot<ConnStateNotifier> stateSink_;

  std::mutex tokenMu_;
  std::string authToken_;  // under tokenMu_

  // Sends in progress, until each has posted its outcome.
  std::mutex opsMu_;
  std::condition_variable sendsIdle_;
  std::set<std::shared_ptr<SendOp>> live_;  // under opsMu_
  // Receives in progress; each ends before the client does.
  RetryLoops receives_;
  // The attempts' chains; closed once no receive is left to post to it.
  Strand recvStrand_;
  // Declared last: closed first, once no send is left to post to it.
  Strand sendStrand_;
};

// --- Client -----------------------------------------------------------------

void Client::SendAsync(const pb::PlainEnvelope& msg, Executor& caller, std::function<void(Result<void>)> done) {
  auto shared = std::make_shared<std::function<void(Result<void>)>>(std::move(done));
  if (!BlockingPool::Shared().TryPost([this, msg, &caller, shared] {
        Result<void> r = Send(msg);
        caller.Post([shared, r = std::move(r)] { (*shared)(r); });
      })) {
    caller.Post([shared] { (*shared)(Fail(ErrPoolFull)); });
  }
}

// --- GrpcClient -------------------------------------------------------------

GrpcClient::GrpcClient(const Context& ctx, const cryptobox::Key& key, std::unique_ptr<grpcdial::Connection> conn,
                       bool tls, const Timings& timings)
    : impl_(std::make_unique<Impl>(ctx, key, std::move(conn), tls, timings)), publicKeyText_(impl_->publicKeyText_) {}

GrpcClient::~GrpcClient() {
  (void)Close();
  impl_->receives_.StopAll();
  impl_->awaitSends();
  impl_->answerAllWaiters();
}

Result<std::unique_ptr<GrpcClient>> GrpcClient::New(const Context& ctx, std::string_view address, bool tls,
                                                    const cryptobox::Key& privateKey, const Timings& timings) {
  Clock& clock = timings.clock != nullptr ? *timings.clock : SystemClock::Get();
  auto conn =
      grpcdial::DialWithBackoff(ctx, address, tls, timings.dial, timings.dialBackoff, clock,
                                [](const Error& err) { logging::Info("rendezvous dial attempt failed: {}", err); });
  if (!conn) {
    logging::Error("rendezvous dial failed: {}", conn.error());
    return Fail(conn.error());
  }
  logging::Debug("rendezvous dialed at {}", (*conn)->Address());
  return std::unique_ptr<GrpcClient>(new GrpcClient(ctx, privateKey, std::move(*conn), tls, timings));
}

Result<void> GrpcClient::Close() {
  return impl_->close();
}

Status GrpcClient::GetStatus() const {
  return StreamConnected() ? kStatusConnected : kStatusDisconnected;
}

bool GrpcClient::IsHealthy() {
  const grpc_connectivity_state st = impl_->rpc_.State();
  if (st == GRPC_CHANNEL_CONNECTING || st == GRPC_CHANNEL_SHUTDOWN) return true;
  if (st == GRPC_CHANNEL_TRANSIENT_FAILURE) return false;
  // A ready or idle channel: the last probe's outcome. A new probe starts
  // unless one is in flight; its outcome is the next call's answer.
  auto probed = impl_->probed_;
  const bool healthy = probed->healthy.load();
  if (!probed->inFlight.exchange(true)) {
    impl_->healthCheck(impl_->ctx_, WorkerPool::Shared(), [probed](bool ok) {
      probed->healthy.store(ok);
      probed->inFlight.store(false);
    });
  }
  return healthy;
}

void GrpcClient::StartHealthCheck(const Context& ctx, Executor& owner, std::function<void(bool)> done) {
  impl_->healthCheck(ctx, owner, std::move(done));
}

bool GrpcClient::Ready() const {
  return impl_->rpc_.Ready();
}

Result<void> GrpcClient::Receive(const Context& ctx, MessageHandler handler) {
  // The handler runs on this thread, as it did when the receive itself blocked.
  return AwaitCompletionHere<Result<void>>([&](Executor& owner, std::function<void(Result<void>)> done) {
    impl_->startReceive(ctx, owner, std::move(handler), std::move(done));
  });
}

void GrpcClient::StartReceive(const Context& ctx, Executor& owner, MessageHandler handler,
                              std::function<void(Result<void>)> done) {
  impl_->startReceive(ctx, owner, std::move(handler), std::move(done));
}

Result<void> GrpcClient::Send(const pb::PlainEnvelope& msg) {
  return impl_->send(msg, nullptr);
}

void GrpcClient::SendAsync(const pb::PlainEnvelope& msg, Executor& caller, std::function<void(Result<void>)> done) {
  impl_->sendAsync(msg, nullptr, caller, std::move(done));
}

Result<void> GrpcClient::SendToStream(const pb::SealedEnvelope& msg) {
  return impl_->sendToStream(msg);
}

void GrpcClient::SetAuthToken(std::string_view token) {
  impl_->setToken(token);
}

void GrpcClient::SetOnReconnectedListener(std::function<void()> callback) {
  impl_->setOnReconnect(std::move(callback));
}

bool GrpcClient::StreamConnected() const {
  return impl_->streamConnected_.load();
}

void GrpcClient::AwaitStreamConnected(const Context& ctx, std::shared_ptr<Executor> caller,
                                      std::function<void()> done) {
  impl_->awaitStreamConnected(ctx, std::move(caller), std::move(done));
}

void GrpcClient::SetConnStateListener(ConnStateNotifier* listener) {
  impl_->setListener(listener);
}

// --- credentials --------------------------------------------------------------

pb::PlainEnvelope MarshalCredential(uint32_t tunnelListenPort, std::string_view recipientKey,
                                    const Credential& credential, pb::Negotiation::Kind kind,
                                    std::string_view postQuantumHandshakeKey, const cryptobox::Key& privateKey,
                                    std::string_view postQuantumServerAddress, std::string_view relayURL) {
  pb::PlainEnvelope msg;
  msg.set_sender_key(cryptobox::KeyToBase64(cryptobox::PublicKey(privateKey)));
  msg.set_recipient_key(std::string(recipientKey));
  pb::Negotiation* n = msg.mutable_negotiation();
  n->set_kind(kind);
  n->set_content(credential.UFrag + ":" + credential.Pwd);
  n->set_tunnel_listen_port(tunnelListenPort);
  n->set_agent_release(std::string(buildinfo::AgentRelease()));
  n->mutable_post_quantum()->set_handshake_key(std::string(postQuantumHandshakeKey));
  n->mutable_post_quantum()->set_server_address(std::string(postQuantumServerAddress));
  n->set_relay_url(std::string(relayURL));
  return msg;
}

Result<Credential> UnMarshalCredential(const pb::PlainEnvelope& msg) {
  const std::string& content = msg.negotiation().content();
  const size_t colon = content.find(':');
  if (colon == std::string::npos || content.find(':', colon + 1) != std::string::npos) {
    return Fail(fmt::format("rendezvous: bad credential payload in {}", msg.negotiation().ShortDebugString()));
  }
  return Credential{content.substr(0, colon), content.substr(colon + 1)};
}

}  // namespace vl::rendezvouslink
