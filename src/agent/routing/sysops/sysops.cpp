/*
 * Writes two kinds of host routes: tunnel routes go straight to the route table, while exclusion
 * routes go through a reference counter whose callbacks look up a next hop and write or remove the
 * row. SetupRouting must run first, before the tunnel's default route is added, because it records
 * the next hops that later exclusions fall back on. After that the network hooks drive the
 * counter, and each change to it is handed to the state store. CleanupRouting undoes this in
 * reverse: hooks first, then routes, then the saved state. Next hops are kept as JSON, so a later
 * process can remove leftover routes.
 */
#include "agent/routing/sysops/sysops.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <openssl/evp.h>

#include <bit>
#include <cstring>

#include "platform/core/callgate.h"
#include "platform/directnet/directnet.h"
#include "platform/logging/logging.h"

namespace vl::hostnet::refcount {

using routing::routetable::Interface;
using routing::routetable::Nexthop;

nlohmann::ordered_json OutCodec<Nexthop>::ToJSON(const Nexthop& n) {
  nlohmann::ordered_json j;
  // An invalid IP is written as an empty string, which FromJSON reads back as no IP, so a next hop
  // with only an interface survives the round trip.
  j["IP"] = n.IP.IsValid() ? n.IP.String() : std::string();
  if (!n.Intf) {
    j["Intf"] = nullptr;
    return j;
  }
  nlohmann::ordered_json i;
  i["Index"] = n.Intf->Index;
  i["MTU"] = n.Intf->MTU;
  i["Name"] = n.Intf->Name;
  if (n.Intf->HardwareAddr.empty()) {
    i["HardwareAddr"] = nullptr;
  } else {
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock also
    // writes a closing NUL. A 6-byte address needs 4 * ((6 + 2) / 3) + 1 = 9 bytes.
    std::string b64(4 * ((n.Intf->HardwareAddr.size() + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), n.Intf->HardwareAddr.data(),
                                    static_cast<int>(n.Intf->HardwareAddr.size()));
    // The returned length leaves out the NUL, so this cuts the string to the text alone: 8
    // characters for 6 bytes.
    b64.resize(static_cast<size_t>(len));
    i["HardwareAddr"] = b64;
  }
  i["Flags"] = n.Intf->Flags;
  j["Intf"] = std::move(i);
  return j;
}

// Absent or null members keep their defaults, and a null document gives an empty next hop. A wrong
// type is an error for the IP, the interface and its numbers, whereas a Name or HardwareAddr that
// is not a string is passed over.
Result<Nexthop> OutCodec<Nexthop>::FromJSON(const nlohmann::ordered_json& j) {
  Nexthop n;
  if (j.is_null()) return n;
  if (!j.is_object()) return Fail("next hop is not an object");
  if (auto ip = j.find("IP"); ip != j.end() && !ip->is_null()) {
    if (!ip->is_string()) return Fail("next hop IP is not a string");
    const auto& text = ip->get_ref<const std::string&>();
    if (!text.empty()) {
      auto a = IPAddr::Parse(text);
      if (!a) return Fail(Wrap("next hop IP", a.error()));
      n.IP = *a;
    }
  }
  auto intf = j.find("Intf");
  if (intf == j.end() || intf->is_null()) return n;
  if (!intf->is_object()) return Fail("next hop interface is not an object");
  Interface i;
  // Reads one optional whole number into the field given, converting to that field's own type. An
  // absent key leaves the field untouched and counts as success.
  auto number = [&](const char* key, auto& out) -> Result<void> {
    auto it = intf->find(key);
    if (it == intf->end() || it->is_null()) return {};
    if (!it->is_number_integer()) return Fail(fmt::format("next hop interface {} is not a whole number", key));
    out = it->template get<std::remove_reference_t<decltype(out)>>();
    return {};
  };
  if (auto r = number("Index", i.Index); !r) return Fail(r.error());
  if (auto r = number("MTU", i.MTU); !r) return Fail(r.error());
  if (auto r = number("Flags", i.Flags); !r) return Fail(r.error());
  if (auto it = intf->find("Name"); it != intf->end() && it->is_string()) i.Name = it->get<std::string>();
  if (auto it = intf->find("HardwareAddr"); it != intf->end() && it->is_string()) {
    const auto& b64 = it->get_ref<const std::string&>();
    // Four characters decode to at most 3 bytes; the extra 3 keep the buffer from being empty or
    // short. 8 characters get 3 * 2 + 3 = 9 bytes, of which 6 are used.
    std::vector<uint8_t> raw(3 * (b64.size() / 4) + 3);
    const int len = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                    static_cast<int>(b64.size()));
    if (len < 0 || b64.size() % 4 != 0) return Fail("next hop interface HardwareAddr is not Base64");
    // EVP_DecodeBlock counts padding as decoded zero bytes, so those must come off the end. "qrs="
    // returns 3 with one pad character, which leaves the 2 bytes aa bb.
    size_t pad = 0;
    if (!b64.empty() && b64.back() == '=') ++pad;
    if (b64.size() > 1 && b64[b64.size() - 2] == '=') ++pad;
    raw.resize(static_cast<size_t>(len) - pad);
    i.HardwareAddr = std::move(raw);
  }
  n.Intf = std::move(i);
  return n;
}

}  // namespace vl::hostnet::refcount

