#include "agent/hostnet/refcount/refcount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <thread>

namespace vl::hostnet::refcount {
namespace {

Prefix P(std::string_view s) {
  return Prefix::Parse(s).value();
}

// Runs `scenario` off the test's thread, so that a deadlock fails the test
// instead of hanging it.
void WithWatchdog(std::function<void()> scenario) {
  std::packaged_task<void()> task(std::move(scenario));
  auto done = task.get_future();
  std::thread t(std::move(task));
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the counter deadlocked";
    std::abort();
  }
  t.join();
}

// A counter of string outputs whose callbacks record what they were asked.
struct Recorder {
  std::vector<std::string> adds;
  std::vector<std::pair<std::string, std::string>> removes;  // key, out
  std::optional<Error> addErr;
  std::optional<Error> removeErr;

  Counter<Prefix, std::string, std::string> make() {
    return Counter<Prefix, std::string, std::string>(
        [this](const Prefix& k, const std::string& in) -> Result<std::string> {
          adds.push_back(k.String());
          if (addErr) return Fail(*addErr);
          return "out-" + in;
        },
        [this](const Prefix& k, const std::string& out) -> Result<void> {
          removes.emplace_back(k.String(), out);
          if (removeErr) return Fail(*removeErr);
          return {};
        });
  }
};

TEST(Counter, AddOnFirstRemoveOnLast) {
  // With trace logging on, the trace lines are built as well.
  const logging::Level saved = logging::GetLevel();
  logging::SetLevel(logging::Level::Trace);
  Recorder rec;
  auto c = rec.make();
  const Prefix k = P("10.0.0.0/24");
  EXPECT_EQ(c.Increment(k, "A")->Count, 1);
  EXPECT_EQ(c.Increment(k, "B")->Count, 2);
  EXPECT_EQ(rec.adds.size(), 1u);
  EXPECT_EQ(c.Get(k)->Out, "out-A");

  EXPECT_EQ(c.Decrement(k)->Count, 1);
  EXPECT_TRUE(rec.removes.empty());
  auto last = c.Decrement(k);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Count, 1);
  ASSERT_EQ(rec.removes.size(), 1u);
  EXPECT_EQ(rec.removes[0], std::make_pair(std::string("10.0.0.0/24"), std::string("out-A")));
  EXPECT_FALSE(c.Get(k).has_value());

  // An absent key: count 0, no error, no callback.
  EXPECT_EQ(c.Decrement(k)->Count, 0);
  EXPECT_EQ(rec.removes.size(), 1u);
  logging::SetLevel(saved);
}

TEST(Counter, CallbackFailures) {
  Recorder rec;
  auto c = rec.make();
  const Prefix k = P("10.0.0.0/24");

  rec.addErr = Error("no route");
  auto add = c.Increment(k, "A");
  ASSERT_FALSE(add.has_value());
  EXPECT_EQ(add.error().Message(), "could not create the resource for key 10.0.0.0/24: no route");
  EXPECT_FALSE(c.Get(k).has_value());
  auto addID = c.IncrementWithID("g", k, "A");
  ASSERT_FALSE(addID.has_value());
  EXPECT_EQ(addID.error().Message(), "with ID: could not create the resource for key 10.0.0.0/24: no route");
  rec.addErr.reset();

  ASSERT_TRUE(c.Increment(k, "A").has_value());
  rec.removeErr = Error("busy");
  auto rm = c.Decrement(k);
  ASSERT_FALSE(rm.has_value());
  EXPECT_EQ(rm.error().Message(), "remove for key 10.0.0.0/24: busy");
  EXPECT_EQ(c.Get(k)->Count, 1);
  rec.removeErr.reset();
  ASSERT_TRUE(c.Decrement(k).has_value());
  EXPECT_EQ(rec.removes.size(), 2u);
  EXPECT_FALSE(c.Get(k).has_value());
}

