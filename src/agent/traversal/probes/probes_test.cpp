/*
 * Checks the probes at three levels: gathering results from many servers, talking to a real
 * coturn, and failing against servers that stay silent, hang up or are not trusted. The gathering
 * tests inject their own probe functions and a fake clock, so order and time limit need no real
 * waiting. The coturn tests mostly share one server per suite and are skipped where it cannot
 * start. Failures are compared by message, whose prefix ("dial", "allocate", "stun request") tells
 * the stage that failed. The cancellation tests first make sure that the probes are still pending,
 * then end the context and expect a result for each server.
 */
#include "agent/traversal/probes/probes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "ice/stun/stun.h"
#include "platform/core/fd.h"
#include "platform/core/testing/threads.h"
#include "platform/directnet/testing/silent_listener.h"
#include "testing/coturn/coturn.h"
#include "testing/tlsca/tlsca.h"

namespace vl::traversal::probes {
namespace {

using namespace std::chrono_literals;

// The credentials are set after parsing because they are not part of the URI text; results can
// therefore be compared with the plain server URL.
ice::URL Url(const std::string& text, std::string user = "", std::string pass = "") {
  auto u = ice::URL::Parse(text);
  EXPECT_TRUE(u) << text;
  u->username = std::move(user);
  u->password = std::move(pass);
  return *u;
}

TEST(ProbeAll, ResultsInTheOrderOfTheServers) {
  // An empty std::function throws when called, so this also shows that no servers means no call of
  // the probe.
  EXPECT_TRUE(ProbeAll(Context::Background(), ProbeFunc(), {}).empty());
  FakeClock clock;
  // Later servers answer first; the last never answers and meets the 6 s limit.
  std::atomic<int> answered{0};
  // Tells the test thread that the probe of port 3 has its context and is about to wait on it.
  std::atomic<bool> waiting{false};
  // The port fixes the order of the answers: port 2 goes when `answered` is 2 - 2 = 0, port 1 only
  // when it is 2 - 1 = 1. The answers thus arrive in the reverse of the list order that the
  // results must have.
  ProbeFunc probe = [&](const Context& ctx, const ice::URL& u) -> Result<std::string> {
    if (u.port == 3) {
      waiting = true;
      ctx.Wait();
      return Fail(Wrap("stun request", *ctx.Err()));
    }
    while (answered.load() != 2 - u.port) std::this_thread::yield();
    ++answered;
    return fmt::format("198.51.100.{}:1", u.port);
  };
  // ProbeAll blocks its caller until the last server is done, and here that takes a step of the
  // fake clock; it runs on another thread so that this one can make the step.
  auto f = std::async(std::launch::async, [&] {
    return ProbeAll(Context::Background(), probe,
                    {Url("stun:192.0.2.1:1"), Url("turn:192.0.2.1:2?transport=tcp"), Url("stun:192.0.2.1:3")}, clock);
  });
  while (answered.load() != 2 || !waiting.load()) std::this_thread::yield();
  // Advanced only after two answers and with the third probe waiting. An earlier step could expire
  // the probes that are meant to answer, or pass before the time limit was set and leave the third
  // waiting forever.
  clock.Advance(kProbeTimeout);  // the silent server's time limit
  auto results = f.get();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].URI, "stun:192.0.2.1:1");
  EXPECT_EQ(results[0].Addr, "198.51.100.1:1");
  EXPECT_EQ(results[1].URI, "turn:192.0.2.1:2?transport=tcp");
  EXPECT_EQ(results[1].Addr, "198.51.100.2:1");
  EXPECT_FALSE(results[1].Err);
  ASSERT_TRUE(results[2].Err);
  // The wrapped error must still be recognisable as a deadline, not just read like one.
  EXPECT_TRUE(Is(*results[2].Err, ErrDeadlineExceeded));
  EXPECT_EQ(results[2].Err->Message(), "stun request: context deadline exceeded");
  EXPECT_TRUE(results[2].Addr.empty());
}

