/*
 * Converts the code points of one label to Punycode and back, and code points to UTF-8 and back.
 * Encode and Decode step through the same sequence of code point, position and bias, sharing
 * threshold and adapt, so a change to these helpers or to the constants affects both directions at
 * once. The decoders report bad input as an error in the Result, and nothing is kept between
 * calls.
 */
#include "api/netmap/punycode.h"

#include <cstdint>
#include <limits>

#include "platform/core/text.h"

namespace vl::netmap::punycode {
namespace {

// These parameters are fixed by RFC 3492. With other values the two directions could still agree
// with each other but not with other software.
constexpr uint32_t kBase = 36;
constexpr uint32_t kTMin = 1;
constexpr uint32_t kTMax = 26;
constexpr uint32_t kSkew = 38;
constexpr uint32_t kDamp = 700;
constexpr uint32_t kInitialBias = 72;
constexpr uint32_t kInitialN = 128;
constexpr char kDelimiter = '-';
constexpr uint32_t kMaxInt = std::numeric_limits<uint32_t>::max();

// Needs d below 36: 0 to 25 give 'a' to 'z', and 26 to 35 give '0' to '9', so 27 becomes '1'.
char encodeDigit(uint32_t d) {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// kBase for a byte that is not a digit.
uint32_t decodeDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0') + 26;
  if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
  return kBase;
}

// Sets the bias for the next number from the size of the last one, so that numbers of similar size
// need few digits. numPoints includes the code point just handled and is therefore never zero. For
// a first delta of 745 with 6 points: 745 / 700 = 1, 1 / 6 adds 0, and 36 * 1 / 39 gives a bias of
// 0.
uint32_t adapt(uint32_t delta, uint32_t numPoints, bool firstTime) {
  delta = firstTime ? delta / kDamp : delta / 2;
  delta += delta / numPoints;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// The digit value below which a digit ends its number, kept within 1 to 26. Being at least 1 and
// below kBase, it leaves kBase - t as a usable divisor.
uint32_t threshold(uint32_t k, uint32_t bias) {
  if (k <= bias) return kTMin;
  if (k >= bias + kTMax) return kTMax;
  return k - bias;
}

bool isScalar(uint32_t c) {
  return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

Error punyError(std::string_view what) {
  return Error(fmt::format("invalid punycode {}", Quote(what)));
}

}  // namespace

Result<std::string> Encode(std::u32string_view input) {
  std::string out;
  for (char32_t c : input) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const uint32_t basic = static_cast<uint32_t>(out.size());
  // h counts the code points already written. The basic ones are done at this point, so a purely
  // ASCII label skips the loop and ends in the delimiter: "abc" gives "abc-".
  uint32_t h = basic;
  if (basic > 0) out.push_back(kDelimiter);

  uint32_t n = kInitialN;
  uint32_t delta = 0;
  uint32_t bias = kInitialBias;
  const uint32_t total = static_cast<uint32_t>(input.size());
  if (input.size() > kMaxInt) return Fail("punycode: label too long");
  while (h < total) {
    uint32_t m = kMaxInt;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // Divides before multiplying, so that the product and sum on the next line cannot wrap.
    if (m - n > (kMaxInt - delta) / (h + 1)) return Fail("punycode: overflow while encoding");
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n) {
        if (++delta == 0) return Fail("punycode: overflow while encoding");
      }
      if (c == n) {
        uint32_t q = delta;
        for (uint32_t k = kBase;; k += kBase) {
          const uint32_t t = threshold(k, bias);
          if (q < t) break;
          out.push_back(encodeDigit(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        out.push_back(encodeDigit(q));
        bias = adapt(delta, h + 1, h == basic);
        delta = 0;
        ++h;
      }
    }
    // Moves on to the next code point value, matching the decoder's wrap from the last position to
    // the first.
    ++delta;
    ++n;
  }
  return out;
}

Result<std::u32string> Decode(std::string_view input) {
  std::u32string out;
  // The last hyphen is the delimiter, since the basic part may contain hyphens itself.
  const size_t lastDelim = input.rfind(kDelimiter);
  const size_t b = lastDelim == std::string_view::npos ? 0 : lastDelim;
  for (size_t j = 0; j < b; ++j) {
    const auto c = static_cast<unsigned char>(input[j]);
    if (c >= 0x80) return Fail(punyError(input));
    out.push_back(c);
  }

  uint32_t n = kInitialN;
  uint32_t i = 0;
  uint32_t bias = kInitialBias;
  // With a hyphen in first place b is 0, so reading starts at that hyphen, which is no digit, and
  // the input is refused.
  for (size_t in = b > 0 ? b + 1 : 0; in < input.size();) {
    const uint32_t oldi = i;
    uint32_t w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (in >= input.size()) return Fail(punyError(input));
      const uint32_t digit = decodeDigit(input[in++]);
      if (digit >= kBase) return Fail(punyError(input));
      // Checked by division before i grows; w starts at 1 and only increases, so it is never zero.
      if (digit > (kMaxInt - i) / w) return Fail(punyError(input));
      i += digit * w;
      const uint32_t t = threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return Fail(punyError(input));
      w *= kBase - t;
    }
    const uint32_t len = static_cast<uint32_t>(out.size()) + 1;
    bias = adapt(i - oldi, len, oldi == 0);
    if (i / len > kMaxInt - n) return Fail(punyError(input));
    // The quotient advances the code point and the remainder is the position. For "bcher-kva" i is
    // 10 + 21 * 35 = 745 and len is 6: 745 / 6 = 124 gives 128 + 124 = 252, and 745 % 6 = 1 puts
    // it after the "b".
    n += i / len;
    i %= len;
    if (!isScalar(n)) return Fail(punyError(input));
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    // The next insertion is counted from just behind this one.
    ++i;
  }
  return out;
}

Result<std::u32string> DecodeUTF8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c0 = static_cast<unsigned char>(s[i]);
    if (c0 < 0x80) {
      out.push_back(c0);
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if ((c0 & 0xE0) == 0xC0) {
      len = 2, cp = c0 & 0x1F, min = 0x80;
    } else if ((c0 & 0xF0) == 0xE0) {
      len = 3, cp = c0 & 0x0F, min = 0x800;
    } else if ((c0 & 0xF8) == 0xF0) {
      len = 4, cp = c0 & 0x07, min = 0x10000;
    } else {
      return Fail("invalid UTF-8 text");
    }
    if (i + len > s.size()) return Fail("invalid UTF-8 text");
    for (size_t j = 1; j < len; ++j) {
      const auto c = static_cast<unsigned char>(s[i + j]);
      if ((c & 0xC0) != 0x80) return Fail("invalid UTF-8 text");
      cp = (cp << 6) | (c & 0x3F);
    }
    // min is the smallest value that needs this many bytes. The bytes C0 AF give 0x2F, below 0x80,
    // and are refused as overlong.
    if (cp < min || !isScalar(cp)) return Fail("invalid UTF-8 text");
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Expects scalar values, as DecodeUTF8 produces them, and does not check for surrogates. U+00FC
// becomes C3 BC.
std::string EncodeUTF8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    const auto cp = static_cast<uint32_t>(c);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace vl::netmap::punycode
