// vl-peerstatus-bench [seconds] [peers] [writers] [readers]: status updates
// per second into one store with 1000 peers from eight writer threads,
// first alone, then while agent-API readers take full snapshots without
// pause. Prints both rates and their ratio, the snapshot times and the
// longest time a writer call took (lock wait included) in each phase.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/peerstatus/peerstatus.h"

using namespace vl::peerstatus;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Results of one phase. Times are in microseconds, and the snapshot fields stay 0 when the phase
// has no readers.
struct Phase {
  double updatesPerSec = 0;
  double writerMaxUs = 0;
  double writerP999Us = 0;
  size_t snapshots = 0;
  double snapshotMeanUs = 0;
  double snapshotP99Us = 0;
  double snapshotMaxUs = 0;
};

// Picks the element at index p * n, rounded down: 250 samples at 0.99 give 247.5, so index 247.
// The clamp keeps p = 1 inside the vector. nth_element reorders the caller's samples in place, so
// their time order is lost.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(at), v.end());
  return v[at];
}

Phase run(Status& st, const std::vector<std::string>& keys, int writers, int readers, double seconds) {
  std::atomic<bool> go{false}, done{false};
  // One slot per thread, sized before any thread starts: the threads record without a lock and the
  // references to their slots stay valid. The slots are merged only after the joins.
  std::vector<std::vector<double>> writerUs(static_cast<size_t>(writers));
  std::vector<uint64_t> counts(static_cast<size_t>(writers));
  std::vector<std::vector<double>> snapUs(static_cast<size_t>(readers));
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      auto& lat = writerUs[static_cast<size_t>(w)];
      // Room for 4,194,304 samples (32 MiB of doubles) up front, so that recording never
      // reallocates inside the loop.
      lat.reserve(1 << 22);
      uint64_t n = 0;
      while (!go) std::this_thread::yield();
      for (uint64_t r = 0; !done; ++r) {
        // Writers take interleaved shares: with 8 writers, writer 3 updates keys 3, 11, 19 and so
        // on, so no two writers update the same peer. Checking done here too ends a pass midway.
        for (size_t i = static_cast<size_t>(w); i < keys.size() && !done; i += static_cast<size_t>(writers)) {
          // Built on each turn, whichever call follows, and before t0: its cost lowers updates per
          // second but is not part of the call time.
          State s;
          s.PubKey = keys[i];
          s.ConnStatus = ConnStatus::Connected;
          s.Relayed = (r & 1) != 0;
          s.LocalIceCandidateType = "host";
          s.RemoteIceCandidateEndpoint = "192.0.2.9:51820";
          const auto t0 = SteadyClock::now();
          // n runs on across passes, so a key's kind of update can change. With 125 keys per
          // writer, the first key sees n = 0, 125, 250, 375, which is cases 0, 2, 1, 0.
          switch (n % 3) {
            case 0:
              (void)st.UpdatePeerICEState(s);
              break;
            case 1:
              (void)st.UpdateLatency(keys[i], std::chrono::microseconds(r + 1));
              break;
            default:
              (void)st.UpdateWireGuardPeerState(keys[i], WGStats{{}, static_cast<int64_t>(r), static_cast<int64_t>(r)});
              break;
          }
          const auto t1 = SteadyClock::now();
          // Calls beyond the reserved room still count in n but leave no sample, so the writer
          // maximum and p99.9 then cover only the earlier calls.
          if (lat.size() < lat.capacity()) lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
          ++n;
        }
      }
      counts[static_cast<size_t>(w)] = n;
    });
  }
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      auto& lat = snapUs[static_cast<size_t>(r)];
      while (!go) std::this_thread::yield();
      while (!done) {
        const auto t0 = SteadyClock::now();
        FullStatus full = st.GetFullStatus();
        const auto t1 = SteadyClock::now();
        // Peers are added only before the phases, so each snapshot must hold them all. The check,
        // like the freeing of the snapshot, falls outside the timed span.
        if (full.Peers.size() != keys.size()) std::abort();
        lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  const auto start = SteadyClock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  done = true;
  for (auto& t : threads) t.join();
  // Taken after the joins, since calls in flight when done is set still count; the rate divides by
  // this time, not by the seconds asked for.
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();

  Phase p;
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  p.updatesPerSec = static_cast<double>(total) / elapsed;
  std::vector<double> all;
  for (auto& v : writerUs) all.insert(all.end(), v.begin(), v.end());
  if (!all.empty()) {
    p.writerMaxUs = *std::max_element(all.begin(), all.end());
    p.writerP999Us = percentile(all, 0.999);
  }
  std::vector<double> snaps;
  for (auto& v : snapUs) snaps.insert(snaps.end(), v.begin(), v.end());
  p.snapshots = snaps.size();
  // Without samples the mean would divide by zero and max_element would return end, which must not
  // be dereferenced.
  if (!snaps.empty()) {
    double sum = 0;
    for (double d : snaps) sum += d;
    p.snapshotMeanUs = sum / static_cast<double>(snaps.size());
    p.snapshotMaxUs = *std::max_element(snaps.begin(), snaps.end());
    p.snapshotP99Us = percentile(snaps, 0.99);
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int peers = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int writers = argc > 3 ? std::atoi(argv[3]) : 8;
  const int readers = argc > 4 ? std::atoi(argv[4]) : 2;
  // atof and atoi return 0 for text that is not a number, so a mistyped duration, peer or writer
  // count ends here. Zero readers is allowed.
  if (seconds <= 0 || peers <= 0 || writers <= 0 || readers < 0) {
    std::fprintf(stderr, "usage: vl-peerstatus-bench [seconds] [peers] [writers] [readers]\n");
    return 2;
  }

  // Declared before the store, which is given its address, so it is destroyed after it.
  vl::ManualExecutor notices;  // peer-count notices are not the subject here
  Status st("https://ctl.example:443", Deps{nullptr, &notices});
  std::vector<std::string> keys;
  for (int i = 0; i < peers; ++i) {
    // Key-sized texts, as the real store holds them.
    char key[48];
    // 4 + 39 + 1 = 44 characters, the length of a 32-byte key in base64; with the terminator it
    // fits the 48 bytes.
    std::snprintf(key, sizeof key, "peer%039d=", i);
    keys.emplace_back(key);
    const std::string ip = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    if (!st.AddPeer(keys.back(), "peer" + std::to_string(i) + ".example.internal", ip)) return 1;
    (void)st.AddPeerStateRoute(keys.back(), "10." + std::to_string(i % 250) + ".0.0/16", "res");
  }
  st.FinishPeerListModifications();

  const Phase alone = run(st, keys, writers, 0, seconds);
  // Runs on the same store, so it starts from the state the first phase left.
  const Phase read = run(st, keys, writers, readers, seconds);
  notices.RunUntilIdle();

  std::printf("peers %d, writers %d, snapshot readers %d, %.1f s per phase\n", peers, writers, readers, seconds);
  std::printf("%-26s %14s %14s %14s\n", "", "writers alone", "with readers", "ratio");
  std::printf("%-26s %14.0f %14.0f %14.2f\n", "updates/s", alone.updatesPerSec, read.updatesPerSec,
              read.updatesPerSec / alone.updatesPerSec);
  std::printf("%-26s %14.1f %14.1f\n", "writer call p99.9 (us)", alone.writerP999Us, read.writerP999Us);
  std::printf("%-26s %14.1f %14.1f\n", "writer call max (us)", alone.writerMaxUs, read.writerMaxUs);
  std::printf("full snapshots: %zu, mean %.1f us, p99 %.1f us, max %.1f us\n", read.snapshots, read.snapshotMeanUs,
              read.snapshotP99Us, read.snapshotMaxUs);
  // Both goals are judged by the single worst call of the phase with readers, not by a percentile.
  std::printf("goal: snapshot under 5000 us: %s; longest writer call under 5000 us: %s\n",
              read.snapshotMaxUs < 5000 ? "met" : "missed", read.writerMaxUs < 5000 ? "met" : "missed");
  return 0;
}
