// Both transports against the test relay's listeners on loopback, with
// certificates from a throw-away CA that the test trusts through
// SSL_CERT_FILE.
#include "agent/relaylink/transport/transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "agent/relaylink/transport/quic_session.h"
#include "agent/relaylink/transport/ws_core.h"
#include "platform/core/thread.h"
#include "platform/directnet/testing/silent_listener.h"
#include "testing/relayserver/listeners/listeners.h"
#include "testing/tlsca/tlsca.h"

namespace vl::relaylink::transport {
namespace {

using namespace std::chrono_literals;
using relayserver::TlsIdentity;

// ---------------------------------------------------------------------------
// URL forms

TEST(URLs, QUICHostPort) {
  struct Case {
    std::string url, hostPort, serverName, err;
  };
  const Case cases[] = {
      {"rels://relay.example", "relay.example:443", "relay.example", ""},
      {"rel://relay.example", "relay.example:80", "relay.example", ""},
      {"rel://relay.example:8080", "relay.example:8080", "relay.example", ""},
      {"rels://[2001:db8::1]:8443", "[2001:db8::1]:8443", "", ""},
      {"rels://[2001:db8::1]", "[2001:db8::1]:443", "", ""},
      {"rel://[::1]", "[::1]:80", "", ""},
      {"rels://192.0.2.1", "192.0.2.1:443", "", ""},
      {"https://relay.example", "", "", "unsupported scheme: https://relay.example"},
      {"relay.example:443", "", "", "unsupported scheme: relay.example:443"},
      {"rels://a:b:c", "", "", "too many colons"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = QUICHostPort(c.url);
    if (!c.err.empty()) {
      ASSERT_FALSE(t);
      EXPECT_NE(t.error().Message().find(c.err), std::string::npos) << t.error().Message();
      continue;
    }
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->hostPort, c.hostPort);
    EXPECT_EQ(t->serverName, c.serverName);
  }
}

TEST(URLs, WSURLFor) {
  struct Case {
    std::string url, ws, hostPort, err;
  };
  const Case cases[] = {
      {"rels://relay.example", "wss://relay.example/relay", "relay.example:443", ""},
      {"rel://relay.example:8080", "ws://relay.example:8080/relay", "relay.example:8080", ""},
      {"rels://relay.example/some/path", "wss://relay.example/relay", "relay.example:443", ""},
      {"rel://relay.example:81/x?k=v", "ws://relay.example:81/relay?k=v", "relay.example:81", ""},
      {"rels://[2001:db8::1]:8443", "wss://[2001:db8::1]:8443/relay", "[2001:db8::1]:8443", ""},
      {"rel://[::1]", "ws://[::1]/relay", "[::1]:80", ""},
      {"quic://relay.example", "", "", "unsupported scheme: quic://relay.example"},
      {"relx://relay.example", "", "", "unsupported scheme: relx://relay.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = WSURLFor(c.url);
    if (!c.err.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->url, c.ws);
    EXPECT_EQ(t->hostPort, c.hostPort);
  }
}

// ---------------------------------------------------------------------------
// A test relay that echoes every frame back on the connection it came from.

class EchoRelay {
 public:
  // Frames of one byte 'C' ask the relay to close the connection.
  void Accept(std::unique_ptr<FrameConn> c) {
    std::lock_guard l(mu_);
    FrameConn* raw = c.get();
    conns_.push_back(std::move(c));
    threads_.emplace_back("test-echo", Context::Background(), [this, raw](const Context&) { echo(*raw); });
    cv_.notify_all();
  }
  relayserver::AcceptFn Fn() {
    return [this](std::unique_ptr<FrameConn> c) { Accept(std::move(c)); };
  }
  // Closes every accepted connection and joins the echo threads.
  void Stop() {
    std::vector<Thread> threads;
    {
      std::lock_guard l(mu_);
      for (auto& c : conns_) (void)c->Close();
      threads = std::move(threads_);
    }
    for (auto& t : threads) t.Join();
    std::lock_guard l(mu_);
    conns_.clear();
    received_ = 0;
  }
  ~EchoRelay() { Stop(); }
  size_t Accepted() {
    std::lock_guard l(mu_);
    return conns_.size();
  }
  // The server side's read error once its connection ended.
  std::optional<std::string> WaitReadError(std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return !readErrors_.empty(); });
    if (readErrors_.empty()) return std::nullopt;
    return readErrors_.front();
  }
  size_t Received() {
    std::lock_guard l(mu_);
    return received_;
  }
  // Writes a frame on every accepted connection.
  void SendAll(std::span<const uint8_t> frame) {
    std::lock_guard l(mu_);
    for (auto& c : conns_) (void)c->Write(frame);
  }

 private:
  void echo(FrameConn& c) {
    std::vector<uint8_t> buf(9000);
    while (true) {
      auto n = c.Read(buf);
      if (!n) {
        std::lock_guard l(mu_);
        readErrors_.push_back(n.error().Message());
        cv_.notify_all();
        return;
      }
      {
        std::lock_guard l(mu_);
        ++received_;
      }
      if (*n == 1 && buf[0] == 'C') {
        (void)c.Close();
        continue;
      }
      (void)c.Write({buf.data(), *n});
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<FrameConn>> conns_;
  std::vector<Thread> threads_;
  std::vector<std::string> readErrors_;
  size_t received_ = 0;
};

struct TestCA {
  TestCA() {
    auto a = tlsca::Authority::New();
    EXPECT_TRUE(a) << a.error().Message();
    ca = std::move(*a);
    auto c = ca->Issue({"localhost"}, {"127.0.0.1", "::1"});
    EXPECT_TRUE(c) << c.error().Message();
    id = TlsIdentity{c->certPEM, c->keyPEM};
  }
  std::unique_ptr<tlsca::Authority> ca;
  TlsIdentity id;
};

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Reads one frame into a buffer of `size` bytes.
std::string readFrame(FrameConn& c, size_t size = 9000) {
  std::vector<uint8_t> buf(size);
  auto n = c.Read(buf);
  if (!n) return "error: " + n.error().Message();
  return std::string(buf.begin(), buf.begin() + static_cast<long>(*n));
}

// ---------------------------------------------------------------------------
// QUIC

class QUICTest : public ::testing::Test {
 protected:
  void SetUp() override { trust_ = std::make_unique<tlsca::ScopedTrust>(ca_.ca->CertPEM()); }
  std::unique_ptr<relayserver::QuicListener> listen(const std::string& addr) {
    auto l = relayserver::ListenQuic(addr, ca_.id, relay_.Fn());
    EXPECT_TRUE(l) << l.error().Message();
    return l ? std::move(*l) : nullptr;
  }
  TestCA ca_;
  std::unique_ptr<tlsca::ScopedTrust> trust_;
  EchoRelay relay_;
};

TEST_F(QUICTest, RoundTripsOnBothFamiliesWithTheCertificateChecked) {
  struct Case {
    std::string listen, url;
  };
  auto v4 = listen("127.0.0.1:0");
  auto v6 = listen("[::1]:0");
  ASSERT_TRUE(v4 && v6);
  const Case cases[] = {
      {"v4 address", fmt::format("rels://127.0.0.1:{}", v4->Port())},
      {"v4 by name (server name sent)", fmt::format("rel://localhost:{}", v4->Port())},
      {"v6 address", fmt::format("rels://[::1]:{}", v6->Port())},
  };
  QUICDialer d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto conn = d.Dial(Context::Background(), c.url);
    ASSERT_TRUE(conn) << conn.error().Message();
    for (const std::string& msg : std::vector<std::string>{"hello", "", std::string(1300, 'x')}) {
      ASSERT_TRUE((*conn)->Write(bytes(msg)));
      EXPECT_EQ(readFrame(**conn), msg);
    }
    EXPECT_NE((*conn)->LocalAddr(), "unknown");
    EXPECT_NE((*conn)->RemoteAddr().find(c.url.substr(c.url.rfind(':') + 1)), std::string::npos);
    ASSERT_TRUE((*conn)->Close());
    ASSERT_TRUE((*conn)->Close()) << "a second close is harmless";
  }
}

// Two UDP sockets on loopback: `tx` sends to `to`, where `rx` is bound.
struct UDPPair {
  Fd tx;
  Fd rx;
  sockaddr_storage to{};
  void Open() {
    tx = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    rx = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(tx.Valid() && rx.Valid());
    auto& sin = reinterpret_cast<sockaddr_in&>(to);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(rx.Get(), reinterpret_cast<sockaddr*>(&to), sizeof sin), 0);
    socklen_t len = sizeof sin;
    ASSERT_EQ(::getsockname(rx.Get(), reinterpret_cast<sockaddr*>(&to), &len), 0);
  }
};

// Runs of same-size packets leave as segmented sends; the receiver must still
// read every packet on its own, whole and in order: a shorter packet ends a
// run, a longer one starts the next, and a run stops before 64 KiB.
TEST(QUICPackets, SegmentedSendsKeepEveryPacketWholeAndInOrder) {
  UDPPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Open());
  Fd& tx = pair.tx;
  Fd& rx = pair.rx;
  const sockaddr_storage& to = pair.to;
  int bytes = 1 << 20;
  (void)::setsockopt(rx.Get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);

