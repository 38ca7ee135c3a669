/*
 * Sends log data to standard error or to a file rotated by size, whose backups are pruned and
 * gzipped in the background. A write first makes sure that a file with enough room is open,
 * renaming a full one to a time-stamped backup, then appends and updates the tracked size.
 * Rotation by size wakes a worker thread that lists the folder, deletes backups beyond the limits
 * and compresses the rest. Writers and worker share the settings under one mutex and the request
 * flags under a second.
 */
#include "platform/logging/rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>
#include <vector>

#include "platform/core/thread.h"

namespace vl::logging {
namespace {

constexpr std::string_view kCompressSuffix = ".gz";
// 2006-01-02T15-04-05.000
constexpr size_t kBackupTimeLen = 23;

// Loops because write may accept only part of the data; the rest goes out on the next pass. Empty
// data succeeds without a system call.
Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

struct PathParts {
  std::string dir;     // "." when the path has no folder
  std::string prefix;  // base name without extension, then "-"
  std::string ext;     // ".log"
};

// "/var/log/client.log" gives "/var/log", "client-" and ".log". The dot is looked for in the base
// name only, so one in a folder name starts no extension.
PathParts splitPath(const std::string& path) {
  PathParts p;
  const size_t slash = path.rfind('/');
  p.dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  p.ext = dot == std::string::npos ? "" : base.substr(dot);
  p.prefix = base.substr(0, base.size() - p.ext.size()) + "-";
  return p;
}

// Parses "YYYY-MM-DDTHH-MM-SS.mmm" (UTC).
std::optional<WallTime> parseBackupTime(std::string_view s) {
  if (s.size() != kBackupTimeLen) return std::nullopt;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < s.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  const std::time_t secs = timegm(&tm);
  return WallTime(std::chrono::seconds(secs) + std::chrono::milliseconds(num(20, 3)));
}

// Gzips src into dst (same permission bits), then removes src. On failure
// the partial dst is removed and src is kept.
Result<void> compressFile(const std::string& src, const std::string& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(Error::FromErrno(errno, "open " + src));
  struct stat st {};
  mode_t mode = 0600;
  if (::fstat(in.Get(), &st) == 0) mode = st.st_mode & 07777;
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!out) return Fail(Error::FromErrno(errno, "open " + dst));
  gzFile gz = gzdopen(out.Get(), "wb");
  if (gz == nullptr) {
    out.Reset();
    ::unlink(dst.c_str());
    return Fail("gzip " + dst + ": out of memory");
  }
  out.Release();  // gzclose closes it
  std::vector<char> buf(64 * 1024);
  std::optional<Error> err;
  for (;;) {
    const ssize_t n = ::read(in.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::FromErrno(errno, "read " + src);
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      err = Error("gzip " + dst + ": write failed");
      break;
    }
  }
  // gzclose flushes the last compressed data, so a full disk may show up only here, and src must
  // stay until it succeeds. An earlier error is kept as the cause.
  if (gzclose(gz) != Z_OK && !err) err = Error("gzip " + dst + ": close failed");
  if (err) {
    ::unlink(dst.c_str());
    return Fail(*err);
  }
  // If this fails, both copies stay; millOnce counts them as one backup, and its next pass
  // compresses over dst again.
  if (::unlink(src.c_str()) != 0) return Fail(Error::FromErrno(errno, "remove " + src));
  return {};
}

}  // namespace

Result<void> StderrOutput::Write(std::string_view data) {
  return writeAll(STDERR_FILENO, data);
}

RotatedFile::RotatedFile(std::string path, RotateSettings settings, Clock& clock)
    : path_(std::move(path)), clock_(clock), settings_(settings) {
  if (settings_.maxBytes <= 0) settings_.maxBytes = kDefaultLogMaxSizeMB * kMegabyte;
}

// The flag is set under millMu_ so that the worker cannot miss it between testing its condition
// and going to sleep. A pass already requested is still carried out, so the join can block while
// files are compressed.
RotatedFile::~RotatedFile() {
  {
    std::lock_guard lock(millMu_);
    millStop_ = true;
  }
  millCv_.notify_all();
  if (millThread_.joinable()) millThread_.join();
  closeFile();
}

void RotatedFile::SetMaxBytes(int64_t maxBytes) {
  std::lock_guard lock(mu_);
  settings_.maxBytes = maxBytes > 0 ? maxBytes : kDefaultLogMaxSizeMB * kMegabyte;
}

std::string RotatedFile::backupName(WallTime t) const {
  const PathParts p = splitPath(path_);
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  // Integer division rounds toward zero, so times before 1970 are shifted to round down: -1 ms
  // gives second -1 and milli 999.
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const auto milli = ms - static_cast<int64_t>(secs) * 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}/{}{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}{}", p.dir, p.prefix, tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli, p.ext);
}

