// The rendezvous client against the test rendezvous server on loopback: two
// devices, each with its own client and stream, exchanging sealed messages.
#include "agent/rendezvouslink/rendezvouslink.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "agent/rendezvouslink/testing/recording_notifier.h"
#include "platform/directnet/directnet.h"
#include "platform/core/testing/awaited_executor.h"
#include "platform/logging/logging.h"
#include "rendezvous.grpc.pb.h"
#include "testing/rendezvousserver/rendezvousserver.h"
#include "testing/tlsca/tlsca.h"

namespace vl::rendezvouslink {
namespace {

using namespace std::chrono_literals;
using rendezvousserver::RendezvousServer;

// What the handler was given; it fails on request.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<pb::PlainEnvelope> messages;
  bool fail = false;
  std::optional<Error> failWith;  // when set, the failure returned instead

  MessageHandler Handler() {
    return [this](const pb::PlainEnvelope& m) -> Result<void> {
      std::lock_guard l(mu);
      messages.push_back(m);
      cv.notify_all();
      if (failWith) return Fail(*failWith);
      if (fail) return Fail("cannot handle");
      return {};
    };
  }
  bool Await(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return messages.size() >= n; });
  }
  std::vector<pb::PlainEnvelope> Messages() {
    std::lock_guard l(mu);
    return messages;
  }
};

// One device: its key, client, listener and receive thread.
struct Device {
  cryptobox::Key key = cryptobox::NewPrivateKey();
  std::string pub = cryptobox::KeyToBase64(cryptobox::PublicKey(key));
  Context::WithCancelResult clientCtx = Context::WithCancel(Context::Background());
  std::unique_ptr<GrpcClient> client;
  testing::RecordingNotifier listener;
  std::atomic<int> reconnects{0};
  Inbox inbox;
  Context::WithCancelResult receiveCtx = Context::WithCancel(Context::Background());
  std::optional<Result<void>> result;
  std::thread thread;

  void StartReceive() {
    thread = std::thread([this] { result = client->Receive(receiveCtx.ctx, inbox.Handler()); });
  }
  Result<void> StopReceive() {
    receiveCtx.cancel();
    thread.join();
    return *result;
  }
  ~Device() {
    receiveCtx.cancel();
    clientCtx.cancel();
    if (thread.joinable()) thread.join();
  }
};

pb::PlainEnvelope Candidate(const Device& from, const Device& to, const std::string& text) {
  pb::PlainEnvelope m;
  m.set_sender_key(from.pub);
  m.set_recipient_key(to.pub);
  m.mutable_negotiation()->set_kind(pb::Negotiation::KIND_CANDIDATE);
  m.mutable_negotiation()->set_content(text);
  return m;
}

class RendezvousLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(srv.Start());
    timings.dial.dialTimeout = 5s;
    timings.dialBackoff = {10ms, 1.5, 100ms, 2s, 0.5};
    timings.streamBackoff = {10ms, 1.7, 100ms, std::nullopt, 1.0};
  }

  // A device with its client made; with `receive`, its stream is up.
  std::unique_ptr<Device> NewDevice(bool receive = true, const Timings* t = nullptr) {
    auto d = std::make_unique<Device>();
    auto c = GrpcClient::New(d->clientCtx.ctx, srv.Address(), false, d->key, t != nullptr ? *t : timings);
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return nullptr;
    d->client = std::move(*c);
    d->client->SetConnStateListener(&d->listener);
    d->client->SetOnReconnectedListener([p = d.get()] { p->reconnects++; });
    if (receive) {
      d->StartReceive();
      EXPECT_TRUE(d->listener.AwaitEvents(1));
      EXPECT_TRUE(srv.AwaitConnected(d->pub));
    }
    return d;
  }

  RendezvousServer srv{rendezvousserver::Options{}};
  Timings timings;
};

