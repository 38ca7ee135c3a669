/*
 * Tests the direct dialer, the packet sockets, their hooks and the lookups, mostly with real
 * sockets on loopback. A Recorder is installed as a set of process-wide hooks, and tests compare
 * the ids and addresses it noted with those of the connections they got. Hook lists and
 * environment belong to the whole process, so the fixture clears them around its tests. Blocking
 * dials, writes and closes run their hooks on the calling thread, which is why tests can often
 * read the Recorder without its lock.
 */
#include "platform/directnet/directnet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "platform/core/executor.h"
#include "platform/directnet/internal.h"
#include "platform/directnet/testing/silent_listener.h"

namespace vl::directnet {
namespace {

using namespace std::chrono_literals;

// Everything the hooks saw.
struct Recorder {
  // Guards the lists below, since hooks run on whichever thread dials, writes or closes.
  std::mutex mu;
  // One entry per hook call, in the order of the calls; all addresses of a name come in the same
  // entry.
  std::vector<std::pair<ConnectionID, std::vector<IPAddr>>> dials;
  std::vector<ConnectionID> dialCloses;
  std::vector<std::pair<ConnectionID, IPAddr>> writes;
  std::vector<ConnectionID> listenerCloses;
  std::vector<std::pair<ConnectionID, Prefix>> removes;

  // The hooks keep a pointer to this Recorder, so they must be removed before it is destroyed.
  // They all return success; a test about failing hooks has to add its own.
  void Install() {
    AddDialerHook([this](const Context&, const ConnectionID& id, const std::vector<IPAddr>& a) -> Result<void> {
      std::lock_guard l(mu);
      dials.emplace_back(id, a);
      return {};
    });
    AddDialerCloseHook([this](const ConnectionID& id, NetConn*) -> Result<void> {
      std::lock_guard l(mu);
      dialCloses.push_back(id);
      return {};
    });
    AddListenerWriteHook([this](const ConnectionID& id, const IPAddr& ip, std::span<const uint8_t>) -> Result<void> {
      std::lock_guard l(mu);
      writes.emplace_back(id, ip);
      return {};
    });
    AddListenerCloseHook([this](const ConnectionID& id, PacketSocket&) -> Result<void> {
      std::lock_guard l(mu);
      listenerCloses.push_back(id);
      return {};
    });
    AddListenerAddressRemoveHook([this](const ConnectionID& id, const Prefix& p) -> Result<void> {
      std::lock_guard l(mu);
      removes.emplace_back(id, p);
      return {};
    });
  }
  // Grows by one with each recorded hook call of any kind, so an unchanged total shows that no
  // hook ran in between.
  size_t Total() {
    std::lock_guard l(mu);
    return dials.size() + dialCloses.size() + writes.size() + listenerCloses.size() + removes.size();
  }
};

// A loopback TCP listener that accepts (and drops) in the background.
class TcpServer {
 public:
  TcpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    // Ends when accept fails, which the destructor brings about. An accepted connection is closed
    // at once, as the tests need only the connect to succeed.
    acceptor_ = std::thread([fd = fd_] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        ::close(c);
      }
    });
  }
  ~TcpServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept
    // The join comes before the close: once closed, the descriptor number could go to another
    // socket while accept still uses it.
    acceptor_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  // Passing a name as host sends the dial through a lookup, still to this server's port.
  std::string Addr(std::string_view host = "127.0.0.1") const { return JoinHostPort(host, std::to_string(port_)); }

 private:
  int fd_;
  uint16_t port_;
  std::thread acceptor_;
};

class DirectnetTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearEnv(); }
  // Runs while rec still exists, because the installed hooks point into it. The two removals also
  // wait for hooks that are still running.
  void TearDown() override {
    RemoveDialerHooks();
    RemoveListenerHooks();
    ClearEnv();
  }
  // Each switch has two names, and a value inherited from the shell under either one would change
  // what the tests see.
  static void ClearEnv() {
    for (const char* n : {"VL_USERSPACE_STACK", "VELTRANA_USE_NETSTACK_MODE", "VL_NO_CUSTOM_ROUTES",
                          "VELTRANA_DISABLE_CUSTOM_ROUTING"}) {
      ::unsetenv(n);
    }
  }
  // Idle until a test calls Install; tests with hooks of their own leave it out.
  Recorder rec;
};

