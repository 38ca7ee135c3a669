// The flow collector client: flow reports up to the collector on the
// bidirectional Submit stream, receipts back. Internal to the flow logs (the
// one place that speaks the flow-log wire messages).
//
// Nothing here parks a thread on the collector. A Submit call is driven from
// one strand: the library's completions (the response header, each receipt,
// each write) are posted to that strand, and the strand starts the next
// read or write. The manager keeps one such stream open while flow logging
// is on; Deliver sends one batch on a stream of its own and completes with
// the receipts counted (used once, at an organization switch).
//
// The connection goes through the tunnel-bypassing dialer, so the collector
// is reached outside the tunnel. "https" URLs use TLS; any other scheme is
// plaintext, which is allowed only to loopback hosts because every call
// carries the bearer token.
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
#include "platform/core/executor.h"
#include "platform/core/rand.h"
#include "platform/grpcdial/grpcdial.h"

namespace vl::flowlog {

namespace pb = ::veltrana::flowlog::v1;

struct ClientTimings {
  grpcdial::Timings dial;
};

// Where a collector URL points, checked before any name lookup.
struct CollectorTarget {
  std::string address;  // host:port
  bool tls = false;
};
// Fails for a URL that does not parse or has no port, and for plaintext to a
// host that is not loopback. Does not block.
Result<CollectorTarget> ParseCollectorURL(std::string_view url);

// Thread-safe: Open, Deliver and Close from any thread.
class GRPCClient {
 public:
  // ParseCollectorURL's checks, then the name lookup, which blocks: callers
  // on a strand run it on a BlockingPool. The connection opens at the first
  // call.
  static Result<std::unique_ptr<GRPCClient>> New(std::string_view url, std::string_view tokenPayload,
                                                 std::string_view tokenSignature, Duration interval,
                                                 const ClientTimings& timings = {});
  ~GRPCClient();
  GRPCClient(const GRPCClient&) = delete;
  GRPCClient& operator=(const GRPCClient&) = delete;

  // What happens on a stream, each posted to the stream's strand. `opened`
  // comes first (the collector's response header was there: its metadata
  // has an entry) unless the call failed before; then receipts (the
  // collector's own initiator messages left out) and the completion of
  // each write; `ended` comes last, once, with why the stream is over.
  struct StreamEvents {
    std::function<void()> opened;
    std::function<void(const pb::FlowReceipt&)> receipt;
    std::function<void(bool ok)> written;
    std::function<void(const Error&)> ended;
  };
  // One open Submit stream. Its methods are called on its strand only.
  class Stream {
   public:
    virtual ~Stream() = default;
    // Starts one write; the next waits for `written`. False once the stream
    // is ending.
    virtual bool Write(const pb::FlowReport& report) = 0;
    // Ends the stream at once; `ended` follows with ErrCanceled.
    virtual void Cancel() = 0;
  };
  // Opens a stream, writes the initiator message and waits for the response
  // header; `strand` (held until the library is done with the call) runs
  // the events. Fails only when the connection is closed.
  Result<std::shared_ptr<Stream>> Open(std::shared_ptr<Executor> strand, StreamEvents events);

  struct DeliverResult {
    int acked = 0;
    std::optional<Error> err;
  };
  // Sends `reports` on a stream of its own and counts their receipts; `done`
  // gets the count acknowledged and why not all were, once every report is
  // acknowledged, the stream ends or `ctx` ends. `done` runs on a strand of
  // its own, never inside this call.
  void Deliver(const Context& ctx, std::vector<pb::FlowReport> reports, std::function<void(DeliverResult)> done);

  // Closes the connection: later streams cannot open; open ones end with
  // their channel. Safe to repeat.
  Result<void> Close();

  // "Bearer <signature>.<payload>".
  const std::string& Authorization() const { return authorization_; }

 private:
  class Call;
  class Delivery;
  GRPCClient(std::unique_ptr<grpcdial::Connection> conn, std::string authorization);

  const std::string authorization_;

  mutable std::mutex mu_;
  std::unique_ptr<grpcdial::Connection> conn_;
};

// Whether a collector on `host` may be reached without TLS (loopback only).
bool PlaintextAllowed(std::string_view host);

// The report of one stored event, with this device's public key.
pb::FlowReport ToProtoEvent(const std::array<uint8_t, 32>& publicKey, const Event& event);

}  // namespace vl::flowlog
