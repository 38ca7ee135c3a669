// The relay link: login, frame handling, heartbeats, teardown; the relayed
// connections and the presence watch of one login.
//
//   Connect ── dial ── Deliver (or start a pump) ── login frame ──▶ relay
//     transport's loop: first frame ──▶ Connect (login reply?) ──▶ the frames
//   a frame: transport ──▶ a Conn's receiver, or its ring (100, drop when
//            full) ──▶ Conn::Read
//            heartbeat ──▶ answer + watchdog; presence ──▶ PresenceWatch
//   ends on: the transport's end (relay gone, watchdog closed the transport,
//   Close, the Connect context closing the transport) or a close frame; then,
//   on the loop, watchdog stopped and presence cleared; on a task, slots
//   released, transport closed, listener posted.
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "agent/relaylink/relaylink.h"
#include "agent/relaylink/transport/transport.h"

namespace vl::relaylink {

namespace rw = relaywire;

inline constexpr size_t kReceiveBufferSize = 8820;
inline constexpr size_t kLoginReplyBufferSize = 8192;
inline constexpr size_t kSlotQueueCapacity = 100;
inline constexpr size_t kWarmBuffers = 8;
// Opens that may wait for one peer at once; each remote offer may start one,
// so further ones are refused rather than queued without bound.
inline constexpr size_t kMaxWaitsPerPeer = 8;
// Over QUIC a presence frame is an unreliable datagram: a watch, or the
// relay's answer to it, may be lost, and the waits for that peer would then
// last until their limit. While a peer is awaited its watch is sent again,
// after 1 s, then at twice the interval before, at most every 4 s. The relay
// answers a repeated watch as the first.
inline constexpr Duration kWatchResendFirst = std::chrono::seconds(1);
inline constexpr Duration kWatchResendMax = std::chrono::seconds(4);
// The login frame and its reply are datagrams too over QUIC: while the reply
// is awaited the same login frame goes again, after 1 s, then at twice the
// interval before, until the reply's limit. A relay answers a login repeated
// by the same device on the same connection with the reply again; one that
// ignores it still answers the first, or the limit ends the login as before.
inline constexpr Duration kLoginResendFirst = std::chrono::seconds(1);

namespace {

// Without a dial of the caller's, a link races QUIC against WebSocket (each
// attempt limited to the race's 30 s), logging in over whichever comes up
// first; a link that must not send its token in clear text leaves plain
// WebSocket out. A blocking dial of the caller's runs on the shared blocking
// pool.
Options withDefaultDial(Options o) {
  if (o.dialAsync) return o;
  if (o.dial) {
    o.dialAsync = [dial = o.dial](const Context& ctx, const std::string& url, Executor& ex,
                                  transport::ConnFunc onConn, std::function<void(Result<void>)> onEnd) {
      auto job = [dial, ctx, url, &ex, onConn, onEnd] {
        auto r = dial(ctx, url);
        auto box = std::make_shared<Result<std::unique_ptr<FrameConn>>>(std::move(r));
        ex.Post([box, onConn, onEnd] {
          if (!*box) return onEnd(Fail(box->error()));
          onConn(std::move(**box));
          onEnd({});
        });
      };
      if (!BlockingPool::Shared().TryPost(job)) ex.Post([onEnd] { onEnd(Fail(ErrPoolFull)); });
    };
    return o;
  }
  Clock* clock = o.clock ? o.clock : &SystemClock::Get();
  const bool clearOK = o.tokenInClear;
  auto quic = std::make_shared<transport::QUICDialer>();
  auto ws = std::make_shared<transport::WSDialer>();
  o.dialAsync = [clock, clearOK, quic, ws](const Context& ctx, const std::string& url, Executor& ex,
                                            transport::ConnFunc onConn, std::function<void(Result<void>)> onEnd) {
    // WebSocket to a "rel://" URL is clear text; QUIC always runs over TLS.
    std::vector<Dialer*> dialers{quic.get()};
    if (clearOK || url.starts_with("rels://")) dialers.push_back(ws.get());
    transport::RaceDial(url, std::move(dialers), transport::RaceTimings{}, *clock)
        .DialEach(ctx, ex, std::move(onConn), std::move(onEnd));
  };
  return o;
}

}  // namespace

namespace detail {

struct Msg {
  wireguard::PooledBuffer buf;
  uint32_t offset = 0;
  uint32_t length = 0;
};

// The link's side of one Conn. The ring has one writer (the read pump) and
// one reader (the Conn's user); both under queueMu.
struct PeerSlot {
  rw::DeviceID peer;
  std::shared_ptr<FrameConn> transport;
  // Runs when the link ends under the open connection; under the link's mu_.
  std::function<void()> onLinkGone;
  std::mutex queueMu;
  std::condition_variable cv;
  std::array<Msg, kSlotQueueCapacity> ring;
  size_t head = 0;
  size_t count = 0;
  bool shut = false;
  std::atomic<bool> released{false};
  std::atomic<uint64_t> dropped{0};
  // Set by Conn::SetReceiver: payloads go to it instead of the ring, and
  // onClosed is posted when the link closes the connection. Under queueMu.
  std::shared_ptr<const PayloadFunc> receiver;
  std::function<void()> onClosed;
  bool closedByLink = false;

  // The receiver, if any; called outside the lock.
  std::shared_ptr<const PayloadFunc> currentReceiver() {
    std::lock_guard l(queueMu);
    return receiver;
  }

  void deliver(Msg&& m) {
    std::lock_guard l(queueMu);
    if (shut || count == ring.size()) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      return;  // m's buffer goes back to the pool
    }
    ring[(head + count) % ring.size()] = std::move(m);
    ++count;
    cv.notify_one();
  }

  // Closed by the link (`notify` set: the receiver's onClosed is posted to
  // it) or by the connection's own Close.
  void release(Executor* notify = nullptr) {
    released = true;
    std::function<void()> closed;
    {
      std::lock_guard l(queueMu);
      if (shut) return;
      shut = true;
      closedByLink = notify != nullptr;
      for (; count > 0; --count) {
        ring[head].buf = {};
        head = (head + 1) % ring.size();
      }
      receiver.reset();
      closed = std::move(onClosed);
      cv.notify_all();
    }
    if (notify && closed) notify->Post(std::move(closed));
  }
};

// Presence of watched peers for one login. Thread-safe; its lock is taken
// after the link's mu_ when both are held, and is never held while calling
// onOffline or a wait's completion. Waits take no thread: a wait ends when
// the relay reports the peer online, its timer or context ends it, or the
// login ends; the completion is posted to the task executor. The waits for
// one peer share one watch on the relay: the first asks for it, later ones
// join it, and the last one to give up withdraws it. The watch and unwatch
// frames are written under the lock (a write never waits), so the relay
// sees them in the order the waits came and went.
class PresenceWatch : public std::enable_shared_from_this<PresenceWatch> {
 public:
  using Done = std::function<void(Result<void>)>;

