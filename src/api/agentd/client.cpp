/*
 * Wraps the agent's gRPC stub in calls that take and return plain records. An operation fills a
 * request message, sends it through CallUnary under the caller's Context, then either hands the
 * error on with Fail or copies the answer into its own types. Small helpers build the parts that
 * several requests share and convert lists that several answers share. The stub, made once in the
 * constructor, is the only state a client holds. When a call is refused, its error still carries
 * the RPC status, and RefusalDetails reads the agent's reasons back out of it. Log levels cross
 * the API as numbers, with two functions translating them to and from names.
 */
#include "api/agentd/client.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <array>
#include <chrono>
#include <string>

#include "agent.grpc.pb.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "platform/core/clock.h"
#include "platform/grpcstatus/call.h"

namespace vl::agentd {

namespace pb = ::veltrana::agent::v1;

namespace {

// The position is the level's number, so "info" is 5 and "trace" is 7. Reordering the names would
// change what both functions below return. Slot 0 is empty and stands for no known level.
constexpr std::array<std::string_view, 8> kVerbosityNames{"",     "panic", "fatal", "error",
                                                          "warn", "info",  "debug", "trace"};

}  // namespace

// Ignores case, accepts "warning" for "warn", and returns 0 for a name it does not know. "WARNING"
// is lowered, shortened to "warn" and found at 4.
int ParseLogLevel(std::string_view name) {
  std::string low(name);
  // tolower is undefined for negative values, which a plain char can hold for bytes above 127, so
  // the byte is made unsigned first.
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (low == "warning") low = "warn";
  // Starts at 1 so that the empty slot is never matched as a level.
  for (size_t i = 1; i < kVerbosityNames.size(); ++i)
    if (low == kVerbosityNames[i]) return static_cast<int>(i);
  return 0;
}

// The reverse of ParseLogLevel: 4 gives "warn". Numbers outside 1 to 7 give an empty name, and the
// check comes before the cast because a negative number would become a huge index.
std::string_view VerbosityName(int verbosity) {
  if (verbosity < 1 || verbosity >= static_cast<int>(kVerbosityNames.size())) return "";
  return kVerbosityNames[static_cast<size_t>(verbosity)];
}

// Collects the reasons the agent attached to a refused call, in the order it attached them. An
// error without an RPC status, without details or with details that do not parse yields an empty
// list, so callers can ask about any error.
std::vector<RefusalDetail> RefusalDetails(const Error& err) {
  std::vector<RefusalDetail> out;
  auto st = FindRpcStatus(err);
  if (!st) return out;
  google::rpc::Status full;
  // The details field holds a serialized google.rpc.Status, whose own details are a list of Any
  // messages.
  if (st->details.empty() || !full.ParseFromString(st->details)) return out;
  for (const auto& any : full.details()) {
    google::rpc::ErrorInfo info;
    // UnpackTo fails when the Any holds another message type. The domain check then drops
    // ErrorInfo entries that were not issued under the agent's own domain.
    if (!any.UnpackTo(&info) || info.domain() != kErrorDomain) continue;
    RefusalDetail d;
    d.reason = info.reason();
    for (const auto& [k, v] : info.metadata()) d.metadata[k] = v;
    out.push_back(std::move(d));
  }
  return out;
}

// ---- AgentClient ----

namespace {

// One unary call: the context's deadline on it, cancelled when the context
// ends first; a failed status as an error.
using grpcstatus::CallUnary;

// A call whose answer carries nothing the caller uses.
template <typename Req, typename Resp>
Result<void> callOnly(const Context& ctx,
                      grpc::Status (pb::AgentService::Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                      pb::AgentService::Stub& stub, const Req& req) {
  // Resp is deduced from the method pointer, so callers never name a response type they do not
  // use.
  auto resp = CallUnary(ctx, method, stub, req);
  if (!resp) return Fail(resp.error());
  return {};
}

// Shared by AddReach and RemoveReach. The request does not say which edit is meant; the RPC it is
// sent to decides that.
pb::EditReachRequest editRequest(const ReachEdit& edit) {
  pb::EditReachRequest req;
  for (const std::string& id : edit.targetIds) req.add_target_ids(id);
  req.set_keep_current(edit.keepCurrent);
  req.set_all_networks(edit.allNetworks);
  return req;
}

// Presence is passed in separately because protobuf's getter returns a default message for an
// unset field, which would otherwise look like a real range from 0 to 0.
std::optional<PortRange> portRange(bool has, const pb::PortRange& r) {
  if (!has) return std::nullopt;
  return PortRange{r.first_port(), r.last_port()};
}

std::vector<Tenant> tenantsOf(const google::protobuf::RepeatedPtrField<pb::Tenant>& list) {
  std::vector<Tenant> out;
  for (const pb::Tenant& t : list)
    out.push_back(Tenant{t.tenant_id(), t.display_name(), t.enrolled(), t.awaiting_approval()});
  return out;
}

// Writes only the settings the caller has filled in. An optional holding false is written, while
// an empty one leaves its field untouched, so "turn off" and "not mentioned" stay apart on this
// side. A new setting needs the same guard.
void putSettings(const DeviceSettings& in, pb::DeviceSettings& s) {
  if (in.postQuantumEnabled) s.set_post_quantum_enabled(*in.postQuantumEnabled);
  if (in.postQuantumFallback) s.set_post_quantum_fallback(*in.postQuantumFallback);
  if (in.sshConsoleAllowed) s.set_ssh_console_allowed(*in.sshConsoleAllowed);
  if (in.tunnelInterface) s.set_tunnel_interface(*in.tunnelInterface);
  if (in.tunnelPort) s.set_tunnel_port(*in.tunnelPort);
  if (in.networkMonitorEnabled) s.set_network_monitor_enabled(*in.networkMonitorEnabled);
  if (in.sharedSecret) s.set_shared_secret(*in.sharedSecret);
  if (in.autoConnectDisabled) s.set_auto_connect_disabled(*in.autoConnectDisabled);
  if (in.domainRefreshInterval) {
    const std::chrono::nanoseconds d = *in.domainRefreshInterval;
    auto* pd = s.mutable_domain_refresh_interval();
    // Splits the interval into whole seconds and leftover nanoseconds: 1500 ms becomes 1 and
    // 500000000. Division and remainder both round toward zero, so -1.5 s gives -1 and -500000000,
    // with matching signs. The remainder stays below one billion in size and fits an int32.
    pd->set_seconds(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    pd->set_nanos(static_cast<int32_t>((d % std::chrono::seconds(1)).count()));
  }
  if (in.switches) {
    const NetworkSwitches& w = *in.switches;
    // Calling the mutable accessor creates the nested message, so a switches record with nothing
    // set is still sent, as an empty message.
    pb::NetworkSwitches* ps = s.mutable_network_switches();
    if (w.clientRoutesDisabled) ps->set_client_routes_disabled(*w.clientRoutesDisabled);
    if (w.routerRoleDisabled) ps->set_router_role_disabled(*w.routerRoleDisabled);
    if (w.dnsDisabled) ps->set_dns_disabled(*w.dnsDisabled);
    if (w.filteringDisabled) ps->set_filtering_disabled(*w.filteringDisabled);
    if (w.lanAccessBlocked) ps->set_lan_access_blocked(*w.lanAccessBlocked);
  }
  if (in.inboundBlocked) s.set_inbound_blocked(*in.inboundBlocked);
  if (in.onDemandEnabled) s.set_on_demand_enabled(*in.onDemandEnabled);
}

// The rows an enrolment and a settings update share, in either request.
template <typename Req>
void putConnectionRows(const ConnectionRows& in, Req& req) {
  // A template because the two generated requests are unrelated types that merely have the same
  // setter names. A row added here must exist in both.
  req.set_control_url(in.controlUrl);
  for (const auto& a : in.advertisedAddresses) req.add_advertised_addresses(a);
  // A repeated field has no presence, so an empty list looks the same as one not given. The
  // separate flag is what expresses clearing; the DNS aliases below work the same way.
  req.set_clear_advertised_addresses(in.clearAdvertisedAddresses);
  req.set_resolver_listen_address(in.resolverListenAddress);
  for (const auto& i : in.ignoredInterfaces) req.add_ignored_interfaces(i);
  for (const auto& l : in.dnsAliases) req.add_dns_aliases(l);
  req.set_clear_dns_aliases(in.clearDnsAliases);
  // The nested settings message is created only when the caller supplied settings.
  if (in.settings) putSettings(*in.settings, *req.mutable_settings());
}

}  // namespace

// Defined here, as the class itself needs no more than a pointer to it.
struct AgentClient::Impl {
  std::unique_ptr<pb::AgentService::Stub> stub;
};

// The stub shares ownership of the channel, so the caller may drop its own reference.
AgentClient::AgentClient(std::shared_ptr<grpc::Channel> channel)
    : impl_(std::make_unique<Impl>(Impl{pb::AgentService::NewStub(channel)})) {}

// Defaulted here, where Impl is a complete type; unique_ptr cannot delete an incomplete one.
AgentClient::~AgentClient() = default;

// Sends an empty Info request, so neither the detail nor the relay probe that Status asks for is
// requested.
Result<std::string> AgentClient::State(const Context& ctx) {
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::Info, *impl_->stub, pb::InfoRequest{});
  if (!resp) return Fail(resp.error());
  return resp->state();
}

// Asks for the full detail and a new relay probe in the same request, so callers that need just
// the state string should use State.
Result<FullStatus> AgentClient::Status(const Context& ctx) {
  pb::InfoRequest req;
  req.set_include_detail(true);
  req.set_reprobe_relays(true);
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::Info, *impl_->stub, req);
  if (!resp) return Fail(resp.error());
  // The answer moves into shared storage because the record carries the whole message beside the
  // copied fields, and copies of the record can then share it. If the detail is missing, the
  // getters fall back to defaults and the tunnel address is empty.
  auto answer = std::make_shared<pb::InfoResponse>(std::move(*resp));
  return FullStatus{answer->state(), answer->removed_from_organization(), answer->rejection_reason(),
                    answer->detail().this_device().tunnel_address(), answer};
}

// Has three outcomes: an error when the call fails, a success holding an empty optional when no
// approval is pending, and a success holding the pending one. Callers must check both layers.
Result<std::optional<PendingApproval>> AgentClient::AwaitedApproval(const Context& ctx) {
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::Info, *impl_->stub, pb::InfoRequest{});
  if (!resp) return Fail(resp.error());
  if (!resp->has_awaiting_approval()) return std::optional<PendingApproval>{};
  const auto& a = resp->awaiting_approval();
  return std::optional<PendingApproval>(PendingApproval{a.organization_name(), a.device_name(), a.tunnel_address()});
}

