// The names of the process's threads as the kernel shows them
// (/proc/self/task/*/comm), for tests that count threads by role.
#pragma once

#include <dirent.h>

#include <fstream>
#include <set>
#include <string>
#include <string_view>

namespace vl {

inline std::multiset<std::string> ProcessThreadNames() {
  std::multiset<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (auto* e = ::readdir(dir)) {
    const std::string id = e->d_name;
    if (id == "." || id == "..") continue;
    std::ifstream in("/proc/self/task/" + id + "/comm");
    std::string name;
    if (std::getline(in, name)) names.insert(name);
  }
  ::closedir(dir);
  return names;
}

// Whether `name` is a thread of the process-wide pools (the worker and
// blocking pools, the RPC state watcher): they start and end with the load
// of the whole process, so a test that counts the threads of one part
// leaves them out.
inline bool IsPoolThread(std::string_view name) {
  for (std::string_view p : {"vl-worker", "vl-blocking", "vl-grpc-watch"}) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

// ProcessThreadNames without the pools' threads.
inline std::multiset<std::string> ThreadNamesBesidesThePools() {
  auto names = ProcessThreadNames();
  std::erase_if(names, [](const std::string& n) { return IsPoolThread(n); });
  return names;
}

}  // namespace vl
