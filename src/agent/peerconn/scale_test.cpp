// Many peer connections in one process against the test rendezvous server:
// the connections add no threads of their own, peers without an ICE path
// reach the relay, and the time from the offers to every connection up is
// printed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/peerconn/peerconn.h"
#include "agent/peerconn/testing/fakes.h"
#include "agent/peerconn/testing/harness.h"
#include "agent/relaylink/relaylink.h"
#include "platform/core/testing/threads.h"
#include "platform/core/text.h"
#include "testing/relayserver/listeners/listeners.h"
#include "testing/relayserver/relayserver.h"
#include "testing/rendezvousserver/rendezvousserver.h"

namespace vl::peerconn {
namespace {

using namespace std::chrono_literals;
using testing::Device;
namespace pb = rendezvouslink::pb;

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

std::string Describe(const std::multiset<std::string>& names) {
  std::string out;
  for (auto it = names.begin(); it != names.end(); it = names.upper_bound(*it))
    out += fmt::format("{}{}={}", out.empty() ? "" : " ", *it, names.count(*it));
  return out;
}

// Remote devices: each answers every offer at once, from its own rendezvous
// client, naming `relay` as its relay when `relayed` says so for its index.
std::vector<std::unique_ptr<Device>> Remotes(rendezvousserver::RendezvousServer& server, int n,
                                             const std::string& relay = "",
                                             const std::function<bool(int)>& relayed = nullptr) {
  std::vector<std::unique_ptr<Device>> remotes;
  for (int i = 0; i < n; ++i) {
    auto d = Device::Connect(server.Address());
    EXPECT_TRUE(d) << d.error().Message();
    if (!d) return {};
    remotes.push_back(std::move(*d));
  }
  for (int i = 0; i < n; ++i) {
    Device* self = remotes[i].get();
    const std::string named = relayed && relayed(i) ? relay : "";
    self->Receive([self, relay = named](const pb::PlainEnvelope& m) {
      if (m.negotiation().kind() != pb::Negotiation::KIND_OFFER) return;
      OfferAnswer oa;
      oa.IceCredentials = {"remoteufragremot", "remotepasswordremotepasswordrem"};
      oa.WgListenPort = 51820;
      oa.RelaySrvAddress = relay;
      (void)self->signaler->SignalAnswer(oa, m.sender_key());
    });
  }
  for (auto& r : remotes) EXPECT_TRUE(server.AwaitConnected(r->PublicKey()));
  return remotes;
}

ConnConfig ConfigFor(const std::string& key, const std::string& localKey, int i, const std::shared_ptr<WGIface>& wg) {
  ConnConfig c;
  c.Key = key;
  c.LocalKey = localKey;
  c.WgConfig.RemoteKey = key;
  c.WgConfig.WgInterface = wg;
  c.WgConfig.AllowedIps = {*Prefix::Parse(fmt::format("100.64.{}.{}/32", i / 250, i % 250 + 1))};
  return c;
}

// The process-wide worker pool and timer thread exist before any count.
void StartProcessThreads() {
  WorkerPool::Shared();
  Timer t = SystemClock::Get().AfterFunc(1h, [] {});
}

TEST(PeerConnScale, TwoHundredConnectionsAddNoThreads) {
  constexpr int kPeers = 200;
  rendezvousserver::RendezvousServer server({});
  ASSERT_TRUE(server.Start());
  auto remotes = Remotes(server, kPeers);
  ASSERT_EQ(remotes.size(), static_cast<size_t>(kPeers));

  auto local = Device::Connect(server.Address());
  ASSERT_TRUE(local);
  (*local)->Dispatch();
  ASSERT_TRUE(server.AwaitConnected((*local)->PublicKey()));

  peerstatus::Status recorder("");
  auto wg = std::make_shared<testing::FakeWGIface>();
  auto agents = std::make_shared<testing::FakeIceAgent::Shared>();
  auto relays = std::make_shared<testing::FakeRelayManager>();
  relays->hasAddress = false;
  sysutil::SemaphoreGroup limiter(200);

  std::vector<std::shared_ptr<Conn>> conns;
  for (int i = 0; i < kPeers; ++i) {
    const std::string key = remotes[i]->PublicKey();
    ASSERT_TRUE(recorder.AddPeer(key, "", fmt::format("100.64.{}.{}", i / 250, i % 250 + 1)));
    Deps d;
    d.recorder = &recorder;
    d.signaler = (*local)->signaler;
    d.relays = relays;
    d.limiter = &limiter;
    d.agents = testing::FakeIceAgents(agents);
    auto conn = Conn::New(d, ConfigFor(key, (*local)->PublicKey(), i, wg));
    ASSERT_TRUE(conn);
    (*local)->Add(key, *conn);
    conns.push_back(*conn);
  }

  StartProcessThreads();
  // The pools' threads come and go with the load; the rest may not grow.
  const auto ownThreads = [] { return static_cast<int>(ThreadNamesBesidesThePools().size()); };
  const int before = ownThreads();
  const MonoTime start = SystemClock::Get().Now();
  for (auto& c : conns) ASSERT_TRUE(c->Open(Context::Background()));
  int connected = 0;
  int peak = before;
  while (SystemClock::Get().Now() - start < 20s) {
    connected = 0;
    for (auto& c : conns) connected += c->IsConnected() ? 1 : 0;
    peak = std::max(peak, ownThreads());
    if (connected == kPeers) break;
    std::this_thread::sleep_for(10ms);
  }
  const Duration took = SystemClock::Get().Now() - start;
  ASSERT_EQ(connected, kPeers) << "connections up after 20 s";
  std::printf("%d peer connections: offers to all connected in %s; threads %d before, %d at most while opening\n",
              kPeers, FormatDuration(took).c_str(), before, peak);
  // Only a few of the RPC runtime's own threads are new (it starts more on
  // demand, depending on the cores); nothing grows with the connections.
  constexpr int kRuntimeThreads = 8;
  EXPECT_LE(peak - before, kRuntimeThreads) << "threads grew with the connections";

  for (auto& c : conns) c->Close(false);
  (*local)->conns.clear();
  conns.clear();
}

// Half of the peers have no ICE path (their checks never succeed, as with UDP
// cut between the sites) and must reach them over the test relay, where each
// of those peers is present with a relay link of its own; none waits behind
// another and the thread count is the same with 2 peers as with 200.
TEST(PeerConnScale, PeersWithoutICEReachTheRelayAndThreadsDoNotGrowWithPeers) {
  constexpr int kPeers = 200;
  const std::string logPath =
      (std::filesystem::temp_directory_path() / fmt::format("vl-peerconn-scale-{}.log", ::getpid())).string();
  std::filesystem::remove(logPath);
  ASSERT_TRUE(logging::InitLog("debug", {logPath}));

  // The relay, plain WebSocket on loopback.
  const std::string relayKey = "relay-test-key";
  std::unique_ptr<relayserver::Server> relay;
  auto ws = relayserver::ListenWebSocket(
      "127.0.0.1:0", nullptr, [&relay](std::unique_ptr<relaylink::FrameConn> c) { relay->Accept(std::move(c)); });
  ASSERT_TRUE(ws) << ws.error().Message();
  const std::string relayURL = fmt::format("rel://127.0.0.1:{}", (*ws)->Port());
  relay = std::make_unique<relayserver::Server>(relayserver::ServerOptions{relayURL, relayKey, 25s, nullptr});
  // The protocol's login and pick limits are for one client; here two
  // hundred log in at once, so on a loaded machine they only guard a hang.
  relaylink::Options relayOpts;
  relayOpts.timings.loginReply = 60s;
  relayOpts.timings.pickLimit = 120s;
  auto joinRelay = [&](const std::string& publicKey) -> std::unique_ptr<relaylink::Manager> {
    auto m = std::make_unique<relaylink::Manager>(Context::Background(), std::vector<std::string>{relayURL}, publicKey,
                                                  relayOpts);
    EXPECT_TRUE(m->UpdateToken(relayserver::MintToken(relayKey, SystemClock::Get().WallNow() + 1h)));
    auto served = m->Serve();
    EXPECT_TRUE(served) << served.error().Message();
    return m;
  };

  rendezvousserver::RendezvousServer server({});
  ASSERT_TRUE(server.Start());
  auto cutOff = [](int i) { return i % 2 == 1; };
  auto remotes = Remotes(server, kPeers, relayURL, cutOff);
  ASSERT_EQ(remotes.size(), static_cast<size_t>(kPeers));
  // Each login takes a while: ten at a time.
  std::vector<std::unique_ptr<relaylink::Manager>> remoteRelays(kPeers);
  {
    std::vector<std::jthread> joiners;
    for (int t = 0; t < 10; ++t) {
      joiners.emplace_back([&, t] {
        for (int i = t; i < kPeers; i += 10) {
          if (cutOff(i)) remoteRelays[i] = joinRelay(remotes[i]->PublicKey());
        }
      });
    }
  }
  auto local = Device::Connect(server.Address());
  ASSERT_TRUE(local);
  (*local)->Dispatch();
  ASSERT_TRUE(server.AwaitConnected((*local)->PublicKey()));

  peerstatus::Status recorder("");
  auto wg = std::make_shared<testing::FakeWGIface>();
  auto direct = std::make_shared<testing::FakeIceAgent::Shared>();
  auto cut = std::make_shared<testing::FakeIceAgent::Shared>();
  cut->unreachable = true;
  auto localRelays = joinRelay((*local)->PublicKey());
  std::shared_ptr<RelayManager> relays = RelayManagerView(*localRelays);
  sysutil::SemaphoreGroup limiter(200);
  std::vector<std::shared_ptr<Conn>> conns;
  for (int i = 0; i < kPeers; ++i) {
    const std::string key = remotes[i]->PublicKey();
    ASSERT_TRUE(recorder.AddPeer(key, "", fmt::format("100.64.{}.{}", i / 250, i % 250 + 1)));
    Deps d;
    d.recorder = &recorder;
    d.signaler = (*local)->signaler;
    d.relays = relays;
    d.limiter = &limiter;
    d.agents = testing::FakeIceAgents(cutOff(i) ? cut : direct);
    d.timings.watchFirstCheck = 1h;  // the fake WireGuard makes no handshakes
    auto conn = Conn::New(d, ConfigFor(key, (*local)->PublicKey(), i, wg));
    ASSERT_TRUE(conn);
    (*local)->Add(key, *conn);
    conns.push_back(*conn);
  }
  StartProcessThreads();

  // Opens the first `n` connections and waits until each is up on its path:
  // ICE for the even ones, the relay for the odd ones.
  auto openAndWait = [&](int n) -> Duration {
    const MonoTime start = SystemClock::Get().Now();
    for (int i = 0; i < n; ++i) EXPECT_TRUE(conns[i]->Open(Context::Background()));
    int ready = 0;
    while (SystemClock::Get().Now() - start < 60s) {
      ready = 0;
      for (int i = 0; i < n; ++i) {
        const ConnPriority want = i % 2 == 0 ? ConnPriority::PriorityICEP2P : ConnPriority::PriorityRelay;
        ready += conns[i]->IsConnected() && conns[i]->ActivePriority() == want ? 1 : 0;
      }
      if (ready == n) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(ready, n) << "connections on their path after 60 s";
    return SystemClock::Get().Now() - start;
  };

  const Duration tookTwo = openAndWait(2);
  const auto namesTwo = ProcessThreadNames();
  const int threadsTwo = ThreadCount();
  for (int i = 0; i < 2; ++i) conns[i]->Close(false);

  const Duration took = openAndWait(kPeers);
  const auto namesAll = ProcessThreadNames();
  const int threadsAll = ThreadCount();
  std::printf("2 peers: connected in %s, %d threads (%s)\n", FormatDuration(tookTwo).c_str(), threadsTwo,
              Describe(namesTwo).c_str());
  std::printf("%d peers, %d of them relayed: connected in %s, %d threads (%s)\n", kPeers, kPeers / 2,
              FormatDuration(took).c_str(), threadsAll, Describe(namesAll).c_str());
  // The RPC runtime may start threads of its own under load (its executor,
  // timers and event engine), and the remote ends' relay links and clients
  // may end a helper thread meanwhile; no other thread may be added.
  auto agentThreads = [](const std::multiset<std::string>& names) {
    int n = 0;
    for (const auto& name : names) {
      // A thread that ended while it was listed, or one of the pools'.
      bool runtime = name.empty() || IsPoolThread(name);
      for (const char* r : {"grpc", "default-executo", "resolver-execut", "timer_manager", "event_engine"}) {
        runtime = runtime || name.rfind(r, 0) == 0;
      }
      if (!runtime) ++n;
    }
    return n;
  };
  EXPECT_LE(agentThreads(namesAll), agentThreads(namesTwo)) << "threads grew with the peers";

  for (auto& c : conns) c->Close(false);
  (*local)->conns.clear();
  conns.clear();
  localRelays.reset();
  remoteRelays.clear();
  (*ws)->Stop();
  relay->Stop();

  ASSERT_TRUE(logging::InitLog("info", {"console"}));
  std::ifstream in(logPath);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  // The first line that says `text`, or none.
  auto lineWith = [&log](const std::string& text) -> std::string {
    const size_t at = log.find(text);
    if (at == std::string::npos) return "";
    const size_t from = log.rfind('\n', at);
    return log.substr(from == std::string::npos ? 0 : from + 1, log.find('\n', at) - (from + 1));
  };
  EXPECT_EQ(lineWith("blocking pool is full"), "");
  EXPECT_EQ(lineWith("remote offer dropped"), "");
  EXPECT_NE(log.find("traffic now flows through the relay"), std::string::npos);
  std::filesystem::remove(logPath);
}

}  // namespace
}  // namespace vl::peerconn
