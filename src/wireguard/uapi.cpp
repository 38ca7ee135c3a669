// The text configuration protocol: "set" applies key=value lines, "get"
// dumps the device. A set is parsed and checked as a whole first, so a bad
// line answers with its errno and changes nothing (see IpcSet for the
// steps the system may refuse).
#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <unordered_map>

#include "platform/core/hex.h"
#include "platform/core/text.h"
#include "wireguard/device_impl.h"

namespace vl::wireguard {
namespace {

Error ipcError(std::errc code, std::string text) {
  return Error::Wrapping(std::move(text), Error::System(std::make_error_code(code)));
}

// A key is exactly 64 hex digits, in either case.
std::optional<Key> parseHexKey(std::string_view s) {
  Key k;
  if (!HexDecodeTo(s, k)) return std::nullopt;
  return k;
}

template <typename T>
std::optional<T> parseUint(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

struct PeerChange {
  Key publicKey{};
  bool updateOnly = false;
  bool remove = false;
  std::optional<Key> presharedKey;
  std::optional<Endpoint> endpoint;
  std::optional<uint16_t> keepalive;
  bool replaceAllowedIPs = false;
  std::vector<Prefix> allowedIPs;
};

struct DeviceChange {
  std::optional<Key> privateKey;
  std::optional<uint16_t> listenPort;
  std::optional<uint32_t> fwmark;
  bool replacePeers = false;
  std::vector<PeerChange> peers;
};

Result<DeviceChange> parseSet(std::string_view text, Bind& bind) {
  DeviceChange c;
  PeerChange* peer = nullptr;
  bool peerKeysOnly = false;  // after public_key=, only update_only may come first
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) break;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Fail(ipcError(std::errc::protocol_error, fmt::format("failed to parse line {}", vl::Quote(line))));
    }
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    auto bad = [&](std::string_view what) {
      return Fail(ipcError(std::errc::invalid_argument, fmt::format("failed to set {}: invalid value", what)));
    };
    if (key == "public_key") {
      auto k = parseHexKey(value);
      if (!k) return bad("public_key");
      c.peers.push_back(PeerChange{});
      peer = &c.peers.back();
      peer->publicKey = *k;
      peerKeysOnly = true;
      continue;
    }
    if (peer == nullptr) {
      if (key == "private_key") {
        auto k = parseHexKey(value);
        if (!k) return bad("private_key");
        c.privateKey = *k;
      } else if (key == "listen_port") {
        auto p = parseUint<uint16_t>(value);
        if (!p) return bad("listen_port");
        c.listenPort = *p;
      } else if (key == "fwmark") {
        auto m = parseUint<uint32_t>(value);
        if (!m) return bad("fwmark");
        c.fwmark = *m;
      } else if (key == "replace_peers") {
        if (value != "true") return bad("replace_peers");
        c.replacePeers = true;
      } else {
        return Fail(ipcError(std::errc::invalid_argument, fmt::format("invalid UAPI device key: {}", vl::Quote(key))));
      }
      continue;
    }
    bool first = peerKeysOnly;
    peerKeysOnly = false;
    if (key == "update_only") {
      if (value != "true" || !first) return bad("update_only");
      peer->updateOnly = true;
    } else if (key == "remove") {
      if (value != "true") return bad("remove");
      peer->remove = true;
    } else if (key == "preshared_key") {
      auto k = parseHexKey(value);
      if (!k) return bad("preshared_key");
      peer->presharedKey = *k;
    } else if (key == "endpoint") {
      auto ep = bind.ParseEndpoint(value);
      if (!ep) return bad("endpoint");
      peer->endpoint = *ep;
    } else if (key == "persistent_keepalive_interval") {
      auto v = parseUint<uint16_t>(value);
      if (!v) return bad("persistent_keepalive_interval");
      peer->keepalive = *v;
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return bad("replace_allowed_ips");
      peer->replaceAllowedIPs = true;
      peer->allowedIPs.clear();
    } else if (key == "allowed_ip") {
      auto p = Prefix::Parse(value);
      if (!p || !p->Addr().Zone().empty()) return bad("allowed_ip");
      // An IPv4-mapped prefix of at least 96 bits is that IPv4 prefix
      // (::ffff:10.0.0.0/104 is 10.0.0.0/8); a shorter one stays IPv6.
      Prefix prefix = *p;
      if (p->Addr().Is4In6() && p->Bits() >= 96) prefix = Prefix(p->Addr().Unmap(), p->Bits() - 96);
      peer->allowedIPs.push_back(prefix.Masked());
    } else if (key == "protocol_version") {
      if (value != "1") return bad("protocol_version");
    } else {
      return Fail(ipcError(std::errc::invalid_argument, fmt::format("invalid UAPI peer key: {}", vl::Quote(key))));
    }
  }
  return c;
}