namespace vl::routing::sysops {

using routetable::ErrRouteNotAllowed;
using routetable::ErrRouteNotFound;

namespace {

// A default route is written as two /1 routes that together cover the whole family. By
// longest-prefix match they win over the host's own /0, which can therefore stay in the table
// untouched.
const Prefix kDefaultV4 = *Prefix::Parse("0.0.0.0/0");
const Prefix kDefaultV6 = *Prefix::Parse("::/0");
const Prefix kHalfV4a = *Prefix::Parse("0.0.0.0/1");
const Prefix kHalfV4b = *Prefix::Parse("128.0.0.0/1");
const Prefix kHalfV6a = *Prefix::Parse("::/1");
const Prefix kHalfV6b = *Prefix::Parse("8000::/1");

Result<Prefix> hostPrefix(const IPAddr& addr) {
  const IPAddr a = addr.Unmap().WithZone("");
  if (!a.IsValid()) return Fail("the address cannot be used as a route prefix: invalid IP address");
  return Prefix(a, a.BitLen());
}

}  // namespace

Result<void> ValidateRoute(const Prefix& prefix, const Prefix& tunnelNetwork) {
  if (!prefix.IsValid()) return Fail(ErrRouteNotAllowed);
  const IPAddr a = prefix.Addr().Unmap().WithZone("");
  // The low four bits of the second byte of an IPv6 multicast address are its scope, and 1 means
  // interface-local. ff01::1 has 0x01 there and matches; ff02::1 does not, being link-local.
  const bool interfaceLocalMulticast = a.Is6() && a.IsMulticast() && (a.Bytes16()[1] & 0x0f) == 0x01;
  if (a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsLinkLocalMulticast() || interfaceLocalMulticast ||
      a.IsMulticast()) {
    return Fail(ErrRouteNotAllowed);
  }
  if (a.IsUnspecified() && prefix.Bits() != 0) return Fail(ErrRouteNotAllowed);
  if (tunnelNetwork.IsValid() && tunnelNetwork.Contains(a)) return Fail(ErrRouteNotAllowed);
  return {};
}

// ---- crash recovery ----

std::shared_ptr<routetable::Table> HostTable() {
  // One table is shared by the whole process, and the lock keeps two first callers from each
  // opening one. A failure is not remembered: the table stays null and the next call tries again.
  static std::mutex mu;
  static std::shared_ptr<routetable::Table> table;
  std::lock_guard l(mu);
  if (table) return table;
  auto routes = netlink::NetlinkRoutes::New();
  auto links = netlink::NetlinkLinks::New();
  if (!routes || !links) return nullptr;
  table = std::make_shared<routetable::Table>(std::move(*routes), std::move(*links));
  return table;
}

// Without a counter the state gets an empty one with no callbacks. That is enough to be filled by
// UnmarshalJSON, since Cleanup brings its own way to remove routes.
ShutdownState::ShutdownState(std::shared_ptr<Counter> counter, std::shared_ptr<routetable::Table> table)
    : counter_(counter ? std::move(counter) : std::make_shared<Counter>(nullptr, nullptr)), table_(std::move(table)) {}

Result<std::string> ShutdownState::MarshalJSON() const { return counter_->MarshalJSON(); }
Result<void> ShutdownState::UnmarshalJSON(std::string_view json) { return counter_->UnmarshalJSON(json); }

Result<void> ShutdownState::Cleanup() {
  auto table = table_ ? table_ : HostTable();
  if (!table) return Fail("open the host route table");
  // The loaded counter may have no removal callback, so its data moves through a temporary counter
  // that has one. No add callback is needed, as this one is only flushed.
  Counter cleaner(nullptr, [table](const Prefix& p, const Nexthop& nh) { return table->RemoveFromRouteTable(p, nh); });
  cleaner.LoadData(*counter_);
  return cleaner.Flush();
}

// ---- local networks ----

Result<std::vector<Prefix>> HostLocalNetworks() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Error::FromErrno(errno, "getifaddrs"));
  std::vector<Prefix> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface can be listed without an address, and the family may only be read once this is
    // ruled out. Every skip in the loop is a continue, so freeifaddrs below is always reached.
    if (i->ifa_addr == nullptr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if (i->ifa_netmask == nullptr) {
      logging::Error("address of {} is not an IP network, skipping", i->ifa_name);
      continue;
    }
    // Copies the address into storage that is large enough and aligned for both families, taking
    // only as many bytes as the family's own structure has.
    sockaddr_storage ss{};
    std::memcpy(&ss, i->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    const AddrPort ap = FromSockaddr(reinterpret_cast<const sockaddr*>(&ss),
                                     family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6), ZoneForm::Index);
    int bits = 0;
    if (family == AF_INET) {
      bits = std::popcount(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    } else {
      for (uint8_t b : reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask)->sin6_addr.s6_addr) {
        bits += std::popcount(b);
      }
    }
    if (ap.Addr().IsValid()) out.emplace_back(ap.Addr().WithZone(""), bits);
  }
  freeifaddrs(list);
  return out;
}

