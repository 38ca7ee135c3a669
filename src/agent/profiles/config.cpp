// The settings file: its JSON form, the defaults, merging a request, and the
// reading and writing of the file.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include <fmt/format.h>

#include "agent/profiles/internal.h"
#include "agent/shell/shell.h"
#include "api/netmap/netmap.h"
#include "platform/buildinfo/buildinfo.h"
#include "platform/core/text.h"
#include "platform/cryptobox/cryptobox.h"
#include "platform/fsio/fsio.h"
#include "platform/logging/logging.h"

namespace vl::profiles {
namespace {

using json = nlohmann::ordered_json;

std::string joinBlank(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ' ';
    out += v[i];
  }
  return out;
}

// ---- JSON ------------------------------------------------------------------

json encodeURL(const std::optional<URL>& u) {
  if (!u) return nullptr;
  json o;
  o["Scheme"] = u->Scheme;
  o["Opaque"] = u->Opaque;
  o["User"] = u->HasUser ? json::object() : json(nullptr);
  o["Host"] = u->Host;
  o["Path"] = u->Path;
  o["Fragment"] = u->Fragment;
  o["RawQuery"] = u->RawQuery;
  o["RawPath"] = u->RawPath;
  o["RawFragment"] = u->RawFragment;
  o["ForceQuery"] = u->ForceQuery;
  o["OmitHost"] = u->OmitHost;
  return o;
}

template <typename T>
json optionalJSON(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

std::string typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "null";
  }
}

// Reads the keys of one JSON object into typed fields. A key that is absent
// or null leaves the field as it is; a value of another type is an error.
class FieldReader {
 public:
  // Holds a reference to the object, not a copy, so the JSON document has to outlive the reader.
  // The record name is used only in error messages, as in "Config.WgPort".
  FieldReader(const json& obj, std::string record) : obj_(obj), record_(std::move(record)) {}

  const std::optional<Error>& Err() const { return err_; }

  // Each typed read starts here. Once an error is recorded it returns null for every further key,
  // so later reads do nothing and the first error is the one reported. That lets decodeConfig run
  // through all its reads and test Err() once at the end. The returned pointer points into the
  // document.
  const json* find(const char* key) {
    if (err_) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void mismatch(const char* key, const json& v, std::string_view want) {
    err_ = Error(fmt::format("json: cannot unmarshal {} into {}.{} of type {}", typeName(v), record_, key, want));
  }

  void Text(const char* key, std::string& out) {
    if (const json* v = find(key)) {
      if (!v->is_string()) return mismatch(key, *v, "string");
      out = v->get<std::string>();
    }
  }
  void Bool(const char* key, bool& out) {
    if (const json* v = find(key)) {
      if (!v->is_boolean()) return mismatch(key, *v, "bool");
      out = v->get<bool>();
    }
  }
  void OptBool(const char* key, std::optional<bool>& out) {
    if (const json* v = find(key)) {
      if (!v->is_boolean()) return mismatch(key, *v, "bool");
      out = v->get<bool>();
    }
  }
  // Accepts whole numbers only; a value written as 1.0 is parsed as a float and refused as a
  // mismatch. The caller passes a 64-bit variable and narrows it afterwards, which the bounds
  // given here make lossless.
  void Int(const char* key, int64_t lo, int64_t hi, int64_t& out) {
    if (const json* v = find(key)) {
      if (!v->is_number_integer()) return mismatch(key, *v, "int");
      // The parser stores non-negative numbers as unsigned, so those are compared with the upper
      // bound in unsigned form; reading them as int64_t first could wrap a huge value into a
      // negative one. With hi at 2147483647, 3000000000 is refused here, while -5 takes the signed
      // branch and is checked against both bounds. The cast needs hi to be zero or more, and the
      // unsigned branch never looks at lo.
      if (v->is_number_unsigned() ? v->get<uint64_t>() > static_cast<uint64_t>(hi)
                                  : (v->get<int64_t>() < lo || v->get<int64_t>() > hi)) {
        err_ = Error(fmt::format("json: value {} of {}.{} is out of range", v->dump(), record_, key));
        return;
      }
      out = v->get<int64_t>();
    }
  }
  // The list is built aside and moved into the field only when every element has passed, so a bad
  // element leaves the field untouched. An empty array yields a set but empty list, which is not
  // the same as an unset one.
  void TextList(const char* key, std::optional<std::vector<std::string>>& out) {
    if (const json* v = find(key)) {
      if (!v->is_array()) return mismatch(key, *v, "[]string");
      std::vector<std::string> items;
      for (const json& e : *v) {
        // A null element becomes an empty string instead of an error: ["a", null] is read as "a"
        // and "".
        if (e.is_null()) {
          items.emplace_back();
          continue;
        }
        if (!e.is_string()) return mismatch(key, e, "string");
        items.push_back(e.get<std::string>());
      }
      out = std::move(items);
    }
  }
  // Reads the nested object with a reader of its own, so messages name the inner field, as in
  // "URL.Host". The result replaces the whole address: keys missing from the object take the
  // initial values of URL, not those of the address held before.
  void Url(const char* key, std::optional<URL>& out) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_object()) return mismatch(key, *v, "url.URL");
    URL u;
    FieldReader r(*v, "URL");
    r.Text("Scheme", u.Scheme);
    r.Text("Opaque", u.Opaque);
    // Uses find directly because only the presence of the object counts; its contents are not
    // read. A value of another type sets the inner error, which makes the reads below do nothing
    // and is passed on after them.
    if (const json* user = r.find("User")) {
      if (!user->is_object()) r.mismatch("User", *user, "url.Userinfo");
      u.HasUser = true;
    }
    r.Text("Host", u.Host);
    r.Text("Path", u.Path);
    r.Text("Fragment", u.Fragment);
    r.Text("RawQuery", u.RawQuery);
    r.Text("RawPath", u.RawPath);
    r.Text("RawFragment", u.RawFragment);
    r.Bool("ForceQuery", u.ForceQuery);
    r.Bool("OmitHost", u.OmitHost);
    // The inner reader's error has to be copied out, or the outer reader would carry on with the
    // address silently left unset.
    if (r.Err()) {
      err_ = r.Err();
      return;
    }
    out = std::move(u);
  }

 private:
  const json& obj_;
  std::string record_;
  std::optional<Error> err_;
};

