#include "agent/flowlog/client.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include <fmt/format.h>

#include <set>
#include <thread>

#include "flowlog.grpc.pb.h"
#include "platform/core/netaddr.h"
#include "platform/core/text.h"
#include "platform/core/thread.h"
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

// One Submit stream: its call context, the stream, a lock that keeps one
// writer at a time, and the link that cancels it with its owner's context.
// Held by shared_ptr, so Close cannot free it under a sender; the last
// holder finishes the call.
class GRPCClient::Stream {
 public:
  Stream(const std::shared_ptr<grpc::Channel>& channel, const std::string& authorization) {
    cc.AddMetadata("authorization", authorization);
    cc.set_wait_for_ready(true);
    stub = pb::FlowLogService::NewStub(channel);
    rw = stub->Submit(&cc);
  }
  ~Stream() {
    cancelLink.Release();
    cc.TryCancel();
    if (!finished) rw->Finish().ok();
  }

  bool Write(const pb::FlowReport& r) {
    std::lock_guard l(writeMu);
    return rw->Write(r);
  }
  bool WritesDone() {
    std::lock_guard l(writeMu);
    return rw->WritesDone();
  }
  // Cancels the call and collects its status. Only once no other task reads
  // or writes.
  grpc::Status Cancel() {
    if (!finished) cc.TryCancel();
    return Finish();
  }
  // The status of a call that is over (a read or write failed).
  grpc::Status Finish() {
    if (!finished) {
      finished = true;
      status = rw->Finish();
    }
    return status;
  }

  grpc::ClientContext cc;
  std::unique_ptr<pb::FlowLogService::Stub> stub;
  std::unique_ptr<grpc::ClientReaderWriter<pb::FlowReport, pb::FlowReceipt>> rw;
  std::mutex writeMu;
  DoneRegistration cancelLink;
  bool finished = false;
  grpc::Status status;
};

namespace {

// Waits for the collector's response header; it must have an entry.
template <typename S>
Result<void> requireHeader(const Context& ctx, S& s) {
  s.rw->WaitForInitialMetadata();
  if (!s.cc.GetServerInitialMetadata().empty()) return {};
  // Without entries: either the call failed before a header came, or the
  // collector sent an empty one. The call's status tells them apart.
  const grpc::Status st = s.Cancel();
  if (auto e = ctx.Err()) {
    logging::Error("flowlog: no header from collector: {}", *e);
    return Fail(Wrap("wait for header", *e));
  }
  if (!st.ok() && st.error_code() != grpc::StatusCode::CANCELLED) {
    Error err = rpcError(st);
    logging::Error("flowlog: no header from collector: {}", err);
    return Fail(Wrap("wait for header", err));
  }
  logging::Error("flowlog: collector header is empty");
  return Fail("should have headers");
}

pb::FlowReport initiator() {
  pb::FlowReport r;
  r.set_initiated_locally(true);
  return r;
}

}  // namespace

Result<std::unique_ptr<GRPCClient>> GRPCClient::New(std::string_view url, std::string_view tokenPayload,
                                                    std::string_view tokenSignature, Duration interval,
                                                    const ClientTimings& timings) {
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
  grpcdial::ChannelOptions opts;
  opts.idleTimeout = 2 * interval;
  opts.serviceConfigJSON = kHealthCheckConfig;
  auto conn = grpcdial::OpenConnection(JoinHostPort(u->host, u->port), tls, opts, timings.dial);
  if (!conn) return Fail(Wrap("could not create the flow collector client", conn.error()));
  std::string auth = fmt::format("Bearer {}.{}", tokenSignature, tokenPayload);
  return std::unique_ptr<GRPCClient>(new GRPCClient(std::move(*conn), std::move(auth), timings));
}

GRPCClient::GRPCClient(std::unique_ptr<grpcdial::Connection> conn, std::string authorization,
                       const ClientTimings& timings)
    : authorization_(std::move(authorization)), timings_(timings), conn_(std::move(conn)) {}

GRPCClient::~GRPCClient() {
  (void)Close();
}

Result<std::shared_ptr<GRPCClient::Stream>> GRPCClient::open(const Context& ctx) {
  std::shared_ptr<grpc::Channel> channel;
  {
    std::lock_guard l(mu_);
    if (conn_) channel = conn_->Channel();
  }
  if (!channel) return Fail("the channel to the flow collector was shut down");
  auto s = std::make_shared<Stream>(channel, authorization_);
  grpc::ClientContext* cc = &s->cc;
  s->cancelLink = ctx.OnDone([cc] { cc->TryCancel(); });
  return s;
}

