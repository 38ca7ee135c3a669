// Links, their addresses and the main routing table on the host, over
// rtnetlink.
//
// A Links object works in the network namespace it was made in: its socket
// keeps that namespace whatever thread calls it later. Interface indexes
// are those of that namespace.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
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
};

// A unicast route of the main routing table.
struct Route {
  Prefix Dst;     // 0.0.0.0/0 (or ::/0) for a default route
  IPAddr Gw;      // invalid when the route has no gateway
  int Index = 0;  // the outgoing link; 0 when the route names none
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
};

// The kernel's. Requests are serialised on one socket.
class NetlinkLinks final : public Links {
 public:
  // Opens the socket in the caller's current network namespace.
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

  struct Socket;
  ~NetlinkLinks() override;

 private:
  explicit NetlinkLinks(std::unique_ptr<Socket> s);
  Result<void> setFlags(int index, bool up);
  std::mutex mu_;
  std::unique_ptr<Socket> sock_;
};

// An in-memory host for unit tests: links added by the test, with the same
// errors as the kernel's for links that do not exist. Thread-safe.
class FakeLinks final : public Links {
 public:
  // Adds a link (down, no addresses); returns its index.
  int AddLink(const std::string& name, int mtu = 1500);
  void RemoveLink(const std::string& name);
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

 private:
  struct Entry {
    Link link;
    std::vector<Prefix> addrs;
  };
  Result<Entry*> find(int index);
  std::mutex mu_;
  int next_ = 1;
  std::vector<Entry> links_;
  std::vector<Route> routes_;
  std::optional<Error> fail_, failDown_;
};

}  // namespace vl::netlink
