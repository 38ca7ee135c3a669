/*
 * Checks the STUN codec from both sides: published wire bytes go through Message::Parse and the
 * typed getters, and Builder output is compared with literal bytes or parsed back. The tests keep
 * the codec's two stages apart: structural damage must fail in Parse, while a bad value inside a
 * sound attribute must pass Parse and fail only in its getter. Hex feeds the vectors to the tests,
 * and each test builds its own messages, so the tests share only constants and can run in any
 * order.
 */
#include "ice/stun/stun.h"

#include <gtest/gtest.h>

#include <random>

namespace vl::ice::stun {
namespace {

// Decodes two digits per byte. The bound i + 1 < h.size() drops an unpaired last digit and makes
// empty input give an empty vector; a pair that does not start with a hex digit makes std::stoi
// throw, which fails the test.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// RFC 5769 sections 2.1 to 2.4.
const char* kRequest =
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74002400046e0001ff80290008932ff9"
    "b151263b36000600096576746a3a68367659202020000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf";
// Padding here is 0x20, not zero: the 11-byte SOFTWARE value carries one such byte, and USERNAME
// in the request carries three. The MAC covers padding, so it matches only if those bytes are
// hashed as received.
const char* kResponseV4 =
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000080001a147e112a643000800142b91f5"
    "99fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96";
const char* kResponseV6 =
    "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000140002a1470113a9faa5d3f179bc25f4"
    "b5bed2b9d900080014a382954e4be67bf11784c97c8292c275bfe3ed4180280004c8fb0b4c";
const char* kLongTerm =
    "000100602112a44278ad3433c6ad72c029da412e00060012e3839ee38388e383aae38383e382afe382b900000015001c662f2f3439396b"
    "39353464364f4c33346f4c394653547679363473410014000b6578616d706c652e6f72670000080014f67024656dd64a3e02b8e0712e85"
    "c9a28ca89666";
const char* kPassword = "VOgYmcXo6WrTqBz/QlBxDz";

TEST(StunVectors, ShortTermRequest) {
  auto m = Message::Parse(Hex(kRequest));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE(m->Is(Method::Binding, Class::Request));
  EXPECT_EQ(*m->Username(), "evtj:h6vY");
  EXPECT_EQ(*m->Software(), "STUN test client");
  EXPECT_EQ(*m->Uint32(PRIORITY), 0x6e0001ffu);
  EXPECT_EQ(*m->Uint64(ICE_CONTROLLED), 0x932ff9b151263b36u);
  EXPECT_TRUE(m->CheckIntegrity(ShortTermKey(kPassword)));
  // Only the case of the last letter differs from kPassword, so the key must be taken byte for
  // byte.
  EXPECT_FALSE(m->CheckIntegrity(ShortTermKey("VOkJxbRl1RmTxUk/WvJxBT")));
  EXPECT_TRUE(m->CheckFingerprint());
  EXPECT_TRUE(m->UnknownComprehensionRequired().empty());
}

TEST(StunVectors, Responses) {
  struct Case {
    const char* hex;
    const char* mapped;
  };
  for (Case c :
       {Case{kResponseV4, "192.0.2.1:32853"}, Case{kResponseV6, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}}) {
    auto m = Message::Parse(Hex(c.hex));
    // ASSERT returns from the whole test, so a failure on the IPv4 vector also skips the IPv6 one;
    // without it the dereferences below would act on a failed result.
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_TRUE(m->Is(Method::Binding, Class::SuccessResponse));
    EXPECT_EQ(*m->Software(), "test vector");
    auto a = m->XorAddress(XOR_MAPPED_ADDRESS);
    ASSERT_TRUE(a) << a.error().Message();
    // Port 0xa147 XOR 0x2112, the top half of the cookie, is 0x8055 = 32853. The IPv4 address
    // e112a643 XOR 2112a442 is c0000201, or 192.0.2.1. For IPv6 only the first four bytes use the
    // cookie; the other twelve use the transaction id, so this case also proves that the id
    // reaches the decoder.
    EXPECT_EQ(a->String(), c.mapped);
    EXPECT_TRUE(m->CheckIntegrity(ShortTermKey(kPassword)));
    EXPECT_TRUE(m->CheckFingerprint());
  }
}

TEST(StunVectors, LongTermRequestParsesAndRebuildsByteForByte) {
  const std::string user = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
  const std::vector<uint8_t> key = LongTermKey(user, "example.org", "TheMatrIX");
  EXPECT_EQ(key, Hex("e8ca7ad59d5eb0518e312911d2dab2a9"));

  auto m = Message::Parse(Hex(kLongTerm));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*m->Username(), user);
  EXPECT_EQ(*m->Nonce(), "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_EQ(*m->Realm(), "example.org");
  EXPECT_TRUE(m->CheckIntegrity(key));
  EXPECT_FALSE(m->HasFingerprint());

  // This vector pads with zeros, so our builder must reproduce it exactly.
  Builder b(Method::Binding, Class::Request, m->Transaction());
  // The order must stay USERNAME, NONCE, REALM, as in the vector: another order would change both
  // the bytes and the HMAC over them.
  b.AddString(USERNAME, user).AddString(NONCE, "f//499k954d6OL34oL9FSTvy64sA").AddString(REALM, "example.org");
  b.AddIntegrity(key);
  EXPECT_EQ(std::move(b).Finish(), Hex(kLongTerm));
}

TEST(StunBuilder, AttributeEncodings) {
  // The transaction id does not matter for these except XOR-PEER-ADDRESS of IPv4.
  const TransactionID tid{};
  struct Case {
    const char* name;
    std::function<void(Builder&)> add;
    const char* hex;
  };
  // Worked values: port 49152 is 0xc000, XOR 0x2112 gives e112, and c000020f XOR 2112a442 gives
  // e112a64d. Error 401 splits into class 4 and number 1, and its length 0x10 is 4 bytes plus the
  // 12 of the reason. Protocol 17 is 0x11 followed by three zero bytes, and a channel number is
  // followed by two.
  const Case cases[] = {
      {"xor-peer", [](Builder& b) { b.AddXorAddress(XOR_PEER_ADDRESS, *AddrPort::Parse("192.0.2.15:49152")); },
       "00120008"
       "0001e112e112a64d"},
      {"error-code", [](Builder& b) { b.AddErrorCode(401, "Unauthorized"); },
       "00090010"
       "00000401556e617574686f72697a6564"},
      {"requested-transport", [](Builder& b) { b.AddRequestedTransport(17); },
       "00190004"
       "11000000"},
      {"lifetime", [](Builder& b) { b.AddUint32(LIFETIME, 600); },
       "000d0004"
       "00000258"},
      {"channel-number", [](Builder& b) { b.AddChannelNumber(0x4000); },
       "000c0004"
       "40000000"},
  };
  for (const Case& c : cases) {
    Builder b(Method::Allocate, Class::Request, tid);
    c.add(b);
    std::vector<uint8_t> bytes = std::move(b).Finish();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + HEADER_SIZE, bytes.end()), Hex(c.hex)) << c.name;
    auto m = Message::Parse(bytes);
    ASSERT_TRUE(m) << c.name;
  }
}

