// The event operations (watchers fed without holding the publisher, the
// history) and the saved-state operations over a seeded crash-recovery file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/cleanupstate/testing/fake_states.h"
#include "agent/daemon/server.h"
#include "agent/daemon/testing/fake_connect.h"
#include "agent/peerstatus/peerstatus.h"
#include "platform/core/testing/threads.h"

namespace vl::daemon {
namespace {

using namespace std::chrono_literals;
namespace cs = cleanupstate::testing;

// Gives the RPC status message of an error. An error without a status comes back with the prefix
// "no status: ", so an equality check fails and still shows the underlying text.
std::string statusMessage(const Error& err) {
  auto st = FindRpcStatus(err);
  return st ? st->message : "no status: " + err.Message();
}

// What one watcher received. While `hold` is set it does not answer a send,
// as a stream whose caller reads nothing.
struct Watcher {
  // Guards the fields below except watch. The sink writes them on the watch's strand while the
  // test thread waits or copies.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ids;
  bool hold = false;
  bool fail = false;  // answers each send as a broken stream
  bool ended = false;
  // Set when WatchEventsAsync returns, while the sink calls it for each answered event, so publish
  // nothing until then. As the last member it is released before the mutex and vector the sink
  // uses.
  std::shared_ptr<Server::EventWatch> watch;

  Server::EventSink Sink() {
    return {[this](const pb::AgentEvent& ev) {
              std::unique_lock l(mu);
              ids.push_back(ev.id());
              cv.notify_all();
              // With no Sent, the watch keeps its event in flight and pump takes nothing more, so
              // later events pile up in the subscription's queue.
              if (hold) return;
              const bool ok = !fail;
              // fail was copied under the lock; the lock is dropped so that the watch is never
              // called with mu held.
              l.unlock();
              watch->Sent(ok);
            },
            [this] {
              std::lock_guard l(mu);
              ended = true;
              cv.notify_all();
            }};
  }
  // Answers the one send that was held back, so call it once that event has arrived. hold is
  // cleared first, because Sent leads to the next send, which would otherwise stall again.
  void Release() {
    {
      std::lock_guard l(mu);
      hold = false;
    }
    watch->Sent(true);
  }
  // True once at least n events have arrived in total; false after 30 seconds, so a lost event
  // fails the test rather than hanging it.
  bool WaitFor(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 30s, [&] { return ids.size() >= n; });
  }
  // Waits by id where watchers joined at different times and their counts differ.
  bool WaitForId(const std::string& id) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 30s, [&] { return std::find(ids.begin(), ids.end(), id) != ids.end(); });
  }
  // Becomes true when the watch ends on its own account, as after a failed send. Close does not
  // call the ended callback.
  bool WaitEnded() {
    std::unique_lock l(mu);
    return cv.wait_for(l, 30s, [&] { return ended; });
  }
  std::vector<std::string> Ids() {
    std::lock_guard l(mu);
    return ids;
  }
};

class EventsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vl-daemon-store-XXXXXX").string();
    // mkdtemp replaces the X characters in place, hence the writable string.
    dir_ = mkdtemp(tmpl.data());
    statePath_ = NewProfilesSettingsStore(dir_)->GetStatePath();
  }
  void TearDown() override {
    // The server is null if a test never called Make. It is shut down and destroyed before its
    // directory is removed.
    if (server_) server_->Shutdown();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  Server& Make() {
    ServerDeps d = testing::FakeWorldDeps(state_, recorder_, world_, dir_);
    // The script pointer is copied into the lambdas, so both state kinds record into the one
    // Script the test inspects. Any other kind in the file is unknown to the manager.
    d.registerStates = [script = script_](cleanupstate::Manager& m) {
      m.RegisterState(std::make_shared<cs::FakeDNSState>(), [script] { return std::make_shared<cs::FakeDNSState>(script); });
      m.RegisterState(std::make_shared<cs::FakeRouteState>(), [script] { return std::make_shared<cs::FakeRouteState>(script); });
    };
    server_ = std::make_unique<Server>(std::move(d));
    return *server_;
  }

  void Watch(Server& s, Watcher& w) { w.watch = s.WatchEventsAsync(w.Sink()); }

  std::string Publish(int n) {
    recorder_.PublishEvent(peerstatus::EventLevel::Info, peerstatus::EventArea::System, fmt::format("event {}", n), "", {});
    // The newest history entry is the one just published as long as no other thread publishes in
    // between.
    return recorder_.GetEventHistory().back()->id();
  }

  // The temporary stream closes at the end of the statement, so the file is complete when this
  // returns.
  void Seed(const std::string& json) { std::ofstream(statePath_) << json; }
  nlohmann::json FileNow() {
    std::ifstream f(statePath_);
    return nlohmann::json::parse(f);
  }

  std::string dir_, statePath_;
  std::shared_ptr<ConnectionState> state_ = std::make_shared<ConnectionState>();
  peerstatus::Status recorder_{""};
  testing::FakeEngineWorld world_;
  std::shared_ptr<cs::Script> script_ = std::make_shared<cs::Script>();
  std::unique_ptr<Server> server_;
};

