// A development network for system tests: the test control and rendezvous
// servers in a namespace of their own ("hub"), and agents, each a
// vl-test-agent process in its own namespace with its own state folder
// (VL_STATE_ROOT) and tunnel interface, routed to the hub over a veth pair.
//
//   agent ns "a"  up0 10.88.1.2 ─┐                 ┌─ up0 10.88.2.2  agent ns "b"
//                                └─ hub 10.88.1.1 ─┘   10.88.2.1
//                                   servers on 10.88.0.1 (hub's lo)
//
// With Options::nat each agent is at 192.168.<n>.2 behind a router
// namespace whose WAN side takes 10.88.<n>.2, and the hub's default route
// leads to a sink namespace. With Options::relay the hub also runs the test
// relay on 10.88.0.1:8443.
//
// Each agent signs in to a control server of its own (one per agent, so that
// each gets its own tunnel address); all share the rendezvous server. The
// test decides who sees whom: Publish sends each agent a map listing the
// agents given, with the filter rules that the network's access policy gives
// it (every agent may reach every other unless a policy says otherwise):
//
//   net->SetPolicy("allow a -> b tcp 22\nallow a -> b icmp");  // a reaches b on TCP 22 and ICMP only
//   net->PublishAll();
//
//   auto net = devnet::Network::Start({});
//   auto* a = net->AddAgent("a");  auto* b = net->AddAgent("b");
//   net->PublishAll();
//   a->WaitPeer(b->PublicKey(), "Connected", 20s);
//   a->Ping(b->OverlayIP());
//
// Network routes: a LAN behind an agent, and maps that carry a route to it
// through that agent (the routing peer):
//
//   auto* lan = *net->AddLAN(*b);                       // 172.31.1.2 behind b
//   net->SetRoutes({controlserver::RouteVia("lan", lan->subnet, "b")});
//   // b forwards routed traffic only where a route rule of the policy allows it:
//   net->SetPolicy("allow all <-> all all\nroute allow all -> 172.31.1.0/24 all via b");
//   net->PublishAll();
//   a->Ping(lan->hostIP);
//
// Not thread-safe: one test thread drives it. Everything (processes,
// namespaces, state folders) is removed by the destructor, in reverse order.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "control.pb.h"
#include "platform/core/error.h"
#include "testing/controlserver/controlserver.h"
#include "testing/coturn/coturn.h"
#include "testing/flowcollector/flowcollector.h"
#include "testing/idp/idp.h"
#include "testing/netns/netns.h"
#include "testing/rendezvousserver/rendezvousserver.h"
#include "testing/tlsca/tlsca.h"

namespace vl::testing::devnet {

namespace pb = ::veltrana::control::v1;

// The hub's address on its loopback, where its servers listen.
inline constexpr const char* kServiceIP = "10.88.0.1";
// The token of the hub's flow collector.
inline constexpr const char* kFlowSignature = "devnet-signature";
inline constexpr const char* kFlowPayload = "devnet-payload";
// The resolver file every site starts with, before an agent configures it.
inline constexpr const char* kSiteResolvConf = "# development network site\nnameserver 127.0.0.1\n";

// A hub namespace: kServiceIP on its loopback, forwarding on.
Result<std::unique_ptr<netns::Namespace>> MakeHub(const std::string& tag);

// A namespace routed to the hub as site `n` (1..254), over the veth pair
// "dn<n>" (hub side, 10.88.<n>.1) and "up0" (site side). Without NAT the
// site is at 10.88.<n>.2; with NAT it is at 192.168.<n>.2 behind a router
// namespace of its own that masquerades onto 10.88.<n>.2 and drops new
// inbound connections. The site has a resolver file of its own
// (netns::Namespace::PrivateResolvConf).
struct Site {
  std::unique_ptr<netns::Namespace> router;  // with NAT only; goes last
  std::unique_ptr<netns::Namespace> ns;
};
Result<Site> MakeSite(const netns::Namespace& hub, const std::string& tag, int n, bool nat);

struct DNSGroupView {
  std::string id;  // "[10.88.0.1:5300]_[corp.example]"
  bool enabled = false;
  std::string error;
};

struct PeerView {
  std::string key;
  std::string status;  // "Idle", "Connecting", "Connected"
  std::string path;    // "direct", "turn", "relayed", or "" before a path exists
  int64_t sinceUnixMs = 0;  // when the status last changed
  std::vector<std::string> routes;  // the networks this agent routes through the peer now
};

class Agent {
 public:
  const std::string& Name() const { return name_; }
  const std::string& PublicKey() const { return publicKey_; }
  const std::string& OverlayIP() const { return overlayIP_; }
  const std::string& Iface() const { return iface_; }
  const std::string& StateDir() const { return stateDir_; }
  // The control server this agent signs in to ("http://10.88.0.1:<port>").
  const std::string& ManagementURL() const { return managementURL_; }
  // The enrollment key its control server accepts (AgentOptions::program).
  const std::string& EnrollmentKey() const { return enrollmentKey_; }
  // Runs this build's `veltrana` with `args` in the agent's namespace, with
  // its state folder and its agent's socket (AgentOptions::program), as a
  // user on that device would.
  netns::CmdResult Veltrana(const std::vector<std::string>& args) const;
  // The SSH key the agent sent at its last login (empty before one).
  std::string SentSSHKey() const;
  // The tunnel's WireGuard configuration socket (where `wg` looks for it).
  std::string ConfigSocket() const;
  const netns::Namespace& Ns() const { return *ns_; }
  pid_t Pid() const { return proc_.Pid(); }