TEST(StunBuilder, RoundTripWithIntegrityAndFingerprint) {
  const TransactionID tid = NewTransactionID();
  const auto key = ShortTermKey("pass");
  Builder b(Method::Binding, Class::SuccessResponse, tid);
  b.AddXorAddress(XOR_MAPPED_ADDRESS, *AddrPort::Parse("[2001:db8::7]:4000"));
  // A one-byte value needs three bytes of padding, so the attributes after it are found only if
  // both sides round up alike.
  b.AddString(SOFTWARE, "x");
  b.AddIntegrity(key).AddIntegritySHA256(key).AddFingerprint();
  auto m = Message::Parse(std::move(b).Finish());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Transaction(), tid);
  EXPECT_EQ(m->XorAddress(XOR_MAPPED_ADDRESS)->String(), "[2001:db8::7]:4000");
  EXPECT_TRUE(m->CheckIntegrity(key));
  EXPECT_TRUE(m->CheckFingerprint());
  // The attribute must stay visible although it follows MESSAGE-INTEGRITY, which hides ordinary
  // attributes.
  EXPECT_TRUE(m->Has(MESSAGE_INTEGRITY_SHA256));
}

// The two class bits sit at bits 4 and 8, between the method bits. Allocate (3) with ErrorResponse
// (binary 11) gives 0x003 + 0x010 + 0x100 = 0x0113; SuccessResponse (binary 10) sets bit 8 alone,
// so ChannelBind gives 0x0109.
TEST(StunMessage, TypeEncoding) {
  struct Case {
    Method m;
    Class c;
    uint16_t type;
  };
  for (Case c :
       {Case{Method::Binding, Class::Request, 0x0001}, Case{Method::Binding, Class::Indication, 0x0011},
        Case{Method::Binding, Class::SuccessResponse, 0x0101}, Case{Method::Binding, Class::ErrorResponse, 0x0111},
        Case{Method::Allocate, Class::ErrorResponse, 0x0113}, Case{Method::Send, Class::Indication, 0x0016},
        Case{Method::Data, Class::Indication, 0x0017}, Case{Method::ChannelBind, Class::SuccessResponse, 0x0109},
        Case{Method::CreatePermission, Class::Request, 0x0008}}) {
    EXPECT_EQ(MessageType(c.m, c.c), c.type);
    EXPECT_EQ(ClassOf(c.type), c.c);
    EXPECT_EQ(MethodOf(c.type), static_cast<uint16_t>(c.m));
  }
}

