// The typed clients against the regional API of the test platform: what each operation sends,
// the errors it gives back, its pacing and its TLS settings.
#include "operators/deployment/client/clientset/clientset.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/k8s/status.h"
#include "tests/platform/regional_harness.h"

namespace tovra::deployment::clientset {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tests::platform::Harness;
using tests::platform::HTTPRequest;

// The suite starts its one platform with these objects. Among the routes only shop carries the
// part-of label, so a list by that label can be told from a plain list once a test has added
// another route. The tombstone has no namespace, matching its cluster-wide path.
constexpr const char* kFixture = R"({"regional": {"objects": [
  {"apiVersion": "tovra.io/v1alpha1", "kind": "TovraRoute",
   "metadata": {"name": "shop", "namespace": "p1", "labels": {"app.kubernetes.io/part-of": "shop"}},
   "spec": {"host": "shop.example.com"}},
  {"apiVersion": "tovra.io/v1alpha1", "kind": "TovraObservability",
   "metadata": {"name": "default", "namespace": "p1"}, "spec": {"logLevel": "info"}},
  {"apiVersion": "tovra.io/v1alpha1", "kind": "ContainerRegistryConfig",
   "metadata": {"name": "default", "namespace": "p1"}, "spec": {}},
  {"apiVersion": "tovra.io/v1alpha1", "kind": "TovraSecret",
   "metadata": {"name": "keys", "namespace": "p1"}, "spec": {"type": "generic"}},
  {"apiVersion": "tovra.io/v1alpha1", "kind": "TovraService",
   "metadata": {"name": "shop", "namespace": "p1", "labels": {"app.kubernetes.io/part-of": "shop"}},
   "spec": {"containers": [{"image": "shop:1"}]}},
  {"apiVersion": "tovra.io/v1alpha1", "kind": "TovraStore",
   "metadata": {"name": "db", "namespace": "p1"}, "spec": {"inMemory": true}},
  {"apiVersion": "tovra.io/v1alpha1", "kind": "TovraServiceTombstone",
   "metadata": {"name": "gone"}, "spec": {}}
]}})";

// The tests share one running platform, and SetUp resets only the failure rules and the record of
// requests. Objects stay as the test before left them: the first test ends with shop's host at
// p.example.com, so later route tests check its name or set a host of their own.
class ClientsetTest : public ::testing::Test {
 protected:
  // A failed assertion here returns before harness_ is set, which leaves it null. On success
  // release() hands ownership to the raw static pointer, and TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    auto h = Harness::start(kFixture);
    ASSERT_TRUE(h) << h.error().text();
    harness_ = std::move(*h).release();
  }
  static void TearDownTestSuite() { delete harness_; }
  // A rule left by one test would answer the next one's requests. The record is emptied because
  // the tests look requests up by index, counted from their own first call.
  void SetUp() override {
    ASSERT_TRUE(harness_->clearHTTPFailures(tests::platform::kRegional));
    ASSERT_TRUE(harness_->clearHTTPRequests(tests::platform::kRegional));
  }

  // Reads the port and the CA from the running harness, so it can be called only after
  // SetUpTestSuite. Tests take the result as a good baseline and change one aspect of it.
  static k8s::Config config() {
    k8s::Config c;
    c.host = "https://localhost:" + std::to_string(harness_->ports().regional);
    c.tls.caData = tests::platform::regionalCA(*harness_);
    c.bearerToken = "tok-1";
    c.userAgent = "tovra/test";
    // Extra headers of the configuration go out with the requests; the first test finds both on
    // each request it records.
    c.headers = {{"Cli-Command-Args", "services get shop"},
                 {"Cli-Command-Actual-Args", "services get shop -o json"}};
    return c;
  }
  // The default argument is evaluated at each call, so config() runs inside a test, when the
  // harness is up, and not at program start.
  static Clientset clientset(const k8s::Config& c = config()) {
    auto cs = Clientset::NewForConfig(c);
    EXPECT_TRUE(cs) << cs.error().text();
    return std::move(*cs);
  }
  // A helper that returns a value cannot use ASSERT. A failed read is recorded and gives an empty
  // list, so the size checks of the callers fail as well.
  static std::vector<HTTPRequest> requests() {
    auto r = harness_->httpRequests(tests::platform::kRegional);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<HTTPRequest>{};
  }
  // One "METHOD path" string per request in the order of the record, for tests that don't need
  // headers or bodies.
  static std::vector<std::string> calls() {
    auto r = harness_->httpCalls(tests::platform::kRegional);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(std::vector<std::string>{});
  }
  // Makes the server answer as `rule` says instead of from its objects. The ASSERT leaves only
  // this helper, so after a failure the calling test still runs on.
  static void fail(const json& rule) {
    auto ok = harness_->httpControl(tests::platform::kRegional, "fail", rule);
    ASSERT_TRUE(ok) << ok.error().text();
  }

  // Static because GoogleTest builds a new fixture object for each test, while the platform has to
  // last for the whole suite.
  static Harness* harness_;
};
Harness* ClientsetTest::harness_ = nullptr;

