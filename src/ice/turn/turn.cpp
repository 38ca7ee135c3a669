/*
 * Runs the client side of a TURN allocation as a state machine that does no I/O and reads no
 * clock. The caller passes in received bytes and the current time, then drains PollTransmit and
 * PollEvent. Each request goes through start, which files it by transaction ID; its answer travels
 * from HandleInput through handleFrame and handleMessage to handleResponse, and errors and
 * timeouts end in fail. Allocate has to succeed before permissions, channels or data are accepted.
 * The realm, nonce and key learnt from the server's challenge are shared by later requests. No
 * lock is taken, so calls must not overlap.
 */
#include "ice/turn/turn.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/core/byteorder.h"
#include "platform/core/text.h"

namespace vl::ice::turn {
namespace {

using stun::Class;
using stun::Method;

// The largest frame a TCP stream may hold, of either kind: a STUN message
// with the largest length field (20 + 65535) or a ChannelData of 65535 bytes
// plus padding (4 + 65535 + 3). Bytes held between reads are always part of
// one unfinished frame, so never more than this.
constexpr size_t kMaxFrame = std::max(stun::HEADER_SIZE + size_t{65535}, CHANNEL_DATA_HEADER_SIZE + size_t{65535} + 3);

// The numbers are the values of Kind, which also index the two kMethods tables below; a new or
// moved kind must be changed in all three places.
std::string_view kindName(int kind) {
  switch (kind) {
    case 0:
      return "Allocate";
    case 1:
      return "Refresh";
    case 2:
      return "CreatePermission";
    default:
      return "ChannelBind";
  }
}

// Drops fractions and turns negative durations into 0, so 1500 ms becomes 1.
uint32_t seconds(Duration d) {
  return static_cast<uint32_t>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

}  // namespace

std::vector<uint8_t> EncodeChannelData(uint16_t channel, std::span<const uint8_t> data, bool pad) {
  std::vector<uint8_t> out;
  // The empty peer is unused as long as the channel is not 0; with 0, FrameData would build a Send
  // indication instead.
  FrameData(channel, AddrPort{}, data, pad, out);
  return out;
}

void FrameData(uint16_t channel, const AddrPort& peer, std::span<const uint8_t> data, bool pad,
               std::vector<uint8_t>& out) {
  if (channel == 0) {
    stun::Builder b(Method::Send, Class::Indication, stun::NewTransactionID());
    b.AddXorAddress(stun::XOR_PEER_ADDRESS, peer).Add(stun::DATA, data);
    out = std::move(b).Finish();
    return;
  }
  const size_t n = CHANNEL_DATA_HEADER_SIZE + data.size();
  // Rounds up to a multiple of 4: 5 data bytes make n = 9 and a frame of 12. The length field
  // below still says 5, and having two bytes it limits data to 65535.
  out.resize(pad ? (n + 3) & ~size_t{3} : n);
  out[0] = static_cast<uint8_t>(channel >> 8);
  out[1] = static_cast<uint8_t>(channel);
  out[2] = static_cast<uint8_t>(data.size() >> 8);
  out[3] = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), out.begin() + CHANNEL_DATA_HEADER_SIZE);
  // resize keeps old contents when the caller reuses the buffer, so the padding has to be cleared.
  std::fill(out.begin() + static_cast<ptrdiff_t>(n), out.end(), 0);
}

uint16_t Client::BoundChannel(const AddrPort& peerIn) const {
  // IPv4-mapped IPv6 addresses are reduced to IPv4, as they are when entries are stored, so both
  // spellings find the same channel. A binding still waiting for its answer gives 0.
  const AddrPort peer(peerIn.Addr().Unmap(), peerIn.Port());
  auto it = channels_.find(peer);
  return it != channels_.end() && it->second.bound ? it->second.number : 0;
}