  constexpr size_t kFull = detail::kMaxPacket;
  std::vector<size_t> sizes = {kFull, kFull, kFull, 1000, kFull, 200, 200, kFull, 1, 7};
  while (sizes.size() < 58) sizes.push_back(kFull);  // more than one run's 64 KiB
  sizes.push_back(kFull - 1);
  struct Case {
    const char* name;
    size_t from;
    bool coalesce;
  };
  // The receiver coalesces from the third case on (the socket keeps it).
  for (const Case& c : {Case{"all", 0, false}, Case{"from the third", 2, false}, Case{"all, coalesced", 0, true},
                        Case{"from the third, coalesced", 2, true}}) {
    SCOPED_TRACE(c.name);
    auto out = std::make_unique<detail::PacketOut>();
    for (size_t k = 0; k < sizes.size(); ++k) {
      for (size_t b = 0; b < sizes[k]; ++b) out->Next()[b] = static_cast<uint8_t>(k * 31 + b);
      out->Commit(sizes[k]);
    }
    detail::SendPackets(tx.Get(), to, *out, c.from);
    EXPECT_EQ(out->n, 0u);
    EXPECT_TRUE(out->segment) << "loopback takes segmented sends";

    auto in = std::make_unique<detail::PacketIn>();
    if (c.coalesce) {
      ASSERT_TRUE(detail::EnableCoalescing(rx.Get(), *in)) << "loopback coalesces";
    }
    size_t k = c.from;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (k < sizes.size() && std::chrono::steady_clock::now() < deadline) {
      detail::ReceivePackets(rx.Get(), *in, [&](std::span<const uint8_t> p, const sockaddr_storage&, socklen_t,
                                                uint64_t) {
        ASSERT_LT(k, sizes.size());
        ASSERT_EQ(p.size(), sizes[k]) << "packet " << k;
        for (size_t b = 0; b < p.size(); ++b) ASSERT_EQ(p[b], static_cast<uint8_t>(k * 31 + b)) << "packet " << k;
        ++k;
      });
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(k, sizes.size());
  }
}

// A coalesced read is split back into the packets sent: runs of the segment
// size, the last perhaps shorter; a truncated read keeps only whole segments.
TEST(QUICPackets, CoalescedReadsSplitIntoWholePackets) {
  struct Case {
    const char* name;
    size_t bytes, segment;
    bool truncated;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {"one datagram", 1452, 0, false, {1452}},
      {"one truncated datagram", 2048, 0, true, {}},
      {"even run", 3 * 1452, 1452, false, {1452, 1452, 1452}},
      {"last shorter", 2 * 1452 + 9, 1452, false, {1452, 1452, 9}},
      {"segment as long as the read", 700, 700, false, {700}},
      {"segment longer than the read", 300, 700, false, {300}},
      {"truncated inside a segment", 2 * 1000 + 400, 1000, true, {1000, 1000}},
      {"truncated on a segment's end", 3 * 1000, 1000, true, {1000, 1000, 1000}},
      {"truncated inside the first", 400, 1000, true, {}},
  };
  std::vector<uint8_t> buf(4096);
  for (size_t b = 0; b < buf.size(); ++b) buf[b] = static_cast<uint8_t>(b * 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> got;
    size_t off = 0;
    detail::SplitCoalesced(std::span<const uint8_t>(buf.data(), c.bytes), c.segment, c.truncated,
                           [&](std::span<const uint8_t> p) {
                             EXPECT_EQ(p.data(), buf.data() + off) << "packets follow each other";
                             off += p.size();
                             got.push_back(p.size());
                           });
    EXPECT_EQ(got, c.want);
  }

  // What the system hands a coalescing socket after a segmented send: one
  // read whose control data gives the segment size.
  UDPPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Open());
  Fd& tx = pair.tx;
  Fd& rx = pair.rx;
  const sockaddr_storage& to = pair.to;
  timeval wait{5, 0};
  ASSERT_EQ(::setsockopt(rx.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  auto in = std::make_unique<detail::PacketIn>();
  ASSERT_TRUE(detail::EnableCoalescing(rx.Get(), *in));
  auto out = std::make_unique<detail::PacketOut>();
  const std::vector<size_t> sizes = {detail::kMaxPacket, detail::kMaxPacket, detail::kMaxPacket, 300};
  for (size_t s : sizes) out->Commit(s);
  detail::SendPackets(tx.Get(), to, *out);
  ASSERT_TRUE(out->segment);
  std::vector<uint8_t> big(detail::PacketIn::kCoalescedSize);
  iovec iov{big.data(), big.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr h{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control;
  h.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(rx.Get(), &h, 0);
  ASSERT_EQ(n, static_cast<ssize_t>(3 * detail::kMaxPacket + 300));
  ASSERT_EQ(detail::CoalescedSegment(h), detail::kMaxPacket);
  std::vector<size_t> got;
  detail::SplitCoalesced(std::span<const uint8_t>(big.data(), static_cast<size_t>(n)), detail::kMaxPacket, false,
                         [&](std::span<const uint8_t> p) { got.push_back(p.size()); });
  EXPECT_EQ(got, sizes);
}

TEST_F(QUICTest, RefusesACertificateFromAnotherRoot) {
  auto l = listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  TestCA other;
  tlsca::ScopedTrust wrong(other.ca->CertPEM());
  QUICDialer d;
  auto conn = d.Dial(Context::Background(), fmt::format("rels://127.0.0.1:{}", l->Port()));
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Message().find("TLS"), std::string::npos) << conn.error().Message();
  EXPECT_EQ(relay_.Accepted(), 0u);
}

TEST_F(QUICTest, RefusesACertificateForAnotherHost) {
  auto cert = ca_.ca->Issue({"relay.invalid"}, {"192.0.2.1"});
  ASSERT_TRUE(cert) << cert.error().Message();
  auto l = relayserver::ListenQuic("127.0.0.1:0", TlsIdentity{cert->certPEM, cert->keyPEM}, relay_.Fn());
  ASSERT_TRUE(l) << l.error().Message();
  QUICDialer d;
  for (std::string url : {"rels://127.0.0.1:{}", "rels://localhost:{}"}) {
    auto conn = d.Dial(Context::Background(), fmt::format(fmt::runtime(url), (*l)->Port()));
    ASSERT_FALSE(conn) << url;
    EXPECT_NE(conn.error().Message().find("TLS"), std::string::npos) << conn.error().Message();
  }
  EXPECT_EQ(relay_.Accepted(), 0u);
}

TEST_F(QUICTest, ReadCutsALongDatagramToTheBuffer) {
  auto l = listen("127.0.0.1:0");
  QUICDialer d;
  auto conn = d.Dial(Context::Background(), fmt::format("rels://127.0.0.1:{}", l->Port()));
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE((*conn)->Write(bytes("0123456789abcdef")));
  EXPECT_EQ(readFrame(**conn, 10), "0123456789");
  ASSERT_TRUE((*conn)->Write(bytes("next")));
  EXPECT_EQ(readFrame(**conn, 10), "next") << "the rest of the long datagram is gone";
}

TEST_F(QUICTest, EitherSideClosingEndsTheOtherWithTheSessionText) {
  auto l = listen("127.0.0.1:0");
  QUICDialer d;
  std::string url = fmt::format("rels://127.0.0.1:{}", l->Port());

  // The agent closes: the relay's read fails.
  auto a = d.Dial(Context::Background(), url);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE((*a)->Write(bytes("hi")));
  EXPECT_EQ(readFrame(**a), "hi");
  ASSERT_TRUE((*a)->Close());
  EXPECT_EQ(relay_.WaitReadError(5s).value_or("no error"), kQUICSessionClosed);
  auto w = (*a)->Write(bytes("late"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), kQUICSessionClosed);

  // The relay closes: the agent's read and later writes fail.
  auto b = d.Dial(Context::Background(), url);
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_TRUE((*b)->Write(bytes("C")));
  EXPECT_EQ(readFrame(**b), std::string("error: ") + std::string(kQUICSessionClosed));
  w = (*b)->Write(bytes("late"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), kQUICSessionClosed);
}

// A NAT between the agent and the relay on loopback: the agent dials its
// port, and it forwards from a socket of its own (the mapping) to the relay
// and the relay's answers back. Rebind takes a new mapping, a new source
// port, and forgets the old one, as a NAT whose connection tracking was
// flushed: the relay's packets to the old port are lost. Drop loses every
// packet both ways.
class TestNAT {
 public:
  explicit TestNAT(uint16_t relayPort) {
    relay_ = loopback(relayPort);
    inside_ = bound();
    mapping_ = bound();
    wake_ = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    socklen_t len = sizeof inAddr_;
    ::getsockname(inside_.Get(), reinterpret_cast<sockaddr*>(&inAddr_), &len);
    thread_ = Thread("test-nat", Context::Background(), [this](const Context& ctx) { run(ctx); });
  }
  ~TestNAT() { thread_.Stop(); }
  uint16_t Port() const { return ntohs(inAddr_.sin_port); }
  // Returns once the new mapping is in place.
  void Rebind() {
    std::unique_lock l(mu_);
    uint64_t want = ++rebindsAsked_;
    poke();
    cv_.wait(l, [&] { return rebindsDone_ == want; });
  }
  void Drop(bool on) { drop_ = on; }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  static Fd bound() {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(0);
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  void poke() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
  }
  void run(const Context& ctx) {
    DoneRegistration reg = ctx.OnDone([this] { poke(); });
    std::array<uint8_t, 65536> buf;
    while (!ctx.Done()) {
      pollfd pfds[3] = {{inside_.Get(), POLLIN, 0}, {mapping_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
      if (::poll(pfds, 3, -1) < 0) continue;
      if ((pfds[2].revents & POLLIN) != 0) {
        uint64_t v;
        [[maybe_unused]] ssize_t n = ::read(wake_.Get(), &v, sizeof v);
        std::lock_guard l(mu_);
        if (rebindsDone_ != rebindsAsked_) {
          mapping_ = bound();  // the old one closes: what is sent to it is lost
          rebindsDone_ = rebindsAsked_;
          cv_.notify_all();
          continue;
        }
      }
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n;
      while ((n = ::recvfrom(inside_.Get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len)) >= 0) {
        agent_ = from;
        if (!drop_) ::sendto(mapping_.Get(), buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&relay_), sizeof relay_);
        len = sizeof from;
      }
      while ((n = ::recv(mapping_.Get(), buf.data(), buf.size(), 0)) >= 0) {
        if (!drop_ && agent_.sin_port != 0) {
          ::sendto(inside_.Get(), buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&agent_), sizeof agent_);
        }
      }
    }
  }

  sockaddr_in relay_{}, inAddr_{}, agent_{};
  Fd inside_, mapping_, wake_;
  std::atomic<bool> drop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t rebindsAsked_ = 0, rebindsDone_ = 0;
  Thread thread_;
};

// Short periods for the path check, as the agent's are 5 s and 5 s.
QUICOptions quickPathCheck() {
  QUICOptions o;
  o.pathCheck = 300ms;
  o.pathSilence = 1500ms;
  return o;
}

// A NAT that maps the agent anew (its connection tracking flushed) must not
// cut the link: what the agent sends next comes from the new port, and the
// relay moves the connection there; a link with nothing to send finds the
// relay again through its path check's PING.
TEST_F(QUICTest, KeepsWorkingWhenTheNATMapsTheAgentAnew) {
  auto l = listen("127.0.0.1:0");
  TestNAT nat(l->Port());
  QUICDialer d(quickPathCheck());
  auto conn = d.Dial(Context::Background(), fmt::format("rels://127.0.0.1:{}", nat.Port()));
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE((*conn)->Write(bytes("before")));
  EXPECT_EQ(readFrame(**conn), "before");

  // The agent speaks first.
  nat.Rebind();
  ASSERT_TRUE((*conn)->Write(bytes("after")));
  EXPECT_EQ(readFrame(**conn), "after");

  // The relay speaks first: its frames go to the old port until the agent's
  // PING shows the new one. The agent's acknowledgement of the echo leaves
  // (within the 25 ms ACK delay) before the rebinding, so that the PING is
  // what it sends next.
  std::this_thread::sleep_for(100ms);
  nat.Rebind();
  std::atomic<bool> seen{false};
  Thread sender("test-send", Context::Background(), [&](const Context& ctx) {
    while (!seen && !ctx.Done()) {
      relay_.SendAll(bytes("from relay"));
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_EQ(readFrame(**conn), "from relay");
  seen = true;
  sender.Stop();
  ASSERT_TRUE((*conn)->Write(bytes("still")));
  std::string got;
  while ((got = readFrame(**conn)) == "from relay") {
  }
  EXPECT_EQ(got, "still");
  EXPECT_EQ(relay_.Accepted(), 1u) << "the one connection carried on";
}

// The path check keeps an idle link that the relay answers, and ends one
// whose relay went silent soon after the check's periods, not at the idle
// timeout.
TEST_F(QUICTest, AnIdleLinkLivesAndASilentPathEndsIt) {
  auto l = listen("127.0.0.1:0");
  TestNAT nat(l->Port());
  QUICDialer d(quickPathCheck());
  auto conn = d.Dial(Context::Background(), fmt::format("rels://127.0.0.1:{}", nat.Port()));
  ASSERT_TRUE(conn) << conn.error().Message();
  std::this_thread::sleep_for(3s);  // twice the check's whole period, no frame either way
  ASSERT_TRUE((*conn)->Write(bytes("idle")));
  EXPECT_EQ(readFrame(**conn), "idle");

  nat.Drop(true);
  std::string got = readFrame(**conn);
  EXPECT_NE(got.find("relay QUIC path went silent: nothing from the relay for"), std::string::npos) << got;
  EXPECT_FALSE((*conn)->Write(bytes("late")));
}

// ---------------------------------------------------------------------------
// QUIC sessions in memory

// An agent's session and a relay's joined in memory, on a clock the test
// moves from timer to timer: every packet arrives at once unless `lose`
// says it is lost on the way.
class SessionPair : public detail::CidRegistry {
 public:
  SessionPair(const TestCA& ca, detail::QuicTimings timings) : timings_(timings) {
    auto cred = detail::ServerCredentials::New(ca.id.certPem, ca.id.keyPem);
    EXPECT_TRUE(cred) << cred.error().Message();
    cred_ = std::move(*cred);
    detail::QuicSession::ClientConfig cfg;
    cfg.local = agentAddr_;
    cfg.remote = relayAddr_;
    cfg.serverName = "localhost";
    cfg.verifyHost = "localhost";
    cfg.rootsPem = ca.ca->CertPEM();
    cfg.timings = timings;
    auto c = detail::QuicSession::NewClient(cfg, *detail::DatagramPipe::New());
    EXPECT_TRUE(c) << c.error().Message();
    agent = std::move(*c);
    ToSockaddr(relayAddr_, relaySa_, AF_INET);
    now = detail::QuicNow();
  }
  // One session a side: the relay's registry of connection ids has nothing to do.
  void AddCid(const ngtcp2_cid&, detail::QuicSession*) override {}
  void RemoveCid(const ngtcp2_cid&) override {}

  // Moves the clock on to `until`, handling each timer that falls due on
  // the way and passing the packets both sides write.
  void RunUntil(uint64_t until) {
    flush();
    for (int steps = 0; steps < 100000; ++steps) {
      uint64_t next = std::min(agent->Expiry(), relay ? relay->Expiry() : UINT64_MAX);
      if (next > until) break;
      now = std::max(now, next);
      if (now >= agent->Expiry()) agent->OnExpiry(now);
      if (relay && now >= relay->Expiry()) relay->OnExpiry(now);
      flush();
    }
    now = std::max(now, until);
  }
  void Run(std::chrono::nanoseconds d) { RunUntil(now + static_cast<uint64_t>(d.count())); }

  // Says whether the next packet from the agent (or from the relay) is lost.
  std::function<bool(bool fromAgent)> lose = [](bool) { return false; };
  std::unique_ptr<detail::QuicSession> agent, relay;
  uint64_t now;
  size_t agentSent = 0;     // packets the agent wrote
  uint64_t agentHeard = 0;  // when the last of the relay's packets reached the agent
  std::vector<std::string> relayGot;  // frames that reached the relay

 private:
  // Passes packets both ways until neither side has more to write.
  void flush() {
    for (bool moved = true; moved;) {
      moved = false;
      for (bool more = true; more && !agent->Ended();) {
        more = agent->Write(out_, now);
        for (size_t i = 0; i < out_.n; ++i) {
          moved = true;
          ++agentSent;
          if (!lose(true)) toRelay(out_.buf[i].data(), out_.len[i]);
        }
        out_.n = 0;
      }
      for (bool more = true; relay && more && !relay->Ended();) {
        more = relay->Write(out_, now);
        for (size_t i = 0; i < out_.n; ++i) {
          moved = true;
          if (lose(false)) continue;
          agentHeard = now;
          agent->Read(out_.buf[i].data(), out_.len[i], relaySa_, now);
        }
        out_.n = 0;
      }
    }
  }
  void toRelay(const uint8_t* data, size_t len) {
    sockaddr_storage from{};
    ToSockaddr(agentAddr_, from, AF_INET);
    if (!relay) {
      ngtcp2_pkt_hd hd;
      if (ngtcp2_accept(&hd, data, len) != 0) return;
      detail::QuicSession::ServerConfig cfg;
      cfg.local = relayAddr_;
      cfg.remote = agentAddr_;
      cfg.cred = cred_.get();
      cfg.resetSecret = &resetSecret_;
      cfg.cids = this;
      cfg.timings = timings_;
      auto s = detail::QuicSession::NewServer(cfg, hd, *detail::DatagramPipe::New());
      ASSERT_TRUE(s) << s.error().Message();
      relay = std::move(*s);
      relay->Pipe().SetReceiver([this](std::span<const uint8_t> f) { relayGot.emplace_back(f.begin(), f.end()); },
                                [](const Error&) {});
    }
    relay->Read(data, len, from, now);
  }
  detail::QuicTimings timings_;
  AddrPort agentAddr_ = *AddrPort::Parse("192.0.2.1:40000");
  AddrPort relayAddr_ = *AddrPort::Parse("198.51.100.1:443");
  sockaddr_storage relaySa_{};
  std::unique_ptr<detail::ServerCredentials> cred_;
  std::array<uint8_t, 32> resetSecret_{};
  detail::PacketOut out_;
};

// An idle link's path check on a lossy path: a lost PING or a lost answer
// is not the end, since the agent PINGs again until the relay answers; only
// a path that stays silent (each way) ends the link, once the check's
// periods have passed since the last packet from the relay.
TEST(QUICPathCheck, LostPingsAreSentAgainAndOnlyASilentPathEndsTheLink) {
  struct Case {
    const char* name;
    bool fromAgent;  // the direction that loses packets
    size_t lost;     // how many in a row, once the link is idle
    bool ends;
  };
  const Case cases[] = {
      {"the first PING", true, 1, false},
      {"the answer to the first PING", false, 1, false},
      {"four PINGs in a row", true, 4, false},
      {"everything the agent sends", true, SIZE_MAX, true},
      {"everything the relay sends", false, SIZE_MAX, true},
  };
  TestCA ca;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const detail::QuicTimings t;  // the agent's: 5 s and 5 s
    SessionPair p(ca, t);
    p.Run(1s);
    ASSERT_TRUE(p.agent->HandshakeDone());
    const uint64_t heard = p.agentHeard;
    ASSERT_NE(heard, 0u);
    size_t lost = 0;
    p.lose = [&](bool fromAgent) { return fromAgent == c.fromAgent && lost++ < c.lost; };
    const uint64_t silentEnd = heard + static_cast<uint64_t>((t.pathCheck + t.pathSilence).count());
    p.RunUntil(silentEnd - 1000000);
    EXPECT_FALSE(p.agent->Ended()) << "ended before the check's periods were over";
    p.RunUntil(silentEnd + 1000000);
    EXPECT_EQ(p.agent->Ended(), c.ends);
    if (c.ends) {
      auto err = p.agent->Pipe().ClosedError();
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Message(), "relay QUIC path went silent: nothing from the relay for 10s");
      continue;
    }
    // Answered, the agent is back to a PING a keep-alive period (5 s, and
    // an acknowledgement now and then), not one a second.
    p.lose = [](bool) { return false; };
    p.Run(1s);
    const size_t sent = p.agentSent;
    p.Run(60s);
    EXPECT_FALSE(p.agent->Ended());
    EXPECT_LT(p.agentSent - sent, 2 * 60 / 5);
    ASSERT_EQ(p.agent->Pipe().Push(bytes("still there")), detail::DatagramPipe::PushResult::Queued);
    p.Run(1ms);
    EXPECT_EQ(p.relayGot, std::vector<std::string>{"still there"});
  }
}

// A send direction whose whole congestion window was lost (a blackout while
// frames were queued) sends again once the path heals: the lost packets are
// found lost, and the frames queued behind them go. Either side may be the
// one whose packets were lost.
TEST(QUICLossRecovery, AWindowLostWholeInABlackoutDoesNotStallItsSide) {
  TestCA ca;
  for (bool relaySends : {true, false}) {
    SCOPED_TRACE(relaySends ? "the relay sends" : "the agent sends");
    SessionPair p(ca, detail::QuicTimings{});
    size_t agentGot = 0;
    p.agent->Pipe().SetReceiver([&](std::span<const uint8_t>) { ++agentGot; }, [](const Error&) {});
    p.Run(1s);
    ASSERT_TRUE(p.agent->HandshakeDone());
    ASSERT_TRUE(p.relay);
    detail::QuicSession& sender = relaySends ? *p.relay : *p.agent;
    auto received = [&] { return relaySends ? agentGot : p.relayGot.size(); };

    // Every packet of the sending side is lost for 200 ms while 300 frames
    // of 1200 bytes are queued there.
    p.lose = [&](bool fromAgent) { return fromAgent != relaySends; };
    const std::string frame(1200, 'x');
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(sender.Pipe().Push(bytes(frame)), detail::DatagramPipe::PushResult::Queued);
    }
    p.Run(200ms);
    ASSERT_EQ(received(), 0u);
    ASSERT_GT(sender.Pipe().SendQueued(), 0u) << "the window held nothing back";

    p.lose = [](bool) { return false; };
    // The path heals: within a second (a few probe timeouts) every frame
    // queued has gone.
    p.Run(1s);
    EXPECT_EQ(sender.Pipe().SendQueued(), 0u);
    EXPECT_GT(received(), 0u);
    EXPECT_FALSE(p.agent->Ended());
    // And the link goes on as before.
    ASSERT_EQ(sender.Pipe().Push(bytes("after")), detail::DatagramPipe::PushResult::Queued);
    const size_t before = received();
    p.Run(100ms);
    EXPECT_EQ(received(), before + 1);
  }
}

TEST_F(QUICTest, DeadlinesAreRefusedWithFixedTexts) {
  auto l = listen("127.0.0.1:0");
  QUICDialer d;
  auto conn = d.Dial(Context::Background(), fmt::format("rels://127.0.0.1:{}", l->Port()));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->SetReadDeadline().error().Message(), kDeadlineRead);
  EXPECT_EQ((*conn)->SetWriteDeadline().error().Message(), kDeadlineWrite);
  EXPECT_EQ((*conn)->SetDeadline().error().Message(), kDeadlineBoth);
}

TEST_F(QUICTest, ADialToNobodyEndsWithTheContext) {
  // A bound UDP port that never answers.
  auto l = listen("127.0.0.1:0");
  uint16_t port = l->Port();
  l->Stop();
  QUICDialer d;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), SystemClock::Get(), 300ms);
  auto conn = d.Dial(ctx, fmt::format("rels://127.0.0.1:{}", port));
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), ErrDeadlineExceeded)) << conn.error().Message();
}