  PresenceWatch(logging::Entry log, std::shared_ptr<FrameConn> conn, Clock& clock, Executor& tasks,
                std::function<void(const std::vector<rw::DeviceID>&)> onOffline)
      : log_(std::move(log)), conn_(std::move(conn)), clock_(clock), tasks_(tasks), onOffline_(std::move(onOffline)) {}

  // Watches the peer and runs `done` (posted) once it is online, or with
  // the error that ended this wait: the context's, ErrDeadlineExceeded after
  // `limit`, ErrWaitCancelled when the wait was withdrawn. A wait for a peer
  // that is awaited already joins the running one; each keeps its own limit
  // and context.
  void WaitToBeOnlineAndSubscribe(const Context& ctx, const rw::DeviceID& id, Duration limit, Done done) {
    auto w = std::make_shared<Waiter>();
    w->done = std::move(done);
    Timer replaced;  // let go after the lock
    {
      std::lock_guard l(mu_);
      if (closed_) {
        // The login has ended and its link is going down.
        finish(w, Fail(ErrLinkDown));
        return;
      }
      auto& waiting = pending_[id];
      if (waiting.empty()) {
        // Armed before the watch goes (a resend armed in vain finds no
        // wait and ends).
        replaced = armResend(id, kWatchResendFirst);
        if (auto r = sendWatch(id); !r) {
          pending_.erase(id);
          log_.Error("could not watch device presence: {}", r.error());
          finish(w, r);
          return;
        }
        offlineWatch_.insert(id);
      } else if (waiting.size() >= kMaxWaitsPerPeer) {
        finish(w, Fail(fmt::format("{} opens already wait for this device", waiting.size())));
        return;
      } else {
        log_.Debug("device {} is awaited already, joining that wait", id);
      }
      waiting.push_back(w);
    }
    // Both hold the watch weakly: the login may end first.
    std::weak_ptr<PresenceWatch> self = weak_from_this();
    std::weak_ptr<Waiter> ww = w;
    w->timer = clock_.PostAfter(limit, tasks_, [self, ww, id] {
      if (auto s = self.lock()) s->expire(ww, id, Error(ErrDeadlineExceeded));
    });
    Context c = ctx;
    w->ctxDone = ctx.OnDone([self, ww, id, c] {
      if (auto s = self.lock()) s->expire(ww, id, c.Err().value_or(ErrCanceled));
    });
  }

  void OnDevicesOnline(const std::vector<rw::DeviceID>& ids) {
    std::vector<std::shared_ptr<Waiter>> online;
    {
      std::lock_guard l(mu_);
      for (const auto& id : ids) {
        auto it = pending_.find(id);
        if (it == pending_.end()) continue;
        log_.Debug("device {} came online on the relay", id);
        for (auto& w : it->second) online.push_back(std::move(w));
        pending_.erase(it);
      }
    }
    for (auto& w : online) finish(w, {});
  }

  void OnDevicesWentOffline(const std::vector<rw::DeviceID>& ids) {
    std::vector<rw::DeviceID> gone;
    {
      std::lock_guard l(mu_);
      for (const auto& id : ids) {
        if (offlineWatch_.contains(id)) gone.push_back(id);
      }
    }
    if (!gone.empty()) onOffline_(gone);
  }

  Result<void> UnsubscribeStateChange(const std::vector<rw::DeviceID>& ids) {
    if (ids.empty()) return Fail(rw::ErrEmptyDeviceList);
    auto sent = sendUnwatch(ids);
    std::vector<std::shared_ptr<Waiter>> cancelled;
    {
      std::lock_guard l(mu_);
      for (const auto& id : ids) {
        if (auto it = pending_.find(id); it != pending_.end()) {
          for (auto& w : it->second) cancelled.push_back(std::move(w));
          pending_.erase(it);
        }
        offlineWatch_.erase(id);
      }
    }
    for (auto& w : cancelled) finish(w, Fail(ErrWaitCancelled));
    return sent;
  }

  // Ends every wait and refuses new ones (the login is over).
  void Cleanup() {
    std::map<rw::DeviceID, std::vector<std::shared_ptr<Waiter>>> cancelled;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      cancelled.swap(pending_);
      offlineWatch_.clear();
    }
    for (auto& [id, waiting] : cancelled) {
      for (auto& w : waiting) finish(w, Fail(ErrWaitCancelled));
    }
  }

 private:
  // One wait. Its timer and context registration go with it; it is never
  // released under mu_ (releasing the registration may wait for its
  // callback, which takes mu_).
  struct Waiter {
    std::atomic<bool> finished{false};
    Done done;
    Timer timer;
    DoneRegistration ctxDone;
  };

  void finish(const std::shared_ptr<Waiter>& w, Result<void> r) {
    if (w->finished.exchange(true)) return;
    tasks_.Post([done = std::move(w->done), r = std::move(r)]() mutable { done(std::move(r)); });
  }