  // The agent's peers as its status recorder last showed them.
  std::vector<PeerView> Peers() const;
  std::optional<PeerView> Peer(const std::string& key) const;
  // The DNS server groups as the agent's status recorder last showed them,
  // and how many DNS warning events it has published.
  std::vector<DNSGroupView> DNSGroups() const;
  int DNSWarnings() const;
  // The details of the network events the agent has published, oldest
  // first (the recorder keeps the latest 50 events of all areas), e.g.
  // "Exit route in use".
  std::vector<std::string> NetworkEvents() const;
  // The errors the agent's connection state stored, oldest first (the
  // latest few), e.g. "connection reset requested".
  std::vector<std::string> StateErrors() const;
  // Waits (real time) until the agent's first tunnel is up.
  bool WaitUp(std::chrono::milliseconds limit) const;
  // Waits (real time) until the peer shows `status`.
  bool WaitPeer(const std::string& key, const std::string& status, std::chrono::milliseconds limit) const;
  // True when one of `tries` pings of `ip` through the overlay is answered.
  bool Ping(const std::string& ip, int tries = 5) const;
  // The preshared key this agent's WireGuard holds for `peerKey`, as read
  // by `wg` from its configuration socket, hashed (SHA-256, hex) so that no
  // key is ever printed; empty when there is none.
  std::string PresharedKeyHash(const std::string& peerKey) const;
  // Ends the process (SIGTERM, SIGKILL after 2 s); the log stays readable.
  void Stop();
  // Ends the process with SIGKILL at once (a crash), and starts it again
  // with the same state folder, namespace and control server (its status
  // file starts anew). Like the
  // service, the agent first undoes the host changes its killed run recorded.
  Result<void> KillAndRestart();
  // The agent's log (with AgentOptions::program its crash log and output
  // too, where a sanitizer's report lands).
  std::string Log() const;

