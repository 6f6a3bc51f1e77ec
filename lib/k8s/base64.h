// Standard base64 (RFC 4648 alphabet, "=" padding), as the object model writes byte values.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace k8s::base64 {

std::string encode(std::string_view data);

// Line breaks inside the text are skipped. A malformed text fails with
// "illegal base64 data at input byte N", N being the offset of the first bad character.
base::Result<std::string> decode(std::string_view text);

}  // namespace k8s::base64
