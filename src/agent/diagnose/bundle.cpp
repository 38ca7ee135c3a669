// BundleGenerator: the entries of the support archive, in this order:
//   about.txt, state/summary.txt, (seeding), state/settings.txt,
//   net/domains.txt, net/routes.txt, net/addresses.txt, prof/*.prof,
//   net/netmap.json, state/saved.json, state/damaged/*, net/tunnel.txt, log/...
// Only the about note, the summary, the network map and the file itself fail
// the archive; every other entry is logged and skipped when it fails.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "agent/diagnose/diagnose.h"
#include "agent/diagnose/logs.h"
#include "agent/diagnose/profile.h"
#include "agent/diagnose/structured.h"
#include "agent/diagnose/tables.h"
#include "agent/diagnose/zipwriter.h"
#include "api/controlmsg/controlmsg.h"
#include "platform/core/text.h"
#include "platform/fsio/fsio.h"
#include "platform/logging/logging.h"

namespace vl::diagnose {
namespace fs = std::filesystem;
namespace {

// Text of about.txt. The marks in double braces stand for entry names and are filled in by
// aboutText(), so a new mark here needs a pair in its kNames table; without one the mark would
// reach the reader as it stands.
constexpr std::string_view kAbout = R"(Veltrana diagnostics archive

The command "veltrana diagnose collect" made this archive. It is a snapshot of one
device: what the agent logged, what it stored and, when asked, how the host network
looks. With the anonymize option the addresses and names that point at your network
are replaced in every text file.

Contents

log/
  {{agentLog}}  the agent's log; older rotated logs follow as log/agent-*.log.gz
  {{stderrLog}}  what the agent service wrote to standard error (crash output)
  {{stdoutLog}}  what the agent service wrote to standard output, where kept

state/
  {{summary}}  the status summary, when one was given
  {{settings}}  the agent's settings
  {{savedState}}  the recovery state the agent keeps to undo its changes after a crash
  {{damagedDir}}  recovery state files that could not be read and were set aside

net/
  {{netmap}}  the last network map received from the control server
  {{domains}}  the addresses the routed domains resolved to
  {{tunnel}}  the tunnel device and its peers
  {{routes}}  the host's routes (needs the system-information option)
  {{addresses}}  the host's interfaces and addresses (needs the system-information option)
  {{policyRules}}  the host's routing policy rules (Linux only)

firewall/
  {{iptables}}  the host's iptables rules (Linux only)
  {{nftables}}  the host's nftables rules (Linux only)

prof/
  six runtime profiles of the agent: threads, block, mutex, heap, allocs and threadcreate

On Linux the archive may also hold a copy of the agent's journal. A file that failed
to be collected is left out; the agent logs the reason.

Anonymizing

IP addresses
  Public IPv4 addresses are replaced from 198.51.100.0 on, public IPv6 addresses from
  100:: on. Private and well-known public addresses stay (10.0.0.1, 192.168.1.1,
  100.64.0.1, 8.8.8.8). One address always gets one replacement, in every file. The
  summary is anonymized on its own: its replacements do not match the other files'.

Domains
  Every name except the product's own domains becomes a random name ending in
  ".domain", the same in every file.

Network map
  Addresses, prefixes, domain names, DNS records and network names are anonymized;
  SSH keys become a placeholder.

Saved state
  The same rules apply; prefix lengths stay; identifiers without personal data stay.

Settings
  No private or SSH keys are listed. The management url, admin url, nat external ips
  and custom dns address rows are anonymized.

How to read the files

Routes
  One row per route: destination, gateway, interface, metrics, protocol, age, origin.

Policy rules
  The order in which the host consults its routing tables.

Domain addresses
  Each routed domain with the prefixes it resolved to.

Interfaces
  Each interface with its index, MTU, flags and addresses.

Firewall rules (Linux only)
  The host's packet filter rules as the system lists them.

Profiles (prof/)
  Profiles hold no personal data. Open one in a browser-based viewer with:
    pprof -http=:8088 prof/heap.prof
)";

std::string aboutText() {
  // Pairs of mark and entry name. Names of entries written below repeat the literals passed to
  // addText() and the log methods, so renaming an entry there means changing it here too.
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"{{agentLog}}", "log/agent.log"},       {"{{stderrLog}}", "log/stderr.log"},
      {"{{stdoutLog}}", "log/stdout.log"},     {"{{summary}}", "state/summary.txt"},
      {"{{settings}}", "state/settings.txt"},  {"{{savedState}}", "state/saved.json"},
      {"{{damagedDir}}", "state/damaged/"},    {"{{netmap}}", "net/netmap.json"},
      {"{{domains}}", "net/domains.txt"},      {"{{tunnel}}", "net/tunnel.txt"},
      {"{{routes}}", "net/routes.txt"},        {"{{addresses}}", "net/addresses.txt"},
      {"{{policyRules}}", "net/policy-rules.txt"}, {"{{iptables}}", "firewall/iptables.txt"},
      {"{{nftables}}", "firewall/nft.txt"}};
  std::string s(kAbout);
  // The search goes on at p + name.size(), just behind the inserted name, so inserted text is not
  // scanned again and the loop ends even if a name contained its own mark.
  for (const auto& [ph, name] : kNames)
    for (size_t p = s.find(ph); p != std::string::npos; p = s.find(ph, p + name.size())) s.replace(p, ph.size(), name);
  return s;
}