TEST_F(DirectnetTest, ConnIDsAreVersion4UUIDText) {
  // The fixed 4 is the version digit. [89ab] stands for a digit whose top bits are 10, the UUID
  // variant: 8 is 1000 and b is 1011.
  const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<ConnectionID> ids;
  for (int i = 0; i < 100; ++i) {
    ConnectionID id = GenerateConnID();
    EXPECT_TRUE(std::regex_match(id, re)) << id;
    ids.insert(id);
  }
  // The set drops duplicates, so 100 entries mean 100 different ids.
  EXPECT_EQ(ids.size(), 100u);
}

TEST_F(DirectnetTest, DialRunsHooksWithFreshIdAndResolvedAddresses) {
  rec.Install();
  TcpServer srv;
  Dialer d = NewDialer();

  auto c1 = d.DialContext(Context::Background(), "tcp", srv.Addr());
  ASSERT_TRUE(c1) << c1.error().Message();
  // localhost may also have ::1, where this IPv4 server does not listen; the dial then moves on to
  // 127.0.0.1.
  auto c2 = d.DialContext(Context::Background(), "tcp", srv.Addr("localhost"));
  ASSERT_TRUE(c2) << c2.error().Message();

  auto* conn1 = dynamic_cast<Conn*>(c1->get());
  auto* conn2 = dynamic_cast<Conn*>(c2->get());
  ASSERT_NE(conn1, nullptr);
  ASSERT_NE(conn2, nullptr);
  ASSERT_EQ(rec.dials.size(), 2u);
  EXPECT_EQ(rec.dials[0].first, conn1->ID());
  EXPECT_EQ(rec.dials[1].first, conn2->ID());
  EXPECT_NE(conn1->ID(), conn2->ID());
  // An IP literal resolves to itself; a name to every address it has.
  EXPECT_EQ(rec.dials[0].second, std::vector<IPAddr>{IPAddr::V4(127, 0, 0, 1)});
  const auto& local = rec.dials[1].second;
  // Checks membership only, because the other loopback addresses of localhost and their order
  // depend on the host.
  EXPECT_NE(std::find(local.begin(), local.end(), IPAddr::V4(127, 0, 0, 1)), local.end());
  for (const IPAddr& a : local) EXPECT_TRUE(a.IsLoopback()) << a.String();
  EXPECT_EQ(conn2->RemoteAddr().Port(), srv.Port());

  // Close runs the close hooks on every call, the second close failing.
  EXPECT_TRUE((*c1)->Close());
  auto again = (*c1)->Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrNetClosed));
  EXPECT_EQ(rec.dialCloses, (std::vector<ConnectionID>{conn1->ID(), conn1->ID()}));

  // Dropping a connection that was never closed still releases its id.
  ConnectionID id2 = conn2->ID();
  // conn2 points into c2 and dangles from here on, hence the copy of its id.
  c2->reset();
  EXPECT_EQ(rec.dialCloses.back(), id2);
}

TEST_F(DirectnetTest, DialHookFailureOrFailedLookupDoesNotStopTheDial) {
  // Counts the calls of the second hook, which must run although the first one fails.
  int second = 0;
  AddDialerHook([](const Context&, const ConnectionID&, const std::vector<IPAddr>&) -> Result<void> {
    return Fail("route table full");
  });
  AddDialerHook([&](const Context&, const ConnectionID&, const std::vector<IPAddr>& a) -> Result<void> {
    ++second;
    // Hooks get the full list, not just the address that connects first.
    EXPECT_EQ(a.size(), 2u);
    return {};
  });
  TcpServer srv;
  Dialer d = NewDialer();
  // A name with two records; the platform dial tries them in turn.
  d.Resolve = [](const Context&, std::string_view host) -> Result<std::vector<IPAddr>> {
    if (host == "two.test") return std::vector<IPAddr>{IPAddr::V4(127, 0, 0, 1), IPAddr::V4(127, 0, 0, 2)};
    return Fail(fmt::format("lookup {}: no such host", host));
  };
  auto c = d.DialContext(Context::Background(), "tcp", srv.Addr("two.test"));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(second, 1);

  // Without an answer for the hooks the dial is still made, and fails on its own.
  auto bad = d.DialContext(Context::Background(), "tcp", "nowhere.test:80");
  ASSERT_FALSE(bad);
  // The failed lookup left the hooks uncalled, so second stays at 1 below. In the text, Dialer
  // adds the first part, the platform dial the part with the address, and the resolver above the
  // rest.
  EXPECT_EQ(bad.error().Message(), "d.Dialer.DialContext: dial tcp nowhere.test:80: lookup nowhere.test: no such host");
  EXPECT_EQ(second, 1);
}

