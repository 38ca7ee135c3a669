// Shared by the flows' sources only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
// no state, code or error get 404 and never reach the waiter; the others
// are handed to the waiter's callback, on the server's strand. A connection
// that has not sent its whole request within the read limit is closed; with
// every connection slot taken, the oldest connection not waiting for the
// waiter's answer is closed for a newcomer. Thread-safe; nothing in it
// blocks but Close, which waits for a handler of the server's strand that is
// running.
struct CallbackDeps {
  Poller* poller = nullptr;      // the shared poller when null
  Executor* executor = nullptr;  // the shared worker pool when null
  Clock* clock = nullptr;        // the system clock when null
  Duration readLimit = std::chrono::seconds(5);
};
class CallbackServer {
 public:
  // Runs on the server's strand for each redirect; it must not block.
  using OnRequest = std::function<void(CallbackRequest)>;
  static Result<std::unique_ptr<CallbackServer>> Listen(const AddrPort& at, OnRequest onRequest,
                                                        CallbackDeps d = {});
  // Closes.
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // Answers `conn` with the page and closes it. Returns at once; `sent` (may
  // be null) runs on the server's strand once the page is written or the
  // connection is gone, unless the server is closed first.
  void Respond(uint64_t conn, std::string html, std::function<void()> sent);
  // Stops listening and closes every connection; no handler or callback runs
  // after it. Not from the server's strand.
  void Close();

 private:
  struct Core;
  explicit CallbackServer(std::shared_ptr<Core> c);
  std::shared_ptr<Core> core_;
  std::once_flag closed_;
};

}  // namespace vl::signin::detail