Result<void> RotatedFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  const auto len = static_cast<int64_t>(data.size());
  if (len > settings_.maxBytes) {
    return Fail(fmt::format("write length {} exceeds maximum file size {}", len, settings_.maxBytes));
  }
  // fd_ is empty before the first successful open and after a failed rotation, so a later write
  // tries again. Filling the file exactly is allowed: with a limit of 100, 60 + 40 stays and 60 +
  // 41 rotates.
  if (!fd_) {
    if (auto r = openExistingOrNew(data.size()); !r) return r;
  } else if (size_ + len > settings_.maxBytes) {
    if (auto r = rotate(); !r) return r;
  }
  auto r = writeAll(fd_.Get(), data);
  // Count what reached the file even after a short write.
  size_ += len;
  return r;
}

Result<void> RotatedFile::openExistingOrNew(size_t writeLen) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return Fail(Error::FromErrno(errno, "stat " + path_));
  }
  if (st.st_size + static_cast<int64_t>(writeLen) > settings_.maxBytes) return rotate();
  Fd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) return openNew();  // unreadable leftovers are rotated away
  fd_ = std::move(fd);
  size_ = st.st_size;
  return {};
}

// Moves whatever lies at path_ aside first, because O_TRUNC would wipe it. fd_ and size_ change
// only once the open has succeeded. Without an old file the mode is 0600.
Result<void> RotatedFile::openNew() {
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    const std::string backup = backupName(clock_.WallNow());
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      return Fail(Error::FromErrno(errno, "rename " + path_));
    }
  }
  Fd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode));
  if (!fd) return Fail(Error::FromErrno(errno, "open " + path_));
  ::fchmod(fd.Get(), mode);  // the umask must not narrow the bits of the old file
  fd_ = std::move(fd);
  size_ = 0;
  return {};
}

// Runs with mu_ held. Closing first means that a failure in openNew leaves no descriptor to the
// old file, and the next write starts over.
Result<void> RotatedFile::rotate() {
  closeFile();
  auto r = openNew();
  if (r) requestMill();
  return r;
}

void RotatedFile::closeFile() {
  fd_.Reset();
}

// The thread starts with the first request. Requests made before the worker picks up the flag
// merge into one pass, which is enough because a pass covers the whole folder.
void RotatedFile::requestMill() {
  std::lock_guard lock(millMu_);
  millRequested_ = true;
  if (!millThread_.joinable()) {
    millThread_ = std::thread([this] {
      SetThreadName("vl-logrotate");
      millRun();
    });
  }
  millCv_.notify_all();
}

void RotatedFile::WaitIdle() {
  std::unique_lock lock(millMu_);
  millCv_.wait(lock, [&] { return !millRequested_ && !millBusy_; });
}

// The flag is cleared before the pass, so a request arriving during it leads to another. millMu_
// is released meanwhile: millOnce takes mu_, while a writer holding mu_ takes millMu_ in
// requestMill, so keeping it could deadlock. A stop ends the loop only when no request is pending.
void RotatedFile::millRun() {
  std::unique_lock lock(millMu_);
  for (;;) {
    millCv_.wait(lock, [&] { return millRequested_ || millStop_; });
    if (!millRequested_) return;
    millRequested_ = false;
    millBusy_ = true;
    lock.unlock();
    millOnce();
    lock.lock();
    millBusy_ = false;
    millCv_.notify_all();
  }
}

void RotatedFile::millOnce() {
  RotateSettings settings;
  {
    std::lock_guard lock(mu_);
    settings = settings_;
  }
  const PathParts p = splitPath(path_);
  struct OldFile {
    std::string name;
    WallTime time;
  };
  std::vector<OldFile> files;
  if (DIR* d = ::opendir(p.dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      // "client-2026-03-01T13-05-09.123.log.gz" is cut down to "2026-03-01T13-05-09.123". The live
      // "client.log" lacks the dash and is skipped here; names without a well-formed time are
      // skipped below.
      if (!name.starts_with(p.prefix)) continue;
      std::string_view stamp = name.substr(p.prefix.size());
      if (stamp.ends_with(kCompressSuffix)) stamp.remove_suffix(kCompressSuffix.size());
      if (!stamp.ends_with(p.ext)) continue;
      stamp.remove_suffix(p.ext.size());
      if (const auto t = parseBackupTime(stamp)) files.push_back({std::string(name), *t});
    }
    ::closedir(d);
  }
  std::sort(files.begin(), files.end(), [](const OldFile& a, const OldFile& b) { return a.time > b.time; });

  // A plain file and its compressed copy count as one backup.
  std::set<std::string> preserved;
  const WallTime cutoff = clock_.WallNow() - settings.maxAge;
  std::vector<std::string> compress;
  for (const OldFile& f : files) {
    std::string_view plain = f.name;
    const bool gz = plain.ends_with(kCompressSuffix);
    if (gz) plain.remove_suffix(kCompressSuffix.size());
    preserved.insert(std::string(plain));
    const std::string full = p.dir + "/" + f.name;
    // Files come newest first, so with maxBackups 10 the eleventh distinct name and those after it
    // go. A file dated exactly at the cutoff is not too old.
    if (static_cast<int>(preserved.size()) > settings.maxBackups || f.time < cutoff) {
      ::unlink(full.c_str());
      continue;
    }
    if (!gz) compress.push_back(full);
  }
  for (const std::string& f : compress) {
    // A failure leaves the plain file for the next rotation to retry.
    (void)compressFile(f, f + std::string(kCompressSuffix));
  }
}

}  // namespace vl::logging
