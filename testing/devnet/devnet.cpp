/*
 * Builds a test network out of network namespaces: a hub that holds the shared services, and for
 * each agent a site on its own link to the hub, behind a NAT router if asked. Network::Start makes
 * the hub and the services; AddAgent adds a site, a control server for that one agent and the
 * agent's process. An agent starts with a map without peers, and Publish sends it later ones built
 * by mapFor. Agent's status getters read a file that the test agent keeps rewriting, so they show
 * a moment, and the Wait methods poll them. The services have to run before agents are added, and
 * ~Network takes everything down with the agents first.
 */
#include "testing/devnet/devnet.h"

#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <filesystem>
#include <sstream>
#include <fstream>
#include <thread>

#include "agent/tunnel/peercfg/peercfg.h"
#include "platform/core/clock.h"
#include "platform/core/hex.h"
#include "platform/cryptobox/cryptobox.h"
#include "platform/fsio/fsio.h"
#include "testing/relayserver/relayserver.h"
#include "testing/tlsca/tlsca.h"

namespace vl::testing::devnet {
namespace {

using namespace std::chrono_literals;

constexpr int kRelayPort = 8443;
constexpr int kIdentityPort = 8480;
// Where the agents' browser sign-in comes back to, on their own loopback.
constexpr const char* kSignInCallback = "http://127.0.0.1:53682/";

// Runs a command in the namespace and turns a nonzero exit status into an error with the command
// line, the namespace's name and the output.
Result<void> must(const netns::Namespace& ns, const std::vector<std::string>& argv) {
  auto r = ns.Exec(argv);
  if (r.status != 0) return Fail(fmt::format("{} in {}: {}", fmt::join(argv, " "), ns.Name(), r.output));
  return {};
}

Result<void> writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path);
  out << content;
  // Closing flushes the buffer, so the check below also catches a write that fails only then, such
  // as on a full disk.
  out.close();
  if (!out) return Fail(fmt::format("cannot write {}", path));
  return {};
}

}  // namespace

// An unreadable file gives an empty list, the same as an agent without peers. Fields missing from
// an entry take the defaults given here.
std::vector<PeerView> Agent::Peers() const {
  std::vector<PeerView> out;
  auto j = fsio::ReadJson(statusFile_);
  if (!j || !j->contains("peers")) return out;
  for (const auto& p : (*j)["peers"]) {
    out.push_back({p.value("key", ""), p.value("status", ""), p.value("path", ""), p.value("since_unix_ms", int64_t{0}),
                   p.value("routes", std::vector<std::string>{})});
  }
  return out;
}

std::optional<PeerView> Agent::Peer(const std::string& key) const {
  for (auto& p : Peers()) {
    if (p.key == key) return p;
  }
  return std::nullopt;
}

