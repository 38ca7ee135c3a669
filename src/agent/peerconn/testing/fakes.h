// Fakes of what a peer connection drives, for unit tests. Each records the
// calls it gets; all are thread-safe.
#pragma once
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/peerconn/peerconn.h"
#include "rendezvous.pb.h"

namespace vl::peerconn::testing {

// A relayed (or ICE) connection that carries nothing.
class FakeRelayConn final : public tunnel::relayproxy::RelayConn {
 public:
  explicit FakeRelayConn(std::string remote) : remote_(std::move(remote)) {}
  // Blocks until the context ends and then fails with its error, so a reader sees neither data nor
  // an end of stream. Close does not wake it; only the context does.
  Result<size_t> Read(const Context& ctx, std::span<uint8_t>) override {
    ctx.Wait();
    return Fail(*ctx.Err());
  }
  Result<void> Write(std::span<const uint8_t>) override { return {}; }
  // Counted rather than flagged, so a test can tell a double close (2) from a single one.
  // FakeRelayManager also reads a count of 0 as "still open".
  Result<void> Close() override {
    std::lock_guard l(mu_);
    ++closes;
    return {};
  }
  std::string RemoteAddr() const override { return remote_; }
  int Closes() {
    std::lock_guard l(mu_);
    return closes;
  }

 private:
  std::mutex mu_;
  int closes = 0;
  std::string remote_;
};

// One log is shared by all proxies of a FakeWGIface, which keeps the order of events across
// proxies visible, such as one proxy starting work before another pauses.
struct ProxyLog {
  std::mutex mu;
  std::vector<std::string> events;  // "<endpoint> work|pause|close"
  void Add(const std::string& e) {
    std::lock_guard l(mu);
    events.push_back(e);
  }
  // Empties the log, so the next Take returns only what happened since this one.
  std::vector<std::string> Take() {
    std::lock_guard l(mu);
    return std::exchange(events, {});
  }
};

class FakeProxy final : public tunnel::relayproxy::Proxy {
 public:
  FakeProxy(std::shared_ptr<ProxyLog> log, AddrPort ep, Result<void> addResult)
      : log_(std::move(log)), ep_(ep), addResult_(std::move(addResult)) {}
  // The connection is kept even when the scripted result is a failure, so a later CloseConn still
  // closes it.
  Result<void> AddTurnConn(const Context&, const AddrPort&, std::shared_ptr<tunnel::relayproxy::RelayConn> c) override {
    conn_ = std::move(c);
    return addResult_;
  }
  // The event is logged on every call, also when no connection was added. The connection is not
  // released here, so a second call closes it again and its count shows 2.
  Result<void> CloseConn() override {
    log_->Add(ep_.String() + " close");
    if (conn_) (void)conn_->Close();
    return {};
  }
  AddrPort EndpointAddr() const override { return ep_; }
  void Pause() override { log_->Add(ep_.String() + " pause"); }
  void SetDisconnectListener(std::function<void()> fn) override {
    std::lock_guard l(mu_);
    onDisconnect_ = std::move(fn);
  }
  void Work() override { log_->Add(ep_.String() + " work"); }
  // What the pump does when the relayed connection fails by itself.
  void FireDisconnect() {
    std::function<void()> fn;
    {
      // Copied under the lock and called after it is released, so the listener may call
      // SetDisconnectListener without a deadlock. It stays registered and can fire again.
      std::lock_guard l(mu_);
      fn = onDisconnect_;
    }
    if (fn) fn();
  }

 private:
  std::shared_ptr<ProxyLog> log_;
  AddrPort ep_;
  Result<void> addResult_;
  std::shared_ptr<tunnel::relayproxy::RelayConn> conn_;
  std::mutex mu_;
  std::function<void()> onDisconnect_;
};

struct PeerUpdate {
  std::string key;
  Duration keepAlive{0};
  std::optional<AddrPort> endpoint;
  std::optional<tunnel::peercfg::Key> psk;
};

// Stands in for the WireGuard interface: it hands out fake proxies, records peer changes and
// answers stats from a map the test fills. The fields are public; hold mu_ to touch them while a
// connection is running, but do not call the methods with it held, since they lock it themselves.
class FakeWGIface final : public WGIface {
 public:
  std::shared_ptr<ProxyLog> proxyLog = std::make_shared<ProxyLog>();

