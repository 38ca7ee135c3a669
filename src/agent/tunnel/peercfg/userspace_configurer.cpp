/*
 * Configures a userspace WireGuard device and reads it back through direct calls, without going
 * through the text protocol. Each change starts from a Base64 key that is parsed first, then
 * becomes one DeviceChange handed to Apply, so a bad key fails before the device is touched. Reads
 * convert the device's own structures into the package's types. The activity recorder is kept in
 * step: an endpoint is recorded only after Apply took it, and removing a peer drops its record. A
 * control socket on the same device is opened at construction and stays optional.
 */
#include <fmt/format.h>
#include <sodium.h>

#include <chrono>
#include <limits>

#include "agent/tunnel/peercfg/peercfg.h"
#include "platform/cryptobox/cryptobox.h"
#include "platform/logging/logging.h"
#include "wireguard/activity_recorder.h"
#include "wireguard/device.h"
#include "wireguard/uapi_server.h"

namespace vl::tunnel::peercfg {
namespace {

// A change of one peer, named by its Base64 key.
Result<wireguard::DeviceChange> peerChange(const std::string& peerKey) {
  // On success the change holds exactly one peer, which is why callers reach it with peers.back().
  auto key = cryptobox::ParseKey(peerKey);
  if (!key) return Fail(key.error());
  wireguard::DeviceChange change;
  change.peers.emplace_back().publicKey = *key;
  return change;
}

// The device counts in unsigned 64 bits and WGStats in signed ones. Capping before the cast keeps
// a count of 2^63 or more at the largest positive value instead of letting it turn negative.
WGStats statsOf(const wireguard::PeerStats& s) {
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  return WGStats{s.lastHandshake, static_cast<int64_t>(std::min(s.txBytes, kMax)),
                 static_cast<int64_t>(std::min(s.rxBytes, kMax))};
}

}  // namespace

WGUSPConfigurer::WGUSPConfigurer(wireguard::Device& device, std::string deviceName,
                                 wireguard::ActivityRecorder& activityRecorder, const std::string& socketDir)
    : device_(device), deviceName_(std::move(deviceName)), activityRecorder_(activityRecorder) {
  // Runs after the initializers because it uses device_ and deviceName_.
  startUAPI(socketDir);
}

WGUSPConfigurer::~WGUSPConfigurer() {
  Close();
}

void WGUSPConfigurer::startUAPI(const std::string& socketDir) {
  auto listener = wireguard::UapiServer::Listen(device_, deviceName_, socketDir);
  if (!listener) {
    // Not fatal: uapiListener_ stays empty, which Close checks for, and configuring through this
    // class works all the same.
    logging::Error("the UAPI control channel is unavailable: {}", listener.error());
    return;
  }
  uapiListener_ = std::move(*listener);
}

// The listener object is kept after closing, so an explicit Close followed by the destructor
// closes it twice; the server has to accept that.
void WGUSPConfigurer::Close() {
  // The server stops accepting, ends its connections and removes the socket.
  if (uapiListener_) uapiListener_->Close();
}

Result<void> WGUSPConfigurer::ConfigureInterface(const std::string& privateKey, int port) {
  logging::Debug("setting WireGuard private key on userspace device");
  auto key = cryptobox::ParseKey(privateKey);
  if (!key) return Fail(key.error());
  // Checked before the cast to 16 bits, where 70000 would silently become 4464.
  if (port < 0 || port > 65535) return Fail(fmt::format("listen port {} out of range", port));
  wireguard::DeviceChange change;
  change.privateKey = *key;
  // The change has its own copy by now, so this one can be wiped at once. The other must last
  // until Apply has read it; holding the result in `r` lets that wipe run on failure too.
  sodium_memzero(key->data(), key->size());
  change.listenPort = static_cast<uint16_t>(port);
  change.replacePeers = true;
  change.fwmark = 0;
  auto r = device_.Apply(change);
  sodium_memzero(change.privateKey->data(), change.privateKey->size());
  return r;
}

Result<void> WGUSPConfigurer::UpdatePeer(const std::string& peerKey, const std::vector<Prefix>& allowedIPs,
                                         Duration keepAlive, const std::optional<AddrPort>& endpoint,
                                         const std::optional<Key>& presharedKey) {
  auto change = peerChange(peerKey);
  if (!change) return Fail(change.error());
  // Points into the vector, so no peer may be added to the change while it is in use.
  wireguard::PeerChange& peer = change->peers.back();
  // The cast cuts toward zero: 25900ms becomes 25, and -500ms becomes 0 and passes the range
  // check.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(keepAlive).count();
  if (secs < 0 || secs > std::numeric_limits<uint16_t>::max()) {
    return Fail(fmt::format("persistent keepalive of {}s out of range", secs));
  }
  peer.keepaliveSeconds = static_cast<uint16_t>(secs);
  // An absent preshared key or endpoint leaves the peer's present one alone, and the networks are
  // added to those it has.
  peer.presharedKey = presharedKey;
  peer.allowedIPs = allowedIPs;
  if (endpoint) peer.endpoint = wireguard::Endpoint{*endpoint, {}, 0};
  auto r = device_.Apply(*change);
  // Comes before the error return, so the key copy is wiped whether or not Apply succeeded.
  if (peer.presharedKey) sodium_memzero(peer.presharedKey->data(), peer.presharedKey->size());
  if (!r) return r;

  if (endpoint) {
    // Received datagrams carry plain addresses: record the endpoint in the
    // same form (mapped IPv4 unmapped, no zone; the device refuses zones).
    activityRecorder_.UpsertAddress(peerKey, AddrPort(endpoint->Addr().Unmap(), endpoint->Port()));
  }
  return {};
}

Result<void> WGUSPConfigurer::RemovePeer(const std::string& peerKey) {
  auto change = peerChange(peerKey);
  if (!change) return Fail(change.error());
  change->peers.back().remove = true;
  auto r = device_.Apply(*change);
  // The record goes whatever Apply returned; the caller still gets that result.
  activityRecorder_.Remove(peerKey);
  return r;
}

Result<void> WGUSPConfigurer::AddAllowedIP(const std::string& peerKey, const Prefix& allowedIP) {
  auto change = peerChange(peerKey);
  if (!change) return Fail(change.error());
  change->peers.back().allowedIPs.push_back(allowedIP);
  return device_.Apply(*change);
}

Result<void> WGUSPConfigurer::RemoveAllowedIP(const std::string& peerKey, const Prefix& allowedIP) {
  auto change = peerChange(peerKey);
  if (!change) return Fail(change.error());
  // Keeps a change for an unknown key from creating that peer.
  change->peers.back().updateOnly = true;
  change->peers.back().removeAllowedIPs.push_back(allowedIP);
  return device_.Apply(*change);
}

Result<Stats> WGUSPConfigurer::FullStats() {
  const wireguard::DeviceInfo info = device_.Info();
  Stats stats;
  stats.DeviceName = deviceName_;
  // A device without a key leaves PublicKey empty.
  if (info.publicKey) stats.PublicKey = cryptobox::KeyToBase64(*info.publicKey);
  stats.ListenPort = info.listenPort;
  stats.FWMark = info.fwmark;
  stats.Peers.reserve(info.peers.size());
  for (const wireguard::PeerInfo& p : info.peers) {
    Peer& out = stats.Peers.emplace_back();
    out.PublicKey = cryptobox::KeyToBase64(p.publicKey);
    if (p.endpoint) out.Endpoint = *p.endpoint;
    out.AllowedIPs = p.allowedIPs;
    const WGStats s = statsOf(p.stats);
    out.TxBytes = s.TxBytes;
    out.RxBytes = s.RxBytes;
    out.LastHandshake = s.LastHandshake;
    out.PresharedKey = p.hasPresharedKey;
  }
  return stats;
}

Result<std::map<std::string, WGStats>> WGUSPConfigurer::GetStats() {
  const wireguard::DeviceInfo info = device_.Info();
  std::map<std::string, WGStats> out;
  // Base64 is also the form callers pass as peerKey, so they can look up a peer with the text they
  // configured it with.
  for (const wireguard::PeerInfo& p : info.peers) out[cryptobox::KeyToBase64(p.publicKey)] = statsOf(p.stats);
  return out;
}

Result<WGStats> WGUSPConfigurer::PeerStats(const std::string& peerKey) {
  auto key = cryptobox::ParseKey(peerKey);
  if (!key) return Fail(key.error());
  auto s = device_.GetPeerStats(*key);
  // A well-formed key that the device does not hold is an error here, not a set of zero counters.
  if (!s) return Fail(fmt::format("WireGuard reports no stats for peer {}", peerKey));
  return statsOf(*s);
}

std::map<std::string, MonoTime> WGUSPConfigurer::LastActivities() {
  return activityRecorder_.GetLastActivities();
}

}  // namespace vl::tunnel::peercfg
