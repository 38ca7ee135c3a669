/*
 * Exercises FilteredDevice's packet filtering in both directions and the parsing of tunnel
 * addresses. The device tests wrap an in-memory TUN, keep a reference to it before ownership moves
 * into the device, then inject packets to be read or look at what was written. A scripted filter
 * decides by the last octet of the destination address, so one byte identifies a packet along the
 * whole path. The read and write tests run over the same table of drop sets.
 */
#include <gtest/gtest.h>

#include <set>

#include "agent/tunnel/device/device.h"
#include "wireguard/testing/fakes.h"

namespace vl::tunnel::device {
namespace {

using namespace std::chrono_literals;
using wireguard::testing::FakeTun;
using wireguard::testing::IPv4Packet;

// Drops the packets whose last destination octet is in `drop`; records
// what it was asked, and with which size.
class FakeFilter final : public PacketFilter {
 public:
  explicit FakeFilter(std::set<uint8_t> drop) : drop_(std::move(drop)) {}
  std::string AddUDPPacketHook(bool, const IPAddr&, uint16_t, Hook) override { return "hook"; }
  bool FilterInbound(std::span<uint8_t> p, size_t size) override { return verdict(p, size, inbound); }
  bool FilterOutbound(std::span<uint8_t> p, size_t size) override { return verdict(p, size, outbound); }
  Result<void> RemovePacketHook(const std::string&) override { return {}; }

  std::vector<uint8_t> inbound, outbound;

