/*
 * Replaces, reads, lists and deletes whole files through POSIX calls, returning failures as Result
 * errors. The JSON and byte writers prepare the folder in their own way and then all meet in
 * replaceAtomically, which writes a temporary file, flushes it and renames it over the target. The
 * context is checked before the temporary file is made and again just before the rename; after the
 * rename the write counts as done. The only shared state is the before-rename hook, guarded by a
 * mutex.
 */
#include "platform/fsio/fsio.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/core/fd.h"
#include "platform/core/rand.h"
#include "platform/fsio/test_hooks.h"
#include "platform/logging/logging.h"

namespace vl::fsio {
namespace {

// Guards the hook slot returned by beforeRenameHook(); callers of that function must hold it.
std::mutex hookMu;
testing::BeforeRenameHook& beforeRenameHook() {
  static testing::BeforeRenameHook hook;
  return hook;
}

int runBeforeRenameHook(const std::string& temp) {
  testing::BeforeRenameHook hook;
  {
    std::lock_guard l(hookMu);
    // The hook is copied under the lock and called without it, so a slow hook blocks nobody and a
    // hook may itself call SetBeforeRenameHook without deadlock.
    hook = beforeRenameHook();
  }
  return hook ? hook(temp) : 0;
}

// The folder part of `path` with its trailing slash ("" when there is none)
// and the base name.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  // "/s/a.json" gives "/s/" and "a.json"; a path that ends in a slash gives an empty base name.
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The folder that holds `path`, without trailing slashes; "." when the path
// has no folder part.
std::string parentDir(const std::string& path) {
  std::string dir = splitPath(path).first;
  if (dir.empty()) return ".";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // The root keeps its single slash: "/x" gives "/", while "a//x" gives "a".
  return dir;
}

// Adds a slash only when one is missing, so both "/s" and "/s/" joined with "a" give "/s/a". An
// empty folder leaves the name relative.
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// stat follows symbolic links, so a link to a folder counts as one. Any stat failure reads as "not
// a folder".
bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> mkdirAll(const std::string& dir) { return MkdirAll(dir, 0750); }

struct ParentDir {
  std::string dir;
  std::string base;
};

Result<ParentDir> ensureParentDir(const std::string& path) {
  auto [dir, base] = splitPath(path);
  // A bare file name lives in the current folder, which needs no creating; "." also gives syncDir
  // something it can open.
  if (dir.empty()) return ParentDir{".", std::move(base)};
  if (auto r = mkdirAll(dir); !r) return Fail(r.error());
  return ParentDir{std::move(dir), std::move(base)};
}

// Flushes the folder's entry list so the rename itself survives a power
// loss. The new content is already in place, so a failure only warns.
void syncDir(const std::string& dir, const std::string& target) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int e = fd ? 0 : errno;
  if (fd && ::fsync(fd.Get()) != 0) e = errno;
  if (e != 0) {
    logging::Warn("folder {} was not flushed after replacing {}: {}", dir, target, Error::FromErrno(e, "sync " + dir));
  }
}

Result<void> replaceAtomically(const Context& ctx, const std::string& target, const std::string& dir,
                               const std::string& base, std::string_view bytes, mode_t mode = 0600) {
  if (auto err = ctx.Err()) return Fail(Wrap("write bytes start", *err));

  const std::string prefix = joinPath(dir, ".");
  std::string temp;
  Fd fd;
  int openErr = 0;
  for (int tries = 0; tries < 10000; ++tries) {
    // The random number is cut to 32 bits. With 17 and the target "/s/a.json" the name is
    // "/s/.17a.json": the same folder as the target, because rename cannot cross file systems.
    temp = prefix + std::to_string(static_cast<uint32_t>(Rand::Global().Uint64())) + base;
    fd.Reset(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    openErr = fd ? 0 : errno;
    // Only a name collision is worth another try; any other error, such as a missing folder, would
    // just repeat.
    if (fd || openErr != EEXIST) break;
  }
  if (!fd) {
    // Reached with EEXIST only after all 10000 names were taken, so the message shows the name
    // pattern instead of one file.
    Error cause = openErr == EEXIST ? Error::FromErrno(EEXIST, "createtemp " + prefix + "*" + base)
                                    : Error::FromErrno(openErr, "open " + temp);
    return Fail(Wrap("create temp", std::move(cause)));
  }

  // From here on every failure removes the temporary file.
  auto fail = [&](Error err) -> Result<void> {
    // The error has already been built by the caller, so an errno changed by this clean-up cannot
    // alter what is reported.
    fd.Reset();
    ::unlink(temp.c_str());
    return Fail(std::move(err));
  };

  // Regular files take no write deadline here; the context is checked
  // again once the file is written.
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd.Get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      const int e = errno;
      // Interrupted before any byte was written: off has not moved, so the same range is written
      // again.
      if (e == EINTR) continue;
      return fail(Wrap("write", Error::FromErrno(e, "write " + temp)));
    }
    // write may accept fewer bytes than asked; the loop carries on from the new offset until
    // everything is out.
    off += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename makes it the target's.
  if (::fsync(fd.Get()) != 0) {
    const int e = errno;
    return fail(Wrap("sync", Error::FromErrno(e, "sync " + temp)));
  }
  // fchmod ignores the umask, unlike the mode given to open. It runs before the rename, so the
  // target never appears under its name with the temporary mode.
  if (mode != 0600 && ::fchmod(fd.Get(), mode) != 0) {
    const int e = errno;
    return fail(Wrap("chmod", Error::FromErrno(e, "chmod " + temp)));
  }
  // Some file systems report a delayed write error only at close, so a failed close must also stop
  // the rename.
  if (auto closed = fd.Close(); !closed) {
    return fail(Wrap(fmt::format("close {}", temp), Error::FromErrno(closed.error().Code().value(), "close " + temp)));
  }

  // A nonzero value from the hook stands for a failed rename: the real rename is skipped and the
  // value is reported as its errno. The context check comes after the hook, so a context that ends
  // inside it still wins over that value.
  int renameErr = runBeforeRenameHook(temp);
  if (auto err = ctx.Err()) return fail(Wrap("after temp file", *err));
  if (renameErr == 0 && ::rename(temp.c_str(), target.c_str()) != 0) renameErr = errno;
  if (renameErr != 0) {
    return fail(Wrap(fmt::format("move {} to {}", temp, target),
                     Error::FromErrno(renameErr, fmt::format("rename {} {}", temp, target))));
  }
  syncDir(dir, target);
  return {};
}

Result<void> storeJSON(const Context& ctx, const std::string& target, const ParentDir& parent,
                       const nlohmann::ordered_json& value) {
  // For the restricted writer this is the first look at the context; its folder has been created
  // and restricted by then.
  if (auto err = ctx.Err()) return Fail(Wrap("write json start", *err));
  std::string bytes;
  try {
    // Invalid UTF-8 in a text becomes U+FFFD rather than failing the write.
    bytes = value.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    // dump throws on failure; the exception is turned into an error here so that none leaves the
    // writers.
    return Fail(Wrap("marshal", Error(e.what())));
  }
  return replaceAtomically(ctx, target, parent.dir, parent.base, bytes);
}

// Rejects what fnmatch would silently take literally: a trailing backslash
// and an unclosed bracket.
bool validPattern(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      // Skips the escaped character, so "\[" does not open a bracket; a backslash with nothing
      // after it is malformed.
      if (++i == p.size()) return false;
      continue;
    }
    if (p[i] != '[') continue;
    size_t j = i + 1;
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
    if (j < p.size() && p[j] == ']') ++j;  // a leading ']' is a member
    bool closed = false;
    for (; j < p.size(); ++j) {
      if (p[j] == '\\') {
        ++j;
      } else if (p[j] == '[' && j + 1 < p.size() && (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
        // A named class has its own terminator, so its inner ']' must not close the bracket. In
        // "[[:alpha:]]" the search finds ":]" at 8, j becomes 9 and then 10 by the loop step, and
        // the ']' there closes the set.
        const char close[] = {p[j + 1], ']', '\0'};
        const size_t end = p.find(close, j + 2);
        if (end == std::string_view::npos) return false;
        j = end + 1;
      } else if (p[j] == ']') {
        closed = true;
        break;
      }
    }
    if (!closed) return false;
    // Continues after the closing bracket, since the loop adds one.
    i = j;
  }
  return true;
}

}  // namespace

