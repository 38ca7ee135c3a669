#include "agent/tunnel/relayproxy/relayproxy.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>

#include "agent/tunnel/relayproxy/testing/socket_conn.h"
#include "platform/core/testing/threads.h"

namespace vl::tunnel::relayproxy {
namespace {

using namespace std::chrono_literals;
using testing::SocketConn;
using testing::SocketConnPair;

AddrPort ap(std::string_view text) {
  return *AddrPort::Parse(text);
}

// The bind's relay side as WireGuard's receive path sees it: a slot of one
// message that Take empties (telling those waiting for room), and a stop
// that ends waiting senders.
class FakeBind final : public wgbind::RelayEndpoints {
 public:
  void SetEndpoint(const IPAddr& addr, std::shared_ptr<wgbind::RelayedConn> conn) override {
    std::lock_guard l(mu_);
    table_[addr] = std::move(conn);
  }
  void RemoveEndpoint(const IPAddr& addr, const std::shared_ptr<wgbind::RelayedConn>& conn) override {
    std::lock_guard l(mu_);
    if (auto it = table_.find(addr); it != table_.end() && it->second == conn) table_.erase(it);
  }
  wireguard::PooledBuffer RelayedBuffer() override { return pool_.Get(); }
  Result<void> SendRelayed(const Context& ctx, wgbind::RecvMessage msg) override {
    DoneRegistration reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !slot_ || stopped_ || ctx.Done(); });
    if (stopped_) return Fail(wireguard::ErrBindClosed);
    if (slot_) return Fail(*ctx.Err());
    slot_ = std::move(msg);
    cv_.notify_all();
    return {};
  }
  bool TrySendRelayed(wgbind::RecvMessage& msg, const std::function<void()>& onRoom) override {
    std::lock_guard l(mu_);
    if (slot_ || stopped_) {
      room_.push_back(onRoom);
      return false;
    }
    slot_ = std::move(msg);
    cv_.notify_all();
    return true;
  }
  // WireGuard's reader taking the slot; then those waiting for room hear.
  std::optional<wgbind::RecvMessage> Take(Duration wait = 2s) {
    std::optional<wgbind::RecvMessage> m;
    std::vector<std::function<void()>> room;
    {
      std::unique_lock l(mu_);
      if (!cv_.wait_for(l, wait, [&] { return slot_.has_value(); })) return std::nullopt;
      m = std::move(slot_);
      slot_.reset();
      room.swap(room_);
      cv_.notify_all();
    }
    for (auto& fn : room) fn();
    return m;
  }
  void Stop() {
    std::lock_guard l(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  std::shared_ptr<wgbind::RelayedConn> Lookup(const IPAddr& addr) {
    std::lock_guard l(mu_);
    auto it = table_.find(addr);
    return it == table_.end() ? nullptr : it->second;
  }

 private:
  wireguard::BufferPool pool_{wgbind::kRelayedPacketSize};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<IPAddr, std::shared_ptr<wgbind::RelayedConn>> table_;
  std::optional<wgbind::RecvMessage> slot_;
  std::vector<std::function<void()>> room_;
  bool stopped_ = false;
};

// A relayed connection that delivers from its own loop, which the test
// plays: Arrive is a packet on that loop, Lose the relay closing it.
class PushConn final : public RelayConn {
 public:
  bool Deliver(PacketFunc onPacket, std::function<void()> onClosed) override {
    std::lock_guard l(mu_);
    onPacket_ = std::move(onPacket);
    onClosed_ = std::move(onClosed);
    return true;
  }
  Result<size_t> Read(const Context& ctx, std::span<uint8_t>) override {
    ADD_FAILURE() << "a delivering connection is never read";
    ctx.Wait();
    return Fail(ErrConnClosed);
  }
  Result<void> Write(std::span<const uint8_t>) override { return {}; }
  Result<void> Close() override {
    std::lock_guard l(mu_);
    ++closes_;
    onPacket_ = nullptr;  // a closing notice may already be on its way: kept
    return {};
  }
  std::string RemoteAddr() const override { return "push"; }

  void Arrive(uint8_t tag) {
    if (auto f = Packets()) f(std::vector<uint8_t>{tag, 1, 2});
  }
  void Lose() {
    std::function<void()> f;
    {
      std::lock_guard l(mu_);
      f = std::move(onClosed_);
      onPacket_ = nullptr;
    }
    if (f) f();
  }
  PacketFunc Packets() {
    std::lock_guard l(mu_);
    return onPacket_;
  }

 private:
  std::mutex mu_;
  PacketFunc onPacket_;
  std::function<void()> onClosed_;
  int closes_ = 0;
};

// Besides the pools' threads, which come and go with the process's load.
int threadCount() {
  return static_cast<int>(ThreadNamesBesidesThePools().size());
}

void send(SocketConn& c, uint8_t tag) {
  ASSERT_TRUE(c.Write(std::vector<uint8_t>{tag, 1, 2, 3}));
}

TEST(RelayEndpointTest, Derivation) {
  struct Case {
    const char* peer;
    const char* want;  // empty: the error
  } cases[] = {
      {"100.64.3.7:51820", "127.1.3.7:51820"},
      {"10.0.0.1:1", "127.1.0.1:1"},
      {"[::ffff:100.64.3.7]:51820", "127.1.3.7:51820"},
      {"[fd00::1]:51820", ""},
  };
  for (const auto& c : cases) {
    auto r = RelayEndpointFor(ap(c.peer));
    if (*c.want == 0) {
      ASSERT_FALSE(r) << c.peer;
      EXPECT_EQ(r.error().Message(), "peer address is not IPv4");
    } else {
      ASSERT_TRUE(r) << c.peer;
      EXPECT_EQ(r->String(), c.want);
    }
  }
}

// In a /10 two peers share their last two octets; they must not share a bind
// entry. The ICE and relay proxies of one peer do share theirs.
TEST(RelayEndpointTest, CollidingPeersGetDistinctEndpoints) {
  FakeBind bind;
  USPFactory f(bind);
  auto ctx = Context::Background();
  auto a1 = f.GetProxy(), a2 = f.GetProxy(), b = f.GetProxy(), c = f.GetProxy();
  auto [x1, y1] = SocketConnPair();
  auto [x2, y2] = SocketConnPair();
  auto [x3, y3] = SocketConnPair();
  auto [x4, y4] = SocketConnPair();
  ASSERT_TRUE(a1->AddTurnConn(ctx, ap("100.64.3.7:51820"), x1));
  ASSERT_TRUE(a2->AddTurnConn(ctx, ap("100.64.3.7:51820"), x2));
  ASSERT_TRUE(b->AddTurnConn(ctx, ap("100.65.3.7:51820"), x3));
  ASSERT_TRUE(c->AddTurnConn(ctx, ap("100.66.3.7:51820"), x4));
  EXPECT_EQ(a1->EndpointAddr().String(), "127.1.3.7:51820");
  EXPECT_EQ(a2->EndpointAddr(), a1->EndpointAddr());
  EXPECT_NE(b->EndpointAddr().Addr(), a1->EndpointAddr().Addr());
  EXPECT_NE(c->EndpointAddr().Addr(), b->EndpointAddr().Addr());
  EXPECT_NE(c->EndpointAddr().Addr(), a1->EndpointAddr().Addr());
  EXPECT_EQ(b->EndpointAddr().Port(), 51820);

  // Once every proxy of the first peer is gone, its address is free again
  // and a colliding peer keeps the derived value.
  ASSERT_TRUE(a1->CloseConn());
  ASSERT_TRUE(a2->CloseConn());
  auto d = f.GetProxy();
  auto [x5, y5] = SocketConnPair();
  ASSERT_TRUE(d->AddTurnConn(ctx, ap("100.67.3.7:9"), x5));
  EXPECT_EQ(d->EndpointAddr().String(), "127.1.3.7:9");
}

TEST(ProxyBindTest, BeforeAddTurnConn) {
  FakeBind bind;
  USPFactory f(bind);
  auto p = f.GetProxy();
  p->Work();
  p->Pause();
  auto r = p->CloseConn();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "relay proxy has no relay conn yet");
  auto [x, y] = SocketConnPair();
  auto bad = p->AddTurnConn(Context::Background(), ap("[fd00::1]:1"), x);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "peer address is not IPv4");
}