// ---- SysOps ----

// What the registered hooks reach their SysOps through. A hook runs
// through a call gate, holding no lock, so hooks of different connections
// never wait for each other; retiring waits for the hooks that are running,
// so none outlives the object it calls.
struct HookTarget {
  explicit HookTarget(SysOps* o) : ops(o) {}

  template <typename Fn>
  Result<void> Run(Fn&& fn) {
    // Once the gate is closed a late hook reports success without touching the object, so a
    // connection that outlives the SysOps sees no error from it.
    if (!gate.Enter()) return {};
    // Leaving from a destructor covers every way out of the hook, exceptions included. A missed
    // Leave would keep Retire waiting forever.
    struct Leave {
      CallGate& g;
      ~Leave() { g.Leave(); }
    } leave{gate};
    return fn(*ops);
  }
  // On a thread that runs no hook of this target.
  void Retire() { gate.Close(); }

  SysOps* const ops;
  CallGate gate;
};

// The clock is held as a plain pointer and not owned, so one passed in must outlive this object.
SysOps::SysOps(std::shared_ptr<routetable::Table> table, std::shared_ptr<TunnelView> tunnel, LocalNetworks local,
               Timings timings, Clock* clock)
    : table_(std::move(table)),
      tunnel_(std::move(tunnel)),
      local_(local ? std::move(local) : LocalNetworks(HostLocalNetworks)),
      timings_(timings),
      clock_(clock != nullptr ? clock : &SystemClock::Get()) {}

