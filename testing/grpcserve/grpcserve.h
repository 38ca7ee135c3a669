// Starting the test servers' gRPC servers: plain or TLS, on a given address
// (or on the port a restarted server had before), accepting the clients'
// keepalive pings on idle streams.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace grpc {
class Server;
class Service;
}  // namespace grpc

namespace vl::testing {

struct ServeOptions {
  std::string listen;  // host:port; port 0 picks a free one
  std::string certPEM;  // TLS when both are set
  std::string keyPEM;
};

struct StartedServer {
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

// Builds and starts a server for `service`. A non-zero `port` replaces the
// port of `opts.listen` (a restart keeps its port). `what` names the server
// in the error ("the control server could not listen on ...").
Result<StartedServer> StartServer(std::string_view what, const ServeOptions& opts, int port, grpc::Service* service);

}  // namespace vl::testing
