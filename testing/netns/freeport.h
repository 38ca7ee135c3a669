// Ports for the servers a test starts on its own side.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/error.h"

namespace vl::netns {

// A port that is free for both UDP and TCP on `ip` right now.
Result<uint16_t> FreePortUDPAndTCP(const std::string& ip);

}  // namespace vl::netns
