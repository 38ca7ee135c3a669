/*
 * Exercises sealing and opening between generated parties, the errors for payloads that must not
 * open, what a failure writes to the log, and the text form of keys. Sealing takes the recipient's
 * public and the sender's private key; opening takes the sender's public and the recipient's
 * private key. Protobuf's own well-known types serve as messages.
 */
#include "platform/cryptobox/cryptobox.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

namespace vl::cryptobox {
namespace {

// Members are initialised in the order they are declared, so priv must stay ahead of pub, which is
// computed from it.
struct Party {
  Key priv = NewPrivateKey();
  Key pub = PublicKey(priv);
};

TEST(Cryptobox, SealTwiceGivesDifferentPayloadsThatBothOpen) {
  Party alice, bob;
  google::protobuf::StringValue msg;
  msg.set_value("offer: ufrag and password");
  const size_t encoded = msg.ByteSizeLong();

  auto a = EncryptMessage(bob.pub, alice.priv, msg);
  auto b = EncryptMessage(bob.pub, alice.priv, msg);
  ASSERT_TRUE(a && b);
  // The same message and keys differ only through the random nonce, so equal payloads would mean
  // that a nonce was reused.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), kOverhead + encoded);
  EXPECT_EQ(b->size(), kOverhead + encoded);
  for (const std::string* p : {&*a, &*b}) {
    google::protobuf::StringValue out;
    ASSERT_TRUE(DecryptMessage(alice.pub, bob.priv, *p, out));
    EXPECT_EQ(out.value(), msg.value());
  }

  auto empty = EncryptMessage(bob.pub, alice.priv, google::protobuf::Empty());
  ASSERT_TRUE(empty);
  // An Empty message encodes to no bytes, leaving just the nonce of 24 and the authenticator of
  // 16.
  EXPECT_EQ(empty->size(), 40u);
  google::protobuf::Empty e;
  EXPECT_TRUE(DecryptMessage(alice.pub, bob.priv, *empty, e));
}

TEST(Cryptobox, PayloadsThatDoNotOpen) {
  Party alice, bob, eve;
  google::protobuf::StringValue msg;
  msg.set_value("answer");
  auto sealed = EncryptMessage(bob.pub, alice.priv, msg);
  ASSERT_TRUE(sealed);
  const std::string notOpened = fmt::format("a message from device {} could not be decrypted", KeyToBase64(alice.pub));

  std::string tampered = *sealed;
  // Offset 27 lies in the authenticator, which fills bytes 24 to 39, so the ciphertext itself
  // stays intact and the check must still fail.
  tampered[kNonceSize + 3] ^= 0x01;
  struct Case {
    const char* name;
    std::string payload;
    Key senderPub;
    Key ownPriv;
    std::string want;
  };
  // The lengths sit at the borders: 23 is one byte short of a nonce, 24 leaves an empty box, and
  // 39 leaves 15 bytes, one short of an authenticator.
  const Case cases[] = {
      {"23 bytes", sealed->substr(0, 23), alice.pub, bob.priv, "the encrypted message is shorter than its nonce"},
      {"24 bytes", sealed->substr(0, 24), alice.pub, bob.priv, notOpened},
      {"39 bytes", sealed->substr(0, 39), alice.pub, bob.priv, notOpened},
      {"altered byte", tampered, alice.pub, bob.priv, notOpened},
      {"another recipient", *sealed, alice.pub, eve.priv, notOpened},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    google::protobuf::StringValue out;
    auto r = DecryptMessage(c.senderPub, c.ownPriv, c.payload, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }

  // Opens, but is not an encoding of the expected message.
  auto junk = Encrypt(std::string("\xff\xff\xff", 3), bob.pub, alice.priv);
  ASSERT_TRUE(junk);
  google::protobuf::StringValue out;
  // Each 0xff byte says that another one follows, so the first field tag never ends and parsing
  // fails after a successful opening.
  EXPECT_FALSE(DecryptMessage(alice.pub, bob.priv, *junk, out));
}

TEST(Cryptobox, FailedSealingNeverLogsTheMessage) {
  Party alice, bob;
  // A message that cannot be encoded (a required field is missing) and that
  // carries a secret.
  google::protobuf::UninterpretedOption::NamePart part;
  // NamePart also requires is_extension, which stays unset, so encoding fails while the message
  // already holds the secret text.
  part.set_name_part("enrollment-key-5EC4E7");
  testing::internal::CaptureStderr();
  auto r = EncryptMessage(bob.pub, alice.priv, part);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(log.find("5EC4E7"), std::string::npos) << log;
  // The type name must appear, which also shows that the failure was logged at all; without it,
  // the check for the missing secret would pass on an empty log.
  EXPECT_NE(log.find("google.protobuf.UninterpretedOption.NamePart"), std::string::npos) << log;
}

TEST(Cryptobox, KeyText) {
  Party p;
  const std::string text = KeyToBase64(p.pub);
  // 32 bytes make ten full groups of three and two bytes over: 11 groups of four characters, the
  // last one ending in a single '='.
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  auto back = ParseKey(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p.pub);
  EXPECT_FALSE(ParseKey("AAAA"));                 // 3 bytes
  EXPECT_FALSE(ParseKey(text.substr(0, 43)));     // padding missing
  EXPECT_FALSE(ParseKey("not base64 at all!!"));  // not Base64
}

}  // namespace
}  // namespace vl::cryptobox
