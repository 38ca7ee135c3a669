// STUN messages (RFC 8489) with the attributes that ICE (RFC 8445) and TURN
// (RFC 8656) use.
//
// Message::Parse checks the whole message once (header, every attribute
// length, FINGERPRINT placement) before anything is read; the typed getters
// then check each value's exact size. Builder writes a message attribute by
// attribute and keeps the header length current, so MESSAGE-INTEGRITY and
// FINGERPRINT can be appended last. Both are plain values with no shared
// state; any thread may use them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace vl::ice::stun {

inline constexpr uint32_t MAGIC_COOKIE = 0x2112A442;
inline constexpr size_t HEADER_SIZE = 20;
inline constexpr uint32_t FINGERPRINT_XOR = 0x5354554E;
inline constexpr uint16_t DEFAULT_PORT = 3478;
inline constexpr uint16_t DEFAULT_TLS_PORT = 5349;

// Attribute types.
inline constexpr uint16_t MAPPED_ADDRESS = 0x0001;
inline constexpr uint16_t USERNAME = 0x0006;
inline constexpr uint16_t MESSAGE_INTEGRITY = 0x0008;
inline constexpr uint16_t ERROR_CODE = 0x0009;
inline constexpr uint16_t UNKNOWN_ATTRIBUTES = 0x000A;
inline constexpr uint16_t CHANNEL_NUMBER = 0x000C;
inline constexpr uint16_t LIFETIME = 0x000D;
inline constexpr uint16_t XOR_PEER_ADDRESS = 0x0012;
inline constexpr uint16_t DATA = 0x0013;
inline constexpr uint16_t REALM = 0x0014;
inline constexpr uint16_t NONCE = 0x0015;
inline constexpr uint16_t XOR_RELAYED_ADDRESS = 0x0016;
inline constexpr uint16_t REQUESTED_ADDRESS_FAMILY = 0x0017;
inline constexpr uint16_t EVEN_PORT = 0x0018;
inline constexpr uint16_t REQUESTED_TRANSPORT = 0x0019;
inline constexpr uint16_t DONT_FRAGMENT = 0x001A;
inline constexpr uint16_t MESSAGE_INTEGRITY_SHA256 = 0x001C;
inline constexpr uint16_t PASSWORD_ALGORITHM = 0x001D;
inline constexpr uint16_t USERHASH = 0x001E;
inline constexpr uint16_t XOR_MAPPED_ADDRESS = 0x0020;
inline constexpr uint16_t RESERVATION_TOKEN = 0x0022;
inline constexpr uint16_t PRIORITY = 0x0024;
inline constexpr uint16_t USE_CANDIDATE = 0x0025;
inline constexpr uint16_t PASSWORD_ALGORITHMS = 0x8002;
inline constexpr uint16_t ALTERNATE_DOMAIN = 0x8003;
inline constexpr uint16_t SOFTWARE = 0x8022;
inline constexpr uint16_t ALTERNATE_SERVER = 0x8023;
inline constexpr uint16_t FINGERPRINT = 0x8028;
inline constexpr uint16_t ICE_CONTROLLED = 0x8029;
inline constexpr uint16_t ICE_CONTROLLING = 0x802A;

// Error codes.
inline constexpr int CODE_TRY_ALTERNATE = 300;
inline constexpr int CODE_BAD_REQUEST = 400;
inline constexpr int CODE_UNAUTHORIZED = 401;
inline constexpr int CODE_FORBIDDEN = 403;
inline constexpr int CODE_UNKNOWN_ATTRIBUTE = 420;
inline constexpr int CODE_ALLOCATION_MISMATCH = 437;
inline constexpr int CODE_STALE_NONCE = 438;
inline constexpr int CODE_ADDRESS_FAMILY_NOT_SUPPORTED = 440;
inline constexpr int CODE_WRONG_CREDENTIALS = 441;
inline constexpr int CODE_UNSUPPORTED_TRANSPORT_PROTOCOL = 442;
inline constexpr int CODE_PEER_ADDRESS_FAMILY_MISMATCH = 443;
inline constexpr int CODE_ALLOCATION_QUOTA_REACHED = 486;
inline constexpr int CODE_ROLE_CONFLICT = 487;
inline constexpr int CODE_SERVER_ERROR = 500;
inline constexpr int CODE_INSUFFICIENT_CAPACITY = 508;

// Value limits of RFC 8489 (USERNAME under 509 bytes; REALM, NONCE, SOFTWARE
// and the error reason under 128 characters of up to 6 bytes each).
inline constexpr size_t kMaxUsernameBytes = 508;
inline constexpr size_t kMaxTextBytes = 763;

enum class Class : uint8_t { Request = 0, Indication = 1, SuccessResponse = 2, ErrorResponse = 3 };

enum class Method : uint16_t {
  Binding = 0x001,
  Allocate = 0x003,
  Refresh = 0x004,
  Send = 0x006,
  Data = 0x007,
  CreatePermission = 0x008,
  ChannelBind = 0x009,
};

using TransactionID = std::array<uint8_t, 12>;
// A fresh id from the system's secret random source.
TransactionID NewTransactionID();

// The 14-bit message type of a method and class, and back.
uint16_t MessageType(Method method, Class cls);
Class ClassOf(uint16_t type);
uint16_t MethodOf(uint16_t type);

