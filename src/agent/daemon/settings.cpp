// The settings operations: one identity's settings file read and changed
// through the agent API.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <grpcpp/server_context.h>

#include "agent/daemon/calls.h"
#include "agent/daemon/server.h"
#include "platform/buildinfo/buildinfo.h"
#include "platform/grpcstatus/grpcstatus.h"
#include "platform/logging/logging.h"

namespace vl::daemon {


// A missing file is a success with an empty optional, so callers can tell an identity that has no
// settings yet from a file that could not be read. The stat comes first because that difference is
// decided here; GetConfig then runs only for a path that was just seen to exist.
Result<std::optional<Config>> Server::StoredConfigAtPath(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as absent. Another errno, such as EACCES on a parent folder, is returned
    // as an error, so a file that cannot be reached is not taken for one that does not exist.
    if (errno == ENOENT) return std::optional<Config>{};
    return Fail(Wrap("stat profile config", Error::FromErrno(errno)));
  }
  auto cfg = d_.settings->GetConfig(path);
  if (!cfg) return Fail(Wrap("read profile config", cfg.error()));
  return std::optional<Config>(std::move(*cfg));
}

// Resolves the path through the store's FilePath and leaves the three-way answer (config, empty,
// error) to StoredConfigAtPath. DoSetSettings uses the result as the state a requested change is
// compared with.
Result<std::optional<Config>> Server::StoredProfileConfig(const std::string& name, const std::string& user) {
  auto path = d_.settings->FilePath(ActiveProfileState{name, user});
  if (!path) return Fail(Wrap("resolve profile config path", path.error()));
  return StoredConfigAtPath(*path);
}

// The identity is checked before the lock, as that needs no shared state. The answer describes the
// identity's own file: FilePath ignores an active tenant, and config_ is not consulted here.
Result<pb::GetSettingsResponse> Server::DoGetSettings(const Context& ctx, const pb::GetSettingsRequest& req) {
  if (auto r = RefuseBadIdentity(req.identity_name(), req.os_user()); !r) return Fail(r.error());
  std::lock_guard lk(mutex_);
  // Checked after the lock because the wait for mutex_ may have outlasted the caller; the file is
  // then not read for nobody.
  if (auto err = ctx.Err()) return Fail(*err);

  auto cfg = identityConfig(d_.settings->FilePath(ActiveProfileState{req.identity_name(), req.os_user()}));
  if (!cfg) return Fail(cfg.error());

  pb::GetSettingsResponse resp;
  // A URL that is not set is answered as an empty string.
  resp.set_control_url(cfg->ManagementURL ? cfg->ManagementURL->String() : "");
  resp.set_console_url(cfg->AdminURL ? cfg->AdminURL->String() : "");
  // Setting a field marks it as present even when its value is false or empty, so a client can
  // tell "off" from "not reported".
  pb::DeviceSettings& s = *resp.mutable_settings();
  s.set_tunnel_interface(cfg->WgIface);
  s.set_tunnel_port(cfg->WgPort);
  // The key itself never leaves the service.
  s.set_shared_secret(cfg->PreSharedKey.empty() ? "" : std::string(profiles::kMaskedPreSharedKey));
  s.set_auto_connect_disabled(cfg->DisableAutoConnect);
  // An optional the file leaves unset needs a plain answer: SSH and the network monitor read as
  // false, while notifications read as disabled (true).
  s.set_ssh_console_allowed(cfg->ServerSSHAllowed.value_or(false));
  s.set_post_quantum_enabled(cfg->RosenpassEnabled);
  s.set_post_quantum_fallback(cfg->RosenpassPermissive);
  s.set_on_demand_enabled(cfg->LazyConnectionEnabled);
  s.set_inbound_blocked(cfg->BlockInbound);
  s.set_notifications_disabled(cfg->DisableNotifications.value_or(true));
  s.set_network_monitor_enabled(cfg->NetworkMonitor.value_or(false));
  // DisableFirewall is not among the switches copied here, so filtering_disabled stays absent from
  // the answer even after SetSettings has stored it.
  pb::NetworkSwitches& n = *s.mutable_network_switches();
  n.set_dns_disabled(cfg->DisableDNS);
  n.set_client_routes_disabled(cfg->DisableClientRoutes);
  n.set_router_role_disabled(cfg->DisableServerRoutes);
  n.set_lan_access_blocked(cfg->BlockLANAccess);
  return resp;
}

