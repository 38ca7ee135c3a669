// Configuration: Apply of a typed change, and the text protocol of the
// configuration socket, whose "set" is parsed as a whole into one change (a
// bad line answers with its errno and changes nothing) and whose "get"
// dumps the device.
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

// Whether a prefix can be configured: valid and without a zone.
bool configurable(const Prefix& p) {
  return p.IsValid() && p.Addr().Zone().empty();
}

// The form the trie holds: an IPv4-mapped prefix of at least 96 bits is that
// IPv4 prefix (::ffff:10.0.0.0/104 is 10.0.0.0/8; a shorter one stays IPv6),
// host bits cleared.
Prefix canonical(const Prefix& p) {
  if (p.Addr().Is4In6() && p.Bits() >= 96) return Prefix(p.Addr().Unmap(), p.Bits() - 96).Masked();
  return p.Masked();
}

Error invalidValue(std::string_view what) {
  return ipcError(std::errc::invalid_argument, fmt::format("failed to set {}: invalid value", what));
}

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
    auto bad = [&](std::string_view what) { return Fail(invalidValue(what)); };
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
      peer->keepaliveSeconds = *v;
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return bad("replace_allowed_ips");
      peer->replaceAllowedIPs = true;
      peer->allowedIPs.clear();
    } else if (key == "allowed_ip") {
      auto p = Prefix::Parse(value);
      if (!p || !configurable(*p)) return bad("allowed_ip");
      peer->allowedIPs.push_back(*p);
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
                     const KeyMap<std::shared_ptr<Peer>>& current) {
  std::unordered_map<Key, bool, KeyHash> changed;  // key -> exists afterwards
  auto exists = [&](const Key& k) {
    auto it = changed.find(k);
    if (it != changed.end()) return it->second;
    return !c.replacePeers && current.contains(k);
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

// A change is all or nothing: every check comes first, then the changes the
// system may refuse (listen port, fwmark) are made and undone on failure,
// and only then the peers change, which cannot fail. The packet path sees
// the result in one published table. Costs time in the peers and prefixes
// the change names.
Result<void> Device::Apply(const DeviceChange& c) {
  Impl& d = *impl_;
  for (const PeerChange& pc : c.peers) {
    if (pc.remove) continue;
    if (pc.endpoint && (!pc.endpoint->dst.IsValid() || !pc.endpoint->dst.Addr().Zone().empty())) {
      return Fail(invalidValue("endpoint"));
    }
    for (const auto* list : {&pc.allowedIPs, &pc.removeAllowedIPs}) {
      for (const Prefix& p : *list) {
        if (!configurable(p)) return Fail(invalidValue("allowed_ip"));
      }
    }
  }

  std::lock_guard l(d.mu);
  StaticIdentity id = c.privateKey ? StaticIdentity::FromPrivate(*c.privateKey) : d.currentIdentity();
  std::optional<Key> ownKey;
  if (id.IsSet()) ownKey = id.publicKey;
  if (!withinPeerLimit(c, ownKey, d.current.byKey)) return Fail(ipcError(std::errc::io_error, "too many peers"));
  for (const PeerChange& pc : c.peers) {
    if (pc.remove || pc.removeAllowedIPs.empty()) continue;
    const Peer* holder = nullptr;
    if (auto it = d.current.byKey.find(pc.publicKey); it != d.current.byKey.end() && !c.replacePeers) {
      holder = it->second.get();
    }
    for (const Prefix& p : pc.removeAllowedIPs) {
      Peer* const* owner = d.current.allowed.Exact(canonical(p));
      if (holder == nullptr || owner == nullptr || *owner != holder) {
        return Fail(Error::Wrapping(fmt::format("remove allowed IP {}: {}", canonical(p).String(), ErrAllowedIPNotHeld),
                                    ErrAllowedIPNotHeld));
      }
    }
  }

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

  if (c.replacePeers) d.removeAllPeersLocked();
  // The same private key again changes nothing (sessions stay).
  if (c.privateKey && *c.privateKey != d.currentIdentity().privateKey) {
    {
      std::lock_guard il(d.identityMu);
      d.identity = id;
      d.cookieChecker.Init(id.publicKey);
    }
    // A peer with our own public key cannot exist.
    if (ownKey) {
      if (auto it = d.current.byKey.find(*ownKey); it != d.current.byKey.end()) d.removePeerLocked(it->second);
    }
    for (auto& p : d.peers) {
      {
        std::lock_guard h(p->hsMu);
        p->staticStale = true;
      }
      d.zeroKeys(*p);
    }
  }
  for (const PeerChange& pc : c.peers) d.applyPeerLocked(pc, ownKey);
  d.publishLocked();
  return {};
}

void Device::Impl::applyPeerLocked(const PeerChange& pc, const std::optional<Key>& ownKey) {
  if (ownKey && pc.publicKey == *ownKey) return;
  std::shared_ptr<Peer> peer;
  if (auto it = current.byKey.find(pc.publicKey); it != current.byKey.end()) peer = it->second;
  if (pc.remove) {
    if (peer) removePeerLocked(peer);
    return;
  }
  if (!peer) {
    if (pc.updateOnly) return;
    peer = newPeerLocked(pc.publicKey);
  }
  if (pc.presharedKey) {
    std::lock_guard h(peer->hsMu);
    peer->handshake.presharedKey = *pc.presharedKey;
  }
  if (pc.endpoint) {
    const AddrPort to(pc.endpoint->dst.Addr().Unmap(), pc.endpoint->dst.Port());
    bool moved = false;
    {
      std::lock_guard e(peer->endpointMu);
      moved = peer->endpoint && !(peer->endpoint->dst == to);
      peer->endpoint = Endpoint{to, {}, 0};
    }
    // An initiation still waiting for its response went to the endpoint
    // just left, where the response will not come back: it goes again now,
    // to the new one, instead of after the retry interval. The same one: a
    // new one would reach a responder that took the first within its flood
    // interval and be refused, while the same one gets the same response
    // again (and one that arrives on the old path still counts).
    bool resend = false;
    if (moved && up) {
      std::lock_guard h(peer->hsMu);
      resend = peer->handshake.state == HandshakeState::InitiationCreated && peer->lastSentHandshake.has_value();
    }
    if (resend) post({WorkKind::ResendInitiation, peer});
  }
  if (pc.keepaliveSeconds) {
    auto old = peer->timers.PersistentKeepalive();
    peer->timers.SetPersistentKeepalive(std::chrono::seconds(*pc.keepaliveSeconds));
    if (old.count() == 0 && *pc.keepaliveSeconds > 0 && up) post({WorkKind::SendKeepalive, peer});
  }
  if (pc.replaceAllowedIPs) {
    for (const auto& prefix : peer->allowedIPs) current.allowed.Remove(prefix, peer.get());
    peer->allowedIPs.clear();
  }
  for (const Prefix& p : pc.removeAllowedIPs) {
    const Prefix prefix = canonical(p);
    if (current.allowed.Remove(prefix, peer.get())) std::erase(peer->allowedIPs, prefix);
  }
  for (const Prefix& p : pc.allowedIPs) {
    const Prefix prefix = canonical(p);
    if (Peer* const* owner = current.allowed.Exact(prefix); owner != nullptr) {
      if (*owner == peer.get()) continue;
      std::erase((*owner)->allowedIPs, prefix);
    }
    current.allowed.Insert(prefix, peer.get());
    peer->allowedIPs.push_back(prefix);
  }
}

Result<void> Device::IpcSet(std::string_view config) {
  auto parsed = parseSet(config, impl_->bind);
  if (!parsed) return Fail(parsed.error());
  return Apply(*parsed);
}

// Appended piece by piece into one buffer (no text per field): the dump
// holds the configuration lock while it runs.
Result<std::string> Device::IpcGet() {
  Impl& d = *impl_;
  std::lock_guard l(d.mu);
  std::string out;
  out.reserve(64 + d.peers.size() * 400);
  auto line = [&out](std::string_view key, auto value) {
    out += key;
    out += '=';
    out += fmt::format_int(value).str();
    out += '\n';
  };
  auto keyLine = [&out](std::string_view key, const Key& k) {
    out += key;
    out += '=';
    AppendHex(out, k);
    out += '\n';
  };
  StaticIdentity id = d.currentIdentity();
  if (id.IsSet()) keyLine("private_key", id.privateKey);
  line("listen_port", d.up ? d.boundPort : d.listenPort);
  if (d.fwmark != 0) line("fwmark", d.fwmark);
  for (auto& p : d.peers) {
    keyLine("public_key", p->publicKey);
    {
      std::lock_guard h(p->hsMu);
      keyLine("preshared_key", p->handshake.presharedKey);
    }
    out += "protocol_version=1\n";
    {
      std::lock_guard e(p->endpointMu);
      if (p->endpoint) {
        out += "endpoint=";
        out += p->endpoint->DstToString();
        out += '\n';
      }
    }
    const int64_t ns = p->lastHandshakeNanos.load();
    line("last_handshake_time_sec", ns / 1'000'000'000);
    line("last_handshake_time_nsec", ns % 1'000'000'000);
    line("tx_bytes", p->txBytes.load());
    line("rx_bytes", p->rxBytes.load());
    line("persistent_keepalive_interval", p->timers.PersistentKeepalive().count());
    for (const auto& prefix : p->allowedIPs) {
      out += "allowed_ip=";
      out += prefix.String();
      out += '\n';
    }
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
