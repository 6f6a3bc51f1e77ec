// A few string members of a JSON object, read from its text without building the document:
// for a reader that shows only those members of many small objects, such as the fields a log
// line's format prints. It reads what a peer wrote, so it refuses what it cannot read to the
// end, and says so rather than guess: the caller then hands the text to a full parser.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace jsonfields {

// The deepest nesting the reader follows; a deeper document is left to a full parser.
inline constexpr int kMaxDepth = 64;

struct Field {
  explicit Field(std::string_view name) : key(name) {}

  std::string_view key;
  bool present = false;  // set by the read
  std::string value;     // the decoded text, when present
};

// Reads `text` as one JSON object, which white space may follow, and fills the members of
// its top level that `fields` names, each with its decoded text; of a key given twice the
// last counts, as it does for a parser that keeps the last. The text is checked to its end as
// a strict JSON parser checks it (the grammar, escapes, surrogate pairs, UTF-8).
//
// True when every member named is absent or a string. False when the text is no JSON object,
// when a member named holds another kind of value, and when the reader cannot tell what a
// full parser would say: nesting deeper than kMaxDepth, a number with an exponent or of more
// than 300 digits (which may be out of range). `fields` says nothing after a false.
bool ReadStringFields(std::string_view text, std::span<Field> fields);

}  // namespace jsonfields
