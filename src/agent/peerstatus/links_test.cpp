/*
 * Checks what the store records about the agent's surroundings: the control and rendezvous links,
 * relays, resolved domains, the tunnel interface and the full snapshot. Each test drives one
 * Status through its setters and reads the outcome back through getters, events or route lookups.
 * Fakes take the place of the relay manager, the port-forward rules and the tunnel interface.
 * Steps within a test build on each other, while the fixture gives every test a new store.
 */
#include <gtest/gtest.h>

#include "agent/peerstatus/peerstatus.h"
#include "agent.pb.h"
#include "agent/peerstatus/testing/fakes.h"

namespace vl::peerstatus {
namespace {

using Ev = pb::AgentEvent;
using Attrs = std::map<std::string, std::string>;

constexpr std::string_view kLost = "Lost the connection to Veltrana. Other devices stay unreachable until it returns.";

// Both helpers unwrap the parse result directly, so give them only literals that parse.
Prefix P(std::string_view s) { return *Prefix::Parse(s); }
IPAddr A(std::string_view s) { return *IPAddr::Parse(s); }

class LinksTest : public ::testing::Test {
 protected:
  // The events published since the last call.
  std::vector<Event> newEvents() {
    std::vector<Event> all = st.GetEventHistory();
    // seen_ is an offset into the history, which holds 50 events. The slice is right only while a
    // test publishes no more than that in total, since beyond it the oldest events drop out and
    // the offsets shift.
    std::vector<Event> out(all.begin() + static_cast<ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return out;
  }

  FakeClock clock;
  ManualExecutor exec;
  Status st{"https://ctl.example:443", Deps{&clock, &exec}};
  size_t seen_ = 0;
};

TEST_F(LinksTest, LinkMarksPublishOnChangesAndKeepTheLastError) {
  // The area is not listed because the loop expects AREA_NETWORK for every link event.
  struct Want {
    std::string details;
    Ev::Level level;
    std::string notice;
    Attrs attrs;
  };
  struct Step {
    std::string name;
    std::function<void()> mark;
    std::vector<Want> events;
  };
  const vl::Error streamEnded("stream ended");
  // The service clients reach the store through their notifier interfaces.
  controllink::ConnStateNotifier& control = st;
  rendezvouslink::ConnStateNotifier& rendezvous = st;
  // The steps share one store and run in this order, each starting from the state the previous one
  // left. An empty event list means the mark did not change whether the link is up.
  const std::vector<Step> steps = {
      {"control up", [&] { control.MarkManagementConnected(); }, {{"Service connected", Ev::LEVEL_INFO, "", {}}}},
      {"control up again", [&] { st.MarkManagementConnected(); }, {}},
      {"control down with an error",
       [&] { st.MarkManagementDisconnected(streamEnded); },
       {{"Service disconnected", Ev::LEVEL_WARNING, std::string(kLost), {{"reason", "stream ended"}}}}},
      {"control down again", [&] { st.MarkManagementDisconnected(vl::Error("dial failed")); }, {}},
      {"rendezvous down while down", [&] { st.MarkSignalDisconnected(std::nullopt); }, {}},
      {"rendezvous up", [&] { rendezvous.MarkSignalConnected(); }, {{"Discovery connected", Ev::LEVEL_INFO, "", {}}}},
      {"rendezvous down without an error",
       [&] { st.MarkSignalDisconnected(std::nullopt); },
       {{"Discovery disconnected", Ev::LEVEL_WARNING, std::string(kLost), {}}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.mark();
    const std::vector<Event> got = newEvents();
    // The loop below indexes both vectors with the same i, so a difference in size has to end the
    // test here.
    ASSERT_EQ(got.size(), s.events.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i]->details(), s.events[i].details);
      EXPECT_EQ(got[i]->level(), s.events[i].level);
      EXPECT_EQ(got[i]->area(), Ev::AREA_NETWORK);
      EXPECT_EQ(got[i]->notice(), s.events[i].notice);
      // A protobuf map has no defined iteration order; copying it into a std::map makes the
      // comparison independent of it.
      EXPECT_EQ(Attrs(got[i]->attributes().begin(), got[i]->attributes().end()), s.events[i].attrs);
    }
  }
  const ManagementState m = st.GetManagementState();
  EXPECT_EQ(m.URL, "https://ctl.example:443");
  EXPECT_FALSE(m.Connected);
  ASSERT_TRUE(m.Error);
  // "dial failed" came with the second disconnect in a row, which published nothing. A repeated
  // mark is silent but still replaces the stored error, so "stream ended" is gone.
  EXPECT_EQ(m.Error->Message(), "dial failed");
  // The constructor takes only the control URL; the rendezvous address arrives through this call,
  // which leaves the link's down state as it was.
  st.UpdateSignalAddress("https://rdv.example:443");
  const SignalState s = st.GetSignalState();
  EXPECT_EQ(s.URL, "https://rdv.example:443");
  EXPECT_FALSE(s.Connected);
  // The last rendezvous disconnect carried no error, so there is none to report although the link
  // is down.
  EXPECT_FALSE(s.Error);
}

TEST_F(LinksTest, LoginIsRequiredOnlyForARefusalOfTheDownLink) {
  const auto rpc = [](RpcCode code) { return vl::Error::Rpc(RpcStatus{code, "refused", ""}); };
  struct Case {
    std::string name;
    std::optional<vl::Error> err;
    bool want;
  };
  // In the wrapped case the status code has to be found beneath the added "login" context. The
  // plain error has no code at all, so it cannot count as a refusal.
  const std::vector<Case> cases = {
      {"permission denied", rpc(RpcCode::PermissionDenied), true},
      {"invalid argument, wrapped", Wrap("login", rpc(RpcCode::InvalidArgument)), true},
      {"unavailable", rpc(RpcCode::Unavailable), false},
      {"an error without a status", vl::Error("connection refused"), false},
      {"no error", std::nullopt, false},
  };
  // A new store is down too, but without an error: being down is not enough to ask for a login.
  EXPECT_FALSE(st.IsLoginRequired());
  for (const Case& c : cases) {
    // The link stays down through the whole loop, so each mark only replaces the error and the
    // answer must follow the newest one: true after the wrapped InvalidArgument, false again after
    // Unavailable.
    st.MarkManagementDisconnected(c.err);
    EXPECT_EQ(st.IsLoginRequired(), c.want) << c.name;
  }
  st.MarkManagementDisconnected(rpc(RpcCode::PermissionDenied));
  st.MarkManagementConnected();  // clears the error
  EXPECT_FALSE(st.IsLoginRequired());
  // The refusal stored before the reconnect must not come back when the link drops again without
  // an error.
  st.MarkManagementDisconnected(std::nullopt);
  EXPECT_FALSE(st.IsLoginRequired());
}

TEST_F(LinksTest, RelayStatesAddTheHomeRelayOrEveryServersFailure) {
  const std::vector<ProbeResult> probes = {
      {"stun:stun.example:3478", std::nullopt, "203.0.113.5:40000"},
      {"turn:turn.example:3478?transport=udp", vl::Error("timeout"), ""},
  };
  // No relay view is set yet, so the result is just the two probes.
  st.UpdateRelayStates(probes);
  EXPECT_EQ(st.GetRelayStates().size(), 2u);

  auto relays = std::make_shared<testing::FakeRelayView>();
  // Two servers and no home relay: each server adds a failed entry after the probes, 2 + 2 = 4, in
  // the order configured.
  relays->SetServers({"rels://r1.example:443", "rels://r2.example:443"});
  st.SetRelayMgr(relays);
  std::vector<ProbeResult> got = st.GetRelayStates();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].URI, "stun:stun.example:3478");
  EXPECT_EQ(got[2].URI, "rels://r1.example:443");
  EXPECT_EQ(got[3].URI, "rels://r2.example:443");
  ASSERT_TRUE(got[3].Err);
  EXPECT_EQ(got[3].Err->Message(), "relay connection is not established");
  EXPECT_EQ(got[3].Addr, "");

