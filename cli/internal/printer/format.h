// Small text forms shared by the layouts and tables: cuts, name segments, ages,
// durations and the time texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovra::printer {

// The three-byte ellipsis that ends a cut text.
inline constexpr std::string_view kEllipsis = "\u2026";

// `text` when it has at most `limit` bytes; otherwise its first `keep` bytes
// followed by `suffix`. A cut never splits a UTF-8 character: it steps back to
// the start of the character that would be split.
std::string cut(std::string_view text, std::size_t limit, std::size_t keep,
                std::string_view suffix);
// A text of more than `limit` bytes becomes its first limit-1 bytes and "…".
inline std::string ellipsize(std::string_view text, std::size_t limit) {
  return cut(text, limit, limit - 1, kEllipsis);
}

// Segment k (from 0) of a "/"-separated name; empty when the name has fewer.
std::string segment(std::string_view name, std::size_t k);

// The age of `t` at `now`: 1y35d, 3d4h, 2h30m from now, 1m15s, 5s.
std::string timeAsAge(std::chrono::system_clock::time_point now,
                      std::chrono::system_clock::time_point t);
// The age of a timestamp given by its whole seconds since the epoch.
std::string ageOfSeconds(std::chrono::system_clock::time_point now, std::int64_t seconds);

// The human-readable form of a span, as service ages show it: 90s, 3h20m,
// 200d, 2y70d; "<invalid>" below -1s.
std::string HumanDuration(std::chrono::nanoseconds d);

// Calendar texts of an instant (seconds and nanoseconds since the epoch).
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};
// "2006-01-02 15:04:05" in UTC.
std::string utcDateTime(Instant t);
// "2006-01-02 15:04:05" in the local zone.
std::string localDateTime(Instant t);
// "2006-01-02 15:04:05 MST" in the local zone (a numeric offset when the zone
// has no abbreviation).
std::string localDateTimeZone(Instant t);
// "2006-01-02 15:04:05.999999999 -0700 MST" in the local zone, the fraction
// without trailing zeros and left out when zero.
std::string localTimeString(Instant t);
// "Mon Jan _2 15:04:05 2006" in the local zone.
std::string localANSIC(Instant t);
// "2006-01-02 15:04:05.123456789" in the local zone, all nine fraction digits.
std::string localStamp(Instant t);
// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped.
std::string rfc3339Nano(Instant t);

}  // namespace tovra::printer
