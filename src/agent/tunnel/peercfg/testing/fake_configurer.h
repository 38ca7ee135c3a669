// A configurer that records what it was asked, for tests of its callers.
// Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "agent/tunnel/peercfg/peercfg.h"

namespace vl::tunnel::peercfg::testing {

class FakeConfigurer final : public WGConfigurer {
 public:
  // One line per call: "update <key>", "remove <key>", "add <key> <prefix>",
  // "drop <key> <prefix>", "stats <key>", "configure <port>", "close".
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

  Result<void> AddAllowedIP(const std::string& key, const Prefix& p) override {
    return record("add " + key + " " + p.String());
  }
  void Close() override { (void)record("close"); }
  Result<void> ConfigureInterface(const std::string&, int port) override {
    return record("configure " + std::to_string(port));
  }
  Result<Stats> FullStats() override { return Stats{}; }
  Result<std::map<std::string, WGStats>> GetStats() override { return std::map<std::string, WGStats>{}; }
  Result<WGStats> PeerStats(const std::string& key) override {
    (void)record("stats " + key);
    return WGStats{};
  }
  std::map<std::string, MonoTime> LastActivities() override { return {{"k", MonoTime{}}}; }
  Result<void> RemoveAllowedIP(const std::string& key, const Prefix& p) override {
    return record("drop " + key + " " + p.String());
  }
  Result<void> RemovePeer(const std::string& key) override { return record("remove " + key); }
  Result<void> UpdatePeer(const std::string& key, const std::vector<Prefix>&, Duration, const std::optional<AddrPort>&,
                          const std::optional<Key>&) override {
    if (onUpdate) onUpdate(key);
    return record("update " + key);
  }

  // Runs at the start of every UpdatePeer, on the caller's thread (set
  // before the calls begin); it may block that caller.
  std::function<void(const std::string& key)> onUpdate;

 private:
  Result<void> record(std::string call) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(call));
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace vl::tunnel::peercfg::testing
