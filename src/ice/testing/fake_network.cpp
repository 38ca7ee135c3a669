/*
 * Simulates UDP in memory, from a bound socket through optional NATs to the receiver of another
 * socket. A write goes to FakeNetwork::Send, which picks the route under mu_ and leaves a clock
 * timer to call deliver; that looks the destination up again and posts the packet to the
 * receiver's executor. The network and its sockets refer to each other weakly, so callers decide
 * how long each lives. FakeUDPMux sits on top and shares one socket among several connections,
 * choosing the receivers of each packet itself.
 */
#include "ice/testing/fake_network.h"

#include <atomic>

#include "ice/stun/stun.h"

namespace vl::ice::testing {

namespace {
// Hands received packets to a socket's receiver on its executor.
class Delivery {
 public:
  void Start(Executor& ex, PacketSocket::Receiver fn) {
    std::lock_guard l(mu_);
    ex_ = &ex;
    // Held by shared_ptr so that posted tasks can keep a weak reference: after Stop they find
    // nothing to lock, while a call already running holds its own reference and finishes.
    fn_ = std::make_shared<PacketSocket::Receiver>(std::move(fn));
  }
  void Stop() {
    std::lock_guard l(mu_);
    fn_.reset();
  }
  void Deliver(std::span<const uint8_t> packet, const AddrPort& from) {
    std::lock_guard l(mu_);
    // Before Start or after Stop there is no receiver and the packet is dropped, not queued.
    if (!fn_) return;
    // Stopped meanwhile: the receiver is gone and the packet is dropped.
    ex_->Post(
        [w = std::weak_ptr<PacketSocket::Receiver>(fn_), p = std::vector<uint8_t>(packet.begin(), packet.end()), from] {
          if (auto fn = w.lock()) (*fn)(p, from);
        });
  }

 private:
  std::mutex mu_;
  Executor* ex_ = nullptr;
  std::shared_ptr<PacketSocket::Receiver> fn_;
};
}  // namespace

struct FakeNetwork::Socket final : PacketSocket {
  std::weak_ptr<FakeNetwork> network;
  std::string realm;
  AddrPort local;
  std::atomic<bool> closed{false};
  Delivery delivery;

