/*
 * Reads RFC 3339 text into a count of UTC seconds, writes it back, and splits an apiVersion into
 * group and version. Time::parse checks the form at fixed positions, then the zone, then the
 * ranges, so a text with several mistakes reports the earliest of these.
 */
#include "lib/k8s/meta.h"

#include <fmt/format.h>

namespace k8s {
namespace {

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, std::size_t pos, int n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (int i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

base::Result<Time> Time::parse(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return base::failf("parsing time \"{}\" as RFC 3339: {}", text, why);
  };
  int y, mo, d, h, mi, sec;
  // The order matters: substr throws when its start lies past the end, and each digits call has
  // already proved that the text reaches the next separator.
  if (!digits(text, 0, 4, y) || text.substr(4, 1) != "-" || !digits(text, 5, 2, mo) ||
      text.substr(7, 1) != "-" || !digits(text, 8, 2, d) || text.substr(10, 1) != "T" ||
      !digits(text, 11, 2, h) || text.substr(13, 1) != ":" || !digits(text, 14, 2, mi) ||
      text.substr(16, 1) != ":" || !digits(text, 17, 2, sec))
    return bad("not of the form 2006-01-02T15:04:05Z07:00");
  std::size_t pos = 19;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    std::size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return bad("fractional second without digits");
  }
  int offsetMinutes = 0;
  std::string_view zone = text.substr(pos);
  if (zone == "Z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int zh, zm;
    if (!digits(zone, 1, 2, zh) || !digits(zone, 4, 2, zm) || zh > 23 || zm > 59)
      return bad("invalid time zone offset");
    // "-00:30" gives -30. The offset is subtracted below, so a local 23:59:59 becomes 00:29:59 UTC
    // on the next day.
    offsetMinutes = (zh * 60 + zm) * (zone[0] == '-' ? -1 : 1);
  } else {
    return bad("missing or invalid time zone");
  }
  // Comes before date.ok(), which would also fail on a bad month and blame the day.
  if (mo < 1 || mo > 12) return bad("month out of range");
  std::chrono::year_month_day date{std::chrono::year{y}, std::chrono::month(unsigned(mo)),
                                   std::chrono::day(unsigned(d))};
  // ok() knows month lengths and leap years, so 29 February passes in 2024 but not in 2023.
  if (d < 1 || !date.ok()) return bad("day out of range");
  if (h > 23) return bad("hour out of range");
  if (mi > 59) return bad("minute out of range");
  if (sec > 59) return bad("second out of range");
  auto t = std::chrono::sys_days(date) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(sec) - std::chrono::minutes(offsetMinutes);
  return Time(std::chrono::sys_seconds(t));
}

std::string Time::rfc3339() const {
  // Rounds down rather than toward zero, so a time before 1970 keeps a non-negative time of day:
  // -1 second is 23:59:59 on 1969-12-31.
  auto days = std::chrono::floor<std::chrono::days>(t_);
  std::chrono::year_month_day date{days};
  std::chrono::hh_mm_ss<std::chrono::seconds> tod{t_ - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", int(date.year()),
                     unsigned(date.month()), unsigned(date.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count());
}

base::Result<GroupVersion> GroupVersion::parse(std::string_view apiVersion) {
  if (apiVersion.empty() || apiVersion == "/") return GroupVersion{};
  auto slash = apiVersion.find('/');
  // Without a slash the whole text is the version, so "v1" gets an empty group.
  if (slash == std::string_view::npos) return GroupVersion{"", std::string(apiVersion)};
  if (apiVersion.find('/', slash + 1) != std::string_view::npos)
    return base::failf("unexpected GroupVersion string: {}", apiVersion);
  return GroupVersion{std::string(apiVersion.substr(0, slash)),
                      std::string(apiVersion.substr(slash + 1))};
}

}  // namespace k8s
