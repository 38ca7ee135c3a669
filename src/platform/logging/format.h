// Line layouts and the source hook of the process logger (module-internal).
//
// A Record is one entry on its way to the outputs: the hook adds fields to
// it, a formatter turns it into one line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/logging/logging.h"

namespace vl::logging {

// Where an entry was logged. The strings have static storage (compiler
// generated names and the RPC library's __FILE__).
struct Caller {
  std::string_view file;
  uint32_t line = 0;
  std::string_view function;
  // Recorded from our own sources, whose paths the build already wrote
  // relative to the source root.
  bool ownSource = false;
};

struct Record {
  WallTime time;
  Level level = Level::Info;
  std::string message;
  Fields fields;
  std::optional<Caller> caller;
  const Context* ctx = nullptr;
};

// Whether a value must be written in quotes: empty, or holding a character
// at or below the space, a double quote, "=", DEL or invalid UTF-8.
bool needsQuote(std::string_view text);
// The value's default text form (numbers in decimal, switches true/false).
std::string valueText(const FieldValue& v);
// Writes the value bare or quoted.
void appendValue(std::string& out, const FieldValue& v);
// " key=value" for every field except "source", keys in byte order.
void appendFields(std::string& out, const Fields& fields);

// RFC 3339 with whole seconds in local time: 2026-03-01T14:05:09+01:00, or
// ...Z when the local offset is zero.
std::string formatTimestamp(WallTime t);

// "time=... level=... comp=... <fields> msg=\"...\"\n".
class TextFormatter {
 public:
  std::string Format(const Record& r) const;
};

// "<fields> msg=\"...\"\n" without the leading space; no time, level or comp.
class SyslogFormatter {
 public:
  std::string Format(const Record& r) const;
};

// One JSON object per line with sorted keys; fields clashing with time,
// level, msg, func or file are written as "fields.<key>".
class JSONFormatter {
 public:
  std::string Format(const Record& r) const;
};

// Stamps every entry with the field "source" (path below the source root and
// line) and the execution-context fields of its Context.
class ContextHook {
 public:
  // Cuts the source root recorded at build time.
  ContextHook();
  explicit ContextHook(std::string sourceRoot) : sourceRoot_(std::move(sourceRoot)) {}

  void Fire(Record& r) const;
  // All seven levels.
  static std::span<const Level> Levels();

  // The part of `path` after the source root, else after "veltrana/", else
  // the file's folder name, "/" and its file name.
  std::string parseSrc(std::string_view path) const;

 private:
  std::string sourceRoot_;
};

// The component of a "source" value: its folder part ("agent/engine" of
// "agent/engine/connect.cpp:412"), or the text itself without a folder.
std::string componentOf(std::string_view source);

}  // namespace vl::logging
