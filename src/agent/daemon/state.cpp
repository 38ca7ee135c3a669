// The connection state, the signals of a Start, and the settings files.
#include <sys/stat.h>

#include <filesystem>

#include "control.pb.h"
#include "agent/daemon/daemon.h"
#include <nlohmann/json.hpp>

#include "platform/fsio/fsio.h"

namespace vl::daemon {

// Takes at most one signal, in the order failed, blocked, ready. If a failure and a ready signal
// are both waiting, the failure is returned and the ready signal stays in its queue for a later
// call. An outcome with nothing set and ready false means that no signal was found.
StartSignals::Outcome StartSignals::Take() {
  Outcome out;
  if (auto e = failed.TryReceive()) {
    out.failed = std::move(*e);
  } else if (auto b = blocked.TryReceive()) {
    out.blocked = std::move(*b);
  } else {
    out.ready = ready.TryReceive().has_value();
  }
  return out;
}

// The same function goes to all three queues and is not told which one had the arrival, so it has
// to call Take to find out. It must also cope with running more than once and with finding nothing
// left.
void StartSignals::OnArrival(const std::function<void()>& fn) {
  ready.OnArrival(fn);
  blocked.OnArrival(fn);
  failed.OnArrival(fn);
}

namespace {

// Forwards to two places. Paths, identities and tenant records go to mgr_, which works under the
// given root; the content of a settings file goes to profiles::DefaultConfigStore(), which is
// given a full path and does not know that root.
class ProfilesSettingsStore final : public SettingsStore {
 public:
  explicit ProfilesSettingsStore(std::string root) : mgr_(profiles::ServiceManager::Options{std::move(root), {}, nullptr}) {}

