// Serves a device's text configuration protocol on a Unix stream socket,
// <dir>/<iface>.sock, so that the standard `wg` tool works against it.
//
// The get answer holds the private key, so the socket is root-only: the
// folder is created 0755 and the socket is bound under umask 077 (mode
// 0700). One thread, owned by the server, polls the listener and every
// connection (all non-blocking) and answers requests in turn; at most
// kMaxConnections are open at once (later ones are closed at once) and a
// request may hold at most kMaxRequest bytes (the connection is closed).
// Close ends the thread's context, which stops accepting, ends open
// connections and joins the thread; then it removes the socket file.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/fd.h"
#include "platform/core/thread.h"
#include "wireguard/device.h"

namespace vl::wireguard {

inline constexpr const char* kDefaultSocketDir = "/run/wireguard";

// Cuts a connection's byte stream into requests: the text up to a blank
// line. Each byte is examined once (the search for the end resumes where the
// last one stopped), so a request read in many small pieces costs linear
// time. Not thread-safe.
class RequestFramer {
 public:
  void Append(std::string_view bytes);
  // The next complete request without its blank line ("" when the stream
  // has a blank line where a request should begin), if one is buffered.
  std::optional<std::string> Next();
  // Bytes held that are not yet part of a complete request.
  size_t Pending() const { return buf_.size() - start_; }
  // Bytes examined so far in the search for request ends.
  size_t Examined() const { return examined_; }

 private:
  std::string buf_;
  size_t start_ = 0;    // where the next request begins
  size_t scanned_ = 0;  // buf_[start_, scanned_) holds no request end
  size_t examined_ = 0;
};

class UapiServer {
 public:
  static constexpr size_t kMaxConnections = 64;
  static constexpr size_t kMaxRequest = 16 << 20;

  // Fails when another live process serves the name ("address already in use").
  static Result<std::unique_ptr<UapiServer>> Listen(Device& device, const std::string& iface,
                                                    const std::string& dir = kDefaultSocketDir);
  ~UapiServer();
  UapiServer(const UapiServer&) = delete;
  UapiServer& operator=(const UapiServer&) = delete;

  const std::string& Path() const { return path_; }
  // Idempotent; not from the server's own thread.
  void Close();

 private:
  UapiServer(Device& device, Fd listener, Fd wake, std::string path);
  void runServe(const Context& ctx);

  Device& device_;
  Fd listener_;
  Fd wake_;  // eventfd: the end of the thread's context wakes its poll
  std::string path_;
  bool closed_ = false;  // Close's caller only
  Thread thread_;
};

}  // namespace vl::wireguard
