// Identities in the state folder, and the command line's own records.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "agent/profiles/internal.h"
#include "agent/statedir/statedir.h"
#include "platform/core/hex.h"
#include "platform/envnames/envnames.h"
#include "platform/fsio/fsio.h"
#include "platform/logging/logging.h"

namespace vl::profiles {

namespace detail {

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// Also narrows a file that existed with a wider mode.
Result<void> writeTextOwnerOnly(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  Result<void> out;
  if (::fchmod(fd, 0600) != 0) out = Fail(Error::FromErrno(errno, "chmod " + path));
  size_t done = 0;
  while (out && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out = Fail(Error::FromErrno(errno, "write " + path));
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && out) out = Fail(Error::FromErrno(errno, "close " + path));
  return out;
}

std::string trimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace detail

using detail::joinPath;

Result<std::string> CurrentUserName() {
  const uid_t uid = ::geteuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return Fail(Error::FromErrno(rc, "user: lookup userid " + std::to_string(uid)));
  if (found == nullptr) return Fail(fmt::format("user: unknown userid {}", uid));
  return std::string(pw.pw_name);
}

// ---- ServiceManager: identities ------------------------------------------------

ServiceManager::ServiceManager() : ServiceManager(Options{}) {}

ServiceManager::ServiceManager(Options o)
    : root_(o.root.empty() ? statedir::Root() : std::move(o.root)),
      currentUser_(std::move(o.currentUser)),
      configs_(o.configs != nullptr ? o.configs : &DefaultConfigStore()) {}

std::string ServiceManager::DefaultProfilePath() const { return joinPath(root_, "default.json"); }

std::string ServiceManager::userStateDir(std::string_view user) const {
  // The cleaned name reads well but is not unique ("john.smith" and
  // "johnsmith" clean alike): when cleaning changed the name, a short digest
  // of the real one follows after a "." (which no cleaned name holds), so
  // every user has a folder of their own.
  std::string dir = SanitizeProfileName(user);
  if (dir != user) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(user.data()), user.size(), digest);
    dir += "." + HexEncode(std::span<const uint8_t>(digest, 6));
  }
  return joinPath(root_, dir);
}

Result<std::string> ServiceManager::getConfigDirForUser(std::string_view user) const {
  if (auto r = CheckOSUser(user); !r) return Fail(r.error());
  const std::string dir = userStateDir(user);
  if (!detail::exists(dir)) {
    if (auto r = fsio::MkdirAll(dir, 0700); !r) return Fail(r.error());
  }
  return dir;
}

Result<std::string> ServiceManager::currentUserDir() const {
  std::string user = currentUser_;
  if (user.empty()) {
    auto name = CurrentUserName();
    if (!name) return Fail(name.error());
    user = *name;
  }
  return getConfigDirForUser(user);
}

Result<void> ServiceManager::CheckDefaultProfile() const {
  if (auto r = fsio::MkdirAll(root_, 0700); !r) return Fail(Wrap("could not create the agent state folder", r.error()));
  const std::string path = DefaultProfilePath();
  if (!detail::exists(path)) return Fail("the default identity does not exist yet");
  logging::Debug("default profile file {} is already there", path);
  return {};
}

Result<void> ServiceManager::CreateDefaultProfile() const {
  const std::string path = DefaultProfilePath();
  if (auto r = configs_->UpdateOrCreateConfig(detail::inputFor(path)); !r) {
    return Fail(Wrap("could not set up the default identity", r.error()));
  }
  logging::Info("wrote the default profile to {}", path);
  return {};
}

Result<std::string> ServiceManager::FilePath(const ActiveProfileState& state) const {
  if (auto r = CheckIdentity(state.Name, state.Username); !r) return Fail(r.error());
  if (state.Name == kDefaultProfile) return DefaultProfilePath();
  auto dir = getConfigDirForUser(state.Username);
  if (!dir) return Fail(Wrap(fmt::format("could not find the settings folder of user {}", state.Username), dir.error()));
  return joinPath(*dir, state.Name + ".json");
}

