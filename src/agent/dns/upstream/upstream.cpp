/*
 * Forwards DNS queries to an ordered list of servers and passes back the first reply, or SERVFAIL
 * when they all fail. Failed queries are counted; at the limit, or after a fruitless Probe, the
 * group is marked off, the deactivate callback runs, and a back-off loop re-checks the servers
 * until one answers and the group comes back. `mutex_` guards `disabled_` and `probing_`, the
 * counters are atomic, and the re-check state is touched only on the strand. The server list is
 * read without a lock, so it must be complete before queries or probes start.
 */
#include "agent/dns/upstream/upstream.h"

#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/peerstatus/peerstatus.h"
#include "platform/core/hex.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::dns::upstream {

namespace {

constexpr std::string_view kFailureNotice =
    "Some DNS servers do not answer. Names they serve may not resolve until they come back.";

std::string join(const std::vector<std::string>& v, std::string_view sep) { return fmt::format("{}", fmt::join(v, sep)); }

std::string bracketed(const std::vector<std::string>& v) { return "[" + join(v, " ") + "]"; }

// "1 error occurred:\n\t* a\n\n", "2 errors occurred:\n\t* a\n\t* b\n\n".
Error gatherProbeErrors(std::vector<Error> errs) {
  std::string text = errs.size() == 1 ? "1 error occurred:" : fmt::format("{} errors occurred:", errs.size());
  for (const auto& e : errs) text += "\n\t* " + e.Message();
  text += "\n\n";
  return Error::Gathered(std::move(errs), std::move(text));
}

}  // namespace