// Stops the hooks but removes no routes; that is CleanupRouting's work. The target is taken out
// under the lock and retired after it is released, because a running hook needs mu_ to finish and
// Retire waits for that hook.
SysOps::~SysOps() {
  std::shared_ptr<HookTarget> hooks;
  {
    std::lock_guard l(mu_);
    hooks = std::move(hooks_);
  }
  if (hooks) hooks->Retire();
}

// Hands out a shared copy so that callers use the counter without mu_. Its add callback,
// addExclusion, may lock mu_ itself, so calling the counter under the lock could deadlock.
std::shared_ptr<Counter> SysOps::Exclusions() const {
  std::lock_guard l(mu_);
  return refCounter_;
}

// A tunnel route names an interface and no gateway. Removals build the same kind of next hop, an
// invalid IP plus the interface.
Result<void> SysOps::addOne(const Prefix& prefix, const Interface& intf) {
  return table_->AddToRouteTable(prefix, Nexthop{IPAddr(), intf});
}

// Adds both halves or neither. blockingWording changes only the error text, not what is written.
Result<void> SysOps::addHalves(const Prefix& a, const Prefix& b, const Interface& intf, bool blockingWording) {
  if (auto r = addOne(a, intf); !r) {
    if (blockingWording) return Fail(Wrap("half 1 of the blocking route was refused", r.error()));
    return r;
  }
  if (auto r = addOne(b, intf); !r) {
    if (auto undo = table_->RemoveFromRouteTable(a, Nexthop{IPAddr(), intf}); !undo) {
      logging::Warn("undo of the partly added default split route failed: {}", undo.error().Message());
    }
    if (blockingWording) return Fail(Wrap("half 2 of the blocking route was refused", r.error()));
    return r;
  }
  return {};
}

Result<void> SysOps::AddVPNRoute(const Prefix& prefix, const Interface& intf) {
  if (auto r = ValidateRoute(prefix, tunnel_->Network()); !r) return r;
  const Prefix p = prefix.Masked();
  if (p == kDefaultV4) {
    if (auto r = addHalves(kHalfV4a, kHalfV4b, intf, false); !r) return r;
    // The IPv4 halves stand: the route counts as written, so its removal
    // takes them away again. A host without IPv6 on the tunnel keeps its
    // IPv6 traffic outside.
    auto v6 = addHalves(kHalfV6a, kHalfV6b, intf, true);
    if (!v6) logging::Warn("default route through the tunnel for IPv4 only: {}", v6.error().Message());
    std::lock_guard l(mu_);
    // RemoveVPNRoute reads this to learn which rows exist. A refused IPv6 pair was already undone
    // by addHalves, so trying to remove it later could only produce needless errors.
    v6HalvesOfV4Default_ = v6.has_value();
    return {};
  }
  if (p == kDefaultV6) return addHalves(kHalfV6a, kHalfV6b, intf, true);
  return addOne(p, intf);
}

Result<void> SysOps::RemoveVPNRoute(const Prefix& prefix, const Interface& intf) {
  if (auto r = ValidateRoute(prefix, tunnel_->Network()); !r) return r;
  const Prefix p = prefix.Masked();
  std::vector<Prefix> rows{p};
  if (p == kDefaultV4) {
    std::lock_guard l(mu_);
    rows = {kHalfV4a, kHalfV4b};
    if (v6HalvesOfV4Default_) rows.insert(rows.end(), {kHalfV6a, kHalfV6b});
    // Back to the initial value, so a removal with no add before it tries all four halves.
    v6HalvesOfV4Default_ = true;
  }
  if (p == kDefaultV6) rows = {kHalfV6a, kHalfV6b};
  if (rows.size() == 1) return table_->RemoveFromRouteTable(p, Nexthop{IPAddr(), intf});
  std::vector<Error> errs;
  // Goes on after a failure so that one stubborn row does not leave the others behind; the errors
  // are reported together.
  for (const auto& half : rows) {
    if (auto r = table_->RemoveFromRouteTable(half, Nexthop{IPAddr(), intf}); !r) errs.push_back(r.error());
  }
  if (auto err = FormatErrorOrNil(errs)) return Fail(*err);
  return {};
}

