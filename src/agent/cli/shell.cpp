// `veltrana shell [user@]host`: an interactive SSH login shell on another
// device of the network, accepting only the host key the network map
// announced for that device.
//
// Threads: the command's own waits for the shell's end or a stop signal;
// the shell thread dials and runs the terminal; a stop signal or the end of
// the command closes the connection, which ends the terminal, and the
// command joins the shell thread before it returns.
#include <unistd.h>

#include <cstdio>

#include "agent/cli/dial.h"
#include "agent/profiles/profiles.h"
#include "agent/shell/shell.h"
#include "os/service/service.h"
#include "platform/core/netaddr.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::cli {

namespace {

struct Target {
  std::string user = "root";
  std::string host;
};

Target splitTarget(const std::string& arg) {
  Target t;
  const size_t at = arg.find('@');
  if (at != std::string::npos && arg.find('@', at + 1) == std::string::npos) {
    t.user = arg.substr(0, at);
    t.host = arg.substr(at + 1);
  } else {
    t.host = arg;
  }
  return t;
}

// Tunnel address to SSH host key, for every device with both.
std::map<std::string, std::string> sshHostKeysByIP(const std::vector<agentd::DeviceHostKey>& devices) {
  std::map<std::string, std::string> out;
  for (const auto& d : devices) {
    if (d.sshHostKey.empty()) continue;
    auto ip = IPAddr::Parse(d.tunnelAddress);
    if (!ip) continue;
    out[ip->Unmap().String()] = d.sshHostKey;
  }
  return out;
}

Result<std::map<std::string, std::string>> peerSSHHostKeys(Tree& t, const Context& ctx) {
  auto services = t.deps.services ? t.deps.services() : service::Detect();
  auto agent = OpenAgent(t, ctx, *services);
  if (!agent) return Fail(agent.error());
  auto devices = (*agent)->DeviceHostKeys(ctx);
  if (!devices) {
    return Fail(fmt::format("get device SSH keys: {}", RpcMessage(devices.error())));
  }
  return sshHostKeysByIP(*devices);
}

// The shell's run: keys, dial, terminal. `client` is handed to the closer.
Result<void> runShell(Tree& t, const Context& ctx, const Target& target, const std::string& privateKey,
                      const shell::Console& console) {
  auto known = peerSSHHostKeys(t, ctx);
  if (!known) return Fail(known.error());
  std::vector<uint16_t> ports = {shell::kDefaultSSHPort, shell::kFallbackSSHPort};
  if (t.Changed("port")) ports = {t.shellPort};
  auto client = shell::DialWithKeyOnPorts(ctx, target.host, ports, target.user,
                                          shell::VerifyHostKey(std::move(*known)), privateKey);
  if (!client) {
    std::printf("SSH connection failed: %s\n", EscapeControls(client.error().Message()).c_str());
    std::printf("Check that the device is connected and that its SSH server is turned on.\nTo see the state of the "
                "connection, run:\n\n veltrana info\n\n");
    std::fflush(stdout);
    return Fail(client.error());
  }
  // The end of ctx (a signal, or the command ending) closes the connection.
  auto closer = ctx.OnDone([c = client->get()] { (void)c->Close(); });
  return (*client)->OpenTerminal(console);
}

Result<void> runShellCommand(Tree& t, Command& cmd, const std::vector<std::string>& args) {
  const Target target = splitTarget(args.front());
  SetFlagsFromEnvVars(t, *t.root_);
  SetFlagsFromEnvVars(t, cmd);
  if (auto r = InitCommandLog(t); !r)
    return Fail(fmt::format("failed initializing log {}", r.error()));
  if (geteuid() != 0) {
    // A refusal is a failure: status 1, not 0.
    std::fputs("error: this command needs Administrator rights\n", stdout);
    return Fail(ErrReported);
  }
  auto profile = profiles::ProfileManager().GetActiveProfile();
  if (!profile) return Fail(fmt::format("could not tell which identity is active: {}", profile.error()));
  auto path = profiles::ServiceManager().FilePath(*profile);
  if (!path) return Fail(fmt::format("could not find the file of the active identity: {}", path.error()));
  auto settings = profiles::DefaultConfigStore().ReadConfig(*path);
  if (!settings) return Fail(fmt::format("could not read the settings of the active identity: {}", settings.error()));

  auto [root, cancelRoot] = Context::WithCancel(Context::Background());
  BlockStopSignals();
  StopSignals signals(root, cancelRoot, false, "");
  auto [ctx, cancel] = Context::WithCancel(root);
  std::optional<Error> failed;
  Thread shellTask("cli-shell", ctx, [&](const Context& c) {
    auto r = runShell(t, c, target, settings->SSHKey, {t.deps.console.in, t.deps.console.out, t.deps.console.err});
    if (!r) {
      std::printf("shell failed: %s\n", EscapeControls(r.error().Message()).c_str());
      std::fflush(stdout);
      failed = r.error();
    }
    cancel();
  });
  ctx.Wait();
  shellTask.Join();
  cancelRoot();
  if (failed) return Fail(ErrReported);
  return {};
}

}  // namespace

void AddShellCommand(Tree& t) {
  Command c;
  c.name = "shell";
  c.use = "shell [user@]host";
  c.shortHelp = "Open an SSH session to another device on your network";
  c.argCheck = [](const std::vector<std::string>& args) -> std::optional<std::string> {
    if (args.empty()) return "give the device to connect to, as [user@]host";
    return std::nullopt;
  };
  c.run = [&t](Command& cmd, const std::vector<std::string>& args) { return runShellCommand(t, cmd, args); };
  Command& cmd = t.Add(t.root_, std::move(c));
  CLI::Option* port = AddPort(cmd, "-p,--port", t.shellPort, "Port of the SSH server on the remote device");
  t.bindings[&cmd].push_back(Binding{"port", port, [&t](const std::string& v, bool) -> Result<void> {
                                       char* end = nullptr;
                                       const long n = std::strtol(v.c_str(), &end, 10);
                                       if (v.empty() || *end != '\0' || n < 0 || n > 65535)
                                         return Fail(fmt::format("invalid argument {} for an integer flag", Quote(v)));
                                       t.shellPort = static_cast<uint16_t>(n);
                                       return {};
                                     }});
}

}  // namespace vl::cli
