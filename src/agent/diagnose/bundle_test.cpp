// Archives built into a temporary folder and read back with libzip, an
// implementation independent of our writer.
#include <sys/stat.h>
#include <utime.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/diagnose/diagnose.h"
#include "agent/diagnose/logs.h"
#include "agent/peerstatus/peerstatus.h"
#include "control.pb.h"

namespace vl::diagnose {
namespace {
namespace fs = std::filesystem;
namespace pb = ::veltrana::control::v1;

// The data is what libzip unpacked from the archive. An entry that is itself a .gz file is still
// compressed and needs gunzip() as well.
struct ZipEntry {
  std::string name;
  std::string data;
};

// Returns the entries in archive order, which the tests compare as well. If the archive cannot be
// opened, the test is marked as failed and the list is empty.
std::vector<ZipEntry> readZip(const std::string& path) {
  int err = 0;
  // ZIP_CHECKCONS makes libzip run stricter consistency checks on the archive, so an archive that
  // contradicts itself fails to open.
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(z, nullptr) << "libzip error " << err;
  std::vector<ZipEntry> out;
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    // Comparing with the size from the directory catches an entry that is cut short; a failed read
    // returns -1 and does not match either.
    EXPECT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size)) << st.name;
    zip_fclose(f);
    // The name is copied here because st.name points into memory of the open archive, which
    // zip_close() releases.
    out.push_back({st.name, data});
  }
  zip_close(z);
  return out;
}

std::vector<std::string> names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Returns a reference into the list, so the list must outlive it. An absent entry gives
// "<missing>", which keeps it apart from one that is present but empty, such as a stderr log of
// zero bytes.
const std::string& entry(const std::vector<ZipEntry>& entries, std::string_view name) {
  for (const auto& e : entries)
    if (e.name == name) return e.data;
  static const std::string none = "<missing>";
  return none;
}

// Joins the chunks that GunzipTo() delivers. Damaged input marks the test as failed and returns
// what was unpacked up to then.
std::string gunzip(std::string_view data) {
  std::string out;
  EXPECT_TRUE(GunzipTo(data, [&](std::string_view c) -> Result<void> {
    out += c;
    return {};
  }));
  return out;
}

std::string gzipped(std::string_view text) {
  GzipBuffer gz;
  EXPECT_TRUE(gz.Write(text));
  return gz.Finish().value();
}

// A given age moves the modification time back by that many seconds. The generator orders rotated
// logs by this time and not by the date in their names.
void writeFile(const fs::path& p, std::string_view data, std::optional<int> ageSeconds = std::nullopt) {
  // The stream is a temporary and closes at the end of this statement, so the time set below is
  // not overwritten by a late write.
  std::ofstream(p, std::ios::binary) << data;
  if (ageSeconds) {
    struct utimbuf t{};
    t.actime = t.modtime = std::time(nullptr) - *ageSeconds;
    utime(p.c_str(), &t);
  }
}

// In the order in which the generator writes them; the tests insert this list into the expected
// entry names.
const std::vector<std::string> kProfiles = {"prof/threads.prof", "prof/block.prof",  "prof/mutex.prof",
                                            "prof/heap.prof",    "prof/allocs.prof", "prof/threadcreate.prof"};

// Stands in for the tunnel device: one peer with fixed data, enough for a net/tunnel.txt.
class WGStatsSource : public peerstatus::WGIfaceStatus {
 public:
  Result<peerstatus::WGFullStats> FullStats() override {
    peerstatus::WGFullStats s;
    s.DeviceName = "vl0";
    tunnel::peercfg::Peer p;
    p.PublicKey = "PEER=";
    // An IPv4 address in its IPv6-mapped form. It is expected to be replaced from the IPv6 range,
    // which the check for "endpoint: [100::" relies on.
    p.Endpoint = AddrPort(IPAddr::Parse("::ffff:203.0.113.7").value(), 51820);
    s.Peers.push_back(p);
    return s;
  }
};

