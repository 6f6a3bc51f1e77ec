// Field errors: what is wrong where in a resource, collected into one list and reported as one
// error. Texts follow the object model's conventions, which users of platform tools know:
//   spec.containers[0].image: Required value: a docker image
//   [spec.host: Required value, spec.routes: Required value]
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/error.h"

namespace k8s::field {

// A place in a resource: names (JSON field names, used exactly as given, so one element may
// hold a dot) and indexes (list positions or map keys).
class Path {
 public:
  explicit Path(std::string_view root) { elems_.push_back({std::string(root), false}); }

  Path child(std::string_view name) const;
  template <class... More>
  Path child(std::string_view name, std::string_view next, More... more) const {
    return child(name).child(next, more...);
  }
  Path index(std::size_t i) const;
  Path key(std::string_view k) const;

  // spec.containers[0].env[2].name; an empty key reads "[]".
  std::string String() const;

 private:
  struct Elem {
    std::string text;
    bool isIndex;
  };
  std::vector<Elem> elems_;
};

// The offending value of a field error: a text, a whole number, a boolean, null (an absent
// value) or none shown at all.
class Value {
 public:
  static Value omitted() { return Value(Kind::omitted); }
  static Value null() { return Value(Kind::null); }

  Value(std::string_view s) : kind_(Kind::text), text_(s) {}   // NOLINT: implicit on purpose
  Value(const std::string& s) : Value(std::string_view(s)) {}  // NOLINT
  Value(const char* s) : Value(std::string_view(s)) {}         // NOLINT
  Value(bool b) : kind_(Kind::boolean), number_(b) {}          // NOLINT
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I n)
      : kind_(Kind::number), number_(std::int64_t(n)) {}  // NOLINT
  // A reference: the value it refers to, or null when absent.
  template <class T>
  Value(const std::optional<T>& o) : Value(o ? Value(*o) : null()) {}  // NOLINT

  bool isOmitted() const { return kind_ == Kind::omitted; }
  // Texts in double quotes with backslash escapes, numbers in decimal.
  std::string render() const;

  bool operator==(const Value&) const = default;

 private:
  enum class Kind { omitted, null, text, number, boolean };
  explicit Value(Kind k) : kind_(k) {}
  Kind kind_;
  std::string text_;
  std::int64_t number_ = 0;
};

enum class ErrorType { Required, Invalid, Duplicate, TooLong, TooMany, NotSupported };

// "Required value", "Invalid value", ...
std::string_view displayText(ErrorType t);

struct Error {
  ErrorType type;
  std::string field;  // the path's text
  Value badValue;
  std::string detail;

  // The path, ": " and the body.
  std::string text() const;
  // The display text, then the value where the type shows one, then the detail.
  std::string body() const;
  bool operator==(const Error&) const = default;
};

using ErrorList = std::vector<Error>;

Error Required(const Path& path, std::string detail = {});
Error Invalid(const Path& path, Value value, std::string detail);
Error Duplicate(const Path& path, Value value);
Error TooLong(const Path& path, Value value, int maxLength);
Error TooMany(const Path& path, int actual, int max);
Error NotSupported(const Path& path, Value value, const std::vector<std::string_view>& valid);

inline void append(ErrorList& to, ErrorList more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// One error for the whole list, or success when it is empty. Errors with the same text as an
// earlier one are dropped; one left gives its text alone, several "[a, b, c]".
base::Result<void> toAggregate(const ErrorList& errors);

}  // namespace k8s::field
