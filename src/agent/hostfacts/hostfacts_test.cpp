/*
 * Checks the conversion to DeviceInfo and the gathering of host facts, mostly against sources the
 * tests control: temporary files for system and hardware facts, and a local MetadataServer whose
 * handler plays the cloud services. The usual path is a handler, Sources pointing at its server, a
 * Gatherer built on them, then calls whose results are compared. The process and interface checks
 * read the real machine, so they assert rules and not fixed lists.
 */
#include "agent/hostfacts/hostfacts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/hostfacts/testing/metadata_server.h"
#include "control.pb.h"
#include "platform/core/metadata.h"

namespace vl::hostfacts {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::MetadataServer;
using testing::Request;

// The text members hold distinct values, so a setter fed from the wrong member shows up as a wrong
// string. OSVersion alone is expected twice, in os_release and os_release_fallback. CPUs stays 0
// because the conversion does not carry it.
TEST(HostFacts, PeerSystemMetaCarriesEveryFieldAndSwitch) {
  EXPECT_FALSE(PeerSystemMeta(nullptr).has_value());

  Info i;
  i.GoOS = "gos";
  i.Kernel = "kern";
  i.Platform = "plat";
  i.OS = "osname";
  i.OSVersion = "osver";
  i.Hostname = "laptop";
  i.VeltranaVersion = "agent-1";
  i.UIVersion = "ui-2";
  i.KernelVersion = "kv-3";
  i.NetworkAddresses = {{"192.0.2.7/24", "02:00:00:00:00:01"}, {"2001:db8::7/64", "02:00:00:00:00:02"}};
  i.SystemSerialNumber = "serial";
  i.SystemProductName = "product";
  i.SystemManufacturer = "maker";
  i.Environment = {"cloud-a", "platform-b"};
  i.Files = {{"/opt/a", true, false}, {"/opt/b", false, true}};

  const auto d = InfoView(i).PeerSystemMeta();
  EXPECT_EQ(d.device_name(), "laptop");
  EXPECT_EQ(d.os_family(), "gos");
  EXPECT_EQ(d.kernel_name(), "kern");
  EXPECT_EQ(d.os_release_fallback(), "osver");
  EXPECT_EQ(d.architecture(), "plat");
  EXPECT_EQ(d.os_name(), "osname");
  EXPECT_EQ(d.agent_release(), "agent-1");
  EXPECT_EQ(d.desktop_release(), "ui-2");
  EXPECT_EQ(d.kernel_release(), "kv-3");
  EXPECT_EQ(d.os_release(), "osver");
  ASSERT_EQ(d.interface_addresses_size(), 2);
  EXPECT_EQ(d.interface_addresses(0).address_prefix(), "192.0.2.7/24");
  EXPECT_EQ(d.interface_addresses(0).mac_address(), "02:00:00:00:00:01");
  EXPECT_EQ(d.interface_addresses(1).address_prefix(), "2001:db8::7/64");
  EXPECT_EQ(d.interface_addresses(1).mac_address(), "02:00:00:00:00:02");
  EXPECT_EQ(d.serial_number(), "serial");
  EXPECT_EQ(d.product_name(), "product");
  EXPECT_EQ(d.manufacturer(), "maker");
  EXPECT_EQ(d.hosting().cloud_provider(), "cloud-a");
  EXPECT_EQ(d.hosting().hosting_platform(), "platform-b");
  ASSERT_EQ(d.file_probes_size(), 2);
  EXPECT_EQ(d.file_probes(0).path(), "/opt/a");
  EXPECT_TRUE(d.file_probes(0).present());
  EXPECT_FALSE(d.file_probes(0).process_running());
  EXPECT_EQ(d.file_probes(1).path(), "/opt/b");
  EXPECT_FALSE(d.file_probes(1).present());
  EXPECT_TRUE(d.file_probes(1).process_running());

  // Each switch alone, so that a crossed pair of switches shows.
  using S = controllink::pb::DeviceSwitches;
  // The order follows the parameters of SetFlags: getters[k] must read the switch that b[k] sets.
  // With on = 3 only DisableClientRoutes is set, so client_routes_disabled alone must read true. A
  // new switch needs an entry here, a slot in b and an argument in the call.
  const std::vector<bool (S::*)() const> getters = {
      &S::post_quantum_enabled, &S::post_quantum_fallback, &S::ssh_console_allowed, &S::client_routes_disabled,
      &S::router_role_disabled, &S::dns_disabled,          &S::filtering_disabled,  &S::lan_access_blocked,
      &S::inbound_blocked,      &S::on_demand_enabled};
  for (size_t on = 0; on < getters.size(); ++on) {
    Info f;
    std::array<bool, 10> b{};
    b[on] = true;
    // For the optional SSH switch, off is passed as nullopt; the fresh Info supplies the false
    // that the inner loop then expects.
    f.SetFlags(b[0], b[1], b[2] ? std::optional<bool>(true) : std::nullopt, b[3], b[4], b[5], b[6], b[7], b[8], b[9]);
    const auto s = PeerSystemMeta(&f)->settings();
    for (size_t k = 0; k < getters.size(); ++k) EXPECT_EQ((s.*getters[k])(), k == on) << "switch " << on << " read " << k;
  }
  Info ssh;
  ssh.ServerSSHAllowed = true;
  ssh.SetFlags(false, false, std::nullopt, false, false, false, false, false, false, false);
  EXPECT_TRUE(ssh.ServerSSHAllowed) << "an absent SSH switch leaves the value";
}

// Sources that read nothing of this host's firmware and probe only `srv`.
Sources LoopbackSources(const MetadataServer& srv) {
  Sources s;
  s.sharedMetadataBase = srv.Base();
  // The suffix gives the provider with its own address a separate path on the one server, so a
  // handler can tell its probes apart: /alibaba/latest/ against /latest/api/token.
  s.alibabaMetadataBase = srv.Base() + "/alibaba";
  s.probeTimeout = 2s;  // wide enough for a loaded machine; the late case answers well after it
  s.dockerEnvPath = "/nonexistent/.dockerenv";
  return s;
}

// A handler sees the requests of all the providers, which run side by side, so each case must say
// 200 only to the requests it means; a looser match could let another provider win.
TEST(HostFacts, CloudDetectionAsksOnlyTheConfiguredServer) {
  struct Case {
    const char* name;
    std::function<Answer(const Request&)> handler;
    std::string want;
  };
  auto header = [](const Request& r, const std::string& k) {
    auto it = r.headers.find(k);
    return it == r.headers.end() ? std::string() : it->second;
  };
  const std::vector<Case> cases = {
      {"no provider", [](const Request&) { return Answer{404}; }, ""},
      {"second probe of a provider answers",
       [&](const Request& r) {
         // Method, path and header must all fit, so the provider's other probe gets 404. One yes
         // is enough, but the provider counts only after all its probes have answered.
         return Answer{r.method == "PUT" && r.target == "/latest/api/token" &&
                               header(r, "x-aws-ec2-metadata-token-ttl-seconds") == "21600"
                           ? 200
                           : 404};
       },
       "Amazon Web Services"},
      {"header required",
       [&](const Request& r) {
         return Answer{r.target == "/" && header(r, "metadata-flavor") == "Google" ? 200 : 404};
       },
       "Google Cloud Platform"},
      {"own address",
       [](const Request& r) { return Answer{r.target == "/alibaba/latest/" ? 200 : 404}; }, "Alibaba Cloud"},
      {"first in time wins",
       [](const Request& r) {
         // Both providers say yes within the 2 s probe timeout, one after 1.5 s and the other at
         // once, so arrival order decides the winner.
         if (r.target == "/metadata/v1/") return Answer{200, 1500ms};
         if (r.target == "/v1.json") return Answer{200};
         return Answer{404};
       },
       "Vultr"},
      {"too late counts as no", [](const Request& r) { return Answer{r.target == "/v1.json" ? 200 : 404, 6s}; },
       ""},
  };
  for (const Case& c : cases) {
    // Each case needs its own Gatherer: the cloud is gathered once per Gatherer, so a shared one
    // would keep returning the first case's answer.
    MetadataServer srv(c.handler);
    Gatherer g(LoopbackSources(srv));
    EXPECT_EQ(g.DetectCloud(Context::Background()), c.want) << c.name;
    for (const Request& r : srv.Requests()) EXPECT_FALSE(r.method.empty()) << c.name;
  }
}

TEST(HostFacts, ContainerAndOpenStackPlatform) {
  MetadataServer srv([](const Request& r) { return Answer{r.target == "/openstack" ? 200 : 404}; });
  const std::string dir = ::testing::TempDir() + "/vl-hostfacts-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  Sources s = LoopbackSources(srv);
  s.dmiDir = dir;  // no DMI files here
  {
    Gatherer g(s);
    const Info i = g.GetInfo(Context::Background());
    // With no container found, the platform comes from the OpenStack probe. Its yes must leave
    // Cloud empty, since the platform and the cloud are matched as separate groups.
    EXPECT_EQ(i.Environment.Platform, "OpenStack");
    EXPECT_EQ(i.Environment.Cloud, "");
    EXPECT_EQ(i.SystemProductName, "unknown");
  }
  s.dockerEnvPath = dir + "/.dockerenv";
  std::ofstream(s.dockerEnvPath).put('\n');
  EXPECT_EQ(DetectContainer(s), "Docker");
  ::setenv("KUBERNETES_SERVICE_HOST", "", 1);
  // Being set is enough, even to an empty value, and Kubernetes comes before Docker: the marker
  // file still exists at this point.
  EXPECT_EQ(DetectContainer(s), "Kubernetes");
  ::unsetenv("KUBERNETES_SERVICE_HOST");
  std::filesystem::remove_all(dir);
}

TEST(HostFacts, FileAndProcessChecks) {
  char self[4096];
  // The test binary is one process sure to be running. readlink writes no terminator, so the
  // string below is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string exe(self, static_cast<size_t>(n));
  std::string upper = exe;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto files = CheckFileAndProcess({exe, upper, "/nonexistent/vl-file", "/proc/self/exe/below-a-file"}, "/proc");
  ASSERT_TRUE(files) << files.error().Message();
  ASSERT_EQ(files->size(), 4u);
  EXPECT_TRUE((*files)[0].Exist);
  EXPECT_TRUE((*files)[0].ProcessIsRunning);
  EXPECT_FALSE((*files)[1].ProcessIsRunning) << "the path is compared exactly";
  EXPECT_FALSE((*files)[2].Exist);
  // Looking below a regular file fails with ENOTDIR, not ENOENT.
  EXPECT_TRUE((*files)[3].Exist) << "a failure other than 'does not exist' counts as existing";

  // No requirements: no process listing at all (an unreadable proc folder
  // would fail it).
  MetadataServer srv([](const Request&) { return Answer{404}; });
  Sources s = LoopbackSources(srv);
  s.procDir = "/nonexistent/proc";
  Gatherer g(s);
  auto none = g.GetInfoWithChecks(Context::Background(), {});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->Files.empty());
  controllink::pb::DeviceRequirement req;
  req.add_required_paths(exe);
  EXPECT_FALSE(g.GetInfoWithChecks(Context::Background(), {req})) << "a process listing that fails is an error";
}