// ---------------------------------------------------------------------------
// WebSocket

class WSTest : public QUICTest {
 protected:
  std::unique_ptr<relayserver::WsListener> listenWS(bool tls) {
    auto l = relayserver::ListenWebSocket("127.0.0.1:0", tls ? &ca_.id : nullptr, relay_.Fn());
    EXPECT_TRUE(l) << l.error().Message();
    return l ? std::move(*l) : nullptr;
  }
};

TEST_F(WSTest, RoundTripsOnTheRelayPathPlainAndTLS) {
  auto plain = listenWS(false);
  auto tls = listenWS(true);
  ASSERT_TRUE(plain && tls);
  const std::string urls[] = {
      fmt::format("rel://127.0.0.1:{}", plain->Port()),
      // Any path of the relay URL is replaced by "/relay" (the listener
      // refuses every other path).
      fmt::format("rel://127.0.0.1:{}/elsewhere", plain->Port()),
      fmt::format("rels://localhost:{}", tls->Port()),
      fmt::format("rels://127.0.0.1:{}", tls->Port()),
  };
  WSDialer d;
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto conn = d.Dial(Context::Background(), url);
    ASSERT_TRUE(conn) << conn.error().Message();
    for (const std::string& msg : std::vector<std::string>{"hello", std::string(8820, 'y')}) {
      ASSERT_TRUE((*conn)->Write(bytes(msg)));
      EXPECT_EQ(readFrame(**conn), msg);
    }
    ASSERT_TRUE((*conn)->Write(bytes("0123456789abcdef")));
    EXPECT_EQ(readFrame(**conn, 10), "0123456789");
    EXPECT_EQ((*conn)->RemoteAddr(), url);
    EXPECT_EQ((*conn)->LocalAddr(), "unknown");
    EXPECT_EQ((*conn)->SetDeadline().error().Message(), kDeadlineBoth);
    ASSERT_TRUE((*conn)->Close());
    EXPECT_FALSE((*conn)->Write(bytes("late")));
    ASSERT_TRUE((*conn)->Close());
  }
}