TEST(Counter, IgnoredKeysAreNeitherCountedNorRecorded) {
  // The add callback declines while the first user asks (say, a mode without
  // system routes); later a second user takes the key for real.
  bool ignore = true;
  int removes = 0;
  Counter<Prefix, NoValue, NoValue> c(
      [&](const Prefix&, const NoValue&) -> Result<NoValue> {
        if (ignore) return Fail(Wrap("user-space stack", ErrIgnore));
        return NoValue{};
      },
      [&](const Prefix&, const NoValue&) -> Result<void> {
        ++removes;
        return {};
      });
  const Prefix k = P("192.0.2.7/32");
  auto r = c.IncrementWithID("sock1", k, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Count, 0);
  EXPECT_FALSE(c.Get(k).has_value());

  ignore = false;
  ASSERT_EQ(c.IncrementWithID("sock2", k, {})->Count, 1);
  // Releasing the first group must not take the second user's reference.
  EXPECT_TRUE(c.DecrementWithID("sock1").has_value());
  EXPECT_EQ(c.Get(k)->Count, 1);
  EXPECT_EQ(removes, 0);
  EXPECT_EQ(*c.MarshalJSON(),
            R"({"refCountMap":{"192.0.2.7/32":{"Count":1,"Out":{}}},"idMap":{"sock2":["192.0.2.7/32"]}})");
  EXPECT_TRUE(c.DecrementWithID("sock2").has_value());
  EXPECT_EQ(removes, 1);
}

TEST(Counter, GroupsReleaseEveryOccurrence) {
  Recorder rec;
  auto c = rec.make();
  const Prefix k = P("10.0.0.0/24");
  ASSERT_TRUE(c.IncrementWithID("g", k, "A").has_value());
  ASSERT_TRUE(c.IncrementWithID("g", k, "A").has_value());
  EXPECT_EQ(c.Get(k)->Count, 2);
  EXPECT_TRUE(c.DecrementWithID("g").has_value());
  EXPECT_EQ(rec.removes.size(), 1u);
  EXPECT_FALSE(c.Get(k).has_value());
  EXPECT_TRUE(c.DecrementWithID("unknown").has_value());

  // Failures are gathered and the group is forgotten anyway.
  ASSERT_TRUE(c.IncrementWithID("h", P("10.0.1.0/24"), "x").has_value());
  ASSERT_TRUE(c.IncrementWithID("h", P("10.0.2.0/24"), "y").has_value());
  rec.removeErr = Error("busy");
  auto err = c.DecrementWithID("h");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(),
            "2 steps failed:\n\t* remove for key 10.0.1.0/24: busy\n\t* remove for key 10.0.2.0/24: busy");
  EXPECT_TRUE(c.DecrementWithID("h").has_value());
  EXPECT_EQ(c.Get(P("10.0.1.0/24"))->Count, 1);
}

// Dropping one id's reference of a key leaves the others' references, and
// the id's group no longer lists it, so closing the id does not drop it twice.
TEST(Counter, DecrementOneKeyOfAGroup) {
  Recorder rec;
  auto c = rec.make();
  const Prefix k = P("192.0.2.7/32");
  ASSERT_TRUE(c.IncrementWithID("init", k, "A").has_value());
  ASSERT_TRUE(c.IncrementWithID("conn", k, "A").has_value());
  ASSERT_TRUE(c.DecrementWithIDKey("conn", k).has_value());
  EXPECT_EQ(c.Get(k)->Count, 1);
  ASSERT_TRUE(c.DecrementWithIDKey("conn", k).has_value());  // not the id's any more
  ASSERT_TRUE(c.DecrementWithIDKey("other", k).has_value());  // never the id's
  ASSERT_TRUE(c.DecrementWithID("conn").has_value());
  EXPECT_EQ(c.Get(k)->Count, 1);
  EXPECT_TRUE(rec.removes.empty());
  ASSERT_TRUE(c.DecrementWithIDKey("init", k).has_value());
  EXPECT_FALSE(c.Get(k).has_value());
  EXPECT_EQ(rec.removes.size(), 1u);
}

TEST(Counter, FlushForgetsEvenFailedRemovals) {
  Recorder rec;
  auto c = rec.make();
  ASSERT_TRUE(c.IncrementWithID("g", P("10.0.0.0/24"), "A").has_value());
  rec.removeErr = Error("busy");
  auto err = c.Flush();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "1 step failed:\n\t* remove for key 10.0.0.0/24: busy");
  EXPECT_FALSE(c.Get(P("10.0.0.0/24")).has_value());
  EXPECT_EQ(*c.MarshalJSON(), R"({"refCountMap":{},"idMap":{}})");

  ASSERT_TRUE(c.Increment(P("10.0.0.0/24"), "A").has_value());
  c.Clear();
  EXPECT_FALSE(c.Get(P("10.0.0.0/24")).has_value());
}

