// The event operations: a live stream of new agent events per caller, and
// the recorder's history of recent ones.
#include <grpcpp/server_context.h>
#include <grpcpp/support/sync_stream.h>

#include "agent/daemon/server.h"
#include "agent/peerstatus/peerstatus.h"
#include "platform/grpcstatus/grpcstatus.h"
#include "platform/logging/logging.h"

namespace vl::daemon {

Context callContext(const grpc::ServerContext& sc);  // server.cpp

Result<void> Server::DoWatchEvents(const Context& ctx, const std::function<bool()>& callerGone,
                                   const std::function<Result<void>(const pb::AgentEvent&)>& send,
                                   const std::function<void()>& subscribed, Duration pollGap) {
  std::shared_ptr<peerstatus::EventSubscription> sub = d_.statusRecorder->SubscribeToEvents();
  struct Unsubscribe {
    peerstatus::Status& recorder;
    std::shared_ptr<peerstatus::EventSubscription>& sub;
    ~Unsubscribe() {
      recorder.UnsubscribeFromEvents(sub);
      logging::Debug("event stream closed by the client");
    }
  } unsubscribe{*d_.statusRecorder, sub};
  logging::Debug("event stream opened by a client");
  if (subscribed) subscribed();

  while (!ctx.Done() && !(callerGone && callerGone())) {
    // The caller's going away is only seen by asking, so each wait for an
    // event is bounded by the polling gap.
    auto [waitCtx, cancel] = Context::WithTimeout(ctx, clock_, pollGap);
    auto ev = sub->Events().Receive(waitCtx);
    cancel();
    if (!ev) {
      if (Is(ev.error(), ErrQueueClosed)) return {};
      continue;  // the gap passed or ctx ended; the loop condition decides
    }
    if (auto r = send(**ev); !r) {
      logging::Warn("could not deliver an event to {}: {}", "the watcher", r.error());
      return r;
    }
  }
  return {};
}

pb::ListEventsResponse Server::DoListEvents() {
  pb::ListEventsResponse resp;
  for (const auto& e : d_.statusRecorder->GetEventHistory()) *resp.add_history() = *e;
  return resp;
}

grpc::Status Server::WatchEvents(grpc::ServerContext* sc, const pb::WatchEventsRequest*,
                                 grpc::ServerWriter<pb::AgentEvent>* stream) {
  auto r = DoWatchEvents(
      callContext(*sc), [sc] { return sc->IsCancelled(); },
      [stream](const pb::AgentEvent& ev) -> Result<void> {
        if (!stream->Write(ev)) return Fail("the stream is closed");
        return {};
      },
      // The caller learns from the stream's headers that it is subscribed.
      [stream] { stream->SendInitialMetadata(); });
  if (!r) return grpcstatus::ToGrpc(r.error());
  return grpc::Status::OK;
}

grpc::Status Server::ListEvents(grpc::ServerContext*, const pb::ListEventsRequest*, pb::ListEventsResponse* resp) {
  *resp = DoListEvents();
  return grpc::Status::OK;
}

}  // namespace vl::daemon
