// How deep the program follows the arrays and objects of what a peer or a file wrote. Every
// reader refuses a document that nests deeper, and so every walk over what it read, which may
// recurse, stays within the stack.
#pragma once

#include <cstddef>
#include <string_view>

#include "lib/base/error.h"

namespace base {

// No document the program reads nests nearly so deep.
inline constexpr int kMaxDepth = 1000;

// Fails with "nesting deeper than 1000 levels at offset N" when the arrays and objects of the
// JSON text `text` nest deeper than kMaxDepth; says nothing of whether it is JSON at all. For
// readers that would recurse (or build a value that later walks recurse over) before they
// could count.
Result<void> CheckJSONDepth(std::string_view text);

// The same check, and "more than N values" when the text holds more than `maxValues` values
// (arrays, objects and the scalars in them; keys are not values), in the one pass. A parsed
// value costs many times its text, so a reader of a peer's reply refuses it before it builds
// anything; and a parser's own per-value hook may cost more than the parse (nlohmann's looks
// over the enclosing array at each end of an object), where this pass is linear. The count is
// exact for JSON text and says nothing of text that is no JSON.
Result<void> CheckJSONSize(std::string_view text, std::size_t maxValues);

}  // namespace base