TEST_F(DirectnetTest, DialUDPAndDialTCPKeepTheirIdForTheCloseHooks) {
  rec.Install();
  TcpServer srv;
  auto tcp = DialTCP("tcp", std::nullopt, AddrPort(IPAddr::V4(127, 0, 0, 1), srv.Port()));
  ASSERT_TRUE(tcp) << tcp.error().Message();
  // Connecting a UDP socket sends nothing, so no listener is needed on port 9.
  auto udp = DialUDP("udp", std::nullopt, AddrPort(IPAddr::V4(127, 0, 0, 1), 9));
  ASSERT_TRUE(udp) << udp.error().Message();
  ASSERT_EQ(rec.dials.size(), 2u);
  EXPECT_EQ((*udp)->RemoteAddr().Port(), 9);

  EXPECT_TRUE((*tcp)->Close());
  udp->reset();  // never closed: dropping it closes
  EXPECT_EQ(rec.dialCloses, (std::vector<ConnectionID>{rec.dials[0].first, rec.dials[1].first}));

  // The TCP connect succeeds and the dial hooks have run; only the type check then refuses the
  // socket. Closing the unwanted Conn runs the close hooks, hence 3 calls below, and its
  // destructor adds no fourth.
  auto wrong = DialUDP("tcp", std::nullopt, AddrPort(IPAddr::V4(127, 0, 0, 1), srv.Port()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "the dialer returned vl::directnet::TCPSocket where a UDP connection was needed");
  EXPECT_EQ(rec.dialCloses.size(), 3u);
}

TEST_F(DirectnetTest, EnvironmentSwitchesBypassIdsAndHooks) {
  struct Case {
    const char* name;
    const char* value;
    bool bypass;
  };
  // VL_USERSPACE_STACK takes exactly "true", so "True" and "1" change nothing, while
  // VL_NO_CUSTOM_ROUTES accepts "1" and "TRUE" but not "yes". A row with bypass set expects ids
  // and hooks to be skipped.
  const Case cases[] = {
      {"VL_USERSPACE_STACK", "true", true},
      {"VL_USERSPACE_STACK", "True", false},
      {"VL_USERSPACE_STACK", "1", false},
      {"VELTRANA_USE_NETSTACK_MODE", "true", true},
      {"VL_NO_CUSTOM_ROUTES", "1", true},
      {"VL_NO_CUSTOM_ROUTES", "TRUE", true},
      {"VL_NO_CUSTOM_ROUTES", "yes", false},
      {"VL_NO_CUSTOM_ROUTES", "false", false},
      {"VELTRANA_DISABLE_CUSTOM_ROUTING", "t", true},
  };
  rec.Install();
  TcpServer srv;
  const AddrPort tcpAddr(IPAddr::V4(127, 0, 0, 1), srv.Port());
  const AddrPort udpAddr(IPAddr::V4(127, 0, 0, 1), 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}={}", c.name, c.value));
    // Leaves one switch set at a time; a value kept from the row before could decide this one too.
    ClearEnv();
    ::setenv(c.name, c.value, 1);
    EXPECT_EQ(CustomRoutingDisabled(), c.bypass);
    // Taken before the block and compared after it, so that close hooks run by the destructors
    // count as well.
    const size_t before = rec.Total();
    {
      auto conn = NewDialer().DialContext(Context::Background(), "tcp", tcpAddr.String());
      ASSERT_TRUE(conn);
      // A Conn is expected exactly when ids are in use; otherwise the plain platform socket comes
      // back.
      EXPECT_EQ(dynamic_cast<Conn*>(conn->get()) == nullptr, c.bypass);
      auto tcp = DialTCP("tcp", std::nullopt, tcpAddr);
      ASSERT_TRUE(tcp);
      auto udp = DialUDP("udp", std::nullopt, udpAddr);
      ASSERT_TRUE(udp);
      auto pc = NewListener().ListenPacket(Context::Background(), "udp", "127.0.0.1:0");
      ASSERT_TRUE(pc);
      EXPECT_EQ(dynamic_cast<PacketConn*>(pc->get()) == nullptr, c.bypass);
      auto uc = ListenUDP("udp", AddrPort(IPAddr::V4(127, 0, 0, 1), 0));
      ASSERT_TRUE(uc);
      EXPECT_EQ(dynamic_cast<UDPConn*>(uc->get()) == nullptr, c.bypass);
      uint8_t b = 1;
      EXPECT_TRUE((*uc)->WriteTo(std::span<const uint8_t>(&b, 1), udpAddr));
      auto rpc = NewDialer().ResolveRPC(Context::Background(), tcpAddr.String());
      ASSERT_TRUE(rpc);
      EXPECT_EQ((*rpc)->ID().has_value(), !c.bypass);
    }  // everything closes here
    // With hooks active, the four dials and their four closes alone raise the total by eight; with
    // a bypass it must not move.
    EXPECT_EQ(rec.Total() == before, c.bypass) << rec.Total() - before;
  }
}

