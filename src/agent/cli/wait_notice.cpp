// The line a long wait shows on a terminal.
#include <unistd.h>

#include <fmt/format.h>

#include "agent/cli/internal.h"

namespace vl::cli {

namespace {

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the terminal went away: nothing more to show
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

WaitNotice::WaitNotice(std::string what, Clock& clock, int fd, Duration after) {
  if (isatty(fd) != 1) return;
  thread_ =
      Thread("cli-notice", Context::Background(), [what = std::move(what), &clock, fd, after](const Context& ctx) {
        const MonoTime start = clock.Now();
        bool shown = false;
        for (Duration next = after; clock.WaitUntil(ctx, start + next); next += std::chrono::seconds(1)) {
          const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - start).count();
          // Back to the line's start, the text, then clear what an older,
          // longer text left.
          writeAll(fd, fmt::format("\r{}... {}s\x1b[K", what, waited));
          shown = true;
        }
        if (shown) writeAll(fd, "\r\x1b[K");
      });
}

WaitNotice::~WaitNotice() = default;

}  // namespace vl::cli
