// The configuration text the agent writes and the two readers of the
// device's dump. Internal to peercfg; its tests include it directly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tunnel/peercfg/peercfg.h"
#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace vl::tunnel::peercfg {

struct PeerChange {
  Key PublicKey{};
  bool Remove = false;
  std::optional<Key> PresharedKey;
  std::optional<AddrPort> Endpoint;
  std::optional<Duration> PersistentKeepaliveInterval;
  bool ReplaceAllowedIPs = false;
  std::vector<Prefix> AllowedIPs;
};

struct DeviceChange {
  std::optional<Key> PrivateKey;
  std::optional<int> ListenPort;
  std::optional<int> FirewallMark;
  bool ReplacePeers = false;
  std::vector<PeerChange> Peers;
};

// The set body for `change`: one "key=value\n" line per present field, in
// the protocol's order, no blank end line. Fails only for an endpoint whose
// text would break out of its line (a zone holding control characters).
Result<std::string> uapiConfigText(const DeviceChange& change);

std::string hexKey(const Key& key);
// 64 hex digits to a key: "key is not hex: %w" or "key has %d bytes, want 32".
Result<Key> keyFromHex(std::string_view text);
std::string base64Of(const uint8_t* data, size_t len);

// The lenient reader of a full dump: bad numbers are ignored, bad keys logged.
Stats parseDeviceDump(std::string_view dump, const std::string& deviceName);
// The strict reader of per-peer counters: any bad key or number fails the whole read.
Result<std::map<std::string, WGStats>> parsePeerCounters(std::string_view dump);
// The allowed networks of the peer (hex key) in `dump` other than `prefix`;
// ErrAllowedIPNotFound when the peer does not hold it.
Result<std::vector<Prefix>> allowedIPsWithout(std::string_view dump, const std::string& peerHexKey,
                                              const Prefix& prefix);

}  // namespace vl::tunnel::peercfg
