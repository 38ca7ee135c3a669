// The connection engine's outer parts: the process-wide connection state,
// the connect loop (ConnectClient), login and approval with the control
// server, and the sign-in flow settings.
//
// The engine of one connect attempt is built through an EngineFactory; the
// loop drives it only through the Engine interface below.
//
// Threads: ContextState may be used from any thread (its mutex is a leaf,
// taken last of all). The login, approval and sign-in operations block:
// call them from threads that may block. ConnectClient runs its loop on a
// strand of its own; see connect.h.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/controllink/controllink.h"
#include "agent/hostfacts/hostfacts.h"
#include "agent/profiles/profiles.h"
#include "api/loginflags/loginflags.h"
#include "api/netmap/netmap.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/cryptobox/cryptobox.h"

namespace vl::engine {

namespace pb = ::veltrana::control::v1;

// ---- connection state ----

using StatusType = std::string;
inline const StatusType StatusIdle = "Idle";
inline const StatusType StatusConnecting = "Connecting";
inline const StatusType StatusConnected = "Connected";
inline const StatusType StatusNeedsLogin = "NeedsLogin";
inline const StatusType StatusLoginFailed = "LoginFailed";
inline const StatusType StatusAwaitingApproval = "AwaitingApproval";
inline const StatusType StatusDeviceRejected = "DeviceRejected";

inline const Error ErrResetConnection = Error::Sentinel("connection reset requested");
inline const Error ErrDeviceRejected = Error::Sentinel("device rejected");
inline const Error ErrDeviceApproved = Error::Sentinel("the device was approved");

// The one mutable connection state of the process. Thread-safe; each
// operation holds the mutex for its whole length and calls nothing else.
class ContextState {
 public:
  explicit ContextState(StatusType status = StatusIdle) : status_(std::move(status)) {}
  void Set(const StatusType& status) { SetRefused(status, std::nullopt); }
  // Sets the status, clears the stored error, sets the refusal (none clears).
  void SetRefused(const StatusType& status, std::optional<Error> refusal);
  std::optional<Error> Refusal() const;
  // The status, or the stored error while one is stored.
  Result<StatusType> Status() const;
  // The status and the stored error side by side, read at once: the status
  // a failed attempt left, and why it failed.
  struct Reading {
    StatusType status;
    std::optional<Error> err;
  };
  Reading Read() const;
  // Stores `err` (none clears it) and returns it unchanged.
  std::optional<Error> Wrap(std::optional<Error> err);
  Error Wrap(Error err) { return *Wrap(std::optional<Error>(std::move(err))); }

 private:
  mutable std::mutex mutex_;
  std::optional<Error> err_;
  StatusType status_;
  std::optional<Error> refusal_;
};

// A child of `parent` carrying `state`; every context derived from it finds
// the state with StateOf.
Context WithState(const Context& parent, std::shared_ptr<ContextState> state);
// The state carried by `ctx`; null when absent (a programming error for
// the loop's callers).
std::shared_ptr<ContextState> StateOf(const Context& ctx);

// ---- settings ----

// The settings of the identity being connected (the settings file's
// record); read, never written.
using ConnectSettings = profiles::Config;

// The settings of one engine run, built anew for every attempt.
struct EngineConfig {
  int WgPort = 0;
  std::string WgIfaceName;
  std::string WgAddr;
  cryptobox::Key WgPrivateKey{};
  bool NetworkMonitor = false;
  std::vector<std::string> IFaceBlackList;
  bool DisableIPv6Discovery = false;
  std::optional<cryptobox::Key> PreSharedKey;
  int UDPMuxPort = 0;
  int UDPMuxSrflxPort = 0;
  std::string SSHKey;
  std::vector<std::string> NATExternalIPs;
  std::string CustomDNSAddress;
  bool RosenpassEnabled = false;
  bool RosenpassPermissive = false;
  bool ServerSSHAllowed = true;
  Duration DNSRouteInterval{0};
  bool DisableClientRoutes = false;
  bool DisableServerRoutes = false;
  bool DisableDNS = false;
  bool DisableFirewall = false;
  bool BlockLANAccess = false;
  bool BlockInbound = false;
  bool LazyConnectionEnabled = false;
};

// `port` when a UDP socket can be bound to it on all local addresses, else a
// free port the system picks.
Result<int> FreePort(int port);
// Builds the record; fails on a bad preshared key or when no port is free.
Result<EngineConfig> CreateEngineConfig(const ConnectSettings& config, const pb::DeviceConfig& deviceConfig,
                                        const cryptobox::Key& privateKey);
// "udp", "tcp", "http", "https", "dtls", or the value's decimal number.
std::string TransportScheme(int transport);

// The host facts with the ten switches of the settings set.
hostfacts::Info DeviceInfo(hostfacts::Gatherer& facts, const Context& ctx, const ConnectSettings& config);

// ---- control login and approval ----

// The record of a device that waits for an administrator's approval.
struct AwaitingApproval {
  std::string PublicKey;
  WallTime Since{};
  std::string OrganizationID;
  std::string OrganizationName;
  std::string DeviceName;
  std::string TunnelAddress;

