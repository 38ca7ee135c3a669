// The control client: the agent's road to its control server.
//
// Every call but GetPublicKey carries its payload sealed from the device's
// WireGuard private key to the server's public key. Sync follows the
// network-map stream under the stream back-off and tells the connection-state
// listener when the stream goes up and down.
//
// Outgoing metadata (platform/core/metadata.h): calls bounded by the
// client's context carry that context's, the update stream its sync
// context's; login, registration and the tenant list run on fresh contexts
// and carry only "x-id-token" when an ID token is given.
//
// Connections: Sync dials anew before a stream attempt when the connection
// was lost, and so does every one-off call (within its own timeout), so each
// connection is resolved afresh and seen by the dial hooks.
//
// Two forms of each one-off call. StartX holds no thread: the call goes
// through the RPC library's callback API, a redial's name lookup runs on the
// shared blocking pool, the login's back-off waits are timers of the
// client's clock, and the outcome is posted to the caller's executor (its
// strand) once. The end of the caller's context, or of the client's, or
// Close ends it at once (a redial, a call in flight, a back-off wait). The
// request is made, and `info` read, before StartX returns. The blocking X
// is StartX on the client's context waited for on the calling thread (which
// runs the lookup itself): make it from threads that may block, never from
// a strand handler. StartSync holds no thread either; Sync waits for it.
//
// Lifetime: a call in flight holds what it uses, so the client may be
// destroyed meanwhile (destroying it closes it, which ends the calls).
//
// Thread-safety: every operation may be called from any thread; the
// listener lock is taken before the listener's own lock (it is held while
// the listener runs).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/netmap/netmap.h"
#include "api/wireschema/wireschema.h"
#include "platform/core/backoff.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/cryptobox/cryptobox.h"
#include "platform/grpcdial/grpcdial.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace vl::controllink {

namespace pb = ::veltrana::control::v1;

// Told when the update stream goes up or down; the status recorder.
class ConnStateNotifier {
 public:
  virtual ~ConnStateNotifier() = default;
  virtual void MarkManagementConnected() = 0;
  virtual void MarkManagementDisconnected(const std::optional<Error>& err) = 0;
};

// The host facts as the control API carries them.
class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  virtual pb::DeviceInfo PeerSystemMeta() const = 0;
};

// A tenant's status as the server numbers it; a number this agent does not
// know is kept as sent.
enum class TenantStatus : int32_t { Unspecified = 0, Active = 1 };

struct Tenant {
  std::string AccountID;
  std::string Name;
  TenantStatus Status = TenantStatus::Unspecified;
};

// The outcome of a call that holds no thread, posted to the caller's executor.
template <typename T>
using Completion = std::function<void(Result<T>)>;

inline const Error ErrSignOutUnsupported = Error::Sentinel("this control plane does not support signing out yet");

// Handles one update of the stream; its failure is logged and the stream goes on.
using UpdateHandler = std::function<Result<void>(const pb::DeviceStateUpdate& update)>;

struct Timings {
  grpcdial::Timings dial;
  Duration publicKeyTimeout = std::chrono::seconds(5);
  Duration loginTryTimeout = std::chrono::seconds(10);
  Duration signInSettingsTimeout = std::chrono::seconds(2);
  // Tenants, device facts, sign-out, approval note.
  Duration callTimeout = std::chrono::seconds(10);
  // How long an update stream whose server has not answered yet (no
  // headers, no refusal) waits before it counts as up: a server may send
  // its headers only with its first update, while a refusal comes at once.
  Duration subscribeAnswerWait = std::chrono::milliseconds(500);
  BackoffProfile dialBackoff = backoff::kDial;
  BackoffProfile streamBackoff = backoff::kStream;
  // The clock of the back-off waits; the system clock when null.
  Clock* clock = nullptr;
};