TEST_F(RendezvousLinkTest, TwoDevicesExchangeSealedOfferAndAnswer) {
  auto a = NewDevice();
  auto b = NewDevice(false);
  ASSERT_TRUE(a && b);
  b->client->SetAuthToken("token-1");
  b->client->SetAuthToken("");  // keeps token-1
  b->StartReceive();
  auto up = std::make_shared<AwaitedExecutor>();
  b->client->AwaitStreamConnected(Context::Background(), up, [] {});
  ASSERT_TRUE(up->AwaitPending(1));
  EXPECT_EQ(b->client->GetStatus(), kStatusConnected);
  // Waiters first, then the callback, then the listener.
  ASSERT_TRUE(b->listener.AwaitEvents(1));
  EXPECT_EQ(b->reconnects.load(), 1);
  ASSERT_TRUE(srv.AwaitConnected(b->pub));

  auto offer = MarshalCredential(51820, b->pub, {"ufragA", "pwdA"}, pb::Negotiation::KIND_OFFER, "", a->key, "",
                                 "rels://relay.example:443");
  ASSERT_TRUE(a->client->Send(offer));
  ASSERT_TRUE(b->inbox.Await(1));
  const pb::PlainEnvelope got = b->inbox.Messages()[0];
  EXPECT_EQ(got.sender_key(), a->pub);
  EXPECT_EQ(got.recipient_key(), b->pub);
  EXPECT_TRUE(got.negotiation().has_post_quantum());
  EXPECT_EQ(got.negotiation().SerializeAsString(), offer.negotiation().SerializeAsString());
  auto cred = UnMarshalCredential(got);
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->UFrag, "ufragA");
  EXPECT_EQ(cred->Pwd, "pwdA");

  auto answer =
      MarshalCredential(51821, a->pub, {"ufragB", "pwdB"}, pb::Negotiation::KIND_ANSWER, "pq-key", b->key, ":7000", "");
  ASSERT_TRUE(b->client->Send(answer));
  ASSERT_TRUE(a->inbox.Await(1));
  EXPECT_EQ(a->inbox.Messages()[0].negotiation().kind(), pb::Negotiation::KIND_ANSWER);
  EXPECT_EQ(a->inbox.Messages()[0].negotiation().post_quantum().server_address(), ":7000");

  // The server saw only keys and sealed bytes of the right size; B's token
  // went with its Open and its Deliver.
  const auto delivers = srv.Calls("Deliver");
  ASSERT_EQ(delivers.size(), 2u);
  EXPECT_EQ(delivers[0].envelope.sender_key(), a->pub);
  EXPECT_EQ(delivers[0].envelope.recipient_key(), b->pub);
  EXPECT_EQ(delivers[0].envelope.ciphertext().size(), cryptobox::kOverhead + offer.negotiation().ByteSizeLong());
  EXPECT_TRUE(delivers[0].tokens.empty());
  EXPECT_EQ(delivers[1].tokens, std::vector<std::string>{"token-1"});
  for (const auto& open : srv.Calls("Open")) {
    EXPECT_EQ(open.tokens.size(), open.peerID == b->pub ? 1u : 0u);
  }

  EXPECT_TRUE(a->client->IsHealthy());
  ASSERT_TRUE(srv.AwaitCalls("Deliver", 3)) << "IsHealthy starts a probe";
  EXPECT_EQ(srv.Calls("Deliver").back().envelope.recipient_key(), "dummy");

  // Cancelling the receive context while the stream is up: no error, and
  // the link is reported down first.
  EXPECT_TRUE(a->StopReceive());
  EXPECT_EQ(a->listener.Events().size(), 2u);
  EXPECT_EQ(a->listener.Events()[1].rfind("disconnected: rpc error: code = Canceled", 0), 0u);
  EXPECT_EQ(a->client->GetStatus(), kStatusDisconnected);
  EXPECT_FALSE(a->client->StreamConnected());
}

TEST_F(RendezvousLinkTest, SendTriesAndErrors) {
  auto a = NewDevice();
  auto b = NewDevice();
  ASSERT_TRUE(a && b);
  const Device absent;

  // Not connected: the sentinel after a single try.
  auto r = a->client->Send(Candidate(*a, absent, "c0"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrRecipientNotConnected));
  EXPECT_EQ(srv.Calls("Deliver").size(), 1u);

  // Three failures and a success: four tries.
  srv.FailNext("Deliver", {RpcCode::Unavailable, "busy", ""}, 3);
  EXPECT_TRUE(a->client->Send(Candidate(*a, *b, "c1")));
  EXPECT_EQ(srv.Calls("Deliver").size(), 5u);
  // Four failures: the last one is returned.
  srv.FailNext("Deliver", {RpcCode::Unavailable, "still busy", ""}, 4);
  r = a->client->Send(Candidate(*a, *b, "c2"));
  ASSERT_FALSE(r);
  EXPECT_EQ(FindRpcStatus(r.error())->code, RpcCode::Unavailable);
  EXPECT_EQ(srv.Calls("Deliver").size(), 9u);

  // A recipient that is not a key fails before any call.
  auto bad = Candidate(*a, *b, "c3");
  bad.set_recipient_key("not-a-key");
  EXPECT_FALSE(a->client->Send(bad));
  EXPECT_EQ(srv.Calls("Deliver").size(), 9u);

  ASSERT_TRUE(b->inbox.Await(1));
  EXPECT_EQ(b->inbox.Messages().size(), 1u);
  EXPECT_EQ(b->inbox.Messages()[0].negotiation().content(), "c1");

  // Once the client context has ended, one try with its Canceled error.
  a->clientCtx.cancel();
  r = a->client->Send(Candidate(*a, *b, "c4"));
  ASSERT_FALSE(r);
  EXPECT_EQ(FindRpcStatus(r.error())->code, RpcCode::Canceled);
}

