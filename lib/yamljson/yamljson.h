// YAML files that stand for JSON documents: a record's JSON form written as YAML for people to
// read and edit, and such a file read back into the JSON form.
//
//   std::string yaml = TRY(yamljson::ToYAML(R"({"name":"cart","env":[{"name":"A"}]})"));
//   std::string json = TRY(yamljson::ToJSON(yaml, shape, yamljson::Mode::strict));
//
// Writing: block style, two-space indentation, list items at the indentation of their key, the
// keys of every mapping in ascending byte order. Empty mappings and lists are written "{}" and
// "[]". A string is written plain unless a reader would take it for something else (a number, a
// boolean, null, a date, an indicator) or it holds a control character or a bidirectional
// override, and then in double quotes with escapes, so every value reads back as the JSON it came
// from and none drives the terminal it is shown on.
//
// Reading: one document (none is null). Plain scalars are read as the YAML 1.2 core schema
// says: null, ~ and nothing are null; true and false (also capitalised or in capitals) booleans;
// decimal, 0o octal and 0x hexadecimal integers and decimal fractions numbers; all else, and
// every quoted scalar, strings. Integers also as YAML 1.1 has them, which is how the platform
// reads these files: a leading zero makes an octal integer (0644 is 420, -010 is -8), and one
// with an 8 or a 9 in it is no integer but a decimal fraction (09 is 9.0). The tags !!str, !!int,
// !!float, !!bool and !!null are honoured. A key repeated within one mapping is an error in either
// mode: the document is not YAML.
//
// The reader knows what the target holds from a Shape: the kind of value at each place and,
// for a record, its keys. Keys of a record match a field's key exactly or, failing that,
// without regard to ASCII case, and come out spelt as the field's key.
//   strict:  a key that matches no field, two keys that match one field and a value of the
//            wrong kind are errors.
//   lenient: a key that matches no field is dropped with its value; of two keys that match
//            one field the later wins; a value of the wrong kind is still an error.
// null fits every kind. Errors name the line (counted from 1) and the key's path
// ("service.env[0].name"): "line 4: unknown key \"service.imag\"".
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace yamljson {

struct Field;

struct Shape {
  enum class Kind : std::uint8_t { any, string, boolean, integer, number, list, map, record };
  Kind kind = Kind::any;
  std::vector<Field> fields;           // record: its keys, in any order
  std::shared_ptr<const Shape> items;  // list: its items; map: its values (any when unset)
  std::int64_t min = std::numeric_limits<std::int64_t>::min();  // integer: its range
  std::int64_t max = std::numeric_limits<std::int64_t>::max();

  static Shape Of(Kind kind);
  static Shape Integer(std::int64_t min, std::int64_t max);
  static Shape ListOf(Shape items);
  static Shape MapOf(Shape values);
  static Shape Record(std::vector<Field> fields);
};

struct Field {
  std::string key;
  Shape shape;
};

enum class Mode : std::uint8_t { strict, lenient };

// The YAML form of a JSON document; fails when `json` is not JSON.
base::Result<std::string> ToYAML(std::string_view json);

// The compact JSON form of a YAML document read against `shape`.
base::Result<std::string> ToJSON(std::string_view yaml, const Shape& shape, Mode mode);

}  // namespace yamljson
