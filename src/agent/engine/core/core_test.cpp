// The engine with every component a fake that writes one shared call log.
#include "agent/engine/core/core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "agent.pb.h"
#include "agent/pktfilter/rules/testing/fake_firewall.h"
#include "agent/rendezvouslink/rendezvouslink.h"
#include "agent/tunnel/device/device.h"
#include "control.pb.h"
#include "rendezvous.pb.h"

namespace vl::engine::core {
namespace {

using pktfilter::rules::testing::FakeFirewall;

// An entry is both evidence and a gate. Tests compare the entries with the expected order, and
// HoldAt turns one named entry into a stopping point, so that a test can act while the engine
// stands in the middle of that step. One mutex guards the entries and the state of the hold, since
// calls arrive from the engine's threads as well as the test's.
class CallLog {
 public:
  void Add(std::string s) {
    // Filled under the lock and waited on after it. Waiting with mu_ held would block the other
    // threads' entries and the test's own Take, and the tests that hold a step need both to go on
    // meanwhile.
    std::shared_future<void> hold;
    {
      std::lock_guard l(mu_);
      // The name is cleared at the match, so one HoldAt holds one call and a later call of the
      // same name passes. The future becomes ready before the entry is pushed, but both happen
      // under mu_, so a test woken by it finds the entry in its next Take.
      if (s == holdAt_) {
        holdAt_.clear();
        reached_.set_value();
        hold = released_;
      }
      calls_.push_back(std::move(s));
    }
    if (hold.valid()) hold.wait();
  }
  // The next call named `name` holds its caller, once logged, until
  // Release; the future is ready when it is held.
  std::future<void> HoldAt(std::string name) {
    std::lock_guard l(mu_);
    holdAt_ = std::move(name);
    // A promise can be fulfilled once, so a new hold gets a new pair; this lets the tests that
    // loop over several steps reuse one log. The release is a shared future because Add waits on a
    // copy of its own.
    reached_ = {};
    release_ = {};
    released_ = release_.get_future().share();
    return reached_.get_future();
  }
  // Called once for a HoldAt: a second call without a new HoldAt throws, as the promise is already
  // fulfilled. If it runs before the named call arrives, that call is still logged and then passes
  // without waiting.
  void Release() { release_.set_value(); }
  // Hands out the entries and leaves the log empty, so a check made after it sees just the calls
  // since then. Tests also call it and drop the result, to put a start or a first map behind them.
  std::vector<std::string> Take() {
    std::lock_guard l(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::string holdAt_;  // under mu_
  std::promise<void> reached_, release_;
  std::shared_future<void> released_;
};

// Where a fake fails: the call's name in the log.
using Failures = std::set<std::string>;

// Logs before it looks for a failure, so the failing call is itself an entry and a test can find
// where the sequence broke. The error text comes from the name: "tunnel create" fails with "tunnel
// create failed", which the engine then wraps as "create tunnel interface: tunnel create failed".
Result<void> step(CallLog& log, const Failures& fail, const std::string& name) {
  log.Add(name);
  if (fail.contains(name)) return Fail(name + " failed");
  return {};
}

class FakeTunnel final : public TunnelIface {
 public:
  FakeTunnel(CallLog& l, const Failures& f) : log(l), fail(f) {}
  Result<void> Create() override { return step(log, fail, "tunnel create"); }
  Result<void> Up() override { return step(log, fail, "tunnel up"); }
  Result<void> Close() override { return step(log, fail, "tunnel close"); }
  Result<void> UpdateAddr(const std::string& cidr) override {
    if (auto r = step(log, fail, "tunnel addr " + cidr); !r) return r;
    if (fail.contains("tunnel addr in place")) return Fail(tunnel::device::ErrAddrNeedsNewDevice);
    return {};
  }
  Result<peerstatus::WGFullStats> FullStats() override { return peerstatus::WGFullStats{}; }
  // Tells a broken device from an unknown peer: with "tunnel stats" set the read fails for
  // whatever key is asked, else it fails for keys other than k1. Nothing is logged, so counter
  // refreshes do not disturb the call order that tests compare.
  Result<peerstatus::WGStats> PeerStats(const std::string& key) override {
    if (fail.contains("tunnel stats")) return Fail("device gone");
    if (key != "k1") return Fail("no such peer");
    peerstatus::WGStats s;
    s.RxBytes = 1234;
    return s;
  }
  CallLog& log;
  // A reference to the fixture's set, not a copy: a test that changes the set after Start changes
  // what the running fakes do from their next call on.
  const Failures& fail;
};

class FakeFlow final : public FlowManager {
 public:
  explicit FakeFlow(CallLog& l) : log(l) {}
  Result<void> Update(const pb::FlowLogEndpoint& f) override {
    log.Add("flow update " + f.url());
    return {};
  }
  void SendUnsentOnClose(WallTime) override { log.Add("flow send on close"); }
  // With onClose set, the fake keeps quiet after logging and the test decides when `done` runs,
  // which holds the stop at this step. Without it the close is over at once. `done` may be empty,
  // hence the check.
  void Close(std::function<void()> done) override {
    log.Add("flow close");
    if (onClose) return onClose(std::move(done));
    if (done) done();
  }
  CallLog& log;
  // Takes Close's `done` (a delivery under way) instead of running it.
  std::function<void(std::function<void()>)> onClose;
};

class FakePQ final : public PQManager {
 public:
  FakePQ(CallLog& l, const Failures& f) : log(l), fail(f) {}
  Result<void> Run() override { return step(log, fail, "pq run"); }
  void Close() override { log.Add("pq close"); }
  int Port() const override { return 51999; }
  CallLog& log;
  const Failures& fail;
};

class FakeSaver final : public StateSaver {
 public:
  explicit FakeSaver(CallLog& l) : log(l) {}
  void Start(const Context&) override { log.Add("saver start"); }
  Result<void> Stop(const Context&) override {
    log.Add("saver stop");
    return {};
  }
  Result<void> PersistState() override {
    log.Add("saver write");
    return {};
  }
  CallLog& log;
};

class FakeDNS final : public mapconv::DNSServer {
 public:
  FakeDNS(CallLog& l, const Failures& f) : log(l), fail(f) {}
  Result<void> Initialize() override { return step(log, fail, "dns init"); }
  // Writes the serial and the number of custom zones into the entry, so "dns update 5 zones=0"
  // shows that the map's serial reached the DNS server together with its configuration.
  Result<void> UpdateDNSServer(uint64_t serial, const netmap::Config& cfg) override {
    log.Add(fmt::format("dns update {} zones={}", serial, cfg.CustomZones.size()));
    return {};
  }
  // The last call of a map that applies in full. Tests use "dns probe" as the sign that an update
  // went through to its end, and its absence as the sign that it stopped early.
  void ProbeAvailability() override { log.Add("dns probe"); }
  void Stop() override { log.Add("dns stop"); }
  CallLog& log;
  const Failures& fail;
};

class FakeRoutes final : public mapconv::RouteManager {
 public:
  FakeRoutes(CallLog& l, const Failures& f) : log(l), fail(f) {}
  Result<void> Init() override { return step(log, fail, "routes init"); }
  Result<void> SetFirewall(pktfilter::rules::Manager*) override { return step(log, fail, "routes firewall"); }
  // Logs how many routes came in and returns an empty classification; the tests follow the
  // hand-over and its order, not the result of sorting the routes.
  Classified ClassifyRoutes(const std::vector<netmap::Route>& r) override {
    log.Add(fmt::format("routes classify {}", r.size()));
    return {};
  }
  Result<void> UpdateRoutes(uint64_t serial, const Classified&, bool) override {
    log.Add(fmt::format("routes update {}", serial));
    return {};
  }
  // Logs the direction and the joined names, for example "routes select off net-a", and reports
  // success inside the call, so a test that waits for `done` measures just the way through the
  // engine.
  void ApplySelection(netmap::SelectionChange change, std::function<void(Result<void>)> done) override {
    log.Add(fmt::format("routes select {} {}", change.Select ? "on" : "off", fmt::join(change.NetIDs, ",")));
    done({});
  }
  netmap::HAMap GetClientRoutes() override { return {}; }
  void Stop() override { log.Add("routes stop"); }
  CallLog& log;
  const Failures& fail;
};

class FakeACL final : public AccessRules {
 public:
  explicit FakeACL(CallLog& l) : log(l) {}
  void ApplyFiltering(const pb::NetworkSnapshot& s, bool) override { log.Add(fmt::format("acl {}", s.revision())); }
  CallLog& log;
};

class FakeConns final : public ConnManager {
 public:
  FakeConns(CallLog& l, const Failures& f) : log(l), fail(f) {}
  void Start(const Context&) override { log.Add("conns start"); }
  void HaltOnDemand() override { log.Add("conns halt"); }
  Result<void> UpdatedRemoteFeatureFlag(bool on) override {
    log.Add(fmt::format("conns on-demand {}", on));
    return {};
  }
  void UpdateRouteHAMap(const netmap::HAMap&) override { log.Add("conns ha"); }
  void SetExcludeList(const std::set<std::string>& keys) override {
    log.Add(fmt::format("conns exclude {}", keys.size()));
  }
  CallLog& log;
  const Failures& fail;
};

struct FakePeer {
  std::vector<Prefix> allowed;
  std::string release;
};

// Thread-safe, as the real store is: signals may arrive while a map applies.
class FakePeers final : public PeerConns {
 public:
  FakePeers(CallLog& l, const Failures& f) : log(l), fail(f) {}
  // Keys come out sorted, since the fake store is a std::map. The expected order of removals in
  // the tests, k2 before k5, fits this order.
  std::vector<std::string> Keys() override {
    std::lock_guard g(mu);
    std::vector<std::string> out;
    for (const auto& [k, p] : peers) out.push_back(k);
    return out;
  }
  bool Has(const std::string& key) override {
    std::lock_guard g(mu);
    return peers.contains(key);
  }
  // Uses at(), which throws for a key that is not stored. The engine therefore has to ask for a
  // peer it knows to be in the store; a wrong question ends the test instead of passing as "no
  // version". AllowedIPs works the same way.
  std::optional<std::string> AgentVersion(const std::string& key) override {
    std::lock_guard g(mu);
    return peers.at(key).release;
  }
  std::optional<std::vector<Prefix>> AllowedIPs(const std::string& key) override {
    std::lock_guard g(mu);
    return peers.at(key).allowed;
  }
  // The entry is logged after mu is released, because a log call can be held by a test for as long
  // as it likes and the store must stay readable meanwhile.
  void Remove(const std::string& key) override {
    {
      std::lock_guard g(mu);
      peers.erase(key);
    }
    log.Add("peer remove " + key);
  }
  // A failure at either check leaves the peer out of the store, though "peer add" is already
  // logged. The hook runs before the peer is stored and without mu, so another thread can send a
  // signal to a stored peer from inside it: that signal looks the sender up under the same mutex.
  Result<void> Add(const Context&, const std::string& key, const std::vector<Prefix>& allowed,
                   const std::string& release) override {
    if (auto r = step(log, fail, "peer add " + key); !r) return r;
    if (allowed.empty()) return Fail(Wrap("build connection for peer", Error("peer has no allowed IPs")));
    if (onAdd) onAdd(key);
    std::lock_guard g(mu);
    peers[key] = {allowed, release};
    return {};
  }
  void Activate(const Context&, const std::string& key) override { log.Add("peer activate " + key); }
  void Deactivate(const Context&, const std::string& key) override { log.Add("peer deactivate " + key); }
  // Completes inside the call, which the contract permits, so a test can check the count of
  // completions right after AnnounceLeaving returns.
  void AnnounceLeaving(std::function<void()> done) override {
    log.Add("peers leaving");
    done();
  }
  // Writes out the two halves of the credentials and the port, so the entry "peer offer k1 uf:pw
  // port=51820" proves that the engine split the message content at the colon and carried the
  // listen port along.
  void OnRemoteOffer(const std::string& key, const OfferAnswer& o) override {
    log.Add(fmt::format("peer offer {} {}:{} port={}", key, o.UFrag, o.Pwd, o.WgListenPort));
  }
  void OnRemoteAnswer(const std::string& key, const OfferAnswer&) override { log.Add("peer answer " + key); }
  void OnRemoteCandidate(const std::string& key, const ice::Candidate&, const netmap::HAMap&) override {
    log.Add("peer candidate " + key);
  }
  std::mutex mu;
  std::map<std::string, FakePeer> peers;
  std::function<void(const std::string&)> onAdd;  // set before use; runs inside Add, no lock held
  CallLog& log;
  const Failures& fail;
};

class FakeWatcher final : public LinkWatcher {
 public:
  explicit FakeWatcher(CallLog& l) : log(l) {}
  void Start() override { log.Add("watcher start"); }
  void Close() override { log.Add("watcher close"); }
  CallLog& log;
};

// The streams wait for their context; the test ends them by cancelling.
class FakeServices final : public Services {
 public:
  FakeServices(CallLog& l, const Failures& f) : log(l), fail(f) {}
  // Opens nothing: the stream's whole life is its registration on the context. When the context
  // ends, the outcome is posted to `owner` as a success, the agreed result for a stream ended by
  // its context. `owner` is captured by reference, so it has to stay alive until that post has
  // run.
  void StartReceive(const Context& ctx, Executor& owner, std::function<void(Result<void>)> done) override {
    std::lock_guard l(mu);
    streams.push_back(ctx.OnDone([this, &owner, done] { endOrHold("rendezvous", [&owner, done] { owner.Post([done] { done({}); }); }); }));
  }
  // With holdEnds, a stream whose context ended keeps its outcome until the
  // test lets it go with EndHeld.
  void endOrHold(const std::string& stream, std::function<void()> end) {
    {
      std::lock_guard l(mu);
      if (holdEnds) {
        heldEnds[stream] = std::move(end);
        return;
      }
    }
    end();
  }
  // The stream's context must have ended with holdEnds set, or at() throws for the missing name.
  // The entry stays in the map with an empty function, so a name is to be released once.
  void EndHeld(const std::string& stream) {
    std::function<void()> end;
    {
      std::lock_guard l(mu);
      end = std::exchange(heldEnds.at(stream), nullptr);
    }
    end();
  }
  // Answers at once, or with holdStream when the test calls ConnectStream.
  void AwaitStreamConnected(const Context&, std::shared_ptr<Executor> caller, std::function<void()> done) override {
    log.Add("rendezvous await");
    std::lock_guard l(mu);
    if (!holdStream) return caller->Post(std::move(done));
    heldStream = [caller, done] { caller->Post(done); };
  }
  // The held wait's answer, as the stream's rise gives it.
  void ConnectStream() {
    std::function<void()> answer;
    {
      std::lock_guard l(mu);
      answer = std::exchange(heldStream, nullptr);
    }
    if (answer) answer();
  }
  void SetAuthToken(const std::string& t) override { log.Add("token " + t); }
  // The control stream ends with the context, or with EndSync.
  void StartSync(const Context& ctx, Executor& owner, std::function<Result<void>(const pb::DeviceStateUpdate&)>,
                 std::function<void(Result<void>)> done) override {
    auto once = std::make_shared<std::once_flag>();
    auto end = [&owner, done, once](Result<void> r) {
      std::call_once(*once, [&] { owner.Post([done, r] { done(r); }); });
    };
    std::lock_guard l(mu);
    // Doubles as a mark that the control stream was opened: a test that finds it null knows that
    // the start has not come this far.
    endSync = end;
    streams.push_back(ctx.OnDone([this, end] { endOrHold("control", [end] { end({}); }); }));
  }
  // Copies the function under mu and calls it outside. A stream must have been started, since
  // calling an empty function throws.
  void EndSync(Result<void> r) {
    std::function<void(Result<void>)> end;
    {
      std::lock_guard l(mu);
      end = endSync;
    }
    end(std::move(r));
  }
  Result<void> SyncMeta(const std::vector<pb::DeviceRequirement>& checks) override {
    return step(log, fail, fmt::format("sync meta {}", checks.size()));
  }
  Result<void> UpdateRelayToken(const std::string& p, const std::string&) override {
    return step(log, fail, "relay token " + p);
  }
  void SetRelayServers(const std::vector<std::string>& urls) override {
    log.Add(fmt::format("relay servers {}", urls.size()));
  }
  void ServeRelays() override { log.Add("relay serve"); }
  // Just the rendezvous link can be made unhealthy; the control link below answers true, so a
  // failed probe in these tests is due to the rendezvous link or to a server.
  bool RendezvousHealthy() override { return !fail.contains("rendezvous health"); }
  bool ControlHealthy() override { return true; }
  // Keeps the flag in the entry, which lets tests tell the two kinds of reset apart:
  // "connecting=true" after a network or range change, "connecting=false" after the control
  // stream's end.
  void StoreReset(bool connecting) override { log.Add(fmt::format("reset connecting={}", connecting)); }
  CallLog& log;
  const Failures& fail;
  // Tests lock this mutex themselves to read or set the members under it, because the engine's
  // threads may use the fake at the same moment.
  std::mutex mu;
  std::vector<DoneRegistration> streams;           // under mu
  std::function<void(Result<void>)> endSync;       // under mu
  bool holdStream = false;                         // under mu
  std::function<void()> heldStream;                // under mu
  bool holdEnds = false;                           // under mu
  std::map<std::string, std::function<void()>> heldEnds;  // under mu
};

// Owns the fakes' shared state and builds engines over it. The factories capture the fixture and
// read its members when they are called, so a test can replace `firewall` or `attempt` or change
// `fail` between engines. An engine has to be gone before the fixture is, since its parts refer to
// the log, the failures, the clock and the services.
class EngineTest : public ::testing::Test {
 protected:
  std::unique_ptr<Engine> make(Settings s = {}, const std::function<void(Parts&)>& edit = {},
                               Duration stopPause = std::chrono::milliseconds(0)) {
    if (s.WgAddr.empty()) s.WgAddr = "100.64.0.2/16";
    s.PublicKey = "me";
    Parts p;
    p.newTunnel = [this](const Settings&, RouteCheck) -> Result<std::shared_ptr<TunnelIface>> {
      log.Add("tunnel new");
      if (fail.contains("tunnel new")) return Fail("no TUN device");
      return std::make_shared<FakeTunnel>(log, fail);
    };
    p.newFlowManager = [this](TunnelIface&) {
      log.Add("flow new");
      return std::make_shared<FakeFlow>(log);
    };
    p.newPQManager = [this]() -> Result<std::shared_ptr<PQManager>> {
      log.Add("pq new");
      if (fail.contains("pq new")) return Fail("no key");
      return std::make_shared<FakePQ>(log, fail);
    };
    p.saver = std::make_shared<FakeSaver>(log);
    p.newDNSServer = [this]() -> Result<std::shared_ptr<mapconv::DNSServer>> {
      log.Add("dns new");
      if (fail.contains("dns new")) return Fail("bad listen address");
      return std::make_shared<FakeDNS>(log, fail);
    };
    p.newRouteManager = [this] { return std::make_shared<FakeRoutes>(log, fail); };
    p.newFirewall = [this](TunnelIface& t) {
      log.Add("firewall new");
      EXPECT_NE(dynamic_cast<FakeTunnel*>(&t), nullptr) << "the filter is made over the created tunnel";
      // A null filter with an error, which is how the factory reports that no filter could be
      // made. The engine has to end the start here rather than go on without a filter.
      if (fail.contains("firewall new")) return fwsetup::MadeFilter{nullptr, fwsetup::ErrNoKernelFilter, {}};
      // The third member reads the host's local addresses again. It is logged when a map applies
      // and may fail through "local ips", a failure the engine is expected to survive.
      return fwsetup::MadeFilter{firewall, std::nullopt, [this]() -> Result<void> {
                                   log.Add("firewall local ips");
                                   if (fail.contains("local ips")) return Fail("panic: bad interface");
                                   return {};
                                 }};
    };
    p.interfaces = [] { return Result<std::vector<fwsetup::HostInterface>>(std::vector<fwsetup::HostInterface>{}); };
    p.newAccessRules = [this](fwsetup::FilterPtr) {
      log.Add("acl new");
      return std::make_shared<FakeACL>(log);
    };
    p.newConnManager = [this](const std::vector<std::string>&) {
      conns = std::make_shared<FakeConns>(log, fail);
      return conns;
    };
    p.newWatcher = [this] { return std::make_shared<FakeWatcher>(log); };
    p.services = &services;
    p.peers = peers;
    // Candidate deliveries wait in this executor until a test runs it, which makes the moment they
    // reach the peer predictable.
    p.candidates = &candidateJobs;
    // Probes answer inside the call with fixed addresses. The host name alone decides about
    // failure: a STUN server at down.example gives no answer, others do.
    p.probeSTUN = [](const Context&, const ice::URL& u, traversal::probes::ProbeDone done) {
      if (u.host == "down.example") return done(Fail("no answer"));
      done(std::string("198.51.100.7:40000"));
    };
    p.probeTURN = [](const Context&, const ice::URL&, traversal::probes::ProbeDone done) {
      done(std::string("203.0.113.9:50000"));
    };
    // The guard ticks on a strand the test never runs.
    p.guard.strand = guardStrand;
    p.guard.clock = &clock;
    // Accepts a job and drops it, so the guard looks at nothing on the host. The test about the
    // guard replaces this with an executor that it runs itself.
    p.guard.runBlocking = [](std::function<void()>) { return true; };
    if (edit) edit(p);
    Timings t;
    t.stopPause = stopPause;
    auto e = std::make_unique<Engine>(attempt.ctx, attempt.cancel, s, &recorder, std::move(p),
                                      std::vector<pb::DeviceRequirement>{}, t, &clock);
    return e;
  }

  CallLog log;
  // Names of the steps that are to fail, read by the fakes at the moment of the call. An empty set
  // means that nothing fails.
  Failures fail;
  FakeClock clock;
  peerstatus::Status recorder{"https://control.example"};
  std::shared_ptr<FakeFirewall> firewall = std::make_shared<FakeFirewall>();
  std::shared_ptr<FakeConns> conns;
  std::shared_ptr<FakePeers> peers = std::make_shared<FakePeers>(log, fail);
  ManualExecutor candidateJobs;
  FakeServices services{log, fail};
  std::shared_ptr<ManualExecutor> guardStrand = std::make_shared<ManualExecutor>();
  Context::WithCancelResult attempt = Context::WithCancel(Context::Background());
};

// The calls of a start with default settings. It has no post-quantum step, since that is off by
// default. The opening of the control stream and the start of the guard leave no entry, so the
// list ends with the wait for the rendezvous stream and is the same for a start that is still
// waiting and for one that has finished.
const std::vector<std::string> kStartOrder = {
    "tunnel new",  "flow new",        "saver start",  "dns new",
    "routes init", "tunnel create",   "firewall new", "routes firewall",
    "tunnel up",   "acl new",         "dns init",     "conns start",
    "watcher start", "rendezvous await"};

TEST_F(EngineTest, StartAndStopInOrder) {
  auto e = make();
  ASSERT_TRUE(e->Start());
  EXPECT_EQ(log.Take(), kStartOrder);
  EXPECT_TRUE(e->HasInterface());
  EXPECT_EQ(e->GetWgAddr().Network.String(), "100.64.0.0/16");
  EXPECT_EQ(e->GetFirewallManager(), firewall);

  // Asked for before the stop because the flow logs need the request before their Close; it is the
  // first entry in the list below, ahead of the first step that takes something down.
  e->SendFlowRecordsOnStop(clock.WallNow() + std::chrono::seconds(2));
  ASSERT_TRUE(e->Stop());
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"flow send on close", "dns stop", "routes stop", "watcher close", "conns halt",
                                                  "tunnel close", "flow close", "saver stop",
                                                  "saver write"}));
  EXPECT_EQ(firewall->Closed(), 1);
  EXPECT_FALSE(e->HasInterface());
  EXPECT_FALSE(e->GetWgAddr().IP.IsValid());
  EXPECT_EQ(e->GetFirewallManager(), nullptr) << "a stopped engine hands out no filter";
  EXPECT_FALSE(e->RequestRestart("late")) << "the engine context has ended";
  EXPECT_TRUE(log.Take().empty()) << "a refused restart leaves the connection state alone";
}

// The control stream's end while the agent runs is reported on the
// stream's strand: the connection state is reset and the attempt ends; a
// Stop afterwards finds the stream ended.
TEST_F(EngineTest, TheControlStreamsEndRestartsTheAttempt) {
  auto e = make();
  ASSERT_TRUE(e->Start());
  log.Take();
  services.EndSync(Fail("the control plane went away"));
  // Ends with the attempt or after ten seconds, so an engine that does not react fails the test
  // instead of hanging it. The check that follows looks at the attempt itself, because the bounded
  // context also ends on time-out.
  auto bound = Context::WithTimeout(attempt.ctx, SystemClock::Get(), std::chrono::seconds(10));
  bound.ctx.Wait();
  ASSERT_TRUE(attempt.ctx.Err()) << "the attempt was ended";
  // Read right after the attempt has ended, so the reset has to be stored before the attempt is
  // cancelled. The flag is false here: the end of the control stream stores the reset without
  // turning the status to "Connecting" first.
  EXPECT_EQ(log.Take(), std::vector<std::string>{"reset connecting=false"});
  ASSERT_TRUE(e->Stop());
}

// The pause before the interface goes holds no engine lock: a call that
// takes it answers meanwhile, and the stop goes on when the pause is over.
TEST_F(EngineTest, TheStopPauseHoldsNoLock) {
  auto e = make({}, {}, std::chrono::hours(1));
  ASSERT_TRUE(e->Start());
  log.Take();
  // Timers that a start may have left on the clock are counted first, so that one more timer can
  // stand for the pause.
  const size_t before = clock.Pending();
  auto stopped = std::async(std::launch::async, [&] { return e->Stop(); });
  ASSERT_TRUE(clock.AwaitPending(before + 1, std::chrono::seconds(30))) << "the pause";
  auto other = std::async(std::launch::async, [&] { e->SetNetworkMapPersistence(true); });
  EXPECT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "waited behind the pause";
  // Shows that the other call came back during the pause and not after it: the fake clock has not
  // moved, so the stop is still under way at this point.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.Advance(std::chrono::hours(1));
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  other.wait();
  EXPECT_FALSE(e->HasInterface());
}

TEST_F(EngineTest, StopReturnsThroughThePauseAndFinishesWhenItEnds) {
  auto e = make({}, {}, std::chrono::hours(1));
  ASSERT_TRUE(e->Start());
  log.Take();
  std::promise<Result<void>> stopped;
  auto got = stopped.get_future();
  const size_t before = clock.Pending();
  // Returns on this thread; the pause, armed once the streams have ended,
  // is a timer: nothing waits through it.
  e->Stop([&](Result<void> r) { stopped.set_value(std::move(r)); });
  ASSERT_TRUE(clock.AwaitPending(before + 1, std::chrono::seconds(30))) << "the pause is a timer";
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Taken while the pause runs. The first half of the stop must not contain the tunnel's close;
  // the second half, taken after the clock has moved by an hour, must contain it exactly once.
  const auto beforePause = log.Take();
  EXPECT_EQ(std::count(beforePause.begin(), beforePause.end(), "tunnel close"), 0) << "the tunnel outlasts the pause";
  clock.Advance(std::chrono::hours(1));
  ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(got.get());
  const auto afterPause = log.Take();
  EXPECT_EQ(std::count(afterPause.begin(), afterPause.end(), "tunnel close"), 1);
  EXPECT_FALSE(e->HasInterface());
}

// The flow logs' last delivery holds no engine lock: the engine answers
// meanwhile, and the stop goes on to the saver only once the flow logs
// report their close.
TEST_F(EngineTest, TheStopGoesOnWhenTheFlowLogsHaveClosed) {
  // Carries the flow logs' `done` out of the engine to the test. Until the test calls it, the stop
  // stands between "flow close" and "saver stop".
  std::promise<std::function<void()>> closing;
  auto e = make({}, [&](Parts& p) {
    p.newFlowManager = [&](TunnelIface&) {
      auto f = std::make_shared<FakeFlow>(log);
      f->onClose = [&](std::function<void()> done) { closing.set_value(std::move(done)); };
      return f;
    };
  });
  ASSERT_TRUE(e->Start());
  e->SendFlowRecordsOnStop(clock.WallNow() + std::chrono::seconds(2));
  log.Take();
  std::promise<Result<void>> stopped;
  auto got = stopped.get_future();
  e->Stop([&](Result<void> r) { stopped.set_value(std::move(r)); });
  auto delivering = closing.get_future();
  ASSERT_EQ(delivering.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto flowsClosed = delivering.get();
  auto other = std::async(std::launch::async, [&] { e->SetNetworkMapPersistence(true); });
  EXPECT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "waited behind the delivery";
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  const auto before = log.Take();
  ASSERT_FALSE(before.empty());
  // "flow close" is the latest entry although the call has returned, so the saver was not stopped
  // on the strength of the return alone. The two saver entries appear after flowsClosed has run.
  EXPECT_EQ(before.back(), "flow close");
  flowsClosed();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(got.get());
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"saver stop", "saver write"}));
  other.wait();
}

