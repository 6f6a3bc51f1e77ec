/*
 * Checks values of a resource and turns what is wrong into field errors at the path the caller
 * passes. The label and key checks wrap the messages of the k8s validation functions through
 * toErrorList, while URLs and floats are parsed by hand. urlParseError cuts off the fragment, lets
 * parseError take the rest apart into scheme, authority and path, and stops at the first reason
 * found. parseFloat32 lets floatSyntax decide what a number is before strtof converts it.
 */
#include "operators/deployment/apis/tovra/v1alpha1/validation.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "lib/k8s/validation.h"

namespace tovra::deployment::v1alpha1 {
namespace field = k8s::field;
namespace validation = k8s::validation;

// Stops at the first rule broken: 61 letters against a limit of 60 give Too long alone, without
// the pattern message. `maxLength` must not be negative, since the cast to std::size_t would turn
// it into a huge limit.
ErrorList validateLabelWithLength(const Path& path, int maxLength, std::string_view value) {
  if (value.empty()) return {field::Required(path)};
  if (value.size() > std::size_t(maxLength)) return {field::TooLong(path, value, maxLength)};
  return toErrorList(path, value, validation::IsDNS1035Label(value));
}

ErrorList validateLabel(const Path& path, std::string_view value) {
  if (value.empty()) return {field::Required(path)};
  return toErrorList(path, value, validation::IsDNS1035Label(value));
}

ErrorList validateSecretKey(const Path& path, std::string_view key) {
  if (key.empty()) return {field::Required(path)};
  return toErrorList(path, key, validation::IsConfigMapKey(key));
}

// Checks the key even when the name fails, so one call can report both, the name first.
ErrorList validateTovraSecretKeyRef(const Path& path, std::string_view name, std::string_view key) {
  ErrorList errs = validateLabelWithLength(path.child("name"), 60, name);
  field::append(errs, validateSecretKey(path.child("key"), key));
  return errs;
}

ErrorList toErrorList(const Path& path, const field::Value& value,
                      const std::vector<std::string>& messages) {
  ErrorList errs;
  for (const std::string& m : messages) errs.push_back(field::Invalid(path, value, m));
  return errs;
}

ErrorList validateHostOrIPv4(const Path& path, std::string_view host) {
  if (validation::IsIPv4Address(host) || validation::IsDNS1123Subdomain(host).empty()) return {};
  return {field::Invalid(path, host, "Must either be a hostname, or IPv4 address")};
}

// Empty text passes as a relative reference, so a mandatory URL needs its own check for presence.
ErrorList validateURL(const Path& path, std::string_view text) {
  auto err = urlParseError(text);
  if (!err) return {};
  return {field::Invalid(path, text, "Unable to parse URL: " + *err)};
}

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
std::string quoted(std::string_view s) { return field::Value(s).render(); }

enum class Part { path, host, other };

// Percent escapes must be complete; a host allows only its own set of characters.
std::optional<std::string> checkEscapes(std::string_view s, Part part) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
        return "invalid URL escape " + quoted(s.substr(i, 3));
      i += 2;
      continue;
    }
    // Outside a host only the escapes matter. Inside one, bytes from 0x80 up pass, which admits
    // UTF-8 names; the cast is needed because char may be signed.
    if (part != Part::host || static_cast<unsigned char>(c) >= 0x80 || isAlnum(c)) continue;
    if (std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(c) != std::string_view::npos) continue;
    return "invalid character " + quoted(s.substr(i, 1)) + " in host name";
  }
  return std::nullopt;
}

// Takes the colon together with the digits: nothing, ":" and ":80" pass, "80" does not.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> checkAuthority(std::string_view authority) {
  auto at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // Colons inside brackets belong to the address, so the port is sought after the last ']':
  // "[::1]:80" gives ":80". Without brackets the last colon starts the port.
  if (host.starts_with("[")) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    std::string_view port = host.substr(close + 1);
    if (!validOptionalPort(port)) return "invalid port " + quoted(port) + " after host";
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!validOptionalPort(port)) return "invalid port " + quoted(port) + " after host";
  }
  if (auto err = checkEscapes(host, Part::host)) return err;
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view user = authority.substr(0, at);
  for (char c : user)
    if (!isAlnum(c) && std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos)
      return "invalid userinfo";
  return checkEscapes(user, Part::other);
}

