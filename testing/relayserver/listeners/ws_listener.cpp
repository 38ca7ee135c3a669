#include "testing/relayserver/listeners/listeners.h"
namespace vl::relayserver {
Result<std::unique_ptr<WsListener>> ListenWebSocket(const std::string&, const TlsIdentity*, AcceptFn) {
  return Fail("not yet");
}
}  // namespace vl::relayserver
