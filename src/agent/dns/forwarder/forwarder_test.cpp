/*
 * Exercises the DNS forwarder and its manager over real loopback sockets, with the host resolver,
 * the packet filter and, in one test, the clock replaced by fakes. A test scripts the resolver,
 * starts a forwarder, sends packed queries from a chosen 127/8 address, and checks the reply along
 * with what reached the firewall and the recorder. Lookups run on the fixture's own two-thread
 * pool, so held names occupy a known share of it. Answers are scripted before the forwarder
 * starts, and held names must be released before teardown stops the pool.
 */
#include "agent/dns/forwarder/forwarder.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "agent/dns/msg/msg.h"
#include "agent/peerstatus/peerstatus.h"
#include "agent/pktfilter/rules/testing/fake_firewall.h"
#include "platform/core/fd.h"
#include "platform/directnet/directnet.h"

namespace vl::dns::forwarder {
namespace {

using pktfilter::rules::testing::FakeFirewall;

// Scripted host resolver: answers by (network, name); names in `hold` wait
// until released.
struct FakeResolver {
  // Guards the fields below once lookups run on pool threads. Tests fill answers and hold without
  // it, which works because they do so before the forwarder starts.
  std::mutex mu;
  std::condition_variable cv;
  // Keyed by network and the lower-case name with its trailing dot, so a query for "Example.COM."
  // finds {"ip4", "example.com."}. A missing key means no such host, while an empty vector is a
  // successful lookup without addresses.
  std::map<std::pair<std::string, std::string>, Result<std::vector<IPAddr>>> answers;
  std::vector<std::string> asked;
  std::set<std::string> hold;

