// A connection-state listener that records what the rendezvous client tells
// it, for tests.
#pragma once

#include "testing/eventlog/event_log.h"

#include "agent/rendezvouslink/rendezvouslink.h"

namespace vl::rendezvouslink::testing {

// Records "connected" and "disconnected: <error>" in order. Thread-safe.
class RecordingNotifier final : public ConnStateNotifier, public vl::testing::LinkEventLog {
 public:
  void MarkSignalConnected() override { connected(); }
  void MarkSignalDisconnected(const std::optional<Error>& err) override { disconnected(err); }
};

}  // namespace vl::rendezvouslink::testing
