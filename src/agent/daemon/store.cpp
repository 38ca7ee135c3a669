// The saved-state operations: list, undo or forget the host changes recorded
// in the crash-recovery file. Each call works on a store of its own over the
// file in force, never on a running engine's.
#include <grpcpp/server_context.h>

#include "agent/cleanupstate/cleanupstate.h"
#include "agent/daemon/calls.h"
#include "agent/daemon/server.h"
#include "platform/grpcstatus/grpcstatus.h"

namespace vl::daemon {


namespace {

Error internal(std::string message) { return Error::Rpc({RpcCode::Internal, std::move(message), {}}); }

}  // namespace

// Without a client the status stays "Idle" and the operation may go on. With one, only "Connected"
// and "Connecting" refuse, so a client left in some other state does not block the clean-up. The
// action is spliced into the message: "clearing" gives "stop the connection before clearing saved
// state".
Result<void> Server::refuseWhileConnected(std::string_view action) {
  std::string status = "Idle";
  if (loadClient()) {
    // A stored error means an attempt is being torn down and made again.
    auto st = state().Status();
    status = st ? *st : "Connecting";
  }
  if (status != "Connected" && status != "Connecting") return {};
  return Fail(Error::Rpc({RpcCode::FailedPrecondition,
                          fmt::format("stop the connection before {} saved state: run 'veltrana stop'", action),
                          {}}));
}

// Needs no connection check, unlike the other two operations, because it only reads the names.
Result<pb::ListStoreResponse> Server::DoListStore() {
  cleanupstate::Manager mgr(d_.settings->GetStatePath());
  auto names = mgr.GetSavedStateNames();
  if (!names) return Fail(internal(fmt::format("could not list the saved states: {}", names.error())));
  pb::ListStoreResponse resp;
  for (const std::string& n : *names) resp.add_entries()->set_name(n);
  return resp;
}

// Clears either all entries or the one named. Both ways undo the recorded change on the host,
// whereas DoDropStore only forgets it.
Result<pb::ResetStoreResponse> Server::DoResetStore(const Context& ctx, const pb::ResetStoreRequest& req) {
  if (auto r = refuseWhileConnected("clearing"); !r) return Fail(r.error());
  const std::string path = d_.settings->GetStatePath();
  pb::ResetStoreResponse resp;
  if (req.all_entries()) {
    // Is given the path and the registration function in place of a manager, so the manager below
    // is made for the single-entry case only.
    ResetResult done = ResetAllStates(ctx, path, d_.registerStates);
    // An error takes precedence over the count, so a partly finished reset is reported as a
    // failure without saying how many entries were done.
    if (done.err) return Fail(internal(fmt::format("could not reset the saved states: {}", *done.err)));
    resp.set_reset_count(done.value);
    return resp;
  }
  cleanupstate::Manager mgr(path);
  // Has to come before the clean-up, as the manager starts without the registered state types. The
  // function may be empty, and calling it then would throw.
  if (d_.registerStates) d_.registerStates(mgr);
  if (auto r = mgr.CleanupStateByName(req.entry_name()); !r)
    return Fail(internal(fmt::format("could not reset state {}: {}", req.entry_name(), r.error())));
  // The change is already undone on the host by now. If the save fails, the caller gets an error
  // although the clean-up itself took place.
  if (auto r = mgr.PersistState(ctx); !r)
    return Fail(internal(fmt::format("could not save the state files: {}", r.error())));
  resp.set_reset_count(1);
  return resp;
}

Result<pb::DropStoreResponse> Server::DoDropStore(const Context& ctx, const pb::DropStoreRequest& req) {
  if (auto r = refuseWhileConnected("dropping"); !r) return Fail(r.error());
  cleanupstate::Manager mgr(d_.settings->GetStatePath());
  // The answer for a single named entry; dropping all entries replaces it with the number the
  // manager reports.
  int count = 1;
  if (req.all_entries()) {
    auto n = mgr.DeleteAllStates();
    if (!n) return Fail(internal(fmt::format("could not drop the state: {}", n.error())));
    count = *n;
  } else if (auto r = mgr.DeleteStateByName(req.entry_name()); !r) {
    return Fail(internal(fmt::format("could not drop the state: {}", r.error())));
  }
  // Shared by both branches: the deletions above are made on this call's manager and are saved to
  // the file here.
  if (auto r = mgr.PersistState(ctx); !r)
    return Fail(internal(fmt::format("could not save the state files: {}", r.error())));
  pb::DropStoreResponse resp;
  resp.set_dropped_count(count);
  return resp;
}

// Only a read, so it is answered at once and does not go through the blocking pool.
grpc::ServerUnaryReactor* Server::ListStore(grpc::CallbackServerContext* sc, const pb::ListStoreRequest*, pb::ListStoreResponse* resp) {
  return AnswerNow(sc, DoListStore(), resp);
}

// The clean-ups and the state file's writes run on the blocking pool.
grpc::ServerUnaryReactor* Server::ResetStore(grpc::CallbackServerContext* sc, const pb::ResetStoreRequest* req, pb::ResetStoreResponse* resp) {
  // Capturing the plain req and resp pointers works because gRPC keeps both messages alive until
  // the call is finished. resp is filled only on success.
  return offloadCall(sc, [this, req, resp](const Context& ctx) {
    auto r = DoResetStore(ctx, *req);
    if (!r) return grpcstatus::ToGrpc(r.error());
    *resp = std::move(*r);
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* Server::DropStore(grpc::CallbackServerContext* sc, const pb::DropStoreRequest* req, pb::DropStoreResponse* resp) {
  // As in ResetStore, the pointers stay valid until the returned status finishes the call.
  return offloadCall(sc, [this, req, resp](const Context& ctx) {
    auto r = DoDropStore(ctx, *req);
    if (!r) return grpcstatus::ToGrpc(r.error());
    *resp = std::move(*r);
    return grpc::Status::OK;
  });
}

}  // namespace vl::daemon
