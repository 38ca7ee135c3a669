/*
 * Converts bytes to lowercase hex and back. Both decoders validate the whole text before
 * converting a digit, so a failed HexDecodeTo leaves `out` untouched.
 */
#include "platform/core/hex.h"

#include <fmt/format.h>

namespace vl {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// The first digit that is not hex, or an error for odd lengths.
Result<void> checkDigits(std::string_view text) {
  // Digits are checked before the length, so "abz" reports position 2, not an odd length.
  for (size_t i = 0; i < text.size(); ++i) {
    if (HexDigitValue(text[i]) < 0) return Fail(fmt::format("invalid byte at position {}", i));
  }
  if (text.size() % 2 != 0) return Fail("odd length hex string");
  return {};
}

// Needs text that passed checkDigits, and `i` counts bytes, not digits: for "00a7", i = 1 reads
// 'a' and '7' and gives 10 * 16 + 7 = 167.
uint8_t pairAt(std::string_view text, size_t i) {
  return static_cast<uint8_t>(HexDigitValue(text[2 * i]) << 4 | HexDigitValue(text[2 * i + 1]));
}

}  // namespace

void AppendHex(std::string& out, std::span<const uint8_t> bytes) {
  out.reserve(out.size() + 2 * bytes.size());
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string out;
  AppendHex(out, bytes);
  return out;
}

Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
  if (auto ok = checkDigits(text); !ok) return Fail(ok.error());
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = pairAt(text, i);
  return out;
}

Result<void> HexDecodeTo(std::string_view text, std::span<uint8_t> out) {
  if (auto ok = checkDigits(text); !ok) return ok;
  // The sizes must match exactly, since the loop below takes its bound from `out` and would
  // otherwise read past a shorter text.
  if (text.size() != 2 * out.size()) {
    return Fail(fmt::format("want {} hex digits, got {}", 2 * out.size(), text.size()));
  }
  for (size_t i = 0; i < out.size(); ++i) out[i] = pairAt(text, i);
  return {};
}

}  // namespace vl
