// The relay manager against test relays over in-memory connections.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/relaylink/relaylink.h"
#include "agent/relaylink/testing/memconn.h"
#include "agent/relaylink/testing/opening.h"
#include "testing/relayserver/relayserver.h"

namespace vl::relaylink {
namespace {

namespace rw = relaywire;
using testing::MemNetwork;
using testing::Opening;

const std::string kKey = "relay token key";

// Watchdog of every wait below: only a hang reaches it, however loaded the
// machine.
constexpr auto kWatchdog = std::chrono::seconds(60);

// For state that announces no change (relay statistics): polled.
bool Eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + kWatchdog;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Counts calls of a listener; Await wakes with the call.
struct Counter {
  std::atomic<int> n{0};
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> Fn() {
    return [this] {
      std::lock_guard l(mu);
      n++;
      cv.notify_all();
    };
  }
  // Until at least `want` calls; false at the watchdog.
  bool Await(int want) {
    std::unique_lock l(mu);
    return cv.wait_for(l, kWatchdog, [&] { return n >= want; });
  }
};

class RelayManagerTest : public ::testing::Test {
 protected:
  // A test relay listening under `url`, which is also its instance address.
  relayserver::Server& AddRelay(const std::string& url) {
    relays.push_back(std::make_unique<relayserver::Server>(relayserver::ServerOptions{url, kKey, 25s, nullptr}));
    auto* srv = relays.back().get();
    net.Listen(url, [srv](std::unique_ptr<FrameConn> c) { srv->Accept(std::move(c)); });
    return *srv;
  }
  Options Opts() {
    Options o;
    o.dial = [dial = net.Dialer(), held = links](const Context& ctx, const std::string& url) { return dial(ctx, url); };
    o.timings.loginReply = 2s;
    o.timings.peerOnline = 5s;
    o.timings.redialDelay = 20ms;
    o.timings.search = {20ms, 2.0, 100ms, std::nullopt, 0.0};
    o.timings.pickLimit = 5s;
    o.missLimit = 1;
    return o;
  }
  std::unique_ptr<Manager> NewManager(std::vector<std::string> urls, Options o, const std::string& key = "key-a") {
    auto m = std::make_unique<Manager>(Context::Background(), std::move(urls), key, std::move(o));
    EXPECT_TRUE(m->UpdateToken(relayserver::MintToken(kKey, SystemClock::Get().WallNow() + 1h)));
    return m;
  }
  std::shared_ptr<Client> Device(const std::string& url, const std::string& key) {
    auto c = Client::New(url, tokens, key, Opts());
    auto r = c->Connect(Context::Background());
    EXPECT_TRUE(r) << r.error().Message();
    return c;
  }

  // A login still under way when a test ends (a search the manager started
  // before it went) ends on the shared pools. Until it has, its link is held
  // by the completion it waits for, which holds the link: were the process to
  // exit first, the pool would drop that completion and leave the pair as a
  // leak. Every link made with Opts() holds `links`.
  void TearDown() override {
    const std::weak_ptr<int> left = links;
    links.reset();
    EXPECT_TRUE(Eventually([&] { return left.expired(); })) << "a relay link outlived its test";
  }
  std::shared_ptr<int> links = std::make_shared<int>(0);

  // Declared first, gone last: a dial still queued when a test ends may
  // reach a relay until the network goes.
  std::vector<std::unique_ptr<relayserver::Server>> relays;
  MemNetwork net;
  std::shared_ptr<relaytoken::TokenStore> tokens = [] {
    auto t = std::make_shared<relaytoken::TokenStore>();
    EXPECT_TRUE(t->UpdateToken(relayserver::MintToken(kKey, SystemClock::Get().WallNow() + 1h)));
    return t;
  }();
  const rw::DeviceID idA = rw::HashID("key-a");

  void SearchRestartCarriesPayloads(bool twoTransports);
};

TEST_F(RelayManagerTest, TheFirstRelayToAcceptBecomesHomeAndTheSpareIsClosed) {
  auto& r1 = AddRelay("rel://one.test:80");
  auto& r2 = AddRelay("rel://two.test:80");
  net.SetHanging("rel://three.test:80", true);
  auto m = NewManager({"rel://three.test:80", "rel://one.test:80", "rel://two.test:80"}, Opts());
  EXPECT_FALSE(m->RelayInstanceAddress());
  ASSERT_TRUE(m->Serve());
  EXPECT_TRUE(m->Ready());
  auto again = m->Serve();
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrManagerRunning));

