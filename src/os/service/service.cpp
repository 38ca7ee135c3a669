/*
 * Registers, starts, stops and queries background services through one Manager interface with two
 * implementations: one writes unit files and drives systemctl, the other keeps a JSON registration
 * and a pid file and spawns the process itself. Detect picks one by looking at the running system.
 * A caller's name passes CheckName before it becomes part of a path, and Install writes a Config
 * only after CheckConfig. The managers hold nothing but a folder, and the state is on disk and in
 * the kernel, so one process can install a service and another can stop it.
 */
#include "os/service/service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "platform/core/text.h"
#include "platform/fsio/fsio.h"

// runProgram passes this on unchanged, while spawn merges it with the registered variables.
extern char** environ;

namespace vl::service {

// Blocks until ctx is done. When Start fails, Stop is not called, so a Program has to undo a
// partial start itself.
Result<void> Run(const Context& ctx, Program& program) {
  if (auto r = program.Start(); !r) return r;
  ctx.Wait();
  return program.Stop();
}

namespace {

// ENOTDIR counts as absent like ENOENT: below a plain file no path can exist. Other errors are
// passed on, so Install does not take a failed lookup for a free name.
Result<bool> fileExists(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  // A registration the caller may not look at still exists.
  if (errno == EACCES) return true;
  return Fail(Error::FromErrno(errno, "look up " + path));
}

// The link names the running binary, so a Config without a program registers the caller's own.
std::string selfExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("veltrana") : p.string();
}

std::string executableOf(const Config& c) { return c.Executable.empty() ? selfExecutable() : c.Executable; }

// Replaces `path` with `text` through a temporary file in the same folder.
Result<void> writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return Fail(Error::System(ec, "create the folder of " + path));
  return fsio::ReplaceFile(Context::Background(), path, text, mode);
}

// A file that is already gone counts as removed, so the call can be repeated.
Result<void> removeFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Error::FromErrno(errno, "remove " + path));
  return {};
}

// Runs a program found on PATH to its end; its status and what it wrote.
struct Ran {
  int status = -1;
  std::string output;
};

// Fails only when the pipe or the start fails. A program that ran and reported an error is a
// success here with a non-zero status, which the caller has to check.
Result<Ran> runProgram(const std::vector<std::string>& argv) {
  int fds[2];
  // Both ends close on exec, so the child keeps only the copies that dup2 makes as descriptors 1
  // and 2.
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  // A program that asks a question gets end of file instead of waiting for an answer.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // The pointers refer into argv, which outlives the spawn. The cast is there for the C signature;
  // the strings are not written to.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end has to go before the loop: while it is open, read would never report
  // end of file.
  close(fds[1]);
  // The error number is the return value here, not errno.
  if (rc != 0) {
    close(fds[0]);
    return Fail(Error::FromErrno(rc, "run " + argv[0]));
  }
  Ran r;
  char buf[4096];
  // Reads to the end before waiting for the exit. The other way round, a child that fills the pipe
  // would block and never end.
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is mapped as shells do it: SIGTERM, which is 15, gives 143.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  return r;
}

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// systemd's quoting of one word of a command line or assignment: specifiers
// (%) and, in commands, variables ($) doubled; quotes around words that need
// them.
std::string unitWord(std::string_view s, bool command) {
  std::string body;
  // An empty word needs quotes, or it would vanish from the command line.
  bool quote = s.empty();
  for (char c : s) {
    switch (c) {
      case '%':
        body += "%%";
        break;
      case '$':
        // Environment= does not expand $, so doubling it there would change the value. The word a
        // b$1 becomes "a b$$1" in a command and "a b$1" in an assignment.
        body += command ? "$$" : "$";
        break;
      case '\\':
      case '"':
        body += '\\';
        body += c;
        quote = true;
        break;
      default:
        // White space would split the word, a single quote would open a quoted part, and a lone ;
        // separates commands.
        if (std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == ';') quote = true;
        body += c;
    }
  }
  return quote ? "\"" + body + "\"" : body;
}

