// What a test reads of and tells the container registry of a running platform.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "tests/platform/harness.h"

namespace tests::platform {

// A request as the registry received it.
struct RegistryRequest {
  std::string method;
  std::string path;
  std::string query;                          // as sent, escaped
  std::map<std::string, std::string> params;  // the query decoded
  std::string authorization;                  // "" when absent
};

// "localhost:N", the registry's host as regions name it.
base::Result<std::string> registryHost(const Harness& h);
base::Result<std::vector<RegistryRequest>> registryRequests(const Harness& h);
base::Result<void> clearRegistryRequests(const Harness& h);
// POSTs `body` to /control/container-registry/`what` ("fail", "repositories").
base::Result<void> registryControl(const Harness& h, std::string_view what,
                                   const nlohmann::json& body);
// The registry's CA file, as the platform wrote it.
std::string registryCaFile(const Harness& h);

}  // namespace tests::platform