  auto home = m->RelayInstanceAddress();
  ASSERT_TRUE(home);
  auto& winner = *home == "rel://one.test:80" ? r1 : r2;
  auto& spare = *home == "rel://one.test:80" ? r2 : r1;
  EXPECT_TRUE(winner.Online(idA));
  EXPECT_TRUE(Eventually([&] { return spare.GetStats().closeFrames == 1; })) << "the spare gets a close frame";
  EXPECT_TRUE(spare.AwaitOnline(idA, false));

  int homes = 0;
  for (const auto& s : m->States()) homes += s.home && s.online;
  EXPECT_EQ(homes, 1);
}

TEST_F(RelayManagerTest, AtMostSevenLoginsAtOnce) {
  std::vector<std::string> urls;
  for (int i = 0; i < 10; ++i) {
    urls.push_back(fmt::format("rel://hang{}.test:80", i));
    net.SetHanging(urls.back(), true);
  }
  // The pick's limit passes (on simulated time) once seven logins hang: the
  // other three wait for a free slot until then, however slowly the seven
  // were started.
  FakeClock clock;
  auto o = Opts();
  o.clock = &clock;
  o.timings.pickLimit = 200ms;
  auto m = NewManager(urls, o);
  const auto dialed = [&] {
    int n = 0;
    for (const auto& u : urls) n += net.Dials(u);
    return n;
  };
  // Counted as the limit passes: the search that follows a failed pick
  // starts picks of its own.
  int dialedInPick = 0;
  std::thread limit([&] {
    EXPECT_TRUE(Eventually([&] { return dialed() >= 7; }));
    dialedInPick = dialed();
    clock.Advance(200ms);
  });
  auto r = m->Serve();
  limit.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_TRUE(r.error().Message().starts_with("no relay picked in time: ")) << r.error().Message();
  EXPECT_EQ(dialedInPick, 7);
}

TEST_F(RelayManagerTest, ALoginThatCompletesAfterThePickGaveUpIsClosed) {
  auto& slow = AddRelay("rel://slow.test:80");
  auto o = Opts();
  o.timings.pickLimit = 50ms;
  o.timings.search = {10s, 2.0, 10s, std::nullopt, 0.0};  // one search pick within the test
  // The dial outlasts the pick by far, so a loaded machine's late timer
  // still gives up before the login completes.
  o.dial = [this](const Context& ctx, const std::string& url) {
    std::this_thread::sleep_for(1s);
    return net.Dial(ctx, url);
  };
  auto m = NewManager({"rel://slow.test:80"}, o);
  auto r = m->Serve();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("no relay picked in time")) << r.error().Message();
  // The late logins of the first pick and of the search's first pick both
  // end with a close frame instead of staying up unused.
  EXPECT_TRUE(Eventually([&] { return slow.GetStats().closeFrames == 2; })) << slow.GetStats().closeFrames;
  EXPECT_TRUE(slow.AwaitOnline(idA, false));
  EXPECT_FALSE(m->Ready());
}

TEST_F(RelayManagerTest, NoRelayReachableThenTheSearchFindsOne) {
  auto o = Opts();
  auto m = NewManager({"rel://later.test:80"}, o);
  Counter reconnected;
  m->SetOnReconnectedListener(reconnected.Fn());
  auto r = m->Serve();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no relay accepted the connection");
  EXPECT_FALSE(m->Ready());
  EXPECT_FALSE(m->States().at(0).lastError.empty());
  AddRelay("rel://later.test:80");
  ASSERT_TRUE(reconnected.Await(1));
  EXPECT_TRUE(m->Ready());
  EXPECT_TRUE(m->States().at(0).lastError.empty());
}

