/*
 * Runs commands as child processes and builds network namespaces on top of them by calling the ip
 * program. Run forks, collects output through a pipe and waits; Process::Start forks, returns at
 * once and leaves the child to Running and Stop, which reap it. Both prepare the argument array
 * first and share childExec. A Namespace owns its name, and its destructor deletes the namespace
 * and its directory under /etc/netns. The pid inside that name lets RemoveStale recognise what an
 * ended process left behind.
 */
#include "testing/netns/netns.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace vl::netns {
namespace {

// Numbers both namespaces and interfaces, so either series may have gaps; atomic because tests may
// create them from several threads.
std::atomic<int> counter{0};

// The pointers borrow from argv's strings, so argv must stay alive and unchanged until the exec.
// The closing null is the end mark execvp needs.
std::vector<char*> ArgvOf(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// An exit with 3 gives 3, and death by SIGKILL (9) gives 137.
int StatusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

}  // namespace

namespace {

// In a child before exec: a parent that waits for its stop signals blocks
// them, and a child that inherited that could only be killed (`timeout`
// could not end what it runs).
void unblockSignals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The child of a fork from a process with other threads may only make
// async-signal-safe calls until it execs: a lock another thread held at the
// fork (the allocator's, stdio's) stays held in the child forever, so one
// malloc there can hang the child and whoever reads its output. Everything
// is prepared before the fork. Output goes to `outFd` when it is open, else
// to the file `logPath` (appended); `ownGroup` puts the child in a process
// group of its own; `failed` is written to stderr when the exec fails.
[[noreturn]] void childExec(const std::vector<char*>& args, int outFd, const char* logPath, bool ownGroup,
                            std::string_view failed) {
  if (ownGroup) setpgid(0, 0);
  unblockSignals();
  const int out = outFd >= 0 ? outFd : open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out >= 0) {
    // Both descriptors that out can be are close-on-exec, but dup2's copies are not: 1 and 2
    // survive the exec while the original closes.
    dup2(out, 1);
    dup2(out, 2);
  }
  const int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0) dup2(devnull, 0);
  execvp(args[0], args.data());
  // Descriptor 2 already points at the output here, so a caller of Run finds this text in
  // CmdResult::output.
  if (!failed.empty()) (void)!write(2, failed.data(), failed.size());
  // 127 is the shell's status for a command it cannot find. _exit skips exit handlers and the
  // flushing of stdio buffers copied from the parent, which would print their content twice.
  _exit(127);
}

}  // namespace

CmdResult Run(const std::vector<std::string>& argv) {
  CmdResult r;
  int fds[2];
  // On an early return the status stays -1 and the output empty.
  if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) return r;
  // Prepared before the fork: see childExec.
  auto args = ArgvOf(argv);
  const std::string failed = fmt::format("exec {}: failed\n", argv[0]);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return r;
  }
  if (pid == 0) {
    childExec(args, fds[1], "/dev/null", false, failed);
  }
  // While the parent held its own write end open, the read below would never see end of file.
  close(fds[1]);
  char buf[4096];
  // The pipe is drained before waitpid, since a child with more output than the pipe holds would
  // block and never exit. End of file needs every copy of the write end closed, so a background
  // process that keeps the command's output open delays the return too.
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      r.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  r.status = StatusOf(wstatus);
  return r;
}

Result<std::string> RequireProgram(std::string_view program, std::string_view package) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + std::string(program);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return Fail(
      fmt::format("{} is not installed: install the Debian package '{}' (scripts/install-deps.sh)", program, package));
}

bool HaveRoot() {
  return geteuid() == 0;
}

Result<void> NamespacesUsable() {
  // The static runs the probe once and keeps its outcome, failure included. The probe namespace is
  // deleted again as the lambda returns.
  static const std::optional<Error> why = []() -> std::optional<Error> {
    if (!HaveRoot()) {
      return Error(fmt::format("skipped: network namespace tests need root (running as uid {})", geteuid()));
    }
    auto ns = Namespace::Create("probe");
    if (!ns) return Wrap("skipped: this machine cannot create network namespaces", ns.error());
    return std::nullopt;
  }();
  if (why) return Fail(*why);
  return {};
}

