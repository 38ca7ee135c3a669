/*
 * Checks the tunnel interface's locking, errors and shutdown without changing the host's network.
 * Apart from the last two tests, which go through WGIface::New and an environment variable, each
 * builds a Fixture: a fake device owned by the interface, and a fake link table shared with it.
 * Through the fixture a test injects failures, holds a call inside the device and reads which
 * calls reached the configurer. Peer calls need Create first. The fake device adds no link to the
 * table, so a test adds one itself when Close should find an interface still there.
 */
#include "agent/tunnel/iface/iface.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "agent/tunnel/device/testing/fake_device.h"
#include "platform/core/clock.h"

namespace vl::tunnel::iface {
namespace {

using namespace std::chrono_literals;
using device::testing::FakeDevice;

// Cases in which the link stays sit out this wait in real time, so it is far below the default of
// five seconds.
const Timings kShort{60ms};

struct Fixture {
  explicit Fixture(bool hostInterface = true, Timings t = kShort, Clock* clock = nullptr) {
    auto d = std::make_unique<FakeDevice>(*ParseWGAddress("100.64.3.7/16"), "vl0", hostInterface);
    // Taken before the device is moved into the interface, which owns it from then on; the pointer
    // is good only while `iface` lives.
    dev = d.get();
    iface = std::make_unique<WGIface>("vl0", std::make_shared<wgbind::ICEBind>(nullptr, nullptr, std::nullopt),
                                      std::move(d), links, t, clock);
  }
  // This initialiser runs before the constructor's body, which passes the same table to the
  // interface.
  std::shared_ptr<netlink::FakeLinks> links = std::make_shared<netlink::FakeLinks>();
  FakeDevice* dev;
  std::unique_ptr<WGIface> iface;
};

// Serves as a peer's key, and in the last test as the interface's own private key.
const std::string kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

TEST(WGIfaceTest, ConfigurationNeedsCreate) {
  Fixture f;
  const Prefix p = *Prefix::Parse("100.64.0.9/32");
  // The calls run while the list is built, so all five are made before Create.
  std::vector<Result<void>> before = {
      f.iface->UpdatePeer(kKey, {p}, 0s, std::nullopt, std::nullopt),
      f.iface->RemovePeer(kKey),
      f.iface->AddAllowedIP(kKey, p),
      f.iface->RemoveAllowedIP(kKey, p),
      f.iface->SetPresharedKey(kKey, {}, true),
  };
  for (const auto& r : before) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "tunnel interface is not created yet");
  }
  EXPECT_EQ(f.iface->GetStats().error().Message(), "tunnel interface is not created yet");
  EXPECT_EQ(f.iface->FullStats().error().Message(), "tunnel interface is not created yet");
  // It returns a plain map and has no way to report an error, so "not created" shows as empty.
  EXPECT_TRUE(f.iface->LastActivities().empty());
  // A different message from the others: the filter belongs to the device, not to the configurer.
  EXPECT_EQ(f.iface->SetFilter(nullptr).error().Message(), "this tunnel device has no userspace packet filter");
  EXPECT_EQ(f.iface->GetDevice(), nullptr);
  EXPECT_EQ(f.iface->GetFilter(), nullptr);

  ASSERT_TRUE(f.iface->Create());
  ASSERT_TRUE(f.iface->UpdatePeer(kKey, {p}, 0s, std::nullopt, std::nullopt));
  ASSERT_TRUE(f.iface->AddAllowedIP(kKey, p));
  ASSERT_TRUE(f.iface->RemoveAllowedIP(kKey, p));
  ASSERT_TRUE(f.iface->RemovePeer(kKey));
  // The comparison is exact, so it also shows that none of the calls refused before Create reached
  // the device later.
  EXPECT_EQ(f.dev->configurer->Calls(),
            (std::vector<std::string>{"update " + kKey, "add " + kKey + " 100.64.0.9/32",
                                      "drop " + kKey + " 100.64.0.9/32", "remove " + kKey}));
  EXPECT_TRUE(f.iface->GetStats());
  EXPECT_EQ(f.iface->LastActivities().size(), 1u);
  ASSERT_TRUE(f.iface->SetFilter(nullptr));
  EXPECT_NE(f.iface->GetDevice(), nullptr);
}

