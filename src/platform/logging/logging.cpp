/*
 * Holds the one process logger and carries each entry from a log call to its outputs. Write and
 * the RPC library's callback meet in WriteAt, which drops entries above the current level and
 * builds a Record; writeRecord then lets the hook add fields, and under the logger's mutex stamps
 * the time, formats the line and hands it to each output. InitLog swaps outputs and layout under
 * that same mutex, which is not recursive, so code holding it must not log. The level is a
 * separate atomic, read without the lock.
 */
#include "platform/logging/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/core/fd.h"
#include "platform/core/fd.h"
#include "platform/core/text.h"
#include "platform/envnames/envnames.h"
#include "platform/logging/internal.h"

namespace vl::logging {
namespace {

// Indexed by the value of Level, so the order must match the enum: Level::Warn is 3 and names
// warn.
constexpr std::array<std::string_view, 7> kLevelNames{"panic", "fatal", "error", "warn", "info", "debug", "trace"};

std::atomic<uint8_t> gLevel{static_cast<uint8_t>(Level::Info)};

// The process logger. Never destroyed: the RPC library may log from its own
// threads while the process exits.
struct ProcessLogger {
  std::mutex mu;  // serialises formatting and writing
  std::vector<std::shared_ptr<Output>> outputs;
  detail::Layout layout = detail::Layout::Text;
  Clock* clock = nullptr;
  const ContextHook hook;
  const std::shared_ptr<Output> console = std::make_shared<StderrOutput>();

  ProcessLogger() { outputs.push_back(console); }
};

ProcessLogger& logger() {
  static ProcessLogger* l = new ProcessLogger();
  return *l;
}

// Rotated writers by path: a path keeps one writer for the life of the
// process however often InitLog names it.
struct RotatedRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<RotatedFile>> byPath;
};

RotatedRegistry& rotatedRegistry() {
  static RotatedRegistry* r = new RotatedRegistry();
  return *r;
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

void writeRecord(Record& r) {
  ProcessLogger& l = logger();
  l.hook.Fire(r);
  std::lock_guard lock(l.mu);
  // Taking the time under the lock stamps entries in the order they are written.
  r.time = (l.clock != nullptr ? l.clock : &SystemClock::Get())->WallNow();
  std::string line;
  switch (l.layout) {
    case detail::Layout::Text:
      line = TextFormatter().Format(r);
      break;
    case detail::Layout::Syslog:
      line = SyslogFormatter().Format(r);
      break;
    case detail::Layout::JSON:
      line = JSONFormatter().Format(r);
      break;
  }
  for (const auto& out : l.outputs) {
    // A failing output is reported straight to standard error, even if the console is not among
    // the outputs. Logging the failure here would lock the held mutex again. The console's own
    // failure is dropped, as there is nowhere left to report it.
    if (auto res = out->Write(line); !res && out != l.console) {
      (void)l.console->Write(fmt::format("failed to write to log, {}\n", res.error().Message()));
    }
  }
}

// makeOwnerOnly: the log folder 0700, the file 0600. Failures are only noted.
void makeOwnerOnly(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    // Create each missing parent, like mkdir -p.
    for (size_t at = 1; at <= dir.size(); ++at) {
      // For logs/a/x.log the folder is logs/a, and the loop makes logs, then logs/a. Starting at 1
      // skips the slash of an absolute path.
      if (at != dir.size() && dir[at] != '/') continue;
      const std::string part = dir.substr(0, at);
      // An existing folder is accepted and keeps its mode; only folders made here get 0700.
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
        Debug("create the log folder: {}", vl::Error::FromErrno(errno, "mkdir " + part));
        return;
      }
    }
    // EEXIST is also what mkdir reports for a plain file of that name, so the result is checked to
    // be a folder.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      Debug("create the log folder: {}", vl::Error::FromErrno(ENOTDIR, "mkdir " + dir));
      return;
    }
  }
  vl::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    Debug("create the log file: {}", vl::Error::FromErrno(errno, "open " + path));
    return;
  }
  if (auto r = fd.Close(); !r) {
    Debug("close the log file: {}", vl::Error::FromErrno(r.error().Code().value(), "close " + path));
  }
  // The mode given to open applies only to a file it creates, so an existing file is tightened
  // here.
  if (::chmod(path.c_str(), 0600) != 0) {
    Debug("make the log file readable by its owner only: {}", vl::Error::FromErrno(errno, "chmod " + path));
  }
}

}  // namespace

std::string_view LevelName(Level l) {
  const auto i = static_cast<size_t>(l);
  return i < kLevelNames.size() ? kLevelNames[i] : "unknown";
}

Result<Level> ParseLevel(std::string_view name) {
  std::string low(name);
  for (char& c : low) c = lower(c);
  if (low == "warning") return Level::Warn;
  for (size_t i = 0; i < kLevelNames.size(); ++i) {
    if (low == kLevelNames[i]) return static_cast<Level>(i);
  }
  return Fail("not a valid log level: " + Quote(name));
}

void SetLevel(Level l) {
  gLevel.store(static_cast<uint8_t>(l), std::memory_order_relaxed);
}
Level GetLevel() {
  return static_cast<Level>(gLevel.load(std::memory_order_relaxed));
}

Context WithExecutionContext(const Context& parent, ExecutionContext kind) {
  return Context::WithValue(parent, std::string(kExecutionContextKey), kind);
}

void Write(Level level, const Fields& fields, const Context* ctx, std::string message,
           const std::source_location& where) {
  detail::WriteAt(level, fields, ctx, std::move(message),
                  Caller{where.file_name(), where.line(), where.function_name(), true});
}

Entry Entry::WithField(std::string key, FieldValue value) const& {
  Entry e = *this;
  e.fields_[std::move(key)] = std::move(value);
  return e;
}