// Joins the items with single spaces inside brackets: the items a and b give "[a b]", an empty
// list gives "[]". Items are not quoted, so an item that holds a space reads like two.
std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

// Modification time of an open file, down to the nanosecond, for stamping its archive entry. If
// fstat() fails the current time stands in, so a missing time does not cost the entry.
WallTime fileTime(std::FILE* f, std::string_view name) {
  struct stat st {};
  if (fstat(fileno(f), &st) != 0) {
    logging::Trace("could not stat {}: {}", name, Error::FromErrno(errno).Message());
    return WallTime(std::chrono::system_clock::now().time_since_epoch());
  }
  return WallTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

WallTime now() { return WallTime(std::chrono::system_clock::now().time_since_epoch()); }

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

}  // namespace

// State and steps of one Generate() call. The steps share one anonymizer, which is how
// replacements can agree between entries. A step returning Result leaves it to createArchive() to
// stop the build or only log; a void step logs its own failures and lets the build go on.
struct BundleGenerator::Impl {
  BundleInputs in;
  redact::Anonymizer anonymizer;
  // Set by Generate() just before createArchive() and reset before the output file is closed, so
  // the add methods may be called only in between.
  std::unique_ptr<ZipWriter> archive;

  // One entry from a text in memory.
  Result<void> addText(std::string_view name, std::string_view text) {
    // Write() takes no entry name: its text goes to the entry begun by the latest Create(). One
    // entry must therefore be complete before the next is begun.
    if (auto r = archive->Create(name, now()); !r) return Fail(Wrap("could not start an archive entry", r.error()));
    if (auto r = archive->Write(text); !r) return Fail(Wrap("could not write an archive entry", r.error()));
    return {};
  }

  // One entry streamed from an open file, through the line filter when
  // anonymizing (then it carries the time of writing, else the file's).
  Result<void> addStream(std::string_view name, std::FILE* f, bool filter) {
    if (auto r = archive->Create(name, filter ? now() : fileTime(f, name)); !r)
      return Fail(Wrap("could not start an archive entry", r.error()));
    // The filter hands its output to the archive through this callback. It is built even when
    // filter is false, but is then neither fed nor finished, and the bytes pass through unchanged.
    LineAnonymizer lines(anonymizer, [this](std::string_view s) { return archive->Write(s); });
    // The file is read in pieces of 64 KiB, so a large log is not held in memory whole.
    std::vector<char> buf(64 * 1024);
    for (;;) {
      const size_t n = std::fread(buf.data(), 1, buf.size(), f);
      if (n > 0) {
        const std::string_view chunk(buf.data(), n);
        // A chunk may end in the middle of a line. Feed() accepts that, and Finish() below deals
        // with what is left over at the end.
        auto r = filter ? lines.Feed(chunk) : archive->Write(chunk);
        if (!r) return Fail(filter ? r.error() : Wrap("could not write an archive entry", r.error()));
      }
      // fread() returns less than asked only at the end of the file or on an error, so a short
      // read ends the loop and ferror() tells the two apart. A file of exactly 64 KiB takes a
      // second read, which returns 0.
      if (n < buf.size()) break;
    }
    if (std::ferror(f)) {
      // EIO stands in when errno is 0, so a read failure is not reported with an error number that
      // means success.
      const Error e = Error::FromErrno(errno ? errno : EIO, "read");
      return Fail(filter ? Wrap("anonymize scan", e) : Wrap("could not write an archive entry", e));
    }
    // A last line without a newline is still held in the filter and comes out only here; without
    // this call the tail of a log would be lost. The raw copy holds nothing back.
    if (filter)
      if (auto r = lines.Finish(); !r) return r;
    return {};
  }

