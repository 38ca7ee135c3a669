/*
 * These tests drive Status through its public methods and check three outcomes: the stored values,
 * the peer counts a recording listener hears, and the wakes queued for a peer's subscribers.
 * Callbacks go through a ManualExecutor, so a test must run it until idle before it reads the
 * listener. The fixture attaches the listener and discards its first calls. The table of
 * connection reports builds a new Status for each row instead, so that no row sees what another
 * left behind.
 */
#include <gtest/gtest.h>

#include <functional>

#include "agent/peerstatus/peerstatus.h"
#include "agent.pb.h"
#include "agent/peerstatus/testing/fakes.h"

namespace vl::peerstatus {
namespace {

using testing::RecordingListener;

// Dereferences the parse result unchecked, so pass only literals that are known to parse.
IPAddr A(std::string_view s) { return *IPAddr::Parse(s); }

class StatusTest : public ::testing::Test {
 protected:
  // Attaching a listener can cause calls of its own. They are run and thrown away here, so each
  // test starts with an empty record.
  void SetUp() override {
    st.SetConnectionListener(listener);
    exec.RunUntilIdle();
    listener->Take();
  }

  // The peer counts announced since the last call.
  std::vector<std::string> announced() {
    // Run first, as calls still waiting in the executor would otherwise be missed now and turn up
    // in a later check.
    exec.RunUntilIdle();
    std::vector<std::string> out;
    for (std::string& c : listener->Take()) {
      // Keeps only the peer-count calls and cuts the six characters of "peers ", so "peers 5"
      // becomes "5". Other listener calls taken here are lost.
      if (c.starts_with("peers ")) out.push_back(c.substr(6));
    }
    return out;
  }

  // The clock and the executor are declared before st, which is given pointers to them. Members
  // are destroyed in reverse order, so both outlive it.
  FakeClock clock;
  ManualExecutor exec;
  Status st{"", Deps{&clock, &exec}};
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
};

TEST_F(StatusTest, UnknownPeersAnswerTheirErrorsAndChangeNothing) {
  ASSERT_TRUE(st.AddPeer("known", "k.example", "100.64.0.1").has_value());
  // The second add differs in name and address, and the last checks of this test show that neither
  // was taken.
  ASSERT_TRUE(st.AddPeer("known", "other.example", "100.64.0.9").error().SameAs(ErrPeerAlreadyExists));
  State ghost;
  ghost.PubKey = "ghost";
  ghost.ConnStatus = ConnStatus::Connected;
  // Subscribing to a key that isn't listed yet is allowed, and this subscription later has to hear
  // of the key being added.
  auto sub = st.SubscribeToPeerStateChanges(Context::Background(), "ghost");

  const std::vector<std::pair<std::string, std::function<Result<void>()>>> updates = {
      {"UpdatePeerState", [&] { return st.UpdatePeerState(ghost); }},
      {"UpdatePeerICEState", [&] { return st.UpdatePeerICEState(ghost); }},
      {"UpdatePeerRelayedState", [&] { return st.UpdatePeerRelayedState(ghost); }},
      {"UpdatePeerICEStateToDisconnected", [&] { return st.UpdatePeerICEStateToDisconnected(ghost); }},
      {"UpdatePeerRelayedStateToDisconnected", [&] { return st.UpdatePeerRelayedStateToDisconnected(ghost); }},
      {"UpdateWireGuardPeerState", [&] { return st.UpdateWireGuardPeerState("ghost", WGStats{}); }},
      {"UpdatePeerFQDN", [&] { return st.UpdatePeerFQDN("ghost", "g.example"); }},
      {"UpdatePeerSSHHostKey", [&] { return st.UpdatePeerSSHHostKey("ghost", {1, 2}); }},
      {"UpdateLatency", [&] { return st.UpdateLatency("ghost", std::chrono::milliseconds(3)); }},
      {"AddPeerStateRoute", [&] { return st.AddPeerStateRoute("ghost", "10.0.0.0/8", "res"); }},
      {"RemovePeerStateRoute", [&] { return st.RemovePeerStateRoute("ghost", "10.0.0.0/8"); }},
  };
  // One loop holds every updater to the same error. name tells which one failed, as the assertion
  // itself reads the same for all.
  for (const auto& [name, update] : updates) {
    Result<void> r = update();
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().SameAs(ErrPeerDoesNotExist)) << name;
    EXPECT_EQ(r.error().Message(), "peer doesn't exist");
  }
  EXPECT_TRUE(announced().empty());
  EXPECT_EQ(sub->Events().Size(), 0u);
  EXPECT_EQ(st.CheckRoutes(A("10.1.1.1")).ID, "");
  // Once listed, the peer's watchers hear of it: they had nothing to read.
  ASSERT_TRUE(st.AddPeer("ghost", "g.example", "100.64.0.7").has_value());
  auto listed = sub->Events().TryReceive();
  ASSERT_TRUE(listed);
  // The event maps a peer key to its state. A newly added peer reads Idle, the status of a default
  // State.
  EXPECT_EQ((*listed)->at("ghost").Status, ConnStatus::Idle);
  ASSERT_TRUE(st.RemovePeer("ghost").has_value());

