// Relay links and relayed connections against the test relay over
// in-memory frame connections, and against a scripted relay for the login
// and framing edge cases.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "agent/relaylink/relaylink.h"
#include "agent/relaylink/testing/memconn.h"
#include "agent/relaylink/testing/opening.h"
#include "agent/relaylink/transport/transport.h"
#include "platform/core/fd.h"
#include "platform/core/testing/threads.h"
#include "testing/relayserver/listeners/listeners.h"
#include "testing/relayserver/relayserver.h"
#include "testing/tlsca/tlsca.h"

namespace vl::relaylink {
namespace {

namespace rw = relaywire;
using testing::MemConn;
using testing::MemNetwork;
using testing::Opening;

const std::string kKey = "relay token key";
const std::string kURL = "rels://relay-one.test";
const std::string kInstance = "rels://relay-one.test:443";

// Listener calls, in order.
class GoneLog {
 public:
  std::function<void(const std::string&)> Listener() {
    return [this](const std::string& url) {
      std::lock_guard l(mu_);
      urls_.push_back(url);
      cv_.notify_all();
    };
  }
  bool Await(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return urls_.size() >= n; });
  }
  std::vector<std::string> URLs() {
    std::lock_guard l(mu_);
    return urls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> urls_;
};

class RelayLinkTest : public ::testing::Test {
 protected:
  RelayLinkTest() {
    net.Listen(kURL, [this](std::unique_ptr<FrameConn> c) { srv->Accept(std::move(c)); });
    EXPECT_TRUE(tokens->UpdateToken(relayserver::MintToken(kKey, SystemClock::Get().WallNow() + 1h)));
  }

  Options Opts() {
    Options o;
    o.dial = net.Dialer();
    o.timings.loginReply = 2s;
    o.timings.peerOnline = 5s;
    o.missLimit = 1;
    return o;
  }
  // Options on a simulated clock: waits for a peer last 30 s of it, and no
  // heartbeat falls due.
  Options OnClock(FakeClock& clock) {
    Options o = Opts();
    o.clock = &clock;
    o.timings.peerOnline = 30s;
    o.timings.heartbeat.period = 24h;
    return o;
  }
  std::shared_ptr<Client> Connected(const std::string& key, Options o) {
    auto c = Client::New(kURL, tokens, key, std::move(o));
    auto r = c->Connect(Context::Background());
    EXPECT_TRUE(r) << r.error().Message();
    return c;
  }
  std::shared_ptr<Client> Connected(const std::string& key) { return Connected(key, Opts()); }

  // Opens the connections of two links to each other at the same time.
  std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pair(Client& a, Client& b) {
    Result<std::unique_ptr<Conn>> ca = Fail("not run");
    std::thread t([&] { ca = a.OpenConn(Context::Background(), "key-b"); });
    auto cb = b.OpenConn(Context::Background(), "key-a");
    t.join();
    EXPECT_TRUE(ca) << ca.error().Message();
    EXPECT_TRUE(cb) << cb.error().Message();
    if (!ca || !cb) return {};
    return {std::move(*ca), std::move(*cb)};
  }

  // Declared first, gone last: a dial still queued when a test ends may
  // reach the relay until the network goes.
  std::unique_ptr<relayserver::Server> srv = std::make_unique<relayserver::Server>(
      relayserver::ServerOptions{kInstance, kKey, std::chrono::seconds(25), nullptr});
  MemNetwork net;
  std::shared_ptr<relaytoken::TokenStore> tokens = std::make_shared<relaytoken::TokenStore>();
};

// Polls `pred` (real time, up to 5 s); for effects on the relay's threads.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

std::string ReadString(Conn& c, size_t bufSize = 2048) {
  std::vector<uint8_t> buf(bufSize);
  auto n = c.Read(buf);
  EXPECT_TRUE(n) << n.error().Message();
  return n ? std::string(buf.begin(), buf.begin() + *n) : "<error>";
}

Result<void> WriteString(Conn& c, std::string_view s) {
  return c.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST_F(RelayLinkTest, TwoDevicesExchangePayloadsThroughTheRelay) {
  auto a = Connected("key-a");
  auto b = Connected("key-b");
  ASSERT_TRUE(a->Ready());
  EXPECT_EQ(*a->ServerInstanceURL(), kInstance);
  auto [ca, cb] = Pair(*a, *b);
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ(ca->RemoteAddr(), kInstance);
  EXPECT_EQ(ca->Peer(), rw::HashID("key-b"));
  EXPECT_TRUE(a->HasConns());

  ASSERT_TRUE(WriteString(*ca, "ping from a"));
  EXPECT_EQ(ReadString(*cb), "ping from a");
  ASSERT_TRUE(WriteString(*cb, ""));  // a 38-byte frame
  EXPECT_EQ(ReadString(*ca), "");
  ASSERT_TRUE(WriteString(*cb, "a long payload"));
  EXPECT_EQ(ReadString(*ca, 6), "a long");  // the rest is lost
  const std::string big(8000, 'x');
  ASSERT_TRUE(WriteString(*ca, big));
  EXPECT_EQ(ReadString(*cb, 9000), big);

  auto again = a->OpenConn(Context::Background(), "key-b");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrConnAlreadyOpen));

  EXPECT_EQ(ca->SetDeadline().error().Message(), "relay conns do not support SetDeadline");
  EXPECT_EQ(ca->SetReadDeadline().error().Message(), "relay conns do not support SetReadDeadline");
  EXPECT_EQ(ca->SetWriteDeadline().error().Message(), "relay conns do not support SetWriteDeadline");

