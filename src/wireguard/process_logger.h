// The device's logger on the process logger, lines prefixed "[wg] ":
// errors always (the device limits their rate), verbose lines only when
// VL_WG_VERBOSE is exactly "true".
#pragma once

#include "wireguard/wireguard.h"

namespace vl::wireguard {

Logger NewProcessLogger();

}  // namespace vl::wireguard
