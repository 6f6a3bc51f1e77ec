// Times as the configuration and cache files write them: RFC 3339 in the
// machine's local zone (the offset of that zone at the instant, "Z" when it
// is zero), as users read the rest of their system's times.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::config {

using Time = std::chrono::system_clock::time_point;

// With the fraction of the second, up to nine digits, trailing zeros dropped:
// "2024-03-05T14:07:09.1234Z".
std::string formatTimestamp(Time t);

// Whole seconds, the fraction cut off: "2024-03-05T15:07:09+01:00".
std::string formatTimestampSeconds(Time t);

// RFC 3339 with or without a fraction (digits beyond nanoseconds are cut).
std::optional<Time> parseTimestamp(std::string_view text);

// The same local clock time `days` calendar days later, so a day across a
// change of daylight saving time may be 23 or 25 hours long.
Time addCalendarDays(Time t, int days);

}  // namespace tovra::config
