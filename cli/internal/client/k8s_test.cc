// The regional resource client against the test platform's regional API.
#include "cli/internal/client/k8s.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/internal/client/client.h"
#include "cli/internal/client/k8s_internal.h"
#include "lib/k8s/context.h"
#include "lib/k8s/status.h"
#include "tests/client/testenv.h"
#include "tests/platform/regional_harness.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using std::chrono::system_clock;
using tests::platform::HTTPRequest;
using tests::platform::kRegional;

// The platform is told in fixture() to accept this one bearer token, and SetUp caches it as the
// access token. A client that sends another value, such as "stale" further down, is refused as
// Unauthorized.
constexpr const char* kToken = "access-regional";
// Ends in a slash so that a resource's plural name, and an object's name after it, can be appended
// directly. The namespace p1 has to match the project id that k8s() passes.
const std::string kGroupPath = "/apis/tovra.io/v1alpha1/namespaces/p1/";

// Builds one stored object in namespace p1. A null `labels` leaves the labels key out altogether.
// `extra` is merged at the top level and replaces whole keys, so an extra "metadata" would wipe
// out the name and namespace set here.
json object(const char* apiVersion, const char* kind, const char* name, json labels = nullptr,
            json extra = json::object()) {
  json o = {{"apiVersion", apiVersion},
            {"kind", kind},
            {"metadata", {{"name", name}, {"namespace", "p1"}}}};
  if (!labels.is_null()) o["metadata"]["labels"] = labels;
  o.update(extra);
  return o;
}

// The doubled braces matter: the value of "routes" is an array holding one object, not the object
// itself. The target service is "shop" whatever the host is, so a route's owner shows in its
// part-of label and not here.
json routeSpec(const char* host) {
  return {{"host", host}, {"routes", {{{"prefix", "/"}, {"route", {{"service", "shop"}}}}}}};
}

// The image is the same for every name. The create case for "cart" therefore looks for
// registry.test/shop:1 in the request body.
json service(const char* name) {
  return object("tovra.io/v1alpha1", "TovraService", name, nullptr,
                {{"spec", {{"containers", {{{"image", "registry.test/shop:1"}}}}}}});
}

// Reason, message and time are fixed, so the expected log texts can be written out in full. The
// time is 10:00 UTC, which shows as 12:00 when the local zone is Berlin in May. Null annotations
// leave the key out.
json event(const char* name, const char* type, const char* kind, const char* object,
           json annotations = nullptr) {
  json e = {{"apiVersion", "v1"},
            {"kind", "Event"},
            {"metadata", {{"name", name}, {"namespace", "p1"}}},
            {"involvedObject", {{"kind", kind}, {"name", object}}},
            {"reason", "Deployed"},
            {"message", "service deployed"},
            {"type", type},
            {"lastTimestamp", "2024-05-01T10:00:00Z"}};
  if (!annotations.is_null()) e["metadata"]["annotations"] = annotations;
  return e;
}

// Describes the log of one container of pod shop-a. Lines may be plain strings or objects with a
// time and a text. With `ended` false a follower keeps waiting for more, and a later record with
// no lines and `ended` true finishes the log.
json logOf(const char* container, json lines, bool ended) {
  return {{"namespace", "p1"},
          {"pod", "shop-a"},
          {"container", container},
          {"lines", lines},
          {"ended", ended}};
}

// The state of the platform when the suite starts. The tests count on its numbers: one service,
// one store, one secret, two routes and two events about services. The pod x-1 is labelled with a
// service that does not exist, for the missing-service check. Adding an object here can change
// expected counts further down.
std::string fixture() {
  json objects = {
      service("shop"),
      object("v1", "Pod", "shop-a", {{"tovra.io/service", "shop"}}),
      object("v1", "Pod", "x-1", {{"tovra.io/service", "x"}}),
      object("tovra.io/v1alpha1", "TovraRoute", "r1", {{"app.kubernetes.io/part-of", "shop"}},
             {{"spec", routeSpec("shop.example.com")}}),
      object("tovra.io/v1alpha1", "TovraRoute", "r2", {{"app.kubernetes.io/part-of", "cart"}},
             {{"spec", routeSpec("cart.example.com")}}),
      object("tovra.io/v1alpha1", "TovraSecret", "s1", nullptr,
             {{"spec", {{"data", {{"k", "dg=="}}}}}}),
      object("tovra.io/v1alpha1", "TovraStore", "st1"),
      object("tovra.io/v1alpha1", "TovraObservability", "default", nullptr,
             {{"spec", {{"logLevel", "info"}}}}),
      object("tovra.io/v1alpha1", "ContainerRegistryConfig", "default"),
      object("apps/v1", "ReplicaSet", "svc-1", {{"tovra.io/service", "svc"}}),
      object("apps/v1", "ReplicaSet", "svc-2", {{"tovra.io/service", "svc"}}),
      object("apps/v1", "ReplicaSet", "svc-3", {{"tovra.io/service", "svc"}}),
      object("apps/v1", "ReplicaSet", "cart-1", {{"tovra.io/service", "cart"}}),
      event("e1", "Normal", "TovraService", "shop"),
      event("e2", "Warning", "TovraService", "cart"),
      event("e3", "Normal", "Pod", "shop-a"),
  };
  // The three containers serve different checks: a finished log with nanosecond stamps, a line of
  // 70000 bytes that exceeds the reader's limit of 65535, and a log left open for following.
  json logs = {
      logOf("user-function",
            {{{"time", "2024-05-01T10:00:00.123456789Z"}, {"text", "started"}},
             {{"time", "2024-05-01T10:00:01.000000000Z"}, {"text", "ready"}},
             {{"time", "2024-05-01T10:00:02.000000000Z"}, {"text", "serving"}}},
            true),
      logOf("tovra-sidecar", {std::string(70000, 'x'), "after"}, true),
      logOf("otc-container", {{{"time", "2024-05-01T10:00:00Z"}, {"text", "first"}}}, false),
  };
  return json{{"regional", {{"objects", objects}, {"logs", logs}, {"bearerTokens", {kToken}}}}}
      .dump();
}

// The region's own certificate authority comes along, because the client verifies the server
// against it. The name r1 appears in the refusal texts that BuildingTheClient compares.
projects::v1alpha::Region httpsRegion(const tests::platform::Harness& h) {
  projects::v1alpha::Region r;
  r.set_name("r1");
  r.set_endpoint("https://localhost:" + std::to_string(h.ports().regional));
  r.set_certificate_authority(tests::platform::regionalCA(h));
  return r;
}