 private:
  // Both directions come through here: the span handed to the filter must be exactly the packet,
  // without the caller's headroom, and hold at least a 20-byte IPv4 header. The destination
  // address takes bytes 16 to 19 of that header, so byte 19 is its last octet.
  bool verdict(std::span<const uint8_t> p, size_t size, std::vector<uint8_t>& seen) {
    EXPECT_EQ(p.size(), size);
    EXPECT_GE(size, 20u);
    seen.push_back(p[19]);
    return drop_.contains(p[19]);
  }
  std::set<uint8_t> drop_;
};

std::vector<uint8_t> packetTo(uint8_t last, size_t payload) {
  return IPv4Packet({100, 64, 0, 1}, {100, 64, 0, last}, payload, last);
}

struct Case {
  const char* name;
  std::set<uint8_t> drop;
};
// The tests send packets 1 to 6. "some" has two neighbouring drops and a single one, leaving 1, 4
// and 6; "first and last" drops at both edges, leaving 2 to 5.
const Case kCases[] = {
    {"none", {}},
    {"all", {1, 2, 3, 4, 5, 6}},
    {"some", {2, 3, 5}},
    {"first and last", {1, 6}},
};

// Leaving into the tunnel: what passes is packed into the first buffers in
// the order read; packets of different lengths stay whole.
TEST(FilteredDeviceTest, ReadKeepsOrderAndCompacts) {
  // Headroom in front of each packet: the packet starts at index 16 of its buffer, so its last
  // destination octet is at index 35.
  constexpr size_t kOffset = 16;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto tun = std::make_unique<FakeTun>(1420, 8);
    FakeTun& raw = *tun;
    FilteredDevice dev(std::move(tun));
    auto filter = std::make_shared<FakeFilter>(c.drop);
    dev.SetFilter(filter);
    // Payloads of 10 to 60 bytes give each packet its own length, so a packet moved without its
    // size would be noticed.
    for (uint8_t i = 1; i <= 6; ++i) raw.Inject(packetTo(i, 10 * i));
    std::vector<std::vector<uint8_t>> storage(8, std::vector<uint8_t>(2048));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<size_t> sizes(8);
    auto n = dev.Read(bufs, sizes, kOffset);
    ASSERT_TRUE(n);
    EXPECT_EQ(filter->outbound, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    std::vector<uint8_t> got;
    for (size_t i = 0; i < *n; ++i) {
      // The expected packet is rebuilt from the octet found in the buffer: octet 4 demands the
      // packet with 40 payload bytes, in length and in content.
      const auto want = packetTo(bufs[i][kOffset + 19], 10 * bufs[i][kOffset + 19]);
      ASSERT_EQ(sizes[i], want.size());
      EXPECT_TRUE(std::equal(want.begin(), want.end(), bufs[i].begin() + kOffset));
      got.push_back(bufs[i][kOffset + 19]);
    }
    std::vector<uint8_t> want;
    for (uint8_t i = 1; i <= 6; ++i) {
      if (!c.drop.contains(i)) want.push_back(i);
    }
    EXPECT_EQ(got, want);
  }
}

// Arriving from the tunnel: what passes is written in order, and the count
// includes what the filter dropped.
TEST(FilteredDeviceTest, WriteFiltersInOrderAndCountsDrops) {
  constexpr size_t kOffset = 32;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto tun = std::make_unique<FakeTun>();
    FakeTun& raw = *tun;
    FilteredDevice dev(std::move(tun));
    dev.SetFilter(std::make_shared<FakeFilter>(c.drop));
    std::vector<std::vector<uint8_t>> storage;
    for (uint8_t i = 1; i <= 6; ++i) {
      auto p = packetTo(i, 5 * i);
      // Write takes buffers with headroom, so 32 zero bytes go in front and the packet starts at
      // kOffset.
      p.insert(p.begin(), kOffset, 0);
      storage.push_back(std::move(p));
    }
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    const auto r = dev.Write(bufs, kOffset);
    EXPECT_FALSE(r.err);
    // Holds for "all" too, where nothing reaches the inner device: a dropped packet must not look
    // like a short write.
    EXPECT_EQ(r.written, 6u);
    std::vector<uint8_t> got;
    while (auto p = raw.NextWritten(0ms)) got.push_back((*p)[19]);
    std::vector<uint8_t> want;
    for (uint8_t i = 1; i <= 6; ++i) {
      if (!c.drop.contains(i)) want.push_back(i);
    }
    EXPECT_EQ(got, want);
  }
}

TEST(FilteredDeviceTest, NoFilterPassesEverythingAndFilterCanBeRemoved) {
  auto tun = std::make_unique<FakeTun>();
  FakeTun& raw = *tun;
  FilteredDevice dev(std::move(tun));
  // This filter would drop the very packet sent below, so its arrival shows that the null filter
  // took effect.
  dev.SetFilter(std::make_shared<FakeFilter>(std::set<uint8_t>{1}));
  dev.SetFilter(nullptr);
  EXPECT_EQ(dev.Filter(), nullptr);
  auto p = packetTo(1, 8);
  std::vector<std::span<uint8_t>> bufs{std::span(p)};
  EXPECT_EQ(dev.Write(bufs, 0).written, 1u);
  EXPECT_TRUE(raw.NextWritten(0ms));
}

TEST(AddressTest, ParseWGAddress) {
  // The IPv4-mapped row loses the 96 bits of the mapping from its length: 112 - 96 = 16. In the
  // /10 row the second octet, 64 (01000000), keeps its top two bits and stays 64. An address
  // without a length and a length above 32 for IPv4 are errors.
  struct {
    const char* text;
    const char* str;  // empty: a parse error
    const char* network;
  } cases[] = {
      {"100.64.3.7/16", "100.64.3.7/16", "100.64.0.0/16"},
      {"100.64.3.7/10", "100.64.3.7/10", "100.64.0.0/10"},
      {"::ffff:100.64.3.7/112", "100.64.3.7/16", "100.64.0.0/16"},
      {"fd00::5/64", "fd00::5/64", "fd00::/64"},
      {"100.64.3.7", "", ""},
      {"100.64.3.7/33", "", ""},
      {"vl0", "", ""},
  };
  for (const auto& c : cases) {
    auto a = ParseWGAddress(c.text);
    // Rows that expect an error must leave here, because the checks below read the parsed value.
    if (*c.str == 0) {
      EXPECT_FALSE(a) << c.text;
      continue;
    }
    ASSERT_TRUE(a) << c.text << ": " << a.error().Message();
    EXPECT_EQ(a->String(), c.str);
    EXPECT_EQ(a->Network.String(), c.network);
  }
}

}  // namespace
}  // namespace vl::tunnel::device
