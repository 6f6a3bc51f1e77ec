// The platform that the tests of the services commands run against: user u1
// signed in, project p1 ("shop-project" of the organization acme) in the
// regions r1 (primary) and r2, which share the test platform's resource API
// and back office, and resources built by the helpers below.
#pragma once

#include <chrono>
#include <string>

#include <fmt/chrono.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/platform/cli_env.h"
#include "tests/platform/regional_harness.h"

namespace tovra::cmd::servicetest {

using nlohmann::json;

// The region's registry, under a domain that the tests name as the
// platform's registry domain (kRegistryDomains).
inline constexpr const char* kRegistry = "tcr.r1.registry.tovra.test";
inline constexpr const char* kRegistryDomains = ".registry.tovra.test";

inline std::string hoursAgo(int hours) {
  auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                    std::chrono::hours(hours));
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", t);
}

inline json object(const char* apiVersion, const char* kind, const std::string& name) {
  return {{"apiVersion", apiVersion},
          {"kind", kind},
          {"metadata", {{"name", name}, {"namespace", "p1"}}}};
}

// A service with one container that has an environment variable of each
// kind and a secret mounted.
inline json service(const std::string& name, const std::string& created, const std::string& image,
                    const std::string& summary, int replicas) {
  json s = object("tovra.io/v1alpha1", "TovraService", name);
  s["metadata"]["creationTimestamp"] = created;
  s["metadata"]["generation"] = 1;
  s["metadata"]["labels"] = {{"app.kubernetes.io/part-of", name}};
  s["spec"] = {
      {"containers",
       {{{"image", image},
         {"env",
          {{{"name", "A"}, {"value", "1"}},
           {{"name", "DB"}, {"valueFrom", {{"secretKeyRef", {{"name", "db"}, {"key", "pass"}}}}}}}},
         {"volumeMounts",
          {{{"mountPath", "/etc/creds"}, {"secret", {{"secretName", "creds"}}}}}}}}},
      {"storeConfig", {{"store", {{"name", "main-store"}}}}},
      {"resources", {{"autoscaling", {{"minInstances", 2}, {"maxInstances", 4}}}}},
      {"telemetry", {{"tracing", {{"enabled", true}}}}}};
  s["status"] = {{"summary", summary}, {"replicas", replicas}};
  return s;
}

inline json softDeleted(json s) {
  s["spec"]["softDeleted"] = "2030-01-01T00:00:00Z";
  return s;
}

inline json pod(const std::string& name, const std::string& service, const std::string& hash,
                json state) {
  json p = object("v1", "Pod", name);
  p["metadata"]["creationTimestamp"] = "2030-01-01T10:00:00Z";
  p["metadata"]["labels"] = {{"tovra.io/service", service}};
  if (!hash.empty()) p["metadata"]["labels"]["pod-template-hash"] = hash;
  p["status"] = {{"containerStatuses",
                  {{{"name", "tovra-sidecar"}, {"state", {{"running", json::object()}}}},
                   {{"name", "user-function"}, {"state", state}}}}};
  return p;
}

inline json route(const std::string& name, const std::string& service, const std::string& host) {
  json r = object("tovra.io/v1alpha1", "TovraRoute", name);
  r["metadata"]["labels"] = {{"app.kubernetes.io/part-of", service}};
  r["spec"] = {{"host", host}, {"routes", {{{"prefix", "/"}, {"route", {{"service", service}}}}}}};
  return r;
}

inline json store(const std::string& name, bool isDefault) {
  json s = object("tovra.io/v1alpha1", "TovraStore", name);
  if (isDefault) s["metadata"]["annotations"] = {{"tovra.io/default-store", "true"}};
  return s;
}

inline json region(const std::string& name) {
  return {{"name", name},
          {"endpoint", "${regional.https}"},
          {"certificateAuthority", "${regional.ca}"},
          {"containerRegistry", kRegistry},
          {"backofficeProxyHostname", "${platform.grpc}"}};
}

// The whole fixture with `objects` in the resource API; `owner` "user" makes
// the project the user's own instead of acme's.
inline std::string fixture(const json& objects, const std::string& owner = "organization") {
  json project = {{"name", "projects/p1"}, {"friendlyName", "shop-project"}};
  if (owner == "user")
    project["userOwner"] = {{"id", "u1"}, {"friendlyName", "dev"}};
  else
    project["organizationOwner"] = {{"id", "o1"}, {"friendlyName", "acme"}};
  json management = {
      {"regions", {region("r1"), region("r2")}},
      {"users",
       {{{"user", {{"name", "users/u1"}, {"email", "dev@example.com"}, {"friendlyName", "dev"}}},
         {"refreshTokens", {{{"id", "t1"}, {"value", "refresh-u1"}}}}}}},
      {"organizations",
       {{{"organization", {{"name", "organizations/o1"}, {"friendlyName", "acme"}}},
         {"members", {{{"principal", "users/u1"}, {"role", "admin"}}}}}}},
      {"projects",
       {{{"project", project},
         {"regions", {"r1", "r2"}},
         {"members", {{{"principal", "users/u1"}, {"role", "owner"}}}}}}}};
  json backoffice = {{"services",
                      {{{"name", "cart"},
                        {"serviceInfo",
                         {{"serviceName", "cart"},
                          {"supportLibraryName", "tovra-sdk-java"},
                          {"supportLibraryVersion", "1.4.2"}}}},
                       // A back office that does not say which runtime it runs.
                       {{"name", "failed"}}}}};
  return json{
      {"management", management}, {"regional", {{"objects", objects}}}, {"backoffice", backoffice}}
      .dump();
}

// The fixture with one running service, "solo", and its pod "solo-x1", the registry's host among
// the user's regions and an engine without containers: what the tests of every road of one
// service start from.
inline json soloFixture() {
  json running = {{"running", json::object()}};
  json f = json::parse(fixture(json::array({
      service("solo", hoursAgo(3), "registry.example/solo:1", "Ready", 1),
      pod("solo-x1", "solo", "", running),
  })));
  f["management"]["userRegions"] = {{{"name", "eu"},
                                     {"organizationId", "o1"},
                                     {"containerRegistry", "${containerRegistry.host}"},
                                     {"provider", "gcp"},
                                     {"dataCenter", "europe-west1"}}};
  f["containerEngine"] = {{"containers", json::array()}};
  return f;
}

inline tests::platform::CLIOptions cliOptions() {
  return {.user = "users/u1",
          .refreshToken = "refresh-u1",
          .grpcWeb = false,
          .context = "dev",
          .values = {{"project", "shop-project"}}};
}

// A test against the platform of `fixture`, reading back what the regional
// API received.
class RegionalTest : public ::testing::Test {
 protected:
  void start(const std::string& fixtureText) {
    auto started = tests::platform::CLIEnv::start(fixtureText, cliOptions());
    ASSERT_TRUE(started) << started.error().what();
    env = std::move(*started);
  }
  // What the commands sent, as "METHOD path" lines.
  std::vector<std::string> sent() {
    auto got = env->platform().httpCalls(tests::platform::kRegional);
    EXPECT_TRUE(got) << got.error().what();
    return got.value_or(std::vector<std::string>{});
  }
  void clear() { ASSERT_TRUE(env->platform().clearHTTPRequests(tests::platform::kRegional)); }
  // The body of the last request.
  json lastBody() {
    auto got = env->platform().httpRequests(tests::platform::kRegional);
    return json::parse(got->back().body);
  }

  std::unique_ptr<tests::platform::CLIEnv> env;
};

}  // namespace tovra::cmd::servicetest