// The same without a thread: probes that complete in any order, and one that
// only ends at its time limit, give one post of the results in order.
TEST(ProbeAllAsync, ResultsInTheOrderOfTheServersByOnePost) {
  FakeClock clock;
  ManualExecutor caller;
  std::vector<ProbeDone> pending;  // by port
  std::vector<DoneRegistration> limits;
  AsyncProbeFunc probe = [&](const Context& ctx, const ice::URL& u, ProbeDone done) {
    if (u.port == 3) {
      // Stands for a silent server: nothing is reported until the context ends, and the reason is
      // read from the context at that moment.
      limits.push_back(ctx.OnDone([done, ctx] { done(Fail(Wrap("stun request", *ctx.Err()))); }));
      return;
    }
    pending.push_back(std::move(done));
  };
  std::optional<std::vector<ProbeResult>> got;
  ProbeAllAsync(Context::Background(), caller, probe,
                {Url("stun:192.0.2.1:1"), Url("turn:192.0.2.1:2?transport=tcp"), Url("stun:192.0.2.1:3")},
                [&](std::vector<ProbeResult> r) { got = std::move(r); }, clock);
  // Checked right after the call: the probes are started before ProbeAllAsync returns. They start
  // in list order, so pending[0] is port 1 and pending[1] is port 2.
  ASSERT_EQ(pending.size(), 2u);
  pending[1](std::string("198.51.100.2:1"));
  pending[0](std::string("198.51.100.1:1"));
  EXPECT_EQ(caller.RunUntilIdle(), 0u) << "reported before the last server";
  clock.Advance(kProbeTimeout);  // the silent server's time limit
  // Exactly one task for three servers: the results are collected first and posted together, not
  // one by one.
  EXPECT_EQ(caller.RunUntilIdle(), 1u);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].URI, "stun:192.0.2.1:1");
  EXPECT_EQ((*got)[0].Addr, "198.51.100.1:1");
  EXPECT_EQ((*got)[1].URI, "turn:192.0.2.1:2?transport=tcp");
  EXPECT_EQ((*got)[1].Addr, "198.51.100.2:1");
  ASSERT_TRUE((*got)[2].Err);
  EXPECT_EQ((*got)[2].Err->Message(), "stun request: context deadline exceeded");

  std::optional<std::vector<ProbeResult>> none;
  // With no probe to finish last, the report has to come from the call itself, or the caller would
  // wait forever.
  ProbeAllAsync(Context::Background(), caller, probe, {}, [&](std::vector<ProbeResult> r) { none = std::move(r); });
  caller.RunUntilIdle();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The threads of this process besides the pools' threads, which come and
// go with the process's load.
int processThreads() {
  return static_cast<int>(ThreadNamesBesidesThePools().size());
}

// Against a real coturn on loopback.
class ProbesAgainstCoturn : public ::testing::Test {
 protected:
  // Runs once for the suite. A failed start is only noted here; SetUp turns it into a skip with
  // that reason for each test.
  static void SetUpTestSuite() {
    auto s = coturn::Server::Start({});
    if (!s) {
      skip_ = s.error().Message();
      return;
    }
    server_ = std::move(*s);
  }
  // The pointer is static, so without this the server would run on until the process exits.
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << skip_;
  }
  static ice::URL Turn(const std::string& transport, const std::string& password = "vlsecret") {
    return Url(server_->TurnURL(transport), "vltest", password);
  }
  static inline std::unique_ptr<coturn::Server> server_;
  static inline std::string skip_;
};

TEST_F(ProbesAgainstCoturn, StunSeesOurAddress) {
  auto r = ProbeSTUN(Context::Background(), Url(server_->StunURL()));
  ASSERT_TRUE(r) << r.error().Message();
  // Only the host is compared, since the port is whichever one the kernel gave the probe's socket.
  EXPECT_TRUE(r->starts_with("127.0.0.1:")) << *r;
}

TEST_F(ProbesAgainstCoturn, TurnAllocatesOverUdpAndTcp) {
  for (const char* transport : {"udp", "tcp"}) {
    auto r = ProbeTURN(Context::Background(), Turn(transport));
    ASSERT_TRUE(r) << transport << ": " << r.error().Message() << "\n" << server_->Log();
    auto relayed = AddrPort::Parse(*r);
    ASSERT_TRUE(relayed) << *r;
    EXPECT_EQ(relayed->Addr().String(), "127.0.0.1");
    // The relay has a port of its own; a probe that returned the server's address by mistake would
    // pass the host check above but not this one.
    EXPECT_NE(relayed->Port(), server_->Port());
  }
}

