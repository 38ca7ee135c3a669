// Settings files, identities, tenants and the state folder.
//
// Every identity (a saved sign-in) and every joined tenant has one settings
// file: the JSON form of Config, holding the device's WireGuard and SSH
// private keys. Layout below the state folder (statedir::Root()):
//
//   default.json               settings of the built-in identity "default"
//   active_profile.json        the active identity (ActiveProfileState)
//   state.json                 crash-recovery state of "default"
//   USER/NAME.json             settings of user USER's identity NAME
//   USER/NAME.state.json       its crash-recovery state
//   USER/tenants/ID.json       settings of a joined tenant
//   USER/active_tenant.txt     the active tenant's account id
//   USER/known_tenants.json    the tenants the last sign-in offered
//
// USER, NAME and ID keep only letters, digits, "-" and "_", so no name can
// leave its folder. The command line keeps its own records in the user's
// configuration folder ($XDG_CONFIG_HOME/veltrana or ~/.config/veltrana):
// active_profile.txt and NAME.state.json.
//
// Settings files are always written owner-only (0600) and replaced
// atomically; a file that does not read is reported and never replaced by
// defaults.
//
// Threads: nothing here keeps state between calls or locks anything except
// ProfileManager (its own lock); callers that change one file from several
// tasks serialise the changes. Every operation blocks on file I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace vl::profiles {

// ---- settings file ---------------------------------------------------------

// A service address as the settings file stores it: its parts.
struct URL {
  std::string Scheme;
  std::string Opaque;
  bool HasUser = false;  // user information was given (it is never kept)
  std::string Host;      // host:port, always with a port once parsed
  std::string Path;
  std::string Fragment;
  std::string RawQuery;
  std::string RawPath;
  std::string RawFragment;
  bool ForceQuery = false;
  bool OmitHost = false;

  // scheme://host:port/path?query#fragment
  std::string String() const;
  // The host without its port (IPv6 brackets removed).
  std::string Hostname() const;
  friend bool operator==(const URL&, const URL&) = default;
};

// A client certificate for mutual TLS, checked to match its key.
struct ClientCertKeyPair {
  std::string CertificatePEM;
  std::string PrivateKeyPEM;
};

// The settings of one identity or tenant. Field order is the file's key
// order.
struct Config {
  std::string PrivateKey;  // WireGuard, standard Base64
  std::string PreSharedKey;
  std::optional<URL> ManagementURL;
  std::optional<URL> AdminURL;
  std::string WgIface;
  int WgPort = 0;
  std::optional<bool> NetworkMonitor;
  std::optional<std::vector<std::string>> IFaceBlackList;
  bool DisableIPv6Discovery = false;
  bool RosenpassEnabled = false;
  bool RosenpassPermissive = false;
  std::optional<bool> ServerSSHAllowed;
  bool DisableClientRoutes = false;
  bool DisableServerRoutes = false;
  bool DisableDNS = false;
  bool DisableFirewall = false;
  bool BlockLANAccess = false;
  bool BlockInbound = false;
  std::optional<bool> DisableNotifications;
  std::optional<std::vector<std::string>> DNSLabels;  // punycode
  std::string ClientEnv;
  std::string SelectedAccountID;
  std::string TenantName;
  std::string SSHKey;  // PEM
  std::optional<std::vector<std::string>> NATExternalIPs;
  std::string CustomDNSAddress;
  bool DisableAutoConnect = false;
  std::chrono::nanoseconds DNSRouteInterval{0};
  std::string ClientCertPath;
  std::string ClientCertKeyPath;
  bool LazyConnectionEnabled = false;
  std::string MachineID;

  // In memory only; never written or read.
  std::string ApprovalNote;
  bool AskApprovalAgain = false;
  std::optional<profiles::ClientCertKeyPair> ClientCertKeyPair;
};

// A requested change of one settings file. Empty texts and absent values
// change nothing; a present list, even an empty one, is a value.
struct ConfigInput {
  std::string ManagementURL;
  std::string AdminURL;
  std::string ConfigPath;     // always required
  std::string StateFilePath;  // carried for callers; unused here
  std::optional<std::string> PreSharedKey;  // "**********" counts as absent
  std::optional<bool> ServerSSHAllowed;
  std::optional<std::vector<std::string>> NATExternalIPs;
  std::optional<std::string> CustomDNSAddress;  // bytes; empty clears
  std::optional<bool> RosenpassEnabled;
  std::optional<bool> RosenpassPermissive;
  std::optional<std::string> InterfaceName;
  std::optional<int> WireguardPort;
  std::optional<bool> NetworkMonitor;
  std::optional<bool> DisableAutoConnect;
  std::vector<std::string> ExtraIFaceBlackList;
  std::optional<std::chrono::nanoseconds> DNSRouteInterval;
  std::string ClientCertPath;
  std::string ClientCertKeyPath;
  std::optional<bool> DisableClientRoutes;
  std::optional<bool> DisableServerRoutes;
  std::optional<bool> DisableDNS;
  std::optional<bool> DisableFirewall;
  std::optional<bool> BlockLANAccess;
  std::optional<bool> BlockInbound;
  std::optional<bool> DisableNotifications;
  std::optional<std::vector<std::string>> DNSLabels;  // punycode
  std::optional<bool> LazyConnectionEnabled;
};

