// Gathering the host facts from Linux; see hostfacts.h for the sources.
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "agent/hostfacts/hostfacts.h"
#include "control.pb.h"
#include "platform/buildinfo/buildinfo.h"
#include "platform/core/executor.h"
#include "platform/core/metadata.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::hostfacts {

namespace {

std::string Trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // Text of nothing but whitespace ends here; substr would throw on npos as a start.
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The value of KEY=value in os-release, quotes removed.
std::string OsReleaseValue(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The key must start the line and be followed directly by '=', so NAME does not match
    // PRETTY_NAME= or NAME_X=. The size test comes first and keeps line[key.size()] in range. The
    // first matching line wins.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=') continue;
    std::string v = Trim(line.substr(key.size() + 1));
    // Only a matching pair of quotes is removed: "12" in double quotes becomes 12, while a lone
    // quote stays because the size must be at least 2. Backslash escapes inside the value are left
    // as they are.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return "";
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno(e, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The test runs after the append, so the result can pass 1 MiB by up to one buffer, 1048576 +
    // 4096 bytes at most. Text cut off here is returned as a success.
    if (out.size() > (1u << 20)) break;  // facts are short; never read a huge file whole
  }
  ::close(fd);
  return out;
}

std::string KernelRelease() {
  struct utsname u {};
  if (uname(&u) != 0) {
    logging::Error("{}", Error::FromErrno(errno, "uname"));
    return "0.0.0.0";
  }
  return u.release;
}

struct OSName {
  std::string name;
  std::string version;
};

// The kernel release stands in for the version when the file cannot be read or has no NAME. A NAME
// without a VERSION_ID is kept, with an empty version.
OSName GetOSNameAndVersion(const Sources& s, const std::string& kernel) {
  auto text = ReadFile(s.osReleasePath);
  if (!text) {
    logging::Error("{}", text.error());
    return {"Linux", kernel};
  }
  OSName out{OsReleaseValue(*text, "NAME"), OsReleaseValue(*text, "VERSION_ID")};
  if (out.name.empty()) return {"Linux", kernel};
  return out;
}

// One DMI fact: empty (and warned) when it cannot be read, `absent` when the
// firmware does not provide it.
std::string DmiFact(const Sources& s, const char* file, const char* what, const std::string& absent) {
  const std::string path = s.dmiDir + "/" + file;
  auto v = ReadFile(path);
  if (!v) {
    if (Is(v.error(), std::errc::no_such_file_or_directory)) return absent;
    logging::Warn("could not query the firmware for the {}: {}", what, v.error());
    return "";
  }
  std::string t = Trim(*v);
  // A file that holds only whitespace counts as a fact the firmware does not provide.
  return t.empty() ? absent : t;
}

std::string MacText(const unsigned char* addr, int len) {
  std::string out;
  for (int i = 0; i < len; ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02x}", addr[i]);
  }
  return out;
}

// The address keeps its host bits, so this is the interface's own address with its length, not the
// network. Any family but AF_INET is read as IPv6, so the caller must filter families first.
// Without a mask the length is 0.
std::string PrefixText(const sockaddr* sa, const sockaddr* mask) {
  char buf[INET6_ADDRSTRLEN] = {};
  int bits = 0;
  auto countBits = [](const unsigned char* m, size_t n) {
    int c = 0;
    for (size_t i = 0; i < n; ++i) c += __builtin_popcount(m[i]);
    return c;
  };
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    if (mask) bits = countBits(reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr), 4);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    if (mask) bits = countBits(reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr), 16);
  }
  return fmt::format("{}/{}", buf, bits);
}

bool IsLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
  }
  return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
}