// Both directions, pause drops, work resumes, a second Work starts no
// second pump, and a local close is quiet.
TEST(ProxyBindTest, WorkPauseAndLocalClose) {
  FakeBind bind;
  USPFactory f(bind);
  auto p = f.GetProxy();
  auto [ours, theirs] = SocketConnPair();
  int disconnects = 0;
  ASSERT_TRUE(p->AddTurnConn(Context::Background(), ap("100.64.3.7:51820"), ours));
  p->SetDisconnectListener([&] { ++disconnects; });
  const AddrPort ep = p->EndpointAddr();
  EXPECT_EQ(bind.Lookup(ep.Addr()), nullptr);  // AddTurnConn starts nothing

  p->Work();
  p->Work();
  auto sender = bind.Lookup(ep.Addr());
  ASSERT_NE(sender, nullptr);
  ASSERT_TRUE(sender->Write(std::vector<uint8_t>{9, 9}));
  std::vector<uint8_t> buf(64);
  auto n = theirs->Read(Context::Background(), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);

  send(*theirs, 1);
  auto m = bind.Take();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Endpoint, ep);
  EXPECT_EQ(std::vector<uint8_t>(m->Buffer.data(), m->Buffer.data() + m->Buffer.size()),
            (std::vector<uint8_t>{1, 1, 2, 3}));

  p->Pause();
  send(*theirs, 2);
  EXPECT_FALSE(bind.Take(100ms));  // read and dropped
  p->Work();
  send(*theirs, 3);
  m = bind.Take();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Buffer.data()[0], 3);  // never packet 2: one pump, and it dropped it
  EXPECT_EQ(static_cast<ProxyBind&>(*p).Drops(), 1u);

  ASSERT_TRUE(p->CloseConn());
  EXPECT_EQ(bind.Lookup(ep.Addr()), nullptr);
  EXPECT_EQ(ours->Closes(), 1);
  EXPECT_TRUE(p->CloseConn());  // a second close is no error
  p->Work();                    // a shut proxy never comes back
  EXPECT_EQ(bind.Lookup(ep.Addr()), nullptr);
  EXPECT_EQ(disconnects, 0);
}