TEST_F(DirectnetTest, FirstWritePerDestinationRunsWriteHooksOnce) {
  rec.Install();
  auto s = ListenUDP("udp", AddrPort(IPAddr::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(s) << s.error().Message();
  auto* uc = dynamic_cast<UDPConn*>(s->get());
  ASSERT_NE(uc, nullptr);
  // A platform socket has no id and runs no hooks, so whatever is recorded comes from uc.
  auto peer = SysListenConfig{}.ListenPacket(Context::Background(), "udp4", "127.0.0.1:0");
  ASSERT_TRUE(peer);
  const AddrPort dest = (*peer)->LocalAddr();
  // Port 65535 goes to 1, as 65536 would turn into 0 in a uint16_t. Nothing has to listen there,
  // since a UDP send does not wait for a receiver.
  const AddrPort otherPort(dest.Addr(), static_cast<uint16_t>(dest.Port() == 65535 ? 1 : dest.Port() + 1));

  const uint8_t msg[] = {'h', 'i'};
  // Three writes but one hook call: only the first finds the destination unseen.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(uc->WriteTo(msg, dest));
  ASSERT_EQ(rec.writes.size(), 1u);
  EXPECT_EQ(rec.writes[0].first, uc->ID());
  EXPECT_EQ(rec.writes[0].second, IPAddr::V4(127, 0, 0, 1));
  // The datagrams went out whatever the hooks did.
  uint8_t buf[16];
  auto got = (*peer)->ReadFrom(Context::Background(), buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->n, 2u);
  EXPECT_EQ(got->from, uc->LocalAddr());

  // Another port of the same host is a new destination.
  ASSERT_TRUE(uc->WriteTo(msg, otherPort));
  EXPECT_EQ(rec.writes.size(), 2u);

  // An address this IPv4 socket cannot reach is named, not sent as garbage.
  auto v6 = (*peer)->WriteTo(msg, AddrPort(*IPAddr::Parse("2001:db8::1"), 9));
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Message(), "address [2001:db8::1]:9 cannot be used on this socket");

  ASSERT_TRUE(uc->Close());
  // The second Close fails and still runs the hooks, so the id is listed twice.
  EXPECT_FALSE(uc->Close());
  EXPECT_EQ(rec.listenerCloses, (std::vector<ConnectionID>{uc->ID(), uc->ID()}));
}

TEST_F(DirectnetTest, RemoveAddressReportsHostPrefixAndRearms) {
  rec.Install();
  // Without a host the socket takes every address, so this one socket can write to the IPv4 peer
  // and, where the host has IPv6, to the IPv6 peer below.
  auto raw = SysListenConfig{}.ListenPacket(Context::Background(), "udp", ":0");
  ASSERT_TRUE(raw) << raw.error().Message();
  std::unique_ptr<PacketConn> pc = WrapPacketConn(std::move(*raw));
  auto peer = SysListenConfig{}.ListenPacket(Context::Background(), "udp4", "127.0.0.1:0");
  ASSERT_TRUE(peer);
  const AddrPort dest = (*peer)->LocalAddr();
  const uint8_t msg[] = {1};

  pc->RemoveAddress(dest.String());  // never written to: nothing
  EXPECT_TRUE(rec.removes.empty());

  ASSERT_TRUE(pc->WriteTo(msg, dest));
  pc->RemoveAddress(dest.String());
  ASSERT_EQ(rec.removes.size(), 1u);
  EXPECT_EQ(rec.removes[0].first, pc->ID());
  EXPECT_EQ(rec.removes[0].second.String(), "127.0.0.1/32");
  // The destination was forgotten, so this write runs the hooks again: two calls for one address.
  ASSERT_TRUE(pc->WriteTo(msg, dest));
  EXPECT_EQ(rec.writes.size(), 2u);

  // IPv6 destinations give a /128 (where the host has IPv6 loopback).
  auto peer6 = SysListenConfig{}.ListenPacket(Context::Background(), "udp6", "[::1]:0");
  // An error here is taken as a host without IPv6 loopback, and the part is skipped rather than
  // failed.
  if (peer6) {
    const AddrPort d6 = (*peer6)->LocalAddr();
    ASSERT_TRUE(pc->WriteTo(msg, d6));
    EXPECT_EQ(rec.writes.back().second.String(), "::1");
    pc->RemoveAddress(d6.String());
    ASSERT_EQ(rec.removes.size(), 2u);
    EXPECT_EQ(rec.removes[1].second.String(), "::1/128");
  }

  // Close forgets every destination, so writes after it would notify again.
  EXPECT_TRUE(pc->Close());
  EXPECT_EQ(rec.listenerCloses.size(), 1u);
}

TEST_F(DirectnetTest, ConcurrentFirstWritesNotifyOnce) {
  std::atomic<int> calls{0};
  AddListenerWriteHook([&](const ConnectionID&, const IPAddr&, std::span<const uint8_t>) -> Result<void> {
    calls++;
    // Gives other threads a chance to reach WriteTo while the hook is running, where a gap between
    // checking and marking the destination would let a second call through.
    std::this_thread::yield();
    return {};
  });
  auto s = ListenUDP("udp4", AddrPort(IPAddr::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(s);
  auto peer = SysListenConfig{}.ListenPacket(Context::Background(), "udp4", "127.0.0.1:0");
  ASSERT_TRUE(peer);
  const AddrPort dest = (*peer)->LocalAddr();
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      const uint8_t msg[] = {1};
      // In all, 160 writes compete for one destination. Their results are ignored, as a full
      // buffer may drop a datagram and only the number of hook calls matters.
      for (int j = 0; j < 20; ++j) (void)(*s)->WriteTo(msg, dest);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(DirectnetTest, RunningHookHoldsNoLockButRemovalWaitsForIt) {
  // entered tells the test that the hook is running, and release lets it return, so the hook can
  // be held for as long as the checks need.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::future<void> add;  // outlives the hook, so a hook that blocks the add cannot hang the test
  std::future_status addWhileRunning = std::future_status::deferred;
  AddListenerWriteHook([&](const ConnectionID&, const IPAddr&, std::span<const uint8_t>) -> Result<void> {
    // Adds a hook from another thread while this one runs. If hooks ran under the lock of their
    // list, the wait below would time out and the test would fail instead of hanging.
    add = std::async(std::launch::async, [] {
      AddListenerWriteHook(
          [](const ConnectionID&, const IPAddr&, std::span<const uint8_t>) -> Result<void> { return {}; });
    });
    addWhileRunning = add.wait_for(10s);
    // Comes after addWhileRunning is written, so the test thread can read that value once its own
    // wait returns.
    entered.set_value();
    released.wait();
    return {};
  });
  auto s = ListenUDP("udp4", AddrPort(IPAddr::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(s);
  auto peer = SysListenConfig{}.ListenPacket(Context::Background(), "udp4", "127.0.0.1:0");
  ASSERT_TRUE(peer);
  std::thread writer([&, dest = (*peer)->LocalAddr()] {
    const uint8_t msg[] = {1};
    (void)(*s)->WriteTo(msg, dest);
  });
  entered.get_future().wait();
  EXPECT_EQ(addWhileRunning, std::future_status::ready);

  // Needs its own thread, because the call has to block until the hook returns.
  auto removal = std::async(std::launch::async, [] { RemoveListenerHooks(); });
  // The timeout is the wanted result: the hook is still held, so the removal cannot finish. After
  // release it must.
  EXPECT_EQ(removal.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(removal.wait_for(10s), std::future_status::ready);
  writer.join();
}

TEST_F(DirectnetTest, BlockingReadEndsWithContextOrClose) {
  auto s = SysListenConfig{}.ListenPacket(Context::Background(), "udp4", "127.0.0.1:0");
  ASSERT_TRUE(s);
  uint8_t buf[8];
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // The cancel may come before the read or during it; both must end in ErrCanceled, so no delay
    // is needed.
    std::thread t([c = cancel] { c(); });
    auto r = (*s)->ReadFrom(ctx, buf);
    t.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled));
  }
  // Close may likewise win the race or wake a waiting read, and ErrNetClosed is the answer either
  // way.
  std::thread closer([&] { EXPECT_TRUE((*s)->Close()); });
  auto r = (*s)->ReadFrom(Context::Background(), buf);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNetClosed));
}

Result<std::unique_ptr<NetConn>> dialAsync(const Dialer& d, const Context& ctx, std::string_view network,
                                           std::string_view address) {
  // Waits for done and returns what it was given, so the arguments captured by reference stay
  // alive during the dial.
  return AwaitCompletion<Result<std::unique_ptr<NetConn>>>(
      [&](DialDone done) { d.DialAsync(ctx, network, address, WorkerPool::Shared(), std::move(done)); });
}

// The asynchronous dial answers as the blocking one: the same addresses in
// the same order, the same errors, the hooks run with the connection's id.
TEST_F(DirectnetTest, DialAsyncAnswersAsTheBlockingDial) {
  rec.Install();
  TcpServer srv;
  const std::string port = std::to_string(srv.Port());
  Dialer d = NewDialer();
  // 127.0.0.2 has no listener: the dial goes on to the next address.
  d.Resolve = [](const Context&, std::string_view host) -> Result<std::vector<IPAddr>> {
    if (host == "two.test") return std::vector<IPAddr>{IPAddr::V4(127, 0, 0, 2), IPAddr::V4(127, 0, 0, 1)};
    if (host == "refused.test") return std::vector<IPAddr>{IPAddr::V4(127, 0, 0, 2)};
    if (auto ip = IPAddr::Parse(host)) return std::vector<IPAddr>{*ip};
    return Fail(fmt::format("lookup {}: no such host", host));
  };
  struct Case {
    std::string network, address;
    bool ok;
  };
  // In turn: a literal, a second address after a refusal, a refusal alone, a failed lookup, an
  // address of the wrong family, a port that is not a number, and an unknown network.
  const Case cases[] = {
      {"tcp", "127.0.0.1:" + port, true}, {"tcp", "two.test:" + port, true},    {"tcp", "refused.test:" + port, false},
      {"tcp", "nowhere.test:80", false},  {"tcp6", "127.0.0.1:" + port, false}, {"tcp", "127.0.0.1:http2", false},
      {"sctp", "127.0.0.1:80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    auto blocking = d.DialContext(Context::Background(), c.network, c.address);
    auto async = dialAsync(d, Context::Background(), c.network, c.address);
    ASSERT_EQ(blocking.has_value(), c.ok);
    ASSERT_EQ(async.has_value(), c.ok);
    if (!c.ok) {
      // The blocking dial supplies the expected text, so the two paths cannot drift apart
      // unnoticed.
      EXPECT_EQ(async.error().Message(), blocking.error().Message());
      continue;
    }
    auto* conn = dynamic_cast<Conn*>(async->get());
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->RemoteAddr(), AddrPort(IPAddr::V4(127, 0, 0, 1), srv.Port()));
    // The hooks of an asynchronous dial run on a pool thread, hence the lock here.
    std::lock_guard l(rec.mu);
    // The blocking dial was recorded first, so the last entry belongs to the asynchronous one.
    EXPECT_EQ(rec.dials.back().first, conn->ID());
  }
  // Without bypass handling it is the platform's dial: no id, no hooks.
  ::setenv("VL_NO_CUSTOM_ROUTES", "true", 1);
  const size_t hooksRun = rec.Total();
  auto plain = dialAsync(d, Context::Background(), "tcp", srv.Addr());
  ASSERT_TRUE(plain) << plain.error().Message();
  // This cast would fail on a Conn, which wraps a socket but is not a TCPSocket.
  EXPECT_NE(dynamic_cast<TCPSocket*>(plain->get()), nullptr);
  plain->reset();
  EXPECT_EQ(rec.Total(), hooksRun);
}

// Connects the network never answers hold no thread while they wait, and
// end at once when their context does.
TEST_F(DirectnetTest, DialAsyncWaitsWithoutAThreadAndEndsWithItsContext) {
  testing::SilentListener silent;
  ASSERT_NE(silent.Port(), 0);
  constexpr size_t kDials = 24;  // more than the blocking pool's threads
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  struct Ends {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Result<std::unique_ptr<NetConn>>> got;
  };
  // Shared with the callbacks, so that one arriving after a failed assertion has left the test
  // still finds it alive.
  auto ends = std::make_shared<Ends>();
  for (size_t i = 0; i < kDials; ++i) {
    // The dialer is a temporary that is gone before its connect ends, which DialAsync allows. No
    // hooks are registered and the address is a literal, so nothing has to run on the blocking
    // pool first.
    NewDialer().DialAsync(ctx, "tcp", silent.Addr().String(), WorkerPool::Shared(),
                          [ends](Result<std::unique_ptr<NetConn>> r) {
                            std::lock_guard l(ends->mu);
                            ends->got.push_back(std::move(r));
                            ends->cv.notify_all();
                          });
  }
  // If the 24 waiting dials held threads of this pool, it could not take new jobs at once.
  EXPECT_TRUE(testing::PoolTakesJobsAtOnce(BlockingPool::Shared(), 8));
  testing::SyncPollerLoop();  // every connect is on its way
  {
    std::lock_guard l(ends->mu);
    EXPECT_TRUE(ends->got.empty());  // still waiting for the silent listener
  }
  cancel();
  std::unique_lock l(ends->mu);
  // The 30 seconds only limit a failing run. Waiting gives up the lock, so the callbacks can add
  // their results.
  ASSERT_TRUE(ends->cv.wait_for(l, 30s, [&] { return ends->got.size() == kDials; }));
  for (const auto& r : ends->got) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled));
    EXPECT_EQ(r.error().Message(),
              fmt::format("d.Dialer.DialContext: dial tcp {}: context canceled", silent.Addr().String()));
  }
}

