// Negotiation counters of one peer connection, logged on a ticker that
// re-arms itself on the owner's executor.
#include <array>
#include <string_view>

#include "agent/peerstatus/peerstatus.h"

namespace vl::peerstatus {

namespace {

// The values index both counts_ and kCounterNames, so a new counter needs its name at the same
// position in the list below.
enum Counter : size_t {
  kOffersSent,
  kOffersReceived,
  kAnswersReceived,
  kCandidatesReceived,
  kIceConnected,
  kRelaySwitches,
  kWgChecksOk,
  kRelayConnected,
  kLocalProxies,
};

constexpr std::array<std::string_view, 9> kCounterNames = {
    "offers_sent",   "offers_received", "answers_received", "candidates_received", "ice_connected",
    "relay_switches", "wg_checks_ok",   "relay_connected",  "local_proxies",
};

}  // namespace

StateDump::StateDump(logging::Entry logger, Status& recorder, std::string peerKey, Clock& clock, Timings timings)
    : logger_(std::move(logger)),
      recorder_(recorder),
      peerKey_(std::move(peerKey)),
      clock_(clock),
      timings_(timings) {}

// Stop comes first so that no tick can arm the timer again. The registration is then dropped
// without timerMu_ held, since the callback being waited for needs that lock.
StateDump::~StateDump() {
  Stop();
  // Waits for a context callback that may be running on another thread.
  ctxDone_ = DoneRegistration();
}

void StateDump::bump(size_t index) {
  std::lock_guard l(mu_);
  ++counts_[index];
}

void StateDump::SendOffer() { bump(kOffersSent); }
void StateDump::RemoteOffer() { bump(kOffersReceived); }
void StateDump::RemoteAnswer() { bump(kAnswersReceived); }
void StateDump::RemoteCandidate() { bump(kCandidatesReceived); }
void StateDump::P2PConnected() { bump(kIceConnected); }
void StateDump::SwitchToRelay() { bump(kRelaySwitches); }
void StateDump::WGcheckSuccess() { bump(kWgChecksOk); }
void StateDump::RelayConnected() { bump(kRelayConnected); }
void StateDump::NewLocalProxy() { bump(kLocalProxies); }

// Holding mu_ throughout makes all counters in a line come from one moment. A peer the recorder
// can't find is shown as "unknown", not treated as a failure.
std::string StateDump::Line() {
  std::lock_guard l(mu_);
  Result<State> peer = recorder_.GetPeer(peerKey_);
  std::string line = "peer counters: status=";
  line += peer ? String(peer->ConnStatus) : "unknown";
  for (size_t i = 0; i < counts_.size(); ++i) line += fmt::format(" {}={}", kCounterNames[i], counts_[i]);
  return line;
}

void StateDump::Start(const Context& ctx, Executor& ex) {
  {
    std::lock_guard l(timerMu_);
    // stopped_ is never reset, so Start does nothing after Stop.
    if (stopped_ || ctx.Done()) return;
    executor_ = &ex;
    ctx_ = ctx;
    timer_ = clock_.PostAfter(timings_.CountersPeriod, ex, [this] { tick(); });
  }
  // The end of a context stops this run only: a connection opened again
  // starts the ticker again with its new context.
  DoneRegistration reg = ctx.OnDone([this] {
    std::lock_guard l(timerMu_);
    timer_.Stop();
  });
  // Declared outside the locked block so that the old registration is destroyed after timerMu_ is
  // released. Destroying it may wait for a running callback that wants the same lock, which would
  // deadlock under it.
  DoneRegistration previous;
  {
    std::lock_guard l(timerMu_);
    previous = std::move(ctxDone_);
    ctxDone_ = std::move(reg);
  }
}

void StateDump::Stop() {
  std::lock_guard l(timerMu_);
  stopped_ = true;
  timer_.Stop();
}

void StateDump::tick() {
  {
    std::lock_guard l(timerMu_);
    if (stopped_ || !ctx_ || ctx_->Done()) return;
  }
  // Logged without timerMu_, so Stop and the context callback needn't wait for the log.
  logger_.Info("{}", Line());
  std::lock_guard l(timerMu_);
  // Stop may have run while the line was being logged; without this second check the timer would
  // be armed again after it.
  if (stopped_) return;
  timer_ = clock_.PostAfter(timings_.CountersPeriod, *executor_, [this] { tick(); });
}

}  // namespace vl::peerstatus
