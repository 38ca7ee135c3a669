/*
 * Turns a variable or flag name into a value from the process environment. Lookup and LookupFlag
 * both read through readEnv, which tells an unset variable (nullopt) from an empty one, and they
 * differ in how they reach the second name: Lookup searches the constant table, while LookupFlag
 * builds both names from the flag by swapping the prefix. Nothing is cached between calls.
 */
#include "platform/envnames/envnames.h"

#include <array>
#include <cstdlib>

namespace vl::envnames {
namespace {

// The size is part of the type: an extra row does not compile until 34 is raised, while a missing
// row would leave an entry with two empty names.
constexpr std::array<Alias, 34> kAliases{{
    {"VL_USERSPACE_STACK", "VELTRANA_USE_NETSTACK_MODE"},
    {"VL_USERSPACE_NO_SOCKS", "VELTRANA_NETSTACK_SKIP_PROXY"},
    {"VL_SOCKS_PORT", "VELTRANA_SOCKS5_LISTENER_PORT"},
    {"VL_USERSPACE_HOST_FWD", "VELTRANA_ENABLE_NETSTACK_LOCAL_FORWARDING"},
    {"VL_HOST_FWD", "VELTRANA_ENABLE_LOCAL_FORWARDING"},
    {"VL_NO_USERSPACE_ROUTE", "VELTRANA_DISABLE_USERSPACE_ROUTING"},
    {"VL_USERSPACE_ROUTE", "VELTRANA_FORCE_USERSPACE_ROUTER"},
    {"VL_NO_CONNTRACK", "VELTRANA_DISABLE_CONNTRACK"},
    {"VL_NO_ROUTE_CACHE", "VELTRANA_DISABLE_ROUTE_CACHE"},
    {"VL_NO_CUSTOM_ROUTES", "VELTRANA_DISABLE_CUSTOM_ROUTING"},
    {"VL_LEGACY_ROUTES", "VELTRANA_USE_LEGACY_ROUTING"},
    {"VL_NO_SOCK_MARK", "VELTRANA_SKIP_SOCKET_MARK"},
    {"VL_NO_NFT_CHECK", "VELTRANA_SKIP_NFTABLES_CHECK"},
    {"VL_NO_KERNEL_WG", "VELTRANA_WG_KERNEL_DISABLED"},
    {"VL_WG_VERBOSE", "VELTRANA_WG_DEBUG"},
    {"VL_RELAY_ONLY", "VELTRANA_FORCE_RELAY"},
    {"VL_ICE_RELAY_ONLY", "VELTRANA_ICE_FORCE_RELAY_CONN"},
    {"VL_ICE_KEEPALIVE_SECS", "VELTRANA_ICE_KEEP_ALIVE_INTERVAL_SEC"},
    {"VL_ICE_DROP_AFTER_SECS", "VELTRANA_ICE_DISCONNECTED_TIMEOUT_SEC"},
    {"VL_ICE_GIVE_UP_SECS", "VELTRANA_ICE_FAILED_TIMEOUT_SEC"},
    {"VL_ICE_RELAY_GRACE_SECS", "VELTRANA_ICE_RELAY_ACCEPTANCE_MIN_WAIT_SEC"},
    {"VL_ON_DEMAND", "VELTRANA_ENABLE_EXPERIMENTAL_LAZY_CONN"},
    {"VL_ON_DEMAND_IDLE_MIN", "VELTRANA_LAZY_CONN_INACTIVITY_THRESHOLD"},
    {"VL_RETRY_FIRST_WAIT", "VELTRANA_CONN_RETRY_INTERVAL_TIME"},
    {"VL_RETRY_MAX_WAIT", "VELTRANA_CONN_MAX_RETRY_INTERVAL_TIME"},
    {"VL_RETRY_GIVE_UP_AFTER", "VELTRANA_CONN_MAX_RETRY_TIME_TIME"},
    {"VL_RETRY_FACTOR", "VELTRANA_CONN_RETRY_MULTIPLIER"},
    {"VL_STATE_ROOT", "VELTRANA_STATE_DIR"},
    {"VL_DNS_STATE_PATH", "VELTRANA_DNS_STATE_FILE"},
    {"VL_RESOLV_RECOVERY_PATH", "VELTRANA_UNCLEAN_SHUTDOWN_RESOLV_FILE"},
    {"VL_DIAG_EVENT", "VELTRANA_LISTEN_DEBUG_EVENT"},
    {"VL_PROFILER_LISTEN", "VELTRANA_PPROF_ADDR"},
    {"VL_LOG_LAYOUT", "VELTRANA_LOG_FORMAT"},
    {"VL_LOG_FILE_MB", "VELTRANA_LOG_MAX_SIZE_MB"},
}};

// The name is copied because getenv needs a terminating zero, which a string_view does not
// promise. The value is copied too, so the result does not depend on the environment's own
// storage.
std::optional<std::string> readEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string flagVarWith(std::string_view prefix, std::string_view flag) {
  std::string out(prefix);
  out.reserve(prefix.size() + flag.size());
  for (char c : flag) {
    // The ranges are plain ASCII, so the locale plays no part; digits and other characters pass
    // unchanged. For 'l' the sum is 108 - 97 + 65 = 76, which is 'L'.
    if (c == '-') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::span<const Alias> AliasTable() {
  return kAliases;
}

std::optional<std::string> Lookup(std::string_view name) {
  if (auto v = readEnv(name)) return v;
  for (const Alias& a : kAliases) {
    // The first matching row decides, even when its alias is unset, so short names must be unique
    // in the table.
    if (a.shortName == name) return readEnv(a.longName);
  }
  return std::nullopt;
}

std::string Get(std::string_view name) {
  return Lookup(name).value_or(std::string());
}

std::string FlagVar(std::string_view flag) {
  return flagVarWith("VL_", flag);
}
std::string LegacyFlagVar(std::string_view flag) {
  return flagVarWith("VELTRANA_", flag);
}

std::optional<FlagValue> LookupFlag(std::string_view flag) {
  for (std::string name : {FlagVar(flag), LegacyFlagVar(flag)}) {
    // The name is moved only after readEnv has used it; the loop variable is a copy, so the move
    // is allowed.
    if (auto v = readEnv(name)) return FlagValue{std::move(*v), std::move(name)};
  }
  return std::nullopt;
}

}  // namespace vl::envnames
