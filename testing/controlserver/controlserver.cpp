/*
 * Serves the control protocol over gRPC from memory, with answers, failures and stalls that a
 * caller can script. Service opens sealed requests, works on the state of ControlServer and seals
 * each answer to the sender's key. Subscribe keeps a Stream whose queue is filled by logins,
 * approvals and setters and emptied by the handler's own thread, woken through cv_. mu_ guards the
 * state they share, and methods named Locked expect it held. With a network range, devices get
 * addresses and maps computed from that state; without one, streams replay a script.
 */
#include "testing/controlserver/controlserver.h"
#include "testing/relayserver/relayserver.h"

#include <grpcpp/server.h>
#include <grpcpp/server_context.h>

#include <deque>

#include <fmt/format.h>

#include "api/refusal/refusal.h"
#include "control.grpc.pb.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "platform/core/netaddr.h"
#include "platform/grpcstatus/grpcstatus.h"
#include "testing/grpcserve/grpcserve.h"

namespace vl::controlserver {

using namespace std::chrono_literals;

// An open Subscribe stream: updates queued for it, and whether it must end.
struct ControlServer::Stream {
  // The sender key as the envelope spelled it; it is compared as text with the keys of devices_
  // and network_.
  std::string device;
  // Sealed to the device's key before they are queued, so the handler only has to write them.
  std::deque<pb::SealedEnvelope> queue;
  // Looked at only when the queue is empty, so updates queued before it are still sent.
  bool end = false;
};

namespace {

grpc::Status Status(const RpcStatus& st) {
  return grpcstatus::ToGrpc(Error::Rpc(st));
}
grpc::Status Status(grpc::StatusCode code, const std::string& msg) {
  return grpc::Status(code, msg);
}

// The device-code and the browser call share this message, so it carries the URLs of both flows
// whichever was asked for.
pb::IdpClientSettings settingsOf(const SignInProvider& p) {
  pb::IdpClientSettings s;
  s.set_oauth_client_id(p.clientID);
  s.set_oauth_client_secret(p.clientSecret);
  s.set_token_audience(p.audience);
  s.set_device_code_url(p.deviceCodeURL);
  s.set_token_url(p.tokenURL);
  s.set_requested_scopes(p.scope);
  s.set_prefer_id_token(p.useIDToken);
  s.set_authorize_url(p.authorizeURL);
  for (const auto& u : p.redirectURLs) s.add_callback_urls(u);
  s.set_skip_login_prompt(p.skipLoginPrompt);
  s.set_prompt_options(p.promptOptions);
  return s;
}

}  // namespace

// Each handler but Ping calls takeFailure first, which may end the call before its request is
// opened. Sealed requests are opened before mu_ is taken. It refers to the ControlServer that owns
// it and reads its state directly.
class ControlServer::Service final : public pb::ControlService::Service {
 public:
  explicit Service(ControlServer& s) : s_(s) {}

  grpc::Status GetPublicKey(grpc::ServerContext* ctx, const pb::Empty*, pb::PublicKeyResponse* resp) override {
    if (auto f = s_.takeFailure("GetPublicKey", ctx)) return Status(*f);
    resp->set_server_key(cryptobox::KeyToBase64(s_.publicKey_));
    return grpc::Status::OK;
  }

