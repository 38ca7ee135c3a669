// The test flow collector as a process, for the development network:
//
//   vl-flow-collector --listen 127.0.0.1:0 --token sig.payload --records flows.jsonl
//
// Prints "flow collector listening on <url>" and serves until SIGINT or
// SIGTERM. Every report taken is appended to the records file as one JSON
// line.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "testing/flowcollector/flowcollector.h"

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
  CLI::App app("test flow collector");
  vl::flowcollector::Options opts;
  std::string certFile, keyFile;
  int ackLimit = -1;
  app.add_option("--listen", opts.listen, "host:port to listen on");
  app.add_option("--tls-cert", certFile, "PEM certificate file (TLS when given with --tls-key)");
  app.add_option("--tls-key", keyFile, "PEM private key file");
  app.add_option("--token", opts.token, "token the agents must send (signature.payload); empty: any");
  app.add_option("--records", opts.recordFile, "file to append one JSON line per report to");
  app.add_option("--ack-limit", ackLimit, "acknowledge only this many reports (negative: all)");
  CLI11_PARSE(app, argc, argv);

  for (auto [file, out] : {std::pair{&certFile, &opts.certPEM}, std::pair{&keyFile, &opts.keyPEM}}) {
    if (file->empty()) continue;
    auto pem = ReadFile(*file);
    if (!pem) {
      std::fprintf(stderr, "cannot read %s\n", file->c_str());
      return 2;
    }
    *out = *pem;
  }
  vl::flowcollector::FlowCollector c(opts);
  c.AckNext(ackLimit);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's threads start
  if (auto r = c.Start(); !r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  std::printf("flow collector listening on %s\n", c.URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  c.Stop();
  return 0;
}
