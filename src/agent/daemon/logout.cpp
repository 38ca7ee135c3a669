// The sign-out operation: for every sign-in of one identity the control
// server is asked to delete the device, then the sign-in is wiped from the
// state folder. A dry run only asks whether each server would; the real run
// repeats that check and changes something only when no sign-in is refused,
// unreachable or unsupported (with `force` the last two are signed out on
// this device only; a refusal always stops it).
#include <grpcpp/server_context.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "agent/controllink/controllink.h"
#include "agent/daemon/calls.h"
#include "agent/daemon/server.h"
#include "api/refusal/refusal.h"
#include "control.pb.h"
#include "platform/core/text.h"
#include "platform/grpcstatus/grpcstatus.h"
#include "platform/logging/logging.h"

namespace vl::daemon {


namespace {

using DeregisterAnswer = ::veltrana::control::v1::DeregisterResponse;
constexpr std::string_view kLogoutCommand = "veltrana logout";

Error invalidArgument(std::string text) { return Error::Rpc({RpcCode::InvalidArgument, std::move(text), {}}); }
Error aborted(std::string text) { return Error::Rpc({RpcCode::Aborted, std::move(text), {}}); }

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The account's name, with the first backslash (a domain in front) removed,
// names a folder of its own.
bool folderSafeUserName(std::string_view name) {
  std::string plain(name);
  if (auto at = plain.find('\\'); at != std::string::npos) plain.erase(at, 1);
  return profiles::ValidProfileName(plain);
}

bool callerOwns(const Identity& caller, const UserAccount& account) {
  // Accounts here have no security identifier: the user id decides.
  if (caller.IsWindows()) return false;
  return caller.UID == account.uid;
}

std::string phrase(const std::map<std::string, std::string>& md, const char* key, std::string_view kind) {
  auto it = md.find(key);
  if (it == md.end() || it->second.empty()) return fmt::format("a {}", kind);
  return fmt::format("the {} \"{}\"", kind, it->second);
}

std::string linkedToNetworkDetail(const std::map<std::string, std::string>& md) {
  const std::string network = phrase(md, "network_name", "network");
  const std::string group = phrase(md, "group_name", "group");
  const std::string route = phrase(md, "route_name", "network route");
  auto kind = md.find("link_kind");
  const std::string k = kind == md.end() ? "" : kind->second;
  if (k == "connector") return fmt::format("This device is the connector of {}.", network);
  if (k == "route_group") return fmt::format("This device is in {}, which is the routing group of {}.", group, route);
  if (k == "route_device") return fmt::format("This device is the routing device of {}.", route);
  if (k == "ingress_ports") return "This device serves ingress ports.";
  if (k == "routing_group")
    return fmt::format("This device is in {}, which is the routing group of {}.", group, network);
  return {};
}

bool isRefusalCode(const Error& err) {
  auto st = FindRpcStatus(err);
  return st && (st->code == RpcCode::PermissionDenied || st->code == RpcCode::FailedPrecondition);
}

// Records the failure of a deregistration in `out`; answers whether it
// holds for every sign-in on the same control host.
bool applyDeregisterError(pb::LogoutEnrollment& out, const Error& err, bool force) {
  if (Is(err, controllink::ErrSignOutUnsupported)) {
    out.set_outcome(force ? pb::LOGOUT_OUTCOME_LOCAL_ONLY : pb::LOGOUT_OUTCOME_UNSUPPORTED);
    out.set_message(err.Message());
    return true;
  }
  if (isRefusalCode(err)) {
    out.set_outcome(pb::LOGOUT_OUTCOME_REFUSED);
    out.set_message(FindRpcStatus(err)->message);
    refusal::Refusal r = refusal::FromError(err);
    if (!r.Found) return false;
    out.set_refusal_reason(r.Reason);
    if (auto v = r.Get("organization_id"); !v.empty()) out.set_tenant_id(v);
    if (auto v = r.Get("organization_name"); !v.empty()) out.set_tenant_name(v);
    if (auto v = r.Get("device_name"); !v.empty()) out.set_device_name(v);
    if (r.Reason == "DEVICE_LINKED_TO_NETWORK")
      out.set_refusal_detail(linkedToNetworkDetail(r.Metadata.value_or(std::map<std::string, std::string>{})));
    return false;
  }
  out.set_outcome(force ? pb::LOGOUT_OUTCOME_LOCAL_ONLY : pb::LOGOUT_OUTCOME_UNREACHABLE);
  out.set_message(err.Message());
  return true;
}

void takeNames(pb::LogoutEnrollment& out, const DeregisterAnswer& answer) {
  if (!answer.device_name().empty()) out.set_device_name(answer.device_name());
  if (!answer.organization_id().empty()) out.set_tenant_id(answer.organization_id());
  if (!answer.organization_name().empty()) out.set_tenant_name(answer.organization_name());
}

// What identifies a sign-in between the check and the real run.
std::string enrollmentKey(const profiles::Enrollment& e) {
  if (!e.Config) return e.Path + "\n(unreadable)";
  const std::string url = e.Config->ManagementURL ? e.Config->ManagementURL->String() : "";
  return e.Path + "\n" + e.Config->PrivateKey + "\n" + url;
}

bool sameEnrollments(const std::vector<profiles::Enrollment>& a, const std::vector<profiles::Enrollment>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (enrollmentKey(a[i]) != enrollmentKey(b[i])) return false;
  return true;
}

std::string outcomeName(pb::LogoutOutcome o) { return pb::LogoutOutcome_Name(o); }

}  // namespace

Result<std::optional<UserAccount>> LookupSystemUser(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 && rc != ENOENT && rc != ESRCH) return Fail(Error::FromErrno(rc, "user: lookup username " + name));
  if (found != nullptr) return std::optional<UserAccount>(UserAccount{pw.pw_name, pw.pw_uid});
  // Account names are matched without regard to letter case, as the system
  // that names users case-insensitively does; the scan shares the system's
  // one enumeration, hence the lock.
  static std::mutex scanMu;
  std::lock_guard lk(scanMu);
  ::setpwent();
  std::optional<UserAccount> match;
  while (::getpwent_r(&pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    if (equalFold(pw.pw_name, name)) {
      match = UserAccount{pw.pw_name, pw.pw_uid};
      break;
    }
  }
  ::endpwent();
  return match;
}

struct Server::LogoutTarget {
  std::string name;
  std::string osUser;
  std::string path;
  bool active = false;
  bool privileged = false;
  std::string tenantOwner;
  bool includesTenants() const { return active && privileged; }
};

struct Server::LogoutItem {
  profiles::Enrollment enrollment;
  pb::LogoutEnrollment out;
};

namespace {

bool isActiveTarget(const ActiveProfileState& active, const std::string& name, const std::string& osUser) {
  return active.Name == name && (name == profiles::kDefaultProfile || equalFold(active.Username, osUser));
}

}  // namespace

Result<Server::LogoutTarget> Server::resolveLogoutTarget(const pb::LogoutRequest& req,
                                                         const std::optional<Identity>& caller) {
  auto active = activeIdentity();
  if (!active) return Fail(active.error());
  LogoutTarget t;
  std::string user;
  if (req.has_identity_name() && !req.identity_name().empty()) {
    t.name = req.identity_name();
    user = req.os_user();
  } else {
    t.name = active->Name;
    user = active->Username;
  }
  t.privileged = caller && IsPrivilegedCaller(*caller, d_.self);

  if (t.name == profiles::kDefaultProfile) {
    if (auto r = DenyPrivileged(caller, d_.self, "signing out of the default identity", kLogoutCommand); !r)
      return Fail(r.error());
  } else {
    if (auto r = profiles::CheckIdentityName(t.name); !r) return Fail(invalidArgument(r.error().Message()));
    if (auto r = profiles::CheckOSUser(user); !r) return Fail(invalidArgument(r.error().Message()));
    auto account = d_.lookupUser ? d_.lookupUser(user) : LookupSystemUser(user);
    if (!account) return Fail(account.error());
    if (!*account) return Fail(invalidArgument(fmt::format("this device has no user named {}", Quote(user))));
    if ((*account)->name != user && !equalFold((*account)->name, user))
      return Fail(invalidArgument(fmt::format("write the user name as the system does, {}", Quote((*account)->name))));
    const bool owns = caller && callerOwns(*caller, **account);
    if (owns && folderSafeUserName((*account)->name)) {
      logging::Info("allowing the owner {} to sign out of identity {}", caller->String(), t.name);
    } else {
      const char* action = owns ? "signing out of an identity whose user name shares its folder with other names"
                                : "signing out of the identity of another user";
      if (auto r = DenyPrivileged(caller, d_.self, action, kLogoutCommand); !r) return Fail(r.error());
    }
    t.osUser = (*account)->name;
  }

  t.active = isActiveTarget(*active, t.name, t.osUser);
  auto path = d_.settings->IdentityConfigPath(t.name, t.osUser);
  if (!path) return Fail(Wrap(fmt::format("could not find the file of identity {}", t.name), path.error()));
  t.path = *path;
  if (!t.active) return t;
  auto owner = profiles::CurrentUserName();
  if (!owner) return Fail(Wrap("could not tell whose tenant sign-ins to remove", owner.error()));
  t.tenantOwner = *owner;
  if (auto r = requireDeviceWidePrivilege(t, caller); !r) return Fail(r.error());
  return t;
}

Result<void> Server::requireDeviceWidePrivilege(const LogoutTarget& target, const std::optional<Identity>& caller) {
  if (target.privileged) return {};
  profiles::TenantStoreUse use = d_.settings->TenantStoreInUse(target.tenantOwner);
  if (use.err) logging::Warn("could not read the tenant store, taking it for in use: {}", *use.err);
  if (!use.inUse && !use.err) return {};
  return DenyPrivileged(caller, d_.self, "signing out of organizations that belong to the whole device",
                        kLogoutCommand);
}

Result<std::vector<profiles::Enrollment>> Server::logoutEnrollments(const LogoutTarget& target) {
  auto fail = [](const Error& err) {
    logging::Error("could not list the sign-ins to remove: {}", err);
    return Fail(Wrap("could not read the sign-ins saved on this device", err));
  };
  auto list = d_.settings->IdentityEnrollments(target.path);
  if (!list) return fail(list.error());
  if (target.includesTenants()) {
    auto tenants = d_.settings->TenantEnrollments(target.tenantOwner);
    if (!tenants) return fail(tenants.error());
    list->insert(list->end(), tenants->begin(), tenants->end());
  }
  return list;
}

// Runs the deregistration under `ctx`: the control client's call ends with
// the context, so a slow server costs no more than the context allows.
void Server::deregisterWithin(const Context& ctx, const Config& cfg, bool dryRun,
                              std::function<void(Result<DeregisterAnswer>)> then) {
  afterCall<DeregisterAnswer>(
      "signing out", static_cast<bool>(d_.login.deregister),
      [this, ctx, cfg, dryRun](Executor& owner, CallDone<DeregisterAnswer> done) {
        d_.login.deregister(ctx, cfg, dryRun, owner, std::move(done));
      },
      [ctx, then = std::move(then)](Result<DeregisterAnswer> r) {
        if (auto e = ctx.Err()) return then(Fail(*e));
        then(std::move(r));
      });
}

void Server::checkLogout(const Context& ctx, const std::vector<profiles::Enrollment>& list, bool force,
                         std::function<void(std::vector<LogoutItem>)> then) {
  // The dry runs one after the other; a host that failed is not asked again.
  struct Check {
    Context ctx;
    std::vector<profiles::Enrollment> list;
    bool force;
    std::function<void(std::vector<LogoutItem>)> then;
    std::map<std::string, Error> hostErrors;
    std::vector<LogoutItem> items;
  };
  auto c = std::make_shared<Check>(Check{ctx, list, force, std::move(then), {}, {}});
  auto next = std::make_shared<std::function<void()>>();
  // `next` holds itself only through the calls in flight.
  std::weak_ptr<std::function<void()>> weakNext = next;
  *next = [this, c, weakNext] {
    auto self = weakNext.lock();
    while (c->items.size() < c->list.size()) {
      const profiles::Enrollment& e = c->list[c->items.size()];
      LogoutItem item{e, {}};
      pb::LogoutEnrollment& out = item.out;
      out.set_tenant_id(e.AccountID);
      out.set_tenant_name(e.TenantName);
      if (e.Err || !e.Config) {
        out.set_outcome(pb::LOGOUT_OUTCOME_REFUSED);
        out.set_refusal_reason("SETTINGS_UNREADABLE");
        out.set_message(fmt::format(
            "The settings file {} cannot be used: {}. Repair or remove it, then sign out again.", e.Path,
            e.Err ? e.Err->Message() : "it holds no settings"));
      } else if (e.Config->PrivateKey.empty()) {
        out.set_outcome(pb::LOGOUT_OUTCOME_NOT_REGISTERED);
      } else {
        const std::string host = e.Config->ManagementURL ? e.Config->ManagementURL->Hostname() : "";
        if (auto seen = c->hostErrors.find(host); seen != c->hostErrors.end()) {
          applyDeregisterError(out, seen->second, c->force);
        } else {
          auto pending = std::make_shared<LogoutItem>(std::move(item));
          return deregisterWithin(c->ctx, *e.Config, true, [c, self, pending, host](Result<DeregisterAnswer> answer) {
            pb::LogoutEnrollment& out = pending->out;
            if (answer) {
              takeNames(out, *answer);
              out.set_outcome(answer->exists() ? pb::LOGOUT_OUTCOME_WOULD_REMOVE : pb::LOGOUT_OUTCOME_NOT_REGISTERED);
            } else if (applyDeregisterError(out, answer.error(), c->force)) {
              c->hostErrors.insert_or_assign(host, answer.error());
            }
            c->items.push_back(std::move(*pending));
            (*self)();
          });
        }
      }
      c->items.push_back(std::move(item));
    }
    auto done = std::exchange(c->then, nullptr);
    done(std::move(c->items));
  };
  (*next)();
}

Result<void> Server::verifyLogoutTarget(const LogoutTarget& target, const std::optional<Identity>& caller,
                                        const std::vector<profiles::Enrollment>& checked) {
  auto active = activeIdentity();
  if (!active) return Fail(active.error());
  if (isActiveTarget(*active, target.name, target.osUser) != target.active)
    return Fail(aborted("the active identity changed while the sign-out was being checked, nothing was changed; try again"));
  if (target.active) {
    if (auto r = requireDeviceWidePrivilege(target, caller); !r) return r;
  }
  auto list = logoutEnrollments(target);
  if (!list) return Fail(list.error());
  if (!sameEnrollments(*list, checked))
    return Fail(aborted(
        "the sign-ins on this device changed while the sign-out was being checked, nothing was changed; try again"));
  return {};
}

void Server::stopForLogout(std::function<void(Result<void>)> done) {
  std::shared_ptr<ConnectClient> client;
  {
    std::lock_guard lk(mutex_);
    if (actCancel_) (*actCancel_)();
    if (oauthAuthFlow_.waitCancel) (*oauthAuthFlow_.waitCancel)();
    oauthAuthFlow_ = PendingSignIn{};
    client = loadClient();
  }
  if (!client) return done({});
  client->Stop([done = std::move(done)](Result<void> r) {
    if (!r) {
      logging::Error("shutdown before signing out did not finish cleanly: {}", r.error());
      return done(Fail(Wrap("could not stop the connection before signing out", r.error())));
    }
    done({});
  });
}

struct Server::LogoutRun {
  Context ctx = Context::Background();
  pb::LogoutRequest req;
  std::optional<Identity> caller;
  LogoutTarget target;
  std::vector<LogoutItem> items;
  LogoutDone done;