// libcurl's global setup has to come before its handles are made. call_once also makes a second
// thread wait until the first has finished it.
void EnsureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl takes any count other than the full size as a write error and fails the transfer, which
// would turn a 200 answer into a miss.
size_t DiscardBody(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

void Info::SetFlags(bool rosenpassEnabled, bool rosenpassPermissive, std::optional<bool> serverSSHAllowed,
                    bool disableClientRoutes, bool disableServerRoutes, bool disableDNS, bool disableFirewall,
                    bool blockLANAccess, bool blockInbound, bool lazyConnectionEnabled) {
  RosenpassEnabled = rosenpassEnabled;
  RosenpassPermissive = rosenpassPermissive;
  // An unset optional keeps the value ServerSSHAllowed already had; the other flags are
  // overwritten on each call.
  if (serverSSHAllowed) ServerSSHAllowed = *serverSSHAllowed;
  DisableClientRoutes = disableClientRoutes;
  DisableServerRoutes = disableServerRoutes;
  DisableDNS = disableDNS;
  DisableFirewall = disableFirewall;
  BlockLANAccess = blockLANAccess;
  BlockInbound = blockInbound;
  LazyConnectionEnabled = lazyConnectionEnabled;
}

// Apart from Alibaba Cloud, the providers share one base address and are told apart by path and
// header. One 200 among a provider's probes is enough for a match. The second Amazon probe asks
// for a session token, which works where the plain GET is refused because the instance requires
// tokens.
std::vector<Provider> CloudProviders(const Sources& s) {
  const std::string& m = s.sharedMetadataBase;
  return {
      {"Alibaba Cloud", {{"GET", s.alibabaMetadataBase + "/latest/", "", ""}}},
      {"Amazon Web Services",
       {{"GET", m + "/latest/", "", ""},
        {"PUT", m + "/latest/api/token", "X-Aws-Ec2-Metadata-Token-Ttl-Seconds", "21600"}}},
      {"Microsoft Azure", {{"GET", m + "/metadata/instance?api-version=2021-02-01", "Metadata", "true"}}},
      {"Digital Ocean", {{"GET", m + "/metadata/v1/", "", ""}}},
      {"Google Cloud Platform", {{"GET", m, "Metadata-Flavor", "Google"}}},
      {"Oracle",
       {{"GET", m + "/opc/v1/instance/", "Authorization", "Bearer Oracle"},
        {"GET", m + "/opc/v2/instance/", "Authorization", "Bearer Oracle"}}},
      {"Vultr", {{"GET", m + "/v1.json", "", ""}}},
  };
}

Provider OpenStackProvider(const Sources& s) { return {"OpenStack", {{"GET", s.sharedMetadataBase + "/openstack", "", ""}}}; }

// Runs the probes of all groups at once on the calling thread and returns one name per group, at
// the group's index, or "" where nothing matched. Within a group the winner is the matching
// provider whose last probe finishes first, not the one listed first.
std::vector<std::string> FirstMatches(const Context& ctx, const std::vector<std::vector<Provider>>& groups,
                                      std::chrono::milliseconds probeTimeout) {
  std::vector<std::string> answers(groups.size());
  if (ctx.Done()) return answers;
  EnsureCurl();
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return answers;
  struct Pending {
    CURL* easy;
    curl_slist* headers;
    size_t group;
    size_t provider;
  };
  std::vector<Pending> pending;
  // left counts a provider's unfinished probes and yes records whether one of them got a 200; both
  // are indexed by group, then provider.
  std::vector<std::vector<int>> left(groups.size());
  std::vector<std::vector<bool>> yes(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    left[g].assign(groups[g].size(), 0);
    yes[g].assign(groups[g].size(), false);
    for (size_t p = 0; p < groups[g].size(); ++p) {
      for (const Probe& probe : groups[g][p].probes) {
        CURL* e = curl_easy_init();
        // A probe without a handle is not counted in left, so the provider's other probes can
        // still decide it.
        if (e == nullptr) continue;
        curl_slist* h = nullptr;
        if (!probe.headerName.empty()) h = curl_slist_append(h, (probe.headerName + ": " + probe.headerValue).c_str());
        curl_easy_setopt(e, CURLOPT_URL, probe.url.c_str());
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, probe.method.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(probeTimeout.count()));
        // The metadata services are link-local: never hand a probe to a proxy.
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
        // A redirect is not followed, so its 3xx status counts as no match.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for timeouts, which is unsuitable in a process with
        // several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, DiscardBody);
        // Stores the index this probe is about to get in pending. A pointer to the entry would
        // dangle once the vector grows and moves its elements.
        curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<void*>(pending.size()));
        pending.push_back({e, h, g, p});
        left[g][p]++;
        curl_multi_add_handle(multi, e);
      }
    }
  }
  auto allAnswered = [&] {
    return std::all_of(answers.begin(), answers.end(), [](const std::string& a) { return !a.empty(); });
  };
  // Starts above zero only to enter the loop; curl_multi_perform then sets the real count, which
  // is 0 if no handle was added.
  int running = 1;
  while (!allAnswered() && running > 0 && !ctx.Done()) {
    curl_multi_perform(multi, &running);
    int queued = 0;
    // Finished transfers are read in the same pass that may set running to 0, so the last results
    // still count before the loop ends.
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      const Pending& pd = pending[reinterpret_cast<size_t>(priv)];
      // Stays 0 when the transfer failed or timed out, so that probe counts as finished without a
      // match.
      long code = 0;
      if (msg->data.result == CURLE_OK) curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &code);
      if (code == 200) yes[pd.group][pd.provider] = true;
      // The countdown must run for every finished probe, so it stands first in the condition. With
      // two probes answering 401 and then 200, left goes 2, 1, 0 and the name is set at 0. The
      // last test keeps a later provider from replacing the group's answer.
      if (--left[pd.group][pd.provider] == 0 && yes[pd.group][pd.provider] && answers[pd.group].empty()) {
        answers[pd.group] = groups[pd.group][pd.provider].name;
      }
    }
    // Wakes on socket activity or after 20 ms, so a cancelled context is noticed soon even when no
    // service answers.
    if (!allAnswered() && running > 0) curl_multi_poll(multi, nullptr, 0, 20, nullptr);
  }
  // Transfers still under way when the loop ended early are dropped here. Each handle leaves the
  // multi handle before its cleanup, and its header list is freed last because the handle refers
  // to it.
  for (Pending& pd : pending) {
    curl_multi_remove_handle(multi, pd.easy);
    curl_easy_cleanup(pd.easy);
    curl_slist_free_all(pd.headers);
  }
  curl_multi_cleanup(multi);
  return answers;
}

