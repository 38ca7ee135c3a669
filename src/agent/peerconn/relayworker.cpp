// The relayed path of one peer connection: a relayed connection opened for a
// remote offer, on this side's relay when controlling and on the peer's
// otherwise, watched for the loss of its relay server.
#include "agent/peerconn/rooms.h"

namespace vl::peerconn::detail {

using tunnel::relayproxy::RelayConn;

RelayWorker::RelayWorker(Env& env) : env_(env) {}

bool RelayWorker::PossibleWithPeer() const {
  return remoteHasRelay_.load() && env_.deps.relays && env_.deps.relays->HasRelayAddress();
}

void RelayWorker::OnOffer(const OfferAnswer& oa) {
  const auto& relays = env_.deps.relays;
  if (!relays || !relays->HasRelayAddress() || oa.RelaySrvAddress.empty()) {
    env_.log.Info("relay path unavailable: no relay address on one side");
    remoteHasRelay_.store(false);
    return;
  }
  remoteHasRelay_.store(true);
  auto own = relays->RelayInstanceAddress();
  if (!own) {
    env_.log.Error("cannot use relay for this offer: {}", own.error());
    return;
  }
  const std::string server = env_.controlling ? *own : oa.RelaySrvAddress;
  const uint64_t id = ++openID_;
  relays->OpenConn(env_.ctx, server, env_.config.Key,
                   env_.loop.CallbackOr(
                       [this, id, server, oa](ConnResult r) {
                         if (!r) {
                           if (Is(r.error(), ErrRelayConnAlreadyOpen)) {
                             env_.log.Debug("relayed link already open, keeping it");
                           } else {
                             env_.log.Error("opening relayed link: {}", r.error());
                           }
                           return;
                         }
                         env_.log.Debug("relayed link open through {}", server);
                         active_ = *r;
                         activeID_ = id;
                         ready(std::move(*r), oa.RosenpassPubKey, oa.RosenpassAddr);
                       },
                       [log = env_.log](ConnResult r) {
                         if (!r || !*r) return;
                         if (auto c = (*r)->Close(); !c) log.Warn("closing unused relayed link: {}", c.error());
                       }),
                   // Only the loss under the connection in use counts.
                   env_.loop.Callback([this, id] {
                     if (active_ && activeID_ == id) serverLost();
                   }));
}

void RelayWorker::LinksRestored() {
  // A relay restart empties both sides' addresses at once; without this
  // neither would offer again while ICE holds, and the standby relay path
  // would stay gone until ICE fails.
  if (remoteHasRelay_.load()) return;
  if (!env_.deps.relays || !env_.deps.relays->HasRelayAddress()) return;
  env_.log.Debug("a server link came back, asking the peer for its relay again");
  remoteHasRelay_.store(true);
}

void RelayWorker::Stale() {
  if (active_) (void)active_->Close();
  active_.reset();
  lost();
}

void RelayWorker::Stop() {
  remoteHasRelay_.store(false);
  if (!active_) return;
  if (auto r = active_->Close(); !r && !Is(r.error(), tunnel::relayproxy::ErrConnClosed)) {
    env_.log.Warn("closing relayed link: {}", r.error());
  }
  active_.reset();
}

}  // namespace vl::peerconn::detail
