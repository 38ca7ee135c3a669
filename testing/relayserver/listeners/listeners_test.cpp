// Two devices log in to the test relay and exchange payloads through it,
// over the real transports: the relay in this process behind its listeners,
// and the relay as its own process (vl-test-relay).
#include "testing/relayserver/listeners/listeners.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "agent/relaylink/relaylink.h"
#include "agent/relaylink/transport/transport.h"
#include "api/relaytoken/relaytoken.h"
#include "api/relaywire/relaywire.h"
#include "testing/relayserver/relayserver.h"
#include "testing/tlsca/tlsca.h"

namespace vl::relayserver {
namespace {

namespace rw = relaywire;
using relaylink::FrameConn;
using relaylink::transport::QUICDialer;
using relaylink::transport::WSDialer;
using namespace std::chrono_literals;

// Each test starts real listeners on loopback port 0, builds the relay URL from the port they got,
// and only then creates the Server, because its options need that URL. The accept callbacks
// capture the server pointer by reference, so the Server has to exist before the first dial. login
// and exchange work on raw relay frames, while other tests drive the link clients, the manager or
// a bare connection over the same listeners. RelayProcess runs the relay as a child process
// instead. Tokens are minted with the key below, which the relay is given too.
const std::string kKey = "relay token key for the listener tests";

// conn stays null when the dial failed, so tests check it before use. id is the hash of the
// device's key, which is what a peer writes into a frame's header to address it.
struct Device {
  std::unique_ptr<FrameConn> conn;
  rw::DeviceID id;
};

// Reads one frame into a buffer larger than the frames used here and trims it to the size read. A
// failed read gives an empty vector. A relay frame has its type at index 1, so callers can take
// empty to mean that the connection has ended.
std::vector<uint8_t> readFrame(FrameConn& c) {
  std::vector<uint8_t> buf(9000);
  auto n = c.Read(buf);
  if (!n) return {};
  buf.resize(*n);
  return buf;
}

// Logs in as `key` and checks the login reply names `url`.
Device login(relaylink::Dialer& d, const std::string& url, const std::string& key) {
  Device dev;
  // Set before the dial, so even a Device whose connection failed carries its id.
  dev.id = rw::HashID(key);
  auto c = d.Dial(Context::Background(), url);
  EXPECT_TRUE(c) << c.error().Message();
  if (!c) return dev;
  dev.conn = std::move(*c);
  // The token is signed with the key the relay holds and lasts an hour, far longer than a test
  // runs.
  auto token = relaytoken::Binary(MintToken(kKey, SystemClock::Get().WallNow() + 1h));
  auto frame = rw::MarshalAuthMsg(std::span(reinterpret_cast<const uint8_t*>(token->data()), token->size()), dev.id);
  EXPECT_TRUE(dev.conn->Write(*frame));
  auto reply = readFrame(*dev.conn);
  EXPECT_GE(reply.size(), 2u);
  // EXPECT does not leave the function, so a short or empty reply has to be kept away from the
  // indexing below. Byte 1 is the message type and the URL fills the rest from byte 2.
  if (reply.size() >= 2) {
    EXPECT_EQ(reply[1], uint8_t(rw::MsgType::LoginReply));
    EXPECT_EQ(std::string(reply.begin() + 2, reply.end()), url);
  }
  return dev;
}

// a and b send each other transport frames; each arrives with the sender's
// id in place of the target's and the payload unchanged.
void exchange(Device& a, Device& b) {
  // Length 0 sends a bare header, 1 the smallest payload, and 1300 a large one that together with
  // its header must still fit one QUIC datagram.
  for (size_t len : {0, 1, 1300}) {
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      std::vector<uint8_t> f(rw::kTransportHeaderSize + len);
      rw::PutTransportHeader(f, to->id);
      // The bytes depend on position and length, so shifted or mixed-up payloads show. With len
      // 1300 the first bytes are 20 and 27 (1300 and 1307 modulo 256); with len 1 the single byte
      // is 1.
      for (size_t i = 0; i < len; ++i) f[rw::kTransportHeaderSize + i] = static_cast<uint8_t>(i * 7 + len);
      ASSERT_TRUE(from->conn->Write(f));
      // Heartbeats may come in between.
      std::vector<uint8_t> got;
      // A heartbeat is exactly two bytes, so a transport frame cannot be taken for one. A failed
      // read gives an empty vector, which ends the loop and fails the size check below.
      do {
        got = readFrame(*to->conn);
      } while (got.size() == 2 && got[1] == uint8_t(rw::MsgType::Heartbeat));
      ASSERT_EQ(got.size(), f.size()) << "payload of " << len;
      EXPECT_EQ(got[1], uint8_t(rw::MsgType::Transport));
      // The id starts after the two leading header bytes. The relay overwrites it in place, which
      // is why the sizes above must be equal.
      EXPECT_EQ(rw::DeviceID::FromBytes(std::span(got).subspan(2)), from->id);
      EXPECT_TRUE(std::equal(f.begin() + rw::kTransportHeaderSize, f.end(), got.begin() + rw::kTransportHeaderSize));
    }
  }
}

// A throwaway authority and a certificate for the loopback names. The object has to live as long
// as the test dials, since it holds the ScopedTrust for the authority that issued the certificate.
struct TestCerts {
  TestCerts() {
    auto a = tlsca::Authority::New();
    ca = std::move(*a);
    auto c = ca->Issue({"localhost"}, {"127.0.0.1", "::1"});
    id = TlsIdentity{c->certPEM, c->keyPEM};
    trust = std::make_unique<tlsca::ScopedTrust>(ca->CertPEM());
  }
  std::unique_ptr<tlsca::Authority> ca;
  TlsIdentity id;
  std::unique_ptr<tlsca::ScopedTrust> trust;
};

TEST(RelayListeners, TwoDevicesExchangePayloadsOverQUICAndWebSocket) {
  TestCerts certs;
  std::unique_ptr<Server> srv;
  // Captures srv by reference while it is still null; the pointer is read when a connection
  // arrives, which is after the assignment below.
  auto accept = [&](std::unique_ptr<FrameConn> c) { srv->Accept(std::move(c)); };
  auto ws = ListenWebSocket("127.0.0.1:0", &certs.id, accept);
  ASSERT_TRUE(ws) << ws.error().Message();
  // UDP and TCP ports are separate, so QUIC can take the number the kernel gave the WebSocket
  // listener. One URL then serves both transports.
  auto quic = ListenQuic(fmt::format("127.0.0.1:{}", (*ws)->Port()), certs.id, accept);
  ASSERT_TRUE(quic) << quic.error().Message();
  std::string url = fmt::format("rels://localhost:{}", (*ws)->Port());
  srv = std::make_unique<Server>(ServerOptions{url, kKey});

  QUICDialer q;
  WSDialer w;
  // Both rounds use the same two device keys, so each round closes its connections before the next
  // logs in.
  for (relaylink::Dialer* d : {static_cast<relaylink::Dialer*>(&q), static_cast<relaylink::Dialer*>(&w)}) {
    SCOPED_TRACE(d->Protocol());
    Device a = login(*d, url, "device-a");
    Device b = login(*d, url, "device-b");
    ASSERT_TRUE(a.conn && b.conn);
    // exchange begins with a frame to b, which the relay can forward only once b is registered.
    ASSERT_TRUE(srv->AwaitOnline(b.id, true));
    exchange(a, b);
    ASSERT_TRUE(a.conn->Close());
    ASSERT_TRUE(b.conn->Close());
    EXPECT_TRUE(srv->AwaitOnline(a.id, false)) << "the relay saw the device go";
  }
  // Two dialers with two logins each.
  EXPECT_EQ(srv->GetStats().logins, 4u);
  (*quic)->Stop();
  (*ws)->Stop();
  // Stopped after the listeners, whose acceptor threads call into the Server until their own Stop
  // has joined them.
  srv->Stop();
}

// The agent's relay link clients over the real transports: each pair of
// clients logs in through one transport (or the race of both) and their
// relayed connections carry payloads both ways.
TEST(RelayListeners, LinkClientsExchangePayloadsOverEachTransport) {
  TestCerts certs;
  std::unique_ptr<Server> srv;
  auto accept = [&](std::unique_ptr<FrameConn> c) { srv->Accept(std::move(c)); };
  auto ws = ListenWebSocket("127.0.0.1:0", &certs.id, accept);
  ASSERT_TRUE(ws) << ws.error().Message();
  auto quic = ListenQuic(fmt::format("127.0.0.1:{}", (*ws)->Port()), certs.id, accept);
  ASSERT_TRUE(quic) << quic.error().Message();
  std::string url = fmt::format("rels://localhost:{}", (*ws)->Port());
  srv = std::make_unique<Server>(ServerOptions{url, kKey});

  QUICDialer q;
  WSDialer w;
  struct Case {
    std::string name;
    relaylink::DialFunc dial;
  };
  // The dialers are captured by reference and outlive the table. The race entry ignores the
  // context it is given, because RaceDial's Dial takes none here.
  const Case cases[] = {
      {"quic", [&](const Context& ctx, const std::string& u) { return q.Dial(ctx, u); }},
      {"WS", [&](const Context& ctx, const std::string& u) { return w.Dial(ctx, u); }},
      {"race", [&](const Context&, const std::string& u) { return relaylink::transport::RaceDial(u, {&q, &w}).Dial(); }},
  };
  // One store feeds all six clients, so a single token covers the three cases.
  auto tokens = std::make_shared<relaytoken::TokenStore>();
  ASSERT_TRUE(tokens->UpdateToken(MintToken(kKey, SystemClock::Get().WallNow() + 1h)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relaylink::Options o;
    o.dial = c.dial;
    auto a = relaylink::Client::New(url, tokens, "key-a", o);
    auto b = relaylink::Client::New(url, tokens, "key-b", o);
    ASSERT_TRUE(a->Connect(Context::Background()));
    ASSERT_TRUE(b->Connect(Context::Background()));
    EXPECT_EQ(a->ServerInstanceURL().value_or(""), url);

    // Result needs some content before the thread assigns it; the placeholder error would show if
    // the assignment did not happen.
    Result<std::unique_ptr<relaylink::Conn>> ca = Fail("not run");
    // Both ends open towards each other at the same time, so neither has to finish before the
    // other starts. ca is written by the thread and read only after the join.
    std::thread t([&] { ca = a->OpenConn(Context::Background(), "key-b"); });
    auto cb = b->OpenConn(Context::Background(), "key-a");
    t.join();
    ASSERT_TRUE(ca) << ca.error().Message();
    ASSERT_TRUE(cb) << cb.error().Message();
    for (auto [from, to] : {std::pair{ca->get(), cb->get()}, std::pair{cb->get(), ca->get()}}) {
      // The empty message checks that a zero-length payload arrives as a successful read of 0
      // bytes and is not taken for an error or the end.
      for (const std::string& msg : std::vector<std::string>{"", "payload", std::string(1300, 'p')}) {
        ASSERT_TRUE(from->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
        std::vector<uint8_t> buf(2000);
        auto n = to->Read(buf);
        ASSERT_TRUE(n) << n.error().Message();
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), msg);
      }
    }
    ASSERT_TRUE((*ca)->Close());
    ASSERT_TRUE((*cb)->Close());
    ASSERT_TRUE(a->Close());
    ASSERT_TRUE(b->Close());
    // The next case logs in with the same keys, so the relay must have dropped these two first.
    EXPECT_TRUE(srv->AwaitOnline(rw::HashID("key-a"), false));
    EXPECT_TRUE(srv->AwaitOnline(rw::HashID("key-b"), false));
  }
  (*quic)->Stop();
  (*ws)->Stop();
  srv->Stop();
}

// A relay manager given no dial of its own races the transports: with only
// QUIC listening, it logs in over QUIC and keeps the relay as its home.
TEST(RelayListeners, AManagerWithoutADialLogsInOverQUIC) {
  TestCerts certs;
  std::unique_ptr<Server> srv;
  // Atomic because the accept callback runs on the listener's acceptor thread while the test reads
  // the count.
  std::atomic<int> quicAccepted{0};
  auto quic = ListenQuic("127.0.0.1:0", certs.id, [&](std::unique_ptr<FrameConn> c) {
    ++quicAccepted;
    srv->Accept(std::move(c));
  });
  ASSERT_TRUE(quic) << quic.error().Message();
  // Nothing listens on the TCP port, so the WebSocket attempt is refused.
  std::string url = fmt::format("rels://localhost:{}", (*quic)->Port());
  srv = std::make_unique<Server>(ServerOptions{url, kKey});

  relaylink::Manager m(Context::Background(), {url}, "key-m", relaylink::Options{});
  // The token has to be in place before Serve, which logs in with it.
  ASSERT_TRUE(m.UpdateToken(MintToken(kKey, SystemClock::Get().WallNow() + 1h)));
  auto served = m.Serve();
  ASSERT_TRUE(served) << served.error().Message();
  EXPECT_TRUE(m.Ready());
  EXPECT_EQ(m.RelayInstanceAddress().value_or(""), url);
  EXPECT_TRUE(srv->AwaitOnline(rw::HashID("key-m"), true));
  // One accepted connection in total: the race ended in a single QUIC login without a second
  // attempt.
  EXPECT_EQ(quicAccepted.load(), 1);
  (*quic)->Stop();
  srv->Stop();
}

// A relay connection that delivers its frames on the listener's loop: once
// Close has returned, no delivery runs, not even one that had begun.
TEST(RelayListeners, NoWebSocketDeliveryRunsOnceCloseHasReturned) {
  // The callback runs on the listener's thread and passes the connection over through this
  // promise. A promise can be set once, so this test may dial only once.
  std::promise<std::unique_ptr<FrameConn>> acceptedSet;
  auto accepted = acceptedSet.get_future();
  auto ws = ListenWebSocket("127.0.0.1:0", nullptr, [&](std::unique_ptr<FrameConn> c) {
    acceptedSet.set_value(std::move(c));
  });
  ASSERT_TRUE(ws) << ws.error().Message();
  WSDialer w;
  auto client = w.Dial(Context::Background(), fmt::format("rel://127.0.0.1:{}", (*ws)->Port()));
  ASSERT_TRUE(client) << client.error().Message();
  // A bounded wait, so a connection that is not handed over fails the test where a plain get would
  // hang.
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  auto conn = accepted.get();

  std::atomic<bool> closed{false};
  std::atomic<int> delivered{0};
  std::atomic<int> late{0};
  ASSERT_TRUE(conn->Deliver(
      [&](std::span<const uint8_t>) {
        ++delivered;
        std::this_thread::sleep_for(1ms);  // widens the window a Close can fall into
        // Checked after the sleep, so a delivery that began before Close and was still running
        // after it returned is counted too.
        if (closed) ++late;
      },
      [](const Error&) {}));
  std::atomic<bool> stop{false};
  // A frame about every 200 microseconds against at least 1 ms per delivery builds a backlog, so
  // Close is likely to meet a delivery in progress with more waiting. Writes start failing once
  // the connection closes, hence the ignored result.
  std::thread writer([&] {
    const std::vector<uint8_t> frame(100, 7);
    while (!stop) {
      (void)(*client)->Write(frame);
      std::this_thread::sleep_for(200us);
    }
  });
  // Up to 1000 rounds of 10 ms, about 10 seconds, left as soon as 20 deliveries show that the flow
  // is steady.
  for (int i = 0; i < 1000 && delivered < 20; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(delivered.load(), 20);
  ASSERT_TRUE(conn->Close());
  // Set only after Close has returned; set earlier, it would count deliveries that Close is still
  // allowed to wait for.
  closed = true;
  const int atClose = delivered;
  // Long enough for dozens of 1 ms deliveries, had any been left to run.
  std::this_thread::sleep_for(50ms);
  stop = true;
  writer.join();
  // late catches a delivery that straddled the return of Close; the count below catches one that
  // started afterwards.
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(delivered.load(), atClose);
  (void)(*client)->Close();
  (*ws)->Stop();
}

// The relay as a process, started and stopped by pid.
class RelayProcess {
 public:
  explicit RelayProcess(const TestCerts& certs) {
    // The pid keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("vl-test-relay-{}", ::getpid());
    std::filesystem::create_directories(dir_);
    write("cert.pem", certs.id.certPem);
    write("key.pem", certs.id.keyPem);
    // Tokens are minted with kKey alone, so logins succeed only if the relay leaves the newline
    // out of the key.
    write("token.key", kKey + "\n");
    int out[2];
    // Leaves pid_ at -1 and out_ null, so Lines returns nothing and the destructor has no process
    // to stop.
    if (::pipe(out) != 0) return;
    std::string bin = VL_TEST_RELAY_BIN;
    std::vector<std::string> args = {bin,
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--url-host",
                                     "localhost",
                                     "--tls-cert",
                                     (dir_ / "cert.pem").string(),
                                     "--tls-key",
                                     (dir_ / "key.pem").string(),
                                     "--token-key-file",
                                     (dir_ / "token.key").string()};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      // execv takes mutable pointers ended by a null one. They point into args, which stays alive
      // until the exec replaces the process.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its write end, so once the child exits the reader sees end of file
    // instead of blocking.
    out_ = ::fdopen(out[0], "r");
  }
  ~RelayProcess() {
    // Covers a test that returned early without calling Stop; waiting also reaps the child before
    // its files are removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ != nullptr) std::fclose(out_);
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The lines the relay prints when it is up.
  std::vector<std::string> Lines(size_t n) {
    std::vector<std::string> lines;
    char buf[512];
    // Blocks until n lines have come or the output ends. A relay that exits early therefore gives
    // fewer lines, which the caller checks.
    while (out_ != nullptr && lines.size() < n && std::fgets(buf, sizeof buf, out_) != nullptr) {
      std::string l(buf);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines.push_back(l);
    }
    return lines;
  }
  // Stops the relay; its exit status.
  int Stop() {
    ::kill(pid_, SIGTERM);
    // This is the raw wait status: exit code 1 reads as 256 and death by an unhandled SIGTERM as
    // 15. Zero thus means that the relay caught the signal and exited normally.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The pid is reaped and may be reused, so the destructor must not signal it again.
    pid_ = -1;
    return status;
  }

 private:
  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name) << content;
    // Mode 0600, as the files include a private key and the token key. The temporary stream has
    // already closed the file by the end of the statement above.
    std::filesystem::permissions(dir_ / name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

TEST(RelayProcess, ServesBothTransportsOnTheURLItPrints) {
  TestCerts certs;
  RelayProcess relay(certs);
  auto lines = relay.Lines(3);
  ASSERT_EQ(lines.size(), 3u) << "the relay did not start";
  // rfind with position 0 is a prefix test; the port that follows is chosen at run time.
  ASSERT_EQ(lines[0].rfind("relay url: rels://localhost:", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("quic: 127.0.0.1:", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("websocket: wss://127.0.0.1:", 0), 0u) << lines[2];
  std::string url = lines[0].substr(std::string("relay url: ").size());

  QUICDialer q;
  WSDialer w;
  // One device on each transport: the relay forwards between them.
  Device a = login(q, url, "device-a");
  Device b = login(w, url, "device-b");
  ASSERT_TRUE(a.conn && b.conn);
  exchange(a, b);

  // A stopping relay says so: a close frame, then the connection ends.
  EXPECT_EQ(relay.Stop(), 0);
  // Drains each connection until its read fails. Heartbeats may precede the close frame, so the
  // flag collects over all frames instead of looking at the first.
  for (auto [d, transport] : {std::pair{&a, "QUIC"}, std::pair{&b, "WebSocket"}}) {
    std::vector<uint8_t> f;
    bool sawClose = false;
    while (!(f = readFrame(*d->conn)).empty()) sawClose |= f.size() == 2 && f[1] == uint8_t(rw::MsgType::Close);
    EXPECT_TRUE(sawClose) << transport;
  }
}

}  // namespace
}  // namespace vl::relayserver
