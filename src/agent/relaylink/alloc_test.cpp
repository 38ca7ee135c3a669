// Once warm, a relayed connection allocates nothing per payload: this binary
// counts every operator new while a Conn writes payloads that the transport
// loops back, and the link's read loop delivers them to the Conn's reader.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "agent/relaylink/relaylink.h"
#include "testing/alloccount/alloccount.h"
#include "testing/alloccount/fixed_ring.h"

namespace vl::relaylink {
namespace {

namespace rw = relaywire;

// A transport with fixed storage: transport frames written to it come back
// as if the peer had sent them (the id field names the other end both ways);
// a watch is answered with an online notice for the same ids.
class LoopbackConn final : public FrameConn {
 public:
  void Push(std::span<const uint8_t> f) { (void)ring_.Push(f); }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = ring_.Pop(buf);
    if (!n) return Fail("use of closed network connection");
    return *n;
  }
  Result<void> Write(std::span<const uint8_t> f) override {
    if (f.size() >= 2 && f[1] == uint8_t(rw::MsgType::Transport)) {
      Push(f);
    } else if (f.size() >= 2 && f[1] == uint8_t(rw::MsgType::PresenceWatch)) {
      std::array<uint8_t, 2 + 36> online{};
      std::memcpy(online.data(), f.data(), online.size());
      online[1] = uint8_t(rw::MsgType::PresenceOnline);
      Push(online);
    }
    return {};
  }
  Result<void> Close() override {
    ring_.Close();
    return {};
  }
  std::string LocalAddr() const override { return "loopback"; }
  std::string RemoteAddr() const override { return "loopback"; }
  Result<void> SetReadDeadline() override { return {}; }
  Result<void> SetWriteDeadline() override { return {}; }
  Result<void> SetDeadline() override { return {}; }

 private:
  alloccount::FixedRing<9000, 64> ring_;
};

TEST(RelayedConnAllocations, NoneOncePayloadsFlow) {
  Options o;
  o.dial = [](const Context&, const std::string&) -> Result<std::unique_ptr<FrameConn>> {
    auto c = std::make_unique<LoopbackConn>();
    const std::string reply = "\x01\x07rel://loop.test:80";
    c->Push(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    return std::unique_ptr<FrameConn>(std::move(c));
  };
  auto tokens = std::make_shared<relaytoken::TokenStore>();
  auto client = Client::New("rel://loop.test", tokens, "key-a", o);
  ASSERT_TRUE(client->Connect(Context::Background()));
  auto conn = client->OpenConn(Context::Background(), "key-b");
  ASSERT_TRUE(conn) << conn.error().Message();

  std::vector<uint8_t> payload(1400, 0x42), in(2000);
  auto roundTrips = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE((*conn)->Write(payload));
      auto got = (*conn)->Read(in);
      ASSERT_TRUE(got);
      ASSERT_EQ(*got, payload.size());
    }
  };
  roundTrips(200);
  alloccount::Start();
  roundTrips(2000);
  EXPECT_EQ(alloccount::Stop(), 0u);
}

}  // namespace
}  // namespace vl::relaylink
