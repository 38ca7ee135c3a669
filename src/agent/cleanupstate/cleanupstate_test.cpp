#include "agent/cleanupstate/cleanupstate.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "agent/cleanupstate/testing/fake_states.h"
#include "platform/core/testing/threads.h"
#include "platform/fsio/fsio.h"

namespace vl::cleanupstate {
namespace {

using namespace std::chrono_literals;
using testing::FakeDNSState;
using testing::FakeRouteState;
using testing::FakeSelectorState;
using testing::Script;

Prefix P(std::string_view s) {
  return Prefix::Parse(s).value();
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vl-cleanupstate-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/state.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Counts the writes and lets tests wait for them.
  WriteFunc countingWrite() {
    return [this](const Context& ctx, const std::string& path, std::string_view bytes) {
      auto r = fsio::WriteBytesWithRestrictedPermission(ctx, path, bytes);
      // Notified under the lock: a test that has seen the count may end and
      // free the fixture once the lock is released.
      std::lock_guard l(mu_);
      ++writes_;
      cv_.notify_all();
      return r;
    };
  }
  bool awaitWrites(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return writes_ >= n; });
  }
  int writes() {
    std::lock_guard l(mu_);
    return writes_;
  }

  std::unique_ptr<Manager> store(Timings t = {}) {
    auto m = std::make_unique<Manager>(path_, clock_, t, countingWrite());
    testing::RegisterFakes(*m, script_);
    return m;
  }
  std::string read(const std::string& path) const {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void put(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }

  std::string dir_, path_;
  FakeClock clock_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::mutex mu_;
  std::condition_variable cv_;
  int writes_ = 0;
};

const Context kBg = Context::Background();

TEST_F(StoreTest, WritesCompactFileOnlyWhenChanged) {
  auto m = store();
  ASSERT_TRUE(m->PersistState(kBg).has_value());
  EXPECT_EQ(writes(), 0);

  ASSERT_TRUE(m->UpdateState(std::make_shared<FakeDNSState>(script_, "{6F2A-11}", true)).has_value());
  ASSERT_TRUE(m->PersistState(kBg).has_value());
  ASSERT_TRUE(m->PersistState(kBg).has_value());
  EXPECT_EQ(writes(), 1);
  EXPECT_EQ(read(path_),
            R"({"dns_state":{"Guid":"{6F2A-11}","GPO":true},"route_state":null,"routeselector_state":null})");

  ASSERT_TRUE(m->UpdateState(std::make_shared<FakeRouteState>(script_, std::vector{P("192.0.2.7/32")})).has_value());
  ASSERT_TRUE(m->UpdateState(std::make_shared<FakeSelectorState>("{ \"off\" : [ \"net1\" ] }")).has_value());
  ASSERT_TRUE(m->PersistState(kBg).has_value());
  EXPECT_EQ(read(path_), R"({"dns_state":{"Guid":"{6F2A-11}","GPO":true},)"
                         R"("route_state":{"refCountMap":{"192.0.2.7/32":{"Count":1,"Out":{}}},"idMap":{}},)"
                         R"("routeselector_state":{"off":["net1"]}})");
  auto names = m->GetSavedStateNames();
  ASSERT_TRUE(names.has_value());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"dns_state", "route_state", "routeselector_state"}));
}

TEST_F(StoreTest, NoFileAndNullMembers) {
  auto m = store();
  auto r = m->PerformCleanup();
  EXPECT_EQ(r.value, 0);
  EXPECT_FALSE(r.err.has_value());
  EXPECT_TRUE(m->GetSavedStateNames()->empty());
  EXPECT_TRUE(m->DeleteStateByName("dns_state").has_value());
  EXPECT_EQ(m->DeleteAllStates().value(), 0);
  ASSERT_TRUE(m->PersistState(kBg).has_value());
  EXPECT_FALSE(std::filesystem::exists(path_));

  put(R"({"dns_state":null})");
  r = m->PerformCleanup();
  EXPECT_EQ(r.value, 0);
  EXPECT_FALSE(r.err.has_value());
  EXPECT_TRUE(m->GetSavedStateNames()->empty());
  EXPECT_TRUE(script_->undone.empty());
}

