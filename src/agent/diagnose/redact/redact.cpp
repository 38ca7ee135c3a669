#include "agent/diagnose/redact/redact.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <set>
#include <utility>
#include <vector>

#include "platform/buildinfo/buildinfo.h"
#include "platform/core/rand.h"

namespace vl::diagnose::redact {

namespace {

constexpr std::string_view kTokenAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// What stands for user information and query values of a URL.
constexpr std::string_view kRedacted = "redacted";

IPAddr mustParse(std::string_view s) { return IPAddr::Parse(s).value(); }

// The host of a URL without user information, port and brackets.
std::string urlHost(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

// A compiled pattern, matched by PCRE2 (compiled to machine code where the
// processor allows). Its matcher keeps no state on the call stack, so text
// of any length is safe; every repetition in the patterns below is bounded
// too, so that scanning stays linear in the length of the text.
class Pattern {
 public:
  Pattern() = default;
  Pattern(std::string_view pattern, uint32_t options) {
    int err = 0;
    PCRE2_SIZE at = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &at, nullptr);
    if (code_ == nullptr) {
      PCRE2_UCHAR msg[256];
      pcre2_get_error_message(err, msg, sizeof(msg));
      throw std::logic_error(fmt::format("pattern {} at {}: {}", pattern, at, reinterpret_cast<const char*>(msg)));
    }
    // Without machine-code support the interpreter runs the same pattern.
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  Pattern(Pattern&& o) noexcept : code_(std::exchange(o.code_, nullptr)) {}
  Pattern& operator=(Pattern&& o) noexcept {
    std::swap(code_, o.code_);
    return *this;
  }
  ~Pattern() { pcre2_code_free(code_); }

  // Replaces every match in `text` by `fn` of it. Should the matcher fail
  // (a resource limit), the text from there on is withheld rather than
  // shown unredacted.
  template <typename Fn>
  std::string ReplaceAll(std::string_view text, Fn fn) const {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (md == nullptr) throw std::bad_alloc();
    std::string out;
    size_t from = 0;
    for (;;) {
      const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, md, nullptr);
      if (rc == PCRE2_ERROR_NOMATCH) {
        out.append(text.substr(from));
        break;
      }
      if (rc < 0) {
        out += "[rest withheld: the anonymizer could not scan it]";
        break;
      }
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      out.append(text.substr(from, ov[0] - from));
      out += fn(std::string(text.substr(ov[0], ov[1] - ov[0])));
      from = ov[1];
      if (ov[1] == ov[0]) {  // no pattern here matches empty text
        out.append(text.substr(from));
        break;
      }
    }
    pcre2_match_data_free(md);
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
};

struct Tables {
  std::vector<std::string> ownDomains;
  std::set<IPAddr> wellKnown;
  Prefix shared;
  Pattern v4, v6, uri, domainField, hostToken;
};

const Tables& tables() {
  static const Tables t = [] {
    Tables t;
    t.ownDomains = {"veltrana.internal", ".domain"};
    for (const std::string& url :
         {buildinfo::AppURL(), buildinfo::AdminURL(), buildinfo::MgmtURL(), buildinfo::PkgsURL(),
          buildinfo::DocsURL(), buildinfo::EnrollmentKeysDocsURL(), buildinfo::LocalResolverDocsURL()}) {
      const std::string host = urlHost(url);
      const auto last = host.rfind('.');
      if (host.empty() || last == std::string::npos) continue;
      const auto before = host.rfind('.', last - 1);
      std::string two = before == std::string::npos ? host : host.substr(before + 1);
      if (std::find(t.ownDomains.begin(), t.ownDomains.end(), two) == t.ownDomains.end())
        t.ownDomains.push_back(std::move(two));
    }
    for (const char* a : {"8.8.8.8", "8.8.4.4", "2001:4860:4860::8888", "2001:4860:4860::8844", "1.1.1.1", "1.0.0.1",
                          "2606:4700:4700::1111", "2606:4700:4700::1001", "9.9.9.9", "149.112.112.112", "2620:fe::fe",
                          "2620:fe::9", "128.0.0.0", "8000::"})
      t.wellKnown.insert(mustParse(a));
    t.shared = Prefix::Parse("100.64.0.0/10").value();
    // An IPv6 text has at most 45 characters and a zone name at most 64;
    // a URL is looked at up to 8 KiB (its host comes first).
    t.v4 = Pattern(R"(\b(?:[0-9]{1,3}\.){3}[0-9]{1,3}\b)", 0);
    t.v6 = Pattern(R"(\b([0-9a-fA-F:]{1,44}:[0-9a-fA-F]{0,4})(?:%[0-9a-zA-Z]{1,64})?(?:/[0-9]{1,3})?(?::[0-9]{1,5})?\b)",
                   0);
    t.uri = Pattern(R"(\b([a-z][a-z0-9+.-]{0,31}://|stuns?:|turns?:)\S{1,8192}\b)", PCRE2_CASELESS);
    t.domainField = Pattern(R"(\bdomain=([^\s,:"]{1,1024}))", 0);
    // A run of name characters that does not continue a word, a path or
    // another name; whether it is a host name is decided on the match.
    t.hostToken = Pattern(R"((?<![\w.\-/])[A-Za-z0-9_][A-Za-z0-9_.\-]{0,252}+(?![A-Za-z0-9_.\-]))", 0);
    return t;
  }();
  return t;
}

bool keepAddr(const IPAddr& ip) {
  const IPAddr u = ip.Unmap().WithZone("");
  const IPAddr bare = ip.WithZone("");
  if (u.IsLoopback() || u.IsMulticast() || u.IsLinkLocalUnicast() || u.IsPrivate()) return true;
  if (bare.IsUnspecified()) return true;
  if (ip.Zone().empty() && tables().wellKnown.contains(ip)) return true;
  if (ip.Is4() && tables().shared.Contains(ip)) return true;
  return false;
}

// Whether `name` reads as a host name: two labels or more of letters,
// digits, '-' and '_', the last one a top-level label (letters, or an
// encoded "xn--" one). File names of the agent's own (client.log,
// veltrana.sock) end in a suffix that is no top-level label and stay.
bool hostLike(std::string_view name) {
  static const std::set<std::string, std::less<>> kFileSuffixes = {
      "bak", "cc",  "conf", "cpp",   "crt", "err", "go",      "gz",     "hpp", "ini", "js",   "json", "key",
      "lock", "log", "out", "pem",  "pid", "proto", "py",  "sock", "service", "socket", "tar", "tgz", "tmp", "toml",
      "txt", "xz",  "yaml", "yml",  "zst"};
  if (name.size() > 253) return false;
  size_t labels = 0;
  std::string_view last;
  for (size_t start = 0;;) {
    const size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels < 2 || last.size() < 2) return false;
  std::string lower(last);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (kFileSuffixes.contains(lower)) return false;
  if (lower.starts_with("xn--")) return true;
  return std::all_of(lower.begin(), lower.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The query of a URL with every value replaced (keys stay); with `pairsOnly`
// (a fragment) only the values of key=value parts.
std::string redactQuery(std::string_view query, bool pairsOnly) {
  std::string out;
  for (size_t start = 0;;) {
    const size_t amp = query.find_first_of("&;", start);
    const std::string_view part = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos) {
      out += part.substr(0, eq + 1);
      if (eq + 1 < part.size()) out += kRedacted;
    } else if (!part.empty() && !pairsOnly) {
      out += kRedacted;
    } else {
      out += part;
    }
    if (amp == std::string_view::npos) break;
    out += query[amp];
    start = amp + 1;
  }
  return out;
}

// The part of a URL after its host: the path as it is, the query's and the
// fragment's values replaced.
std::string redactURLTail(std::string_view tail) {
  const size_t hash = tail.find('#');
  std::string_view fragment;
  if (hash != std::string_view::npos) {
    fragment = tail.substr(hash + 1);
    tail = tail.substr(0, hash);
  }
  std::string out;
  if (const size_t q = tail.find('?'); q != std::string_view::npos) {
    out = std::string(tail.substr(0, q + 1)) + redactQuery(tail.substr(q + 1), false);
  } else {
    out = std::string(tail);
  }
  if (hash != std::string_view::npos) out += "#" + redactQuery(fragment, true);
  return out;
}

std::string randomToken(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kTokenAlphabet[CryptoRand::Uniform(kTokenAlphabet.size())];
  return out;
}

}  // namespace

StartAddresses DefaultAddresses() { return {IPAddr::V4(198, 51, 100, 0), mustParse("100::")}; }

Anonymizer::Anonymizer(const StartAddresses& start)
    : firstV4_(start.v4),
      nextV4_(start.v4),
      firstV6_(start.v6),
      nextV6_(start.v6) {}

bool Anonymizer::issued(const IPAddr& ip) const {
  if (ip.Is4()) return firstV4_ <= ip && ip <= nextV4_;
  return firstV6_ <= ip && ip <= nextV6_;
}

IPAddr Anonymizer::AnonymizeIP(const IPAddr& ip) {
  if (!ip.IsValid() || keepAddr(ip) || issued(ip)) return ip;
  if (auto it = ips_.find(ip); it != ips_.end()) return it->second;
  IPAddr& next = ip.Is4() ? nextV4_ : nextV6_;
  const IPAddr replacement = next;
  // At the end of the family the counter stays on its last address rather
  // than wrapping onto replacements already handed out.
  if (IPAddr after = next.Next(); after.IsValid()) next = after;
  ips_.emplace(ip, replacement);
  return replacement;
}

std::string Anonymizer::AnonymizeIPString(std::string_view text) {
  auto ip = IPAddr::Parse(text);
  if (!ip) return std::string(text);
  return AnonymizeIP(*ip).String();
}

std::string Anonymizer::AnonymizeDomain(std::string_view input) {
  std::string_view name = input;
  const bool dot = name.ends_with('.');
  if (dot) name.remove_suffix(1);
  for (const auto& own : tables().ownDomains)
    if (name.ends_with(own)) return std::string(input);
  const auto last = name.rfind('.');
  if (last == std::string_view::npos) return std::string(input);
  const auto before = last == 0 ? std::string_view::npos : name.rfind('.', last - 1);
  const size_t keyStart = before == std::string_view::npos ? 0 : before + 1;
  const std::string key(name.substr(keyStart));
  auto it = domains_.find(key);
  if (it == domains_.end()) it = domains_.emplace(key, "anon-" + randomToken(5) + ".domain").first;
  return std::string(name.substr(0, keyStart)) + it->second + (dot ? "." : "");
}

std::string Anonymizer::anonymizeHost(std::string_view host) {
  // An address literal goes through the address table, so that a server
  // named by its address gets the same replacement as everywhere else.
  if (auto ip = IPAddr::Parse(host)) return AnonymizeIP(*ip).String();
  return AnonymizeDomain(host);
}

std::string Anonymizer::anonymizeHostPort(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::string(text);
    const std::string_view rest = text.substr(close + 1);
    auto ip = IPAddr::Parse(text.substr(1, close - 1));
    if (!ip || !(rest.empty() || rest.starts_with(':'))) return std::string(text);
    return "[" + AnonymizeIP(*ip).String() + "]" + std::string(rest);
  }
  const auto colon = text.rfind(':');
  if (colon != std::string_view::npos && text.substr(0, colon).find(':') == std::string_view::npos)
    return anonymizeHost(text.substr(0, colon)) + std::string(text.substr(colon));
  return anonymizeHost(text);
}

