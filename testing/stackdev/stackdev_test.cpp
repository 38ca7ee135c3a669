// Stack mode end to end: two WireGuard devices of ours in two namespaces,
// one on a host TUN interface serving HTTP on its tunnel address, the other
// on the user-space stack with its SOCKS5 listener, and curl going through
// that listener:
//
//   ns a: vl-wgdev <ifA> 198.51.100.1 (HTTP :8080)   up0 192.0.2.1 ──veth── up1 192.0.2.2   ns b: vl-stackdev <ifB> 198.51.100.2, SOCKS5 127.0.0.1:1080
//
// Needs root; skipped otherwise. Namespaces, links and processes are removed
// by destructors, also when a test fails.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "testing/netns/netns.h"
#include "wireguard/crypto.h"

namespace vl::netstack {
namespace {

using namespace std::chrono_literals;
using wireguard::Key;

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

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class StackMode : public ::testing::Test {
 protected:
  std::string dir;
  std::optional<netns::Namespace> a, b;
  std::string ifA = netns::UniqueIfName("vst"), ifB = netns::UniqueIfName("vsn");
  Key privA = wireguard::NewPrivateKey(), privB = wireguard::NewPrivateKey();
  netns::Process tunSide, stackSide, http;
  std::string page, big;

  void SetUp() override {
    if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
    for (auto [p, pkg] : {std::pair{"wg", "wireguard-tools"}, {"curl", "curl"}, {"ping", "iputils-ping"}}) {
      if (auto r = netns::RequireProgram(p, pkg); !r) GTEST_SKIP() << r.error().Message();
    }
    dir = (std::filesystem::temp_directory_path() / fmt::format("vl-stackdev-{}-{}", getpid(), ifA)).string();
    std::filesystem::create_directories(dir + "/www");
    page = "<html><body>hello through the stack</body></html>\n";
    std::ofstream(dir + "/www/index.html") << page;
    big.resize(24 << 20);
    std::mt19937_64 rnd(42);
    for (auto& c : big) c = static_cast<char>(rnd());
    std::ofstream(dir + "/www/big.bin", std::ios::binary) << big;

    auto na = netns::Namespace::Create("sta");
    auto nb = netns::Namespace::Create("stb");
    ASSERT_TRUE(na && nb);
    a.emplace(std::move(*na));
    b.emplace(std::move(*nb));
    ASSERT_TRUE(netns::Veth(*a, "up0", "192.0.2.1/24", *b, "up1", "192.0.2.2/24"));
    writeKey("a.key", privA);
    writeKey("b.key", privB);

    auto pa = a->Spawn({VL_WGDEV_PATH, ifA}, dir + "/tun-side.log");
    ASSERT_TRUE(pa) << pa.error().Message();
    tunSide = std::move(*pa);
    waitForSocket(ifA);
    exec(*a, {"wg", "set", ifA, "listen-port", "51820", "private-key", dir + "/a.key", "peer",
              base64(wireguard::PublicKeyOf(privB)), "allowed-ips", "198.51.100.2/32", "endpoint", "192.0.2.2:51821"});
    exec(*a, {"ip", "addr", "add", "198.51.100.1/24", "dev", ifA});
    exec(*a, {"ip", "link", "set", ifA, "up"});

    auto pb = b->Spawn({VL_STACKDEV_PATH, ifB, "--address", "198.51.100.2/24", "--socks", "127.0.0.1:1080"},
                       dir + "/stack-side.log");
    ASSERT_TRUE(pb) << pb.error().Message();
    stackSide = std::move(*pb);
    waitForSocket(ifB);
    exec(*b, {"wg", "set", ifB, "listen-port", "51821", "private-key", dir + "/b.key", "peer",
              base64(wireguard::PublicKeyOf(privA)), "allowed-ips", "198.51.100.0/24", "endpoint", "192.0.2.1:51820"});

    auto ph = a->Spawn({VL_STACKDEV_PATH, "--http", "198.51.100.1:8080", dir + "/www"}, dir + "/http.log");
    ASSERT_TRUE(ph) << ph.error().Message();
    http = std::move(*ph);
    // Ready once it answers on its own side.
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = a->Exec({"curl", "-s", "--fail", "-o", "/dev/null", "http://198.51.100.1:8080/index.html"}).status == 0;
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << "the HTTP server did not start";
  }

  void TearDown() override {
    http.Stop();
    stackSide.Stop();
    tunSide.Stop();
    if (HasFailure()) {
      std::printf("--- vl-wgdev\n%s\n--- vl-stackdev\n%s\n--- http\n%s\n", tunSide.Log().c_str(),
                  stackSide.Log().c_str(), http.Log().c_str());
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
  static void exec(const netns::Namespace& ns, const std::vector<std::string>& argv) {
    auto r = ns.Exec(argv);
    ASSERT_EQ(r.status, 0) << fmt::format("{}: {}", fmt::join(argv, " "), r.output);
  }
  // curl in namespace b through the listener; the body lands in `out`.
  netns::CmdResult curl(const std::string& how, const std::string& url, const std::string& out) {
    return b->Exec({"curl", "-sS", "--fail", "--max-time", "30", "--retry", "5", "--retry-delay", "1",
                    "--retry-connrefused", how, "127.0.0.1:1080", "-o", out, url});
  }
};

TEST_F(StackMode, CurlThroughTheListenerReachesTheOtherSide) {
  // The client resolves (an IPv4 address in the request) and the listener
  // takes the name (a domain-name request holding the literal).
  for (const char* how : {"--socks5", "--socks5-hostname"}) {
    SCOPED_TRACE(how);
    auto r = curl(how, "http://198.51.100.1:8080/index.html", dir + "/page.out");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(readFile(dir + "/page.out"), page);
  }

  // The stack's own address answers pings from the other side.
  auto ping = a->Exec({"ping", "-c", "1", "-W", "2", "198.51.100.2"});
  EXPECT_EQ(ping.status, 0) << ping.output;

  auto r = curl("--socks5", "http://198.51.100.1:8080/big.bin", dir + "/big.out");
  ASSERT_EQ(r.status, 0) << r.output;
  auto got = readFile(dir + "/big.out");
  ASSERT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big) << "the transfer differs from the file";
}

TEST_F(StackMode, ListenerIsNotOpenToOtherHosts) {
  // Reachable from its own host, not from the neighbour on the link.
  auto local = curl("--socks5", "http://198.51.100.1:8080/index.html", dir + "/page.out");
  ASSERT_EQ(local.status, 0) << local.output;
  auto remote = a->Exec({"curl", "-sS", "--max-time", "5", "--socks5", "192.0.2.2:1080", "-o", "/dev/null",
                         "http://198.51.100.1:8080/index.html"});
  EXPECT_NE(remote.status, 0) << remote.output;
}

}  // namespace
}  // namespace vl::netstack