TEST_F(StoreTest, FailedCleanupKeepsItsEntry) {
  put(R"({"dns_state":{"Guid":"g1","GPO":false},)"
      R"("route_state":{"refCountMap":{"192.0.2.7/32":{"Count":2,"Out":{}}},"idMap":{"c1":["192.0.2.7/32"]}},)"
      R"("routeselector_state":{"off":[]}})");
  script_->routeFailure = "busy";
  auto m = store();
  auto r = m->PerformCleanup();
  EXPECT_EQ(r.value, 1);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->Message(),
            "1 step failed:\n\t* route_state: undo state: 1 step failed:\n\t* remove for key 192.0.2.7/32: busy");
  ASSERT_TRUE(m->PersistState(kBg).has_value());
  EXPECT_EQ(read(path_),
            R"({"dns_state":null,)"
            R"("route_state":{"refCountMap":{"192.0.2.7/32":{"Count":2,"Out":{}}},"idMap":{"c1":["192.0.2.7/32"]}},)"
            R"("routeselector_state":{"off":[]}})");
  EXPECT_EQ(script_->undone, std::vector<std::string>{"dns g1"});
  auto selector = std::dynamic_pointer_cast<FakeSelectorState>(m->GetState("routeselector_state"));
  ASSERT_NE(selector, nullptr);
  EXPECT_EQ(selector->JSON(), R"({"off":[]})");

  // The next start undoes it.
  script_->routeFailure.reset();
  auto next = store();
  r = next->PerformCleanup();
  EXPECT_EQ(r.value, 1);
  EXPECT_FALSE(r.err.has_value());
  ASSERT_TRUE(next->PersistState(kBg).has_value());
  EXPECT_EQ(read(path_), R"({"dns_state":null,"route_state":null,"routeselector_state":{"off":[]}})");
  EXPECT_EQ(script_->undone, (std::vector<std::string>{"dns g1", "route 192.0.2.7/32"}));

  // A failing DNS undo reads as its own text inside the store's.
  put(R"({"dns_state":{"Guid":"g2","GPO":true}})");
  script_->dnsFailure = "access denied";
  r = store()->PerformCleanup();
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->Message(),
            "1 step failed:\n\t* dns_state: undo state: could not put the host DNS back after an unclean stop: "
            "access denied");
}

TEST_F(StoreTest, UnknownKindSurvivesLoadAndSave) {
  put("{ \"zz_state\" : { \"b\" : [ 1, 2.50, \"x y\\n\" ],\n  \"a\" : 1e3 },\n \"dns_state\" : null }\n");
  auto m = store();
  auto r = m->PerformCleanup();
  EXPECT_EQ(r.value, 0);
  EXPECT_FALSE(r.err.has_value());
  ASSERT_TRUE(m->UpdateState(std::make_shared<FakeDNSState>(script_, "g", false)).has_value());
  ASSERT_TRUE(m->PersistState(kBg).has_value());
  EXPECT_EQ(read(path_), R"({"dns_state":{"Guid":"g","GPO":false},"route_state":null,"routeselector_state":null,)"
                         R"("zz_state":{"b":[1,2.50,"x y\n"],"a":1e3}})");
}

TEST_F(StoreTest, CorruptFileIsSetAsideAndAFreshOneWritten) {
  put("{not json");
  std::ofstream(dir_ + "/other.json") << "untouched";
  auto m = store();
  auto r = m->PerformCleanup();
  EXPECT_EQ(r.value, 0);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_TRUE(r.err->Message().starts_with("load cleanup file: decode cleanup file: ")) << r.err->Message();
  EXPECT_FALSE(std::filesystem::exists(path_));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.WallNow().time_since_epoch()).count();
  EXPECT_EQ(read(path_ + ".corrupted." + std::to_string(ns)), "{not json");
  EXPECT_EQ(read(dir_ + "/other.json"), "untouched");

  ASSERT_TRUE(m->UpdateState(std::make_shared<FakeDNSState>(script_, "g", false)).has_value());
  ASSERT_TRUE(m->PersistState(kBg).has_value());
  EXPECT_EQ(read(path_), R"({"dns_state":{"Guid":"g","GPO":false},"route_state":null,"routeselector_state":null})");

  // Valid JSON that is not an object is unreadable too; the other readers
  // leave the file where it is.
  put("[1]");
  auto names = m->GetSavedStateNames();
  ASSERT_FALSE(names.has_value());
  EXPECT_TRUE(names.error().Message().starts_with("load cleanup file: decode cleanup file: "));
  EXPECT_TRUE(std::filesystem::exists(path_));
}