// The calls run without the counter's lock: one may call back into the
// counter, and what it asks for runs right after it, in order.
TEST(Counter, CallOutsMayReenterTheCounter) {
  using C = Counter<Prefix, NoValue, std::string>;
  const Prefix outer = P("10.0.0.0/24"), inner = P("10.0.1.0/24");
  std::vector<std::string> calls;
  std::vector<std::string> seen;
  C* self = nullptr;
  C c(
      [&](const Prefix& k, const NoValue&) -> Result<std::string> {
        calls.push_back("add " + k.String());
        if (k == outer) {
          seen.push_back(fmt::format("count {}", self->Get(outer)->Count));
          seen.push_back(fmt::format("inner {}", self->Increment(inner, {})->Count));
          seen.push_back(*self->MarshalJSON());
        }
        return "via-" + k.String();
      },
      [&](const Prefix& k, const std::string& out) -> Result<void> {
        calls.push_back("remove " + k.String() + " " + out);
        if (k == outer) seen.push_back(fmt::format("inner {}", self->Decrement(inner)->Count));
        return {};
      });
  self = &c;
  WithWatchdog([&] {
    auto ref = c.Increment(outer, {});
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(ref->Count, 1);
    EXPECT_EQ(ref->Out, "via-10.0.0.0/24");
    EXPECT_EQ(c.Get(inner)->Out, "via-10.0.1.0/24");
    ASSERT_TRUE(c.Decrement(outer).has_value());
  });
  EXPECT_EQ(calls, (std::vector<std::string>{"add 10.0.0.0/24", "add 10.0.1.0/24", "remove 10.0.0.0/24 via-10.0.0.0/24",
                                             "remove 10.0.1.0/24 via-10.0.1.0/24"}));
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "count 1", "inner 1",
                R"({"refCountMap":{"10.0.0.0/24":{"Count":1,"Out":""},"10.0.1.0/24":{"Count":1,"Out":""}},"idMap":{}})",
                "inner 1"}));
  EXPECT_FALSE(c.Get(inner).has_value());
}

// Two users of one prefix on two threads: while the first user's add is
// still running, the second takes and drops references without waiting for
// it; the host sees one add, then one remove, in the order decided.
TEST(Counter, ConcurrentUsersOfOnePrefixApplyInOrder) {
  std::mutex mu;
  std::condition_variable cv;
  bool adding = false, release = false;
  std::vector<std::string> calls;
  Counter<Prefix, std::string, std::string> c(
      [&](const Prefix& k, const std::string& in) -> Result<std::string> {
        std::unique_lock l(mu);
        calls.push_back("add " + k.String() + " " + in);
        adding = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
        return "out-" + in;
      },
      [&](const Prefix& k, const std::string& out) -> Result<void> {
        std::lock_guard l(mu);
        calls.push_back("remove " + k.String() + " " + out);
        return {};
      });
  const Prefix k = P("10.0.0.0/24");
  std::optional<Result<Ref<std::string>>> first;
  std::thread a([&] { first = c.Increment(k, "A"); });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return adding; });
  }
  WithWatchdog([&] {
    EXPECT_EQ(c.Increment(k, "B")->Count, 2);
    EXPECT_EQ(c.Decrement(k)->Count, 1);
    EXPECT_EQ(c.Decrement(k)->Count, 1);  // the last reference: its removal waits behind the add
    EXPECT_FALSE(c.Get(k).has_value());
  });
  {
    std::lock_guard l(mu);
    EXPECT_EQ(calls, std::vector<std::string>{"add 10.0.0.0/24 A"});
    release = true;
    cv.notify_all();
  }
  a.join();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->Count, 1);
  EXPECT_EQ((*first)->Out, "out-A");
  EXPECT_EQ(calls, (std::vector<std::string>{"add 10.0.0.0/24 A", "remove 10.0.0.0/24 out-A"}));
  EXPECT_FALSE(c.Get(k).has_value());

  // A new life of the key adds again.
  ASSERT_TRUE(c.Increment(k, "C").has_value());
  EXPECT_EQ(c.Get(k)->Out, "out-C");
  EXPECT_EQ(calls.back(), "add 10.0.0.0/24 C");
}

