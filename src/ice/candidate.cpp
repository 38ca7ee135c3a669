/*
 * Turns ICE server URLs and candidates from text into structs and back, and computes the
 * foundations and priorities that candidates carry. The functions share no state, and the parsers
 * return a failure that quotes the input instead of a partial result. MakeCandidate builds on
 * ComputeFoundation and CandidatePriority; Marshal writes a candidate in the field order that
 * UnmarshalCandidate reads. An address or transport is interpreted only in Addr and Network, so a
 * candidate can unmarshal and still fail there.
 */
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>

#include "ice/ice.h"
#include "platform/core/text.h"

namespace vl::ice {
namespace {

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts matter because std::tolower is undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool istartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// The length limit counts leading zeros: with maxDigits 5, "00080" gives 80 and "000080" is
// refused.
template <typename T>
std::optional<T> parseDigits(std::string_view s, size_t maxDigits) {
  if (s.empty() || s.size() > maxDigits) return std::nullopt;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The value is read as 64 bits and then checked against T, so 65536 has an allowed five digits
  // but is refused as a uint16_t.
  if (ec != std::errc() || p != s.data() + s.size() || v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(v);
}

bool isIceChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
}
// Bytes from 0x80 up fail whether char is signed (negative, so below 0x20) or unsigned (above
// 0x7F).
bool isVisible(char c) {
  return c > 0x20 && c < 0x7F;
}

}  // namespace

std::string_view SchemeString(SchemeType s) {
  switch (s) {
    case SchemeType::STUN:
      return "stun";
    case SchemeType::STUNS:
      return "stuns";
    case SchemeType::TURN:
      return "turn";
    case SchemeType::TURNS:
      return "turns";
  }
  return "unknown";
}

std::string_view ProtoString(ProtoType p) {
  return p == ProtoType::UDP ? "udp" : "tcp";
}

// Cuts the scheme off the front and the query off the back, so that only host and port remain to
// be split. For example "turns:[::1]:443?transport=udp" gives host ::1 without brackets, port 443,
// and UDP in place of the TCP default.
Result<URL> URL::Parse(std::string_view text) {
  URL u;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return Fail(fmt::format("server URL {} has no scheme", Quote(text)));
  const std::string_view scheme = text.substr(0, colon);
  if (iequals(scheme, "stun")) {
    u.scheme = SchemeType::STUN;
  } else if (iequals(scheme, "stuns")) {
    u.scheme = SchemeType::STUNS;
  } else if (iequals(scheme, "turn")) {
    u.scheme = SchemeType::TURN;
  } else if (iequals(scheme, "turns")) {
    u.scheme = SchemeType::TURNS;
  } else {
    return Fail(fmt::format("server URL {}: unknown scheme {}", Quote(text), Quote(scheme)));
  }
  std::string_view rest = text.substr(colon + 1);
  std::string_view query;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // Defaults that depend on the scheme; an explicit port or transport query further down replaces
  // them.
  u.port = u.IsSecure() ? 5349 : 3478;
  u.proto = u.scheme == SchemeType::TURNS ? ProtoType::TCP : ProtoType::UDP;
  bool hasPort = false;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return Fail(fmt::format("server URL {}: missing ']'", Quote(text)));
    u.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return Fail(fmt::format("server URL {}: bad port", Quote(text)));
    // A colon with nothing after it still counts as a port, so "[::1]:" fails the digit check
    // below and does not fall back to the default.
    hasPort = !rest.empty();
    if (hasPort) rest = rest.substr(1);
    if (!IPAddr::Parse(u.host)) return Fail(fmt::format("server URL {}: bad IPv6 address", Quote(text)));
  } else {
    const size_t c = rest.rfind(':');
    if (c != std::string_view::npos) {
      u.host = std::string(rest.substr(0, c));
      rest = rest.substr(c + 1);
      hasPort = true;
    } else {
      u.host = std::string(rest);
      rest = {};
    }
    // The split above is at the last colon, so an unbracketed "::1" leaves ":" as the host. A
    // colon still in the host therefore marks a bare IPv6 address.
    if (u.host.find(':') != std::string::npos) {
      return Fail(fmt::format("server URL {}: IPv6 address needs brackets", Quote(text)));
    }
  }
  if (u.host.empty()) return Fail(fmt::format("server URL {} has no host", Quote(text)));
  if (hasPort) {
    auto port = parseDigits<uint16_t>(rest, 5);
    if (!port || *port == 0) return Fail(fmt::format("server URL {}: bad port", Quote(text)));
    u.port = *port;
  }
  // A '?' with nothing after it leaves the query empty and is accepted, for STUN URLs too.
  if (!query.empty()) {
    if (!u.IsTURN()) return Fail(fmt::format("server URL {}: a STUN URL takes no query", Quote(text)));
    if (iequals(query, "transport=udp")) {
      u.proto = ProtoType::UDP;
    } else if (iequals(query, "transport=tcp")) {
      u.proto = ProtoType::TCP;
    } else {
      return Fail(fmt::format("server URL {}: unsupported query {}", Quote(text), Quote(query)));
    }
  }
  return u;
}

