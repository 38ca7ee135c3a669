#include "agent/controllink/controllink.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "control.grpc.pb.h"
#include "platform/core/metadata.h"
#include "platform/core/text.h"
#include "platform/grpcdial/stream.h"
#include "platform/grpcstatus/grpcstatus.h"
#include "platform/logging/logging.h"

namespace vl::controllink {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNotConnected = "not connected to the control plane yet";
constexpr std::string_view kSecondFactorText = "this organization requires a second factor this sign-in has not proved";
constexpr char kIDTokenKey[] = "x-id-token";

// The connect attempt goes on with the rendezvous endpoint of the login
// reply; a reply without it is refused here rather than read as an empty
// address later. The reply's STUN and TURN lists are not read (the engine
// takes them from the first update that carries them), so nothing in them
// can fail a login.
Result<void> CheckLoginReply(const pb::AuthenticateResponse& resp) {
  if (!resp.has_service_endpoints()) return Fail("the login reply carries no service endpoints");
  const pb::ServiceEndpoints& se = resp.service_endpoints();
  if (!se.has_rendezvous_endpoint() || se.rendezvous_endpoint().address().empty()) {
    return Fail("the login reply carries no rendezvous endpoint");
  }
  return {};
}

std::chrono::system_clock::time_point After(Duration d) {
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

using UpdateStream = grpcdial::ServerStream<pb::SealedEnvelope>;

const pb::Empty kEmpty;

}  // namespace

class GrpcClient::Impl : public std::enable_shared_from_this<GrpcClient::Impl> {
 public:
  Impl(const Context& ctx, const cryptobox::Key& key, std::unique_ptr<grpcdial::Connection> conn, bool tls,
       const Timings& timings)
      : key_(key),
        publicKeyText_(cryptobox::KeyToBase64(cryptobox::PublicKey(key))),
        ctx_(ctx),
        rpc_(std::move(conn), tls, timings.dial),
        timings_(timings),
        clock_(timings.clock != nullptr ? *timings.clock : SystemClock::Get()) {}

  // --- channel ---

  Result<void> close() {
    if (!rpc_.MarkClosed()) return {};
    closing_.cancel();
    {
      std::lock_guard l(callsMu_);
      for (grpc::ClientContext* cc : calls_) cc->TryCancel();
    }
    rpc_.Drop();
    return {};
  }

  // A call bounded by `timeout`, by the end of `stop` (when given) and, when
  // given, by the end of `bound`, whose outgoing metadata it carries. A call
  // on a fresh background context (no `bound`) carries no metadata of a
  // context.
  struct Call {
    grpc::ClientContext cc;
    DoneRegistration reg;
    DoneRegistration stopReg;
    Call(Duration timeout, const Context* bound, const Context* stop = nullptr) {
      cc.set_deadline(After(timeout));
      if (bound != nullptr) {
        grpcdial::AddOutgoingMetadata(cc, *bound);
        reg = bound->OnDone([this] { cc.TryCancel(); });
      }
      // Cancelled before it starts, the call ends at its start.
      if (stop != nullptr) stopReg = stop->OnDone([this] { cc.TryCancel(); });
    }
  };

  // The context of one operation: it ends with the caller's, with the
  // client's or when the client closes, whichever comes first.
  struct Scope {
    Context ctx = Context::Background();
    CancelFunc cancel;
    DoneRegistration clientDone;
    DoneRegistration closed;
    ~Scope() {
      clientDone.Release();
      closed.Release();
      cancel();
    }
  };
  std::shared_ptr<Scope> scopeOf(const Context& caller) {
    auto sc = std::make_shared<Scope>();
    auto child = Context::WithCancel(caller);
    sc->ctx = child.ctx;
    sc->cancel = child.cancel;
    sc->clientDone = ctx_.OnDone([cancel = child.cancel] { cancel(); });
    sc->closed = closing_.ctx.OnDone([cancel = child.cancel] { cancel(); });
    return sc;
  }

  using Stub = pb::ControlService::Stub;
  using AsyncApi = pb::ControlService::StubInterface::async_interface;
  template <typename Req, typename Resp>
  using AsyncMethod = void (AsyncApi::*)(grpc::ClientContext*, const Req*, Resp*, std::function<void(grpc::Status)>);

  // One unary call through the library's callback API: its context,
  // request and answer are held until its end was posted to the caller's
  // executor, and let go there, never on the library's thread (the call's
  // context may hold the last reference to a channel the link replaced,
  // whose end must not come on a thread that serves it). Close cancels it.
  template <typename Req, typename Resp>
  struct Unary {
    Unary(Duration timeout, const Context* bound, const Context& stop) : call(timeout, bound, &stop) {}
    Call call;
    Req request;
    Resp answer;
  };

  template <typename Req, typename Resp>
  void startUnary(Stub& s, AsyncMethod<Req, Resp> method, std::shared_ptr<Unary<Req, Resp>> u, Executor& owner,
                  std::function<void(const grpc::Status&, Resp&)> done) {
    Unary<Req, Resp>* raw = u.get();
    track(&raw->call.cc, true);
    (s.async()->*method)(
        &raw->call.cc, &raw->request, &raw->answer,
        [self = shared_from_this(), u = std::move(u), &owner, done = std::move(done)](grpc::Status st) mutable {
          owner.Post([self = std::move(self), u = std::move(u), st = std::move(st), done = std::move(done)] {
            self->track(&u->call.cc, false);
            done(st, u->answer);
          });
        });
  }

  // Before a one-off call: a lost connection is dialed anew (resolved and
  // hooked like the first) within `limit` and the scope. `go` gets the stub
  // on `owner`, or null when no call can go out. The name lookup runs on
  // the shared blocking pool, or on `owner` when `lookupHere` (a blocking
  // caller's own thread: its call must not wait for a pool thread).
  void prepare(const std::shared_ptr<Scope>& sc, Duration limit, Executor& owner, bool lookupHere,
               std::function<void(std::shared_ptr<Stub>)> go) {
    rpc_.PrepareCallAsync(
        sc->ctx, limit, owner,
        [self = shared_from_this(), go = std::move(go)](bool callable) { go(callable ? self->rpc_.Stub() : nullptr); },
        lookupHere);
  }

  // --- sealing ---

  Result<pb::SealedEnvelope> seal(const cryptobox::Key& serverKey, const google::protobuf::Message& msg) {
    auto sealed = cryptobox::EncryptMessage(serverKey, key_, msg);
    if (!sealed) return Fail(sealed.error());
    pb::SealedEnvelope env;
    env.set_sender_key(publicKeyText_);
    env.set_ciphertext(std::move(*sealed));
    return env;
  }

