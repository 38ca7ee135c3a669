#include <algorithm>
#include <map>
#include <optional>

#include "api/netmap/netmap.h"
#include "api/netmap/punycode.h"
#include "platform/core/text.h"

namespace vl::netmap {
namespace {

constexpr std::string_view kAcePrefix = "xn--";
constexpr size_t kMaxDomains = 32;

std::vector<std::string_view> splitLabels(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

Error invalidLabel(std::string_view label) {
  return Error(fmt::format("idna: invalid label {}", Quote(label)));
}

// "xn--" in any case: DNS names compare without case, so "XN--" is the same
// prefix and gets the same checks.
bool hasAcePrefix(std::string_view label) {
  if (label.size() < kAcePrefix.size()) return false;
  for (size_t i = 0; i < kAcePrefix.size(); ++i) {
    const char c = label[i] >= 'A' && label[i] <= 'Z' ? static_cast<char>(label[i] - 'A' + 'a') : label[i];
    if (c != kAcePrefix[i]) return false;
  }
  return true;
}

// A label in its Unicode form: printable characters without spaces or
// anything that reads as a label separator, at least one of them beyond
// ASCII (an all-ASCII label has no business in Punycode), and no hyphen at
// either end or in the third and fourth places (RFC 5891 section 4.2.3.1),
// so that it cannot read as an "xn--" label itself.
bool validUnicodeLabel(std::u32string_view u) {
  if (u.empty() || u.front() == '-' || u.back() == '-' || (u.size() >= 4 && u[2] == '-' && u[3] == '-')) {
    return false;
  }
  bool beyondASCII = false;
  for (char32_t c : u) {
    if (!IsPrintableRune(c) || c == ' ' || c == '.' || c == 0x3002 || c == 0xff0e || c == 0xff61) return false;
    beyondASCII = beyondASCII || c >= 0x80;
  }
  return beyondASCII;
}

// Decodes the body of an "xn--" label. The result must be a valid Unicode
// label that encodes back to the same body (one spelling per name).
std::optional<std::u32string> decodeAceLabel(std::string_view label) {
  const std::string_view body = label.substr(kAcePrefix.size());
  auto points = punycode::Decode(body);
  if (!points || !validUnicodeLabel(*points)) return std::nullopt;
  auto again = punycode::Encode(*points);
  if (!again || lowerASCII(std::move(*again)) != lowerASCII(std::string(body))) return std::nullopt;
  return std::move(*points);
}

Result<std::string> toASCII(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (std::string_view label : splitLabels(text)) {
    if (!first) out.push_back('.');
    first = false;
    if (hasAcePrefix(label)) {
      if (!decodeAceLabel(label)) return Fail(invalidLabel(label));
      out.append(label);
    } else if (isASCII(label)) {
      out.append(label);
    } else {
      auto points = punycode::DecodeUTF8(label);
      if (!points || !validUnicodeLabel(*points)) return Fail(invalidLabel(label));
      auto enc = punycode::Encode(*points);
      if (!enc) return Fail(invalidLabel(label));
      out.append(kAcePrefix);
      out.append(*enc);
    }
  }
  return out;
}

Result<std::string> toUnicode(std::string_view ascii) {
  std::string out;
  out.reserve(ascii.size());
  bool first = true;
  for (std::string_view label : splitLabels(ascii)) {
    if (!first) out.push_back('.');
    first = false;
    if (!hasAcePrefix(label)) {
      out.append(label);
      continue;
    }
    auto points = decodeAceLabel(label);
    if (!points) return Fail(invalidLabel(label));
    out.append(punycode::EncodeUTF8(*points));
  }
  return out;
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One label body without its optional "xn--": 1 to 63 characters, the first
// a letter, digit (or "_" when allowed), the last a letter or digit, "-" and
// "_" allowed inside.
bool bodyMatches(std::string_view b, bool underscoreFirst) {
  if (b.empty() || b.size() > 63) return false;
  const char f = b.front();
  if (!isAlnum(f) && !(underscoreFirst && f == '_')) return false;
  if (b.size() == 1) return true;
  if (!isAlnum(b.back())) return false;
  for (size_t i = 1; i + 1 < b.size(); ++i) {
    const char c = b[i];
    if (!isAlnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

bool labelMatches(std::string_view label, bool last) {
  const bool underscoreFirst = !last;
  if (bodyMatches(label, underscoreFirst)) return true;
  return hasAcePrefix(label) && bodyMatches(label.substr(kAcePrefix.size()), underscoreFirst);
}

}  // namespace

Result<Domain> Domain::FromString(std::string_view text) {
  auto ascii = toASCII(text);
  if (!ascii) return Fail(ascii.error());
  return Domain(lowerASCII(std::move(*ascii)));
}

Domain Domain::FromPunycode(std::string_view text) {
  return Domain(lowerASCII(std::string(text)));
}

Result<std::string> Domain::String() const {
  return toUnicode(ascii_);
}

std::string Domain::SafeString() const {
  auto u = toUnicode(ascii_);
  return u ? *u : ascii_;
}

List List::FromPunycodeList(const std::vector<std::string>& texts) {
  List out;
  out.items_.reserve(texts.size());
  for (const auto& t : texts) out.items_.push_back(Domain::FromPunycode(t));
  return out;
}

std::vector<std::string> List::ToPunycodeList() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& d : items_) out.push_back(d.PunycodeString());
  return out;
}

Result<std::vector<std::string>> List::ToStringList() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& d : items_) {
    auto s = d.String();
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::vector<std::string> List::ToSafeStringList() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& d : items_) out.push_back(d.SafeString());
  return out;
}

std::string List::PunycodeString() const {
  return fmt::format("{}", fmt::join(ToPunycodeList(), ", "));
}

Result<std::string> List::String() const {
  auto l = ToStringList();
  if (!l) return Fail(l.error());
  return fmt::format("{}", fmt::join(*l, ", "));
}

std::string List::SafeString() const {
  auto s = String();
  return s ? *s : PunycodeString();
}

bool List::Equal(const List& other) const {
  if (items_.size() != other.items_.size()) return false;
  std::map<std::string_view, int> counts;
  for (const auto& d : items_) ++counts[d.PunycodeString()];
  for (const auto& d : other.items_) {
    auto it = counts.find(d.PunycodeString());
    if (it == counts.end() || it->second == 0) return false;
    --it->second;
  }
  return true;
}

std::string NormalizeZone(std::string_view zone) {
  if (zone.starts_with("*.")) zone.remove_prefix(2);
  return std::string(zone);
}

bool MatchesDomainPattern(std::string_view s) {
  if (s.starts_with("*.")) s.remove_prefix(2);
  const auto labels = splitLabels(s);
  for (size_t i = 0; i < labels.size(); ++i) {
    if (!labelMatches(labels[i], i + 1 == labels.size())) return false;
  }
  return true;
}

ValidatedDomains ValidateDomains(const std::vector<std::string>& texts) {
  ValidatedDomains out;
  if (texts.empty()) {
    out.err = Error("at least one domain is needed");
    return out;
  }
  if (texts.size() > kMaxDomains) {
    out.err = Error(fmt::format("no more than {} domains may be given", kMaxDomains));
    return out;
  }
  for (const auto& text : texts) {
    auto d = Domain::FromString(text);
    if (!d) {
      out.err = Error::Wrapping(fmt::format("\"{}\" cannot be converted to punycode: {}", text, d.error().Message()),
                                d.error());
      return out;
    }
    // A hand-written matcher rather than a regular expression: a backtracking
    // engine recurses per character and a long name would exhaust the stack.
    if (!MatchesDomainPattern(d->PunycodeString())) {
      out.err = Error(fmt::format("invalid domain format: {}", text));
      return out;
    }
    out.value.push_back(std::move(*d));
  }
  return out;
}

}  // namespace vl::netmap