  ASSERT_TRUE(ca->Close());
  auto second = ca->Close();
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrClosed));
  auto w = WriteString(*ca, "late");
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrClosed));
  std::vector<uint8_t> buf(16);
  EXPECT_FALSE(ca->Read(buf));
  EXPECT_FALSE(a->HasConns());
  // A new connection to the same peer can be opened after the close.
  auto reopened = a->OpenConn(Context::Background(), "key-b");
  EXPECT_TRUE(reopened) << reopened.error().Message();
}

TEST_F(RelayLinkTest, AFullInboxDropsUntilTheReaderCatchesUp) {
  auto a = Connected("key-a");
  auto b = Connected("key-b");
  auto [ca, cb] = Pair(*a, *b);
  ASSERT_TRUE(ca && cb);
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(WriteString(*ca, std::to_string(i)));
  EXPECT_TRUE(Eventually([&] { return cb->Dropped() == 1; })) << cb->Dropped();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(ReadString(*cb), std::to_string(i));
  ASSERT_TRUE(WriteString(*ca, "after"));
  EXPECT_EQ(ReadString(*cb), "after");
}

TEST_F(RelayLinkTest, APeerGoingOfflineClosesItsConn) {
  auto a = Connected("key-a");
  auto b = Connected("key-b");
  auto [ca, cb] = Pair(*a, *b);
  ASSERT_TRUE(ca && cb);
  const auto unwatchesBefore = srv->GetStats().unwatches;
  ASSERT_TRUE(srv->DropDevice(rw::HashID("key-b")));
  std::vector<uint8_t> buf(16);
  auto r = ca->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed));
  EXPECT_FALSE(a->HasConns());
  EXPECT_TRUE(a->Ready());
  EXPECT_TRUE(Eventually([&] { return srv->GetStats().unwatches > unwatchesBefore; }))
      << "the offline peer's watch is dropped";
}

TEST_F(RelayLinkTest, PresenceWaits) {
  auto o = Opts();
  o.timings.peerOnline = 200ms;
  auto a = Connected("key-a", o);

  // A peer that never comes online: the deadline, and its watch dropped.
  auto never = a->OpenConn(Context::Background(), "key-nobody");
  ASSERT_FALSE(never);
  EXPECT_TRUE(Is(never.error(), ErrDeadlineExceeded)) << never.error().Message();
  EXPECT_TRUE(Eventually([&] { return srv->GetStats().unwatches == 1; })) << "the watch of the peer is dropped";

  // A second open while the first still waits joins it; then the link goes
  // down under both. (On a clock that stands still: the watch is not sent
  // again meanwhile.)
  FakeClock clock;
  o.clock = &clock;
  o.timings.heartbeat.period = 24h;
  o.timings.peerOnline = 10s;
  auto c = Connected("key-c", o);
  Result<std::unique_ptr<Conn>> first = Fail("not run");
  std::thread t([&] { first = c->OpenConn(Context::Background(), "key-late"); });
  ASSERT_TRUE(Eventually([&] { return srv->GetStats().watches == 2; }));
  Opening second;
  c->OpenConnAsync(Context::Background(), "key-late", second.ex, second.Done());
  ASSERT_TRUE(srv->CloseDevice(rw::HashID("key-c")));
  t.join();
  ASSERT_FALSE(first);
  EXPECT_TRUE(Is(first.error(), ErrWaitCancelled)) << first.error().Message();
  ASSERT_TRUE(second.Await());
  ASSERT_FALSE(second.Get());
  EXPECT_TRUE(Is(second.Get().error(), ErrWaitCancelled)) << second.Get().error().Message();
  EXPECT_EQ(srv->GetStats().watches, 2u) << "the second open asked for no watch of its own";
  auto down = c->OpenConn(Context::Background(), "key-late");
  ASSERT_FALSE(down);
  EXPECT_TRUE(Is(down.error(), ErrLinkDown));
}

// Waits for the peer take no thread and end on the caller's executor: by
// the peer coming online, the simulated deadline, the caller's context or
// the end of the link; a connection's link-gone listener runs only while it
// is open.
TEST_F(RelayLinkTest, AsynchronousOpensEndOnTheCallersExecutor) {
  FakeClock clock;
  auto o = OnClock(clock);
  auto a = Connected("key-a", o);

  Opening toB, never, cancelled;
  std::atomic<int> goneB{0}, goneClosed{0};
  a->OpenConnAsync(Context::Background(), "key-b", toB.ex, toB.Done(), [&] { goneB++; });
  a->OpenConnAsync(Context::Background(), "key-nobody", never.ex, never.Done());
  auto stop = Context::WithCancel(Context::Background());
  a->OpenConnAsync(stop.ctx, "key-c", cancelled.ex, cancelled.Done());
  ASSERT_TRUE(Eventually([&] { return srv->GetStats().watches == 3; }));
  EXPECT_FALSE(toB.Ended() || never.Ended() || cancelled.Ended());

  stop.cancel();
  ASSERT_TRUE(cancelled.Await());
  ASSERT_FALSE(cancelled.Get());
  EXPECT_TRUE(Is(cancelled.Get().error(), ErrCanceled)) << cancelled.Get().error().Message();

  auto b = Connected("key-b");
  ASSERT_TRUE(toB.Await());
  ASSERT_TRUE(toB.Get()) << toB.Get().error().Message();
  auto fromB = b->OpenConn(Context::Background(), "key-a");
  ASSERT_TRUE(fromB);
  ASSERT_TRUE(WriteString(*toB.Get().value(), "over the relay"));
  EXPECT_EQ(ReadString(**fromB), "over the relay");
  EXPECT_FALSE(never.Ended());

  clock.Advance(30s);
  ASSERT_TRUE(never.Await());
  ASSERT_FALSE(never.Get());
  EXPECT_TRUE(Is(never.Get().error(), ErrDeadlineExceeded)) << never.Get().error().Message();

  // A connection closed before the link ends has no listener left.
  auto c = Connected("key-c");
  Opening toC;
  a->OpenConnAsync(Context::Background(), "key-c", toC.ex, toC.Done(), [&] { goneClosed++; });
  ASSERT_TRUE(toC.Await());
  ASSERT_TRUE(toC.Get());
  ASSERT_TRUE(toC.Get().value()->Close());

  ASSERT_TRUE(srv->DropDevice(rw::HashID("key-a")));
  ASSERT_TRUE(Eventually([&] { return goneB == 1; }));
  EXPECT_EQ(goneClosed, 0);
  Opening down;
  a->OpenConnAsync(Context::Background(), "key-b", down.ex, down.Done());
  ASSERT_TRUE(down.Await());
  ASSERT_FALSE(down.Get());
  EXPECT_TRUE(Is(down.Get().error(), ErrLinkDown));
  EXPECT_EQ(goneB, 1);
}