// Starts from a default Config and overwrites only the keys that are present, so a file written
// before a setting existed still loads, with that setting at its initial value. Unknown keys are
// ignored and are lost at the next write. The key names must stay equal to those in configJSON.
Result<Config> decodeConfig(const json& doc) {
  if (!doc.is_object()) return Fail(fmt::format("json: cannot unmarshal {} into Config", typeName(doc)));
  Config c;
  FieldReader r(doc, "Config");
  int64_t port = 0, interval = 0;
  r.Text("PrivateKey", c.PrivateKey);
  r.Text("PreSharedKey", c.PreSharedKey);
  r.Url("ManagementURL", c.ManagementURL);
  r.Url("AdminURL", c.AdminURL);
  r.Text("WgIface", c.WgIface);
  // The bounds are those of a 32-bit integer, not of a port number, so that the narrowing cast
  // below cannot change the value: 70000 is accepted here and 3000000000 is refused.
  r.Int("WgPort", INT32_MIN, INT32_MAX, port);
  r.OptBool("NetworkMonitor", c.NetworkMonitor);
  r.TextList("IFaceBlackList", c.IFaceBlackList);
  r.Bool("DisableIPv6Discovery", c.DisableIPv6Discovery);
  r.Bool("RosenpassEnabled", c.RosenpassEnabled);
  r.Bool("RosenpassPermissive", c.RosenpassPermissive);
  r.OptBool("ServerSSHAllowed", c.ServerSSHAllowed);
  r.Bool("DisableClientRoutes", c.DisableClientRoutes);
  r.Bool("DisableServerRoutes", c.DisableServerRoutes);
  r.Bool("DisableDNS", c.DisableDNS);
  r.Bool("DisableFirewall", c.DisableFirewall);
  r.Bool("BlockLANAccess", c.BlockLANAccess);
  r.Bool("BlockInbound", c.BlockInbound);
  r.OptBool("DisableNotifications", c.DisableNotifications);
  r.TextList("DNSLabels", c.DNSLabels);
  r.Text("ClientEnv", c.ClientEnv);
  r.Text("SelectedAccountID", c.SelectedAccountID);
  r.Text("TenantName", c.TenantName);
  r.Text("SSHKey", c.SSHKey);
  r.TextList("NATExternalIPs", c.NATExternalIPs);
  r.Text("CustomDNSAddress", c.CustomDNSAddress);
  r.Bool("DisableAutoConnect", c.DisableAutoConnect);
  r.Int("DNSRouteInterval", INT64_MIN, INT64_MAX, interval);
  r.Text("ClientCertPath", c.ClientCertPath);
  r.Text("ClientCertKeyPath", c.ClientCertKeyPath);
  r.Bool("LazyConnectionEnabled", c.LazyConnectionEnabled);
  r.Text("MachineID", c.MachineID);
  if (r.Err()) return Fail(*r.Err());
  c.WgPort = static_cast<int>(port);
  // The file holds the interval as a plain count of nanoseconds, so 60000000000 is one minute.
  // configJSON writes the same count back.
  c.DNSRouteInterval = std::chrono::nanoseconds(interval);
  return c;
}

}  // namespace