// A row names the step that fails, and the undo it expects grows with what had been made by then.
// "pq new" fails before the saver starts, so there is no "saver stop"; "dns new" fails after it,
// so there is one. "pq run" fails with the manager already made, which adds "pq close" between the
// tunnel and the flow logs.
TEST_F(EngineTest, AFailedStartUndoesWhatItMade) {
  struct Case {
    const char* failAt;
    bool rosenpass;
    const char* wantErr;
    std::vector<std::string> wantUndo;  // the calls after the failing one
    // Zero when the filter was not made yet or could not be made, one from "routes firewall" on,
    // where a filter already exists and has to be closed.
    int filterClosed;
  };
  const std::vector<Case> cases = {
      {"tunnel new", false, "build tunnel interface: no TUN device", {}, 0},
      {"pq new", true, "set up post-quantum key manager: no key", {"tunnel close", "flow close"}, 0},
      {"pq run", true, "start post-quantum key manager: pq run failed",
       {"tunnel close", "pq close", "flow close"}, 0},
      {"dns new", false, "build DNS server: bad listen address", {"tunnel close", "flow close", "saver stop"}, 0},
      {"tunnel create", false, "create tunnel interface: tunnel create failed",
       {"dns stop", "routes stop", "tunnel close", "flow close", "saver stop"}, 0},
      {"firewall new", false, "set up the packet filter: no kernel packet filter available",
       {"dns stop", "routes stop", "tunnel close", "flow close", "saver stop"}, 0},
      {"routes firewall", false, "hand firewall to route manager: routes firewall failed",
       {"dns stop", "routes stop", "tunnel close", "flow close", "saver stop"}, 1},
      {"tunnel up", false, "bring tunnel interface up: tunnel up failed",
       {"dns stop", "routes stop", "tunnel close", "flow close", "saver stop"}, 1},
      {"dns init", false, "start DNS server: dns init failed",
       {"dns stop", "routes stop", "tunnel close", "flow close", "saver stop"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failAt);
    fail = {c.failAt};
    firewall = std::make_shared<FakeFirewall>();
    Settings s;
    s.RosenpassEnabled = c.rosenpass;
    auto e = make(s);
    auto r = e->Start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.wantErr);
    auto calls = log.Take();
    // The failing step's entry divides the list: what stands before it belongs to the start, what
    // follows is the undo. This works because a step logs its name before it fails. No undo has a
    // "saver write", which belongs to a regular stop.
    auto at = std::find(calls.begin(), calls.end(), c.failAt);
    ASSERT_NE(at, calls.end());
    EXPECT_EQ(std::vector<std::string>(at + 1, calls.end()), c.wantUndo);
    EXPECT_EQ(firewall->Closed(), c.filterClosed);
    EXPECT_FALSE(e->HasInterface());
  }
}

