/*
 * Checks the timestamp functions under time zones set by the tests themselves. Zone switches the
 * process to a zone and back again, and utcAt builds the expected instants by arithmetic alone, so
 * they do not depend on the zone in force. Formatted texts are also parsed back to the instant
 * they came from.
 */
#include "cli/internal/config/timestamp.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace tovra::config {
namespace {

using namespace std::chrono;

// The zone belongs to the whole process, so two of these must not be alive in different threads.
class Zone {
 public:
  explicit Zone(const char* tz) {
    const char* old = getenv("TZ");
    // Copied at once, because setenv may invalidate the pointer that getenv returned.
    if (old) old_ = old;
    // Tells an unset TZ from an empty one, so the destructor can restore either.
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

Time utcAt(int y, unsigned m, unsigned d, int h, int min, int s, long ns = 0) {
  return time_point_cast<Time::duration>(sys_days(year(y) / month(m) / day(d)) + hours(h) +
                                         minutes(min) + seconds(s) + nanoseconds(ns));
}

TEST(Timestamp, FormatsInTheLocalZone) {
  // In these zone texts a plus counts westwards: CET-1 is an hour ahead of UTC, XST+5:30 five and
  // a half hours behind.
  struct Case {
    const char* zone;
    Time t;
    const char* full;
    const char* secs;
  } cases[] = {
      {"UTC", utcAt(2024, 3, 5, 14, 7, 9, 123400000), "2024-03-05T14:07:09.1234Z",
       "2024-03-05T14:07:09Z"},
      {"UTC", utcAt(2024, 3, 5, 14, 7, 9, 1), "2024-03-05T14:07:09.000000001Z",
       "2024-03-05T14:07:09Z"},
      {"UTC", utcAt(2024, 3, 5, 14, 7, 9), "2024-03-05T14:07:09Z", "2024-03-05T14:07:09Z"},
      {"CET-1", utcAt(2024, 3, 5, 14, 7, 9, 500000000), "2024-03-05T15:07:09.5+01:00",
       "2024-03-05T15:07:09+01:00"},
      {"XST+5:30", utcAt(2024, 1, 1, 0, 0, 0), "2023-12-31T18:30:00-05:30",
       "2023-12-31T18:30:00-05:30"},
      {"UTC", utcAt(1969, 12, 31, 23, 59, 59, 750000000), "1969-12-31T23:59:59.75Z",
       "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.full);
    Zone zone(c.zone);
    EXPECT_EQ(formatTimestamp(c.t), c.full);
    EXPECT_EQ(formatTimestampSeconds(c.t), c.secs);
    EXPECT_EQ(parseTimestamp(c.full), c.t);
  }
}

TEST(Timestamp, Parses) {
  EXPECT_EQ(parseTimestamp("2024-03-05T15:07:09+01:00"), utcAt(2024, 3, 5, 14, 7, 9));
  EXPECT_EQ(parseTimestamp("2024-03-05t14:07:09.1234567891z"),
            utcAt(2024, 3, 5, 14, 7, 9, 123456789));
  EXPECT_EQ(parseTimestamp("2024-02-29T00:00:00Z"), utcAt(2024, 2, 29, 0, 0, 0));
  // Beyond the clock's range a date stays far away instead of wrapping round.
  EXPECT_EQ(parseTimestamp("2999-01-01T00:00:00Z"), Time::max());
  EXPECT_EQ(parseTimestamp("1000-01-01T00:00:00Z"), Time::min());
  for (const char* bad :
       {"", "soon", "2024-03-05", "2024-03-05T14:07:09", "2024-03-05 14:07:09Z",
        "2024-13-05T14:07:09Z", "2023-02-29T00:00:00Z", "2024-03-05T24:00:00Z",
        "2024-03-05T14:07:09.Z", "2024-03-05T14:07:09+0100", "2024-03-05T14:07:09Zjunk"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parseTimestamp(bad), std::nullopt);
  }
}

TEST(Timestamp, CalendarDaysKeepTheClockTime) {
  Zone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // The night of 30 to 31 March 2024 has 23 hours in this zone.
  Time before = utcAt(2024, 3, 30, 11, 0, 0, 42);
  // Local noon is 11:00 UTC before the change and 10:00 UTC after it, hence 23 hours.
  EXPECT_EQ(addCalendarDays(before, 1) - before, hours(23));
  EXPECT_EQ(formatTimestamp(addCalendarDays(before, 1)), "2024-03-31T12:00:00.000000042+02:00");
  EXPECT_EQ(addCalendarDays(utcAt(2024, 1, 31, 12, 0, 0), 10), utcAt(2024, 2, 10, 12, 0, 0));
}

}  // namespace
}  // namespace tovra::config
