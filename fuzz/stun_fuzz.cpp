// STUN messages from the network: the parser, every typed getter, the MAC
// and fingerprint checks, and the builder writing back what was read.
#include "fuzz/driver/fuzz.h"
#include "ice/stun/stun.h"
#include "platform/core/hex.h"

using namespace vl::ice::stun;

namespace {

// This is the password of the RFC 5769 short-term samples, so the first three seeds reach a
// matching integrity check. checkRewrite also signs with it.
const std::vector<uint8_t> kShortKey = ShortTermKey("VOkJxbRl1RmTxUk/WvJxBt");
// The seeds built below with integrity use this key, which lets them pass the second
// CheckIntegrity call.
const std::vector<uint8_t> kLongKey = LongTermKey("user", "example.org", "pass");

// A value read from the message, written into a new one, reads the same.
void checkRewrite(const Message& m) {
  const auto method = static_cast<Method>(m.GetMethod());
  // Each address type gets its own builder, so the new message holds that one attribute and a
  // mismatch can't come from a neighbour.
  for (uint16_t type : {XOR_MAPPED_ADDRESS, XOR_PEER_ADDRESS, XOR_RELAYED_ADDRESS}) {
    if (auto a = m.XorAddress(type)) {
      Builder b(method, m.GetClass(), m.Transaction());
      b.AddXorAddress(type, *a);
      auto again = Message::Parse(b.Bytes());
      VL_FUZZ_CHECK(again && again->XorAddress(type) && *again->XorAddress(type) == *a);
    }
  }
  if (auto e = m.Error()) {
    Builder b(method, m.GetClass(), m.Transaction());
    b.AddErrorCode(e->code, e->reason);
    auto again = Message::Parse(b.Bytes());
    // The optional is tested before it is dereferenced; a rewritten message that lost its error
    // fails the check instead of crashing.
    VL_FUZZ_CHECK(again && again->Error() && again->Error()->code == e->code && again->Error()->reason == e->reason);
  }
  // Whatever came in, signing it again with our key verifies.
  Builder b(method, m.GetClass(), m.Transaction());
  if (auto u = m.Username()) b.AddString(USERNAME, *u);
  if (auto d = m.Get(DATA)) b.Add(DATA, *d);
  // The order matters: the fingerprint must be the last attribute, and its CRC also covers the
  // integrity attribute before it.
  b.AddIntegrity(kShortKey).AddFingerprint();
  auto signed_ = Message::Parse(b.Bytes());
  VL_FUZZ_CHECK(signed_ && signed_->CheckIntegrity(kShortKey) && signed_->CheckFingerprint());
  // The new message holds at most username, data, integrity and fingerprint, which the parser has
  // to know, so nothing may be reported as unknown.
  VL_FUZZ_CHECK(signed_->UnknownComprehensionRequired().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const bool looks = IsMessage(in);
  auto m = Message::Parse(in);
  if (!m) return 0;
  // The check runs one way: whatever parses must also look like a message, while input that looks
  // like one may still fail to parse and returns above.
  VL_FUZZ_CHECK(looks);
  // Sizes are compared first because this form of std::equal reads as many bytes from the second
  // range as the first one has.
  VL_FUZZ_CHECK(m->Bytes().size() == size && std::equal(in.begin(), in.end(), m->Bytes().begin()));
  // Class bits are interleaved with the method in the type field, so splitting and joining must
  // give the same value. Type 0x0113 is method 3 with class bits 0x0110, an Allocate error
  // response. The mask keeps the 14 bits that method and class occupy.
  VL_FUZZ_CHECK(MessageType(static_cast<Method>(m->GetMethod()), m->GetClass()) == (m->Type() & 0x3fff));
  (void)m->MappedAddress();
  (void)m->Username();
  (void)m->Realm();
  (void)m->Nonce();
  (void)m->Software();
  (void)m->Uint32(PRIORITY);
  (void)m->Uint32(LIFETIME);
  (void)m->Uint64(ICE_CONTROLLING);
  (void)m->Uint64(ICE_CONTROLLED);
  (void)m->ChannelNumber();
  (void)m->UnknownAttributes();
  (void)m->UnknownComprehensionRequired();
  (void)m->CheckIntegrity(kShortKey);
  (void)m->CheckIntegrity(kLongKey);
  (void)m->CheckFingerprint();
  (void)MethodName(m->GetMethod());
  (void)ClassName(m->GetClass());
  checkRewrite(*m);
  return 0;
}

std::vector<std::vector<uint8_t>> vl::fuzz::Seeds() {
  // RFC 5769 sections 2.1 to 2.4.
  std::vector<std::vector<uint8_t>> out;
  // Adjacent literals join into one string, so only a comma ends a message; a comma lost or added
  // would merge or split samples.
  for (const char* hex : {
           "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74002400046e0001ff80290008"
           "932ff9b151263b36000600096576746a3a68367659202020000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004"
           "e57a3bcf",
           "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000080001a147e112a64300080014"
           "2b91f599fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96",
           "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000140002a1470113a9faa5d3f179"
           "bc25f4b5bed2b9d900080014a382954e4be67bf11784c97c8292c275bfe3ed4180280004c8fb0b4c",
           "000100602112a44278ad3433c6ad72c029da412e00060012e3839ee38388e383aae38383e382afe382b900000015001c662f2f34"
           "39396b39353464364f4c33346f4c394653547679363473410014000b6578616d706c652e6f72670000080014f67024656dd64a3e"
           "02b8e0712e85c9a28ca89666",
       }) {
    out.push_back(*vl::HexDecode(hex));
  }
  // A fixed transaction ID keeps the built seeds the same from run to run.
  const TransactionID tid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto peer = *vl::AddrPort::Parse("192.0.2.15:49152");
  const auto peer6 = *vl::AddrPort::Parse("[2001:db8::7]:3478");
  {
    Builder b(Method::Allocate, Class::SuccessResponse, tid);
    // One address is IPv6 and the other IPv4. The XOR mask for IPv6 also takes in the transaction
    // ID, so the two follow different decoding paths.
    b.AddXorAddress(XOR_RELAYED_ADDRESS, peer6).AddXorAddress(XOR_MAPPED_ADDRESS, peer).AddUint32(LIFETIME, 600);
    b.AddIntegrity(kLongKey).AddFingerprint();
    out.push_back(std::move(b).Finish());
  }
  {
    Builder b(Method::Allocate, Class::ErrorResponse, tid);
    b.AddErrorCode(401, "Unauthorized").AddString(REALM, "example.org").AddString(NONCE, "n1");
    // These are values inside one UNKNOWN-ATTRIBUTES list, not attributes of the message, so they
    // feed UnknownAttributes() and not the comprehension check.
    const uint16_t unknown[] = {0x7777, 0x0030};
    b.AddUnknownAttributes(unknown).AddString(SOFTWARE, "fuzz");
    out.push_back(std::move(b).Finish());
  }
  {
    // Five bytes is not a multiple of four, so the attribute needs three bytes of padding that its
    // length field leaves out.
    const uint8_t payload[] = {1, 2, 3, 4, 5};
    Builder b(Method::Data, Class::Indication, tid);
    b.AddXorAddress(XOR_PEER_ADDRESS, peer).Add(DATA, payload);
    out.push_back(std::move(b).Finish());
  }
  {
    Builder b(Method::ChannelBind, Class::Request, tid);
    // Channel 0x4001 lies in the range TURN gives to channels, and 17 is the IP protocol number of
    // UDP.
    b.AddChannelNumber(0x4001).AddXorAddress(XOR_PEER_ADDRESS, peer).AddRequestedTransport(17);
    b.AddString(USERNAME, "user").AddUint64(ICE_CONTROLLING, 42).AddEmpty(USE_CANDIDATE);
    // Here the integrity attribute is the SHA-256 one, unlike the Allocate success seed above,
    // which uses AddIntegrity with the same key.
    b.AddIntegritySHA256(kLongKey).AddFingerprint();
    out.push_back(std::move(b).Finish());
  }
  return out;
}
