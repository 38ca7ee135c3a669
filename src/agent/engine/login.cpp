// Login, registration and the account calls made outside the connect loop;
// each opens its own control client and closes it before it returns.
#include <fmt/format.h>

#include "agent/engine/engine.h"
#include "agent/engine/internal.h"
#include "agent/shell/shell.h"
#include "api/refusal/refusal.h"
#include "control.pb.h"
#include "platform/logging/logging.h"

namespace vl::engine {

namespace detail {

Result<std::unique_ptr<controllink::GrpcClient>> GetMgmClient(const Context& ctx, std::string_view privateKey,
                                                              const std::optional<profiles::URL>& urlValue,
                                                              const controllink::Timings& timings) {
  const std::string url = URLText(urlValue);
  auto key = cryptobox::ParseKey(privateKey);
  if (!key) {
    logging::Error("the device's private key does not parse: {}", key.error());
    return Fail(key.error());
  }
  auto target = ControlTargetOf(urlValue);
  if (!target) {
    logging::Error("cannot reach control plane {}: {}", url, target.error());
    return Fail(target.error());
  }
  logging::Debug("dialing control plane {}", url);
  auto client = controllink::GrpcClient::New(ctx, target->hostPort, target->tls, *key, timings);
  if (!client) {
    logging::Error("cannot reach control plane {}: {}", url, client.error());
    return Fail(client.error());
  }
  return std::move(*client);
}

void CloseClient(controllink::Client& client) {
  auto r = client.Close();
  if (!r && RpcCodeOf(r.error()) != RpcCode::Canceled) logging::Warn("closing control plane client: {}", r.error());
}

ApprovalStore::Names ApprovalNamesFrom(controllink::Client& client, const cryptobox::Key& serverKey) {
  return ApprovalNamesOf(client.Deregister(serverKey, true));
}

ApprovalStore::Names ApprovalNamesOf(const Result<pb::DeregisterResponse>& resp) {
  if (resp) return {resp->organization_id(), resp->organization_name(), resp->device_name()};
  const refusal::Refusal r = refusal::FromError(resp.error());
  if (r.Found) return {r.Get("organization_id"), r.Get("organization_name"), r.Get("device_name")};
  logging::Warn("could not read the names of this device and its organization: {}", resp.error());
  return {};
}

Result<std::string> SSHPublicKey(const ConnectSettings& config) {
  if (config.SSHKey.empty()) return std::string();
  return shell::GeneratePublicKey(config.SSHKey);
}

netmap::List DNSLabelsOf(const ConnectSettings& config) {
  return config.DNSLabels ? netmap::List::FromPunycodeList(*config.DNSLabels) : netmap::List();
}

std::string URLText(const std::optional<profiles::URL>& url) { return url ? url->String() : std::string(); }

}  // namespace detail

namespace {

using detail::CloseClient;
using detail::DNSLabelsOf;

struct ClientCloser {
  controllink::Client* c;
  ~ClientCloser() { CloseClient(*c); }
};

hostfacts::Gatherer& FactsOf(const LoginDeps& deps) { return deps.facts ? *deps.facts : hostfacts::Default(); }

Result<pb::AuthenticateResponse> registerPeer(const Context& ctx, controllink::Client& client,
                                              std::string_view enrollmentKey, std::string_view signInToken,
                                              std::string_view idToken, const cryptobox::Key& serverKey,
                                              const std::string& sshPublicKey, const ConnectSettings& config,
                                              const LoginDeps& deps) {
  std::string key = "00000000-0000-0000-0000-000000000000";
  auto parsed = CanonicalUUID(enrollmentKey);
  if (parsed) {
    key = *parsed;
  } else if (signInToken.empty()) {
    return Fail(Error::Rpc({RpcCode::InvalidArgument,
                            fmt::format("enrollment key rejected and no SSO login available: {}", parsed.error()), ""}));
  }
  logging::Debug("registering this device with the control plane");
  hostfacts::InfoView info(DeviceInfo(FactsOf(deps), ctx, config));
  auto resp = client.Register(serverKey, key, signInToken, idToken, &info, sshPublicKey, DNSLabelsOf(config),
                              config.SelectedAccountID, config.ApprovalNote);
  if (!resp) {
    logging::Error("device registration failed: {}", resp.error());
    return Fail(resp.error());
  }
  logging::Info("device registered with the control plane");
  return std::move(*resp);
}

}  // namespace

Result<pb::DeviceConfig> LoginDevice(const Context& ctx, const ConnectSettings& config, std::string_view enrollmentKey,
                                     std::string_view signInToken, std::string_view idToken, const LoginDeps& deps) {
  auto client = detail::GetMgmClient(ctx, config.PrivateKey, config.ManagementURL, deps.controlTimings);
  if (!client) return Fail(client.error());
  ClientCloser closer{client->get()};
  logging::Debug("control plane {} reached", detail::URLText(config.ManagementURL));
  auto ssh = detail::SSHPublicKey(config);
  if (!ssh) return Fail(ssh.error());
  const std::string pub = DevicePublicKey(config.PrivateKey);

  // doMgmLogin
  std::optional<cryptobox::Key> serverKey;
  Result<pb::AuthenticateResponse> answer = Fail("not logged in");
  if (auto k = (*client)->GetServerPublicKey(); !k) {
    logging::Error("cannot fetch control plane key: {}", k.error());
    answer = Fail(k.error());
  } else {
    serverKey = *k;
    hostfacts::InfoView info(DeviceInfo(FactsOf(deps), ctx, config));
    answer = (*client)->Login(*serverKey, &info, *ssh, DNSLabelsOf(config));
  }

  if (!answer && RejectionOf(answer.error())) return Fail(DeviceRejected(*deps.approvals, pub, answer.error()));
  if (!answer && serverKey && RpcCodeOf(answer.error()) == RpcCode::PermissionDenied) {
    logging::Debug("this device is not registered yet");
    answer = registerPeer(ctx, **client, enrollmentKey, signInToken, idToken, *serverKey, *ssh, config, deps);
  } else if (answer && !signInToken.empty()) {
    auto reg = registerPeer(ctx, **client, "", signInToken, idToken, *serverKey, *ssh, config, deps);
    if (!reg) answer = Fail(reg.error());
  }
  if (!answer) {
    if (RejectionOf(answer.error())) return Fail(DeviceRejected(*deps.approvals, pub, answer.error()));
    return Fail(answer.error());
  }
  controllink::Client* c = client->get();
  const cryptobox::Key sk = *serverKey;
  deps.approvals->Note(pub, &answer->device_config(), [c, sk] { return detail::ApprovalNamesFrom(*c, sk); });
  return answer->device_config();
}

Result<void> SignInDevice(const Context& ctx, const ConnectSettings& config, std::string_view enrollmentKey,
                          std::string_view signInToken, std::string_view idToken, const LoginDeps& deps) {
  auto r = LoginDevice(ctx, config, enrollmentKey, signInToken, idToken, deps);
  if (!r) return Fail(r.error());
  return {};
}

Result<void> SetApprovalNote(const Context& ctx, const ConnectSettings& config, std::string_view note,
                             const LoginDeps& deps) {
  auto client = detail::GetMgmClient(ctx, config.PrivateKey, config.ManagementURL, deps.controlTimings);
  if (!client) return Fail(client.error());
  ClientCloser closer{client->get()};
  auto key = (*client)->GetServerPublicKey();
  if (!key) return Fail(key.error());
  auto r = (*client)->SetApprovalNote(*key, note);
  if (!r) return Fail(r.error());
  return {};
}

Result<pb::DeregisterResponse> Deregister(const Context& ctx, const ConnectSettings& config, bool dryRun,
                                          const LoginDeps& deps) {
  auto client = detail::GetMgmClient(ctx, config.PrivateKey, config.ManagementURL, deps.controlTimings);
  if (!client) return Fail(client.error());
  ClientCloser closer{client->get()};
  logging::Debug("control plane {} reached", detail::URLText(config.ManagementURL));
  auto key = (*client)->GetServerPublicKey();
  if (!key) {
    logging::Error("cannot fetch control plane key: {}", key.error());
    return Fail(key.error());
  }
  return (*client)->Deregister(*key, dryRun);
}

Result<std::vector<controllink::Tenant>> ListTenants(const Context& ctx, const ConnectSettings& config,
                                                     std::string_view signInToken, const LoginDeps& deps) {
  auto client = detail::GetMgmClient(ctx, config.PrivateKey, config.ManagementURL, deps.controlTimings);
  if (!client) return Fail(client.error());
  ClientCloser closer{client->get()};
  auto key = (*client)->GetServerPublicKey();
  if (!key) return Fail(key.error());
  return (*client)->ListMyTenants(*key, signInToken);
}

}  // namespace vl::engine