TEST_F(RelayManagerTest, ALostHomeIsRedialledAndItsConnectionsHearOnce) {
  auto& r1 = AddRelay("rel://one.test:80");
  auto b = Device("rel://one.test:80", "key-b");
  auto c = Device("rel://one.test:80", "key-c");
  auto m = NewManager({"rel://one.test:80"}, Opts());
  Counter reconnected, first, second;
  m->SetOnReconnectedListener(reconnected.Fn());
  ASSERT_TRUE(m->Serve());
  Opening toB, toC;
  m->OpenConnAsync(Context::Background(), "rel://one.test:80", "key-b", toB.ex, toB.Done(), first.Fn());
  m->OpenConnAsync(Context::Background(), "rel://one.test:80", "key-c", toC.ex, toC.Done(), second.Fn());
  ASSERT_TRUE(toB.Await() && toC.Await());
  ASSERT_TRUE(toB.Get() && toC.Get());

  ASSERT_TRUE(r1.DropDevice(idA));
  ASSERT_TRUE(reconnected.Await(1));
  EXPECT_TRUE(m->Ready());
  EXPECT_EQ(*m->RelayInstanceAddress(), "rel://one.test:80");
  EXPECT_EQ(net.Dials("rel://one.test:80"), 4) << "two devices, the home and its redial";
  EXPECT_TRUE(first.Await(1) && second.Await(1));

  // Listeners run once per connection: a second loss finds none.
  ASSERT_TRUE(r1.DropDevice(idA));
  ASSERT_TRUE(reconnected.Await(2));
  EXPECT_EQ(first.n, 1);
  EXPECT_EQ(second.n, 1);
}

TEST_F(RelayManagerTest, AHomeNoLongerListedIsLeftForOneOfTheNewList) {
  auto& r1 = AddRelay("rel://one.test:80");
  AddRelay("rel://two.test:80");
  auto b = Device("rel://one.test:80", "key-b");
  auto m = NewManager({"rel://one.test:80"}, Opts());
  Counter reconnected, gone;
  m->SetOnReconnectedListener(reconnected.Fn());
  ASSERT_TRUE(m->Serve());
  Opening toB;
  m->OpenConnAsync(Context::Background(), "rel://one.test:80", "key-b", toB.ex, toB.Done(), gone.Fn());
  ASSERT_TRUE(toB.Await());
  ASSERT_TRUE(toB.Get()) << toB.Get().error().Message();

  m->UpdateServerURLs({"rel://two.test:80"});
  ASSERT_TRUE(reconnected.Await(1));
  EXPECT_EQ(*m->RelayInstanceAddress(), "rel://two.test:80");
  EXPECT_EQ(net.Dials("rel://one.test:80"), 2) << "the device's and the first home's, no redial";
  EXPECT_TRUE(r1.AwaitOnline(idA, false));
  EXPECT_TRUE(gone.Await(1)) << "the connection over the old home learns it is gone";
}

// The redial delay is a timer of the manager's state machine, which runs on
// the task executor: the clock's due time posts the redial there rather than
// waking a thread that slept through the delay, and dropping the manager
// during a delay ends it at once without a redial.
TEST_F(RelayManagerTest, ALostHomeIsRedialledOnATimerAndDestructionEndsTheDelay) {
  auto& r1 = AddRelay("rel://one.test:80");
  FakeClock clock;
  ManualExecutor ex;
  auto o = Opts();
  o.clock = &clock;
  o.tasks = &ex;
  o.timings.redialDelay = 10s;
  o.timings.heartbeat.period = 24h;
  auto m = NewManager({"rel://one.test:80"}, o);
  Counter reconnected;
  m->SetOnReconnectedListener(reconnected.Fn());
  // Runs the manager's handlers (on this thread) until `pred` holds.
  auto drive = [&](const std::function<bool()>& pred) {
    return Eventually([&] {
      ex.RunUntilIdle();
      return pred();
    });
  };
  // The pick runs on the executor too: the call returns before it starts.
  std::optional<Result<void>> served;
  m->ServeAsync(ex, [&](Result<void> r) { served = r; });
  EXPECT_FALSE(served.has_value());
  ASSERT_TRUE(drive([&] { return served.has_value(); }));
  ASSERT_TRUE(*served) << served->error().Message();
  ASSERT_EQ(clock.Pending(), 2u) << "the sweep and the link's watchdog";

  // Once the link is down its watchdog is gone; the loss then arms the delay.
  const auto lose = [&] {
    ASSERT_TRUE(r1.DropDevice(idA));
    ASSERT_TRUE(drive([&] { return !m->Ready() && clock.Pending() == 2; }));
    ex.RunUntilIdle();
    EXPECT_EQ(ex.Pending(), 0u) << "nothing runs during the delay";
  };
  lose();
  clock.Advance(9s);
  EXPECT_EQ(net.Dials("rel://one.test:80"), 1);
  clock.Advance(1s);
  EXPECT_GE(ex.Pending(), 1u) << "the due timer posts the redial to the manager's executor";
  ASSERT_TRUE(drive([&] { return reconnected.n == 1 && m->Ready(); }));
  EXPECT_EQ(net.Dials("rel://one.test:80"), 2);

  lose();
  m.reset();
  EXPECT_EQ(clock.Pending(), 0u) << "the delay and the sweep are stopped";
  clock.Advance(10s);
  ex.RunUntilIdle();
  EXPECT_EQ(net.Dials("rel://one.test:80"), 2) << "no redial after the manager is gone";
}

