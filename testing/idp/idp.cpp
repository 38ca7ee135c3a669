/*
 * Plays an OAuth identity provider over plain HTTP: the authorization code flow with a code
 * challenge, and the device code flow, both ending in signed tokens from /token. Start registers
 * the routes, binds and runs the server on its own thread; Stop ends and joins it. Handlers leave
 * grants, device codes and a list of requests in members under mu_, where later requests and the
 * test's calls find them. The test chooses the outcomes beforehand through the setters.
 */
#include "testing/idp/idp.h"

#include <httplib.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/core/hex.h"
#include "platform/core/rand.h"

namespace vl::idp {

namespace {

// The length from sodium includes the terminating NUL, which is cut off again at the end: 32 bytes
// need 44 characters of room and give 43.
std::string base64url(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.find('\0'));
  return out;
}

// Returns the 32 raw bytes of the MAC, which may contain NUL; hence the explicit length.
std::string hmac(const std::string& key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// The code challenge for a verifier: its SHA-256 digest, encoded as raw bytes and not as hex.
std::string s256(std::string_view verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// `n` counts bytes, and each becomes two hex digits: 16 gives 32 characters.
std::string randomText(size_t n) {
  std::vector<uint8_t> b(n);
  CryptoRand::Fill(std::span<uint8_t>(b));
  return HexEncode(b);
}

std::string escapeQuery(std::string_view s) {
  std::string out;
  // The unsigned type matters: isalnum is undefined for negative values, and bytes above 127 must
  // format as two digits. "a b" becomes "a%20b".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::map<std::string, std::string> paramsOf(const httplib::Request& req) {
  std::map<std::string, std::string> out;
  // emplace does not overwrite, so the first value of a repeated parameter stays.
  for (const auto& [k, v] : req.params) out.emplace(k, v);
  return out;
}

// A missing parameter reads the same as an empty one, so the handlers need only one check for
// both.
std::string param(const std::map<std::string, std::string>& p, const std::string& key) {
  auto it = p.find(key);
  return it == p.end() ? "" : it->second;
}

void oauthError(httplib::Response& res, int status, const std::string& error, const std::string& description) {
  nlohmann::json j{{"error", error}};
  if (!description.empty()) j["error_description"] = description;
  res.status = status;
  res.set_content(j.dump(), "application/json");
}

}  // namespace

IdentityProvider::IdentityProvider(Options opts) : opts_(std::move(opts)), port_(opts_.port) {}

IdentityProvider::~IdentityProvider() { Stop(); }

Result<void> IdentityProvider::Start() {
  if (server_) return Fail("the identity provider is already running");
  server_ = std::make_unique<httplib::Server>();
  // Two workers can run handlers at the same time, which is why the handlers lock mu_ around
  // shared state.
  server_->new_task_queue = [] { return new httplib::ThreadPool(2); };
  route();
  // A port found here stays in port_, so a Start after Stop binds the same one and URL() does not
  // change.
  if (port_ == 0) {
    port_ = server_->bind_to_any_port(opts_.host);
    if (port_ < 0) {
      // Dropping the server and setting the port back to 0 lets a later Start try again, instead
      // of reporting that it is running or binding to a negative port.
      server_.reset();
      port_ = 0;
      return Fail(fmt::format("the identity provider could not listen on {}", opts_.host));
    }
  } else if (!server_->bind_to_port(opts_.host, port_)) {
    server_.reset();
    return Fail(fmt::format("the identity provider could not listen on {}:{}", opts_.host, port_));
  }
  // The thread uses the server through a bare pointer, so the server may be destroyed only after
  // the join in Stop.
  thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
  // A stop before the loop runs would be lost.
  while (!server_->is_running()) std::this_thread::yield();
  return {};
}

void IdentityProvider::Stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

int IdentityProvider::Port() const { return port_; }

std::string IdentityProvider::URL() const {
  const bool v6 = opts_.host.find(':') != std::string::npos;
  return fmt::format("http://{}{}{}:{}", v6 ? "[" : "", opts_.host, v6 ? "]" : "", port_);
}

void IdentityProvider::SetAuthorizeAnswer(AuthorizeAnswer a) {
  std::lock_guard l(mu_);
  authorize_ = a;
}

// Replaces the queue. Each poll with a known device code takes the front answer, whichever code it
// is for.
void IdentityProvider::SetDevicePolls(std::vector<std::string> answers) {
  std::lock_guard l(mu_);
  polls_ = std::move(answers);
}

// Confirms the codes handed out so far; one requested afterwards starts unconfirmed.
void IdentityProvider::ConfirmDeviceCodes() {
  std::lock_guard l(mu_);
  for (auto& [code, confirmed] : deviceCodes_) confirmed = true;
}

// The issuer is URL(), so with a port picked by the system a token made before Start would name
// port 0.
std::string IdentityProvider::MakeToken(const std::string& audience) const {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  nlohmann::ordered_json payload{{"iss", URL()}, {"sub", "user-1"}, {"aud", audience}};
  if (!opts_.email.empty()) payload["email"] = opts_.email;
  if (!opts_.name.empty()) payload["name"] = opts_.name;
  payload["iat"] = now;
  payload["exp"] = now + opts_.tokenLifetime;
  // The signature covers the encoded header and payload joined by a dot, exactly as sent, so
  // nothing may be re-encoded after this.
  const std::string signedPart =
      base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(payload.dump());
  return signedPart + "." + base64url(hmac(opts_.signingKey, signedPart));
}

// Recomputes the MAC over everything before the last dot. Only the signature counts: an expired
// token, or one for another audience, is still reported as issued.
bool IdentityProvider::Issued(std::string_view token) const {
  const size_t dot = token.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string want = base64url(hmac(opts_.signingKey, token.substr(0, dot)));
  const std::string_view got = token.substr(dot + 1);
  // sodium_memcmp reads the same length from both sides, so the sizes must be compared first.
  return got.size() == want.size() && sodium_memcmp(got.data(), want.data(), want.size()) == 0;
}

// The access token is for the given audience, while the ID token is always for the client itself.
// The refresh token is random text that is stored nowhere.
std::string IdentityProvider::tokenAnswer(const std::string& audience) const {
  nlohmann::ordered_json j{{"access_token", MakeToken(audience)},
                           {"id_token", MakeToken(opts_.clientID)},
                           {"refresh_token", randomText(16)},
                           {"token_type", "Bearer"},
                           {"expires_in", opts_.tokenLifetime}};
  return j.dump();
}

std::vector<Request> IdentityProvider::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

std::vector<Request> IdentityProvider::RequestsTo(const std::string& path) const {
  std::vector<Request> out;
  // Works on the copy from Requests(), which takes the lock itself, so none is taken here.
  for (auto& r : Requests())
    if (r.path == path) out.push_back(r);
  return out;
}

// Takes mu_, so handlers call it before they lock. It runs ahead of their checks, so refused
// requests are listed too.
void IdentityProvider::record(const std::string& path, const std::map<std::string, std::string>& params) {
  std::lock_guard l(mu_);
  requests_.push_back({path, params});
}

void IdentityProvider::route() {
  server_->Get("/authorize", [this](const httplib::Request& req, httplib::Response& res) {
    auto p = paramsOf(req);
    record("/authorize", p);
    const std::string redirect = param(p, "redirect_uri");
    // Answered with a plain 400 and not with a redirect, since the redirect address may be the
    // very thing missing.
    if (param(p, "response_type") != "code" || param(p, "client_id") != opts_.clientID || redirect.empty() ||
        param(p, "code_challenge_method") != "S256" || param(p, "code_challenge").empty()) {
      res.status = 400;
      res.set_content("bad authorization request", "text/plain");
      return;
    }
    AuthorizeAnswer answer;
    {
      std::lock_guard l(mu_);
      answer = authorize_;
    }
    const std::string state = param(p, "state");
    // A redirect that already has a query is extended: "/cb?x=1" continues with "&code=...", "/cb"
    // with "?code=...".
    const std::string sep = redirect.find('?') == std::string::npos ? "?" : "&";
    std::string query;
    switch (answer) {
      case AuthorizeAnswer::Denied:
        query = "error=access_denied&error_description=denied&state=" + escapeQuery(state);
        break;
      case AuthorizeAnswer::DeniedBare:
        query = "error=access_denied&state=" + escapeQuery(state);
        break;
      // All other answers grant a code. Only Code returns the caller's state and WrongState a
      // random one; any further value leaves the state out.
      default: {
        const std::string code = randomText(16);
        {
          std::lock_guard l(mu_);
          // Keeps what /token needs later: the redirect and challenge to compare, and the client
          // and audience to issue for.
          codes_[code] = Grant{param(p, "client_id"), redirect, param(p, "code_challenge"), param(p, "audience")};
        }
        query = "code=" + code;
        if (answer == AuthorizeAnswer::Code) query += "&state=" + escapeQuery(state);
        if (answer == AuthorizeAnswer::WrongState) query += "&state=" + escapeQuery(randomText(24));
      }
    }
    res.set_redirect(redirect + sep + query, 302);
  });

  server_->Post("/device/code", [this](const httplib::Request& req, httplib::Response& res) {
    auto p = paramsOf(req);
    record("/device/code", p);
    if (param(p, "client_id") != opts_.clientID) return oauthError(res, 400, "invalid_client", "unknown client");
    const std::string device = randomText(16);
    const std::string user = randomText(4);
    {
      std::lock_guard l(mu_);
      // The user code leads to the device code, and that to its confirmed flag, so the page at
      // /device can confirm a code that the poller knows only by its device code.
      deviceCodes_[device] = false;
      userCodes_[user] = device;
    }
    nlohmann::ordered_json j{{"device_code", device},
                             {"user_code", user},
                             {"verification_uri", URL() + "/device"}};
    if (opts_.sendCompleteURI) j["verification_uri_complete"] = URL() + "/device?user_code=" + user;
    // Lifetime and interval are only told to the client. No clock runs here; a test plays expiry
    // with the poll answer "expired_token".
    j["expires_in"] = opts_.deviceCodeLifetime;
    j["interval"] = opts_.deviceInterval;
    res.set_content(j.dump(), "application/json");
  });

  server_->Get("/device", [this](const httplib::Request& req, httplib::Response& res) {
    auto p = paramsOf(req);
    record("/device", p);
    std::lock_guard l(mu_);
    auto it = userCodes_.find(param(p, "user_code"));
    if (it == userCodes_.end()) {
      res.status = 404;
      res.set_content("unknown code", "text/plain");
      return;
    }
    // Opening the page with a known user code is the whole sign-in; the next unscripted poll gets
    // tokens.
    deviceCodes_[it->second] = true;
    res.set_content("signed in", "text/plain");
  });

  server_->Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
    auto p = paramsOf(req);
    record("/token", p);
    if (param(p, "client_id") != opts_.clientID) return oauthError(res, 401, "invalid_client", "unknown client");
    const std::string grant = param(p, "grant_type");
    if (grant == "authorization_code") {
      Grant g;
      {
        std::lock_guard l(mu_);
        auto it = codes_.find(param(p, "code"));
        if (it == codes_.end()) return oauthError(res, 400, "invalid_grant", "unknown code");
        g = it->second;
        // A code works once. It is taken out under the same lock as the lookup and before the
        // checks below, so a wrong redirect or verifier uses it up too.
        codes_.erase(it);
      }
      if (g.redirect != param(p, "redirect_uri")) return oauthError(res, 400, "invalid_grant", "redirect mismatch");
      if (s256(param(p, "code_verifier")) != g.challenge)
        return oauthError(res, 400, "invalid_grant", "code verifier does not match");
      // Without an audience in the authorization request, the access token is made out to the
      // client.
      res.set_content(tokenAnswer(g.audience.empty() ? g.clientID : g.audience), "application/json");
      return;
    }
    if (grant != "urn:ietf:params:oauth:grant-type:device_code")
      return oauthError(res, 400, "unsupported_grant_type", "");
    std::string answer;
    {
      std::lock_guard l(mu_);
      auto it = deviceCodes_.find(param(p, "device_code"));
      // Checked before the queue, so a poll with an unknown code uses up no scripted answer.
      if (it == deviceCodes_.end()) return oauthError(res, 400, "invalid_grant", "unknown device code");
      // Scripted answers win over the confirmed flag. With "slow_down" and "token" queued, the
      // first poll gets that error, the second gets tokens though nobody signed in, and the third
      // follows the flag.
      if (!polls_.empty()) {
        answer = polls_.front();
        polls_.erase(polls_.begin());
      } else {
        answer = it->second ? "token" : "authorization_pending";
      }
    }
    if (answer == "token") return res.set_content(tokenAnswer(opts_.audience), "application/json");
    // A plain-text 503 stands for an outage: the client gets no OAuth error to parse.
    if (answer == "unavailable") {
      res.status = 503;
      res.set_content("the provider is down for maintenance", "text/plain");
      return;
    }
    if (answer == "expired_token") return oauthError(res, 400, answer, "the device code has expired");
    if (answer == "access_denied") return oauthError(res, 400, answer, "the user refused the sign-in");
    if (answer == "bare_error") return oauthError(res, 400, "invalid_request", "");
    // Any other answer, "authorization_pending" included, is sent as the error name itself, so a
    // test can queue errors that have no branch here.
    oauthError(res, 400, answer, "");
  });
}

}  // namespace vl::idp
