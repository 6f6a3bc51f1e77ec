/*
 * Checks text against fixed naming rules and gathers one message for each rule that it breaks. The
 * name checks share one course: a length limit where there is one, then the pattern through
 * fullMatch, then for keys and variable names the directory names in chDirPrefix, so the messages
 * come in that order. The address check uses no pattern; it reads the digits by hand and leaves
 * IPv6 text to inet_pton.
 */
#include "lib/k8s/validation.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

namespace k8s::validation {
namespace {

constexpr std::string_view kDNS1035LabelFmt = "[a-z]([-a-z0-9]*[a-z0-9])?";
constexpr std::string_view kDNS1035LabelMsg =
    "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an "
    "alphabetic character, and end with an alphanumeric character";
constexpr int kDNS1035LabelMaxLength = 63;

// Each dot must be followed by a label of at least one character, so "a..b" fails. A label has no
// length limit of its own here; only the limit on the whole text applies.
constexpr std::string_view kDNS1123SubdomainFmt =
    "[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*";
constexpr std::string_view kDNS1123SubdomainMsg =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
    "'.', and must start and end with an alphanumeric character";
constexpr int kDNS1123SubdomainMaxLength = 253;

constexpr std::string_view kConfigMapKeyFmt = "[-._a-zA-Z0-9]+";
constexpr std::string_view kConfigMapKeyMsg =
    "a valid config key must consist of alphanumeric characters, '-', '_' or '.'";

// The first class is the second without the digits, which is why "1abc" fails and "a1" passes.
constexpr std::string_view kEnvVarNameFmt = "[-._a-zA-Z][-._a-zA-Z0-9]*";
constexpr std::string_view kEnvVarNameMsg =
    "a valid environment variable name must consist of alphabetic characters, digits, '_', "
    "'-', or '.', and must not start with a digit";

constexpr std::string_view kHTTPHeaderNameFmt = "[-A-Za-z0-9]+";
constexpr std::string_view kHTTPHeaderNameMsg =
    "a valid HTTP header must consist of alphanumeric characters or '-'";

// A pattern that the whole text must match, compiled once on first use and only read after.
class Pattern {
 public:
  // The group makes both anchors hold for the whole format, even for one with alternatives at its
  // top level.
  explicit Pattern(std::string_view fmt) : re_("^(?:" + std::string(fmt) + ")$", options()) {}
  bool matches(std::string_view value) const {
    return RE2::FullMatch(re2::StringPiece(value.data(), value.size()), re_);
  }

 private:
  static RE2::Options options() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }
  RE2 re_;
};

// Finds the compiled pattern by comparing the text of the format. The statics are built together
// on the first call, which the language makes safe between threads. Whatever is not one of the
// first four formats is matched as a header name, so a new format needs its own pattern and its
// own branch here.
bool fullMatch(std::string_view fmt, std::string_view value) {
  static const Pattern dns1035(kDNS1035LabelFmt), dns1123(kDNS1123SubdomainFmt),
      configKey(kConfigMapKeyFmt), envVar(kEnvVarNameFmt), header(kHTTPHeaderNameFmt);
  const Pattern& p = fmt == kDNS1035LabelFmt       ? dns1035
                     : fmt == kDNS1123SubdomainFmt ? dns1123
                     : fmt == kConfigMapKeyFmt     ? configKey
                     : fmt == kEnvVarNameFmt       ? envVar
                                                   : header;
  return p.matches(value);
}

// "." and ".." would escape a mounted directory.
void chDirPrefix(std::string_view value, std::vector<std::string>& out) {
  // The exact names come before the prefix test because ".." also starts with ".."; a value thus
  // gets one message at most. "..a" gets the last one, and ".a" passes.
  if (value == ".")
    out.push_back("must not be '.'");
  else if (value == "..")
    out.push_back("must not be '..'");
  else if (value.starts_with(".."))
    out.push_back("must not start with '..'");
}

// Four decimal parts of 0 to 255, leading zeros allowed.
std::optional<std::array<unsigned char, 4>> parseIPv4(std::string_view s) {
  std::array<unsigned char, 4> ip{};
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      value = value * 10 + unsigned(s[n] - '0');
      // Tested after each digit, so value is at most 255 * 10 + 9 and cannot overflow, however
      // long the run of digits. Leading zeros leave it at 0: "001" goes 0, 0, 1.
      if (value > 255) return std::nullopt;
      ++n;
    }
    // An empty part, as in "1..2.3", or a sign ends here.
    if (n == 0) return std::nullopt;
    ip[part] = static_cast<unsigned char>(value);
    s.remove_prefix(n);
  }
  // Anything after the fourth part, be it ".5" or a blank, makes the text invalid.
  if (!s.empty()) return std::nullopt;
  return ip;
}