  // Lets a device in when it is already registered or brings an accepted enrollment key or
  // identity token; the latter two register it. The answer starts as a copy of loginResponse_,
  // gets this device's own configuration under the lock and is sealed after it.
  grpc::Status Authenticate(grpc::ServerContext* ctx, const pb::SealedEnvelope* req,
                            pb::SealedEnvelope* resp) override {
    if (auto f = s_.takeFailure("Authenticate", ctx)) return Status(*f);
    AuthRecord rec;
    rec.senderKey = req->sender_key();
    rec.ciphertextSize = req->ciphertext().size();
    // Metadata is a multimap of views into the call: a header sent twice gives two entries, and
    // the text is copied because the record outlives the call.
    auto [range, end] = ctx->client_metadata().equal_range("x-id-token");
    for (; range != end; ++range) rec.idTokens.emplace_back(range->second.data(), range->second.size());
    cryptobox::Key device;
    if (auto st = open(*req, rec.request, device); !st.ok()) return st;

    pb::AuthenticateResponse answer;
    {
      std::lock_guard l(s_.mu_);
      // Recorded ahead of the checks, so a refused login shows up in Authentications too. One
      // whose envelope did not open does not.
      s_.auths_.push_back(rec);
      const pb::AuthenticateRequest& r = rec.request;
      // Devices are registered and looked up by sender key, so a request that names another tunnel
      // key inside is refused before it can register anything.
      if (r.device_keys().tunnel_key() != req->sender_key()) {
        return Status(grpc::StatusCode::INVALID_ARGUMENT, "the tunnel key does not match the sender");
      }
      // Must be read before the insert below: it decides later whether a changed SSH key is
      // broadcast and whether a failed join is undone.
      const bool known = s_.devices_.count(req->sender_key()) > 0;
      const bool byKey = !r.enrollment_key().empty() && s_.enrollmentKeys_.count(r.enrollment_key()) > 0;
      const bool byToken = !r.identity_token().empty() && s_.tokenAcceptedLocked(r.identity_token());
      if (!known && !byKey && !byToken) {
        if (!r.enrollment_key().empty() || !r.identity_token().empty()) {
          return Status(grpc::StatusCode::PERMISSION_DENIED, "invalid enrollment key or identity token");
        }
        return Status(grpc::StatusCode::PERMISSION_DENIED, "device is not registered");
      }
      if (!known) {
        s_.devices_.insert(req->sender_key());
        if (s_.approvalRequired_) s_.awaitingApproval_.insert(req->sender_key());
      }
      answer = s_.loginResponse_;
      // A device seen for the first time gets an empty entry here. The new key is stored before
      // the broadcast because mapLocked reads it from sshKeys_. A device that was not known needs
      // no broadcast of its own, as joining sends one.
      std::string& sshKey = s_.sshKeys_[req->sender_key()];
      const bool sshKeyChanged = sshKey != r.device_keys().ssh_key();
      sshKey = r.device_keys().ssh_key();
      if (s_.range_ && known && sshKeyChanged) s_.broadcastLocked();
      if (s_.range_) {
        if (auto j = s_.joinLocked(req->sender_key(), r.device_info().device_name()); !j) {
          // With no address left, a device registered by this very call is taken out again, so its
          // next attempt counts as new. A device known before stays registered.
          if (!known) {
            s_.devices_.erase(req->sender_key());
            s_.awaitingApproval_.erase(req->sender_key());
          }
          return Status(grpc::StatusCode::RESOURCE_EXHAUSTED, j.error().Message());
        }
        // Not null, since joinLocked has just succeeded. It points into network_, so it is used
        // only while mu_ is held.
        const NetworkDevice* d = s_.findLocked(req->sender_key());
        answer.mutable_device_config()->set_tunnel_address(fmt::format("{}/{}", d->address, s_.range_->Bits()));
        answer.mutable_device_config()->set_dns_name(d->dnsName);
      }
      answer.mutable_device_config()->set_awaiting_approval(s_.awaitingApproval_.count(req->sender_key()) > 0);
    }
    *resp = s_.seal(answer, device);
    return grpc::Status::OK;
  }

  // The handler's thread stays here for the life of the stream. It leaves when the server stops,
  // the call is cancelled, a write fails or a scripted end is reached.
  grpc::Status Subscribe(grpc::ServerContext* ctx, const pb::SealedEnvelope* req,
                         grpc::ServerWriter<pb::SealedEnvelope>* writer) override {
    if (auto f = s_.takeFailure("Subscribe", ctx)) return Status(*f);
    pb::DeviceStateRequest dsr;
    cryptobox::Key device;
    if (auto st = open(*req, dsr, device); !st.ok()) return st;
    auto stream = std::make_shared<Stream>();
    stream->device = req->sender_key();
    {
      // One hold of mu_ covers queuing the first updates and joining streams_. Were it released
      // between them, a broadcast could slip in and this stream would miss that map.
      std::unique_lock l(s_.mu_);
      if (s_.devices_.count(stream->device) == 0) {
        return Status(grpc::StatusCode::PERMISSION_DENIED, "device is not registered");
      }
      s_.subscriptions_++;
      if (dsr.has_device_info()) s_.deviceInfos_.push_back(dsr.device_info());
      // A waiting device gets only this notice at first; Approve later queues the map or the
      // script.
      if (s_.awaitingApproval_.count(stream->device) > 0) {
        // The wait and the approval travel in the snapshot's device
        // configuration, the copy the client reads.
        pb::DeviceStateUpdate waiting;
        waiting.mutable_snapshot()->mutable_device_config()->set_awaiting_approval(true);
        stream->queue.push_back(s_.seal(waiting, device));
      } else if (s_.range_) {
        stream->queue.push_back(s_.seal(s_.mapLocked(stream->device), device));
      } else {
        for (const auto& u : s_.script_) stream->queue.push_back(s_.seal(u, device));
        stream->end = s_.endStream_;
      }
      s_.streams_.push_back(stream);
      // Wakes AwaitOpenStreams, which waits for the number of streams to grow.
      s_.cv_.notify_all();
    }

    // No headers of their own: they go with the first update, as a server
    // that has nothing to send yet may do.
    grpc::Status result = grpc::Status::OK;
    std::unique_lock l(s_.mu_);
    for (;;) {
      // The sync server tells a handler nothing when its call is cancelled:
      // look every 50 ms.
      s_.cv_.wait_for(l, 50ms, [&] { return !stream->queue.empty() || stream->end || s_.stopping_; });
      // Stopping and cancellation are looked at before the queue, so updates still queued at that
      // point are dropped.
      if (s_.stopping_) {
        result = Status(grpc::StatusCode::UNAVAILABLE, "the control server is shutting down");
        break;
      }
      if (ctx->IsCancelled()) {
        result = grpc::Status::CANCELLED;
        break;
      }
      if (!stream->queue.empty()) {
        // Moved out before mu_ is released: Write can block on a slow client, and meanwhile others
        // must be able to take the lock and queue more.
        pb::SealedEnvelope msg = std::move(stream->queue.front());
        stream->queue.pop_front();
        l.unlock();
        const bool ok = writer->Write(msg);
        l.lock();
        if (!ok) {
          result = grpc::Status::CANCELLED;
          break;
        }
        // Back to the top after each update, so a long queue cannot hide a stop or a cancelled
        // call.
        continue;
      }
      if (stream->end) break;
    }
    // Compares the shared pointers, so only this stream goes even when the same device has another
    // one open.
    std::erase(s_.streams_, stream);
    s_.cv_.notify_all();
    return result;
  }