TEST(HostFacts, InfoFromFilesContextAndMetadata) {
  MetadataServer srv([](const Request&) { return Answer{404}; });
  const std::string dir = ::testing::TempDir() + "/vl-hostfacts-info-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir + "/dmi");
  // PRETTY_NAME stands first and contains the text NAME=, so a parser that matched it anywhere in
  // a line would return Debian 12. The temporary stream closes at the end of the statement, so the
  // file is complete before GetInfo reads it.
  std::ofstream(dir + "/os-release") << "PRETTY_NAME=\"Debian 12\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n";
  std::ofstream(dir + "/dmi/product_name") << "Box 9000\n";
  std::ofstream(dir + "/dmi/sys_vendor") << "Maker Inc\n";
  Sources s = LoopbackSources(srv);
  s.osReleasePath = dir + "/os-release";
  s.dmiDir = dir + "/dmi";
  Gatherer g(s);

  Context ctx = Context::WithValue(Context::Background(), kDeviceNameKey, std::string("given-name"));
  // Only the first word survives: the text is cut at the space, which drops (linux).
  ctx = WithOutgoingMetadata(ctx, "user-agent", "veltrana-desktop/1.2 (linux)");
  const Info i = g.GetInfo(ctx);
  EXPECT_EQ(i.OS, "Debian GNU/Linux");
  EXPECT_EQ(i.OSVersion, "12");
  EXPECT_EQ(i.Hostname, "given-name");
  EXPECT_EQ(i.UIVersion, "veltrana-desktop/1.2");
  EXPECT_EQ(i.SystemProductName, "Box 9000");
  EXPECT_EQ(i.SystemManufacturer, "Maker Inc");
  EXPECT_EQ(i.SystemSerialNumber, "unknown");
  EXPECT_GT(i.CPUs, 0);
  EXPECT_FALSE(i.RosenpassEnabled);

  EXPECT_EQ(ExtractUserAgent(WithOutgoingMetadata(Context::Background(), "user-agent", "other/1 veltrana")), "");
  // Opening the stream truncates the old file. The same Gatherer must see the new content, so the
  // system name is read again on each GetInfo, unlike the hardware identity.
  std::ofstream(dir + "/os-release") << "ID=none\n";
  EXPECT_EQ(g.GetInfo(Context::Background()).OS, "Linux") << "no NAME falls back to the kernel's";
  std::filesystem::remove_all(dir);
}

