// The base of the RPC clients' long-lived streams (control updates,
// rendezvous, and the flow-log and relay clients to come).
//
//   client ──New──▶ DialWithBackoff (grpcdial.h)
//      │
//      ├─ Link<Service>: channel + stub; Reconnect before each stream attempt
//      │    and StubForCall before each one-off call replace a channel whose
//      │    connection was lost by a fresh dial (resolve, dial hooks, new
//      │    channel; the old one's close hooks run)
//      ├─ ListenerSlot<Notifier>: the state listener, told up and down
//      └─ stream thread (the owner's vl::Thread): attempts under the stream
//           back-off; each opens a ServerStream or BidiStream, waits for
//           Open, reads with Next until it returns none, then Finish
//
// Why a new channel per connection: the RPC library connects by itself and
// has no dialer of ours, so the tunnel-bypass hooks can only run when we
// resolve the host before making a channel. A channel that reconnected on
// its own would reuse the old addresses and skip the hooks, and a server
// that moved would never be found. Replacing the channel once its
// connection is gone makes each connection a dial of ours. A resolver of
// our own inside the library would still resolve apart from the
// connections it serves, and its registry is not public API.
//
// Includes gRPC: use it in a client's .cpp only.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/core/executor.h"
#include "platform/grpcdial/grpcdial.h"

namespace vl::grpcdial {

// Posts `done(true)` to `owner` once the state of `channel` is no longer
// `seen`, and `done(false)` when `deadline` passes or `stop` ends first. No
// thread waits: one watcher thread of the process, running only while some
// watch is pending, takes the library's notices and posts them. The watch
// does not hold the channel; a channel destroyed meanwhile ends it (its
// state becomes SHUTDOWN). `owner` outlives `done`.
void NotifyOnStateChange(grpc::Channel& channel, grpc_connectivity_state seen,
                         std::chrono::system_clock::time_point deadline, const Context& stop, Executor& owner,
                         std::function<void(bool)> done);

// The channel of one client and what a redial needs. Thread-safe: calls take
// the channel under a lock, so Close and Reconnect can replace or drop it
// while calls are in flight (an old channel closes when its last call lets
// go). The closed flag is set first, so the state reads SHUTDOWN from then.
class LinkCore {
 public:
  LinkCore(std::unique_ptr<Connection> conn, bool tls, const Timings& timings);
  virtual ~LinkCore();
  LinkCore(const LinkCore&) = delete;
  LinkCore& operator=(const LinkCore&) = delete;

  grpc_connectivity_state State() const;
  // Idle or ready: a call can go out.
  bool Ready() const;
  std::shared_ptr<grpc::Channel> Channel() const;

  bool Closed() const { return closed_.load(); }
  // Marks the link closed; false when it already was. The caller cancels
  // its calls, then calls Drop.
  bool MarkClosed() { return !closed_.exchange(true); }
  // Lets go of stub and channel and closes the connection.
  void Drop();

  // Before a stream attempt. Ready: nothing to do. Idle or failed (the
  // connection is gone): dials again (ConnectAsync), bounded by the dial
  // timeout and by `ctx`, and on success replaces the channel and closes the
  // old connection. Posts to `owner` the state seen before (Connecting and
  // Shutdown are left to the caller) and, on a failed redial, its error.
  // One redial at a time: a call during one waits for it, then looks again.
  // The link outlives `done`.
  struct Reconnected {
    grpc_connectivity_state seen;
    std::optional<Error> err;
  };
  // `lookupOnOwner`: as ConnectAsync's.
  void ReconnectAsync(const Context& ctx, Executor& owner, std::function<void(Reconnected)> done,
                      bool lookupOnOwner = false);

  // Posts `done` to `owner` once the state is no longer `seen`, the dial
  // timeout passed or `ctx` ended; at once when there is no channel.
  void AwaitStateChange(const Context& ctx, grpc_connectivity_state seen, Executor& owner, std::function<void()> done);

  // Before a one-off call: the redial of ReconnectAsync, so that a call made
  // after the connection was lost goes out on a fresh dial instead of the
  // library's own reconnect to the old addresses. Posts true when a call can
  // go out (idle or ready), bounded by the dial timeout, `limit` and `ctx`;
  // a failed redial is logged.
  void PrepareCallAsync(const Context& ctx, Duration limit, Executor& owner, std::function<void(bool)> done,
                        bool lookupOnOwner = false);
  // PrepareCallAsync waited for on the calling thread, which also makes the
  // lookup: for threads that may block, never for a strand handler.
  bool PrepareCall(const Context& ctx, Duration limit);

