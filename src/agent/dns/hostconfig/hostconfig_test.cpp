/*
 * Checks the conversion of network map settings, both working managers and the crash state, from
 * plain files up to a real systemd-resolved. The fixture gives each test a temporary folder with a
 * resolver file and a store file, and every call of store() opens that store file anew, which is
 * how a test plays the next start of the agent. ResolvedTest adds a fake resolved on a bus of its
 * own. The two tests that need root work inside a thread with private namespaces, so that their
 * mounts and links do not reach the host, and report trouble through a string checked after the
 * join.
 */
#include "agent/dns/hostconfig/hostconfig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "os/hostdns/fake_resolved.h"
#include "os/hostdns/hostdns.h"
#include "testing/netns/netns.h"

extern char** environ;

namespace vl::dns::hostconfig {
namespace {

const IPAddr kServer = IPAddr::V4(100, 127, 255, 254);

// `search` is the opposite of the MatchOnly flag that the conversion gives the group's domains.
// Without a server the conversion skips the group.
std::shared_ptr<netmap::DNSServerGroup> group(bool primary, std::vector<std::string> domains, bool search,
                                              bool withServer = true) {
  auto g = std::make_shared<netmap::DNSServerGroup>();
  g->Primary = primary;
  g->Domains = std::move(domains);
  g->SearchDomainsEnabled = search;
  if (withServer) g->NameServers.push_back({IPAddr::V4(192, 0, 2, 53), netmap::NameServerType::UDP, 53});
  return g;
}

TEST(DnsConfigToHostDNSConfig, GroupsWithServersThenZones) {
  netmap::Config c;
  // The first group has no name servers, so "ignored.example." must be missing from the result.
  // RouteAll comes from the third group.
  c.DNSServerGroups = {group(true, {"Ignored.example"}, true, /*withServer=*/false),
                       group(false, {"Match.Example"}, false), group(true, {"corp.example."}, true)};
  c.CustomZones = {{"Zone.Example.", {}}, {"10.in-addr.arpa.", {}}, {"20.in-addr.arpa", {}}, {"8.b.d.0.1.0.0.2.ip6.arpa.", {}}};
  auto h = DnsConfigToHostDNSConfig(c, 53, kServer);
  EXPECT_TRUE(h.RouteAll);
  EXPECT_EQ(h.ServerIP, kServer);
  EXPECT_EQ(h.ServerPort, 53);
  const std::vector<DomainConfig> want = {
      {false, "match.example.", true},
      {false, "corp.example.", false},
      {false, "zone.example.", false},
      {false, "10.in-addr.arpa.", true},
      {false, "20.in-addr.arpa.", false},  // the reverse test is made on the text as given
      {false, "8.b.d.0.1.0.0.2.ip6.arpa.", true},
  };
  EXPECT_EQ(h.Domains, want);

  // Here the primary group stands alone, so no other group can set RouteAll and hide a mistake.
  c.DNSServerGroups = {group(true, {"a.example"}, true, /*withServer=*/false)};
  EXPECT_FALSE(DnsConfigToHostDNSConfig(c, 53, kServer).RouteAll) << "a primary group without servers";
}

// Builds the input of a manager directly, without the conversion, so that a test can also set
// Disabled.
HostDNSConfig hostConfig(bool routeAll, std::vector<DomainConfig> domains) {
  HostDNSConfig c;
  c.RouteAll = routeAll;
  c.Domains = std::move(domains);
  c.ServerIP = kServer;
  c.ServerPort = 53;
  return c;
}

// One search domain, one match-only domain and one reverse zone, in the form the conversion
// produces: lower case with a final dot.
const std::vector<DomainConfig> kDomains = {
    {false, "corp.example.", false}, {false, "match.example.", true}, {false, "10.in-addr.arpa.", true}};

std::vector<DomainConfig> allDisabled() {
  auto d = kDomains;
  for (auto& x : d) x.Disabled = true;
  return d;
}

class HostConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vl-hostconfig-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters of tmpl, which is why tmpl can be used
    // as the folder's path afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    resolv_ = dir_ + "/resolv.conf";
    storePath_ = dir_ + "/state.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void put(const std::string& path, const std::string& s) { std::ofstream(path) << s; }
  std::string read(const std::string& path) { return hostdns::ReadResolvConf(path).value().value_or("<none>"); }
  // Each manager starts with nothing in memory and knows only the "dns_state" kind, so what it
  // finds must have come from the store file.
  std::unique_ptr<cleanupstate::Manager> store() {
    auto m = std::make_unique<cleanupstate::Manager>(storePath_);
    RegisterState(*m);
    return m;
  }

