// The rules for identity and operating-system user names.
#include <locale.h>
#include <wctype.h>

#include <fmt/format.h>

#include <cctype>

#include "agent/profiles/profiles.h"
#include "platform/core/text.h"

namespace vl::profiles {
namespace {

// Decodes one UTF-8 character at s[i]; an invalid byte reads as U+FFFD and
// advances by one.
char32_t decodeRune(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Checks the length before it reads, so a sequence cut off by the end of the text fails here and
  // falls through to the invalid case.
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // Lead bytes C0 and C1 are left out because they could only spell ASCII in two bytes. Example:
  // C3 BC gives (3 << 6) | 0x3C = 0xFC, "ü".
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    const char32_t r = (static_cast<char32_t>(b0 & 0x1F) << 6) | at(1);
    i += 2;
    return r;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    const char32_t r = (static_cast<char32_t>(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    // Refuses surrogates and overlong forms: E0 80 AF would otherwise decode to 0x2F, a "/" in
    // disguise.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      i += 3;
      return r;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const char32_t r = (static_cast<char32_t>(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    // The upper bound still matters with lead byte F4: F4 90 80 80 adds up to 0x110000, one past
    // the last code point.
    if (r >= 0x10000 && r <= 0x10FFFF) {
      i += 4;
      return r;
    }
  }
  // Only one byte is skipped, so a valid character right after a broken lead byte is still seen.
  ++i;
  return 0xFFFD;
}

// Letters and digits of every script, from the C library's UTF-8 tables
// (a locale object, so the process locale is untouched).
bool isLetterOrDigit(char32_t r) {
  if (r < 0x80) return std::isalnum(static_cast<int>(r)) != 0;
  // Created once, on first use, and kept for the life of the process. If the system has no such
  // locale, every character outside ASCII is treated as neither letter nor digit.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return false;
  return iswalnum_l(static_cast<wint_t>(r), utf8) != 0;
}

Error invalidIdentity(std::string reason) { return Error::Wrapping(std::move(reason), ErrInvalidIdentity); }

}  // namespace

std::string SanitizeProfileName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    const size_t start = i;
    const char32_t r = decodeRune(name, i);
    // Copies the original bytes instead of encoding the character again. A genuine U+FFFD in the
    // text is dropped just like an invalid byte.
    if (r == U'_' || r == U'-' || (r != 0xFFFD && isLetterOrDigit(r))) out.append(name.substr(start, i - start));
  }
  return out;
}

// A name is valid when cleaning leaves it unchanged, so the two rules cannot drift apart.
bool ValidProfileName(std::string_view name) { return !name.empty() && SanitizeProfileName(name) == name; }

Result<void> CheckIdentityName(std::string_view name) {
  if (name.empty()) return Fail(invalidIdentity("an identity needs a name"));
  if (name == kDefaultProfile) return {};
  // The limit counts bytes, not characters: a name in two-byte Cyrillic letters reaches it after
  // 64.
  if (name.size() > 128) return Fail(invalidIdentity("the identity name is too long"));
  if (!ValidProfileName(name)) {
    return Fail(invalidIdentity("an identity name can have letters, digits, - and _, and nothing else"));
  }
  return {};
}

Result<void> CheckOSUser(std::string_view user) {
  if (user.empty()) return Fail(invalidIdentity("a user name is required"));
  if (user.size() > 255) return Fail(invalidIdentity("the user name is too long"));
  for (size_t i = 0; i < user.size();) {
    const char32_t r = decodeRune(user, i);
    // Tests decoded characters, since the byte 85 is a control character in C2 85 (U+0085) but an
    // ordinary part of "Å" (C3 85).
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return Fail(invalidIdentity("the user name has a control character in it"));
  }
  if (user.find('/') != std::string_view::npos) return Fail(invalidIdentity("the user name has a path separator in it"));
  // Catches "." and "..", which clean to nothing. A backslash alone does not fail a name, so
  // CORP\alice passes.
  if (SanitizeProfileName(user).empty()) return Fail(invalidIdentity("that is not a user name"));
  return {};
}

Result<void> CheckIdentity(std::string_view name, std::string_view user) {
  if (auto r = CheckIdentityName(name); !r) return r;
  // The default identity belongs to no user, so whatever is in `user` is ignored.
  if (name == kDefaultProfile) return {};
  return CheckOSUser(user);
}

Result<void> CheckInterfaceName(std::string_view system, std::string_view name) {
  constexpr size_t kMost = 15;
  if (system == "linux" || system == "freebsd") {
    if (name.empty() || name == "." || name == "..") return Fail(fmt::format("{} is not a usable interface name", Quote(name)));
    if (name.size() > kMost)
      return Fail(fmt::format("{} is not a usable interface name: it has {} characters and the most is {}", name,
                              name.size(), kMost));
    // Runs before the control-character loop, so a tab or newline is reported as a space.
    for (unsigned char c : name)
      if (c == '/' || c == ':' || std::isspace(c))
        return Fail(fmt::format("{} is not a usable interface name: it cannot hold a space, \"/\" or \":\"", Quote(name)));
    for (unsigned char c : name)
      if (std::iscntrl(c))
        return Fail(fmt::format("{} is not a usable interface name: it cannot hold control characters", Quote(name)));
    return {};
  }
  if (system == "darwin") {
    if (!name.starts_with("utun"))
      return Fail(fmt::format("{} is not a usable interface name on macOS, use utun and a number such as utun217", name));
  }
  // On any other system every name passes, even an empty one.
  return {};
}

}  // namespace vl::profiles
