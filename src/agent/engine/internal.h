// Helpers shared by the engine module's own files.
#pragma once

#include <memory>
#include <string_view>

#include "agent/engine/engine.h"

namespace vl::engine::detail {

// A control client on the URL's host and port (TLS for "https"), logged as
// the login operations do.
Result<std::unique_ptr<controllink::GrpcClient>> GetMgmClient(const Context& ctx, std::string_view privateKey,
                                                              std::string_view url,
                                                              const controllink::Timings& timings);
// Closes, logging a failure other than Canceled.
void CloseClient(controllink::Client& client);
// The names from a dry-run deregistration, or from its refusal.
ApprovalStore::Names ApprovalNamesFrom(controllink::Client& client, const cryptobox::Key& serverKey);
// Empty when the settings carry no SSH key.
Result<std::string> SSHPublicKey(const ConnectSettings& config, const SSHPublicKeyFunc& derive);

}  // namespace vl::engine::detail
