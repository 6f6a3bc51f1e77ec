/*
 * Checks that wrapping keeps typed details reachable and that TRY leaves a function at its first
 * failed Result.
 */
#include "lib/base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Code {
  int value;
};

Result<int> half(int n) {
  if (n % 2) return failf("{} is odd", n);
  return n / 2;
}

Result<int> quarter(int n) {
  int h = TRY(half(n));
  return TRY(half(h));
}

Result<void> check(int n) {
  TRY(quarter(n));
  return {};
}

TEST(Error, WrapKeepsCauseAndDetails) {
  Error root = Error::withDetail("not found", Code{5});
  Error outer = wrapf(wrap("unable to get project", root), "command failed ({})");
  EXPECT_EQ(outer.text(), "command failed (unable to get project: not found)");
  ASSERT_NE(outer.as<Code>(), nullptr);
  EXPECT_EQ(outer.as<Code>()->value, 5);
  // Two steps down: wrapf's error holds wrap's, which holds the root.
  EXPECT_EQ(outer.cause()->cause()->text(), "not found");
  EXPECT_EQ(Error("plain").as<Code>(), nullptr);
}

TEST(Error, TryReturnsEarly) {
  EXPECT_EQ(quarter(8).value(), 2);
  // The first half turns 6 into 3 and the second fails on that, so the text names 3, not 6.
  EXPECT_EQ(quarter(6).error().text(), "3 is odd");
  EXPECT_TRUE(check(4).has_value());
  EXPECT_EQ(check(2).error().text(), "1 is odd");
  EXPECT_EQ(fmt::format("{}", Error("x")), "x");
}

}  // namespace
}  // namespace base