  Result<void> addReadme() {
    // Nested Wrap() calls read from the outside in: "add readme: could not put the about note in
    // the archive: ..." followed by the cause.
    if (auto r = addText("about.txt", aboutText()); !r)
      return Fail(Wrap("add readme", Wrap("could not put the about note in the archive", r.error())));
    return {};
  }

  // The summary is written as the caller gave it, even with Anonymize set, so a caller who wants
  // it anonymized must do that first. An empty summary adds no entry and is no failure.
  Result<void> addStatus() {
    if (in.ClientStatus.empty()) return {};
    if (auto r = addText("state/summary.txt", in.ClientStatus); !r)
      return Fail(Wrap("add status", Wrap("could not put the status summary in the archive", r.error())));
    return {};
  }

  // Hands the full peer status to the anonymizer and adds no entry. It has to run before
  // addConfig(), the first step that may replace names and addresses. It does not look at
  // Anonymize; the later steps check that flag or pass it on themselves.
  void seed() {
    if (!in.Status) {
      logging::Debug("no peer status source, skipping redactor seeding");
      return;
    }
    SeedFromStatus(in.Status->GetFullStatus(), anonymizer);
  }

  // Writes one row per setting. 17 rows are always there; eight more appear only when their
  // optional value, path, url or address is set, which makes 25 at most.
  void addConfig() {
    if (!in.Config) {
      logging::Debug("bundle: no config to include");
      return;
    }
    const profiles::Config& c = *in.Config;
    std::string t = "Settings of the Veltrana agent\n\n";
    auto row = [&t](std::string_view label, std::string_view value) {
      // The label and its colon are padded to 24 columns, then one space follows. "tunnel
      // interface:" has 17 characters, so it gets 7 for padding and the value starts in column 26.
      t += fmt::format("{:<24} {}\n", std::string(label) + ":", value);
    };
    auto yn = [](bool b) { return b ? "true" : "false"; };
    const bool anon = in.Anonymize;
    row("tunnel interface", c.WgIface);
    row("tunnel port", std::to_string(c.WgPort));
    // An unset optional gets no row instead of "false", so the reader can tell a setting that was
    // never made from one that is switched off.
    if (c.NetworkMonitor) row("network monitor", yn(*c.NetworkMonitor));
    // Lists are treated differently from the other optionals: an unset list still gets its row and
    // looks the same as an empty one, "[]".
    row("ignored interfaces", listText(c.IFaceBlackList.value_or(std::vector<std::string>{})));
    row("ipv6 discovery off", yn(c.DisableIPv6Discovery));
    row("pq mode", yn(c.RosenpassEnabled));
    row("pq permissive", yn(c.RosenpassPermissive));
    if (c.ServerSSHAllowed) row("ssh server allowed", yn(*c.ServerSSHAllowed));
    row("client routes off", yn(c.DisableClientRoutes));
    row("server routes off", yn(c.DisableServerRoutes));
    row("dns off", yn(c.DisableDNS));
    row("firewall off", yn(c.DisableFirewall));
    row("lan access blocked", yn(c.BlockLANAccess));
    row("inbound blocked", yn(c.BlockInbound));
    if (c.DisableNotifications) row("notifications off", yn(*c.DisableNotifications));
    row("dns labels", listText(c.DNSLabels.value_or(std::vector<std::string>{})));
    row("auto connect off", yn(c.DisableAutoConnect));
    // Printed in units and not as a plain number: an interval of 60 seconds shows as "1m0s".
    row("dns route interval", FormatDuration(c.DNSRouteInterval));
    // Only the paths of the certificate and its key are listed; neither file is opened here.
    if (!c.ClientCertPath.empty()) row("client cert path", c.ClientCertPath);
    if (!c.ClientCertKeyPath.empty()) row("client cert key path", c.ClientCertKeyPath);
    row("lazy connections", yn(c.LazyConnectionEnabled));
    if (c.ManagementURL) {
      const std::string u = c.ManagementURL->String();
      row("management url", anon ? anonymizer.AnonymizeURI(u) : u);
    }
    if (c.AdminURL) {
      const std::string u = c.AdminURL->String();
      row("admin url", anon ? anonymizer.AnonymizeURI(u) : u);
    }
    const auto nat = c.NATExternalIPs.value_or(std::vector<std::string>{});
    row("nat external ips", listText(anon ? AnonymizeNATExternalIPs(nat, anonymizer) : nat));
    if (!c.CustomDNSAddress.empty())
      row("custom dns address", anon ? anonymizer.AnonymizeString(c.CustomDNSAddress) : c.CustomDNSAddress);
    if (auto r = addText("state/settings.txt", t); !r)
      logging::Error("bundle: config not included: {}", Wrap("could not put the settings in the archive", r.error()));
  }

