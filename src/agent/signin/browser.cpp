#include "agent/signin/browser.h"

#include <spawn.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace vl::signin {

Result<pid_t> OpenBrowser(const std::string& link) {
  std::string program = "xdg-open";
  if (const char* b = std::getenv("BROWSER"); b && *b) {
    program = b;
    program = program.substr(0, program.find(':'));
  }
  std::vector<char*> argv{program.data(), const_cast<char*>(link.c_str()), nullptr};
  pid_t pid = 0;
  if (int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0)
    return Fail(fmt::format("could not start {}: {}", program, std::strerror(rc)));
  return pid;
}

}  // namespace vl::signin
