#include "platform/grpcdial/grpcdial.h"

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/core/context.h"
#include "platform/core/executor.h"
#include "platform/core/metadata.h"
#include "platform/core/text.h"
#include "platform/core/thread.h"
#include "platform/directnet/directnet.h"
#include "platform/grpcdial/stream.h"
#include "platform/logging/logging.h"
#include "platform/rootca/rootca.h"

namespace vl::grpcdial {
namespace {

int Millis(Duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string trustedRoots() {
  auto sys = rootca::SystemRoots();
  if (sys) return std::move(*sys);
  logging::Debug("no system root pool, using embedded roots: {}", sys.error());
  return rootca::Get();
}

Result<std::unique_ptr<directnet::RPCEndpoint>> dialControl(const Context& ctx, std::string_view address,
                                                            const Timings& timings) {
  directnet::Dialer dialer = directnet::NewDialer();
  if (timings.resolve) dialer.Resolve = timings.resolve;
  auto ep = dialer.ResolveRPC(ctx, address);
  if (!ep) {
    // The callers report the failure with what they dialed (and retry it).
    logging::Debug("dial failed: {}", ep.error());
    return Fail(Wrap("direct dial failed", ep.error()));
  }
  return ep;
}

// One wait for a state change: done once, by the library's notice, the
// deadline (a notice too) or the end of `stop`, whichever claims it first.
struct StateWatch {
  Executor* owner = nullptr;
  std::function<void(bool)> done;
  std::atomic<bool> claimed{false};
  std::mutex mu;
  DoneRegistration onStop;  // under mu

  void complete(bool changed) {
    if (claimed.exchange(true)) return;
    {
      // Deregistered when this goes; from the stop callback itself that
      // does not wait.
      DoneRegistration reg;
      std::lock_guard l(mu);
      reg = std::move(onStop);
    }
    owner->Post([done = std::move(done), changed] { done(changed); });
  }
};

// The process's channel-state watcher: one completion queue and one thread
// that takes the library's state notices and posts each to its waiter,
// running none. The thread runs while a watch is pending and ends after
// the last; the next watch starts a new one, which joins the one before, so
// no caller joins and an agent whose connections are up has no watcher.
class StateWatcher {
 public:
  static StateWatcher& Shared() {
    static StateWatcher w;
    return w;
  }
  ~StateWatcher() {
    std::thread last;
    {
      std::lock_guard l(mu_);
      if (cq_) cq_->Shutdown();  // the pending watches end by their deadlines
      last = std::move(thread_);
    }
    if (last.joinable()) last.join();
  }

  void Watch(grpc::Channel& channel, grpc_connectivity_state seen, std::chrono::system_clock::time_point deadline,
             std::shared_ptr<StateWatch> watch) {
    std::lock_guard l(mu_);
    if (!cq_) {
      cq_ = std::make_unique<grpc::CompletionQueue>();
      thread_ = std::thread(&StateWatcher::run, this, std::move(thread_), cq_.get());
    }
    ++pending_;
    // The tag is the watch's own reference; the queue hands it back once.
    channel.NotifyOnStateChange(seen, deadline, cq_.get(), new std::shared_ptr<StateWatch>(std::move(watch)));
  }

 private:
  // The pools are made first and so outlive the watcher, which posts to
  // strands on them until it is joined.
  StateWatcher() { (void)BlockingPool::Shared(); }

  void run(std::thread previous, grpc::CompletionQueue* cq) {
    SetThreadName("vl-grpc-watch");
    if (previous.joinable()) previous.join();
    std::unique_ptr<grpc::CompletionQueue> owned;  // once the last watch is over
    void* tag = nullptr;
    bool changed = false;
    while (cq->Next(&tag, &changed)) {
      std::unique_ptr<std::shared_ptr<StateWatch>> w(static_cast<std::shared_ptr<StateWatch>*>(tag));
      (*w)->complete(changed);
      w.reset();
      std::lock_guard l(mu_);
      if (--pending_ == 0 && cq_.get() == cq) {
        owned = std::move(cq_);
        owned->Shutdown();
      }
    }
  }

  std::mutex mu_;
  std::unique_ptr<grpc::CompletionQueue> cq_;  // under mu_: the queue of the running thread
  size_t pending_ = 0;                         // under mu_
  std::thread thread_;                         // under mu_: the last one started
};

// Posts `done` with the outcome once `channel` is ready, `deadline` passed
// or `stop` ended; each state it passes through is one watch.
void awaitReady(std::shared_ptr<grpc::Channel> channel, std::chrono::system_clock::time_point deadline,
                const Context& stop, Executor& owner, std::function<void(Result<void>)> done) {
  if (auto e = stop.Err()) return done(Fail(*e));
  const grpc_connectivity_state st = channel->GetState(true);
  if (st == GRPC_CHANNEL_READY) return done({});
  if (std::chrono::system_clock::now() >= deadline) return done(Fail(ErrDeadlineExceeded));
  grpc::Channel& ch = *channel;
  NotifyOnStateChange(ch, st, deadline, stop, owner,
                      [channel = std::move(channel), deadline, stop, &owner, done = std::move(done)](bool) mutable {
                        awaitReady(std::move(channel), deadline, stop, owner, std::move(done));
                      });
}

// A channel to the endpoint of a direct dial.
std::shared_ptr<grpc::Channel> openChannel(const directnet::RPCEndpoint& ep, bool tls, const Timings& timings,
                                           const ChannelOptions& opts) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, Millis(timings.keepaliveTime));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, Millis(timings.keepaliveTimeout));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // Keep pinging an active but quiet stream (the library stops after two
  // pings without data by default).
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // A connection of its own, never shared with another channel to the same
  // address, so closing this one closes its connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, ep.Authority());

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (tls) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = trustedRoots();
    creds = grpc::SslCredentials(ssl);
    // The certificate must be valid for the host as dialed, not for the
    // resolved address the channel connects to.
    args.SetSslTargetNameOverride(ep.Host());
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  if (opts.idleTimeout > Duration::zero()) args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, Millis(opts.idleTimeout));
  if (!opts.serviceConfigJSON.empty()) args.SetServiceConfigJSON(opts.serviceConfigJSON);
  return grpc::CreateCustomChannel(ep.Target(), creds, args);
}

}  // namespace