const std::string kRoutes = "/apis/tovra.io/v1alpha1/namespaces/p1/tovraroutes";

// Makes eight calls, then compares the record with a table of eight rows by position. A call added
// or moved here needs its row at the same place, and the body checks at the end use the same
// indexes: 1 is the create, 5 the patch, 6 and 7 the deletes.
TEST_F(ClientsetTest, EveryRouteOperationSendsItsRequest) {
  auto routes = clientset().TovraV1alpha1().TovraRoutes("p1");
  // One deadline covers all eight calls together.
  k8s::Context ctx = k8s::Context::withTimeout(10s);
  auto shop = routes.Get(ctx, "shop");
  ASSERT_TRUE(shop) << shop.error().text();
  EXPECT_EQ(shop->spec.host, "shop.example.com");

  api::TovraRoute fresh;
  fresh.objectMeta.name = "cart";
  fresh.spec.host = "cart.example.com";
  auto created = routes.Create(ctx, fresh);
  ASSERT_TRUE(created) << created.error().text();
  // The body sent has no resource version, so the one found here came with the server's answer.
  EXPECT_FALSE(created->GetResourceVersion().empty());

  // By now there are two routes, shop and cart, and cart has no label. Getting just one item back
  // shows that the selector took effect.
  k8s::ListOptions byService;
  byService.labelSelector = "app.kubernetes.io/part-of=shop";
  auto listed = routes.List(ctx, byService);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_TRUE(listed->items);
  ASSERT_EQ(listed->items->size(), 1u);
  EXPECT_EQ((*listed->items)[0].GetName(), "shop");

  // Copied from the object read, so the resource version goes along; an update with an outdated
  // one is refused as a conflict.
  api::TovraRoute changed = *shop;
  changed.spec.host = "shop2.example.com";
  auto updated = routes.Update(ctx, changed);
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->spec.host, "shop2.example.com");
  // Starts from the answer of the update and not from `changed`, whose resource version may be out
  // of date after that write.
  auto status = routes.UpdateStatus(ctx, *updated);
  ASSERT_TRUE(status) << status.error().text();
  auto patched =
      routes.Patch(ctx, "shop", k8s::patch::Merge, R"({"spec":{"host":"p.example.com"}})");
  ASSERT_TRUE(patched) << patched.error().text();
  EXPECT_EQ(patched->spec.host, "p.example.com");
  ASSERT_TRUE(routes.Delete(ctx, "cart"));
  // The selector matches no route on purpose: the request is sent and recorded, but shop survives
  // for the tests that follow.
  k8s::ListOptions none;
  none.labelSelector = "nothing=here";
  ASSERT_TRUE(routes.DeleteCollection(ctx, {}, none));

  struct Want {
    const char* method;
    std::string path;
    const char* query;
    const char* contentType;  // "" for no body
  };
  // In the query the selector's value is percent-encoded: "/" becomes %2F and "=" becomes %3D,
  // while dots and hyphens stay as they are.
  const Want want[] = {
      {"GET", kRoutes + "/shop", "", ""},
      {"POST", kRoutes, "", "application/json"},
      {"GET", kRoutes, "labelSelector=app.kubernetes.io%2Fpart-of%3Dshop", ""},
      {"PUT", kRoutes + "/shop", "", "application/json"},
      {"PUT", kRoutes + "/shop/status", "", "application/json"},
      {"PATCH", kRoutes + "/shop", "", "application/merge-patch+json"},
      {"DELETE", kRoutes + "/cart", "", "application/json"},
      {"DELETE", kRoutes, "labelSelector=nothing%3Dhere", "application/json"},
  };
  auto got = requests();
  // Fatal, because the loop indexes want by the positions of got and would read past its end if
  // there were more requests than rows.
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const HTTPRequest& r = got[i];
    EXPECT_EQ(r.transport, "https");
    EXPECT_EQ(r.method, want[i].method);
    EXPECT_EQ(r.path, want[i].path);
    EXPECT_EQ(r.query, want[i].query);
    // An absent header reads as "", the table's mark for a request without a body.
    EXPECT_EQ(r.header("content-type").value_or(""), want[i].contentType);
    EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(r.header("user-agent"), "tovra/test");
    EXPECT_EQ(r.header("cli-command-args"), "services get shop");
    EXPECT_EQ(r.header("cli-command-actual-args"), "services get shop -o json");
  }
  // The new route had no type header, yet kind and apiVersion are in the body, so the client fills
  // them in. The namespace appears only in the path. Unset creationTimestamp, tls and status are
  // written as null or empty objects, not left out.
  EXPECT_EQ(got[1].body,
            R"({"kind":"TovraRoute","apiVersion":"tovra.io/v1alpha1","metadata":{"name":"cart",)"
            R"("creationTimestamp":null},"spec":{"host":"cart.example.com",)"
            R"("tls":{}},"status":{}})");
  EXPECT_EQ(got[5].body, R"({"spec":{"host":"p.example.com"}})");
  // A delete without options still has a body, holding only the type header. That is why both
  // DELETE rows of the table expect a content type.
  EXPECT_EQ(got[6].body, R"({"kind":"DeleteOptions","apiVersion":"tovra.io/v1alpha1"})");
  EXPECT_EQ(got[7].body, got[6].body);
}

