// A dnsmasq name server for tests: answers only what it is given, on one
// address and port over UDP and TCP.
//
//   auto ns = dnsmasq::Server::Start({.addresses = {{"corp.test", "192.0.2.7"}}});
//   std::string upstream = ns->Address();  // "127.0.0.1:<port>"
//
// It reads no resolver file and no hosts file, forwards nothing, and is
// stopped (by its pid) when the object goes. Start waits until it answers.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "testing/netns/netns.h"

namespace vl::dnsmasq {

struct Options {
  std::string listenIP = "127.0.0.1";
  // 0: a free port found on the test's side (for loopback use).
  uint16_t port = 0;
  // (domain, address): the domain and every name below it answer the address.
  std::vector<std::pair<std::string, std::string>> addresses;
  // (name, strings): a TXT record of those character-strings (each at most
  // 255 bytes); a few long ones make an answer that does not fit 512 bytes.
  std::vector<std::pair<std::string, std::vector<std::string>>> txtRecords;
  // Runs the server inside this namespace when set.
  const netns::Namespace* ns = nullptr;
  bool logQueries = false;
};

class Server {
 public:
  // Fails with the Debian package to install when dnsmasq is missing.
  static Result<std::unique_ptr<Server>> Start(Options opts);
  ~Server();

  uint16_t Port() const { return opts_.port; }
  // "<ip>:<port>".
  std::string Address() const;
  // Ends the process (it no longer answers); Restart starts it again on the
  // same port, which another process may have taken meanwhile.
  void Stop();
  Result<void> Restart();
  // Freezes the process, keeping its port (queries go unanswered), and lets
  // it run again: a server that goes silent and comes back.
  void Pause();
  void Resume();
  std::string Log() const { return process_.Log(); }

 private:
  Server() = default;
  Result<void> run();
  Options opts_;
  std::string logPath_;
  netns::Process process_;
};

// Whether a server at ip:port answers a query within `waitMs` (blocking; for
// test set-up).
bool Answers(const std::string& ip, uint16_t port, int waitMs);

}  // namespace vl::dnsmasq