// A failed start's undo takes its parts down without the engine lock: the
// engine's other calls answer while a step waits, and a Stop that comes
// meanwhile finds nothing of that start to take down again.
TEST_F(EngineTest, AFailedStartsUndoHoldsNoLock) {
  for (const char* at : {"dns stop", "routes stop", "tunnel close", "flow close", "saver stop"}) {
    SCOPED_TRACE(at);
    // The last of the failing steps tried above. By then the DNS server, routes, tunnel, flow logs
    // and saver exist, so each name in the list is reached by the undo and can be held.
    fail = {"dns init"};
    firewall = std::make_shared<FakeFirewall>();
    auto e = make();
    auto held = log.HoldAt(at);
    auto started = std::async(std::launch::async, [&] { return e->Start(); });
    ASSERT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Both calls need the engine lock. If the undo kept the lock while its step is held, neither
    // would return within the ten seconds below.
    auto other = std::async(std::launch::async, [&] {
      e->SetNetworkMapPersistence(true);
      return e->Stop();
    });
    const bool answered = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Comes before the checks. The futures from std::async wait for their threads when they are
    // destroyed, so leaving the test with the step still held would block it for good.
    log.Release();
    EXPECT_TRUE(answered) << "the stop waited for the undo's step";
    EXPECT_TRUE(other.get());
    auto r = started.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "start DNS server: dns init failed");
    const auto calls = log.Take();
    // The failed start and the Stop both ran, yet each step is found once: the undo had already
    // taken the parts out of the engine, so the Stop had none of them left to take down.
    for (const char* step : {"dns stop", "routes stop", "tunnel close", "flow close", "saver stop"})
      EXPECT_EQ(std::count(calls.begin(), calls.end(), step), 1) << step;
    EXPECT_EQ(firewall->Closed(), 1);
    EXPECT_FALSE(e->HasInterface());
  }
}