// Reads one fixture object per kind through its own accessor, so a wrong plural in a path shows up
// both as a failed Get and in the list of calls.
TEST_F(ClientsetTest, EachKindHasItsPath) {
  auto v1 = clientset().TovraV1alpha1();
  k8s::Context ctx;
  EXPECT_TRUE(v1.TovraObservabilities("p1").Get(ctx, "default"));
  EXPECT_TRUE(v1.ContainerRegistryConfigs("p1").Get(ctx, "default"));
  EXPECT_TRUE(v1.TovraSecrets("p1").Get(ctx, "keys"));
  EXPECT_TRUE(v1.TovraServices("p1").Get(ctx, "shop"));
  EXPECT_TRUE(v1.TovraRoutes("p1").List(ctx));
  // Without options no query may appear, not even parameters with empty or false values.
  for (const HTTPRequest& r : requests()) EXPECT_EQ(r.query, "");
  const std::string get = "GET /apis/tovra.io/v1alpha1/namespaces/p1/";
  EXPECT_EQ(calls(),
            (std::vector<std::string>{
                get + "tovraobservabilities/default", get + "containerregistryconfigs/default",
                get + "tovrasecrets/keys", get + "tovraservices/shop", get + "tovraroutes"}));
}

TEST_F(ClientsetTest, WatchAddsWatchToTheCallersOptions) {
  auto routes = clientset().TovraV1alpha1().TovraRoutes("p1");
  k8s::ListOptions opts;
  opts.labelSelector = "app.kubernetes.io/part-of=shop";
  opts.timeoutSeconds = 5;
  auto w = routes.Watch(k8s::Context(), opts);
  ASSERT_TRUE(w) << w.error().text();
  // Next has three outcomes: an error, an empty value when the stream has ended, or a
  // notification. Hence the check of both the result and what it holds.
  auto first = (*w)->Next();
  ASSERT_TRUE(first && *first) << (first ? "ended" : first.error().text());
  // The options name no resource version, so the watch first reports the route that already
  // exists, as ADDED.
  EXPECT_EQ((*first)->type, "ADDED");
  // The notification holds its object through a general type; the cast gives null if it was
  // decoded as something other than a route.
  auto* route = dynamic_cast<api::TovraRoute*>((*first)->object.get());
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->GetName(), "shop");

  // A change made meanwhile arrives as its own notification.
  api::TovraRoute changed = *route;
  // The copy keeps the label and the resource version received. The update is therefore accepted,
  // and the route still matches the selector, so the watch reports MODIFIED.
  changed.spec.host = "watched.example.com";
  ASSERT_TRUE(routes.Update(k8s::Context(), changed));
  auto second = (*w)->Next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->type, "MODIFIED");
  EXPECT_EQ(dynamic_cast<api::TovraRoute*>((*second)->object.get())->spec.host,
            "watched.example.com");
  (*w)->Stop();
  // The watch was the first request and the update the second. The parameters come in alphabetical
  // order, and watch=true is there although opts never set it.
  EXPECT_EQ(requests()[0].query,
            "labelSelector=app.kubernetes.io%2Fpart-of%3Dshop&timeoutSeconds=5&watch=true");
}