  // The returned function captures this object by pointer, so the FakeResolver must outlive the
  // pool threads that call it.
  Resolver Fn() {
    return [this](std::string_view network, std::string_view name) -> Result<std::vector<IPAddr>> {
      std::unique_lock l(mu);
      // Recorded before the wait on hold, so AwaitAsked can see a lookup that is still stuck.
      asked.push_back(std::string(network) + " " + std::string(name));
      cv.notify_all();
      // The wait gives up the mutex, so one held name does not block lookups of other names or the
      // test's own calls. The same condition variable serves this wait and AwaitAsked, hence
      // notify_all rather than notify_one.
      cv.wait(l, [&] { return !hold.count(std::string(name)); });
      auto it = answers.find({std::string(network), std::string(name)});
      if (it == answers.end()) return Fail(Error::Wrapping("lookup " + std::string(name) + ": no such host",
                                                           directnet::ErrNoSuchHost));
      return it->second;
    };
  }
  // A lookup waiting on this name then goes on to consult answers; with no entry there it ends as
  // no such host.
  void Release(const std::string& name) {
    std::lock_guard l(mu);
    hold.erase(name);
    cv.notify_all();
  }
  // Waits until n lookups have begun since the fixture was made, finished or not; false after 60
  // seconds.
  bool AwaitAsked(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(60), [&] { return asked.size() >= n; });
  }
  size_t Asked() {
    std::lock_guard l(mu);
    return asked.size();
  }
};

// Equal arguments give equal sets, so a test can rebuild set(2) later and compare its HashedName
// with a recorded update.
filterrules::Set set(uint8_t n) { return filterrules::Set({n, n, n, n}, ""); }

std::vector<uint8_t> packed(const msg::Message& m) { return msg::Pack(m).value(); }

// A socket bound to `from` (loopback has all of 127/8).
Fd socketFrom(int type, const IPAddr& from) {
  Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  // Port 0 lets the kernel pick the source port. The source address is what matters, since the
  // forwarder shares out its lookups by peer address.
  const socklen_t len = ToSockaddr(AddrPort(from, 0), ss);
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  return fd;
}

// One exchange over UDP or TCP with a generous limit.
Result<msg::Message> exchange(const AddrPort& to, const msg::Message& q, bool tcp,
                              const IPAddr& from = IPAddr::V4(127, 0, 0, 1)) {
  Fd fd = socketFrom(tcp ? SOCK_STREAM : SOCK_DGRAM, from);
  sockaddr_storage ss{};
  socklen_t len = ToSockaddr(to, ss);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fail(Error::FromErrno(errno, "connect"));
  auto wire = packed(q);
  if (tcp) {
    // DNS over TCP puts a two-byte big-endian length before the message: 300 bytes are announced
    // as 1, 44.
    std::vector<uint8_t> framed = {static_cast<uint8_t>(wire.size() >> 8), static_cast<uint8_t>(wire.size())};
    framed.insert(framed.end(), wire.begin(), wire.end());
    wire = framed;
  }
  if (::send(fd.Get(), wire.data(), wire.size(), 0) != static_cast<ssize_t>(wire.size()))
    return Fail(Error::FromErrno(errno, "send"));
  std::vector<uint8_t> buf;
  // Room for the largest framed message, 2 + 65535 bytes. A datagram has to fit in one recv, which
  // would otherwise cut off its tail.
  std::vector<uint8_t> chunk(65537);
  while (true) {
    pollfd p{fd.Get(), POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return Fail("no reply");
    ssize_t n = ::recv(fd.Get(), chunk.data(), chunk.size(), 0);
    if (n <= 0) return Fail("connection closed");
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + n);
    // A datagram is one whole message, whereas a TCP reply may arrive in pieces and is gathered
    // until its announced length is there.
    if (!tcp) return msg::Unpack(buf);
    // The first test keeps buf[0] and buf[1] from being read before both length bytes have
    // arrived.
    if (buf.size() >= 2 && buf.size() >= 2 + ((size_t{buf[0]} << 8) | buf[1]))
      return msg::Unpack(std::span<const uint8_t>(buf).subspan(2));
  }
}

// Without ednsSize the query has no OPT record, which holds a UDP reply to the classic 512 bytes.
msg::Message query(const std::string& name, uint16_t type, std::optional<uint16_t> ednsSize = std::nullopt) {
  msg::Message q = msg::NewQuery(name, type, 0x4242);
  if (ednsSize) {
    msg::Edns e;
    e.UDPSize = *ednsSize;
    q.SetEdns(e);
  }
  return q;
}

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.resolve = resolver_.Fn();
    opts_.lookups = &pool_;
    // Must match maxThreads of pool_, because the forwarder derives a peer's share from it. With
    // two threads a peer may run one lookup at a time, which the slow-peer test counts on.
    opts_.lookupThreads = 2;
  }
  // The forwarder holds plain pointers to the pool, firewall and recorder, so it is closed and
  // dropped first. A lookup still held at this point would keep its pool thread waiting inside the
  // resolver.
  void TearDown() override {
    if (fwd_) {
      ASSERT_TRUE(fwd_->Close(Context::Background()).has_value());
    }
    fwd_.reset();
    pool_.Stop();
  }
  void start(std::vector<ForwarderEntry> entries) {
    // With port 0 the UDP and TCP sockets may get different ports, so ask() takes the address of
    // the transport it uses.
    fwd_ = DNSForwarder::New("127.0.0.1:0", kTTL, &firewall_, &recorder_, opts_);
    ASSERT_TRUE(fwd_->Listen(entries).has_value());
  }
  msg::Message ask(const msg::Message& q, bool tcp = false) {
    auto r = exchange(tcp ? *fwd_->TCPAddr() : *fwd_->UDPAddr(), q, tcp);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    // An empty message lets the caller's checks run on after a failed exchange instead of
    // dereferencing an error.
    return r ? *r : msg::Message{};
  }

  FakeResolver resolver_;
  BlockingPool pool_{BlockingPool::Options{.maxThreads = 2, .maxQueued = 8}};
  Options opts_;
  FakeFirewall firewall_;
  peerstatus::Status recorder_{""};
  // Declared last and so destroyed first, before the objects it points to, even if TearDown
  // returned early.
  std::shared_ptr<DNSForwarder> fwd_;
};

std::vector<std::string> answers(const msg::Message& m) {
  std::vector<std::string> out;
  for (const auto& rr : m.Answer) out.push_back(msg::Describe(rr));
  return out;
}

