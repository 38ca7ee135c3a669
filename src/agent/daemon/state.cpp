// The connection state, the signals of a Start, and the settings files.
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent/daemon/daemon.h"
#include "platform/fsio/fsio.h"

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

// A stand-in identity store until the settings module serves the agent: one
// JSON file per identity in the state folder.
class FileSettingsStore final : public SettingsStore {
 public:
  FileSettingsStore(std::string dir, std::string url) : dir_(std::move(dir)), url_(std::move(url)) {}

  Result<void> CheckDefaultProfile() override {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return Fail(Error::System(ec, "create state folder " + dir_));
    if (!std::filesystem::exists(DefaultConfigPath(), ec)) return Fail("default.json is missing");
    return {};
  }
  Result<void> CreateDefaultProfile() override {
    nlohmann::ordered_json j;
    j["ManagementURL"] = url_;
    return fsio::WriteJsonWithRestrictedPermission(Context::Background(), DefaultConfigPath(), j);
  }
  Result<ActiveProfileState> GetActiveProfileState() override {
    auto j = fsio::ReadJson(activePath());
    if (!j) {
      if (Is(j.error(), std::errc::no_such_file_or_directory)) return ActiveProfileState{"default", ""};
      return Fail(j.error());
    }
    ActiveProfileState s;
    s.Name = j->value("Name", std::string());
    s.Username = j->value("Username", std::string());
    if (s.Name.empty()) return Fail("the active identity record has no name");
    return s;
  }
  Result<void> SetActiveProfileState(const ActiveProfileState& s) override {
    nlohmann::ordered_json j;
    j["Name"] = s.Name;
    j["Username"] = s.Username;
    return fsio::WriteJsonWithRestrictedPermission(Context::Background(), activePath(), j);
  }
  Result<std::string> EffectiveConfigPath(const ActiveProfileState& s) override {
    if (s.Name == "default") return DefaultConfigPath();
    return dir_ + "/" + s.Name + ".json";
  }
  std::string DefaultConfigPath() override { return dir_ + "/default.json"; }
  Result<Config> GetConfig(const std::string& path) override {
    auto j = fsio::ReadJson(path);
    if (!j) return Fail(j.error());
    if (!j->is_object()) return Fail(fmt::format("{}: the settings are not a JSON object", path));
    Config c;
    try {
      c.ManagementURL = j->value("ManagementURL", std::string());
      c.PrivateKey = j->value("PrivateKey", std::string());
      c.RosenpassEnabled = j->value("RosenpassEnabled", false);
      c.RosenpassPermissive = j->value("RosenpassPermissive", false);
      c.LazyConnectionEnabled = j->value("LazyConnectionEnabled", false);
      c.DisableAutoConnect = j->value("DisableAutoConnect", false);
      if (j->contains("ServerSSHAllowed") && (*j)["ServerSSHAllowed"].is_boolean())
        c.ServerSSHAllowed = (*j)["ServerSSHAllowed"].get<bool>();
    } catch (const nlohmann::json::exception& e) {
      return Fail(fmt::format("{}: {}", path, e.what()));
    }
    return c;
  }
  Result<void> CheckMachine(const Config&) override { return {}; }
  std::string GetStatePath() override { return dir_ + "/state.json"; }

 private:
  std::string activePath() const { return dir_ + "/active_profile.json"; }
  const std::string dir_;
  const std::string url_;
};

}  // namespace

std::unique_ptr<SettingsStore> NewFileSettingsStore(std::string dir, std::string managementURL) {
  return std::make_unique<FileSettingsStore>(std::move(dir), std::move(managementURL));
}

}  // namespace vl::daemon
