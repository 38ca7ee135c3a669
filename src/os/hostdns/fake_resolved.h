// A stand-in for systemd-resolved, for tests: a private system bus (a
// dbus-daemon of its own, in a folder of the test) on which a thread of the
// test serves resolved's name and the link methods the agent calls
// (SetLinkDNS, SetLinkDomains, SetLinkDefaultRoute, RevertLink,
// FlushCaches), recording what it was told. Point the process at it with
// DBUS_SYSTEM_BUS_ADDRESS = BusAddress().
//
// Thread-safe: the recorded settings are read under a lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "os/hostdns/hostdns.h"
#include "platform/core/fd.h"

namespace vl::hostdns {

// A dbus-daemon of the test serving a system bus on a socket in `dir`.
class PrivateSystemBus {
 public:
  static Result<std::unique_ptr<PrivateSystemBus>> Start(const std::string& dir);
  ~PrivateSystemBus();
  const std::string& Address() const { return address_; }

 private:
  PrivateSystemBus() = default;
  std::string address_;
  pid_t pid_ = -1;
};

class FakeResolved {
 public:
  // Starts dbus-daemon with its socket in `dir`, then the service.
  static Result<std::unique_ptr<FakeResolved>> Start(const std::string& dir);
  ~FakeResolved();

  const std::string& BusAddress() const { return address_; }

  // The link's current settings (none once reverted).
  std::map<int, LinkSettings> Links() const;
  int Reverts() const;
  int Flushes() const;

  struct Shared;

 private:
  FakeResolved() = default;
  void serve();

  std::unique_ptr<PrivateSystemBus> bus_;
  std::string address_;
  Fd wake_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace vl::hostdns
