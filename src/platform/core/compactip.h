// A compact, trivially copyable IP address for keys and records on the
// packet path (connection tables, flow events, fixed-size queue slots).
//
// It holds what IPAddr holds (family, bytes, zone) in 20 bytes: the zone is
// an index into a process-wide table of zone names, so copying, comparing
// and hashing never touch a string. Two addresses are equal only when
// family, bytes and zone are equal: 10.0.0.1 and ::ffff:10.0.0.1 differ.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/core/netaddr.h"

namespace vl {

class CompactIP {
 public:
  // The invalid address.
  constexpr CompactIP() = default;
  static constexpr CompactIP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    CompactIP ip;
    ip.bytes_[10] = 0xff;
    ip.bytes_[11] = 0xff;
    ip.bytes_[12] = a;
    ip.bytes_[13] = b;
    ip.bytes_[14] = c;
    ip.bytes_[15] = d;
    ip.bits_ = 32;
    return ip;
  }
  // 4 bytes in network order (an IPv4 header's address field).
  static CompactIP FromV4Bytes(const uint8_t* p) { return V4(p[0], p[1], p[2], p[3]); }
  // 16 bytes in network order (an IPv6 header's address field); no zone.
  static CompactIP FromV6Bytes(const uint8_t* p) {
    CompactIP ip;
    std::memcpy(ip.bytes_.data(), p, 16);
    ip.bits_ = 128;
    return ip;
  }
  // Registers the zone name on first sight (a short lock, once per name).
  static CompactIP From(const IPAddr& ip);
  IPAddr ToIPAddr() const;

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  bool Is4In6() const;
  // Is4In6 addresses become IPv4; others are returned unchanged.
  CompactIP Unmap() const;
  // IPv4 stored as ::ffff:a.b.c.d, like IPAddr.
  const std::array<uint8_t, 16>& Bytes16() const { return bytes_; }
  std::array<uint8_t, 4> Bytes4() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }
  // 0 when there is no zone.
  uint16_t ZoneIndex() const { return zone_; }

  // As IPAddr::String.
  std::string String() const;
  size_t Hash() const;

  friend bool operator==(const CompactIP&, const CompactIP&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t bits_ = 0;
  uint8_t pad_ = 0;
  uint16_t zone_ = 0;
};

struct CompactIPHash {
  size_t operator()(const CompactIP& ip) const { return ip.Hash(); }
};

}  // namespace vl

template <>
struct fmt::formatter<vl::CompactIP> : fmt::formatter<std::string_view> {
  auto format(const vl::CompactIP& ip, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ip.String(), ctx);
  }
};
