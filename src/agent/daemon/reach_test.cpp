// The route choice and port operations against a scripted engine whose route
// manager is the real one over an in-memory route table.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "agent.pb.h"
#include "agent/daemon/server.h"
#include "agent/daemon/testing/fake_connect.h"
#include "agent/peerstatus/peerstatus.h"
#include "agent/routing/routing.h"

namespace vl::daemon {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngineWorld;
using testing::Script;

// A tunnel with fixed answers. The allowed-address calls succeed without recording anything, so
// these tests can judge the route choice but not what reaches the tunnel.
class Tunnel final : public routing::TunnelIface {
 public:
  IPAddr IP() const override { return *IPAddr::Parse("100.64.0.1"); }
  Prefix Network() const override { return *Prefix::Parse("100.64.0.0/16"); }
  std::string Name() const override { return "vl0"; }
  Result<void> AddAllowedIP(const std::string&, const Prefix&) override { return {}; }
  Result<void> RemoveAllowedIP(const std::string&, const Prefix&) override { return {}; }
  routing::routetable::Interface ToInterface() override { return {2, 1280, "vl0", {}, 0}; }
};

class FixedRules final : public peerstatus::PortForwardRules {
 public:
  std::vector<peerstatus::ForwardRule> Rules() const override {
    peerstatus::ForwardRule range{"tcp", {true, {8000, 8010}}, *IPAddr::Parse("100.64.0.11"), {true, {9000, 9010}}};
    peerstatus::ForwardRule single{"udp", {false, {53}}, *IPAddr::Parse("100.64.0.99"), {false, {5353}}};
    return {range, single};
  }
};

// Builds a route through peer p1. The network text has to parse, since the result is dereferenced
// without a check.
netmap::Route route(const std::string& id, const std::string& net, const std::string& netID) {
  netmap::Route r;
  r.ID = id;
  r.NetID = netID;
  r.Network = *Prefix::Parse(net);
  r.NetworkType = netmap::NetworkType::IPv4;
  r.Peer = "p1";
  return r;
}

class ReachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vl-daemon-reach-XXXXXX").string();
    // mkdtemp overwrites the trailing X characters in place, which is why the template is a named,
    // writable string.
    dir_ = mkdtemp(tmpl.data());
    (void)recorder_.AddPeer("p1", "p1.example", "100.64.0.11");
    routing::ManagerSettings s;
    s.PublicKey = "me";
    s.Tunnel = std::make_shared<Tunnel>();
    s.Table = std::make_shared<routing::routetable::Table>(std::make_shared<netlink::FakeRoutes>(),
                                                           std::make_shared<netlink::FakeLinks>());
    s.Recorder = &recorder_;
    s.DisableClientRoutes = true;  // no system routes: only the choice is looked at
    s.StrandExecutor = &ex_;
    routes_ = std::make_shared<routing::Manager>(Context::Background(), std::move(s));
    ASSERT_TRUE(routes_->Init());
    routes_->UpdateRoutes(1,
                          routes_->ClassifyRoutes({route("a", "10.0.0.0/8", "office"),
                                                   route("b", "192.168.1.0/24", "lab"), route("c", "9.0.0.0/24", "office")}),
                          false);
    // Runs whatever the manager has queued on the manual executor, so the three routes are in
    // place before a test asks for them.
    ex_.RunUntilIdle();
    world_.routes = routes_;
    world_.selectRoutes = [routes = routes_](netmap::SelectionChange c, std::function<void(Result<void>)> done) {
      routes->ApplySelection(std::move(c), std::move(done));
    };
    ServerDeps d;
    d.rootCtx = WithConnectionState(Context::Background(), state_);
    d.statusRecorder = &recorder_;
    d.settings = NewProfilesSettingsStore(dir_);
    d.newConnectClient = testing::FakeFactory(world_);
    d.self = ServiceSelf::Current();
    d.timings.startWait = 5s;
    d.timings.startPoll = 20ms;
    server_ = std::make_unique<Server>(std::move(d));
  }
  void TearDown() override {
    // The server goes first: its destructor waits for runs and offloaded steps, and these may
    // still use the route manager and the files in dir_.
    server_.reset();
    routes_->Stop(nullptr);
    std::filesystem::remove_all(dir_);
  }
  // Boot loads the settings, without which a Start is refused, and leaves a silent attempt
  // running. Stop then brings the state back to Idle, because a Start is also refused while the
  // state is Connecting or Connected. Only the second attempt follows the Ready script.
  void Connect() {
    world_.script = Script::Silent;
    ASSERT_TRUE(server_->Boot());
    ASSERT_TRUE(server_->DoStop(Context::Background(), {}));
    world_.script = Script::Ready;
    ASSERT_TRUE(server_->DoStart(Context::Background(), {}, {}));
  }
  // EditReach, run to its end on the route manager's strand.
  Result<void> edit(const pb::EditReachRequest& req, bool add) {
    // Stays empty if the callback has not run once the executor is idle. That gets an error of its
    // own, so it cannot pass for success.
    std::optional<Result<void>> out;
    server_->EditReach(req, add, [&out](Result<void> r) { out.emplace(std::move(r)); });
    ex_.RunUntilIdle();
    if (!out) return Fail("no outcome");
    return *out;
  }
  std::string listed() {
    auto r = server_->DoListReach();
    if (!r) return r.error().Message();
    std::string out;
    for (const auto& n : r->published_networks()) out += n.id() + " " + n.prefix() + (n.in_use() ? " on; " : " off; ");
    return out;
  }

  std::string dir_;
  std::shared_ptr<ConnectionState> state_ = std::make_shared<ConnectionState>();
  // The route manager and the server keep raw pointers to the recorder, and the manager one to
  // ex_. Both are declared ahead of those users so that they are destroyed after them.
  peerstatus::Status recorder_{"https://control.example"};
  FakeEngineWorld world_;
  ManualExecutor ex_;
  std::shared_ptr<routing::Manager> routes_;
  std::unique_ptr<Server> server_;
};

