// The host's resolver pointed at the agent's DNS service, and put back.
//
// The DNS server core builds a HostDNSConfig from each network map's DNS
// settings and hands it to its HostManager; restoring puts the host's own
// settings back. On Linux the manager speaks to systemd-resolved over D-Bus
// where resolved serves the host's lookups, and otherwise rewrites the
// resolver file (/etc/resolv.conf):
//
//   what the agent wants          systemd-resolved (tunnel link)      resolver file
//   its service address           SetLinkDNS                           first name server, the
//                                                                      host's own ones after it
//   a domain (search enabled)     domain "name" (search and routing)   in front of "search"
//   a match-only domain,          routing-only domain "~name"          not listed (every name
//   a reverse zone                                                     reaches our server first)
//   RouteAll (primary group)      "~." and default route on            our server first
//   every domain Disabled         no domains, default route off        the original file
//   restore                       RevertLink                           the original file back
//
// Each apply records the host change as the crash state "dns_state" and has
// the store write it before the host is touched, so that an agent killed
// after configuring the host is undone at the next start (ShutdownState).
//
// A manager is not thread-safe: the server core calls it under its own lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/cleanupstate/cleanupstate.h"
#include "api/netmap/netmap.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace vl::dns::hostconfig {

struct DomainConfig {
  bool Disabled = false;  // left out of the host settings (the group is turned off)
  std::string Domain;     // lower case, fully qualified
  bool MatchOnly = false;  // resolved through the agent, but not a search domain
  friend bool operator==(const DomainConfig&, const DomainConfig&) = default;
};

struct HostDNSConfig {
  std::vector<DomainConfig> Domains;
  bool RouteAll = false;  // the agent resolves every name
  IPAddr ServerIP;
  int ServerPort = 0;
};

// The host configuration of a network map's DNS settings: the domains of
// each group that has name servers (RouteAll for a primary one), then the
// custom zones (reverse zones match-only).
HostDNSConfig DnsConfigToHostDNSConfig(const netmap::Config& config, int port, const IPAddr& ip);

class HostManager {
 public:
  virtual ~HostManager() = default;
  // `store` may be null.
  virtual Result<void> ApplyDNSConfig(const HostDNSConfig& config, cleanupstate::Manager* store) = 0;
  virtual Result<void> RestoreHostDNS() = 0;
  virtual std::string String() const = 0;
  // Whether the host can be pointed at a port other than 53.
  virtual bool SupportCustomPort() const = 0;
};

// Does nothing ("noop").
std::unique_ptr<HostManager> NewNoopHostManager();

enum class Backend { Auto, Resolved, File };

struct Options {
  // Auto: resolved when it runs and the resolver file hands lookups to it.
  Backend backend = Backend::Auto;
  std::string resolvConfPath = "/etc/resolv.conf";
};

// The manager for the tunnel interface `ifaceName`.
Result<std::unique_ptr<HostManager>> NewHostManager(const std::string& ifaceName, const Options& options = {});

// The crash state of the host resolver ("dns_state"): which way the host was
// changed and what to put back.
//   {"Mode":"resolved","Interface":"vl0"}
//   {"Mode":"file","Path":"/etc/resolv.conf","Original":"<text>"|null,"Written":"<text>"|null}
class ShutdownState final : public cleanupstate::CleanableState {
 public:
  std::string Mode;  // "resolved" or "file"
  std::string Interface;
  std::string Path;
  std::optional<std::string> Original;  // null: there was no file
  std::optional<std::string> Written;

  std::string Name() const override { return "dns_state"; }
  Result<std::string> MarshalJSON() const override;
  Result<void> UnmarshalJSON(std::string_view json) override;
  // "could not put the host DNS back after an unclean stop: <cause>" on failure.
  Result<void> Cleanup() override;
};

// Registers the "dns_state" kind with the store (the service does so before
// it undoes an earlier run).
void RegisterState(cleanupstate::Manager& store);

}  // namespace vl::dns::hostconfig
