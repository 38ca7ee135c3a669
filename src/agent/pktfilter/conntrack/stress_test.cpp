// Many packet threads on the same flows at once, with sweeps beside them:
// every flow sends exactly one start event and at most one end event.
#include <latch>
#include <map>
#include <thread>

#include "agent/pktfilter/conntrack/testutil.h"

namespace vl::conntrack {
namespace {

using namespace testing;

constexpr int kThreads = 4;
constexpr uint16_t kFlows = 64;

// Events per flow id: {starts, ends}.
std::map<flowlog::UUID, std::pair<int, int>> perFlow(const std::vector<flowlog::EventFields>& events) {
  std::map<flowlog::UUID, std::pair<int, int>> m;
  for (const auto& e : events) {
    auto& [s, n] = m[e.FlowID];
    if (e.Type == Type::Start) ++s;
    if (e.Type == Type::End) ++n;
  }
  return m;
}

void runThreads(const std::function<void(int)>& fn) {
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(fn, i);
  for (auto& t : threads) t.join();
}

TEST(TrackerStressTest, UDPOneStartPerKeyAndOneEndPerFlow) {
  Env env;
  UDPTracker t(30s, nullptr, env.events, env.clock);
  runThreads([&](int id) {
    for (int round = 0; round < 20; ++round) {
      for (uint16_t p = 0; p < kFlows; ++p) {
        if (id % 2 == 0) {
          t.TrackOutbound(kLocal, kPeer, static_cast<uint16_t>(10000 + p), 53, 10);
        } else {
          t.TrackInbound(kPeer, kLocal, 53, static_cast<uint16_t>(20000 + p), "r", 10);
          (void)t.IsValidInbound(kPeer, kLocal, 53, static_cast<uint16_t>(10000 + p), 10);
        }
      }
      if (id == 0 && round % 5 == 0) env.clock.Advance(16s);  // sweeps beside the packets
    }
  });
  env.clock.Advance(2min);
  const auto flows = perFlow(env.events->Events());
  std::map<std::pair<uint16_t, uint16_t>, int> startsPerKey;
  for (const auto& e : env.events->OfType(Type::Start)) ++startsPerKey[{e.SourcePort, e.DestPort}];
  EXPECT_EQ(startsPerKey.size(), 2u * kFlows);
  for (const auto& [flow, counts] : flows) {
    EXPECT_EQ(counts.first, 1);
    EXPECT_EQ(counts.second, 1);  // every flow ended after the last sweep
  }
}

TEST(TrackerStressTest, TCPBothDirectionsNeverSendTwoEnds) {
  Env env;
  TCPTracker t(3h, nullptr, env.events, env.clock);
  // Each round: a handshake per flow, then both sides close and reset at
  // once from every thread.
  for (int round = 0; round < 10; ++round) {
    for (uint16_t p = 0; p < kFlows; ++p) {
      const auto sp = static_cast<uint16_t>(30000 + p);
      t.TrackOutbound(kLocal, kPeer, sp, 443, kTCPSyn, 60);
      ASSERT_TRUE(t.IsValidInbound(kPeer, kLocal, 443, sp, kTCPSyn | kTCPAck, 60));
      t.TrackOutbound(kLocal, kPeer, sp, 443, kTCPAck, 60);
    }
    runThreads([&](int id) {
      for (uint16_t p = 0; p < kFlows; ++p) {
        const auto sp = static_cast<uint16_t>(30000 + p);
        switch (id) {
          case 0:
            t.TrackOutbound(kLocal, kPeer, sp, 443, kTCPFin | kTCPAck, 60);
            t.TrackOutbound(kLocal, kPeer, sp, 443, kTCPAck, 60);
            break;
          case 1:
            (void)t.IsValidInbound(kPeer, kLocal, 443, sp, kTCPFin | kTCPAck, 60);
            (void)t.IsValidInbound(kPeer, kLocal, 443, sp, kTCPAck, 60);
            break;
          case 2:
            (void)t.IsValidInbound(kPeer, kLocal, 443, sp, kTCPRst | kTCPAck, 60);
            break;
          default:
            // A new connection on the same ports races with the close.
            t.TrackOutbound(kLocal, kPeer, sp, 443, kTCPSyn, 60);
            break;
        }
      }
    });
  }
  env.clock.Advance(10min);
  const auto flows = perFlow(env.events->Events());
  EXPECT_GE(flows.size(), static_cast<size_t>(10 * kFlows));
  for (const auto& [flow, counts] : flows) {
    EXPECT_EQ(counts.first, 1);
    EXPECT_LE(counts.second, 1);
  }
}

// Packets of a known flow take no lock, so the sweep expiring a flow can
// meet the packet that ends it: still one end event per flow.
TEST(TrackerStressTest, TCPSweepRacingWithTheLastFinSendsOneEnd) {
  Env env;
  TCPTracker t(60s, nullptr, env.events, env.clock);
  for (int round = 0; round < 20; ++round) {
    std::latch ready(3);
    std::vector<std::thread> threads;
    for (int id = 0; id < 2; ++id) {
      threads.emplace_back([&, id] {
        // This thread's flows, each left waiting for the peer's FIN.
        const auto port = [&](uint16_t p) { return static_cast<uint16_t>(10000 + round * 200 + id * 100 + p); };
        for (uint16_t p = 0; p < kFlows; ++p) {
          t.TrackOutbound(kLocal, kPeer, port(p), 443, kTCPSyn, 60);
          (void)t.IsValidInbound(kPeer, kLocal, 443, port(p), kTCPSyn | kTCPAck, 60);
          t.TrackOutbound(kLocal, kPeer, port(p), 443, kTCPAck, 60);
          t.TrackOutbound(kLocal, kPeer, port(p), 443, kTCPFin | kTCPAck, 60);
          (void)t.IsValidInbound(kPeer, kLocal, 443, port(p), kTCPAck, 60);
        }
        ready.arrive_and_wait();
        for (uint16_t p = 0; p < kFlows; ++p) (void)t.IsValidInbound(kPeer, kLocal, 443, port(p), kTCPFin | kTCPAck, 60);
      });
    }
    ready.arrive_and_wait();
    env.clock.Advance(TCPTracker::kSweepInterval);  // every flow idle past its time-out
    for (auto& th : threads) th.join();
  }
  env.clock.Advance(TCPTracker::kSweepInterval);
  const auto flows = perFlow(env.events->Events());
  EXPECT_EQ(flows.size(), 20u * 2 * kFlows);
  for (const auto& [flow, counts] : flows) {
    EXPECT_EQ(counts.first, 1);
    EXPECT_EQ(counts.second, 1);
  }
}

TEST(TrackerStressTest, ICMPOneStartPerEchoFlow) {
  Env env;
  ICMPTracker t(30s, nullptr, env.events, env.clock);
  runThreads([&](int id) {
    for (uint16_t i = 0; i < kFlows; ++i) {
      if (id % 2 == 0) {
        t.TrackOutbound(kLocal, kPeer, i, 8 << 8, {}, 84);
      } else {
        (void)t.IsValidInbound(kPeer, kLocal, i, 0, 84);
      }
    }
  });
  env.clock.Advance(1min);
  const auto flows = perFlow(env.events->Events());
  EXPECT_EQ(flows.size(), kFlows);
  for (const auto& [flow, counts] : flows) {
    EXPECT_EQ(counts.first, 1);
    EXPECT_EQ(counts.second, 1);
  }
}

}  // namespace
}  // namespace vl::conntrack