// A login answer without relays leaves the search pausing between picks; a
// map that lists one ends the pause at once (the clock never moves here).
TEST_F(RelayManagerTest, ARelayListedAfterAnEmptyListIsUsedAtOnce) {
  AddRelay("rel://one.test:80");
  FakeClock clock;
  auto o = Opts();
  o.clock = &clock;
  o.timings.heartbeat.period = 24h;
  auto m = NewManager({}, o);
  Counter reconnected;
  m->SetOnReconnectedListener(reconnected.Fn());
  EXPECT_FALSE(m->Serve());
  EXPECT_FALSE(m->HasRelayAddress());
  m->UpdateServerURLs({"rel://one.test:80"});
  ASSERT_TRUE(reconnected.Await(1));
  EXPECT_TRUE(m->Ready());
  EXPECT_EQ(*m->RelayInstanceAddress(), "rel://one.test:80");
}

// Counts payloads handed to a connection's receiver.
struct Inbox {
  Counter got;
  PayloadFunc Fn() {
    auto f = got.Fn();
    return [f](std::span<const uint8_t>) { f(); };
  }
};

// A relay restart that outlasts the redial: each side finds its home again
// by a search, with a new link, while the peers' connections over the lost
// link are still held (a peer replaces its connection only once the new one
// is open). The new connections carry payloads both ways, before and after
// the old ones go. With two transports each dial brings two connections up at
// once, as a race that two transports win almost together does: the login
// goes over the first and the second is a spare, closed unused.
TEST_F(RelayManagerTest, ConnectionsOpenedAfterASearchFoundTheRelayAgainCarryPayloadsBothWays) {
  for (const bool twoTransports : {false, true}) {
    SCOPED_TRACE(twoTransports ? "two transports" : "one transport");
    SearchRestartCarriesPayloads(twoTransports);
    if (HasFatalFailure()) return;
  }
}

