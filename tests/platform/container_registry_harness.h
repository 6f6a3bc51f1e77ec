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

// The documentation site on the registry's server, as an HTTP fake; its own route is "files".
inline constexpr std::string_view kDocs = "docs";

// "localhost:N", the registry's host as regions name it.
base::Result<std::string> registryHost(const Harness& h);
// The registry's CA file, as the platform wrote it.
std::string registryCAFile(const Harness& h);
// "https://localhost:N/docs", the documentation site's base address (its CA: registryCAFile).
base::Result<std::string> docsURL(const Harness& h);

}  // namespace tests::platform