// The tests share one platform through the static env_, while googletest makes a new fixture
// object for each test, so management_ and out_ start fresh. Objects a test creates or deletes on
// the platform stay that way for the tests after it.
class K8sClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Event texts show local time, so the zone is pinned before the first client exists. tzset
    // makes the C library take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    env_ = new testing::Env(testing::Transport::GRPC, fixture());
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  // Puts back what an earlier test may have changed: BuildingTheClient clears the token and stores
  // a stale one, and fault rules or recorded requests may be left over. One hour is well beyond
  // the five minutes before expiry at which a token is renewed.
  void SetUp() override {
    ASSERT_TRUE(env_->platform);
    ASSERT_TRUE(env_->conf->SaveAccessToken(kToken, system_clock::now() + 1h));
    ASSERT_TRUE(env_->platform->clearHTTPFailures(kRegional));
    ASSERT_TRUE(env_->platform->clearHTTPRequests(kRegional));
  }

  // A client of project p1 in `region` (the platform's HTTPS region when null).
  ConfiguredK8sClient k8s(const projects::v1alpha::Region* region = nullptr) {
    // Created on first use, so a test can put in its own management client beforehand, as the
    // timeout test does with a shorter limit.
    if (!management_) management_ = env_->newClient();
    auto r = httpsRegion(*env_->platform);
    auto c = GetK8sClient(*management_, names::ProjectFromID("p1"), region ? region : &r, out_);
    EXPECT_TRUE(c) << c.error().text();
    return std::move(*c);
  }
  // Gives the requests recorded since the last clear and does not clear them itself. If the
  // platform can't be asked, the failure is recorded and an empty list returned, so callers check
  // the size before indexing.
  static std::vector<HTTPRequest> requests() {
    auto r = env_->platform->httpRequests(kRegional);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<HTTPRequest>{};
  }
  // Adds a fault rule that selects requests by path, path prefix or method. A status of 0 together
  // with delayMs holds the request back and then lets it be answered normally. A failed assertion
  // here leaves this helper but not the test that called it.
  static void failNext(json rule) {
    ASSERT_TRUE(env_->platform->httpControl(kRegional, "fail", rule));
  }

  // Static, which also lets the captureless lambdas of the writer and server threads reach the
  // platform.
  static testing::Env* env_;
  std::unique_ptr<Client> management_;
  // Handed to the clients as their output. Apart from the message at the end of an event watch it
  // is expected to stay empty.
  std::ostringstream out_;
};
testing::Env* K8sClientTest::env_ = nullptr;

// Drops the value and keeps the error, so calls with different result types fit into one table or
// list.
base::Result<void> ok(const auto& r) {
  if (!r) return base::fail(r.error());
  return {};
}

// Items of a list record, whose item list may be absent.
std::size_t count(const auto& list) {
  // Picks the branch at compile time: a type whose `items` can be dereferenced is treated as
  // optional and counts as 0 when absent, and a plain container is measured directly.
  if constexpr (requires { list.items->size(); })
    return list.items ? list.items->size() : 0;
  else
    return list.items.size();
}

// Goes through JSON text, so the object is built by the same parser that reads answers. A parse
// failure is recorded and gives a default T, which lets the test carry on to its next check.
template <class T>
T decode(const json& j) {
  auto v = k8s::fromJSON<T>(j.dump());
  EXPECT_TRUE(v) << v.error().text();
  return v ? *v : T{};
}

// One expected request. Path and query must match exactly, the query in its percent-encoded form,
// where "tovra.io/service=shop" becomes "tovra.io%2Fservice%3Dshop". The body need only contain
// `bodyHas`, and an empty string is found in any body.
struct Want {
  std::string method, path, query;
  std::string bodyHas = "";
};

