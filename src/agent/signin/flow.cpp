// The choice of flow: the browser flow when the control server offers it,
// else the device-code flow.
#include <fmt/format.h>

#include "agent/signin/signin.h"
#include "platform/buildinfo/buildinfo.h"
#include "platform/logging/logging.h"

namespace vl::signin {

// Picks a sign-in flow from what the control server offers and gives flows a default asynchronous
// wait. NewOAuthFlow tries the browser flow first and turns to the device code on any failure
// there, including no free callback port. The default WaitTokenAsync runs the blocking WaitToken
// on the shared pool, so a flow whose WaitToken is built on WaitTokenAsync must override the
// latter.
void OAuthFlow::WaitTokenAsync(const Context& ctx, const AuthFlowInfo& info, TokenDone done) {
  auto self = shared_from_this();
  // Shared with the posted task, so the callback is still at hand when the pool refuses the task;
  // it then runs on the caller's thread.
  auto shared = std::make_shared<TokenDone>(std::move(done));
  const bool posted = BlockingPool::Shared().TryPost([self, ctx, info, shared] { (*shared)(self->WaitToken(ctx, info)); });
  if (!posted) (*shared)(Fail(ErrPoolFull));
}

Result<std::shared_ptr<OAuthFlow>> NewOAuthFlow(const Context& ctx, const profiles::Config& cfg, Timings t) {
  if (!cfg.ManagementURL) return Fail("the settings name no control server to ask for the sign-in settings");
  const profiles::URL& url = *cfg.ManagementURL;

  auto browser = [&]() -> Result<std::shared_ptr<OAuthFlow>> {
    auto p = engine::GetPKCEAuthorizationFlowInfo(ctx, cfg.PrivateKey, url, cfg.ClientCertKeyPair);
    if (!p) return Fail(Wrap("the control plane did not provide browser sign-in settings", p.error()));
    return NewPKCEAuthorizationFlow(std::move(*p), t);
  }();
  if (browser) return browser;
  logging::Debug("browser login is not available: {}\n", browser.error());
  logging::Debug("using the device code login instead");

  auto d = engine::GetDeviceAuthorizationFlowInfo(ctx, cfg.PrivateKey, url);
  if (!d) {
    // The user sees only the device-code failure; the browser flow's error went to the debug log
    // above.
    switch (RpcCodeOf(d.error())) {
      case RpcCode::NotFound:
        return Fail(fmt::format(
            "the control plane offers no SSO sign-in. Enroll this device with an enrollment key instead, see {}",
            buildinfo::EnrollmentKeysDocsURL()));
      case RpcCode::Unimplemented:
        return Fail(fmt::format(
            "the control plane at {} does not support SSO sign-in, update it or enroll with an enrollment key instead",
            url.String()));
      default:
        return Fail(Wrap("the control plane did not provide device-code sign-in settings", d.error()));
    }
  }
  return NewDeviceAuthorizationFlow(std::move(*d), t);
}

}  // namespace vl::signin