// A relay that never answers the TCP handshake holds no thread of the
// blocking pool, however many dials wait for it, and a dial ends as soon as
// its context does.
TEST_F(WSTest, DialsToASilentRelayHoldNoThreadAndEndWithTheirContext) {
  directnet::testing::SilentListener silent;
  ASSERT_NE(silent.Port(), 0);
  constexpr size_t kDials = 12;  // for each scheme: together more than the blocking pool's threads
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  struct Ends {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Result<std::unique_ptr<FrameConn>>> got;
  };
  auto ends = std::make_shared<Ends>();
  WSDialer d;
  for (const char* scheme : {"rel", "rels"}) {
    for (size_t i = 0; i < kDials; ++i) {
      d.DialAsync(ctx, fmt::format("{}://{}", scheme, silent.Addr().String()), WorkerPool::Shared(),
                  [ends](Result<std::unique_ptr<FrameConn>> r) {
                    std::lock_guard l(ends->mu);
                    ends->got.push_back(std::move(r));
                    ends->cv.notify_all();
                  });
    }
  }
  EXPECT_TRUE(directnet::testing::PoolTakesJobsAtOnce(BlockingPool::Shared(), 8));
  {
    std::lock_guard l(ends->mu);
    EXPECT_TRUE(ends->got.empty());
  }
  cancel();
  std::unique_lock l(ends->mu);
  ASSERT_TRUE(ends->cv.wait_for(l, 30s, [&] { return ends->got.size() == 2 * kDials; }));
  for (const auto& r : ends->got) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Message();
  }
}

