/*
 * Tests the engine first by direct calls and then underneath a real gRPC channel and server.
 * Callbacks run on other threads, so each test hands its results back through a promise and waits
 * on the future for a bounded time, which turns a lost callback into a failure instead of a hang.
 * The last test installs the engine for the whole process and nothing undoes that; the earlier
 * ones make their engines by hand and do not depend on it.
 */
#include "platform/grpcengine/grpcengine.h"

#include <grpc/event_engine/event_engine.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "platform/core/thread.h"

namespace vl::grpcengine {
namespace {

using namespace std::chrono_literals;
using grpc_event_engine::experimental::EventEngine;

constexpr auto kLimit = 30s;  // generous: the machine may be loaded

TEST(SharedThreadsEngine, RunsClosuresAndTimersOnTheWorkerPool) {
  auto engine = NewSharedThreadsEngine();
  EXPECT_FALSE(engine->IsWorkerThread());

  std::promise<std::pair<std::string, bool>> ran;
  // Both readings are taken inside the closure, since they describe the calling thread; asked from
  // the test's own thread, IsWorkerThread is false, as checked above.
  engine->Run([&] { ran.set_value({CurrentThreadName(), engine->IsWorkerThread()}); });
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(kLimit), std::future_status::ready);
  auto [name, worker] = f.get();
  EXPECT_TRUE(name.starts_with("vl-worker")) << name;
  EXPECT_TRUE(worker);

