/*
 * Accepts Open streams and Deliver calls over gRPC callbacks and passes each envelope to the
 * stream registered under its recipient key, recording what arrived. Service handles the calls:
 * admit registers a stream, deliver routes a single envelope. Stream owns one connection and feeds
 * what it reads back into the server's route and record. The server's mutex guards the registry,
 * call log and injected failures, while each Stream has its own for its write queue. The server's
 * mutex is released before a Stream method that locks is called, because ending or writing can
 * come back through forget.
 */
#include "testing/rendezvousserver/rendezvousserver.h"

#include <grpcpp/server.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <deque>

#include "platform/core/netaddr.h"
#include "platform/cryptobox/cryptobox.h"
#include "platform/grpcstatus/grpcstatus.h"
#include "testing/grpcserve/grpcserve.h"
#include "rendezvous.grpc.pb.h"

namespace vl::rendezvousserver {

using namespace std::chrono_literals;

namespace {

// gRPC metadata keys have to be lowercase, so these must stay that way to match.
constexpr char kPeerIDKey[] = "x-veltrana-peer-id";
constexpr char kTokenKey[] = "veltrana-signal-token";
constexpr char kRegisteredKey[] = "x-veltrana-peer-registered";
constexpr char kProbeRecipient[] = "dummy";

// Returns the values sent under `key`, or an empty vector when there are none. gRPC's string
// references are not null-terminated, hence the copy by pointer and size.
std::vector<std::string> MetadataValues(const grpc::CallbackServerContext& ctx, const char* key) {
  std::vector<std::string> out;
  auto [it, end] = ctx.client_metadata().equal_range(key);
  for (; it != end; ++it) out.emplace_back(it->second.data(), it->second.size());
  return out;
}

}  // namespace

// One Open stream, driven by the RPC library's callbacks. Writes go out one
// at a time from a queue; Finish waits for a write in flight. Reactions may
// run on the thread that starts an operation, so no lock is held while one
// is started. The object lives until OnDone (it holds itself until then).
class RendezvousServer::Stream final : public grpc::ServerBidiReactor<pb::SealedEnvelope, pb::SealedEnvelope> {
 public:
  Stream(RendezvousServer& s, std::string peerID, std::vector<std::string> tokens)
      : s_(s), peerID_(std::move(peerID)), tokens_(std::move(tokens)) {}

  // Starts the stream, or ends it at once with `refusal`.
  void Begin(std::shared_ptr<Stream> self, const grpc::Status& refusal) {
    // Set before anything starts, since OnDone releases this reference and may follow a refusal
    // quickly.
    self_ = std::move(self);
    if (!refusal.ok()) {
      End(refusal);
      return;
    }
    StartSendInitialMetadata();
    StartRead(&in_);
  }

  void Push(const pb::SealedEnvelope& env) {
    {
      std::lock_guard l(mu_);
      // The first decision to end wins: later envelopes are dropped here.
      if (finished_ || pendingFinish_) return;
      queue_.push_back(env);
      if (writing_) return;
      writing_ = true;
      // out_ must stay unchanged until OnWriteDone, so only the caller that turned writing_ on may
      // fill it. With three quick pushes the first goes out and the other two wait in queue_, each
      // started by the completion before it.
      out_ = std::move(queue_.front());
      queue_.pop_front();
    }
    // Outside the lock, because OnWriteDone may run on this very thread and takes mu_ itself.
    StartWrite(&out_);
  }

  // Ends the stream with `st` once the write in flight (if any) is done.
  void End(const grpc::Status& st) {
    {
      std::lock_guard l(mu_);
      if (finished_ || pendingFinish_) return;
      if (writing_) {
        // OnWriteDone picks this status up and calls Finish. Envelopes still queued by then are
        // not sent.
        pendingFinish_ = st;
        return;
      }
      finished_ = true;
    }
    Finish(st);
  }

  const std::string& PeerID() const { return peerID_; }

  void OnReadDone(bool ok) override {
    // A failed read means the client has finished writing or the call is broken, so no further
    // read is started.
    if (!ok) {
      End(grpc::Status::OK);
      return;
    }
    CallRecord rec{"stream", peerID_, tokens_, in_, false};
    // Routing comes before recording, so a test woken by AwaitCalls("stream", ...) finds the
    // outcome already filled in.
    rec.routed = s_.route(in_);
    s_.record(std::move(rec));
    // The next read reuses in_, so it starts only after the envelope has been copied into the
    // record and routed.
    StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    std::optional<grpc::Status> finish;
    bool next = false;
    {
      std::lock_guard l(mu_);
      writing_ = false;
      if (!ok) {
        queue_.clear();
        // After a failed write nothing more can be sent. A status left by End takes precedence
        // over CANCELLED.
        if (!finished_) finish = pendingFinish_.value_or(grpc::Status::CANCELLED);
      } else if (pendingFinish_) {
        finish = *pendingFinish_;
      } else if (!queue_.empty() && !finished_) {
        writing_ = next = true;
        out_ = std::move(queue_.front());
        queue_.pop_front();
      }
      // Set under the lock, so a concurrent End or Push sees it and Finish is called once.
      if (finish) finished_ = true;
    }
    if (finish) {
      Finish(*finish);
    } else if (next) {
      StartWrite(&out_);
    }
  }