  // The wait's time or context ran out: it leaves the peer's waits, and the
  // last to leave withdraws the watch.
  void expire(const std::weak_ptr<Waiter>& ww, const rw::DeviceID& id, Error err) {
    auto w = ww.lock();  // released after the lock
    if (!w || w->finished.load()) return;
    {
      std::lock_guard l(mu_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return;  // it ended another way meanwhile
      auto& waiting = it->second;
      auto pos = std::find(waiting.begin(), waiting.end(), w);
      if (pos == waiting.end()) return;
      log_.Debug("device {} did not appear on the relay in time", id);
      waiting.erase(pos);
      if (waiting.empty()) {
        pending_.erase(it);
        offlineWatch_.erase(id);
        if (auto r = sendUnwatch({id}); !r) log_.Error("could not stop watching device presence: {}", r.error());
      }
    }
    finish(w, Fail(err));
  }

  // Under mu_: (re)arms the watch's resend for `id` and returns the timer
  // it replaces, to be let go after the lock. A replaced timer that runs
  // anyway finds a newer generation and does nothing.
  [[nodiscard]] Timer armResend(const rw::DeviceID& id, Duration after) {
    const uint64_t gen = ++resendGen_;
    std::weak_ptr<PresenceWatch> self = weak_from_this();
    Timer t = clock_.PostAfter(after, tasks_, [self, id, after, gen] {
      if (auto s = self.lock()) s->resend(id, after, gen);
    });
    Resend& r = resend_[id];
    std::swap(r.timer, t);
    r.gen = gen;
    return t;
  }

  void resend(const rw::DeviceID& id, Duration last, uint64_t gen) {
    Timer done;  // this run's own timer, let go after the lock
    std::lock_guard l(mu_);
    auto it = resend_.find(id);
    if (it == resend_.end() || it->second.gen != gen) return;
    if (closed_ || !pending_.contains(id)) {
      done = std::move(it->second.timer);
      resend_.erase(it);
      return;
    }
    log_.Debug("device {} not reported online yet, watching it again", id);
    done = armResend(id, std::min(last * 2, kWatchResendMax));
    if (auto r = sendWatch(id); !r) log_.Error("could not watch device presence: {}", r.error());
  }

  Result<void> sendWatch(const rw::DeviceID& id) {
    auto frames = rw::DeviceListFrames(rw::MsgType::PresenceWatch, std::span(&id, 1));
    if (!frames) return Fail(frames.error());
    for (const auto& f : *frames) {
      if (auto r = conn_->Write(f); !r) return r;
    }
    return {};
  }

  Result<void> sendUnwatch(const std::vector<rw::DeviceID>& ids) {
    auto frames = rw::DeviceListFrames(rw::MsgType::PresenceUnwatch, ids);
    if (!frames) return Fail(frames.error());
    Result<void> last;
    for (const auto& f : *frames) {
      if (auto r = conn_->Write(f); !r) last = r;
    }
    return last;
  }

  const logging::Entry log_;
  const std::shared_ptr<FrameConn> conn_;
  Clock& clock_;
  Executor& tasks_;
  const std::function<void(const std::vector<rw::DeviceID>&)> onOffline_;
  std::mutex mu_;
  std::set<rw::DeviceID> offlineWatch_;
  // The running waits of each awaited peer, oldest first; never empty.
  std::map<rw::DeviceID, std::vector<std::shared_ptr<Waiter>>> pending_;
  // The watch re-sent for each awaited peer; an entry goes once its timer
  // finds no wait left.
  struct Resend {
    Timer timer;
    uint64_t gen = 0;
  };
  std::map<rw::DeviceID, Resend> resend_;
  uint64_t resendGen_ = 0;
  bool closed_ = false;  // the login ended: new waits fail at once
};

Result<std::unique_ptr<Conn>> WaitForOpen(Executor& ex, const std::function<void(Executor&, OpenDone)>& start) {
  return AwaitCompletion<Result<std::unique_ptr<Conn>>>(
      [&](std::function<void(Result<std::unique_ptr<Conn>>)> done) { start(ex, std::move(done)); });
}

}  // namespace detail

// One login: the transport, its watchdog, presence watch and stop mark.
struct Client::Login {
  std::shared_ptr<FrameConn> conn;
  logging::Entry log;
  // Raised when we closed the transport ourselves (heartbeat timeout, the
  // Connect context): the failures that causes are not logged.
  std::atomic<bool> mark{false};
  std::unique_ptr<rw::Receiver> watchdog;
  std::shared_ptr<detail::PresenceWatch> presence;
  DoneRegistration stopWatch;

  std::weak_ptr<Login> self;
  // Raised by the teardown before it closes the transport.
  std::atomic<bool> closed{false};
  // Set once the login succeeded: frames go straight to the handlers.
  std::atomic<bool> live{false};
  // The read side is over (a read failed, the transport ended, a close
  // frame came): the loop's end ran once.
  std::atomic<bool> ended{false};
  std::optional<Error> endErr;  // written before `ended`'s teardown is posted

  // The read pump of a transport without a loop of its own; handed to the
  // link once the login succeeded, else joined by the login's teardown.
  Thread pump;

  // Until the login is decided (under mu): the connect it belongs to and
  // the reply's time limit. The first of the reply, the transport's end,
  // the limit and the connect's end decides it.
  std::mutex mu;
  bool decided = false;
  std::shared_ptr<Attempt> attempt;
  Timer replyLimit;
  Timer resend;  // the login frame's next resend, on an unreliable transport

  // Sends `frame` again after `after`, and so on at doubling intervals,
  // until the login is decided.
  void resendLater(Clock& clock, Executor& tasks, std::shared_ptr<const std::vector<uint8_t>> frame,
                   Duration after) {
    Timer done;  // the timer replaced (this run's own), let go after the lock
    std::lock_guard ll(mu);
    if (decided) return;
    done = std::exchange(
        resend, clock.PostAfter(after, tasks, [weak = self, &clock, &tasks, frame, after] {
          auto l = weak.lock();
          if (!l) return;
          {
            std::lock_guard ll(l->mu);
            if (l->decided) return;
          }
          l->log.Debug("no relay auth reply yet, sending the login again");
          if (auto r = l->conn->Write(*frame); !r) l->log.Warn("could not send relay auth frame again: {}", r.error());
          l->resendLater(clock, tasks, frame, after * 2);
        }));
  }
};

// One connect in flight: the dial (a race that hands over each transport
// that comes up) and the logins over its connections, one at a time, in
// the order they came up. The first login that succeeds ends it; the
// caller's context, Close and the race's end without a login end it too.
struct Client::Attempt {
  struct Waiter {
    Executor* ex;
    std::function<void(Result<void>)> done;
  };
  Attempt(Context c, Context d, CancelFunc cd) : ctx(std::move(c)), dialCtx(std::move(d)), cancelDial(std::move(cd)) {}
  const Context ctx;      // the caller's; bound to the link once it is up
  const Context dialCtx;  // the race's: cancelled once the connect ended
  const CancelFunc cancelDial;