inline constexpr std::string_view kDefaultInterfaceName = "vl0";
inline constexpr std::chrono::nanoseconds kDefaultDNSRouteInterval = std::chrono::seconds(60);
inline constexpr std::string_view kMaskedPreSharedKey = "**********";
// The interface deny list of a file that has none.
const std::vector<std::string>& DefaultIFaceBlackList();

// What the settings code takes from the build and the machine; fixed for
// the life of a ConfigStore.
struct ConfigEnvironment {
  std::string envName;     // this build's environment ("prod")
  std::string defaultManagementURL;
  std::string defaultAdminURL;
  std::string machineIDPath = "/etc/machine-id";

  // The build's values (buildinfo), read once.
  static const ConfigEnvironment& Build();
};

// The settings-file operations. Stateless apart from its environment.
class ConfigStore {
 public:
  explicit ConfigStore(ConfigEnvironment env = ConfigEnvironment::Build());

  // Reads an existing file, fills defaults and rewrites it when that
  // changed anything. "no settings file at <path>"; "could not read the
  // settings file <path>: <cause>".
  Result<Config> GetConfig(const std::string& path) const;
  // As GetConfig after restricting the folder; creates an absent file.
  // Read errors are returned as they are; a bad file is left untouched.
  Result<Config> ReadConfig(const std::string& path) const;
  // Merges the request into an existing file.
  Result<Config> UpdateConfig(const ConfigInput& input) const;
  // Merges into an existing file or creates it from the request.
  Result<Config> UpdateOrCreateConfig(const ConfigInput& input) const;
  // A new WireGuard key in the file and in `config`, only when the file
  // still holds config's key.
  Result<void> RenewDeviceKey(Config& config, const std::string& path) const;
  // Fails with the copied-data text when the file was made on another
  // machine.
  Result<void> CheckMachine(const Config& config) const;

  // A new record (ServerSSHAllowed false, new keys, every default) with the
  // request applied; nothing is written.
  Result<Config> CreateNewConfig(const ConfigInput& input) const;
  // The record a sign-out leaves: new keys and defaults, keeping only the
  // addresses and ClientEnv of `old`.
  Result<Config> ResetConfig(const Config& old) const;

  // The machine identifier: /etc/machine-id trimmed, or "" when unreadable.
  std::string CurrentMachineID() const;
  const ConfigEnvironment& Environment() const { return env_; }

  struct Applied {
    bool changed = false;
  };
  // Merges `input` into `config` (the defaults are filled on the way).
  Result<Applied> Apply(Config& config, const ConfigInput& input) const;

 private:
  Result<Config> update(const ConfigInput& input) const;
  Result<bool> followInstalledEnv(Config& config) const;

  ConfigEnvironment env_;
};

// The process's store (the build's environment).
const ConfigStore& DefaultConfigStore();

// The settings file as JSON text and back. Decoding checks every type;
// unknown keys are ignored, null keeps the default.
std::string EncodeConfig(const Config& config);
Result<Config> DecodeConfig(std::string_view json);

// Parses a service address: absolute, http or https, port filled in.
// `label` names the setting in messages.
Result<URL> ParseURL(std::string_view label, std::string_view text);

// A new WireGuard private key, clamped, standard Base64.
std::string GenerateKey();
// Whether `text` is standard Base64 of 32 bytes.
bool IsValidWireGuardKey(std::string_view text);

// ---- names -----------------------------------------------------------------

// The failure of a name check; Is(err, ErrInvalidIdentity) holds for it.
inline const Error ErrInvalidIdentity = Error::Sentinel("not a valid identity name or user");

// Keeps Unicode letters and decimal digits, "_" and "-".
std::string SanitizeProfileName(std::string_view name);
bool ValidProfileName(std::string_view name);
Result<void> CheckIdentityName(std::string_view name);
Result<void> CheckOSUser(std::string_view user);
// CheckIdentityName, then CheckOSUser unless the name is "default".
Result<void> CheckIdentity(std::string_view name, std::string_view user);
// Whether `name` can name the tunnel interface on `system` (as the build
// information names it: "linux", "freebsd", "darwin", ...): on Linux and
// FreeBSD 1 to 15 characters, not "." or "..", with no space, "/" or ":"; on
// macOS a utun name.
Result<void> CheckInterfaceName(std::string_view system, std::string_view name);

inline constexpr std::string_view kDefaultProfile = "default";

// ---- identities (agent service) --------------------------------------------

struct ActiveProfileState {
  std::string Name;
  std::string Username;
  friend bool operator==(const ActiveProfileState&, const ActiveProfileState&) = default;
};