// SendAsync runs the same tries without waiting and posts the outcome to
// the caller's executor; nothing runs on the caller's thread meanwhile.
TEST_F(RendezvousLinkTest, SendAsyncPostsItsOutcomeToTheCaller) {
  auto a = NewDevice();
  auto b = NewDevice();
  ASSERT_TRUE(a && b);
  const Device absent;
  ManualExecutor caller;
  std::vector<Result<void>> got;
  auto collect = [&](Result<void> r) { got.push_back(std::move(r)); };
  auto outcome = [&] {
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (caller.Pending() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_TRUE(got.empty()) << "the outcome waits for the caller's executor";
    caller.RunUntilIdle();
    EXPECT_EQ(got.size(), 1u);
    Result<void> r = got.empty() ? Fail("no outcome") : got.back();
    got.clear();
    return r;
  };

  srv.FailNext("Deliver", {RpcCode::Unavailable, "busy", ""}, 3);
  a->client->SendAsync(Candidate(*a, *b, "c1"), caller, collect);
  EXPECT_TRUE(outcome()) << "three failures, then the fourth try";
  EXPECT_EQ(srv.Calls("Deliver").size(), 4u);

  a->client->SendAsync(Candidate(*a, absent, "c0"), caller, collect);
  auto r = outcome();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrRecipientNotConnected));

  auto bad = Candidate(*a, *b, "c2");
  bad.set_recipient_key("not-a-key");
  a->client->SendAsync(bad, caller, collect);
  EXPECT_FALSE(outcome()) << "refused before any call";
  EXPECT_EQ(srv.Calls("Deliver").size(), 5u);

  ASSERT_TRUE(b->inbox.Await(1));
  EXPECT_EQ(b->inbox.Messages()[0].negotiation().content(), "c1");

  ASSERT_TRUE(a->client->Close());
  a->client->SendAsync(Candidate(*a, *b, "late"), caller, collect);
  r = outcome();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "rendezvous: not connected");
}

TEST_F(RendezvousLinkTest, SelfAddressedKeepaliveNeverReachesTheHandler) {
  FakeClock clock;
  Timings t = timings;
  t.clock = &clock;
  auto a = NewDevice(true, &t);
  auto b = NewDevice();
  ASSERT_TRUE(a && b);

  for (size_t tick = 1; tick <= 2; ++tick) {
    ASSERT_TRUE(clock.AwaitPending(1));
    clock.Advance(t.keepalivePeriod);
    ASSERT_TRUE(srv.AwaitCalls("Deliver", tick));
  }
  const auto pings = srv.Calls("Deliver");
  ASSERT_EQ(pings.size(), 2u);
  for (const auto& p : pings) {
    EXPECT_EQ(p.envelope.sender_key(), a->pub);
    EXPECT_EQ(p.envelope.recipient_key(), a->pub);
    EXPECT_TRUE(p.routed);
    pb::Negotiation n;
    ASSERT_TRUE(cryptobox::DecryptMessage(cryptobox::PublicKey(a->key), a->key, p.envelope.ciphertext(), n));
    EXPECT_EQ(n.kind(), pb::Negotiation::KIND_ENTER_IDLE);
  }

  // Messages arrive in order: once B's is in, both echoes were dropped.
  ASSERT_TRUE(b->client->Send(Candidate(*b, *a, "after the pings")));
  ASSERT_TRUE(a->inbox.Await(1));
  EXPECT_EQ(a->inbox.Messages().size(), 1u);
  EXPECT_EQ(a->inbox.Messages()[0].sender_key(), b->pub);
  EXPECT_EQ(a->listener.Events(), std::vector<std::string>{"connected"});
}

