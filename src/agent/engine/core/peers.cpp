// Peers of the network map, changed under syncMsgMux_, and the messages they
// send through the rendezvous service, handled under signalMu_ alone.
#include <fmt/format.h>

#include <set>

#include "agent/engine/core/core.h"
#include "agent/engine/hostaddr/hostaddr.h"
#include "agent/rendezvouslink/rendezvouslink.h"
#include "control.pb.h"
#include "platform/logging/logging.h"
#include "rendezvous.pb.h"

namespace vl::engine::core {

namespace rpb = ::veltrana::rendezvous::v1;

void Engine::updateOfflinePeers(const google::protobuf::RepeatedPtrField<pb::RemoteDevice>& devices) {
  std::vector<peerstatus::State> offline;
  for (const auto& d : devices) {
    logging::Debug("offline peer {} listed", d.dns_name());
    peerstatus::State st;
    st.IP = fmt::format("{}", fmt::join(d.allowed_prefixes(), ","));
    st.PubKey = d.tunnel_key();
    st.FQDN = d.dns_name();
    st.ConnStatusUpdate = clock_->WallNow();
    offline.push_back(std::move(st));
  }
  recorder_->ReplaceOfflinePeers(offline);
}

void Engine::removePeer(const std::string& key) {
  logging::Debug("dropping peer {}", key);
  parts_.peers->Remove(key);
  // The connection is already gone here, so a failure to drop the status record is only logged and
  // the caller carries on with its other peers.
  if (auto r = recorder_->RemovePeer(key); !r) {
    logging::Warn("cannot drop peer {} from status: {}", key, r.error().Message());
  }
}

Result<void> Engine::removeAllPeers() {
  if (!parts_.peers) return {};
  logging::Debug("dropping every peer connection");
  for (const auto& key : parts_.peers->Keys()) removePeer(key);
  return {};
}

// Removes the held peers whose key is not listed. With A, B and C held and B and D listed, A and C
// go; D is left for addNewPeer.
Result<void> Engine::removePeers(const google::protobuf::RepeatedPtrField<pb::RemoteDevice>& listed) {
  std::set<std::string> keep;
  for (const auto& d : listed) keep.insert(d.tunnel_key());
  for (const auto& key : parts_.peers->Keys()) {
    if (keep.contains(key)) continue;
    removePeer(key);
    logging::Info("peer {} removed", key);
  }
  return {};
}

// Handles only peers already held: a changed agent release or changed allowed prefixes means the
// connection is removed and made again, while a changed name alone just updates the status record.
// Unknown keys are skipped, as addNewPeer takes those.
Result<void> Engine::modifyPeers(const google::protobuf::RepeatedPtrField<pb::RemoteDevice>& listed) {
  // Points into the caller's list, which must stay unchanged until the loops below are done.
  std::vector<const pb::RemoteDevice*> changed;
  for (const auto& d : listed) {
    if (!parts_.peers->Has(d.tunnel_key())) continue;
    // A peer without a known version compares as "", so it counts as unchanged when the control
    // plane sends no release either.
    if (parts_.peers->AgentVersion(d.tunnel_key()).value_or("") != d.agent_release()) {
      changed.push_back(&d);
      continue;
    }
    auto allowed = parts_.peers->AllowedIPs(d.tunnel_key());
    if (!allowed) continue;
    if (hostaddr::CompareNetIPLists(*allowed, {d.allowed_prefixes().begin(), d.allowed_prefixes().end()})) {
      if (auto r = recorder_->UpdatePeerFQDN(d.tunnel_key(), d.dns_name()); !r) {
        logging::Warn("cannot set FQDN of peer {} in status: {}", d.tunnel_key(), r.error().Message());
      }
      continue;
    }
    changed.push_back(&d);
  }
  for (const auto* d : changed) removePeer(d->tunnel_key());
  for (const auto* d : changed) {
    if (auto r = addNewPeer(*d); !r) return r;
  }
  return {};
}

Result<void> Engine::addNewPeer(const pb::RemoteDevice& d) {
  // Makes the call harmless for a peer already held, which lets updateNetworkMap run it over the
  // full device list after modifyPeers.
  if (parts_.peers->Has(d.tunnel_key())) return {};
  std::vector<Prefix> allowed;
  for (const auto& text : d.allowed_prefixes()) {
    auto p = Prefix::Parse(text);
    if (!p) {
      logging::Error("skipping bad allowed IP: {}", p.error().Message());
      // One unreadable prefix fails the whole device, before anything is recorded or opened for
      // it.
      return Fail(p.error());
    }
    allowed.push_back(*p);
  }
  logging::Debug("preparing a connection to {}", d.tunnel_key());
  // Recorded before the connection opens, so that its first states land on
  // the record; taken out again when no connection could be made.
  bool recorded = false;
  // The status record carries the address of the first prefix. A device without prefixes gets no
  // record here but still gets a connection.
  if (!allowed.empty()) {
    if (auto r = recorder_->AddPeer(d.tunnel_key(), d.dns_name(), allowed.front().Addr().String()); !r) {
      logging::Warn("cannot add peer {} to status: {}", d.tunnel_key(), r.error().Message());
    } else {
      recorded = true;
    }
  }
  if (auto r = parts_.peers->Add(*ctx_, d.tunnel_key(), allowed, d.agent_release()); !r) {
    // Undone only if this call made the record; one that AddPeer refused to add is left alone.
    if (recorded) (void)recorder_->RemovePeer(d.tunnel_key());
    return r;
  }
  return {};
}

Result<void> Engine::HandleSignal(const rpb::PlainEnvelope& msg) {
  // Shared, so several messages can be handled at once. Everything done here must therefore bear
  // running beside another HandleSignal or AnnounceLeaving.
  std::shared_lock l(signalMu_);
  if (!ctx_ || ctx_->Err()) return Fail(ErrCanceled);
  // Once leaving has been announced, messages are dropped with success, so the sender's offer does
  // not open a connection again.
  if (leaving_.load()) return {};
  const std::string& key = msg.sender_key();
  if (!parts_.peers || !parts_.peers->Has(key)) {
    // Wraps ErrSenderNotKnownYet so that a caller can tell a sender missing from the peer list
    // apart from other failures.
    return Fail(Error::Wrapping(fmt::format("rendezvous message for {} reached the wrong peer", key),
                                rendezvouslink::ErrSenderNotKnownYet));
  }
  const auto& n = msg.negotiation();
  // Any message but the idle one wakes the peer first. Activating on KIND_ENTER_IDLE would start
  // the very connection that is put to rest below.
  if (n.kind() != rpb::Negotiation::KIND_ENTER_IDLE) parts_.peers->Activate(*ctx_, key);
  switch (n.kind()) {
    case rpb::Negotiation::KIND_OFFER:
    case rpb::Negotiation::KIND_ANSWER: {
      auto cred = rendezvouslink::UnMarshalCredential(msg);
      if (!cred) return Fail(cred.error());
      OfferAnswer oa{cred->UFrag, cred->Pwd, n.tunnel_listen_port(), n.agent_release(),
                     n.post_quantum().handshake_key(), n.post_quantum().server_address(), n.relay_url()};
      if (n.kind() == rpb::Negotiation::KIND_OFFER) {
        parts_.peers->OnRemoteOffer(key, oa);
      } else {
        parts_.peers->OnRemoteAnswer(key, oa);
      }
      break;
    }
    case rpb::Negotiation::KIND_CANDIDATE: {
      auto c = ice::UnmarshalCandidate(n.content());
      if (!c) {
        logging::Error("bad remote candidate {}: {}", n.content(), c.error().Message());
        return Fail(c.error());
      }
      auto routeManager = routesView_->load();
      // The routes are taken now, at the time of the message, and travel with the task; without a
      // route manager the candidate is checked against an empty map.
      netmap::HAMap routes = routeManager ? routeManager->GetClientRoutes() : netmap::HAMap{};
      Executor& ex = parts_.candidates ? *parts_.candidates : static_cast<Executor&>(WorkerPool::Shared());
      // The task owns copies of all it uses and does not touch the Engine, so it can run after
      // signalMu_ has been released. Success returned from here means the candidate was queued,
      // not that it was used.
      ex.Post([peers = parts_.peers, key, cand = *c, routes = std::move(routes)] {
        peers->OnRemoteCandidate(key, cand, routes);
      });
      break;
    }
    case rpb::Negotiation::KIND_ENTER_IDLE:
      parts_.peers->Deactivate(*ctx_, key);
      break;
    default:
      break;
  }
  return {};
}

void Engine::AnnounceLeaving(std::function<void()> done) {
  std::shared_lock l(signalMu_);
  // With nothing to announce, done runs at once, on this thread and with signalMu_ still held
  // shared, so it must not take that lock itself.
  if (!ctx_ || ctx_->Err() || !parts_.peers) return done();
  // Set before the announcement goes out, so that messages arriving from then on are already
  // ignored by HandleSignal.
  leaving_.store(true);
  parts_.peers->AnnounceLeaving(std::move(done));
}

}  // namespace vl::engine::core
