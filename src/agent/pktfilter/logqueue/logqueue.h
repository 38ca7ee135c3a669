// The packet filter's own log: logging calls on the packet path never wait,
// never format and allocate only when they hand the queue over.
//
//   packet threads ──Warn(fmt, args)──▶ ring of 1000 fixed slots ──▶ writer strand
//     (level test: one atomic read;      (lock-free, many writers,     (formats, quotes,
//      args and time copied into the      one reader; full: the line    batches ≤ 16384 bytes,
//      slot; full ring: line dropped)     is dropped and counted)       writes every 2 s)
//
// A line is "time=... level=... comp=agent/pktfilter/userspace msg=\"...\"\n",
// at most 2048 bytes. The format is an fmt format string literal checked at
// compile time; a line without arguments is written as its text, unformatted.
// Arguments are copied into the slot: numbers, text (cut to fit the slot) and
// trivially copyable values that have an fmt formatter (addresses, flow keys).
//
// Thread roles: any thread logs. The writer has no thread of its own: it is
// work on a strand over the shared worker pool, posted by the 2-second tick,
// by the line that brings the queue to kDrainThreshold lines (that post may
// allocate; it happens once per threshold crossing) and, once Stop is called,
// by each line until the drain ends (or by the 500-ms drain timer).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/args.h>
#include <fmt/format.h>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"

namespace vl::logqueue {

// The process log's numbering: 0 panic .. 6 trace.
enum class Level : uint32_t { Panic = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };
// "panic" .. "trace"; "" above 6.
std::string_view LevelName(Level l);

inline constexpr size_t kQueueCapacity = 1000;
inline constexpr size_t kMaxLineBytes = 2048;
inline constexpr size_t kMaxBatchBytes = 16384;
// Queued lines that make the line bringing them there post the writer
// before the tick: a burst is taken while the ring still has room for more.
inline constexpr size_t kDrainThreshold = kQueueCapacity / 4;
inline constexpr Duration kFlushInterval = std::chrono::seconds(2);
inline constexpr Duration kDrainTime = std::chrono::milliseconds(500);
inline constexpr std::string_view kComponent = "agent/pktfilter/userspace";

namespace detail {

inline constexpr size_t kMaxArgs = 8;
// Room for the copied arguments of one line; text beyond it is cut.
inline constexpr size_t kArgBytes = 320;

using ArgStore = fmt::dynamic_format_arg_store<fmt::format_context>;
// Rebuilds one copied argument in the writer.
using PushFn = void (*)(ArgStore&, const std::byte* data, size_t size);

struct Arg {
  PushFn push = nullptr;
  uint16_t offset = 0;
  uint16_t size = 0;
};

struct Slot {
  std::atomic<uint64_t> seq{0};
  Level level = Level::Info;
  WallTime time;
  const char* format = nullptr;
  uint32_t formatSize = 0;
  uint8_t argCount = 0;
  Arg args[kMaxArgs];
  alignas(16) std::byte data[kArgBytes];
};

inline void pushText(ArgStore& store, const std::byte* data, size_t size) {
  store.push_back(std::string_view(reinterpret_cast<const char*>(data), size));
}

template <typename T>
void pushValue(ArgStore& store, const std::byte* data, size_t) {
  T v;
  std::memcpy(static_cast<void*>(&v), data, sizeof(T));
  store.push_back(v);
}

inline void pushMissing(ArgStore& store, const std::byte*, size_t) { store.push_back(std::string_view("<cut>")); }

template <typename T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view> || std::is_same_v<T, char*> ||
                                std::is_same_v<T, const char*>;

// Copies one argument into the slot's data area at `used`.
template <typename A>
void capture(Slot& s, size_t& used, A&& a) {
  using T = std::remove_cvref_t<A>;
  Arg& arg = s.args[s.argCount++];
  if constexpr (kIsText<T> || std::is_array_v<T>) {
    std::string_view text;
    if constexpr (std::is_pointer_v<T>) {
      text = a ? std::string_view(a) : std::string_view("(null)");
    } else {
      text = std::string_view(a);
    }
    const size_t n = std::min(text.size(), kArgBytes - used);
    std::memcpy(s.data + used, text.data(), n);
    arg = Arg{&pushText, static_cast<uint16_t>(used), static_cast<uint16_t>(n)};
    used += n;
  } else {
    static_assert(std::is_trivially_copyable_v<T>,
                  "log queue arguments are text, numbers or trivially copyable values with an fmt formatter");
    static_assert(sizeof(T) <= kArgBytes);
    constexpr size_t kAlign = alignof(T) < 16 ? alignof(T) : 16;
    const size_t at = (used + kAlign - 1) / kAlign * kAlign;
    if (at + sizeof(T) > kArgBytes) {
      arg = Arg{&pushMissing, 0, 0};
      return;
    }
    std::memcpy(s.data + at, static_cast<const void*>(&a), sizeof(T));
    arg = Arg{&pushValue<T>, static_cast<uint16_t>(at), static_cast<uint16_t>(sizeof(T))};
    used = at + sizeof(T);
  }
}

}  // namespace detail

// A format string literal, checked against the argument types at compile
// time (a line without arguments is not formatted, so any text is allowed).
template <typename... Args>
struct Format {
  template <size_t N>
  consteval Format(const char (&s)[N]) : text(s, N - 1) {  // NOLINT: implicit by design
    if constexpr (sizeof...(Args) > 0) (void)fmt::format_string<Args...>(s);
  }
  std::string_view text;
};

// Thread-safe. Destroying a Logger that was not stopped waits for a write in
// progress, then writes what is queued without waiting for the drain time.
class Logger {
 public:
  // Where batches go: one call per batch, from the writer's strand. Its errors
  // are the writer's own business (the Logger ignores them).
  using Writer = std::function<void(std::string_view batch)>;

