// Our ICE agent (RFC 8445): candidates and their text form, server URLs,
// and the agent that gathers, checks, nominates and keeps a pair alive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace vl::ice {

// ---------------------------------------------------------------------------
// STUN and TURN servers

enum class SchemeType { STUN, STUNS, TURN, TURNS };
enum class ProtoType { UDP, TCP };

// A server URI (RFC 7064, RFC 7065): "stun:host[:port]",
// "turn:host[:port][?transport=udp|tcp]", and the secure forms. TURN
// servers carry the credentials the network map gives them.
struct URL {
  SchemeType Scheme = SchemeType::STUN;
  std::string Host;
  uint16_t Port = 0;
  ProtoType Proto = ProtoType::UDP;
  std::string Username;
  std::string Password;

  static Result<URL> Parse(std::string_view text);
  bool IsTURN() const { return Scheme == SchemeType::TURN || Scheme == SchemeType::TURNS; }
  bool IsSecure() const { return Scheme == SchemeType::STUNS || Scheme == SchemeType::TURNS; }
  // "stun:host:port", or "turn:host:port?transport=udp"; never credentials.
  std::string String() const;
  friend bool operator==(const URL&, const URL&) = default;
};

std::string_view SchemeString(SchemeType s);
std::string_view ProtoString(ProtoType p);

// ---------------------------------------------------------------------------
// Candidates

enum class CandidateType { Host, ServerReflexive, PeerReflexive, Relay };
// "host", "srflx", "prflx", "relay".
std::string_view CandidateTypeString(CandidateType t);

enum class NetworkType { UDP4, UDP6, TCP4, TCP6 };
// "udp4", "udp6", "tcp4", "tcp6".
std::string_view NetworkTypeString(NetworkType n);
bool IsUDP(NetworkType n);
bool IsIPv4(NetworkType n);

// Type preferences of RFC 8445 section 5.1.2.2.
inline constexpr uint8_t TYPE_PREFERENCE_HOST = 126;
inline constexpr uint8_t TYPE_PREFERENCE_PEER_REFLEXIVE = 110;
inline constexpr uint8_t TYPE_PREFERENCE_SERVER_REFLEXIVE = 100;
inline constexpr uint8_t TYPE_PREFERENCE_RELAY = 0;
uint8_t TypePreference(CandidateType t);

// 2^24 * type preference + 2^8 * local preference + (256 - component).
uint32_t CandidatePriority(CandidateType type, uint16_t localPreference, uint16_t component);
// 2^32 * min(G, D) + 2 * max(G, D) + (G > D ? 1 : 0), G being the
// controlling agent's candidate priority and D the controlled one's.
uint64_t PairPriority(uint32_t controlling, uint32_t controlled);
// Equal for candidates of one type, base address, server address and
// transport (RFC 8445 section 5.1.1.3); decimal digits.
std::string ComputeFoundation(CandidateType type, const IPAddr& base, const std::optional<IPAddr>& server,
                              NetworkType network);

// One candidate in the "candidate" attribute form of RFC 8839:
//   candidate:<foundation> <component> <transport> <priority> <address> <port>
//     typ <type> [raddr <address>] [rport <port>] *(<name> <value>)
// Fields keep the text as written (transport case, extension order) so that a
// parsed line prints back identically.
struct Candidate {
  std::string Foundation;
  uint16_t Component = 1;
  std::string Transport = "udp";
  uint32_t Priority = 0;
  std::string Address;  // an IP address; a peer may send a name
  uint16_t Port = 0;
  CandidateType Type = CandidateType::Host;
  std::optional<std::string> RelatedAddress;
  std::optional<uint16_t> RelatedPort;
  std::vector<std::pair<std::string, std::string>> Extensions;

  // The IP address and port; fails when the address is a name.
  Result<AddrPort> Addr() const;
  // From the transport and the address family; fails for a name or a
  // transport other than UDP and TCP.
  Result<NetworkType> Network() const;
  std::string Marshal() const;
  std::string String() const { return Marshal(); }

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// Parses the "candidate:" attribute value (an "a=" in front is accepted, as
// is the bare value without "candidate:"). Unknown extensions are kept.
Result<Candidate> UnmarshalCandidate(std::string_view text);

struct CandidatePair {
  Candidate Local;
  Candidate Remote;
};

}  // namespace vl::ice