// Opens for one peer that come while the first still waits (the answer to
// a peer's offer and the peer's answer to ours arrive together) share its
// watch: each ends by its own context or limit, the watch stays while one
// still waits, and all end when the peer comes online.
TEST_F(RelayLinkTest, OpensForOnePeerShareThePresenceWait) {
  FakeClock clock;
  auto o = OnClock(clock);
  auto a = Connected("key-a", o);

  Opening first, cancelled, third;
  auto stop = Context::WithCancel(Context::Background());
  a->OpenConnAsync(Context::Background(), "key-b", first.ex, first.Done());
  a->OpenConnAsync(stop.ctx, "key-b", cancelled.ex, cancelled.Done());
  a->OpenConnAsync(Context::Background(), "key-b", third.ex, third.Done());
  ASSERT_TRUE(Eventually([&] { return srv->GetStats().watches == 1; }));
  stop.cancel();
  ASSERT_TRUE(cancelled.Await());
  ASSERT_FALSE(cancelled.Get());
  EXPECT_TRUE(Is(cancelled.Get().error(), ErrCanceled)) << cancelled.Get().error().Message();
  EXPECT_FALSE(first.Ended() || third.Ended());

  auto b = Connected("key-b");
  ASSERT_TRUE(first.Await());
  ASSERT_TRUE(third.Await());
  // One connection; the other open learns that it is open already.
  auto& opened = first.Get() ? first.Get() : third.Get();
  auto& refused = first.Get() ? third.Get() : first.Get();
  ASSERT_TRUE(opened) << opened.error().Message();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrConnAlreadyOpen)) << refused.error().Message();
  auto fromB = b->OpenConn(Context::Background(), "key-a");
  ASSERT_TRUE(fromB);
  ASSERT_TRUE(WriteString(**opened, "over the shared wait"));
  EXPECT_EQ(ReadString(**fromB), "over the shared wait");
  // Frames of one link reach the relay in order: a's watch came once (the
  // other is b's) and the cancelled open withdrew nothing.
  EXPECT_EQ(srv->GetStats().watches, 2u);
  EXPECT_EQ(srv->GetStats().unwatches, 0u);

  // Eight opens may wait for one peer; a ninth is refused at once. Waits
  // that run out together withdraw the watch once.
  std::array<Opening, 8> late;
  for (auto& l : late) a->OpenConnAsync(Context::Background(), "key-nobody", l.ex, l.Done());
  Opening refused9;
  a->OpenConnAsync(Context::Background(), "key-nobody", refused9.ex, refused9.Done());
  ASSERT_TRUE(refused9.Await());
  ASSERT_FALSE(refused9.Get());
  EXPECT_EQ(refused9.Get().error().Message(), "8 opens already wait for this device");
  ASSERT_TRUE(Eventually([&] { return srv->GetStats().watches == 3; }));
  // While they wait the shared watch goes again 1 s in, then 2 s and 4 s
  // after the one before, and every 4 s from then on: at 1, 3, 7, ... 27 s.
  uint64_t watches = 3;
  for (auto step : {1s, 2s, 4s, 4s, 4s, 4s, 4s, 4s}) {
    clock.Advance(step);
    ++watches;
    ASSERT_TRUE(Eventually([&] { return srv->GetStats().watches == watches; })) << watches;
  }
  clock.Advance(3s);  // 30 s: the waits' limit; the next resend was due at 31 s
  for (auto& l : late) {
    ASSERT_TRUE(l.Await());
    ASSERT_FALSE(l.Get());
    EXPECT_TRUE(Is(l.Get().error(), ErrDeadlineExceeded)) << l.Get().error().Message();
  }
  ASSERT_TRUE(WriteString(**opened, "after the waits"));
  EXPECT_EQ(ReadString(**fromB), "after the waits");
  EXPECT_EQ(srv->GetStats().unwatches, 1u);
  EXPECT_EQ(srv->GetStats().watches, watches);
}

// A frame connection that hands every call to another.
class Forwarding : public FrameConn {
 public:
  explicit Forwarding(std::shared_ptr<FrameConn> inner) : inner_(std::move(inner)) {}
  bool Deliver(FrameFunc onFrame, FrameEndFunc onEnd) override {
    return inner_->Deliver(std::move(onFrame), std::move(onEnd));
  }
  Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  Result<void> Write(std::span<const uint8_t> frame) override { return inner_->Write(frame); }
  Result<void> Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetReadDeadline() override { return inner_->SetReadDeadline(); }
  Result<void> SetWriteDeadline() override { return inner_->SetWriteDeadline(); }
  Result<void> SetDeadline() override { return inner_->SetDeadline(); }

 private:
  std::shared_ptr<FrameConn> inner_;
};

