// Service addresses: parsing an absolute request address and its text form.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "agent/profiles/profiles.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::profiles {
namespace {

// Turns the text of a service address into a URL value and back again. ParseURL is the way in: it
// runs parseRequestURI, accepts only http and https, and fills in a missing port. The parser cuts
// the text from the outside inwards, scheme first, then query, authority and path, and the first
// bad piece ends it with an error. Decoding comes after the cutting, so an escaped separator
// cannot move a boundary.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is not a hex digit; unescape tests for that before combining two
// digits.
int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // The length test comes first, so the two lookups stay in range: "%4" has i + 2 == size and
    // fails here.
    if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return Fail(fmt::format("invalid URL escape {}", Quote(bad)));
    }
    // "%2F" gives 2 * 16 + 15 = 47, the character '/'.
    out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
    i += 2;
  }
  return out;
}

// ":" followed by digits, or nothing.
bool validOptionalPort(std::string_view port) {
  // A lone ":" passes too, as the loop below then has nothing to check.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return Fail(fmt::format("invalid port {} after host", Quote(colonPort)));
    }
    // The bracketed form is returned as written, without unescaping.
    return std::string(host);
  }
  if (const size_t i = host.rfind(':'); i != std::string_view::npos) {
    const std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) {
      return Fail(fmt::format("invalid port {} after host", Quote(colonPort)));
    }
  }
  return unescape(host);
}

// The port of host:port ("" when there is none).
std::string_view portOf(std::string_view host) {
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return {};
  const size_t close = host.rfind(']');
  // A last colon inside the brackets belongs to the address: "[::1]" has no port, while "[::1]:80"
  // gives "80".
  if (close != std::string_view::npos && close > colon) return {};
  return host.substr(colon + 1);
}

// An absolute request address, as a strict URI parser reads one.
Result<URL> parseRequestURI(std::string_view raw) {
  URL u;
  // Read as unsigned, so bytes from 0x80 up don't turn negative and count as control characters.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Fail("net/url: invalid control character in URL");
  }
  if (raw.empty()) return Fail("empty url");

  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (isLetter(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      u.Scheme = std::string(raw.substr(0, i));
      for (char& ch : u.Scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = raw.substr(i + 1);
    }
    break;
  }

  // A single trailing '?' leaves RawQuery empty; the flag lets String write it back.
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      // "localhost:80" ends here, with scheme "localhost" and opaque part "80"; ParseURL then
      // refuses that scheme.
      u.Opaque = std::string(rest);
      return u;
    }
    return Fail("invalid URI for request");
  }
  if (!u.Scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.HasUser = true;
      // Only the fact that user information was present is kept, not its text.
      authority = authority.substr(at + 1);
    }
    auto host = parseHost(authority);
    if (!host) return Fail(host.error());
    u.Host = *host;
  } else if (!u.Scheme.empty()) {
    u.OmitHost = true;
  }
  auto path = unescape(rest);
  if (!path) return Fail(path.error());
  u.Path = *path;
  // "/a%20b" is kept beside the decoded "/a b", so String returns the original escapes.
  if (u.Path != rest) u.RawPath = std::string(rest);
  return u;
}

}  // namespace

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if ((!Scheme.empty() || !Host.empty()) && !(OmitHost && Host.empty())) {
      if (!Host.empty() || !Path.empty()) out += "//";
      out += Host;
    }
    const std::string& path = RawPath.empty() ? Path : RawPath;
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += "/";
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + (RawFragment.empty() ? Fragment : RawFragment);
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  const std::string_view port = portOf(h);
  // The extra 1 is the colon: "h:80" keeps 4 - 2 - 1 = 1 character, and "h:" also becomes "h".
  if (!port.empty() || h.ends_with(':')) h = h.substr(0, h.size() - port.size() - 1);
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  return std::string(h);
}

Result<URL> ParseURL(std::string_view label, std::string_view text) {
  auto parsed = parseRequestURI(text);
  if (!parsed) {
    Error err(fmt::format("parse {}: {}", Quote(text), parsed.error().Message()));
    logging::Error("the {} {} is not valid: [{}]", label, text, err);
    return Fail(err);
  }
  URL u = std::move(*parsed);
  if (u.Scheme != "https" && u.Scheme != "http") {
    return Fail(fmt::format("the {} \"{}\" is not usable; write it as http(s)://host:port", label, text));
  }
  if (portOf(u.Host).empty()) {
    if (u.Host.ends_with(':')) u.Host.pop_back();
    u.Host += u.Scheme == "http" ? ":80" : ":443";
  }
  return u;
}

}  // namespace vl::profiles