// Whether the peers after the change stay within MaxPeers. Runs before
// anything is applied, on the keys alone.
bool withinPeerLimit(const DeviceChange& c, const std::optional<Key>& ownKey,
                     const std::unordered_map<Key, std::shared_ptr<Peer>, KeyHash>& current) {
  std::unordered_map<Key, bool, KeyHash> changed;  // key -> exists afterwards
  auto exists = [&](const Key& k) {
    auto it = changed.find(k);
    if (it != changed.end()) return it->second;
    return !c.replacePeers && current.count(k) != 0;
  };
  size_t count = c.replacePeers ? 0 : current.size();
  if (ownKey && exists(*ownKey)) {
    changed[*ownKey] = false;
    --count;
  }
  for (const auto& pc : c.peers) {
    if (ownKey && pc.publicKey == *ownKey) continue;
    const bool e = exists(pc.publicKey);
    if (pc.remove) {
      if (e) {
        changed[pc.publicKey] = false;
        --count;
      }
    } else if (!e && !pc.updateOnly) {
      if (count >= MaxPeers) return false;
      changed[pc.publicKey] = true;
      ++count;
    }
  }
  return true;
}

}  // namespace

int IpcErrno(const Error& err) {
  for (auto code :
       {std::errc::invalid_argument, std::errc::protocol_error, std::errc::io_error, std::errc::address_in_use}) {
    if (Is(err, code)) return -static_cast<int>(std::make_error_code(code).value());
  }
  return -55;
}

// A set is all or nothing: parsing and every check come first, then the
// changes the system may refuse (listen port, fwmark) are made and undone on
// failure, and only then the peers change, which cannot fail. The packet
// path sees the result in one published table. Linear in the peers.
Result<void> Device::IpcSet(std::string_view config) {
  Impl& d = *impl_;
  auto parsed = parseSet(config, d.bind);
  if (!parsed) return Fail(parsed.error());
  DeviceChange& c = *parsed;

  std::lock_guard l(d.mu);
  StaticIdentity id = c.privateKey ? StaticIdentity::FromPrivate(*c.privateKey) : d.currentIdentity();
  std::optional<Key> ownKey;
  if (id.IsSet()) ownKey = id.publicKey;
  if (!withinPeerLimit(c, ownKey, d.peerByKey)) return Fail(ipcError(std::errc::io_error, "too many peers"));

  // Back to the port the device had (the bound one, which a listen_port of
  // 0 chose at random), when a later step fails.
  const uint16_t oldPort = d.listenPort, oldBound = d.boundPort;
  auto restorePort = [&] {
    d.stopThreadsLocked();
    d.listenPort = oldPort;
    if (auto back = d.bindUpLocked(oldBound); !back) {
      d.error(fmt::format("failed to reopen port {}: {}", oldBound, back.error()));
    }
  };
  const bool rebind = c.listenPort && *c.listenPort != d.listenPort && d.up;
  if (rebind) {
    d.stopThreadsLocked();
    d.listenPort = *c.listenPort;
    if (auto r = d.bindUpLocked(); !r) {
      restorePort();
      return Fail(ipcError(std::errc::address_in_use, fmt::format("failed to set listen_port: {}", r.error())));
    }
  }
  if (c.fwmark && *c.fwmark != d.fwmark && d.up) {
    if (auto r = d.bind.SetMark(*c.fwmark); !r) {
      if (rebind) {
        restorePort();  // the old socket comes back with the old mark
      } else {
        (void)d.bind.SetMark(d.fwmark);  // one of the sockets may have taken it
      }
      return Fail(ipcError(std::errc::address_in_use, fmt::format("failed to update fwmark: {}", r.error())));
    }
  }
  if (c.listenPort) d.listenPort = *c.listenPort;
  if (c.fwmark) d.fwmark = *c.fwmark;

  if (c.replacePeers) {
    for (auto& p : d.peers) d.removePeerLocked(p);
  }
  // The same private key again changes nothing (sessions stay).
  if (c.privateKey && *c.privateKey != d.currentIdentity().privateKey) {
    {
      std::lock_guard il(d.identityMu);
      d.identity = id;
      d.cookieChecker.Init(id.publicKey);
    }
    // A peer with our own public key cannot exist.
    if (ownKey) {
      if (auto it = d.peerByKey.find(*ownKey); it != d.peerByKey.end()) d.removePeerLocked(it->second);
    }
    for (auto& p : d.peers) {
      if (p->removed) continue;
      {
        std::lock_guard h(p->hsMu);
        p->staticStale = true;
      }
      d.zeroKeys(*p);
    }
  }
  for (auto& pc : c.peers) {
    if (ownKey && pc.publicKey == *ownKey) continue;
    std::shared_ptr<Peer> peer;
    if (auto it = d.peerByKey.find(pc.publicKey); it != d.peerByKey.end()) peer = it->second;
    if (pc.remove) {
      if (peer) d.removePeerLocked(peer);
      continue;
    }
    if (!peer) {
      if (pc.updateOnly) continue;
      peer = d.newPeerLocked(pc.publicKey);
    }
    if (pc.presharedKey) {
      std::lock_guard h(peer->hsMu);
      peer->handshake.presharedKey = *pc.presharedKey;
    }
    if (pc.endpoint) {
      std::lock_guard e(peer->endpointMu);
      peer->endpoint = *pc.endpoint;
    }
    if (pc.keepalive) {
      auto old = peer->timers.PersistentKeepalive();
      peer->timers.SetPersistentKeepalive(std::chrono::seconds(*pc.keepalive));
      if (old.count() == 0 && *pc.keepalive > 0 && d.up) {
        d.post({WorkKind::SendKeepalive, peer});
      }
    }
    if (pc.replaceAllowedIPs) {
      for (const auto& prefix : peer->allowedIPs) d.allowed.Remove(prefix, peer.get());
      peer->allowedIPs.clear();
    }
    for (const auto& prefix : pc.allowedIPs) {
      if (Peer* const* owner = d.allowed.Exact(prefix); owner != nullptr) {
        if (*owner == peer.get()) continue;
        std::erase((*owner)->allowedIPs, prefix);
      }
      d.allowed.Insert(prefix, peer.get());
      peer->allowedIPs.push_back(prefix);
    }
  }
  d.publishLocked();
  return {};
}

