/*
 * Connects the device's log callbacks to the process-wide logger.
 */
#include "wireguard/process_logger.h"

#include "platform/envnames/envnames.h"
#include "platform/logging/logging.h"

namespace vl::wireguard {

Logger NewProcessLogger() {
  Logger l;
  l.error = [](const std::string& s) { logging::Error("[wg] {}", s); };
  auto v = envnames::Lookup("VL_WG_VERBOSE");
  // Read once per logger, so a later change does not affect one already made.
  if (v && *v == "true") l.verbose = [](const std::string& s) { logging::Info("[wg] {}", s); };
  return l;
}

}  // namespace vl::wireguard