TEST_F(ForwarderTest, AnswersRoutedNamesAndRecordsTheirAddresses) {
  const IPAddr a1 = IPAddr::V4(192, 0, 2, 1), a2 = IPAddr::V4(192, 0, 2, 2), b = IPAddr::V4(198, 51, 100, 7);
  const IPAddr v6 = IPAddr::Parse("2001:db8::1").value();
  resolver_.answers[{"ip4", "a.example.com."}] = std::vector<IPAddr>{a1, a2};
  resolver_.answers[{"ip4", "example.com."}] = std::vector<IPAddr>{b};
  resolver_.answers[{"ip6", "v6.example.net."}] = std::vector<IPAddr>{v6};
  resolver_.answers[{"ip4", "empty.example.com."}] = std::vector<IPAddr>{};
  resolver_.answers[{"ip4", "broken.example.com."}] = Fail("lookup broken.example.com.: server misbehaving");
  // The wildcard stands before the exact "example.com" entry, so the route1 check below shows that
  // the better match wins, not the first one listed.
  start({{"*.example.com", "route2", set(2)}, {"example.com", "route1", set(1)}, {"v6.example.net", "route3", set(3)}});

  struct Case {
    std::string name;
    uint16_t type;
    uint16_t rcode;
    size_t answers;
    bool looksUp;
  };
  // The last two cases must be turned down before any lookup: "badexample.com." ends in the same
  // letters as a served domain but is not below it, and MX is not a served type.
  const Case cases[] = {
      {"a.example.com.", msg::TypeA, msg::RcodeSuccess, 2, true},
      {"Example.COM.", msg::TypeA, msg::RcodeSuccess, 1, true},
      {"v6.example.net.", msg::TypeAAAA, msg::RcodeSuccess, 1, true},
      {"empty.example.com.", msg::TypeA, msg::RcodeSuccess, 0, true},
      {"gone.example.com.", msg::TypeA, msg::RcodeNameError, 0, true},
      {"broken.example.com.", msg::TypeA, msg::RcodeServerFailure, 0, true},
      {"badexample.com.", msg::TypeA, msg::RcodeRefused, 0, false},
      {"a.example.com.", msg::TypeMX, msg::RcodeNotImplemented, 0, false},
  };
  for (const auto& c : cases) {
    // ask() returns after the reply, so the difference in the count belongs to this one query.
    const size_t before = resolver_.Asked();
    auto q = query(c.name, c.type);
    auto r = ask(q);
    EXPECT_EQ(r.Hdr.Rcode, c.rcode) << c.name;
    EXPECT_EQ(r.Answer.size(), c.answers) << c.name;
    EXPECT_TRUE(r.Hdr.Response && r.Hdr.RecursionDesired) << c.name;
    EXPECT_EQ(r.Hdr.Id, q.Hdr.Id);
    EXPECT_EQ(r.Question, q.Question) << "the question as asked";
    EXPECT_EQ(resolver_.Asked() - before, c.looksUp ? 1u : 0u) << c.name;
  }

  EXPECT_EQ(answers(ask(query("a.example.com.", msg::TypeA))),
            (std::vector<std::string>{"a.example.com. 60 IN A 192.0.2.1", "a.example.com. 60 IN A 192.0.2.2"}));
  EXPECT_EQ(answers(ask(query("EXAMPLE.com.", msg::TypeA))),
            (std::vector<std::string>{"example.com. 60 IN A 198.51.100.7"}))
      << "the lower-cased name, TTL 60";
  // Every address is attributed to the best entry's route; every matching
  // route's set receives it.
  EXPECT_EQ(recorder_.LookupRouteID(a2).ID, "route2");
  EXPECT_EQ(recorder_.LookupRouteID(b).ID, "route1");
  EXPECT_EQ(recorder_.LookupRouteID(v6).ID, "route3");
  // Addresses reach the set as host prefixes, /32 for IPv4 and /128 for IPv6. The first update
  // comes from the first case, with both addresses in one call.
  const auto updates = firewall_.SetUpdates();
  EXPECT_EQ(updates.front(), set(2).HashedName() + " 192.0.2.1/32,192.0.2.2/32");
  EXPECT_NE(std::find(updates.begin(), updates.end(), set(1).HashedName() + " 198.51.100.7/32"), updates.end());
  // "*.example.com" also covers example.com itself, so its address goes to route2's set although
  // the recorder names route1.
  EXPECT_NE(std::find(updates.begin(), updates.end(), set(2).HashedName() + " 198.51.100.7/32"), updates.end());
  EXPECT_NE(std::find(updates.begin(), updates.end(), set(3).HashedName() + " 2001:db8::1/128"), updates.end());

  // A set that refuses the update still lets the answer through.
  firewall_.failSet = true;
  EXPECT_EQ(ask(query("a.example.com.", msg::TypeA)).Answer.size(), 2u);
}

