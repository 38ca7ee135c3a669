// Exchanges and the upstream handler against a real dnsmasq on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "agent/dns/chain/testing/recording_writer.h"
#include "agent/dns/upstream/upstream.h"
#include "platform/core/fd.h"
#include "testing/dnsmasq/dnsmasq.h"

namespace vl::dns::upstream {
namespace {

using namespace std::chrono_literals;

// 8 strings of 200 bytes: far more than a 512-byte UDP reply holds.
std::vector<std::string> bigTxt() {
  std::vector<std::string> out;
  for (int i = 0; i < 8; ++i) out.push_back(std::string(200, static_cast<char>('a' + i)));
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

  ExchangeResult exchange(const msg::Message& q, const std::string& to, const Context& ctx = Context::Background(),
                          Clock& clock = SystemClock::Get()) {
    std::promise<ExchangeResult> p;
    auto f = p.get_future();
    ExchangeWithFallback(ctx, clock, ClientSettings{}, q, to, [&](ExchangeResult r) { p.set_value(std::move(r)); });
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
  {
    std::promise<ExchangeResult> p;
    auto f = p.get_future();
    ClientSettings s;
    s.Timeout = 2s;
    Exchange(Context::Background(), clock, s, msg::NewQuery("x.test.", msg::TypeA, 1), silent,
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
    ExchangeWithFallback(c.ctx, clock, {}, msg::NewQuery("x.test.", msg::TypeA, 2), silent,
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
  // The handler's limits run on a fake clock: a silent server's queries end
  // when the test advances it.
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  int off = 0, on = 0;
  ResolverDeps d;
  d.clock = &clock;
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

}  // namespace
}  // namespace vl::dns::upstream