  void OnDone() override {
    // Moving self_ out breaks the self-reference, while the local pointer keeps the object alive
    // until forget has returned.
    std::shared_ptr<Stream> self = std::move(self_);
    s_.forget(self);
  }

 private:
  RendezvousServer& s_;
  const std::string peerID_;
  const std::vector<std::string> tokens_;
  pb::SealedEnvelope in_;

  std::mutex mu_;
  std::deque<pb::SealedEnvelope> queue_;
  pb::SealedEnvelope out_;  // the write in flight
  bool writing_ = false;
  std::optional<grpc::Status> pendingFinish_;
  bool finished_ = false;
  std::shared_ptr<Stream> self_;
};

class RendezvousServer::Service final : public pb::RendezvousService::CallbackService {
 public:
  explicit Service(RendezvousServer& s) : s_(s) {}

  grpc::ServerUnaryReactor* Deliver(grpc::CallbackServerContext* ctx, const pb::SealedEnvelope* req,
                                    pb::SealedEnvelope*) override {
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(deliver(*ctx, *req));
    return reactor;
  }

  grpc::ServerBidiReactor<pb::SealedEnvelope, pb::SealedEnvelope>* Open(grpc::CallbackServerContext* ctx) override {
    const auto ids = MetadataValues(*ctx, kPeerIDKey);
    auto stream =
        std::make_shared<Stream>(s_, ids.empty() ? std::string() : ids.front(), MetadataValues(*ctx, kTokenKey));
    // Recorded before admission, so refused streams show up in Calls too. An "Open" record
    // therefore does not mean the device is registered; AwaitConnected tells that.
    s_.record(CallRecord{"Open", stream->PeerID(), MetadataValues(*ctx, kTokenKey), {}, false});
    // admit runs first, as an argument, so its header is in the context before Begin sends the
    // initial metadata.
    stream->Begin(stream, admit(*ctx, stream));
    return stream.get();
  }

 private:
  grpc::Status deliver(const grpc::CallbackServerContext& ctx, const pb::SealedEnvelope& env) {
    CallRecord rec{"Deliver", "", MetadataValues(ctx, kTokenKey), env, false};
    // Checked before the probe, so an injected failure also hits a Deliver addressed to "dummy".
    if (auto f = s_.takeFailure("Deliver")) {
      s_.record(std::move(rec));
      return grpcstatus::ToGrpc(Error::Rpc(*f));
    }
    if (env.recipient_key() == kProbeRecipient) {
      s_.record(std::move(rec));
      return grpc::Status::OK;
    }
    rec.routed = s_.route(env);
    // Copied out because rec is moved from on the next line.
    const bool routed = rec.routed;
    s_.record(std::move(rec));
    if (!routed) return grpc::Status(grpc::StatusCode::NOT_FOUND, "the recipient is not connected");
    return grpc::Status::OK;
  }

  // Registers the stream's device, or says why not.
  grpc::Status admit(grpc::CallbackServerContext& ctx, const std::shared_ptr<Stream>& stream) {
    if (auto f = s_.takeFailure("Open")) return grpcstatus::ToGrpc(Error::Rpc(*f));
    if (!cryptobox::ParseKey(stream->PeerID())) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "x-veltrana-peer-id must name a device key");
    }
    std::lock_guard l(s_.mu_);
    // Checked under the same lock as the insertion below: a stream is either in live_ when Stop
    // copies it, or refused here.
    if (s_.stopping_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the rendezvous server is shutting down");
    s_.live_.insert(stream);
    if (s_.sendHeader_) {
      ctx.AddInitialMetadata(kRegisteredKey, "true");
      // Replaces an earlier stream of the same device. The older one stays open in live_ but gets
      // no more envelopes.
      s_.registered_[stream->PeerID()] = stream;
    }
    s_.cv_.notify_all();
    return grpc::Status::OK;
  }

  RendezvousServer& s_;
};

