/*
 * Keeps named states in memory and saves them as one JSON object in a file, from which they can be
 * read back and undone. A change marks its name in dirty_ and raises changes_; a save encodes the
 * whole map under mu_ and hands the bytes to the Writer, which writes them on the blocking pool
 * without that lock. PersistState waits for the report, while the task made by Start saves
 * periodically from a strand. After a successful write, settle drops the marks unless something
 * has changed since. Types must be registered before their entries can be decoded.
 */
#include "agent/cleanupstate/cleanupstate.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/core/executor.h"
#include "platform/core/fd.h"
#include "platform/core/text.h"
#include "platform/fsio/fsio.h"
#include "platform/logging/logging.h"

namespace vl::cleanupstate {

// What a write's requesters learn: the change count of the snapshot that was
// written, or why it was not. A caller of PersistState waits for it; the save
// task is told through `then` (on the writer's thread).
struct Manager::Outcome {
  // Guards result only. The function in then is set before the outcome reaches the writer, and is
  // called without the lock.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<uint64_t>> result;
  std::function<void(const Result<uint64_t>&)> then;

  void Set(const Result<uint64_t>& r) {
    {
      std::lock_guard l(mu);
      result.emplace(r);
    }
    cv.notify_all();
    if (then) then(r);
  }
  // The result, or nothing when `ctx` ended first.
  std::optional<Result<uint64_t>> Wait(const Context& ctx) {
    // The callback takes mu for a moment so that its wake-up cannot fall between the waiter's test
    // of the condition and its sleep, where it would be lost. It is registered before mu is taken
    // below, because it locks mu itself.
    auto reg = ctx.OnDone([this] {
      { std::lock_guard l(mu); }
      cv.notify_all();
    });
    std::unique_lock l(mu);
    cv.wait(l, [&] { return result.has_value() || ctx.Done(); });
    // A result that is there wins even if ctx has ended as well.
    return result;
  }
};

// The store's writes: one job at a time on the blocking pool, taking the
// snapshots in the order they were taken; a write in flight plus at most one
// pending snapshot. Shared with that job, which may outlive the store when a
// write outlives its time limit.
struct Manager::Writer {
  struct Snapshot {
    uint64_t changes = 0;  // the store's change count when it was taken
    std::string bytes;
    Context ctx;  // the time limit of its write
    std::vector<std::shared_ptr<Outcome>> waiters;
  };

  Writer(std::string p, WriteFunc w, BlockingPool& bp) : path(std::move(p)), write(std::move(w)), pool(bp) {}

  // A newer snapshot replaces the pending one; the callers of that one then
  // wait for the newer write, which holds their changes too.
  static void Submit(const std::shared_ptr<Writer>& self, Snapshot snap) {
    // Held across the post, so no other Submit can rely on busy while the pool may still refuse
    // the job.
    std::unique_lock l(self->mu);
    if (self->pending) {
      // Each snapshot holds the full map, so the newer one covers the older. If count 4 is pending
      // and count 6 arrives, the waiters of 4 are told 6.
      auto& older = self->pending->waiters;
      snap.waiters.insert(snap.waiters.end(), older.begin(), older.end());
    }
    self->pending.emplace(std::move(snap));
    // The job looks for a pending snapshot under mu before it clears busy, so it will find this
    // one without a second post.
    if (self->busy) return;
    self->busy = true;
    // The job's copy of self keeps the writer alive until run returns.
    if (self->pool.TryPost([self] { self->run(); })) return;
    self->busy = false;
    // With no job there is nothing to pick the snapshot up, so it is withdrawn and its waiters are
    // told, after mu is released.
    Snapshot refused = std::move(*self->pending);
    self->pending.reset();
    l.unlock();
    for (const auto& w : refused.waiters) w->Set(Fail(ErrPoolFull));
  }

  void run() {
    for (;;) {
      std::optional<Snapshot> snap;
      {
        std::lock_guard l(mu);
        // Finding nothing pending and clearing busy happen under one lock; otherwise a Submit in
        // between could leave a snapshot that no job takes.
        if (!pending) {
          busy = false;
          return;
        }
        snap.swap(pending);
      }
      // Success is reported as the snapshot's change count, which settle later compares with
      // changes_.
      Result<uint64_t> r = snap->changes;
      // A snapshot can wait behind a slow write until its own limit has passed; it is then
      // reported as failed and not written.
      if (auto err = snap->ctx.Err()) {
        r = Fail(*err);
      } else if (auto w = write(snap->ctx, path, snap->bytes); !w) {
        r = Fail(w.error());
      }
      for (const auto& o : snap->waiters) o->Set(r);
    }
  }

