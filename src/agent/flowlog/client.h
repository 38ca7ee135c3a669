// The flow collector client: flow reports up to the collector on the
// bidirectional Submit stream, receipts back. Internal to the flow logs (the
// one place that speaks the flow-log wire messages).
//
// The manager keeps one client while flow logging is on: its receipt task
// runs Receive, which opens and holds the stream, and its send loop calls
// Send on that same stream. Deliver sends one batch on a stream of its own
// and waits for the receipts (used once, at an organization switch).
//
// The connection goes through the tunnel-bypassing dialer, so the collector
// is reached outside the tunnel. "https" URLs use TLS; any other scheme is
// plaintext, which is allowed only to loopback hosts because every call
// carries the bearer token.
//
// Thread-safe: one task may Receive while others Send; Close from any
// thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/flowlog/flowlog.h"
#include "api/wireschema/wireschema.h"
#include "platform/core/backoff.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/rand.h"
#include "platform/grpcdial/grpcdial.h"

namespace vl::flowlog {

namespace pb = ::veltrana::flowlog::v1;

struct ClientTimings {
  grpcdial::Timings dial;
  // The receipt stream's back-off runs on these.
  Clock* clock = &SystemClock::Get();
  Rand* rand = &Rand::Global();
};

class GRPCClient {
 public:
  // Fails for a URL that does not parse or has no port, and for plaintext
  // to a host that is not loopback. Only the name lookup blocks; the
  // connection opens at the first call.
  static Result<std::unique_ptr<GRPCClient>> New(std::string_view url, std::string_view tokenPayload,
                                                 std::string_view tokenSignature, Duration interval,
                                                 const ClientTimings& timings = {});
  ~GRPCClient();
  GRPCClient(const GRPCClient&) = delete;
  GRPCClient& operator=(const GRPCClient&) = delete;

  // Sends on the stream that Receive opened last; "stream not initialized"
  // before the first one. Waits only for the stream's flow control.
  Result<void> Send(const pb::FlowReport& report);

  using ReceiptHandler = std::function<Result<void>(const pb::FlowReceipt&)>;
  // Keeps a receipt stream open until `ctx` ends, reopening it with back-off.
  // Returns only when `ctx` has ended or the back-off gives up, always with
  // "receive failed permanently: ...". Blocks the calling task.
  Result<void> Receive(const Context& ctx, Duration interval, const ReceiptHandler& handler);

  struct DeliverResult {
    int acked = 0;
    std::optional<Error> err;
  };
  // Sends `reports` on a stream of its own and waits for their receipts;
  // the count acknowledged, and why not all were. Blocks until then or
  // until `ctx` ends.
  DeliverResult Deliver(const Context& ctx, const std::vector<pb::FlowReport>& reports);

  // Forgets the stream and closes the connection. Safe to repeat.
  Result<void> Close();

  // "Bearer <signature>.<payload>".
  const std::string& Authorization() const { return authorization_; }

 private:
  class Stream;
  GRPCClient(std::unique_ptr<grpcdial::Connection> conn, std::string authorization, const ClientTimings& timings);
  Result<void> openAndRead(const Context& ctx, const ReceiptHandler& handler);
  // A new Submit stream under `ctx` (cancelled when it ends), or an error
  // when the connection is closed.
  Result<std::shared_ptr<Stream>> open(const Context& ctx);

  const std::string authorization_;
  const ClientTimings timings_;

  mutable std::mutex mu_;
  std::unique_ptr<grpcdial::Connection> conn_;
  std::shared_ptr<Stream> stream_;
};

// Whether a collector on `host` may be reached without TLS (loopback only).
bool PlaintextAllowed(std::string_view host);

// The report of one stored event, with this device's public key.
pb::FlowReport ToProtoEvent(const std::array<uint8_t, 32>& publicKey, const Event& event);

}  // namespace vl::flowlog
