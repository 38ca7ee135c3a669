// Runtime profiles of this process in the gzip-compressed profile.proto
// format that profile viewers read. On Linux they hold:
//   threads       one sample per thread of /proc/self/task, labelled with
//                 its id and name (value 1);
//   block, mutex  lock-wait counters: the agent keeps none of its own yet, so
//                 these carry their sample types and no samples;
//   heap          mallinfo2: bytes in use and mapped (arena + mmap);
//   allocs        mallinfo2: bytes in use, free and held in fast bins;
//   threadcreate  the number of threads.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace vl::diagnose {

// The profile names in the archive's order.
const std::vector<std::string>& ProfileNames();

// One profile, gzip-compressed; an unknown name fails.
Result<std::string> CollectProfile(std::string_view name);

}  // namespace vl::diagnose
