// A coturn STUN/TURN server for tests, on one address with a static user.
//
//   auto turn = coturn::Server::Start({.listenIP = "127.0.0.1"});
//   ice::URL u = *ice::URL::Parse(turn->TurnURL("udp"));
//
// The server accepts loopback peers, listens on a free UDP and TCP port and
// is stopped (by its pid) when the object goes. Start waits until it answers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "testing/netns/netns.h"

namespace vl::coturn {

struct Options {
  std::string listenIP = "127.0.0.1";
  std::string user = "vltest";
  std::string password = "vlsecret";
  std::string realm = "veltrana.test";
  // Runs the server inside this namespace when set.
  const netns::Namespace* ns = nullptr;
  // 0: a free port found on the test's side (for loopback use).
  uint16_t port = 0;
  // The server's verbose log (for a test being debugged).
  bool verbose = false;
  // When both are set the server speaks TLS only (no plain UDP or TCP
  // listener) on its port, with this certificate chain and key.
  std::string tlsCertPEM;
  std::string tlsKeyPEM;
  // Folder for its database, log and pid file (made, and removed with the
  // server); empty: a fresh one in the temporary folder.
  std::string dir = {};
};

class Server {
 public:
  // Fails with the Debian package to install when turnserver is missing.
  static Result<std::unique_ptr<Server>> Start(Options opts);
  ~Server();

  uint16_t Port() const { return port_; }
  const Options& Opts() const { return opts_; }
  // "stun:<ip>:<port>" and "turn:<ip>:<port>?transport=<udp|tcp>".
  std::string StunURL() const;
  std::string TurnURL(const std::string& transport) const;
  // "turns:<ip>:<port>?transport=tcp".
  std::string TurnsURL() const;
  std::string Log() const { return process_.Log(); }

 private:
  Server() = default;
  Options opts_;
  uint16_t port_ = 0;
  std::string dir_;
  netns::Process process_;
};

}  // namespace vl::coturn