// The view the connection engine holds.
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<void> Close() = 0;
  virtual Result<pb::DeregisterResponse> Deregister(const cryptobox::Key& serverKey, bool dryRun) = 0;
  virtual Result<pb::DeviceCodeConfig> GetDeviceAuthorizationFlow(const cryptobox::Key& serverKey) = 0;
  // A one-shot read of the map; `info` may be null (no device facts sent).
  virtual Result<pb::NetworkSnapshot> GetNetworkMap(const SystemInfo* info) = 0;
  virtual Result<pb::BrowserLoginConfig> GetPKCEAuthorizationFlow(const cryptobox::Key& serverKey) = 0;
  virtual Result<cryptobox::Key> GetServerPublicKey() = 0;
  virtual bool IsHealthy() = 0;
  // Login and Register fail when the reply carries no rendezvous endpoint;
  // its STUN and TURN lists are not read.
  virtual Result<pb::AuthenticateResponse> Login(const cryptobox::Key& serverKey, const SystemInfo* info,
                                                 std::string_view sshKey, const netmap::List& dnsLabels) = 0;
  virtual Result<pb::AuthenticateResponse> Register(const cryptobox::Key& serverKey, std::string_view enrollmentKey,
                                                    std::string_view identityToken, std::string_view idToken,
                                                    const SystemInfo* info, std::string_view sshKey,
                                                    const netmap::List& dnsLabels, std::string_view tenantID,
                                                    std::string_view approvalNote) = 0;
  // Follows the update stream until `ctx` ends (no error) or a failure that
  // is not retried. Blocks: StartSync on a thread that waits for its outcome.
  virtual Result<void> Sync(const Context& ctx, const SystemInfo* info, UpdateHandler handler) = 0;
  // Sync without a thread: the same tries, each update handed to `handler`
  // on `owner` (the caller's strand) one at a time and in order, and the
  // outcome to `done` on `owner`, once and last. The end of `ctx` ends it
  // at once, also during a back-off wait. `info` (may be null) is read at
  // each try. `owner` must run until `done` has run, or until the client is
  // destroyed (which ends every sync and waits for it).
  virtual void StartSync(const Context& ctx, std::shared_ptr<const SystemInfo> info, Executor& owner,
                         UpdateHandler handler, std::function<void(Result<void>)> done) = 0;
  virtual Result<void> SyncMeta(const SystemInfo* info) = 0;

  // The calls without a thread (see the top of this file).
  virtual void StartGetServerPublicKey(const Context& ctx, Executor& owner, Completion<cryptobox::Key> done) = 0;
  virtual void StartLogin(const Context& ctx, const cryptobox::Key& serverKey, const SystemInfo* info,
                          std::string_view sshKey, const netmap::List& dnsLabels, Executor& owner,
                          Completion<pb::AuthenticateResponse> done) = 0;
  virtual void StartRegister(const Context& ctx, const cryptobox::Key& serverKey, std::string_view enrollmentKey,
                             std::string_view identityToken, std::string_view idToken, const SystemInfo* info,
                             std::string_view sshKey, const netmap::List& dnsLabels, std::string_view tenantID,
                             std::string_view approvalNote, Executor& owner,
                             Completion<pb::AuthenticateResponse> done) = 0;
  virtual void StartDeregister(const Context& ctx, const cryptobox::Key& serverKey, bool dryRun, Executor& owner,
                               Completion<pb::DeregisterResponse> done) = 0;
  virtual void StartGetDeviceAuthorizationFlow(const Context& ctx, const cryptobox::Key& serverKey, Executor& owner,
                                               Completion<pb::DeviceCodeConfig> done) = 0;
  virtual void StartGetPKCEAuthorizationFlow(const Context& ctx, const cryptobox::Key& serverKey, Executor& owner,
                                             Completion<pb::BrowserLoginConfig> done) = 0;
  virtual void StartSyncMeta(const Context& ctx, const SystemInfo* info, Executor& owner, Completion<void> done) = 0;
};

class GrpcClient final : public Client {
 public:
  // Dials under the dial back-off bound to `ctx`; the client's calls are
  // bounded by `ctx` as the operations say.
  static Result<std::unique_ptr<GrpcClient>> New(const Context& ctx, std::string_view address, bool tls,
                                                 const cryptobox::Key& privateKey, const Timings& timings = {});
  // New without a thread: each dial try is grpcdial::ConnectAsync (its
  // lookup on the shared blocking pool, the wait for the connection a chain
  // of state notices), the back-off waits are timers of the timings' clock,
  // and the client or the failure is posted to `owner` once. The end of
  // `ctx` ends a wait or a try at once. `owner` must run until `done` has.
  static void StartNew(const Context& ctx, std::string address, bool tls, const cryptobox::Key& privateKey,
                       const Timings& timings, Executor& owner, Completion<std::unique_ptr<GrpcClient>> done);
  ~GrpcClient() override;

