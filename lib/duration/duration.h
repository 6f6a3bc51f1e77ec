// Durations in the text form users of platform tools know: "10s", "1h30m",
// "500ms", "1.5h", "-2m3.5s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace duration {

using Duration = std::chrono::nanoseconds;

// Accepts a sequence of decimal numbers with units (ns, us, µs, ms, s, m, h),
// optionally signed; "0" alone needs no unit. Errors read
// `time: invalid duration "x"`, `time: missing unit in duration "1"` and
// `time: unknown unit "d" in duration "1d"`.
base::Result<Duration> Parse(std::string_view text);

// The shortest exact form: "0s", "1h30m0s", "1m30s", "1.5s", "500ms", "1µs".
std::string Format(Duration d);

}  // namespace duration