// The start waits for the rendezvous stream without a thread: Start
// returns with the tunnel made, and the stream's rise finishes the start
// (the control stream opens, the guard starts) and reports it.
TEST_F(EngineTest, TheStreamsRiseFinishesAStartThatReturnedWhileItWaited) {
  services.holdStream = true;
  auto e = make();
  std::promise<Result<void>> started;
  auto got = started.get_future();
  e->Start([&](Result<void> r) { started.set_value(std::move(r)); });
  // The whole logged start has run on this thread before Start returned, and the interface exists.
  // What is missing is the outcome, which is not ready, and the control stream.
  EXPECT_EQ(log.Take(), kStartOrder);
  EXPECT_TRUE(e->HasInterface());
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  {
    std::lock_guard l(services.mu);
    EXPECT_EQ(services.endSync, nullptr) << "the control stream waits for the rendezvous stream";
  }
  services.ConnectStream();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(got.get());
  {
    std::lock_guard l(services.mu);
    EXPECT_NE(services.endSync, nullptr) << "the control stream opened";
  }
  // The guard's first job sits on the strand that the test does not run, so one pending job is the
  // proof that the guard was started.
  EXPECT_EQ(guardStrand->Pending(), 1u) << "the guard was started";
  EXPECT_TRUE(e->Stop());
}

// Stop does not wait for the streams: it returns once the engine context
// has ended, and the rest (the interface, the flow logs, the saver) follows
// the later of the two streams' ends, in order. A new engine starts and
// stops after it.
TEST_F(EngineTest, AStopWhoseStreamsEndLateGoesOnFromTheirEnds) {
  auto e = make();
  ASSERT_TRUE(e->Start());
  EXPECT_EQ(log.Take(), kStartOrder);
  {
    std::lock_guard l(services.mu);
    // Set after the start, so it acts on the ends of the streams that are now open.
    services.holdEnds = true;
  }
  std::promise<Result<void>> stopped;
  auto got = stopped.get_future();
  e->Stop([&](Result<void> r) { stopped.set_value(std::move(r)); });
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"dns stop", "routes stop", "watcher close", "conns halt"}));
  {
    std::lock_guard l(services.mu);
    // Checked straight after Stop has returned: the engine context has ended by then, both streams
    // have seen it, and their outcomes are kept back.
    ASSERT_EQ(services.heldEnds.size(), 2u) << "both streams saw the context end";
  }
  // The control stream ends first: the rendezvous stream still runs.
  services.EndHeld("control");
  // Gives a stop that goes on too early a tenth of a second to show itself. One ended stream is
  // not enough: the log stays empty and the interface stays until the second one ends as well.
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_TRUE(log.Take().empty());
  EXPECT_TRUE(e->HasInterface()) << "the interface outlives the streams";
  services.EndHeld("rendezvous");
  ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(got.get());
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"tunnel close", "flow close", "saver stop", "saver write"}));
  EXPECT_FALSE(e->HasInterface());
  // The stopped engine goes before the next one is built over the same fakes, and the kept ends
  // are cleared so that the second engine's streams end without help.
  e.reset();

  {
    std::lock_guard l(services.mu);
    services.holdEnds = false;
    services.heldEnds.clear();
  }
  auto next = make();
  ASSERT_TRUE(next->Start());
  EXPECT_EQ(log.Take(), kStartOrder);
  ASSERT_TRUE(next->Stop());
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"dns stop", "routes stop", "watcher close", "conns halt",
                                                  "tunnel close", "flow close", "saver stop", "saver write"}));
}

