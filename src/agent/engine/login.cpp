// Login, registration and the account calls made outside the connect loop;
// each opens its own control client and closes it before it returns.
#include <fmt/format.h>

#include "agent/engine/engine.h"
#include "agent/engine/internal.h"
#include "agent/shell/shell.h"
#include "api/refusal/refusal.h"
#include "control.pb.h"
#include "platform/logging/logging.h"

namespace vl::engine {

namespace detail {

// Builds the client in three steps that can each fail: parse the private key, derive the target
// from the URL, dial. Each failure is logged here and its error passed on, so a caller need not
// log it again. The URL text serves the log lines alone; the dial takes its address and TLS choice
// from ControlTargetOf.
Result<std::unique_ptr<controllink::GrpcClient>> GetMgmClient(const Context& ctx, std::string_view privateKey,
                                                              const std::optional<profiles::URL>& urlValue,
                                                              const controllink::Timings& timings) {
  const std::string url = URLText(urlValue);
  auto key = cryptobox::ParseKey(privateKey);
  if (!key) {
    logging::Error("the device's private key does not parse: {}", key.error());
    return Fail(key.error());
  }
  auto target = ControlTargetOf(urlValue);
  if (!target) {
    logging::Error("cannot reach control plane {}: {}", url, target.error());
    return Fail(target.error());
  }
  logging::Debug("dialing control plane {}", url);
  auto client = controllink::GrpcClient::New(ctx, target->hostPort, target->tls, *key, timings);
  if (!client) {
    logging::Error("cannot reach control plane {}: {}", url, client.error());
    return Fail(client.error());
  }
  return std::move(*client);
}

// A close that ends in Canceled is passed over silently and another failure is only logged, so
// closing does not change the outcome of the call the client served.
void CloseClient(controllink::Client& client) {
  auto r = client.Close();
  if (!r && RpcCodeOf(r.error()) != RpcCode::Canceled) logging::Warn("closing control plane client: {}", r.error());
}

// Takes the names from either outcome of a deregistration: a success carries them in the response,
// and a refusal can carry them as fields of the error. With neither, the failure is logged and the
// names stay empty, so the caller has no error to handle.
ApprovalStore::Names ApprovalNamesOf(const Result<pb::DeregisterResponse>& resp) {
  if (resp) return {resp->organization_id(), resp->organization_name(), resp->device_name()};
  const refusal::Refusal r = refusal::FromError(resp.error());
  if (r.Found) return {r.Get("organization_id"), r.Get("organization_name"), r.Get("device_name")};
  logging::Warn("could not read the names of this device and its organization: {}", resp.error());
  return {};
}

// Having no SSH key configured is a success with an empty string; only a key that is set can fail.
Result<std::string> SSHPublicKey(const ConnectSettings& config) {
  if (config.SSHKey.empty()) return std::string();
  return shell::GeneratePublicKey(config.SSHKey);
}

// Labels that are not set become an empty list, so callers pass the result on without a check.
netmap::List DNSLabelsOf(const ConnectSettings& config) {
  return config.DNSLabels ? netmap::List::FromPunycodeList(*config.DNSLabels) : netmap::List();
}

std::string URLText(const std::optional<profiles::URL>& url) { return url ? url->String() : std::string(); }

}  // namespace detail

namespace {

using detail::CloseClient;
using detail::DNSLabelsOf;

hostfacts::Gatherer& FactsOf(const LoginDeps& deps) { return deps.facts ? *deps.facts : hostfacts::Default(); }

// Runs `job`, a brief blocking step (the host facts, the approval record),
// on the shared blocking pool and `then` with its value on `owner`; a full
// pool fails the step.
template <typename T>
void OnPool(Executor& owner, std::function<Result<T>()> job, std::function<void(Result<T>)> then) {
  // `then` sits behind a shared pointer because two paths need it: the pool job and the fallback
  // below. If it were moved into the job alone, nothing would be left to call when TryPost
  // refuses.
  auto shared = std::make_shared<std::function<void(Result<T>)>>(std::move(then));
  const bool posted = BlockingPool::Shared().TryPost([&owner, job = std::move(job), shared] {
    Result<T> v = job();
    // The value goes back through `owner`, so `then` runs on the same executor as the run's other
    // steps. `owner` is captured by reference and must outlive the job.
    owner.Post([shared, v = std::move(v)]() mutable { (*shared)(std::move(v)); });
  });
  if (!posted) owner.Post([shared] { (*shared)(Fail(ErrPoolFull)); });
}

// One call made outside the connect loop: its own control client, dialed
// and asked for the server's key, then the call's own steps. Every step
// runs on `owner`; finish closes the client and posts the outcome there.
template <typename T>
struct OneOff {
  OneOff(const Context& c, const ConnectSettings& cfg, const LoginDeps& d, Executor& o, controllink::Completion<T> f)
      : ctx(c), config(cfg), deps(d), owner(o), done(std::move(f)) {}
  Context ctx;
  ConnectSettings config;
  LoginDeps deps;
  // A reference, unlike the copied context, settings and deps: the caller's executor must outlive
  // the run.
  Executor& owner;
  controllink::Completion<T> done;
  // Null until the dial succeeds and again after finish, so a step that uses it must run between
  // the two.
  std::shared_ptr<controllink::GrpcClient> client;