  // With no status source or no resolved domains the entry is left out altogether, so
  // net/domains.txt is not written as an empty file.
  void addResolvedDomains() {
    if (!in.Status) {
      logging::Debug("bundle: no peer status source, resolved domains left out");
      return;
    }
    const auto domains = in.Status->GetResolvedDomainsStates();
    if (domains.empty()) {
      logging::Debug("bundle: no resolved domains to include");
      return;
    }
    if (auto r = addText("net/domains.txt", FormatResolvedDomains(domains, in.Anonymize, anonymizer)); !r)
      logging::Error("bundle: resolved domains not included: {}",
                     Wrap("could not put the resolved domains in the archive", r.error()));
  }

  // Routes and interfaces fail separately: whatever happens in the routes chain, the addresses are
  // tried afterwards. Both need IncludeSystemInfo.
  void addSystemInfo() {
    if (!in.IncludeSystemInfo) return;
    // There is no fallback for routes: without a lister in the inputs this is logged as an error.
    // In the chain, rows stays in scope for the last branch, which is reached only when it holds a
    // value.
    if (!in.Routes) {
      logging::Error("bundle: routes not included: {}", Wrap("get detailed routes", Error("no route table")));
    } else if (auto rows = in.Routes(); !rows) {
      logging::Error("bundle: routes not included: {}", Wrap("get detailed routes", rows.error()));
    } else if (auto r = addText("net/routes.txt", FormatRoutesTable(*rows, in.Anonymize, anonymizer)); !r) {
      logging::Error("bundle: routes not included: {}",
                     Wrap("could not put the routes table in the archive", r.error()));
    }
    // A lister in the inputs comes before the host's own. Interfaces and Addresses are chosen
    // separately, so a caller can replace just one of them.
    auto ifaces = in.Interfaces ? in.Interfaces() : SystemInterfaces();
    if (!ifaces) {
      logging::Error("bundle: interfaces not included: {}", Wrap("get interfaces", ifaces.error()));
      return;
    }
    // Not called here but passed on, because it answers for one interface at a time and
    // FormatInterfaces() has the list.
    const AddressLister addrs = in.Addresses ? in.Addresses : AddressLister(SystemAddresses);
    if (auto r = addText("net/addresses.txt", FormatInterfaces(*ifaces, addrs, in.Anonymize, anonymizer)); !r)
      logging::Error("bundle: interfaces not included: {}",
                     Wrap("could not put the interface addresses in the archive", r.error()));
  }

  // Only the wait can return an error, and that ends the whole archive. A profile that cannot be
  // collected or written is logged and ends just this step; the profiles added before it stay.
  Result<void> addProf() {
    if (in.ProfileWait > std::chrono::nanoseconds::zero()) {
      // The wait runs on the clock from the inputs if there is one, which lets a test advance it
      // by hand, and otherwise on the system clock.
      Clock& clock = in.Clock ? *in.Clock : SystemClock::Get();
      // The deadline is a point in time: the clock's present time plus ProfileWait. Stopping
      // in.Ctx ends the wait early, and its error goes up without a wrap, so callers can still
      // test for cancellation.
      if (auto r = clock.WaitUntil(in.Ctx, clock.Now() + in.ProfileWait); !r) return r;
    }
    for (const auto& name : ProfileNames()) {
      auto p = CollectProfile(name);
      if (!p) {
        logging::Error("bundle: profiles not included: {}", Wrap(fmt::format("write {} profile", name), p.error()));
        // Reports success although the remaining profiles are missing: an error here would make
        // createArchive() give up the archive.
        return {};
      }
      if (auto r = addText("prof/" + name + ".prof", *p); !r) {
        logging::Error("bundle: profiles not included: {}",
                       Wrap(fmt::format("could not put the {} runtime profile in the archive", name), r.error()));
        return {};
      }
    }
    return {};
  }

