/*
 * Checks the text encodings against fixed input and output pairs, with the forms each decoder must
 * refuse, and the shape of random UUIDs.
 */
#include "base/encoding.h"
#include "base/random.h"

#include <gtest/gtest.h>

using namespace orvo::base;

// The test vectors of RFC 4648 section 10.
TEST(Encoding, QueryEscapeAsFormsWriteIt) {
  // Escaping works byte by byte: the two UTF-8 bytes of the accented letter become two escapes, in
  // upper-case hex.
  struct Case {
    std::string_view in, want;
  } cases[] = {{"", ""},
               {"aZ09-_.~", "aZ09-_.~"},
               {"a b", "a+b"},
               {"a+b&c=d/e?", "a%2Bb%26c%3Dd%2Fe%3F"},
               {"caf\xc3\xa9", "caf%C3%A9"}};
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
}

TEST(Encoding, RFC4648Vectors) {
  struct Case {
    std::string in, b64, b32;
  };
  for (const Case& c : std::vector<Case>{{"", "", ""},
                                         {"f", "Zg==", "my"},
                                         {"fo", "Zm8=", "mzxq"},
                                         {"foo", "Zm9v", "mzxw6"},
                                         {"foob", "Zm9vYg==", "mzxw6yq"},
                                         {"fooba", "Zm9vYmE=", "mzxw6ytb"},
                                         {"foobar", "Zm9vYmFy", "mzxw6ytboi"}}) {
    EXPECT_EQ(Base64Encode(c.in), c.b64);
    // Base32 is written in lower case without padding, so "f" gives "my" and no equals signs.
    EXPECT_EQ(Base32LowerEncode(c.in), c.b32);
    EXPECT_EQ(Base64Decode(c.b64), c.in);
  }
}

TEST(Encoding, URLAlphabetHasNoPadding) {
  // These bits split into the six-bit values 62, 63, 62, 63, the two places where the alphabets
  // differ.
  std::string bytes = "\xfb\xff\xbf";
  EXPECT_EQ(Base64Encode(bytes), "+/+/");
  EXPECT_EQ(Base64URLEncode(bytes), "-_-_");
  EXPECT_EQ(Base64URLEncode("f"), "Zg");
  EXPECT_EQ(Base64URLDecode("-_-_"), bytes);
  EXPECT_EQ(Base64URLDecode("Zg"), "f");
  EXPECT_FALSE(Base64URLDecode("Zg=="));
  EXPECT_FALSE(Base64URLDecode("+/+/"));
}

TEST(Encoding, Base64DecodeRejectsMalformedText) {
  // Covers missing, short and surplus padding, a foreign character, data after padding, and a lone
  // character, whose 6 bits cannot fill a byte.
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zm9v====", "Zm9v!A==", "Zg==Zg==", "A"})
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  // Line breaks are skipped, not refused.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy"), "foobar");
}

TEST(Random, UUIDsAreVersion4AndDistinct) {
  auto a = NewUUID(), b = NewUUID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), 36u);
  EXPECT_EQ((*a)[14], '4');
  // Position 19 carries the variant: its top bits are 10, which leaves 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find((*a)[19]), std::string::npos);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_EQ(RandomBytes(32)->size(), 32u);
}
