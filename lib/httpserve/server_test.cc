/*
 * Runs a live server in-process and checks what comes back over HTTP/1.1 and HTTP/2, plus one
 * table-free check of the base64url decoder. The fixture tests serve the echo handler and drive it
 * with curl and h2load, so request data returns as text to search for. The later tests each listen
 * for themselves and use the wire clients, which can cut a body short, reset a stream or send
 * bytes ahead. Serve blocks, so it runs on a thread of its own, and Close has to come before that
 * thread's join. Where a test needs a handler to be at a known point, CancelWait holds it there.
 */
#include "lib/httpserve/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "lib/httpserve/internal.h"
#include "lib/httpserve/wire_test.h"
#include "tests/support/process.h"

namespace httpserve {
namespace {

// Answers with what it received, line by line, and a trailer.
void echo(Request& req, Response& res) {
  std::string body;
  char buf[4096];
  for (;;) {
    // A read gives an error for a body that breaks off or is malformed, 0 at its end, and
    // otherwise the count of bytes put in buf. The 400 can still be sent because nothing of the
    // answer starts until the body has been read whole.
    auto n = req.read(buf, sizeof buf);
    if (!n) {
      res.start(400, {});
      res.write("broken body: " + n.error().text());
      return;
    }
    if (*n == 0) break;
    body.append(buf, *n);
  }
  std::string out = fmt::format("{} {} {} HTTP/{}\n", req.method, req.target, req.authority,
                                req.version == 20 ? "2" : "1.1");
  // The prefix is compared in lower case, so a header sent as X-One is echoed only if the server
  // hands over lower-case names.
  for (const auto& h : req.headers)
    if (h.name.starts_with("x-")) out += h.name + ": " + h.value + "\n";
  out += "body: " + body + "\n";
  res.start(200, {{"Content-Type", "text/plain"}, {"X-Reply", "yes"}, {"Connection", "close"}});
  res.write(out);
  res.flush();
  res.finish({{"x-trailer", "done"}});
}

// Gives each test a fresh server with echo as its handler. The port is asked of the server, so
// url() works only after SetUp has listened.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = wire::Listen();
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
    serving = std::thread([this] { (void)server->Serve(echo); });
  }
  void TearDown() override {
    // Close is what makes Serve return; joining first would wait forever.
    server->Close();
    serving.join();
  }