  // The store shares this view with the test, so the new home shows without another SetRelayMgr.
  // It replaces the per-server failures with one good entry: 2 + 1 = 3.
  relays->SetHome("rels://r2.example:443");
  got = st.GetRelayStates();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].URI, "rels://r2.example:443");
  EXPECT_FALSE(got[2].Err);
  EXPECT_EQ(st.GetRelayStates().size(), 3u);  // the stored probes are not extended

  // The two sources are cleared separately: the null view removes the relay entries, the empty
  // list removes the probes.
  st.SetRelayMgr(nullptr);
  st.UpdateRelayStates({});
  EXPECT_TRUE(st.GetRelayStates().empty());
}

TEST_F(LinksTest, ResolvedDomainsReplaceEntriesAndDeleteByParent) {
  const auto D = [](std::string_view s) { return netmap::Domain::FromPunycode(s); };
  // The arguments are the routed parent domain, then the name resolved under it. other.net serves
  // as its own parent.
  st.UpdateResolvedDomainsStates(D("example.com"), D("a.example.com"), {P("192.0.2.1/32"), P("192.0.2.2/32")}, "r1");
  st.UpdateResolvedDomainsStates(D("example.com"), D("b.example.com"), {P("192.0.2.3/32")}, "r1");
  st.UpdateResolvedDomainsStates(D("other.net"), D("other.net"), {P("2001:db8::7/128")}, "r2");

  // Replacing a domain's entry keeps the old addresses in the lookup.
  st.UpdateResolvedDomainsStates(D("example.com"), D("a.example.com"), {P("192.0.2.9/32")}, "r1");
  auto states = st.GetResolvedDomainsStates();
  ASSERT_EQ(states.size(), 3u);
  // `states` is a copy, so operator[] on an absent domain would add an entry here and not in the
  // store.
  EXPECT_EQ(states[D("a.example.com")].Prefixes, std::vector<Prefix>{P("192.0.2.9/32")});
  EXPECT_EQ(states[D("a.example.com")].ParentDomain, D("example.com"));
  EXPECT_EQ(st.CheckRoutes(A("192.0.2.1")).ID, "r1");

  st.DeleteResolvedDomainsStates(D("example.com"));
  states = st.GetResolvedDomainsStates();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(states.contains(D("other.net")));
  EXPECT_EQ(st.CheckRoutes(A("192.0.2.9")).ID, "");
  EXPECT_EQ(st.CheckRoutes(A("192.0.2.3")).ID, "");
  EXPECT_EQ(st.CheckRoutes(A("192.0.2.1")).ID, "r1");  // only the entries found are removed
  EXPECT_EQ(st.CheckRoutes(A("2001:db8::7")).ID, "r2");

  st.AddResolvedIPLookupEntry(P("198.51.100.4/32"), "r3");
  EXPECT_EQ(st.CheckRoutes(A("198.51.100.4")).ID, "r3");
  // Removal takes the route as text. Text that is no prefix is ignored without any report, as the
  // call returns nothing.
  st.RemoveResolvedIPLookupEntry("not a prefix");
  st.RemoveResolvedIPLookupEntry("198.51.100.4/32");
  EXPECT_EQ(st.CheckRoutes(A("198.51.100.4")).ID, "");
}

