/*
 * Keeps one client's channel usable by swapping in a freshly dialed connection when the current
 * one is idle or failed. PrepareCall and PrepareCallAsync put a time limit around ReconnectAsync,
 * which reads the state, dials, and swaps connection, channel and stub under mu_. Calls arriving
 * during a dial are queued and go through ReconnectAsync again once it ends. MarkClosed must come
 * before Drop, because a finishing dial checks closed_ to decide whether to install its
 * connection.
 */
#include "platform/grpcdial/stream.h"

#include "platform/grpcstatus/grpcstatus.h"
#include "platform/logging/logging.h"

namespace vl::grpcdial {

// Members initialise in the header's order, so address_ is read before conn_ takes the pointer.
// The stub is left to the derived constructor, since bind is pure virtual here.
LinkCore::LinkCore(std::unique_ptr<Connection> conn, bool tls, const Timings& timings)
    : tls_(tls), timings_(timings), address_(conn->Address()), conn_(std::move(conn)), channel_(conn_->Channel()) {}

LinkCore::~LinkCore() = default;

grpc_connectivity_state LinkCore::State() const {
  if (closed_.load()) return GRPC_CHANNEL_SHUTDOWN;
  auto ch = Channel();
  return ch ? ch->GetState(false) : GRPC_CHANNEL_SHUTDOWN;
}

bool LinkCore::Ready() const {
  const auto s = State();
  return s == GRPC_CHANNEL_IDLE || s == GRPC_CHANNEL_READY;
}

std::shared_ptr<grpc::Channel> LinkCore::Channel() const {
  std::lock_guard l(mu_);
  return channel_;
}

void LinkCore::Drop() {
  std::unique_ptr<Connection> conn;
  {
    std::lock_guard l(mu_);
    unbind();
    channel_.reset();
    // Moved out so that Close runs without mu_ held; a second Drop finds null and closes nothing.
    conn = std::move(conn_);
  }
  if (conn) conn->Close();
}

void LinkCore::ReconnectAsync(const Context& ctx, Executor& owner, std::function<void(Reconnected)> done,
                              bool lookupOnOwner) {
  const grpc_connectivity_state seen = State();
  if (seen != GRPC_CHANNEL_IDLE && seen != GRPC_CHANNEL_TRANSIENT_FAILURE) {
    return owner.Post([done = std::move(done), seen] { done({seen, std::nullopt}); });
  }
  {
    std::lock_guard l(mu_);
    if (redialing_) {
      waiters_.push_back({ctx, &owner, std::move(done), lookupOnOwner});
      return;
    }
    redialing_ = true;
  }
  logging::Debug("the connection to {} is gone ({}), dialing anew", address_, grpcstatus::ConnectivityStateName(seen));
  ConnectAsync(
      address_, tls_, timings_, ctx, owner,
      [this, seen, done = std::move(done)](Result<std::unique_ptr<Connection>> c) {
        std::unique_ptr<Connection> old;
        std::vector<Waiter> waiters;
        {
          std::lock_guard l(mu_);
          // Tested under mu_, which Drop also takes: if closing starts just after this test, Drop
          // waits for the swap and then closes the new connection itself.
          if (c && closed_.load()) {
            // Closed while dialing: the new connection goes at once.
            old = std::move(*c);
          } else if (c) {
            old = std::move(conn_);
            conn_ = std::move(*c);
            channel_ = conn_->Channel();
            bind(channel_);
          }
          // Cleared in the same locked step that empties waiters_, so no call can queue itself
          // with no dial left to serve it.
          redialing_ = false;
          waiters.swap(waiters_);
        }
        CloseOnBlockingPool(std::move(old));
        // Those that waited look again: the new channel serves them,
        // or they dial in turn after a failed redial.
        for (auto& w : waiters) ReconnectAsync(w.ctx, *w.owner, std::move(w.done), w.lookupOnOwner);
        done({seen, c ? std::nullopt : std::optional<Error>(c.error())});
      },
      lookupOnOwner);
}

void LinkCore::AwaitStateChange(const Context& ctx, grpc_connectivity_state seen, Executor& owner,
                                std::function<void()> done) {
  auto ch = Channel();
  if (!ch || closed_.load()) return owner.Post(std::move(done));
  const auto deadline = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(timings_.dialTimeout);
  NotifyOnStateChange(*ch, seen, deadline, ctx, owner, [done = std::move(done)](bool) { done(); });
}

void LinkCore::PrepareCallAsync(const Context& ctx, Duration limit, Executor& owner, std::function<void(bool)> done,
                                bool lookupOnOwner) {
  auto bounded = Context::WithTimeout(ctx, SystemClock::Get(), limit);
  ReconnectAsync(
      bounded.ctx, owner,
      [this, bounded, done = std::move(done)](Reconnected rc) {
        bounded.cancel();
        if (rc.err) {
          logging::Debug("could not dial {} again for a call: {}", address_, *rc.err);
          return done(false);
        }
        // No error does not mean usable: when CONNECTING was seen, ReconnectAsync dials nothing
        // and reports no error, so the state is read again here.
        done(Ready());
      },
      lookupOnOwner);
}

bool LinkCore::PrepareCall(const Context& ctx, Duration limit) {
  return AwaitCompletionHere<bool>([&](Executor& here, std::function<void(bool)> done) {
    PrepareCallAsync(ctx, limit, here, std::move(done), true);
  });
}

}  // namespace vl::grpcdial