// Returns the first local network that holds the address. Callers share the cached list while it
// is fresh; a stale list is reloaded by one thread under the exclusive lock while the others wait.
std::optional<Prefix> SysOps::inLocalNetwork(const IPAddr& addr) {
  auto find = [&](const std::vector<Prefix>& nets) -> std::optional<Prefix> {
    for (const auto& n : nets) {
      if (n.Contains(addr)) return n;
    }
    return std::nullopt;
  };
  {
    std::shared_lock l(localMu_);
    if (localTime_ && clock_->Now() - *localTime_ <= timings_.localNetworksAge) return find(localCache_);
  }
  std::unique_lock l(localMu_);
  // Checked again because another thread may have reloaded the list between the two locks.
  if (!localTime_ || clock_->Now() - *localTime_ > timings_.localNetworksAge) {
    if (auto nets = local_()) {
      localCache_ = std::move(*nets);
      localTime_ = clock_->Now();
    } else {
      // The old list and its time are kept, so this call answers from stale data and the next one
      // tries to reload. If no load has ever succeeded, the list is empty and no address counts as
      // local.
      logging::Error("list host interfaces: {}", nets.error().Message());
    }
  }
  return find(localCache_);
}

// The counter's add callback: picks the next hop for a host route, writes the route and returns
// the hop used, which the counter keeps for the removal. Prefixes that are not allowed or have no
// route come back as ErrIgnore; other failures are passed on unchanged.
Result<Nexthop> SysOps::addExclusion(const Prefix& prefix) {
  auto attempt = [&]() -> Result<Nexthop> {
    if (auto r = ValidateRoute(prefix, tunnel_->Network()); !r) return Fail(r.error());
    const IPAddr addr = prefix.Addr();
    // ValidateRoute accepts an unspecified address with length 0, which is right for a tunnel
    // default route but not for an exclusion, so it is refused here.
    if (addr.IsUnspecified()) return Fail(ErrRouteNotAllowed);
    // A host on a local network is already reached by that network's own route, and a host route
    // through a gateway could override it.
    if (auto net = inLocalNetwork(addr)) {
      return Fail(Error::Wrapping(fmt::format("prefix {} lies inside the local network {}: {}", prefix.String(),
                                              net->String(), ErrRouteNotAllowed.Message()),
                                  ErrRouteNotAllowed));
    }
    auto nh = table_->GetNextHop(addr);
    if (!nh) return Fail(Wrap("get next hop", nh.error()));
    logging::Debug("prefix {}: next hop {} on interface {}", prefix.String(), nh->IP.String(),
                   nh->Intf ? nh->Intf->Name : std::string("<nil>"));
    // Either sign is enough: a gateway equal to the tunnel's own address, compared without its
    // zone, or an interface with the tunnel's name.
    const bool intoTunnel = (nh->IP.IsValid() && nh->IP.WithZone("") == tunnel_->IP()) ||
                            (nh->Intf && nh->Intf->Name == tunnel_->Name());
    Nexthop use = *nh;
    if (intoTunnel) {
      std::lock_guard l(mu_);
      use = addr.Is4() ? startV4_ : startV6_;
      logging::Debug("prefix {} resolves into the tunnel, falling back to the startup next hop {}", prefix.String(),
                     use.String());
    }
    logging::Debug("add exclusion route {} via {}", prefix.String(), use.IP.String());
    if (auto r = table_->AddToRouteTable(prefix, use); !r) {
      return Fail(Wrap("the route table refused the exclusion route", r.error()));
    }
    return use;
  };
  auto r = attempt();
  if (!r && (Is(r.error(), ErrRouteNotAllowed) || Is(r.error(), ErrRouteNotFound))) {
    logging::Trace("skip exclusion route for {}: {}", prefix.String(), r.error().Message());
    return Fail(hostnet::refcount::ErrIgnore);
  }
  return r;
}