  Result<void> open(const cryptobox::Key& serverKey, const pb::SealedEnvelope& env, google::protobuf::Message& out) {
    return cryptobox::DecryptMessage(serverKey, key_, env.ciphertext(), out);
  }

  // --- listener ---

  void setListener(ConnStateNotifier* l) { listener_.Set(l); }
  void notifyConnected() {
    listener_.Tell([](ConnStateNotifier& n) { n.MarkManagementConnected(); });
  }
  void notifyDisconnected(const Error& err) {
    listener_.Tell([&](ConnStateNotifier& n) { n.MarkManagementDisconnected(err); });
  }

  // --- operations ---

  void getServerPublicKey(const Context& caller, Executor& owner, bool lookupHere, Completion<cryptobox::Key> done) {
    auto sc = scopeOf(caller);
    prepare(sc, timings_.publicKeyTimeout, owner, lookupHere,
            [self = shared_from_this(), sc, &owner, done = std::move(done)](std::shared_ptr<Stub> s) mutable {
              if (!s) return done(Fail(std::string(kNotConnected)));
              auto u = std::make_shared<Unary<pb::Empty, pb::PublicKeyResponse>>(self->timings_.publicKeyTimeout,
                                                                                 &self->ctx_, sc->ctx);
              self->startUnary<pb::Empty, pb::PublicKeyResponse>(
                  *s, &AsyncApi::GetPublicKey, std::move(u), owner,
                  [sc, done = std::move(done)](const grpc::Status& st, pb::PublicKeyResponse& resp) {
                    if (!st.ok()) {
                      logging::Error("could not fetch the control plane public key: {}", grpcstatus::ErrorOf(st));
                      return done(Fail("the control plane did not hand out its public key"));
                    }
                    done(cryptobox::ParseKey(resp.server_key()));
                  });
            });
  }

  // The health probe: a connecting or closed channel counts as healthy, a
  // failing one not; a ready or idle one (dialed anew) asks the server for
  // its key within the key's timeout.
  void healthCheck(const Context& caller, Executor& owner, std::function<void(bool)> done) {
    const grpc_connectivity_state st = rpc_.State();
    if (st == GRPC_CHANNEL_CONNECTING || st == GRPC_CHANNEL_SHUTDOWN || st == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      const bool ok = st != GRPC_CHANNEL_TRANSIENT_FAILURE;
      return owner.Post([done = std::move(done), ok] { done(ok); });
    }
    auto sc = scopeOf(caller);
    prepare(sc, timings_.publicKeyTimeout, owner, false,
            [self = shared_from_this(), sc, &owner, done = std::move(done)](std::shared_ptr<Stub> s) mutable {
              if (!s) {
                const grpc_connectivity_state now = self->rpc_.State();
                return done(now == GRPC_CHANNEL_CONNECTING || now == GRPC_CHANNEL_SHUTDOWN);
              }
              auto probe = std::make_shared<Unary<pb::Empty, pb::PublicKeyResponse>>(self->timings_.publicKeyTimeout,
                                                                                     &self->ctx_, sc->ctx);
              self->startUnary<pb::Empty, pb::PublicKeyResponse>(
                  *s, &AsyncApi::GetPublicKey, std::move(probe), owner,
                  [sc, done = std::move(done)](const grpc::Status& rs, pb::PublicKeyResponse&) {
                    if (!rs.ok()) {
                      logging::Debug("control plane did not answer the health probe: {}", grpcstatus::ErrorOf(rs));
                      return done(false);
                    }
                    done(true);
                  });
            });
  }

  // Login and registration: tries under the dial back-off, each with a
  // fresh deadline and no metadata of a context but the ID token; only a
  // cancelled try is tried again. The waits are timers of the client's
  // clock; the end of the scope ends a try or a wait at once.
  void login(const Context& caller, const pb::AuthenticateRequest& req, std::string idToken,
             const cryptobox::Key& serverKey, Executor& owner, bool lookupHere,
             Completion<pb::AuthenticateResponse> done) {
    auto sc = scopeOf(caller);
    prepare(sc, timings_.loginTryTimeout, owner, lookupHere,
            [self = shared_from_this(), sc, req, idToken = std::move(idToken), serverKey, &owner,
             done = std::move(done)](std::shared_ptr<Stub> s) mutable {
              if (!s) return done(Fail(std::string(kNotConnected)));
              self->loginTries(sc, std::move(s), req, std::move(idToken), serverKey, owner, std::move(done));
            });
  }

  void loginTries(const std::shared_ptr<Scope>& sc, std::shared_ptr<Stub> s, const pb::AuthenticateRequest& req,
                  std::string idToken, const cryptobox::Key& serverKey, Executor& owner,
                  Completion<pb::AuthenticateResponse> done) {
    if (!idToken.empty() && !IsSendableMetadata(kIDTokenKey, idToken)) {
      Error err("the ID token holds characters that call metadata cannot carry");
      logging::Error("control plane login failed: {}", err);
      return done(Fail(err));
    }
    auto env = seal(serverKey, req);
    if (!env) {
      logging::Error("could not encrypt the request: {}", env.error());
      return done(Fail(env.error()));
    }
    auto request = std::make_shared<const pb::SealedEnvelope>(std::move(*env));
    auto answer = std::make_shared<pb::SealedEnvelope>();
    // The loop holds itself until it has ended.
    (void)RetryLoop::Start(
        sc->ctx, timings_.dialBackoff, clock_,
        [self = shared_from_this(), s = std::move(s), request, answer, idToken = std::move(idToken), &owner](
            const Context& lctx, ExponentialBackoff&, RetryLoop::Finished finished) {
          auto u = std::make_shared<Unary<pb::SealedEnvelope, pb::SealedEnvelope>>(self->timings_.loginTryTimeout,
                                                                                   nullptr, lctx);
          if (!idToken.empty()) u->call.cc.AddMetadata(kIDTokenKey, idToken);
          u->request = *request;
          self->startUnary<pb::SealedEnvelope, pb::SealedEnvelope>(
              *s, &AsyncApi::Authenticate, std::move(u), owner,
              [answer, finished = std::move(finished)](const grpc::Status& st, pb::SealedEnvelope& got) {
                if (st.ok()) {
                  *answer = std::move(got);
                  return finished({});
                }
                Error err = grpcstatus::ErrorOf(st);
                if (st.error_code() == grpc::StatusCode::CANCELLED) return finished(Fail(err));
                finished(Fail(Permanent(err)));
              });
        },
        owner,
        [self = shared_from_this(), sc, answer, serverKey, done = std::move(done)](Result<void> r) {
          done(self->loginAnswer(r, *answer, serverKey));
        });
  }

