#include "agent/ondemand/ondemand.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "platform/core/text.h"

namespace vl::ondemand {
namespace {

using namespace std::chrono_literals;

// The tunnel as a table of peers and their endpoints, with activity times a
// test sets; every change can be waited for. Thread-safe.
class FakeIface final : public WGIface {
 public:
  Result<void> UpdatePeer(const std::string& key, const std::vector<Prefix>&, Duration,
                          const std::optional<AddrPort>& endpoint) override {
    std::lock_guard l(mu_);
    endpoints_[key] = endpoint.value_or(AddrPort());
    ++updates_;
    cv_.notify_all();
    return {};
  }
  Result<void> RemovePeer(const std::string& key) override {
    std::lock_guard l(mu_);
    endpoints_.erase(key);
    cv_.notify_all();
    return {};
  }
  std::map<std::string, MonoTime> LastActivities() override {
    std::lock_guard l(mu_);
    return last_;
  }
  bool IsUserspaceBind() const override { return true; }

  void SetLast(const std::string& key, MonoTime t) {
    std::lock_guard l(mu_);
    last_[key] = t;
  }
  std::optional<AddrPort> Endpoint(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = endpoints_.find(key);
    return it == endpoints_.end() ? std::nullopt : std::optional(it->second);
  }
  int Updates() {
    std::lock_guard l(mu_);
    return updates_;
  }
  bool WaitGone(const std::string& key) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 30s, [&] { return !endpoints_.contains(key); });
  }
  bool WaitPresent(const std::string& key) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 30s, [&] { return endpoints_.contains(key); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, AddrPort> endpoints_;
  std::map<std::string, MonoTime> last_;
  int updates_ = 0;
};

// What the manager opened and closed, in order ("open k", "idle k",
// "close k"). A close reports at once, or, once Hold is called, when the
// test finishes it: then, like a connection, it first removes the peer's
// WireGuard peer. Thread-safe.
class Journal final : public ConnStore {
 public:
  void PeerConnIdle(const std::string& key, std::function<void()> closed) override {
    add("idle " + key);
    closing(key, std::move(closed));
  }
  void PeerConnClose(const std::string& key, std::function<void()> closed) override {
    add("close " + key);
    closing(key, std::move(closed));
  }
  void Hold(WGIface& iface) {
    std::lock_guard l(mu_);
    iface_ = &iface;
  }
  // Finishes the oldest held close.
  void FinishClose() {
    std::pair<std::string, std::function<void()>> c;
    {
      std::lock_guard l(mu_);
      ASSERT_FALSE(held_.empty());
      c = std::move(held_.front());
      held_.erase(held_.begin());
    }
    ASSERT_TRUE(iface_->RemovePeer(c.first));
    c.second();
  }
  // With `iface`, an open also points the peer's WireGuard endpoint away
  // from the loopback, as a connection does.
  Opener Open(WGIface* iface = nullptr) {
    return [this, iface](const std::vector<std::string>& keys) {
      for (const auto& k : keys) {
        add("open " + k);
        if (iface) (void)iface->UpdatePeer(k, {}, Duration(0), AddrPort(*IPAddr::Parse("203.0.113.7"), 51820));
      }
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  bool WaitFor(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 30s, [&] { return lines_.size() >= n; });
  }

 private:
  void closing(const std::string& key, std::function<void()> closed) {
    {
      std::lock_guard l(mu_);
      if (iface_ != nullptr) {
        held_.emplace_back(key, std::move(closed));
        return;
      }
    }
    closed();
  }
  void add(std::string line) {
    std::lock_guard l(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  WGIface* iface_ = nullptr;
  std::vector<std::pair<std::string, std::function<void()>>> held_;
};

void sendTo(const AddrPort& to, size_t bytes) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(to.Port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(::sendto(fd, buf, bytes, 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), ssize_t(bytes));
  ::close(fd);
}

int ids[8];
Peer peer(const std::string& key, int n) { return {key, {*Prefix::Parse(fmt::format("100.64.0.{}/32", n + 2))}, &ids[n]}; }

TEST(OnDemand, SwitchesThresholdsAndReleases) {
  const std::pair<std::optional<Duration>, Duration> thresholds[] = {
      {std::nullopt, 15min}, {59s, 15min}, {60s, 60s}, {30min, 30min}};
  for (const auto& [given, want] : thresholds) EXPECT_EQ(ValidIdleThreshold(given), want);

  const std::pair<const char*, bool> releases[] = {
      {"development", true}, {"0.45.0", true},     {"v0.45.0", true},       {"a0.45.0", true},
      {"0.46.1", true},      {"0.45.0-rc1", true}, {"1.0.25+dirty", true},  {"0.44.9", false},
      {"1", false},          {"", false},          {"Development", false},  {"0.45", false},
  };
  for (const auto& [release, want] : releases) EXPECT_EQ(IsSupported(release), want) << release;

  const std::pair<const char*, bool> env[] = {{"", false}, {"true", true}, {"T", true}, {"0", false}, {"yes", false}};
  for (const auto& [value, want] : env) {
    ::setenv("VL_ON_DEMAND", value, 1);
    EXPECT_EQ(IsLazyConnEnabledByEnv(), want) << value;
  }
  ::unsetenv("VL_ON_DEMAND");
  EXPECT_FALSE(IsLazyConnEnabledByEnv());
}

// Runs `strand`'s handlers on this thread until `done` holds; false after
// 30 s without.
bool runUntil(ManualExecutor& strand, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    if (strand.RunUntilIdle() == 0) std::this_thread::yield();
  }
  return true;
}

// The loopback endpoint: an empty datagram does not wake, one byte does and
// takes the endpoint out of WireGuard; a watch stopped by RemovePeer ends
// without a report; a second watch of one connection keeps the first. The
// test's thread runs the strand, so it may call the wake manager directly.
TEST(OnDemand, WakeManagerReportsTrafficOnce) {
  FakeIface iface;
  ManualExecutor manual;
  Strand strand(manual);
  std::vector<ConnID> woken;
  WakeManager wake(iface, [&](ConnID id) { strand.Post([&, id] { woken.push_back(id); }); }, strand);
  ASSERT_TRUE(wake.MonitorPeerActivity(peer("A", 0)));
  ASSERT_TRUE(wake.MonitorPeerActivity(peer("A", 0)));
  ASSERT_TRUE(wake.MonitorPeerActivity(peer("B", 1)));
  EXPECT_EQ(iface.Updates(), 2);
  auto a = iface.Endpoint("A");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Addr().String(), "127.0.0.1");

  sendTo(*a, 0);
  sendTo(*a, 1);
  ASSERT_TRUE(runUntil(manual, [&] { return !woken.empty(); }));
  EXPECT_FALSE(iface.Endpoint("A"));
  EXPECT_EQ(woken, std::vector<ConnID>{&ids[0]});

  wake.RemovePeer(&ids[1]);
  EXPECT_FALSE(iface.Endpoint("B"));
  wake.Close();
  strand.Close();
  EXPECT_EQ(woken.size(), 1u);
}

TEST(OnDemand, IdleIsStrictlyLongerThanTheThreshold) {
  FakeIface iface;
  FakeClock clock;
  IdleManager idle(iface, 60s, &clock);
  for (int i = 0; i < 3; ++i) idle.AddPeer(peer(std::string(1, char('A' + i)), i));
  iface.SetLast("A", clock.Now() - 60s);
  iface.SetLast("B", clock.Now() - 61s);
  // C has no record: never idle.
  EXPECT_EQ(idle.Check(), std::set<std::string>{"B"});
  idle.RemovePeer("B");
  EXPECT_TRUE(idle.Check().empty());
}

// A step of the calendar time (a time sync on a device without a hardware
// clock) neither makes a busy peer idle nor keeps an idle one open.
TEST(OnDemand, IdleTimeIgnoresStepsOfTheCalendarTime) {
  FakeIface iface;
  FakeClock clock;
  IdleManager idle(iface, 15min, &clock);
  idle.AddPeer(peer("busy", 0));
  idle.AddPeer(peer("idle", 1));
  iface.SetLast("busy", clock.Now() - 10s);
  iface.SetLast("idle", clock.Now() - 16min);
  for (Duration step : {2h, -4h, 2h}) {
    clock.StepWall(step);
    EXPECT_EQ(idle.Check(), std::set<std::string>{"idle"}) << "after a step of " << FormatDuration(step);
  }
  clock.Advance(15min);
  EXPECT_EQ(idle.Check(), (std::set<std::string>{"busy", "idle"}));
}

// A manager over the fake tunnel, with simulated time for its idle check.
// A manager's dependencies: `journal` records what it opens and closes.
Deps journalDeps(WGIface& iface, Journal& journal, Clock& clock, Executor* executor = nullptr) {
  Deps d;
  d.iface = &iface;
  d.store = &journal;
  d.open = journal.Open();
  d.clock = &clock;
  d.executor = executor;
  return d;
}

struct ManagerTest : ::testing::Test {
  FakeIface iface;
  Journal journal;
  FakeClock clock;
  std::unique_ptr<Manager> m;
  void SetUp() override {
    m = std::make_unique<Manager>(60s, journalDeps(iface, journal, clock));
    m->Start(Context::Background());
    ASSERT_TRUE(clock.AwaitPending(1));
  }
  // Runs one idle check with `quiet` peers idle for two minutes.
  void idleCheck(const std::vector<std::string>& quiet, const std::vector<std::string>& busy) {
    for (const auto& k : quiet) iface.SetLast(k, clock.Now() - 120s);
    for (const auto& k : busy) iface.SetLast(k, clock.Now() + 60s);
    clock.Advance(60s);
    ASSERT_TRUE(clock.AwaitPending(1));  // re-armed: the check has run
  }
  static netmap::HAMap groups(const std::vector<std::pair<std::string, std::vector<std::string>>>& spec) {
    netmap::HAMap map;
    for (const auto& [id, peers] : spec) {
      for (const auto& p : peers) {
        auto r = std::make_shared<netmap::Route>();
        r->Peer = p;
        map[netmap::HAUniqueID(id)].push_back(r);
      }
    }
    return map;
  }
};

TEST_F(ManagerTest, HAGroupWakesTogetherAndStaysUpWhileAMemberIsBusy) {
  // G: A and B. H names C twice: no group.
  m->UpdateRouteHAMap(groups({{"G", {"A", "B"}}, {"H", {"C", "C"}}}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m->AddPeer(peer(std::string(1, char('A' + i)), i)));
  for (const char* k : {"A", "B", "C"}) ASSERT_TRUE(iface.WaitPresent(k));
  sendTo(*iface.Endpoint("A"), 1);
  ASSERT_TRUE(journal.WaitFor(2));
  EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"open B", "open A"}));
  EXPECT_FALSE(iface.Endpoint("B")) << "B's loopback endpoint outlived its wake";
  EXPECT_FALSE(m->IsActive("C"));