  Result<void> Close() override;
  Result<pb::DeregisterResponse> Deregister(const cryptobox::Key& serverKey, bool dryRun) override;
  Result<pb::DeviceCodeConfig> GetDeviceAuthorizationFlow(const cryptobox::Key& serverKey) override;
  Result<pb::NetworkSnapshot> GetNetworkMap(const SystemInfo* info) override;
  Result<pb::BrowserLoginConfig> GetPKCEAuthorizationFlow(const cryptobox::Key& serverKey) override;
  Result<cryptobox::Key> GetServerPublicKey() override;
  // Answers at once from what the client holds: a connecting or closed
  // channel is healthy, a failing one not, and a ready or idle one as the
  // last health probe found it (healthy before the first). It starts a
  // probe (StartHealthCheck) unless one is in flight, so the next answer
  // has a fresh outcome; no thread waits for it.
  bool IsHealthy() override;
  // The health probe without a thread: a ready or idle channel (dialed
  // anew) asks the server for its key within the key's timeout; the outcome
  // goes to `owner` once. The end of `ctx`, or of the client's, or Close
  // ends it at once (unhealthy).
  void StartHealthCheck(const Context& ctx, Executor& owner, std::function<void(bool)> done);
  Result<pb::AuthenticateResponse> Login(const cryptobox::Key& serverKey, const SystemInfo* info,
                                         std::string_view sshKey, const netmap::List& dnsLabels) override;
  Result<pb::AuthenticateResponse> Register(const cryptobox::Key& serverKey, std::string_view enrollmentKey,
                                            std::string_view identityToken, std::string_view idToken,
                                            const SystemInfo* info, std::string_view sshKey,
                                            const netmap::List& dnsLabels, std::string_view tenantID,
                                            std::string_view approvalNote) override;
  Result<void> Sync(const Context& ctx, const SystemInfo* info, UpdateHandler handler) override;
  void StartSync(const Context& ctx, std::shared_ptr<const SystemInfo> info, Executor& owner, UpdateHandler handler,
                 std::function<void(Result<void>)> done) override;
  Result<void> SyncMeta(const SystemInfo* info) override;

  void StartGetServerPublicKey(const Context& ctx, Executor& owner, Completion<cryptobox::Key> done) override;
  void StartLogin(const Context& ctx, const cryptobox::Key& serverKey, const SystemInfo* info, std::string_view sshKey,
                  const netmap::List& dnsLabels, Executor& owner, Completion<pb::AuthenticateResponse> done) override;
  void StartRegister(const Context& ctx, const cryptobox::Key& serverKey, std::string_view enrollmentKey,
                     std::string_view identityToken, std::string_view idToken, const SystemInfo* info,
                     std::string_view sshKey, const netmap::List& dnsLabels, std::string_view tenantID,
                     std::string_view approvalNote, Executor& owner,
                     Completion<pb::AuthenticateResponse> done) override;
  void StartDeregister(const Context& ctx, const cryptobox::Key& serverKey, bool dryRun, Executor& owner,
                       Completion<pb::DeregisterResponse> done) override;
  void StartGetDeviceAuthorizationFlow(const Context& ctx, const cryptobox::Key& serverKey, Executor& owner,
                                       Completion<pb::DeviceCodeConfig> done) override;
  void StartGetPKCEAuthorizationFlow(const Context& ctx, const cryptobox::Key& serverKey, Executor& owner,
                                     Completion<pb::BrowserLoginConfig> done) override;
  void StartSyncMeta(const Context& ctx, const SystemInfo* info, Executor& owner, Completion<void> done) override;

  Result<std::vector<Tenant>> ListMyTenants(const cryptobox::Key& serverKey, std::string_view identityToken);
  void StartListMyTenants(const Context& ctx, const cryptobox::Key& serverKey, std::string_view identityToken,
                          Executor& owner, Completion<std::vector<Tenant>> done);
  Result<std::string> SetApprovalNote(const cryptobox::Key& serverKey, std::string_view note);
  void StartSetApprovalNote(const Context& ctx, const cryptobox::Key& serverKey, std::string_view note, Executor& owner,
                            Completion<std::string> done);
  // Replaces the listener (none: null). The listener must outlive the client.
  void SetConnStateListener(ConnStateNotifier* listener);

  // The device's public key as sent in every envelope.
  const std::string& PublicKeyText() const { return publicKeyText_; }

 private:
  class Impl;
  GrpcClient(const Context& ctx, const cryptobox::Key& key, std::unique_ptr<grpcdial::Connection> conn, bool tls,
             const Timings& timings);

  // Shared with the calls in flight.
  std::shared_ptr<Impl> impl_;
  std::string publicKeyText_;
};

// Whether a login failure asks for a second factor.
bool IsTenantMFARequired(const std::optional<Error>& err);

}  // namespace vl::controllink