// Runs the operations through one client and compares what reached the server, request by request.
// The cases are a sequence and not independent: r3, cart, st2 and s2 are each created, used and
// deleted by neighbouring cases.
TEST_F(K8sClientTest, EachOperationSendsItsRequests) {
  ConfiguredK8sClient c = k8s();
  using Call = std::function<base::Result<void>(const ConfiguredK8sClient&)>;
  struct Case {
    const char* name;
    Call call;
    std::vector<Want> want;
  };
  const std::string pods = "/api/v1/namespaces/p1/pods";
  const std::string routes = kGroupPath + "tovraroutes";
  const std::string services = kGroupPath + "tovraservices";
  const std::string stores = kGroupPath + "tovrastores";
  const std::string secrets = kGroupPath + "tovrasecrets";
  const std::string sets = "/apis/apps/v1/namespaces/p1/replicasets";
  // Order matters for the counts too. The services are listed before "cart" is created, and the
  // secrets after "s2" is deleted, so both lists hold one item.
  const Case cases[] = {
      {"pod names of a service",
       [](auto& c) -> base::Result<void> {
         // Two requests are expected, since the service itself is looked up before its pods are
         // listed. The label selector keeps x-1 out of the result.
         auto names = TRY(c.GetPodNamesForService("shop"));
         EXPECT_EQ(names, std::vector<std::string>{"shop-a"});
         return {};
       },
       {{"GET", services + "/shop", ""}, {"GET", pods, "labelSelector=tovra.io%2Fservice%3Dshop"}}},
      {"routes",
       [](auto& c) -> base::Result<void> {
         EXPECT_EQ(count(TRY(c.GetTovraRoutes())), 2u);
         return {};
       },
       {{"GET", routes, ""}}},
      {"routes of a service",
       [](auto& c) -> base::Result<void> {
         // Routes are selected by the part-of label, whereas pods and replica sets use
         // tovra.io/service. Route r2 belongs to cart, which leaves one.
         auto list = TRY(c.GetTovraRoutesForService("shop"));
         EXPECT_EQ(count(list), 1u);
         return {};
       },
       {{"GET", routes, "labelSelector=app.kubernetes.io%2Fpart-of%3Dshop"}}},
      {"route", [](auto& c) { return ok(c.GetTovraRoute("r1")); }, {{"GET", routes + "/r1", ""}}},
      {"create route",
       [](auto& c) {
         // The decoded route names no namespace. The p1 in the expected path comes from the
         // client's project.
         return c.CreateTovraRoute(decode<api::TovraRoute>(
             {{"metadata", {{"name", "r3"}}}, {"spec", routeSpec("r3.example.com")}}));
       },
       {{"POST", routes, "", R"("host":"r3.example.com")"}}},
      {"update route",
       [](auto& c) -> base::Result<void> {
         // The GET in the expected list stems from this line. UpdateTovraRoute itself sends just
         // the PUT, with the whole object as it was read plus the new host.
         auto r = TRY(c.GetTovraRoute("r3"));
         r.spec.host = "new.example.com";
         return c.UpdateTovraRoute(r);
       },
       {{"GET", routes + "/r3", ""}, {"PUT", routes + "/r3", "", R"("host":"new.example.com")"}}},
      {"delete route",
       [](auto& c) { return c.DeleteTovraRoute("r3"); },
       {{"DELETE", routes + "/r3", ""}}},
      {"service",
       [](auto& c) { return ok(c.GetTovraService("shop")); },
       {{"GET", services + "/shop", ""}}},
      {"services",
       [](auto& c) -> base::Result<void> {
         EXPECT_EQ(count(TRY(c.GetTovraServices())), 1u);
         return {};
       },
       {{"GET", services, ""}}},
      {"create service",
       [](auto& c) { return c.CreateTovraService(decode<api::TovraService>(service("cart"))); },
       {{"POST", services, "", R"("image":"registry.test/shop:1")"}}},
      {"update service gives the stored service",
       [](auto& c) -> base::Result<void> {
         auto s = TRY(c.GetTovraService("cart"));
         (*s.spec.containers)[0].image = "registry.test/shop:2";
         // The result has to be the server's answer and not the object passed in: its resource
         // version must differ from the one that was read, which a returned copy of the argument
         // would not show.
         auto stored = TRY(c.UpdateTovraService(s));
         EXPECT_EQ((*stored.spec.containers)[0].image, "registry.test/shop:2");
         EXPECT_NE(stored.GetResourceVersion(), s.GetResourceVersion());
         return {};
       },
       {{"GET", services + "/cart", ""},
        {"PUT", services + "/cart", "", R"("image":"registry.test/shop:2")"}}},
      {"delete service",
       [](auto& c) { return c.DeleteTovraService("cart"); },
       {{"DELETE", services + "/cart", ""}}},
      {"store", [](auto& c) { return ok(c.GetTovraStore("st1")); }, {{"GET", stores + "/st1", ""}}},
      {"stores",
       [](auto& c) -> base::Result<void> {
         EXPECT_EQ(count(TRY(c.GetTovraStores())), 1u);
         return {};
       },
       {{"GET", stores, ""}}},
      {"create store is sent unchecked",
       [](auto& c) {
         // This store has a name and no spec, and it is still sent. A route, service or secret in
         // the same state is refused by the client, as InvalidWritesAreNotSent shows.
         return c.CreateTovraStore(decode<api::TovraStore>({{"metadata", {{"name", "st2"}}}}));
       },
       {{"POST", stores, "", R"("name":"st2")"}}},
      {"delete store",
       [](auto& c) { return c.DeleteTovraStore("st2"); },
       {{"DELETE", stores + "/st2", ""}}},
      {"secret",
       [](auto& c) { return ok(c.GetTovraSecret("s1")); },
       {{"GET", secrets + "/s1", ""}}},
      {"create secret",
       [](auto& c) {
         return c.CreateTovraSecret(decode<api::TovraSecret>(
             {{"metadata", {{"name", "s2"}}}, {"spec", {{"data", {{"k", "dg=="}}}}}}));
       },
       {{"POST", secrets, "", R"("data":{"k":"dg=="})"}}},
      {"update secret",
       [](auto& c) -> base::Result<void> {
         auto s = TRY(c.GetTovraSecret("s2"));
         // Secret data is held as raw bytes and turned into base64 in JSON, so the byte string "w"
         // appears in the PUT body as "dw==".
         s.spec.data["other"] = k8s::Bytes("w");
         return c.UpdateTovraSecret(s);
       },
       {{"GET", secrets + "/s2", ""}, {"PUT", secrets + "/s2", "", R"("other":"dw==")"}}},
      {"delete secret",
       [](auto& c) { return c.DeleteTovraSecret("s2"); },
       {{"DELETE", secrets + "/s2", ""}}},
      {"secrets",
       [](auto& c) -> base::Result<void> {
         EXPECT_EQ(count(TRY(c.ListTovraSecrets())), 1u);
         return {};
       },
       {{"GET", secrets, ""}}},
      {"observability settings",
       [](auto& c) -> base::Result<void> {
         auto o = TRY(c.GetDefaultTovraObservability());
         o.spec.logLevel = "debug";
         return c.UpdateTovraObservability(o);
       },
       {{"GET", kGroupPath + "tovraobservabilities/default", ""},
        {"PUT", kGroupPath + "tovraobservabilities/default", "", R"("logLevel":"debug")"}}},
      {"container registry settings are sent unchecked",
       [](auto& c) -> base::Result<void> {
         auto r = TRY(c.GetDefaultContainerRegistryConfig());
         // Blanks and capitals make this a deliberately bad name. It must reach the server, since
         // the client leaves the judgement about registry settings to it.
         r.spec.credentials.push_back({.name = "NOT A NAME"});
         return c.UpdateContainerRegistryConfig(r);
       },
       {{"GET", kGroupPath + "containerregistryconfigs/default", ""},
        {"PUT", kGroupPath + "containerregistryconfigs/default", "", R"("NOT A NAME")"}}},
      {"replica sets of a service",
       [](auto& c) -> base::Result<void> {
         // The names come back in the order of the deletes, which the expected requests repeat:
         // one list, then one DELETE for each name found. The set cart-1 has another label and
         // stays, and a later test needs it.
         auto deleted = TRY(c.DeleteReplicaSets("svc"));
         if (deleted != std::vector<std::string>{"svc-1", "svc-2", "svc-3"})
           return base::failf("deleted {}", deleted.size());
         return {};
       },
       {{"GET", sets, "labelSelector=tovra.io%2Fservice%3Dsvc"},
        {"DELETE", sets + "/svc-1", ""},
        {"DELETE", sets + "/svc-2", ""},
        {"DELETE", sets + "/svc-3", ""}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Without this the requests of earlier cases would be counted too, and index 0 would not be
    // the first request of this case.
    ASSERT_TRUE(env_->platform->clearHTTPRequests(kRegional));
    auto r = k.call(c);
    // Stops the whole test, because later cases build on earlier ones: with r3 not created,
    // updating and deleting it would fail as well.
    ASSERT_TRUE(r) << r.error().text();
    auto got = requests();
    // Must be an assertion that stops, since the loop indexes k.want by the position in `got`.
    ASSERT_EQ(got.size(), k.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].transport, "https");
      EXPECT_EQ(got[i].method, k.want[i].method);
      EXPECT_EQ(got[i].path, k.want[i].path);
      EXPECT_EQ(got[i].query, k.want[i].query);
      EXPECT_NE(got[i].body.find(k.want[i].bodyHas), std::string::npos) << got[i].body;
      EXPECT_EQ(got[i].header("authorization"), "Bearer " + std::string(kToken));
      EXPECT_EQ(got[i].header("user-agent"), "tovra/2.0.61 (linux; amd64)");
      // The two headers differ in the program name: this one carries the command with "tovra" in
      // front, the next one the arguments alone.
      EXPECT_EQ(got[i].header("cli-command-args"), "tovra projects list");
      EXPECT_EQ(got[i].header("cli-command-actual-args"), "projects list");
    }
  }
  // The client writes nothing of its own: the command reports what was deleted.
  EXPECT_EQ(out_.str(), "");
}

