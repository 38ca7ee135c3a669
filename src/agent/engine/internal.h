// Helpers shared by the engine module's own files.
#pragma once

#include <memory>
#include <string_view>

#include "agent/engine/engine.h"

namespace vl::engine::detail {

// A control client on the URL's host and port (TLS for "https"), logged as
// the login operations do.
Result<std::unique_ptr<controllink::GrpcClient>> GetMgmClient(const Context& ctx, std::string_view privateKey,
                                                              const std::optional<profiles::URL>& url,
                                                              const controllink::Timings& timings);
// Closes, logging a failure other than Canceled.
void CloseClient(controllink::Client& client);
// The names of this device and its organization from a dry-run
// deregistration's answer, or from its refusal.
ApprovalStore::Names ApprovalNamesOf(const Result<pb::DeregisterResponse>& resp);
// The SSH public key of the settings' SSH key, in authorized-keys form;
// empty when the settings carry none.
Result<std::string> SSHPublicKey(const ConnectSettings& config);
// The settings' DNS labels as the control API sends them.
netmap::List DNSLabelsOf(const ConnectSettings& config);
// The URL's text, "" when absent.
std::string URLText(const std::optional<profiles::URL>& url);

}  // namespace vl::engine::detail