  std::mutex mu;  // the fields below; taken after the link's mu_
  std::vector<Waiter> waiters;
  std::shared_ptr<Login> trying;  // the login waiting for its reply
  std::deque<std::unique_ptr<FrameConn>> queued;  // up, waiting for their turn
  bool raceOver = false;
  bool finished = false;
  std::optional<Error> raceErr;
  std::optional<Error> loginErr;
  DoneRegistration ctxDone;
};

std::shared_ptr<Client> Client::New(std::string dialURL, std::shared_ptr<relaytoken::TokenStore> tokens,
                                    std::string_view publicKey, Options opts) {
  return std::shared_ptr<Client>(new Client(std::move(dialURL), std::move(tokens), publicKey, std::move(opts)));
}

Client::Client(std::string dialURL, std::shared_ptr<relaytoken::TokenStore> tokens, std::string_view publicKey,
               Options opts)
    : dialURL_(std::move(dialURL)),
      tokens_(std::move(tokens)),
      selfID_(rw::HashID(publicKey)),
      opts_(withDefaultDial(std::move(opts))),
      clock_(opts_.clock ? *opts_.clock : SystemClock::Get()),
      tasks_(opts_.tasks ? *opts_.tasks : WorkerPool::Shared()),
      bufPool_(kReceiveBufferSize) {
  // A few buffers up front, so a link that carries traffic at a steady pace
  // never grows its pool.
  {
    std::array<wireguard::PooledBuffer, kWarmBuffers> warm;
    for (auto& b : warm) b = bufPool_.Get();
  }
  log().Info("new relay client for peer {} (relay id {})", publicKey, selfID_);
}

Client::~Client() {
  {
    std::lock_guard l(onGoneMu_);
    onGone_ = nullptr;
  }
  (void)Close();
  // Close returns at once when the link was already taken down by its read
  // loop's end, whose last steps may still be running on the transport's
  // loop: they use this link until they clear loopRunning_.
  {
    std::unique_lock l(pumpMu_);
    pumpCv_.wait(l, [&] { return !loopRunning_; });
  }
  joinFinishedPump();
}

logging::Entry Client::log() const {
  std::lock_guard l(instanceMu_);
  return logging::WithField("relay", instance_ ? *instance_ : dialURL_);
}

void Client::joinFinishedPump() {
  // Called under loopMu_ but not mu_: a pump past its loop only needs mu_
  // to finish its teardown.
  std::unique_lock l(pumpMu_);
  if (loopRunning_) return;
  Thread old = std::move(pump_);
  l.unlock();
  old.Join();
}

Result<void> Client::Connect(const Context& ctx) {
  return AwaitCompletion<Result<void>>(
      [&](std::function<void(Result<void>)> done) { ConnectAsync(ctx, tasks_, std::move(done)); });
}

void Client::ConnectAsync(const Context& ctx, Executor& ex, std::function<void(Result<void>)> done) {
  // The teardown of an ended login may close its transport: on a task.
  tasks_.Post([self = shared_from_this(), ctx, &ex, done = std::move(done)]() mutable {
    self->startConnect(ctx, ex, std::move(done));
  });
}

void Client::startConnect(const Context& ctx, Executor& ex, std::function<void(Result<void>)> done) {
  {
    std::lock_guard loopLock(loopMu_);
    joinFinishedPump();
    // A login whose loop is over is torn down before the next.
    std::shared_ptr<Login> over;
    {
      std::lock_guard pl(pumpMu_);
      over = endedLogin_;
    }
    if (over) finishLogin(over);
  }
  std::shared_ptr<Attempt> a;
  {
    std::lock_guard l(mu_);
    if (online_) {
      ex.Post([done = std::move(done)] { done({}); });
      return;
    }
    if (attempt_) {
      // One connect at a time: this call ends with the one under way.
      std::lock_guard al(attempt_->mu);
      attempt_->waiters.push_back({&ex, std::move(done)});
      return;
    }
    auto [dctx, cancel] = Context::WithCancel(ctx);
    a = std::make_shared<Attempt>(ctx, dctx, cancel);
    a->waiters.push_back({&ex, std::move(done)});
    attempt_ = a;
  }
  log().Info("relay dial starting");
  {
    std::lock_guard al(a->mu);
    // Held weakly: the registration lives in the attempt.
    a->ctxDone = ctx.OnDone([weak = weak_from_this(), wa = std::weak_ptr<Attempt>(a), &tasks = tasks_] {
      tasks.Post([weak, wa] {
        auto self = weak.lock();
        auto a = wa.lock();
        if (self && a) self->finishAttempt(a, a->ctx.Err().value_or(ErrCanceled));
      });
    });
  }
  std::shared_ptr<Client> self = shared_from_this();
  opts_.dialAsync(
      a->dialCtx, dialURL_, tasks_, [self, a](std::unique_ptr<FrameConn> conn) { self->onDialed(a, std::move(conn)); },
      [self, a](Result<void> r) { self->raceEnded(a, r); });
}

void Client::onDialed(const std::shared_ptr<Attempt>& a, std::unique_ptr<FrameConn> conn) {
  {
    std::lock_guard al(a->mu);
    if (!a->finished && a->trying) {
      a->queued.push_back(std::move(conn));
      return;
    }
    if (!a->finished) return startLogin(a, std::move(conn));
  }
  // A transport that came up after the connect ended.
  if (auto r = conn->Close(); !r) log().Warn("could not close extra relay conn: {}", r.error());
}

void Client::raceEnded(const std::shared_ptr<Attempt>& a, const Result<void>& r) {
  std::optional<Error> err;
  {
    std::lock_guard al(a->mu);
    a->raceOver = true;
    if (!r) a->raceErr = r.error();
    if (a->finished || a->trying || !a->queued.empty()) return;
    // A login's failure says more than the race's.
    err = a->loginErr ? *a->loginErr : a->raceErr.value_or(transport::ErrRelayUnreachable);
  }
  finishAttempt(a, *err);
}

// Under a->mu.
void Client::startLogin(const std::shared_ptr<Attempt>& a, std::unique_ptr<FrameConn> conn) {
  auto login = std::make_shared<Login>();
  login->self = login;
  login->conn = std::shared_ptr<FrameConn>(std::move(conn));
  login->log = log();
  login->attempt = a;
  a->trying = login;
  // The rest runs outside the attempt's lock, on a task: a transport's
  // loop may decide the login at once.
  tasks_.Post([self = shared_from_this(), login] { self->sendLogin(login); });
}

