// Links, their addresses and the main routing table on the host, over
// rtnetlink.
//
// A Links object works in the network namespace it was made in: its socket
// keeps that namespace whatever thread calls it later. Interface indexes
// are those of that namespace.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/core/fd.h"
#include "platform/core/netaddr.h"

namespace vl::netlink {

// A link that does not exist.
inline const Error ErrLinkNotFound = Error::Sentinel("no such network interface");

struct Link {
  int Index = 0;
  std::string Name;
  int MTU = 0;
  bool Up = false;  // administratively up
  uint32_t Flags = 0;                 // IFF_* flags
  std::vector<uint8_t> HardwareAddr;  // empty when the link has none
};

// A unicast route of the main routing table.
struct Route {
  Prefix Dst;     // 0.0.0.0/0 (or ::/0) for a default route
  IPAddr Gw;      // invalid when the route has no gateway
  int Index = 0;  // the outgoing link; 0 when the route names none
};

// A running subscription to the kernel's announcements. Destroying it (or
// Close) ends it: when Close returns the handler is not running and is not
// called again, and nothing more is posted to its executor.
class Subscription {
 public:
  virtual ~Subscription() = default;
  virtual void Close() = 0;
};

// A link's deletion as the kernel announces it (RTM_DELLINK). `Lost`:
// announcements were dropped because the reader fell behind, and a deletion
// may be among them (Index is 0 then).
struct LinkEvent {
  int Index = 0;
  bool Lost = false;
};

// Thread-safe.
class Links {
 public:
  virtual ~Links() = default;
  // ErrLinkNotFound when there is no link of that name.
  virtual Result<Link> LinkByName(std::string_view name) = 0;
  virtual Result<void> SetMTU(int index, int mtu) = 0;
  virtual Result<void> SetUp(int index) = 0;
  virtual Result<void> SetDown(int index) = 0;
  // Removes every unicast address of both families from the link, then adds
  // `addr` (its host bits are the address, its length the network's).
  virtual Result<void> ReplaceAddresses(int index, const Prefix& addr) = 0;
  // The link's addresses, in the kernel's order.
  virtual Result<std::vector<Prefix>> Addresses(int index) = 0;
  virtual Result<void> DeleteLink(int index) = 0;
  // ErrLinkNotFound when there is no link of that index.
  virtual Result<Link> LinkByIndex(int index) = 0;
  // The unicast routes of both families in the main table, in the kernel's
  // order; a route over several next hops gives one entry per hop.
  virtual Result<std::vector<Route>> Routes() = 0;
  // Calls `onEvent` on `ex` for every deletion of a link from now on (and
  // with Lost when announcements were dropped); `ex` must outlive the
  // subscription. The handler must not wait: it runs on the executor's
  // threads.
  virtual Result<std::unique_ptr<Subscription>> WatchDeletions(Executor& ex,
                                                               std::function<void(const LinkEvent&)> onEvent) = 0;
};

struct NetlinkLinksWatch;

// The kernel's. Requests are serialised on one socket. Deletions arrive on
// a second socket made beside it, read through the process's poller; it
// joins the link group at the first WatchDeletions.
class NetlinkLinks final : public Links {
 public:
  // Opens the sockets in the caller's current network namespace.
  static Result<std::unique_ptr<NetlinkLinks>> New();

  Result<Link> LinkByName(std::string_view name) override;
  Result<void> SetMTU(int index, int mtu) override;
  Result<void> SetUp(int index) override;
  Result<void> SetDown(int index) override;
  Result<void> ReplaceAddresses(int index, const Prefix& addr) override;
  Result<std::vector<Prefix>> Addresses(int index) override;
  Result<void> DeleteLink(int index) override;
  Result<Link> LinkByIndex(int index) override;
  Result<std::vector<Route>> Routes() override;
  Result<std::unique_ptr<Subscription>> WatchDeletions(Executor& ex,
                                                       std::function<void(const LinkEvent&)> onEvent) override;

