// The diagnostics operations: the support archive, the log level of the
// running service and the retention of the last network map.
#include <grpcpp/server_context.h>

#include "agent/daemon/calls.h"
#include "agent/daemon/server.h"
#include "agent/diagnose/diagnose.h"
#include "platform/grpcstatus/grpcstatus.h"
#include "platform/logging/logging.h"

namespace vl::daemon {

// Collects the inputs from the agent's settings, the connected client, the request and the
// server's dependencies, then has the generator write the archive and returns its path. A missing
// network map is only logged; a running build or a failed generator makes the call fail.
Result<pb::CollectDiagnosticsResponse> Server::DoCollectDiagnostics(const pb::CollectDiagnosticsRequest& req) {
  // The build waits for the profiles and writes files: it holds no server
  // lock, so Start and Stop never wait behind it. One build at a time; a
  // second caller is turned away rather than queued.
  if (collectingDiagnostics_.exchange(true))
    return Fail(Error::Rpc(
        {RpcCode::Unavailable, "a diagnostics archive is already being made, try again when it is done", {}}));
  // Clears the flag on each way out from here, a failed build included. It is declared after the
  // exchange has succeeded, so a caller turned away above cannot clear the flag of the build still
  // running.
  struct ClearFlag {
    std::atomic<bool>& f;
    ~ClearFlag() { f.store(false); }
  } clearFlag{collectingDiagnostics_};
  diagnose::BundleInputs in;
  {
    // The settings are copied in a short scope of their own, so mutex_ is free again before the
    // map is fetched and the archive written.
    std::lock_guard lk(mutex_);
    in.Config = config_;
  }
  auto client = loadClient();
  // No client, or a client without a map, leaves in.NetworkMap unset and the build goes on without
  // it.
  if (!client) {
    logging::Warn("could not read the last network map: {}", Error("the agent is not connected yet"));
  } else if (auto map = client->GetLatestNetworkMap(); !map) {
    logging::Warn("could not read the last network map: {}", map.error());
  } else {
    in.NetworkMap = std::move(*map);
  }
  in.Status = d_.statusRecorder;
  in.LogFile = d_.logFile;
  in.Anonymize = req.redact();
  in.ClientStatus = req.status_text();
  in.IncludeSystemInfo = req.include_host_network();
  in.LogFileCount = req.rotated_logs();
  in.StatePath = d_.settings ? d_.settings->GetStatePath() : std::string();
  in.Routes = diagnose::SystemRoutes();
  // The hook comes after the other inputs are filled in, so it can override each of them. The
  // tests use it to shorten the profile wait and redirect the output.
  if (d_.diagnostics) d_.diagnostics(in);
  auto path = diagnose::BundleGenerator(std::move(in)).Generate();
  if (!path) return Fail(Wrap("generate debug bundle", path.error()));
  pb::CollectDiagnosticsResponse resp;
  resp.set_archive_path(*path);
  return resp;
}

pb::GetVerbosityResponse Server::DoGetVerbosity() {
  std::lock_guard lk(mutex_);
  pb::GetVerbosityResponse resp;
  // The level goes to its name and from there to the number of the wire enum: at Info the answer
  // is 5.
  resp.set_verbosity(static_cast<pb::Verbosity>(ParseLogLevel(logging::LevelName(logging::GetLevel()))));
  return resp;
}

// The steps run from the process outwards: the agent's own log level changes first, then the
// firewall layer's. A failure after SetLevel is reported, yet the new level stays in force.
Result<void> Server::DoSetVerbosity(const pb::SetVerbosityRequest& req) {
  std::lock_guard lk(mutex_);
  // A number without a name, such as 0 or 9, becomes an empty string here; parsing refuses it
  // before any level has changed.
  auto level = logging::ParseLevel(VerbosityName(req.verbosity()));
  if (!level) return Fail(Wrap("invalid log level", level.error()));
  logging::SetLevel(*level);
  auto client = loadClient();
  if (!client) return Fail("the agent is not connected yet");
  auto engine = client->GetEngine();
  if (!engine) return Fail("engine not initialized");
  auto filter = engine->GetFirewallManager();
  if (!filter) return Fail("the agent has no firewall layer running");
  filter->SetLogLevel(*level);
  logging::Info("log level is now {}", *level == logging::Level::Warn ? "warning" : logging::LevelName(*level));
  return {};
}

void Server::DoSetKeepMap(const pb::SetKeepMapRequest& req) {
  std::lock_guard lk(mutex_);
  persistNetworkMap_ = req.keep();
  // The choice is stored even with no client, so the call succeeds whether or not the agent is
  // connected.
  if (auto client = loadClient()) client->SetNetworkMapPersistence(req.keep());
}

// The archive waits for the profiles and writes files: on the blocking pool.
grpc::ServerUnaryReactor* Server::CollectDiagnostics(grpc::CallbackServerContext* sc, const pb::CollectDiagnosticsRequest* req,
                                                    pb::CollectDiagnosticsResponse* resp) {
  // The job captures the raw request and response pointers; gRPC keeps both alive until the call
  // is finished.
  return offloadCall(sc, [this, req, resp](const Context&) {
    auto r = DoCollectDiagnostics(*req);
    if (!r) return grpcstatus::ToGrpc(r.error());
    *resp = std::move(*r);
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* Server::GetVerbosity(grpc::CallbackServerContext* sc, const pb::GetVerbosityRequest*, pb::GetVerbosityResponse* resp) {
  *resp = DoGetVerbosity();
  return AnswerNow(sc, grpc::Status::OK);
}

grpc::ServerUnaryReactor* Server::SetVerbosity(grpc::CallbackServerContext* sc, const pb::SetVerbosityRequest* req, pb::SetVerbosityResponse*) {
  return AnswerNow(sc, DoSetVerbosity(*req));
}

grpc::ServerUnaryReactor* Server::SetKeepMap(grpc::CallbackServerContext* sc, const pb::SetKeepMapRequest* req, pb::SetKeepMapResponse*) {
  DoSetKeepMap(*req);
  return AnswerNow(sc, grpc::Status::OK);
}

}  // namespace vl::daemon