  Result<tunnel::peercfg::WGStats> PeerStats(const std::string& peerKey) override {
    std::lock_guard l(mu_);
    // A set statsErr wins over any stored stats. Without it a peer is unknown until the test puts
    // it in `stats`, for example with SetHandshake; UpdatePeer adds no entry.
    if (statsErr) return Fail(*statsErr);
    auto it = stats.find(peerKey);
    if (it == stats.end()) return Fail("WireGuard reports no stats for peer " + peerKey);
    return it->second;
  }
  std::unique_ptr<tunnel::relayproxy::Proxy> GetProxy() override {
    std::lock_guard l(mu_);
    ++proxies_;
    auto p = std::make_unique<FakeProxy>(
        proxyLog, AddrPort(IPAddr::V4(127, 1, 0, static_cast<uint8_t>(proxies_)), 51820), proxyAddResult);
    made.push_back(p.get());
    return p;
  }
  Result<void> UpdatePeer(const std::string& peerKey, const std::vector<Prefix>&, Duration keepAlive,
                          const std::optional<AddrPort>& endpoint,
                          const std::optional<tunnel::peercfg::Key>& psk) override {
    std::lock_guard l(mu_);
    // A scripted result replaces the whole call: neither the update nor the endpoint is recorded,
    // even if the result is success. It runs with mu_ held, so it must not call back into this
    // fake.
    if (!updateResults.empty()) {
      std::function<Result<void>()> next = std::move(updateResults.front());
      updateResults.pop_front();
      return next();
    }
    updates.push_back({peerKey, keepAlive, endpoint, psk});
    // An update without an endpoint leaves the current one in place, so an address learned through
    // Roam survives it.
    if (endpoint) endpoints[peerKey] = *endpoint;
    return {};
  }
  Result<void> RemovePeer(const std::string& peerKey) override {
    std::lock_guard l(mu_);
    // Only the call is noted; the stats and endpoint of the peer remain and can still be read
    // afterwards.
    removed.push_back(peerKey);
    return {};
  }
  Result<void> SetPresharedKey(const std::string& peerKey, const tunnel::peercfg::Key& psk,
                               bool restartSession) override {
    std::lock_guard l(mu_);
    keyChanges.push_back({peerKey, psk, restartSession});
    return {};
  }
  void SetHandshake(const std::string& key, WallTime t) {
    std::lock_guard l(mu_);
    stats[key].LastHandshake = t;
  }
  // What WireGuard does on an authenticated packet from `from`.
  void Roam(const std::string& key, const AddrPort& from) {
    std::lock_guard l(mu_);
    endpoints[key] = from;
  }
  std::optional<AddrPort> Endpoint(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = endpoints.find(key);
    return it == endpoints.end() ? std::nullopt : std::optional<AddrPort>(it->second);
  }
  std::vector<PeerUpdate> TakeUpdates() {
    std::lock_guard l(mu_);
    return std::exchange(updates, {});
  }
  // Index in order of creation, 0 being the first; null when that proxy has not been made. The
  // pointer is valid only as long as the connection keeps the proxy.
  FakeProxy* Proxy(size_t i) {
    std::lock_guard l(mu_);
    return i < made.size() ? made[i] : nullptr;
  }

