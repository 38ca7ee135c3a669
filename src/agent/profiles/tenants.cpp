// Tenant records and the sign-out of stored enrollments.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "agent/profiles/internal.h"
#include "platform/core/text.h"
#include "platform/fsio/fsio.h"
#include "platform/logging/logging.h"

namespace vl::profiles {
namespace {

using detail::joinPath;

struct DirEntry {
  std::string name;
  bool isDir = false;
};

// The entries of a folder in name order; a missing folder keeps its system
// error.
Result<std::vector<DirEntry>> readDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::FromErrno(errno, "open " + dir));
  std::vector<DirEntry> out;
  errno = 0;
  while (const dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    // Some filesystems leave d_type unset and report DT_UNKNOWN. Only those entries pay for a stat
    // call, and one whose stat fails counts as not a folder.
    bool isDir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::stat(joinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(DirEntry{name, isDir});
  }
  // Saved before closedir, which may set errno itself and hide the result of the read loop.
  const int e = errno;
  ::closedir(d);
  if (e != 0) return Fail(Error::FromErrno(e, "readdirent " + dir));
  // readdir gives no order of its own. Sorting here gives the tenant listings a stable order by
  // file name.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Judged by type and name alone, so a folder called "x.json" is passed over, while a file with
// broken content still counts as a tenant file.
bool isTenantFile(const DirEntry& e) { return !e.isDir && e.name.ends_with(".json"); }

std::string withoutJSON(std::string_view name) {
  if (name.ends_with(".json")) name.remove_suffix(5);
  return std::string(name);
}

// A file that is already gone counts as removed, so a cleanup can be repeated after it stopped
// halfway.
Result<void> removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Error::FromErrno(errno, "remove " + path));
  return {};
}

// The file name of a tenant's settings. An id without a single letter,
// digit, "-" or "_" would name the file ".json", shared by every such id.
Result<std::string> tenantFileName(std::string_view accountID) {
  std::string clean = SanitizeProfileName(accountID);
  // Runs before the comparison below so that an id such as "./..", which cleans to nothing, gets
  // the message about missing letters.
  if (clean.empty()) {
    return Fail(Error::Rpc({RpcCode::InvalidArgument,
                            fmt::format("the tenant id {} has no letters or digits to name its settings file",
                                        Quote(accountID)),
                            {}}));
  }
  // Two ids that clean to one name would share a file and its device key.
  if (clean != accountID) {
    return Fail(Error::Rpc({RpcCode::InvalidArgument,
                            fmt::format("the tenant id {} has characters a settings file name cannot hold",
                                        Quote(accountID)),
                            {}}));
  }
  return clean + ".json";
}

// Strict about types and lenient about gaps: a missing or null field keeps its default and unknown
// keys are ignored, but one value of the wrong type fails the whole list.
Result<std::vector<LocalTenant>> decodeTenants(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  std::vector<LocalTenant> out;
  // A file holding just null reads as an empty list, the same as "[]".
  if (doc.is_null()) return out;
  if (!doc.is_array()) return Fail("json: cannot unmarshal " + std::string(doc.type_name()) + " into []LocalTenant");
  for (const auto& item : doc) {
    if (item.is_null()) {
      // A null entry still takes a place in the list, so "[null]" yields one blank tenant and
      // TenantStoreInUse does not see it as empty.
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) return Fail("json: cannot unmarshal " + std::string(item.type_name()) + " into LocalTenant");
    LocalTenant t;
    // Pairs each key with the member it fills, so both strings share one set of checks and the
    // error can name the key.
    for (const auto& [key, field] : {std::pair{"AccountID", &t.AccountID}, std::pair{"Name", &t.Name}}) {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) continue;
      if (!it->is_string()) return Fail(fmt::format("json: cannot unmarshal {} into LocalTenant.{}", it->type_name(), key));
      *field = it->get<std::string>();
    }
    if (auto it = item.find("IsActive"); it != item.end() && !it->is_null()) {
      if (!it->is_boolean()) return Fail("json: cannot unmarshal " + std::string(it->type_name()) + " into LocalTenant.IsActive");
      t.IsActive = it->get<bool>();
    }
    out.push_back(std::move(t));
  }
  return out;
}

// The parent of the folder that holds `path`.
std::string grandParent(const std::string& path) {
  // For "/s/u1/tenants/a.json" this leaves "/s/u1/tenants", and the second cut gives "/s/u1". A
  // path without a slash leaves an empty string here and ends as ".".
  std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  const size_t slash = dir.rfind('/');
  return slash == std::string::npos ? "." : dir.substr(0, slash);
}

}  // namespace

// ---- tenant files of the user running the process ------------------------------