TEST_F(LinksTest, PeersStatusNeedsTheTunnelInterface) {
  EXPECT_EQ(st.PeersStatus().error().Message(), "no WireGuard interface yet, peer statistics unavailable");
  WGFullStats stats;
  stats.DeviceName = "vt0";
  stats.ListenPort = 51820;
  st.SetWgIface(std::make_shared<testing::FakeWGIfaceStatus>(stats));
  Result<WGFullStats> got = st.PeersStatus();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->DeviceName, "vt0");
  // The interface's own failure must reach the caller and not turn into ErrNoWGInterface, which is
  // for a store without an interface.
  const vl::Error broken("uapi get: broken pipe");
  st.SetWgIface(std::make_shared<testing::FakeWGIfaceStatus>(Fail(broken)));
  EXPECT_TRUE(st.PeersStatus().error().SameAs(broken));
  st.SetWgIface(nullptr);
  EXPECT_TRUE(st.PeersStatus().error().SameAs(ErrNoWGInterface));
}

TEST_F(LinksTest, FullStatusOfAFreshAndOfAFilledStore) {
  FullStatus fresh = st.GetFullStatus();
  EXPECT_TRUE(fresh.Peers.empty());
  // The constructor argument is the one value a fresh snapshot holds; everything else checked here
  // is empty, zero or false.
  EXPECT_EQ(fresh.ManagementState.URL, "https://ctl.example:443");
  EXPECT_FALSE(fresh.ManagementState.Connected);
  EXPECT_FALSE(fresh.SignalState.Connected);
  EXPECT_EQ(fresh.LocalPeerState.IP, "");
  EXPECT_TRUE(fresh.LocalPeerState.Routes.empty());
  EXPECT_TRUE(fresh.Relays.empty());
  EXPECT_TRUE(fresh.NSGroupStates.empty());
  EXPECT_TRUE(fresh.NetworkConflicts.empty());
  EXPECT_EQ(fresh.NumOfForwardingRules, 0u);
  EXPECT_FALSE(fresh.LazyConnectionEnabled);
  EXPECT_FALSE(fresh.RosenpassState.Enabled);

  // Online peers may come out in any order, so the test pins only index 2: two online peers, then
  // the offline one.
  ASSERT_TRUE(st.AddPeer("b", "b.example", "100.64.0.2").has_value());
  ASSERT_TRUE(st.AddPeer("a", "a.example", "100.64.0.1").has_value());
  State off;
  off.PubKey = "z";
  off.IP = "100.64.0.9/32";
  st.ReplaceOfflinePeers({off});
  st.UpdateLocalPeerState(LocalPeerState{"100.64.0.3", "me", false, "me.example", {"10.0.0.0/8"}});
  st.UpdateRosenpass(true, true);
  st.UpdateLazyConnection(true);
  st.UpdateDNSStates({NSGroupState{"g1", {"192.0.2.53:53"}, {"corp.example"}, true, std::nullopt}});
  // Two default rules are enough, because the snapshot carries only their number.
  st.SetIngressGwMgr(std::make_shared<testing::FakePortForwardRules>(std::vector<ForwardRule>(2)));
  (void)st.SetForwardingError("no forwarding");
  st.MarkManagementConnected();

  FullStatus full = st.GetFullStatus();
  ASSERT_EQ(full.Peers.size(), 3u);
  EXPECT_EQ(full.Peers[2].PubKey, "z");  // offline peers last
  EXPECT_EQ(full.LocalPeerState.Routes, RouteSet{"10.0.0.0/8"});
  EXPECT_TRUE(full.RosenpassState.Enabled && full.RosenpassState.Permissive);
  EXPECT_TRUE(full.LazyConnectionEnabled);
  ASSERT_EQ(full.NSGroupStates.size(), 1u);
  EXPECT_EQ(full.NSGroupStates[0].Domains, std::vector<std::string>{"corp.example"});
  EXPECT_EQ(full.NumOfForwardingRules, 2u);
  EXPECT_EQ(full.ForwardingError, "no forwarding");
  EXPECT_TRUE(full.ManagementState.Connected);
}

}  // namespace
}  // namespace vl::peerstatus
