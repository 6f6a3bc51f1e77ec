// The custom-resource client against the regional API of the test platform.
#include "operators/deployment/client/tovracrclient/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/k8s/status.h"
#include "tests/platform/regional_harness.h"

namespace tovra::deployment::tovracrclient {
namespace {

using tests::platform::Harness;
using tests::platform::HttpRequest;

// One object per kind this client serves. The tombstone has no namespace, as its path has none.
constexpr const char* kFixture = R"({"regional": {"objects": [
  {"apiVersion": "tovra.io/v1alpha1", "kind": "TovraService",
   "metadata": {"name": "shop", "namespace": "p1", "labels": {"app.kubernetes.io/part-of": "shop"}},
   "spec": {"containers": [{"image": "shop:1"}]}},
  {"apiVersion": "tovra.io/v1alpha1", "kind": "TovraStore",
   "metadata": {"name": "db", "namespace": "p1"}, "spec": {"inMemory": true}},
  {"apiVersion": "tovra.io/v1alpha1", "kind": "TovraServiceTombstone",
   "metadata": {"name": "gone"}, "spec": {}}
]}})";

// One platform serves the whole suite, and objects are not reset between tests, so a test has to
// remove what it adds.
class CrClientTest : public ::testing::Test {
 protected:
  // If the start fails, the ASSERT returns with harness_ still null. Otherwise release() passes
  // ownership to the static pointer, which TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    auto h = Harness::start(kFixture);
    ASSERT_TRUE(h) << h.error().text();
    harness_ = std::move(*h).release();
  }
  static void TearDownTestSuite() { delete harness_; }
  // Only the record needs emptying, as no test here sets failure rules. The tests count requests
  // from their own first call.
  void SetUp() override { ASSERT_TRUE(harness_->clearHTTPRequests(tests::platform::kRegional)); }

  // Needs the running harness for the port and the CA. The client is returned as a copy, which
  // shares the REST client of the original.
  static TovraClient client() {
    k8s::Config c;
    c.host = "https://localhost:" + std::to_string(harness_->ports().regional);
    c.tls.caData = tests::platform::regionalCA(*harness_);
    c.bearerToken = "t";
    c.userAgent = "tovra/2";
    auto cl = NewTovraClientForConfig(c);
    EXPECT_TRUE(cl) << cl.error().text();
    return *cl;
  }
  // A failed read is recorded as a test failure and gives an empty list, since ASSERT can't be
  // used where a value is returned.
  static std::vector<HttpRequest> requests() {
    auto r = harness_->httpRequests(tests::platform::kRegional);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<HttpRequest>{};
  }

  // Static, as GoogleTest makes a new fixture object for each test.
  static Harness* harness_;
};
Harness* CrClientTest::harness_ = nullptr;

const std::string kNs = "/apis/tovra.io/v1alpha1/namespaces/p1/";

// Calls are compared by position with the table below, so a call added here needs its row at the
// same place.
TEST_F(CrClientTest, ServiceOperations) {
  // The client is a temporary, but the view holds its own share of the REST client and stays
  // usable after it is gone.
  auto services = client().TovraServices("p1");
  k8s::Context ctx;
  auto shop = services.Get(ctx, "shop");
  ASSERT_TRUE(shop) << shop.error().text();
  EXPECT_EQ((*shop->spec.containers)[0].image, "shop:1");
  auto all = services.List(ctx);
  ASSERT_TRUE(all);
  // Holds only while cart doesn't exist, so this List comes before the Create.
  EXPECT_EQ(all->items->size(), 1u);
  k8s::ListOptions byLabel;
  byLabel.labelSelector = "app.kubernetes.io/part-of=shop";
  ASSERT_TRUE(services.List(ctx, byLabel));

  api::TovraService fresh;  // no type header of its own
  fresh.objectMeta.name = "cart";
  auto created = services.Create(ctx, fresh);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->typeMeta.kind, "TovraService");
  // Copied from the object read, so that the resource version goes along with the update.
  api::TovraService changed = *shop;
  changed.spec.paused = true;
  auto updated = services.Update(ctx, changed);
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_TRUE(updated->spec.paused);
  ASSERT_TRUE(services.Delete(ctx, "cart"));
  // The name is gone now, but the request is still sent: the error is the server's, and the table
  // lists DELETE twice.
  auto missing = services.Delete(ctx, "cart");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(k8s::IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().text(), R"(tovraservices.tovra.io "cart" not found)");

  struct Want {
    const char* method;
    std::string path;
    const char* query;
  };
  const Want want[] = {
      {"GET", kNs + "tovraservices/shop", ""},
      {"GET", kNs + "tovraservices", ""},
      {"GET", kNs + "tovraservices", "labelSelector=app.kubernetes.io%2Fpart-of%3Dshop"},
      {"POST", kNs + "tovraservices", ""},
      {"PUT", kNs + "tovraservices/shop", ""},
      {"DELETE", kNs + "tovraservices/cart", ""},
      {"DELETE", kNs + "tovraservices/cart", ""},
  };
  auto got = requests();
  // Fatal, as the loop would otherwise index past the end of want.
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].method, want[i].method);
    EXPECT_EQ(got[i].path, want[i].path);
    EXPECT_EQ(got[i].query, want[i].query);
    EXPECT_EQ(got[i].header("user-agent"), "tovra/2");
  }
  // The client added the type header that fresh lacked; the rest of the body is not compared.
  EXPECT_TRUE(got[3].body.starts_with(
      R"({"kind":"TovraService","apiVersion":"tovra.io/v1alpha1","metadata":{"name":"cart")"))
      << got[3].body;
  // A delete without options still sends a body with the type header.
  EXPECT_EQ(got[5].body, R"({"kind":"DeleteOptions","apiVersion":"tovra.io/v1alpha1"})");
}

TEST_F(CrClientTest, StoresAndTombstones) {
  TovraClient c = client();
  k8s::Context ctx;
  auto db = c.TovraStores("p1").Get(ctx, "db");
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_TRUE(db->spec.inMemory);
  ASSERT_TRUE(c.TovraStores("p1").List(ctx));
  // Tombstones are cluster-wide: no namespace is passed, and the path goes straight from the
  // version to the plural.
  auto gone = c.TovraServiceTombstones().Get(ctx, "gone");
  ASSERT_TRUE(gone) << gone.error().text();
  ASSERT_TRUE(c.TovraServiceTombstones().List(ctx));
  // An empty name would leave the path of the collection, so the Get would act as a List.
  auto empty = c.TovraStores("p1").Get(ctx, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "resource name may not be empty");
  // The empty name is refused before anything is sent.
  auto calls = harness_->httpCalls(tests::platform::kRegional);
  ASSERT_TRUE(calls) << calls.error().text();
  EXPECT_EQ(*calls,
            (std::vector<std::string>{"GET " + kNs + "tovrastores/db", "GET " + kNs + "tovrastores",
                                      "GET /apis/tovra.io/v1alpha1/tovraservicetombstones/gone",
                                      "GET /apis/tovra.io/v1alpha1/tovraservicetombstones"}));
}

}  // namespace
}  // namespace tovra::deployment::tovracrclient