Result<std::string> ServiceManager::tenantsDir() const {
  // Creates the folder on every call, owner-only because settings files hold private keys. Asking
  // for a tenant's path is therefore enough to make the folder appear, and ListLocalTenants finds
  // it empty rather than missing on first use.
  auto dir = currentUserDir();
  if (!dir) return Fail(dir.error());
  const std::string tenants = joinPath(*dir, "tenants");
  if (auto r = fsio::MkdirAll(tenants, 0700); !r) return Fail(r.error());
  return tenants;
}

// The id is checked before the folder is touched, so a refused id leaves nothing on disk.
Result<std::string> ServiceManager::TenantConfigPath(std::string_view accountID) const {
  auto file = tenantFileName(accountID);
  if (!file) return Fail(file.error());
  auto dir = tenantsDir();
  if (!dir) return Fail(dir.error());
  return joinPath(*dir, *file);
}

// False also covers an id that cannot name a file and a folder that cannot be made; callers who
// need the reason must use TenantConfigPath.
bool ServiceManager::TenantConfigExists(std::string_view accountID) const {
  auto path = TenantConfigPath(accountID);
  return path && detail::exists(*path);
}

// Removes the settings file alone. The active record and the known list stay as they are, unlike
// in Wipe, which also clears a matching active record.
Result<void> ServiceManager::RemoveTenantConfig(std::string_view accountID) const {
  auto path = TenantConfigPath(accountID);
  if (!path) return Fail(path.error());
  return fsio::RemoveJson(*path);
}

// An empty string means no active tenant, whether the record is missing, blank or unreadable. Only
// a failure other than a missing file is logged.
std::string ServiceManager::GetActiveTenant() const {
  auto dir = currentUserDir();
  if (!dir) return "";
  auto text = fsio::ReadFile(joinPath(*dir, "active_tenant.txt"));
  if (!text) {
    if (!Is(text.error(), std::errc::no_such_file_or_directory)) {
      logging::Warn("could not read which tenant is active: {}", text.error());
    }
    return "";
  }
  return detail::trimSpace(*text);
}

// The id is stored without the file name check. An empty id leaves an empty file behind, which
// GetActiveTenant reads as no active tenant.
Result<void> ServiceManager::SetActiveTenant(std::string_view accountID) const {
  auto dir = currentUserDir();
  if (!dir) return Fail(dir.error());
  return detail::writeTextOwnerOnly(joinPath(*dir, "active_tenant.txt"), accountID);
}

Result<void> ServiceManager::SaveKnownTenants(const std::vector<LocalTenant>& tenants) const {
  auto dir = currentUserDir();
  if (!dir) return Fail(dir.error());
  // Made an array explicitly, since a default json value is null and an empty list would then be
  // written as "null" instead of "[]".
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const LocalTenant& t : tenants) {
    nlohmann::ordered_json o;
    o["AccountID"] = t.AccountID;
    o["Name"] = t.Name;
    // Written as false whatever the caller passed. Which tenant is active is recorded in
    // active_tenant.txt, so this list cannot disagree with it.
    o["IsActive"] = false;
    list.push_back(std::move(o));
  }
  return detail::writeTextOwnerOnly(joinPath(*dir, "known_tenants.json"), list.dump());
}

// Best effort: a caller gets an empty list when the file is missing, unreadable or malformed, and
// the last two leave a warning in the log.
std::vector<LocalTenant> ServiceManager::GetKnownTenants() const {
  auto dir = currentUserDir();
  if (!dir) return {};
  auto text = fsio::ReadFile(joinPath(*dir, "known_tenants.json"));
  if (!text) {
    if (!Is(text.error(), std::errc::no_such_file_or_directory)) {
      logging::Warn("failed to read known tenants: {}", text.error());
    }
    return {};
  }
  auto list = decodeTenants(*text);
  if (!list) {
    logging::Warn("failed to parse known tenants: {}", list.error());
    return {};
  }
  return *list;
}

Result<std::vector<LocalTenant>> ServiceManager::ListLocalTenants() const {
  auto dir = tenantsDir();
  if (!dir) return Fail(dir.error());
  auto entries = readDir(*dir);
  if (!entries) return Fail(entries.error());
  // Read once before the loop, so all entries are compared with the same active id.
  const std::string active = GetActiveTenant();
  std::vector<LocalTenant> out;
  for (const DirEntry& e : *entries) {
    if (!isTenantFile(e)) continue;
    auto c = configs_->ReadConfig(joinPath(*dir, e.name));
    if (!c) {
      logging::Warn("skipping unreadable tenant config {}: {}", e.name, c.error());
      // One bad file must not hide the other tenants, so it is logged and left out of the list.
      continue;
    }
    LocalTenant t;
    // Settings without a selected account fall back to the file name: "noid.json" is listed as
    // "noid".
    t.AccountID = c->SelectedAccountID.empty() ? withoutJSON(e.name) : c->SelectedAccountID;
    t.Name = c->TenantName;
    t.IsActive = t.AccountID == active;
    out.push_back(std::move(t));
  }
  return out;
}

