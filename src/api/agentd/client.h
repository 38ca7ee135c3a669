// What a client of the local agent API shares with the agent without the
// generated code: the error domain of the agent's refusals and the names of
// its log levels.
#pragma once

#include <string_view>

namespace vl::agentd {

// The error-info domain of every refusal the agent server attaches a reason
// to; the command line compares it.
inline constexpr std::string_view kErrorDomain = "agent.veltrana.dev";

// The API's Verbosity value of a level name (any letter case, "warning"
// too); 0 for a name that is no level.
int ParseLogLevel(std::string_view name);
// The name of a Verbosity value, or "" outside 1..7.
std::string_view VerbosityName(int verbosity);

}  // namespace vl::agentd
