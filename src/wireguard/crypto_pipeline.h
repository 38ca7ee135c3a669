// Parallel packet crypto with in-order delivery.
//
//   producer --Reserve, fill, Publish (in order)--> InOrderRing
//        --Claim (in order, any worker)--> CryptoWorkers seal/open
//        --Finish: state word Done (release)--> one consumer at a time
//        --WaitFinished/PeekFinished (acquire), in order--> I/O --Pop--> slot reused
//
// A slot's contents belong to the producer until Publish, to the claiming
// worker until Finish, then to the consumer until Pop. Positions are
// free-running 32-bit counters; the distance tail - head is the fill.
//
// A wake-up costs about what sealing a few packets does, so threads spin a
// little (kSpinRounds) before they sleep, a producer wakes workers once per
// batch, and a small batch wakes none.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/core/pool_threads.h"
#include "platform/core/thread.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vl::wireguard {

namespace pipeline_detail {
// About 10 us of polling on current x86 cores before a thread sleeps: longer
// than the gap between two batches of a busy flow, shorter than a tick.
inline constexpr int kSpinRounds = 256;
inline void spinPause() {
#if defined(__x86_64__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}
// Polls `ready` up to kSpinRounds times; whether it became true.
template <class F>
bool spinUntil(F ready) {
  for (int i = 0; i < kSpinRounds; ++i) {
    if (ready()) return true;
    spinPause();
  }
  return ready();
}
}  // namespace pipeline_detail

// A bounded ring of elements filled in order by producers (who serialise
// among themselves), processed in any order by workers and drained strictly in
// order by one consumer. When full, Reserve waits until the consumer frees a
// slot: back-pressure onto the producer's source (the kernel's TUN queue or
// socket buffer absorbs it), so nothing is dropped here. Thread-safe as
// described per method.
template <class E>
class InOrderRing {
 public:
  // `capacity` is rounded up to a power of two.
  explicit InOrderRing(size_t capacity) : slots_(roundUp(capacity)), mask_(slots_.size() - 1) {}
  InOrderRing(const InOrderRing&) = delete;
  InOrderRing& operator=(const InOrderRing&) = delete;

  // Producer: the next free element, waiting while the ring is full;
  // nullptr once stopped. At most one reservation is outstanding.
  E* Reserve() {
    uint32_t t = tail_.load(std::memory_order_relaxed);
    if (t - head_.load(std::memory_order_seq_cst) > mask_) {
      std::unique_lock l(mu_);
      producerWaiting_.store(true, std::memory_order_seq_cst);
      spaceCv_.wait(l, [&] { return stop_ || t - head_.load(std::memory_order_seq_cst) <= mask_; });
      producerWaiting_.store(false, std::memory_order_relaxed);
      if (stop_) return nullptr;
    }
    return &slots_[t & mask_].item;
  }
  // Producer: the reserved element becomes claimable. Call
  // CryptoWorkers::Signal afterwards.
  void Publish() {
    uint32_t t = tail_.load(std::memory_order_relaxed);
    slots_[t & mask_].state.store(kQueued, std::memory_order_relaxed);
    tail_.store(t + 1, std::memory_order_seq_cst);
  }

  // Worker: claims the oldest unclaimed element; its position, if any.
  std::optional<uint32_t> Claim() {
    uint32_t c = claim_.load(std::memory_order_relaxed);
    while (c != tail_.load(std::memory_order_acquire)) {
      if (claim_.compare_exchange_weak(c, c + 1, std::memory_order_relaxed)) return c;
    }
    return std::nullopt;
  }
  E& At(uint32_t pos) { return slots_[pos & mask_].item; }
  // Reserve would wait (producers' view; they serialise among themselves).
  bool Full() const { return tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_seq_cst) > mask_; }
  // Worker: hands the element at `pos` to the consumer, waking it unless
  // `wake` is false (the caller then drains itself or calls
  // WakeConsumerIfFinished).
  void Finish(uint32_t pos, bool wake = true) {
    slots_[pos & mask_].state.store(kDone, std::memory_order_seq_cst);
    // Only the oldest element lets the consumer move; whoever finishes it
    // wakes it. Should the consumer have moved up to `pos` meanwhile, it
    // sees this element finished before it sleeps.
    if (wake && pos == head_.load(std::memory_order_seq_cst)) wakeConsumer();
  }
  // Wakes a waiting consumer when the oldest element is finished.
  void WakeConsumerIfFinished() {
    if (finished(0)) wakeConsumer();
  }

