/*
 * Checks the unpadded URL-safe base64 encoding in both directions, including the input it must
 * refuse.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Base64Url, RoundTripsWithoutPadding) {
  // Lengths zero to six cover each remainder modulo three. The last string splits into the values
  // 62, 63, 62, 63, giving "-_-_".
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xFB\xFF\xBF"}) {
    std::string enc = base64UrlEncode(s);
    EXPECT_EQ(enc.find('='), std::string::npos);
    auto dec = base64UrlDecode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, s);
  }
  EXPECT_EQ(base64UrlEncode("\xFB\xFF\xBF"), "-_-_");
  EXPECT_EQ(*base64UrlDecode("e30"), "{}");
}

TEST(Base64Url, SkipsLineBreaks) {
  auto dec = base64UrlDecode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, "foobar");
}

TEST(Base64Url, RejectsPaddingOtherAlphabetAndBadLength) {
  // Errors name the offending offset: in "abcde" the fifth character, at offset 4, carries six
  // bits, too few for a byte.
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"e30=", "illegal base64 data at input byte 3"},
      {"+/+/", "illegal base64 data at input byte 0"},
      {"ab/c", "illegal base64 data at input byte 2"},
      {"ab c", "illegal base64 data at input byte 2"},
      {"abcde", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto r = base64UrlDecode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

}  // namespace
}  // namespace qm
