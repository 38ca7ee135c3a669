// Host-address helpers of the engine: the NAT address mappings handed to the
// ICE agent, the first IPv4 address of a named interface, and the
// comparison of a peer's allowed prefixes. Pure apart from the interface
// listing and logging; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ice/ice.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace vl::engine::hostaddr {

// The host's interfaces (getifaddrs by default).
using InterfaceLister = std::function<Result<std::vector<ice::Interface>>()>;
InterfaceLister HostInterfaces();

// The first IPv4 address (mapped counts) of the interface `name`; "no IPv4
// address on interface <name>" when it has none, the lister's or the
// lookup's error as is.
Result<IPAddr> FindIPFromInterfaceName(const InterfaceLister& lister, std::string_view name);

// The settings' NAT mappings ("external" or "external/internal", internal an
// address or an interface name) as "external" or "external/internal-address"
// texts for the ICE agent's one-to-one mapping. All or none: one bad entry
// (or an interface in `denyList`) discards every mapping.
std::vector<std::string> ParseNATExternalIPMappings(const std::vector<std::string>& entries,
                                                    const std::vector<std::string>& denyList,
                                                    const InterfaceLister& lister);

// Whether `prefixes` and `texts` hold the same prefixes the same number of
// times, in any order; a text that does not parse makes them differ.
bool CompareNetIPLists(const std::vector<Prefix>& prefixes, const std::vector<std::string>& texts);

}  // namespace vl::engine::hostaddr