// A 404 on a list means "nothing there" and gives an empty result, while the same status on a
// single object stays an error. Other refusals pass through with their reason and message in both
// situations.
TEST_F(K8sClientTest, NotFoundListsAreEmptyAndOtherErrorsKeepTheirReason) {
  ConfiguredK8sClient c = k8s();
  struct Case {
    const char* name;
    std::string path;
    std::function<base::Result<std::size_t>()> list;
  };
  // Turns each kind of list into its length, so that lists of different types fit the one function
  // type of the table.
  auto size = [](auto r) -> base::Result<std::size_t> {
    if (!r) return base::fail(r.error());
    return count(*r);
  };
  // The path is used for the fault rules. In the pods case it is the path of the second request,
  // so the lookup of "shop" succeeds first and the 404 hits the pod list alone.
  const Case cases[] = {
      {"services", kGroupPath + "tovraservices", [&] { return size(c.GetTovraServices()); }},
      {"stores", kGroupPath + "tovrastores", [&] { return size(c.GetTovraStores()); }},
      {"routes", kGroupPath + "tovraroutes", [&] { return size(c.GetTovraRoutes()); }},
      {"routes of a service", kGroupPath + "tovraroutes",
       [&] { return size(c.GetTovraRoutesForService("shop")); }},
      {"secrets", kGroupPath + "tovrasecrets", [&] { return size(c.ListTovraSecrets()); }},
      {"pods", "/api/v1/namespaces/p1/pods", [&] { return size(c.GetPodsForService("shop")); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    failNext({{"path", k.path}, {"status", 404}, {"reason", "NotFound"}, {"message", "gone"}});
    auto empty = k.list();
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_EQ(*empty, 0u);
    // The counter-check: if the client treated any failure as an empty list, a user without
    // permission would be told that nothing exists.
    failNext({{"path", k.path}, {"status", 403}, {"reason", "Forbidden"}, {"message", "no"}});
    auto forbidden = k.list();
    ASSERT_FALSE(forbidden);
    EXPECT_TRUE(k8s::IsForbidden(forbidden.error()));
    EXPECT_EQ(forbidden.error().text(), "no");
  }

  // These calls all run while the list is being built, before the first pass of the loop. That
  // works because they need no fault rule: the server itself has no object named "nope". A delete
  // of a missing route is an error too.
  for (auto [name, r] : {std::pair{"service", ok(c.GetTovraService("nope"))},
                         {"route", ok(c.GetTovraRoute("nope"))},
                         {"secret", ok(c.GetTovraSecret("nope"))},
                         {"store", ok(c.GetTovraStore("nope"))},
                         {"route delete", c.DeleteTovraRoute("nope")}}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(r);
    EXPECT_TRUE(k8s::IsNotFound(r.error()));
  }

  // Pods labelled x exist, but no service x does.
  auto pods = c.GetPodsForService("x");
  ASSERT_FALSE(pods);
  // The text comes from the lookup of the service. Had the client listed the pods alone, x-1 would
  // have been returned as a success.
  EXPECT_EQ(pods.error().text(), "a service named 'x' was not found");

  failNext({{"path", kGroupPath + "tovraobservabilities/default"}, {"status", 404}});
  auto o = c.GetDefaultTovraObservability();
  ASSERT_FALSE(o);
  // The error still has to be recognised as not found after the client has put its own words in
  // front of the server's text.
  EXPECT_TRUE(k8s::IsNotFound(o.error()));
  EXPECT_TRUE(o.error().text().starts_with("default tovra observability resource not found: "))
      << o.error().text();
  failNext({{"path", kGroupPath + "containerregistryconfigs/default"}, {"status", 404}});
  auto reg = c.GetDefaultContainerRegistryConfig();
  ASSERT_FALSE(reg);
  EXPECT_TRUE(k8s::IsNotFound(reg.error()));
  EXPECT_TRUE(
      reg.error().text().starts_with("default container registry config resource not found: "))
      << reg.error().text();
  // Only a missing object reads "not found"; any other refusal comes as it is.
  for (auto [name, path, r] :
       {std::tuple{"observability", "tovraobservabilities/default",
                   std::function([&] { return ok(c.GetDefaultTovraObservability()); })},
        {"registry", "containerregistryconfigs/default",
         std::function([&] { return ok(c.GetDefaultContainerRegistryConfig()); })}}) {
    SCOPED_TRACE(name);
    // The rule must be in place before the request goes out, which is why the table holds
    // functions to be called here and not finished results as in the loop above.
    failNext({{"path", kGroupPath + path},
              {"status", 403},
              {"reason", "Forbidden"},
              {"message", "denied"}});
    auto denied = r();
    ASSERT_FALSE(denied);
    EXPECT_TRUE(k8s::IsForbidden(denied.error()));
    EXPECT_EQ(denied.error().text(), "denied");
  }

  failNext({{"method", "POST"}, {"status", 409}, {"reason", "AlreadyExists"}, {"message", "dup"}});
  auto dup = c.CreateTovraStore(decode<api::TovraStore>({{"metadata", {{"name", "st1"}}}}));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(k8s::IsAlreadyExists(dup.error()));
}

// Each write here breaks a rule the client checks itself. The error must name a field under
// "spec.", and the request log must stay empty.
TEST_F(K8sClientTest, InvalidWritesAreNotSent) {
  ConfiguredK8sClient c = k8s();
  auto route = decode<api::TovraRoute>({{"metadata", {{"name", "bad"}}}});
  auto service = decode<api::TovraService>({{"metadata", {{"name", "bad"}}}});
  auto secret = decode<api::TovraSecret>({{"metadata", {{"name", "bad"}}}});
  // The exporter endpoint has a host and no port, which is the one thing wrong with these
  // settings.
  auto observability = decode<api::TovraObservability>(
      {{"metadata", {{"name", "default"}}},
       {"spec", {{"exporter", {{"otlp", {{"endpoint", "no-port"}}}}}}}});
  // Updates are listed beside creates because both run the check. Updating a service also returns
  // the stored service, so ok() reduces it to the plain result of the others.
  for (auto [name, r] : {std::pair{"create route", c.CreateTovraRoute(route)},
                         {"update route", c.UpdateTovraRoute(route)},
                         {"create service", c.CreateTovraService(service)},
                         {"update service", ok(c.UpdateTovraService(service))},
                         {"create secret", c.CreateTovraSecret(secret)},
                         {"update secret", c.UpdateTovraSecret(secret)},
                         {"update observability", c.UpdateTovraObservability(observability)}}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("spec."), std::string::npos) << r.error().text();
  }
  // Shows that the check comes before sending. A server that refused the object would leave a
  // recorded request here.
  EXPECT_TRUE(requests().empty());
}

TEST_F(K8sClientTest, ReplicaSetsOfNoServiceAndOfAnEmptyName) {
  ConfiguredK8sClient c = k8s();
  // Matching no replica set is a success with an empty list, so the caller can tell "nothing to
  // delete" from a failure.
  auto none = c.DeleteReplicaSets("none");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(out_.str(), "");

  out_.str("");
  // An empty name must be refused before anything is sent. The count of four requests below would
  // be higher if this call had listed or deleted something.
  auto all = c.DeleteReplicaSets("");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(),
            "unable to redeploy: no service name given (an empty name would select every "
            "replica set of the project)");
  EXPECT_EQ(out_.str(), "");

  // The first failing delete ends the run; the list error comes back as it is.
  failNext({{"method", "DELETE"}, {"status", 403}, {"reason", "Forbidden"}, {"message", "no"}});
  auto denied = c.DeleteReplicaSets("cart");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(k8s::IsForbidden(denied.error()));
  failNext({{"method", "GET"}, {"status", 500}, {"message", "down"}});
  EXPECT_EQ(c.DeleteReplicaSets("cart").error().text(), "down");

  auto got = requests();
  // The four are the list for "none", the list and the delete of cart-1 that was forbidden, and
  // the list that failed with 500. The last one is followed by no delete.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].query, "labelSelector=tovra.io%2Fservice%3Dnone");
  EXPECT_EQ(got[2].path, "/apis/apps/v1/namespaces/p1/replicasets/cart-1");
}

