// A control server for tests and the development network. It speaks the
// real ControlService: a server key pair, sealed requests and answers,
// devices registered by enrollment key or identity token, an optional
// approval step, a scripted sequence of network maps on the update stream,
// and refusals with details on demand.
//
// In network mode (Options::network) the server runs a small network of its
// own instead of a script: each registered device gets a tunnel address from
// the range, and every open update stream gets a fresh map, listing all other
// devices as peers, whenever the set of devices or the access policy
// changes. Each map carries the filter rules and route filter rules that the
// policy (policy.h) gives its device, and the DNS settings (dnssettings.h)
// when they are set.
//
//   controlserver::ControlServer srv({});
//   srv.AddEnrollmentKey("a2c8e7f0-...");
//   srv.SetScript({update1, update2}, /*endStream=*/true);
//   ASSERT_TRUE(srv.Start());
//   ... dial srv.Address() ...
//
// Thread-safe. Stop() and Start() may be repeated: the state (key, devices,
// script) survives and the server comes back on the same port.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "control.pb.h"
#include "platform/core/error.h"
#include "platform/core/metadata.h"
#include "platform/core/netaddr.h"
#include "platform/cryptobox/cryptobox.h"
#include "testing/controlserver/dnssettings.h"
#include "testing/controlserver/policy.h"
#include "testing/controlserver/routes.h"

namespace grpc {
class Server;
class ServerContext;
}  // namespace grpc

namespace vl::controlserver {

namespace pb = ::veltrana::control::v1;

// The flow-log settings that network-mode maps name.
struct FlowLogs {
  std::string url;  // "http://127.0.0.1:port" or "https://host:port"
  std::string tokenPayload;
  std::string tokenSignature;
  std::chrono::milliseconds interval = std::chrono::seconds(1);
  bool enabled = true;
  bool counters = true;
  bool collectDNS = false;
  bool collectExitNode = false;
};

struct Options {
  // host:port; port 0 picks a free one (kept across restarts).
  std::string listen = "127.0.0.1:0";
  // TLS when both are set.
  std::string certPEM;
  std::string keyPEM;
  // The server's private key; a fresh one when absent.
  std::optional<cryptobox::Key> privateKey;
  // The rendezvous service named in login answers (host:port; TLS when
  // rendezvousTLS). Empty: answers carry no service endpoints, which clients
  // refuse, until SetLoginResponse gives them.
  std::string rendezvousAddress;
  bool rendezvousTLS = false;
  // The relay servers named in login answers ("rel://..." or "rels://...")
  // with an access token signed by relayTokenKey and valid for
  // relayTokenLifetime from the server's start. None: no relay endpoint.
  std::vector<std::string> relayURLs;
  std::string relayTokenKey;
  std::chrono::seconds relayTokenLifetime = std::chrono::hours(24);
  // Network mode when set: an IPv4 range ("100.64.0.0/16") that device
  // tunnel addresses are handed out from, lowest free host first. Start
  // fails on a range that is not IPv4 or has no room for two hosts.
  std::string network;
  // STUN servers ("stun:host:port") named in every network-mode map.
  std::vector<std::string> stunServers;
  // The access policy of network-mode maps.
  Policy policy = Policy::AllowAll();
  // The flow collector named in every network-mode map; none: maps carry no
  // flow-log settings.
  std::optional<FlowLogs> flowLogs;
  // The DNS settings of every network-mode map (the zone lists every device
  // of the map); none: maps carry no DNS settings.
  std::optional<DNSSettings> dns;
  // Network-mode maps turn the SSH console on for every device and carry
  // each peer's SSH key as the peer sent it at its last login.
  bool sshConsole = false;
  // The network routes of network-mode maps (routes.h): each map lists the
  // routes of the devices it names, the device's own included.
  std::vector<NetworkRouteSpec> routes;
};

// The identity provider the server names in its sign-in settings.
struct SignInProvider {
  std::string clientID;
  std::string clientSecret;
  std::string audience;
  std::string authorizeURL;   // the browser flow
  std::string tokenURL;
  std::string deviceCodeURL;  // the device-code flow
  std::string scope = "openid";
  std::vector<std::string> redirectURLs = {"http://127.0.0.1:53000/", "http://127.0.0.1:54000/"};
  bool useIDToken = false;
  bool skipLoginPrompt = false;
  uint32_t promptOptions = 0;
  // Which flows are offered; one that is not answers NotFound.
  bool browser = true;
  bool deviceCode = true;
};

// How Deregister answers.
enum class DeregisterMode {
  Exists,           // as a server does: a known device exists, a real run removes it
  Removed,          // the device is no longer known (exists and removed unset)
  Refused,          // PermissionDenied with the refusal's details, dry run too
  RefusedOnRemove,  // the dry run answers as Exists; the real run is refused
  Unimplemented,    // the server offers no sign-out
  Slow,             // no answer until the call is cancelled or the server stops
};
// "exists", "removed", "refused", "refused-on-remove", "unimplemented",
// "slow"; none for another name.
std::optional<DeregisterMode> ParseDeregisterMode(std::string_view name);

// The refusal of the Refused modes: an error-info detail under the control
// server's domain.
struct DeregisterRefusal {
  std::string reason = "SIGN_OUT_NOT_ALLOWED";
  std::string message = "members may not remove their own devices";
  std::map<std::string, std::string> metadata;
};

// A device of the network mode.
struct NetworkDevice {
  std::string key;
  std::string address;  // e.g. "100.64.0.1"
  std::string dnsName;  // "<label>.vl.internal"
};

// The metadata a call arrived with.
struct CallRecord {
  std::string method;
  RpcMetadata metadata;
  // The values of `key`, in order.
  std::vector<std::string> Values(std::string_view key) const;
};

// One Authenticate call as the server opened it.
struct AuthRecord {
  std::string senderKey;
  size_t ciphertextSize = 0;
  pb::AuthenticateRequest request;
  // Values of the "x-id-token" metadata (empty when it was not sent).
  std::vector<std::string> idTokens;
};

class ControlServer {
 public:
  explicit ControlServer(Options opts);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  Result<void> Start();
  // Ends every open stream (the clients see Unavailable) and stops serving.
  void Stop();