 private:
  friend class Network;
  std::string name_, publicKey_, overlayIP_, iface_, stateDir_, statusFile_, logFile_;
  std::string managementURL_, enrollmentKey_;
  bool program_ = false;
  std::unique_ptr<netns::Namespace> router_;
  std::unique_ptr<netns::Namespace> ns_;
  std::unique_ptr<controlserver::ControlServer> control_;
  std::vector<std::string> argv_;
  netns::Process proc_;
};

struct Options {
  std::string tag = "dn";  // namespace names are "vlt-<tag>...-<pid>-<n>"
  // Each agent sits behind a NAT of its own (a router namespace that
  // masquerades and drops new inbound connections), on 192.168.<n>.2; the
  // hub then runs a STUN/TURN server (coturn) on 10.88.0.1:3478 and every
  // map names it.
  bool nat = false;
  // The hub runs the test relay (vl-test-relay: QUIC and WebSocket over TLS
  // on 10.88.0.1:8443, its certificate from a throw-away authority that the
  // agents trust); sign-in answers and maps name it with an access token.
  bool relay = false;
  // Maps name the hub's TURN server (with its user) besides its STUN
  // server. Needs nat.
  bool turn = false;
  std::string logLevel = "info";  // the agents'
  // The access policy of the maps, in the language of
  // testing/controlserver/policy.h (agents are named by their names); empty:
  // every agent may reach every other.
  std::string policy;
  // The hub runs a flow collector (TLS on 10.88.0.1, its certificate from
  // the devnet's throw-away authority that the agents trust), and every map
  // turns flow logs on towards it with this report interval.
  bool flowLogs = false;
  std::chrono::milliseconds flowInterval = std::chrono::seconds(1);
  // The DNS settings of every map (the zone names every agent of the map,
  // self included); none: maps carry no DNS settings.
  std::optional<controlserver::DNSSettings> dns;
  // Post-quantum preshared keys on in every agent's settings, with these
  // periods of the exchange (0: the agent's own).
  bool postQuantum = false;
  std::chrono::milliseconds pqRenew{0}, pqExpire{0};
  // On-demand connections on in every agent's settings, with this idle
  // threshold (0: the agent's own).
  bool onDemand = false;
  std::chrono::milliseconds idleThreshold{0};
  // The SSH server allowed in every agent's settings; maps turn the SSH
  // console on and carry each peer's SSH key as it sent it at login.
  bool ssh = false;
  // The network change monitor on in every agent's settings: a change of
  // its namespace's default route restarts its engine.
  bool networkMonitor = false;
  // More environment for every agent process ("VL_NO_CONNTRACK=true").
  std::vector<std::string> agentEnv;
  // The port forward rules of every map. A peer whose address a rule
  // forwards to is always connected, also with on-demand connections.
  std::vector<pb::PortForward> portForwards;
  // The network routes of every map (testing/controlserver/routes.h; `via`
  // names an agent by its name): a map lists each route whose routing agent
  // it lists, or is for.
  std::vector<controlserver::NetworkRouteSpec> routes;
  // The hub runs the test identity provider (vl-idp on 10.88.0.1:8480).
  // Agents added with AgentOptions::signIn join by signing in through it.
  bool identityProvider = false;
};

// How one agent joins.
struct AgentOptions {
  // More environment for this agent alone, after Options::agentEnv.
  std::vector<std::string> env;
  // The device is not known to its control server: the agent signs in
  // through the hub's identity provider with the browser flow (the test
  // browser, browser.sh, as $BROWSER) and registers with the token. Needs
  // Options::identityProvider.
  bool signIn = false;
  // The agent is this build's `veltrana agent serve`, started as a user
  // starts it (a socket in its state folder), and the device is not signed
  // in: its control server accepts EnrollmentKey(), and the test joins it
  // with `veltrana start` through Agent::Veltrana. What the test agent's
  // status file tells (Peers, WaitUp, ...) is empty for it.
  bool program = false;
};

// A private subnet behind an agent (its routing peer): a namespace of its
// own with one host, joined to the agent's namespace by a veth pair
// ("lan<k>" in the agent's namespace at gatewayIP, "eth0" in the host's at
// hostIP). The host's default route leads through the agent, whose
// namespace forwards (net.ipv4.ip_forward=1) as a router of the LAN would.
struct LAN {
  std::string subnet;     // "172.31.<k>.0/24", k = 1, 2, ... in order of AddLAN
  std::string hostIP;     // "172.31.<k>.2"
  std::string gatewayIP;  // "172.31.<k>.1", the agent's side
  const Agent* router = nullptr;  // with Network::AddLAN
  std::unique_ptr<netns::Namespace> host;
};
// LAN number k behind the namespace `router`; its host's namespace is named
// after `tag`.
Result<std::unique_ptr<LAN>> MakeLAN(const netns::Namespace& router, const std::string& tag, int k);
// Puts `router` on the LAN too, at "172.31.<k>.<2 + n>" (n = 1, 2, ...: the
// how-manieth added router), as the second router of a high-availability
// pair: the host's side becomes a bridge (br0, at hostIP) over eth0 and one
// link per added router. The host's default route stays through gatewayIP;
// a routing peer that masquerades gets its answers on its own address.
Result<std::string> AddLANRouter(LAN& lan, const netns::Namespace& router, int n);

class Network {
 public:
  // Fails when namespaces cannot be made here (tests skip on that).
  static Result<std::unique_ptr<Network>> Start(Options options = {});
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // A new agent, signed in and started; its first map lists no peer. `env`:
  // more environment for this agent alone, after Options::agentEnv.
  Result<Agent*> AddAgent(const std::string& name, const std::vector<std::string>& env = {});
  Result<Agent*> AddAgent(const std::string& name, const AgentOptions& options);
  // "http://10.88.0.1:8480" with Options::identityProvider, else empty.
  const std::string& IdentityProviderURL() const { return idpURL_; }
  // Sends `to` a map (next revision) whose peers are `peers`.
  void Publish(Agent& to, const std::vector<Agent*>& peers);
  // Sends every agent a map listing every other agent.
  void PublishAll();
  // Replaces the access policy (policy.h's language; empty: every agent may
  // reach every other) of the maps published from now on. Fails on a policy
  // that does not parse, keeping the one before.
  Result<void> SetPolicy(std::string_view text);
  // Replaces the port forward rules of the maps published from now on.
  void SetPortForwards(std::vector<pb::PortForward> rules) { options_.portForwards = std::move(rules); }
  // A LAN behind `router` (see LAN); it goes before the agents at teardown.
  Result<const LAN*> AddLAN(const Agent& router);
  // Replaces the network routes of the maps published from now on.
  void SetRoutes(std::vector<controlserver::NetworkRouteSpec> routes) { options_.routes = std::move(routes); }
  // Replaces the DNS settings of the maps published from now on.
  void SetDNS(std::optional<controlserver::DNSSettings> dns) { options_.dns = std::move(dns); }
  const netns::Namespace& Hub() const { return *hub_; }
  // Moves every agent into 100.<secondOctet>.0.0/16 (same host numbers):
  // their sign-in answers and maps carry the new addresses from now on, and
  // each agent is sent a map listing every other agent.
  void Renumber(int secondOctet);
  // Stops the rendezvous server (its streams end); StartRendezvous brings it
  // back on the same address.
  void StopRendezvous();
  Result<void> StartRendezvous();
  // Drops UDP between the agents' NATs (each router lets UDP through only
  // to the hub's own address), so that agents can meet only through the
  // hub's TURN server or relay. Needs Options::nat.
  Result<void> DropUDPBetweenAgents();
  // "rels://10.88.0.1:8443" with Options::relay, else empty.
  const std::string& RelayURL() const { return relayURL_; }
  // The hub's flow collector with Options::flowLogs, else null.
  flowcollector::FlowCollector* FlowCollector() const { return flows_.get(); }

