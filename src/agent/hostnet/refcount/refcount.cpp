/*
 * Runs queued calls one at a time without a thread of its own: the caller whose Push finds the
 * queue idle becomes its runner and drains it in Run, while the others return at once.
 */
#include "agent/hostnet/refcount/refcount.h"

namespace vl::hostnet::refcount {

void CallQueue::Push(Turn& turn, std::function<void(bool byQueuer)> fn) {
  std::lock_guard lock(mu_);
  // Only a turn's first Push decides who runs; later ones keep that answer, so a caller's calls
  // share one byQueuer value.
  if (!std::exchange(turn.queued_, true)) turn.mine_ = !std::exchange(running_, true);
  calls_.push_back(Call{std::move(fn), turn.mine_});
}

void CallQueue::Run(Turn& turn) {
  if (!turn.mine_) return;
  for (;;) {
    Call call;
    {
      std::lock_guard lock(mu_);
      if (calls_.empty()) {
        // Cleared under the same lock that saw the queue empty, or a call pushed in between would
        // count on a runner that is already leaving.
        running_ = false;
        return;
      }
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    call.fn(call.byQueuer);
  }
}

Result<void> CallQueue::Serial(std::function<Result<void>()> op, std::string what) {
  Turn turn;
  auto result = std::make_shared<Result<void>>();
  Push(turn, [op = std::move(op), result, what = std::move(what)](bool byQueuer) {
    auto r = op();
    if (byQueuer) {
      *result = std::move(r);
    } else if (!r) {
      logging::Error("{}: {}", what, r.error().Message());
    }
  });
  Run(turn);
  if (!turn.Mine()) return {};
  return *result;
}

}  // namespace vl::hostnet::refcount

namespace vl::hostnet::refcount::detail {

std::string CallerName(const std::source_location& loc) {
  std::string_view f = loc.function_name();
  if (f.empty()) return {};
  // Cut the parameter list, then the return type.
  if (const size_t paren = f.find('('); paren != std::string_view::npos) f = f.substr(0, paren);
  if (const size_t space = f.rfind(' '); space != std::string_view::npos) f = f.substr(space + 1);
  return std::string(f);
}

}  // namespace vl::hostnet::refcount::detail