  const std::string path;
  const WriteFunc write;
  BlockingPool& pool;
  std::mutex mu;
  bool busy = false;  // a job is posted or running
  // Whenever mu is free, a pending snapshot implies busy.
  std::optional<Snapshot> pending;
};

// The save task of one Start: its timer, ticks and the handling of a write's
// report live on the strand; the lock guards only whether a write is in
// flight (the report comes on the writer's thread, and touches nothing but
// this task there).
struct Manager::SaveTask {
  explicit SaveTask(Executor& ex) : strand(ex) {}
  Strand strand;
  Context ctx = Context::Background();  // ended by Stop; bounds the write in flight
  CancelFunc cancel;
  Timer timer;  // strand only

  std::mutex mu;
  std::condition_variable cv;
  // True from just before a tick submits until its report or its own reset; Stop waits for it to
  // become false.
  bool writing = false;
};

namespace {

constexpr std::string_view kNull = "null";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Validates JSON text without building it, keeping the parser's message.
struct Validator {
  std::string error;
  using json = nlohmann::json;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  // Returning false ends the parse; the other callbacks return true so that it goes on.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return false;
  }
};

Result<void> validateJSON(std::string_view text) {
  Validator v;
  bool ok = false;
  try {
    // The parser also refuses anything after the first value, so "{} x" fails.
    ok = nlohmann::json::sax_parse(text, &v);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (!ok) return Fail(v.error.empty() ? std::string("invalid JSON") : v.error);
  return {};
}

// The JSON text without the white space outside strings.
std::string compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      out.push_back(c);
      // An escape is copied as a pair, so the quote in \" does not end the string.
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      out.push_back(c);
    } else if (!isSpace(c)) {
      out.push_back(c);
    }
  }
  return out;
}

// Splits already validated JSON text that holds an object into its members,
// each value as raw text. Iterative: nesting depth costs nothing.
class MemberScanner {
 public:
  explicit MemberScanner(std::string_view t) : t_(t) {}