Result<std::string> ServiceManager::FilePath(const Profile& profile) const {
  if (profile.Name.empty()) return Fail("the active identity has no name");
  if (profile.Name == kDefaultProfile) return DefaultProfilePath();
  // The name becomes a file name: only names that stay in their folder.
  if (auto r = CheckIdentityName(profile.Name); !r) return Fail(r.error());
  std::string user = currentUser_;
  if (user.empty()) {
    auto name = CurrentUserName();
    if (!name) return Fail(Wrap("could not look up the current user", name.error()));
    user = *name;
  }
  auto dir = getConfigDirForUser(user);
  if (!dir) return Fail(Wrap(fmt::format("could not find the settings folder of user {}", user), dir.error()));
  return joinPath(*dir, profile.Name + ".json");
}

Result<void> ServiceManager::writeDefaultActive() const {
  if (auto r = SetActiveProfileState(ActiveProfileState{std::string(kDefaultProfile), ""}); !r) {
    return Fail(Wrap("could not fall back to the default identity", r.error()));
  }
  return {};
}

Result<ActiveProfileState> ServiceManager::GetActiveProfileState() const {
  const std::string path = joinPath(root_, "active_profile.json");
  const ActiveProfileState fallback{std::string(kDefaultProfile), ""};

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      Error err = Wrap(fmt::format("could not check the active identity record {}", path),
                       Error::FromErrno(errno, "stat " + path));
      return Fail(Wrap("could not record the default identity as active", err));
    }
    if (auto r = writeDefaultActive(); !r) return Fail(Wrap("could not record the default identity as active", r.error()));
  }

  auto doc = fsio::ReadJson(path);
  if (!doc) {
    if (!Is(doc.error(), std::errc::no_such_file_or_directory)) {
      return Fail(Wrap("the active identity record is unreadable", doc.error()));
    }
    if (auto r = writeDefaultActive(); !r) return Fail(r.error());
    return fallback;
  }
  ActiveProfileState state;
  if (!doc->is_object()) {
    return Fail(Wrap("the active identity record is unreadable",
                     Error("json: cannot unmarshal " + std::string(doc->type_name()) + " into ActiveProfileState")));
  }
  for (const auto& [key, field] : {std::pair{"name", &state.Name}, std::pair{"username", &state.Username}}) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) {
      return Fail(Wrap("the active identity record is unreadable",
                       Error(fmt::format("json: cannot unmarshal {} into ActiveProfileState.{} of type string",
                                         it->type_name(), key))));
    }
    *field = it->get<std::string>();
  }
  if (state.Name.empty()) {
    if (auto r = writeDefaultActive(); !r) return Fail(r.error());
    return fallback;
  }
  if (auto check = CheckIdentity(state.Name, state.Username); !check) {
    logging::Warn("the active identity record is not valid ({}), going back to the default identity", check.error());
    if (auto r = writeDefaultActive(); !r) return Fail(r.error());
    return fallback;
  }
  return state;
}

Result<void> ServiceManager::SetActiveProfileState(const ActiveProfileState& state) const {
  if (state.Name.empty()) return Fail("an identity needs a name to become active");
  if (state.Name != kDefaultProfile && state.Username.empty()) {
    return Fail(fmt::format("only the default identity can go without a user name; \"{}\" needs one", state.Name));
  }
  if (auto r = CheckIdentity(state.Name, state.Username); !r) return r;
  nlohmann::ordered_json doc;
  doc["name"] = state.Name;
  doc["username"] = state.Username;
  const std::string path = joinPath(root_, "active_profile.json");
  if (auto r = fsio::WriteJsonWithRestrictedPermission(Context::Background(), path, doc); !r) {
    return Fail(Wrap("could not save the active identity record", r.error()));
  }
  logging::Info("active profile is now {} (user {})", state.Name, state.Username);
  return {};
}

Result<void> ServiceManager::SetActiveProfileStateToDefault() const {
  return SetActiveProfileState(ActiveProfileState{std::string(kDefaultProfile), ""});
}

