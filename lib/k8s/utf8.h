// UTF-8 by the rules the platform's servers apply: overlong forms, surrogates and code points
// above U+10FFFF are invalid, and an invalid sequence counts as one bad byte.
#pragma once

#include <string>
#include <string_view>

namespace k8s::utf8 {

// The length (1 to 4) of the valid sequence that starts `s`, or 0 when it is not valid.
int validLength(std::string_view s);

// The code point of the valid sequence that starts `s`; call only when validLength(s) > 0.
char32_t decode(std::string_view s, int length);

void append(std::string& out, char32_t r);

}  // namespace k8s::utf8