Result<void> AgentClient::Stop(const Context& ctx, bool organizationSwitch) {
  pb::StopRequest req;
  req.set_organization_switch(organizationSwitch);
  return callOnly(ctx, &pb::AgentService::Stub::Stop, *impl_->stub, req);
}

// Names neither an identity nor a user. The overload below sets both fields, even when the strings
// are empty.
Result<void> AgentClient::Start(const Context& ctx) {
  return callOnly(ctx, &pb::AgentService::Stub::Start, *impl_->stub, pb::StartRequest{});
}

Result<void> AgentClient::Start(const Context& ctx, const std::string& identity, const std::string& osUser) {
  pb::StartRequest req;
  req.set_identity_name(identity);
  req.set_os_user(osUser);
  return callOnly(ctx, &pb::AgentService::Stub::Start, *impl_->stub, req);
}

// Needs the detail part of Info, since the device list is inside it, but does not ask for a relay
// probe as Status does.
Result<std::vector<DeviceHostKey>> AgentClient::DeviceHostKeys(const Context& ctx) {
  pb::InfoRequest req;
  req.set_include_detail(true);
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::Info, *impl_->stub, req);
  if (!resp) return Fail(resp.error());
  std::vector<DeviceHostKey> out;
  // An answer without detail counts as no devices, not as a failure.
  if (!resp->has_detail()) return out;
  for (const auto& dev : resp->detail().devices())
    out.push_back(DeviceHostKey{dev.tunnel_address(), dev.ssh_host_key()});
  return out;
}