Connection::Connection(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<directnet::RPCEndpoint> endpoint,
                       std::string address)
    : channel_(std::move(channel)), endpoint_(std::move(endpoint)), address_(std::move(address)) {}

Connection::~Connection() {
  Close();
}

void Connection::Close() {
  channel_.reset();
  if (endpoint_) endpoint_->Close();
}

namespace {

std::chrono::system_clock::time_point dialDeadline(const Timings& timings) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(timings.dialTimeout);
}

}  // namespace

void NotifyOnStateChange(grpc::Channel& channel, grpc_connectivity_state seen,
                         std::chrono::system_clock::time_point deadline, const Context& stop, Executor& owner,
                         std::function<void(bool)> done) {
  auto watch = std::make_shared<StateWatch>();
  watch->owner = &owner;
  watch->done = std::move(done);
  StateWatcher::Shared().Watch(channel, seen, deadline, watch);
  DoneRegistration reg = stop.OnDone([weak = std::weak_ptr<StateWatch>(watch)] {
    if (auto w = weak.lock()) w->complete(false);
  });
  std::lock_guard l(watch->mu);
  if (!watch->claimed.load()) watch->onStop = std::move(reg);
}

Result<std::unique_ptr<Connection>> CreateConnection(std::string_view address, bool tls, const Timings& timings,
                                                     const Context& stop) {
  using Dialed = Result<std::unique_ptr<Connection>>;
  return AwaitCompletionHere<Dialed>([&](Executor& here, std::function<void(Dialed)> done) {
    ConnectAsync(std::string(address), tls, timings, stop, here, std::move(done), true);
  });
}

