// Helpers shared by the tracker sources (module-internal).
#pragma once

#include "agent/pktfilter/conntrack/conntrack.h"

namespace vl::conntrack::detail {

FlowInfo infoOf(const BaseConnTrack& c, uint16_t srcPort, uint16_t dstPort, Clock& clock);
// The event of a record with its counters read now; ports and ICMP fields
// are the caller's to fill.
flowlog::EventFields eventOf(flowlog::Type type, const BaseConnTrack& c, flowlog::Protocol protocol,
                             std::string_view ruleID);

}  // namespace vl::conntrack::detail
