#include "agent/flowlog/client.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>

#include <fmt/format.h>

#include <condition_variable>
#include <set>

#include "flowlog.grpc.pb.h"
#include "platform/core/netaddr.h"
#include "platform/core/text.h"
#include "platform/grpcstatus/grpcstatus.h"
#include "platform/logging/logging.h"

namespace vl::flowlog {

namespace {

constexpr char kHealthCheckConfig[] = R"({"healthCheckConfig":{"serviceName":""}})";

struct ParsedURL {
  std::string scheme;
  std::string host;
  std::string port;
};

// scheme "://" host ":" port, with an optional path after it.
Result<ParsedURL> parseURL(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return Fail(fmt::format("{} has no scheme", Quote(url)));
  ParsedURL out;
  out.scheme = std::string(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return Fail(fmt::format("{} carries user information", Quote(url)));
  auto hp = SplitHostPort(rest);
  if (!hp) return Fail(hp.error());
  if (hp->host.empty() || hp->port.empty()) return Fail(fmt::format("{} needs a host and a port", Quote(url)));
  out.host = hp->host;
  out.port = hp->port;
  return out;
}

Error rpcError(const grpc::Status& st) {
  return grpcstatus::ErrorOf(st);
}

}  // namespace

bool PlaintextAllowed(std::string_view host) {
  if (host == "localhost") return true;
  auto ip = IPAddr::Parse(host);
  return ip && ip->IsLoopback();
}

Result<CollectorTarget> ParseCollectorURL(std::string_view url) {
  auto u = parseURL(url);
  if (!u) return Fail(Wrap("parsing url", u.error()));
  const bool tls = u->scheme == "https";
  if (!tls && !PlaintextAllowed(u->host)) {
    // Every call carries the bearer token: never in the clear over a network.
    Error err(fmt::format("plaintext to the flow collector {} is refused: its token would travel in the clear",
                          Quote(u->host)));
    logging::Error("flowlog: {}", err);
    return Fail(Wrap("could not create the flow collector client", err));
  }
  return CollectorTarget{JoinHostPort(u->host, u->port), tls};
}

// One Submit call. Every completion of the library is posted to the strand,
// which starts the next operation: no thread waits on the collector, and
// the strand starts one read and one write at a time. A hold keeps the call
// from ending while the strand may still start an operation; release() lets
// it go, after which nothing starts. The call owns itself until the library
// is done with it; the strand is held as long.
//
// Opening: the initiator message is written and the response header read
// together; `opened` (or `refused`) comes once both are done, so the first
// report never overtakes the initiator.
class GRPCClient::Call final : public grpc::ClientBidiReactor<pb::FlowReport, pb::FlowReceipt>,
                               public GRPCClient::Stream {
 public:
  struct Events {
    std::function<void()> opened;
    std::function<void()> refused;  // no entry in the header, or no header: done() says why
    std::function<void(const pb::FlowReceipt&)> read;
    std::function<void(bool ok)> written;
    std::function<void(bool ok)> writesDone;
    std::function<void(const grpc::Status&)> done;
  };

  static std::shared_ptr<Call> Start(const std::shared_ptr<grpc::Channel>& channel, const std::string& authorization,
                                     std::shared_ptr<Executor> strand, Events events) {
    auto c = std::shared_ptr<Call>(new Call(channel, std::move(strand), std::move(events)));
    c->self_ = c;
    c->cc_.AddMetadata("authorization", authorization);
    c->cc_.set_wait_for_ready(true);
    c->stub_->async()->Submit(&c->cc_, c.get());
    c->out_.set_initiated_locally(true);
    c->StartWrite(&c->out_);
    c->AddHold();
    c->StartCall();
    return c;
  }

  // Any thread: ends the call when `ctx` ends.
  void CancelWith(const Context& ctx) {
    grpc::ClientContext* cc = &cc_;
    cancelLink_ = ctx.OnDone([cc] { cc->TryCancel(); });
  }

  // --- strand only ---
  bool Write(const pb::FlowReport& report) override {
    if (released_ || !opened_) return false;
    out_ = report;
    StartWrite(&out_);
    return true;
  }
  bool WritesDone() {
    if (released_) return false;
    StartWritesDone();
    return true;
  }
  void Cancel() override {
    cancelled_ = true;
    cc_.TryCancel();
    release();
  }
  // Lets the call end once its operations are done.
  void release() {
    if (released_) return;
    released_ = true;
    RemoveHold();
  }
  bool InitiatorSent() const { return initiatorSent_; }
  bool Cancelled() const { return cancelled_; }

  // --- the library's completions ---
  void OnReadInitialMetadataDone(bool) override {
    post(self_, [](Call& c) {
      c.headerIn_ = true;
      c.maybeOpened();
    });
  }
  void OnReadDone(bool ok) override {
    if (!ok) {
      post(self_, [](Call& c) { c.release(); });
      return;
    }
    post(self_, [msg = std::move(in_)](Call& c) {
      if (msg.initiated_locally()) {
        logging::Trace("flowlog: collector sent its initiator message");
      } else {
        c.events_.read(msg);
      }
      c.read();
    });
  }
  void OnWriteDone(bool ok) override {
    post(self_, [ok](Call& c) {
      if (!c.initiatorDone_) {
        c.initiatorDone_ = true;
        c.initiatorSent_ = ok;
        c.maybeOpened();
        return;
      }
      c.events_.written(ok);
    });
  }
  void OnWritesDoneDone(bool ok) override {
    post(self_, [ok](Call& c) { c.events_.writesDone(ok); });
  }
  void OnDone(const grpc::Status& st) override {
    std::shared_ptr<Call> self = std::move(self_);
    post(self, [st](Call& c) {
      c.cancelLink_.Release();
      Events events = std::move(c.events_);
      c.events_ = {};
      events.done(st);
    });
    // The call's end may be the channel's (its stub holds it), which must
    // not come on the library's own thread: the channel's end shuts down
    // the queue this thread serves. The last holder lets go on the pool.
    WorkerPool::Shared().Post([self = std::move(self)] {});
  }

 private:
  Call(const std::shared_ptr<grpc::Channel>& channel, std::shared_ptr<Executor> strand, Events events)
      : stub_(pb::FlowLogService::NewStub(channel)), strand_(std::move(strand)), events_(std::move(events)) {}

  template <typename F>
  void post(std::shared_ptr<Call> self, F&& fn) {
    strand_->Post([self = std::move(self), fn = std::forward<F>(fn)]() mutable { fn(*self); });
  }

  void maybeOpened() {
    if (!headerIn_ || !initiatorDone_ || released_) return;
    if (!initiatorSent_) logging::Info("flowlog: initiator message not sent, continuing anyway: the stream is closed");
    if (cc_.GetServerInitialMetadata().empty()) {
      // Either the call failed before a header came, or the collector sent
      // an empty one: the call's status tells them apart.
      cc_.TryCancel();
      release();
      events_.refused();
      return;
    }
    opened_ = true;
    events_.opened();
    read();
  }
  void read() {
    if (!released_) StartRead(&in_);
  }

  // The stub holds the channel: it goes after the call's context.
  std::unique_ptr<pb::FlowLogService::Stub> stub_;
  grpc::ClientContext cc_;
  const std::shared_ptr<Executor> strand_;
  std::shared_ptr<Call> self_;  // until the library is done with the call
  DoneRegistration cancelLink_;
  pb::FlowReceipt in_;
  // Strand only.
  Events events_;
  pb::FlowReport out_;
  bool headerIn_ = false;
  bool initiatorDone_ = false;
  bool initiatorSent_ = false;
  bool opened_ = false;
  bool released_ = false;
  bool cancelled_ = false;
};

namespace {

// Why a call that was refused at its header is over.
Error headerError(const std::optional<Error>& ctxErr, const grpc::Status& st) {
  if (ctxErr) {
    logging::Error("flowlog: no header from collector: {}", *ctxErr);
    return Wrap("check header", Wrap("wait for header", *ctxErr));
  }
  if (!st.ok() && st.error_code() != grpc::StatusCode::CANCELLED) {
    Error err = rpcError(st);
    logging::Error("flowlog: no header from collector: {}", err);
    return Wrap("check header", Wrap("wait for header", err));
  }
  logging::Error("flowlog: collector header is empty");
  return Wrap("check header", Error("should have headers"));
}

}  // namespace

Result<std::unique_ptr<GRPCClient>> GRPCClient::New(std::string_view url, std::string_view tokenPayload,
                                                    std::string_view tokenSignature, Duration interval,
                                                    const ClientTimings& timings) {
  auto target = ParseCollectorURL(url);
  if (!target) return Fail(target.error());
  grpcdial::ChannelOptions opts;
  opts.idleTimeout = 2 * interval;
  opts.serviceConfigJSON = kHealthCheckConfig;
  auto conn = grpcdial::OpenConnection(target->address, target->tls, opts, timings.dial);
  if (!conn) return Fail(Wrap("could not create the flow collector client", conn.error()));
  std::string auth = fmt::format("Bearer {}.{}", tokenSignature, tokenPayload);
  return std::unique_ptr<GRPCClient>(new GRPCClient(std::move(*conn), std::move(auth)));
}

GRPCClient::GRPCClient(std::unique_ptr<grpcdial::Connection> conn, std::string authorization)
    : authorization_(std::move(authorization)), conn_(std::move(conn)) {}

GRPCClient::~GRPCClient() {
  (void)Close();
}

Result<std::shared_ptr<GRPCClient::Stream>> GRPCClient::Open(std::shared_ptr<Executor> strand, StreamEvents ev) {
  std::shared_ptr<grpc::Channel> channel;
  {
    std::lock_guard l(mu_);
    if (conn_) channel = conn_->Channel();
  }
  if (!channel) return Fail("the channel to the flow collector was shut down");
  // The call is held weakly here: it owns itself until the library is done.
  auto refused = std::make_shared<bool>(false);
  auto weak = std::make_shared<std::weak_ptr<Call>>();
  Call::Events events;
  events.opened = ev.opened;
  events.refused = [refused] { *refused = true; };
  events.read = ev.receipt;
  events.written = ev.written;
  events.writesDone = [](bool) {};
  events.done = [refused, weak, ended = ev.ended](const grpc::Status& st) {
    auto c = weak->lock();
    if (c && c->Cancelled()) {
      ended(Error::Wrapping(fmt::format("receive: {}", ErrCanceled), ErrCanceled));
      return;
    }
    if (*refused) {
      ended(headerError(std::nullopt, st));
      return;
    }
    grpc::Status end = st.ok() ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "the collector ended the stream") : st;
    ended(Wrap("receive from stream", rpcError(end)));
  };
  auto call = Call::Start(channel, authorization_, std::move(strand), std::move(events));
  *weak = call;
  return std::shared_ptr<Stream>(call);
}

// One batch on a stream of its own, driven from a strand of its own.
class GRPCClient::Delivery final {
 public:
  Delivery(const Context& parent, std::vector<pb::FlowReport> reports, std::function<void(DeliverResult)> done)
      : parent_(parent), reports_(std::move(reports)), done_(std::move(done)) {
    for (const auto& r : reports_) outstanding_.insert(r.report_id());
  }

