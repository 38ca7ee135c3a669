/*
 * Finds a port number that both UDP and TCP can bind on one IPv4 address, by letting the kernel
 * pick for UDP and trying that number for TCP.
 */
#include "testing/netns/freeport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/core/fd.h"

namespace vl::netns {

Result<uint16_t> FreePortUDPAndTCP(const std::string& ip) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    if (::bind(udp.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) continue;
    // The bind asked for port 0, so the kernel's choice is read back into sa.
    socklen_t len = sizeof(sa);
    ::getsockname(udp.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
    Fd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(tcp.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) return ntohs(sa.sin_port);
  }
  return Fail("no free port");
}

}  // namespace vl::netns
