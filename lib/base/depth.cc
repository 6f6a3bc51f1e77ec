#include "lib/base/depth.h"

#include <limits>

namespace base {

Result<void> CheckJSONDepth(std::string_view text) {
  // Each level takes a byte: a text no longer than the limit cannot pass it, and most texts
  // read (a log line's message, a small reply) are known so without a look.
  if (text.size() <= static_cast<std::size_t>(kMaxDepth)) return {};
  return CheckJSONSize(text, std::numeric_limits<std::size_t>::max());
}

Result<void> CheckJSONSize(std::string_view text, std::size_t maxValues) {
  // A document is one value and each member or element past the first of an array or object
  // follows a comma: so the values are one, plus one for each array or object that is not
  // empty, plus the commas.
  constexpr std::string_view kBlanks = " \t\r\n";
  std::size_t values = text.find_first_not_of(kBlanks) == std::string_view::npos ? 0 : 1;
  int depth = 0;
  auto tooMany = [&] { return failf("more than {} values", maxValues); };
  if (values > maxValues) return tooMany();
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        // A bracket or a comma in a string is text.
        for (++i; i < text.size() && text[i] != '"'; ++i)
          if (text[i] == '\\') ++i;
        break;
      case '[':
      case '{': {
        if (++depth > kMaxDepth)
          return failf("nesting deeper than {} levels at offset {}", kMaxDepth, i);
        std::size_t next = text.find_first_not_of(kBlanks, i + 1);
        if (next != std::string_view::npos && text[next] != ']' && text[next] != '}' &&
            ++values > maxValues)
          return tooMany();
        break;
      }
      case ']':
      case '}':
        // Past the closing of the outermost the text is no JSON, and the parser says so.
        if (depth > 0) --depth;
        break;
      case ',':
        if (++values > maxValues) return tooMany();
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace base