TEST_F(WSTest, RefusesACertificateFromAnotherRoot) {
  auto l = listenWS(true);
  TestCA other;
  tlsca::ScopedTrust wrong(other.ca->CertPEM());
  WSDialer d;
  auto conn = d.Dial(Context::Background(), fmt::format("rels://localhost:{}", l->Port()));
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Message().find("certificate verify failed"), std::string::npos) << conn.error().Message();
}

TEST_F(WSTest, ARelayClosingEndsTheRead) {
  auto l = listenWS(false);
  WSDialer d;
  auto conn = d.Dial(Context::Background(), fmt::format("rel://127.0.0.1:{}", l->Port()));
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE((*conn)->Write(bytes("C")));
  EXPECT_EQ(readFrame(**conn).rfind("error: ", 0), 0u);
}

// Reads from `s` until what came holds the end of an HTTP header and `more`
// bytes past it, or until nothing comes for 30 s.
std::string readHeaderAnd(boost::asio::ip::tcp::socket& s, size_t more) {
  const timeval limit{30, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  char buf[4096];
  for (;;) {
    const size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos && got.size() >= end + 4 + more) return got;
    const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// Bytes that come in the same read as the other side's handshake are frames
// already: the client keeps what follows the relay's answer, the relay what
// follows the client's request. An answer with the wrong key fails the dial.
TEST_F(WSTest, FramesRightBehindTheHandshakeAreKept) {
  namespace net = boost::asio;
  // The example of the protocol's definition.
  EXPECT_EQ(detail::WSAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  for (const bool rightKey : {true, false}) {
    SCOPED_TRACE(rightKey ? "right key" : "wrong key");
    net::io_context ioc;
    net::ip::tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
    Thread server("test-server", Context::Background(), [&](const Context&) {
      auto s = acc.accept();
      const std::string req = readHeaderAnd(s, 0);
      const size_t at = req.find("Sec-WebSocket-Key: ") + 19;
      const std::string key = rightKey ? req.substr(at, req.find("\r\n", at) - at) : "dGhlIHNhbXBsZSBub25jZQ==";
      std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " + detail::WSAcceptFor(key) + "\r\n\r\n";
      out += std::string("\x82\x05" "early", 7);  // an unmasked binary frame, in the same write
      net::write(s, net::buffer(out));
      boost::beast::error_code ec;
      s.shutdown(net::socket_base::shutdown_send, ec);  // a lost frame fails the read rather than waiting
      char b[64];
      while (!ec) s.read_some(net::buffer(b), ec);  // until the client goes
    });
    WSDialer d;
    auto conn = d.Dial(Context::Background(), fmt::format("rel://127.0.0.1:{}", acc.local_endpoint().port()));
    if (rightKey) {
      ASSERT_TRUE(conn) << conn.error().Message();
      EXPECT_EQ(readFrame(**conn), "early");
      ASSERT_TRUE((*conn)->Close());
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().Message(), "WebSocket upgrade answered with the wrong key");
    }
    server.Join();
  }

  // The relay's side: a request and a masked frame in one write.
  auto l = listenWS(false);
  net::io_context ioc;
  net::ip::tcp::socket s(ioc);
  s.connect({net::ip::make_address("127.0.0.1"), l->Port()});
  std::string req = "GET /relay HTTP/1.1\r\nHost: relay.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::vector<uint8_t> frame(detail::WSFrameSize(5, detail::WSRole::Client));
  const uint8_t mask[4] = {9, 8, 7, 6};
  detail::EncodeWSFrame(frame.data(), detail::kWSBinary, bytes("hello"), detail::WSRole::Client, mask);
  req.append(frame.begin(), frame.end());
  net::write(s, net::buffer(req));
  // The answer, then the echo: unmasked.
  const std::string got = readHeaderAnd(s, 7);
  const size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << got;
  EXPECT_EQ(got.rfind("HTTP/1.1 101", 0), 0u) << got;
  EXPECT_NE(got.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << got;
  EXPECT_EQ(got.substr(end + 4), std::string("\x82\x05" "hello", 7));
}

// A one-shot WebSocket server that sends a text message, then a binary one.
TEST(WSText, ATextMessageFailsTheRead) {
  namespace net = boost::asio;
  namespace ws = boost::beast::websocket;
  net::io_context ioc;
  net::ip::tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
  uint16_t port = acc.local_endpoint().port();
  Thread server("test-server", Context::Background(), [&](const Context&) {
    ws::stream<net::ip::tcp::socket> s(acc.accept());
    s.accept();
    s.text(true);
    s.write(net::buffer(std::string("text")));
    s.binary(true);
    s.write(net::buffer(std::string("binary")));
    boost::beast::flat_buffer b;
    boost::beast::error_code ec;
    s.read(b, ec);  // until the client goes
  });
  WSDialer d;
  auto conn = d.Dial(Context::Background(), fmt::format("rel://127.0.0.1:{}", port));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(readFrame(**conn), "error: relay sent a non binary WebSocket message");
  EXPECT_EQ(readFrame(**conn), "binary");
  ASSERT_TRUE((*conn)->Close());
  server.Join();
}

// Frame i of a burst: its size from a cycle across the WebSocket header's
// length forms and past a batch's bound, its bytes from i.
std::vector<uint8_t> burstFrame(int i) {
  static constexpr size_t kSizes[] = {1, 125, 126, 127, 1400, 9000, 4, 65, 3000, 8999};
  std::vector<uint8_t> f(kSizes[static_cast<size_t>(i) % std::size(kSizes)]);
  for (size_t j = 0; j < f.size(); ++j) f[j] = static_cast<uint8_t>(i * 31 + static_cast<int>(j) * 7);
  return f;
}

// Writes frames [from, to) as fast as the send queue takes them; false
// when the connection takes none for a minute.
bool writeBurst(FrameConn& c, int from, int to) {
  for (int i = from; i < to; ++i) {
    auto f = burstFrame(i);
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!c.Write(f)) {  // a full queue refuses at once
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
  }
  return true;
}

// Frames written in a burst are written in batches, on both sides of the
// relay: every frame comes back whole, once, in order.
TEST_F(WSTest, ABurstComesBackWholeAndInOrder) {
  auto plain = listenWS(false);
  auto tls = listenWS(true);
  ASSERT_TRUE(plain && tls);
  constexpr int kRounds = 5, kPerRound = 300;  // a round fits the relay's send queue
  WSDialer d;
  for (const auto& url : {fmt::format("rel://127.0.0.1:{}", plain->Port()), fmt::format("rels://127.0.0.1:{}", tls->Port())}) {
    SCOPED_TRACE(url);
    auto conn = d.Dial(Context::Background(), url);
    ASSERT_TRUE(conn) << conn.error().Message();
    std::vector<uint8_t> buf(9000);
    for (int round = 0; round < kRounds; ++round) {
      ASSERT_TRUE(writeBurst(**conn, round * kPerRound, (round + 1) * kPerRound));
      for (int i = round * kPerRound; i < (round + 1) * kPerRound; ++i) {
        auto n = (*conn)->Read(buf);
        ASSERT_TRUE(n) << "frame " << i << ": " << n.error().Message();
        ASSERT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(*n)), burstFrame(i)) << "frame " << i;
      }
    }
    ASSERT_TRUE((*conn)->Close());
    relay_.Stop();
  }
}

// A peer that pings during a burst gets its pongs between whole frames: the
// answers the WebSocket layer writes on its own join a batch without
// splitting a frame.
TEST(WSBatch, PingsDuringABurstLeaveEveryFrameWhole) {
  namespace net = boost::asio;
  namespace ws = boost::beast::websocket;
  constexpr int kFrames = 2000;
  net::io_context ioc;
  net::ip::tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = acc.local_endpoint().port();
  std::atomic<int> good{0};
  std::atomic<bool> readAll{false};  // the server is past its reads, whole or not
  int pongs = 0;
  std::string bad;
  Thread server("test-server", Context::Background(), [&](const Context&) {
    ws::stream<net::ip::tcp::socket> s(acc.accept());
    s.control_callback([&](ws::frame_type t, boost::beast::string_view) { pongs += t == ws::frame_type::pong; });
    s.accept();
    boost::beast::error_code ec;
    for (int i = 0; i < kFrames; ++i) {
      boost::beast::flat_buffer b;
      s.read(b, ec);
      if (ec) {
        bad = fmt::format("frame {}: {}", i, ec.message());
        break;
      }
      const auto* p = static_cast<const uint8_t*>(b.cdata().data());
      if (std::vector<uint8_t>(p, p + b.size()) != burstFrame(i)) {
        bad = fmt::format("frame {} damaged ({} bytes)", i, b.size());
        break;
      }
      ++good;
      if (i % 16 == 0) s.ping({}, ec);
    }
    readAll = true;
    // Until the client goes: the last pongs are read on the way.
    boost::beast::flat_buffer b;
    s.read(b, ec);
  });
  WSDialer d;
  auto conn = d.Dial(Context::Background(), fmt::format("rel://127.0.0.1:{}", port));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_TRUE(writeBurst(**conn, 0, kFrames));
  for (int i = 0; i < 6000 && !readAll.load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE((*conn)->Close());
  server.Join();
  EXPECT_EQ(bad, "");
  EXPECT_EQ(good, kFrames);
  EXPECT_GT(pongs, 0);
}

// While the socket takes nothing (its loop is not running yet), the send
// queue takes messages up to its bound in bytes, so many small ones fit
// where few large ones do; beyond it a write fails at once and is counted.
// Once the loop runs, every message taken goes out whole and in order.
TEST(WSSendQueue, HoldsMessagesUpToItsByteBoundThenRefusesAndCounts) {
  namespace net = boost::asio;
  namespace ws = boost::beast::websocket;
  constexpr size_t kBound = 128 * 1024;  // two of the largest messages: the least the queue holds
  for (const size_t size : {size_t{60}, size_t{1400}}) {
    SCOPED_TRACE(size);
    net::io_context ioc;
    net::ip::tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
    std::vector<std::vector<uint8_t>> got;
    Thread server("test-server", Context::Background(), [&](const Context&) {
      ws::stream<net::ip::tcp::socket> s(acc.accept());
      s.accept();
      boost::beast::error_code ec;
      for (;;) {
        boost::beast::flat_buffer b;
        s.read(b, ec);
        if (ec) return;  // the client went
        const auto* p = static_cast<const uint8_t*>(b.cdata().data());
        got.emplace_back(p, p + b.size());
      }
    });
    detail::PlainStream client(ioc);
    client.connect(acc.local_endpoint());
    std::optional<Error> hs = Error("handshake not over");
    std::vector<uint8_t> preread;
    detail::AsyncWSClientUpgrade(client, "127.0.0.1", "/relay", [&](std::optional<Error> err, std::vector<uint8_t> pre) {
      hs = std::move(err);
      preread = std::move(pre);
    });
    ioc.run();  // until the handshake is over: nothing else is started
    ioc.restart();
    ASSERT_FALSE(hs) << hs->Message();
    auto core = std::make_shared<detail::WSCore<detail::PlainStream>>(std::move(client), detail::WSRole::Client,
                                                                      preread, kBound, 16);

    std::vector<std::vector<uint8_t>> sent;
    for (;;) {
      std::vector<uint8_t> m(size, static_cast<uint8_t>(sent.size()));
      if (!core->Write(m)) break;
      sent.push_back(std::move(m));
      ASSERT_LE(core->SendQueued(), kBound);
    }
    EXPECT_EQ(sent.size(), kBound / (size + 2)) << "each message takes its bytes and 2 more";
    EXPECT_EQ(core->SendDropped(), 1u);
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(core->Write(std::vector<uint8_t>(size)));
    EXPECT_EQ(core->SendDropped(), 11u);

    Thread loop("test-loop", Context::Background(), [&](const Context&) {
      auto work = net::make_work_guard(ioc);
      ioc.run_for(60s);
    });
    for (int i = 0; i < 6000 && core->SendQueued() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(core->SendQueued(), 0u);
    core->Close();  // once the queue is written; the server's read then ends
    server.Join();
    ioc.stop();
    loop.Join();
    EXPECT_EQ(got, sent);
  }
}

// ---------------------------------------------------------------------------
// Race

class RaceTest : public WSTest {
 protected:
  // A port nothing listens on (TCP refused; UDP silent).
  uint16_t closedPort() {
    auto l = relayserver::ListenWebSocket("127.0.0.1:0", nullptr, relay_.Fn());
    uint16_t p = (*l)->Port();
    (*l)->Stop();
    return p;
  }
  QUICDialer quic_;
  WSDialer ws_;
};

// A TCP socket bound to 127.0.0.1:`port` and not listening: connections
// to the port are refused, and no other socket of the host can take it.
int holdTcpPort(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

TEST_F(RaceTest, TakesWhicheverTransportIsUp) {
  // Both listeners on one port number: QUIC on UDP, WebSocket on TCP. The
  // TCP port is held from the start, so that no other program's socket
  // takes it before the WebSocket listener does.
  std::unique_ptr<relayserver::QuicListener> q;
  int tcpHold = -1;
  for (int i = 0; i < 20 && tcpHold < 0; ++i) {
    if (q) q->Stop();
    q = listen("127.0.0.1:0");
    ASSERT_TRUE(q);
    tcpHold = holdTcpPort(q->Port());
  }
  ASSERT_GE(tcpHold, 0) << "no port number free for both UDP and TCP";
  uint16_t port = q->Port();
  {
    RaceDial race(fmt::format("rels://localhost:{}", port), {&quic_, &ws_});
    auto c = race.Dial();
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_NE((*c)->LocalAddr(), "unknown") << "the QUIC connection won";
    ASSERT_TRUE((*c)->Write(bytes("via quic")));
    EXPECT_EQ(readFrame(**c), "via quic");
  }
  q->Stop();
  ::close(tcpHold);
  auto w = relayserver::ListenWebSocket(fmt::format("127.0.0.1:{}", port), &ca_.id, relay_.Fn());
  ASSERT_TRUE(w) << w.error().Message();
  RaceDial race(fmt::format("rels://localhost:{}", port), {&quic_, &ws_});
  auto c = race.Dial();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->LocalAddr(), "unknown") << "the WebSocket won";
  ASSERT_TRUE((*c)->Write(bytes("via ws")));
  EXPECT_EQ(readFrame(**c), "via ws");
}

TEST_F(RaceTest, FailsWhenNoTransportComesUp) {
  RaceTimings t{.connectionTimeout = 300ms};
  const std::string urls[] = {"https://relay.example", fmt::format("rel://127.0.0.1:{}", closedPort())};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    RaceDial race(url, {&quic_, &ws_}, t);
    auto c = race.Dial();
    ASSERT_FALSE(c);
    EXPECT_TRUE(Is(c.error(), ErrRelayUnreachable)) << c.error().Message();
    EXPECT_EQ(c.error().Message(), "relay unreachable over every transport");
  }
  for (Dialer* d : std::vector<Dialer*>{&quic_, &ws_}) {
    auto c = d->Dial(Context::Background(), "https://relay.example");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "unsupported scheme: https://relay.example");
  }
}

// Fake transports: each answers after `delay` with a connection (or an
// error), or waits for its context when `block` is set.
class FakeConn final : public FrameConn {
 public:
  explicit FakeConn(std::atomic<int>& closes) : closes_(closes) {}
  Result<size_t> Read(std::span<uint8_t>) override { return Fail("fake"); }
  Result<void> Write(std::span<const uint8_t>) override { return {}; }
  Result<void> Close() override {
    closes_.fetch_add(1);
    return {};
  }
  std::string LocalAddr() const override { return "unknown"; }
  std::string RemoteAddr() const override { return "fake"; }
  Result<void> SetReadDeadline() override { return Fail(std::string(kDeadlineRead)); }
  Result<void> SetWriteDeadline() override { return Fail(std::string(kDeadlineWrite)); }
  Result<void> SetDeadline() override { return Fail(std::string(kDeadlineBoth)); }

 private:
  std::atomic<int>& closes_;
};

class FakeDialer final : public Dialer {
 public:
  FakeDialer(std::string name, std::chrono::milliseconds delay, bool ok, bool block, std::atomic<int>& closes)
      : name_(std::move(name)), delay_(delay), ok_(ok), block_(block), closes_(closes) {}
  Result<std::unique_ptr<FrameConn>> Dial(const Context& ctx, std::string_view) override {
    if (block_) {
      ctx.Wait();
      return Fail(*ctx.Err());
    }
    // A zero delay answers without looking at the context: a transport that
    // came up while the race was cancelling it.
    if (delay_ > 0ms) {
      if (auto r = ctx.WaitFor(SystemClock::Get(), delay_); !r) return Fail(r.error());
    }
    if (!ok_) return Fail("refused");
    return std::unique_ptr<FrameConn>(std::make_unique<FakeConn>(closes_));
  }
  std::string_view Protocol() const override { return name_; }

 private:
  std::string name_;
  std::chrono::milliseconds delay_;
  bool ok_, block_;
  std::atomic<int>& closes_;
};

TEST(Race, KeepsTheFirstConnectionAndEndsEveryOtherAttempt) {
  struct Case {
    std::string name;
    std::chrono::milliseconds delayA, delayB;
    bool okA, okB, blockA, blockB;
    bool wantConn;
    int wantCloses;  // connections closed by the race (the extra one)
  };
  const Case cases[] = {
      {"both up at once: one kept, the other closed", 0ms, 0ms, true, true, false, false, true, 1},
      {"first fails, second comes up", 0ms, 20ms, false, true, false, false, true, 0},
      {"one up, the other waiting is cancelled", 0ms, 0ms, true, false, false, true, true, 0},
      {"neither up within the time limit", 0ms, 0ms, false, false, true, true, false, 0},
      {"both refuse", 0ms, 0ms, false, false, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> closes{0};
    FakeDialer a("A", c.delayA, c.okA, c.blockA, closes);
    FakeDialer b("B", c.delayB, c.okB, c.blockB, closes);
    RaceDial race("rels://relay.test", {&a, &b}, RaceTimings{.connectionTimeout = 200ms});
    auto conn = race.Dial();
    EXPECT_EQ(conn.has_value(), c.wantConn);
    if (!conn) {
      EXPECT_TRUE(Is(conn.error(), ErrRelayUnreachable)) << conn.error().Message();
    }
    // Dial has returned: every attempt has ended and reported.
    EXPECT_EQ(closes.load(), c.wantCloses);
  }
}

// The caller's context bounds the whole race: once it ends, the waiting
// attempts are cancelled and Dial answers with the context's error.
TEST(Race, EndsWithTheCallersContext) {
  std::atomic<int> closes{0};
  FakeDialer a("A", 0ms, false, true, closes);
  FakeDialer b("B", 0ms, false, true, closes);
  RaceDial race("rels://relay.test", {&a, &b}, RaceTimings{.connectionTimeout = std::chrono::seconds(30)});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  auto conn = race.Dial(ctx);
  canceller.join();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), ErrCanceled)) << conn.error().Message();
  EXPECT_EQ(closes.load(), 0);
}