Result<void> ServiceManager::AddProfile(std::string_view name, std::string_view user) const {
  if (auto r = CheckIdentityName(name); !r) return r;
  if (name == kDefaultProfile) return Fail("\"default\" is reserved and cannot name a new identity");
  if (auto r = CheckOSUser(user); !r) return r;
  auto dir = getConfigDirForUser(user);
  if (!dir) return Fail(Wrap("could not find the settings folder", dir.error()));
  const std::string path = joinPath(*dir, std::string(name) + ".json");
  if (detail::exists(path)) return Fail("an identity with that name already exists");
  auto c = configs_->CreateNewConfig(detail::inputFor(path));
  if (!c) return Fail(Wrap("could not prepare the identity settings", c.error()));
  if (auto r = detail::writeConfig(path, *c, false); !r) {
    return Fail(Wrap("could not save the identity settings", r.error()));
  }
  return {};
}

Result<void> ServiceManager::RemoveProfile(std::string_view name, std::string_view user) const {
  if (auto r = CheckIdentityName(name); !r) return r;
  if (name == kDefaultProfile) return Fail("the \"default\" identity is built in and cannot be deleted");
  if (auto r = CheckOSUser(user); !r) return r;
  auto dir = getConfigDirForUser(user);
  if (!dir) return Fail(Wrap("could not find the settings folder", dir.error()));
  const std::string path = joinPath(*dir, std::string(name) + ".json");
  if (!detail::exists(path)) return Fail("no identity with that name exists");
  auto active = GetActiveProfileState();
  if (!active) return Fail(Wrap("could not tell which identity is active", active.error()));
  if (active->Name == name) {
    return Fail(fmt::format("identity {} is in use; switch to another one before deleting it", name));
  }
  if (auto r = fsio::RemoveJson(path); !r) return Fail(Wrap("could not delete the identity settings", r.error()));
  return {};
}

Result<std::vector<Profile>> ServiceManager::ListProfiles(std::string_view user) const {
  auto dir = getConfigDirForUser(user);
  if (!dir) return Fail(Wrap("could not find the settings folder", dir.error()));
  auto files = fsio::ListFiles(*dir, "*.json");
  if (!files) return Fail(Wrap("could not list the saved identities", files.error()));
  auto active = GetActiveProfileState();
  const std::string activeName = active ? active->Name : "";

  std::vector<Profile> out;
  out.push_back(Profile{std::string(kDefaultProfile), activeName.empty() || activeName == kDefaultProfile});
  for (const std::string& path : *files) {
    if (path.ends_with("state.json")) continue;
    std::string name = path.substr(path.rfind('/') + 1);
    name.resize(name.size() - std::string_view(".json").size());
    const bool isActive = !activeName.empty() && activeName == name;
    out.push_back(Profile{std::move(name), isActive});
  }
  return out;
}

std::string ServiceManager::GetStatePath() const {
  if (auto env = envnames::Lookup("VL_DNS_STATE_PATH"); env && !env->empty()) return *env;
  const std::string fallback = joinPath(root_, "state.json");
  auto active = GetActiveProfileState();
  if (!active) {
    logging::Warn("active identity is unreadable, using the default state path: {}", active.error());
    return fallback;
  }
  if (active->Name == kDefaultProfile) return fallback;
  auto dir = getConfigDirForUser(active->Username);
  if (!dir) {
    logging::Warn("could not resolve the config folder of user {}, using the default state path: {}",
                  active->Username, dir.error());
    return fallback;
  }
  return joinPath(*dir, active->Name + ".state.json");
}

// ---- ProfileManager -------------------------------------------------------------

ProfileManager::ProfileManager(std::string configDir) : configDir_(std::move(configDir)) {}

Result<std::string> ProfileManager::getConfigDir() const {
  std::string dir = configDir_;
  if (dir.empty()) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (xdg != nullptr && xdg[0] == '/') {
      dir = joinPath(xdg, "veltrana");
    } else if (home != nullptr && home[0] != '\0') {
      dir = joinPath(joinPath(home, ".config"), "veltrana");
    } else {
      return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    }
  }
  if (!detail::exists(dir)) {
    if (auto r = fsio::MkdirAll(dir, 0700); !r) return Fail(r.error());
  }
  return dir;
}

