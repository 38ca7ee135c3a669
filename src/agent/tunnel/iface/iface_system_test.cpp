// The tunnel interface on real TUN devices, in network namespaces of the
// test's own.
//
//   ns A: tun ─ WGIface A ─ relay proxy A ═╗
//                                          ║ socket pair (the test's "relay")
//   ns B: tun ─ WGIface B ─ relay proxy B ═╝
//
// The namespaces have no link between them: the relayed connection is the
// only path.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "agent/tunnel/iface/iface.h"
#include "agent/tunnel/iface/testing/system_fixture.h"
#include "agent/tunnel/relayproxy/testing/socket_conn.h"
#include "agent/tunnel/testing/tempdir.h"
#include "platform/cryptobox/cryptobox.h"
#include "testing/netns/netns.h"
#include "wireguard/crypto.h"

namespace vl::tunnel::iface {
namespace {

using namespace std::chrono_literals;
using tunnel::testing::TempDir;
using netns::Namespace;

using testing::BringUp;
using testing::CountingFilter;
using testing::Node;

class IfaceSystem : public testing::NamespaceFixture {};

// Each state is read back with `ip` inside the namespace, so the kernel's view is tested and not
// only what the object reports.
TEST_F(IfaceSystem, CreateUpdateAddrAndClose) {
  auto ns = Namespace::Create("if");
  ASSERT_TRUE(ns) << ns.error().Message();
  TempDir dir{"vlt-iface"};
  Node n;
  BringUp(*ns, n, "100.64.3.7/16", dir.Path());
  // A fatal assertion in a helper returns only from the helper, so the test has to stop itself
  // before it uses a node that was not brought up.
  if (HasFatalFailure()) return;

  std::string br = ns->Exec({"ip", "-br", "addr", "show", "dev", n.name}).output;
  EXPECT_NE(br.find("100.64.3.7/16"), std::string::npos) << br;
  std::string link = ns->Exec({"ip", "link", "show", "dev", n.name}).output;
  EXPECT_NE(link.find("mtu 1280"), std::string::npos) << link;
  // The leading comma ties the match to the flag list: LOWER_UP has an underscore before its UP
  // and "state UP" a space, so neither can satisfy it.
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_EQ(n.iface->ToInterface().MTU, 1280);
  EXPECT_EQ(n.iface->GetInterfaceGUIDString().value_or(""), "{38C8B5A8-5EB5-473F-9F36-24A4CCCBE18B}");

  // The new address must replace the old one, not join it, hence one search that must hit and one
  // that must miss.
  ASSERT_TRUE(n.iface->UpdateAddr("100.65.0.9/10"));
  br = ns->Exec({"ip", "-br", "addr", "show", "dev", n.name}).output;
  EXPECT_NE(br.find("100.65.0.9/10"), std::string::npos) << br;
  EXPECT_EQ(br.find("100.64.3.7"), std::string::npos) << br;
  EXPECT_FALSE(n.iface->UpdateAddr("100.65.0.9/99"));

  // The name is taken: the second interface fails and the first survives.
  Node twin;
  twin.name = n.name;
  // With no Links given, New opens them in the caller's network namespace, so New and Create both
  // run inside. A fatal assertion here leaves only the lambda.
  ASSERT_TRUE(ns->RunInside([&] {
    WGIfaceParams p;
    p.IfaceName = twin.name;
    p.AddressCIDR = "100.66.0.1/16";
    p.PrivateKey = cryptobox::KeyToBase64(twin.priv);
    p.ConfigSocketDir = dir.Path();
    auto i = WGIface::New(p);
    // New succeeds although the name is taken, because it makes nothing on the host; the clash
    // shows in Create.
    ASSERT_TRUE(i);
    auto c = (*i)->Create();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "could not create the Wintun adapter: interface " + n.name + " already exists");
    // Closing the twin must not touch the interface or the socket of the same name, which belong
    // to the first node; both are looked at again below.
    EXPECT_TRUE((*i)->Close());
  }));
  br = ns->Exec({"ip", "-br", "addr", "show", "dev", n.name}).output;
  EXPECT_NE(br.find("100.65.0.9/10"), std::string::npos) << br;