// A frame connection that loses the first presence watches written on it,
// as a QUIC datagram may be lost, and counts every watch written.
class LosesWatches final : public Forwarding {
 public:
  LosesWatches(std::unique_ptr<FrameConn> inner, int lose, std::shared_ptr<std::atomic<int>> watches)
      : Forwarding(std::move(inner)), lose_(lose), watches_(std::move(watches)) {}
  Result<void> Write(std::span<const uint8_t> frame) override {
    if (frame.size() > 1 && frame[1] == uint8_t(rw::MsgType::PresenceWatch)) {
      ++*watches_;
      if (lose_.fetch_sub(1) > 0) return {};
    }
    return Forwarding::Write(frame);
  }

 private:
  std::atomic<int> lose_;
  std::shared_ptr<std::atomic<int>> watches_;
};

// While an open waits for its peer, the watch is sent again (after 1 s,
// then at doubling intervals up to 4 s), so a lost watch costs a second or
// two, not the open's whole limit; once the peer is online nothing more is
// sent.
TEST_F(RelayLinkTest, ALostWatchIsSentAgainWhileAnOpenWaits) {
  FakeClock clock;
  auto o = OnClock(clock);
  auto watches = std::make_shared<std::atomic<int>>(0);
  o.dial = [dial = net.Dialer(), watches](const Context& ctx,
                                          const std::string& url) -> Result<std::unique_ptr<FrameConn>> {
    auto c = dial(ctx, url);
    if (!c) return c;
    return std::unique_ptr<FrameConn>(std::make_unique<LosesWatches>(std::move(*c), 2, watches));
  };
  auto a = Connected("key-a", o);
  auto b = Connected("key-b");

  Opening toB;
  a->OpenConnAsync(Context::Background(), "key-b", toB.ex, toB.Done());
  ASSERT_TRUE(Eventually([&] { return *watches == 1; }));
  clock.Advance(1s);  // the first resend: lost too
  ASSERT_TRUE(Eventually([&] { return *watches == 2; }));
  clock.Advance(1s);  // the next is due 2 s after it
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*watches, 2);
  EXPECT_FALSE(toB.Ended()) << "the relay got a lost watch";
  clock.Advance(1s);
  ASSERT_TRUE(toB.Await());
  ASSERT_TRUE(toB.Get()) << toB.Get().error().Message();
  EXPECT_EQ(*watches, 3);
  auto fromB = b->OpenConn(Context::Background(), "key-a");
  ASSERT_TRUE(fromB);
  ASSERT_TRUE(WriteString(*toB.Get().value(), "after two lost watches"));
  EXPECT_EQ(ReadString(**fromB), "after two lost watches");

  clock.Advance(30s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*watches, 3) << "the watch went on after the peer was online";
}

// A frame connection that loses the first login frames written on it and
// the first login replies it hands over, as QUIC datagrams may be lost, and
// counts the login frames written.
class LosesLogins final : public Forwarding {
 public:
  LosesLogins(std::unique_ptr<FrameConn> inner, bool reliable, int logins, int replies,
              std::shared_ptr<std::atomic<int>> written)
      : Forwarding(std::move(inner)), reliable_(reliable), logins_(logins), replies_(replies),
        written_(std::move(written)) {}
  Result<void> Write(std::span<const uint8_t> frame) override {
    if (frame.size() > 1 && frame[1] == uint8_t(rw::MsgType::Login)) {
      ++*written_;
      if (logins_.fetch_sub(1) > 0) return {};
    }
    return Forwarding::Write(frame);
  }
  bool Deliver(FrameFunc onFrame, FrameEndFunc onEnd) override {
    return Forwarding::Deliver(
        [this, onFrame = std::move(onFrame)](std::span<const uint8_t> f) {
          if (f.size() > 1 && f[1] == uint8_t(rw::MsgType::LoginReply) && replies_.fetch_sub(1) > 0) return;
          onFrame(f);
        },
        std::move(onEnd));
  }
  bool Reliable() const override { return reliable_; }

 private:
  const bool reliable_;
  std::atomic<int> logins_;
  std::atomic<int> replies_;
  std::shared_ptr<std::atomic<int>> written_;
};

// On a transport that may lose frames the login frame goes again while its
// reply is awaited (after 1 s, then at doubling intervals), and the relay
// answers the repeat, so a lost login or reply costs a second or three, not
// the reply's whole limit. A reliable transport sends it once.
TEST_F(RelayLinkTest, ALostLoginOrReplyIsMadeUpByTheLoginSentAgain) {
  struct Case {
    std::string name;
    bool reliable;
    int lostLogins, lostReplies;
    int upAfter;  // seconds on the clock until the link is up; 0: it never is
    int sent;     // login frames written in all
    int repeats;  // of them, logins the relay answered again
  };
  const std::vector<Case> cases = {
      {"login lost", false, 1, 0, 1, 2, 0},
      {"reply lost", false, 0, 1, 1, 2, 1},
      {"two lost", false, 1, 1, 3, 3, 1},
      {"reliable", true, 1, 0, 0, 1, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeClock clock;
    auto o = OnClock(clock);
    o.timings.loginReply = 8s;
    auto sent = std::make_shared<std::atomic<int>>(0);
    o.dial = [dial = net.Dialer(), tc, sent](const Context& ctx,
                                             const std::string& url) -> Result<std::unique_ptr<FrameConn>> {
      auto c = dial(ctx, url);
      if (!c) return c;
      return std::unique_ptr<FrameConn>(
          std::make_unique<LosesLogins>(std::move(*c), tc.reliable, tc.lostLogins, tc.lostReplies, sent));
    };
    const uint64_t repeatsBefore = srv->GetStats().repeatedLogins;
    auto c = Client::New(kURL, tokens, "key-a", o);
    auto up = std::async(std::launch::async, [&] { return c->Connect(Context::Background()); });
    ASSERT_TRUE(Eventually([&] { return *sent == 1; }));
    for (int s = 1; s <= 8; ++s) {
      std::this_thread::sleep_for(20ms);  // what the relay answers is handed over
      EXPECT_NE(up.wait_for(0s), std::future_status::ready) << "up before " << s << " s";
      clock.Advance(1s);
      if (s == tc.upAfter) break;
    }
    if (up.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "not up after " << tc.upAfter << " s";
      clock.Advance(30s);  // the reply's limit ends it
    }
    auto r = up.get();
    if (tc.upAfter) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "no relay reply before the deadline");
    }
    clock.Advance(30s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(*sent, tc.sent) << "login frames";
    EXPECT_EQ(srv->GetStats().repeatedLogins - repeatsBefore, uint64_t(tc.repeats));
    c->Close();
  }
}

