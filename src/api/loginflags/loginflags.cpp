/*
 * Builds the login flag; higher option bits are dropped, not rejected.
 */
#include "api/loginflags/loginflags.h"

namespace vl::loginflags {

LoginFlag LoginFlag::FromPromptOptions(uint32_t promptOptions) {
  return LoginFlag(static_cast<uint8_t>(promptOptions & 0xff));
}

}  // namespace vl::loginflags