  grpc::Status UpdateDeviceInfo(grpc::ServerContext* ctx, const pb::SealedEnvelope* req, pb::Empty*) override {
    if (auto f = s_.takeFailure("UpdateDeviceInfo", ctx)) return Status(*f);
    pb::UpdateDeviceInfoRequest r;
    cryptobox::Key device;
    if (auto st = open(*req, r, device); !st.ok()) return st;
    std::lock_guard l(s_.mu_);
    // Subscribe adds to the same list, so DeviceInfoUpdates returns both kinds in the order they
    // arrived.
    s_.deviceInfos_.push_back(r.device_info());
    return grpc::Status::OK;
  }

  // The mode set by SetDeregisterMode picks the outcome. Only Exists can remove a device; it then
  // goes from devices_, from the approval list and, with a range, from the network.
  grpc::Status Deregister(grpc::ServerContext* ctx, const pb::SealedEnvelope* req, pb::SealedEnvelope* resp) override {
    if (auto f = s_.takeFailure("Deregister", ctx)) return Status(*f);
    pb::DeregisterRequest r;
    cryptobox::Key device;
    if (auto st = open(*req, r, device); !st.ok()) return st;
    pb::DeregisterResponse answer;
    {
      std::unique_lock l(s_.mu_);
      const DeregisterMode mode = s_.deregisterMode_;
      if (mode == DeregisterMode::Unimplemented) return Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method");
      // RefusedOnRemove lets a dry run pass and refuses the real call, so a client sees a
      // promising check followed by a refusal.
      if (mode == DeregisterMode::Refused || (mode == DeregisterMode::RefusedOnRemove && !r.dry_run()))
        return refusalStatus(s_.deregisterRefusal_);
      // Holds the call until the client gives up or the server stops. The wait releases mu_, so
      // other calls go on meanwhile.
      if (mode == DeregisterMode::Slow) {
        // The sync server tells a handler nothing when its call is
        // cancelled: look every 50 ms.
        while (!s_.stopping_ && !ctx->IsCancelled()) s_.cv_.wait_for(l, 50ms);
        return Status(grpc::StatusCode::UNAVAILABLE, "no answer");
      }
      // In Removed mode this is false even for a registered device. In Exists mode, and for a dry
      // run in RefusedOnRemove mode, the next line narrows it to what devices_ says.
      answer.set_exists(mode == DeregisterMode::Exists || mode == DeregisterMode::RefusedOnRemove);
      answer.set_exists(answer.exists() && s_.devices_.count(req->sender_key()) > 0);
      if (answer.exists() && !r.dry_run()) {
        s_.devices_.erase(req->sender_key());
        s_.awaitingApproval_.erase(req->sender_key());
        // Frees the address and sends the remaining devices a map without this one. Its own open
        // stream gets no map, as broadcastLocked skips devices that are not in network_.
        if (s_.range_) s_.leaveLocked(req->sender_key());
        answer.set_removed(true);
      }
    }
    *resp = s_.seal(answer, device);
    return grpc::Status::OK;
  }

  // Builds gRPC's rich error form: a google.rpc.Status that repeats code and message and holds a
  // packed ErrorInfo travels serialized in the details of the plain status. A client that ignores
  // details still gets the code and message.
  static grpc::Status refusalStatus(const DeregisterRefusal& refusal) {
    google::rpc::Status full;
    full.set_code(grpc::StatusCode::PERMISSION_DENIED);
    full.set_message(refusal.message);
    google::rpc::ErrorInfo info;
    info.set_reason(refusal.reason);
    info.set_domain(std::string(refusal::kControlServerDomain));
    for (const auto& [k, v] : refusal.metadata) (*info.mutable_metadata())[k] = v;
    full.add_details()->PackFrom(info);
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, refusal.message, full.SerializeAsString());
  }

  grpc::Status ListTenants(grpc::ServerContext* ctx, const pb::SealedEnvelope* req, pb::SealedEnvelope* resp) override {
    if (auto f = s_.takeFailure("ListTenants", ctx)) return Status(*f);
    pb::ListMyTenantsRequest r;
    cryptobox::Key device;
    if (auto st = open(*req, r, device); !st.ok()) return st;
    pb::ListMyTenantsResponse answer;
    {
      std::lock_guard l(s_.mu_);
      // The identity token alone decides; the sending device need not be registered to ask for its
      // tenants.
      if (!s_.tokenAcceptedLocked(r.identity_token())) {
        return Status(grpc::StatusCode::PERMISSION_DENIED, "invalid identity token");
      }
      for (const auto& t : s_.tenants_) *answer.add_tenants() = t;
    }
    *resp = s_.seal(answer, device);
    return grpc::Status::OK;
  }

