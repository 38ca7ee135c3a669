/*
 * Rotates shared keypair pointers through three slots, reading the indexes of those about to be
 * dropped before any slot is overwritten.
 */
#include "wireguard/keypairs.h"

namespace vl::wireguard {

KeypairSet::Released KeypairSet::InstallInitiator(std::shared_ptr<Keypair> kp) {
  Released r{};
  if (next_) {
    // The peer's session that never saw data gives way to ours.
    r = {indexOf(current_), indexOf(previous_), 0};
    // Current is not kept here: with slots 0 2 3, installing 4 gives 3 4 0 and releases 2.
    previous_ = std::move(next_);
  } else {
    r = {indexOf(previous_), 0, 0};
    previous_ = std::move(current_);
  }
  current_ = std::move(kp);
  return r;
}

KeypairSet::Released KeypairSet::InstallResponder(std::shared_ptr<Keypair> kp) {
  Released r = {indexOf(next_), indexOf(previous_), 0};
  next_ = std::move(kp);
  previous_.reset();
  return r;
}

bool KeypairSet::ConfirmNext(const std::shared_ptr<Keypair>& kp, Released& released) {
  // Without the null check, a null `kp` would equal an empty next and rotate current out.
  if (!kp || next_ != kp) return false;
  released = {indexOf(previous_), 0, 0};
  previous_ = std::move(current_);
  current_ = std::move(next_);
  return true;
}

KeypairSet::Released KeypairSet::Clear() {
  Released r = {indexOf(previous_), indexOf(current_), indexOf(next_)};
  previous_.reset();
  current_.reset();
  next_.reset();
  return r;
}

}  // namespace vl::wireguard