// A call that fails on another caller's turn still leaves the counter as a
// failure on the caller's own turn would: a failed add uncounts the key (and
// its group record), a failed remove keeps the resource counted once.
TEST(Counter, FailuresOnAnotherCallersTurn) {
  using C = Counter<Prefix, NoValue, std::string>;
  const Prefix outer = P("10.0.0.0/24"), bad = P("10.0.9.0/24");
  C* self = nullptr;
  std::vector<std::string> seen;
  C c(
      [&](const Prefix& k, const NoValue&) -> Result<std::string> {
        if (k == bad) return Fail("no route");
        auto r = self->IncrementWithID("g", bad, {});  // runs after this call
        seen.push_back(fmt::format("optimistic {}", r->Count));
        return std::string("x");
      },
      [&](const Prefix& k, const std::string&) -> Result<void> {
        if (k == outer) (void)self->Decrement(outer);
        return Fail("busy");
      });
  self = &c;
  WithWatchdog([&] {
    ASSERT_TRUE(c.Increment(outer, {}).has_value());
    EXPECT_FALSE(c.Get(bad).has_value());
    EXPECT_EQ(*c.MarshalJSON(), R"({"refCountMap":{"10.0.0.0/24":{"Count":1,"Out":"x"}},"idMap":{}})");
    // The failed removal puts the reference back; the re-entering decrement
    // (decided while the removal ran) found none to drop.
    EXPECT_FALSE(c.Decrement(outer).has_value());
    EXPECT_EQ(c.Get(outer)->Count, 1);
  });
  EXPECT_EQ(seen, std::vector<std::string>{"optimistic 1"});
}

TEST(Counter, JsonRoundTrip) {
  Counter<Prefix, NoValue, NoValue> c([](const Prefix&, const NoValue&) -> Result<NoValue> { return NoValue{}; },
                                      [](const Prefix&, const NoValue&) -> Result<void> { return {}; });
  const Prefix k = P("192.0.2.7/32");
  ASSERT_TRUE(c.IncrementWithID("g1", k, {}).has_value());
  ASSERT_TRUE(c.Increment(k, {}).has_value());
  const std::string golden = R"({"refCountMap":{"192.0.2.7/32":{"Count":2,"Out":{}}},"idMap":{"g1":["192.0.2.7/32"]}})";
  EXPECT_EQ(*c.MarshalJSON(), golden);

  Counter<Prefix, NoValue, NoValue> loaded(nullptr, [](const Prefix&, const NoValue&) -> Result<void> { return {}; });
  ASSERT_TRUE(loaded.UnmarshalJSON(golden).has_value());
  EXPECT_EQ(*loaded.MarshalJSON(), golden);

  // Member names sort as text, not as addresses.
  Counter<Prefix, NoValue, NoValue> order([](const Prefix&, const NoValue&) -> Result<NoValue> { return NoValue{}; },
                                          [](const Prefix&, const NoValue&) -> Result<void> { return {}; });
  ASSERT_TRUE(order.Increment(P("9.0.0.0/8"), {}).has_value());
  ASSERT_TRUE(order.Increment(P("10.0.0.0/8"), {}).has_value());
  EXPECT_EQ(*order.MarshalJSON(),
            R"({"refCountMap":{"10.0.0.0/8":{"Count":1,"Out":{}},"9.0.0.0/8":{"Count":1,"Out":{}}},"idMap":{}})");

  // Bad input leaves the tables as they were; null and absent members are empty.
  for (std::string_view bad : {"{", "[]", R"({"refCountMap":{"nope":{"Count":1}}})",
                               R"({"refCountMap":{"10.0.0.0/8":{"Count":"x"}}})", R"({"idMap":{"g":[1]}})"}) {
    EXPECT_FALSE(loaded.UnmarshalJSON(bad).has_value()) << bad;
    EXPECT_EQ(*loaded.MarshalJSON(), golden);
  }
  ASSERT_TRUE(loaded.UnmarshalJSON(R"({"refCountMap":null,"other":1})").has_value());
  EXPECT_EQ(*loaded.MarshalJSON(), R"({"refCountMap":{},"idMap":{}})");
}

TEST(Counter, LoadDataThenFlushRemovesLoadedEntries) {
  Counter<Prefix, NoValue, std::string> saved(nullptr, nullptr);
  ASSERT_TRUE(
      saved.UnmarshalJSON(R"({"refCountMap":{"192.0.2.7/32":{"Count":3,"Out":"eth0"}},"idMap":{}})").has_value());
  std::vector<std::string> removed;
  Counter<Prefix, NoValue, std::string> cleaner(nullptr, [&](const Prefix& k, const std::string& out) -> Result<void> {
    removed.push_back(k.String() + " via " + out);
    return {};
  });
  cleaner.LoadData(saved);
  EXPECT_TRUE(cleaner.Flush().has_value());
  EXPECT_EQ(removed, std::vector<std::string>{"192.0.2.7/32 via eth0"});
}

}  // namespace
}  // namespace vl::hostnet::refcount
