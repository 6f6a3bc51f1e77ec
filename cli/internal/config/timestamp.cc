/*
 * Writes and reads timestamps and moves them by calendar days. Writing splits the instant into
 * whole seconds and a fraction, lets the system break the seconds down in the local zone, and puts
 * the zone's offset at the end. Reading does not ask for the local zone: it walks the text with
 * one shared position, refuses whatever is left over, and subtracts the offset found in the text.
 */
#include "cli/internal/config/timestamp.h"

#include <time.h>

#include <fmt/format.h>

namespace tovra::config {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Split {
  time_t secs;
  long nanos;  // 0 <= nanos < 1e9, also before 1970
};

Split split(Time t) {
  auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long long rest = ns % 1000000000;
  // Division rounds towards zero, so times before 1970 can leave a negative rest. A quarter second
  // before 1970 gives 0 and -250000000, which becomes -1 and 750000000, that is 23:59:59.75.
  if (rest < 0) {
    rest += 1000000000;
    --secs;
  }
  return {static_cast<time_t>(secs), static_cast<long>(rest)};
}

std::string format(Time t, bool fraction) {
  Split s = split(t);
  struct tm tm {};
  localtime_r(&s.secs, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction && s.nanos) {
    // Nine places keep the leading zeros: 1 becomes 000000001. nanos is not 0 here, so a digit
    // remains after the erasing.
    std::string digits = fmt::format("{:09d}", s.nanos);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // Made positive before dividing: -19800 is written as a minus, 5 hours and 30 minutes.
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view text, size_t& pos, size_t n, int& value) {
  if (pos + n > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view text, size_t& pos, std::string_view chars) {
  if (pos >= text.size() || chars.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

}  // namespace

std::string formatTimestamp(Time t) { return format(t, true); }

std::string formatTimestampSeconds(Time t) { return format(t, false); }

std::optional<Time> parseTimestamp(std::string_view text) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!digits(text, pos, 4, year) || !expect(text, pos, "-") || !digits(text, pos, 2, month) ||
      !expect(text, pos, "-") || !digits(text, pos, 2, day) || !expect(text, pos, "Tt") ||
      !digits(text, pos, 2, hour) || !expect(text, pos, ":") || !digits(text, pos, 2, minute) ||
      !expect(text, pos, ":") || !digits(text, pos, 2, second))
    return std::nullopt;
  long long nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    // Worth of the next digit; after nine digits the division reaches 0, so further ones add
    // nothing.
    long long scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (expect(text, pos, "Zz")) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos++] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(text, pos, 2, oh) || !expect(text, pos, ":") || !digits(text, pos, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  using namespace std::chrono;
  year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  sys_seconds whole =
      sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - seconds(offset);
  // The clock counts nanoseconds and ends in 2262 (and begins in 1677): a date
  // beyond stays beyond, at the clock's end, instead of wrapping round.
  if (whole >= floor<seconds>(Time::max())) return Time::max();
  if (whole <= ceil<seconds>(Time::min())) return Time::min();
  // whole lies strictly inside the range here, so a fraction below one second cannot overflow.
  return time_point_cast<Time::duration>(whole) + nanoseconds(nanos);
}

Time addCalendarDays(Time t, int days) {
  Split s = split(t);
  struct tm tm {};
  localtime_r(&s.secs, &tm);
  // May pass the end of the month: 31 January plus 10 is day 41, which mktime turns into 10
  // February.
  tm.tm_mday += days;
  // Lets mktime decide on daylight saving for the new day; the old day's flag would shift the
  // clock time across a change.
  tm.tm_isdst = -1;
  time_t later = mktime(&tm);
  return Time(std::chrono::duration_cast<Time::duration>(seconds(later) + nanoseconds(s.nanos)));
}

}  // namespace tovra::config
