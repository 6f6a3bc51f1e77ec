// Text templates in the Go template language.
//
// A template runs against a Value: a JSON document, or typed data that offers
// its lists, maps and structs through Data. `.name` reads the field of that
// name of a struct, which fails when the struct's type has no such field, or
// the key of a map, which reads as no value ("<no value>") when the map lacks
// it. For JSON data a name written with a leading capital also finds the key
// whose first letter is lower-case, so `.FriendlyName` reads "friendlyName"
// when there is no "FriendlyName". JSON numbers without a fraction or
// exponent are integers and print without decimals.
//
// A parsed Template is immutable while it executes, so one template may be
// executed from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/base/error.h"

namespace gotemplate {

class Data;

// A value inside a running template: a piece of the data, a constant of the
// template text or the result of a function.
class Value {
 public:
  enum class Kind : std::uint8_t {
    Missing,
    Nil,
    Bool,
    Int,
    Uint,
    Float,
    String,
    List,
    Map,
    Struct
  };

  Value() = default;  // no value, as read from a missing key
  static Value Nil();
  // A typed pointer that points nowhere, such as an optional number that is
  // not set: it prints as <nil> where a missing value prints <no value>.
  static Value NilPointer();
  static Value OfBool(bool b);
  static Value OfInt(std::int64_t i);
  // An integer of a type that names its values (an enumeration, a duration):
  // it prints as `name`, compares as the integer, and also equals the text
  // `name`.
  static Value OfNamedInt(std::int64_t i, std::string name);
  static Value OfUint(std::uint64_t u);
  static Value OfFloat(double f);
  static Value OfString(std::string s);
  // A list, map or struct, as `data` says.
  static Value Of(std::shared_ptr<const Data> data);
  // A value that owns a copy of a JSON document.
  static Value OfJSON(const nlohmann::json& j);
  // A value that refers to `j` without copying it; `j` must outlive it.
  static Value RefJSON(const nlohmann::json& j);

  Kind kind() const { return kind_; }
  bool isNilPointer() const { return kind_ == Kind::Nil && pointer_; }
  bool asBool() const { return b_; }
  std::int64_t asInt() const { return i_; }
  std::uint64_t asUint() const { return u_; }
  double asFloat() const { return f_; }
  // The text of a string; the name of a named integer.
  const std::string& asString() const { return s_; }
  bool isNamed() const { return kind_ == Kind::Int && named_; }
  // The data behind a list, map or struct (nullptr for the other kinds).
  const Data* data() const { return data_.get(); }
  const std::shared_ptr<const Data>& shared() const { return data_; }

  // The Go type name used in error texts: "string", "int", "float64",
  // "[]interface {}", "map[string]interface {}", a struct's type.
  std::string typeName() const;

 private:
  Kind kind_ = Kind::Missing;
  bool b_ = false;
  bool named_ = false;
  bool pointer_ = false;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;
  std::shared_ptr<const Data> data_;
};

// The data behind a list, a map or a struct. Implementations read JSON
// nodes, records, messages or resources in place; they must not change while
// a template runs, and what they refer to must outlive the run.
class Data {
 public:
  virtual ~Data() = default;
  // List, Map or Struct.
  virtual Value::Kind kind() const = 0;
  // The Go-style type name of error texts and %T.
  virtual std::string typeName() const = 0;
  // Lists and maps: the number of elements.
  virtual std::size_t size() const { return 0; }
  // Lists: element i, below size().
  virtual Value at(std::size_t i) const;
  // Maps: every entry in ascending key order; structs: every field in
  // declared order under its own name. Stops when `fn` returns false.
  virtual void each(const std::function<bool(std::string_view key, const Value& v)>& fn) const;
  // Maps: the entry of `key`, if there is one. Structs: the field that
  // `key` names, in any of the spellings the struct accepts; nullopt when
  // its type has no such field.
  virtual std::optional<Value> find(std::string_view key) const = 0;
  // What `.key` reads: find(key), unless the data knows other spellings.
  virtual std::optional<Value> field(std::string_view key) const { return find(key); }
  // Structs: true for a pointer to a struct that points nowhere (an absent
  // sub-record or message). It prints as <nil> and is false, but still has
  // its type's fields, which read as their zero values.
  virtual bool isNil() const { return false; }
  // Structs whose type has a text form of its own (a time, Go's Stringer):
  // that text, which %v and %s print instead of the fields.
  virtual std::optional<std::string> text() const { return std::nullopt; }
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

  const std::string& Name() const { return name_; }

  // Adds functions (a name of a builtin replaces the builtin). Must come
  // before parse, which rejects calls of unknown functions.
  Template& Funcs(const FuncMap& fns);

  // "missingkey=default" or "missingkey=invalid" (a missing key reads as no
  // value), "missingkey=zero" (the same for JSON data) or "missingkey=error"
  // (reading a missing key fails).
  base::Result<void> Option(std::string_view opt);

  // Parses `text` as the body of this template; the {{define}} and {{block}}
  // templates in it join the set. Parsing again replaces earlier definitions.
  // Errors read "template: NAME:LINE: ...".
  base::Result<void> Parse(std::string_view text);

  // Runs the template against `data`, appending to `out`. On failure `out`
  // keeps what was written before it; errors read
  // `template: NAME:LINE:COL: executing "NAME" at <...>: ...`.
  base::Result<void> Execute(std::string& out, const Value& data) const;
  base::Result<void> Execute(std::string& out, const nlohmann::json& data) const;

  struct Impl;  // the parsed set and the settings, private to the implementation

 private:
  std::string name_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gotemplate
