/*
 * Turns log bytes into anonymized lines, and unpacks or packs gzip data. LineAnonymizer joins
 * chunks into lines and hands each to its sink, so chunks are fed in order and Finish comes after
 * the last. GunzipTo pushes its output to a callback of the same shape, while GzipBuffer gathers
 * compressed bytes in memory until Finish hands them over.
 */
#include "agent/diagnose/logs.h"

#include <zlib.h>

#include <memory>

namespace vl::diagnose {

Result<void> LineAnonymizer::emit(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string out = a_.AnonymizeString(line);
  out += '\n';
  if (auto r = sink_(out); !r) return Fail(Wrap("anonymize write", r.error()));
  return {};
}

Result<void> LineAnonymizer::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const auto nl = chunk.find('\n');
    const size_t take = nl == std::string_view::npos ? chunk.size() : nl;
    // The 1 counts the newline even before it arrives: with 65,000 bytes held, 535 more pass and
    // 536 fail.
    if (pending_.size() + take + 1 > kMaxLogLine) return Fail("anonymize scan: line longer than 64 KiB");
    if (nl == std::string_view::npos) {
      pending_.append(chunk);
      return {};
    }
    Result<void> r;
    if (pending_.empty()) {
      r = emit(chunk.substr(0, nl));
    } else {
      pending_.append(chunk.substr(0, nl));
      r = emit(pending_);
      pending_.clear();
    }
    if (!r) return r;
    chunk.remove_prefix(nl + 1);
  }
  return {};
}

// Writes the unterminated last line that Feed held back; a second call adds nothing.
Result<void> LineAnonymizer::Finish() {
  if (pending_.empty()) return {};
  auto r = emit(pending_);
  pending_.clear();
  return r;
}

Result<void> GunzipTo(std::string_view data, const std::function<Result<void>(std::string_view)>& sink) {
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b)
    return Fail("create gzip reader: gzip: invalid header");
  auto buf = std::make_unique<char[]>(64 * 1024);
  while (!data.empty()) {
    // Each member needs a fresh inflater; the added 16 makes zlib expect a gzip header and
    // trailer.
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail("create gzip reader: inflate init failed");
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf.get());
      zs.avail_out = 64 * 1024;
      rc = inflate(&zs, Z_NO_FLUSH);
      const size_t n = 64 * 1024 - zs.avail_out;
      if (n > 0)
        if (auto r = sink(std::string_view(buf.get(), n)); !r) return r;
    } while (rc == Z_OK);
    // Input that ends inside a member stops the loop with Z_BUF_ERROR, reported as an unexpected
    // EOF; output already passed to the sink stays there.
    if (rc != Z_STREAM_END)
      return Fail(rc == Z_DATA_ERROR && zs.msg ? std::string("gzip: ") + zs.msg : std::string("unexpected EOF"));
    // Unread input starts the next member: with 40 of 100 bytes unread, 60 are dropped.
    data.remove_prefix(data.size() - zs.avail_in);
  }
  return {};
}

struct GzipBuffer::State {
  z_stream zs{};
  bool ok = false;
  std::string out;
};

GzipBuffer::GzipBuffer() : s_(std::make_unique<State>()) {
  s_->ok = deflateInit2(&s_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipBuffer::~GzipBuffer() {
  if (s_->ok) deflateEnd(&s_->zs);
}

Result<void> GzipBuffer::run(std::string_view data, int flush) {
  if (!s_->ok) return Fail("gzip writer is not usable");
  z_stream& zs = s_->zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[16 * 1024];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = deflate(&zs, flush);
    if (rc == Z_STREAM_ERROR) return Fail("deflate failed");
    s_->out.append(buf, sizeof buf - zs.avail_out);
    // A full buffer may mean more output is waiting, so a plain write loops until room is left.
    // Empty input yields Z_BUF_ERROR, which is no failure here.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) return {};
  }
}

Result<void> GzipBuffer::Write(std::string_view data) { return run(data, Z_NO_FLUSH); }

Result<std::string> GzipBuffer::Finish() {
  if (auto r = run({}, Z_FINISH); !r) return Fail(r.error());
  return std::move(s_->out);
}

}  // namespace vl::diagnose
