// A parsed JSON document and the compact writer of the object model's wire form.
//
// The writer produces exactly what the platform's servers and their usual JSON encoder
// write: no blanks, "<", ">" and "&" escaped as \u003c, \u003e and \u0026, U+2028 and
// U+2029 escaped, and every byte of invalid UTF-8 replaced by \ufffd. Round trips therefore
// give the same bytes back, and a printer can re-indent the text without reparsing numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace k8s::json {

struct Member;

struct Value {
  enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object };
  Kind kind = Kind::Null;
  // The literal of a number as written (so raw JSON keeps it), or the decoded text of a string.
  std::string text;
  std::vector<Value> items;
  std::vector<Member> members;  // in document order, duplicates kept
};

struct Member {
  std::string key;
  Value value;
};

// The word used for a value's kind in error messages ("string", "number", "object", ...).
const char* kindName(const Value& v);

// The most values a document may hold. A value takes about 88 bytes here, far more than the
// two bytes of a "0," in the text: without a bound, a reply within its size limit could take
// gigabytes. This many take under 200 MiB, and a resource list of this many values is far
// larger than any the platform sends.
inline constexpr std::size_t kMaxValues = std::size_t(1) << 21;

// Parses one JSON document. Invalid UTF-8 in a string, nesting deeper than 1000 levels, more
// than `maxValues` values and trailing data are errors; error texts name the problem and its
// byte offset.
base::Result<Value> parse(std::string_view text, std::size_t maxValues = kMaxValues);

class Writer {
 public:
  void null() { sep(), out_ += "null"; }
  void boolean(bool b) { sep(), out_ += b ? "true" : "false"; }
  void integer(std::int64_t n);
  void string(std::string_view s) { sep(), quote(s); }
  void value(const Value& v);
  void beginObject() { sep(), out_ += '{', first_ = true; }
  void endObject() { out_ += '}', first_ = false; }
  void beginArray() { sep(), out_ += '[', first_ = true; }
  void endArray() { out_ += ']', first_ = false; }
  // The next value belongs to this key.
  void key(std::string_view k);

  std::string take() { return std::move(out_); }
  const std::string& text() const { return out_; }

 private:
  void sep() {
    if (!first_ && !afterKey_) out_ += ',';
    first_ = afterKey_ = false;
  }
  void quote(std::string_view s);

  std::string out_;
  bool first_ = true;
  bool afterKey_ = false;
};

// The compact form of a value.
std::string compact(const Value& v);

}  // namespace k8s::json
