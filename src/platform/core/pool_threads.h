// The threads of a pool that grows on demand and whose threads leave on
// their own once idle.
#pragma once

#include <thread>
#include <vector>

namespace vl {

// Called by the leaving thread under the pool's lock: moves the calling
// thread out of `running` into `exited`, where the next to leave (or the
// pool's stop) joins it, and returns the one that left before, for the
// caller to join once it has let go of the lock (it has returned or is
// about to). No caller of the pool ever waits for a join.
std::thread LeavePool(std::vector<std::thread>& running, std::thread& exited);

}  // namespace vl
