// The tenant operations: SelectTenant logs the device in to a tenant with
// the cached sign-in; SwitchTenant changes the active-tenant record (or
// clears it); ListTenants and CurrentTenant read the records. None of them
// stops or starts the connection.
#include <grpcpp/server_context.h>

#include "agent/daemon/calls.h"
#include "agent/daemon/server.h"
#include "platform/core/metadata.h"
#include "platform/grpcstatus/grpcstatus.h"
#include "platform/logging/logging.h"

namespace vl::daemon {

using namespace std::chrono_literals;


namespace {

// Shared by select and switch, which both refuse while signingOut_ is set. Unavailable marks the
// refusal as temporary.
Error signingOutError() {
  return Error::Rpc({RpcCode::Unavailable, "a sign-out is in progress, try again in a moment", {}});
}

}  // namespace

// Returns the path of the tenant's file and makes the file if there is none. mutex_ is held only
// to copy the URL and to set the mark, not during the file work.
Result<std::string> Server::ensureTenantConfig(const std::string& tenantID, const std::string& displayName) {
  auto path = d_.settings->TenantConfigPath(tenantID);
  if (!path) return Fail(Wrap("resolve tenant config path", path.error()));
  // A tenant that already has a file keeps it as it is; displayName is used only for a new one.
  if (d_.settings->TenantConfigExists(tenantID)) return path;
  std::optional<profiles::URL> url;
  {
    std::lock_guard lk(mutex_);
    // A new tenant starts with the control server of the config in use. With no config loaded, url
    // stays empty.
    if (config_ && config_->ManagementURL) url = config_->ManagementURL;
  }
  auto made = d_.settings->CreateTenantConfig(*path, url, tenantID, displayName);
  if (!made) return Fail(made.error());
  std::lock_guard lk(mutex_);
  // Remembers that this tenant's file was made just now, so clearActiveTenant can remove it again.
  // There is room for one tenant: making a file for a second one replaces the first mark.
  unconfirmedTenant_ = tenantID;
  return path;
}

// Blocks its thread until the async form answers, which is why the lambda may capture the
// arguments by reference.
Result<void> Server::DoSelectTenant(const pb::SelectTenantRequest& req, const Metadata& md, const Context& callCtx) {
  return AwaitCompletion<Result<void>>([&](Done done) { SelectTenantAsync(req, md, callCtx, std::move(done)); });
}

// The order matters: the tenant ID and the cached sign-in are checked before anything is written,
// then come the file, the active record, config_ and last the login. A failed login does not put
// the previous active tenant back; the new record stays until it is changed or cleared.
void Server::SelectTenantAsync(const pb::SelectTenantRequest& req, const Metadata& md, const Context& callCtx,
                               Done done) {
  if (signingOut_.load()) return done(Fail(signingOutError()));
  Context parent = lifeCtx_;
  // Sends the caller's metadata along with the login's own requests.
  if (!md.empty()) parent = WithOutgoingMetadata(parent, RpcMetadata(md.begin(), md.end()));
  auto [ctx, cancel] = Context::WithCancel(parent);
  // The login's context ends with the call, with the service and when the
  // operation ends.
  struct Op {
    CancelFunc cancel;
    DoneRegistration callEnded;
    Done done;
    // To be called once per operation, since it empties done. The registration is released and the
    // context cancelled first, because done can finish the call that both belong to.
    void answer(Result<void> r) {
      callEnded.Release();
      cancel();
      auto d = std::exchange(done, nullptr);
      d(std::move(r));
    }
  };
  auto op = std::make_shared<Op>();
  op->cancel = cancel;
  op->done = std::move(done);
  // Captures only the cancel function. Capturing op would make a cycle, as op owns this
  // registration, and it would then not be freed unless answer ran.
  op->callEnded = callCtx.OnDone([c = cancel] { c(); });
  if (req.tenant_id().empty()) return op->answer(Fail(Error::Rpc({RpcCode::InvalidArgument, "accountId is required", {}})));
  // An empty first token means there is no cached sign-in. The ID token is passed on without a
  // check.
  auto [token, idToken] = CachedSSOTokens();
  if (token.empty())
    return op->answer(Fail(Error::Rpc({RpcCode::FailedPrecondition, "session expired; run tenant switch again", {}})));
  auto path = ensureTenantConfig(req.tenant_id(), req.display_name());
  if (!path) return op->answer(Fail(path.error()));
  if (auto r = d_.settings->SetActiveTenant(req.tenant_id()); !r)
    return op->answer(Fail(Wrap("set active tenant", r.error())));
  auto cfg = d_.settings->GetConfig(*path);
  if (!cfg) return op->answer(Fail(Wrap("load tenant config", cfg.error())));
  {
    std::lock_guard lk(mutex_);
    // Replaces the config in memory with the tenant's before the login. The account ID is set on
    // this copy only; the file is not written again.
    config_ = *cfg;
    config_->SelectedAccountID = req.tenant_id();
  }
  // Holding op keeps the context's cancel function and the answer callback alive until the login
  // reports back.
  LoginAttempt(ctx, "", token, idToken, [this, op](LoginOutcome got) {
    if (got.err) {
      state().SetRefused(got.status, std::nullopt);
      return op->answer(Fail(*got.err));
    }
    // A login does not connect, so success leaves the state at "Idle" and not at "Connected".
    state().SetRefused("Idle", std::nullopt);
    sendFlowRecordsOfLeftOrganization();
    op->answer({});
  });
}

// The active ID is read first because it is gone from the record after the clearing, yet still
// needed to name the file to remove.
Result<void> Server::clearActiveTenant() {
  const std::string active = d_.settings->GetActiveTenant();
  bool unconfirmed = false;
  {
    std::lock_guard lk(mutex_);
    // The test for an empty ID is needed because "no tenant" would otherwise match an empty mark.
    // The mark is taken under the lock, so of two calls at once only one goes on to remove the
    // file.
    if (!active.empty() && active == unconfirmedTenant_) {
      unconfirmedTenant_.clear();
      unconfirmed = true;
    }
  }
  if (auto r = d_.settings->SetActiveTenant(""); !r) return Fail(Wrap("clear active tenant", r.error()));
  // Removed only after the record is cleared, so the record does not point at a deleted file. A
  // failed removal is just logged, because the clearing the caller asked for has worked.
  if (unconfirmed) {
    if (auto r = d_.settings->RemoveTenantConfig(active); !r)
      logging::Warn("could not remove the config of tenant {} after the failed switch: {}", active, r.error());
  }
  return {};
}

Result<void> Server::DoSwitchTenant(const pb::SwitchTenantRequest& req) {
  return AwaitCompletion<Result<void>>([&](Done done) { SwitchTenantAsync(req, std::move(done)); });
}

// Has three ways to succeed: clearing the record, switching to a tenant that needs no login here,
// and switching to a new tenant with a silent login. The record is changed before that login, so
// the switch holds whatever the login brings.
void Server::SwitchTenantAsync(const pb::SwitchTenantRequest& req, Done done) {
  if (signingOut_.load()) return done(Fail(signingOutError()));
  if (req.clear_active_tenant()) {
    // A request that both names a tenant and clears is refused, so that neither half is silently
    // ignored.
    if (!req.tenant_id().empty())
      return done(Fail(Error::Rpc(
          {RpcCode::InvalidArgument, "a tenant cannot be named when clearing the active tenant", {}})));
    return done(clearActiveTenant());
  }
  if (req.tenant_id().empty()) return done(Fail(Error::Rpc({RpcCode::InvalidArgument, "accountId is required", {}})));
  // Has to be read before ensureTenantConfig, which creates the file; afterwards the answer would
  // be true for a new tenant as well.
  const bool existed = d_.settings->TenantConfigExists(req.tenant_id());
  auto path = ensureTenantConfig(req.tenant_id(), req.display_name());
  if (!path) return done(Fail(path.error()));
  if (auto r = d_.settings->SetActiveTenant(req.tenant_id()); !r) return done(Fail(Wrap("set active tenant", r.error())));
  // The common end of each successful switch to a tenant. It runs once, either directly or from
  // the login's callback, and done is called last.
  auto finish = [this, done = std::move(done)] {
    sendFlowRecordsOfLeftOrganization();
    done({});
  };
  auto [token, idToken] = CachedSSOTokens();
  // A tenant that had a file is not signed in again, and without a cached token there is nothing
  // to sign in with.
  if (existed || token.empty()) return finish();
  auto cfg = d_.settings->GetConfig(*path);
  // The active record is already changed, so an unreadable config only skips the silent login and
  // does not fail the switch.
  if (!cfg) return finish();
  {
    std::lock_guard lk(mutex_);
    config_ = *cfg;
    config_->SelectedAccountID = req.tenant_id();
  }
  // A silent sign-in to the new tenant; its failure leaves the login to
  // the user. It outlives the call, not the service.
  LoginAttempt(lifeCtx_, "", token, idToken, [tenant = req.tenant_id(), finish](LoginOutcome got) {
    // Logged and not returned: the caller asked for a switch, and that has been made.
    if (got.err) logging::Warn("silent enroll into tenant {} failed (will prompt login): {}", tenant, *got.err);
    finish();
  });
}

// The saved list of known tenants is preferred, and the files on the device are listed only when
// it is empty. A failed listing is therefore an error only in that second case.
Result<pb::ListTenantsResponse> Server::DoListTenants() {
  std::vector<profiles::LocalTenant> known = d_.settings->GetKnownTenants();
  if (known.empty()) {
    auto local = d_.settings->ListLocalTenants();
    if (!local) return Fail(Wrap("list local tenants", local.error()));
    known = std::move(*local);
  }
  pb::ListTenantsResponse resp;
  resp.set_active_tenant_id(d_.settings->GetActiveTenant());
  for (const auto& t : known) {
    pb::Tenant* p = resp.add_tenants();
    p->set_tenant_id(t.AccountID);
    p->set_display_name(t.Name);
    // Enrolled means here that the tenant has a settings file on this device. A known tenant
    // without one is still listed, as not enrolled.
    p->set_enrolled(d_.settings->TenantConfigExists(t.AccountID));
  }
  std::optional<AwaitingApprovalRecord> awaiting;
  {
    std::lock_guard lk(mutex_);
    // The record is looked up by the device's private key, so it needs a loaded config, read under
    // the lock. The result is kept outside the block so the response can be marked without holding
    // it.
    if (config_ && d_.awaitingApproval) awaiting = d_.awaitingApproval(config_->PrivateKey);
  }
  MarkAwaitingTenant(resp, awaiting);
  return resp;
}

// Marks the tenant in place if it is listed and otherwise adds it. With tenants A and B, a record
// for B marks B, while a record for C adds C as a third entry. No record, or one without an ID,
// changes nothing.
void MarkAwaitingTenant(pb::ListTenantsResponse& resp, const std::optional<AwaitingApprovalRecord>& rec) {
  if (!rec || rec->OrganizationID.empty()) return;
  for (auto& t : *resp.mutable_tenants()) {
    if (t.tenant_id() == rec->OrganizationID) {
      t.set_awaiting_approval(true);
      // Returning here is what keeps a listed tenant from being added a second time below.
      return;
    }
  }
  pb::Tenant* t = resp.add_tenants();
  t->set_tenant_id(rec->OrganizationID);
  t->set_display_name(rec->OrganizationName);
  // Set directly for the added entry, without looking for a settings file as DoListTenants does.
  t->set_enrolled(true);
  t->set_awaiting_approval(true);
}

// The name is extra: if the listing fails or does not hold the active tenant, the ID is returned
// with an empty name and no error. With no active tenant both are empty.
Result<pb::CurrentTenantResponse> Server::DoCurrentTenant() {
  pb::CurrentTenantResponse resp;
  resp.set_tenant_id(d_.settings->GetActiveTenant());
  if (!resp.tenant_id().empty()) {
    if (auto local = d_.settings->ListLocalTenants()) {
      for (const auto& t : *local) {
        if (t.AccountID == resp.tenant_id()) {
          resp.set_display_name(t.Name);
          break;
        }
      }
    }
  }
  return resp;
}

// Does nothing without a client. The deadline is a point in wall time five seconds after the
// switch, so it does not move if the client is stopped later.
void Server::sendFlowRecordsOfLeftOrganization() {
  std::shared_ptr<ConnectClient> client = loadClient();
  if (client) client->SendFlowRecordsOnStop(clock_.WallNow() + 5s);
}

// The settings steps run on the blocking pool; the login with the chosen
// tenant waits on the control server, which holds no thread.
grpc::ServerUnaryReactor* Server::SelectTenant(grpc::CallbackServerContext* sc, const pb::SelectTenantRequest* req, pb::SelectTenantResponse*) {
  auto* call = new PendingCall(*sc);
  // The metadata is copied while the handler runs, as the work may start after it has returned. If
  // the pool is full the lambda never runs, so the answer below is the only one the call gets.
  if (!offload([this, call, req, md = callMetadata(*sc)] {
        SelectTenantAsync(*req, md, call->ctx(), [call](Result<void> r) { call->Answer(r); });
      }))
    call->Answer(grpcstatus::ToGrpc(Error::Rpc({RpcCode::Unavailable, ErrPoolFull.Message(), {}})));
  return call;
}

// The same for a switch, whose silent sign-in to a new tenant waits on the
// control server.
grpc::ServerUnaryReactor* Server::SwitchTenant(grpc::CallbackServerContext* sc, const pb::SwitchTenantRequest* req, pb::SwitchTenantResponse*) {
  auto* call = new PendingCall(*sc);
  // Neither metadata nor the call's context is passed on: the silent sign-in runs under lifeCtx_,
  // so a client that hangs up does not stop it.
  if (!offload([this, call, req] { SwitchTenantAsync(*req, [call](Result<void> r) { call->Answer(r); }); }))
    call->Answer(grpcstatus::ToGrpc(Error::Rpc({RpcCode::Unavailable, ErrPoolFull.Message(), {}})));
  return call;
}

// Only reads records, so it is answered directly and not through the pool.
grpc::ServerUnaryReactor* Server::ListTenants(grpc::CallbackServerContext* sc, const pb::ListTenantsRequest*, pb::ListTenantsResponse* resp) {
  return AnswerNow(sc, DoListTenants(), resp);
}

grpc::ServerUnaryReactor* Server::CurrentTenant(grpc::CallbackServerContext* sc, const pb::CurrentTenantRequest*, pb::CurrentTenantResponse* resp) {
  return AnswerNow(sc, DoCurrentTenant(), resp);
}

}  // namespace vl::daemon