namespace {

// The change record of a request; fields the request leaves out stay absent.
profiles::ConfigInput settingsChange(const pb::SetSettingsRequest& req, std::string path) {
  profiles::ConfigInput in;
  in.ConfigPath = std::move(path);
  // Both URLs are copied without a presence test, so a request that names none passes empty
  // strings on.
  in.ManagementURL = req.control_url();
  in.AdminURL = req.console_url();

  // Three outcomes: the clear switch gives an empty list, given addresses give that list, and
  // neither leaves the field absent so the stored list stays. The clear switch is tested first and
  // so wins when both are sent.
  if (req.clear_advertised_addresses())
    in.NATExternalIPs = std::vector<std::string>{};
  else if (req.advertised_addresses_size() > 0)
    in.NATExternalIPs = std::vector<std::string>(req.advertised_addresses().begin(), req.advertised_addresses().end());

  if (!req.resolver_listen_address().empty())
    in.CustomDNSAddress = req.resolver_listen_address() == "empty" ? std::string{} : req.resolver_listen_address();

  if (req.clear_dns_aliases()) {
    in.DNSLabels = std::vector<std::string>{};
  } else if (req.dns_aliases_size() > 0) {
    std::vector<std::string> labels;
    // Each name is taken by value, so lowering its case changes the copy and not the request:
    // "Web.Example" is stored as "web.example".
    for (std::string name : req.dns_aliases()) {
      // The unsigned char parameter matters: std::tolower has undefined behaviour for a negative
      // char, which a byte above 127 can be.
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      labels.push_back(std::move(name));
    }
    in.DNSLabels = std::move(labels);
  }

  if (!req.has_settings()) return in;
  const pb::DeviceSettings& s = req.settings();
  // Assigns only when the request carries the field. An explicit false is therefore stored, while
  // a field left out keeps its optional empty and the saved value stays.
  auto take = [](bool has, auto value, auto& field) {
    if (has) field = value;
  };
  // GetSettings answers with the mask, so a client that sends back what it read would otherwise
  // store the mask as the key. An empty key also leaves the saved one alone.
  if (s.has_shared_secret() && !s.shared_secret().empty() && s.shared_secret() != profiles::kMaskedPreSharedKey)
    in.PreSharedKey = s.shared_secret();
  take(s.has_ssh_console_allowed(), s.ssh_console_allowed(), in.ServerSSHAllowed);
  take(s.has_tunnel_interface(), s.tunnel_interface(), in.InterfaceName);
  // The cast to int relies on checkSettings having refused everything outside 0..65535 before this
  // function runs.
  take(s.has_tunnel_port(), static_cast<int>(s.tunnel_port()), in.WireguardPort);
  take(s.has_post_quantum_enabled(), s.post_quantum_enabled(), in.RosenpassEnabled);
  take(s.has_post_quantum_fallback(), s.post_quantum_fallback(), in.RosenpassPermissive);
  take(s.has_network_monitor_enabled(), s.network_monitor_enabled(), in.NetworkMonitor);
  take(s.has_auto_connect_disabled(), s.auto_connect_disabled(), in.DisableAutoConnect);
  take(s.has_inbound_blocked(), s.inbound_blocked(), in.BlockInbound);
  take(s.has_notifications_disabled(), s.notifications_disabled(), in.DisableNotifications);
  take(s.has_on_demand_enabled(), s.on_demand_enabled(), in.LazyConnectionEnabled);
  if (s.has_network_switches()) {
    const pb::NetworkSwitches& n = s.network_switches();
    take(n.has_client_routes_disabled(), n.client_routes_disabled(), in.DisableClientRoutes);
    take(n.has_router_role_disabled(), n.router_role_disabled(), in.DisableServerRoutes);
    take(n.has_dns_disabled(), n.dns_disabled(), in.DisableDNS);
    take(n.has_filtering_disabled(), n.filtering_disabled(), in.DisableFirewall);
    take(n.has_lan_access_blocked(), n.lan_access_blocked(), in.BlockLANAccess);
  }
  return in;
}

// Refuses values the tunnel cannot use before anything is stored: an
// interface name the system would not accept and a port outside 0..65535.
Result<void> checkSettings(const pb::SetSettingsRequest& req) {
  if (!req.has_settings()) return {};
  const pb::DeviceSettings& s = req.settings();
  if (s.has_tunnel_interface()) {
    // The rules for a name depend on the platform, hence the OS argument. The reason for the
    // refusal becomes the message of an InvalidArgument status.
    if (auto r = profiles::CheckInterfaceName(buildinfo::OS(), s.tunnel_interface()); !r)
      return Fail(Error::Rpc({RpcCode::InvalidArgument, r.error().Message(), {}}));
  }
  // Compared before the value is narrowed to int. 4295019116 is 2^32 + 51820 and would pass as
  // port 51820 after the cast. Both ends of the range are allowed, 0 included.
  if (s.has_tunnel_port() && (s.tunnel_port() < 0 || s.tunnel_port() > 65535))
    return Fail(Error::Rpc(
        {RpcCode::InvalidArgument, fmt::format("{} is not a usable tunnel port: use 0 to 65535", s.tunnel_port()), {}}));
  return {};
}

}  // namespace

