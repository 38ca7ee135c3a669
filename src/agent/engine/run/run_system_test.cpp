// One agent end to end in a network namespace of the test's own: the connect
// loop signs in to the test control server, meets the test rendezvous server,
// and its engine brings a real TUN device up; a map from the control stream
// is applied; a map in another range rebuilds the engine in that range; a
// default gateway moving into the range takes the tunnel down and blocks the
// next attempt; ending the loop leaves no device and no configuration socket.
//
//   test process ── ip netns exec ──▶ the same binary, inside the namespace:
//                                       control server, rendezvous server (its loopback)
//                                       ConnectClient ─▶ engine ─▶ TUN "vlt-e2e0"
//
// The inner run is the same test binary, so every thread it makes (the
// servers', the shared pools') lives in the namespace.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "agent/engine/languard/languard.h"
#include "agent.pb.h"
#include "agent/engine/run/run.h"
#include "agent/hostfacts/testing/metadata_server.h"
#include "agent/shell/shell.h"
#include "testing/controlserver/controlserver.h"
#include "testing/netns/netns.h"
#include "testing/rendezvousserver/rendezvousserver.h"

namespace vl::engine::run {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInside = "VLT_ENGINE_RUN_INSIDE";
constexpr const char* kIface = "vlt-e2e0";

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(RunSystem, OneAgentJoinsAndLeavesCleanly) {
  if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
  auto ns = netns::Namespace::Create("e2e");
  ASSERT_TRUE(ns) << ns.error().Message();
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // The inner run's own waits add up to about 100 s; its limit stays under
  // the test's, so a hang still shows the inner run's output.
  auto r = ns->Exec({"timeout", "--kill-after=10", "200", "env", std::string(kInside) + "=1", "VL_USERSPACE_STACK=",
                     self, "--gtest_filter=RunSystem.InsideTheNamespace"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
  EXPECT_NE(ns->Exec({"ip", "link", "show", "dev", kIface}).status, 0) << "the TUN link outlived the agent";
}

// Runs only when started by the test above, inside its namespace.
TEST(RunSystem, InsideTheNamespace) {
  if (::getenv(kInside) == nullptr) GTEST_SKIP() << "runs inside the namespace of OneAgentJoinsAndLeavesCleanly";

  rendezvousserver::RendezvousServer rv{rendezvousserver::Options{}};
  ASSERT_TRUE(rv.Start());
  controlserver::ControlServer srv(controlserver::Options{});
  pb::AuthenticateResponse answer;
  answer.mutable_service_endpoints()->mutable_rendezvous_endpoint()->set_address(rv.Address());
  answer.mutable_service_endpoints()->mutable_rendezvous_endpoint()->set_transport(pb::Endpoint::TRANSPORT_HTTP);
  answer.mutable_device_config()->set_tunnel_address("100.64.0.2/16");
  answer.mutable_device_config()->set_dns_name("laptop.vl.internal");
  srv.SetLoginResponse(answer);
  pb::DeviceStateUpdate map;
  map.mutable_snapshot()->set_revision(3);
  map.mutable_snapshot()->mutable_device_config()->set_tunnel_address("100.64.0.2/16");
  map.mutable_snapshot()->mutable_device_config()->set_dns_name("laptop.vl.internal");
  srv.SetScript({map}, /*endStream=*/false);
  ASSERT_TRUE(srv.Start());

  const cryptobox::Key key = cryptobox::NewPrivateKey();
  srv.RegisterDevice(cryptobox::KeyToBase64(cryptobox::PublicKey(key)));
  ConnectSettings settings;
  settings.ManagementURL = *profiles::ParseURL("Management URL", "http://" + srv.Address());
  settings.SSHKey = *shell::GeneratePrivateKey("ed25519");
  settings.PrivateKey = cryptobox::KeyToBase64(key);
  settings.WgPort = 0;
  settings.WgIface = kIface;

  char tmpl[] = "/tmp/vlt-engine-run-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  hostfacts::testing::MetadataServer metadata{[](const hostfacts::testing::Request&) {
    return hostfacts::testing::Answer{404};
  }};
  hostfacts::Sources sources;
  sources.sharedMetadataBase = metadata.Base();
  sources.alibabaMetadataBase = metadata.Base();
  hostfacts::Gatherer facts(sources);
  ApprovalStore approvals(dir);
  peerstatus::Status recorder("http://" + srv.Address());

  Options opts;
  opts.facts = &facts;
  opts.configSocketDir = dir;
  opts.timings.stopPause = 50ms;
  opts.timings.guard.period = 200ms;
  ConnectDeps deps;
  deps.facts = &facts;
  deps.approvals = &approvals;
  deps.newEngine = Factory(opts);
  deps.checkLocalNetwork = LocalNetworkChecks(&recorder);

  auto state = std::make_shared<ContextState>();
  auto ctx = Context::WithCancel(WithState(Context::Background(), state));
  // The queues and the result outlive the loop.
  ReadyQueue ready(1);
  ErrorQueue blocked(1);
  std::mutex mu;
  std::optional<Result<void>> result;
  {
    ConnectClient client(ctx.ctx, settings, &recorder, deps);
    client.SetNetworkMapPersistence(true);
    client.NotifyLocalNetworkBlock(&blocked);
    // Whatever fails below, the loop ends before the client is destroyed.
    struct CancelOnExit {
      CancelFunc cancel;
      ~CancelOnExit() { cancel(); }
    } stopLoop{ctx.cancel};
    client.RunAsync(&ready, WorkerPool::Shared(), [&](Result<void> r) {
      std::lock_guard l(mu);
      result.emplace(std::move(r));
    });
    auto bound = Context::WithTimeout(Context::Background(), SystemClock::Get(), 20s);
    ASSERT_TRUE(ready.Receive(bound.ctx)) << "the tunnel came up";
    EXPECT_EQ(state->Status().value_or("error"), StatusConnected);

    const std::string br = netns::Run({"ip", "-br", "addr", "show", "dev", kIface}).output;
    EXPECT_NE(br.find("100.64.0.2/16"), std::string::npos) << br;
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + kIface + ".sock"));
    // The control stream's map reaches the engine.
    EXPECT_TRUE(eventually([&] {
      auto m = client.GetLatestNetworkMap();
      return m && m->revision() == 3;
    }));