  int Port() const;
  // "host:port" to dial.
  std::string Address() const;
  cryptobox::Key PublicKey() const { return publicKey_; }
  // For a second server that stands in for this one (a server that moved).
  cryptobox::Key PrivateKey() const { return privateKey_; }

  // --- accounts ---
  void AddEnrollmentKey(const std::string& key);
  void AddIdentityToken(const std::string& token);
  // Also accepts every identity token that `check` accepts (called with the
  // server's lock held: it must not call back into the server).
  void AcceptIdentityTokens(std::function<bool(std::string_view)> check);
  // The sign-in settings answered to devices; none (the default): both
  // flows answer NotFound.
  void SetSignInProvider(std::optional<SignInProvider> provider);
  // Registers a device by its public key text (standard Base64).
  void RegisterDevice(const std::string& deviceKey);
  bool IsRegistered(const std::string& deviceKey) const;
  // New registrations wait for Approve before their stream carries maps:
  // login answers say so in device_config, and the stream's first update
  // holds a snapshot whose device_config has awaiting_approval set; Approve
  // sends a snapshot whose device_config has it cleared, then the script.
  void SetApprovalRequired(bool required);
  void Approve(const std::string& deviceKey);

  // --- answers ---
  // The AuthenticateResponse of every successful login or registration
  // (awaiting_approval is set by the server). Replaces the one made from
  // Options::rendezvousAddress.
  void SetLoginResponse(const pb::AuthenticateResponse& resp);
  // Each new stream sends these updates in order; then it ends (end of
  // stream) when `endStream`, else it stays open for Push.
  void SetScript(std::vector<pb::DeviceStateUpdate> updates, bool endStream);
  // Sends an update on every open stream of the device.
  void Push(const std::string& deviceKey, const pb::DeviceStateUpdate& update);
  // The next `times` calls of `method` ("Authenticate", "Subscribe",
  // "GetPublicKey", "Deregister", ...) fail with `status` (its details are
  // sent as the binary error details).
  void FailNext(const std::string& method, RpcStatus status, int times = 1);
  // The next `times` calls of `method` get no answer: each is held until
  // its client cancels it or the server stops (then it fails Canceled).
  void StallNext(const std::string& method, int times = 1);
  // Calls held by StallNext now.
  int StalledCalls() const;
  // The next stream message goes out with a payload that does not open.
  void CorruptNextUpdate();
  void SetTenants(std::vector<pb::MyTenant> tenants);
  // Every Deregister call from now on answers by `mode`.
  void SetDeregisterMode(DeregisterMode mode, DeregisterRefusal refusal = {});
  // Network mode: replaces the access policy and sends every open stream a
  // new map.
  void SetPolicy(Policy policy);
  // Replaces the flow-log settings of network-mode maps and sends every
  // device its map again.
  void SetFlowLogs(std::optional<FlowLogs> flowLogs);
  // Replaces the DNS settings of network-mode maps and sends every device its
  // map again.
  void SetDNS(std::optional<DNSSettings> dns);
  // Network mode: replaces the network routes and sends every device its
  // map again.
  void SetRoutes(std::vector<NetworkRouteSpec> routes);
  // Network mode: the SSH key the maps announce for `deviceKey` instead of
  // the one it sent (empty: the one it sent again); every device gets its map
  // again.
  void AnnounceSSHKey(const std::string& deviceKey, std::string sshKey);
  // Network mode: takes back a device of an earlier run of the server (its
  // key, address and DNS name, as NetworkDevices gave them), registered; a
  // key the network holds already is left as it is.
  void RestoreNetworkDevice(const NetworkDevice& device);
  // The maps sent from now on carry revisions above `revision`. A restarted
  // server must go on above every revision it sent before: an agent skips a
  // map older than the one it holds, and would keep a stale network.
  void ContinueRevisionsAbove(uint64_t revision);