std::string ProfileManager::getActiveProfileState() const {
  const std::string fallback(kDefaultProfile);
  auto dir = getConfigDir();
  if (!dir) {
    logging::Warn("could not resolve the config folder: {}", dir.error());
    return fallback;
  }
  const std::string path = joinPath(*dir, "active_profile.txt");
  auto text = fsio::ReadFile(path);
  if (!text) {
    if (Is(text.error(), std::errc::no_such_file_or_directory)) {
      if (auto r = setActiveProfileState(fallback); !r) {
        logging::Warn("could not write the default active profile: {}", r.error());
      }
    } else {
      logging::Warn("active identity file is unreadable: {}", text.error());
    }
    return fallback;
  }
  std::string name = detail::trimSpace(*text);
  if (name.empty()) {
    logging::Warn("active profile file is empty, falling back to {}", fallback);
    return fallback;
  }
  return name;
}

Result<void> ProfileManager::setActiveProfileState(std::string_view name) const {
  auto dir = getConfigDir();
  if (!dir) return Fail(Wrap("could not find the settings folder", dir.error()));
  if (auto r = detail::writeTextOwnerOnly(joinPath(*dir, "active_profile.txt"), name); !r) {
    return Fail(Wrap("could not save the active identity record", r.error()));
  }
  return {};
}

Result<Profile> ProfileManager::GetActiveProfile() const {
  std::lock_guard lock(mu_);
  return Profile{getActiveProfileState(), false};
}

Result<void> ProfileManager::SwitchProfile(std::string_view name) const {
  if (auto r = setActiveProfileState(SanitizeProfileName(name)); !r) {
    return Fail(Wrap("could not switch identity", r.error()));
  }
  return {};
}

Result<ProfileState> ProfileManager::GetProfileState(std::string_view name) const {
  // The name becomes a file name: refuse one that would leave the folder.
  if (auto r = CheckIdentityName(name); !r) return Fail(r.error());
  auto dir = getConfigDir();
  if (!dir) return Fail(Wrap("get config directory", dir.error()));
  const std::string path = joinPath(*dir, std::string(name) + ".state.json");
  auto doc = fsio::ReadJson(path);
  if (!doc) {
    if (Is(doc.error(), std::errc::no_such_file_or_directory)) return Fail("the identity record is missing");
    return Fail(Wrap("could not read the identity record", doc.error()));
  }
  ProfileState state;
  if (!doc->is_object()) {
    return Fail(Wrap("could not read the identity record",
                     Error("json: cannot unmarshal " + std::string(doc->type_name()) + " into ProfileState")));
  }
  if (auto it = doc->find("email"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) {
      return Fail(Wrap("could not read the identity record",
                       Error(fmt::format("json: cannot unmarshal {} into ProfileState.email of type string",
                                         it->type_name()))));
    }
    state.Email = it->get<std::string>();
  }
  return state;
}

Result<void> ProfileManager::SetActiveProfileState(const ProfileState& state) const {
  auto active = GetActiveProfile();
  const std::string name = active ? active->Name : std::string(kDefaultProfile);
  // active_profile.txt is not validated when read; its name must still
  // stay inside the folder.
  if (auto r = CheckIdentityName(name); !r) return Fail(Wrap("could not save the identity record", r.error()));
  auto dir = getConfigDir();
  if (!dir) return Fail(Wrap("get config directory", dir.error()));
  nlohmann::ordered_json doc;
  doc["email"] = state.Email;
  if (auto r = fsio::WriteJsonWithRestrictedPermission(Context::Background(), joinPath(*dir, name + ".state.json"), doc);
      !r) {
    return Fail(Wrap("could not save the identity record", r.error()));
  }
  return {};
}

Result<void> ProfileManager::ClearProfileState(std::string_view name) const {
  auto dir = getConfigDir();
  if (!dir) return Fail(Wrap("get config directory", dir.error()));
  const std::string clean = SanitizeProfileName(name);
  if (clean.empty()) return {};  // no record can carry that name
  const std::string path = joinPath(*dir, clean + ".state.json");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Wrap("could not delete the identity record", Error::FromErrno(errno, "remove " + path)));
  }
  return {};
}

}  // namespace vl::profiles
