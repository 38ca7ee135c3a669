// Reference counting of host resources keyed by value (in the agent: a
// network prefix), for resources the host keeps one copy of, such as a system
// route or an allowed address. The add callback runs on the first reference
// to a key, the remove callback when the last one goes; references can be
// recorded under a group id and released together, and the tables can be
// saved as JSON and loaded at the next start to remove what a crashed run
// left behind.
//
// Thread-safe. An operation decides under the counter's short lock (counts,
// groups, the call-outs it needs) and queues its add and remove calls; the
// calls run after the lock is released, in the order decided, one at a time,
// by whichever caller finds nobody running them (it runs what others queue
// meanwhile too). So no lock is held across a call-out, a call-out may call
// back into the counter (its own calls then run right after it), and two
// threads' changes to one key reach the host in the order they were decided.
// A caller that ran its own calls gets their outcome; one whose calls ran on
// another caller's turn (or on its own call-out's, re-entering) gets the
// decided count at once, and a failure of those calls is logged. Either way
// a failed or declined add leaves the key uncounted, and a failed remove
// keeps the resource counted once.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/netaddr.h"
#include "platform/logging/logging.h"

namespace vl::hostnet::refcount {

// Answered by an add callback to decline a resource without failing: the key
// is then not counted at all.
inline const Error ErrIgnore = Error::Sentinel("ignore");

// The input or output type of a counter that has none; its JSON form is {}.
struct NoValue {
  friend bool operator==(NoValue, NoValue) { return true; }
};

template <typename O>
struct Ref {
  int64_t Count = 0;
  O Out{};
};

// Text form of a key in the saved form; specialise for other key types.
template <typename K>
struct KeyCodec;
template <>
struct KeyCodec<Prefix> {
  static std::string Text(const Prefix& p) { return p.String(); }
  static Result<Prefix> Parse(std::string_view s) { return Prefix::Parse(s); }
};

// JSON form of an output in the saved form; specialise for other outputs.
template <typename O>
struct OutCodec;
template <>
struct OutCodec<NoValue> {
  static nlohmann::ordered_json ToJSON(const NoValue&) { return nlohmann::ordered_json::object(); }
  static Result<NoValue> FromJSON(const nlohmann::ordered_json&) { return NoValue{}; }
};
template <>
struct OutCodec<std::string> {
  static nlohmann::ordered_json ToJSON(const std::string& s) { return s; }
  static Result<std::string> FromJSON(const nlohmann::ordered_json& j) {
    if (j.is_null()) return std::string();
    if (!j.is_string()) return Fail("output is not a string");
    return j.get<std::string>();
  }
};

namespace detail {

template <typename T>
std::string Describe(const T& v) {
  if constexpr (fmt::is_formattable<T>::value) {
    return fmt::format("{}", v);
  } else if constexpr (requires { OutCodec<T>::ToJSON(v); }) {
    return OutCodec<T>::ToJSON(v).dump();
  } else {
    return "{}";
  }
}

inline Result<void> Gathered(const std::vector<Error>& errs) {
  if (auto err = FormatErrorOrNil(errs)) return Fail(*err);
  return {};
}

// "vl::routing::Manager::addRoute" from a full function signature.
std::string CallerName(const std::source_location& loc);

}  // namespace detail

// Calls decided under an owner's lock and made after it is released: they
// run one at a time, in the order queued, on the thread of whichever caller
// finds none running. That caller runs what others queue meanwhile too, and
// a call that queues more from inside has them run right after it, so a
// call may re-enter its owner without waiting on anything. Thread-safe; its
// lock is a leaf (held only to queue and take calls, never across one).
class CallQueue {
 public:
  // One caller's share: whether it runs the queue (known once it has queued
  // a call).
  class Turn {
   public:
    bool Mine() const { return mine_; }

   private:
    friend class CallQueue;
    bool queued_ = false;
    bool mine_ = false;
  };

  // Queues `fn`; call it under the lock that decided the call, so calls run
  // in the order decided. `fn` learns whether the caller that queued it runs
  // it (and so sees what it did); when not, it reports failures itself.
  void Push(Turn& turn, std::function<void(bool byQueuer)> fn);
  // Without the owner's lock: when the turn is the caller's, runs the calls
  // until none is left.
  void Run(Turn& turn);
  // Queues `op` and runs it (Push and Run, for a call decided inside it):
  // its result when this caller ran the queue, else success at once, a
  // failure being logged then, after `what`.
  Result<void> Serial(std::function<Result<void>()> op, std::string what);