  // --- what happened ---
  std::vector<AuthRecord> Authentications() const;
  // Every call that reached a handler, failed ones included.
  std::vector<CallRecord> Calls() const;
  std::vector<pb::DeviceInfo> DeviceInfoUpdates() const;
  int Subscriptions() const;
  int OpenStreams() const;
  std::vector<std::string> ApprovalNotes() const;
  // Network mode: the devices in order of registration.
  std::vector<NetworkDevice> NetworkDevices() const;
  // Waits (real time, up to `limit`) until `n` streams are open.
  bool AwaitOpenStreams(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  class Service;
  struct Stream;
  friend class Service;

  // Records the call and takes the failure injected for it, if any.
  std::optional<RpcStatus> takeFailure(const std::string& method, const grpc::ServerContext* ctx);
  pb::SealedEnvelope seal(const google::protobuf::Message& msg, const cryptobox::Key& device);

  // Network mode, all with mu_ held. joinLocked gives a new device its
  // address and name and sends everyone the new map; leaveLocked removes it.
  Result<void> joinLocked(const std::string& deviceKey, const std::string& hostname);
  void leaveLocked(const std::string& deviceKey);
  void broadcastLocked();
  pb::DeviceStateUpdate mapLocked(const std::string& deviceKey);
  bool tokenAcceptedLocked(const std::string& token) const;
  const NetworkDevice* findLocked(const std::string& deviceKey) const;

  const Options opts_;
  cryptobox::Key privateKey_;
  cryptobox::Key publicKey_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::set<std::string> enrollmentKeys_;
  std::set<std::string> identityTokens_;
  std::function<bool(std::string_view)> tokenCheck_;
  std::optional<SignInProvider> signIn_;
  std::set<std::string> devices_;
  std::set<std::string> awaitingApproval_;
  bool approvalRequired_ = false;
  pb::AuthenticateResponse loginResponse_;
  std::vector<pb::DeviceStateUpdate> script_;
  bool endStream_ = false;
  std::map<std::string, std::vector<std::pair<RpcStatus, int>>> failures_;
  std::map<std::string, int> stalls_;
  int stalled_ = 0;
  bool corruptNext_ = false;
  std::vector<pb::MyTenant> tenants_;
  DeregisterMode deregisterMode_ = DeregisterMode::Exists;
  DeregisterRefusal deregisterRefusal_;
  std::vector<AuthRecord> auths_;
  std::vector<CallRecord> calls_;
  std::vector<pb::DeviceInfo> deviceInfos_;
  std::vector<std::string> notes_;
  int subscriptions_ = 0;
  std::vector<std::shared_ptr<Stream>> streams_;
  bool stopping_ = false;
  std::optional<Prefix> range_;  // network mode
  std::string rangeError_;
  std::vector<NetworkDevice> network_;
  Policy policy_;
  std::optional<FlowLogs> flowLogs_;
  std::optional<DNSSettings> dns_;
  std::vector<NetworkRouteSpec> routes_;
  uint64_t revision_ = 0;
  std::map<std::string, std::string> sshKeys_;       // device key -> SSH key sent at login
  std::map<std::string, std::string> announcedSSH_;  // device key -> SSH key announced instead

  int port_ = 0;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace vl::controlserver
