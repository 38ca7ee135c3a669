/*
 * Converts addresses between the string-zoned form and the compact one, and hashes the compact
 * one. A zone name becomes an index on the way in and is looked up again on the way out, through
 * one mutex-guarded table shared by the whole process. Hashing and the IPv4-mapped checks read
 * only the object's own fields, so they take no lock.
 */
#include "platform/core/compactip.h"

#include <mutex>
#include <vector>

namespace vl {
namespace {

// Zone names by index; index 0 is "no zone". Names are few (interfaces), so
// the table only grows; past 65535 names the last index is reused.
struct ZoneTable {
  std::mutex mu;
  std::vector<std::string> names{std::string()};

  uint16_t indexOf(const std::string& name) {
    if (name.empty()) return 0;
    std::lock_guard l(mu);
    // Searching before adding keeps one index per name, which equality needs because it compares
    // indexes.
    for (size_t i = 1; i < names.size(); ++i) {
      if (names[i] == name) return static_cast<uint16_t>(i);
    }
    if (names.size() > UINT16_MAX) return UINT16_MAX;
    names.push_back(name);
    return static_cast<uint16_t>(names.size() - 1);
  }
  std::string nameOf(uint16_t index) {
    if (index == 0) return {};
    std::lock_guard l(mu);
    // The copy is made under the lock, since a concurrent push_back may move the strings.
    return index < names.size() ? names[index] : std::string();
  }
};

ZoneTable& zones() {
  static ZoneTable t;
  return t;
}

}  // namespace

CompactIP CompactIP::From(const IPAddr& ip) {
  if (ip.Is4()) return FromV4Bytes(ip.Bytes4().data());
  if (!ip.Is6()) return CompactIP();
  const auto b = ip.Bytes16();
  CompactIP c = FromV6Bytes(b.data());
  c.zone_ = zones().indexOf(ip.Zone());
  return c;
}

IPAddr CompactIP::ToIPAddr() const {
  if (Is4()) return IPAddr::V4(Bytes4());
  if (Is6()) return IPAddr::V6(bytes_, zones().nameOf(zone_));
  return IPAddr();
}

bool CompactIP::Is4In6() const {
  static constexpr std::array<uint8_t, 12> kPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // IPv4 addresses store this same prefix, so the family check must come first.
  return Is6() && std::memcmp(bytes_.data(), kPrefix.data(), kPrefix.size()) == 0;
}

CompactIP CompactIP::Unmap() const {
  if (!Is4In6()) return *this;
  // The zone is dropped here.
  return V4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

std::string CompactIP::String() const { return ToIPAddr().String(); }

size_t CompactIP::Hash() const {
  uint64_t hi = 0;
  uint64_t lo = 0;
  std::memcpy(&hi, bytes_.data(), 8);
  std::memcpy(&lo, bytes_.data() + 8, 8);
  uint64_t h = hi * 0x9e3779b97f4a7c15ULL ^ lo;
  h ^= (static_cast<uint64_t>(bits_) << 56) ^ (static_cast<uint64_t>(zone_) << 40);
  // splitmix64 finaliser
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return static_cast<size_t>(h);
}

}  // namespace vl
