/*
 * Reads and writes STUN messages, including the attributes TURN and ICE add to them.
 * Message::Parse checks the framing once, keeps a copy of the bytes and records where each
 * attribute lies; the typed getters then look attributes up through Get and check their sizes when
 * asked. Parsing does not verify the MAC or the CRC: CheckIntegrity and CheckFingerprint do that
 * as separate calls. Builder appends attributes to one buffer and keeps the header length current,
 * so the order of calls is the order on the wire: ordinary attributes first, then integrity, then
 * the fingerprint.
 */
#include "ice/stun/stun.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <algorithm>

#include "platform/core/byteorder.h"
#include "platform/core/rand.h"

namespace vl::ice::stun {
namespace {

// Rounds up to a multiple of four: 5 gives 8, while 0 and 4 stay as they are. Working in size_t
// lets an attribute length of 65535 become 65536 without wrapping.
size_t padded(size_t n) {
  return (n + 3) & ~size_t{3};
}

uint32_t crc32Of(std::span<const uint8_t> b) {
  return static_cast<uint32_t>(::crc32(0L, b.data(), static_cast<uInt>(b.size())));
}

// The buffer starts at the largest digest size and is cut to what was written: 20 bytes for SHA-1,
// 32 for SHA-256.
std::vector<uint8_t> hmac(bool sha256, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer.
  static const uint8_t kNoKey = 0;
  HMAC(sha256 ? EVP_sha256() : EVP_sha1(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
       data.data(), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

// The types UnknownComprehensionRequired does not report. Types from 0x8000 up need no entry, as
// that method passes over them anyway; a newly supported type below 0x8000 has to be added here.
bool known(uint16_t t) {
  switch (t) {
    case MAPPED_ADDRESS:
    case USERNAME:
    case MESSAGE_INTEGRITY:
    case ERROR_CODE:
    case UNKNOWN_ATTRIBUTES:
    case CHANNEL_NUMBER:
    case LIFETIME:
    case XOR_PEER_ADDRESS:
    case DATA:
    case REALM:
    case NONCE:
    case XOR_RELAYED_ADDRESS:
    case REQUESTED_ADDRESS_FAMILY:
    case EVEN_PORT:
    case REQUESTED_TRANSPORT:
    case DONT_FRAGMENT:
    case MESSAGE_INTEGRITY_SHA256:
    case PASSWORD_ALGORITHM:
    case USERHASH:
    case XOR_MAPPED_ADDRESS:
    case RESERVATION_TOKEN:
    case PRIORITY:
    case USE_CANDIDATE:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The ID is also part of the XOR key for IPv6 addresses, so a response has to be decoded and built
// with the same twelve bytes as its request.
TransactionID NewTransactionID() {
  TransactionID id;
  CryptoRand::Fill(std::span<uint8_t>(id));
  return id;
}

// The two class bits sit inside the method bits, at bits 4 and 8, so the method is split in three
// and its upper parts move up by one and two. Method 0x001 with class 2 gives 0x0101. The top two
// bits stay zero, which IsMessage relies on.
uint16_t MessageType(Method method, Class cls) {
  const auto m = static_cast<uint16_t>(method);
  const auto c = static_cast<uint16_t>(cls);
  return static_cast<uint16_t>((m & 0x000F) | (m & 0x0070) << 1 | (m & 0x0F80) << 2 | (c & 1) << 4 | (c & 2) << 7);
}

// Undoes the class half of MessageType: 0x0113 has bits 4 and 8 set, giving class 3.
Class ClassOf(uint16_t type) {
  return static_cast<Class>((type >> 4 & 1) | (type >> 7 & 2));
}

// Closes the gaps the class bits leave: 0x0113 gives method 0x003.
uint16_t MethodOf(uint16_t type) {
  return static_cast<uint16_t>((type & 0x000F) | (type >> 1 & 0x0070) | (type >> 2 & 0x0F80));
}

// A cheap test for sorting packets that share a socket. It looks at the header alone, so Parse may
// still refuse a message that passes. The size comes first because the other tests read up to byte
// 7.
bool IsMessage(std::span<const uint8_t> b) {
  return b.size() >= HEADER_SIZE && (b[0] & 0xC0) == 0 && LoadBE32(b.data() + 4) == MAGIC_COOKIE;
}

// Expects exactly one message, with no bytes after it. The result owns its bytes, so the input may
// be reused once this returns.
Result<Message> Message::Parse(std::span<const uint8_t> b) {
  if (b.size() < HEADER_SIZE) return Fail(fmt::format("STUN message too short: {} bytes", b.size()));
  if ((b[0] & 0xC0) != 0) return Fail("not a STUN message: top bits set");
  if (LoadBE32(b.data() + 4) != MAGIC_COOKIE) return Fail("not a STUN message: no magic cookie");
  const size_t length = LoadBE16(b.data() + 2);
  if (length % 4 != 0) return Fail(fmt::format("STUN length {} is not a multiple of 4", length));
  if (HEADER_SIZE + length != b.size()) {
    return Fail(fmt::format("STUN length {} does not match {} bytes of body", length, b.size() - HEADER_SIZE));
  }
  Message m;
  m.raw_.assign(b.begin(), b.end());
  m.type_ = LoadBE16(b.data());
  std::copy_n(b.data() + 8, 12, m.transaction_.begin());
  size_t off = HEADER_SIZE;
  // Each round starts with off at an attribute header and no further than the end, which keeps the
  // unsigned subtractions below from wrapping.
  while (off < b.size()) {
    if (m.fingerprint_ >= 0) return Fail("STUN attribute after FINGERPRINT");
    if (b.size() - off < 4) return Fail("truncated STUN attribute header");
    const uint16_t type = LoadBE16(b.data() + off);
    const uint16_t len = LoadBE16(b.data() + off + 2);
    // The padding has to fit as well, or off could step past the end.
    if (padded(len) > b.size() - off - 4) {
      return Fail(fmt::format("STUN attribute 0x{:04x} of {} bytes overruns the message", type, len));
    }
    // The index this attribute gets when it is appended after the switch.
    const int index = static_cast<int>(m.attrs_.size());
    switch (type) {
      case MESSAGE_INTEGRITY:
        if (len != 20) return Fail(fmt::format("MESSAGE-INTEGRITY of {} bytes", len));
        // The first one counts, and not if a SHA-256 MAC came before it. So when both indexes are
        // set, integrity_ is the earlier, which ignored() depends on.
        if (m.integrity_ < 0 && m.integritySHA256_ < 0) m.integrity_ = index;
        break;
      case MESSAGE_INTEGRITY_SHA256:
        // The SHA-256 MAC may be cut short, in steps of four bytes down to 16; checkMac compares
        // as many bytes as were sent.
        if (len < 16 || len > 32 || len % 4 != 0) return Fail(fmt::format("MESSAGE-INTEGRITY-SHA256 of {} bytes", len));
        if (m.integritySHA256_ < 0) m.integritySHA256_ = index;
        break;
      case FINGERPRINT:
        if (len != 4) return Fail(fmt::format("FINGERPRINT of {} bytes", len));
        m.fingerprint_ = index;
        break;
      default:
        break;
    }
    // The offset is that of the attribute's header, so its value starts four bytes later. The
    // length is kept without padding.
    m.attrs_.push_back(Attr{type, len, static_cast<uint32_t>(off)});
    off += 4 + padded(len);
  }
  return m;
}

// Attributes behind the first MAC are not covered by it, so they are treated as absent, apart from
// a SHA-256 MAC and the fingerprint. With USERNAME, MESSAGE-INTEGRITY, PRIORITY and FINGERPRINT,
// firstMac is 1 and PRIORITY at index 2 is ignored. This holds whether or not the MAC has been
// checked.
bool Message::ignored(size_t index) const {
  const int firstMac = integrity_ >= 0 ? integrity_ : integritySHA256_;
  const uint16_t type = attrs_[index].type;
  return firstMac >= 0 && static_cast<int>(index) > firstMac && type != MESSAGE_INTEGRITY_SHA256 && type != FINGERPRINT;
}

// The first attribute of the type that is not ignored wins over later duplicates. The span points
// into raw_, so it must not outlive the message; an empty value gives an empty span, not nullopt.
std::optional<std::span<const uint8_t>> Message::Get(uint16_t type) const {
  for (size_t i = 0; i < attrs_.size(); ++i) {
    const Attr& a = attrs_[i];
    if (a.type == type && !ignored(i)) return std::span<const uint8_t>(raw_).subspan(a.offset + 4, a.length);
  }
  return std::nullopt;
}

namespace {
// Turns a missing attribute into an error that names it; the span is the same view into the
// message that Get returns.
Result<std::span<const uint8_t>> need(const Message& m, uint16_t type, std::string_view name) {
  auto v = m.Get(type);
  if (!v) return Fail(fmt::format("no {} attribute", name));
  return *v;
}
std::string_view addrName(uint16_t type) {
  switch (type) {
    case XOR_MAPPED_ADDRESS:
      return "XOR-MAPPED-ADDRESS";
    case XOR_PEER_ADDRESS:
      return "XOR-PEER-ADDRESS";
    case XOR_RELAYED_ADDRESS:
      return "XOR-RELAYED-ADDRESS";
    case MAPPED_ADDRESS:
      return "MAPPED-ADDRESS";
    case ALTERNATE_SERVER:
      return "ALTERNATE-SERVER";
    default:
      return "address";
  }
}

// With xorWith set, the port is XORed with the upper half of the cookie and the address with the
// cookie followed by the transaction ID; IPv4 uses just the first four key bytes. With the
// standard cookie 0x2112A442, port 3478 (0x0D96) travels as 0x2C84. A null xorWith reads the plain
// form.
Result<AddrPort> decodeAddress(std::span<const uint8_t> v, std::string_view name, const TransactionID* xorWith) {
  if (v.size() < 4) return Fail(fmt::format("{} of {} bytes", name, v.size()));
  const uint8_t family = v[1];
  uint16_t port = LoadBE16(v.data() + 2);
  if (xorWith != nullptr) port ^= static_cast<uint16_t>(MAGIC_COOKIE >> 16);
  std::array<uint8_t, 16> key{};
  StoreBE32(key.data(), MAGIC_COOKIE);
  if (xorWith != nullptr) std::copy(xorWith->begin(), xorWith->end(), key.begin() + 4);
  if (family == 0x01) {
    // Four bytes of reserved byte, family and port plus four of address; the IPv6 form below comes
    // to 20 the same way.
    if (v.size() != 8) return Fail(fmt::format("{} (IPv4) of {} bytes", name, v.size()));
    std::array<uint8_t, 4> a;
    for (size_t i = 0; i < 4; ++i) a[i] = v[4 + i] ^ (xorWith != nullptr ? key[i] : 0);
    return AddrPort(IPAddr::V4(a), port);
  }
  if (family == 0x02) {
    if (v.size() != 20) return Fail(fmt::format("{} (IPv6) of {} bytes", name, v.size()));
    std::array<uint8_t, 16> a;
    for (size_t i = 0; i < 16; ++i) a[i] = v[4 + i] ^ (xorWith != nullptr ? key[i] : 0);
    return AddrPort(IPAddr::V6(a), port);
  }
  return Fail(fmt::format("{} has unknown address family {}", name, family));
}
}  // namespace

// Meant for attribute types in the XOR form; a plain MAPPED-ADDRESS would come out scrambled and
// goes through MappedAddress instead.
Result<AddrPort> Message::XorAddress(uint16_t type) const {
  auto v = need(*this, type, addrName(type));
  if (!v) return Fail(v.error());
  return decodeAddress(*v, addrName(type), &transaction_);
}

Result<AddrPort> Message::MappedAddress() const {
  auto v = need(*this, MAPPED_ADDRESS, "MAPPED-ADDRESS");
  if (!v) return Fail(v.error());
  return decodeAddress(*v, "MAPPED-ADDRESS", nullptr);
}

// The limit counts bytes, not characters, and a value of exactly maxBytes passes. The text is
// copied, so it may outlive the message.
Result<std::string> Message::text(uint16_t type, size_t maxBytes, std::string_view name) const {
  auto v = need(*this, type, name);
  if (!v) return Fail(v.error());
  if (v->size() > maxBytes) return Fail(fmt::format("{} of {} bytes is too long", name, v->size()));
  return std::string(v->begin(), v->end());
}

Result<std::string> Message::Username() const {
  return text(USERNAME, kMaxUsernameBytes, "USERNAME");
}
Result<std::string> Message::Realm() const {
  return text(REALM, kMaxTextBytes, "REALM");
}
Result<std::string> Message::Nonce() const {
  return text(NONCE, kMaxTextBytes, "NONCE");
}
Result<std::string> Message::Software() const {
  return text(SOFTWARE, kMaxTextBytes, "SOFTWARE");
}

Result<uint32_t> Message::Uint32(uint16_t type) const {
  auto v = need(*this, type, fmt::format("0x{:04x}", type));
  if (!v) return Fail(v.error());
  if (v->size() != 4) return Fail(fmt::format("attribute 0x{:04x} of {} bytes, want 4", type, v->size()));
  return LoadBE32(v->data());
}

Result<uint64_t> Message::Uint64(uint16_t type) const {
  auto v = need(*this, type, fmt::format("0x{:04x}", type));
  if (!v) return Fail(v.error());
  if (v->size() != 8) return Fail(fmt::format("attribute 0x{:04x} of {} bytes, want 8", type, v->size()));
  // The upper half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return static_cast<uint64_t>(LoadBE32(v->data())) << 32 | LoadBE32(v->data() + 4);
}

Result<ErrorCode> Message::Error() const {
  auto v = need(*this, ERROR_CODE, "ERROR-CODE");
  if (!v) return Fail(v.error());
  if (v->size() < 4) return Fail(fmt::format("ERROR-CODE of {} bytes", v->size()));
  if (v->size() - 4 > kMaxTextBytes) return Fail("ERROR-CODE reason is too long");
  // The hundreds are in the low three bits of byte 2 and the rest in byte 3, so 4 and 1 make 401.
  // Codes from 300 to 699 are accepted, and the reason may be empty.
  const int cls = (*v)[2] & 0x07;
  const int number = (*v)[3];
  if (cls < 3 || cls > 6 || number > 99) return Fail(fmt::format("ERROR-CODE {}{:02d} is out of range", cls, number));
  return ErrorCode{cls * 100 + number, std::string(v->begin() + 4, v->end())};
}

Result<uint16_t> Message::ChannelNumber() const {
  auto v = need(*this, CHANNEL_NUMBER, "CHANNEL-NUMBER");
  if (!v) return Fail(v.error());
  if (v->size() != 4) return Fail(fmt::format("CHANNEL-NUMBER of {} bytes", v->size()));
  // The number is in the first two bytes; the other two are reserved and are not looked at.
  return LoadBE16(v->data());
}

Result<std::vector<uint16_t>> Message::UnknownAttributes() const {
  auto v = need(*this, UNKNOWN_ATTRIBUTES, "UNKNOWN-ATTRIBUTES");
  if (!v) return Fail(v.error());
  if (v->size() % 2 != 0) return Fail(fmt::format("UNKNOWN-ATTRIBUTES of {} bytes", v->size()));
  std::vector<uint16_t> out;
  for (size_t i = 0; i < v->size(); i += 2) out.push_back(LoadBE16(v->data() + i));
  return out;
}

// Lists each type below 0x8000 that this code doesn't know, once and in order of first appearance,
// in the form Builder::AddUnknownAttributes takes.
std::vector<uint16_t> Message::UnknownComprehensionRequired() const {
  std::vector<uint16_t> out;
  for (size_t i = 0; i < attrs_.size(); ++i) {
    const Attr& a = attrs_[i];
    if (ignored(i)) continue;  // not understood, so not refused either
    if (a.type < 0x8000 && !known(a.type) && std::find(out.begin(), out.end(), a.type) == out.end()) {
      out.push_back(a.type);
    }
  }
  return out;
}

bool Message::checkMac(const Attr& a, std::span<const uint8_t> key, bool sha256) const {
  // The MAC covers the message up to the attribute, with the header length
  // counting up to the end of the attribute itself.
  std::vector<uint8_t> covered(raw_.begin(), raw_.begin() + a.offset);
  // For a 20-byte MAC at offset 60 the length becomes 60 + 4 + 20 - 20 = 64, so a fingerprint
  // added after the MAC does not disturb the check. The change is made in the copy; raw_ stays as
  // received.
  StoreBE16(covered.data() + 2, static_cast<uint16_t>(a.offset + 4 + a.length - HEADER_SIZE));
  std::vector<uint8_t> want = hmac(sha256, key, covered);
  if (sha256) want.resize(a.length);
  if (want.size() != a.length) return false;
  // Compares in constant time, so the duration does not tell how many leading bytes matched.
  return CRYPTO_memcmp(want.data(), raw_.data() + a.offset + 4, a.length) == 0;
}

// The key comes from ShortTermKey or LongTermKey, depending on the credentials in use. When both
// MACs are present, MESSAGE-INTEGRITY decides; a message with neither gives false.
bool Message::CheckIntegrity(std::span<const uint8_t> key) const {
  if (integrity_ >= 0) return checkMac(attrs_[integrity_], key, false);
  if (integritySHA256_ >= 0) return checkMac(attrs_[integritySHA256_], key, true);
  return false;
}

bool Message::CheckFingerprint() const {
  if (fingerprint_ < 0) return false;
  const Attr& a = attrs_[fingerprint_];
  // The header length can stay as received here: Parse allows nothing after the fingerprint, so
  // the length already ends with it.
  const uint32_t want = crc32Of(std::span<const uint8_t>(raw_).first(a.offset)) ^ FINGERPRINT_XOR;
  return LoadBE32(raw_.data() + a.offset + 4) == want;
}

// The length field starts at zero, which is right for a message without attributes. The
// transaction ID is kept for AddXorAddress.
Builder::Builder(Method method, Class cls, const TransactionID& transaction)
    : buf_(HEADER_SIZE), transaction_(transaction) {
  StoreBE16(buf_.data(), MessageType(method, cls));
  StoreBE32(buf_.data() + 4, MAGIC_COOKIE);
  std::copy(transaction.begin(), transaction.end(), buf_.begin() + 8);
}

// The end may lie beyond the current buffer: the integrity and fingerprint methods announce their
// attribute before it is appended.
void Builder::setLength(size_t attributesEnd) {
  StoreBE16(buf_.data() + 2, static_cast<uint16_t>(attributesEnd - HEADER_SIZE));
}

// The attribute's own length leaves the padding out, while the header length counts it: a 5-byte
// value adds 4 + 8 = 12 bytes. The value must not point into buf_, because the resize can move the
// buffer.
Builder& Builder::Add(uint16_t type, std::span<const uint8_t> value) {
  const size_t off = buf_.size();
  buf_.resize(off + 4 + padded(value.size()), 0);
  StoreBE16(buf_.data() + off, type);
  StoreBE16(buf_.data() + off + 2, static_cast<uint16_t>(value.size()));
  std::copy(value.begin(), value.end(), buf_.begin() + static_cast<ptrdiff_t>(off) + 4);
  setLength(buf_.size());
  return *this;
}

Builder& Builder::AddString(uint16_t type, std::string_view value) {
  return Add(type, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
}

Builder& Builder::AddUint32(uint16_t type, uint32_t value) {
  uint8_t v[4];
  StoreBE32(v, value);
  return Add(type, v);
}

Builder& Builder::AddUint64(uint16_t type, uint64_t value) {
  uint8_t v[8];
  StoreBE32(v, static_cast<uint32_t>(value >> 32));
  StoreBE32(v + 4, static_cast<uint32_t>(value));
  return Add(type, v);
}

namespace {
std::vector<uint8_t> encodeAddress(const AddrPort& addr, const TransactionID* xorWith) {
  const IPAddr ip = addr.Addr().Unmap();
  std::array<uint8_t, 16> key{};
  StoreBE32(key.data(), MAGIC_COOKIE);
  if (xorWith != nullptr) std::copy(xorWith->begin(), xorWith->end(), key.begin() + 4);
  std::vector<uint8_t> v(4 + ip.size());
  v[1] = ip.Is4() ? 0x01 : 0x02;
  StoreBE16(v.data() + 2, addr.Port() ^ (xorWith != nullptr ? static_cast<uint16_t>(MAGIC_COOKIE >> 16) : 0));
  for (size_t i = 0; i < ip.size(); ++i) v[4 + i] = ip.data()[i] ^ (xorWith != nullptr ? key[i] : 0);
  return v;
}
}  // namespace

Builder& Builder::AddXorAddress(uint16_t type, const AddrPort& addr) {
  return Add(type, encodeAddress(addr, &transaction_));
}

Builder& Builder::AddMappedAddress(const AddrPort& addr) {
  return Add(MAPPED_ADDRESS, encodeAddress(addr, nullptr));
}

// The code is split the way Message::Error reads it: 438 becomes 4 and 38.
Builder& Builder::AddErrorCode(int code, std::string_view reason) {
  std::vector<uint8_t> v(4 + reason.size());
  v[2] = static_cast<uint8_t>(code / 100);
  v[3] = static_cast<uint8_t>(code % 100);
  std::copy(reason.begin(), reason.end(), v.begin() + 4);
  return Add(ERROR_CODE, v);
}

// Three types make a 6-byte value; Add supplies the two bytes of padding.
Builder& Builder::AddUnknownAttributes(std::span<const uint16_t> types) {
  std::vector<uint8_t> v(types.size() * 2);
  for (size_t i = 0; i < types.size(); ++i) StoreBE16(v.data() + 2 * i, types[i]);
  return Add(UNKNOWN_ATTRIBUTES, v);
}

Builder& Builder::AddChannelNumber(uint16_t channel) {
  uint8_t v[4] = {};
  StoreBE16(v, channel);
  return Add(CHANNEL_NUMBER, v);
}

// The IP protocol number (17 for UDP) goes in the first byte, and the other three are reserved as
// zero.
Builder& Builder::AddRequestedTransport(uint8_t protocol) {
  const uint8_t v[4] = {protocol, 0, 0, 0};
  return Add(REQUESTED_TRANSPORT, v);
}

// Call it after the attributes it is to protect, since the receiver ignores most of what follows.
// The header length must already include the MAC attribute, 4 + 20 = 24 bytes, when the HMAC is
// taken, because checkMac computes it over that length.
Builder& Builder::AddIntegrity(std::span<const uint8_t> key) {
  const size_t off = buf_.size();
  setLength(off + 24);
  std::vector<uint8_t> mac = hmac(false, key, buf_);
  return Add(MESSAGE_INTEGRITY, mac);
}

Builder& Builder::AddIntegritySHA256(std::span<const uint8_t> key) {
  const size_t off = buf_.size();
  // A header of 4 bytes and the full 32-byte digest.
  setLength(off + 36);
  std::vector<uint8_t> mac = hmac(true, key, buf_);
  return Add(MESSAGE_INTEGRITY_SHA256, mac);
}

// Must be the last call, as Parse refuses any attribute after the fingerprint. The length is
// raised by 4 + 4 = 8 bytes before the CRC is taken, so that the CRC covers the final header.
Builder& Builder::AddFingerprint() {
  setLength(buf_.size() + 8);
  return AddUint32(FINGERPRINT, crc32Of(buf_) ^ FINGERPRINT_XOR);
}

std::vector<uint8_t> ShortTermKey(std::string_view password) {
  return {password.begin(), password.end()};
}

// The standard's long-term key is the 16-byte MD5 of "username:realm:password". It depends on the
// realm, so a different realm needs a new key.
std::vector<uint8_t> LongTermKey(std::string_view username, std::string_view realm, std::string_view password) {
  const std::string in = fmt::format("{}:{}:{}", username, realm, password);
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_md5(), nullptr);
  out.resize(len);
  return out;
}

std::string_view ClassName(Class c) {
  switch (c) {
    case Class::Request:
      return "request";
    case Class::Indication:
      return "indication";
    case Class::SuccessResponse:
      return "success response";
    case Class::ErrorResponse:
      return "error response";
  }
  return "unknown";
}

// Takes the raw number because MethodOf can return values that have no enumerator; those print as
// hex, so 10 gives "0x00a".
std::string MethodName(uint16_t method) {
  switch (static_cast<Method>(method)) {
    case Method::Binding:
      return "Binding";
    case Method::Allocate:
      return "Allocate";
    case Method::Refresh:
      return "Refresh";
    case Method::Send:
      return "Send";
    case Method::Data:
      return "Data";
    case Method::CreatePermission:
      return "CreatePermission";
    case Method::ChannelBind:
      return "ChannelBind";
  }
  return fmt::format("0x{:03x}", method);
}

}  // namespace vl::ice::stun
