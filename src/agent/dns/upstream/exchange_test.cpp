// Exchanges and the upstream handler against a real dnsmasq on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "agent/dns/chain/testing/recording_writer.h"
#include "agent/dns/upstream/upstream.h"
#include "platform/core/byteorder.h"
#include "platform/core/fd.h"
#include "testing/dnsmasq/dnsmasq.h"

namespace vl::dns::upstream {
namespace {

using namespace std::chrono_literals;

// 8 strings of 200 bytes: far more than a 512-byte UDP reply holds. Filled
// in place: g++ 12 at -O2 misreads moving a string in as an overflow.
std::vector<std::string> bigTxt() {
  std::vector<std::string> out(8);
  for (size_t i = 0; i < out.size(); ++i) out[i].assign(200, static_cast<char>('a' + i));
  return out;
}

class Exchanges : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = dnsmasq::Server::Start({.addresses = {{"corp.test", "192.0.2.7"}, {"nx.test", ""}},
                                     .txtRecords = {{"big.corp.test", bigTxt()}}});
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  ExchangeResult exchange(const msg::Message& q, const std::string& to, const Context& ctx = Context::Background()) {
    std::promise<ExchangeResult> p;
    auto f = p.get_future();
    ExchangePool::Shared().ExchangeWithFallback(ctx, ClientSettings{}, q, to,
                                                [&](ExchangeResult r) { p.set_value(std::move(r)); });
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }

  static dnsmasq::Server* server;
};
dnsmasq::Server* Exchanges::server = nullptr;

TEST_F(Exchanges, AnswersOverUdpAndLargeOnesOverTcp) {
  auto r = exchange(msg::NewQuery("db.corp.test.", msg::TypeA, 100), server->Address());
  ASSERT_FALSE(r.err) << r.err->Message();
  ASSERT_TRUE(r.reply);
  EXPECT_EQ(r.reply->Hdr.Id, 100);
  ASSERT_EQ(r.reply->Answer.size(), 1u);
  EXPECT_EQ(r.reply->Answer[0].Data, (std::vector<uint8_t>{192, 0, 2, 7}));

  // The UDP reply comes back truncated; the TCP one has the whole record.
  auto big = exchange(msg::NewQuery("big.corp.test.", msg::TypeTXT, 101), server->Address());
  ASSERT_FALSE(big.err) << big.err->Message();
  ASSERT_TRUE(big.reply);
  EXPECT_FALSE(big.reply->Hdr.Truncated);
  ASSERT_EQ(big.reply->Answer.size(), 1u);
  EXPECT_EQ(big.reply->Answer[0].Data.size(), 8u * 201u);

  // What dnsmasq wrote reads back the same once we write it again.
  for (const auto& m : {*r.reply, *big.reply}) {
    auto wire = msg::Pack(m);
    ASSERT_TRUE(wire);
    auto again = msg::Unpack(*wire);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, m);
  }
}

TEST_F(Exchanges, FailuresAreReportedWithTheirTransport) {
  // Nothing listens: refused at once, over UDP.
  Fd closed(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closed.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  ::getsockname(closed.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string silent = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));

  // A silent server: our own limit ends the exchange as a time-out; a context
  // deadline ends it with the context's error.
  FakeClock clock;
  ExchangePool pool(clock);
  {
    std::promise<ExchangeResult> p;
    auto f = p.get_future();
    ClientSettings s;
    s.Timeout = 2s;
    pool.Exchange(Context::Background(), s, msg::NewQuery("x.test.", msg::TypeA, 1), silent,
             [&](ExchangeResult r) { p.set_value(std::move(r)); });
    clock.Advance(2s);
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(IsTimeout(*r.err)) << r.err->Message();
  }
  {
    auto c = Context::WithTimeout(Context::Background(), clock, 15s);
    std::promise<ExchangeResult> p;
    auto f = p.get_future();
    pool.ExchangeWithFallback(c.ctx, {}, msg::NewQuery("x.test.", msg::TypeA, 2), silent,
                              [&](ExchangeResult r) { p.set_value(std::move(r)); });
    clock.Advance(15s);
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(Is(*r.err, ErrDeadlineExceeded));
    EXPECT_TRUE(r.err->Message().starts_with("udp exchange: ")) << r.err->Message();
  }
  closed.Reset();
  auto refused = exchange(msg::NewQuery("x.test.", msg::TypeA, 3), silent);
  ASSERT_TRUE(refused.err);
  EXPECT_FALSE(IsTimeout(*refused.err));
  EXPECT_TRUE(refused.err->Message().starts_with("udp exchange: ")) << refused.err->Message();
}