  pb::LogoutResponse answer() const {
    pb::LogoutResponse resp;
    for (const LogoutItem& item : items) *resp.add_enrollments() = item.out;
    resp.set_identity_name(target.name);
    resp.set_os_user(target.osUser);
    return resp;
  }
};

void Server::signOutEnrollments(const std::shared_ptr<LogoutRun>& run, size_t next,
                                std::function<void(Result<bool>)> then) {
  auto label = [](const LogoutItem& item) {
    if (item.out.tenant_name().empty()) return item.enrollment.Path;
    return fmt::format("{} ({})", item.out.tenant_name(), item.enrollment.Path);
  };
  const bool force = run->req.force();
  // The local end of one item, once the control server is done with it;
  // false when the sign-out stops there.
  auto wipe = [this, label](LogoutItem& item) -> Result<bool> {
    pb::LogoutEnrollment& out = item.out;
    // Settings writes wait only for the wipe, never for a control server:
    // the file must still hold the sign-in that was checked.
    std::lock_guard configLock(guardedConfigMu_);
    auto now = d_.settings->IdentityEnrollments(item.enrollment.Path);
    if (!now || now->size() != 1 || enrollmentKey(now->front()) != enrollmentKey(item.enrollment)) {
      logging::Warn("the sign-in in {} changed while signing out; it is left as it is", item.enrollment.Path);
      return Fail(aborted(fmt::format(
          "the sign-in in {} changed while the sign-out ran and was left as it is; sign out again to finish",
          item.enrollment.Path)));
    }
    if (auto r = d_.settings->Wipe(item.enrollment); !r) {
      logging::Error("could not wipe {}: {}", item.enrollment.Path, r.error());
      std::string text = fmt::format("could not wipe the sign-in in {} from this device: {}", item.enrollment.Path,
                                     r.error().Message());
      if (out.outcome() == pb::LOGOUT_OUTCOME_REMOVED)
        text += "; the control plane has already removed the device, so signing out again finishes the job";
      return Fail(Error::Rpc({RpcCode::Internal, std::move(text), {}}));
    }
    logging::Info("signed out {}: {}", label(item), outcomeName(out.outcome()));
    return true;
  };
  for (; next < run->items.size(); ++next) {
    LogoutItem& item = run->items[next];
    if (item.out.outcome() == pb::LOGOUT_OUTCOME_WOULD_REMOVE) {
      auto [ctx, cancel] = Context::WithTimeout(d_.rootCtx, clock_, d_.timings.logoutDeregister);
      return deregisterWithin(ctx, *item.enrollment.Config, false,
                              [this, run, next, force, cancel = cancel, label, wipe,
                               then = std::move(then)](Result<DeregisterAnswer> answer) {
                                cancel();
                                LogoutItem& item = run->items[next];
                                pb::LogoutEnrollment& out = item.out;
                                if (!answer) {
                                  applyDeregisterError(out, answer.error(), force);
                                  if (out.outcome() != pb::LOGOUT_OUTCOME_LOCAL_ONLY) {
                                    logging::Warn("could not sign out {}: {}", label(item), answer.error());
                                    return then(false);
                                  }
                                } else {
                                  takeNames(out, *answer);
                                  out.set_outcome(answer->removed() ? pb::LOGOUT_OUTCOME_REMOVED
                                                                    : pb::LOGOUT_OUTCOME_NOT_REGISTERED);
                                }
                                auto wiped = wipe(item);
                                if (!wiped || !*wiped) return then(std::move(wiped));
                                signOutEnrollments(run, next + 1, then);
                              });
    }
    auto wiped = wipe(item);
    if (!wiped || !*wiped) return then(std::move(wiped));
  }
  then(true);
}

void Server::reloadActiveConfig() {
  auto active = d_.settings->GetActiveProfileState();
  if (!active) {
    logging::Warn("could not tell which identity is active after signing out: {}", active.error());
    return;
  }
  auto path = d_.settings->EffectiveConfigPath(*active);
  if (!path) {
    logging::Warn("could not find the settings to load after signing out: {}", path.error());
    return;
  }
  auto cfg = d_.settings->GetConfig(*path);
  if (!cfg) {
    logging::Warn("could not load the settings after signing out: {}", cfg.error());
    return;
  }
  std::lock_guard lk(mutex_);
  config_ = std::move(*cfg);
}

Result<void> Server::finishLogout(const LogoutTarget& target, bool allDone) {
  if (!target.active) return {};
  std::optional<Error> result;
  std::string status = "Idle";
  if (allDone) {
    status = "NeedsLogin";
    if (target.privileged) {
      if (auto r = d_.settings->ClearTenantRecords(target.tenantOwner); !r) {
        logging::Error("could not clear the tenant records: {}", r.error());
        result = Wrap("could not clear the tenant records of this device", r.error());
        status = "Idle";
      }
    }
    SetSSOToken("", "", 0);
  } else if (target.privileged) {
    if (auto r = d_.settings->ClearStaleActiveTenant(target.tenantOwner); !r)
      logging::Error("could not clear the record of the active tenant: {}", r.error());
  }
  reloadActiveConfig();
  state().SetRefused(status, std::nullopt);
  isSessionActive_.store(false);
  if (result) return Fail(*result);
  return {};
}

void Server::LogoutAsync(const Context& ctx, const pb::LogoutRequest& req, const std::optional<Identity>& caller,
                         const std::function<bool()>& callerGone, LogoutDone done) {
  if (loggingOut_.exchange(true))
    return done(Fail(Error::Rpc({RpcCode::Unavailable, "a sign-out is already running", {}})));
  // Whatever way the sign-out ends, the next one may begin.
  auto run = std::make_shared<LogoutRun>();
  run->ctx = ctx;
  run->req = req;
  run->caller = caller;
  run->done = [this, done = std::move(done)](Result<pb::LogoutResponse> r) {
    signingOut_.store(false);
    loggingOut_.store(false);
    done(std::move(r));
  };
  auto target = resolveLogoutTarget(req, caller);
  if (!target) return run->done(Fail(target.error()));
  run->target = std::move(*target);
  auto list = logoutEnrollments(run->target);
  if (!list) return run->done(Fail(list.error()));
  auto [checkCtx, cancel] = Context::WithTimeout(d_.rootCtx, clock_, d_.timings.logoutCheck);
  checkLogout(checkCtx, *list, req.force(),
              [this, run, list = *list, callerGone, cancel = cancel](std::vector<LogoutItem> items) {
                cancel();
                run->items = std::move(items);
                checked(run, list, callerGone);
              });
}

// On the blocking pool, the dry runs done: a dry run answers, a real one
// goes on when nothing stands in its way.
void Server::checked(const std::shared_ptr<LogoutRun>& run, const std::vector<profiles::Enrollment>& list,
                     const std::function<bool()>& callerGone) {
  const pb::LogoutRequest& req = run->req;
  if (callerGone && callerGone()) return run->done(Fail(Error::Rpc({RpcCode::Canceled, "context canceled", {}})));
  if (auto e = run->ctx.Err()) {
    const RpcCode code = Is(*e, ErrDeadlineExceeded) ? RpcCode::DeadlineExceeded : RpcCode::Canceled;
    return run->done(Fail(Error::Rpc({code, e->Message(), {}})));
  }
  if (req.dry_run() || run->items.empty()) return run->done(run->answer());
  for (const LogoutItem& item : run->items) {
    const auto o = item.out.outcome();
    if (o == pb::LOGOUT_OUTCOME_REFUSED || o == pb::LOGOUT_OUTCOME_UNREACHABLE || o == pb::LOGOUT_OUTCOME_UNSUPPORTED)
      return run->done(run->answer());
  }

  signingOut_.store(true);
  {
    std::lock_guard configLock(guardedConfigMu_);
    if (auto r = verifyLogoutTarget(run->target, run->caller, list); !r) return run->done(Fail(r.error()));
  }
  if (!run->target.active) return signOut(run);
  // The sign-out goes on from the engine's stop, on strand_, and then on
  // the blocking pool again; no thread waits for the engine.
  beginAsync();
  stopForLogout([this, run](Result<void> r) {
    strand_.Post([this, run, r = std::move(r)] {
      if (!r) {
        run->done(Fail(r.error()));
      } else if (!offload([this, run] {
                   // The cancelled loops end their runs (and write their
                   // last state) before the sign-out decides the state.
                   reapLoops(true);
                   signOut(run);
                 })) {
        run->done(Fail(Error::Rpc({RpcCode::Unavailable, ErrPoolFull.Message(), {}})));
      }
      endAsync();
    });
  });
}

// The sign-outs at the control servers, then the local end (on the
// blocking pool).
void Server::signOut(const std::shared_ptr<LogoutRun>& run) {
  signOutEnrollments(run, 0, [this, run](Result<bool> done) {
    auto finished = finishLogout(run->target, done && *done);
    if (!done) return run->done(Fail(done.error()));
    if (!finished) return run->done(Fail(finished.error()));
    run->done(run->answer());
  });
}

Result<pb::LogoutResponse> Server::DoLogout(const Context& ctx, const pb::LogoutRequest& req,
                                            const std::optional<Identity>& caller,
                                            const std::function<bool()>& callerGone) {
  return AwaitCompletion<Result<pb::LogoutResponse>>([&](LogoutDone done) {
    LogoutAsync(ctx, req, caller, callerGone, std::move(done));
  });
}

// The sign-out's checks run on the blocking pool; its calls to the control
// servers and the engine's stop between them are completions. The caller
// hanging up is seen through the call's context.
grpc::ServerUnaryReactor* Server::Logout(grpc::CallbackServerContext* sc, const pb::LogoutRequest* req, pb::LogoutResponse* resp) {
  auto* call = new PendingCall(*sc);
  if (!offload([this, call, req, resp, caller = CallerOf(*sc)] {
        LogoutAsync(call->ctx(), *req, caller, {},
                    [call, resp](Result<pb::LogoutResponse> r) { call->Answer(std::move(r), resp); });
      }))
    call->Answer(grpcstatus::ToGrpc(Error::Rpc({RpcCode::Unavailable, ErrPoolFull.Message(), {}})));
  return call;
}

}  // namespace vl::daemon
