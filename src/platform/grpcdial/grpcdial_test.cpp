#include "platform/grpcdial/grpcdial.h"

#include <grpcpp/channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/core/fd.h"
#include "platform/core/testing/awaited_executor.h"
#include "platform/core/testing/threads.h"
#include "platform/directnet/directnet.h"
#include "platform/grpcdial/stream.h"
#include "testing/tlsca/tlsca.h"

namespace vl::grpcdial {
namespace {

using namespace std::chrono_literals;

// A gRPC server on a loopback port that answers every method Unimplemented:
// enough to take a connection and finish the TLS and HTTP/2 handshakes.
struct Server {
  grpc::CallbackGenericService generic;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  explicit Server(std::shared_ptr<grpc::ServerCredentials> creds, const std::string& host = "127.0.0.1",
                  int wantPort = 0) {
    grpc::ServerBuilder b;
    b.RegisterCallbackGenericService(&generic);
    b.AddListeningPort(host + ":" + std::to_string(wantPort), std::move(creds), &port);
    server = b.BuildAndStart();
  }
  ~Server() {
    if (server) server->Shutdown(std::chrono::system_clock::now());
  }
};

// A port with nothing listening: bound, never listened on.
int ClosedPort() {
  auto s = directnet::SysListenConfig{}.ListenPacket(Context::Background(), "udp4", "127.0.0.1:0");
  return s ? (*s)->LocalAddr().Port() : 1;  // the same number over TCP is almost surely free
}

class GrpcDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH");
    directnet::AddDialerHook(
        [this](const Context&, const directnet::ConnectionID& id, const std::vector<IPAddr>& addrs) -> Result<void> {
          std::lock_guard l(mu);
          dials.emplace_back(id, addrs);
          return {};
        });
    directnet::AddDialerCloseHook([this](const directnet::ConnectionID& id, directnet::NetConn*) -> Result<void> {
      std::lock_guard l(mu);
      closes.push_back(id);
      return {};
    });
  }
  void TearDown() override { directnet::RemoveDialerHooks(); }
  // Until `n` dials were released; a release may come after the call that
  // replaced or dropped the connection returned (on the blocking pool).
  bool ClosesReach(size_t n) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      {
        std::lock_guard l(mu);
        if (closes.size() >= n) return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  std::mutex mu;
  std::vector<std::pair<directnet::ConnectionID, std::vector<IPAddr>>> dials;
  std::vector<directnet::ConnectionID> closes;
};

TEST_F(GrpcDialTest, TLSWithTestAuthority) {
  auto ca = tlsca::Authority::New();
  ASSERT_TRUE(ca) << ca.error().Message();
  auto issued = (*ca)->Issue({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(issued) << issued.error().Message();
  grpc::SslServerCredentialsOptions opts;
  opts.pem_key_cert_pairs.push_back({issued->keyPEM, issued->certPEM});
  Server srv(grpc::SslServerCredentials(opts));
  ASSERT_NE(srv.port, 0);

  tlsca::ScopedTrust trust((*ca)->CertPEM());
  for (std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    const std::string addr = JoinHostPort(host, std::to_string(srv.port));
    auto conn = CreateConnection(addr, true, Timings{.dialTimeout = 10s});
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ((*conn)->Channel()->GetState(false), GRPC_CHANNEL_READY);
    EXPECT_EQ((*conn)->Address(), addr);
    (*conn)->Close();
  }
  // Each dial had its own id, saw the resolved addresses, and was released.
  ASSERT_EQ(dials.size(), 2u);
  EXPECT_NE(dials[0].first, dials[1].first);
  EXPECT_FALSE(dials[0].second.empty());
  EXPECT_EQ(dials[1].second, std::vector<IPAddr>{IPAddr::V4(127, 0, 0, 1)});
  EXPECT_EQ(closes, (std::vector<directnet::ConnectionID>{dials[0].first, dials[1].first}));
}

TEST_F(GrpcDialTest, TLSRefusesAServerOutsideTheTrustedRoots) {
  auto ca = tlsca::Authority::New();
  auto other = tlsca::Authority::New("another root");
  ASSERT_TRUE(ca && other);
  auto issued = (*ca)->Issue({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(issued);
  grpc::SslServerCredentialsOptions opts;
  opts.pem_key_cert_pairs.push_back({issued->keyPEM, issued->certPEM});
  Server srv(grpc::SslServerCredentials(opts));

  tlsca::ScopedTrust trust((*other)->CertPEM());
  auto conn = CreateConnection("127.0.0.1:" + std::to_string(srv.port), true, Timings{.dialTimeout = 500ms});
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), ErrDeadlineExceeded));
}

TEST_F(GrpcDialTest, PlainAndClosedPort) {
  Server srv(grpc::InsecureServerCredentials());
  // The second form is how a name with IPv4 and IPv6 records reaches the
  // channel: IPv4 addresses written as mapped IPv6 ones.
  for (std::string host : {"127.0.0.1", "::ffff:127.0.0.1"}) {
    auto conn = CreateConnection(JoinHostPort(host, std::to_string(srv.port)), false, Timings{.dialTimeout = 10s});
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ((*conn)->Channel()->GetState(false), GRPC_CHANNEL_READY);
  }

  // A refused connection is retried until the dial's limit, which ends it.
  const auto start = std::chrono::steady_clock::now();
  auto closed = CreateConnection("127.0.0.1:" + std::to_string(ClosedPort()), false, Timings{.dialTimeout = 300ms});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrDeadlineExceeded)) << closed.error().Message();
  EXPECT_GE(took, 250ms);
  // The failed dial released its id as well.
  ASSERT_EQ(dials.size(), 3u);
  EXPECT_EQ(closes.size(), 3u);
  EXPECT_EQ(closes.back(), dials.back().first);
}