  std::mutex mu_;
  std::map<std::string, tunnel::peercfg::WGStats> stats;
  std::optional<Error> statsErr;
  std::vector<PeerUpdate> updates;
  std::map<std::string, AddrPort> endpoints;  // the peer's current endpoint
  std::deque<std::function<Result<void>()>> updateResults;  // one per UpdatePeer; none: success
  std::vector<std::string> removed;
  struct KeyChange {
    std::string key;
    tunnel::peercfg::Key psk;
    bool restartSession = false;
  };
  std::vector<KeyChange> keyChanges;
  Result<void> proxyAddResult;
  std::vector<FakeProxy*> made;  // owned by the connection
  int proxies_ = 0;
};

// The rendezvous client: every Send is recorded.
class FakeRendezvous final : public rendezvouslink::Client {
 public:
  Result<void> Close() override { return {}; }
  rendezvouslink::Status GetStatus() const override { return rendezvouslink::kStatusConnected; }
  bool IsHealthy() override { return true; }
  // Independent of Send: clearing `ready` changes what Signaler::Ready reports, but messages are
  // still accepted and recorded.
  bool Ready() const override { return ready.load(); }
  Result<void> Receive(const Context& ctx, rendezvouslink::MessageHandler) override {
    ctx.Wait();
    return {};
  }
  // Ends when `ctx` does, with no message.
  void StartReceive(const Context& ctx, Executor& owner, rendezvouslink::MessageHandler,
                    std::function<void(Result<void>)> done) override {
    std::lock_guard l(mu);
    // `owner` is captured by reference and must still exist when the context ends. The outcome is
    // posted there instead of being called from whichever thread ends the context.
    receives.push_back(ctx.OnDone([&owner, done] { owner.Post([done] { done({}); }); }));
  }
  Result<void> Send(const rendezvouslink::pb::PlainEnvelope& msg) override {
    if (beforeSend) beforeSend();
    std::lock_guard l(mu);
    // Recorded before the scripted result is taken, so a failed send also shows up in Sent. The
    // scripted function runs with `mu` held and must not call Sent or Send.
    sent.push_back(msg);
    if (!sendResults.empty()) {
      std::function<Result<void>()> next = std::move(sendResults.front());
      sendResults.pop_front();
      return next();
    }
    return {};
  }
  // Sends in the call, or on `asyncPool` when set, and posts the outcome.
  void SendAsync(const rendezvouslink::pb::PlainEnvelope& msg, Executor& caller,
                 std::function<void(Result<void>)> done) override {
    // The message and `done` are copied because the pool may run this after the call has returned.
    // `caller` is a reference and must outlive the send.
    auto run = [this, msg, &caller, done] {
      Result<void> r = Send(msg);
      caller.Post([done, r] { done(r); });
    };
    if (asyncPool == nullptr) {
      run();
    } else if (!asyncPool->TryPost(run)) {
      // With a full pool the message is never sent or recorded; the caller learns it through
      // `done`, just as it would a failed send.
      caller.Post([done] { done(Fail(ErrPoolFull)); });
    }
  }
  Result<void> SendToStream(const rendezvouslink::pb::SealedEnvelope&) override { return {}; }
  void SetAuthToken(std::string_view) override {}
  void SetOnReconnectedListener(std::function<void()> cb) override {
    std::lock_guard l(mu);
    onReconnected = std::move(cb);
  }
  bool StreamConnected() const override { return true; }
  void AwaitStreamConnected(const Context&, std::shared_ptr<Executor> caller, std::function<void()> done) override {
    // The stream counts as connected from the start, so there is nothing to wait for and the
    // context is not used.
    caller->Post(std::move(done));
  }

  // Messages of one kind sent so far.
  std::vector<rendezvouslink::pb::PlainEnvelope> Sent(rendezvouslink::pb::Negotiation::Kind kind) {
    std::lock_guard l(mu);
    std::vector<rendezvouslink::pb::PlainEnvelope> out;
    for (const auto& m : sent) {
      if (m.negotiation().kind() == kind) out.push_back(m);
    }
    return out;
  }