TEST(StunMessage, RejectsMalformed) {
  const std::vector<uint8_t> good = Hex(kRequest);
  // Every truncation fails cleanly (the header length no longer matches).
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(Message::Parse(std::span(good).first(n))) << n;
  }
  // Works on a fresh copy, so each case differs from the valid request in one byte.
  auto mutate = [&](size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> afterFingerprint = good;
  afterFingerprint.insert(afterFingerprint.end(), {0x80, 0x22, 0x00, 0x00});
  // Raises the header length from 0x58 to 0x5c to cover the appended empty SOFTWARE, leaving its
  // place after FINGERPRINT as the only fault.
  afterFingerprint[3] += 4;
  // The header length of 8 is right, but the attribute claims 16 value bytes where 4 remain.
  std::vector<uint8_t> overrun =
      Hex("000100082112a442000000000000000000000000"
          "00060010"
          "61626364");
  std::vector<uint8_t> shortMac =
      Hex("000100082112a442000000000000000000000000"
          "00080004"
          "61626364");
  // Header length and byte count agree at 5, so the size comparison alone would let this through.
  std::vector<uint8_t> oddLength =
      Hex("000100052112a442000000000000000000000000"
          "0006000161");
  for (const Case& c :
       {Case{"top bits", mutate(0, 0x40)}, Case{"cookie", mutate(4, 0x22)}, Case{"length too big", mutate(3, 0x5c)},
        Case{"after fingerprint", afterFingerprint}, Case{"attribute overrun", overrun},
        Case{"integrity of 4 bytes", shortMac}, Case{"odd length", oddLength}}) {
    EXPECT_FALSE(Message::Parse(c.bytes)) << c.name;
  }
  // A flipped byte in the body breaks the integrity and the fingerprint.
  auto flipped = Message::Parse(mutate(30, 0x21));
  ASSERT_TRUE(flipped);
  EXPECT_FALSE(flipped->CheckIntegrity(ShortTermKey(kPassword)));
  EXPECT_FALSE(flipped->CheckFingerprint());
}

