/*
 * Reads, renders and replaces the resolver file. Reading yields the whole content or nothing, and
 * that text is what a caller later hands back as the expected content. Rendering is pure text
 * work: the original is split into lines, sorted by keyword into name servers, search domains and
 * the rest, and written out in that order. Replacing compares the file with the expected content,
 * follows links to the real file, and then writes through a temporary file, or in place when the
 * rename is refused as busy.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

#include "os/hostdns/hostdns.h"
#include "platform/core/fd.h"
#include "platform/fsio/fsio.h"

namespace vl::hostdns {
namespace {

constexpr size_t kMaxFileSize = 64 * 1024;

// The path with its links followed; the path itself when it does not exist.
std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

// The first word of a line and the rest after it.
std::pair<std::string_view, std::string_view> keyword(std::string_view line) {
  size_t b = line.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  line.remove_prefix(b);
  size_t e = line.find_first_of(" \t");
  if (e == std::string_view::npos) return {line, {}};
  return {line.substr(0, e), line.substr(e)};
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) break;
    s.remove_prefix(b);
    size_t e = s.find_first_of(" \t\r");
    out.push_back(s.substr(0, e));
    if (e == std::string_view::npos) break;
    s.remove_prefix(e);
  }
  return out;
}

// A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b". The views point into
// `text`.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t e = text.find('\n');
    out.push_back(text.substr(0, e));
    if (e == std::string_view::npos) break;
    text.remove_prefix(e + 1);
  }
  return out;
}

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // write may take fewer bytes than offered, so the part taken is cut off the front and the loop
    // goes on with what is left.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write " + path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Rewrites the file in place (for a file that cannot be renamed over).
Result<void> rewriteInPlace(const std::string& path, std::string_view content) {
  // Without O_CREAT the file must already exist. It keeps its inode and mode, which is what a
  // mount point needs.
  Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno(errno, "open " + path));
  if (auto r = writeAll(fd.Get(), content, path); !r) return r;
  if (::fsync(fd.Get()) != 0) return Fail(Error::FromErrno(errno, "sync " + path));
  return {};
}

// Replaces the file through a temporary file of its own beside it (so that
// agents writing at once never share one), keeping the mode of the file it
// replaces (0644 for a new one). EBUSY: `path` is a mount point.
Result<void> renameOver(const std::string& path, std::string_view content) {
  mode_t mode = 0644;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return fsio::ReplaceFile(Context::Background(), path, content, mode);
}

}  // namespace

Result<std::optional<std::string>> ReadResolvConf(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // A missing file is an answer, not an error: callers tell "no file" (nullopt) from "empty
    // file" ("").
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(Error::FromErrno(errno, "open " + path));
  }
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so an endless or huge file is given up soon after the limit;
    // exactly 65536 bytes still pass.
    if (out.size() > kMaxFileSize)
      return Fail(fmt::format("{} is larger than {} bytes; not a resolver file the agent manages", path, kMaxFileSize));
  }
  return std::optional<std::string>(std::move(out));
}

bool ResolvConfUsesResolved(const std::string& path) {
  if (realPath(path).starts_with("/run/systemd/resolve/")) return true;
  auto content = ReadResolvConf(path);
  // A file that cannot be read counts as not using resolved, as a missing one does.
  if (!content || !*content) return false;
  for (auto line : lines(**content)) {
    auto [key, rest] = keyword(line);
    if (key != "nameserver") continue;
    auto w = words(rest);
    if (!w.empty() && w[0] == "127.0.0.53") return true;
  }
  return false;
}

std::string RenderResolvConf(std::string_view original, const IPAddr& server, const std::vector<std::string>& search) {
  std::vector<std::string> searchList = search;
  std::vector<std::string> nameservers;
  std::vector<std::string_view> others;
  const std::string ours = server.Unmap().String();
  for (auto line : lines(original)) {
    auto [key, rest] = keyword(line);
    if (key == "nameserver") {
      auto w = words(rest);
      // Compared as text with our address, so that ours, already written first, is not repeated.
      // The whole line is kept, not just the address; a line without an address is dropped.
      if (!w.empty() && w[0] != ours) nameservers.emplace_back(line);
    } else if (key == "search" || key == "domain") {
      // The resolver reads only the last search or domain line.
      std::vector<std::string> found;
      for (auto w : words(rest)) found.emplace_back(w);
      // Starting again from `search` discards the domains of an earlier line. For search
      // {corp.example, b.example} and a last line "domain lan corp.example", the list becomes
      // corp.example, b.example, lan.
      searchList = search;
      for (auto& w : found) {
        if (std::find(searchList.begin(), searchList.end(), w) == searchList.end()) searchList.push_back(w);
      }
    } else {
      others.push_back(line);
    }
  }
  std::string out = "# Written by the Veltrana agent, which puts the original back when it stops.\n";
  out += "nameserver " + ours + "\n";
  for (const auto& ns : nameservers) out += ns + "\n";
  if (!searchList.empty()) {
    out += "search";
    for (const auto& s : searchList) out += " " + s;
    out += "\n";
  }
  for (auto line : others) {
    if (line.empty() || line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    out += std::string(line) + "\n";
  }
  return out;
}

Result<void> ReplaceResolvConf(const std::string& path, const std::optional<std::string>& expected,
                               const std::optional<std::string>& content) {
  auto current = ReadResolvConf(path);
  if (!current) return Fail(current.error());
  // This check comes before the one for equal content, so a caller with an outdated view gets the
  // error even when the file already holds what it wants to write.
  if (*current != expected) return Fail(Error::Wrapping(fmt::format("{}: {}", path, kErrChangedUnderUs.Message()),
                                                        kErrChangedUnderUs));
  if (*current == content) return {};
  // A rename onto a link would replace the link itself, so the write goes to the file it leads to.
  const std::string target = realPath(path);
  if (!content) {
    // ENOENT is fine: the file is already gone, which is the wanted result.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return Fail(Error::FromErrno(errno, "remove " + target));
    return {};
  }
  auto r = renameOver(target, *content);
  if (!r && Is(r.error(), std::errc::device_or_resource_busy)) return rewriteInPlace(target, *content);
  return r;
}

}  // namespace vl::hostdns