  friend bool operator==(const AwaitingApproval&, const AwaitingApproval&) = default;
};

// "awaiting_approval.json" in a state folder, guarded by one lock per
// process. File failures are logged, never returned.
class ApprovalStore {
 public:
  // `dir` is the agent's state folder; `clock` stamps Since.
  explicit ApprovalStore(std::string dir, Clock* clock = nullptr);
  // The names of a device and its organization: (id, name, device name).
  struct Names {
    std::string OrganizationID;
    std::string OrganizationName;
    std::string DeviceName;
  };
  using NameLookup = std::function<Names()>;
  // Forgets the record of `publicKey` when `deviceConfig` is absent or not
  // waiting; else notes the waiting (Since kept while the same key waits,
  // the tunnel address followed, names looked up until known).
  AwaitingApproval Note(const std::string& publicKey, const pb::DeviceConfig* deviceConfig,
                        const NameLookup& lookup);
  // Removes the record when it belongs to `publicKey`.
  void Forget(const std::string& publicKey);
  // The stored record, when it belongs to the public key of `privateKey`.
  std::optional<AwaitingApproval> Of(std::string_view privateKey);
  std::optional<AwaitingApproval> Read();
  const std::string& Path() const { return path_; }

 private:
  std::optional<AwaitingApproval> readLocked();
  void writeLocked(const AwaitingApproval& rec);
  void removeLocked();

