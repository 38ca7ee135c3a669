/*
 * Serves a gRPC stream service that records what clients send and answers with receipts as the
 * test has asked. Handlers run on the library's threads and share the token, switches, counters
 * and recorded reports with the test's calls, so both sides take mu_. A handler notifies cv_ after
 * each change the Await methods wait for. The test starts the server, steers it with the setters
 * at any moment, waits, then reads copies of what was recorded.
 */
#include "testing/flowcollector/flowcollector.h"

#include <grpcpp/server.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/sync_stream.h>

#include <nlohmann/json.hpp>
#include <set>

#include "flowlog.grpc.pb.h"
#include "platform/core/hex.h"
#include "platform/core/netaddr.h"
#include "testing/grpcserve/grpcserve.h"

namespace vl::flowcollector {

namespace {

constexpr char kAuthorization[] = "authorization";
constexpr char kHeaderKey[] = "x-veltrana-collector";

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// An address field as text: 4 or 16 bytes, else its bytes in hex.
std::string AddrText(const std::string& b) {
  if (b.empty()) return "";
  if (b.size() == 4) {
    return IPAddr::V4(static_cast<uint8_t>(b[0]), static_cast<uint8_t>(b[1]), static_cast<uint8_t>(b[2]),
                      static_cast<uint8_t>(b[3]))
        .String();
  }
  // The size test is what keeps the copy below inside the 16-byte array.
  if (b.size() == 16) {
    std::array<uint8_t, 16> a{};
    std::copy(b.begin(), b.end(), a.begin());
    return IPAddr::V6(a).String();
  }
  return HexEncode(Bytes(b));
}

// Byte fields go out as hex because dump() throws on a string that is not valid UTF-8. The ordered
// type keeps the keys in the order they are set here.
nlohmann::ordered_json ToJSON(const Received& r) {
  const pb::FlowReport& rep = r.report;
  const pb::FlowDetails& d = rep.details();
  nlohmann::ordered_json j;
  j["report_id"] = HexEncode(Bytes(rep.report_id()));
  // Whole seconds only; the fraction of the timestamp is dropped.
  j["timestamp"] = rep.timestamp().seconds();
  j["tunnel_key"] = HexEncode(Bytes(rep.tunnel_key()));
  j["session_id"] = HexEncode(Bytes(d.session_id()));
  j["kind"] = pb::FlowKind_Name(d.kind());
  j["access_rule_id"] = d.access_rule_id();
  j["direction"] = pb::FlowDirection_Name(d.flow_direction());
  j["protocol"] = d.ip_protocol();
  j["from_ip"] = AddrText(d.from_ip());
  j["to_ip"] = AddrText(d.to_ip());
  // A report with neither ICMP nor port details takes the else branch and shows both ports as 0.
  if (d.has_icmp()) {
    j["icmp_type"] = d.icmp().type();
    j["icmp_code"] = d.icmp().code();
  } else {
    j["from_port"] = d.ports().from_port();
    j["to_port"] = d.ports().to_port();
  }
  j["packets_received"] = d.packets_received();
  j["packets_sent"] = d.packets_sent();
  j["bytes_received"] = d.bytes_received();
  j["bytes_sent"] = d.bytes_sent();
  j["from_resource_id"] = d.from_resource_id();
  j["to_resource_id"] = d.to_resource_id();
  j["stream"] = r.stream;
  j["acked"] = r.acked;
  return j;
}

}  // namespace

// Synchronous handlers: each stream holds one of the library's server
// threads while it is open, which is fine for a test collector.
class FlowCollector::Service final : public pb::FlowLogService::Service {
 public:
  explicit Service(FlowCollector& c) : c_(c) {}

