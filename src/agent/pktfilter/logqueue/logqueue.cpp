#include "agent/pktfilter/logqueue/logqueue.h"

#include <ctime>

#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::logqueue {

std::string_view LevelName(Level l) {
  static constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warn", "info", "debug", "trace"};
  const auto i = static_cast<uint32_t>(l);
  return i < std::size(kNames) ? kNames[i] : std::string_view();
}

namespace {

// RFC 3339 to the second in local time, the offset always as +hh:mm.
void appendTime(std::string& out, WallTime t) {
  const time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct tm tm {};
  localtime_r(&secs, &tm);
  const long off = tm.tm_gmtoff;
  const long absOff = off < 0 ? -off : off;
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{:02d}:{:02d}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+', absOff / 3600,
                 absOff % 3600 / 60);
}

}  // namespace

Logger::Logger(Writer out, Level level, Clock& clock)
    : out_(std::move(out)),
      clock_(clock),
      minLevel_(static_cast<uint32_t>(level)),
      slots_(std::make_unique<detail::Slot[]>(kQueueCapacity)) {
  for (size_t i = 0; i < kQueueCapacity; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
  batch_.reserve(kMaxBatchBytes);
  scratch_.reserve(kMaxLineBytes);
  armTick();
}

Logger::~Logger() {
  strand_.Close();
  stopTick();
  drainTimer_.Stop();
  if (!done_) {
    takeQueued();
    flush();
  }
}

std::shared_ptr<Logger> Logger::NewFromProcessLogger(Clock& clock) {
  const auto level = static_cast<Level>(logging::GetLevel());
  auto l = std::make_shared<Logger>([](std::string_view batch) { logging::WriteFormatted(batch); }, level, clock);
  logging::Debug("userspace filter logger started at level {}", LevelName(level));
  return l;
}

void Logger::SetLevel(Level l) {
  minLevel_.store(static_cast<uint32_t>(l), std::memory_order_relaxed);
  logging::Debug("userspace filter logger level set to {}", LevelName(l));
}

detail::Slot* Logger::claim() {
  uint64_t pos = enqueuePos_.load(std::memory_order_relaxed);
  for (;;) {
    detail::Slot& s = slots_[pos % kQueueCapacity];
    const uint64_t seq = s.seq.load(std::memory_order_acquire);
    const auto diff = static_cast<int64_t>(seq - pos);
    if (diff == 0) {
      if (enqueuePos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) return &s;
    } else if (diff < 0) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    } else {
      pos = enqueuePos_.load(std::memory_order_relaxed);
    }
  }
}

void Logger::publish(detail::Slot* s) {
  const uint64_t pos = s->seq.load(std::memory_order_relaxed);
  // Sequentially consistent, like the writer's clearing of posted_ and its
  // look at the ring: either the writer sees this line, or this call sees
  // no post pending and makes one.
  s->seq.store(pos + 1, std::memory_order_seq_cst);
  const uint64_t queued = pos + 1 - takenPos_.load(std::memory_order_relaxed);
  if (queued < kDrainThreshold && !stopping_.load(std::memory_order_relaxed)) return;
  if (posted_.load(std::memory_order_seq_cst) || posted_.exchange(true)) return;
  strand_.Post([this] { onPosted(); });
}

detail::Slot* Logger::peek() {
  detail::Slot& s = slots_[dequeuePos_ % kQueueCapacity];
  const uint64_t seq = s.seq.load(std::memory_order_seq_cst);
  return seq == dequeuePos_ + 1 ? &s : nullptr;
}

void Logger::release(detail::Slot* s) {
  s->seq.store(dequeuePos_ + kQueueCapacity, std::memory_order_release);
  ++dequeuePos_;
}

// The tick re-arms itself on the clock, not on the strand: a tick never
// waits for the writer to be done with the last one.
void Logger::armTick() {
  std::lock_guard l(tickMu_);
  if (tickStopped_) return;
  tickTimer_ = clock_.AfterFunc(kFlushInterval, [this] {
    strand_.Post([this] { onTick(); });
    armTick();
  });
}

