// The test relay's transport endpoints: a QUIC listener (ALPN "vl-quic",
// one frame per DATAGRAM frame) and a WebSocket listener on "/relay" (plain
// or TLS). Each accepted device connection is handed to the caller as a frame
// connection; the relay's own logic (login, heartbeats, presence,
// forwarding) sits above, in relayserver.h (testing/relayserver/).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/relaylink/frameconn.h"
#include "platform/core/error.h"

namespace vl::relayserver {

using AcceptFn = std::function<void(std::unique_ptr<vl::relaylink::FrameConn>)>;

struct TlsIdentity {
  std::string certPem;  // leaf (and chain) in PEM
  std::string keyPem;   // private key in PEM
};

// Listens for QUIC on a UDP address ("127.0.0.1:0", "[::1]:0").
class QuicListener {
 public:
  virtual ~QuicListener() = default;
  virtual uint16_t Port() const = 0;
  // Stops accepting, closes every accepted connection and joins its threads.
  virtual void Stop() = 0;
};
vl::Result<std::unique_ptr<QuicListener>> ListenQuic(const std::string& addr,
                                                     const TlsIdentity& tls, AcceptFn accept);

// Listens for WebSocket upgrades on "/relay" at a TCP address; with tls set
// it speaks TLS ("rels"), otherwise plain ("rel").
class WsListener {
 public:
  virtual ~WsListener() = default;
  virtual uint16_t Port() const = 0;
  virtual void Stop() = 0;
};
vl::Result<std::unique_ptr<WsListener>> ListenWebSocket(const std::string& addr,
                                                        const TlsIdentity* tls, AcceptFn accept);

}  // namespace vl::relayserver