  std::promise<void> due;
  // Read before the timer is armed, so the measured span contains the whole delay; a slow test
  // thread can only lengthen it, never push it below 20 ms.
  const auto start = std::chrono::steady_clock::now();
  auto handle = engine->RunAfter(20ms, [&] { due.set_value(); });
  auto d = due.get_future();
  ASSERT_EQ(d.wait_for(kLimit), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_FALSE(engine->Cancel(handle)) << "a timer that ran cannot be cancelled";
}

TEST(SharedThreadsEngine, CancelledTimerNeverRuns) {
  auto engine = NewSharedThreadsEngine();
  std::atomic<bool> ran{false};
  // An hour is far longer than the test runs, so the first Cancel does not race with the timer
  // coming due.
  auto handle = engine->RunAfter(1h, [&] { ran = true; });
  EXPECT_TRUE(engine->Cancel(handle));
  EXPECT_FALSE(engine->Cancel(handle)) << "cancelled twice";
  // This engine has made one timer so far, so a handle whose first key differs from that timer's
  // is one it never gave out.
  EXPECT_FALSE(engine->Cancel({{handle.keys[0] + 1000, handle.keys[1]}})) << "an unknown handle";
  EXPECT_FALSE(engine->Cancel({{0, 0}}));

  // A timer left pending goes with the engine and never runs either.
  (void)engine->RunAfter(50ms, [&] { ran = true; });
  engine.reset();
  // The earlier one would have run long before this one.
  std::promise<void> later;
  // The first engine is gone, so a second one measures the time. Its 500 ms timer is armed after
  // the 50 ms one and falls due at least 450 ms later, which gives a timer that wrongly outlived
  // its engine time to set the flag.
  auto other = NewSharedThreadsEngine();
  (void)other->RunAfter(500ms, [&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(kLimit), std::future_status::ready);
  EXPECT_FALSE(ran);
}

// Connect takes an EndpointConfig, which is abstract; this one reports every key as unset.
struct NoConfig final : grpc_event_engine::experimental::EndpointConfig {
  absl::optional<int> GetInt(absl::string_view) const override { return absl::nullopt; }
  absl::optional<absl::string_view> GetString(absl::string_view) const override { return absl::nullopt; }
  void* GetVoidPointer(absl::string_view) const override { return nullptr; }
};

// Refused, but answered: the library waits for its callback.
TEST(SharedThreadsEngine, RefusesConnectingAndLookups) {
  auto engine = NewSharedThreadsEngine();
  std::promise<absl::Status> connected;
  (void)engine->Connect([&](absl::StatusOr<std::unique_ptr<EventEngine::Endpoint>> r) { connected.set_value(r.status()); },
                        EventEngine::ResolvedAddress(), NoConfig(), grpc_event_engine::experimental::MemoryAllocator(),
                        1s);
  auto c = connected.get_future();
  ASSERT_EQ(c.wait_for(kLimit), std::future_status::ready);
  // Only the failure is checked, not its code or text, so the engine may change how it words the
  // refusal.
  EXPECT_FALSE(c.get().ok());

  std::promise<absl::Status> looked;
  // The resolver itself is handed out; it is the lookup made on it that fails, through its
  // callback.
  auto resolver = engine->GetDNSResolver({});
  (void)resolver->LookupHostname(
      [&](absl::StatusOr<std::vector<EventEngine::ResolvedAddress>> r) { looked.set_value(r.status()); },
      "localhost", "80", 1s);
  auto l = looked.get_future();
  ASSERT_EQ(l.wait_for(kLimit), std::future_status::ready);
  EXPECT_FALSE(l.get().ok());
}

// The library with the engine installed: a channel that found no server
// retries on the engine's timers, connects once the server is there, and a
// call goes through.
TEST(SharedThreadsEngine, LibraryReconnectsAndCallsOnIt) {
  Install();
  std::promise<std::string> where;
  // Goes through the library's own factory, so this checks Install and not just the engine. The
  // temporary holding the engine ends with this statement, yet the closure must still run.
  grpc_event_engine::experimental::CreateEventEngine()->Run([&] { where.set_value(CurrentThreadName()); });
  auto w = where.get_future();
  ASSERT_EQ(w.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(w.get().starts_with("vl-worker")) << "the library's engine is not ours";

  // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal. A fresh
  // directory also guarantees that no socket exists at the path before the server starts.
  char dir[] = "/tmp/vl-grpcengine-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/s";
  const std::string target = "unix:" + path;

  grpc::ChannelArguments args;
  // Backoffs of 100 to 200 ms leave room for many retries within kLimit.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  (void)channel->GetState(true);
  // Nothing listens yet: the first attempt fails and a retry is scheduled.
  const auto limit = std::chrono::system_clock::now() + kLimit;
  // The channel may pass through other states such as CONNECTING first, so one change is not
  // enough. WaitForStateChange returns false when the limit passes with no change.
  while (channel->GetState(false) != GRPC_CHANNEL_TRANSIENT_FAILURE) {
    ASSERT_TRUE(channel->WaitForStateChange(channel->GetState(false), limit)) << "the first attempt never failed";
  }

  // Accepts any method name without generated code. Nothing overrides its handler, so the
  // library's default answers every call with UNIMPLEMENTED.
  grpc::CallbackGenericService generic;
  grpc::ServerBuilder b;
  b.RegisterCallbackGenericService(&generic);
  b.AddListeningPort(target, grpc::InsecureServerCredentials());
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server);
  EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + kLimit));

  grpc::GenericStub stub(channel);
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + kLimit);
  grpc::Slice empty("");
  grpc::ByteBuffer req(&empty, 1), resp;
  std::promise<grpc::StatusCode> done;
  stub.UnaryCall(&cc, "/test.Probe/Call", grpc::StubOptions(), &req, &resp,
                 [&](const grpc::Status& st) { done.set_value(st.error_code()); });
  auto d = done.get_future();
  ASSERT_EQ(d.wait_for(kLimit), std::future_status::ready);
  // This code is the server's own answer; a call that never got there would end as UNAVAILABLE or
  // DEADLINE_EXCEEDED.
  EXPECT_EQ(d.get(), grpc::StatusCode::UNIMPLEMENTED) << "the call did not reach the server";

  server->Shutdown(std::chrono::system_clock::now());
  server.reset();
  channel.reset();
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace vl::grpcengine