TEST_F(RendezvousLinkTest, IdleStreamOutlivesSeveralKeepalivePeriods) {
  timings.dial.keepaliveTime = 100ms;
  timings.dial.keepaliveTimeout = 2s;
  auto a = NewDevice();
  auto b = NewDevice();
  ASSERT_TRUE(a && b);
  // Five shortened keepalive periods of silence.
  EXPECT_FALSE(a->listener.AwaitEvents(2, 500ms));
  EXPECT_EQ(srv.Calls("Open").size(), 2u);
  EXPECT_EQ(a->reconnects.load(), 1);
  ASSERT_TRUE(b->client->Send(Candidate(*b, *a, "still there")));
  ASSERT_TRUE(a->inbox.Await(1));
}

// The asynchronous receive holds no thread: the messages wait on the owner
// until it runs them, one read at a time and in order; a stream broken by
// the server is tried again when the back-off's timer fires (simulated
// time), and the end of the context ends the receive at once.
TEST_F(RendezvousLinkTest, StartReceiveHandsMessagesToTheOwnerAndWaitsOnTimers) {
  FakeClock clock;
  Timings t = timings;
  t.clock = &clock;
  auto a = NewDevice(false, &t);
  auto b = NewDevice();
  ASSERT_TRUE(a && b);
  AwaitedExecutor owner;
  std::optional<Result<void>> outcome;
  a->client->StartReceive(a->receiveCtx.ctx, owner, a->inbox.Handler(), [&](Result<void> r) { outcome = r; });
  ASSERT_TRUE(a->listener.AwaitEvents(1));
  ASSERT_TRUE(srv.AwaitConnected(a->pub));

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b->client->Send(Candidate(*b, *a, std::to_string(i))));
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(owner.AwaitPending(1)) << "message " << n;
    EXPECT_EQ(owner.Pending(), 1u) << "the next read starts once the handler returned";
    owner.RunOne();
  }
  const auto got = a->inbox.Messages();
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[static_cast<size_t>(i)].negotiation().content(), std::to_string(i));

  // The stream breaks; the next try waits for the clock. (b runs on the
  // real clock and may open again meanwhile: only a's opens count.)
  const auto opensOfA = [&] {
    return std::ranges::count_if(srv.Calls("Open"), [&](const auto& c) { return c.peerID == a->pub; });
  };
  const auto opens = opensOfA();
  srv.Stop();
  ASSERT_TRUE(a->listener.AwaitEvents(2));
  ASSERT_TRUE(srv.Start());
  EXPECT_EQ(opensOfA(), opens);
  for (int step = 0; step < 50 && !a->listener.AwaitEvents(3, 100ms); ++step) clock.Advance(1s);
  ASSERT_TRUE(a->listener.AwaitEvents(3));
  EXPECT_EQ(a->listener.Events()[2], "connected");

  a->receiveCtx.cancel();
  ASSERT_TRUE(owner.AwaitPending(1));
  owner.RunUntilIdle();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(*outcome) << "ended while a stream was open";
}

TEST_F(RendezvousLinkTest, ServerRestartReconnectsUnderBackoff) {
  auto a = NewDevice();
  ASSERT_TRUE(a);
  srv.Stop();
  ASSERT_TRUE(a->listener.AwaitEvents(2));
  EXPECT_EQ(a->listener.Events()[1].rfind("disconnected: rpc error: code = Unavailable", 0), 0u)
      << a->listener.Events()[1];
  EXPECT_EQ(a->client->GetStatus(), kStatusDisconnected);
  ASSERT_TRUE(srv.Start());
  ASSERT_TRUE(a->listener.AwaitEvents(3));
  EXPECT_EQ(a->listener.Events()[2], "connected");
  EXPECT_EQ(a->reconnects.load(), 2);
  ASSERT_TRUE(srv.AwaitConnected(a->pub));

  auto b = NewDevice();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->client->Send(Candidate(*b, *a, "after the restart")));
  ASSERT_TRUE(a->inbox.Await(1));
}

