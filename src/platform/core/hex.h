// Hex text of bytes: lower-case out, either case in. The one set of hex
// helpers; byte order is byteorder.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace vl {

// The value of one hex digit (0-9, a-f, A-F), or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lower-case digits per byte.
std::string HexEncode(std::span<const uint8_t> bytes);
// Appends HexEncode(bytes) to out.
void AppendHex(std::string& out, std::span<const uint8_t> bytes);

// Decodes hex text of any even length. Errors name the position of the bad
// digit ("invalid byte at position 3") or the length ("odd length hex
// string"), never the text itself: the text may be a private key.
Result<std::vector<uint8_t>> HexDecode(std::string_view text);
// Decodes text of exactly 2 * out.size() digits into `out` without
// allocating (keys and other fixed-size values). `out` is left unchanged
// on failure; errors read as HexDecode's, or "want N hex digits, got M".
Result<void> HexDecodeTo(std::string_view text, std::span<uint8_t> out);

}  // namespace vl