  static void Run(const std::shared_ptr<Delivery>& d, const std::shared_ptr<grpc::Channel>& channel,
                  const std::string& authorization) {
    auto strand = std::make_shared<Strand>();
    // The events hold the delivery until the call is done; the call is held
    // by the delivery until then too, and let go at the end.
    Call::Events ev;
    ev.opened = [d] { d->opened(); };
    ev.refused = [d] { d->refused_ = true; };
    ev.read = [d](const pb::FlowReceipt& r) { d->receipt(r); };
    ev.written = [d](bool ok) { d->written(ok); };
    ev.writesDone = [d](bool ok) {
      if (!ok) d->sendErr_ = Error("the stream is closed");
    };
    ev.done = [d](const grpc::Status& st) { d->finished(st); };
    // Started on the strand: the call's first completion may come at once,
    // and its events use call_, which is then set.
    strand->Post([d, channel, authorization, strand, ev = std::move(ev)]() mutable {
      d->call_ = Call::Start(channel, authorization, strand, std::move(ev));
      d->call_->CancelWith(d->parent_);
    });
  }

 private:
  void opened() {
    if (outstanding_.empty()) {
      call_->Cancel();
      complete_ = true;
      return;
    }
    writeNext();
  }
  void writeNext() {
    if (next_ < reports_.size()) {
      if (!call_->Write(reports_[next_++])) sendErr_ = Error("the stream is closed");
      return;
    }
    if (!call_->WritesDone()) sendErr_ = Error("the stream is closed");
  }
  void written(bool ok) {
    if (!ok) {
      sendErr_ = Error("the stream is closed");
      return;
    }
    writeNext();
  }
  void receipt(const pb::FlowReceipt& r) {
    if (outstanding_.erase(r.report_id()) > 0) ++result_.acked;
    if (outstanding_.empty() && !complete_) {
      // Every report is acknowledged: the stream is not needed any more.
      complete_ = true;
      call_->Cancel();
    }
  }
  void finished(const grpc::Status& st) {
    const bool initiatorSent = call_->InitiatorSent();
    call_.reset();
    if (complete_) {
    } else if (!initiatorSent) {
      auto cause = parent_.Err();
      result_.err = Wrap("send the initiator message", cause ? *cause : rpcError(st));
    } else if (refused_) {
      result_.err = headerError(parent_.Err(), st);
    } else if (!st.ok()) {
      Error err = parent_.Err() ? Wrap(rpcError(st).Message(), *parent_.Err()) : rpcError(st);
      result_.err = Wrap("receive receipts", err);
    } else if (sendErr_) {
      result_.err = Wrap("send reports", *sendErr_);
    } else {
      result_.err = Error("the collector ended the stream before it acknowledged every report");
    }
    auto done = std::move(done_);
    done(std::move(result_));
  }

