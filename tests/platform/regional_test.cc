// The regional API's pods, logs, events and replica sets, through the standard client set.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/k8s/clientset.h"
#include "lib/k8s/linescanner.h"
#include "lib/k8s/status.h"
#include "tests/platform/regional.h"
#include "tests/platform/regional_harness.h"
#include "tests/support/loopback.h"

namespace tests::platform {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The braces follow nlohmann's rule: a list of pairs that each start with a string becomes an
// object, any other list an array. The extra pair around the container status therefore makes
// containerStatuses an array of one object.
json pod(const char* name) {
  return {
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata",
       {{"name", name},
        {"namespace", "p1"},
        {"labels", {{"tovra.io/service", "shop"}, {"pod-template-hash", "6d4cf56db9"}}}}},
      {"status",
       {{"containerStatuses",
         {{{"name", "user-function"},
           {"state", {{"waiting", {{"reason", "CrashLoopBackOff"}, {"message", "boom"}}}}}}}}}}};
}

// kind and object fill involvedObject, which the watch test's field selector filters on, while
// name is only the event's own name. An event posted under a new name is thus a new object.
json event(const char* name, const char* kind, const char* object) {
  return {{"apiVersion", "v1"},
          {"kind", "Event"},
          {"metadata", {{"name", name}, {"namespace", "p1"}}},
          {"involvedObject", {{"kind", kind}, {"name", object}}},
          {"reason", "Deployed"},
          {"message", "service deployed"},
          {"type", "Normal"},
          {"lastTimestamp", "2024-05-01T10:00:00Z"}};
}

// The service label is what the selector sees: of the three seeded sets, shop-1 and shop-2 match
// tovra.io/service=shop and cart-1 does not.
json replicaSet(const char* name, const char* service) {
  return {{"apiVersion", "apps/v1"},
          {"kind", "ReplicaSet"},
          {"metadata",
           {{"name", name}, {"namespace", "p1"}, {"labels", {{"tovra.io/service", service}}}}}};
}

// One harness serves the whole suite, and SetUp clears only the recorded requests, so changes to
// objects and logs last into later tests. AFollowedLogGetsNewLinesUntilItEnds adds a line to the
// user-function log and ends it, so it has to run after the test that expects "ready" and
// "serving" as the last two lines. ReplicaSetsListedAndDeleted likewise uses up the shop sets.
class RegionalTest : public ::testing::Test {
 protected:
  // Log lines come in two forms here: objects with a fixed time, which the timestamp test compares
  // exactly, and bare strings where the time does not matter. The sidecar's 70000-byte line is
  // there to exceed the line scanner's limit.
  static void SetUpTestSuite() {
    json fixture = {{"regional",
                     {{"objects",
                       {pod("shop-6d4cf56db9-x7k2p"), event("e1", "TovraService", "shop"),
                        event("e2", "Pod", "shop-6d4cf56db9-x7k2p"), replicaSet("shop-1", "shop"),
                        replicaSet("shop-2", "shop"), replicaSet("cart-1", "cart")}},
                      {"logs",
                       {{{"namespace", "p1"},
                         {"pod", "shop-6d4cf56db9-x7k2p"},
                         {"container", "user-function"},
                         {"lines",
                          {{{"time", "2024-05-01T10:00:00.123456789Z"}, {"text", "started"}},
                           {{"time", "2024-05-01T10:00:01.000000000Z"}, {"text", "ready"}},
                           {{"time", "2024-05-01T10:00:02.000000000Z"}, {"text", "serving"}}}}},
                        {{"namespace", "p1"},
                         {"pod", "shop-6d4cf56db9-x7k2p"},
                         {"container", "tovra-sidecar"},
                         {"lines", {std::string(70000, 'x'), "after"}},
                         {"ended", true}}}}}}};
    auto h = Harness::start(fixture.dump());
    ASSERT_TRUE(h) << h.error().text();
    // Ownership moves to the static raw pointer, so TearDownTestSuite has to delete it. If the
    // start failed, the pointer is still null and that delete does nothing.
    harness_ = std::move(*h).release();
  }
  static void TearDownTestSuite() { delete harness_; }
  // Starting from an empty record is what lets a test read requests()[0] as its own first call.
  void SetUp() override { ASSERT_TRUE(harness_->clearHTTPRequests(kRegional)); }

