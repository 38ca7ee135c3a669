#include "platform/grpcdial/stream.h"

#include "platform/grpcstatus/grpcstatus.h"
#include "platform/logging/logging.h"

namespace vl::grpcdial {

LinkCore::LinkCore(std::unique_ptr<Connection> conn, bool tls, const Timings& timings)
    : tls_(tls), timings_(timings), address_(conn->Address()), conn_(std::move(conn)), channel_(conn_->Channel()) {}

LinkCore::~LinkCore() = default;

grpc_connectivity_state LinkCore::State() const {
  if (closed_.load()) return GRPC_CHANNEL_SHUTDOWN;
  auto ch = Channel();
  return ch ? ch->GetState(false) : GRPC_CHANNEL_SHUTDOWN;
}

bool LinkCore::Ready() const {
  const auto s = State();
  return s == GRPC_CHANNEL_IDLE || s == GRPC_CHANNEL_READY;
}

std::shared_ptr<grpc::Channel> LinkCore::Channel() const {
  std::lock_guard l(mu_);
  return channel_;
}

void LinkCore::Drop() {
  std::unique_ptr<Connection> conn;
  {
    std::lock_guard l(mu_);
    unbind();
    channel_.reset();
    conn = std::move(conn_);
  }
  if (conn) conn->Close();
}

LinkCore::Reconnected LinkCore::Reconnect(const Context& ctx) {
  std::lock_guard r(redialMu_);
  const grpc_connectivity_state seen = State();
  if (seen != GRPC_CHANNEL_IDLE && seen != GRPC_CHANNEL_TRANSIENT_FAILURE) return {seen, std::nullopt};
  logging::Debug("the connection to {} is gone ({}), dialing anew", address_, grpcstatus::ConnectivityStateName(seen));
  auto c = CreateConnection(address_, tls_, timings_, ctx);
  if (!c) return {seen, c.error()};
  std::unique_ptr<Connection> old;
  {
    std::lock_guard l(mu_);
    if (closed_.load()) {
      // Closed while dialing: the new connection goes at once.
      old = std::move(*c);
    } else {
      old = std::move(conn_);
      conn_ = std::move(*c);
      channel_ = conn_->Channel();
      bind(channel_);
    }
  }
  if (old) old->Close();
  return {seen, std::nullopt};
}

bool LinkCore::PrepareCall(const Context& ctx, Duration limit) {
  auto bounded = Context::WithTimeout(ctx, SystemClock::Get(), limit);
  const auto [seen, err] = Reconnect(bounded.ctx);
  bounded.cancel();
  if (err) {
    logging::Debug("could not dial {} again for a call: {}", address_, *err);
    return false;
  }
  return Ready();
}

}  // namespace vl::grpcdial