  // Having no map is fine and adds nothing, but a map that cannot be turned into JSON or written
  // ends the archive.
  Result<void> addNetworkMap() {
    if (!in.NetworkMap) {
      logging::Debug("bundle: no network map to include");
      return {};
    }
    // Changes the map in place, behind the pointer the caller handed in. It has to happen before
    // SnapshotJSON(), or the real addresses would be written.
    if (in.Anonymize) AnonymizeNetworkMap(*in.NetworkMap, anonymizer);
    auto json = controlmsg::SnapshotJSON(*in.NetworkMap);
    if (!json) return Fail(Wrap("add network map", Wrap("generate json", json.error())));
    if (auto r = addText("net/netmap.json", *json); !r)
      return Fail(Wrap("add network map", Wrap("could not put the network map in the archive", r.error())));
    return {};
  }

  void addStateFile() {
    if (in.StatePath.empty()) return;
    auto raw = fsio::ReadFile(in.StatePath);
    if (!raw) {
      // A state file that does not exist is passed over without a log line; other read errors are
      // logged.
      if (!Is(raw.error(), std::errc::no_such_file_or_directory))
        logging::Error("bundle: state file not included: {}", Wrap("read state file", raw.error()));
      return;
    }
    // Without Anonymize, content that is not valid JSON is still accepted and copied as it is, so
    // a broken state file can be looked at in the archive.
    auto text = SavedStateText(*raw, in.Anonymize, anonymizer);
    if (!text) {
      logging::Error("bundle: state file not included: {}", text.error());
      return;
    }
    if (auto r = addText("state/saved.json", *text); !r)
      logging::Error("bundle: state file not included: {}", r.error());
  }

  void addCorruptedStateFiles() {
    if (in.StatePath.empty()) return;
    const fs::path state(in.StatePath);
    // Searches next to the state file. For state.json the pattern is "state.json*.corrupted.*",
    // which matches state.json.corrupted.1 but not state.json itself.
    auto files = fsio::ListFiles(state.parent_path().string(), state.filename().string() + "*.corrupted.*");
    if (!files) {
      logging::Error("bundle: damaged state files not included: {}",
                     Wrap("could not look for damaged state files", files.error()));
      return;
    }
    for (const auto& path : *files) {
      auto raw = fsio::ReadFile(path);
      if (!raw) {
        logging::Warn("could not read damaged state file {}: {}", path, raw.error());
        // One unreadable copy does not keep the others out.
        continue;
      }
      // Damaged copies hold the same server and route addresses as the
      // state they stood for, so they are anonymized as free text.
      const std::string base = fs::path(path).filename().string();
      const std::string text = in.Anonymize ? anonymizer.AnonymizeString(*raw) : *raw;
      if (auto r = addText("state/damaged/" + base, text); !r) {
        logging::Warn("could not put damaged state file {} in the archive: {}", base, r.error());
        continue;
      }
      logging::Debug("bundle: included damaged state file {}", base);
    }
  }

  // The statistics come from the tunnel interface registered with the status source. With no
  // source the step ends without a log line.
  void addWgShow() {
    if (!in.Status) return;
    auto stats = in.Status->PeersStatus();
    if (!stats) {
      logging::Error("bundle: WireGuard status not included: {}", stats.error());
      return;
    }
    if (auto r = addText("net/tunnel.txt", ToWGShowFormat(*stats, in.Anonymize, anonymizer)); !r)
      logging::Error("bundle: WireGuard status not included: {}",
                     Wrap("could not put the tunnel statistics in the archive", r.error()));
  }

