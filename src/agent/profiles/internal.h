// Helpers shared by the files of this module.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent/profiles/profiles.h"

namespace vl::profiles::detail {

std::string joinPath(std::string_view dir, std::string_view name);
// Writes the file in place, mode 0600.
Result<void> writeTextOwnerOnly(const std::string& path, std::string_view text);
std::string trimSpace(std::string_view s);
// True unless examining the path reports that it does not exist.
bool exists(const std::string& path);

// A request that names only the file.
inline ConfigInput inputFor(const std::string& path) {
  ConfigInput in;
  in.ConfigPath = path;
  return in;
}

nlohmann::ordered_json configJSON(const Config& c);
// Reads and decodes a settings file; no defaults are filled.
Result<Config> readConfigFile(const std::string& path);
// Replaces the settings file atomically; `restricted` also restricts its
// folder. The file is 0600 either way.
Result<void> writeConfig(const std::string& path, const Config& c, bool restricted);

}  // namespace vl::profiles::detail
