/*
 * Seals and opens messages with libsodium's crypto_box and converts the keys to and from Base64.
 * EncryptMessage encodes a protobuf message and passes it to Encrypt, which puts a fresh nonce in
 * front of the box; DecryptMessage goes the opposite way and parses only what Decrypt has
 * authenticated. The message functions add the logging, while the plain byte functions just return
 * errors.
 */
#include "platform/cryptobox/cryptobox.h"

#include <google/protobuf/message.h>
#include <sodium.h>

#include "platform/core/rand.h"
#include "platform/logging/logging.h"

namespace vl::cryptobox {
namespace {

// The header states these sizes as plain numbers so that its users need not include sodium.h; a
// mismatch with the library stops the build here.
static_assert(crypto_box_NONCEBYTES == kNonceSize);
static_assert(crypto_box_MACBYTES + crypto_box_NONCEBYTES == kOverhead);
static_assert(crypto_box_PUBLICKEYBYTES == 32 && crypto_box_SECRETKEYBYTES == 32);

// The static is initialised once, even when several threads get here first together. sodium_init
// returns 1 when the library is already set up, so only a negative result is a failure.
bool SodiumReady() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// A nonce must not repeat for the same pair of keys. At 24 bytes, random choice makes a repeat
// negligible, so no counter has to be kept.
Result<std::array<uint8_t, kNonceSize>> genNonce() {
  std::array<uint8_t, kNonceSize> n;
  CryptoRand::Fill(std::span<uint8_t>(n));
  return n;
}

}  // namespace

std::string KeyToBase64(const Key& key) {
  // The macro counts the terminating NUL, so this is 45 bytes for 44 characters, and the
  // conversion to std::string stops at that NUL.
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}

Result<Key> ParseKey(std::string_view text) {
  SodiumReady();
  // Larger than a key, so that a text of somewhat wrong length still decodes and gets the error
  // that names its size: "AAAA" reports 3. Above 64 bytes the decoding itself fails.
  uint8_t buf[64];
  size_t len = 0;
  const char* end = nullptr;
  // When given `end`, the decoder reports success even if it stopped at a foreign character, so
  // the text is valid only if `end` reached its end.
  if (sodium_base642bin(buf, sizeof buf, text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Fail("failed to parse base64-encoded key: illegal base64 data");
  }
  if (len != 32) return Fail(fmt::format("incorrect key size: {}", len));
  Key k;
  std::copy(buf, buf + 32, k.begin());
  return k;
}

Key PublicKey(const Key& privateKey) {
  SodiumReady();
  Key pub{};
  crypto_scalarmult_base(pub.data(), privateKey.data());
  return pub;
}

Key NewPrivateKey() {
  Key k;
  CryptoRand::Fill(std::span<uint8_t>(k));
  // The usual X25519 clamping: the low three bits are cleared, which makes the scalar a multiple
  // of 8, the top bit is cleared and the one below it set. A last byte of 0x00 becomes 0x40, and
  // 0xff becomes 0x7f.
  k[0] &= 248;
  k[31] = static_cast<uint8_t>((k[31] & 127) | 64);
  return k;
}

Result<std::string> Encrypt(std::string_view plain, const Key& peerPublicKey, const Key& privateKey) {
  if (!SodiumReady()) return Fail("the crypto library could not start");
  auto nonce = genNonce();
  if (!nonce) return Fail(nonce.error());
  // Sized for the whole payload at once. crypto_box_easy writes the authenticator and then the
  // ciphertext right behind the nonce, so an empty message still takes 40 bytes.
  std::string out(kNonceSize + crypto_box_MACBYTES + plain.size(), '\0');
  std::copy(nonce->begin(), nonce->end(), out.begin());
  auto* dst = reinterpret_cast<uint8_t*>(out.data()) + kNonceSize;
  if (crypto_box_easy(dst, reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), nonce->data(),
                      peerPublicKey.data(), privateKey.data()) != 0) {
    // Only a public key of low order makes the key agreement fail.
    return Fail(fmt::format("the key of device {} cannot be used for sealing", KeyToBase64(peerPublicKey)));
  }
  return out;
}

// The peer here is the sender, whereas for Encrypt it is the recipient. Each side combines its own
// private key with the other's public key, and both arrive at the same shared key.
Result<std::string> Decrypt(std::string_view sealed, const Key& peerPublicKey, const Key& privateKey) {
  if (sealed.size() < kNonceSize) return Fail("the encrypted message is shorter than its nonce");
  // A short box, a wrong key and an altered byte give the same error, so its text does not tell
  // which it was.
  auto fail = [&] {
    return Fail(fmt::format("a message from device {} could not be decrypted", KeyToBase64(peerPublicKey)));
  };
  if (!SodiumReady()) return fail();
  const auto* nonce = reinterpret_cast<const uint8_t*>(sealed.data());
  std::string_view box = sealed.substr(kNonceSize);
  // Keeps the subtraction below from wrapping round. A box of exactly 16 bytes is allowed and
  // opens to an empty message.
  if (box.size() < crypto_box_MACBYTES) return fail();
  std::string out(box.size() - crypto_box_MACBYTES, '\0');
  if (crypto_box_open_easy(reinterpret_cast<uint8_t*>(out.data()), reinterpret_cast<const uint8_t*>(box.data()),
                           box.size(), nonce, peerPublicKey.data(), privateKey.data()) != 0) {
    return fail();
  }
  return out;
}

Result<std::string> EncryptMessage(const Key& peerPublicKey, const Key& privateKey,
                                   const google::protobuf::Message& msg) {
  // Requests carry enrollment keys and identity tokens: a failure names the
  // message type, never the content.
  std::string plain;
  std::optional<Error> encodeErr;
  // Matters for proto2 messages with required fields. The error string lists the names of the
  // missing fields, not the values of those that are set.
  if (!msg.IsInitialized()) {
    encodeErr = Error(fmt::format("proto: required field {} not set", msg.InitializationErrorString()));
  } else if (!msg.SerializeToString(&plain)) {
    encodeErr = Error("proto: the message could not be encoded");
  }
  if (encodeErr) {
    logging::Error("encoding the message failed ({}); the message was of type {}", *encodeErr, msg.GetTypeName());
    return Fail(*encodeErr);
  }
  auto sealed = Encrypt(plain, peerPublicKey, privateKey);
  if (!sealed) {
    logging::Error("failed encrypting message {}", sealed.error());
    return Fail(sealed.error());
  }
  return sealed;
}

Result<void> DecryptMessage(const Key& peerPublicKey, const Key& privateKey, std::string_view payload,
                            google::protobuf::Message& msg) {
  // If opening fails, msg is left untouched. A failed parse further down may leave it partly
  // filled, so callers should read msg only after success.
  auto plain = Decrypt(payload, peerPublicKey, privateKey);
  if (!plain) {
    logging::Warn("sync request from device {} did not decrypt", KeyToBase64(peerPublicKey));
    return Fail(plain.error());
  }
  if (!msg.ParseFromString(*plain)) {
    logging::Warn("sync request from device {} did not decode", KeyToBase64(peerPublicKey));
    return Fail(fmt::format("proto: cannot parse invalid wire-format data into {}", msg.GetTypeName()));
  }
  return {};
}

}  // namespace vl::cryptobox