  const std::string sock = dir.Path() + "/" + n.name + ".sock";
  EXPECT_TRUE(std::filesystem::exists(sock));
  auto closed = n.iface->Close();
  EXPECT_TRUE(closed) << closed.error().Message();
  // `ip link show` exits non-zero for a missing device. There is no polling here, because Close
  // itself waits for the removal.
  EXPECT_NE(ns->Exec({"ip", "link", "show", "dev", n.name}).status, 0) << "the interface outlived Close";
  EXPECT_FALSE(std::filesystem::exists(sock));
}

TEST_F(IfaceSystem, BadNameLeavesNothing) {
  auto ns = Namespace::Create("if");
  ASSERT_TRUE(ns) << ns.error().Message();
  TempDir dir{"vlt-iface"};
  ASSERT_TRUE(ns->RunInside([&] {
    WGIfaceParams p;
    // Linux allows 15 characters in an interface name and this one has 27, so the device cannot be
    // made.
    p.IfaceName = "name-far-too-long-for-linux";
    p.AddressCIDR = "100.64.3.7/16";
    p.PrivateKey = cryptobox::KeyToBase64(wireguard::NewPrivateKey());
    p.ConfigSocketDir = dir.Path();
    auto i = WGIface::New(p);
    ASSERT_TRUE(i);
    auto c = (*i)->Create();
    ASSERT_FALSE(c);
    // rfind from position 0 is a starts-with test; the rest of the message is left open.
    EXPECT_EQ(c.error().Message().rfind("could not create the Wintun adapter: ", 0), 0u) << c.error().Message();
    EXPECT_TRUE((*i)->Close());
  }));
  const std::string links = ns->Exec({"ip", "-br", "link"}).output;
  // Searching for the first eight characters would also find an interface made under a shortened
  // name.
  EXPECT_EQ(links.find("name-far"), std::string::npos) << links;
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// An interface removed under us: address changes fail, Close finds it gone.
TEST_F(IfaceSystem, VanishedInterface) {
  auto ns = Namespace::Create("if");
  ASSERT_TRUE(ns) << ns.error().Message();
  TempDir dir{"vlt-iface"};
  Node n;
  BringUp(*ns, n, "100.64.3.7/16", dir.Path());
  if (HasFatalFailure()) return;
  // The link is deleted behind the object's back, so its stored address and its open device are
  // now out of step with the kernel.
  ASSERT_EQ(ns->Exec({"ip", "link", "del", "dev", n.name}).status, 0);
  auto r = n.iface->UpdateAddr("100.64.3.8/16");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), netlink::ErrLinkNotFound)) << r.error().Message();
  EXPECT_EQ(n.iface->GetAddress().String(), "100.64.3.7/16") << "a change the device refused is not reported";
  auto closed = n.iface->Close();
  EXPECT_TRUE(closed) << closed.error().Message();
}