 protected:
  // Makes the stub for a new channel; called under mu_.
  virtual void bind(const std::shared_ptr<grpc::Channel>& channel) = 0;
  virtual void unbind() = 0;
  const std::shared_ptr<grpc::Channel>& channelLocked() const { return channel_; }

  // Guards the channel and the stub.
  mutable std::mutex mu_;

 private:
  const bool tls_;
  const Timings timings_;
  std::string address_;
  std::unique_ptr<Connection> conn_;
  std::shared_ptr<grpc::Channel> channel_;
  std::atomic<bool> closed_{false};
  // A redial is running; the calls that came meanwhile (under mu_).
  struct Waiter {
    Context ctx;
    Executor* owner;
    std::function<void(Reconnected)> done;
    bool lookupOnOwner;
  };
  bool redialing_ = false;
  std::vector<Waiter> waiters_;
};

template <typename Service>
class Link final : public LinkCore {
 public:
  Link(std::unique_ptr<Connection> conn, bool tls, const Timings& timings) : LinkCore(std::move(conn), tls, timings) {
    std::lock_guard l(mu_);
    bind(LinkCore::channelLocked());
  }
  ~Link() override = default;

  std::shared_ptr<typename Service::Stub> Stub() const {
    std::lock_guard l(mu_);
    return stub_;
  }
  // The stub for a one-off call after PrepareCall; null when no call can go
  // out (closed, redial failed, or the library is still connecting).
  std::shared_ptr<typename Service::Stub> StubForCall(const Context& ctx, Duration limit) {
    if (!PrepareCall(ctx, limit)) return nullptr;
    return Stub();
  }

 private:
  void bind(const std::shared_ptr<grpc::Channel>& channel) override {
    stub_ = channel ? std::shared_ptr<typename Service::Stub>(Service::NewStub(channel)) : nullptr;
  }
  void unbind() override { stub_.reset(); }

  std::shared_ptr<typename Service::Stub> stub_;
};

// The connection-state listener of a client. Set and Tell may run on any
// thread; the lock is held while the listener runs, so the order is this
// slot's lock, then the listener's own.
template <typename Notifier>
class ListenerSlot {
 public:
  void Set(Notifier* n) {
    std::unique_lock l(mu_);
    n_ = n;
  }
  template <typename F>
  void Tell(F&& f) {
    std::shared_lock l(mu_);
    if (n_ != nullptr) f(*n_);
  }

 private:
  std::shared_mutex mu_;
  Notifier* n_ = nullptr;
};

namespace detail {

// The reading half of a stream over the library's callback API, handed to
// one blocking reader one message at a time. The callback API tells a
// refused stream (answered without headers) from one that opened. A hold
// keeps the call from ending while the reader may still start a read;
// Finish lets it go.
template <typename Resp, typename Reactor>
class ReaderCore : public Reactor {
 public:
  // Waits until the server opened the stream (true), refused it or the call
  // ended (false), or `limit` passed without an answer (none).
  std::optional<bool> AwaitOpen(std::optional<Duration> limit = std::nullopt) {
    std::unique_lock l(mu_);
    auto answered = [&] { return opened_.has_value(); };
    if (!limit) {
      cv_.wait(l, answered);
    } else if (!cv_.wait_for(l, *limit, answered)) {
      return std::nullopt;
    }
    return *opened_;
  }
  // The next message, or none once reading ended (then Finish()).
  std::optional<Resp> Next() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return ready_.has_value() || readEnded_; });
    if (!ready_) return std::nullopt;
    Resp msg = std::move(*ready_);
    ready_.reset();
    l.unlock();
    this->StartRead(&incoming_);
    return msg;
  }
  // Lets the call end and returns its status. Cancel the call's context
  // first to end a stream that is still open.
  grpc::Status Finish() {
    beforeFinish();
    bool release = false;
    {
      std::lock_guard l(mu_);
      release = !released_;
      released_ = true;
    }
    if (release) this->RemoveHold();
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return done_; });
    return status_;
  }

  void OnReadInitialMetadataDone(bool ok) override {
    std::lock_guard l(mu_);
    opened_ = ok;
    cv_.notify_all();
  }
  void OnReadDone(bool ok) override {
    std::lock_guard l(mu_);
    if (ok) {
      ready_ = std::move(incoming_);
    } else {
      readEnded_ = true;
    }
    cv_.notify_all();
  }
  void OnDone(const grpc::Status& s) override {
    std::lock_guard l(mu_);
    if (!opened_) opened_ = false;
    readEnded_ = true;
    status_ = s;
    done_ = true;
    cv_.notify_all();
  }

 protected:
  void begin() {
    this->AddHold();
    this->StartRead(&incoming_);
    this->StartCall();
  }
  virtual void beforeFinish() {}

  std::mutex mu_;
  std::condition_variable cv_;

 private:
  Resp incoming_;
  std::optional<Resp> ready_;
  std::optional<bool> opened_;
  bool readEnded_ = false;
  bool released_ = false;
  bool done_ = false;
  grpc::Status status_;
};

}  // namespace detail