Process::~Process() {
  Stop();
}
// The source is left with pid -1, so its destructor does not stop the child that now belongs to
// this object.
Process::Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)), logPath_(std::move(o.logPath_)) {}
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    Stop();
    pid_ = std::exchange(o.pid_, -1);
    logPath_ = std::move(o.logPath_);
  }
  return *this;
}

Result<Process> Process::Start(const std::vector<std::string>& argv, std::string logPath) {
  if (argv.empty()) return Fail("no command");
  auto args = ArgvOf(argv);  // before the fork: see childExec
  const pid_t pid = fork();
  if (pid < 0) return Fail(Error::FromErrno(errno, "fork"));
  if (pid == 0) {
    // Only a failed fork is an error to the caller. A command that cannot be executed still gives
    // a Process, whose child ends with 127 and writes no message.
    childExec(args, -1, logPath.c_str(), true, {});
  }
  Process p;
  p.pid_ = pid;
  p.logPath_ = std::move(logPath);
  return p;
}

bool Process::Running() {
  if (pid_ <= 0) return false;
  int wstatus = 0;
  // This also reaps an ended child. Its pid may then be reused by the system, so it is forgotten
  // at once and a later Stop signals nobody.
  const pid_t r = waitpid(pid_, &wstatus, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Process::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int wstatus = 0;
  // waitpid gives 0 while the child still runs, so the loop ends as soon as it is reaped. Until
  // then the pid cannot be reused, which keeps the SIGKILL aimed at the right process.
  while (waitpid(pid_, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

std::string Process::Log() const {
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Namespace::~Namespace() {
  // A moved-from Namespace has no name. Going on would delete the whole of /etc/netns/, with the
  // files of other namespaces.
  if (name_.empty()) return;
  Run({"ip", "netns", "del", name_});
  std::error_code ec;
  std::filesystem::remove_all("/etc/netns/" + name_, ec);
}

std::string Namespace::ResolvConfPath() const { return "/etc/netns/" + name_ + "/resolv.conf"; }

Result<void> Namespace::PrivateResolvConf(std::string_view content) const {
  std::error_code ec;
  std::filesystem::create_directories("/etc/netns/" + name_, ec);
  if (ec) return Fail(fmt::format("make /etc/netns/{}: {}", name_, ec.message()));
  std::ofstream out(ResolvConfPath(), std::ios::trunc);
  out << content;
  // Closing flushes the buffer, so the check below also catches a write that fails only then.
  out.close();
  if (!out) return Fail("write " + ResolvConfPath());
  return {};
}

// The exchange leaves the source surely empty, which a plain string move does not promise; the
// destructor relies on it.
Namespace::Namespace(Namespace&& o) noexcept : name_(std::exchange(o.name_, std::string())) {}

Result<Namespace> Namespace::Create(std::string_view tag) {
  if (!HaveRoot()) return Fail("network namespaces need root");
  if (auto ip = RequireProgram("ip", "iproute2"); !ip) return Fail(ip.error());
  // For example vlt-wg-4321-0. RemoveStale reads the pid back out of this form, so the two must
  // change together.
  std::string name = fmt::format("vlt-{}-{}-{}", tag, getpid(), counter.fetch_add(1));
  CmdResult r = Run({"ip", "netns", "add", name});
  if (r.status != 0) return Fail(fmt::format("ip netns add {}: {}", name, r.output));
  // From here the destructor owns the namespace, so a failure below removes it.
  Namespace ns(name);
  r = ns.Exec({"ip", "link", "set", "lo", "up"});
  if (r.status != 0) return Fail(fmt::format("loopback up in {}: {}", name, r.output));
  return ns;
}

std::vector<std::string> Namespace::Wrap(const std::vector<std::string>& argv) const {
  std::vector<std::string> full{"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

Result<void> Namespace::RunInside(const std::function<void()>& fn) const { return RunInNamespace(name_, fn); }

Result<void> RunInNamespace(const std::string& name, const std::function<void()>& fn) {
  Result<void> out;
  // setns moves only the calling thread, so a thread of its own leaves the caller where it was.
  // The join makes out and whatever fn captured by reference safe to use.
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      out = Fail(Error::FromErrno(errno, "open namespace " + name));
      return;
    }
    const int rc = ::setns(fd, CLONE_NEWNET);
    // Saved because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (rc != 0) {
      out = Fail(Error::FromErrno(e, "enter namespace " + name));
      return;
    }
    fn();
  });
  t.join();
  return out;
}

std::vector<std::string> RemoveStale(std::string_view tagPrefix) {
  std::vector<std::string> removed;
  const std::string prefix = fmt::format("vlt-{}", tagPrefix);
  std::istringstream list(Run({"ip", "netns", "list"}).output);
  std::string line;
  while (std::getline(list, line)) {
    // "vlt-<tag>-<pid>-<n>", maybe followed by " (id: N)".
    const std::string name = line.substr(0, line.find(' '));
    if (!name.starts_with(prefix)) continue;
    // Parsed from the right, as a tag may contain dashes itself: vlt-a-b-77-0 gives the pid 77.
    const auto last = name.rfind('-');
    const auto before = last == std::string::npos || last == 0 ? std::string::npos : name.rfind('-', last - 1);
    if (before == std::string::npos) continue;
    const std::string pidText = name.substr(before + 1, last - before - 1);
    if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::strtol(pidText.c_str(), nullptr, 10);
    // Signal 0 only asks whether the pid exists. Only ESRCH proves it gone; a refusal such as
    // EPERM means a live process, whose namespace stays.
    if (pid <= 0 || pid == getpid() || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    // Deleting the name does not end the processes inside, and they would keep the namespace alive
    // unnamed.
    std::istringstream pids(Run({"ip", "netns", "pids", name}).output);
    for (long inside; pids >> inside;) {
      if (inside > 0) kill(static_cast<pid_t>(inside), SIGKILL);
    }
    Run({"ip", "netns", "del", name});
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + name, ec);
    removed.push_back(name);
  }
  return removed;
}

CmdResult Namespace::Exec(const std::vector<std::string>& argv) const {
  return Run(Wrap(argv));
}

// ip replaces itself with the command, so the pid held by the Process is the command's own.
Result<Process> Namespace::Spawn(const std::vector<std::string>& argv, std::string logPath) const {
  return Process::Start(Wrap(argv), std::move(logPath));
}

Result<void> Veth(const Namespace& a, std::string_view ifA, std::string_view addrA, const Namespace& b,
                  std::string_view ifB, std::string_view addrB) {
  // Both ends start out in the caller's namespace, where ifA or ifB may already exist; the move
  // renames them.
  const std::string tmpA = UniqueIfName("va"), tmpB = UniqueIfName("vb");
  auto step = [](const CmdResult& r, std::string_view what) -> Result<void> {
    if (r.status != 0) return Fail(fmt::format("{}: {}", what, r.output));
    return {};
  };
  if (auto s = step(Run({"ip", "link", "add", tmpA, "type", "veth", "peer", "name", tmpB}), "veth add"); !s) return s;
  if (auto s = step(Run({"ip", "link", "set", tmpA, "netns", a.Name(), "name", std::string(ifA)}), "veth move a"); !s) {
    // Deleting one end removes its peer as well.
    Run({"ip", "link", "del", tmpA});
    return s;
  }
  if (auto s = step(Run({"ip", "link", "set", tmpB, "netns", b.Name(), "name", std::string(ifB)}), "veth move b"); !s) {
    return s;
  }
  if (auto s = step(a.Exec({"ip", "addr", "add", std::string(addrA), "dev", std::string(ifA)}), "addr a"); !s) return s;
  if (auto s = step(b.Exec({"ip", "addr", "add", std::string(addrB), "dev", std::string(ifB)}), "addr b"); !s) return s;
  if (auto s = step(a.Exec({"ip", "link", "set", std::string(ifA), "up"}), "up a"); !s) return s;
  return step(b.Exec({"ip", "link", "set", std::string(ifB), "up"}), "up b");
}

std::string UniqueIfName(std::string_view tag) {
  // At most 4 + 5 + 3 = 12 characters. Tag va, pid 1234567 and count 1002 give va345672.
  return fmt::format("{}{}{}", tag.substr(0, 4), getpid() % 100000, counter.fetch_add(1) % 1000);
}

}  // namespace vl::netns
