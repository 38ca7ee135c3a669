/*
 * Builds the tree of nodes behind Context and carries an ending from a node down to its
 * descendants. A child keeps its parent alive through a shared pointer, while a parent knows a
 * cancellable child only through a callback that holds it weakly. CancelFunc, a deadline timer and
 * the parent's callback all lead to CancelNode, which records the error and then runs the
 * callbacks OnDone stored. Nodes made for values cannot end by themselves, so state queries on
 * them go to the nearest cancellable ancestor, whose mutex guards that state.
 */
#include "platform/core/context.h"

#include <map>
#include <thread>

namespace vl {
namespace detail {

struct ContextNode {
  std::shared_ptr<ContextNode> parent;
  bool cancellable = false;
  std::optional<std::string> key;
  std::any value;
  std::optional<MonoTime> deadline;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Starts at 1 because 0 stands for no callback, both in runningId and in a registration's id_.
  uint64_t nextId = 1;
  uint64_t runningId = 0;
  std::thread::id runningThread;

  DoneRegistration parentReg;
  Timer deadlineTimer;
};

namespace {

// The node that decides when `n` ends: itself or its nearest cancellable
// ancestor; null for contexts that never end.
ContextNode* Canceller(ContextNode* n) {
  while (n != nullptr && !n->cancellable) n = n->parent.get();
  return n;
}

// Ends the node once: the first error stays, and later calls return at once, even while the first
// is still running callbacks.
void CancelNode(ContextNode& n, const Error& err) {
  std::unique_lock l(n.mu);
  if (n.done) return;
  n.done = true;
  n.err = err;
  n.runningThread = std::this_thread::get_id();
  n.cv.notify_all();
  while (!n.callbacks.empty()) {
    auto it = n.callbacks.begin();
    n.runningId = it->first;
    auto cb = std::move(it->second);
    n.callbacks.erase(it);
    // Callbacks run unlocked because they may lock this mutex again, as the one from WithCancel
    // does to read err.
    l.unlock();
    cb();
    l.lock();
    n.runningId = 0;
    n.cv.notify_all();
  }
}

}  // namespace
}  // namespace detail

using detail::ContextNode;

void CancelFunc::operator()() const {
  if (auto n = node_.lock()) detail::CancelNode(*n, ErrCanceled);
}

DoneRegistration::~DoneRegistration() { Release(); }
DoneRegistration::DoneRegistration(DoneRegistration&& o) noexcept
    : node_(std::move(o.node_)), id_(std::exchange(o.id_, 0)) {}
DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Release();
    node_ = std::move(o.node_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

bool DoneRegistration::Release() {
  if (id_ == 0) return false;
  const uint64_t id = std::exchange(id_, 0);
  auto n = node_.lock();
  node_.reset();
  if (!n) return false;
  std::unique_lock l(n->mu);
  if (n->callbacks.erase(id) > 0) return true;
  // A callback that releases its own registration must not wait, since it would wait for itself.
  if (n->runningId == id && n->runningThread != std::this_thread::get_id()) {
    n->cv.wait(l, [&] { return n->runningId != id; });
  }
  return false;
}

Context Context::Background() {
  static const auto root = std::make_shared<ContextNode>();
  return Context(root);
}

Context::WithCancelResult Context::WithCancel(const Context& parent) {
  auto n = std::make_shared<ContextNode>();
  n->parent = parent.node_;
  n->cancellable = true;
  if (ContextNode* pc = detail::Canceller(parent.node_.get())) {
    // A strong pointer here would form a cycle, as the parent's callback would own the child and
    // the child owns the parent.
    std::weak_ptr<ContextNode> weak = n;
    n->parentReg = Context(parent.node_).OnDone([weak, pc] {
      auto child = weak.lock();
      if (!child) return;
      std::optional<Error> err;
      {
        // pc stays valid because child, locked above, owns the chain of parents up to it.
        std::lock_guard l(pc->mu);
        err = pc->err;
      }
      detail::CancelNode(*child, err.value_or(ErrCanceled));
    });
  }
  return WithCancelResult{Context(n), CancelFunc(n)};
}

Context::WithCancelResult Context::WithDeadline(const Context& parent, Clock& clock, MonoTime deadline) {
  // The parent's timer ends this context no later than its own would: with 5s on the parent and
  // 10s here, no second timer is made.
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto r = WithCancel(parent);
  r.ctx.node_->deadline = deadline;
  const Duration left = deadline - clock.Now();
  if (left <= Duration(0)) {
    // Has no effect if the parent had already ended, so the parent's error is kept.
    detail::CancelNode(*r.ctx.node_, ErrDeadlineExceeded);
    return r;
  }
  std::weak_ptr<ContextNode> weak = r.ctx.node_;
  Timer t = clock.AfterFunc(left, [weak] {
    if (auto n = weak.lock()) detail::CancelNode(*n, ErrDeadlineExceeded);
  });
  std::lock_guard l(r.ctx.node_->mu);
  r.ctx.node_->deadlineTimer = std::move(t);
  return r;
}

Context::WithCancelResult Context::WithTimeout(const Context& parent, Clock& clock, Duration timeout) {
  return WithDeadline(parent, clock, clock.Now() + timeout);
}

Context Context::WithValue(const Context& parent, std::string key, std::any value) {
  auto n = std::make_shared<ContextNode>();
  n->parent = parent.node_;
  n->key = std::move(key);
  n->value = std::move(value);
  return Context(n);
}

bool Context::Done() const {
  ContextNode* c = detail::Canceller(node_.get());
  if (c == nullptr) return false;
  std::lock_guard l(c->mu);
  return c->done;
}

std::optional<Error> Context::Err() const {
  ContextNode* c = detail::Canceller(node_.get());
  if (c == nullptr) return std::nullopt;
  std::lock_guard l(c->mu);
  return c->err;
}

std::optional<MonoTime> Context::Deadline() const {
  std::optional<MonoTime> best;
  for (ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->deadline && (!best || *n->deadline < *best)) best = n->deadline;
  }
  return best;
}

const std::any* Context::Value(const std::string& key) const {
  for (ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key && *n->key == key) return &n->value;
  }
  return nullptr;
}

DoneRegistration Context::OnDone(std::function<void()> cb) const {
  ContextNode* c = detail::Canceller(node_.get());
  if (c == nullptr) return {};
  std::unique_lock l(c->mu);
  // Checked under the lock that CancelNode takes to set done, so a callback is either stored
  // before the drain or run here, not lost in between.
  if (c->done) {
    l.unlock();
    cb();
    return {};
  }
  const uint64_t id = c->nextId++;
  c->callbacks.emplace(id, std::move(cb));
  // The registration must point at the canceller node; find its owner.
  std::shared_ptr<ContextNode> owner = node_;
  while (owner.get() != c) owner = owner->parent;
  return DoneRegistration(owner, id);
}

void Context::Wait() const {
  ContextNode* c = detail::Canceller(node_.get());
  if (c == nullptr) {
    // Never ends: block for good, as waiting on a context that never ends does.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock l(m);
    cv.wait(l, [] { return false; });
    return;
  }
  std::unique_lock l(c->mu);
  // Returns once done is set, which can be before the callbacks have finished.
  c->cv.wait(l, [&] { return c->done; });
}

}  // namespace vl