// A Stop while the start waits for a rendezvous stream that never comes up
// goes ahead and answers the start at once: it fails, makes nothing more
// (not even when the stream rises late), and nothing is taken down twice.
TEST_F(EngineTest, AStopAnswersAStartThatWaitsForTheRendezvousStream) {
  services.holdStream = true;
  auto e = make();
  std::promise<Result<void>> started;
  auto got = started.get_future();
  e->Start([&](Result<void> r) { started.set_value(std::move(r)); });
  ASSERT_TRUE(e->Stop());
  // Looks without waiting: the start has to be answered by the time Stop returns, with an error
  // that matches ErrCanceled, and not at some later rise of the stream.
  ASSERT_EQ(got.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << "the stop answered the start";
  auto r = got.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "the engine was stopped while it started: context canceled");
  // The stream rises after the stop. The start's receiver was taken by the stop, so this late
  // answer must find nothing to continue: no control stream, no guard and no further entry in the
  // log.
  services.ConnectStream();
  auto want = kStartOrder;
  for (const char* step : {"dns stop", "routes stop", "watcher close", "conns halt", "tunnel close", "flow close",
                           "saver stop", "saver write"}) {
    want.push_back(step);
  }
  EXPECT_EQ(log.Take(), want);
  EXPECT_EQ(guardStrand->RunUntilIdle(), 0u) << "no guard was started";
  std::lock_guard l(services.mu);
  EXPECT_EQ(services.endSync, nullptr) << "no control stream was opened";
  EXPECT_FALSE(e->HasInterface());
}

// Reports the change from inside Start, the earliest moment a monitor can. Its watch is over by
// then, so Stop has nothing to wait for.
class ChangeOnce final : public NetworkMonitor {
 public:
  Result<void> Start(const Context&, std::function<void(Result<void>)> done) override {
    done({});
    return {};
  }
  void Stop() override {}
};

TEST_F(EngineTest, ANetworkChangeRestartsTheAttempt) {
  Settings s;
  s.NetworkMonitor = true;
  auto e = make(s, [](Parts& p) { p.newNetworkMonitor = [] { return std::make_shared<ChangeOnce>(); }; });
  ASSERT_TRUE(e->Start());
  // The report is handled on the engine's strand and may come after Start has returned, so the
  // test waits for the attempt's end before it reads the log.
  attempt.ctx.Wait();  // the change cancels the attempt
  ASSERT_TRUE(e->Stop());
  auto calls = log.Take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "reset connecting=true"), calls.end());
  bool published = false;
  for (const auto& ev : recorder.GetEventHistory()) published |= ev->details() == "Restarting after a network change";
  EXPECT_TRUE(published);
}

TEST_F(EngineTest, TheGuardRestartsWhenTheGatewayMovesAndReportsNewAddresses) {
  // Declared before the engine together with the route and address lists, because the guard's
  // parts refer to them for as long as the engine lives.
  ManualExecutor blocking;
  std::vector<languard::DefaultRoute> defaults{{Prefix::Parse("0.0.0.0/0").value(),
                                                IPAddr::Parse("192.0.2.1").value(), 2, "eth0"}};
  std::vector<Prefix> addresses{Prefix::Parse("192.0.2.10/24").value()};
  auto e = make({}, [&](Parts& p) {
    p.guard.runBlocking = [&](std::function<void()> fn) {
      blocking.Post(std::move(fn));
      return true;
    };
    p.guard.host.interfaces = [] { return Result<std::vector<ice::Interface>>(std::vector<ice::Interface>{}); };
    p.guard.host.routes = [] { return Result<std::vector<Prefix>>(std::vector<Prefix>{}); };
    p.guard.host.defaultRoutes = [&] { return Result<std::vector<languard::DefaultRoute>>(defaults); };
    p.guard.addresses = [&] { return Result<std::vector<Prefix>>(addresses); };
  });
  // The guard's work passes between its strand and the blocking jobs, so one round over both may
  // leave new work in the other. The loop ends when a round over the two has run nothing.
  auto run = [&] {
    while (guardStrand->RunUntilIdle() + blocking.RunUntilIdle() > 0) {
    }
  };
  ASSERT_TRUE(e->Start());
  // The first round gives the guard what it compares with later: one address and a gateway at
  // 192.0.2.1. Its calls are dropped.
  run();
  log.Take();

  addresses.push_back(Prefix::Parse("198.51.100.4/24").value());
  clock.Advance(std::chrono::seconds(30));
  run();
  // The whole list: a new address leads to a host report and no reset. The zero is the number of
  // requirements sent along, as this engine was given none.
  EXPECT_EQ(log.Take(), std::vector<std::string>{"sync meta 0"}) << "new addresses are reported";

  defaults[0].Gw = IPAddr::Parse("100.64.0.1").value();
  clock.Advance(std::chrono::seconds(30));
  run();
  EXPECT_EQ(log.Take(), std::vector<std::string>{"reset connecting=true"});
  EXPECT_TRUE(attempt.ctx.Err());
  EXPECT_TRUE(e->Stop());
}

// Unlike the steps tested in AFailedStartUndoesWhatItMade, a failing "routes init" does not fail
// the start, and the engine can still be stopped in the normal way.
TEST_F(EngineTest, RouteSetupFailureDoesNotStopStart) {
  fail = {"routes init"};
  auto e = make();
  EXPECT_TRUE(e->Start());
  log.Take();
  EXPECT_TRUE(e->Stop());
}

TEST_F(EngineTest, FilterSwitchedOffMeansNoAccessRules) {
  Settings s;
  s.DisableFirewall = true;
  auto e = make(s);
  ASSERT_TRUE(e->Start());
  auto calls = log.Take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "firewall new"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "acl new"), 0);
  EXPECT_EQ(e->GetFirewallManager(), nullptr);
  EXPECT_TRUE(e->Stop());
}

// A map with one route, which is why the logs show "routes classify 1", and with the same allowed
// prefix for each peer. Peers get no release and no SSH key. The address defaults to the engine's
// own, so only a test that passes another one exercises an address change.
pb::DeviceStateUpdate mapUpdate(uint64_t serial, std::vector<std::string> peers, std::string addr = "100.64.0.2/16") {
  pb::DeviceStateUpdate u;
  auto* s = u.mutable_snapshot();
  s->set_revision(serial);
  s->mutable_device_config()->set_tunnel_address(addr);
  for (auto& k : peers) {
    auto* d = s->add_reachable_devices();
    d->set_tunnel_key(k);
    d->add_allowed_prefixes("100.64.0.9/32");
  }
  auto* r = s->add_network_routes();
  r->set_id("r1");
  r->set_prefix("10.1.0.0/16");
  return u;
}

// Gives a test an engine that is already running with an empty log, so that the entries it reads
// belong to its own updates.
class MapTest : public EngineTest {
 protected:
  void SetUp() override {
    e = make();
    ASSERT_TRUE(e->Start());
    log.Take();
  }
  // The result is ignored: some tests end the attempt or stop the engine themselves, and a second
  // stop has to be harmless here.
  void TearDown() override {
    e->Stop();
  }
  // The probes' outcome, waited for on the test thread.
  bool probe() {
    return AwaitCompletion<bool>([&](std::function<void(bool)> done) { e->RunHealthProbes(std::move(done)); });
  }
  std::unique_ptr<Engine> e;
};

TEST_F(MapTest, StepsInOrder) {
  ASSERT_TRUE(e->HandleSync(mapUpdate(5, {"k1", "k2"})));
  // The order matters to what follows: routes and access rules come before the peers are added,
  // and the DNS probe comes last, when the new map is in place.
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"conns on-demand false", "firewall local ips", "dns update 5 zones=0",
                                                  "routes classify 1", "conns ha", "routes update 5", "acl 5",
                                                  "peer add k1", "peer add k2", "conns exclude 0", "dns probe"}));
  EXPECT_EQ(e->NetworkSerial(), 5u);
  auto events = recorder.GetEventHistory();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()->details(), "New network map applied");
  EXPECT_EQ(events.back()->attributes().at("devices"), "2");

  // An older serial changes only the device settings; an equal one applies again.
  ASSERT_TRUE(e->HandleSync(mapUpdate(4, {"k3"}, "100.64.0.3/16")));
  EXPECT_EQ(log.Take(), std::vector<std::string>{"tunnel addr 100.64.0.3/16"});
  EXPECT_EQ(e->NetworkSerial(), 5u);
  ASSERT_TRUE(e->HandleSync(mapUpdate(5, {"k1"}, "100.64.0.3/16")));
  EXPECT_EQ(log.Take().back(), "dns probe");

  // The filter's local addresses that cannot be read again are logged; the
  // map still applies.
  fail = {"local ips"};
  ASSERT_TRUE(e->HandleSync(mapUpdate(5, {"k1"}, "100.64.0.3/16")));
  EXPECT_EQ(log.Take().back(), "dns probe");
  fail = {};

  // The map says there are no other devices.
  auto none = mapUpdate(6, {}, "100.64.0.3/16");
  none.mutable_snapshot()->set_no_other_devices(true);
  ASSERT_TRUE(e->HandleSync(none));
  auto calls = log.Take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "peer remove k1"), calls.end());
  EXPECT_TRUE(peers->peers.empty());
  bool cleared = false;
  for (const auto& ev : recorder.GetEventHistory()) cleared |= ev->details() == "Device list cleared by the service";
  EXPECT_TRUE(cleared);
}

TEST_F(MapTest, ANewRangeRestartsUnlessTheMapIsStale) {
  struct Case {
    const char* name;
    pb::DeviceStateUpdate update;
    bool restart;
  };
  ASSERT_TRUE(e->HandleSync(mapUpdate(3, {"k1"})));
  log.Take();
  std::vector<Case> cases;
  cases.push_back({"stale map in another range: only logged", mapUpdate(0, {"k1"}, "10.99.0.2/16"), false});
  cases.push_back({"another range", mapUpdate(7, {"k1"}, "10.99.0.2/16"), true});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(e->HandleSync(c.update));
    auto calls = log.Take();
    const bool restarted = std::find(calls.begin(), calls.end(), "reset connecting=true") != calls.end();
    EXPECT_EQ(restarted, c.restart);
    if (c.restart) {
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "dns probe"), 0) << "nothing else of the map applies";
      EXPECT_TRUE(attempt.ctx.Err());
      EXPECT_EQ(recorder.GetEventHistory().back()->details(), "Network range changed, reconnecting");
    }
  }
}