  Result<pb::AuthenticateResponse> loginAnswer(const Result<void>& r, const pb::SealedEnvelope& answer,
                                               const cryptobox::Key& serverKey) {
    if (!r) {
      // PermissionDenied is an answer the caller acts on: a device to
      // register (every first sign-in), a sign-in needed, or a rejection.
      if (RpcCodeOf(r.error()) == RpcCode::PermissionDenied) {
        logging::Info("control plane login refused: {}", r.error());
      } else {
        logging::Error("control plane login failed: {}", r.error());
      }
      return Fail(r.error());
    }
    pb::AuthenticateResponse resp;
    if (auto o = open(serverKey, answer, resp); !o) {
      logging::Error("could not decrypt the login reply: {}", o.error());
      return Fail(o.error());
    }
    if (auto c = CheckLoginReply(resp); !c) {
      logging::Error("the control plane login reply is incomplete: {}", c.error());
      return Fail(c.error());
    }
    return resp;
  }

  // A sealed one-off call: the redial within `prepareLimit` (`notConnected`
  // when no call can go out), the request sealed to `serverKey`, the call
  // bounded by `timeout`, the scope and, when `onClientContext`, the
  // client's context, whose metadata it then carries. `done` gets the
  // answer as sent (a failed call: its status as an error).
  struct SealedCall {
    Duration prepareLimit{0};
    std::string notConnected{kNotConnected};
    Duration timeout{0};
    bool onClientContext = true;
    bool logSealing = false;
  };
  template <typename Answer>
  void sealedCall(const std::shared_ptr<Scope>& sc, const cryptobox::Key& serverKey,
                  const google::protobuf::Message& req, const SealedCall& how,
                  AsyncMethod<pb::SealedEnvelope, Answer> method, Executor& owner, bool lookupHere,
                  Completion<Answer> done) {
    // Sealed now: the request need not outlive this call.
    auto env = std::make_shared<Result<pb::SealedEnvelope>>(seal(serverKey, req));
    prepare(sc, how.prepareLimit, owner, lookupHere,
            [self = shared_from_this(), sc, env, how, method, &owner, done = std::move(done)](
                std::shared_ptr<Stub> s) mutable {
              if (!s) return done(Fail(how.notConnected));
              if (!*env) {
                if (how.logSealing) logging::Error("could not encrypt the request: {}", env->error());
                return done(Fail(env->error()));
              }
              auto u = std::make_shared<Unary<pb::SealedEnvelope, Answer>>(
                  how.timeout, how.onClientContext ? &self->ctx_ : nullptr, sc->ctx);
              u->request = std::move(**env);
              self->startUnary<pb::SealedEnvelope, Answer>(
                  *s, method, std::move(u), owner, [sc, done = std::move(done)](const grpc::Status& st, Answer& a) {
                    if (!st.ok()) return done(Fail(grpcstatus::ErrorOf(st)));
                    done(std::move(a));
                  });
            });
  }

  // Opens a sealed answer into `Resp`; `openFailure` maps the failure to
  // open it (none: as it is).
  template <typename Resp>
  Completion<pb::SealedEnvelope> opening(const cryptobox::Key& serverKey, Completion<Resp> done,
                                         std::function<Error(const Error&)> openFailure = nullptr) {
    return [self = shared_from_this(), serverKey, done = std::move(done),
            openFailure = std::move(openFailure)](Result<pb::SealedEnvelope> answer) {
      if (!answer) return done(Fail(answer.error()));
      Resp resp;
      if (auto o = self->open(serverKey, *answer, resp); !o) {
        return done(Fail(openFailure ? openFailure(o.error()) : o.error()));
      }
      done(std::move(resp));
    };
  }

  // A call of the client's waited for on the calling thread, which also
  // runs its name lookup and its completions: the blocking forms, for
  // threads that may block.
  template <typename T>
  Result<T> await(const std::function<void(Executor&, Completion<T>)>& start) {
    return AwaitCompletionHere<Result<T>>(start);
  }

  // The sealed one-off calls; `lookupHere` as prepare's.
  void listMyTenants(const Context& caller, const cryptobox::Key& serverKey, std::string_view identityToken,
                     Executor& owner, bool lookupHere, Completion<std::vector<Tenant>> done);
  void getDeviceAuthorizationFlow(const Context& caller, const cryptobox::Key& serverKey, Executor& owner,
                                  bool lookupHere, Completion<pb::DeviceCodeConfig> done);
  void getPKCEAuthorizationFlow(const Context& caller, const cryptobox::Key& serverKey, Executor& owner,
                                bool lookupHere, Completion<pb::BrowserLoginConfig> done);
  void syncMeta(const Context& caller, const SystemInfo* info, Executor& owner, bool lookupHere,
                Completion<void> done);
  void deregister(const Context& caller, const cryptobox::Key& serverKey, bool dryRun, Executor& owner,
                  bool lookupHere, Completion<pb::DeregisterResponse> done);
  void setApprovalNote(const Context& caller, const cryptobox::Key& serverKey, std::string_view note, Executor& owner,
                       bool lookupHere, Completion<std::string> done);

  // Opens the update stream on `cc`. The stream counts as open once the
  // server answered with headers, or said nothing for subscribeAnswerWait
  // (a server need not send headers before its first update; a refusal is
  // answered at once). Failures are logged; PermissionDenied is permanent.
  Result<void> openStream(const cryptobox::Key& serverKey, const SystemInfo* info, grpc::ClientContext& cc,
                          UpdateStream& reader) {
    pb::DeviceStateRequest req;
    if (info != nullptr) *req.mutable_device_info() = info->PeerSystemMeta();
    auto env = seal(serverKey, req);
    if (!env) {
      logging::Error("sync request encryption failed: {}", env.error());
      return Fail(env.error());
    }
    auto s = rpc_.Stub();
    if (!s) return Fail(Permanent(Error("the control plane channel is closed for good")));
    reader.Start([&](UpdateStream* r) { s->async()->Subscribe(&cc, &*env, r); });
    if (reader.AwaitOpen(timings_.subscribeAnswerWait).value_or(true)) return {};
    Error err = grpcstatus::ErrorOf(reader.Finish());
    logging::Debug("could not open the control plane sync stream: {}", err);
    if (RpcCodeOf(err) == RpcCode::PermissionDenied) return Fail(Permanent(err));
    return Fail(err);
  }