class ThrowingState final : public State {
 public:
  std::string Name() const override { return "boom_state"; }
  Result<std::string> MarshalJSON() const override { throw std::runtime_error("boom"); }
  Result<void> UnmarshalJSON(std::string_view) override { return {}; }
};

TEST_F(StoreTest, ErrorTexts) {
  Manager bare(path_, clock_, {}, countingWrite());
  FakeDNSState dns(script_, "g", false);
  EXPECT_EQ(bare.UpdateState(std::make_shared<FakeDNSState>(dns)).error().Message(), "unknown state type dns_state");
  EXPECT_EQ(bare.DeleteState(dns).error().Message(), "unknown state type dns_state");
  EXPECT_EQ(bare.CleanupStateByName("dns_state").error().Message(), "unknown state type dns_state");

  auto m = store();
  ASSERT_TRUE(m->UpdateState(std::make_shared<FakeDNSState>(dns)).has_value());
  m->RegisterState(std::make_shared<FakeDNSState>());
  EXPECT_EQ(m->GetState(dns), nullptr);

  put(R"({"dns_state":{"Guid":5},"routeselector_state":{"x":[1]}})");
  EXPECT_EQ(m->LoadState(dns).error().Message(), "decode entry dns_state: Guid is not a string");
  EXPECT_EQ(m->DeleteStateByName("nothing").error().Message(), "no stored state named nothing");
  ASSERT_TRUE(m->LoadState(FakeSelectorState()).has_value());
  auto sel = std::dynamic_pointer_cast<FakeSelectorState>(m->GetState("routeselector_state"));
  ASSERT_NE(sel, nullptr);
  EXPECT_EQ(sel->JSON(), R"({"x":[1]})");

  m->RegisterState(std::make_shared<ThrowingState>());
  ASSERT_TRUE(m->UpdateState(std::make_shared<ThrowingState>()).has_value());
  EXPECT_EQ(m->PersistState(kBg).error().Message(), "encode cleanup file: encoder panicked: boom");
}

TEST_F(StoreTest, FailedWriteKeepsChangesMarked) {
  int calls = 0;
  Manager m(path_, clock_, {},
            [&](const Context& ctx, const std::string& path, std::string_view bytes) -> Result<void> {
              if (++calls == 1) return Fail("disk full");
              return fsio::WriteBytesWithRestrictedPermission(ctx, path, bytes);
            });
  testing::RegisterFakes(m, script_);
  ASSERT_TRUE(m.UpdateState(std::make_shared<FakeDNSState>(script_, "g", true)).has_value());
  EXPECT_EQ(m.PersistState(kBg).error().Message(), "disk full");
  ASSERT_TRUE(m.PersistState(kBg).has_value());
  ASSERT_TRUE(m.PersistState(kBg).has_value());
  EXPECT_EQ(calls, 2);
}

TEST_F(StoreTest, ByNameOperations) {
  const std::string route = R"({"refCountMap":{"198.51.100.1/32":{"Count":1,"Out":{}}},"idMap":{}})";
  put(R"({"dns_state":{"Guid":"g1","GPO":false},"route_state":)" + route + R"(,"zz_state":{"k":1}})");

  auto m = store();
  ASSERT_TRUE(m->CleanupStateByName("dns_state").has_value());
  ASSERT_TRUE(m->PersistState(kBg).has_value());
  EXPECT_EQ(read(path_),
            R"({"dns_state":null,"route_state":)" + route + R"(,"routeselector_state":null,"zz_state":{"k":1}})");
  EXPECT_EQ(script_->undone, std::vector<std::string>{"dns g1"});

  auto m2 = store();
  ASSERT_TRUE(m2->DeleteStateByName("route_state").has_value());
  ASSERT_TRUE(m2->PersistState(kBg).has_value());
  EXPECT_EQ(read(path_), R"({"dns_state":null,"route_state":null,"routeselector_state":null,"zz_state":{"k":1}})");
  EXPECT_EQ(script_->undone.size(), 1u);

  auto m3 = store();
  EXPECT_EQ(m3->DeleteAllStates().value(), 4);
  ASSERT_TRUE(m3->PersistState(kBg).has_value());
  EXPECT_EQ(read(path_), R"({"dns_state":null,"route_state":null,"routeselector_state":null,"zz_state":null})");
  EXPECT_TRUE(m3->GetSavedStateNames()->empty());
}

