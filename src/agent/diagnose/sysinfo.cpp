#include <ifaddrs.h>
#include <net/if.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "agent/diagnose/diagnose.h"
#include "agent/routing/routetable/routetable.h"
#include "os/netlink/netlink.h"

namespace vl::diagnose {

Result<std::vector<InterfaceInfo>> SystemInterfaces() {
  struct if_nameindex* list = if_nameindex();
  if (!list) return Fail(Error::FromErrno(errno, "list interfaces"));
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<InterfaceInfo> out;
  for (auto* i = list; i->if_index != 0 && i->if_name; ++i) {
    InterfaceInfo info;
    info.Index = static_cast<int>(i->if_index);
    info.Name = i->if_name;
    if (sock >= 0) {
      struct ifreq req {};
      std::strncpy(req.ifr_name, i->if_name, IFNAMSIZ - 1);
      if (::ioctl(sock, SIOCGIFFLAGS, &req) == 0) info.Flags = static_cast<unsigned short>(req.ifr_flags);
      if (::ioctl(sock, SIOCGIFMTU, &req) == 0) info.MTU = req.ifr_mtu;
    }
    out.push_back(std::move(info));
  }
  if (sock >= 0) ::close(sock);
  if_freenameindex(list);
  return out;
}

Result<std::vector<std::string>> SystemAddresses(const InterfaceInfo& ifc) {
  struct ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return Fail(Error::FromErrno(errno, "getifaddrs"));
  std::vector<std::string> out;
  for (auto* a = head; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_name || ifc.Name != a->ifa_name) continue;
    int bits = 0;
    IPAddr ip;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), &sin->sin_addr, 4);
      ip = IPAddr::V4(b);
      if (a->ifa_netmask)
        bits = __builtin_popcount(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      char text[64];
      if (!inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text)) continue;
      auto parsed = IPAddr::Parse(text);
      if (!parsed) continue;
      ip = *parsed;
      if (a->ifa_netmask) {
        const auto* m = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
        for (uint8_t byte : m->sin6_addr.s6_addr) bits += __builtin_popcount(byte);
      }
    } else {
      continue;
    }
    out.push_back(fmt::format("{}/{}", ip.String(), bits));
  }
  freeifaddrs(head);
  return out;
}

}  // namespace vl::diagnose

namespace vl::diagnose {

RouteSource TableRoutes(std::shared_ptr<routing::routetable::Table> table) {
  return [table = std::move(table)]() -> Result<std::vector<RouteRow>> {
    auto detailed = table->GetDetailedRoutesFromTable();
    if (!detailed) return Fail(detailed.error());
    std::vector<RouteRow> rows;
    rows.reserve(detailed->size());
    for (auto& d : *detailed) {
      RouteRow row;
      row.Dst = d.Dst;
      row.Gw = d.Gw.IsValid() ? d.Gw : (d.Dst.Addr().Is4() ? IPAddr::V4(0, 0, 0, 0) : IPAddr::Parse("::").value());
      if (d.Intf) row.InterfaceName = d.Intf->Name;
      row.InterfaceIndex = d.InterfaceIndex;
      row.Metric = d.Metric;
      row.InterfaceMetric = d.InterfaceMetric;
      row.Protocol = std::move(d.Protocol);
      row.Scope = std::move(d.Scope);
      row.Type = std::move(d.Type);
      row.Table = std::move(d.Table);
      rows.push_back(std::move(row));
    }
    return rows;
  };
}

RouteSource SystemRoutes() {
  return []() -> Result<std::vector<RouteRow>> {
    auto routes = netlink::NetlinkRoutes::New();
    if (!routes) return Fail(routes.error());
    auto links = netlink::NetlinkLinks::New();
    if (!links) return Fail(links.error());
    return TableRoutes(std::make_shared<routing::routetable::Table>(std::move(*routes), std::move(*links)))();
  };
}

}  // namespace vl::diagnose
