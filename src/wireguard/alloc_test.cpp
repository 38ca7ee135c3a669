// Once warm, the packet path allocates nothing: this binary counts every
// operator new while two devices carry traffic over loopback sockets.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/core/hex.h"
#include "wireguard/crypto.h"
#include "wireguard/device.h"
#include "wireguard/linux_bind.h"
#include "testing/alloccount/alloccount.h"

namespace vl::wireguard {
namespace {

using namespace std::chrono_literals;

// A TUN that hands out copies of one IPv4 packet on demand and counts what
// is written to it; neither side allocates.
class CountingTun final : public TunDevice {
 public:
  explicit CountingTun(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst) {
    packet_.fill(0xab);
    packet_[0] = 0x45;
    packet_[2] = kSize >> 8;
    packet_[3] = kSize & 0xff;
    packet_[8] = 64;
    packet_[9] = 17;
    std::memcpy(&packet_[12], src.data(), 4);
    std::memcpy(&packet_[16], dst.data(), 4);
  }
  void Emit(size_t n) {
    std::lock_guard l(mu_);
    toEmit_ += n;
    cv_.notify_all();
  }
  uint64_t Written() const { return written_.load(); }

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || toEmit_ > 0; });
    if (closed_) return Fail(Error("closed"));
    size_t n = std::min(bufs.size(), toEmit_);
    for (size_t i = 0; i < n; ++i) {
      std::memcpy(bufs[i].data() + offset, packet_.data(), kSize);
      sizes[i] = kSize;
    }
    toEmit_ -= n;
    return n;
  }
  TunWriteResult Write(std::span<const std::span<uint8_t>> bufs, size_t) override {
    written_ += bufs.size();
    return {bufs.size(), std::nullopt};
  }
  Result<int> MTU() override { return 1420; }
  Result<std::string> Name() override { return std::string("count0"); }
  size_t BatchSize() override { return 32; }
  Result<void> Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  static constexpr size_t kSize = 1400;
  std::array<uint8_t, kSize> packet_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t toEmit_ = 0;
  bool closed_ = false;
  std::atomic<uint64_t> written_{0};
};

// Emits `n` packets from `from` in bursts and waits until `to` has written
// them or delivery stalls for a second (loopback may drop under load).
uint64_t carry(CountingTun& from, CountingTun& to, size_t n) {
  const uint64_t start = to.Written();
  for (size_t sent = 0; sent < n; sent += 256) {
    from.Emit(256);
    uint64_t last = to.Written();
    auto stalled = std::chrono::steady_clock::now() + 1s;
    while (to.Written() < start + sent + 256 && std::chrono::steady_clock::now() < stalled) {
      std::this_thread::yield();
      if (to.Written() != last) {
        last = to.Written();
        stalled = std::chrono::steady_clock::now() + 1s;
      }
    }
  }
  return to.Written() - start;
}

TEST(AllocTest, DataPathAllocatesNothingOnceWarm) {
  // The counter sees allocations at all.
  alloccount::Start();
  void* probe = ::operator new(8);
  const uint64_t probed = alloccount::Stop();
  ::operator delete(probe);
  ASSERT_EQ(probed, 1u);

  for (bool offloads : {true, false}) {
    SCOPED_TRACE(offloads ? "offloads on" : "offloads off");
    CountingTun tunA({10, 0, 0, 1}, {10, 0, 0, 2}), tunB({10, 0, 0, 2}, {10, 0, 0, 1});
    LinuxBind bindA({}, offloads), bindB({}, offloads);
    Device a(tunA, bindA), b(tunB, bindB);
    Key privA = NewPrivateKey(), privB = NewPrivateKey();
    ASSERT_TRUE(a.IpcSet(fmt::format("private_key={}\nlisten_port=0\n", HexEncode(privA))));
    ASSERT_TRUE(b.IpcSet(fmt::format("private_key={}\nlisten_port=0\n", HexEncode(privB))));
    ASSERT_TRUE(a.Up());
    ASSERT_TRUE(b.Up());
    auto port = [](Device& d) {
      std::string get = *d.IpcGet();
      size_t p = get.find("listen_port=");
      return std::stoi(get.substr(p + 12));
    };
    ASSERT_TRUE(a.IpcSet(fmt::format("public_key={}\nendpoint=127.0.0.1:{}\nallowed_ip=10.0.0.2/32\n",
                                     HexEncode(PublicKeyOf(privB)), port(b))));
    ASSERT_TRUE(b.IpcSet(fmt::format("public_key={}\nendpoint=127.0.0.1:{}\nallowed_ip=10.0.0.1/32\n",
                                     HexEncode(PublicKeyOf(privA)), port(a))));

    // Warm-up: handshake, pools, batch arrays and socket state reach size.
    ASSERT_GT(carry(tunA, tunB, 4096), 2048u);
    ASSERT_GT(carry(tunB, tunA, 4096), 2048u);

    alloccount::Start();
    uint64_t delivered = carry(tunA, tunB, 16384) + carry(tunB, tunA, 16384);
    const uint64_t allocations = alloccount::Stop();
    EXPECT_GT(delivered, 16384u);
    std::printf("%s: %llu allocations for %llu packets\n", offloads ? "offloads on" : "offloads off",
                static_cast<unsigned long long>(allocations), static_cast<unsigned long long>(delivered));
    // A rare timer re-arm may allocate; one per packet, or per batch, may not.
    EXPECT_LT(allocations, delivered / 1000)
        << allocations << " allocations for " << delivered << " packets";
    a.Close();
    b.Close();
  }
}

}  // namespace
}  // namespace vl::wireguard