// A peer update that waits in the device holds no lock of the interface:
// another peer's update, its read, an address change and the filter go on.
TEST(WGIfaceTest, PeerUpdateHoldsNoInterfaceLockAcrossTheDevice) {
  Fixture f;
  ASSERT_TRUE(f.iface->Create());
  const std::string other = "BAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  // Only kKey blocks, and it may be updated only once here: a second set_value on the same promise
  // would throw.
  f.dev->configurer->onUpdate = [&](const std::string& key) {
    if (key != kKey) return;
    entered.set_value();
    released.wait();
  };
  std::thread slow([&] { EXPECT_TRUE(f.iface->UpdatePeer(kKey, {}, 0s, std::nullopt, std::nullopt)); });
  // From here on the slow update is known to be inside the device, so the calls below overlap it
  // for certain.
  entered.get_future().wait();
  // Run on a thread of their own, so that a lock held too long shows as a timeout and not as a
  // hung test.
  auto rest = std::async(std::launch::async, [&] {
    return f.iface->UpdatePeer(other, {}, 0s, std::nullopt, std::nullopt).has_value() &&
           f.iface->PeerStats(other).has_value() && f.iface->UpdateAddr("100.65.0.1/10").has_value() &&
           f.iface->SetFilter(nullptr).has_value();
  });
  const bool done = rest.wait_for(20s) == std::future_status::ready;
  // Released and joined before the assertion: leaving the test with a joinable thread would end
  // the process, and the future's destructor would wait for calls that are still blocked.
  release.set_value();
  slow.join();
  ASSERT_TRUE(done) << "the other calls waited for the update in the device";
  EXPECT_TRUE(rest.get());
  // The blocked update comes last although it started first, which proves the others finished
  // while it waited. The address and filter changes do not pass through the configurer, so they
  // leave no entry.
  EXPECT_EQ(f.dev->configurer->Calls(),
            (std::vector<std::string>{"update " + other, "stats " + other, "update " + kKey}));
}

TEST(WGIfaceTest, AddressAndUpdateAddr) {
  Fixture f;
  EXPECT_EQ(f.iface->GetAddress().String(), "100.64.3.7/16");
  // The network is the address with its host bits cleared: under /16, 3.7 becomes 0.0.
  EXPECT_EQ(f.iface->GetAddress().Network.String(), "100.64.0.0/16");
  EXPECT_FALSE(f.iface->UpdateAddr("100.64.9.9"));  // no prefix length
  EXPECT_EQ(f.iface->GetAddress().String(), "100.64.3.7/16");
  ASSERT_TRUE(f.iface->UpdateAddr("100.65.0.1/10"));
  EXPECT_EQ(f.iface->GetAddress().String(), "100.65.0.1/10");
  // The device must hold the new address too, not only the interface's own copy.
  EXPECT_EQ(f.dev->WgAddress().String(), "100.65.0.1/10");
  EXPECT_EQ(f.iface->CreateOnAndroid({}, "", {}).error().Message(), "CreateOnAndroid is only available on Android");
  EXPECT_TRUE(f.iface->IsUserspaceBind());
}

// A failed Create is returned unchanged; Close then neither waits for a host
// interface nor takes one down.
TEST(WGIfaceTest, CloseAfterFailedCreateLeavesTheHostAlone) {
  Fixture f;
  // This link was not made by the interface under test; it only shares its name.
  const int idx = f.links->AddLink("vl0");
  ASSERT_TRUE(f.links->SetUp(idx));
  f.dev->createErr = Error("could not create the Wintun adapter: busy");
  auto c = f.iface->Create();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "could not create the Wintun adapter: busy");
  EXPECT_EQ(f.iface->RemovePeer(kKey).error().Message(), "tunnel interface is not created yet");
  EXPECT_TRUE(f.iface->Close());
  // The device is closed even though its Create failed.
  EXPECT_EQ(f.dev->closes, 1);
  EXPECT_TRUE(f.links->LinkByName("vl0")->Up);
}

