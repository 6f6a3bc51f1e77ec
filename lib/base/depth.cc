#include "lib/base/depth.h"

namespace base {

Result<void> CheckJSONDepth(std::string_view text) {
  // Each level takes a byte: a text no longer than the limit cannot pass it, and most texts
  // read (a log line's message, a small reply) are known so without a look.
  if (text.size() <= static_cast<std::size_t>(kMaxDepth)) return {};
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        // A bracket in a string nests nothing.
        for (++i; i < text.size() && text[i] != '"'; ++i)
          if (text[i] == '\\') ++i;
        break;
      case '[':
      case '{':
        if (++depth > kMaxDepth)
          return failf("nesting deeper than {} levels at offset {}", kMaxDepth, i);
        break;
      case ']':
      case '}':
        // Past the closing of the outermost the text is no JSON, and the parser says so.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace base