  Logger(Writer out, Level level, Clock& clock = SystemClock::Get());
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes to the process log's outputs at the process log's current level;
  // logs "userspace filter logger started at level ..." there at debug level.
  static std::shared_ptr<Logger> NewFromProcessLogger(Clock& clock = SystemClock::Get());

#define VL_LOGQUEUE_LEVEL_METHOD(Name)                                      \
  template <typename... Args>                                               \
  void Name(Format<std::type_identity_t<Args>...> f, Args&&... args) {      \
    if (!Enabled(Level::Name)) return;                                      \
    enqueue(Level::Name, f.text, std::forward<Args>(args)...);              \
  }
  VL_LOGQUEUE_LEVEL_METHOD(Error)
  VL_LOGQUEUE_LEVEL_METHOD(Warn)
  VL_LOGQUEUE_LEVEL_METHOD(Info)
  VL_LOGQUEUE_LEVEL_METHOD(Debug)
  VL_LOGQUEUE_LEVEL_METHOD(Trace)
#undef VL_LOGQUEUE_LEVEL_METHOD

  // Whether a line of `l` would be queued: one atomic read. Callers whose
  // arguments cost something to compute test it first.
  bool Enabled(Level l) const {
    return static_cast<uint32_t>(l) <= minLevel_.load(std::memory_order_relaxed);
  }
  // Lines already queued are written whatever their level. Logs "userspace
  // filter logger level set to ..." to the process log at debug level.
  void SetLevel(Level l);
  Level GetLevel() const { return static_cast<Level>(minLevel_.load(std::memory_order_relaxed)); }

  // The first call raises the stop signal; every call then waits until the
  // writer has drained (up to 500 ms for a last line) and written everything,
  // or until `ctx` ends: then it returns the context's error and the writer
  // finishes by itself. Lines logged after the signal are never written.
  Result<void> Stop(const Context& ctx);

  // Lines dropped because the queue was full.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  template <typename... Args>
  void enqueue(Level level, std::string_view format, Args&&... args) {
    static_assert(sizeof...(Args) <= detail::kMaxArgs, "at most 8 arguments per line");
    detail::Slot* s = claim();
    if (s == nullptr) return;
    s->level = level;
    s->time = clock_.WallNow();
    s->format = format.data();
    s->formatSize = static_cast<uint32_t>(format.size());
    s->argCount = 0;
    [[maybe_unused]] size_t used = 0;
    (detail::capture(*s, used, std::forward<Args>(args)), ...);
    publish(s);
  }

  // A free slot reserved for the caller, or nullptr (counted) when full.
  detail::Slot* claim();
  // Makes the slot visible to the writer and posts it when the queue
  // reaches its threshold or a stop is draining.
  void publish(detail::Slot* s);
  detail::Slot* peek();
  void release(detail::Slot* s);

  // The writer, on strand_.
  void onTick();
  void onPosted();
  void beginStop();
  void finish();
  // Takes the queued lines into the batch (writing each full batch);
  // returns how many.
  size_t takeQueued();
  void take(detail::Slot* s);
  void render(const detail::Slot& s);
  void add(std::string_view line);
  void flush();
  void armTick();
  void stopTick();

  Writer out_;
  Clock& clock_;
  std::atomic<uint32_t> minLevel_;
  std::atomic<uint64_t> dropped_{0};

  // The ring: producers claim positions with a CAS on enqueuePos_; each
  // slot's seq tells whose turn it is (Vyukov's bounded queue).
  std::unique_ptr<detail::Slot[]> slots_;
  alignas(64) std::atomic<uint64_t> enqueuePos_{0};
  // What the writer has taken, for the producers' threshold test.
  alignas(64) std::atomic<uint64_t> takenPos_{0};
  // Set by the producer that posts the writer, cleared when it runs: one
  // post at a time.
  std::atomic<bool> posted_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stopRaised_{false};

  std::mutex tickMu_;  // guards the two members below
  Timer tickTimer_;
  bool tickStopped_ = false;

  // The writer's state: on strand_, or after it is closed.
  uint64_t dequeuePos_ = 0;
  Timer drainTimer_;
  bool draining_ = false;  // stopped: waiting for one more line or the drain time
  bool done_ = false;
  std::string batch_;
  std::string scratch_;

  std::mutex finishedMu_;
  std::condition_variable finishedCv_;
  bool finished_ = false;  // under finishedMu_

  Strand strand_;
};

}  // namespace vl::logqueue
