// DNS on the development network: two agents whose maps name every agent in
// the private zone vl.internal and send corp.example to a dnsmasq in the hub.
// Alpha's resolver file, which its agent configured, points at the in-tunnel
// DNS service (the tunnel network's last address but one), so `getent` and
// `ping` find beta by name; an unknown name of the zone is NXDOMAIN; the
// match domain is answered by dnsmasq until it is killed, when the group
// turns off after five failed queries (one warning event, the error in its
// state) and on again once dnsmasq answers. An agent killed after it
// configured the file puts it back at its next start; stopping the agent
// puts the resolver file back as it was.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/dns/msg/msg.h"
#include "testing/devnet/devnet.h"
#include "testing/devnet/dnsupstream.h"
#include "testing/devnet/systemtest.h"

namespace vl::testing::devnet {
namespace {

using namespace std::chrono_literals;
namespace msg = dns::msg;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DevnetDNS, NamesOfTheZoneAndAMatchDomainResolveThroughTheTunnel) {
  if (auto r = SystemTestUsable({{"dnsmasq", "dnsmasq"}, {"getent", "libc-bin"}, {"ping", "iputils-ping"}}); !r) {
    GTEST_SKIP() << r.error().Message();
  }
  Options o;
  o.tag = "dns";
  o.dns = CorpExampleDNS();
  auto net = StartNetwork(o);
  ASSERT_TRUE(net) << net.error().Message();
  auto upstream = StartUpstream(**net, {{"corp.example", "192.0.2.77"}});
  ASSERT_TRUE(upstream) << upstream.error().Message();

  auto a = (*net)->AddAgent("alpha");
  ASSERT_TRUE(a) << a.error().Message();
  auto b = (*net)->AddAgent("beta");
  ASSERT_TRUE(b) << b.error().Message();
  const std::string resolvPath = (*a)->Ns().ResolvConfPath();
  // The agent starts with a map and may configure the file before the line
  // above runs: the original is the one the site was made with.
  const std::string original = kSiteResolvConf;
  (*net)->PublishAll();
  ASSERT_TRUE((*a)->WaitPeer((*b)->PublicKey(), "Connected", 60s)) << (*a)->Log();

  // The agent put its service first in the namespace's resolver file.
  ASSERT_TRUE(Eventually([&] { return readFile(resolvPath).find(kDNSServiceAddr) != std::string::npos; }, 20s))
      << readFile(resolvPath) << (*a)->Log();
  const netns::Namespace& ns = (*a)->Ns();
  auto getent = ns.Exec({"getent", "hosts", "beta.vl.internal"});
  EXPECT_EQ(getent.status, 0) << getent.output;
  EXPECT_NE(getent.output.find((*b)->OverlayIP()), std::string::npos) << getent.output;
  auto ping = ns.Exec({"ping", "-c", "1", "-W", "5", "beta.vl.internal"});
  EXPECT_EQ(ping.status, 0) << ping.output;

  auto unknown = QueryIn(ns, "nobody.vl.internal.", 1);
  ASSERT_TRUE(unknown) << unknown.error().Message();
  EXPECT_EQ(unknown->Hdr.Rcode, msg::RcodeNameError);
  auto corp = QueryIn(ns, "www.corp.example.", 2);
  ASSERT_TRUE(corp) << corp.error().Message();
  EXPECT_EQ(AddressOf(*corp), "192.0.2.77");
  auto other = QueryIn(ns, "www.other.example.", 3);
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->Hdr.Rcode, msg::RcodeRefused) << "no catch-all group: names outside are refused";

  // dnsmasq gone: five failed queries turn the group off.
  const std::string groupID = fmt::format("[{}:{}]_[corp.example]", kServiceIP, kUpstreamPort);
  (*upstream)->Stop();
  for (uint16_t id = 10; id < 15; ++id) {
    auto r = QueryIn(ns, "www.corp.example.", id);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Hdr.Rcode, msg::RcodeServerFailure);
  }
  auto groupIs = [&](bool enabled) {
    for (const auto& g : (*a)->DNSGroups()) {
      if (g.id == groupID) return g.enabled == enabled && g.error.empty() == enabled;
    }
    return false;
  };
  // The group's state and its warning event are recorded one after the
  // other: the status file may show the one before the other.
  ASSERT_TRUE(Eventually([&] { return groupIs(false) && (*a)->DNSWarnings() > 0; }, 20s)) << (*a)->Log();
  EXPECT_EQ((*a)->DNSWarnings(), 1);
  auto off = QueryIn(ns, "www.corp.example.", 20);
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_EQ(off->Hdr.Rcode, msg::RcodeRefused) << "the group left the chain";

  ASSERT_TRUE((*upstream)->Restart());
  ASSERT_TRUE(Eventually([&] { return groupIs(true); }, 60s)) << (*a)->Log();
  auto back = QueryIn(ns, "www.corp.example.", 21);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(AddressOf(*back), "192.0.2.77");

  // A crash after the agent configured the file: the next start puts the
  // original back before it configures the file again, so a clean stop
  // then leaves the original.
  ASSERT_NE(readFile(resolvPath), original);
  ASSERT_TRUE((*a)->KillAndRestart());
  ASSERT_TRUE(Eventually(
      [&] { return (*a)->WaitUp(1s) && readFile(resolvPath).find(kDNSServiceAddr) != std::string::npos; }, 60s))
      << readFile(resolvPath) << (*a)->Log();
  auto again = ns.Exec({"getent", "hosts", "beta.vl.internal"});
  EXPECT_EQ(again.status, 0) << again.output;
  (*a)->Stop();
  EXPECT_EQ(readFile(resolvPath), original);
}

}  // namespace
}  // namespace vl::testing::devnet