Result<std::vector<std::string>> AgentClient::ListStore(const Context& ctx) {
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::ListStore, *impl_->stub, pb::ListStoreRequest{});
  if (!resp) return Fail(resp.error());
  std::vector<std::string> names;
  for (const auto& e : resp->entries()) names.push_back(e.name());
  return names;
}

// Name and flag are both sent as given; nothing here checks that just one of them is used. The
// result is the number of entries the agent reports as reset. DropStore follows the same pattern
// with its own RPC and count.
Result<int> AgentClient::ResetStore(const Context& ctx, const std::string& name, bool all) {
  pb::ResetStoreRequest req;
  req.set_entry_name(name);
  req.set_all_entries(all);
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::ResetStore, *impl_->stub, req);
  if (!resp) return Fail(resp.error());
  return resp->reset_count();
}

Result<int> AgentClient::DropStore(const Context& ctx, const std::string& name, bool all) {
  pb::DropStoreRequest req;
  req.set_entry_name(name);
  req.set_all_entries(all);
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::DropStore, *impl_->stub, req);
  if (!resp) return Fail(resp.error());
  return resp->dropped_count();
}

Result<std::vector<ReachNetwork>> AgentClient::ListReach(const Context& ctx) {
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::ListReach, *impl_->stub, pb::ListReachRequest{});
  if (!resp) return Fail(resp.error());
  std::vector<ReachNetwork> out;
  for (const pb::ReachNetwork& n : resp->published_networks()) {
    // The trailing empty braces are the resolved addresses, which the loop below fills in per
    // domain.
    ReachNetwork r{n.id(), n.prefix(), n.in_use(), {n.domains().begin(), n.domains().end()}, {}};
    // Iteration order of a protobuf map is unspecified, so the order of the resolved domains can
    // differ between calls. Sort them before showing or comparing.
    for (const auto& [domain, list] : n.resolved_addresses())
      r.resolved.emplace_back(domain, std::vector<std::string>(list.addresses().begin(), list.addresses().end()));
    out.push_back(std::move(r));
  }
  return out;
}

