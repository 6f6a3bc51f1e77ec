// The platform of the observability tests: the services tests' project p1 in the regions r1
// (primary) and r2, and its "default" observability object, seeded anew by each case.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/commands/in_process.h"
#include "tests/commands/service_test_fixture.h"
#include "tests/platform/regional_harness.h"

namespace tovra::cmd::observabilitytest {

using nlohmann::json;

inline const std::string kDefault =
    "/apis/tovra.io/v1alpha1/namespaces/p1/tovraobservabilities/default";
inline const char* const kConfirmation =
    "Observability configuration updated. The new configuration will not be applied to existing "
    "services until they are restarted.\n";

class ObservabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = tests::platform::CLIEnv::start(servicetest::fixture(json::array()),
                                                  servicetest::cliOptions());
    ASSERT_TRUE(started) << started.error().what();
    env = std::move(*started);
    env->env["PATH"] = "/usr/bin:/bin";
    env->env["TMPDIR"] = env->home();
    seed({{"exporter", json::object()}});
  }

  // Stores the object with `spec`, as the platform would, with a version of its own.
  void seed(const json& spec) {
    json o = servicetest::object("tovra.io/v1alpha1", "TovraObservability", "default");
    o["spec"] = spec;
    ASSERT_TRUE(env->platform().httpControl(tests::platform::kRegional, "objects", o));
  }

  std::vector<std::string> sent() {
    auto got = env->platform().httpCalls(tests::platform::kRegional);
    EXPECT_TRUE(got) << got.error().what();
    return got.value_or(std::vector<std::string>{});
  }
  void clear() { ASSERT_TRUE(env->platform().clearHTTPRequests(tests::platform::kRegional)); }

  // The body of the last write.
  json lastWrite() {
    auto got = env->platform().httpRequests(tests::platform::kRegional);
    EXPECT_TRUE(got);
    for (auto it = got->rbegin(); it != got->rend(); ++it)
      if (it->method == "PUT") return json::parse(it->body);
    return nullptr;
  }
  // The spec as the platform now stores it.
  json storedSpec() {
    auto r = runInProcess(*env, {"projects", "observability", "get", "-o", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out, nullptr, false);
  }

  std::unique_ptr<tests::platform::CLIEnv> env;
};

}  // namespace tovra::cmd::observabilitytest