// Between a client and a TURN server over UDP; holds the server's grant of an
// allocation for `hold` and notes a Refresh the server accepts after it.
class DelayingForwarder {
 public:
  DelayingForwarder(uint16_t serverPort, Duration hold) : hold_(hold) {
    // The client side must be bound first: bindLoopback records the port in `port_` only while
    // `client_` is still unset.
    client_ = bindLoopback();
    server_ = bindLoopback();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(serverPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting the UDP socket lets run() use plain send and recv, and makes the kernel drop
    // datagrams from other senders.
    EXPECT_EQ(::connect(server_.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    // Started last, since run() uses both sockets from its first pass.
    thread_ = std::thread([this] { run(); });
  }
  // run() sees the flag within one poll time-out of about 10 ms. The join comes before the members
  // are destroyed, so the sockets outlive their user.
  ~DelayingForwarder() {
    stop_ = true;
    thread_.join();
  }
  uint16_t Port() const { return port_; }
  bool granted() const { return granted_; }
  bool released() const { return released_; }

 private:
  // Binds to port 0, so that the kernel picks a free one, and reads the choice back with
  // getsockname.
  Fd bindLoopback() {
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
    // In the first call `client_` is not yet assigned, so its port is kept; in the second it is
    // valid, and the port towards the server does not overwrite it.
    if (!client_.Valid()) port_ = ntohs(sa.sin_port);
    return s;
  }
  // One loop does the forwarding and the delay, so the held grant and the client's address need no
  // lock. Only the flags are shared with the test's thread.
  void run() {
    sockaddr_in peer{};
    socklen_t peerLen = 0;
    std::vector<uint8_t> held;
    auto heldUntil = std::chrono::steady_clock::now();
    uint8_t buf[2048];
    while (!stop_) {
      // `heldUntil` counts only while something is held. `granted_` is set after the send, so it
      // means that the grant has left for the client.
      if (!held.empty() && std::chrono::steady_clock::now() >= heldUntil) {
        ::sendto(client_.Get(), held.data(), held.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLen);
        held.clear();
        granted_ = true;
      }
      pollfd p[2] = {{client_.Get(), POLLIN, 0}, {server_.Get(), POLLIN, 0}};
      // The short time-out lets the loop come back to a due grant and to `stop_` even when no
      // traffic arrives.
      if (::poll(p, 2, 10) <= 0) continue;
      if (p[0].revents & POLLIN) {
        // recvfrom overwrites the length with the actual one, so it is reset before each call.
        // `peer` keeps the latest sender, which is where answers go.
        peerLen = sizeof(peer);
        const ssize_t n = ::recvfrom(client_.Get(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&peer), &peerLen);
        if (n > 0) ::send(server_.Get(), buf, static_cast<size_t>(n), 0);
      }
      if (p[1].revents & POLLIN) {
        const ssize_t n = ::recv(server_.Get(), buf, sizeof(buf), 0);
        if (n <= 0) continue;
        auto m = ice::stun::Message::Parse(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
        // Only success responses are singled out. The server's 401 challenge, which comes before
        // an authenticated Allocate, and datagrams that do not parse pass on without delay.
        const bool success = m && m->GetClass() == ice::stun::Class::SuccessResponse;
        if (success && m->GetMethod() == static_cast<uint16_t>(ice::stun::Method::Allocate)) {
          // Kept back instead of forwarded. A further success, such as the answer to a
          // retransmitted request, replaces the held one and starts the delay anew.
          held.assign(buf, buf + n);
          heldUntil = std::chrono::steady_clock::now() + hold_;
          continue;
        }
        // A Refresh counts only after the grant went out, so the flag shows the release of an
        // allocation that was granted late.
        if (success && m->GetMethod() == static_cast<uint16_t>(ice::stun::Method::Refresh) && granted_) {
          released_ = true;
        }
        ::sendto(client_.Get(), buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), peerLen);
      }
    }
  }

  Duration hold_;
  Fd client_, server_;
  uint16_t port_ = 0;
  // Atomic because the test's thread and the forwarding thread use them at the same time.
  std::atomic<bool> stop_{false}, granted_{false}, released_{false};
  std::thread thread_;
};

// The probe gives up before the server's grant arrives; the allocation is
// still given back (the server accepts the Refresh that ends it) instead of
// staying open until it expires.
TEST_F(ProbesAgainstCoturn, AllocationGrantedAfterTheProbeGaveUpIsReleased) {
  DelayingForwarder fwd(server_->Port(), 700ms);
  // The probe's limit of 300 ms ends well before the 700 ms hold, so the grant arrives about 400
  // ms or more after the probe has reported.
  auto c = Context::WithTimeout(Context::Background(), SystemClock::Get(), 300ms);
  auto r = ProbeTURN(c.ctx, Url(fmt::format("turn:127.0.0.1:{}?transport=udp", fwd.Port()), "vltest", "vlsecret"));
  c.cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "allocate: context deadline exceeded");
  // The release follows on the probe's strand after ProbeTURN has returned, so it is polled for,
  // up to a bound that makes a missing release a failure and not a hang.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!fwd.released() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Tells a grant that was never delivered from one that was delivered but not given back.
  EXPECT_TRUE(fwd.granted());
  EXPECT_TRUE(fwd.released()) << server_->Log();
}

// A server that hangs up is reported at once, not at the time-out.
TEST(ProbeTURN, StreamClosedByTheServer) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(listener.Get(), 1), 0);
  socklen_t len = sizeof(sa);
  ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
  // Accepts one connection and closes it without reading. The socket already listens, so the probe
  // can connect even before this thread runs.
  std::thread server([&] { ::close(::accept(listener.Get(), nullptr, nullptr)); });
  auto c = Context::WithTimeout(Context::Background(), SystemClock::Get(), 5s);
  auto r = ProbeTURN(c.ctx, Url(fmt::format("turn:127.0.0.1:{}?transport=tcp", ntohs(sa.sin_port)), "u", "p"));
  // Joined before the first ASSERT that follows: a failed ASSERT returns from the test, and
  // destroying a joinable std::thread ends the process.
  server.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "allocate: connection closed by the TURN server");
  // The context still has time left, so the error came from the closed connection and not from the
  // limit.
  EXPECT_FALSE(c.ctx.Done());
}