// Takes errors from the platform's own answers first, then from scripted ones, and checks that
// callers can tell them apart with the k8s::Is... functions.
TEST_F(ClientsetTest, StatusErrorsKeepTheirReasons) {
  auto secrets = clientset().TovraV1alpha1().TovraSecrets("p1");
  k8s::Context ctx;
  auto missing = secrets.Get(ctx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(k8s::IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().text(), R"(tovrasecrets.tovra.io "nope" not found)");

  auto keys = secrets.Get(ctx, "keys");
  ASSERT_TRUE(keys);
  auto again = secrets.Create(ctx, *keys);
  ASSERT_FALSE(again);
  EXPECT_TRUE(k8s::IsAlreadyExists(again.error()));

  api::TovraSecret stale = *keys;
  // No longer the version the server holds, so the write has to be refused and not replace the
  // newer object.
  stale.objectMeta.resourceVersion = "1";
  auto conflict = secrets.Update(ctx, stale);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(k8s::IsConflict(conflict.error()));

  // An object without a name fails in two ways. Create posts to the collection path, which needs
  // no name, and gets an Invalid error. Update needs the name for its path and fails with a plain
  // message about the empty name.
  api::TovraSecret unnamed;
  auto invalid = secrets.Create(ctx, unnamed);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(k8s::IsInvalid(invalid.error()));

  auto noName = secrets.Update(ctx, unnamed);
  ASSERT_FALSE(noName);
  EXPECT_EQ(noName.error().text(), "resource name may not be empty");

  struct Case {
    int status;
    const char* reason;
    bool (*is)(const base::Error&);
  };
  // In Kubernetes 409 stands for both Conflict and AlreadyExists, so the code alone does not
  // settle the kind of error; the reason in the answer does.
  for (const Case& c :
       {Case{403, "Forbidden", k8s::IsForbidden}, Case{401, "Unauthorized", k8s::IsUnauthorized},
        Case{409, "Conflict", k8s::IsConflict}}) {
    SCOPED_TRACE(c.reason);
    // Limited to GET, the method a List uses.
    fail({{"method", "GET"}, {"status", c.status}, {"reason", c.reason}, {"message", "no"}});
    auto r = secrets.List(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(c.is(r.error()));
    EXPECT_EQ(r.error().text(), "no");
  }
  // A failure without a Status body still says what the code stands for.
  fail({{"status", 404}, {"body", "404 page not found"}, {"contentType", "text/plain"}});
  // The secret keys exists, so NotFound can come only from the scripted 404.
  auto bare = secrets.Get(ctx, "keys");
  ASSERT_FALSE(bare);
  EXPECT_TRUE(k8s::IsNotFound(bare.error()));
}

// Each part scripts one bad answer and makes one call that meets it: a body that isn't JSON, a
// huge message, a broken stream, an error inside a stream and an answer that comes too late.
TEST_F(ClientsetTest, BadAnswersGiveClearErrors) {
  auto services = clientset().TovraV1alpha1().TovraServices("p1");
  // A deadline per call, far from what a call takes: a loaded machine can take seconds for
  // the 10 MB answer, and its speed is measured in bench/body_bench, not here.
  auto ctx = [] { return k8s::Context::withTimeout(120s); };
  // Decoding errors quote the full URL, and the port is known only at run time, so the expected
  // text is built here.
  std::string url = "https://localhost:" + std::to_string(harness_->ports().regional) +
                    "/apis/tovra.io/v1alpha1/namespaces/p1/tovraservices/shop";

  // Status 200 does not make the body valid. The first byte is already wrong, which gives offset 0
  // in the message.
  fail({{"status", 200}, {"body", "<p>this is not JSON</p>"}});
  auto notJSON = services.Get(ctx(), "shop");
  ASSERT_FALSE(notJSON);
  EXPECT_EQ(notJSON.error().text(),
            "Get \"" + url +
                "\": unable to decode the response: invalid character '<' looking "
                "for beginning of value at offset 0");

  // 10 << 20 is 10,485,760 bytes of message. The error must keep its reason while its text stays
  // under 5,000 bytes, so the message can't be passed on whole.
  fail({{"status", 422}, {"reason", "Invalid"}, {"message", std::string(10 << 20, 'm')}});
  auto huge = services.Get(ctx(), "shop");
  ASSERT_FALSE(huge);
  EXPECT_TRUE(k8s::IsInvalid(huge.error()));
  EXPECT_LT(huge.error().text().size(), 5000u);

  // The connection breaks in the middle of a JSON object. The watch itself opens, as its status
  // was 200; the break appears at the first Next, as an error and not as a normal end of the
  // stream.
  fail({{"status", 200},
        {"chunks", {R"({"type":"ADDED","object":{"kind":"TovraService","apiVer)"}},
        {"cut", true}});
  auto w = services.Watch(ctx());
  ASSERT_TRUE(w) << w.error().text();
  auto cut = (*w)->Next();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().text().starts_with("watch stream broken: Get \"")) << cut.error().text();

  // An ERROR notification carries a Status where a service would be. Next has to return it as an
  // error, so that a caller can see that its resource version expired and list again.
  fail({{"status", 200},
        {"chunks",
         {R"x({"type":"ERROR","object":{"kind":"Status","apiVersion":"v1","status":"Failure",)x"
          R"x("message":"too old resource version","reason":"Expired","code":410}})x"
          "\n"}}});
  auto e = services.Watch(ctx());
  ASSERT_TRUE(e) << e.error().text();
  auto expired = (*e)->Next();
  ASSERT_FALSE(expired);
  EXPECT_TRUE(k8s::IsResourceExpired(expired.error()));

  // The answer is held back for 3,000 ms against a deadline of 300 ms, so the client gives up
  // first.
  fail({{"delayMs", 3000}, {"status", 0}});
  auto slow = services.Get(k8s::Context::withTimeout(300ms), "shop");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(k8s::IsDeadlineExceeded(slow.error()));
}

// config() sets neither qps nor burst, so this measures the default pacing.
TEST_F(ClientsetTest, TwelveQuickRequestsArePaced) {
  auto routes = clientset().TovraV1alpha1().TovraRoutes("p1");
  // A steady clock is not moved by changes of the system time, which could otherwise spoil the
  // measurement.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(routes.Get(k8s::Context(), "shop"));
  // Two waits of 200 ms make 400 ms; the bound of 370 ms leaves 30 ms of tolerance.
  auto took = std::chrono::steady_clock::now() - start;
  // Ten go at once, the eleventh and twelfth wait 200 ms each. Only the lower bound is a
  // property of the pacing; how much longer a loaded machine takes is not.
  EXPECT_GE(took, 370ms);
  // Only the routes: the slow request of the test before may reach the server late, after
  // its client gave up, on a loaded machine.
  std::vector<std::string> got = calls();
  // The slash after the plural keeps only requests for a single route.
  std::erase_if(got, [](const std::string& c) { return c.find("/tovraroutes/") == c.npos; });
  // Exactly twelve entries, so no request was dropped or sent twice.
  EXPECT_EQ(got, std::vector<std::string>(
                     12, "GET /apis/tovra.io/v1alpha1/namespaces/p1/tovraroutes/shop"));
}

TEST_F(ClientsetTest, Construction) {
  // A rate without a burst is refused when the client is built, before any request. A burst of 1
  // is enough to make the same configuration valid.
  k8s::Config burst = config();
  burst.qps = 20;
  auto noBurst = Clientset::NewForConfig(burst);
  ASSERT_FALSE(noBurst);
  EXPECT_EQ(noBurst.error().text(),
            "burst is required to be greater than 0 when RateLimiter is not set and QPS is set "
            "to greater than 0");
  burst.burst = 1;
  EXPECT_TRUE(Clientset::NewForConfig(burst));

  // An empty user agent is replaced by the library's default, while one that was set is kept.
  k8s::Config bare = config();
  bare.userAgent.clear();
  auto cs = clientset(bare);
  EXPECT_EQ(cs.TovraV1alpha1().RESTClient()->userAgent(), k8s::DefaultUserAgent());
  EXPECT_EQ(clientset().TovraV1alpha1().RESTClient()->userAgent(), "tovra/test");
  // The base is the host, then /apis, then group and version; the paths of the kinds are appended
  // to it.
  EXPECT_EQ(cs.TovraV1alpha1().RESTClient()->base(),
            "https://localhost:" + std::to_string(harness_->ports().regional) +
                "/apis/tovra.io/v1alpha1");

  // A client built without a configuration has no REST client. Its calls must return an error
  // naming the resource and not follow a null pointer.
  auto missing = TovraV1alpha1Client().TovraRoutes("p1").Get(k8s::Context(), "shop");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no REST client for tovraroutes");
}

TEST_F(ClientsetTest, TrustsOnlyTheGivenAuthority) {
  k8s::Context ctx = k8s::Context::withTimeout(10s);
  // The platform's other CA signed its gRPC certificate, not the regional one.
  std::ifstream in(harness_->caFile());
  std::stringstream other;
  other << in.rdbuf();
  k8s::Config wrong = config();
  wrong.tls.caData = other.str();
  // The client gives up while the connection is being set up, so this Get never becomes a recorded
  // request.
  auto r = clientset(wrong).TovraV1alpha1().TovraRoutes("p1").Get(ctx, "shop");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find(
                "(the certificate authority given for the server does not vouch for its "
                "certificate)"),
            std::string::npos)
      << r.error().text();

  // The PEM markers are there but hold no certificate. This fails when the client is built and not
  // at its first request.
  k8s::Config empty = config();
  empty.tls.caData = "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
  auto bad = Clientset::NewForConfig(empty);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "unable to load root certificates: unable to parse bytes as PEM block");

  // The CA is removed along with setting the flag, so the Get succeeds with no authority given at
  // all.
  k8s::Config insecure = config();
  insecure.tls.caData.clear();
  insecure.tls.insecure = true;
  EXPECT_TRUE(clientset(insecure).TovraV1alpha1().TovraRoutes("p1").Get(ctx, "shop"));

  // Plain HTTP goes to the platform's second regional port and needs no CA.
  k8s::Config plain = config();
  plain.host = "http://127.0.0.1:" + std::to_string(harness_->ports().regionalHTTP);
  plain.tls.caData.clear();
  EXPECT_TRUE(clientset(plain).TovraV1alpha1().TovraRoutes("p1").Get(ctx, "shop"));
  auto got = requests();
  // Of the four configurations only the last two got a request through: index 0 is the insecure
  // one over https, index 1 the plain one.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].transport, "http");
}