// Polls until the peer has this status. The file is read before the clock is checked, so a limit
// of zero still looks once. A peer that is not listed counts as not there yet, not as an error.
bool Agent::WaitPeer(const std::string& key, const std::string& status, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto p = Peer(key);
    if (p && p->status == status) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::vector<DNSGroupView> Agent::DNSGroups() const {
  std::vector<DNSGroupView> out;
  auto j = fsio::ReadJson(statusFile_);
  if (!j || !j->contains("dns_groups")) return out;
  for (const auto& g : (*j)["dns_groups"])
    out.push_back({g.value("id", ""), g.value("enabled", false), g.value("error", "")});
  return out;
}

// 0 also when the file cannot be read, so a test that expects no warnings should first know that
// the agent is writing its status.
int Agent::DNSWarnings() const {
  auto j = fsio::ReadJson(statusFile_);
  return j ? j->value("dns_warnings", 0) : 0;
}

std::vector<std::string> Agent::NetworkEvents() const {
  auto j = fsio::ReadJson(statusFile_);
  if (!j) return {};
  return j->value("network_events", std::vector<std::string>{});
}

std::vector<std::string> Agent::StateErrors() const {
  std::vector<std::string> out;
  auto j = fsio::ReadJson(statusFile_);
  if (!j || !j->contains("state_errors")) return out;
  for (const auto& e : (*j)["state_errors"]) {
    // Entries of another type are skipped, since get<std::string>() would throw on them.
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// The test agent sets "up" when its first tunnel comes up and does not clear it again, so true
// means that it has been up in this run, not that it is connected now.
bool Agent::WaitUp(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto j = fsio::ReadJson(statusFile_);
    if (j && j->value("up", false)) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Each try sends one packet and waits at most a second for the reply, so 5 tries without an answer
// take about five seconds. With tries at 0 the result is false.
bool Agent::Ping(const std::string& ip, int tries) const {
  for (int i = 0; i < tries; ++i) {
    if (ns_->Exec({"ping", "-c", "1", "-W", "1", "-n", ip}).status == 0) return true;
  }
  return false;
}

std::string Agent::ConfigSocket() const {
  return fmt::format("{}/{}.sock", tunnel::peercfg::WGUSPConfigurer::kDefaultSocketDir, iface_);
}

// The SHA-256, in hex, of the preshared key that the interface holds for a peer. The hash is over
// the Base64 text that wg prints, not over the decoded key, so compare it only with hashes made
// the same way. Empty when wg fails, the peer is unknown or it has no preshared key.
std::string Agent::PresharedKeyHash(const std::string& peerKey) const {
  auto r = ns_->Exec({"wg", "show", iface_, "preshared-keys"});
  if (r.status != 0) return "";
  std::istringstream lines(r.output);
  std::string peer, psk;
  // wg prints one line per peer, the public key and then the preshared key or "(none)", so reading
  // words in pairs walks the peers.
  while (lines >> peer >> psk) {
    if (peer != peerKey || psk == "(none)") continue;
    std::array<uint8_t, 32> digest;
    EVP_Digest(psk.data(), psk.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    OPENSSL_cleanse(psk.data(), psk.size());
    return HexEncode(digest);
  }
  return "";
}

void Agent::Stop() { proc_.Stop(); }

// Ends the agent with no chance to clean up, then starts it with the same command line, so it
// comes back with the same state folder, and with it the key and the host changes that the killed
// run had recorded.
Result<void> Agent::KillAndRestart() {
  // kill() takes 0 and negative numbers for process groups, so only a real process id may reach
  // it.
  if (proc_.Pid() > 0) {
    ::kill(proc_.Pid(), SIGKILL);
    proc_.Stop();  // reaps it
  }
  std::error_code ec;
  // Left in place, the old file could satisfy WaitUp or WaitPeer before the new run has done
  // anything.
  std::filesystem::remove(statusFile_, ec);  // the new run writes its own
  auto proc = ns_->Spawn(argv_, logFile_);
  if (!proc) return Fail(proc.error());
  proc_ = std::move(*proc);
  return {};
}

// For the program, the log file is followed by the two output files in its state folder. A file
// that cannot be opened adds nothing.
std::string Agent::Log() const {
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  if (!program_) return read(logFile_);
  return read(logFile_) + read(stateDir_ + "/serve.out") + read(stateDir_ + "/veltrana.err");
}

// Runs the command line tool in the agent's namespace. The state root and socket path are the ones
// AddAgent gives the program, so the tool talks to this agent and no other.
netns::CmdResult Agent::Veltrana(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"env", "VL_STATE_ROOT=" + stateDir_, VL_VELTRANA_BIN, "--daemon-addr",
                                   "unix://" + stateDir_ + "/agent.sock"};
  argv.insert(argv.end(), args.begin(), args.end());
  return ns_->Exec(argv);
}

Result<std::unique_ptr<netns::Namespace>> MakeHub(const std::string& tag) {
  auto ns = netns::Namespace::Create(tag);
  if (!ns) return Fail(ns.error());
  auto hub = std::make_unique<netns::Namespace>(std::move(*ns));
  // The service address sits on the loopback interface rather than on one site's link, so it is
  // the same for all sites, which reach it over their default route.
  if (auto r = must(*hub, {"ip", "addr", "add", std::string(kServiceIP) + "/32", "dev", "lo"}); !r) return Fail(r.error());
  // Without forwarding the hub would answer for its services but pass nothing from one site to
  // another.
  if (auto r = must(*hub, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}); !r) return Fail(r.error());
  return hub;
}

Result<Site> MakeSite(const netns::Namespace& hub, const std::string& tag, int n, bool nat) {
  Site site;
  auto ns = netns::Namespace::Create(tag);
  if (!ns) return Fail(ns.error());
  site.ns = std::make_unique<netns::Namespace>(std::move(*ns));
  // The agent there may point the resolver file at its DNS server: it gets
  // a file of its own, never the host's.
  if (auto r = site.ns->PrivateResolvConf(kSiteResolvConf); !r) return Fail(r.error());
  const std::string hubSide = fmt::format("dn{}", n);
  if (!nat) {
    if (auto r = netns::Veth(hub, hubSide, fmt::format("10.88.{}.1/24", n), *site.ns, "up0",
                             fmt::format("10.88.{}.2/24", n));
        !r) {
      return Fail(r.error());
    }
    if (auto r = must(*site.ns, {"ip", "route", "add", "default", "via", fmt::format("10.88.{}.1", n)}); !r) {
      return Fail(r.error());
    }
    return site;
  }
  auto router = netns::Namespace::Create(tag + "r");
  if (!router) return Fail(router.error());
  site.router = std::make_unique<netns::Namespace>(std::move(*router));
  const netns::Namespace& r = *site.router;
  if (auto v = netns::Veth(hub, hubSide, fmt::format("10.88.{}.1/24", n), r, "wan0", fmt::format("10.88.{}.2/24", n));
      !v) {
    return Fail(v.error());
  }
  if (auto v = netns::Veth(r, "lan0", fmt::format("192.168.{}.1/24", n), *site.ns, "up0",
                           fmt::format("192.168.{}.2/24", n));
      !v) {
    return Fail(v.error());
  }
  // The order matters: nft needs a table before its chains and a chain before its rules.
  // DropUDPBetweenAgents later adds a chain of its own to the filter table made here.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "route", "add", "default", "via", fmt::format("10.88.{}.1", n)},
           {"sysctl", "-qw", "net.ipv4.ip_forward=1"},
           {"nft", "add", "table", "ip", "nat"},
           {"nft", "add", "chain", "ip", "nat", "post", "{ type nat hook postrouting priority 100 ; }"},
           {"nft", "add", "rule", "ip", "nat", "post", "oifname", "wan0", "masquerade"},
           {"nft", "add", "table", "ip", "filter"},
           // Dropped at input, before conntrack keeps an entry: an unsolicited
           // packet must not take the tuple the NAT wants for an outgoing
           // flow (which would then leave from another port).
           {"nft", "add", "chain", "ip", "filter", "guard", "{ type filter hook input priority 0 ; }"},
           {"nft", "add", "rule", "ip", "filter", "guard", "iifname", "wan0", "ct", "state", "new", "drop"},
       }) {
    if (auto m = must(r, argv); !m) return Fail(m.error());
  }
  if (auto m = must(*site.ns, {"ip", "route", "add", "default", "via", fmt::format("192.168.{}.1", n)}); !m) {
    return Fail(m.error());
  }
  return site;
}

// Builds the hub, then the services inside it. The network is owned by a local pointer all the
// while, so a failure at any step runs ~Network over what exists by then.
Result<std::unique_ptr<Network>> Network::Start(Options options) {
  if (auto r = netns::NamespacesUsable(); !r) return Fail(r.error());
  // A run killed before its teardown (a test's timeout) left its namespaces
  // and the agents and servers inside them.
  netns::RemoveStale(options.tag);
  std::unique_ptr<Network> net(new Network());
  net->options_ = options;
  // Parsed before the folder and the namespaces are made, so a bad policy fails early.
  if (auto r = net->SetPolicy(options.policy); !r) return Fail(r.error());
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/vlt-devnet-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail(Error::FromErrno(errno, "make the state root"));
  net->root_ = tmpl;
  auto hub = MakeHub(options.tag + "hub");
  if (!hub) return Fail(hub.error());
  net->hub_ = std::move(*hub);
  // Made inside the hub: its listening socket belongs to the hub.
  Result<void> started;
  auto inside = net->hub_->RunInside([&] {
    rendezvousserver::Options o;
    o.listen = std::string(kServiceIP) + ":0";
    net->rendezvous_ = std::make_unique<rendezvousserver::RendezvousServer>(o);
    started = net->rendezvous_->Start();
  });
  // Two separate results: whether the code could run inside the hub, and whether the server then
  // started.
  if (!inside) return Fail(inside.error());
  if (!started) return Fail(Wrap("start the rendezvous server", started.error()));
  if (options.nat) {
    auto sink = netns::Namespace::Create(options.tag + "sink");
    if (!sink) return Fail(sink.error());
    net->sink_ = std::make_unique<netns::Namespace>(std::move(*sink));
    if (auto v = netns::Veth(*net->hub_, "sink0", "10.88.255.1/30", *net->sink_, "up0", "10.88.255.2/30"); !v) {
      return Fail(v.error());
    }
    if (auto r = must(*net->hub_, {"ip", "route", "add", "default", "via", "10.88.255.2"}); !r) return Fail(r.error());
    coturn::Options o;
    o.listenIP = kServiceIP;
    o.port = 3478;
    // The server keeps this plain pointer, so the hub has to outlive it; ~Network resets turn_
    // before hub_.
    o.ns = net->hub_.get();
    auto turn = coturn::Server::Start(o);
    if (!turn) return Fail(Wrap("start the STUN/TURN server", turn.error()));
    net->turn_ = std::move(*turn);
  }
  // These run before any agent is added, because AddAgent and loginFor read what they leave
  // behind: the relay's URL, the authority's file and the provider's URL.
  if (options.relay) {
    if (auto r = net->startRelay(); !r) return Fail(r.error());
  }
  if (options.flowLogs) {
    if (auto r = net->startFlowCollector(); !r) return Fail(r.error());
  }
  if (options.identityProvider) {
    if (auto r = net->startIdentityProvider(); !r) return Fail(r.error());
  }
  return net;
}

Result<void> Network::startIdentityProvider() {
  auto proc = hub_->Spawn({VL_TEST_IDP_BIN, "--listen", fmt::format("{}:{}", kServiceIP, kIdentityPort)},
                          root_ + "/idp.log");
  if (!proc) return Fail(Wrap("start the identity provider", proc.error()));
  idp_ = std::move(*proc);
  // A watchdog limit: the provider is up in far less.
  const auto until = std::chrono::steady_clock::now() + 60s;
  // The log line is the sign of readiness. A provider that has exited is reported at once with its
  // log instead of after the full minute.
  while (idp_.Log().find("identity provider listening on") == std::string::npos) {
    if (!idp_.Running()) return Fail("the identity provider ended at its start: " + idp_.Log());
    if (std::chrono::steady_clock::now() > until) return Fail("the identity provider did not start: " + idp_.Log());
    std::this_thread::sleep_for(20ms);
  }
  // Set only once the provider is up: AddAgent takes a non-empty URL to mean that signing in is
  // possible.
  idpURL_ = fmt::format("http://{}:{}", kServiceIP, kIdentityPort);
  // A second instance within the test process. AddAgent reads the client settings from it and has
  // it check the tokens that agents present, so it must agree with the spawned provider.
  tokenCheck_ = std::make_unique<idp::IdentityProvider>(idp::Options{});
  return {};
}

// Makes the certificate authority on first use and hands out the same one afterwards, so the relay
// and the flow collector share a root. It is stored only after its file is written, so a failed
// call leaves nothing behind and the next one tries again. Without a service that asks for it,
// caFile_ stays empty and agents get no SSL_CERT_FILE. The network keeps ownership.
Result<tlsca::Authority*> Network::authority() {
  if (ca_) return ca_.get();
  auto ca = tlsca::Authority::New("vl devnet root");
  if (!ca) return Fail(ca.error());
  const std::string file = root_ + "/ca.pem";
  if (auto w = writeFile(file, (*ca)->CertPEM()); !w) return Fail(w.error());
  ca_ = std::move(*ca);
  caFile_ = file;
  return ca_.get();
}

Result<void> Network::startFlowCollector() {
  auto ca = authority();
  if (!ca) return Fail(ca.error());
  auto cert = (*ca)->Issue({}, {kServiceIP});
  if (!cert) return Fail(cert.error());
  flowcollector::Options o;
  o.listen = std::string(kServiceIP) + ":0";
  o.certPEM = cert->certPEM;
  o.keyPEM = cert->keyPEM;
  // Signature, dot, payload: the same two halves that addFlowLogEndpoint gives the agents as
  // separate fields. Both places have to change together.
  o.token = kFlowSignature + std::string(".") + kFlowPayload;
  o.recordFile = root_ + "/flows.jsonl";
  Result<void> started;
  auto inside = hub_->RunInside([&] {
    flows_ = std::make_unique<flowcollector::FlowCollector>(o);
    started = flows_->Start();
  });
  if (!inside) return Fail(inside.error());
  if (!started) return Fail(Wrap("start the flow collector", started.error()));
  return {};
}

void Network::addFlowLogEndpoint(pb::ServiceEndpoints& se) const {
  // Without a collector the endpoint is left unset rather than sent as disabled.
  if (!flows_) return;
  auto* f = se.mutable_flow_log_endpoint();
  f->set_url(flows_->URL());
  f->set_auth_payload(kFlowPayload);
  f->set_auth_signature(kFlowSignature);
  const auto ms = options_.flowInterval.count();
  // The interval is split into whole seconds and the rest in nanoseconds: 1500 ms becomes 1 s and
  // 500,000,000 ns.
  f->mutable_report_interval()->set_seconds(ms / 1000);
  f->mutable_report_interval()->set_nanos(static_cast<int32_t>((ms % 1000) * 1000000));
  f->set_enabled(true);
  f->set_include_counters(true);
}

Result<void> Network::startRelay() {
  auto ca = authority();
  if (!ca) return Fail(ca.error());
  // Issued for the service address, since the agents dial the relay by IP address and check the
  // certificate against it.
  auto cert = (*ca)->Issue({}, {kServiceIP});
  if (!cert) return Fail(cert.error());
  const std::string certFile = root_ + "/relay.pem";
  const std::string keyFile = root_ + "/relay.key";
  const std::string tokenFile = root_ + "/relay-token.key";
  // A new key for each network. The relay reads it from its file and addRelayEndpoint mints tokens
  // with the copy kept here, so both have to be the same text.
  relayTokenKey_ = cryptobox::KeyToBase64(cryptobox::NewPrivateKey());
  for (const auto& [path, content] : {std::pair{certFile, cert->certPEM}, std::pair{keyFile, cert->keyPEM},
                                      std::pair{tokenFile, relayTokenKey_}}) {
    if (auto w = writeFile(path, content); !w) return Fail(w.error());
  }
  auto proc = hub_->Spawn({VL_TEST_RELAY_BIN, "--listen", fmt::format("{}:{}", kServiceIP, kRelayPort), "--tls-cert",
                           certFile, "--tls-key", keyFile, "--token-key-file", tokenFile},
                          root_ + "/relay.log");
  if (!proc) return Fail(Wrap("start the relay", proc.error()));
  relay_ = std::move(*proc);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (relay_.Log().find("relay url:") == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return Fail("the relay did not start: " + relay_.Log());
    std::this_thread::sleep_for(20ms);
  }
  // Set last, because addRelayEndpoint adds nothing while this is empty.
  relayURL_ = fmt::format("rels://{}:{}", kServiceIP, kRelayPort);
  return {};
}

void Network::addRelayEndpoint(pb::ServiceEndpoints& se) const {
  if (relayURL_.empty()) return;
  auto* relay = se.mutable_relay_endpoint();
  relay->add_urls(relayURL_);
  // Minted anew for each login answer and each map, with a time one hour ahead, so publishing
  // again also renews an agent's token.
  const auto token = relayserver::MintToken(relayTokenKey_, SystemClock::Get().WallNow() + std::chrono::hours(1));
  relay->set_auth_payload(token.Payload);
  relay->set_auth_signature(token.Signature);
}

// Makes each agent's router drop UDP from its LAN side unless it goes to the service address. The
// STUN/TURN server and the relay stay reachable while direct paths between agents are cut. It
// covers the agents added so far and needs the filter table that MakeSite makes only with NAT.
// After a failure, the routers already handled keep their rules.
Result<void> Network::DropUDPBetweenAgents() {
  for (const auto& a : agents_) {
    if (!a->router_) return Fail("dropping UDP between the agents needs their NATs");
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"nft", "add", "chain", "ip", "filter", "cut", "{ type filter hook forward priority 0 ; }"},
             {"nft", "add", "rule", "ip", "filter", "cut", "iifname", "lan0", "ip", "daddr", "!=", kServiceIP, "meta",
              "l4proto", "udp", "drop"},
         }) {
      if (auto m = must(*a->router_, argv); !m) return Fail(m.error());
    }
  }
  return {};
}