// The service of a link whose calls go by method name; the test server
// answers every one Unimplemented, which proves the call reached it.
struct ByNameService {
  using Stub = grpc::GenericStub;
  static std::unique_ptr<Stub> NewStub(const std::shared_ptr<grpc::Channel>& channel) {
    return std::make_unique<Stub>(channel);
  }
};

// One one-off call on `link`, the way the clients make them.
grpc::StatusCode CallOnce(Link<ByNameService>& link) {
  auto stub = link.StubForCall(Context::Background(), 5s);
  if (!stub) return grpc::StatusCode::UNAVAILABLE;
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::Slice empty("");
  grpc::ByteBuffer req(&empty, 1), resp;
  std::promise<grpc::StatusCode> done;
  stub->UnaryCall(&cc, "/test.Probe/Call", grpc::StubOptions(), &req, &resp,
                  [&](const grpc::Status& st) { done.set_value(st.error_code()); });
  return done.get_future().get();
}

TEST_F(GrpcDialTest, OneOffCallAfterTheServerMovedDialsAnew) {
  // "server.test" moves from 127.0.0.1 to 127.0.0.2 on the same port while
  // the link is quiet. The next call must not go out on the library's own
  // reconnect to the old address: the link dials anew, resolving the name
  // again, and the dial hooks see the new address.
  IPAddr where = IPAddr::V4(127, 0, 0, 1);
  Timings t{.dialTimeout = 5s};
  t.resolve = [&](const Context&, std::string_view host) -> Result<std::vector<IPAddr>> {
    if (host != "server.test") return Fail("no such host");
    std::lock_guard l(mu);
    return std::vector<IPAddr>{where};
  };
  auto first = std::make_unique<Server>(grpc::InsecureServerCredentials(), "127.0.0.1");
  const int port = first->port;
  ASSERT_NE(port, 0);
  auto conn = CreateConnection("server.test:" + std::to_string(port), false, t);
  ASSERT_TRUE(conn) << conn.error().Message();
  Link<ByNameService> link(std::move(*conn), false, t);
  EXPECT_EQ(CallOnce(link), grpc::StatusCode::UNIMPLEMENTED);

  {
    std::lock_guard l(mu);
    where = IPAddr::V4(127, 0, 0, 2);
  }
  first.reset();
  // Until the client has seen the connection go, a call would still take it.
  const auto channel = link.Channel();
  const auto limit = std::chrono::system_clock::now() + 10s;
  while (channel->GetState(false) == GRPC_CHANNEL_READY) {
    ASSERT_TRUE(channel->WaitForStateChange(GRPC_CHANNEL_READY, limit)) << "the connection was never lost";
  }
  Server second(grpc::InsecureServerCredentials(), "127.0.0.2", port);
  ASSERT_EQ(second.port, port);

  // The first call dials anew; the second finds the new connection ready.
  EXPECT_EQ(CallOnce(link), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(CallOnce(link), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(ClosesReach(1));
  {
    std::lock_guard l(mu);
    ASSERT_EQ(dials.size(), 2u);
    EXPECT_EQ(dials[0].second, std::vector<IPAddr>{IPAddr::V4(127, 0, 0, 1)});
    EXPECT_EQ(dials[1].second, std::vector<IPAddr>{IPAddr::V4(127, 0, 0, 2)});
    // The lost connection was released when its channel was replaced.
    EXPECT_EQ(closes, std::vector<directnet::ConnectionID>{dials[0].first});
  }

  // A closed link makes no call and dials nothing.
  ASSERT_TRUE(link.MarkClosed());
  link.Drop();
  EXPECT_EQ(CallOnce(link), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(ClosesReach(2));
  std::lock_guard l(mu);
  EXPECT_EQ(dials.size(), 2u);
  EXPECT_EQ(closes.size(), 2u);
}

// Stopping a client while it dials a server that never comes up ends the
// dial with the caller's cancellation, not at the dial's own 30 s limit
// (which would end it as deadline exceeded).
TEST_F(GrpcDialTest, DialEndsWithTheCallersContext) {
  auto stop = Context::WithCancel(Context::Background());
  std::promise<void> dialing;
  std::once_flag once;
  directnet::AddDialerHook([&](const Context&, const directnet::ConnectionID&, const std::vector<IPAddr>&) -> Result<void> {
    std::call_once(once, [&] { dialing.set_value(); });
    return {};
  });
  std::thread canceller([&, began = dialing.get_future()] {
    began.wait();
    stop.cancel();
  });
  auto conn = DialWithBackoff(stop.ctx, "127.0.0.1:" + std::to_string(ClosedPort()), false,
                              Timings{.dialTimeout = 30s}, backoff::kDial, SystemClock::Get(), [](const Error&) {});
  std::call_once(once, [&] { dialing.set_value(); });  // a dial that ended before dialing
  canceller.join();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), ErrCanceled)) << conn.error().Message();
}

