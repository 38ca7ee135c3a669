// The relayed path of one peer connection: a relayed connection opened for a
// remote offer, on this side's relay when controlling and on the peer's
// otherwise, watched for the loss of its relay server.
#include "agent/peerconn/rooms.h"

namespace vl::peerconn::detail {

using tunnel::relayproxy::RelayConn;

RelayWorker::RelayWorker(Env& env, uint64_t listenerKey) : env_(env), listenerKey_(listenerKey) {}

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
  relays->OpenConn(env_.ctx, server, env_.config.Key,
                   env_.loop.CallbackOr(
                       [this, server, oa](ConnResult r) {
                         if (!r) {
                           if (Is(r.error(), ErrRelayConnAlreadyOpen)) {
                             env_.log.Debug("relayed link already open, keeping it");
                           } else {
                             env_.log.Error("opening relayed link: {}", r.error());
                           }
                           return;
                         }
                         opened(server, oa, std::move(*r));
                       },
                       [log = env_.log](ConnResult r) {
                         if (!r || !*r) return;
                         if (auto c = (*r)->Close(); !c) log.Warn("closing unused relayed link: {}", c.error());
                       }));
}

void RelayWorker::opened(std::string address, OfferAnswer oa, std::shared_ptr<RelayConn> conn) {
  active_ = conn;
  auto added =
      env_.deps.relays->AddCloseListener(address, listenerKey_, env_.loop.Callback([this] { serverLost(); }));
  if (!added) {
    env_.log.Error("watching relay server {} for close: {}", address, added.error());
    (void)active_->Close();
    active_.reset();
    return;
  }
  env_.log.Debug("relayed link open through {}", address);
  ready(std::move(conn), oa.RosenpassPubKey, oa.RosenpassAddr);
}

void RelayWorker::Stale() {
  if (active_) (void)active_->Close();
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
