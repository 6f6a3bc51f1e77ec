// Standard base64 (RFC 4648 alphabet, "=" padding): the one form the program
// reads and writes, for byte values of the object model, basic credentials,
// digests and binary metadata alike.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace base64 {

std::string Encode(std::string_view data);

// Line breaks inside the text are skipped. A malformed text fails with
// "illegal base64 data at input byte N", N being the offset of the first bad character.
base::Result<std::string> Decode(std::string_view text);

}  // namespace base64
