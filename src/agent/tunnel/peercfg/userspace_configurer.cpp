#include <sodium.h>

#include "agent/tunnel/peercfg/peercfg.h"
#include "agent/tunnel/peercfg/uapi_text.h"
#include "platform/cryptobox/cryptobox.h"
#include "platform/logging/logging.h"
#include "wireguard/activity_recorder.h"
#include "wireguard/device.h"
#include "wireguard/uapi_server.h"

namespace vl::tunnel::peercfg {
namespace {

// The get answer holds the private key: wipe it once read.
struct Dump {
  std::string text;
  ~Dump() { sodium_memzero(text.data(), text.size()); }
};

}  // namespace

WGUSPConfigurer::WGUSPConfigurer(wireguard::Device& device, std::string deviceName,
                                 wireguard::ActivityRecorder& activityRecorder, const std::string& socketDir)
    : device_(device), deviceName_(std::move(deviceName)), activityRecorder_(activityRecorder) {
  startUAPI(socketDir);
}

WGUSPConfigurer::~WGUSPConfigurer() {
  Close();
}

void WGUSPConfigurer::startUAPI(const std::string& socketDir) {
  auto listener = wireguard::UapiServer::Listen(device_, deviceName_, socketDir);
  if (!listener) {
    logging::Error("the UAPI control channel is unavailable: {}", listener.error());
    return;
  }
  uapiListener_ = std::move(*listener);
}

void WGUSPConfigurer::Close() {
  // The server stops accepting, ends its connections and removes the socket.
  if (uapiListener_) uapiListener_->Close();
}

Result<void> WGUSPConfigurer::ConfigureInterface(const std::string& privateKey, int port) {
  logging::Debug("setting WireGuard private key on userspace device");
  auto key = cryptobox::ParseKey(privateKey);
  if (!key) return Fail(key.error());
  DeviceChange change;
  change.PrivateKey = *key;
  change.ListenPort = port;
  change.ReplacePeers = true;
  change.FirewallMark = 0;
  auto text = uapiConfigText(change);
  sodium_memzero(key->data(), key->size());
  if (!text) return Fail(text.error());
  auto r = device_.IpcSet(*text);
  sodium_memzero(text->data(), text->size());
  return r;
}

Result<void> WGUSPConfigurer::UpdatePeer(const std::string& peerKey, const std::vector<Prefix>& allowedIPs,
                                         Duration keepAlive, const std::optional<AddrPort>& endpoint,
                                         const std::optional<Key>& presharedKey) {
  auto key = cryptobox::ParseKey(peerKey);
  if (!key) return Fail(key.error());
  PeerChange peer;
  peer.PublicKey = *key;
  peer.PresharedKey = presharedKey;
  peer.AllowedIPs = allowedIPs;
  peer.Endpoint = endpoint;
  peer.PersistentKeepaliveInterval = keepAlive;
  DeviceChange change;
  change.Peers.push_back(std::move(peer));
  auto text = uapiConfigText(change);
  if (!text) return Fail(text.error());
  auto r = device_.IpcSet(*text);
  if (presharedKey) sodium_memzero(text->data(), text->size());
  if (!r) return r;

  if (endpoint) {
    // Received datagrams carry plain addresses: record the endpoint in the
    // same form (mapped IPv4 unmapped, no zone).
    auto ip = IPAddr::Parse(endpoint->Addr().Unmap().WithZone("").String());
    if (!ip) return Fail(Wrap("endpoint address", ip.error()));
    activityRecorder_.UpsertAddress(peerKey, AddrPort(*ip, endpoint->Port()));
  }
  return {};
}

Result<void> WGUSPConfigurer::RemovePeer(const std::string& peerKey) {
  auto key = cryptobox::ParseKey(peerKey);
  if (!key) return Fail(key.error());
  PeerChange peer;
  peer.PublicKey = *key;
  peer.Remove = true;
  DeviceChange change;
  change.Peers.push_back(std::move(peer));
  auto text = uapiConfigText(change);
  if (!text) return Fail(text.error());
  auto r = device_.IpcSet(*text);
  activityRecorder_.Remove(peerKey);
  return r;
}

Result<void> WGUSPConfigurer::AddAllowedIP(const std::string& peerKey, const Prefix& allowedIP) {
  auto key = cryptobox::ParseKey(peerKey);
  if (!key) return Fail(key.error());
  PeerChange peer;
  peer.PublicKey = *key;
  peer.AllowedIPs.push_back(allowedIP);
  DeviceChange change;
  change.Peers.push_back(std::move(peer));
  auto text = uapiConfigText(change);
  if (!text) return Fail(text.error());
  return device_.IpcSet(*text);
}

Result<void> WGUSPConfigurer::RemoveAllowedIP(const std::string& peerKey, const Prefix& allowedIP) {
  auto key = cryptobox::ParseKey(peerKey);
  if (!key) return Fail(key.error());
  auto got = device_.IpcGet();
  if (!got) return Fail(got.error());
  Dump dump{std::move(*got)};
  auto kept = allowedIPsWithout(dump.text, hexKey(*key), allowedIP);
  if (!kept) return Fail(kept.error());

  PeerChange peer;
  peer.PublicKey = *key;
  peer.ReplaceAllowedIPs = true;
  peer.AllowedIPs = std::move(*kept);
  DeviceChange change;
  change.Peers.push_back(std::move(peer));
  auto text = uapiConfigText(change);
  if (!text) return Fail(text.error());
  return device_.IpcSet(*text);
}

Result<Stats> WGUSPConfigurer::FullStats() {
  auto got = device_.IpcGet();
  if (!got) return Fail(Wrap("read uapi state", got.error()));
  Dump dump{std::move(*got)};
  return parseDeviceDump(dump.text, deviceName_);
}

Result<std::map<std::string, WGStats>> WGUSPConfigurer::GetStats() {
  auto got = device_.IpcGet();
  if (!got) return Fail(Wrap("ipc get", got.error()));
  Dump dump{std::move(*got)};
  return parsePeerCounters(dump.text);
}

std::map<std::string, WallTime> WGUSPConfigurer::LastActivities() {
  return activityRecorder_.GetLastActivities();
}

}  // namespace vl::tunnel::peercfg