  std::string path_;
  Clock& clock_;
};

// The compact JSON of the record, and its reader (none for a record without
// a public key or text that does not decode).
std::string EncodeAwaitingApproval(const AwaitingApproval& rec);
Result<AwaitingApproval> DecodeAwaitingApproval(std::string_view text);
// RFC 3339 in UTC, "Z", up to nine fractional digits without trailing zeros.
std::string FormatRFC3339Nano(WallTime t);

// (organization name, rejection reason) of a rejection refusal.
struct Rejection {
  std::string OrganizationName;
  std::string Reason;
};
std::optional<Rejection> RejectionOf(const Error& err);
// Characters the note counts (line breaks and controls as blanks, trimmed).
size_t ApprovalNoteLength(std::string_view note);
// "device rejected: <err>", wrapping ErrDeviceRejected and `err`; forgets
// the record of `publicKey`.
Error DeviceRejected(ApprovalStore& store, const std::string& publicKey, const Error& err);
// The public key of a private key text; empty when it does not parse.
std::string DevicePublicKey(std::string_view privateKey);
// An enrollment key in canonical UUID form; accepts the hyphenated form,
// braces, "urn:uuid:" and 32 bare hexadecimal digits.
Result<std::string> CanonicalUUID(std::string_view text);

// What the login operations need besides the settings.
struct LoginDeps {
  hostfacts::Gatherer* facts = nullptr;  // the process's when null
  ApprovalStore* approvals = nullptr;    // required
  controllink::Timings controlTimings;
};

// Logs in (registering when the server does not know the device, or when a
// sign-in token is given) and answers the device configuration.
Result<pb::DeviceConfig> LoginDevice(const Context& ctx, const ConnectSettings& config, std::string_view enrollmentKey,
                                     std::string_view signInToken, std::string_view idToken, const LoginDeps& deps);
// LoginDevice for a caller that needs only whether it succeeded (and so
// not the control protocol's messages).
Result<void> SignInDevice(const Context& ctx, const ConnectSettings& config, std::string_view enrollmentKey,
                          std::string_view signInToken, std::string_view idToken, const LoginDeps& deps);
Result<void> SetApprovalNote(const Context& ctx, const ConnectSettings& config, std::string_view note,
                             const LoginDeps& deps);
Result<pb::DeregisterResponse> Deregister(const Context& ctx, const ConnectSettings& config, bool dryRun,
                                          const LoginDeps& deps);
Result<std::vector<controllink::Tenant>> ListTenants(const Context& ctx, const ConnectSettings& config,
                                                     std::string_view signInToken, const LoginDeps& deps);

// The same calls without a thread: the control client's calls hold none,
// the brief local steps (the host facts, the approval record) run on the
// shared blocking pool, and the outcome is posted to `owner` once, after the
// call's own client is closed. The end of `ctx` ends them at once. `owner`
// must run until `done` has. The blocking forms above wait for these on the
// calling thread.
void StartLoginDevice(const Context& ctx, const ConnectSettings& config, std::string enrollmentKey,
                      std::string signInToken, std::string idToken, const LoginDeps& deps, Executor& owner,
                      controllink::Completion<pb::DeviceConfig> done);
void StartSetApprovalNote(const Context& ctx, const ConnectSettings& config, std::string note, const LoginDeps& deps,
                          Executor& owner, controllink::Completion<void> done);
void StartDeregister(const Context& ctx, const ConnectSettings& config, bool dryRun, const LoginDeps& deps,
                     Executor& owner, controllink::Completion<pb::DeregisterResponse> done);
void StartListTenants(const Context& ctx, const ConnectSettings& config, std::string signInToken,
                      const LoginDeps& deps, Executor& owner,
                      controllink::Completion<std::vector<controllink::Tenant>> done);

// ---- sign-in flow settings ----

struct DeviceAuthProviderConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string Audience;
  std::string TokenEndpoint;
  std::string DeviceAuthEndpoint;
  std::string Scope;
  bool UseIDToken = false;
};

struct PKCEAuthProviderConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string Audience;
  std::string TokenEndpoint;
  std::string AuthorizationEndpoint;
  std::string Scope;
  std::vector<std::string> RedirectURLs;
  bool UseIDToken = false;
  std::optional<profiles::ClientCertKeyPair> ClientCertPair;
  bool DisablePromptLogin = false;
  loginflags::LoginFlag LoginFlag;
};

DeviceAuthProviderConfig DeviceAuthFrom(const pb::DeviceCodeConfig& answer);
PKCEAuthProviderConfig PKCEAuthFrom(const pb::BrowserLoginConfig& answer);
Result<void> IsDeviceAuthProviderConfigValid(const DeviceAuthProviderConfig& c);
Result<void> IsPKCEProviderConfigValid(const PKCEAuthProviderConfig& c);

Result<DeviceAuthProviderConfig> GetDeviceAuthorizationFlowInfo(const Context& ctx, std::string_view privateKey,
                                                                const profiles::URL& managementURL,
                                                                const controllink::Timings& timings = {});
Result<PKCEAuthProviderConfig> GetPKCEAuthorizationFlowInfo(const Context& ctx, std::string_view privateKey,
                                                            const profiles::URL& managementURL,
                                                            std::optional<profiles::ClientCertKeyPair> clientCert,
                                                            const controllink::Timings& timings = {});

// The host and port of a control server URL, and whether it asks for TLS
// (scheme exactly "https").
struct ControlTarget {
  std::string hostPort;
  bool tls = false;
};
Result<ControlTarget> ControlTargetOf(const std::optional<profiles::URL>& url);

}  // namespace vl::engine
