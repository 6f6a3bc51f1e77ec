// The gRPC-Web transport against a raw HTTP/1.1 peer that answers crafted
// replies: the status and content checks, the frame limits, trailers and
// trailers-only replies, and malformed bodies, which must end in a clear
// status and never a crash.
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "cli/internal/client/grpchelper/connection.h"
#include "cli/internal/client/grpchelper/frame.h"
#include "cli/internal/client/grpchelper/grpcweb_frame.h"
#include "tests/e2e/platform_env.h"
#include "tovra/projects/v1alpha/projects.tovra.pb.h"
#include "tovra/users/v1alpha/users.tovra.pb.h"

namespace tests::e2e {
namespace {

namespace gh = tovra::client::grpchelper;
namespace projects = tovra::projects::v1alpha;
using namespace std::chrono_literals;
using namespace std::string_literals;

// The prefix of a message of `n` bytes, without the message.
std::string prefixOf(uint32_t n) {
  std::string out;
  // Flag 0 marks the message as uncompressed. The length is only announced, so a caller can follow
  // it with fewer bytes than promised: prefixOf(10) + "abc" announces ten and delivers three.
  gh::appendFramePrefix(out, 0, n);
  return out;
}

// Returns the bare protobuf bytes without a frame prefix, so that a test can gzip them, frame them
// or join several frames as the case needs.
std::string project(const std::string& name) {
  projects::Project p;
  p.set_name(name);
  return p.SerializeAsString();
}

// In gRPC-Web the trailers travel inside the body as a last frame, told from a message by its
// flag. A reply that should succeed is its framed message followed by this.
const std::string kOk = gh::framed("grpc-status: 0\r\n", gh::grpcweb::kTrailerFlag);
const std::string kMethod = "/tovra.projects.v1alpha.Projects/GetProject";

// What the peer answers to the next request.
struct Reply {
  int status = 200;
  // Kept apart from the headers because the handler hands it to httplib together with the body. A
  // bare Reply is thus a well-formed 200 with nothing in it.
  std::string contentType = "application/grpc-web+proto";
  httplib::Headers headers;
  std::string body;
  bool stallAfterBody = false;  // keep the exchange open until the test releases it
};

// Headers come before the content type, so a case that changes only the content type passes {} for
// the headers.
Reply body(std::string body, httplib::Headers headers = {},
           std::string contentType = "application/grpc-web+proto") {
  Reply r;
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.contentType = std::move(contentType);
  return r;
}

// The body stays empty and the content type stays valid, so the HTTP code is the only thing the
// client can object to.
Reply status(int code, httplib::Headers headers = {}) {
  Reply r;
  r.status = code;
  r.headers = std::move(headers);
  return r;
}

// A trailers-only reply: grpc-status stands in the HTTP headers and the body has no frame at all,
// not even a trailer.
Reply headersOnly(httplib::Headers headers) { return body("", std::move(headers)); }

// One HTTP server on a thread of its own serves the whole suite, so its state is static and shared
// with the handler's threads. A test calls answer() first, makes its call through dial() or
// getProject(), then looks at received(). next_ and received_ are touched under mu_. SetUp()
// clears the recorded requests but leaves next_ alone, so a reply set earlier is given again until
// answer() replaces it.
class GRPCWebPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new httplib::Server();
    server_->set_tcp_nodelay(true);
    // The pattern takes any path, so a request to a wrong one is still recorded, and the test sees
    // the path instead of a 404.
    server_->Post(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        // The reply is copied out and the lock dropped before anything is sent. A stalled exchange
        // would otherwise block answer() and received() for as long as it lasts.
        std::lock_guard lock(mu_);
        received_.push_back(req);
        reply = next_;
      }
      res.status = reply.status;
      for (const auto& [k, v] : reply.headers) res.set_header(k, v);
      if (!reply.stallAfterBody) {
        res.set_content(reply.body, reply.contentType.c_str());
        return;
      }
      // httplib calls the provider after this handler has returned, so the lambda holds its own
      // copy of the reply; the local one is gone by then.
      res.set_chunked_content_provider(reply.contentType,
                                       [reply](size_t offset, httplib::DataSink& sink) {
                                         // The offset counts the body bytes sent so far. The first
                                         // call sends the body, and a later one, with the offset
                                         // past 0, waits. That needs a body of at least one byte;
                                         // framed("") has the five of its prefix.
                                         if (offset == 0) {
                                           sink.write(reply.body.data(), reply.body.size());
                                           return true;
                                         }
                                         while (!stopping_ && !released_)
                                           std::this_thread::sleep_for(10ms);
                                         // Ends the chunked body properly, so that httplib does
                                         // not call the provider again.
                                         sink.done();
                                         return true;
                                       });
    });
    // Bound before the thread starts, so port_ is known to the first dial(). The system picks a
    // free port, which lets several test programs run side by side.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = new std::thread([] { server_->listen_after_bind(); });
  }

  static void TearDownTestSuite() {
    // The order matters: the flag frees a provider that is still waiting, stop() makes
    // listen_after_bind() return, and only after the join is the server unused and can be deleted.
    stopping_ = true;
    server_->stop();
    thread_->join();
    delete thread_;
    delete server_;
  }

  // Runs before each test, and table tests also call it by hand between cases, so that a count of
  // one request holds for each case alone.
  void SetUp() override {
    std::lock_guard lock(mu_);
    received_.clear();
    released_ = false;
  }
  void TearDown() override { released_ = true; }

  // Must come before the call it is meant for, since the handler takes next_ when the request
  // arrives.
  static void answer(Reply reply) {
    std::lock_guard lock(mu_);
    next_ = std::move(reply);
  }

  // Returns a copy, because a server thread may append to the vector while the test reads it.
  static std::vector<httplib::Request> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

  // With debug on, the connection writes its trace to err_, where the test reads it back.
  std::shared_ptr<gh::Connection> dial(bool debug = false) {
    auto conn =
        gh::Dial("127.0.0.1:" + std::to_string(port_), true, true, "tovra/test", debug, err_);
    // An ASSERT cannot stand here: gtest's fatal checks return without a value, and this function
    // has one to return.
    EXPECT_TRUE(conn.has_value());
    return *conn;
  }

  // Dials afresh for each call, so no connection state passes from one table case to the next. The
  // ten seconds keep a client that waits for more bytes from hanging the test.
  base::Result<projects::Project> getProject(const std::string& name = "projects/p") {
    projects::GetProjectRequest req;
    req.set_name(name);
    return projects::ProjectsClient(dial()).GetProject(gh::CallContext::withTimeout(10s), req);
  }

  // Not static: gtest builds a new fixture object for each test, so each trace starts empty.
  std::ostringstream err_;
  static inline httplib::Server* server_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline int port_ = 0;
  // Atomic because the waiting provider polls both flags from a server thread without taking mu_.
  static inline std::atomic<bool> stopping_ = false;
  static inline std::atomic<bool> released_ = false;  // a stalled exchange ends
  static inline std::mutex mu_;
  static inline Reply next_;
  static inline std::vector<httplib::Request> received_;
};

