#include "api/agentd/client.h"

#include <array>
#include <string>

namespace vl::agentd {
namespace {

constexpr std::array<std::string_view, 8> kVerbosityNames{"", "panic", "fatal", "error", "warn", "info", "debug",
                                                          "trace"};

}  // namespace

int ParseLogLevel(std::string_view name) {
  std::string low(name);
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (low == "warning") low = "warn";
  for (size_t i = 1; i < kVerbosityNames.size(); ++i)
    if (low == kVerbosityNames[i]) return static_cast<int>(i);
  return 0;
}

std::string_view VerbosityName(int verbosity) {
  if (verbosity < 1 || verbosity >= static_cast<int>(kVerbosityNames.size())) return "";
  return kVerbosityNames[static_cast<size_t>(verbosity)];
}

}  // namespace vl::agentd
