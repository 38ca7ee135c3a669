// Sealed messages: a protobuf message in a NaCl box (X25519, XSalsa20,
// Poly1305) from the sender's private key to the recipient's public key.
//
//   payload = nonce (24 random bytes) || authenticator (16) || ciphertext
//
// Keys are the devices' WireGuard keys, used as they are. Every operation is
// free of shared state and may run on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace google::protobuf {
class Message;
}

namespace vl::cryptobox {

using Key = std::array<uint8_t, 32>;

inline constexpr size_t kNonceSize = 24;
// Nonce and authenticator: a sealed payload is this much longer than its message.
inline constexpr size_t kOverhead = 40;

// Seals the message's binary encoding to `peerPublicKey` with `privateKey`.
// Failures (a message that does not encode, an unusable key) are logged
// naming the message type only, never its content, and returned.
Result<std::string> EncryptMessage(const Key& peerPublicKey, const Key& privateKey,
                                   const google::protobuf::Message& msg);
// Opens a payload from `peerPublicKey` with `privateKey` into `msg`. A
// payload that does not open or does not decode is logged at warn level and
// its error returned.
Result<void> DecryptMessage(const Key& peerPublicKey, const Key& privateKey, std::string_view payload,
                            google::protobuf::Message& msg);

// The same on plain bytes.
Result<std::string> Encrypt(std::string_view plain, const Key& peerPublicKey, const Key& privateKey);
Result<std::string> Decrypt(std::string_view sealed, const Key& peerPublicKey, const Key& privateKey);

// Keys as text: standard Base64 with padding (44 characters).
std::string KeyToBase64(const Key& key);
// Fails unless the text is standard Base64 of exactly 32 bytes.
Result<Key> ParseKey(std::string_view text);
// The public key of a private key (X25519 with the base point).
Key PublicKey(const Key& privateKey);
// A fresh private key.
Key NewPrivateKey();

}  // namespace vl::cryptobox
