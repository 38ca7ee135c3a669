// Once warm, a relayed packet allocates nothing on its way from the relayed
// connection through the proxy's pump and the bind's queue to WireGuard's
// relayed receiver: this binary counts every operator new meanwhile.
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "agent/tunnel/relayproxy/relayproxy.h"
#include "testing/alloccount/alloccount.h"

namespace vl::tunnel::relayproxy {
namespace {

// A relayed connection with fixed storage that the test feeds, registering
// its wake-up once for the reader's context as the real adapter does.
class FixedConn final : public RelayConn {
 public:
  void Push(std::span<const uint8_t> p) {
    std::lock_guard l(mu_);
    auto& s = slots_[(head_ + count_) % slots_.size()];
    std::memcpy(s.data.data(), p.data(), p.size());
    s.len = p.size();
    ++count_;
    cv_.notify_one();
  }
  Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf) override {
    if (!registered_) {
      registered_ = true;
      reg_ = ctx.OnDone([this] { (void)Close(); });
    }
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return count_ > 0 || closed_; });
    if (closed_) return Fail(ErrConnClosed);
    auto& s = slots_[head_];
    const size_t n = std::min(buf.size(), s.len);
    std::memcpy(buf.data(), s.data.data(), n);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return n;
  }
  Result<void> Write(std::span<const uint8_t>) override { return {}; }
  Result<void> Close() override {
    std::lock_guard l(mu_);
    if (closed_) return Fail(ErrConnClosed);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  std::string RemoteAddr() const override { return "fixed"; }

 private:
  struct Slot {
    std::array<uint8_t, 2048> data;
    size_t len = 0;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::array<Slot, 4> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
  bool registered_ = false;  // the pump's thread only
  DoneRegistration reg_;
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
      auto got = open->receivers[2](bufs, sizes, eps);
      ASSERT_TRUE(got) << got.error().Message();
      ASSERT_EQ(*got, 1u);
      ASSERT_EQ(sizes[0], packet.size());
    }
  };
  relay(200);
  alloccount::Start();
  relay(2000);
  EXPECT_EQ(alloccount::Stop(), 0u);
  EXPECT_EQ(eps[0].dst, proxy->EndpointAddr());

  ASSERT_TRUE(proxy->CloseConn());
  ASSERT_TRUE(bind.Close());
}

}  // namespace
}  // namespace vl::tunnel::relayproxy
