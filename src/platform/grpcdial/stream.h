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

#include "platform/grpcdial/grpcdial.h"

namespace vl::grpcdial {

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
  // connection is gone): dials again, bounded by the dial timeout and by
  // `ctx`, and on success replaces the channel and closes the old
  // connection. Returns the state seen before (Connecting and Shutdown are
  // left to the caller) and, on a failed redial, its error.
  struct Reconnected {
    grpc_connectivity_state seen;
    std::optional<Error> err;
  };
  Reconnected Reconnect(const Context& ctx);

  // Before a one-off call: the redial of Reconnect, so that a call made
  // after the connection was lost goes out on a fresh dial instead of the
  // library's own reconnect to the old addresses. True when a call can go
  // out (idle or ready); a failed redial is logged. Blocks while it
  // redials (up to the dial timeout, `limit` or the end of `ctx`): call it
  // from a thread that may block, never from a strand handler.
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
  // One redial at a time.
  std::mutex redialMu_;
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

}  // namespace vl::grpcdial
