// Small helpers of host routing.
#pragma once

#include <cstdint>
#include <span>

#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace vl::hostnet::routehelpers {

// The single-host prefix of an address given as 4 or 16 bytes (/32 for
// IPv4, IPv4-mapped IPv6 included; /128 for IPv6). Other lengths fail with
// "invalid IP address ?<hex>".
Result<Prefix> GetPrefixFromIP(std::span<const uint8_t> ip);

}  // namespace vl::hostnet::routehelpers
