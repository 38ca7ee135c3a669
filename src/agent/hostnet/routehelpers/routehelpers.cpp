#include "agent/hostnet/routehelpers/routehelpers.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace vl::hostnet::routehelpers {

Result<Prefix> GetPrefixFromIP(std::span<const uint8_t> ip) {
  IPAddr addr;
  if (ip.size() == 4) {
    addr = IPAddr::V4(ip[0], ip[1], ip[2], ip[3]);
  } else if (ip.size() == 16) {
    std::array<uint8_t, 16> b{};
    std::copy(ip.begin(), ip.end(), b.begin());
    addr = IPAddr::V6(b).Unmap();
  } else {
    // An address of any other length prints as "?" and its bytes in hex.
    std::string hex = "?";
    for (uint8_t c : ip) hex += fmt::format("{:02x}", c);
    return Fail(fmt::format("invalid IP address {}", ip.empty() ? std::string("<nil>") : hex));
  }
  return Prefix(addr, addr.BitLen());
}

}  // namespace vl::hostnet::routehelpers
