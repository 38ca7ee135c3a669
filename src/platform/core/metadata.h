// Outgoing RPC metadata carried by a Context.
//
// A caller puts key/value pairs on a context; an RPC client made on that
// context (or on one derived from it) sends them with each call. Appending
// never replaces: a key may appear more than once, in the order appended.
// Keys are kept in lower case, as RPC metadata keys are case-insensitive.
// No RPC library is involved here; a client that hands the pairs to one skips
// those IsSendableMetadata rejects.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/context.h"

namespace vl {

using RpcMetadata = std::vector<std::pair<std::string, std::string>>;

// A child of `parent` whose outgoing metadata is the parent's plus this pair.
Context WithOutgoingMetadata(const Context& parent, std::string_view key, std::string_view value);
// The same with several pairs, in their order.
Context WithOutgoingMetadata(const Context& parent, const RpcMetadata& pairs);

// Every pair put on `ctx` and its ancestors, oldest first; empty when none.
RpcMetadata OutgoingMetadata(const Context& ctx);

// Whether a pair can travel as call metadata: a key of [0-9a-z_.-] that the
// transport does not reserve for itself ("grpc-*", "content-type", "te",
// "user-agent"), and a value of printable ASCII unless the key ends in "-bin"
// (binary values may hold any bytes).
bool IsSendableMetadata(std::string_view key, std::string_view value);

}  // namespace vl