 private:
  struct Call {
    std::function<void(bool)> fn;
    bool byQueuer = false;
  };
  std::mutex mu_;
  std::deque<Call> calls_;
  bool running_ = false;
};

template <typename K, typename I, typename O>
class Counter {
 public:
  using AddFunc = std::function<Result<O>(const K& key, const I& in)>;
  using RemoveFunc = std::function<Result<void>(const K& key, const O& out)>;
  using Loc = std::source_location;

  Counter(AddFunc add, RemoveFunc remove) : add_(std::move(add)), remove_(std::move(remove)) {}
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  // Adds one reference; the add callback runs only for the first. A declined
  // key (ErrIgnore) gives count 0 and no error.
  Result<Ref<O>> Increment(const K& key, const I& in, Loc loc = Loc::current()) {
    Turn turn;
    Ref<O> ref;
    Outcome* own = nullptr;
    {
      std::lock_guard lock(mu_);
      own = acquire(key, in, loc, turn, ref, nullptr);
    }
    calls_.Run(turn.q);
    if (!turn.q.Mine()) own = nullptr;
    return settleAdd(ref, own);
  }

  // Adds one reference and records the key under `id`. A declined key is not
  // recorded: releasing the group must never drop a reference it never took.
  Result<Ref<O>> IncrementWithID(const std::string& id, const K& key, const I& in, Loc loc = Loc::current()) {
    Turn turn;
    Ref<O> ref;
    Outcome* own = nullptr;
    {
      std::lock_guard lock(mu_);
      own = acquire(key, in, loc, turn, ref, &id);
      groups_[id].push_back(key);
    }
    calls_.Run(turn.q);
    if (!turn.q.Mine()) own = nullptr;
    auto r = settleAdd(ref, own);
    if (!r) return Fail(Wrap("with ID", r.error()));
    return r;
  }

  // Drops one reference; the remove callback runs for the last. Groups are
  // not touched.
  Result<Ref<O>> Decrement(const K& key, Loc loc = Loc::current()) {
    Turn turn;
    Ref<O> ref;
    Outcome* own = nullptr;
    {
      std::lock_guard lock(mu_);
      own = release(key, loc, turn, ref, Restore::Count, nullptr);
    }
    calls_.Run(turn.q);
    if (!turn.q.Mine()) own = nullptr;
    if (own != nullptr && own->err) return Fail(*own->err);
    return ref;
  }

  // Drops the one reference that `id` recorded for `key` and forgets that
  // occurrence of it in the group. Nothing happens when the group holds no
  // such occurrence, so a reference another id took is never dropped (and a
  // later DecrementWithID of `id` does not drop this one again). When the
  // removal fails the group keeps the occurrence.
  Result<Ref<O>> DecrementWithIDKey(const std::string& id, const K& key, Loc loc = Loc::current()) {
    Turn turn;
    Ref<O> ref;
    Outcome* own = nullptr;
    {
      std::lock_guard lock(mu_);
      auto it = groups_.find(id);
      if (it == groups_.end()) return Ref<O>{};
      auto pos = std::find(it->second.begin(), it->second.end(), key);
      if (pos == it->second.end()) return Ref<O>{};
      it->second.erase(pos);
      if (it->second.empty()) groups_.erase(it);
      own = release(key, loc, turn, ref, Restore::CountAndGroup, &id);
    }
    calls_.Run(turn.q);
    if (!turn.q.Mine()) own = nullptr;
    if (own != nullptr && own->err) return Fail(*own->err);
    return ref;
  }

  // Drops one reference per occurrence recorded under `id`, then forgets the
  // group; failures are gathered.
  Result<void> DecrementWithID(const std::string& id, Loc loc = Loc::current()) {
    Turn turn;
    {
      std::lock_guard lock(mu_);
      auto it = groups_.find(id);
      if (it == groups_.end()) return {};
      Ref<O> ignored;
      for (const K& key : it->second) release(key, loc, turn, ignored, Restore::Count, nullptr);
      groups_.erase(it);
    }
    calls_.Run(turn.q);
    if (!turn.q.Mine()) return {};
    return turn.gathered();
  }

