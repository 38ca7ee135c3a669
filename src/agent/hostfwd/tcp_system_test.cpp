// The forwarder with real kernel TCP on both sides:
//
//   ns "peer": kernel client ── fwdt0 (TUN, 198.51.100.2/24)
//                                 │ the test's pump reads it ─▶ InjectIncomingPacket
//                                 ▲ the forwarder's link write ◀─ stack answers
//   this process: Forwarder (stack mode, tunnel address 198.51.100.1) ─▶ 127.0.0.1:port (test server)
//
// Peers dial the tunnel address; in the stack mode the forwarder takes it
// to the host's loopback, where the test's server listens.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/flowlog/testing/recording.h"
#include "agent/hostfwd/hostfwd.h"
#include "agent/hostfwd/testing/loopback.h"
#include "platform/core/fd.h"
#include "platform/core/testing/threads.h"
#include "testing/netns/netns.h"
#include "wireguard/linux_tun.h"

namespace vl::hostfwd {
namespace {

using flowlog::testing::RecordingLogger;

constexpr size_t kBig = 10 * 1024 * 1024;

uint8_t patternAt(size_t i) { return static_cast<uint8_t>((i * 131 + (i >> 12)) & 0xff); }

size_t countDir(const char* path) {
  size_t n = 0;
  if (DIR* d = opendir(path)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

bool writeAll(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data = data.subspan(static_cast<size_t>(n));
  }
  return true;
}

constexpr uint64_t kFnvBasis = 0xcbf29ce484222325;
uint64_t fnv1a(uint64_t h, std::span<const uint8_t> data) {
  for (uint8_t b : data) h = (h ^ b) * 0x100000001b3;
  return h;
}

std::vector<uint8_t> readAll(int fd) {
  std::vector<uint8_t> out;
  uint8_t buf[16384];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// The target on the host's loopback. Each connection gets a thread of the
// test's own. Requests: "GET /big ..." answers 10 MB over HTTP/1.0; "ECHO\n"
// reads to the end of stream and sends back what followed; "SLOW\n" starts
// reading a second late and then reads to the end of stream, a little at
// a time, and answers the count and FNV-1a hash of what followed; "HOLD\n"
// waits for the end of stream.
class TestServer {
 public:
  TestServer() {
    listen_ = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(listen_.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    listen(listen_.Get(), 512);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TestServer() {
    shutdown(listen_.Get(), SHUT_RDWR);
    acceptor_.join();
    JoinAll();
  }
  uint16_t Port() const { return port_; }

  // Waits until `n` connections are open.
  bool WaitOpen(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return open_ == n; });
  }
  // Waits until `n` connections have sent "HOLD\n".
  bool WaitHeld(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return held_ == n; });
  }
  // Waits for every connection to end and joins its thread.
  void JoinAll() {
    WaitOpen(0);
    std::vector<std::thread> ts;
    {
      std::lock_guard l(mu_);
      ts.swap(conns_);
    }
    for (auto& t : ts) t.join();
  }

 private:
  void acceptLoop() {
    for (;;) {
      int c = accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard l(mu_);
      ++open_;
      cv_.notify_all();
      conns_.emplace_back([this, c] {
        serve(Fd(c), [this] {
          std::lock_guard l3(mu_);
          ++held_;
          cv_.notify_all();
        });
        std::lock_guard l2(mu_);
        --open_;
        cv_.notify_all();
      });
    }
  }
  static void serve(Fd c, const std::function<void()>& onHold) {
    std::string head;
    char ch;
    while (head.find('\n') == std::string::npos && recv(c.Get(), &ch, 1, 0) == 1) head += ch;
    if (head.starts_with("GET /big")) {
      std::string rest;
      while (!rest.ends_with("\r\n\r\n") && recv(c.Get(), &ch, 1, 0) == 1) rest += ch;
      std::string hdr = fmt::format("HTTP/1.0 200 OK\r\nContent-Length: {}\r\n\r\n", kBig);
      writeAll(c.Get(), std::span(reinterpret_cast<const uint8_t*>(hdr.data()), hdr.size()));
      std::vector<uint8_t> body(kBig);
      for (size_t i = 0; i < kBig; ++i) body[i] = patternAt(i);
      writeAll(c.Get(), body);
    } else if (head == "ECHO\n") {
      auto got = readAll(c.Get());
      writeAll(c.Get(), got);
    } else if (head == "SLOW\n") {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      uint64_t count = 0, hash = kFnvBasis;
      uint8_t buf[1024];
      for (ssize_t n; (n = recv(c.Get(), buf, sizeof buf, 0)) > 0;) {
        count += static_cast<uint64_t>(n);
        hash = fnv1a(hash, std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      }
      std::string reply = fmt::format("{} {:x}", count, hash);
      writeAll(c.Get(), std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    } else {
      if (head == "HOLD\n") onHold();
      readAll(c.Get());
    }
  }

  Fd listen_;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t open_ = 0;
  size_t held_ = 0;
  std::vector<std::thread> conns_;
};

class HostFwdSystemTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto r = netns::NamespacesUsable(); !r) {
      skip_ = r.error().Message();
      return;
    }
    auto ns = netns::Namespace::Create("fwd");
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_ = new netns::Namespace(std::move(*ns));
    ASSERT_TRUE(ns_->RunInside([] {
      auto t = wireguard::LinuxTun::Create("fwdt0", 1280, false);
      ASSERT_TRUE(t) << t.error().Message();
      tun_ = t->release();
    }));
    ASSERT_EQ(ns_->Exec({"ip", "addr", "add", "198.51.100.2/24", "dev", "fwdt0"}).status, 0);
    ASSERT_EQ(ns_->Exec({"ip", "link", "set", "fwdt0", "up"}).status, 0);
    log_ = new std::shared_ptr<logqueue::Logger>(logqueue::Logger::NewFromProcessLogger());
    server_ = new TestServer();
    pump_ = new std::thread(runPump);
    // The stack's loop starts with the first forwarder: once, before any
    // test counts threads.
    auto warm = makeForwarder(std::make_shared<RecordingLogger>());
    warm->Stop();
  }
  static void TearDownTestSuite() {
    if (tun_ != nullptr) tun_->Close();
    if (pump_ != nullptr) pump_->join();
    delete pump_;
    delete server_;
    delete tun_;
    delete log_;
    delete ns_;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }
  void TearDown() override {
    if (auto f = setCurrent(nullptr)) f->Stop();
  }

