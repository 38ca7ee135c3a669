// Serves an agent service to the command line over a local socket, the way
// the running agent does: a gRPC server fed the connections an accept loop
// takes on a Unix socket.
#pragma once

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "api/agentd/agentd.h"
#include "os/localapi/localapi.h"
#include "platform/core/context.h"

namespace vl::cli::clitest {

class ServedAgent {
 public:
  ServedAgent() = default;
  ServedAgent(const ServedAgent&) = delete;
  ServedAgent& operator=(const ServedAgent&) = delete;
  ~ServedAgent() { Stop(); }

  // Listens on `sock` and serves `service`; fails the test when it cannot.
  // Call through ASSERT_NO_FATAL_FAILURE.
  void Serve(agentd::UnimplementedAgentServiceServer* service, const std::string& sock) {
    auto l = localapi::ListenUnix(sock);
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    grpc::ServerBuilder b;
    agentd::RegisterAgentServiceServer(b, service);
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_);
    grpc::Server* gs = server_.get();
    loop_ = std::make_unique<localapi::AcceptLoop>(Context::Background(), std::move(*l),
                                                   std::make_shared<localapi::PeerTable>(),
                                                   [gs](int fd) { grpc::AddInsecureChannelFromFd(gs, fd); });
    addr_ = "unix://" + sock;
  }

  // Stops taking connections, then ends the calls in flight.
  void Stop() {
    if (loop_) loop_->Stop();
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }

  // The address to give as --daemon-addr.
  const std::string& Addr() const { return addr_; }

 private:
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<localapi::AcceptLoop> loop_;
  std::string addr_;
};

}  // namespace vl::cli::clitest