TEST(ProbeTURNOverTLS, AllocatesWhenTheServerIsTrustedOnly) {
  auto ca = tlsca::Authority::New();
  ASSERT_TRUE(ca) << ca.error().Message();
  auto cert = (*ca)->Issue({"turn.vl.test"}, {"127.0.0.1"});
  ASSERT_TRUE(cert);
  auto server = coturn::Server::Start({.tlsCertPEM = cert->certPEM, .tlsKeyPEM = cert->keyPEM});
  if (!server) GTEST_SKIP() << server.error().Message();
  const ice::URL url = Url((*server)->TurnsURL(), "vltest", "vlsecret");
  {
    // Limited to this block, so the issuing authority is no longer trusted when the second probe
    // runs.
    tlsca::ScopedTrust trust((*ca)->CertPEM());
    auto r = ProbeTURN(Context::Background(), url);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << (*server)->Log();
    EXPECT_TRUE(r->starts_with("127.0.0.1:")) << *r;
  }
  auto other = tlsca::Authority::New("another root");
  ASSERT_TRUE(other);
  // Server, certificate and URL stay the same and only the trusted root differs, so a refusal can
  // only come from the check of the chain.
  tlsca::ScopedTrust trust((*other)->CertPEM());
  auto r = ProbeTURN(Context::Background(), url);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("dial: TLS handshake with 127.0.0.1: certificate not trusted"))
      << r.error().Message();
}

