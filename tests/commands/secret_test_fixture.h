// What the tests of the secrets, JWT-key and container-engine credential commands share: the
// platform of service_test_fixture.h with the test's objects in the resource API, and what
// the resource API received.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base64/base64.h"
#include "tests/commands/service_test_fixture.h"
#include "tests/platform/regional_harness.h"

namespace tovra::cmd::servicetest {

inline const std::string kSecrets = "/apis/tovra.io/v1alpha1/namespaces/p1/tovrasecrets";
inline const std::string kServices = "/apis/tovra.io/v1alpha1/namespaces/p1/tovraservices";
inline const std::string kRegistryConfigs =
    "/apis/tovra.io/v1alpha1/namespaces/p1/containerregistryconfigs";

inline std::string b64(const std::string& s) { return base64::Encode(s); }

// A secret of `type` whose values are given in clear.
inline json secret(const std::string& name, const std::string& type,
                   const std::map<std::string, std::string>& data, bool regional = false) {
  json s = object("tovra.io/v1alpha1", "TovraSecret", name);
  json encoded = json::object();
  for (const auto& [k, v] : data) encoded[k] = b64(v);
  s["spec"] = {{"type", type}, {"data", encoded}};
  if (regional) s["spec"]["resourceSync"] = {{"mode", "regional"}};
  return s;
}

// RegionalTest on the platform of `fixture(objects)`.
class RegionalCommandTest : public RegionalTest {
 protected:
  void start(const json& objects) { RegionalTest::start(fixture(objects)); }

  // The bodies of the writes to paths under `path` since the last clear.
  std::vector<json> writes(const std::string& path) {
    std::vector<json> out;
    auto got = env->platform().httpRequests(tests::platform::kRegional);
    for (const auto& r : got.value_or(std::vector<tests::platform::HTTPRequest>{}))
      if ((r.method == "POST" || r.method == "PUT") && r.path.starts_with(path))
        out.push_back(json::parse(r.body));
    return out;
  }
  json lastWrite(const std::string& path) {
    auto w = writes(path);
    return w.empty() ? json(nullptr) : w.back();
  }
  // The data of the last secret written, decoded.
  std::map<std::string, std::string> written() {
    std::map<std::string, std::string> out;
    json body = lastWrite(kSecrets);
    if (body.is_null()) return out;
    for (auto& [k, v] : body["spec"]["data"].items())
      out[k] = base64::Decode(v.get<std::string>()).value_or("(not base64)");
    return out;
  }
};

}  // namespace tovra::cmd::servicetest