std::string ReadLog(const std::string& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(RelayLinkTest, HeartbeatLossEndsTheLinkAndFiresTheListener) {
  srv = std::make_unique<relayserver::Server>(relayserver::ServerOptions{kInstance, kKey, 20ms, nullptr});
  const auto dir = std::filesystem::temp_directory_path() / ("vl-relaylink-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // A fresh name each run: the logger keeps its writer for a path it has seen.
  static int run = 0;
  const std::string file = (dir / fmt::format("link-{}.log", ++run)).string();
  ASSERT_TRUE(logging::InitLog("info", {file}));

  auto o = Opts();
  o.timings.heartbeat.period = 300ms;
  auto a = Connected("key-a", o);
  auto b = Connected("key-b", o);
  auto [ca, cb] = Pair(*a, *b);
  ASSERT_TRUE(ca && cb);
  GoneLog gone;
  a->SetOnDisconnectListener(gone.Listener());
  // Answered heartbeats keep the link up over several periods.
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(a->Ready());
  EXPECT_GT(srv->GetStats().heartbeatAnswers, 3u);

  srv->PauseHeartbeats(true);
  ASSERT_TRUE(gone.Await(1));
  ASSERT_TRUE(logging::InitLog("info", {"console"}));
  EXPECT_EQ(gone.URLs(), std::vector<std::string>{kURL}) << "the dial URL, not the instance address";
  EXPECT_FALSE(a->Ready());
  EXPECT_FALSE(a->ServerInstanceURL());
  std::vector<uint8_t> buf(16);
  EXPECT_FALSE(ca->Read(buf)) << "the link's conns are released";
  const std::string text = ReadLog(file);
  std::filesystem::remove_all(dir);
  EXPECT_NE(text.find("relay heartbeat timed out"), std::string::npos) << text;
  EXPECT_EQ(text.find("relay read failed"), std::string::npos) << text;

  // The same client logs in again.
  srv->PauseHeartbeats(false);
  ASSERT_TRUE(a->Connect(Context::Background()));
  EXPECT_TRUE(a->Ready());
}

TEST_F(RelayLinkTest, WhatEndsALinkAndWhetherItSendsACloseFrame) {
  struct Case {
    std::string name;
    std::function<void(Client&, CancelFunc&)> end;
    uint64_t closeFrames;
  };
  const std::vector<Case> cases = {
      {"Close", [](Client& c, CancelFunc&) { EXPECT_TRUE(c.Close()); }, 1},
      {"context", [](Client&, CancelFunc& cancel) { cancel(); }, 1},
      {"relay close frame", [this](Client&, CancelFunc&) { srv->CloseDevice(rw::HashID("key-a")); }, 0},
      {"relay vanished", [this](Client&, CancelFunc&) { srv->DropDevice(rw::HashID("key-a")); }, 0},
  };
  for (const auto& tc : cases) {
    srv = std::make_unique<relayserver::Server>(relayserver::ServerOptions{kInstance, kKey, 25s, nullptr});
    auto c = Client::New(kURL, tokens, "key-a", Opts());
    GoneLog gone;
    c->SetOnDisconnectListener(gone.Listener());
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ASSERT_TRUE(c->Connect(ctx)) << tc.name;
    ASSERT_TRUE(c->Connect(ctx)) << tc.name << ": a second Connect changes nothing";
    tc.end(*c, cancel);
    ASSERT_TRUE(gone.Await(1)) << tc.name;
    EXPECT_FALSE(c->Ready()) << tc.name;
    EXPECT_TRUE(srv->AwaitOnline(rw::HashID("key-a"), false)) << tc.name;
    EXPECT_EQ(srv->GetStats().closeFrames, tc.closeFrames) << tc.name;
    EXPECT_TRUE(c->Close()) << tc.name << ": closing an offline link succeeds";
    cancel();
  }
}

// A relay that answers every connection with the given frames, then keeps
// the connection for the test to read.
class ScriptedRelay {
 public:
  explicit ScriptedRelay(std::vector<std::vector<uint8_t>> replies) : replies_(std::move(replies)) {}
  void Accept(std::unique_ptr<FrameConn> c) {
    for (const auto& f : replies_) EXPECT_TRUE(c->Write(f));
    std::lock_guard l(mu_);
    conns_.push_back(std::unique_ptr<MemConn>(static_cast<MemConn*>(c.release())));
  }
  MemConn& Last() {
    std::lock_guard l(mu_);
    return *conns_.back();
  }

 private:
  std::vector<std::vector<uint8_t>> replies_;
  std::mutex mu_;
  std::vector<std::unique_ptr<MemConn>> conns_;
};

std::vector<uint8_t> LoginReply(const std::string& addr) {
  std::vector<uint8_t> f(2 + addr.size());
  f[0] = 1;
  f[1] = 7;
  std::copy(addr.begin(), addr.end(), f.begin() + 2);
  return f;
}

TEST_F(RelayLinkTest, LoginAnswersThatFailTheLogin) {
  struct Case {
    std::string name;
    std::vector<std::vector<uint8_t>> replies;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"heartbeat", {{1, 5}}, "relay reply is not a login answer"},
      {"transport",
       {std::vector<uint8_t>(40, 3)},
       "relay reply has a bad version: 3: relay protocol version not supported"},
      {"close", {{1, 4}}, "relay reply is not a login answer"},
      {"empty login reply", {{1, 7}}, "relay frame has the wrong length"},
      {"version 2", {{2, 7, 'x'}}, "relay reply has a bad version: 2: relay protocol version not supported"},
      {"watch", {{1, 8}}, "frame type 8 is not allowed here"},
      {"silence", {}, "no relay reply before the deadline"},
  };
  for (const auto& tc : cases) {
    ScriptedRelay relay(tc.replies);
    net.Listen("rel://scripted.test", [&](std::unique_ptr<FrameConn> c) { relay.Accept(std::move(c)); });
    auto o = Opts();
    // Short only where the deadline is the point: a loaded machine may take
    // long to hand over a reply that is already there.
    o.timings.loginReply = tc.replies.empty() ? 100ms : 30s;
    auto c = Client::New("rel://scripted.test", tokens, "key-a", o);
    auto r = c->Connect(Context::Background());
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().Message(), tc.err) << tc.name;
    EXPECT_FALSE(c->Ready());
    EXPECT_EQ(c->LastError(), tc.err);
    // The login frame went out and the transport was closed afterwards.
    auto login = relay.Last().ReadFor();
    ASSERT_TRUE(login) << tc.name;
    EXPECT_EQ((*login)[1], uint8_t(rw::MsgType::Login));
    EXPECT_FALSE(relay.Last().ReadFor(1s)) << tc.name << ": transport closed";
  }
  // A relay refusing the token.
  tokens->UpdateToken(relayserver::MintToken("wrong key", SystemClock::Get().WallNow() + 1h));
  auto c = Client::New(kURL, tokens, "key-a", Opts());
  auto r = c->Connect(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "relay reply is not a login answer");
}

