// Host facts: the record the control server learns about this device, and
// its conversion into the control API's DeviceInfo.
//
// Where each fact comes from on Linux:
//   OS, OSVersion        /etc/os-release NAME and VERSION_ID ("Linux" and the
//                        kernel release when absent)
//   KernelVersion        uname release ("0.0.0.0" when uname fails)
//   hardware identity    /sys/class/dmi/id/{product_serial,product_name,sys_vendor}
//   NetworkAddresses     getifaddrs: interfaces with a non-zero hardware address
//   running executables  /proc/<pid>/exe
//   cloud and platform   HTTP probes of the instance metadata services (plain
//                        HTTP, 300 ms each, no proxy), KUBERNETES_SERVICE_HOST,
//                        /.dockerenv
//
// The hardware identity, cloud and platform are gathered once per Gatherer
// (the process uses Default()) by the first caller, in at most 5 seconds;
// every other caller waits for that gathering. All the sources are settings
// so that tests read their own files and probe their own server on loopback.
//
// Thread-safety: a Gatherer may be used from any thread. Its operations
// block (file reads, HTTP probes): call them from threads that may block,
// never from a strand handler.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/controllink/controllink.h"
#include "platform/core/context.h"

namespace vl::hostfacts {

struct NetworkAddress {
  std::string NetIP;  // the interface address with its prefix length, host bits kept
  std::string Mac;    // lower-case hex pairs joined by ":"
};

struct Environment {
  std::string Cloud;
  std::string Platform;
};

struct File {
  std::string Path;
  bool Exist = false;
  bool ProcessIsRunning = false;
};

struct Info {
  std::string GoOS;
  std::string Kernel;
  std::string Platform;
  std::string OS;
  std::string OSVersion;
  std::string Hostname;
  int CPUs = 0;
  std::string VeltranaVersion;
  std::string UIVersion;
  std::string KernelVersion;
  std::vector<NetworkAddress> NetworkAddresses;
  std::string SystemSerialNumber;
  std::string SystemProductName;
  std::string SystemManufacturer;
  hostfacts::Environment Environment;
  std::vector<File> Files;
  bool RosenpassEnabled = false;
  bool RosenpassPermissive = false;
  bool ServerSSHAllowed = false;
  bool DisableClientRoutes = false;
  bool DisableServerRoutes = false;
  bool DisableDNS = false;
  bool DisableFirewall = false;
  bool BlockLANAccess = false;
  bool BlockInbound = false;
  bool LazyConnectionEnabled = false;

  // Sets the ten switches; ServerSSHAllowed only when a value is given.
  void SetFlags(bool rosenpassEnabled, bool rosenpassPermissive, std::optional<bool> serverSSHAllowed,
                bool disableClientRoutes, bool disableServerRoutes, bool disableDNS, bool disableFirewall,
                bool blockLANAccess, bool blockInbound, bool lazyConnectionEnabled);
};

// A copy of `info` as the control API carries it; none when absent.
std::optional<controllink::pb::DeviceInfo> PeerSystemMeta(const Info* info);

// The record as the control client takes it (its SystemInfo view).
class InfoView final : public controllink::SystemInfo {
 public:
  explicit InfoView(Info info) : info_(std::move(info)) {}
  controllink::pb::DeviceInfo PeerSystemMeta() const override;
  const Info& Get() const { return info_; }

 private:
  Info info_;
};

// Fixed facts for tests that need a record but not this host's.
Info CannedInfo();

// Where the facts are read from; the defaults are the real host's.
struct Sources {
  std::string osReleasePath = "/etc/os-release";
  std::string dmiDir = "/sys/class/dmi/id";
  std::string procDir = "/proc";
  std::string dockerEnvPath = "/.dockerenv";
  // Base URLs of the metadata services: the address every provider but one
  // shares, and that one's own.
  std::string sharedMetadataBase = "http://169.254.169.254";
  std::string alibabaMetadataBase = "http://100.100.100.200";
  std::chrono::milliseconds probeTimeout{300};
  std::chrono::milliseconds staticLimit{5000};
};

// One HTTP probe of a metadata service: it answers yes on status 200.
struct Probe {
  std::string method;
  std::string url;
  std::string headerName;  // empty: no header
  std::string headerValue;
};

struct Provider {
  std::string name;
  std::vector<Probe> probes;
};

// The cloud providers, in table order, and the OpenStack platform probe.
std::vector<Provider> CloudProviders(const Sources& s);
Provider OpenStackProvider(const Sources& s);

// Runs every probe of every provider side by side, each bounded by
// `probeTimeout`, the whole by `ctx`. A provider counts once all its probes
// have answered, when one of them said yes; the first to count in time is
// answered, empty when none does.
std::string FirstMatch(const Context& ctx, const std::vector<Provider>& providers,
                       std::chrono::milliseconds probeTimeout);
// FirstMatch of several independent groups in one run; one answer per group.
std::vector<std::string> FirstMatches(const Context& ctx, const std::vector<std::vector<Provider>>& groups,
                                      std::chrono::milliseconds probeTimeout);

// "Kubernetes", "Docker" or empty.
std::string DetectContainer(const Sources& s);

// Interface addresses (prefix with host bits kept, MAC) of interfaces with a
// hardware address, loopback addresses left out, each prefix once.
Result<std::vector<NetworkAddress>> NetworkAddresses();

// The full paths of the running executables (processes whose path cannot be
// read are left out).
Result<std::vector<std::string>> RunningExecutables(const std::string& procDir);

// Per path: Exist is false only when the path does not exist; ProcessIsRunning
// when a running executable's path equals it exactly.
Result<std::vector<File>> CheckFileAndProcess(const std::vector<std::string>& paths, const std::string& procDir);

// The caller's user-agent word from the context's outgoing metadata when it
// begins with "veltrana", else empty.
std::string ExtractUserAgent(const Context& ctx);

// The context value under which the command line's device name travels.
inline constexpr char kDeviceNameKey[] = "deviceName";

class Gatherer {
 public:
  explicit Gatherer(Sources sources = {});
  ~Gatherer();
  Gatherer(const Gatherer&) = delete;
  Gatherer& operator=(const Gatherer&) = delete;

  // Starts the one-time gathering of the static facts on the shared
  // blocking pool and returns at once (when the pool is full the first
  // GetInfo gathers them instead).
  void UpdateStaticInfo();
  // A fresh record without file checks and with the ten switches false.
  Info GetInfo(const Context& ctx);
  // GetInfo with Files from the required paths of `requirements`; fails
  // when the processes cannot be listed.
  Result<Info> GetInfoWithChecks(const Context& ctx,
                                 const std::vector<controllink::pb::DeviceRequirement>& requirements);
  // The cloud provider's name, or empty.
  std::string DetectCloud(const Context& ctx);

  const Sources& GetSources() const { return sources_; }

 private:
  struct Shared;
  // Runs the gathering once per `sh`; every other caller waits for it.
  static void ensureStatic(const Sources& s, const std::shared_ptr<Shared>& sh);

  const Sources sources_;
  std::shared_ptr<Shared> shared_;
};

// The process's gatherer, on the real host's sources.
Gatherer& Default();

}  // namespace vl::hostfacts
