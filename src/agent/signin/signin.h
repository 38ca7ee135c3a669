// Sign-in through the organization's identity provider: the browser flow
// (authorization code with PKCE, the redirect coming back to a callback
// server on loopback for the length of the wait) and the device-code flow,
// behind one interface. The control server names the provider, client and
// endpoints; the agent keeps no provider settings of its own.
//
//   auto flow = signin::NewOAuthFlow(ctx, cfg);          // browser, else device code
//   auto info = (*flow)->RequestAuthInfo(ctx);           // show the link (and code)
//   auto token = (*flow)->WaitToken(ctx, *info);         // until signed in or ctx ends
//   (*flow)->WaitTokenAsync(ctx, *info, done);           // the same wait as a completion
//
// Tokens, codes and verifiers are never logged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/engine/engine.h"
#include "agent/profiles/profiles.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"

namespace vl::signin {

// What the user is shown and what the wait needs (the keys of the device
// authorization answer).
struct AuthFlowInfo {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  int ExpiresIn = 0;  // seconds
  int Interval = 0;   // seconds
};

// The result of a finished sign-in.
struct TokenInfo {
  std::string AccessToken;
  std::string RefreshToken;
  std::string IDToken;
  std::string TokenType;
  int ExpiresIn = 0;  // seconds from the end of the sign-in
  bool UseIDToken = false;
  std::string Email;  // the account's e-mail or name; empty when unknown
  // The token the device presents: IDToken when UseIDToken, else AccessToken.
  const std::string& GetTokenToUse() const { return UseIDToken ? IDToken : AccessToken; }
};

// One sign-in flow: RequestAuthInfo once, show what it answers, then
// WaitToken (or WaitTokenAsync) on the same object. RequestAuthInfo and
// WaitToken block; the waits end when the context ends. One wait at a time.
// Both flows wait without a thread in WaitTokenAsync.
class OAuthFlow : public std::enable_shared_from_this<OAuthFlow> {
 public:
  using TokenDone = std::function<void(Result<TokenInfo>)>;
  virtual ~OAuthFlow() = default;
  virtual std::string GetClientID(const Context& ctx) = 0;
  virtual Result<AuthFlowInfo> RequestAuthInfo(const Context& ctx) = 0;
  virtual Result<TokenInfo> WaitToken(const Context& ctx, const AuthFlowInfo& info) = 0;
  // The wait as a completion: returns at once and `done` runs once, on a
  // pool thread, with the token or the error WaitToken would return (the
  // context's error as soon as it ends). `done` must not block. The flow
  // must be owned by a shared_ptr. This form runs WaitToken on the shared
  // blocking pool (ErrPoolFull when it is full); a flow that can wait
  // without a thread overrides it.
  virtual void WaitTokenAsync(const Context& ctx, const AuthFlowInfo& info, TokenDone done);
};

// What a flow needs of an HTTP client: a form POST. Thread-safe.
struct HTTPResponse {
  int status = 0;
  std::string body;
};
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // POSTs `form` URL-encoded; a non-2xx status is an answer, not an error.
  virtual Result<HTTPResponse> PostForm(const std::string& url,
                                        const std::vector<std::pair<std::string, std::string>>& form) = 0;
};
// A libcurl client: the system's roots (the built-in ones when the system
// has none), at most 5 idle connections, `timeout` per request, and the
// client certificate when one is given.
std::unique_ptr<HTTPClient> NewHTTPClient(std::optional<profiles::ClientCertKeyPair> clientCert = std::nullopt,
                                          Duration timeout = std::chrono::seconds(10));

struct Timings {
  Duration portProbe = std::chrono::seconds(3);  // per redirect URL
  // How long the browser's result page may take to go out before the
  // callback server closes.
  Duration serverShutdown = std::chrono::seconds(5);
  // How long a connection to the callback server may take to send its
  // request.
  Duration callbackRead = std::chrono::seconds(5);
  // The device-code polling interval when the provider sends none (RFC 8628).
  Duration defaultInterval = std::chrono::seconds(5);
  Duration slowDownStep = std::chrono::seconds(3);
  Clock* clock = nullptr;  // the system clock when null
  // Where the waits' steps and the callback server run (the shared worker
  // pool when null) and the token requests of both flows (the shared
  // blocking pool when null).
  Executor* executor = nullptr;
  BlockingPool* blocking = nullptr;
};

// The browser flow when the control server offers it, else the device-code
// flow; uses the settings' PrivateKey, ManagementURL and ClientCertKeyPair.
Result<std::shared_ptr<OAuthFlow>> NewOAuthFlow(const Context& ctx, const profiles::Config& cfg, Timings t = {});
// Fails when no redirect URL has a free port.
Result<std::shared_ptr<OAuthFlow>> NewPKCEAuthorizationFlow(engine::PKCEAuthProviderConfig provider, Timings t = {});
std::shared_ptr<OAuthFlow> NewDeviceAuthorizationFlow(engine::DeviceAuthProviderConfig provider, Timings t = {},
                                                      std::unique_ptr<HTTPClient> client = nullptr);

// ---- helpers of the flows ----

// "openid ..." gains "profile" and "email" when missing; other scopes are
// returned unchanged.
std::string WithAccountScopes(std::string_view scope);
// Checks the token's "aud" (a text or a list) against `audience`; the
// signature is not examined.
Result<void> IsValidAccessToken(std::string_view token, std::string_view audience);
// The "email" claim, else the "name" claim, of an ID token.
Result<std::string> ParseEmailFromIDToken(std::string_view token);
// ParseEmailFromIDToken, or empty (logged) when the token has neither.
std::string AccountEmail(std::string_view idToken);
// base64url without padding of SHA-256 over the verifier.
std::string S256Challenge(std::string_view verifier);
// The page the browser is shown after the redirect; `error` on failure.
std::string RenderPKCEResult(const std::optional<std::string>& error);

}  // namespace vl::signin