  const Context parent_;
  const std::vector<pb::FlowReport> reports_;
  std::function<void(DeliverResult)> done_;
  // Strand only.
  std::shared_ptr<Call> call_;
  std::set<std::string> outstanding_;
  size_t next_ = 0;
  bool refused_ = false;
  bool complete_ = false;
  std::optional<Error> sendErr_;
  DeliverResult result_;
};

void GRPCClient::Deliver(const Context& ctx, std::vector<pb::FlowReport> reports,
                         std::function<void(DeliverResult)> done) {
  std::shared_ptr<grpc::Channel> channel;
  {
    std::lock_guard l(mu_);
    if (conn_) channel = conn_->Channel();
  }
  if (!channel) {
    DeliverResult out;
    out.err = Wrap("create event stream", Error("the channel to the flow collector was shut down"));
    // Never inside this call: the caller may hold what `done` takes.
    auto strand = std::make_shared<Strand>();
    strand->Post([strand, done = std::move(done), out = std::move(out)]() mutable { done(std::move(out)); });
    return;
  }
  if (auto e = ctx.Err()) {
    DeliverResult out;
    out.err = Wrap("send the initiator message", *e);
    auto strand = std::make_shared<Strand>();
    strand->Post([strand, done = std::move(done), out = std::move(out)]() mutable { done(std::move(out)); });
    return;
  }
  auto d = std::make_shared<Delivery>(ctx, std::move(reports), std::move(done));
  Delivery::Run(d, channel, authorization_);
}

Result<void> GRPCClient::Close() {
  std::unique_ptr<grpcdial::Connection> conn;
  {
    std::lock_guard l(mu_);
    conn = std::move(conn_);
  }
  if (conn) conn->Close();
  return {};
}

}  // namespace vl::flowlog