TEST_F(EngineTest, AnAddressTheTunnelCannotTakeInPlaceRestartsUnlessTheMapIsStale) {
  fail.insert("tunnel addr in place");  // as the user-space stack answers
  auto e = make();
  ASSERT_TRUE(e->Start());
  ASSERT_TRUE(e->HandleSync(mapUpdate(3, {"k1"})));
  log.Take();

  ASSERT_TRUE(e->HandleSync(mapUpdate(2, {"k1"}, "100.64.0.7/16")));
  auto stale = log.Take();
  EXPECT_EQ(std::count(stale.begin(), stale.end(), "reset connecting=true"), 0) << "a stale map restarts nothing";
  EXPECT_EQ(e->GetWgAddr().IP.String(), "100.64.0.2");

  ASSERT_TRUE(e->HandleSync(mapUpdate(4, {"k1"}, "100.64.0.7/16")));
  auto calls = log.Take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "reset connecting=true"), calls.end())
      << "the new address in the same range is not reported as taken";
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "dns probe"), 0) << "nothing else of the map applies";
  EXPECT_TRUE(attempt.ctx.Err());
  EXPECT_TRUE(e->Stop());
}

TEST_F(MapTest, ApprovalRevokedRestartsAndTheMapIsStillKept) {
  e->SetNetworkMapPersistence(true);
  auto none = e->GetLatestNetworkMap();
  // Two levels: the outer result succeeds because keeping is on, the inner value is absent because
  // no map has come yet. With keeping off, the outer result itself is an error, as the end of the
  // test shows.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value()) << "kept but none received yet";
  auto revoked = mapUpdate(1, {"k1"});
  revoked.mutable_snapshot()->mutable_device_config()->set_awaiting_approval(true);
  ASSERT_TRUE(e->HandleSync(revoked));
  // The restart is the single call, so nothing of the map was applied, and yet the map with
  // revision 1 is kept and can be read afterwards.
  EXPECT_EQ(log.Take(), std::vector<std::string>{"reset connecting=true"});
  auto kept = e->GetLatestNetworkMap();
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ((*kept)->revision(), 1u);
  e->SetNetworkMapPersistence(false);
  auto off = e->GetLatestNetworkMap();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(), "network map is not being kept");
}

TEST_F(MapTest, EndpointsAndRequirements) {
  // A token alone applies no other endpoint.
  pb::DeviceStateUpdate token;
  token.mutable_service_endpoints()->mutable_rendezvous_auth()->set_token("t1");
  ASSERT_TRUE(e->HandleSync(token));
  EXPECT_EQ(log.Take(), std::vector<std::string>{"token t1"});

  // A token with relays: both.
  pb::DeviceStateUpdate relays = token;
  auto* relay = relays.mutable_service_endpoints()->mutable_relay_endpoint();
  relay->add_urls("rels://relay.example:443");
  relay->set_auth_payload("p");
  ASSERT_TRUE(e->HandleSync(relays));
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"token t1", "relay token p", "relay servers 1", "relay serve"}));

  // One bad STUN URI drops the rest of the update, its snapshot included.
  pb::DeviceStateUpdate bad = mapUpdate(9, {"k1"});
  bad.mutable_service_endpoints()->add_stun_servers()->set_address("not a uri");
  auto r = e->HandleSync(bad);
  ASSERT_FALSE(r);
  // Compares the beginning of the message only, as the rest is the parser's own text. The empty
  // log and the serial 0 show that the endpoints are read before the snapshot and that a failure
  // there ends the update.
  EXPECT_EQ(r.error().Message().rfind("apply STUN servers: ", 0), 0u) << r.error().Message();
  EXPECT_TRUE(log.Take().empty());
  EXPECT_EQ(e->NetworkSerial(), 0u);

  // Requirements: a change sends a report, the same paths in another order
  // do not, and dropping them is a change.
  pb::DeviceStateUpdate req;
  auto* c1 = req.add_device_requirements();
  c1->add_required_paths("/b");
  c1->add_required_paths("/a");
  ASSERT_TRUE(e->HandleSync(req));
  EXPECT_EQ(log.Take(), std::vector<std::string>{"sync meta 1"});
  pb::DeviceStateUpdate same;
  auto* c2 = same.add_device_requirements();
  c2->add_required_paths("/a");
  c2->add_required_paths("/b");
  ASSERT_TRUE(e->HandleSync(same));
  EXPECT_TRUE(log.Take().empty());
  // An update without requirements counts as a change from one requirement to none and is
  // reported. The earlier updates in this test had none either, but the engine held none at that
  // time, so they sent no report.
  ASSERT_TRUE(e->HandleSync(pb::DeviceStateUpdate()));
  EXPECT_EQ(log.Take(), std::vector<std::string>{"sync meta 0"});
}

// The host report gathers the host's facts and calls the control server:
// an engine call that takes the lock answers meanwhile, and the update's
// map applies after the report.
TEST_F(MapTest, TheHostReportHoldsNoLock) {
  auto u = mapUpdate(3, {"k1"});
  u.add_device_requirements()->add_required_paths("/a");
  auto held = log.HoldAt("sync meta 1");
  auto applied = std::async(std::launch::async, [&] { return e->HandleSync(u); });
  ASSERT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto serial = std::async(std::launch::async, [&] { return e->NetworkSerial(); });
  const bool answered = serial.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  log.Release();
  EXPECT_TRUE(answered) << "the call waited for the host report";
  // The map's serial is 3, so reading 0 while the report is held shows that the snapshot has not
  // been applied yet.
  EXPECT_EQ(serial.get(), 0u);
  ASSERT_TRUE(applied.get());
  EXPECT_EQ(e->NetworkSerial(), 3u);
  auto calls = log.Take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "sync meta 1");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "peer add k1"), 1);
}

// k1 is added, k2 fails and k3 is not tried. The serial stays at 0 instead of moving to 8, so a
// following map, even one numbered 7, does not count as stale and can put the peers right.
TEST_F(MapTest, AFailingPeerStepKeepsTheSerial) {
  fail = {"peer add k2"};
  auto r = e->HandleSync(mapUpdate(8, {"k1", "k2", "k3"}));
  ASSERT_FALSE(r);
  auto calls = log.Take();
  EXPECT_EQ(calls.back(), "peer add k2") << "the first failure ends the update";
  EXPECT_EQ(e->NetworkSerial(), 0u);
}

// For tests that need control over the release and the prefixes, both of which mapUpdate leaves
// fixed or unset.
pb::RemoteDevice device(std::string key, std::vector<std::string> prefixes, std::string release) {
  pb::RemoteDevice d;
  d.set_tunnel_key(std::move(key));
  for (auto& p : prefixes) d.add_allowed_prefixes(p);
  d.set_agent_release(std::move(release));
  return d;
}

TEST_F(MapTest, PeersAreRebuiltOnlyWhenTheirReleaseOrPrefixesChange) {
  pb::DeviceStateUpdate first = mapUpdate(1, {});
  *first.mutable_snapshot()->add_reachable_devices() = device("k1", {"100.64.0.9/32", "10.0.0.0/8"}, "1.0");
  *first.mutable_snapshot()->add_reachable_devices() = device("k2", {"100.64.0.8/32"}, "1.0");
  *first.mutable_snapshot()->add_reachable_devices() = device("k3", {"100.64.0.7/32"}, "1.0");
  ASSERT_TRUE(e->HandleSync(first));
  log.Take();

  struct Case {
    const char* name;
    std::vector<pb::RemoteDevice> devices;
    std::vector<std::string> wantPeerCalls;
    const char* wantErr;  // null: none
  };
  // The cases build on each other: the store a case leaves is the start of the next. First k3 is
  // no longer listed and goes, k2 moves from 1.0 to 1.1 and is removed and added again, and k1
  // stays, as the order of its prefixes does not matter. Peers that left the map go before changed
  // ones are rebuilt.
  const std::vector<Case> cases = {
      {"same prefixes in another order, a new release, one dropped",
       {device("k1", {"10.0.0.0/8", "100.64.0.9/32"}, "1.0"), device("k2", {"100.64.0.8/32"}, "1.1")},
       {"peer remove k3", "peer remove k2", "peer add k2"},
       nullptr},
      {"a device listed twice is added once",
       {device("k1", {"10.0.0.0/8", "100.64.0.9/32"}, "1.0"), device("k2", {"100.64.0.8/32"}, "1.1"),
        device("k5", {"100.64.0.5/32"}, "1.0"), device("k5", {"100.64.0.5/32"}, "1.0")},
       {"peer add k5"},
       nullptr},
      {"changed prefixes", {device("k1", {"100.64.0.9/32"}, "1.0"), device("k2", {"100.64.0.8/32"}, "1.1"),
        device("k5", {"100.64.0.5/32"}, "1.0")},
       {"peer remove k1", "peer add k1"},
       nullptr},
      {"an unparsable prefix gives no connection",
       {device("k1", {"100.64.0.9/32"}, "1.0"), device("k6", {"100.64.0.6/32", "bogus"}, "1.0")},
       {"peer remove k2", "peer remove k5"},
       "bogus"},
      {"no allowed prefixes",
       {device("k1", {"100.64.0.9/32"}, "1.0"), device("k7", {}, "1.0")},
       {"peer add k7"},
       "build connection for peer: peer has no allowed IPs"},
  };
  // Rises with each case, so that no map is taken for a stale one.
  uint64_t serial = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::DeviceStateUpdate u = mapUpdate(serial++, {});
    for (const auto& d : c.devices) *u.mutable_snapshot()->add_reachable_devices() = d;
    auto r = e->HandleSync(u);
    std::vector<std::string> peerCalls;
    for (const auto& call : log.Take()) {
      // Keeps the peer calls and drops the routes, DNS and access rules, which run for these maps
      // too and are covered by StepsInOrder.
      if (call.rfind("peer ", 0) == 0) peerCalls.push_back(call);
    }
    EXPECT_EQ(peerCalls, c.wantPeerCalls);
    if (c.wantErr) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find(c.wantErr), std::string::npos) << r.error().Message();
    } else {
      EXPECT_TRUE(r) << r.error().Message();
    }
  }
}