void Logger::stopTick() {
  Timer tick;
  {
    std::lock_guard l(tickMu_);
    tickStopped_ = true;
    tick = std::move(tickTimer_);
  }
  tick.Stop();
}

void Logger::onTick() {
  if (done_) return;
  takeQueued();
  flush();
}

void Logger::onPosted() {
  if (done_) return;  // posted_ stays set: nothing posts any more
  // Cleared before the look at the ring: a line this run misses posts again.
  posted_.store(false, std::memory_order_seq_cst);
  const size_t taken = takeQueued();
  if (draining_ && taken > 0) finish();
}

// Drain: wait for one more line (or the drain time), then take what is
// queued and write it.
void Logger::beginStop() {
  if (done_ || draining_) return;
  if (takeQueued() > 0) {
    finish();
    return;
  }
  draining_ = true;
  drainTimer_ = clock_.PostAfter(kDrainTime, strand_, [this] {
    takeQueued();
    finish();
  });
}

void Logger::finish() {
  done_ = true;
  drainTimer_.Stop();
  stopTick();
  flush();
  std::lock_guard l(finishedMu_);
  finished_ = true;
  finishedCv_.notify_all();
}

size_t Logger::takeQueued() {
  size_t n = 0;
  // At most a ring's worth: a steady stream of lines must not hold the
  // pool's thread; what comes after is the next post's or tick's.
  for (; n < kQueueCapacity; ++n) {
    detail::Slot* s = peek();
    if (s == nullptr) break;
    take(s);
  }
  takenPos_.store(dequeuePos_, std::memory_order_relaxed);
  return n;
}

void Logger::take(detail::Slot* s) {
  render(*s);
  release(s);
  add(scratch_);
}

void Logger::render(const detail::Slot& s) {
  scratch_.clear();
  scratch_.append("time=");
  appendTime(scratch_, s.time);
  scratch_.append(" level=");
  scratch_.append(LevelName(s.level));
  scratch_.append(" comp=");
  scratch_.append(kComponent);
  scratch_.append(" msg=");
  const std::string_view format(s.format, s.formatSize);
  if (s.argCount == 0) {
    AppendQuoted(scratch_, format);
  } else {
    detail::ArgStore store;
    for (uint8_t i = 0; i < s.argCount; ++i) {
      const detail::Arg& a = s.args[i];
      a.push(store, s.data + a.offset, a.size);
    }
    std::string msg;
    try {
      msg = fmt::vformat(format, store);
    } catch (const std::exception& e) {
      // Checked at compile time; a formatter of our own failing is a bug,
      // but the line is still worth keeping.
      msg = fmt::format("{} (format error: {})", format, e.what());
    }
    AppendQuoted(scratch_, msg);
  }
  scratch_.push_back('\n');
  if (scratch_.size() > kMaxLineBytes) {
    scratch_.resize(kMaxLineBytes - 1);
    scratch_.push_back('\n');
  }
}

void Logger::add(std::string_view line) {
  if (!batch_.empty() && batch_.size() + line.size() > kMaxBatchBytes) flush();
  batch_.append(line);
}

void Logger::flush() {
  if (batch_.empty()) return;
  out_(batch_);
  batch_.clear();
}

Result<void> Logger::Stop(const Context& ctx) {
  if (!stopRaised_.exchange(true)) {
    stopping_.store(true);
    strand_.Post([this] { beginStop(); });
  }
  if (auto e = ctx.Err()) return Fail(*e);
  DoneRegistration reg = ctx.OnDone([this] {
    std::lock_guard l(finishedMu_);
    finishedCv_.notify_all();
  });
  std::unique_lock l(finishedMu_);
  finishedCv_.wait(l, [&] { return finished_ || ctx.Err().has_value(); });
  if (finished_) return {};
  return Fail(*ctx.Err());
}

}  // namespace vl::logqueue