TEST_F(DirectnetTest, ResolveRPCGivesResolvedTargetAndReleasesItsId) {
  rec.Install();
  auto lit = NewDialer().ResolveRPC(Context::Background(), "127.0.0.1:443");
  ASSERT_TRUE(lit) << lit.error().Message();
  // With IPv4 addresses only, the ipv4 scheme is used and no brackets are needed.
  EXPECT_EQ((*lit)->Target(), "ipv4:127.0.0.1:443");
  EXPECT_EQ((*lit)->Host(), "127.0.0.1");
  ASSERT_EQ(rec.dials.size(), 1u);
  EXPECT_EQ(rec.dials[0].first, *(*lit)->ID());

  Dialer mixed = NewDialer();
  mixed.Resolve = [](const Context&, std::string_view) -> Result<std::vector<IPAddr>> {
    return std::vector<IPAddr>{*IPAddr::Parse("2001:db8::1"), IPAddr::V4(192, 0, 2, 1)};
  };
  auto m = mixed.ResolveRPC(Context::Background(), "control.test:443");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Target(), "ipv6:[2001:db8::1]:443,[::ffff:192.0.2.1]:443");
  EXPECT_EQ((*m)->Host(), "control.test");
  EXPECT_EQ((*m)->Authority(), "control.test:443");
  EXPECT_EQ(rec.dials[1].second.size(), 2u);

  (*lit)->Close();
  (*lit)->Close();  // once per endpoint
  // The destructor closes this endpoint, so its id follows that of lit, which is listed once
  // despite two calls.
  m->reset();
  EXPECT_EQ(rec.dialCloses, (std::vector<ConnectionID>{rec.dials[0].first, rec.dials[1].first}));

  // Without a port this fails while the address is split, before an id is made or a hook runs.
  auto bad = mixed.ResolveRPC(Context::Background(), "control.test");
  EXPECT_FALSE(bad);
}

