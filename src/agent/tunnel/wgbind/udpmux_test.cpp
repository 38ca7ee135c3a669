/*
 * Tests how many ICE connections share one UDP socket: a mux hands out connections by key, and
 * each STUN message given to HandleSTUNMessage is matched to one of them by USERNAME, transaction
 * id or sender address. Delivery has two steps, since a message is first queued and reaches the
 * receiver when the ManualExecutor runs. Real loopback sockets stand in for peers and STUN
 * servers, while a FakeClock drives cache expiry, resends and time-outs. Later tests cover the
 * process-wide listener hooks that track remote addresses, and the UDPConn wrapper that refuses
 * destinations by route.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "agent/tunnel/wgbind/wgbind.h"

namespace vl::tunnel::wgbind {
namespace {

namespace stun = ice::stun;

// The default port 0 lets the kernel pick a free one, so tests read the real port back through
// LocalAddr().
std::shared_ptr<directnet::PacketSocket> loopbackSocket(const std::string& addr = "127.0.0.1:0") {
  auto s = directnet::SysListenConfig{}.ListenPacket(Context::Background(), "udp4", addr);
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  return std::shared_ptr<directnet::PacketSocket>(std::move(*s));
}

// Each call draws a new transaction id, so a test that wants to answer a request has to keep its
// bytes and read the id from them. An empty user leaves USERNAME out, and the message then names
// no connection.
std::vector<uint8_t> bindingRequest(const std::string& user) {
  stun::Builder b(stun::Method::Binding, stun::Class::Request, stun::NewTransactionID());
  if (!user.empty()) b.AddString(stun::USERNAME, user);
  b.AddFingerprint();
  return std::move(b).Finish();
}

// The id decides which request this answers. The mapped address is what the server claims to have
// seen, and is independent of the sender address a test passes along with the message.
std::vector<uint8_t> bindingResponse(const stun::TransactionID& id, const AddrPort& mapped) {
  stun::Builder b(stun::Method::Binding, stun::Class::SuccessResponse, id);
  b.AddXorAddress(stun::XOR_MAPPED_ADDRESS, mapped);
  b.AddFingerprint();
  return std::move(b).Finish();
}

// Counts what each connection receives.
struct Inbox {
  // Guards from in both the receiver and Count(), so a count is right whichever thread runs the
  // executor.
  std::mutex mu;
  std::vector<AddrPort> from;
  size_t Count() {
    std::lock_guard l(mu);
    return from.size();
  }
};

// Starts the connection with a receiver that notes the sender and ignores the payload. The
// callback holds its own reference to the inbox, so late deliveries still have somewhere to go if
// the test drops its copy.
std::shared_ptr<Inbox> listen(const std::shared_ptr<ice::PacketSocket>& c, Executor& ex) {
  auto in = std::make_shared<Inbox>();
  c->Start(ex, [in](std::span<const uint8_t>, const AddrPort& from) {
    std::lock_guard l(in->mu);
    in->from.push_back(from);
  });
  return in;
}

// Members are destroyed in reverse order, so the fixture lets go of mux before the clock, which
// the mux was given as a plain pointer.
struct MuxFixture : ::testing::Test {
  ManualExecutor ex;  // the agents' strands
  std::shared_ptr<directnet::PacketSocket> sock = loopbackSocket();
  FakeClock clock;
  std::shared_ptr<UniversalUDPMuxDefault> mux;
  AddrPort local;

  void SetUp() override {
    UniversalUDPMuxParams p;
    p.UDPConn = sock;
    p.Clock = &clock;
    mux = std::make_shared<UniversalUDPMuxDefault>(p);
    // GetConn accepts just this address on a mux whose socket is bound to a specific IP, so the
    // tests pass it throughout.
    local = mux->LocalAddr();
  }
  // Also runs after a test that closed the mux itself, so Close() has to accept a second call.
  void TearDown() override { mux->Close(); }
  // A datagram from the bind, then what it queued for the agents.
  void handle(const std::vector<uint8_t>& m, const AddrPort& from) {
    // Once both calls have returned the inbox counts are final, so tests can compare them without
    // waiting.
    mux->HandleSTUNMessage(m, from);
    ex.RunUntilIdle();
  }
};

// Every message reaches one connection, however many have sent to its
// sender (many agents on one host talk to the one shared socket of another).
TEST_F(MuxFixture, RoutesEachMessageToOneConnection) {
  auto abc = mux->GetConn("abc", local);
  auto def = mux->GetConn("def", local);
  ASSERT_TRUE(abc && def);
  auto inAbc = listen(*abc, ex);
  auto inDef = listen(*def, ex);
  const AddrPort r1(IPAddr::V4(127, 0, 0, 1), 40001);
  const AddrPort r2(IPAddr::V4(127, 0, 0, 1), 40002);

  // Both agents check r2; the second started sending there last.
  auto reqAbc = bindingRequest("q:abc");
  auto reqDef = bindingRequest("q:def");
  // These writes teach the mux two things: which connection owns each transaction id, and who has
  // sent to r2, with def as the latest. The response cases below depend on both, and on this
  // order.
  ASSERT_TRUE((*abc)->WriteTo(reqAbc, r2));
  ASSERT_TRUE((*def)->WriteTo(reqDef, r2));
  auto idOf = [](const std::vector<uint8_t>& m) { return stun::Message::Parse(m)->Transaction(); };

  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    AddrPort from;
    // Increases for this one message, not totals. Two zeros mean the message must be counted as
    // unrouted instead.
    size_t abc, def;  // what each gets
  } cases[] = {
      {"a request goes by the USERNAME's first part alone", bindingRequest("abc:xyz"), r2, 1, 0},
      {"the same before the agent sent anything to the sender", bindingRequest("def:xyz"), r1, 0, 1},
      {"a request for no connection", bindingRequest("nobody:xyz"), r2, 0, 0},
      {"a response goes to the sender of its request", bindingResponse(idOf(reqAbc), r2), r2, 1, 0},
      {"the other's response to the other", bindingResponse(idOf(reqDef), r2), r2, 0, 1},
      {"an unknown transaction goes by address to the last to send there",
       bindingResponse(stun::NewTransactionID(), r2), r2, 0, 1},
      {"from an address nobody sent to, without USERNAME", bindingResponse(stun::NewTransactionID(), r1), r1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters run on across the cases, so each case compares against values taken just before
    // its own message.
    const size_t abcBefore = inAbc->Count(), defBefore = inDef->Count();
    const uint64_t unroutedBefore = mux->Inner()->Unrouted();
    handle(c.msg, c.from);
    EXPECT_EQ(inAbc->Count() - abcBefore, c.abc);
    EXPECT_EQ(inDef->Count() - defBefore, c.def);
    // A dropped message raises the counter by exactly one and a delivered one leaves it alone, so
    // nothing can vanish unnoticed or be counted twice.
    EXPECT_EQ(mux->Inner()->Unrouted() - unroutedBefore, c.abc + c.def == 0 ? 1u : 0u);
  }

  // Removing def hands its address entry to abc, which sent there too;
  // abc's transactions still reach it.
  mux->RemoveConnByUfrag("def");
  // This transaction was already answered once in the table; the id keeps routing to abc after
  // that first response.
  handle(bindingResponse(idOf(reqAbc), r2), r2);
  // The table left abc at 2 (its USERNAME request and its own response) and def at 3 (its request,
  // its response and the unknown transaction), so this delivery makes abc 3.
  EXPECT_EQ(inAbc->Count(), 3u);
  handle(bindingResponse(stun::NewTransactionID(), r2), r2);
  EXPECT_EQ(inAbc->Count(), 4u);
  // def's receiver is still held by the test but gets nothing after its removal.
  EXPECT_EQ(inDef->Count(), 3u);
  // With abc gone too, nobody has the address.
  mux->RemoveConnByUfrag("abc");
  const uint64_t unroutedBefore = mux->Inner()->Unrouted();
  handle(bindingResponse(stun::NewTransactionID(), r2), r2);
  EXPECT_EQ(mux->Inner()->Unrouted() - unroutedBefore, 1u);
  EXPECT_EQ(inAbc->Count(), 4u);
}

// The key is the ufrag with the URL appended, so "abc" with "stun:host:3478" is the same entry as
// a plain GetConn for "abcstun:host:3478". A request for "abc:xyz" looks up "abc" and therefore
// misses the URL connection.
TEST_F(MuxFixture, ConnectionsForURLsAreKeyedByUfragAndURL) {
  auto plain = mux->GetConn("abc", local);
  auto url = mux->GetConnForURL("abc", "stun:host:3478", local);
  ASSERT_TRUE(plain && url);
  EXPECT_NE(plain->get(), url->get());
  auto again = mux->GetConn("abcstun:host:3478", local);
  ASSERT_TRUE(again);
  // Comparing pointers shows that GetConn returned the existing connection for a known key instead
  // of making a second one.
  EXPECT_EQ(again->get(), url->get());
  auto inUrl = listen(*url, ex);
  auto inPlain = listen(*plain, ex);
  handle(bindingRequest("abc:xyz"), AddrPort(IPAddr::V4(127, 0, 0, 1), 40003));
  EXPECT_EQ(inUrl->Count(), 0u);
  EXPECT_EQ(inPlain->Count(), 1u);
}

// The receiver calls back into the connection that is delivering to it. If delivery held a lock
// that WriteTo or Close needs, this test would hang.
TEST_F(MuxFixture, ReceiverMayWriteAndCloseFromItsCallback) {
  auto peer = loopbackSocket();
  auto c = mux->GetConn("abc", local);
  ASSERT_TRUE(c);
  std::atomic<int> calls{0};
  std::shared_ptr<ice::PacketSocket> conn = *c;
  conn->Start(ex, [&](std::span<const uint8_t> p, const AddrPort& from) {
    ++calls;
    EXPECT_TRUE(conn->WriteTo(p, from));
    conn->Close();
  });
  handle(bindingRequest("abc:xyz"), peer->LocalAddr());
  // Arrives after the callback closed the connection, so the receiver must not run again and calls
  // stays at 1.
  handle(bindingRequest("abc:xyz"), peer->LocalAddr());
  EXPECT_EQ(calls.load(), 1);
  std::vector<uint8_t> buf(1500);
  auto r = peer->ReadFrom(Context::Background(), buf);
  ASSERT_TRUE(r);
  // The reply leaves through the shared socket, so the peer sees the mux's address as its sender.
  EXPECT_EQ(r->from, local);
  // The closed connection's key is free again.
  auto fresh = mux->GetConn("abc", local);
  ASSERT_TRUE(fresh);
  // conn still keeps the closed object alive, so a new connection cannot reuse its memory and the
  // pointers must differ.
  EXPECT_NE(fresh->get(), conn.get());
}

// The bind's receive thread only queues: the agent's receiver runs on its
// executor, gets the messages in order with their senders, and a full inbox
// drops and counts instead of growing or waiting.
TEST_F(MuxFixture, InboxIsBoundedAndDrainsInOrderOnTheAgentsExecutor) {
  auto c = mux->GetConn("abc", local);
  ASSERT_TRUE(c);
  std::vector<AddrPort> got;
  std::vector<size_t> sizes;
  (*c)->Start(ex, [&](std::span<const uint8_t> p, const AddrPort& from) {
    got.push_back(from);
    sizes.push_back(p.size());
  });
  constexpr size_t kExtra = 5;
  std::vector<AddrPort> sent;
  for (size_t i = 0; i < UDPMuxDefault::kInboxEntries + kExtra; ++i) {
    const AddrPort from(IPAddr::V4(127, 0, 0, static_cast<uint8_t>(1 + i % 3)), static_cast<uint16_t>(1000 + i));
    // Called directly instead of through handle(), because running the executor here would drain
    // the inbox and it would never fill.
    mux->HandleSTUNMessage(bindingRequest("abc:xyz"), from);
    sent.push_back(from);
  }
  EXPECT_TRUE(got.empty());  // nothing ran on the caller's thread
  EXPECT_EQ(mux->Inner()->InboxDrops(), kExtra);
  ex.RunUntilIdle();
  // The oldest messages are kept and the last kExtra are the ones dropped, so the expected list is
  // cut at its end.
  sent.resize(UDPMuxDefault::kInboxEntries);
  EXPECT_EQ(got, sent);
  EXPECT_EQ(sizes.front(), bindingRequest("abc:xyz").size());

  // A message too long for an entry is refused, not counted as a full inbox.
  stun::Builder big(stun::Method::Binding, stun::Class::Request, stun::NewTransactionID());
  big.AddString(stun::USERNAME, "abc:" + std::string(UDPMuxDefault::kEntrySize - 512, 'x'));
  mux->HandleSTUNMessage(std::move(big).Finish(), sent.front());
  ex.RunUntilIdle();
  EXPECT_EQ(got.size(), UDPMuxDefault::kInboxEntries);
  EXPECT_EQ(mux->Inner()->InboxDrops(), kExtra);

  // Room again once drained.
  handle(bindingRequest("abc:xyz"), sent.front());
  // One more than the full inbox delivered earlier: draining freed the entries for reuse.
  EXPECT_EQ(got.size(), UDPMuxDefault::kInboxEntries + 1);
}

TEST_F(MuxFixture, GetConnChecksTheAddressAndTheMuxState) {
  // The port is right and only the IP differs, so this shows that the IP is compared too.
  auto wrong = mux->GetConn("abc", AddrPort(IPAddr::V4(192, 0, 2, 1), local.Port()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            fmt::format("address 192.0.2.1:{} is not the shared socket address", local.Port()));
  EXPECT_EQ(mux->GetListenAddresses(), std::vector<AddrPort>{local});
  auto r = mux->GetRelayedAddr(local, std::chrono::seconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "TURN relay through the shared socket is not supported");
  mux->Close();
  EXPECT_TRUE(mux->IsClosed());
  auto closed = mux->GetConn("abc", local);
  ASSERT_FALSE(closed);
  // Matched by error kind, so a closed mux can be told apart from a wrong address.
  EXPECT_TRUE(Is(closed.error(), ErrClosedPipe));
}

// Reads the next Binding request that reached the fake STUN server.
stun::TransactionID readRequest(directnet::PacketSocket& server) {
  // The read has no deadline and blocks until a request arrives. That also synchronises the test
  // with a caller on another thread: once this returns, the request has been sent and its id is
  // known.
  std::vector<uint8_t> buf(1500);
  auto r = server.ReadFrom(Context::Background(), buf);
  EXPECT_TRUE(r);
  auto m = stun::Message::Parse(std::span(buf).first(r->n));
  EXPECT_TRUE(m && m->Is(stun::Method::Binding, stun::Class::Request));
  return m->Transaction();
}

bool hasPending(directnet::PacketSocket& s) {
  // Loopback delivery is done when the sender's call returns.
  uint8_t buf[1500];
  // A plain recv takes the datagram off the queue, so a true result also consumes it. MSG_DONTWAIT
  // makes an empty queue return at once with an error, which reads as false.
  return ::recv(s.NativeHandle(), buf, sizeof buf, MSG_DONTWAIT) >= 0;
}

TEST_F(MuxFixture, ServerReflexiveAnswersMustMatchAnOutstandingRequest) {
  auto server = loopbackSocket();
  const AddrPort srv = server->LocalAddr();
  const AddrPort mapped(IPAddr::V4(203, 0, 113, 7), 4242);
  const AddrPort forged(IPAddr::V4(198, 51, 100, 66), 666);

  // GetXORMappedAddr blocks until a reply is handled, and the test itself has to hand over that
  // reply, so the call runs on its own thread.
  auto fut = std::async(std::launch::async, [&] { return mux->GetXORMappedAddr(srv, std::chrono::seconds(5)); });
  const auto id = readRequest(*server);
  // A made-up transaction id from the server's address is not believed.
  handle(bindingResponse(stun::NewTransactionID(), forged), srv);
  handle(bindingResponse(id, mapped), srv);
  auto got = fut.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, mapped);
  // A late forgery with the already answered id changes nothing.
  handle(bindingResponse(id, forged), srv);

  // Cached: no request until 25 s after the first.
  clock.Advance(std::chrono::seconds(24));
  // Runs on the test thread with nobody to answer, which works because the cached address is
  // returned without waiting.
  auto cached = mux->GetXORMappedAddr(srv, std::chrono::seconds(5));
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, mapped);
  EXPECT_FALSE(hasPending(*server));

  // 24 + 1 = 25 s since the first request, so the cached address has expired and the next call has
  // to ask the server again.
  clock.Advance(std::chrono::seconds(1));
  auto fut2 = std::async(std::launch::async, [&] { return mux->GetXORMappedAddr(srv, std::chrono::seconds(5)); });
  const auto id2 = readRequest(*server);
  // Waits until the caller has armed its timer. Advancing earlier would move the clock before the
  // deadline was set, and the call would then wait for a time that never comes.
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(std::chrono::seconds(5));
  auto timedOut = fut2.get();
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().Message(), "no STUN binding reply before the deadline");
  // A reply after its caller gave up still serves the next call.
  handle(bindingResponse(id2, forged), srv);
  // The reply carried the id of the second request, so its address replaces the expired one, and
  // this call returns it without another exchange.
  auto late = mux->GetXORMappedAddr(srv, std::chrono::seconds(5));
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, forged);
}

// Agents opening at once on one mux share its server-reflexive cache: one
// Binding request per server (and one resend per interval for a silent one),
// every agent gets the answered address, and a silent server only ends their
// gathering at its time-out.
TEST_F(MuxFixture, AgentsOnOneMuxAskEachServerOnce) {
  auto answering = loopbackSocket();
  auto silent = loopbackSocket();
  const AddrPort mapped(IPAddr::V4(203, 0, 113, 7), 4242);
  constexpr int kAgents = 8;
  // An empty optional from OnCandidate marks the end of gathering and sets done; until then each
  // call adds a candidate.
  struct Gathered {
    std::vector<ice::Candidate> candidates;
    bool done = false;
  };
  std::vector<std::unique_ptr<ice::Agent>> agents;
  std::vector<Gathered> gathered(kAgents);
  for (int i = 0; i < kAgents; ++i) {
    ice::AgentConfig cfg;
    // Gives agent00 to agent07, so that the agents have separate keys in the shared mux.
    cfg.localUfrag = fmt::format("agent{:02}", i);
    cfg.localPwd = "0123456789abcdefghijklmnop";
    cfg.urls = {*ice::URL::Parse("stun:" + answering->LocalAddr().String()),
                *ice::URL::Parse("stun:" + silent->LocalAddr().String())};
    cfg.candidateTypes = {ice::CandidateType::Host, ice::CandidateType::ServerReflexive};
    cfg.networkTypes = {ice::NetworkType::UDP4};
    cfg.includeLoopback = true;
    cfg.udpMux = mux;
    cfg.udpMuxSrflx = mux;
    cfg.clock = &clock;
    cfg.executor = &ex;
    auto a = ice::Agent::New(cfg);
    ASSERT_TRUE(a) << a.error().Message();
    (*a)->OnCandidate([g = &gathered[i]](const std::optional<ice::Candidate>& c) {
      if (c) {
        g->candidates.push_back(*c);
      } else {
        g->done = true;
      }
    });
    agents.push_back(std::move(*a));
  }
  for (auto& a : agents) ASSERT_TRUE(a->GatherCandidates());
  ex.RunUntilIdle();

  // With eight agents waiting on this server, one request may be queued. Reading it and then
  // finding the queue empty shows that the other seven share its answer.
  const auto id = readRequest(*answering);
  EXPECT_FALSE(hasPending(*answering)) << "a second request to the same server";
  // The id is dropped on purpose: this server never answers, and the read just clears its first
  // request from the queue.
  readRequest(*silent);
  EXPECT_FALSE(hasPending(*silent));
  handle(bindingResponse(id, mapped), answering->LocalAddr());
  ex.RunUntilIdle();
  for (int i = 0; i < kAgents; ++i) {
    SCOPED_TRACE(i);
    const auto& c = gathered[i].candidates;
    // One reply has to fan out to all the agents, and each must turn it into exactly one
    // candidate, with no duplicate.
    EXPECT_EQ(std::count_if(c.begin(), c.end(),
                            [&](const ice::Candidate& k) {
                              return k.type == ice::CandidateType::ServerReflexive && k.Addr() == mapped;
                            }),
              1);
    EXPECT_FALSE(gathered[i].done);  // the silent server is still awaited
  }

  // One resend interval passes with eight agents still waiting, and the silent server must see a
  // single new request, not one per agent.
  clock.Advance(UniversalUDPMuxDefault::kSrflxResend);
  readRequest(*silent);
  EXPECT_FALSE(hasPending(*silent)) << "the resend went out more than once";
  clock.Advance(ice::Timings{}.gatherTimeout);
  ex.RunUntilIdle();
  for (int i = 0; i < kAgents; ++i) EXPECT_TRUE(gathered[i].done) << i;
  EXPECT_FALSE(hasPending(*answering));
  // Closing the agents and running what that queued happens while gathered still exists. It is
  // declared after agents and so would be destroyed before them, while their callbacks point into
  // it.
  for (auto& a : agents) a->Close();
  ex.RunUntilIdle();
}

TEST_F(MuxFixture, UnbelievedAnswersStillReachTheAgentThatAsked) {
  auto server = loopbackSocket();
  const AddrPort srv = server->LocalAddr();
  auto conn = mux->GetConnForURL("abc", "stun:127.0.0.1", local);
  ASSERT_TRUE(conn);
  auto in = listen(*conn, ex);
  ASSERT_TRUE((*conn)->WriteTo(bindingRequest(""), srv));
  // The id matches no request, so the server-reflexive cache does not take the address. The
  // message then goes by sender address to the connection that wrote to srv.
  handle(bindingResponse(stun::NewTransactionID(), AddrPort(IPAddr::V4(203, 0, 113, 7), 1)), srv);
  EXPECT_EQ(in->Count(), 1u);
}

TEST(UDPMuxRemoveTest, RemovingAKeyLetsTheBypassSocketForgetItsRemotes) {
  std::mutex mu;
  std::vector<std::string> removed;
  // The hooks are registered process-wide and capture this test's locals by reference, so they
  // have to be removed before those locals go away.
  directnet::AddListenerAddressRemoveHook([&](const directnet::ConnectionID&, const Prefix& p) -> Result<void> {
    std::lock_guard l(mu);
    removed.push_back(p.String());
    return {};
  });
  auto raw = directnet::SysListenConfig{}.ListenPacket(Context::Background(), "udp4", "127.0.0.1:0");
  ASSERT_TRUE(raw);
  UniversalUDPMuxParams p;
  // The wrapper is what makes the socket run the listener hooks.
  p.UDPConn = std::shared_ptr<directnet::PacketSocket>(directnet::WrapPacketConn(std::move(*raw)));
  UniversalUDPMuxDefault mux(p);
  auto c = mux.GetConn("abc", mux.LocalAddr());
  ASSERT_TRUE(c);
  // The write ties the remote to this connection; without it, removing the key would have no
  // address to forget.
  ASSERT_TRUE((*c)->WriteTo(std::vector<uint8_t>{1}, *AddrPort::Parse("127.0.0.9:9")));
  mux.RemoveConnByUfrag("abc");
  directnet::RemoveListenerHooks();
  std::lock_guard l(mu);
  // The address is reported once, as a single-host prefix without the port.
  EXPECT_EQ(removed, std::vector<std::string>{"127.0.0.9/32"});
  mux.Close();
}

// Two agents (an ICE restart beside the session it replaces) check the same
// remote through the shared socket: closing either one leaves the address,
// and the bypass route it holds, to the other, whichever sent to it last.
TEST(UDPMuxRemoveTest, AnAddressStaysWhileAnOpenConnectionHasSentToIt) {
  struct Case {
    std::string name;
    // The connection to remove first, which is also its key in the mux. With "new" the address
    // must pass back to the earlier sender; with "old" the latest sender just keeps it.
    std::string firstClosed;  // both sent, "old" first
  };
  const std::vector<Case> cases = {{"later sender closes first", "new"}, {"earlier sender closes first", "old"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The route references the bypass socket's hooks hold, per prefix.
    std::mutex mu;
    std::map<std::string, int> refs;
    // The write hook adds a reference and the remove hook takes one away, so refs shows whether
    // the route for the remote is still held.
    directnet::AddListenerWriteHook(
        [&](const directnet::ConnectionID&, const IPAddr& ip, std::span<const uint8_t>) -> Result<void> {
          std::lock_guard l(mu);
          ++refs[Prefix(ip, ip.BitLen()).String()];
          return {};
        });
    directnet::AddListenerAddressRemoveHook([&](const directnet::ConnectionID&, const Prefix& p) -> Result<void> {
      std::lock_guard l(mu);
      --refs[p.String()];
      return {};
    });
    auto count = [&] {
      std::lock_guard l(mu);
      return refs["127.0.0.9/32"];
    };
    auto raw = directnet::SysListenConfig{}.ListenPacket(Context::Background(), "udp4", "127.0.0.1:0");
    ASSERT_TRUE(raw);
    UniversalUDPMuxParams p;
    p.UDPConn = std::shared_ptr<directnet::PacketSocket>(directnet::WrapPacketConn(std::move(*raw)));
    auto mux = std::make_shared<UniversalUDPMuxDefault>(p);
    ManualExecutor ex;
    const AddrPort remote = *AddrPort::Parse("127.0.0.9:9");
    std::map<std::string, std::shared_ptr<ice::PacketSocket>> conns;
    std::map<std::string, std::shared_ptr<Inbox>> inboxes;
    // The order matters: "old" writes first, so "new" is the latest sender when the removals
    // start.
    for (const std::string u : {"old", "new"}) {
      auto c = mux->GetConn(u, mux->LocalAddr());
      ASSERT_TRUE(c);
      conns[u] = *c;
      inboxes[u] = listen(*c, ex);
      ASSERT_TRUE(conns[u]->WriteTo(std::vector<uint8_t>{1}, remote));
    }
    // Two connections wrote to the remote but the socket took one reference, so it must be given
    // back once, by the last connection to leave.
    ASSERT_EQ(count(), 1);

    const std::string open = tc.firstClosed == "old" ? "new" : "old";
    mux->RemoveConnByUfrag(tc.firstClosed);
    EXPECT_EQ(count(), 1);
    // A message that names no agent still reaches the one left.
    mux->HandleSTUNMessage(bindingRequest(""), remote);
    ex.RunUntilIdle();
    EXPECT_EQ(inboxes[open]->Count(), 1u);
    EXPECT_EQ(inboxes[tc.firstClosed]->Count(), 0u);

    mux->RemoveConnByUfrag(open);
    // The last sender is gone, so the reference is released. A negative count would mean that it
    // was released twice.
    EXPECT_EQ(count(), 0);
    // Each pass registers hooks over its own refs and mu, so they have to go before the pass ends.
    directnet::RemoveListenerHooks();
    mux->Close();
  }
}

struct RouteCase {
  std::string name;
  AddrPort dest;
  // The exact message expected, or empty when the write must succeed.
  std::string err;
};

TEST(UDPConnTest, RefusesTunnelAndRoutedDestinations) {
  auto sock = loopbackSocket();
  std::atomic<int> lookups{0};
  auto filter = [&](const IPAddr& ip) -> Result<RouteVerdict> {
    ++lookups;
    const auto routed = *Prefix::Parse("10.1.0.0/16");
    if (routed.Contains(ip)) return RouteVerdict{true, routed};
    if (ip == IPAddr::V4(127, 0, 0, 2)) return Fail("no route table");
    return RouteVerdict{};
  };
  UDPConn c(sock, filter, *Prefix::Parse("100.64.0.1/16"));
  const std::vector<uint8_t> p{1};
  const std::vector<RouteCase> cases = {
      {"tunnel", *AddrPort::Parse("100.64.5.5:51820"),
       "address 100.64.5.5:51820 is part of the Veltrana network 100.64.0.1/16, refusing to write"},
      {"routed", *AddrPort::Parse("10.1.2.3:3478"),
       "refusing to send to 10.1.2.3:3478: it is inside routed network 10.1.0.0/16"},
      {"routed, cached", *AddrPort::Parse("10.1.2.3:3478"),
       "refusing to send to 10.1.2.3:3478: it is inside a routed network"},
      {"direct", *AddrPort::Parse("127.0.0.1:9"), ""},
      {"lookup fails, write goes ahead", *AddrPort::Parse("127.0.0.2:9"), ""},
  };
  for (const auto& tc : cases) {
    auto r = c.WriteTo(p, tc.dest);
    if (tc.err.empty()) {
      EXPECT_TRUE(r) << tc.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().Message(), tc.err) << tc.name;
    }
  }
  EXPECT_EQ(lookups.load(), 3);  // the tunnel check needs no lookup; the routed verdict was cached
}

// Peers name the destinations (their candidates): the verdicts kept stay
// bounded, those kept are still used, and one beyond them is looked up each
// time.
TEST(UDPConnTest, CachedVerdictsAreBounded) {
  int lookups = 0;
  auto filter = [&](const IPAddr&) -> Result<RouteVerdict> {
    ++lookups;
    return RouteVerdict{true, *Prefix::Parse("10.0.0.0/8")};
  };
  // Without a tunnel prefix, the refusals here come from the filter's verdict alone.
  UDPConn c(loopbackSocket(), filter, std::nullopt);
  const std::vector<uint8_t> p{1};
  // Spreads i over the last two octets so that each index has its own address: 300 = 256 + 44
  // gives 10.1.1.44.
  auto dest = [](size_t i) {
    return AddrPort(IPAddr::V4(10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)), 3478);
  };
  const size_t n = UDPConn::kMaxCachedVerdicts + 100;
  for (size_t i = 0; i < n; ++i) ASSERT_FALSE(c.WriteTo(p, dest(i)));
  EXPECT_EQ(c.CachedVerdicts(), UDPConn::kMaxCachedVerdicts);
  lookups = 0;
  // The first address is still cached after 100 more than the limit were tried, so a full cache
  // turns newcomers away instead of evicting old entries.
  ASSERT_FALSE(c.WriteTo(p, dest(0)));
  EXPECT_EQ(lookups, 0);
  ASSERT_FALSE(c.WriteTo(p, dest(n - 1)));
  ASSERT_FALSE(c.WriteTo(p, dest(n - 1)));
  // The last address found no room, so both writes had to ask the filter.
  EXPECT_EQ(lookups, 2);
  EXPECT_EQ(c.CachedVerdicts(), UDPConn::kMaxCachedVerdicts);
}

TEST(UDPConnTest, ServerInsideARoutedNetworkFailsDiscovery) {
  UniversalUDPMuxParams p;
  p.UDPConn = loopbackSocket();
  p.FilterFn = [](const IPAddr&) -> Result<RouteVerdict> { return RouteVerdict{true, *Prefix::Parse("127.0.0.0/8")}; };
  UniversalUDPMuxDefault mux(p);
  // The request is refused by the same filter as other writes, and the caller gets that refusal
  // with its context in front, not a missed deadline.
  auto r = mux.GetXORMappedAddr(*AddrPort::Parse("127.0.0.1:3478"), std::chrono::seconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "send STUN binding request: refusing to send to 127.0.0.1:3478: it is inside routed network 127.0.0.0/8");
  mux.Close();
}

// Answers Interfaces() from a fixed list and fails the other calls, so the test does not depend on
// the host's real network set-up.
class StaticNet final : public ice::Net {
 public:
  explicit StaticNet(std::vector<ice::Interface> i) : ifaces_(std::move(i)) {}
  Result<std::vector<ice::Interface>> Interfaces() override { return ifaces_; }
  Result<std::shared_ptr<ice::PacketSocket>> ListenUDP(const AddrPort&) override { return Fail("no"); }
  Result<std::shared_ptr<ice::PacketSocket>> DialTCP(const Context&, const AddrPort&) override { return Fail("no"); }
  Result<std::vector<IPAddr>> LookupHost(const Context&, const std::string&) override { return Fail("no"); }

 private:
  std::vector<ice::Interface> ifaces_;
};

TEST(UDPMuxWildcardTest, ListsHostAddressesOfUpInterfaces) {
  auto pfx = [](const char* s) { return *Prefix::Parse(s); };
  std::vector<ice::Interface> ifaces = {
      {1, "lo", true, true, {pfx("127.0.0.1/8")}},
      {2, "up0", true, false, {pfx("192.0.2.10/24"), pfx("2001:db8::1/64"), pfx("fe80::1/64")}},
      {3, "down0", false, false, {pfx("198.51.100.1/24")}},
      {4, "empty0", true, false, {}},
  };
  UDPMuxParams p;
  // Bound to the wildcard address, the socket has no single host address, so the mux has to build
  // its list from the interfaces.
  p.UDPConn = std::make_shared<UDPConn>(loopbackSocket("0.0.0.0:0"), nullptr, std::nullopt);
  p.Net = std::make_shared<StaticNet>(ifaces);
  auto mux = UDPMuxDefault::New(p);
  const uint16_t port = mux->LocalAddr().Port();
  // The loopback address stays in; down0 is skipped, empty0 adds nothing, and the IPv6 addresses
  // of up0 are left out for this IPv4 socket. Each entry takes the socket's own port.
  const std::vector<AddrPort> want = {AddrPort(IPAddr::V4(127, 0, 0, 1), port),
                                      AddrPort(IPAddr::V4(192, 0, 2, 10), port)};
  EXPECT_EQ(mux->GetListenAddresses(), want);
  EXPECT_TRUE(mux->GetConn("abc", want[1]));
  mux->Close();
}

}  // namespace
}  // namespace vl::tunnel::wgbind