// Chained calls on a temporary end up here and reuse its map instead of copying it.
Entry Entry::WithField(std::string key, FieldValue value) && {
  fields_[std::move(key)] = std::move(value);
  return std::move(*this);
}

Entry Entry::WithFields(const Fields& fields) const {
  Entry e = *this;
  for (const auto& [k, v] : fields) e.fields_[k] = v;
  return e;
}

Entry Entry::WithError(const vl::Error& err) const {
  return WithField("error", err.Message());
}

Entry Entry::WithContext(const Context& ctx) const {
  Entry e = *this;
  e.ctx_ = ctx;
  return e;
}

void Entry::ExitFatal() {
  std::_Exit(1);
}

Result<void> InitLog(std::string_view level, const std::vector<std::string>& outputs) {
  // The level is parsed before anything else, so a bad name returns with outputs, layout and level
  // as they were.
  const auto parsed = ParseLevel(level);
  if (!parsed) {
    logging::Error("invalid log level {}: {}", Quote(level), parsed.error());
    return Fail(parsed.error());
  }
  std::string layout = envnames::Get("VL_LOG_LAYOUT");
  std::vector<std::shared_ptr<Output>> writers;
  // Lines logged while the outputs are gathered still go to the old ones.
  for (const std::string& out : outputs) {
    if (out.empty()) {
      Warn("log path {} is empty", Quote(out));
    } else if (out == "syslog") {
      // Adds no writer but overrides VL_LOG_LAYOUT, whatever its place in the list.
      layout = "syslog";
    } else if (out == "console") {
      writers.push_back(logger().console);
    } else {
      // This may itself log, for example about the size limit, so it has to run before the mutex
      // is taken below.
      writers.push_back(detail::newRotatedOutput(out));
    }
  }
  {
    ProcessLogger& l = logger();
    std::lock_guard lock(l.mu);
    // No output at all: the log goes nowhere (a command whose terminal is for
    // its own texts). Outputs that were all skipped keep the ones before.
    if (outputs.empty() || !writers.empty()) l.outputs = std::move(writers);
    l.layout = layout == "json"     ? detail::Layout::JSON
               : layout == "syslog" ? detail::Layout::Syslog
                                    : detail::Layout::Text;
  }
  SetLevel(*parsed);
  detail::routeGRPCLogs();
  return {};
}

std::string FindFirstLogPath(const std::vector<std::string>& outputs) {
  for (const std::string& out : outputs) {
    if (!out.empty() && out != "syslog" && out != "console") return out;
  }
  return "";
}

// Neither level nor layout is applied here; the mutex keeps the batch from being split by entries
// of other threads, and write errors are discarded.
void WriteFormatted(std::string_view lines) {
  ProcessLogger& l = logger();
  std::lock_guard lock(l.mu);
  for (const auto& out : l.outputs) (void)out->Write(lines);
}

namespace detail {

void WriteAt(Level level, const Fields& fields, const Context* ctx, std::string message, const Caller& caller) {
  if (!Enabled(level)) return;
  Record r;
  r.level = level;
  r.message = std::move(message);
  r.fields = fields;
  r.caller = caller;
  r.ctx = ctx;
  writeRecord(r);
}

int64_t getLogMaxSize() {
  const auto value = envnames::Lookup("VL_LOG_FILE_MB");
  if (!value) return kDefaultLogMaxSizeMB;
  std::string_view text = *value;
  // from_chars takes a minus sign but no plus, so +40 is read as 40 only after this.
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t mb = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mb);
  std::string reason;
  // Digits followed by other text, as in 40x, parse without an error code and are caught by the
  // end check.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    reason = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
  } else if (mb <= 0 || mb > std::numeric_limits<int64_t>::max() / kMegabyte) {
    // Zero or a negative size cannot bound a file; a huge one would overflow.
    reason = "value out of range";
  }
  if (!reason.empty()) {
    logging::Error("log size {} is not a whole number of MB: {}", *value, reason);
    return kDefaultLogMaxSizeMB;
  }
  Info("log files rotate at {} MB", mb);
  return mb;
}

std::shared_ptr<Output> newRotatedOutput(const std::string& path) {
  // Runs before the writer is made, so that a new file starts out with mode 0600.
  makeOwnerOnly(path);
  const int64_t maxBytes = getLogMaxSize() * kMegabyte;
  RotatedRegistry& reg = rotatedRegistry();
  std::lock_guard lock(reg.mu);
  // The lookup leaves a null entry for a new path. A known path keeps its writer and only takes
  // the new limit; paths are compared as text, so two spellings of one file get two writers.
  auto& w = reg.byPath[path];
  if (w) {
    w->SetMaxBytes(maxBytes);
  } else {
    w = std::make_shared<RotatedFile>(path, RotateSettings{.maxBytes = maxBytes});
  }
  return w;
}

void SetClock(Clock* clock) {
  ProcessLogger& l = logger();
  std::lock_guard lock(l.mu);
  l.clock = clock;
}

Layout CurrentLayout() {
  ProcessLogger& l = logger();
  std::lock_guard lock(l.mu);
  return l.layout;
}

std::vector<std::string> CurrentOutputNames() {
  ProcessLogger& l = logger();
  std::lock_guard lock(l.mu);
  std::vector<std::string> names;
  for (const auto& out : l.outputs) names.emplace_back(out->Name());
  return names;
}

void Reset() {
  ProcessLogger& l = logger();
  {
    std::lock_guard lock(l.mu);
    // Rotated writers stay in their registry, so a later InitLog with the same path gets the same
    // writer back.
    l.outputs = {l.console};
    l.layout = Layout::Text;
    l.clock = nullptr;
  }
  SetLevel(Level::Info);
}

}  // namespace detail
}  // namespace vl::logging
