// The flow event logger and store with a fake status recorder.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "agent/flowlog/flowlog.h"
#include "platform/core/rand.h"
#include "platform/core/testing/threads.h"

namespace vl::flowlog {
namespace {

using namespace std::chrono_literals;

// Drives the flow event logger and its bounded store through their public calls, with a recorder
// whose route lookups can be stalled on demand. Events handed to a logger pass through its ring to
// a drain task, which fills in ids and filters them before storing, so results appear
// asynchronously. Most logger tests therefore wait on the completed counter before they read the
// store. The recorder's gate pins the drain inside a lookup, which makes a full queue and a Close
// during a lookup repeatable. The store is also tested alone, with hand-made ids, to check
// replacement and eviction.
class FakeRecorder final : public PeerRecorder {
 public:
  // Runs on the drain's thread. The wait releases the mutex, so the test can still call Hold and
  // AwaitBlocked while a lookup is stalled. An address without a route gives an empty id and no
  // default route.
  RouteMatch LookupRoute(const IPAddr& addr) override {
    std::unique_lock l(mu);
    ++lookups;
    // Copies the gate instead of setting true, so a lookup that passes straight through is never
    // reported as stalled.
    blocked = gate;
    cv.notify_all();
    cv.wait(l, [&] { return !gate; });
    blocked = false;
    if (auto it = routes.find(addr.String()); it != routes.end()) return it->second;
    return {};
  }
  // Does not look at the gate: only route lookups stall.
  PeerAnswer IsPeerAddr(const IPAddr& addr) override {
    std::lock_guard l(mu);
    return {peers.count(addr.String()) > 0, synced};
  }
  void Hold(bool hold) {
    std::lock_guard l(mu);
    gate = hold;
    cv.notify_all();
  }
  // True once a lookup is waiting at the gate; false after 20 seconds, so a drain that never gets
  // there fails the test instead of hanging it.
  bool AwaitBlocked() {
    std::unique_lock l(mu);
    return cv.wait_for(l, 20s, [&] { return blocked; });
  }

  std::mutex mu;
  std::condition_variable cv;
  bool gate = false;
  bool blocked = false;
  int lookups = 0;
  bool synced = true;
  std::set<std::string> peers{"100.64.0.5"};
  // Keyed by the address text and matched exactly; there is no prefix matching.
  std::map<std::string, RouteMatch> routes;
};

// The parse result is dereferenced unchecked, so pass only valid address literals.
CompactIP IP(const std::string& s) {
  return CompactIP::From(*IPAddr::Parse(s));
}

// The flow id is new for each call but is not the store's key: the logger gives each event an id
// of its own, so two otherwise equal calls yield two stored events.
EventFields Fields(Type t, Direction d, Protocol p, const std::string& src, uint16_t sport, const std::string& dst,
                   uint16_t dport) {
  EventFields f;
  f.FlowID = CryptoRand::UUIDv4Bytes();
  f.Type = t;
  f.Direction = d;
  f.Protocol = p;
  f.SourceIP = IP(src);
  f.DestIP = IP(dst);
  f.SourcePort = sport;
  f.DestPort = dport;
  f.RuleID.assign("rule-1");
  return f;
}

// The recorder and clock are declared before the logger because its constructor uses them and its
// drain may still need them until the logger's destructor has closed the strand.
struct Fixture {
  Fixture() : logger(recorder, Prefix::Parse("100.64.0.0/10").value(), clock) {}
  // Hands the events over and waits until the logger's drain has completed
  // them.
  std::vector<std::shared_ptr<const Event>> Run(const std::vector<EventFields>& in) {
    // Completed also counts records that the filters discard, so waiting for before + in.size()
    // works even when nothing is stored. It does not count events refused while disabled or by a
    // full ring: with those, the wait runs into its 20 second limit.
    const uint64_t before = logger.Completed();
    for (const auto& f : in) logger.StoreEvent(f);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (logger.Completed() < before + in.size() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(logger.Completed(), before + in.size());
    // Returns the whole store, including events of earlier runs unless Close came between.
    return logger.GetEvents();
  }
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
  FakeClock clock;
  Logger logger;
};

// The order is fixed: the masked network address, then the last address counted back by 0 and by
// 1.
TEST(ReservedOverlayAddrs, NetworkLastAndDNSAddress) {
  auto got = ReservedOverlayAddrs(Prefix::Parse("100.64.0.0/10").value());
  std::vector<std::string> texts;
  for (const auto& ip : got) texts.push_back(ip.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"100.64.0.0", "100.127.255.255", "100.127.255.254"}));
  EXPECT_TRUE(ReservedOverlayAddrs(std::nullopt).empty());
}

TEST(Logger, TakesEventsOnlyWhileEnabledAndCompletesThem) {
  Fixture fx;
  fx.logger.StoreEvent(Fields(Type::Start, Direction::Egress, kProtocolTCP, "100.64.0.1", 40000, "100.64.0.5", 22));
  EXPECT_EQ(fx.logger.Completed(), 0u);

  fx.logger.Enable();
  fx.logger.Enable();  // already enabled: nothing changes
  auto events = fx.Run({Fields(Type::Start, Direction::Egress, kProtocolTCP, "100.64.0.1", 40000, "100.64.0.5", 22)});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->Timestamp, fx.clock.WallNow());
  EXPECT_EQ(events[0]->ID[6] >> 4, 4);  // a version-4 UUID
  EXPECT_EQ(events[0]->Fields.RuleID.view(), "rule-1");
  // Addresses inside the overlay get no resource ids and no lookups.
  EXPECT_TRUE(events[0]->Fields.SourceResourceID.empty());
  EXPECT_TRUE(events[0]->Fields.DestResourceID.empty());
  EXPECT_EQ(fx.recorder->lookups, 0);

