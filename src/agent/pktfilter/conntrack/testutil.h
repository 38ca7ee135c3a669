// Shared pieces of the tracker tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "agent/flowlog/testing/recording.h"
#include "agent/pktfilter/conntrack/conntrack.h"

namespace vl::conntrack::testing {

using namespace std::chrono_literals;
using flowlog::Type;

inline const CompactIP kLocal = CompactIP::V4(100, 64, 0, 1);
inline const CompactIP kPeer = CompactIP::V4(100, 64, 0, 2);

// A tracker's neighbours: a fake clock and a recording flow logger.
struct Env {
  FakeClock clock;
  std::shared_ptr<flowlog::testing::RecordingLogger> events = std::make_shared<flowlog::testing::RecordingLogger>();
  size_t Count(Type t) const { return events->OfType(t).size(); }
};

}  // namespace vl::conntrack::testing
