// Outputs of the process logger (module-internal): standard error and the
// size-rotated log file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/fd.h"

namespace vl::logging {

// Somewhere lines go. Write is called under the logger's lock, one whole
// line (or batch of lines) at a time.
class Output {
 public:
  virtual ~Output() = default;
  virtual Result<void> Write(std::string_view data) = 0;
  // "console" or the file path.
  virtual std::string_view Name() const = 0;
};

class StderrOutput final : public Output {
 public:
  Result<void> Write(std::string_view data) override;
  std::string_view Name() const override { return "console"; }
};

inline constexpr int64_t kMegabyte = 1024 * 1024;
inline constexpr int64_t kDefaultLogMaxSizeMB = 15;

struct RotateSettings {
  // Size limit in bytes; zero or less means the default of 15 MB.
  int64_t maxBytes = kDefaultLogMaxSizeMB * kMegabyte;
  int maxBackups = 10;
  Duration maxAge = std::chrono::hours(24 * 30);
};

// Appends to one file; before a write that would take the file past the
// limit, renames it to "<name>-YYYY-MM-DDTHH-MM-SS.mmm<ext>" (UTC) and starts
// a new file with the same permission bits. A single write larger than the
// limit is refused. After a rotation a background thread removes old files
// beyond the newest maxBackups and older than maxAge (judged by the time in
// their names) and gzips the remaining plain ones to "<old name>.gz".
// Thread-safe.
class RotatedFile final : public Output {
 public:
  RotatedFile(std::string path, RotateSettings settings, Clock& clock = SystemClock::Get());
  ~RotatedFile() override;
  RotatedFile(const RotatedFile&) = delete;
  RotatedFile& operator=(const RotatedFile&) = delete;

  Result<void> Write(std::string_view data) override;
  std::string_view Name() const override { return path_; }
  void SetMaxBytes(int64_t maxBytes);

  // Blocks until the background pruning and compression have finished.
  void WaitIdle();

  // The name a file rotated at `t` gets (before compression).
  std::string backupName(WallTime t) const;

 private:
  Result<void> openExistingOrNew(size_t writeLen);
  Result<void> openNew();
  Result<void> rotate();
  void requestMill();
  void millRun();
  void millOnce();
  void closeFile();

  const std::string path_;
  Clock& clock_;

  std::mutex mu_;  // guards the members below
  RotateSettings settings_;
  Fd fd_;
  int64_t size_ = 0;

  std::mutex millMu_;  // guards the mill state; lock order mu_ -> millMu_
  std::condition_variable millCv_;
  bool millRequested_ = false;
  bool millBusy_ = false;
  bool millStop_ = false;
  std::thread millThread_;
};

}  // namespace vl::logging