std::string FirstMatch(const Context& ctx, const std::vector<Provider>& providers, std::chrono::milliseconds probeTimeout) {
  return FirstMatches(ctx, {providers}, probeTimeout)[0];
}

std::string DetectContainer(const Sources& s) {
  // Checked before the Docker file, so a pod that has both is reported as Kubernetes. The variable
  // only has to be set; its value is not read.
  if (std::getenv("KUBERNETES_SERVICE_HOST") != nullptr) return "Kubernetes";
  struct stat st {};
  if (stat(s.dockerEnvPath.c_str(), &st) == 0) return "Docker";
  return "";
}

// Goes through the list twice, because getifaddrs reports an interface's hardware address and its
// IP addresses as separate entries. The first pass maps interface names to MACs, the second joins
// them to the IP addresses.
Result<std::vector<NetworkAddress>> NetworkAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Error::FromErrno(errno, "getifaddrs"));
  std::map<std::string, std::string> macs;
  std::vector<std::string> order;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    // sll_addr holds 8 bytes, so a longer reported length is cut to that. An all-zero address, as
    // the loopback interface has, is not recorded.
    const bool nonzero = std::any_of(ll->sll_addr, ll->sll_addr + std::min<int>(ll->sll_halen, 8),
                                     [](unsigned char b) { return b != 0; });
    if (nonzero) macs[a->ifa_name] = MacText(ll->sll_addr, std::min<int>(ll->sll_halen, 8));
  }
  std::vector<NetworkAddress> out;
  std::set<std::string> seen;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    const int fam = a->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    auto mac = macs.find(a->ifa_name);
    // Interfaces without a recorded MAC, such as many tunnels, are left out along with loopback
    // addresses.
    if (mac == macs.end() || IsLoopback(a->ifa_addr)) continue;
    std::string prefix = PrefixText(a->ifa_addr, a->ifa_netmask);
    // A prefix found on several interfaces is listed once, with the MAC of the first.
    if (!seen.insert(prefix).second) continue;
    out.push_back({std::move(prefix), mac->second});
  }
  freeifaddrs(list);
  return out;
}

