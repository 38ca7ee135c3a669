/*
 * Drives the Logger with a fake clock and an in-memory writer, and checks what reaches that
 * writer: line layout, cutting, drops, batching and shutdown. A fixture test builds a Logger on
 * the callback of its Sink, logs from the test thread, then forces output by destroying the Logger
 * or by advancing the clock. Sink is shared by the writing side and the test thread, so its mutex
 * guards the recorded batches and its condition variable carries progress both ways. Tests wait on
 * Sink or on the clock's pending timers instead of sleeping, which keeps the order of events
 * fixed.
 */
#include "agent/pktfilter/logqueue/logqueue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

namespace vl::logqueue {
namespace {

using namespace std::chrono_literals;

// Collects batches; a closed gate holds the writer inside its write.
class Sink {
 public:
  // The callback captures this, so the Sink must outlive the Logger that holds it. It counts the
  // write before waiting at the gate, so a test can tell that a writer is blocked inside; the
  // batch is recorded only once the gate is open. The wait releases mu_, which lets SetOpen get in
  // and end it.
  Logger::Writer Writer() {
    return [this](std::string_view b) {
      std::unique_lock l(mu_);
      ++writesStarted_;
      cv_.notify_all();
      cv_.wait(l, [&] { return open_; });
      writes_.emplace_back(b);
      cv_.notify_all();
    };
  }
  void SetOpen(bool open) {
    std::lock_guard l(mu_);
    open_ = open;
    cv_.notify_all();
  }
  // Counts writes that have begun, including one still held at the gate. The 10 s limit is real
  // time, so a stuck writer fails the test instead of hanging it.
  bool AwaitWritesStarted(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return writesStarted_ >= n; });
  }
  bool AwaitLines(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return countLocked() >= n; });
  }
  std::vector<std::string> Writes() const {
    std::lock_guard l(mu_);
    return writes_;
  }
  // Splits the batches at newlines and keeps each newline with its line: "a\nb\n" gives "a\n" and
  // "b\n", and start ends at 4, the batch size. Bytes left after the last newline would mean a
  // line was split across two batches.
  std::vector<std::string> Lines() const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& w : writes_) {
      size_t start = 0;
      for (size_t i = 0; i < w.size(); ++i) {
        if (w[i] == '\n') {
          out.push_back(w.substr(start, i + 1 - start));
          start = i + 1;
        }
      }
      EXPECT_EQ(start, w.size()) << "a batch ends inside a line";
    }
    return out;
  }

 private:
  // The caller must hold mu_; the mutex is not recursive, so locking here would deadlock the wait
  // in AwaitLines.
  size_t countLocked() const {
    size_t n = 0;
    for (const auto& w : writes_) n += static_cast<size_t>(std::count(w.begin(), w.end(), '\n'));
    return n;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  size_t writesStarted_ = 0;
  std::vector<std::string> writes_;
};

// Returns the message with its surrounding quotes. The 5 skips " msg=" and the 6 also takes off
// the final newline: for a 10-byte line with the field at 1 and the value "a", it returns the 3
// bytes from offset 6. It relies on msg being the last field.
std::string msgOf(const std::string& line) {
  const auto at = line.find(" msg=");
  return at == std::string::npos ? std::string() : line.substr(at + 5, line.size() - at - 6);
}

// A value whose formatting the test can see.
struct Counted {
  int v;
};
// Atomic, so the count holds whichever thread runs the formatter. It is global, so a test that
// reads it must reset it first.
std::atomic<int> formatted{0};

}  // namespace
}  // namespace vl::logqueue

// A specialization of a fmt template has to stand outside vl::logqueue and before the first log
// call that formats a Counted, hence the namespace closed and reopened around it. Parsing is
// inherited from the int formatter.
template <>
struct fmt::formatter<vl::logqueue::Counted> : fmt::formatter<int> {
  auto format(const vl::logqueue::Counted& c, fmt::format_context& ctx) const {
    vl::logqueue::formatted.fetch_add(1);
    return fmt::formatter<int>::format(c.v, ctx);
  }
};

