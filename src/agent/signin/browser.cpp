#include "agent/signin/browser.h"

#include <spawn.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/core/text.h"

extern char** environ;

namespace vl::signin {

Result<void> CheckBrowserLink(const std::string& link) {
  auto refuse = [&] {
    return Fail(fmt::format("not opening {} in a browser: only http and https links are opened",
                            Quote(link)));
  };
  for (unsigned char c : link)
    if (c <= 0x20 || c == 0x7f) return refuse();
  const auto sep = link.find("://");
  if (sep == std::string::npos) return refuse();
  std::string scheme = link.substr(0, sep);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https" && scheme != "http") return refuse();
  std::string_view authority = std::string_view(link).substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return refuse();
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  // Plain http is kept for identity providers of development networks,
  // which serve no TLS; what must never reach the opener is another scheme.
  if (host.empty()) return refuse();
  return {};
}

Result<pid_t> OpenBrowser(const std::string& link) {
  if (auto r = CheckBrowserLink(link); !r) return Fail(r.error());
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