  // Builds a new client set on each call, trusting the CA the regional API gives out. The check is
  // EXPECT because gtest's ASSERT macros return without a value and so need a void function.
  static k8s::Clientset clients() {
    k8s::Config c;
    c.host = "https://localhost:" + std::to_string(harness_->ports().regional);
    c.tls.caData = regionalCA(*harness_);
    auto cs = k8s::Clientset::NewForConfig(c);
    EXPECT_TRUE(cs) << cs.error().text();
    return std::move(*cs);
  }
  // Returns the calls in the order the tests index them. A failed fetch fails the test and yields
  // an empty vector.
  static std::vector<HTTPRequest> requests() {
    auto r = harness_->httpRequests(kRegional);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<HTTPRequest>{};
  }

  static Harness* harness_;
};
Harness* RegionalTest::harness_ = nullptr;

// Scan returns false both at the end of the stream and on an error, so Err is checked afterwards
// to tell them apart. With a followed log this would return only once the log has ended.
std::vector<std::string> readLines(k8s::BodyStream& s) {
  k8s::LineScanner lines(s);
  std::vector<std::string> out;
  while (lines.Scan()) out.emplace_back(lines.Text());
  EXPECT_FALSE(lines.Err()) << lines.Err()->text();
  return out;
}

// Three seeded objects carry the label tovra.io/service=shop, the pod and two replica sets, but a
// list covers one kind, so a single item is expected.
TEST_F(RegionalTest, PodsWithTheirContainerStates) {
  k8s::ListOptions opts;
  opts.labelSelector = "tovra.io/service=shop";
  auto pods = clients().CoreV1().Pods("p1").List(k8s::Context(), opts);
  ASSERT_TRUE(pods) << pods.error().text();
  ASSERT_EQ(pods->items.size(), 1u);
  const k8s::Pod& p = pods->items[0];
  EXPECT_EQ(p.GetLabels().at("pod-template-hash"), "6d4cf56db9");
  // The fixture gives no creationTimestamp, so a value here shows that the server fills one in for
  // seeded objects.
  EXPECT_FALSE(p.GetCreationTimestamp().isZero());
  ASSERT_EQ(p.status.containerStatuses.size(), 1u);
  EXPECT_EQ(p.status.containerStatuses[0].state.waiting->reason, "CrashLoopBackOff");
  EXPECT_EQ(requests()[0].path, "/api/v1/namespaces/p1/pods");
  opts.labelSelector = "tovra.io/service=other";
  // A selector that matches nothing is a success with an empty list, not a NotFound.
  EXPECT_TRUE(clients().CoreV1().Pods("p1").List(k8s::Context(), opts)->items.empty());
}

TEST_F(RegionalTest, LogsWithTailTimestampsAndErrors) {
  auto pods = clients().CoreV1().Pods("p1");
  k8s::PodLogOptions opts;
  opts.container = "user-function";
  opts.timestamps = true;
  opts.tailLines = 2;
  auto log = pods.GetLogs(k8s::Context(), "shop-6d4cf56db9-x7k2p", opts);
  ASSERT_TRUE(log) << log.error().text();
  // Of the three seeded lines the tail of 2 drops "started". Each remaining line gets its time and
  // one space in front, with all nine fractional digits kept even when they are zero.
  EXPECT_EQ(readLines(**log), (std::vector<std::string>{"2024-05-01T10:00:01.000000000Z ready",
                                                        "2024-05-01T10:00:02.000000000Z serving"}));
  EXPECT_EQ(requests()[0].path, "/api/v1/namespaces/p1/pods/shop-6d4cf56db9-x7k2p/log");
  // The parameters are expected sorted by name, not in the order the options were set above.
  EXPECT_EQ(requests()[0].query, "container=user-function&tailLines=2&timestamps=true");

  // A container the pod lacks is a BadRequest. The next call keeps this container name but asks
  // for an absent pod and expects NotFound, so the pod has to be looked up before the container.
  opts.container = "linkerd-proxy";
  auto noContainer = pods.GetLogs(k8s::Context(), "shop-6d4cf56db9-x7k2p", opts);
  ASSERT_FALSE(noContainer);
  EXPECT_TRUE(k8s::IsBadRequest(noContainer.error()));
  auto noPod = pods.GetLogs(k8s::Context(), "shop-0", opts);
  ASSERT_FALSE(noPod);
  EXPECT_TRUE(k8s::IsNotFound(noPod.error()));
  EXPECT_EQ(noPod.error().text(), R"(pods "shop-0" not found)");
}

