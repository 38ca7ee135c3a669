// Many peer connections in one process against the test rendezvous server:
// the connections add no threads of their own, and the time from the offers
// to every connection up is printed.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/peerconn/peerconn.h"
#include "agent/peerconn/testing/fakes.h"
#include "agent/peerconn/testing/harness.h"
#include "platform/core/text.h"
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

TEST(PeerConnScale, TwoHundredConnectionsAddNoThreads) {
  constexpr int kPeers = 200;
  rendezvousserver::RendezvousServer server({});
  ASSERT_TRUE(server.Start());

  // The remote ends: each answers every offer at once, from its own
  // rendezvous client.
  std::vector<std::unique_ptr<Device>> remotes;
  for (int i = 0; i < kPeers; ++i) {
    auto d = Device::Connect(server.Address());
    ASSERT_TRUE(d) << d.error().Message();
    remotes.push_back(std::move(*d));
  }
  for (auto& r : remotes) {
    Device* self = r.get();
    self->Receive([self](const pb::PlainEnvelope& m) {
      if (m.negotiation().kind() != pb::Negotiation::KIND_OFFER) return;
      OfferAnswer oa;
      oa.IceCredentials = {"remoteufragremot", "remotepasswordremotepasswordrem"};
      oa.WgListenPort = 51820;
      (void)self->signaler->SignalAnswer(oa, m.sender_key());
    });
  }
  for (auto& r : remotes) ASSERT_TRUE(server.AwaitConnected(r->PublicKey()));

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
  BlockingPool pool(BlockingPool::Options{16, 1024});

  std::vector<std::shared_ptr<Conn>> conns;
  for (int i = 0; i < kPeers; ++i) {
    const std::string key = remotes[i]->PublicKey();
    ASSERT_TRUE(recorder.AddPeer(key, "", fmt::format("100.64.{}.{}", i / 250, i % 250 + 1)));
    ConnConfig c;
    c.Key = key;
    c.LocalKey = (*local)->PublicKey();
    c.WgConfig.RemoteKey = key;
    c.WgConfig.WgInterface = wg;
    c.WgConfig.AllowedIps = {*Prefix::Parse(fmt::format("100.64.{}.{}/32", i / 250, i % 250 + 1))};
    Deps d;
    d.recorder = &recorder;
    d.signaler = (*local)->signaler;
    d.relays = relays;
    d.limiter = &limiter;
    d.agents = testing::FakeIceAgents(agents);
    d.blocking = &pool;
    auto conn = Conn::New(d, c);
    ASSERT_TRUE(conn);
    (*local)->Add(key, *conn);
    conns.push_back(*conn);
  }

  // The process-wide worker pool and timer thread exist before the count.
  WorkerPool::Shared();
  {
    Timer t = SystemClock::Get().AfterFunc(1h, [] {});
  }
  const int before = ThreadCount();
  const MonoTime start = SystemClock::Get().Now();
  for (auto& c : conns) ASSERT_TRUE(c->Open(Context::Background()));
  int connected = 0;
  int peak = before;
  while (SystemClock::Get().Now() - start < 20s) {
    connected = 0;
    for (auto& c : conns) connected += c->IsConnected() ? 1 : 0;
    peak = std::max(peak, ThreadCount());
    if (connected == kPeers) break;
    std::this_thread::sleep_for(10ms);
  }
  const Duration took = SystemClock::Get().Now() - start;
  ASSERT_EQ(connected, kPeers) << "connections up after 20 s";
  std::printf("%d peer connections: offers to all connected in %s; threads %d before, %d at most while opening\n",
              kPeers, FormatDuration(took).c_str(), before, peak);
  // Only the blocking pool's threads (at most 16) and a few of the RPC
  // runtime's own (it starts more on demand, depending on the cores) are new;
  // nothing grows with the number of connections.
  constexpr int kRuntimeThreads = 8;
  EXPECT_LE(peak - before, static_cast<int>(pool.Threads()) + kRuntimeThreads)
      << "threads grew with the connections";
  EXPECT_LE(pool.Threads(), 16u);

  for (auto& c : conns) c->Close(false);
  (*local)->conns.clear();
  conns.clear();
}

}  // namespace
}  // namespace vl::peerconn
