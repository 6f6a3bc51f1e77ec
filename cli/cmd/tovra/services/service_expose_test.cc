// `services expose` and `unexpose` through the built program against the test
// platform: the hostname registered with the management API, the route
// written to the region, and what a failed run leaves behind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/commands/in_process.h"
#include "tests/commands/service_test_fixture.h"
#include "tests/platform/regional_harness.h"

namespace tovra::cmd {
namespace {

using nlohmann::json;
using namespace servicetest;

const std::string kRoutesPath = "/apis/tovra.io/v1alpha1/namespaces/p1/tovraroutes";
const std::string kServicesPath = "/apis/tovra.io/v1alpha1/namespaces/p1/tovraservices";

class ServicesExpose : public RegionalTest {
 protected:
  void SetUp() override {
    json objects = {
        service("cart", hoursAgo(3), "registry.example/cart:2.1", "Ready", 2),
        service("idle", hoursAgo(3), "registry.example/idle:1", "Ready", 0),
        softDeleted(service("gone", hoursAgo(30), "registry.example/gone:1", "Ready", 0)),
        route("idle", "idle", "idle.example.com"),
        route("bare", "bare", "bare.example.com"),
    };
    objects.back()["spec"].erase("routes");
    json f = json::parse(fixture(objects));
    json& regions = f["management"]["regions"];
    regions[0]["appsDomainName"] = "apps.r1.tovra.test";
    regions[1]["appsDomainName"] = "apps.r2.tovra.test";
    f["management"]["projects"][0]["project"]["hostnames"] = {
        {{"name", "idle.example.com"}},
        {{"name", "bare.example.com"}},
        {{"name", "host-7"}, {"isGenerated", true}}};
    start(f.dump());
  }

  // The project's hostnames as the platform holds them.
  std::vector<std::string> hostnames() {
    auto r = runInProcess(*env, {"projects", "hostnames", "list", "-o", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    for (const json& h : json::parse(r.out)) out.push_back(h["Hostname"]);
    return out;
  }
  // Both the regional and the management requests start afresh.
  void clearAll() {
    clear();
    ASSERT_TRUE(env->platform().clearRequests());
  }
};

TEST_F(ServicesExpose, GeneratedHostnameUnderTheAppsDomainOfTheRegion) {
  clearAll();
  auto r = runInProcess(*env, {"services", "expose", "cart"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto created = env->sent("CreateHostname");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0],
            json::parse(R"({"parent": "projects/p1", "hostname": {"isGenerated": true}})"));
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"GET " + kServicesPath + "/cart", "POST " + kRoutesPath}));

  json route = lastBody();
  std::string host = route["spec"]["host"];
  ASSERT_TRUE(host.starts_with("host-") && host.ends_with(".apps.r1.tovra.test")) << host;
  EXPECT_EQ(r.err, "The service 'cart' was successfully exposed at: " + host + "\n");
  EXPECT_EQ(route["metadata"]["name"], "cart");
  EXPECT_EQ(route["metadata"]["labels"], json({{"app.kubernetes.io/part-of", "cart"}}));
  EXPECT_EQ(route["spec"]["routes"],
            json::parse(R"([{"name": "cart", "prefix": "/", "route": {"service": "cart"}}])"));
  EXPECT_FALSE(route["spec"].contains("corsPolicy")) << route.dump();
  EXPECT_FALSE(route["spec"].contains("resourceSync")) << route.dump();

