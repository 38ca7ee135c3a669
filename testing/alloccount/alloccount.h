// Counts the process's heap allocations for tests that prove a path
// allocates nothing. Linking this library replaces the global operator new
// and delete of the whole binary, so a test that uses it gets a binary of
// its own.
//
// Start and Stop may run on any thread; every thread's allocations count.
// StartThisThread and StopThisThread count only the calling thread's, for
// a path whose helpers (a log writer, say) allocate on threads of their own.
#pragma once

#include <cstdint>

namespace vl::alloccount {

// Resets the count and starts counting.
void Start();

// Stops counting and returns the allocations since Start.
uint64_t Stop();

// Resets the calling thread's count and starts counting its allocations.
void StartThisThread();

// Stops counting the calling thread's allocations and returns them.
uint64_t StopThisThread();

}  // namespace vl::alloccount