TEST(HostFacts, NetworkAddressesListEachPrefixOnceWithoutLoopback) {
  auto addrs = NetworkAddresses();
  ASSERT_TRUE(addrs) << addrs.error().Message();
  std::set<std::string> seen;
  for (const auto& a : *addrs) {
    EXPECT_TRUE(seen.insert(a.NetIP).second) << a.NetIP;
    EXPECT_NE(a.NetIP.rfind("127.", 0), 0u) << a.NetIP;
    EXPECT_NE(a.NetIP, "::1/128");
    // Six hex pairs and five colons: 6 * 2 + 5 = 17.
    EXPECT_EQ(a.Mac.size(), 17u) << a.Mac;
  }
}

// This machine's facts as the control server receives them (the metadata
// probes go to a loopback server that knows no provider).
TEST(HostFacts, ThisHostAsDeviceFacts) {
  MetadataServer srv([](const Request&) { return Answer{404}; });
  Sources s;
  s.sharedMetadataBase = srv.Base();
  s.alibabaMetadataBase = srv.Base();
  // Limits no loaded machine reaches: every probe gets its answer.
  s.probeTimeout = std::chrono::seconds(60);
  // Raised along with the probe timeout, because the 5 s default could end the gathering before
  // slow probes are answered.
  s.staticLimit = std::chrono::seconds(120);
  Gatherer g(s);
  const Info i = g.GetInfo(Context::Background());
  const auto d = *PeerSystemMeta(&i);
  std::cout << d.DebugString();
  EXPECT_FALSE(d.os_name().empty());
  EXPECT_FALSE(d.kernel_release().empty());
  EXPECT_FALSE(d.agent_release().empty());
  // Every probe of the cloud table, and the platform probe unless a
  // container was recognised, went to the loopback server.
  EXPECT_EQ(srv.Requests().size(), i.Environment.Platform.empty() ? 10u : 9u);
}

}  // namespace
}  // namespace vl::hostfacts
