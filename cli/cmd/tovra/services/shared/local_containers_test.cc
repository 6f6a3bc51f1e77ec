/*
 * Checks how image references are classified and how the console and name queries behave with a
 * running, a stopped and an unreachable engine. The engine is a harness fed from a JSON fixture,
 * and the code under test is led to it through an environment variable.
 */
#include "cli/cmd/tovra/services/shared/local_containers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "tests/platform/container_engine_harness.h"

namespace tovra::cmd {
namespace {

using nlohmann::json;
using tests::platform::Harness;

// The deployment settings at their build defaults.
std::string noEnv(const std::string&) { return ""; }

// Each row gives a reference, whether it counts as a runtime, and its version. A matching image
// name on another registry host is not enough, and a reference without a colon is its own version.
TEST(LocalContainers, ImagesAndVersions) {
  struct Case {
    std::string image;
    bool runtime;
    std::string version;
  } cases[] = {
      {"registry.tovra.io/tovra-runtime:1.41.0", true, "1.41.0"},
      {"images.tovra.io/tovra-runtime:1.42.1", true, "1.42.1"},
      {"registry.tovra.io/tovra-proxy:0.9", true, "0.9"},
      {"registry.tovra.io/tovra-runtime", true, "registry.tovra.io/tovra-runtime"},
      {"registry.tovra.io/local-console:1.2.0", false, "1.2.0"},
      {"example.com/tovra-runtime:1.0", false, "1.0"},
      {"localhost:5000/app", false, "5000/app"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isRuntime(c.image, noEnv), c.runtime) << c.image;
    EXPECT_EQ(getContainerVersion(c.image), c.version) << c.image;
  }
  EXPECT_EQ(localConsoleImageName(noEnv), "registry.tovra.io/local-console:1.2.0");
  // The 1.1.0 tag differs from the version a local run starts, which shows that only the
  // repository decides.
  EXPECT_TRUE(isLocalConsole({.Image = "registry.tovra.io/local-console:1.1.0"}, noEnv));
  EXPECT_FALSE(isLocalConsole({.Image = "registry.tovra.io/tovra-runtime:1.41.0"}, noEnv));
}

// The console is down unless its container runs, and when the engine can't be asked.
TEST(LocalContainers, ConsoleDown) {
  json running = {
      {"containerEngine",
       {{"containers",
         {{{"Id", "a"}, {"Names", {"/x"}}, {"Image", "registry.tovra.io/tovra-runtime:1"}},
          {{"Id", "b"}, {"Names", {"/y"}}, {"Image", "registry.tovra.io/local-console:1.2.0"}}}}}}};
  // Only the console's state changes; the runtime container keeps running in both fixtures.
  json stopped = running;
  stopped["containerEngine"]["containers"][1]["State"] = "exited";
  for (const auto& [fixture, down] : {std::pair{running, false}, std::pair{stopped, true}}) {
    auto h = Harness::start(fixture.dump());
    ASSERT_TRUE(h) << h.error().text();
    setenv("DOCKER_HOST", tests::platform::engineHost(**h).c_str(), 1);
    EXPECT_EQ(isLocalConsoleDown(noEnv), down) << fixture.dump();
    // No socket exists at this path, so the connection fails whatever the fixture says.
    setenv("DOCKER_HOST", ("unix://" + (*h)->dir() + "/none.sock").c_str(), 1);
    EXPECT_TRUE(isLocalConsoleDown(noEnv));
    auto byName = runtimeContainersByName(noEnv);
    // The same failure that isLocalConsoleDown absorbs must surface here as an error.
    ASSERT_FALSE(byName);
    EXPECT_TRUE(byName.error().text().starts_with("cannot reach the container engine"))
        << byName.error().text();
  }
  // The variable belongs to the whole process, so later tests would otherwise inherit the dead
  // address.
  unsetenv("DOCKER_HOST");
}

}  // namespace
}  // namespace tovra::cmd
