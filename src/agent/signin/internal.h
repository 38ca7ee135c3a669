// Shared by the flows' sources only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/core/netaddr.h"
#include "platform/core/poller.h"
#include "platform/core/queue.h"

namespace vl::signin::detail {

// Go's url.QueryEscape: unreserved characters kept, blank as '+', the rest
// %XX.
std::string QueryEscape(std::string_view s);
// key=value pairs joined by '&', each side escaped.
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& form);
// base64url without padding, both ways.
std::string Base64URL(std::string_view bytes);
Result<std::string> DecodeBase64URL(std::string_view text);
// n random bytes as 2n lower-case hexadecimal digits.
Result<std::string> RandomBytesInHex(size_t n);
// Texts of different lengths never match.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// The parameters of a URL query, decoded; the first of a repeated key counts.
std::map<std::string, std::string> ParseQuery(std::string_view query);

// A request to the callback server that carries state, code or error.
struct CallbackRequest {
  uint64_t conn = 0;  // answer it with Respond
  std::map<std::string, std::string> params;
};

// The browser flow's HTTP server for one wait, on one loopback address. It
// has no thread: the process's poller reports its sockets and a strand of
// its own accepts, reads and writes without blocking. Requests that carry
// no state, code or error get 404 and never reach the waiter. A connection
// that has not sent its whole request within the read limit is closed; with
// every connection slot taken, the oldest connection not waiting for the
// waiter's answer is closed for a newcomer. One owner thread calls its
// methods; Next and Respond block that thread, bounded by their context.
struct CallbackDeps {
  Poller* poller = nullptr;      // the shared poller when null
  Executor* executor = nullptr;  // the shared worker pool when null
  Clock* clock = nullptr;        // the system clock when null
  Duration readLimit = std::chrono::seconds(5);
};
class CallbackServer {
 public:
  static Result<std::unique_ptr<CallbackServer>> Listen(const AddrPort& at, CallbackDeps d = {});
  // Closes.
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // The next redirect; the context's error when it ends first.
  Result<CallbackRequest> Next(const Context& ctx);
  // Answers `conn` with the page and closes it; returns once the page is
  // written or the connection is gone, or with the context's error.
  Result<void> Respond(const Context& ctx, uint64_t conn, std::string html);
  // Stops listening and closes every connection; no handler runs after it.
  void Close();

 private:
  struct Core;
  explicit CallbackServer(std::shared_ptr<Core> c);
  std::shared_ptr<Core> core_;
  bool closed_ = false;
};

}  // namespace vl::signin::detail
