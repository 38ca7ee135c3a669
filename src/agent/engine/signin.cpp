// The identity provider's settings for the two sign-in flows, fetched from
// the control server and checked before a flow is built from them.
#include <fmt/format.h>

#include "agent/engine/engine.h"
#include "agent/engine/internal.h"
#include "control.pb.h"
#include "platform/logging/logging.h"

namespace vl::engine {

namespace {

// `what` goes into the sentence as it stands, so it should read well after "with no", as "Client
// ID" does.
Error Missing(std::string_view what) {
  return Error(fmt::format("the control plane sent a sign-in provider with no {}; ask your Veltrana administrator", what));
}

// The shared steps; `ask` makes the one call that differs.
template <typename Answer>
Result<Answer> fetch(const Context& ctx, std::string_view privateKey, const profiles::URL& url,
                     const controllink::Timings& timings,
                     const std::function<Result<Answer>(controllink::Client&, const cryptobox::Key&)>& ask,
                     std::string_view notSetUp, std::string_view cannotLoad) {
  // A failure to get a client is returned without a log line here, unlike the two later steps,
  // which log before they return.
  auto client = detail::GetMgmClient(ctx, privateKey, url, timings);
  if (!client) return Fail(client.error());
  logging::Debug("control plane {} reached", url.String());
  // Closes the client on each return below, the early ones included. It is declared after `client`
  // and so destroyed before it, which keeps the raw pointer good for the close.
  struct Closer {
    controllink::Client* c;
    ~Closer() { detail::CloseClient(*c); }
  } closer{client->get()};
  // The server's key has to come first, because `ask` needs it for its call.
  auto key = (*client)->GetServerPublicKey();
  if (!key) {
    logging::Error("cannot fetch control plane key: {}", key.error());
    return Fail(key.error());
  }
  auto answer = ask(**client, *key);
  if (!answer) {
    // NotFound means the server has no such flow set up, which is a matter of configuration and
    // gets a warning; other failures are logged as errors. The caller receives the same error in
    // both cases and can tell them apart by its code.
    if (RpcCodeOf(answer.error()) == RpcCode::NotFound) {
      logging::Warn("{}: {}", notSetUp, answer.error());
    } else {
      logging::Error("{}: {}", cannotLoad, answer.error());
    }
    return Fail(answer.error());
  }
  return std::move(*answer);
}

}  // namespace

// Copies the answer field by field without judging it; apart from the scope, an empty field stays
// empty for IsDeviceAuthProviderConfigValid to refuse or let pass.
DeviceAuthProviderConfig DeviceAuthFrom(const pb::DeviceCodeConfig& answer) {
  const auto& s = answer.client_settings();
  DeviceAuthProviderConfig c;
  c.ClientID = s.oauth_client_id();
  c.ClientSecret = s.oauth_client_secret();
  c.Audience = s.token_audience();
  c.TokenEndpoint = s.token_url();
  c.DeviceAuthEndpoint = s.device_code_url();
  // Because of this default, the validator's scope check cannot fail for a config made here; it
  // matters for configs built some other way.
  c.Scope = s.requested_scopes().empty() ? "openid" : s.requested_scopes();
  c.UseIDToken = s.prefer_id_token();
  return c;
}

PKCEAuthProviderConfig PKCEAuthFrom(const pb::BrowserLoginConfig& answer) {
  const auto& s = answer.client_settings();
  PKCEAuthProviderConfig c;
  c.ClientID = s.oauth_client_id();
  c.ClientSecret = s.oauth_client_secret();
  c.Audience = s.token_audience();
  c.TokenEndpoint = s.token_url();
  c.AuthorizationEndpoint = s.authorize_url();
  // There is no default here, unlike in the device flow: an empty scope stays empty and
  // IsPKCEProviderConfigValid refuses it.
  c.Scope = s.requested_scopes();
  c.RedirectURLs.assign(s.callback_urls().begin(), s.callback_urls().end());
  c.UseIDToken = s.prefer_id_token();
  c.DisablePromptLogin = s.skip_login_prompt();
  c.LoginFlag = loginflags::LoginFlag::FromPromptOptions(s.prompt_options());
  return c;
}

// Reports the first missing field in the order below, so an answer lacking both Audience and
// Client ID names just Audience. The client secret is not checked, so a provider without one
// passes.
Result<void> IsDeviceAuthProviderConfigValid(const DeviceAuthProviderConfig& c) {
  if (c.Audience.empty()) return Fail(Missing("Audience"));
  if (c.ClientID.empty()) return Fail(Missing("Client ID"));
  if (c.TokenEndpoint.empty()) return Fail(Missing("Token Endpoint"));
  if (c.DeviceAuthEndpoint.empty()) return Fail(Missing("Device Auth Endpoint"));
  if (c.Scope.empty()) return Fail(Missing("Device Auth Scopes"));
  return {};
}

// Unlike the device flow, this one accepts an empty Audience. For the redirect URLs it is enough
// that the list has an entry; the entries themselves are not looked at.
Result<void> IsPKCEProviderConfigValid(const PKCEAuthProviderConfig& c) {
  if (c.ClientID.empty()) return Fail(Missing("Client ID"));
  if (c.TokenEndpoint.empty()) return Fail(Missing("Token Endpoint"));
  if (c.AuthorizationEndpoint.empty()) return Fail(Missing("Authorization Auth Endpoint"));
  if (c.Scope.empty()) return Fail(Missing("PKCE Auth Scopes"));
  if (c.RedirectURLs.empty()) return Fail(Missing("PKCE Redirect URLs"));
  return {};
}

Result<DeviceAuthProviderConfig> GetDeviceAuthorizationFlowInfo(const Context& ctx, std::string_view privateKey,
                                                                const profiles::URL& managementURL,
                                                                const controllink::Timings& timings) {
  // The answer type is spelled out because it cannot be deduced from a lambda passed as a
  // std::function.
  auto answer = fetch<pb::DeviceCodeConfig>(
      ctx, privateKey, managementURL, timings,
      [](controllink::Client& c, const cryptobox::Key& k) { return c.GetDeviceAuthorizationFlow(k); },
      "device code sign-in is not set up on the server, ask your admin", "cannot load device code sign-in settings");
  if (!answer) return Fail(answer.error());
  DeviceAuthProviderConfig c = DeviceAuthFrom(*answer);
  if (auto v = IsDeviceAuthProviderConfigValid(c); !v) return Fail(v.error());
  return c;
}

// Fetches, converts and checks in that order, so a caller that gets a config can rely on the
// required fields being filled in.
Result<PKCEAuthProviderConfig> GetPKCEAuthorizationFlowInfo(const Context& ctx, std::string_view privateKey,
                                                            const profiles::URL& managementURL,
                                                            std::optional<profiles::ClientCertKeyPair> clientCert,
                                                            const controllink::Timings& timings) {
  auto answer = fetch<pb::BrowserLoginConfig>(
      ctx, privateKey, managementURL, timings,
      [](controllink::Client& c, const cryptobox::Key& k) { return c.GetPKCEAuthorizationFlow(k); },
      "browser sign-in is not set up on the server, ask your admin", "cannot load browser sign-in settings");
  if (!answer) return Fail(answer.error());
  PKCEAuthProviderConfig c = PKCEAuthFrom(*answer);
  // The certificate pair comes from the caller, not from the server's answer, and the check below
  // does not look at it.
  c.ClientCertPair = std::move(clientCert);
  if (auto v = IsPKCEProviderConfigValid(c); !v) return Fail(v.error());
  return c;
}

}  // namespace vl::engine