// Clients made from a management client with a 300 ms limit must give up on slow ordinary calls.
// Logs, events and the replica set run must outlast the same limit.
TEST_F(K8sClientTest, TheCallTimeoutBindsAllButStreamsAndReplicaSets) {
  // The timeout is taken up when newClient runs. It is put back to 10 s straight after, because
  // env_ is shared with the other tests, and k8s() below finds management_ already set.
  env_->timeout = 300ms;
  management_ = env_->newClient();
  env_->timeout = 10s;
  ConfiguredK8sClient c = k8s();

  failNext({{"pathPrefix", kGroupPath}, {"status", 0}, {"delayMs", 1000}});
  auto slow = c.GetTovraServices();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(k8s::IsDeadlineExceeded(slow.error())) << slow.error().text();

  // One deadline for both requests of the pods of a service.
  failNext({{"path", kGroupPath + "tovraservices/shop"}, {"status", 0}, {"delayMs", 200}});
  // Each delay of 200 ms is within the limit of 300 ms, but together they make 400 ms. The call
  // fails only if the second request gets what the first has left over.
  failNext({{"path", "/api/v1/namespaces/p1/pods"}, {"status", 0}, {"delayMs", 200}});
  auto pods = c.GetPodsForService("shop");
  ASSERT_FALSE(pods);
  EXPECT_TRUE(k8s::IsDeadlineExceeded(pods.error())) << pods.error().text();

  // The delay of 500 ms is longer than the limit, so a success below proves that the limit is not
  // applied to these three.
  for (const char* path : {"/api/v1/namespaces/p1/pods/shop-a/log", "/api/v1/namespaces/p1/events",
                           "/apis/apps/v1/namespaces/p1/replicasets"})
    failNext({{"path", path}, {"status", 0}, {"delayMs", 500}});
  auto log = c.GetLogs("shop-a", "user-function", std::nullopt, false);
  ASSERT_TRUE(log) << log.error().text();
  EXPECT_TRUE((*log)->Scan());
  auto events = c.GetEvents(false, [](const k8s::Event&) { return true; });
  ASSERT_TRUE(events) << events.error().text();
  auto sets = c.DeleteReplicaSets("none");
  ASSERT_TRUE(sets) << sets.error().text();
}

// Twelve requests are two more than the burst allows. They wait about 200 ms each, 400 ms in
// total, and the bound of 350 ms leaves room for tokens regained during the run. There is no upper
// bound, so a slow machine does not fail the test.
TEST_F(K8sClientTest, TwelveQuickRequestsArePaced) {
  ConfiguredK8sClient c = k8s();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(c.GetTovraRoute("r1"));
  // A burst of ten, then one request each fifth of a second.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  EXPECT_EQ(requests().size(), 12u);
}

