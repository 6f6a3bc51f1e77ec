// The small text helpers every layer needs, in ASCII: case, trimming and
// splitting as Go's strings package has them, so code ported from that
// world reads and behaves alike. Joins are fmt::join.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace strings {

// The ASCII white space: space, \t, \n, \v, \f and \r.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";

// ASCII letters changed, every other byte kept.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equal when ASCII letters are compared without case.
bool EqualFold(std::string_view a, std::string_view b);
// s starts with prefix, ASCII letters compared without case.
bool HasPrefixFold(std::string_view s, std::string_view prefix);

// s without the leading and trailing bytes found in cutset.
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
// Trim(s, kSpace).
std::string_view TrimSpace(std::string_view s);

// The pieces between the separators: "" gives {""}, "a," gives {"a", ""}.
// The views point into s; an empty separator leaves s whole.
std::vector<std::string_view> Split(std::string_view s, char sep);
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
// Cut after every separator, each piece keeping it at its end: "a,b" gives
// {"a,", "b"}, "a," gives {"a,", ""}.
std::vector<std::string_view> SplitAfter(std::string_view s, std::string_view sep);

}  // namespace strings
