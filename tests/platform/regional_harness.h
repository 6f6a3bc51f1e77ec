// What a test reads of and tells the regional resource API of a running platform.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "tests/platform/harness.h"

namespace tests::platform {

// A request as the regional API received it.
struct RegionalRequest {
  std::string transport;  // "https" or "http"
  std::string method;
  std::string path;
  std::string query;                                         // as sent, escaped
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // The first value of header `name` (lower case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

base::Result<std::vector<RegionalRequest>> regionalRequests(const Harness& h);
base::Result<void> clearRegionalRequests(const Harness& h);
base::Result<void> clearRegionalFailures(const Harness& h);
// POSTs `body` to /control/regional/`what` ("fail", "objects", "logs", "watches/close").
base::Result<void> regionalControl(const Harness& h, std::string_view what,
                                   const nlohmann::json& body = nlohmann::json::object());
// The regional API's CA (PEM), as the platform wrote it.
std::string regionalCa(const Harness& h);

}  // namespace tests::platform