void RelayManagerTest::SearchRestartCarriesPayloads(bool twoTransports) {
  // A relay of its own for each case: the other's stays as it was left.
  const std::string url = twoTransports ? "rel://two.test:80" : "rel://one.test:80";
  auto& r1 = AddRelay(url);
  auto o = Opts();
  if (twoTransports) {
    o.dialAsync = [dial = o.dial](const Context& ctx, const std::string& u, Executor& ex,
                                  std::function<void(std::unique_ptr<FrameConn>)> onConn,
                                  std::function<void(Result<void>)> onEnd) {
      auto first = std::make_shared<Result<std::unique_ptr<FrameConn>>>(dial(ctx, u));
      auto second = std::make_shared<Result<std::unique_ptr<FrameConn>>>(dial(ctx, u));
      ex.Post([first, second, onConn, onEnd] {
        if (!*first) return onEnd(Fail(first->error()));
        onConn(std::move(**first));
        if (*second) onConn(std::move(**second));
        onEnd({});
      });
    };
  }
  auto a = NewManager({url}, o, "key-a");
  auto b = NewManager({url}, o, "key-b");
  Counter aBack, bBack;
  a->SetOnReconnectedListener(aBack.Fn());
  b->SetOnReconnectedListener(bBack.Fn());
  ASSERT_TRUE(a->Serve());
  ASSERT_TRUE(b->Serve());
  Opening oldAB, oldBA;
  a->OpenConnAsync(Context::Background(), url, "key-b", oldAB.ex, oldAB.Done());
  b->OpenConnAsync(Context::Background(), url, "key-a", oldBA.ex, oldBA.Done());
  ASSERT_TRUE(oldAB.Await() && oldBA.Await());
  ASSERT_TRUE(oldAB.Get() && oldBA.Get());

  // The relay goes; the redial finds nothing, so the search takes over.
  net.Unlisten(url);
  r1.Stop();
  ASSERT_TRUE(Eventually([&] { return !a->Ready() && !b->Ready(); }));
  ASSERT_TRUE(Eventually([&] { return net.Dials(url) >= (twoTransports ? 12 : 6); }))
      << "both redials and a search each";
  AddRelay(url);
  ASSERT_TRUE(aBack.Await(1) && bBack.Await(1));

  Opening ab, ba;
  a->OpenConnAsync(Context::Background(), url, "key-b", ab.ex, ab.Done());
  b->OpenConnAsync(Context::Background(), url, "key-a", ba.ex, ba.Done());
  ASSERT_TRUE(ab.Await() && ba.Await());
  ASSERT_TRUE(ab.Get()) << ab.Get().error().Message();
  ASSERT_TRUE(ba.Get()) << ba.Get().error().Message();
  Inbox atA, atB;
  (*ba.Get())->SetReceiver(atA.Fn(), nullptr);
  (*ab.Get())->SetReceiver(atB.Fn(), nullptr);
  const std::array<uint8_t, 3> payload{1, 2, 3};
  ASSERT_TRUE((*ab.Get())->Write(payload));
  ASSERT_TRUE((*ba.Get())->Write(payload));
  EXPECT_TRUE(atB.got.Await(1)) << "A to B over the new links";
  EXPECT_TRUE(atA.got.Await(1)) << "B to A over the new links";

  // The connections of the lost links go, and with them the last hold on
  // those links.
  oldAB.Get().value().reset();
  oldBA.Get().value().reset();
  ASSERT_TRUE((*ab.Get())->Write(payload));
  ASSERT_TRUE((*ba.Get())->Write(payload));
  EXPECT_TRUE(atB.got.Await(2)) << "A to B once the old connections are gone";
  EXPECT_TRUE(atA.got.Await(2)) << "B to A once the old connections are gone";
  EXPECT_TRUE(a->Ready() && b->Ready());
}

// Connections opened and closed many times leave no listener behind: only
// the one still open hears that its relay went away.
TEST_F(RelayManagerTest, ListenersGoWithTheirConnections) {
  auto& r1 = AddRelay("rel://one.test:80");
  auto b = Device("rel://one.test:80", "key-b");
  auto m = NewManager({"rel://one.test:80"}, Opts());
  ASSERT_TRUE(m->Serve());
  Counter closedOnes, openOne;
  for (int i = 0; i < 1000; ++i) {
    Opening op;
    m->OpenConnAsync(Context::Background(), "rel://one.test:80", "key-b", op.ex, op.Done(), closedOnes.Fn());
    ASSERT_TRUE(op.Await());
    ASSERT_TRUE(op.Get()) << i << ": " << op.Get().error().Message();
    ASSERT_TRUE(op.Get().value()->Close());
  }
  Opening last;
  m->OpenConnAsync(Context::Background(), "rel://one.test:80", "key-b", last.ex, last.Done(), openOne.Fn());
  ASSERT_TRUE(last.Await());
  ASSERT_TRUE(last.Get());
  ASSERT_TRUE(r1.DropDevice(idA));
  ASSERT_TRUE(openOne.Await(1));
  ASSERT_TRUE(Eventually([&] { return m->Ready(); }));
  EXPECT_EQ(closedOnes.n, 0);
}