// Covers which combinations of region settings and management connection give a client, with the
// exact refusals for the others, and then how the access token's state affects building.
TEST_F(K8sClientTest, BuildingTheClient) {
  auto region = httpsRegion(*env_->platform);
  // This is a proper certificate, but of the platform's other authority. The client can therefore
  // be built, and the mismatch shows when the server's certificate is verified.
  auto wrongCA = region;
  std::ifstream in(env_->platform->caFile());
  wrongCA.set_certificate_authority(std::string(std::istreambuf_iterator<char>(in), {}));
  auto noCert = region;
  noCert.set_certificate_authority("not a certificate");
  // The skip switch is tested in two forms: beside a certificate authority, which contradicts it,
  // and alone, where it depends on the management connection.
  auto caAndSkip = region;
  caAndSkip.set_insecure_skip_tls_verify(true);
  auto skip = caAndSkip;
  skip.clear_certificate_authority();
  auto plain = region;
  plain.set_endpoint("http://127.0.0.1:" + std::to_string(env_->platform->ports().regionalHTTP));
  plain.clear_certificate_authority();

  // The platform's gRPC port stands in for a management endpoint over TLS: no call is made
  // while the access token is cached.
  auto secure = Client::New(tests::platform::Harness::address(env_->platform->ports().grpcTLS),
                            false, false, 10s, *env_->conf, "tovra", false, "2.0.61", "", "",
                            Options{.errOut = env_->err, .out = env_->out});
  ASSERT_TRUE(secure) << secure.error().text();
  auto insecure = env_->newClient();

  // A case ends in one of three ways: the build is refused, the build works and the first request
  // fails, or both work. With a build error set, requestError is not looked at.
  struct Case {
    const char* name;
    Client* management;
    const projects::v1alpha::Region* region;
    std::string buildError;    // empty: built
    std::string requestError;  // of a listing, when built; empty: it works
  };
  // The skip switch and the plain HTTP endpoint each appear twice, once with an insecure
  // management client, where they are accepted, and once with a secure one, where they are
  // refused. A region alone can thus not weaken the connection the user chose.
  const Case cases[] = {
      {"no region", insecure.get(), nullptr, "region not found when creating client", ""},
      {"a CA without certificate", insecure.get(), &noCert,
       "unable to load root certificates: unable to parse bytes as PEM block", ""},
      {"a CA and the skip switch", insecure.get(), &caAndSkip,
       "specifying a root certificates file with the insecure flag is not allowed", ""},
      {"the skip switch over a secure management connection", secure->get(), &skip,
       "region 'r1' asks to skip the verification of its TLS certificate, which is allowed "
       "only with --insecure",
       ""},
      {"the skip switch with --insecure", insecure.get(), &skip, "", ""},
      {"the region's CA", secure->get(), &region, "", ""},
      {"plain HTTP", insecure.get(), &plain, "", ""},
      {"plain HTTP over a secure management connection", secure->get(), &plain,
       "region 'r1' has a plain HTTP endpoint, which would send the access token in the clear; "
       "this is allowed only with --insecure",
       ""},
      {"a wrong CA", insecure.get(), &wrongCA, "",
       "(the certificate authority given for the server does not vouch for its certificate)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = GetK8sClient(*k.management, names::ProjectFromID("p1"), k.region, out_);
    if (!k.buildError.empty()) {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().text(), k.buildError);
      continue;
    }
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->ProjectName.String(), "projects/p1");
    EXPECT_EQ(c->Region->endpoint(), k.region->endpoint());
    // Building succeeds even with the wrong authority, so a real request is needed to find out
    // whether the TLS settings work.
    auto list = c->GetTovraServices();
    if (k.requestError.empty()) {
      EXPECT_TRUE(list) << list.error().text();
    } else {
      ASSERT_FALSE(list);
      EXPECT_NE(list.error().text().find(k.requestError), std::string::npos) << list.error().text();
    }
  }

  // The token is fetched first: its failure wins over a missing region.
  ASSERT_TRUE(env_->conf->ClearAccessToken());
  auto noToken = GetK8sClient(*insecure, names::ProjectFromID("p1"), nullptr, out_);
  ASSERT_FALSE(noToken);
  EXPECT_TRUE(IsAuthTokenMissing(noToken.error())) << noToken.error().text();

  // The region answers another token with Unauthorized, for the after-failure check.
  ASSERT_TRUE(env_->conf->SaveAccessToken("stale", system_clock::now() + 4min));
  // Four minutes are left, less than the renewal margin of five, so the cached token is not used
  // as it is. Nothing here can renew it, and building fails.
  auto stale = GetK8sClient(*insecure, names::ProjectFromID("p1"), &region, out_);
  ASSERT_FALSE(stale);  // within five minutes of its expiry the token is renewed first
  ASSERT_TRUE(env_->conf->SaveAccessToken("stale", system_clock::now() + 6min));
  stale = GetK8sClient(*insecure, names::ProjectFromID("p1"), &region, out_);
  ASSERT_TRUE(stale) << stale.error().text();
  // Expiry is judged by the stored time, not by the server. The token has six minutes left and
  // counts as valid, yet the region refuses the request because it doesn't know the token.
  EXPECT_FALSE(stale->IsExpired());
  auto unauthorized = stale->GetTovraServices();
  ASSERT_FALSE(unauthorized);
  EXPECT_TRUE(k8s::IsUnauthorized(unauthorized.error()));
}

// Reads until Scan returns false, which happens both at the end and on a failure, so callers look
// at Err() afterwards. On a followed log it would wait until the log ends.
std::vector<K8sLogEntry> readAll(K8sLogReader& r) {
  std::vector<K8sLogEntry> out;
  while (r.Scan()) out.push_back(r.LogEntry());
  return out;
}

// A UTC time on 2024-05-01, the day used in the test data. The sum is in nanoseconds and is cast
// to the clock's own duration, which may be coarser on some platforms.
system_clock::time_point at(int hour, int minute, int second, long nanos = 0) {
  using namespace std::chrono;
  return time_point_cast<system_clock::duration>(sys_days(2024y / 5 / 1) + hours(hour) +
                                                 minutes(minute) + seconds(second) +
                                                 nanoseconds(nanos));
}

// Covers a finished log with and without a tail, a log followed while it grows, an overlong line
// and a missing pod, then checks the queries that were sent.
TEST_F(K8sClientTest, LogsWithTailAndFollow) {
  ConfiguredK8sClient c = k8s();
  auto tail = c.GetLogs("shop-a", "user-function", 2, false);
  ASSERT_TRUE(tail) << tail.error().text();
  auto entries = readAll(**tail);
  // The log has three lines and a tail of 2 keeps the last two, so the first entry is "ready" and
  // not "started".
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Message, "ready");
  EXPECT_EQ(entries[0].Timestamp, at(10, 0, 1));
  // Err() gives a result, and true means there was no error: the reader stopped because the log
  // ended.
  EXPECT_TRUE((*tail)->Err());

  auto whole = c.GetLogs("shop-a", "user-function", std::nullopt, false);
  ASSERT_TRUE(whole);
  entries = readAll(**whole);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Timestamp, at(10, 0, 0, 123456789));
  EXPECT_EQ(entries[0].Message, "started");

  auto followed = c.GetLogs("shop-a", "otc-container", std::nullopt, true);
  ASSERT_TRUE(followed) << followed.error().text();
  // The first line must come through while the log is still open. A reader that waited for the end
  // would hang here.
  ASSERT_TRUE((*followed)->Scan());
  EXPECT_EQ((*followed)->LogEntry().Message, "first");
  // The pauses give the main thread time to be waiting inside Scan when the line arrives. The
  // first record adds "second" and keeps the log open, and the second one adds nothing and ends
  // it.
  std::thread writer([] {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(
        env_->platform->httpControl(kRegional, "logs", logOf("otc-container", {"second"}, false)));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(env_->platform->httpControl(kRegional, "logs",
                                            logOf("otc-container", json::array(), true)));
  });
  ASSERT_TRUE((*followed)->Scan());
  EXPECT_EQ((*followed)->LogEntry().Message, "second");
  EXPECT_FALSE((*followed)->Scan());
  writer.join();
  EXPECT_TRUE((*followed)->Err());

  auto tooLong = c.GetLogs("shop-a", "tovra-sidecar", std::nullopt, false);
  ASSERT_TRUE(tooLong);
  // The overlong line comes first, so no entry is given and the short line "after" behind it is
  // not reached. The cause is left in Err() and not delivered as a cut message.
  EXPECT_FALSE((*tooLong)->Scan());
  ASSERT_FALSE((*tooLong)->Err());
  EXPECT_EQ((*tooLong)->Err().error().text(), "line too long: a line of more than 65535 bytes");

  // A missing pod is reported on opening, so the caller has no reader to check. The empty
  // container name leaves the container parameter out of the query, which got[4] confirms.
  auto noPod = c.GetLogs("shop-0", "", std::nullopt, false);
  ASSERT_FALSE(noPod);
  EXPECT_TRUE(k8s::IsNotFound(noPod.error()));

  auto got = requests();
  // One request for each GetLogs call: tail, whole, followed, too long and no pod. Following is a
  // single open request and not repeated polling.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].path, "/api/v1/namespaces/p1/pods/shop-a/log");
  EXPECT_EQ(got[0].query, "container=user-function&tailLines=2&timestamps=true");
  EXPECT_EQ(got[1].query, "container=user-function&timestamps=true");
  EXPECT_EQ(got[2].query, "container=otc-container&follow=true&timestamps=true");
  EXPECT_EQ(got[4].query, "timestamps=true");
  EXPECT_EQ(got[4].header("cli-command-args"), "tovra projects list");
}

