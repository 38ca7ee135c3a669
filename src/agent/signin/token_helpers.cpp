// Token checks, scopes, encodings and the browser's result page.
#include <sodium.h>

#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/signin/internal.h"
#include "agent/signin/signin.h"
#include "platform/core/hex.h"
#include "platform/core/rand.h"
#include "platform/logging/logging.h"

namespace vl::signin {

namespace detail {

// Works byte by byte and follows form encoding, not path encoding: a space becomes a plus sign,
// and other bytes outside the kept set become a percent sign with two uppercase hex digits. "a
// b&c" gives "a+b%26c", and a two-byte UTF-8 letter gives two such groups.
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The unsigned type matters: isalnum is undefined for negative values, and a sign-extended byte
  // would not format as two hex digits.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Keeps the pairs in the order given, duplicates included. Both sides are escaped, so a separator
// inside a value cannot split it: {a, 1} and {b, x&y} give "a=1&b=x%26y". An empty list gives an
// empty string.
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    // After the first pair the output holds at least "=", so this test works even when the first
    // key and value are both empty.
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

std::string Base64URL(std::string_view bytes) {
  // The length libsodium reports includes room for a terminating NUL, which it writes. For 32
  // input bytes the buffer is 44 long and the text 43.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // Drops the terminator, which would otherwise stay as part of the string. The base64 alphabet
  // has no NUL, so the first one found is the end.
  out.resize(out.find('\0'));
  return out;
}

Result<std::string> DecodeBase64URL(std::string_view text) {
  // Four characters decode to at most three bytes, so a buffer as long as the text always has
  // room.
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  // When given an end pointer, libsodium can stop at a foreign character and still return 0, so
  // the end position must be compared too. Padding is refused: "YQ" decodes to "a", while "YQ=="
  // stops at byte 2 and fails.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return Fail(fmt::format("illegal base64 data at input byte {}", end ? end - text.data() : 0));
  }
  out.resize(len);
  return out;
}

Result<std::string> RandomBytesInHex(size_t n) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return Fail("the system's random source is not available");
  std::vector<uint8_t> b(n);
  randombytes_buf(b.data(), b.size());
  return HexEncode(b);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // A length mismatch returns at once, so only the content is compared in constant time, not the
  // length.
  if (a.size() != b.size()) return false;
  // Two empty views are equal. Testing for that first keeps their possibly null data pointers away
  // from sodium_memcmp.
  return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace detail

namespace {

// The results are views into s, so its storage must outlive them. Runs of whitespace count as one
// separator: " a  b " gives "a" and "b".
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    // Trailing whitespace leaves i and j both at the end, and this check keeps an empty field from
    // being added.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The decoded JSON payload of a dotted token.
Result<nlohmann::json> payloadOf(std::string_view token, bool wrap) {
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos) return Fail("invalid token format");
  std::string_view body = token.substr(dot + 1);
  // For "h.p.s" the body is "p.s" before this cut and "p" after it. With a single dot, find
  // returns npos and the whole rest is kept.
  body = body.substr(0, body.find('.'));
  auto raw = detail::DecodeBase64URL(body);
  // The wrap flag only decides whether errors carry a context prefix; the email parser asks for it
  // and the audience check does not.
  if (!raw) return Fail(wrap ? Wrap("could not decode the token body", raw.error()) : raw.error());
  // The JSON parser throws on bad input; catching here turns that into a failed Result like the
  // other errors.
  try {
    return nlohmann::json::parse(*raw);
  } catch (const std::exception& e) {
    Error err(e.what());
    return Fail(wrap ? Wrap("json unmarshal error", err) : err);
  }
}

// Makes one pass over the input, so the ampersands it inserts are not escaped again.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// "openid" becomes "openid profile email", and "openid email" becomes "openid email profile".
// Scopes without "openid" come back unchanged.
std::string WithAccountScopes(std::string_view scope) {
  auto parts = fields(scope);
  auto has = [&](std::string_view p) { return std::find(parts.begin(), parts.end(), p) != parts.end(); };
  if (!has("openid")) return std::string(scope);
  bool added = false;
  for (std::string_view want : {"profile", "email"}) {
    if (!has(want)) {
      parts.push_back(want);
      added = true;
    }
  }
  // Returning the input keeps its original spacing; once a scope is added, the list is rebuilt
  // with single spaces.
  if (!added) return std::string(scope);
  std::string out;
  for (auto p : parts) out += (out.empty() ? "" : " ") + std::string(p);
  return out;
}

// Success means that the "aud" claim names the given audience; no other claim is looked at.
Result<void> IsValidAccessToken(std::string_view token, std::string_view audience) {
  if (token.empty()) return Fail("the sign-in service returned an empty token");
  auto claims = payloadOf(token, false);
  if (!claims) return Fail(claims.error());
  // The order matters: indexing a mutable JSON object inserts a missing key, and indexing a
  // non-object by name throws, so both cases are ruled out first.
  if (!claims->is_object() || !claims->contains("aud") || (*claims)["aud"].is_null())
    return Fail("the token has no audience");
  const auto& aud = (*claims)["aud"];
  if (aud.is_string() && aud.get<std::string>() == audience) return {};
  // A token may list several audiences, and one exact match is enough: ["api", "web"] passes for
  // "web". Items that are not strings are skipped, since reading them as strings would throw.
  if (aud.is_array()) {
    for (const auto& a : aud)
      if (a.is_string() && a.get<std::string>() == audience) return {};
  }
  return Fail("the token audience does not match");
}

Result<std::string> ParseEmailFromIDToken(std::string_view token) {
  auto claims = payloadOf(token, true);
  if (!claims) return Fail(claims.error());
  if (!claims->is_object()) return Fail(Wrap("json unmarshal error", Error("the token body is not an object")));
  // The order is the preference, so the result may be a name rather than an address. A null or
  // non-string email falls through to the name, but an empty email string is returned as it is.
  for (const char* key : {"email", "name"}) {
    auto it = claims->find(key);
    if (it != claims->end() && it->is_string()) return it->get<std::string>();
  }
  return Fail("the token carries neither an email nor a name");
}

// Turns both a missing and an unreadable token into an empty string; only the log level and
// message tell them apart.
std::string AccountEmail(std::string_view idToken) {
  if (idToken.empty()) {
    logging::Debug("the provider sent no ID token, so the account of this sign-in is not known");
    return "";
  }
  auto email = ParseEmailFromIDToken(idToken);
  if (!email) {
    logging::Warn("could not read the email claim from the ID token: {}", email.error());
    return "";
  }
  return *email;
}

// Builds the PKCE S256 challenge: the 32 raw digest bytes, not their hex form, become 43
// characters of unpadded base64url.
std::string S256Challenge(std::string_view verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return detail::Base64URL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string RenderPKCEResult(const std::optional<std::string>& error) {
  // Presence alone decides, so an error that is set but empty still gives the failure page.
  const bool failed = error.has_value();
  std::string panel;
  if (failed) {
    panel = "<h1>Sign-in did not finish</h1>\n"
            "<p>Veltrana could not complete the sign-in. The reason it gave:</p>\n"
            "<pre class=\"reason\">" +
            htmlEscape(*error) +
            "</pre>\n"
            "<p class=\"hint\">Close this tab and start the sign-in again from the app or terminal.</p>\n";
  } else {
    panel = "<h1>You are signed in</h1>\n"
            "<p>Veltrana has confirmed who you are. Go back to the app or terminal you started from.</p>\n"
            "<p class=\"hint\">This tab is no longer needed and can be closed.</p>\n";
  }
  // Doubled braces are literal CSS braces to fmt; the three single pairs take the title, accent
  // colour and panel in that order. The panel is an argument, so braces in an error text are not
  // read as format fields.
  return fmt::format(
      R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{}</title>
<style>
:root {{ color-scheme: dark light; --bg: #0f1419; --panel: #1a2129; --text: #e6e9ed; --muted: #9aa5b1; --accent: {}; }}
@media (prefers-color-scheme: light) {{ :root {{ --bg: #f4f6f8; --panel: #ffffff; --text: #1a2129; --muted: #52606d; }} }}
body {{ margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
       background: var(--bg); color: var(--text); font: 16px/1.5 system-ui, sans-serif; }}
.panel {{ background: var(--panel); border-top: 4px solid var(--accent); border-radius: 8px; padding: 2rem 2.5rem; max-width: 34rem; }}
.mark {{ display: flex; align-items: center; gap: .5rem; font-weight: 700; letter-spacing: .04em; }}
.mark svg {{ width: 28px; height: 28px; }}
h1 {{ font-size: 1.4rem; margin: 1.2rem 0 .6rem; }}
.reason {{ white-space: pre-wrap; word-break: break-word; background: var(--bg); padding: .8rem 1rem; border-radius: 6px; }}
.hint {{ color: var(--muted); font-size: .9rem; }}
</style>
</head>
<body>
<main class="panel">
<div class="mark"><svg viewBox="0 0 32 32" aria-hidden="true"><path d="M4 6 L16 28 L28 6" fill="none" stroke="currentColor" stroke-width="4" stroke-linejoin="round"/></svg>Veltrana</div>
{}</main>
</body>
</html>
)",
      failed ? "Veltrana sign-in failed" : "Veltrana sign-in complete", failed ? "#e5484d" : "#30a46c", panel);
}

}  // namespace vl::signin