RendezvousServer::RendezvousServer(Options opts) : opts_(std::move(opts)) {
  service_ = std::make_unique<Service>(*this);
}

RendezvousServer::~RendezvousServer() {
  Stop();
}

Result<void> RendezvousServer::Start() {
  {
    std::lock_guard l(mu_);
    // Cleared before serving begins, or admit would turn away the first streams after a restart.
    stopping_ = false;
  }
  // port_ is 0 before the first successful start and afterwards the port then in use.
  auto started = testing::StartServer("the rendezvous server", {opts_.listen, opts_.certPEM, opts_.keyPEM}, port_, service_.get());
  if (!started) return Fail(started.error());
  std::lock_guard l(mu_);
  server_ = std::move(started->server);
  port_ = started->port;
  return {};
}

void RendezvousServer::Stop() {
  std::unique_ptr<grpc::Server> server;
  std::set<std::shared_ptr<Stream>> live;
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    server = std::move(server_);
    // Copied rather than walked in place: ending a stream leads to forget, which locks mu_ and
    // erases from live_.
    live = live_;
  }
  for (const auto& st : live) {
    st->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the rendezvous server is shutting down"));
  }
  if (server) {
    // Calls still open after two seconds are cancelled. A repeated Stop finds server_ empty and
    // skips this.
    server->Shutdown(std::chrono::system_clock::now() + 2s);
    server->Wait();
  }
}

int RendezvousServer::Port() const {
  std::lock_guard l(mu_);
  return port_;
}

std::string RendezvousServer::Address() const {
  auto hp = SplitHostPort(opts_.listen);
  // Uses the port actually bound, not the requested one, which may be 0.
  return JoinHostPort(hp ? hp->host : "127.0.0.1", std::to_string(Port()));
}

void RendezvousServer::SetRegistrationHeader(bool send) {
  std::lock_guard l(mu_);
  sendHeader_ = send;
}

void RendezvousServer::FailNext(const std::string& method, RpcStatus status, int times) {
  std::lock_guard l(mu_);
  failures_[method].emplace_back(std::move(status), times);
}

std::vector<CallRecord> RendezvousServer::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

std::vector<CallRecord> RendezvousServer::Calls(const std::string& method) const {
  std::lock_guard l(mu_);
  std::vector<CallRecord> out;
  for (const auto& c : calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

bool RendezvousServer::IsConnected(const std::string& deviceKey) const {
  std::lock_guard l(mu_);
  return registered_.count(deviceKey) > 0;
}

bool RendezvousServer::AwaitConnected(const std::string& deviceKey, std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  // The condition is tested before waiting, so a device already registered returns at once. mu_ is
  // released during the wait, which lets admit make progress.
  return cv_.wait_for(l, limit, [&] { return registered_.count(deviceKey) > 0; });
}

bool RendezvousServer::AwaitCalls(const std::string& method, size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] {
    size_t count = 0;
    for (const auto& c : calls_) count += c.method == method ? 1 : 0;
    return count >= n;
  });
}

std::optional<RpcStatus> RendezvousServer::takeFailure(const std::string& method) {
  std::lock_guard l(mu_);
  auto it = failures_.find(method);
  if (it == failures_.end() || it->second.empty()) return std::nullopt;
  auto& [status, times] = it->second.front();
  // Copied before the erase below destroys the entry it refers to. With times = 2, the first call
  // leaves 1 and the second reaches 0 and removes the entry, exposing the next queued failure.
  RpcStatus out = status;
  if (--times <= 0) it->second.erase(it->second.begin());
  return out;
}

bool RendezvousServer::route(const pb::SealedEnvelope& env) {
  std::shared_ptr<Stream> target;
  {
    std::lock_guard l(mu_);
    auto it = registered_.find(env.recipient_key());
    if (it == registered_.end()) return false;
    // The shared pointer keeps the stream alive after the lock is dropped, even if forget removes
    // it meanwhile.
    target = it->second;
  }
  target->Push(env);
  return true;
}

void RendezvousServer::record(CallRecord rec) {
  std::lock_guard l(mu_);
  calls_.push_back(std::move(rec));
  cv_.notify_all();
}

void RendezvousServer::forget(const std::shared_ptr<Stream>& stream) {
  if (!stream) return;
  std::lock_guard l(mu_);
  live_.erase(stream);
  auto it = registered_.find(stream->PeerID());
  // Only the stream's own entry goes. If a device reconnected, the key already points to the newer
  // stream, and the late end of the old one must not unregister it.
  if (it != registered_.end() && it->second == stream) registered_.erase(it);
  cv_.notify_all();
}

}  // namespace vl::rendezvousserver
