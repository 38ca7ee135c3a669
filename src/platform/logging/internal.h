// Module-internal entry points of the process logger, shared by its source
// files and its tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/logging/format.h"
#include "platform/logging/rotate.h"

namespace vl::logging::detail {

enum class Layout { Text, Syslog, JSON };

// Writes one entry whose caller is given explicitly (the RPC library's lines).
void WriteAt(Level level, const Fields& fields, const Context* ctx, std::string message, const Caller& caller);

// The rotated output for a file path: makes the file owner-only, reads the
// size limit and reuses the process's writer for the same path.
std::shared_ptr<Output> newRotatedOutput(const std::string& path);
// The size limit in megabytes from VL_LOG_FILE_MB (15 when unset or bad).
int64_t getLogMaxSize();

// Sends the RPC library's own log lines into the process logger.
void routeGRPCLogs();

// Test seams: the clock that stamps entries (nullptr: the system clock), the
// current configuration, and a reset to the start-up state (standard error,
// text layout, info level).
void SetClock(Clock* clock);
Layout CurrentLayout();
std::vector<std::string> CurrentOutputNames();
void Reset();

}  // namespace vl::logging::detail
