// Requests, streams and watches against a real loopback HTTP server.
#include <httplib.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/k8s/clientset.h"
#include "lib/k8s/linescanner.h"
#include "lib/k8s/ratelimit.h"
#include "lib/k8s/rest.h"
#include "lib/k8s/status.h"
#include "lib/k8s/watch.h"

namespace k8s {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::string method, path, query, body;
  httplib::Headers headers;
  std::string header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? "<none>" : it->second;
  }
};

// Takes the query from the raw request target, still escaped, so that tests can compare the exact
// escaping.
std::string rawQuery(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? "" : req.target.substr(q + 1);
}

// Runs a real HTTP server on a loopback port for each test and records the requests that reach it.
// Tests add their routes to `server_`, build a client from `config()` and compare the answers with
// `seen()`. The server runs in its own thread, so the record is shared under `mu_`.
class RestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.set_tcp_nodelay(true);
    // Runs before a route is chosen, so a request that matches no route is recorded as well.
    // Returning `Unhandled` lets the normal routing go on.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.path, rawQuery(req), req.body, req.headers});
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // The system picks a free port, so tests running at the same time do not collide.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // `listen_after_bind` blocks until the server stops, hence the thread. The loop below holds
    // the test body back until the server is running.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    // Stopping comes first: it makes `listen_after_bind` return, and without that the join would
    // wait forever.
    server_.stop();
    thread_.join();
  }

  // With the defaults the client's base ends in "/api/v1". The second header has an empty value on
  // purpose.
  Config config(GroupVersion gv = CoreV1, std::string apiPath = "/api") {
    Config c;
    c.host = "http://127.0.0.1:" + std::to_string(port_);
    c.apiPath = std::move(apiPath);
    c.groupVersion = std::move(gv);
    c.scheme = CoreScheme();
    c.bearerToken = "tok";
    c.userAgent = "tester/1";
    c.headers = {{"Cli-Command-Args", "logs shop"}, {"Cli-Command-Actual-Args", ""}};
    return c;
  }
  std::shared_ptr<RESTClient> client(Config c) {
    auto r = RESTClient::New(c);
    EXPECT_TRUE(r) << r.error().text();
    return *r;
  }
  // Returns a copy made under the lock, so a test can go through it while server threads may still
  // be adding.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards `seen_`, which the server's threads write and the test's thread reads.
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST_F(RestTest, SendsPathQueryHeadersAndBody) {
  std::string body;
  // The body is taken here and not from `seen_`, because the pre-routing handler runs before
  // httplib has read it.
  server_.Post(".*", [&body](const httplib::Request& req, httplib::Response& res) {
    body = req.body;
    res.set_content(R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"p 1"}})",
                    "application/json");
  });
  auto rest = client(config());
  Pod pod;
  pod.objectMeta.name = "p 1";
  Pod out;
  ListOptions opts;
  opts.labelSelector = "app.kubernetes.io/part-of=shop";
  opts.fieldSelector = "involvedObject.kind=TovraService";
  auto ok = rest->Post()
                .Namespace("ns-1")
                .Resource("pods")
                .Params(toQuery(opts))
                .Param("q", "a b&c")
                .Body(pod)
                .Into(Context(), out);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(out.GetName(), "p 1");
  auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].method, "POST");
  EXPECT_EQ(s[0].path, "/api/v1/namespaces/ns-1/pods");
  // The parameters arrive sorted by key, whatever the order of the calls. In the values "="
  // becomes "%3D", "/" becomes "%2F", and "a b&c" becomes "a+b%26c".
  EXPECT_EQ(s[0].query,
            "fieldSelector=involvedObject.kind%3DTovraService&labelSelector=app.kubernetes.io%"
            "2Fpart-of%3Dshop&q=a+b%26c");
  // The test sets only the pod's name: kind and apiVersion come from the scheme, while the null
  // timestamp and the empty status are part of the encoding. The comparison is byte for byte, so
  // the order of the fields counts too.
  EXPECT_EQ(body,
            R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"p 1","creationTimestamp":null},)"
            R"("status":{}})");
  EXPECT_EQ(s[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(s[0].header("User-Agent"), "tester/1");
  EXPECT_EQ(s[0].header("Content-Type"), "application/json");
  EXPECT_EQ(s[0].header("Cli-Command-Args"), "logs shop");
  EXPECT_EQ(s[0].header("Accept"), "application/json, */*");
}

// The HTTP server above drops headers without a value, so a bare socket shows what is sent.
TEST(RestHeaders, AHeaderWithAnEmptyValueIsSent) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` is zero, so the system assigns one; `getsockname` below reads it back for
  // the client's host.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string head;
  // Plays the server for one connection. It writes `head` through a reference, so the test may
  // read that only after the join.
  std::thread peer([&] {
    int c = accept(fd, nullptr, nullptr);
    char buf[4096];
    // One read may bring only part of the head, so bytes are collected until the blank line that
    // ends it. A GET has no body to read after that.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, n);
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    (void)!write(c, reply.data(), reply.size());
    close(c);
  });
  Config c;
  c.host = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  c.headers = {{"Cli-Command-Args", "logs shop"}, {"Cli-Command-Actual-Args", ""}};
  auto rest = RESTClient::New(c);
  ASSERT_TRUE(rest);
  // The limit keeps the test from hanging if the peer never answers. No scheme is configured,
  // which is fine here because no object is encoded.
  auto r = (*rest)->Get().Resource("pods").Do(Context::withTimeout(5s));
  peer.join();
  close(fd);
  ASSERT_TRUE(r) << r.error().text();
  // The empty header must appear as its name and colon with the line end right after, and directly
  // behind the header configured before it.
  EXPECT_NE(head.find("\r\nCli-Command-Args: logs shop\r\nCli-Command-Actual-Args:\r\n"),
            std::string::npos)
      << head;
}

// `Name` and `Namespace` only record the problem; `Do` returns it from `open` before the rate
// limiter or the HTTP client is used. That is why the server must have seen nothing at the end.
TEST_F(RestTest, BadNamesAreRefusedBeforeAnyRequest) {
  auto rest = client(config());
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"", "resource name may not be empty"},
      {"..", "invalid resource name \"..\": [may not be '..']"},
      {".", "invalid resource name \".\": [may not be '.']"},
      {"a/b", "invalid resource name \"a/b\": [may not contain '/']"},
      {"50%", "invalid resource name \"50%\": [may not contain '%']"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rest->Get().Namespace("ns").Resource("pods").Name(c.name).Do(Context());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  auto ns = rest->Get().Namespace("a/b").Resource("pods").Do(Context());
  ASSERT_FALSE(ns);
  EXPECT_EQ(ns.error().text(), "invalid namespace \"a/b\": [may not contain '/']");
  EXPECT_TRUE(seen().empty());
  // Anything else in a name travels escaped.
  EXPECT_EQ(rest->Get().Resource("pods").Name("a b?#").URL(),
            "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/pods/a%20b%3F%23");
}

TEST_F(RestTest, TwelveQuickRequestsArePaced) {
  server_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  // The configuration sets neither qps nor a limiter, so the client builds its bucket from the
  // default rate and burst.
  auto rest = client(config());
  auto start = std::chrono::steady_clock::now();
  std::vector<std::chrono::milliseconds> at;
  for (int i = 0; i < 12; ++i) {
    auto r = rest->Get().Resource("pods").Do(Context());
    ASSERT_TRUE(r) << r.error().text();
    at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start));
  }
  // By default bursts of ten, then one every 200 ms: however slow the machine, the
  // eleventh and twelfth waited for their tokens. That the first ten did not wait is shown
  // by the bucket itself below, where no clock can blur it.
  EXPECT_GE(at[10], 170ms);
  // Index 11 is the twelfth request, due two intervals after the burst, at 400 ms. Both bounds sit
  // 30 ms below the nominal time to leave room for timing differences.
  EXPECT_GE(at[11], 370ms);
  EXPECT_EQ(seen().size(), 12u);
}

TEST_F(RestTest, ABurstGoesAtOnceAndTheNextRequestWaitsItsTurn) {
  server_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  // One token a day after the burst: the eleventh request could only go tomorrow, which is
  // past its deadline, so it fails before it is sent, while the ten before it went through
  // with no token to wait for.
  Config c = config();
  // One token in 86400 seconds. The value is positive, so the configured burst is used instead of
  // the default.
  c.qps = 1.0f / 86400;
  c.burst = 10;
  auto rest = client(c);
  for (int i = 0; i < 10; ++i) {
    auto r = rest->Get().Resource("pods").Do(Context::withTimeout(1h));
    ASSERT_TRUE(r) << i << ": " << r.error().text();
  }
  auto late = rest->Get().Resource("pods").Do(Context::withTimeout(1h));
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().text().find("client rate limiter: waiting for a request slot would "
                                     "pass the call's deadline"),
            std::string::npos)
      << late.error().text();
  // Ten and not eleven: the late request failed in the limiter's wait, which `open` does before it
  // sends.
  EXPECT_EQ(seen().size(), 10u);
}

TEST(RateLimiter, AWaitThatWouldPassTheDeadlineFailsAtOnce) {
  // The next token is a day away and the deadline an hour: a wait that ran to the deadline
  // before failing would hold this test past its time limit.
  TokenBucket bucket(1.0f / 86400, 1);
  // Takes the only token of a bucket with burst 1, so the waits below find it empty.
  ASSERT_TRUE(bucket.Wait(Context()));
  auto r = bucket.Wait(Context::withTimeout(1h));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "client rate limiter: waiting for a request slot would pass the call's deadline");
  // A cancellation ends a wait that has no deadline.
  Context ctx;
  // The pause gives the wait below time to begin, so that the cancellation normally meets a thread
  // already waiting.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto c = bucket.Wait(ctx);
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(IsContextCanceled(c.error()));
}

TEST_F(RestTest, DeadlinesAndCancellationEndSlowRequests) {
  // The server answers only when the test lets it, so each failure below came while its
  // request was still unanswered: the deadline or the cancellation ended it, not the reply.
  // The handlers outlive this body (the server stops in TearDown), so what they touch is
  // shared with them, and the gate opens however the body ends.
  struct Gate {
    // Guards `released` and `answered`, which the handler threads and the test's thread share.
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    int answered = 0;
    void release() {
      {
        // The lock is dropped before the notification, so a woken handler does not run straight
        // into a mutex that is still held.
        std::lock_guard lock(m);
        released = true;
      }
      cv.notify_all();
    }
    int answers() {
      std::lock_guard lock(m);
      return answered;
    }
  };
  // The handlers and the opener each hold a share, so the gate lives until the last of them is
  // gone.
  auto gate = std::make_shared<Gate>();
  struct Opener {
    std::shared_ptr<Gate> gate;
    // Runs on an early return from a failed ASSERT too. Otherwise a waiting handler could hold up
    // the server's stop for its full 60 seconds.
    ~Opener() { gate->release(); }
  } opener{gate};
  server_.Get(".*", [gate](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(gate->m);
    // The predicate covers a gate that was opened before the wait began, as well as spurious
    // wakeups. The time bound ends the handler even if the gate never opens.
    gate->cv.wait_for(lock, 60s, [&] { return gate->released; });
    ++gate->answered;
    res.set_content("{}", "application/json");
  });
  auto rest = client(config());
  auto r = rest->Get().Resource("pods").Do(Context::withTimeout(200ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsDeadlineExceeded(r.error()));
  EXPECT_EQ(r.error().text(), "Get \"http://127.0.0.1:" + std::to_string(port_) +
                                  "/api/v1/pods\": context deadline exceeded");
  // Zero answers shows that the handler was still waiting when the request failed, so the deadline
  // ended it.
  EXPECT_EQ(gate->answers(), 0);

  // The request's own time limit counts too.
  auto t = rest->Get().Resource("pods").Timeout(100ms).Do(Context());
  ASSERT_FALSE(t);
  EXPECT_TRUE(IsDeadlineExceeded(t.error()));
  EXPECT_EQ(gate->answers(), 0);

  Context ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  // The context has no deadline and the request no limit, so only the cancellation after 100 ms
  // can end the call.
  auto c = rest->Get().Resource("pods").Do(ctx);
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(IsContextCanceled(c.error()));
  EXPECT_EQ(gate->answers(), 0);
}

TEST_F(RestTest, FailedAndUndecodableAnswers) {
  // Three answers that fail at different points: "gone" by its status in `open`, "html" by its
  // content type in `Into`, and "bad" in the decoder.
  server_.Get(
      "/api/v1/namespaces/ns/pods/gone", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content(R"({"kind":"Status","apiVersion":"v1","status":"Failure",)"
                        R"("message":"pods \"gone\" not found","reason":"NotFound","code":404})",
                        "application/json");
      });
  server_.Get("/api/v1/namespaces/ns/pods/html",
              [](const httplib::Request&, httplib::Response& res) {
                // The status stays at success, so the answer passes `open` and only the content
                // type gives it away.
                res.set_content("<html>hello</html>", "text/html");
              });
  server_.Get("/api/v1/namespaces/ns/pods/bad",
              [](const httplib::Request&, httplib::Response& res) {
                // The JSON breaks off after a key, under the right content type, so it gets as far
                // as the decoder.
                res.set_content(R"({"metadata":)", "application/json");
              });
  auto pods = CoreV1Client(client(config())).Pods("ns");
  auto gone = pods.Get(Context(), "gone");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
  // The error's text is the message from the Status body, without the method and URL that the two
  // errors below carry.
  EXPECT_EQ(gone.error().text(), "pods \"gone\" not found");

  std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/namespaces/ns/pods/";
  auto html = pods.Get(Context(), "html");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().text(),
            "Get \"" + base + "html\": the server answered with \"text/html\" instead of JSON");
  auto bad = pods.Get(Context(), "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "Get \"" + base + "bad\": unable to decode the response: unexpected end of JSON input");
  // The server sent no Status here, so a decoding error must not look like one of the API's own
  // answers.
  EXPECT_EQ(APIStatus(bad.error()), nullptr);
}

// Serves `pieces` as a chunked body, then ends it cleanly or cuts the connection.
void serveChunks(httplib::Server& server, const std::string& path, std::vector<std::string> pieces,
                 bool cut = false) {
  // The pieces are captured by value, because the handler runs after `serveChunks` has returned.
  server.Get(path, [pieces, cut](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json",
                                     [pieces, cut](size_t, httplib::DataSink& sink) {
                                       for (const std::string& p : pieces) {
                                         sink.write(p.data(), p.size());
                                         // The pause makes it likely that pieces arrive in
                                         // separate reads, so readers meet boundaries in the
                                         // middle of a line.
                                         std::this_thread::sleep_for(5ms);
                                       }
                                       // Returning false drops the connection without the final
                                       // chunk, while `done` sends that chunk and ends the body
                                       // properly.
                                       if (cut) return false;
                                       sink.done();
                                       return true;
                                     });
  });
}

TEST_F(RestTest, LinesOfAStreamedBody) {
  // The cuts fall inside "two" and "three". The scanner must join the pieces, drop the "\r" before
  // a newline, keep the empty line and still return the last line, which has no newline.
  serveChunks(server_, "/api/v1/lines", {"one\r\ntw", "o\n\nthr", "ee"});
  // The second line has exactly the longest allowed length and the third is one byte over it. The
  // last one must never be returned.
  serveChunks(
      server_, "/api/v1/long",
      {"short\n", std::string(65535, 'x') + "\n", std::string(65536, 'y') + "\n", "never\n"});
  auto rest = client(config());
  auto stream = rest->Get().Resource("lines").Stream(Context());
  ASSERT_TRUE(stream) << stream.error().text();
  LineScanner lines(**stream);
  std::vector<std::string> got;
  while (lines.Scan()) got.emplace_back(lines.Text());
  EXPECT_FALSE(lines.Err());
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "three"}));

  auto longStream = rest->Get().Resource("long").Stream(Context());
  ASSERT_TRUE(longStream);
  LineScanner longLines(**longStream);
  ASSERT_TRUE(longLines.Scan());
  ASSERT_TRUE(longLines.Scan());
  EXPECT_EQ(longLines.Text().size(), 65535u);
  // The line of 65536 bytes ends the scan with an error. The scan at the end of the test checks
  // that the scanner stays ended and does not go on to "never".
  EXPECT_FALSE(longLines.Scan());
  ASSERT_TRUE(longLines.Err());
  EXPECT_EQ(longLines.Err()->text(), "line too long: a line of more than 65535 bytes");
  EXPECT_FALSE(longLines.Scan());
}

TEST_F(RestTest, AStreamEndsWhenCancelledFromAnotherThread) {
  server_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      sink.write("first\n", 6);
      // A second line only after half a minute: a cancellation that did not end the read
      // would see it.
      for (int i = 0; i < 1500 && sink.is_writable(); ++i) std::this_thread::sleep_for(20ms);
      // Reached after 1500 pauses of 20 ms, which is 30 seconds, or as soon as the client has
      // gone; the second line is written only if the client is still there. Watching for the
      // disconnect lets the handler finish early and the server stop.
      if (sink.is_writable()) sink.write("second\n", 7);
      return false;
    });
  });
  auto rest = client(config());
  Context ctx;
  auto stream = rest->Get().Resource("follow").Stream(ctx);
  // `Stream` returns once the server has answered with success, although the body is still open.
  ASSERT_TRUE(stream) << stream.error().text();
  LineScanner lines(**stream);
  ASSERT_TRUE(lines.Scan());
  EXPECT_EQ(lines.Text(), "first");
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  // Blocks in the read until the other thread cancels. The line text is printed on failure to show
  // whether "second" arrived after all.
  EXPECT_FALSE(lines.Scan()) << lines.Text();
  canceller.join();
  ASSERT_TRUE(lines.Err());
  // The cancellation must show up as an error, so a caller can tell it from a body that ended
  // normally.
  EXPECT_TRUE(IsContextCanceled(*lines.Err()));
}

// Makes one watch notification on a single line, without the newline that ends it, so tests can
// cut it where they like. Doubled braces are literal ones in the format; type and name go in
// unescaped, so they must not contain quotes.
std::string event(const char* type, const char* name) {
  return fmt::format(
      R"({{"type":"{}","object":{{"kind":"Event","apiVersion":"v1","metadata":{{"name":"{}"}},)"
      R"("involvedObject":{{"kind":"TovraService","name":"shop"}},"reason":"Started"}}}})",
      type, name);
}

TEST_F(RestTest, WatchNotifications) {
  // The first piece holds the whole first notification and 30 bytes of the second; the next piece
  // brings the rest and an empty line. `Next` therefore has to join pieces and pass over the blank
  // line before it reaches the error.
  serveChunks(
      server_, "/api/v1/namespaces/ns/events",
      {event("ADDED", "e1") + "\n" + event("MODIFIED", "e2").substr(0, 30),
       event("MODIFIED", "e2").substr(30) + "\n\n",
       R"x({"type":"ERROR","object":{"kind":"Status","apiVersion":"v1","status":"Failure",)x"
       R"x("message":"too old resource version: 1 (5)","reason":"Expired","code":410}})x"
       "\n"});
  auto events = CoreV1Client(client(config())).Events("ns");
  ListOptions opts;
  opts.fieldSelector = "involvedObject.kind=TovraService";
  auto w = events.Watch(Context(), opts);
  ASSERT_TRUE(w) << w.error().text();
  auto first = (*w)->Next();
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().text());
  EXPECT_EQ((*first)->type, "ADDED");
  // Checks that the object has the concrete type made by the events client, and not only the
  // common base.
  auto* e1 = dynamic_cast<Event*>((*first)->object.get());
  ASSERT_NE(e1, nullptr);
  EXPECT_EQ(e1->GetName(), "e1");
  EXPECT_EQ(e1->involvedObject.kind, "TovraService");
  auto second = (*w)->Next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->type, "MODIFIED");
  // An ERROR notification is not handed out as an event: its Status object becomes the error that
  // `Next` returns.
  auto third = (*w)->Next();
  ASSERT_FALSE(third);
  EXPECT_TRUE(IsResourceExpired(third.error()));
  EXPECT_EQ(third.error().text(), "too old resource version: 1 (5)");
  // After the error the watch is over: `Next` succeeds with an empty result, which is how the end
  // is reported.
  auto after = (*w)->Next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  // The test sets only the field selector; "watch=true" was added by the events client.
  EXPECT_EQ(seen().back().query, "fieldSelector=involvedObject.kind%3DTovraService&watch=true");
}

TEST_F(RestTest, AWatchCutInsideANotificationIsAnError) {
  // The first 40 bytes stop inside the object, so the text cannot be complete JSON.
  std::string half = event("ADDED", "e1").substr(0, 40);
  serveChunks(server_, "/api/v1/clean", {event("ADDED", "e0") + "\n", half});
  serveChunks(server_, "/api/v1/cut", {event("ADDED", "e0") + "\n", half}, true);
  auto rest = client(config());
  for (const char* path : {"clean", "cut"}) {
    SCOPED_TRACE(path);
    auto w = rest->Get().Resource(path).Watch(Context(), [] { return std::make_unique<Event>(); });
    ASSERT_TRUE(w) << w.error().text();
    auto first = (*w)->Next();
    ASSERT_TRUE(first && *first);
    auto broken = (*w)->Next();
    ASSERT_FALSE(broken);
    // In both cases half a notification is left over. After a proper end the watcher notices this
    // by itself; after a cut the transport's error is passed on behind the "watch stream broken"
    // prefix.
    if (std::string_view(path) == "clean")
      EXPECT_EQ(broken.error().text(), "watch stream ended in the middle of a notification");
    else
      EXPECT_TRUE(broken.error().text().starts_with("watch stream broken: Get \""))
          << broken.error().text();
  }
}

TEST_F(RestTest, StopEndsAWaitingWatch) {
  // Sends no part of the body and ends only when the client is gone, so `Next` has nothing to
  // return until the watch is stopped.
  server_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      while (sink.is_writable()) std::this_thread::sleep_for(20ms);
      return false;
    });
  });
  auto w = CoreV1Client(client(config())).Events("ns").Watch(Context());
  ASSERT_TRUE(w) << w.error().text();
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    (*w)->Stop();
  });
  auto next = (*w)->Next();
  stopper.join();
  // Stopping counts as a normal end: `Next` gives an empty result and no error, unlike a cancelled
  // context, which is reported as one.
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_FALSE(*next);
}

TEST(RestConfig, RefusesBadTLSSettingsAndHosts) {
  Config c;
  c.host = "https://localhost:1";
  // The PEM markers are in place but the content between them is not base64, so no certificate can
  // be read from it.
  c.tls.caData = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  auto noCert = RESTClient::New(c);
  ASSERT_FALSE(noCert);
  EXPECT_EQ(noCert.error().text(),
            "unable to load root certificates: unable to parse bytes as PEM block");
  // The unreadable certificate is still set. That the message changes shows that the conflict
  // between the two settings is found before the certificate is parsed.
  c.tls.insecure = true;
  auto both = RESTClient::New(c);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text(),
            "specifying a root certificates file with the insecure flag is not allowed");
  Config burst;
  burst.host = "localhost:1";
  // `burst` is left at its default and no limiter is given, which is the combination `New`
  // refuses.
  burst.qps = 3;
  auto b = RESTClient::New(burst);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(),
            "burst is required to be greater than 0 when RateLimiter is not set and QPS is set "
            "to greater than 0");
  Config bare;
  bare.host = "localhost:8443/prefix/";
  bare.apiPath = "/apis";
  bare.groupVersion = AppsV1;
  auto rest = RESTClient::New(bare);
  ASSERT_TRUE(rest);
  EXPECT_EQ((*rest)->base(), "https://localhost:8443/prefix/apis/apps/v1");
  // No agent was configured, so the default one is used. Only its fixed ending is compared,
  // because the program name and platform depend on the machine.
  EXPECT_TRUE((*rest)->userAgent().find(" lib-k8s") != std::string::npos) << (*rest)->userAgent();
}

}  // namespace
}  // namespace k8s