// Manages the unit files in dir_ through systemctl. Exists looks wider than the other calls: it
// also searches the two folders where packages put their units, while the rest work on a unit in
// dir_ alone.
class Systemd final : public Manager {
 public:
  explicit Systemd(std::string dir) : dir_(std::move(dir)) {}
  Result<bool> Exists(const std::string& name) override {
    if (auto r = CheckName(name); !r) return Fail(r.error());
    for (const std::string& d : {dir_, std::string("/lib/systemd/system"), std::string("/usr/lib/systemd/system")}) {
      auto r = fileExists(d + "/" + UnitName(name));
      // Stops at the first hit or the first error, so false means that none of the folders has the
      // unit.
      if (!r || *r) return r;
    }
    return false;
  }
  std::string Kind() const override { return "systemd"; }

  // UnitFile checks the config, so nothing is written for a bad one. The reload makes systemd read
  // the new file before the unit is enabled. Enabling sets it up for boot but does not start it
  // now.
  Result<void> Install(const Config& c) override {
    auto unit = UnitFile(c);
    if (!unit) return Fail(unit.error());
    auto there = fileExists(path(c.Name));
    if (!there) return Fail(there.error());
    // An existing unit is refused, not overwritten: a changed registration needs an Uninstall
    // first.
    if (*there) return Fail(fmt::format("service {} already exists", c.Name));
    if (auto r = writeFile(path(c.Name), *unit, 0644); !r) return r;
    if (auto r = systemctl({"daemon-reload"}); !r) return r;
    return systemctl({"enable", UnitName(c.Name)});
  }
  // Disables first, while systemctl can still find the unit, and reloads last so that systemd
  // drops the removed file. Disabling does not stop a running service; that takes a call of Stop.
  Result<void> Uninstall(const std::string& name) override {
    if (auto r = installed(name); !r) return r;
    if (auto r = systemctl({"disable", UnitName(name)}); !r) return r;
    if (auto r = removeFile(path(name)); !r) return r;
    return systemctl({"daemon-reload"});
  }
  Result<void> Start(const std::string& name) override { return control("start", name); }
  Result<void> Stop(const std::string& name) override { return control("stop", name); }
  Result<void> Restart(const std::string& name) override { return control("restart", name); }
  Result<Status> Query(const std::string& name) override {
    if (auto r = installed(name); !r) return Fail(r.error());
    // is-active answers non-zero for every state but active.
    auto ran = runProgram({"systemctl", "is-active", UnitName(name)});
    if (!ran) return Fail(ran.error());
    // The printed word decides, not the exit status. Text that is no known state, such as an error
    // message of systemctl, ends in the failure below.
    const std::string state = trimmed(ran->output);
    if (state == "active" || state == "activating" || state == "reloading") return Status::Running;
    if (state == "inactive" || state == "failed" || state == "deactivating") return Status::Stopped;
    return Fail(fmt::format("unknown status {}", state));
  }
  std::string BootNote(const Config&) const override { return {}; }

 private:
  std::string path(const std::string& name) const { return dir_ + "/" + UnitName(name); }
  // Gate for the calls that take a bare name. It makes a missing unit ErrNotInstalled, which
  // callers can tell apart, before systemctl is asked.
  Result<void> installed(const std::string& name) {
    if (auto r = CheckName(name); !r) return r;
    auto there = fileExists(path(name));
    if (!there) return Fail(there.error());
    if (!*there) return Fail(ErrNotInstalled);
    return {};
  }
  Result<void> control(const std::string& verb, const std::string& name) {
    if (auto r = installed(name); !r) return r;
    return systemctl({verb, UnitName(name)});
  }
  static Result<void> systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), "systemctl");
    auto ran = runProgram(args);
    if (!ran) return Fail(ran.error());
    if (ran->status != 0) {
      std::string cmd;
      // Starts at 1 because the message already names systemctl.
      for (size_t i = 1; i < args.size(); ++i) cmd += (i > 1 ? " " : "") + args[i];
      return Fail(fmt::format("systemctl {} failed with status {}: {}", cmd, ran->status, trimmed(ran->output)));
    }
    return {};
  }

  std::string dir_;
};

