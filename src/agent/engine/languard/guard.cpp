// One tick of the guard, every step but the host reads on the strand:
//
//   timer ─▶ tunnel view ─▶ [blocking] gateways ─▶ gateway in range? ─▶ RequestRestart, end
//                                                      │ no
//                                  [blocking] current networks ─▶ unchanged? ─▶ next tick
//                                                      │ changed
//                           AddressReport() ─▶ [blocking] send ─▶ remember on success ─▶ next tick
#include <fmt/format.h>

#include "agent/engine/languard/languard.h"
#include "platform/directnet/directnet.h"
#include "platform/logging/logging.h"

namespace vl::engine::languard {

// Touched only on the strand, apart from the blocking jobs, which get copies.
struct Guard::State : std::enable_shared_from_this<Guard::State> {
  // Not owned. The steps on the strand use it only after a live() check.
  GuardedEngine* engine = nullptr;
  GuardDeps deps;
  GuardTimings timings;
  Context ctx = Context::Background();
  bool running = false;
  std::string previous;  // the address text last reported (or seen at start)
  Timer timer;

  // Stops the next tick but does not interrupt a blocking job under way; the result of such a job
  // is dropped by the live() check in blocking().
  void end() {
    running = false;
    timer.Stop();
  }
  // A cancelled context counts as ended even when nobody has called end().
  bool live() const { return running && !ctx.Err(); }

  // Runs `job` on the blocking pool and `then` with its result on the strand.
  template <typename T>
  void blocking(std::function<T()> job, std::function<void(T)> then) {
    // Held by the job and by its continuation, so the state outlives the Guard if need be. This is
    // what lets the callbacks below capture a bare `this`.
    auto self = shared_from_this();
    auto strand = deps.strand;
    const bool posted = deps.runBlocking([self, strand, job = std::move(job), then = std::move(then)]() mutable {
      auto result = std::make_shared<T>(job());
      strand->Post([self, result, then = std::move(then)] {
        // The guard may have been stopped while the job ran, so this is asked again on the strand
        // before anything is touched.
        if (!self->live()) return;
        then(std::move(*result));
      });
    });
    // `then` will not run, and it is what would have set the next tick, so the tick is set here or
    // the guard would fall silent.
    if (!posted) {
      logging::Debug("local network guard: the blocking pool is full, skipping this check");
      schedule();
    }
  }

  // Sets one tick, not a repeating timer. The next is set only when the current check is finished,
  // so a slow host read or send cannot make checks overlap.
  void schedule() {
    if (!live()) return;
    auto self = shared_from_this();
    timer = deps.clock->PostAfter(timings.period, *deps.strand, [self] { self->tick(); });
  }

  void tick() {
    if (!live()) return end();
    auto tunnel = engine->CurrentTunnel();
    // A missing tunnel ends the guard for good; it does not wait for one to appear.
    if (!tunnel) return end();
    // A copy, so that the job on the pool reads nothing of the state.
    const HostReaders host = deps.host;
    blocking<std::vector<netconflict::Gateway>>(
        [host, t = *tunnel] { return CurrentGateways(host, t.Iface, t.IP); },
        [this, t = *tunnel](std::vector<netconflict::Gateway> gws) { onGateways(t, gws); });
  }

  void onGateways(const GuardedEngine::Tunnel& t, const std::vector<netconflict::Gateway>& gws) {
    // Only the gateways are filled in: this check is about the default gateway, and other networks
    // of the host do not matter to it.
    netconflict::Local view;
    view.Gateways = gws;
    if (auto gw = netconflict::FirstBlocking(netconflict::Find(t.Range, view))) {
      logging::Warn("the default gateway {} is now inside the organization network range {}, so the tunnel is taken down",
                    gw->Network.Addr().String(), t.Range.String());
      // Ended before the request, so no later tick can ask for a second restart.
      end();
      engine->RequestRestart("the default gateway moved into the organization network range");
      return;
    }
    auto addresses = deps.addresses;
    blocking<std::string>([addresses] { return CurrentNetworks(addresses); },
                          [this](std::string current) { onNetworks(std::move(current)); });
  }

  void onNetworks(std::string current) {
    // An empty text is not taken as a change: it is neither reported nor remembered, and the last
    // known networks stay as the comparison.
    if (current.empty() || current == previous) return schedule();
    // Called on the strand; only the function it returns goes to the pool. When it returns none,
    // `previous` stays as it is and the next tick tries again.
    auto send = engine->AddressReport();
    if (!send) return schedule();
    blocking<std::optional<Error>>(
        [send = std::move(send)]() -> std::optional<Error> {
          auto r = send();
          if (!r) return r.error();
          return std::nullopt;
        },
        [this, current](std::optional<Error> err) {
          if (err) {
            logging::Warn("cannot report the new networks of this device: {}", err->Message());
          } else {
            logging::Info("reported the new networks of this device: {}", current);
            // Remembered only after a successful send. If the change from A to B fails to go out,
            // `previous` is still A, so the next tick sees B as changed and sends again.
            previous = current;
          }
          schedule();
        });
  }
};

Guard::Guard(GuardedEngine* engine, GuardDeps deps, GuardTimings timings) : state_(std::make_shared<State>()) {
  state_->engine = engine;
  if (!deps.clock) deps.clock = &SystemClock::Get();
  if (!deps.runBlocking) {
    deps.runBlocking = [](std::function<void()> fn) { return BlockingPool::Shared().TryPost(std::move(fn)); };
  }
  HostReaders kernel;
  // The kernel readers are made only if at least one of the three is absent, and each one the
  // caller supplied is kept.
  if (!deps.host.interfaces || !deps.host.routes || !deps.host.defaultRoutes) kernel = KernelReaders();
  if (!deps.host.interfaces) deps.host.interfaces = kernel.interfaces;
  if (!deps.host.routes) deps.host.routes = kernel.routes;
  if (!deps.host.defaultRoutes) deps.host.defaultRoutes = kernel.defaultRoutes;
  if (!deps.addresses) deps.addresses = DeviceAddresses;
  state_->deps = std::move(deps);
  state_->timings = timings;
}

Guard::~Guard() { Stop(); }

void Guard::Start(const Context& ctx) {
  // With the netstack in use the guard never starts, and Running() stays false.
  if (directnet::NetstackEnabled()) return;
  auto& s = *state_;
  s.ctx = ctx;
  // Must come before the first job: otherwise live() would be false when its result arrives, and
  // no tick would ever be set.
  s.running = true;
  auto addresses = s.deps.addresses;
  s.blocking<std::string>([addresses] { return CurrentNetworks(addresses); },
                          [st = state_.get()](std::string start) {
                            // The first reading is the baseline and is not reported. If the pool
                            // refuses this job, `previous` stays empty and the first networks a
                            // later tick reads are reported as a change.
                            st->previous = std::move(start);
                            st->schedule();
                          });
}

void Guard::Stop() { state_->end(); }

bool Guard::Running() const { return state_->live(); }

}  // namespace vl::engine::languard