  // Close drops what is stored and stops taking events; Enable starts over.
  fx.logger.Close();
  EXPECT_TRUE(fx.logger.GetEvents().empty());
  fx.logger.StoreEvent(Fields(Type::Start, Direction::Egress, kProtocolTCP, "100.64.0.1", 40001, "100.64.0.5", 22));
  fx.logger.Enable();
  // One event, not two: the start sent while the logger was closed never entered the ring.
  EXPECT_EQ(fx.Run({Fields(Type::End, Direction::Egress, kProtocolTCP, "100.64.0.1", 40001, "100.64.0.5", 22)}).size(),
            1u);
}

// The drain is a task on the logger's strand, posted when events come: no
// logger starts a thread, however many are enabled, and nothing is completed
// until the executor runs the task.
TEST(Logger, DrainsOnItsExecutorWithoutAThreadOfItsOwn) {
  auto recorder = std::make_shared<FakeRecorder>();
  FakeClock clock;
  ManualExecutor executor;
  // Taken before any logger exists, so a thread started by one would show up as a difference.
  const auto before = ThreadNamesBesidesThePools();
  std::vector<std::unique_ptr<Logger>> loggers;
  for (int i = 0; i < 8; ++i) {
    loggers.push_back(std::make_unique<Logger>(recorder, Prefix::Parse("100.64.0.0/10").value(), clock, executor));
    loggers.back()->Enable();
    for (uint16_t port = 1; port <= 3; ++port) {
      loggers.back()->StoreEvent(
          Fields(Type::Start, Direction::Egress, kProtocolTCP, "100.64.0.1", port, "100.64.0.5", 22));
    }
  }
  EXPECT_EQ(ThreadNamesBesidesThePools(), before);
  // The first push of each logger takes the pending mark and posts; the next two find it taken.
  // Eight loggers with three events each leave 8 tasks, not 24.
  EXPECT_EQ(executor.Pending(), loggers.size()) << "one drain per logger, not one per event";
  for (const auto& l : loggers) EXPECT_EQ(l->Completed(), 0u);

  executor.RunUntilIdle();
  for (const auto& l : loggers) EXPECT_EQ(l->GetEvents().size(), 3u);
  // An event after the ring ran empty posts the drain again.
  loggers[0]->StoreEvent(Fields(Type::End, Direction::Egress, kProtocolTCP, "100.64.0.1", 1, "100.64.0.5", 22));
  // The drain gave the mark back when it found the ring empty; otherwise this push would not post
  // and its event would stay in the ring.
  EXPECT_EQ(executor.Pending(), 1u);
  executor.RunUntilIdle();
  EXPECT_EQ(loggers[0]->GetEvents().size(), 4u);
  EXPECT_EQ(ThreadNamesBesidesThePools(), before);
}