  Result<std::map<std::string, std::string>> Scan() {
    std::map<std::string, std::string> out;
    // The JSON parser skips a UTF-8 byte order mark, so text that passed validation may still
    // begin with one.
    if (t_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    skipSpace();
    if (!consume('{')) return Fail("not a JSON object");
    skipSpace();
    if (consume('}')) return out;
    for (;;) {
      skipSpace();
      const size_t keyStart = pos_;
      skipString();
      const std::string key = nlohmann::json::parse(t_.substr(keyStart, pos_ - keyStart)).get<std::string>();
      skipSpace();
      if (!consume(':')) return Fail("malformed object");
      skipSpace();
      const size_t valueStart = pos_;
      skipValue();
      // The value stays text, so numbers keep their exact digits: [1, 2] is stored as [1,2]. If a
      // key occurs twice, the last value stays.
      out[key] = compact(t_.substr(valueStart, pos_ - valueStart));
      skipSpace();
      if (consume('}')) return out;
      if (!consume(',')) return Fail("malformed object");
    }
  }

 private:
  void skipSpace() {
    while (pos_ < t_.size() && isSpace(t_[pos_])) ++pos_;
  }
  bool consume(char c) {
    if (pos_ < t_.size() && t_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // From an opening quote to just past the closing one.
  void skipString() {
    // The loop below steps over a backslash together with the character after it, so the inner
    // quote of "a\"b" does not end the string.
    ++pos_;
    while (pos_ < t_.size() && t_[pos_] != '"') pos_ += t_[pos_] == '\\' ? 2 : 1;
    ++pos_;
  }
  void skipValue() {
    if (pos_ >= t_.size()) return;
    const char c = t_[pos_];
    if (c == '"') {
      skipString();
      return;
    }
    if (c == '{' || c == '[') {
      // Both kinds of bracket share one counter, which is enough because validation has already
      // matched them. For {"a":[1,"}"]} the depth goes 1, 2, 1, 0; the brace inside the string is
      // skipped and not counted.
      size_t depth = 0;
      while (pos_ < t_.size()) {
        const char d = t_[pos_];
        if (d == '"') {
          skipString();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        ++pos_;
        if (depth == 0) return;
      }
      return;
    }
    while (pos_ < t_.size() && !isSpace(t_[pos_]) && t_[pos_] != ',' && t_[pos_] != '}' && t_[pos_] != ']') ++pos_;
  }

  std::string_view t_;
  size_t pos_ = 0;
};

}  // namespace

// Without a write function the restricted-permission file write is used, and without an executor
// the shared worker pool. Members are initialised in declaration order, so filePath_ has to be
// declared before writer_, which copies it.
Manager::Manager(std::string filePath, Clock& clock, Timings timings, WriteFunc write, Executor* executor)
    : filePath_(std::move(filePath)),
      clock_(clock),
      timings_(timings),
      writer_(std::make_shared<Writer>(filePath_,
                                       write ? std::move(write) : WriteFunc(fsio::WriteBytesWithRestrictedPermission),
                                       BlockingPool::Shared())),
      executor_(executor != nullptr ? *executor : static_cast<Executor&>(WorkerPool::Shared())) {}

// The save task's callbacks hold a plain this, so the task has to be stopped before the members
// go. The wait for a write in flight has no time limit here.
Manager::~Manager() {
  (void)Stop(Context::Background());
}

// Registering a name again replaces its factory and drops the state held under it. A name without
// a state is written as null.
void Manager::registerType(const std::string& name, Factory factory) {
  std::lock_guard lock(mu_);
  stateTypes_[name] = std::move(factory);
  states_[name] = nullptr;
}

// Null means either an unknown name or a known name without a state.
StatePtr Manager::GetState(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(std::string(name));
  return it == states_.end() ? nullptr : it->second;
}

// The state must not be null, as its name is read first. Only the memory changes here; the file
// follows with the next save.
Result<void> Manager::UpdateState(StatePtr state) {
  std::lock_guard lock(mu_);
  const std::string name = state->Name();
  if (!states_.contains(name)) return Fail(fmt::format("unknown state type {}", name));
  states_[name] = std::move(state);
  markChanged(name);
  return {};
}

Result<void> Manager::DeleteState(const State& state) {
  std::lock_guard lock(mu_);
  const std::string name = state.Name();
  if (!states_.contains(name)) return Fail(fmt::format("unknown state type {}", name));
  // The name stays in the map with no state, so the next save writes null over the old entry and a
  // later UpdateState still finds the name.
  states_[name] = nullptr;
  markChanged(name);
  return {};
}

// An empty optional means that there is no file, while a file holding null gives an empty map. The
// members come back as raw text, so types that are not registered can be read too.
Result<Manager::Entries> Manager::readEntries(bool moveCorrupt) const {
  Fd fd(::open(filePath_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) {
      logging::Debug("no cleanup state file yet");
      return Entries{};
    }
    return Fail(Wrap("open cleanup file", Error::FromErrno(errno, "open " + filePath_)));
  }
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap("open cleanup file", Error::FromErrno(errno, "read " + filePath_)));
    }
    content.append(buf, static_cast<size_t>(n));
  }
  fd.Reset();

  auto decoded = [&]() -> Result<std::map<std::string, std::string>> {
    if (auto v = validateJSON(content); !v) return Fail(v.error());
    if (compact(content) == kNull) return std::map<std::string, std::string>{};
    try {
      return MemberScanner(content).Scan();
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }();
  if (!decoded) {
    if (moveCorrupt) moveCorruptFile();
    return Fail(Wrap("decode cleanup file", decoded.error()));
  }
  return Entries(std::move(*decoded));
}

// Renames the file, for example state.json to state.json.corrupted.<nanoseconds>, so a later read
// finds no file. If the rename fails, that is only logged, and the caller still returns its decode
// error.
void Manager::moveCorruptFile() const {
  logging::Warn("cleanup state file is unreadable, saving a copy");
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.WallNow().time_since_epoch()).count();
  const std::string target = fmt::format("{}.corrupted.{}", filePath_, ns);
  if (std::rename(filePath_.c_str(), target.c_str()) != 0) {
    logging::Error("cannot save copy of unreadable cleanup state: {}", Error::FromErrno(errno, "rename"));
    return;
  }
  logging::Info("unreadable cleanup state saved to {}", target);
}