  struct Socket;
  ~NetlinkLinks() override;

 private:
  NetlinkLinks(std::unique_ptr<Socket> s, std::shared_ptr<NetlinkLinksWatch> w);
  Result<void> setFlags(int index, bool up);
  std::mutex mu_;
  std::unique_ptr<Socket> sock_;
  std::shared_ptr<NetlinkLinksWatch> watch_;  // one subscription socket, shared by every watch
};

// An in-memory host for unit tests: links added by the test, with the same
// errors as the kernel's for links that do not exist. Thread-safe.
class FakeLinks final : public Links {
 public:
  // Adds a link (down, no addresses); returns its index.
  int AddLink(const std::string& name, int mtu = 1500);
  // Removes the link, announcing its deletion as DeleteLink does unless
  // `announce` is false (an announcement lost).
  void RemoveLink(const std::string& name, bool announce = true);
  // Announces that announcements were lost.
  void LoseEvents();
  // Makes every later call fail with `err` (none: works again).
  void FailWith(std::optional<Error> err);
  // Makes SetDown alone fail.
  void FailSetDownWith(std::optional<Error> err);
  // Appends a route to the table Routes lists.
  void AddRoute(Route r);

  Result<Link> LinkByName(std::string_view name) override;
  Result<void> SetMTU(int index, int mtu) override;
  Result<void> SetUp(int index) override;
  Result<void> SetDown(int index) override;
  Result<void> ReplaceAddresses(int index, const Prefix& addr) override;
  Result<std::vector<Prefix>> Addresses(int index) override;
  Result<void> DeleteLink(int index) override;
  Result<Link> LinkByIndex(int index) override;
  Result<std::vector<Route>> Routes() override;
  Result<std::unique_ptr<Subscription>> WatchDeletions(Executor& ex,
                                                       std::function<void(const LinkEvent&)> onEvent) override;

  struct Sub;

 private:
  struct Entry {
    Link link;
    std::vector<Prefix> addrs;
  };
  Result<Entry*> find(int index);
  void emit(const LinkEvent& e);  // mu_ held
  std::vector<std::shared_ptr<Sub>> subs_;
  std::mutex mu_;
  int next_ = 1;
  std::vector<Entry> links_;
  std::vector<Route> routes_;
  std::optional<Error> fail_, failDown_;
};


// ---- the routing table ----

// One row of the main routing table, in more detail than Route. The same
// record describes a route to add or delete: Dst, Gw (invalid: none), Index
// (0: none) and Metric are used there.
struct RouteRow {
  Prefix Dst;
  IPAddr Gw;
  int Index = 0;
  uint32_t Metric = 0;  // the route's priority
  int Protocol = 0;     // RTPROT_*
  int Type = 0;         // RTN_*
  int Scope = 0;        // RT_SCOPE_*
  uint32_t Table = 0;
  uint32_t Flags = 0;  // RTM_F_* and RTNH_F_*
  IPAddr PrefSrc;      // invalid when the row has none
};

// The route the kernel would take to a destination.
struct BestRoute {
  int Index = 0;  // outgoing link; 0 when the answer names none
  IPAddr Gw;      // invalid when the destination is on-link
  IPAddr Src;     // preferred source; invalid when none
};

// A change of the main table as the kernel announces it.
struct RouteEvent {
  bool Deleted = false;   // RTM_DELROUTE; otherwise RTM_NEWROUTE
  bool Replaced = false;  // a new route that took an existing one's place
  RouteRow Row;
};

// A running subscription to route changes.
using RouteEvents = Subscription;

// Thread-safe.
class RouteTable {
 public:
  virtual ~RouteTable() = default;
  // Adds a unicast route to the main table (the kernel refuses a duplicate:
  // EEXIST). A route without a gateway is on-link through Index.
  virtual Result<void> AddRoute(const RouteRow& r) = 0;
  // Deletes the route matching Dst, Gw and Index (those given); ESRCH when
  // the table holds none.
  virtual Result<void> DeleteRoute(const RouteRow& r) = 0;
  // Every row of the main table, both families, in the kernel's order; a
  // route over several next hops gives one row per hop.
  virtual Result<std::vector<RouteRow>> ListRoutes() = 0;
  // The kernel's choice for `dst` (a zone, when it is an interface index,
  // picks the outgoing link).
  virtual Result<BestRoute> Lookup(const IPAddr& dst) = 0;
  // Calls `onEvent` on `ex` for every change of the main table, both
  // families, from now on; `ex` must outlive the subscription. The handler
  // must not wait: it runs on the executor's threads.
  virtual Result<std::unique_ptr<RouteEvents>> Watch(Executor& ex, std::function<void(const RouteEvent&)> onEvent) = 0;
};

struct NetlinkRoutesWatch;

// The kernel's, over rtnetlink. Requests are serialised on one socket made
// in the caller's network namespace. Notifications arrive on a second socket
// made beside it, read through the process's poller on a strand of its own;
// it joins the route groups at the first Watch and fans out to every
// subscriber.
class NetlinkRoutes final : public RouteTable {
 public:
  static Result<std::unique_ptr<NetlinkRoutes>> New();
  ~NetlinkRoutes() override;

