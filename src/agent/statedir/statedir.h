// The agent's state folder, where settings, identities and recovery files
// live.
#pragma once

#include <string>
#include <string_view>

namespace vl::statedir {

inline constexpr std::string_view kDefaultRoot = "/var/lib/veltrana";

// The state folder: VL_STATE_ROOT (or its alias VELTRANA_STATE_DIR) when
// set and not empty, else /var/lib/veltrana. Read once, on the first call;
// later changes to the environment are not seen. Thread-safe.
const std::string& Root();

// The same rule, applied to the environment as it is now.
std::string ResolveRoot();

}  // namespace vl::statedir