Result<void> AgentClient::AddReach(const Context& ctx, const ReachEdit& edit) {
  return callOnly(ctx, &pb::AgentService::Stub::AddReach, *impl_->stub, editRequest(edit));
}

Result<void> AgentClient::RemoveReach(const Context& ctx, const ReachEdit& edit) {
  return callOnly(ctx, &pb::AgentService::Stub::RemoveReach, *impl_->stub, editRequest(edit));
}

Result<std::vector<PortForward>> AgentClient::ListPorts(const Context& ctx) {
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::ListPorts, *impl_->stub, pb::ListPortsRequest{});
  if (!resp) return Fail(resp.error());
  std::vector<PortForward> out;
  // Listen and target ports each have their own presence check, so a forward may come back with
  // one range and not the other.
  for (const pb::PortForward& f : resp->forwards())
    out.push_back(PortForward{f.ip_protocol(), portRange(f.has_listen_port(), f.listen_port()), f.target_address(),
                              f.target_device_name(), portRange(f.has_target_port(), f.target_port())});
  return out;
}

Result<std::vector<IdentityEntry>> AgentClient::ListIdentities(const Context& ctx, const std::string& osUser) {
  pb::ListIdentitiesRequest req;
  req.set_os_user(osUser);
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::ListIdentities, *impl_->stub, req);
  if (!resp) return Fail(resp.error());
  std::vector<IdentityEntry> out;
  for (const auto& id : resp->identities()) out.push_back(IdentityEntry{id.name(), id.is_current()});
  return out;
}

// The user comes before the identity name here and in RemoveIdentity and UseIdentity. Both are
// strings, so swapped arguments would compile.
Result<void> AgentClient::AddIdentity(const Context& ctx, const std::string& osUser, const std::string& name) {
  pb::AddIdentityRequest req;
  req.set_identity_name(name);
  req.set_os_user(osUser);
  return callOnly(ctx, &pb::AgentService::Stub::AddIdentity, *impl_->stub, req);
}

Result<void> AgentClient::RemoveIdentity(const Context& ctx, const std::string& osUser, const std::string& name) {
  pb::RemoveIdentityRequest req;
  req.set_identity_name(name);
  req.set_os_user(osUser);
  return callOnly(ctx, &pb::AgentService::Stub::RemoveIdentity, *impl_->stub, req);
}

Result<void> AgentClient::UseIdentity(const Context& ctx, const std::string& osUser, const std::string& name) {
  pb::UseIdentityRequest req;
  req.set_identity_name(name);
  req.set_os_user(osUser);
  return callOnly(ctx, &pb::AgentService::Stub::UseIdentity, *impl_->stub, req);
}

Result<ActiveIdentity> AgentClient::CurrentIdentity(const Context& ctx) {
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::CurrentIdentity, *impl_->stub, pb::CurrentIdentityRequest{});
  if (!resp) return Fail(resp.error());
  return ActiveIdentity{resp->identity_name(), resp->os_user()};
}