  grpc::Status SetApprovalNote(grpc::ServerContext* ctx, const pb::SealedEnvelope* req,
                               pb::SealedEnvelope* resp) override {
    if (auto f = s_.takeFailure("SetApprovalNote", ctx)) return Status(*f);
    pb::SetApprovalNoteRequest r;
    cryptobox::Key device;
    if (auto st = open(*req, r, device); !st.ok()) return st;
    {
      std::lock_guard l(s_.mu_);
      // Notes from different devices land in one list, without their sender.
      s_.notes_.push_back(r.note());
    }
    pb::SetApprovalNoteResponse answer;
    answer.set_note(r.note());
    *resp = s_.seal(answer, device);
    return grpc::Status::OK;
  }

  grpc::Status GetDeviceCodeConfig(grpc::ServerContext* ctx, const pb::SealedEnvelope* req,
                                   pb::SealedEnvelope* resp) override {
    if (auto f = s_.takeFailure("GetDeviceCodeConfig", ctx)) return Status(*f);
    pb::DeviceCodeConfigRequest r;
    cryptobox::Key device;
    if (auto st = open(*req, r, device); !st.ok()) return st;
    pb::DeviceCodeConfig answer;
    {
      std::lock_guard l(s_.mu_);
      // The provider must be set and must offer this flow: one that has only the browser flow
      // answers NOT_FOUND here and settings in GetBrowserLoginConfig.
      if (!s_.signIn_ || !s_.signIn_->deviceCode)
        return Status(grpc::StatusCode::NOT_FOUND, "no device-code sign-in is set up");
      *answer.mutable_client_settings() = settingsOf(*s_.signIn_);
    }
    *resp = s_.seal(answer, device);
    return grpc::Status::OK;
  }

  grpc::Status GetBrowserLoginConfig(grpc::ServerContext* ctx, const pb::SealedEnvelope* req,
                                     pb::SealedEnvelope* resp) override {
    if (auto f = s_.takeFailure("GetBrowserLoginConfig", ctx)) return Status(*f);
    pb::BrowserLoginConfigRequest r;
    cryptobox::Key device;
    if (auto st = open(*req, r, device); !st.ok()) return st;
    pb::BrowserLoginConfig answer;
    {
      std::lock_guard l(s_.mu_);
      if (!s_.signIn_ || !s_.signIn_->browser)
        return Status(grpc::StatusCode::NOT_FOUND, "no browser sign-in is set up");
      *answer.mutable_client_settings() = settingsOf(*s_.signIn_);
    }
    *resp = s_.seal(answer, device);
    return grpc::Status::OK;
  }

  // Does not go through takeFailure, so it is missing from Calls and cannot be failed or stalled.
  grpc::Status Ping(grpc::ServerContext*, const pb::Empty*, pb::Empty*) override { return grpc::Status::OK; }

 private:
  // Opens a sealed request from its sender.
  grpc::Status open(const pb::SealedEnvelope& env, google::protobuf::Message& out, cryptobox::Key& device) {
    auto key = cryptobox::ParseKey(env.sender_key());
    if (!key) return Status(grpc::StatusCode::INVALID_ARGUMENT, "sender key: " + key.error().Message());
    // Handed back to the handler, which seals its answer to this key.
    device = *key;
    // Needs no lock: privateKey_ is set in the constructor and only read afterwards.
    if (auto r = cryptobox::DecryptMessage(*key, s_.privateKey_, env.ciphertext(), out); !r) {
      return Status(grpc::StatusCode::INVALID_ARGUMENT, r.error().Message());
    }
    return grpc::Status::OK;
  }

  ControlServer& s_;
};

// Prepares the service endpoints of the login answer once; logins copy them from loginResponse_. A
// constructor cannot return an error, so a bad network range is kept in rangeError_ and makes
// Start fail.
ControlServer::ControlServer(Options opts)
    : opts_(std::move(opts)), policy_(opts_.policy), flowLogs_(opts_.flowLogs), dns_(opts_.dns), routes_(opts_.routes) {
  privateKey_ = opts_.privateKey ? *opts_.privateKey : cryptobox::NewPrivateKey();
  publicKey_ = cryptobox::PublicKey(privateKey_);
  if (!opts_.rendezvousAddress.empty()) {
    pb::Endpoint* rv = loginResponse_.mutable_service_endpoints()->mutable_rendezvous_endpoint();
    rv->set_address(opts_.rendezvousAddress);
    rv->set_transport(opts_.rendezvousTLS ? pb::Endpoint::TRANSPORT_HTTPS : pb::Endpoint::TRANSPORT_HTTP);
  }
  if (!opts_.relayURLs.empty()) {
    pb::RelayEndpoint* relay = loginResponse_.mutable_service_endpoints()->mutable_relay_endpoint();
    for (const auto& u : opts_.relayURLs) relay->add_urls(u);
    // Minted once, so the token's lifetime runs from construction and not from each login.
    const auto token = relayserver::MintToken(opts_.relayTokenKey,
                                              SystemClock::Get().WallNow() + opts_.relayTokenLifetime);
    relay->set_auth_payload(token.Payload);
    relay->set_auth_signature(token.Signature);
  }
  if (!opts_.network.empty()) {
    auto p = Prefix::Parse(opts_.network);
    // A /30 has four addresses, two of them for hosts, and is the smallest range taken; a /31 is
    // refused.
    if (!p) {
      rangeError_ = fmt::format("the network range {}: {}", opts_.network, p.error().Message());
    } else if (!p->Addr().Is4() || p->Bits() > 30) {
      rangeError_ = fmt::format("the network range {} is not an IPv4 range with room for two hosts", opts_.network);
    } else {
      range_ = p->Masked();
    }
  }
  service_ = std::make_unique<Service>(*this);
}

