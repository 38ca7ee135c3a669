#include "platform/core/netaddr.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <cstring>

#include "platform/core/text.h"

namespace vl {
namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Takes one to three digits without sign or leading zero: "0" and "10" pass, "08" and "-1" do not.
// The size limit rules out overflow, and the end-pointer check refuses trailing text such as "1x".
bool ParseDecimal(std::string_view s, int& out) {
  if (s.empty() || s.size() > 3 || s[0] < '0' || s[0] > '9' || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

size_t HashCombine(size_t h, size_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

}  // namespace

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return V4({a, b, c, d});
}

IPAddr IPAddr::V4(std::array<uint8_t, 4> b) {
  IPAddr ip;
  std::memcpy(ip.bytes_.data(), kV4InV6Prefix.data(), 12);
  std::memcpy(ip.bytes_.data() + 12, b.data(), 4);
  ip.bits_ = 32;
  return ip;
}

IPAddr IPAddr::V6(const std::array<uint8_t, 16>& b, std::string zone) {
  IPAddr ip;
  ip.bytes_ = b;
  ip.bits_ = 128;
  ip.zone_ = std::move(zone);
  return ip;
}

Result<IPAddr> IPAddr::Parse(std::string_view text) {
  auto bad = [&](std::string_view why) { return Fail(fmt::format("ParseAddr({}): {}", Quote(text), why)); };
  if (text.empty()) return bad("unable to parse IP");
  // inet_pton reads a C string: it would stop at a NUL and take "1.2.3.4\0x"
  // for 1.2.3.4. Zones are interface names, never control characters.
  for (unsigned char c : text) {
    // Reading the bytes as unsigned keeps those from 0x80 up out of this range, so a zone may hold
    // UTF-8 text.
    if (c < 0x20 || c == 0x7f) return bad("unexpected control character");
  }
  if (text.find(':') == std::string_view::npos) {
    if (text.find('%') != std::string_view::npos) return bad("IPv4 addresses cannot have a zone");
    // inet_pton needs a terminating NUL, which a string_view does not promise, hence the copy.
    std::string s(text);
    std::array<uint8_t, 4> b{};
    if (inet_pton(AF_INET, s.c_str(), b.data()) != 1) return bad("unable to parse IP");
    return V4(b);
  }
  std::string_view addr = text;
  std::string zone;
  // The first '%' starts the zone; a later one is simply part of it.
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    zone = std::string(text.substr(pct + 1));
    addr = text.substr(0, pct);
    if (zone.empty()) return bad("zone must be a non-empty string");
  }
  std::string s(addr);
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return bad("unable to parse IP");
  return V6(b, std::move(zone));
}

bool IPAddr::Is4In6() const {
  // The Is6 test matters because a plain IPv4 address holds the same 12 leading bytes.
  return Is6() && std::memcmp(bytes_.data(), kV4InV6Prefix.data(), 12) == 0;
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  // An IPv4 address has no zone, so a zone on the mapped address is dropped.
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

IPAddr IPAddr::WithZone(std::string zone) const {
  IPAddr ip = *this;
  // For an IPv4 or invalid address the zone is ignored and a plain copy is returned.
  if (ip.Is6()) ip.zone_ = std::move(zone);
  return ip;
}

std::array<uint8_t, 4> IPAddr::Bytes4() const {
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

bool IPAddr::IsUnspecified() const {
  if (Is4()) return Bytes4() == std::array<uint8_t, 4>{0, 0, 0, 0};
  return Is6() && bytes_ == std::array<uint8_t, 16>{};
}

bool IPAddr::IsLoopback() const {
  if (Is4()) return bytes_[12] == 127;
  if (!Is6()) return false;
  std::array<uint8_t, 16> one{};
  one[15] = 1;
  return bytes_ == one;
}

bool IPAddr::IsMulticast() const {
  // The top four bits must be 1110, which gives first bytes 224 to 239.
  if (Is4()) return (bytes_[12] & 0xf0) == 0xe0;
  return Is6() && bytes_[0] == 0xff;
}

bool IPAddr::IsLinkLocalUnicast() const {
  if (Is4()) return bytes_[12] == 169 && bytes_[13] == 254;
  // This is fe80::/10: the second byte may run from 0x80 to 0xbf.
  return Is6() && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IPAddr::IsLinkLocalMulticast() const {
  if (Is4()) return bytes_[12] == 224 && bytes_[13] == 0 && bytes_[14] == 0;
  // Only the low half of the second byte, the scope, is compared, so ff12::1 matches as well as
  // ff02::1.
  return Is6() && bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x02;
}

bool IPAddr::IsPrivate() const {
  if (Is4()) {
    const uint8_t a = bytes_[12], b = bytes_[13];
    // The mask keeps the top half of the second byte, so 172.16 to 172.31 match and 172.32 does
    // not.
    return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168);
  }
  // Dropping the lowest bit lets both fc and fd through, that is fc00::/7.
  return Is6() && (bytes_[0] & 0xfe) == 0xfc;
}

bool IPAddr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  if (Is4() && Bytes4() == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

IPAddr IPAddr::Next() const {
  IPAddr ip = *this;
  const int first = Is4() ? 12 : 0;
  for (int i = 15; i >= first; --i) {
    if (++ip.bytes_[i] != 0) return ip;
  }
  return IPAddr();  // wrapped past the last address
}

IPAddr IPAddr::Prev() const {
  IPAddr ip = *this;
  const int first = Is4() ? 12 : 0;
  for (int i = 15; i >= first; --i) {
    if (ip.bytes_[i]-- != 0) return ip;
  }
  return IPAddr();
}

std::string IPAddr::String() const {
  if (!IsValid()) return "invalid IP";
  char buf[INET6_ADDRSTRLEN];
  if (Is4()) {
    auto b = Bytes4();
    inet_ntop(AF_INET, b.data(), buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  std::string s(buf);
  if (!zone_.empty()) s += "%" + zone_;
  return s;
}

std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b) {
  if (auto c = a.bits_ <=> b.bits_; c != 0) return c;
  // The bytes are in network order and memcmp compares them as unsigned, so this is numeric order.
  if (auto c = std::memcmp(a.bytes_.data(), b.bytes_.data(), 16) <=> 0; c != 0) return c;
  return a.zone_ <=> b.zone_;
}

Prefix::Prefix(IPAddr addr, int bits) : addr_(std::move(addr)), bits_(bits) {
  // A bit count of -1 marks an invalid prefix, whichever argument was at fault.
  if (!addr_.IsValid() || bits_ < 0) {
    bits_ = -1;
  } else if (bits_ > addr_.BitLen()) {
    bits_ = addr_.BitLen();
  }
}

Result<Prefix> Prefix::Parse(std::string_view text) {
  auto bad = [&](std::string_view why) { return Fail(fmt::format("netip.ParsePrefix({}): {}", Quote(text), why)); };
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return bad("no '/'");
  auto ip = IPAddr::Parse(text.substr(0, slash));
  if (!ip) return bad(ip.error().Message());
  if (!ip->Zone().empty()) return bad("IPv6 zones cannot be present in a prefix");
  int bits = 0;
  if (!ParseDecimal(text.substr(slash + 1), bits)) {
    return bad(fmt::format("bad bits after slash: {}", Quote(text.substr(slash + 1))));
  }
  if (bits > ip->BitLen()) return bad(fmt::format("prefix length out of range"));
  return Prefix(*ip, bits);
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return *this;
  auto b = addr_.Bytes16();
  const int offset = addr_.Is4() ? 96 : 0;
  for (int i = 0; i < 128; ++i) {
    if (i >= offset + bits_) b[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
  }
  IPAddr masked = addr_.Is4() ? IPAddr::V4({b[12], b[13], b[14], b[15]}) : IPAddr::V6(b);
  return Prefix(masked, bits_);
}

bool Prefix::Contains(const IPAddr& ip) const {
  if (!IsValid() || !ip.IsValid() || ip.BitLen() != addr_.BitLen() || !ip.Zone().empty()) return false;
  return Prefix(ip, bits_).Masked().addr_ == Masked().addr_;
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid() || addr_.BitLen() != o.addr_.BitLen()) return false;
  const int bits = std::min(bits_, o.bits_);
  return Prefix(addr_, bits).Masked() == Prefix(o.addr_, bits).Masked();
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

std::strong_ordering operator<=>(const Prefix& a, const Prefix& b) {
  if (auto c = a.addr_ <=> b.addr_; c != 0) return c;
  return a.bits_ <=> b.bits_;
}

Result<AddrPort> AddrPort::Parse(std::string_view text) {
  auto hp = SplitHostPort(text);
  if (!hp) return Fail(hp.error());
  // Calling front() needs non-empty text, which holds because SplitHostPort succeeds only after
  // finding a colon.
  if (text.front() != '[' && hp->host.find(':') != std::string::npos) {
    return Fail(fmt::format("invalid ip:port {}, square brackets can only be used with IPv6 addresses", Quote(text)));
  }
  auto ip = IPAddr::Parse(hp->host);
  if (!ip) return Fail(ip.error());
  if (text.front() == '[' && ip->Is4()) {
    return Fail(fmt::format("invalid ip:port {}, square brackets can only be used with IPv6 addresses", Quote(text)));
  }
  int port = 0;
  auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  // The port is read into an int so that 70000 is seen as out of range instead of being cut to 16
  // bits. from_chars accepts a minus sign, hence the check below zero.
  if (hp->port.empty() || ec != std::errc() || p != hp->port.data() + hp->port.size() || port < 0 || port > 65535) {
    return Fail(fmt::format("invalid port {} parsing {}", Quote(hp->port), Quote(text)));
  }
  return AddrPort(*ip, static_cast<uint16_t>(port));
}

std::string AddrPort::String() const {
  // fmt rather than operator+ also avoids a false -Wrestrict of g++ 12 at -O2.
  if (addr_.Is6()) return fmt::format("[{}]:{}", addr_.String(), port_);
  return fmt::format("{}:{}", addr_.String(), port_);
}

std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
  if (auto c = a.addr_ <=> b.addr_; c != 0) return c;
  return a.port_ <=> b.port_;
}

Result<HostPort> SplitHostPort(std::string_view hp) {
  auto bad = [&](std::string_view why) { return Fail(fmt::format("address {}: {}", hp, why)); };
  // The last colon is the candidate separator; the branches below make sure that no other colon
  // stands outside brackets.
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  HostPort out;
  if (!hp.empty() && hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 == hp.size()) return bad("missing port in address");
    // The last colon must directly follow the bracket. "[::1]:5:3" has too many colons, while in
    // "[::1]53" the last colon lies inside the brackets, so the port is missing.
    if (end + 1 != colon)
      return bad(end + 1 < hp.size() && hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    out.host = std::string(hp.substr(1, end - 1));
    if (out.host.find('[') != std::string::npos || hp.substr(end + 1).find('[') != std::string_view::npos) {
      return bad("unexpected '[' in address");
    }
  } else {
    out.host = std::string(hp.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return bad("too many colons in address");
    if (out.host.find_first_of("[]") != std::string::npos) return bad("unexpected '[' in address");
  }
  // Host and port may each be empty, and the port need not be a number: ":80" and "a:" both split.
  // AddrPort::Parse does the stricter checks.
  out.port = std::string(hp.substr(colon + 1));
  if (out.port.find_first_of("[]") != std::string::npos) return bad("unexpected ']' in address");
  return out;
}

socklen_t ToSockaddr(const AddrPort& ap, sockaddr_storage& out, int family) {
  // Clearing everything leaves fields not set below, such as the flow info and scope id, at zero.
  out = {};
  const IPAddr& ip = ap.Addr();
  if (!ip.IsValid()) return 0;
  if (family == AF_INET || (family == AF_UNSPEC && ip.Is4())) {
    const IPAddr v4 = ip.Unmap();
    if (!v4.Is4()) return 0;
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.Port());
    std::memcpy(&sin->sin_addr, v4.data(), 4);
    return sizeof(sockaddr_in);
  }
  if (family != AF_INET6 && family != AF_UNSPEC) return 0;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ap.Port());
  const auto b = ip.Bytes16();  // IPv4 is held as ::ffff:a.b.c.d already
  std::memcpy(&sin6->sin6_addr, b.data(), 16);
  if (const std::string& zone = ip.Zone(); !zone.empty()) {
    unsigned idx = 0;
    auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), idx);
    // A number is tried first, and a name is looked up only if the whole zone is not a number that
    // fits. Index 0 means no interface, so zone "0" fails too. By then out is partly filled, so
    // only the returned length tells success.
    if (ec != std::errc() || p != zone.data() + zone.size()) idx = ::if_nametoindex(zone.c_str());
    if (idx == 0) return 0;
    sin6->sin6_scope_id = idx;
  }
  return sizeof(sockaddr_in6);
}

AddrPort FromSockaddr(const sockaddr* sa, socklen_t len, ZoneForm form) {
  // The length must cover the family field before that field is read; each branch then requires
  // its full structure before copying it.
  if (sa == nullptr || len < static_cast<socklen_t>(sizeof(sa_family_t))) return {};
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin.sin_addr, 4);
    return AddrPort(IPAddr::V4(b), ntohs(sin.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6.sin6_addr, 16);
    std::string zone;
    if (sin6.sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      // With ZoneForm::Index the && stops before if_indextoname, so no system call is made.
      zone = form == ZoneForm::Name && ::if_indextoname(sin6.sin6_scope_id, name) != nullptr
                 ? std::string(name)
                 : std::to_string(sin6.sin6_scope_id);
    }
    return AddrPort(IPAddr::V6(b, std::move(zone)).Unmap(), ntohs(sin6.sin6_port));
  }
  return {};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace vl

// Hashes the same three fields that equality compares. The bit length keeps an IPv4 address apart
// from its mapped form, whose bytes are equal.
size_t std::hash<vl::IPAddr>::operator()(const vl::IPAddr& a) const noexcept {
  const auto bytes = a.Bytes16();
  size_t h = std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(bytes.data()), 16));
  h = vl::HashCombine(h, static_cast<size_t>(a.BitLen()));
  return vl::HashCombine(h, std::hash<std::string>()(a.Zone()));
}

size_t std::hash<vl::Prefix>::operator()(const vl::Prefix& p) const noexcept {
  return vl::HashCombine(std::hash<vl::IPAddr>()(p.Addr()), static_cast<size_t>(p.Bits()));
}

size_t std::hash<vl::AddrPort>::operator()(const vl::AddrPort& p) const noexcept {
  return vl::HashCombine(std::hash<vl::IPAddr>()(p.Addr()), p.Port());
}