TEST_F(ForwarderTest, UDPRepliesKeepToTheQuerysSizeTCPRepliesAreWhole) {
  std::vector<IPAddr> many;
  // Sixty A records take at least 16 bytes each even with compressed names, 960 in all: too much
  // for 512 bytes, yet within 4096 even uncompressed.
  for (int i = 1; i <= 60; ++i) many.push_back(IPAddr::V4(203, 0, 113, static_cast<uint8_t>(i)));
  resolver_.answers[{"ip4", "many.example.com."}] = many;
  start({{"*.example.com", "route", set(1)}});

  auto plain = ask(query("many.example.com.", msg::TypeA));
  EXPECT_TRUE(plain.Hdr.Truncated);
  EXPECT_LT(plain.Answer.size(), 60u);
  EXPECT_LE(packed(plain).size(), 512u);

  auto large = ask(query("many.example.com.", msg::TypeA, 4096));
  EXPECT_FALSE(large.Hdr.Truncated);
  EXPECT_EQ(large.Answer.size(), 60u);
  EXPECT_TRUE(large.GetEdns().has_value()) << "the query's OPT record stays in the reply";

  auto tcp = ask(query("many.example.com.", msg::TypeA), /*tcp=*/true);
  EXPECT_FALSE(tcp.Hdr.Truncated);
  EXPECT_EQ(tcp.Answer.size(), 60u);
}

TEST_F(ForwarderTest, ALookupPastItsLimitIsAServerFailure) {
  FakeClock clock;
  opts_.clock = &clock;
  resolver_.hold.insert("slow.example.com.");
  start({{"*.example.com", "route", set(1)}});

  msg::Message reply;
  std::thread client([&] { reply = ask(query("slow.example.com.", msg::TypeA)); });
  // Both waits are needed before the clock moves. A timer armed after the advance would be due 15
  // fake seconds later still, and the client would sit out its own 60-second limit.
  ASSERT_TRUE(resolver_.AwaitAsked(1));
  ASSERT_TRUE(clock.AwaitPending(1));
  // Exactly the default lookupLimit, which this test leaves unchanged.
  clock.Advance(std::chrono::seconds(15));
  // Joining makes reply readable here without a lock.
  client.join();
  EXPECT_EQ(reply.Hdr.Rcode, msg::RcodeServerFailure);
  // Frees the pool thread that has been waiting in the resolver since the query.
  resolver_.Release("slow.example.com.");
  EXPECT_TRUE(firewall_.SetUpdates().empty()) << "a late answer is dropped";
}

TEST_F(ForwarderTest, PeerWithSlowNamesLeavesLookupsToTheOthers) {
  // 80 names that do not resolve for a while, from one peer; then a name of
  // another peer.
  for (int i = 0; i < 80; ++i) resolver_.hold.insert(fmt::format("slow{}.example.com.", i));
  resolver_.answers[{"ip4", "fast.example.com."}] = std::vector<IPAddr>{IPAddr::V4(192, 0, 2, 9)};
  start({{"*.example.com", "route", set(1)}});

  // Two loopback addresses make two peers, each with its own share of the lookups.
  const IPAddr slowPeer = IPAddr::V4(127, 0, 0, 2), peer = IPAddr::V4(127, 0, 0, 3);
  Fd slow = socketFrom(SOCK_DGRAM, slowPeer);
  sockaddr_storage ss{};
  const socklen_t len = ToSockaddr(*fwd_->UDPAddr(), ss);
  for (int i = 0; i < 80; ++i) {
    const auto wire = packed(query(fmt::format("slow{}.example.com.", i), msg::TypeA));
    ASSERT_EQ(::sendto(slow.Get(), wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
              static_cast<ssize_t>(wire.size()));
  }
  // The slow peer's queries beyond its share are refused, each with an answer.
  size_t refused = 0;
  std::vector<uint8_t> buf(1500);
  // Of the 80 queries one runs, 16 wait and the other 63 are refused at once. The 17 accepted ones
  // are still held, so the loop stops at 63 replies.
  while (refused < 80 - 1 - 16) {
    pollfd p{slow.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1);
    const ssize_t n = ::recv(slow.Get(), buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(msg::Unpack(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)))->Hdr.Rcode,
              msg::RcodeServerFailure);
    ++refused;
  }

  // The slow peer occupies one of the two threads, so this lookup can run on the other while the
  // slow names are still held.
  auto r = exchange(*fwd_->UDPAddr(), query("fast.example.com.", msg::TypeA), false, peer);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Hdr.Rcode, msg::RcodeSuccess);
  EXPECT_EQ(r->Answer.size(), 1u);
  EXPECT_EQ(fwd_->Counters().lookupsRefused, 80u - 1 - 16);
  // Releases the refused names too, which is harmless, and lets the accepted lookups finish so
  // that their pool threads come free.
  for (int i = 0; i < 80; ++i) resolver_.Release(fmt::format("slow{}.example.com.", i));
}