// ---------------------------------------------------------------------------
// Many writers at once

TEST_F(WSTest, ManyWritersAtOnceOnBothTransports) {
  auto q = listen("127.0.0.1:0");
  auto w = listenWS(true);
  ASSERT_TRUE(q && w);
  struct Case {
    Dialer* d;
    std::string url;
  };
  QUICDialer quic;
  WSDialer ws;
  const Case cases[] = {{&quic, fmt::format("rels://127.0.0.1:{}", q->Port())},
                        {&ws, fmt::format("rels://127.0.0.1:{}", w->Port())}};
  constexpr int kWriters = 6, kFrames = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d->Protocol());
    auto conn = c.d->Dial(Context::Background(), c.url);
    ASSERT_TRUE(conn) << conn.error().Message();
    std::atomic<int> queued{0};
    std::set<std::string> seen;
    std::string bad;
    Thread reader("test-reader", Context::Background(), [&](const Context&) {
      std::vector<uint8_t> buf(2000);
      while (true) {
        auto n = (*conn)->Read(buf);
        if (!n) return;
        std::string f(buf.begin(), buf.begin() + static_cast<long>(*n));
        // "<writer>:<seq>:" then the writer's letter up to 200 bytes.
        auto colon = f.find(':', f.find(':') + 1);
        if (colon == std::string::npos || f.size() != 200 ||
            f.find_first_not_of(static_cast<char>('a' + (f[0] - '0')), colon + 1) != std::string::npos) {
          bad = f;
        }
        seen.insert(f.substr(0, colon));
      }
    });
    std::vector<Thread> writers;
    for (int wr = 0; wr < kWriters; ++wr) {
      writers.emplace_back("test-writer", Context::Background(), [&, wr](const Context&) {
        for (int i = 0; i < kFrames; ++i) {
          std::string f = fmt::format("{}:{}:", wr, i);
          f.resize(200, static_cast<char>('a' + wr));
          // A full queue refuses at once; this writer then tries again.
          while (!(*conn)->Write(bytes(f))) std::this_thread::yield();
          queued.fetch_add(1);
        }
      });
    }
    for (auto& t : writers) t.Join();
    EXPECT_EQ(queued.load(), kWriters * kFrames);
    // Everything written comes back (datagrams are not retransmitted, but
    // loopback with congestion control loses none in practice).
    for (int i = 0; i < 500 && relay_.Received() < static_cast<size_t>(kWriters * kFrames); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    size_t received = relay_.Received();
    ASSERT_TRUE((*conn)->Close());
    reader.Join();
    // Over WebSocket the relay got every frame. QUIC datagrams are not
    // retransmitted and a burst may overflow the relay's bounded receive
    // queue on a loaded machine, so there only most must arrive, and none
    // twice. The echoes that came back are whole (the echo itself drops
    // when its send queue is full).
    if (c.d == &ws) {
      EXPECT_EQ(received, static_cast<size_t>(kWriters * kFrames));
    } else {
      EXPECT_GE(received, static_cast<size_t>(kWriters * kFrames / 2));
      EXPECT_LE(received, static_cast<size_t>(kWriters * kFrames));
    }
    EXPECT_FALSE(seen.empty());
    EXPECT_TRUE(bad.empty()) << "damaged frame: " << bad;
    relay_.Stop();
  }
}