TEST_F(Exchanges, MalformedUdpReplyIsAskedAgainOverTcp) {
  // A server that answers every UDP query with the right id and garbage;
  // nothing listens on TCP there, so the TCP try is what fails.
  Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(udp.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  ::getsockname(udp.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
  std::thread answerer([&] {
    uint8_t buf[512];
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    const ssize_t n = ::recvfrom(udp.Get(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 2) return;
    const uint8_t reply[] = {buf[0], buf[1], 0x81, 0x80, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
    ::sendto(udp.Get(), reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&from), fl);
  });
  auto r = exchange(msg::NewQuery("x.test.", msg::TypeA, 4), fmt::format("127.0.0.1:{}", ntohs(sa.sin_port)));
  answerer.join();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Message().starts_with("tcp exchange: ")) << r.err->Message();
}

TEST_F(Exchanges, GroupTurnsOffWhenItsServerGoesSilentAndBackOnWhenItAnswers) {
  auto own = dnsmasq::Server::Start({.addresses = {{"corp.test", "192.0.2.8"}, {"nx.test", ""}}, .txtRecords = {}});
  ASSERT_TRUE(own) << own.error().Message();
  // The handler's limits and those of its exchanges run on a fake clock: a
  // silent server's queries end when the test advances it.
  FakeClock clock;
  ExchangePool pool(clock);
  std::mutex mu;
  std::condition_variable cv;
  int off = 0, on = 0;
  ResolverDeps d;
  d.clock = &clock;
  d.client = std::make_shared<DefaultExchangeClient>(pool);
  auto serverCtx = Context::WithCancel(Context::Background());
  auto r = UpstreamResolver::New(serverCtx.ctx, nullptr, "corp.test.", d);
  r->AddUpstream((*own)->Address());
  r->SetDeactivate([&](const std::optional<Error>&) {
    std::lock_guard l(mu);
    ++off;
    cv.notify_all();
  });
  r->SetReactivate([&] {
    std::lock_guard l(mu);
    ++on;
    cv.notify_all();
  });
  // Asks and waits until the handler is done with the query (it lets go of
  // the writer after its counters are updated).
  auto ask = [&](std::string name, Duration advance = Duration{0}) {
    std::promise<void> gone;
    auto ended = gone.get_future();
    auto w = std::make_shared<chain::testing::RecordingWriter>();
    w->OnDestroyed([&] { gone.set_value(); });
    r->ServeDNS(w, msg::NewQuery(name, msg::TypeA, 9));
    if (advance > Duration{0}) clock.Advance(advance);
    EXPECT_TRUE(w->AwaitReplies(1)) << name;
    auto replies = w->Replies();
    w.reset();
    EXPECT_EQ(ended.wait_for(30s), std::future_status::ready) << name;
    return replies.empty() ? msg::Message{} : replies[0];
  };
  EXPECT_EQ(ask("db.corp.test.").Answer.size(), 1u);
  EXPECT_EQ(ask("x.nx.test.").Hdr.Rcode, msg::RcodeNameError);  // passed through

  (*own)->Pause();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ask("db.corp.test.", 15s).Hdr.Rcode, msg::RcodeServerFailure);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return off == 1; }));
    EXPECT_EQ(on, 0);
  }
  EXPECT_TRUE(r->Disabled());

  // The group stays off for the back-off's first wait (500 ms, +-50%); the
  // probe then made finds the server running again, and the group comes back.
  (*own)->Resume();
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(750ms);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return on == 1; }));
  }
  // The group is marked on right after the callback: serving works again.
  EXPECT_EQ(ask("db.corp.test.").Answer.size(), 1u);
  r->Stop();
}

