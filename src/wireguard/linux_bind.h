// The standard Linux bind: an IPv4 and an IPv6 UDP socket on one port,
// batched with recvmmsg/sendmmsg (Send never blocks: a full socket buffer
// drops the rest of the batch, counted in SendDrops), with UDP GSO (runs of equal-size datagrams
// to one endpoint leave as one segmented send) and UDP GRO where the kernel
// has them. One receive function reads both sockets (and another source of
// datagrams, if given); a hook may filter what the IPv4 socket brings (the
// agent's shared socket takes STUN out there).
//
// Each received endpoint carries the local address the datagram arrived on
// (IP_PKTINFO / IPV6_PKTINFO), and Send answers from that address, so a
// host with several addresses replies from the one the peer used.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/core/fd.h"
#include "wireguard/wireguard.h"

namespace vl::wireguard {

// What a socket's reader keeps between batches when UDP GRO is on: the
// datagrams split out of a coalesced read that did not fit the caller's
// batch. Storage grows to the largest burst and is then reused.
struct ReceiveState {
  bool gro = false;
  std::vector<uint8_t> scratch;  // for callers whose buffers cannot hold a coalesced read
  // Datagrams of the last coalesced reads that did not fit the caller's
  // batch: they stay in scratch, which no read overwrites until they are
  // taken.
  struct Held {
    size_t offset;  // in scratch
    size_t size;
    AddrPort from;
    IPAddr local;  // the address it arrived on
    int ifIndex = 0;
  };
  std::vector<Held> pending;
  size_t next = 0;
};

// The descriptors of one Open and the lock that keeps them open while they
// are used. ReceiveBatch (for its whole wait) and Send hold `use` shared and
// check `closed` under it; Close sets `closed`, wakes the readers, takes
// `use` exclusively (so it waits until no reader or sender is inside) and
// only then closes them. A reader or sender that comes later sees `closed`
// and never touches a descriptor number that may have been reused.
// Thread-safe.
struct BindDescriptors {
  std::shared_mutex use;
  // Set before Close waits for `use`: whoever sees it leaves at once (so
  // readers and senders that keep coming cannot hold Close off).
  std::atomic<bool> closed{false};
  Fd fd4, fd6, wake;  // closed under `use` held exclusively
};

// Sees the datagrams a socket brought before WireGuard does (equal
// lengths); a datagram whose size it sets to 0 is skipped.
using ReceiveFilter = std::function<void(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                                         std::span<const Endpoint> endpoints)>;

// A socket of the bind with the descriptor that Close signals. `state` is
// shared by the copies of one socket; a socket has one reader at a time.
// `descriptors` (empty only for sockets not made by LinuxBind) guards fd and
// wakeFd; the sockets of one Open share them. `filter` (may be empty) sees
// every datagram read from this socket.
struct BindSocket {
  int fd = -1;
  int wakeFd = -1;
  std::shared_ptr<ReceiveState> state;
  std::shared_ptr<BindDescriptors> descriptors;
  ReceiveFilter filter;
};

// Datagrams that reach WireGuard by another way than the sockets (a queue
// filled by other threads), read by the sockets' reader. `fd` is readable
// whenever the source has datagrams (it may also be readable when it has
// none); `read` takes at most packets.size() of them without waiting and
// returns how many.
struct ReceiveSource {
  int fd = -1;
  std::function<size_t(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                       std::span<Endpoint> endpoints)>
      read;
};

// Reads a batch from the sockets of one Open (at most two, sharing their
// descriptors and wakeFd) and from `extra` when it has a read: waits until
// one has a datagram or Close, then takes what the ready ones have, the
// batch shared evenly between them so that a busy one cannot starve
// another. Each GRO-coalesced read is split back into its datagrams (so a
// demultiplexer behind this sees single datagrams); those that did not fit
// count as ready at the next call. ErrBindClosed after Close.
Result<size_t> ReceiveBatch(std::span<const BindSocket> socks, std::span<const std::span<uint8_t>> packets,
                            std::span<size_t> sizes, std::span<Endpoint> endpoints,
                            const ReceiveSource& extra = {});

class LinuxBind final : public Bind {
 public:
  // Two 64 KiB GRO reads' worth: a receiver then hands a flow to the TUN
  // in runs long enough to be written as one super-packet (one stream
  // through two devices in bench/wireguard: 1.1x the throughput of 32; 128
  // gave no more).
  static constexpr size_t kBatchSize = 64;
  // Called at every Open with the new IPv4 socket; returns its filter.
  using IPv4FilterCreator = std::function<ReceiveFilter(const BindSocket& socket)>;

  // `offloads` false keeps UDP GSO and GRO off even where the kernel has them.
  // `extra` (when it has a read) is read by the receive function beside the
  // sockets, at every Open.
  explicit LinuxBind(IPv4FilterCreator createIPv4Filter = {}, bool offloads = true, ReceiveSource extra = {});
  ~LinuxBind() override;

  // Opens the IPv4 and (where the host has it) the IPv6 socket; one receive
  // function reads both and the extra source.
  Result<BindOpenResult> Open(uint16_t port) override;
  // Wakes the readers, waits until none is reading and no Send is sending,
  // then closes the sockets: the port is free again when Close returns.
  Result<void> Close() override;
  Result<void> SetMark(uint32_t mark) override;
  Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& endpoint) override;
  Result<Endpoint> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() override { return kBatchSize; }
  // Datagrams Send dropped because the socket buffer was full.
  uint64_t SendDrops() const { return sendDrops_.load(std::memory_order_relaxed); }

 private:
  void closeLocked();
  IPv4FilterCreator createIPv4Filter_;
  const bool offloads_;
  const ReceiveSource extra_;
  // Cleared for good when the kernel refuses a segmented send (EIO).
  std::atomic<bool> gso_{false};
  std::atomic<uint64_t> sendDrops_{0};
  std::mutex mu_;
  // The open sockets; empty when closed. Send copies the pointer under mu_
  // and uses the descriptors outside it (under their `use` lock). Lock
  // order: mu_ > BindDescriptors::use.
  std::shared_ptr<BindDescriptors> open_;
};

}  // namespace vl::wireguard