class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart. Tests within one process
    // share the name one after the other, since TearDown() removes the folder each time.
    dir_ = fs::temp_directory_path() / fmt::format("vl-bundle-{}-{}", getpid(), ::testing::UnitTest::GetInstance()->random_seed());
    // Archives go to tmp and the agent's logs to log, so leftInTemp() counts nothing but what the
    // generator left behind.
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "log");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The smallest inputs: no wait before the profiles and no sources. They yield about.txt and the
  // six profiles, seven entries in total.
  BundleInputs minimal() {
    BundleInputs in;
    in.ProfileWait = std::chrono::nanoseconds::zero();
    in.TempDir = (dir_ / "tmp").string();
    return in;
  }
  size_t leftInTemp() { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_ / "tmp"), {})); }

  fs::path dir_;
};

TEST_F(Bundle, MinimalArchiveHeadersAndProfiles) {
  BundleInputs in = minimal();
  in.StatePath = (dir_ / "state.json").string();
  writeFile(in.StatePath, "not json at all");  // copied as it is without anonymizing
  auto path = BundleGenerator(std::move(in)).Generate();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_TRUE(fs::path(*path).filename().string().starts_with("veltrana-support-"));
  EXPECT_TRUE(path->ends_with(".zip"));
  struct stat st {};
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto entries = readZip(*path);
  std::vector<std::string> want = {"about.txt"};
  want.insert(want.end(), kProfiles.begin(), kProfiles.end());
  want.push_back("state/saved.json");
  EXPECT_EQ(names(entries), want);
  EXPECT_EQ(entry(entries, "state/saved.json"), "not json at all");
  const std::string& about = entry(entries, "about.txt");
  // Fails if the template gets a mark that the name table does not know.
  EXPECT_EQ(about.find("{{"), std::string::npos);
  for (const char* n : {"log/agent.log", "state/damaged/", "net/netmap.json", "firewall/nft.txt"})
    EXPECT_NE(about.find(n), std::string::npos) << n;

  // Each profile is a gzip-compressed protobuf message whose string table
  // starts with the empty string and which declares its sample types.
  for (const auto& name : kProfiles) {
    const std::string raw = gunzip(entry(entries, name));
    // Parsing into unknown fields needs no schema for the profile format; the fields are told
    // apart by number, 1 for sample types and 6 for the string table.
    google::protobuf::UnknownFieldSet fields;
    ASSERT_TRUE(fields.ParseFromString(raw)) << name;
    bool sampleType = false;
    std::vector<std::string> strings;
    for (int i = 0; i < fields.field_count(); ++i) {
      if (fields.field(i).number() == 1) sampleType = true;
      if (fields.field(i).number() == 6) strings.push_back(fields.field(i).length_delimited());
    }
    EXPECT_TRUE(sampleType) << name;
    ASSERT_FALSE(strings.empty()) << name;
    EXPECT_EQ(strings[0], "") << name;
  }

  // Header fields: version needed 20 and flag bit 11 in the local header,
  // version made by 20 (MS-DOS) in the central directory.
  std::ifstream f(*path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), {});
  // 30 bytes is the fixed part of a zip local header, so the single bytes below can be read
  // without running past the end.
  ASSERT_GE(bytes.size(), 30u);
  EXPECT_EQ(bytes.substr(0, 4), "PK\x03\x04");
  EXPECT_EQ(bytes[4], 20);
  EXPECT_EQ(bytes[5], 0);
  // The flags are a little-endian 16-bit value at offset 6. Bit 11 is therefore bit 3 of byte 7,
  // mask 0x08; it declares the names to be UTF-8.
  EXPECT_TRUE(static_cast<unsigned char>(bytes[7]) & 0x08);  // bit 11
  const auto central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  EXPECT_EQ(bytes[central + 4], 20);
  EXPECT_EQ(bytes[central + 5], 0);
  EXPECT_EQ(bytes[central + 6], 20);
  // The central header also holds the version made by, which moves the flags to offset 8 and their
  // high byte to 9.
  EXPECT_TRUE(static_cast<unsigned char>(bytes[central + 9]) & 0x08);
  // A second opinion from the unzip tool, left out where it is not installed.
  if (std::system("command -v unzip >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(fmt::format("unzip -tq '{}' >/dev/null", *path).c_str()), 0);
  }
  fs::remove(*path);
}