 private:
  Network() = default;
  pb::AuthenticateResponse loginFor(const Agent& a) const;
  pb::DeviceStateUpdate mapFor(const Agent& to, const std::vector<Agent*>& peers);
  Result<void> startRelay();
  Result<void> startFlowCollector();
  Result<void> startIdentityProvider();
  // The devnet's certificate authority, made once; its certificate is
  // written to caFile_ for the agents.
  Result<tlsca::Authority*> authority();
  void addRelayEndpoint(pb::ServiceEndpoints& se) const;
  void addFlowLogEndpoint(pb::ServiceEndpoints& se) const;

  Options options_;
  std::string root_;  // the state folders' parent
  std::unique_ptr<netns::Namespace> hub_;
  std::unique_ptr<rendezvousserver::RendezvousServer> rendezvous_;
  std::unique_ptr<coturn::Server> turn_;
  // With nat: where the hub's default route leads, so that TURN relays to
  // addresses nobody routes vanish instead of failing the send (which would
  // end the allocation).
  std::unique_ptr<netns::Namespace> sink_;
  netns::Process relay_;
  netns::Process idp_;
  std::string idpURL_;
  std::string relayURL_, relayTokenKey_, caFile_;
  std::unique_ptr<tlsca::Authority> ca_;
  std::unique_ptr<flowcollector::FlowCollector> flows_;
  std::vector<std::unique_ptr<Agent>> agents_;
  std::vector<std::unique_ptr<LAN>> lans_;
  // Checks the identity provider's tokens (it signs them with its default
  // key); never started.
  std::unique_ptr<idp::IdentityProvider> tokenCheck_;
  uint64_t revision_ = 1;
  controlserver::Policy policy_ = controlserver::Policy::AllowAll();
};

}  // namespace vl::testing::devnet