  idleCheck({"A"}, {"B"});
  EXPECT_TRUE(m->IsActive("A"));
  idleCheck({"A", "B"}, {});
  EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"open B", "open A", "idle A", "idle B"}));
  EXPECT_FALSE(m->IsActive("A"));
  EXPECT_TRUE(iface.WaitPresent("A")) << "a closed peer is watched again";

  // A peer added while its group is active is opened at once.
  m->RemovePeer("B");
  ASSERT_TRUE(m->ActivatePeer("A"));
  EXPECT_TRUE(m->AddPeer(peer("B", 1)).has_value());
  ASSERT_TRUE(journal.WaitFor(6));
  EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"open B", "open A", "idle A", "idle B", "open A", "open B"}));
}

TEST_F(ManagerTest, RemoteRequestsAndTheAlwaysOnList) {
  ASSERT_EQ(m->AddPeer(peer("A", 0)), false);
  ASSERT_EQ(m->AddPeer(peer("A", 0)), false);  // already tracked
  EXPECT_FALSE(m->ActivatePeer("X"));
  EXPECT_TRUE(m->DeactivatePeer(&ids[0]));  // watched: nothing
  EXPECT_TRUE(m->ActivatePeer("A"));
  EXPECT_FALSE(m->ActivatePeer("A"));
  EXPECT_TRUE(m->DeactivatePeer(&ids[0]));
  EXPECT_FALSE(m->IsActive("A"));
  ASSERT_TRUE(journal.WaitFor(2));
  EXPECT_TRUE(iface.WaitPresent("A"));

  // Always-on: untracked and opened by the manager once unwatched; an
  // unchanged list changes nothing.
  EXPECT_EQ(m->ExcludePeer({peer("A", 0), peer("P", 2)}), (std::vector<std::string>{"A", "P"}));
  EXPECT_FALSE(m->IsTracked("A"));
  EXPECT_FALSE(m->DeactivatePeer(&ids[0])) << "an always-on peer is not the manager's to close";
  EXPECT_TRUE(iface.WaitGone("A"));
  EXPECT_EQ(m->AddPeer(peer("P", 2)), true);
  EXPECT_TRUE(m->ExcludePeer({peer("A", 0), peer("P", 2)}).empty());
  // Off the list: active under idle watch, closed once idle.
  EXPECT_TRUE(m->ExcludePeer({peer("A", 0)}).empty());
  EXPECT_TRUE(m->IsActive("P"));
  EXPECT_FALSE(m->ActivatePeer("A"));
  idleCheck({"P"}, {});
  EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"open A", "close A", "open A", "open P", "idle P"}));

  m->Close();
  EXPECT_FALSE(iface.Endpoint("P")) << "a loopback endpoint outlived the manager";
  EXPECT_FALSE(m->IsTracked("P"));
}