std::string Anonymizer::AnonymizeURI(std::string_view text) {
  // scheme ":" then either "//" authority, or an opaque part.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::string(text);
  const std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::string(text);
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::string(text);
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return std::string(text);
  std::string_view rest = text.substr(colon + 1);
  std::string out(text.substr(0, colon + 1));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    const std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    out += "//";
    // User information (a name, often a password) is never shown.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      out += std::string(kRedacted) + "@";
      authority = authority.substr(at + 1);
    }
    if (!authority.empty()) {
      out += anonymizeHostPort(authority);
    }
    out += redactURLTail(tail);
    return out;
  }
  if (rest.empty() || rest.starts_with('/')) return std::string(text.substr(0, colon + 1)) + redactURLTail(rest);
  const auto end = rest.find_first_of("?#");
  out += anonymizeHostPort(rest.substr(0, end));
  if (end != std::string_view::npos) out += redactURLTail(rest.substr(end));
  return out;
}

std::string Anonymizer::AnonymizeString(std::string_view input) {
  const Tables& t = tables();
  std::string s = t.v4.ReplaceAll(input, [this](const std::string& m) { return AnonymizeIPString(m); });
  s = t.v6.ReplaceAll(s, [this](const std::string& m) { return AnonymizeIPString(m); });
  for (const auto& [key, replacement] : domains_) {
    for (size_t pos = s.find(key); pos != std::string::npos; pos = s.find(key, pos + replacement.size())) {
      s.replace(pos, key.size(), replacement);
    }
  }
  s = t.uri.ReplaceAll(s, [this](const std::string& m) { return AnonymizeURI(m); });
  s = t.domainField.ReplaceAll(s, [this](const std::string& m) {
    const std::string value = m.substr(std::string_view("domain=").size());
    if (value.ends_with(".domain")) return m;
    return "domain=" + AnonymizeDomain(value);
  });
  // Every other name that reads as a host, whether seen before or not.
  s = t.hostToken.ReplaceAll(s, [this](const std::string& m) {
    std::string_view name(m);
    size_t dots = 0;
    while (name.ends_with('.')) {  // the end of a sentence
      name.remove_suffix(1);
      ++dots;
    }
    if (!hostLike(name)) return m;
    return AnonymizeDomain(name) + std::string(dots, '.');
  });
  return s;
}

std::string Anonymizer::AnonymizeRoute(std::string_view text) {
  if (auto p = Prefix::Parse(text)) {
    return fmt::format("{}/{}", AnonymizeIPString(p->Addr().String()), p->Bits());
  }
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t sep = text.find(", ", start);
    if (start != 0) out += ", ";
    out += AnonymizeDomain(text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
    if (sep == std::string_view::npos) break;
    start = sep + 2;
  }
  return out;
}

}  // namespace vl::diagnose::redact
