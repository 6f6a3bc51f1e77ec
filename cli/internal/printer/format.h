// Small text forms shared by the layouts and tables: cuts, name segments, ages,
// durations, the time texts, and the escaping of text that comes from outside.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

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

// Text from a server or a file as the text form shows it: control characters
// written as Go writes them in literals (\n, \t, \x1b, \u009b) and bytes that
// are not UTF-8 as \xff, so that the text can neither drive the terminal nor
// break a line or a table cell.
std::string escapeAllControls(std::string_view text);
// The same, except that line ends and tabs stay: for text of several lines
// that is written as lines of its own, outside any table.
std::string escapeControlsInLines(std::string_view text);

namespace detail {
template <class T>
constexpr bool isText = std::is_convertible_v<const std::remove_cvref_t<T>&, std::string_view>;
template <bool keepLines, class T>
decltype(auto) escaped(T&& v) {
  if constexpr (!isText<T>)
    return std::forward<T>(v);
  else if constexpr (keepLines)
    return escapeControlsInLines(std::string_view(v));
  else
    return escapeAllControls(std::string_view(v));
}
// What fmt sees of an argument once it is escaped.
template <class T>
using Escaped = std::conditional_t<isText<T>, std::string, T>;
}  // namespace detail

// fmt::format for the text form: the format is the layout's own text, every
// text among the arguments comes from outside and is escaped.
template <class... A>
std::string textf(fmt::format_string<detail::Escaped<A>...> format, A&&... args) {
  return fmt::format(format, detail::escaped<false>(std::forward<A>(args))...);
}
// The same for messages, which stand outside any table: line ends and tabs in
// the arguments stay.
template <class... A>
std::string messagef(fmt::format_string<detail::Escaped<A>...> format, A&&... args) {
  return fmt::format(format, detail::escaped<true>(std::forward<A>(args))...);
}

// Segment k (from 0) of a "/"-separated name; empty when the name has fewer.
std::string segment(std::string_view name, std::size_t k);

// The age of `t` at `now`: 1y35d, 3d4h, 2h30m from now, 1m15s, 5s.
std::string timeAsAge(std::chrono::system_clock::time_point now,
                      std::chrono::system_clock::time_point t);
// The age of a timestamp given by its whole seconds since the epoch.
std::string ageOfSeconds(std::chrono::system_clock::time_point now, std::int64_t seconds);

// The human-readable form of a span, as service ages show it: 90s, 3h20m,
// 200d, 2y70d; "<invalid>" below -1s. In seconds, so that the age of an unset timestamp
// (year 1) fits.
std::string HumanDuration(std::chrono::seconds d);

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
