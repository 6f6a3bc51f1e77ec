// The object model's names for the program's one base64 (lib/base64), kept for
// the code that still spells them so.
#pragma once

#include <string>
#include <string_view>

#include "lib/base64/base64.h"

namespace k8s::base64 {

inline std::string encode(std::string_view data) { return ::base64::Encode(data); }
inline base::Result<std::string> decode(std::string_view text) { return ::base64::Decode(text); }

}  // namespace k8s::base64
