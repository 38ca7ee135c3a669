/*
 * Starts one io_context on its own thread and keeps it running while idle through a work guard.
 */
#include "agent/relaylink/transport/relay_loop.h"

#include <boost/asio/post.hpp>

#include <future>

namespace vl::relaylink::transport::detail {

RelayLoop& RelayLoop::Get() {
  static RelayLoop* loop = new RelayLoop;
  return *loop;
}

RelayLoop::RelayLoop() : guard_(boost::asio::make_work_guard(ioc_)) {
  thread_ = Thread("vl-relay-io", Context::Background(), [this](const Context&) {
    id_ = std::this_thread::get_id();
    ioc_.run();
  });
}

void RelayLoop::Sync() {
  std::promise<void> passed;
  // One thread runs the handlers in turn, so this one runs after the current one.
  boost::asio::post(ioc_, [&passed] { passed.set_value(); });
  passed.get_future().wait();
}

}  // namespace vl::relaylink::transport::detail
