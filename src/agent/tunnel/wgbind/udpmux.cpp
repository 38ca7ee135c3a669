/*
 * Shares one UDP socket among many ICE agents by sorting incoming STUN messages to the right
 * agent's connection. Outgoing packets go from a connection through the socket wrapper, which can
 * refuse destinations inside routed networks, and on the way the mux notes the remote address and
 * the request's transaction id. Incoming messages reach the outer mux first, which keeps the
 * answers to its own reflexive-address requests and passes the rest to the inner mux; that one
 * picks a connection by USERNAME, transaction or remote address. The connection copies the message
 * into a bounded inbox, and a handler on the agent's executor empties it in batches. Maps, inboxes
 * and pending queries each have their own mutex, and completion callbacks run with none of them
 * held.
 */
#include <fmt/format.h>

#include <algorithm>

#include "agent/traversal/ifdiscovery/ifdiscovery.h"
#include "agent/tunnel/wgbind/wgbind.h"
#include "platform/core/byteorder.h"
#include "platform/logging/logging.h"

namespace vl::tunnel::wgbind {

namespace stun = ice::stun;

namespace {

// Room an entry keeps beside the packet for the lengths and the sender's
// address: the largest message passed on is 8192 bytes.
constexpr size_t kEntryReserve = 512;
// Entries handed to a receiver in one handler of its strand.
constexpr int kDrainBatch = 32;

bool isIPv6(const AddrPort& a) {
  return a.Addr().Is6() && !a.Addr().Is4In6();
}

// Twelve leading zero bytes rule out ::, ::1 and the old IPv4-compatible form, so the IPv6
// loopback is not listed even when loopback is asked for.
bool usableIPv6(const IPAddr& ip) {
  if (!ip.Is6()) return false;
  const auto b = ip.Bytes16();
  if (std::all_of(b.begin(), b.begin() + 12, [](uint8_t x) { return x == 0; })) return false;
  if (b[0] == 0xFE && b[1] >= 0xC0) return false;  // site-local
  return !ip.IsLinkLocalUnicast() && !ip.IsLinkLocalMulticast();
}

// Lists the addresses of interfaces that are up and pass the optional name filter. Mapped IPv4
// addresses are returned in plain IPv4 form and depend on v4, not v6. Loopback is tested on the
// interface and again on each address, since a loopback address can sit on another interface.
Result<std::vector<IPAddr>> hostIPs(ice::Net& net, const std::function<bool(std::string_view)>& filter, bool v4,
                                    bool v6, bool includeLoopback) {
  auto ifaces = net.Interfaces();
  if (!ifaces) return Fail(ifaces.error());
  std::vector<IPAddr> out;
  for (const ice::Interface& i : *ifaces) {
    if (!i.up || (i.loopback && !includeLoopback)) continue;
    if (filter && !filter(i.name)) continue;
    for (const Prefix& p : i.addrs) {
      const IPAddr& ip = p.Addr();
      if (ip.IsLoopback() && !includeLoopback) continue;
      if (ip.Is4() || ip.Is4In6()) {
        if (v4) out.push_back(ip.Unmap());
      } else if (v6 && usableIPv6(ip)) {
        out.push_back(ip);
      }
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// UDPConn

UDPConn::UDPConn(std::shared_ptr<directnet::PacketSocket> sock, FilterFn routeFilter, std::optional<Prefix> wgAddr)
    : sock_(std::move(sock)), routeFilter_(std::move(routeFilter)), wgAddr_(std::move(wgAddr)) {}

// Without a route filter nothing is checked, not even the WireGuard network. With one, a cached
// true refuses at once, a cached false sends at once, and an unknown destination goes through
// checkDestination. The cache key is the full address text with its port, so two ports of one host
// take two verdicts.
Result<void> UDPConn::WriteTo(std::span<const uint8_t> packet, const AddrPort& to) {
  if (routeFilter_) {
    const std::string dest = to.String();
    std::optional<bool> routed;
    {
      std::lock_guard l(cacheMu_);
      if (auto it = routedCache_.find(dest); it != routedCache_.end()) routed = it->second;
    }
    if (routed.value_or(false)) return Fail(fmt::format("refusing to send to {}: it is inside a routed network", dest));
    if (!routed) {
      if (auto r = checkDestination(to); !r) return r;
    }
  }
  auto n = sock_->WriteTo(packet, to);
  if (!n) return Fail(n.error());
  return {};
}

// Success means the packet may go. Only verdicts of the route filter are cached: an invalid
// address, a failed lookup and a refusal for the WireGuard network are worked out again on the
// next packet.
Result<void> UDPConn::checkDestination(const AddrPort& to) {
  const std::string dest = to.String();
  const IPAddr ip = to.Addr().Unmap();
  if (!ip.IsValid()) {
    logging::Error("ICE mux: cannot parse address {}: {}", dest, Error("invalid address"));
    return {};
  }
  if (wgAddr_ && wgAddr_->Masked().Contains(ip)) {
    logging::Warn("Address {} is part of the Veltrana network {}, refusing to write", dest, wgAddr_->String());
    return Fail(
        fmt::format("address {} is part of the Veltrana network {}, refusing to write", dest, wgAddr_->String()));
  }
  auto verdict = routeFilter_(ip);
  if (!verdict) {
    logging::Error("ICE mux: route lookup for {}: {}", dest, verdict.error());
    return {};
  }
  {
    // The lock is taken only now, so a slow route lookup does not hold up writers to other
    // destinations. Once the cache is full it takes no more verdicts, and a destination that is
    // not in it is looked up for each packet.
    std::lock_guard l(cacheMu_);
    if (routedCache_.size() < kMaxCachedVerdicts) routedCache_[dest] = verdict->routed;
  }
  if (verdict->routed) {
    logging::Info("ICE mux: refusing to send to {}: it is inside routed network {}", dest, verdict->prefix.String());
    return Fail(fmt::format("refusing to send to {}: it is inside routed network {}", dest, verdict->prefix.String()));
  }
  return {};
}

size_t UDPConn::CachedVerdicts() {
  std::lock_guard l(cacheMu_);
  return routedCache_.size();
}

// Has an effect only when the socket is a directnet::PacketConn; other socket types ignore it.
void UDPConn::RemoveAddress(const std::string& dest) {
  if (auto* pc = dynamic_cast<directnet::PacketConn*>(sock_.get())) pc->RemoveAddress(dest);
}

// The exchange lets the first call alone close the socket; later or concurrent calls return
// success without waiting for it.
Result<void> UDPConn::Close() {
  if (closed_.exchange(true)) return {};
  return sock_->Close();
}

// ---------------------------------------------------------------------------
// Inbox entries
//
// An entry, in one pooled buffer (lengths and the port little-endian):
//   [2: packet length L][L: the STUN message][2: address block length A][A: address block]
// Address block: [2: text length T][T: IP text][2: port][rest: IPv6 zone]

namespace {

void packEntry(UDPMuxDefault::Entry& e, std::span<const uint8_t> packet, const AddrPort& from) {
  uint8_t* p = e.data();
  StoreLE16(p, static_cast<uint16_t>(packet.size()));
  std::copy(packet.begin(), packet.end(), p + 2);
  const IPAddr ip = from.Addr().WithZone("");
  const std::string text = ip.String();
  const std::string& zone = from.Addr().Zone();
  uint8_t* a = p + 4 + packet.size();
  StoreLE16(a, static_cast<uint16_t>(text.size()));
  std::copy(text.begin(), text.end(), a + 2);
  StoreLE16(a + 2 + text.size(), from.Port());
  std::copy(zone.begin(), zone.end(), a + 4 + text.size());
  StoreLE16(p + 2 + packet.size(), static_cast<uint16_t>(4 + text.size() + zone.size()));
}

// The packet is a view into the entry's buffer, so it must not be used once the entry is back in
// the pool.
struct Unpacked {
  std::span<const uint8_t> packet;
  AddrPort from;
};

// Each length is checked against what encloses it before the bytes behind it are read: the packet
// against the buffer, the address block against the rest, the text against the block. What remains
// of the block after its 4 fixed bytes and the text is the zone: a block of 12 with a text of 8
// has none.
Result<Unpacked> unpackEntry(const UDPMuxDefault::Entry& e) {
  const uint8_t* p = e.data();
  const size_t n = LoadLE16(p);
  if (n + 4 > e.size()) return Fail(ErrShortBuffer);
  const size_t alen = LoadLE16(p + 2 + n);
  const uint8_t* a = p + 4 + n;
  if (alen < 4 || n + 4 + alen > e.size()) return Fail("ICE mux: damaged address block");
  const size_t tlen = LoadLE16(a);
  if (tlen + 4 > alen) return Fail("ICE mux: damaged address block");
  auto ip = IPAddr::Parse(std::string_view(reinterpret_cast<const char*>(a + 2), tlen));
  if (!ip) return Fail(ip.error());
  const uint16_t port = LoadLE16(a + 2 + tlen);
  std::string zone(reinterpret_cast<const char*>(a + 4 + tlen), alen - 4 - tlen);
  IPAddr addr = zone.empty() ? *ip : ip->WithZone(std::move(zone));
  return Unpacked{std::span<const uint8_t>(p + 2, n), AddrPort(std::move(addr), port)};
}

}  // namespace

// Buffers of the inboxes, shared by the connections of one mux.
class UDPMuxDefault::Pool {
 public:
  // A reused buffer still holds its former contents; packEntry writes the lengths that tell which
  // bytes count. A new buffer is allocated outside the lock.
  std::unique_ptr<Entry> Get() {
    {
      std::lock_guard l(mu_);
      if (!free_.empty()) {
        auto e = std::move(free_.back());
        free_.pop_back();
        return e;
      }
    }
    return std::make_unique<Entry>();
  }
  void Put(std::unique_ptr<Entry> e) {
    std::lock_guard l(mu_);
    if (free_.size() < kPoolKeep) free_.push_back(std::move(e));
  }

 private:
  // Buffers kept for reuse; more are freed.
  static constexpr size_t kPoolKeep = 256;
  std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> free_;
};

// ---------------------------------------------------------------------------
// One agent's connection

struct UDPMuxDefault::Conn final : ice::PacketSocket, std::enable_shared_from_this<Conn> {
  // Weak, because the mux's maps own the connections and a strong pointer back would keep both
  // alive for good. The pool is held strongly, so buffers can still be returned after the mux is
  // gone.
  std::weak_ptr<UDPMuxDefault> mux;
  std::shared_ptr<Pool> pool;
  std::string key;
  bool v6 = false;
  AddrPort local;
  std::atomic<bool> closed{false};
  std::mutex remotesMu;
  std::vector<std::string> remotes;

  // The inbox and its reader. Posting to `ex` happens under inboxMu, so
  // after Close nothing is posted to an executor that may be gone.
  std::mutex inboxMu;
  std::deque<std::unique_ptr<Entry>> inbox;
  // True from the moment a drain is posted until it has finished, so at most one is pending or
  // running. That keeps the entries in order and the receiver from being entered twice at once.
  bool drainPosted = false;
  bool full = false;  // the last enqueue found it full (logged once per episode)
  bool shut = false;
  Executor* ex = nullptr;
  std::shared_ptr<Receiver> fn;
  uint64_t dropped = 0;

  Result<void> WriteTo(std::span<const uint8_t> packet, const AddrPort& to) override {
    if (closed) return Fail(ErrClosedPipe);
    auto m = mux.lock();
    if (!m) return Fail(ErrClosedPipe);
    // A request's answer comes back to this connection alone.
    if (stun::IsMessage(packet) && (packet[0] & 0x01) == 0 && (packet[1] & 0x10) == 0) {
      // The class bits of a STUN type are 0x0100 and 0x0010, so a Binding request (0x0001) gets
      // here and a success response (0x0101) does not. The id is the 12 bytes after the 8 of type,
      // length and cookie. It is recorded before the send, since the answer may arrive before
      // WriteTo returns.
      stun::TransactionID id;
      std::copy_n(packet.begin() + 8, id.size(), id.begin());
      m->trackTransaction(shared_from_this(), id);
    }
    const std::string remote = to.String();
    bool added = false;
    {
      // The list remembers each remote once, so only the first packet to it claims the route in
      // the mux. The lock must end before trackRemote: RemoveConnByUfrag takes remoteMu_ first and
      // remotesMu inside it, and the opposite nesting here could deadlock.
      std::lock_guard l(remotesMu);
      if (std::find(remotes.begin(), remotes.end(), remote) == remotes.end()) {
        remotes.push_back(remote);
        added = true;
      }
    }
    if (added) m->trackRemote(shared_from_this(), remote);
    return m->params_.UDPConn->WriteTo(packet, to);
  }
  AddrPort LocalAddr() const override { return local; }
  void Start(Executor& e, Receiver f) override {
    std::lock_guard l(inboxMu);
    // The first receiver stays for the connection's life; a second Start, or one after Close, is
    // ignored.
    if (shut || fn) return;
    ex = &e;
    fn = std::make_shared<Receiver>(std::move(f));
    postLocked();  // entries that came before the start
  }
  void Close() override {
    if (closed.exchange(true)) return;
    std::deque<std::unique_ptr<Entry>> left;
    {
      // Setting shut and dropping the receiver under the lock stops further posts and further
      // deliveries. A drain that has already taken its entry may still be inside the receiver when
      // Close returns.
      std::lock_guard l(inboxMu);
      shut = true;
      fn.reset();
      left.swap(inbox);
    }
    for (auto& e : left) pool->Put(std::move(e));
    if (auto m = mux.lock()) {
      // GetConn may already have put a new connection under the same key in place of this closed
      // one, and that one must not be removed. When the mux itself is closing, its maps are
      // already empty and nothing matches. The lock is released before RemoveConnByUfrag, which
      // takes it again.
      bool mine = false;
      {
        std::lock_guard l(m->stateMu_);
        auto& map = v6 ? m->v6ByUfrag_ : m->v4ByUfrag_;
        auto it = map.find(key);
        mine = it != map.end() && it->second.get() == this;
      }
      if (mine) m->RemoveConnByUfrag(key);
    }
  }

  // From the bind's receive thread: never waits.
  Result<void> Enqueue(std::span<const uint8_t> packet, const AddrPort& from, std::atomic<uint64_t>& drops) {
    // The packet is copied before inboxMu is taken, to keep the time under the lock short. Every
    // path that does not queue the entry gives it back to the pool.
    auto e = pool->Get();
    if (packet.size() + kEntryReserve > e->size()) {
      pool->Put(std::move(e));
      return Fail(ErrShortBuffer);
    }
    packEntry(*e, packet, from);
    std::unique_lock l(inboxMu);
    if (shut) {
      l.unlock();
      pool->Put(std::move(e));
      return Fail(ErrClosedPipe);
    }
    if (inbox.size() >= kInboxEntries) {
      ++dropped;
      drops.fetch_add(1, std::memory_order_relaxed);
      // If three packets in a row find the inbox full, all three are counted, but only the first
      // returns an error for the caller to log. The next packet that fits clears the flag and ends
      // the episode.
      const bool first = !std::exchange(full, true);
      l.unlock();
      pool->Put(std::move(e));
      // One line per episode: the receive thread must not flood the log.
      if (first) return Fail(ErrInboxFull);
      return {};
    }
    full = false;
    inbox.push_back(std::move(e));
    postLocked();
    return {};
  }

  // Needs inboxMu held. Before Start there is no executor, so entries just gather. The handler
  // holds a weak pointer, so a posted drain does not keep a dropped connection alive.
  void postLocked() {
    if (!ex || drainPosted || inbox.empty()) return;
    drainPosted = true;
    ex->Post([w = weak_from_this()] {
      if (auto c = w.lock()) c->drain();
    });
  }

  // On the agent's strand: hands a batch of entries to the receiver.
  void drain() {
    // With 70 entries waiting, three handlers take 32, 32 and 6; the last one finds the inbox
    // empty and clears drainPosted under the same lock that Enqueue takes, so an entry arriving
    // just then posts a new drain.
    for (int i = 0; i < kDrainBatch; ++i) {
      std::unique_ptr<Entry> e;
      std::shared_ptr<Receiver> f;
      {
        std::lock_guard l(inboxMu);
        if (shut || inbox.empty()) {
          drainPosted = false;
          return;
        }
        e = std::move(inbox.front());
        inbox.pop_front();
        // The copy keeps the receiver alive through the call even if Close resets fn meanwhile. It
        // cannot be null here: a drain is posted only after Start, and fn is reset only together
        // with setting shut.
        f = fn;
      }
      if (auto u = unpackEntry(*e)) {
        (*f)(u->packet, u->from);
      } else {
        logging::Error("ICE mux: read STUN packet: {}", u.error());
      }
      pool->Put(std::move(e));
    }
    std::lock_guard l(inboxMu);
    drainPosted = false;
    postLocked();  // the rest in a later handler, so other agents get their turn
  }

  std::vector<std::string> Remotes() {
    std::lock_guard l(remotesMu);
    return remotes;
  }
};

// ---------------------------------------------------------------------------
// UDPMuxDefault

UDPMuxDefault::UDPMuxDefault(UDPMuxParams params) : params_(std::move(params)), pool_(std::make_shared<Pool>()) {}

std::shared_ptr<UDPMuxDefault> UDPMuxDefault::New(UDPMuxParams params) {
  std::shared_ptr<UDPMuxDefault> m(new UDPMuxDefault(std::move(params)));
  m->refreshWildcardAddrs();
  return m;
}

UDPMuxDefault::~UDPMuxDefault() = default;

void UDPMuxDefault::refreshWildcardAddrs() {
  const AddrPort local = params_.UDPConn->LocalAddr();
  std::vector<AddrPort> list;
  if (local.Addr().IsUnspecified()) {
    logging::Warn("shared socket is bound to a wildcard address; listing host addresses instead");
    const bool v6 = local.Addr().Is6();
    if (!params_.Net) {
      auto made = traversal::ifdiscovery::Net::NewUnfiltered();
      if (made.err) logging::Warn("create network stack: {}", *made.err);
      params_.Net = made.net;
    }
    auto ips = hostIPs(*params_.Net, params_.InterfaceFilter, true, v6, true);
    if (!ips) {
      logging::Error("list host addresses for wildcard bind: {}", ips.error());
    } else {
      for (const IPAddr& ip : *ips) list.emplace_back(ip, local.Port());
    }
  } else if (!local.Addr().IsValid()) {
    logging::Error("shared socket address {} is neither IPv4 nor IPv6", local.String());
  }
  std::lock_guard l(stateMu_);
  wildcardAddrs_ = std::move(list);
}

std::vector<AddrPort> UDPMuxDefault::GetListenAddresses() {
  refreshWildcardAddrs();
  std::lock_guard l(stateMu_);
  if (!wildcardAddrs_.empty()) return wildcardAddrs_;
  return {params_.UDPConn->LocalAddr()};
}

// Asking again with the same ufrag and address family returns the same connection while it is
// open; a closed one is replaced. With a wildcard socket any local address is accepted, otherwise
// it must equal the socket's. The connection reports the socket's address, not the requested one.
Result<std::shared_ptr<ice::PacketSocket>> UDPMuxDefault::GetConn(const std::string& ufrag, const AddrPort& local) {
  if (closed_) return Fail(ErrClosedPipe);
  const AddrPort own = params_.UDPConn->LocalAddr();
  bool listed;
  {
    std::lock_guard l(stateMu_);
    listed = !wildcardAddrs_.empty();
  }
  if (!listed && local.String() != own.String()) {
    return Fail(fmt::format("address {} is not the shared socket address", local.String()));
  }
  const bool v6 = isIPv6(local);
  std::lock_guard l(stateMu_);
  // Checked again under the lock because Close sets closed_ before it empties the maps: a
  // connection added here is either seen by Close or refused.
  if (closed_) return Fail(ErrClosedPipe);
  auto& map = v6 ? v6ByUfrag_ : v4ByUfrag_;
  if (auto it = map.find(ufrag); it != map.end() && !it->second->closed)
    return std::shared_ptr<ice::PacketSocket>(it->second);
  auto c = std::make_shared<Conn>();
  c->mux = weak_from_this();
  c->pool = pool_;
  c->key = ufrag;
  c->v6 = v6;
  c->local = own;
  map[ufrag] = c;
  return std::shared_ptr<ice::PacketSocket>(c);
}

// Takes the ufrag's connections out of both family maps without closing them, then settles who
// gets their remotes. The three stages lock stateMu_, each remotesMu and remoteMu_ in turn, and
// the socket is called with no lock held.
void UDPMuxDefault::RemoveConnByUfrag(const std::string& ufrag) {
  std::vector<std::shared_ptr<Conn>> removed;
  std::vector<std::shared_ptr<Conn>> staying;
  {
    std::lock_guard l(stateMu_);
    for (auto* map : {&v4ByUfrag_, &v6ByUfrag_}) {
      if (auto it = map->find(ufrag); it != map->end()) {
        removed.push_back(it->second);
        map->erase(it);
      }
    }
    if (removed.empty()) return;
    for (auto* map : {&v4ByUfrag_, &v6ByUfrag_}) {
      for (auto& [k, c] : *map) {
        if (!c->closed) staying.push_back(c);
      }
    }
  }
  // Remotes the open connections have sent to, whichever sent last: the
  // shared socket keeps those (and their bypass routes).
  std::unordered_map<std::string, std::shared_ptr<Conn>> kept;
  for (auto& c : staying) {
    for (auto& r : c->Remotes()) kept.emplace(std::move(r), c);
  }
  std::vector<std::string> addrs;
  {
    std::unique_lock l(remoteMu_);
    for (auto& c : removed) {
      for (auto& r : c->Remotes()) {
        auto it = byRemote_.find(r);
        // An address that another connection claimed later is that connection's route and stays.
        // Otherwise the route passes to an open connection that has also sent there, and only an
        // address without such an heir is dropped from the socket.
        if (it == byRemote_.end() || it->second != c) continue;
        if (auto heir = kept.find(r); heir != kept.end()) {
          it->second = heir->second;  // its messages now go to a connection that still talks to it
          continue;
        }
        byRemote_.erase(it);
        addrs.push_back(std::move(r));
      }
    }
  }
  for (const auto& a : addrs) params_.UDPConn->RemoveAddress(a);
}

// The latest connection to claim an address wins it, which is why requests and responses are
// matched by USERNAME and transaction first.
void UDPMuxDefault::trackRemote(const std::shared_ptr<Conn>& c, const std::string& remote) {
  if (closed_) return;
  {
    std::unique_lock l(remoteMu_);
    byRemote_[remote] = c;
  }
  logging::Debug("ICE mux: remote {} now routes to {}", remote, c->key);
}

// Keeps the newest kTrackedTransactions sends. If an id is sent as number 5 and again as 9, the
// map holds 9; when the pair with 5 leaves the queue the numbers differ and the route stays, until
// the pair with 9 leaves.
void UDPMuxDefault::trackTransaction(const std::shared_ptr<Conn>& c, const stun::TransactionID& id) {
  std::lock_guard l(txMu_);
  const uint64_t seq = ++txSeq_;
  byTransaction_[id] = TxRoute{c, seq};
  txOrder_.emplace_back(id, seq);
  while (txOrder_.size() > kTrackedTransactions) {
    auto [old, oldSeq] = txOrder_.front();
    txOrder_.pop_front();
    // A retransmission re-entered the id later: that entry stays.
    if (auto it = byTransaction_.find(old); it != byTransaction_.end() && it->second.seq == oldSeq)
      byTransaction_.erase(it);
  }
}

void UDPMuxDefault::Close() {
  if (closed_.exchange(true)) return;
  // The connections are collected first and closed without the lock, because Conn::Close takes
  // stateMu_ itself.
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard l(stateMu_);
    for (auto* map : {&v4ByUfrag_, &v6ByUfrag_}) {
      for (auto& [k, c] : *map) conns.push_back(c);
      map->clear();
    }
  }
  for (auto& c : conns) c->Close();
  {
    std::unique_lock l(remoteMu_);
    byRemote_.clear();
  }
  {
    std::lock_guard l(txMu_);
    byTransaction_.clear();
    txOrder_.clear();
  }
  (void)params_.UDPConn->Close();
}

void UDPMuxDefault::HandleSTUNMessage(std::span<const uint8_t> packet, const stun::Message& msg, const AddrPort& from) {
  std::shared_ptr<Conn> to;
  if (msg.GetClass() == stun::Class::Request) {
    // A check names its recipient: USERNAME is "<recipient's ufrag>:<sender's>".
    if (auto user = msg.Username()) {
      // For "bob:alice" the key is "bob". A request naming an unknown ufrag is counted and dropped
      // rather than matched by address, as several agents may talk to the same remote and the
      // wrong one could get it. A request without USERNAME does fall through to the address
      // lookup.
      const std::string key = user->substr(0, user->find(':'));
      std::lock_guard l(stateMu_);
      auto& map = isIPv6(from) ? v6ByUfrag_ : v4ByUfrag_;
      if (auto it = map.find(key); it != map.end()) to = it->second;
      if (!to) {
        unrouted_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
  } else if (msg.GetClass() == stun::Class::SuccessResponse || msg.GetClass() == stun::Class::ErrorResponse) {
    // The route holds the connection weakly, so an answer for one that is gone falls back to the
    // address lookup below. Other classes, such as indications, have only that lookup.
    std::lock_guard l(txMu_);
    if (auto it = byTransaction_.find(msg.Transaction()); it != byTransaction_.end()) to = it->second.conn.lock();
  }
  if (!to) {
    std::shared_lock l(remoteMu_);
    if (auto it = byRemote_.find(from.String()); it != byRemote_.end()) to = it->second;
  }
  if (!to) {
    unrouted_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (auto r = to->Enqueue(packet, from, inboxDrops_); !r) logging::Error("ICE mux: queue STUN packet: {}", r.error());
}

// ---------------------------------------------------------------------------
// UniversalUDPMuxDefault

UniversalUDPMuxDefault::UniversalUDPMuxDefault(UniversalUDPMuxParams params)
    : clock_(params.Clock ? *params.Clock : SystemClock::Get()),
      ttl_(params.XORMappedAddrCacheTTL > Duration(0) ? params.XORMappedAddrCacheTTL : kDefaultSrflxTTL),
      conn_(std::make_shared<UDPConn>(std::move(params.UDPConn), std::move(params.FilterFn),
                                      std::move(params.WGAddress))) {
  UDPMuxParams inner;
  inner.UDPConn = conn_;
  inner.Net = std::move(params.Net);
  inner_ = UDPMuxDefault::New(std::move(inner));
}

UniversalUDPMuxDefault::~UniversalUDPMuxDefault() {
  std::vector<Timer> retired;
  std::vector<SrflxWaiter> waiting;
  {
    // Timers and waiters are moved out under the lock but destroyed and called after it, since a
    // tick takes the same mutex. The timers must be gone before the members are, as their
    // callbacks hold a bare this. Callers still waiting are told of the failure instead of being
    // left without an answer.
    std::lock_guard l(srflxMu_);
    for (auto& [k, e] : srflxByServer_) {
      retired.push_back(std::move(e.timer));
      for (auto& w : e.waiters) waiting.push_back(std::move(w));
      e.waiters.clear();
    }
  }
  retired.clear();
  for (auto& w : waiting) w.done(Fail("the ICE mux is closed"));
}

std::vector<AddrPort> UniversalUDPMuxDefault::GetListenAddresses() {
  return {inner_->LocalAddr()};
}

Result<std::shared_ptr<ice::PacketSocket>> UniversalUDPMuxDefault::GetConn(const std::string& ufrag,
                                                                           const AddrPort& local) {
  return inner_->GetConn(ufrag, local);
}

void UniversalUDPMuxDefault::RemoveConnByUfrag(const std::string& ufrag) {
  inner_->RemoveConnByUfrag(ufrag);
}

Result<std::shared_ptr<ice::PacketSocket>> UniversalUDPMuxDefault::GetConnForURL(const std::string& ufrag,
                                                                                 const std::string& url,
                                                                                 const AddrPort& local) {
  // The URL is part of the key, so each server gets a connection apart from the ufrag's own.
  // USERNAME lookups use the ufrag alone, so this connection is reached by transaction or remote
  // address.
  return inner_->GetConn(ufrag + url, local);
}

Result<AddrPort> UniversalUDPMuxDefault::GetRelayedAddr(const AddrPort&, Duration) {
  return Fail("TURN relay through the shared socket is not supported");
}

// Needs srflxMu_ held, also across the send: a quick reply then waits in HandleSTUNMessage until
// its id is in outstanding. Each send has a new id and the earlier ones stay valid, so a late
// answer to the first request still counts. If the write fails, the entry remains but lastSent is
// not updated.
Result<void> UniversalUDPMuxDefault::requestSrflx(std::unique_lock<std::mutex>&, const AddrPort& server) {
  const std::string key = server.String();
  auto it = srflxByServer_.find(key);
  if (it == srflxByServer_.end()) {
    SrflxEntry e;
    e.deadline = clock_.Now() + ttl_;
    it = srflxByServer_.emplace(key, std::move(e)).first;
  }
  const stun::TransactionID id = stun::NewTransactionID();
  auto req = stun::Builder(stun::Method::Binding, stun::Class::Request, id).Finish();
  auto w = conn_->WriteTo(req, server);
  if (!w) return w;
  it->second.outstanding.insert(id);
  it->second.lastSent = clock_.Now();
  return {};
}

void UniversalUDPMuxDefault::GetXORMappedAddrAsync(const AddrPort& server, Duration timeout, MappedDone done) {
  const std::string key = server.String();
  // Declared before the lock, so on every return the old timers are destroyed after the mutex is
  // released.
  std::vector<Timer> retired;
  std::unique_lock l(srflxMu_);
  const MonoTime now = clock_.Now();
  auto it = srflxByServer_.find(key);
  if (it != srflxByServer_.end() && now >= it->second.deadline) {
    // Stale: asked again from scratch; callers still waiting wait on.
    SrflxEntry fresh;
    fresh.deadline = now + ttl_;
    fresh.waiters = std::move(it->second.waiters);
    retired.push_back(std::move(it->second.timer));
    it->second = std::move(fresh);
  }
  // A known address is handed over on the caller's own thread before this method returns, so done
  // must cope with being called at once.
  if (it != srflxByServer_.end() && it->second.mapped) {
    const AddrPort mapped = *it->second.mapped;
    l.unlock();
    done(mapped);
    return;
  }
  // A request sent less than kSrflxResend ago serves this caller too. If none went out, or the
  // last is older, a new one is sent now.
  const bool joins = it != srflxByServer_.end() && it->second.lastSent && now - *it->second.lastSent < kSrflxResend;
  if (!joins) {
    if (auto r = requestSrflx(l, server); !r) {
      l.unlock();
      done(Fail(fmt::format("send STUN binding request: {}", r.error())));
      return;
    }
    it = srflxByServer_.find(key);
  }
  SrflxEntry& e = it->second;
  e.waiters.push_back(SrflxWaiter{std::move(done), now + timeout});
  armSrflx(e, key, server, retired);
  l.unlock();
}

// One timer per server serves both resending and expiry, set for whichever comes first. With a
// send at 10 s, an interval of 2 s and a waiter until 11.5 s, it fires at 11.5, expires that
// waiter, and is set for 12 if others remain. Without waiters no timer is set and the requests
// stop.
void UniversalUDPMuxDefault::armSrflx(SrflxEntry& e, const std::string& key, const AddrPort& server,
                                      std::vector<Timer>& retired) {
  if (e.waiters.empty() || !e.lastSent) return;
  MonoTime next = *e.lastSent + e.resend;
  for (const SrflxWaiter& w : e.waiters) next = std::min(next, w.until);
  retired.push_back(std::move(e.timer));
  e.timer = clock_.AfterFunc(next - clock_.Now(), [this, key, server] { srflxTick(key, server); });
}

void UniversalUDPMuxDefault::srflxTick(const std::string& key, const AddrPort& server) {
  std::vector<Timer> retired;
  std::vector<SrflxWaiter> expired;
  {
    std::unique_lock l(srflxMu_);
    auto it = srflxByServer_.find(key);
    // The answer may have come while this tick was waiting for the lock; its waiters have then
    // been served.
    if (it == srflxByServer_.end() || it->second.mapped) return;
    SrflxEntry& e = it->second;
    const MonoTime now = clock_.Now();
    auto late =
        std::stable_partition(e.waiters.begin(), e.waiters.end(), [&](const SrflxWaiter& w) { return w.until > now; });
    std::move(late, e.waiters.end(), std::back_inserter(expired));
    e.waiters.erase(late, e.waiters.end());
    if (!e.waiters.empty() && e.lastSent && now >= *e.lastSent + e.resend) {
      if (auto r = requestSrflx(l, server); !r) {
        logging::Debug("ICE mux: resend STUN binding request to {}: {}", key, r.error());
        // Without this the resend time would stay in the past and the timer would be set to fire
        // again at once.
        e.lastSent = now;  // tried: the next try after the next interval
      }
      // The interval doubles up to 8 seconds: 3 becomes 6, then 8.
      e.resend = std::min(e.resend * 2, Duration(std::chrono::seconds(8)));
    }
    armSrflx(e, key, server, retired);
  }
  retired.clear();
  for (auto& w : expired) w.done(Fail("no STUN binding reply before the deadline"));
}

// Blocks until the answer or the timeout. It must not run on the thread that feeds
// HandleSTUNMessage, as the reply could not be handled while that thread waits.
Result<AddrPort> UniversalUDPMuxDefault::GetXORMappedAddr(const AddrPort& server, Duration timeout) {
  return AwaitCompletion<Result<AddrPort>>(
      [&](MappedDone done) { GetXORMappedAddrAsync(server, timeout, std::move(done)); });
}

void UniversalUDPMuxDefault::HandleSTUNMessage(std::span<const uint8_t> packet, const AddrPort& from) {
  auto msg = stun::Message::Parse(packet);
  if (!msg) return;
  std::vector<SrflxWaiter> waiting;
  std::optional<AddrPort> answered;
  {
    std::lock_guard l(srflxMu_);
    auto it = srflxByServer_.find(from.String());
    // Only an answer to a request of ours is believed; a forged one with a
    // made-up id would otherwise set a false reflexive address.
    if (it != srflxByServer_.end() && msg->Is(stun::Method::Binding, stun::Class::SuccessResponse) &&
        it->second.outstanding.erase(msg->Transaction()) > 0) {
      auto mapped = msg->XorAddress(stun::XOR_MAPPED_ADDRESS);
      // The id is used up but the waiters stay queued, so the timer goes on resending until a
      // usable answer or their deadline.
      if (!mapped) {
        logging::Debug("ICE mux: store server reflexive reply: {}", mapped.error());
        return;
      }
      it->second.mapped = *mapped;
        waiting.swap(it->second.waiters);
      answered = *mapped;
    }
  }
  if (answered) {
    for (auto& w : waiting) w.done(*answered);
    return;
  }
  // Everything else belongs to the agents, including a repeated answer whose id was already erased
  // above.
  inner_->HandleSTUNMessage(packet, *msg, from);
}

}  // namespace vl::tunnel::wgbind
