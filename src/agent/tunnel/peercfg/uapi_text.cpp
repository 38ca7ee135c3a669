/*
 * Turns a device change into key=value lines and reads such dumps back as full device records,
 * per-peer counters or one peer's remaining prefixes. The functions share no state, and all three
 * readers depend on line order: a public_key line opens a peer, and the peer lines after it belong
 * to that peer until the next one. They differ in how they treat bad values. The full reader logs
 * or skips them and carries on, while the counter and prefix readers fail on values they cannot
 * parse.
 */
#include "agent/tunnel/peercfg/uapi_text.h"

#include <fmt/format.h>
#include <sodium.h>

#include <charconv>
#include <chrono>
#include <limits>

#include "platform/core/hex.h"
#include "platform/core/text.h"
#include "platform/cryptobox/cryptobox.h"
#include "platform/logging/logging.h"

namespace vl::tunnel::peercfg {
namespace {

// A decimal integer as the dump writes it; errors read like the usual
// number parser's ("parsing \"x\": invalid syntax").
template <typename T>
Result<T> parseDecimal(std::string_view s) {
  T v{};
  // from_chars takes a leading minus but no plus sign or spaces. It also stops quietly at the
  // first foreign character, so the end pointer is checked below: "12x" parses 12 and is then
  // refused.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec == std::errc::result_out_of_range) return Fail(fmt::format("parsing {}: value out of range", Quote(s)));
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return Fail(fmt::format("parsing {}: invalid syntax", Quote(s)));
  }
  return v;
}

// Whole seconds after the Unix epoch. Times are held in nanoseconds, so
// seconds beyond that range are refused rather than wrapped.
Result<WallTime> parseUnixSec(std::string_view s) {
  auto sec = parseDecimal<int64_t>(s);
  if (!sec) return Fail(sec.error());
  // Works out to 9223372036 seconds; 9223372037 would already overflow 64-bit nanoseconds.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (*sec > kLimit || *sec < -kLimit) return Fail(fmt::format("parsing {}: value out of range", Quote(s)));
  return WallTime(std::chrono::seconds(*sec));
}

struct UapiLine {
  std::string_view key, value;
};

// Cuts at the first '=', so "a=b=c" gives key "a" and value "b=c". Both views point into the
// caller's text and must not outlive it.
std::optional<UapiLine> splitUAPILine(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return UapiLine{line.substr(0, eq), line.substr(eq + 1)};
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Keeps empty pieces: "a\n" gives "a" and "", and empty input gives one empty line. The readers
// pass over these because they hold no '='.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    lines.push_back(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool hasControlChar(std::string_view s) {
  // Read as unsigned char: where char is signed, bytes from 0x80 up would be negative and count as
  // control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A number or prefix that does not parse leaves the peer as it was, without a log line. A bad port
// leaves the endpoint unset, whereas a host that is not an IP address still stores the port beside
// an invalid address.
void applyPeerField(Peer& peer, std::string_view key, std::string_view value) {
  if (key == "endpoint") {
    auto hp = SplitHostPort(value);
    if (!hp) {
      logging::Error("bad endpoint in UAPI output: {}", hp.error());
      return;
    }
    auto port = parseDecimal<int>(hp->port);
    // Checked before the narrowing cast below, which would turn 65536 into port 0.
    if (port && (*port < 0 || *port > 65535)) {
      port = Fail(fmt::format("parsing {}: value out of range", Quote(hp->port)));
    }
    if (!port) {
      logging::Error("bad endpoint port in UAPI output: {}", port.error());
      return;
    }
    auto ip = IPAddr::Parse(hp->host);
    peer.Endpoint = AddrPort(ip ? *ip : IPAddr(), static_cast<uint16_t>(*port));
  } else if (key == "rx_bytes") {
    if (auto v = parseDecimal<int64_t>(value)) peer.RxBytes = *v;
  } else if (key == "tx_bytes") {
    if (auto v = parseDecimal<int64_t>(value)) peer.TxBytes = *v;
  } else if (key == "allowed_ip") {
    if (auto p = Prefix::Parse(value)) peer.AllowedIPs.push_back(p->Masked());
  } else if (key == "preshared_key") {
    peer.PresharedKey = !value.empty() && value != std::string(64, '0');
  } else if (key == "last_handshake_time_sec") {
    if (auto t = parseUnixSec(value)) peer.LastHandshake = *t;
  }
}

}  // namespace

std::string hexKey(const Key& key) {
  return HexEncode(key);
}

Result<Key> keyFromHex(std::string_view text) {
  auto bytes = HexDecode(text);
  if (!bytes) return Fail(Wrap("key is not hex", bytes.error()));
  // The copy below trusts this check: a longer input would write past the 32-byte array.
  if (bytes->size() != 32) return Fail(fmt::format("key has {} bytes, want 32", bytes->size()));
  Key k;
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

std::string base64Of(const uint8_t* data, size_t len) {
  // The length macro counts the terminating NUL: 32 bytes need 45 characters here and leave 44
  // after the resize.
  std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Only fields set in the change are written; an unset one produces no line. Each peer's public_key
// goes first because it names the peer for the lines that follow. The result can hold private and
// preshared keys in plain hex, so it must not be logged.
Result<std::string> uapiConfigText(const DeviceChange& change) {
  std::string out;
  if (change.PrivateKey) out += fmt::format("private_key={}\n", hexKey(*change.PrivateKey));
  if (change.ListenPort) out += fmt::format("listen_port={}\n", *change.ListenPort);
  if (change.ReplacePeers) out += "replace_peers=true\n";
  if (change.FirewallMark) out += fmt::format("fwmark={}\n", *change.FirewallMark);
  for (const PeerChange& p : change.Peers) {
    out += fmt::format("public_key={}\n", hexKey(p.PublicKey));
    if (p.PresharedKey) out += fmt::format("preshared_key={}\n", hexKey(*p.PresharedKey));
    if (p.Remove) out += "remove=true\n";
    if (p.ReplaceAllowedIPs) out += "replace_allowed_ips=true\n";
    for (const Prefix& ip : p.AllowedIPs) out += fmt::format("allowed_ip={}\n", ip.String());
    if (p.Endpoint) {
      // An IPv4 address held in mapped form is written as plain IPv4.
      std::string ep = AddrPort(p.Endpoint->Addr().Unmap(), p.Endpoint->Port()).String();
      // A zone is free text: one holding a line break would write keys of its own.
      if (hasControlChar(ep)) return Fail(fmt::format("endpoint {} cannot be written to the configuration", Quote(ep)));
      out += fmt::format("endpoint={}\n", ep);
    }
    if (p.PersistentKeepaliveInterval) {
      // Fractions of a second are cut off, so 25.9 s is written as 25.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(*p.PersistentKeepaliveInterval);
      out += fmt::format("persistent_keepalive_interval={}\n", secs.count());
    }
  }
  return out;
}

Stats parseDeviceDump(std::string_view dump, const std::string& deviceName) {
  Stats stats;
  stats.DeviceName = deviceName;
  std::optional<Peer> open;
  for (std::string_view line : splitLines(trimSpace(dump))) {
    auto kv = splitUAPILine(line);
    if (!kv) continue;
    if (kv->key == "public_key") {
      if (open) stats.Peers.push_back(std::move(*open));
      // A moved-from optional still holds a value. Without the reset, a bad key below would leave
      // it open, and the next peer's fields would land in an emptied record that is pushed a
      // second time.
      open.reset();
      auto k = keyFromHex(kv->value);
      if (!k) {
        logging::Error("bad public_key in UAPI output: {}", k.error());
        // With no peer open, the fields that follow are dropped until the next public_key line.
        continue;
      }
      open.emplace();
      open->PublicKey = cryptobox::KeyToBase64(*k);
    } else if (kv->key == "listen_port") {
      if (auto v = parseDecimal<int>(kv->value)) stats.ListenPort = *v;
    } else if (kv->key == "private_key") {
      auto k = keyFromHex(kv->value);
      if (!k) {
        logging::Error("bad private_key in UAPI output: {}", k.error());
        continue;
      }
      stats.PublicKey = cryptobox::KeyToBase64(cryptobox::PublicKey(*k));
      // The key in k serves only to derive the public one. sodium_memzero is used because a plain
      // memset just before the object dies may be optimised away.
      sodium_memzero(k->data(), k->size());
    } else if (kv->key == "fwmark") {
      if (auto v = parseDecimal<int64_t>(kv->value)) stats.FWMark = *v;
    } else if (open) {
      applyPeerField(*open, kv->key, kv->value);
    }
  }
  // No public_key line follows the last peer, so it is stored here.
  if (open) stats.Peers.push_back(std::move(*open));
  return stats;
}

Result<std::map<std::string, WGStats>> parsePeerCounters(std::string_view dump) {
  std::map<std::string, WGStats> stats;
  std::string current;
  bool haveCurrent = false;
  constexpr std::string_view kPeerPrefix = "public_key=";
  for (std::string_view raw : splitLines(dump)) {
    std::string_view line = trimSpace(raw);
    if (line.starts_with(kPeerPrefix)) {
      auto bytes = HexDecode(line.substr(kPeerPrefix.size()));
      if (!bytes) return Fail(Wrap("decode peerID", bytes.error()));
      current = base64Of(bytes->data(), bytes->size());
      haveCurrent = true;
      // Enters the peer even if no counters follow. A key seen twice starts again from zero.
      stats[current] = WGStats{};
      continue;
    }
    if (!haveCurrent) continue;
    auto kv = splitUAPILine(line);
    if (!kv) continue;
    WGStats& s = stats[current];
    if (kv->key == "last_handshake_time_sec") {
      auto t = parseUnixSec(kv->value);
      if (!t) return Fail(Wrap("parse handshake sec", t.error()));
      s.LastHandshake = *t;
    } else if (kv->key == "rx_bytes") {
      auto v = parseDecimal<int64_t>(kv->value);
      if (!v) return Fail(Wrap("parse rx_bytes", v.error()));
      s.RxBytes = *v;
    } else if (kv->key == "tx_bytes") {
      auto v = parseDecimal<int64_t>(kv->value);
      if (!v) return Fail(Wrap("parse tx_bytes", v.error()));
      s.TxBytes = *v;
    }
  }
  return stats;
}

Result<std::vector<Prefix>> allowedIPsWithout(std::string_view dump, const std::string& peerHexKey,
                                              const Prefix& prefix) {
  const std::string wantedLine = "public_key=" + peerHexKey;
  const std::string wanted = prefix.String();
  constexpr std::string_view kAllowed = "allowed_ip=";
  std::vector<Prefix> kept;
  bool inPeer = false, found = false;
  for (std::string_view raw : splitLines(dump)) {
    std::string_view line = trimSpace(raw);
    if (line.starts_with("public_key=")) {
      // Turns false again at the next peer, so the same prefix under another peer neither matches
      // nor is kept.
      inPeer = line == wantedLine;
      continue;
    }
    if (!inPeer || !line.starts_with(kAllowed)) continue;
    std::string_view v = line.substr(kAllowed.size());
    if (v == wanted) {
      found = true;
      continue;
    }
    auto p = Prefix::Parse(v);
    // Skipping the entry instead would hand back a list that silently lacks a prefix the peer
    // holds.
    if (!p) return Fail(p.error());
    kept.push_back(p->Masked());
  }
  // Covers an unknown peer too. Removing a peer's only prefix is a success with an empty list.
  if (!found) return Fail(ErrAllowedIPNotFound);
  return kept;
}

}  // namespace vl::tunnel::peercfg