  // Close cancels the calls in flight.
  void track(grpc::ClientContext* cc, bool add) {
    std::lock_guard l(callsMu_);
    if (add) {
      calls_.insert(cc);
      if (rpc_.Closed()) cc->TryCancel();
    } else {
      calls_.erase(cc);
    }
  }

  // --- the update stream ---
  //
  // A sync is a RetryLoop under the stream back-off. Each attempt is a chain
  // on syncStrand_: a redial when the connection is gone (its lookup on the
  // blocking pool), the server's key (an asynchronous call), the Subscribe
  // call, its answer or subscribeAnswerWait (a timer), and the end of the
  // call; the updates go to the owner's executor one at a time. No thread
  // waits for the stream.

  void startSync(const Context& ctx, std::shared_ptr<const SystemInfo> info, Executor& owner, UpdateHandler handler,
                 std::function<void(Result<void>)> done) {
    auto shared = std::make_shared<UpdateHandler>(std::move(handler));
    syncs_.Start(
        ctx, timings_.streamBackoff, clock_,
        [this, info, shared, &owner](const Context& lctx, ExponentialBackoff&, RetryLoop::Finished finished) {
          syncAttempt(lctx, info, owner, shared, std::move(finished));
        },
        owner, [done = std::move(done)](Result<void> r) {
          if (!r) logging::Warn("control plane error cannot be retried, leaving the reconnect loop: {}", r.error());
          done(r);
        });
  }

  using AsyncUpdates = grpcdial::AsyncServerStream<pb::SealedEnvelope>;

  // One stream attempt, from the redial to the end of the stream.
  struct SyncRun {
    Context ctx = Context::Background();  // the loop's
    std::shared_ptr<const SystemInfo> info;
    Executor* owner = nullptr;
    std::shared_ptr<UpdateHandler> handler;
    RetryLoop::Finished finished;
    cryptobox::Key serverKey{};
    Context streamCtx = Context::Background();
    CancelFunc cancelStream;
    // The calls hold these until their end was posted.
    std::unique_ptr<Call> keyCall;
    pb::PublicKeyResponse keyResp;
    pb::SealedEnvelope request;
    std::unique_ptr<grpc::ClientContext> cc;
    std::shared_ptr<AsyncUpdates> reader;
    DoneRegistration cancelOnDone;
    Timer answerWait;  // on syncStrand_
    bool up = false;   // on syncStrand_
    bool refused = false;  // on syncStrand_
    std::mutex mu;
    std::optional<Error> broken;  // under mu: an update that could not be opened
  };

  void syncAttempt(const Context& ctx, std::shared_ptr<const SystemInfo> info, Executor& owner,
                   std::shared_ptr<UpdateHandler> handler, RetryLoop::Finished finished) {
    logging::Debug("sync starts with the control plane link in state {}",
                   grpcstatus::ConnectivityStateName(rpc_.State()));
    auto run = std::make_shared<SyncRun>();
    run->ctx = ctx;
    run->info = std::move(info);
    run->owner = &owner;
    run->handler = std::move(handler);
    run->finished = std::move(finished);
    // A lost connection is dialed anew, resolved and hooked like the first:
    // a name lookup and a connect, bounded by the dial timeout and ctx. A
    // channel still connecting is given until its next state change.
    rpc_.ReconnectAsync(run->ctx, syncStrand_, [this, run](grpcdial::LinkCore::Reconnected rc) {
      if (rc.seen == GRPC_CHANNEL_CONNECTING) {
        return rpc_.AwaitStateChange(run->ctx, rc.seen, syncStrand_, [this, run, rc] { redialed(run, rc, false); });
      }
      if (rc.seen == GRPC_CHANNEL_SHUTDOWN || rc.err) return redialed(run, rc, false);
      // The key's call dials anew too when the connection is gone.
      rpc_.PrepareCallAsync(ctx_, timings_.publicKeyTimeout, syncStrand_,
                            [this, run, rc](bool callable) { redialed(run, rc, callable); });
    });
  }

  // On syncStrand_.
  void redialed(const std::shared_ptr<SyncRun>& run, const grpcdial::LinkCore::Reconnected& rc, bool callable) {
    const grpc_connectivity_state st = rc.seen;
    const std::optional<Error>& redialErr = rc.err;
    if (st == GRPC_CHANNEL_SHUTDOWN) {
      return run->finished(Fail(Permanent(Error("the control plane channel is closed for good"))));
    }
    if (st == GRPC_CHANNEL_CONNECTING || redialErr) {
      if (redialErr) logging::Debug("could not dial the control plane again: {}", *redialErr);
      return run->finished(
          Fail(fmt::format("the control plane channel is {} and not ready yet", grpcstatus::ConnectivityStateName(st))));
    }
    auto s = callable ? rpc_.Stub() : nullptr;
    if (!s) {
      const Error err{std::string(kNotConnected)};
      logging::Debug("could not get the control plane public key: {}", err);
      return run->finished(Fail(err));
    }
    run->keyCall = std::make_unique<Call>(timings_.publicKeyTimeout, &ctx_);
    s->async()->GetPublicKey(&run->keyCall->cc, &kEmpty, &run->keyResp, [this, run](grpc::Status st) {
      syncStrand_.Post([this, run, st] { gotKey(run, st); });
    });
  }

  // On syncStrand_: the answer of the key's call.
  void gotKey(const std::shared_ptr<SyncRun>& run, const grpc::Status& st) {
    run->keyCall.reset();
    Result<cryptobox::Key> key = Fail("the control plane did not hand out its public key");
    if (!st.ok()) {
      logging::Error("could not fetch the control plane public key: {}", grpcstatus::ErrorOf(st));
    } else {
      key = cryptobox::ParseKey(run->keyResp.server_key());
    }
    if (!key) {
      logging::Debug("could not get the control plane public key: {}", key.error());
      return run->finished(Fail(key.error()));
    }
    run->serverKey = *key;
    subscribe(run);
  }

