// Every road that reads a list from a peer, against a reply of many minimal items: a list of
// empty objects costs two bytes an item as text and a whole record an item once read, so each
// road bounds what it builds and refuses the reply with an error that names the bound. The
// roads are the real ones where a command reaches them: the built program against the test
// platform's regional API, registry and container engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/commands/service_test_fixture.h"
#include "tests/platform/container_engine_harness.h"
#include "tests/platform/container_registry_harness.h"
#include "tests/platform/regional_harness.h"
#include "tests/support/many_items.h"

namespace {

namespace tp = tests::platform;
using nlohmann::json;
using testsupport::manyItems;
using tovra::cmd::servicetest::cliOptions;
using tovra::cmd::servicetest::soloFixture;

TEST(ListCost, EveryListRoadBoundsWhatItBuildsOfManyMinimalItems) {
  auto started = tp::CLIEnv::start(soloFixture().dump(), cliOptions());
  ASSERT_TRUE(started) << started.error().text();
  tp::CLIEnv& env = **started;
  tp::Harness& platform = env.platform();
  env.env["SSL_CERT_FILE"] = tp::registryCAFile(platform);
  auto registry = tp::registryHost(platform);
  ASSERT_TRUE(registry) << registry.error().text();

  // More than the records they stand for may take (the smallest, an exporter's header, some
  // 140 bytes): 600,000 empty objects are 1.8 MB.
  constexpr std::size_t kItems = 600'000;
  const std::string records = "the 64 MiB a document may decode into";
  const std::string api = "/apis/tovra.io/v1alpha1/namespaces/p1/";
  const std::string list = R"({"kind":"List","items":[)";
  struct Case {
    std::string road;
    std::string_view fake;
    std::string path;
    std::string body;
    std::vector<std::string> args;
    std::string says;  // a part of what the command wrote on standard error
  } cases[] = {
      {"services",
       tp::kRegional,
       api + "tovraservices",
       manyItems(list, "{}", kItems, "]}"),
       {"services", "list"},
       records},
      {"routes",
       tp::kRegional,
       api + "tovraroutes",
       manyItems(list, "{}", kItems, "]}"),
       {"routes", "list"},
       records},
      {"secrets",
       tp::kRegional,
       api + "tovrasecrets",
       manyItems(list, "{}", kItems, "]}"),
       {"secrets", "list"},
       records},
      {"stores",
       tp::kRegional,
       api + "tovrastores",
       manyItems(list, "{}", kItems, "]}"),
       {"stores", "list"},
       records},
      {"observability",
       tp::kRegional,
       api + "tovraobservabilities/default",
       manyItems(R"({"metadata":{"name":"default"},"spec":{"metrics":{"otlp":{"headers":[)", "{}",
                 kItems, "]}}}}"),
       {"projects", "observability", "get"},
       records},
      {"pods",
       tp::kRegional,
       "/api/v1/namespaces/p1/pods",
       manyItems(list, "{}", kItems, "]}"),
       {"services", "get", "solo"},
       records},
      {"events",
       tp::kRegional,
       "/api/v1/namespaces/p1/events",
       manyItems(list, "{}", kItems, "]}"),
       {"logs", "solo", "--instance=false"},
       records},
      {"replica sets",
       tp::kRegional,
       "/apis/apps/v1/namespaces/p1/replicasets",
       manyItems(list, "{}", kItems, "]}"),
       {"services", "restart", "solo"},
       records},
      // A list of texts costs less an item: the bound on values comes first.
      {"registry",
       tp::kContainerRegistry,
       "/management/list",
       manyItems(R"({"images":[)", R"("")", 2 * kItems, "]}"),
       {"container-registry", "list-images", "--hostname", *registry},
       "invalid reply from the registry: more than 1048576 values"},
      {"engine",
       tp::kContainerEngine,
       "/v1.41/containers/json",
       manyItems("[", "{}", 2 * kItems, "]"),
       {"local", "services", "list"},
       "more than 1048576 values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    auto set = platform.httpControl(
        c.fake, "fail",
        {{"path", c.path}, {"status", 200}, {"body", c.body}, {"contentType", "application/json"}});
    ASSERT_TRUE(set) << set.error().text();
    auto r = env.run(c.args);
    EXPECT_EQ(r.status, 1) << r.err.substr(0, 2000);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err.substr(0, 2000);
    // Nothing of the list was printed.
    EXPECT_LT(r.out.size(), 4096u);
    ASSERT_TRUE(platform.clearHTTPFailures(c.fake));
  }
}

}  // namespace