TEST_F(RelayLinkTest, BadFramesOnALiveLinkAreDropped) {
  ScriptedRelay relay(
      {LoginReply("rel://scripted.test:80"), {2, 5}, {1, 8}, {1, 3, 0}, LoginReply("rel://other"), {1, 10, 1}, {1, 5}});
  net.Listen("rel://scripted.test", [&](std::unique_ptr<FrameConn> c) { relay.Accept(std::move(c)); });
  auto c = Client::New("rel://scripted.test", tokens, "key-a", Opts());
  ASSERT_TRUE(c->Connect(Context::Background()));
  auto login = relay.Last().ReadFor();
  ASSERT_TRUE(login);
  // Only the last frame asks for an answer: the loop went past the others.
  auto answer = relay.Last().ReadFor();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::vector<uint8_t>({1, 5}));
  EXPECT_TRUE(c->Ready());
  EXPECT_EQ(*c->ServerInstanceURL(), "rel://scripted.test:80");
}

TEST_F(RelayLinkTest, WritesToATransportThatTakesNoMoreFailAndAreCountedWithoutBlocking) {
  ScriptedRelay relay({LoginReply("rel://scripted.test:80")});
  net.Listen("rel://scripted.test", [&](std::unique_ptr<FrameConn> c) { relay.Accept(std::move(c)); });
  auto c = Client::New("rel://scripted.test", tokens, "key-a", Opts());
  ASSERT_TRUE(c->Connect(Context::Background()));
  Result<std::unique_ptr<Conn>> conn = Fail("not run");
  std::thread t([&] { conn = c->OpenConn(Context::Background(), "key-b"); });
  // The relay reads nothing; it only reports the peer once the watch is sent.
  ASSERT_TRUE(relay.Last().ReadFor());  // the login
  auto watch = relay.Last().ReadFor();
  ASSERT_TRUE(watch);
  EXPECT_EQ((*watch)[1], uint8_t(rw::MsgType::PresenceWatch));
  std::vector<uint8_t> online = {1, 10};
  const auto idB = rw::HashID("key-b");
  online.insert(online.end(), idB.bytes.begin(), idB.bytes.end());
  ASSERT_TRUE(relay.Last().Write(online));
  t.join();
  ASSERT_TRUE(conn) << conn.error().Message();
  const auto dir = std::filesystem::temp_directory_path() / ("vl-relaylink-full-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  static int run = 0;  // the logger keeps its writer for a path it has seen
  const std::string file = (dir / fmt::format("link-{}.log", ++run)).string();
  ASSERT_TRUE(logging::InitLog("info", {file}));
  const std::vector<uint8_t> payload(100, 1);
  uint64_t failed = 0;
  for (int i = 0; i < 5000; ++i) failed += !(*conn)->Write(payload);
  ASSERT_TRUE(logging::InitLog("info", {"console"}));
  EXPECT_GT(failed, 100u);
  EXPECT_EQ((*conn)->WriteFailures(), failed);
  EXPECT_TRUE(c->Ready()) << "a full transport does not end the link";
  // A line at the 1st, 2nd, 4th, ... failure, the last with its count.
  std::istringstream log(ReadLog(file));
  std::filesystem::remove_all(dir);
  std::vector<std::string> lines;
  for (std::string l; std::getline(log, l);) {
    if (l.find("relay write failed") != std::string::npos) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), static_cast<size_t>(std::bit_width(failed)));
  EXPECT_NE(lines.back().find(fmt::format("({} so far)", std::bit_floor(failed))), std::string::npos) << lines.back();
}

