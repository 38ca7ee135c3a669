// Names of the agent's environment variables.
//
// Every tunable has a short name (VL_...) and a long alias (VELTRANA_...)
// from one fixed table; readers always ask for the short name and the alias
// is read only when the short name is unset. Command-line flags are also
// read from VL_<FLAG> and then VELTRANA_<FLAG>.
//
// The table is constant; the process environment is read at every call, so
// a variable changed at run time is seen by the next read. Safe to call from
// any thread as long as nothing calls setenv at the same time.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vl::envnames {

// Variables with a long name only, read directly from the environment.
inline constexpr std::string_view kTargetEnv = "VELTRANA_TARGET_ENV";
inline constexpr std::string_view kRelayHCAttemptThreshold = "VELTRANA_RELAY_HC_ATTEMPT_THRESHOLD";

struct Alias {
  std::string_view shortName;
  std::string_view longName;
};

// The 34 rows of the alias table, in their fixed order.
std::span<const Alias> AliasTable();

// The value of `name` when it is set (even to the empty text); otherwise
// the value of its long alias when that is set; otherwise nullopt. A name
// outside the table (a long alias included) reads only itself.
std::optional<std::string> Lookup(std::string_view name);
// Lookup's value, or "" when neither variable is set.
std::string Get(std::string_view name);

// The variable names of a flag: "log-file" gives VL_LOG_FILE and
// VELTRANA_LOG_FILE.
std::string FlagVar(std::string_view flag);
std::string LegacyFlagVar(std::string_view flag);

struct FlagValue {
  std::string value;
  // The variable that supplied the value.
  std::string name;
};
// The value of FlagVar(flag), else of LegacyFlagVar(flag); the first one
// that is set (even to the empty text) wins.
std::optional<FlagValue> LookupFlag(std::string_view flag);

}  // namespace vl::envnames