  // Removes every counted resource and forgets everything, also the ones
  // whose removal failed.
  Result<void> Flush(Loc loc = Loc::current()) {
    Turn turn;
    {
      std::lock_guard lock(mu_);
      std::vector<K> keys;
      for (const auto& [key, entry] : entries_) keys.push_back(key);
      for (const auto& [key, out] : live_) {
        if (!entries_.contains(key)) keys.push_back(key);
      }
      for (const K& key : keys) {
        trace(loc, [&] { return fmt::format("removing {} on flush", KeyCodec<K>::Text(key)); });
        queue(turn, Job{Job::Kind::Remove, key, std::nullopt, 0, Restore::None, std::nullopt});
      }
      entries_.clear();
      groups_.clear();
    }
    calls_.Run(turn.q);
    if (!turn.q.Mine()) return {};
    return turn.gathered();
  }

  // Forgets everything without calling back.
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
    groups_.clear();
    live_.clear();
  }

  std::optional<Ref<O>> Get(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return Ref<O>{it->second.Count, it->second.Out};
  }

  // Takes over the tables of `other` (copied; `other` is left as it was).
  // Used with a counter nothing else uses.
  void LoadData(const Counter& other) {
    std::scoped_lock lock(mu_, other.mu_);
    entries_ = other.entries_;
    groups_ = other.groups_;
    live_ = other.live_;
  }

