/*
 * Splits a wall-clock time into seconds and non-negative nanoseconds and writes them as a 12-byte
 * label.
 */
#include "wireguard/tai64n.h"

namespace vl::wireguard {

Tai64n Tai64nOf(WallTime t) {
  auto ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  // Division truncates toward zero: -1 ns gives 0 and -1, corrected to second -1 and 999999999.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  uint64_t s = (uint64_t{1} << 62) + 10 + static_cast<uint64_t>(secs);
  uint32_t n = static_cast<uint32_t>(nanos) & ~uint32_t{0xffffff};
  Tai64n out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return out;
}

}  // namespace vl::wireguard
