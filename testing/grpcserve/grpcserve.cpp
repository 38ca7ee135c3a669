/*
 * Turns a listen address and optional PEM texts into a running gRPC server, and returns it with
 * the port it really got.
 */
#include "testing/grpcserve/grpcserve.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <fmt/format.h>

#include "platform/core/netaddr.h"

namespace vl::testing {

Result<StartedServer> StartServer(std::string_view what, const ServeOptions& opts, int port, grpc::Service* service) {
  auto hp = SplitHostPort(opts.listen);
  if (!hp) return Fail(hp.error());
  const std::string addr = JoinHostPort(hp->host, port != 0 ? std::to_string(port) : hp->port);
  std::shared_ptr<grpc::ServerCredentials> creds;
  // One PEM text without the other gives a plain server, not an error.
  if (!opts.certPEM.empty() && !opts.keyPEM.empty()) {
    grpc::SslServerCredentialsOptions o;
    o.pem_key_cert_pairs.push_back({opts.keyPEM, opts.certPEM});
    creds = grpc::SslServerCredentials(o);
  } else {
    creds = grpc::InsecureServerCredentials();
  }
  grpc::ServerBuilder b;
  int bound = 0;
  // `bound` is filled in by BuildAndStart, so it must outlive that call; 0 afterwards means the
  // bind failed.
  b.AddListeningPort(addr, creds, &bound);
  b.RegisterService(service);
  // Clients ping idle streams: never count that against them.
  b.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10000);
  // Zero strikes turns off closing a connection for pinging too often.
  b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  auto server = b.BuildAndStart();
  if (!server || bound == 0) return Fail(fmt::format("{} could not listen on {}", what, addr));
  return StartedServer{std::move(server), bound};
}

}  // namespace vl::testing
