// What the tunnel interface's system tests share: a node (key, interface
// name and interface), bringing it up inside a namespace of the test's own,
// a filter that counts what it is shown, and the fixture that skips where
// namespaces cannot be made and keeps the mode switches of the environment
// from leaking between tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "agent/tunnel/iface/iface.h"
#include "platform/cryptobox/cryptobox.h"
#include "testing/netns/netns.h"
#include "wireguard/crypto.h"

namespace vl::tunnel::iface::testing {

struct Node {
  wireguard::Key priv = wireguard::NewPrivateKey();
  std::string name = netns::UniqueIfName("vlt");
  std::unique_ptr<WGIface> iface;
  uint16_t port = 0;
  std::string PublicKey() const { return cryptobox::KeyToBase64(wireguard::PublicKeyOf(priv)); }
};

// Makes, creates and brings up the interface inside `ns` (its sockets and
// TUN device stay there); `stack` picks the user-space stack mode.
inline void BringUp(const netns::Namespace& ns, Node& n, const std::string& cidr, const std::string& socketDir,
                    bool stack = false) {
  using namespace std::chrono_literals;
  if (stack) {
    ::setenv("VL_USERSPACE_STACK", "true", 1);
  } else {
    ::unsetenv("VL_USERSPACE_STACK");
  }
  ASSERT_TRUE(ns.RunInside([&] {
    WGIfaceParams p;
    p.IfaceName = n.name;
    p.AddressCIDR = cidr;
    p.PrivateKey = cryptobox::KeyToBase64(n.priv);
    p.ConfigSocketDir = socketDir;
    p.timings = Timings{1s};
    auto i = WGIface::New(p);
    ASSERT_TRUE(i) << i.error().Message();
    n.iface = std::move(*i);
    auto c = n.iface->Create();
    ASSERT_TRUE(c) << c.error().Message();
    auto up = n.iface->Up();
    ASSERT_TRUE(up) << up.error().Message();
    n.port = (*up)->LocalAddr().Port();
  }));
  ::unsetenv("VL_USERSPACE_STACK");
  ASSERT_TRUE(n.iface);
}

// Lets everything through and counts what it was shown.
class CountingFilter final : public device::PacketFilter {
 public:
  std::string AddUDPPacketHook(bool, const IPAddr&, uint16_t, Hook) override { return "hook"; }
  bool FilterInbound(std::span<uint8_t>, size_t) override {
    inbound.fetch_add(1);
    return false;
  }
  bool FilterOutbound(std::span<uint8_t>, size_t) override {
    outbound.fetch_add(1);
    return false;
  }
  Result<void> RemovePacketHook(const std::string&) override { return {}; }
  std::atomic<int> inbound{0}, outbound{0};
};

class NamespaceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
    ::unsetenv("VL_USERSPACE_STACK");
    ::unsetenv("VL_SOCKS_PORT");
    ::unsetenv("VL_USERSPACE_NO_SOCKS");
  }
  void TearDown() override { ::unsetenv("VL_USERSPACE_STACK"); }
};

}  // namespace vl::tunnel::iface::testing
