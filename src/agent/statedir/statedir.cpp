/*
 * Takes the state folder from the environment or a built-in default, and keeps the first answer
 * for Root.
 */
#include "agent/statedir/statedir.h"

#include "platform/envnames/envnames.h"

namespace vl::statedir {

std::string ResolveRoot() {
  std::string root = envnames::Get("VL_STATE_ROOT");
  return root.empty() ? std::string(kDefaultRoot) : root;
}

const std::string& Root() {
  static const std::string root = ResolveRoot();
  return root;
}

}  // namespace vl::statedir
