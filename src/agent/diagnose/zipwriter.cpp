/*
 * Writes a zip archive front to back through stdio, compressing data as it arrives. Create writes
 * a local header with zeros for checksum and sizes, Write keeps running totals in the last entry,
 * and finishEntry puts these behind the data, so the file is never seeked. Output goes through
 * put, whose running count gives the offsets stored in the directory. The calls are Create, its
 * Writes, the next Create, and at the end one Close; the destructor only frees the zlib state and
 * does not complete the archive.
 */
#include "agent/diagnose/zipwriter.h"

#include <cerrno>
#include <ctime>
#include <system_error>

namespace vl::diagnose {
namespace {

constexpr uint16_t kVersion = 20;                 // 2.0, MS-DOS attribute compatibility
constexpr uint16_t kFlags = (1u << 3) | (1u << 11);  // data descriptor, UTF-8 name
constexpr uint16_t kDeflate = 8;
constexpr size_t kChunk = 64 * 1024;

// Written byte by byte, lowest first, so the result does not depend on the host's byte order.
void le16(std::string& b, uint16_t v) {
  b += static_cast<char>(v & 0xff);
  b += static_cast<char>(v >> 8);
}
void le32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Packs local time into two 16-bit fields, with seconds halved. 2023-11-14 22:13:20 gives the time
// 22<<11 | 13<<5 | 10 = 0xb1aa and the date 43<<9 | 11<<5 | 14 = 0x576e.
void dosTime(WallTime t, uint16_t& time, uint16_t& date) {
  const std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  if (tm.tm_year < 80) {  // DOS time starts in 1980
    time = 0;
    // Month and day count from 1, so the earliest date is 1 January and not zero.
    date = (1 << 5) | 1;
    return;
  }
  time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

}  // namespace

ZipWriter::ZipWriter(std::FILE* file) : file_(file), out_(kChunk) {}

ZipWriter::~ZipWriter() {
  if (zsInit_) deflateEnd(&zs_);
}

Result<void> ZipWriter::put(const void* data, size_t n) {
  if (n == 0) return {};
  if (std::fwrite(data, 1, n, file_) != n)
    return Fail(Error(std::error_code(errno ? errno : EIO, std::generic_category()).message()));
  offset_ += n;
  // While put succeeds, offset_ fits in 32 bits, which the casts in Create and Close rely on. The
  // bytes that crossed the limit have already been handed to the file.
  if (offset_ > 0xffffffffu) return Fail("the archive is larger than 4 GiB");
  return {};
}

// Repeats while the output buffer comes back full, since more may be pending; room left over means
// the input is used up. With Z_FINISH it goes on until zlib reports the end of the stream.
Result<void> ZipWriter::deflateSome(int flush) {
  Entry& e = entries_.back();
  do {
    zs_.next_out = out_.data();
    zs_.avail_out = static_cast<uInt>(out_.size());
    const int rc = deflate(&zs_, flush);
    // Z_BUF_ERROR is let through: it only says that no progress was possible, as when the previous
    // round filled the buffer exactly.
    if (rc == Z_STREAM_ERROR) return Fail("deflate failed");
    const size_t n = out_.size() - zs_.avail_out;
    if (auto r = put(out_.data(), n); !r) return r;
    e.compressed += static_cast<uint32_t>(n);
    if (flush == Z_FINISH && rc == Z_STREAM_END) break;
  } while (zs_.avail_out == 0 || (flush == Z_FINISH));
  return {};
}

Result<void> ZipWriter::Create(std::string_view name, WallTime modified) {
  if (open_)
    if (auto r = finishEntry(); !r) return r;
  if (name.size() > 0xffff) return Fail("entry name too long");
  Entry e;
  e.name = std::string(name);
  // Taken after the previous entry is finished and before this header is written, so it points at
  // the header.
  e.offset = static_cast<uint32_t>(offset_);
  dosTime(modified, e.dosTime, e.dosDate);
  std::string h;
  le32(h, 0x04034b50);
  le16(h, kVersion);
  le16(h, kFlags);
  le16(h, kDeflate);
  le16(h, e.dosTime);
  le16(h, e.dosDate);
  le32(h, 0);  // crc, sizes: in the data descriptor
  le32(h, 0);
  le32(h, 0);
  le16(h, static_cast<uint16_t>(name.size()));
  le16(h, 0);
  h += name;
  entries_.push_back(std::move(e));
  if (auto r = put(h.data(), h.size()); !r) return r;
  if (zsInit_) deflateEnd(&zs_);
  zs_ = z_stream{};
  // Negative window bits select raw deflate without zlib's own header and trailer, as zip
  // requires.
  if (deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Fail("deflate init failed");
  zsInit_ = true;
  open_ = true;
  return {};
}

Result<void> ZipWriter::Write(std::string_view data) {
  if (!open_) return Fail("no archive entry is open");
  Entry& e = entries_.back();
  while (!data.empty()) {
    // Chunks keep the length within zlib's uInt.
    const size_t n = std::min<size_t>(data.size(), kChunk);
    e.crc = static_cast<uint32_t>(crc32(e.crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n)));
    e.size += static_cast<uint32_t>(n);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(n);
    if (auto r = deflateSome(Z_NO_FLUSH); !r) return r;
    data.remove_prefix(n);
  }
  return {};
}

Result<void> ZipWriter::finishEntry() {
  // Cleared first, so that a failure below is not followed by a second attempt from Create or
  // Close.
  open_ = false;
  zs_.next_in = nullptr;
  zs_.avail_in = 0;
  if (auto r = deflateSome(Z_FINISH); !r) return r;
  const Entry& e = entries_.back();
  std::string d;
  le32(d, 0x08074b50);
  le32(d, e.crc);
  le32(d, e.compressed);
  le32(d, e.size);
  return put(d.data(), d.size());
}

Result<void> ZipWriter::Close() {
  if (open_)
    if (auto r = finishEntry(); !r) return r;
  const uint64_t start = offset_;
  for (const Entry& e : entries_) {
    std::string h;
    le32(h, 0x02014b50);
    le16(h, kVersion);  // made by: MS-DOS, 2.0
    le16(h, kVersion);
    le16(h, kFlags);
    le16(h, kDeflate);
    le16(h, e.dosTime);
    le16(h, e.dosDate);
    le32(h, e.crc);
    le32(h, e.compressed);
    le32(h, e.size);
    le16(h, static_cast<uint16_t>(e.name.size()));
    le16(h, 0);  // extra
    le16(h, 0);  // comment
    le16(h, 0);  // disk
    le16(h, 0);  // internal attributes
    le32(h, 0);  // external attributes
    le32(h, e.offset);
    h += e.name;
    if (auto r = put(h.data(), h.size()); !r) return r;
  }
  if (entries_.size() > 0xffff) return Fail("too many archive entries");
  std::string end;
  le32(end, 0x06054b50);
  le16(end, 0);
  le16(end, 0);
  le16(end, static_cast<uint16_t>(entries_.size()));
  le16(end, static_cast<uint16_t>(entries_.size()));
  // The directory's size, computed before the end record itself moves offset_.
  le32(end, static_cast<uint32_t>(offset_ - start));
  le32(end, static_cast<uint32_t>(start));
  le16(end, 0);
  if (auto r = put(end.data(), end.size()); !r) return r;
  // stdio buffers the output, so a write error may show up only here.
  if (std::fflush(file_) != 0) return Fail(Error(std::error_code(errno, std::generic_category()).message()));
  return {};
}

}  // namespace vl::diagnose