// A server-streaming call: Start it with the stub's async() method bound to
// the call, e.g. `stream.Start([&](auto* r) { stub->async()->Subscribe(&cc, &req, r); })`.
template <typename Resp>
class ServerStream final : public detail::ReaderCore<Resp, grpc::ClientReadReactor<Resp>> {
 public:
  template <typename Bind>
  void Start(Bind&& bindCall) {
    bindCall(this);
    this->begin();
  }
};

// A bidirectional call: one reader (Next) and writers (Write, serialised)
// on any threads. Write fails once Finish has begun.
template <typename Req, typename Resp>
class BidiStream final : public detail::ReaderCore<Resp, grpc::ClientBidiReactor<Req, Resp>> {
 public:
  template <typename Bind>
  void Start(Bind&& bindCall) {
    bindCall(this);
    this->begin();
  }

  // Writes one message and waits until the library took it; false when the
  // stream is closed or finishing.
  bool Write(const Req& msg) {
    std::lock_guard w(writeMu_);
    {
      std::lock_guard l(this->mu_);
      if (finishing_) return false;
      writeDone_ = false;
    }
    this->StartWrite(&msg);
    std::unique_lock l(this->mu_);
    this->cv_.wait(l, [&] { return writeDone_; });
    return writeOk_;
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard l(this->mu_);
    writeDone_ = true;
    writeOk_ = ok;
    this->cv_.notify_all();
  }

 private:
  // Waits for a write in flight; no write starts afterwards.
  void beforeFinish() override {
    std::lock_guard w(writeMu_);
    std::lock_guard l(this->mu_);
    finishing_ = true;
  }

  std::mutex writeMu_;
  bool finishing_ = false;  // under mu_
  bool writeDone_ = true;   // under mu_
  bool writeOk_ = false;    // under mu_
};

// A stream read without a thread, the form a stream loop (RetryLoop) uses:
// the library's callbacks are posted, the answer to the opening and the end
// of the call to `control` (the loop's strand), each message to `deliver`
// (the owner's strand). The next read starts once the message handler has
// returned, so messages arrive one at a time and in order, and a slow owner
// holds the stream back instead of a queue growing. Made by New (held by
// shared_ptr: the call holds it until its end is posted).
//
//   New ─▶ Start(bind) ─▶ Opened(bool) on control
//            ReadNext ─▶ Message(msg) on deliver ─▶ ReadNext ─▶ ...
//            Stop (after cancelling the call, or to stop reading) ─▶ Ended(status) on control, last
template <typename Resp, typename Reactor>
class AsyncReaderCore : public Reactor, public std::enable_shared_from_this<AsyncReaderCore<Resp, Reactor>> {
 public:
  struct Events {
    Executor* control = nullptr;
    Executor* deliver = nullptr;
    // Once: the server opened the stream (true) or the call ended first.
    std::function<void(bool)> opened;
    std::function<void(Resp)> message;
    // Once, last: the call's status.
    std::function<void(const grpc::Status&)> ended;
  };

  // Starts the first read, after Opened; later reads start by themselves.
  void ReadNext() {
    bool start = false;
    {
      std::lock_guard l(mu_);
      start = !stopped_;
      reading_ = start;
    }
    // Outside the lock: the library may call back on this thread.
    if (start) return this->StartRead(&incoming_);
    releaseIfIdle();
  }
  // No read starts any more; the call ends once its last operation did
  // (cancel it first to end an open stream). Any thread, more than once.
  void Stop() {
    {
      std::lock_guard l(mu_);
      stopped_ = true;
    }
    releaseIfIdle();
  }