// Every relay connection of the process, QUIC or WebSocket, runs on one
// loop: each receiver is called on the same thread. A receiver may close its
// own connection there: Close does not wait for the loop it runs on, nothing
// is delivered after it, the end follows, and the other connections go on.
TEST_F(WSTest, ConnectionsShareOneLoopWhereAReceiverMayCloseItsOwn) {
  auto q = listen("127.0.0.1:0");
  auto w = listenWS(true);
  ASSERT_TRUE(q && w);
  QUICDialer quic;
  WSDialer ws;
  const std::string quicURL = fmt::format("rels://127.0.0.1:{}", q->Port());
  const std::pair<Dialer*, std::string> dials[] = {
      {&quic, quicURL}, {&quic, quicURL}, {&ws, fmt::format("rels://127.0.0.1:{}", w->Port())}};
  struct Seen {
    std::vector<std::string> frames;
    std::optional<std::string> end;
    std::set<std::thread::id> threads;
  };
  std::mutex mu;
  std::condition_variable cv;
  Seen seen[3];
  std::vector<std::unique_ptr<FrameConn>> conns;
  for (const auto& [d, url] : dials) {
    auto c = d->Dial(Context::Background(), url);
    ASSERT_TRUE(c) << c.error().Message();
    conns.push_back(std::move(*c));
  }
  std::optional<bool> closedOnLoop;  // the first connection's Close, from its receiver
  for (size_t i = 0; i < conns.size(); ++i) {
    conns[i]->Deliver(
        [&, i](std::span<const uint8_t> f) {
          if (i == 0) {
            bool ok = static_cast<bool>(conns[0]->Close());
            std::lock_guard l(mu);
            closedOnLoop = closedOnLoop.value_or(true) && ok;
          }
          std::lock_guard l(mu);
          seen[i].frames.emplace_back(f.begin(), f.end());
          seen[i].threads.insert(std::this_thread::get_id());
          cv.notify_all();
        },
        [&, i](const Error& err) {
          std::lock_guard l(mu);
          seen[i].end = err.Message();
          cv.notify_all();
        });
  }
  // Echoes of the frames after the first may still come back: none reaches
  // the receiver that closed.
  for (const char* f : {"first", "second", "third"}) (void)conns[0]->Write(bytes(f));
  for (size_t i = 1; i < conns.size(); ++i) ASSERT_TRUE(conns[i]->Write(bytes("other")));
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 30s, [&] {
    return seen[0].end && seen[1].frames.size() == 1 && seen[2].frames.size() == 1;
  })) << "a receiver closing its own connection does not stall the loop";
  EXPECT_EQ(closedOnLoop, true);
  EXPECT_EQ(seen[0].frames, std::vector<std::string>{"first"});
  EXPECT_EQ(*seen[0].end, kQUICSessionClosed);
  std::set<std::thread::id> threads;
  for (const Seen& s : seen) threads.insert(s.threads.begin(), s.threads.end());
  EXPECT_EQ(threads.size(), 1u) << "one loop thread for all three connections";
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  l.unlock();
  for (auto& c : conns) ASSERT_TRUE(c->Close());
}

}  // namespace
}  // namespace vl::relaylink::transport
