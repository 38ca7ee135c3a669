// TLS client settings of the agent's connections, as plain values. The
// transport that opens the TLS session turns them into its library's
// configuration.
#pragma once

#include <string>
#include <vector>

namespace vl::tlsconf {

// Certificate verification is always on and the server name is the dialled
// host; protocol versions and cipher suites are the TLS library's defaults.
struct Config {
  // Application protocols offered in ALPN, in order.
  std::vector<std::string> NextProtos;
  // The trusted roots, PEM certificates one after another.
  std::string RootCAs;
};

inline constexpr char kQUICProtocol[] = "vl-quic";

// The settings of the relay's QUIC transport: ALPN "vl-quic" and the
// system's roots, or the built-in ones when the system store cannot be
// read. Each call makes a new value and reads the system store anew.
Config ClientQUICTLSConfig();
// The same without ALPN, for plain TLS streams (TURN over TLS).
Config ClientTLSConfig();

}  // namespace vl::tlsconf