// Checks that need only the request come first, then both locks, then the checks against the
// stored file, then the write. The locks are held from the read to the write, so the config the
// privilege check saw is the one that gets changed. Only the file is updated; config_ and a
// running client are left as they are.
Result<void> Server::DoSetSettings(const pb::SetSettingsRequest& req, const std::optional<Identity>& caller) {
  if (auto r = RefuseBadIdentity(req.identity_name(), req.os_user()); !r) return r;
  if (auto r = checkSettings(req); !r) return r;
  std::lock_guard guard(guardedConfigMu_);
  // guardedConfigMu_ is taken before mutex_. Code that needs both has to keep this order, or two
  // calls can deadlock.
  std::lock_guard lk(mutex_);

  auto stored = StoredProfileConfig(req.identity_name(), req.os_user());
  if (!stored) return Fail(stored.error());
  // Stays empty when the request does not mention SSH, so the privilege check can tell "not asked"
  // from an explicit false.
  const std::optional<bool> ssh = req.has_settings() && req.settings().has_ssh_console_allowed()
                                      ? std::optional(req.settings().ssh_console_allowed())
                                      : std::nullopt;
  // Runs before the profilesDisabled test, so a caller that fails both gets the privilege error.
  // *stored is empty when the identity has no file yet.
  if (auto r = RequirePrivilegeForConfigChange(caller, d_.self, *stored, req.control_url(), ssh); !r) return r;
  if (d_.profilesDisabled)
    return Fail(Error::Rpc(
        {RpcCode::Unavailable, "identity changes are turned off on this device (--disable-profiles)", {}}));

  auto path = d_.settings->FilePath(ActiveProfileState{req.identity_name(), req.os_user()});
  if (!path) {
    logging::Error("could not resolve the active profile config path: {}", path.error());
    return Fail(Wrap("could not find the file of the active identity", path.error()));
  }
  // UpdateConfig changes an existing file and makes none, so an identity without one ends here
  // with an error.
  if (auto r = d_.settings->UpdateConfig(settingsChange(req, *path)); !r) {
    logging::Error("could not save the profile config: {}", r.error());
    return Fail(Wrap("could not save the identity settings", r.error()));
  }
  return {};
}

// DoGetSettings is an argument of AnswerNow, so it has finished, lock and file read included,
// before the reactor is returned.
grpc::ServerUnaryReactor* Server::GetSettings(grpc::CallbackServerContext* sc, const pb::GetSettingsRequest* req,
                                             pb::GetSettingsResponse* resp) {
  return AnswerNow(sc, DoGetSettings(callContext(*sc), *req), resp);
}

// The caller's identity comes from the server context and not from the request, so a client cannot
// claim one in a field. The response has nothing to fill in and is not passed on.
grpc::ServerUnaryReactor* Server::SetSettings(grpc::CallbackServerContext* sc, const pb::SetSettingsRequest* req, pb::SetSettingsResponse*) {
  return AnswerNow(sc, DoSetSettings(*req, CallerOf(*sc)));
}

}  // namespace vl::daemon
