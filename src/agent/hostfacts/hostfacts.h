// Host facts: the record the control server learns about this device, and
// its conversion into the control API's DeviceInfo.
//
// Gathering the real facts comes later; until then CannedInfo() stands in
// for the gathered record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/controllink/controllink.h"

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

// Fixed facts standing in for the gathered ones.
Info CannedInfo();

}  // namespace vl::hostfacts