TEST_F(MapTest, CountersReachTheRecorderForStoredPeers) {
  ASSERT_TRUE(e->HandleSync(mapUpdate(1, {"k1", "k2"})));
  // Both peers are stored, but the fake tunnel knows k1 alone. The miss for k2 must not fail the
  // refresh, and its counter stays at 0. A device that answers for no peer, set up further down,
  // is an error.
  ASSERT_TRUE(e->RefreshWGStats()) << "a peer the tunnel does not hold yet is skipped";
  auto k1 = recorder.GetPeer("k1");
  ASSERT_TRUE(k1);
  EXPECT_EQ(k1->BytesRx, 1234);
  EXPECT_EQ(recorder.GetPeer("k2")->BytesRx, 0);
  fail = {"tunnel stats"};
  auto r = e->RefreshWGStats();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "WireGuard statistics are unavailable: device gone");
}

TEST_F(MapTest, HealthProbesJoinLinksAndServers) {
  EXPECT_TRUE(probe()) << "no servers known: the links alone decide";
  EXPECT_TRUE(recorder.GetRelayStates().empty());

  pb::DeviceStateUpdate u;
  u.mutable_service_endpoints()->add_stun_servers()->set_address("stun:stun.example:3478");
  auto* turn = u.mutable_service_endpoints()->add_turn_servers();
  turn->mutable_endpoint()->set_address("turn:turn.example:3478");
  ASSERT_TRUE(e->HandleSync(u));
  EXPECT_TRUE(probe());
  ASSERT_EQ(e->StunTurn()->size(), 2u);
  EXPECT_EQ(e->StunTurn()->front().host, "stun.example");
  auto states = recorder.GetRelayStates();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].Addr, "198.51.100.7:40000") << "STUN results first";

  // An empty TURN list keeps the old one; the combined list is rebuilt.
  u.mutable_service_endpoints()->clear_turn_servers();
  u.mutable_service_endpoints()->mutable_stun_servers(0)->set_address("stun:down.example:3478");
  ASSERT_TRUE(e->HandleSync(u));
  EXPECT_EQ(e->StunTurn()->size(), 2u);
  EXPECT_EQ(e->StunTurn()->front().host, "down.example");
  EXPECT_FALSE(probe());
  fail = {"rendezvous health"};
  // Back to a STUN server that answers, so that the failed probe below can come from the
  // rendezvous link alone.
  u.mutable_service_endpoints()->mutable_stun_servers(0)->set_address("stun:stun.example:3478");
  ASSERT_TRUE(e->HandleSync(u));
  EXPECT_FALSE(probe());
}

TEST_F(EngineTest, HealthProbesReturnBeforeTheServersAnswerAndRecordWhenTheyDo) {
  std::mutex mu;
  std::vector<traversal::probes::ProbeDone> pending;
  auto hold = [&](const Context&, const ice::URL&, traversal::probes::ProbeDone done) {
    std::lock_guard l(mu);
    pending.push_back(std::move(done));
  };
  auto e = make({}, [&](Parts& p) {
    p.probeSTUN = hold;
    p.probeTURN = hold;
  });
  ASSERT_TRUE(e->Start());
  pb::DeviceStateUpdate u;
  u.mutable_service_endpoints()->add_stun_servers()->set_address("stun:stun.example:3478");
  u.mutable_service_endpoints()->add_turn_servers()->mutable_endpoint()->set_address("turn:turn.example:3478");
  ASSERT_TRUE(e->HandleSync(u));

  std::promise<bool> answered;
  auto got = answered.get_future();
  // Returns with both probes in flight: no thread waits for the servers.
  e->RunHealthProbes([&](bool ok) { answered.set_value(ok); });
  std::vector<traversal::probes::ProbeDone> answers;
  {
    std::lock_guard l(mu);
    // Moved out under the lock and answered without it, since an answer can set off the engine's
    // completion. With both probes started and none answered, neither the outcome nor a relay
    // state may exist yet.
    answers = std::move(pending);
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(recorder.GetRelayStates().empty());

  answers[0](std::string("198.51.100.7:40000"));
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "one list still out";
  answers[1](std::string("203.0.113.9:50000"));
  // The last answer completes the run: the outcome arrives on another thread, hence the wait, and
  // both results are already in the recorder when it does.
  ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(got.get());
  EXPECT_EQ(recorder.GetRelayStates().size(), 2u);
  ASSERT_TRUE(e->Stop());
}

namespace rpb = ::veltrana::rendezvous::v1;

// One negotiation message as a peer would send it, with a fixed listen port that the test finds
// again in the offer's entry.
rpb::PlainEnvelope signal(std::string from, rpb::Negotiation::Kind kind, std::string content) {
  rpb::PlainEnvelope m;
  m.set_sender_key(std::move(from));
  m.mutable_negotiation()->set_kind(kind);
  m.mutable_negotiation()->set_content(std::move(content));
  m.mutable_negotiation()->set_tunnel_listen_port(51820);
  return m;
}

TEST_F(MapTest, SignallingReachesTheSendersConnection) {
  ASSERT_TRUE(e->HandleSync(mapUpdate(1, {"k1"})));
  log.Take();
  struct Case {
    rpb::PlainEnvelope msg;
    std::vector<std::string> want;
    // Null means that the message is handled without error. An empty string means that it fails
    // with a text the test does not pin down, since an empty string is found in every message.
    const char* wantErr;
  };
  // The sender is checked first, so a stranger causes no call at all. A known sender is activated
  // before the content is read, which is why "no-colon" and the bad candidate still show "peer
  // activate k1" before they fail. Going idle is the exception: it deactivates the peer without
  // activating it.
  const std::vector<Case> cases = {
      {signal("stranger", rpb::Negotiation::KIND_OFFER, "uf:pw"), {},
       "rendezvous message for stranger reached the wrong peer"},
      {signal("k1", rpb::Negotiation::KIND_OFFER, "uf:pw"), {"peer activate k1", "peer offer k1 uf:pw port=51820"},
       nullptr},
      {signal("k1", rpb::Negotiation::KIND_ANSWER, "uf:pw"), {"peer activate k1", "peer answer k1"}, nullptr},
      {signal("k1", rpb::Negotiation::KIND_OFFER, "no-colon"), {"peer activate k1"}, ""},
      {signal("k1", rpb::Negotiation::KIND_MODE_UPDATE, ""), {"peer activate k1"}, nullptr},
      {signal("k1", rpb::Negotiation::KIND_ENTER_IDLE, ""), {"peer deactivate k1"}, nullptr},
      {signal("k1", rpb::Negotiation::KIND_CANDIDATE, "not a candidate"), {"peer activate k1"}, ""},
      {signal("k1", rpb::Negotiation::KIND_CANDIDATE, "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host"),
       {"peer activate k1", "peer candidate k1"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg.negotiation().content());
    auto r = e->HandleSignal(c.msg);
    // A candidate is handed to an executor and delivered later; without this run its entry would
    // be missing here and turn up in the next case.
    candidateJobs.RunUntilIdle();
    EXPECT_EQ(log.Take(), c.want);
    EXPECT_EQ(!r, c.wantErr != nullptr);
    if (!r && c.wantErr) {
      EXPECT_NE(r.error().Message().find(c.wantErr), std::string::npos) << r.error().Message();
      // Only a sender without a connection is the benign race of joining devices.
      EXPECT_EQ(Is(r.error(), rendezvouslink::ErrSenderNotKnownYet), c.msg.sender_key() == "stranger");
    }
  }
}

// Once the peers were told that this device leaves, their offers are no
// longer answered: no path comes up again before the stop. A stopped engine
// has nobody to tell.
TEST_F(MapTest, ALeavingEngineTellsItsPeersAndTakesNoMoreOffers) {
  ASSERT_TRUE(e->HandleSync(mapUpdate(1, {"k1"})));
  log.Take();
  int done = 0;
  e->AnnounceLeaving([&] { ++done; });
  EXPECT_EQ(done, 1);
  // The offer is accepted without error and has no effect: not even "peer activate k1" is logged,
  // so the peer sees no sign of a new connection.
  EXPECT_TRUE(e->HandleSignal(signal("k1", rpb::Negotiation::KIND_OFFER, "uf:pw")));
  EXPECT_EQ(log.Take(), std::vector<std::string>{"peers leaving"});

  ASSERT_TRUE(e->Stop());
  log.Take();
  // After the stop the completion still runs, so a caller that waits for it is not left hanging,
  // and no notice is sent.
  e->AnnounceLeaving([&] { ++done; });
  EXPECT_EQ(done, 2);
  EXPECT_TRUE(log.Take().empty());
}

// A signal is handled while a map applies: it does not wait for the update.
TEST_F(MapTest, ASignalIsHandledWhileAMapApplies) {
  ASSERT_TRUE(e->HandleSync(mapUpdate(1, {"k1"})));
  log.Take();
  std::promise<bool> handled;
  auto done = handled.get_future();
  bool inTime = false;
  std::thread stream;  // the rendezvous stream's thread
  // Runs inside the update at the moment k2 is added, while the update is still being applied. The
  // signal comes from k1, which is already stored. If it had to wait for the update, the wait
  // below would time out, the update would finish and the test would fail on inTime instead of
  // locking up.
  peers->onAdd = [&](const std::string& key) {
    if (key != "k2") return;
    stream = std::thread([&] {
      handled.set_value(e->HandleSignal(signal("k1", rpb::Negotiation::KIND_ANSWER, "uf:pw")).has_value());
    });
    inTime = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  };
  ASSERT_TRUE(e->HandleSync(mapUpdate(2, {"k1", "k2"})));
  stream.join();
  // The hook refers to locals of this test, so it is taken off before they go.
  peers->onAdd = nullptr;
  EXPECT_TRUE(inTime) << "the signal waited for the whole update";
  EXPECT_TRUE(done.get());
  auto calls = log.Take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "peer answer k1"), calls.end());
}

