// What the organization tests share: the built program against a platform
// seeded with a fixture, signed in as "me" with acme as the organization of
// the context.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/platform/cli_env.h"

namespace tovra::cmd {

inline constexpr const char* kMe = "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f601";
inline constexpr const char* kAcme = "organizations/7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0d";
inline constexpr const char* kBeta = "organizations/7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0e";

struct OrganizationTest : ::testing::Test {
  std::unique_ptr<tests::platform::CLIEnv> env;

  void start(const std::string& fixture) {
    auto started = tests::platform::CLIEnv::start(
        fixture, {.user = kMe, .values = {{"organization", "acme"}}});
    ASSERT_TRUE(started) << started.error().what();
    env = std::move(*started);
  }

  // The requests of one method of the organizations service, as JSON.
  std::vector<nlohmann::json> sent(std::string_view method) {
    auto all = env->platform().requests();
    EXPECT_TRUE(all) << all.error().what();
    std::vector<nlohmann::json> out;
    for (const auto& r : all.value_or(std::vector<tests::platform::RecordedRequest>{}))
      if (r.method == "/tovra.organizations.v1alpha.Organizations/" + std::string(method))
        out.push_back(nlohmann::json::parse(r.request));
    return out;
  }
  void clear() { ASSERT_TRUE(env->platform().clearRequests()); }
};

}  // namespace tovra::cmd