  std::atomic<bool> ready{true};
  std::mutex mu;
  std::vector<rendezvouslink::pb::PlainEnvelope> sent;
  std::deque<std::function<Result<void>()>> sendResults;  // one per Send; none: success
  std::function<void()> onReconnected;
  std::vector<DoneRegistration> receives;  // under mu
  std::function<void()> beforeSend;  // runs first in every Send, outside the lock; set before use
  BlockingPool* asyncPool = nullptr;  // where SendAsync sends; none: in the call; set before use
};

class FakeRelayManager final : public RelayManager {
 public:
  bool HasRelayAddress() const override { return hasAddress.load(); }
  Result<std::string> RelayInstanceAddress() const override {
    std::lock_guard l(mu);
    if (instance.empty()) return Fail("no home relay link");
    return instance;
  }
  void OpenConn(const Context&, const std::string& relayAddress, const std::string& peerKey, ConnDone done,
                std::function<void()> onRelayGone) override {
    // The result is made under the lock, but `done` runs after it is released, so it may open
    // another connection or ask for the address at once.
    ConnResult r = [&]() -> ConnResult {
      std::lock_guard l(mu);
      // Noted before the failure checks, so `opened` counts failed attempts as well, while `conns`
      // holds only the successful ones.
      opened.push_back(relayAddress);
      if (openErr) return Fail(*openErr);
      if (oncePerPeer) {
        auto it = byPeer.find(peerKey);
        // A peer's earlier connection blocks a new one only until its first Close; after that the
        // new one takes its place in byPeer.
        if (it != byPeer.end() && it->second->Closes() == 0) return Fail(ErrRelayConnAlreadyOpen);
      }
      auto c = std::make_shared<FakeRelayConn>(relayAddress);
      conns.push_back(c);
      byPeer[peerKey] = c;
      // Registered only on success: a failed open gets no notice when the relay goes away.
      if (onRelayGone) closeListeners[relayAddress].push_back(std::move(onRelayGone));
      return std::shared_ptr<tunnel::relayproxy::RelayConn>(c);
    }();
    if (executor != nullptr) {
      executor->Post([done = std::move(done), r = std::move(r)] { done(r); });
    } else {
      done(std::move(r));
    }
  }
  void FireClose(const std::string& relayAddress) {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard l(mu);
      // Taking the list out makes each listener fire once per open. They run outside the lock, so
      // a listener may open a connection again and register anew for the next FireClose.
      fns = std::exchange(closeListeners[relayAddress], {});
    }
    for (auto& f : fns) f();
  }

  std::atomic<bool> hasAddress{true};
  Executor* executor = nullptr;  // where opens complete; none: in the call
  // A second open to a peer whose relayed connection is still open fails
  // as the relay manager's does.
  bool oncePerPeer = false;
  mutable std::mutex mu;
  // Shared ownership keeps the connections alive after their users drop them, so a test can still
  // check Closes.
  std::map<std::string, std::shared_ptr<FakeRelayConn>> byPeer;
  std::string instance = "rels://relay-a.test:443";
  std::optional<Error> openErr;
  std::vector<std::string> opened;
  std::vector<std::shared_ptr<FakeRelayConn>> conns;
  std::map<std::string, std::vector<std::function<void()>>> closeListeners;
};

// An ICE agent driven by the test: it reports what the test tells it to.
class FakeIceAgent final : public IceAgent {
 public:
  // State kept apart from the agents, because the connection owns and destroys them while the test
  // still wants the counts. Agents made by one factory share it; a test that needs different
  // behaviour for some peers uses a second one.
  struct Shared {
    std::mutex mu;
    std::vector<std::vector<ice::CandidateType>> madeWith;
    // Agents that exist right now, in the order made. The factory adds them and the destructor
    // removes them, so a pointer is good only while its agent lives.
    std::vector<FakeIceAgent*> live;
    int closed = 0;
    int dials = 0;
    int accepts = 0;
    int retries = 0;  // RetryFailedPairs calls
    std::optional<Error> gatherErr;
    std::optional<Error> makeErr;
    // What the next Dial/Accept returns; none: an error.
    std::string dialRemote = "203.0.113.7:51820";
    std::optional<Error> dialErr;
    // Dial/Accept never complete before their context ends (no path).
    bool unreachable = false;
    ice::CandidatePair pair;
    std::vector<ice::Candidate> remoteAdded;
    std::vector<ice::Candidate> local;  // what GetLocalCandidates answers
  };

