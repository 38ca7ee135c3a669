// Counts the process's heap allocations for tests that prove a path
// allocates nothing. Linking this library replaces the global operator new
// and delete of the whole binary, so a test that uses it gets a binary of
// its own.
//
// Start and Stop may run on any thread; every thread's allocations count.
#pragma once

#include <cstdint>

namespace vl::alloccount {

// Resets the count and starts counting.
void Start();

// Stops counting and returns the allocations since Start.
uint64_t Stop();

}  // namespace vl::alloccount
