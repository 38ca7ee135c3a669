/*
 * Exercises scoring, peer selection and the counting of shared prefixes. Fixture gives a Watcher a
 * ManualExecutor, so posted work waits for RunUntilIdle and finishes before the next check. Peer
 * states go into a real peerstatus::Status, which wakes the watcher, and the outcome is read from
 * the fake Handler's log and the recorder's event history. The PrefixHandler test leaves the
 * watcher out and looks at what two handlers with common counters let through.
 */
#include "agent/routing/watcher/watcher.h"

#include <gtest/gtest.h>

#include "agent.pb.h"

namespace vl::routing::watcher {
namespace {

using peerstatus::ConnStatus;
using namespace std::chrono_literals;

TEST(RouteScoreTest, Table) {
  struct Case {
    int metric;
    ConnStatus status;
    bool relayed;
    Duration latency;
    double want;
  };
  // At metric 9999 the metric part is 0, so a direct, connected peer at 20 ms gets 100000 + 1 +
  // 0.98. One nanosecond over a second is counted as 999 ms and leaves 0.001, while exactly 1 s
  // leaves 0. Metric 12000 checks that the metric part does not go negative.
  for (const auto& c : std::vector<Case>{
           {9999, ConnStatus::Connected, false, 20ms, 100001.98},
           {9999, ConnStatus::Connected, false, 15ms, 100001.985},
           {9999, ConnStatus::Connected, false, 5ms, 100001.995},
           {9999, ConnStatus::Connected, true, 5ms, 100000.995},
           {9999, ConnStatus::Connected, false, 900ms, 100001.1},
           {9999, ConnStatus::Idle, false, 0ms, 1.001},
           {9999, ConnStatus::Idle, true, 1000000001ns, 0.001},
           {12000, ConnStatus::Idle, true, 1s, 0},
           {0, ConnStatus::Idle, true, 1s, 99990},
       }) {
    netmap::Route r;
    r.Metric = c.metric;
    EXPECT_NEAR(RouteScore(r, {c.status, c.relayed, c.latency}), c.want, 1e-9) << c.metric << " " << c.latency.count();
  }
}

// Records what the watcher hands to the group's peers.
class Handler final : public RouteHandler {
 public:
  Result<void> AddAllowedIPs(const std::string& peer) override {
    log.push_back("+" + peer);
    return {};
  }
  Result<void> AddRoute(const Context&) override { return {}; }
  // The interface passes no peer here, so the log entry before this one tells who was let go.
  Result<void> RemoveAllowedIPs() override {
    log.push_back("-");
    return {};
  }
  Result<void> RemoveRoute() override { return {}; }
  std::string String() const override { return "0.0.0.0/0"; }
  std::vector<std::string> log;
};

// The default metric adds nothing to the score, which leaves connection and latency to decide. The
// /0 network makes the group count as an exit node; without it the watcher would publish no
// events.
std::shared_ptr<netmap::Route> route(const std::string& id, const std::string& peer, int metric = 9999) {
  auto r = std::make_shared<netmap::Route>();
  r->ID = id;
  r->NetID = "exit";
  r->Peer = peer;
  r->Metric = metric;
  r->Network = *Prefix::Parse("0.0.0.0/0");
  r->NetworkType = netmap::NetworkType::IPv4;
  return r;
}

// An exit-node group served by p1 and p2; the watcher's strand runs on the
// test's thread.
struct Fixture {
  // Listed up front so that the recorder has a status for them. p4 and p5 are absent, which the
  // late-listing test relies on.
  Fixture() {
    for (const char* p : {"p1", "p2", "p3"}) (void)recorder.AddPeer(p, std::string(p) + ".example", "");
  }
  void state(const std::string& peer, ConnStatus s, Duration latency = 0ms, bool relayed = false) {
    (void)recorder.UpdateLatency(peer, latency);
    // The latency is already stored at this point, and selection waits for RunUntilIdle, so it
    // sees both values together.
    peerstatus::State st;
    st.PubKey = peer;
    st.ConnStatus = s;
    st.Relayed = relayed;
    (void)recorder.UpdatePeerICEState(st);
    ex.RunUntilIdle();
  }
  void update(uint64_t serial, std::vector<std::shared_ptr<netmap::Route>> routes) {
    w.SendUpdate({serial, std::move(routes)});
    ex.RunUntilIdle();
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : recorder.GetEventHistory()) out.push_back(e->details());
    return out;
  }
  ManualExecutor ex;
  peerstatus::Status recorder{"https://control.example"};
  std::shared_ptr<Handler> handler = std::make_shared<Handler>();
  // Declared last and so destroyed first, while the executor and the recorder it uses still exist.
  Watcher w{Context::Background(), &recorder, handler, &ex};
};

TEST(WatcherTest, PicksMovesAndLosesTheExitPeer) {
  Fixture f;
  f.state("p1", ConnStatus::Connected, 20ms);
  f.state("p2", ConnStatus::Connecting, 15ms);
  f.state("p3", ConnStatus::Connecting);
  f.update(1, {route("r1", "p1"), route("r2", "p2")});
  // p2 is still connecting, so r1 is the only candidate.
  EXPECT_EQ(f.handler->log, (std::vector<std::string>{"+p1"}));

  // 15 ms against 20 ms is under the 10 ms gain: p1 stays.
  f.state("p2", ConnStatus::Connected, 15ms);
  // p2 scores 100001.985, short of p1's 100001.98 plus the 0.01 margin.
  EXPECT_EQ(f.handler->log, (std::vector<std::string>{"+p1"}));

  // At 5 ms p2 wins the next selection; a stale update changes nothing.
  (void)f.recorder.UpdateLatency("p2", 5ms);
  // Adding r3 changes the route set, which makes onUpdate select again; p3 is connecting and
  // cannot win. p2 now has 100001.995, past the 100001.99 it needs.
  f.update(2, {route("r1", "p1"), route("r2", "p2"), route("r3", "p3")});
  EXPECT_EQ(f.handler->log, (std::vector<std::string>{"+p1", "-", "+p2"}));
  // If serial 1 were taken after 2, r2 would vanish and the route would move back to p1, adding to
  // the log.
  f.update(1, {route("r1", "p1")});
  EXPECT_EQ(f.handler->log.size(), 3u);

  // Nobody reachable: released as lost.
  f.state("p1", ConnStatus::Connecting);
  f.state("p2", ConnStatus::Connecting);
  // Losing p1 changed nothing, as p2 was active. Losing p2 as well leaves no candidate, so a
  // release follows with no new assignment.
  EXPECT_EQ(f.handler->log, (std::vector<std::string>{"+p1", "-", "+p2", "-"}));
  EXPECT_EQ(f.events(), (std::vector<std::string>{
                            "Exit route in use",
                            "Exit route in use",
                            "Exit route moved to another peer in the HA group",
                            "Exit route in use",
                            "Exit route in use",
                            "Exit route lost: the exit peer cannot be reached",
                        }));

  // Back, then withdrawn by Stop.
  f.state("p1", ConnStatus::Connected, 20ms);
  EXPECT_EQ(f.handler->log.back(), "+p1");
  // Stop releases on the calling thread, so the executor need not run before the checks.
  f.w.Stop();
  EXPECT_EQ(f.handler->log.back(), "-");
  EXPECT_EQ(f.events().back(), "Exit route withdrawn");
}

// A map names the routing peers before they are listed in the status: once
// listed (idle, as under on-demand, with no state change to follow) they are
// selected, so traffic for the network reaches a peer and wakes it.
TEST(WatcherTest, SelectsPeersListedAfterTheRouteUpdate) {
  Fixture f;
  f.update(1, {route("r4", "p4", 100), route("r5", "p5")});
  // Neither peer has a status yet, so fromRecorder returns an empty map and nothing is picked.
  EXPECT_TRUE(f.handler->log.empty());
  // The watcher subscribed to p5 during the update, before the recorder listed it, so being listed
  // is what wakes it.
  ASSERT_TRUE(f.recorder.AddPeer("p5", "p5.example", "").has_value());
  f.ex.RunUntilIdle();
  EXPECT_EQ(f.handler->log, (std::vector<std::string>{"+p5"}));
  ASSERT_TRUE(f.recorder.AddPeer("p4", "p4.example", "").has_value());
  f.ex.RunUntilIdle();
  // Both peers are idle, so the metric decides: 100 is worth 98990 points to r4, while r5's
  // default of 9999 is worth none.
  EXPECT_EQ(f.handler->log, (std::vector<std::string>{"+p5", "-", "+p4"}));
}

// Two groups of different networks share a prefix: the second peer gets no
// allowed address, and the prefix stays with the first until both let go.
TEST(PrefixHandlerTest, SharedPrefixHasNoFailover) {
  // Declared before the counters, whose callbacks refer to it.
  std::vector<std::string> wg;
  auto routes = std::make_shared<RouteCounter>(
      [](const Prefix&, const hostnet::refcount::NoValue&) -> Result<hostnet::refcount::NoValue> { return {}; },
      [](const Prefix&, const hostnet::refcount::NoValue&) -> Result<void> { return {}; });
  auto allowed = std::make_shared<AllowedIPsCounter>(
      [&](const Prefix& p, const std::string& peer) -> Result<std::string> {
        wg.push_back("+" + peer + " " + p.String());
        // The returned key becomes the entry's output, which the counter hands to the remove
        // callback later.
        return peer;
      },
      [&](const Prefix& p, const std::string& peer) -> Result<void> {
        wg.push_back("-" + peer + " " + p.String());
        return {};
      });
  netmap::Route a, b;
  a.Network = b.Network = *Prefix::Parse("10.1.0.0/16");
  a.NetID = "a";
  b.NetID = "b";
  auto ha = std::make_shared<PrefixHandler>(a, routes, allowed);
  auto hb = std::make_shared<PrefixHandler>(b, routes, allowed);
  ASSERT_TRUE(ha->AddRoute(Context::Background()));
  ASSERT_TRUE(hb->AddRoute(Context::Background()));
  EXPECT_EQ(routes->Get(a.Network)->Count, 2);
  ASSERT_TRUE(ha->AddAllowedIPs("p1"));
  ASSERT_TRUE(hb->AddAllowedIPs("p2"));
  // p1's own handler lets go first, yet nothing is removed while hb still holds a reference.
  ASSERT_TRUE(ha->RemoveAllowedIPs());
  EXPECT_EQ(wg, (std::vector<std::string>{"+p1 10.1.0.0/16"}));
  // hb asked for p2, but the entry's output is p1, so p1 is the key that gets removed.
  ASSERT_TRUE(hb->RemoveAllowedIPs());
  EXPECT_EQ(wg, (std::vector<std::string>{"+p1 10.1.0.0/16", "-p1 10.1.0.0/16"}));
}

}  // namespace
}  // namespace vl::routing::watcher