  // A second expose registers a further name, cannot create the route of the
  // same name, and gives the further name back; earlier names stay.
  std::vector<std::string> before = hostnames();
  clearAll();
  r = runInProcess(*env, {"services", "expose", "cart"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
  created = env->sent("CreateHostname");
  auto deleted = env->sent("DeleteHostname");
  ASSERT_EQ(created.size(), 1u);
  ASSERT_EQ(deleted.size(), 1u);
  std::string name = deleted[0]["name"];
  EXPECT_TRUE(name.starts_with("projects/p1/hostnames/host-")) << name;
  EXPECT_NE(name, "projects/p1/hostnames/" + host.substr(0, host.find('.')))
      << "the first run's hostname was removed";
  EXPECT_EQ(hostnames(), before);

  // When the name cannot be given back either, the error says so.
  ASSERT_TRUE(env->platform().fail({.method = "/tovra.projects.v1alpha.Projects/DeleteHostname",
                                    .code = 14,
                                    .message = "try later"}));
  r = runInProcess(*env, {"services", "expose", "cart", "--hostname", "left.example.com"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("; the hostname 'left.example.com' registered for the route stays: "
                       "unable to remove hostname: "),
            std::string::npos)
      << r.err;
}

TEST_F(ServicesExpose, ChosenHostnamePrefixCorsAndRegion) {
  clearAll();
  auto r = runInProcess(*env, {"services", "expose", "cart", "--hostname", "shop.example.com",
                               "--uri-prefix", "/api", "--enable-cors", "--region", "r2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "The service 'cart' was successfully exposed at: shop.example.com\n");
  auto created = env->sent("CreateHostname");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["hostname"], json({{"name", "shop.example.com"}}));
  json spec = lastBody()["spec"];
  EXPECT_EQ(spec["host"], "shop.example.com");
  EXPECT_EQ(spec["routes"][0]["prefix"], "/api");
  EXPECT_EQ(spec["corsPolicy"], json::parse(R"({"allowOrigins": ["*"], "allowMethods":
      ["GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"]})"));
  EXPECT_EQ(spec["resourceSync"], json({{"mode", "regional"}}));
}

// No hostname is registered for a service that is missing or deleted, nor
// when the platform refuses the name.
TEST_F(ServicesExpose, RefusalsLeaveTheHostnamesAsTheyWere) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    size_t createCalls;
  } cases[] = {
      {{"services", "expose", "nosuch"}, "Error: no service with that name\n", 0},
      {{"services", "expose", "gone"}, "Error: no service with that name\n", 0},
      {{"services", "expose", "cart", "--hostname", "idle.example.com"}, "", 1},
      // Refused by the route's own checks, which need no hostname.
      {{"services", "expose", "cart", "--uri-prefix", "api"},
       "Error: spec.routes[0].prefix: Invalid value: \"api\": route prefixes must start with a "
       "slash\n",
       0},
  };
  std::vector<std::string> before = hostnames();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    clearAll();
    auto r = runInProcess(*env, c.args);
    EXPECT_EQ(r.status, 1);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(env->sent("CreateHostname").size(), c.createCalls);
    EXPECT_TRUE(env->sent("DeleteHostname").empty());
    EXPECT_EQ(sent().size(), 1u) << "no route may be written";
  }
  EXPECT_EQ(hostnames(), before);
}

TEST_F(ServicesExpose, UnexposeWithShortAndFullNames) {
  // Exposed under a generated name, removed by its short name.
  ASSERT_EQ(runInProcess(*env, {"services", "expose", "cart"}).status, 0);
  std::string host = lastBody()["spec"]["host"];
  std::string shortName = host.substr(0, host.find('.'));
  clearAll();
  auto r = runInProcess(*env, {"services", "unexpose", "cart", shortName});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Successfully removed the route to the service 'cart'.\n");
  auto deleted = env->sent("DeleteHostname");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["name"], "projects/p1/hostnames/" + shortName);
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kRoutesPath + "/cart",
                                              "DELETE " + kRoutesPath + "/cart"}));

  // A chosen name is removed under its full name.
  clearAll();
  r = runInProcess(*env, {"services", "unexpose", "idle", "idle.example.com"});
  ASSERT_EQ(r.status, 0) << r.err;
  deleted = env->sent("DeleteHostname");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["name"], "projects/p1/hostnames/idle.example.com");
  EXPECT_EQ(sent().back(), "DELETE " + kRoutesPath + "/idle");
  EXPECT_EQ(hostnames(),
            (std::vector<std::string>{"bare.example.com", "host-7.apps.r1.tovra.test"}));
}

// A hostname the route is not reached under is refused, with or without path
// rules on the route, and nothing is removed.
TEST_F(ServicesExpose, UnexposeRefusesAHostnameOfAnotherRoute) {
  struct Case {
    std::string service, hostname, err;
  } cases[] = {
      {"idle", "host-7", "hostname 'host-7' does not exist on route for service 'idle'"},
      {"idle", "bare.example.com", "hostname 'bare' does not exist on route for service 'idle'"},
      {"bare", "idle.example.com", "hostname 'idle' does not exist on route for service 'bare'"},
  };
  std::vector<std::string> before = hostnames();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service + " " + c.hostname);
    clearAll();
    auto r = runInProcess(*env, {"services", "unexpose", c.service, c.hostname});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
    // The route's host, through the printer, which has no text layout for a plain string.
    EXPECT_EQ(r.out, "Warning: text textFormatter not found for type: string\n\"" + c.service +
                         ".example.com\"\n");
    EXPECT_TRUE(env->sent("DeleteHostname").empty());
    EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kRoutesPath + "/" + c.service}));
  }
  EXPECT_EQ(hostnames(), before);

  // A route without path rules is not deleted; its hostname is.
  clearAll();
  auto r = runInProcess(*env, {"services", "unexpose", "bare", "bare.example.com"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(env->sent("DeleteHostname").size(), 1u);
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kRoutesPath + "/bare"}));

  struct Arg {
    std::vector<std::string> args;
    std::string err;
  } args[] = {
      {{"services", "unexpose", "idle"}, "please specify a service name and a hostname"},
      {{"services", "unexpose", "nosuch", "x"}, "error loading routes for service: "},
  };
  for (const Arg& a : args) {
    r = runInProcess(*env, a.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(a.err), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tovra::cmd