namespace detail {

// The counterpart of decodeConfig: a new setting has to be added to both, under the same key, or
// it is lost when the file is next rewritten. The JSON type keeps insertion order, so the order of
// these lines is the order of keys in the file. ClientCertKeyPair is left out on purpose of
// persistence: only the two paths are stored, and Apply loads the contents again.
json configJSON(const Config& c) {
  json o;
  o["PrivateKey"] = c.PrivateKey;
  o["PreSharedKey"] = c.PreSharedKey;
  o["ManagementURL"] = encodeURL(c.ManagementURL);
  o["AdminURL"] = encodeURL(c.AdminURL);
  o["WgIface"] = c.WgIface;
  o["WgPort"] = c.WgPort;
  o["NetworkMonitor"] = optionalJSON(c.NetworkMonitor);
  o["IFaceBlackList"] = optionalJSON(c.IFaceBlackList);
  o["DisableIPv6Discovery"] = c.DisableIPv6Discovery;
  o["RosenpassEnabled"] = c.RosenpassEnabled;
  o["RosenpassPermissive"] = c.RosenpassPermissive;
  o["ServerSSHAllowed"] = optionalJSON(c.ServerSSHAllowed);
  o["DisableClientRoutes"] = c.DisableClientRoutes;
  o["DisableServerRoutes"] = c.DisableServerRoutes;
  o["DisableDNS"] = c.DisableDNS;
  o["DisableFirewall"] = c.DisableFirewall;
  o["BlockLANAccess"] = c.BlockLANAccess;
  o["BlockInbound"] = c.BlockInbound;
  o["DisableNotifications"] = optionalJSON(c.DisableNotifications);
  o["DNSLabels"] = optionalJSON(c.DNSLabels);
  o["ClientEnv"] = c.ClientEnv;
  o["SelectedAccountID"] = c.SelectedAccountID;
  o["TenantName"] = c.TenantName;
  o["SSHKey"] = c.SSHKey;
  o["NATExternalIPs"] = optionalJSON(c.NATExternalIPs);
  o["CustomDNSAddress"] = c.CustomDNSAddress;
  o["DisableAutoConnect"] = c.DisableAutoConnect;
  o["DNSRouteInterval"] = static_cast<int64_t>(c.DNSRouteInterval.count());
  o["ClientCertPath"] = c.ClientCertPath;
  o["ClientCertKeyPath"] = c.ClientCertKeyPath;
  o["LazyConnectionEnabled"] = c.LazyConnectionEnabled;
  o["MachineID"] = c.MachineID;
  return o;
}

Result<Config> readConfigFile(const std::string& path) {
  auto doc = fsio::ReadJson(path);
  if (!doc) return Fail(doc.error());
  return decodeConfig(*doc);
}

// In this code, restricted is true when a file is created and when the device key is renewed, and
// false when an existing file is rewritten after a merge.
Result<void> writeConfig(const std::string& path, const Config& c, bool restricted) {
  const json doc = configJSON(c);
  return restricted ? fsio::WriteJsonWithRestrictedPermission(Context::Background(), path, doc)
                    : fsio::WriteJson(Context::Background(), path, doc);
}

}  // namespace detail

namespace {

using detail::readConfigFile;
using detail::writeConfig;

bool fileExists(const std::string& path) { return detail::exists(path); }

// A failure is only logged, so a folder whose permissions cannot be set does not keep the settings
// from being read or updated.
void restrictFolder(const std::string& path) {
  if (auto r = fsio::EnforcePermission(path); !r) {
    logging::Error("could not restrict the config file permissions: {}", r.error());
  }
}

// The certificate and key files as a matching pair.
Result<ClientCertKeyPair> loadClientCertificate(const std::string& certPath, const std::string& keyPath) {
  auto slurp = [](const std::string& path) -> Result<std::string> {
    std::ifstream f(path, std::ios::binary);
    if (!f) return Fail(Error::FromErrno(errno, "open " + path));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  auto cert = slurp(certPath);
  if (!cert) return Fail(cert.error());
  auto key = slurp(keyPath);
  if (!key) return Fail(key.error());

  // The memory BIO reads straight from the string's buffer without copying it, so cert and key
  // must stay unchanged until parsing is done. They are moved into the result only at the end.
  BIO* cb = BIO_new_mem_buf(cert->data(), static_cast<int>(cert->size()));
  X509* x = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key->data(), static_cast<int>(key->size()));
  EVP_PKEY* k = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(kb);
  // The match is worked out before the two objects are freed; the checks below then need only this
  // flag and whether each pointer was null. The free functions accept null, so one path cleans up
  // after success and after either parse failure.
  const bool matches = x != nullptr && k != nullptr && X509_check_private_key(x, k) == 1;
  X509_free(x);
  EVP_PKEY_free(k);
  // OpenSSL keeps failures in a per-thread queue. Clearing it stops a failed parse here from
  // showing up as the error of some later, unrelated OpenSSL call on this thread.
  ERR_clear_error();
  if (x == nullptr) return Fail("tls: failed to find any PEM data in certificate input");
  if (k == nullptr) return Fail("tls: failed to find any PEM data in key input");
  if (!matches) return Fail("tls: private key does not match public key");
  return ClientCertKeyPair{std::move(*cert), std::move(*key)};
}

// The argument is the value of a "Disable..." setting, so the words are reversed: true gives
// "off".
const char* onOff(bool off) { return off ? "off" : "on"; }

}  // namespace