// The checks of a URL reference parser: scheme, authority, path and fragment.
std::optional<std::string> parseError(std::string_view u) {
  // Runs before the query is cut away, so it covers that too. Without the cast, a signed char
  // holding 0x80 or more would be negative and count as a control character.
  for (char c : u)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return "invalid control character in URL";
  if (u == "*") return std::nullopt;
  std::string_view scheme, rest = u;
  // Looks for a scheme: a letter, then letters, digits, '+', '-' or '.', up to a colon. "1a:b"
  // breaks off at its leading digit without a scheme, and its colon is then refused in the first
  // path segment.
  for (std::size_t i = 0; i < u.size(); ++i) {
    char c = u[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return "missing protocol scheme";
      scheme = u.substr(0, i);
      rest = u.substr(i + 1);
    }
    break;
  }
  // The query is dropped without a look at its escapes, so "/abs?q=%zz" passes.
  if (rest.ends_with("?") && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!scheme.empty()) return std::nullopt;  // opaque
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return "first path segment in URL cannot contain colon";
  }
  if ((!scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (auto err = checkAuthority(authority.substr(0, slash))) return err;
  }
  return checkEscapes(rest, Part::path);
}

// Float syntax: decimal or hexadecimal with a "p" exponent, digits optionally separated
// by underscores, or the words inf, infinity and nan.
bool floatSyntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  auto equalsFold = [&](std::string_view word) {
    if (s.size() - i != word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
      if (lower(s[i + k]) != word[k]) return false;
    return true;
  };
  if (equalsFold("inf") || equalsFold("infinity")) return true;
  if (i == 0 && equalsFold("nan")) return true;
  bool hex = i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x';
  if (hex) i += 2;
  bool digits = false, dot = false, underscores = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (dot) return false;
      dot = true;
    } else if ((c >= '0' && c <= '9') || (hex && isHex(c))) {
      digits = true;
    } else {
      break;
    }
  }
  if (!digits) return false;
  // The exponent is optional for decimals but required for hexadecimal, where 'e' is itself a
  // digit: "0x1p-2" is accepted, "0x1" is not.
  if (i < s.size() && lower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i)
      if (s[i] == '_') underscores = true;
  } else if (hex) {
    return false;
  }
  if (i != s.size()) return false;
  if (!underscores) return true;
  // Each underscore must stand between two digits (a base prefix counts as a digit).
  std::size_t k = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // `saw` is the kind of the last character: '^' at the start, '0' for a digit or the prefix, '_'
  // for an underscore, '!' for anything else. So "1_000" and "0x_1p0" pass, while "_1", "1__0",
  // "1_.5" and "1_" fail.
  char saw = '^';
  if (hex) k += 2, saw = '0';
  for (; k < s.size(); ++k) {
    char c = s[k];
    if ((c >= '0' && c <= '9') || (hex && isHex(c))) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

}  // namespace

std::optional<std::string> urlParseError(std::string_view text) {
  std::string_view u = text, fragment;
  bool hasFragment = false;
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    u = text.substr(0, hash);
    fragment = text.substr(hash + 1);
    hasFragment = true;
  }
  // An error found here quotes the text without its fragment; an error in the fragment quotes the
  // whole text.
  if (auto err = parseError(u)) return "parse " + quoted(u) + ": " + *err;
  if (auto err = hasFragment ? checkEscapes(fragment, Part::other) : std::nullopt)
    return "parse " + quoted(text) + ": " + *err;
  return std::nullopt;
}

Float32 parseFloat32(std::string_view text) {
  // strtof would skip leading spaces and ignore trailing text, so the syntax is settled first.
  // Underscores are then removed because strtof would stop at them.
  if (!floatSyntax(text)) return {};
  std::string digits;
  for (char c : text)
    if (c != '_') digits += c;
  // strtof sets errno on a range error but does not reset it on success, so an older ERANGE could
  // be mistaken for its own.
  errno = 0;
  float v = std::strtof(digits.c_str(), nullptr);
  // Below the smallest float the value rounds to zero, which is a number; above the largest
  // it is out of range.
  if (errno == ERANGE && std::isinf(v)) return {v, false};
  // Reached by "1e-50", which becomes 0, and by the word "inf", which raises no ERANGE. "1e39" has
  // already returned as infinity with ok false.
  return {v, true};
}

}  // namespace tovra::deployment::v1alpha1