ControlServer::~ControlServer() {
  Stop();
}

// Can follow a Stop: stopping_ is cleared first, or new streams would end at once. port_ is handed
// in as it stands, which after an earlier run is that run's port. mu_ is free while the server
// starts, since handlers need it and may be called before server_ is stored.
Result<void> ControlServer::Start() {
  if (!rangeError_.empty()) return Fail(rangeError_);
  {
    std::lock_guard l(mu_);
    stopping_ = false;
  }
  auto started =
      testing::StartServer("the control server", {opts_.listen, opts_.certPEM, opts_.keyPEM}, port_, service_.get());
  if (!started) return Fail(started.error());
  std::lock_guard l(mu_);
  server_ = std::move(started->server);
  port_ = started->port;
  return {};
}

// Sets stopping_ and wakes the waiting handlers before Shutdown, which would otherwise spend its
// two seconds waiting for open streams. The server is moved out under the lock but shut down
// without it, because handlers need mu_ to finish. A second call finds no server, so the
// destructor may follow an explicit Stop.
void ControlServer::Stop() {
  std::unique_ptr<grpc::Server> server;
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    cv_.notify_all();
    server = std::move(server_);
  }
  if (server) {
    server->Shutdown(std::chrono::system_clock::now() + 2s);
    server->Wait();
  }
}

int ControlServer::Port() const {
  std::lock_guard l(mu_);
  return port_;
}

// The host comes from the listen option and the port from the running server, so the result is
// right to dial even when the option left the port open. An option that does not split gives
// 127.0.0.1.
std::string ControlServer::Address() const {
  auto hp = SplitHostPort(opts_.listen);
  return JoinHostPort(hp ? hp->host : "127.0.0.1", std::to_string(Port()));
}

void ControlServer::AddEnrollmentKey(const std::string& key) {
  std::lock_guard l(mu_);
  enrollmentKeys_.insert(key);
}

void ControlServer::AddIdentityToken(const std::string& token) {
  std::lock_guard l(mu_);
  identityTokens_.insert(token);
}

void ControlServer::AcceptIdentityTokens(std::function<bool(std::string_view)> check) {
  std::lock_guard l(mu_);
  tokenCheck_ = std::move(check);
}

// Without a provider both sign-in configuration calls answer NOT_FOUND.
void ControlServer::SetSignInProvider(std::optional<SignInProvider> provider) {
  std::lock_guard l(mu_);
  signIn_ = std::move(provider);
}

// The check function is asked only about tokens that are not listed. It runs with mu_ held, so
// other calls wait for it.
bool ControlServer::tokenAcceptedLocked(const std::string& token) const {
  return identityTokens_.count(token) > 0 || (tokenCheck_ && tokenCheck_(token));
}

// Registers without a login and without approval, even while approval is required. With a range
// the device also joins under the label made from an empty host name; if no address is free the
// registration is undone and IsRegistered tells.
void ControlServer::RegisterDevice(const std::string& deviceKey) {
  std::lock_guard l(mu_);
  devices_.insert(deviceKey);
  if (range_) {
    if (auto r = joinLocked(deviceKey, ""); !r) devices_.erase(deviceKey);
  }
}

bool ControlServer::IsRegistered(const std::string& deviceKey) const {
  std::lock_guard l(mu_);
  return devices_.count(deviceKey) > 0;
}

// Counts for devices that Authenticate registers from now on; those already registered or waiting
// stay as they are.
void ControlServer::SetApprovalRequired(bool required) {
  std::lock_guard l(mu_);
  approvalRequired_ = required;
}

// Does nothing for a device that is not waiting. Its open streams first get a notice that the wait
// is over, then the new map when there is a range, or else the script.
void ControlServer::Approve(const std::string& deviceKey) {
  std::lock_guard l(mu_);
  // Erased before any map is built, because mapLocked leaves waiting devices out and
  // broadcastLocked skips their streams.
  if (awaitingApproval_.erase(deviceKey) == 0) return;
  // Open streams learn of the approval with the map that follows it.
  auto key = cryptobox::ParseKey(deviceKey);
  if (!key) return;
  for (auto& st : streams_) {
    if (st->device != deviceKey) continue;
    pb::DeviceStateUpdate approved;
    approved.mutable_snapshot()->mutable_device_config()->set_awaiting_approval(false);
    st->queue.push_back(seal(approved, *key));
    if (range_) continue;  // the new map below
    for (const auto& u : script_) st->queue.push_back(seal(u, *key));
    st->end = endStream_;
  }
  // The others now see the device too.
  if (range_) broadcastLocked();
  cv_.notify_all();
}

// Replaces the whole answer, including the endpoints the constructor put in from the options.
// Later maps take their relay from here too.
void ControlServer::SetLoginResponse(const pb::AuthenticateResponse& resp) {
  std::lock_guard l(mu_);
  loginResponse_ = resp;
}

