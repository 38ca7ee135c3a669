// The overview of a real agent server's status answer: a status recorder
// seeded with two connected devices and one that is not, the answer of
// Info with detail, and the record and texts made from it.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent.pb.h"
#include "agent/daemon/server.h"
#include "agent/peerstatus/peerstatus.h"
#include "agent/statusview/statusview.h"

namespace vl::statusview {
namespace {

using namespace std::chrono_literals;
namespace pb = ::veltrana::agent::v1;

// The Server is built here and asked through DoInfo directly. One answer is then converted twice
// under different filters, so each round checks the same data.
TEST(StatusOfAgentServer, DevicesFromTheRecorder) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // directory.
  const std::string dir = (std::filesystem::temp_directory_path() / fmt::format("vl-sv-{}", getpid())).string();
  std::filesystem::create_directories(dir);
  auto state = std::make_shared<daemon::ConnectionState>();
  state->Set("Connected");
  // The server gets only a pointer to this recorder, so it is declared outside the inner block and
  // outlives the server. The block also ends the server before its settings directory is removed.
  peerstatus::Status recorder{""};
  {
    daemon::ServerDeps d;
    d.rootCtx = daemon::WithConnectionState(Context::Background(), state);
    d.statusRecorder = &recorder;
    d.settings = daemon::NewProfilesSettingsStore(dir);
    d.self = daemon::ServiceSelf::Current();
    daemon::Server server(std::move(d));

    peerstatus::LocalPeerState me;
    me.IP = "100.64.0.1/16";
    me.PubKey = "key-me";
    me.FQDN = "me.vl.example";
    recorder.UpdateLocalPeerState(me);
    // The headline "Connected" needs both links up. With one of the two it would read "Partly
    // connected".
    recorder.MarkManagementConnected();
    recorder.MarkSignalConnected();
    // The device rows read "Last change: 5m". The match stops there because the seconds that
    // follow depend on how long the test has run.
    const auto changed = std::chrono::system_clock::now() - 5min;
    struct Peer {
      std::string key, name, ip;
      peerstatus::ConnStatus status;
      bool relayed;
    };
    // Rows go in as .20, .3, .9 and are expected as .3, .9, .20. Sorting the addresses as text
    // would put .20 first, so the order shows a numeric comparison.
    for (const Peer& p : {Peer{"key-b", "b.vl.example", "100.64.0.20", peerstatus::ConnStatus::Connected, false},
                          Peer{"key-a", "a.vl.example", "100.64.0.3", peerstatus::ConnStatus::Connected, true},
                          Peer{"key-c", "c.vl.example", "100.64.0.9", peerstatus::ConnStatus::Connecting, true}}) {
      ASSERT_TRUE(recorder.AddPeer(p.key, p.name, p.ip));
      peerstatus::State s;
      s.PubKey = p.key;
      s.ConnStatus = p.status;
      s.ConnStatusUpdate = std::chrono::time_point_cast<Duration>(changed);
      s.Relayed = p.relayed;
      // A relayed row has a relay address and no candidates, a direct row the reverse. key-c gets
      // a relay address while still Connecting, and the text below must not show it.
      s.RelayServerAddress = p.relayed ? "rels://relay.example.com:443" : "";
      s.LocalIceCandidateType = p.relayed ? "" : "host";
      s.RemoteIceCandidateType = p.relayed ? "" : "srflx";
      ASSERT_TRUE(recorder.UpdatePeerState(s));
    }

    pb::InfoRequest req;
    req.set_include_detail(true);
    auto resp = server.DoInfo(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();

    Filters relayed;
    relayed.connectionType = "relayed";
    // The "relayed" filter keeps key-a and key-c, but only key-a counts as online, because key-c
    // is still connecting.
    for (const auto& [filters, listed, online] :
         std::vector<std::tuple<Filters, std::vector<std::string>, int>>{
             {Filters{}, {"100.64.0.3", "100.64.0.9", "100.64.0.20"}, 2},
             {relayed, {"100.64.0.3", "100.64.0.9"}, 1}}) {
      const OutputOverview o = ConvertToStatusOutputOverview(&*resp, nullptr, filters, "default");
      std::vector<std::string> ips;
      for (const auto& p : o.Peers.Details) ips.push_back(p.IP);
      EXPECT_EQ(ips, listed);
      EXPECT_EQ(o.Peers.Connected, online);
      EXPECT_EQ(o.IP, "100.64.0.1/16");
      const std::string text = ParseToFullDetailSummary(o);
      EXPECT_TRUE(text.starts_with("Connected\n\n  This device   me.vl.example\n")) << text;
      EXPECT_NE(text.find(" a.vl.example:\n  Address: 100.64.0.3\n  Key: key-a\n  State: Connected\n  Path: Relayed\n"
                          "  Candidates (local/remote): -/-\n  Candidate addresses (local/remote): -/-\n"
                          "  Relay: rels://relay.example.com:443\n  Last change: 5m"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find(" c.vl.example:\n  Address: 100.64.0.9\n  Key: key-c\n  State: Connecting\n"
                          "  Path: Relayed\n  Candidates (local/remote): -/-\n  Candidate addresses (local/remote): "
                          "-/-\n  Relay: \n"),
                std::string::npos)
          << text;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vl::statusview
