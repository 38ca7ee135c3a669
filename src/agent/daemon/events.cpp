// The event operations: a live stream of new agent events per caller, and
// the recorder's history of recent ones.
#include <grpcpp/server_context.h>

#include "agent/daemon/calls.h"
#include "agent/daemon/server.h"
#include "agent/peerstatus/peerstatus.h"
#include "platform/logging/logging.h"

namespace vl::daemon {

namespace {

// One watcher: the recorder's subscription (its bounded queue drops and
// counts what a slow watcher cannot take) drained on the watcher's strand,
// one event in flight at a time.
class Watch final : public Server::EventWatch, public std::enable_shared_from_this<Watch> {
 public:
  Watch(peerstatus::Status& recorder, Server::EventSink sink) : recorder_(recorder), sink_(std::move(sink)) {}
  ~Watch() override { Close(); }

  // Subscribes; every event published after this returns is pushed.
  void Begin() {
    sub_ = recorder_.SubscribeToEvents();
    {
      std::lock_guard l(subMu_);
      live_ = sub_;
    }
    std::weak_ptr<Watch> weak = weak_from_this();
    sub_->Events().OnArrival([weak] {
      if (auto self = weak.lock()) self->strand_.Post([weak] {
          if (auto w = weak.lock()) w->pump();
        });
    });
    logging::Debug("event stream opened by a client");
  }

  void Sent(bool ok) override {
    std::weak_ptr<Watch> weak = weak_from_this();
    strand_.Post([weak, ok] {
      auto w = weak.lock();
      if (!w) return;
      w->inFlight_ = false;
      if (!ok) {
        logging::Warn("could not deliver an event to {}: {}", "the watcher", "the stream is closed");
        w->end();
        return;
      }
      w->pump();
    });
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    strand_.Close();
    unsubscribe();
  }

  uint64_t Dropped() const override { return sub_ ? sub_->Events().Dropped() : 0; }

 private:
  void pump() {
    if (closed_.load() || inFlight_) return;
    auto& q = sub_->Events();
    std::optional<peerstatus::Event> ev = q.TryReceive();
    if (!ev) {
      if (q.Closed()) end();
      return;
    }
    inFlight_ = true;
    sink_.send(**ev);
  }
  // Ends on the watch's own account (strand only).
  void end() {
    if (closed_.exchange(true)) return;
    unsubscribe();
    if (sink_.ended) sink_.ended();
  }
  void unsubscribe() {
    std::shared_ptr<peerstatus::EventSubscription> sub;
    {
      std::lock_guard l(subMu_);
      sub.swap(live_);
    }
    if (!sub) return;
    sub->Events().OnArrival({});
    recorder_.UnsubscribeFromEvents(sub);
    logging::Debug("event stream closed by the client");
  }

  peerstatus::Status& recorder_;
  Server::EventSink sink_;
  std::shared_ptr<peerstatus::EventSubscription> sub_;  // set by Begin, kept for the counts
  std::mutex subMu_;
  std::shared_ptr<peerstatus::EventSubscription> live_;  // until unsubscribed (subMu_)
  std::atomic<bool> closed_{false};
  bool inFlight_ = false;  // strand only
  Strand strand_;
};

}  // namespace

std::shared_ptr<Server::EventWatch> Server::WatchEventsAsync(EventSink sink) {
  auto w = std::make_shared<Watch>(*d_.statusRecorder, std::move(sink));
  w->Begin();
  return w;
}

pb::ListEventsResponse Server::DoListEvents() {
  pb::ListEventsResponse resp;
  for (const auto& e : d_.statusRecorder->GetEventHistory()) *resp.add_history() = *e;
  return resp;
}

namespace {

// The stream of one WatchEvents call. It finishes when the caller hangs up
// or the watch ends, after the write in flight (if any) is done.
class EventStream final : public grpc::ServerWriteReactor<pb::AgentEvent> {
 public:
  explicit EventStream(Server& server) {
    watch_ = server.WatchEventsAsync({
        [this](const pb::AgentEvent& ev) { write(ev); },
        [this] { finishSoon(); },
    });
    // The caller learns from the stream's headers that it is subscribed.
    StartSendInitialMetadata();
  }

  void OnWriteDone(bool ok) override {
    bool finish = false;
    {
      std::lock_guard l(mu_);
      writing_ = false;
      finish = finishing_;
    }
    if (finish) return finishOnce();
    watch_->Sent(ok);
  }
  void OnCancel() override {
    watch_->Close();
    finishSoon();
  }
  void OnDone() override {
    watch_->Close();
    delete this;
  }

 private:
  void write(const pb::AgentEvent& ev) {
    {
      std::lock_guard l(mu_);
      if (finishing_) return;
      writing_ = true;
      current_ = ev;
    }
    StartWrite(&current_);
  }
  void finishSoon() {
    bool now = false;
    {
      std::lock_guard l(mu_);
      if (finishing_) return;
      finishing_ = true;
      now = !writing_;
    }
    if (now) finishOnce();
  }
  void finishOnce() {
    {
      std::lock_guard l(mu_);
      if (finished_) return;
      finished_ = true;
    }
    Finish(grpc::Status::OK);
  }

  std::shared_ptr<Server::EventWatch> watch_;
  std::mutex mu_;
  bool writing_ = false, finishing_ = false, finished_ = false;
  pb::AgentEvent current_;  // the write in flight
};

}  // namespace

grpc::ServerWriteReactor<pb::AgentEvent>* Server::WatchEvents(grpc::CallbackServerContext*,
                                                              const pb::WatchEventsRequest*) {
  return new EventStream(*this);
}

grpc::ServerUnaryReactor* Server::ListEvents(grpc::CallbackServerContext* sc, const pb::ListEventsRequest*, pb::ListEventsResponse* resp) {
  *resp = DoListEvents();
  return AnswerNow(sc, grpc::Status::OK);
}

}  // namespace vl::daemon