// Close and Enable return at once while the drain is held in a lookup; the
// event of the closed enabling is not stored when its lookup returns, and the
// new enabling's events are.
TEST(Logger, CloseAndEnableDoNotWaitForADrainInALookup) {
  Fixture fx;
  fx.recorder->Hold(true);
  fx.logger.Enable();
  fx.logger.StoreEvent(Fields(Type::Start, Direction::Egress, kProtocolTCP, "100.64.0.1", 1, "192.0.2.1", 80));
  ASSERT_TRUE(fx.recorder->AwaitBlocked());

  // Off the test's thread, so that a wait fails the test instead of hanging it.
  auto calls = std::async(std::launch::async, [&] {
    fx.logger.Close();
    fx.logger.Enable();
    // Needs no lookup itself, but waits in the ring behind the stalled record and carries the
    // newer epoch.
    fx.logger.StoreEvent(Fields(Type::Start, Direction::Egress, kProtocolTCP, "100.64.0.1", 2, "100.64.0.5", 22));
  });
  const bool returned = calls.wait_for(60s) == std::future_status::ready;
  // Comes before the assertion: if that fails, leaving the test destroys the future, which waits
  // for the async call, and a stalled drain could keep that call from ending.
  fx.recorder->Hold(false);
  ASSERT_TRUE(returned) << "Close or Enable waited for the drain's lookup";
  calls.get();

  const auto until = std::chrono::steady_clock::now() + 20s;
  while (fx.logger.Completed() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // Both records count as completed, though the first is discarded when its epoch no longer
  // matches after the lookup.
  ASSERT_EQ(fx.logger.Completed(), 2u);
  const auto events = fx.logger.GetEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->Fields.SourcePort, 2);
}

