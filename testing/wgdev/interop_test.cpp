// Our device (vl-wgdev) against wireguard-go, in two network namespaces
// joined by a veth pair, both configured only with `wg`:
//
//   ns a: vl-wgdev <ifA> 198.51.100.1   up0 192.0.2.1 ──veth── up1 192.0.2.2   ns b: wireguard-go <ifB> 198.51.100.2
//
// Needs root; skipped otherwise. Namespaces, links and processes are removed
// by destructors, also when a test fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "platform/core/fd.h"
#include "testing/netns/netns.h"
#include "wireguard/crypto.h"

namespace vl::wireguard {
namespace {

using namespace std::chrono_literals;

std::string base64(const Key& k) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < 33; i += 3) {
    uint32_t v = uint32_t{k[i]} << 16 | (i + 1 < 32 ? uint32_t{k[i + 1]} << 8 : 0) | (i + 2 < 32 ? k[i + 2] : 0);
    out += t[v >> 18 & 63];
    out += t[v >> 12 & 63];
    out += i + 1 < 32 ? t[v >> 6 & 63] : '=';
    out += i + 2 < 32 ? t[v & 63] : '=';
  }
  return out;
}

struct DumpPeer {
  int64_t handshake = 0, rx = 0, tx = 0;
  std::string endpoint;
};

// How our device runs: without offloads, with them (where the kernel has
// them), or with them over the agent's shared ICE bind.
enum class Mode { Off, On, IceBind };

