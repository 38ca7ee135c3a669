// Upstream name servers: one DNS exchange over UDP with a fall-back to TCP,
// and the handler that forwards the queries of one domain to a group of
// name servers, with its health checks.
//
//   ServeDNS ──▶ query state: server 1 ──exchange──▶ reply? ── QR ──▶ writer
//                                 │ error / no QR                      (failsCount = 0)
//                                 ▼
//                              server 2 ... every server failed ──▶ SERVFAIL, failsCount+1
//                                                                    └─ 5 in a row: group off
//   group off ──▶ on the handler's strand: deactivate callback, then the re-check: after
//                 the back-off's wait, probe servers in order (2 s each), back-off
//                 500 ms x1.1 up to 30 s (+-50%) ──▶ one answers: group on
//
// A group stays off at least for its back-off's first wait, and a group that
// goes off again soon after it came back goes on with the same back-off
// (reset only once it has stayed on for the re-activation period); failures
// of queries that started before the group came back do not count towards
// turning it off. Each group bounds its own queries in flight (maxInFlight):
// beyond it a query gets SERVFAIL at once, so a dead upstream holds only its
// own group's share and never the service's.
//
// Execution: nothing here parks a thread on the network. Exchanges go over
// the sockets of an exchange pool (ExchangePool) that each name server keeps
// open; their completions run on the strand of the socket that read the
// reply, on the process poller's loop, so the handler does nothing there
// that blocks: a reply is written, counters change, and turning the group
// off posts the deactivate callback to the handler's strand. The pool bounds the exchanges in flight: beyond it an exchange
// fails at once (the query then gets SERVFAIL).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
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

// Bounds of an exchange pool.
struct PoolLimits {
  // UDP sockets kept per name server; a new one is opened while every one
  // has `queriesPerSocket` exchanges waiting, up to this many.
  size_t udpSocketsPerServer = 4;
  size_t queriesPerSocket = 32;
  // Name servers with sockets; beyond it those with nothing waiting are
  // closed to make room.
  size_t maxServers = 64;
  // Exchanges in flight; beyond it one fails at once with ErrTooManyExchanges.
  size_t maxInFlight = kMaxExchangesInFlight;
};

// Exchanges with name servers over sockets kept open: per server a few
// connected UDP sockets and one TCP connection, on which queries are
// pipelined. Each query goes out with an id of its own, drawn from the
// secret random source and free on its socket; a reply completes the
// exchange only when its id and its question are those of a query waiting
// on that socket (late, stray and spoofed datagrams and frames are dropped),
// and it is handed back with the caller's id. A TCP connection the server
// closes is opened again by the next exchange; queries waiting on a
// connection that had already served are sent once more on the new one.
//
// Execution: the caller's thread sends; replies are read on the socket's
// strand, which runs on the shared poller's own loop (Poller::Loop), and
// `done` runs there: it must not block (a caller with blocking work hands
// it on). An exchange ends with its context; when the context has no
// deadline, the settings' time-out (0 means 2 s) bounds it, checked by one
// timer per socket. Thread-safe.
class ExchangePool {
 public:
  explicit ExchangePool(Clock& clock, PoolLimits limits = {});
  // Closes the sockets; exchanges still waiting fail with ErrCanceled.
  ~ExchangePool();
  ExchangePool(const ExchangePool&) = delete;
  ExchangePool& operator=(const ExchangePool&) = delete;

  // One exchange with `server` ("ip:port", "[v6]:port") over UDP or TCP
  // (settings.Net). `done` runs once. A reply longer than the UDP buffer,
  // or one that does not parse, fails it with an error wrapping
  // msg::ErrMessage; a context that ends fails it with the context's error.
  void Exchange(const Context& ctx, const ClientSettings& settings, const msg::Message& query,
                const std::string& server, ExchangeDone done);
  // UDP with a 1212-byte buffer; again over TCP when the UDP reply is
  // truncated or malformed. Errors read "udp exchange: %w" or "tcp exchange:
  // %w"; the duration is that of the last exchange tried. The query must
  // have a question.
  void ExchangeWithFallback(const Context& ctx, ClientSettings settings, const msg::Message& query,
                            const std::string& server, ExchangeDone done);

  struct Stats {
    size_t udpSockets = 0;
    size_t tcpConnections = 0;
    size_t tcpOpened = 0;  // connections opened to the server so far
  };
  Stats ServerStats(const std::string& server) const;
  size_t InFlight() const;

  // The process-wide pool, on the system clock.
  static ExchangePool& Shared();

