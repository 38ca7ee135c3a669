// The relay access token: as the control server hands it out, and in the
// binary form a relay login presents.
//
//   binary = 01 | signature bytes (Base64-decoded) | payload bytes as received
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/error.h"

namespace vl::relaytoken {

// As the control server sends it; neither field is interpreted here beyond
// decoding the signature.
struct Token {
  std::string Payload;
  std::string Signature;  // standard Base64 with padding
};

// The current token in binary form. One per relay manager, shared by its
// links, its server picker and the engine: thread-safe.
class TokenStore {
 public:
  // Replaces the stored token. No token changes nothing. A signature that is
  // not valid Base64 fails with "decode signature: ..." and keeps the old
  // token.
  Result<void> UpdateToken(const std::optional<Token>& token);

  // The current binary token, empty before the first update. The bytes are
  // never changed once handed out: an update installs new bytes.
  std::shared_ptr<const std::string> TokenBinary() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::string> token_ = std::make_shared<const std::string>();
};

// The binary form of `token`, or the decode error.
Result<std::string> Binary(const Token& token);

}  // namespace vl::relaytoken