TEST_F(RendezvousLinkTest, SendAfterTheServerMovedDialsAnew) {
  // "rendezvous.test" moves from 127.0.0.1 to 127.0.0.2 on the same port
  // while no stream runs. Send dials anew instead of letting the library
  // reconnect to the old address, and the dial hooks see the new one.
  std::mutex mu;
  IPAddr where = IPAddr::V4(127, 0, 0, 1);
  std::vector<std::vector<IPAddr>> dials;
  directnet::AddDialerHook([&](const Context&, const directnet::ConnectionID&, const std::vector<IPAddr>& addrs) {
    std::lock_guard l(mu);
    dials.push_back(addrs);
    return Result<void>{};
  });
  struct Unhook {
    ~Unhook() { directnet::RemoveDialerHooks(); }
  } unhook;
  timings.dial.resolve = [&](const Context&, std::string_view host) -> Result<std::vector<IPAddr>> {
    if (host != "rendezvous.test") return Fail("no such host");
    std::lock_guard l(mu);
    return std::vector<IPAddr>{where};
  };
  Device a;
  auto made = GrpcClient::New(a.clientCtx.ctx, "rendezvous.test:" + std::to_string(srv.Port()), false, a.key, timings);
  ASSERT_TRUE(made) << made.error().Message();
  a.client = std::move(*made);
  const Device absent;
  // The service answers for an absent recipient: the call reached it.
  auto r = a.client->Send(Candidate(a, absent, "before"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrRecipientNotConnected)) << r.error().Message();

  rendezvousserver::Options moved;
  moved.listen = "127.0.0.2:" + std::to_string(srv.Port());
  RendezvousServer there(moved);
  {
    std::lock_guard l(mu);
    where = IPAddr::V4(127, 0, 0, 2);
  }
  srv.Stop();
  ASSERT_TRUE(there.Start());

  r = a.client->Send(Candidate(a, absent, "after"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrRecipientNotConnected)) << r.error().Message();
  ASSERT_EQ(there.Calls("Deliver").size(), 1u);
  EXPECT_EQ(there.Calls("Deliver")[0].envelope.recipient_key(), absent.pub);
  std::lock_guard l(mu);
  ASSERT_EQ(dials.size(), 2u);
  EXPECT_EQ(dials[0], std::vector<IPAddr>{IPAddr::V4(127, 0, 0, 1)});
  EXPECT_EQ(dials[1], std::vector<IPAddr>{IPAddr::V4(127, 0, 0, 2)});
}

TEST_F(RendezvousLinkTest, OpenWithoutRegistrationHeaderIsRetriedUntold) {
  srv.SetRegistrationHeader(false);
  auto a = NewDevice(false);
  ASSERT_TRUE(a);
  a->StartReceive();
  ASSERT_TRUE(srv.AwaitCalls("Open", 3));
  EXPECT_TRUE(a->listener.Events().empty());
  EXPECT_EQ(a->client->GetStatus(), kStatusDisconnected);
  EXPECT_EQ(a->reconnects.load(), 0);
  srv.SetRegistrationHeader(true);
  ASSERT_TRUE(a->listener.AwaitEvents(1));
  EXPECT_EQ(a->listener.Events(), std::vector<std::string>{"connected"});
}

TEST_F(RendezvousLinkTest, BadMessagesAreDroppedAndTheStreamGoesOn) {
  auto a = NewDevice();
  auto b = NewDevice();
  ASSERT_TRUE(a && b);
  const Device stranger;
  auto sealed = cryptobox::EncryptMessage(cryptobox::PublicKey(a->key), b->key, Candidate(*b, *a, "x").negotiation());
  ASSERT_TRUE(sealed);
  std::string altered = *sealed;
  altered[30] ^= 0x20;
  auto junk = cryptobox::Encrypt("\xff\xff\xff", cryptobox::PublicKey(a->key), b->key);
  ASSERT_TRUE(junk);

  struct Case {
    std::string name;
    std::string sender;
    std::string ciphertext;
  };
  const std::vector<Case> cases = {
      {"sender is not a key", "not a key", *sealed},
      {"sealed by another key than the sender's", stranger.pub, *sealed},
      {"shorter than its nonce", b->pub, sealed->substr(0, 10)},
      {"altered after the nonce", b->pub, altered},
      {"opens but does not decode", b->pub, *junk},
      {"claims to come from the device itself", a->pub, "garbage"},
  };
  for (const auto& c : cases) {
    pb::SealedEnvelope env;
    env.set_sender_key(c.sender);
    env.set_recipient_key(a->pub);
    env.set_ciphertext(c.ciphertext);
    ASSERT_TRUE(b->client->SendToStream(env)) << c.name;
  }
  ASSERT_TRUE(srv.AwaitCalls("stream", cases.size()));

  // A handler failure is logged and the next message still comes.
  a->inbox.fail = true;
  ASSERT_TRUE(b->client->Send(Candidate(*b, *a, "first")));
  ASSERT_TRUE(b->client->Send(Candidate(*b, *a, "second")));
  ASSERT_TRUE(a->inbox.Await(2));
  const auto got = a->inbox.Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].negotiation().content(), "first");
  EXPECT_EQ(got[1].negotiation().content(), "second");
  EXPECT_EQ(a->listener.Events(), std::vector<std::string>{"connected"});
  EXPECT_EQ(a->reconnects.load(), 1);
}

