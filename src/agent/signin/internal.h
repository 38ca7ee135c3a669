// Shared by the flows' sources only.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace vl::signin::detail {

// Go's url.QueryEscape: unreserved characters kept, blank as '+', the rest
// %XX.
std::string QueryEscape(std::string_view s);
// key=value pairs joined by '&', each side escaped.
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& form);
// base64url without padding, both ways.
std::string Base64URL(std::string_view bytes);
Result<std::string> DecodeBase64URL(std::string_view text);
// n random bytes as 2n lower-case hexadecimal digits.
Result<std::string> RandomBytesInHex(size_t n);
// Texts of different lengths never match.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vl::signin::detail