// Callers hold mu_. A raw null gives a null state without an error, but an unregistered name fails
// even when its value is null.
Result<StatePtr> Manager::decodeEntry(const std::string& name, const std::string& raw) const {
  auto it = stateTypes_.find(name);
  if (it == stateTypes_.end()) return Fail(fmt::format("unknown state type {}", name));
  if (raw == kNull) return StatePtr{};
  StatePtr state = it->second();
  Result<void> r;
  try {
    r = state->UnmarshalJSON(raw);
  } catch (const std::exception& e) {
    r = Fail(e.what());
  }
  if (!r) return Fail(Error::Wrapping(fmt::format("decode entry {}: {}", name, r.error().Message()), r.error()));
  return state;
}

// Returns true when a cleanup ran and succeeded, false when there was nothing to undo, and an
// error when decoding or the cleanup failed. Callers hold mu_, also while Cleanup runs.
Result<bool> Manager::cleanEntry(const std::string& name, const std::string& raw) {
  if (!stateTypes_.contains(name)) {
    // Without a factory the entry cannot be decoded, so its text is kept for the next save to
    // write back.
    states_[name] = std::make_shared<RawState>(raw);
    return false;
  }
  auto decoded = decodeEntry(name, raw);
  if (!decoded) return Fail(decoded.error());
  StatePtr state = *decoded;
  if (!state) return false;
  auto cleanable = std::dynamic_pointer_cast<CleanableState>(state);
  if (!cleanable) {
    states_[name] = state;
    return false;
  }
  logging::Info("running cleanup for {}", name);
  if (auto r = cleanable->Cleanup(); !r) {
    // Kept, so that the next save writes the state again and the cleanup can be tried another
    // time.
    states_[name] = state;
    return Fail(Wrap("undo state", r.error()));
  }
  states_[name] = nullptr;
  markChanged(name);
  return true;
}

// A save writes the whole map, so file entries that were never loaded would be lost from the file.
// They are taken over as raw text here; a state already in memory takes precedence over the file's
// text.
void Manager::keepEntries(const std::map<std::string, std::string>& entries, const std::string& except) {
  for (const auto& [name, raw] : entries) {
    if (name == except) continue;
    auto it = states_.find(name);
    if (it == states_.end() || !it->second) states_[name] = std::make_shared<RawState>(raw);
  }
}

// One failing entry does not stop the others: its error is gathered and the loop goes on. The file
// itself is not rewritten here; the successful entries are only marked for the next save.
Manager::CleanupResult Manager::PerformCleanup() {
  std::lock_guard lock(mu_);
  auto entries = readEntries(/*moveCorrupt=*/true);
  if (!entries) return {0, Wrap("load cleanup file", entries.error())};
  if (!*entries) return {};
  int undone = 0;
  std::vector<Error> errs;
  for (const auto& [name, raw] : **entries) {
    auto r = cleanEntry(name, raw);
    if (!r) {
      errs.push_back(Wrap(name, r.error()));
    } else if (*r) {
      ++undone;
    }
  }
  return {undone, FormatErrorOrNil(errs)};
}

Result<void> Manager::CleanupStateByName(const std::string& name) {
  std::lock_guard lock(mu_);
  if (!stateTypes_.contains(name)) return Fail(fmt::format("unknown state type {}", name));
  auto entries = readEntries(/*moveCorrupt=*/false);
  if (!entries) return Fail(entries.error());
  if (!*entries) return {};
  auto it = (*entries)->find(name);
  if (it == (*entries)->end()) return {};
  // Has to come before the cleanup, whose success marks a change and so leads to a rewrite of the
  // whole file.
  keepEntries(**entries, name);
  if (auto r = cleanEntry(name, it->second); !r) return Fail(Wrap(name, r.error()));
  return {};
}

// Works for names without a registered type. A missing file counts as success, but a file without
// this name is an error.
Result<void> Manager::DeleteStateByName(const std::string& name) {
  std::lock_guard lock(mu_);
  auto entries = readEntries(/*moveCorrupt=*/false);
  if (!entries) return Fail(Wrap("load cleanup file", entries.error()));
  if (!*entries) return {};
  if (!(*entries)->contains(name)) return Fail(fmt::format("no stored state named {}", name));
  keepEntries(**entries, name);
  states_[name] = nullptr;
  markChanged(name);
  return {};
}

// Returns the number of entries in the file, including those already null. States that exist only
// in memory are left alone.
Result<int> Manager::DeleteAllStates() {
  std::lock_guard lock(mu_);
  auto entries = readEntries(/*moveCorrupt=*/false);
  if (!entries) return Fail(Wrap("load cleanup file", entries.error()));
  if (!*entries) return 0;
  for (const auto& [name, raw] : **entries) {
    states_[name] = nullptr;
    markChanged(name);
  }
  return static_cast<int>((*entries)->size());
}