// Read when a stream opens or its device is approved, so streams already past that point do not
// get the new script. With a network range the script is not used.
void ControlServer::SetScript(std::vector<pb::DeviceStateUpdate> updates, bool endStream) {
  std::lock_guard l(mu_);
  script_ = std::move(updates);
  endStream_ = endStream;
}

// Reaches each open stream of the device, even one awaiting approval. With no stream open the
// update is lost and not kept for later.
void ControlServer::Push(const std::string& deviceKey, const pb::DeviceStateUpdate& update) {
  auto key = cryptobox::ParseKey(deviceKey);
  if (!key) return;
  std::lock_guard l(mu_);
  for (auto& st : streams_) {
    if (st->device == deviceKey) st->queue.push_back(seal(update, *key));
  }
  cv_.notify_all();
}

// Entries of a method are used up in order: status A twice and then status B once makes its next
// three calls fail with A, A and B.
void ControlServer::FailNext(const std::string& method, RpcStatus status, int times) {
  std::lock_guard l(mu_);
  failures_[method].emplace_back(std::move(status), times);
}

// Adds to the stalls still left, so two calls with 1 hold the next two calls.
void ControlServer::StallNext(const std::string& method, int times) {
  std::lock_guard l(mu_);
  stalls_[method] += times;
}

int ControlServer::StalledCalls() const {
  std::lock_guard l(mu_);
  return stalled_;
}

void ControlServer::CorruptNextUpdate() {
  std::lock_guard l(mu_);
  corruptNext_ = true;
}

void ControlServer::SetDeregisterMode(DeregisterMode mode, DeregisterRefusal refusal) {
  std::lock_guard l(mu_);
  deregisterMode_ = mode;
  deregisterRefusal_ = std::move(refusal);
}

// Names match exactly, case and dashes included. The map's keys are views of string literals,
// which last as long as the static map.
std::optional<DeregisterMode> ParseDeregisterMode(std::string_view name) {
  static const std::map<std::string_view, DeregisterMode> kModes = {
      {"exists", DeregisterMode::Exists},       {"removed", DeregisterMode::Removed},
      {"refused", DeregisterMode::Refused},     {"refused-on-remove", DeregisterMode::RefusedOnRemove},
      {"unimplemented", DeregisterMode::Unimplemented}, {"slow", DeregisterMode::Slow},
  };
  auto it = kModes.find(name);
  if (it == kModes.end()) return std::nullopt;
  return it->second;
}

void ControlServer::SetTenants(std::vector<pb::MyTenant> tenants) {
  std::lock_guard l(mu_);
  tenants_ = std::move(tenants);
}

// Maps go out only with a network range, so without one the value is stored and reaches no device.
// The same holds for the DNS, route, SSH key and policy setters below.
void ControlServer::SetFlowLogs(std::optional<FlowLogs> flowLogs) {
  std::lock_guard l(mu_);
  flowLogs_ = std::move(flowLogs);
  if (range_) broadcastLocked();
}

void ControlServer::SetDNS(std::optional<DNSSettings> dns) {
  std::lock_guard l(mu_);
  dns_ = std::move(dns);
  if (range_) broadcastLocked();
}

void ControlServer::SetRoutes(std::vector<NetworkRouteSpec> routes) {
  std::lock_guard l(mu_);
  routes_ = std::move(routes);
  if (range_) broadcastLocked();
}

// An announced key takes the place of the one the device sent at login in the maps of its peers.
// An empty key lifts that, and peers see the sent one again.
void ControlServer::AnnounceSSHKey(const std::string& deviceKey, std::string sshKey) {
  std::lock_guard l(mu_);
  if (sshKey.empty()) {
    announcedSSH_.erase(deviceKey);
  } else {
    announcedSSH_[deviceKey] = std::move(sshKey);
  }
  if (range_) broadcastLocked();
}

void ControlServer::SetPolicy(Policy policy) {
  std::lock_guard l(mu_);
  policy_ = std::move(policy);
  if (range_) broadcastLocked();
}

std::vector<AuthRecord> ControlServer::Authentications() const {
  std::lock_guard l(mu_);
  return auths_;
}

std::vector<CallRecord> ControlServer::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

// Keys are compared exactly, and gRPC carries metadata keys in lower case, so ask for them that
// way.
std::vector<std::string> CallRecord::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : metadata) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::vector<pb::DeviceInfo> ControlServer::DeviceInfoUpdates() const {
  std::lock_guard l(mu_);
  return deviceInfos_;
}

int ControlServer::Subscriptions() const {
  std::lock_guard l(mu_);
  return subscriptions_;
}

int ControlServer::OpenStreams() const {
  std::lock_guard l(mu_);
  return static_cast<int>(streams_.size());
}

// Puts a device back with the address and name it is given instead of having joinLocked choose
// them; later joins see both as taken. The address must be one that IPAddr::Parse reads, since
// joinLocked uses the parsed value without a check. A device already in the network is left alone.
void ControlServer::RestoreNetworkDevice(const NetworkDevice& device) {
  std::lock_guard l(mu_);
  if (!range_ || findLocked(device.key) != nullptr) return;
  devices_.insert(device.key);
  network_.push_back(device);
  broadcastLocked();
}

// Only ever raises the counter: at 3, a call with 10 makes the next map 11, while a call with 2
// changes nothing.
void ControlServer::ContinueRevisionsAbove(uint64_t revision) {
  std::lock_guard l(mu_);
  revision_ = std::max(revision_, revision);
}

