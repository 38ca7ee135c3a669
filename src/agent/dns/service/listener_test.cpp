// The socket listener on loopback: where it listens, and how big its UDP
// replies may be.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>

#include "agent/dns/service/service.h"

namespace vl::dns::service {
namespace {

// Answers with `records` A records of 4 bytes each.
class BigHandler final : public chain::Handler {
 public:
  explicit BigHandler(int records) : records_(records) {}
  void ServeDNS(const std::shared_ptr<chain::ResponseWriter>& w, const msg::Message& q) override {
    msg::Message r = msg::ReplyTo(q);
    // The reply carries EDNS only when the query did, since a client that sent none need not
    // understand it.
    if (q.GetEdns()) {
      msg::Edns e;
      e.UDPSize = 1232;
      r.SetEdns(e);
    }
    // With its name compressed to a 2-byte pointer a record takes 2 + 2 + 2 + 4 + 2 + 4 = 16
    // bytes, so 100 of them make 1600 bytes on top of the header and question.
    for (int i = 0; i < records_; ++i)
      r.Answer.push_back({q.Question[0].Name, msg::TypeA, msg::ClassINET, 60, {192, 0, 2, static_cast<uint8_t>(i)}});
    EXPECT_TRUE(w->WriteMsg(r));
  }

 private:
  int records_;
};

// A free port on 127.0.0.1 for both UDP and TCP.
uint16_t freePort() {
  // A port the kernel picks for UDP may be in use for TCP, so the loop tries fresh ones until a
  // single number binds for both.
  for (;;) {
    Fd u(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(u.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The bind above left the port at 0 for the kernel to choose; getsockname writes the choice
    // back into `a`, which the TCP bind then reuses.
    socklen_t len = sizeof a;
    ::getsockname(u.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    Fd t(::socket(AF_INET, SOCK_STREAM, 0));
    if (::bind(t.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return ntohs(a.sin_port);
  }
}

Fd bound(int type, uint16_t port) {
  Fd fd(::socket(AF_INET, type, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (type == SOCK_STREAM) ::listen(fd.Get(), 1);
  return fd;
}

// Without a value the query has no EDNS at all, which is a different case from a small advertised
// size. The id 42 is what the server failure test looks for in its reply.
msg::Message query(std::optional<uint16_t> edns) {
  msg::Message q = msg::NewQuery("big.example.", msg::TypeA, 42);
  if (edns) {
    msg::Edns e;
    e.UDPSize = *edns;
    q.SetEdns(e);
  }
  return q;
}

// The reply's size on the wire and the message, over UDP.
std::pair<size_t, msg::Message> askUDP(uint16_t port, const msg::Message& q) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto wire = msg::Pack(q);
  EXPECT_GT(::sendto(fd.Get(), wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // The wait is bounded to ten seconds, so a missing reply fails the test instead of hanging it.
  pollfd p{fd.Get(), POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) {
    ADD_FAILURE() << "no UDP reply";
    return {};
  }
  // No UDP payload is larger than this, so recv cannot cut the datagram and `n` is its true size.
  std::vector<uint8_t> buf(65535);
  const ssize_t n = ::recv(fd.Get(), buf.data(), buf.size(), 0);
  auto m = msg::Unpack(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
  EXPECT_TRUE(m);
  return {static_cast<size_t>(n), m ? *m : msg::Message{}};
}

msg::Message askTCP(uint16_t port, const msg::Message& q) {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  auto wire = msg::Pack(q);
  // DNS over TCP puts a two-byte big-endian length before each message: a 29-byte query is
  // preceded by 0 and 29.
  std::vector<uint8_t> framed{static_cast<uint8_t>(wire->size() >> 8), static_cast<uint8_t>(wire->size())};
  framed.insert(framed.end(), wire->begin(), wire->end());
  EXPECT_EQ(::send(fd.Get(), framed.data(), framed.size(), 0), static_cast<ssize_t>(framed.size()));
  std::vector<uint8_t> in;
  uint8_t buf[4096];
  // TCP may deliver the reply in pieces, so reading goes on until the prefix and the length it
  // announces are in. For prefix bytes 6 and 93 the message is 6 * 256 + 93 = 1629 bytes, and the
  // loop ends at 1631. The first test keeps in[0] and in[1] from being read too early.
  while (in.size() < 2 || in.size() < 2u + (size_t{in[0]} << 8 | in[1])) {
    pollfd p{fd.Get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;
    const ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    in.insert(in.end(), buf, buf + n);
  }
  if (in.size() < 2) {
    ADD_FAILURE() << "no TCP reply";
    return {};
  }
  auto m = msg::Unpack(std::span<const uint8_t>(in.data() + 2, in.size() - 2));
  EXPECT_TRUE(m);
  return m ? *m : msg::Message{};
}

ServiceViaListener::Config loopbackOn(std::vector<uint16_t> ports) {
  ServiceViaListener::Config c;
  c.ports = std::move(ports);
  c.fallbackIPs = {IPAddr::V4(127, 0, 0, 1)};
  return c;
}

TEST(SocketListener, TakesTheFallbackPortWhenTheFirstIsTakenEverywhere) {
  const uint16_t first = freePort(), second = freePort();
  // Holding the UDP side is enough to make the listener pass over the first port.
  Fd taken = bound(SOCK_DGRAM, first);
  ServiceViaListener::Config c = loopbackOn({first, second});
  c.tunnelIP = IPAddr::V4(192, 0, 2, 1);  // not an address of this host: does not bind
  ServiceViaListener svc(c);
  svc.RegisterMux(".", std::make_shared<BigHandler>(1));
  ASSERT_TRUE(svc.Listen());
  // A second Listen on a running service succeeds and changes nothing, as the address and port
  // checks below confirm.
  ASSERT_TRUE(svc.Listen());
  EXPECT_EQ(svc.RuntimeIP(), IPAddr::V4(127, 0, 0, 1));
  EXPECT_EQ(svc.RuntimePort(), second);
  EXPECT_EQ(askUDP(second, query(std::nullopt)).second.Answer.size(), 1u);

  // Nothing binds anywhere: an error, and the service is not listening.
  svc.Stop();
  // Stop has released the second port, so the test can take it; `taken` still holds the first,
  // which leaves no candidate.
  Fd alsoTaken = bound(SOCK_DGRAM, second);
  auto r = svc.Listen();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "resolve listen address: no free address and port for the DNS listener");
}

TEST(SocketListener, UDPRepliesAreCutToWhatTheClientTakesWhileTCPCanCarryThemWhole) {
  const uint16_t port = freePort();
  ServiceViaListener svc(loopbackOn({port}));
  svc.RegisterMux(".", std::make_shared<BigHandler>(100));  // about 1.6 KB
  ASSERT_TRUE(svc.Listen());
  ASSERT_TRUE(svc.TCPRunning());
  // No EDNS means 512 bytes, 1232 is taken as given, and 300 is raised to the 512 minimum.
  struct Case {
    std::optional<uint16_t> edns;
    size_t limit;
  } cases[] = {{std::nullopt, 512}, {1232, 1232}, {300, 512}};
  for (const auto& c : cases) {
    auto [size, reply] = askUDP(port, query(c.edns));
    EXPECT_LE(size, c.limit);
    // Records are 16 bytes, so little room is left over. Without EDNS, 12 bytes of header, 17 of
    // question and 30 records make 509 of 512; one more would make 525.
    EXPECT_GT(size, c.limit - 32) << "whole records up to the limit";
    // The truncated flag is what tells a client to ask again over TCP.
    EXPECT_TRUE(reply.Hdr.Truncated);
    EXPECT_LT(reply.Answer.size(), 100u);
  }
  msg::Message whole = askTCP(port, query(std::nullopt));
  EXPECT_EQ(whole.Answer.size(), 100u);
  EXPECT_FALSE(whole.Hdr.Truncated);
  // The port must be released before the test can occupy its TCP side.
  svc.Stop();

  // Without the TCP companion UDP replies go out whole.
  Fd tcpTaken = bound(SOCK_STREAM, port);
  // TCP cannot bind now, yet Listen must still succeed on UDP alone.
  ServiceViaListener udpOnly(loopbackOn({port}));
  udpOnly.RegisterMux(".", std::make_shared<BigHandler>(100));
  ASSERT_TRUE(udpOnly.Listen());
  EXPECT_FALSE(udpOnly.TCPRunning());
  auto [size, reply] = askUDP(port, query(std::nullopt));
  EXPECT_GT(size, 1500u);
  EXPECT_EQ(reply.Answer.size(), 100u);
}

// A TCP connection to 127.0.0.1:port.
Fd connectTCP(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return fd;
}

// Whether the listener closed the connection (EOF or reset), waiting for it.
bool closedByPeer(const Fd& fd) {
  pollfd p{fd.Get(), POLLIN, 0};
  if (::poll(&p, 1, 60000) != 1) return false;
  uint8_t b;
  // Both EOF (0) and a reset (-1) count as closed; a byte of data would mean the connection is
  // still in use.
  return ::recv(fd.Get(), &b, 1, 0) <= 0;
}

TEST(SocketListener, IdleTCPConnectionsAreClosedAndMakeRoomForNewOnes) {
  const uint16_t port = freePort();
  // Declared before the service, which holds a pointer to it, so it is destroyed after the
  // service.
  FakeClock clock;
  Options o;
  o.clock = &clock;
  ServiceViaListener svc(loopbackOn({port}), o);
  svc.RegisterMux(".", std::make_shared<BigHandler>(1));
  ASSERT_TRUE(svc.Listen());

  // Every connection taken by clients that send nothing: a new one is still
  // served, in the place of an idle one.
  std::vector<Fd> idle;
  for (int i = 0; i < 128; ++i) idle.push_back(connectTCP(port));
  EXPECT_EQ(askTCP(port, query(std::nullopt)).Answer.size(), 1u);

  // The idle limit on the listener's clock closes the rest.
  ASSERT_TRUE(clock.AwaitPending(127));
  // Ten seconds is the default Options::tcpIdle, which this test leaves unchanged.
  clock.Advance(std::chrono::seconds(10));
  // All 128 are checked, so the one that made room is covered too.
  for (size_t i = 0; i < idle.size(); ++i) EXPECT_TRUE(closedByPeer(idle[i])) << i;
  svc.Stop();
}

// Holds every query: its answer never comes.
class Silent final : public chain::Handler {
 public:
  void ServeDNS(const std::shared_ptr<chain::ResponseWriter>&, const msg::Message&) override {}
};

// Keeps what is posted to it without running it, and tells when it got some.
class HoldingExecutor final : public Executor {
 public:
  void Post(std::function<void()> fn) override {
    std::lock_guard l(mu_);
    held_.push_back(std::move(fn));
    cv_.notify_all();
  }
  bool AwaitPosted(size_t n) {
    std::unique_lock l(mu_);
    // The predicate is tested before waiting, so a post that came earlier is not missed; false
    // means 60 seconds passed without `n` posts.
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return held_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> held_;
};

TEST(SocketListener, ATCPQueryOverTheBoundIsAnsweredServerFailure) {
  const uint16_t port = freePort();
  HoldingExecutor exec;  // runs nothing: the first query keeps its slot
  Options o;
  o.executor = &exec;
  o.maxInFlight = 1;
  ServiceViaListener svc(loopbackOn({port}), o);
  svc.RegisterMux(".", std::make_shared<Silent>());
  ASSERT_TRUE(svc.Listen());
  Fd first = connectTCP(port);
  auto wire = msg::Pack(query(std::nullopt));
  std::vector<uint8_t> framed{static_cast<uint8_t>(wire->size() >> 8), static_cast<uint8_t>(wire->size())};
  framed.insert(framed.end(), wire->begin(), wire->end());
  ASSERT_EQ(::send(first.Get(), framed.data(), framed.size(), 0), static_cast<ssize_t>(framed.size()));
  // Only once the first query is posted does it surely hold the single slot; sent sooner, the
  // second might take it instead.
  ASSERT_TRUE(exec.AwaitPosted(1));
  // The executor still runs nothing, so this answer cannot have come through it.
  msg::Message second = askTCP(port, query(std::nullopt));
  EXPECT_EQ(second.Hdr.Rcode, msg::RcodeServerFailure);
  EXPECT_EQ(second.Hdr.Id, 42);
  // A refused TCP query counts as dropped although its client got an answer.
  EXPECT_EQ(svc.Stats().dropped, 1u);
  svc.Stop();
}

}  // namespace
}  // namespace vl::dns::service
