// The RPC library's event engine on the program's own threads.
//
//   library closure ──Run──────▶ WorkerPool::Shared()
//   library timer ───RunAfter──▶ SystemClock (timer thread) ──Post──▶ WorkerPool::Shared()
//
// By default the library makes an engine with a pool of its own, a thread
// per core that waits even when the agent is idle, and a timer thread of its
// own. The library uses its engine only to run closures and timers (its
// sockets and name lookups go through its I/O manager), so the shared worker
// pool and timer thread serve instead.
#pragma once

#include <memory>

namespace grpc_event_engine::experimental {
class EventEngine;
}

namespace vl::grpcengine {

// Makes every engine the library creates from now on a SharedThreadsEngine.
// Call once, early in the process, before the first channel or server: an
// engine made before stays in use as long as something holds it.
void Install();

// The engine Install gives the library. Thread-safe. Listening, connecting
// and name lookups are refused (an error to their callback), as the library
// routes them through its I/O manager. Closures run on the shared worker
// pool and must not block there (the library's do not); Cancel never waits.
std::unique_ptr<grpc_event_engine::experimental::EventEngine> NewSharedThreadsEngine();

}  // namespace vl::grpcengine