Result<std::vector<std::string>> RunningExecutables(const std::string& procDir) {
  DIR* d = opendir(procDir.c_str());
  if (d == nullptr) return Fail(Error::FromErrno(errno, "list processes"));
  std::vector<std::string> out;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // In procfs, the directories with all-digit names are the processes.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    char buf[4096];
    const ssize_t n = readlink((procDir + "/" + name + "/exe").c_str(), buf, sizeof buf);
    // readlink fails for kernel threads and for processes this user may not inspect; those are
    // skipped. It adds no terminator, hence the explicit length below, and a completely filled
    // buffer may hold a cut path.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) continue;
    out.emplace_back(buf, static_cast<size_t>(n));
  }
  closedir(d);
  return out;
}

// Returns one entry per path, in the order given and with duplicates kept. A path counts as
// running only if it equals the link target exactly, so a symlink to a running program does not.
Result<std::vector<File>> CheckFileAndProcess(const std::vector<std::string>& paths, const std::string& procDir) {
  // With nothing to check, the process list is not read and cannot fail the call.
  if (paths.empty()) return std::vector<File>{};
  auto exes = RunningExecutables(procDir);
  if (!exes) return Fail(exes.error());
  const std::set<std::string> running(exes->begin(), exes->end());
  std::vector<File> out;
  for (const std::string& p : paths) {
    struct stat st {};
    // Only ENOENT means missing; a path that cannot be examined, for example for lack of
    // permission, still counts as existing. errno is read only after stat has failed.
    const bool exists = stat(p.c_str(), &st) == 0 || errno != ENOENT;
    out.push_back({p, exists, running.count(p) > 0});
  }
  return out;
}

// The first user-agent entry decides. "veltrana-x/1.2 lib/3" gives "veltrana-x/1.2", and a first
// word with another prefix gives "".
std::string ExtractUserAgent(const Context& ctx) {
  for (const auto& [k, v] : OutgoingMetadata(ctx)) {
    if (k != "user-agent") continue;
    const std::string word = v.substr(0, v.find(' '));
    return word.rfind("veltrana", 0) == 0 ? word : "";
  }
  return "";
}

struct StaticFacts {
  std::string serial;
  std::string productName;
  std::string manufacturer;
  std::string cloud;
  std::string platform;
};

// started and done are guarded by mu and only go from false to true; facts is complete once done
// is set. The gatherer and a posted job each hold a reference.
struct Gatherer::Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool done = false;
  StaticFacts facts;
};

Gatherer::Gatherer(Sources sources) : sources_(std::move(sources)), shared_(std::make_shared<Shared>()) {}

Gatherer::~Gatherer() = default;

// Makes sure the static facts are filled in when it returns. The first caller gathers them and
// later ones wait for it, so they are gathered once per Shared.
void Gatherer::ensureStatic(const Sources& s, const std::shared_ptr<Shared>& sh) {
  {
    std::unique_lock l(sh->mu);
    if (sh->started) {
      sh->cv.wait(l, [&] { return sh->done; });
      return;
    }
    sh->started = true;
  }
  // Filled without holding the lock, since the probes can take a while and UpdateStaticInfo needs
  // the lock just to look at started.
  StaticFacts facts;
  facts.serial = DmiFact(s, "product_serial", "BIOS serial number", "unknown");
  facts.productName = DmiFact(s, "product_name", "product name", "unknown");
  facts.manufacturer = DmiFact(s, "sys_vendor", "manufacturer", "unknown");
  // The cloud table and the platform probe run side by side in one set of
  // probes; a container is known without asking the network.
  auto limit = Context::WithTimeout(Context::Background(), SystemClock::Get(), s.staticLimit);
  facts.platform = DetectContainer(s);
  std::vector<std::vector<Provider>> groups{CloudProviders(s)};
  // Adds the second group only if no container was found; found[1] below exists under that same
  // condition. In Docker, found has one element and platform stays "Docker".
  if (facts.platform.empty()) groups.push_back({OpenStackProvider(s)});
  std::vector<std::string> found = FirstMatches(limit.ctx, groups, s.probeTimeout);
  limit.cancel();
  facts.cloud = found[0];
  if (facts.platform.empty()) facts.platform = found[1];
  // facts and done change under one lock, so a waiter that sees done also sees the finished facts.
  std::lock_guard l(sh->mu);
  sh->facts = std::move(facts);
  sh->done = true;
  sh->cv.notify_all();
}