  static void runPump() {
    std::vector<std::vector<uint8_t>> store(32, std::vector<uint8_t>(65536));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<size_t> sizes(32);
    for (;;) {
      auto n = tun_->Read(bufs, sizes, 0);
      if (!n) return;
      auto f = getCurrent();
      for (size_t i = 0; i < *n; ++i) {
        if (f) (void)f->InjectIncomingPacket(std::span(store[i]).first(sizes[i]));
      }
    }
  }

  static std::shared_ptr<Forwarder> makeForwarder(std::shared_ptr<RecordingLogger> flows) {
    Options o;
    o.address = IPAddr::V4(198, 51, 100, 1);
    o.mtu = 1280;
    o.netstack = true;
    o.log = *log_;
    o.flowLogger = std::move(flows);
    o.createOutboundPacket = [](size_t size, const IPAddr&, PacketWrite write) -> Result<void> {
      std::vector<uint8_t> pkt(size);
      if (!write(pkt)) return {};
      std::span<uint8_t> b(pkt);
      auto r = tun_->Write(std::span<const std::span<uint8_t>>(&b, 1), 0);
      if (r.err) return Fail(*r.err);
      return {};
    };
    auto f = Forwarder::New(std::move(o));
    EXPECT_TRUE(f) << f.error().Message();
    return f ? *f : nullptr;
  }

  void start() {
    fwd_ = makeForwarder(flows_);
    setCurrent(fwd_);
  }

