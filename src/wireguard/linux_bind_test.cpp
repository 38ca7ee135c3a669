#include "wireguard/linux_bind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <shared_mutex>
#include <thread>

namespace vl::wireguard {
namespace {

struct Batch {
  std::vector<std::vector<uint8_t>> storage = std::vector<std::vector<uint8_t>>(8, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> spans;
  std::vector<size_t> sizes = std::vector<size_t>(8);
  std::vector<Endpoint> eps = std::vector<Endpoint>(8);
  Batch() {
    for (auto& s : storage) spans.emplace_back(s);
  }
};

TEST(LinuxBindTest, BatchOverLoopbackCloseAndReopen) {
  std::atomic<int> hookCalls{0};
  LinuxBind receiver([&](const BindSocket&) -> ReceiveFilter {
    ++hookCalls;
    return {};
  });
  LinuxBind sender;
  auto r = receiver.Open(0);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(hookCalls, 1);
  ASSERT_GE(r->receivers.size(), 1u);
  auto s = sender.Open(0);
  ASSERT_TRUE(s);

  auto ep = sender.ParseEndpoint("127.0.0.1:" + std::to_string(r->port));
  ASSERT_TRUE(ep);
  std::vector<uint8_t> d1(10, 1), d2(1400, 2), d3(1, 3);
  std::span<const uint8_t> out[] = {d1, d2, d3};
  ASSERT_TRUE(sender.Send(out, *ep));

  Batch in;
  size_t got = 0;
  std::vector<size_t> lens;
  while (got < 3) {
    auto n = r->receivers[0](in.spans, in.sizes, in.eps);
    ASSERT_TRUE(n);
    for (size_t i = 0; i < *n; ++i) {
      lens.push_back(in.sizes[i]);
      EXPECT_EQ(in.eps[i].dst, AddrPort(*IPAddr::Parse("127.0.0.1"), s->port));
    }
    got += *n;
  }
  EXPECT_EQ(lens, (std::vector<size_t>{10, 1400, 1}));

  // Close wakes a blocked receiver; the port can be opened again at once.
  std::thread t([&] {
    Batch b;
    auto n = r->receivers[0](b.spans, b.sizes, b.eps);
    EXPECT_FALSE(n);
    if (!n) {
      EXPECT_TRUE(Is(n.error(), ErrBindClosed));
    }
  });
  std::this_thread::yield();
  ASSERT_TRUE(receiver.Close());
  t.join();
  auto again = receiver.Open(r->port);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->port, r->port);
  EXPECT_EQ(hookCalls, 2);

