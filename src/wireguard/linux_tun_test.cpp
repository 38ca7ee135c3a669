// The TUN device against the kernel's TCP, in a network namespace of the
// test's own: the test plays the remote host 192.0.2.2 behind the TUN, the
// kernel's socket is the local end. Data the kernel sends (in super-packets
// where offloads are on) must come out of Read as valid segments; segments
// the test writes in one batch (merged where offloads are on) must reach the
// socket whole. UDP sent with segmentation comes out as datagrams. A reader
// waiting on the empty device wakes for each packet and for Close.
#include "wireguard/linux_tun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace vl::wireguard {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kOffset = 16;
constexpr uint8_t FIN = 0x01, SYN = 0x02, PSH = 0x08, ACK = 0x10;

uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p) {
  return uint32_t{be16(p)} << 16 | be16(p + 2);
}
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xffff);
}
uint16_t tcpSum(const uint8_t* p, size_t len) {
  return OnesSum({p + 20, len - 20}, OnesSum({p + 12, 8}, 6 + static_cast<uint32_t>(len - 20)));
}

// 192.0.2.2:9 -> 192.0.2.1:dport.
Bytes fromPeer(uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags, const Bytes& opts, const uint8_t* data,
               size_t n) {
  const size_t thl = 20 + opts.size(), total = 20 + thl + n;
  Bytes p(total);
  p[0] = 0x45, p[6] = 0x40, p[8] = 64, p[9] = 6;
  put16(p.data() + 2, static_cast<uint32_t>(total));
  p[12] = 192, p[14] = 2, p[15] = 2, p[16] = 192, p[18] = 2, p[19] = 1;
  put16(p.data() + 10, static_cast<uint16_t>(~OnesSum({p.data(), 20})));
  uint8_t* t = p.data() + 20;
  put16(t, 9), put16(t + 2, dport), put32(t + 4, seq), put32(t + 8, ack);
  t[12] = static_cast<uint8_t>(thl / 4 << 4), t[13] = flags;
  put16(t + 14, 65535);
  std::copy(opts.begin(), opts.end(), t + 20);
  if (n > 0) std::memcpy(t + thl, data, n);
  put16(t + 16, static_cast<uint16_t>(~tcpSum(p.data(), total)));
  return p;
}

// Enters a new network namespace for the scope; it vanishes with its last
// descriptor.
class OwnNetns {
 public:
  OwnNetns() : orig_(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
    entered_ = orig_ >= 0 && ::unshare(CLONE_NEWNET) == 0;
  }
  ~OwnNetns() {
    if (entered_) (void)::setns(orig_, CLONE_NEWNET);
    if (orig_ >= 0) ::close(orig_);
  }
  bool Entered() const { return entered_; }

 private:
  int orig_;
  bool entered_ = false;
};

bool bringUp(const std::string& name) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  auto* sa = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  sa->sin_family = AF_INET;
  bool ok = ::inet_pton(AF_INET, "192.0.2.1", &sa->sin_addr) == 1 && ::ioctl(s, SIOCSIFADDR, &ifr) == 0;
  ok = ok && ::inet_pton(AF_INET, "255.255.255.0", &sa->sin_addr) == 1 && ::ioctl(s, SIOCSIFNETMASK, &ifr) == 0;
  ok = ok && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