// Two proxies of one peer share its endpoint address (a relayed connection
// replacing another, or a relay proxy beside an ICE one): the one closed last
// must not take the endpoint from the one working now, whichever order they
// were made in.
TEST(ProxyBindTest, ClosingAProxyLeavesThePeersEndpointToTheOneWorking) {
  FakeBind bind;
  USPFactory f(bind);
  auto older = f.GetProxy();
  auto newer = f.GetProxy();
  auto [oldOurs, oldTheirs] = SocketConnPair();
  auto [newOurs, newTheirs] = SocketConnPair();
  ASSERT_TRUE(older->AddTurnConn(Context::Background(), ap("100.64.3.7:51820"), oldOurs));
  ASSERT_TRUE(newer->AddTurnConn(Context::Background(), ap("100.64.3.7:51820"), newOurs));
  const AddrPort ep = newer->EndpointAddr();
  ASSERT_EQ(older->EndpointAddr(), ep);

  older->Work();
  newer->Work();
  auto sender = bind.Lookup(ep.Addr());
  ASSERT_NE(sender, nullptr);
  ASSERT_TRUE(older->CloseConn());
  EXPECT_EQ(bind.Lookup(ep.Addr()), sender) << "the older proxy's close took the working one's endpoint";
  ASSERT_TRUE(sender->Write(std::vector<uint8_t>{7, 7}));
  std::vector<uint8_t> buf(64);
  auto n = newTheirs->Read(Context::Background(), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);

  // The last proxy's close removes the endpoint.
  ASSERT_TRUE(newer->CloseConn());
  EXPECT_EQ(bind.Lookup(ep.Addr()), nullptr);
}

