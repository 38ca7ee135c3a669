#include "api/agentd/client.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <array>
#include <chrono>
#include <string>

#include "agent.grpc.pb.h"
#include "platform/core/clock.h"
#include "platform/grpcstatus/call.h"

namespace vl::agentd {

namespace pb = ::veltrana::agent::v1;

namespace {

constexpr std::array<std::string_view, 8> kVerbosityNames{"",     "panic", "fatal", "error",
                                                          "warn", "info",  "debug", "trace"};

}  // namespace

int ParseLogLevel(std::string_view name) {
  std::string low(name);
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (low == "warning") low = "warn";
  for (size_t i = 1; i < kVerbosityNames.size(); ++i)
    if (low == kVerbosityNames[i]) return static_cast<int>(i);
  return 0;
}

std::string_view VerbosityName(int verbosity) {
  if (verbosity < 1 || verbosity >= static_cast<int>(kVerbosityNames.size())) return "";
  return kVerbosityNames[static_cast<size_t>(verbosity)];
}

// ---- AgentClient ----

namespace {

// One unary call: the context's deadline on it, cancelled when the context
// ends first; a failed status as an error.
using grpcstatus::CallUnary;

pb::EditReachRequest editRequest(const ReachEdit& edit) {
  pb::EditReachRequest req;
  for (const std::string& id : edit.targetIds) req.add_target_ids(id);
  req.set_keep_current(edit.keepCurrent);
  req.set_all_networks(edit.allNetworks);
  return req;
}

std::optional<PortRange> portRange(bool has, const pb::PortRange& r) {
  if (!has) return std::nullopt;
  return PortRange{r.first_port(), r.last_port()};
}

}  // namespace

struct AgentClient::Impl {
  std::unique_ptr<pb::AgentService::Stub> stub;
};

AgentClient::AgentClient(std::shared_ptr<grpc::Channel> channel)
    : impl_(std::make_unique<Impl>(Impl{pb::AgentService::NewStub(channel)})) {}

AgentClient::~AgentClient() = default;

Result<std::string> AgentClient::State(const Context& ctx) {
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::Info, *impl_->stub, pb::InfoRequest{});
  if (!resp) return Fail(resp.error());
  return resp->state();
}

Result<void> AgentClient::Stop(const Context& ctx) {
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::Stop, *impl_->stub, pb::StopRequest{});
  if (!resp) return Fail(resp.error());
  return {};
}

Result<std::vector<DeviceHostKey>> AgentClient::DeviceHostKeys(const Context& ctx) {
  pb::InfoRequest req;
  req.set_include_detail(true);
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::Info, *impl_->stub, req);
  if (!resp) return Fail(resp.error());
  std::vector<DeviceHostKey> out;
  if (!resp->has_detail()) return out;
  for (const auto& dev : resp->detail().devices()) out.push_back(DeviceHostKey{dev.tunnel_address(), dev.ssh_host_key()});
  return out;
}

Result<std::vector<std::string>> AgentClient::ListStore(const Context& ctx) {
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::ListStore, *impl_->stub, pb::ListStoreRequest{});
  if (!resp) return Fail(resp.error());
  std::vector<std::string> names;
  for (const auto& e : resp->entries()) names.push_back(e.name());
  return names;
}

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
    ReachNetwork r{n.id(), n.prefix(), n.in_use(), {n.domains().begin(), n.domains().end()}, {}};
    for (const auto& [domain, list] : n.resolved_addresses())
      r.resolved.emplace_back(domain, std::vector<std::string>(list.addresses().begin(), list.addresses().end()));
    out.push_back(std::move(r));
  }
  return out;
}

Result<void> AgentClient::AddReach(const Context& ctx, const ReachEdit& edit) {
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::AddReach, *impl_->stub, editRequest(edit));
  if (!resp) return Fail(resp.error());
  return {};
}

Result<void> AgentClient::RemoveReach(const Context& ctx, const ReachEdit& edit) {
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::RemoveReach, *impl_->stub, editRequest(edit));
  if (!resp) return Fail(resp.error());
  return {};
}

Result<std::vector<PortForward>> AgentClient::ListPorts(const Context& ctx) {
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::ListPorts, *impl_->stub, pb::ListPortsRequest{});
  if (!resp) return Fail(resp.error());
  std::vector<PortForward> out;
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

Result<void> AgentClient::AddIdentity(const Context& ctx, const std::string& osUser, const std::string& name) {
  pb::AddIdentityRequest req;
  req.set_identity_name(name);
  req.set_os_user(osUser);
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::AddIdentity, *impl_->stub, req);
  if (!resp) return Fail(resp.error());
  return {};
}

Result<void> AgentClient::RemoveIdentity(const Context& ctx, const std::string& osUser, const std::string& name) {
  pb::RemoveIdentityRequest req;
  req.set_identity_name(name);
  req.set_os_user(osUser);
  auto resp = CallUnary(ctx, &pb::AgentService::Stub::RemoveIdentity, *impl_->stub, req);
  if (!resp) return Fail(resp.error());
  return {};
}

}  // namespace vl::agentd