// Two close-and-wake cycles whose close reports arrive late: the earlier
// report must not arm a listener that the later close then strips of its
// WireGuard peer, which would leave the peer deaf to local traffic.
TEST(OnDemand, OnlyTheLatestCloseArmsTheListener) {
  FakeIface iface;
  Journal journal;
  journal.Hold(iface);
  ManualExecutor strand;
  Deps d;
  d.iface = &iface;
  d.store = &journal;
  // The connection opened configures its WireGuard peer.
  d.open = journal.Open(&iface);
  FakeClock clock;
  d.clock = &clock;
  d.executor = &strand;
  Manager m(60s, d);
  m.Start(Context::Background());
  strand.RunUntilIdle();
  ASSERT_EQ(m.AddPeer(peer("A", 0)), false);
  strand.RunUntilIdle();
  for (int cycle = 0; cycle < 2; ++cycle) {
    ASSERT_TRUE(m.ActivatePeer("A"));
    strand.RunUntilIdle();
    ASSERT_EQ(iface.Endpoint("A")->Addr().String(), "203.0.113.7");
    m.DeactivatePeer(&ids[0]);
    strand.RunUntilIdle();
  }
  journal.FinishClose();
  strand.RunUntilIdle();
  journal.FinishClose();
  strand.RunUntilIdle();

  auto ep = iface.Endpoint("A");
  ASSERT_TRUE(ep) << "the peer is watched but WireGuard has no peer to send to";
  EXPECT_EQ(ep->Addr().String(), "127.0.0.1");
  EXPECT_FALSE(m.IsActive("A"));
  m.Close();
  strand.RunUntilIdle();
}