 private:
  struct Pending;
  struct Conn;
  struct ServerConns {
    std::vector<std::shared_ptr<Conn>> udp;
    std::shared_ptr<Conn> tcp;
    size_t tcpOpened = 0;
  };

  Result<std::shared_ptr<Conn>> open(const std::string& server, bool tcp);
  Result<std::shared_ptr<Conn>> pick(const std::string& server, bool tcp);
  bool dropIdle(ServerConns& s);
  void forget(const std::shared_ptr<Conn>& c);
  void send(const std::shared_ptr<Conn>& c, const std::shared_ptr<Pending>& p);
  bool take(const std::shared_ptr<Conn>& c, const std::shared_ptr<Pending>& p);
  void complete(const std::shared_ptr<Pending>& p, std::variant<msg::Message, Error> outcome);
  void armSweep(const std::shared_ptr<Conn>& c, MonoTime at);
  void sweep(const std::shared_ptr<Conn>& c);
  void fail(const std::shared_ptr<Conn>& c, const Error& err, bool retry);
  void onReady(const std::shared_ptr<Conn>& c);
  void closeTcp(const std::shared_ptr<Conn>& c, const Error& err, bool retry);
  Result<void> flushLocked(const std::shared_ptr<Conn>& c);
  void readUdp(const std::shared_ptr<Conn>& c);
  void readTcp(const std::shared_ptr<Conn>& c);

  Clock& clock_;
  const PoolLimits limits_;
  std::atomic<size_t> inFlight_{0};
  mutable std::mutex mu_;  // servers_
  std::unordered_map<std::string, ServerConns> servers_;
};

// 8 lower-case hex digits from the system's secret random source.
std::string GenerateRequestID();
// The error, or one it wraps, is a transport time-out.
bool IsTimeout(const Error& err);

// How the handler reaches a name server; tests script it.
class ExchangeClient {
 public:
  virtual ~ExchangeClient() = default;
  // Completes `done` once, from any thread (inline included): with the
  // reply, with the context's error when it ends first, or with a time-out
  // once `timeout` has passed since the start (the client's own limit, so
  // that a caller needs no timed context per exchange).
  virtual void Exchange(const Context& ctx, const msg::Message& query, const std::string& server, Duration timeout,
                        ExchangeDone done) = 0;
};

// The client of this platform: ExchangeWithFallback with default settings,
// the caller's time-out bounding each of its tries, over `pool` (whose
// clock measures the time-out).
class DefaultExchangeClient final : public ExchangeClient {
 public:
  explicit DefaultExchangeClient(ExchangePool& pool = ExchangePool::Shared()) : pool_(pool) {}
  void Exchange(const Context& ctx, const msg::Message& query, const std::string& server, Duration timeout,
                ExchangeDone done) override;

 private:
  ExchangePool& pool_;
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
  std::shared_ptr<ExchangeClient> client;  // default: DefaultExchangeClient on the shared pool
  Executor* executor = nullptr;            // under the strand of the callbacks and the re-check; default: the shared pool
  Timings timings;
  size_t maxInFlight = kMaxQueriesPerGroup;  // queries of the group waiting for an upstream
};

// The handler of one domain and one name-server group.
//
// Thread safety: ServeDNS may run on many threads at once; the counters are
// atomic, `mutex_` guards `disabled_` and the probe state and is a leaf: no
// other lock is taken and no callback runs under it. The group turns off
// under `mutex_` (state only); the deactivate callback, then the re-check
// that may call `reactivate`, run in that order on the handler's strand,
// without `mutex_`. The upstream list and callbacks are set before the
// handler is registered and not changed afterwards.
class UpstreamResolver final : public chain::HandlerWithStop,
                               public std::enable_shared_from_this<UpstreamResolver> {
 public:
  using Deps = ResolverDeps;
  // `recorder` may be null (no events).
  static std::shared_ptr<UpstreamResolver> New(const Context& serverCtx, peerstatus::Status* recorder,
                                               std::string domain, Deps deps = {});
  ~UpstreamResolver() override;

  void AddUpstream(std::string server);
  // Called on the handler's strand, without `mutex_`, after the group turned
  // off, with the error that turned it off (none when the last server gave
  // an empty reply); not called once the handler is stopped.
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
  Strand strand_;  // the deactivate callback and the re-check task
  std::optional<ExponentialBackoff> backoff_;
  bool rechecking_ = false;
  std::optional<MonoTime> lastOn_;  // when the group last came back on
  Timer recheckTimer_;
  DoneRegistration stopWatch_;
};

}  // namespace vl::dns::upstream
