// Reference counting of host resources keyed by value (in the agent: a
// network prefix), for resources the host keeps one copy of, such as a system
// route or an allowed address. The add callback runs on the first reference
// to a key, the remove callback when the last one goes; references can be
// recorded under a group id and released together, and the tables can be
// saved as JSON and loaded at the next start to remove what a crashed run
// left behind.
//
// Thread-safe: one lock per counter serialises every operation, and the
// callbacks run while it is held, so they must not call back into the same
// counter.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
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
    std::lock_guard lock(mu_);
    return acquire(key, in, loc);
  }

  // Adds one reference and records the key under `id`. A declined key is not
  // recorded: releasing the group must never drop a reference it never took.
  Result<Ref<O>> IncrementWithID(const std::string& id, const K& key, const I& in, Loc loc = Loc::current()) {
    std::lock_guard lock(mu_);
    auto ref = acquire(key, in, loc);
    if (!ref) return Fail(Wrap("with ID", ref.error()));
    if (ref->Count > 0) groups_[id].push_back(key);
    return ref;
  }

  // Drops one reference; the remove callback runs for the last. Groups are
  // not touched.
  Result<Ref<O>> Decrement(const K& key, Loc loc = Loc::current()) {
    std::lock_guard lock(mu_);
    return release(key, loc);
  }

  // Drops the one reference that `id` recorded for `key` and forgets that
  // occurrence of it in the group. Nothing happens when the group holds no
  // such occurrence, so a reference another id took is never dropped (and a
  // later DecrementWithID of `id` does not drop this one again).
  Result<Ref<O>> DecrementWithIDKey(const std::string& id, const K& key, Loc loc = Loc::current()) {
    std::lock_guard lock(mu_);
    auto it = groups_.find(id);
    if (it == groups_.end()) return Ref<O>{};
    auto pos = std::find(it->second.begin(), it->second.end(), key);
    if (pos == it->second.end()) return Ref<O>{};
    auto ref = release(key, loc);
    if (!ref) return ref;
    it->second.erase(pos);
    if (it->second.empty()) groups_.erase(it);
    return ref;
  }

  // Drops one reference per occurrence recorded under `id`, then forgets the
  // group; failures are gathered.
  Result<void> DecrementWithID(const std::string& id, Loc loc = Loc::current()) {
    std::lock_guard lock(mu_);
    std::vector<Error> errs;
    auto it = groups_.find(id);
    if (it == groups_.end()) return {};
    for (const K& key : it->second) {
      if (auto r = release(key, loc); !r) errs.push_back(r.error());
    }
    groups_.erase(it);
    return detail::Gathered(errs);
  }

  // Removes every counted resource and forgets everything, also the ones
  // whose removal failed.
  Result<void> Flush(Loc loc = Loc::current()) {
    std::lock_guard lock(mu_);
    std::vector<Error> errs;
    for (const auto& [key, ref] : entries_) {
      trace(loc, [&] { return fmt::format("removing {} on flush", KeyCodec<K>::Text(key)); });
      if (auto r = remove_(key, ref.Out); !r) {
        errs.push_back(Error::Wrapping(
            fmt::format("remove for key {}: {}", KeyCodec<K>::Text(key), r.error().Message()), r.error()));
      }
    }
    entries_.clear();
    groups_.clear();
    return detail::Gathered(errs);
  }

  // Forgets everything without calling back.
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
    groups_.clear();
  }

  std::optional<Ref<O>> Get(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  // Takes over the tables of `other` (copied; `other` is left as it was).
  // Used with a counter nothing else uses.
  void LoadData(const Counter& other) {
    std::scoped_lock lock(mu_, other.mu_);
    entries_ = other.entries_;
    groups_ = other.groups_;
  }

  // {"refCountMap":{"<key>":{"Count":n,"Out":...}},"idMap":{"<id>":["<key>",...]}},
  // member names in ascending text order.
  Result<std::string> MarshalJSON() const {
    std::lock_guard lock(mu_);
    try {
      std::map<std::string, nlohmann::ordered_json> refs;
      for (const auto& [key, ref] : entries_) {
        nlohmann::ordered_json r;
        r["Count"] = ref.Count;
        r["Out"] = OutCodec<O>::ToJSON(ref.Out);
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

  // Replaces both tables with the decoded ones; on failure the counter keeps
  // its tables. Absent or null members read as empty tables.
  Result<void> UnmarshalJSON(std::string_view json) {
    std::lock_guard lock(mu_);
    std::map<K, Ref<O>> entries;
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
            Ref<O> ref;
            if (!value.is_null()) {
              if (!value.is_object()) return Fail("decode reference counter: entry is not an object");
              if (auto c = value.find("Count"); c != value.end() && !c->is_null()) {
                if (!c->is_number_integer()) return Fail("decode reference counter: Count is not a whole number");
                ref.Count = c->template get<int64_t>();
              }
              if (auto o = value.find("Out"); o != value.end()) {
                auto out = OutCodec<O>::FromJSON(*o);
                if (!out) return Fail(Wrap("decode reference counter", out.error()));
                ref.Out = std::move(*out);
              }
            }
            entries[*key] = std::move(ref);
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
    entries_ = std::move(entries);
    groups_ = std::move(groups);
    return {};
  }

 private:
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

  Result<Ref<O>> acquire(const K& key, const I& in, const Loc& loc) {
    auto it = entries_.find(key);
    Ref<O> ref = it == entries_.end() ? Ref<O>{} : it->second;
    trace(loc, [&] {
      return fmt::format("count {}: {} -> {} (in {}, out {})", KeyCodec<K>::Text(key), ref.Count, ref.Count + 1,
                         detail::Describe(in), detail::Describe(ref.Out));
    });
    if (ref.Count == 0) {
      auto out = add_(key, in);
      if (!out) {
        if (Is(out.error(), ErrIgnore)) return Ref<O>{};
        return Fail(Error::Wrapping(
            fmt::format("could not create the resource for key {}: {}", KeyCodec<K>::Text(key), out.error().Message()),
            out.error()));
      }
      ref.Out = std::move(*out);
    }
    ++ref.Count;
    entries_[key] = ref;
    return ref;
  }

  Result<Ref<O>> release(const K& key, const Loc& loc) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      trace(loc, [&] { return fmt::format("no reference for {}", KeyCodec<K>::Text(key)); });
      return Ref<O>{};
    }
    Ref<O>& ref = it->second;
    trace(loc, [&] {
      return fmt::format("count {}: {} -> {} (out {})", KeyCodec<K>::Text(key), ref.Count, ref.Count - 1,
                         detail::Describe(ref.Out));
    });
    if (ref.Count > 1) {
      --ref.Count;
      return ref;
    }
    // The last reference (a loaded entry with a count below 1 counts as one).
    if (auto r = remove_(key, ref.Out); !r) {
      return Fail(Error::Wrapping(fmt::format("remove for key {}: {}", KeyCodec<K>::Text(key), r.error().Message()),
                                  r.error()));
    }
    Ref<O> before = ref;
    entries_.erase(it);
    return before;
  }

  mutable std::mutex mu_;
  std::map<K, Ref<O>> entries_;
  std::map<std::string, std::vector<K>> groups_;
  AddFunc add_;
  RemoveFunc remove_;
};

}  // namespace vl::hostnet::refcount
