/*
 * Runs a dnsmasq child process as a DNS server for tests, configured only from its options. Start
 * settles the port and log path, then run launches the process and polls it with real DNS queries
 * until one is answered. Restart goes through run again with the same stored options, so the
 * address survives it. The destructor stops the process and removes its log.
 */
#include "testing/dnsmasq/dnsmasq.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "agent/dns/msg/msg.h"
#include "platform/core/fd.h"
#include "testing/netns/freeport.h"

namespace vl::dnsmasq {
namespace {

std::atomic<int> serial{0};

}  // namespace

// Any datagram that comes back counts, even an error reply, since the content is not examined. The
// unconnected UDP socket learns nothing of a closed port, so an absent server costs the full
// waitMs.
bool Answers(const std::string& ip, uint16_t port, int waitMs) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  auto q = dns::msg::Pack(dns::msg::NewQuery("ready.invalid.", dns::msg::TypeA, 4711));
  if (!q) return false;
  ::sendto(s.Get(), q->data(), q->size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  pollfd p{s.Get(), POLLIN, 0};
  if (::poll(&p, 1, waitMs) != 1) return false;
  uint8_t buf[512];
  return ::recv(s.Get(), buf, sizeof(buf), 0) > 0;
}

Result<std::unique_ptr<Server>> Server::Start(Options opts) {
  std::unique_ptr<Server> s(new Server());
  if (opts.port == 0) {
    auto port = netns::FreePortUDPAndTCP(opts.listenIP);
    if (!port) return Fail(port.error());
    opts.port = *port;
  }
  // Stored with the chosen port filled in, because run, Address and a later Restart all read it
  // from here.
  s->opts_ = std::move(opts);
  s->logPath_ = (std::filesystem::temp_directory_path() /
                 fmt::format("vl-dnsmasq-{}-{}-{}.log", ::getpid(), s->opts_.port, serial++))
                    .string();
  if (auto r = s->run(); !r) return Fail(r.error());
  return s;
}

Result<void> Server::run() {
  auto bin = netns::RequireProgram("dnsmasq", "dnsmasq");
  if (!bin) return Fail(bin.error());
  // Staying in the foreground keeps process_ on the server itself, which the signals in Pause and
  // Resume rely on.
  std::vector<std::string> argv = {
      *bin,
      "--keep-in-foreground",
      "--conf-file=/dev/null",
      "--no-resolv",
      "--no-hosts",
      "--no-poll",
      "--bind-interfaces",
      "--listen-address=" + opts_.listenIP,
      fmt::format("--port={}", opts_.port),
      "--pid-file=",
      "--user=root",
      "--log-facility=-",
  };
  if (opts_.logQueries) argv.push_back("--log-queries");
  // dnsmasq applies such an address to the domain and to all names below it.
  for (const auto& [domain, addr] : opts_.addresses) argv.push_back(fmt::format("--address=/{}/{}", domain, addr));
  // A name a.test with strings x and y becomes --txt-record=a.test,x,y.
  for (const auto& [name, strings] : opts_.txtRecords) {
    std::string arg = "--txt-record=" + name;
    for (const auto& t : strings) arg += "," + t;
    argv.push_back(arg);
  }
  auto p = opts_.ns ? opts_.ns->Spawn(argv, logPath_) : netns::Process::Start(argv, logPath_);
  if (!p) return Fail(p.error());
  process_ = std::move(*p);
  auto ready = [&] {
    if (!opts_.ns) return Answers(opts_.listenIP, opts_.port, 100);
    // Stays false if the namespace cannot be entered, which counts as not ready.
    bool ok = false;
    (void)opts_.ns->RunInside([&] { ok = Answers(opts_.listenIP, opts_.port, 100); });
    return ok;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The loop has no sleep; the 100 ms wait inside Answers paces it.
  while (!ready()) {
    if (!process_.Running()) return Fail("dnsmasq exited: " + process_.Log());
    if (std::chrono::steady_clock::now() > deadline) return Fail("dnsmasq did not answer: " + process_.Log());
  }
  return {};
}

Server::~Server() {
  process_.Stop();
  std::error_code ec;
  std::filesystem::remove(logPath_, ec);
}

std::string Server::Address() const { return fmt::format("{}:{}", opts_.listenIP, opts_.port); }

void Server::Stop() { process_.Stop(); }

void Server::Pause() {
  if (process_.Pid() > 0) ::kill(process_.Pid(), SIGSTOP);
}

void Server::Resume() {
  if (process_.Pid() > 0) ::kill(process_.Pid(), SIGCONT);
}

Result<void> Server::Restart() {
  process_.Stop();
  return run();
}

}  // namespace vl::dnsmasq
