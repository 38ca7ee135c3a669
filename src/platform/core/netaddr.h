// IP address, prefix and host:port values with their usual text forms
// ("192.0.2.1", "2001:db8::1", "fe80::1%eth0", "10.0.0.0/8", "[::1]:53").
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace vl {

class IPAddr {
 public:
  // The invalid (zero) address.
  IPAddr() = default;
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr V4(std::array<uint8_t, 4> b);
  static IPAddr V6(const std::array<uint8_t, 16>& b, std::string zone = {});
  static Result<IPAddr> Parse(std::string_view text);

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // Is4In6 addresses become IPv4; others are returned unchanged.
  IPAddr Unmap() const;
  // 32 or 128; 0 for the invalid address.
  int BitLen() const { return bits_; }
  const std::string& Zone() const { return zone_; }
  IPAddr WithZone(std::string zone) const;

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsPrivate() const;
  bool IsGlobalUnicast() const;

  // 4 or 16 bytes, network order.
  std::array<uint8_t, 16> Bytes16() const { return bytes_; }
  std::array<uint8_t, 4> Bytes4() const;
  const uint8_t* data() const { return Is4() ? bytes_.data() + 12 : bytes_.data(); }
  size_t size() const { return Is4() ? 4 : (Is6() ? 16 : 0); }

  IPAddr Next() const;
  IPAddr Prev() const;

  // "invalid IP" for the invalid address.
  std::string String() const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;
  // IPv4 sorts before IPv6, then by bytes, then zone.
  friend std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b);

 private:
  std::array<uint8_t, 16> bytes_{};  // IPv4 stored as ::ffff:a.b.c.d
  int bits_ = 0;
  std::string zone_;
};

class Prefix {
 public:
  Prefix() = default;
  // `bits` is clamped to the address length; host bits are kept (see Masked).
  Prefix(IPAddr addr, int bits);
  static Result<Prefix> Parse(std::string_view text);

  bool IsValid() const { return addr_.IsValid() && bits_ >= 0; }
  const IPAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }
  Prefix Masked() const;
  bool Contains(const IPAddr& ip) const;
  bool Overlaps(const Prefix& other) const;

  // "invalid Prefix" for the invalid prefix.
  std::string String() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;
  friend std::strong_ordering operator<=>(const Prefix& a, const Prefix& b);

 private:
  IPAddr addr_;
  int bits_ = -1;
};

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(IPAddr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}
  static Result<AddrPort> Parse(std::string_view text);

  const IPAddr& Addr() const { return addr_; }
  uint16_t Port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }
  // "192.0.2.1:80", "[2001:db8::1]:80".
  std::string String() const;

  friend bool operator==(const AddrPort&, const AddrPort&) = default;
  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b);

 private:
  IPAddr addr_;
  uint16_t port_ = 0;
};

struct HostPort {
  std::string host;
  std::string port;
};

// Socket addresses. The one conversion between sockaddr_in / sockaddr_in6
// and AddrPort; an IPv6 zone is an interface name, or a decimal scope id
// when no interface has that index (or name).
//
// Writes `ap` into `out` and returns the length to hand to the socket call,
// or 0 when it cannot be written: an invalid address, an IPv6 address for
// an AF_INET socket, or a zone that names no interface. For `family`
// AF_INET6 an IPv4 address is written as ::ffff:a.b.c.d (dual-stack
// sockets); AF_UNSPEC picks the family from the address. A zone that is an
// interface index ("2") costs nothing; a zone that is a name costs a lookup
// of the interface (a system call).
socklen_t ToSockaddr(const AddrPort& ap, sockaddr_storage& out, int family = AF_UNSPEC);
// How FromSockaddr writes a scope id: the interface's name (one system call)
// or its index as decimal text (none; for the packet path).
enum class ZoneForm { Name, Index };
// Reads an AF_INET or AF_INET6 address of `len` bytes; the invalid AddrPort
// for any other family or a short length. IPv4-mapped IPv6 addresses (the
// peers of a dual-stack socket) read as IPv4; a non-zero scope id becomes
// the zone, in the form asked for (an index whose interface is gone reads
// as the index).
AddrPort FromSockaddr(const sockaddr* sa, socklen_t len, ZoneForm form = ZoneForm::Name);
inline AddrPort FromSockaddr(const sockaddr_storage& ss, socklen_t len, ZoneForm form = ZoneForm::Name) {
  return FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len, form);
}

// Splits "host:port", "[v6]:port" or "[v6%zone]:port". Errors read like
// "address 1.2.3.4: missing port in address".
Result<HostPort> SplitHostPort(std::string_view hostport);
// Puts IPv6 literals (anything with a ':') in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace vl

template <>
struct std::hash<vl::IPAddr> {
  size_t operator()(const vl::IPAddr& a) const noexcept;
};
template <>
struct std::hash<vl::Prefix> {
  size_t operator()(const vl::Prefix& p) const noexcept;
};
template <>
struct std::hash<vl::AddrPort> {
  size_t operator()(const vl::AddrPort& p) const noexcept;
};
