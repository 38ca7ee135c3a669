/*
 * Copies an Info record field by field into a DeviceInfo message, so a host fact reaches the
 * control API only through a setter here; CPUs has none and stays behind. Strings and lists go
 * over unchecked and in order. The free function takes a pointer and handles null, and the
 * InfoView method forwards its own record to it.
 */
#include "agent/hostfacts/hostfacts.h"

#include "control.pb.h"
#include "platform/buildinfo/buildinfo.h"

namespace vl::hostfacts {

std::optional<controllink::pb::DeviceInfo> PeerSystemMeta(const Info* info) {
  if (info == nullptr) return std::nullopt;
  controllink::pb::DeviceInfo d;
  d.set_device_name(info->Hostname);
  d.set_os_family(info->GoOS);
  d.set_kernel_name(info->Kernel);
  d.set_os_release_fallback(info->OSVersion);
  d.set_architecture(info->Platform);
  d.set_os_name(info->OS);
  d.set_agent_release(info->VeltranaVersion);
  d.set_desktop_release(info->UIVersion);
  d.set_kernel_release(info->KernelVersion);
  // The same OSVersion also filled os_release_fallback above, so for version 12 both fields read
  // 12.
  d.set_os_release(info->OSVersion);
  for (const NetworkAddress& a : info->NetworkAddresses) {
    auto* out = d.add_interface_addresses();
    out->set_address_prefix(a.NetIP);
    out->set_mac_address(a.Mac);
  }
  d.set_serial_number(info->SystemSerialNumber);
  d.set_product_name(info->SystemProductName);
  d.set_manufacturer(info->SystemManufacturer);
  d.mutable_hosting()->set_cloud_provider(info->Environment.Cloud);
  d.mutable_hosting()->set_hosting_platform(info->Environment.Platform);
  for (const File& f : info->Files) {
    auto* out = d.add_file_probes();
    out->set_path(f.Path);
    out->set_present(f.Exist);
    out->set_process_running(f.ProcessIsRunning);
  }
  // Taken unconditionally, so the settings submessage is present even when all ten switches are
  // false.
  auto* s = d.mutable_settings();
  s->set_post_quantum_enabled(info->RosenpassEnabled);
  s->set_post_quantum_fallback(info->RosenpassPermissive);
  s->set_ssh_console_allowed(info->ServerSSHAllowed);
  s->set_client_routes_disabled(info->DisableClientRoutes);
  s->set_router_role_disabled(info->DisableServerRoutes);
  s->set_dns_disabled(info->DisableDNS);
  s->set_filtering_disabled(info->DisableFirewall);
  s->set_lan_access_blocked(info->BlockLANAccess);
  s->set_inbound_blocked(info->BlockInbound);
  s->set_on_demand_enabled(info->LazyConnectionEnabled);
  return d;
}

// The dereference needs no check: a member's address is never null, the one case that yields
// nullopt. Without the qualifier, lookup would stop at this method.
controllink::pb::DeviceInfo InfoView::PeerSystemMeta() const { return *hostfacts::PeerSystemMeta(&info_); }

Info CannedInfo() {
  Info i;
  i.GoOS = "linux";
  i.Kernel = "linux";
  i.Platform = "unknown";
  i.OS = "Debian GNU/Linux";
  i.OSVersion = "12";
  i.Hostname = "veltrana-device";
  i.CPUs = 2;
  // The one field here that follows the build instead of a literal.
  i.VeltranaVersion = std::string(buildinfo::AgentRelease());
  i.KernelVersion = "unknown";
  i.SystemSerialNumber = "unknown";
  i.SystemProductName = "unknown";
  i.SystemManufacturer = "unknown";
  return i;
}

}  // namespace vl::hostfacts