  // Opens the update stream. It counts as open once the server answered
  // with headers, or said nothing for subscribeAnswerWait (a server need
  // not send headers before its first update; a refusal is answered at
  // once). Failures are logged; PermissionDenied is permanent.
  void subscribe(const std::shared_ptr<SyncRun>& run) {
    pb::DeviceStateRequest req;
    if (run->info) *req.mutable_device_info() = run->info->PeerSystemMeta();
    auto env = seal(run->serverKey, req);
    if (!env) {
      logging::Error("sync request encryption failed: {}", env.error());
      return run->finished(Fail(env.error()));
    }
    auto s = rpc_.Stub();
    if (!s) return run->finished(Fail(Permanent(Error("the control plane channel is closed for good"))));
    run->request = std::move(*env);
    auto sc = Context::WithCancel(run->ctx);
    run->streamCtx = sc.ctx;
    run->cancelStream = sc.cancel;
    run->cc = std::make_unique<grpc::ClientContext>();
    grpcdial::AddOutgoingMetadata(*run->cc, run->streamCtx);
    track(run->cc.get(), true);
    run->reader = AsyncUpdates::New();
    AsyncUpdates::Events ev;
    ev.control = &syncStrand_;
    ev.deliver = run->owner;
    ev.opened = [this, run](bool ok) {
      if (ok) return streamUp(run);
      // Refused, or the call ended first: ended() says why.
      run->refused = true;
      run->answerWait.Stop();
      run->cc->TryCancel();
      run->reader->Stop();
    };
    ev.message = [this, run](pb::SealedEnvelope env) { deliver(run, env); };
    ev.ended = [this, run](const grpc::Status& st) { ended(run, st); };
    run->reader->Start([&](AsyncUpdates* r) { s->async()->Subscribe(run->cc.get(), &run->request, r); },
                       std::move(ev));
    run->cancelOnDone = run->streamCtx.OnDone([cc = run->cc.get(), reader = run->reader.get()] {
      cc->TryCancel();
      reader->Stop();
    });
    run->answerWait = clock_.PostAfter(timings_.subscribeAnswerWait, syncStrand_, [this, run] { streamUp(run); });
  }

  // On syncStrand_: once, when the stream counts as open.
  void streamUp(const std::shared_ptr<SyncRun>& run) {
    run->answerWait.Stop();
    if (run->up || run->refused || !run->finished) return;
    run->up = true;
    logging::Info("control plane sync stream is up");
    notifyConnected();
    run->reader->ReadNext();
  }

  // On the owner's executor, one update at a time.
  void deliver(const std::shared_ptr<SyncRun>& run, const pb::SealedEnvelope& msg) {
    logging::Debug("received a sync message from the control plane");
    pb::DeviceStateUpdate update;
    if (auto o = open(run->serverKey, msg, update); !o) {
      logging::Error("could not decrypt a sync message from the control plane: {}", o.error());
      {
        std::lock_guard l(run->mu);
        run->broken = o.error();
      }
      run->cc->TryCancel();
      run->reader->Stop();
      return;
    }
    if (auto h = (*run->handler)(update); !h) {
      logging::Error("could not apply a sync message from the control plane: {}", h.error());
    }
  }

  // On syncStrand_: the call's end, the last event of an attempt.
  void ended(const std::shared_ptr<SyncRun>& run, const grpc::Status& st) {
    run->answerWait.Stop();
    const bool cancelledHere = run->streamCtx.Done();
    run->cancelStream();
    run->cancelOnDone.Release();
    track(run->cc.get(), false);
    auto finished = std::move(run->finished);
    // The call has let go of the stream; its callbacks hold the run.
    const auto reader = std::move(run->reader);
    if (!run->up) {
      Error err = grpcstatus::ErrorOf(st);
      logging::Debug("could not open the control plane sync stream: {}", err);
      if (RpcCodeOf(err) == RpcCode::PermissionDenied) return finished(Fail(Permanent(err)));
      return finished(Fail(err));
    }
    std::optional<Error> broken;
    {
      std::lock_guard l(run->mu);
      broken = run->broken;
    }
    Error err("control plane sync stream ended");
    if (broken) {
      err = *broken;
    } else if (st.ok()) {
      err = Error("EOF");
      logging::Debug("control plane closed the sync stream: {}", err);
    } else {
      err = grpcstatus::ErrorOf(st);
      logging::Debug("sync stream with the control plane ended: {}", err);
    }

    notifyDisconnected(err);
    const RpcCode code = RpcCodeOf(err);
    if (code == RpcCode::Canceled && cancelledHere) {
      logging::Debug("the control plane stream context was cancelled, so we are shutting down");
      return finished({});
    }
    if (code == RpcCode::Canceled) {
      logging::Warn("the control plane closed the sync stream, retrying: {}", err);
      return finished(Fail(err));
    }
    if (code == RpcCode::PermissionDenied) return finished(Fail(Permanent(err)));
    logging::Warn("lost the control plane, reconnecting in the background: {}", err);
    finished(Fail(err));
  }

  const cryptobox::Key key_;
  const std::string publicKeyText_;
  const Context ctx_;
  // Ends when the client closes: every one-off call's scope ends with it.
  const Context::WithCancelResult closing_ = Context::WithCancel(Context::Background());
  grpcdial::Link<pb::ControlService> rpc_;
  const Timings timings_;
  Clock& clock_;

  std::mutex callsMu_;
  std::set<grpc::ClientContext*> calls_;

  // IsHealthy's probe: its last outcome (healthy until one fails) and
  // whether one is in flight.
  std::atomic<bool> probedHealthy_{true};
  std::atomic<bool> probing_{false};

  grpcdial::ListenerSlot<ConnStateNotifier> listener_;

