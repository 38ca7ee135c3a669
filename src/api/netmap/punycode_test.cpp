/*
 * Tests the Punycode and UTF-8 conversions against published samples, random labels and malformed
 * input. The samples pin the exact output, which a round trip alone could not do, because an
 * encoder and a decoder with the same mistake would still agree. The random labels then cover
 * mixtures that the samples lack.
 */
#include "api/netmap/punycode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vl::netmap::punycode {
namespace {

// One label in both forms; name is the letter of the sample and shows up in failure traces.
struct Sample {
  const char* name;
  std::u32string unicode;
  std::string encoded;
};

// The sample strings of RFC 3492, section 7.1, (A) to (S).
const Sample kSamples[] = {
    {"A", U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
     "egbpdaj6bu4bxfgehfvwxn"},
    {"B", U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
    {"C", U"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587", "ihqwctvzc91f659drss3x8bo0yb"},
    {"D", U"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky-uyb24dma41a"},
    {"E",
     U"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1\u05E8\u05D9\u05DD\u05E2"
     U"\u05D1\u05E8\u05D9\u05EA",
     "4dbcagdahymbxekheh6e0a7fei0b"},
    {"F",
     U"\u092F\u0939\u0932\u094B\u0917\u0939\u093F\u0928\u094D\u0926\u0940\u0915\u094D\u092F\u094B\u0902\u0928\u0939"
     U"\u0940\u0902\u092C\u094B\u0932\u0938\u0915\u0924\u0947\u0939\u0948\u0902",
     "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
    {"G",
     U"\u306A\u305C\u307F\u3093\u306A\u65E5\u672C\u8A9E\u3092\u8A71\u3057\u3066\u304F\u308C\u306A\u3044\u306E\u304B",
     "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
    {"H",
     U"\uC138\uACC4\uC758\uBAA8\uB4E0\uC0AC\uB78C\uB4E4\uC774\uD55C\uAD6D\uC5B4\uB97C\uC774\uD574\uD55C\uB2E4\uBA74"
     U"\uC5BC\uB9C8\uB098\uC88B\uC744\uAE4C",
     "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c"},
    {"I",
     U"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433\u043E\u0432\u043E\u0440"
     U"\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
     "b1abfaaepdrnnbgefbaDotcwatmq2g4l"},
    {"J", U"Porqu\u00E9nopuedensimplementehablarenEspa\u00F1ol", "PorqunopuedensimplementehablarenEspaol-fmd56a"},
    {"K", U"T\u1EA1isaoh\u1ECDkh\u00F4ngth\u1EC3ch\u1EC9n\u00F3iti\u1EBFngVi\u1EC7t",
     "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
    {"L", U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
    {"M", U"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS", "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
    {"N", U"Hello-Another-Way-\u305D\u308C\u305E\u308C\u306E\u5834\u6240", "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
    {"O", U"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B2", "2-u9tlzr9756bt3uc0v"},
    {"P", U"Maji\u3067Koi\u3059\u308B5\u79D2\u524D", "MajiKoi5-783gue6qz075azm5e"},
    {"Q", U"\u30D1\u30D5\u30A3\u30FCde\u30EB\u30F3\u30D0", "de-jg4avhby1noc0d"},
    {"R", U"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "d9juau41awczczp"},
    {"S", U"-> $1.00 <-", "-> $1.00 <--"},
};

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, and plain char may be signed.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(Punycode, RfcSamplesEncodeAndDecode) {
  for (const auto& s : kSamples) {
    SCOPED_TRACE(s.name);
    auto enc = Encode(s.unicode);
    ASSERT_TRUE(enc.has_value());
    // Sample (I) carries the RFC's optional upper-case annotation on one
    // digit; an encoder without annotations writes that digit in lower case.
    if (std::string(s.name) == "I") {
      EXPECT_EQ(*enc, lower(s.encoded));
    } else {
      EXPECT_EQ(*enc, s.encoded);
    }
    // Decodes the published text and not the encoder's output, so the upper-case digit in sample
    // (I) also shows that digits are read in either case.
    auto dec = Decode(s.encoded);
    ASSERT_TRUE(dec.has_value());
    EXPECT_TRUE(*dec == s.unicode);
  }
}

TEST(Punycode, RandomLabelsRoundTrip) {
  // The fixed seed makes each run use the same labels. Their length runs from 0 to 39, so empty
  // labels are tried too.
  std::mt19937 rng(3492);
  for (int i = 0; i < 2000; ++i) {
    std::u32string label;
    const size_t len = rng() % 40;
    for (size_t j = 0; j < len; ++j) {
      char32_t c = 0;
      // The three ranges are printable ASCII, 0x80 to 0x307F, and 0xE000 to 0x10FFFE. All of them
      // stay clear of the surrogates 0xD800 to 0xDFFF, which Decode refuses and which would break
      // the round trip.
      switch (rng() % 3) {
        case 0:
          c = static_cast<char32_t>(0x20 + rng() % 0x5F);
          break;
        case 1:
          c = static_cast<char32_t>(0x80 + rng() % 0x3000);
          break;
        default:
          c = static_cast<char32_t>(0xE000 + rng() % (0x10FFFF - 0xE000));
          break;
      }
      label.push_back(c);
    }
    auto enc = Encode(label);
    ASSERT_TRUE(enc.has_value());
    auto dec = Decode(*enc);
    ASSERT_TRUE(dec.has_value()) << *enc;
    ASSERT_TRUE(*dec == label) << *enc;
    // Whatever the input, decoding answers a value or an error.
    std::string junk = *enc;
    // An empty text has no byte to replace, and a remainder by zero would be undefined.
    if (!junk.empty()) junk[rng() % junk.size()] = static_cast<char>(rng() % 128);
    (void)Decode(junk);
  }
}

TEST(Punycode, RejectsMalformedInput) {
  // "zz" and "abc-9" end inside a number, "-abc" has its hyphen read as a digit, the fourth has
  // non-ASCII bytes before the delimiter, "ab!" has a bad digit, and the run of nines exceeds 32
  // bits before it ends.
  for (std::string_view bad : {"zz", "-abc", "abc-9", "a\xC3\xA9-x", "ab!", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Decode(bad).has_value());
  }
  // A delimiter with nothing after it is accepted at this level. Refusing "xn--abc-" as a domain
  // label is left to Domain.
  EXPECT_EQ(Decode("abc-").value(), U"abc");
  EXPECT_EQ(Decode("").value(), U"");
}

TEST(Punycode, Utf8RoundTripAndRejects) {
  // Holds characters of one, two, three and four UTF-8 bytes, so each branch of both functions
  // runs.
  const std::u32string points = U"b\u00FCcher\u4E2D\U0001F600";
  EXPECT_EQ(DecodeUTF8(EncodeUTF8(points)).value(), points);
  // In order: a missing second byte, an overlong slash, the surrogate U+D800, the value 0x110000
  // just above the limit, and a byte that cannot start a sequence.
  for (std::string_view bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    EXPECT_FALSE(DecodeUTF8(bad).has_value());
  }
}

}  // namespace
}  // namespace vl::netmap::punycode