std::vector<NetworkDevice> ControlServer::NetworkDevices() const {
  std::lock_guard l(mu_);
  return network_;
}

namespace {

// A DNS label from a host name: lower case letters, digits and inner dashes,
// "device" when nothing is left.
std::string dnsLabel(std::string_view hostname) {
  // Only the part before the first dot counts, and a run of other characters becomes one dash:
  // "My_Laptop--2.example.com" gives "my-laptop-2".
  std::string out;
  for (char c : hostname.substr(0, hostname.find('.'))) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (ok) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
    // At 48 characters there is room for a suffix such as "-12" within the 63 a DNS label may
    // have. A dash left at the cut is trimmed below.
    if (out.size() == 48) break;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "device" : out;
}

}  // namespace

// The pointer aims into network_, so it holds only until that list changes and only under mu_.
const NetworkDevice* ControlServer::findLocked(const std::string& deviceKey) const {
  for (const auto& d : network_) {
    if (d.key == deviceKey) return &d;
  }
  return nullptr;
}

// Needs range_ set. A device already in keeps its address and name, whatever host name it now
// brings. A new one is added and every approved device with an open stream gets a map, the new one
// included.
Result<void> ControlServer::joinLocked(const std::string& deviceKey, const std::string& hostname) {
  if (findLocked(deviceKey) != nullptr) return {};
  // The lowest free host of the range; neither its network nor its broadcast
  // address.
  std::set<IPAddr> taken;
  for (const auto& d : network_) taken.insert(*IPAddr::Parse(d.address));
  IPAddr ip = range_->Addr().Next();
  for (; range_->Contains(ip) && range_->Contains(ip.Next()); ip = ip.Next()) {
    if (taken.count(ip) == 0) break;
  }
  if (!range_->Contains(ip.Next())) return Fail(fmt::format("no free address left in {}", range_->String()));

  const std::string base = dnsLabel(hostname);
  std::string label = base;
  auto used = [&](const std::string& l) {
    for (const auto& d : network_) {
      if (d.dnsName == l + ".vl.internal") return true;
    }
    return false;
  };
  // A first "laptop" keeps its plain label, the second becomes "laptop-2" and the third
  // "laptop-3".
  for (int n = 2; used(label); ++n) label = fmt::format("{}-{}", base, n);
  network_.push_back({deviceKey, ip.String(), label + ".vl.internal"});
  broadcastLocked();
  return {};
}

void ControlServer::leaveLocked(const std::string& deviceKey) {
  if (std::erase_if(network_, [&](const NetworkDevice& d) { return d.key == deviceKey; }) > 0) broadcastLocked();
}

// Every open stream of a device that is in and approved gets its new map.
void ControlServer::broadcastLocked() {
  for (auto& st : streams_) {
    if (findLocked(st->device) == nullptr || awaitingApproval_.count(st->device) > 0) continue;
    auto key = cryptobox::ParseKey(st->device);
    if (!key) continue;
    // Maps are queued behind earlier ones and do not replace them, so a slow stream still gets
    // each in turn. Each stream's map is built and sealed separately, as its content and key
    // depend on the device.
    st->queue.push_back(seal(mapLocked(st->device), *key));
  }
  cv_.notify_all();
}

