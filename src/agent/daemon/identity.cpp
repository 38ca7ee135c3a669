// Caller identity, the privilege gate and the refusals that carry an
// error-info reason.
#include <sodium.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "agent/daemon/daemon.h"
#include "agent/engine/fwsetup/fwsetup.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "platform/core/hex.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::daemon {

bool Identity::IsPrivileged() const {
  if (SID.empty()) return UID == 0;
  if (Elevated || SID == "S-1-5-18" || SID == "S-1-5-19" || SID == "S-1-5-20") return true;
  for (const auto& g : Groups)
    if (g == "S-1-5-32-544") return true;
  return false;
}

std::string Identity::String() const {
  if (!SID.empty()) return fmt::format("sid={} elevated={}", SID, Elevated);
  return fmt::format("uid={} gid={}", UID, GID);
}

Identity CurrentProcessIdentity() {
  Identity id;
  id.UID = geteuid();
  id.GID = getegid();
  return id;
}

ServiceSelf ServiceSelf::Current() {
  ServiceSelf s;
  s.own = CurrentProcessIdentity();
  s.pid = static_cast<int32_t>(getpid());
  if (sodium_init() < 0) logging::Fatal("generate identity forwarding proof: {}", "no secret randomness available");
  uint8_t raw[32];
  randombytes_buf(raw, sizeof(raw));
  s.proof = HexEncode(std::span<const uint8_t>(raw, sizeof(raw)));
  sodium_memzero(raw, sizeof(raw));
  return s;
}

