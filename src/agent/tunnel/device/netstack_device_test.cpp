// The user-space stack device on its own: no host interface, nothing but a
// SOCKS5 listener on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "agent/tunnel/device/device.h"
#include "agent/tunnel/testing/tempdir.h"
#include "platform/core/fd.h"
#include "platform/cryptobox/cryptobox.h"
#include "wireguard/crypto.h"

namespace vl::tunnel::device {
namespace {

using tunnel::testing::TempDir;

// Takes the port in host byte order; port 0 in a bind lets the kernel choose one.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  return sin;
}

// A loopback port that was free a moment ago.
uint16_t freePort() {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin = loopback(0);
  EXPECT_EQ(bind(fd.Get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  // The bind to port 0 made the kernel pick a port; getsockname writes the chosen one back into
  // sin.
  socklen_t len = sizeof sin;
  getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sin), &len);
  return ntohs(sin.sin_port);
}

// A TCP connect on loopback succeeds as soon as a socket listens on the port, so this tells
// whether a listener exists without speaking SOCKS5 to it.
bool accepting(uint16_t port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin = loopback(port);
  return connect(fd.Get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
}

// The bind is a member of the fixture and the devices are locals of the test bodies, so the bind
// outlives them, as TunNetstackDevice requires.
class NetstackDeviceTest : public ::testing::Test {
 protected:
  // A value inherited from the shell must not influence the tests.
  void SetUp() override { ::unsetenv("VL_USERSPACE_NO_SOCKS"); }

  // An empty key stands for a fresh random private key; any other text is passed on unchanged,
  // which lets a test hand in an invalid one.
  DeviceArgs args(std::string key = "") {
    DeviceArgs a;
    a.Name = "vlt-stack0";
    a.Addr = *ParseWGAddress("100.64.3.7/16");
    a.Key = key.empty() ? cryptobox::KeyToBase64(wireguard::NewPrivateKey()) : key;
    a.ListenAddress = "127.0.0.1:" + std::to_string(port);
    a.ConfigSocketDir = dir.Path();
    return a;
  }

  TempDir dir{"vlt-nsdev"};
  uint16_t port = freePort();
  wgbind::ICEBind bind{nullptr, nullptr, *Prefix::Parse("100.64.3.7/16")};
};

// Takes one device through its states: before Create, created, up, closed and closed again. A
// second device then has to get the same port.
TEST_F(NetstackDeviceTest, LifecycleReleasesTheProxyPort) {
  TunNetstackDevice dev(args(), bind);
  EXPECT_FALSE(dev.HasHostInterface());
  auto early = dev.Up();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "wireguard device not configured yet");
  EXPECT_EQ(dev.GetNet(), nullptr);
  EXPECT_EQ(dev.GetFilteredDevice(), nullptr);
  EXPECT_FALSE(dev.GetInterfaceGUIDString());

  auto c = dev.Create();
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_NE(dev.GetNet(), nullptr);
  EXPECT_EQ(dev.GetNet()->Stack().Address().String(), "100.64.3.7");
  EXPECT_EQ(dev.NetStack()->DNSAddress().String(), "100.64.255.254");
  ASSERT_NE(dev.GetFilteredDevice(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/vlt-stack0.sock"));
  EXPECT_TRUE(accepting(port));

  // The stack keeps its address: another one (in the same network or not)
  // asks for a new device instead of being reported as taken.
  EXPECT_TRUE(dev.UpdateAddr(*ParseWGAddress("100.64.3.7/16")));
  for (const char* other : {"100.64.3.8/16", "100.65.0.1/16"}) {
    auto r = dev.UpdateAddr(*ParseWGAddress(other));
    ASSERT_FALSE(r) << other;
    EXPECT_TRUE(Is(r.error(), ErrAddrNeedsNewDevice)) << r.error().Message();
  }
  // The refused updates must leave both the reported address and the stack's own unchanged.
  EXPECT_EQ(dev.WgAddress().String(), "100.64.3.7/16");
  EXPECT_EQ(dev.GetNet()->Stack().Address().String(), "100.64.3.7");

  auto mux = dev.Up();
  ASSERT_TRUE(mux) << mux.error().Message();
  EXPECT_NE(*mux, nullptr);

  ASSERT_TRUE(dev.Close());
  EXPECT_FALSE(accepting(port)) << "the SOCKS5 listener outlived Close";
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/vlt-stack0.sock"));
  // The first Close dropped the configurer and the mux but kept the WireGuard device and the
  // stack, so both are closed a second time here and must accept it.
  EXPECT_TRUE(dev.Close()) << "a second Close";

  // The next run's proxy takes the same port.
  wgbind::ICEBind bind2{nullptr, nullptr, *Prefix::Parse("100.64.3.7/16")};
  TunNetstackDevice again(args(), bind2);
  auto c2 = again.Create();
  ASSERT_TRUE(c2) << c2.error().Message();
  ASSERT_NE(again.NetStack()->GetProxy(), nullptr);
  auto listening = again.NetStack()->GetProxy()->ListenAddr();
  ASSERT_TRUE(listening.has_value()) << "the port was still taken";
  EXPECT_EQ(listening->Port(), port);
  EXPECT_TRUE(again.Close());
}

// The bad key is noticed only in ConfigureInterface, when the stack and its listener already
// exist. Create has to close them itself, so the port is checked before Close. The configurer
// stays until Close, so the socket file is checked after it.
TEST_F(NetstackDeviceTest, FailedConfigurationClosesTheListener) {
  TunNetstackDevice dev(args("not a key"), bind);
  auto c = dev.Create();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message().rfind("configure wireguard device: ", 0), 0u) << c.error().Message();
  EXPECT_FALSE(accepting(port));
  EXPECT_TRUE(dev.Close());
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/vlt-stack0.sock"));
}

}  // namespace
}  // namespace vl::tunnel::device
