// The gRPC web interface against the test platform's back office and its
// sample shopping-cart service: the page's API over a loopback HTTP server,
// and the page itself in headless Chromium.
#include "cli/cmd/tovra/services/proxy/ui/proxy_ui.h"

#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cli/internal/backoffice/client.h"
#include "tests/platform/harness.h"
#include "tests/support/process.h"
#include "tests/support/webdriver.h"

namespace tovra::cmd {
namespace {

using nlohmann::json;
using tests::platform::Harness;

// Each name has the form "/package.Service/Method", and the same string serves three ends: the key
// in the fixture, the method named in an invoke request, and the method by which the platform's
// request log is filtered. All three must match exactly.
const std::string kGetCart = "/sample.cart.ShoppingCartService/GetCart";
const std::string kGetCarts = "/sample.cart.CartsByUser/GetCarts";
const std::string kCreateCart = "/sample.cart.ShoppingCartService/CreateCart";
const std::string kDiscovery = "/tovra.backoffice.BackofficeService/GetDiscoverySpec";

// What the platform answers per method: "response" is one reply, "responses" the replies of a
// server stream in order, "status" a failure. Code 9 is gRPC's FAILED_PRECONDITION, which the
// tests expect by that name, so a change here must be carried into them.
const char* kFixture = R"({
  "backoffice": {},
  "methods": {
    "/sample.cart.ShoppingCartService/GetCart": {
      "response": {"items": [{"productId": "pen", "quantity": 2}]}},
    "/sample.cart.CartsByUser/GetCarts": {
      "responses": [{"items": [{"productId": "pen", "quantity": 1}]},
                    {"status": "CART_STATUS_CHECKED_OUT"}]},
    "/sample.cart.ShoppingCartService/CreateCart": {
      "status": {"code": 9, "message": "carts are closed"}}
  }
})";

using FD = google::protobuf::FieldDescriptorProto;

// A proto3 file of package `package`, added to `set`.
google::protobuf::FileDescriptorProto* addFile(google::protobuf::FileDescriptorSet& set,
                                               const std::string& package) {
  // The set owns the file, so the returned pointer is good only while `set` lives. The file is
  // named after its package: "dag" becomes "dag.proto".
  auto* f = set.add_file();
  f->set_name(package + ".proto");
  f->set_package(package);
  f->set_syntax("proto3");
  return f;
}

// The JSON name is set to the field's own name, so templates and requests use it unchanged. A
// message field still needs its type name, which the caller sets through the returned pointer, and
// `number` must be unique within the message.
FD* addField(google::protobuf::DescriptorProto* msg, const std::string& name, int number,
             FD::Type type) {
  auto* field = msg->add_field();
  field->set_name(name);
  field->set_json_name(name);
  field->set_number(number);
  field->set_label(FD::LABEL_OPTIONAL);
  field->set_type(type);
  return field;
}

// Polls every millisecond for up to 30 seconds and throws if the server never comes up, so a
// failed start shows as an error here and not as a hang later.
void waitRunning(httplib::Server& server) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server.is_running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server.is_running()) throw std::runtime_error("the HTTP server did not start");
}

// The interface as a proxy on its own port would serve it, on a loopback HTTP
// server, its calls going straight to the platform's back office.
class UIServer {
 public:
  // The port is bound first because the holder is built with it, and listening begins last, when
  // the holder and the routes are in place. No interface exists yet after construction: the test
  // calls holder().init() itself, so it can also look at a first build that fails.
  explicit UIServer(Harness& platform, UICallLimits limits = {}) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    auto bo = backoffice::NewLocalClient(Harness::address(platform.ports().grpc), std::cerr);
    if (!bo) throw std::runtime_error(bo.error().what());
    bo_ = std::move(*bo);
    // One connection for every interface built.
    Invoker invoker = channelInvoker(Harness::address(platform.ports().grpc), limits);
    // The holder calls this builder whenever it wants a new interface: at init() and again for the
    // start page. Each build runs discovery through `bo_` under the same timeout as the calls, but
    // reuses the one invoker.
    holder_ = std::make_unique<UIHolder>(
        [this, invoker, limits]() -> base::Result<std::shared_ptr<const UIHandler>> {
          // Counted before the build is tried, so failed builds count too.
          ++builds;
          return getGrpcuiHandler(*bo_, "shopping-cart", invoker, limits.timeout);
        },
        port_,
        [this](const std::string& line) {
          // Warnings can come from the HTTP server's worker threads, so the append is made under
          // the lock.
          std::lock_guard lock(mu_);
          warnings.push_back(line);
        });
    // Translates between httplib's types and the holder's. `target` keeps the query string, which
    // matters because "/ui/?x=1" is treated differently from "/ui/".
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      UIRequest in{req.method, req.target, {}, req.body};
      for (const auto& [k, v] : req.headers) in.headers.emplace_back(k, v);
      UIResponse out = holder_->serve(in);
      res.status = out.status;
      std::string type = "text/plain";
      for (const auto& [k, v] : out.headers) {
        // set_content below sets the Content-Type itself, so the type is held back here instead of
        // being added as an ordinary header. An answer that names none goes out as text/plain.
        if (k == "Content-Type")
          type = v;
        else
          res.set_header(k, v);
      }
      res.set_content(out.body, type);
      // The lock is taken only after the holder has answered, so a slow call does not hold up
      // other requests. Entries therefore stand in the order of completion, not of arrival.
      std::lock_guard lock(mu_);
      served.push_back({req.method, req.target, out.status});
    };
    // The pattern is a regular expression over the path. OPTIONS is routed as well, so that a
    // browser's preflight is answered by the holder and not by httplib's own 404.
    server_.Get("/ui/.*", handle);
    server_.Post("/ui/.*", handle);
    server_.Options("/ui/.*", handle);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the server runs would not stop it.
    waitRunning(server_);
  }
  ~UIServer() {
    // listen_after_bind returns only once the server is stopped, so the join would wait forever
    // without the stop. Joining here, before any member is destroyed, also ensures that no handler
    // still uses the holder.
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  UIHolder& holder() { return *holder_; }
  // Ends in a slash, so a caller can append a name directly, as in url() + "invoke".
  std::string url(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + "/ui/";
  }

  struct Served {
    std::string method, target;
    int status;
  };
  // Returns a copy taken under the lock, since requests may still be arriving while the test reads
  // it.
  std::vector<Served> servedSoFar() {
    std::lock_guard lock(mu_);
    return served;
  }

  // Raised on whichever thread builds an interface and read by the test's thread, hence atomic.
  std::atomic<int> builds = 0;
  std::vector<std::string> warnings;

 private:
  // Declared before the holder, whose builder uses it: members are destroyed in reverse order, so
  // the holder goes first.
  std::unique_ptr<backoffice::Client> bo_;
  std::unique_ptr<UIHolder> holder_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Served> served;
};