namespace testing {
// The hook is process-wide and stays until replaced; an empty one turns it off.
void SetBeforeRenameHook(BeforeRenameHook hook) {
  std::lock_guard l(hookMu);
  beforeRenameHook() = std::move(hook);
}
}  // namespace testing

Result<void> WriteJson(const Context& ctx, const std::string& path, const nlohmann::ordered_json& value) {
  // An ended context creates nothing, not even the folder.
  if (auto err = ctx.Err()) return Fail(Wrap("write json start", *err));
  auto parent = ensureParentDir(path);
  if (!parent) return Fail(parent.error());
  return storeJSON(ctx, path, *parent, value);
}

Result<void> WriteJsonWithRestrictedPermission(const Context& ctx, const std::string& path,
                                               const nlohmann::ordered_json& value) {
  auto parent = ensureParentDir(path);
  if (!parent) return Fail(parent.error());
  // The folder must exist before it can be restricted, and it is restricted before any content is
  // written into it.
  if (auto r = EnforcePermission(path); !r) return r;
  return storeJSON(ctx, path, *parent, value);
}

Result<void> WriteBytesWithRestrictedPermission(const Context& ctx, const std::string& path, std::string_view bytes) {
  const std::string dir = parentDir(path);
  if (auto r = mkdirAll(dir); !r) return Fail(Wrap("could not make the folder for the file", r.error()));
  if (auto r = EnforcePermission(path); !r) return Fail(Wrap("enforce permission", r.error()));
  return replaceAtomically(ctx, path, dir, splitPath(path).second, bytes);
}