// A failure after the interface was made takes the interface away again.
TEST_F(IfaceSystem, FailedConfigurationLeavesNothing) {
  auto ns = Namespace::Create("if");
  ASSERT_TRUE(ns) << ns.error().Message();
  TempDir dir{"vlt-iface"};
  const std::string name = netns::UniqueIfName("vlt");
  ASSERT_TRUE(ns->RunInside([&] {
    WGIfaceParams p;
    p.IfaceName = name;
    p.AddressCIDR = "100.64.3.7/16";
    // New takes the key as it is. It is rejected only when Create configures WireGuard, by which
    // time the interface exists and has to be undone.
    p.PrivateKey = "not a key";
    p.ConfigSocketDir = dir.Path();
    auto i = WGIface::New(p);
    ASSERT_TRUE(i);
    auto c = (*i)->Create();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message().rfind("error configuring interface: ", 0), 0u) << c.error().Message();
    // Looked up before Close runs, so it must be Create that removed the interface.
    EXPECT_NE(ns->Exec({"ip", "link", "show", "dev", name}).status, 0) << "a failed Create left the interface";
    EXPECT_TRUE((*i)->Close());
  }));
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// Ping over the overlay through the relay proxies only; Pause stops it, Work
// brings it back, and `wg` sees the loopback endpoint.
TEST_F(IfaceSystem, PingThroughRelayProxiesOnly) {
  auto wg = netns::RequireProgram("wg", "wireguard-tools");
  if (!wg) GTEST_SKIP() << wg.error().Message();
  auto a = Namespace::Create("rpa");
  auto b = Namespace::Create("rpb");
  ASSERT_TRUE(a && b);
  // `wg` finds the configuration socket only in the standard folder.
  const std::string socketDir = peercfg::WGUSPConfigurer::kDefaultSocketDir;
  // Network namespaces do not separate files: both nodes put their sockets, named after their
  // interfaces, in this one folder, so the names must differ.
  Node na, nb;
  BringUp(*a, na, "100.64.0.1/16", socketDir);
  BringUp(*b, nb, "100.64.0.2/16", socketDir);
  if (HasFatalFailure()) return;

  auto [connA, connB] = relayproxy::testing::SocketConnPair();
  auto ctx = Context::Background();
  auto pa = na.iface->GetProxy();
  auto pb = nb.iface->GetProxy();
  // Each proxy is given the other side's overlay address and port, then one end of the socket
  // pair. This comes before UpdatePeer, which takes the proxy's EndpointAddr as the peer's
  // endpoint.
  ASSERT_TRUE(pa->AddTurnConn(ctx, AddrPort(*IPAddr::Parse("100.64.0.2"), nb.port), connA));
  ASSERT_TRUE(pb->AddTurnConn(ctx, AddrPort(*IPAddr::Parse("100.64.0.1"), na.port), connB));
  ASSERT_TRUE(
      na.iface->UpdatePeer(nb.PublicKey(), {*Prefix::Parse("100.64.0.2/32")}, 0s, pa->EndpointAddr(), std::nullopt));
  ASSERT_TRUE(
      nb.iface->UpdatePeer(na.PublicKey(), {*Prefix::Parse("100.64.0.1/32")}, 0s, pb->EndpointAddr(), std::nullopt));
  pa->Work();
  pb->Work();
  auto filter = std::make_shared<CountingFilter>();
  ASSERT_TRUE(na.iface->SetFilter(filter));

  auto ping = [&](int count) {
    // Without a deadline, ping exits 0 as soon as one reply has come, so a packet lost while the
    // path starts does not fail the run. -W 1 keeps the wait short when nothing answers.
    return a->Exec({"ping", "-c", std::to_string(count), "-i", "0.2", "-W", "1", "-n", "100.64.0.2"});
  };
  auto r = ping(3);
  EXPECT_EQ(r.status, 0) << r.output;
  // The filter sits on A only and was set before the ping: three requests must leave, while one
  // reply is enough, matching ping's own exit rule.
  EXPECT_GE(filter->outbound.load(), 3);  // the echo requests
  EXPECT_GE(filter->inbound.load(), 1);   // and the replies

  const std::string show = a->Exec({"wg", "show", na.name, "endpoints"}).output;
  EXPECT_NE(show.find(pa->EndpointAddr().String()), std::string::npos) << show;
  EXPECT_EQ(pa->EndpointAddr().String(), "127.1.0.2:" + std::to_string(nb.port));

  // Pausing one side is enough, since a ping needs both directions.
  pb->Pause();  // B no longer hears A
  r = ping(2);
  EXPECT_NE(r.status, 0) << r.output;
  // Work is called again on the same proxy, with no new connection or peer update, so a pause must
  // keep both.
  pb->Work();
  r = ping(3);
  EXPECT_EQ(r.status, 0) << r.output;

  // The proxies came from the interfaces' factories, so they are closed before the interfaces are.
  EXPECT_TRUE(pa->CloseConn());
  EXPECT_TRUE(pb->CloseConn());
  EXPECT_TRUE(na.iface->Close());
  EXPECT_TRUE(nb.iface->Close());
}

}  // namespace
}  // namespace vl::tunnel::iface
