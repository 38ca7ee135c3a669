#include "testing/netns/netns.h"

#include <gtest/gtest.h>

namespace vl::netns {
namespace {

TEST(Netns, TwoNamespacesReachEachOtherAndVanish) {
  if (auto r = NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
  ASSERT_TRUE(RequireProgram("ping", "iputils-ping")) << RequireProgram("ping", "iputils-ping").error().Message();
  std::string nameA;
  {
    auto a = Namespace::Create("t");
    ASSERT_TRUE(a) << a.error().Message();
    auto b = Namespace::Create("t");
    ASSERT_TRUE(b) << b.error().Message();
    nameA = a->Name();
    auto v = Veth(*a, "up0", "192.0.2.1/24", *b, "up1", "192.0.2.2/24");
    ASSERT_TRUE(v) << v.error().Message();
    CmdResult r = a->Exec({"ping", "-c", "1", "-W", "2", "192.0.2.2"});
    EXPECT_EQ(r.status, 0) << r.output;
  }
  EXPECT_EQ(netns::Run({"ip", "netns", "list"}).output.find(nameA), std::string::npos);
}

TEST(Netns, APrivateResolverFileIsWhatRunsInsideSeesAndGoesWithTheNamespace) {
  if (auto r = NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
  const std::string host = netns::Run({"cat", "/etc/resolv.conf"}).output;
  std::string path;
  {
    auto a = Namespace::Create("t");
    ASSERT_TRUE(a) << a.error().Message();
    ASSERT_TRUE(a->PrivateResolvConf("nameserver 192.0.2.53\n"));
    path = a->ResolvConfPath();
    EXPECT_EQ(a->Exec({"sh", "-c", "cat /etc/resolv.conf; echo 'search inside.test' >> /etc/resolv.conf"}).output,
              "nameserver 192.0.2.53\n");
    EXPECT_EQ(a->Exec({"cat", "/etc/resolv.conf"}).output, "nameserver 192.0.2.53\nsearch inside.test\n");
  }
  EXPECT_EQ(netns::Run({"cat", "/etc/resolv.conf"}).output, host);
  EXPECT_NE(netns::Run({"test", "-e", path}).status, 0);
}

TEST(Netns, MissingProgramNamesItsPackage) {
  auto r = RequireProgram("no-such-program-vl", "some-package");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("'some-package'"), std::string::npos);
}

}  // namespace
}  // namespace vl::netns