  // {"refCountMap":{"<key>":{"Count":n,"Out":...}},"idMap":{"<id>":["<key>",...]}},
  // member names in ascending text order.
  Result<std::string> MarshalJSON() const {
    std::lock_guard lock(mu_);
    try {
      std::map<std::string, nlohmann::ordered_json> refs;
      for (const auto& [key, entry] : entries_) {
        nlohmann::ordered_json r;
        r["Count"] = entry.Count;
        r["Out"] = OutCodec<O>::ToJSON(entry.Out);
        refs.emplace(KeyCodec<K>::Text(key), std::move(r));
      }
      nlohmann::ordered_json refMap = nlohmann::ordered_json::object();
      for (auto& [k, v] : refs) refMap[k] = std::move(v);
      nlohmann::ordered_json idMap = nlohmann::ordered_json::object();
      for (const auto& [id, keys] : groups_) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const K& k : keys) list.push_back(KeyCodec<K>::Text(k));
        idMap[id] = std::move(list);
      }
      nlohmann::ordered_json out;
      out["refCountMap"] = std::move(refMap);
      out["idMap"] = std::move(idMap);
      return out.dump();
    } catch (const std::exception& e) {
      return Fail(fmt::format("encode reference counter: {}", e.what()));
    }
  }

  // Replaces both tables with the decoded ones (the decoded entries count as
  // resources on the host); on failure the counter keeps its tables. Absent
  // or null members read as empty tables.
  Result<void> UnmarshalJSON(std::string_view json) {
    std::map<K, Entry> entries;
    std::map<std::string, std::vector<K>> groups;
    try {
      auto doc = nlohmann::ordered_json::parse(json, nullptr, /*allow_exceptions=*/false);
      if (doc.is_discarded()) return Fail("decode reference counter: not valid JSON");
      if (!doc.is_null() && !doc.is_object()) return Fail("decode reference counter: not a JSON object");
      if (doc.is_object()) {
        if (auto it = doc.find("refCountMap"); it != doc.end() && !it->is_null()) {
          if (!it->is_object()) return Fail("decode reference counter: refCountMap is not an object");
          for (const auto& [text, value] : it->items()) {
            auto key = KeyCodec<K>::Parse(text);
            if (!key) return Fail(Wrap("decode reference counter", key.error()));
            Entry entry;
            if (!value.is_null()) {
              if (!value.is_object()) return Fail("decode reference counter: entry is not an object");
              if (auto c = value.find("Count"); c != value.end() && !c->is_null()) {
                if (!c->is_number_integer()) return Fail("decode reference counter: Count is not a whole number");
                entry.Count = c->template get<int64_t>();
              }
              if (auto o = value.find("Out"); o != value.end()) {
                auto out = OutCodec<O>::FromJSON(*o);
                if (!out) return Fail(Wrap("decode reference counter", out.error()));
                entry.Out = std::move(*out);
              }
            }
            entries[*key] = std::move(entry);
          }
        }
        if (auto it = doc.find("idMap"); it != doc.end() && !it->is_null()) {
          if (!it->is_object()) return Fail("decode reference counter: idMap is not an object");
          for (const auto& [id, list] : it->items()) {
            std::vector<K> keys;
            if (!list.is_null()) {
              if (!list.is_array()) return Fail("decode reference counter: group is not a list");
              for (const auto& k : list) {
                if (!k.is_string()) return Fail("decode reference counter: key is not a string");
                auto key = KeyCodec<K>::Parse(k.template get_ref<const std::string&>());
                if (!key) return Fail(Wrap("decode reference counter", key.error()));
                keys.push_back(std::move(*key));
              }
            }
            groups[id] = std::move(keys);
          }
        }
      }
    } catch (const std::exception& e) {
      return Fail(fmt::format("decode reference counter: {}", e.what()));
    }
    std::map<K, O> live;
    for (const auto& [key, entry] : entries) live.emplace(key, entry.Out);
    std::lock_guard lock(mu_);
    entries_ = std::move(entries);
    groups_ = std::move(groups);
    live_ = std::move(live);
    return {};
  }

 private:
  // A counted key: its references, the add's output (default until the add
  // has run), which life of the key it is (a key counted again after its
  // last reference went starts a new life) and the groups that recorded it
  // in this life.
  struct Entry {
    int64_t Count = 0;
    O Out{};
    uint64_t life = 0;
    std::vector<std::string> groups;
  };
  // What a failed remove puts back.
  enum class Restore : uint8_t { None, Count, CountAndGroup };
  // The outcome of one queued call, for the caller that runs it.
  struct Outcome {
    std::optional<Error> err;
    bool ignored = false;
    std::optional<O> out;
  };
  struct Job {
    enum class Kind : uint8_t { Add, Remove } kind;
    K key;
    std::optional<I> in;  // Add
    uint64_t life = 0;    // Add
    Restore restore = Restore::None;
    std::optional<std::string> group;  // Remove with Restore::CountAndGroup
  };
  // A caller's share of the calls, and the outcomes of its own.
  struct Turn {
    CallQueue::Turn q;
    std::vector<std::shared_ptr<Outcome>> outcomes;
    Result<void> gathered() const {
      std::vector<Error> errs;
      for (const auto& o : outcomes) {
        if (o->err) errs.push_back(*o->err);
      }
      return detail::Gathered(errs);
    }
  };

  template <typename F>
  void trace(const Loc& loc, F&& message) const {
    if (!logging::Enabled(logging::Level::Trace)) return;
    std::string caller = detail::CallerName(loc);
    if (caller.empty()) {
      logging::Trace("{}", message());
    } else {
      logging::Trace("[{}] {}", caller, message());
    }
  }

  // Under mu_.
  Outcome* queue(Turn& turn, Job job) {
    auto o = std::make_shared<Outcome>();
    turn.outcomes.push_back(o);
    calls_.Push(turn.q, [this, job = std::move(job), o](bool byQueuer) { call(job, *o, byQueuer); });
    return o.get();
  }

  // Under mu_: counts one reference; the first of a life queues the add,
  // whose outcome is returned (null when another caller runs it).
  Outcome* acquire(const K& key, const I& in, const Loc& loc, Turn& turn, Ref<O>& ref, const std::string* group) {
    auto it = entries_.find(key);
    const int64_t before = it == entries_.end() ? 0 : it->second.Count;
    trace(loc, [&] {
      return fmt::format("count {}: {} -> {} (in {}, out {})", KeyCodec<K>::Text(key), before, before + 1,
                         detail::Describe(in), it == entries_.end() ? "{}" : detail::Describe(it->second.Out));
    });
    Outcome* own = nullptr;
    if (before <= 0) {
      Entry fresh;
      fresh.life = ++lives_;
      if (it != entries_.end()) fresh.Out = it->second.Out;
      it = entries_.insert_or_assign(key, std::move(fresh)).first;
      own = queue(turn, Job{Job::Kind::Add, key, in, it->second.life, Restore::None, std::nullopt});
    }
    Entry& e = it->second;
    e.Count = before <= 0 ? 1 : before + 1;
    if (group != nullptr) e.groups.push_back(*group);
    ref = Ref<O>{e.Count, e.Out};
    return own;
  }

  // After the calls: the result of an increment, from its add when this
  // caller ran it.
  Result<Ref<O>> settleAdd(Ref<O> ref, const Outcome* own) {
    if (own == nullptr) return ref;
    if (own->ignored) return Ref<O>{};
    if (own->err) return Fail(*own->err);
    if (own->out) ref.Out = *own->out;
    return ref;
  }

  // Under mu_: drops one reference; the last queues the remove, whose
  // outcome is returned (null when another caller runs it or none is due).
  Outcome* release(const K& key, const Loc& loc, Turn& turn, Ref<O>& ref, Restore restore, const std::string* group) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      trace(loc, [&] { return fmt::format("no reference for {}", KeyCodec<K>::Text(key)); });
      ref = Ref<O>{};
      return nullptr;
    }
    Entry& e = it->second;
    trace(loc, [&] {
      return fmt::format("count {}: {} -> {} (out {})", KeyCodec<K>::Text(key), e.Count, e.Count - 1,
                         detail::Describe(e.Out));
    });
    if (e.Count > 1) {
      --e.Count;
      ref = Ref<O>{e.Count, e.Out};
      return nullptr;
    }
    // The last reference (a loaded entry with a count below 1 counts as one).
    ref = Ref<O>{e.Count, e.Out};
    entries_.erase(it);
    std::optional<std::string> g;
    if (group != nullptr) g = *group;
    return queue(turn, Job{Job::Kind::Remove, key, std::nullopt, 0, restore, std::move(g)});
  }

  // Without mu_: one queued call, its outcome applied under mu_.
  void call(const Job& job, Outcome& o, bool byQueuer) {
    if (job.kind == Job::Kind::Add) {
      callAdd(job, o);
    } else {
      callRemove(job, o);
    }
    if (!byQueuer && o.err) logging::Warn("{}", o.err->Message());
  }

  void callAdd(const Job& job, Outcome& o) {
    {
      std::lock_guard lock(mu_);
      // The resource is still there (its removal failed): take it over.
      if (auto live = live_.find(job.key); live != live_.end()) {
        o.out = live->second;
        if (auto it = entries_.find(job.key); it != entries_.end() && it->second.life == job.life) {
          it->second.Out = live->second;
        }
        return;
      }
    }
    Result<O> out = add_(job.key, *job.in);
    std::lock_guard lock(mu_);
    auto it = entries_.find(job.key);
    const bool sameLife = it != entries_.end() && it->second.life == job.life;
    if (!out) {
      // Not counted: this life's references and group records go.
      if (sameLife) {
        for (const auto& id : it->second.groups) {
          auto g = groups_.find(id);
          if (g == groups_.end()) continue;
          if (auto pos = std::find(g->second.begin(), g->second.end(), job.key); pos != g->second.end()) {
            g->second.erase(pos);
          }
          if (g->second.empty()) groups_.erase(g);
        }
        entries_.erase(it);
      }
      if (Is(out.error(), ErrIgnore)) {
        o.ignored = true;
      } else {
        o.err = Error::Wrapping(fmt::format("could not create the resource for key {}: {}", KeyCodec<K>::Text(job.key),
                                            out.error().Message()),
                                out.error());
      }
      return;
    }
    live_.insert_or_assign(job.key, *out);
    if (sameLife) it->second.Out = *out;
    o.out = std::move(*out);
  }

  void callRemove(const Job& job, Outcome& o) {
    O out;
    {
      std::lock_guard lock(mu_);
      auto live = live_.find(job.key);
      if (live == live_.end()) return;  // never made (declined or failed), or gone
      out = live->second;
    }
    auto r = remove_(job.key, out);
    std::lock_guard lock(mu_);
    if (r || job.restore == Restore::None) {
      live_.erase(job.key);
      if (!r) o.err = removeError(job.key, r.error());
      return;
    }
    o.err = removeError(job.key, r.error());
    // The resource stays, counted once, unless the key was counted again
    // meanwhile (that life's add takes the resource over).
    if (entries_.contains(job.key)) return;
    Entry& e = entries_[job.key];
    e.Count = 1;
    e.Out = out;
    e.life = ++lives_;
    if (job.restore == Restore::CountAndGroup && job.group) {
      groups_[*job.group].push_back(job.key);
      e.groups.push_back(*job.group);
    }
  }

  static Error removeError(const K& key, const Error& err) {
    return Error::Wrapping(fmt::format("remove for key {}: {}", KeyCodec<K>::Text(key), err.Message()), err);
  }

  mutable std::mutex mu_;
  std::map<K, Entry> entries_;
  std::map<std::string, std::vector<K>> groups_;
  // The resources on the host, as the calls left them.
  std::map<K, O> live_;
  uint64_t lives_ = 0;
  // The calls decided and not made yet.
  CallQueue calls_;
  AddFunc add_;
  RemoveFunc remove_;
};

}  // namespace vl::hostnet::refcount