TEST_F(EventsStoreTest, WatchersEachGetNewEventsAndASlowOneLosesOnlyItsOwn) {
  Server& s = Make();
  Publish(0);  // before anyone watches: history only
  Watcher fast, slow;
  slow.hold = true;
  Watch(s, fast);
  Watch(s, slow);

  std::vector<std::string> sent = {Publish(1)};
  // Event 1 must have left the queue before more are published; otherwise it would take one of the
  // 10 places and shift the counts below.
  ASSERT_TRUE(slow.WaitFor(1));  // the slow watcher holds event 1 unanswered
  // Every further event reaches the fast watcher while the slow one is stuck.
  for (int i = 2; i <= 30; ++i) {
    sent.push_back(Publish(i));
    // Waiting after each event keeps the fast watcher's queue from filling, so it drops none.
    ASSERT_TRUE(fast.WaitFor(sent.size()));
  }
  // Events 2 to 30 are 29; the queue keeps 2 to 11 and loses 12 to 30, which is 19.
  EXPECT_EQ(slow.watch->Dropped(), 19u);
  EXPECT_EQ(fast.watch->Dropped(), 0u);
  // The slow watcher gets what it held plus its queue of 10; the rest is lost.
  slow.Release();
  // Eleven arrivals mean the queue has drained, so event 31 finds room.
  ASSERT_TRUE(slow.WaitFor(11));
  sent.push_back(Publish(31));
  ASSERT_TRUE(slow.WaitFor(12));
  ASSERT_TRUE(fast.WaitFor(sent.size()));

  fast.watch->Close();
  slow.watch->Close();
  Publish(32);  // after Close no send
  EXPECT_EQ(fast.Ids(), sent);
  // Events 1 to 11, then 31: a full queue refuses the new event and keeps the old ones.
  std::vector<std::string> want(sent.begin(), sent.begin() + 11);
  want.push_back(sent.back());
  EXPECT_EQ(slow.Ids(), want);
}

TEST_F(EventsStoreTest, FailedSendEndsTheWatch) {
  Server& s = Make();
  Watcher w;
  w.fail = true;
  Watch(s, w);
  Publish(1);
  // The watch unsubscribes before it reports its end, so event 2 has no way to reach this watcher.
  ASSERT_TRUE(w.WaitEnded());
  Publish(2);
  w.watch->Close();
  EXPECT_EQ(w.Ids().size(), 1u);
}

// Watchers are fed by posts to the shared workers: more watchers, no more
// threads (the pools' own follow the load of the whole process).
TEST_F(EventsStoreTest, WatchersAddNoThreads) {
  Server& s = Make();
  // Each sink captures its Watcher's address, which must stay put while the vector grows.
  std::vector<std::unique_ptr<Watcher>> ws;
  auto publishAndWait = [&](int n) {
    const std::string id = Publish(n);
    for (auto& w : ws) ASSERT_TRUE(w->WaitForId(id));
  };
  ws.push_back(std::make_unique<Watcher>());
  Watch(s, *ws.back());
  // An ASSERT inside the lambda leaves just the lambda; this wrapper stops the test as well. The
  // first round also lets threads started on demand count in the baseline.
  ASSERT_NO_FATAL_FAILURE(publishAndWait(1));
  const size_t before = ThreadNamesBesidesThePools().size();
  for (int i = 0; i < 20; ++i) {
    ws.push_back(std::make_unique<Watcher>());
    Watch(s, *ws.back());
  }
  ASSERT_NO_FATAL_FAILURE(publishAndWait(2));
  // A pool thread just started bears its starter's name until it runs.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ThreadNamesBesidesThePools().size() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(ThreadNamesBesidesThePools().size(), before);
  for (auto& w : ws) w->watch->Close();
}

TEST_F(EventsStoreTest, ListGivesTheFiftyNewestOldestFirst) {
  Server& s = Make();
  EXPECT_EQ(s.DoListEvents().history_size(), 0);
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(Publish(i));
  auto resp = s.DoListEvents();
  ASSERT_EQ(resp.history_size(), 50);
  // Of 60 events, the first 10 have fallen out, so entry 0 is ids[10] and entry 49 is ids[59].
  for (int i = 0; i < 50; ++i) EXPECT_EQ(resp.history(i).id(), ids[10 + i]);
}

