/*
 * Moves packets through memory in place of a TUN device and UDP sockets. Injected packets queue
 * until Read hands them out in batches, and written ones queue until NextWritten takes them. A
 * datagram sent on a bind goes through the network's Route, which asks the filter, looks up the
 * destination and calls Deliver on that bind, where the receiver returned by Open picks it up.
 * Route holds the network's mutex while it takes a bind's, so bind code calls the network only
 * with its own mutex released.
 */
#include "wireguard/testing/fakes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vl::wireguard::testing {

std::vector<uint8_t> IPv4Packet(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, size_t payload, uint8_t fill) {
  // Header bytes not set below, such as the checksum, keep the value of `fill`.
  std::vector<uint8_t> p(20 + payload, fill);
  p[0] = 0x45;
  // Total length in network byte order: a payload of 300 gives 320, stored as 0x01 0x40. It fits
  // the two bytes up to a payload of 65515.
  p[2] = static_cast<uint8_t>((20 + payload) >> 8);
  p[3] = static_cast<uint8_t>(20 + payload);
  p[8] = 64;
  p[9] = 1;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  return p;
}

void FakeTun::Inject(std::vector<uint8_t> packet) {
  {
    std::lock_guard l(mu_);
    in_.push_back(std::move(packet));
  }
  // Read and NextWritten wait on the same condition variable, so waking a single waiter could pick
  // the wrong one.
  cv_.notify_all();
}

std::optional<std::vector<uint8_t>> FakeTun::NextWritten(std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  if (!cv_.wait_for(l, limit, [&] { return !out_.empty(); })) return std::nullopt;
  auto p = std::move(out_.front());
  out_.pop_front();
  return p;
}

size_t FakeTun::WrittenCount() {
  std::lock_guard l(mu_);
  return written_;
}

Result<size_t> FakeTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return closed_ || !in_.empty(); });
  // Closing wins over queued packets: what is left in in_ is not handed out.
  if (closed_) return Fail(Error("tun closed"));
  size_t n = 0;
  while (n < bufs.size() && !in_.empty()) {
    auto& p = in_.front();
    // The first `offset` bytes stay untouched and sizes[n] counts the packet alone: 100 bytes at
    // offset 16 fill bytes 16 to 115 and report 100.
    std::memcpy(bufs[n].data() + offset, p.data(), p.size());
    sizes[n] = p.size();
    in_.pop_front();
    ++n;
  }
  return n;
}

void FakeTun::FailWrites(bool fail) {
  std::lock_guard l(mu_);
  failWrites_ = fail;
}

TunWriteResult FakeTun::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  {
    std::lock_guard l(mu_);
    if (failWrites_) return {0, Error::FromErrno(EIO, "write tun")};
    for (auto b : bufs) out_.emplace_back(b.begin() + static_cast<ptrdiff_t>(offset), b.end());
    // A running total; NextWritten does not lower it.
    written_ += bufs.size();
  }
  cv_.notify_all();
  return {bufs.size(), std::nullopt};
}

Result<void> FakeTun::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  return {};
}

// The network keeps a raw pointer to an open bind, so it must be unregistered before it goes.
// Close uses net_, so the network must outlive the bind.
FakeBind::~FakeBind() {
  (void)Close();
}

Result<BindOpenResult> FakeBind::Open(uint16_t port) {
  {
    std::lock_guard l(mu_);
    if (open_) return Fail(Error("already open"));
  }
  // Registered before taking our lock: the network delivers under its own.
  uint16_t bound = net_.Register(this, addr_, port);
  if (bound == 0) return Fail(Error::System(std::make_error_code(std::errc::address_in_use), "bind"));
  std::lock_guard l(mu_);
  port_ = bound;
  // Until this is set, Deliver drops whatever the network already routes here.
  open_ = true;
  // Ties the receiver to this opening. After Open, Close and Open again, open_ is true once more,
  // but the first receiver holds 1 while generation_ is 2, so it fails instead of taking the new
  // opening's datagrams.
  uint64_t gen = ++generation_;
  BindOpenResult r;
  r.port = port_;
  r.receivers.push_back([this, gen](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                    std::span<Endpoint> eps) -> Result<size_t> {
    std::unique_lock l(mu_);
    // Closing ends the wait even while receiving is held.
    cv_.wait(l, [&] { return !open_ || generation_ != gen || (!queue_.empty() && !hold_); });
    if (!open_ || generation_ != gen) return Fail(ErrBindClosed);
    size_t n = 0;
    while (n < bufs.size() && !queue_.empty()) {
      auto& [d, from] = queue_.front();
      // A datagram longer than the buffer is cut and its tail lost: 1500 bytes into a 1400-byte
      // buffer report 1400.
      size_t len = std::min(d.size(), bufs[n].size());
      if (len > 0) std::memcpy(bufs[n].data(), d.data(), len);  // an empty datagram may have no storage
      sizes[n] = len;
      eps[n] = Endpoint{from, {}, 0};
      queue_.pop_front();
      ++n;
    }
    return n;
  });
  return r;
}