namespace vl::logqueue {
namespace {

class LogQueueTest : public ::testing::Test {
 protected:
  // The expected timestamps end in +00:00, so local time is pinned to UTC; tzset makes the C
  // library pick up the changed variable.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // Fixture members outlive a Logger made in a test body, whose writer callback points into sink_.
  FakeClock clock_;
  Sink sink_;
};

TEST_F(LogQueueTest, LineLayoutLevelsAndQuoting) {
  auto log = std::make_unique<Logger>(sink_.Writer(), Level::Info, clock_);
  formatted = 0;
  log->Debug("hidden {}", Counted{1});
  log->Trace("hidden too");
  log->Info("flow {} has {} packets", std::string_view("a → b"), 3u);
  // With no arguments the text is taken as it is, so neither the braces nor the percent sign is
  // interpreted.
  log->Warn("literal %d and {} without arguments");
  log->Error("quote \" backslash \\ break\nend, tab\t, bell\a, ünïcode");
  log->SetLevel(Level::Trace);
  log->Trace("now shown {}", Counted{7});
  log->Debug("text arg {}, c-string {}, bool {}, double {}", std::string("owned"), "lit", true, 1.5);
  log.reset();  // drains and writes without waiting

  const auto lines = sink_.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            "time=2026-01-01T00:00:00+00:00 level=info comp=agent/pktfilter/userspace msg=\"flow a → b has 3 packets\"\n");
  EXPECT_EQ(msgOf(lines[1]), "\"literal %d and {} without arguments\"");
  EXPECT_NE(lines[1].find(" level=warn "), std::string::npos);
  // In the raw string the backslashes are real characters: newline, tab and bell must come out as
  // two-character escapes, while the UTF-8 letters pass through unchanged.
  EXPECT_EQ(msgOf(lines[2]), R"("quote \" backslash \\ break\nend, tab\t, bell\a, ünïcode")");
  EXPECT_EQ(msgOf(lines[3]), "\"now shown 7\"");
  EXPECT_NE(lines[3].find(" level=trace "), std::string::npos);
  EXPECT_EQ(msgOf(lines[4]), "\"text arg owned, c-string lit, bool true, double 1.5\"");
  // Only the line that was let through was ever formatted.
  EXPECT_EQ(formatted.load(), 1);
}

TEST_F(LogQueueTest, LongLinesAreCutTo2048BytesWithTheirNewline) {
  auto log = std::make_unique<Logger>(sink_.Writer(), Level::Info, clock_);
  const std::string big(3000, 'x');
  // Text arguments are cut to the slot; a long literal is not.
  static constexpr char kLong[] =
      "................................................................................................"
      "................................................................................................"
      "................................................................................................"
      "................................................................................................"
      "................................................................................................"
      "................................................................................................"
      "................................................................................................"
      "................................................................................................"
      "................................................................................................"
      "................................................................................................"
      "................................................................................................"
      "................................................................................................"
      "................................................................................................"
      "................................................................................................"
      "................................................................................................"
      "................................................................................................"
      "................................................................................................"
      "................................................................................................"
      "................................................................................................"
      "................................................................................................"
      "................................................................................................"
      "................................................................................................";
  log->Info(kLong);
  log->Info("{}", big);
  log->Info("after");
  log.reset();
  const auto lines = sink_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // The limit counts the newline, so the cut must leave one byte for it.
  EXPECT_EQ(lines[0].size(), kMaxLineBytes);
  EXPECT_EQ(lines[0].back(), '\n');
  std::string cut(detail::kArgBytes, 'x');
  cut.push_back('"');
  EXPECT_NE(lines[1].find(cut), std::string::npos);
  EXPECT_EQ(msgOf(lines[2]), "\"after\"");
}

TEST_F(LogQueueTest, AFullQueueDropsLinesWhileTheWriterIsHeldUp) {
  auto log = std::make_unique<Logger>(sink_.Writer(), Level::Info, clock_);
  sink_.SetOpen(false);
  log->Info("first");
  clock_.Advance(kFlushInterval);  // the tick makes the writer write "first"
  // "first" must have left the queue before the loop starts; otherwise it would still take a place
  // there and the number of drops would change.
  ASSERT_TRUE(sink_.AwaitWritesStarted(1));
  for (int i = 0; i < 1001; ++i) log->Info("line {}", i);
  EXPECT_EQ(log->Dropped(), 1u);
  // The gate has to open before the Logger is destroyed, since a writer held in its callback could
  // not deliver the queued lines.
  sink_.SetOpen(true);
  log.reset();
  const auto lines = sink_.Lines();
  ASSERT_EQ(lines.size(), 1001u);
  EXPECT_EQ(msgOf(lines[1]), "\"line 0\"");
  EXPECT_EQ(msgOf(lines[1000]), "\"line 999\"");
}

TEST_F(LogQueueTest, ALoneLineIsWrittenAtTheNextTick) {
  Logger log(sink_.Writer(), Level::Info, clock_);
  log.Info("alone");
  clock_.Advance(kFlushInterval);
  ASSERT_TRUE(sink_.AwaitLines(1));
  EXPECT_EQ(sink_.Writes().size(), 1u);
  // Stamped when logged, not when written.
  EXPECT_TRUE(sink_.Lines()[0].starts_with("time=2026-01-01T00:00:00+00:00 ")) << sink_.Lines()[0];
  // A second round shows that the tick repeats and that a new line gets a batch of its own.
  log.Info("second");
  clock_.Advance(kFlushInterval);
  ASSERT_TRUE(sink_.AwaitLines(2));
  EXPECT_EQ(sink_.Writes().size(), 2u);
}

TEST_F(LogQueueTest, AQueueAtItsThresholdIsWrittenWithoutATick) {
  Logger log(sink_.Writer(), Level::Info, clock_);
  const std::string text(200, 'z');
  for (size_t i = 0; i < kDrainThreshold; ++i) log.Info("{} {}", i, text);
  // The clock never moves: the line that reached the threshold handed the
  // queue to the writer, and the batches it filled left at once.
  ASSERT_TRUE(sink_.AwaitLines(kDrainThreshold / 2));
  const auto lines = sink_.Lines();
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_TRUE(msgOf(lines[i]).starts_with(fmt::format("\"{} z", i))) << i;
  EXPECT_EQ(log.Dropped(), 0u);
}

TEST_F(LogQueueTest, BatchesNeverExceed16384Bytes) {
  auto log = std::make_unique<Logger>(sink_.Writer(), Level::Info, clock_);
  const std::string text(250, 'y');
  for (int i = 0; i < 500; ++i) log->Info("{} {}", i, text);
  log.reset();
  const auto writes = sink_.Writes();
  // 500 lines cannot share one batch: the time and level fields alone take about 40 bytes a line,
  // some 20000 bytes against the 16384 allowed.
  EXPECT_GT(writes.size(), 1u);
  for (const auto& w : writes) EXPECT_LE(w.size(), kMaxBatchBytes);
  EXPECT_EQ(sink_.Lines().size(), 500u);
}

TEST_F(LogQueueTest, StopDrainsAndIsIdempotent) {
  Logger log(sink_.Writer(), Level::Info, clock_);
  log.Info("one");
  log.Info("two");
  std::atomic<bool> done{false};
  Result<void> first;
  // Stop can block on the fake clock, so it runs on its own thread while this one moves the time.
  // The result in first is read only after join, which orders the two threads.
  std::thread stopper([&] {
    first = log.Stop(Context::Background());
    done = true;
  });
  // Either the drain finds the lines still queued and ends at once, or the
  // writer took them already and the drain waits out its 500 ms.
  while (!done) {
    // Two pending timers are the tick and the drain timer. Advancing earlier could use up the time
    // before the drain timer is set, and Stop would then go on waiting.
    if (clock_.Pending() >= 2) clock_.Advance(kDrainTime);
    std::this_thread::yield();
  }
  stopper.join();
  EXPECT_TRUE(first.has_value());
  const auto lines = sink_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(msgOf(lines[1]), "\"two\"");
  // Nobody advances the clock now, so a second Stop that waited again would hang the test.
  EXPECT_TRUE(log.Stop(Context::Background()).has_value());
  log.Info("after stop");  // queued, never written
  EXPECT_EQ(sink_.Lines().size(), 2u);
}

TEST_F(LogQueueTest, StopOnAnIdleLoggerWaitsForTheDrainTime) {
  Logger log(sink_.Writer(), Level::Info, clock_);
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    EXPECT_TRUE(log.Stop(Context::Background()).has_value());
    done = true;
  });
  // Waiting for both timers makes sure the advance below counts towards the drain, and that Stop
  // is really blocked when done is checked.
  ASSERT_TRUE(clock_.AwaitPending(2));  // the tick and the drain timer
  EXPECT_FALSE(done.load());
  clock_.Advance(kDrainTime);
  stopper.join();
  // With nothing logged the writer is not called at all, not even with an empty batch.
  EXPECT_TRUE(sink_.Writes().empty());
}

TEST_F(LogQueueTest, StopWithAnEndedContextReturnsItsErrorAtOnce) {
  auto log = std::make_unique<Logger>(sink_.Writer(), Level::Info, clock_);
  log->Info("pending");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  const auto r = log->Stop(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), ctx.Err()->Message());
  log.reset();  // the writer finishes by itself
  // Giving up on Stop loses nothing: the pending line still arrives when the Logger is destroyed.
  EXPECT_EQ(sink_.Lines().size(), 1u);
}

TEST(LogQueueLevelTest, Names) {
  EXPECT_EQ(LevelName(Level::Panic), "panic");
  EXPECT_EQ(LevelName(Level::Warn), "warn");
  EXPECT_EQ(LevelName(Level::Trace), "trace");
  // A value without a name gives an empty string.
  EXPECT_EQ(LevelName(static_cast<Level>(7)), "");
}

}  // namespace
}  // namespace vl::logqueue