// Reads the file without taking mu_, since it does not touch the states in memory; unsaved changes
// do not show.
Result<std::vector<std::string>> Manager::GetSavedStateNames() const {
  auto entries = readEntries(/*moveCorrupt=*/false);
  if (!entries) return Fail(Wrap("load cleanup file", entries.error()));
  std::vector<std::string> names;
  if (!*entries) return names;
  for (const auto& [name, raw] : **entries) {
    if (!raw.empty() && raw != kNull) names.push_back(name);
  }
  return names;
}

// Replaces the state in memory with the one from the file, or with null if the entry is null.
// Nothing is marked as changed. With no file or no entry, the memory stays as it is.
Result<void> Manager::LoadState(const State& state) {
  std::lock_guard lock(mu_);
  const std::string name = state.Name();
  auto entries = readEntries(/*moveCorrupt=*/false);
  if (!entries) return Fail(entries.error());
  if (!*entries) return {};
  auto it = (*entries)->find(name);
  if (it == (*entries)->end()) return {};
  auto decoded = decodeEntry(name, it->second);
  if (!decoded) return Fail(decoded.error());
  if (*decoded) logging::Debug("read cleanup state {}", name);
  states_[name] = *decoded;
  return {};
}

// Builds one object from all known names, such as {"a":null,"b":{"x":1}}. Callers hold mu_. An
// error from any state ends the encoding, so no partial snapshot is submitted.
Result<std::string> Manager::encodeStates() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, state] : states_) {
    std::string value(kNull);
    if (state) {
      Result<std::string> json;
      try {
        json = state->MarshalJSON();
      } catch (const std::exception& e) {
        return Fail(fmt::format("encoder panicked: {}", e.what()));
      } catch (...) {
        return Fail("encoder panicked: unknown exception");
      }
      if (!json) return Fail(json.error());
      // The values are joined as text, so a single malformed one would make the whole file
      // undecodable.
      if (auto v = validateJSON(*json); !v) return Fail(Wrap(fmt::format("state {}", name), v.error()));
      value = compact(*json);
    }
    if (!first) out.push_back(',');
    first = false;
    out += nlohmann::json(name).dump();
    out.push_back(':');
    out += value;
  }
  out.push_back('}');
  return out;
}

// The count rises even if the name is already marked. That is how settle notices a second change
// to the same state.
void Manager::markChanged(const std::string& name) {
  dirty_.insert(name);
  ++changes_;
}

// Returns false when nothing has changed, and an error when encoding fails. In both cases the
// outcome was not handed over and will never be set, so the caller must not wait for it.
Result<bool> Manager::submitChanges(const Context& writeCtx, const std::shared_ptr<Outcome>& outcome,
                                    std::string& names) {
  std::lock_guard lock(mu_);
  if (dirty_.empty()) return false;
  auto bytes = encodeStates();
  if (!bytes) return Fail(Wrap("encode cleanup file", bytes.error()));
  names = fmt::format("{}", fmt::join(dirty_, " "));
  // Handed over under the lock, so snapshots reach the writer in the order
  // they were taken; the write itself runs without it.
  Writer::Submit(writer_, Writer::Snapshot{changes_, std::move(*bytes), writeCtx, {outcome}});
  return true;
}

// If the snapshot was taken at count 5 and a change has since made it 6, settle(5) keeps all marks
// and the next save writes again.
void Manager::settle(uint64_t written) {
  std::lock_guard lock(mu_);
  // Changes made after the written snapshot stay marked for the next write.
  if (changes_ == written) dirty_.clear();
}

Result<void> Manager::PersistState(const Context& ctx) {
  auto limited = Context::WithTimeout(ctx, clock_, timings_.writeLimit);
  auto outcome = std::make_shared<Outcome>();
  std::string names;
  auto submitted = submitChanges(limited.ctx, outcome, names);
  // Nothing to save counts as success, without touching the file.
  if (!submitted || !*submitted) {
    limited.cancel();
    if (!submitted) return Fail(submitted.error());
    return {};
  }
  const MonoTime start = clock_.Now();
  std::optional<Result<uint64_t>> written = outcome->Wait(limited.ctx);
  limited.cancel();
  // The marks stay when the wait ends without a result, so a later save includes these changes
  // again.
  if (!written) return Fail(limited.ctx.Err().value_or(ErrDeadlineExceeded));
  if (!*written) return Fail(written->error());
  // The count may be higher than the one submitted, if a newer snapshot took over this caller
  // before its write began.
  settle(**written);
  logging::Debug("wrote cleanup states [{}] in {}", names, FormatDuration(clock_.Now() - start));
  return {};
}

