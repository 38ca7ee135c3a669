/*
 * Turns byte strings and durations into display text, and parses durations and switches from text.
 * DecodeRune is the base of the string half: it walks UTF-8 one sequence at a time for both
 * IsValidUTF8 and the escaper, and the escaper asks IsPrintableRune what may pass unchanged. The
 * duration half formats with integers alone, building the text backwards, but parses in long
 * double and converts to nanoseconds once at the end. No function keeps state between calls, and a
 * failed parse is reported in the result's ok field.
 */
#include "platform/core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vl {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// byte does not start a valid sequence (overlong forms and surrogates are
// invalid).
size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  // The bound is tested before the byte is read, so a sequence cut off by the end of the string
  // counts as invalid. c() has no such test and may only be used once cont() has passed for the
  // same k.
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80; };
  auto c = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3f); };
  // Lead bytes 0xc0 and 0xc1 could only encode values below 0x80, so starting at 0xc2 rules out
  // the overlong two-byte forms without a check on r.
  if (b0 >= 0xc2 && b0 <= 0xdf && cont(1)) {
    r = (static_cast<char32_t>(b0 & 0x1f) << 6) | c(1);
    return 2;
  }
  if (b0 >= 0xe0 && b0 <= 0xef && cont(1) && cont(2)) {
    r = (static_cast<char32_t>(b0 & 0x0f) << 12) | (c(1) << 6) | c(2);
    // The lead byte alone does not rule these out: e0 80 80 decodes to 0, an overlong form, and ed
    // a0 80 to 0xd800, a surrogate.
    if (r < 0x800 || (r >= 0xd800 && r <= 0xdfff)) return 0;
    return 3;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    r = (static_cast<char32_t>(b0 & 0x07) << 18) | (c(1) << 12) | (c(2) << 6) | c(3);
    // f4 90 80 80 decodes to 0x110000, the first value past the Unicode range, although f4 is a
    // legal lead byte.
    if (r < 0x10000 || r > 0x10ffff) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t n = DecodeRune(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Works by exclusion: whatever no range below names counts as printable, unassigned code points
// included. A character that must not reach the output as it is has to be listed here.
bool IsPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r >= 0x80 && r <= 0x9f) return false;  // C1 controls
  // Spaces other than U+0020 and line/paragraph separators.
  if (r == 0xa0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200a) || r == 0x2028 || r == 0x2029 || r == 0x202f ||
      r == 0x205f || r == 0x3000) {
    return false;
  }
  // Format characters.
  if (r == 0xad || (r >= 0x600 && r <= 0x605) || r == 0x61c || r == 0x6dd || r == 0x70f || r == 0x180e ||
      (r >= 0x200b && r <= 0x200f) || (r >= 0x202a && r <= 0x202e) || (r >= 0x2060 && r <= 0x2064) ||
      (r >= 0x2066 && r <= 0x206f) || r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb)) {
    return false;
  }
  if (r >= 0xd800 && r <= 0xdfff) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
  // The mask drops the plane and the lowest bit, so this catches the last two code points of each
  // plane, such as 0xfffe, 0xffff and 0x1fffe.
  if ((r & 0xfffe) == 0xfffe) return false;      // non-characters
  if (r >= 0xfdd0 && r <= 0xfdef) return false;
  if (r >= 0xe0000 && r <= 0xe007f) return false;  // tags
  if (r >= 0xf0000) return false;                  // private use planes
  return true;
}

namespace {

void appendEscaped(std::string& out, std::string_view s, bool quoted) {
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      // Just one byte is consumed, so decoding resumes at the very next byte and valid text after
      // a broken one survives. The encoded surrogate ed a0 80 therefore comes out as three
      // separate \x escapes.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    // Has to come before the printable test, because the quote and the backslash are both
    // printable and would be copied without their escape.
    if (quoted && (r == '"' || r == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintableRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7f) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(r));
          } else {
            fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(r));
          }
      }
    }
    i += n;
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  appendEscaped(out, s, true);
  out.push_back('"');
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, false);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