// The asynchronous dial completes on its owner in each of its ends, holds
// no thread while it waits (the blocking pool only for the lookup; the
// state watcher ends once nothing is watched), and releases every dial it
// made. The silent listener takes the TCP connection and never answers,
// so only the caller's cancellation ends that wait.
TEST_F(GrpcDialTest, ConnectAsyncCompletesOnItsOwnerAndHoldsNoThreadWhileItWaits) {
  Server srv(grpc::InsecureServerCredentials());
  // Listening, never accepting: the kernel completes the handshake.
  Fd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(silent.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(silent.Get(), 8), 0);
  ASSERT_EQ(::getsockname(silent.Get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  struct Case {
    const char* name;
    int port;
    Duration dialTimeout;
    bool cancel;
    std::optional<Error> want;  // none: a ready connection
  };
  const std::vector<Case> cases = {
      {"server up", srv.port, 10s, false, std::nullopt},
      {"refused until the limit", ClosedPort(), 300ms, false, ErrDeadlineExceeded},
      {"silent server, cancelled", ntohs(sa.sin_port), 60s, true, ErrCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AwaitedExecutor owner;
    auto stop = Context::WithCancel(Context::Background());
    std::optional<Result<std::unique_ptr<Connection>>> got;
    ConnectAsync("127.0.0.1:" + std::to_string(c.port), false, Timings{.dialTimeout = c.dialTimeout}, stop.ctx, owner,
                 [&](Result<std::unique_ptr<Connection>> r) { got.emplace(std::move(r)); });
    if (c.cancel) {
      // Dialed and waiting on the channel's state.
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (ProcessThreadNames().count("vl-grpc-watch") == 0 && std::chrono::steady_clock::now() < until) {
        owner.RunUntilIdle();
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_FALSE(got.has_value());
      stop.cancel();
    }
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!got && std::chrono::steady_clock::now() < until) {
      if (owner.AwaitPending(1, 100ms)) owner.RunUntilIdle();
    }
    ASSERT_TRUE(got.has_value()) << "the dial never completed on its owner";
    if (!c.want) {
      ASSERT_TRUE(*got) << got->error().Message();
      EXPECT_EQ((**got)->Channel()->GetState(false), GRPC_CHANNEL_READY);
    } else {
      ASSERT_FALSE(*got);
      EXPECT_TRUE(Is(got->error(), *c.want)) << got->error().Message();
    }
  }
  // Once the channels are gone nothing is watched, and every dial was
  // released (the failed ones on the blocking pool, so awaited).
  const auto until = std::chrono::steady_clock::now() + 30s;
  auto settled = [&] {
    std::lock_guard l(mu);
    return ProcessThreadNames().count("vl-grpc-watch") == 0 && closes.size() == dials.size();
  };
  while (!settled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ProcessThreadNames().count("vl-grpc-watch"), 0u) << "the state watcher outlived its watches";
  std::lock_guard l(mu);
  EXPECT_EQ(dials.size(), 3u);
  EXPECT_EQ(closes.size(), dials.size());
}

TEST(GrpcDialBackoff, FirstRetryAndGiveUp) {
  for (int round = 0; round < 20; ++round) {
    FakeClock clock;
    ExponentialBackoff b = Backoff(clock);
    b.Reset();
    auto first = b.NextWait();
    ASSERT_TRUE(first);
    EXPECT_GE(*first, 250ms);
    EXPECT_LE(*first, 750ms);
    Duration spent = *first;
    clock.Advance(*first);
    while (auto w = b.NextWait()) {
      spent += *w;
      clock.Advance(*w);
    }
    EXPECT_LE(spent, 10s);
  }
}

}  // namespace
}  // namespace vl::grpcdial