// The plain runner: <dir>/<name>.json holds the registration, <dir>/<name>.pid
// the running process.
class Plain final : public Manager {
 public:
  explicit Plain(std::string dir) : dir_(std::move(dir)) {}
  Result<bool> Exists(const std::string& name) override {
    if (auto r = CheckName(name); !r) return Fail(r.error());
    return fileExists(reg(name));
  }
  std::string Kind() const override { return "plain"; }

  Result<void> Install(const Config& c) override {
    if (auto r = CheckConfig(c); !r) return r;
    auto there = fileExists(reg(c.Name));
    if (!there) return Fail(there.error());
    if (*there) return Fail(fmt::format("service {} already exists", c.Name));
    nlohmann::ordered_json j;
    j["Name"] = c.Name;
    j["DisplayName"] = c.DisplayName;
    j["Description"] = c.Description;
    // Resolved now and stored, so a later Start from another binary still runs the program that
    // was registered.
    j["Executable"] = executableOf(c);
    j["Arguments"] = c.Arguments;
    j["EnvVars"] = c.EnvVars;
    // Readable by the owner alone, since the environment variables can hold secrets.
    return writeFile(reg(c.Name), j.dump(4) + "\n", 0600);
  }
  Result<void> Uninstall(const std::string& name) override {
    auto c = load(name);
    if (!c) return Fail(c.error());
    // stopProcess removes the pid file only when it found a running process, so one left by an
    // ended process is removed here. The registration goes last: if a step fails, the service is
    // still known and the call can be repeated.
    if (auto r = stopProcess(name); !r) return r;
    if (auto r = removeFile(pidFile(name)); !r) return r;
    return removeFile(reg(name));
  }
  Result<void> Start(const std::string& name) override {
    auto c = load(name);
    if (!c) return Fail(c.error());
    // Starting a running service succeeds without a second process.
    if (runningPid(name, *c) > 0) return {};
    return spawn(*c);
  }
  Result<void> Stop(const std::string& name) override {
    if (auto c = load(name); !c) return Fail(c.error());
    return stopProcess(name);
  }
  Result<void> Restart(const std::string& name) override {
    // Stop succeeds when nothing runs, so Restart then works as a plain Start.
    if (auto r = Stop(name); !r) return r;
    return Start(name);
  }
  Result<Status> Query(const std::string& name) override {
    auto c = load(name);
    if (!c) return Fail(c.error());
    return runningPid(name, *c) > 0 ? Status::Running : Status::Stopped;
  }
  std::string BootNote(const Config& c) const override {
    std::string cmd = executableOf(c);
    for (const auto& a : c.Arguments) cmd += " " + unitWord(a, false);
    return fmt::format(
        "This system does not run systemd: the service is registered in {}, but nothing starts it at boot or "
        "restarts it after a failure.\nStart it with 'veltrana agent start', or have your init system run:\n  {}",
        dir_, cmd);
  }

 private:
  std::string reg(const std::string& name) const { return dir_ + "/" + name + ".json"; }
  std::string pidFile(const std::string& name) const { return dir_ + "/" + name + ".pid"; }

  // Reads back only what running the service needs; DisplayName and Description stay empty in the
  // result.
  Result<Config> load(const std::string& name) {
    if (auto r = CheckName(name); !r) return Fail(r.error());
    std::ifstream f(reg(name));
    if (!f) {
      if (errno == ENOENT) return Fail(ErrNotInstalled);
      return Fail(Error::FromErrno(errno, "read " + reg(name)));
    }
    // The last argument turns exceptions off, so broken JSON comes back as a discarded value.
    auto j = nlohmann::json::parse(f, nullptr, false);
    Config c;
    if (j.is_discarded() || !j.is_object()) return Fail("the service registration " + reg(name) + " is damaged");
    c.Name = j.value("Name", name);
    c.Executable = j.value("Executable", std::string());
    if (auto a = j.find("Arguments"); a != j.end() && a->is_array())
      for (const auto& e : *a)
        if (e.is_string()) c.Arguments.push_back(e.get<std::string>());
    if (auto e = j.find("EnvVars"); e != j.end() && e->is_object())
      for (const auto& [k, v] : e->items())
        if (v.is_string()) c.EnvVars[k] = v.get<std::string>();
    if (c.Executable.empty()) return Fail("the service registration " + reg(name) + " names no program");
    return c;
  }