TEST_F(EventsStoreTest, ListResetDropOverTheSeededFile) {
  Server& s = Make();
  const std::string seeded = R"({"dns_state":{"Guid":"g1","GPO":false},"other_kind":{"a":1},"route_state":null})";
  Seed(seeded);

  auto names = s.DoListStore();
  ASSERT_TRUE(names);
  std::set<std::string> got;
  for (const auto& e : names->entries()) got.insert(e.name());
  // route_state is null in the file and is not listed.
  EXPECT_EQ(got, (std::set<std::string>{"dns_state", "other_kind"}));

  struct Case {
    std::string name;
    std::string error;  // empty: count 1
  };
  const std::vector<Case> resets = {
      {"other_kind", "could not reset state other_kind: unknown state type other_kind"},
      {"dns_state", ""},
      {"dns_state", ""},  // already undone: still answered as one
  };
  for (const auto& c : resets) {
    SCOPED_TRACE(c.name);
    pb::ResetStoreRequest req;
    req.set_entry_name(c.name);
    auto r = s.DoResetStore(Context::Background(), req);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->reset_count(), 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(RpcCodeOf(r.error()), RpcCode::Internal);
      EXPECT_EQ(statusMessage(r.error()), c.error);
    }
  }
  // Two resets of dns_state undid it once: the first left nothing for the second to undo.
  EXPECT_EQ(script_->undone, std::vector<std::string>{"dns g1"});
  EXPECT_TRUE(FileNow()["dns_state"].is_null());
  EXPECT_EQ(FileNow()["other_kind"], nlohmann::json::parse(R"({"a":1})"));

  pb::DropStoreRequest drop;
  drop.set_entry_name("missing");
  auto missing = s.DoDropStore(Context::Background(), drop);
  ASSERT_FALSE(missing);
  EXPECT_EQ(RpcCodeOf(missing.error()), RpcCode::Internal);
  EXPECT_EQ(statusMessage(missing.error()), "could not drop the state: no stored state named missing");

  drop.Clear();
  drop.set_all_entries(true);
  auto all = s.DoDropStore(Context::Background(), drop);
  ASSERT_TRUE(all);
  // dns_state, nulled by the reset, other_kind, and route_state, null from the start.
  EXPECT_EQ(all->dropped_count(), 3);  // the already-empty entries count too
  EXPECT_EQ(s.DoListStore()->entries_size(), 0);
  EXPECT_EQ(script_->undone.size(), 1u);  // dropping undoes nothing
}

TEST_F(EventsStoreTest, WithoutAFileResetAndDropChangeNothing) {
  Server& s = Make();
  pb::ResetStoreRequest all;
  all.set_all_entries(true);
  EXPECT_EQ(s.DoResetStore(Context::Background(), all)->reset_count(), 0);
  pb::ResetStoreRequest one;
  one.set_entry_name("dns_state");
  // A registered name counts as one even with nothing stored, and the undone check below shows
  // that nothing ran.
  EXPECT_EQ(s.DoResetStore(Context::Background(), one)->reset_count(), 1);
  pb::DropStoreRequest drop;
  drop.set_entry_name("dns_state");
  EXPECT_EQ(s.DoDropStore(Context::Background(), drop)->dropped_count(), 1);
  EXPECT_EQ(s.DoListStore()->entries_size(), 0);
  EXPECT_TRUE(script_->undone.empty());
}

TEST_F(EventsStoreTest, ChangesAreRefusedWhileConnectingOrConnected) {
  world_.script = testing::Script::Silent;
  Server& s = Make();
  ASSERT_TRUE(s.Boot());
  // Waits up to about a second for the engine's first run to start.
  for (int i = 0; i < 500 && world_.runs.load() < 1; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_GE(world_.runs.load(), 1);
  Seed(R"({"dns_state":{"Guid":"g1","GPO":false}})");

  struct Case {
    std::string status;
    bool refused;
  };
  for (const Case& c : {Case{"Connected", true}, Case{"Connecting", true}, Case{"AwaitingApproval", false}}) {
    SCOPED_TRACE(c.status);
    state_->Set(c.status);
    EXPECT_TRUE(s.DoListStore());
    pb::ResetStoreRequest reset;
    // This name is neither stored nor registered, so a call that passes the connection check still
    // fails, but with Internal. The code thus tells a refusal from an ordinary error, and the
    // seeded entry stays untouched.
    reset.set_entry_name("other");
    auto r = s.DoResetStore(Context::Background(), reset);
    pb::DropStoreRequest drop;
    drop.set_entry_name("other");
    auto d = s.DoDropStore(Context::Background(), drop);
    ASSERT_FALSE(r);
    ASSERT_FALSE(d);
    if (c.refused) {
      EXPECT_EQ(RpcCodeOf(r.error()), RpcCode::FailedPrecondition);
      EXPECT_EQ(statusMessage(r.error()), "stop the connection before clearing saved state: run 'veltrana stop'");
      EXPECT_EQ(RpcCodeOf(d.error()), RpcCode::FailedPrecondition);
      EXPECT_EQ(statusMessage(d.error()), "stop the connection before dropping saved state: run 'veltrana stop'");
    } else {
      EXPECT_EQ(RpcCodeOf(r.error()), RpcCode::Internal);
      EXPECT_EQ(RpcCodeOf(d.error()), RpcCode::Internal);
    }
  }
  EXPECT_TRUE(script_->undone.empty());
}

}  // namespace
}  // namespace vl::daemon