// Users go before what they use: first the agents' processes, then the LANs and namespaces, then
// the control servers and the hub's services, and the hub last. The null checks matter when Start
// failed halfway and only some of these exist.
Network::~Network() {
  for (auto it = agents_.rbegin(); it != agents_.rend(); ++it) (*it)->proc_.Stop();
  lans_.clear();
  // Namespaces go agent first, then its router.
  for (auto& a : agents_) a->ns_.reset();
  for (auto it = agents_.rbegin(); it != agents_.rend(); ++it) {
    if ((*it)->control_) (*it)->control_->Stop();
  }
  agents_.clear();
  if (rendezvous_) rendezvous_->Stop();
  rendezvous_.reset();
  if (flows_) flows_->Stop();
  flows_.reset();
  relay_.Stop();
  idp_.Stop();
  turn_.reset();
  sink_.reset();
  hub_.reset();
  std::error_code ec;
  // The root is empty when Start failed before making it. Otherwise the agents' state, keys and
  // logs go with it.
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

void Network::StopRendezvous() { rendezvous_->Stop(); }

// Starts the same server object again after StopRendezvous. It runs inside the hub because a
// socket belongs to the namespace it was made in.
Result<void> Network::StartRendezvous() {
  Result<void> started;
  auto inside = hub_->RunInside([&] { started = rendezvous_->Start(); });
  if (!inside) return Fail(inside.error());
  if (!started) return Fail(Wrap("start the rendezvous server", started.error()));
  return {};
}

Result<Agent*> Network::AddAgent(const std::string& name, const std::vector<std::string>& env) {
  AgentOptions o;
  o.env = env;
  return AddAgent(name, o);
}

// Makes the site, then the control server with its login answer and first map, and only then the
// process, so that the agent finds everything ready on its first connection. The other agents do
// not learn of it until a Publish names it.
Result<Agent*> Network::AddAgent(const std::string& name, const AgentOptions& options) {
  if (options.signIn && idpURL_.empty()) return Fail("signing in needs the identity provider (Options::identityProvider)");
  const std::vector<std::string>& env = options.env;
  const int n = static_cast<int>(agents_.size()) + 1;
  // It joins agents_ only at the end, so a failed step destroys it and leaves the list as it was.
  auto a = std::make_unique<Agent>();
  a->name_ = name;
  a->overlayIP_ = fmt::format("100.64.0.{}", n + 1);
  a->iface_ = netns::UniqueIfName("vlt" + name);
  a->stateDir_ = fmt::format("{}/{}", root_, name);
  a->statusFile_ = a->stateDir_ + "/status.json";
  a->logFile_ = a->stateDir_ + "/agent.log";
  std::filesystem::create_directories(a->stateDir_);
  const cryptobox::Key key = cryptobox::NewPrivateKey();
  a->publicKey_ = cryptobox::KeyToBase64(cryptobox::PublicKey(key));
  {
    std::ofstream out(a->stateDir_ + "/private.key");
    out << cryptobox::KeyToBase64(key) << "\n";
    if (!out) return Fail("cannot write the agent's key");
  }

  auto site = MakeSite(*hub_, options_.tag + name, n, options_.nat);
  if (!site) return Fail(site.error());
  a->router_ = std::move(site->router);
  a->ns_ = std::move(site->ns);

  Result<void> started;
  auto inside = hub_->RunInside([&] {
    controlserver::Options o;
    o.listen = std::string(kServiceIP) + ":0";
    a->control_ = std::make_unique<controlserver::ControlServer>(o);
    started = a->control_->Start();
  });
  if (!inside) return Fail(inside.error());
  if (!started) return Fail(Wrap("start the control server", started.error()));
  // loginFor reads the agent's name and overlay address and the rendezvous server's port, so all
  // of these must be set by now.
  a->control_->SetLoginResponse(loginFor(*a));
  a->managementURL_ = fmt::format("http://{}:{}", kServiceIP, a->control_->Port());
  if (options.program) {
    // The program makes its own device key and joins with this key.
    a->program_ = true;
    // The kernel gives a new random UUID on each read, which serves as this agent's own enrollment
    // key.
    std::ifstream uuid("/proc/sys/kernel/random/uuid");
    std::getline(uuid, a->enrollmentKey_);
    if (a->enrollmentKey_.empty()) return Fail("cannot make an enrollment key");
    a->control_->AddEnrollmentKey(a->enrollmentKey_);
  } else if (options.signIn) {
    // The device is not registered here, unlike in the last branch: it has to join with a token
    // from the provider.
    const idp::Options& p = tokenCheck_->Settings();
    controlserver::SignInProvider offer;
    offer.clientID = p.clientID;
    offer.audience = p.audience;
    offer.authorizeURL = idpURL_ + "/authorize";
    offer.tokenURL = idpURL_ + "/token";
    offer.deviceCodeURL = idpURL_ + "/device/code";
    offer.browser = true;
    offer.redirectURLs = {kSignInCallback};
    a->control_->SetSignInProvider(offer);
    // The callback holds a plain pointer to tokenCheck_. The network owns it and ~Network clears
    // the agents, and with them their control servers, before its members go.
    a->control_->AcceptIdentityTokens([check = tokenCheck_.get()](std::string_view t) { return check->Issued(t); });
  } else {
    a->control_->RegisterDevice(a->publicKey_);
  }
  // The first map names no peers, and the stream stays open so that Publish can push later maps.
  a->control_->SetScript({mapFor(*a, {})}, /*endStream=*/false);

  std::vector<std::string> argv = {"env", "VL_STATE_ROOT=" + a->stateDir_, "VL_USERSPACE_STACK="};
  // The relay's certificate is checked against the devnet's authority.
  if (!caFile_.empty()) argv.push_back("SSL_CERT_FILE=" + caFile_);
  // env applies assignments in order and the last one wins, so an agent's own settings override
  // the network's, and both override the defaults above.
  argv.insert(argv.end(), options_.agentEnv.begin(), options_.agentEnv.end());
  argv.insert(argv.end(), env.begin(), env.end());
  if (options.signIn) argv.push_back(std::string("BROWSER=") + VL_TEST_BROWSER_PATH);
  // This command line carries neither the management URL nor the enrollment key, and the switches
  // further down, such as --ssh or --on-demand, are passed to the test agent only.
  if (options.program) {
    argv.insert(argv.end(), {VL_VELTRANA_BIN, "agent", "serve", "--daemon-addr", "unix://" + a->stateDir_ + "/agent.sock",
                             "--log-file", a->logFile_, "--log-level", options_.logLevel});
    auto proc = a->ns_->Spawn(argv, a->stateDir_ + "/serve.out");
    if (!proc) return Fail(proc.error());
    a->proc_ = std::move(*proc);
    // Kept so that KillAndRestart can start the same command again.
    a->argv_ = std::move(argv);
    agents_.push_back(std::move(a));
    return agents_.back().get();
  }
  argv.insert(argv.end(), {VL_TEST_AGENT_BIN, "--management-url", a->managementURL_, "--iface", a->iface_,
                           "--state-dir", a->stateDir_, "--status-file", a->statusFile_, "--log-level",
                           options_.logLevel});
  if (options_.onDemand) {
    // The test agent checks for idle connections at a tenth of this, so 2000 ms means a check
    // every 200 ms; it takes 0 as leaving its own default.
    argv.insert(argv.end(), {"--on-demand", "--idle-ms", std::to_string(options_.idleThreshold.count())});
  }
  if (options_.ssh) argv.push_back("--ssh");
  if (options_.networkMonitor) argv.push_back("--network-monitor");
  if (options.signIn) argv.push_back("--sign-in");
  if (options_.postQuantum) {
    argv.insert(argv.end(), {"--post-quantum", "--pq-renew-ms", std::to_string(options_.pqRenew.count()),
                             "--pq-expire-ms", std::to_string(options_.pqExpire.count())});
  }
  auto proc = a->ns_->Spawn(argv, a->logFile_);
  if (!proc) return Fail(proc.error());
  a->proc_ = std::move(*proc);
  a->argv_ = std::move(argv);
  agents_.push_back(std::move(a));
  return agents_.back().get();
}

// The key from the agent's latest login, or empty if it has not logged in yet. mapFor copies it
// into the peers' maps, so with SSH on, publish after the agents have logged in.
std::string Agent::SentSSHKey() const {
  const auto logins = control_->Authentications();
  return logins.empty() ? "" : logins.back().request.device_keys().ssh_key();
}

pb::AuthenticateResponse Network::loginFor(const Agent& a) const {
  pb::AuthenticateResponse login;
  auto* rv = login.mutable_service_endpoints()->mutable_rendezvous_endpoint();
  rv->set_address(fmt::format("{}:{}", kServiceIP, rendezvous_->Port()));
  rv->set_transport(pb::Endpoint::TRANSPORT_HTTP);
  addRelayEndpoint(*login.mutable_service_endpoints());
  // The /16 takes in the addresses of all agents, which differ only in the last octet.
  login.mutable_device_config()->set_tunnel_address(a.overlayIP_ + "/16");
  login.mutable_device_config()->set_dns_name(a.name_ + ".vl.internal");
  return login;
}

// Moves the agents to 100.<secondOctet>.0.x: with 70 the second agent gets 100.70.0.3. The login
// answers change too, so that an agent logging in again does not get its old address.
void Network::Renumber(int secondOctet) {
  for (size_t i = 0; i < agents_.size(); ++i) {
    Agent& a = *agents_[i];
    a.overlayIP_ = fmt::format("100.{}.0.{}", secondOctet, i + 2);
    a.control_->SetLoginResponse(loginFor(a));
  }
  // Only after the loop: each map lists the peers' addresses, and publishing inside it would mix
  // old and new ones.
  PublishAll();
}

// Builds a complete map for one agent with the given peers, using the network's options and policy
// as they are now. Changing those does nothing to maps already sent.
pb::DeviceStateUpdate Network::mapFor(const Agent& to, const std::vector<Agent*>& peers) {
  pb::DeviceStateUpdate u;
  auto* s = u.mutable_snapshot();
  // One counter serves all agents, so the revisions an agent sees keep rising but may skip
  // numbers.
  s->set_revision(++revision_);
  s->mutable_device_config()->set_tunnel_address(to.overlayIP_ + "/16");
  s->mutable_device_config()->set_dns_name(to.name_ + ".vl.internal");
  // An empty repeated field looks the same as an unset one in protobuf, so having no peers is said
  // explicitly.
  s->set_no_other_devices(peers.empty());
  if (options_.ssh) s->mutable_device_config()->mutable_ssh_console()->set_enabled(true);
  if (turn_) u.mutable_service_endpoints()->add_stun_servers()->set_address(turn_->StunURL());
  // With NAT on, agents are told of the server for STUN in any case; its TURN side is offered only
  // if the options ask for it.
  if (turn_ && options_.turn) {
    auto* t = u.mutable_service_endpoints()->add_turn_servers();
    t->mutable_endpoint()->set_address(turn_->TurnURL("udp"));
    t->set_login_name(turn_->Opts().user);
    t->set_credential(turn_->Opts().password);
  }
  addRelayEndpoint(*u.mutable_service_endpoints());
  addFlowLogEndpoint(*u.mutable_service_endpoints());
  std::vector<controlserver::PolicyDevice> policyPeers;
  for (const Agent* p : peers) {
    auto* d = s->add_reachable_devices();
    d->set_tunnel_key(p->publicKey_);
    d->add_allowed_prefixes(p->overlayIP_ + "/32");
    d->set_dns_name(p->name_ + ".vl.internal");
    d->set_presence(pb::DEVICE_PRESENCE_ONLINE);
    // The agents' own release: one that supports on-demand connections.
    if (options_.onDemand) d->set_agent_release("development");
    if (options_.ssh) {
      d->mutable_ssh_console()->set_enabled(true);
      d->mutable_ssh_console()->set_ssh_key(p->SentSSHKey());
    }
    policyPeers.push_back({p->publicKey_, p->overlayIP_, p->name_ + ".vl.internal"});
  }
  for (const auto& rule : options_.portForwards) *s->add_port_forwards() = rule;
  const controlserver::PolicyDevice self{to.publicKey_, to.overlayIP_, to.name_ + ".vl.internal"};
  policy_.Apply(self, policyPeers, *s);
  // The policy takes the device apart from its peers, but the calls below need it in the list:
  // AddNetworkRoutes skips routes whose routing device is missing from it, and the router itself
  // would not get the ones it serves.
  policyPeers.insert(policyPeers.begin(), self);
  if (options_.dns) {
    if (auto r = controlserver::AddDNSSettings(*options_.dns, policyPeers, *s); !r)
      fmt::print(stderr, "devnet DNS settings: {}\n", r.error().Message());
  }
  // A bad route is printed and does not stop the map, which then goes out with the entries added
  // up to the failure.
  if (auto r = controlserver::AddNetworkRoutes(options_.routes, policyPeers, *s); !r) {
    fmt::print(stderr, "devnet routes: {}\n", r.error().Message());
  }
  return u;
}

Result<std::unique_ptr<LAN>> MakeLAN(const netns::Namespace& router, const std::string& tag, int k) {
  auto lan = std::make_unique<LAN>();
  lan->subnet = fmt::format("172.31.{}.0/24", k);
  lan->hostIP = fmt::format("172.31.{}.2", k);
  lan->gatewayIP = fmt::format("172.31.{}.1", k);
  auto host = netns::Namespace::Create(tag);
  if (!host) return Fail(host.error());
  lan->host = std::make_unique<netns::Namespace>(std::move(*host));
  if (auto r = netns::Veth(router, fmt::format("lan{}", k), lan->gatewayIP + "/24", *lan->host, "eth0",
                           lan->hostIP + "/24");
      !r) {
    return Fail(r.error());
  }
  if (auto r = must(*lan->host, {"ip", "route", "add", "default", "via", lan->gatewayIP}); !r) return Fail(r.error());
  // The router has to pass packets between its tunnel and the LAN, not just take those meant for
  // itself.
  if (auto r = must(router, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}); !r) return Fail(r.error());
  return lan;
}

