// `services list` and `services get` through the built program against the
// test platform: a project of an organization in two regions that share one
// resource API, with a ready service, a soft-deleted one and the back office
// of the ready one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "cli/cmd/tovra/services/shared/service.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/k8s.h"
#include "cli/internal/config/config.h"
#include "lib/k8s/status.h"
#include "tests/commands/in_process.h"
#include "tests/commands/service_test_fixture.h"
#include "tests/platform/regional_harness.h"
#include "tests/support/connect_proxy.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::cmd {
namespace {

using nlohmann::json;
using tests::platform::CLIEnv;
using namespace servicetest;

// Each service stands for one case: "plain" has an image without a tag, "new" has no status yet,
// "failed" is not running, and "gone" is soft-deleted while its status still says Ready. "odd" has
// a pod whose name breaks the expected form.
json readObjects() {
  // The third argument is the template hash. In "cart-6d4cf56db9-x7k2p" the text from the hash
  // onwards is the instance id, 6d4cf56db9-x7k2p. In "odd-abc" the hash "abc" has no dash and
  // suffix after it, which `services get` refuses.
  json pods = {
      pod("cart-6d4cf56db9-x7k2p", "cart", "6d4cf56db9",
          {{"running", {{"startedAt", "2030-01-01T10:00:05Z"}}}}),
      pod("cart-6d4cf56db9-q9w8e", "cart", "6d4cf56db9",
          {{"waiting",
            {{"reason", "CreateContainerConfigError"},
             {"message", "couldn't find key password in Secret p1/as-db-creds"}}}}),
      // Made by hand, not by a template: no hash label.
      pod("cart-debug", "cart", "", {{"terminated", {{"reason", "Completed"}, {"exitCode", 0}}}}),
      pod("odd-abc", "odd", "abc", {{"running", json::object()}}),
  };
  json objects = {
      service("cart", hoursAgo(3), "registry.example/cart:2.1", "Ready", 2),
      service("plain", hoursAgo(5), "registry.example/plain", "UpdateInProgress", 1),
      service("odd", hoursAgo(1), "registry.example/odd:1", "Ready", 1),
      service("new", hoursAgo(1), "registry.example/new:1", "", 0),
      service("failed", hoursAgo(1), "registry.example/failed:1", "Failed", 0),
      softDeleted(service("gone", hoursAgo(30), "registry.example/gone:1", "Ready", 0)),
      route("cart-route", "cart", "cart.example.com"),
      route("other-route", "plain", "plain.example.com"),
  };
  for (auto& p : pods) objects.push_back(p);
  return objects;
}

// One platform serves the whole suite, as the tests only read. A test that sets a failure or an
// environment variable has to take it back, or the tests after it see it too.
class ServicesRead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = CLIEnv::start(fixture(readObjects()), cliOptions());
    // A failed ASSERT only returns from this function and leaves env_ null; SetUp checks for that.
    ASSERT_TRUE(started) << started.error().what();
    // The suite owns the object from here on through the raw pointer, and TearDownTestSuite
    // deletes it.
    env_ = started->release();
    // The expected output holds times such as "10:00:00 +0000 UTC", which must not depend on the
    // time zone of the machine.
    env_->env["TZ"] = "UTC";
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test's body from running, so env() does not dereference a
    // null pointer.
    ASSERT_NE(env_, nullptr);
    // Starts the count afresh, so that calls() returns only what the current test caused.
    ASSERT_TRUE(env_->platform().clearHTTPRequests(tests::platform::kRegional));
  }
  CLIEnv& env() { return *env_; }

  // The regional API's requests as "METHOD path" lines.
  std::vector<std::string> calls() {
    auto sent = env().platform().httpCalls(tests::platform::kRegional);
    EXPECT_TRUE(sent) << sent.error().what();
    // A failed read is recorded above and then yields an empty list, so the caller's comparison
    // fails without touching a missing value.
    return sent.value_or(std::vector<std::string>{});
  }

  static CLIEnv* env_;
};
CLIEnv* ServicesRead::env_ = nullptr;

