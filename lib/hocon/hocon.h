// A reader of HOCON documents, the configuration format that extends JSON with
// comments, unquoted keys and strings, dotted paths, optional commas and
// braces, object merging, substitutions and the inclusion of other files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace hocon {

namespace detail {
struct Pending;
struct Access;
}  // namespace detail

class Value {
 public:
  enum class Kind { null, boolean, number, string, array, object };

  Value() = default;
  static Value Null() { return Value(); }
  static Value Boolean(bool b);
  static Value Number(std::string text);  // as written: "9000", "1.5e3"
  static Value String(std::string text);
  static Value Array(std::vector<Value> items);
  static Value Object();

  Kind kind() const { return kind_; }
  bool IsObject() const { return kind_ == Kind::object; }

  // The text of a string, number or boolean ("true"/"false"); empty otherwise.
  const std::string& Text() const { return text_; }
  const std::vector<Value>& Items() const { return items_; }
  // The members of an object in the order they first appeared.
  const std::vector<std::pair<std::string, Value>>& Members() const { return members_; }

  // The value at a dotted path ("a.b.c"; a quoted element keeps its dots:
  // `a."b.c"`), or nullptr.
  const Value* Find(std::string_view path) const;

  // The value at `path` converted as HOCON's getters convert: a string of a
  // number is a number, "yes"/"on" are true. Absent or not convertible: empty.
  std::optional<std::string> GetString(std::string_view path) const;
  std::optional<std::int64_t> GetInt(std::string_view path) const;
  std::optional<double> GetDouble(std::string_view path) const;
  std::optional<bool> GetBool(std::string_view path) const;

  // Objects only: the member named `key`, made (as an empty object) or kept.
  Value& Member(const std::string& key);
  const Value* MemberOrNull(std::string_view key) const;
  Value* MemberOrNull(std::string_view key);
  // Objects only: sets `key`, merging into an object already there when both are objects.
  void Set(const std::string& key, Value v);
  void Push(Value v);

 private:
  friend struct detail::Access;
  Kind kind_ = Kind::null;
  std::string text_;
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
  // While a document is read: a value that waits for its substitutions.
  // None is left in what Parse returns.
  std::shared_ptr<detail::Pending> pending_;
};

// The value of an environment variable, nothing when it is unset.
using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

// What a document may take, so that one written to hurt the reader is refused
// instead of exhausting the stack or the memory.
struct Limits {
  // Objects and arrays inside one another, the root object and the objects
  // that dotted keys make included.
  int maxDepth = 128;
  // What the document may take in memory, near enough, once substitutions
  // have copied values into it: each one copies, so a few lines that each
  // repeat the line before would otherwise double it line by line.
  size_t maxSize = size_t{8} << 20;
  // Files that include one another, the document's own file the first.
  int maxIncludeDepth = 8;
  // Files included in all.
  int maxIncludes = 64;
};

// The detail of an error that a limit caused.
struct LimitExceeded {};

// The detail of a Reader's error for a file that does not exist.
struct NotFound {};

// Reads a file that a document includes, bounded as the caller reads such files.
using Reader = std::function<base::Result<std::string>(const std::string& path)>;

// Parses a whole document; the root is always an object (its braces may be
// left out). A substitution takes the value its path has in the whole
// document, a field's own earlier value when it names that field, else the
// variable of that name that `env` gives; substitutions that wait on one
// another in a circle are an error. Errors name the line: "line 3: expecting
// a value". A text read from no file can include nothing.
base::Result<Value> Parse(std::string_view text, const Lookup& env = {}, Limits limits = {});

// Parses `text`, read from the file `path`. `include "name"`, `include
// file("name")` and `include required(...)` of either read the file `name`
// relative to the folder of the file that includes it, with `read`; a file
// that is not there is left out unless it is required. Its keys join the
// object the statement stands in. Errors in an included file name it:
// "/etc/app/common.conf: line 2: expecting a value".
base::Result<Value> ParseFile(const std::string& path, std::string_view text, const Reader& read,
                              const Lookup& env = {}, Limits limits = {});

}  // namespace hocon
