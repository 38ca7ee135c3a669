// The veltrana executable: the command line and, with `agent serve`, the
// background service. Until the command tree lands this answers `version`
// and `--help` only.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/buildinfo/buildinfo.h"

namespace {

void printHelp() {
  std::printf(
      "Veltrana agent: joins this device to its organization's private network.\n\n"
      "Usage:\n  veltrana [command]\n\n"
      "Available Commands:\n  version     Print the agent's release\n  help        Help about any command\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "version" || cmd == "--version") {
    const std::string_view release = vl::buildinfo::AgentRelease();
    std::printf("%.*s\n", static_cast<int>(release.size()), release.data());
    return 0;
  }
  if (cmd.empty() || cmd == "help" || cmd == "--help" || cmd == "-h") {
    printHelp();
    return 0;
  }
  std::fprintf(stderr, "Error: unknown command \"%s\" for \"veltrana\"\n", argv[1]);
  return 1;
}