  Result<void> CheckDefaultProfile() override { return mgr_.CheckDefaultProfile(); }
  Result<void> CreateDefaultProfile() override { return mgr_.CreateDefaultProfile(); }
  Result<ActiveProfileState> GetActiveProfileState() override { return mgr_.GetActiveProfileState(); }
  Result<void> SetActiveProfileState(const ActiveProfileState& s) override { return mgr_.SetActiveProfileState(s); }
  // An active tenant's file takes the place of the identity's own, so the argument matters only
  // when no tenant is active. FilePath skips this step and returns the identity's file either way,
  // which is why the settings operations use that one.
  Result<std::string> EffectiveConfigPath(const ActiveProfileState& s) override {
    if (const std::string tenant = mgr_.GetActiveTenant(); !tenant.empty()) return mgr_.TenantConfigPath(tenant);
    return mgr_.FilePath(s);
  }
  Result<std::string> FilePath(const ActiveProfileState& s) override { return mgr_.FilePath(s); }
  Result<void> AddProfile(const std::string& name, const std::string& user) override {
    return mgr_.AddProfile(name, user);
  }
  Result<void> RemoveProfile(const std::string& name, const std::string& user) override {
    return mgr_.RemoveProfile(name, user);
  }
  Result<std::vector<profiles::Profile>> ListProfiles(const std::string& user) override {
    return mgr_.ListProfiles(user);
  }
  // The file is chosen by in.ConfigPath alone, so the caller has to resolve the path first, as
  // DoSetSettings does with FilePath.
  Result<Config> UpdateConfig(const profiles::ConfigInput& in) override {
    return profiles::DefaultConfigStore().UpdateConfig(in);
  }
  std::string DefaultConfigPath() override { return mgr_.DefaultProfilePath(); }
  Result<Config> GetConfig(const std::string& path) override { return profiles::DefaultConfigStore().GetConfig(path); }
  Result<void> CheckMachine(const Config& c) override { return profiles::DefaultConfigStore().CheckMachine(c); }
  std::string GetStatePath() override { return mgr_.GetStatePath(); }
  Result<void> RenewDeviceKey(Config& config, const std::string& path) override {
    return profiles::DefaultConfigStore().RenewDeviceKey(config, path);
  }
  bool TenantConfigExists(std::string_view accountID) override { return mgr_.TenantConfigExists(accountID); }
  std::string GetActiveTenant() override { return mgr_.GetActiveTenant(); }
  Result<void> SaveKnownTenants(const std::vector<profiles::LocalTenant>& tenants) override {
    return mgr_.SaveKnownTenants(tenants);
  }
  std::vector<profiles::LocalTenant> GetKnownTenants() override { return mgr_.GetKnownTenants(); }
  Result<std::vector<profiles::LocalTenant>> ListLocalTenants() override { return mgr_.ListLocalTenants(); }
  Result<std::string> TenantConfigPath(std::string_view accountID) override { return mgr_.TenantConfigPath(accountID); }
  Result<void> SetActiveTenant(std::string_view accountID) override { return mgr_.SetActiveTenant(accountID); }
  Result<void> RemoveTenantConfig(std::string_view accountID) override { return mgr_.RemoveTenantConfig(accountID); }
  // Works in two steps: the config store makes the config from path and URL, then the account ID
  // and name are added to the returned copy and the whole config is written again. Without the
  // second write those two values would be lost on return.
  Result<void> CreateTenantConfig(const std::string& path, const std::optional<profiles::URL>& url,
                                  const std::string& accountID, const std::string& name) override {
    const profiles::ConfigStore& store = profiles::DefaultConfigStore();
    profiles::ConfigInput in;
    in.ConfigPath = path;
    // Without a URL the input says nothing about it, and the value is left to the config store.
    if (url) in.ManagementURL = url->String();
    auto made = store.UpdateOrCreateConfig(in);
    if (!made) return Fail(Wrap("create tenant config", made.error()));
    made->SelectedAccountID = accountID;
    made->TenantName = name;
    // ordered_json keeps the keys in the order EncodeConfig wrote them; the plain json type would
    // sort them by name.
    auto doc = nlohmann::ordered_json::parse(profiles::EncodeConfig(*made));
    // The background context keeps the write from being cut short when the call that asked for it
    // ends.
    if (auto r = fsio::WriteJson(Context::Background(), path, doc); !r)
      return Fail(Wrap("write tenant config", r.error()));
    return {};
  }
  Result<std::string> IdentityConfigPath(std::string_view name, std::string_view user) override {
    return mgr_.IdentityConfigPath(name, user);
  }
  Result<std::vector<profiles::Enrollment>> IdentityEnrollments(const std::string& path) override {
    return mgr_.IdentityEnrollments(path);
  }
  Result<std::vector<profiles::Enrollment>> TenantEnrollments(std::string_view user) override {
    return mgr_.TenantEnrollments(user);
  }
  Result<void> Wipe(const profiles::Enrollment& enrollment) override { return mgr_.Wipe(enrollment); }
  profiles::TenantStoreUse TenantStoreInUse(std::string_view user) override { return mgr_.TenantStoreInUse(user); }
  Result<void> ClearTenantRecords(std::string_view user) override { return mgr_.ClearTenantRecords(user); }
  Result<void> ClearStaleActiveTenant(std::string_view user) override { return mgr_.ClearStaleActiveTenant(user); }

 private:
  profiles::ServiceManager mgr_;
};

}  // namespace

namespace {

// The status and trace operations' view of the current attempt's engine.
class AttemptEngine final : public Engine {
 public:
  // Shares ownership of the engine, so an engine handed to a status or trace operation stays alive
  // until that operation lets go of it, even if the connection has moved on by then.
  explicit AttemptEngine(std::shared_ptr<engine::Engine> e) : e_(std::move(e)) {}
  Result<void> RefreshWGStats() override { return e_->RefreshWGStats(); }
  void RunHealthProbes(std::function<void(bool)> done) override { e_->RunHealthProbes(std::move(done)); }
  std::shared_ptr<pktfilter::rules::Manager> GetFirewallManager() override { return e_->GetFirewallManager(); }
  IPAddr GetWgAddr() override { return e_->GetWgAddr(); }
  std::shared_ptr<routing::Manager> GetRouteManager() override { return e_->GetRouteManager(); }
  void SelectRoutes(netmap::SelectionChange change, std::function<void(Result<void>)> done) override {
    e_->SelectRoutes(std::move(change), std::move(done));
  }

