// Text templates in the Go template language, executed against JSON data.
//
// The data is a JSON document. `.name` reads the key "name" of an object; a
// name written with a leading capital also finds the key whose first letter is
// lower-case, so `.FriendlyName` reads "friendlyName" when there is no
// "FriendlyName". A key that is not there reads as no value, which prints as
// "<no value>". JSON numbers without a fraction or exponent are integers and
// print without decimals.
//
// A parsed Template is immutable while it executes, so one template may be
// executed from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/base/error.h"

namespace gotemplate {

// A value inside a running template: a piece of the data, a constant of the
// template text or the result of a function.
class Value {
 public:
  enum class Kind : std::uint8_t { Missing, Nil, Bool, Int, Uint, Float, String, List, Map };

  Value() = default;  // no value, as read from a missing key
  static Value nil();
  static Value ofBool(bool b);
  static Value ofInt(std::int64_t i);
  static Value ofUint(std::uint64_t u);
  static Value ofFloat(double f);
  static Value ofString(std::string s);
  // A value that owns a copy of a JSON document.
  static Value ofJSON(const nlohmann::json& j);
  // A value that refers to `j` without copying it; `j` must outlive it.
  static Value refJSON(const nlohmann::json& j);

  Kind kind() const { return kind_; }
  bool asBool() const { return b_; }
  std::int64_t asInt() const { return i_; }
  std::uint64_t asUint() const { return u_; }
  double asFloat() const { return f_; }
  const std::string& asString() const;
  // The JSON node behind a list or a map (nullptr for the other kinds).
  const nlohmann::json* json() const { return node_; }
  // A value for `j`, a node inside this list or map, that keeps it alive.
  Value element(const nlohmann::json& j) const;

  // The Go type name used in error texts: "string", "int", "float64",
  // "[]interface {}", "map[string]interface {}".
  std::string_view typeName() const;

 private:
  Kind kind_ = Kind::Missing;
  bool b_ = false;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;
  const nlohmann::json* node_ = nullptr;  // string, list or map node inside the data
  std::shared_ptr<const nlohmann::json> owner_;
};

// What a function parameter accepts. The template checks each argument before
// the call and fails with Go's texts ("wrong type for value; expected string;
// got int"), so a function body can read its arguments without checks. Any
// passes every value, a missing one as nil.
enum class Param : std::uint8_t { Any, String, Int, Float, Bool };

struct Function {
  std::vector<Param> params;
  bool variadic = false;  // the last parameter repeats zero or more times
  std::function<base::Result<Value>(std::span<const Value> args)> call;
};

using FuncMap = std::map<std::string, Function, std::less<>>;

class Template {
 public:
  explicit Template(std::string name);
  ~Template();
  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;

  const std::string& name() const { return name_; }

  // Adds functions (a name of a builtin replaces the builtin). Must come
  // before parse, which rejects calls of unknown functions.
  Template& funcs(const FuncMap& fns);

  // "missingkey=default" or "missingkey=invalid" (a missing key reads as no
  // value), "missingkey=zero" (the same for JSON data) or "missingkey=error"
  // (reading a missing key fails).
  base::Result<void> option(std::string_view opt);

  // Parses `text` as the body of this template; the {{define}} and {{block}}
  // templates in it join the set. Parsing again replaces earlier definitions.
  // Errors read "template: NAME:LINE: ...".
  base::Result<void> parse(std::string_view text);

  // Runs the template against `data`, appending to `out`. On failure `out`
  // keeps what was written before it; errors read
  // `template: NAME:LINE:COL: executing "NAME" at <...>: ...`.
  base::Result<void> execute(std::string& out, const nlohmann::json& data) const;

  struct Impl;  // the parsed set and the settings, private to the implementation

 private:
  std::string name_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gotemplate
