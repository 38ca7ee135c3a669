// The domain forwarder of a routing peer: a small DNS server (UDP and TCP,
// port 5353) that answers other peers' A and AAAA queries for the domains of
// the domain routes this device serves. It resolves each name with the
// host's resolver, answers with the addresses found (TTL 60) and at the same
// time puts them into the packet filter's address set of the route and into
// the status recorder's address-to-resource lookup, so that the peers'
// traffic to exactly those addresses passes the routed path.
//
//   peer ──query──▶ socket ──Poller──▶ strand: match entries
//                                        │ waiting lookups of the peer (bounded; full: SERVFAIL)
//                                        │   └─ taken in turn, per peer ──▶ lookup pool
//                                        │ 15 s timer ──▶ strand (SERVFAIL)
//                                        ◀── result posted to the strand: record, answer
//
// The sockets are bound to the tunnel address only (so the host's own
// network cannot use the forwarder), with SO_REUSEADDR so that a multicast
// DNS responder on the same port does not keep the forwarder from its UDP
// socket. Sockets are served on one strand; a query never holds a thread
// while it waits. Lookups run on a small pool of their own; each peer may
// hold an equal share of its threads (never all of them) and a bounded
// number of waiting lookups, so one peer's slow names do not starve
// another's. A TCP connection is read only while it has few queries
// waiting, and one whose replies pile up unread is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/pktfilter/rules/rules.h"
#include "api/filterrules/filterrules.h"
#include "api/netmap/netmap.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/core/netaddr.h"

namespace vl {
class Poller;
}
namespace vl::peerstatus {
class Status;
}

namespace vl::dns::forwarder {

inline constexpr uint16_t kPort = 5353;
inline constexpr uint32_t kTTL = 60;
inline constexpr size_t kLookupThreads = 4;

// One domain of a served domain route.
struct ForwarderEntry {
  std::string Domain;  // "*." in front: the domain and every name below it
  netmap::ResID ResID;
  filterrules::Set Set;  // shared by every entry of one route
};

// The host's resolver for one family ("ip4" or "ip6"); blocks. A name that
// does not exist is an error that Is directnet::ErrNoSuchHost.
using Resolver = std::function<Result<std::vector<IPAddr>>(std::string_view network, std::string_view name)>;

struct Options {
  Resolver resolve;                       // empty: directnet::LookupNetIPBlocking
  BlockingPool* lookups = nullptr;        // null: the module's pool (kLookupThreads threads)
  size_t lookupThreads = kLookupThreads;  // the threads of `lookups`: lookups run at once
  Clock* clock = nullptr;                 // null: the system clock
  Duration lookupLimit = std::chrono::seconds(15);
  Poller* poller = nullptr;               // null: Poller::Shared()
};

// Thread-safe.
class DNSForwarder : public std::enable_shared_from_this<DNSForwarder> {
 public:
  // `listenAddress` is host:port: the tunnel address, so that only peers
  // reach it (an empty host would mean every address of the host).
  // `firewall` (may be null) receives the addresses through UpdateSet;
  // `recorder` (may be null) through AddResolvedIPLookupEntry. Both must
  // outlive the forwarder.
  static std::shared_ptr<DNSForwarder> New(std::string listenAddress, uint32_t ttl, pktfilter::rules::Manager* firewall,
                                           peerstatus::Status* recorder, Options options = {});
  ~DNSForwarder();

  // Binds the UDP and the TCP socket and serves both until Close. The first
  // failure is returned; a transport that bound keeps serving.
  Result<void> Listen(const std::vector<ForwarderEntry>& entries);
  void UpdateDomains(const std::vector<ForwarderEntry>& entries);
  // Stops both servers without waiting: the sockets close on the strand,
  // after a handler that may still run. Queries waiting for a lookup get no
  // answer.
  Result<void> Close(const Context& ctx);

  struct Stats {
    uint64_t lookupsRefused = 0;  // beyond a peer's or the total waiting lookups
    uint64_t tcpOverflows = 0;    // connections closed for not reading their replies
    size_t tcpQueuedPeak = 0;     // the most reply bytes one connection had queued
  };
  Stats Counters() const;

  // The bound addresses (for tests that listen on port 0).
  std::optional<AddrPort> UDPAddr() const;
  std::optional<AddrPort> TCPAddr() const;

  struct Core;

 private:
  explicit DNSForwarder(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

// Brings the forwarder up and down for the engine, opening the filter for
// its port. Not thread-safe: the engine calls it under its own lock.
class Manager {
 public:
  // `listenAddress`: the tunnel address and kPort (host:port).
  Manager(pktfilter::rules::Manager* firewall, peerstatus::Status* recorder, std::string listenAddress,
          Options options = {});
  ~Manager();

  // Opens the filter for the port (UDP and TCP, every peer) and starts the
  // forwarder; does nothing more while one runs (the entries are not applied).
  Result<void> Start(const std::vector<ForwarderEntry>& entries);
  // Removes the filter rules and stops the forwarder; gathers both failures.
  Result<void> Stop(const Context& ctx);
  void UpdateDomains(const std::vector<ForwarderEntry>& entries);

  // The running forwarder, or null.
  std::shared_ptr<DNSForwarder> Forwarder() const { return forwarder_; }

 private:
  Result<void> allowDNSFirewall();
  std::vector<Error> dropDNSFirewall();

  pktfilter::rules::Manager* const firewall_;
  peerstatus::Status* const recorder_;
  const Options options_;
  const std::string listenAddress_;
  std::vector<pktfilter::rules::RulePtr> fwRules_;
  std::vector<pktfilter::rules::RulePtr> tcpRules_;
  std::shared_ptr<DNSForwarder> forwarder_;
};

}  // namespace vl::dns::forwarder