struct Profile {
  std::string Name;
  bool IsActive = false;
  bool IsDefault() const { return Name == kDefaultProfile; }
  friend bool operator==(const Profile&, const Profile&) = default;
};

// A tenant offered by a sign-in, or joined.
struct LocalTenant {
  std::string AccountID;
  std::string Name;
  bool IsActive = false;
  friend bool operator==(const LocalTenant&, const LocalTenant&) = default;
};

// One sign-in stored on the device, as a sign-out sees it.
struct Enrollment {
  std::string Path;
  bool Tenant = false;
  std::string AccountID;
  std::string TenantName;
  std::optional<profiles::Config> Config;
  std::optional<Error> Err;
};

struct TenantStoreUse {
  bool inUse = false;
  std::optional<Error> err;
};

// The agent service's store in the state folder.
class ServiceManager {
 public:
  struct Options {
    std::string root;         // empty: statedir::Root()
    std::string currentUser;  // empty: the effective user's account name
    const ConfigStore* configs = nullptr;  // null: DefaultConfigStore()
  };
  ServiceManager();
  explicit ServiceManager(Options options);

  const std::string& Root() const { return root_; }

  // Identities.
  Result<void> CheckDefaultProfile() const;
  Result<void> CreateDefaultProfile() const;
  std::string DefaultProfilePath() const;
  Result<ActiveProfileState> GetActiveProfileState() const;
  Result<void> SetActiveProfileState(const ActiveProfileState& state) const;
  Result<void> SetActiveProfileStateToDefault() const;
  Result<void> AddProfile(std::string_view name, std::string_view user) const;
  Result<void> RemoveProfile(std::string_view name, std::string_view user) const;
  Result<std::vector<Profile>> ListProfiles(std::string_view user) const;
  // VL_DNS_STATE_PATH, else the active identity's state file.
  std::string GetStatePath() const;
  // The settings file of an identity (ActiveProfileState::FilePath).
  Result<std::string> FilePath(const ActiveProfileState& state) const;
  // The settings file of a profile of the user running the process.
  Result<std::string> FilePath(const Profile& profile) const;

  // Tenants of the user running the process.
  Result<std::string> TenantConfigPath(std::string_view accountID) const;
  bool TenantConfigExists(std::string_view accountID) const;
  Result<void> RemoveTenantConfig(std::string_view accountID) const;
  std::string GetActiveTenant() const;
  Result<void> SetActiveTenant(std::string_view accountID) const;
  Result<void> SaveKnownTenants(const std::vector<LocalTenant>& tenants) const;
  std::vector<LocalTenant> GetKnownTenants() const;
  Result<std::vector<LocalTenant>> ListLocalTenants() const;

  // Sign-out.
  Result<std::string> IdentityConfigPath(std::string_view name, std::string_view user) const;
  Result<std::vector<Enrollment>> IdentityEnrollments(const std::string& path) const;
  Result<std::vector<Enrollment>> TenantEnrollments(std::string_view user) const;
  Result<void> Wipe(const Enrollment& enrollment) const;
  TenantStoreUse TenantStoreInUse(std::string_view user) const;
  Result<void> ClearTenantRecords(std::string_view user) const;
  Result<void> ClearStaleActiveTenant(std::string_view user) const;
  // Replaces the identity's file by a fresh one (ResetConfig).
  Result<void> ResetForSignOut(const std::string& path) const;

 private:
  std::string userStateDir(std::string_view user) const;
  Result<std::string> getConfigDirForUser(std::string_view user) const;
  Result<std::string> currentUserDir() const;
  Result<std::string> tenantsDir() const;
  Result<void> writeDefaultActive() const;
  Enrollment readEnrollment(const std::string& path, bool tenant) const;
  Result<void> forgetActiveTenantNaming(const std::string& tenantFile) const;

  std::string root_;
  std::string currentUser_;
  const ConfigStore* configs_;
};

// The account name of the effective user.
Result<std::string> CurrentUserName();

// ---- the command line's records -------------------------------------------

struct ProfileState {
  std::string Email;
};

// The command line's own records in its configuration folder.
// Thread-safe.
class ProfileManager {
 public:
  // `configDir` empty: $XDG_CONFIG_HOME/veltrana or $HOME/.config/veltrana,
  // looked up at every call.
  explicit ProfileManager(std::string configDir = "");

  Result<Profile> GetActiveProfile() const;
  Result<void> SwitchProfile(std::string_view name) const;
  Result<ProfileState> GetProfileState(std::string_view name) const;
  Result<void> SetActiveProfileState(const ProfileState& state) const;
  Result<void> ClearProfileState(std::string_view name) const;

 private:
  Result<std::string> getConfigDir() const;
  std::string getActiveProfileState() const;
  Result<void> setActiveProfileState(std::string_view name) const;

  std::string configDir_;
  mutable std::mutex mu_;
};

}  // namespace vl::profiles