TEST_F(StoreTest, SaveLoopWritesOncePerChange) {
  // The ticks move the clock the write's limit runs on: a write that a
  // loaded machine makes slow must not run out of it while they pass.
  auto m = store(Timings{.savePeriod = 1s, .writeLimit = 1h});
  EXPECT_TRUE(m->Stop(kBg).has_value());  // nothing running yet
  m->Start();
  const auto tick = [&] {
    ASSERT_TRUE(clock_.AwaitPending(1));
    clock_.Advance(1s);
  };
  // Ticks before any change write nothing.
  for (int i = 0; i < 3; ++i) tick();
  ASSERT_TRUE(m->UpdateState(std::make_shared<FakeDNSState>(script_, "a", false)).has_value());
  for (int i = 0; i < 50 && !awaitWrites(1, 100ms); ++i) tick();
  ASSERT_EQ(writes(), 1);
  // A tick can land while the loop is still finishing its write; extra
  // ticks only make sure several pass.
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_EQ(writes(), 1);

  ASSERT_TRUE(m->UpdateState(std::make_shared<FakeDNSState>(script_, "b", false)).has_value());
  for (int i = 0; i < 50 && !awaitWrites(2, 100ms); ++i) tick();
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_EQ(writes(), 2);
  EXPECT_EQ(read(path_), R"({"dns_state":{"Guid":"b","GPO":false},"route_state":null,"routeselector_state":null})");
  EXPECT_TRUE(m->Stop(kBg).has_value());
}

// A write that waits at a gate until the test opens it; every
// call records the bytes it was given. It also counts the snapshots that
// TickState saw taken.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  int snapshots = 0;
  std::vector<std::string> written;

  static WriteFunc Write(std::shared_ptr<Gate> g) {
    return [g](const Context& ctx, const std::string& path, std::string_view bytes) {
      std::unique_lock l(g->mu);
      g->written.emplace_back(bytes);
      g->entered = true;
      g->cv.notify_all();
      g->cv.wait(l, [&] { return g->open; });
      l.unlock();
      return fsio::WriteBytesWithRestrictedPermission(ctx, path, bytes);
    };
  }
  // Waits (in real time, up to a limit that only a fault reaches).
  bool Await(const std::function<bool()>& pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, pred);
  }
  void Open() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// A kind whose encoding is its number and tells the gate a snapshot was taken.
class TickState final : public State {
 public:
  TickState(std::shared_ptr<Gate> g = nullptr, int n = 0) : gate_(std::move(g)), n_(n) {}
  std::string Name() const override { return "tick_state"; }
  Result<std::string> MarshalJSON() const override {
    {
      std::lock_guard l(gate_->mu);
      ++gate_->snapshots;
    }
    gate_->cv.notify_all();
    return std::to_string(n_);
  }
  Result<void> UnmarshalJSON(std::string_view) override { return {}; }

 private:
  std::shared_ptr<Gate> gate_;
  int n_;
};

// Besides the pools' threads, which come and go with the process's load.
size_t threadCount() {
  return ThreadNamesBesidesThePools().size();
}