// Does nothing while a task exists; after Stop a new one can be started. The first save comes one
// full savePeriod later.
void Manager::Start() {
  std::lock_guard l(loopMu_);
  if (task_) return;
  auto task = std::make_shared<SaveTask>(executor_);
  auto made = Context::WithCancel(Context::Background());
  task->ctx = made.ctx;
  task->cancel = made.cancel;
  // Armed through the strand because the timer may only be touched there.
  task->strand.Post([this, task] { arm(task); });
  task_ = std::move(task);
}

// Sets a one-shot timer. The next one is set only after the report of the current write, so the
// task never has two saves of its own in progress, and a slow write delays the next tick.
void Manager::arm(const std::shared_ptr<SaveTask>& task) {
  task->timer = clock_.PostAfter(timings_.savePeriod, task->strand, [this, task] { tick(task); });
}

void Manager::tick(const std::shared_ptr<SaveTask>& task) {
  // After Stop has cancelled the task, the tick returns without arming another.
  if (task->ctx.Done()) return;
  auto limited = Context::WithTimeout(task->ctx, clock_, timings_.writeLimit);
  auto outcome = std::make_shared<Outcome>();
  // The write's report, on the writer's thread: the marks are settled and the
  // next tick armed on the strand (a closed strand drops both: the marks then
  // stay for the next write, which writes the same again).
  outcome->then = [this, task, cancel = limited.cancel](const Result<uint64_t>& r) {
    cancel();
    task->strand.Post([this, task, r] {
      if (r) {
        settle(*r);
      } else {
        logging::Error("cannot write cleanup state: {}", r.error());
      }
      arm(task);
    });
    // Cleared after the post above, so once Stop sees no write in flight, the follow-up has
    // already been handed to the strand.
    std::lock_guard l(task->mu);
    task->writing = false;
    task->cv.notify_all();
  };
  {
    // Set before submitting, because the report can come before submitChanges returns: at once on
    // this thread if the pool refuses the job. Setting it afterwards would overwrite the report's
    // false and leave Stop waiting.
    std::lock_guard l(task->mu);
    task->writing = true;
  }
  std::string names;
  auto submitted = submitChanges(limited.ctx, outcome, names);
  // From here on the report does the rest, including arming the next tick.
  if (submitted && *submitted) return;
  if (!submitted) logging::Error("cannot write cleanup state: {}", submitted.error());
  // The outcome never reached the writer, so no report will come. The tick itself ends the time
  // limit, clears writing and arms the next tick.
  outcome->then = nullptr;
  limited.cancel();
  {
    std::lock_guard l(task->mu);
    task->writing = false;
    task->cv.notify_all();
  }
  arm(task);
}

// Ends the periodic saving without a final save; changes still marked need a PersistState. Without
// a running task it returns success at once.
Result<void> Manager::Stop(const Context& ctx) {
  std::shared_ptr<SaveTask> task;
  {
    std::lock_guard l(loopMu_);
    task = task_;
  }
  if (!task) return {};
  // Ends the context of a write in flight too, as its time limit derives from this one.
  task->cancel();
  bool finished = false;
  {
    // The brief lock serves the same purpose as in Outcome::Wait: the wake-up cannot slip in
    // between the test and the sleep.
    auto reg = ctx.OnDone([&task] {
      { std::lock_guard l(task->mu); }
      task->cv.notify_all();
    });
    std::unique_lock l(task->mu);
    task->cv.wait(l, [&] { return !task->writing || ctx.Done(); });
    finished = !task->writing;
  }
  // No tick runs after the strand is closed, so its timer is ours to stop.
  task->strand.Close();
  task->timer.Stop();
  {
    std::lock_guard l(loopMu_);
    // Another Stop and a Start may have put a new task here during the wait; that one must stay.
    if (task_ == task) task_.reset();
  }
  // The task is shut down in this case as well; the error only says that ctx ended before the
  // write had reported.
  if (!finished) return Fail(ctx.Err().value_or(ErrCanceled));
  return {};
}

}  // namespace vl::cleanupstate