// One forwarded query, shared by the callbacks of its successive tries. ServeDNS takes the slot
// before constructing it, and the destructor gives it back, so every way out frees the slot
// exactly once. The counter is shared rather than reached through the handler, so it is still
// there if the query outlives the handler.
struct UpstreamResolver::Query {
  explicit Query(std::shared_ptr<std::atomic<size_t>> slots) : inFlight(std::move(slots)) {}
  ~Query() { inFlight->fetch_sub(1, std::memory_order_acq_rel); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  std::shared_ptr<std::atomic<size_t>> inFlight;  // holds one slot of it
  // The query's log lines carry a request id, drawn for the first line
  // written: most queries write none.
  const logging::Entry& log() {
    if (!logEntry) logEntry = logging::WithField("req", GenerateRequestID());
    return *logEntry;
  }

  std::shared_ptr<chain::ResponseWriter> w;
  msg::Message query;
  std::string name;
  std::optional<logging::Entry> logEntry;
  // Error of the server tried last; empty if that server sent an unusable reply instead.
  std::optional<Error> lastErr;
  // Value of `generation_` when the query arrived; allFailed compares it to ignore failures from
  // before a reactivation.
  uint64_t generation = 0;
};

// The stop watch needs a weak pointer to the handler, which exists only once a shared_ptr owns it,
// so it is set up here and not in the constructor.
std::shared_ptr<UpstreamResolver> UpstreamResolver::New(const Context& serverCtx, peerstatus::Status* recorder,
                                                         std::string domain, Deps deps) {
  std::shared_ptr<UpstreamResolver> r(new UpstreamResolver(serverCtx, recorder, std::move(domain), std::move(deps)));
  // Stopping the handler ends a pending re-check at once, instead of at its
  // next attempt.
  std::weak_ptr<UpstreamResolver> weak = r;
  // Work posted to the strand holds the handler weakly: a handler dropped
  // with work still queued is not kept alive by it.
  r->stopWatch_ = r->ctx_.OnDone([weak] {
    if (auto self = weak.lock()) {
      self->strand_.Post([weak] {
        auto self = weak.lock();
        // Looked at again on the strand: the re-check may have ended while this work was queued.
        if (!self || !self->rechecking_) return;
        // With the context done, the attempt below only clears `rechecking_`; stopping the timer
        // first keeps the pending one from firing as well.
        self->recheckTimer_.Stop();
        self->recheckAttempt();
      });
    }
  });
  return r;
}

UpstreamResolver::UpstreamResolver(const Context& serverCtx, peerstatus::Status* recorder, std::string domain,
                                   Deps deps)
    : clock_(deps.clock ? *deps.clock : SystemClock::Get()),
      rand_(deps.rand ? *deps.rand : Rand::Global()),
      upstreamClient_(deps.client ? std::move(deps.client) : std::make_shared<DefaultExchangeClient>()),
      timings_(deps.timings),
      maxInFlight_(deps.maxInFlight),
      statusRecorder_(recorder),
      domain_(std::move(domain)),
      strand_(deps.executor ? *deps.executor : static_cast<Executor&>(WorkerPool::Shared())) {
  // A child context: Stop ends this handler alone, while the end of the server's context ends it
  // too.
  auto c = Context::WithCancel(serverCtx);
  ctx_ = c.ctx;
  cancel_ = c.cancel;
}

UpstreamResolver::~UpstreamResolver() { cancel_(); }

// The order of the calls is the order in which tryServer and the re-check ask the servers.
void UpstreamResolver::AddUpstream(std::string server) { upstreamServers_.push_back(std::move(server)); }

// Sorting a copy makes the id independent of the order the servers were added in. The id is the
// prefix plus the first 8 bytes of a SHA-256, that is 16 hex digits.
chain::HandlerID UpstreamResolver::ID() const {
  std::vector<std::string> sorted = upstreamServers_;
  std::sort(sorted.begin(), sorted.end());
  const std::string text = domain_ + ":" + join(sorted, ",");
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return "upstream-" + HexEncode(std::span<const uint8_t>(md, 8));
}

std::string UpstreamResolver::String() const { return "upstream " + bracketed(upstreamServers_); }

bool UpstreamResolver::Disabled() const {
  std::lock_guard l(mutex_);
  return disabled_;
}

void UpstreamResolver::Stop() {
  logging::Debug("upstream handler for {} stopped", bracketed(upstreamServers_));
  cancel_();
}

void UpstreamResolver::ServeDNS(const std::shared_ptr<chain::ResponseWriter>& w, const msg::Message& query) {
  if (query.Question.empty()) return;
  // Add first, then look at the old value, so two callers cannot both take the last slot. With a
  // limit of 2, a third caller reads 2, takes its increment back and is refused.
  if (inFlight_->fetch_add(1, std::memory_order_acq_rel) >= maxInFlight_) {
    inFlight_->fetch_sub(1, std::memory_order_acq_rel);
    // True only when n is a power of two: refusals 1, 2, 4 and 8 are logged, 3 is not (3 & 2 = 2).
    // A flood of refusals thus writes few lines.
    if (const uint64_t n = refused_.fetch_add(1) + 1; (n & (n - 1)) == 0)
      logging::Warn("{} has {} queries waiting, {} refused so far", String(), maxInFlight_, n);
    if (auto ok = w->WriteMsg(msg::ReplyWithRcode(query, msg::RcodeServerFailure)); !ok)
      logging::Error("send SERVFAIL from {}: {}", String(), ok.error());
    return;
  }
  // From here the Query owns the slot, so the returns below need not release it.
  auto q = std::make_shared<Query>(inFlight_);
  q->generation = generation_.load();
  q->w = w;
  q->query = query;
  q->name = query.Question.front().Name;
  const bool trace = logging::Enabled(logging::Level::Trace);
  if (trace) {
    const auto& qq = query.Question.front();
    q->log().Trace("forwarding the query for {} (type {}, class {})", qq.Name, qq.Type, qq.Class);
  }
  // Changes only the handler's copy. A query that brings additional records keeps the flag as its
  // sender set it.
  if (q->query.Extra.empty()) q->query.Hdr.AuthenticatedData = true;
  if (ctx_.Done()) {
    if (trace) q->log().Trace("{} is stopped, query dropped", String());
    return;
  }
  tryServer(q, 0);
}

// Tries one server at a time: the callback moves on to i + 1 after a failure, and running past the
// end means all have failed. The callback holds the handler strongly, so it lives until the
// exchange ends.
void UpstreamResolver::tryServer(const std::shared_ptr<Query>& q, size_t i) {
  if (i >= upstreamServers_.size()) return allFailed(q);
  const std::string& server = upstreamServers_[i];
  // The exchange's own limit bounds it; the handler's context only ends it
  // early at Stop.
  auto self = shared_from_this();
  upstreamClient_->Exchange(ctx_, q->query, server, timings_.upstreamTimeout, [self, q, i](ExchangeResult r) {
    const std::string& server = self->upstreamServers_[i];
    if (r.err) {
      if (Is(*r.err, ErrDeadlineExceeded) || IsTimeout(*r.err)) {
        q->log().Warn("upstream {} did not answer in time, domain={}", server, q->name);
      } else {
        q->log().Warn("upstream {} returned an error for domain={}: {}", server, q->name, *r.err);
      }
      q->lastErr = r.err;
      return self->tryServer(q, i + 1);
    }
    if (!r.reply || !r.reply->Hdr.Response) {
      q->log().Warn("upstream {} returned an empty reply, domain={}", server, q->name);
      // Otherwise allFailed would report an earlier server's error as the latest one.
      q->lastErr.reset();
      return self->tryServer(q, i + 1);
    }
    // Any response counts as a success whatever its code, so a name error is passed on and no
    // further server is asked.
    self->successCount_.fetch_add(1);
    if (logging::Enabled(logging::Level::Trace)) {
      q->log().Trace("answer in {} from upstream {}, domain={}", FormatDuration(r.rtt), server, q->name);
    }
    // A failed write is only logged: the upstream did answer, so its success still stands.
    if (auto ok = q->w->WriteMsg(*r.reply); !ok) {
      q->log().Error("send DNS reply for domain={}: {}", q->name, ok.error());
    }
    // Zeroing here makes the limit one of failed queries in a row, not of failures in total.
    self->failsCount_.store(0);
    self->checkUpstreamFails(std::nullopt);
  });
}

void UpstreamResolver::allFailed(const std::shared_ptr<Query>& q) {
  q->log().Error("every upstream of {} failed, domain={}", String(), q->name);
  if (auto ok = q->w->WriteMsg(msg::ReplyWithRcode(q->query, msg::RcodeServerFailure)); !ok) {
    q->log().Error("send SERVFAIL from {} for domain={}: {}", String(), q->name, ok.error());
  }
  // A query sent before the group came back tells nothing of it now.
  if (q->generation != generation_.load()) return;
  // Counts once per query, however many servers were tried: three silent servers add 1, not 3.
  failsCount_.fetch_add(1);
  checkUpstreamFails(q->lastErr);
}

// Check and switch happen under one lock, so of several queries failing together only one turns
// the group off and publishes. The event goes out after the lock is released.
void UpstreamResolver::checkUpstreamFails(const std::optional<Error>& err) {
  bool turnedOff = false;
  {
    std::lock_guard l(mutex_);
    if (disabled_ || failsCount_.load() < timings_.failsTillDeact || ctx_.Done()) return;
    disableLocked(err);
    turnedOff = true;
  }
  if (turnedOff) publishFailure("DNS servers unreachable: too many failed queries");
}

// The caller holds `mutex_`. Only the flag changes at once; the callback and the re-check follow
// on the strand.
void UpstreamResolver::disableLocked(const std::optional<Error>& err) {
  if (disabled_) return;
  logging::Warn("upstream group turned off for {}", FormatDuration(timings_.reactivatePeriod));
  // Without this, earlier successes could let Probe skip its test while the group is off.
  successCount_.store(0);
  disabled_ = true;
  // The deactivate callback rewrites the host's configuration: it runs on
  // the strand, without `mutex_`, and before the re-check that may turn the
  // group back on is scheduled, so a reactivate never overtakes it.
  std::weak_ptr<UpstreamResolver> weak = weak_from_this();
  strand_.Post([weak, err] {
    auto self = weak.lock();
    if (!self) return;
    // Stopped meanwhile: the server has let go of the group.
    if (self->ctx_.Done()) return;
    if (self->deactivate_) self->deactivate_(err);
    // A group that went off again soon after it came back goes on waiting
    // longer: its back-off restarts only after a quiet period.
    if (!self->backoff_ || !self->lastOn_ || self->clock_.Now() - *self->lastOn_ >= self->timings_.reactivatePeriod) {
      BackoffProfile p = backoff::kDnsUpstreamRecheck;
      p.largestWait = self->timings_.reactivatePeriod;
      self->backoff_.emplace(p, self->clock_, self->rand_);
      self->backoff_->Reset();
    }
    // Must be set before scheduling, since the timer's callback does nothing while it is false.
    self->rechecking_ = true;
    // Held off for the back-off's wait before the first probe.
    self->scheduleRecheck();
  });
}

void UpstreamResolver::publishFailure(const std::string& reason) {
  if (statusRecorder_ == nullptr) return;
  statusRecorder_->PublishEvent(peerstatus::EventLevel::Warning, peerstatus::EventArea::DNS, reason,
                                std::string(kFailureNotice), {{"upstreams", join(upstreamServers_, ", ")}});
}

// Only an exchange error counts as a failure; the reply's code is not looked at, because a probe
// just asks whether the server responds.
void UpstreamResolver::testNameserver(const std::string& server, Duration limit,
                                      std::function<void(std::optional<Error>)> done) {
  msg::Message probe = msg::NewQuery("com.", msg::TypeSOA, static_cast<uint16_t>(CryptoRand::Uint32()));
  upstreamClient_->Exchange(ctx_, probe, server, limit, [done = std::move(done)](ExchangeResult r) { done(r.err); });
}

// Asks all servers at once, and one answer is enough to leave the group as it is. It is skipped
// when the handler is stopped, when another probe is running, or when queries have succeeded and
// failures are below the limit.
void UpstreamResolver::Probe(std::function<void()> done) {
  {
    std::lock_guard l(mutex_);
    if (ctx_.Done() || probing_ ||
        (successCount_.load() > 0 && failsCount_.load() < timings_.failsTillDeact)) {
      if (done) done();
      return;
    }
    probing_ = true;
  }
  struct State {
    std::mutex mu;
    size_t remaining;
    bool answered = false;
    std::vector<Error> errs;
    std::function<void()> done;
  };
  auto st = std::make_shared<State>();
  // Set before the first exchange starts, so an early callback cannot bring the count to zero
  // while others are still to be sent.
  st->remaining = upstreamServers_.size();
  st->done = std::move(done);
  auto self = shared_from_this();
  auto finishProbe = [self, st] {
    bool turnedOff = false;
    {
      std::lock_guard l(self->mutex_);
      // Cleared even when the handler has stopped or a server answered; otherwise later probes
      // would be skipped.
      self->probing_ = false;
      if (!st->answered && !self->ctx_.Done()) {
        // A group already off is not turned off again, but each probe that
        // finds it silent reports it once more.
        self->disableLocked(gatherProbeErrors(st->errs));
        turnedOff = true;
      }
    }
    if (turnedOff) self->publishFailure("DNS servers unreachable: health probe got no answer");
    if (st->done) st->done();
  };
  // With no servers no callback would ever run, so the probe finishes here, as unanswered.
  if (upstreamServers_.empty()) return finishProbe();
  for (const auto& server : upstreamServers_) {
    testNameserver(server, timings_.probeTimeout, [server, st, finishProbe](std::optional<Error> err) {
      bool last;
      {
        std::lock_guard l(st->mu);
        if (err) {
          logging::Warn("health probe to {} failed: {}", server, *err);
          st->errs.push_back(*err);
        } else {
          st->answered = true;
        }
        // Only the callback that brings the count to zero finishes the probe. It does so after
        // unlocking, when no other callback is left to change the results.
        last = --st->remaining == 0;
      }
      if (last) finishProbe();
    });
  }
}

// Runs on the strand. Once the handler is stopped this ends the loop, as nothing schedules another
// try.
void UpstreamResolver::recheckAttempt() {
  if (ctx_.Done()) {
    logging::Warn("stop retrying upstreams {}: context canceled", bracketed(upstreamServers_));
    rechecking_ = false;
    return;
  }
  recheckServer(0);
}

// Asks the servers in turn; the first that answers brings the whole group back. The result is
// posted to the strand because the exchange's callback may run elsewhere, and it is dropped if the
// re-check ended meanwhile.
void UpstreamResolver::recheckServer(size_t i) {
  if (i >= upstreamServers_.size()) return recheckFailed();
  std::weak_ptr<UpstreamResolver> weak = weak_from_this();
  testNameserver(upstreamServers_[i], timings_.recheckTimeout, [weak, i](std::optional<Error> err) {
    auto owner = weak.lock();
    if (!owner) return;
    owner->strand_.Post([weak, i, err] {
      auto self = weak.lock();
      if (!self || !self->rechecking_) return;
      if (err) {
        logging::Trace("retry probe to {}: {}", self->upstreamServers_[i], *err);
        return self->recheckServer(i + 1);
      }
      logging::Info("upstreams {} answer again, turning the group back on", bracketed(self->upstreamServers_));
      self->rechecking_ = false;
      self->lastOn_ = self->clock_.Now();
      // Raised before the failure count is cleared: a query that started under generation 3 and
      // fails under 4 still gets its SERVFAIL but no longer counts.
      self->generation_.fetch_add(1);
      self->failsCount_.store(0);
      // Counts the probe's answer as a success, so a following Probe sees a working group.
      self->successCount_.fetch_add(1);
      // Runs without `mutex_` and while `disabled_` is still true, so no new turn-off can queue
      // its deactivate callback until this one has returned.
      if (self->reactivate_) self->reactivate_();
      std::lock_guard l(self->mutex_);
      self->disabled_ = false;
    });
  });
}

void UpstreamResolver::recheckFailed() {
  logging::Trace("upstreams {} still unreachable", bracketed(upstreamServers_));
  scheduleRecheck();
}

// If the back-off yields no wait, the reactivate period is used, so the loop never gives up by
// itself. The timer fires on the strand, like the rest of the re-check.
void UpstreamResolver::scheduleRecheck() {
  const Duration wait = backoff_->NextWait().value_or(timings_.reactivatePeriod);
  logging::Trace("next try of upstreams {} in {}", bracketed(upstreamServers_), FormatDuration(wait));
  std::weak_ptr<UpstreamResolver> weak = weak_from_this();
  recheckTimer_ = clock_.PostAfter(wait, strand_, [weak] {
    if (auto self = weak.lock()) {
      if (self->rechecking_) self->recheckAttempt();
    }
  });
}

}  // namespace vl::dns::upstream