// A cheap test for demultiplexing: at least a header, the two top bits zero
// and the magic cookie in bytes 4 to 7. Says nothing about validity.
bool IsMessage(std::span<const uint8_t> bytes);

struct ErrorCode {
  int code = 0;
  std::string reason;
};

class Message {
 public:
  // Parses one whole message (a datagram, or one frame of a stream): the
  // header length must match the byte count exactly.
  static Result<Message> Parse(std::span<const uint8_t> bytes);

  uint16_t Type() const { return type_; }
  Class GetClass() const { return ClassOf(type_); }
  uint16_t GetMethod() const { return MethodOf(type_); }
  bool Is(Method m, Class c) const { return type_ == MessageType(m, c); }
  const TransactionID& Transaction() const { return transaction_; }
  std::span<const uint8_t> Bytes() const { return raw_; }

  // The value of the first attribute of this type. Attributes that follow
  // MESSAGE-INTEGRITY are not seen, except MESSAGE-INTEGRITY-SHA256 and
  // FINGERPRINT.
  std::optional<std::span<const uint8_t>> Get(uint16_t type) const;
  bool Has(uint16_t type) const { return Get(type).has_value(); }

  // Typed values; each fails when the attribute is absent or malformed.
  Result<AddrPort> XorAddress(uint16_t type) const;  // XOR-MAPPED/-PEER/-RELAYED-ADDRESS
  Result<AddrPort> MappedAddress() const;
  Result<std::string> Username() const;
  Result<std::string> Realm() const;
  Result<std::string> Nonce() const;
  Result<std::string> Software() const;
  Result<uint32_t> Uint32(uint16_t type) const;  // PRIORITY, LIFETIME
  Result<uint64_t> Uint64(uint16_t type) const;  // ICE-CONTROLLING, ICE-CONTROLLED
  Result<ErrorCode> Error() const;
  Result<uint16_t> ChannelNumber() const;
  Result<std::vector<uint16_t>> UnknownAttributes() const;

  // Comprehension-required attribute types (0x0000-0x7FFF) this codec does
  // not know, in order of appearance; a request carrying any is answered 420.
  // Attributes after MESSAGE-INTEGRITY are ignored (RFC 8489 section 14.5),
  // so they never count.
  std::vector<uint16_t> UnknownComprehensionRequired() const;

  bool HasIntegrity() const { return integrity_ >= 0 || integritySHA256_ >= 0; }
  // Verifies MESSAGE-INTEGRITY (HMAC-SHA1) when present, else
  // MESSAGE-INTEGRITY-SHA256; false when neither is there.
  bool CheckIntegrity(std::span<const uint8_t> key) const;
  bool HasFingerprint() const { return fingerprint_ >= 0; }
  bool CheckFingerprint() const;

 private:
  struct Attr {
    uint16_t type;
    uint16_t length;
    uint32_t offset;  // of the attribute header
  };
  Result<std::string> text(uint16_t type, size_t maxBytes, std::string_view name) const;
  // Whether attribute `index` follows MESSAGE-INTEGRITY (or -SHA256) and is
  // neither MESSAGE-INTEGRITY-SHA256 nor FINGERPRINT.
  bool ignored(size_t index) const;
  bool checkMac(const Attr& a, std::span<const uint8_t> key, bool sha256) const;

  std::vector<uint8_t> raw_;
  uint16_t type_ = 0;
  TransactionID transaction_{};
  std::vector<Attr> attrs_;
  int integrity_ = -1;
  int integritySHA256_ = -1;
  int fingerprint_ = -1;
};

class Builder {
 public:
  Builder(Method method, Class cls, const TransactionID& transaction);

  Builder& Add(uint16_t type, std::span<const uint8_t> value);
  Builder& AddEmpty(uint16_t type) { return Add(type, {}); }
  Builder& AddString(uint16_t type, std::string_view value);
  Builder& AddUint32(uint16_t type, uint32_t value);
  Builder& AddUint64(uint16_t type, uint64_t value);
  Builder& AddXorAddress(uint16_t type, const AddrPort& addr);
  Builder& AddMappedAddress(const AddrPort& addr);
  Builder& AddErrorCode(int code, std::string_view reason);
  Builder& AddUnknownAttributes(std::span<const uint16_t> types);
  Builder& AddChannelNumber(uint16_t channel);
  // REQUESTED-TRANSPORT with the IP protocol number (17 for UDP).
  Builder& AddRequestedTransport(uint8_t protocol);
  // These three come last, in this order.
  Builder& AddIntegrity(std::span<const uint8_t> key);
  Builder& AddIntegritySHA256(std::span<const uint8_t> key);
  Builder& AddFingerprint();

  std::vector<uint8_t> Finish() && { return std::move(buf_); }
  std::span<const uint8_t> Bytes() const { return buf_; }

 private:
  void setLength(size_t attributesEnd);
  std::vector<uint8_t> buf_;
  TransactionID transaction_;
};

// The MESSAGE-INTEGRITY key of short-term credentials: the password's bytes.
std::vector<uint8_t> ShortTermKey(std::string_view password);
// The long-term key MD5(username ":" realm ":" password). Realm and password
// are used as given (the OpaqueString profile leaves ASCII unchanged).
std::vector<uint8_t> LongTermKey(std::string_view username, std::string_view realm, std::string_view password);

// Text of a class or method for logs ("request", "Binding").
std::string_view ClassName(Class c);
std::string MethodName(uint16_t method);

}  // namespace vl::ice::stun