TEST_F(RelayLinkTest, AnOfflineNoticeForAPeerStillAwaitedCancelsTheWait) {
  ScriptedRelay relay({LoginReply("rel://scripted.test:80")});
  net.Listen("rel://scripted.test", [&](std::unique_ptr<FrameConn> c) { relay.Accept(std::move(c)); });
  auto c = Client::New("rel://scripted.test", tokens, "key-a", Opts());
  ASSERT_TRUE(c->Connect(Context::Background()));
  Result<std::unique_ptr<Conn>> conn = Fail("not run");
  std::thread t([&] { conn = c->OpenConn(Context::Background(), "key-b"); });
  ASSERT_TRUE(relay.Last().ReadFor());  // the login
  ASSERT_TRUE(relay.Last().ReadFor());  // the watch
  std::vector<uint8_t> offline = {1, 11};
  const auto idB = rw::HashID("key-b");
  offline.insert(offline.end(), idB.bytes.begin(), idB.bytes.end());
  ASSERT_TRUE(relay.Last().Write(offline));
  t.join();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), ErrWaitCancelled)) << conn.error().Message();
  auto unwatch = relay.Last().ReadFor();
  ASSERT_TRUE(unwatch);
  auto want = offline;
  want[1] = uint8_t(rw::MsgType::PresenceUnwatch);
  EXPECT_EQ(*unwatch, want);
}

// Over the real transports, a relayed payload reaches its receiver
// (WireGuard's relayed ring, in the agent) on the one loop every relay
// connection of the process shares, QUIC or WebSocket, with no reader
// thread in between. The end of the transport reaches the link the same way.
TEST_F(RelayLinkTest, PayloadsReachTheReceiverOnTheSharedRelayLoop) {
  auto authority = tlsca::Authority::New();
  ASSERT_TRUE(authority) << authority.error().Message();
  auto cert = (*authority)->Issue({}, {"127.0.0.1"});
  ASSERT_TRUE(cert) << cert.error().Message();
  tlsca::ScopedTrust trust((*authority)->CertPEM());
  const auto accept = [this](std::unique_ptr<FrameConn> c) { srv->Accept(std::move(c)); };

  const std::string loop = "vl-relay-io";
  struct Case {
    std::string transport;
    std::function<Result<std::string>()> listen;  // the relay URL
    DialFunc dial;
  };
  std::unique_ptr<relayserver::WsListener> ws;
  std::unique_ptr<relayserver::QuicListener> quic;
  const Case cases[] = {
      {"WebSocket",
       [&]() -> Result<std::string> {
         auto l = relayserver::ListenWebSocket("127.0.0.1:0", nullptr, accept);
         if (!l) return Fail(l.error());
         ws = std::move(*l);
         return fmt::format("rel://127.0.0.1:{}", ws->Port());
       },
       [](const Context& ctx, const std::string& u) { return transport::WSDialer().Dial(ctx, u); }},
      {"QUIC",
       [&]() -> Result<std::string> {
         auto l = relayserver::ListenQuic("127.0.0.1:0", relayserver::TlsIdentity{cert->certPEM, cert->keyPEM}, accept);
         if (!l) return Fail(l.error());
         quic = std::move(*l);
         return fmt::format("rels://127.0.0.1:{}", quic->Port());
       },
       [](const Context& ctx, const std::string& u) { return transport::QUICDialer().Dial(ctx, u); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.transport);
    auto url = tc.listen();
    ASSERT_TRUE(url) << url.error().Message();
    auto o = Opts();
    o.dial = tc.dial;
    std::vector<std::shared_ptr<Client>> links;
    for (const char* key : {"key-a", "key-b", "key-c"}) {
      links.push_back(Client::New(*url, tokens, key, o));
      auto r = links.back()->Connect(Context::Background());
      ASSERT_TRUE(r) << r.error().Message();
    }
    const auto names = ProcessThreadNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), loop), 1) << "one loop for every link, of either transport";

    auto [ca, cb] = Pair(*links[0], *links[1]);
    ASSERT_TRUE(ca && cb);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> got;  // payload, thread
    cb->SetReceiver(
        [&](std::span<const uint8_t> p) {
          char name[16] = {};
          pthread_getname_np(pthread_self(), name, sizeof name);
          std::lock_guard l(mu);
          got.emplace_back(std::string(p.begin(), p.end()), name);
          cv.notify_all();
        },
        [] {});
    for (const char* text : {"one", "two"}) ASSERT_TRUE(WriteString(*ca, text));
    {
      std::unique_lock l(mu);
      ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return got.size() == 2; }));
    }
    EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"one", loop}));
    EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"two", loop}));

    // The relay drops a device: its link hears it and goes down.
    GoneLog gone;
    links[2]->SetOnDisconnectListener(gone.Listener());
    ASSERT_TRUE(srv->DropDevice(rw::HashID("key-c")));
    ASSERT_TRUE(gone.Await(1, 30s));
    EXPECT_FALSE(links[2]->Ready());

    ca.reset();
    cb.reset();
    for (auto& l : links) ASSERT_TRUE(l->Close());
  }
  ws->Stop();
  quic->Stop();
}

