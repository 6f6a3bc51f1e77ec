// The object model's standard text checks. Each returns the messages of what is wrong with the
// text, none when it passes; pattern messages name examples and the pattern itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace k8s::validation {

// At most 63 characters of lower-case letters, digits and '-', starting with a letter and
// ending with a letter or digit.
std::vector<std::string> IsDNS1035Label(std::string_view value);
// At most 253 characters: dot-separated labels of lower-case letters, digits and '-'.
std::vector<std::string> IsDNS1123Subdomain(std::string_view value);
// A key of a secret or configuration: at most 253 characters of letters, digits, '-', '_'
// and '.', and not "." or ".." or starting with "..".
std::vector<std::string> IsConfigMapKey(std::string_view value);
std::vector<std::string> IsEnvVarName(std::string_view value);
std::vector<std::string> IsHTTPHeaderName(std::string_view value);
// Dotted decimal, leading zeros accepted; an IPv4-mapped IPv6 address also counts.
bool IsIPv4Address(std::string_view value);

// "must be no more than %d characters".
std::string MaxLenError(int length);
// "must be between %d and %d, inclusive".
std::string InclusiveRangeError(std::int64_t lo, std::int64_t hi);
// The check's sentence, " (e.g. ", the examples in single quotes, and the pattern.
std::string RegexError(std::string_view msg, std::string_view pattern,
                       const std::vector<std::string_view>& examples);

}  // namespace k8s::validation
