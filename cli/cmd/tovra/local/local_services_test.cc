// The `local services` commands through the built program: the runtime
// containers of the test platform's container engine, and the back office
// that a runtime's published port leads to.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "tests/commands/service_test_fixture.h"
#include "tests/platform/container_engine_harness.h"
#include "tests/support/process.h"

namespace tovra::cmd {
namespace {

using nlohmann::json;
using tests::platform::CLIEnv;
using tests::platform::kContainerEngine;
using namespace servicetest;

// One entry of the engine's container listing. The name gets the leading slash that container
// engines put before it, while the commands are expected to print it without one. No State is set
// here; localFixture adds one to the stopped entry alone.
json container(const std::string& id, const std::string& name, const std::string& image, json ports,
               const std::string& startedAt) {
  return {{"Id", id},       {"Names", {"/" + name}},  {"Image", image},
          {"Status", "Up"}, {"StartedAt", startedAt}, {"Ports", std::move(ports)}};
}

// The shop project, the sample back office, and on the engine: two runtimes
// named cart (the later one publishes the back office's port), an older proxy
// runtime without a published port, the local console, and a stopped runtime.
std::string localFixture(json containers = nullptr) {
  // A null argument selects the standard containers below; any array, even an empty one, replaces
  // them. The stopped runtime is appended in both cases, so every test that uses this fixture also
  // checks that it stays out of the results.
  json f = json::parse(fixture(json::array()));
  f["backoffice"] = json::object();
  // In c2 the first two ports are decoys: 8558 has public port 0, and public port 7 belongs to
  // private port 0. Only the 9000 entry leads to the back office. c1 also maps 9000, but to port
  // 9, so the component and view calls succeed only if c2 is the cart that gets picked.
  if (containers.is_null())
    containers = {
        container("c1", "cart", "registry.tovra.io/tovra-runtime:1.40.0",
                  {{{"PrivatePort", 9000}, {"PublicPort", 9}}}, hoursAgo(3)),
        container("c2", "cart", "images.tovra.io/tovra-runtime:1.41.0",
                  {{{"PrivatePort", 8558}, {"PublicPort", 0}},
                   {{"PrivatePort", 0}, {"PublicPort", 7}},
                   {{"PrivatePort", 9000}, {"PublicPort", "${platform.grpc}"}}},
                  hoursAgo(5)),
        container("c3", "orders", "registry.tovra.io/tovra-proxy:0.9",
                  {{{"PrivatePort", 9000}, {"PublicPort", 0}}}, hoursAgo(26)),
        container("c4", "tovra-console", "registry.tovra.io/local-console:1.2.0", json::array(),
                  hoursAgo(1)),
    };
  // Its image has the same form as a running runtime's and its Status still reads "Up", so State
  // is the one field that marks it as stopped.
  json stopped =
      container("c5", "gone", "registry.tovra.io/tovra-runtime:1.41.0", json::array(), hoursAgo(5));
  stopped["State"] = "exited";
  containers.push_back(stopped);
  f["containerEngine"] = {{"containers", containers}};
  return f.dump();
}

// Owns the test platform of one test. env is null until start has run, so each test calls start
// before anything else, and the two call readers below depend on it too.
class LocalServices : public ::testing::Test {
 protected:
  // The platform is built from the given fixture text; a failed start is reported here with its
  // own error.
  void start(const std::string& fixtureText) {
    auto started = CLIEnv::start(fixtureText, cliOptions());
    ASSERT_TRUE(started) << started.error().what();
    env = std::move(*started);
  }
  // A failed read is recorded as a test failure and gives an empty list, so the caller's
  // comparison still runs.
  std::vector<std::string> engineCalls() {
    auto got = env->platform().httpCalls(kContainerEngine);
    EXPECT_TRUE(got) << got.error().what();
    return got.value_or(std::vector<std::string>{});
  }
  // The back-office methods called, in order, with the proxy host each named.
  std::vector<std::string> backofficeCalls() {
    // Requests to other services are left out by the method prefix. The header's values are
    // printed as a JSON array, so a call without a proxy host ends in "[]".
    auto calls = env->platform().requests();
    EXPECT_TRUE(calls) << calls.error().what();
    std::vector<std::string> out;
    for (const auto& c : calls.value_or(std::vector<tests::platform::RecordedRequest>{}))
      if (c.method.starts_with("/tovra.backoffice."))
        out.push_back(c.method + " " + json(c.values("tovra-proxy-host")).dump());
    return out;
  }
  std::unique_ptr<CLIEnv> env;
};

// Rows are per container, not per name: c1 and c2 are both called cart and keep a row each, told
// apart by age. c4 is the console and c5 is stopped, so neither appears.
TEST_F(LocalServices, ListShowsTheRunningRuntimesOnce) {
  start(localFixture());
  // The project resolves first; the regions do not multiply the list.
  auto r = env->run({"local", "services", "list", "--all-regions"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The start time of 26 hours ago stays "26h" instead of turning into days, and the tag column is
  // blank although the images carry tags.
  EXPECT_EQ(r.out,
            "NAME     AGE   INSTANCES   STATUS    IMAGE TAG   \n"
            "cart     3h    1           running               \n"
            "cart     5h    1           running               \n"
            "orders   26h   1           running               \n");
  // One ping, one listing, then one inspect per runtime shown, in listing order. c4 and c5 are
  // dropped on the listing alone, so no inspect is spent on them.
  EXPECT_EQ(engineCalls(),
            (std::vector<std::string>{
                "GET /_ping", "GET /v1.41/containers/json", "GET /v1.41/containers/c1/json",
                "GET /v1.41/containers/c2/json", "GET /v1.41/containers/c3/json"}));
  // Even with --all-regions no regional endpoint is asked.
  auto regional = env->platform().httpCalls(tests::platform::kRegional);
  ASSERT_TRUE(regional);
  EXPECT_EQ(*regional, std::vector<std::string>{});

  // The svc alias gives the same three entries in the same order, so index 2 is orders.
  auto j = env->run({"local", "svc", "list", "-o", "json"});
  ASSERT_EQ(j.status, 0) << j.err;
  json got = json::parse(j.out);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2]["name"], "orders");
  EXPECT_EQ(got[2]["status"]["summary"], "running");
  EXPECT_EQ(got[2]["status"]["replicas"], 1);
}

TEST_F(LocalServices, ListFailsWithTheEngine) {
  // One start time that can't be parsed fails the whole command; the entry is not skipped or shown
  // without an age.
  json bad =
      container("c1", "cart", "registry.tovra.io/tovra-runtime:1.41.0", json::array(), "yesterday");
  start(localFixture(json::array({bad})));
  auto r = env->run({"local", "services", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: parsing time \"yesterday\" as RFC 3339: not of the form "
            "2006-01-02T15:04:05Z07:00\n");
}

// An engine that can't be used is named with its own error by every command that asks it,
// not taken for an engine without runtimes.
TEST_F(LocalServices, EveryCommandSaysWhyTheEngineCantBeUsed) {
  start(localFixture());
  // Nothing creates this path, so it serves both as a missing socket and, in the last case, as a
  // missing certificate directory.
  const std::string socket = env->platform().dir() + "/none.sock";
  // A port taken from the free ones has no listener, so connecting to it is refused.
  const std::string refused = "tcp://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
  // The texts are compared as prefixes because the refused connection adds details that vary. The
  // last case uses the refusing address too but expects the TLS file error, so the files have to
  // be read before any connection is tried.
  struct Case {
    std::map<std::string, std::string> vars;
    std::string err;
  } cases[] = {
      {{{"DOCKER_HOST", "ssh://me@host"}},
       "Error: unsupported container engine host 'ssh://me@host': only unix:// and tcp:// are "
       "supported\n"},
      {{{"DOCKER_HOST", "unix://" + socket}},
       "Error: cannot reach the container engine at unix://" + socket +
           ": connect: No such file or directory\n"},
      {{{"DOCKER_HOST", refused}}, "Error: cannot reach the container engine at " + refused},
      {{{"DOCKER_HOST", refused}, {"DOCKER_TLS_VERIFY", "1"}, {"DOCKER_CERT_PATH", socket}},
       "Error: cannot read the container engine's TLS file " + socket +
           "/ca.pem: No such file or directory\n"},
  };
  // Each case starts again from these variables, so one case's settings can't leak into the next.
  const std::map<std::string, std::string> before = env->env;
  for (const Case& c : cases) {
    env->env = before;
    for (const auto& [name, value] : c.vars) env->env[name] = value;
    auto list = env->run({"local", "services", "list"});
    EXPECT_EQ(list.status, 1);
    EXPECT_TRUE(list.err.starts_with(c.err)) << list.err;
    for (std::vector<std::string> args :
         {std::vector<std::string>{"local", "services", "components", "list", "cart"},
          {"local", "services", "views", "list", "cart"}}) {
      auto r = env->run(args);
      EXPECT_EQ(r.status, 1) << json(args);
      // libcurl says how long a failed connect took, which differs from run to run.
      const std::regex took("after [0-9]+ ms");
      // The other commands must fail with the very text that list gave for this case, apart from
      // the time.
      EXPECT_EQ(std::regex_replace(r.err, took, "after N ms"),
                std::regex_replace(list.err, took, "after N ms"))
          << json(args);
    }
  }
  // Without a usable engine no port can be found, so the back office must not have been called.
  EXPECT_EQ(backofficeCalls(), std::vector<std::string>{});
}

TEST_F(LocalServices, ComponentsAndViewsReachTheRuntimesPublishedPort) {
  start(localFixture());
  auto r = env->run({"local", "services", "components", "list", "cart"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("NAME                              TYPE                 TYPE ID"))
      << r.out;
  // The leading newline ties the match to the start of a row, so the full columns are checked and
  // not just a name somewhere in the output.
  EXPECT_NE(r.out.find("\nsample.cart.ShoppingCartService   EventSourcedEntity   shopping-cart"),
            std::string::npos)
      << r.out;

  auto v = env->run({"local", "services", "views", "list", "cart", "-o", "json"});
  ASSERT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(json::parse(v.out)[0]["name"], "CartsByUser");
  auto drop = env->run({"local", "services", "views", "drop", "cart", "CartsByUserV1"});
  ASSERT_EQ(drop.status, 0) << drop.err;
  // The confirmation is expected on the error stream, although the command ends with status 0.
  EXPECT_EQ(drop.err,
            "The data for view 'CartsByUserV1' of service 'cart' has successfully been dropped.\n");
  // Straight to the runtime: no proxy host, and nothing resolved.
  EXPECT_EQ(backofficeCalls(),
            (std::vector<std::string>{
                "/tovra.backoffice.component.ComponentBackofficeService/GetComponents []",
                "/tovra.backoffice.component.ComponentBackofficeService/GetViews []",
                "/tovra.backoffice.BackofficeService/DropView []"}));
  // The total equals the three back-office calls above, so no other request, such as one to look
  // up the project, was recorded.
  auto all = env->platform().requests();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
}

TEST_F(LocalServices, ComponentsOfAServiceThatIsNotReachable) {
  start(localFixture());
  // The names offered in the error list cart once despite its two containers, and leave out the
  // console and the stopped runtime. orders is found, but its 9000 entry has public port 0, which
  // counts as not published.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"local", "services", "components", "list", "shop"},
       "Error: service [shop] not found in [cart orders]\n"},
      {{"local", "services", "views", "list", "orders"},
       "Error: cannot determine the Tovra runtime advertised port for orders\n"},
      {{"local", "services", "components", "list-ids", "gone", "carts"},
       "Error: service [gone] not found in [cart orders]\n"},
  };
  for (const Case& c : cases) {
    auto r = env->run(c.args);
    EXPECT_EQ(r.status, 1) << json(c.args);
    EXPECT_EQ(r.err, c.err) << json(c.args);
  }
  // Each of these lookups fails before a connection to a runtime is made.
  EXPECT_EQ(backofficeCalls(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tovra::cmd