class ProxyUI : public ::testing::Test {
 protected:
  // One platform serves every test of this suite, so its request log carries calls from earlier
  // tests. Tests therefore compare the log's size before and after, or look at its last entry, and
  // never expect it to start empty.
  static void SetUpTestSuite() {
    auto started = Harness::start(kFixture);
    ASSERT_TRUE(started) << started.error().what();
    // Ownership passes to the raw static pointer, which TearDownTestSuite deletes.
    platform_ = started->release();
  }
  static void TearDownTestSuite() {
    delete platform_;
    platform_ = nullptr;
  }
  void SetUp() override {
    // The pointer stays null if the platform did not start. A fatal failure in SetUp keeps the
    // test body from running and dereferencing it.
    ASSERT_NE(platform_, nullptr);
    ui_ = std::make_unique<UIServer>(*platform_);
    // Builds the first interface, so each test begins with one in place. Tests that make a
    // UIServer of their own must call init() themselves.
    ASSERT_TRUE(ui_->holder().init());
  }

  // Calls the holder directly, without HTTP. The JSON content type is the default because an
  // invoke with another type is answered 415; a test that passes its own headers replaces it. No
  // Origin is sent unless the test adds one.
  UIResponse serve(std::string method, std::string path, std::string body = "",
                   UIHeaders headers = {{"Content-Type", "application/json"}}) {
    return ui_->holder().serve(
        {std::move(method), std::move(path), std::move(headers), std::move(body)});
  }
  // `status` is the HTTP status, not the gRPC one: a call that fails at the service still answers
  // 200 and carries its code in the body. A mismatch is recorded without stopping, so the body is
  // parsed either way.
  json invoke(const std::string& method, const json& request, int status = 200) {
    UIResponse r =
        serve("POST", "/ui/invoke", json{{"method", method}, {"request", request}}.dump());
    EXPECT_EQ(r.status, status) << r.body;
    return json::parse(r.body);
  }
  // What the platform received for `method`, in its JSON form.
  std::vector<json> received(const std::string& method) {
    // Entries keep the order of the platform's log, so back() is the latest call to that method.
    // If the log can't be read, the failure is recorded and the result is empty.
    std::vector<json> out;
    auto calls = platform_->requests();
    EXPECT_TRUE(calls) << calls.error().what();
    if (calls)
      for (const auto& c : *calls)
        if (c.method == method) out.push_back(json::parse(c.request));
    return out;
  }

  static Harness* platform_;
  std::unique_ptr<UIServer> ui_;
};
Harness* ProxyUI::platform_ = nullptr;

