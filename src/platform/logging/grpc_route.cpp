// The RPC library's own log lines, routed into the process logger.
//
// gRPC 1.51 logs through gpr with three severities (debug, info, error); it
// has no warning severity. GRPC_VERBOSITY is its severity variable: exactly
// "info" passes its info lines, and then GRPC_VERBOSITY_LEVEL, a whole number
// (0 when it is not one), is its verbosity: 1 or more passes its debug lines
// as well. Any other value passes its errors only. Every passed line becomes
// one info entry whose source is the library's file and line.
#include <grpc/support/log.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "platform/logging/internal.h"

namespace vl::logging::detail {
namespace {

std::atomic<int> gMinSeverity{GPR_LOG_SEVERITY_ERROR};

void onGRPCLog(gpr_log_func_args* args) {
  if (args == nullptr || static_cast<int>(args->severity) < gMinSeverity.load(std::memory_order_relaxed)) return;
  const Caller caller{args->file != nullptr ? args->file : "", static_cast<uint32_t>(args->line > 0 ? args->line : 0),
                      "", false};
  WriteAt(Level::Info, Fields{}, nullptr, args->message != nullptr ? args->message : "", caller);
}

int verbosity() {
  const char* v = std::getenv("GRPC_VERBOSITY_LEVEL");
  if (v == nullptr) return 0;
  const std::string_view text(v);
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

}  // namespace

void routeGRPCLogs() {
  gpr_log_severity min = GPR_LOG_SEVERITY_ERROR;
  const char* severity = std::getenv("GRPC_VERBOSITY");
  if (severity != nullptr && std::string_view(severity) == "info") {
    min = verbosity() >= 1 ? GPR_LOG_SEVERITY_DEBUG : GPR_LOG_SEVERITY_INFO;
  }
  gMinSeverity.store(static_cast<int>(min), std::memory_order_relaxed);
  // Set explicitly so the library's own reading of GRPC_VERBOSITY (which
  // ignores letter case) does not widen what it produces.
  gpr_set_log_verbosity(min);
  gpr_set_log_function(&onGRPCLog);
}

}  // namespace vl::logging::detail