  grpc::Status Submit(grpc::ServerContext* ctx, grpc::ServerReaderWriter<pb::FlowReceipt, pb::FlowReport>* stream)
      override {
    std::string auth;
    // Metadata values are not NUL-terminated, so the length is passed along. A stream without the
    // entry is recorded as an empty string.
    if (auto it = ctx->client_metadata().find(kAuthorization); it != ctx->client_metadata().end()) {
      auth.assign(it->second.data(), it->second.size());
    }
    int number = 0;
    bool header = true;
    {
      // The value is stored before the token check, so refused streams show up in Authorizations()
      // too, while streams_ grows only after it.
      std::lock_guard l(c_.mu_);
      c_.authorizations_.push_back(auth);
      c_.cv_.notify_all();
      if (!c_.token_.empty() && auth != "Bearer " + c_.token_) {
        return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad flow collector token");
      }
      number = ++c_.streams_;
      // Read once per stream: a later SetResponseHeader leaves this stream as it is.
      header = c_.sendHeader_;
    }
    if (header) ctx->AddInitialMetadata(kHeaderKey, "ready");
    stream->SendInitialMetadata();
    pb::FlowReceipt hello;
    hello.set_initiated_locally(true);
    stream->Write(hello);

    pb::FlowReport in;
    while (stream->Read(&in)) {
      // An initiator message is only counted: it is not recorded and uses none of the
      // acknowledgement budget.
      if (in.initiated_locally()) {
        std::lock_guard l(c_.mu_);
        ++c_.initiators_;
        c_.cv_.notify_all();
        continue;
      }
      bool ack = false;
      bool end = false;
      bool noisy = false;
      {
        // Budget, record and report list change under one lock, so two streams cannot both take
        // the last acknowledgement.
        std::lock_guard l(c_.mu_);
        if (c_.ackBudget_ != 0) {
          ack = true;
          // After AckNext(2, true) the first report takes the budget from 2 to 1, the second from
          // 1 to 0 and sets `end`. A negative budget is never counted down.
          if (c_.ackBudget_ > 0 && --c_.ackBudget_ == 0) end = c_.endAfterBudget_;
        }
        noisy = c_.noisy_;
        // `acked` holds the decision, made before the receipt is written; it does not show that
        // the client got it.
        Received r{in, number, ack};
        // Flushed before the report becomes visible to waiters, so once AwaitReports returns true
        // the lines of those reports are out of this process's buffer.
        if (c_.records_.is_open()) c_.records_ << ToJSON(r).dump() << "\n" << std::flush;
        c_.reports_.push_back(std::move(r));
        c_.cv_.notify_all();
      }
      // Receipts are written without mu_: a Write may block on a slow client and would hold up the
      // setters and the other streams.
      if (ack) {
        pb::FlowReceipt receipt;
        if (noisy) {
          receipt.set_report_id("never reported");
          stream->Write(receipt);
        }
        receipt.set_report_id(in.report_id());
        if (noisy) stream->Write(receipt);
        // A failed Write means the stream is broken, so reading on is pointless.
        if (!stream->Write(receipt)) break;
      }
      if (end) return grpc::Status::OK;
    }
    return grpc::Status::OK;
  }

 private:
  FlowCollector& c_;
};

// The token is copied because SetToken may replace it, while opts_ is const.
FlowCollector::FlowCollector(Options opts) : opts_(std::move(opts)), token_(opts_.token) {
  service_ = std::make_unique<Service>(*this);
}

FlowCollector::~FlowCollector() {
  Stop();
}

Result<void> FlowCollector::Start() {
  if (!opts_.recordFile.empty()) {
    std::lock_guard l(mu_);
    records_.open(opts_.recordFile, std::ios::app);
    if (!records_) return Fail("the flow collector cannot write " + opts_.recordFile);
  }
  testing::ServeOptions so{opts_.listen, opts_.certPEM, opts_.keyPEM};
  // port_ is 0 until a first bind succeeds, which leaves the port of opts_.listen in force. After
  // that it names the bound port, and this call asks for the same one again.
  auto started = testing::StartServer("the flow collector", so, port_, service_.get());
  if (!started) return Fail(started.error());
  server_ = std::move(started->server);
  port_ = started->port;
  return {};
}

// Does nothing without a server, so the destructor may follow an explicit Stop. It must not hold
// mu_, which the handlers still need in order to finish.
void FlowCollector::Stop() {
  if (!server_) return;
  // A deadline already passed cancels the open streams at once.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  server_.reset();
}

int FlowCollector::Port() const {
  return port_;
}

std::string FlowCollector::Address() const {
  auto hp = SplitHostPort(opts_.listen);
  return JoinHostPort(hp ? hp->host : "127.0.0.1", std::to_string(port_));
}

std::string FlowCollector::URL() const {
  // The same condition as in StartServer; the two must agree or the scheme would be wrong.
  const bool tls = !opts_.certPEM.empty() && !opts_.keyPEM.empty();
  return (tls ? "https://" : "http://") + Address();
}

void FlowCollector::SetToken(std::string token) {
  std::lock_guard l(mu_);
  token_ = std::move(token);
}

// Replaces what is left of an earlier budget instead of adding to it: AckNext(3) followed by
// AckNext(2) leaves 2. The end flag is replaced as well.
void FlowCollector::AckNext(int n, bool endStream) {
  std::lock_guard l(mu_);
  ackBudget_ = n < 0 ? -1 : n;
  endAfterBudget_ = endStream;
}

void FlowCollector::SetResponseHeader(bool send) {
  std::lock_guard l(mu_);
  sendHeader_ = send;
}

void FlowCollector::SetNoisyReceipts(bool noisy) {
  std::lock_guard l(mu_);
  noisy_ = noisy;
}

std::vector<Received> FlowCollector::Reports() const {
  std::lock_guard l(mu_);
  return reports_;
}

// Reports sent again collapse by id: ids a, b, a count as 2.
size_t FlowCollector::DistinctReports() const {
  std::lock_guard l(mu_);
  std::set<std::string> ids;
  for (const auto& r : reports_) ids.insert(r.report.report_id());
  return ids.size();
}

std::vector<std::string> FlowCollector::Authorizations() const {
  std::lock_guard l(mu_);
  return authorizations_;
}

int FlowCollector::Streams() const {
  std::lock_guard l(mu_);
  return streams_;
}

int FlowCollector::Initiators() const {
  std::lock_guard l(mu_);
  return initiators_;
}

// Counts from the collector's construction, not from this call, so reports already recorded
// satisfy it at once.
bool FlowCollector::AwaitReports(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] { return reports_.size() >= n; });
}

bool FlowCollector::AwaitStreams(int n, std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] { return streams_ >= n; });
}

}  // namespace vl::flowcollector