  explicit FakeIceAgent(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  // Takes the shared lock, so an agent must not be destroyed by code that already holds it.
  ~FakeIceAgent() override {
    std::lock_guard l(s_->mu);
    std::erase(s_->live, this);
  }
  void OnCandidate(std::function<void(const std::optional<ice::Candidate>&)> fn) override { onCand = std::move(fn); }
  void OnConnectionStateChange(std::function<void(ice::ConnectionState)> fn) override { onState = std::move(fn); }
  void OnSelectedCandidatePairChange(std::function<void(const ice::Candidate&, const ice::Candidate&)>) override {}
  void OnSuccessfulSelectedPairBindingResponse(std::function<void(Duration)> fn) override { onRtt = std::move(fn); }
  // Success reports no candidates by itself; the test delivers them by calling onCand.
  Result<void> GatherCandidates() override {
    std::lock_guard l(s_->mu);
    if (s_->gatherErr) return Fail(*s_->gatherErr);
    return {};
  }
  Result<void> AddRemoteCandidate(const ice::Candidate& c) override {
    std::lock_guard l(s_->mu);
    s_->remoteAdded.push_back(c);
    return {};
  }
  void RetryFailedPairs() override {
    std::lock_guard l(s_->mu);
    ++s_->retries;
  }
  void Dial(const Context& ctx, const std::string&, const std::string&, ConnDone done) override {
    {
      std::lock_guard l(s_->mu);
      ++s_->dials;
    }
    connect(ctx, std::move(done));
  }
  void Accept(const Context& ctx, const std::string&, const std::string&, ConnDone done) override {
    {
      std::lock_guard l(s_->mu);
      ++s_->accepts;
    }
    connect(ctx, std::move(done));
  }
  Result<ice::CandidatePair> GetSelectedCandidatePair() override {
    std::lock_guard l(s_->mu);
    return s_->pair;
  }
  Result<std::vector<ice::Candidate>> GetLocalCandidates() override {
    std::lock_guard l(s_->mu);
    return s_->local;
  }
  Result<ice::Candidate> NewServerReflexive(const std::string&, const AddrPort& addr, uint16_t component,
                                            const AddrPort& related) override {
    ice::Candidate c = ice::MakeCandidate(ice::CandidateType::ServerReflexive, addr, related);
    c.component = component;
    return c;
  }
  Result<void> Close() override {
    std::lock_guard l(s_->mu);
    // Counts calls, not agents: closing one agent twice adds 2.
    ++s_->closed;
    return {};
  }

  std::function<void(const std::optional<ice::Candidate>&)> onCand;
  std::function<void(ice::ConnectionState)> onState;
  std::function<void(Duration)> onRtt;

 private:
  // Dial and Accept both end here and differ only in their counter. On a reachable path `done`
  // runs within the call, with the lock released, so it may use the agent again.
  void connect(const Context& ctx, ConnDone done) {
    ConnResult r = [&]() -> ConnResult {
      std::lock_guard l(s_->mu);
      if (s_->dialErr) return Fail(*s_->dialErr);
      return std::shared_ptr<tunnel::relayproxy::RelayConn>(std::make_shared<FakeRelayConn>(s_->dialRemote));
    }();
    bool unreachable = false;
    {
      std::lock_guard l(s_->mu);
      unreachable = s_->unreachable;
    }
    // Checked before the result is used, so `unreachable` wins over dialErr. `done` then runs when
    // the context ends, with its error, or ErrCanceled if it has none.
    if (unreachable) {
      pending_ = ctx.OnDone([done, ctx] { done(Fail(ctx.Err().value_or(ErrCanceled))); });
      return;
    }
    done(std::move(r));
  }
  std::shared_ptr<Shared> s_;
  DoneRegistration pending_;
};

// Each call makes a new agent on the same Shared and notes the candidate types it was asked for.
// With makeErr set nothing is made or noted. The raw pointer is stored before ownership passes to
// the caller.
inline IceAgentFactory FakeIceAgents(std::shared_ptr<FakeIceAgent::Shared> s) {
  return [s](const std::vector<ice::CandidateType>& types, const std::string&, const std::string&,
             const traversal::iceagent::Config&) -> Result<std::unique_ptr<IceAgent>> {
    std::lock_guard l(s->mu);
    if (s->makeErr) return Fail(*s->makeErr);
    s->madeWith.push_back(types);
    auto a = std::make_unique<FakeIceAgent>(s);
    s->live.push_back(a.get());
    return std::unique_ptr<IceAgent>(std::move(a));
  };
}

}  // namespace vl::peerconn::testing