  EXPECT_FALSE(sender.ParseEndpoint("not an endpoint"));
  EXPECT_FALSE(sender.ParseEndpoint("[fe80::1%eth0]:1"));
  auto mapped = sender.ParseEndpoint("[::ffff:192.0.2.1]:5");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->dst.Addr().Is4());
}

// Close closes the descriptors only once no reader or sender is inside the
// bind: here the test holds the descriptors as a reader does while it waits
// for datagrams. Later reads and sends answer ErrBindClosed, and the port is
// free when Close returns.
TEST(LinuxBindTest, CloseWaitsForReadersBeforeClosingDescriptors) {
  std::shared_ptr<BindDescriptors> fds;
  int fd = -1;
  LinuxBind bind([&](const BindSocket& s) -> ReceiveFilter {
    fds = s.descriptors;
    fd = s.fd;
    return {};
  });
  auto r = bind.Open(0);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(fds);
  std::atomic<bool> closeReturned{false};
  std::thread closer;
  {
    std::shared_lock reading(fds->use);
    closer = std::thread([&] {
      EXPECT_TRUE(bind.Close());
      closeReturned = true;
    });
    while (!fds->closed) std::this_thread::yield();
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    EXPECT_FALSE(closeReturned);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  }
  closer.join();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

  Batch b;
  for (auto& fn : r->receivers) {
    auto n = fn(b.spans, b.sizes, b.eps);
    ASSERT_FALSE(n);
    EXPECT_TRUE(Is(n.error(), ErrBindClosed));
  }
  std::vector<uint8_t> d(8, 1);
  std::span<const uint8_t> out[] = {d};
  auto sent = bind.Send(out, Endpoint{AddrPort(*IPAddr::Parse("127.0.0.1"), r->port), {}, 0});
  ASSERT_FALSE(sent);
  EXPECT_TRUE(Is(sent.error(), ErrBindClosed));
  auto again = bind.Open(r->port);
  ASSERT_TRUE(again) << again.error().Message();
}

// One receive function reads both sockets: a flood on one leaves room in
// each batch for the other, and the IPv4 hook's filter sees (and may
// discard) only what the IPv4 socket brought.
TEST(LinuxBindTest, OneReceiverSharesEachBatchBetweenTheSockets) {
  {
    Fd probe(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage ss;
    const socklen_t len = ToSockaddr(AddrPort(*IPAddr::Parse("::1"), 0), ss, AF_INET6);
    if (!probe || ::bind(probe.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) GTEST_SKIP() << "no IPv6 loopback";
  }
  std::vector<Endpoint> filtered;  // the reading thread (this one) only
  LinuxBind receiver(
      [&](const BindSocket&) -> ReceiveFilter {
        return [&](auto, auto sizes, auto eps) {
          for (size_t i = 0; i < sizes.size(); ++i) {
            filtered.push_back(eps[i]);
            if (sizes[i] == 1) sizes[i] = 0;
          }
        };
      },
      false);
  LinuxBind sender({}, false);
  auto r = receiver.Open(0);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->receivers.size(), 1u);
  auto s = sender.Open(0);
  ASSERT_TRUE(s) << s.error().Message();
  const std::string port = std::to_string(r->port);
  auto ep4 = sender.ParseEndpoint("127.0.0.1:" + port);
  auto ep6 = sender.ParseEndpoint("[::1]:" + port);
  ASSERT_TRUE(ep4 && ep6);

  const std::vector<uint8_t> four(4, 4), six(6, 6), discarded(1, 1);
  std::vector<std::span<const uint8_t>> flood(40, four);
  flood.emplace_back(discarded);
  ASSERT_TRUE(sender.Send(flood, *ep4));
  std::span<const uint8_t> one[] = {six};
  ASSERT_TRUE(sender.Send(one, *ep6));

  Batch in;
  std::vector<size_t> sizes;  // of each datagram, in the order read
  std::vector<size_t> firstBatch;
  while (sizes.size() < flood.size() + 1) {
    auto n = r->receivers[0](in.spans, in.sizes, in.eps);
    ASSERT_TRUE(n) << n.error().Message();
    for (size_t i = 0; i < *n; ++i) {
      sizes.push_back(in.sizes[i]);
      EXPECT_EQ(in.eps[i].dst.Addr().Is4(), in.sizes[i] != 6) << i;
    }
    if (firstBatch.empty()) firstBatch.assign(in.sizes.begin(), in.sizes.begin() + static_cast<ptrdiff_t>(*n));
  }
  EXPECT_NE(std::find(firstBatch.begin(), firstBatch.end(), 6u), firstBatch.end()) << "IPv6 waited behind IPv4";
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 4u), 40);
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 0u), 1) << "the filter's discard";
  ASSERT_EQ(filtered.size(), flood.size());
  for (const auto& ep : filtered) EXPECT_TRUE(ep.dst.Addr().Is4());
}

// Reads into the reader's buffers until `want` datagrams have come, each
// from the sender's port on 127.0.0.1; a failed read ends it short.
template <class Receive>
std::vector<std::vector<uint8_t>> ReceiveAll(Receive& receive, std::vector<std::span<uint8_t>>& in, size_t want,
                                             uint16_t from) {
  std::vector<size_t> sizes(in.size());
  std::vector<Endpoint> eps(in.size());
  std::vector<std::vector<uint8_t>> got;
  while (got.size() < want) {
    auto n = receive(in, sizes, eps);
    EXPECT_TRUE(n) << n.error().Message();
    if (!n) break;
    for (size_t i = 0; i < *n; ++i) {
      got.emplace_back(in[i].begin(), in[i].begin() + static_cast<ptrdiff_t>(sizes[i]));
      EXPECT_EQ(eps[i].dst, AddrPort(*IPAddr::Parse("127.0.0.1"), from));
    }
  }
  return got;
}