  // A latency of zero or less is ignored for any key.
  EXPECT_TRUE(st.UpdateLatency("ghost", Duration(0)).has_value());
  // The peer was removed above, so success here shows that the latency is tested before the key.
  EXPECT_TRUE(st.UpdateLatency("ghost", -std::chrono::seconds(1)).has_value());

  // Offline peers are not online peers.
  State off;
  off.PubKey = "offline";
  off.IP = "100.64.0.7/32";
  // GetPeer and RemovePeer search online peers only, so both must fail for this key although the
  // offline list holds it.
  st.ReplaceOfflinePeers({off});
  EXPECT_TRUE(st.GetPeer("offline").error().SameAs(ErrPeerNotFound));
  EXPECT_EQ(st.GetPeer("offline").error().Message(), "peer not found");
  EXPECT_EQ(st.RemovePeer("offline").error().Message(), "there is no device with this key to remove");

  Result<State> k = st.GetPeer("known");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->FQDN, "k.example");
  EXPECT_EQ(k->IP, "100.64.0.1");
  EXPECT_EQ(k->ConnStatus, ConnStatus::Idle);
}

// One report against one stored state: which fields change, whether the
// peer count is announced and whether the peer's subscribers are woken.
TEST_F(StatusTest, ConnectionReportsFollowTheAnnounceAndWakeRules) {
  // One value for each reporting method, used by the switch below to choose the call for a row.
  enum Op { Peer, ICE, Relayed, ICEDown, RelayedDown };
  struct Case {
    std::string name;
    ConnStatus stored;
    bool storedRelayed;
    Op op;
    ConnStatus reported;
    bool reportedRelayed;
    // The last three columns are the expected outcome: whether the report's fields are stored,
    // whether the count is announced and whether subscribers are woken.
    bool fieldsTaken;
    bool announce;
    bool wake;
  };
  using CS = ConnStatus;
  // The rows contrast two rules. UpdatePeerState ignores a report with an unchanged status but
  // wakes on Idle, while the ICE and relay reports take their fields every time and wake when the
  // status or the relayed flag changes.
  const std::vector<Case> cases = {
      {"peer: same status changes nothing", CS::Connecting, false, Peer, CS::Connecting, true, false, false, false},
      {"peer: same status Idle still wakes", CS::Idle, false, Peer, CS::Idle, true, false, false, true},
      {"peer: new status is taken and announced", CS::Idle, false, Peer, CS::Connecting, false, true, true, false},
      {"peer: going Idle announces and wakes", CS::Connected, true, Peer, CS::Idle, false, true, true, true},
      {"ice: same status and path: fields only", CS::Connected, false, ICE, CS::Connected, false, true, false, false},
      {"ice: relayed flag alone wakes", CS::Connected, true, ICE, CS::Connected, false, true, false, true},
      {"ice: new status announces and wakes", CS::Connecting, false, ICE, CS::Connected, false, true, true, true},
      {"relayed: same status and path", CS::Connected, true, Relayed, CS::Connected, true, true, false, false},
      {"relayed: new status", CS::Connecting, false, Relayed, CS::Connected, true, true, true, true},
      {"ice down: relayed flag alone", CS::Connected, false, ICEDown, CS::Connected, true, true, false, true},
      {"relayed down: new status", CS::Connected, true, RelayedDown, CS::Connecting, false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock caseClock;
    ManualExecutor caseExec;
    Status s{"", Deps{&caseClock, &caseExec}};
    ASSERT_TRUE(s.AddPeer("p", "p.example", "100.64.0.2").has_value());
    State setup;
    setup.PubKey = "p";
    setup.ConnStatus = c.stored;
    setup.Relayed = c.storedRelayed;
    setup.RelayServerAddress = "rels://old.example:443";
    // Set up through the relayed report because it stores the flag and the address even when the
    // status stays Idle, where UpdatePeerState would ignore them.
    ASSERT_TRUE(s.UpdatePeerRelayedState(setup).has_value());
    ASSERT_TRUE(s.UpdateLatency("p", std::chrono::milliseconds(9)).has_value());
    ASSERT_TRUE(s.UpdatePeerSSHHostKey("p", {7}).has_value());
    auto l = std::make_shared<RecordingListener>();
    s.SetConnectionListener(l);
    // The subscription and the listener come after the setup, so the wakes and counts that the
    // setup itself causes aren't taken for results of the report.
    auto sub = s.SubscribeToPeerStateChanges(Context::Background(), "p");
    caseExec.RunUntilIdle();
    l->Take();

    State r;
    r.PubKey = "p";
    r.ConnStatus = c.reported;
    r.Relayed = c.reportedRelayed;
    // The setup left this time at its default, so reading the clock's value back later shows that
    // the report was taken.
    r.ConnStatusUpdate = caseClock.WallNow();
    r.LocalIceCandidateType = "host";
    r.RemoteIceCandidateEndpoint = "192.0.2.9:51820";
    r.RelayServerAddress = "rels://new.example:443";
    r.RosenpassEnabled = true;
    // The name and the latency differ from the stored ones on purpose: no connection report may
    // carry them over.
    r.FQDN = "ignored.example";
    r.Latency = std::chrono::seconds(1);
    Result<void> res;
    switch (c.op) {
      case Peer:
        res = s.UpdatePeerState(r);
        break;
      case ICE:
        res = s.UpdatePeerICEState(r);
        break;
      case Relayed:
        res = s.UpdatePeerRelayedState(r);
        break;
      case ICEDown:
        res = s.UpdatePeerICEStateToDisconnected(r);
        break;
      case RelayedDown:
        res = s.UpdatePeerRelayedStateToDisconnected(r);
        break;
    }
    ASSERT_TRUE(res.has_value());
    caseExec.RunUntilIdle();
    const std::vector<std::string> calls = l->Take();
    // One peer is listed, so an announcement reads "peers 1" whatever the status. The full record
    // is compared, so an unexpected call of another kind fails as well.
    EXPECT_EQ(calls, c.announce ? std::vector<std::string>{"peers 1"} : std::vector<std::string>{});
    EXPECT_EQ(sub->Events().Size(), c.wake ? 1u : 0u);

    const State got = *s.GetPeer("p");
    EXPECT_EQ(got.ConnStatus, c.fieldsTaken ? c.reported : c.stored);
    EXPECT_EQ(got.Relayed, c.fieldsTaken ? c.reportedRelayed : c.storedRelayed);
    // The relay reports leave the candidate fields alone, so after those they are still empty.
    const bool iceFields = c.fieldsTaken && (c.op == Peer || c.op == ICE || c.op == ICEDown);
    EXPECT_EQ(got.LocalIceCandidateType, iceFields ? "host" : "");
    EXPECT_EQ(got.RemoteIceCandidateEndpoint, iceFields ? "192.0.2.9:51820" : "");
    // Starts from the address given in the setup. Only a report that names the address replaces
    // it, an ICE report keeps it, and the relay's down report clears it.
    std::string relay = "rels://old.example:443";
    if (c.fieldsTaken && (c.op == Peer || c.op == Relayed)) relay = "rels://new.example:443";
    if (c.op == RelayedDown) relay = "";
    EXPECT_EQ(got.RelayServerAddress, relay);
    // Neither of the two down reports stores this flag, so it stays false even though the report
    // sets it to true.
    EXPECT_EQ(got.RosenpassEnabled, c.fieldsTaken && c.op != ICEDown && c.op != RelayedDown);
    EXPECT_EQ(got.ConnStatusUpdate, c.fieldsTaken ? caseClock.WallNow() : WallTime{});
    // Fields no report names keep their values.
    EXPECT_EQ(got.FQDN, "p.example");
    EXPECT_EQ(got.Latency, std::chrono::milliseconds(9));
    EXPECT_EQ(got.SSHHostKey, std::vector<uint8_t>{7});
    s.UnsubscribePeerStateChanges(sub);
  }
}

TEST_F(StatusTest, PeerListBatchAnnouncesOnceAndWakesEveryOnlinePeer) {
  ASSERT_TRUE(st.AddPeer("a", "", "100.64.0.1").has_value());
  ASSERT_TRUE(st.AddPeer("b", "", "100.64.0.2").has_value());
  auto subA = st.SubscribeToPeerStateChanges(Context::Background(), "a");
  auto subB = st.SubscribeToPeerStateChanges(Context::Background(), "b");
  // Three default entries with no key or address are enough, because the count uses only the
  // length of the list.
  std::vector<State> offline(3);
  st.ReplaceOfflinePeers(offline);
  EXPECT_TRUE(announced().empty());  // nothing until the batch ends
  st.FinishPeerListModifications();
  // The second call finds no change to the list, so there is one announcement and one wake per
  // peer instead of two.
  st.FinishPeerListModifications();
  // Two online peers and three offline ones.
  EXPECT_EQ(announced(), std::vector<std::string>{"5"});
  EXPECT_EQ(subA->Events().Size(), 1u);
  EXPECT_EQ(subB->Events().Size(), 1u);

  // Route changes announce at once, also for a route that is no prefix.
  ASSERT_TRUE(st.AddPeerStateRoute("a", "10.0.0.0/8", "res1").has_value());
  ASSERT_TRUE(st.AddPeerStateRoute("a", "not a prefix", "res2").has_value());
  ASSERT_TRUE(st.RemovePeerStateRoute("a", "10.0.0.0/8").has_value());
  // Two additions and one removal announce three times with the same count, and the text that is
  // no prefix counts like the others.
  EXPECT_EQ(announced(), (std::vector<std::string>{"5", "5", "5"}));
  // Still the one wake from the batch: route changes announce but don't wake.
  EXPECT_EQ(subA->Events().Size(), 1u);

  // Removing a peer is a batch too; its subscriptions stay filed.
  ASSERT_TRUE(st.RemovePeer("b").has_value());
  st.ReplaceOfflinePeers({});
  st.FinishPeerListModifications();
  // One online peer is left and the offline list is now empty, so 1 + 0.
  EXPECT_EQ(announced(), std::vector<std::string>{"1"});
  EXPECT_EQ(subA->Events().Size(), 2u);
  // The batch wakes the peers still listed, so the subscription for the removed "b" hears nothing
  // new.
  EXPECT_EQ(subB->Events().Size(), 1u);
}

TEST_F(StatusTest, RoutesAreSharedByCopiesAndFeedTheLookup) {
  ASSERT_TRUE(st.AddPeer("a", "", "100.64.0.1").has_value());
  // Taken before any route exists. It still shows the routes added and removed later, as a copied
  // State shares its route set with the stored one.
  const State before = *st.GetPeer("a");
  ASSERT_TRUE(st.AddPeerStateRoute("a", "10.0.0.0/8", "res1").has_value());
  ASSERT_TRUE(st.AddPeerStateRoute("a", "not a prefix", "res2").has_value());
  EXPECT_EQ(before.GetRoutes(), (RouteSet{"10.0.0.0/8", "not a prefix"}));
  EXPECT_EQ(st.CheckRoutes(A("10.2.3.4")).ID, "res1");
  ASSERT_TRUE(st.RemovePeerStateRoute("a", "10.0.0.0/8").has_value());
  EXPECT_EQ(before.GetRoutes(), RouteSet{"not a prefix"});
  EXPECT_EQ(st.CheckRoutes(A("10.2.3.4")).ID, "");

  // Routes this device serves: cleaning the set leaves the lookup alone
  // until the route is removed.
  st.AddLocalPeerStateRoute("192.168.10.0/24", "lan");
  // Kept in the visible set but never filed in the lookup, since it isn't a prefix.
  st.AddLocalPeerStateRoute("garbage", "x");
  EXPECT_EQ(st.GetLocalPeerState().Routes, (RouteSet{"192.168.10.0/24", "garbage"}));
  st.CleanLocalPeerStateRoutes();
  EXPECT_TRUE(st.GetLocalPeerState().Routes.empty());
  // The set is already empty here, yet the lookup still answers. Only the removal below ends that.
  EXPECT_EQ(st.CheckRoutes(A("192.168.10.5")).ID, "lan");
  st.RemoveLocalPeerStateRoute("192.168.10.0/24");
  EXPECT_EQ(st.CheckRoutes(A("192.168.10.5")).ID, "");
}

TEST_F(StatusTest, IsPeerAddrNeedsASyncedListAndSearchesOfflineEntries) {
  ASSERT_TRUE(st.AddPeer("on", "on.example", "100.64.0.5").has_value());
  ASSERT_TRUE(st.AddPeer("v6", "v6.example", "fd00::5").has_value());
  State off;
  off.PubKey = "off";
  // One field mixes prefixes, a bare address, a zoned address and an item that doesn't parse.
  // Spaces stand before and after some items, so a single entry covers the splitting, the trimming
  // and the skipping.
  off.IP = "100.64.0.9/32, 10.20.0.0/16,junk, 192.0.2.77 ,fe80::1%eth0";
  st.ReplaceOfflinePeers({off});
  EXPECT_EQ(st.PeerByIP("100.64.0.5"), "on.example");
  EXPECT_EQ(st.PeerByIP("100.64.0.9"), std::nullopt);  // offline peers are not searched

  struct Case {
    std::string addr;
    bool isPeer;
  };
  const std::vector<Case> cases = {
      {"100.64.0.5", true},         // online, exact text
      {"::ffff:100.64.0.5", false},  // the mapped form reads differently
      {"fd00::5", true},
      {"100.64.0.9", true},  // offline /32
      {"10.20.3.4", true},   // offline prefix after ", "
      {"10.21.0.1", false},
      {"192.0.2.77", true},  // a bare address, white space trimmed
      {"fe80::1%eth0", true},
      {"fe80::1", false},  // the zone counts
      {"198.51.100.1", false},
  };
  // Before the sync even true peers must read as unknown, so the whole table is run once with both
  // answers expected false.
  for (const Case& c : cases) {
    EXPECT_EQ(st.IsPeerAddr(A(c.addr)).IsPeer, false) << c.addr << " before sync";
    EXPECT_EQ(st.IsPeerAddr(A(c.addr)).Known, false) << c.addr << " before sync";
  }
  st.MarkPeersSynced();
  for (const Case& c : cases) {
    const PeerAddrAnswer a = st.IsPeerAddr(A(c.addr));
    EXPECT_EQ(a.IsPeer, c.isPeer) << c.addr;
    EXPECT_TRUE(a.Known) << c.addr;
  }
  // Clearing the mark makes the answer unknown again, although the peer is still listed.
  st.ClearPeersSynced();
  EXPECT_FALSE(st.IsPeerAddr(A("100.64.0.5")).Known);
}

TEST_F(StatusTest, ConflictsAndForwardingErrorReportChanges) {
  const Conflict gw{"gateway", *Prefix::Parse("100.64.0.1/32"), "eth0", *Prefix::Parse("100.64.0.0/10")};
  const Conflict route{"route", *Prefix::Parse("100.64.0.0/16"), "", *Prefix::Parse("100.64.0.0/10")};
  // Differs from gw in the interface alone, to show that this field takes part in the comparison.
  Conflict gwOtherIf = gw;
  gwOtherIf.Interface = "wlan0";
  struct Step {
    std::vector<Conflict> set;
    bool changed;
  };
  const std::vector<Step> steps = {
      {{}, false},  // empty onto the empty start
      {{gw, route}, true},
      {{gw, route}, false},
      {{route, gw}, true},  // order counts
      {{route, gwOtherIf}, true},  // every field counts
      {{route}, true},
      {{}, true},
  };
  // Each step is compared with what the step before it left, so the order of the table matters.
  // The list is read back after unchanged steps too, where it must equal the one passed in.
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(st.SetNetworkConflicts(steps[i].set), steps[i].changed) << "step " << i;
    EXPECT_EQ(st.NetworkConflicts(), steps[i].set) << "step " << i;
  }

  // The error starts out empty, so setting it to empty is no change. At the end of the test the
  // same call clears a stored text and does report one.
  EXPECT_FALSE(st.SetForwardingError(""));
  EXPECT_TRUE(st.SetForwardingError("enable forwarding: permission denied"));
  EXPECT_FALSE(st.SetForwardingError("enable forwarding: permission denied"));
  EXPECT_EQ(st.ForwardingError(), "enable forwarding: permission denied");
  EXPECT_TRUE(st.SetForwardingError(""));
}

TEST(ConnStatus, NamesItsValues) {
  EXPECT_EQ(String(ConnStatus::Idle), "Idle");
  EXPECT_EQ(String(ConnStatus::Connecting), "Connecting");
  EXPECT_EQ(String(ConnStatus::Connected), "Connected");
  // A value outside the enum must get a name rather than fail, so it takes the path after the
  // switch.
  EXPECT_EQ(String(static_cast<ConnStatus>(5)), "Unknown");
}

}  // namespace
}  // namespace vl::peerstatus