// The pointers are copied under mu_ and the store is called after it is released, so mu_ is not
// held while the store works. Without a store or before SetupRouting this does nothing.
void SysOps::saveState() {
  cleanupstate::Manager* store;
  std::shared_ptr<ShutdownState> state;
  {
    std::lock_guard l(mu_);
    store = store_;
    state = state_;
  }
  if (store == nullptr || !state) return;
  if (auto r = store->UpdateState(state); !r) logging::Error("save route exclusion state: {}", r.error().Message());
}

Result<void> SysOps::increment(const std::string& id, const IPAddr& addr) {
  auto p = hostPrefix(addr);
  if (!p) return Fail(p.error());
  std::shared_ptr<Counter> counter = Exclusions();
  if (!counter) return {};
  auto r = counter->IncrementWithID(id, *p, {});
  // Saved before the result is looked at, because a failed call may still have changed the
  // counter.
  saveState();
  if (!r) return Fail(Error::Wrapping("add route reference: " + r.error().Message(), r.error()));
  return {};
}

Result<void> SysOps::SetupRouting(const std::vector<IPAddr>& addrs, cleanupstate::Manager* store) {
  auto table = table_;
  if (store != nullptr) {
    store->RegisterState(std::make_shared<ShutdownState>(),
                         [table] { return std::make_shared<ShutdownState>(nullptr, table); });
  }
  // Finds the family's default next hop as it is before tunnel routes exist. A host without such a
  // route is normal and gives an empty next hop silently; other lookup errors are logged, and
  // setup goes on.
  auto startup = [&](const char* family, const IPAddr& any) {
    auto nh = table_->GetNextHop(any);
    if (!nh) {
      if (!Is(nh.error(), ErrRouteNotFound)) {
        logging::Error("could not look up the {} default next hop before the tunnel was up: {}", family,
                       nh.error().Message());
      }
      return Nexthop{};
    }
    return *nh;
  };
  Nexthop v4 = startup("v4", IPAddr::V4(0, 0, 0, 0));
  Nexthop v6 = startup("v6", IPAddr::V6({}));

  std::shared_ptr<Counter> counter;
  // With the netstack in use no host routes are needed: adding is answered with ErrIgnore and
  // removing does nothing, so hooks and counter run as usual without touching the table.
  if (directnet::NetstackEnabled()) {
    counter = std::make_shared<Counter>(
        [](const Prefix&, const hostnet::refcount::NoValue&) -> Result<Nexthop> {
          return Fail(hostnet::refcount::ErrIgnore);
        },
        [](const Prefix&, const Nexthop&) -> Result<void> { return {}; });
  } else {
    // Adding needs this object for the tunnel and startup hops. Removing needs only the table,
    // which the callback holds itself.
    counter = std::make_shared<Counter>(
        [this](const Prefix& p, const hostnet::refcount::NoValue&) { return addExclusion(p); },
        [table](const Prefix& p, const Nexthop& nh) { return table->RemoveFromRouteTable(p, nh); });
  }
  // The hooks capture this shared target instead of the SysOps, so a hook still registered after
  // destruction finds a closed gate and not a dead object.
  auto hooks = std::make_shared<HookTarget>(this);
  {
    // Everything a hook or addExclusion reads is set before the first increment below and before
    // any hook is registered.
    std::lock_guard l(mu_);
    startV4_ = std::move(v4);
    startV6_ = std::move(v6);
    refCounter_ = counter;
    store_ = store;
    state_ = std::make_shared<ShutdownState>(counter, table_);
    hooks_ = hooks;
  }

  // A failed starting route does not stop the setup: the other addresses are tried and the hooks
  // are registered before the error is returned. The caller therefore needs CleanupRouting after a
  // failure too.
  std::vector<Error> errs;
  for (const auto& a : addrs) {
    if (auto r = increment(std::string(kInitID), a); !r) {
      errs.push_back(Error::Wrapping(
          fmt::format("the starting route for {} could not be added: {}", a.String(), r.error().Message()),
          r.error()));
    }
  }

  directnet::AddDialerHook([hooks](const Context& ctx, const directnet::ConnectionID& id,
                                   const std::vector<IPAddr>& addrs) -> Result<void> {
    return hooks->Run([&](SysOps& ops) { return ops.OnDial(ctx, id, addrs); });
  });
  directnet::AddDialerCloseHook([hooks](const directnet::ConnectionID& id, directnet::NetConn*) -> Result<void> {
    return hooks->Run([&](SysOps& ops) { return ops.OnClose(id); });
  });
  directnet::AddListenerWriteHook([hooks](const directnet::ConnectionID& id, const IPAddr& dest,
                                          std::span<const uint8_t>) -> Result<void> {
    return hooks->Run([&](SysOps& ops) { return ops.OnWrite(id, dest); });
  });
  directnet::AddListenerCloseHook([hooks](const directnet::ConnectionID& id, directnet::PacketSocket&) -> Result<void> {
    return hooks->Run([&](SysOps& ops) { return ops.OnClose(id); });
  });
  directnet::AddListenerAddressRemoveHook(
      [hooks](const directnet::ConnectionID& id, const Prefix& prefix) -> Result<void> {
        return hooks->Run([&](SysOps& ops) { return ops.OnAddressRemove(id, prefix); });
      });

  if (auto err = FormatErrorOrNil(errs)) return Fail(Wrap("register dialer and listener hooks", *err));
  return {};
}