  // Call it once per run, as it moves `done` out and drops the client. The client is still null
  // when the key, the address or the dial failed, hence the check. Closing comes before the post,
  // so the completion is queued only once Close has returned.
  void finish(Result<T> r) {
    if (client) CloseClient(*client);
    client.reset();
    owner.Post([d = std::move(done), r = std::move(r)]() mutable { d(std::move(r)); });
  }
};

// Dials the run's control client; `then` gets whether it was reached, and
// the failure is logged as GetMgmClient does.
template <typename T>
void StartClient(const std::shared_ptr<OneOff<T>>& run, std::function<void(Result<void>)> then) {
  const std::string url = detail::URLText(run->config.ManagementURL);
  auto key = cryptobox::ParseKey(run->config.PrivateKey);
  // This failure and the next call `then` directly, before StartClient returns; the dial's outcome
  // comes through the callback given to StartNew.
  if (!key) {
    logging::Error("the device's private key does not parse: {}", key.error());
    return then(Fail(key.error()));
  }
  auto target = ControlTargetOf(run->config.ManagementURL);
  if (!target) {
    logging::Error("cannot reach control plane {}: {}", url, target.error());
    return then(Fail(target.error()));
  }
  logging::Debug("dialing control plane {}", url);
  controllink::GrpcClient::StartNew(
      run->ctx, target->hostPort, target->tls, *key, run->deps.controlTimings, run->owner,
      [run, url, then = std::move(then)](Result<std::unique_ptr<controllink::GrpcClient>> c) {
        if (!c) {
          logging::Error("cannot reach control plane {}: {}", url, c.error());
          return then(Fail(c.error()));
        }
        // Stored before `then` runs, because the next step calls through run->client at once.
        run->client = std::move(*c);
        logging::Debug("control plane {} reached", url);
        then({});
      });
}

// The client dialed and the server's key fetched, then `use`; a failure
// before it ends the run.
template <typename T>
void WithServerKey(const std::shared_ptr<OneOff<T>>& run, bool logKeyFailure,
                   std::function<void(const cryptobox::Key&)> use) {
  // `use` can rely on run->client being set, and it must see to it that finish is called, since
  // nothing here ends the run after a successful fetch. logKeyFailure affects only the log; the
  // error reaches `done` either way.
  StartClient<T>(run, [run, logKeyFailure, use = std::move(use)](Result<void> reached) {
    if (!reached) return run->finish(Fail(reached.error()));
    run->client->StartGetServerPublicKey(run->ctx, run->owner, [run, logKeyFailure, use](Result<cryptobox::Key> k) {
      if (!k) {
        if (logKeyFailure) logging::Error("cannot fetch control plane key: {}", k.error());
        return run->finish(Fail(k.error()));
      }
      use(*k);
    });
  });
}

using AuthAnswer = Result<pb::AuthenticateResponse>;

// LoginDevice's steps after the client is reached.
struct LoginRun {
  std::shared_ptr<OneOff<pb::DeviceConfig>> base;
  // signInToken also steers the run: when it is not empty, a successful login registers again, and
  // an enrollment key that does not parse is no longer an error.
  std::string enrollmentKey, signInToken, idToken;
  std::string ssh, pub;
  // Unset until the key fetch succeeds. registerPeer and noteApproval dereference it unchecked, so
  // they may be reached only after that.
  std::optional<cryptobox::Key> serverKey;

