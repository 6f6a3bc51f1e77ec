// What a test reads of the container engine of a running platform, besides what the Harness
// offers of every HTTP fake under the name kContainerEngine.
#pragma once

#include <string>
#include <string_view>

#include "tests/platform/harness.h"

namespace tests::platform {

inline constexpr std::string_view kContainerEngine = "container-engine";

// The engine's socket, as the platform made it.
inline std::string engineSocket(const Harness& h) { return h.dir() + "/engine.sock"; }
// "unix://<socket>", the engine's address as DOCKER_HOST names it.
inline std::string engineHost(const Harness& h) { return "unix://" + engineSocket(h); }

}  // namespace tests::platform
