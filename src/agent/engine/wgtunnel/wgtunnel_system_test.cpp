// The engine on a real TUN device in a namespace of the test's own: what
// Start builds is on the host, and what Stop (or a failed Start) leaves
// behind is nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "agent/engine/wgtunnel/wgtunnel.h"
#include "agent/tunnel/testing/tempdir.h"
#include "control.pb.h"
#include "platform/cryptobox/cryptobox.h"
#include "testing/netns/netns.h"
#include "wireguard/crypto.h"

namespace vl::engine::wgtunnel {
namespace {

using tunnel::testing::TempDir;

// Fails in Initialize with a fixed message, which lets a test recognise the step that ended Start.
class FailingDNS final : public mapconv::DNSServer {
 public:
  Result<void> Initialize() override { return Fail("port 53 is taken"); }
  Result<void> UpdateDNSServer(uint64_t, const netmap::Config&) override { return {}; }
  void ProbeAvailability() override {}
  void Stop() override {}
};

// Gives each test its own network namespace, socket directory and interface name, so that a link
// or socket found there comes from that test's engine.
class EngineSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so ns_ is never used while empty.
    if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
    ::unsetenv("VL_USERSPACE_STACK");
    auto ns = netns::Namespace::Create("eng");
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_.emplace(std::move(*ns));
  }

  // Builds the engine without starting it; the tests call Start and Stop through RunInside, so
  // that the link appears in the namespace and not on the host.
  std::unique_ptr<core::Engine> make(bool failDNS) {
    core::Settings s;
    s.WgIfaceName = name_;
    s.WgAddr = "100.64.5.2/16";
    s.WgPort = 0;
    core::Parts p;
    Options o;
    o.privateKey = cryptobox::KeyToBase64(wireguard::NewPrivateKey());
    o.configSocketDir = dir_.Path();
    // With no view given, the factory builds one when it is called, from the interfaces it finds
    // then.
    o.netView = nullptr;
    p.newTunnel = Factory(o);
    if (failDNS) {
      p.newDNSServer = []() -> Result<std::shared_ptr<mapconv::DNSServer>> { return std::make_shared<FailingDNS>(); };
    }
    p.guard.strand = guardStrand_;  // never run: the guard reads the host outside the namespace
    core::Timings t;
    t.stopPause = std::chrono::milliseconds(10);
    // The engine gets a plain pointer to recorder_, so it must be gone before the fixture is; the
    // tests keep it in a local.
    return std::make_unique<core::Engine>(attempt_.ctx, attempt_.cancel, s, &recorder_, std::move(p),
                                          std::vector<core::pb::DeviceRequirement>{}, t);
  }
  bool linkExists() const { return ns_->Exec({"ip", "link", "show", "dev", name_}).status == 0; }
  // The socket is a file, so this looks in the directory given to the factory and needs no
  // namespace.
  bool socketExists() const { return std::filesystem::exists(dir_.Path() + "/" + name_ + ".sock"); }

  std::optional<netns::Namespace> ns_;
  TempDir dir_{"vlt-engine"};
  std::string name_ = netns::UniqueIfName("vle");
  peerstatus::Status recorder_{"https://control.example"};
  std::shared_ptr<ManualExecutor> guardStrand_ = std::make_shared<ManualExecutor>();
  Context::WithCancelResult attempt_ = Context::WithCancel(Context::Background());
};

TEST_F(EngineSystem, StopLeavesNoInterfaceAndNoConfigurationSocket) {
  auto e = make(false);
  // Begins as a failure, so a Start that never ran cannot pass for a success.
  Result<void> started = Fail("not run");
  ASSERT_TRUE(ns_->RunInside([&] { started = e->Start(); }));
  ASSERT_TRUE(started) << started.error().Message();
  const std::string br = ns_->Exec({"ip", "-br", "addr", "show", "dev", name_}).output;
  // Matching the address with its /16 checks the prefix length too.
  EXPECT_NE(br.find("100.64.5.2/16"), std::string::npos) << br;
  EXPECT_TRUE(socketExists());

  Result<void> stopped = Fail("not run");
  ASSERT_TRUE(ns_->RunInside([&] { stopped = e->Stop(); }));
  EXPECT_TRUE(stopped) << stopped.error().Message();
  EXPECT_FALSE(linkExists()) << "the TUN link outlived Stop";
  EXPECT_FALSE(socketExists()) << "the configuration socket outlived Stop";
  EXPECT_FALSE(e->HasInterface());
}

TEST_F(EngineSystem, AFailedStartRemovesTheInterfaceItBroughtUp) {
  auto e = make(true);
  // Begins as a success, so the ASSERT_FALSE below holds only if Start ran and failed.
  Result<void> started;
  ASSERT_TRUE(ns_->RunInside([&] { started = e->Start(); }));
  ASSERT_FALSE(started);
  // The prefix shows that Start got as far as the DNS server. A failure before the link existed
  // would make the next two checks pass without proving any cleanup.
  EXPECT_EQ(started.error().Message(), "start DNS server: port 53 is taken");
  // Stop is not called in this test: the cleanup has to come from the failed Start itself.
  EXPECT_FALSE(linkExists());
  EXPECT_FALSE(socketExists());
}

}  // namespace
}  // namespace vl::engine::wgtunnel
