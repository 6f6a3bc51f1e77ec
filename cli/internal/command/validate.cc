/*
 * Checks labels, dotted names and host values with an optional port by syntax alone, with no
 * lookup. The host check hands the part before the colon to the subdomain check, which applies the
 * label rule between dots; the first broken rule comes back as the error.
 */
#include "cli/internal/command/validate.h"

namespace tovra::command {
namespace {

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// [a-z0-9]([-a-z0-9]*[a-z0-9])?
bool isLabel(std::string_view s) {
  // The empty test comes first because front() and back() are undefined on an empty view.
  if (s.empty() || !alnum(s.front()) || !alnum(s.back())) return false;
  for (char c : s)
    if (!alnum(c) && c != '-') return false;
  return true;
}

}  // namespace

base::Result<void> ValidateDNS1123Label(std::string_view text) {
  if (text.size() > 63) return base::failf("max length of label is {} characters", 63);
  if (!isLabel(text))
    return base::failf(
        "label must consist of lower case alphanumeric characters or '-', and must start and end "
        "with an alphanumeric character");
  return {};
}

base::Result<void> ValidateDNS1123Subdomain(std::string_view text) {
  if (text.size() > 253) return base::failf("max size of name is {} characters", 253);
  bool ok = true;
  size_t start = 0;
  while (ok) {
    size_t dot = text.find('.', start);
    // With no dot left, npos as the count takes the rest. "a..b" and "a." yield an empty label and
    // are refused.
    ok = isLabel(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!ok)
    return base::failf(
        "name must consist of lower case alphanumeric characters, '.' or '-', and must start and "
        "end with an alphanumeric character");
  return {};
}

base::Result<void> ValidateHostFlag(std::string_view host) {
  size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) != std::string_view::npos)
    return base::failf("host {} has too many components (leading 'http://'?)", host);
  std::string_view name = host.substr(0, colon);
  if (auto r = ValidateDNS1123Subdomain(name); !r)
    return base::fail(base::wrap(fmt::format("hostname {}", name), r.error()));
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    bool digits = !port.empty();
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    if (!digits) return base::failf("port {} invalid: must consist only of digits", port);
  }
  return {};
}

}  // namespace tovra::command
