// The channel and stub of one RPC client over a dialed Connection.
//
// Calls take the stub under a lock, so Close can drop stub and channel while
// calls are in flight (the channel closes when the last call lets go). The
// closed flag is set first, so the state reads SHUTDOWN from that moment.
// Thread-safe. Includes gRPC: use it in a client's .cpp only.
#pragma once

#include <grpcpp/channel.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/grpcdial/grpcdial.h"

namespace vl::grpcdial {

template <typename Service>
class StubHolder {
 public:
  explicit StubHolder(std::unique_ptr<Connection> conn)
      : conn_(std::move(conn)), channel_(conn_->Channel()), stub_(Service::NewStub(channel_)) {}

  grpc_connectivity_state State() const {
    if (closed_.load()) return GRPC_CHANNEL_SHUTDOWN;
    auto ch = Channel();
    return ch ? ch->GetState(false) : GRPC_CHANNEL_SHUTDOWN;
  }
  // Idle or ready: a call can go out.
  bool Ready() const {
    const auto s = State();
    return s == GRPC_CHANNEL_IDLE || s == GRPC_CHANNEL_READY;
  }
  std::shared_ptr<grpc::Channel> Channel() const {
    std::lock_guard l(mu_);
    return channel_;
  }
  std::shared_ptr<typename Service::Stub> Stub() const {
    std::lock_guard l(mu_);
    return stub_;
  }

  bool Closed() const { return closed_.load(); }
  // Marks the holder closed; false when it already was. The caller cancels
  // its calls, then calls Drop.
  bool MarkClosed() { return !closed_.exchange(true); }
  // Lets go of stub and channel and closes the connection.
  void Drop() {
    {
      std::lock_guard l(mu_);
      stub_.reset();
      channel_.reset();
    }
    conn_->Close();
  }

 private:
  std::unique_ptr<Connection> conn_;
  mutable std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<typename Service::Stub> stub_;
  std::atomic<bool> closed_{false};
};

}  // namespace vl::grpcdial