TEST_F(GRPCWebPeer, RequestFramesAndHeaders) {
  // A request of 40 bytes travels as it is, one of 41 gzipped.
  struct Case {
    // A protobuf string field adds a tag byte and, below 128 characters, one length byte: 38 + 2 =
    // 40 bytes go plain, 39 + 2 = 41 get compressed.
    size_t nameLength;
    uint8_t flag;
  } cases[] = {{38, 0}, {39, 1}};
  for (const Case& c : cases) {
    SetUp();
    std::string name(c.nameLength, 'n');
    projects::GetProjectRequest req;
    req.set_name(name);
    size_t size = req.ByteSizeLong();
    SCOPED_TRACE(size);
    answer(body(gh::framed(project("projects/p")) + kOk));
    gh::CallContext ctx = gh::CallContext::withTimeout(10s);
    ctx.appendMetadata("cli-command-args", "tovra projects get");
    ctx.appendMetadata("authorization", "bearer t");
    auto reply = projects::ProjectsClient(dial()).GetProject(ctx, req);
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ(reply->name(), "projects/p");

    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    const httplib::Request& r = got[0];
    EXPECT_EQ(r.path, kMethod);
    ASSERT_GE(r.body.size(), 5u);
    EXPECT_EQ(static_cast<uint8_t>(r.body[0]), c.flag);
    std::string payload = r.body.substr(5);
    // The prefix counts the bytes on the wire, so for the gzipped request it is checked against
    // the compressed payload, before the gunzip below.
    EXPECT_EQ(gh::frameLength(reinterpret_cast<const unsigned char*>(r.body.data())),
              payload.size());
    // The second argument caps the decompressed size; 1 MiB is far more than the 41 bytes
    // expected.
    if (c.flag == 1) payload = gh::gunzip(payload, 1 << 20).value();
    EXPECT_EQ(payload, req.SerializeAsString());

    EXPECT_EQ(r.get_header_value("Content-Type"), "application/grpc-web+proto");
    EXPECT_EQ(r.get_header_value("User-Agent"), "tovra/test");
    EXPECT_EQ(r.get_header_value("Grpc-Encoding"), "gzip");
    EXPECT_EQ(r.get_header_value("Grpc-Accept-Encoding"), "gzip");
    // The context has a ten-second deadline, but it is not announced to the peer.
    EXPECT_FALSE(r.has_header("Grpc-Timeout"));
    // httplib looks headers up without regard to case, so has_header() could not tell the
    // spellings apart. The exact names are collected to show that the lower-case metadata keys go
    // out capitalized.
    std::vector<std::string> names;
    for (const auto& [k, v] : r.headers) names.push_back(k);
    EXPECT_NE(std::find(names.begin(), names.end(), "Cli-Command-Args"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Authorization"), names.end());
  }
}

// The cut-off bodies pin where reading stops. One zero byte is a flag without a length, three are
// a flag and two of the four length bytes, and prefixOf(10) is a whole prefix without its message.
// Ending between two parts gives "eof encountered", ending inside one gives "unexpected EOF". The
// s suffix on those literals keeps the zero bytes, at which a plain C string would end. The limit
// is 4 MiB, 4194304 bytes; an announced length above it is refused although the bytes behind it
// never come.
TEST_F(GRPCWebPeer, UnaryReplies) {
  // Used twice: with Grpc-Encoding the client unpacks it, and without that header the same
  // compressed frame is an error.
  std::string gz = gh::gzip(project("projects/zipped")).value();
  struct Case {
    std::string name;
    Reply reply;
    std::string want;  // error text; empty for success
  } cases[] = {
      {"plain reply", body(gh::framed(project("projects/p")) + kOk), ""},
      {"gzipped reply",
       body(gh::framed(gz, gh::kCompressedFlag) + kOk, {{"Grpc-Encoding", "gzip"}}), ""},
      {"identity encoding", body(gh::framed(project("p")) + kOk, {{"Grpc-Encoding", "identity"}}),
       ""},
      {"codec-less content type", body(gh::framed(project("p")) + kOk, {}, "application/grpc-web"),
       ""},
      {"trailer key case and blanks",
       body(gh::framed(project("p")) +
            gh::framed("Grpc-Status:  0 \r\n", gh::grpcweb::kTrailerFlag)),
       ""},
      {"401", status(401),
       "rpc error: code = Unauthenticated desc = http status code 401 encountered"},
      {"503", status(503), "rpc error: code = Unavailable desc = http status code 503 encountered"},
      {"400", status(400), "rpc error: code = Internal desc = http status code 400 encountered"},
      {"403", status(403),
       "rpc error: code = PermissionDenied desc = http status code 403 encountered"},
      {"404", status(404),
       "rpc error: code = Unimplemented desc = http status code 404 encountered"},
      {"429", status(429), "rpc error: code = Unavailable desc = http status code 429 encountered"},
      {"502", status(502), "rpc error: code = Unavailable desc = http status code 502 encountered"},
      {"504", status(504), "rpc error: code = Unavailable desc = http status code 504 encountered"},
      {"500", status(500), "rpc error: code = Unknown desc = http status code 500 encountered"},
      {"redirect not followed", status(302, {{"Location", "/elsewhere"}}),
       "rpc error: code = Unknown desc = http status code 302 encountered"},
      {"html", body("<html></html>", {}, "text/html"),
       "rpc error: code = Unimplemented desc = non grpc-web response: [text/html]"},
      {"json codec", body(kOk, {}, "application/grpc-web+json"),
       "rpc error: code = Unimplemented desc = unsupported gRPC codec: [json]"},
      {"unknown compressor", body(kOk, {{"Grpc-Encoding", "br"}}),
       "rpc error: code = Unimplemented desc = unsupported gRPC compressor: [br]"},
      {"trailers-only failure",
       headersOnly({{"Grpc-Status", "5"}, {"Grpc-Message", "project gone"}}),
       "rpc error: code = NotFound desc = project gone"},
      {"trailers-only success has no reply", headersOnly({{"Grpc-Status", "0"}}), "EOF"},
      {"trailers-only unparsable status", headersOnly({{"Grpc-Status", "abc"}}),
       "rpc error: code = Unknown desc = error parsing grpc-status code: parsing \"abc\": invalid "
       "syntax"},
      {"trailer with a failure",
       body(gh::framed("grpc-status: 7\r\ngrpc-message: not yours\r\n", gh::grpcweb::kTrailerFlag)),
       "rpc error: code = PermissionDenied desc = not yours"},
      {"missing trailer", body(gh::framed(project("p"))),
       "rpc error: code = Unknown desc = response termination before grpc trailer received"},
      {"trailer without status",
       body(gh::framed(project("p")) +
            gh::framed("grpc-message: hm\r\n", gh::grpcweb::kTrailerFlag)),
       "rpc error: code = Unknown desc = missing grpc-status in trailer"},
      {"second message", body(gh::framed(project("a")) + gh::framed(project("b")) + kOk),
       "expected trailer, but got a message"},
      {"frame over the limit", body(prefixOf(4194305)),
       "rpc error: code = ResourceExhausted desc = frame length 4194305 is greater than max frame "
       "length 4194304"},
      {"frame length of 4 GiB", body(prefixOf(0xffffffff) + "xyz"),
       "rpc error: code = ResourceExhausted desc = frame length 4294967295 is greater than max "
       "frame length 4194304"},
      {"body ends in the flag", body("\x00"s),
       "rpc error: code = Unknown desc = eof encountered while reading frame length"},
      {"body ends in the length", body("\x00\x00\x00"s),
       "rpc error: code = Internal desc = unexpected EOF"},
      {"body ends before the message", body(prefixOf(10)),
       "rpc error: code = Unknown desc = eof encountered while reading frame message"},
      {"truncated message", body(prefixOf(10) + "abc"),
       "rpc error: code = Internal desc = unexpected EOF"},
      {"compressed without a compressor", body(gh::framed(gz, gh::kCompressedFlag) + kOk),
       "rpc error: code = Unknown desc = compressed frame received without a negotiated "
       "compressor"},
      {"garbage gzip",
       body(gh::framed("this is not gzip", gh::kCompressedFlag) + kOk, {{"Grpc-Encoding", "gzip"}}),
       "rpc error: code = Unknown desc = error decompressing frame: invalid gzip data (incorrect "
       "header check)"},
      {"decompressed over the limit",
       body(gh::framed(gh::gzip(std::string(4194305, '\0')).value(), gh::kCompressedFlag) + kOk,
            {{"Grpc-Encoding", "gzip"}}),
       "rpc error: code = ResourceExhausted desc = decompressed frame length 4194305 is greater "
       "than max frame length 4194304"},
      {"not protobuf", body(gh::framed("\xff\xff\xff\xff") + kOk),
       "rpc error: code = Unknown desc = unable to decode the reply message: invalid wire-format "
       "data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    auto reply = getProject();
    if (c.want.empty()) {
      EXPECT_TRUE(reply.has_value()) << reply.error().text();
    } else {
      // Fatal, because there is no error to read from a reply that succeeded.
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().text(), c.want);
    }
    // Exactly one request per case: the 503 is not retried and the 302 is not followed.
    EXPECT_EQ(received().size(), 1u);
    SetUp();
  }
}

TEST_F(GRPCWebPeer, FrameOfExactlyTheLimitIsRead) {
  projects::Project big;
  // The length is a varint with seven bits a byte: 4194299 lies between 2^21 and 2^28, so it takes
  // four bytes, and with the tag that makes five.
  big.set_description(std::string(4194304 - 5, 'd'));  // tag, 4-byte length, text
  // Guards the arithmetic above: a message one byte short would pass without touching the limit.
  ASSERT_EQ(big.ByteSizeLong(), 4194304u);
  answer(body(gh::framed(big.SerializeAsString()) + kOk));
  auto reply = getProject();
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(reply->description().size(), 4194304u - 5);
}

TEST_F(GRPCWebPeer, StreamStates) {
  auto conn = dial();
  gh::StreamDesc desc{"WatchProject", true, false};
  std::string method = "/tovra.projects.v1alpha.Projects/WatchProject";
  projects::WatchProjectEvent ev;

  // Trailers-only success: the stream ends at once, and stays ended.
  answer(headersOnly({{"Grpc-Status", "0"}}));
  // Opening the stream sends nothing yet. The request goes out at the first read after CloseSend,
  // so the messages can be gathered into one body.
  auto stream = conn->NewStream(gh::CallContext::withTimeout(10s), desc, method);
  ASSERT_TRUE(stream.has_value());
  auto& s = **stream;
  // Reading too early is refused without spoiling the stream; the send, close and reads below
  // still work on it.
  EXPECT_EQ(s.RecvMsg(ev).error().text(),
            "grpc-web does not support client streaming, must invoke CloseSend before reading");
  ASSERT_TRUE(s.SendMsg(projects::WatchProjectRequest()).has_value());
  ASSERT_TRUE(s.CloseSend().has_value());
  // A value of false is the clean end of the stream, as opposed to an error. The second read shows
  // that the end is remembered.
  EXPECT_FALSE(s.RecvMsg(ev).value());
  EXPECT_FALSE(s.RecvMsg(ev).value());
  EXPECT_EQ(s.SendMsg(projects::WatchProjectRequest()).error().text(),
            "sending stream already closed");
  EXPECT_EQ(s.CloseSend().error().text(), "sending stream already closed");
  auto trailer = s.Trailer();
  // The status came as an HTTP header, yet it is found among the trailers, under its lower-case
  // name.
  EXPECT_NE(std::find(trailer.begin(), trailer.end(),
                      std::pair<std::string, std::string>{"grpc-status", "0"}),
            trailer.end());

  // Several requests before CloseSend all travel in the one body.
  answer(body(kOk));
  auto two = conn->NewStream(gh::CallContext::withTimeout(10s), desc, method);
  ASSERT_TRUE((*two)->SendMsg(projects::WatchProjectRequest()).has_value());
  ASSERT_TRUE((*two)->SendMsg(projects::WatchProjectRequest()).has_value());
  ASSERT_TRUE((*two)->Header().has_value());  // sends the request
  // The first stream's request is recorded too, so back() picks this one. Both messages are empty,
  // which leaves two five-byte prefixes.
  EXPECT_EQ(received().back().body, gh::framed("") + gh::framed(""));
}

// The peer sends a message and then nothing, until the test is over: only the deadline can end
// the stream, however late it fires and however slowly the message came (on a loaded machine it
// may come after the deadline, which then ends the stream before it).
TEST_F(GRPCWebPeer, DeadlineEndsAStalledStream) {
  // An empty message is a valid event: its frame is a bare prefix with length 0, so the client can
  // deliver it before the stall begins.
  Reply stalled = body(gh::framed(""));
  stalled.stallAfterBody = true;
  answer(stalled);
  auto stream =
      tovra::users::v1alpha::UsersClient(dial()).WatchUser(gh::CallContext::withTimeout(300ms), {});
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  int messages = 0;
  for (;;) {
    // Recv has three outcomes: an error, which must be the deadline and ends the loop; a value
    // holding a message, which is counted; and an empty value for a clean end, which fails the
    // test.
    auto got = stream->Recv();
    if (!got) {
      EXPECT_EQ(got.error().text(),
                "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
      break;
    }
    ASSERT_TRUE(got->has_value()) << "the stream ended while the peer stalled";
    messages++;
  }
  // Zero is right too, when the deadline fires before the message was read.
  EXPECT_LE(messages, 1);
}

TEST_F(GRPCWebPeer, DebugLines) {
  answer(body(gh::framed(project("p")) + kOk));
  gh::CallContext ctx = gh::CallContext::withTimeout(10s);
  // A recognizable token, so that the last check can search the whole trace for it and not just
  // the Authorization line.
  ctx.appendMetadata("authorization", "bearer secret-token");
  auto reply = projects::ProjectsClient(dial(true)).GetProject(ctx, {});
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  std::string out = err_.str();
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + kMethod;
  // Each line is searched for on its own, so other headers and their order do not matter, and the
  // closing newline makes sure the value ends there. The s suffix gives the list one element type,
  // std::string, which the loop needs.
  for (const std::string& line : {
           "DEBUG: Making grpc-web request: " + kMethod + " " + url + "\n",
           "DEBUG:   Content-Type: application... (truncated)\n"s,
           "DEBUG:   User-Agent: tovra/test\n"s,
           "DEBUG:   Grpc-Encoding: gzip\n"s,
           "DEBUG:   Grpc-Accept-Encoding: gzip\n"s,
           "DEBUG:   Authorization: ***\n"s,
           "DEBUG: Received grpc-web response: HTTP/1.1 200 OK\n"s,
           "DEBUG:   Content-Type: application/grpc-web+proto\n"s,
           "DEBUG: Received grpc-web trailer frame\nDEBUG:   grpc-status: 0\n"s,
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
  }
  EXPECT_EQ(out.find("secret-token"), std::string::npos);
}

// The peer's headers are text from outside, escaped in the trace as in any other line.
TEST_F(GRPCWebPeer, DebugLinesOfTheReplyAreEscaped) {
  // The value carries two terminal sequences, one that sets the window title and ends with a bell,
  // and one that clears the screen.
  answer(body(gh::framed(project("p")) + kOk, {{"X-Note", "boom \x1b]0;PWNED\x07\x1b[2J"}}));
  auto reply =
      projects::ProjectsClient(dial(true)).GetProject(gh::CallContext::withTimeout(10s), {});
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  std::string out = err_.str();
  // The doubled backslashes stand for visible text: the escape byte must appear as the four
  // characters \x1b and the bell as \a.
  EXPECT_NE(out.find("DEBUG:   X-Note: boom \\x1b]0;PWNED\\a\\x1b[2J\n"), std::string::npos) << out;
  // Covers the whole trace: not one raw escape byte may reach the terminal, on whichever line.
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

TEST_F(GRPCWebPeer, OnlyTheFirstCredentialsAreSent) {
  // Supplies a single header named after its key, so the request itself shows which of the two
  // objects was asked.
  struct Fixed : gh::PerRPCCredentials {
    explicit Fixed(std::string key) : key(std::move(key)) {}
    base::Result<std::map<std::string, std::string>> GetRequestMetadata(
        const gh::CallContext&, const std::vector<std::string>&) override {
      return std::map<std::string, std::string>{{key, "v"}};
    }
    // The peer speaks plain HTTP, so these credentials must not demand a secure transport.
    bool RequireTransportSecurity() const override { return false; }
    std::string key;
  };
  answer(body(gh::framed(project("p")) + kOk));
  auto conn = gh::Dial("127.0.0.1:" + std::to_string(port_), true, true, "tovra/test", false, err_,
                       {std::make_shared<Fixed>("first"), std::make_shared<Fixed>("second")});
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(projects::ProjectsClient(*conn).GetProject(gh::CallContext::withTimeout(10s), {}));
  ASSERT_EQ(received().size(), 1u);
  // Order in the list decides: the first entry's header arrives and the second's is absent, rather
  // than both being merged.
  EXPECT_EQ(received()[0].get_header_value("First"), "v");
  EXPECT_FALSE(received()[0].has_header("Second"));
}

// Over TLS the exchange trusts the CA that GRPC_DEFAULT_SSL_ROOTS_FILE_PATH names.
TEST(GRPCWebTLS, TrustsTheConfiguredRoots) {
  const std::string& dir = platform().dir();
  httplib::SSLServer server((dir + "/server.pem").c_str(), (dir + "/server.key").c_str());
  server.set_keep_alive_max_count(1);  // so that stop() need not wait out a kept connection
  server.Post(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(gh::framed(project("projects/tls")) + kOk, "application/grpc-web+proto");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  std::ostringstream err;
  // Dialled by name and not by address, since a TLS client compares the host it dialled with the
  // server's certificate. The first flag is false here and true for the plain HTTP peer.
  auto conn = gh::Dial("localhost:" + std::to_string(port), false, true, "tovra/test", false, err);
  ASSERT_TRUE(conn.has_value());
  auto reply = projects::ProjectsClient(*conn).GetProject(gh::CallContext::withTimeout(10s), {});
  // The server is stopped and its thread joined before the reply is checked: a failing ASSERT
  // returns at once, and destroying a std::thread that is still joinable ends the program.
  server.stop();
  thread.join();
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(reply->name(), "projects/tls");
}

TEST_F(GRPCWebPeer, UnreachableHostFailsTheCall) {
  std::ostringstream err;
  // Dial succeeds although nothing is expected to listen on port 1: it does not connect yet, so
  // the failure belongs to the call.
  auto conn = gh::Dial("127.0.0.1:1", true, true, "tovra/test", false, err);
  ASSERT_TRUE(conn.has_value());
  auto reply = projects::ProjectsClient(*conn).GetProject(gh::CallContext::withTimeout(10s), {});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(gh::grpcCode(reply.error()), gh::Code::Unknown);
  // Only the start is compared, since the rest describes the connection failure and its wording is
  // not this test's concern.
  EXPECT_TRUE(reply.error().text().starts_with(
      "rpc error: code = Unknown desc = Post \"http://127.0.0.1:1" + kMethod + "\": "))
      << reply.error().text();
}

}  // namespace
}  // namespace tests::e2e
