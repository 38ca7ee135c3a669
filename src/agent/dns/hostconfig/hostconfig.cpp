/*
 * Turns the DNS settings of a network map into a host configuration and applies it through a
 * manager. ResolvedManager and FileManager both work from the result of split, which drops
 * disabled domains and final dots. The first keeps no state but the interface name; the second
 * remembers the host's original text and its own last text between calls, and hands the text it
 * expects to find to every replacement. ShutdownState shares revertLink and putFileBack with them,
 * so a normal restore and a cleanup after a crash undo the change in the same way.
 */
#include "agent/dns/hostconfig/hostconfig.h"

#include <net/if.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "os/hostdns/hostdns.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::dns::hostconfig {
namespace {

// "Match.Example" gives "match.example.", and an empty string gives ".", the root. The lambda
// takes unsigned char because std::tolower is undefined for negative values, which a plain char
// above 127 can have.
std::string lowerFqdn(std::string d) {
  std::transform(d.begin(), d.end(), d.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (d.empty() || d.back() != '.') d += '.';
  return d;
}

// The size test keeps the root domain "." whole instead of turning it into an empty name.
std::string withoutDot(const std::string& d) {
  if (d.size() > 1 && d.back() == '.') return d.substr(0, d.size() - 1);
  return d;
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

// The domains that are not disabled, split as the host sees them.
struct Split {
  std::vector<std::string> search;  // without the final dot
  std::vector<std::string> match;   // every domain, without the final dot
  // The names of match in the same order, each with its MatchOnly flag as the routing-only mark.
  std::vector<hostdns::LinkDomain> link;
};

// For "corp.example." with search and "match.example." match-only, search holds corp.example,
// match holds both, and link holds {corp.example, false} and {match.example, true}.
Split split(const HostDNSConfig& c) {
  Split s;
  for (const auto& d : c.Domains) {
    if (d.Disabled) continue;
    const std::string name = withoutDot(d.Domain);
    if (!d.MatchOnly) s.search.push_back(name);
    s.match.push_back(name);
    s.link.push_back({name, d.MatchOnly});
  }
  return s;
}

// Records `state` and has the store write it now, before the host changes.
void recordState(cleanupstate::Manager* store, std::shared_ptr<ShutdownState> state) {
  // Without a store, or when the store fails, the caller still goes on to change the host; a
  // failure is only logged.
  if (!store) return;
  if (auto r = store->UpdateState(std::move(state)); !r) {
    logging::Error("failed to update shutdown state: {}", r.error());
    return;
  }
  if (auto r = store->PersistState(Context::Background()); !r)
    logging::Error("failed to persist shutdown state: {}", r.error());
}

// Zero means that no interface has this name; both callers test for it.
int linkIndex(const std::string& iface) { return static_cast<int>(::if_nametoindex(iface.c_str())); }

Result<void> revertLink(const std::string& iface) {
  const int index = linkIndex(iface);
  // resolved forgets the settings of a link that is gone.
  if (index == 0) return {};
  if (auto r = hostdns::RevertLink(index); !r) return Fail(Wrap("remove interface DNS settings", r.error()));
  // The link is already reverted here, so a failed flush is logged and does not turn the restore
  // into an error.
  if (auto r = hostdns::FlushCaches(); !r) logging::Error("failed to flush the DNS cache: {}", r.error());
  return {};
}

// Puts the original file back while it still holds what we wrote. A file
// that another program has rewritten since is left as it is.
Result<void> putFileBack(const std::string& path, const std::optional<std::string>& written,
                         const std::optional<std::string>& original) {
  auto r = hostdns::ReplaceResolvConf(path, written, original);
  if (r) return {};
  // Counts as success, so that FileManager forgets its write and a crash cleanup is reported as
  // done.
  if (Is(r.error(), hostdns::kErrChangedUnderUs)) {
    logging::Warn("not putting {} back: another program has changed it since the agent wrote it", path);
    return {};
  }
  return Fail(Wrap(fmt::format("restore {}", path), r.error()));
}

class NoopManager final : public HostManager {
 public:
  Result<void> ApplyDNSConfig(const HostDNSConfig&, cleanupstate::Manager*) override { return {}; }
  Result<void> RestoreHostDNS() override { return {}; }
  std::string String() const override { return "noop"; }
  bool SupportCustomPort() const override { return true; }
};

void logApplied(const HostDNSConfig& c, const Split& s) {
  if (c.RouteAll) logging::Info("configured {}:53 as main DNS forwarder for this peer", c.ServerIP.String());
  if (!s.match.empty())
    logging::Info("added {} match domains. Domain list: [{}]", s.match.size(), joined(s.match, " "));
  logging::Info("updated search domains: {}", joined(s.search, ","));
}

class ResolvedManager final : public HostManager {
 public:
  explicit ResolvedManager(std::string iface) : iface_(std::move(iface)) {}

  Result<void> ApplyDNSConfig(const HostDNSConfig& c, cleanupstate::Manager* store) override {
    // Looked up at each apply, since an interface that is deleted and created again can get
    // another index. A missing one fails here, before any crash state is recorded.
    const int index = linkIndex(iface_);
    if (index == 0) return Fail(Error::FromErrno(errno, fmt::format("find tunnel interface {}", iface_)));
    auto state = std::make_shared<ShutdownState>();
    state->Mode = "resolved";
    state->Interface = iface_;
    recordState(store, state);

    Split s = split(c);
    hostdns::LinkSettings settings;
    settings.servers = {c.ServerIP};
    settings.domains = s.link;
    // The root matches every name, and the routing-only mark keeps it from being a search suffix.
    // It is added after split, so the logged match list does not show it.
    if (c.RouteAll) settings.domains.push_back({".", true});
    settings.defaultRoute = c.RouteAll;
    if (auto r = hostdns::SetLink(index, settings); !r)
      return Fail(Wrap(fmt::format("configure DNS of interface {}", iface_), r.error()));
    logApplied(c, s);
    // Drops answers that were cached under the former servers. The settings are in place by now,
    // so a failure is only logged.
    if (auto r = hostdns::FlushCaches(); !r) logging::Error("failed to flush the DNS cache: {}", r.error());
    return {};
  }

  Result<void> RestoreHostDNS() override { return revertLink(iface_); }
  std::string String() const override { return "systemd-resolved"; }
  bool SupportCustomPort() const override { return false; }

 private:
  const std::string iface_;
};

class FileManager final : public HostManager {
 public:
  explicit FileManager(std::string path) : path_(std::move(path)) {}

  Result<void> ApplyDNSConfig(const HostDNSConfig& c, cleanupstate::Manager* store) override {
    // Read only while nothing of ours is in the file. Later applies must keep the first original_,
    // or our own text would be taken for the host's and put back on restore.
    if (!wrote_) {
      auto current = hostdns::ReadResolvConf(path_);
      if (!current) return Fail(Wrap("read the host resolver file", current.error()));
      original_ = *current;
    }
    Split s = split(c);
    std::optional<std::string> content = original_;
    // Otherwise nothing is wanted from the agent and content stays the original, which is nullopt
    // when there was no file.
    if (c.RouteAll || !s.match.empty())
      content = hostdns::RenderResolvConf(original_.value_or(""), c.ServerIP, s.search);

    auto state = std::make_shared<ShutdownState>();
    state->Mode = "file";
    state->Path = path_;
    state->Original = original_;
    state->Written = content;
    recordState(store, state);

    // The text the file must still hold: what was just read on a first apply, our last text on
    // later ones. If another program has written in between, the replacement fails and written_
    // keeps its old value.
    const std::optional<std::string> expected = wrote_ ? written_ : original_;
    if (auto r = hostdns::ReplaceResolvConf(path_, expected, content); !r)
      return Fail(Wrap("update the host resolver file", r.error()));
    written_ = content;
    // Set only after the replacement succeeded. After a failed first apply a restore does nothing,
    // and the next apply reads the file again.
    wrote_ = true;
    logApplied(c, s);
    return {};
  }

  Result<void> RestoreHostDNS() override {
    if (!wrote_) return {};
    auto r = putFileBack(path_, written_, original_);
    // The next apply then starts over with a fresh read of the file. After a failed restore the
    // flag stays set, so the restore can be tried again.
    if (r) wrote_ = false;
    return r;
  }

  std::string String() const override { return "resolv.conf"; }
  // A nameserver line in resolv.conf holds an address and no port, so lookups go to port 53.
  bool SupportCustomPort() const override { return false; }

 private:
  const std::string path_;
  bool wrote_ = false;
  // In both texts nullopt stands for a file that does not exist, which differs from an empty one.
  std::optional<std::string> original_;
  std::optional<std::string> written_;
};

}  // namespace

HostDNSConfig DnsConfigToHostDNSConfig(const netmap::Config& config, int port, const IPAddr& ip) {
  HostDNSConfig out;
  out.ServerIP = ip;
  out.ServerPort = port;
  for (const auto& g : config.DNSServerGroups) {
    // Skipped before Primary is looked at, so a primary group without name servers does not set
    // RouteAll.
    if (!g || g->NameServers.empty()) continue;
    if (g->Primary) out.RouteAll = true;
    for (const auto& d : g->Domains) out.Domains.push_back({false, lowerFqdn(d), !g->SearchDomainsEnabled});
  }
  for (const auto& z : config.CustomZones) {
    const bool reverse = z.Domain.ends_with(".in-addr.arpa.") || z.Domain.ends_with(".ip6.arpa.");
    out.Domains.push_back({false, lowerFqdn(z.Domain), reverse});
  }
  return out;
}

std::unique_ptr<HostManager> NewNoopHostManager() { return std::make_unique<NoopManager>(); }

Result<std::unique_ptr<HostManager>> NewHostManager(const std::string& ifaceName, const Options& options) {
  Backend b = options.backend;
  if (b == Backend::Auto) {
    // The resolver file is examined only if resolved is running.
    b = hostdns::ResolvedRunning() && hostdns::ResolvConfUsesResolved(options.resolvConfPath) ? Backend::Resolved
                                                                                              : Backend::File;
  }
  std::unique_ptr<HostManager> m;
  if (b == Backend::Resolved) {
    m = std::make_unique<ResolvedManager>(ifaceName);
  } else {
    m = std::make_unique<FileManager>(options.resolvConfPath);
  }
  logging::Info("the host resolver is configured through {}", m->String());
  return m;
}

Result<std::string> ShutdownState::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["Mode"] = Mode;
  if (Mode == "resolved") {
    j["Interface"] = Interface;
  } else {
    j["Path"] = Path;
    // null records that there was no file, while an empty string records an empty file; a restore
    // has to tell them apart.
    j["Original"] = Original ? nlohmann::ordered_json(*Original) : nlohmann::ordered_json(nullptr);
    j["Written"] = Written ? nlohmann::ordered_json(*Written) : nlohmann::ordered_json(nullptr);
  }
  return j.dump();
}

Result<void> ShutdownState::UnmarshalJSON(std::string_view json) {
  // With exceptions off, malformed text yields a discarded value, which the next line turns into
  // an error.
  auto j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Fail("not a DNS state object");
  // A missing key leaves the field as it was; the checks at the end decide which fields a mode
  // needs.
  auto text = [&](const char* key, std::string& out) -> Result<void> {
    auto it = j.find(key);
    if (it == j.end()) return {};
    if (!it->is_string()) return Fail(fmt::format("{} is not a string", key));
    out = it->get<std::string>();
    return {};
  };
  auto optText = [&](const char* key, std::optional<std::string>& out) -> Result<void> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(fmt::format("{} is not a string", key));
    out = it->get<std::string>();
    return {};
  };
  // All five fields are read before the first result is checked, so a refused entry can leave this
  // object partly filled.
  for (auto r : {text("Mode", Mode), text("Interface", Interface), text("Path", Path), optText("Original", Original),
                 optText("Written", Written)}) {
    if (!r) return r;
  }
  if (Mode != "resolved" && Mode != "file") return Fail(fmt::format("unknown DNS state mode {}", Quote(Mode)));
  if (Mode == "file" && Path.empty()) return Fail("the DNS state names no file");
  return {};
}

Result<void> ShutdownState::Cleanup() {
  // Every mode but "resolved" takes the file path; UnmarshalJSON lets only "resolved" and "file"
  // through.
  Result<void> r = Mode == "resolved" ? revertLink(Interface) : putFileBack(Path, Written, Original);
  if (!r) return Fail(Wrap("could not put the host DNS back after an unclean stop", r.error()));
  return {};
}

void RegisterState(cleanupstate::Manager& store) { store.RegisterState(std::make_shared<ShutdownState>()); }

}  // namespace vl::dns::hostconfig