// The tunnel and the store may call the manager back from inside a call it
// makes (the engine's do, through its own locks): the manager holds none of
// its locks across them, and they see the decision already taken.
TEST(OnDemand, TunnelAndStoreMayCallTheManagerBack) {
  struct Reentrant final : WGIface, ConnStore {
    FakeIface iface;
    Manager* m = nullptr;
    std::vector<std::string> seen;
    Result<void> UpdatePeer(const std::string& key, const std::vector<Prefix>& ips, Duration keep,
                            const std::optional<AddrPort>& ep) override {
      seen.push_back(fmt::format("update {} tracked={}", key, m->IsTracked(key)));
      return iface.UpdatePeer(key, ips, keep, ep);
    }
    Result<void> RemovePeer(const std::string& key) override {
      seen.push_back(fmt::format("remove {} active={}", key, m->IsActive(key)));
      // Forgetting a peer while its woken listener takes it out.
      if (key == "C") m->RemovePeer(key);
      return iface.RemovePeer(key);
    }
    std::map<std::string, MonoTime> LastActivities() override { return iface.LastActivities(); }
    bool IsUserspaceBind() const override { return true; }
    void PeerConnIdle(const std::string& key, std::function<void()> closed) override { PeerConnClose(key, closed); }
    void PeerConnClose(const std::string& key, std::function<void()> closed) override {
      seen.push_back(fmt::format("close {} active={}", key, m->IsActive(key)));
      m->RemovePeer(key);
      closed();
    }
  } r;
  ManualExecutor strand;
  FakeClock clock;
  Deps d;
  d.iface = &r;
  d.store = &r;
  d.open = [&](const std::vector<std::string>& keys) {
    for (const auto& k : keys) r.seen.push_back(fmt::format("open {} active={}", k, r.m->IsActive(k)));
  };
  d.clock = &clock;
  d.executor = &strand;
  Manager m(60s, d);
  r.m = &m;

  // Off the test's thread, so that a deadlock fails the test instead of hanging it.
  std::packaged_task<void()> scenario([&] {
    m.UpdateRouteHAMap(ManagerTest::groups({{"G", {"A", "B"}}}));
    ASSERT_EQ(m.AddPeer(peer("A", 0)), false);
    ASSERT_EQ(m.AddPeer(peer("B", 1)), false);
    ASSERT_TRUE(m.ActivatePeer("A"));
    strand.RunUntilIdle();
    m.DeactivatePeer(&ids[1]);
    strand.RunUntilIdle();
    ASSERT_EQ(m.AddPeer(peer("C", 2)), false);
    strand.RunUntilIdle();
    sendTo(*r.iface.Endpoint("C"), 1);
    while (r.iface.Endpoint("C")) {
      strand.RunUntilIdle();
      std::this_thread::yield();
    }
  });
  auto done = scenario.get_future();
  std::thread t(std::move(scenario));
  if (done.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "a call back into the manager deadlocked";
    std::abort();
  }
  t.join();
  EXPECT_EQ(r.seen, (std::vector<std::string>{"update A tracked=true", "update B tracked=true", "remove A active=true",
                                              "remove B active=true", "open B active=true", "open A active=true",
                                              "close B active=false",
                                              "update C tracked=true", "remove C active=false"}));
  EXPECT_FALSE(m.IsTracked("B"));
  EXPECT_FALSE(m.IsTracked("C"));
  EXPECT_FALSE(r.iface.Endpoint("B")) << "the forgotten peer is watched again";
  m.Close();
}

