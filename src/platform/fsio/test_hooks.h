// Fault injection for the atomic replacement, for tests only.
#pragma once

#include <functional>
#include <string>

namespace vl::fsio::testing {

// Called by every replacement after the temporary file is written, flushed
// and closed, and before the context is checked again and the file renamed.
// A non-zero answer makes the rename fail with that errno. Pass an empty
// function to remove the hook.
using BeforeRenameHook = std::function<int(const std::string& tempPath)>;
void SetBeforeRenameHook(BeforeRenameHook hook);

}  // namespace vl::fsio::testing