  testsupport::ProcessResult curl(std::vector<std::string> args) {
    // --include puts the answer's headers in the output beside the body, and --raw leaves the
    // chunked coding undecoded, so the trailer can be searched for there too.
    std::vector<std::string> argv{"curl", "-sS", "--include", "--raw"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runProcess(argv);
  }
  std::string url(const std::string& path = "/a/b?c=d") {
    return fmt::format("http://127.0.0.1:{}{}", server->port(), path);
  }

  std::unique_ptr<Server> server;
  std::thread serving;
};

TEST_F(ServerTest, EveryWayInReachesTheHandler) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    const char* version;
  };
  // The last case starts as HTTP/1.1 and asks to switch with an Upgrade header, so the handler
  // must see HTTP/2 although the request arrived in the older form.
  const Case cases[] = {
      {"http/1.1", {"--http1.1"}, "HTTP/1.1"},
      {"prior knowledge", {"--http2-prior-knowledge"}, "HTTP/2"},
      {"upgrade", {"--http2"}, "HTTP/2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.flags;
    args.insert(args.end(), {"-H", "X-One: 1", "-d", "hello", url()});
    auto r = curl(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The echoed first line checks method, target with its query, authority and version together;
    // -d is what makes curl send a POST.
    EXPECT_NE(r.out.find(fmt::format("POST /a/b?c=d 127.0.0.1:{} {}\n", server->port(), c.version)),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("x-one: 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("body: hello\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("x-trailer: done"), std::string::npos) << r.out;
    if (std::string(c.version) == "HTTP/2") {
      // Connection-specific headers have no place in HTTP/2, and names are
      // in lower case.
      EXPECT_EQ(r.out.find("onnection: close"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("x-reply: yes"), std::string::npos) << r.out;
    }
  }
}

TEST_F(ServerTest, LargeBodiesPassTheFlowControlWindow) {
  testsupport::TempDir dir;
  std::string file = dir.path() + "/big";
  // 3 << 20 is 3,145,728 bytes, far over HTTP/2's default window of 65,535, so the body passes
  // only if window updates flow, for the upload and again for the echo. The temporary stream is
  // closed at the end of this statement, so the file is complete before curl opens it.
  std::ofstream(file) << std::string(3 << 20, 'a');
  for (const char* flag : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(flag);
    auto r = curl({flag, "--data-binary", "@" + file, url()});
    ASSERT_EQ(r.status, 0) << r.err;
    // With --raw a chunk boundary inside the body would break this match, so over HTTP/1.1 the
    // handler's single write must arrive as one chunk.
    EXPECT_NE(r.out.find("body: " + std::string(3 << 20, 'a') + "\n"), std::string::npos);
  }
}

TEST_F(ServerTest, ChunkedUploadsAndKeepAlive) {
  // --next resets curl's options, so the second request carries neither the header nor the data
  // and goes out as a GET.
  auto r = curl({"--http1.1", "-H", "Transfer-Encoding: chunked", "--data-binary", "abc", url(),
                 "--next", "--http1.1", url("/second")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("body: abc\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("GET /second"), std::string::npos) << r.out;
}

TEST_F(ServerTest, RequestsShareAConnection) {
  // One -d applies to all three URLs, so each is a POST.
  auto r = curl({"--http1.1", "-v", "-d", "one", url("/1"), url("/2"), url("/3")});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* path : {"/1", "/2", "/3"})
    EXPECT_NE(r.out.find(fmt::format("POST {} ", path)), std::string::npos) << r.out;
  // curl reports reuse among its -v messages, which go to the error output. A connection ended
  // after an answer could not be reused, so the Connection: close that echo sets must not end it.
  EXPECT_NE(r.err.find("Re-using existing connection"), std::string::npos) << r.err;

  // One stream after the other on one connection, and many at once.
  for (const char* streams : {"1", "16"}) {
    auto h2 = testsupport::runProcess({"h2load", "-n", "64", "-c", "1", "-m", streams, url()});
    ASSERT_EQ(h2.status, 0) << h2.err;
    // h2load counts an answer as succeeded by its status, so a 400 from echo would show up as
    // failed.
    EXPECT_NE(h2.out.find("64 succeeded, 0 failed, 0 errored"), std::string::npos) << h2.out;
  }
}

TEST_F(ServerTest, MalformedRequestsAreRefused) {
  // The two headers disagree on where the body ends: after 3 bytes, or at the zero-length chunk.
  // Such a request must get a 400 and not a guess.
  auto r = curl({"--http1.1", "-H", "Content-Length: 3", "-H", "Transfer-Encoding: chunked", "-d",
                 "abc", url()});
  EXPECT_NE(r.out.find("HTTP/1.1 400"), std::string::npos) << r.out;
}

// A handler's wait for its request's cancellation, and the test's wait
// for the handler to begin.
struct CancelWait {
  // Guards both flags. The handler and the test wait on the same cv for different flags, hence
  // notify_all: waking just one could pick the wrong waiter.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, cancelled = false;

  void untilCancelled(Request& req) {
    // Registered before mu is taken, since on a request already cancelled the function runs at
    // once and locks mu itself. It also means that once entered is set, a cancellation has a
    // function to call.
    req.onCancel([this] {
      std::lock_guard lock(mu);
      cancelled = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // The predicate covers a cancellation that came before this wait, whose notification is
    // already past.
    cv.wait(lock, [&] { return cancelled; });
  }
  bool awaitEntered() {
    std::unique_lock lock(mu);
    // Gives false after 30 seconds, so a handler that never starts fails the test and does not
    // hang it.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; });
  }
};

// Whatever a handler uses may go once Serve has returned: Close cancels the
// handlers, and Serve waits for them, over either protocol.
TEST(ServerClose, ServeReturnsOnceEveryHandlerHasReturned) {
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    auto listened = wire::Listen();
    ASSERT_TRUE(listened) << listened.error().text();
    std::unique_ptr<Server> server = std::move(*listened);
    CancelWait wait;
    std::atomic<bool> returned = false;
    std::thread serving([&] {
      (void)server->Serve([&](Request& req, Response&) {
        wait.untilCancelled(req);
        // Still busy a while after the cancellation.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Set last, after the sleep: a Serve that returned on the cancellation alone would be
        // joined about 100 ms before this, and the check after the join would see false.
        returned = true;
      });
    });
    wire::Client client(server->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(h2 ? wire::preface() + wire::headers(1, wire::requestBlock())
                               : std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    // Close must find the handler already running; closed earlier, the server might never call it
    // and there would be nothing to wait for.
    ASSERT_TRUE(wait.awaitEntered());
    server->Close();
    serving.join();
    EXPECT_TRUE(returned);
  }
}

// A relay reads the body on one thread while another closes it once the
// answer is done; both must be safe at once, whichever comes first, over
// either protocol and with the body whole or still arriving.
TEST(ServerClose, CloseWhileAnotherThreadReadsTheBody) {
  auto listened = wire::Listen();
  ASSERT_TRUE(listened) << listened.error().text();
  std::unique_ptr<Server> server = std::move(*listened);
  std::thread serving([&] {
    (void)server->Serve([](Request& req, Response& res) {
      std::thread reader([&req] {
        char buf[64];
        for (;;) {
          auto n = req.read(buf, sizeof buf);
          if (!n || *n == 0) return;
        }
      });
      // May land before, during or after the reader's read. When the client has sent 5 of 10 bytes
      // and keeps the connection open, only this close can end the read, and without that the join
      // below would hang.
      req.close();
      reader.join();
      res.start(200, {});
      res.finish();
    });
  });
  // Repeated so that the two threads meet in different orders.
  for (int i = 0; i < 20; i++) {
    SCOPED_TRACE(i);
    // HTTP/1.1 with the body whole, and cut short so that the read waits.
    for (size_t sent : {10, 5}) {
      wire::Client client(server->port());
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n" +
                              std::string(sent, 'b')));
      // 12 bytes are just "HTTP/1.1 200". The answer is due even when the other 5 bytes of the
      // body never come.
      EXPECT_TRUE(client.receive(12, std::chrono::seconds(30)).starts_with("HTTP/1.1 200"));
    }
    wire::H2Client h2(server->port());
    int32_t id = h2.request("POST", "/", std::string(10, 'b'));
    EXPECT_TRUE(h2.runUntil([&] { return h2.stream(id).closed; }, std::chrono::seconds(30)));
    EXPECT_EQ(h2.stream(id).status, "200");
  }
  server->Close();
  serving.join();
}

// A function given to onCancel once the peer has gone runs at once, and it
// may use the request: close it, or read the body and see the read fail.
TEST(ServerCancel, AFunctionGivenAfterThePeerLeftMayUseTheRequest) {
  enum class Use { Close, Read };
  for (Use use : {Use::Close, Use::Read}) {
    for (bool h2 : {false, true}) {
      SCOPED_TRACE(
          fmt::format("{} {}", use == Use::Close ? "close" : "read", h2 ? "HTTP/2" : "HTTP/1.1"));
      auto listened = wire::Listen();
      ASSERT_TRUE(listened) << listened.error().text();
      std::unique_ptr<Server> server = std::move(*listened);
      CancelWait wait;
      bool used = false, returned = false;
      std::thread serving([&] {
        (void)server->Serve([&](Request& req, Response&) {
          wait.untilCancelled(req);
          // The cancellation has already been seen, so this function has to run before onCancel
          // returns: used is checked as soon as returned is set.
          req.onCancel([&] {
            if (use == Use::Close) {
              req.close();
            } else {
              char buf[16];
              (void)req.read(buf, sizeof buf);
            }
            std::lock_guard lock(wait.mu);
            used = true;
          });
          // Taken only after onCancel, because the function above locks the same mutex on its way.
          std::lock_guard lock(wait.mu);
          returned = true;
          wait.cv.notify_all();
        });
      });
      wire::Client client(server->port());
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.send(
          h2 ? wire::preface() + wire::headers(1, wire::requestBlock({}, "POST"), false)
             : std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n")));
      ASSERT_TRUE(wait.awaitEntered());
      // HTTP/2 loses one stream by a reset. Over HTTP/1.1 the client shuts down its sending half,
      // which the server's socket reports as the peer's end.
      if (h2)
        ASSERT_TRUE(client.send(wire::rstStream(1)));
      else
        ::shutdown(client.fd(), SHUT_WR);
      {
        // Scoped so that the lock is let go before Close and join; after a timeout the handler may
        // still need it to finish.
        std::unique_lock lock(wait.mu);
        EXPECT_TRUE(wait.cv.wait_for(lock, std::chrono::seconds(30), [&] { return returned; }));
        EXPECT_TRUE(used);
      }
      server->Close();
      serving.join();
    }
  }
}

// The 100 Continue goes only while no answer has: after one, it would be
// read as the answer to the connection's next request.
TEST(ServerContinue, NoContinueAfterTheAnswer) {
  auto listened = wire::Listen();
  ASSERT_TRUE(listened) << listened.error().text();
  std::unique_ptr<Server> server = std::move(*listened);
  std::thread serving([&] {
    (void)server->Serve([](Request& req, Response& res) {
      // Answers first, then reads the body (the drain reads what is left).
      (void)res.start(200, {{"Content-Length", "2"}});
      (void)res.write("ok");
      (void)res.finish();
      // /read asks for the body after the answer is finished, while /drain leaves its 3 bytes to
      // the server.
      if (req.target == "/read") {
        char buf[16];
        while (true) {
          auto n = req.read(buf, sizeof buf);
          if (!n || *n == 0) break;
        }
      }
    });
  });
  for (const char* path : {"/read", "/drain"}) {
    SCOPED_TRACE(path);
    wire::Client client(server->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(fmt::format(
        "POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n", path)));
    std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    std::string got;
    // Asks just for what is missing of the 40 bytes expected, so that anything sent after the
    // answer stays unread for the last check.
    while (got.size() < first.size()) {
      std::string part = client.receive(first.size() - got.size(), std::chrono::seconds(30));
      if (part.empty()) break;
      got += part;
    }
    ASSERT_EQ(got, first);
    // The body, sent anyway, and a second request behind it.
    ASSERT_TRUE(client.send("abcGET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    // A late 100 Continue would come first and make these 15 bytes "HTTP/1.1 100 Co". The 3 bytes
    // "abc" must also have been taken as the body, or the next request line would begin with them.
    EXPECT_EQ(client.receive(15, std::chrono::seconds(30)), "HTTP/1.1 200 OK");
  }
  server->Close();
  serving.join();
}

TEST(Base64URL, Decodes) {
  // The final group "AP__" holds the digits 0, 15, 63 and 63, which give 00 ff ff; the underscore
  // is 63 in the URL alphabet only. The expected string needs its length of 12, as it would
  // otherwise end at its first zero byte.
  EXPECT_EQ(internal::decodeBase64URL("AAMAAABkAAQAAP__"),
            std::string("\x00\x03\x00\x00\x00\x64\x00\x04\x00\x00\xff\xff", 12));
  // Padding is accepted too, though the case above has none.
  EXPECT_EQ(internal::decodeBase64URL("aGk="), "hi");
  EXPECT_FALSE(internal::decodeBase64URL("a*b"));
}

}  // namespace
}  // namespace httpserve
