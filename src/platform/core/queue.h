// A bounded multi-producer queue.
//
// TrySend never waits: it drops the item and counts the drop when the queue
// is full (or closed). Send waits for room, for the queue to close, or for
// the context to end; it is for the few places where a sender is meant to
// wait for its receiver. Receive blocks until an item arrives, the queue is
// closed, or the context ends. A receiver on a strand instead sets a
// listener (OnArrival) that posts to the strand and takes items with
// TryReceive. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace vl {

inline const Error ErrQueueClosed = Error::Sentinel("queue closed");

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // False (and one more drop counted) when the queue is full or closed.
  bool TrySend(T item) {
    Listener arrived;
    bool taken = false;
    {
      std::lock_guard l(mu_);
      if (!closed_ && items_.size() < capacity_) {
        items_.push_back(std::move(item));
        cv_.notify_one();
        arrived = listener_;
        taken = true;
      }
    }
    if (taken) {
      if (arrived) (*arrived)();
      return true;
    }
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }

  // Never waits: when the queue is full its oldest item is dropped (and
  // counted) to make room, for receivers that need only the newest items.
  // False when the queue is closed.
  bool SendNewest(T item) {
    std::optional<T> old;  // destroyed outside the lock
    Listener arrived;
    {
      std::lock_guard l(mu_);
      if (closed_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      if (capacity_ == 0) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return true;
      }
      if (items_.size() >= capacity_) {
        old.emplace(std::move(items_.front()));
        items_.pop_front();
        dropped_.fetch_add(1, std::memory_order_relaxed);
      }
      items_.push_back(std::move(item));
      cv_.notify_one();
      arrived = listener_;
    }
    if (arrived) (*arrived)();
    return true;
  }

  // Waits until the queue has room; ErrQueueClosed when it is closed first,
  // the context's error when the context ends first (the item is then
  // dropped, not counted).
  Result<void> Send(const Context& ctx, T item) {
    DoneRegistration reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      space_.notify_all();
    });
    Listener arrived;
    {
      std::unique_lock l(mu_);
      space_.wait(l, [&] { return items_.size() < capacity_ || closed_ || ctx.Done(); });
      if (closed_) return Fail(ErrQueueClosed);
      if (items_.size() >= capacity_) return Fail(*ctx.Err());
      items_.push_back(std::move(item));
      cv_.notify_one();
      arrived = listener_;
    }
    if (arrived) (*arrived)();
    return {};
  }

  // The next item; ErrQueueClosed once closed and drained; the context's
  // error when it ends first.
  Result<T> Receive(const Context& ctx) {
    DoneRegistration reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    if (!items_.empty()) {
      T v = std::move(items_.front());
      items_.pop_front();
      space_.notify_one();
      return v;
    }
    if (auto e = ctx.Err()) return Fail(*e);
    return Fail(ErrQueueClosed);
  }

  std::optional<T> TryReceive() {
    std::lock_guard l(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    space_.notify_one();
    return v;
  }

  // Wakes every receiver and waiting sender; later sends are dropped.
  void Close() {
    Listener arrived;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      cv_.notify_all();
      space_.notify_all();
      arrived = listener_;
    }
    if (arrived) (*arrived)();
  }

  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

  // `fn` runs on the sender's thread, with no lock of the queue held, after
  // each item that arrives and once when the queue closes; it must not block
  // (it posts to the receiver's strand, which then takes items with
  // TryReceive). One listener at a time; an empty function removes it. A
  // sender that copied the listener just before its removal may still call
  // it once afterwards, so what it posts must stand on its own.
  void OnArrival(std::function<void()> fn) {
    Listener next = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
    std::lock_guard l(mu_);
    listener_.swap(next);
  }

  size_t Size() const {
    std::lock_guard l(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;     // items arrived or closed
  std::condition_variable space_;  // room freed or closed
  using Listener = std::shared_ptr<const std::function<void()>>;
  std::deque<T> items_;
  bool closed_ = false;
  Listener listener_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace vl
