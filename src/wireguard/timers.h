// The per-peer timer state machine of the protocol.
//
// Five logical timers (retransmit handshake, send keepalive, new handshake,
// zero key material, persistent keepalive) share one clock timer that is
// armed for the earliest deadline. Events from the packet path only move
// deadlines under a small per-peer lock; the clock timer is re-armed only
// when a deadline moves earlier, so steady traffic costs no allocation.
//
// Thread-safe. Actions run on the clock's thread, outside the lock, and may
// call back into the events; they must not block (the device posts them to
// its worker).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/core/clock.h"
#include "platform/core/rand.h"
#include "wireguard/constants.h"

namespace vl::wireguard {

class TimerActions {
 public:
  virtual ~TimerActions() = default;
  // A handshake initiation is due; `isRetry` for retransmissions.
  virtual void OnSendHandshakeInitiation(bool isRetry) = 0;
  // Data was sent and nothing came back: start afresh (forget the source address).
  virtual void OnNewHandshake() = 0;
  virtual void OnSendKeepalive() = 0;
  // The handshake series gave up: drop the staged packets.
  virtual void OnHandshakeGaveUp() = 0;
  virtual void OnZeroKeyMaterial() = 0;
};

class PeerTimers {
 public:
  PeerTimers(Clock& clock, const Timings& timings, Rand& rand, TimerActions& actions);
  ~PeerTimers();
  PeerTimers(const PeerTimers&) = delete;
  PeerTimers& operator=(const PeerTimers&) = delete;

  // Timers run only between Start and Stop; Stop cancels every deadline and
  // waits for a running action of another thread to finish.
  void Start();
  void Stop();

  void SetPersistentKeepalive(std::chrono::seconds interval);
  std::chrono::seconds PersistentKeepalive() const;

  // Events, named after what happened.
  void DataSent();
  void DataReceived();
  void AnyAuthenticatedPacketSent();
  void AnyAuthenticatedPacketReceived();
  void AnyAuthenticatedPacketTraversal();
  void HandshakeInitiated();
  void HandshakeComplete();
  void SessionDerived();
  // A fresh (non-retry) initiation series starts.
  void ResetHandshakeAttempts();

 private:
  enum Slot { kRetransmit, kSendKeepalive, kNewHandshake, kZeroKeys, kPersistent, kSlots };

  void modLocked(Slot s, Duration d, Timer& old);
  void armLocked(Timer& old);
  Duration jitteredRekeyTimeout();
  void onFire(uint64_t gen);

  Clock& clock_;
  const Timings timings_;
  Rand& rand_;
  TimerActions& actions_;

  mutable std::mutex mu_;
  bool running_ = false;
  std::optional<MonoTime> deadlines_[kSlots];
  bool needAnotherKeepalive_ = false;
  int handshakeAttempts_ = 0;
  std::chrono::seconds persistentKeepalive_{0};
  uint64_t gen_ = 0;
  std::optional<MonoTime> armedAt_;
  Timer timer_;
};

}  // namespace vl::wireguard