  static void Start(const std::shared_ptr<LoginRun>& run) {
    StartClient<pb::DeviceConfig>(run->base, [run](Result<void> reached) {
      if (!reached) return run->base->finish(Fail(reached.error()));
      // Derived before the server is asked for its key, so an SSH key that cannot be used ends the
      // run early.
      auto ssh = detail::SSHPublicKey(run->base->config);
      if (!ssh) return run->base->finish(Fail(ssh.error()));
      run->ssh = std::move(*ssh);
      // Set before the key fetch, because that call can already report a rejection, and rejected()
      // needs `pub`.
      run->pub = DevicePublicKey(run->base->config.PrivateKey);
      run->base->client->StartGetServerPublicKey(run->base->ctx, run->base->owner, [run](Result<cryptobox::Key> k) {
        if (!k) {
          logging::Error("cannot fetch control plane key: {}", k.error());
          // Goes through answered() rather than finish() so that a rejection reported here also
          // clears the approval record. serverKey is still unset, which keeps this error out of
          // the registration branch.
          return run->answered(Fail(k.error()));
        }
        run->serverKey = *k;
        run->withInfo([run](const hostfacts::InfoView& info) {
          const OneOff<pb::DeviceConfig>& b = *run->base;
          b.client->StartLogin(b.ctx, *run->serverKey, &info, run->ssh, DNSLabelsOf(b.config), b.owner,
                               [run](AuthAnswer a) { run->answered(std::move(a)); });
        });
      });
    });
  }

  // The host facts, gathered on the pool, then `use`.
  void withInfo(std::function<void(const hostfacts::InfoView&)> use) {
    auto b = base;
    // Each call gathers the facts anew, so a login followed by a registration does it twice. A
    // failed gathering finishes the run here and `use` is skipped, which inside registerPeer means
    // that its `then` is not called either.
    OnPool<std::shared_ptr<hostfacts::InfoView>>(
        b->owner,
        [b] { return std::make_shared<hostfacts::InfoView>(DeviceInfo(FactsOf(b->deps), b->ctx, b->config)); },
        [b, use = std::move(use)](Result<std::shared_ptr<hostfacts::InfoView>> info) {
          if (!info) return b->finish(Fail(info.error()));
          use(**info);
        });
  }

  // The login's answer: a device the server does not know registers, and a
  // sign-in token registers again (its failure is the outcome).
  void answered(AuthAnswer answer) {
    auto self = shared();
    // Tested first, so that a rejected device is not taken for an unknown one and registered
    // again.
    if (!answer && RejectionOf(answer.error())) return rejected(answer.error());
    // PermissionDenied counts as "not registered" only when the login call gave it; the serverKey
    // test tells that apart from a failed key fetch.
    if (!answer && serverKey && RpcCodeOf(answer.error()) == RpcCode::PermissionDenied) {
      logging::Debug("this device is not registered yet");
      return registerPeer(enrollmentKey, [self](AuthAnswer reg) { self->decided(std::move(reg)); });
    }
    if (answer && !signInToken.empty()) {
      // The login's answer waits here while the registration runs, and it supplies the outcome. If
      // login returns configuration A and registration returns B, the run goes on with A; if
      // registration fails, A is dropped and the failure is reported.
      auto kept = std::make_shared<AuthAnswer>(std::move(answer));
      return registerPeer("", [self, kept](AuthAnswer reg) {
        if (!reg) return self->decided(Fail(reg.error()));
        self->decided(std::move(*kept));
      });
    }
    decided(std::move(answer));
  }

  void registerPeer(std::string_view enrollment, std::function<void(AuthAnswer)> then) {
    std::string key = "00000000-0000-0000-0000-000000000000";
    // An enrollment key that parses is sent in its canonical form. One that does not is passed
    // over when there is a sign-in token. With neither, `then` gets InvalidArgument at once,
    // before facts are gathered or the server is called.
    auto parsed = CanonicalUUID(enrollment);
    if (parsed) {
      key = *parsed;
    } else if (signInToken.empty()) {
      return then(Fail(Error::Rpc(
          {RpcCode::InvalidArgument, fmt::format("enrollment key rejected and no SSO login available: {}", parsed.error()),
           ""})));
    }
    logging::Debug("registering this device with the control plane");
    auto self = shared();
    withInfo([self, key, then = std::move(then)](const hostfacts::InfoView& info) {
      const OneOff<pb::DeviceConfig>& b = *self->base;
      b.client->StartRegister(b.ctx, *self->serverKey, key, self->signInToken, self->idToken, &info, self->ssh,
                              DNSLabelsOf(b.config), b.config.SelectedAccountID, b.config.ApprovalNote, b.owner,
                              [then](AuthAnswer resp) {
                                if (!resp) {
                                  logging::Error("device registration failed: {}", resp.error());
                                  return then(Fail(resp.error()));
                                }
                                logging::Info("device registered with the control plane");
                                then(std::move(resp));
                              });
    });
  }

