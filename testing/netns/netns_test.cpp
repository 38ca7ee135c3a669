/*
 * Tests the namespace helpers against the real system: traffic over a veth pair, the private
 * resolver file, removal of leftovers and the error for a missing program. The first three need
 * root and skip themselves where namespaces cannot be made. Inner blocks end the lives of the
 * namespaces, so that the checks after them see what the destructors left.
 */
#include "testing/netns/netns.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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
    // The appended line shows up in the next Exec because both mount the same file, while the
    // host's copy is compared after the block.
    EXPECT_EQ(a->Exec({"sh", "-c", "cat /etc/resolv.conf; echo 'search inside.test' >> /etc/resolv.conf"}).output,
              "nameserver 192.0.2.53\n");
    EXPECT_EQ(a->Exec({"cat", "/etc/resolv.conf"}).output, "nameserver 192.0.2.53\nsearch inside.test\n");
  }
  EXPECT_EQ(netns::Run({"cat", "/etc/resolv.conf"}).output, host);
  EXPECT_NE(netns::Run({"test", "-e", path}).status, 0);
}

// What a killed run left (its namespaces, and what it started inside) goes;
// namespaces of a process that still runs stay.
TEST(Netns, StaleNamespacesOfAnEndedProcessAreRemoved) {
  if (auto r = NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  // Reaping matters: an unreaped child still answers signal 0, and RemoveStale would take its pid
  // for a running process.
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const std::string stale = "vlt-stalet-" + std::to_string(ended) + "-0";
  ASSERT_EQ(netns::Run({"ip", "netns", "add", stale}).status, 0);
  // Sleeps far longer than the test waits, so an end within that time comes from the kill.
  auto inside = Process::Start({"ip", "netns", "exec", stale, "sleep", "600"});
  ASSERT_TRUE(inside) << inside.error().Message();
  // Until `ip netns exec` has entered the namespace.
  while (netns::Run({"ip", "netns", "pids", stale}).output.find(std::to_string(inside->Pid())) == std::string::npos) {
    // Stops the wait from going on forever if the command failed to start.
    ASSERT_TRUE(inside->Running());
    std::this_thread::yield();
  }
  // Its tag matches the prefix too, so only this process's own pid in the name protects it.
  auto live = Namespace::Create("stalet");
  ASSERT_TRUE(live) << live.error().Message();

  EXPECT_EQ(RemoveStale("stale"), std::vector<std::string>{stale});
  const std::string left = netns::Run({"ip", "netns", "list"}).output;
  EXPECT_EQ(left.find(stale), std::string::npos) << left;
  EXPECT_NE(left.find(live->Name()), std::string::npos) << left;
  // RemoveStale sends SIGKILL without waiting, and the sleeper is this process's child, so Running
  // must be polled until it reaps it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (inside->Running() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_FALSE(inside->Running()) << "what ran inside was not ended";
}

TEST(Netns, MissingProgramNamesItsPackage) {
  auto r = RequireProgram("no-such-program-vl", "some-package");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("'some-package'"), std::string::npos);
}

}  // namespace
}  // namespace vl::netns
