// The connection listener hub: turns link marks, run markers, the peer count
// and the local address into a few coarse notices for one Listener.
//
// Thread-safe. stateMu_ and subMu_ are never held together; no callback runs
// under either. The address and phase callbacks run on the caller's thread;
// the peer-count callback is posted. The store numbers its link and address
// changes (`seq`) as it makes them under its lock and calls in after
// releasing it: a change older than one already taken is ignored.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "agent/peerstatus/peerstatus.h"
#include "platform/core/executor.h"

namespace vl::peerstatus::detail {

// Phases as the hub numbers them.
enum Phase : int { kDisconnected = 0, kConnected = 1, kConnecting = 2, kDisconnecting = 3 };

class ListenerHub {
 public:
  // `executor` null: the shared worker pool.
  explicit ListenerHub(Executor* executor) : executor_(executor) {}

  void serverLinksChanged(uint64_t seq, bool controlUp, bool rendezvousUp);
  void setRunning(bool running, int phase);
  void peerCountChanged(int count);
  void addressChanged(uint64_t seq, const std::string& fqdn, const std::string& ip);
  void attach(std::shared_ptr<Listener> listener);
  void detach();

 private:
  std::shared_ptr<Listener> current();
  void publish(int phase);
  void postPeerCount(std::shared_ptr<Listener> listener, int count);

  Executor* const executor_;

  std::mutex stateMu_;
  bool running_ = false;
  int announced_ = kDisconnected;
  int peerCount_ = 0;
  uint64_t linksSeq_ = 0;
  uint64_t addressSeq_ = 0;
  std::string localFQDN_;
  std::string localIP_;

  std::mutex subMu_;
  std::shared_ptr<Listener> sub_;
};

// Calls the callback of `phase`; any other number calls nothing.
void DeliverPhase(Listener& listener, int phase);

}  // namespace vl::peerstatus::detail