    // A map in another range: the engine asks for a rebuild, and the next
    // attempt brings the tunnel up in the new range.
    pb::AuthenticateResponse moved = answer;
    moved.mutable_device_config()->set_tunnel_address("100.70.0.2/16");
    srv.SetLoginResponse(moved);
    pb::DeviceStateUpdate newRange = map;
    newRange.mutable_snapshot()->set_revision(4);
    newRange.mutable_snapshot()->mutable_device_config()->set_tunnel_address("100.70.0.2/16");
    srv.SetScript({newRange}, /*endStream=*/false);
    srv.Push(cryptobox::KeyToBase64(cryptobox::PublicKey(key)), newRange);
    EXPECT_TRUE(eventually([&] {
      return netns::Run({"ip", "-br", "addr", "show", "dev", kIface}).output.find("100.70.0.2/16") != std::string::npos;
    }, 30s)) << "the tunnel came up again in the new range";
    bool published = false;
    for (const auto& ev : recorder.GetEventHistory()) published |= ev->details() == "Network range changed, reconnecting";
    EXPECT_TRUE(published);

    // The default gateway moves into the range while connected: the guard
    // takes the tunnel down and the next attempt is blocked with the
    // critical event.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "up0", "type", "veth", "peer", "name", "up1"},
             {"ip", "addr", "add", "100.70.9.2/24", "dev", "up0"},
             {"ip", "link", "set", "up0", "up"},
             {"ip", "link", "set", "up1", "up"},
             {"ip", "route", "add", "default", "via", "100.70.9.1", "dev", "up0"},
         }) {
      auto r = netns::Run(argv);
      ASSERT_EQ(r.status, 0) << r.output;
    }
    auto blockBound = Context::WithTimeout(Context::Background(), SystemClock::Get(), 20s);
    auto block = blocked.Receive(blockBound.ctx);
    ASSERT_TRUE(block) << "the attempt after the gateway move was blocked";
    EXPECT_TRUE(Is(*block, languard::ErrLocalNetworkBlocked)) << block->Message();
    EXPECT_NE(netns::Run({"ip", "link", "show", "dev", kIface}).status, 0) << "the tunnel was taken down";
    bool critical = false;
    for (const auto& ev : recorder.GetEventHistory()) {
      critical |= ev->level() == peerstatus::pb::AgentEvent::LEVEL_CRITICAL &&
                  ev->attributes().count("gateway") && ev->attributes().at("gateway") == "100.70.9.1";
    }
    EXPECT_TRUE(critical);

    ctx.cancel();
    EXPECT_TRUE(eventually([&] {
      std::lock_guard l(mu);
      return result.has_value();
    })) << "the loop ended";
  }
  EXPECT_NE(netns::Run({"ip", "link", "show", "dev", kIface}).status, 0) << "the TUN link outlived the loop";
  EXPECT_FALSE(std::filesystem::exists(dir + "/" + kIface + ".sock"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vl::engine::run
