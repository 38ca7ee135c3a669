/*
 * Keeps a list of key/value pairs as a single value on a context and judges which pairs can be
 * sent. Adding pairs copies the parent's list, appends to the copy and hangs it on a child, so the
 * parent and its other children keep their own lists.
 */
#include "platform/core/metadata.h"

#include <algorithm>
#include <array>

namespace vl {

namespace {

const std::string kOutgoingMetadataKey = "vl.outgoing-metadata";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Context WithOutgoingMetadata(const Context& parent, std::string_view key, std::string_view value) {
  return WithOutgoingMetadata(parent, RpcMetadata{{std::string(key), std::string(value)}});
}

Context WithOutgoingMetadata(const Context& parent, const RpcMetadata& pairs) {
  // Each node holds the merged list, so a lookup is one walk up the tree.
  RpcMetadata merged = OutgoingMetadata(parent);
  for (const auto& [k, v] : pairs) merged.emplace_back(Lower(k), v);
  return Context::WithValue(parent, kOutgoingMetadataKey, std::move(merged));
}

RpcMetadata OutgoingMetadata(const Context& ctx) {
  const RpcMetadata* md = ctx.ValueAs<RpcMetadata>(kOutgoingMetadataKey);
  return md != nullptr ? *md : RpcMetadata{};
}

bool IsSendableMetadata(std::string_view key, std::string_view value) {
  if (key.empty()) return false;
  for (char c : key) {
    // Upper case fails here, so a key has to be lowered first, as WithOutgoingMetadata does.
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  if (key.starts_with("grpc-")) return false;
  static constexpr std::array<std::string_view, 3> kReserved = {"content-type", "te", "user-agent"};
  if (std::find(kReserved.begin(), kReserved.end(), key) != kReserved.end()) return false;
  if (key.ends_with("-bin")) return true;
  // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above
  // 0x7e).
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

}  // namespace vl