TEST_F(Bundle, AnonymizedArchiveFromEveryInput) {
  peerstatus::Status status("https://control.example.net:443");
  peerstatus::LocalPeerState local;
  // The same name stands in the agent log below, where the search expects it to be gone.
  local.FQDN = "me.example.org";
  status.UpdateLocalPeerState(local);
  status.UpdateResolvedDomainsStates(netmap::Domain::FromPunycode("example.com"),
                                     netmap::Domain::FromPunycode("api.example.com"),
                                     {Prefix::Parse("203.0.113.9/32").value()}, "res");
  status.SetWgIface(std::make_shared<WGStatsSource>());

  BundleInputs in = minimal();
  in.Status = &status;
  in.Anonymize = true;
  in.ClientStatus = "summary from 203.0.113.50\n";
  in.IncludeSystemInfo = true;
  in.LogFileCount = 2;
  in.Routes = [] { return Result<std::vector<RouteRow>>(std::vector<RouteRow>{{Prefix::Parse("203.0.113.0/24").value(), IPAddr::Parse("0.0.0.0").value(), "eth0", 2, 0, -1, "kernel", "0s", "unicast", ""}}); };
  in.Interfaces = [] { return Result<std::vector<InterfaceInfo>>(std::vector<InterfaceInfo>{{2, 1500, "eth0", 1}}); };
  in.Addresses = [](const InterfaceInfo&) { return Result<std::vector<std::string>>(std::vector<std::string>{"203.0.113.4/24"}); };

  profiles::Config cfg;
  cfg.WgIface = "vl0";
  cfg.WgPort = 51820;
  cfg.ManagementURL = profiles::ParseURL("management", "https://203.0.113.30:443").value();
  // Address and interface in one item; the checks at the end want the address replaced and "/eth0"
  // kept.
  cfg.NATExternalIPs = std::vector<std::string>{"203.0.113.1/eth0"};
  cfg.DNSRouteInterval = std::chrono::seconds(60);
  in.Config = cfg;

  auto map = std::make_shared<pb::NetworkSnapshot>();
  map->mutable_device_config()->set_tunnel_address("100.64.0.7");
  map->mutable_device_config()->mutable_ssh_console()->set_ssh_key("secret-key");
  map->add_reachable_devices()->add_allowed_prefixes("203.0.113.0/24");
  in.NetworkMap = map;

  in.StatePath = (dir_ / "state.json").string();
  writeFile(in.StatePath, R"({"dns_state":null,"route_state":{"203.0.113.0/24":["203.0.113.5"]}})");
  // The closing brace is missing, so this copy is not valid JSON and can only be anonymized as
  // plain text.
  writeFile(in.StatePath + ".corrupted.1", "{\"server\":\"203.0.113.5\"");

  const fs::path log = dir_ / "log" / "client.log";
  in.LogFile = log.string();
  // Mixes the line endings: CRLF, an empty line and a last line without a newline. The checks
  // below expect no carriage return, the empty line kept and a newline added at the end.
  writeFile(log, "me.example.org dialing 203.0.113.7\r\nsecond line\n\nlast without newline");
  // The ages give the order 03, 02, 01. With LogFileCount at 2 the first two are tried: 03 is
  // added, 02 is no gzip and drops out, and 01 lies beyond the limit although a place stayed
  // empty.
  writeFile(dir_ / "log" / "client-2024-01-01T00-00-00.000.log.gz", gzipped("old 203.0.113.7\n"), 300);
  writeFile(dir_ / "log" / "client-2024-01-03T00-00-00.000.log.gz", gzipped("newest 203.0.113.7\r\n"), 100);
  writeFile(dir_ / "log" / "client-2024-01-02T00-00-00.000.log.gz", "this is no gzip", 200);
  // An empty file still gets an entry, unlike veltrana.out, which does not exist.
  writeFile(dir_ / "log" / "veltrana.err", "");

  auto path = BundleGenerator(std::move(in)).Generate();
  ASSERT_TRUE(path) << path.error().Message();
  const auto entries = readZip(*path);
  std::vector<std::string> want = {"about.txt",       "state/summary.txt", "state/settings.txt",
                                   "net/domains.txt", "net/routes.txt",    "net/addresses.txt"};
  want.insert(want.end(), kProfiles.begin(), kProfiles.end());
  // The second newest rotated log is no gzip: skipped. No veltrana.out.
  want.insert(want.end(), {"net/netmap.json", "state/saved.json", "state/damaged/state.json.corrupted.1",
                           "net/tunnel.txt", "log/agent.log", "log/agent-2024-01-03T00-00-00.000.log.gz",
                           "log/stderr.log"});
  EXPECT_EQ(names(entries), want);

  // The summary is the caller's matter: written unchanged.
  EXPECT_EQ(entry(entries, "state/summary.txt"), "summary from 203.0.113.50\n");
  for (const auto& e : entries) {
    if (e.name == "state/summary.txt" || e.name.starts_with("prof/")) continue;
    // Compressed text would hide a name from the search, so rotated logs are unpacked first.
    const std::string text = e.name.ends_with(".gz") ? gunzip(e.data) : e.data;
    for (const char* secret : {"203.0.113", "example.org", "example.com", "example.net", "secret-key"})
      EXPECT_EQ(text.find(secret), std::string::npos) << e.name << " holds " << secret << ":\n" << text;
  }
  // The two bytes that open a gzip stream: the log was packed again and not stored as plain text.
  EXPECT_EQ(entry(entries, "log/agent-2024-01-03T00-00-00.000.log.gz").substr(0, 2), "\x1f\x8b");
  const std::string agentLog = entry(entries, "log/agent.log");
  EXPECT_TRUE(agentLog.ends_with("\nsecond line\n\nlast without newline\n")) << agentLog;
  EXPECT_EQ(agentLog.find('\r'), std::string::npos);
  EXPECT_EQ(entry(entries, "log/stderr.log"), "");
  EXPECT_NE(entry(entries, "net/tunnel.txt").find("endpoint: [100::"), std::string::npos);
  EXPECT_NE(entry(entries, "net/netmap.json").find("\"ssh_key\": \"c3NoLXBsYWNlaG9sZGVyLWtleQ==\""),
            std::string::npos);
  const std::string settings = entry(entries, "state/settings.txt");
  // The title and the blank line after it are taken off. 18 is the 17 fixed rows plus the
  // management url, the only optional row set here.
  EXPECT_EQ(std::count(settings.begin(), settings.end(), '\n') - 2, 18);
  EXPECT_NE(settings.find("dns route interval:      1m0s\n"), std::string::npos) << settings;
  EXPECT_NE(settings.find("nat external ips:        [198.51.100."), std::string::npos) << settings;
  EXPECT_NE(settings.find("/eth0]\n"), std::string::npos) << settings;
  fs::remove(*path);
}