  void decided(AuthAnswer answer) {
    if (!answer) {
      // Needed although answered() makes the same test: an error from registerPeer arrives here
      // untested.
      if (RejectionOf(answer.error())) return rejected(answer.error());
      return base->finish(Fail(answer.error()));
    }
    // Held by a shared pointer because later steps, on the pool and on the owner, read the
    // configuration after `answer` is gone.
    noteApproval(std::make_shared<const pb::DeviceConfig>(answer->device_config()));
  }

  // The device was rejected: its approval record goes (on the pool).
  void rejected(const Error& err) {
    auto self = shared();
    // DeviceRejected gives the error to report as the job's value, while a refused job brings the
    // pool's own error. Either way the run finishes with a failure.
    OnPool<Error>(
        base->owner, [self, err]() -> Result<Error> { return DeviceRejected(*self->base->deps.approvals, self->pub, err); },
        [self](Result<Error> e) { self->base->finish(Fail(e ? *e : e.error())); });
  }

  // Records the approval wait or forgets it; the names of a new wait come
  // from a dry-run deregistration, a call that holds no thread.
  void noteApproval(const std::shared_ptr<const pb::DeviceConfig>& dc) {
    auto self = shared();
    // The last step of each path below: it updates the record, then finishes with the
    // configuration. Names were fetched beforehand, so the lookup given to Note just returns them
    // and no pool thread waits for the server. Without names the lookup stays empty.
    auto note = [self, dc](std::optional<ApprovalStore::Names> names) {
      OnPool<bool>(
          self->base->owner,
          [self, dc, names]() -> Result<bool> {
            ApprovalStore::NameLookup lookup;
            if (names) lookup = [names] { return *names; };
            self->base->deps.approvals->Note(self->pub, dc.get(), lookup);
            return true;
          },
          [self, dc](Result<bool> noted) {
            // The job itself returns true, so an error here means the pool was full.
            if (!noted) return self->base->finish(Fail(noted.error()));
            self->base->finish(*dc);
          });
    };
    if (!dc->awaiting_approval()) return note(std::nullopt);
    OnPool<bool>(
        base->owner,
        [self]() -> Result<bool> {
          const std::optional<AwaitingApproval> stored = self->base->deps.approvals->Read();
          // Names are wanted when nothing is stored, when the record belongs to another public
          // key, or when its organization name is empty. A waiting device that logs in again with
          // its names on record skips the extra call.
          return !stored || stored->PublicKey != self->pub || stored->OrganizationName.empty();
        },
        [self, note](Result<bool> wanted) {
          // Names are optional: if the pool cannot take the read, the run still goes on to note
          // the wait without them.
          if (!wanted || !*wanted) return note(std::nullopt);
          const OneOff<pb::DeviceConfig>& b = *self->base;
          // The `true` asks for a dry run. A failed call leads to note() as well, with whatever
          // names ApprovalNamesOf finds in the error.
          b.client->StartDeregister(b.ctx, *self->serverKey, true, b.owner, [note](Result<pb::DeregisterResponse> r) {
            note(detail::ApprovalNamesOf(r));
          });
        });
  }

