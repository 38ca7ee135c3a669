// Fakes of the status recorder's sources and a listener that records what
// it is told. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "agent/peerstatus/peerstatus.h"

namespace vl::peerstatus::testing {

// A test sets what these classes answer and reads back what they were told. FakeRelayView's
// answers can change at any time under its mutex, while the rules and the stats are fixed at
// construction in const members and so need no lock. RecordingListener turns each callback into
// one string, kept in the order the callbacks got its lock, until Take drains them.
class FakeRelayView final : public RelayView {
 public:
  void SetHome(std::string addr) {
    std::lock_guard l(mu_);
    home_ = std::move(addr);
  }
  void SetServers(std::vector<std::string> urls) {
    std::lock_guard l(mu_);
    urls_ = std::move(urls);
  }
  Result<std::string> RelayInstanceAddress() override {
    std::lock_guard l(mu_);
    // An empty address, which is also the state before the first SetHome, means no relay
    // connection; SetHome("") makes this fail again.
    if (home_.empty()) return Fail(vl::Error("relay connection is not established"));
    return home_;
  }
  std::vector<std::string> ServerURLs() override {
    std::lock_guard l(mu_);
    return urls_;
  }

 private:
  std::mutex mu_;
  std::string home_;
  std::vector<std::string> urls_;
};

class FakePortForwardRules final : public PortForwardRules {
 public:
  explicit FakePortForwardRules(std::vector<ForwardRule> rules) : rules_(std::move(rules)) {}
  std::vector<ForwardRule> Rules() const override { return rules_; }

 private:
  const std::vector<ForwardRule> rules_;
};

class FakeWGIfaceStatus final : public WGIfaceStatus {
 public:
  explicit FakeWGIfaceStatus(Result<WGFullStats> stats) : stats_(std::move(stats)) {}
  // Copies the stored result, so a failure given at construction is repeated on each call.
  Result<WGFullStats> FullStats() override { return stats_; }

 private:
  const Result<WGFullStats> stats_;
};

// Records each callback as text: "address <fqdn> <ip>", "connected",
// "connecting", "disconnected", "disconnecting", "peers <n>".
class RecordingListener final : public Listener {
 public:
  void OnAddressChanged(const std::string& fqdn, const std::string& ip) override { add("address " + fqdn + " " + ip); }
  void OnConnected() override { add("connected"); }
  void OnConnecting() override { add("connecting"); }
  void OnDisconnected() override { add("disconnected"); }
  void OnDisconnecting() override { add("disconnecting"); }
  void OnPeersListChanged(int count) override { add("peers " + std::to_string(count)); }

  // The calls so far, forgotten once taken.
  std::vector<std::string> Take() {
    std::lock_guard l(mu_);
    // Taking the list and leaving an empty one is one step under the lock: a racing callback lands
    // in this batch or the next, never in both.
    return std::exchange(calls_, {});
  }

 private:
  void add(std::string call) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace vl::peerstatus::testing