// User-space stack mode makes no host interface: one of the same name is
// someone else's, so Close leaves it up and does not wait for it.
TEST(WGIfaceTest, StackModeCloseLeavesAHostInterfaceOfTheSameName) {
  Fixture f(/*hostInterface=*/false);
  const int idx = f.links->AddLink("vl0");
  ASSERT_TRUE(f.links->SetUp(idx));
  ASSERT_TRUE(f.iface->Create());
  const MonoTime start = SystemClock::Get().Now();
  EXPECT_TRUE(f.iface->Close());
  // The foreign link never goes away, so a Close that waited for it would take at least the full
  // 60 ms.
  EXPECT_LT(SystemClock::Get().Now() - start, kShort.RemovalWait);
  EXPECT_TRUE(f.links->LinkByName("vl0")->Up);
  // The lookup goes by name alone and finds the foreign link even in stack mode.
  EXPECT_EQ(f.iface->ToInterface().Index, idx);
}

TEST(WGIfaceTest, CloseGathersFailures) {
  struct Case {
    const char* name;
    bool linkStays;
    bool closeFails;
    bool downFails;
    const char* want;  // empty: success
    // Whether Close leaves the link down; read only when the link stays. It is false in the last
    // case because the refused attempt leaves the link up.
    bool wantDown;
  } cases[] = {
      {"clean", false, false, false, "", false},
      {"interface stays, taken down", true, false, false, "", true},
      {"device close fails", false, true, false, "1 step failed:\n\t* close tunnel device vl0: boom", false},
      {"everything fails", true, true, true,
       "2 steps failed:\n\t* close tunnel device vl0: boom\n\t* destroy tunnel interface vl0: netsh could not "
       "disable interface vl0: refused (netsh said: )",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.iface->Create());
    // Added after Create, as an interface that outlives the closing of its device.
    if (c.linkStays) {
      ASSERT_TRUE(f.links->SetUp(f.links->AddLink("vl0")));
    }
    if (c.closeFails) f.dev->closeErr = Error("boom");
    if (c.downFails) f.links->FailSetDownWith(Error("refused"));
    auto r = f.iface->Close();
    EXPECT_EQ(f.dev->closes, 1);
    if (*c.want == 0) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      // The whole text is compared, so the order counts too: the device's failure first, then the
      // interface's.
      EXPECT_EQ(r.error().Message(), c.want);
    }
    if (c.linkStays) {
      EXPECT_EQ(f.links->LinkByName("vl0")->Up, !c.wantDown);
    }
  }
}

