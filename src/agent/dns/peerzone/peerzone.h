// The peer zone: answers, from memory, the names of the network map's
// private zones (and the tunnel network's reverse zone the engine adds).
//
// Records are keyed by (owner name in lower case, type, class). A name with
// several records of one type gets them in turns (round robin); a CNAME
// answers queries of other types (its target is not chased); a name with
// records of other types only gets NOERROR with no answer; any other name
// gets NXDOMAIN without the Z bit, so the query ends here and names below a
// private zone never reach another handler.
//
// Thread-safe: queries take the read lock to copy a record list and the write
// lock only for the short rotation; Update replaces the whole content under
// the write lock. ServeDNS answers before it returns.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/dns/chain/chain.h"
#include "api/netmap/netmap.h"

namespace vl::dns::peerzone {

class Resolver final : public chain::HandlerWithStop {
 public:
  // "local-resolver".
  chain::HandlerID ID() const override;
  bool MatchSubdomains() const override { return true; }
  // "peer zone with %d records" (the number of record keys).
  std::string String() const;
  void ProbeAvailability() override {}
  void Stop() override {}

  // Replaces every record; a record that does not parse is logged and
  // skipped.
  void Update(const std::vector<netmap::SimpleRecord>& records);
  // Adds one record; fails with "add record: %w" when its zone-file line
  // does not parse.
  Result<void> RegisterRecord(const netmap::SimpleRecord& record);

  void ServeDNS(const std::shared_ptr<chain::ResponseWriter>& w, const msg::Message& query) override;

 private:
  struct Key {
    std::string name;
    uint16_t type;
    uint16_t cls;
  };
  // A key to look up with, naming a name held elsewhere.
  struct KeyView {
    std::string_view name;
    uint16_t type;
    uint16_t cls;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const KeyView& k) const;
    size_t operator()(const Key& k) const { return (*this)(KeyView{k.name, k.type, k.cls}); }
  };
  struct KeyEqual {
    using is_transparent = void;
    static KeyView view(const Key& k) { return {k.name, k.type, k.cls}; }
    static KeyView view(const KeyView& k) { return k; }
    bool operator()(const auto& a, const auto& b) const {
      const KeyView x = view(a), y = view(b);
      return x.type == y.type && x.cls == y.cls && x.name == y.name;
    }
  };
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  Result<void> addLocked(const netmap::SimpleRecord& record);
  std::vector<msg::RR> lookup(std::string_view name, uint16_t type, uint16_t cls);
  std::vector<msg::RR> lookupKey(const KeyView& k);

  mutable std::shared_mutex mu_;
  std::unordered_map<Key, std::vector<msg::RR>, KeyHash, KeyEqual> records_;
  std::unordered_set<std::string, NameHash, std::equal_to<>> domains_;
};

}  // namespace vl::dns::peerzone
