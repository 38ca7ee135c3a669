// Upstream name servers: one DNS exchange over UDP with a fall-back to TCP,
// and the handler that forwards the queries of one domain to a group of
// name servers, with its health checks.
//
//   ServeDNS ──▶ query state: server 1 ──exchange──▶ reply? ── QR ──▶ writer
//                                 │ error / no QR                      (failsCount = 0)
//                                 ▼
//                              server 2 ... every server failed ──▶ SERVFAIL, failsCount+1
//                                                                    └─ 5 in a row: group off
//   group off ──▶ re-check on the handler's strand: after the back-off's wait, probe
//                 servers in order (2 s each), back-off 500 ms x1.1 up to 30 s (+-50%)
//                 ──▶ one answers: group on
//
// A group stays off at least for its back-off's first wait, and a group that
// goes off again soon after it came back goes on with the same back-off
// (reset only once it has stayed on for the re-activation period); failures
// of queries that started before the group came back do not count towards
// turning it off. Each group bounds its own queries in flight (maxInFlight):
// beyond it a query gets SERVFAIL at once, so a dead upstream holds only its
// own group's share and never the service's.
//
// Execution: nothing here parks a thread on the network. An exchange is a
// small state machine on its own strand over the shared worker pool, woken by
// the shared poller and by its context's deadline; its completion runs on
// that strand. A process-wide cap bounds the exchanges in flight: beyond it
// an exchange fails at once (the query then gets SERVFAIL).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/dns/chain/chain.h"
#include "agent/dns/msg/msg.h"
#include "platform/core/backoff.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/executor.h"
#include "platform/core/rand.h"

namespace vl::peerstatus {
class Status;
}

namespace vl::dns::upstream {

// A transport time-out ("i/o timeout"); see IsTimeout.
inline const Error ErrTimeout = Error::Sentinel("i/o timeout");
// The cap on exchanges in flight was reached.
inline const Error ErrTooManyExchanges = Error::Sentinel("too many DNS exchanges in flight");

inline constexpr size_t kMaxExchangesInFlight = 1024;
inline constexpr size_t kMaxQueriesPerGroup = 128;
inline constexpr size_t kFallbackUDPSize = 1212;

// Settings of one exchange, as a DNS client has them.
struct ClientSettings {
  std::string Net = "udp";  // "udp" or "tcp"
  // The UDP receive buffer; 0 means 512. A longer reply is a message error.
  size_t UDPSize = 0;
  // Bounds the exchange when the context has no deadline; 0 means 2 s.
  Duration Timeout{0};
};

struct ExchangeResult {
  std::optional<msg::Message> reply;
  Duration rtt{0};
  std::optional<Error> err;
};
using ExchangeDone = std::function<void(ExchangeResult)>;

// One exchange with `server` ("ip:port", "[v6]:port") under `ctx` (its
// deadline, else the settings' time-out). `done` runs once, on a thread of
// the shared worker pool. A reply whose id differs from the query's is
// ignored; one that does not parse fails with an error wrapping
// msg::ErrMessage. A context that ends fails it with the context's error.
void Exchange(const Context& ctx, Clock& clock, const ClientSettings& settings, const msg::Message& query,
              const std::string& server, ExchangeDone done);

// UDP with a 1212-byte buffer; again over TCP when the UDP reply is truncated
// or malformed. Errors read "udp exchange: %w" or "tcp exchange: %w"; the
// duration is that of the last exchange tried. The query must have a question.
void ExchangeWithFallback(const Context& ctx, Clock& clock, ClientSettings settings, const msg::Message& query,
                          const std::string& server, ExchangeDone done);

// 8 lower-case hex digits from the system's secret random source.
std::string GenerateRequestID();
// The error, or one it wraps, is a transport time-out.
bool IsTimeout(const Error& err);

// How the handler reaches a name server; tests script it.
class ExchangeClient {
 public:
  virtual ~ExchangeClient() = default;
  // Completes `done` once, from any thread (inline included).
  virtual void Exchange(const Context& ctx, const msg::Message& query, const std::string& server,
                        ExchangeDone done) = 0;
};

// The client of this platform: ExchangeWithFallback with default settings.
class DefaultExchangeClient final : public ExchangeClient {
 public:
  explicit DefaultExchangeClient(Clock& clock) : clock_(clock) {}
  void Exchange(const Context& ctx, const msg::Message& query, const std::string& server,
                ExchangeDone done) override;

