// Connection ids, the two environment switches and the end-of-network address.
#include <cstring>

#include "platform/core/rand.h"
#include "platform/core/text.h"
#include "platform/directnet/internal.h"
#include "platform/envnames/envnames.h"
#include "platform/logging/logging.h"

namespace vl::directnet {

ConnectionID GenerateConnID() {
  return CryptoRand::UUIDv4();
}

bool NetstackEnabled() {
  // Only the exact text "true" counts; "1" does not, unlike in the switch below, which goes
  // through ParseBool.
  return envnames::Get("VL_USERSPACE_STACK") == "true";
}

bool CustomRoutingDisabled() {
  // The userspace stack rules out custom routing whatever the second variable says.
  if (NetstackEnabled()) return true;
  constexpr std::string_view kName = "VL_NO_CUSTOM_ROUTES";
  std::string v = envnames::Get(kName);
  if (v.empty()) return false;
  BoolParse p = ParseBool(v);
  if (!p.ok) {
    logging::Warn("failed to parse {}: {}", kName,
                  fmt::format("strconv.ParseBool: parsing {}: invalid syntax", Quote(v)));
    // An unreadable value leaves custom routing on, as if the variable were unset.
    return false;
  }
  return p.value;
}

Result<IPAddr> GetLastIPFromNetwork(const Prefix& network, int64_t distance) {
  auto fail = [&] {
    return Fail(fmt::format("could not build an address from the end of network {}", network.String()));
  };
  if (!network.IsValid()) return fail();
  const IPAddr& addr = network.Addr();
  const int width = addr.BitLen();
  const int bits = std::clamp(network.Bits(), 0, width);

  // The address as one number, host bits set.
  using U = unsigned __int128;
  U value = 0;
  for (size_t i = 0; i < addr.size(); ++i) value = (value << 8) | addr.data()[i];
  const int hostBits = width - bits;
  // Shifting a 128-bit value by 128 is undefined, hence the separate case for a /0 IPv6 network.
  if (hostBits > 0) value |= hostBits >= 128 ? ~U(0) : ((U(1) << hostBits) - 1);

  // Adding 1 before negating avoids overflow for the smallest int64_t, whose magnitude does not
  // fit the type.
  U mag = distance < 0 ? U(-(distance + 1)) + 1 : U(distance);
  if (distance >= 0) {
    if (mag > value) return fail();
    value -= mag;
  } else {
    if (value > ~U(0) - mag) return fail();  // past 16 bytes
    value += mag;
  }

  // Big-endian bytes without leading zeros: exactly 4 or 16 make an address.
  uint8_t out[16];
  size_t n = 0;
  for (U v = value; v != 0; v >>= 8) ++n;
  for (size_t i = 0; i < n; ++i) out[n - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
  if (n == 4) return IPAddr::V4(out[0], out[1], out[2], out[3]);
  if (n == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), out, 16);
    return IPAddr::V6(b).Unmap();
  }
  return fail();
}

}  // namespace vl::directnet
