// What a test reads of and tells the regional resource API of a running platform, besides
// what the Harness offers of every HTTP fake under the name kRegional.
#pragma once

#include <string>
#include <string_view>

#include "tests/platform/harness.h"

namespace tests::platform {

// The regional API's name as an HTTP fake: h.httpCalls(kRegional), h.httpControl(kRegional,
// "objects", object), ...; its own routes are "objects", "logs" and "watches/close".
inline constexpr std::string_view kRegional = "regional";

// The regional API's CA (PEM), as the platform wrote it.
std::string regionalCA(const Harness& h);

}  // namespace tests::platform