// A call that comes while the manager is making another call's changes (here
// from a tunnel call that is slow to return) returns at once, without waiting
// for them, and its own changes are made after them, in the order decided.
TEST(OnDemand, ACallDuringAnotherCallsChangesReturnsAtOnceAndItsChangesFollow) {
  struct Slow final : WGIface {
    FakeIface iface;
    std::vector<std::string> calls;  // on the strand only
    std::function<void()> onFirstUpdate;
    Result<void> UpdatePeer(const std::string& key, const std::vector<Prefix>& ips, Duration keep,
                            const std::optional<AddrPort>& ep) override {
      calls.push_back("update " + key);
      if (auto f = std::exchange(onFirstUpdate, nullptr)) f();
      return iface.UpdatePeer(key, ips, keep, ep);
    }
    Result<void> RemovePeer(const std::string& key) override {
      calls.push_back("remove " + key);
      return iface.RemovePeer(key);
    }
    std::map<std::string, MonoTime> LastActivities() override { return {}; }
    bool IsUserspaceBind() const override { return true; }
  } t;
  Journal journal;
  ManualExecutor strand;
  FakeClock clock;
  Manager m(60s, journalDeps(t, journal, clock, &strand));

  ASSERT_EQ(m.AddPeer(peer("A", 0)), false);
  EXPECT_TRUE(t.calls.empty()) << "the caller's thread made the change";
  t.onFirstUpdate = [&] {
    // A's listener is being set: another thread adds B and wakes A.
    auto other = std::async(std::launch::async, [&] {
      EXPECT_EQ(m.AddPeer(peer("B", 1)), false);
      EXPECT_TRUE(m.ActivatePeer("A"));
    });
    EXPECT_EQ(other.wait_for(30s), std::future_status::ready) << "a call waited for the changes being made";
  };
  strand.RunUntilIdle();
  EXPECT_EQ(t.calls, (std::vector<std::string>{"update A", "update B", "remove A"}));
  EXPECT_EQ(journal.Lines(), std::vector<std::string>{"open A"});
  EXPECT_FALSE(t.iface.Endpoint("A"));
  EXPECT_TRUE(t.iface.Endpoint("B"));
  m.Close();
}