// Starts the gathering early so that a later GetInfo need not wait as long. If the pool does not
// take the job, started remains false and GetInfo gathers the facts itself.
void Gatherer::UpdateStaticInfo() {
  {
    std::lock_guard l(shared_->mu);
    // Only saves a needless job; ensureStatic tests started again, so two calls that both get past
    // this are harmless.
    if (shared_->started) return;
  }
  // The job keeps its own copies, so it may outlive the gatherer.
  (void)BlockingPool::Shared().TryPost([s = sources_, sh = shared_] { ensureStatic(s, sh); });
}

// Probes anew on each call and neither reads nor fills the stored static facts.
std::string Gatherer::DetectCloud(const Context& ctx) {
  return FirstMatch(ctx, CloudProviders(sources_), sources_.probeTimeout);
}

Info Gatherer::GetInfo(const Context& ctx) {
  Info i;
  i.GoOS = "linux";
  i.Kernel = "linux";
  i.Platform = "unknown";
  i.KernelVersion = KernelRelease();
  OSName os = GetOSNameAndVersion(sources_, i.KernelVersion);
  i.OS = os.name;
  i.OSVersion = os.version;
  if (auto addrs = NetworkAddresses()) {
    i.NetworkAddresses = std::move(*addrs);
  } else {
    logging::Warn("could not list the network addresses: {}", addrs.error());
  }
  const auto began = std::chrono::steady_clock::now();
  // May block while this call, or a job already running, gathers the facts. The caller's ctx does
  // not shorten that; staticLimit bounds the network probes.
  ensureStatic(sources_, shared_);
  const auto took = std::chrono::steady_clock::now() - began;
  if (took > std::chrono::seconds(1)) logging::Warn("updateStaticInfo took {}", FormatDuration(took));
  {
    std::lock_guard l(shared_->mu);
    i.SystemSerialNumber = shared_->facts.serial;
    i.SystemProductName = shared_->facts.productName;
    i.SystemManufacturer = shared_->facts.manufacturer;
    i.Environment = {shared_->facts.cloud, shared_->facts.platform};
  }
  // One byte is held back from gethostname, so the zeroed buffer stays terminated even if the name
  // is cut.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) i.Hostname = host;
  // A device name carried in the context takes precedence over the system's host name.
  if (const auto* name = ctx.ValueAs<std::string>(kDeviceNameKey)) i.Hostname = *name;
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure; the count reported is then 1.
  i.CPUs = cpus > 0 ? static_cast<int>(cpus) : 1;
  i.VeltranaVersion = std::string(buildinfo::AgentRelease());
  i.UIVersion = ExtractUserAgent(ctx);
  return i;
}

Result<Info> Gatherer::GetInfoWithChecks(const Context& ctx,
                                         const std::vector<controllink::pb::DeviceRequirement>& requirements) {
  std::vector<std::string> paths;
  for (const auto& r : requirements) paths.insert(paths.end(), r.required_paths().begin(), r.required_paths().end());
  // Runs before GetInfo, so a failed process listing returns without waiting for the static facts.
  auto files = CheckFileAndProcess(paths, sources_.procDir);
  if (!files) return Fail(files.error());
  Info i = GetInfo(ctx);
  i.Files = std::move(*files);
  return i;
}

Gatherer& Default() {
  // Built on first use, which the language makes thread-safe, and shared by all callers, so they
  // also share one set of static facts.
  static Gatherer g;
  return g;
}

}  // namespace vl::hostfacts
