/*
 * Checks version text against one anchored grammar and ranks the results. ParseFrom takes the
 * three numbers and two optional texts from the regex groups; Compare lets the first differing
 * number decide and hands a tie to ComparePreRelease. Build metadata is kept but not compared, so
 * "1.2.3+a" and "1.2.3+b" tie.
 */
#include "lib/semver/semver.h"

#include <re2/re2.h>

#include <charconv>
#include <utility>
#include <vector>

#include "lib/strings/strings.h"

namespace semver {
namespace {

const RE2& semVerRegex() {
  // Compiled on first use: most runs of the program never compare versions.
  static const RE2 re(
      R"(^v?(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
      R"((?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
      R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)");
  return re;
}

// Overflow shows up in ec, and the check on end refuses text that was only partly consumed.
bool parseNumber(std::string_view s, int64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool isNumeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// string_view::compare promises only the sign of its result, while callers here return exactly -1,
// 0 or 1.
int sign(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

// By value, for digit strings of any length.
int compareNumeric(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    size_t i = s.find_first_not_of('0');
    return i == std::string_view::npos ? std::string_view() : s.substr(i);
  };
  a = strip(a);
  b = strip(b);
  // Without leading zeros the longer string is the larger number, so "9" ranks below "11" by size
  // alone and no conversion can overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return sign(a.compare(b));
}

template <class T>
int compareValues(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

base::Result<SemVer> ParseFrom(std::string_view text) {
  std::string major, minor, patch, pre, build;
  if (!RE2::FullMatch(text, semVerRegex(), &major, &minor, &patch, &pre, &build))
    return base::failf("invalid Semantic Version string: {}", text);
  SemVer v;
  // The grammar admits numbers of any length; one beyond 64 bits is no version we can order.
  if (!parseNumber(major, v.Major) || !parseNumber(minor, v.Minor) || !parseNumber(patch, v.Patch))
    return base::failf("invalid Semantic Version string: {}", text);
  v.PreRelease = std::move(pre);
  v.BuildMeta = std::move(build);
  v.OriginalStr = text;
  return v;
}

int SemVer::Compare(const SemVer& other) const {
  if (int c = compareValues(Major, other.Major)) return c;
  if (int c = compareValues(Minor, other.Minor)) return c;
  if (int c = compareValues(Patch, other.Patch)) return c;
  return ComparePreRelease(PreRelease, other.PreRelease);
}

int ComparePreRelease(std::string_view a, std::string_view b) {
  // An empty text means a release, which outranks its pre-releases.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : a.empty() ? 1 : -1;
  std::vector<std::string_view> as = strings::Split(a, '.'), bs = strings::Split(b, '.');
  for (size_t i = 0; i < as.size() && i < bs.size(); i++) {
    bool an = isNumeric(as[i]), bn = isNumeric(bs[i]);
    int c = an && bn ? compareNumeric(as[i], bs[i]) : an ? -1 : bn ? 1 : sign(as[i].compare(bs[i]));
    if (c) return c;
  }
  // All shared identifiers tied, so the count decides: "alpha" (1) ranks below "alpha.1" (2).
  return compareValues(as.size(), bs.size());
}

}  // namespace semver