// Openings of peers on a relay still being dialled wait without holding a
// lock or a thread: the manager goes on answering, and loses and regains its
// home meanwhile; both openings share the one dial.
TEST_F(RelayManagerTest, OpeningsWaitingForAnExtraLinkHoldNothing) {
  auto& home = AddRelay("rel://home.test:80");
  AddRelay("rels://far.test:443");
  auto b = Device("rels://far.test:443", "key-b");
  auto c = Device("rels://far.test:443", "key-c");
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  std::atomic<int> farDials{0};
  auto o = Opts();
  o.dial = [&](const Context& ctx, const std::string& url) {
    if (url == "rels://far.test:443") {
      farDials++;
      std::unique_lock l(gateMu);
      gateCv.wait(l, [&] { return open; });
    }
    return net.Dial(ctx, url);
  };
  auto m = NewManager({"rel://home.test:80"}, o);
  Counter reconnected;
  m->SetOnReconnectedListener(reconnected.Fn());
  ASSERT_TRUE(m->Serve());

  Opening toB, toC;
  m->OpenConnAsync(Context::Background(), "rels://far.test:443", "key-b", toB.ex, toB.Done());
  m->OpenConnAsync(Context::Background(), "rels://far.test:443", "key-c", toC.ex, toC.Done());
  ASSERT_TRUE(Eventually([&] { return farDials == 1; }));
  ASSERT_TRUE(home.DropDevice(idA));
  ASSERT_TRUE(reconnected.Await(1));
  bool dialling = false;
  for (const auto& st : m->States()) dialling |= st.URL == "rels://far.test:443" && !st.online;
  EXPECT_TRUE(dialling);
  EXPECT_FALSE(toB.Ended() || toC.Ended());

  {
    std::lock_guard l(gateMu);
    open = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(toB.Await());
  ASSERT_TRUE(toC.Await());
  ASSERT_TRUE(toB.Get()) << toB.Get().error().Message();
  ASSERT_TRUE(toC.Get()) << toC.Get().error().Message();
  EXPECT_EQ(farDials, 1);
  EXPECT_EQ(net.Dials("rels://far.test:443"), 3) << "two devices and one shared extra link";
}

// The token goes in clear text only to relays the control server listed;
// a relay address a peer advertised gets it only over an encrypted link.
TEST_F(RelayManagerTest, TheTokenGoesInClearTextOnlyToListedRelays) {
  AddRelay("rel://home.test:80");
  struct Case {
    std::string url;
    bool listed;
    bool ok;
  };
  const Case cases[] = {
      {"rel://listed.test:80", true, true},
      {"rel://peer-told.test:80", false, false},
      {"rels://peer-told.test:443", false, true},
  };
  auto m = NewManager({"rel://home.test:80"}, Opts());
  ASSERT_TRUE(m->Serve());
  std::vector<std::string> list = {"rel://home.test:80"};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto& far = AddRelay(tc.url);
    auto b = Device(tc.url, "key-b");
    if (tc.listed) {
      list.push_back(tc.url);
      m->UpdateServerURLs(list);
    }
    const uint64_t logins = far.GetStats().logins;
    auto r = m->OpenConn(Context::Background(), tc.url, "key-b");
    EXPECT_EQ(bool(r), tc.ok) << (r ? "" : r.error().Message());
    if (!tc.ok) {
      EXPECT_TRUE(Is(r.error(), ErrTokenNotInClear)) << r.error().Message();
      EXPECT_EQ(far.GetStats().logins, logins);
      EXPECT_EQ(far.GetStats().refusedLogins, 0u) << "no login frame reached the relay";
    }
  }
  EXPECT_EQ(*m->RelayInstanceAddress(), "rel://home.test:80");
}

