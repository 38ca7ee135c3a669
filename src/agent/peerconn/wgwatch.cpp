// The handshake watch of the relayed path: while the relay carries the
// traffic, WireGuard must keep completing handshakes over it, or the path is
// stale.
#include "agent/peerconn/rooms.h"
#include "platform/core/text.h"

namespace vl::peerconn::detail {

namespace {

std::string TimeText(WallTime t) {
  const auto s = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return fmt::format("{}.{:03}", s / 1000, s % 1000);
}

}  // namespace

Result<WallTime> LastHandshake(const Env& env) {
  const auto& wg = env.config.WgConfig;
  auto stats = wg.WgInterface->PeerStats(wg.RemoteKey);
  if (!stats) return Fail(stats.error());
  return stats->LastHandshake;
}

WgWatch::WgWatch(Env& env) : env_(env) {}

void WgWatch::Start() {
  env_.log.Debug("starting WireGuard handshake watch");
  if (running_) {
    env_.log.Error("WireGuard handshake watch is already running");
    return;
  }
  auto first = LastHandshake(env_);
  if (!first) env_.log.Warn("reading first WireGuard handshake time: {}", first.error());
  last_ = first ? *first : WallTime{};
  running_ = true;
  firstDone_ = false;
  const uint64_t id = ++id_;
  env_.log.Info("WireGuard handshake watch running");
  timer_ = env_.loop.After(env_.deps.timings.watchFirstCheck, [this, id] { check(id); });
}

void WgWatch::Stop() {
  if (!running_) return;
  env_.log.Debug("stopping WireGuard handshake watch");
  timer_.Stop();
  running_ = false;
  ++id_;
  env_.log.Info("WireGuard handshake watch ended");
}

void WgWatch::check(uint64_t id) {
  if (!running_ || id_ != id) return;
  const Duration period = env_.deps.timings.watchPeriod;
  auto fail = [&] {
    running_ = false;
    ++id_;
    stale();
  };
  auto again = [&](Duration next) {
    env_.log.Debug("next WireGuard handshake check in {}", FormatDuration(next));
    timer_ = env_.loop.After(next, [this, id] { check(id); });
  };
  auto h = LastHandshake(env_);
  if (!h) {
    env_.log.Error("reading WireGuard handshake time: {}", h.error());
    fail();
    return;
  }
  const WallTime now = env_.loop.clock().WallNow();
  env_.log.Trace("WireGuard handshake before {}, now {}", TimeText(last_), TimeText(*h));
  if (*h == last_) {
    // A session that was live when the path switched to the relay carries on
    // without a new handshake (WireGuard only re-handshakes on its own
    // schedule or after 15 s without replies), so at the first check a
    // still-fresh handshake stands: the next check comes 210 s after it.
    const bool fresh = *h != WallTime{} && *h + period > now && *h <= now;
    if (!firstDone_ && fresh) {
      firstDone_ = true;
      again(*h + period - now);
      return;
    }
    env_.log.Warn("no new WireGuard handshake since {}, dropping the relayed path", TimeText(last_));
    fail();
    return;
  }
  if (*h + period < now) {
    env_.log.Warn("last WireGuard handshake {} is too old, dropping the relayed path", TimeText(*h));
    fail();
    return;
  }
  if (*h > now) {
    env_.log.Warn("handshake time {} reported by WireGuard is ahead of the clock, dropping the relayed path",
                  TimeText(*h));
    fail();
    return;
  }
  last_ = *h;
  firstDone_ = true;
  env_.trace.WGcheckSuccess();
  again(*h + period - now);
}

}  // namespace vl::peerconn::detail
