// The peer connection: opening and closing, the hand-overs from other
// threads, and the rooms it composes on its strand (rooms.h).
#include <cstring>

#include "agent/peerconn/peerconn.h"
#include "agent/peerconn/rooms.h"
#include "platform/envnames/envnames.h"
#include "rendezvous.pb.h"

namespace vl::peerconn {

// A start slot on its way from Open to the strand: given back if the opening
// never takes it (closed first, or the connection went).
struct Conn::Slot {
  // Made only after the limiter's Add has succeeded, so a new Slot always stands for one place
  // that has to go back.
  explicit Slot(sysutil::SemaphoreGroup* l) : limiter(l) {}
  ~Slot() {
    // start() clears `held` once the place has passed to Rooms::slotHeld. Only one of this
    // destructor and releaseSlot() therefore gives it back.
    if (held) limiter->Done(true);
  }
  sysutil::SemaphoreGroup* limiter;
  bool held = true;
};

std::string String(ConnPriority p) {
  switch (p) {
    case ConnPriority::None:
      return "None";
    case ConnPriority::PriorityRelay:
      return "PriorityRelay";
    case ConnPriority::PriorityICETurn:
      return "PriorityICETurn";
    case ConnPriority::PriorityICEP2P:
      return "PriorityICEP2P";
  }
  // Reached only by a value outside the enum: one cast from 9 prints as "ConnPriority(9)".
  return fmt::format("ConnPriority({})", static_cast<int>(p));
}

std::string String(WorkerStatus s) {
  switch (s) {
    case WorkerStatus::Disconnected:
      return "Disconnected";
    case WorkerStatus::Connected:
      return "Connected";
  }
  logging::Entry().Error("worker status {} has no name", static_cast<int32_t>(s));
  return "unknown";
}

Error ConnectionClosedError(const std::string& remote) {
  return Error::Sentinel(fmt::format("link to device {} shut down on this side", remote));
}

// Builds the key from the first 16 characters of both key texts, the larger text first. Both ends
// thus get the same key without an exchange: with local "B..." and remote "A...", and with the two
// swapped, the B half comes first.
Result<tunnel::peercfg::Key> DeterministicPSK(const std::string& localKey, const std::string& remoteKey) {
  // The copies below take 16 bytes from each text without looking at its length, so shorter texts
  // have to stop here.
  if (localKey.size() < 16 || remoteKey.size() < 16) return Fail("peer key texts are too short for a preshared key");
  const std::string& first = localKey > remoteKey ? localKey : remoteKey;
  const std::string& second = localKey > remoteKey ? remoteKey : localKey;
  tunnel::peercfg::Key k{};
  std::memcpy(k.data(), first.data(), 16);
  std::memcpy(k.data() + 16, second.data(), 16);
  return k;
}

// Tells whether a candidate's address lies inside a network that is itself reached through a
// route. An address that does not parse counts as outside, so this check alone does not drop it.
bool CandidateInRoutedNet(const ice::Candidate& c, const netmap::HAMap& routes) {
  auto ip = IPAddr::Parse(c.address);
  if (!ip) {
    logging::Entry().Error("ICE: candidate address {} is not an IP: {}", c.address, ip.error());
    return false;
  }
  for (const auto& [id, group] : routes) {
    // The first route stands for its whole group; an empty group or a null first entry is passed
    // over.
    if (group.empty() || !group.front()) continue;
    const Prefix& net = group.front()->Network;
    // A default route (/0) contains every address of its family and would drop each such
    // candidate, so it is not considered.
    if (!net.IsValid() || net.Bits() == 0) continue;
    if (net.Contains(ip->Unmap())) {
      logging::Entry().Debug("ICE: dropping candidate {}, it is inside routed network {}", c.address, net.String());
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Path word

namespace detail {

// Bits 0-1 hold the priority, bit 2 ICE, bit 3 relay, bit 4 open, and the generation starts at bit
// 8. For example 1302 = 5*256 + 16 + 4 + 2 reads as generation 5, open, ICE up, relay down,
// priority value 2.
PathWord::View PathWord::decode(uint64_t w) {
  View v;
  v.priority = static_cast<ConnPriority>(w & 3);
  v.ice = (w & 4) != 0;
  v.relay = (w & 8) != 0;
  v.open = (w & 16) != 0;
  v.gen = w >> 8;
  return v;
}

// The inverse of decode. The priority is not masked here, so its value must stay below 4 or it
// would run into the ICE bit.
uint64_t PathWord::encode(const View& v) {
  return (v.gen << 8) | (v.open ? 16 : 0) | (v.relay ? 8 : 0) | (v.ice ? 4 : 0) | static_cast<uint64_t>(v.priority);
}

// Moves the word from closed to open under a new generation, with no path up. If it is open
// already, nothing changes and the running generation stays.
bool PathWord::Begin(uint64_t gen) {
  uint64_t w = word_.load();
  for (;;) {
    if (decode(w).open) return false;
    View v;
    v.gen = gen;
    v.open = true;
    // A failed exchange reloads `w`, so the next round tests the open bit again on the value
    // another thread has just written.
    if (word_.compare_exchange_weak(w, encode(v))) return true;
  }
}

// Closes the word and returns the view it replaced. When several threads close at once, only one
// gets a view, which makes that caller the one to run the disconnected hook and the teardown.
std::optional<PathWord::View> PathWord::End() {
  uint64_t w = word_.load();
  for (;;) {
    const View old = decode(w);
    if (!old.open) return std::nullopt;
    View v;
    v.gen = old.gen;
    if (word_.compare_exchange_weak(w, encode(v))) return old;
  }
}

// Changes the word only while generation `gen` is open, so late work of an earlier opening cannot
// touch a newer one. `change` may run several times when the exchange loses a race, so it should
// do nothing but edit the view.
bool PathWord::Update(uint64_t gen, const std::function<void(View&)>& change) {
  uint64_t w = word_.load();
  for (;;) {
    View v = decode(w);
    if (!v.open || v.gen != gen) return false;
    change(v);
    // Put back after `change`, which therefore can neither close the word nor move it to another
    // generation.
    v.gen = gen;
    v.open = true;
    if (word_.compare_exchange_weak(w, encode(v))) return true;
  }
}

void LogSignalFailure(const logging::Entry& log, const std::string& text, const Error& err) {
  // A peer that is simply not connected to the rendezvous service is an ordinary condition, so it
  // is logged at debug level only.
  if (Is(err, rendezvouslink::ErrRecipientNotConnected)) {
    log.Debug("{}: {}", text, err);
  } else {
    log.Error("{}: {}", text, err);
  }
}

// ---------------------------------------------------------------------------
// Outbox

Outbox::Outbox(Env& env) : env_(env) {}

// Queues a message and starts it if nothing is in flight. The job keeps the generation it was
// queued under, and `done` is called only while that generation is still current.
void Outbox::Send(Build build, std::string what, Done done) {
  queue_.push_back(Job{std::move(build), std::move(what), std::move(done), env_.loop.Gen()});
  next();
}

// Jobs with generation 0 were queued while no opening ran, such as the idle notice, and stay. A
// send already in flight is not in the queue and runs to its end.
void Outbox::DropQueued() {
  std::erase_if(queue_, [](const Job& j) { return j.gen != 0; });
}

void Outbox::next() {
  if (inFlight_ || queue_.empty()) return;
  auto sig = env_.deps.signaler;
  if (!sig) {
    // No rendezvous client: every send fails as one that is not ready.
    std::deque<Job> jobs = std::exchange(queue_, {});
    // The queue was emptied into `jobs` first, so a `done` that calls Send again does not change
    // the container being walked.
    for (auto& j : jobs) {
      if (j.done && j.gen == env_.loop.Gen()) {
        j.done(Fail(ErrRendezvousNotReady));
      } else {
        LogSignalFailure(env_.log, j.what, ErrRendezvousNotReady);
      }
    }
    return;
  }
  inFlight_ = true;
  current_ = std::move(queue_.front());
  queue_.pop_front();
  // The outcome comes back to the strand whatever the opening by then, so
  // that the next send goes. It is posted beneath the strand first: that
  // executor outlives the connection, and the gate stops it there once the
  // connection is gone.
  sig->SendAsync(current_.build(*sig), env_.loop.Under(),
                 env_.loop.CallbackAny([this](Result<void> r) { finished(r); }));
}

// Ends the send in flight and starts the next. If the job has a `done` but its opening is over,
// the outcome is dropped without a log line.
void Outbox::finished(const Result<void>& r) {
  inFlight_ = false;
  // The job is moved out and the in-flight mark cleared before `done` runs, because `done` may
  // call Send, which can start a new send and fill current_ at once. The next() at the end then
  // finds it in flight and returns.
  Job job = std::move(current_);
  current_ = Job{};
  if (!job.done) {
    if (!r) LogSignalFailure(env_.log, job.what, r.error());
  } else if (job.gen == env_.loop.Gen()) {
    job.done(r);
  }
  next();
}

// ---------------------------------------------------------------------------
// The rooms of one connection

struct Rooms {
  Rooms(Executor& under, Clock& clock, const Deps& deps, const ConnConfig& config, Rand& rand,
        const logging::Entry& log, peerstatus::StateDump& trace, bool controlling)
      : loop(under, clock),
        env{deps, config, loop, rand, log, trace, controlling, Context::Background(), {}, false, false},
        outbox(env),
        negotiator(env, outbox),
        ice(env),
        relay(env),
        watch(env),
        selector(env, word, watch) {}

  Loop loop;  // first: its strand goes last
  // Atomic, so other threads can read the path state and open or close the connection without
  // waiting for the strand.
  PathWord word;
  Env env;
  Outbox outbox;
  Negotiator negotiator;
  IceWorker ice;
  RelayWorker relay;
  WgWatch watch;
  PathSelector selector;
  CancelFunc cancel;
  bool slotHeld = false;
  // The generation of the last opening that start() let through. stop() compares with it to
  // recognise a close that a newer opening has overtaken.
  uint64_t lastStarted = 0;
  // The ICE user fragment of the peer's last offer or answer in this
  // opening: a new one means the peer's side started over.
  std::string remoteUfrag;
};

}  // namespace detail

// ---------------------------------------------------------------------------
// The connection

Result<std::shared_ptr<Conn>> Conn::New(Deps deps, ConnConfig config) {
  if (config.WgConfig.AllowedIps.empty()) return Fail("peer has no allowed IPs");
  return std::shared_ptr<Conn>(new Conn(std::move(deps), std::move(config)));
}

// The recorder must not be null, while clock, random source and executor have defaults. Comparing
// the key texts makes exactly one of two ends with different keys the controlling one. The rooms
// keep references to the members set here.
Conn::Conn(Deps deps, ConnConfig config)
    : deps_(std::move(deps)),
      config_(std::move(config)),
      clock_(deps_.clock != nullptr ? *deps_.clock : static_cast<Clock&>(SystemClock::Get())),
      rand_(deps_.rand != nullptr ? *deps_.rand : Rand::Global()),
      log_(logging::WithField("device", config_.Key)),
      controlling_(config_.LocalKey > config_.Key),
      trace_(std::make_unique<peerstatus::StateDump>(log_, *deps_.recorder, config_.Key, clock_)) {
  Executor& under = deps_.executor != nullptr ? *deps_.executor : static_cast<Executor&>(WorkerPool::Shared());
  rooms_ = std::make_unique<detail::Rooms>(under, clock_, deps_, config_, rand_, log_, *trace_, controlling_);
  detail::Rooms& r = *rooms_;
  // The hooks wired from here on hold plain references to the rooms or to this connection. That
  // works because the rooms own the hooks and the connection owns the rooms.
  r.negotiator.dispatch = [&r](const OfferAnswer& oa) {
    r.env.log.Info("remote offer received: agent version {}, WireGuard port {}", oa.Version, oa.WgListenPort);
    // An empty stored fragment marks the first offer or answer of this opening, which is no
    // restart. With "abcd" stored, another "abcd" changes nothing, while "wxyz" drops the old
    // session's state before the offer is passed on.
    if (!r.remoteUfrag.empty() && oa.IceCredentials.UFrag != r.remoteUfrag) {
      r.env.log.Info("the peer started a new session, dropping the old one's keys and ICE agent");
      r.selector.RemoteRestarted(oa.RosenpassPubKey);
      r.ice.RemoteRestarted();
    }
    r.remoteUfrag = oa.IceCredentials.UFrag;
    r.relay.OnOffer(oa);
    if (!r.env.relayOnly) r.ice.OnOffer(oa);
  };
  r.negotiator.allPathsUp = [this] { return AllPathsUp(); };
  // The start slot covers only the time until the first offer is out, so established connections
  // do not use up the limiter.
  r.negotiator.firstOfferSent = [this] { releaseSlot(); };
  r.negotiator.linksRestored = [&r] { r.relay.LinksRestored(); };
  r.ice.ready = [&r](ConnPriority p, ICEConnInfo info) { r.selector.IceReady(p, std::move(info)); };
  r.ice.lost = [&r] { r.selector.IceLost(); };
  r.ice.sendCandidate = [&r](const ice::Candidate& c, const char* what) {
    const std::string key = r.env.config.Key;
    // Candidate and key are captured by value, since the outbox builds the message only when its
    // turn comes.
    r.outbox.Send([c, key](const Signaler& s) { return s.Candidate(c, key); },
                  fmt::format("{} {}", what, key));
  };
  r.relay.ready = [&r](std::shared_ptr<tunnel::relayproxy::RelayConn> rc, std::vector<uint8_t> pqKey,
                       std::string pqAddr) { r.selector.RelayReady(std::move(rc), std::move(pqKey), std::move(pqAddr)); };
  r.relay.serverLost = [&r] { r.selector.RelayServerLost(); };
  r.relay.lost = [&r] { r.selector.RelayLost(); };
  r.watch.stale = [&r] { r.relay.Stale(); };
  r.selector.pathDown = [&r](const char* reason, bool ice) { r.negotiator.PathDown(reason, ice); };
  r.selector.connected = [this](const std::vector<uint8_t>& pqKey, const std::string& pqAddr) {
    // The hook is looked up at call time, so one set after construction is still used.
    if (connectedHook_) connectedHook_(config_.Key, pqKey, AllowedIP().String(), pqAddr);
  };
}

Conn::~Conn() {
  // No handler runs after this, so the rooms are ours alone: an opening that
  // is still open, or whose close had not run yet, stops here.
  rooms_->loop.Close();
  const auto was = rooms_->word.End();
  if (was && was->Up() && disconnectedHook_) disconnectedHook_(config_.WgConfig.RemoteKey);
  // Covers an opening still running on the strand as well as one closed whose queued stop never
  // ran. No idle notice is sent from here.
  if (was || rooms_->loop.Gen() != 0) stop(rooms_->loop.Gen(), false);
  releaseSlot();
  trace_->Stop();
  rooms_.reset();
}

void Conn::releaseSlot() {
  // Makes repeated calls harmless: the first offer, stop() and the destructor may each call this,
  // but the place goes back once.
  if (!rooms_->slotHeld) return;
  rooms_->slotHeld = false;
  deps_.limiter->Done(true);
}

// ---------------------------------------------------------------------------
// Open and close

Result<void> Conn::Open(const Context& ctx) {
  std::shared_ptr<Slot> slot;
  if (deps_.limiter != nullptr) {
    if (!deps_.limiter->Add(ctx)) {
      deps_.limiter->Done(false);
      return Fail(ctx.Err().value_or(ErrCanceled));
    }
    // From here the place goes back by itself on each return, and also if the posted start is
    // dropped unrun. It is shared because the posted function has to hold it too.
    slot = std::make_shared<Slot>(deps_.limiter);
  }
  auto creds = traversal::iceagent::GenerateICECredentials();
  if (!creds) return Fail(creds.error());
  // Taken before Begin, so an Open that finds the connection open uses up a number. Generations
  // may have gaps but they only grow, which stop() relies on.
  const uint64_t gen = nextGen_.fetch_add(1);
  // Opening an open connection succeeds and changes nothing; the new credentials and the slot are
  // discarded.
  if (!rooms_->word.Begin(gen)) return {};
  log_.Info("waiting for the remote offer");
  rooms_->loop.PostAny([this, gen, ctx, creds = *creds, slot] {
    rooms_->env.creds = creds;
    start(gen, ctx, slot.get());
  });
  return {};
}

void Conn::start(uint64_t gen, const Context& ctx, Slot* slot) {
  detail::Rooms& r = *rooms_;
  const auto now = r.word.Load();
  if (!now.open || now.gen != gen) return;  // closed before it started
  // Close ends the word before it posts its stop, so a new start can get ahead of it. With
  // generation 3 running and 4 starting, 3 is stopped here; the late stop(3) then finds 3 < 4 and
  // leaves the new opening alone.
  if (r.loop.Gen() != 0) stop(r.loop.Gen(), false);
  if (slot != nullptr) {
    // From here the strand owns the place, and releaseSlot() gives it back.
    slot->held = false;
    r.slotHeld = true;
  }
  r.lastStarted = gen;
  r.remoteUfrag.clear();
  // A nonzero generation is what lets offers, answers and candidates through on the strand, so it
  // is set before the negotiator starts.
  r.loop.SetGen(gen);
  auto [octx, cancel] = Context::WithCancel(ctx);
  r.env.ctx = octx;
  r.cancel = cancel;
  r.env.localRelay = deps_.relays && deps_.relays->HasRelayAddress();
  auto relayOnly = envnames::Lookup("VL_RELAY_ONLY");
  // Only the exact text "true" turns this on; "1" or "TRUE" does not. It is read anew for each
  // opening.
  r.env.relayOnly = relayOnly && *relayOnly == "true";
  trace_->Start(octx, r.loop.strand());

  peerstatus::State s = r.selector.Record();
  s.ConnStatus = peerstatus::ConnStatus::Connecting;
  if (auto u = deps_.recorder->UpdatePeerState(s); !u) log_.Warn("recording connecting state: {}", u.error());
  r.negotiator.Start();
}

// The word closes at once on the caller's thread, so IsOpen() is false when this returns, while
// the teardown follows on the strand. `closed` runs there, after the stop.
void Conn::Close(bool signalIdle, std::function<void()> closed) {
  auto was = rooms_->word.End();
  if (!was) {
    log_.Debug("peer connection already closed");
    // After a stop that may still be queued.
    if (closed) rooms_->loop.PostAny(std::move(closed));
    return;
  }
  log_.Info("closing peer connection");
  // Runs on the caller's thread before the stop is posted, so the hook is called while the
  // WireGuard peer has not yet been removed by this close. It is skipped if no path was up.
  if (was->Up() && disconnectedHook_) disconnectedHook_(config_.WgConfig.RemoteKey);
  rooms_->loop.PostAny([this, gen = was->gen, signalIdle, closed = std::move(closed)] {
    stop(gen, signalIdle);
    if (closed) closed();
  });
}

// Handles three cases: the running opening is torn down in full; one older than the last started
// returns early; one closed before it ever started skips the rooms but still removes the peer and
// records Idle.
void Conn::stop(uint64_t gen, bool signalIdle) {
  detail::Rooms& r = *rooms_;
  if (r.loop.Gen() == gen && gen != 0) {
    r.cancel();
    r.negotiator.Stop();
    r.watch.Stop();
    r.selector.Stop();
    r.relay.Stop();
    r.ice.Stop();
    releaseSlot();
    // Generation 0 comes before the idle notice below, which is then queued as belonging to no
    // opening. DropQueued clears what the ended opening left behind, and the notice is still sent.
    r.loop.SetGen(0);
    r.outbox.DropQueued();
  } else if (gen < r.lastStarted) {
    // A later opening runs already; only the notice is still due.
    if (signalIdle) log_.Debug("telling peer the link is idle: skipped, the link opened again");
    return;
  }
  if (signalIdle) {
    const std::string key = config_.Key;
    r.outbox.Send([key](const Signaler& s) { return s.Idle(key); }, "telling peer the link is idle");
  }
  // A failure here is only logged, so the recorded state still becomes Idle.
  if (auto e = config_.WgConfig.WgInterface->RemovePeer(config_.WgConfig.RemoteKey); !e) {
    log_.Error("removing WireGuard peer: {}", e.error());
  }
  peerstatus::State s = r.selector.Record();
  s.ConnStatus = peerstatus::ConnStatus::Idle;
  s.Relayed = false;
  if (auto u = deps_.recorder->UpdatePeerState(s); !u) log_.Debug("recording idle state: {}", u.error());
  if (auto u = deps_.recorder->UpdateWireGuardPeerState(config_.Key, {}); !u) {
    log_.Debug("clearing WireGuard counters: {}", u.error());
  }
  log_.Info("the device connection has fully stopped");
}

// ---------------------------------------------------------------------------
// State reads

bool Conn::IsConnected() const {
  // Open and path bits come from one load, so they belong to the same moment.
  const auto v = rooms_->word.Load();
  return v.open && v.Up();
}

bool Conn::IsOpen() const { return rooms_->word.Load().open; }

ConnPriority Conn::ActivePriority() const { return rooms_->word.Load().priority; }

WorkerStatus Conn::ICEState() const {
  // Closing clears the path bits along with the open bit, so a closed connection reads as
  // Disconnected here.
  return rooms_->word.Load().ice ? WorkerStatus::Connected : WorkerStatus::Disconnected;
}

WorkerStatus Conn::RelayState() const {
  return rooms_->word.Load().relay ? WorkerStatus::Connected : WorkerStatus::Disconnected;
}

void Conn::SetOnConnected(ConnectedHook hook) { connectedHook_ = std::move(hook); }

void Conn::SetOnDisconnected(DisconnectedHook hook) { disconnectedHook_ = std::move(hook); }

// ICE must be up, and the relay too if one is possible with this peer. ICE up with no relay
// possible gives true; ICE up with a possible relay down gives false, and so does a relay without
// ICE.
bool Conn::AllPathsUp() const {
  const auto v = rooms_->word.Load();
  const bool relayPossible = v.open && rooms_->relay.PossibleWithPeer();
  const bool up = v.ice && (!relayPossible || v.relay);
  if (!up) {
    const char* ice = v.ice ? "Connected" : "Disconnected";
    if (relayPossible) {
      log_.Trace("link check: relay {}, ICE {}", v.relay ? "Connected" : "Disconnected", ice);
    } else {
      log_.Trace("link check: ICE {}", ice);
    }
  }
  return up;
}

// ---------------------------------------------------------------------------
// Hand-overs from other threads

bool Conn::OnRemoteOffer(const OfferAnswer& oa) {
  trace_->RemoteOffer();
  const auto v = rooms_->word.Load();
  log_.Info("remote offer received (ICE {}, relay {})", v.ice ? "Connected" : "Disconnected",
            v.relay ? "Connected" : "Disconnected");
  if (!v.open) {
    log_.Warn("remote offer dropped, the connection is closed");
    return false;
  }
  handOver(oa, true);
  return true;
}

bool Conn::OnRemoteAnswer(const OfferAnswer& oa) {
  trace_->RemoteAnswer();
  const auto v = rooms_->word.Load();
  log_.Info("remote answer received (priority {}, ICE {}, relay {})", String(v.priority),
            v.ice ? "Connected" : "Disconnected", v.relay ? "Connected" : "Disconnected");
  if (!v.open) {
    log_.Debug("remote answer dropped, the connection is closed");
    return false;
  }
  handOver(oa, false);
  return true;
}

void Conn::handOver(const OfferAnswer& oa, bool isOffer) {
  // The offer is copied, as the caller's object may be gone when this runs. The generation is
  // tested again because a stop can run between the caller's check and this point.
  rooms_->loop.PostAny([this, oa, isOffer] {
    if (rooms_->loop.Gen() == 0) {
      log_.Info("handshake loop stopped");
      return;
    }
    rooms_->negotiator.OnRemote(oa, isOffer);
  });
}

void Conn::OnRemoteCandidate(const ice::Candidate& c, const netmap::HAMap& routes) {
  trace_->RemoteCandidate();
  if (!IsOpen()) {
    log_.Warn("ICE: remote candidate arrived before the agent exists");
    return;
  }
  // Candidate and routes are copied for the strand, so the routes used are those of the time of
  // the call.
  rooms_->loop.PostAny([this, c, routes] {
    if (rooms_->loop.Gen() == 0) {
      log_.Warn("ICE: remote candidate arrived before the agent exists");
      return;
    }
    rooms_->ice.OnRemoteCandidate(c, routes);
  });
}

}  // namespace vl::peerconn