// A close that comes while the strand is in a tunnel call, for a listener
// being made (its endpoint being set) or a woken one (its endpoint being
// taken out): it returns after that call, with no endpoint left, and
// nothing is opened once it has returned.
TEST(OnDemand, CloseDuringAnInFlightTunnelCallLeavesNoEndpoint) {
  // The first call of the gated kind waits until the test releases it.
  struct Gated final : WGIface {
    FakeIface iface;
    std::mutex mu;
    std::condition_variable cv;
    std::string gate;
    bool entered = false;
    bool released = false;
    std::atomic<int> inFlight{0};
    Result<void> UpdatePeer(const std::string& key, const std::vector<Prefix>& ips, Duration keep,
                            const std::optional<AddrPort>& ep) override {
      pass("update");
      auto r = iface.UpdatePeer(key, ips, keep, ep);
      --inFlight;
      return r;
    }
    Result<void> RemovePeer(const std::string& key) override {
      pass("remove");
      auto r = iface.RemovePeer(key);
      --inFlight;
      return r;
    }
    std::map<std::string, MonoTime> LastActivities() override { return {}; }
    bool IsUserspaceBind() const override { return true; }
    void pass(const std::string& call) {
      ++inFlight;
      std::unique_lock l(mu);
      if (call != gate) return;
      gate.clear();
      entered = true;
      cv.notify_all();
      cv.wait_for(l, 30s, [&] { return released; });
    }
    bool waitEntered() {
      std::unique_lock l(mu);
      return cv.wait_for(l, 30s, [&] { return entered; });
    }
    void release() {
      std::lock_guard l(mu);
      released = true;
      cv.notify_all();
    }
  };
  for (const std::string gated : {"update", "remove"}) {
    SCOPED_TRACE(gated);
    Gated t;
    Journal journal;
    FakeClock clock;
    auto m = std::make_unique<Manager>(60s, journalDeps(t, journal, clock));
    m->Start(Context::Background());
    t.gate = gated;
    ASSERT_EQ(m->AddPeer(peer("A", 0)), false);
    if (gated == "remove") {
      ASSERT_TRUE(t.iface.WaitPresent("A"));
      sendTo(*t.iface.Endpoint("A"), 1);
    }
    ASSERT_TRUE(t.waitEntered());

    std::atomic<bool> closing = false;
    int inFlightAtReturn = -1;
    std::optional<AddrPort> endpointAtReturn;
    std::vector<std::string> linesAtReturn;
    std::thread closer([&] {
      closing = true;
      m->Close();
      inFlightAtReturn = t.inFlight;
      endpointAtReturn = t.iface.Endpoint("A");
      linesAtReturn = journal.Lines();
    });
    while (!closing) std::this_thread::yield();
    // Most often Close is waiting by now; it must be right either way.
    std::this_thread::sleep_for(20ms);
    t.release();
    closer.join();
    EXPECT_EQ(inFlightAtReturn, 0) << "Close returned during the tunnel call";
    EXPECT_FALSE(endpointAtReturn) << "a loopback endpoint outlived the manager";
    m.reset();
    EXPECT_EQ(journal.Lines(), linesAtReturn) << "a connection was opened after Close returned";
  }
}

}  // namespace
}  // namespace vl::ondemand
