// SSH between devices of the network: the device's SSH host key, a client
// that opens an interactive terminal on a peer, and a server that admits
// only the peers whose keys the engine registered.
//
// Keys: private keys are PEM blocks of type "PRIVATE KEY" (PKCS#8, no
// headers); public keys travel in the authorized-keys text form
// ("ssh-ed25519 AAAA...", no line end).
//
// Threads: the key functions and Dial* are free of shared state and may run
// on any thread; Dial* and OpenTerminal block their caller (bounded by the
// context they take). A Server has no thread of its own: its listener, its
// connections (at most Timings::maxUnauthenticated before and
// Timings::maxSessions after authentication) and their shells' terminals
// are watched by the process's poller and served on one strand over the
// shared worker pool; account look-ups run on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/error.h"

using EVP_PKEY = struct evp_pkey_st;

namespace vl::shell {

// ---- keys ----------------------------------------------------------------

// "ecdsa" (NIST P-256), "ed25519" or "rsa" (2048 bits).
using KeyType = std::string_view;

// A new key of that type as PKCS#8 PEM. Another type: "unsupported key type
// <type>".
Result<std::string> GeneratePrivateKey(KeyType type);
// The PKCS#8 PEM block of any private key OpenSSL holds.
Result<std::string> EncodePrivateKeyToPEM(EVP_PKEY* key);
// The public half of a PEM private key in authorized-keys form.
Result<std::string> GeneratePublicKey(std::string_view privateKeyPEM);

// ---- client --------------------------------------------------------------

inline constexpr uint16_t kDefaultSSHPort = 24822;
inline constexpr uint16_t kFallbackSSHPort = 44338;

// The TCP connection could not be made (nothing answered on that address).
// Any other dial failure (handshake, host key, authentication) is not one.
inline const Error ErrDial = Error::Sentinel("dial failed");

// Judges the server's host key, given in authorized-keys form, with the host
// name as dialled and the remote address ("ip:port", an IPv6 address in
// brackets); an error refuses the server.
using HostKeyCheck =
    std::function<Result<void>(std::string_view hostname, std::string_view remote, std::string_view hostKey)>;

inline const Error ErrUnknownHostKey = Error::Sentinel("unknown SSH host key");
inline const Error ErrHostKeyMismatch = Error::Sentinel("SSH host key mismatch");

// The check that accepts only the key a peer announced for the remote
// address: `known` maps a tunnel address (plain text, IPv4 unmapped) to the
// peer's key in authorized-keys form. Refusals carry ErrUnknownHostKey or
// ErrHostKeyMismatch (with both SHA-256 fingerprints).
HostKeyCheck VerifyHostKey(std::map<std::string, std::string> known);
// "SHA256:" and the unpadded Base64 of the SHA-256 of the key's wire form.
Result<std::string> FingerprintSHA256(std::string_view authorizedKey);

struct ClientSettings {
  std::string user;
  std::string privateKeyPEM;  // public-key authentication with this one key
  HostKeyCheck hostKeyCheck;
  std::chrono::milliseconds connectTimeout{5000};  // TCP connect only
};

// The files the terminal session reads and writes; the process's standard
// ones unless a caller (a test) hands others.
struct Console {
  int in = 0;
  int out = 1;
  int err = 2;
};

// An open SSH client connection. Not shared between threads, except that
// Close may be called from another thread to end a running OpenTerminal.
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends the connection; OpenTerminal returns soon after.
  Result<void> Close();
  // Runs the remote login shell in the console until it ends: raw mode on
  // the console (restored on every way out), a pseudo terminal named by
  // TERM (or "xterm-256color") of the console's size. An exit status of 130
  // counts as a clean end.
  Result<void> OpenTerminal(const Console& console = {});

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend Result<std::unique_ptr<Client>> Dial(const Context&, std::string_view, std::string_view,
                                              const ClientSettings&);
};

// Opens a connection on "tcp" to host:port (an IPv6 host in brackets).
// A failure to connect carries ErrDial.
Result<std::unique_ptr<Client>> Dial(const Context& ctx, std::string_view network, std::string_view address,
                                     const ClientSettings& settings);
Result<std::unique_ptr<Client>> DialWithKey(const Context& ctx, std::string_view address, std::string_view user,
                                            std::string_view privateKeyPEM, HostKeyCheck hostKeyCheck);
// Tries the ports in order, going on to the next only when the connection
// could not be made; returns the first such failure when all fail.
Result<std::unique_ptr<Client>> DialWithKeyOnPorts(const Context& ctx, std::string_view host,
                                                   std::span<const uint16_t> ports, std::string_view user,
                                                   HostKeyCheck hostKeyCheck, std::string_view privateKeyPEM);

// ---- server --------------------------------------------------------------

// An SSH server for the peers of the network. All operations may be called
// from any thread (Start and Stop by its owner, not from one another); the
// key registry is a small lock the server's strand takes only briefly.
class Server {
 public:
  virtual ~Server() = default;
  // Registers (or replaces) a peer's public key in authorized-keys form; a
  // key that does not parse changes nothing.
  virtual Result<void> AddAuthorizedKey(std::string_view peer, std::string_view authorizedKey) = 0;
  // Later authentications with the peer's key fail; open sessions stay.
  virtual void RemoveAuthorizedKey(std::string_view peer) = 0;
  // Loads the host key (its error is returned at once) and serves until
  // Stop. Once only.
  virtual Result<void> Start() = 0;
  // Closes the listener and ends every session (its connection dropped, its
  // shell killed); no work of the server runs once it returns. A second call
  // fails.
  virtual Result<void> Stop() = 0;
};

struct ServerTimings {
  // From accepting a connection until the version banners and the key
  // exchange are done.
  std::chrono::milliseconds handshakeLimit{5000};
  // From accepting a connection until the client asked for its shell.
  std::chrono::milliseconds loginLimit{30000};
  // A started shell must show output within this time.
  std::chrono::milliseconds startLimit{10000};
  // Authenticated sessions at once.
  size_t maxSessions = 16;
  // Connections not yet authenticated at once, counted apart from sessions:
  // clients that never authenticate cannot take a session's place.
  size_t maxUnauthenticated = 32;
};

struct ServerOptions {
  // The one local account sessions may log in as; empty: the account that
  // runs the process. A session asking for any other user is refused.
  std::string account;
  ServerTimings timings;
};

// Why the SSH server cannot run on this platform ("the SSH server cannot run
// on windows" where no pseudo terminal exists), or nothing: here it runs.
std::optional<std::string> ServerUnsupportedReason();

// Whether a variable a client sent (NAME=VALUE) reaches the shell: exactly
// one "=" and NAME is TERM, LANG or begins with LC_.
bool AcceptEnv(std::string_view variable);

// Opens the listener on `listenAddress` (host:port; port 0 picks one) and
// returns a server with no authorized key. Start serves; Stop ends it.
Result<std::unique_ptr<Server>> DefaultSSHServer(std::string_view hostKeyPEM, std::string_view listenAddress,
                                                 ServerOptions options = {});

// The address the server listens on (for tests that asked for port 0).
std::string ListenAddressOf(const Server& server);

}  // namespace vl::shell
