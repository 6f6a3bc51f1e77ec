/*
 * Turns times, ages, resource names and server text into the strings that the printer shows.
 * Nothing here keeps state of its own; the local-time functions depend on the process's time zone,
 * while the UTC ones do not. Calendar fields come from localParts or utcParts, and the public
 * functions differ in how they lay those fields out and treat fractions of a second.
 */
#include "cli/internal/printer/format.h"

#include <time.h>

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "lib/strconv/strconv.h"

namespace tovra::printer {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// The start of the UTF-8 character that byte `i` belongs to (i itself when it
// starts one or lies past the end).
std::size_t charStart(std::string_view s, std::size_t i) {
  // Lets a cut fall between characters: in "aé" byte 2 is the second byte of "é", so the result is
  // 1.
  if (i >= s.size()) return i;
  std::size_t j = i;
  // At most three continuation bytes precede a lead byte.
  while (j > 0 && i - j < 3 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
  // If no lead byte turns up within three steps the text is not valid UTF-8, and the cut stays
  // where it was asked for.
  return (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80 ? i : j;
}

struct tm localParts(std::int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  localtime_r(&t, &parts);
  return parts;
}

std::string dateTime(const struct tm& p) {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", p.tm_year + 1900, p.tm_mon + 1,
                     p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec);
}

// Seconds of the offset are dropped. The sign is taken off first so that division works on a
// positive number: -12600 is 210 minutes and gives "-0330".
std::string numericOffset(long gmtoff) {
  char sign = gmtoff < 0 ? '-' : '+';
  long off = std::labs(gmtoff) / 60;
  return fmt::format("{}{:02d}{:02d}", sign, off / 60, off % 60);
}

// The zone's abbreviation, or its offset when the zone has none.
std::string zoneName(const struct tm& p) {
  std::string_view abbr = p.tm_zone ? p.tm_zone : "";
  // Some zones have a number such as "+03" as their abbreviation; those are rewritten in the
  // four-digit form, "+0300".
  if (abbr.empty() || abbr[0] == '+' || abbr[0] == '-') return numericOffset(p.tm_gmtoff);
  return std::string(abbr);
}

struct tm utcParts(std::int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  gmtime_r(&t, &parts);
  return parts;
}

}  // namespace

std::string escapeAllControls(std::string_view text) {
  // The flag says whether tabs and line breaks are kept. Text for a table cell needs false, as
  // either one would break the row.
  return strconv::EscapeControls(text, false);
}
std::string escapeControlsInLines(std::string_view text) {
  return strconv::EscapeControls(text, true);
}

// Lengths are in bytes, not columns. Text up to limit is returned unchanged; longer text keeps at
// most keep bytes, fewer when that point falls inside a character, and then gets the suffix.
std::string cut(std::string_view text, std::size_t limit, std::size_t keep,
                std::string_view suffix) {
  if (text.size() <= limit) return std::string(text);
  std::string out(text.substr(0, charStart(text, keep)));
  out += suffix;
  return out;
}

// Counts from 0: segment 3 of "projects/p1/services/cart" is "cart". A name with too few parts
// gives an empty string, not an error.
std::string segment(std::string_view name, std::size_t k) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < k; ++i) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) return "";
    start = slash + 1;
  }
  std::size_t end = name.find('/', start);
  return std::string(name.substr(start, end == std::string_view::npos ? end : end - start));
}

std::string timeAsAge(system_clock::time_point now, system_clock::time_point t) {
  // A span beyond what nanoseconds hold saturates, as the platform's own
  // clocks do, instead of overflowing.
  __int128 span = static_cast<__int128>(
                      std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count()) -
                  std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
  if (span > kMax) span = kMax;
  // The lower bound is -kMax and not the smallest 64-bit value, whose negation would not fit when
  // the sign is removed below.
  if (span < -kMax) span = -kMax;
  std::string_view suffix = span < 0 ? " from now" : "";
  std::int64_t m = static_cast<std::int64_t>(span < 0 ? -span : span);
  // These are totals, not remainders, so each format below subtracts the larger unit: 90 seconds
  // gives M=1 and S=90 and prints "1m30s". From 10 of a unit upwards the smaller unit is dropped.
  std::int64_t S = m / 1'000'000'000, M = S / 60, H = M / 60, D = H / 24, Y = D / 365;
  if (Y >= 10) return fmt::format("{}y{}", Y, suffix);
  if (Y >= 1) return fmt::format("{}y{}d{}", Y, D - 365 * Y, suffix);
  if (D >= 10) return fmt::format("{}d{}", D, suffix);
  if (D >= 1) return fmt::format("{}d{}h{}", D, H - 24 * D, suffix);
  if (H >= 10) return fmt::format("{}h{}", H, suffix);
  if (H >= 1) return fmt::format("{}h{}m{}", H, M % 60, suffix);
  if (M >= 10) return fmt::format("{}m{}", M, suffix);
  if (M >= 1) return fmt::format("{}m{}s{}", M, S % 60, suffix);
  return fmt::format("{}s{}", S, suffix);
}

