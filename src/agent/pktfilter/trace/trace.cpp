/*
 * Maps each trace stage to its display text with a switch that allocates nothing, since the views
 * refer to string literals.
 */
#include "agent/pktfilter/trace/trace.h"

namespace vl::pktfilter::trace {

std::string_view String(PacketStage stage) {
  switch (stage) {
    case PacketStage::Received:
      return "Received";
    case PacketStage::ConnectionTracking:
      return "Connection Tracking";
    case PacketStage::PeerACL:
      return "Peer ACL";
    case PacketStage::Routing:
      return "Routing";
    case PacketStage::RouteACL:
      return "Route ACL";
    case PacketStage::Forwarding:
      return "Forwarding";
    case PacketStage::Completed:
      return "Completed";
  }
  // Reached only by a value outside the enumerators, such as a cast 7.
  return "";
}

}  // namespace vl::pktfilter::trace
