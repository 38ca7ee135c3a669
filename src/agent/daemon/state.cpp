// The connection state, the signals of a Start, and the settings files.
#include <sys/stat.h>

#include <filesystem>

#include "agent/daemon/daemon.h"

namespace vl::daemon {

Result<std::string> ConnectionState::Status() const {
  std::lock_guard lk(mu_);
  if (err_) return Fail(*err_);
  return status_;
}

void ConnectionState::Set(std::string status) {
  std::lock_guard lk(mu_);
  status_ = std::move(status);
  err_.reset();
}

void ConnectionState::SetError(Error err) {
  std::lock_guard lk(mu_);
  err_ = std::move(err);
}

void ConnectionState::SetRefused(std::string status, std::optional<Error> refusal) {
  std::lock_guard lk(mu_);
  status_ = std::move(status);
  err_.reset();
  refusal_ = std::move(refusal);
}

std::optional<Error> ConnectionState::Refusal() const {
  std::lock_guard lk(mu_);
  return refusal_;
}

namespace {
const std::string kStateKey = "veltrana.connectionState";
}

Context WithConnectionState(const Context& parent, std::shared_ptr<ConnectionState> state) {
  return Context::WithValue(parent, kStateKey, std::move(state));
}

std::shared_ptr<ConnectionState> ConnectionStateOf(const Context& ctx) {
  const auto* s = ctx.ValueAs<std::shared_ptr<ConnectionState>>(kStateKey);
  return s == nullptr ? nullptr : *s;
}

void StartSignals::Ready() {
  {
    std::lock_guard lk(mu_);
    pending_.ready = true;
  }
  cv_.notify_all();
}

void StartSignals::Blocked(Error err) {
  {
    std::lock_guard lk(mu_);
    if (pending_.blocked) return;  // one pending signal; later ones are dropped
    pending_.blocked = std::move(err);
  }
  cv_.notify_all();
}

void StartSignals::StartFailed(Error err) {
  {
    std::lock_guard lk(mu_);
    if (pending_.failed) return;
    pending_.failed = std::move(err);
  }
  cv_.notify_all();
}

StartSignals::Outcome StartSignals::WaitFor(const Context& ctx, Duration d) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, d, [&] { return pending_.Any() || ctx.Done(); });
  Outcome out;
  // One signal at a time, failures first.
  if (pending_.failed) {
    out.failed = std::exchange(pending_.failed, std::nullopt);
  } else if (pending_.blocked) {
    out.blocked = std::exchange(pending_.blocked, std::nullopt);
  } else if (pending_.ready) {
    out.ready = std::exchange(pending_.ready, false);
  }
  return out;
}

namespace {

class ProfilesSettingsStore final : public SettingsStore {
 public:
  explicit ProfilesSettingsStore(std::string root) : mgr_(profiles::ServiceManager::Options{std::move(root), {}, nullptr}) {}

  Result<void> CheckDefaultProfile() override { return mgr_.CheckDefaultProfile(); }
  Result<void> CreateDefaultProfile() override { return mgr_.CreateDefaultProfile(); }
  Result<ActiveProfileState> GetActiveProfileState() override { return mgr_.GetActiveProfileState(); }
  Result<void> SetActiveProfileState(const ActiveProfileState& s) override { return mgr_.SetActiveProfileState(s); }
  Result<std::string> EffectiveConfigPath(const ActiveProfileState& s) override {
    if (const std::string tenant = mgr_.GetActiveTenant(); !tenant.empty()) return mgr_.TenantConfigPath(tenant);
    return mgr_.FilePath(s);
  }
  std::string DefaultConfigPath() override { return mgr_.DefaultProfilePath(); }
  Result<Config> GetConfig(const std::string& path) override { return profiles::DefaultConfigStore().GetConfig(path); }
  Result<void> CheckMachine(const Config& c) override { return profiles::DefaultConfigStore().CheckMachine(c); }
  std::string GetStatePath() override { return mgr_.GetStatePath(); }

 private:
  profiles::ServiceManager mgr_;
};

}  // namespace

std::unique_ptr<SettingsStore> NewProfilesSettingsStore(std::string root) {
  return std::make_unique<ProfilesSettingsStore>(std::move(root));
}

}  // namespace vl::daemon