// No Boot and no Start, so there is no client to take an engine from. Listing ports still
// succeeds, with an empty list, because it needs no engine.
TEST_F(ReachTest, NotConnectedWithoutAnEngine) {
  EXPECT_EQ(listed(), "not connected");
  EXPECT_EQ(server_->DoEditReach({}, true).error().Message(), "not connected");
  EXPECT_EQ(edit({}, false).error().Message(), "not connected");
  EXPECT_TRUE(server_->DoListPorts()->forwards().empty());
}

TEST_F(ReachTest, ListSelectAndDeselect) {
  Connect();
  // Shorter prefixes first, then the address as text.
  EXPECT_EQ(listed(), "office 10.0.0.0/8 on; lab 192.168.1.0/24 on; office 9.0.0.0/24 on; ");

  // The call returns while the change waits its turn on the route manager's
  // strand; the outcome and the event come when it is applied.
  pb::EditReachRequest req;
  req.add_target_ids("lab");
  std::optional<Result<void>> pending;
  const size_t eventsBefore = recorder_.GetEventHistory().size();
  server_->EditReach(req, false, [&pending](Result<void> r) { pending.emplace(std::move(r)); });
  EXPECT_FALSE(pending);
  EXPECT_EQ(listed(), "office 10.0.0.0/8 on; lab 192.168.1.0/24 on; office 9.0.0.0/24 on; ");
  EXPECT_EQ(recorder_.GetEventHistory().size(), eventsBefore);
  ex_.RunUntilIdle();
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ(listed(), "office 10.0.0.0/8 on; lab 192.168.1.0/24 off; office 9.0.0.0/24 on; ");
  EXPECT_EQ(recorder_.GetEventHistory().size(), eventsBefore + 1);

  // A request that is half wrong: the unknown name is reported as an error, yet lab, turned off
  // above, is on again afterwards.
  pb::EditReachRequest bad;
  bad.add_target_ids("nowhere");
  bad.add_target_ids("lab");
  bad.set_keep_current(true);
  auto r = edit(bad, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "select routes: 1 step failed:\n\t* unknown route 'nowhere'");
  EXPECT_EQ(listed(), "office 10.0.0.0/8 on; lab 192.168.1.0/24 on; office 9.0.0.0/24 on; ");

  pb::EditReachRequest all;
  // With all_networks set, the name does not narrow the change: all three networks go off. It
  // still appears in the event's attributes, as checked below.
  all.add_target_ids("ignored");
  all.set_all_networks(true);
  ASSERT_TRUE(edit(all, false));
  EXPECT_EQ(listed(), "office 10.0.0.0/8 off; lab 192.168.1.0/24 off; office 9.0.0.0/24 off; ");
  ASSERT_TRUE(edit(req, false));  // changes nothing, still reported
  const auto events = recorder_.GetEventHistory();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.back()->details(), "Networks turned off");
  // The last event belongs to the edit that changed nothing, so the one before it is the
  // all-networks edit.
  EXPECT_EQ(events[events.size() - 2]->attributes().at("networks"), "ignored");
  EXPECT_EQ(events[events.size() - 2]->attributes().at("all"), "true");
}

// Runs without Connect: the rules come from the recorder, not from an engine.
TEST_F(ReachTest, PortsNameTheirDevices) {
  recorder_.SetIngressGwMgr(std::make_shared<FixedRules>());
  auto r = server_->DoListPorts();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->forwards_size(), 2);
  EXPECT_EQ(r->forwards(0).listen_port().first_port(), 8000u);
  EXPECT_EQ(r->forwards(0).listen_port().last_port(), 8010u);
  EXPECT_EQ(r->forwards(0).target_device_name(), "p1.example");
  // No recorded peer has this address, so the address itself is given as the name.
  EXPECT_EQ(r->forwards(1).target_device_name(), "100.64.0.99");
  EXPECT_EQ(r->forwards(1).target_port().first_port(), 5353u);
}

}  // namespace
}  // namespace vl::daemon
