/*
 * Runs a coturn server as a child process for as long as a Server object lives. Start picks the
 * port and folder, builds the command line, launches the program and probes it until it answers,
 * exits or ten seconds pass. The probe depends on the mode: a STUN request for a plain server, a
 * bare TCP connection for a TLS one, each made from inside the server's namespace if it has one.
 * The URL methods only format the address and the port that Start settled on.
 */
#include "testing/coturn/coturn.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ice/stun/stun.h"
#include "platform/core/fd.h"
#include "testing/netns/freeport.h"

namespace vl::coturn {
namespace {

// Whether a STUN Binding request over UDP gets an answer within `wait`.
bool answers(const std::string& ip, uint16_t port, std::chrono::milliseconds wait) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  ice::stun::Builder b(ice::stun::Method::Binding, ice::stun::Class::Request, ice::stun::NewTransactionID());
  auto req = std::move(b).Finish();
  ::sendto(s.Get(), req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  pollfd p{s.Get(), POLLIN, 0};
  // A timeout (0) and a failed poll (-1) both count as no answer. An unconnected UDP socket is not
  // told that the port is closed, so a probe of a server that is not up yet lasts the whole wait,
  // which paces Start's loop.
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  uint8_t buf[512];
  return ::recv(s.Get(), buf, sizeof(buf), 0) > 0;
}

// Whether a TCP connection to the port is accepted. Nothing is sent, so it does not show that TLS
// works.
bool accepts(const std::string& ip, uint16_t port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (::connect(s.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) return true;
  // A refused connection returns at once; the pause keeps Start's loop from spinning.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return false;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(Options opts) {
  auto bin = netns::RequireProgram("turnserver", "coturn");
  if (!bin) return Fail(bin.error());
  // Made this early so that a later failure destroys it, and the destructor then stops the process
  // and removes the folder.
  std::unique_ptr<Server> s(new Server());
  s->opts_ = opts;
  if (opts.port == 0) {
    auto port = netns::FreePortUDPAndTCP(opts.listenIP);
    if (!port) return Fail(port.error());
    s->port_ = *port;
  } else {
    s->port_ = opts.port;
  }
  // The port has to be settled first, as the default name holds it: process 4321 with port 3478
  // gets vl-coturn-4321-3478.
  s->dir_ = !opts.dir.empty() ? opts.dir
                              : (std::filesystem::temp_directory_path() / fmt::format("vl-coturn-{}-{}", ::getpid(), s->port_))
                                    .string();
  std::filesystem::create_directories(s->dir_);
  std::vector<std::string> argv = {
      *bin,
      "-n",
      "--listening-ip=" + opts.listenIP,
      fmt::format("--listening-port={}", s->port_),
      "--relay-ip=" + opts.listenIP,
      fmt::format("--user={}:{}", opts.user, opts.password),
      "--realm=" + opts.realm,
      "--lt-cred-mech",
      "--allow-loopback-peers",
      "--no-cli",
      "--no-dtls",
      "--no-multicast-peers",
      "--log-file=stdout",
      "--simple-log",
      "--userdb=" + s->dir_ + "/turndb",
      "--pidfile=" + s->dir_ + "/turnserver.pid",
  };
  // TLS needs both texts; with only one of them the server runs in the plain mode.
  const bool tls = !opts.tlsCertPEM.empty() && !opts.tlsKeyPEM.empty();
  if (tls) {
    const std::string cert = s->dir_ + "/cert.pem", key = s->dir_ + "/key.pem";
    // Each temporary stream closes at the end of its statement, so both files are complete before
    // the program starts and reads them.
    std::ofstream(cert) << opts.tlsCertPEM;
    std::ofstream(key) << opts.tlsKeyPEM;
    argv.insert(argv.end(), {"--no-udp", "--no-tcp", fmt::format("--tls-listening-port={}", s->port_), "--cert=" + cert,
                             "--pkey=" + key});
  } else {
    argv.push_back("--no-tls");
  }
  if (opts.verbose) argv.push_back("--Verbose");
  const std::string log = s->dir_ + "/turnserver.log";
  auto p = opts.ns ? opts.ns->Spawn(argv, log) : netns::Process::Start(argv, log);
  if (!p) return Fail(p.error());
  s->process_ = std::move(*p);
  // Readiness: the server answers a Binding request (asked from inside its
  // namespace when it has one).
  auto ready = [&] {
    if (tls) {
      // Nothing answers in the clear: the TLS port accepting a connection will do.
      if (!opts.ns) return accepts(opts.listenIP, s->port_);
      return opts.ns->Exec({"timeout", "1", "bash", "-c", fmt::format("</dev/tcp/{}/{}", opts.listenIP, s->port_)})
                 .status == 0;
    }
    if (!opts.ns) return answers(opts.listenIP, s->port_, std::chrono::milliseconds(100));
    return opts.ns->Exec({"timeout", "1", "turnutils_stunclient", "-p", std::to_string(s->port_), opts.listenIP})
               .status == 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready()) {
    // Looked at only after a failed probe. A server that exited is reported right away with its
    // log instead of at the deadline.
    if (!s->process_.Running()) return Fail("turnserver exited: " + s->process_.Log());
    if (std::chrono::steady_clock::now() > deadline) return Fail("turnserver did not answer: " + s->process_.Log());
  }
  return s;
}

// The process goes before the folder it writes to. The error_code overload keeps a failed removal
// from throwing out of the destructor.
Server::~Server() {
  process_.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Server::StunURL() const {
  return fmt::format("stun:{}:{}", opts_.listenIP, port_);
}

// The transport is fixed to TCP: the server is started with --no-dtls, so it has no TLS over UDP.
std::string Server::TurnsURL() const {
  return fmt::format("turns:{}:{}?transport=tcp", opts_.listenIP, port_);
}

std::string Server::TurnURL(const std::string& transport) const {
  return fmt::format("turn:{}:{}?transport={}", opts_.listenIP, port_, transport);
}

}  // namespace vl::coturn