TEST(StunMessage, MalformedValuesFailInGetters) {
  const TransactionID tid{};
  Builder b(Method::Binding, Class::Request, tid);
  const uint8_t badFamily[8] = {0, 3, 0, 0, 1, 2, 3, 4};
  const uint8_t shortV6[8] = {0, 2, 0, 0, 1, 2, 3, 4};
  // Family 3 is neither IPv4 (1) nor IPv6 (2); family 2 needs 20 value bytes, not 8; PRIORITY
  // needs 4, not 3. Builder pads the short value, so the message still parses.
  b.Add(XOR_MAPPED_ADDRESS, badFamily)
      .Add(XOR_PEER_ADDRESS, shortV6)
      .Add(PRIORITY, std::span<const uint8_t>(badFamily, 3));
  b.AddErrorCode(799, "x").Add(0x7777, {});
  auto m = Message::Parse(std::move(b).Finish());
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->XorAddress(XOR_MAPPED_ADDRESS));
  EXPECT_FALSE(m->XorAddress(XOR_PEER_ADDRESS));
  EXPECT_FALSE(m->XorAddress(XOR_RELAYED_ADDRESS));
  EXPECT_FALSE(m->Uint32(PRIORITY));
  EXPECT_FALSE(m->Error());
  EXPECT_FALSE(m->Username());
  // 0x7777 is below 0x8000, hence comprehension-required. Known types with malformed values must
  // not be listed.
  EXPECT_EQ(m->UnknownComprehensionRequired(), std::vector<uint16_t>{0x7777});
}

TEST(StunMessage, AttributesAfterIntegrityAreIgnored) {
  const TransactionID tid{};
  const auto key = ShortTermKey("k");
  Builder b(Method::Binding, Class::Request, tid);
  b.AddString(USERNAME, "a:b").AddIntegrity(key).AddUint32(PRIORITY, 7).Add(0x7777, {}).AddFingerprint();
  auto m = Message::Parse(std::move(b).Finish());
  ASSERT_TRUE(m);
  // The final header length is 52, but the MAC was computed when it was 32: 8 for the padded
  // USERNAME and 24 for the MAC attribute. The check passes only if it hashes with 32 in the
  // length field.
  EXPECT_TRUE(m->CheckIntegrity(key));
  EXPECT_FALSE(m->Has(PRIORITY));
  // An unknown comprehension-required type after the MAC is ignored, not
  // answered with 420.
  EXPECT_TRUE(m->UnknownComprehensionRequired().empty());
  EXPECT_TRUE(m->CheckFingerprint());
}

TEST(StunMessage, RandomMutationsNeverCrash) {
  // The fixed seed and direct use of rng(), without a distribution, give the same inputs on every
  // platform, so a failure can be reproduced.
  std::mt19937 rng(7);
  const std::vector<std::vector<uint8_t>> seeds = {Hex(kRequest), Hex(kResponseV4), Hex(kResponseV6), Hex(kLongTerm)};
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> b = seeds[i % seeds.size()];
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    // About one input in three is cut to a random size from 0 up to its full length, never
    // extended.
    if (rng() % 3 == 0) b.resize(rng() % (b.size() + 1));
    auto m = Message::Parse(b);
    // Rejection is an acceptable outcome. Nothing is asserted on accepted messages either; the
    // getters run only to show that they survive odd values.
    if (!m) continue;
    (void)m->XorAddress(XOR_MAPPED_ADDRESS);
    (void)m->Username();
    (void)m->Error();
    (void)m->Uint64(ICE_CONTROLLED);
    (void)m->CheckIntegrity(ShortTermKey(kPassword));
    (void)m->CheckFingerprint();
    (void)m->UnknownComprehensionRequired();
  }
}

}  // namespace
}  // namespace vl::ice::stun
