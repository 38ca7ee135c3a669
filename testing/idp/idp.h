// An identity provider for tests and the development network, an HTTP
// server on loopback:
//
//   GET  /authorize       the browser step of the authorization-code grant
//                         with PKCE: answers 302 to the redirect URL with a
//                         code and the state (or an error, by the set answer)
//   POST /token           exchanges a code (checking the S256 verifier, the
//                         client and the redirect URL) or polls a device code
//   POST /device/code     starts a device-code sign-in
//   GET  /device          the page of the device code: opening it (the
//                         "browser" following the link) confirms the sign-in
//
// Tokens are JWT-shaped: a header, a payload with aud, email, name, sub and
// exp, and an HMAC-SHA256 signature with the provider's key, which Issued()
// checks (the test control server accepts sign-in tokens through it).
//
//   idp::IdentityProvider provider({});
//   ASSERT_TRUE(provider.Start());
//   ... point the sign-in settings at provider.URL() ...
//
// Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/error.h"

namespace httplib {
class Server;
}

namespace vl::idp {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free one (kept across restarts)
  std::string clientID = "veltrana-cli";
  // The audience of access tokens; ID tokens carry the client ID.
  std::string audience = "veltrana-api";
  // The claims of the signed-in account; an empty one is left out.
  std::string email = "ada@example.test";
  std::string name = "Ada Example";
  std::string signingKey = "veltrana-test-provider";
  int tokenLifetime = 3600;        // seconds
  int deviceCodeLifetime = 300;    // seconds
  int deviceInterval = 5;          // seconds, as sent (0 or less is sent as is)
  bool sendCompleteURI = true;     // verification_uri_complete in device answers
};

// What /authorize answers the browser.
enum class AuthorizeAnswer {
  Code,          // code and the request's state
  Denied,        // error=access_denied, error_description=denied, state
  DeniedBare,    // error=access_denied without a description, state
  WrongState,    // a code with a state the client did not send
  NoState,       // a code without a state
};

// One request as the provider saw it.
struct Request {
  std::string path;
  std::map<std::string, std::string> params;  // query or form
};

class IdentityProvider {
 public:
  explicit IdentityProvider(Options opts);
  ~IdentityProvider();
  IdentityProvider(const IdentityProvider&) = delete;
  IdentityProvider& operator=(const IdentityProvider&) = delete;

  Result<void> Start();
  void Stop();
  int Port() const;
  // "http://127.0.0.1:<port>"
  std::string URL() const;
  std::string AuthorizeURL() const { return URL() + "/authorize"; }
  std::string TokenURL() const { return URL() + "/token"; }
  std::string DeviceCodeURL() const { return URL() + "/device/code"; }
  const Options& Settings() const { return opts_; }

  void SetAuthorizeAnswer(AuthorizeAnswer a);
  // The answers of the next device-code polls, in order: "authorization_pending",
  // "slow_down", "expired_token", "access_denied" (status 400 with the
  // standard's error and a description), "bare_error" (400, an error without
  // a description), "unavailable" (503). Past the script a poll answers a
  // token once the code was confirmed, else authorization_pending.
  void SetDevicePolls(std::vector<std::string> answers);
  // Confirms every device code issued so far, as a user entering it would.
  void ConfirmDeviceCodes();

  // Whether `token` was signed by this provider.
  bool Issued(std::string_view token) const;
  // A token of this provider for `audience` with the account's claims.
  std::string MakeToken(const std::string& audience) const;

  std::vector<Request> Requests() const;
  std::vector<Request> RequestsTo(const std::string& path) const;

 private:
  struct Grant {
    std::string clientID, redirect, challenge, audience;
  };
  void route();
  void record(const std::string& path, const std::map<std::string, std::string>& params);
  std::string tokenAnswer(const std::string& audience) const;

  const Options opts_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  AuthorizeAnswer authorize_ = AuthorizeAnswer::Code;
  std::vector<std::string> polls_;
  std::map<std::string, Grant> codes_;          // authorization code -> grant
  std::map<std::string, bool> deviceCodes_;     // device code -> confirmed
  std::map<std::string, std::string> userCodes_;  // user code -> device code
  std::vector<Request> requests_;
};

}  // namespace vl::idp