// ---- sign-out -------------------------------------------------------------------

Result<std::string> ServiceManager::IdentityConfigPath(std::string_view name, std::string_view user) const {
  // The name and user become parts of a path below, so they are checked before either is used.
  if (auto r = CheckIdentity(name, user); !r) return Fail(r.error());
  // The default profile has a single path that does not depend on the user.
  if (name == kDefaultProfile) return DefaultProfilePath();
  return joinPath(userStateDir(user), std::string(name) + ".json");
}

// Does not fail as a whole: a problem goes into Err and Config stays unset. Path and Tenant are
// filled first, so Wipe can still act on a file that could not be read. Nothing is written back to
// disk.
Enrollment ServiceManager::readEnrollment(const std::string& path, bool tenant) const {
  Enrollment e;
  e.Path = path;
  e.Tenant = tenant;
  auto text = fsio::ReadFile(path);
  if (!text) {
    e.Err = text.error();
    return e;
  }
  auto c = DecodeConfig(*text);
  if (!c) {
    e.Err = Wrap("it is not a settings file", c.error());
    return e;
  }
  // An absent key is accepted, as such a file is still a settings file. Only a key that is present
  // but malformed is reported.
  if (!c->PrivateKey.empty() && !IsValidWireGuardKey(c->PrivateKey)) {
    e.Err = Error("the WireGuard key in it is not valid");
    return e;
  }
  // A file without an address gets the environment's default, in the returned copy only, so users
  // of Config find a URL in it.
  if (!c->ManagementURL) {
    auto u = ParseURL("control plane URL", configs_->Environment().defaultManagementURL);
    if (!u) {
      e.Err = u.error();
      return e;
    }
    c->ManagementURL = std::move(*u);
  }
  e.AccountID = c->SelectedAccountID;
  // Only tenant files are named after their account, so an identity file keeps an empty id. If the
  // path has no slash, npos + 1 wraps to 0 and the whole path is taken as the name.
  if (tenant && e.AccountID.empty()) e.AccountID = withoutJSON(path.substr(path.rfind('/') + 1));
  e.TenantName = c->TenantName;
  // The config is moved out last, after the fields above have been copied from it.
  e.Config = std::move(*c);
  return e;
}

// Gives no entry or one. The stat separates a missing file, which means nothing is enrolled, from
// a file that exists but cannot be read, which is returned as an entry with Err set.
Result<std::vector<Enrollment>> ServiceManager::IdentityEnrollments(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<Enrollment>{};
    return Fail(Wrap(fmt::format("could not check the settings file {}", path), Error::FromErrno(errno, "stat " + path)));
  }
  std::vector<Enrollment> out;
  out.push_back(readEnrollment(path, false));
  return out;
}

Result<std::vector<Enrollment>> ServiceManager::TenantEnrollments(std::string_view user) const {
  // Built from the named user without tenantsDir, so looking at another user's enrollments creates
  // no folder. A missing one means an empty list.
  const std::string dir = joinPath(userStateDir(user), "tenants");
  auto entries = readDir(dir);
  if (!entries) {
    if (Is(entries.error(), std::errc::no_such_file_or_directory)) return std::vector<Enrollment>{};
    return Fail(Wrap(fmt::format("could not list the tenant enrollments in {}", dir), entries.error()));
  }
  std::vector<Enrollment> out;
  for (const DirEntry& e : *entries) {
    if (isTenantFile(e)) out.push_back(readEnrollment(joinPath(dir, e.name), true));
  }
  return out;
}

Result<void> ServiceManager::ResetForSignOut(const std::string& path) const {
  auto text = fsio::ReadFile(path);
  // Passed on without added text; Wipe checks this error for a missing file.
  if (!text) return Fail(text.error());
  auto old = DecodeConfig(*text);
  if (!old) return Fail(Wrap(fmt::format("could not read the settings file {}", path), old.error()));
  // The new settings are derived from the old ones, so a file that cannot be decoded is left
  // unchanged and reported.
  auto fresh = configs_->ResetConfig(*old);
  if (!fresh) return Fail(fresh.error());
  return detail::writeConfig(path, *fresh, true);
}