Result<void> GRPCClient::Send(const pb::FlowReport& report) {
  std::shared_ptr<Stream> s;
  {
    std::lock_guard l(mu_);
    s = stream_;
  }
  if (!s) return Fail("stream not initialized");
  if (!s->Write(report)) return Fail(Wrap("send flow event", Error("the stream is closed")));
  return {};
}

Result<void> GRPCClient::openAndRead(const Context& ctx, const ReceiptHandler& handler) {
  auto s = open(ctx);
  if (!s) return Fail(s.error());
  if (!(*s)->Write(initiator())) {
    logging::Info("flowlog: initiator message not sent, continuing anyway: {}", "the stream is closed");
  }
  if (auto h = requireHeader(ctx, **s); !h) return Fail(Wrap("check header", h.error()));
  {
    std::lock_guard l(mu_);
    stream_ = *s;
  }
  pb::FlowReceipt receipt;
  while ((*s)->rw->Read(&receipt)) {
    if (receipt.initiated_locally()) {
      logging::Trace("flowlog: collector sent its initiator message");
      continue;
    }
    if (auto r = handler(receipt); !r) return Fail(Wrap("handle message", r.error()));
  }
  grpc::Status st = (*s)->Finish();
  if (st.ok()) st = grpc::Status(grpc::StatusCode::UNAVAILABLE, "the collector ended the stream");
  return Fail(Wrap("receive from stream", rpcError(st)));
}

Result<void> GRPCClient::Receive(const Context& ctx, Duration interval, const ReceiptHandler& handler) {
  ExponentialBackoff b(backoff::FlowLogStream(interval), *timings_.clock, *timings_.rand);
  auto r = Retry(ctx, b, [&]() -> Result<void> {
    auto attempt = openAndRead(ctx, handler);
    if (attempt) return {};
    Error err = attempt.error();
    if (RpcCodeOf(err) == RpcCode::Canceled) {
      return Fail(Error::Wrapping(fmt::format("receive: {}: {}", err, ErrCanceled), ErrCanceled));
    }
    logging::Error("flowlog: ack stream failed: {}", err);
    return Fail(Wrap("receive", err));
  });
  if (r) return Fail("receive failed permanently: the stream ended");
  return Fail(Wrap("receive failed permanently", r.error()));
}

GRPCClient::DeliverResult GRPCClient::Deliver(const Context& parent, const std::vector<pb::FlowReport>& reports) {
  auto scoped = Context::WithCancel(parent);
  const Context& ctx = scoped.ctx;
  DeliverResult out;
  auto s = open(ctx);
  if (!s) {
    scoped.cancel();
    out.err = Wrap("create event stream", s.error());
    return out;
  }
  Stream& st = **s;
  if (!st.Write(initiator())) {
    const grpc::Status status = st.Finish();
    scoped.cancel();
    auto cause = parent.Err();
    out.err = Wrap("send the initiator message", cause ? *cause : rpcError(status));
    return out;
  }
  if (auto h = requireHeader(ctx, st); !h) {
    scoped.cancel();
    out.err = Wrap("check header", h.error());
    return out;
  }
  std::set<std::string> outstanding;
  for (const auto& r : reports) outstanding.insert(r.report_id());

  std::optional<Error> sendErr;
  std::thread sender([&] {
    SetThreadName("flow-deliver");
    for (const auto& r : reports) {
      if (!st.Write(r)) {
        sendErr = Error("the stream is closed");
        return;
      }
    }
    if (!st.WritesDone()) sendErr = Error("the stream is closed");
  });
  pb::FlowReceipt receipt;
  bool ended = false;
  while (!outstanding.empty()) {
    if (!st.rw->Read(&receipt)) {
      ended = true;
      break;
    }
    if (receipt.initiated_locally()) continue;
    if (outstanding.erase(receipt.report_id()) > 0) ++out.acked;
  }
  if (!ended) {
    scoped.cancel();
    sender.join();
    st.Cancel();
    return out;
  }
  // The stream ended: the sender is done or fails soon.
  sender.join();
  const grpc::Status status = st.Finish();
  scoped.cancel();
  if (!status.ok()) {
    Error err = parent.Err() ? Wrap(rpcError(status).Message(), *parent.Err()) : rpcError(status);
    out.err = Wrap("receive receipts", err);
  } else if (sendErr) {
    out.err = Wrap("send reports", *sendErr);
  } else {
    out.err = Error("the collector ended the stream before it acknowledged every report");
  }
  return out;
}

Result<void> GRPCClient::Close() {
  std::unique_ptr<grpcdial::Connection> conn;
  {
    std::lock_guard l(mu_);
    stream_.reset();
    conn = std::move(conn_);
  }
  if (conn) conn->Close();
  return {};
}

}  // namespace vl::flowlog
