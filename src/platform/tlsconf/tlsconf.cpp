/*
 * Builds a fresh settings value per call, with the system's roots or, if those fail to load, the
 * embedded ones; the QUIC variant only adds its ALPN protocol.
 */
#include "platform/tlsconf/tlsconf.h"

#include "platform/logging/logging.h"
#include "platform/rootca/rootca.h"

namespace vl::tlsconf {

Config ClientQUICTLSConfig() {
  Config c = ClientTLSConfig();
  c.NextProtos = {kQUICProtocol};
  return c;
}

Config ClientTLSConfig() {
  Config c;
  auto system = rootca::SystemRoots();
  if (system) {
    c.RootCAs = std::move(*system);
  } else {
    logging::Debug("no system root pool, using embedded roots: {}", system.error());
    c.RootCAs = rootca::Get();
  }
  return c;
}

}  // namespace vl::tlsconf
