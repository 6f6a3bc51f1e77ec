// How deep the program follows the arrays and objects of what a peer or a file wrote. Every
// reader refuses a document that nests deeper, and so every walk over what it read, which may
// recurse, stays within the stack.
#pragma once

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

}  // namespace base