// Connections that deliver from their own loop: a hundred working proxies
// start no thread; each packet reaches WireGuard on the delivering thread,
// never waiting: paused it is dropped and counted, with WireGuard's queue
// full it waits in the backlog and follows once the reader takes one. After
// a local close a stale delivery reaches nothing.
TEST(ProxyBindTest, DeliveringConnectionsNeedNoThreadAndNeverWait) {
  FakeBind bind;
  USPFactory f(bind);
  std::vector<std::unique_ptr<Proxy>> proxies;
  std::vector<std::shared_ptr<PushConn>> conns;
  const int before = threadCount();
  for (int i = 0; i < 100; ++i) {
    proxies.push_back(f.GetProxy());
    conns.push_back(std::make_shared<PushConn>());
    ASSERT_TRUE(proxies.back()->AddTurnConn(Context::Background(), ap(fmt::format("100.64.1.{}:51820", i + 1)),
                                            conns.back()));
    proxies.back()->Work();
  }
  EXPECT_EQ(threadCount(), before);

  auto& p = static_cast<ProxyBind&>(*proxies[0]);
  auto& c = *conns[0];
  c.Arrive(1);
  auto m = bind.Take(0s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Endpoint, p.EndpointAddr());
  EXPECT_EQ(std::vector<uint8_t>(m->Buffer.data(), m->Buffer.data() + m->Buffer.size()),
            (std::vector<uint8_t>{1, 1, 2}));

  p.Pause();
  c.Arrive(2);
  EXPECT_EQ(p.Drops(), 1u);
  p.Work();
  c.Arrive(3);
  c.Arrive(4);  // the queue (one slot here) is full: held, not waited for
  EXPECT_EQ(p.Drops(), 1u);
  for (uint8_t want : {3, 4}) {
    m = bind.Take(0s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Buffer.data()[0], want);
  }

  auto stale = c.Packets();
  ASSERT_TRUE(p.CloseConn());
  stale(std::vector<uint8_t>{5});
  EXPECT_FALSE(bind.Take(0s));
  EXPECT_EQ(p.Drops(), 1u);
  EXPECT_EQ(bind.Lookup(p.EndpointAddr().Addr()), nullptr);
}

// What WireGuard's full queue cannot take waits in the backlog up to its
// byte bound; beyond it packets are dropped and counted, the backlog never
// grows, and what it holds reaches WireGuard in order as the reader takes
// packets. Pausing drops what waits.
TEST(ProxyBindTest, TheBacklogHoldsUpToItsBoundAndDrainsInOrder) {
  FakeBind bind;
  USPFactory f(bind);
  auto proxy = f.GetProxy();
  auto c = std::make_shared<PushConn>();
  ASSERT_TRUE(proxy->AddTurnConn(Context::Background(), ap("100.64.0.9:51820"), c));
  proxy->Work();
  auto& p = static_cast<ProxyBind&>(*proxy);
  auto arrive = [&](uint16_t seq) {
    c->Packets()(std::vector<uint8_t>{static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8), 7});
  };
  auto seqOf = [](const wgbind::RecvMessage& m) { return m.Buffer.data()[0] | m.Buffer.data()[1] << 8; };

  constexpr size_t kHeld = kBacklogBytes / wgbind::kRelayedPacketSize;
  constexpr size_t kOver = 25;
  // One fills WireGuard's queue (a slot here), kHeld wait, kOver are dropped.
  for (size_t i = 0; i < 1 + kHeld + kOver; ++i) arrive(static_cast<uint16_t>(i));
  EXPECT_EQ(p.Drops(), kOver);
  for (size_t i = 0; i <= kHeld; ++i) {
    auto m = bind.Take(0s);
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(seqOf(*m), static_cast<int>(i));
    EXPECT_EQ(m->Endpoint, p.EndpointAddr());
  }
  EXPECT_FALSE(bind.Take(0s));

  // Drained, it holds as much again; a pause drops what waits.
  for (size_t i = 0; i < 1 + kHeld; ++i) arrive(static_cast<uint16_t>(i));
  EXPECT_EQ(p.Drops(), kOver);
  p.Pause();
  EXPECT_EQ(p.Drops(), kOver + kHeld);
  p.Work();
  ASSERT_TRUE(bind.Take(0s));
  arrive(5000);
  auto m = bind.Take(0s);
  ASSERT_TRUE(m);
  EXPECT_EQ(seqOf(*m), 5000);
}