// While devices join, a peer's offer can come before this device's map names
// the peer: the handler's ErrSenderNotKnownYet is logged below error level;
// any other handler failure stays an error.
TEST_F(RendezvousLinkTest, ASenderNotKnownYetIsNoErrorLine) {
  const auto dir = std::filesystem::temp_directory_path() / ("vl-rendezvouslink-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "handler.log").string();
  ASSERT_TRUE(logging::InitLog("debug", {file}));
  auto a = NewDevice();
  auto b = NewDevice();
  ASSERT_TRUE(a && b);
  {
    std::lock_guard l(a->inbox.mu);
    a->inbox.failWith = Error::Wrapping("not yet a peer", ErrSenderNotKnownYet);
  }
  ASSERT_TRUE(b->client->Send(Candidate(*b, *a, "early")));
  ASSERT_TRUE(a->inbox.Await(1));
  {
    std::lock_guard l(a->inbox.mu);
    a->inbox.failWith = Error("broken message");
  }
  ASSERT_TRUE(b->client->Send(Candidate(*b, *a, "bad")));
  ASSERT_TRUE(a->inbox.Await(2));
  a.reset();  // the receive loop has logged both once its thread is joined
  ASSERT_TRUE(logging::InitLog("info", {"console"}));

  std::ifstream in(file);
  std::string line, early, bad;
  while (std::getline(in, line)) {
    if (line.find("not yet a peer") != std::string::npos) early = line;
    if (line.find("broken message") != std::string::npos) bad = line;
  }
  std::filesystem::remove_all(dir);
  EXPECT_NE(early.find("level=debug"), std::string::npos) << early;
  EXPECT_NE(bad.find("level=error"), std::string::npos) << bad;
}

// A wait for the stream holds no thread: its answer is one post to the
// waiter's executor, when the stream comes up (at once while it is up),
// when the waiter's context or the client context ends, or when the client
// goes; closing the client alone does not answer it.
TEST_F(RendezvousLinkTest, AwaitStreamConnectedAndClose) {
  auto a = NewDevice(false);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->client->SendToStream(pb::SealedEnvelope()));
  auto waiter = std::make_shared<AwaitedExecutor>();
  int answers = 0;
  a->client->AwaitStreamConnected(Context::Background(), waiter, [&] { ++answers; });
  EXPECT_FALSE(waiter->AwaitPending(1, 50ms));
  a->StartReceive();
  ASSERT_TRUE(waiter->AwaitPending(1));
  a->client->AwaitStreamConnected(Context::Background(), waiter, [&] { ++answers; });
  EXPECT_EQ(waiter->Pending(), 2u) << "at once while up";
  EXPECT_EQ(waiter->RunUntilIdle(), 2u);
  EXPECT_EQ(answers, 2);

  ASSERT_TRUE(a->client->Close());
  EXPECT_FALSE(a->client->Ready());
  EXPECT_TRUE(a->client->IsHealthy());
  auto r = a->client->Send(Candidate(*a, *a, "late"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "rendezvous: not connected");
  a->thread.join();
  ASSERT_TRUE(a->result.has_value());
  ASSERT_FALSE(*a->result);
  EXPECT_EQ(a->result->error().Message(), "rendezvous: connection shut down");
  ASSERT_EQ(a->listener.Events().size(), 2u);
  // The stream is down for good: a wait now is answered when the client goes.
  auto orphan = std::make_shared<AwaitedExecutor>();
  a->client->AwaitStreamConnected(Context::Background(), orphan, [] {});
  EXPECT_EQ(orphan->Pending(), 0u);
  a->client.reset();
  EXPECT_EQ(orphan->Pending(), 1u);

  // Closed while no stream can open (the server is down): Receive ends as
  // well, and a waiter is answered once the client context ends.
  auto b = NewDevice(false);
  ASSERT_TRUE(b);
  srv.Stop();
  b->StartReceive();
  auto late = std::make_shared<AwaitedExecutor>();
  b->client->AwaitStreamConnected(Context::Background(), late, [] {});
  EXPECT_FALSE(late->AwaitPending(1, 200ms));
  // The caller's context ends its own wait while the client runs on.
  auto caller = Context::WithCancel(Context::Background());
  auto callerWaiter = std::make_shared<AwaitedExecutor>();
  b->client->AwaitStreamConnected(caller.ctx, callerWaiter, [] {});
  EXPECT_EQ(callerWaiter->Pending(), 0u);
  caller.cancel();
  EXPECT_EQ(callerWaiter->Pending(), 1u);
  EXPECT_EQ(late->Pending(), 0u);
  ASSERT_TRUE(b->client->Close());
  b->thread.join();
  ASSERT_TRUE(b->result.has_value());
  ASSERT_FALSE(*b->result);
  EXPECT_EQ(b->result->error().Message(), "rendezvous: connection shut down");
  EXPECT_TRUE(b->listener.Events().empty());
  b->clientCtx.cancel();
  EXPECT_EQ(late->Pending(), 1u);
  b.reset();
  EXPECT_EQ(late->Pending() + callerWaiter->Pending(), 2u) << "each answered once";
}

// The health probe's outcome: the check answers as the service did, and
// IsHealthy answers as the last probe found it, healthy until one failed.
TEST_F(RendezvousLinkTest, HealthAnswersAsTheLastProbeFound) {
  auto a = NewDevice(false);
  ASSERT_TRUE(a);
  auto check = [&] {
    AwaitedExecutor owner;
    std::optional<bool> ok;
    a->client->StartHealthCheck(Context::Background(), owner, [&](bool r) { ok = r; });
    EXPECT_TRUE(owner.AwaitPending(1));
    owner.RunUntilIdle();
    return ok;
  };
  EXPECT_EQ(check(), std::optional<bool>(true));
  srv.FailNext("Deliver", {RpcCode::Unavailable, "busy", ""});
  EXPECT_EQ(check(), std::optional<bool>(false));

  // IsHealthy: each answer is the outcome of a probe an earlier call started.
  auto answersTurn = [&](bool to) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (a->client->IsHealthy() == to) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  srv.FailNext("Deliver", {RpcCode::Unavailable, "busy", ""});
  EXPECT_TRUE(a->client->IsHealthy()) << "no probe has failed yet";
  EXPECT_TRUE(answersTurn(false));
  EXPECT_TRUE(answersTurn(true)) << "the probe after the failed one succeeded";
  for (const auto& call : srv.Calls("Deliver")) EXPECT_EQ(call.envelope.recipient_key(), "dummy");
}

// A rendezvous service that takes Deliver calls and answers none of them
// until Release.
class SilentService final : public pb::RendezvousService::CallbackService {
 public:
  grpc::ServerUnaryReactor* Deliver(grpc::CallbackServerContext* ctx, const pb::SealedEnvelope* /*req*/,
                                    pb::SealedEnvelope* /*resp*/) override {
    std::lock_guard l(mu_);
    held_.push_back(ctx->DefaultReactor());
    cv_.notify_all();
    return held_.back();
  }
  bool AwaitHeld(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return held_.size() >= n; });
  }
  size_t Held() {
    std::lock_guard l(mu_);
    return held_.size();
  }
  void Release() {
    std::lock_guard l(mu_);
    for (auto* r : held_) r->Finish(grpc::Status::CANCELLED);
    held_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<grpc::ServerUnaryReactor*> held_;
};

