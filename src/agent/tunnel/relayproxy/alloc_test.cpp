// Once warm, a relayed packet allocates nothing on its way from the relayed
// connection through the proxy's pump and the bind's queue to WireGuard's
// receiver: this binary counts every operator new meanwhile.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "agent/tunnel/relayproxy/relayproxy.h"
#include "testing/alloccount/alloccount.h"
#include "testing/alloccount/fixed_ring.h"

namespace vl::tunnel::relayproxy {
namespace {

// A relayed connection with fixed storage that the test feeds, registering
// its wake-up once for the reader's context as the real adapter does.
class FixedConn final : public RelayConn {
 public:
  void Push(std::span<const uint8_t> p) { ASSERT_TRUE(ring_.Push(p)); }
  Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf) override {
    if (!registered_) {
      registered_ = true;
      reg_ = ctx.OnDone([this] { ring_.Close(); });
    }
    auto n = ring_.Pop(buf);
    if (!n) return Fail(ErrConnClosed);
    return *n;
  }
  Result<void> Write(std::span<const uint8_t>) override { return {}; }
  Result<void> Close() override {
    if (!ring_.Close()) return Fail(ErrConnClosed);
    return {};
  }
  std::string RemoteAddr() const override { return "fixed"; }

 private:
  alloccount::FixedRing<2048, 4> ring_;
  bool registered_ = false;  // the pump's thread only
  DoneRegistration reg_;     // before the ring goes
};

TEST(RelayedPathAllocations, NoneOncePacketsFlow) {
  wgbind::ICEBind bind(nullptr, nullptr, std::nullopt);
  auto open = bind.Open(0);
  ASSERT_TRUE(open) << open.error().Message();
  USPFactory factory(bind);
  auto proxy = factory.GetProxy();
  auto conn = std::make_shared<FixedConn>();
  ASSERT_TRUE(proxy->AddTurnConn(Context::Background(), *AddrPort::Parse("100.64.0.2:51820"), conn));
  // A registered sender, so the bind has no warning to write.
  bind.ActivityRecorder().UpsertAddress("peer", proxy->EndpointAddr());
  proxy->Work();

  std::vector<uint8_t> packet(1400, 0xAB);
  packet[0] = 4;
  packet[1] = packet[2] = packet[3] = 0;
  std::array<uint8_t, 2048> store{};
  std::array<std::span<uint8_t>, 1> bufs{std::span(store)};
  std::array<size_t, 1> sizes{};
  std::array<wireguard::Endpoint, 1> eps{};
  auto relay = [&](int n) {
    for (int i = 0; i < n; ++i) {
      conn->Push(packet);
      auto got = open->receivers[0](bufs, sizes, eps);
      ASSERT_TRUE(got) << got.error().Message();
      ASSERT_EQ(*got, 1u);
      ASSERT_EQ(sizes[0], packet.size());
    }
  };
  relay(200);
  // The bind's pool grows to the most buffers ever out at once: the pump's,
  // the one in the queue, the one WireGuard's reader has not handed back
  // yet. A loaded machine can reach a new most after the warm-up above, so
  // the pool gets more than that many before counting.
  {
    std::vector<wireguard::PooledBuffer> warm;
    for (int i = 0; i < 16; ++i) warm.push_back(bind.RelayedBuffer());
  }
  alloccount::Start();
  relay(2000);
  EXPECT_EQ(alloccount::Stop(), 0u);
  EXPECT_EQ(eps[0].dst, proxy->EndpointAddr());

  ASSERT_TRUE(proxy->CloseConn());
  ASSERT_TRUE(bind.Close());
}

}  // namespace
}  // namespace vl::tunnel::relayproxy