bool isIPv4MappedIPv6(std::string_view s) {
  std::string text(s);
  // The embedded IPv4 part may carry leading zeros, which inet_pton refuses.
  auto colon = text.rfind(':');
  if (colon != std::string::npos && text.find('.', colon) != std::string::npos) {
    auto v4 = parseIPv4(std::string_view(text).substr(colon + 1));
    if (!v4) return false;
    text = fmt::format("{}{:x}:{:x}", text.substr(0, colon + 1), (*v4)[0] << 8 | (*v4)[1],
                       (*v4)[2] << 8 | (*v4)[3]);
  }
  unsigned char ip[16];
  if (inet_pton(AF_INET6, text.c_str(), ip) != 1) return false;
  static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // Comparing the parsed bytes and not the text lets every spelling of the prefix that inet_pton
  // accepts count. "::1" parses but differs from it.
  return std::memcmp(ip, prefix, sizeof prefix) == 0;
}

}  // namespace

std::string MaxLenError(int length) {
  return fmt::format("must be no more than {} characters", length);
}

std::string InclusiveRangeError(std::int64_t lo, std::int64_t hi) {
  return fmt::format("must be between {} and {}, inclusive", lo, hi);
}

std::string RegexError(std::string_view msg, std::string_view pattern,
                       const std::vector<std::string_view>& examples) {
  std::string out(msg);
  if (examples.empty())
    return out + " (regex used for validation is '" + std::string(pattern) + "')";
  out += " (e.g. ";
  for (std::size_t i = 0; i < examples.size(); ++i) {
    if (i > 0) out += " or ";
    // The comma and blank follow each example, the ones before " or " included, so two examples
    // read "'my-name',  or 'abc-123', regex used" with two blanks. The tests compare this text
    // exactly.
    out += "'" + std::string(examples[i]) + "', ";
  }
  out += "regex used for validation is '" + std::string(pattern) + "')";
  return out;
}

std::vector<std::string> IsDNS1035Label(std::string_view value) {
  std::vector<std::string> out;
  // The length does not cut the check short: 64 capitals give the length message and then the
  // pattern message.
  if (value.size() > kDNS1035LabelMaxLength) out.push_back(MaxLenError(kDNS1035LabelMaxLength));
  if (!fullMatch(kDNS1035LabelFmt, value))
    out.push_back(RegexError(kDNS1035LabelMsg, kDNS1035LabelFmt, {"my-name", "abc-123"}));
  return out;
}

std::vector<std::string> IsDNS1123Subdomain(std::string_view value) {
  std::vector<std::string> out;
  if (value.size() > kDNS1123SubdomainMaxLength)
    out.push_back(MaxLenError(kDNS1123SubdomainMaxLength));
  if (!fullMatch(kDNS1123SubdomainFmt, value))
    out.push_back(RegexError(kDNS1123SubdomainMsg, kDNS1123SubdomainFmt, {"example.com"}));
  return out;
}

std::vector<std::string> IsConfigMapKey(std::string_view value) {
  std::vector<std::string> out;
  // Keys share the 253 limit of subdomains but none of their rules on how a name starts or ends.
  if (value.size() > kDNS1123SubdomainMaxLength)
    out.push_back(MaxLenError(kDNS1123SubdomainMaxLength));
  if (!fullMatch(kConfigMapKeyFmt, value))
    out.push_back(
        RegexError(kConfigMapKeyMsg, kConfigMapKeyFmt, {"key.name", "KEY_NAME", "key-name"}));
  // The pattern accepts "." and "..", as dots are among its characters, so these names have to be
  // refused separately.
  chDirPrefix(value, out);
  return out;
}

std::vector<std::string> IsEnvVarName(std::string_view value) {
  std::vector<std::string> out;
  if (!fullMatch(kEnvVarNameFmt, value))
    out.push_back(
        RegexError(kEnvVarNameMsg, kEnvVarNameFmt, {"my.env-name", "MY_ENV.NAME", "MyEnvName1"}));
  chDirPrefix(value, out);
  return out;
}

std::vector<std::string> IsHTTPHeaderName(std::string_view value) {
  std::vector<std::string> out;
  if (!fullMatch(kHTTPHeaderNameFmt, value))
    out.push_back(RegexError(kHTTPHeaderNameMsg, kHTTPHeaderNameFmt, {"X-Header-Name"}));
  return out;
}

bool IsIPv4Address(std::string_view value) {
  if (parseIPv4(value)) return true;
  // Text without a colon cannot be IPv6, so it is refused without the copy that isIPv4MappedIPv6
  // makes.
  return value.find(':') != std::string_view::npos && isIPv4MappedIPv6(value);
}

}  // namespace k8s::validation
