#include "platform/grpcdial/grpcdial.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "platform/core/context.h"
#include "platform/core/metadata.h"
#include "platform/core/text.h"
#include "platform/directnet/directnet.h"
#include "platform/logging/logging.h"
#include "platform/rootca/rootca.h"

namespace vl::grpcdial {
namespace {

int Millis(Duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string trustedRoots() {
  auto sys = rootca::SystemRoots();
  if (sys) return std::move(*sys);
  logging::Debug("no system root pool, using embedded roots: {}", sys.error());
  return rootca::Get();
}

Result<std::unique_ptr<directnet::RPCEndpoint>> dialControl(const Context& ctx, std::string_view address,
                                                            const Timings& timings) {
  directnet::Dialer dialer = directnet::NewDialer();
  if (timings.resolve) dialer.Resolve = timings.resolve;
  auto ep = dialer.ResolveRPC(ctx, address);
  if (!ep) {
    // The callers report the failure with what they dialed (and retry it).
    logging::Debug("dial failed: {}", ep.error());
    return Fail(Wrap("direct dial failed", ep.error()));
  }
  return ep;
}

// Waits until `channel` is ready, its deadline passes or `stop` ends.
Result<void> awaitConnected(grpc::Channel& channel, std::chrono::system_clock::time_point deadline,
                            const Context& stop) {
  for (;;) {
    if (auto e = stop.Err()) return Fail(*e);
    // Slices of 100 ms so that `stop` is noticed; the library has no
    // cancellable wait for a state.
    const auto slice = std::min(deadline, std::chrono::system_clock::now() + std::chrono::milliseconds(100));
    if (channel.WaitForConnected(slice)) return {};
    if (std::chrono::system_clock::now() >= deadline) return Fail(ErrDeadlineExceeded);
  }
}

// A channel to the endpoint of a direct dial.
std::shared_ptr<grpc::Channel> openChannel(const directnet::RPCEndpoint& ep, bool tls, const Timings& timings,
                                           const ChannelOptions& opts) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, Millis(timings.keepaliveTime));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, Millis(timings.keepaliveTimeout));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // Keep pinging an active but quiet stream (the library stops after two
  // pings without data by default).
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // A connection of its own, never shared with another channel to the same
  // address, so closing this one closes its connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, ep.Authority());

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (tls) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = trustedRoots();
    creds = grpc::SslCredentials(ssl);
    // The certificate must be valid for the host as dialed, not for the
    // resolved address the channel connects to.
    args.SetSslTargetNameOverride(ep.Host());
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  if (opts.idleTimeout > Duration::zero()) args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, Millis(opts.idleTimeout));
  if (!opts.serviceConfigJSON.empty()) args.SetServiceConfigJSON(opts.serviceConfigJSON);
  return grpc::CreateCustomChannel(ep.Target(), creds, args);
}

}  // namespace

Connection::Connection(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<directnet::RPCEndpoint> endpoint,
                       std::string address)
    : channel_(std::move(channel)), endpoint_(std::move(endpoint)), address_(std::move(address)) {}

Connection::~Connection() {
  Close();
}

void Connection::Close() {
  channel_.reset();
  if (endpoint_) endpoint_->Close();
}

Result<std::unique_ptr<Connection>> CreateConnection(std::string_view address, bool tls, const Timings& timings,
                                                     const Context& stop) {
  auto dial = Context::WithTimeout(stop, SystemClock::Get(), timings.dialTimeout);
  const auto deadline = std::chrono::system_clock::now() + timings.dialTimeout;
  auto fail = [&](Error err) {
    logging::Info("DialContext error: {}", err);
    dial.cancel();
    return Fail(std::move(err));
  };

  auto ep = dialControl(dial.ctx, address, timings);
  if (!ep) return fail(ep.error());

  std::shared_ptr<grpc::Channel> channel = openChannel(**ep, tls, timings, {});
  if (auto w = awaitConnected(*channel, deadline, stop); !w) return fail(w.error());
  dial.cancel();
  return std::make_unique<Connection>(std::move(channel), std::move(*ep), std::string(address));
}

Result<std::unique_ptr<Connection>> OpenConnection(std::string_view address, bool tls, const ChannelOptions& opts,
                                                   const Timings& timings, const Context& stop) {
  auto dial = Context::WithTimeout(stop, SystemClock::Get(), timings.dialTimeout);
  auto ep = dialControl(dial.ctx, address, timings);
  dial.cancel();
  if (!ep) return Fail(ep.error());
  std::shared_ptr<grpc::Channel> channel = openChannel(**ep, tls, timings, opts);
  return std::make_unique<Connection>(std::move(channel), std::move(*ep), std::string(address));
}

Result<std::unique_ptr<Connection>> DialWithBackoff(const Context& ctx, std::string_view address, bool tls,
                                                    const Timings& timings, const BackoffProfile& profile, Clock& clock,
                                                    const std::function<void(const Error&)>& onFailedTry) {
  ExponentialBackoff b(profile, clock);
  return RetryValue<std::unique_ptr<Connection>>(ctx, b, [&]() -> Result<std::unique_ptr<Connection>> {
    auto c = CreateConnection(address, tls, timings, ctx);
    if (!c) onFailedTry(c.error());
    return c;
  });
}

ExponentialBackoff Backoff(Clock& clock, Rand& rand) {
  return ExponentialBackoff(backoff::kDial, clock, rand);
}

void AddOutgoingMetadata(grpc::ClientContext& cc, const Context& ctx) {
  for (const auto& [key, value] : OutgoingMetadata(ctx)) {
    if (!IsSendableMetadata(key, value)) {
      logging::Warn("outgoing metadata {} cannot be sent and is left out", Quote(key));
      continue;
    }
    cc.AddMetadata(key, value);
  }
}

}  // namespace vl::grpcdial