 private:
  std::shared_ptr<engine::Engine> e_;
};

// Fits engine::ConnectClient to the interface the daemon works with. Most calls pass straight
// through; RunAsync, GetLatestNetworkMap and GetEngine also convert between the two sides' types.
class ConnectLoopClient final : public ConnectClient {
 public:
  ConnectLoopClient(const Context& ctx, const Config& cfg, peerstatus::Status& recorder, engine::ConnectDeps deps)
      : client_(ctx, cfg, &recorder, std::move(deps)) {}
  // signals may be null for a run nobody watches. No failure or block queue is registered then,
  // and the ready queue is passed as null; done is handed on in either case.
  void RunAsync(std::shared_ptr<StartSignals> signals, Executor& doneOn,
                std::function<void(Result<void>)> done) override {
    // The queues live as long as this client, which outlives the run.
    signals_ = signals;
    // Both queues are registered before the run starts, so a failure in its first moments already
    // has a place to go.
    if (signals) {
      client_.NotifyStartFailure(&signals->failed);
      client_.NotifyLocalNetworkBlock(&signals->blocked);
    }
    client_.RunAsync(signals ? &signals->ready : nullptr, doneOn, std::move(done));
  }
  void Stop(std::function<void(Result<void>)> done) override { client_.Stop(std::move(done)); }
  void SetNetworkMapPersistence(bool keep) override { client_.SetNetworkMapPersistence(keep); }
  // Moves the snapshot into a shared object of its own, so the caller can keep it without holding
  // on to the client.
  Result<std::shared_ptr<::veltrana::control::v1::NetworkSnapshot>> GetLatestNetworkMap() override {
    auto m = client_.GetLatestNetworkMap();
    if (!m) return Fail(m.error());
    return std::make_shared<::veltrana::control::v1::NetworkSnapshot>(std::move(*m));
  }
  void SendFlowRecordsOnStop(WallTime deadline) override { client_.SendFlowRecordsOnStop(deadline); }
  void AnnounceLeaving(Duration limit, std::function<void()> done) override {
    client_.AnnounceLeaving(limit, std::move(done));
  }
  // Null while there is no engine. Otherwise each call makes a new wrapper, so two results for the
  // same engine are different pointers and must not be compared to detect a change of engine.
  std::shared_ptr<Engine> GetEngine() override {
    auto e = client_.GetEngine();
    return e ? std::make_shared<AttemptEngine>(std::move(e)) : nullptr;
  }

 private:
  // Declared before client_ so that it is destroyed after it: client_ was given plain pointers to
  // the queues inside this object.
  std::shared_ptr<StartSignals> signals_;
  engine::ConnectClient client_;
};

}  // namespace

// The factory holds its own copy of deps, and each client it makes gets a further copy. It can
// therefore be called for one attempt after another without using deps up.
ConnectClientFactory ConnectLoopClients(engine::ConnectDeps deps) {
  return [deps](const Context& ctx, const Config& cfg, peerstatus::Status& recorder) -> std::shared_ptr<ConnectClient> {
    return std::make_shared<ConnectLoopClient>(ctx, cfg, recorder, deps);
  };
}

// The class is local to its file, so this function is how other code gets a store. The result is
// owned by the caller and seen only through the SettingsStore interface.
std::unique_ptr<SettingsStore> NewProfilesSettingsStore(std::string root) {
  return std::make_unique<ProfilesSettingsStore>(std::move(root));
}

}  // namespace vl::daemon
