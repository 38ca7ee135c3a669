// The crash-recovery store: host changes still to be undone (DNS settings,
// system routes, ...) by state kind, kept in one compact JSON file that a
// save task writes whenever something changed. At start-up the agent reads
// the file, asks each recorded state to undo itself and writes back what was
// not undone. Kinds this run does not know are kept as they were found.
//
// Thread-safe. One lock guards the states. PersistState takes its snapshot
// under it and waits for the write without it (at most Timings::writeLimit).
// Writes run on the shared BlockingPool, one at a time per store and in the
// order of their snapshots, so an older snapshot whose write outlived its
// time limit can never replace a newer file. Newest snapshot wins: besides
// the write in flight at most one snapshot waits, and a newer one replaces it
// (its callers get the newer write's result). A full pool fails the write
// with ErrPoolFull; the changes stay marked.
//
// The save task is a timer, not a thread: every savePeriod after the last
// save ended, a tick on the task's strand hands the marked changes to the
// writer and re-arms when the write reports back. Stop cancels the timer and
// the write in flight, and waits for that write (bounded by its context)
// outside every lock of the store. Lock order: the store's lock, then the
// save task's (a write the pool refuses reports at once).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"

namespace vl::cleanupstate {

// A record of host changes of one kind, encoding itself as JSON.
class State {
 public:
  virtual ~State() = default;
  // The kind name ("dns_state").
  virtual std::string Name() const = 0;
  virtual Result<std::string> MarshalJSON() const = 0;
  virtual Result<void> UnmarshalJSON(std::string_view json) = 0;
};
using StatePtr = std::shared_ptr<State>;

// A state that can undo the host changes it describes.
class CleanableState : public State {
 public:
  virtual Result<void> Cleanup() = 0;
};

// The raw JSON of an entry that is written back unread. Its name is empty.
class RawState final : public State {
 public:
  explicit RawState(std::string json) : json_(std::move(json)) {}
  std::string Name() const override { return {}; }
  Result<std::string> MarshalJSON() const override { return json_; }
  Result<void> UnmarshalJSON(std::string_view json) override {
    json_ = std::string(json);
    return {};
  }

 private:
  std::string json_;
};

struct Timings {
  Duration savePeriod = std::chrono::seconds(10);
  Duration writeLimit = std::chrono::seconds(5);
};

// Replaces `path` with `bytes` (atomically, in a restricted folder), giving up
// at its next check of `ctx` once that has ended.
using WriteFunc = std::function<Result<void>(const Context& ctx, const std::string& path, std::string_view bytes)>;

class Manager {
 public:
  // Nothing is read and no task is started. `write` defaults to the
  // restricted atomic file write. The save task's ticks run on a strand over
  // `executor` (the shared pool when null).
  explicit Manager(std::string filePath, Clock& clock = SystemClock::Get(), Timings timings = {},
                   WriteFunc write = nullptr, Executor* executor = nullptr);
  // Stops the save task; makes no final write.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  using Factory = std::function<StatePtr()>;

  // Records the kind of `state` with a factory for its entries (by default a
  // new T) and sets the kind's current state to nothing. Must come before the
  // kind is used in any other way.
  template <typename T>
  void RegisterState(const std::shared_ptr<T>& state, Factory factory = nullptr) {
    if (!factory) factory = [] { return std::make_shared<T>(); };
    registerType(state->Name(), std::move(factory));
  }

  // The current state of the kind, or null.
  StatePtr GetState(std::string_view name) const;
  StatePtr GetState(const State& state) const { return GetState(state.Name()); }
  // Makes `state` the current state of its kind and marks the kind changed.
  Result<void> UpdateState(StatePtr state);
  // Sets the kind's state to nothing and marks it changed.
  Result<void> DeleteState(const State& state);
  // Reads the kind's entry from the file into a new record (not marked changed).
  Result<void> LoadState(const State& state);
  // Writes the file when anything is marked changed; on failure the marks stay.
  Result<void> PersistState(const Context& ctx);

  // Starts the save task (a write savePeriod after the last one ended, when
  // anything changed); returns at once.
  void Start();
  // Ends the save task at once: its timer is cancelled and the write in
  // flight told to give up; waits for that write to return until `ctx` ends.
  Result<void> Stop(const Context& ctx);

  struct CleanupResult {
    int value = 0;  // the number of states undone
    std::optional<Error> err;
  };
  // Reads the file (moving an unreadable one aside) and undoes every state.
  CleanupResult PerformCleanup();
  Result<void> CleanupStateByName(const std::string& name);
  // Forgets one recorded state without undoing it.
  Result<void> DeleteStateByName(const std::string& name);
  // Forgets every recorded state; answers the number of entries in the file.
  Result<int> DeleteAllStates();
  // The names of the file's entries that hold a state, in no fixed order.
  Result<std::vector<std::string>> GetSavedStateNames() const;

 private:
  // File entries: name -> compact raw JSON. nullopt: no file.
  using Entries = std::optional<std::map<std::string, std::string>>;
  struct Outcome;
  struct Writer;
  struct SaveTask;

  void registerType(const std::string& name, Factory factory);
  Result<Entries> readEntries(bool moveCorrupt) const;
  void moveCorruptFile() const;
  Result<StatePtr> decodeEntry(const std::string& name, const std::string& raw) const;
  Result<bool> cleanEntry(const std::string& name, const std::string& raw);
  void keepEntries(const std::map<std::string, std::string>& entries, const std::string& except);
  Result<std::string> encodeStates() const;
  void markChanged(const std::string& name);
  // Hands a snapshot of the marked changes to the writer, which reports to
  // `outcome`; false when nothing is marked. `names` gets the marked kinds.
  Result<bool> submitChanges(const Context& writeCtx, const std::shared_ptr<Outcome>& outcome, std::string& names);
  // Clears the marks when nothing changed after the snapshot `written`.
  void settle(uint64_t written);
  void arm(const std::shared_ptr<SaveTask>& task);
  void tick(const std::shared_ptr<SaveTask>& task);

  // Declared in dependency order.
  const std::string filePath_;
  Clock& clock_;
  const Timings timings_;
  const std::shared_ptr<Writer> writer_;
  Executor& executor_;

  mutable std::mutex mu_;  // the store's lock
  std::map<std::string, StatePtr> states_;
  std::map<std::string, Factory> stateTypes_;
  std::set<std::string> dirty_;
  uint64_t changes_ = 0;  // marks made so far

  std::mutex loopMu_;  // guards task_ only; never held across a wait
  std::shared_ptr<SaveTask> task_;
};

}  // namespace vl::cleanupstate
