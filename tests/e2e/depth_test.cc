// Every reader of what a peer or a file wrote, and every walk over what it read, against a
// document that nests 100,000 levels deep: each refuses it with an error that names the limit,
// or shows it as text, and none runs out of stack. The roads are the real ones where a command
// reaches them: the built program against the test platform's services (a log line, a
// resource, the registry's and the engine's replies, the documentation site) and real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/base/depth.h"
#include "lib/base64/base64.h"
#include "lib/dockerconfig/dockerconfig.h"
#include "lib/hocon/hocon.h"
#include "lib/yamljson/yamljson.h"
#include "tests/commands/service_test_fixture.h"
#include "tests/platform/container_engine_harness.h"
#include "tests/platform/container_registry_harness.h"
#include "tests/platform/regional_harness.h"

namespace {

namespace fs = std::filesystem;
namespace tp = tests::platform;
using nlohmann::json;
using tovra::cmd::servicetest::cliOptions;
using tovra::cmd::servicetest::soloFixture;

constexpr int kLevels = 100'000;

std::string arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The services fixture with a pod of "solo" whose log line holds `logLine`, and the
// registry's host among the user's regions.
std::string depthFixture(const std::string& logLine) {
  json f = soloFixture();
  f["regional"]["logs"] = {{{"namespace", "p1"},
                            {"pod", "solo-x1"},
                            {"container", "user-function"},
                            {"lines", {{{"time", "2026-12-01T09:01:31Z"}, {"text", logLine}}}},
                            {"ended", true}}};
  return f.dump();
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// What one reader made of the deep document: the program's status and what it wrote, or the
// error of a library's call (status 1) or its success (status 0).
struct Outcome {
  int status = 0;
  std::string text;
};

template <class T>
Outcome ofResult(const base::Result<T>& r) {
  return r ? Outcome{0, ""} : Outcome{1, r.error().text()};
}

TEST(Depth, EveryReaderAndWalkStaysWithinTheLimit) {
  // A log line stays under the 64 KiB line cap: as deep as one can nest there.
  const int logLevels = 30'000;
  std::string logLine = R"({"message":"hi","a":)" + arrays(logLevels) + "}";
  auto started = tp::CLIEnv::start(depthFixture(logLine), cliOptions());
  ASSERT_TRUE(started) << started.error().text();
  tp::CLIEnv& env = **started;
  tp::Harness& platform = env.platform();
  env.env["SSL_CERT_FILE"] = tp::registryCAFile(platform);
  auto docs = tp::docsURL(platform);
  ASSERT_TRUE(docs) << docs.error().text();
  env.env["TOVRA_DOCS_URL"] = *docs;
  auto registry = tp::registryHost(platform);
  ASSERT_TRUE(registry) << registry.error().text();
  fs::path home = env.home();

  const std::string deep = arrays(kLevels);
  auto reply = [&](std::string_view fake, std::string_view prefix, const std::string& body) {
    auto set = platform.httpControl(fake, "fail",
                                    {{"pathPrefix", prefix},
                                     {"status", 200},
                                     {"body", body},
                                     {"contentType", "application/json"},
                                     {"times", 0}});
    ASSERT_TRUE(set) << set.error().text();
  };
  auto run = [&](std::vector<std::string> args) {
    auto r = env.run(std::move(args));
    return Outcome{r.status, r.out + r.err};
  };

  struct Case {
    std::string road;
    std::function<Outcome()> read;
    int status;
    std::string says;  // a part of what the road wrote
  } cases[] = {
      // A message that nests too deep is no JSON to the log's template: it shows as text.
      {"a JSON message of a log line",
       [&] {
         return run({"logs", "solo", "--lifecycle=false"});
       },
       0, " app[service-x1] {\"message\":\"hi\",\"a\":[[[["},
      {"a resource of the regional API, printed as JSON",
       [&] {
         reply(tp::kRegional, "/apis/tovra.io/v1alpha1/namespaces/p1/tovraservices",
               R"({"apiVersion":"tovra.io/v1alpha1","kind":"TovraService","metadata":)"
               R"({"name":"solo","namespace":"p1"},"spec":{"x":)" +
                   deep + "}}");
         return run({"services", "get", "solo", "-o", "json"});
       },
       1, "nesting deeper than 1000 levels"},
      {"the registry's listing of images",
       [&] {
         reply(tp::kContainerRegistry, "/management/list", R"({"images":)" + deep + "}");
         return run({"container-registry", "list-images", "--hostname", *registry});
       },
       1, "nesting deeper than 1000 levels"},
      {"the container engine's listing of containers",
       [&] {
         reply(tp::kContainerEngine, "/v1.41/containers/json", R"([{"Id":"c1","x":)" + deep + "}]");
         return run({"local", "services", "list"});
       },
       1, "nesting deeper than 1000 levels"},
      {"the sample catalogue of the documentation site",
       [&] {
         auto put = platform.httpControl(
             tp::kDocs, "files",
             {{"path", "_attachments/quickstart.json"},
              {"base64", base64::Encode(R"({"base-url":"x","quickstarts":)" + deep + "}")}});
         EXPECT_TRUE(put) << put.error().text();
         return run({"quickstart", "list"});
       },
       1, "nesting deeper than 1000 levels"},
      {"a YAML descriptor",
       [&] {
         writeFile(home / "deep.yaml", "service:\n  x: " + deep + "\n");
         return run({"services", "apply", "-f", (home / "deep.yaml").string()});
       },
       1, "nesting deeper than the YAML parser reads"},
      {"the configuration file",
       [&] {
         writeFile(home / "deep-config.yaml", "contexts: " + deep + "\n");
         return run({"config", "list", "--config", (home / "deep-config.yaml").string()});
       },
       1, "nesting deeper than the YAML parser reads"},
      {"a key file",
       [&] {
         writeFile(home / "key.json", R"({"private_key":)" + deep + "}");
         return run({"projects", "config", "set", "broker", "--broker-service", "google-pubsub",
                     "--gcp-key-file", (home / "key.json").string()});
       },
       1, "unable to parse key as JSON: nesting deeper than 1000 levels"},
      {"the container engine's credentials file",
       [&] {
         writeFile(home / "docker" / "config.json", R"({"auths":)" + deep + "}");
         return ofResult(dockerconfig::Load((home / "docker").string()));
       },
       1, "nesting deeper than 1000 levels"},
      {"a HOCON file",
       [&] {
         std::string text;
         for (int i = 0; i < kLevels; ++i) text += "a { ";
         text += std::string(kLevels, '}');
         return ofResult(hocon::Parse(text, {}));
       },
       1, fmt::format("more than {} levels", hocon::Limits{}.maxDepth)},
      {"JSON written as YAML", [&] { return ofResult(yamljson::ToYAML(deep)); }, 1,
       "nesting deeper than 1000 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    Outcome got = c.read();
    EXPECT_EQ(got.status, c.status) << got.text.substr(0, 2000);
    EXPECT_NE(got.text.find(c.says), std::string::npos) << got.text.substr(0, 2000);
    EXPECT_EQ(got.text.find("Sanitizer"), std::string::npos) << got.text.substr(0, 2000);
  }
}

}  // namespace