  // Syncs in progress; each ends before the client does.
  RetryLoops syncs_;
  // Declared last: closed first, once no sync is left to post to it.
  Strand syncStrand_;
};

// --- GrpcClient -------------------------------------------------------------

GrpcClient::GrpcClient(const Context& ctx, const cryptobox::Key& key, std::unique_ptr<grpcdial::Connection> conn,
                       bool tls, const Timings& timings)
    : impl_(std::make_shared<Impl>(ctx, key, std::move(conn), tls, timings)), publicKeyText_(impl_->publicKeyText_) {}

GrpcClient::~GrpcClient() {
  (void)Close();
  impl_->syncs_.StopAll();
}

Result<std::unique_ptr<GrpcClient>> GrpcClient::New(const Context& ctx, std::string_view address, bool tls,
                                                    const cryptobox::Key& privateKey, const Timings& timings) {
  Clock& clock = timings.clock != nullptr ? *timings.clock : SystemClock::Get();
  auto conn =
      grpcdial::DialWithBackoff(ctx, address, tls, timings.dial, timings.dialBackoff, clock,
                                [](const Error& err) { logging::Info("control plane dial attempt failed: {}", err); });
  if (!conn) {
    // Expected while the server is unreachable (none set yet, no network):
    // the caller retries, and the connect loop keeps the error for info.
    logging::Warn("could not dial the control plane: {}", conn.error());
    return Fail(conn.error());
  }
  return std::unique_ptr<GrpcClient>(new GrpcClient(ctx, privateKey, std::move(*conn), tls, timings));
}

void GrpcClient::StartNew(const Context& ctx, std::string address, bool tls, const cryptobox::Key& privateKey,
                          const Timings& timings, Executor& owner, Completion<std::unique_ptr<GrpcClient>> done) {
  Clock& clock = timings.clock != nullptr ? *timings.clock : SystemClock::Get();
  // The connection of the try that succeeded, on `owner`.
  auto conn = std::make_shared<std::unique_ptr<grpcdial::Connection>>();
  // The loop holds itself until it has ended.
  (void)RetryLoop::Start(
      ctx, timings.dialBackoff, clock,
      [address = std::move(address), tls, dial = timings.dial, conn, &owner](
          const Context& lctx, ExponentialBackoff&, RetryLoop::Finished finished) {
        grpcdial::ConnectAsync(address, tls, dial, lctx, owner,
                               [conn, finished](Result<std::unique_ptr<grpcdial::Connection>> c) {
                                 if (!c) {
                                   logging::Info("control plane dial attempt failed: {}", c.error());
                                   return finished(Fail(c.error()));
                                 }
                                 *conn = std::move(*c);
                                 finished({});
                               });
      },
      owner,
      [ctx, tls, privateKey, timings, conn, done = std::move(done)](Result<void> r) {
        if (!r) {
          // As New: the caller retries, and the connect loop keeps the error.
          logging::Warn("could not dial the control plane: {}", r.error());
          return done(Fail(r.error()));
        }
        done(std::unique_ptr<GrpcClient>(new GrpcClient(ctx, privateKey, std::move(*conn), tls, timings)));
      });
}

Result<void> GrpcClient::Close() {
  return impl_->close();
}

void GrpcClient::SetConnStateListener(ConnStateNotifier* listener) {
  impl_->setListener(listener);
}

Result<cryptobox::Key> GrpcClient::GetServerPublicKey() {
  return impl_->await<cryptobox::Key>(
      [&](Executor& here, Completion<cryptobox::Key> done) { impl_->getServerPublicKey(impl_->ctx_, here, true, std::move(done)); });
}

void GrpcClient::StartGetServerPublicKey(const Context& ctx, Executor& owner, Completion<cryptobox::Key> done) {
  impl_->getServerPublicKey(ctx, owner, false, std::move(done));
}

namespace {

pb::AuthenticateRequest AuthRequest(const std::string& publicKeyText, const SystemInfo* info, std::string_view sshKey,
                                    const netmap::List& dnsLabels) {
  pb::AuthenticateRequest req;
  req.mutable_device_keys()->set_ssh_key(std::string(sshKey));
  // The key's Base64 text, not its raw bytes.
  req.mutable_device_keys()->set_tunnel_key(publicKeyText);
  if (info != nullptr) *req.mutable_device_info() = info->PeerSystemMeta();
  for (const std::string& d : dnsLabels.ToPunycodeList()) req.add_dns_aliases(d);
  return req;
}

pb::AuthenticateRequest RegisterRequest(const std::string& publicKeyText, std::string_view enrollmentKey,
                                        std::string_view identityToken, const SystemInfo* info, std::string_view sshKey,
                                        const netmap::List& dnsLabels, std::string_view tenantID,
                                        std::string_view approvalNote) {
  pb::AuthenticateRequest req = AuthRequest(publicKeyText, info, sshKey, dnsLabels);
  req.set_enrollment_key(std::string(enrollmentKey));
  req.set_identity_token(std::string(identityToken));
  req.set_tenant_id(std::string(tenantID));
  req.set_approval_note(std::string(approvalNote));
  return req;
}

}  // namespace

Result<pb::AuthenticateResponse> GrpcClient::Login(const cryptobox::Key& serverKey, const SystemInfo* info,
                                                   std::string_view sshKey, const netmap::List& dnsLabels) {
  const pb::AuthenticateRequest req = AuthRequest(publicKeyText_, info, sshKey, dnsLabels);
  return impl_->await<pb::AuthenticateResponse>([&](Executor& here, Completion<pb::AuthenticateResponse> done) {
    impl_->login(impl_->ctx_, req, "", serverKey, here, true, std::move(done));
  });
}

void GrpcClient::StartLogin(const Context& ctx, const cryptobox::Key& serverKey, const SystemInfo* info,
                            std::string_view sshKey, const netmap::List& dnsLabels, Executor& owner,
                            Completion<pb::AuthenticateResponse> done) {
  impl_->login(ctx, AuthRequest(publicKeyText_, info, sshKey, dnsLabels), "", serverKey, owner, false,
               std::move(done));
}

Result<pb::AuthenticateResponse> GrpcClient::Register(const cryptobox::Key& serverKey, std::string_view enrollmentKey,
                                                      std::string_view identityToken, std::string_view idToken,
                                                      const SystemInfo* info, std::string_view sshKey,
                                                      const netmap::List& dnsLabels, std::string_view tenantID,
                                                      std::string_view approvalNote) {
  const pb::AuthenticateRequest req =
      RegisterRequest(publicKeyText_, enrollmentKey, identityToken, info, sshKey, dnsLabels, tenantID, approvalNote);
  return impl_->await<pb::AuthenticateResponse>([&](Executor& here, Completion<pb::AuthenticateResponse> done) {
    impl_->login(impl_->ctx_, req, std::string(idToken), serverKey, here, true, std::move(done));
  });
}

void GrpcClient::StartRegister(const Context& ctx, const cryptobox::Key& serverKey, std::string_view enrollmentKey,
                               std::string_view identityToken, std::string_view idToken, const SystemInfo* info,
                               std::string_view sshKey, const netmap::List& dnsLabels, std::string_view tenantID,
                               std::string_view approvalNote, Executor& owner,
                               Completion<pb::AuthenticateResponse> done) {
  impl_->login(ctx,
               RegisterRequest(publicKeyText_, enrollmentKey, identityToken, info, sshKey, dnsLabels, tenantID,
                               approvalNote),
               std::string(idToken), serverKey, owner, false, std::move(done));
}

void GrpcClient::Impl::listMyTenants(const Context& caller, const cryptobox::Key& serverKey,
                                     std::string_view identityToken, Executor& owner, bool lookupHere,
                                     Completion<std::vector<Tenant>> done) {
  pb::ListMyTenantsRequest req;
  req.set_identity_token(std::string(identityToken));
  SealedCall how{timings_.callTimeout, std::string(kNotConnected), timings_.callTimeout, false, false};
  auto listed = [done = std::move(done)](Result<pb::ListMyTenantsResponse> resp) {
    if (!resp) return done(Fail(resp.error()));
    std::vector<Tenant> out;
    for (const auto& t : resp->tenants())
      out.push_back(Tenant{t.tenant_id(), t.name(), static_cast<TenantStatus>(t.status())});
    done(std::move(out));
  };
  sealedCall<pb::SealedEnvelope>(scopeOf(caller), serverKey, req, how, &AsyncApi::ListTenants, owner, lookupHere,
                                 opening<pb::ListMyTenantsResponse>(serverKey, std::move(listed)));
}

Result<std::vector<Tenant>> GrpcClient::ListMyTenants(const cryptobox::Key& serverKey, std::string_view identityToken) {
  return impl_->await<std::vector<Tenant>>([&](Executor& here, Completion<std::vector<Tenant>> done) {
    impl_->listMyTenants(impl_->ctx_, serverKey, identityToken, here, true, std::move(done));
  });
}

void GrpcClient::StartListMyTenants(const Context& ctx, const cryptobox::Key& serverKey, std::string_view identityToken,
                                    Executor& owner, Completion<std::vector<Tenant>> done) {
  impl_->listMyTenants(ctx, serverKey, identityToken, owner, false, std::move(done));
}

namespace {

// The settings of a sign-in flow that do not open: logged, and wrapped.
std::function<Error(const Error&)> SignInSettingsNotOpened(std::string_view what) {
  return [what = std::string(what)](const Error& e) {
    Error err = Error::Wrapping(fmt::format("could not decrypt the {} sign-in settings: {}", what, e), e);
    logging::Error("{}", err);
    return err;
  };
}

}  // namespace

void GrpcClient::Impl::getDeviceAuthorizationFlow(const Context& caller, const cryptobox::Key& serverKey,
                                                  Executor& owner, bool lookupHere,
                                                  Completion<pb::DeviceCodeConfig> done) {
  SealedCall how{timings_.signInSettingsTimeout,
                 "cannot fetch the device-code sign-in settings: not connected to the control plane",
                 timings_.signInSettingsTimeout, true, false};
  sealedCall<pb::SealedEnvelope>(
      scopeOf(caller), serverKey, pb::DeviceCodeConfigRequest(), how, &AsyncApi::GetDeviceCodeConfig, owner,
      lookupHere, opening<pb::DeviceCodeConfig>(serverKey, std::move(done), SignInSettingsNotOpened("device-code")));
}

Result<pb::DeviceCodeConfig> GrpcClient::GetDeviceAuthorizationFlow(const cryptobox::Key& serverKey) {
  return impl_->await<pb::DeviceCodeConfig>([&](Executor& here, Completion<pb::DeviceCodeConfig> done) {
    impl_->getDeviceAuthorizationFlow(impl_->ctx_, serverKey, here, true, std::move(done));
  });
}

void GrpcClient::StartGetDeviceAuthorizationFlow(const Context& ctx, const cryptobox::Key& serverKey, Executor& owner,
                                                 Completion<pb::DeviceCodeConfig> done) {
  impl_->getDeviceAuthorizationFlow(ctx, serverKey, owner, false, std::move(done));
}

void GrpcClient::Impl::getPKCEAuthorizationFlow(const Context& caller, const cryptobox::Key& serverKey,
                                                Executor& owner, bool lookupHere,
                                                Completion<pb::BrowserLoginConfig> done) {
  SealedCall how{timings_.signInSettingsTimeout,
                 "cannot fetch the browser sign-in settings: not connected to the control plane",
                 timings_.signInSettingsTimeout, true, false};
  sealedCall<pb::SealedEnvelope>(
      scopeOf(caller), serverKey, pb::BrowserLoginConfigRequest(), how, &AsyncApi::GetBrowserLoginConfig, owner,
      lookupHere, opening<pb::BrowserLoginConfig>(serverKey, std::move(done), SignInSettingsNotOpened("browser")));
}

Result<pb::BrowserLoginConfig> GrpcClient::GetPKCEAuthorizationFlow(const cryptobox::Key& serverKey) {
  return impl_->await<pb::BrowserLoginConfig>([&](Executor& here, Completion<pb::BrowserLoginConfig> done) {
    impl_->getPKCEAuthorizationFlow(impl_->ctx_, serverKey, here, true, std::move(done));
  });
}

void GrpcClient::StartGetPKCEAuthorizationFlow(const Context& ctx, const cryptobox::Key& serverKey, Executor& owner,
                                               Completion<pb::BrowserLoginConfig> done) {
  impl_->getPKCEAuthorizationFlow(ctx, serverKey, owner, false, std::move(done));
}

void GrpcClient::Impl::syncMeta(const Context& caller, const SystemInfo* info, Executor& owner, bool lookupHere,
                                Completion<void> done) {
  auto req = std::make_shared<pb::UpdateDeviceInfoRequest>();
  if (info != nullptr) *req->mutable_device_info() = info->PeerSystemMeta();
  auto sc = scopeOf(caller);
  getServerPublicKey(
      sc->ctx, owner, lookupHere,
      [self = shared_from_this(), sc, req, &owner, lookupHere, done = std::move(done)](Result<cryptobox::Key> key) {
        if (!key) {
          logging::Debug("could not get the control plane public key: {}", key.error());
          return done(Fail(key.error()));
        }
        SealedCall how{self->timings_.callTimeout, std::string(kNotConnected), self->timings_.callTimeout, true, true};
        self->sealedCall<pb::Empty>(sc, *key, *req, how, &AsyncApi::UpdateDeviceInfo, owner, lookupHere,
                                    [done](Result<pb::Empty> r) {
                                      if (!r) return done(Fail(r.error()));
                                      done({});
                                    });
      });
}

Result<void> GrpcClient::SyncMeta(const SystemInfo* info) {
  return impl_->await<void>(
      [&](Executor& here, Completion<void> done) { impl_->syncMeta(impl_->ctx_, info, here, true, std::move(done)); });
}

void GrpcClient::StartSyncMeta(const Context& ctx, const SystemInfo* info, Executor& owner, Completion<void> done) {
  impl_->syncMeta(ctx, info, owner, false, std::move(done));
}

void GrpcClient::Impl::deregister(const Context& caller, const cryptobox::Key& serverKey, bool dryRun, Executor& owner,
                                  bool lookupHere, Completion<pb::DeregisterResponse> done) {
  pb::DeregisterRequest req;
  req.set_dry_run(dryRun);
  req.set_purpose("veltrana.control.v1.Deregister");
  SealedCall how{timings_.callTimeout, std::string(kNotConnected), timings_.callTimeout, true, true};
  auto answered = [done = std::move(done)](Result<pb::DeregisterResponse> resp) {
    if (!resp && RpcCodeOf(resp.error()) == RpcCode::Unimplemented && FindRpcStatus(resp.error())) {
      // Both errors stay findable: the sentinel and the call's status.
      Error joined = Error::Gathered({ErrSignOutUnsupported, resp.error()},
                                     fmt::format("{}: {}", ErrSignOutUnsupported, resp.error()));
      return done(Fail(joined));
    }
    done(std::move(resp));
  };
  sealedCall<pb::SealedEnvelope>(scopeOf(caller), serverKey, req, how, &AsyncApi::Deregister, owner, lookupHere,
                                 opening<pb::DeregisterResponse>(serverKey, std::move(answered), [](const Error& e) {
                                   logging::Error("could not decrypt the sign-out reply: {}", e);
                                   return e;
                                 }));
}

Result<pb::DeregisterResponse> GrpcClient::Deregister(const cryptobox::Key& serverKey, bool dryRun) {
  return impl_->await<pb::DeregisterResponse>([&](Executor& here, Completion<pb::DeregisterResponse> done) {
    impl_->deregister(impl_->ctx_, serverKey, dryRun, here, true, std::move(done));
  });
}

void GrpcClient::StartDeregister(const Context& ctx, const cryptobox::Key& serverKey, bool dryRun, Executor& owner,
                                 Completion<pb::DeregisterResponse> done) {
  impl_->deregister(ctx, serverKey, dryRun, owner, false, std::move(done));
}

void GrpcClient::Impl::setApprovalNote(const Context& caller, const cryptobox::Key& serverKey, std::string_view note,
                                       Executor& owner, bool lookupHere, Completion<std::string> done) {
  pb::SetApprovalNoteRequest req;
  req.set_note(std::string(note));
  req.set_purpose("veltrana.control.v1.SetApprovalNote");
  SealedCall how{timings_.callTimeout, std::string(kNotConnected), timings_.callTimeout, true, false};
  auto answered = [done = std::move(done)](Result<pb::SetApprovalNoteResponse> resp) {
    if (!resp) return done(Fail(resp.error()));
    done(resp->note());
  };
  sealedCall<pb::SealedEnvelope>(scopeOf(caller), serverKey, req, how, &AsyncApi::SetApprovalNote, owner, lookupHere,
                                 opening<pb::SetApprovalNoteResponse>(serverKey, std::move(answered)));
}

Result<std::string> GrpcClient::SetApprovalNote(const cryptobox::Key& serverKey, std::string_view note) {
  return impl_->await<std::string>([&](Executor& here, Completion<std::string> done) {
    impl_->setApprovalNote(impl_->ctx_, serverKey, note, here, true, std::move(done));
  });
}

void GrpcClient::StartSetApprovalNote(const Context& ctx, const cryptobox::Key& serverKey, std::string_view note,
                                      Executor& owner, Completion<std::string> done) {
  impl_->setApprovalNote(ctx, serverKey, note, owner, false, std::move(done));
}

Result<void> GrpcClient::Sync(const Context& ctx, const SystemInfo* info, UpdateHandler handler) {
  // Not owned: the caller's, alive while this waits.
  std::shared_ptr<const SystemInfo> view(std::shared_ptr<const SystemInfo>(), info);
  // The handler runs on this thread, as it did when the sync itself blocked.
  return AwaitCompletionHere<Result<void>>([&](Executor& owner, std::function<void(Result<void>)> done) {
    impl_->startSync(ctx, view, owner, std::move(handler), std::move(done));
  });
}

void GrpcClient::StartSync(const Context& ctx, std::shared_ptr<const SystemInfo> info, Executor& owner,
                           UpdateHandler handler, std::function<void(Result<void>)> done) {
  impl_->startSync(ctx, std::move(info), owner, std::move(handler), std::move(done));
}

Result<pb::NetworkSnapshot> GrpcClient::GetNetworkMap(const SystemInfo* info) {
  auto serverKey = GetServerPublicKey();
  if (!serverKey) {
    logging::Debug("could not fetch the control plane public key: {}", serverKey.error());
    return Fail(serverKey.error());
  }
  auto child = Context::WithCancel(impl_->ctx_);
  grpc::ClientContext cc;
  grpcdial::AddOutgoingMetadata(cc, child.ctx);
  DoneRegistration reg = child.ctx.OnDone([&cc] { cc.TryCancel(); });
  UpdateStream reader;
  auto finish = [&] {
    cc.TryCancel();
    (void)reader.Finish();
    child.cancel();
    reg.Release();
  };
  if (auto o = impl_->openStream(*serverKey, info, cc, reader); !o) {
    child.cancel();
    reg.Release();
    return Fail(o.error());
  }
  std::optional<pb::SealedEnvelope> msg = reader.Next();
  if (!msg) {
    grpc::Status st = reader.Finish();
    Error err = st.ok() ? Error("EOF") : grpcstatus::ErrorOf(st);
    if (st.ok()) {
      logging::Debug("control plane closed the sync stream: {}", err);
    } else {
      logging::Debug("sync stream with the control plane ended: {}", err);
    }
    finish();
    return Fail(err);
  }
  pb::DeviceStateUpdate update;
  auto o = impl_->open(*serverKey, *msg, update);
  finish();
  if (!o) {
    logging::Error("could not decrypt a sync message from the control plane: {}", o.error());
    return Fail(o.error());
  }
  if (!update.has_snapshot()) return Fail("the sync message holds no network map");
  return update.snapshot();
}

bool GrpcClient::IsHealthy() {
  const grpc_connectivity_state st = impl_->rpc_.State();
  if (st == GRPC_CHANNEL_CONNECTING || st == GRPC_CHANNEL_SHUTDOWN) return true;
  if (st == GRPC_CHANNEL_TRANSIENT_FAILURE) return false;
  // A ready or idle channel: the last probe's outcome. A new probe starts
  // unless one is in flight; its outcome is the next call's answer.
  if (!impl_->probing_.exchange(true)) {
    impl_->healthCheck(impl_->ctx_, WorkerPool::Shared(), [impl = impl_](bool ok) {
      impl->probedHealthy_.store(ok);
      impl->probing_.store(false);
    });
  }
  return impl_->probedHealthy_.load();
}

void GrpcClient::StartHealthCheck(const Context& ctx, Executor& owner, std::function<void(bool)> done) {
  impl_->healthCheck(ctx, owner, std::move(done));
}

bool IsTenantMFARequired(const std::optional<Error>& err) {
  if (!err) return false;
  auto st = FindRpcStatus(*err);
  if (!st) return err->Message().find(kSecondFactorText) != std::string::npos;
  return st->code == RpcCode::PermissionDenied && st->message.find(kSecondFactorText) != std::string::npos;
}

}  // namespace vl::controllink