// Lookups run on a bounded pool: a context that ends while the system lookup
// hangs returns without waiting for it, and a full pool fails a lookup at once.
TEST(LookupNetIPBlocking, LooksUpOneFamily) {
  EXPECT_EQ(LookupNetIPBlocking("ip4", "192.0.2.7").value(), std::vector<IPAddr>{IPAddr::V4(192, 0, 2, 7)});
  EXPECT_TRUE(LookupNetIPBlocking("ip6", "192.0.2.7").value().empty()) << "a literal of the other family";
  EXPECT_EQ(LookupNetIPBlocking("ip", "2001:db8::1").value(), std::vector<IPAddr>{IPAddr::Parse("2001:db8::1").value()});
  auto local = LookupNetIPBlocking("ip4", "localhost");
  ASSERT_TRUE(local.has_value()) << local.error().Message();
  for (const auto& ip : *local) EXPECT_TRUE(ip.Is4()) << ip.String();
  EXPECT_NE(std::find(local->begin(), local->end(), IPAddr::V4(127, 0, 0, 1)), local->end());
  // A dial network is not a family name and gives an error, whereas a family without addresses
  // gives an empty list.
  EXPECT_EQ(LookupNetIPBlocking("tcp", "localhost").error().Message(), "lookup localhost: unknown network tcp");
  EXPECT_TRUE(Is(LookupNetIPBlocking("ip4", "").error(), ErrNoSuchHost));
}

