/*
 * Turns a relay token into the bytes that a login presents and keeps the current form for readers
 * on several threads. UpdateToken runs Binary before it takes the lock, so a decode error leaves
 * the stored token alone and readers never wait for decoding. It then swaps a shared pointer, so
 * whoever got the earlier one from TokenBinary keeps those bytes alive.
 */
#include "api/relaytoken/relaytoken.h"

#include <fmt/format.h>
#include <sodium.h>

namespace vl::relaytoken {

namespace {

bool inAlphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

Error illegalAt(size_t at) {
  return Error::Wrapping(fmt::format("decode signature: illegal base64 data at input byte {}", at),
                         Error(fmt::format("illegal base64 data at input byte {}", at)));
}

}  // namespace

Result<std::string> Binary(const Token& token) {
  // The decoder is not trusted with bytes outside the alphabet: it lets
  // some of those of 0x80 and above through.
  for (size_t i = 0; i < token.Signature.size(); ++i) {
    if (!inAlphabet(static_cast<unsigned char>(token.Signature[i]))) return Fail(illegalAt(i));
  }
  // Decoded Base64 is never longer than its text, so this size suffices. For "AAEC/w==" the 9
  // bytes are cut to 5 before the payload is appended.
  std::string out(1 + token.Signature.size(), '\0');
  out[0] = 1;
  size_t len = 0;
  const char* end = nullptr;
  // Given an `end` pointer, libsodium reports success even when it stops before the end of the
  // text, so the position is compared as well.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data() + 1), out.size() - 1, token.Signature.data(),
                        token.Signature.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != token.Signature.data() + token.Signature.size()) {
    return Fail(illegalAt(end == nullptr ? 0 : size_t(end - token.Signature.data())));
  }
  out.resize(1 + len);
  out += token.Payload;
  return out;
}

Result<void> TokenStore::UpdateToken(const std::optional<Token>& token) {
  if (!token) return {};
  auto bin = Binary(*token);
  if (!bin) return Fail(bin.error());
  auto fresh = std::make_shared<const std::string>(std::move(*bin));
  std::lock_guard l(mu_);
  token_ = std::move(fresh);
  return {};
}

std::shared_ptr<const std::string> TokenStore::TokenBinary() const {
  std::lock_guard l(mu_);
  return token_;
}

}  // namespace vl::relaytoken