// Runs the handlers the save task posted, once one is there (a write's
// report comes from the writer's thread); false when none came.
bool runPosted(ManualExecutor& ex) {
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (ex.Pending() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  return ex.RunUntilIdle() > 0;
}

int snapshots(Gate& g) {
  std::lock_guard l(g.mu);
  return g.snapshots;
}

// The save task is a timer on simulated time: no thread waits out the
// period, a period with nothing marked takes no snapshot, each write's report
// arms the next period, and Stop ends the pending one at once.
TEST_F(StoreTest, SaveTaskIsATimerRearmedByEachWrite) {
  ManualExecutor ex;
  auto gate = std::make_shared<Gate>();
  gate->Open();
  Manager m(path_, clock_, Timings{.savePeriod = 1s}, Gate::Write(gate), &ex);
  m.RegisterState(std::make_shared<TickState>(gate));
  const size_t threads = threadCount();
  m.Start();
  EXPECT_EQ(ex.RunUntilIdle(), 1u);  // arms the first period
  EXPECT_LE(threadCount(), threads);
  EXPECT_EQ(clock_.Pending(), 1u);

  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    if (n == 2) {
      const int taken = snapshots(*gate);
      clock_.Advance(1s);
      EXPECT_EQ(ex.RunUntilIdle(), 1u);
      EXPECT_EQ(snapshots(*gate), taken);
    }
    ASSERT_TRUE(m.UpdateState(std::make_shared<TickState>(gate, n)).has_value());
    clock_.Advance(1s);
    EXPECT_EQ(ex.RunUntilIdle(), 1u);
    ASSERT_TRUE(gate->Await([&] { return gate->written.size() == static_cast<size_t>(n); }));
    ASSERT_TRUE(runPosted(ex));
  }
  EXPECT_EQ(read(path_), R"({"tick_state":3})");

  EXPECT_TRUE(m.Stop(kBg).has_value());
  const int taken = snapshots(*gate);
  ASSERT_TRUE(m.UpdateState(std::make_shared<TickState>(gate, 4)).has_value());
  clock_.Advance(10s);
  ex.RunUntilIdle();
  EXPECT_EQ(snapshots(*gate), taken);
}

// Stop during a write tells it to give up and returns once it has; no
// period comes after.
TEST_F(StoreTest, StopEndsTheWriteInFlight) {
  ManualExecutor ex;
  auto gate = std::make_shared<Gate>();
  std::promise<void> entered;
  std::atomic<bool> gaveUp{false};
  WriteFunc write = [&](const Context& ctx, const std::string&, std::string_view) -> Result<void> {
    entered.set_value();
    ctx.Wait();
    gaveUp.store(true);
    return Fail(*ctx.Err());
  };
  Manager m(path_, clock_, Timings{.savePeriod = 1s}, write, &ex);
  m.RegisterState(std::make_shared<TickState>(gate));
  m.Start();
  ex.RunUntilIdle();
  ASSERT_TRUE(m.UpdateState(std::make_shared<TickState>(gate, 1)).has_value());
  clock_.Advance(1s);
  EXPECT_EQ(ex.RunUntilIdle(), 1u);
  entered.get_future().wait();
  EXPECT_TRUE(m.Stop(kBg).has_value());
  EXPECT_TRUE(gaveUp.load());
  const int taken = snapshots(*gate);
  ex.RunUntilIdle();
  clock_.Advance(10s);
  ex.RunUntilIdle();
  EXPECT_EQ(snapshots(*gate), taken);
}

// While a write hangs on a slow disk the store still answers and takes
// changes; a change made meanwhile stays marked and goes out next.
TEST_F(StoreTest, SlowWriteDoesNotHoldTheStoreLock) {
  auto gate = std::make_shared<Gate>();
  Manager m(path_, clock_, {}, Gate::Write(gate));
  testing::RegisterFakes(m, script_);
  ASSERT_TRUE(m.UpdateState(std::make_shared<FakeDNSState>(script_, "a", false)).has_value());
  Result<void> first = Fail("not run");
  std::thread writer([&] { first = m.PersistState(kBg); });
  ASSERT_TRUE(gate->Await([&] { return gate->entered; }));

  bool answered = false;
  std::thread other([&] {
    EXPECT_TRUE(m.UpdateState(std::make_shared<FakeDNSState>(script_, "b", false)).has_value());
    EXPECT_NE(m.GetState("dns_state"), nullptr);
    std::lock_guard l(gate->mu);
    answered = true;
    gate->cv.notify_all();
  });
  EXPECT_TRUE(gate->Await([&] { return answered; }));
  gate->Open();
  writer.join();
  other.join();
  EXPECT_TRUE(first.has_value());
  EXPECT_EQ(read(path_), R"({"dns_state":{"Guid":"a","GPO":false},"route_state":null,"routeselector_state":null})");

  ASSERT_TRUE(m.PersistState(kBg).has_value());
  EXPECT_EQ(read(path_), R"({"dns_state":{"Guid":"b","GPO":false},"route_state":null,"routeselector_state":null})");
  EXPECT_EQ(gate->written.size(), 2u);
}