// Writes the port, and for TURN the transport, even where they are defaults: "turn:h" comes back
// as "turn:h:3478?transport=udp".
std::string URL::String() const {
  std::string s = fmt::format("{}:{}", SchemeString(scheme), JoinHostPort(host, std::to_string(port)));
  if (IsTURN()) s += fmt::format("?transport={}", ProtoString(proto));
  return s;
}

std::string_view CandidateTypeString(CandidateType t) {
  switch (t) {
    case CandidateType::Host:
      return "host";
    case CandidateType::ServerReflexive:
      return "srflx";
    case CandidateType::PeerReflexive:
      return "prflx";
    case CandidateType::Relay:
      return "relay";
  }
  return "Unknown candidate type";
}

std::string_view NetworkTypeString(NetworkType n) {
  switch (n) {
    case NetworkType::UDP4:
      return "udp4";
    case NetworkType::UDP6:
      return "udp6";
    case NetworkType::TCP4:
      return "tcp4";
    case NetworkType::TCP6:
      return "tcp6";
  }
  return "unknown";
}

bool IsUDP(NetworkType n) {
  return n == NetworkType::UDP4 || n == NetworkType::UDP6;
}
bool IsIPv4(NetworkType n) {
  return n == NetworkType::UDP4 || n == NetworkType::TCP4;
}

uint8_t TypePreference(CandidateType t) {
  switch (t) {
    case CandidateType::Host:
      return TYPE_PREFERENCE_HOST;
    case CandidateType::PeerReflexive:
      return TYPE_PREFERENCE_PEER_REFLEXIVE;
    case CandidateType::ServerReflexive:
      return TYPE_PREFERENCE_SERVER_REFLEXIVE;
    case CandidateType::Relay:
      return TYPE_PREFERENCE_RELAY;
  }
  return 0;
}

// Packs type preference, local preference and component into one number, highest bits first.
// 2130706431 is 0x7EFFFFFF: type preference 126, local preference 65535, and 255 for component 1.
// The component must be 1 to 256: 0 would carry into the local preference, and more than 256 would
// wrap around.
uint32_t CandidatePriority(CandidateType type, uint16_t localPreference, uint16_t component) {
  return (uint32_t{TypePreference(type)} << 24) + (uint32_t{localPreference} << 8) + (256u - component);
}

// Widens to 64 bits before shifting. While both priorities are below 2^31, the smaller one decides
// first, then the larger, and the last bit tells the roles apart: 100 and 200 give (100 << 32) +
// 400, swapped they give one more.
uint64_t PairPriority(uint32_t controlling, uint32_t controlled) {
  const uint64_t g = controlling, d = controlled;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// Equal inputs give equal foundations. Unmapping makes an IPv4-mapped IPv6 address count as its
// IPv4 form. The CRC-32 in decimal has at most ten digits, within the 32 characters
// UnmarshalCandidate allows.
std::string ComputeFoundation(CandidateType type, const IPAddr& base, const std::optional<IPAddr>& server,
                              NetworkType network) {
  const std::string key = fmt::format("{}|{}|{}|{}", CandidateTypeString(type), base.Unmap().String(),
                                      server ? server->Unmap().String() : "", NetworkTypeString(network));
  return std::to_string(::crc32(0L, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size())));
}

// Builds a UDP candidate for component 1. No server goes into the foundation, so candidates of the
// same type, base and network share one whichever server they came from.
Candidate MakeCandidate(CandidateType type, const AddrPort& addr, const std::optional<AddrPort>& related,
                        uint16_t localPreference) {
  Candidate c;
  const IPAddr ip = addr.Addr().Unmap();
  const NetworkType network = ip.Is4() ? NetworkType::UDP4 : NetworkType::UDP6;
  // Without a related address, the candidate's own address stands in for the base.
  const IPAddr base = related && type != CandidateType::Host ? related->Addr() : ip;
  c.foundation = ComputeFoundation(type, base, std::nullopt, network);
  c.component = 1;
  c.transport = "udp";
  c.priority = CandidatePriority(type, localPreference, 1);
  c.address = ip.String();
  c.port = addr.Port();
  c.type = type;
  if (related) {
    c.relatedAddress = related->Addr().Unmap().String();
    c.relatedPort = related->Port();
  }
  return c;
}

Result<AddrPort> Candidate::Addr() const {
  auto ip = IPAddr::Parse(address);
  if (!ip) return Fail(fmt::format("candidate address {} is not an IP address", Quote(address)));
  return AddrPort(ip->Unmap(), port);
}

