#include "lib/k8s/field.h"

#include <set>

#include <fmt/format.h>

#include "lib/k8s/utf8.h"

namespace k8s::field {
namespace {

// Code points shown escaped: controls, format characters, blanks other than the space, line
// and paragraph separators, private use and non-characters. Unassigned code points are shown
// as they are.
bool isPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r < 0x600) return true;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E ||
      r == 0x1680)
    return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000)
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFDD0 && r <= 0xFDEF) || r == 0xFEFF ||
      (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  if ((r & 0xFFFE) == 0xFFFE || r >= 0xF0000) return false;
  return true;
}

// Double quotes with backslash escapes, as the platform's tools quote values.
std::string quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    int n = utf8::validLength(s.substr(i));
    if (n == 0) {
      unsigned char b = s[i++];
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 0xF];
      continue;
    }
    char32_t r = utf8::decode(s.substr(i), n);
    std::string_view seq = s.substr(i, n);
    i += n;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += char(r);
      continue;
    }
    if (isPrint(r)) {
      out += seq;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < ' ' || r == 0x7F)
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", unsigned(r));
        else if (r < 0x10000)
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", unsigned(r));
        else
          fmt::format_to(std::back_inserter(out), "\\U{:08x}", unsigned(r));
    }
  }
  out += '"';
  return out;
}

Error make(ErrorType type, const Path& path, Value value, std::string detail) {
  return Error{type, path.String(), std::move(value), std::move(detail)};
}

}  // namespace

Path Path::child(std::string_view name) const {
  Path p = *this;
  p.elems_.push_back({std::string(name), false});
  return p;
}

Path Path::index(std::size_t i) const {
  Path p = *this;
  p.elems_.push_back({std::to_string(i), true});
  return p;
}

Path Path::key(std::string_view k) const {
  Path p = *this;
  p.elems_.push_back({std::string(k), true});
  return p;
}

std::string Path::String() const {
  std::string out;
  for (std::size_t i = 0; i < elems_.size(); ++i) {
    const Elem& e = elems_[i];
    if (e.isIndex) {
      out += '[';
      out += e.text;
      out += ']';
    } else {
      if (i > 0) out += '.';
      out += e.text;
    }
  }
  return out;
}

std::string Value::render() const {
  switch (kind_) {
    case Kind::omitted:
      return "";
    case Kind::null:
      return "null";
    case Kind::text:
      return quote(text_);
    case Kind::number:
      return std::to_string(number_);
    case Kind::boolean:
      return number_ ? "true" : "false";
  }
  return "";
}

std::string_view displayText(ErrorType t) {
  switch (t) {
    case ErrorType::Required:
      return "Required value";
    case ErrorType::Invalid:
      return "Invalid value";
    case ErrorType::Duplicate:
      return "Duplicate value";
    case ErrorType::TooLong:
      return "Too long";
    case ErrorType::TooMany:
      return "Too many";
    case ErrorType::NotSupported:
      return "Unsupported value";
  }
  return "";
}

std::string Error::body() const {
  std::string s(displayText(type));
  bool showsValue = type != ErrorType::Required && type != ErrorType::TooLong;
  if (showsValue && !badValue.isOmitted()) s += ": " + badValue.render();
  if (!detail.empty()) s += ": " + detail;
  return s;
}

std::string Error::text() const { return field + ": " + body(); }

Error Required(const Path& path, std::string detail) {
  return make(ErrorType::Required, path, "", std::move(detail));
}

Error Invalid(const Path& path, Value value, std::string detail) {
  return make(ErrorType::Invalid, path, std::move(value), std::move(detail));
}

Error Duplicate(const Path& path, Value value) {
  return make(ErrorType::Duplicate, path, std::move(value), "");
}

Error TooLong(const Path& path, Value value, int maxLength) {
  return make(ErrorType::TooLong, path, std::move(value),
              fmt::format("must have at most {} bytes", maxLength));
}

Error TooMany(const Path& path, int actual, int max) {
  return make(ErrorType::TooMany, path, actual, fmt::format("must have at most {} items", max));
}

Error NotSupported(const Path& path, Value value, const std::vector<std::string_view>& valid) {
  std::string detail = "supported values: ";
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if (i > 0) detail += ", ";
    detail += quote(valid[i]);
  }
  return make(ErrorType::NotSupported, path, std::move(value), std::move(detail));
}

base::Result<void> toAggregate(const ErrorList& errors) {
  std::vector<std::string> texts;
  std::set<std::string> seen;
  for (const Error& e : errors) {
    std::string t = e.text();
    if (seen.insert(t).second) texts.push_back(std::move(t));
  }
  if (texts.empty()) return {};
  if (texts.size() == 1) return base::fail(base::Error(texts[0]));
  return base::fail(base::Error(fmt::format("[{}]", fmt::join(texts, ", "))));
}

}  // namespace k8s::field