// The first line has 70000 bytes, over the 65535 the scanner takes, so the very first Scan fails
// and "after" is never delivered. Err is what separates this from an empty log.
TEST_F(RegionalTest, ALogLineOverTheLimitEndsTheReader) {
  k8s::PodLogOptions opts;
  opts.container = "tovra-sidecar";
  auto log = clients().CoreV1().Pods("p1").GetLogs(k8s::Context(), "shop-6d4cf56db9-x7k2p", opts);
  ASSERT_TRUE(log) << log.error().text();
  k8s::LineScanner lines(**log);
  EXPECT_FALSE(lines.Scan());
  ASSERT_TRUE(lines.Err());
  EXPECT_EQ(lines.Err()->text(), "line too long: a line of more than 65535 bytes");
}

TEST_F(RegionalTest, AFollowedLogGetsNewLinesUntilItEnds) {
  k8s::PodLogOptions opts;
  opts.container = "user-function";
  opts.follow = true;
  auto log = clients().CoreV1().Pods("p1").GetLogs(k8s::Context(), "shop-6d4cf56db9-x7k2p", opts);
  ASSERT_TRUE(log) << log.error().text();
  k8s::LineScanner lines(**log);
  // A follow without a tail first replays what is already stored. Reading these lines before the
  // writer starts leaves the next Scan waiting for a line that does not exist yet.
  for (const char* want : {"started", "ready", "serving"}) {
    ASSERT_TRUE(lines.Scan());
    EXPECT_EQ(lines.Text(), want);
  }
  // The pauses give the reader time to block in Scan, so that both the new line and the end reach
  // a stream that is already waiting. The lambda needs no capture because harness_ is static.
  std::thread writer([] {
    std::this_thread::sleep_for(100ms);
    json more = {{"namespace", "p1"},
                 {"pod", "shop-6d4cf56db9-x7k2p"},
                 {"container", "user-function"},
                 {"lines", {"one more"}}};
    EXPECT_TRUE(harness_->httpControl(kRegional, "logs", more));
    std::this_thread::sleep_for(100ms);
    // The second post adds no lines and only marks the log as ended, which is what lets the
    // reader's last Scan return.
    more["lines"] = json::array();
    more["ended"] = true;
    EXPECT_TRUE(harness_->httpControl(kRegional, "logs", more));
  });
  ASSERT_TRUE(lines.Scan());
  EXPECT_EQ(lines.Text(), "one more");
  // Blocks until the writer's second post, then returns false. With Err empty, that counts as a
  // normal end of the log.
  EXPECT_FALSE(lines.Scan());
  writer.join();
  EXPECT_FALSE(lines.Err());
  EXPECT_EQ(requests()[0].query, "container=user-function&follow=true");
}

