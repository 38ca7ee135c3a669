// Fixture bytes written as hex in tests, decoded with the core helpers.
// Text that is not hex (or not N bytes) is a broken fixture: the test
// binary stops at once and says so. Tests write hex with vl::HexEncode.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/core/hex.h"

namespace vl::wireguard::testing {

inline std::vector<uint8_t> FromHex(std::string_view h) {
  auto v = HexDecode(h);
  if (!v) {
    std::fprintf(stderr, "bad hex fixture: %s\n", v.error().Message().c_str());
    std::abort();
  }
  return *std::move(v);
}

template <size_t N>
std::array<uint8_t, N> ArrayFromHex(std::string_view h) {
  std::array<uint8_t, N> a{};
  if (auto ok = HexDecodeTo(h, a); !ok) {
    std::fprintf(stderr, "bad hex fixture: %s\n", ok.error().Message().c_str());
    std::abort();
  }
  return a;
}

}  // namespace vl::wireguard::testing