// The health check holds no thread: against a service that never answers
// (the probe's timeout is a minute), IsHealthy answers at once from what
// the client knows and starts one probe at most, and the probe without a
// thread ends with its context, unhealthy.
TEST(RendezvousLinkHealth, HealthChecksOfASilentServerHoldNoThread) {
  SilentService svc;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&svc);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_TRUE(server && port > 0);

  Timings t;
  t.dial.dialTimeout = 5s;
  t.healthTimeout = 60s;
  auto c = GrpcClient::New(Context::Background(), "127.0.0.1:" + std::to_string(port), false,
                           cryptobox::NewPrivateKey(), t);
  ASSERT_TRUE(c) << c.error().Message();
  std::unique_ptr<GrpcClient> client = std::move(*c);
  ASSERT_TRUE(client->Ready());

  for (int i = 0; i < 2; ++i) {
    auto healthy = std::async(std::launch::async, [&] { return client->IsHealthy(); });
    ASSERT_EQ(healthy.wait_for(30s), std::future_status::ready) << "IsHealthy waits for the service";
    EXPECT_TRUE(healthy.get()) << "no probe has failed yet";
  }
  AwaitedExecutor owner;
  auto ctx = Context::WithCancel(Context::Background());
  std::optional<bool> checked;
  client->StartHealthCheck(ctx.ctx, owner, [&](bool ok) { checked = ok; });
  ASSERT_TRUE(svc.AwaitHeld(2)) << svc.Held();
  EXPECT_EQ(owner.Pending(), 0u);
  ctx.cancel();
  ASSERT_TRUE(owner.AwaitPending(1));
  owner.RunUntilIdle();
  ASSERT_TRUE(checked.has_value());
  EXPECT_FALSE(*checked);
  EXPECT_EQ(svc.Held(), 2u) << "one probe of IsHealthy in flight, one of the check";

  ASSERT_TRUE(client->Close());
  client.reset();
  svc.Release();
  server->Shutdown();
}