Result<void> ReplaceFile(const Context& ctx, const std::string& path, std::string_view bytes, mode_t mode) {
  return replaceAtomically(ctx, path, parentDir(path), splitPath(path).second, bytes, mode);
}

Result<void> MkdirAll(const std::string& dir, mode_t mode) {
  // Nothing to do for an existing folder, whose mode is left as it is.
  if (isDir(dir)) return {};
  size_t from = 0;
  while (from <= dir.size()) {
    size_t slash = dir.find('/', from);
    if (slash == std::string::npos) slash = dir.size();
    const std::string p = dir.substr(0, slash);
    from = slash + 1;
    // Skips the empty part before a leading slash and repeats from double or trailing slashes.
    // "/a//b/" therefore tries only "/a" and "/a//b".
    if (p.empty() || p.back() == '/') continue;
    if (::mkdir(p.c_str(), mode) == 0) {
      if (::chmod(p.c_str(), mode) != 0) return Fail(Error::FromErrno(errno, "chmod " + p));
      continue;
    }
    const int e = errno;
    // mkdir is tried first and EEXIST examined afterwards, so a folder made meanwhile by another
    // process counts as success.
    if (e == EEXIST && isDir(p)) continue;
    return Fail(Error::FromErrno(e == EEXIST ? ENOTDIR : e, "mkdir " + p));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno(errno, "open " + path));
  std::string out;
  char buf[16384];
  // Reads until end of file instead of trusting a size taken beforehand, so a file that grows is
  // still read to its end. A folder opens without error and fails here with EISDIR.
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno, "read " + path));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<nlohmann::ordered_json> ReadJson(const std::string& path) {
  auto bytes = ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  try {
    return nlohmann::ordered_json::parse(*bytes);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

Result<void> RemoveJson(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  if (::unlink(path.c_str()) == 0) return {};
  int e = errno;
  // unlink does not remove folders, so rmdir gets a turn and an empty folder is deleted as well.
  if (::rmdir(path.c_str()) == 0) return {};
  // rmdir of a file answers ENOTDIR; any other answer is the real reason.
  if (errno != ENOTDIR) e = errno;
  return Fail(Wrap(fmt::format("could not delete {}", path), Error::FromErrno(e, "remove " + path)));
}

Result<std::vector<std::string>> ListFiles(const std::string& dir, const std::string& pattern) {
  // Matching against an empty name is a cheap way to make fnmatch report an error of its own. It
  // happens before the folder is opened, so a bad pattern fails even when the folder is missing.
  const int probe = ::fnmatch(pattern.c_str(), "", 0);
  if (!validPattern(pattern) || (probe != 0 && probe != FNM_NOMATCH)) return Fail("syntax error in pattern");

  std::vector<std::string> names;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (::fnmatch(pattern.c_str(), ent->d_name, 0) == 0) names.emplace_back(name);
  }
  ::closedir(d);
  // readdir promises no order.
  std::sort(names.begin(), names.end());
  std::string base = dir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  for (std::string& n : names) n = joinPath(base, n);
  return names;
}

Result<void> EnforcePermission(const std::string& path) {
  // A path without a folder part restricts the current folder.
  const std::string dir = parentDir(path);
  if (::chown(dir.c_str(), ::geteuid(), ::getegid()) != 0) return Fail(Error::FromErrno(errno, "chown " + dir));
  // Set after chown, which may clear mode bits, so the folder ends with exactly 0700.
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(Error::FromErrno(errno, "chmod " + dir));
  return {};
}

}  // namespace vl::fsio
