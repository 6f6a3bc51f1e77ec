// What a test reads of and tells the container registry of a running platform, besides what
// the Harness offers of every HTTP fake under the name kContainerRegistry.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "tests/platform/harness.h"

namespace tests::platform {

// The registry's name as an HTTP fake: h.httpRequests(kContainerRegistry), ...; its own
// route is "repositories".
inline constexpr std::string_view kContainerRegistry = "container-registry";

// "localhost:N", the registry's host as regions name it.
base::Result<std::string> registryHost(const Harness& h);
// The registry's CA file, as the platform wrote it.
std::string registryCaFile(const Harness& h);

}  // namespace tests::platform
