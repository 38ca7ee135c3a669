// The identity operations: list, add, remove and choose the saved
// identities, and tell which one is active.
#include <grpcpp/server_context.h>

#include "agent/daemon/calls.h"
#include "agent/daemon/server.h"
#include "platform/grpcstatus/grpcstatus.h"
#include "platform/logging/logging.h"

namespace vl::daemon {

namespace {

// Each identity operation comes in two parts: a Do method that returns a Result, and a gRPC
// callback method that hands that Result to AnswerNow without logic of its own. The Do methods
// hold mutex_ while they work with the store in d_.settings, so changes and listings do not
// overlap. Checks on the request come before the store is asked, and store failures are logged,
// then wrapped with context. Only choosing an identity assigns config_; adding and removing leave
// it alone.
Error profilesOff() {
  return Error::Rpc({RpcCode::Unavailable, "identity changes are turned off on this device (--disable-profiles)", {}});
}
Error invalid(std::string text) { return Error::Rpc({RpcCode::InvalidArgument, std::move(text), {}}); }

}  // namespace

// Switches when the request asks for it, then loads the active identity's settings again in either
// case. config_ is assigned as the last step, so a failed lookup or load returns before this
// method touches it.
Result<void> Server::DoUseIdentity(const pb::UseIdentityRequest& req) {
  // An absent field becomes nullopt, not an empty string, so a request with neither field asks for
  // no switch and only reloads.
  const std::optional<std::string> name = req.has_identity_name() ? std::optional(req.identity_name()) : std::nullopt;
  const std::optional<std::string> user = req.has_os_user() ? std::optional(req.os_user()) : std::nullopt;
  if (auto r = RefuseBadRequestedIdentity(name, user); !r) return r;
  // Read before the lock is taken, so a call made during a sign-out is refused without waiting for
  // mutex_.
  if (signingOut_.load())
    return Fail(Error::Rpc({RpcCode::Unavailable, "a sign-out is in progress, try again in a moment", {}}));
  std::lock_guard lk(mutex_);

  // profilesDisabled is not checked in this method: a refused switch comes back as an error from
  // here, while a request that needs no switch goes on to the reload.
  auto active = switchIdentityIfAsked(name, user);
  if (!active) return Fail(active.error());
  auto path = d_.settings->EffectiveConfigPath(*active);
  if (!path) {
    logging::Error("could not resolve the active profile config path: {}", path.error());
    return Fail(Wrap("could not find the file of the active identity", path.error()));
  }
  auto cfg = d_.settings->GetConfig(*path);
  if (!cfg) {
    logging::Error("could not load the default profile config: {}", cfg.error());
    return Fail(Wrap("could not load the default identity settings", cfg.error()));
  }
  config_ = std::move(*cfg);
  return {};
}

Result<void> Server::DoAddIdentity(const pb::AddIdentityRequest& req) {
  std::lock_guard lk(mutex_);
  // Comes before the argument checks, so even an empty request is answered with Unavailable while
  // changes are turned off.
  if (d_.profilesDisabled) return Fail(profilesOff());
  if (req.identity_name().empty() || req.os_user().empty()) return Fail(invalid("give both an identity name and a user"));
  if (auto r = RefuseBadIdentity(req.identity_name(), req.os_user()); !r) return r;
  if (auto r = d_.settings->AddProfile(req.identity_name(), req.os_user()); !r) {
    logging::Error("could not add the profile: {}", r.error());
    return Fail(Wrap("could not create the identity", r.error()));
  }
  return {};
}

Result<void> Server::DoRemoveIdentity(const pb::RemoveIdentityRequest& req) {
  std::lock_guard lk(mutex_);
  if (d_.profilesDisabled) return Fail(profilesOff());
  // Unlike adding, only the name is required here; the user goes on to RefuseBadIdentity as it was
  // sent.
  if (req.identity_name().empty()) return Fail(invalid("give the name of the identity"));
  if (auto r = RefuseBadIdentity(req.identity_name(), req.os_user()); !r) return r;
  // The store decides whether the identity can go: an unknown one, or the one in use, comes back
  // as an error and is wrapped below.
  if (auto r = d_.settings->RemoveProfile(req.identity_name(), req.os_user()); !r) {
    logging::Error("could not delete the profile: {}", r.error());
    return Fail(Wrap("could not delete the identity", r.error()));
  }
  return {};
}

Result<pb::ListIdentitiesResponse> Server::DoListIdentities(const pb::ListIdentitiesRequest& req) {
  std::lock_guard lk(mutex_);
  if (req.os_user().empty()) return Fail(invalid("give the user the identity belongs to"));
  if (auto r = profiles::CheckOSUser(req.os_user()); !r) {
    logging::Warn("refused user {}: {}", QuoteCut80(req.os_user()), r.error());
    // The check's own message is passed on under InvalidArgument, so the caller learns what was
    // wrong with the user name.
    return Fail(invalid(r.error().Message()));
  }
  auto list = d_.settings->ListProfiles(req.os_user());
  if (!list) {
    logging::Error("could not read the profile list: {}", list.error());
    return Fail(Wrap("could not list identities", list.error()));
  }
  pb::ListIdentitiesResponse resp;
  for (const auto& p : *list) {
    auto* id = resp.add_identities();
    id->set_name(p.Name);
    id->set_is_current(p.IsActive);
  }
  return resp;
}

Result<pb::CurrentIdentityResponse> Server::DoCurrentIdentity() {
  std::lock_guard lk(mutex_);
  auto active = activeIdentity();
  if (!active) return Fail(active.error());
  pb::CurrentIdentityResponse resp;
  resp.set_identity_name(active->Name);
  // The default identity belongs to no user, so this field is empty for it.
  resp.set_os_user(active->Username);
  return resp;
}

grpc::ServerUnaryReactor* Server::UseIdentity(grpc::CallbackServerContext* sc, const pb::UseIdentityRequest* req, pb::UseIdentityResponse*) {
  return AnswerNow(sc, DoUseIdentity(*req));
}

grpc::ServerUnaryReactor* Server::AddIdentity(grpc::CallbackServerContext* sc, const pb::AddIdentityRequest* req, pb::AddIdentityResponse*) {
  return AnswerNow(sc, DoAddIdentity(*req));
}

grpc::ServerUnaryReactor* Server::RemoveIdentity(grpc::CallbackServerContext* sc, const pb::RemoveIdentityRequest* req, pb::RemoveIdentityResponse*) {
  return AnswerNow(sc, DoRemoveIdentity(*req));
}

// The Result carries a message here, so resp is handed over with it.
grpc::ServerUnaryReactor* Server::ListIdentities(grpc::CallbackServerContext* sc, const pb::ListIdentitiesRequest* req,
                                                pb::ListIdentitiesResponse* resp) {
  return AnswerNow(sc, DoListIdentities(*req), resp);
}

grpc::ServerUnaryReactor* Server::CurrentIdentity(grpc::CallbackServerContext* sc, const pb::CurrentIdentityRequest*,
                                                 pb::CurrentIdentityResponse* resp) {
  return AnswerNow(sc, DoCurrentIdentity(), resp);
}

}  // namespace vl::daemon
