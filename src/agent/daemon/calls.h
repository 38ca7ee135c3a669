// The gRPC side of the agent service's unary calls (the service's sources
// only): a call answered at once in its handler, and one answered later from
// a completion, which holds no thread meanwhile.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <functional>
#include <utility>

#include "agent/daemon/daemon.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/grpcstatus/grpcstatus.h"

namespace vl::daemon {

// The call's context: ends at the call's deadline.
Context callContext(const grpc::ServerContextBase& sc);
// The caller's metadata (the transport's own keys left out).
Metadata callMetadata(const grpc::ServerContextBase& sc);

// A unary call answered later: the call's context ends when the caller
// hangs up (or at its deadline), and Answer may come from any thread, once.
// It deletes itself once gRPC is done with it.
class PendingCall final : public grpc::ServerUnaryReactor {
 public:
  explicit PendingCall(const grpc::ServerContextBase& sc) : PendingCall(Context::WithCancel(callContext(sc))) {}
  const Context& ctx() const { return ctx_; }
  void Answer(const grpc::Status& st) {
    cancel_();
    Finish(st);
  }
  void Answer(const Result<void>& r) { Answer(r ? grpc::Status::OK : grpcstatus::ToGrpc(r.error())); }
  // Fills the response (kept by gRPC until the call is done) on success.
  template <typename Resp>
  void Answer(Result<Resp> r, Resp* resp) {
    if (!r) return Answer(grpcstatus::ToGrpc(r.error()));
    *resp = std::move(*r);
    Answer(grpc::Status::OK);
  }
  void OnCancel() override { cancel_(); }
  void OnDone() override { delete this; }

 private:
  explicit PendingCall(Context::WithCancelResult c) : ctx_(std::move(c.ctx)), cancel_(std::move(c.cancel)) {}
  Context ctx_;
  CancelFunc cancel_;
};

// Answers a unary call in its handler.
inline grpc::ServerUnaryReactor* AnswerNow(grpc::CallbackServerContext* sc, const grpc::Status& st) {
  grpc::ServerUnaryReactor* reactor = sc->DefaultReactor();
  reactor->Finish(st);
  return reactor;
}
inline grpc::ServerUnaryReactor* AnswerNow(grpc::CallbackServerContext* sc, const Result<void>& r) {
  return AnswerNow(sc, r ? grpc::Status::OK : grpcstatus::ToGrpc(r.error()));
}
template <typename Resp>
grpc::ServerUnaryReactor* AnswerNow(grpc::CallbackServerContext* sc, Result<Resp> r, Resp* resp) {
  if (!r) return AnswerNow(sc, grpcstatus::ToGrpc(r.error()));
  *resp = std::move(*r);
  return AnswerNow(sc, grpc::Status::OK);
}

}  // namespace vl::daemon