  Result<void> addSingleLogfile(const std::string& path, std::string_view entry) {
    // Opened before the entry is created, so a missing file fails without leaving an empty entry.
    // A failure later on, while streaming, leaves the lines already written in the archive.
    FilePtr f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) return Fail(Wrap(fmt::format("open log file {}", entry), Error::FromErrno(errno)));
    auto r = addStream(entry, f.get(), in.Anonymize);
    // release() takes the file away from FilePtr, which would otherwise close it a second time. A
    // failed close is only logged, since the content has been read by then.
    if (std::fclose(f.release()) != 0)
      logging::Error("log file {} did not close cleanly: {}", entry, Error::FromErrno(errno).Message());
    if (!r) return Fail(Wrap(fmt::format("could not put {} in the archive", entry), r.error()));
    return {};
  }

  // Unpacks the log, filters it and packs it again in memory before the entry is begun. A file
  // that proves damaged halfway thus leaves no partial entry, at the price of holding the whole
  // packed log in memory.
  Result<void> addSingleLogFileGz(const std::string& path, std::string_view entry) {
    auto raw = fsio::ReadFile(path);
    if (!raw) return Fail(Wrap(fmt::format("could not open the compressed log {}", entry), raw.error()));
    GzipBuffer gz;
    LineAnonymizer lines(anonymizer, [&gz](std::string_view s) { return gz.Write(s); });
    // The text is unpacked and packed again even without Anonymize, so a file that is no gzip is
    // refused in both modes.
    auto r = GunzipTo(*raw, [&](std::string_view chunk) { return in.Anonymize ? lines.Feed(chunk) : gz.Write(chunk); });
    // Has to come before gz.Finish(), because the filter's last line still goes into the gzip
    // buffer. After an error there is nothing worth flushing.
    if (r && in.Anonymize) r = lines.Finish();
    if (!r) {
      // Tells a file that is no gzip from a failure further in by the start of the message.
      // Rewording that message in GunzipTo() would send such files to the "re-gzip" wrap.
      if (r.error().Message().starts_with("create gzip reader")) return Fail(r.error());
      return Fail(Wrap("re-gzip", r.error()));
    }
    auto packed = gz.Finish();
    if (!packed) return Fail(Wrap("close gzip writer", packed.error()));
    if (auto w = addText(entry, *packed); !w) return Fail(Wrap("add anonymized gz", w.error()));
    return {};
  }

  // Adds the newest rotated logs of the folder. The file name pattern is fixed and does not follow
  // the name of the configured log file.
  void addRotatedLogFiles(const fs::path& dir) {
    auto files = fsio::ListFiles(dir.string(), "client-*.log.gz");
    if (!files) {
      logging::Warn("could not list rotated logs: {}", files.error());
      return;
    }
    std::vector<std::pair<std::string, std::optional<fs::file_time_type>>> dated;
    for (const auto& f : *files) {
      // With an error code last_write_time() does not throw. A file whose time cannot be read
      // stays in the list without one.
      std::error_code ec;
      const auto t = fs::last_write_time(f, ec);
      if (ec) logging::Warn("rotated log {} cannot be inspected: {}", f, Error::System(ec).Message());
      dated.emplace_back(f, ec ? std::nullopt : std::optional(t));
    }
    // Newest first, files without a time last. Two files without a time compare as equal, because
    // the first test answers false both ways; the sort needs that to be consistent, and being
    // stable it keeps them in listing order.
    std::stable_sort(dated.begin(), dated.end(), [](const auto& x, const auto& y) {
      if (!x.second) return false;
      if (!y.second) return true;
      return *x.second > *y.second;
    });
    // Limits the files tried, not those added: with a count of 2 and a broken second file, one log
    // is added and the third is not tried.
    const size_t count = std::min<size_t>(dated.size(), std::max<uint32_t>(in.LogFileCount, 1));
    for (size_t i = 0; i < count; ++i) {
      std::string base = fs::path(dated[i].first).filename().string();
      // Cuts the 7 characters of "client-", so client-2024-01-03.log.gz becomes
      // log/agent-2024-01-03.log.gz.
      if (base.starts_with("client-")) base.erase(0, 7);
      const std::string entry = "log/agent-" + base;
      if (auto r = addSingleLogFileGz(dated[i].first, entry); !r)
        logging::Warn("bundle: rotated log {} not included: {}", entry, r.error());
    }
  }

  // The agent's own log decides: if it fails, the rotated logs and the service output are not
  // tried. createArchive() logs that error and still delivers the archive.
  Result<void> addLogfile() {
    if (in.LogFile.empty()) {
      logging::Debug("bundle: no log file path, skipping logs");
      return {};
    }
    if (auto r = addSingleLogfile(in.LogFile, "log/agent.log"); !r)
      return Fail(Wrap("put the agent log into the bundle", r.error()));
    const fs::path dir = fs::path(in.LogFile).parent_path();
    addRotatedLogFiles(dir);
    // The service's output files are expected beside the agent log under fixed names. Each may be
    // missing; that costs a warning and nothing else.
    for (const auto& [file, entry] : {std::pair{"veltrana.err", "log/stderr.log"}, {"veltrana.out", "log/stdout.log"}}) {
      if (auto r = addSingleLogfile((dir / file).string(), entry); !r)
        logging::Warn("could not put {} in the archive: {}", entry, r.error());
    }
    return {};
  }

  // Runs the steps in the order of the entries. An error returned here makes Generate() delete the
  // file.
  Result<void> createArchive() {
    if (auto r = addReadme(); !r) return r;
    if (auto r = addStatus(); !r) return r;
    seed();
    addConfig();
    addResolvedDomains();
    addSystemInfo();
    if (auto r = addProf(); !r) return r;
    if (auto r = addNetworkMap(); !r) return r;
    addStateFile();
    addCorruptedStateFiles();
    addWgShow();
    // These two values name a log target and not a path, so the log step is skipped as a whole,
    // rotated logs included.
    if (in.LogFile != "console" && in.LogFile != "syslog")
      if (auto r = addLogfile(); !r) logging::Error("bundle: log file not included: {}", r.error());
    return {};
  }
};

