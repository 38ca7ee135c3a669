/*
 * Turns directions and protocol numbers into text, with a fallback for values no case names.
 */
#include "agent/flowlog/flowlog.h"

namespace vl::flowlog {

std::string_view DirectionText(Direction d) {
  switch (d) {
    case Direction::Ingress:
      return "ingress";
    case Direction::Egress:
      return "egress";
  }
  return "unknown";
}

std::string ProtocolText(Protocol p) {
  switch (p) {
    case kProtocolICMP:
      return "ICMP";
    case kProtocolTCP:
      return "TCP";
    case kProtocolUDP:
      return "UDP";
    case kProtocolSCTP:
      return "SCTP";
  }
  // The uint8_t is promoted to int, so 47 gives "47", not a character.
  return std::to_string(p);
}

}  // namespace vl::flowlog