TEST(RendezvousLinkTLS, StreamAndSendOverTLS) {
  auto ca = tlsca::Authority::New();
  ASSERT_TRUE(ca);
  auto issued = (*ca)->Issue({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(issued);
  tlsca::ScopedTrust trust((*ca)->CertPEM());
  rendezvousserver::Options opts;
  opts.certPEM = issued->certPEM;
  opts.keyPEM = issued->keyPEM;
  RendezvousServer srv(opts);
  ASSERT_TRUE(srv.Start());

  Device a;
  Timings t;
  t.dial.dialTimeout = 5s;
  auto c = GrpcClient::New(a.clientCtx.ctx, "localhost:" + std::to_string(srv.Port()), true, a.key, t);
  ASSERT_TRUE(c) << c.error().Message();
  a.client = std::move(*c);
  a.client->SetConnStateListener(&a.listener);
  a.StartReceive();
  ASSERT_TRUE(a.listener.AwaitEvents(1));
  ASSERT_TRUE(srv.AwaitConnected(a.pub));
  EXPECT_TRUE(a.client->Send(Candidate(a, a, "to myself")));
  EXPECT_TRUE(a.client->IsHealthy());
  EXPECT_TRUE(a.StopReceive());
}

TEST(Credential, MarshalAndUnmarshal) {
  const cryptobox::Key key = cryptobox::NewPrivateKey();
  auto m = MarshalCredential(51820, "recipient", {"uf", "pw"}, pb::Negotiation::KIND_ANSWER, "", key, "", "");
  EXPECT_EQ(m.sender_key(), cryptobox::KeyToBase64(cryptobox::PublicKey(key)));
  EXPECT_EQ(m.recipient_key(), "recipient");
  EXPECT_EQ(m.negotiation().kind(), pb::Negotiation::KIND_ANSWER);
  EXPECT_EQ(m.negotiation().tunnel_listen_port(), 51820u);
  EXPECT_FALSE(m.negotiation().agent_release().empty());
  // The post-quantum record is there even when empty; the rest stays unset.
  EXPECT_TRUE(m.negotiation().has_post_quantum());
  EXPECT_FALSE(m.negotiation().has_link_mode());
  EXPECT_EQ(m.negotiation().supported_features_size(), 0);

  struct Case {
    std::string content;
    std::optional<Credential> want;
  };
  const std::vector<Case> cases = {
      {"uf:pw", Credential{"uf", "pw"}}, {":", Credential{"", ""}}, {"ufpw", std::nullopt},
      {"a:b:c", std::nullopt},           {"", std::nullopt},
  };
  for (const auto& c : cases) {
    m.mutable_negotiation()->set_content(c.content);
    auto r = UnMarshalCredential(m);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.content;
    if (r) {
      EXPECT_EQ(r->UFrag, c.want->UFrag);
      EXPECT_EQ(r->Pwd, c.want->Pwd);
    } else {
      EXPECT_EQ(r.error().Message().rfind("rendezvous: bad credential payload in ", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace vl::rendezvouslink
