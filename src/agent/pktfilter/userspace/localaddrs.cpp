/*
 * Keeps the set of this host's IPv4 addresses for quick lookup. Update gathers the tunnel address
 * and whatever the interface lister reports, builds a fresh table aside and swaps it in under the
 * lock that IsLocalIP shares. The table is indexed by the first address byte, and each block holds
 * the other three bytes as sorted numbers or is marked full.
 */
#include "agent/pktfilter/userspace/localaddrs.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/logging/logging.h"

namespace vl::pktfilter::userspace {

Result<std::vector<InterfaceAddrs>> HostInterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Error::FromErrno(errno, "getifaddrs"));
  std::vector<InterfaceAddrs> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // getifaddrs gives one entry per address, so the same interface name can come up several times
    // and is merged here.
    auto it = std::find_if(out.begin(), out.end(), [&](const InterfaceAddrs& i) { return i.Name == a->ifa_name; });
    if (it == out.end()) {
      out.push_back(InterfaceAddrs{a->ifa_name, std::vector<std::vector<uint8_t>>{}});
      it = out.end() - 1;
    }
    // An entry without an address still leaves its interface listed, with no addresses.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      // The address is stored in network byte order, so copying its bytes gives them in written
      // order.
      it->Addrs->emplace_back(b, b + 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      it->Addrs->emplace_back(b, b + 16);
    }
  }
  freeifaddrs(list);
  return out;
}

LocalAddrSet::LocalAddrSet() {
  bits_[127] = Block{true, {}};
}

Result<std::vector<IPAddr>> LocalAddrSet::Update(const IPAddr& tunnelIP, const InterfaceLister& lister) {
  try {
    Blocks next;
    next[127] = Block{true, {}};
    std::set<IPAddr> seen;
    std::vector<IPAddr> order;
    auto add = [&](const IPAddr& ip) {
      const IPAddr v4 = ip.Unmap();
      if (!v4.Is4()) return;
      if (!seen.insert(v4).second) return;
      order.push_back(v4);
      const auto b = v4.Bytes4();
      auto& block = next[b[0]];
      if (!block) block = Block{};
      if (!block->full) block->members.push_back(uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]);
    };
    add(tunnelIP);
    auto ifaces = lister ? lister() : Result<std::vector<InterfaceAddrs>>{};
    if (!ifaces) {
      // A failed listing is only logged: the update goes on with the tunnel address and loopback,
      // replacing the earlier set.
      logging::Warn("local addresses: list interfaces: {}", ifaces.error().Message());
    } else {
      for (const auto& iface : *ifaces) {
        if (!iface.Addrs) {
          logging::Debug("local addresses: read {}: {}", iface.Name, iface.Addrs.error().Message());
          continue;
        }
        for (const auto& raw : *iface.Addrs) {
          if (raw.size() == 4) {
            add(IPAddr::V4(raw[0], raw[1], raw[2], raw[3]));
          } else if (raw.size() == 16) {
            std::array<uint8_t, 16> b;
            std::copy(raw.begin(), raw.end(), b.begin());
            add(IPAddr::V6(b));
          } else if (!raw.empty()) {
            std::string hex;
            for (uint8_t c : raw) hex += fmt::format("{:02x}", c);
            logging::Warn("local addresses: skip bad address {} on {}", "?" + hex, iface.Name);
          }
        }
      }
    }
    // IsLocalIP uses a binary search, which needs sorted members.
    for (auto& block : next) {
      if (block) std::sort(block->members.begin(), block->members.end());
    }
    {
      // Only the swap happens under the lock, so lookups never wait for the interface listing. The
      // old blocks are now in `next` and are freed after the lock is released.
      std::unique_lock l(mu_);
      bits_.swap(next);
    }
    std::string list;
    for (const auto& ip : order) list += (list.empty() ? "" : " ") + ip.String();
    logging::Debug("local addresses: IPv4 set is [{}]", list);
    return order;
  } catch (const std::exception& e) {
    // An exception thrown before the swap, for instance by the lister, leaves the previous set in
    // use.
    return Fail(fmt::format("panic: {}", e.what()));
  }
}

bool LocalAddrSet::IsLocalIP(const IPAddr& ip) const {
  if (!ip.Is4()) return false;
  const auto b = ip.Bytes4();
  return IsLocalIP(b.data());
}

bool LocalAddrSet::IsLocalIP(const uint8_t addr[4]) const {
  // Must pack the bytes exactly as Update does, or the search would miss.
  const uint32_t low = uint32_t{addr[1]} << 16 | uint32_t{addr[2]} << 8 | addr[3];
  std::shared_lock l(mu_);
  const auto& block = bits_[addr[0]];
  if (!block) return false;
  return block->full || std::binary_search(block->members.begin(), block->members.end(), low);
}

}  // namespace vl::pktfilter::userspace
