// Parts of the engine that run.cpp assembles, from the files beside it.
#pragma once

#include <memory>

#include "agent/cleanupstate/cleanupstate.h"
#include "agent/engine/connect.h"
#include "agent/engine/core/core.h"
#include "agent/engine/mapconv/mapconv.h"
#include "agent/engine/wgtunnel/wgtunnel.h"
#include "agent/routing/dnsroute/dnsroute.h"

namespace vl::engine::run {

// The crash-recovery store of an engine, at the active identity's state path.
std::shared_ptr<cleanupstate::Manager> NewStateStore();
// Its save task as the engine starts and stops it.
std::shared_ptr<core::StateSaver> NewStateSaver(std::shared_ptr<cleanupstate::Manager> store);
// The DNS server of an engine: the in-tunnel service on the tunnel that
// `attached` shows once it is up, upstream groups, the host resolver of the
// settings' interface (untouched with DisableDNS or in the user-space stack
// mode), host changes recorded in `store`.
// Its DNS server is also where domain-route interceptors register: the
// registry follows the server the factory made last.
mapconv::DNSServerFactory NewDNSServerFactory(const EngineParams& params, std::shared_ptr<wgtunnel::Attached> attached,
                                              std::shared_ptr<cleanupstate::Manager> store,
                                              std::shared_ptr<routing::dnsroute::DnsRegistry>* registry = nullptr);

}  // namespace vl::engine::run
