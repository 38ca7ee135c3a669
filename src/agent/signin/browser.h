// The browser that a sign-in link opens in.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/core/error.h"

namespace vl::signin {

// The link comes from the network: only an http or https link with a host
// and no control character or space is handed to a browser (never another
// scheme, nor anything the opener could read as an option); anything else fails.
Result<void> CheckBrowserLink(const std::string& link);
// Opens `link` in the user's browser: the program $BROWSER names (its first
// entry), else xdg-open, started directly with the link as its one argument
// (no shell). Answers the browser's pid; the caller reaps it or leaves it to
// its own exit. A link CheckBrowserLink refuses is not opened.
Result<pid_t> OpenBrowser(const std::string& link);

}  // namespace vl::signin