// Guards the rows that come and go: a default config gives the 17 fixed ones, a config with the
// eight optional values set gives 25.
TEST_F(Bundle, SettingsRowCounts) {
  profiles::Config bare;
  profiles::Config full;
  full.NetworkMonitor = true;
  // False on purpose: a row depends on whether the value is set, not on what it is.
  full.ServerSSHAllowed = false;
  full.DisableNotifications = true;
  full.ClientCertPath = "/c.pem";
  full.ClientCertKeyPath = "/k.pem";
  full.ManagementURL = profiles::ParseURL("management", "https://control.example.net:443").value();
  full.AdminURL = profiles::ParseURL("admin", "https://admin.example.net:443").value();
  full.CustomDNSAddress = "127.0.0.1:53";
  for (const auto& [cfg, rows] : {std::pair{bare, 17}, std::pair{full, 25}}) {
    BundleInputs in = minimal();
    in.Config = cfg;
    auto path = BundleGenerator(std::move(in)).Generate();
    ASSERT_TRUE(path) << path.error().Message();
    // Copied into a string, because entry() refers into the list from readZip(), which is gone at
    // the end of this statement.
    const std::string settings = entry(readZip(*path), "state/settings.txt");
    EXPECT_TRUE(settings.starts_with("Settings of the Veltrana agent\n\ntunnel interface:        \n")) << settings;
    EXPECT_EQ(std::count(settings.begin(), settings.end(), '\n') - 2, rows) << settings;
    fs::remove(*path);
  }
}

