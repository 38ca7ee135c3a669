// The test relay as a process, for the development network and for tests
// that run the agent binary:
//
//   vl-test-relay --listen 127.0.0.1:8443 --tls-cert relay.pem --tls-key relay.key
//                 --token-key-file relay-token.key
//
// QUIC listens on the UDP port and the WebSocket on the TCP port of the same
// number, so one relay URL reaches both; port 0 picks a free number that is
// free for both. The WebSocket speaks TLS ("rels" URLs) unless --ws-plain
// ("rel" URLs; QUIC keeps TLS). Prints
//
//   relay url: rels://127.0.0.1:8443
//   quic: 127.0.0.1:8443
//   websocket: wss://127.0.0.1:8443/relay
//
// and serves until SIGINT or SIGTERM. The token key is read from a file so it
// never shows in the process list.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/core/netaddr.h"
#include "testing/relayserver/listeners/listeners.h"
#include "testing/relayserver/relayserver.h"

namespace {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int fail(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("test relay");
  std::string listen = "127.0.0.1:0";
  std::string certFile, keyFile, tokenKeyFile, urlHost;
  bool wsPlain = false;
  app.add_option("--listen", listen, "host:port for QUIC (UDP) and WebSocket (TCP)");
  app.add_option("--tls-cert", certFile, "PEM certificate (chain) file")->required();
  app.add_option("--tls-key", keyFile, "PEM private key file")->required();
  app.add_option("--token-key-file", tokenKeyFile, "file holding the key relay access tokens are signed with")
      ->required();
  app.add_option("--url-host", urlHost, "host in the relay URL (default: the listen host)");
  app.add_flag("--ws-plain", wsPlain, "WebSocket without TLS (rel:// URLs)");
  CLI11_PARSE(app, argc, argv);

  vl::relayserver::TlsIdentity tls;
  auto cert = ReadFile(certFile);
  auto key = ReadFile(keyFile);
  auto tokenKey = ReadFile(tokenKeyFile);
  if (!cert) return fail("cannot read " + certFile);
  if (!key) return fail("cannot read " + keyFile);
  if (!tokenKey) return fail("cannot read " + tokenKeyFile);
  while (!tokenKey->empty() && (tokenKey->back() == '\n' || tokenKey->back() == '\r')) tokenKey->pop_back();
  if (tokenKey->empty()) return fail("the token key file is empty");
  tls.certPem = *cert;
  tls.keyPem = *key;

  auto ap = vl::AddrPort::Parse(listen);
  if (!ap) return fail(ap.error().Message());
  std::string host = ap->Addr().String();
  if (urlHost.empty()) urlHost = host;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  // The server needs its URL, which needs the port the listeners got, so the
  // listeners start first; a connection accepted before the server exists
  // is closed (dropped here).
  std::unique_ptr<vl::relayserver::Server> srv;
  std::mutex srvMu;
  auto accept = [&](std::unique_ptr<vl::relaylink::FrameConn> c) {
    std::lock_guard l(srvMu);
    if (srv) srv->Accept(std::move(c));
  };

  std::unique_ptr<vl::relayserver::WsListener> ws;
  std::unique_ptr<vl::relayserver::QuicListener> quic;
  std::string lastErr;
  for (int attempt = 0; attempt < 20 && !quic; ++attempt) {
    auto w = vl::relayserver::ListenWebSocket(listen, wsPlain ? nullptr : &tls, accept);
    if (!w) return fail(w.error().Message());
    auto q = vl::relayserver::ListenQuic(vl::JoinHostPort(host, std::to_string((*w)->Port())), tls, accept);
    if (!q) {
      lastErr = q.error().Message();
      (*w)->Stop();
      if (ap->Port() != 0) break;  // a fixed port that UDP cannot have
      continue;
    }
    ws = std::move(*w);
    quic = std::move(*q);
  }
  if (!quic) return fail(lastErr);

  uint16_t port = quic->Port();
  std::string url = fmt::format("{}://{}", wsPlain ? "rel" : "rels", vl::JoinHostPort(urlHost, std::to_string(port)));
  {
    std::lock_guard l(srvMu);
    srv = std::make_unique<vl::relayserver::Server>(vl::relayserver::ServerOptions{url, *tokenKey});
  }
  std::printf("relay url: %s\n", url.c_str());
  std::printf("quic: %s\n", vl::JoinHostPort(host, std::to_string(port)).c_str());
  std::printf("websocket: %s://%s/relay\n", wsPlain ? "ws" : "wss",
              vl::JoinHostPort(host, std::to_string(port)).c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  auto st = srv->GetStats();
  std::fprintf(stderr, "relay: %llu logins, %llu frames forwarded, %llu dropped at a full device queue\n",
               static_cast<unsigned long long>(st.logins), static_cast<unsigned long long>(st.forwarded),
               static_cast<unsigned long long>(st.drops));
  srv->Stop();  // close frames first, while the listeners still carry them
  quic->Stop();
  ws->Stop();
  return 0;
}