  Result<void> AddRoute(const RouteRow& r) override;
  Result<void> DeleteRoute(const RouteRow& r) override;
  Result<std::vector<RouteRow>> ListRoutes() override;
  Result<BestRoute> Lookup(const IPAddr& dst) override;
  Result<std::unique_ptr<RouteEvents>> Watch(Executor& ex, std::function<void(const RouteEvent&)> onEvent) override;

  // Requests sent so far (for benchmarks).
  uint64_t Requests() const;

 private:
  NetlinkRoutes(std::unique_ptr<NetlinkLinks::Socket> s, std::shared_ptr<NetlinkRoutesWatch> w);
  mutable std::mutex mu_;
  std::unique_ptr<NetlinkLinks::Socket> sock_;
  uint64_t requests_ = 0;
  std::shared_ptr<NetlinkRoutesWatch> watch_;  // one subscription socket, shared by every Watch
};

// An in-memory main table for unit tests: adds and deletes behave as the
// kernel's (EEXIST, ESRCH), Lookup takes the longest matching row (lowest
// metric among equals), and every change reaches the subscribers. Thread-safe.
class FakeRoutes final : public RouteTable {
 public:
  Result<void> AddRoute(const RouteRow& r) override;
  Result<void> DeleteRoute(const RouteRow& r) override;
  Result<std::vector<RouteRow>> ListRoutes() override;
  Result<BestRoute> Lookup(const IPAddr& dst) override;
  Result<std::unique_ptr<RouteEvents>> Watch(Executor& ex, std::function<void(const RouteEvent&)> onEvent) override;

  // Announces a change to the subscribers without touching the table.
  void Emit(const RouteEvent& e);
  // Makes AddRoute of `dst` fail with `err` (none: works again).
  void FailAdd(const Prefix& dst, std::optional<Error> err);
  // Makes every call fail with `err` (none: works again).
  void FailWith(std::optional<Error> err);
  // The preferred source Lookup reports for on-link answers through `index`.
  void SetSource(int index, IPAddr src);
  uint64_t Calls() const;

  struct Sub;

 private:
  void emit(const RouteEvent& e);  // mu_ held
  mutable std::mutex mu_;
  std::vector<RouteRow> rows_;
  std::map<Prefix, Error> failAdd_;
  std::optional<Error> fail_;
  std::map<int, IPAddr> sources_;
  std::vector<std::shared_ptr<Sub>> subs_;
  uint64_t calls_ = 0;
};

}  // namespace vl::netlink