  // The recorded process when it still runs this service's program; 0 else.
  pid_t runningPid(const std::string& name, const Config& c) {
    std::ifstream f(pidFile(name));
    long pid = 0;
    // Zero and negative numbers must not reach kill, which takes them as process groups. A missing
    // or unreadable pid file also ends here.
    if (!(f >> pid) || pid <= 0) return 0;
    // Signal 0 delivers nothing and only asks whether the process exists. EPERM means that it
    // does, under another user.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return 0;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the program name, which stands in parentheses and may hold a ')'
    // itself, hence the search from the right. In "812 (a)b) Z 1" the last ')' is at p and Z at p
    // + 2. A zombie has ended but kill still finds it.
    if (auto p = line.rfind(')'); p != std::string::npos && p + 2 < line.size() && line[p + 2] == 'Z') return 0;
    // A recycled pid runs another program.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    // The registered path is resolved first, since the link in /proc names the real file and not a
    // symlink to it.
    if (!ec && std::filesystem::weakly_canonical(c.Executable, ec) != exe) return 0;
    return static_cast<pid_t>(pid);
  }

  Result<void> spawn(const Config& c) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      // An inherited variable that the registration also sets is left out, as duplicates would
      // make it unclear which one counts. With PATH=/bin inherited and PATH=/opt registered, only
      // PATH=/opt is passed.
      if (c.EnvVars.contains(std::string(kv.substr(0, kv.find('='))))) continue;
      env.emplace_back(kv);
    }
    for (const auto& [k, v] : c.EnvVars) env.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    // Pointers are taken only once env is complete, because a growing vector moves its strings and
    // could leave them dangling.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = c.Arguments;
    args.insert(args.begin(), c.Executable);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The service outlives its starter, so it must not hold on to that one's terminal or pipes.
    // What it writes to stdout and stderr is dropped.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own keeps terminal signals such as Ctrl-C away from the service. The mask
    // is emptied because a child inherits blocked signals, and with SIGTERM blocked it could not
    // be asked to stop.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, c.Executable.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Fail(Error::FromErrno(rc, "start " + c.Executable));
    // Later calls find the process through this file alone.
    return writeFile(pidFile(c.Name), std::to_string(pid) + "\n", 0600);
  }

  // SIGTERM, then up to 10 s for the process to end, then SIGKILL.
  Result<void> stopProcess(const std::string& name) {
    auto c = load(name);
    if (!c) return Fail(c.error());
    const pid_t pid = runningPid(name, *c);
    if (pid <= 0) return {};
    // Opened before the signal, so that it keeps meaning this process even if the pid is reused
    // during the wait. Unlike waitpid, polling it also works for a process that is not a child of
    // the caller.
    const int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // ESRCH means that the process has ended in the meantime, which is the wanted result.
    if (kill(pid, SIGTERM) != 0 && errno != ESRCH) {
      if (pfd >= 0) close(pfd);
      return Fail(Error::FromErrno(errno, "stop process " + std::to_string(pid)));
    }
    bool ended = false;
    if (pfd >= 0) {
      pollfd p{pfd, POLLIN, 0};
      ended = poll(&p, 1, 10000) == 1;
      // Even SIGKILL takes a moment to act, so up to 5 s more are allowed.
      if (!ended) kill(pid, SIGKILL), ended = poll(&p, 1, 5000) == 1;
      close(pfd);
    }
    // Reaps the process when this one started it.
    waitpid(pid, nullptr, WNOHANG);
    // When the poll saw no end, runningPid decides. On failure the pid file stays, so that Stop
    // can be tried again.
    if (!ended && runningPid(name, *c) > 0) return Fail(fmt::format("process {} did not stop", pid));
    return removeFile(pidFile(name));
  }

  std::string dir_;
};

}  // namespace

