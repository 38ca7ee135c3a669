// A callable borrowed for the length of a call.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace vl {

template <typename Sig>
class FunctionRef;

// Refers to a callable without owning or copying it: two pointers, no
// allocation, so that a per-packet callback costs an indirect call and no
// more. The callable must outlive every call through the reference; take
// one as a parameter, never keep one.
template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f) noexcept  // NOLINT(google-explicit-constructor): borrowed at the call
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

}  // namespace vl
