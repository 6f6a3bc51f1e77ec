/*
 * Pins the encoder's alphabet and padding and the exact offsets in the decoder's error texts.
 */
#include "lib/base64/base64.h"

#include <gtest/gtest.h>

namespace base64 {
namespace {

TEST(Base64, EncodesPaddedStandardAlphabet) {
  EXPECT_EQ(Encode(""), "");
  EXPECT_EQ(Encode("a"), "YQ==");
  EXPECT_EQ(Encode("ab"), "YWI=");
  EXPECT_EQ(Encode("abc"), "YWJj");
  // These 16 bits split into 62, 63 and, filled up with zeros, 60, which brings in both symbols of
  // the alphabet.
  EXPECT_EQ(Encode("\xfb\xff"), "+/8=");
}

TEST(Base64, DecodeErrorsNameTheFirstBadByte) {
  struct Case {
    const char* in;
    const char* want;  // the decoded text, or the error
    bool ok;
  } cases[] = {
      {"YWJj", "abc", true},
      {"YQ==", "a", true},
      {"YW\r\nJj\n", "abc", true},
      {"YQ=\n=", "a", true},
      {"", "", true},
      {"YQ=", "illegal base64 data at input byte 3", false},
      {"Y", "illegal base64 data at input byte 0", false},
      {"YWJ", "illegal base64 data at input byte 0", false},
      {"YWJj!", "illegal base64 data at input byte 4", false},
      {"YQ==YQ==", "illegal base64 data at input byte 4", false},
      {"=", "illegal base64 data at input byte 0", false},
      {"Y===", "illegal base64 data at input byte 1", false},
      {"YWJj-_", "illegal base64 data at input byte 4", false},
      {"YQ=a", "illegal base64 data at input byte 2", false},
  };
  // A quantum cut short before any padding is blamed on its start, a foreign character on itself,
  // and data after complete padding on its first byte.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = Decode(c.in);
    ASSERT_EQ(d.has_value(), c.ok);
    // Dereferenced only when c.ok, which the assertion above has matched to has_value().
    EXPECT_EQ(c.ok ? *d : d.error().text(), c.want);
  }
}

}  // namespace
}  // namespace base64
