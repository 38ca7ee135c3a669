// A streaming zip writer: entries are deflated one after the other straight
// into the file, each with a data descriptor, and the central directory is
// written at Close. Headers carry version-made-by 20 (MS-DOS attributes),
// version-needed 20, flag bit 11 (UTF-8 names) and the entry's DOS time.
// Nothing but the entry being written is held in memory.
//
// Not thread-safe; one archive per writer. No entry or archive may reach
// 4 GiB (no zip64).
#pragma once

#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/error.h"

namespace vl::diagnose {

class ZipWriter {
 public:
  // Writes to `file`, which the caller owns and closes after Close.
  explicit ZipWriter(std::FILE* file);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts an entry; an entry still open is finished first, so a failed
  // entry stays in the archive as far as it was written.
  Result<void> Create(std::string_view name, WallTime modified);
  Result<void> Write(std::string_view data);
  // Writes the central directory and the end record.
  Result<void> Close();

 private:
  struct Entry {
    std::string name;
    uint16_t dosTime = 0, dosDate = 0;
    uint32_t crc = 0, compressed = 0, size = 0, offset = 0;
  };
  Result<void> finishEntry();
  Result<void> put(const void* data, size_t n);
  Result<void> deflateSome(int flush);

  std::FILE* file_;
  uint64_t offset_ = 0;
  std::vector<Entry> entries_;
  bool open_ = false;
  z_stream zs_{};
  bool zsInit_ = false;
  std::vector<unsigned char> out_;
};

}  // namespace vl::diagnose