// Connects one more router to a LAN's host and returns its address there. The call with n = 1 has
// to come first, as it makes the bridge that later links join. Addresses .1 and .2 belong to the
// first router and the host, so n = 1 gets .3.
Result<std::string> AddLANRouter(LAN& lan, const netns::Namespace& router, int n) {
  // subnet is "172.31.<k>.0/24".
  const std::string prefix = lan.subnet.substr(0, lan.subnet.rfind('.') + 1);
  // Skips the seven characters of "172.31." and drops the last dot: "172.31.2." has nine
  // characters, so one is taken, "2".
  const std::string k = prefix.substr(7, prefix.size() - 8);
  const std::string ip = prefix + std::to_string(2 + n);
  const std::string link = fmt::format("eth{}", n);
  // Flushing eth0 also removes the default route that went through it, so the route is set again
  // at the end, once the bridge is up and has the address.
  if (n == 1) {
    // The host's address moves from eth0 to a bridge over its links.
    for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "br0", "type", "bridge"},
             {"ip", "addr", "flush", "dev", "eth0"},
             {"ip", "link", "set", "eth0", "master", "br0"},
             {"ip", "addr", "add", lan.hostIP + "/24", "dev", "br0"},
             {"ip", "link", "set", "br0", "up"},
             {"ip", "route", "replace", "default", "via", lan.gatewayIP}}) {
      if (auto r = must(*lan.host, cmd); !r) return Fail(r.error());
    }
  }
  // The host's end gets a throwaway address that the bridge replaces.
  if (auto r = netns::Veth(router, "lan" + k, ip + "/24", *lan.host, link, fmt::format("169.254.{}.1/32", n)); !r) {
    return Fail(r.error());
  }
  for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
           {"ip", "addr", "flush", "dev", link}, {"ip", "link", "set", link, "master", "br0"}}) {
    if (auto r = must(*lan.host, cmd); !r) return Fail(r.error());
  }
  if (auto r = must(router, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}); !r) return Fail(r.error());
  return ip;
}