TEST_F(ProxyUI, MethodsComeFromDiscoveryWithRequestTemplates) {
  UIResponse r = serve("GET", "/ui/methods");
  ASSERT_EQ(r.status, 200) << r.body;
  json got = json::parse(r.body);
  EXPECT_EQ(got["target"], "shopping-cart");
  std::vector<std::string> names;
  for (const auto& m : got["methods"]) names.push_back(m["fullName"]);
  // The order is part of the expectation, and the checks below rely on it: index 0 is AddItem, 3
  // is UpdateCart and 4 is GetCarts.
  EXPECT_EQ(names, (std::vector<std::string>{"/sample.cart.ShoppingCartService/AddItem", kGetCart,
                                             kCreateCart, "/sample.cart.CartsByUser/UpdateCart",
                                             kGetCarts, "/sample.cart.CartNotifications/Forward",
                                             "/sample.cart.CheckoutWorkflow/Start"}));
  const json& add = got["methods"][0];
  EXPECT_EQ(add["template"],
            (json{{"cartId", ""}, {"productId", ""}, {"quantity", 0}, {"user", ""}}));
  EXPECT_EQ(add["requestType"], "sample.cart.AddItemRequest");
  EXPECT_EQ(add["responseType"], "google.protobuf.Empty");
  const json& update = got["methods"][3];
  // A message field is spelt out with the fields of its own type, where scalars get their proto3
  // defaults: "" for text and 0 for numbers.
  EXPECT_EQ(update["template"],
            (json{{"cartId", ""}, {"item", {{"productId", ""}, {"quantity", 0}}}}));
  EXPECT_EQ(got["methods"][4]["serverStreaming"], true);
  EXPECT_EQ(got["methods"][4]["clientStreaming"], false);

  // Every template is a request the service's own schema accepts.
  for (const auto& m : got["methods"]) {
    // Only the absence of "error" is checked, since that key marks a refused request. CreateCart
    // fails with code 9 in the fixture and still passes here, because its template was accepted
    // and sent.
    json answer = invoke(m["fullName"], m["template"]);
    EXPECT_FALSE(answer.contains("error")) << m["fullName"] << answer;
  }
}

TEST_F(ProxyUI, InvokeConvertsBothWaysAndReportsStatusAndTrailers) {
  json unary = invoke(kGetCart, {{"cartId", "cart-7"}});
  EXPECT_EQ(unary["code"], 0);
  EXPECT_EQ(unary["codeName"], "OK");
  EXPECT_EQ(unary["messages"],
            json::parse(R"([{"items": [{"productId": "pen", "quantity": 2}]}])"));
  EXPECT_EQ(received(kGetCart).back(), (json{{"cartId", "cart-7"}}));

  json stream = invoke(kGetCarts, {{"user", "ann"}});
  EXPECT_EQ(stream["code"], 0);
  EXPECT_EQ(stream["messages"], json::parse(R"([{"items": [{"productId": "pen", "quantity": 1}]},
                            {"status": "CART_STATUS_CHECKED_OUT"}])"));

  // The failure is the service's, so it comes back as HTTP 200 with the gRPC code, its name and
  // its message. "messages" is then an empty list, not a missing key.
  json failed = invoke(kCreateCart, json::object());
  EXPECT_EQ(failed["code"], 9);
  EXPECT_EQ(failed["codeName"], "FAILED_PRECONDITION");
  EXPECT_EQ(failed["message"], "carts are closed");
  EXPECT_EQ(failed["messages"], json::array());
  EXPECT_TRUE(failed["trailers"].is_array());
}

