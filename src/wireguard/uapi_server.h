// Serves a device's text configuration protocol on a Unix stream socket,
// <dir>/<iface>.sock, so that the standard `wg` tool works against it.
//
// The get answer holds the private key, so the socket is root-only: the
// folder is created 0755 and the socket is bound under umask 077 (mode
// 0700). Each connection is served on its own thread; Close stops accepting,
// ends open connections, joins every thread and removes the socket file.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/error.h"
#include "wireguard/device.h"

namespace vl::wireguard {

inline constexpr const char* kDefaultSocketDir = "/run/wireguard";

class UapiServer {
 public:
  // Fails when another live process serves the name ("address already in use").
  static Result<std::unique_ptr<UapiServer>> Listen(Device& device, const std::string& iface,
                                                    const std::string& dir = kDefaultSocketDir);
  ~UapiServer();
  UapiServer(const UapiServer&) = delete;
  UapiServer& operator=(const UapiServer&) = delete;

  const std::string& Path() const { return path_; }
  void Close();

 private:
  UapiServer(Device& device, int fd, std::string path);
  void runAccept();

  Device& device_;
  int fd_;
  std::string path_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

}  // namespace vl::wireguard
