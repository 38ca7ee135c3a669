// Conversions from the map's rule fields to the firewall's vocabulary,
// shared by the peer and the route rules.
#pragma once

#include <optional>

#include "agent/pktfilter/rules/rules.h"
#include "api/wireschema/wireschema.h"
#include "platform/core/error.h"

namespace vl::access::detail {

namespace pb = ::veltrana::control::v1;

// "all", "tcp", "udp" or "icmp"; other values fail with "unsupported
// protocol: <enum name>".
Result<pktfilter::rules::Protocol> ProtocolOf(pb::TrafficProtocol proto);
// Allow -> accept, deny -> drop; other values fail with "unsupported
// action: <number>".
Result<pktfilter::rules::Action> ActionOf(pb::TrafficVerdict verdict);
// No selector, no choice in it, a port of 0, or a span with an end of 0.
bool PortInfoEmpty(const pb::PortSelector* selector);
// A port or a span as a Port; nothing for no selector, no choice or a port
// of 0. A number above 65535 fails ("port %d is out of range") rather than
// being cut to another port.
Result<std::optional<pktfilter::rules::Port>> ConvertPortInfo(const pb::PortSelector* selector);

}  // namespace vl::access::detail