// Connects waiting on a relay hold no thread: a relay that takes TCP
// connections (the kernel completes them) but never answers the WebSocket
// upgrade leaves every connect pending in the handshake on the shared
// relay loop, and more of them add no thread. The limits run on a clock
// that never moves, so only the contexts end them, each at once.
TEST_F(RelayLinkTest, PendingConnectsHoldNoThreadAndEndWithTheirContext) {
  Fd lis(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(lis.Valid());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lis.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lis.Get(), 64), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(lis.Get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string url = fmt::format("rel://127.0.0.1:{}", ntohs(sa.sin_port));

  FakeClock clock;
  auto o = Opts();
  o.clock = &clock;
  auto ws = std::make_shared<transport::WSDialer>();
  o.dialAsync = [ws, &clock](const Context& ctx, const std::string& u, Executor& ex,
                             std::function<void(std::unique_ptr<FrameConn>)> onConn,
                             std::function<void(Result<void>)> onEnd) {
    transport::RaceDial(u, {ws.get()}, transport::RaceTimings{}, clock)
        .DialEach(ctx, ex, std::move(onConn), std::move(onEnd));
  };

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Result<void>> ended;
  std::vector<std::shared_ptr<Client>> links;
  std::vector<CancelFunc> cancels;
  std::vector<Fd> accepted;
  // Starts one connect and waits until the relay has its upgrade request.
  const auto startOne = [&] {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancels.push_back(cancel);
    links.push_back(Client::New(url, tokens, "key-a", o));
    links.back()->ConnectAsync(ctx, WorkerPool::Shared(), [&](Result<void> r) {
      std::lock_guard l(mu);
      ended.push_back(r);
      cv.notify_all();
    });
    pollfd p{lis.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "the dial reached the relay";
    Fd c(::accept4(lis.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(c.Valid());
    pollfd q{c.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&q, 1, 30000), 1) << "the upgrade request came";
    char buf[512];
    ASSERT_GT(::read(c.Get(), buf, sizeof buf), 0);
    accepted.push_back(std::move(c));
  };
  // Threads of ours, without the pools' (the blocking pool's idle threads
  // linger a while after the TCP connects it made).
  const auto threads = [] { return ThreadNamesBesidesThePools().size(); };

  startOne();
  const auto withOne = threads();
  constexpr size_t kPending = 8;
  for (size_t i = 1; i < kPending; ++i) startOne();
  const auto names = ProcessThreadNames();
  EXPECT_EQ(threads(), withOne) << "no thread per pending connect";
  EXPECT_EQ(std::count(names.begin(), names.end(), "vl-relay-io"), 1) << "one loop for every relay connection";
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(ended.empty()) << "nothing ends while the relay stays silent";
  }

  for (auto& cancel : cancels) cancel();
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return ended.size() == kPending; }));
    for (const auto& r : ended) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Message();
    }
  }
  for (auto& l : links) EXPECT_FALSE(l->Ready());
  // The relay sees each connection closed.
  for (auto& c : accepted) {
    pollfd q{c.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&q, 1, 30000), 1);
    char buf[64];
    EXPECT_EQ(::read(c.Get(), buf, sizeof buf), 0);
  }
}

// A dial hands over its transports as they come up: the login goes out over
// the first, and over the next only when that one fails; once a login
// succeeds the dial is cancelled and a spare transport is closed without
// having carried a login.
TEST_F(RelayLinkTest, TheLoginTakesTheFirstTransportThatLogsInAndClosesTheOther) {
  struct Case {
    std::string name;
    std::vector<uint8_t> replyA, replyB;  // what each relay end answers
    std::string want;                     // the instance address, or the error
    bool loginOverB;
  };
  const Case cases[] = {
      {"the first up logs in", LoginReply("rel://a.test:80"), LoginReply("rel://b.test:80"), "rel://a.test:80", false},
      {"the first up fails, the next logs in", {1, 5}, LoginReply("rel://b.test:80"), "rel://b.test:80", true},
      {"both fail", {1, 5}, {1, 4}, "relay reply is not a login answer", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [nearA, farA] = testing::MemPipe("a", "relay-a");
    auto [nearB, farB] = testing::MemPipe("b", "relay-b");
    ASSERT_TRUE(farA->Write(tc.replyA));
    ASSERT_TRUE(farB->Write(tc.replyB));
    std::optional<Context> dialCtx;
    auto o = Opts();
    o.timings.loginReply = 30s;
    std::shared_ptr<FrameConn> a(std::move(nearA)), b(std::move(nearB));
    o.dialAsync = [&, a, b](const Context& ctx, const std::string&, Executor& ex,
                            std::function<void(std::unique_ptr<FrameConn>)> onConn,
                            std::function<void(Result<void>)> onEnd) mutable {
      dialCtx = ctx;
      // Hands over both ends as the race would: owned by the link from now.
      auto own = [](std::shared_ptr<FrameConn>& c) { return std::unique_ptr<FrameConn>(std::make_unique<Forwarding>(c)); };
      ex.Post([onConn, onEnd, ca = std::make_shared<std::unique_ptr<FrameConn>>(own(a)),
               cb = std::make_shared<std::unique_ptr<FrameConn>>(own(b))] {
        onConn(std::move(*ca));
        onConn(std::move(*cb));
        onEnd({});
      });
    };
    auto c = Client::New("rel://race.test", tokens, "key-a", o);
    auto r = c->Connect(Context::Background());
    if (tc.want.starts_with("rel://")) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(c->ServerInstanceURL().value_or(""), tc.want);
      ASSERT_TRUE(dialCtx);
      EXPECT_TRUE(dialCtx->Done()) << "the dial is cancelled once a login succeeded";
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), tc.want);
    }
    auto loginA = farA->ReadFor();
    ASSERT_TRUE(loginA) << "the first transport up carries the first login";
    EXPECT_EQ((*loginA)[1], uint8_t(rw::MsgType::Login));
    if (tc.loginOverB) {
      auto loginB = farB->ReadFor();
      ASSERT_TRUE(loginB) << loginB.error().Message();
      EXPECT_EQ((*loginB)[1], uint8_t(rw::MsgType::Login));
    }
    // The transport that lost is closed (without a login when it never had
    // its turn), and both after a failure.
    MemConn& loser = tc.want == "rel://a.test:80" ? *farB : *farA;
    EXPECT_TRUE(Eventually([&] {
      auto f = loser.ReadFor(10ms);
      return !f && f.error().Message() == "use of closed network connection";
    }));
    if (r) {
      ASSERT_TRUE(c->Close());
    }
  }
}

}  // namespace
}  // namespace vl::relaylink