// The relay closing a delivering connection is reported once; after a local
// close even a notice already on its way is not.
TEST(ProxyBindTest, ADeliveringConnectionClosedByTheRelayIsReported) {
  FakeBind bind;
  USPFactory f(bind);
  auto p = f.GetProxy(), q = f.GetProxy();
  auto pc = std::make_shared<PushConn>(), qc = std::make_shared<PushConn>();
  ASSERT_TRUE(p->AddTurnConn(Context::Background(), ap("100.64.0.2:1"), pc));
  ASSERT_TRUE(q->AddTurnConn(Context::Background(), ap("100.64.0.3:1"), qc));
  int pGone = 0, qGone = 0;
  p->SetDisconnectListener([&] {
    ++pGone;
    EXPECT_TRUE(p->CloseConn());
  });
  q->SetDisconnectListener([&] { ++qGone; });
  p->Work();
  q->Work();
  pc->Lose();
  pc->Lose();
  EXPECT_EQ(pGone, 1);
  EXPECT_EQ(bind.Lookup(p->EndpointAddr().Addr()), nullptr);
  ASSERT_TRUE(q->CloseConn());
  qc->Lose();
  EXPECT_EQ(qGone, 0);
}

TEST(ProxyBindTest, ClosingAnAlreadyClosedConnIsNoError) {
  FakeBind bind;
  USPFactory f(bind);
  auto p = f.GetProxy();
  auto [ours, theirs] = SocketConnPair();
  ASSERT_TRUE(p->AddTurnConn(Context::Background(), ap("100.64.0.2:1"), ours));
  ASSERT_TRUE(ours->Close());
  EXPECT_TRUE(p->CloseConn());  // prepared, never worked: still closes the conn
  EXPECT_EQ(ours->Closes(), 2);
}

// A relay that fails by itself is reported once, on the pump, and the proxy
// takes itself out of the bind; the callback may close the proxy.
TEST(ProxyBindTest, RemoteFailureNotifiesOnce) {
  FakeBind bind;
  USPFactory f(bind);
  auto p = f.GetProxy();
  auto [ours, theirs] = SocketConnPair();
  ASSERT_TRUE(p->AddTurnConn(Context::Background(), ap("100.64.0.2:1"), ours));
  std::promise<void> called;
  std::atomic<int> disconnects{0};
  p->SetDisconnectListener([&] {
    if (disconnects.fetch_add(1) == 0) called.set_value();
    EXPECT_TRUE(p->CloseConn());
  });
  p->Work();
  ours->Break();
  ASSERT_EQ(called.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(p->CloseConn());  // joins the pump
  EXPECT_EQ(disconnects.load(), 1);
  EXPECT_EQ(bind.Lookup(p->EndpointAddr().Addr()), nullptr);
}

// A pump waiting to hand a packet over when the bind stops reading must not
// wait on: Pause, Work and CloseConn all return.
TEST(ProxyBindTest, StoppedBindReleasesAWaitingPump) {
  FakeBind bind;
  USPFactory f(bind);
  auto p = f.GetProxy();
  auto [ours, theirs] = SocketConnPair();
  ASSERT_TRUE(p->AddTurnConn(Context::Background(), ap("100.64.0.2:1"), ours));
  p->Work();
  send(*theirs, 1);  // fills the slot
  send(*theirs, 2);  // the pump waits with this one
  bind.Stop();
  auto done = std::async(std::launch::async, [&] {
    p->Pause();
    p->Work();
    return p->CloseConn();
  });
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

// Closing while the pump waits for WireGuard ends the pump too.
TEST(ProxyBindTest, CloseEndsAPumpWaitingForWireGuard) {
  FakeBind bind;
  USPFactory f(bind);
  auto p = f.GetProxy();
  auto [ours, theirs] = SocketConnPair();
  ASSERT_TRUE(p->AddTurnConn(Context::Background(), ap("100.64.0.2:1"), ours));
  p->Work();
  send(*theirs, 1);
  send(*theirs, 2);
  auto done = std::async(std::launch::async, [&] { return p->CloseConn(); });
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

}  // namespace
}  // namespace vl::tunnel::relayproxy