TEST_F(ForwarderTest, ATCPClientThatDoesNotReadIsClosedAtTheReplyCap) {
  start({{"*.example.com", "route", set(1)}});
  Fd fd = socketFrom(SOCK_STREAM, IPAddr::V4(127, 0, 0, 1));
  // Set before connecting so that the window offered to the forwarder is small from the start and
  // its replies back up soon.
  const int small = 4096;
  ASSERT_EQ(::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_storage ss{};
  const socklen_t len = ToSockaddr(*fwd_->TCPAddr(), ss);
  ASSERT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len), 0);

  // Queries answered at once (REFUSED), written and never read: 16 MB of
  // them, far beyond what the kernels' buffers and the cap take. Each carries
  // 4 KB of additional records, which its reply repeats.
  msg::Message q = query("elsewhere.example.org.", msg::TypeA);
  // 16 times 255 bytes is 4080 bytes of padding. Large replies reach the cap with fewer queries.
  for (int i = 0; i < 16; ++i)
    q.Extra.push_back({"pad.example.org.", msg::TypeTXT, msg::ClassINET, 60, std::vector<uint8_t>(255, 'x')});
  auto wire = packed(q);
  std::vector<uint8_t> chunk;
  // Packs whole framed queries back to back, so one send hands over many of them.
  while (chunk.size() < 256 * 1024) {
    chunk.push_back(static_cast<uint8_t>(wire.size() >> 8));
    chunk.push_back(static_cast<uint8_t>(wire.size()));
    chunk.insert(chunk.end(), wire.begin(), wire.end());
  }
  size_t sent = 0;
  bool ended = false;
  while (sent < 16 * 1024 * 1024) {
    // A closed connection also wakes this poll, and the send below then fails. A timeout would
    // mean that the forwarder had stopped reading but kept the connection open.
    pollfd p{fd.Get(), POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the forwarder neither reads nor closes";
    // MSG_NOSIGNAL turns a write to the closed connection into an error instead of a SIGPIPE that
    // would end the test process. MSG_DONTWAIT keeps a chunk larger than the free buffer space
    // from blocking.
    const ssize_t n = ::send(fd.Get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    sent += static_cast<size_t>(n);
  }
  EXPECT_TRUE(ended) << "the connection was closed";
  const auto st = fwd_->Counters();
  EXPECT_EQ(st.tcpOverflows, 1u);
  // The peak stays within the 256 KB reply cap, so the connection is closed before its queue grows
  // past it.
  EXPECT_LE(st.tcpQueuedPeak, 256u * 1024);
  // The forwarder still serves others.
  EXPECT_EQ(ask(query("elsewhere.example.org.", msg::TypeA), /*tcp=*/true).Hdr.Rcode, msg::RcodeRefused);
}

TEST_F(ForwarderTest, BindsBesideAMulticastResponderOnTheSamePort) {
  // A responder holds the wildcard address of the port, as multicast DNS
  // responders do (with SO_REUSEADDR).
  Fd other(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  // Linux lets two UDP sockets overlap on a port this way when both set the option, so the
  // forwarder must set it as well.
  ASSERT_EQ(::setsockopt(other.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // The zeroed address is the wildcard and port 0 asks for a free port, which getsockname then
  // reads back.
  ASSERT_EQ(::bind(other.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  socklen_t alen = sizeof any;
  ::getsockname(other.Get(), reinterpret_cast<sockaddr*>(&any), &alen);
  const uint16_t port = ntohs(any.sin_port);

  resolver_.answers[{"ip4", "a.example.com."}] = std::vector<IPAddr>{IPAddr::V4(192, 0, 2, 1)};
  fwd_ = DNSForwarder::New(fmt::format("127.0.0.1:{}", port), kTTL, &firewall_, &recorder_, opts_);
  auto r = fwd_->Listen({{"*.example.com", "route", set(1)}});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_TRUE(fwd_->UDPAddr());
  EXPECT_EQ(*fwd_->UDPAddr(), AddrPort(IPAddr::V4(127, 0, 0, 1), port)) << "the given address only";
  EXPECT_EQ(ask(query("a.example.com.", msg::TypeA)).Answer.size(), 1u);
}

// A free loopback port for a manager, which opens the filter for a fixed one.
uint16_t freePort() {
  // Closed on return, which leaves the port for the manager to bind.
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  socklen_t len = sizeof sin;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sin), &len);
  return ntohs(sin.sin_port);
}

TEST_F(ForwarderTest, ManagerOpensThePortAndKeepsOneForwarder) {
  resolver_.answers[{"ip4", "a.example.com."}] = std::vector<IPAddr>{IPAddr::V4(192, 0, 2, 1)};
  resolver_.answers[{"ip4", "b.example.org."}] = std::vector<IPAddr>{IPAddr::V4(192, 0, 2, 2)};
  const uint16_t port = freePort();
  // The port has to be known beforehand, since the manager takes it from this address for its
  // filter rules.
  Manager m(&firewall_, &recorder_, fmt::format("127.0.0.1:{}", port), opts_);

  ASSERT_TRUE(m.Start({{"*.example.com", "r1", set(1)}}).has_value());
  const auto rules = firewall_.FilterRules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0], fmt::format("peer 0.0.0.0 tcp - {} accept - -", port));
  EXPECT_EQ(rules[1], fmt::format("peer 0.0.0.0 udp - {} accept - -", port));
  auto fwd = m.Forwarder();
  ASSERT_TRUE(fwd && fwd->UDPAddr());
  const AddrPort at = *fwd->UDPAddr();

  ASSERT_TRUE(m.Start({{"*.example.org", "r2", set(2)}}).has_value());
  EXPECT_EQ(m.Forwarder(), fwd) << "a second start keeps the running forwarder";
  EXPECT_EQ(firewall_.FilterRules().size(), 2u);
  // The second Start did not apply its entries: the first domain is still served and the new one
  // refused.
  EXPECT_EQ(exchange(at, query("a.example.com.", msg::TypeA), false)->Hdr.Rcode, msg::RcodeSuccess);
  EXPECT_EQ(exchange(at, query("b.example.org.", msg::TypeA), false)->Hdr.Rcode, msg::RcodeRefused);

  // Replaces the whole list rather than adding to it, so the two results swap.
  m.UpdateDomains({{"*.example.org", "r2", set(2)}});
  EXPECT_EQ(exchange(at, query("a.example.com.", msg::TypeA), false)->Hdr.Rcode, msg::RcodeRefused);
  EXPECT_EQ(exchange(at, query("b.example.org.", msg::TypeA), false)->Hdr.Rcode, msg::RcodeSuccess);

  // Drops the test's own reference, leaving the manager's for Stop to release.
  fwd.reset();
  ASSERT_TRUE(m.Stop(Context::Background()).has_value());
  EXPECT_EQ(m.Forwarder(), nullptr);
  EXPECT_TRUE(firewall_.FilterRules().empty());
  // One delete for each of the two rules, TCP and UDP.
  EXPECT_EQ(firewall_.FilterDeletes(), 2);

  // Makes adding a rule fail. Start must then return the error and leave no forwarder behind, even
  // though the port itself could be bound.
  firewall_.failPeer = true;
  EXPECT_FALSE(m.Start({{"*.example.com", "r1", set(1)}}).has_value());
  EXPECT_EQ(m.Forwarder(), nullptr) << "no forwarder without its filter rules";
}

}  // namespace
}  // namespace vl::dns::forwarder
