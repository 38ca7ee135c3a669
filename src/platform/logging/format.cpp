/*
 * Turns log records into lines of text, syslog or JSON output. ContextHook::Fire is meant to run
 * on a record before it is formatted: it writes the "source" field and the request's ids into the
 * record's fields. TextFormatter then derives its "comp" from "source", while the text and syslog
 * forms leave "source" itself out and JSON keeps it. Text and syslog share the same field writer,
 * so their values are quoted by the same rules.
 */
#include "platform/logging/format.h"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/core/text.h"

#ifndef VL_SOURCE_ROOT_DIR
#define VL_SOURCE_ROOT_DIR ""
#endif

namespace vl::logging {
namespace {

// The source root as the build recorded it, with a final "/".
std::string moduleName() {
  const std::string_view root = VL_SOURCE_ROOT_DIR;
  if (root.empty()) return "veltrana/";
  // The final slash makes a match end at a directory boundary: root "/a/b" must not cut
  // "/a/bc/x.cpp". It also leaves parseSrc a remainder without a leading slash.
  return root.ends_with('/') ? std::string(root) : std::string(root) + "/";
}

bool isSkipped(std::string_view key) {
  return key == "source";
}

void appendText(std::string& out, std::string_view text) {
  if (needsQuote(text)) {
    AppendQuoted(out, text);
  } else {
    out.append(text);
  }
}

// Null when the field is missing or holds something other than a string; the caller then omits
// "comp".
const std::string* sourceField(const Record& r) {
  const auto it = r.fields.find(std::string_view("source"));
  if (it == r.fields.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

nlohmann::json jsonValue(const FieldValue& v) {
  // Keeps the value's own type, so a bool comes out as true and not as "true".
  return std::visit([](const auto& x) { return nlohmann::json(x); }, v);
}

constexpr std::array<Level, 7> kAllLevels{Level::Panic, Level::Fatal, Level::Error, Level::Warn,
                                          Level::Info,  Level::Debug, Level::Trace};

std::string_view executionContextName(ExecutionContext k) {
  switch (k) {
    case ExecutionContext::GRPC:
      return "GRPC";
    case ExecutionContext::HTTP:
      return "HTTP";
    case ExecutionContext::SYSTEM:
      return "SYSTEM";
  }
  return "";
}

}  // namespace

// Decides whether a value can stand bare in a key=value line. An empty value, "a b" and "a=b" need
// quotes, "a-b" does not; the test against the space also catches newlines and other control
// characters.
bool needsQuote(std::string_view text) {
  if (text.empty()) return true;
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass as control characters,
    // so all non-ASCII text would be quoted.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return !IsValidUTF8(text);
}

std::string valueText(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

void appendValue(std::string& out, const FieldValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    appendText(out, *s);
  } else {
    appendText(out, valueText(v));
  }
}

// Puts a space before every field it writes, which SyslogFormatter relies on. Keys are written as
// they are, without quoting.
void appendFields(std::string& out, const Fields& fields) {
  // std::map keeps the keys in byte order already.
  for (const auto& [key, value] : fields) {
    if (isSkipped(key)) continue;
    out.push_back(' ');
    out.append(key);
    out.push_back('=');
    appendValue(out, value);
  }
}

std::string formatTimestamp(WallTime t) {
  // Floor, not a plain cast, so a time before 1970 with a fraction does not round up to the next
  // second. Fractions are dropped.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return out;
  }
  const char sign = off < 0 ? '-' : '+';
  // The sign is taken off first because / and % would each carry it: -12600 must give "-03:30",
  // from 12600 / 3600 = 3 and 1800 / 60 = 30.
  if (off < 0) off = -off;
  fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  return out;
}

std::string TextFormatter::Format(const Record& r) const {
  std::string out;
  out.reserve(r.message.size() + 160);
  out.append("time=");
  out.append(formatTimestamp(r.time));
  out.append(" level=");
  out.append(LevelName(r.level));
  if (const std::string* src = sourceField(r); src != nullptr && !src->empty()) {
    out.append(" comp=");
    appendText(out, componentOf(*src));
  }
  appendFields(out, r.fields);
  out.append(" msg=");
  // The message is quoted even when it is a single bare word, unlike field values.
  AppendQuoted(out, r.message);
  out.push_back('\n');
  return out;
}

std::string SyslogFormatter::Format(const Record& r) const {
  std::string out;
  out.reserve(r.message.size() + 160);
  appendFields(out, r.fields);
  out.append(" msg=");
  AppendQuoted(out, r.message);
  out.push_back('\n');
  // Removes the leading space. There is one even without fields, since " msg=" starts with it too.
  out.erase(0, 1);
  return out;
}

std::string JSONFormatter::Format(const Record& r) const {
  static constexpr std::array<std::string_view, 5> kReserved{"time", "level", "msg", "func", "file"};
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [key, value] : r.fields) {
    bool clash = false;
    for (std::string_view k : kReserved) clash = clash || key == k;
    // A field named like one of the record's own keys moves aside, "msg" to "fields.msg", as the
    // assignments below would overwrite it. This holds for "func" and "file" even when the record
    // has no caller.
    obj[clash ? "fields." + key : key] = jsonValue(value);
  }
  obj["time"] = formatTimestamp(r.time);
  obj["level"] = r.level == Level::Warn ? std::string_view("warning") : LevelName(r.level);
  obj["msg"] = r.message;
  if (r.caller) {
    obj["func"] = r.caller->function;
    obj["file"] = fmt::format("{}:{}", r.caller->file, r.caller->line);
  }
  // Invalid UTF-8 is replaced; the default handler would throw and the line would be lost. The
  // indent of -1 keeps the object on one line.
  std::string out = obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out.push_back('\n');
  return out;
}

ContextHook::ContextHook() : sourceRoot_(moduleName()) {}

std::span<const Level> ContextHook::Levels() {
  return kAllLevels;
}

// Cuts the path after the last occurrence of the root, else of "veltrana/". With neither it keeps
// the last folder and the file: "/x/y/z.cpp" gives "y/z.cpp", and a bare "z.cpp" gives "./z.cpp".
std::string ContextHook::parseSrc(std::string_view path) const {
  for (std::string_view root : {std::string_view(sourceRoot_), std::string_view("veltrana/")}) {
    if (root.empty()) continue;
    if (const size_t at = path.rfind(root); at != std::string_view::npos) {
      return std::string(path.substr(at + root.size()));
    }
  }
  const size_t slash = path.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string_view dir = slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
  if (dir.empty()) dir = "/";
  const size_t dirSlash = dir.rfind('/');
  const std::string_view folder = dirSlash == std::string_view::npos || dir == "/" ? dir : dir.substr(dirSlash + 1);
  return fmt::format("{}/{}", folder, file);
}

void ContextHook::Fire(Record& r) const {
  std::string_view file = "caller_not_available";
  uint32_t line = 0;
  bool own = false;
  if (r.caller) {
    file = r.caller->file;
    line = r.caller->line;
    own = r.caller->ownSource;
  }
  // Our own sources are compiled with their paths relative to the source
  // root already; only foreign or absolute paths need cutting.
  const std::string src = own && !file.starts_with('/') ? std::string(file) : parseSrc(file);
  // Set before the returns below, so a record without a context has it too; a "source" given by
  // the logging call is overwritten.
  r.fields["source"] = fmt::format("{}:{}", src, line);

  if (r.ctx == nullptr) return;
  const auto* kind = r.ctx->ValueAs<ExecutionContext>(std::string(kExecutionContextKey));
  if (kind == nullptr) return;
  r.fields["context"] = std::string(executionContextName(*kind));
  auto add = [&](std::string_view key) {
    // An id the context lacks, or holds as another type, adds no field rather than an empty one.
    if (const auto* v = r.ctx->ValueAs<std::string>(std::string(key))) r.fields[std::string(key)] = *v;
  };
  switch (*kind) {
    case ExecutionContext::GRPC:
      for (auto key : {kRequestIDKey, kAccountIDKey, kPeerIDKey}) add(key);
      break;
    case ExecutionContext::HTTP:
      for (auto key : {kRequestIDKey, kAccountIDKey, kUserIDKey}) add(key);
      break;
    case ExecutionContext::SYSTEM:
      for (auto key : {kRequestIDKey, kUserIDKey, kAccountIDKey, kPeerIDKey}) add(key);
      break;
  }
}

// Drops the line number, then the file name: "net/dns/a.cpp:12" gives "net/dns". Without a folder
// the file name itself is the component.
std::string componentOf(std::string_view source) {
  if (const size_t colon = source.rfind(':'); colon != std::string_view::npos) source = source.substr(0, colon);
  const size_t slash = source.rfind('/');
  if (slash == std::string_view::npos) return std::string(source);
  return std::string(source.substr(0, slash));
}

}  // namespace vl::logging