void Client::sendLogin(const std::shared_ptr<Login>& login) {
  if (!opts_.tokenInClear && !login->conn->Encrypted()) {
    login->log.Error("not sending the relay token in clear text to a relay the control server did not list");
    return loginDecided(*login, Fail(ErrTokenNotInClear));
  }
  {
    std::lock_guard ll(login->mu);
    if (login->decided) return;  // the connect ended meanwhile
    // The limit only posts: the decision closes the transport.
    std::weak_ptr<Login> weak = login;
    login->replyLimit = clock_.PostAfter(opts_.timings.loginReply, tasks_, [weak, self = weak_from_this()] {
      auto l = weak.lock();
      auto c = self.lock();
      if (l && c) c->loginDecided(*l, Fail("no relay reply before the deadline"));
    });
  }
  auto token = tokens_->TokenBinary();
  auto frame = rw::MarshalAuthMsg(std::span(reinterpret_cast<const uint8_t*>(token->data()), token->size()), selfID_);
  if (!frame) {
    login->log.Error("could not build relay auth frame: {}", frame.error());
    return loginDecided(*login, Fail(frame.error()));
  }
  if (auto r = login->conn->Write(*frame); !r) {
    login->log.Error("could not send relay auth frame: {}", r.error());
    return loginDecided(*login, Fail(r.error()));
  }
  if (!login->conn->Reliable()) {
    login->resendLater(clock_, tasks_, std::make_shared<const std::vector<uint8_t>>(std::move(*frame)),
                       kLoginResendFirst);
  }
  // The login goes out before any reply is handed over (a transport keeps
  // what arrives until then), so a reply, even one sent early, is judged
  // after the login and cannot close the transport before it is written.
  // The transport's own loop (or, for a connection without one, a pump)
  // hands over the login reply first, and the later frames once the login
  // succeeded. The loop's callbacks hold the login by address: the
  // transport is closed before the login goes.
  Login* raw = login.get();
  if (!login->conn->Deliver([this, raw](std::span<const uint8_t> f) { onFrame(*raw, f, nullptr); },
                            [this, raw](const Error& err) { onLoopEnd(*raw, err); })) {
    // Stored before the pump can decide anything (that takes login->mu).
    std::lock_guard ll(login->mu);
    login->pump = Thread("vl-relay-pump", Context::Background(), [this, login](const Context&) { runPump(login); });
  }
}

// The relay instance address in a login reply, or why there is none.
Result<std::string> Client::parseReply(const Login& login, std::span<const uint8_t> f) {
  if (auto v = rw::ValidateVersion(f); !v) return Fail(Wrap("relay reply has a bad version", v.error()));
  auto type = rw::FrameType(f, {rw::MsgType::LoginReply, rw::MsgType::Transport, rw::MsgType::Close,
                                rw::MsgType::Heartbeat, rw::MsgType::PresenceOnline, rw::MsgType::PresenceOffline});
  if (!type) {
    login.log.Error("unknown relay frame type: {}", type.error());
    return Fail(type.error());
  }
  if (*type != rw::MsgType::LoginReply) {
    login.log.Error("relay answered login with {}", *type);
    return Fail("relay reply is not a login answer");
  }
  if (f.size() <= rw::kHeaderSize) return Fail(rw::ErrWrongLength);
  return std::string(reinterpret_cast<const char*>(f.data() + rw::kHeaderSize), f.size() - rw::kHeaderSize);
}

void Client::loginDecided(Login& login, Result<std::string> instance) {
  std::shared_ptr<Attempt> a;
  Timer limit;
  Timer resend;
  {
    std::lock_guard ll(login.mu);
    if (login.decided) return;
    login.decided = true;
    a = std::move(login.attempt);
    limit = std::move(login.replyLimit);
    resend = std::move(login.resend);
  }
  limit.Stop();
  resend.Stop();
  auto held = login.self.lock();
  if (!a || !held) return;
  if (!instance) {
    login.log.Error("no relay auth reply: {}", instance.error());
    return loginFailed(a, held, instance.error());
  }

  std::vector<Attempt::Waiter> waiters;
  std::deque<std::unique_ptr<FrameConn>> spare;
  {
    std::lock_guard l(mu_);
    {
      std::lock_guard al(a->mu);
      if (a->finished) {
        // The connect ended while the reply was on its way.
        a->trying.reset();
        return closeLater(held, nullptr);
      }
      a->finished = true;
      a->trying.reset();
      waiters.swap(a->waiters);
      spare.swap(a->queued);
    }
    if (attempt_ == a) attempt_.reset();
    lastError_.clear();
    {
      std::lock_guard il(instanceMu_);
      instance_ = *instance;
    }
    login.log = log();
    login.presence = std::make_shared<detail::PresenceWatch>(
        login.log, login.conn, clock_, tasks_, [this](const std::vector<rw::DeviceID>& ids) { onPeersOffline(ids); });
    login.log.Info("relay link up");
    online_ = true;
    login_ = held;

    // The watchdog's timer and the context only post the close: closing a
    // transport may flush and wait for its loop, which the timer thread and
    // the canceller must not wait for. The transport's loop (or the pump),
    // woken by the closed transport, does the rest of the teardown.
    std::weak_ptr<Login> weak = held;
    Executor& tasks = tasks_;
    login.watchdog = std::make_unique<rw::Receiver>(
        login.log, clock_,
        [weak, &tasks] {
          tasks.Post([weak] {
            auto l = weak.lock();
            if (!l) return;
            l->log.Error("relay heartbeat timed out");
            l->mark = true;
            if (auto r = l->conn->Close(); !r) l->log.Warn("could not close relay link: {}", r.error());
          });
        },
        opts_.timings.heartbeat, opts_.missLimit ? *opts_.missLimit : rw::MissLimitFromEnv());
    login.stopWatch = a->ctx.OnDone([weak, &tasks] {
      tasks.Post([weak] {
        auto l = weak.lock();
        if (!l) return;
        l->mark = true;
        if (auto r = l->conn->Write(rw::kCloseFrame); !r) l->log.Error("could not send relay close frame: {}", r.error());
        if (auto r = l->conn->Close(); !r) l->log.Error("relay teardown failed: {}", r.error());
      });
    });
    {
      std::lock_guard pl(pumpMu_);
      loopRunning_ = true;
      std::lock_guard ll(login.mu);
      if (login.pump.Joinable()) pump_ = std::move(login.pump);
    }
    login.live.store(true, std::memory_order_release);
  }
  a->cancelDial();  // the other transports' attempts end
  for (auto& c : spare) closeLater(nullptr, std::move(c));
  for (auto& w : waiters) w.ex->Post([done = std::move(w.done)] { done({}); });
}

