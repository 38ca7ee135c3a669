/*
 * Names the calling thread and reads its name back, builds numbered names that fit the kernel's
 * limit, and lets a pool's thread hand over its own handle as it exits.
 */
#include "platform/core/thread.h"

#include <pthread.h>

#include <array>

#include "platform/core/pool_threads.h"

namespace vl {

void SetThreadName(std::string_view name) {
  // The zeroed extra byte ends the name even at full length. The cut is needed because
  // pthread_setname_np refuses a longer name instead of shortening it.
  std::array<char, kThreadNameMax + 1> buf{};
  name.substr(0, kThreadNameMax).copy(buf.data(), kThreadNameMax);
  (void)::pthread_setname_np(::pthread_self(), buf.data());
}

std::string CurrentThreadName() {
  std::array<char, 64> buf{};
  if (::pthread_getname_np(::pthread_self(), buf.data(), buf.size()) != 0) return {};
  return std::string(buf.data());
}

std::string IndexedThreadName(std::string_view base, size_t i) {
  const std::string suffix = "-" + std::to_string(i);
  // The base gives way, not the number: for index 7 the suffix takes 2 bytes and 13 remain, so
  // "a-very-long-role-name" becomes "a-very-long-r-7".
  const size_t keep = suffix.size() < kThreadNameMax ? kThreadNameMax - suffix.size() : 0;
  return std::string(base.substr(0, keep)) + suffix;
}

// A thread cannot join itself, so it parks its handle in `exited` and takes out the one parked
// before. The caller must join the returned thread if it is joinable, since destroying it unjoined
// ends the process. Nothing here locks: the caller must keep other threads away from both
// arguments.
std::thread LeavePool(std::vector<std::thread>& running, std::thread& exited) {
  std::thread previous = std::move(exited);
  const auto self = std::this_thread::get_id();
  for (auto it = running.begin(); it != running.end(); ++it) {
    if (it->get_id() == self) {
      exited = std::move(*it);
      running.erase(it);
      break;
    }
  }
  return previous;
}

}  // namespace vl