// The map comes after the note and the profiles, so the file already has content when the build
// fails. The test wants the error with its full prefix and the partial file deleted.
TEST_F(Bundle, FailingNetworkMapLeavesNoFile) {
  BundleInputs in = minimal();
  auto map = std::make_shared<pb::NetworkSnapshot>();
  // A time past year 9999 has no JSON form.
  map->mutable_device_config()->mutable_login_expires_at()->set_seconds(253402300800);
  in.NetworkMap = map;
  auto path = BundleGenerator(std::move(in)).Generate();
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().Message().starts_with("add network map: generate json: ")) << path.error().Message();
  EXPECT_EQ(leftInTemp(), 0u);
}

// 70000 characters are more than the line filter accepts. The line before stays in agent.log, what
// follows is lost and the other logs are not tried, yet the archive as a whole succeeds.
TEST_F(Bundle, OverlongLogLineEndsTheLogStep) {
  BundleInputs in = minimal();
  in.Anonymize = true;
  const fs::path log = dir_ / "log" / "agent-custom.log";
  in.LogFile = log.string();
  writeFile(log, "first 203.0.113.1\n" + std::string(70000, 'x') + "\nafter\n");
  writeFile(dir_ / "log" / "veltrana.err", "crash\n");
  auto path = BundleGenerator(std::move(in)).Generate();
  ASSERT_TRUE(path) << path.error().Message();
  const auto entries = readZip(*path);
  EXPECT_EQ(entry(entries, "log/agent.log"), "first 198.51.100.0\n");
  EXPECT_EQ(entry(entries, "log/stderr.log"), "<missing>");  // the step ended
  fs::remove(*path);

  // A log path of console or syslog adds no log entries.
  for (const char* special : {"console", "syslog"}) {
    BundleInputs quiet = minimal();
    quiet.LogFile = special;
    auto p = BundleGenerator(std::move(quiet)).Generate();
    ASSERT_TRUE(p);
    // The note and the six profiles; nothing from the log step.
    EXPECT_EQ(readZip(*p).size(), 7u) << special;
    fs::remove(*p);
  }
}

// The wait before the profiles is on the inputs' clock and context: it
// holds the archive back until the clock has run the wait, and a stop
// during it ends the build at once with no file left.
TEST_F(Bundle, ProfileWaitEndsWithItsContext) {
  for (const bool stop : {false, true}) {
    FakeClock clock;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    BundleInputs in = minimal();
    in.ProfileWait = std::chrono::seconds(5);
    in.Clock = &clock;
    in.Ctx = ctx;
    // Only a starting value. The other thread overwrites it, and it is read here only after
    // join().
    Result<std::string> path = Fail("not run");
    // Generate() blocks during the wait, so it runs in its own thread while this one moves the
    // clock or cancels.
    std::thread gen([&] { path = BundleGenerator(std::move(in)).Generate(); });
    // The clock must not move before the build waits on it: the deadline is reckoned from the
    // clock's time at that moment, and an earlier advance would leave the wait with nothing to end
    // it.
    ASSERT_TRUE(clock.AwaitPending(1)) << "the build never waited on its clock";
    if (stop) {
      cancel();
    } else {
      clock.Advance(std::chrono::seconds(5));
    }
    gen.join();
    if (stop) {
      ASSERT_FALSE(path);
      // Holds because addProf() hands on the error of the wait and Generate() returns it as the
      // build's error.
      EXPECT_TRUE(Is(path.error(), ErrCanceled)) << path.error().Message();
      EXPECT_EQ(leftInTemp(), 0u);
    } else {
      ASSERT_TRUE(path) << path.error().Message();
      EXPECT_NE(entry(readZip(*path), "prof/threads.prof"), "<missing>");
      fs::remove(*path);
    }
    cancel();
  }
}

}  // namespace
}  // namespace vl::diagnose