TEST_F(ServicesRead, ListShowsTheServicesThatAreNotDeleted) {
  // Each column is as wide as its longest cell plus three spaces: "failed" makes the first one 6 +
  // 3 = 9. The tag is what follows the colon of the image, so "cart:2.1" gives 2.1 and "plain"
  // leaves the cell blank, as the missing status of "new" does.
  auto r = runInProcess(env(), {"services", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Rows in the API's order; every cell padded, the last one too.
  EXPECT_EQ(r.out,
            "NAME     AGE   INSTANCES   STATUS             IMAGE TAG   \n"
            "cart     3h    2           Ready              2.1         \n"
            "failed   60m   0           Failed             1           \n"
            "new      60m   0                              1           \n"
            "odd      60m   1           Ready              1           \n"
            "plain    5h    1           UpdateInProgress               \n");
  EXPECT_EQ(r.err, "");
  // One request is enough: the reply holds "gone" as well, and the program leaves it out itself.
  EXPECT_EQ(calls(),
            std::vector<std::string>{"GET /apis/tovra.io/v1alpha1/namespaces/p1/tovraservices"});
}

TEST_F(ServicesRead, ListThroughTheProxyTheEnvironmentNames) {
  testsupport::ConnectProxy proxy;
  ASSERT_TRUE(proxy.ok());
  // Only tunnels to the regional API are counted, since other connections of the command may use
  // the proxy too.
  std::string regional =
      "CONNECT localhost:" + std::to_string(env().platform().ports().regional) + " HTTP/1.1";
  auto tunnels = [&] {
    auto asked = proxy.requests();
    return std::count(asked.begin(), asked.end(), regional);
  };
  // Removes the variables when the test ends, also when an ASSERT leaves it early. The environment
  // belongs to the suite, and later tests would otherwise be sent to a proxy that is gone.
  struct Unset {
    std::map<std::string, std::string>& env;
    ~Unset() {
      env.erase("HTTPS_PROXY");
      env.erase("NO_PROXY");
    }
  } unset{env().env};
  env().env["HTTPS_PROXY"] = proxy.url();
  auto r = env().run({"services", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("cart     3h"), std::string::npos) << r.out;
  // One tunnel together with one recorded call shows that the listing went through the proxy.
  EXPECT_EQ(tunnels(), 1);
  EXPECT_EQ(calls(),
            std::vector<std::string>{"GET /apis/tovra.io/v1alpha1/namespaces/p1/tovraservices"});

  // Unless NO_PROXY lists the region's host.
  env().env["NO_PROXY"] = "example.test,localhost";
  r = env().run({"services", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The proxy's count runs on from the first command. It stays at 1 while the API's calls rise to
  // 2, so the second listing went direct.
  EXPECT_EQ(tunnels(), 1);
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(ServicesRead, ListAsJSONAndWithTheDeletedOnes) {
  // "svc" is accepted in place of "services".
  auto r = runInProcess(env(), {"svc", "list", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  json list = json::parse(r.out);
  // Six services less the deleted one.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0]["name"], "cart");
  EXPECT_EQ(list[0]["created"], "3h");
  EXPECT_EQ(list[0]["generation"], 1);
  EXPECT_EQ(list[0]["spec"]["containers"][0]["image"], "registry.example/cart:2.1");
  EXPECT_EQ(list[0]["status"]["summary"], "Ready");
  EXPECT_FALSE(list[0].contains("runtimeName"));

  // Deleted services come too, as the resources they are.
  r = runInProcess(env(), {"services", "list", "--include-deleted", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  list = json::parse(r.out);
  ASSERT_EQ(list.size(), 6u);
  // The API returns the services sorted by name: cart, failed, gone, new, odd, plain. That puts
  // "gone" at index 2.
  EXPECT_EQ(list[2]["metadata"]["name"], "gone");
  EXPECT_EQ(list[2]["spec"]["softDeleted"], "2030-01-01T00:00:00Z");
  // "created" is a field of the summary rows and does not exist in the resource, so its absence
  // shows which of the two forms was printed.
  EXPECT_FALSE(list[2].contains("created"));
}

TEST_F(ServicesRead, ListOfAProjectWithoutServices) {
  // A project namespace that does not exist yet holds no services.
  ASSERT_TRUE(
      env().platform().httpControl(tests::platform::kRegional, "fail",
                                   {{"method", "GET"},
                                    {"path", "/apis/tovra.io/v1alpha1/namespaces/p1/tovraservices"},
                                    {"status", 404},
                                    {"reason", "NotFound"},
                                    {"message", "namespaces \"p1\" not found"},
                                    {"times", 2}}));
  auto r = runInProcess(env(), {"services", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // With no rows the headings alone set the widths, each followed by three spaces.
  EXPECT_EQ(r.out, "NAME   AGE   INSTANCES   STATUS   IMAGE TAG   \n");
  r = runInProcess(env(), {"services", "list", "-o", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // An empty array and not null, so that a script can loop over the output without a special case.
  EXPECT_EQ(json::parse(r.out), json::array());
  ASSERT_TRUE(env().platform().clearHTTPFailures(tests::platform::kRegional));
}

TEST_F(ServicesRead, ListInEveryRegion) {
  auto r = runInProcess(env(), {"services", "list", "--all-regions", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The region headings go to standard error, which leaves standard output holding nothing but
  // JSON.
  EXPECT_EQ(r.err, "Region: r1\n\nRegion: r2\n\n");
  // One document per region.
  size_t second = r.out.find("\n[");
  // Must be fatal: substr() throws when given npos as its start.
  ASSERT_NE(second, std::string::npos) << r.out;
  EXPECT_EQ(json::parse(r.out.substr(0, second)).size(), 5u);
  EXPECT_EQ(json::parse(r.out.substr(second)).size(), 5u);
  // One listing in each region, nothing else.
  const std::string list = "GET /apis/tovra.io/v1alpha1/namespaces/p1/tovraservices";
  EXPECT_EQ(calls(), (std::vector<std::string>{list, list}));
}

TEST_F(ServicesRead, GetShowsRoutesInstancesAndTheRuntime) {
  // The waiting pod is listed first because q9w8e sorts before x7k2p, although the fixture has
  // them the other way round. In its message "p1/as-db-creds" becomes "db-creds": the namespace
  // and the "as-" prefix are dropped. The pod of "odd" has to be left out, as its name would make
  // the command fail.
  auto r = runInProcess(env(), {"services", "get", "cart"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Pods in the API's order: the instance ids come from the template hash, or
  // the name of a pod without one; the waiting message names the user's secret.
  EXPECT_EQ(r.out,
            "Service: \tcart\n"
            "Created: \t3h\n"
            "Generation: \t1\n"
            "Status: \tReady\n"
            "Runtime: \ttovra-sdk-java:1.4.2\n"
            "Image: \t\tregistry.example/cart:2.1\n"
            "Env variables:\n"
            "\t\tA=1\n"
            "\t\tDB=SECRET<<db/pass>>\n"
            "\n"
            "Store: \t\tmain-store\n"
            "\n"
            "TovraRoute: \tcart-route\n"
            "Host: \t\tcart.example.com\n"
            "\n"
            "Paths:\n"
            "         /   cart   \n"
            "\n"
            "Status:\n"
            "Container status:\n"
            "\n"
            "Deployed:     2030-01-01 10:00:00 +0000 UTC\n"
            "Status:       Waiting\n"
            "Reason:       CreateContainerConfigError\n"
            "Message:      couldn't find key password in Secret db-creds\n"
            "InstanceID:   6d4cf56db9-q9w8e\n"
            "\n"
            "Deployed:     2030-01-01 10:00:00 +0000 UTC\n"
            "Started at:   2030-01-01 10:00:05 +0000 UTC\n"
            "Status:       Running\n"
            "InstanceID:   6d4cf56db9-x7k2p\n"
            "\n"
            "Deployed:     2030-01-01 10:00:00 +0000 UTC\n"
            "Status:       Terminated\n"
            "Reason:       Completed\n"
            "Message:      \n"
            "InstanceID:   cart-debug\n"
            "\n");

  // The back office was asked through the region's proxy, for this service.
  auto calls = env().platform().requests();
  ASSERT_TRUE(calls) << calls.error().what();
  std::vector<std::string> hosts;
  for (const auto& c : *calls)
    if (c.method == "/tovra.backoffice.BackofficeService/GetDiscoverySpec")
      hosts = c.values("tovra-proxy-host");
  // The host is made of the service and the project: "cart" in "p1".
  EXPECT_EQ(hosts, std::vector<std::string>{"cart.p1.svc.cluster.local"});
}

TEST_F(ServicesRead, GetAsJSON) {
  auto r = runInProcess(env(), {"services", "get", "cart", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  json got = json::parse(r.out);
  EXPECT_EQ(got["name"], "cart");
  EXPECT_EQ(got["runtimeName"], "tovra-sdk-java");
  EXPECT_EQ(got["runtimeVersion"], "1.4.2");
  ASSERT_EQ(got["routes"].size(), 1u);
  EXPECT_EQ(got["routes"][0]["name"], "cart-route");
  ASSERT_EQ(got["state"].size(), 3u);
  // Order, instance id and rewritten message agree with the text output, so the rewriting is not
  // confined to the table.
  EXPECT_EQ(got["state"][0]["instanceID"], "6d4cf56db9-q9w8e");
  EXPECT_EQ(got["state"][0]["containerStates"]["waiting"]["message"],
            "couldn't find key password in Secret db-creds");
  // The service is read once: its pods are listed by its label without a second read of it.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "GET /apis/tovra.io/v1alpha1/namespaces/p1/tovraservices/cart",
                         "GET /apis/tovra.io/v1alpha1/namespaces/p1/tovraroutes",
                         "GET /api/v1/namespaces/p1/pods"}));
}

TEST_F(ServicesRead, GetInATemplateReadsTheRecordsByTheirFieldNames) {
  // A template uses the record's field names, such as .Name and .InstanceID, where the JSON has
  // "name" and "instanceID".
  auto r = runInProcess(env(), {"services", "get", "cart", "-o",
                                "go-template={{.Name}} {{.Generation}}:"
                                "{{range .State}} {{.InstanceID}} {{.Deployed}};{{end}}"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "cart 1: 6d4cf56db9-q9w8e 2030-01-01 10:00:00 +0000 UTC;"
            " 6d4cf56db9-x7k2p 2030-01-01 10:00:00 +0000 UTC;"
            " cart-debug 2030-01-01 10:00:00 +0000 UTC;");
  // A field the record lacks fails, and nothing is printed after it.
  r = runInProcess(env(),
                   {"services", "get", "cart", "-o", "go-template=x{{range .Items}}{{end}}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "x");
  EXPECT_EQ(r.err,
            "Error: template: print:1:9: executing \"print\" at <.Items>: can't evaluate field "
            "Items in type printer.ServiceAndRouteList\n");
}

TEST_F(ServicesRead, GetWithoutStatusReadsNoPods) {
  auto r = runInProcess(env(), {"services", "get", "cart", "--status=false", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The key is left out altogether. An empty list would look like a service that has no instances.
  EXPECT_FALSE(json::parse(r.out).contains("state"));
  // The service and its routes, and no pods.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "GET /apis/tovra.io/v1alpha1/namespaces/p1/tovraservices/cart",
                         "GET /apis/tovra.io/v1alpha1/namespaces/p1/tovraroutes"}));
}

TEST_F(ServicesRead, GetWithoutABackOfficeOrOfADeletedService) {
  // "plain" has no back office: the description comes without the runtime.
  auto r = runInProcess(env(), {"services", "get", "plain", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  json got = json::parse(r.out);
  EXPECT_FALSE(got.contains("runtimeName"));
  EXPECT_EQ(got["routes"][0]["name"], "other-route");
  // The missing runtime is not reported either, as it is no failure of the command.
  EXPECT_EQ(r.err, "");

  // "failed" has one that answers without naming its runtime.
  r = runInProcess(env(), {"services", "get", "failed"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Runtime"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");

  // Unlike the listing, a get by name does return a soft-deleted service; the mark in its spec is
  // the sign of it.
  r = runInProcess(env(), {"services", "get", "gone", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["spec"]["softDeleted"], "2030-01-01T00:00:00Z");
}

// The back office only names the runtime: one that does not answer costs
// that line, within --timeout, and not the command.
TEST_F(ServicesRead, GetOfAServiceWhoseBackOfficeIsSilent) {
  const std::string discovery = "/tovra.backoffice.BackofficeService/GetDiscoverySpec";
  // SetUp clears only the regional API's requests. The back office calls counted below are
  // recorded apart from those and need their own reset.
  ASSERT_TRUE(env().platform().clearRequests());
  // The other calls of the command have the same timeout, so it leaves them
  // time on a loaded machine.
  ASSERT_TRUE(env().platform().fail({.method = discovery, .code = 0, .delayMs = 10000}));
  auto r = runInProcess(env(), {"services", "get", "cart", "--timeout", "3s", "-o", "json"});
  // Comes before the assertions on the result, so that one that fails cannot leave the delay in
  // force for the next test.
  ASSERT_TRUE(env().platform().clearFailures());
  ASSERT_EQ(r.status, 0) << r.err;
  json got = json::parse(r.out);
  EXPECT_EQ(got["name"], "cart");
  EXPECT_FALSE(got.contains("runtimeName")) << r.out;
  auto calls = env().platform().requests();
  ASSERT_TRUE(calls) << calls.error().what();
  int asked = 0;
  for (const auto& c : *calls) {
    if (c.method != discovery) continue;
    ++asked;
    // Fatal, since the next check dereferences the value: a call without a deadline has none.
    ASSERT_TRUE(c.timeoutMs);
    // The server sees the deadline through gRPC's rounding and a clock conversion: a little slack.
    EXPECT_LE(*c.timeoutMs, 3100);
  }
  // The silent call is not tried again, so the wait is paid once.
  EXPECT_EQ(asked, 1);
}

TEST_F(ServicesRead, GetFailures) {
  // `err` is a prefix, so a message may go on after the text given here.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"no name", {"services", "get"}, "Error: please specify a service name\n"},
      {"two names",
       {"services", "get", "a", "b"},
       "Error: unexpected argument after service name: b\n"},
      {"not a label",
       {"services", "get", "My_Svc"},
       "Error: Tovra service name: label must consist of lower case alphanumeric characters or "
       "'-', and must start and end with an alphanumeric character\n"},
      {"missing",
       {"services", "get", "nope"},
       "Error: error loading stateful service: tovraservices.tovra.io \"nope\" not found\n"},
      {"pod name without the hash's dash",
       {"services", "get", "odd"},
       "Error: name of pod '[odd-abc ]' is not in the expected format\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runInProcess(env(), c.args);
    EXPECT_EQ(r.status, 1);
    // A failing command leaves standard output empty. For "odd" the service itself was found, yet
    // its description is not printed before the pod's name is refused.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
}

// A peer's text in an error stays on the error's line: its line ends are escaped with the rest,
// so that it cannot write a line of its own below.
TEST_F(ServicesRead, APeersTextInAnErrorCannotStartALine) {
  // Holds a line feed, a carriage return and an escape sequence that clears a terminal's screen.
  const std::string forged = "access denied\nError: forged line\r\x1b[2J";
  // The doubled backslashes make the escapes ordinary visible characters: a line feed is to appear
  // as a backslash and an n.
  const std::string shown = "access denied\\nError: forged line\\r\\x1b[2J";
  const std::string list = "/apis/tovra.io/v1alpha1/namespaces/p1/tovraservices";
  struct Case {
    const char* name;
    // Sets up the failure for its own case and is called in the loop. As plain data the cases
    // could not hold this, because the resource API and the management API take their failures
    // through different calls.
    std::function<void()> fail;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"a status of the resource API",
       [&] {
         ASSERT_TRUE(env().platform().httpControl(
             tests::platform::kRegional, "fail",
             {{"path", list}, {"status", 403}, {"reason", "Forbidden"}, {"message", forged}}));
       },
       {"services", "list"},
       "Error: " + shown + "\n"},
      {"a reply of the resource API that is no status",
       [&] {
         // The body is plain text and not a status object, so the client puts its own general
         // message in front and quotes the body after it, escaped in the same way.
         ASSERT_TRUE(env().platform().httpControl(tests::platform::kRegional, "fail",
                                                  {{"path", list},
                                                   {"status", 400},
                                                   {"contentType", "text/plain"},
                                                   {"body", "access denied\nError: forged line"}}));
       },
       {"services", "list"},
       "Error: the server rejected our request for an unknown reason: access denied\\nError: "
       "forged line\n"},
      {"a status of the management API",
       [&] {
         // Code 7 is gRPC's PermissionDenied, the name shown in the expected error.
         ASSERT_TRUE(
             env().platform().fail({.method = "/tovra.projects.v1alpha.Projects/ListProjects",
                                    .code = 7,
                                    .message = forged}));
       },
       {"projects", "list"},
       "Error: unable to get projects: rpc error: code = PermissionDenied desc = " + shown + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fail();
    auto r = runInProcess(env(), c.args);
    EXPECT_EQ(r.status, 1);
    // Compared as a whole and not as a prefix, since a second line after the first is just what
    // must not appear.
    EXPECT_EQ(r.err, c.err);
    // Both kinds are cleared after each case. The first two cases use the same path, so a rule
    // left over from the first could answer in place of the second.
    ASSERT_TRUE(env().platform().clearHTTPFailures(tests::platform::kRegional));
    ASSERT_TRUE(env().platform().clearFailures());
  }
}

// The checks other service commands make before they act, in-process
// against the same resource API.
TEST_F(ServicesRead, ChecksThatAServiceExistsIsNotDeletedAndRuns) {
  testsupport::TempDir dir;
  // A new directory and a getenv that returns an empty string for each name keep the configuration
  // and environment of the machine out of the test.
  auto conf = config::Config::New(dir.path() + "/config.yaml", dir.path() + "/cache.yaml", "",
                                  {.now = {}, .getenv = [](const std::string&) { return ""; }});
  ASSERT_TRUE(conf) << conf.error().what();
  ASSERT_TRUE(conf->SaveRefreshToken("users/u1", "refresh-u1"));
  // The clients hold on to this stream by reference, as a stream cannot be copied, so it is
  // declared before them and outlives them.
  std::ostringstream out;
  auto management = client::Client::New(
      tests::platform::Harness::address(env().platform().ports().grpc), true, false,
      std::chrono::seconds(10), *conf, "tovra", false, "2.0.61", "tovra services pause", "",
      client::Options{.errOut = out, .out = out, .now = {}, .hostname = {}});
  ASSERT_TRUE(management) << management.error().what();
  projects::v1alpha::Region region;
  // The region is filled in by hand with the harness's port and certificate authority, so the
  // client is built without asking the management API for a region.
  region.set_endpoint("https://localhost:" + std::to_string(env().platform().ports().regional));
  region.set_certificate_authority(tests::platform::regionalCA(env().platform()));
  auto k8s = client::GetK8sClient(**management, names::ProjectName("projects/p1"), &region, out);
  ASSERT_TRUE(k8s) << k8s.error().what();

  // "plain" passes with the status UpdateInProgress, so running does not mean Ready alone. "new"
  // has an empty status, reported as Unknown. "gone" is still Ready but is refused as deleted, so
  // the mark counts before the status.
  struct Case {
    const char* name;
    std::string err;  // empty: running
  } cases[] = {
      {"cart", ""},
      {"plain", ""},
      {"new", "tovra service 'new' is not running. The current status is Unknown"},
      {"failed", "tovra service 'failed' is not running. The current status is Failed"},
      {"gone", "service 'gone' is deleted"},
      {"nope", "unable to find service named 'nope'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verifyServiceRunning(*k8s, c.name);
    // Success is turned into an empty text, so one comparison covers both outcomes.
    EXPECT_EQ(r ? "" : r.error().text(), c.err);
  }
  // The prefix makes the failure apply to the tovra.io resources in general. A 500 must not be
  // mistaken for a missing service, which has a message of its own in the table above.
  ASSERT_TRUE(env().platform().httpControl(
      tests::platform::kRegional, "fail",
      {{"pathPrefix", "/apis/tovra.io"}, {"status", 500}, {"message", "down"}}));
  auto broken = getNonDeletedService(*k8s, "cart");
  ASSERT_FALSE(broken);
  // The error names the service and keeps the server's own message, "down", at the end.
  EXPECT_EQ(broken.error().text(), "unable to load service 'cart': down");
  EXPECT_TRUE(k8s::IsInternalError(broken.error())) << "the status stays recognisable";
  ASSERT_TRUE(env().platform().clearHTTPFailures(tests::platform::kRegional));
}

}  // namespace
}  // namespace tovra::cmd