Result<std::string> Device::IpcGet() {
  Impl& d = *impl_;
  std::lock_guard l(d.mu);
  std::string out;
  StaticIdentity id = d.currentIdentity();
  if (id.IsSet()) out += fmt::format("private_key={}\n", HexEncode(id.privateKey));
  out += fmt::format("listen_port={}\n", d.up ? d.boundPort : d.listenPort);
  if (d.fwmark != 0) out += fmt::format("fwmark={}\n", d.fwmark);
  for (auto& p : d.peers) {
    out += fmt::format("public_key={}\n", HexEncode(p->publicKey));
    {
      std::lock_guard h(p->hsMu);
      out += fmt::format("preshared_key={}\n", HexEncode(p->handshake.presharedKey));
    }
    out += "protocol_version=1\n";
    {
      std::lock_guard e(p->endpointMu);
      if (p->endpoint) out += fmt::format("endpoint={}\n", p->endpoint->DstToString());
    }
    int64_t ns = p->lastHandshakeNanos.load();
    out += fmt::format("last_handshake_time_sec={}\nlast_handshake_time_nsec={}\n", ns / 1'000'000'000,
                       ns % 1'000'000'000);
    out += fmt::format("tx_bytes={}\nrx_bytes={}\n", p->txBytes.load(), p->rxBytes.load());
    out += fmt::format("persistent_keepalive_interval={}\n", p->timers.PersistentKeepalive().count());
    for (const auto& prefix : p->allowedIPs) out += fmt::format("allowed_ip={}\n", prefix.String());
  }
  return out;
}

std::string Device::IpcRequest(std::string_view request) {
  const size_t nl = request.find('\n');
  const std::string_view op = request.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : request.substr(nl + 1);
  if (op == "get=1") {
    if (!body.empty()) return "errno=-22\n\n";
    auto r = IpcGet();
    if (!r) return fmt::format("errno={}\n\n", IpcErrno(r.error()));
    return *r + "errno=0\n\n";
  }
  if (op == "set=1") {
    auto r = IpcSet(body);
    if (!r) impl_->error(fmt::format("UAPI set failed: {}", r.error()));
    return fmt::format("errno={}\n\n", r ? 0 : IpcErrno(r.error()));
  }
  return "errno=-22\n\n";
}

}  // namespace vl::wireguard