  Result<void> WriteTo(std::span<const uint8_t> packet, const AddrPort& to) override {
    if (closed) return Fail("use of closed socket");
    // If the network is gone the write still succeeds and the packet vanishes, as a lost datagram
    // would.
    if (auto n = network.lock()) n->Send(realm, local, to, std::vector<uint8_t>(packet.begin(), packet.end()));
    return {};
  }
  AddrPort LocalAddr() const override { return local; }
  void Start(Executor& ex, Receiver f) override { delivery.Start(ex, std::move(f)); }
  void Close() override {
    // The exchange lets one call through. A second Unbind could otherwise remove a newer socket
    // bound to the same address.
    if (closed.exchange(true)) return;
    delivery.Stop();
    if (auto n = network.lock()) n->Unbind(realm, local);
  }
  void Receive(std::span<const uint8_t> packet, const AddrPort& from) {
    if (!closed) delivery.Deliver(packet, from);
  }
};

FakeNet::FakeNet(std::shared_ptr<FakeNetwork> network, std::string realm, std::vector<Interface> ifaces)
    : network_(std::move(network)), realm_(std::move(realm)), ifaces_(std::move(ifaces)) {}

Result<std::vector<Interface>> FakeNet::Interfaces() {
  return ifaces_;
}

Result<std::shared_ptr<PacketSocket>> FakeNet::ListenUDP(const AddrPort& local) {
  AddrPort addr = local;
  if (local.Addr().IsUnspecified()) {
    for (const Interface& i : ifaces_) {
      for (const Prefix& p : i.addrs) {
        if (p.Addr().Is4() == local.Addr().Is4() && addr.Addr().IsUnspecified())
          addr = AddrPort(p.Addr(), local.Port());
      }
    }
  }
  return network_->Bind(realm_, addr);
}

Result<std::shared_ptr<PacketSocket>> FakeNet::DialTCP(const Context&, const AddrPort&) {
  return Fail("the fake network has no TCP");
}

Result<std::vector<IPAddr>> FakeNet::LookupHost(const Context&, const std::string& host) {
  return Fail("no such host " + host);
}

FakeNetwork::FakeNetwork(Clock& clock, Duration latency) : clock_(clock), latency_(latency) {}

FakeNetwork::~FakeNetwork() {
  // Declared outside the locked block, so the timers are destroyed after mu_ is released.
  std::vector<std::pair<MonoTime, Timer>> timers;
  {
    std::lock_guard l(mu_);
    timers.swap(timers_);
  }
}

void FakeNetwork::AddNAT(const std::string& realm, const IPAddr& publicIP, NATType type) {
  std::lock_guard l(mu_);
  NAT n;
  n.publicIP = publicIP;
  n.type = type;
  nats_[realm] = std::move(n);
}

void FakeNetwork::AddStunServer(const AddrPort& addr) {
  std::lock_guard l(mu_);
  stunServers_.insert(addr);
}

std::shared_ptr<FakeNet> FakeNetwork::AddHost(const std::string& realm, const std::vector<IPAddr>& addrs) {
  Interface i;
  i.index = 2;
  i.name = "eth0";
  i.up = true;
  for (const IPAddr& a : addrs) i.addrs.emplace_back(a, a.Is4() ? 24 : 64);
  // shared_from_this needs the network to be owned by a shared_ptr already; otherwise it throws.
  return std::make_shared<FakeNet>(shared_from_this(), realm, std::vector<Interface>{i});
}

void FakeNetwork::SetDropFilter(DropFilter fn) {
  std::lock_guard l(mu_);
  drop_ = std::move(fn);
}

uint64_t FakeNetwork::Delivered() const {
  std::lock_guard l(mu_);
  return delivered_;
}

Result<std::shared_ptr<PacketSocket>> FakeNetwork::Bind(const std::string& realm, const AddrPort& local) {
  std::lock_guard l(mu_);
  AddrPort addr = local;
  if (addr.Port() == 0) {
    // The counter is per realm, not per address: the first two port-0 binds in a realm get 50000
    // and 50001 even on different hosts. Ports already taken on this address are skipped.
    uint16_t& next = nextPort_.try_emplace(realm, 50000).first->second;
    while (sockets_.contains({realm, AddrPort(local.Addr(), next)})) ++next;
    addr = AddrPort(local.Addr(), next++);
  }
  if (sockets_.contains({realm, addr})) return Fail("address already in use");
  auto s = std::make_shared<Socket>();
  s->network = weak_from_this();
  s->realm = realm;
  s->local = addr;
  // The entry is weak, so the caller owns the socket, but the address stays taken until Close
  // calls Unbind.
  sockets_[{realm, addr}] = s;
  return std::shared_ptr<PacketSocket>(s);
}

void FakeNetwork::Unbind(const std::string& realm, const AddrPort& local) {
  std::lock_guard l(mu_);
  sockets_.erase({realm, local});
}

void FakeNetwork::Send(const std::string& realmIn, const AddrPort& fromIn, const AddrPort& to,
                       std::vector<uint8_t> bytes) {
  // Outlives the locked block below, so old timers are destroyed without mu_ held, on the early
  // returns too.
  std::vector<std::pair<MonoTime, Timer>> fired;
  std::vector<uint8_t> stunReply;
  AddrPort stunFrom, stunTo;
  {
    std::lock_guard l(mu_);
    const MonoTime now = clock_.Now();
    for (auto it = timers_.begin(); it != timers_.end();) {
      // Strictly earlier: a timer due exactly now may still have to run its callback, so it stays
      // until a later Send.
      if (it->first < now) {
        fired.push_back(std::move(*it));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
    auto schedule = [&](const std::string& realm, const AddrPort& from, const AddrPort& dst) {
      // The callback copies the bytes and holds the network weakly, so a packet in flight does not
      // keep the network alive.
      timers_.emplace_back(now + latency_, clock_.AfterFunc(latency_, [w = weak_from_this(), realm, from, dst, bytes] {
        if (auto self = w.lock()) self->deliver(realm, from, dst, bytes);
      }));
    };
    std::string realm = realmIn;
    AddrPort from = fromIn;
    if (drop_ && drop_(from, to, bytes)) return;
    if (sockets_.contains({realm, to})) return schedule(realm, from, to);
    if (!realm.empty()) {
      auto nit = nats_.find(realm);
      if (nit == nats_.end()) return;
      NAT& nat = nit->second;
      const auto key = std::make_pair(from, nat.type == NATType::Symmetric ? to : AddrPort{});
      auto [mit, inserted] = nat.out.try_emplace(key, 0);
      if (inserted) {
        mit->second = nat.nextPort++;
        nat.in[mit->second] = from;
      }
      // Recorded before the second filter call, so a packet dropped there has still opened the NAT
      // for answers.
      nat.sent.insert({from, to});
      from = AddrPort(nat.publicIP, mit->second);
      realm = "";
      if (drop_ && drop_(from, to, bytes)) return;
    }
    if (stunServers_.contains(to)) {
      auto m = stun::Message::Parse(bytes);
      if (!m || !m->Is(stun::Method::Binding, stun::Class::Request)) return;
      stun::Builder b(stun::Method::Binding, stun::Class::SuccessResponse, m->Transaction());
      // After a NAT, `from` is already the external address, which is what the client must learn.
      b.AddXorAddress(stun::XOR_MAPPED_ADDRESS, from).AddFingerprint();
      stunReply = std::move(b).Finish();
      stunFrom = to;
      stunTo = from;
    } else if (sockets_.contains({"", to})) {
      // Reached by packets that came through a NAT; a public sender has already matched its
      // destination above.
      return schedule("", from, to);
    } else {
      for (auto& [natRealm, nat] : nats_) {
        if (nat.publicIP != to.Addr()) continue;
        auto in = nat.in.find(to.Port());
        if (in == nat.in.end() || !nat.sent.contains({in->second, from})) return;
        // Having sent to the remote is not enough here. If the inside reached A from port 40000
        // and B from 40001, a packet from B to 40000 is dropped.
        if (nat.type == NATType::Symmetric) {
          auto out = nat.out.find({in->second, from});
          if (out == nat.out.end() || out->second != to.Port()) return;
        }
        return schedule(natRealm, from, in->second);
      }
      return;
    }
  }
  // Send locks mu_ again, so this must stay outside the block above. The request was answered at
  // once and just the reply is delayed, so a STUN round trip takes one latency.
  Send("", stunFrom, stunTo, std::move(stunReply));
}

void FakeNetwork::deliver(const std::string& realm, const AddrPort& from, const AddrPort& to,
                          std::vector<uint8_t> bytes) {
  std::shared_ptr<Socket> s;
  {
    std::lock_guard l(mu_);
    // Looked up on arrival, so a socket closed while the packet was in flight does not get it.
    auto it = sockets_.find({realm, to});
    if (it == sockets_.end()) return;
    s = it->second.lock();
    if (!s) return;
    ++delivered_;
  }
  s->Receive(bytes, from);
}

struct FakeUDPMux::Conn final : PacketSocket {
  // Not owned: the mux must outlive every WriteTo and LocalAddr call on its connections.
  FakeUDPMux* mux = nullptr;
  std::string key;
  bool plain = false;
  std::mutex remotesMu;
  std::set<AddrPort> remotes;
  Delivery delivery;
  std::atomic<bool> closed{false};

  Result<void> WriteTo(std::span<const uint8_t> packet, const AddrPort& to) override {
    if (closed) return Fail("use of closed connection");
    {
      std::lock_guard l(remotesMu);
      // Recorded before the write, so a quick answer already finds this connection in receive.
      remotes.insert(to);
    }
    return mux->socket_->WriteTo(packet, to);
  }
  AddrPort LocalAddr() const override { return mux->socket_->LocalAddr(); }
  void Start(Executor& ex, Receiver f) override { delivery.Start(ex, std::move(f)); }
  void Close() override {
    closed = true;
    delivery.Stop();
  }
  bool SentTo(const AddrPort& a) {
    std::lock_guard l(remotesMu);
    return remotes.contains(a);
  }
  void Deliver(std::span<const uint8_t> packet, const AddrPort& from) {
    if (!closed) delivery.Deliver(packet, from);
  }
};

FakeUDPMux::FakeUDPMux(std::shared_ptr<PacketSocket> socket, Executor& ex) : socket_(std::move(socket)) {
  socket_->Start(ex, [this](std::span<const uint8_t> p, const AddrPort& from) { receive(p, from); });
}

FakeUDPMux::~FakeUDPMux() {
  // The receiver captures `this`; closing the socket drops it before the mux goes away.
  socket_->Close();
}

std::vector<AddrPort> FakeUDPMux::GetListenAddresses() {
  return {socket_->LocalAddr()};
}

Result<std::shared_ptr<PacketSocket>> FakeUDPMux::conn(const std::string& key, bool plain) {
  std::lock_guard l(mu_);
  auto& c = conns_[key];
  // A live connection is shared by those who ask for its key; a closed one is replaced, with an
  // empty set of remotes.
  if (!c || c->closed) {
    c = std::make_shared<Conn>();
    c->mux = this;
    c->key = key;
    c->plain = plain;
  }
  return std::shared_ptr<PacketSocket>(c);
}

Result<std::shared_ptr<PacketSocket>> FakeUDPMux::GetConn(const std::string& ufrag, const AddrPort&) {
  return conn(ufrag, true);
}

Result<std::shared_ptr<PacketSocket>> FakeUDPMux::GetConnForURL(const std::string& ufrag, const std::string& url,
                                                                const AddrPort&) {
  return conn(ufrag + url, false);
}

void FakeUDPMux::RemoveConnByUfrag(const std::string& ufrag) {
  std::lock_guard l(mu_);
  for (auto it = conns_.begin(); it != conns_.end();) {
    // A prefix match, because URL connections are keyed by the fragment followed by the URL.
    // Erasing does not close a connection.
    it = it->first.starts_with(ufrag) ? conns_.erase(it) : std::next(it);
  }
}

size_t FakeUDPMux::Conns() const {
  std::lock_guard l(mu_);
  return conns_.size();
}

void FakeUDPMux::receive(std::span<const uint8_t> packet, const AddrPort& from) {
  // Copied so that mu_ is not held while connections are asked and served.
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard l(mu_);
    for (auto& [k, c] : conns_) all.push_back(c);
  }
  std::vector<std::shared_ptr<Conn>> to;
  for (auto& c : all) {
    if (c->SentTo(from)) to.push_back(c);
  }
  if (to.empty()) {
    std::string user;
    if (auto m = stun::Message::Parse(packet)) {
      // "abc:xyz" gives "abc". A name that matches no plain connection leaves the packet
      // undelivered; just a missing name sends it to all plain ones.
      if (auto u = m->Username()) user = u->substr(0, u->find(':'));
    }
    for (auto& c : all) {
      if (c->plain && (user.empty() || c->key == user)) to.push_back(c);
    }
  }
  for (auto& c : to) c->Deliver(packet, from);
}

}  // namespace vl::ice::testing