 private:
  Clock& clock_;
};

struct Timings {
  Duration upstreamTimeout = std::chrono::seconds(15);
  Duration reactivatePeriod = std::chrono::seconds(30);
  Duration probeTimeout = std::chrono::milliseconds(500);
  Duration recheckTimeout = std::chrono::seconds(2);
  int32_t failsTillDeact = 5;
};

// What a handler is built with; tests replace the clock, the randomness and
// the exchange client.
struct ResolverDeps {
  Clock* clock = nullptr;                  // default: the system clock
  Rand* rand = nullptr;                    // back-off jitter; default: the global one
  std::shared_ptr<ExchangeClient> client;  // default: DefaultExchangeClient
  Executor* executor = nullptr;            // under the re-check's strand; default: the shared pool
  Timings timings;
  size_t maxInFlight = kMaxQueriesPerGroup;  // queries of the group waiting for an upstream
};

// The handler of one domain and one name-server group.
//
// Thread safety: ServeDNS may run on many threads at once; the counters are
// atomic, `mutex_` guards `disabled_` and the probe state. Lock order: the
// handler's `mutex_`, then whatever the deactivate callback takes (the
// server's mutex); nothing may wait for `mutex_` while holding that. The
// re-check runs on the handler's strand and calls `reactivate` without
// `mutex_`. The upstream list and callbacks are set before the handler is
// registered and not changed afterwards.
class UpstreamResolver final : public chain::HandlerWithStop,
                               public std::enable_shared_from_this<UpstreamResolver> {
 public:
  using Deps = ResolverDeps;
  // `recorder` may be null (no events).
  static std::shared_ptr<UpstreamResolver> New(const Context& serverCtx, peerstatus::Status* recorder,
                                               std::string domain, Deps deps = {});
  ~UpstreamResolver() override;

  void AddUpstream(std::string server);
  // Called with `mutex_` held when the group turns off, with the error that
  // turned it off (none when the last server gave an empty reply).
  void SetDeactivate(std::function<void(const std::optional<Error>&)> fn) { deactivate_ = std::move(fn); }
  // Called from the re-check, without `mutex_`, when the group is back.
  void SetReactivate(std::function<void()> fn) { reactivate_ = std::move(fn); }

  void ServeDNS(const std::shared_ptr<chain::ResponseWriter>& w, const msg::Message& query) override;
  bool MatchSubdomains() const override { return true; }
  // "upstream-" and 16 hex digits of SHA-256 over the domain and the sorted servers.
  chain::HandlerID ID() const override;
  // "upstream [a:53 b:53]".
  std::string String() const;
  void Stop() override;
  // Starts a probe of every server at once (500 ms each) unless the group has
  // answered since it was last turned off and has fewer than 5 failures in a
  // row; returns without waiting for it.
  void ProbeAvailability() override { Probe(nullptr); }
  // The same; `done` (may be null) runs when the probe is over or was skipped.
  void Probe(std::function<void()> done);

  const std::vector<std::string>& Upstreams() const { return upstreamServers_; }
  const std::string& Domain() const { return domain_; }
  bool Disabled() const;
  int32_t FailsCount() const { return failsCount_.load(); }
  int32_t SuccessCount() const { return successCount_.load(); }
  // Queries answered SERVFAIL at once for being over the group's bound.
  uint64_t Refused() const { return refused_.load(); }

 private:
  struct Query;
  UpstreamResolver(const Context& serverCtx, peerstatus::Status* recorder, std::string domain, Deps deps);

  void tryServer(const std::shared_ptr<Query>& q, size_t i);
  void allFailed(const std::shared_ptr<Query>& q);
  void checkUpstreamFails(const std::optional<Error>& err);
  void disableLocked(const std::optional<Error>& err);
  void publishFailure(const std::string& reason);
  void testNameserver(const std::string& server, Duration limit, std::function<void(std::optional<Error>)> done);
  void recheckAttempt();
  void recheckServer(size_t i);
  void recheckFailed();
  void scheduleRecheck();

  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  Clock& clock_;
  Rand& rand_;
  std::shared_ptr<ExchangeClient> upstreamClient_;
  const Timings timings_;
  const size_t maxInFlight_;
  peerstatus::Status* statusRecorder_;
  std::string domain_;
  std::vector<std::string> upstreamServers_;
  std::function<void(const std::optional<Error>&)> deactivate_;
  std::function<void()> reactivate_;

  std::atomic<int32_t> failsCount_{0};
  std::atomic<int32_t> successCount_{0};
  // Queries in flight, shared with each query so the last reference frees it.
  std::shared_ptr<std::atomic<size_t>> inFlight_ = std::make_shared<std::atomic<size_t>>(0);
  std::atomic<uint64_t> refused_{0};
  // Counts the times the group came back on; a query's failure counts only
  // in the generation it started in.
  std::atomic<uint64_t> generation_{0};

  mutable std::mutex mutex_;
  bool disabled_ = false;
  bool probing_ = false;

  // The re-check task's state, used on strand_ only.
  Strand strand_;  // the re-check task
  std::optional<ExponentialBackoff> backoff_;
  bool rechecking_ = false;
  std::optional<MonoTime> lastOn_;  // when the group last came back on
  Timer recheckTimer_;
  DoneRegistration stopWatch_;
};

}  // namespace vl::dns::upstream
