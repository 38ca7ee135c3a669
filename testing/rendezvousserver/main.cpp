// The test rendezvous server as a process, for the development network and
// for tests that run the agent binary:
//
//   vl-rendezvous-server --listen 127.0.0.1:33074
//
// Prints "rendezvous server listening on <addr>" and serves until SIGINT or
// SIGTERM.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "testing/rendezvousserver/rendezvousserver.h"

namespace {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("test rendezvous server");
  std::string listen = "127.0.0.1:0";
  std::string certFile, keyFile;
  app.add_option("--listen", listen, "host:port to listen on");
  app.add_option("--tls-cert", certFile, "PEM certificate file (TLS when given with --tls-key)");
  app.add_option("--tls-key", keyFile, "PEM private key file");
  CLI11_PARSE(app, argc, argv);

  vl::rendezvousserver::Options opts;
  opts.listen = listen;
  for (auto [file, out] : {std::pair{&certFile, &opts.certPEM}, std::pair{&keyFile, &opts.keyPEM}}) {
    if (file->empty()) continue;
    auto pem = ReadFile(*file);
    if (!pem) {
      std::fprintf(stderr, "cannot read %s\n", file->c_str());
      return 2;
    }
    *out = *pem;
  }
  vl::rendezvousserver::RendezvousServer srv(opts);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's threads start
  if (auto r = srv.Start(); !r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  std::printf("rendezvous server listening on %s\n", srv.Address().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  srv.Stop();
  return 0;
}