// Behind a write in flight only the newest snapshot waits: of three
// snapshots the second is never written, and its caller gets the result of
// the third's write, which holds its changes too.
TEST_F(StoreTest, NewestSnapshotWinsWhileAWriteIsInFlight) {
  auto gate = std::make_shared<Gate>();
  Manager m(path_, clock_, {}, Gate::Write(gate));
  m.RegisterState(std::make_shared<TickState>(gate));
  Result<void> results[3] = {Fail("not run"), Fail("not run"), Fail("not run")};
  std::vector<std::thread> callers;
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(m.UpdateState(std::make_shared<TickState>(gate, n)).has_value());
    callers.emplace_back([&m, &r = results[n - 1]] { r = m.PersistState(kBg); });
    // Snapshot n is taken (and handed over, under the same lock hold) before
    // the next change.
    ASSERT_TRUE(gate->Await([&] { return gate->snapshots == n && gate->entered; }));
  }
  // The third snapshot is counted as it is taken, before it is handed over
  // under the same lock hold: taking the store's lock once more orders the
  // opening after the handover (the changes above are ordered by theirs).
  (void)m.GetState("tick_state");
  gate->Open();
  for (auto& t : callers) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.has_value());
  EXPECT_EQ(gate->written, (std::vector<std::string>{R"({"tick_state":1})", R"({"tick_state":3})"}));
  EXPECT_EQ(read(path_), R"({"tick_state":3})");
  // Every change went out: nothing is left to write.
  ASSERT_TRUE(m.PersistState(kBg).has_value());
  EXPECT_EQ(gate->written.size(), 2u);
}

// A write that passed its last context check before its time limit ran out
// still lands; the next snapshot's write must come after it, not before.
TEST_F(StoreTest, OlderSnapshotNeverReplacesNewerFile) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false, firstDone = false, secondDone = false;
  };
  auto gate = std::make_shared<Gate>();
  std::atomic<int> calls{0};
  Manager m(path_, clock_, {}, [gate, &calls](const Context& ctx, const std::string& path, std::string_view bytes) {
    if (calls++ > 0) return fsio::WriteBytesWithRestrictedPermission(ctx, path, bytes);
    std::unique_lock l(gate->mu);
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(l, [&] { return gate->open; });
    l.unlock();
    auto r = fsio::WriteBytesWithRestrictedPermission(Context::Background(), path, bytes);
    l.lock();
    gate->firstDone = true;
    gate->cv.notify_all();
    return r;
  });
  testing::RegisterFakes(m, script_);

  ASSERT_TRUE(m.UpdateState(std::make_shared<FakeDNSState>(script_, "old", false)).has_value());
  Result<void> first;
  std::thread t1([&] { first = m.PersistState(kBg); });
  {
    std::unique_lock l(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(l, 10s, [&] { return gate->entered; }));
  }
  clock_.Advance(5s);
  t1.join();
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(Is(first.error(), ErrDeadlineExceeded));

  ASSERT_TRUE(m.UpdateState(std::make_shared<FakeDNSState>(script_, "new", false)).has_value());
  Result<void> second = Fail("not run");
  std::thread t2([&] {
    second = m.PersistState(kBg);
    std::lock_guard l(gate->mu);
    gate->secondDone = true;
    gate->cv.notify_all();
  });
  {
    // The second write must wait for the first; give it a moment to
    // overtake the first if it could, then let the first one finish.
    std::unique_lock l(gate->mu);
    gate->cv.wait_for(l, 200ms, [&] { return gate->secondDone; });
    gate->open = true;
  }
  gate->cv.notify_all();
  t2.join();
  EXPECT_TRUE(second.has_value());
  {
    std::unique_lock l(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(l, 10s, [&] { return gate->firstDone; }));
  }
  EXPECT_EQ(read(path_), R"({"dns_state":{"Guid":"new","GPO":false},"route_state":null,"routeselector_state":null})");
}

}  // namespace
}  // namespace vl::cleanupstate
