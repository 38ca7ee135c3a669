// The process logger.
//
// One logger per process with the levels panic..trace, fields, a source
// position on every entry, and the agent's line layouts (key=value text,
// syslog-style text, JSON). InitLog configures outputs, layout and level.
// Any thread may log at any time; lines never interleave.
//
//   logging::Info("the tunnel is up, address {}", addr);
//   logging::WithField("peer", key).WithError(err).Warn("handshake failed");
//   logging::WithContext(ctx).Debug("request served");
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace vl::logging {

enum class Level : uint8_t { Panic = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

// "panic" .. "trace".
std::string_view LevelName(Level l);
// The seven names and "warning", in any letter case.
Result<Level> ParseLevel(std::string_view name);

void SetLevel(Level l);
Level GetLevel();
inline bool Enabled(Level l) { return static_cast<uint8_t>(l) <= static_cast<uint8_t>(GetLevel()); }

// A field value, written in its default text form (numbers in decimal,
// switches as true/false); typed so the JSON layout keeps numbers numbers.
using FieldValue = std::variant<std::string, int64_t, uint64_t, double, bool>;
using Fields = std::map<std::string, FieldValue, std::less<>>;

// The kind of work an entry belongs to, stored in a Context under the key
// "executionContext"; the text values under "requestID", "accountID",
// "peerID" and "userID" are copied into the entry's fields.
enum class ExecutionContext { GRPC, HTTP, SYSTEM };
inline constexpr std::string_view kExecutionContextKey = "executionContext";
inline constexpr std::string_view kRequestIDKey = "requestID";
inline constexpr std::string_view kAccountIDKey = "accountID";
inline constexpr std::string_view kPeerIDKey = "peerID";
inline constexpr std::string_view kUserIDKey = "userID";
Context WithExecutionContext(const Context& parent, ExecutionContext kind);

// A format string that also captures where the call was made.
template <typename... Args>
struct FormatAt {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s, std::source_location loc = std::source_location::current())
      : fmt(s), where(loc) {}
  fmt::format_string<Args...> fmt;
  std::source_location where;
};

// The writing entry point; the helpers below format and call it.
void Write(Level level, const Fields& fields, const Context* ctx, std::string message,
           const std::source_location& where);

class Entry {
 public:
  Entry() = default;
  Entry WithField(std::string key, FieldValue value) const&;
  Entry WithField(std::string key, FieldValue value) &&;
  Entry WithFields(const Fields& fields) const;
  // The field "error" holding the error's message.
  Entry WithError(const Error& err) const;
  Entry WithContext(const Context& ctx) const;

#define VL_LOGGING_LEVEL_METHOD(Name)                                                            \
  template <typename... Args>                                                                    \
  void Name(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {                   \
    if (!Enabled(Level::Name)) return;                                                           \
    Write(Level::Name, fields_, ctx_ ? &*ctx_ : nullptr, fmt::format(f.fmt, std::forward<Args>(args)...), \
          f.where);                                                                              \
  }
  VL_LOGGING_LEVEL_METHOD(Error)
  VL_LOGGING_LEVEL_METHOD(Warn)
  VL_LOGGING_LEVEL_METHOD(Info)
  VL_LOGGING_LEVEL_METHOD(Debug)
  VL_LOGGING_LEVEL_METHOD(Trace)
  // Logs, then ends the process at once with exit status 1 (no destructors
  // run). For start-up failures the agent cannot survive.
  template <typename... Args>
  [[noreturn]] void Fatal(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Write(Level::Fatal, fields_, ctx_ ? &*ctx_ : nullptr, fmt::format(f.fmt, std::forward<Args>(args)...), f.where);
    ExitFatal();
  }

 private:
  [[noreturn]] static void ExitFatal();
  Fields fields_;
  std::optional<Context> ctx_;
};

inline Entry WithField(std::string key, FieldValue value) { return Entry().WithField(std::move(key), std::move(value)); }
inline Entry WithFields(const Fields& fields) { return Entry().WithFields(fields); }
inline Entry WithError(const Error& err) { return Entry().WithError(err); }
inline Entry WithContext(const Context& ctx) { return Entry().WithContext(ctx); }

#define VL_LOGGING_LEVEL_FUNCTION(Name)                                                          \
  template <typename... Args>                                                                    \
  void Name(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {                         \
    if (!Enabled(Level::Name)) return;                                                           \
    Write(Level::Name, Fields{}, nullptr, fmt::format(f.fmt, std::forward<Args>(args)...), f.where); \
  }
VL_LOGGING_LEVEL_FUNCTION(Error)
VL_LOGGING_LEVEL_FUNCTION(Warn)
VL_LOGGING_LEVEL_FUNCTION(Info)
VL_LOGGING_LEVEL_FUNCTION(Debug)
VL_LOGGING_LEVEL_FUNCTION(Trace)
#undef VL_LOGGING_LEVEL_FUNCTION
template <typename... Args>
[[noreturn]] void Fatal(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Entry().Fatal(f, std::forward<Args>(args)...);
}
#undef VL_LOGGING_LEVEL_METHOD

// Sets level, outputs and layout of the process log. Outputs: "console"
// (standard error), "syslog" (syslog layout), "" (warned and skipped), or a
// file path (a rotated file: VL_LOG_FILE_MB megabytes, default 15, 10 gzip
// backups kept 30 days, owner-only). An empty list sends the log nowhere;
// entries that are all skipped keep the outputs set before. The layout comes
// from VL_LOG_LAYOUT ("json", "syslog", else text). Routes the RPC library's
// own log lines in as info entries: its errors always, its info lines when
// GRPC_VERBOSITY is exactly "info", and then its debug lines too when
// GRPC_VERBOSITY_LEVEL is 1 or more. Fails only for a level name that does
// not parse.
Result<void> InitLog(std::string_view level, const std::vector<std::string>& outputs);

// The first output that is a file path, or "".
std::string FindFirstLogPath(const std::vector<std::string>& outputs);

// Hands the process outputs one batch of already formatted lines (used by
// writers that format off the hot path, such as the packet filter's queue).
void WriteFormatted(std::string_view lines);

}  // namespace vl::logging