bool Client::HasPermission(const IPAddr& peer) const {
  // An entry exists from the moment a permission is requested, so this is true before the server
  // has confirmed it.
  return permissions_.contains(peer.Unmap());
}

Client::Client(ClientConfig cfg) : cfg_(std::move(cfg)) {}

void Client::transmit(std::vector<uint8_t> bytes) {
  transmits_.push_back(std::move(bytes));
}

std::optional<std::vector<uint8_t>> Client::PollTransmit() {
  if (transmits_.empty()) return std::nullopt;
  auto b = std::move(transmits_.front());
  transmits_.pop_front();
  return b;
}

std::optional<Event> Client::PollEvent() {
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::vector<uint8_t> Client::buildRequest(Method m, const stun::TransactionID& id, const Transaction& t) const {
  stun::Builder b(m, Class::Request, id);
  switch (t.kind) {
    case Kind::Allocate:
      b.AddRequestedTransport(PROTO_UDP).AddUint32(stun::LIFETIME, seconds(cfg_.timings.lifetime));
      break;
    case Kind::Refresh:
      b.AddUint32(stun::LIFETIME, seconds(t.lifetime));
      break;
    case Kind::Permission:
      // Permissions are per IP address, so the port carries no meaning and is 0.
      b.AddXorAddress(stun::XOR_PEER_ADDRESS, AddrPort(t.peerIP, 0));
      break;
    case Kind::Channel:
      b.AddChannelNumber(t.channel).AddXorAddress(stun::XOR_PEER_ADDRESS, t.peer);
      break;
  }
  if (!cfg_.software.empty()) b.AddString(stun::SOFTWARE, cfg_.software);
  if (t.authenticated) {
    b.AddString(stun::USERNAME, cfg_.username).AddString(stun::REALM, realm_).AddString(stun::NONCE, nonce_);
    // Must stay after the other attributes: the integrity value covers just what precedes it.
    b.AddIntegrity(key_);
  }
  return std::move(b).Finish();
}

void Client::start(MonoTime now, Transaction t) {
  static constexpr Method kMethods[] = {Method::Allocate, Method::Refresh, Method::CreatePermission,
                                        Method::ChannelBind};
  const stun::TransactionID id = stun::NewTransactionID();
  // The realm is empty until the server's first challenge, so the first Allocate goes out without
  // credentials.
  t.authenticated = !realm_.empty();
  t.bytes = buildRequest(kMethods[static_cast<int>(t.kind)], id, t);
  t.sends = 1;
  t.next =
      now + (cfg_.transport == Transport::TCP
                 ? cfg_.timings.tcpTimeout
                 : (cfg_.timings.maxSends > 1 ? cfg_.timings.rto : cfg_.timings.rto * cfg_.timings.lastWaitFactor));
  transmit(t.bytes);
  transactions_.emplace(id, std::move(t));
}

void Client::retry(MonoTime now, const Transaction& t, int staleRetries) {
  Transaction n = t;
  n.staleRetries = staleRetries;
  // start gives the copy a new transaction ID, the current credentials and a fresh send count.
  start(now, std::move(n));
}

Result<void> Client::Allocate(MonoTime now) {
  if (state_ != State::Idle) return Fail("TURN allocation already started");
  state_ = State::Allocating;
  start(now, Transaction{.kind = Kind::Allocate});
  return {};
}

Result<void> Client::CreatePermission(MonoTime now, const IPAddr& peer) {
  if (state_ != State::Allocated) return Fail("no TURN allocation");
  const IPAddr ip = peer.Unmap();
  Permission& p = permissions_[ip];
  // Repeated calls succeed without another request; the outcome comes once, as a PermissionResult
  // event.
  if (p.pending || p.installed) return {};
  p.pending = true;
  start(now, Transaction{.kind = Kind::Permission, .peerIP = ip});
  return {};
}

Result<void> Client::BindChannel(MonoTime now, const AddrPort& peerIn) {
  if (state_ != State::Allocated) return Fail("no TURN allocation");
  const AddrPort peer(peerIn.Addr().Unmap(), peerIn.Port());
  auto it = channels_.find(peer);
  if (it != channels_.end()) return {};
  if (nextChannel_ > MAX_CHANNEL_NUMBER) return Fail("no free TURN channel numbers");
  Channel c;
  // Numbers just go up, so the number of a failed binding is not handed to another peer.
  c.number = nextChannel_++;
  c.pending = true;
  channels_[peer] = c;
  // The reverse of channels_; both maps must change together. Being filled before the answer, it
  // lets early data on the channel through.
  byChannel_[c.number] = peer;
  // Neither pending nor installed: SendTo accepts the peer at once, the refresh loop skips the
  // entry, and CreatePermission would still send its own request.
  permissions_[peer.Addr()];  // the binding installs the permission too
  start(now, Transaction{.kind = Kind::Channel, .peer = peer, .channel = c.number});
  return {};
}

Result<void> Client::SendTo(const AddrPort& peerIn, std::span<const uint8_t> data) {
  if (state_ != State::Allocated) return Fail("no TURN allocation");
  const AddrPort peer(peerIn.Addr().Unmap(), peerIn.Port());
  // Until the binding is confirmed this is 0 and the data travels in a Send indication.
  const uint16_t channel = BoundChannel(peer);
  if (channel == 0 && !HasPermission(peer.Addr()))
    return Fail(fmt::format("no TURN permission for {}", peer.Addr().String()));
  std::vector<uint8_t> out;
  FrameData(channel, peer, data, PadsFrames(), out);
  transmit(std::move(out));
  return {};
}

void Client::HandleInput(MonoTime now, std::span<const uint8_t> bytes) {
  if (state_ == State::Closed) return;
  if (cfg_.transport == Transport::UDP) {
    handleFrame(now, bytes);
    return;
  }
  stream_.insert(stream_.end(), bytes.begin(), bytes.end());
  size_t off = 0;
  // Four bytes are enough to tell the kind and length of either frame.
  while (stream_.size() - off >= 4) {
    const uint8_t* p = stream_.data() + off;
    size_t frame;
    size_t length = LoadBE16(p + 2);
    // The top two bits are 00 for STUN and 01 for ChannelData. STUN's length leaves out its
    // 20-byte header; ChannelData's leaves out header and padding, so a length of 5 takes 4 + 8 =
    // 12 bytes.
    if ((p[0] & 0xC0) == 0) {
      frame = stun::HEADER_SIZE + length;
    } else if ((p[0] & 0xC0) == 0x40) {
      frame = CHANNEL_DATA_HEADER_SIZE + ((length + 3) & ~size_t{3});
    } else {
      // Nothing after this byte can be framed again: the stream is lost.
      ++stats_.malformed;
      stream_.clear();
      lose(Error("TURN stream out of sync"));
      return;
    }
    if (stream_.size() - off < frame) break;
    // The span points into stream_, so nothing called from here may change stream_; consumed bytes
    // are erased once, after the loop.
    handleFrame(now, std::span<const uint8_t>(p, frame));
    if (state_ == State::Closed) return;
    off += frame;
  }
  stream_.erase(stream_.begin(), stream_.begin() + static_cast<ptrdiff_t>(off));
  if (stream_.size() > kMaxFrame) {  // cannot happen: what is left is less than one frame
    ++stats_.malformed;
    stream_.clear();
    lose(Error("TURN stream out of sync"));
  }
}

void Client::handleFrame(MonoTime now, std::span<const uint8_t> frame) {
  if (frame.size() >= CHANNEL_DATA_HEADER_SIZE && (frame[0] & 0xC0) == 0x40) {
    const uint16_t channel = LoadBE16(frame.data());
    const size_t length = LoadBE16(frame.data() + 2);
    // Extra bytes are allowed, since a frame may carry padding beyond its stated length.
    if (frame.size() < CHANNEL_DATA_HEADER_SIZE + length) {
      ++stats_.malformed;
      return;
    }
    auto it = byChannel_.find(channel);
    if (it == byChannel_.end() || state_ != State::Allocated) {
      ++stats_.unknownChannel;
      return;
    }
    auto data = frame.subspan(CHANNEL_DATA_HEADER_SIZE, length);
    events_.push_back(PeerData{it->second, std::vector<uint8_t>(data.begin(), data.end())});
    return;
  }
  auto m = stun::Message::Parse(frame);
  if (!m) {
    ++stats_.malformed;
    return;
  }
  handleMessage(now, *m);
}

void Client::handleMessage(MonoTime now, const stun::Message& m) {
  const Class cls = m.GetClass();
  if (m.Is(Method::Data, Class::Indication)) {
    auto peer = m.XorAddress(stun::XOR_PEER_ADDRESS);
    auto data = m.Get(stun::DATA);
    if (!peer || !data || state_ != State::Allocated) {
      ++stats_.malformed;
      return;
    }
    events_.push_back(PeerData{*peer, std::vector<uint8_t>(data->begin(), data->end())});
    return;
  }
  if (cls != Class::SuccessResponse && cls != Class::ErrorResponse) {
    ++stats_.malformed;
    return;
  }
  auto it = transactions_.find(m.Transaction());
  if (it == transactions_.end()) {
    ++stats_.unmatched;
    return;
  }
  static constexpr Method kMethods[] = {Method::Allocate, Method::Refresh, Method::CreatePermission,
                                        Method::ChannelBind};
  // A wrong method leaves the transaction in place, so the proper answer can still arrive.
  if (m.GetMethod() != static_cast<uint16_t>(kMethods[static_cast<int>(it->second.kind)])) {
    ++stats_.unmatched;
    return;
  }
  // A success to an authenticated request must prove it knows the key; an
  // error may lack MESSAGE-INTEGRITY (401, 438) but must not carry a bad one.
  const bool verified = it->second.authenticated && m.HasIntegrity() && m.CheckIntegrity(key_);
  const bool bad =
      it->second.authenticated && (cls == Class::SuccessResponse ? !verified : m.HasIntegrity() && !verified);
  if (bad) {
    ++stats_.unauthenticated;
    if (cfg_.transport == Transport::UDP) return;  // as if never received; retransmission goes on
    // Over TCP nothing will be sent again, so the request fails now instead of waiting for its
    // timeout.
    Transaction t = std::move(it->second);
    transactions_.erase(it);
    fail(std::move(t), Error(fmt::format("{} response failed authentication", kindName(static_cast<int>(t.kind)))));
    return;
  }
  // Taken out of the map first, because handling it may add a retry to transactions_ or clear the
  // map.
  Transaction t = std::move(it->second);
  transactions_.erase(it);
  handleResponse(now, std::move(t), m);
}

void Client::handleResponse(MonoTime now, Transaction t, const stun::Message& m) {
  const std::string_view name = kindName(static_cast<int>(t.kind));
  if (m.GetClass() == Class::ErrorResponse) {
    auto ec = m.Error();
    if (!ec) {
      fail(std::move(t), Wrap(fmt::format("{} error response", name), ec.error()));
      return;
    }
    // Just an unauthenticated request is retried; a 401 to one that carried credentials means they
    // were refused and falls through to fail, which also prevents an endless loop.
    if (ec->code == stun::CODE_UNAUTHORIZED && !t.authenticated) {
      auto realm = m.Realm();
      auto nonce = m.Nonce();
      if (realm && nonce) {
        realm_ = *realm;
        nonce_ = *nonce;
        key_ = stun::LongTermKey(cfg_.username, realm_, cfg_.password);
        retry(now, t, t.staleRetries);
        return;
      }
    }
    // Allows three retries, so the fourth stale-nonce answer in a row fails the request.
    if (ec->code == stun::CODE_STALE_NONCE && t.staleRetries < 3) {
      if (auto nonce = m.Nonce()) {
        nonce_ = *nonce;
        if (auto realm = m.Realm()) realm_ = *realm;
        key_ = stun::LongTermKey(cfg_.username, realm_, cfg_.password);
        retry(now, t, t.staleRetries + 1);
        return;
      }
    }
    fail(std::move(t), Error(fmt::format("{} failed: {} {}", name, ec->code, ec->reason)));
    return;
  }

  switch (t.kind) {
    case Kind::Allocate: {
      auto relayed = m.XorAddress(stun::XOR_RELAYED_ADDRESS);
      if (!relayed) {
        fail(std::move(t), Wrap("Allocate response", relayed.error()));
        return;
      }
      Allocated a;
      a.relayed = *relayed;
      if (auto mapped = m.XorAddress(stun::XOR_MAPPED_ADDRESS)) a.mapped = *mapped;
      auto lifetime = m.Uint32(stun::LIFETIME);
      a.lifetime = lifetime ? Duration(std::chrono::seconds(*lifetime)) : cfg_.timings.lifetime;
      state_ = State::Allocated;
      relayed_ = a.relayed;
      // Half the lifetime is the floor for short ones. With refreshBefore at 60 s, a lifetime of
      // 600 s is refreshed after 540 s, and one of 80 s after 40 s instead of 20.
      refreshAt_ = now + std::max(a.lifetime - cfg_.timings.refreshBefore, a.lifetime / 2);
      events_.push_back(std::move(a));
      return;
    }
    case Kind::Refresh: {
      auto lifetime = m.Uint32(stun::LIFETIME);
      const Duration d = lifetime ? Duration(std::chrono::seconds(*lifetime)) : cfg_.timings.lifetime;
      refreshAt_ = now + std::max(d - cfg_.timings.refreshBefore, d / 2);
      return;
    }
    case Kind::Permission: {
      auto it = permissions_.find(t.peerIP);
      if (it == permissions_.end()) return;
      // Refreshes take this path too, but just the first success is reported.
      const bool first = !it->second.installed;
      it->second = Permission{.installed = true, .pending = false, .refreshAt = now + cfg_.timings.permissionRefresh};
      if (first) events_.push_back(PermissionResult{t.peerIP, std::nullopt});
      return;
    }
    case Kind::Channel: {
      auto it = channels_.find(t.peer);
      if (it == channels_.end()) return;
      const bool first = !it->second.bound;
      it->second.bound = true;
      it->second.pending = false;
      it->second.refreshAt = now + cfg_.timings.channelRefresh;
      if (first) events_.push_back(ChannelResult{t.peer, t.channel, std::nullopt});
      return;
    }
  }
}

void Client::fail(Transaction t, Error err) {
  switch (t.kind) {
    case Kind::Allocate:
      state_ = State::Failed;
      events_.push_back(AllocationFailed{std::move(err)});
      return;
    case Kind::Refresh:
      // Without a refresh the allocation cannot be kept, so this ends the whole client, not just
      // one request.
      lose(std::move(err));
      return;
    case Kind::Permission:
      permissions_.erase(t.peerIP);
      events_.push_back(PermissionResult{t.peerIP, std::move(err)});
      return;
    case Kind::Channel:
      // With both entries gone, BindChannel can try this peer again under a new number.
      channels_.erase(t.peer);
      byChannel_.erase(t.channel);
      events_.push_back(ChannelResult{t.peer, t.channel, std::move(err)});
      return;
  }
}

void Client::lose(Error err) {
  // Keeps AllocationFailed from being reported twice.
  if (state_ == State::Closed || state_ == State::Failed) return;
  state_ = State::Failed;
  transactions_.clear();
  permissions_.clear();
  channels_.clear();
  byChannel_.clear();
  events_.push_back(AllocationFailed{std::move(err)});
}

void Client::HandleTimeout(MonoTime now) {
  if (state_ == State::Closed) return;
  // Collected first and failed afterwards, because fail can reach lose, which clears transactions_
  // and would break the loop over it.
  std::vector<stun::TransactionID> expired;
  for (auto& [id, t] : transactions_) {
    if (t.next > now) continue;
    if (cfg_.transport == Transport::UDP && t.sends < cfg_.timings.maxSends) {
      transmit(t.bytes);
      ++t.sends;
      // With rto 500 ms, maxSends 3 and lastWaitFactor 16, sends happen at 0, 500 and 1500 ms, and
      // the request expires at 9500 ms.
      t.next = now + (t.sends < cfg_.timings.maxSends ? cfg_.timings.rto * (int64_t{1} << (t.sends - 1))
                                                      : cfg_.timings.rto * cfg_.timings.lastWaitFactor);
    } else {
      expired.push_back(id);
    }
  }
  for (const auto& id : expired) {
    auto it = transactions_.find(id);
    // An earlier expiry in this loop may have cleared the rest.
    if (it == transactions_.end()) continue;
    Transaction t = std::move(it->second);
    transactions_.erase(it);
    const std::string_view name = kindName(static_cast<int>(t.kind));
    fail(std::move(t), Error(fmt::format("{} request to the TURN server timed out", name)));
  }
  if (state_ != State::Allocated) return;
  if (now >= refreshAt_) {
    // Marks a refresh in flight, so no second one starts and NextTimeout ignores it; the answer
    // sets the real time.
    refreshAt_ = MonoTime::max();
    start(now, Transaction{.kind = Kind::Refresh, .lifetime = cfg_.timings.lifetime});
  }
  for (auto& [ip, p] : permissions_) {
    if (p.installed && !p.pending && now >= p.refreshAt) {
      p.pending = true;
      // start adds to transactions_ but not to permissions_, so this loop stays valid.
      start(now, Transaction{.kind = Kind::Permission, .peerIP = ip});
    }
  }
  for (auto& [peer, c] : channels_) {
    if (c.bound && !c.pending && now >= c.refreshAt) {
      c.pending = true;
      start(now, Transaction{.kind = Kind::Channel, .peer = peer, .channel = c.number});
    }
  }
}

// Gives the earliest deadline, which may already have passed, or nothing if there is none. Entries
// with a request pending are covered by that transaction's own deadline.
std::optional<MonoTime> Client::NextTimeout() const {
  if (state_ == State::Closed) return std::nullopt;
  std::optional<MonoTime> next;
  auto take = [&](MonoTime t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& [id, t] : transactions_) take(t.next);
  if (state_ == State::Allocated) {
    if (refreshAt_ != MonoTime::max()) take(refreshAt_);
    for (const auto& [ip, p] : permissions_) {
      if (p.installed && !p.pending) take(p.refreshAt);
    }
    for (const auto& [peer, c] : channels_) {
      if (c.bound && !c.pending) take(c.refreshAt);
    }
  }
  return next;
}

void Client::Close(MonoTime now) {
  (void)now;
  if (state_ == State::Closed) return;
  if (state_ == State::Allocated) {
    // A lifetime of 0 asks the server to free the allocation. It is sent once and not filed in
    // transactions_, since HandleInput ignores answers after closing; the caller must still drain
    // PollTransmit for it to leave.
    Transaction t{.kind = Kind::Refresh, .lifetime = Duration(0)};
    t.authenticated = !realm_.empty();
    transmit(buildRequest(Method::Refresh, stun::NewTransactionID(), t));
  }
  state_ = State::Closed;
  transactions_.clear();
  permissions_.clear();
  channels_.clear();
  byChannel_.clear();
  stream_.clear();
}

}  // namespace vl::ice::turn
