// The test identity provider as a process, for the development network:
//
//   vl-idp --listen 127.0.0.1:0 [--client-id veltrana-cli] [--audience veltrana-api]
//          [--email ada@example.test] [--name "Ada Example"] [--signing-key <text>]
//
// Prints "identity provider listening on <url>" and serves until SIGINT or
// SIGTERM. Device codes are confirmed when their page is opened.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>

#include "testing/idp/idp.h"

int main(int argc, char** argv) {
  CLI::App app("test identity provider");
  vl::idp::Options o;
  std::string listen = "127.0.0.1:0";
  app.add_option("--listen", listen, "host:port to listen on");
  app.add_option("--client-id", o.clientID, "the one client the provider knows");
  app.add_option("--audience", o.audience, "the audience of access tokens");
  app.add_option("--email", o.email, "the e-mail claim of the account");
  app.add_option("--name", o.name, "the name claim of the account");
  app.add_option("--signing-key", o.signingKey, "the key tokens are signed with (HMAC-SHA256)");
  app.add_option("--device-interval", o.deviceInterval, "the polling interval of device codes, in seconds");
  CLI11_PARSE(app, argc, argv);
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "--listen needs host:port\n");
    return 2;
  }
  o.host = listen.substr(0, colon);
  if (o.host.size() > 1 && o.host.front() == '[') o.host = o.host.substr(1, o.host.size() - 2);
  o.port = std::atoi(listen.c_str() + colon + 1);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  vl::idp::IdentityProvider provider(o);
  if (auto r = provider.Start(); !r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  std::printf("identity provider listening on %s\n", provider.URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  provider.Stop();
  return 0;
}