TEST(Logger, AFullQueueDropsAndCounts) {
  Fixture fx;
  fx.recorder->Hold(true);
  fx.logger.Enable();
  // The drain takes the first event and stalls in its lookup.
  fx.logger.StoreEvent(Fields(Type::Start, Direction::Egress, kProtocolTCP, "100.64.0.1", 1, "192.0.2.1", 80));
  ASSERT_TRUE(fx.recorder->AwaitBlocked());
  for (int i = 0; i < 150; ++i) {
    fx.logger.StoreEvent(Fields(Type::Start, Direction::Egress, kProtocolTCP, "100.64.0.1", 2, "192.0.2.1", 80));
  }
  // The stalled record gave its slot back before its lookup, so the whole ring of 100 is free: of
  // 150 pushes, 100 fit and 50 are counted as dropped.
  EXPECT_EQ(fx.logger.QueueDropped(), 50u);
  fx.recorder->Hold(false);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (fx.logger.Completed() < 101 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // The stalled event plus the 100 queued ones. The store's default capacity must be at least 101
  // for this to hold.
  EXPECT_EQ(fx.logger.GetEvents().size(), 101u);
}

TEST(Logger, ConnectionsToOverlayAddressesNoDeviceHoldsAreDenied) {
  struct Case {
    std::string name;
    Type type;
    Direction dir;
    std::string src, dst;
    bool synced;
    std::optional<Type> stored;  // none: not stored
  };
  const Case cases[] = {
      {"start to an unknown device", Type::Start, Direction::Egress, "100.64.0.1", "100.64.0.9", true, Type::Drop},
      {"its end", Type::End, Direction::Egress, "100.64.0.1", "100.64.0.9", true, std::nullopt},
      {"a drop stays", Type::Drop, Direction::Egress, "100.64.0.1", "100.64.0.9", true, Type::Drop},
      {"a known peer", Type::Start, Direction::Egress, "100.64.0.1", "100.64.0.5", true, Type::Start},
      {"the DNS address", Type::Start, Direction::Egress, "100.64.0.1", "100.127.255.254", true, Type::Start},
      {"the last address", Type::Start, Direction::Egress, "100.64.0.1", "100.127.255.255", true, Type::Start},
      {"the network address", Type::Start, Direction::Egress, "100.64.0.1", "100.64.0.0", true, Type::Start},
      {"its own address", Type::Start, Direction::Egress, "100.64.0.1", "100.64.0.1", true, Type::Start},
      {"incoming", Type::Start, Direction::Ingress, "100.64.0.9", "100.64.0.1", true, Type::Start},
      {"before the peer list is synced", Type::Start, Direction::Egress, "100.64.0.1", "100.64.0.9", false,
       Type::Start},
  };
  // Each case gets a fresh fixture, so an event stored by one case cannot satisfy the next.
  for (const auto& c : cases) {
    Fixture fx;
    fx.recorder->synced = c.synced;
    fx.logger.Enable();
    auto got = fx.Run({Fields(c.type, c.dir, kProtocolTCP, c.src, 40000, c.dst, 443)});
    if (!c.stored) {
      // The record was completed without being stored, so Run returned promptly.
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    // Must stop the test on a mismatch, because the next check indexes the first element.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0]->Fields.Type, *c.stored) << c.name;
  }
}

TEST(Logger, DNSAndExitNodeFiltersFollowTheSettings) {
  Fixture fx;
  fx.recorder->routes["8.8.8.8"] = {"res-exit", true};
  fx.recorder->routes["192.0.2.7"] = {"res-lan", false};
  fx.logger.Enable();
  const std::vector<EventFields> in = {
      Fields(Type::Start, Direction::Egress, kProtocolUDP, "100.64.0.1", 50000, "100.64.0.5", 53),
      Fields(Type::Start, Direction::Egress, kProtocolUDP, "100.64.0.1", 50000, "192.0.2.7", 5353),
      Fields(Type::Start, Direction::Ingress, kProtocolUDP, "100.64.0.5", 53, "100.64.0.1", 50000),
      Fields(Type::Start, Direction::Egress, kProtocolTCP, "100.64.0.1", 50000, "100.64.0.5", 53),
      Fields(Type::Start, Direction::Egress, kProtocolTCP, "100.64.0.1", 50001, "8.8.8.8", 443),
      Fields(Type::Start, Direction::Egress, kProtocolTCP, "100.64.0.1", 50002, "192.0.2.7", 443),
  };
  // Sorted text, because the store returns events in no set order; a multiset, so that a duplicate
  // would show.
  auto ports = [](const std::vector<std::shared_ptr<const Event>>& events) {
    std::multiset<std::string> out;
    for (const auto& e : events) {
      out.insert(fmt::format("{} {}>{} {}", ProtocolText(e->Fields.Protocol), e->Fields.SourcePort,
                             e->Fields.DestPort, e->Fields.DestResourceID.view()));
    }
    return out;
  };
  EXPECT_EQ(ports(fx.Run(in)),
            (std::multiset<std::string>{"UDP 53>50000 ", "TCP 50000>53 ", "TCP 50002>443 res-lan"}));
  // Empties the store, so the second run returns only its own six events.
  fx.logger.Close();

  fx.logger.UpdateConfig(true, true);
  fx.logger.Enable();
  EXPECT_EQ(ports(fx.Run(in)), (std::multiset<std::string>{"UDP 50000>53 ", "UDP 50000>5353 res-lan", "UDP 53>50000 ",
                                                           "TCP 50000>53 ", "TCP 50001>443 res-exit",
                                                           "TCP 50002>443 res-lan"}));
}

// Ids differ in their first byte only, so a test can rebuild a key from a zeroed UUID.
std::shared_ptr<const Event> StoredEvent(uint8_t id, uint16_t port) {
  auto e = std::make_shared<Event>();
  e->ID[0] = id;
  e->Fields.DestPort = port;
  return e;
}

TEST(Memory, ReplacesDeletesAndKeepsItsCapacity) {
  Memory m(3);
  m.StoreEvent(StoredEvent(1, 10));
  m.StoreEvent(StoredEvent(2, 20));
  // Replacing keeps the event's place in the eviction order: 1 stays the oldest although it was
  // written last.
  m.StoreEvent(StoredEvent(1, 11));  // replaces
  EXPECT_EQ(m.Size(), 2u);
  UUID unknown{};
  unknown[0] = 9;
  // Unknown ids are skipped, which lets a receipt arrive for an event already evicted.
  m.DeleteEvents(std::vector<UUID>{unknown});
  EXPECT_EQ(m.Size(), 2u);
  for (const auto& e : m.GetEvents()) {
    if (e->ID[0] == 1) {
      EXPECT_EQ(e->Fields.DestPort, 11);
    }
  }

  // At the capacity the oldest gives way.
  m.StoreEvent(StoredEvent(3, 30));
  m.StoreEvent(StoredEvent(4, 40));
  EXPECT_EQ(m.Size(), 3u);
  // Storing 3 fills the store; storing 4 evicts 1. The replacement and the deletion before it are
  // not counted as drops.
  EXPECT_EQ(m.Dropped(), 1u);
  std::set<int> ids;
  for (const auto& e : m.GetEvents()) ids.insert(e->ID[0]);
  EXPECT_EQ(ids, (std::set<int>{2, 3, 4}));

  UUID two{};
  two[0] = 2;
  m.DeleteEvents(std::vector<UUID>{two});
  EXPECT_EQ(m.Size(), 2u);
  m.Close();
  EXPECT_EQ(m.Size(), 0u);
  // Close only empties the store, which goes on accepting events; refusing them while stopped is
  // the logger's task.
  m.StoreEvent(StoredEvent(5, 50));
  EXPECT_EQ(m.Size(), 1u);
}

TEST(Logger, TheStoreCapHoldsUnderAFlood) {
  auto recorder = std::make_shared<FakeRecorder>();
  FakeClock clock;
  Logger logger(recorder, Prefix::Parse("100.64.0.0/10").value(), clock, WorkerPool::Shared(), 500);
  logger.Enable();
  // Eight producers flood the logger; whatever the queue or the store cannot
  // hold is counted, never waited for.
  std::vector<std::thread> producers;
  for (int p = 0; p < 8; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Incoming TCP between overlay addresses passes every filter without a lookup, so each
        // completed record reaches the store and the sums below are exact.
        logger.StoreEvent(Fields(Type::Start, Direction::Ingress, kProtocolTCP, "100.64.0.5", 1, "100.64.0.1", 2));
      }
    });
  }
  for (auto& t : producers) t.join();
  const auto until = std::chrono::steady_clock::now() + 20s;
  // Joining the producers is not enough, as the drain may still be working. Each of the 8 x 2000 =
  // 16000 calls ends up either completed or dropped by the queue.
  while (logger.Completed() + logger.QueueDropped() < 16000 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(logger.Completed() + logger.QueueDropped(), 16000u);
  EXPECT_EQ(logger.GetEvents().size(), std::min<uint64_t>(500, logger.Completed()));
  // Every record past the cap evicts one event: with 700 completed, 500 would stay and 200 would
  // be counted.
  EXPECT_EQ(logger.StoreDropped(), logger.Completed() - logger.GetEvents().size());
}

}  // namespace
}  // namespace vl::flowlog
