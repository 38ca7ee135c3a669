// The veltrana executable: the command line and, with `agent serve`, the
// background service.
#include "agent/cli/cli.h"
#include "platform/core/backoff.h"
#include "platform/logging/logging.h"

namespace {

// Until the connection engine serves the agent, a run of the connect loop
// says so and ends for good; the agent stays up and answers its API.
class NoEngineClient final : public vl::daemon::ConnectClient {
 public:
  vl::Result<void> Run(std::shared_ptr<vl::daemon::StartSignals>) override {
    vl::logging::Warn("the connection engine is not part of this build; the device stays disconnected");
    return vl::Fail(vl::Permanent(vl::Error("the connection engine is not part of this build")));
  }
  vl::Result<void> Stop() override { return {}; }
  void SetNetworkMapPersistence(bool) override {}
  void SendFlowRecordsOnStop(vl::WallTime) override {}
  std::shared_ptr<vl::daemon::Engine> GetEngine() override { return nullptr; }
};

}  // namespace

int main(int argc, char** argv) {
  vl::cli::Deps deps;
  deps.newConnectClient = [](const vl::Context&, const vl::daemon::Config&, vl::peerstatus::Status&) {
    return std::make_shared<NoEngineClient>();
  };
  return vl::cli::Execute(argc, argv, deps);
}
