/*
 * Tables of texts are run through Parse, and its results through Format. An accepted text must
 * give an exact nanosecond count and then the canonical text, which may differ from the input:
 * "90s" comes back as "1m30s". Refused texts must give the exact error wording.
 */
#include "lib/duration/duration.h"

#include <gtest/gtest.h>

namespace duration {
namespace {

using namespace std::chrono_literals;

TEST(Duration, ParsesAndFormats) {
  struct Case {
    const char* in;
    Duration want;
    const char* text;
  } cases[] = {
      {"0", 0s, "0s"},
      {"10s", 10s, "10s"},
      {"1h30m", 90min, "1h30m0s"},
      {"90s", 90s, "1m30s"},
      {"500ms", 500ms, "500ms"},
      {"1.5s", 1500ms, "1.5s"},
      {".5m", 30s, "30s"},
      {"1.5h", 90min, "1h30m0s"},
      {"-2m3.5s", -123500ms, "-2m3.5s"},
      {"+5ns", 5ns, "5ns"},
      {"1us", 1us, "1\xc2\xb5s"},
      {"1\xce\xbcs", 1us, "1\xc2\xb5s"},
      {"2h45m", 165min, "2h45m0s"},
      {"1.000000001s", 1000000001ns, "1.000000001s"},
      {"9223372036854775807ns", Duration(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = Parse(c.in);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_EQ(d->count(), c.want.count());
    EXPECT_EQ(Format(*d), c.text);
  }
  // INT64_MIN has no positive counterpart in 64 bits, so a formatter that simply negates its
  // argument would overflow here.
  EXPECT_EQ(Format(Duration(INT64_MIN)), "-2562047h47m16.854775808s");
}

TEST(Duration, Errors) {
  // Two rows overflow: one is INT64_MAX plus 1 ns, and 3000000h is 1.08e19 ns against a limit of
  // about 9.22e18.
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = Parse(c.in);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().text(), c.err);
  }
}

}  // namespace
}  // namespace duration
