// The loop every relay connection of the process runs on: one io_context and
// the one thread ("vl-relay-io") that runs it, started on first use and never
// destroyed. WebSockets and QUIC connections alike are handlers on it.
// Internal to the transport: it pulls in Asio.
#pragma once

#include <utility>  // before Asio's headers

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "platform/core/thread.h"

namespace vl::relaylink::transport::detail {

class RelayLoop {
 public:
  // Never destroyed: a dial still on the blocking pool at exit may post to
  // it after every static has ended.
  static RelayLoop& Get();
  boost::asio::io_context& Io() { return ioc_; }
  bool OnLoop() const { return std::this_thread::get_id() == id_.load(); }
  // Returns once the handler running on the loop now, if any, has returned.
  // Not from the loop.
  void Sync();

 private:
  RelayLoop();

  boost::asio::io_context ioc_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::atomic<std::thread::id> id_{};
  Thread thread_;
};

}  // namespace vl::relaylink::transport::detail