TEST_F(ProxyUI, RequestsTheSchemaRefusesAreNotSent) {
  // Compared again at the end of the test: an unchanged count shows that none of the refused
  // requests reached the platform.
  size_t before = received(kGetCart).size();
  // Wrong field type, unknown field, unknown method, and no method at all. `error` is only the
  // start of the expected text; requests are numbered from 1, so a single bad request is reported
  // as "request 1: ".
  struct Case {
    json body;
    int status;
    std::string error;
  } cases[] = {
      {{{"method", kGetCart}, {"request", {{"cartId", 5}}}}, 400, "request 1: "},
      {{{"method", kGetCart}, {"request", {{"noSuchField", ""}}}}, 400, "request 1: "},
      {{{"method", "/sample.cart.ShoppingCartService/Nope"}}, 404, "no such method"},
      {{{"request", json::object()}}, 400, "the request must name a method"},
  };
  for (const Case& c : cases) {
    UIResponse r = serve("POST", "/ui/invoke", c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(json::parse(r.body)["error"].get<std::string>().starts_with(c.error)) << r.body;
  }
  // A request that nests deeper than the walks over it may go.
  std::string prefix = R"({"method":")" + kGetCart + R"(","request":)";
  UIResponse deep = serve("POST", "/ui/invoke",
                          prefix + std::string(100'000, '[') + std::string(100'000, ']') + "}");
  // The surrounding object is level 1, so the first bracket is level 2 and the 1000th is level
  // 1001, the first one too deep. That bracket stands 999 characters after the first, which gives
  // the offset prefix.size() + 999.
  EXPECT_EQ(deep.status, 400);
  EXPECT_EQ(json::parse(deep.body)["error"],
            fmt::format("the request is refused: nesting deeper than 1000 levels at offset {}",
                        prefix.size() + 999));
  EXPECT_EQ(serve("POST", "/ui/invoke", "{}", {{"Content-Type", "text/plain"}}).status, 415);
  EXPECT_EQ(serve("GET", "/ui/invoke").status, 405);
  EXPECT_EQ(serve("GET", "/ui/nothing-here").status, 404);
  EXPECT_EQ(received(kGetCart).size(), before);
}

TEST_F(ProxyUI, OnlyTheProxysOwnPagesMayCallIt) {
  std::string port = std::to_string(ui_->port());
  for (const std::string& origin :
       {"http://127.0.0.1:" + port, "http://localhost:" + port, "http://[::1]:" + port}) {
    EXPECT_EQ(serve("GET", "/ui/methods", "", {{"Origin", origin}}).status, 200) << origin;
  }
  size_t before = received(kGetCart).size();
  // Each origin misses in one way: another host, another host with the right port, another scheme,
  // another port, text after the port, and the "null" a browser sends for an opaque origin.
  for (const std::string& origin : std::vector<std::string>{
           "http://evil.example", "http://evil.example:" + port, "https://127.0.0.1:" + port,
           "http://127.0.0.1:1", "http://127.0.0.1:" + port + ".evil", std::string("null")}) {
    // The header name is in lower case here and capitalised above, so it must be matched without
    // regard to case. If it were missed, the request would count as one without an Origin and be
    // let through.
    UIResponse r = serve("POST", "/ui/invoke", json{{"method", kGetCart}}.dump(),
                         {{"Content-Type", "application/json"}, {"origin", origin}});
    EXPECT_EQ(r.status, 403) << origin;
  }
  EXPECT_EQ(received(kGetCart).size(), before);
}

TEST_F(ProxyUI, OnlyTheStartPageRefreshesAndAFailedRefreshKeepsTheOld) {
  // Taken as a baseline because SetUp has already built once. Only the exact target "/ui/" adds a
  // build; the same path with a query does not.
  int builds = ui_->builds;
  EXPECT_EQ(serve("GET", "/ui/").status, 200);
  EXPECT_EQ(ui_->builds, builds + 1);
  for (const char* path : {"/ui/?x=1", "/ui/methods", "/ui/app.js", "/ui/style.css"})
    EXPECT_EQ(serve("GET", path).status, 200) << path;
  EXPECT_EQ(ui_->builds, builds + 1);

  // Code 14 is gRPC's UNAVAILABLE. The failure is set up anew before each discovery that is meant
  // to fail.
  ASSERT_TRUE(platform_->fail({.method = kDiscovery, .code = 14, .message = "gone"}));
  UIResponse page = serve("GET", "/ui/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<script src=\"app.js\""), std::string::npos);
  ASSERT_EQ(ui_->warnings.size(), 1u);
  // Status names in this text are spelt like "Unavailable", unlike the "codeName" of an invoke
  // answer, which reads like "FAILED_PRECONDITION".
  EXPECT_EQ(ui_->warnings[0],
            "Unable to refresh gRPC service descriptor info: error performing discovery on "
            "service: rpc error: code = Unavailable desc = gone");
  // The seven methods of the first build are still served after the failed refresh.
  EXPECT_EQ(json::parse(serve("GET", "/ui/methods").body)["methods"].size(), 7u);

  // Without a first interface the proxy does not start.
  ASSERT_TRUE(platform_->fail({.method = kDiscovery, .code = 14, .message = "gone"}));
  UIServer fresh(*platform_);
  auto first = fresh.holder().init();
  ASSERT_FALSE(first);
  EXPECT_EQ(std::string(first.error().what()),
            "error performing discovery on service: rpc error: code = Unavailable desc = gone");
}

// Waits (a minute at most) until `done` holds.
bool waitUntil(const std::function<bool()>& done) {
  // The condition is tested before the time, so it is checked at least once. A timeout returns
  // false, which lets the caller assert on it and say what it waited for.
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

UIRequest invokeRequest(const std::string& method, std::shared_ptr<CallCancel> cancel = nullptr) {
  return {"POST",
          "/ui/invoke",
          {{"Content-Type", "application/json"}},
          json{{"method", method}, {"request", json::object()}}.dump(),
          std::move(cancel)};
}

TEST_F(ProxyUI, AStuckCallKeepsNothingWaitingAndEndsWhenItsClientLeaves) {
  // A deadline past the test's patience, which only its client's leaving ends.
  UIServer patient(*platform_, {.timeout = std::chrono::minutes(10)});
  ASSERT_TRUE(patient.holder().init());
  // 600000 ms is ten minutes, as long as the deadline above, so neither can end the call within
  // the one-minute waits below.
  ASSERT_TRUE(platform_->fail({.method = kGetCart, .code = 0, .message = "", .delayMs = 600000}));
  size_t before = received(kGetCart).size();
  auto cancel = std::make_shared<CallCancel>();
  // The async policy gives the call a thread of its own; a deferred one would not start until
  // get().
  auto stuck = std::async(std::launch::async,
                          [&] { return patient.holder().serve(invokeRequest(kGetCart, cancel)); });
  // Waits until the platform has logged the call, so the start page is asked for while the call is
  // really under way.
  ASSERT_TRUE(waitUntil([&] { return received(kGetCart).size() > before; }));

  // The start page rebuilds the interface while the call goes on.
  auto page = std::async(std::launch::async, [&] {
    return patient.holder().serve({"GET", "/ui/", {}, ""}).status;
  });
  bool served = page.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  // Cancelled before the assertion on purpose. If the assertion returned first, the destructors of
  // the futures would wait for the stuck call, up to its ten minutes.
  cancel->cancel();
  ASSERT_TRUE(served) << "the start page waits for the stuck call";
  EXPECT_EQ(page.get(), 200);
  ASSERT_EQ(stuck.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  json got = json::parse(stuck.get().body);
  EXPECT_EQ(got["codeName"], "CANCELLED") << got;

  // A client gone before its call starts makes none.
  auto gone = std::make_shared<CallCancel>();
  // The count taken next must not move: a handle cancelled beforehand gives the same "CANCELLED"
  // answer without the platform seeing a call.
  gone->cancel();
  before = received(kCreateCart).size();
  got = json::parse(patient.holder().serve(invokeRequest(kCreateCart, gone)).body);
  EXPECT_EQ(got["codeName"], "CANCELLED") << got;
  EXPECT_EQ(received(kCreateCart).size(), before);
}

TEST_F(ProxyUI, CallsHaveADeadline) {
  invoke(kGetCart, {{"cartId", "c"}});
  auto calls = platform_->requests();
  ASSERT_TRUE(calls) << calls.error().what();
  ASSERT_EQ(calls->back().method, kGetCart);
  ASSERT_TRUE(calls->back().timeoutMs.has_value()) << "a call without a deadline";
  // A minute, which the wire's timeout form may round up a little.
  EXPECT_LE(*calls->back().timeoutMs, 61000);

  // The platform holds its answer for ten minutes, so only the one-second deadline can end this
  // call.
  UIServer brief(*platform_, {.timeout = std::chrono::seconds(1)});
  ASSERT_TRUE(brief.holder().init());
  ASSERT_TRUE(platform_->fail({.method = kGetCart, .code = 0, .message = "", .delayMs = 600000}));
  json got = json::parse(brief.holder().serve(invokeRequest(kGetCart)).body);
  EXPECT_EQ(got["codeName"], "DEADLINE_EXCEEDED") << got;

  // So has the start page's discovery, which keeps the old interface then.
  ASSERT_TRUE(platform_->fail({.method = kDiscovery, .code = 0, .message = "", .delayMs = 600000}));
  // Discovery gets the same one-second limit from the builder. The page still answers 200 from the
  // old interface, and the timeout shows only as a warning.
  EXPECT_EQ(brief.holder().serve({"GET", "/ui/", {}, ""}).status, 200);
  ASSERT_EQ(brief.warnings.size(), 1u);
  EXPECT_NE(brief.warnings[0].find("code = DeadlineExceeded"), std::string::npos)
      << brief.warnings[0];
}

TEST(ProxyUIHandler, DescriptorErrorsNameTheirStep) {
  auto notASet = newUIHandler("s", "\xff\xff\xff", channelInvoker("127.0.0.1:1"));
  ASSERT_FALSE(notASet);
  EXPECT_TRUE(std::string(notASet.error().what())
                  .starts_with("error unmashalling descriptor returned by service: "));
  // A file whose import is missing from the set.
  google::protobuf::FileDescriptorSet set;
  // These bytes do parse as a descriptor set, so the error comes from the next step, linking the
  // files, and carries a different prefix.
  auto* f = set.add_file();
  f->set_name("a.proto");
  f->add_dependency("missing.proto");
  auto unlinked = newUIHandler("s", set.SerializeAsString(), channelInvoker("127.0.0.1:1"));
  ASSERT_FALSE(unlinked);
  EXPECT_TRUE(std::string(unlinked.error().what()).starts_with("error decoding descriptors: "));
}

// Messages M0 to M20, each with two fields of the next, the last with a text:
// a schema shaped like a DAG, whose tree of paths doubles with each level.
std::string diamondDescriptorSet() {
  google::protobuf::FileDescriptorSet set;
  auto* f = addFile(set, "dag");
  for (int i = 0; i <= 20; i++) {
    auto* msg = f->add_message_type();
    msg->set_name(fmt::format("M{}", i));
    if (i == 20) {
      addField(msg, "text", 1, FD::TYPE_STRING);
      continue;
    }
    // Both fields point to the same next message, so every level doubles the paths: spelt out in
    // full, M0 would hold 2^20 copies of M20. The leading dot makes the type name fully qualified.
    for (int n : {1, 2})
      addField(msg, n == 1 ? "a" : "b", n, FD::TYPE_MESSAGE)
          ->set_type_name(fmt::format(".dag.M{}", i + 1));
  }
  auto* m = f->add_service()->add_method();
  f->mutable_service(0)->set_name("Dag");
  m->set_name("Call");
  m->set_input_type(".dag.M0");
  m->set_output_type(".dag.M20");
  return set.SerializeAsString();
}

TEST(ProxyUIHandler, SharedSubMessagesAreSpeltOutOnce) {
  // Answers every call with an empty result, so the test needs no server: whether the request
  // passes the schema is decided before the invoker is reached.
  Invoker none = [](const std::string&, const std::vector<std::string>&, CallCancel*) {
    return base::Result<InvokeResult>(InvokeResult{});
  };
  auto handler = newUIHandler("dag", diamondDescriptorSet(), none);
  ASSERT_TRUE(handler) << handler.error().what();
  UIResponse r = (*handler)->serve({"GET", "/ui/methods", {}, ""});
  ASSERT_EQ(r.status, 200);
  // Linear in the schema: a few bytes a message, not 2^21 paths.
  EXPECT_LT(r.body.size(), 4096u) << r.body.substr(0, 400);
  json t = json::parse(r.body)["methods"][0]["template"];
  // Follows "a" from M0 down to M20, 20 steps. At each level "b" has the same type as "a" and so
  // stays an empty object.
  for (int depth = 0; depth < 20; depth++) {
    SCOPED_TRACE(depth);
    ASSERT_TRUE(t.is_object() && t.contains("a") && t.contains("b")) << t;
    EXPECT_EQ(t["b"], json::object());  // shown under "a" already
    t = json(t["a"]);
  }
  EXPECT_EQ(t, (json{{"text", ""}}));
  // Still a request the schema accepts.
  UIResponse call = (*handler)->serve(
      {"POST",
       "/ui/invoke",
       {{"Content-Type", "application/json"}},
       json{{"method", "/dag.Dag/Call"}, {"request", json::parse(r.body)["methods"][0]["template"]}}
           .dump()});
  EXPECT_EQ(call.status, 200) << call.body;
}

TEST(ProxyUIHandler, ATemplateHasABudgetOfFields) {
  google::protobuf::FileDescriptorSet set;
  auto* f = addFile(set, "wide");
  auto* msg = f->add_message_type();
  msg->set_name("Wide");
  // Field numbers start at 1, the lowest that protobuf allows.
  for (int i = 1; i <= 5000; i++) addField(msg, fmt::format("f{}", i), i, FD::TYPE_BOOL);
  auto* svc = f->add_service();
  svc->set_name("W");
  for (int i = 0; i < 50; i++) {
    auto* m = svc->add_method();
    m->set_name(fmt::format("Call{}", i));
    m->set_input_type(".wide.Wide");
    m->set_output_type(".wide.Wide");
  }
  auto handler = newUIHandler("wide", set.SerializeAsString(), channelInvoker("127.0.0.1:1"));
  ASSERT_TRUE(handler) << handler.error().what();
  json methods = json::parse((*handler)->serve({"GET", "/ui/methods", {}, ""}).body)["methods"];
  ASSERT_EQ(methods.size(), 50u);
  // Each template stops at 2000 of the 5000 fields. All 50 methods get the full 2000, so the
  // budget belongs to one template and is not shared among them.
  for (const auto& m : methods) EXPECT_EQ(m["template"].size(), 2000u);
}

// The desktop opener is found on PATH: one that records its argument, or none.
TEST(ProxyUIBrowser, OpeningSaysWhereTheInterfaceIs) {
  testsupport::TempDir dir;
  std::string oldPath = getenv("PATH");
  // PATH now holds only the empty temporary directory, so the first call finds no opener. The old
  // value is put back once both calls are made.
  setenv("PATH", dir.path().c_str(), 1);
  std::string missing = openGrpcui(8123);
  {
    std::ofstream opener(dir.path() + "/xdg-open");
    // The script writes to a temporary name and then renames it, so "opened" never exists
    // half-written. It calls mv by its full path because its PATH holds only the test's directory;
    // echo is built into the shell.
    opener << "#!/bin/sh\necho \"$1\" > " << dir.path() << "/opened.tmp && /bin/mv " << dir.path()
           << "/opened.tmp " << dir.path() << "/opened\n";
  }
  // A file made through ofstream is not executable. The block above has closed it by now, so the
  // script is complete before it is run.
  std::filesystem::permissions(dir.path() + "/xdg-open", std::filesystem::perms::owner_all);
  std::string opened = openGrpcui(8123);
  setenv("PATH", oldPath.c_str(), 1);

  EXPECT_EQ(missing,
            "Error opening browser: exec: \"xdg-open\": No such file or directory\n"
            "The UI can be accessed by visiting: http://127.0.0.1:8123/ui/");
  EXPECT_EQ(opened, "Opening grpcui in browser: http://127.0.0.1:8123/ui/");
  // The opener runs on its own; wait for what it wrote.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(dir.path() + "/opened") &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(dir.path() + "/opened");
  std::string arg;
  std::getline(in, arg);
  EXPECT_EQ(arg, "http://127.0.0.1:8123/ui/");
}

// A service of the test's own whose methods take streams: Collect answers
// how many messages came, Chat echoes each one as it comes.
class EchoReactor : public grpc::ServerGenericBidiReactor {
 public:
  // The generic service gets every method, so the reactor tells them apart by the path's ending.
  // Initial metadata must be added before the first write or finish, which sends it; the read then
  // sets the callbacks going.
  explicit EchoReactor(grpc::GenericCallbackServerContext* ctx)
      : ctx_(ctx), chat_(ctx->method().ends_with("/Chat")) {
    ctx_->AddInitialMetadata("echo-header", "yes");
    StartRead(&in_);
  }
  void OnReadDone(bool ok) override {
    if (ok) {
      ++count_;
      if (chat_) {
        // The buffer being written must stay untouched until OnWriteDone, so the message is copied
        // out of `in_`. Chat reads again only after its echo is written, which keeps replies in
        // order and one write at a time.
        out_ = in_;
        StartWrite(&out_);
      } else {
        StartRead(&in_);
      }
      return;
    }
    // A failed read means the client has sent its last message. Trailers must be added before
    // Finish, which sends them.
    ctx_->AddTrailingMetadata("echo-count", std::to_string(count_));
    if (chat_) return Finish(grpc::Status::OK);
    std::string text = std::to_string(count_);
    // Field tag, length, then the text: a count of 3 gives the bytes 0a 01 33. One byte is enough
    // for the length while the text is shorter than 128 characters.
    std::string reply = std::string("\x0a") + char(text.size()) + text;  // Msg{text}
    grpc::Slice slice(reply);
    out_ = grpc::ByteBuffer(&slice, 1);
    // Set before the write starts, since OnWriteDone may run on another thread at once and uses
    // this to tell Collect's only reply from one of Chat's echoes.
    finishing_ = true;
    StartWrite(&out_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) return Finish(grpc::Status::CANCELLED);
    if (finishing_) return Finish(grpc::Status::OK);
    StartRead(&in_);
  }
  // The last callback gRPC makes on a reactor, so the object made with new in CreateReactor can
  // free itself here.
  void OnDone() override { delete this; }

 private:
  grpc::GenericCallbackServerContext* ctx_;
  bool chat_;
  bool finishing_ = false;
  int count_ = 0;
  grpc::ByteBuffer in_, out_;
};

class EchoService : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new EchoReactor(ctx);
  }
};

std::string echoDescriptorSet() {
  google::protobuf::FileDescriptorSet set;
  auto* f = set.add_file();
  f->set_name("echo.proto");
  f->set_package("echo");
  f->set_syntax("proto3");
  auto* msg = f->add_message_type();
  msg->set_name("Msg");
  auto* text = msg->add_field();
  text->set_name("text");
  text->set_json_name("text");
  text->set_number(1);
  text->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
  text->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
  auto* svc = f->add_service();
  svc->set_name("Echo");
  for (const char* name : {"Collect", "Chat"}) {
    auto* m = svc->add_method();
    m->set_name(name);
    m->set_input_type(".echo.Msg");
    m->set_output_type(".echo.Msg");
    m->set_client_streaming(true);
    // Collect takes a stream and gives one reply; Chat streams both ways.
    m->set_server_streaming(std::string(name) == "Chat");
  }
  return set.SerializeAsString();
}

TEST(ProxyUIStreams, RequestsGoInOrderAndEveryReplyComesBack) {
  EchoService service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // The server picks a free port and writes it here when it starts; it stays 0 if binding failed.
  ASSERT_NE(port, 0);

  // An HTTP proxy in the environment is not asked for calls to this machine.
  setenv("grpc_proxy", "http://127.0.0.1:1", 1);
  // Removes the variable on every way out of the test, including an assertion that returns early,
  // so later tests don't inherit it.
  struct Unset {
    ~Unset() { unsetenv("grpc_proxy"); }
  } unset;
  auto handler = newUIHandler("echo", echoDescriptorSet(),
                              channelInvoker("127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(handler) << handler.error().what();
  auto call = [&](const json& body, int status = 200) {
    UIResponse r = (*handler)->serve(
        {"POST", "/ui/invoke", {{"Content-Type", "application/json"}}, body.dump()});
    EXPECT_EQ(r.status, status) << r.body;
    return json::parse(r.body);
  };

  json methods = json::parse((*handler)->serve({"GET", "/ui/methods", {}, ""}).body)["methods"];
  ASSERT_EQ(methods.size(), 2u);
  // A client-streaming method takes a list of requests, so its template is a list holding one.
  EXPECT_EQ(methods[0]["template"], json::parse(R"([{"text": ""}])"));
  EXPECT_EQ(methods[1]["serverStreaming"], true);

  // The empty message counts too: three requests give the text "3" and the trailer "3".
  json collected = call({{"method", "/echo.Echo/Collect"},
                         {"request", json::parse(R"([{"text": "a"}, {}, {"text": "c"}])")}});
  EXPECT_EQ(collected["code"], 0);
  EXPECT_EQ(collected["messages"], json::parse(R"([{"text": "3"}])"));
  EXPECT_EQ(collected["trailers"], json::parse(R"([["echo-count", "3"]])"));

  // The empty message travels as one of zero bytes.
  json chat = call({{"method", "/echo.Echo/Chat"},
                    {"request", json::parse(R"([{"text": "a"}, {}, {"text": "b"}])")}});
  EXPECT_EQ(chat["messages"], json::parse(R"([{"text": "a"}, {}, {"text": "b"}])"));
  EXPECT_EQ(chat["headers"], json::parse(R"([["echo-header", "yes"]])"));
  EXPECT_EQ(call({{"method", "/echo.Echo/Chat"}, {"request", json::array()}})["messages"],
            json::array());

  // A lone object is refused with 400 and not wrapped into a list of one.
  json one = call({{"method", "/echo.Echo/Collect"}, {"request", {{"text", "a"}}}}, 400);
  EXPECT_EQ(one["error"], "a client-streaming method takes a list of requests");
  server->Shutdown();
}

// The page in a real browser: pick a method, edit the request, call it and
// read what the page shows.
TEST_F(ProxyUI, BrowserCallsAMethodAndShowsTheReply) {
  testsupport::Browser browser;
  browser.go(ui_->url());
  // The page marks its body as ready once it can be used; looking for the target or the method
  // buttons sooner could find them missing.
  browser.waitUntil("document.body.dataset.ready === 'true'");
  EXPECT_EQ(browser.text(browser.waitFor("#target")), "shopping-cart");

  browser.click(browser.waitFor("button[data-method='" + kGetCart + "']"));
  EXPECT_EQ(browser.text(browser.waitFor("#method-name")), kGetCart);
  EXPECT_EQ(
      json::parse(
          browser.script("return document.getElementById('request').value;").get<std::string>()),
      (json{{"cartId", ""}}));
  browser.script("document.getElementById('request').value = arguments[0];",
                 json::array({R"({"cartId": "from-the-page"})"}));
  browser.click(browser.waitFor("#invoke"));
  browser.waitUntil("document.getElementById('status').className === 'ok'");
  EXPECT_EQ(browser.text(browser.waitFor("#status")), "0 OK");
  json shown = json::parse(browser.text(browser.waitFor("#responses pre.message")));
  EXPECT_EQ(shown, json::parse(R"({"items": [{"productId": "pen", "quantity": 2}]})"));
  EXPECT_EQ(received(kGetCart).back(), (json{{"cartId", "from-the-page"}}));

  // A server stream shows each message.
  browser.click(browser.waitFor("button[data-method='" + kGetCarts + "']"));
  browser.click(browser.waitFor("#invoke"));
  browser.waitUntil("document.getElementById('status').className === 'ok'");
  // The two replies that the fixture gives for GetCarts, each in an element of its own.
  EXPECT_EQ(browser.script("return document.querySelectorAll('#responses pre.message').length;"),
            2);

  // A failed call shows its status and message.
  browser.click(browser.waitFor("button[data-method='" + kCreateCart + "']"));
  browser.click(browser.waitFor("#invoke"));
  browser.waitUntil("document.getElementById('status').className === 'failed'");
  EXPECT_EQ(browser.text(browser.waitFor("#status")), "9 FAILED_PRECONDITION: carts are closed");
}

TEST_F(ProxyUI, BrowserSaysTheRestOfTheRepliesWasCut) {
  // The fixture has two replies for GetCarts, so a limit of one cuts the second.
  UIServer one(*platform_, {.maxReplies = 1});
  ASSERT_TRUE(one.holder().init());
  testsupport::Browser browser;
  browser.go(one.url());
  browser.waitUntil("document.body.dataset.ready === 'true'");
  browser.click(browser.waitFor("button[data-method='" + kGetCarts + "']"));
  browser.click(browser.waitFor("#invoke"));
  browser.waitUntil("document.getElementById('cut').textContent !== ''");
  EXPECT_EQ(browser.text(browser.waitFor("#cut")),
            "Only the first reply is shown: the rest was cut.");
  EXPECT_EQ(browser.script("return document.querySelectorAll('#responses pre.message').length;"),
            1);
}

// Another site's page that the user visits cannot call through the interface.
TEST_F(ProxyUI, BrowserOnAnotherSiteIsRefused) {
  // The same host on another port is another origin to the browser, so this small server stands in
  // for a foreign site.
  httplib::Server other;
  other.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!DOCTYPE html><title>elsewhere</title>", "text/html");
  });
  int otherPort = other.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { other.listen_after_bind(); });
  waitRunning(other);

  size_t before = received(kGetCart).size();
  {
    testsupport::Browser browser;
    browser.go("http://127.0.0.1:" + std::to_string(otherPort) + "/");
    // A form-like POST needs no preflight; the interface must refuse it by its Origin.
    json outcome = browser.asyncScript(
        "const done = arguments[arguments.length - 1];"
        "fetch(arguments[0], {method: 'POST', mode: 'no-cors', body: arguments[1]})"
        "  .then(() => done('sent'), (e) => done('failed: ' + e.message));",
        json::array({ui_->url() + "invoke", json{{"method", kGetCart}}.dump()}));
    EXPECT_EQ(outcome, "sent");
  }
  other.stop();
  serving.join();

  // Without this flag the loop would pass even if no invoke request had arrived.
  bool refused = false;
  for (const auto& s : ui_->servedSoFar())
    if (s.target == "/ui/invoke") {
      // The browser sends the string body as text/plain, which would earn a 415 by itself. Getting
      // 403 shows that the Origin is judged first.
      EXPECT_EQ(s.status, 403);
      refused = true;
    }
  EXPECT_TRUE(refused);
  EXPECT_EQ(received(kGetCart).size(), before);
}

}  // namespace
}  // namespace tovra::cmd
