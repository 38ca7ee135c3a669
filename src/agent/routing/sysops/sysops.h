// The changes routing makes to the host's route table: tunnel routes (a
// default route written as two halves per family) and exclusion routes, the
// host routes that keep the agent's own connections outside the tunnel.
//
//   SetupRouting ─▶ startup next hops ─▶ counter ("init" ids) ─▶ directnet hooks
//   dial / first write to a destination ─▶ IncrementWithID(conn id, /32|/128)
//   close ─▶ DecrementWithID(conn id)        every change ─▶ "route_state" saved
//
// Exclusion routes are counted per prefix and per connection id in one
// counter, whose JSON is the crash-recovery state "route_state"; after an
// unclean stop, ShutdownState::Cleanup removes what it lists.
//
// Threads: every operation may be called from any thread. The counter orders
// exclusion-route changes; its next-hop lookups and table writes run after
// its lock is released, one at a time, in the order decided. The hooks run
// on the thread that dials, writes or closes, holding no lock of ours, so
// one connection's hook never waits for another's; the destructor and
// CleanupRouting wait for the hooks that are running.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/cleanupstate/cleanupstate.h"
#include "agent/hostnet/refcount/refcount.h"
#include "agent/routing/routetable/routetable.h"
#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace vl::hostnet::refcount {
// {"IP":"192.0.2.1","Intf":{"Index":3,"MTU":1500,"Name":"eth0","HardwareAddr":"<Base64>"|null,"Flags":0}|null}
template <>
struct OutCodec<routing::routetable::Nexthop> {
  static nlohmann::ordered_json ToJSON(const routing::routetable::Nexthop& n);
  static Result<routing::routetable::Nexthop> FromJSON(const nlohmann::ordered_json& j);
};
}  // namespace vl::hostnet::refcount

namespace vl::routing::sysops {

struct HookTarget;
using routetable::Interface;
using routetable::Nexthop;
using Counter = hostnet::refcount::Counter<Prefix, hostnet::refcount::NoValue, Nexthop>;

inline constexpr std::string_view kStateName = "route_state";
inline constexpr std::string_view kInitID = "init";

// The tunnel interface as route operations see it.
class TunnelView {
 public:
  virtual ~TunnelView() = default;
  virtual IPAddr IP() const = 0;
  virtual Prefix Network() const = 0;
  virtual std::string Name() const = 0;
};

// "route not allowed" for the prefixes no route may be written for:
// absent, loopback, link-local, multicast, an unspecified address with a
// length, or inside `tunnelNetwork`.
Result<void> ValidateRoute(const Prefix& prefix, const Prefix& tunnelNetwork);

// The crash-recovery form of the exclusion counter: the counter itself.
// Cleanup removes every listed route through its saved next hop.
class ShutdownState final : public cleanupstate::CleanableState {
 public:
  // `table`: where Cleanup removes routes (the host's when null).
  explicit ShutdownState(std::shared_ptr<Counter> counter = nullptr,
                         std::shared_ptr<routetable::Table> table = nullptr);
  std::string Name() const override { return std::string(kStateName); }
  Result<std::string> MarshalJSON() const override;
  Result<void> UnmarshalJSON(std::string_view json) override;
  Result<void> Cleanup() override;

 private:
  std::shared_ptr<Counter> counter_;
  std::shared_ptr<routetable::Table> table_;
};

// The host's table over the kernel (made on first use), for states read at
// start-up.
std::shared_ptr<routetable::Table> HostTable();

// The networks configured on the host's interfaces, every interface and
// address (address with its length).
using LocalNetworks = std::function<Result<std::vector<Prefix>>()>;
Result<std::vector<Prefix>> HostLocalNetworks();

struct Timings {
  Duration localNetworksAge = std::chrono::minutes(15);
};

class SysOps {
 public:
  // `local`: HostLocalNetworks when empty; `clock`: the system's when null.
  SysOps(std::shared_ptr<routetable::Table> table, std::shared_ptr<TunnelView> tunnel, LocalNetworks local = nullptr,
         Timings timings = {}, Clock* clock = nullptr);
  ~SysOps();
  SysOps(const SysOps&) = delete;
  SysOps& operator=(const SysOps&) = delete;

  // Registers "route_state" with `store` (may be null), counts an exclusion
  // route per address under "init" and registers the directnet hooks.
  Result<void> SetupRouting(const std::vector<IPAddr>& addrs, cleanupstate::Manager* store);
  // Removes the hooks and every exclusion route; deletes "route_state".
  // Nothing before SetupRouting.
  Result<void> CleanupRouting(cleanupstate::Manager* store);

  // On the tunnel interface `intf`; 0.0.0.0/0 and ::/0 as their halves.
  Result<void> AddVPNRoute(const Prefix& prefix, const Interface& intf);
  Result<void> RemoveVPNRoute(const Prefix& prefix, const Interface& intf);

  // The hooks as registered (public for tests).
  Result<void> OnDial(const Context& ctx, const std::string& id, const std::vector<IPAddr>& addrs);
  Result<void> OnClose(const std::string& id);
  Result<void> OnWrite(const std::string& id, const IPAddr& dest);
  // Drops the reference `id` took for `prefix`, and only that one.
  Result<void> OnAddressRemove(const std::string& id, const Prefix& prefix);

  // The exclusion counter (null before SetupRouting).
  std::shared_ptr<Counter> Exclusions() const;

 private:
  Result<Nexthop> addExclusion(const Prefix& prefix);
  Result<void> addHalves(const Prefix& a, const Prefix& b, const Interface& intf, bool blockingWording);
  Result<void> addOne(const Prefix& prefix, const Interface& intf);
  std::optional<Prefix> inLocalNetwork(const IPAddr& addr);
  void saveState();
  Result<void> increment(const std::string& id, const IPAddr& addr);

  std::shared_ptr<routetable::Table> table_;
  std::shared_ptr<TunnelView> tunnel_;
  LocalNetworks local_;
  Timings timings_;
  Clock* clock_;

  mutable std::mutex mu_;  // guards the fields below (not held across counter calls)
  std::shared_ptr<Counter> refCounter_;
  cleanupstate::Manager* store_ = nullptr;
  std::shared_ptr<ShutdownState> state_;  // holds refCounter_
  std::shared_ptr<HookTarget> hooks_;     // what the registered hooks reach this object through
  Nexthop startV4_, startV6_;
  // Whether the IPv6 halves went in with the last 0.0.0.0/0.
  bool v6HalvesOfV4Default_ = true;

  std::shared_mutex localMu_;
  std::vector<Prefix> localCache_;
  std::optional<MonoTime> localTime_;
};

}  // namespace vl::routing::sysops