void ConnectAsync(std::string address, bool tls, const Timings& timings, const Context& stop, Executor& owner,
                  std::function<void(Result<std::unique_ptr<Connection>>)> done, bool lookupOnOwner) {
  struct Dial {
    std::string address;
    Timings timings;
    Context stop = Context::Background();
    std::chrono::system_clock::time_point deadline;
    std::function<void(Result<std::unique_ptr<Connection>>)> done;
    std::unique_ptr<Connection> conn;  // on `owner` once opened
  };
  auto d = std::make_shared<Dial>();
  d->address = std::move(address);
  d->timings = timings;
  d->stop = stop;
  d->deadline = dialDeadline(timings);
  d->done = std::move(done);
  auto fail = [&owner](std::shared_ptr<Dial> d, Error err) {
    logging::Info("DialContext error: {}", err);
    owner.Post([d, err] { d->done(Fail(err)); });
  };
  // The lookup, the dial hooks and the channel: a lookup and the reading of
  // the trusted roots block briefly.
  auto open = [d, tls, &owner, fail, lookupOnOwner] {
    auto dial = Context::WithTimeout(d->stop, SystemClock::Get(), d->timings.dialTimeout);
    auto ep = dialControl(dial.ctx, d->address, d->timings);
    dial.cancel();
    if (!ep) return fail(d, ep.error());
    std::shared_ptr<grpc::Channel> channel = openChannel(**ep, tls, d->timings, {});
    auto conn = std::make_shared<std::unique_ptr<Connection>>(
        std::make_unique<Connection>(std::move(channel), std::move(*ep), d->address));
    owner.Post([d, &owner, conn, lookupOnOwner] {
      d->conn = std::move(*conn);
      awaitReady(d->conn->Channel(), d->deadline, d->stop, owner, [d, lookupOnOwner](Result<void> ready) {
        if (ready) return d->done(std::move(d->conn));
        logging::Info("DialContext error: {}", ready.error());
        // Its close hooks run where the lookup's dial hooks ran.
        if (lookupOnOwner) {
          d->conn.reset();
        } else {
          CloseOnBlockingPool(std::move(d->conn));
        }
        d->done(Fail(ready.error()));
      });
    });
  };
  if (lookupOnOwner) return owner.Post(std::move(open));
  if (!BlockingPool::Shared().TryPost(std::move(open))) fail(d, ErrPoolFull);
}

void CloseOnBlockingPool(std::unique_ptr<Connection> conn) {
  if (!conn) return;
  auto held = std::make_shared<std::unique_ptr<Connection>>(std::move(conn));
  // Full: closed here rather than left open.
  if (!BlockingPool::Shared().TryPost([held] { (*held)->Close(); })) (*held)->Close();
}

Result<std::unique_ptr<Connection>> OpenConnection(std::string_view address, bool tls, const ChannelOptions& opts,
                                                   const Timings& timings, const Context& stop) {
  auto dial = Context::WithTimeout(stop, SystemClock::Get(), timings.dialTimeout);
  auto ep = dialControl(dial.ctx, address, timings);
  dial.cancel();
  if (!ep) return Fail(ep.error());
  std::shared_ptr<grpc::Channel> channel = openChannel(**ep, tls, timings, opts);
  return std::make_unique<Connection>(std::move(channel), std::move(*ep), std::string(address));
}

Result<std::unique_ptr<Connection>> DialWithBackoff(const Context& ctx, std::string_view address, bool tls,
                                                    const Timings& timings, const BackoffProfile& profile, Clock& clock,
                                                    const std::function<void(const Error&)>& onFailedTry) {
  ExponentialBackoff b(profile, clock);
  return RetryValue<std::unique_ptr<Connection>>(ctx, b, [&]() -> Result<std::unique_ptr<Connection>> {
    auto c = CreateConnection(address, tls, timings, ctx);
    if (!c) onFailedTry(c.error());
    return c;
  });
}

ExponentialBackoff Backoff(Clock& clock, Rand& rand) {
  return ExponentialBackoff(backoff::kDial, clock, rand);
}

void AddOutgoingMetadata(grpc::ClientContext& cc, const Context& ctx) {
  for (const auto& [key, value] : OutgoingMetadata(ctx)) {
    if (!IsSendableMetadata(key, value)) {
      logging::Warn("outgoing metadata {} cannot be sent and is left out", Quote(key));
      continue;
    }
    cc.AddMetadata(key, value);
  }
}

}  // namespace vl::grpcdial