TEST_F(RelayManagerTest, PeersOnAForeignRelayShareOneExtraLinkWhichTheSweepCloses) {
  AddRelay("rel://home.test:80");
  auto& foreign = AddRelay("rels://far.test:443");
  auto b = Device("rels://far.test:443", "key-b");
  auto c = Device("rels://far.test:443", "key-c");

  FakeClock clock;
  auto o = Opts();
  o.clock = &clock;
  o.timings.heartbeat.period = 24h;
  auto m = NewManager({"rel://home.test:80"}, o);
  ASSERT_TRUE(m->Serve());

  // The failed login of another extra relay leaves nothing behind.
  for (int i = 1; i <= 2; ++i) {
    EXPECT_FALSE(m->OpenConn(Context::Background(), "rel://nowhere.test:80", "key-x"));
    EXPECT_EQ(net.Dials("rel://nowhere.test:80"), i);
  }
  EXPECT_FALSE(m->OpenConn(Context::Background(), "https://far.test", "key-b"));

  Result<std::unique_ptr<Conn>> toB = Fail("not run");
  std::thread t([&] { toB = m->OpenConn(Context::Background(), "rels://far.test:443", "key-b"); });
  auto toC = m->OpenConn(Context::Background(), "rels://far.test:443", "key-c");
  t.join();
  ASSERT_TRUE(toB) << toB.error().Message();
  ASSERT_TRUE(toC) << toC.error().Message();
  EXPECT_EQ(net.Dials("rels://far.test:443"), 3) << "two devices and one shared extra link";

  // Payloads flow over the extra link.
  auto fromB = b->OpenConn(Context::Background(), "key-a");
  ASSERT_TRUE(fromB);
  const std::vector<uint8_t> hello = {'h', 'i'};
  ASSERT_TRUE((*toB)->Write(hello));
  std::vector<uint8_t> buf(16);
  auto n = (*fromB)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);

  // In use: the sweep keeps it.
  clock.Advance(60s);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(foreign.Online(idA));
  ASSERT_TRUE((*toB)->Close());
  ASSERT_TRUE((*toC)->Close());
  clock.Advance(60s);
  EXPECT_TRUE(foreign.AwaitOnline(idA, false)) << "the idle extra link is closed";
  EXPECT_TRUE(Eventually([&] { return foreign.GetStats().closeFrames >= 1; }));
  EXPECT_TRUE(m->Ready());
}

TEST_F(RelayManagerTest, ALostExtraLinkTellsItsConnectionsAndStaysDownUntilSwept) {
  AddRelay("rel://home.test:80");
  auto& foreign = AddRelay("rels://far.test:443");
  auto b = Device("rels://far.test:443", "key-b");
  auto c = Device("rel://home.test:80", "key-c");
  auto m = NewManager({"rel://home.test:80"}, Opts());
  ASSERT_TRUE(m->Serve());
  Counter homeClosed, farClosed;
  Opening toB, toC;
  m->OpenConnAsync(Context::Background(), "rels://far.test:443", "key-b", toB.ex, toB.Done(), farClosed.Fn());
  m->OpenConnAsync(Context::Background(), "rel://home.test:80", "key-c", toC.ex, toC.Done(), homeClosed.Fn());
  ASSERT_TRUE(toB.Await() && toC.Await());
  ASSERT_TRUE(toB.Get()) << toB.Get().error().Message();
  ASSERT_TRUE(toC.Get()) << toC.Get().error().Message();

  ASSERT_TRUE(foreign.DropDevice(idA));
  ASSERT_TRUE(farClosed.Await(1));
  std::vector<uint8_t> buf(8);
  EXPECT_FALSE(toB.Get().value()->Read(buf));
  auto again = m->OpenConn(Context::Background(), "rels://far.test:443", "key-b");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrLinkDown)) << again.error().Message();
  EXPECT_EQ(homeClosed.n, 0);
  EXPECT_TRUE(m->Ready());
}

TEST_F(RelayManagerTest, AYoungExtraLinkSurvivesASweep) {
  AddRelay("rel://home.test:80");
  auto& foreign = AddRelay("rels://far.test:443");
  auto b = Device("rels://far.test:443", "key-b");
  FakeClock clock;
  auto o = Opts();
  o.clock = &clock;
  o.timings.heartbeat.period = 24h;
  auto m = NewManager({"rel://home.test:80"}, o);
  ASSERT_TRUE(m->Serve());
  clock.Advance(58s);
  auto toB = m->OpenConn(Context::Background(), "rels://far.test:443", "key-b");
  ASSERT_TRUE(toB);
  ASSERT_TRUE((*toB)->Close());
  clock.Advance(2s);  // the sweep at 60 s finds it 2 s old
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(foreign.Online(idA));
  clock.Advance(60s);
  EXPECT_TRUE(foreign.AwaitOnline(idA, false));
}

}  // namespace
}  // namespace vl::relaylink
