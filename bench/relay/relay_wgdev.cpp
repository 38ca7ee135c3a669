// vl-relay-wgdev IFACE --relay URL --transport quic|ws --self NAME --peer NAME --token-key-file F
//                [--path agent|bridge] [--peer-addr TUNNEL_IP:PORT]
//
// Our WireGuard device on a new TUN interface whose only path to its peer is
// the test relay. Configured through /run/wireguard/IFACE.sock like vl-wgdev.
//
// --path agent (the default) is the agent's own relayed path: a relay
// manager logs in as NAME over the chosen transport, opens the relayed
// connection to the peer, and the relay proxy hands it to WireGuard through
// the agent's bind (ICEBind) as the loopback endpoint that the peer's tunnel
// address gives (--peer-addr 198.51.100.2:51821 -> 127.1.100.2:51821; set
// that as the peer's endpoint).
//
// --path bridge: the device's bind logs in by hand and carries every
// WireGuard datagram as one relay transport frame to the peer's id (the
// relay puts the sender's id in its place on the way in); the peer's
// endpoint may be any address. No relay link, presence or proxy: it shows
// what the transport alone costs.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include "agent/peerconn/peerconn.h"
#include "agent/relaylink/relaylink.h"
#include "agent/relaylink/transport/transport.h"
#include "agent/tunnel/relayproxy/relayproxy.h"
#include "agent/tunnel/wgbind/wgbind.h"
#include "api/relaytoken/relaytoken.h"
#include "api/relaywire/relaywire.h"
#include "testing/relayserver/relayserver.h"
#include "wireguard/device.h"
#include "wireguard/linux_tun.h"
#include "wireguard/uapi_server.h"

namespace rw = vl::relaywire;
using namespace vl::wireguard;

namespace {

const vl::AddrPort kPeerEndpoint(vl::IPAddr::V4(192, 0, 2, 99), 1);

class RelayBind final : public Bind {
 public:
  RelayBind(vl::relaylink::FrameConn& conn, rw::DeviceID peer) : conn_(conn), peer_(peer) {}

  vl::Result<BindOpenResult> Open(uint16_t) override {
    open_ = true;
    BindOpenResult r;
    r.port = 1;
    r.receivers.push_back([this](std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                                 std::span<Endpoint> eps) -> vl::Result<size_t> {
      std::array<uint8_t, 9000> buf;
      while (true) {
        if (!open_) return vl::Fail(ErrBindClosed);
        auto n = conn_.Read(buf);
        if (!n) return vl::Fail(ErrBindClosed);
        if (*n >= 2 && buf[1] == uint8_t(rw::MsgType::Heartbeat)) {
          (void)conn_.Write(rw::kHeartbeatFrame);
          continue;
        }
        if (*n < rw::kTransportHeaderSize || buf[1] != uint8_t(rw::MsgType::Transport)) continue;
        size_t len = *n - rw::kTransportHeaderSize;
        if (len > packets[0].size()) continue;
        std::memcpy(packets[0].data(), buf.data() + rw::kTransportHeaderSize, len);
        sizes[0] = len;
        eps[0] = Endpoint{kPeerEndpoint, {}, 0};
        return size_t{1};
      }
    });
    return r;
  }
  vl::Result<void> Close() override {
    open_ = false;
    return {};
  }
  vl::Result<void> SetMark(uint32_t) override { return {}; }
  vl::Result<void> Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint&) override {
    std::array<uint8_t, 9000> frame;
    rw::PutTransportHeader(frame, peer_);
    for (auto b : bufs) {
      if (b.size() + rw::kTransportHeaderSize > frame.size()) continue;
      std::memcpy(frame.data() + rw::kTransportHeaderSize, b.data(), b.size());
      if (!conn_.Write({frame.data(), rw::kTransportHeaderSize + b.size()})) {
        drops_.fetch_add(1, std::memory_order_relaxed);
        return vl::Fail(ErrSendDropped);
      }
    }
    return {};
  }
  vl::Result<Endpoint> ParseEndpoint(std::string_view text) override {
    auto ap = vl::AddrPort::Parse(text);
    if (!ap) return vl::Fail(ap.error());
    return Endpoint{*ap, {}, 0};
  }
  size_t BatchSize() override { return 1; }
  uint64_t Drops() const { return drops_.load(); }

 private:
  vl::relaylink::FrameConn& conn_;
  rw::DeviceID peer_;
  std::atomic<bool> open_{false};
  std::atomic<uint64_t> drops_{0};
};

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

int fail(const std::string& msg) {
  std::fprintf(stderr, "vl-relay-wgdev: %s\n", msg.c_str());
  return 1;
}