TEST_F(ProbesAgainstCoturn, WrongPasswordIsRefused) {
  auto r = ProbeTURN(Context::Background(), Turn("udp", "wrong"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "allocate: Allocate failed: 401 Unauthorized");
}

// ProbeAllAsync takes a single probe function for the whole list, so this one chooses by the
// scheme of each URL.
AsyncProbeFunc either() {
  return [](const Context& ctx, const ice::URL& u, ProbeDone done) {
    if (u.IsTURN()) return ProbeTURNAsync(ctx, u, std::move(done));
    ProbeSTUNAsync(ctx, u, std::move(done));
  };
}

// Every server at once, with no thread per server: while probes of twelve
// silent servers wait, the only threads added are the shared pool's, which
// starts them on demand up to one per core; ending the context ends them all.
TEST_F(ProbesAgainstCoturn, AllAtOnceWithoutAThreadEachAndCancellation) {
  auto results = ProbeAll(Context::Background(), either(), {Url(server_->StunURL()), Turn("udp"), Turn("tcp")});
  ASSERT_EQ(results.size(), 3u);
  for (const ProbeResult& r : results) EXPECT_FALSE(r.Err) << r.URI << ": " << r.Err->Message();
  // The reported URI carries the transport but not the user name or password given to Turn().
  EXPECT_EQ(results[1].URI, server_->TurnURL("udp"));

  // A server that never answers (a UDP port nobody reads), cancelled early.
  Fd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding keeps the port open, so the kernel queues the requests. On an unbound port it would
  // answer "port unreachable", and the probes could fail early instead of waiting.
  ASSERT_EQ(::bind(silent.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  ::getsockname(silent.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string port = std::to_string(ntohs(sa.sin_port));
  std::vector<ice::URL> uris;
  // STUN at even and TURN at odd indexes, twelve in all; the checks at the end step through the
  // list in these pairs.
  for (int i = 0; i < 6; ++i) {
    uris.push_back(Url("stun:127.0.0.1:" + port));
    uris.push_back(Url("turn:127.0.0.1:" + port, "u", "p"));
  }
  const int before = processThreads();
  auto c = Context::WithCancel(Context::Background());
  std::promise<std::vector<ProbeResult>> p;
  auto f = p.get_future();
  // The results go to the worker pool because this thread is busy with the socket and the future
  // and runs no tasks of its own.
  ProbeAllAsync(c.ctx, WorkerPool::Shared(), either(), uris,
                [&](std::vector<ProbeResult> r) { p.set_value(std::move(r)); });
  // Every probe has sent its first request.
  uint8_t buf[2048];
  size_t requests = 0;
  // Leaves the loop after 10 s without a datagram; the count below then fails instead of the test
  // hanging.
  for (pollfd pf{silent.Get(), POLLIN, 0}; requests < uris.size() && ::poll(&pf, 1, 10000) > 0; ++requests) {
    ASSERT_GT(::recv(silent.Get(), buf, sizeof(buf), 0), 0);
  }
  EXPECT_GE(requests, uris.size());
  const size_t poolBound = std::max(1u, std::thread::hardware_concurrency());
  // The bound is the core count, capped at one less than the servers: 4 cores allow 4 new threads,
  // 64 cores allow 11. A thread for each of the twelve servers would exceed it on any machine.
  EXPECT_LE(processThreads(), before + static_cast<int>(std::min(poolBound, uris.size() - 1)));
  // No report yet, so the threads were counted while probes were still waiting.
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  c.cancel();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto cancelled = f.get();
  ASSERT_EQ(cancelled.size(), uris.size());
  for (size_t i = 0; i < uris.size(); i += 2) {
    ASSERT_TRUE(cancelled[i].Err && cancelled[i + 1].Err);
    // The prefix shows the stage each kind of probe was waiting in, and the cause is the
    // cancellation, not a deadline.
    EXPECT_EQ(cancelled[i].Err->Message(), "stun request: context canceled");
    EXPECT_EQ(cancelled[i + 1].Err->Message(), "allocate: context canceled");
  }
}

// TURN servers over TCP and TLS that never answer the TCP handshake: the
// probes' dials hold no thread of the blocking pool while they wait, and
// ending the context ends every probe.
TEST(ProbeTURN, SilentStreamServersHoldNoThreadAndEndWithTheContext) {
  directnet::testing::SilentListener silent;
  ASSERT_NE(silent.Port(), 0);
  std::vector<ice::URL> uris;
  for (int i = 0; i < 6; ++i) {  // together more than the blocking pool's threads
    uris.push_back(Url(fmt::format("turn:127.0.0.1:{}?transport=tcp", silent.Port()), "u", "p"));
    uris.push_back(Url(fmt::format("turns:127.0.0.1:{}?transport=tcp", silent.Port()), "u", "p"));
  }
  auto c = Context::WithCancel(Context::Background());
  std::promise<std::vector<ProbeResult>> p;
  auto f = p.get_future();
  ProbeAllAsync(c.ctx, WorkerPool::Shared(), either(), uris,
                [&](std::vector<ProbeResult> r) { p.set_value(std::move(r)); });
  // If each dial kept a pool thread for its connect, these twelve would fill the pool and further
  // jobs would not be taken at once.
  EXPECT_TRUE(directnet::testing::PoolTakesJobsAtOnce(BlockingPool::Shared(), 8));
  // The probes must still be pending here, or the free pool would prove nothing about dials that
  // wait.
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  c.cancel();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  auto cancelled = f.get();
  ASSERT_EQ(cancelled.size(), uris.size());
  for (const ProbeResult& r : cancelled) {
    ASSERT_TRUE(r.Err) << r.URI;
    // A connect cut short by the context is reported under "allocate", not "dial", over TCP and
    // TLS alike.
    EXPECT_EQ(r.Err->Message(), "allocate: context canceled") << r.URI;
  }
}

}  // namespace
}  // namespace vl::traversal::probes
