// An in-memory UDP network for ICE tests, on a Clock (a FakeClock in tests).
//
//   LAN "a" 10.0.0.0/24 ─ NAT 198.51.100.1 ─┐
//                                           ├─ public realm ─ STUN server
//   LAN "b" 10.0.1.0/24 ─ NAT 203.0.113.1 ──┘
//
// Hosts live in a realm (a LAN behind a NAT, or the public realm) and open
// sockets through a FakeNet view. A datagram reaches a socket of its own
// realm directly; leaving a LAN it takes the NAT's mapping; entering a NAT's
// public address it passes the NAT's filter. Delivery takes `latency` of
// clock time; the clock's callback posts each packet to the executor its
// socket was started on. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ice/ice.h"
#include "platform/core/clock.h"

namespace vl::ice::testing {

enum class NATType {
  // One mapping per internal address and port; inbound only from addresses
  // and ports the inside has sent to (port-restricted cone).
  PortRestricted,
  // A new mapping per destination (symmetric, endpoint-dependent).
  Symmetric,
};

class FakeNetwork;

// A host's view for an agent: its interfaces and its sockets.
class FakeNet final : public Net {
 public:
  FakeNet(std::shared_ptr<FakeNetwork> network, std::string realm, std::vector<Interface> ifaces);
  Result<std::vector<Interface>> Interfaces() override;
  Result<std::shared_ptr<PacketSocket>> ListenUDP(const AddrPort& local) override;
  Result<std::shared_ptr<PacketSocket>> DialTCP(const Context& ctx, const AddrPort& remote) override;
  Result<std::vector<IPAddr>> LookupHost(const Context& ctx, const std::string& host) override;

 private:
  std::shared_ptr<FakeNetwork> network_;
  std::string realm_;
  std::vector<Interface> ifaces_;
};

class FakeNetwork : public std::enable_shared_from_this<FakeNetwork> {
 public:
  explicit FakeNetwork(Clock& clock, Duration latency = std::chrono::milliseconds(5));
  ~FakeNetwork();

  // A LAN behind a NAT with this public address.
  void AddNAT(const std::string& realm, const IPAddr& publicIP, NATType type);
  // A STUN server in the public realm that answers Binding requests.
  void AddStunServer(const AddrPort& addr);
  // A host view; "" is the public realm.
  std::shared_ptr<FakeNet> AddHost(const std::string& realm, const std::vector<IPAddr>& addrs);
  // Drops every datagram for which `fn` returns true (nullptr: none). It sees
  // a datagram leaving a LAN twice: from the inside address, and from the
  // NAT's (after the NAT has mapped and recorded it).
  using DropFilter = std::function<bool(const AddrPort& from, const AddrPort& to, std::span<const uint8_t> bytes)>;
  void SetDropFilter(DropFilter fn);

  // Used by the sockets.
  Result<std::shared_ptr<PacketSocket>> Bind(const std::string& realm, const AddrPort& local);
  void Send(const std::string& realm, const AddrPort& from, const AddrPort& to, std::vector<uint8_t> bytes);
  void Unbind(const std::string& realm, const AddrPort& local);

  uint64_t Delivered() const;

 private:
  struct Socket;
  struct NAT {
    IPAddr publicIP;
    NATType type = NATType::PortRestricted;
    uint16_t nextPort = 40000;
    // (internal, destination or nothing) -> external port
    std::map<std::pair<AddrPort, AddrPort>, uint16_t> out;
    std::map<uint16_t, AddrPort> in;
    std::set<std::pair<AddrPort, AddrPort>> sent;  // (internal, remote)
  };
  void deliver(const std::string& realm, const AddrPort& from, const AddrPort& to, std::vector<uint8_t> bytes);

  Clock& clock_;
  const Duration latency_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, AddrPort>, std::weak_ptr<Socket>> sockets_;
  std::map<std::string, NAT> nats_;
  std::set<AddrPort> stunServers_;
  DropFilter drop_;
  std::map<std::string, uint16_t> nextPort_;
  std::vector<std::pair<MonoTime, Timer>> timers_;
  uint64_t delivered_ = 0;
};

// A UDP mux over one socket of the fake network: connections per user
// fragment (and per server URL) share the socket. A datagram goes to the
// connections that have sent to its sender, else to the connection keyed by
// the USERNAME's first part, else to every plain (non-URL) connection.
class FakeUDPMux final : public UniversalUDPMux {
 public:
  // The socket's packets are read on `ex`, which must outlive the mux.
  FakeUDPMux(std::shared_ptr<PacketSocket> socket, Executor& ex);
  ~FakeUDPMux() override;
  std::vector<AddrPort> GetListenAddresses() override;
  Result<std::shared_ptr<PacketSocket>> GetConn(const std::string& ufrag, const AddrPort& local) override;
  void RemoveConnByUfrag(const std::string& ufrag) override;
  Result<std::shared_ptr<PacketSocket>> GetConnForURL(const std::string& ufrag, const std::string& url,
                                                      const AddrPort& local) override;
  size_t Conns() const;

 private:
  struct Conn;
  Result<std::shared_ptr<PacketSocket>> conn(const std::string& key, bool plain);
  void receive(std::span<const uint8_t> packet, const AddrPort& from);

  std::shared_ptr<PacketSocket> socket_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Conn>> conns_;
};

}  // namespace vl::ice::testing