Result<const LAN*> Network::AddLAN(const Agent& router) {
  // LANs are numbered across the whole network, not per router, so no two get the same subnet.
  auto lan = MakeLAN(*router.ns_, options_.tag + "lan", static_cast<int>(lans_.size()) + 1);
  if (!lan) return Fail(lan.error());
  (*lan)->router = &router;
  // The list holds pointers, so the one returned stays valid as more LANs are added, until the
  // network goes.
  lans_.push_back(std::move(*lan));
  return lans_.back().get();
}

// Text of only spaces, tabs and newlines allows everything. Text that does not parse leaves the
// current policy in place. Agents see the change with the next Publish.
Result<void> Network::SetPolicy(std::string_view text) {
  if (text.find_first_not_of(" \t\n") == std::string_view::npos) {
    policy_ = controlserver::Policy::AllowAll();
    return {};
  }
  auto p = controlserver::Policy::Parse(text);
  if (!p) return Fail(p.error());
  policy_ = std::move(*p);
  return {};
}

void Network::Publish(Agent& to, const std::vector<Agent*>& peers) {
  // Built once and used for both the script and the push, so an agent that reconnects gets the
  // same revision that was pushed.
  auto u = mapFor(to, peers);
  // A reconnecting agent's new stream starts from the latest map too.
  to.control_->SetScript({u}, /*endStream=*/false);
  to.control_->Push(to.publicKey_, u);
}

// Gives each agent a map with all the others. For a partial mesh, call Publish with a shorter list
// for each agent.
void Network::PublishAll() {
  for (auto& a : agents_) {
    std::vector<Agent*> others;
    for (auto& b : agents_) {
      if (b != a) others.push_back(b.get());
    }
    Publish(*a, others);
  }
}

}  // namespace vl::testing::devnet
