// Line-by-line anonymization of log text on its way into the archive: a
// line ends at "\n" (a "\r" before it is dropped), the last line may lack
// one, and every line comes out as AnonymizeString of it plus "\n". A line
// with its end must fit in 64 KiB. Chunks stream through; only the current
// line is held.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/diagnose/redact/redact.h"
#include "platform/core/error.h"

namespace vl::diagnose {

inline constexpr size_t kMaxLogLine = 64 * 1024;

class LineAnonymizer {
 public:
  using Sink = std::function<Result<void>(std::string_view)>;
  LineAnonymizer(redact::Anonymizer& a, Sink sink) : a_(a), sink_(std::move(sink)) {}

  // Fails with "anonymize scan: ..." for a line that is too long and with
  // "anonymize write: ..." when the sink fails; lines before stay written.
  Result<void> Feed(std::string_view chunk);
  Result<void> Finish();

 private:
  Result<void> emit(std::string_view line);

  redact::Anonymizer& a_;
  Sink sink_;
  std::string pending_;
};

// Decompresses every member of a gzip stream chunk by chunk into `sink`.
// A stream that does not start with a gzip header fails with "create gzip
// reader: ..."; damage later on with the inflater's message.
Result<void> GunzipTo(std::string_view data, const std::function<Result<void>(std::string_view)>& sink);

// A gzip member built in memory at the default level.
class GzipBuffer {
 public:
  GzipBuffer();
  ~GzipBuffer();
  GzipBuffer(const GzipBuffer&) = delete;
  GzipBuffer& operator=(const GzipBuffer&) = delete;
  Result<void> Write(std::string_view data);
  Result<std::string> Finish();

 private:
  Result<void> run(std::string_view data, int flush);
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace vl::diagnose