  std::shared_ptr<LoginRun> shared() { return self_.lock(); }
  // Weak, because a strong pointer to itself would keep the run alive for good. The callbacks hold
  // the strong references, so shared() is valid while one of them is running a step.
  std::weak_ptr<LoginRun> self_;
};

template <typename T>
Result<T> Await(const std::function<void(Executor&, controllink::Completion<T>)>& start) {
  return AwaitCompletionHere<Result<T>>(start);
}

}  // namespace

void StartLoginDevice(const Context& ctx, const ConnectSettings& config, std::string enrollmentKey,
                      std::string signInToken, std::string idToken, const LoginDeps& deps, Executor& owner,
                      controllink::Completion<pb::DeviceConfig> done) {
  auto run = std::make_shared<LoginRun>();
  // Must be set before Start: the steps get their owning pointer from shared(), which would be
  // null without it.
  run->self_ = run;
  run->base = std::make_shared<OneOff<pb::DeviceConfig>>(ctx, config, deps, owner, std::move(done));
  run->enrollmentKey = std::move(enrollmentKey);
  run->signInToken = std::move(signInToken);
  run->idToken = std::move(idToken);
  LoginRun::Start(run);
}

void StartSetApprovalNote(const Context& ctx, const ConnectSettings& config, std::string note, const LoginDeps& deps,
                          Executor& owner, controllink::Completion<void> done) {
  auto run = std::make_shared<OneOff<void>>(ctx, config, deps, owner, std::move(done));
  // With `false` a failed key fetch is not logged here, only handed to `done`. The string the
  // server answers with is dropped, as the completion carries just success or failure.
  WithServerKey<void>(run, false, [run, note = std::move(note)](const cryptobox::Key& key) {
    run->client->StartSetApprovalNote(run->ctx, key, note, run->owner, [run](Result<std::string> r) {
      if (!r) return run->finish(Fail(r.error()));
      run->finish({});
    });
  });
}

void StartDeregister(const Context& ctx, const ConnectSettings& config, bool dryRun, const LoginDeps& deps,
                     Executor& owner, controllink::Completion<pb::DeregisterResponse> done) {
  auto run = std::make_shared<OneOff<pb::DeregisterResponse>>(ctx, config, deps, owner, std::move(done));
  // Unlike the approval note and the tenant list, this call logs a failed key fetch. Response and
  // error alike reach `done` as they came.
  WithServerKey<pb::DeregisterResponse>(run, true, [run, dryRun](const cryptobox::Key& key) {
    run->client->StartDeregister(run->ctx, key, dryRun, run->owner,
                                 [run](Result<pb::DeregisterResponse> r) { run->finish(std::move(r)); });
  });
}

void StartListTenants(const Context& ctx, const ConnectSettings& config, std::string signInToken,
                      const LoginDeps& deps, Executor& owner,
                      controllink::Completion<std::vector<controllink::Tenant>> done) {
  auto run = std::make_shared<OneOff<std::vector<controllink::Tenant>>>(ctx, config, deps, owner, std::move(done));
  // The closure owns the token, since it is sent only after the server's key has arrived.
  WithServerKey<std::vector<controllink::Tenant>>(run, false, [run, token = std::move(signInToken)](
                                                                  const cryptobox::Key& key) {
    run->client->StartListMyTenants(run->ctx, key, token, run->owner,
                                    [run](Result<std::vector<controllink::Tenant>> r) { run->finish(std::move(r)); });
  });
}

Result<pb::DeviceConfig> LoginDevice(const Context& ctx, const ConnectSettings& config, std::string_view enrollmentKey,
                                     std::string_view signInToken, std::string_view idToken, const LoginDeps& deps) {
  return Await<pb::DeviceConfig>([&](Executor& here, controllink::Completion<pb::DeviceConfig> done) {
    // The views are copied into strings because the run keeps them beyond this call, for a
    // registration that may follow the login.
    StartLoginDevice(ctx, config, std::string(enrollmentKey), std::string(signInToken), std::string(idToken), deps,
                     here, std::move(done));
  });
}

Result<void> SignInDevice(const Context& ctx, const ConnectSettings& config, std::string_view enrollmentKey,
                          std::string_view signInToken, std::string_view idToken, const LoginDeps& deps) {
  // Runs the whole login, with its registration and approval steps; only the device configuration
  // is dropped.
  auto r = LoginDevice(ctx, config, enrollmentKey, signInToken, idToken, deps);
  if (!r) return Fail(r.error());
  return {};
}

Result<void> SetApprovalNote(const Context& ctx, const ConnectSettings& config, std::string_view note,
                             const LoginDeps& deps) {
  return Await<void>([&](Executor& here, controllink::Completion<void> done) {
    StartSetApprovalNote(ctx, config, std::string(note), deps, here, std::move(done));
  });
}

Result<pb::DeregisterResponse> Deregister(const Context& ctx, const ConnectSettings& config, bool dryRun,
                                          const LoginDeps& deps) {
  return Await<pb::DeregisterResponse>([&](Executor& here, controllink::Completion<pb::DeregisterResponse> done) {
    StartDeregister(ctx, config, dryRun, deps, here, std::move(done));
  });
}

Result<std::vector<controllink::Tenant>> ListTenants(const Context& ctx, const ConnectSettings& config,
                                                     std::string_view signInToken, const LoginDeps& deps) {
  return Await<std::vector<controllink::Tenant>>(
      [&](Executor& here, controllink::Completion<std::vector<controllink::Tenant>> done) {
        StartListTenants(ctx, config, std::string(signInToken), deps, here, std::move(done));
      });
}

}  // namespace vl::engine