  // Consumer side. Several threads may take the consumer's part in turn
  // when they serialise it with a lock of their own.
  //
  // Waits until the oldest element is finished (another consumer may have
  // taken it by the time the caller looks), spinning a little before it
  // sleeps, so that a busy flow's elements are drained in runs with no
  // wake-up each. False once stopped with nothing finished at the head.
  bool WaitFinished() {
    if (pipeline_detail::spinUntil([&] { return finished(0); })) return true;
    std::unique_lock l(mu_);
    consumerWaiting_.store(true, std::memory_order_seq_cst);
    doneCv_.wait(l, [&] { return stop_ || finished(0); });
    consumerWaiting_.store(false, std::memory_order_relaxed);
    return !stop_ || finished(0);
  }
  // Consumer: the k-th oldest element if it is finished, without waiting.
  E* PeekFinished(size_t k) {
    return finished(k) ? &slots_[(head_.load(std::memory_order_relaxed) + k) & mask_].item : nullptr;
  }
  // Consumer: frees the n oldest elements (all returned by PeekFinished).
  void Pop(size_t n) {
    head_.store(head_.load(std::memory_order_relaxed) + static_cast<uint32_t>(n), std::memory_order_seq_cst);
    if (producerWaiting_.load(std::memory_order_seq_cst)) {
      { std::lock_guard l(mu_); }
      spaceCv_.notify_all();
    }
  }

  // Wakes the producer and the consumer for good. Workers must have drained
  // (every published element finished) for the consumer to see all of them.
  void Stop() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    spaceCv_.notify_all();
    doneCv_.notify_all();
  }

  // Nothing published is waiting for a worker or the consumer.
  bool Empty() const { return head_.load(std::memory_order_seq_cst) == tail_.load(std::memory_order_seq_cst); }
  size_t Capacity() const { return slots_.size(); }
  // Every element, for setup and teardown while no thread uses the ring.
  template <class F>
  void ForEach(F f) {
    for (auto& s : slots_) f(s.item);
  }

 private:
  static constexpr uint32_t kQueued = 1, kDone = 2;
  struct Slot {
    E item;
    std::atomic<uint32_t> state{0};
  };
  static size_t roundUp(size_t n) {
    size_t c = 1;
    while (c < n) c <<= 1;
    return c;
  }
  void wakeConsumer() {
    if (consumerWaiting_.load(std::memory_order_seq_cst)) {
      { std::lock_guard l(mu_); }
      doneCv_.notify_one();
    }
  }
  bool finished(size_t k) const {
    uint32_t h = head_.load(std::memory_order_relaxed);
    if (tail_.load(std::memory_order_seq_cst) - h <= k) return false;
    return slots_[(h + k) & mask_].state.load(std::memory_order_seq_cst) == kDone;
  }

  std::vector<Slot> slots_;
  const uint32_t mask_;
  std::atomic<uint32_t> head_{0};   // consumer's next; written by the consumer
  std::atomic<uint32_t> tail_{0};   // next to publish; written by producers
  std::atomic<uint32_t> claim_{0};  // next to claim; workers
  std::atomic<bool> producerWaiting_{false}, consumerWaiting_{false};
  std::mutex mu_;  // only for sleeping and waking
  std::condition_variable spaceCv_, doneCv_;
  bool stop_ = false;
};

// A pool of up to `n` threads that run `work` while it finds something to
// do, spin a little and sleep otherwise; producers call Signal once per batch
// that wants help. A signal that finds no thread asleep starts one (up to
// `n`); a thread asleep for `idleExit` ends, so an idle device keeps none.
// An ended thread is joined by the next to end or by Stop. Thread-safe.
class CryptoWorkers {
 public:
  // `work(turn)` claims and processes one element, returning false when
  // nothing was claimable; `turn` alternates so that no ring starves.
  using Work = std::function<bool(unsigned turn)>;
  static constexpr std::chrono::milliseconds kIdleExit{std::chrono::seconds(10)};

  ~CryptoWorkers() { Stop(); }

