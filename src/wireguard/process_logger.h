// The device's logger on the process logger: lines prefixed "[wg] ", written
// only when VL_WG_VERBOSE is exactly "true"; silent otherwise.
#pragma once

#include "wireguard/wireguard.h"

namespace vl::wireguard {

Logger NewProcessLogger();

}  // namespace vl::wireguard
