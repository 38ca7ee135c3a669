// TAI64N timestamps: 12 bytes, big-endian seconds since 1970 offset by
// 2^62 + 10, then big-endian nanoseconds. Compared bytewise.
#pragma once

#include <array>
#include <cstdint>

#include "platform/core/clock.h"

namespace vl::wireguard {

using Tai64n = std::array<uint8_t, 12>;

// The low 24 bits of the nanoseconds are cleared so the value does not leak
// a fine-grained clock.
Tai64n Tai64nOf(WallTime t);
// Strictly later, bytewise.
inline bool Tai64nAfter(const Tai64n& a, const Tai64n& b) { return a > b; }

}  // namespace vl::wireguard