// A socket made inside the namespace `ns` (a socket keeps the namespace it
// was created in, so the caller may use it from any thread).
Result<int> socketIn(const netns::Namespace& ns, int type) {
  return std::async(std::launch::async,
                    [&]() -> Result<int> {
                      int nsfd = ::open(("/var/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
                      if (nsfd < 0) return Fail(Error::FromErrno(errno, "open netns"));
                      int rc = ::setns(nsfd, CLONE_NEWNET);
                      int e = errno;
                      ::close(nsfd);
                      if (rc != 0) return Fail(Error::FromErrno(e, "setns"));
                      int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
                      if (fd < 0) return Fail(Error::FromErrno(errno, "socket"));
                      return fd;
                    })
      .get();
}

// The byte at `offset` of a transfer: not periodic within any window the
// stack could misplace a segment in.
uint8_t patternAt(uint64_t offset) {
  uint64_t x = (offset / 8 + 1) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  return static_cast<uint8_t>(x >> (8 * (offset % 8)));
}

void fillPattern(uint64_t offset, std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) out[i] = patternAt(offset + i);
}

class Interop : public ::testing::TestWithParam<Mode> {
 protected:
  std::string dir;
  std::optional<netns::Namespace> a, b;
  std::string ifA = netns::UniqueIfName("vlw"), ifB = netns::UniqueIfName("wgg");
  Key privA = NewPrivateKey(), privB = NewPrivateKey();
  netns::Process ours, theirs;

  void SetUp() override {
    if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
    for (auto [p, pkg] :
         {std::pair{"wireguard-go", "wireguard-go"}, {"wg", "wireguard-tools"}, {"ping", "iputils-ping"}}) {
      auto r = netns::RequireProgram(p, pkg);
      if (!r) GTEST_SKIP() << r.error().Message();
    }
    dir = (std::filesystem::temp_directory_path() / fmt::format("vl-wg-interop-{}-{}", getpid(), ifA)).string();
    std::filesystem::create_directories(dir);
    auto na = netns::Namespace::Create("wga");
    auto nb = netns::Namespace::Create("wgb");
    ASSERT_TRUE(na && nb);
    a.emplace(std::move(*na));
    b.emplace(std::move(*nb));
    ASSERT_TRUE(netns::Veth(*a, "up0", "192.0.2.1/24", *b, "up1", "192.0.2.2/24"));
    writeKey("a.key", privA);
    writeKey("b.key", privB);
    startOurs();
    startTheirs();
  }

  void TearDown() override {
    theirs.Stop();
    ours.Stop();
    if (HasFailure()) {
      std::printf("--- vl-wgdev log\n%s\n--- wireguard-go log\n%s\n", ours.Log().c_str(), theirs.Log().c_str());
    }
    b.reset();
    a.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  void writeKey(const std::string& name, const Key& k) {
    std::ofstream(dir + "/" + name) << base64(k) << "\n";
    ::chmod((dir + "/" + name).c_str(), 0600);
  }

  static void waitForSocket(const std::string& iface) {
    auto path = "/run/wireguard/" + iface + ".sock";
    for (int i = 0; i < 100 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
  }

  void startOurs() {
    std::vector<std::string> argv = {VL_WGDEV_PATH, "-v", ifA};
    if (GetParam() == Mode::Off) argv.insert(argv.begin() + 1, "--no-offload");
    if (GetParam() == Mode::IceBind) argv.insert(argv.begin() + 1, "--ice-bind");
    auto p = a->Spawn(argv, dir + "/ours.log");
    ASSERT_TRUE(p) << p.error().Message();
    ours = std::move(*p);
    waitForSocket(ifA);
    exec(*a, {"ip", "addr", "add", "198.51.100.1/24", "dev", ifA});
    exec(*a, {"ip", "link", "set", ifA, "up"});
  }

  void startTheirs() {
    // Verbose, so that its log shows each handshake it retries.
    auto p = b->Spawn({"env", "LOG_LEVEL=verbose", "wireguard-go", "-f", ifB}, dir + "/theirs.log");
    ASSERT_TRUE(p) << p.error().Message();
    theirs = std::move(*p);
    waitForSocket(ifB);
    exec(*b, {"ip", "addr", "add", "198.51.100.2/24", "dev", ifB});
    exec(*b, {"ip", "link", "set", ifB, "up"});
  }

  static void exec(const netns::Namespace& ns, const std::vector<std::string>& argv) {
    auto r = ns.Exec(argv);
    ASSERT_EQ(r.status, 0) << fmt::format("{}: {}", fmt::join(argv, " "), r.output);
  }

  void configure(const std::string& pskA = "", const std::string& pskB = "") {
    std::vector<std::string> ca = {"wg",
                                   "set",
                                   ifA,
                                   "listen-port",
                                   "51820",
                                   "private-key",
                                   dir + "/a.key",
                                   "peer",
                                   base64(PublicKeyOf(privB)),
                                   "allowed-ips",
                                   "198.51.100.2/32",
                                   "endpoint",
                                   "192.0.2.2:51821"};
    std::vector<std::string> cb = {"wg",
                                   "set",
                                   ifB,
                                   "listen-port",
                                   "51821",
                                   "private-key",
                                   dir + "/b.key",
                                   "peer",
                                   base64(PublicKeyOf(privA)),
                                   "allowed-ips",
                                   "198.51.100.1/32",
                                   "endpoint",
                                   "192.0.2.1:51820"};
    if (!pskA.empty()) ca.insert(ca.end(), {"preshared-key", dir + "/" + pskA});
    if (!pskB.empty()) cb.insert(cb.end(), {"preshared-key", dir + "/" + pskB});
    exec(*a, ca);
    exec(*b, cb);
  }

  static DumpPeer dump(const netns::Namespace& ns, const std::string& iface) {
    auto r = ns.Exec({"wg", "show", iface, "dump"});
    EXPECT_EQ(r.status, 0) << r.output;
    std::istringstream in(r.output);
    std::string line;
    std::getline(in, line);  // the interface line
    DumpPeer p;
    if (!std::getline(in, line)) return p;
    std::vector<std::string> f;
    std::istringstream fs(line);
    for (std::string x; std::getline(fs, x, '\t');) f.push_back(x);
    EXPECT_EQ(f.size(), 8u) << line;
    if (f.size() < 8) return p;
    p.endpoint = f[2];
    p.handshake = std::stoll(f[4]);
    p.rx = std::stoll(f[5]);
    p.tx = std::stoll(f[6]);
    return p;
  }

  // Pings once a second until one answer comes back or `limit` passes;
  // returns how long it took, or nothing.
  static std::optional<std::chrono::milliseconds> pingUntil(const netns::Namespace& ns, const std::string& dst,
                                                            std::chrono::seconds limit) {
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < limit) {
      if (ns.Exec({"ping", "-c", "1", "-W", "1", dst}).status == 0) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      }
    }
    return std::nullopt;
  }

  static bool ping(const netns::Namespace& ns, const std::string& dst, int count = 3) {
    auto r = ns.Exec({"ping", "-q", "-c", std::to_string(count), "-i", "0.2", "-W", "2", dst});
    return r.status == 0 && r.output.find(" 0% packet loss") != std::string::npos;
  }
};

TEST_P(Interop, PingBothWaysAndDumpShowsHandshakeAndCounters) {
  configure();
  EXPECT_TRUE(ping(*a, "198.51.100.2", 5));
  EXPECT_TRUE(ping(*b, "198.51.100.1", 5));
  // Bursts of full-size packets: batches of equal sizes, sent segmented
  // where offloads are on.
  // A broken batch loses packets in every burst; a loaded machine may drop
  // some of one burst, so a whole burst must come back in one of three.
  std::string bursts;
  bool whole = false;
  for (int i = 0; i < 3 && !whole; ++i) {
    auto burst = a->Exec({"ping", "-q", "-c", "64", "-l", "16", "-i", "0.01", "-s", "1372", "-W", "2", "198.51.100.2"});
    whole = burst.status == 0 && burst.output.find(" 0% packet loss") != std::string::npos;
    bursts += burst.output;
  }
  EXPECT_TRUE(whole) << bursts;
  DumpPeer d1 = dump(*a, ifA);
  EXPECT_GT(d1.handshake, 0);
  EXPECT_GT(d1.rx, 0);
  EXPECT_GT(d1.tx, 0);
  EXPECT_EQ(d1.endpoint, "192.0.2.2:51821");
  EXPECT_TRUE(ping(*a, "198.51.100.2", 3));
  DumpPeer d2 = dump(*a, ifA);
  EXPECT_GT(d2.rx, d1.rx);
  EXPECT_GT(d2.tx, d1.tx);
  // Large packets both ways (padding, fragmentation of the outer packet).
  EXPECT_EQ(a->Exec({"ping", "-q", "-c", "3", "-i", "0.2", "-W", "2", "-s", "1372", "198.51.100.2"}).status, 0);
  // `wg set` changes a peer on our device.
  exec(*a, {"wg", "set", ifA, "peer", base64(PublicKeyOf(privB)), "allowed-ips", "198.51.100.2/32,10.99.0.0/16"});
  auto r = a->Exec({"wg", "show", ifA, "allowed-ips"});
  EXPECT_NE(r.output.find("10.99.0.0/16"), std::string::npos) << r.output;
}

TEST_P(Interop, PresharedKeyMatchConnectsMismatchDoesNot) {
  writeKey("psk1", NewPrivateKey());
  writeKey("psk2", NewPrivateKey());
  configure("psk1", "psk2");
  EXPECT_FALSE(ping(*a, "198.51.100.2", 2));
  EXPECT_EQ(dump(*a, ifA).handshake, 0);
  exec(*b, {"wg", "set", ifB, "peer", base64(PublicKeyOf(privA)), "preshared-key", dir + "/psk1"});
  // Our retransmission (every REKEY_TIMEOUT) or their initiation (also at
  // most one per REKEY_TIMEOUT) connects.
  EXPECT_TRUE(pingUntil(*b, "198.51.100.1", 12s));
  EXPECT_TRUE(ping(*b, "198.51.100.1", 3));
  EXPECT_GT(dump(*a, ifA).handshake, 0);
}

TEST_P(Interop, PersistentKeepaliveOfOneSecond) {
  configure();
  ASSERT_TRUE(ping(*a, "198.51.100.2", 1));
  exec(*a, {"wg", "set", ifA, "peer", base64(PublicKeyOf(privB)), "persistent-keepalive", "1"});
  int64_t before = dump(*b, ifB).rx;
  std::this_thread::sleep_for(3500ms);
  // Each keepalive is a 32-byte message; at least two arrived.
  EXPECT_GE(dump(*b, ifB).rx - before, 64);
  auto r = a->Exec({"wg", "show", ifA, "persistent-keepalive"});
  EXPECT_NE(r.output.find("\t1"), std::string::npos) << r.output;
}

TEST_P(Interop, RestartOfWireguardGo) {
  configure();
  ASSERT_TRUE(ping(*a, "198.51.100.2", 2));

  // Their side restarts and pings first: we answer its first initiation, so
  // it never retries (a retry comes only after REKEY_TIMEOUT without an
  // answer). The log tells that apart from a slow machine; a time limit
  // would not.
  theirs.Stop();
  size_t logFrom = theirs.Log().size();
  startTheirs();
  configure();
  auto took = pingUntil(*b, "198.51.100.1", 30s);
  EXPECT_TRUE(took);
  std::string since = theirs.Log().substr(logFrom);
  EXPECT_NE(since.find("Sending handshake initiation"), std::string::npos) << since;
  EXPECT_EQ(since.find("retrying"), std::string::npos) << since;

  // Their side restarts again and we ping first: we hold stale keys until
  // no answer for KEEPALIVE_TIMEOUT + REKEY_TIMEOUT starts a new handshake.
  theirs.Stop();
  startTheirs();
  configure();
  // A ping that starts just before the new handshake waits out its reply
  // time: allow a few of them past the handshake.
  took = pingUntil(*a, "198.51.100.2", 5s + 10s + 4s);
  EXPECT_TRUE(took);
  EXPECT_TRUE(ping(*a, "198.51.100.2", 3));
}

// Sends `total` bytes of the pattern over TCP from `from` to `to` (listening
// on `toAddr`) and checks every byte that arrives. Large writes make the
// sender's kernel hand the tunnel big segments where offloads are on, and
// the receiving side sees long runs of one flow to coalesce.
void transfer(const netns::Namespace& from, const netns::Namespace& to, const std::string& toAddr, size_t total) {
  auto ls = socketIn(to, SOCK_STREAM);
  ASSERT_TRUE(ls) << ls.error().Message();
  vl::Fd lfd(*ls);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, toAddr.c_str(), &sa.sin_addr), 1);
  ASSERT_EQ(::bind(lfd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(lfd.Get(), 1), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(lfd.Get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  timeval tv{20, 0};
  ::setsockopt(lfd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  auto cs = socketIn(from, SOCK_STREAM);
  ASSERT_TRUE(cs) << cs.error().Message();
  vl::Fd cfd(*cs);
  ::setsockopt(cfd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::connect(cfd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  vl::Fd afd(::accept(lfd.Get(), nullptr, nullptr));
  ASSERT_GE(afd.Get(), 0) << std::strerror(errno);
  ::setsockopt(afd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  auto sender = std::async(std::launch::async, [&] {
    std::vector<uint8_t> chunk(256 * 1024);
    for (size_t sent = 0; sent < total;) {
      size_t n = std::min(chunk.size(), total - sent);
      fillPattern(sent, std::span(chunk).first(n));
      for (size_t off = 0; off < n;) {
        ssize_t w = ::send(cfd.Get(), chunk.data() + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) return fmt::format("send at {}: {}", sent + off, std::strerror(errno));
        off += static_cast<size_t>(w);
      }
      sent += n;
    }
    ::shutdown(cfd.Get(), SHUT_WR);
    return std::string();
  });
  std::vector<uint8_t> buf(256 * 1024), want(buf.size());
  size_t got = 0;
  std::string fault;
  while (fault.empty()) {
    ssize_t r = ::recv(afd.Get(), buf.data(), buf.size(), 0);
    if (r == 0) break;
    if (r < 0) {
      fault = fmt::format("recv at {}: {}", got, std::strerror(errno));
      break;
    }
    fillPattern(got, std::span(want).first(static_cast<size_t>(r)));
    if (std::memcmp(buf.data(), want.data(), static_cast<size_t>(r)) != 0) {
      fault = fmt::format("corrupt data in the {} bytes at {}", r, got);
    }
    got += static_cast<size_t>(r);
  }
  EXPECT_EQ(sender.get(), "");
  EXPECT_EQ(fault, "");
  EXPECT_EQ(got, total);
}

TEST_P(Interop, TcpTransfersArriveWholeBothWays) {
  configure();
  ASSERT_TRUE(ping(*a, "198.51.100.2", 1));
  transfer(*a, *b, "198.51.100.2", 32 << 20);
  transfer(*b, *a, "198.51.100.1", 32 << 20);
}

INSTANTIATE_TEST_SUITE_P(Modes, Interop, ::testing::Values(Mode::Off, Mode::On, Mode::IceBind),
                         [](const ::testing::TestParamInfo<Mode>& i) {
                           return i.param == Mode::Off ? "OffloadsOff" : i.param == Mode::On ? "OffloadsOn" : "IceBind";
                         });

}  // namespace
}  // namespace vl::wireguard