TEST_F(RegionalTest, EventsListedAndWatchedByKind) {
  auto events = clients().CoreV1().Events("p1");
  k8s::ListOptions opts;
  // Keeps e1, whose involved object is a TovraService, and drops e2, which is about a Pod.
  opts.fieldSelector = "involvedObject.kind=TovraService";
  auto list = events.List(k8s::Context(), opts);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->items.size(), 1u);
  EXPECT_EQ(list->items[0].involvedObject.name, "shop");
  EXPECT_EQ(list->items[0].type, "Normal");
  EXPECT_EQ(list->items[0].lastTimestamp.rfc3339(), "2024-05-01T10:00:00Z");

  auto w = events.Watch(k8s::Context(), opts);
  ASSERT_TRUE(w) << w.error().text();
  // The watch names no resource version, so it begins with the objects that already match, before
  // any change is posted.
  auto first = (*w)->Next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->object.get()->GetObjectKind().kind, "Event");
  // e3 does not match the selector and is posted first on purpose: if changes went out unfiltered,
  // the next event would be e3 and not e4.
  ASSERT_TRUE(harness_->httpControl(kRegional, "objects", event("e3", "Pod", "x")));
  ASSERT_TRUE(harness_->httpControl(kRegional, "objects", event("e4", "TovraService", "cart")));
  auto second = (*w)->Next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(dynamic_cast<k8s::Event*>((*second)->object.get())->GetName(), "e4");
  ASSERT_TRUE(harness_->httpControl(kRegional, "watches/close"));
  // Next has three outcomes: an error, an event, or a success holding null when the server ends
  // the watch. Closing the watches must give the last.
  auto closed = (*w)->Next();
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_FALSE(*closed);
  // Index 0 is the list and 1 the watch. The "=" inside the selector is sent as %3D so that it is
  // not taken for a parameter's own.
  EXPECT_EQ(requests()[1].query, "fieldSelector=involvedObject.kind%3DTovraService&watch=true");
}

TEST_F(RegionalTest, ReplicaSetsListedAndDeleted) {
  auto sets = clients().AppsV1().ReplicaSets("p1");
  k8s::ListOptions opts;
  opts.labelSelector = "tovra.io/service=shop";
  auto list = sets.List(k8s::Context(), opts);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->items.size(), 2u);
  for (const k8s::ReplicaSet& rs : list->items)
    ASSERT_TRUE(sets.Delete(k8s::Context(), rs.GetName()));
  EXPECT_TRUE(sets.List(k8s::Context(), opts)->items.empty());
  // Without a selector only cart-1 is left, which shows that the deletes touched nothing else.
  EXPECT_EQ(sets.List(k8s::Context())->items.size(), 1u);
  auto again = sets.Delete(k8s::Context(), "shop-1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(k8s::IsNotFound(again.error()));
  auto got = requests();
  // got[0] is the list and got[1] the first delete. That it names shop-1 relies on the list being
  // ordered by name, as the store's map keeps its objects.
  EXPECT_EQ(got[0].path, "/apis/apps/v1/namespaces/p1/replicasets");
  EXPECT_EQ(got[1].method, "DELETE");
  EXPECT_EQ(got[1].path, "/apis/apps/v1/namespaces/p1/replicasets/shop-1");
  EXPECT_EQ(got[1].body, R"({"kind":"DeleteOptions","apiVersion":"apps/v1"})");
}

