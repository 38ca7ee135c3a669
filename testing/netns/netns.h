// Helpers for system tests: child processes, network namespaces and veth
// links that the test creates and always removes.
//
//   auto a = netns::Namespace::Create("wg");      // "vlt-wg-<pid>-<n>"
//   auto b = netns::Namespace::Create("wg");
//   netns::Veth(*a, "up0", "192.0.2.1/24", *b, "up1", "192.0.2.2/24");
//   auto peer = b->Spawn({"wireguard-go", "-f", "wg1"});
//   EXPECT_EQ(a->Exec({"ping", "-c1", "-W1", "10.0.0.2"}).status, 0);
//
// Everything is undone by destructors, in reverse order of creation.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace vl::netns {

struct CmdResult {
  int status = -1;     // exit status, or 128 + signal
  std::string output;  // standard output and standard error, interleaved
};

// Runs argv to completion (PATH is searched), capturing its output.
CmdResult Run(const std::vector<std::string>& argv);

// The path of `program`, or an error naming the Debian package to install.
Result<std::string> RequireProgram(std::string_view program, std::string_view package);

// Whether the test may create namespaces (root).
bool HaveRoot();

// Whether this machine lets the test create network namespaces: root, the
// `ip` program, and a trial namespace that can be made and removed (a
// container without the rights fails here). The error says which and why, for
// the test's skip message. Checked once per process.
Result<void> NamespacesUsable();

// A process started in the background; ended (SIGTERM, then SIGKILL after
// 2 s) and reaped when destroyed. Its output goes to `logPath`.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  static Result<Process> Start(const std::vector<std::string>& argv, std::string logPath = "/dev/null");
  pid_t Pid() const { return pid_; }
  bool Running();
  // Ends the process now (the destructor does the same).
  void Stop();
  // The log file's content so far.
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  std::string logPath_;
};

class Namespace {
 public:
  ~Namespace();
  Namespace(Namespace&& o) noexcept;
  Namespace& operator=(Namespace&&) = delete;
  Namespace(const Namespace&) = delete;

  // Creates a uniquely named namespace with its loopback up.
  static Result<Namespace> Create(std::string_view tag);
  const std::string& Name() const { return name_; }

  // Gives the namespace a resolver file of its own: /etc/netns/<name>/
  // resolv.conf, which `ip netns exec` (Exec, Spawn, Wrap) mounts over
  // /etc/resolv.conf, so that what runs inside may rewrite it without
  // touching the host's. Removed with the namespace.
  Result<void> PrivateResolvConf(std::string_view content) const;
  // That file's path.
  std::string ResolvConfPath() const;

  // argv run inside the namespace.
  CmdResult Exec(const std::vector<std::string>& argv) const;
  Result<Process> Spawn(const std::vector<std::string>& argv, std::string logPath = "/dev/null") const;
  // The argv prefix that runs a command inside the namespace.
  std::vector<std::string> Wrap(const std::vector<std::string>& argv) const;
  // Runs `fn` on a new thread that has entered the namespace, and waits for
  // it. Sockets, TUN devices and threads made there stay in the namespace.
  Result<void> RunInside(const std::function<void()>& fn) const;

 private:
  explicit Namespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Removes the namespaces that Create made with a tag starting with
// `tagPrefix` in a process that no longer runs (one killed before it could
// remove them, e.g. at a test's timeout), ending what still runs inside them
// first. Returns their names.
std::vector<std::string> RemoveStale(std::string_view tagPrefix);

// Joins two namespaces with a veth pair, gives each end an address (CIDR
// form) and brings both up. The link vanishes with its namespaces.
Result<void> Veth(const Namespace& a, std::string_view ifA, std::string_view addrA, const Namespace& b,
                  std::string_view ifB, std::string_view addrB);

// Runs `fn` on a new thread that has entered the named namespace (made by
// this process or another, e.g. `ip netns add`), and waits for it.
Result<void> RunInNamespace(const std::string& name, const std::function<void()>& fn);

// A short name unique within this machine run ("<tag><pid%100000><n>"), for
// interfaces (at most 15 characters).
std::string UniqueIfName(std::string_view tag);

}  // namespace vl::netns