void Client::loginFailed(const std::shared_ptr<Attempt>& a, const std::shared_ptr<Login>& login, const Error& err) {
  closeLater(login, nullptr);
  std::optional<Error> end;
  {
    std::lock_guard al(a->mu);
    if (a->trying == login) a->trying.reset();
    a->loginErr = err;
    if (a->finished) return;
    if (!a->queued.empty()) {
      auto next = std::move(a->queued.front());
      a->queued.pop_front();
      return startLogin(a, std::move(next));
    }
    if (!a->raceOver) return;  // another transport may still come up
    end = err;
  }
  finishAttempt(a, *end);
}

void Client::finishAttempt(const std::shared_ptr<Attempt>& a, const Error& err) {
  std::vector<Attempt::Waiter> waiters;
  std::shared_ptr<Login> trying;
  std::deque<std::unique_ptr<FrameConn>> spare;
  DoneRegistration reg;
  {
    std::lock_guard l(mu_);
    std::lock_guard al(a->mu);
    if (a->finished) return;
    a->finished = true;
    waiters.swap(a->waiters);
    trying = std::move(a->trying);
    spare.swap(a->queued);
    reg = std::move(a->ctxDone);
    if (attempt_ == a) attempt_.reset();
    lastError_ = err.Message();
  }
  a->cancelDial();
  if (trying) loginDecided(*trying, Fail(err));
  for (auto& c : spare) closeLater(nullptr, std::move(c));
  for (auto& w : waiters) {
    w.ex->Post([done = std::move(w.done), err] { done(Fail(err)); });
  }
  (void)reg;  // released last: this may run in its own callback's task
}

void Client::closeLater(std::shared_ptr<Login> login, std::unique_ptr<FrameConn> conn) {
  // Closing waits for the transport's loop, which may be this thread.
  tasks_.Post([login, conn = std::shared_ptr<FrameConn>(std::move(conn)), log = log()] {
    if (conn) {
      if (auto r = conn->Close(); !r) log.Warn("could not close extra relay conn: {}", r.error());
    }
    if (!login) return;
    login->closed = true;
    if (auto r = login->conn->Close(); !r) log.Error("could not close relay link after failed login: {}", r.error());
    Thread pump;
    {
      std::lock_guard ll(login->mu);
      pump = std::move(login->pump);
    }
    pump.Join();
  });
}

void Client::runPump(const std::shared_ptr<Login>& login) {
  for (;;) {
    wireguard::PooledBuffer buf = bufPool_.Get();
    auto n = login->conn->Read(buf.span());
    if (!n) {
      onLoopEnd(*login, n.error());
      return;
    }
    onFrame(*login, std::span<const uint8_t>(buf.data(), *n), &buf);
    if (login->ended.load(std::memory_order_acquire)) return;
  }
}

void Client::onFrame(Login& login, std::span<const uint8_t> f, wireguard::PooledBuffer* buf) {
  if (!login.live.load(std::memory_order_acquire)) {
    bool first;
    {
      std::lock_guard l(login.mu);
      first = !login.decided;
    }
    // The first frame decides the login; frames of a failed one are dropped.
    if (first) loginDecided(login, parseReply(login, f));
    return;
  }
  if (login.ended.load(std::memory_order_acquire)) return;
  if (!handleFrame(login, f, buf)) endLoop(login, std::nullopt);
}

void Client::onLoopEnd(Login& login, const Error& err) {
  if (!login.live.load(std::memory_order_acquire)) {
    loginDecided(login, Fail(err));
    return;
  }
  endLoop(login, err);
}

void Client::endLoop(Login& login, std::optional<Error> err) {
  if (login.ended.exchange(true)) return;
  login.log.Info("relay read loop ending");
  login.endErr = std::move(err);
  login.watchdog->Stop();
  login.presence->Cleanup();
  login.stopWatch.Release();
  auto held = login.self.lock();
  {
    std::lock_guard pl(pumpMu_);
    endedLogin_ = held;
  }
  // The rest closes the transport, which waits for this loop: on a task.
  tasks_.Post([weak = weak_from_this(), held = std::move(held)] {
    if (auto self = weak.lock()) self->finishLogin(held);
  });
  // Last: a Close waiting for this loop may destroy the link once woken.
  std::lock_guard pl(pumpMu_);
  loopRunning_ = false;
  pumpCv_.notify_all();
}

void Client::finishLogin(const std::shared_ptr<Login>& login) {
  {
    std::lock_guard pl(pumpMu_);
    if (endedLogin_ != login) return;  // done already
    endedLogin_.reset();
  }
  bool current;
  {
    std::lock_guard l(mu_);
    current = login_ == login;
    if (current && online_ && !login->mark && !login->closed && login->endErr) {
      login->log.Error("relay read failed: {}", *login->endErr);
    }
  }
  if (current) (void)shutdown(false, true);
  fireOnGone();
}

bool Client::handleFrame(Login& login, std::span<const uint8_t> f, wireguard::PooledBuffer* buf) {
  const auto& log = login.log;
  if (auto v = rw::ValidateVersion(f); !v) {
    log.Error("relay frame has a bad version: {}", v.error());
    return true;
  }
  auto type = rw::FrameType(f, {rw::MsgType::LoginReply, rw::MsgType::Transport, rw::MsgType::Close,
                                rw::MsgType::Heartbeat, rw::MsgType::PresenceOnline, rw::MsgType::PresenceOffline});
  if (!type) {
    log.Error("unknown relay frame type: {}", type.error());
    return true;
  }
  switch (*type) {
    case rw::MsgType::Transport: {
      bool stop = false;
      deliverTransport(f, buf, stop);
      return !stop;
    }
    case rw::MsgType::Close:
      log.Debug("relay closed the link");
      return false;
    case rw::MsgType::Heartbeat:
      if (auto r = login.conn->Write(rw::kHeartbeatFrame); !r) {
        std::lock_guard l(mu_);
        if (online_ && !login.mark) log.Error("could not answer relay heartbeat: {}", r.error());
      }
      login.watchdog->Heartbeat();
      return true;
    case rw::MsgType::PresenceOnline:
    case rw::MsgType::PresenceOffline: {
      const bool up = *type == rw::MsgType::PresenceOnline;
      auto ids = rw::ReadDeviceList(f);
      if (!ids) {
        if (up) log.Error("bad peers online frame: {}", ids.error());
        else log.Error("bad peers offline frame: {}", ids.error());
        return true;
      }
      if (up) login.presence->OnDevicesOnline(*ids);
      else login.presence->OnDevicesWentOffline(*ids);
      return true;
    }
    default:
      return true;  // a login reply on a live link
  }
}