  std::string dir_, resolv_, storePath_;
};

constexpr const char* kOriginal = "# from dhcp\nnameserver 192.0.2.1\nsearch lan\noptions edns0\n";
// The agent's server comes before the host's own and corp.example before lan, while the host's
// comment and options are carried over. The match-only domain and the reverse zone do not appear.
constexpr const char* kWritten =
    "# Written by the Veltrana agent, which puts the original back when it stops.\n"
    "nameserver 100.127.255.254\nnameserver 192.0.2.1\nsearch corp.example lan\n# from dhcp\noptions edns0\n";

TEST_F(HostConfigTest, ResolverFileFollowsTheConfigurationAndIsPutBack) {
  put(resolv_, kOriginal);
  auto s = store();
  auto m = NewHostManager("lo", {Backend::File, resolv_}).value();
  EXPECT_EQ(m->String(), "resolv.conf");
  EXPECT_FALSE(m->SupportCustomPort());

  ASSERT_TRUE(m->ApplyDNSConfig(hostConfig(false, kDomains), s.get()).has_value());
  EXPECT_EQ(read(resolv_), kWritten) << "match-only domains and reverse zones are not search domains";
  // The crash state was written before the file changed.
  auto saved = store();
  // This second manager reads the store from disk, so the test sees what was persisted and not
  // what the first one holds in memory.
  ASSERT_TRUE(saved->LoadState(ShutdownState()).has_value());
  auto st = std::dynamic_pointer_cast<ShutdownState>(saved->GetState("dns_state"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Original, kOriginal);
  EXPECT_EQ(st->Written, kWritten);

  // With no domain left and RouteAll off, the manager's wanted content is the original text
  // itself.
  ASSERT_TRUE(m->ApplyDNSConfig(hostConfig(false, allDisabled()), s.get()).has_value());
  EXPECT_EQ(read(resolv_), kOriginal) << "with every domain disabled the host resolves as before";
  ASSERT_TRUE(m->ApplyDNSConfig(hostConfig(true, allDisabled()), s.get()).has_value());
  // RouteAll alone still puts the agent's server in the file, but no search domain. Taking the 13
  // characters "corp.example " out of kWritten leaves "search lan".
  EXPECT_EQ(read(resolv_), std::string(kWritten).replace(std::string(kWritten).find("corp.example "), 13, ""));

  ASSERT_TRUE(m->RestoreHostDNS().has_value());
  EXPECT_EQ(read(resolv_), kOriginal);
  // The first restore cleared the manager's note that it had written the file, so this one returns
  // at once.
  ASSERT_TRUE(m->RestoreHostDNS().has_value()) << "a second restore has nothing to do";
  EXPECT_EQ(read(resolv_), kOriginal);
}

TEST_F(HostConfigTest, ResolverFileChangedUnderUsIsLeftAlone) {
  put(resolv_, kOriginal);
  auto m = NewHostManager("lo", {Backend::File, resolv_}).value();
  ASSERT_TRUE(m->ApplyDNSConfig(hostConfig(false, kDomains), nullptr).has_value());
  put(resolv_, "nameserver 198.51.100.1\n");  // a DHCP client renewed its lease

  // The manager expects its own last text, finds the other program's and must fail without
  // writing.
  auto r = m->ApplyDNSConfig(hostConfig(true, kDomains), nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), hostdns::kErrChangedUnderUs)) << r.error().Message();
  EXPECT_EQ(read(resolv_), "nameserver 198.51.100.1\n");
  // The restore reports success although it changes nothing, because the file now belongs to the
  // other program.
  ASSERT_TRUE(m->RestoreHostDNS().has_value());
  EXPECT_EQ(read(resolv_), "nameserver 198.51.100.1\n");
}

