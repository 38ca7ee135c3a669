/*
 * Checks the store with real connections built over a fake clock, rendezvous and WireGuard
 * interface. Connections are compared by pointer, which shows which object the table holds. Work
 * posted to the executor waits for RunUntilIdle, so the open and close test drains it before
 * counting sent messages.
 */
#include "agent/peerconn/registry/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agent/peerconn/testing/fakes.h"

namespace vl::peerconn::registry {
namespace {

using namespace std::chrono_literals;

// Member order matters: recorder takes the addresses of clock and exec, and signaler uses rv, so
// those come first. Store is last and therefore destroyed first, releasing its connections while
// what they point to still exists.
class StoreTest : public ::testing::Test {
 protected:
  // Returns a connection that is not yet open. Parse and New are dereferenced unchecked, so the
  // prefixes must be valid. It may be called twice for one key, since the result of AddPeer is
  // ignored.
  std::shared_ptr<Conn> make(const std::string& key, std::vector<std::string> prefixes) {
    ConnConfig c;
    c.Key = key;
    c.LocalKey = "local";
    c.WgConfig.RemoteKey = key;
    c.WgConfig.WgInterface = wg;
    for (const auto& p : prefixes) c.WgConfig.AllowedIps.push_back(*Prefix::Parse(p));
    (void)recorder.AddPeer(key, "", "");
    Deps d;
    d.recorder = &recorder;
    d.signaler = signaler;
    d.clock = &clock;
    d.executor = &exec;
    // The same executor serves both roles, so one RunUntilIdle call drains blocking work too.
    d.blockingExecutor = &exec;
    return *Conn::New(d, c);
  }

  FakeClock clock;
  ManualExecutor exec;
  peerstatus::Status recorder{"", peerstatus::Deps{&clock, &exec}};
  std::shared_ptr<testing::FakeWGIface> wg = std::make_shared<testing::FakeWGIface>();
  testing::FakeRendezvous rv;
  std::shared_ptr<Signaler> signaler = std::make_shared<Signaler>(rv, cryptobox::Key{1});
  Store store;
};

TEST_F(StoreTest, OneConnectionPerKey) {
  auto first = make("peer-a", {"100.64.0.2/32"});
  auto second = make("peer-a", {"100.64.0.9/32"});
  EXPECT_TRUE(store.AddPeerConn("peer-a", first));
  EXPECT_FALSE(store.AddPeerConn("peer-a", second));
  EXPECT_EQ(store.PeerConn("peer-a"), first);

  EXPECT_EQ(store.Remove("peer-b"), nullptr);
  EXPECT_EQ(store.Remove("peer-a"), first);
  EXPECT_EQ(store.Remove("peer-a"), nullptr) << "a key is removed once";
  // The refused add left the test's own reference to second intact, and the removal freed the key.
  EXPECT_TRUE(store.AddPeerConn("peer-a", second));
}

TEST_F(StoreTest, KeysAndAllowedAddresses) {
  EXPECT_TRUE(store.PeersPubKey().empty());
  store.AddPeerConn("peer-a", make("peer-a", {"100.64.0.2/32", "100.64.0.0/10"}));
  store.AddPeerConn("peer-b", make("peer-b", {"100.64.0.3/32"}));
  auto keys = store.PeersPubKey();
  // Sorted here so that the check does not depend on the order the store returns.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"peer-a", "peer-b"}));
  ASSERT_TRUE(store.AllowedIPs("peer-a").has_value());
  EXPECT_EQ(store.AllowedIPs("peer-a")->size(), 2u);
  EXPECT_EQ(store.AllowedIP("peer-a")->String(), "100.64.0.2") << "the first prefix, though a later one is wider";
  EXPECT_FALSE(store.AllowedIP("peer-c").has_value());
  EXPECT_FALSE(store.AllowedIPs("peer-c").has_value());
}

TEST_F(StoreTest, OpenIdleAndCloseThroughTheStore) {
  auto c = make("peer-a", {"100.64.0.2/32"});
  store.AddPeerConn("peer-a", c);
  // Absent keys: nothing happens.
  store.PeerConnOpen(Context::Background(), "peer-x");
  store.PeerConnIdle("peer-x");
  store.PeerConnClose("peer-x");

  store.PeerConnOpen(Context::Background(), "peer-a");
  EXPECT_TRUE(c->IsOpen());
  store.PeerConnOpen(Context::Background(), "peer-a");  // already open: no effect
  store.PeerConnIdle("peer-a");
  // The idle notice is sent from the connection's strand, which runs on exec; before this call it
  // would not be counted below.
  exec.RunUntilIdle();
  EXPECT_FALSE(c->IsOpen());
  EXPECT_EQ(rv.Sent(rendezvouslink::pb::Negotiation::KIND_ENTER_IDLE).size(), 1u);
  store.PeerConnOpen(Context::Background(), "peer-a");
  store.PeerConnClose("peer-a");
  exec.RunUntilIdle();
  EXPECT_FALSE(c->IsOpen());
  // The count is cumulative: the earlier idle sent one and this plain close adds none, so it stays
  // at 1.
  EXPECT_EQ(rv.Sent(rendezvouslink::pb::Negotiation::KIND_ENTER_IDLE).size(), 1u);
  EXPECT_EQ(store.PeerConn("peer-a"), c) << "closing does not remove";
}

}  // namespace
}  // namespace vl::peerconn::registry