BundleGenerator::BundleGenerator(BundleInputs in) : impl_(std::make_unique<Impl>()) {
  // A count of 0 becomes 1, so at least the newest rotated log is tried.
  if (in.LogFileCount == 0) in.LogFileCount = 1;
  impl_->in = std::move(in);
}

// Defaulted here, where Impl is a complete type; the unique_ptr could not delete it from the
// header.
BundleGenerator::~BundleGenerator() = default;

// Builds the archive in a new temporary file and returns its path; the file then belongs to the
// caller, who has to remove it. On failure the file is deleted and only the error comes back.
Result<std::string> BundleGenerator::Generate() {
  std::string dir = impl_->in.TempDir;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = tmp && *tmp ? tmp : "/tmp";
  }
  // mkstemps() overwrites the six X in place, hence a string that can be changed. The 4 passed to
  // it is the length of ".zip", which stays at the end.
  std::string path = (fs::path(dir) / "veltrana-support-XXXXXX.zip").string();
  const int fd = mkstemps(path.data(), 4);  // owner-only (0600)
  if (fd < 0) return Fail(Wrap("create zip file", Error::FromErrno(errno)));
  // Once fdopen() succeeds the stream owns fd, and closing the stream closes both. If it fails, fd
  // is still ours and is closed by hand below.
  FilePtr file(fdopen(fd, "wb"), std::fclose);
  Result<void> result;
  if (!file) {
    result = Fail(Wrap("create zip file", Error::FromErrno(errno)));
    ::close(fd);
  } else {
    impl_->archive = std::make_unique<ZipWriter>(file.get());
    result = impl_->createArchive();
    // The archive is completed only when the steps succeeded; after an error the file is deleted
    // anyway.
    if (result)
      if (auto r = impl_->archive->Close(); !r) result = Fail(Wrap("close archive writer", r.error()));
    // The writer was given the raw file pointer, so it goes before the file is closed.
    impl_->archive.reset();
    // fclose() writes out what is still buffered, so a full disk may show only here. An earlier
    // error takes precedence over this one.
    if (std::fclose(file.release()) != 0 && result)
      result = Fail(Wrap("close zip file", Error::FromErrno(errno)));
  }
  if (!result) {
    // If the partial file cannot be deleted, that is only logged; the caller gets the error that
    // stopped the build.
    if (::unlink(path.c_str()) != 0)
      logging::Error("could not delete the partial bundle archive: {}", Error::FromErrno(errno).Message());
    return Fail(result.error());
  }
  return path;
}

}  // namespace vl::diagnose
