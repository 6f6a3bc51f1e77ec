/*
 * Checks parsing and ordering through the public functions only. Accepted texts are compared field
 * by field, rejected ones by their exact error message, and ordered pairs in both directions.
 * Pre-release texts are also compared without a version around them, which reaches the empty cases
 * directly.
 */
#include "lib/semver/semver.h"

#include <gtest/gtest.h>

namespace semver {
namespace {

TEST(SemVer, ParsesTheGrammarWithAnOptionalV) {
  auto v = ParseFrom("v1.2.3");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->Major, 1);
  EXPECT_EQ(v->Minor, 2);
  EXPECT_EQ(v->Patch, 3);
  EXPECT_EQ(v->PreRelease, "");
  EXPECT_EQ(v->BuildMeta, "");
  EXPECT_EQ(v->OriginalStr, "v1.2.3");

  auto full = ParseFrom("10.20.30-rc.1+build.5");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->Major, 10);
  EXPECT_EQ(full->Minor, 20);
  EXPECT_EQ(full->Patch, 30);
  EXPECT_EQ(full->PreRelease, "rc.1");
  EXPECT_EQ(full->BuildMeta, "build.5");

  // "0A" starts with a zero but contains a letter, so the ban on leading zeros, which covers
  // purely numeric identifiers, does not apply.
  EXPECT_TRUE(ParseFrom("0.0.0-0A.is.legal+exp.sha.5114f85"));
}

TEST(SemVer, RejectsWhatTheGrammarDoesNot) {
  // The twenty-digit number matches the regex and fails only in the conversion to int64_t; the
  // other texts fail the match itself.
  for (const char* text : {"01.2.3", "1.2", "1.2.3-", "1.2.3+", "1.2.3-01", "V1.2.3", " 1.2.3",
                           "1.2.3 ", "1.2.3-a..b", "", "99999999999999999999.0.0"}) {
    SCOPED_TRACE(text);
    auto v = ParseFrom(text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), std::string("invalid Semantic Version string: ") + text);
  }
}

TEST(SemVer, OrdersByPrecedence) {
  // Each pair: the first ranks below the second.
  const std::pair<const char*, const char*> lower[] = {
      {"1.2.3", "1.2.4"},
      {"1.2.9", "1.3.0"},
      {"1.9.9", "2.0.0"},
      {"2.0.61", "2.0.610"},
      {"2.0.9", "2.0.10"},
      {"1.2.3-rc.1", "1.2.3"},
      {"1.2.3-alpha", "1.2.3-alpha.1"},
      {"1.2.3-alpha.1", "1.2.3-alpha.beta"},
      {"1.2.3-beta.2", "1.2.3-beta.11"},
      {"1.2.3-rc.1", "1.2.3-rc.1.1"},
      {"1.2.3-Beta", "1.2.3-alpha"},  // byte order: upper case first
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-rc.99999999999999999999", "1.0.0-rc.100000000000000000000"},
  };
  for (auto [a, b] : lower) {
    SCOPED_TRACE(std::string(a) + " < " + b);
    auto va = ParseFrom(a), vb = ParseFrom(b);
    ASSERT_TRUE(va && vb);
    // Swapping the operands must flip the sign, which catches a comparison that favours one side.
    EXPECT_EQ(va->Compare(*vb), -1);
    EXPECT_EQ(vb->Compare(*va), 1);
  }
  // Build metadata and the leading "v" must not affect the rank.
  for (auto [a, b] :
       {std::pair{"1.2.3+a", "1.2.3+b"}, {"v1.2.3", "1.2.3"}, {"1.2.3-rc.1+x", "1.2.3-rc.1"}}) {
    SCOPED_TRACE(std::string(a) + " == " + b);
    EXPECT_EQ(ParseFrom(a)->Compare(*ParseFrom(b)), 0);
  }
}

TEST(SemVer, ComparesPreReleaseTextsDirectly) {
  EXPECT_EQ(ComparePreRelease("", ""), 0);
  EXPECT_EQ(ComparePreRelease("", "rc"), 1);
  EXPECT_EQ(ComparePreRelease("rc", ""), -1);
  EXPECT_EQ(ComparePreRelease("1", "a"), -1);
  EXPECT_EQ(ComparePreRelease("a.1", "a.1"), 0);
}

}  // namespace
}  // namespace semver