Result<void> ServiceManager::forgetActiveTenantNaming(const std::string& tenantFile) const {
  // The user's folder is found from the file's own path, because the enrollment does not carry a
  // user name: ".../svc/tenants/acc-1.json" leads to ".../svc/active_tenant.txt".
  const std::string activePath = joinPath(grandParent(tenantFile), "active_tenant.txt");
  auto text = fsio::ReadFile(activePath);
  if (!text) {
    if (Is(text.error(), std::errc::no_such_file_or_directory)) return {};
    return Fail(text.error());
  }
  const std::string id = detail::trimSpace(*text);
  const std::string clean = SanitizeProfileName(id);
  const std::string base = tenantFile.substr(tenantFile.rfind('/') + 1);
  // Compares file names rather than account ids, since an enrollment that failed to load has no
  // id. A record of "acc-1" matches "acc-1.json". Blank ids are ruled out first, or they would
  // match a file named ".json".
  if (!id.empty() && !clean.empty() && base == clean + ".json") return removeIfPresent(activePath);
  return {};
}

// A tenant's file is deleted, while an identity file is kept and rewritten as a fresh device.
Result<void> ServiceManager::Wipe(const Enrollment& e) const {
  if (e.Tenant) {
    // The settings go first; if that fails, the active record still names a file that exists.
    if (auto r = fsio::RemoveJson(e.Path); !r) return r;
    return forgetActiveTenantNaming(e.Path);
  }
  auto r = ResetForSignOut(e.Path);
  // No identity file means there is nothing to sign out, and none is created.
  if (!r && Is(r.error(), std::errc::no_such_file_or_directory)) return {};
  return r;
}

// Looks for tenant files, then an active record, then a known list, and stops at the first sign of
// use. Doubt counts as use: a source that cannot be read answers true and carries the error.
TenantStoreUse ServiceManager::TenantStoreInUse(std::string_view user) const {
  const std::string dir = userStateDir(user);
  auto entries = readDir(joinPath(dir, "tenants"));
  if (!entries && !Is(entries.error(), std::errc::no_such_file_or_directory)) return {true, entries.error()};
  if (entries && std::any_of(entries->begin(), entries->end(), isTenantFile)) return {true, std::nullopt};

  auto active = fsio::ReadFile(joinPath(dir, "active_tenant.txt"));
  if (!active && !Is(active.error(), std::errc::no_such_file_or_directory)) return {true, active.error()};
  if (active && !detail::trimSpace(*active).empty()) return {true, std::nullopt};

  auto known = fsio::ReadFile(joinPath(dir, "known_tenants.json"));
  if (!known && !Is(known.error(), std::errc::no_such_file_or_directory)) return {true, known.error()};
  if (known) {
    auto list = decodeTenants(*known);
    // A list that does not parse counts as in use but without an error, since the file itself
    // could be read.
    if (!list || !list->empty()) return {true, std::nullopt};
  }
  return {false, std::nullopt};
}

Result<void> ServiceManager::ClearTenantRecords(std::string_view user) const {
  const std::string dir = userStateDir(user);
  std::vector<Error> errs;
  // Both files are tried even when the first removal fails, and the failures are gathered into one
  // error with a message per line.
  for (const char* name : {"active_tenant.txt", "known_tenants.json"}) {
    if (auto r = removeIfPresent(joinPath(dir, name)); !r) errs.push_back(r.error());
  }
  if (errs.empty()) return {};
  std::string text;
  for (const Error& e : errs) text += (text.empty() ? "" : "\n") + e.Message();
  return Fail(Error::Gathered(std::move(errs), std::move(text)));
}

Result<void> ServiceManager::ClearStaleActiveTenant(std::string_view user) const {
  const std::string dir = userStateDir(user);
  const std::string activePath = joinPath(dir, "active_tenant.txt");
  auto text = fsio::ReadFile(activePath);
  if (!text) {
    if (Is(text.error(), std::errc::no_such_file_or_directory)) return {};
    return Fail(text.error());
  }
  const std::string id = detail::trimSpace(*text);
  // A blank record names no tenant, so it is not stale and the file stays.
  if (id.empty()) return {};
  const std::string clean = SanitizeProfileName(id);
  struct stat st {};
  // With a record of "t", an existing tenants/t.json keeps it. An id that cleans to nothing can
  // have no file, so its record goes without a lookup.
  if (!clean.empty() && ::stat(joinPath(joinPath(dir, "tenants"), clean + ".json").c_str(), &st) == 0) return {};
  // If the lookup failed for a reason other than a missing file, the tenant may still exist, so
  // the record is kept.
  if (!clean.empty() && errno != ENOENT) return {};
  return removeIfPresent(activePath);
}

}  // namespace vl::profiles