// A line is split only if it starts with a full RFC 3339 time stamp. Otherwise nothing is cut off:
// the whole line is the message and the time passed in stands for the missing one.
TEST(LogLines, AreSplitIntoTimeAndMessage) {
  // Differs from every stamp in the table, so the fallback can't be mistaken for a parsed time.
  const auto now = at(23, 59, 59);
  struct Case {
    const char* line;
    system_clock::time_point time;
    // Distance of the stamp's zone from UTC, positive to the east: "+02:30" gives 2.5 * 3600 =
    // 9000 seconds, and 12:30 local is 10:00 UTC.
    std::chrono::seconds offset;
    const char* message;
  };
  // Digits after the ninth of the fraction are dropped. One blank is taken as the separator, so a
  // second one stays in the message. A stamp without a blank after it still sets the time, but the
  // line is also kept as the message, whereas a stamp followed by a blank gives an empty message.
  const Case cases[] = {
      {"2024-05-01T10:00:00.123456789Z started", at(10, 0, 0, 123456789), 0s, "started"},
      {"2024-05-01T12:30:00+02:30 local", at(10, 0, 0), 9000s, "local"},
      {"2024-05-01T09:00:00.5-01:00 west", at(10, 0, 0, 500000000), -3600s, "west"},
      {"2024-05-01T10:00:00.1234567891Z more digits", at(10, 0, 0, 123456789), 0s, "more digits"},
      {"2024-05-01T10:00:00Z  two blanks", at(10, 0, 0), 0s, " two blanks"},
      {"2024-05-01T10:00:00Z", at(10, 0, 0), 0s, "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00Z ", at(10, 0, 0), 0s, ""},
      {"started", now, 0s, "started"},
      {"no time stamp here", now, 0s, "no time stamp here"},
      {"", now, 0s, ""},
      {"2024-13-01T10:00:00Z bad month", now, 0s, "2024-13-01T10:00:00Z bad month"},
      {"2024-02-30T10:00:00Z bad day", now, 0s, "2024-02-30T10:00:00Z bad day"},
      {"2024-05-01T10:00:00 no zone", now, 0s, "2024-05-01T10:00:00 no zone"},
      {"2024-05-01T10:00:00.Z empty fraction", now, 0s, "2024-05-01T10:00:00.Z empty fraction"},
      {"2024-05-01t10:00:00Z lower t", now, 0s, "2024-05-01t10:00:00Z lower t"},
      {"2024-05-01T10:00:00+0200 short offset", now, 0s, "2024-05-01T10:00:00+0200 short offset"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    K8sLogEntry e = parseLogLine(k.line, now);
    EXPECT_EQ(e.Timestamp, k.time);
    EXPECT_EQ(e.Offset, k.offset);
    EXPECT_EQ(e.Message, k.message);
  }
}

// Checks the text made from an event without any server. The type is padded to seven characters,
// "Normal " like "Warning", so that the columns line up.
TEST(EventEntries, ShowTypeTimeKindNameReasonAndMessage) {
  // A zone other than UTC proves that the text is in local time: 10:00 UTC has to read 12:00 CEST.
  // The setting is process-wide, so it is undone at the end for the tests that expect UTC.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  struct Case {
    const char* name;
    json event;
    const char* message;
  };
  // The two origEvent annotations work independently. One that is present wins even when empty,
  // which leaves two blanks where the kind would be, and a missing name annotation falls back to
  // the involved object's name.
  const Case cases[] = {
      {"normal", event("e", "Normal", "TovraService", "shop"),
       "[Normal ] 2024-05-01 12:00:00 CEST TovraService shop - Deployed: service deployed"},
      {"warning", event("e", "Warning", "TovraService", "shop"),
       "[Warning] 2024-05-01 12:00:00 CEST TovraService shop - Deployed: service deployed"},
      {"original kind and name",
       event("e", "Normal", "Pod", "shop-a",
             {{"origEvent/kind", "TovraService"}, {"origEvent/name", "shop"}}),
       "[Normal ] 2024-05-01 12:00:00 CEST TovraService shop - Deployed: service deployed"},
      {"empty original kind", event("e", "Normal", "Pod", "shop-a", {{"origEvent/kind", ""}}),
       "[Normal ] 2024-05-01 12:00:00 CEST  shop-a - Deployed: service deployed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    K8sLogEntry e = k8sEventToLogEntry(decode<k8s::Event>(k.event));
    EXPECT_EQ(e.Message, k.message);
    // The entry's time is the instant itself and does not move with the display zone.
    EXPECT_EQ(e.Timestamp, at(10, 0, 0));
  }
  // Events recorded through the newer events API carry no last time stamp: the zero time,
  // which is no local time of any zone.
  json unstamped = event("e", "Normal", "TovraService", "shop");
  unstamped.erase("lastTimestamp");
  K8sLogEntry zero = k8sEventToLogEntry(decode<k8s::Event>(unstamped));
  // The zero time is shown in UTC although the local zone is Berlin at this point.
  EXPECT_EQ(zero.Message,
            "[Normal ] 0001-01-01 00:00:00 UTC TovraService shop - Deployed: service deployed");
  // Before the clock's range: held at its start, so it still sorts before every stamped entry.
  EXPECT_EQ(zero.Timestamp, std::chrono::system_clock::time_point::min());
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST_F(K8sClientTest, EventsListedAndWatched) {
  ConfiguredK8sClient c = k8s();
  // Two filters are at work: the server selects events about TovraService objects, and this
  // function then decides on each event received.
  auto all = c.GetEvents(false, [](const k8s::Event&) { return true; });
  ASSERT_TRUE(all) << all.error().text();
  auto entries = readAll(**all);
  ASSERT_EQ(entries.size(), 2u);  // the pod's event is not asked for
  EXPECT_EQ(entries[0].Message,
            "[Normal ] 2024-05-01 10:00:00 UTC TovraService shop - Deployed: service deployed");
  EXPECT_TRUE(entries[1].Message.starts_with("[Warning]")) << entries[1].Message;
  EXPECT_TRUE((*all)->Err());

  auto none = c.GetEvents(false, [](const k8s::Event&) { return false; });
  ASSERT_TRUE(none);
  EXPECT_FALSE((*none)->Scan());
  // Asking again after the end must give false once more, not wait or start over.
  EXPECT_FALSE((*none)->Scan());

  auto shop = [](const k8s::Event& e) { return e.involvedObject.name == "shop"; };
  auto watched = c.GetEvents(true, shop);
  ASSERT_TRUE(watched) << watched.error().text();
  // A watch delivers the events that already exist before the new ones, so e1 arrives without
  // anything happening on the server.
  ASSERT_TRUE((*watched)->Scan());
  EXPECT_EQ((*watched)->LogEntry().Message,
            "[Normal ] 2024-05-01 10:00:00 UTC TovraService shop - Deployed: service deployed");
  // Adds an event the filter rejects, then one it accepts, and finally closes the watch from the
  // server's side.
  std::thread server([] {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(env_->platform->httpControl(kRegional, "objects",
                                            event("e4", "Warning", "TovraService", "cart")));
    EXPECT_TRUE(env_->platform->httpControl(kRegional, "objects",
                                            event("e5", "Warning", "TovraService", "shop")));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(env_->platform->httpControl(kRegional, "watches/close"));
  });
  // This has to be e5. If e4 about cart got through the filter, it would be taken here, and e5
  // would make the later Scan return true.
  ASSERT_TRUE((*watched)->Scan());
  EXPECT_TRUE((*watched)->LogEntry().Message.starts_with("[Warning]"));
  EXPECT_EQ(out_.str(), "");
  EXPECT_FALSE((*watched)->Scan());
  server.join();
  // The end of a watch is told to the user through out_, while the reader itself reports no error.
  EXPECT_TRUE((*watched)->Err());
  EXPECT_EQ(out_.str(), "error reading from event watching channel");

  // An error notification ends the watch the same way.
  out_.str("");
  // The request is answered with 200 and the failure arrives inside the stream as an ERROR
  // notification. GetEvents therefore succeeds, and the first Scan returns false.
  failNext({{"path", "/api/v1/namespaces/p1/events"},
            {"status", 200},
            {"chunks",
             {R"({"type":"ERROR","object":{"kind":"Status","apiVersion":"v1","status":"Failure",)"
              R"("reason":"Expired","code":410,"message":"too old"}})"
              "\n"}}});
  auto broken = c.GetEvents(true, shop);
  ASSERT_TRUE(broken) << broken.error().text();
  EXPECT_FALSE((*broken)->Scan());
  EXPECT_EQ(out_.str(), "error reading from event watching channel");

  failNext({{"path", "/api/v1/namespaces/p1/events"}, {"status", 404}, {"reason", "NotFound"}});
  auto notFound = c.GetEvents(false, shop);
  // Unlike the object lists, which turn a 404 into an empty result, the event list hands it to the
  // caller.
  ASSERT_FALSE(notFound);
  EXPECT_TRUE(k8s::IsNotFound(notFound.error()));

  auto got = requests();
  // Two plain lists, two watches and the refused list. Starting a watch takes one request, with no
  // separate list before it.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].path, "/api/v1/namespaces/p1/events");
  EXPECT_EQ(got[0].query, "fieldSelector=involvedObject.kind%3DTovraService");
  EXPECT_EQ(got[2].query, "fieldSelector=involvedObject.kind%3DTovraService&watch=true");
}

// The test platform's server does not show headers without value, so this one request goes to
// a listener that keeps the request head as it came.
TEST(CommandHeaders, AreSentAlsoWhenEmpty) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // Zeroed, so the port stays 0 and the system picks a free one. getsockname below reads that port
  // back into the same structure.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the thread does, so a connection made before accept runs is queued and
  // not refused.
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string head;
  std::thread server([&] {
    int conn = accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    char buf[4096];
    // The head may arrive in several pieces, so reading goes on until the blank line that ends it.
    // A GET has no body to wait for.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::string body = R"({"kind":"TovraRouteList","apiVersion":"tovra.io/v1alpha1","items":[]})";
    // The length and the closing of the connection tell the client where the answer ends, since
    // this listener serves a single request.
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!write(conn, answer.data(), answer.size());
    close(conn);
  });

  testing::Env env(testing::Transport::GRPC, "{}");
  ASSERT_TRUE(env.conf->SaveAccessToken("t", system_clock::now() + 1h));
  // Nothing needs to listen on port 1, because the cached token makes a management call
  // unnecessary. The client is created as insecure, which the plain HTTP region requires. The last
  // two strings are the command arguments: one empty, the other with blanks at both ends.
  auto management =
      Client::New("localhost:1", true, false, 10s, *env.conf, "tovra", false, "2.0.61", "",
                  " svc list ", Options{.errOut = env.err, .out = env.out});
  ASSERT_TRUE(management) << management.error().text();
  projects::v1alpha::Region region;
  region.set_endpoint("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  std::ostringstream out;
  auto c = GetK8sClient(**management, names::ProjectFromID("p1"), &region, out);
  ASSERT_TRUE(c) << c.error().text();
  auto routes = c->GetTovraRoutes();
  // The join comes before `head` is read, as the server thread writes it without a lock.
  server.join();
  close(listener);
  ASSERT_TRUE(routes) << routes.error().text();
  // The header must be there with its name and colon and no value, so the server can tell an empty
  // command from a client that doesn't send the header.
  EXPECT_NE(head.find("\r\nCli-Command-Args:\r\n"), std::string::npos) << head;
  // There are two blanks after the colon: one separates name and value, the other belongs to " svc
  // list ". The trailing blank is kept too, so the value is sent untrimmed.
  EXPECT_NE(head.find("\r\nCli-Command-Actual-Args:  svc list \r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAuthorization: Bearer t\r\n"), std::string::npos) << head;
}

}  // namespace
}  // namespace tovra::client