  // Starts no thread yet.
  void Start(size_t n, Work work, std::chrono::milliseconds idleExit = kIdleExit) {
    std::lock_guard l(mu_);
    work_ = std::move(work);
    max_.store(n);
    idleExit_ = idleExit;
    stop_ = false;
    threads_.reserve(n);
  }
  // Every spinning worker sees the signal; of the sleeping ones it wakes
  // one (waking all of them for a batch cost the producer more than their
  // help saved). With none asleep, one more thread starts.
  void Signal() {
    signals_.fetch_add(1, std::memory_order_seq_cst);
    if (idle_.load(std::memory_order_seq_cst) > 0) {
      { std::lock_guard l(mu_); }
      cv_.notify_one();
    } else if (live_.load(std::memory_order_seq_cst) < max_.load(std::memory_order_relaxed)) {
      grow();
    }
  }
  // Workers finish everything published so far, then exit; joins them.
  // Producers must have stopped.
  void Stop() {
    std::vector<std::thread> threads;
    std::thread last;
    {
      std::lock_guard l(mu_);
      stop_ = true;
      threads.swap(threads_);
      last = std::move(exited_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
    if (last.joinable()) last.join();
    live_.store(0);
  }
  // Threads running now.
  size_t Threads() const { return live_.load(); }

 private:
  void grow() {
    std::lock_guard l(mu_);
    if (stop_ || threads_.size() >= max_.load()) return;
    try {
      threads_.emplace_back([this, i = started_] {
        SetThreadName(IndexedThreadName("wg-crypto", i));
        run();
      });
    } catch (const std::system_error&) {
      return;  // the threads running already carry on; the next signal tries again
    }
    ++started_;
    live_.store(threads_.size());
  }

  void run() {
    unsigned turn = 0;
    for (;;) {
      uint64_t seen = signals_.load(std::memory_order_seq_cst);
      if (work_(turn++)) continue;
      if (pipeline_detail::spinUntil([&] { return signals_.load(std::memory_order_relaxed) != seen; })) continue;
      std::unique_lock l(mu_);
      idle_.fetch_add(1, std::memory_order_seq_cst);
      const bool woken = cv_.wait_for(
          l, idleExit_, [&] { return stop_ || signals_.load(std::memory_order_seq_cst) != seen; });
      idle_.fetch_sub(1, std::memory_order_seq_cst);
      if (stop_) {
        l.unlock();
        while (work_(turn++)) {
        }
        return;
      }
      // A thread that timed out leaves the count before it looks at the
      // signals a last time: a signal that counted it as asleep, or as
      // running, is seen here; one after that finds room and starts
      // another (grow waits for the lock, under which this one leaves).
      if (!woken) {
        live_.fetch_sub(1, std::memory_order_seq_cst);
        if (signals_.load(std::memory_order_seq_cst) == seen) {
          retire(l);
          return;
        }
        live_.fetch_add(1, std::memory_order_seq_cst);
      }
    }
  }

  // Leaves the pool (LeavePool).
  void retire(std::unique_lock<std::mutex>& l) {
    std::thread previous = LeavePool(threads_, exited_);
    live_.store(threads_.size());
    l.unlock();
    if (previous.joinable()) previous.join();
  }

  Work work_;
  std::atomic<uint64_t> signals_{0};
  std::atomic<int> idle_{0};
  std::atomic<size_t> live_{0};  // threads_.size(), read without the lock
  std::atomic<size_t> max_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                     // under mu_
  std::chrono::milliseconds idleExit_{};  // under mu_
  size_t started_ = 0;                    // under mu_: names the next thread
  std::vector<std::thread> threads_;      // under mu_: the running threads
  std::thread exited_;                    // under mu_: the last one that left, unjoined
};

// One producer's batch of publications. A batch of at most kInline
// elements wakes no worker: the producer processes it itself afterwards (a
// single flow's batches are mostly this small, and cross on one thread).
// A bigger batch signals the workers once, at End, and the producer works
// beside them. Should the producer find the ring full, it signals before
// waiting, since the ring may be waiting for the very elements it kept.
// Not thread-safe; one per producer and batch.
template <class E>
class BatchPublisher {
 public:
  // A 64 KiB TCP super-packet read from the TUN device is some 45 segments,
  // three elements: one stream's batch stays on its thread. In
  // bench/wireguard (loaded machine, two cores) keeping two gave one stream
  // 1.06x the throughput of waking a worker per element and 0.76x its CPU
  // per Gbit/s; keeping four 1.36x and 0.59x. Eight, a whole TUN read
  // (two super-packets) or two bind reads, gave 1.12x the throughput of
  // four once the producer also delivered its batches: on a machine with
  // cores to spare, one flow then leaves the workers idle unless the ring
  // fills.
  static constexpr size_t kInline = 8;

  BatchPublisher(InOrderRing<E>& ring, CryptoWorkers& workers) : ring_(ring), workers_(workers) {}

  E* Reserve() {
    if (pending_ > 0 && ring_.Full()) signal();
    return ring_.Reserve();
  }
  void Publish() {
    ring_.Publish();
    ++published_;
    ++pending_;
  }
  // After the batch's last Publish: signals the workers unless the batch
  // is small.
  void End() {
    if (published_ > kInline && pending_ > 0) signal();
  }
  // Elements published in this batch.
  size_t Published() const { return published_; }

 private:
  void signal() {
    workers_.Signal();
    pending_ = 0;
  }

  InOrderRing<E>& ring_;
  CryptoWorkers& workers_;
  size_t published_ = 0;
  size_t pending_ = 0;  // published since the last signal
};

}  // namespace vl::wireguard