// Close waits for the kernel's announcement that the interface is gone, not
// for time to pass: it returns on the deletion (or on lost announcements,
// when a look finds it gone) with simulated time standing still, and gives
// up (taking the interface down) only when the limit's timer fires.
TEST(WGIfaceTest, CloseWaitsForTheDeletionAnnouncedOrTheLimit) {
  struct Case {
    const char* name;
    std::function<void(netlink::FakeLinks&)> act;  // none: time passes instead
    bool wantDown;
  } cases[] = {
      {"deleted", [](netlink::FakeLinks& l) { l.RemoveLink("vl0"); }, false},
      {"announcements lost",
       [](netlink::FakeLinks& l) {
         // Removed silently, so the loss of events is all that can wake Close, which must then
         // look for the link itself.
         l.RemoveLink("vl0", /*announce=*/false);
         l.LoseEvents();
       },
       false},
      {"never goes", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Fixture f(true, Timings{5s}, &clock);
    ASSERT_TRUE(f.iface->Create());
    ASSERT_TRUE(f.links->SetUp(f.links->AddLink("vl0")));
    auto closed = std::async(std::launch::async, [&] { return f.iface->Close(); });
    // Waits until Close has set its timer. Advancing the clock earlier would pass the limit before
    // the timer existed, and Close would then wait for good.
    ASSERT_TRUE(clock.AwaitPending(1, 30s)) << "the limit is a timer";
    if (c.act) {
      c.act(*f.links);
    } else {
      // Exactly the limit, which is enough to fire the timer.
      clock.Advance(5s);
    }
    // These 30 seconds are real time and only guard against a hang; the fake clock does not move
    // by itself.
    ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(closed.get());
    auto link = f.links->LinkByName("vl0");
    // True only for a link that still exists and is down; in the two deletion cases the lookup
    // finds nothing, which gives false.
    EXPECT_EQ(link.has_value() && !link->Up, c.wantDown);
  }
}

TEST(WGIfaceTest, NewChoosesTheDeviceFromTheExactSwitch) {
  struct Case {
    const char* value;  // nullptr: unset
    // Only the exact lower-case "true" selects the stack; another spelling or an empty value
    // counts like an unset variable.
    bool stack;
  } cases[] = {{nullptr, false}, {"true", true}, {"TRUE", false}, {"1", false}, {"yes", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("VL_USERSPACE_STACK", c.value, 1);
    } else {
      ::unsetenv("VL_USERSPACE_STACK");
    }
    bool usedStack = false;
    WGIfaceParams p;
    p.IfaceName = "vl0";
    p.AddressCIDR = "100.64.3.7/16";
    // Given here so that New does not open the host's own links.
    p.Links = std::make_shared<netlink::FakeLinks>();
    p.NetstackFactory = [&](const device::DeviceArgs& a, wgbind::ICEBind&) {
      usedStack = true;
      EXPECT_EQ(a.Addr.String(), "100.64.3.7/16");
      return std::make_unique<FakeDevice>(a.Addr, a.Name, false);
    };
    auto i = WGIface::New(p);
    ASSERT_TRUE(i) << i.error().Message();
    // Create has not been called, so the choice of device is made within New.
    EXPECT_EQ(usedStack, c.stack);
    EXPECT_EQ((*i)->GetAddress().String(), "100.64.3.7/16");
  }
  ::unsetenv("VL_USERSPACE_STACK");
  WGIfaceParams bad;
  bad.IfaceName = "vl0";
  // 40 is beyond IPv4's 32 bits, so New fails while parsing the address.
  bad.AddressCIDR = "100.64.3.7/40";
  bad.Links = std::make_shared<netlink::FakeLinks>();
  EXPECT_FALSE(WGIface::New(bad));
}

// Without a factory of the caller's, stack mode runs on the user-space stack:
// a network handle after Create, no adapter, nothing of the host touched.
TEST(WGIfaceTest, StackModeRunsOnTheUserspaceStackByDefault) {
  ::setenv("VL_USERSPACE_STACK", "true", 1);
  ::setenv("VL_USERSPACE_NO_SOCKS", "true", 1);
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char dir[] = "/tmp/vlt-iface-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  auto links = std::make_shared<netlink::FakeLinks>();
  WGIfaceParams p;
  p.IfaceName = "vl0";
  p.AddressCIDR = "100.64.3.7/16";
  // Unlike the test above, this one calls Create on a real device, which needs a well-formed key.
  p.PrivateKey = kKey;
  p.Links = links;
  p.ConfigSocketDir = dir;
  // The switch is read during this call, so both variables can be cleared right after it, before a
  // failed check on the result could leave them set for other tests.
  auto i = WGIface::New(p);
  ::unsetenv("VL_USERSPACE_STACK");
  ::unsetenv("VL_USERSPACE_NO_SOCKS");
  ASSERT_TRUE(i) << i.error().Message();
  auto c = (*i)->Create();
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_NE((*i)->GetNet(), nullptr);
  EXPECT_EQ((*i)->GetNet()->Stack().Address().String(), "100.64.3.7");
  EXPECT_NE((*i)->GetDevice(), nullptr);
  // There is no host adapter in this mode, so asking for its GUID fails.
  EXPECT_FALSE((*i)->GetInterfaceGUIDString());
  EXPECT_TRUE((*i)->Close());
  EXPECT_FALSE(links->LinkByName("vl0")) << "stack mode made a host link";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vl::tunnel::iface
