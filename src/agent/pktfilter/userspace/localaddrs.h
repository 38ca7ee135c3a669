// This host's IPv4 addresses, asked on every inbound packet: one block per
// first octet, each absent, full (127/8) or a sorted list of the members'
// last three octets. A lookup is one block index and one binary search
// under the read lock; a rebuild is made aside and swapped in whole under
// the write lock, so a lookup never sees half of one. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace vl::pktfilter::userspace {

// One host interface and the raw address entries it lists: each the bytes
// of an address (4 or 16 when well formed), or empty for an entry that is
// no IP address.
struct InterfaceAddrs {
  std::string Name;
  Result<std::vector<std::vector<uint8_t>>> Addrs;
};
using InterfaceLister = std::function<Result<std::vector<InterfaceAddrs>>()>;
// The host's, over getifaddrs.
Result<std::vector<InterfaceAddrs>> HostInterfaceAddrs();

class LocalAddrSet {
 public:
  LocalAddrSet();
  // Rebuilds the set from 127.0.0.0/8, `tunnelIP` and every interface
  // address `lister` gives (IPv4 and IPv4-mapped; IPv6 ignored). Listing
  // failures are logged and skipped. The result's addresses in the order
  // first added (for the log).
  Result<std::vector<IPAddr>> Update(const IPAddr& tunnelIP, const InterfaceLister& lister);
  // False for every non-IPv4 address (IPv4-mapped included).
  bool IsLocalIP(const IPAddr& ip) const;
  bool IsLocalIP(const uint8_t addr[4]) const;

 private:
  struct Block {
    bool full = false;
    std::vector<uint32_t> members;  // the last three octets, sorted
  };
  using Blocks = std::array<std::optional<Block>, 256>;

  mutable std::shared_mutex mu_;
  Blocks bits_;
};

}  // namespace vl::pktfilter::userspace