void Client::deliverTransport(std::span<const uint8_t> f, wireguard::PooledBuffer* buf, bool& stop) {
  std::shared_ptr<detail::PeerSlot> slot;
  rw::DeviceID peer;
  {
    std::lock_guard l(mu_);
    if (f.size() < rw::kTransportHeaderSize) {
      if (online_ && !login_->mark) log().Error("bad relay transport frame: {}", rw::ErrWrongLength);
      return;
    }
    if (!online_) {
      stop = true;
      return;
    }
    peer = rw::DeviceID::FromBytes(f.subspan(rw::kHeaderSize));
    if (auto it = slots_.find(peer); it != slots_.end()) slot = it->second;
  }
  if (slot) {
    const auto payload = f.subspan(rw::kTransportHeaderSize);
    if (auto rx = slot->currentReceiver()) {
      (*rx)(payload);  // buf goes back to the pool after
      return;
    }
    if (buf != nullptr) {
      slot->deliver(detail::Msg{std::move(*buf), uint32_t(rw::kTransportHeaderSize), uint32_t(payload.size())});
      return;
    }
    // Delivered by the transport's loop, which keeps its buffer: copied.
    wireguard::PooledBuffer copy = bufPool_.Get();
    const size_t n = std::min(payload.size(), copy.span().size());
    std::copy_n(payload.data(), n, copy.data());
    slot->deliver(detail::Msg{std::move(copy), 0, uint32_t(n)});
    return;
  }
  {
    // Frames for a connection just closed keep coming for a while: logged
    // when the count reaches a power of two.
    const uint64_t n = unknownPeerFrames_.fetch_add(1, std::memory_order_relaxed) + 1;
    if ((n & (n - 1)) == 0) log().Warn("relay frame for unknown peer {} ({} such frames so far)", peer, n);
  }
}

void Client::onPeersOffline(const std::vector<rw::DeviceID>& ids) {
  std::lock_guard l(mu_);
  if (!login_) return;
  const auto& log = login_->log;
  for (const auto& id : ids) {
    auto it = slots_.find(id);
    if (it == slots_.end()) {
      log.Warn("offline peer {} has no conn to close", id);
      continue;
    }
    log.Info("peer {} went offline, closing its conn", id);
    it->second->onLinkGone = nullptr;
    it->second->release(&tasks_);
    slots_.erase(it);
  }
  if (auto r = login_->presence->UnsubscribeStateChange(ids); !r) {
    std::string names;
    for (const auto& id : ids) names += (names.empty() ? "" : " ") + id.String();
    log.Error("could not drop presence watch for [{}]: {}", names, r.error());
  }
}

Result<void> Client::shutdown(bool sendClose, bool fromLoop) {
  if (!fromLoop) {
    // A connect under way ends at once.
    std::shared_ptr<Attempt> pending;
    {
      std::lock_guard l(mu_);
      pending = attempt_;
    }
    if (pending) finishAttempt(pending, Error(ErrClosed));
  }
  std::unique_lock<std::mutex> loopLock;
  if (!fromLoop) loopLock = std::unique_lock(loopMu_);
  std::unique_lock l(mu_);
  if (!online_) {
    l.unlock();
    log().Warn("relay client is already offline");
    return {};
  }
  const auto log = login_->log;
  online_ = false;
  {
    std::lock_guard il(instanceMu_);
    instance_.reset();
  }
  log.Info("closing relayed peer conns");
  for (auto& [id, slot] : slots_) {
    slot->release(&tasks_);
    if (slot->onLinkGone) tasks_.Post(std::move(slot->onLinkGone));
  }
  slots_.clear();
  // The transport's loop may take mu_ until its close, which waits for it.
  login_->closed = true;
  const auto conn = login_->conn;
  l.unlock();
  if (sendClose) {
    if (auto r = conn->Write(rw::kCloseFrame); !r) log.Error("could not send relay close frame: {}", r.error());
  }
  Result<void> result = conn->Close();
  if (!fromLoop) {
    log.Info("waiting for relay read loop");
    std::unique_lock pl(pumpMu_);
    pumpCv_.wait(pl, [&] { return !loopRunning_; });
  }
  log.Info("relay link down");
  return result;
}

void Client::fireOnGone() {
  std::lock_guard l(onGoneMu_);
  if (!onGone_) return;
  tasks_.Post([fn = onGone_, url = dialURL_] { fn(url); });
}

bool Client::Ready() const {
  std::lock_guard l(mu_);
  return online_;
}

bool Client::HasConns() const {
  std::lock_guard l(mu_);
  return !slots_.empty();
}

Result<std::string> Client::ServerInstanceURL() const {
  std::lock_guard l(instanceMu_);
  if (!instance_) return Fail(ErrLinkDown);
  return *instance_;
}

std::string Client::LastError() const {
  std::lock_guard l(mu_);
  return lastError_;
}

void Client::SetOnDisconnectListener(std::function<void(const std::string&)> listener) {
  std::lock_guard l(onGoneMu_);
  onGone_ = std::move(listener);
}

Result<void> Client::Close() { return shutdown(true, false); }

