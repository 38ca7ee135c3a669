/*
 * Runs one WireGuard tunnel interface: it picks the kind of device, creates and closes it, and
 * passes peer, statistics and filter calls on to it. mu_ serialises the device's life cycle, while
 * peer changes and statistics bypass it through the device and configurer pointers that Create
 * publishes. Until then those calls fail with ErrNotCreated or, for activities, return nothing.
 * Changes that replace or remove a whole peer also take a lock of that peer's key. Close ends by
 * waiting for the kernel to drop a host interface.
 */
#include "agent/tunnel/iface/iface.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <set>

#include "agent/netstack/netstack.h"
#include "platform/cryptobox/cryptobox.h"
#include "platform/envnames/envnames.h"
#include "wireguard/device.h"
#include "platform/logging/logging.h"

namespace vl::tunnel::iface {

namespace {
std::string listText(const std::vector<Prefix>& ps) {
  std::string out = "[";
  for (size_t i = 0; i < ps.size(); ++i) {
    if (i > 0) out += ' ';
    out += ps[i].String();
  }
  return out + "]";
}
}  // namespace

// The address is parsed first, so bad CIDR text fails before anything is opened. The bind and the
// links exist before the device because it is built on references to them; the WGIface then takes
// them over together with the device.
Result<std::unique_ptr<WGIface>> WGIface::New(WGIfaceParams params) {
  auto addr = ParseWGAddress(params.AddressCIDR);
  if (!addr) return Fail(addr.error());
  wgbind::ICEBindOptions bindOpts;
  bindOpts.clock = params.clock;
  bindOpts.offloads = params.Offloads;
  auto bind = std::make_shared<wgbind::ICEBind>(params.NetView, params.RouteCheck,
                                                Prefix(addr->IP, addr->Network.Bits()), bindOpts);
  std::shared_ptr<netlink::Links> links = params.Links;
  if (!links) {
    auto l = netlink::NetlinkLinks::New();
    if (!l) return Fail(l.error());
    links = std::move(*l);
  }
  device::DeviceArgs args;
  args.Name = params.IfaceName;
  args.Addr = *addr;
  args.Port = params.ListenPort;
  args.Key = params.PrivateKey;
  args.MTU = params.MTU;
  args.ConfigSocketDir = params.ConfigSocketDir;
  args.Offloads = params.Offloads;
  std::unique_ptr<device::WGTunDevice> tun;
  // Only the exact value "true" selects the user-space stack; anything else, or no value, gives
  // the host TUN device.
  const auto stack = envnames::Lookup("VL_USERSPACE_STACK");
  if (stack && *stack == "true") {
    if (!params.NetstackFactory) return Fail("the userspace stack is not available in this build");
    args.ListenAddress = netstack::NetstackListenAddr();
    tun = params.NetstackFactory(args, *bind);
  } else {
    tun = std::make_unique<device::TunDevice>(args, *bind, *links);
  }
  logging::Info("relay proxy: using the bind proxy");
  return std::make_unique<WGIface>(params.IfaceName, std::move(bind), std::move(tun), std::move(links), params.timings,
                                   params.clock);
}

// Members are initialised in the order the class declares them, so bind_ has to be declared before
// wgProxyFactory_, and tun_ before address_. A null clock means the system clock.
WGIface::WGIface(std::string name, std::shared_ptr<wgbind::ICEBind> bind, std::unique_ptr<device::WGTunDevice> tun,
                 std::shared_ptr<netlink::Links> links, Timings timings, Clock* clock)
    : name_(std::move(name)),
      links_(std::move(links)),
      timings_(timings),
      clock_(clock ? *clock : SystemClock::Get()),
      bind_(std::move(bind)),
      wgProxyFactory_(*bind_),
      tun_(std::move(tun)),
      address_(tun_->WgAddress()) {}

// Does not call this class's Close: the wait for the link's removal and the fallback after it
// happen only when the owner calls Close.
WGIface::~WGIface() = default;

Result<void> WGIface::Create() {
  std::lock_guard l(mu_);
  auto c = tun_->Create();
  if (!c) return Fail(c.error());
  // The device is stored before the configurer, so a thread that sees the configurer finds the
  // device too. A failed Create reaches neither store.
  wgDevice_.store(tun_->Device());
  configurer_.store(*c);
  return {};
}

Result<std::shared_ptr<wgbind::UniversalUDPMuxDefault>> WGIface::Up() {
  std::lock_guard l(mu_);
  return tun_->Up();
}

Result<void> WGIface::UpdateAddr(const std::string& cidr) {
  std::lock_guard l(mu_);
  auto addr = ParseWGAddress(cidr);
  if (!addr) return Fail(addr.error());
  // The interface reports the address only once the device took it.
  if (auto r = tun_->UpdateAddr(*addr); !r) return r;
  // Held only for the assignment and taken after mu_. GetAddress needs this lock alone, so it does
  // not wait while Create or Close holds mu_.
  std::lock_guard a(addrMu_);
  address_ = *addr;
  return {};
}

// Runs `fn` on the configurer without mu_: the configurer applies one typed
// change to the device, whose lock serialises it with every other.
template <typename F>
Result<void> WGIface::withConfigurer(F fn) {
  // The local pointer keeps the configurer alive while `fn` runs, even if a Create stores another
  // one meanwhile.
  auto c = configurer_.load();
  if (!c) return Fail(ErrNotCreated);
  return fn(*c);
}

Result<void> WGIface::UpdatePeer(const std::string& peerKey, const std::vector<Prefix>& allowedIPs, Duration keepAlive,
                                 const std::optional<AddrPort>& endpoint,
                                 const std::optional<peercfg::Key>& presharedKey) {
  // The same lock guards SetPresharedKey and RemovePeer, so this update cannot fall between the
  // moment a session restart reads the peer and the moment it adds it again.
  auto lock = peerLock(peerKey);
  std::lock_guard l(*lock);
  return withConfigurer([&](peercfg::WGConfigurer& c) {
    logging::Debug("interface {}: set peer {} endpoint={} allowed={}", name_, peerKey,
                   endpoint ? endpoint->String() : "<nil>", listText(allowedIPs));
    return c.UpdatePeer(peerKey, allowedIPs, keepAlive, endpoint, presharedKey);
  });
}

// The map's lock covers only the lookup, so waiting for one peer does not hold up the others. An
// entry must not be replaced while in use: two callers would then hold different mutexes for the
// same key.
std::shared_ptr<std::mutex> WGIface::peerLock(const std::string& peerKey) {
  std::lock_guard l(peerLocksMu_);
  auto& m = peerLocks_[peerKey];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Without `restartSession` only the preshared key changes. With it, the peer is removed and added
// again in a single change, carrying over its endpoint, keepalive and allowed IPs; the removal is
// what ends the session.
Result<void> WGIface::SetPresharedKey(const std::string& peerKey, const peercfg::Key& presharedKey,
                                      bool restartSession) {
  wireguard::Device* dev = wgDevice_.load();
  if (!configurer_.load() || dev == nullptr) return Fail(ErrNotCreated);
  auto key = cryptobox::ParseKey(peerKey);
  if (!key) return Fail(key.error());
  logging::Debug("interface {}: new preshared key for peer {}{}", name_, peerKey,
                 restartSession ? ", session restarted" : "");
  auto lock = peerLock(peerKey);
  std::lock_guard l(*lock);
  wireguard::PeerChange set;
  set.publicKey = *key;
  set.presharedKey = presharedKey;
  // Keeps a key for an unknown peer from creating that peer.
  set.updateOnly = true;
  wireguard::DeviceChange change;
  if (restartSession) {
    const auto info = dev->Info();
    auto it = std::find_if(info.peers.begin(), info.peers.end(), [&](const auto& p) { return p.publicKey == *key; });
    // An unknown peer has no session to restart, which counts as success, in line with the
    // update-only case.
    if (it == info.peers.end()) return {};
    wireguard::PeerChange gone;
    gone.publicKey = *key;
    gone.remove = true;
    // The entry before this one removes the peer, so this one has to be allowed to create it.
    set.updateOnly = false;
    if (it->endpoint) set.endpoint = wireguard::Endpoint{*it->endpoint, {}, 0};
    set.keepaliveSeconds = it->keepaliveSeconds;
    set.allowedIPs = it->allowedIPs;
    change.peers.push_back(gone);
  }
  // Must come after the removal; the other way round the peer would be gone at the end.
  change.peers.push_back(set);
  auto r = dev->Apply(change);
  // The last entry is the copy of `set`, with or without a removal before it. Copy and original
  // each hold the key, so each is wiped; the result waits in `r` so that this also happens when
  // Apply fails.
  sodium_memzero(change.peers.back().presharedKey->data(), 32);
  sodium_memzero(set.presharedKey->data(), 32);
  return r;
}

// Waits for a key change in progress on the same peer. Otherwise a restart that had already read
// the peer could add it again after this removal.
Result<void> WGIface::RemovePeer(const std::string& peerKey) {
  auto lock = peerLock(peerKey);
  std::lock_guard l(*lock);
  return withConfigurer([&](peercfg::WGConfigurer& c) {
    logging::Debug("interface {}: remove peer {}", name_, peerKey);
    return c.RemovePeer(peerKey);
  });
}

Result<void> WGIface::AddAllowedIP(const std::string& peerKey, const Prefix& allowedIP) {
  return withConfigurer([&](peercfg::WGConfigurer& c) {
    logging::Debug("allowed IP {} goes to peer {} via interface {}", allowedIP.String(), peerKey, name_);
    return c.AddAllowedIP(peerKey, allowedIP);
  });
}

Result<void> WGIface::RemoveAllowedIP(const std::string& peerKey, const Prefix& allowedIP) {
  return withConfigurer([&](peercfg::WGConfigurer& c) {
    logging::Debug("allowed IP {} is taken off peer {} via interface {}", allowedIP.String(), peerKey, name_);
    return c.RemoveAllowedIP(peerKey, allowedIP);
  });
}

// Does not take mu_, so statistics can be read while Close is waiting for the interface to
// disappear.
Result<std::map<std::string, peercfg::WGStats>> WGIface::GetStats() {
  auto c = configurer_.load();
  if (!c) return Fail(ErrNotCreated);
  return c->GetStats();
}

Result<peercfg::WGStats> WGIface::PeerStats(const std::string& peerKey) {
  auto c = configurer_.load();
  if (!c) return Fail(ErrNotCreated);
  return c->PeerStats(peerKey);
}

Result<peercfg::Stats> WGIface::FullStats() {
  auto c = configurer_.load();
  if (!c) return Fail(ErrNotCreated);
  return c->FullStats();
}

std::map<std::string, MonoTime> WGIface::LastActivities() {
  auto c = configurer_.load();
  if (!c) return {};
  return c->LastActivities();
}

// The filtered device exists only once the device has been created, so a call before Create fails
// and leaves filter_ as it was. A null filter removes the current one.
Result<void> WGIface::SetFilter(std::shared_ptr<device::PacketFilter> filter) {
  std::lock_guard l(mu_);
  device::FilteredDevice* fd = tun_->GetFilteredDevice();
  if (fd == nullptr) return Fail("this tunnel device has no userspace packet filter");
  filter_ = filter;
  fd->SetFilter(std::move(filter));
  return {};
}

std::shared_ptr<device::PacketFilter> WGIface::GetFilter() {
  std::lock_guard l(mu_);
  return filter_;
}

device::FilteredDevice* WGIface::GetDevice() {
  std::lock_guard l(mu_);
  return tun_->GetFilteredDevice();
}

wireguard::Device* WGIface::GetWGDevice() {
  return wgDevice_.load();
}

std::shared_ptr<device::NetstackNet> WGIface::GetNet() {
  std::lock_guard l(mu_);
  return tun_->GetNet();
}

Address WGIface::GetAddress() const {
  std::lock_guard a(addrMu_);
  return address_;
}

// When the lookup fails the caller still gets a link, but only its name is filled in; the other
// fields keep their defaults.
netlink::Link WGIface::ToInterface() {
  auto link = links_->LinkByName(name_);
  if (!link) {
    logging::Warn("lookup of interface {} failed: {}", name_, link.error());
    netlink::Link only;
    only.Name = name_;
    return only;
  }
  return *link;
}

Result<std::string> WGIface::GetInterfaceGUIDString() const {
  return tun_->GetInterfaceGUIDString();
}

// Only the kernel's "not found" counts as gone. Any other lookup error proves nothing, so the
// interface is taken to be still there.
bool WGIface::linkGone() {
  auto link = links_->LinkByName(name_);
  if (link) return false;
  if (Is(link.error(), netlink::ErrLinkNotFound)) return true;
  logging::Debug("interface {} lookup: {}", name_, link.error());
  return false;
}

// Waits for the kernel to announce the link's deletion, up to the removal
// limit (a timer); no polling. The subscription comes before each look, so a
// deletion is either seen by the look or announced after it.
Result<void> WGIface::waitUntilRemoved() {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::set<int> deleted;
    bool lost = false;
    bool expired = false;
  };
  // Shared with both callbacks, so the state lives as long as either of them does. `deleted`
  // collects the link indexes announced since the last look, and `lost` says that announcements
  // were missed and only a new look can tell.
  auto w = std::make_shared<Wait>();
  Strand strand;
  auto sub = links_->WatchDeletions(strand, [w](const netlink::LinkEvent& e) {
    std::lock_guard l(w->mu);
    if (e.Lost) w->lost = true;
    else w->deleted.insert(e.Index);
    w->cv.notify_all();
  });
  // Without announcements there is nothing to wait for, so a single look decides.
  if (!sub) {
    logging::Debug("cannot follow the removal of interface {}: {}", name_, sub.error());
    if (linkGone()) return {};
    return Fail(fmt::format("interface {} still present after close", name_));
  }
  Timer limit = clock_.PostAfter(timings_.RemovalWait, strand, [w] {
    std::lock_guard l(w->mu);
    w->expired = true;
    w->cv.notify_all();
  });
  // Runs on every return below: the subscription and the timer stop before the strand their
  // callbacks run on is closed.
  struct Stop {
    netlink::Subscription& sub;
    Timer& limit;
    Strand& strand;
    ~Stop() {
      sub.Close();
      limit.Stop();
      strand.Close();
    }
  } stop{**sub, limit, strand};
  for (;;) {
    // 0: the link could not be looked up; any deletion is a reason to look again.
    int index = 0;
    auto link = links_->LinkByName(name_);
    if (link) {
      index = link->Index;
    } else if (Is(link.error(), netlink::ErrLinkNotFound)) {
      logging::Info("interface {} is gone", name_);
      return {};
    } else {
      logging::Debug("interface {} lookup: {}", name_, link.error());
    }
    std::unique_lock l(w->mu);
    // With index 7, the deletion of link 9 does not end the wait; with index 0 it does, because it
    // might have been ours. Announcements that arrived between the look and this line are already
    // in the set, so they are not missed.
    w->cv.wait(l, [&] { return w->expired || w->lost || (index == 0 ? !w->deleted.empty() : w->deleted.contains(index)); });
    // Checked before the time limit, so a deletion that arrives together with the expiry still
    // counts as success.
    if (index != 0 && w->deleted.contains(index)) {
      logging::Info("interface {} is gone", name_);
      return {};
    }
    if (w->expired) return Fail(fmt::format("interface {} still present after close", name_));
    // Whatever these announcements reported is visible to the next look, so they can be forgotten.
    // Left in place, they would satisfy the condition at once and the loop would spin.
    w->lost = false;
    w->deleted.clear();
  }
}

// Goes through all steps even when one fails and returns the collected errors together. The relay
// proxies go first because they work over the bind, which closing the tunnel device shuts.
Result<void> WGIface::Close() {
  std::lock_guard l(mu_);
  std::vector<Error> errs;
  if (auto r = wgProxyFactory_.Free(); !r) errs.push_back(Wrap("free relay proxies", r.error()));
  if (auto r = tun_->Close(); !r) errs.push_back(Wrap(fmt::format("close tunnel device {}", name_), r.error()));
  // Without a host interface of our own (user-space stack mode), an
  // interface of this name belongs to someone else: neither wait for it nor
  // take it down.
  if (configurer_.load() && tun_->HasHostInterface()) {
    // Only a successful Create sets configurer_, so closing an interface that was never created
    // does not wait. A failed wait is just logged; the caller gets an error only if Destroy fails
    // as well.
    if (auto w = waitUntilRemoved(); !w) {
      logging::Warn("could not delete WireGuard interface {}: {}", name_, w.error());
      if (auto d = Destroy(); !d) {
        errs.push_back(Wrap(fmt::format("destroy tunnel interface {}", name_), d.error()));
      } else {
        logging::Info("deleted interface {}", name_);
      }
    }
  }
  if (auto e = FormatErrorOrNil(errs)) return Fail(*e);
  return {};
}

Result<void> WGIface::Destroy() {
  // The host's command for this is a link-down through netlink; it prints
  // nothing, so there is no output to report.
  auto link = links_->LinkByName(name_);
  // A failed lookup takes the same path as a failed link-down, so an interface that is already
  // missing is reported as an error here.
  Result<void> r = link ? links_->SetDown(link->Index) : Result<void>(Fail(link.error()));
  if (!r) {
    return Fail(Error::Wrapping(
        fmt::format("netsh could not disable interface {}: {} (netsh said: {})", name_, r.error().Message(), ""),
        r.error()));
  }
  return {};
}

Result<void> WGIface::CreateOnAndroid(const std::vector<std::string>&, const std::string&,
                                      const std::vector<std::string>&) {
  return Fail("CreateOnAndroid is only available on Android");
}

}  // namespace vl::tunnel::iface