  // A connected client socket in the peer's namespace, or an invalid one
  // with errno set.
  static Fd dial(uint16_t port, int* err = nullptr) {
    Fd out;
    int e = 0;
    (void)ns_->RunInside([&] {
      Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      inet_pton(AF_INET, "198.51.100.1", &sa.sin_addr);
      if (connect(s.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        out = std::move(s);
      } else {
        e = errno;
      }
    });
    if (err != nullptr) *err = e;
    return out;
  }

  bool waitEnds(size_t n) {
    for (int i = 0; i < 60000 && flows_->OfType(flowlog::Type::End).size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return flows_->OfType(flowlog::Type::End).size() >= n;
  }

  static inline std::string skip_;
  static inline netns::Namespace* ns_ = nullptr;
  static inline wireguard::LinuxTun* tun_ = nullptr;
  static inline std::shared_ptr<logqueue::Logger>* log_ = nullptr;
  static inline TestServer* server_ = nullptr;
  static inline std::thread* pump_ = nullptr;
  // The forwarder the pump hands packets to (a lock: ThreadSanitizer does
  // not see into the library's atomic shared_ptr).
  static std::shared_ptr<Forwarder> setCurrent(std::shared_ptr<Forwarder> f) {
    std::lock_guard l(currentMu_);
    return std::exchange(current_, std::move(f));
  }
  static std::shared_ptr<Forwarder> getCurrent() {
    std::lock_guard l(currentMu_);
    return current_;
  }
  static inline std::mutex currentMu_;
  static inline std::shared_ptr<Forwarder> current_;

  std::shared_ptr<RecordingLogger> flows_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<Forwarder> fwd_;
};

TEST_F(HostFwdSystemTest, DownloadsTenMegabytesOverHTTP) {
  start();
  const std::string path = fmt::format("/tmp/vl-hostfwd-{}.bin", getpid());
  auto r = ns_->Exec({"curl", "-sS", "--max-time", "300", "-o", path,
                      fmt::format("http://198.51.100.1:{}/big", server_->Port())});
  ASSERT_EQ(r.status, 0) << r.output;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path.c_str());
  ASSERT_EQ(got.size(), kBig);
  size_t bad = 0;
  for (size_t i = 0; i < kBig; ++i) bad += got[i] != patternAt(i);
  EXPECT_EQ(bad, 0u);

  ASSERT_TRUE(waitEnds(1));
  auto end = flows_->OfType(flowlog::Type::End)[0];
  EXPECT_GT(end.RxBytes, kBig);  // the header and the body, target to peer
  EXPECT_GT(end.TxBytes, 0u);
  EXPECT_GT(end.RxPackets, kBig / 1280);
  EXPECT_GT(end.TxPackets, 0u);
  EXPECT_EQ(end.DestIP, CompactIP::V4(198, 51, 100, 1));
  EXPECT_EQ(end.SourceIP, CompactIP::V4(198, 51, 100, 2));
}

// The peer ends its sending side after the request and still receives the
// whole answer: the end of stream goes on to the target as a half-close.
TEST_F(HostFwdSystemTest, HalfCloseStillGetsTheWholeReply) {
  start();
  Fd c = dial(server_->Port());
  ASSERT_TRUE(c);
  std::vector<uint8_t> req = {'E', 'C', 'H', 'O', '\n'};
  for (size_t i = 0; i < 1000; ++i) req.push_back(static_cast<uint8_t>(i));
  ASSERT_TRUE(writeAll(c.Get(), req));
  ASSERT_EQ(shutdown(c.Get(), SHUT_WR), 0);
  auto reply = readAll(c.Get());
  EXPECT_EQ(reply, std::vector<uint8_t>(req.begin() + 5, req.end()));
  ASSERT_TRUE(waitEnds(1));
  auto end = flows_->OfType(flowlog::Type::End)[0];
  EXPECT_EQ(end.TxBytes, 1005u);
  EXPECT_EQ(end.RxBytes, 1000u);
}

// A target that takes the peer's data slower than it comes (none for a
// second, more than its socket holds): the forwarder writes to it what the
// socket takes and the rest waits for room, in order.
TEST_F(HostFwdSystemTest, UploadToASlowReaderArrivesWhole) {
  start();
  Fd c = dial(server_->Port());
  ASSERT_TRUE(c);
  constexpr size_t kSize = 12 * 1024 * 1024;
  std::vector<uint8_t> req = {'S', 'L', 'O', 'W', '\n'};
  for (size_t i = 0; i < kSize; ++i) req.push_back(patternAt(i));
  ASSERT_TRUE(writeAll(c.Get(), req));
  ASSERT_EQ(shutdown(c.Get(), SHUT_WR), 0);
  auto reply = readAll(c.Get());
  EXPECT_EQ(std::string(reply.begin(), reply.end()),
            fmt::format("{} {:x}", kSize, fnv1a(kFnvBasis, std::span(req).subspan(5))));
  ASSERT_TRUE(waitEnds(1));
  EXPECT_EQ(flows_->OfType(flowlog::Type::End)[0].TxBytes, kSize + 5);
}

TEST_F(HostFwdSystemTest, ClosedPortIsRefusedWithZeroEvents) {
  // Bound, not listening: refused for as long as the test holds it.
  Fd bound;
  uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(testing::BindLoopback(SOCK_STREAM, bound, port));
  start();
  int err = 0;
  Fd c = dial(port, &err);
  EXPECT_FALSE(c);
  EXPECT_EQ(err, ECONNREFUSED);
  ASSERT_TRUE(waitEnds(1));
  auto ev = flows_->Events();
  ASSERT_EQ(ev.size(), 2u);
  for (const auto& e : ev) EXPECT_EQ(e.RxBytes + e.TxBytes + e.RxPackets + e.TxPackets, 0u);
}

TEST_F(HostFwdSystemTest, TwoHundredParallelFlows) {
  start();
  constexpr size_t kFlows = 200;
  std::vector<Fd> cs;
  for (size_t i = 0; i < kFlows; ++i) {
    cs.push_back(dial(server_->Port()));
    ASSERT_TRUE(cs.back()) << "flow " << i;
  }
  ASSERT_TRUE(server_->WaitOpen(kFlows));
  for (size_t i = 0; i < kFlows; ++i) {
    std::string req = fmt::format("ECHO\nflow {}", i);
    ASSERT_TRUE(writeAll(cs[i].Get(), std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())));
    shutdown(cs[i].Get(), SHUT_WR);
  }
  for (size_t i = 0; i < kFlows; ++i) {
    auto got = readAll(cs[i].Get());
    EXPECT_EQ(std::string(got.begin(), got.end()), fmt::format("flow {}", i));
  }
  ASSERT_TRUE(waitEnds(kFlows));
  EXPECT_EQ(flows_->OfType(flowlog::Type::Start).size(), kFlows);
}

// The same forwarder takes UDP and ICMP to their relays: a datagram to the
// tunnel address reaches the host's loopback and its answer comes back, and
// a ping of the tunnel address is answered from that address.
TEST_F(HostFwdSystemTest, UDPAndPingGoToTheirRelays) {
  start();
  Fd srv;
  uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(testing::BindLoopback(SOCK_DGRAM, srv, port));
  Fd cli;
  ASSERT_TRUE(ns_->RunInside([&] {
    cli = Fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "198.51.100.1", &to.sin_addr);
    connect(cli.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  }));
  ASSERT_EQ(send(cli.Get(), "ping", 4, 0), 4);
  pollfd p{srv.Get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1);
  char buf[64];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  ASSERT_EQ(recvfrom(srv.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen), 4);
  ASSERT_EQ(sendto(srv.Get(), "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), flen), 4);
  p = {cli.Get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1);
  ASSERT_EQ(recv(cli.Get(), buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  EXPECT_EQ(fwd_->UDPFlows(), 1u);

  auto r = ns_->Exec({"ping", "-c", "1", "-W", "10", "198.51.100.1"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("from 198.51.100.1"), std::string::npos) << r.output;
}

// Stop with open flows: each ends with its event, the peers see the end of
// stream, and no descriptor or thread of the forwarder is left.
TEST_F(HostFwdSystemTest, StopEndsLiveFlowsAndLeavesNothingBehind) {
  const size_t fds = countDir("/proc/self/fd");
  const size_t tasks = ThreadNamesBesidesThePools().size();  // the pools' come and go with the load
  start();
  constexpr size_t kFlows = 5;
  std::vector<Fd> cs;
  for (size_t i = 0; i < kFlows; ++i) {
    cs.push_back(dial(server_->Port()));
    ASSERT_TRUE(cs.back());
    ASSERT_TRUE(writeAll(cs.back().Get(), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("HOLD\n"), 5)));
  }
  ASSERT_TRUE(server_->WaitHeld(kFlows));
  setCurrent(nullptr);
  fwd_->Stop();
  auto ends = flows_->OfType(flowlog::Type::End);
  EXPECT_EQ(ends.size(), kFlows);
  for (const auto& e : ends) EXPECT_EQ(e.TxBytes, 5u);
  for (auto& c : cs) {
    pollfd p{c.Get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    EXPECT_TRUE(readAll(c.Get()).empty());
  }
  cs.clear();
  server_->JoinAll();
  fwd_.reset();
  EXPECT_EQ(countDir("/proc/self/fd"), fds);
  EXPECT_EQ(ThreadNamesBesidesThePools().size(), tasks);
}

}  // namespace
}  // namespace vl::hostfwd