Result<void> FakeBind::Close() {
  {
    std::lock_guard l(mu_);
    if (!open_) return {};
    open_ = false;
    queue_.clear();
  }
  // Waits for a delivery in progress, since Route delivers under the network's mutex. Calling this
  // with mu_ held could deadlock against that delivery, which needs mu_.
  net_.Unregister(this);
  cv_.notify_all();
  return {};
}

Result<void> FakeBind::SetMark(uint32_t) {
  std::lock_guard l(mu_);
  if (failSetMark_) return Fail(Error::System(std::make_error_code(std::errc::operation_not_permitted), "set mark"));
  return {};
}

void FakeBind::FailSetMark(bool fail) {
  std::lock_guard l(mu_);
  failSetMark_ = fail;
}

void FakeBind::RefuseSendsTo(std::optional<AddrPort> dst) {
  std::lock_guard l(mu_);
  refused_ = std::move(dst);
}

Result<void> FakeBind::Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) {
  AddrPort from;
  {
    std::lock_guard l(mu_);
    // Refuses the whole batch before any of it is counted or routed.
    if (refused_ && *refused_ == ep.dst) return Fail(ErrSendDropped);
    from = AddrPort(addr_, port_);
  }
  for (auto b : bufs) {
    // Counts datagrams handed to the network, including those the filter drops or that find no
    // bind.
    ++sent_;
    net_.Route(std::vector<uint8_t>(b.begin(), b.end()), from, ep.dst);
  }
  return {};
}

Result<Endpoint> FakeBind::ParseEndpoint(std::string_view text) {
  auto ap = AddrPort::Parse(text);
  if (!ap) return Fail(ap.error());
  return Endpoint{AddrPort(ap->Addr().Unmap(), ap->Port()), {}, 0};
}

void FakeBind::HoldReceive(bool hold) {
  {
    std::lock_guard l(mu_);
    hold_ = hold;
  }
  cv_.notify_all();
}

size_t FakeBind::Pending() {
  std::lock_guard l(mu_);
  return queue_.size();
}

AddrPort FakeBind::LocalAddr() {
  std::lock_guard l(mu_);
  return AddrPort(addr_, port_);
}

void FakeBind::Deliver(std::vector<uint8_t> datagram, AddrPort from) {
  {
    std::lock_guard l(mu_);
    if (!open_) return;
    queue_.emplace_back(std::move(datagram), std::move(from));
  }
  cv_.notify_all();
}

void FakeNetwork::SetFilter(Filter f) {
  std::lock_guard l(mu_);
  filter_ = std::move(f);
}

uint16_t FakeNetwork::Register(FakeBind* b, const IPAddr& addr, uint16_t port) {
  std::lock_guard l(mu_);
  // Automatic ports count up from 40000 across all addresses. A result of 0 means that the address
  // and port are already taken.
  if (port == 0) port = nextPort_++;
  AddrPort key(addr, port);
  if (binds_.count(key)) return 0;
  binds_[key] = b;
  return port;
}

void FakeNetwork::Unregister(FakeBind* b) {
  std::lock_guard l(mu_);
  std::erase_if(binds_, [b](const auto& e) { return e.second == b; });
}

void FakeNetwork::Route(std::vector<uint8_t> datagram, const AddrPort& from, const AddrPort& to) {
  Filter filter;
  {
    std::lock_guard l(mu_);
    // Works on a copy, so SetFilter can replace the filter while a call to the old one is still
    // running.
    filter = filter_;
  }
  // Outside the lock: a filter may hold one sender without stopping others.
  if (filter && !filter(datagram, from, to)) return;
  FakeBind* target = nullptr;
  {
    std::lock_guard l(mu_);
    auto it = binds_.find(to);
    // With no bind at the destination the datagram vanishes, and Send still reports success, as
    // with UDP.
    if (it == binds_.end()) return;
    target = it->second;
    // Deliver under the network lock so an unregistering bind cannot vanish
    // meanwhile.
    target->Deliver(std::move(datagram), from);
  }
}

}  // namespace vl::wireguard::testing
