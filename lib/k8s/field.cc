/*
 * Builds field errors and turns them into text. A Path grows by copying, so a validator can keep
 * one prefix and branch from it for many fields. The constructors such as Required() freeze the
 * path to text through make(), body() decides which parts to show, and toAggregate() folds a list
 * of errors into a single result.
 */
#include "lib/k8s/field.h"

#include <set>

#include <fmt/format.h>

#include "lib/strconv/strconv.h"

namespace k8s::field {
namespace {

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
  // Positions and map keys both become bracketed elements; only the source of their text differs.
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
      // The root gets no dot and neither does a bracket, so spec, containers, index 0, image gives
      // "spec.containers[0].image".
      if (i > 0) out += '.';
      out += e.text;
    }
  }
  return out;
}

std::string Value::render() const {
  switch (kind_) {
    // An empty text renders as two quotes, so this blank result belongs to the omitted kind;
    // body() tests isOmitted() first to avoid a stray ": ".
    case Kind::omitted:
      return "";
    case Kind::null:
      return "null";
    case Kind::text:
      return strconv::Quote(text_);
    case Kind::number:
      return std::to_string(number_);
    case Kind::boolean:
      // Booleans are kept in number_ as 0 or 1.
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
  // A missing value has nothing to show and an overlong one would flood the message. TooLong
  // errors still carry badValue, so it counts when errors are compared.
  bool showsValue = type != ErrorType::Required && type != ErrorType::TooLong;
  if (showsValue && !badValue.isOmitted()) s += ": " + badValue.render();
  if (!detail.empty()) s += ": " + detail;
  return s;
}

std::string Error::text() const { return field + ": " + body(); }

Error Required(const Path& path, std::string detail) {
  // The empty text is a placeholder that body() does not print for this type.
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
  // The count itself is the offending value: 2 items with a limit of 1 read "Too many: 2: must
  // have at most 1 items".
  return make(ErrorType::TooMany, path, actual, fmt::format("must have at most {} items", max));
}

Error NotSupported(const Path& path, Value value, const std::vector<std::string_view>& valid) {
  std::string detail = "supported values: ";
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if (i > 0) detail += ", ";
    detail += strconv::Quote(valid[i]);
  }
  return make(ErrorType::NotSupported, path, std::move(value), std::move(detail));
}

base::Result<void> toAggregate(const ErrorList& errors) {
  std::vector<std::string> texts;
  std::set<std::string> seen;
  for (const Error& e : errors) {
    std::string t = e.text();
    // The set gets a copy before `t` is moved into the list, which keeps first-seen order. The
    // whole text is compared, so the same fault on two paths stays as two entries.
    if (seen.insert(t).second) texts.push_back(std::move(t));
  }
  if (texts.empty()) return {};
  if (texts.size() == 1) return base::fail(base::Error(texts[0]));
  return base::fail(base::Error(fmt::format("[{}]", fmt::join(texts, ", "))));
}

}  // namespace k8s::field