// A selection change reaches the route manager while a map applies: it
// takes no engine lock, so it neither waits for the update nor lands inside
// the manager's order ahead of the map's routes handed over already.
TEST_F(MapTest, ASelectionDoesNotWaitForAMapUpdate) {
  ASSERT_TRUE(e->HandleSync(mapUpdate(1, {"k1"})));
  log.Take();
  std::promise<bool> selected;
  auto done = selected.get_future();
  bool inTime = false;
  std::thread rpc;  // the local API's thread
  peers->onAdd = [&](const std::string& key) {
    if (key != "k2") return;
    rpc = std::thread([&] {
      e->SelectRoutes({.Select = false, .NetIDs = {"net-a"}}, [&](Result<void> r) { selected.set_value(r.has_value()); });
    });
    inTime = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  };
  ASSERT_TRUE(e->HandleSync(mapUpdate(2, {"k1", "k2"})));
  rpc.join();
  peers->onAdd = nullptr;
  EXPECT_TRUE(inTime) << "the selection waited for the whole update";
  EXPECT_TRUE(done.get());
  auto calls = log.Take();
  std::erase_if(calls, [](const std::string& c) { return !c.starts_with("routes"); });
  // The hook fires at a peer's addition, which comes after the map's routes were handed over. The
  // selection therefore stands behind "routes update 2", and the routes it acts on are those of
  // the new map.
  EXPECT_EQ(calls, (std::vector<std::string>{"routes classify 1", "routes update 2", "routes select off net-a"}));
}

}  // namespace
}  // namespace vl::engine::core

namespace vl::engine::core {
namespace {

// Records what the engine asks of its SSH server.
class FakeSSH final : public shell::Server {
 public:
  explicit FakeSSH(CallLog& log) : log_(log) {}
  Result<void> AddAuthorizedKey(std::string_view peer, std::string_view key) override {
    log_.Add(fmt::format("ssh admit {} {}", peer, key));
    return {};
  }
  void RemoveAuthorizedKey(std::string_view peer) override { log_.Add(fmt::format("ssh forget {}", peer)); }
  Result<void> Start() override {
    log_.Add("ssh start");
    return {};
  }
  Result<void> Stop() override {
    log_.Add("ssh stop");
    return {};
  }

 private:
  CallLog& log_;
};

std::vector<std::string> sshCalls(std::vector<std::string> calls) {
  std::erase_if(calls, [](const std::string& c) { return !c.starts_with("ssh"); });
  return calls;
}

TEST_F(EngineTest, TheSSHServerFollowsTheSettingsAndThePeersKeys) {
  Settings s;
  s.SSHKey = "host-key-pem";
  auto e = make(s, [this](Parts& p) {
    p.newSSHServer = [this](const std::string& hostKey,
                            const std::string& listen) -> Result<std::unique_ptr<shell::Server>> {
      log.Add(fmt::format("ssh new {} {}", hostKey, listen));
      return std::unique_ptr<shell::Server>(std::make_unique<FakeSSH>(log));
    };
  });
  ASSERT_TRUE(e->Start());
  log.Take();
  // Sends serial 7 each time; an equal serial applies again, so the server can be turned on and
  // off without counting up. A peer with an empty key stands for a device that offers none.
  auto update = [](bool on, std::vector<std::pair<std::string, std::string>> peers) {
    auto u = mapUpdate(7, {});
    u.mutable_snapshot()->mutable_device_config()->mutable_ssh_console()->set_enabled(on);
    for (const auto& [key, ssh] : peers) {
      auto* d = u.mutable_snapshot()->add_reachable_devices();
      d->set_tunnel_key(key);
      d->add_allowed_prefixes("100.64.0.9/32");
      d->mutable_ssh_console()->set_ssh_key(ssh);
    }
    return u;
  };

  ASSERT_TRUE(e->HandleSync(update(true, {{"k1", "ssh-ed25519 AAAA1"}, {"k2", ""}})));
  // The server listens on the tunnel's own address and is started before keys are handed to it. k2
  // has an empty key and is not admitted.
  EXPECT_EQ(sshCalls(log.Take()), (std::vector<std::string>{"ssh new host-key-pem 100.64.0.2:24822", "ssh start",
                                                             "ssh admit k1 ssh-ed25519 AAAA1"}));
  // A peer that leaves the map is no longer admitted.
  ASSERT_TRUE(e->HandleSync(update(true, {{"k3", "ssh-ed25519 AAAA3"}})));
  // The running server is kept and just its keys change: the new peer is admitted first, then the
  // one that left the map is forgotten.
  EXPECT_EQ(sshCalls(log.Take()), (std::vector<std::string>{"ssh admit k3 ssh-ed25519 AAAA3", "ssh forget k1"}));
  // Turned off by the map: stopped once the update is done.
  ASSERT_TRUE(e->HandleSync(update(false, {{"k3", "ssh-ed25519 AAAA3"}})));
  // No "ssh forget" here: the whole server goes, and its keys with it. The next one starts with
  // none, as the update that turns it on lists no peers.
  EXPECT_EQ(sshCalls(log.Take()), std::vector<std::string>{"ssh stop"});
  // On again, then the engine stops it.
  ASSERT_TRUE(e->HandleSync(update(true, {})));
  EXPECT_EQ(sshCalls(log.Take()), (std::vector<std::string>{"ssh new host-key-pem 100.64.0.2:24822", "ssh start"}));
  ASSERT_TRUE(e->Stop());
  EXPECT_EQ(sshCalls(log.Take()), std::vector<std::string>{"ssh stop"});

  // Never started while the settings keep it off or inbound traffic is blocked.
  for (auto edit : {+[](Settings& x) { x.ServerSSHAllowed = false; }, +[](Settings& x) { x.BlockInbound = true; }}) {
    Settings off = s;
    edit(off);
    attempt = Context::WithCancel(Context::Background());
    auto e2 = make(off, [this](Parts& p) {
      p.newSSHServer = [this](const std::string&, const std::string&) -> Result<std::unique_ptr<shell::Server>> {
        log.Add("ssh new");
        return std::unique_ptr<shell::Server>(std::make_unique<FakeSSH>(log));
      };
    });
    ASSERT_TRUE(e2->Start());
    ASSERT_TRUE(e2->HandleSync(update(true, {{"k1", "ssh-ed25519 AAAA1"}})));
    ASSERT_TRUE(e2->Stop());
    EXPECT_TRUE(sshCalls(log.Take()).empty());
  }
}

// The stop's steps that wait (a component's stop, the on-demand halt, the
// SSH server's join, the tunnel's removal, the saver's stop and last write)
// hold no engine lock: an update that comes meanwhile is answered at once
// and applies nothing.
TEST_F(EngineTest, TheStopsWaitingStepsHoldNoLock) {
  Settings s;
  s.SSHKey = "host-key-pem";
  for (const char* at : {"dns stop", "routes stop", "watcher close", "conns halt", "ssh stop", "tunnel close",
                         "saver stop", "saver write"}) {
    SCOPED_TRACE(at);
    attempt = Context::WithCancel(Context::Background());
    auto e = make(s, [this](Parts& p) {
      p.newSSHServer = [this](const std::string&, const std::string&) -> Result<std::unique_ptr<shell::Server>> {
        return std::unique_ptr<shell::Server>(std::make_unique<FakeSSH>(log));
      };
    });
    ASSERT_TRUE(e->Start());
    // Turns the SSH server on through a map, as "ssh stop" is one of the steps to be held and
    // would not occur without a running server.
    auto on = mapUpdate(7, {});
    on.mutable_snapshot()->mutable_device_config()->mutable_ssh_console()->set_enabled(true);
    ASSERT_TRUE(e->HandleSync(on));
    log.Take();

    auto held = log.HoldAt(at);
    auto stopped = std::async(std::launch::async, [&] { return e->Stop(); });
    ASSERT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // A newer map with a new peer, sent while the stop stands in the held step. It has to come
    // back with ErrCanceled within the limit, and "peer add k8" must not appear, whether the
    // engine context has already ended at that step or the stop has merely begun.
    auto update = std::async(std::launch::async, [&] { return e->HandleSync(mapUpdate(8, {"k8"})); });
    const bool answered = update.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The step is let go before the results are judged, so the stop can finish and its thread be
    // joined even when the update did not answer in time.
    log.Release();
    EXPECT_TRUE(answered) << "the update waited for the stop's step";
    auto r = update.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Message();
    ASSERT_TRUE(stopped.get());
    auto calls = log.Take();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "peer add k8"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "tunnel close"), 1);
  }
}

}  // namespace
}  // namespace vl::engine::core
