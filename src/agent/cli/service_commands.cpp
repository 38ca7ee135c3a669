// The agent group's service commands: install, remove, start, stop,
// restart, info and reconfigure of the agent's system service.
#include <cstdio>

#include "agent/cli/internal.h"
#include "os/localapi/localapi.h"
#include "os/service/service.h"
#include "platform/logging/logging.h"

namespace vl::cli {

namespace {

// Each command follows one path: the environment is bound onto the tree's flags, a service::Config
// is built from those flags, and a service::Manager acts on the config or on its name alone. The
// binding has to come first, because the config copies the flag values as they are at that moment.
// Install and reconfigure build the full config with the service's command line; the others need
// only the base one. Errors travel back as Results, wrapped with the step that failed, while
// progress is printed to stdout. The sentinel here lets reconfigure tell a failed status query
// from bad settings.
const Error ErrFailedStatus = Error::Sentinel("failed to get service status");

// A hook in the deps takes precedence over detection, which is how the tests put in a systemd back
// end on a temporary folder. Each call asks for a manager anew, so callers that need several steps
// keep the one they got.
std::unique_ptr<service::Manager> servicesOf(const Tree& t) {
  return t.deps.services ? t.deps.services() : service::Detect();
}

// A string_view need not end in a null byte, so the length is passed as the precision, which
// printf expects as an int.
void println(std::string_view text) { std::printf("%.*s\n", static_cast<int>(text.size()), text.data()); }

// setupAgentCommand: the environment on the root's and the agent group's
// flags.
void setupAgentCommand(Tree& t) {
  SetFlagsFromEnvVars(t, *t.root_);
  for (Command* c : t.root_->children)
    if (c->name == "agent") SetFlagsFromEnvVars(t, *c);
}

// newSVCConfig: the name, texts and environment every service command shares.
Result<service::Config> baseConfig(const Tree& t) {
  service::Config c;
  c.Name = t.flags.service;
  c.DisplayName = "Veltrana";
  c.Description = "Keeps this device connected to your Veltrana private network";
  // The list is expanded first and each entry is then split at its first '=' and trimmed: " A = 1
  // ,B=x=y" yields A=1 and B=x=y. A repeated key keeps its last value.
  auto env = ParseServiceEnvVars(ExpandListFlag(t.flags.serviceEnv));
  if (!env) return Fail(Wrap("parse service environment variables", env.error()));
  c.EnvVars = std::move(*env);
  return c;
}

// The flag values of this moment are written into the service's command line, so changing them
// later takes a reconfigure. Optional settings are added only when they were given.
Result<service::Config> createServiceConfigForInstall(const Tree& t) {
  auto c = baseConfig(t);
  if (!c) return Fail(Wrap("create service config", c.error()));
  // The unit and its note name the socket as this platform does.
  c->Arguments = {"agent", "serve", "--log-level", t.flags.logLevel, "--daemon-addr",
                  localapi::PlatformAddr(t.flags.daemonAddr)};
  if (!t.flags.managementURL.empty()) {
    c->Arguments.push_back("--management-url");
    c->Arguments.push_back(t.flags.managementURL);
  }
  // The flag is repeated for each destination, in the order given: two log files become four
  // arguments.
  for (const std::string& f : t.flags.logFile) {
    c->Arguments.push_back("--log-file");
    c->Arguments.push_back(f);
  }
  c->RestartOnFailure = true;
  return c;
}

// setupAgentControlCommand: the environment, the process log, the base
// configuration.
Result<service::Config> setupAgentControlCommand(Tree& t) {
  setupAgentCommand(t);
  // Opened after the environment is bound, so that a level or file set there takes effect.
  if (auto r = logging::InitLog(t.flags.logLevel, t.flags.logFile); !r) return Fail(Wrap("init log", r.error()));
  auto c = baseConfig(t);
  if (!c) return Fail(Wrap("create service config", c.error()));
  return c;
}

Result<bool> isServiceRunning(const Tree& t) {
  auto c = baseConfig(t);
  if (!c) return Fail(Wrap("create service config", c.error()));
  auto status = servicesOf(t)->Query(c->Name);
  // Gathering the sentinel with the cause lets Is() recognise this failure, while the message
  // still reads "failed to get service status: " and then the cause. A config error above carries
  // no sentinel.
  if (!status)
    return Fail(Error::Gathered({ErrFailedStatus, status.error()},
                                fmt::format("{}: {}", ErrFailedStatus.Message(), status.error().Message())));
  return *status == service::Status::Running;
}

Result<void> runInstall(Tree& t) {
  auto services = servicesOf(t);
  // Checked before the environment and the settings are read, so this refusal is reported even
  // when those are malformed too.
  if (auto r = RefuseBesideDesktopApp(*services, "installing"); !r) return r;
  setupAgentCommand(t);
  auto c = createServiceConfigForInstall(t);
  if (!c) return Fail(c.error());
  if (auto r = services->Install(*c); !r) return Fail(Wrap("install service", r.error()));
  println("Veltrana service has been installed");
  // An empty note means there is nothing to tell the user.
  if (std::string note = services->BootNote(*c); !note.empty()) println(note);
  return {};
}

Result<void> runRemove(Tree& t) {
  setupAgentCommand(t);
  auto c = baseConfig(t);
  if (!c) return Fail(Wrap("create service config", c.error()));
  if (auto r = servicesOf(t)->Uninstall(c->Name); !r) return Fail(Wrap("uninstall service", r.error()));
  println("Veltrana service has been removed");
  return {};
}

enum class Control { Start, Stop, Restart, Info };

Result<void> runControl(Tree& t, Control what) {
  auto services = servicesOf(t);
  // Stop and Info skip this check and so still work beside the desktop app.
  if (what == Control::Start || what == Control::Restart)
    if (auto r = RefuseBesideDesktopApp(*services, "using"); !r) return r;
  auto c = setupAgentControlCommand(t);
  if (!c) return Fail(c.error());
  switch (what) {
    case Control::Start:
      if (auto r = services->Start(c->Name); !r) return Fail(Wrap("start service", r.error()));
      println("The agent service is running.");
      return {};
    case Control::Stop:
      if (auto r = services->Stop(c->Name); !r) return Fail(Wrap("stop service", r.error()));
      println("The agent service is stopped.");
      return {};
    case Control::Restart:
      if (auto r = services->Restart(c->Name); !r) return Fail(Wrap("restart service", r.error()));
      println("The agent service was restarted.");
      return {};
    case Control::Info: {
      auto st = services->Query(c->Name);
      if (!st) return Fail(Wrap("get service status", st.error()));
      const char* text = "Unknown";
      if (*st == service::Status::Running) text = "Running";
      if (*st == service::Status::Stopped) text = "Stopped";
      // A status outside the three named ones is printed with its number; Status::Unknown itself
      // keeps the default text.
      if (*st != service::Status::Running && *st != service::Status::Stopped && *st != service::Status::Unknown) {
        std::printf("Agent service: Unknown (%d)\n", static_cast<int>(*st));
        return {};
      }
      std::printf("Agent service: %s\n", text);
      return {};
    }
  }
  // Every enumerator returns inside the switch; this covers a value outside the enum.
  return {};
}

// Replaces the registration by uninstalling and installing again, since Install refuses a name
// that already exists.
Result<void> runReconfigure(Tree& t) {
  auto services = servicesOf(t);
  if (auto r = RefuseBesideDesktopApp(*services, "installing"); !r) return r;
  setupAgentCommand(t);
  bool running = false;
  if (auto r = isServiceRunning(t); r) {
    // A failed query counts as "not running" and the work goes on; if the service is not
    // installed, Uninstall below reports it.
    running = *r;
  } else if (!Is(r.error(), ErrFailedStatus)) {
    return Fail(Wrap("check service status", r.error()));
  }
  // Built before anything is stopped or removed, so settings that do not parse leave the present
  // service as it was.
  auto c = createServiceConfigForInstall(t);
  if (!c) return Fail(c.error());
  if (running) {
    println("Stopping Veltrana service...");
    // A failed stop is only a warning; the removal is still tried.
    if (auto r = services->Stop(c->Name); !r) std::printf("Warning: could not stop the service: %s\n", r.error().Message().c_str());
  }
  println("Removing the current service setup...");
  if (auto r = services->Uninstall(c->Name); !r) return Fail(Wrap("uninstall existing service", r.error()));
  println("Installing the service with the new settings...");
  if (auto r = services->Install(*c); !r) return Fail(Wrap("install service with new config", r.error()));
  // A service that was not running is left stopped.
  if (!running) {
    println("Veltrana service has been reconfigured");
    return {};
  }
  println("Starting Veltrana service...");
  if (auto r = services->Start(c->Name); !r) return Fail(Wrap("start service after reconfigure", r.error()));
  println("Veltrana service has been reconfigured and started");
  return {};
}

}  // namespace

// The handlers hold the tree by reference, so it must outlive the commands added here.
void AddServiceCommands(Tree& t, Command& agent) {
  struct Spec {
    const char* name;
    const char* shortHelp;
    std::function<Result<void>()> run;
    bool serviceEnv;
  };
  const Spec specs[] = {
      {"install", "Register the agent as a system service", [&t] { return runInstall(t); }, true},
      {"remove", "Unregister the agent's system service", [&t] { return runRemove(t); }, false},
      {"start", "Start the agent's system service", [&t] { return runControl(t, Control::Start); }, false},
      {"stop", "Stop the agent's system service", [&t] { return runControl(t, Control::Stop); }, false},
      {"restart", "Restart the agent's system service", [&t] { return runControl(t, Control::Restart); }, false},
      {"info", "Show whether the agent's system service is running", [&t] { return runControl(t, Control::Info); },
       false},
      {"reconfigure", "Register the system service again with new settings", [&t] { return runReconfigure(t); },
       true},
  };
  for (const Spec& s : specs) {
    Command c;
    c.name = s.name;
    c.use = s.name;
    c.shortHelp = s.shortHelp;
    // The function is copied into the handler because the table is gone once this method returns.
    c.run = [run = s.run](Command&, const std::vector<std::string>&) { return run(); };
    // Options must go on the stored command that Add returns, as the local one has been moved
    // from.
    Command& added = t.Add(&agent, std::move(c));
    // Only the two commands that write a service definition take the variables.
    if (s.serviceEnv)
      AddTextList(added, "--service-env", t.flags.serviceEnv,
                  "Sets extra environment variables for the service. You can specify a comma-separated list "
                  "of KEY=VALUE pairs. E.g. --service-env LOG_LEVEL=debug,CUSTOM_VAR=value");
  }
}

}  // namespace vl::cli