const std::string kGroupNs = "/apis/tovra.io/v1alpha1/namespaces/p1/";

// The first List expects a single service, so it must run before cart is created, and cart is
// deleted at the end. The recorded requests are compared by position with the table below.
TEST_F(ClientsetTest, ServiceOperations) {
  auto services = clientset().TovraV1alpha1().TovraServices("p1");
  k8s::Context ctx;
  auto shop = services.Get(ctx, "shop");
  ASSERT_TRUE(shop) << shop.error().text();
  EXPECT_EQ((*shop->spec.containers)[0].image, "shop:1");
  auto all = services.List(ctx);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->items->size(), 1u);
  k8s::ListOptions byLabel;
  byLabel.labelSelector = "app.kubernetes.io/part-of=shop";
  ASSERT_TRUE(services.List(ctx, byLabel));

  api::TovraService fresh;  // no type header of its own
  fresh.objectMeta.name = "cart";
  auto created = services.Create(ctx, fresh);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->typeMeta.kind, "TovraService");
  api::TovraService changed = *shop;
  changed.spec.paused = true;
  auto updated = services.Update(ctx, changed);
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_TRUE(updated->spec.paused);
  ASSERT_TRUE(services.Delete(ctx, "cart"));
  // The second delete is not stopped in the client: it reaches the server, which is why the table
  // has two equal DELETE rows.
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
      {"GET", kGroupNs + "tovraservices/shop", ""},
      {"GET", kGroupNs + "tovraservices", ""},
      {"GET", kGroupNs + "tovraservices", "labelSelector=app.kubernetes.io%2Fpart-of%3Dshop"},
      {"POST", kGroupNs + "tovraservices", ""},
      {"PUT", kGroupNs + "tovraservices/shop", ""},
      {"DELETE", kGroupNs + "tovraservices/cart", ""},
      {"DELETE", kGroupNs + "tovraservices/cart", ""},
  };
  auto got = requests();
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].method, want[i].method);
    EXPECT_EQ(got[i].path, want[i].path);
    EXPECT_EQ(got[i].query, want[i].query);
    EXPECT_EQ(got[i].header("user-agent"), "tovra/test");
  }
  // Only the head of the body is compared: the type header the client added and the name.
  EXPECT_TRUE(got[3].body.starts_with(
      R"({"kind":"TovraService","apiVersion":"tovra.io/v1alpha1","metadata":{"name":"cart")"))
      << got[3].body;
  EXPECT_EQ(got[5].body, R"({"kind":"DeleteOptions","apiVersion":"tovra.io/v1alpha1"})");
}

// Stores live under a project namespace and tombstones do not, so the latter's accessor takes no
// argument and its paths have no namespaces part.
TEST_F(ClientsetTest, StoresAndTombstones) {
  auto c = clientset().TovraV1alpha1();
  k8s::Context ctx;
  auto db = c.TovraStores("p1").Get(ctx, "db");
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_TRUE(db->spec.inMemory);
  ASSERT_TRUE(c.TovraStores("p1").List(ctx));
  auto gone = c.TovraServiceTombstones().Get(ctx, "gone");
  ASSERT_TRUE(gone) << gone.error().text();
  ASSERT_TRUE(c.TovraServiceTombstones().List(ctx));
  // With an empty name the path would be that of the collection, and a Get would turn into a List.
  auto empty = c.TovraStores("p1").Get(ctx, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "resource name may not be empty");
  // The empty name is refused before anything is sent.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "GET " + kGroupNs + "tovrastores/db", "GET " + kGroupNs + "tovrastores",
                         "GET /apis/tovra.io/v1alpha1/tovraservicetombstones/gone",
                         "GET /apis/tovra.io/v1alpha1/tovraservicetombstones"}));
}

}  // namespace
}  // namespace tovra::deployment::clientset