// The limit is 9223372036 seconds, the largest whole number that still fits when multiplied into
// nanoseconds.
std::string ageOfSeconds(system_clock::time_point now, std::int64_t seconds) {
  // Years far from now do not fit the clock's nanoseconds; they saturate.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds > kLimit) seconds = kLimit;
  if (seconds < -kLimit) seconds = -kLimit;
  return timeAsAge(now, system_clock::time_point(std::chrono::seconds(seconds)));
}

// Precision falls as the span grows: 119 is "119s", 125 is "2m5s", 600 is "10m". A value of -1 is
// tolerated as "0s", and anything lower is reported as invalid.
std::string HumanDuration(std::chrono::seconds d) {
  std::int64_t s = d.count();
  if (s < -1) return "<invalid>";
  if (s < 0) return "0s";
  if (s < 120) return fmt::format("{}s", s);
  std::int64_t m = s / 60;
  if (m < 10) {
    std::int64_t rest = s % 60;
    return rest == 0 ? fmt::format("{}m", m) : fmt::format("{}m{}s", m, rest);
  }
  if (m < 180) return fmt::format("{}m", m);
  std::int64_t h = m / 60;
  if (h < 8) {
    std::int64_t rest = m % 60;
    return rest == 0 ? fmt::format("{}h", h) : fmt::format("{}h{}m", h, rest);
  }
  if (h < 48) return fmt::format("{}h", h);
  if (h < 192) {
    std::int64_t rest = h % 24;
    return rest == 0 ? fmt::format("{}d", h / 24) : fmt::format("{}d{}h", h / 24, rest);
  }
  if (h < 24 * 365 * 2) return fmt::format("{}d", h / 24);
  if (h < 24 * 365 * 8) {
    // Years count as 365 days: 800 days is "2y70d", and exactly 730 is "2y".
    std::int64_t days = h / 24 % 365;
    return days == 0 ? fmt::format("{}y", h / 24 / 365) : fmt::format("{}y{}d", h / 24 / 365, days);
  }
  return fmt::format("{}y", h / 24 / 365);
}

std::string utcDateTime(Instant t) { return dateTime(utcParts(t.seconds)); }

std::string localDateTime(Instant t) { return dateTime(localParts(t.seconds)); }

std::string localDateTimeZone(Instant t) {
  struct tm p = localParts(t.seconds);
  return dateTime(p) + " " + zoneName(p);
}

std::string localTimeString(Instant t) {
  struct tm p = localParts(t.seconds);
  std::string out = dateTime(p);
  // Trailing zeros are trimmed, so 500000000 nanoseconds print as ".5". The check for zero is also
  // what ends the trimming loop, since a nonzero fraction has a digit to stop at.
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " " + numericOffset(p.tm_gmtoff) + " " + zoneName(p);
}

std::string localANSIC(Instant t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm p = localParts(t.seconds);
  return fmt::format("{} {} {:>2d} {:02d}:{:02d}:{:02d} {:04d}", kDays[p.tm_wday],
                     kMonths[p.tm_mon], p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec, p.tm_year + 1900);
}

// Keeps all nine digits, unlike localTimeString, so stamps have a fraction of constant width.
std::string localStamp(Instant t) { return fmt::format("{}.{:09d}", localDateTime(t), t.nanos); }

// Always in UTC, which is why the zone can be the fixed "Z". A whole second has no fraction at
// all.
std::string rfc3339Nano(Instant t) {
  struct tm p = utcParts(t.seconds);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", p.tm_year + 1900,
                                p.tm_mon + 1, p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec);
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

}  // namespace tovra::printer