// Built once on first use and alive until the program ends, so the reference may be kept. Apply
// copies these names into the config, so a later change to this list does not reach a file that
// already has a non-empty one.
const std::vector<std::string>& DefaultIFaceBlackList() {
  static const std::vector<std::string> list{"vl0", "wt",        "utun",      "tun0",   "zt",   "ZeroTier", "wg",
                                             "ts",  "Tailscale", "tailscale", "docker", "veth", "br-",      "lo"};
  return list;
}

// Takes the environment name and default addresses from the build. Members not named here, such as
// machineIDPath, keep their own initial values.
const ConfigEnvironment& ConfigEnvironment::Build() {
  static const ConfigEnvironment env{
      .envName = buildinfo::TargetEnv(),
      .defaultManagementURL = buildinfo::MgmtURL(),
      .defaultAdminURL = buildinfo::AdminURL(),
  };
  return env;
}

const ConfigStore& DefaultConfigStore() {
  static const ConfigStore store;
  return store;
}

std::string EncodeConfig(const Config& config) { return detail::configJSON(config).dump(4); }

Result<Config> DecodeConfig(std::string_view text) {
  json doc;
  try {
    // The parser reports bad syntax by throwing; it is turned into a Result here so that callers
    // have one way of handling errors. Wrong types inside valid JSON come back as errors from
    // decodeConfig.
    doc = json::parse(text);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return decodeConfig(doc);
}

std::string GenerateKey() { return cryptobox::KeyToBase64(cryptobox::NewPrivateKey()); }

bool IsValidWireGuardKey(std::string_view text) { return cryptobox::ParseKey(text).has_value(); }

ConfigStore::ConfigStore(ConfigEnvironment env) : env_(std::move(env)) {}

// Returns an empty string when the file cannot be opened, which CheckMachine takes as "unknown"
// and not as a different machine.
std::string ConfigStore::CurrentMachineID() const {
  std::ifstream f(env_.machineIDPath);
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  std::string id = ss.str();
  // Trims both ends, so a file holding "abc" and a newline gives "abc" and compares equal however
  // the file ends. The unsigned char parameter matters because isspace is undefined for negative
  // values. Text of blanks alone becomes empty.
  const auto notSpace = [](unsigned char ch) { return !std::isspace(ch); };
  id.erase(id.begin(), std::find_if(id.begin(), id.end(), notSpace));
  id.erase(std::find_if(id.rbegin(), id.rend(), notSpace).base(), id.end());
  return id;
}

// When the build's environment differs from the one recorded in the config, moves stored addresses
// that belong to a known environment to this build's defaults. The result says whether an address
// moved; a new ClientEnv by itself returns false, so it alone does not cause the file to be
// written.
Result<bool> ConfigStore::followInstalledEnv(Config& c) const {
  if (c.ClientEnv == env_.envName) return false;
  c.ClientEnv = env_.envName;
  bool changed = false;
  struct Address {
    // Points at the config's own field, so that the assignment in the loop changes the config and
    // not a copy.
    std::optional<URL>* stored;
    const char* label;
    const std::string& fallback;
  };
  for (const Address& a : {Address{&c.ManagementURL, "control plane URL", env_.defaultManagementURL},
                           Address{&c.AdminURL, "dashboard URL", env_.defaultAdminURL}}) {
    // An unset address is left alone here; Apply fills in the dashboard default later.
    if (!*a.stored) continue;
    auto def = ParseURL(a.label, a.fallback);
    if (!def) return Fail(def.error());
    const std::string host = (*a.stored)->Hostname();
    const auto env = buildinfo::EnvOfHost(host);
    // A host that belongs to no known environment is the user's own server, and it is kept
    // whatever build is installed.
    if (!env) continue;
    std::string h = host, d = def->Hostname();
    // Host names do not depend on letter case, so both sides are lowered before comparing. Without
    // this, a stored host differing from the default only in case would be logged and rewritten as
    // a move.
    for (char& ch : h) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (char& ch : d) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (h == d) continue;
    logging::Info("{} {} belongs to the {} environment and this build is {}; switching to {}", a.label,
                  (*a.stored)->String(), *env, env_.envName, def->String());
    *a.stored = std::move(*def);
    changed = true;
  }
  return changed;
}

// Merges a request into a config and fills in what is still unset. The returned flag tells the
// callers whether the file needs writing. On an error the config may be half changed, so callers
// drop it. Filling an unset address with the build's default does not set the flag, so that step
// alone is not saved and is repeated on the next load.
Result<ConfigStore::Applied> ConfigStore::Apply(Config& c, const ConfigInput& in) const {
  if (!c.ManagementURL) {
    logging::Info("no control plane URL set, using {}", env_.defaultManagementURL);
    auto u = ParseURL("control plane URL", env_.defaultManagementURL);
    if (!u) return Fail(u.error());
    c.ManagementURL = std::move(*u);
  }
  // Runs before the requested addresses are looked at, so an address given explicitly in the
  // request wins over the move to this build's defaults. It also needs to see ClientEnv as it was
  // stored.
  auto followed = followInstalledEnv(c);
  if (!followed) return Fail(followed.error());
  bool changed = *followed;

  if (!in.ManagementURL.empty() && in.ManagementURL != c.ManagementURL->String()) {
    logging::Info("control plane URL changed to {} (was {})", Quote(in.ManagementURL),
                  Quote(c.ManagementURL->String()));
    auto u = ParseURL("control plane URL", in.ManagementURL);
    if (!u) return Fail(u.error());
    c.ManagementURL = std::move(*u);
    changed = true;
  }
  if (!c.AdminURL) {
    logging::Info("no dashboard URL set, using {}", env_.defaultAdminURL);
    auto u = ParseURL("dashboard URL", env_.defaultAdminURL);
    if (!u) return Fail(u.error());
    c.AdminURL = std::move(*u);
  }
  if (!in.AdminURL.empty() && in.AdminURL != c.AdminURL->String()) {
    logging::Info("dashboard URL changed to {} (was {})", Quote(in.AdminURL), Quote(c.AdminURL->String()));
    auto u = ParseURL("dashboard URL", in.AdminURL);
    if (!u) return Fail(u.error());
    c.AdminURL = std::move(*u);
    changed = true;
  }
  // The machine ID is recorded together with the key, which ties the key to the machine it was
  // made on; CheckMachine compares against it later. A config that already has a key but no
  // machine ID is not given one here.
  if (c.PrivateKey.empty()) {
    logging::Info("created a new WireGuard private key");
    c.PrivateKey = GenerateKey();
    c.MachineID = CurrentMachineID();
    changed = true;
  }
  if (c.SSHKey.empty()) {
    logging::Info("created a new SSH host key");
    auto pem = shell::GeneratePrivateKey("ed25519");
    if (!pem) return Fail(pem.error());
    c.SSHKey = std::move(*pem);
    changed = true;
  }
  if (in.WireguardPort && *in.WireguardPort != c.WgPort) {
    logging::Info("WireGuard listen port changed to {} (was {})", *in.WireguardPort, c.WgPort);
    c.WgPort = *in.WireguardPort;
    changed = true;
  }
  if (in.InterfaceName && *in.InterfaceName != c.WgIface) {
    logging::Info("WireGuard interface name changed to {} (was {})", Quote(*in.InterfaceName), Quote(c.WgIface));
    c.WgIface = *in.InterfaceName;
    changed = true;
  } else if (c.WgIface.empty()) {
    c.WgIface = std::string(kDefaultInterfaceName);
    logging::Info("no WireGuard interface name set, using {}", c.WgIface);
    changed = true;
  }
  // Compares the optionals themselves, so a requested empty list differs from an unset one and is
  // stored. Requesting an empty list therefore clears the addresses, while leaving the field out
  // of the request keeps them.
  if (in.NATExternalIPs && c.NATExternalIPs != in.NATExternalIPs) {
    logging::Info("external NAT addresses changed to [ {} ] (was [ {} ])", joinBlank(*in.NATExternalIPs),
                  joinBlank(c.NATExternalIPs.value_or(std::vector<std::string>{})));
    c.NATExternalIPs = in.NATExternalIPs;
    changed = true;
  }
  // A request that carries the mask is ignored, so a caller that sends back the masked value it
  // was shown does not overwrite the real key with it. The log line leaves out both keys.
  if (in.PreSharedKey && *in.PreSharedKey != kMaskedPreSharedKey && *in.PreSharedKey != c.PreSharedKey) {
    logging::Info("pre-shared key changed");
    c.PreSharedKey = *in.PreSharedKey;
    changed = true;
  }
  if (in.RosenpassEnabled && *in.RosenpassEnabled != c.RosenpassEnabled) {
    logging::Info("post-quantum key exchange enabled: {}", *in.RosenpassEnabled);
    c.RosenpassEnabled = *in.RosenpassEnabled;
    changed = true;
  }
  if (in.RosenpassPermissive && *in.RosenpassPermissive != c.RosenpassPermissive) {
    logging::Info("post-quantum permissive mode enabled: {}", *in.RosenpassPermissive);
    c.RosenpassPermissive = *in.RosenpassPermissive;
    changed = true;
  }
  // A request marks the config as changed even when it repeats the stored value. The default of
  // true is applied after it, so a requested false is kept.
  if (in.NetworkMonitor) {
    logging::Info("network change monitor enabled: {}", *in.NetworkMonitor);
    c.NetworkMonitor = *in.NetworkMonitor;
    changed = true;
  }
  if (!c.NetworkMonitor) {
    c.NetworkMonitor = true;
    changed = true;
  }
  if (in.CustomDNSAddress && *in.CustomDNSAddress != c.CustomDNSAddress) {
    logging::Info("local DNS listen address changed to {} (was {})", Quote(*in.CustomDNSAddress),
                  Quote(c.CustomDNSAddress));
    c.CustomDNSAddress = *in.CustomDNSAddress;
    changed = true;
  }
  if (!c.IFaceBlackList || c.IFaceBlackList->empty()) {
    logging::Info("no excluded interfaces set, using [ {} ]", joinBlank(DefaultIFaceBlackList()));
    if (!c.IFaceBlackList) c.IFaceBlackList.emplace();
    c.IFaceBlackList->insert(c.IFaceBlackList->end(), DefaultIFaceBlackList().begin(), DefaultIFaceBlackList().end());
    changed = true;
  }
  if (!in.ExtraIFaceBlackList.empty()) {
    // The defaults inserted just above are part of this snapshot, so asking for "lo" on a fresh
    // config adds nothing. The list is sure to be set by now, which the dereference relies on.
    const std::vector<std::string> before = *c.IFaceBlackList;
    for (const std::string& name : in.ExtraIFaceBlackList) {
      if (std::find(before.begin(), before.end(), name) != before.end()) continue;
      logging::Info("excluding interface {}", name);
      c.IFaceBlackList->push_back(name);
      changed = true;
    }
  }
  if (in.DisableAutoConnect && *in.DisableAutoConnect != c.DisableAutoConnect) {
    logging::Info("connect on start is now {}", onOff(*in.DisableAutoConnect));
    c.DisableAutoConnect = *in.DisableAutoConnect;
    changed = true;
  }
  // Must come before the comparison below, which dereferences the stored value. CreateNewConfig
  // and ResetConfig set it to false beforehand, so only a file that lacks the setting gets true
  // here.
  if (!c.ServerSSHAllowed) {
    logging::Info("older config without the SSH setting, keeping the SSH server on");
    c.ServerSSHAllowed = true;
    changed = true;
  }
  if (in.ServerSSHAllowed && *in.ServerSSHAllowed != *c.ServerSSHAllowed) {
    logging::Info("built in SSH server is now {}", *in.ServerSSHAllowed ? "on" : "off");
    c.ServerSSHAllowed = *in.ServerSSHAllowed;
    changed = true;
  }
  if (in.DNSRouteInterval && *in.DNSRouteInterval != c.DNSRouteInterval) {
    logging::Info("DNS route refresh interval changed to {} (was {})", FormatDuration(*in.DNSRouteInterval),
                  FormatDuration(c.DNSRouteInterval));
    c.DNSRouteInterval = *in.DNSRouteInterval;
    changed = true;
  } else if (c.DNSRouteInterval.count() == 0) {
    c.DNSRouteInterval = kDefaultDNSRouteInterval;
    logging::Info("no DNS route refresh interval set, using {}", FormatDuration(c.DNSRouteInterval));
    changed = true;
  }

  // Pairs each requested switch with the field it controls. Both are references, so assigning to
  // stored updates the config directly; the entries live only for the loop below.
  struct Switch {
    const std::optional<bool>& requested;
    bool& stored;
    const char* whenTrue;
    const char* whenFalse;
  };
  for (const Switch& s : {
           Switch{in.DisableClientRoutes, c.DisableClientRoutes, "client routes are now off", "client routes are now on"},
           Switch{in.DisableServerRoutes, c.DisableServerRoutes, "server routes are now off", "server routes are now on"},
           Switch{in.DisableDNS, c.DisableDNS, "host DNS management is now off", "host DNS management is now on"},
           Switch{in.DisableFirewall, c.DisableFirewall, "firewall management is now off",
                  "firewall management is now on"},
           Switch{in.BlockLANAccess, c.BlockLANAccess, "local network access is now blocked",
                  "local network access is now allowed"},
           Switch{in.BlockInbound, c.BlockInbound, "inbound connections are now blocked",
                  "inbound connections are now allowed"},
       }) {
    // No request, or one equal to the stored value, leaves the switch alone and the file
    // unwritten.
    if (!s.requested || *s.requested == s.stored) continue;
    s.stored = *s.requested;
    logging::Info("{}", s.stored ? s.whenTrue : s.whenFalse);
    changed = true;
  }

  if (in.DisableNotifications) {
    logging::Info("desktop notifications are now {}", onOff(*in.DisableNotifications));
    c.DisableNotifications = *in.DisableNotifications;
    changed = true;
  }
  // Comes after the request so that an explicit false survives; only a setting that neither the
  // file nor the request holds becomes true.
  if (!c.DisableNotifications) {
    c.DisableNotifications = true;
    logging::Info("desktop notifications are off unless turned on");
    changed = true;
  }
  if (!in.ClientCertKeyPath.empty()) {
    c.ClientCertKeyPath = in.ClientCertKeyPath;
    changed = true;
  }
  if (!in.ClientCertPath.empty()) {
    c.ClientCertPath = in.ClientCertPath;
    changed = true;
  }
  // The pair is loaded on each merge, because the file stores just the paths, and it does not
  // count as a change. A failure is logged and the merge goes on, so a missing certificate does
  // not block reading the settings.
  if (!c.ClientCertPath.empty() && !c.ClientCertKeyPath.empty()) {
    auto pair = loadClientCertificate(c.ClientCertPath, c.ClientCertKeyPath);
    if (pair) {
      c.ClientCertKeyPair = std::move(*pair);
      logging::Info("client mTLS certificate and key loaded");
    } else {
      logging::Error("could not load the client mTLS certificate and key: {}", pair.error());
    }
  }
  if (in.DNSLabels) {
    // An unset list is treated as an empty one, so requesting no labels on a config without any is
    // not a change. This differs from the external NAT addresses above.
    const std::vector<std::string> old = c.DNSLabels.value_or(std::vector<std::string>{});
    if (old != *in.DNSLabels) {
      logging::Info("extra DNS labels changed to [ {} ] (was [ {} ])",
                    netmap::List::FromPunycodeList(*in.DNSLabels).SafeString(),
                    netmap::List::FromPunycodeList(old).SafeString());
      c.DNSLabels = in.DNSLabels;
      changed = true;
    }
  }
  if (in.LazyConnectionEnabled && *in.LazyConnectionEnabled != c.LazyConnectionEnabled) {
    logging::Info("on demand peer connections enabled: {}", *in.LazyConnectionEnabled);
    c.LazyConnectionEnabled = *in.LazyConnectionEnabled;
    changed = true;
  }
  return Applied{changed};
}

Result<Config> ConfigStore::CreateNewConfig(const ConfigInput& input) const {
  Config c;
  // Sets the SSH switch before Apply, which would otherwise take the unset value for an older file
  // and turn the server on. A new config thus has SSH off unless the request enables it.
  c.ServerSSHAllowed = false;
  if (auto r = Apply(c, input); !r) return Fail(r.error());
  return c;
}

// Keeps only the two addresses and the environment they were stored under; keys, machine ID and
// the rest are made afresh by Apply. ClientEnv has to come along so that followInstalledEnv can
// still tell whether the environment has changed. Nothing is written to disk here.
Result<Config> ConfigStore::ResetConfig(const Config& old) const {
  Config c;
  c.ServerSSHAllowed = false;
  c.ManagementURL = old.ManagementURL;
  c.AdminURL = old.AdminURL;
  c.ClientEnv = old.ClientEnv;
  if (auto r = Apply(c, ConfigInput{}); !r) return Fail(r.error());
  return c;
}

Result<Config> ConfigStore::update(const ConfigInput& input) const {
  auto c = readConfigFile(input.ConfigPath);
  if (!c) return Fail(c.error());
  auto applied = Apply(*c, input);
  if (!applied) return Fail(applied.error());
  // The file is rewritten only when the merge changed something, so loading an up-to-date file
  // leaves it untouched.
  if (applied->changed) {
    if (auto w = writeConfig(input.ConfigPath, *c, false); !w) return Fail(w.error());
  }
  return c;
}

// Never creates a file, unlike ReadConfig, but it may rewrite an existing one when Apply fills in
// missing settings or moves an address.
Result<Config> ConfigStore::GetConfig(const std::string& path) const {
  if (!fileExists(path)) return Fail(fmt::format("no settings file at {}", path));
  auto c = readConfigFile(path);
  if (!c) return Fail(Wrap(fmt::format("could not read the settings file {}", path), c.error()));
  auto applied = Apply(*c, detail::inputFor(path));
  if (!applied) return Fail(applied.error());
  if (applied->changed) {
    if (auto w = writeConfig(path, *c, false); !w) return Fail(w.error());
  }
  return c;
}

Result<Config> ConfigStore::ReadConfig(const std::string& path) const {
  // A folder that is not there yet is made restricted by the write below.
  const size_t slash = path.rfind('/');
  // Without a slash the path is relative to the current folder, which exists. For "/config.json"
  // the slash is at 0, and one character is kept so that the folder tested is "/" and not an empty
  // string.
  if (slash == std::string::npos || detail::exists(path.substr(0, slash == 0 ? 1 : slash))) restrictFolder(path);
  if (fileExists(path)) return update(detail::inputFor(path));
  auto c = CreateNewConfig(detail::inputFor(path));
  if (!c) return Fail(c.error());
  if (auto w = writeConfig(path, *c, true); !w) return Fail(w.error());
  return c;
}

Result<Config> ConfigStore::UpdateConfig(const ConfigInput& input) const {
  if (!fileExists(input.ConfigPath)) return Fail(fmt::format("no settings file at {}", input.ConfigPath));
  return update(input);
}

Result<Config> ConfigStore::UpdateOrCreateConfig(const ConfigInput& input) const {
  if (fileExists(input.ConfigPath)) {
    // Only needed for an existing file; a new one gets its permissions from the restricted write
    // below.
    restrictFolder(input.ConfigPath);
    return update(input);
  }
  logging::Info("no config file yet, creating {}", input.ConfigPath);
  auto c = CreateNewConfig(input);
  if (!c) return Fail(c.error());
  if (auto w = writeConfig(input.ConfigPath, *c, true); !w) return Fail(w.error());
  return c;
}

Result<void> ConfigStore::RenewDeviceKey(Config& config, const std::string& path) const {
  auto onDisk = readConfigFile(path);
  if (!onDisk) return Fail(Wrap(fmt::format("could not read the settings file {}", path), onDisk.error()));
  // The caller's config has to hold the same key as the file. If another process has replaced the
  // key meanwhile, the renewal stops instead of overwriting that newer identity.
  if (onDisk->PrivateKey != config.PrivateKey) {
    return Fail(fmt::format("the settings file {} holds another device key", path));
  }
  // Works on the copy just read, so other settings on disk are kept and unsaved edits in the
  // caller's config are not written. The caller's config takes the new key only after the write
  // succeeds; a failed write leaves both on the old key.
  onDisk->PrivateKey = GenerateKey();
  onDisk->MachineID = CurrentMachineID();
  if (auto w = writeConfig(path, *onDisk, true); !w) return w;
  config.PrivateKey = onDisk->PrivateKey;
  config.MachineID = onDisk->MachineID;
  logging::Info("created a new WireGuard private key for a new approval request");
  return {};
}

Result<void> ConfigStore::CheckMachine(const Config& config) const {
  // A config without a recorded machine ID cannot be compared, so it passes.
  if (config.MachineID.empty()) return {};
  const std::string current = CurrentMachineID();
  // An unreadable or empty machine ID passes as well. Only two known, different values are
  // refused: a stored "abc" on a machine that reports "def" gives the error below.
  if (current.empty() || current == config.MachineID) return {};
  return Fail(
      "The Veltrana data on this machine was copied from another machine, so Veltrana does not connect with it.\n"
      "Do not run \"veltrana logout\" here: it would remove the other machine from your organization.\n"
      "To connect this machine as a new device, delete the copied data and sign in again:\n"
      "sudo veltrana agent stop\n"
      "sudo rm -rf /var/lib/veltrana\n"
      "sudo veltrana agent start\n"
      "veltrana start");
}

}  // namespace vl::profiles
