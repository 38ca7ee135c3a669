// The names of the process's threads as the kernel shows them
// (/proc/self/task/*/comm), for tests that count threads by role.
#pragma once

#include <dirent.h>

#include <fstream>
#include <set>
#include <string>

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

}  // namespace vl
