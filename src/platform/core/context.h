// Cancellation contexts.
//
// A Context is a cheap, copyable handle to a node of a tree. A node ends when
// it is cancelled, when its deadline passes, or when its parent ends; its
// error is then ErrCanceled or ErrDeadlineExceeded (or the parent's). Values
// (outgoing RPC metadata, log fields) are looked up through the ancestors.
// All operations are thread-safe.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/core/clock.h"
#include "platform/core/error.h"

namespace vl {

namespace detail {
struct ContextNode;
}

class Context;

// Ends a context made by WithCancel. Copyable; calling it more than once is
// harmless. Cancelling does not affect the parent.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<detail::ContextNode> n) : node_(std::move(n)) {}
  std::weak_ptr<detail::ContextNode> node_;
};

// A callback registered with OnDone. Move-only; destroying it deregisters the
// callback, waiting for it if it is running on another thread at that moment.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  ~DoneRegistration();
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;

  // Deregisters now; true when the callback had not run.
  bool Release();

 private:
  friend class Context;
  DoneRegistration(std::weak_ptr<detail::ContextNode> n, uint64_t id) : node_(std::move(n)), id_(id) {}
  std::weak_ptr<detail::ContextNode> node_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that never ends; the root of every tree.
  static Context Background();

  struct WithCancelResult;
  static WithCancelResult WithCancel(const Context& parent);
  static WithCancelResult WithDeadline(const Context& parent, Clock& clock, MonoTime deadline);
  static WithCancelResult WithTimeout(const Context& parent, Clock& clock, Duration timeout);
  static Context WithValue(const Context& parent, std::string key, std::any value);

  bool Done() const;
  // The error the context ended with; none while it runs.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<MonoTime> Deadline() const;

  // The value stored under `key` by this context or its nearest ancestor.
  const std::any* Value(const std::string& key) const;
  template <typename T>
  const T* ValueAs(const std::string& key) const {
    const std::any* v = Value(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  // Runs `cb` once when the context ends; at once, on the caller's thread,
  // when it has already ended. `cb` must not block.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> cb) const;

  // Blocks until the context ends.
  void Wait() const;
  // Waits `d` on `clock`; returns the context's error if it ends first.
  Result<void> WaitFor(Clock& clock, Duration d) const { return clock.WaitFor(*this, d); }

 private:
  explicit Context(std::shared_ptr<detail::ContextNode> n) : node_(std::move(n)) {}
  std::shared_ptr<detail::ContextNode> node_;
};

struct Context::WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

}  // namespace vl
