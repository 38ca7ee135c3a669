// Serves a device's text configuration protocol on a Unix stream socket,
// <dir>/<iface>.sock, so that the standard `wg` tool works against it.
//
// The get answer holds the private key, so the socket is root-only: the
// folder is created 0755 and the socket is bound under umask 077 (mode
// 0700). The server holds no thread: the listener and every connection
// (all non-blocking) are watched on the process poller and served on the
// server's strand; a request is answered on the shared blocking pool (a set
// may reopen the device's sockets and join their receivers), one at a time
// per connection, which is not read from meanwhile. At most kMaxConnections
// are open at once (later ones are closed at once) and a request may hold
// at most kMaxRequest bytes (the connection is closed). Close stops
// accepting, ends open connections, waits for a request being answered and
// removes the socket file.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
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
  // Idempotent; not from a handler of the shared worker pool.
  void Close();

 private:
  struct State;
  UapiServer(std::shared_ptr<State> state, std::string path);

  std::shared_ptr<State> state_;
  std::string path_;
  bool closed_ = false;  // Close's caller only
};

}  // namespace vl::wireguard