// Agent and agent share the unit agent.service, while the plain runner's file names keep their
// case.
std::string UnitName(const std::string& name) {
  std::string n = name;
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return n + ".service";
}

Result<void> CheckName(const std::string& name) {
  // Without a slash the name cannot lead out of its folder, and the rule for the first character
  // keeps out ".." as well as "-x", which systemctl would read as an option.
  const auto allowed = [](unsigned char ch) { return std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.'; };
  if (name.empty() || name.size() > 64 || !std::isalnum(static_cast<unsigned char>(name[0])) ||
      !std::all_of(name.begin(), name.end(), allowed))
    return Fail(fmt::format(
        "invalid service name {}: use up to 64 letters, digits, '-', '_' and '.', starting with a letter or digit",
        Quote(name)));
  return {};
}

Result<void> CheckConfig(const Config& c) {
  if (auto r = CheckName(c.Name); !r) return r;
  // systemd ends a line at a CR as at a LF, so a control character would
  // start a line of its own in the unit; none has a use in these texts.
  const auto check = [](std::string_view what, std::string_view text) -> Result<void> {
    // As unsigned char, the bytes of UTF-8 text from 0x80 up pass; as negative signed values they
    // would count as control characters.
    for (unsigned char ch : text)
      if (ch < 0x20 || ch == 0x7f)
        return Fail(fmt::format("the service's {} {} holds a control character", what, Quote(text)));
    return {};
  };
  for (const auto& [what, text] : {std::pair<std::string_view, std::string_view>{"display name", c.DisplayName},
                                   {"description", c.Description},
                                   {"program", c.Executable}})
    if (auto r = check(what, text); !r) return r;
  for (const auto& a : c.Arguments)
    if (auto r = check("argument", a); !r) return r;
  for (const auto& [k, v] : c.EnvVars)
    if (auto r = check("environment variable", k + "=" + v); !r) return r;
  return {};
}

// Builds the text only and touches no file. The program /opt/my app/run with the argument 5% gives
// ExecStart="/opt/my app/run" 5%%.
Result<std::string> UnitFile(const Config& c) {
  if (auto r = CheckConfig(c); !r) return Fail(r.error());
  std::string exec = unitWord(executableOf(c), true);
  for (const auto& a : c.Arguments) exec += " " + unitWord(a, true);
  std::string out = "[Unit]\n";
  out += "Description=" + c.DisplayName + ": " + c.Description + "\n";
  out += "Wants=network-online.target\nAfter=network-online.target\n";
  // This setting belongs in [Unit] and Restart= in [Service], so the flag is tested twice.
  if (c.RestartOnFailure) out += "StartLimitIntervalSec=10\n";
  out += "\n[Service]\nType=simple\nExecStart=" + exec + "\n";
  for (const auto& [k, v] : c.EnvVars) out += "Environment=" + unitWord(k + "=" + v, false) + "\n";
  // A descriptor per peer flow and connection: the agent raises its soft
  // limit to this hard one at start.
  out += fmt::format("LimitNOFILE={}\n", kLimitNOFILE);
  if (c.RestartOnFailure) out += "Restart=on-failure\nRestartSec=1\n";
  // systemctl enable takes from this section where to link the unit; without it there would be
  // nothing to enable.
  out += "\n[Install]\nWantedBy=multi-user.target\n";
  return out;
}

std::unique_ptr<Manager> NewSystemd(std::string unitDir) { return std::make_unique<Systemd>(std::move(unitDir)); }
std::unique_ptr<Manager> NewPlain(std::string regDir) { return std::make_unique<Plain>(std::move(regDir)); }

std::unique_ptr<Manager> Detect() {
  std::error_code ec;
  // This folder exists when systemd is the running init, which an installed systemctl alone would
  // not show. An error in the lookup counts as no systemd.
  if (std::filesystem::is_directory("/run/systemd/system", ec)) return NewSystemd();
  return NewPlain();
}

}  // namespace vl::service
