// What the development-network DNS tests share: the maps send the match
// domain corp.example to a dnsmasq in the hub, and a test asks the agent's
// in-tunnel DNS service over UDP from inside its namespace. For tests only.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/dns/msg/msg.h"
#include "platform/core/error.h"
#include "platform/core/fd.h"
#include "testing/devnet/devnet.h"
#include "testing/dnsmasq/dnsmasq.h"
#include "testing/netns/netns.h"

namespace vl::testing::devnet {

inline constexpr const char* kDNSServiceAddr = "100.64.255.254";  // last address but one of 100.64.0.0/16
inline constexpr uint16_t kUpstreamPort = 5300;

// The maps' DNS: corp.example goes to the hub's dnsmasq.
inline controlserver::DNSSettings CorpExampleDNS() {
  controlserver::DNSSettings dns;
  dns.groups.push_back({{fmt::format("{}:{}", kServiceIP, kUpstreamPort)}, false, {"corp.example"}});
  return dns;
}

// The hub's dnsmasq, answering `addresses` (name, address).
inline Result<std::unique_ptr<dnsmasq::Server>> StartUpstream(
    Network& net, std::vector<std::pair<std::string, std::string>> addresses) {
  dnsmasq::Options u;
  u.listenIP = kServiceIP;
  u.port = kUpstreamPort;
  u.addresses = std::move(addresses);
  u.ns = &net.Hub();
  return dnsmasq::Server::Start(u);
}

// One A query over UDP to the in-tunnel service from inside `ns`; the reply,
// or an error after 5 s.
inline Result<dns::msg::Message> QueryIn(const netns::Namespace& ns, const std::string& name, uint16_t id) {
  namespace msg = dns::msg;
  Fd fd;
  if (auto r = ns.RunInside([&] { fd.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }); !r) {
    return Fail(r.error());
  }
  if (!fd.Valid()) return Fail(Error::FromErrno(errno, "socket"));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, kDNSServiceAddr, &to.sin_addr);
  auto wire = msg::Pack(msg::NewQuery(name, msg::TypeA, id));
  if (!wire) return Fail(wire.error());
  if (::sendto(fd.Get(), wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    return Fail(Error::FromErrno(errno, "send"));
  }
  pollfd p{fd.Get(), POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return Fail("no reply within 5 s");
  std::vector<uint8_t> buf(65535);
  const ssize_t n = ::recv(fd.Get(), buf.data(), buf.size(), 0);
  if (n < 0) return Fail(Error::FromErrno(errno, "recv"));
  return msg::Unpack(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
}

// The first A address of the answer ("" when there is none).
inline std::string AddressOf(const dns::msg::Message& m) {
  for (const auto& rr : m.Answer) {
    if (rr.Type == dns::msg::TypeA && rr.Data.size() == 4)
      return fmt::format("{}.{}.{}.{}", rr.Data[0], rr.Data[1], rr.Data[2], rr.Data[3]);
  }
  return "";
}

}  // namespace vl::testing::devnet
