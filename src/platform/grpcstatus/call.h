// One unary call of a generated gRPC client, bounded by a Context: the
// context's deadline on the call, the call cancelled when the context ends
// first (an interrupt), a failed status as an error value.
#pragma once

#include <grpcpp/client_context.h>

#include <chrono>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/grpcstatus/grpcstatus.h"

namespace vl::grpcstatus {

// Puts the context's deadline, if it has one, on the call.
inline void SetDeadline(grpc::ClientContext& cc, const Context& ctx) {
  if (auto d = ctx.Deadline()) {
    const auto left = *d - SystemClock::Get().Now();
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::milliseconds>(left));
  }
}

// CallUnary(ctx, &Client::Info, stub, request) -> Result<InfoResponse>.
template <typename Stub, typename Req, typename Resp>
Result<Resp> CallUnary(const Context& ctx, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                       Stub& stub, const Req& req) {
  grpc::ClientContext cc;
  SetDeadline(cc, ctx);
  // Runs at once when the context has ended already; a call cancelled
  // before it starts ends as soon as it starts.
  DoneRegistration reg = ctx.OnDone([&cc] { cc.TryCancel(); });
  Resp resp;
  grpc::Status st = (stub.*method)(&cc, req, &resp);
  reg.Release();
  if (!st.ok()) return Fail(ErrorOf(st));
  return resp;
}

}  // namespace vl::grpcstatus
