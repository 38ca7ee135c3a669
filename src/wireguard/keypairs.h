// A peer's session keys: the previous, current and next keypair, and the one
// place where they rotate.
//
//   initiator, response consumed:  previous <- next or current, current <- new
//   responder, response sent:      next <- new (previous forgotten), until the
//                                  initiator's first data under it arrives:
//   ConfirmNext:                   previous <- current <- next
//
// Each step returns the receiver indexes of the keypairs it let go, for the
// caller to remove from its index table. Not thread-safe: the device guards
// it with Peer::keyMu.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "wireguard/noise.h"

namespace vl::wireguard {

class KeypairSet {
 public:
  // Local indexes of the keypairs a step let go (0 = none).
  using Released = std::array<uint32_t, 3>;

  // A handshake we initiated completed: `kp` is current at once.
  Released InstallInitiator(std::shared_ptr<Keypair> kp);
  // We answered an initiation: `kp` waits as next for the peer's first data.
  Released InstallResponder(std::shared_ptr<Keypair> kp);
  // Data arrived under `kp`: when it is next, it becomes current. False
  // when `kp` was not next (nothing changes).
  bool ConfirmNext(const std::shared_ptr<Keypair>& kp, Released& released);
  // Forgets every keypair.
  Released Clear();

  const std::shared_ptr<Keypair>& Previous() const { return previous_; }
  const std::shared_ptr<Keypair>& Current() const { return current_; }
  const std::shared_ptr<Keypair>& Next() const { return next_; }

 private:
  static uint32_t indexOf(const std::shared_ptr<Keypair>& kp) { return kp ? kp->localIndex : 0; }

  std::shared_ptr<Keypair> previous_, current_, next_;
};

}  // namespace vl::wireguard
