// Punycode (RFC 3492) for one domain label, without any IDNA mapping or
// validation: code points in, ASCII out, and back. Module-internal; other
// modules go through Domain.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace vl::netmap::punycode {

// Encodes the code points of one label (no "xn--" prefix is added). Basic
// code points keep their case. Fails only when a count would overflow.
Result<std::string> Encode(std::u32string_view label);

// Decodes the Punycode of one label (without its "xn--" prefix). Digits are
// read in either case. Fails on a non-basic input byte, a bad digit, a
// truncated number, an overflow, or a result that is not a Unicode scalar.
Result<std::u32string> Decode(std::string_view encoded);

// UTF-8 <-> code points. Decoding refuses invalid and overlong sequences,
// surrogates and values beyond U+10FFFF.
Result<std::u32string> DecodeUTF8(std::string_view s);
std::string EncodeUTF8(std::u32string_view s);

}  // namespace vl::netmap::punycode