  void OnReadInitialMetadataDone(bool ok) override {
    // Not opened: the call is over and nothing is left to read.
    if (!ok) Stop();
    events_.control->Post([self = this->shared_from_this(), ok] { self->events_.opened(ok); });
  }
  void OnReadDone(bool ok) override {
    {
      std::lock_guard l(mu_);
      reading_ = false;
      if (!ok) stopped_ = true;
    }
    if (!ok) return releaseIfIdle();
    // Emptied before the post: once the handler has run, the next read may
    // fill it on another of the library's threads while this one returns.
    Resp msg = std::move(incoming_);
    incoming_ = Resp();
    events_.deliver->Post([self = this->shared_from_this(), msg = std::move(msg)]() mutable {
      self->events_.message(std::move(msg));
      self->ReadNext();
    });
  }
  void OnDone(const grpc::Status& s) override {
    // The last callback: the call lets go of the reactor here.
    auto keep = std::move(self_);
    events_.control->Post([keep, s] { keep->events_.ended(s); });
    // The reactor's end may be the channel's (the call's context, which its
    // owner keeps with it, holds the channel), which must not come on the
    // library's own thread: the channel's end shuts down the queue this
    // thread serves and frees it under the thread. The last holder lets go
    // on the pool.
    WorkerPool::Shared().Post([keep = std::move(keep)] {});
  }

 protected:
  void begin(Events events) {
    events_ = std::move(events);
    self_ = this->shared_from_this();
    this->AddHold();
    this->StartCall();
  }
  // Whether a write may start: the hold is kept while one runs.
  bool enterWrite() {
    std::lock_guard l(mu_);
    if (stopped_ || released_) return false;
    ++writers_;
    return true;
  }
  void leaveWrite() {
    {
      std::lock_guard l(mu_);
      --writers_;
    }
    releaseIfIdle();
  }

  std::mutex mu_;

 private:
  // The hold goes once reading has stopped and no write runs.
  void releaseIfIdle() {
    {
      std::lock_guard l(mu_);
      if (!stopped_ || reading_ || writers_ > 0 || released_) return;
      released_ = true;
    }
    this->RemoveHold();
  }

  Events events_;
  std::shared_ptr<AsyncReaderCore> self_;
  Resp incoming_;
  bool stopped_ = false;   // under mu_
  bool reading_ = false;   // under mu_
  bool released_ = false;  // under mu_
  int writers_ = 0;        // under mu_
};

// An asynchronous server-streaming call: Start it with the stub's async()
// method bound to the call.
template <typename Resp>
class AsyncServerStream final : public AsyncReaderCore<Resp, grpc::ClientReadReactor<Resp>> {
 public:
  using Events = typename AsyncReaderCore<Resp, grpc::ClientReadReactor<Resp>>::Events;
  static std::shared_ptr<AsyncServerStream> New() { return std::shared_ptr<AsyncServerStream>(new AsyncServerStream); }
  template <typename Bind>
  void Start(Bind&& bindCall, Events events) {
    bindCall(this);
    this->begin(std::move(events));
  }

 private:
  AsyncServerStream() = default;
};

// An asynchronous bidirectional call: read as AsyncServerStream; Write
// (serialised) blocks its caller until the library took the message, for
// threads that may block.
template <typename Req, typename Resp>
class AsyncBidiStream final : public AsyncReaderCore<Resp, grpc::ClientBidiReactor<Req, Resp>> {
 public:
  using Events = typename AsyncReaderCore<Resp, grpc::ClientBidiReactor<Req, Resp>>::Events;
  static std::shared_ptr<AsyncBidiStream> New() { return std::shared_ptr<AsyncBidiStream>(new AsyncBidiStream); }
  template <typename Bind>
  void Start(Bind&& bindCall, Events events) {
    bindCall(this);
    this->begin(std::move(events));
  }

  // False when the stream has stopped reading or the write failed.
  bool Write(const Req& msg) {
    std::lock_guard w(writeMu_);
    if (!this->enterWrite()) return false;
    {
      std::lock_guard l(this->mu_);
      writeDone_ = false;
    }
    this->StartWrite(&msg);
    bool ok = false;
    {
      std::unique_lock l(this->mu_);
      writeCv_.wait(l, [&] { return writeDone_; });
      ok = writeOk_;
    }
    this->leaveWrite();
    return ok;
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard l(this->mu_);
    writeDone_ = true;
    writeOk_ = ok;
    writeCv_.notify_all();
  }

 private:
  AsyncBidiStream() = default;

  std::mutex writeMu_;
  std::condition_variable writeCv_;
  bool writeDone_ = true;  // under mu_
  bool writeOk_ = false;   // under mu_
};

}  // namespace vl::grpcdial