TEST_F(RegionalTest, UnknownPathsAnswerAsTheAPIDoes) {
  auto rest = clients().CoreV1().RESTClient();
  // Goes through the raw REST client because the typed clients have no call for a kind that is not
  // served.
  auto r = rest->Get().Namespace("p1").Resource("widgets").Do(k8s::Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(k8s::IsNotFound(r.error()));
  EXPECT_EQ(r.error().text(),
            "the server could not find the requested resource: 404 page not found");
  // The set form of a selector needs parentheses, as in "a in (b)", so this one cannot be parsed
  // and must be refused, not treated as matching nothing.
  auto bad = rest->Get()
                 .Namespace("p1")
                 .Resource("pods")
                 .Param("labelSelector", "a in b")
                 .Do(k8s::Context());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(k8s::IsBadRequest(bad.error()));
}

// A region of the fixture can point at this API and trust its CA.
// A client that a loaded machine holds back between its TLS handshake and its request is
// still answered: the server's limits are far above the seconds such a stall lasts.
TEST_F(RegionalTest, ARequestSentLongAfterTheHandshakeIsAnswered) {
  // A server that gave up on the connection fails the write below, not the whole program.
  signal(SIGPIPE, SIG_IGN);
  // The OpenSSL objects sit in unique_ptrs because a failed ASSERT returns from the middle of the
  // test.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  ASSERT_TRUE(ctx);
  std::string ca = regionalCA(*harness_);
  // The BIO reads straight from ca's buffer without copying it, so ca has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(ca.data(), int(ca.size())),
                                                BIO_free);
  X509* caCert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  ASSERT_TRUE(caCert);
  // The store takes its own reference to the certificate, so the one held here is freed right
  // after.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), caCert);
  X509_free(caCert);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  int fd = testsupport::DialLoopback(harness_->ports().regional);
  ASSERT_GE(fd, 0);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  // This only sends the name to the server. SSL_set1_host below is what makes the handshake check
  // the certificate against it.
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  ASSERT_TRUE(SSL_set1_host(ssl.get(), "localhost"));
  ASSERT_EQ(SSL_connect(ssl.get()), 1) << ERR_reason_error_string(ERR_get_error());

  // Longer than the five seconds the server library gives a first request by default.
  std::this_thread::sleep_for(7s);
  const std::string request =
      "GET /api/v1/namespaces/p1/pods HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(SSL_write(ssl.get(), request.data(), int(request.size())), int(request.size()));
  std::string reply;
  char buf[4096];
  // "Connection: close" makes the server hang up after its reply, which ends this loop. SSL_set_fd
  // does not hand over the descriptor, so it is closed by hand afterwards.
  for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;) reply.append(buf, size_t(n));
  close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 ")) << reply;
}

// Every port of the platform is its own. Another server of this user that binds one of them by
// number must fail, rather than share the listener and be handed part of the platform's
// connections.
TEST_F(RegionalTest, NoOtherServerSharesAPortOfThePlatform) {
  const Ports& p = harness_->ports();
  for (int port :
       {p.grpc, p.grpcTLS, p.grpcWeb, p.http, p.regional, p.regionalHTTP, p.backofficeProxy}) {
    SCOPED_TRACE(port);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Linux lets sockets of one user share a port when all of them set SO_REUSEPORT. Setting it
    // here means the bind would succeed if the platform's listener had set it too.
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Saved before close, which may overwrite errno.
    int err = errno;
    close(fd);
    EXPECT_NE(bound, 0);
    EXPECT_EQ(err, EADDRINUSE);
  }
}

// Starts a regional API of its own with an empty fixture, so the suite's harness is not needed.
// The placeholders sit deep inside objects and an array to show that the whole tree is walked.
TEST(RegionalPlaceholders, AreReplacedAnywhereInTheFixture) {
  auto regional = Regional::start(json::object(), "");
  ASSERT_TRUE(regional) << regional.error().text();
  json fixture = {{"methods",
                   {{"/tovra.projects.v1alpha.Projects/ListRegions",
                     {{"response",
                       {{"regions",
                         {{{"endpoint", "${regional.https}"},
                           {"certificateAuthority", "${regional.ca}"},
                           {"webEndpoint", "${regional.http}"},
                           {"name", "${regional.other}"}}}}}}}}}}};
  (*regional)->fillPlaceholders(fixture);
  const json& r =
      fixture["methods"]["/tovra.projects.v1alpha.Projects/ListRegions"]["response"]["regions"][0];
  EXPECT_EQ(r["endpoint"], "https://localhost:" + std::to_string((*regional)->httpsPort()));
  EXPECT_EQ(r["webEndpoint"], "http://127.0.0.1:" + std::to_string((*regional)->httpPort()));
  EXPECT_TRUE(r["certificateAuthority"].get<std::string>().starts_with("-----BEGIN CERTIFICATE"));
  // A name that is not a known placeholder stays as written.
  EXPECT_EQ(r["name"], "${regional.other}");
}

}  // namespace
}  // namespace tests::platform
