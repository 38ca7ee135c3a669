// Internals of the codec shared by its source files.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/dns/msg/msg.h"

namespace vl::dns::msg::detail {

// The labels of a name, raw bytes each, without the root.
using Labels = std::vector<std::string>;

// Parses a presentation name (fully qualified) into labels, checking escapes
// and lengths.
Result<void> EncodeName(std::string_view name, Labels& out);

// Reads the name at `off`, following compression pointers; returns the
// offset just after the name where it started.
Result<size_t> ReadName(std::span<const uint8_t> wire, size_t off, std::string& out);

// Appends one label in presentation form followed by ".".
void AppendLabelText(std::string& out, const uint8_t* p, size_t n);

}  // namespace vl::dns::msg::detail