// A successful result does not always mean the device is enrolled: the answer may ask for a
// browser sign-in first. Its sign-in code is then the one to hand to WaitEnrollment.
Result<EnrollAnswer> AgentClient::Enroll(const Context& ctx, const EnrollRequest& in) {
  pb::EnrollRequest req;
  putConnectionRows(in, req);
  req.set_enrollment_key(in.enrollmentKey);
  req.set_device_name(in.deviceName);
  // Identity and user are sent only if the caller gave them, which keeps "not given" distinct from
  // an empty name. The fields around them are always set.
  if (in.identityName) req.set_identity_name(*in.identityName);
  if (in.osUser) req.set_os_user(*in.osUser);
  req.set_tenant_id(in.tenantId);
  req.set_browse_tenants(in.browseTenants);
  req.set_organization_switch(in.organizationSwitch);
  req.set_approval_note(in.approvalNote);
  req.set_ask_approval_again(in.askApprovalAgain);
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::Enroll, *impl_->stub, req);
  if (!resp) return Fail(resp.error());
  return EnrollAnswer{resp->sign_in_required(), resp->sign_in_code(), resp->sign_in_link(), tenantsOf(resp->tenants()),
                      resp->already_enrolled()};
}

// Blocks until the agent answers or the context ends, so the context's deadline must leave time
// for a person to sign in. Cancelling the context from another thread ends the wait with a
// Canceled status.
Result<SignedIn> AgentClient::WaitEnrollment(const Context& ctx, const std::string& signInCode,
                                             const std::string& deviceName) {
  pb::WaitEnrollmentRequest req;
  req.set_sign_in_code(signInCode);
  req.set_device_name(deviceName);
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::WaitEnrollment, *impl_->stub, req);
  if (!resp) return Fail(resp.error());
  return SignedIn{resp->user_email(), tenantsOf(resp->tenants())};
}

// Fetches the settings of one identity and returns a single field. As with the identity calls, the
// user comes first.
Result<std::string> AgentClient::TunnelInterface(const Context& ctx, const std::string& osUser,
                                                 const std::string& identity) {
  pb::GetSettingsRequest req;
  req.set_identity_name(identity);
  req.set_os_user(osUser);
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::GetSettings, *impl_->stub, req);
  if (!resp) return Fail(resp.error());
  return resp->settings().tunnel_interface();
}

// Identity and user are plain strings here and always set, unlike in Enroll, where they are
// optional. The settings rows still go out only where filled in.
Result<void> AgentClient::SetSettings(const Context& ctx, const SettingsUpdate& in) {
  pb::SetSettingsRequest req;
  req.set_identity_name(in.identityName);
  req.set_os_user(in.osUser);
  putConnectionRows(in, req);
  req.set_console_url(in.consoleUrl);
  return callOnly(ctx, &pb::AgentService::Stub::SetSettings, *impl_->stub, req);
}

Result<TenantList> AgentClient::ListTenants(const Context& ctx) {
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::ListTenants, *impl_->stub, pb::ListTenantsRequest{});
  if (!resp) return Fail(resp.error());
  return TenantList{tenantsOf(resp->tenants()), resp->active_tenant_id()};
}

Result<Tenant> AgentClient::CurrentTenant(const Context& ctx) {
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::CurrentTenant, *impl_->stub, pb::CurrentTenantRequest{});
  if (!resp) return Fail(resp.error());
  // The two flags, enrolled and awaiting approval, are fixed to false and not read from the
  // answer. Use ListTenants when they matter.
  return Tenant{resp->tenant_id(), resp->display_name(), false, false};
}

Result<void> AgentClient::SwitchTenant(const Context& ctx, const std::string& id, const std::string& displayName) {
  pb::SwitchTenantRequest req;
  req.set_tenant_id(id);
  req.set_display_name(displayName);
  return callOnly(ctx, &pb::AgentService::Stub::SwitchTenant, *impl_->stub, req);
}

// Uses the same RPC as SwitchTenant but sets only the clear flag, leaving id and display name
// unset.
Result<void> AgentClient::ClearActiveTenant(const Context& ctx) {
  pb::SwitchTenantRequest req;
  req.set_clear_active_tenant(true);
  return callOnly(ctx, &pb::AgentService::Stub::SwitchTenant, *impl_->stub, req);
}

// Takes the same arguments as SwitchTenant but calls a different RPC, so the two are not
// interchangeable.
Result<void> AgentClient::SelectTenant(const Context& ctx, const std::string& id, const std::string& displayName) {
  pb::SelectTenantRequest req;
  req.set_tenant_id(id);
  req.set_display_name(displayName);
  return callOnly(ctx, &pb::AgentService::Stub::SelectTenant, *impl_->stub, req);
}

