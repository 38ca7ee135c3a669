#include "agent/hostnet/refcount/refcount.h"

namespace vl::hostnet::refcount::detail {

std::string CallerName(const std::source_location& loc) {
  std::string_view f = loc.function_name();
  if (f.empty()) return {};
  // Cut the parameter list, then the return type.
  if (const size_t paren = f.find('('); paren != std::string_view::npos) f = f.substr(0, paren);
  if (const size_t space = f.rfind(' '); space != std::string_view::npos) f = f.substr(space + 1);
  return std::string(f);
}

}  // namespace vl::hostnet::refcount::detail