namespace {

constexpr std::string_view kFwd = "x-veltrana-fwd";
constexpr std::string_view kFwdUID = "x-veltrana-fwd-uid";
constexpr std::string_view kFwdGID = "x-veltrana-fwd-gid";
constexpr std::string_view kFwdSID = "x-veltrana-fwd-sid";
constexpr std::string_view kFwdGroup = "x-veltrana-fwd-group";
constexpr std::string_view kFwdElevated = "x-veltrana-fwd-elevated";
constexpr std::string_view kFwdProof = "x-veltrana-fwd-proof";

std::string mdSingle(const Metadata& md, std::string_view key) {
  auto [lo, hi] = md.equal_range(std::string(key));
  if (lo == hi || std::next(lo) != hi) return {};
  return lo->second;
}

bool repeatsSingleKey(const Metadata& md) {
  for (std::string_view k : {kFwd, kFwdUID, kFwdGID, kFwdSID, kFwdElevated, kFwdProof})
    if (md.count(std::string(k)) > 1) return true;
  return false;
}

std::optional<uint32_t> parseU32(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Identity> forwardedIdentity(const Metadata& md) {
  Identity id;
  if (std::string sid = mdSingle(md, kFwdSID); !sid.empty()) {
    id.SID = sid;
    auto [lo, hi] = md.equal_range(std::string(kFwdGroup));
    for (auto it = lo; it != hi; ++it) id.Groups.push_back(it->second);
    id.Elevated = mdSingle(md, kFwdElevated) == "1";
    return id;
  }
  auto uid = parseU32(mdSingle(md, kFwdUID));
  if (!uid) return std::nullopt;
  id.UID = *uid;
  id.GID = parseU32(mdSingle(md, kFwdGID)).value_or(0);
  return id;
}

bool sameAccount(const Identity& a, const Identity& b) {
  if (!a.SID.empty() || !b.SID.empty()) return !a.SID.empty() && a.SID == b.SID;
  return a.UID == b.UID;
}

bool proofMatches(const std::string& got, const std::string& want) {
  if (got.size() != want.size() || want.empty()) return false;
  return sodium_memcmp(got.data(), want.data(), want.size()) == 0;
}

std::string capitalise(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace

std::optional<Identity> CallerIdentity(const std::optional<Identity>& transport, const Metadata& md,
                                       const ServiceSelf& self) {
  if (!transport || repeatsSingleKey(md)) return std::nullopt;
  const bool forwarded = !mdSingle(md, kFwd).empty();
  if (transport->PID != 0 && transport->PID == self.pid) {
    if (!forwarded) return std::nullopt;
  } else if (!forwarded) {
    return transport;
  }
  if (self.own && sameAccount(*transport, *self.own)) {
    if (!proofMatches(mdSingle(md, kFwdProof), self.proof)) return std::nullopt;
    return forwardedIdentity(md);
  }
  return transport;
}

bool IsPrivilegedCaller(const Identity& id, const ServiceSelf& self) {
  if (id.IsPrivileged()) return true;
  if (!self.Unprivileged()) return false;
  const Identity& own = *self.own;
  if (!id.SID.empty() || !own.SID.empty()) return !id.SID.empty() && id.SID == own.SID;
  return id.UID == own.UID;
}

Error StatusWithReason(RpcCode code, std::string message, std::string_view reason,
                       const std::map<std::string, std::string>& metadata) {
  RpcStatus st{code, message, {}};
  if (!reason.empty()) {
    google::rpc::Status full;
    full.set_code(static_cast<int>(code));
    full.set_message(message);
    google::rpc::ErrorInfo info;
    info.set_reason(std::string(reason));
    info.set_domain(std::string(kErrorDomain));
    for (const auto& [k, v] : metadata) (*info.mutable_metadata())[k] = v;
    if (!full.add_details()->PackFrom(info) || !full.SerializeToString(&st.details)) {
      logging::Debug("attach {} error detail: {}", reason, "the detail could not be encoded");
      st.details.clear();
    }
  }
  return Error::Rpc(std::move(st));
}

Error PrivilegeError(const std::string& summary, const std::string& command) {
  return StatusWithReason(RpcCode::PermissionDenied, fmt::format("{}\n\n{}", summary, command), "PRIVILEGE_REQUIRED",
                          {{"summary", summary}, {"command", command}});
}

Result<void> DenyPrivileged(const std::optional<Identity>& caller, const ServiceSelf& self, std::string_view action,
                            std::string_view command) {
  if (caller && IsPrivilegedCaller(*caller, self)) {
    logging::Info("allowing {} for privileged caller {}", action, caller->String());
    return {};
  }
  if (caller) {
    logging::Warn("denying {} for unprivileged caller {}", action, caller->String());
    std::string actor = "administrator privileges";
    std::string cmd(command);
    if (self.Unprivileged()) {
      actor = fmt::format("the user the daemon runs as ({})", self.own->String());
      for (size_t at; (at = cmd.find("sudo ")) != std::string::npos;) cmd.erase(at, 5);
    }
    return Fail(PrivilegeError(fmt::format("{} requires {}.", capitalise(action), actor), cmd));
  }
  logging::Warn("denying {}: the caller's identity cannot be verified on this control channel", action);
  return Fail(PrivilegeError(
      fmt::format("{} requires {}, and the daemon cannot verify who is calling over its current socket. "
                  "Reinstall the service on a socket that carries the caller's identity.",
                  capitalise(action), "administrator privileges"),
      "veltrana agent install --daemon-addr npipe://veltrana"));
}

bool SameManagementURL(const std::optional<profiles::URL>& current, std::string_view requested) {
  if (!current) return false;
  auto want = profiles::ParseURL("Management URL", requested);
  if (!want) return false;
  // Parsed addresses always carry their port, so the default ports compare
  // equal to written-out ones.
  return current->Scheme == want->Scheme && current->Hostname() == want->Hostname() && current->Host == want->Host;
}

Result<void> RequirePrivilegeForConfigChange(const std::optional<Identity>& caller, const ServiceSelf& self,
                                             const std::optional<Config>& current, std::string_view requestedURL,
                                             std::optional<bool> requestedSSH) {
  const bool sshOn = current && current->ServerSSHAllowed.value_or(true);
  if (requestedSSH == true && !sshOn)
    return DenyPrivileged(caller, self, "enabling the Veltrana SSH server",
                          "veltrana stop; veltrana start --allow-server-ssh");
  if (current && sshOn && !requestedURL.empty() &&
      !SameManagementURL(current->ManagementURL, requestedURL))
    return DenyPrivileged(caller, self, "changing the management URL while the Veltrana SSH server is enabled",
                          fmt::format("veltrana stop; veltrana start -m {}", requestedURL));
  return {};
}

Error CopiedStateError(const Error& err) {
  return StatusWithReason(RpcCode::PermissionDenied, err.Message(), "COPIED_STATE", {});
}

Error LocalNetworkBlockedError(const std::string& text) {
  return StatusWithReason(RpcCode::FailedPrecondition, text, "LOCAL_NETWORK_CONFLICT", {{"summary", text}});
}

Error TunnelStartError(const Error& err) {
  std::string text = fmt::format("the tunnel could not be started: {}", err.Message());
  if (Is(err, engine::fwsetup::ErrNoKernelFilter)) text += "\n\nInstall nftables or iptables on this device.";
  return StatusWithReason(RpcCode::FailedPrecondition, std::move(text), "", {});
}

}  // namespace vl::daemon
