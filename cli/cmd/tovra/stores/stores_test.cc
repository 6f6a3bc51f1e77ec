// The hidden `stores` group through the built program against the test
// platform's resource API.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/commands/in_process.h"
#include "tests/commands/service_test_fixture.h"
#include "tests/platform/regional_harness.h"

namespace tovra::cmd {
namespace {

using nlohmann::json;
using namespace servicetest;

// sent() gives a call as its method, a space and the path, so the expectations below put a method
// before these paths and, for a single store, its name after them.
const std::string kStores = "/apis/tovra.io/v1alpha1/namespaces/p1/tovrastores";
const std::string kServices = "/apis/tovra.io/v1alpha1/namespaces/p1/tovraservices";

class Stores : public RegionalTest {
 protected:
  void SetUp() override {
    // cart and (soft-deleted) gone keep their state in main-store.
    json objects = {
        store("main-store", true),
        service("cart", hoursAgo(3), "registry.example/cart:2.1", "Ready", 2),
        softDeleted(service("gone", hoursAgo(30), "registry.example/gone:1", "Ready", 0)),
    };
    start(fixture(objects));
  }

  // Reads the stores back through the command, in the order it prints them. The output may be a
  // bare array or an object holding `items`; an object without them counts as an empty list. A
  // failed run is only recorded here, and output that is not JSON then makes the parse throw,
  // which ends the test.
  std::vector<std::string> listed() {
    auto r = runInProcess(*env, {"stores", "list", "-o", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    json items = json::parse(r.out);
    if (items.is_object()) items = items.value("items", json::array());
    for (const json& s : items) names.push_back(s["metadata"]["name"]);
    return names;
  }
};

TEST_F(Stores, DeployListAndUndeploy) {
  clear();
  // The messages are results of their own: --quiet keeps them.
  auto r = runInProcess(*env, {"stores", "deploy", "s1", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Store 's1' was successfully deployed\n");
  // A lone POST means that deploy looks for no existing store first, so the refusal of the second
  // deploy below rests on the platform's answer.
  EXPECT_EQ(sent(), (std::vector<std::string>{"POST " + kStores}));
  json body = lastBody();
  EXPECT_EQ(body["metadata"]["name"], "s1");
  EXPECT_EQ(body["metadata"]["labels"], json({{"app.kubernetes.io/part-of", "s1"}}));
  // The doubled braces build an object of one pair, {"postgres":{}}; single ones would give an
  // array of two elements.
  EXPECT_EQ(body["spec"], json({{"postgres", json::object()}})) << body.dump();

  r = runInProcess(*env, {"store", "deploy", "s1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: there is already a store named 's1' deployed\n");

  EXPECT_EQ(listed(), (std::vector<std::string>{"main-store", "s1"}));
  r = runInProcess(*env, {"st", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("s1"), std::string::npos) << r.out;

  clear();
  r = runInProcess(*env, {"stores", "undeploy", "s1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Successfully removed the store 's1'\n");
  // The services are read before the DELETE goes out, since they decide whether the store may go.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kServices, "DELETE " + kStores + "/s1"}));
  // Undeploying an absent store is no error: a repeated run ends with status 0.
  r = runInProcess(*env, {"stores", "undeploy", "s1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Store 's1' does not exist\n");
  EXPECT_EQ(listed(), (std::vector<std::string>{"main-store"}));
}

// Deleting a store deletes the data of every service that keeps its state
// there, a soft-deleted one waiting for a restore included.
TEST_F(Stores, UndeployRefusedWhileServicesUseTheStore) {
  clear();
  auto r = runInProcess(*env, {"stores", "undeploy", "main-store"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: cannot undeploy the store 'main-store': it is used by the services 'cart', "
            "'gone'\n");
  // The refusal comes from reading the services alone; no DELETE may follow it.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kServices}));
  EXPECT_EQ(listed(), (std::vector<std::string>{"main-store"}));

  // A soft-deleted service still counts as a user of the store, so both need --hard before the
  // undeploy can go through.
  ASSERT_EQ(runInProcess(*env, {"services", "delete", "cart", "--hard", "--force"}).status, 0);
  ASSERT_EQ(runInProcess(*env, {"services", "delete", "gone", "--hard", "--force"}).status, 0);
  r = runInProcess(*env, {"stores", "undeploy", "main-store"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(listed().empty());
}

TEST_F(Stores, ArgumentsAndTheHiddenGroup) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"stores", "deploy"}, "please specify a store name"},
      {{"stores", "undeploy"}, "please specify a store name"},
      {{"stores", "deploy", "Bad_Name"}, "Tovra service name: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    clear();
    auto r = runInProcess(*env, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Bad arguments are caught before the platform is asked for anything.
    EXPECT_TRUE(sent().empty());
  }
  auto r = runInProcess(*env, {"--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("stores"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tovra::cmd