// Closes the device if the test has not finished in time, so a lost packet
// fails the test instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(LinuxTun& tun)
      : thread_([this, &tun] {
          std::unique_lock l(mu_);
          if (!cv_.wait_for(l, std::chrono::seconds(30), [this] { return done_; })) (void)tun.Close();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

class LinuxTunTest : public ::testing::TestWithParam<bool> {};

TEST_P(LinuxTunTest, CarriesTcpBothWaysAndSegmentedUdp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  OwnNetns ns;
  if (!ns.Entered()) GTEST_SKIP() << "cannot create a network namespace";
  const bool offloads = GetParam();
  auto created = LinuxTun::Create("vltun0", 1420, offloads);
  ASSERT_TRUE(created) << created.error().Message();
  LinuxTun& tun = **created;
  // The kernels we run on all have the offloads: the probe must find them.
  EXPECT_EQ(tun.Offloads(), offloads);
  ASSERT_TRUE(bringUp("vltun0"));
  Watchdog dog(tun);

  std::vector<Bytes> storage(tun.BatchSize(), Bytes(kOffset + 65535 + 64));
  std::vector<std::span<uint8_t>> spans(storage.begin(), storage.end());
  std::vector<size_t> sizes(storage.size());
  // The IPv4 packets of `proto` of the next Read. Every other Read offers
  // only three buffers, so a super-packet's segments are held over.
  size_t reads = 0;
  auto readIPv4 = [&](uint8_t proto) {
    std::vector<Bytes> out;
    while (out.empty()) {
      auto r = tun.Read(std::span(spans).first(++reads % 2 ? 3 : spans.size()), sizes, kOffset);
      if (!r) break;
      for (size_t i = 0; i < *r; ++i) {
        const uint8_t* p = spans[i].data() + kOffset;
        if (sizes[i] >= 28 && p[0] == 0x45 && p[9] == proto) out.emplace_back(p, p + sizes[i]);
      }
    }
    return out;
  };
  auto readTcp = [&] { return readIPv4(6); };
  auto write = [&](std::vector<Bytes>& pkts) {
    std::vector<Bytes> bufs;
    for (auto& p : pkts) {
      bufs.emplace_back(kOffset);
      bufs.back().insert(bufs.back().end(), p.begin(), p.end());
    }
    std::vector<std::span<uint8_t>> s(bufs.begin(), bufs.end());
    auto r = tun.Write(s, kOffset);
    EXPECT_FALSE(r.err) << r.err->Message();
    EXPECT_EQ(r.written, pkts.size());
  };

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.2", &to.sin_addr);

  // UDP sent in one segmented call comes out as checksummed datagrams.
  // (UDP segmentation needs a kernel since 6.2; without it the kernel
  // segments before the device.)
  if (!offloads) {
    EXPECT_FALSE(tun.UdpSegmentation());
  }
  {
    int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int seg = 1000;
    ASSERT_EQ(::setsockopt(u, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg), 0);
    Bytes msg(5500);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 13 + i / 256);
    ASSERT_EQ(::sendto(u, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5500);
    ::close(u);
    Bytes udpGot;
    while (udpGot.size() < msg.size()) {
      auto pkts = readIPv4(17);
      ASSERT_FALSE(pkts.empty()) << "UDP stalled at " << udpGot.size();
      for (auto& p : pkts) {
        ASSERT_EQ(be16(p.data() + 2), p.size());
        ASSERT_EQ(be16(p.data() + 24), p.size() - 20);
        ASSERT_LE(p.size() - 28, 1000u);
        ASSERT_EQ(OnesSum({p.data(), 20}), 0xffff);
        ASSERT_EQ(OnesSum({p.data() + 20, p.size() - 20}, OnesSum({p.data() + 12, 8}, 17 + uint32_t(p.size() - 20))),
                  0xffff);
        udpGot.insert(udpGot.end(), p.begin() + 28, p.end());
      }
    }
    EXPECT_EQ(udpGot, msg);
  }
  // A lone datagram written to the device reaches the kernel's socket, with
  // its header written in the room in front of it or, without room, apart.
  {
    int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, "192.0.2.1", &at.sin_addr);
    ASSERT_EQ(::bind(u, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    ASSERT_EQ(::getsockname(u, reinterpret_cast<sockaddr*>(&at), &len), 0);
    for (size_t room : {kOffset, size_t{0}}) {
      Bytes buf(room + 28 + 5, 0xaa);
      uint8_t* p = buf.data() + room;
      std::memset(p, 0, 28);
      p[0] = 0x45, p[8] = 64, p[9] = 17;
      put16(p + 2, 33);
      p[12] = 192, p[14] = 2, p[15] = 2, p[16] = 192, p[18] = 2, p[19] = 1;
      put16(p + 10, static_cast<uint16_t>(~OnesSum({p, 20})));
      put16(p + 20, 9);
      std::memcpy(p + 22, &at.sin_port, 2);
      put16(p + 24, 13);  // no UDP checksum
      std::memcpy(p + 28, "hello", 5);
      std::span<uint8_t> one(buf);
      auto r = tun.Write(std::span<const std::span<uint8_t>>(&one, 1), room);
      EXPECT_FALSE(r.err) << r.err->Message();
      EXPECT_EQ(r.written, 1u);
      pollfd pr = {u, POLLIN, 0};
      ASSERT_EQ(::poll(&pr, 1, 10000), 1) << "room " << room;
      char got[16];
      ASSERT_EQ(::recv(u, got, sizeof got, 0), 5);
      EXPECT_EQ(std::string(got, 5), "hello");
    }
    ::close(u);
  }

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  // Handshake, with an MSS of 1000 for the kernel's side.
  uint16_t port = 0;
  uint32_t isn = 0;
  while (port == 0) {
    auto pkts = readTcp();
    ASSERT_FALSE(pkts.empty()) << "no SYN";
    for (auto& p : pkts) {
      if (p[33] & SYN) port = be16(p.data() + 20), isn = be32(p.data() + 24);
    }
  }
  const uint32_t peerIsn = 7000;
  std::vector<Bytes> synAck = {fromPeer(port, peerIsn, isn + 1, SYN | ACK, {2, 4, 0x03, 0xe8}, nullptr, 0)};
  write(synAck);
  pollfd pf = {fd, POLLOUT, 0};
  ASSERT_EQ(::poll(&pf, 1, 10000), 1);

  // Kernel to peer: every segment valid, in order, at most the MSS.
  Bytes sent(60000);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 31 + i / 256);
  size_t queued = 0;
  Bytes got;
  while (got.size() < sent.size()) {
    if (queued < sent.size()) {
      ssize_t n = ::send(fd, sent.data() + queued, sent.size() - queued, MSG_DONTWAIT);
      if (n > 0) queued += static_cast<size_t>(n);
    }
    auto pkts = readTcp();
    ASSERT_FALSE(pkts.empty()) << "stalled at " << got.size();
    for (auto& p : pkts) {
      const size_t thl = size_t{p[32]} / 16 * 4;
      ASSERT_EQ(be16(p.data() + 2), p.size());
      ASSERT_EQ(OnesSum({p.data(), 20}), 0xffff);
      ASSERT_EQ(tcpSum(p.data(), p.size()), 0xffff) << "segment at " << got.size();
      const size_t payload = p.size() - 20 - thl;
      ASSERT_LE(payload, 1000u);
      if (payload == 0) continue;
      ASSERT_EQ(be32(p.data() + 24), isn + 1 + got.size());
      got.insert(got.end(), p.begin() + static_cast<long>(20 + thl), p.end());
    }
    std::vector<Bytes> ack = {
        fromPeer(port, peerIsn + 1, isn + 1 + static_cast<uint32_t>(got.size()), ACK, {}, nullptr, 0)};
    write(ack);
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(tun.ReadDrops(), 0u);

  // Peer to kernel: a batch of consecutive segments, the last with PSH.
  std::vector<Bytes> batch;
  Bytes data(24 * 1000 + 300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 17 + 5);
  const uint32_t ackNo = isn + 1 + static_cast<uint32_t>(sent.size());
  for (size_t off = 0; off < data.size(); off += 1000) {
    size_t n = std::min<size_t>(1000, data.size() - off);
    bool last = off + n == data.size();
    batch.push_back(fromPeer(port, peerIsn + 1 + static_cast<uint32_t>(off), ackNo, last ? ACK | PSH : ACK, {},
                             data.data() + off, n));
  }
  write(batch);
  Bytes in;
  while (in.size() < data.size()) {
    pollfd pr = {fd, POLLIN, 0};
    ASSERT_EQ(::poll(&pr, 1, 10000), 1) << "received " << in.size();
    uint8_t buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    in.insert(in.end(), buf, buf + n);
  }
  EXPECT_EQ(in, data);
  EXPECT_EQ(tun.MergeRejects(), 0u);
  // A packet the kernel refuses (no IP version) is reported, not counted as
  // written, and does not stop the packets beside it.
  {
    Bytes bad(kOffset + 40, 0), good1(kOffset), good2(kOffset);
    Bytes seg = fromPeer(port, peerIsn + 1 + static_cast<uint32_t>(data.size()), ackNo, ACK, {}, nullptr, 0);
    good1.insert(good1.end(), seg.begin(), seg.end());
    good2 = good1;
    std::vector<std::span<uint8_t>> s = {good1, bad, good2};
    auto r = tun.Write(s, kOffset);
    EXPECT_EQ(r.written, 2u);
    EXPECT_TRUE(r.err && Is(*r.err, std::errc::invalid_argument));
  }
  // A lone datagram bigger than the segments read before it comes out whole.
  {
    int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Bytes msg(1300);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_EQ(::sendto(u, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1300);
    ::close(u);
    auto pkts = readIPv4(17);
    ASSERT_EQ(pkts.size(), 1u);
    const Bytes& p = pkts[0];
    ASSERT_EQ(p.size(), 1328u);
    EXPECT_EQ(OnesSum({p.data() + 20, p.size() - 20}, OnesSum({p.data() + 12, 8}, 17 + uint32_t(p.size() - 20))),
              0xffff);
    EXPECT_EQ(Bytes(p.begin() + 28, p.end()), msg);
  }
  // FIN from the kernel's side comes through alone.
  ::shutdown(fd, SHUT_WR);
  bool fin = false;
  while (!fin) {
    auto pkts = readTcp();
    ASSERT_FALSE(pkts.empty()) << "no FIN";
    for (auto& p : pkts) fin = fin || (p[33] & FIN) != 0;
  }
  ::close(fd);
}

// A reader that waits on the empty device gets every datagram sent while it
// waits, alone or in bursts, in order; Close ends its wait.
TEST_P(LinuxTunTest, WaitingReaderGetsEveryPacketAndEndsOnClose) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  OwnNetns ns;
  if (!ns.Entered()) GTEST_SKIP() << "cannot create a network namespace";
  // Without IPv6 the kernel sends nothing of its own on the device, and
  // nothing but Close can end the last wait.
  for (const char* path :
       {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
    int f = ::open(path, O_WRONLY | O_CLOEXEC);
    ASSERT_GE(f, 0) << path;
    EXPECT_EQ(::write(f, "1", 1), 1) << path;
    ::close(f);
  }
  auto created = LinuxTun::Create("vltun0", 1420, GetParam());
  ASSERT_TRUE(created) << created.error().Message();
  LinuxTun& tun = **created;
  ASSERT_TRUE(bringUp("vltun0"));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint16_t> got;  // the sequence numbers read, in order
  std::promise<void> ended;
  std::thread reader([&] {
    std::vector<Bytes> storage(tun.BatchSize(), Bytes(kOffset + 65535 + 64));
    std::vector<std::span<uint8_t>> spans(storage.begin(), storage.end());
    std::vector<size_t> sizes(storage.size());
    for (;;) {
      auto r = tun.Read(spans, sizes, kOffset);
      if (!r) break;
      std::lock_guard l(mu);
      for (size_t i = 0; i < *r; ++i) {
        const uint8_t* p = spans[i].data() + kOffset;
        if (sizes[i] >= 30 && p[0] == 0x45 && p[9] == 17 && be16(p + 22) == 9) got.push_back(be16(p + 28));
      }
      cv.notify_all();
    }
    ended.set_value();
  });

  int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(u, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.2", &to.sin_addr);
  // Bursts of 1 to 4 datagrams, each after the reader has had time to wait.
  uint16_t sent = 0;
  for (int burst = 0; burst < 24; ++burst) {
    for (int k = 0; k <= burst % 4; ++k) {
      uint8_t seq[2];
      put16(seq, sent++);
      ASSERT_EQ(::sendto(u, seq, sizeof seq, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::close(u);
  std::vector<uint16_t> want(sent);
  for (uint16_t i = 0; i < sent; ++i) want[i] = i;
  {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return got.size() >= want.size(); });
    EXPECT_EQ(got, want);
  }
  // The reader waits again on the empty device; Close must end that wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(tun.Close());
  if (ended.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "Close did not end the reader's wait";
    std::abort();  // the reader still uses the device
  }
  reader.join();
}

INSTANTIATE_TEST_SUITE_P(Offloads, LinuxTunTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace vl::wireguard