namespace {

// Writes the fraction of v / 10^prec, omitting trailing zeros (and the dot
// when the fraction is zero); returns v / 10^prec.
uint64_t FmtFrac(std::string& rev, uint64_t v, int prec) {
  // Digits come off the low end, and print stays set from the first non-zero one, which drops
  // trailing zeros only. With v = 1500 and prec = 3 the two zeros are skipped, "5." is written and
  // 1 is returned; after FmtInt and the reversal the text reads "1.5".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void FmtInt(std::string& rev, uint64_t v) {
  // The loop below writes nothing for zero, but forms such as "2m0s" need the digit.
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Negated in unsigned arithmetic because the smallest int64_t has no positive counterpart; this
  // way it becomes 2^63 without overflow.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string rev;  // built backwards
  // Below one second a single unit is chosen so that the whole part is not zero: 1500 ns takes
  // prec 3 and prints as 1.5µs.
  if (u < 1000000000ULL) {
    int prec = 0;
    rev.push_back('s');
    if (u < 1000ULL) {
      rev.push_back('n');
    } else if (u < 1000000ULL) {
      prec = 3;
      // The final reversal works on bytes, so the two bytes of the character go in swapped to come
      // out as valid UTF-8.
      rev += "\xb5\xc2";  // "µ" reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = FmtFrac(rev, u, prec);
    FmtInt(rev, u);
  } else {
    rev.push_back('s');
    u = FmtFrac(rev, u, 9);
    FmtInt(rev, u % 60);
    u /= 60;
    // Larger units appear only when reached, but the smaller ones are then written even at zero:
    // 3600 s gives "1h0m0s". Hours are the largest unit and are not reduced, so two weeks print as
    // "336h0m0s".
    if (u > 0) {
      rev.push_back('m');
      FmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        FmtInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  std::reverse(rev.begin(), rev.end());
  return rev;
}

// Sums number and unit pairs from left to right; units may come in any order and repeat, and a
// leading sign applies to the whole sum. "1h30m" adds 3600e9 and 30 * 60e9 to 5.4e12 ns.
DurationParse ParseDuration(std::string_view orig) {
  DurationParse out;
  auto invalid = [&] {
    out.ok = false;
    out.error = "time: invalid duration " + Quote(orig);
    return out;
  };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit. The sign is already gone, so "+0" and "-0"
  // pass too.
  if (s == "0") {
    out.ok = true;
    return out;
  }
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    // Accumulated in floating point, so a very long run of digits grows to infinity instead of
    // wrapping round to a small number, and the range check below refuses it.
    long double whole = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits this far down cannot change a count of nanoseconds; taking
        // them all would overflow both to infinity (and inf / inf is NaN).
        if (scale < 1e30L) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        ++i;
        digits = true;
      }
    }
    // Digits on either side of the dot are enough: "5.s" and ".5s" pass, ".s" does not.
    if (!digits) return invalid();
    // The unit runs up to the next digit or dot. A sign further in becomes part of it, so "1h-30m"
    // fails with the unknown unit "h-".
    size_t j = i;
    while (j < s.size() && s[j] != '.' && !(s[j] >= '0' && s[j] <= '9')) ++j;
    const std::string_view unit = s.substr(i, j - i);
    long double mult = 0;
    // Microseconds have two non-ASCII spellings, the micro sign U+00B5 and the Greek letter mu
    // U+03BC, which look alike but differ in bytes.
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs")
      mult = 1e3L;
    else if (unit == "ms")
      mult = 1e6L;
    else if (unit == "s")
      mult = 1e9L;
    else if (unit == "m")
      mult = 60e9L;
    else if (unit == "h")
      mult = 3600e9L;
    else {
      out.ok = false;
      out.error = unit.empty() ? "time: missing unit in duration " + Quote(orig)
                               : "time: unknown unit " + Quote(unit) + " in duration " + Quote(orig);
      return out;
    }
    // For "1.5h" whole is 1, frac 5, scale 10 and mult 3600e9, which adds 5.4e12.
    total += (whole + frac / scale) * mult;
    // Written as a negated <= so that NaN, for which each comparison is false, is refused as well.
    // Terms are never negative, so a sum past the limit cannot come back into range. This must
    // stay ahead of the cast below, which is undefined for values int64_t cannot hold.
    if (!(total <= static_cast<long double>(std::numeric_limits<int64_t>::max()))) return invalid();
    s.remove_prefix(j);
  }
  out.ok = true;
  // The cast drops what is left below a nanosecond, towards zero for both signs: "1.5ns" gives 1
  // and "-1.5ns" gives -1.
  out.value = std::chrono::nanoseconds(static_cast<int64_t>(neg ? -total : total));
  return out;
}

// Only these exact spellings match, without trimming or case folding. A refused text also has
// value false, so callers must look at ok to tell it from a real "false".
BoolParse ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return {true, true};
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return {true, false};
  return {false, false};
}

}  // namespace vl