// Builds the whole state as one device sees it: endpoints, its own configuration and its peers,
// then policy, DNS and routes on top. Each call uses up a revision, so a map that is built should
// also be sent.
pb::DeviceStateUpdate ControlServer::mapLocked(const std::string& deviceKey) {
  pb::DeviceStateUpdate u;
  for (const auto& s : opts_.stunServers) u.mutable_service_endpoints()->add_stun_servers()->set_address(s);
  // Service endpoints without a relay take the device's relays away: the
  // login answer's go along.
  if (loginResponse_.service_endpoints().has_relay_endpoint()) {
    *u.mutable_service_endpoints()->mutable_relay_endpoint() = loginResponse_.service_endpoints().relay_endpoint();
  }
  if (flowLogs_) {
    pb::FlowLogEndpoint* f = u.mutable_service_endpoints()->mutable_flow_log_endpoint();
    f->set_url(flowLogs_->url);
    f->set_auth_payload(flowLogs_->tokenPayload);
    f->set_auth_signature(flowLogs_->tokenSignature);
    const auto ms = flowLogs_->interval.count();
    // Splits milliseconds into seconds and nanoseconds: 1500 gives 1 second and 500 * 1000000 =
    // 500000000 nanoseconds.
    f->mutable_report_interval()->set_seconds(ms / 1000);
    f->mutable_report_interval()->set_nanos(static_cast<int32_t>((ms % 1000) * 1000000));
    f->set_enabled(flowLogs_->enabled);
    f->set_include_counters(flowLogs_->counters);
    f->set_collect_dns_events(flowLogs_->collectDNS);
    f->set_collect_on_exit_nodes(flowLogs_->collectExitNode);
  }
  auto* snap = u.mutable_snapshot();
  // One counter serves all devices, so a single device sees rising revisions with gaps between
  // them.
  snap->set_revision(++revision_);
  // Stays with an empty address and name when the device is not in network_.
  PolicyDevice self{deviceKey, "", ""};
  if (opts_.sshConsole) snap->mutable_device_config()->mutable_ssh_console()->set_enabled(true);
  if (const NetworkDevice* d = findLocked(deviceKey)) {
    snap->mutable_device_config()->set_tunnel_address(fmt::format("{}/{}", d->address, range_->Bits()));
    snap->mutable_device_config()->set_dns_name(d->dnsName);
    self = {d->key, d->address, d->dnsName};
  }
  std::vector<PolicyDevice> peers;
  for (const auto& d : network_) {
    // A device that awaits approval is hidden from the others until Approve.
    if (d.key == deviceKey || awaitingApproval_.count(d.key) > 0) continue;
    auto* peer = snap->add_reachable_devices();
    peer->set_tunnel_key(d.key);
    peer->add_allowed_prefixes(d.address + "/32");
    peer->set_dns_name(d.dnsName);
    peer->set_presence(pb::DEVICE_PRESENCE_ONLINE);
    if (opts_.sshConsole) {
      peer->mutable_ssh_console()->set_enabled(true);
      const auto announced = announcedSSH_.find(d.key);
      if (announced != announcedSSH_.end()) {
        peer->mutable_ssh_console()->set_ssh_key(announced->second);
      } else if (const auto sent = sshKeys_.find(d.key); sent != sshKeys_.end()) {
        peer->mutable_ssh_console()->set_ssh_key(sent->second);
      }
    }
    peers.push_back({d.key, d.address, d.dnsName});
  }
  // Protobuf cannot tell an empty repeated field from one that was not sent, so an empty peer list
  // is stated outright. It is worked out before the policy gets the snapshot.
  snap->set_no_other_devices(snap->reachable_devices().empty());
  policy_.Apply(self, peers, *snap);
  // The policy takes the device apart from its peers, while DNS settings and routes get one list
  // with the device itself first.
  std::vector<PolicyDevice> named = peers;
  named.insert(named.begin(), self);
  if (dns_) {
    // A failure here or in the routes is printed, and the map still goes out.
    if (auto r = AddDNSSettings(*dns_, named, *snap); !r) fmt::print(stderr, "DNS settings: {}\n", r.error().Message());
  }
  if (auto r = AddNetworkRoutes(routes_, named, *snap); !r) fmt::print(stderr, "routes: {}\n", r.error().Message());
  return u;
}

std::vector<std::string> ControlServer::ApprovalNotes() const {
  std::lock_guard l(mu_);
  return notes_;
}

// More than n open streams count as well; false means the limit passed first.
bool ControlServer::AwaitOpenStreams(int n, std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] { return static_cast<int>(streams_.size()) >= n; });
}

// Records the call, then holds it, fails it or, with an empty result, lets the handler go on. It
// takes mu_ itself, so the caller must not hold it.
std::optional<RpcStatus> ControlServer::takeFailure(const std::string& method, const grpc::ServerContext* ctx) {
  CallRecord rec;
  rec.method = method;
  for (const auto& [k, v] : ctx->client_metadata())
    rec.metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  std::unique_lock l(mu_);
  calls_.push_back(std::move(rec));
  // Stalls come before failures: a held call ends as cancelled and leaves the method's queued
  // failures for later calls.
  if (auto st = stalls_.find(method); st != stalls_.end() && st->second > 0) {
    --st->second;
    // Raised while the call is held, so StalledCalls shows that it has arrived; the wait below
    // releases mu_ for that reader.
    ++stalled_;
    // The synchronous server tells a cancelled call only when asked.
    while (!stopping_ && !ctx->IsCancelled()) cv_.wait_for(l, 5ms);
    --stalled_;
    return RpcStatus{RpcCode::Canceled, "the call was held until it ended", ""};
  }
  auto it = failures_.find(method);
  if (it == failures_.end() || it->second.empty()) return std::nullopt;
  // Bound by reference, so the countdown changes the queued entry. The status is copied out first
  // because the erase destroys that entry.
  auto& [status, times] = it->second.front();
  RpcStatus out = status;
  if (--times <= 0) it->second.erase(it->second.begin());
  return out;
}

// Updates are sealed with mu_ held, so corruptNext_ is only read then.
pb::SealedEnvelope ControlServer::seal(const google::protobuf::Message& msg, const cryptobox::Key& device) {
  pb::SealedEnvelope env;
  env.set_sender_key(cryptobox::KeyToBase64(publicKey_));
  auto sealed = cryptobox::EncryptMessage(device, privateKey_, msg);
  // A failed encryption yields an envelope with empty ciphertext; the caller is not told.
  env.set_ciphertext(sealed ? *sealed : std::string());
  // The type is tested first: other answers are sealed without mu_, and the short circuit keeps
  // them from reading corruptNext_.
  if (msg.GetDescriptor() == pb::DeviceStateUpdate::descriptor() && corruptNext_) {
    corruptNext_ = false;
    std::string c = env.ciphertext();
    // Changes the first byte behind the nonce, so the envelope keeps its sender key and length and
    // only its sealed content is damaged.
    if (c.size() > cryptobox::kNonceSize) c[cryptobox::kNonceSize] ^= 0x5a;
    env.set_ciphertext(c);
  }
  return env;
}

}  // namespace vl::controlserver
