// The host's resolver settings on Linux, two ways:
//
//  - systemd-resolved over D-Bus (the system bus; DBUS_SYSTEM_BUS_ADDRESS
//    points elsewhere): per-link name servers, routing and search domains and
//    the default-route flag of one link, and the link's revert;
//  - the resolver file (/etc/resolv.conf) where resolved does not serve the
//    host: our name server put first, our search domains in front, and the
//    original kept to put back. A file that changed since we wrote it is
//    never overwritten.
//
// Stateless functions; each D-Bus call opens its own bus connection, so any
// thread may call them. Every call is a short local exchange (time limit
// kResolvedCallLimit).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace vl::hostdns {

inline constexpr std::string_view kResolvConfPath = "/etc/resolv.conf";
inline constexpr std::chrono::seconds kResolvedCallLimit{10};

// ---------------------------------------------------------------------------
// systemd-resolved

// One domain of a link: a routing-only domain ("~name" in resolvectl) only
// routes queries to the link; otherwise it is also a search domain. The
// root "." as routing-only makes the link the resolver for every name.
struct LinkDomain {
  std::string name;  // without the final dot; "." for the root
  bool routingOnly = false;
  friend bool operator==(const LinkDomain&, const LinkDomain&) = default;
};

struct LinkSettings {
  std::vector<IPAddr> servers;
  std::vector<LinkDomain> domains;
  bool defaultRoute = false;
};

// Whether resolved holds its name on the system bus.
bool ResolvedRunning();
// Sets the link's name servers, then its domains, then its default-route flag.
Result<void> SetLink(int ifindex, const LinkSettings& settings);
// Drops every setting made on the link.
Result<void> RevertLink(int ifindex);
Result<void> FlushCaches();

// ---------------------------------------------------------------------------
// The resolver file

// The file's content, or nullopt when there is none. Files over 64 KiB are
// refused.
Result<std::optional<std::string>> ReadResolvConf(const std::string& path);

// Whether the resolver file hands the host's lookups to resolved: it is (a
// link to) a file of resolved's run folder, or names resolved's stub
// address as its name server.
bool ResolvConfUsesResolved(const std::string& path);

// `original` rewritten with `server` as the first name server (the original
// name servers follow, so that names we refuse still resolve) and `search`
// in front of the original search domains. Comments and other options stay.
std::string RenderResolvConf(std::string_view original, const IPAddr& server, const std::vector<std::string>& search);

// Returned when the file no longer holds what the caller last saw.
inline const Error kErrChangedUnderUs = Error::Sentinel("the file was changed by another program");

// Replaces the file's content with `content` (nullopt: removes the file),
// but only while it still holds `expected` (nullopt: no file). Atomic by
// rename where the path can be renamed over; a file that is a mount point
// (a bind mount, as in a network namespace) is rewritten in place.
Result<void> ReplaceResolvConf(const std::string& path, const std::optional<std::string>& expected,
                               const std::optional<std::string>& content);

}  // namespace vl::hostdns