TEST_F(HostConfigTest, NoResolverFileIsCreatedAndRemovedAgain) {
  auto s = store();
  auto m = NewHostManager("lo", {Backend::File, resolv_}).value();
  // There is no resolver file yet, so the recorded original is null. With no domains either, the
  // text has no search line.
  ASSERT_TRUE(m->ApplyDNSConfig(hostConfig(true, {}), s.get()).has_value());
  EXPECT_EQ(read(resolv_),
            "# Written by the Veltrana agent, which puts the original back when it stops.\n"
            "nameserver 100.127.255.254\n");
  // Undone by the crash state as a new run would.
  auto next = store();
  // The manager that wrote the file is not asked to restore it. The new store loads the state from
  // disk, and a null original means that the file is removed.
  auto r = next->PerformCleanup();
  EXPECT_FALSE(r.err) << r.err->Message();
  EXPECT_EQ(r.value, 1);
  EXPECT_EQ(read(resolv_), "<none>");
}

TEST(ShutdownStateJSON, RoundTripsAndRefusesBadEntries) {
  ShutdownState s;
  s.Mode = "file";
  s.Path = "/etc/resolv.conf";
  // The newline and the quotes show that file text is escaped in the JSON and comes back
  // unchanged.
  s.Original = "nameserver 192.0.2.1\n\"q\"";
  s.Written = std::nullopt;
  auto j = s.MarshalJSON().value();
  EXPECT_EQ(j, R"({"Mode":"file","Path":"/etc/resolv.conf","Original":"nameserver 192.0.2.1\n\"q\"","Written":null})");
  ShutdownState back;
  ASSERT_TRUE(back.UnmarshalJSON(j).has_value());
  EXPECT_EQ(back.Original, s.Original);
  EXPECT_EQ(back.Written, std::nullopt);

  // In turn: an unknown mode, file mode without a path, a path that is not a string, valid JSON
  // that is not an object, and JSON that is cut off.
  for (const char* bad : {R"({"Mode":"registry"})", R"({"Mode":"file"})", R"({"Mode":"file","Path":3})", "[]", "{"}) {
    ShutdownState x;
    EXPECT_FALSE(x.UnmarshalJSON(bad).has_value()) << bad;
  }
}

// Puts a fake resolved on a bus inside the test folder and points the D-Bus system bus variable at
// it. The fake is destroyed before the base class removes the folder.
class ResolvedTest : public HostConfigTest {
 protected:
  void SetUp() override {
    HostConfigTest::SetUp();
    auto f = hostdns::FakeResolved::Start(dir_);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    fake_ = std::move(*f);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", fake_->BusAddress().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    fake_.reset();
    HostConfigTest::TearDown();
  }
  std::unique_ptr<hostdns::FakeResolved> fake_;
};

TEST_F(ResolvedTest, TunnelLinkGetsServerDomainsAndDefaultRoute) {
  put(resolv_, "nameserver 127.0.0.53\n");
  auto s = store();
  auto m = NewHostManager("lo", {Backend::Auto, resolv_}).value();
  ASSERT_EQ(m->String(), "systemd-resolved");
  // The fake's links are looked up by interface index; the loopback interface stands in for the
  // tunnel.
  const int lo = static_cast<int>(::if_nametoindex("lo"));

  struct Step {
    bool routeAll;
    std::vector<DomainConfig> domains;
    std::vector<hostdns::LinkDomain> want;
  };
  // One manager goes through the steps in order, so each must replace the domains of the one
  // before. The second adds the root because of RouteAll, and the third leaves no domain while the
  // server stays set.
  const Step steps[] = {
      {false, kDomains, {{"corp.example", false}, {"match.example", true}, {"10.in-addr.arpa", true}}},
      {true, kDomains, {{"corp.example", false}, {"match.example", true}, {"10.in-addr.arpa", true}, {".", true}}},
      {false, allDisabled(), {}},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(m->ApplyDNSConfig(hostConfig(step.routeAll, step.domains), s.get()).has_value());
    auto link = fake_->Links()[lo];
    EXPECT_EQ(link.servers, std::vector<IPAddr>{kServer});
    EXPECT_EQ(link.domains, step.want);
    EXPECT_EQ(link.defaultRoute, step.routeAll);
  }
  // One flush for each of the three applies. It is counted before the restore, which flushes as
  // well.
  EXPECT_EQ(fake_->Flushes(), 3);
  EXPECT_EQ(s->GetState("dns_state")->MarshalJSON().value(), R"({"Mode":"resolved","Interface":"lo"})");

  ASSERT_TRUE(m->RestoreHostDNS().has_value());
  EXPECT_EQ(fake_->Links().count(lo), 0u);
  EXPECT_EQ(fake_->Reverts(), 1);

  // A crashed run's link is reverted by the next start.
  ASSERT_TRUE(m->ApplyDNSConfig(hostConfig(true, kDomains), s.get()).has_value());
  // The first manager is not restored here. The new store finds the interface name on disk and
  // reverts the link itself, which makes the second revert.
  auto next = store();
  auto r = next->PerformCleanup();
  EXPECT_FALSE(r.err) << r.err->Message();
  EXPECT_EQ(fake_->Links().count(lo), 0u);
  EXPECT_EQ(fake_->Reverts(), 2);
}