// A run of equal-size datagrams leaves as one segmented send and arrives as
// one coalesced read where the kernel has offloads; either way the reader
// sees every datagram, in order, even when its batch is smaller than the
// run and whether or not its buffers can hold a coalesced read.
TEST(LinuxBindTest, RunsArriveSplitInOrderWithAndWithoutOffloads) {
  for (bool offloads : {true, false}) {
    for (size_t bufSize : {size_t{2048}, size_t{65535}}) {
      SCOPED_TRACE(::testing::Message() << "offloads " << offloads << " buffers " << bufSize);
      LinuxBind receiver({}, offloads);
      LinuxBind sender({}, offloads);
      auto r = receiver.Open(0);
      ASSERT_TRUE(r) << r.error().Message();
      auto s = sender.Open(0);
      ASSERT_TRUE(s) << s.error().Message();
      auto ep = sender.ParseEndpoint("127.0.0.1:" + std::to_string(r->port));
      ASSERT_TRUE(ep);

      // 70 full datagrams (more than one segmented send holds), a short
      // one ending the run, then a second run and a lone empty datagram.
      std::vector<std::vector<uint8_t>> out;
      for (size_t i = 0; i < 70; ++i) out.emplace_back(1200, static_cast<uint8_t>(i));
      out.emplace_back(700, 70);
      for (size_t i = 71; i < 75; ++i) out.emplace_back(300, static_cast<uint8_t>(i));
      out.emplace_back();
      std::vector<std::span<const uint8_t>> spans(out.begin(), out.end());
      ASSERT_TRUE(sender.Send(spans, *ep));

      std::vector<std::vector<uint8_t>> storage(8, std::vector<uint8_t>(bufSize));
      std::vector<std::span<uint8_t>> in(storage.begin(), storage.end());
      EXPECT_EQ(ReceiveAll(r->receivers[0], in, out.size(), s->port), out);
    }
  }
}

// A socket's reads are spread over the reader's buffers by the segment size
// of what came before; whatever comes next (the same size, another, a lone
// datagram bigger or smaller, short coalesced reads, runs longer than the
// batch) still reaches the reader whole and in order, batch after batch.
TEST(LinuxBindTest, DatagramsArriveWholeAsTheSegmentSizeChanges) {
  // Each step: runs of (count, size), each run one Send.
  using Runs = std::vector<std::pair<size_t, size_t>>;
  const std::vector<Runs> steps = {
      {{70, 1200}, {1, 700}},            // learns 1200, coalesced
      {{70, 1200}, {1, 700}},            // the same again: spread over the buffers
      {{3, 1200}, {10, 1200}, {2, 1200}},  // short coalesced reads one after the other
      {{30, 1000}},                      // another segment size
      {{1, 1400}, {1, 1400}, {5, 1400}},  // lone datagrams bigger than it, then a run
      {{1, 96}, {1, 96}, {1, 0}, {1, 96}, {1, 148}},  // lone small ones
      {{60, 1200}, {1, 96}, {40, 1200}},  // runs again after lone ones
  };
  for (size_t batch : {size_t{8}, size_t{64}}) {
    for (size_t bufSize : {size_t{2048}, size_t{65535}}) {
      SCOPED_TRACE(::testing::Message() << "batch " << batch << " buffers " << bufSize);
      LinuxBind receiver;
      LinuxBind sender;
      auto r = receiver.Open(0);
      ASSERT_TRUE(r) << r.error().Message();
      auto s = sender.Open(0);
      ASSERT_TRUE(s) << s.error().Message();
      auto ep = sender.ParseEndpoint("127.0.0.1:" + std::to_string(r->port));
      ASSERT_TRUE(ep);
      std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(bufSize));
      std::vector<std::span<uint8_t>> in(storage.begin(), storage.end());
      uint16_t serial = 0;
      for (size_t step = 0; step < steps.size(); ++step) {
        SCOPED_TRACE(::testing::Message() << "step " << step);
        std::vector<std::vector<uint8_t>> out;
        for (auto [count, size] : steps[step]) {
          const size_t first = out.size();
          for (size_t i = 0; i < count; ++i) {
            // Every byte tells the datagram apart: its serial, then its offset.
            std::vector<uint8_t> d(size);
            for (size_t k = 0; k < size; ++k) d[k] = static_cast<uint8_t>(k < 2 ? serial >> (8 * k) : k + serial);
            ++serial;
            out.push_back(std::move(d));
          }
          std::vector<std::span<const uint8_t>> spans(out.begin() + static_cast<ptrdiff_t>(first), out.end());
          ASSERT_TRUE(sender.Send(spans, *ep));
        }
        ASSERT_EQ(ReceiveAll(r->receivers[0], in, out.size(), s->port), out);
      }
    }
  }
}

}  // namespace
}  // namespace vl::wireguard
