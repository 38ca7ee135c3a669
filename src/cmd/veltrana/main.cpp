// The veltrana executable: the command line and, with `agent serve`, the
// background service.
#include "agent/cli/cli.h"
#include "agent/daemon/host/host.h"

int main(int argc, char** argv) {
  vl::cli::Deps deps;
  deps.serve = [](const vl::Context& ctx, vl::CancelFunc cancel, const vl::cli::ServeRequest& req) {
    vl::daemon::host::Options opts;
    opts.daemonAddr = req.daemonAddr;
    opts.logFile = req.logFile;
    opts.profilesDisabled = req.disableProfiles;
    return vl::daemon::host::Serve(ctx, std::move(cancel), std::move(opts));
  };
  return vl::cli::Execute(argc, argv, deps);
}
