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
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };

  Result<void> addLocked(const netmap::SimpleRecord& record);
  std::vector<msg::RR> lookup(const std::string& name, uint16_t type, uint16_t cls);
  std::vector<msg::RR> lookupKey(const Key& k);

  mutable std::shared_mutex mu_;
  std::unordered_map<Key, std::vector<msg::RR>, KeyHash> records_;
  std::unordered_set<std::string> domains_;
};

}  // namespace vl::dns::peerzone