// A refusal can arrive in two ways. If the call itself fails, the error comes back and
// RefusalDetails can read its reasons; if it succeeds, single enrollments may still be marked
// refused in the list.
Result<LogoutAnswer> AgentClient::Logout(const Context& ctx, const LogoutRequest& in) {
  pb::LogoutRequest req;
  if (in.identityName) req.set_identity_name(*in.identityName);
  if (in.osUser) req.set_os_user(*in.osUser);
  req.set_dry_run(in.dryRun);
  req.set_force(in.force);
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::Logout, *impl_->stub, req);
  if (!resp) return Fail(resp.error());
  LogoutAnswer out{{}, resp->identity_name(), resp->os_user()};
  // The outcome is cast by number, so a value this build has no name for survives: 9 stays 9. Code
  // that switches on it needs a default branch.
  for (const pb::LogoutEnrollment& e : resp->enrollments())
    out.enrollments.push_back(LogoutEnrollment{e.tenant_id(), e.tenant_name(), e.device_name(),
                                               static_cast<LogoutOutcome>(e.outcome()), e.refusal_reason(), e.message(),
                                               e.refusal_detail()});
  return out;
}

Result<TraceResult> AgentClient::Trace(const Context& ctx, const TraceRequest& in) {
  pb::TraceRequest req;
  req.set_from_ip(in.fromIp);
  req.set_to_ip(in.toIp);
  req.set_ip_protocol(in.protocol);
  req.set_from_port(in.fromPort);
  req.set_to_port(in.toPort);
  req.set_packet_direction(in.direction);
  // The flags are read by position: SYN, ACK, FIN, RST, PSH, URG. A set holding true followed by
  // five false values describes a bare SYN. Without flags the nested message is not created at
  // all.
  if (in.tcpFlags) {
    const auto& f = *in.tcpFlags;
    pb::TcpFlagSet* s = req.mutable_tcp_flag_set();
    s->set_syn_flag(f[0]);
    s->set_ack_flag(f[1]);
    s->set_fin_flag(f[2]);
    s->set_rst_flag(f[3]);
    s->set_psh_flag(f[4]);
    s->set_urg_flag(f[5]);
  }
  // ICMP type and code are sent whatever the protocol is, as are the ports above.
  req.set_icmp_message_type(in.icmpType);
  req.set_icmp_message_code(in.icmpCode);
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::Trace, *impl_->stub, req);
  if (!resp) return Fail(resp.error());
  TraceResult out{{}, resp->passed()};
  // Steps keep the order of the answer. A forward summary is present only if the agent sent one,
  // so an empty summary differs from none.
  for (const pb::TraceStep& s : resp->steps())
    out.steps.push_back(
        TraceStep{s.step(), s.explanation(), s.permitted(),
                  s.has_forward_summary() ? std::optional<std::string>(s.forward_summary()) : std::nullopt});
  return out;
}

// Returns the path of the archive as the agent reports it, not its contents.
Result<std::string> AgentClient::CollectDiagnostics(const Context& ctx, const DiagnosticsRequest& in) {
  pb::CollectDiagnosticsRequest req;
  req.set_redact(in.redact);
  req.set_status_text(in.statusText);
  req.set_include_host_network(in.includeHostNetwork);
  req.set_rotated_logs(in.rotatedLogs);
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::CollectDiagnostics, *impl_->stub, req);
  if (!resp) return Fail(resp.error());
  return resp->archive_path();
}

// The number is passed on unchecked; VerbosityName gives an empty string for one outside its
// table.
Result<int> AgentClient::GetVerbosity(const Context& ctx) {
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::GetVerbosity, *impl_->stub, pb::GetVerbosityRequest{});
  if (!resp) return Fail(resp.error());
  return static_cast<int>(resp->verbosity());
}

// Sends the number as it is, without a range check. A caller that got it from ParseLogLevel has to
// handle 0, the unknown name, before calling this.
Result<void> AgentClient::SetVerbosity(const Context& ctx, int verbosity) {
  pb::SetVerbosityRequest req;
  req.set_verbosity(static_cast<pb::Verbosity>(verbosity));
  return callOnly(ctx, &pb::AgentService::Stub::SetVerbosity, *impl_->stub, req);
}

Result<void> AgentClient::SetKeepMap(const Context& ctx, bool keep) {
  pb::SetKeepMapRequest req;
  req.set_keep(keep);
  return callOnly(ctx, &pb::AgentService::Stub::SetKeepMap, *impl_->stub, req);
}

}  // namespace vl::agentd