sigset_t blockedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The agent's path: relay manager -> relayed conn -> relay proxy -> ICEBind.
int runAgentPath(const std::string& iface, int mtu, const std::string& url, vl::relaylink::Dialer& dialer,
                 const std::string& self, const std::string& peer, const std::string& key,
                 const std::string& peerAddrText) {
  auto peerAddr = vl::AddrPort::Parse(peerAddrText);
  if (!peerAddr) return fail("--peer-addr: " + peerAddr.error().Message());
  vl::relaylink::Options o;
  o.dial = [&dialer](const vl::Context& ctx, const std::string& u) { return dialer.Dial(ctx, u); };
  vl::relaylink::Manager manager(vl::Context::Background(), {url}, self, o);
  if (auto r = manager.UpdateToken(vl::relayserver::MintToken(key, vl::SystemClock::Get().WallNow() + std::chrono::hours(24))); !r)
    return fail("token: " + r.error().Message());
  if (auto r = manager.Serve(); !r) return fail("relay login: " + r.error().Message());
  auto instance = manager.RelayInstanceAddress();
  if (!instance) return fail(instance.error().Message());
  auto relays = vl::peerconn::RelayManagerView(manager);
  // The open completes by a callback; this program has nothing else to do
  // meanwhile, so it waits for it here.
  std::promise<vl::peerconn::ConnResult> opened;
  relays->OpenConn(
      vl::Context::Background(), *instance, peer,
      [&opened](vl::peerconn::ConnResult r) { opened.set_value(std::move(r)); }, [] {});
  auto conn = opened.get_future().get();
  if (!conn) return fail("relayed conn: " + conn.error().Message());

  auto tun = LinuxTun::Create(iface, mtu, true);
  if (!tun) return fail(tun.error().Message());
  vl::tunnel::wgbind::ICEBind bind(nullptr, nullptr, std::nullopt);
  vl::tunnel::relayproxy::USPFactory proxies(bind);
  auto proxy = proxies.GetProxy();
  if (auto r = proxy->AddTurnConn(vl::Context::Background(), *peerAddr, *conn); !r) return fail(r.error().Message());
  DeviceOptions opts;
  opts.logger.error = [](const std::string& s) { std::fprintf(stderr, "[wg] %s\n", s.c_str()); };
  Device device(**tun, bind, opts);
  auto server = UapiServer::Listen(device, iface);
  if (!server) return fail("UAPI: " + server.error().Message());
  if (auto r = device.Up(); !r) return fail("up: " + r.error().Message());
  proxy->Work();
  std::fprintf(stderr, "vl-relay-wgdev: %s running over %s through the relay proxy at %s\n", iface.c_str(),
               std::string(dialer.Protocol()).c_str(), proxy->EndpointAddr().String().c_str());
  sigset_t set = blockedSignals();
  int sig = 0;
  sigwait(&set, &sig);
  (*server)->Close();
  (void)proxy->CloseConn();
  device.Close();
  std::fprintf(stderr, "vl-relay-wgdev: %llu datagrams dropped at the relayed conn, %llu by the proxy\n",
               static_cast<unsigned long long>(bind.RelayedDrops()),
               static_cast<unsigned long long>(
                   static_cast<vl::tunnel::relayproxy::ProxyBind&>(*proxy).Drops()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("WireGuard device over the test relay");
  std::string iface, url, transport = "quic", self, peer, tokenKeyFile, path = "agent", peerAddr;
  int mtu = 1280;
  app.add_option("iface", iface)->required();
  app.add_option("--relay", url)->required();
  app.add_option("--transport", transport, "quic or ws");
  app.add_option("--self", self)->required();
  app.add_option("--peer", peer)->required();
  app.add_option("--token-key-file", tokenKeyFile)->required();
  app.add_option("--mtu", mtu);
  app.add_option("--path", path, "agent or bridge");
  app.add_option("--peer-addr", peerAddr, "the peer's tunnel address and WireGuard port (agent path)");
  CLI11_PARSE(app, argc, argv);

  sigset_t set = blockedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto key = readFile(tokenKeyFile);
  if (!key) return fail("cannot read " + tokenKeyFile);
  vl::relaylink::transport::QUICDialer quic;
  vl::relaylink::transport::WSDialer ws;
  vl::relaylink::Dialer& d = transport == "ws" ? static_cast<vl::relaylink::Dialer&>(ws) : quic;
  if (path == "agent") return runAgentPath(iface, mtu, url, d, self, peer, *key, peerAddr);
  if (path != "bridge") return fail("--path is agent or bridge");
  auto conn = d.Dial(vl::Context::Background(), url);
  if (!conn) return fail(conn.error().Message());
  auto token = vl::relaytoken::Binary(vl::relayserver::MintToken(*key, vl::SystemClock::Get().WallNow() + std::chrono::hours(24)));
  auto login = rw::MarshalAuthMsg(std::span(reinterpret_cast<const uint8_t*>(token->data()), token->size()),
                                  rw::HashID(self));
  if (!login || !(*conn)->Write(*login)) return fail("cannot send the login");
  std::array<uint8_t, 8192> reply;
  auto n = (*conn)->Read(reply);
  if (!n || *n < 3 || reply[1] != uint8_t(rw::MsgType::LoginReply)) return fail("the relay refused the login");

  auto tun = LinuxTun::Create(iface, mtu, true);
  if (!tun) return fail(tun.error().Message());
  RelayBind bind(**conn, rw::HashID(peer));
  DeviceOptions opts;
  opts.logger.error = [](const std::string& s) { std::fprintf(stderr, "[wg] %s\n", s.c_str()); };
  Device device(**tun, bind, opts);
  auto server = UapiServer::Listen(device, iface);
  if (!server) return fail("UAPI: " + server.error().Message());
  if (auto r = device.Up(); !r) return fail("up: " + r.error().Message());
  std::fprintf(stderr, "vl-relay-wgdev: %s running over %s\n", iface.c_str(), std::string(d.Protocol()).c_str());
  int sig = 0;
  sigwait(&set, &sig);
  (*server)->Close();
  (void)(*conn)->Close();  // wakes the receiver
  device.Close();
  std::fprintf(stderr, "vl-relay-wgdev: %llu datagrams dropped at a full send queue\n",
               static_cast<unsigned long long>(bind.Drops()));
  return 0;
}