// The family comes from the unmapped address, so an IPv4-mapped address counts as IPv4.
Result<NetworkType> Candidate::Network() const {
  auto a = Addr();
  if (!a) return Fail(a.error());
  const bool v4 = a->Addr().Is4();
  if (iequals(transport, "udp")) return v4 ? NetworkType::UDP4 : NetworkType::UDP6;
  if (iequals(transport, "tcp")) return v4 ? NetworkType::TCP4 : NetworkType::TCP6;
  return Fail(fmt::format("candidate transport {} is not supported", Quote(transport)));
}

// Values are written as they are, so an empty one or one containing a space would not survive
// UnmarshalCandidate, which splits at spaces.
std::string Candidate::Marshal() const {
  std::string s = fmt::format("candidate:{} {} {} {} {} {} typ {}", foundation, component, transport, priority, address,
                              port, CandidateTypeString(type));
  if (relatedAddress) s += fmt::format(" raddr {}", *relatedAddress);
  if (relatedPort) s += fmt::format(" rport {}", *relatedPort);
  for (const auto& [name, value] : extensions) s += fmt::format(" {} {}", name, value);
  return s;
}

Result<Candidate> UnmarshalCandidate(std::string_view text) {
  // Kept because text is trimmed below, while errors quote the whole input.
  const std::string_view original = text;
  auto bad = [&](std::string_view why) { return Fail(fmt::format("candidate {}: {}", Quote(original), why)); };
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  // Both prefixes are optional, but "a=" has to go first for "candidate:" to be found at the
  // front.
  if (istartsWith(text, "a=")) text.remove_prefix(2);
  if (istartsWith(text, "candidate:")) text.remove_prefix(10);

  std::vector<std::string_view> f;
  // Splits at each single space, so a doubled or trailing space yields an empty field, refused
  // below.
  for (size_t pos = 0;;) {
    const size_t sp = text.find(' ', pos);
    f.push_back(text.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos));
    if (sp == std::string_view::npos) break;
    pos = sp + 1;
  }
  // Foundation through type make eight fields; this check makes f[0] to f[7] safe to index.
  if (f.size() < 8) return bad("too few fields");
  for (std::string_view t : f) {
    if (t.empty()) return bad("empty field");
    if (!std::all_of(t.begin(), t.end(), isVisible)) return bad("field with invisible characters");
  }
  Candidate c;
  if (f[0].size() > 32 || !std::all_of(f[0].begin(), f[0].end(), isIceChar)) return bad("bad foundation");
  c.foundation = std::string(f[0]);
  // Three digits allow up to 999, hence the range check, which matches what CandidatePriority can
  // encode.
  auto component = parseDigits<uint16_t>(f[1], 3);
  if (!component || *component < 1 || *component > 256) return bad("bad component id");
  c.component = *component;
  c.transport = std::string(f[2]);
  auto priority = parseDigits<uint32_t>(f[3], 10);
  if (!priority) return bad("bad priority");
  c.priority = *priority;
  c.address = std::string(f[4]);
  // Port 0 is accepted here, unlike in URL::Parse.
  auto port = parseDigits<uint16_t>(f[5], 5);
  if (!port) return bad("bad port");
  c.port = *port;
  if (!iequals(f[6], "typ")) return bad("no candidate type");
  if (iequals(f[7], "host")) {
    c.type = CandidateType::Host;
  } else if (iequals(f[7], "srflx")) {
    c.type = CandidateType::ServerReflexive;
  } else if (iequals(f[7], "prflx")) {
    c.type = CandidateType::PeerReflexive;
  } else if (iequals(f[7], "relay")) {
    c.type = CandidateType::Relay;
  } else {
    return bad(fmt::format("unknown candidate type {}", Quote(f[7])));
  }
  // raddr and rport are recognized only in this order, and either may be absent. After "rport 9
  // raddr x", the raddr pair ends up among the extensions.
  size_t i = 8;
  if (i + 1 < f.size() && iequals(f[i], "raddr")) {
    c.relatedAddress = std::string(f[i + 1]);
    i += 2;
  }
  if (i + 1 < f.size() && iequals(f[i], "rport")) {
    auto rport = parseDigits<uint16_t>(f[i + 1], 5);
    if (!rport) return bad("bad rport");
    c.relatedPort = *rport;
    i += 2;
  }
  // Also catches a lone "raddr" or "rport" at the end, which the bounds checks above skip.
  if ((f.size() - i) % 2 != 0) return bad("extension without a value");
  for (; i < f.size(); i += 2) c.extensions.emplace_back(std::string(f[i]), std::string(f[i + 1]));
  return c;
}

}  // namespace vl::ice