void Client::OpenConnAsync(const Context& ctx, std::string_view peerKey, Executor& ex, OpenDone done,
                           std::function<void()> onLinkGone) {
  auto post = [&ex](OpenDone& done, Result<std::unique_ptr<Conn>> r) {
    // Handlers are copyable: the connection travels in a shared box.
    auto box = std::make_shared<Result<std::unique_ptr<Conn>>>(std::move(r));
    ex.Post([done = std::move(done), box] { done(std::move(*box)); });
  };
  const rw::DeviceID id = rw::HashID(peerKey);
  std::shared_ptr<detail::PresenceWatch> presence;
  {
    std::lock_guard l(mu_);
    if (!online_) return post(done, Fail(ErrLinkDown));
    if (slots_.contains(id)) return post(done, Fail(ErrConnAlreadyOpen));
    presence = login_->presence;
  }
  std::weak_ptr<Client> weak = weak_from_this();
  presence->WaitToBeOnlineAndSubscribe(
      ctx, id, opts_.timings.peerOnline,
      [weak, id, post, done = std::move(done), onLinkGone = std::move(onLinkGone)](Result<void> r) mutable {
        auto self = weak.lock();
        if (!self) return post(done, Fail(ErrLinkDown));
        if (!r) {
          self->log().Error("peer {} did not come online: {}", id, r.error());
          return post(done, Fail(r.error()));
        }
        self->log().Info("peer {} is online, opening relayed conn", id);
        post(done, self->attachConn(id, std::move(onLinkGone)));
      });
}

Result<std::unique_ptr<Conn>> Client::OpenConn(const Context& ctx, std::string_view peerKey) {
  return detail::WaitForOpen(tasks_, [&](Executor& ex, OpenDone done) { OpenConnAsync(ctx, peerKey, ex, std::move(done)); });
}

Result<std::unique_ptr<Conn>> Client::attachConn(const rw::DeviceID& id, std::function<void()> onLinkGone) {
  std::lock_guard l(mu_);
  if (!online_) return Fail(ErrLinkDown);
  std::string via;
  {
    std::lock_guard il(instanceMu_);
    via = instance_.value_or("");
  }
  if (slots_.contains(id)) return Fail(ErrConnAlreadyOpen);
  auto slot = std::make_shared<detail::PeerSlot>();
  slot->peer = id;
  slot->transport = login_->conn;
  slot->onLinkGone = std::move(onLinkGone);
  slots_[id] = slot;
  return std::unique_ptr<Conn>(new Conn(shared_from_this(), slot, std::move(via)));
}

Result<void> Client::sendTo(detail::PeerSlot& slot, std::span<const uint8_t> payload) {
  if (slot.released.load(std::memory_order_acquire)) return Fail(ErrClosed);
  // One frame buffer per sending thread: no allocation once it has grown.
  thread_local std::vector<uint8_t> frame;
  frame.resize(rw::kTransportHeaderSize + payload.size());
  rw::PutTransportHeader(frame, slot.peer);
  if (!payload.empty()) std::memcpy(frame.data() + rw::kTransportHeaderSize, payload.data(), payload.size());
  return slot.transport->Write(frame);
}

Result<void> Client::releaseConn(const std::shared_ptr<detail::PeerSlot>& slot) {
  std::lock_guard l(mu_);
  auto it = slots_.find(slot->peer);
  if (it == slots_.end()) return Fail(ErrClosed);
  if (it->second != slot) return Fail("conn is not the one registered for this peer");
  const auto& log = login_->log;
  if (auto r = login_->presence->UnsubscribeStateChange({slot->peer}); !r) {
    log.Error("could not drop presence watch: {}", r.error());
  }
  log.Info("closing conn to peer {}", slot->peer);
  slots_.erase(it);
  slot->onLinkGone = nullptr;
  slot->release();
  return {};
}

Conn::Conn(std::shared_ptr<Client> owner, std::shared_ptr<detail::PeerSlot> slot, std::string via)
    : owner_(std::move(owner)), slot_(std::move(slot)), via_(std::move(via)) {}

Conn::~Conn() {
  if (!slot_->released) (void)owner_->releaseConn(slot_);
}

Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  detail::Msg m;
  {
    std::unique_lock l(slot_->queueMu);
    slot_->cv.wait(l, [&] { return slot_->count > 0 || slot_->shut; });
    if (slot_->count == 0) return Fail(ErrClosed);
    m = std::move(slot_->ring[slot_->head]);
    slot_->head = (slot_->head + 1) % slot_->ring.size();
    --slot_->count;
  }
  const size_t n = std::min<size_t>(buf.size(), m.length);
  if (n > 0) std::memcpy(buf.data(), m.buf.data() + m.offset, n);
  return n;
}

Result<void> Conn::Write(std::span<const uint8_t> payload) {
  auto r = owner_->sendTo(*slot_, payload);
  // A full transport queue is expected under load, not an error of the
  // link: counted, and logged with the count only when it reaches a power of
  // two, so a busy tunnel leaves a handful of lines.
  if (!r && !Is(r.error(), ErrClosed) && writeFailures_.Add()) {
    owner_->log().Warn("relay write failed: {} ({} so far)", r.error(), writeFailures_.Load());
  }
  return r;
}

Result<void> Conn::Close() { return owner_->releaseConn(slot_); }

void Conn::SetReceiver(PayloadFunc onPayload, std::function<void()> onClosed) {
  std::vector<detail::Msg> queued;
  bool closedByLink = false;
  {
    std::lock_guard l(slot_->queueMu);
    if (slot_->shut) {
      closedByLink = slot_->closedByLink;
    } else {
      for (; slot_->count > 0; --slot_->count) {
        queued.push_back(std::move(slot_->ring[slot_->head]));
        slot_->head = (slot_->head + 1) % slot_->ring.size();
      }
      slot_->receiver = std::make_shared<const PayloadFunc>(onPayload);
      slot_->onClosed = std::move(onClosed);
    }
  }
  // What arrived before goes first (a payload of the loop may overtake it).
  for (auto& m : queued) onPayload(std::span<const uint8_t>(m.buf.data() + m.offset, m.length));
  if (closedByLink && onClosed) owner_->tasks_.Post(std::move(onClosed));
}

std::string Conn::LocalAddr() const { return slot_->transport->LocalAddr(); }

Result<void> Conn::SetReadDeadline() { return Fail("relay conns do not support SetReadDeadline"); }
Result<void> Conn::SetWriteDeadline() { return Fail("relay conns do not support SetWriteDeadline"); }
Result<void> Conn::SetDeadline() { return Fail("relay conns do not support SetDeadline"); }

const rw::DeviceID& Conn::Peer() const { return slot_->peer; }
uint64_t Conn::Dropped() const { return slot_->dropped.load(std::memory_order_relaxed); }

}  // namespace vl::relaylink