TEST_F(ResolvedTest, AGoneTunnelLinkNeedsNoRevertAndAMissingOneFailsTheApply) {
  // The backend is named outright, since this test writes no resolver file from which Auto could
  // choose.
  auto m = NewHostManager("vl-absent0", {Backend::Resolved, resolv_}).value();
  auto r = m->ApplyDNSConfig(hostConfig(true, kDomains), nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("vl-absent0"), std::string::npos) << r.error().Message();
  // The apply failed for want of the interface, but the restore treats the same absence as nothing
  // to do, so the fake counts no revert.
  ASSERT_TRUE(m->RestoreHostDNS().has_value());
  EXPECT_EQ(fake_->Reverts(), 0);
}

// The real systemd-resolved (where the host has its binary, or
// VL_RESOLVED_BINARY names one), in a mount and network namespace of the
// test with a bus of its own and a TUN link standing in for the tunnel.
std::string resolvedBinary() {
  if (const char* b = ::getenv("VL_RESOLVED_BINARY")) return b;
  for (const char* p : {"/lib/systemd/systemd-resolved", "/usr/lib/systemd/systemd-resolved"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  // An empty result makes the test skip.
  return {};
}

// busctl prints the type signature before the value, and the expected strings below have that
// form.
std::string busProperty(const std::string& path, const std::string& iface, const std::string& name) {
  auto r = netns::Run({"busctl", "get-property", "org.freedesktop.resolve1", path, iface, name});
  return r.output;
}

TEST_F(HostConfigTest, RealResolvedGetsTheTunnelLinkAndRevertsIt) {
  const std::string binary = resolvedBinary();
  if (binary.empty() || !netns::HaveRoot()) GTEST_SKIP() << "no systemd-resolved on this host (or not root)";
  put(resolv_, "nameserver 127.0.0.53\n");
  ::chmod(dir_.c_str(), 0755);  // resolved reaches the bus as its own user
  // The copies add the user and group that resolved runs as. They are bind-mounted over the real
  // files inside the namespace, so the host's own are not changed.
  put(dir_ + "/passwd", read("/etc/passwd") + "systemd-resolve:x:64990:64990::/:/usr/sbin/nologin\n");
  put(dir_ + "/group", read("/etc/group") + "systemd-resolve:x:64990:\n");
  std::string failure;
  // unshare moves only the calling thread into new namespaces. A thread of its own lets the rest
  // of the test process stay in the host's, and they go away with it and its children.
  std::thread t([&] {
    auto fail = [&](std::string what) { failure = what + ": " + std::strerror(errno); };
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return fail("unshare");
    // Must come before the other mounts. On a host where / is shared, they would otherwise spread
    // out of this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make / private");
    for (const char* f : {"passwd", "group"}) {
      if (::mount((dir_ + "/" + f).c_str(), (std::string("/etc/") + f).c_str(), nullptr, MS_BIND, nullptr) != 0)
        return fail(std::string("bind ") + f);
    }
    // An empty tmpfs hides the host's /run/systemd, so this resolved does not meet the files of
    // the host's own.
    if (::access("/run/systemd", F_OK) != 0 || ::mount("tmpfs", "/run/systemd", "tmpfs", 0, "mode=0755") != 0)
      return fail("a run folder for resolved");
    // A new network namespace has only a loopback interface, and it is down. The tunnel link has
    // to be created inside it.
    for (auto argv : std::vector<std::vector<std::string>>{{"ip", "link", "set", "lo", "up"},
                                                            {"ip", "tuntap", "add", "dev", "vlrt0", "mode", "tun"},
                                                            {"ip", "link", "set", "vlrt0", "up"}}) {
      // The cast to void lets the lambda, which returns nothing, store the message and leave in
      // one statement.
      if (auto r = netns::Run(argv); r.status != 0) return void(failure = r.output);
    }
    auto bus = hostdns::PrivateSystemBus::Start(dir_);
    if (!bus) return void(failure = bus.error().Message());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", (*bus)->Address().c_str(), 1);
    auto resolved = netns::Process::Start({binary}, dir_ + "/resolved.log");
    if (!resolved) return void(failure = resolved.error().Message());
    // resolved takes its name once it is ready.
    for (int i = 0; i < 600 && !hostdns::ResolvedRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop above asks up to 600 times, 50 ms apart, so resolved gets about 30 seconds to
    // appear on the bus.
    if (!hostdns::ResolvedRunning()) return void(failure = "resolved did not start: " + resolved->Log());

    const int index = static_cast<int>(::if_nametoindex("vlrt0"));
    // A D-Bus path element made from a number has its first digit escaped as an underscore and its
    // hexadecimal ASCII code. Digits are 0x30 to 0x39, so index 2 becomes "_32" and index 12
    // becomes "_312".
    const std::string link = "/org/freedesktop/resolve1/link/_3" + std::to_string(index);
    const std::string linkIface = "org.freedesktop.resolve1.Link";
    auto s = store();
    auto m = NewHostManager("vlrt0", {Backend::Auto, resolv_}).value();
    EXPECT_EQ(m->String(), "systemd-resolved");
    ASSERT_TRUE(m->ApplyDNSConfig(hostConfig(true, kDomains), s.get()).has_value());
    // One server: address family 2 (IPv4), then 4 address bytes, 100 127 255 254.
    EXPECT_EQ(busProperty(link, linkIface, "DNS"), "a(iay) 1 2 4 100 127 255 254\n");
    EXPECT_EQ(busProperty(link, linkIface, "Domains"),
              "a(sb) 4 \"corp.example\" false \"match.example\" true \"10.in-addr.arpa\" true \".\" true\n");
    EXPECT_EQ(busProperty(link, linkIface, "DefaultRoute"), "b true\n");

    // With the domains disabled and RouteAll off, the domain list must become empty and the
    // default route must go, though the link is not reverted yet.
    ASSERT_TRUE(m->ApplyDNSConfig(hostConfig(false, allDisabled()), s.get()).has_value());
    EXPECT_EQ(busProperty(link, linkIface, "Domains"), "a(sb) 0\n");
    EXPECT_EQ(busProperty(link, linkIface, "DefaultRoute"), "b false\n");

    ASSERT_TRUE(m->RestoreHostDNS().has_value());
    // A revert takes the server away too, which an apply with every domain disabled does not do.
    EXPECT_EQ(busProperty(link, linkIface, "DNS"), "a(iay) 0\n");

    // A crashed run's settings are reverted by the next start.
    ASSERT_TRUE(m->ApplyDNSConfig(hostConfig(true, kDomains), s.get()).has_value());
    // Only the store file links this cleanup to the apply above; the manager is not asked to
    // restore.
    auto next = store();
    auto r = next->PerformCleanup();
    EXPECT_FALSE(r.err) << r.err->Message();
    EXPECT_EQ(busProperty(link, linkIface, "DNS"), "a(iay) 0\n");
    EXPECT_EQ(busProperty(link, linkIface, "Domains"), "a(sb) 0\n");
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  });
  // The thread uses local variables of this test by reference, so it must end before failure is
  // read or the test returns.
  t.join();
  EXPECT_EQ(failure, "");
}

// ---------------------------------------------------------------------------
// Crash: an agent killed after it configured /etc/resolv.conf (a bind mount
// in a mount namespace of the test) is undone at the next start.

constexpr const char* kChildStoreEnv = "VL_HOSTCONFIG_TEST_STORE";

// Runs in a child process only: configures the host and waits to be killed.
TEST(HostConfigCrashChild, ConfiguresAndWaits) {
  const char* storePath = ::getenv(kChildStoreEnv);
  // In an ordinary run the variable is not set and the test skips, so it does not touch the
  // resolver file of the host.
  if (!storePath) GTEST_SKIP() << "the crash test's child process";
  cleanupstate::Manager s(storePath);
  RegisterState(s);
  // This is the real path. In the child it leads to the test's own file, which the parent has
  // bind-mounted there.
  auto m = NewHostManager("lo", {Backend::File, std::string(hostdns::kResolvConfPath)}).value();
  auto r = m->ApplyDNSConfig(hostConfig(true, kDomains), &s);
  // The line goes to descriptor 3, where the parent has put the write end of its pipe. It is sent
  // after the apply has returned, so the file and the stored state are already written when the
  // parent kills this process.
  const char* line = r ? "configured\n" : "failed\n";
  (void)!::write(3, line, std::strlen(line));
  // Waits for SIGKILL, which gives the process no chance to restore anything.
  for (;;) ::pause();
}

TEST_F(HostConfigTest, CrashAfterConfiguringIsUndoneAtTheNextStart) {
  if (!netns::HaveRoot()) GTEST_SKIP() << "needs root for a mount namespace";
  put(resolv_, kOriginal);
  std::string failure;
  // A thread of its own enters a private mount namespace; the child process
  // it starts inherits it.
  std::thread t([&] {
    auto fail = [&](std::string what) { failure = what + ": " + std::strerror(errno); };
    if (::unshare(CLONE_NEWNS) != 0) return fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make / private");
    if (::mount(resolv_.c_str(), hostdns::kResolvConfPath.data(), nullptr, MS_BIND, nullptr) != 0)
      return fail("bind-mount the resolver file");

    // The environment and arguments are built before the fork. In a child forked from a process
    // with several threads, only async-signal-safe calls are allowed until execve, and allocating
    // memory is not one.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildStoreEnv) + "=" + storePath_);
    // The pointers are taken once env is complete, because a later push_back could move the
    // strings.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The child is this same test binary, with a filter that runs only the waiting test.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=HostConfigCrashChild.ConfiguresAndWaits";
    char* argv[] = {self.data(), filter.data(), nullptr};
    int fds[2];
    // Both ends close at execve, but the copy that dup2 puts on descriptor 3 does not have the
    // flag and stays open for the child test.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 3);
      ::execve(self.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's write end is closed above, so a child that dies early ends the wait with a read
    // of 0 bytes instead of the full 120 seconds. The zeroed buffer and the one byte held back
    // keep the text terminated.
    char buf[32] = {};
    pollfd p{fds[0], POLLIN, 0};
    ssize_t n = ::poll(&p, 1, 120000) == 1 ? ::read(fds[0], buf, sizeof buf - 1) : -1;
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (n <= 0 || std::string(buf) != "configured\n") {
      failure = "the child did not configure the host: " + std::string(buf);
      return;
    }
    // Proves that the killed child left its text in place. Otherwise the final comparison would
    // also pass if the file had never been changed.
    auto written = hostdns::ReadResolvConf(std::string(hostdns::kResolvConfPath));
    if (!written || !*written || !(*written)->starts_with("# Written by the Veltrana agent")) {
      failure = "the child's resolver file is not in place";
      return;
    }
    // The next start undoes what the crashed run left and saves the store.
    auto next = store();
    // One state cleaned up is expected, the "dns_state" left by the child.
    auto r = next->PerformCleanup();
    if (r.err || r.value != 1) failure = "cleanup: " + (r.err ? r.err->Message() : std::to_string(r.value));
    if (auto w = next->PersistState(Context::Background()); !w) failure = "persist: " + w.error().Message();
  });
  t.join();
  ASSERT_EQ(failure, "");
  // Read through its own path outside the mount namespace. The bind mount showed this same file as
  // the resolver file, so the restored text is visible here.
  EXPECT_EQ(read(resolv_), kOriginal) << "the original is back, byte for byte";
  // The saved store must hold null for the kind, so that a later start does not undo the change a
  // second time.
  EXPECT_NE(read(storePath_).find(R"("dns_state":null)"), std::string::npos) << read(storePath_);
}

}  // namespace
}  // namespace vl::dns::hostconfig