TEST(LookupIP, EndedContextDoesNotWaitAndAFullPoolRefuses) {
  // One thread and one waiting place: two jobs fill this pool and a third is refused.
  BlockingPool pool(BlockingPool::Options{.maxThreads = 1, .maxQueued = 1});
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  int lookups = 0;
  // Acts as a system lookup that hangs: it reports its start, then holds the pool's thread until
  // release is set.
  auto hanging = [&](const std::string&) -> Result<std::vector<IPAddr>> {
    std::unique_lock l(mu);
    ++lookups;
    started = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return std::vector<IPAddr>{IPAddr::V4(192, 0, 2, 1)};
  };

  // Time moves only through Advance, so the 5 second limit cannot pass early on a slow machine.
  FakeClock clock;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), clock, 5s);
  Result<std::vector<IPAddr>> waited = Fail("not run");
  std::thread caller([&, c = ctx] { waited = detail::LookupIPOn(c, "slow.test", pool, hanging); });
  {
    std::unique_lock l(mu);
    // Until the lookup has started, its job may still take the one waiting place, and the filler
    // job below would be refused.
    cv.wait(l, [&] { return started; });
  }
  // The pool's one thread hangs in the lookup; one more job may wait.
  ASSERT_TRUE(pool.TryPost([] {}));
  auto full = detail::LookupIPOn(Context::Background(), "full.test", pool, hanging);
  ASSERT_FALSE(full);
  EXPECT_TRUE(Is(full.error(), ErrPoolFull));
  EXPECT_EQ(full.error().Message(), "lookup full.test: blocking pool is full");

  clock.Advance(5s);
  // That the thread ends at all shows its wait was cut short, as the lookup is still held.
  caller.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), ErrDeadlineExceeded));
  EXPECT_EQ(waited.error().Message(), "lookup slow.test: context deadline exceeded");

  {
    std::lock_guard l(mu);
    // Must come before Stop, because the pool's thread is still waiting for it.
    release = true;
    cv.notify_all();
  }
  pool.Stop();
  // Just slow.test reached the lookup function; full.test was refused before that.
  EXPECT_EQ(lookups, 1);
  // Literals never need the pool.
  auto lit = detail::LookupIPOn(Context::Background(), "192.0.2.7", pool, hanging);
  // The pool was stopped above, so an answer here shows that it was not used.
  ASSERT_TRUE(lit);
  EXPECT_EQ(lit->front(), IPAddr::V4(192, 0, 2, 7));
}

TEST(GetLastIPFromNetwork, Table) {
  struct Case {
    const char* network;
    int64_t distance;
    const char* want;  // nullptr: fails
  };
  const Case cases[] = {
      {"100.64.0.0/10", 1, "100.127.255.254"},
      {"100.64.0.0/10", 0, "100.127.255.255"},
      {"10.0.0.0/24", 254, "10.0.0.1"},
      {"fd00::/8", 1, "fdff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
      {"0.0.0.0/8", 1, nullptr},
      {"192.0.2.0/24", -1, "192.0.3.0"},  // a negative distance counts up
      {"255.255.255.255/32", -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network);
    auto p = Prefix::Parse(c.network);
    ASSERT_TRUE(p);
    auto r = GetLastIPFromNetwork(*p, c.distance);
    if (c.want == nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), fmt::format("could not build an address from the end of network {}", c.network));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->String(), c.want);
  }
}

}  // namespace
}  // namespace vl::directnet
