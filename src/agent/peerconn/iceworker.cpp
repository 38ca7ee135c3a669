// The ICE path of one peer connection: an agent made for a remote offer, its
// candidates sent to the peer, its connect completing on the strand.
#include "agent/peerconn/rooms.h"

#include <utility>

namespace vl::peerconn::detail {

using tunnel::relayproxy::RelayConn;

IceWorker::IceWorker(Env& env) : env_(env) {}

// The first offer builds the agent, and later ones only nudge it while it lives. Order matters:
// handlers go in before gathering, so no candidate or state change is missed, and the queued
// remote candidates go in last, once agent_ is set and connecting.
void IceWorker::OnOffer(const OfferAnswer& oa) {
  const logging::Entry& log = env_.log;
  log.Debug("ICE: handling remote offer");
  if (agent_) {
    // The peer kept its credentials (a new session dropped the agent
    // already): the running agent carries on. If its checks gave up while
    // the path was cut, the peer's new message is the sign to try them
    // again; both sides get one, the offer on one side and its answer on
    // the other.
    log.Debug("ICE: agent still running, retrying its failed checks");
    agent_->RetryFailedPairs();
    return;
  }
  std::vector<ice::CandidateType> types;
  // With a relay on both ends the TURN candidates are left out, as that relay already covers a
  // blocked direct path. This case is tested before ForceRelay.
  if (env_.localRelay && !oa.RelaySrvAddress.empty()) {
    types = {ice::CandidateType::Host, ice::CandidateType::ServerReflexive};
  } else if (traversal::iceagent::ForceRelay()) {
    types = {ice::CandidateType::Relay};
  } else {
    types = {ice::CandidateType::Host, ice::CandidateType::ServerReflexive, ice::CandidateType::Relay};
  }
  log.Debug("ICE: creating agent");
  if (!env_.deps.agents) {
    log.Error("ICE: creating agent: create agent: no ICE agent source");
    return;
  }
  auto made = env_.deps.agents(types, env_.creds.ufrag, env_.creds.pwd, env_.config.ICEConfig);
  if (!made) {
    log.Error("ICE: creating agent: {}", Wrap("create agent", made.error()));
    return;
  }
  std::shared_ptr<IceAgent> agent = std::move(*made);
  auto [actx, acancel] = Context::WithCancel(env_.ctx);
  // Each agent gets its own number, which its callbacks carry. If agent 1 is dropped and an offer
  // makes agent 2, a late candidate of agent 1 still carries 1, fails the comparison with agentID_
  // and is ignored.
  const uint64_t id = ++agentID_;
  agent_ = agent;
  cancel_ = acancel;
  portHintSent_ = false;
  lastConnected_ = false;

  Loop& loop = env_.loop;
  auto onCandidate = loop.Callback([this, id](const ice::Candidate& c) { localCandidate(id, c); });
  agent->OnCandidate([onCandidate](const std::optional<ice::Candidate>& c) mutable {
    if (c) onCandidate(*c);
  });
  agent->OnConnectionStateChange(
      loop.Callback([this, id](ice::ConnectionState st) { stateChanged(id, st); }));
  agent->OnSelectedCandidatePairChange([log, key = env_.config.Key](const ice::Candidate& local,
                                                                     const ice::Candidate& remote) {
    log.Debug("ICE: using the candidate pair {} (local) and {} (remote) for device {}", local.String(),
              remote.String(), key);
  });
  agent->OnSuccessfulSelectedPairBindingResponse(loop.Callback([this](Duration rtt) {
    if (auto r = env_.deps.recorder->UpdateLatency(env_.config.Key, rtt); !r) {
      env_.log.Debug("ICE: recording peer latency: {}", r.error());
    }
  }));

  log.Debug("ICE: gathering candidates");
  if (auto r = agent->GatherCandidates(); !r) {
    // An agent that cannot gather never connects; keeping it would make
    // every later offer of this opening be ignored.
    log.Debug("ICE: gathering candidates: {}", r.error());
    drop(id);
    return;
  }
  log.Debug("ICE: connecting");
  // The offer is copied into the callback because connected() needs its Rosenpass fields later.
  // The second function closes a link that arrives when connected() cannot be run for it.
  ConnDone done = loop.CallbackOr([this, id, oa](ConnResult r) { connected(id, oa, std::move(r)); },
                                  [](ConnResult r) {
                                    if (r && *r) (void)(*r)->Close();
                                  });
  // The two peers must take opposite roles, one dialing and one accepting. Both use the remote
  // side's credentials from the offer.
  if (env_.controlling) {
    agent->Dial(actx, oa.IceCredentials.UFrag, oa.IceCredentials.Pwd, std::move(done));
  } else {
    agent->Accept(actx, oa.IceCredentials.UFrag, oa.IceCredentials.Pwd, std::move(done));
  }
  // The queue is emptied before its entries are used. An offer that failed further up returns
  // without reaching this line, so the queue stays for the next offer.
  for (Early& e : std::exchange(early_, {})) addRemote(e.candidate, e.routes);
}

void IceWorker::connected(uint64_t id, const OfferAnswer& oa, ConnResult conn) {
  // Both tests are needed: drop() clears agent_ but leaves agentID_ alone, so a dropped agent
  // without a successor still matches by number. The link has no taker then and is closed here.
  if (agentID_ != id || !agent_) {
    if (conn && *conn) (void)(*conn)->Close();
    return;
  }
  if (!conn) {
    env_.log.Debug("ICE: connecting to peer: {}", conn.error());
    // A failed connect leaves the agent failed; it goes now so the next
    // offer makes a new one.
    drop(id);
    return;
  }
  env_.log.Debug("ICE: connected");
  auto pair = agent_->GetSelectedCandidatePair();
  if (!pair) return;
  ICEConnInfo info;
  info.RemoteConn = *conn;
  info.RosenpassPubKey = oa.RosenpassPubKey;
  info.RosenpassAddr = oa.RosenpassAddr;
  info.LocalIceCandidateType = std::string(ice::CandidateTypeString(pair->local.type));
  info.RemoteIceCandidateType = std::string(ice::CandidateTypeString(pair->remote.type));
  info.LocalIceCandidateEndpoint = fmt::format("{}:{}", pair->local.address, pair->local.port);
  info.RemoteIceCandidateEndpoint = fmt::format("{}:{}", pair->remote.address, pair->remote.port);
  // One relayed end is enough. A local host candidate paired with a remote relay candidate gives
  // Relayed true and RelayedOnLocal false, and the link is handed over as PriorityICETurn.
  info.Relayed = pair->local.type == ice::CandidateType::Relay || pair->remote.type == ice::CandidateType::Relay;
  info.RelayedOnLocal = pair->local.type == ice::CandidateType::Relay;
  env_.log.Debug("ICE: handing link to the connection");
  ready(info.Relayed ? ConnPriority::PriorityICETurn : ConnPriority::PriorityICEP2P, std::move(info));
}

void IceWorker::stateChanged(uint64_t id, ice::ConnectionState st) {
  env_.log.Debug("ICE: state is now {}", ice::ConnectionStateString(st));
  if (agentID_ != id) return;
  if (st == ice::ConnectionState::Connected) {
    lastConnected_ = true;
    return;
  }
  if (st != ice::ConnectionState::Failed && st != ice::ConnectionState::Disconnected) return;
  // The flag is cleared before lost(), so one loss is reported once. If Disconnected is followed
  // by Failed, the second passes the id test but finds the flag false, and drop() returns early
  // because agent_ is already empty.
  if (lastConnected_) {
    lastConnected_ = false;
    lost();
  }
  drop(id);
}

void IceWorker::drop(uint64_t id) {
  if (agentID_ != id || !agent_) return;
  // Cancelling first ends a Dial or Accept still under way before its agent is closed.
  cancel_();
  if (auto r = agent_->Close(); !r) env_.log.Warn("ICE: closing agent: {}", r.error());
  agent_.reset();
}

void IceWorker::RemoteRestarted() {
  if (!agent_) return;
  env_.log.Debug("ICE: the peer started a new session, dropping the agent of the old one");
  if (lastConnected_) {
    lastConnected_ = false;
    lost();
  }
  drop(agentID_);
}

void IceWorker::Stop() {
  early_.clear();
  // drop() compares the number it is given with agentID_, so the increment must come after it. The
  // increment then makes callbacks still queued from this agent stale.
  drop(agentID_);
  ++agentID_;
  lastConnected_ = false;
}

void IceWorker::localCandidate(uint64_t id, const ice::Candidate& c) {
  if (agentID_ != id || !agent_) return;
  env_.log.Debug("ICE: local candidate {}", c.String());
  sendCandidate(c, "ICE: sending candidate to peer");
  const bool wantHint =
      !portHintSent_ && c.type == ice::CandidateType::ServerReflexive && c.relatedPort && *c.relatedPort != c.port;
  if (!wantHint) return;
  auto addr = c.Addr();
  auto related = c.relatedAddress ? AddrPort::Parse(fmt::format("{}:{}", *c.relatedAddress, *c.relatedPort))
                                  : Result<AddrPort>(Fail("candidate has no related address"));
  Result<ice::Candidate> hint = Fail("candidate has no address");
  if (addr && related) {
    auto net = c.Network();
    hint = agent_->NewServerReflexive(net ? std::string(ice::NetworkTypeString(*net)) : std::string("udp4"),
                                      AddrPort(addr->Addr(), related->Port()), c.component, *addr);
  } else if (!related) {
    hint = Fail(related.error());
  }
  if (!hint) {
    env_.log.Error("ICE: building WireGuard port candidate: {}", hint.error());
    return;
  }
  // Set only after the hint was built, so a failure lets the next server reflexive candidate try
  // again.
  portHintSent_ = true;
  sendCandidate(*hint, "ICE: sending WireGuard port candidate");
}

void IceWorker::OnRemoteCandidate(const ice::Candidate& c, const netmap::HAMap& routes) {
  env_.log.Debug("ICE: remote candidate from {}: {}", env_.config.Key, c.String());
  if (!agent_) {
    // Candidates can overtake the offer they belong to, so they wait here. Once kEarlyCandidates
    // are waiting, further ones are dropped.
    if (early_.size() >= kEarlyCandidates) {
      env_.log.Warn("ICE: remote candidate arrived before the agent exists");
      return;
    }
    env_.log.Debug("ICE: remote candidate arrived before the agent exists; the agent takes it when it is made");
    early_.push_back(Early{c, routes});
    return;
  }
  addRemote(c, routes);
}

void IceWorker::addRemote(const ice::Candidate& c, const netmap::HAMap& routes) {
  // A candidate inside a network routed to peers is left out, since reaching it could lead through
  // the tunnel it is meant to carry. Callers make sure that agent_ is set.
  if (CandidateInRoutedNet(c, routes)) return;
  if (auto r = agent_->AddRemoteCandidate(c); !r) env_.log.Error("ICE: adding remote candidate failed");
}

}  // namespace vl::peerconn::detail