Result<void> SysOps::OnDial(const Context& ctx, const std::string& id, const std::vector<IPAddr>& addrs) {
  // A cancelled dial takes no references. Past this point every address is tried, and references
  // already taken stay until OnClose, even if a later address fails.
  if (auto err = ctx.Err()) return Fail(*err);
  std::vector<Error> errs;
  for (const auto& a : addrs) {
    if (auto r = increment(id, a); !r) errs.push_back(r.error());
  }
  if (auto err = FormatErrorOrNil(errs)) return Fail(*err);
  return {};
}

Result<void> SysOps::OnWrite(const std::string& id, const IPAddr& dest) { return increment(id, dest); }

Result<void> SysOps::OnClose(const std::string& id) {
  std::shared_ptr<Counter> counter = Exclusions();
  if (!counter) return {};
  auto r = counter->DecrementWithID(id);
  saveState();
  if (!r) return Fail(Wrap("remove route reference", r.error()));
  return {};
}

Result<void> SysOps::OnAddressRemove(const std::string& id, const Prefix& prefix) {
  std::shared_ptr<Counter> counter = Exclusions();
  if (!counter) return {};
  auto r = counter->DecrementWithIDKey(id, prefix);
  saveState();
  if (!r) return Fail(Wrap("remove route reference", r.error()));
  return {};
}

Result<void> SysOps::CleanupRouting(cleanupstate::Manager* store) {
  std::shared_ptr<Counter> counter;
  std::shared_ptr<ShutdownState> state;
  std::shared_ptr<HookTarget> hooks;
  {
    std::lock_guard l(mu_);
    counter = refCounter_;
    state = state_;
    hooks = std::move(hooks_);
  }
  if (!counter) return {};
  // New hook calls are cut off first, then running ones are waited for, outside mu_ because they
  // need it. Only then can Flush empty the counter without a hook adding a route behind it.
  directnet::RemoveDialerHooks();
  directnet::RemoveListenerHooks();
  if (hooks) hooks->Retire();
  // On failure the saved state is left in place, so the routes that remain are still listed for a
  // later recovery.
  if (auto r = counter->Flush(); !r) return Fail(Wrap("flush exclusion route refs", r.error()));
  if (store != nullptr && state) {
    if (auto r = store->DeleteState(*state); !r) return Fail(Wrap("delete state", r.error()));
  }
  return {};
}

}  // namespace vl::routing::sysops
