#include "wireguard/process_logger.h"

#include "platform/envnames/envnames.h"
#include "platform/logging/logging.h"

namespace vl::wireguard {

Logger NewProcessLogger() {
  auto v = envnames::Lookup("VL_WG_VERBOSE");
  if (!v || *v != "true") return {};
  auto line = [](const std::string& s) { logging::Info("[wg] {}", s); };
  return Logger{line, line};
}

}  // namespace vl::wireguard
