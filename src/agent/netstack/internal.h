// Pieces shared by the files of the stack module; not part of its interface.
#pragma once

#include <cstdint>
#include <functional>

#include "agent/netstack/netstack.h"

namespace vl::netstack::detail {

// The loop as the module's own files use it.
class LoopInternal : public Loop {
 public:
  static LoopInternal& Get();
  // Called on the loop after every wake-up and event; ids from AddDrain.
  // Loop only.
  virtual uint64_t AddDrain(std::function<void()> fn) = 0;
  virtual void RemoveDrain(uint64_t id) = 0;
  // Wakes the loop so that its drains run; any thread, no allocation.
  virtual void Wake() = 0;

 protected:
  ~LoopInternal() override = default;
};

}  // namespace vl::netstack::detail