// A name server the test scripts: one UDP socket, or a TCP listener, on
// loopback.
class ScriptedServer {
 public:
  explicit ScriptedServer(int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd_.Get(), 8), 0);
    }
    timeval tv{30, 0};  // a test that goes wrong fails instead of hanging
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  std::string Address() const { return fmt::format("127.0.0.1:{}", port_); }
  int Get() const { return fd_.Get(); }

  // UDP: the next query and where it came from.
  msg::Message Receive(sockaddr_in& from) {
    uint8_t buf[512];
    socklen_t fl = sizeof(from);
    const ssize_t n = ::recvfrom(fd_.Get(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    EXPECT_GT(n, 0);
    auto m = msg::Unpack(std::span<const uint8_t>(buf, n > 0 ? static_cast<size_t>(n) : 0));
    EXPECT_TRUE(m);
    return m ? *m : msg::Message{};
  }
  void SendTo(int fd, const msg::Message& m, const sockaddr_in& to) {
    auto wire = msg::Pack(m);
    ASSERT_TRUE(wire);
    ::sendto(fd, wire->data(), wire->size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }

  // TCP: an accepted connection, and its framed messages.
  Fd Accept() {
    Fd c(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(c);
    timeval tv{30, 0};
    ::setsockopt(c.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return c;
  }
  static msg::Message ReadFrame(int fd) {
    uint8_t len[2];
    if (::recv(fd, len, 2, MSG_WAITALL) != 2) return {};
    std::vector<uint8_t> b(LoadBE16(len));
    if (::recv(fd, b.data(), b.size(), MSG_WAITALL) != static_cast<ssize_t>(b.size())) return {};
    auto m = msg::Unpack(b);
    EXPECT_TRUE(m);
    return m ? *m : msg::Message{};
  }
  static void WriteFrame(int fd, const msg::Message& m) {
    auto wire = msg::Pack(m);
    ASSERT_TRUE(wire);
    std::vector<uint8_t> f(2);
    StoreBE16(f.data(), static_cast<uint16_t>(wire->size()));
    f.insert(f.end(), wire->begin(), wire->end());
    ASSERT_EQ(::send(fd, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
  }

 private:
  Fd fd_;
  uint16_t port_ = 0;
};

// The reply to `q` with one A record whose last byte is `tag`.
msg::Message answer(const msg::Message& q, uint8_t tag) {
  msg::Message r = msg::ReplyTo(q);
  r.Answer.push_back({q.Question.front().Name, msg::TypeA, msg::ClassINET, 60, {192, 0, 2, tag}});
  return r;
}

struct Outcome {
  std::promise<ExchangeResult> p;
  std::future<ExchangeResult> f = p.get_future();
  ExchangeDone Done() {
    return [this](ExchangeResult r) { p.set_value(std::move(r)); };
  }
  ExchangeResult Get() {
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }
  bool Ready() { return f.wait_for(0s) == std::future_status::ready; }
};

uint8_t tagOf(const ExchangeResult& r) {
  if (r.err || !r.reply || r.reply->Answer.empty()) return 0;
  return r.reply->Answer.front().Data.back();
}

TEST(ExchangePool, UdpReplyCountsOnlyWithItsIdAndQuestion) {
  ScriptedServer srv(SOCK_DGRAM);
  FakeClock clock;
  ExchangePool pool(clock);
  ClientSettings s;
  s.Timeout = 5s;

  // Two callers that chose the same id each get their own answer, under it.
  Outcome a, b;
  pool.Exchange(Context::Background(), s, msg::NewQuery("a.test.", msg::TypeA, 7), srv.Address(), a.Done());
  pool.Exchange(Context::Background(), s, msg::NewQuery("b.test.", msg::TypeA, 7), srv.Address(), b.Done());
  sockaddr_in from{};
  msg::Message qa = srv.Receive(from), qb = srv.Receive(from);
  if (qa.Question.front().Name != "a.test.") std::swap(qa, qb);

  Fd stranger(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  msg::Message wrongId = answer(qa, 1);
  wrongId.Hdr.Id = static_cast<uint16_t>(qa.Hdr.Id ^ qb.Hdr.Id ^ 0x5a5a);
  msg::Message otherQuestion = answer(msg::NewQuery("evil.test.", msg::TypeA, qa.Hdr.Id), 2);
  msg::Message otherType = answer(msg::NewQuery("a.test.", msg::TypeAAAA, qa.Hdr.Id), 3);
  // Dropped: an id nobody waits for, an answer to another question or type,
  // the right answer from another port.
  for (const auto& m : {wrongId, otherQuestion, otherType}) srv.SendTo(srv.Get(), m, from);
  srv.SendTo(stranger.Get(), answer(qa, 4), from);
  // The name's case does not matter.
  msg::Message upper = answer(qa, 5);
  upper.Question.front().Name = "A.TEST.";
  srv.SendTo(srv.Get(), upper, from);
  srv.SendTo(srv.Get(), answer(qb, 6), from);

  auto ra = a.Get(), rb = b.Get();
  ASSERT_FALSE(ra.err) << ra.err->Message();
  ASSERT_FALSE(rb.err) << rb.err->Message();
  EXPECT_EQ(ra.reply->Hdr.Id, 7);
  EXPECT_EQ(rb.reply->Hdr.Id, 7);
  EXPECT_EQ(tagOf(ra), 5);
  EXPECT_EQ(tagOf(rb), 6);

  // A reply that comes after its exchange timed out is dropped: the next
  // exchange on the socket takes only its own.
  Outcome late;
  pool.Exchange(Context::Background(), s, msg::NewQuery("late.test.", msg::TypeA, 8), srv.Address(), late.Done());
  msg::Message ql = srv.Receive(from);
  clock.Advance(5s);
  auto rl = late.Get();
  ASSERT_TRUE(rl.err);
  EXPECT_TRUE(IsTimeout(*rl.err));
  Outcome next;
  pool.Exchange(Context::Background(), s, msg::NewQuery("late.test.", msg::TypeA, 9), srv.Address(), next.Done());
  msg::Message qn = srv.Receive(from);
  EXPECT_NE(qn.Hdr.Id, ql.Hdr.Id);
  srv.SendTo(srv.Get(), answer(ql, 7), from);
  srv.SendTo(srv.Get(), answer(qn, 8), from);
  EXPECT_EQ(tagOf(next.Get()), 8);
  EXPECT_EQ(pool.ServerStats(srv.Address()).udpSockets, 1u);
  EXPECT_EQ(pool.InFlight(), 0u);
}

TEST(ExchangePool, BoundsItsSocketsServersAndExchanges) {
  ScriptedServer silent(SOCK_DGRAM), other(SOCK_DGRAM), third(SOCK_DGRAM);
  FakeClock clock;
  ExchangePool pool(clock, {.udpSocketsPerServer = 2, .queriesPerSocket = 2, .maxServers = 2, .maxInFlight = 6});
  auto c = Context::WithCancel(Context::Background());
  std::vector<std::unique_ptr<Outcome>> outs;
  for (int i = 0; i < 8; ++i) {
    outs.push_back(std::make_unique<Outcome>());
    pool.Exchange(c.ctx, {}, msg::NewQuery("x.test.", msg::TypeA, static_cast<uint16_t>(i)), silent.Address(),
                  outs.back()->Done());
  }
  // Two sockets for six exchanges; the last two are over the bound at once.
  EXPECT_EQ(pool.ServerStats(silent.Address()).udpSockets, 2u);
  EXPECT_EQ(pool.InFlight(), 6u);
  for (int i = 6; i < 8; ++i) {
    ASSERT_TRUE(outs[i]->Ready());
    auto r = outs[i]->Get();
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(Is(*r.err, ErrTooManyExchanges));
  }
  // The context ends them all, with its error.
  c.cancel();
  for (int i = 0; i < 6; ++i) {
    auto r = outs[i]->Get();
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(Is(*r.err, ErrCanceled)) << r.err->Message();
  }
  EXPECT_EQ(pool.InFlight(), 0u);

  // A third server makes room by closing the sockets of idle ones.
  for (auto* srv : {&other, &third}) {
    Outcome o;
    ClientSettings s;
    s.Timeout = 1s;
    pool.Exchange(Context::Background(), s, msg::NewQuery("x.test.", msg::TypeA, 1), srv->Address(), o.Done());
    clock.Advance(1s);
    o.Get();
  }
  EXPECT_EQ(pool.ServerStats(silent.Address()).udpSockets, 0u);
  EXPECT_EQ(pool.ServerStats(third.Address()).udpSockets, 1u);
}

TEST(ExchangePool, TcpQueriesArePipelinedOnOneConnectionAndAnsweredInAnyOrder) {
  ScriptedServer srv(SOCK_STREAM);
  ExchangePool pool(SystemClock::Get());
  ClientSettings s;
  s.Net = "tcp";
  s.Timeout = 60s;
  std::vector<std::unique_ptr<Outcome>> outs;
  for (uint8_t i = 0; i < 3; ++i) {
    outs.push_back(std::make_unique<Outcome>());
    pool.Exchange(Context::Background(), s, msg::NewQuery(fmt::format("n{}.test.", i), msg::TypeA, 42), srv.Address(),
                  outs.back()->Done());
  }
  Fd conn = srv.Accept();
  // All three are on the wire before any is answered; answered last first.
  std::vector<msg::Message> qs;
  for (int i = 0; i < 3; ++i) qs.push_back(ScriptedServer::ReadFrame(conn.Get()));
  for (int i = 2; i >= 0; --i) {
    const uint8_t tag = static_cast<uint8_t>(10 + (qs[i].Question.front().Name[1] - '0'));
    ScriptedServer::WriteFrame(conn.Get(), answer(qs[i], tag));
  }
  for (uint8_t i = 0; i < 3; ++i) {
    auto r = outs[i]->Get();
    ASSERT_FALSE(r.err) << r.err->Message();
    EXPECT_EQ(r.reply->Hdr.Id, 42);
    EXPECT_EQ(tagOf(r), 10 + i);
  }
  EXPECT_EQ(pool.ServerStats(srv.Address()).tcpOpened, 1u);

  // The server closes the connection it served without answering the query
  // just sent: the query is asked again on a new connection.
  Outcome again;
  pool.Exchange(Context::Background(), s, msg::NewQuery("again.test.", msg::TypeA, 43), srv.Address(), again.Done());
  (void)ScriptedServer::ReadFrame(conn.Get());
  conn.Reset();
  Fd conn2 = srv.Accept();
  msg::Message q = ScriptedServer::ReadFrame(conn2.Get());
  ASSERT_FALSE(q.Question.empty());
  EXPECT_EQ(q.Question.front().Name, "again.test.");
  ScriptedServer::WriteFrame(conn2.Get(), answer(q, 99));
  auto r = again.Get();
  ASSERT_FALSE(r.err) << r.err->Message();
  EXPECT_EQ(tagOf(r), 99);
  EXPECT_EQ(pool.ServerStats(srv.Address()).tcpOpened, 2u);
}

// A server that answers one query per connection and closes it, while
// callers keep sending on the connection: each close meets senders that
// still write to it. Every exchange ends, answered or failed. (The race
// between a close and a send shows in the ThreadSanitizer build.)
TEST(ExchangePool, TcpConnectionsClosedWhileCallersSendEndEveryExchange) {
  ScriptedServer srv(SOCK_STREAM);
  std::atomic<int> served{0};
  std::thread server([&] {
    for (;;) {
      Fd conn(::accept4(srv.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;  // the listener was shut down
      timeval tv{30, 0};
      ::setsockopt(conn.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      msg::Message q = ScriptedServer::ReadFrame(conn.Get());
      if (!q.Question.empty()) {
        ScriptedServer::WriteFrame(conn.Get(), answer(q, 1));
        served.fetch_add(1);
      }
    }
  });
  {
    ExchangePool pool(SystemClock::Get());
    ClientSettings s;
    s.Net = "tcp";
    s.Timeout = 60s;
    constexpr int kSenders = 3, kEach = 60;
    std::vector<std::unique_ptr<Outcome>> outs(kSenders * kEach);
    for (auto& o : outs) o = std::make_unique<Outcome>();
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          pool.Exchange(Context::Background(), s, msg::NewQuery("c.test.", msg::TypeA, 5), srv.Address(),
                        outs[t * kEach + i]->Done());
          // Paced by the answers, so that sends keep meeting closes.
          if (i % 4 == 3) (void)outs[t * kEach + i]->f.wait_for(30s);
        }
      });
    }
    for (auto& t : senders) t.join();
    // A close with queries unread resets the connection, and the answer
    // written before it may be lost with it: either outcome is fine.
    for (auto& o : outs) {
      auto r = o->Get();
      EXPECT_TRUE(r.err || tagOf(r) == 1);
    }
    EXPECT_EQ(pool.InFlight(), 0u);
  }
  ::shutdown(srv.Get(), SHUT_RDWR);
  server.join();
  EXPECT_GT(served.load(), 1);
}

}  // namespace
}  // namespace vl::dns::upstream
