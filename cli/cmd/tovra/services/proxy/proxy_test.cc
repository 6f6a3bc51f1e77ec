// `services proxy` through the built program: curl and a grpc++ client talk
// to the proxy, which relays to the test platform's back-office proxy.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cmd/tovra/services/proxy/proxy.h"
#include "cli/internal/client/grpchelper/frame.h"
#include "echo.pb.h"
#include "tests/commands/service_test_fixture.h"
#include "tests/proxy/grpc_curl.h"
#include "tests/support/loopback.h"

namespace tovra::cmd {
namespace {

namespace gh = client::grpchelper;

using nlohmann::json;
using namespace servicetest;
using proxy::testing::grpcCurlArgs;
using sample::echo::EchoReply;
using sample::echo::EchoRequest;

using testsupport::freeLoopbackPort;
using Background = testsupport::BackgroundProcess;

// One call through grpc's generic stub, one step at a time.
class Call {
 public:
  // `corked`: the call's headers wait for its first message, and go with it.
  Call(grpc::GenericStub& stub, const std::string& method, bool gzip = false, bool corked = false) {
    // Every call made through this class carries these two metadata entries. The echo service
    // returns request metadata in its replies, and the tests look both of them up there.
    cc_.AddMetadata("x-client", "c1");
    // A key ending in -bin holds raw bytes, which gRPC sends as base64. The two bytes 01 02 become
    // "AQI" without padding, the value the unary test expects. The explicit length keeps the
    // string at two bytes whatever they are.
    cc_.AddMetadata("x-data-bin", std::string("\x01\x02", 2));
    if (gzip) cc_.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    // Has to be set before StartCall, which reads it to decide whether the headers go out at once.
    cc_.set_initial_metadata_corked(corked);
    rw_ = stub.PrepareCall(&cc_, method, &cq_);
    // The tag is `this` for each operation of the class and is not compared afterwards. That works
    // because a method starts one operation and waits for it before it returns, so one event at
    // most is pending.
    rw_->StartCall(this);
    // A corked start is done with the first write, which is the one to wait for.
    if (!corked) step();
  }
  // A completion queue must be shut down and drained before it is destroyed. Next returns false
  // once nothing is left, which ends the loop, so a test may drop a call without finishing it.
  ~Call() {
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }
  // Serializes the message, sends it and waits for the write to complete. False means that the
  // call can take no more messages, for instance because it has already ended. An empty
  // EchoRequest gives zero bytes and is still sent as a message of length 0.
  bool write(const EchoRequest& m, grpc::WriteOptions options = {}) {
    std::string bytes = m.SerializeAsString();
    grpc::Slice slice(bytes);
    grpc::ByteBuffer bb(&slice, 1);
    rw_->Write(bb, options, this);
    return step();
  }
  // Half-closes the call: the service learns that no more messages come, while replies can still
  // be read. The result is dropped, since a call that has already ended shows that in read() and
  // finish().
  void done() {
    rw_->WritesDone(this);
    step();
  }
  // Waits for the next reply. It returns false at the end of the stream and also when the bytes do
  // not parse as an EchoReply, so a loop on read() ends in both cases; finish() then tells how the
  // call ended.
  bool read(EchoReply& m) {
    grpc::ByteBuffer bb;
    rw_->Read(&bb, this);
    if (!step()) return false;
    // A received message may be spread over several slices, so they are joined before parsing.
    std::vector<grpc::Slice> slices;
    (void)bb.Dump(&slices);
    std::string bytes;
    for (auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return m.ParseFromString(bytes);
  }
  // Waits for the call's final status. Call it once, after the replies have been read, and before
  // trailer(), because trailing metadata arrives with the status.
  grpc::Status finish() {
    grpc::Status st;
    rw_->Finish(&st, this);
    step();
    return st;
  }
  // Valid after finish(). A key that is not there gives "", the same as a key with an empty value.
  std::string trailer(const std::string& key) {
    auto md = cc_.GetServerTrailingMetadata();
    auto it = md.find(key);
    return it == md.end() ? "" : std::string(it->second.data(), it->second.size());
  }
  // Valid once a read() or finish() has completed, since the server's initial metadata is received
  // along with those operations. A missing key gives "".
  std::string header(const std::string& key) {
    auto md = cc_.GetServerInitialMetadata();
    auto it = md.find(key);
    return it == md.end() ? "" : std::string(it->second.data(), it->second.size());
  }

 private:
  // Blocks until the pending operation completes and returns its `ok`. There is no deadline: if
  // the proxy holds back a reply that a test waits for, the test hangs here instead of failing.
  // `ok` starts false, so a queue that yields no event counts as failure.
  bool step() {
    void* tag;
    bool ok = false;
    cq_.Next(&tag, &ok);
    return ok;
  }
  // Members are destroyed in reverse order, so the stream goes first, then the queue, then the
  // context. The stream uses the other two and must not outlive them.
  grpc::ClientContext cc_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> rw_;
};

// Builds a request for the echo service. `repeat` is the number of replies wanted from
// ServerStream, and a nonzero `failCode` makes the call end with that gRPC status and
// `failMessage`; 9, for example, is FAILED_PRECONDITION.
EchoRequest echoRequest(const std::string& text, int repeat = 0, int failCode = 0,
                        const std::string& failMessage = "") {
  EchoRequest r;
  r.set_text(text);
  r.set_repeat(repeat);
  r.set_fail_code(failCode);
  r.set_fail_message(failMessage);
  return r;
}

// Compresses into the zlib format, which is what gRPC means by the encoding "deflate".
// compressBound gives the largest size the output can have, so the buffer suffices; compress then
// stores the real size in `size`, and the string is cut to it.
std::string zlibCompressed(const std::string& in) {
  uLongf size = compressBound(in.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
           in.size());
  out.resize(size);
  return out;
}

// A loopback port that listens but never accepts: a connection made to it
// stays in its backlog, where the test finds it.
class Trap {
 public:
  Trap() {
    // Non-blocking, so that accept() in reached() returns at once when no connection is waiting.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address has port 0, so the kernel picks a free one; getsockname below reads back which.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // From here on the kernel completes connections by itself, without an accept(). A client that
    // is led to this port connects successfully and leaves a trace in the backlog.
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Trap() { close(fd_); }
  int port() const { return port_; }
  // Takes one waiting connection off the backlog and closes it. A true answer therefore uses up
  // its evidence: a second call reports only a further connection.
  bool reached() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Sends `bytes` and reads until the proxy closes, ten seconds at most.
std::string sendRaw(int port, const std::string& bytes) {
  // Writes straight to a socket so that the request line goes out byte for byte, with no HTTP
  // client to check or rewrite it. If the connection cannot be made the result is "", which then
  // fails the caller's check on the status line.
  int fd = testsupport::DialLoopback(port);
  if (fd < 0) return "";
  (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[8192];
  pollfd p{fd, POLLIN, 0};
  // The timeout covers one wait for data and starts again after each chunk. Requests sent this way
  // carry "Connection: close", because on a connection kept alive the loop would sit out the full
  // ten seconds after the reply.
  while (poll(&p, 1, 10000) > 0) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// The value the service must see in tovra-proxy-host for "cart". The test domain is a macro
// holding a string literal, joined to the first part at compile time.
const std::string kProxyHost = "cart.p1.svc." TOVRA_TEST_SERVICE_DOMAIN;

// A suite's proxy of "cart": the program's, on a free port, against a
// platform seeded for the suite, and a channel to it; `Suite` gives each
// suite its own.
template <class Suite>
class ProxySuite : public ::testing::Test {
 protected:
  // Starts the platform, then the proxy, then the channel, and hands all three to the suite's
  // static members. A failed ASSERT returns from this function alone and leaves the later members
  // null.
  static void startProxy(const json& f, const tests::platform::CLIOptions& options) {
    auto started = tests::platform::CLIEnv::start(f.dump(), options);
    ASSERT_TRUE(started) << started.error().what();
    env_ = started->release();
    // The port is chosen here and passed with -p, so the test knows where to connect without
    // parsing the program's output.
    port_ = freeLoopbackPort();
    proxy_ = new Background(env_->argv({"services", "proxy", "cart", "-p", std::to_string(port_)}),
                            env_->env, env_->home() + "/proxy.err");
    // Nothing may connect before the program has said that it listens; without this wait the first
    // test would race its start.
    ASSERT_TRUE(proxy_->waitFor(fmt::format("Listening on 127.0.0.1:{}", port_))) << proxy_->err();
    channel_ =
        grpc::CreateChannel(fmt::format("127.0.0.1:{}", port_), grpc::InsecureChannelCredentials());
  }
  static void TearDownTestSuite() {
    // The proxy goes before the platform that it relays to. Deleting a null pointer does nothing,
    // so this also works when startProxy stopped halfway.
    delete proxy_;
    delete env_;
    channel_.reset();
  }

  // Static, so the tests of a suite share one platform, one proxy and one channel. Whatever these
  // accumulate, such as recorded requests and the proxy's error output, carries over from one test
  // to the next.
  static inline tests::platform::CLIEnv* env_ = nullptr;
  static inline Background* proxy_ = nullptr;
  static inline int port_ = 0;
  static inline std::shared_ptr<grpc::Channel> channel_;
};

class Proxy : public ProxySuite<Proxy> {
 protected:
  // Seeds two running services. The fixture comes as text, so it is parsed, changed and dumped
  // again by startProxy.
  static void SetUpTestSuite() {
    // "cart" answers with the echo service, "shop" with the sample's schema.
    json objects = {service("cart", hoursAgo(2), "img", "Ready", 1),
                    service("shop", hoursAgo(2), "img", "Ready", 1)};
    json f = json::parse(fixture(objects));
    // A placeholder stands here in place of an address, because the platform that has the address
    // starts later, in startProxy.
    for (auto& r : f["management"]["regions"])
      r["backofficeProxyHostname"] = "${platform.backofficeProxy}";
    // Index 0 is "cart". It gets the echo schema, while "shop" is added after it without one.
    f["backoffice"]["services"][0]["schema"] = "echo";
    f["backoffice"]["services"].push_back({{"name", "shop"}});
    startProxy(f, cliOptions());
  }

  // Runs curl against the suite's proxy. --include puts status line, headers and trailers in the
  // output, where the tests search for them. curl exits 0 for HTTP errors too, so `status` tells
  // whether the exchange worked and not what the answer was; the status line has to be checked for
  // that.
  static testsupport::ProcessResult curl(std::vector<std::string> args,
                                         const std::string& path = "/items?x=1") {
    std::vector<std::string> argv{"curl", "-sS", "--include"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(fmt::format("http://127.0.0.1:{}{}", port_, path));
    return testsupport::runProcess(argv);
  }
  // The JSON echo in a reply.
  static json echoed(const std::string& out) {
    // Takes the text from the first `{"` to the last `}`, which drops the status line, headers and
    // trailers around the body. Without such a span the result is null, and text that does not
    // parse gives a discarded value; neither passes is_object().
    auto start = out.find("{\"");
    auto end = out.rfind('}');
    if (start == std::string::npos || end == std::string::npos) return json();
    return json::parse(out.substr(start, end - start + 1), nullptr, false);
  }
};

TEST_F(Proxy, PlainRequestsReachTheServiceWithTheUsersCredentials) {
  struct Case {
    const char* name;
    std::string flag;
    const char* version;
  };
  // The three ways a client can start: plain HTTP/1.1, HTTP/2 from the first byte, and an HTTP/1.1
  // request that asks to be upgraded to HTTP/2. In the last case the request itself arrives as
  // HTTP/1.1 and the answer as HTTP/2.
  for (const auto& c : {Case{"http/1.1", "--http1.1", "HTTP/1.1"},
                        Case{"prior knowledge", "--http2-prior-knowledge", "HTTP/2"},
                        Case{"upgrade", "--http2", "HTTP/2"}}) {
    SCOPED_TRACE(c.name);
    // Mixes headers with different fates. X-Test must arrive; the forged authorization must be
    // replaced; Connection, Keep-Alive, Expect and the X-Hop that Connection names belong to this
    // hop and must go. The x-echo-* headers tell the service which status and trailer to answer
    // with, so 201 and t1 show that both come back through the proxy.
    auto r = curl({c.flag, "-H", "X-Test: 1", "-H", "Tovra-Proxy-Authorization: forged", "-H",
                   "Connection: keep-alive, X-Hop", "-H", "X-Hop: 1", "-H", "Expect: nothing", "-H",
                   "Keep-Alive: timeout=5", "-H", "x-echo-status: 201", "-H", "x-echo-trailer: t1",
                   "-d", "payload"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string(c.version) + " 201"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("x-echo: yes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("x-echo-trailer: t1"), std::string::npos) << r.out;
    json got = echoed(r.out);
    ASSERT_TRUE(got.is_object()) << r.out;
    EXPECT_EQ(got["method"], "POST");
    EXPECT_EQ(got["path"], "/items?x=1");
    EXPECT_EQ(got["body"], "payload");
    const json& h = got["headers"];
    // The echo lists each header as an array of its values, since a header may be repeated.
    EXPECT_EQ(h["tovra-proxy-host"], json::array({kProxyHost}));
    // Exactly one value: adding the real credentials next to the client's header would give two.
    ASSERT_EQ(h["tovra-proxy-authorization"].size(), 1u) << h.dump();
    EXPECT_NE(h["tovra-proxy-authorization"][0], "forged");
    EXPECT_EQ(h["x-test"], json::array({"1"}));
    // HTTP/2 has no Connection header, so X-Hop is an ordinary one there.
    for (const char* dropped :
         {"host", "expect", "upgrade", "connection", "keep-alive", "http2-settings"})
      EXPECT_FALSE(h.contains(dropped)) << dropped << " in " << h.dump();
    if (c.flag != "--http2-prior-knowledge") {
      EXPECT_FALSE(h.contains("x-hop")) << h.dump();
    }
  }
}

// Header values and bodies may hold any byte; the back office's echo must
// survive them, and so must every request after them.
TEST_F(Proxy, BytesThatAreNotUTF8ReachTheService) {
  // The second round repeats the request to show that the first left the proxy and the back office
  // working.
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    auto r = curl({"--http1.1", "-H", "X-Bytes: a\xff\xfe", "--data-binary", "b\xc3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200")) << r.out;
    json got = echoed(r.out);
    ASSERT_TRUE(got.is_object()) << r.out;
    // JSON text must be UTF-8, so in the echo each invalid byte appears as U+FFFD, the bytes EF BF
    // BD. FF and FE give two of them; the lone C3 in the body, a lead byte with nothing after it,
    // gives one.
    EXPECT_EQ(got["headers"]["x-bytes"], json::array({"a\xef\xbf\xbd\xef\xbf\xbd"}));
    EXPECT_EQ(got["body"], "b\xef\xbf\xbd");
  }
}

TEST_F(Proxy, ForeignHostsAreRefused) {
  for (const char* flag : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(flag);
    // With HTTP/2 curl sends this Host value as :authority, so both places where a request can
    // name its host are covered.
    auto r = curl({flag, "-H", "Host: evil.example"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" 403"), std::string::npos) << r.out;
    // The service marks its answers with x-echo, so its absence shows that the 403 is the proxy's
    // own.
    EXPECT_EQ(r.out.find("x-echo"), std::string::npos) << r.out;
  }
  // The name localhost is accepted although the port given is not the proxy's: the check is on the
  // host name.
  auto ok = curl({"--http1.1", "-H", "Host: localhost:1"});
  EXPECT_NE(ok.out.find("x-echo: yes"), std::string::npos) << ok.out;
}

TEST_F(Proxy, UnaryAndServerStreamingCalls) {
  grpc::GenericStub stub(channel_);
  {
    Call call(stub, "/sample.echo.Echo/Unary");
    ASSERT_TRUE(call.write(echoRequest("hi")));
    call.done();
    EchoReply reply;
    ASSERT_TRUE(call.read(reply));
    EXPECT_EQ(reply.text(), "hi");
    EXPECT_EQ(reply.metadata().at("x-client"), "c1");
    // Base64 of the bytes 01 02 that Call attaches.
    EXPECT_EQ(reply.metadata().at("x-data-bin"), "AQI");
    EXPECT_EQ(reply.metadata().at("tovra-proxy-host"), kProxyHost);
    EXPECT_FALSE(reply.metadata().at("tovra-proxy-authorization").empty());
    // One reply, then the end of the stream. Only after that does finish() give the status and
    // make the trailers available.
    EXPECT_FALSE(call.read(reply));
    auto st = call.finish();
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(call.header("x-echo-header"), "yes");
    EXPECT_EQ(call.trailer("x-echo-trailer"), "yes");
  }
  {
    // A zero-length message is a message.
    Call call(stub, "/sample.echo.Echo/Unary");
    // The frame is then a prefix with length 0 and no payload. A relay that took "no bytes" for
    // "no message" would leave the service without its request.
    ASSERT_TRUE(call.write(EchoRequest()));
    call.done();
    EchoReply reply;
    ASSERT_TRUE(call.read(reply));
    EXPECT_EQ(reply.text(), "");
    EXPECT_TRUE(call.finish().ok());
  }
  {
    Call call(stub, "/sample.echo.Echo/ServerStream");
    ASSERT_TRUE(call.write(echoRequest("s", 3)));
    call.done();
    EchoReply reply;
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(call.read(reply)) << i;
      // The replies are numbered from 0, so this checks the order as well as the count.
      EXPECT_EQ(reply.index(), i);
    }
    EXPECT_FALSE(call.read(reply));
    EXPECT_TRUE(call.finish().ok());
  }
}

TEST_F(Proxy, BidirectionalCallsGoMessageByMessage) {
  grpc::GenericStub stub(channel_);
  Call call(stub, "/sample.echo.Echo/Bidi");
  EchoReply reply;
  // Each reply comes before the next request is sent.
  for (const char* text : {"one", "two", "three"}) {
    // A proxy that gathered the whole request before relaying it, or the whole reply before
    // passing it on, would hang this loop, since the client does not half-close until it has had
    // all three replies.
    ASSERT_TRUE(call.write(echoRequest(text)));
    ASSERT_TRUE(call.read(reply));
    EXPECT_EQ(reply.text(), text);
  }
  call.done();
  EXPECT_FALSE(call.read(reply));
  EXPECT_TRUE(call.finish().ok());
}

// As a client-streaming call may send: its headers, every message and the end together,
// before it reads anything, so that the whole request is there when the proxy starts on it;
// each message reaches the service.
TEST_F(Proxy, MessagesSentTogetherBeforeAnyReplyAllArrive) {
  grpc::GenericStub stub(channel_);
  // Not gzipped, but corked: the headers stay with the client until the first write.
  Call call(stub, "/sample.echo.Echo/Bidi", false, true);
  // The buffer hint allows the transport to hold this message back so that it leaves together with
  // the next one.
  ASSERT_TRUE(call.write(echoRequest("one"), grpc::WriteOptions().set_buffer_hint()));
  // set_last_message half-closes the call along with the message, so done() is not called here.
  ASSERT_TRUE(call.write(echoRequest("two"), grpc::WriteOptions().set_last_message()));
  EchoReply reply;
  std::vector<std::string> got;
  while (call.read(reply)) got.push_back(reply.text());
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  auto st = call.finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
}

TEST_F(Proxy, ErrorsArriveAsTrailers) {
  grpc::GenericStub stub(channel_);
  {
    Call call(stub, "/sample.echo.Echo/Unary");
    // Code 9 is FAILED_PRECONDITION. The line break and the é cannot stand as they are in a
    // header, so gRPC percent-encodes them in grpc-message; the client must get back exactly the
    // original text.
    ASSERT_TRUE(call.write(echoRequest("x", 0, 9, "not now:\nline two é")));
    call.done();
    EchoReply reply;
    // Reads to the end first, whether or not replies precede the error.
    while (call.read(reply)) {
    }
    auto st = call.finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(st.error_message(), "not now:\nline two é");
  }
  {
    // The back office refuses a call for a method it does not have.
    Call call(stub, "/sample.echo.Nothing/Here");
    ASSERT_TRUE(call.write(echoRequest("x")));
    call.done();
    EchoReply reply;
    EXPECT_FALSE(call.read(reply));
    // Any status but OK will do, as the exact code is the back office's choice.
    EXPECT_NE(call.finish().error_code(), grpc::StatusCode::OK);
  }
}

TEST_F(Proxy, CompressedMessagesAreRelayedPlain) {
  grpc::GenericStub stub(channel_);
  Call call(stub, "/sample.echo.Echo/Unary", /*gzip=*/true);
  // 2000 equal letters shrink well under gzip. A short text might not, and gRPC sends a message
  // uncompressed when compressing does not make it smaller.
  ASSERT_TRUE(call.write(echoRequest(std::string(2000, 'z'))));
  call.done();
  EchoReply reply;
  ASSERT_TRUE(call.read(reply));
  EXPECT_EQ(reply.text(), std::string(2000, 'z'));
  EXPECT_TRUE(call.finish().ok());
}

TEST_F(Proxy, MalformedBodies) {
  testsupport::TempDir dir;
  // Framed and compressed by hand below, because a gRPC client library would not send broken
  // frames.
  std::string message = echoRequest("m").SerializeAsString();
  struct Case {
    const char* name;
    std::string body;
    std::string encoding;
    std::string status;
    std::string reply;  // the text of the one reply, or "" for none
  };
  // Status 12 is UNIMPLEMENTED, given both for an encoding the proxy does not know and for a
  // message flagged as compressed with no encoding named. A frame is a 5-byte prefix plus the
  // payload: "cut prefix" ends after 2 bytes of the second prefix, and "cut payload" keeps 7
  // bytes, the whole prefix and 2 bytes of the message. In both the first message gets its reply
  // and the call ends with 0.
  const Case cases[] = {
      {"deflate", gh::framed(zlibCompressed(message), gh::kCompressedFlag), "deflate", "0", "m"},
      {"unknown encoding", gh::framed(zlibCompressed(message), gh::kCompressedFlag), "snappy", "12",
       ""},
      {"no encoding", gh::framed(zlibCompressed(message), gh::kCompressedFlag), "", "12", ""},
      // What came whole is relayed; the cut message is not.
      {"cut prefix", gh::framed(message) + std::string("\0\0", 2), "", "0", "m"},
      {"cut payload", gh::framed(message) + gh::framed(message).substr(0, 7), "", "0", "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = grpcCurlArgs(dir.path() + "/body", c.body);
    if (!c.encoding.empty()) args.insert(args.end(), {"-H", "grpc-encoding: " + c.encoding});
    auto r = curl(args, "/sample.echo.Echo/Bidi");
    ASSERT_EQ(r.status, 0) << r.err;
    // The line end is part of the search so that the whole number is compared; without it a status
    // of 1 would be found in 12.
    EXPECT_NE(r.out.find("grpc-status: " + c.status + "\r\n"), std::string::npos) << r.out;
    // The serialized text field of the reply: tag byte 0A, length 1, then the letter m.
    bool replied = r.out.find("\n\x01m") != std::string::npos;
    EXPECT_EQ(replied, !c.reply.empty()) << r.out;
  }
  // The client sees status 0 for the cut bodies, so the proxy's error output is where the cut
  // shows, one text for each of the two cases.
  EXPECT_NE(proxy_->err().find("next gRPC message header terminated early"), std::string::npos);
  EXPECT_NE(proxy_->err().find("stream terminated while reading gRPC message with length"),
            std::string::npos);
}

TEST_F(Proxy, ConcurrentRequestsShareOneAccessToken) {
  std::vector<std::thread> clients;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed. A slot that was not written keeps -1 and fails the check.
  std::vector<int> statuses(16, -1);
  for (size_t i = 0; i < statuses.size(); i++)
    clients.emplace_back([&, i] {
      // Odd indexes send a plain request and even ones a gRPC call, 8 of each, so both paths
      // through the proxy ask for the token at the same time.
      if (i % 2) {
        statuses[i] = curl({"--http1.1"}).out.find("x-echo: yes") != std::string::npos ? 0 : 1;
      } else {
        grpc::GenericStub stub(channel_);
        Call call(stub, "/sample.echo.Echo/Unary");
        call.write(echoRequest("c"));
        call.done();
        EchoReply reply;
        bool ok = call.read(reply);
        statuses[i] = ok && call.finish().ok() ? 0 : 1;
      }
    });
  for (auto& t : clients) t.join();
  for (int s : statuses) EXPECT_EQ(s, 0);
  // The count covers everything env_ has received since the suite began, and earlier tests used
  // the same proxy, so even then there is one token. A test placed before this one that starts
  // another proxy on env_ could add to the count.
  EXPECT_EQ(env_->sent("CreateAccessToken").size(), 1u);
}

// The outgoing request is built from the back-office host and the path of
// the target: a target in any other form names no host of its own.
TEST_F(Proxy, TargetsThatAreNotPathsAreRefused) {
  Trap trap;
  std::string host = fmt::format("127.0.0.1:{}", port_);
  // Appended to a host name, this would turn the real host into the user part of a URL and make
  // the trap's address the host.
  const std::string steal = fmt::format("@127.0.0.1:{}/steal", trap.port());
  // The others work on the same join: a leading dot would lengthen the host name into another
  // domain, and a leading colon would set the port. A bare * is a valid target for OPTIONS but not
  // for GET.
  for (const std::string& target : {steal, std::string(".attacker.example/x"),
                                    fmt::format(":{}/x", trap.port()), std::string("*")}) {
    SCOPED_TRACE(target);
    std::string got = sendRaw(
        port_,
        fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", target, host));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
    EXPECT_EQ(got.find("x-echo"), std::string::npos) << got;
  }
  // Over HTTP/2: the request of the Upgrade form gets 400; a :path that is
  // not a path does not even make a request of HTTP/2 (the stream is reset).
  for (const char* flag : {"--http2", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(flag);
    auto r = curl({flag, "--request-target", steal});
    if (std::string(flag) == "--http2") {
      EXPECT_NE(r.out.find(" 400"), std::string::npos) << r.out << r.err;
    }
    EXPECT_EQ(r.out.find("x-echo"), std::string::npos) << r.out;
  }
  // Stronger than the status checks: it shows that no connection to the trap was made, even one
  // whose result was thrown away.
  EXPECT_FALSE(trap.reached());

  // The absolute form loses its host; OPTIONS * is relayed as it is.
  std::string got = sendRaw(port_, fmt::format("GET http://127.0.0.1:{}/items?x=1 HTTP/1.1\r\n"
                                               "Host: {}\r\nConnection: close\r\n\r\n",
                                               trap.port(), host));
  // The target named the trap's port, yet the reply is the echo service's: only path and query
  // were taken from it.
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_EQ(echoed(got)["path"], "/items?x=1") << got;
  // The same * that was refused with GET above is valid here, because OPTIONS may ask about the
  // server as a whole.
  got = sendRaw(port_,
                fmt::format("OPTIONS * HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host));
  EXPECT_EQ(echoed(got)["path"], "*") << got;
  EXPECT_FALSE(trap.reached());
}

// A page of another site, open in the user's browser, must not reach the
// service with the user's token.
TEST_F(Proxy, CrossSiteRequestsAreRefused) {
  for (const char* flag : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(flag);
    // Another site, the "null" that browsers send for pages without an origin of their own, and
    // the proxy's host with a different port, which is a different origin too.
    for (const char* origin : {"http://evil.example", "null", "http://127.0.0.1:1"}) {
      // A browser sends a text/plain POST to another site without asking first through a preflight
      // request, so the proxy itself has to refuse it.
      auto r = curl({flag, "-H", std::string("Origin: ") + origin, "-H", "Content-Type: text/plain",
                     "-d", "hello"});
      EXPECT_NE(r.out.find(" 403"), std::string::npos) << origin << r.out << r.err;
      EXPECT_EQ(r.out.find("x-echo"), std::string::npos) << r.out;
    }
    // The check also covers gRPC content types, and the refusal is a plain 403 and not a gRPC
    // status. /dev/null gives an empty body.
    auto grpc = curl({flag, "-H", "Origin: http://evil.example", "-H",
                      "Content-Type: application/grpc", "--data-binary", "@/dev/null"},
                     "/sample.echo.Echo/Unary");
    EXPECT_NE(grpc.out.find(" 403"), std::string::npos) << grpc.out;
    auto own = curl({flag, "-H", fmt::format("Origin: http://localhost:{}", port_)});
    EXPECT_NE(own.out.find("x-echo: yes"), std::string::npos) << own.out;
  }
}

TEST_F(Proxy, MessagesPastTheSizeLimitAreNotRelayed) {
  testsupport::TempDir dir;
  // 8 MiB of one letter, some 8 KiB compressed.
  std::string message = echoRequest(std::string(8 << 20, 'z')).SerializeAsString();
  // The first body is small on the wire and passes the limit only when unpacked, so the size must
  // be checked on the decompressed bytes. The second is the start of a frame whose prefix
  // announces more than 8 MiB, while only 16 KiB are sent.
  const std::pair<const char*, std::string> bodies[] = {
      {"compressed", gh::framed(gh::gzip(message).value(), gh::kCompressedFlag)},
      // Refused on its prefix, before the bytes come.
      {"plain", gh::framed(message).substr(0, 16 * 1024)},
  };
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    auto args = grpcCurlArgs(dir.path() + "/body", body);
    args.insert(args.end(), {"-H", "grpc-encoding: gzip"});
    auto r = curl(args, "/sample.echo.Echo/Unary");
    ASSERT_EQ(r.status, 0) << r.err;
    // Status 8 is RESOURCE_EXHAUSTED.
    EXPECT_NE(r.out.find("grpc-status: 8\r\n"), std::string::npos) << r.out.substr(0, 2000);
    EXPECT_EQ(r.out.find("zzzz"), std::string::npos) << "the message was relayed";
  }
}

TEST_F(Proxy, ClientsCannotSetTheProxysOwnMetadata) {
  grpc::GenericStub stub(channel_);
  grpc::ClientContext cc;
  // Written out without Call, which attaches a fixed set of metadata and has no way to add these
  // keys.
  cc.AddMetadata("tovra-proxy-host", "other.svc");
  cc.AddMetadata("tovra-proxy-authorization", "forged");
  grpc::CompletionQueue cq;
  auto rw = stub.PrepareCall(&cc, "/sample.echo.Echo/Unary", &cq);
  rw->StartCall(this);
  void* tag;
  bool ok;
  // As in Call, one operation is started at a time and its event awaited before the next.
  ASSERT_TRUE(cq.Next(&tag, &ok) && ok);
  std::string bytes = echoRequest("x").SerializeAsString();
  grpc::Slice slice(bytes);
  grpc::ByteBuffer bb(&slice, 1);
  // Sends the message and half-closes in one operation, so no WritesDone follows.
  rw->WriteLast(bb, {}, this);
  cq.Next(&tag, &ok);
  grpc::ByteBuffer in;
  rw->Read(&in, this);
  ASSERT_TRUE(cq.Next(&tag, &ok) && ok);
  std::vector<grpc::Slice> slices;
  (void)in.Dump(&slices);
  std::string got;
  for (auto& sl : slices) got.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
  EchoReply reply;
  ASSERT_TRUE(reply.ParseFromString(got));
  EXPECT_EQ(reply.metadata().at("tovra-proxy-host"), kProxyHost);
  // Searches inside the value, which also catches a forged entry joined to the real one.
  EXPECT_EQ(reply.metadata().at("tovra-proxy-authorization").find("forged"), std::string::npos);
  grpc::Status st;
  rw->Finish(&st, this);
  cq.Next(&tag, &ok);
  EXPECT_TRUE(st.ok()) << st.error_message();
  // The queue must be drained before it is destroyed, which is after the status has been received.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

TEST_F(Proxy, AnyAddressWarnsAndServesAnyHost) {
  int port = freeLoopbackPort();
  Background open(env_->argv({"services", "proxy", "cart", "--bind-address", "0.0.0.0", "-p",
                              std::to_string(port)}),
                  env_->env, env_->home() + "/open.err");
  ASSERT_TRUE(open.waitFor(fmt::format("Listening on 0.0.0.0:{}", port))) << open.err();
  EXPECT_NE(open.err().find("anyone who can reach that port makes requests with your credentials"),
            std::string::npos)
      << open.err();
  auto r = testsupport::runProcess({"curl", "-sS", "-i", "--http1.1", "-H", "Host: evil.example",
                                    fmt::format("http://127.0.0.1:{}/items", port)});
  EXPECT_NE(r.out.find("x-echo: yes"), std::string::npos) << r.out;
}

TEST_F(Proxy, OnlyARunningServiceIsProxied) {
  // Runs until the program exits. The port is free, so the failure comes from the service's name.
  auto r = env_->run({"services", "proxy", "missing", "-p", std::to_string(freeLoopbackPort())});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unable to find service named 'missing'"), std::string::npos) << r.err;
}

// The listen would take a port modulo 65536 (65537 is port 1): each one outside the range is
// refused by name before anything is looked up or listens.
TEST_F(Proxy, PortsOutsideTheRangeAreRefused) {
  // Taken modulo 65536, 65617 would be port 81 and 99999 would be 34463, both usable ports, so
  // without the check the proxy could listen somewhere the user did not ask for. The last case
  // covers the start with --grpcui.
  for (std::vector<std::string> flags : {std::vector<std::string>{"-p", "65537"},
                                         {"-p", "99999"},
                                         {"-p", "-1"},
                                         {"-p", "65617", "--grpcui"}}) {
    SCOPED_TRACE(flags[1]);
    std::vector<std::string> args = {"services", "proxy", "cart"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto before = env_->platform().requests();
    auto r = env_->run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: invalid port " + flags[1] + ": a port is a number from 0 to 65535\n");
    // An unchanged count of platform requests shows that the port is checked before the service is
    // looked up.
    EXPECT_EQ(env_->platform().requests()->size(), before->size());
  }
}

TEST_F(Proxy, WebInterfaceUnderUI) {
  testsupport::TempDir bin;
  // Stands in for the desktop's browser opener and writes the address it is given to a file. The
  // stream is a temporary, closed at the end of the statement, so the script is complete before
  // the program can run it.
  std::ofstream(bin.path() + "/xdg-open")
      << "#!/bin/sh\necho \"$1\" > " << bin.path() << "/opened\n";
  std::filesystem::permissions(bin.path() + "/xdg-open", std::filesystem::perms::owner_all);
  auto env = env_->env;
  env["PATH"] = bin.path() + ":/usr/bin:/bin";
  int port = freeLoopbackPort();
  Background ui(env_->argv({"services", "proxy", "cart", "--grpcui", "-p", std::to_string(port)}),
                env, env_->home() + "/ui.err");
  std::string url = fmt::format("http://127.0.0.1:{}/ui/", port);
  ASSERT_TRUE(ui.waitFor("Opening grpcui in browser: " + url)) << ui.err();

  auto get = [&](std::vector<std::string> args, const std::string& path) {
    std::vector<std::string> argv{"curl", "-sS", "-i", "--http1.1"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(fmt::format("http://127.0.0.1:{}{}", port, path));
    return testsupport::runProcess(argv).out;
  };
  EXPECT_TRUE(get({}, "/ui/").starts_with("HTTP/1.1 200")) << get({}, "/ui/");
  // The interface's own pages are behind the same origin check as the relayed requests.
  EXPECT_TRUE(get({"-H", "Origin: http://evil.example"}, "/ui/").starts_with("HTTP/1.1 403"));
  // Without the slash the path is the service's.
  EXPECT_NE(get({}, "/ui").find("x-echo: yes"), std::string::npos);
}

// `services proxy SERVICE --grpcui -p PORT`, with a browser opener that opens nothing.
class UIProxy {
 public:
  // Starts the proxy and reads its port and page address from its output. If it does not come up,
  // the constructor returns early and port() stays 0, so a test must check port() before anything
  // else. With port 0 the kernel picks the port, and the output is the one place to learn it.
  UIProxy(tests::platform::CLIEnv& env, const std::string& service, int port = freeLoopbackPort()) {
    std::ofstream(bin_.path() + "/xdg-open") << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(bin_.path() + "/xdg-open", std::filesystem::perms::owner_all);
    auto vars = env.env;
    vars["PATH"] = bin_.path() + ":/usr/bin:/bin";
    proc_ = std::make_unique<Background>(
        env.argv({"services", "proxy", service, "--grpcui", "-p", std::to_string(port)}), vars,
        env.home() + fmt::format("/ui-{}-{}.err", service, ++started_));
    // Waits for the browser line, after which the output is searched for both the listening line
    // and the address.
    if (!proc_->waitFor("Opening grpcui in browser: ")) return;
    std::smatch m;
    std::string err = proc_->err();
    if (std::regex_search(err, m, std::regex("Listening on 127\\.0\\.0\\.1:(\\d+)\n")))
      port_ = std::stoi(m[1]);
    if (std::regex_search(err, m, std::regex("Opening grpcui in browser: (\\S+)\n")))
      opened_ = m[1];
  }
  // The port that the proxy says it listens on.
  int port() const { return port_; }
  // The address it opened the interface at.
  const std::string& opened() const { return opened_; }
  // The proxy's error output so far, mainly for failure messages.
  std::string err() const { return proc_->err(); }

  // curl asking for `path` as the interface's own page would, giving up
  // well before the interface's calls do.
  std::vector<std::string> curl(const std::string& path, std::vector<std::string> args) const {
    // The 30-second limit turns an answer that does not come into a failed check instead of a
    // hanging test.
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "-i", "--http1.1", "-m", "30"};
    // Added before the caller's arguments, so requests made through this class pass the proxy's
    // origin check.
    argv.insert(argv.end(), {"-H", fmt::format("Origin: http://127.0.0.1:{}", port_)});
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(fmt::format("http://127.0.0.1:{}{}", port_, path));
    return argv;
  }
  // The answer (headers and body).
  testsupport::ProcessResult get(const std::string& path, std::vector<std::string> args = {}) {
    return testsupport::runProcess(curl(path, std::move(args)));
  }
  // The call as a JSON body, an object with "method" and "request". Kept apart from invoke() so
  // that a test can also start such a request in the background.
  std::vector<std::string> invokeArgs(const json& call) const {
    return {"-H", "Content-Type: application/json", "--data-binary", call.dump()};
  }
  // The JSON answer of /ui/invoke for `call`.
  json invoke(const json& call) {
    // The output starts with the headers, and the body follows the first blank line. Any answer
    // but 200 is recorded as a failure and gives null, so the calling test goes on to its own
    // checks.
    auto r = get("/ui/invoke", invokeArgs(call));
    auto body = r.out.find("\r\n\r\n");
    if (!r.out.starts_with("HTTP/1.1 200") || body == std::string::npos) {
      ADD_FAILURE() << r.out.substr(0, 2000) << r.err;
      return json();
    }
    return json::parse(r.out.substr(body + 4), nullptr, false);
  }

 private:
  // Counts the proxies started in this test program. The number goes into the name of the error
  // file, so two proxies of the same service do not write to one file.
  static inline int started_ = 0;  // each its own file
  testsupport::TempDir bin_;
  std::unique_ptr<Background> proc_;
  int port_ = 0;
  std::string opened_;
};

TEST_F(Proxy, WebInterfaceOnAFreePortUsesThePortTaken) {
  UIProxy ui(*env_, "cart", 0);
  ASSERT_NE(ui.port(), 0) << ui.err();
  // The opened address must hold the port really taken; a page opened at port 0 would lead
  // nowhere.
  EXPECT_EQ(ui.opened(), fmt::format("http://127.0.0.1:{}/ui/", ui.port())) << ui.err();
  // The call comes back through the proxy's own port, from the page's own origin.
  json got = ui.invoke({{"method", "/sample.echo.Echo/Unary"}, {"request", {{"text", "hi"}}}});
  EXPECT_EQ(got["codeName"], "OK") << got.dump().substr(0, 2000);
  EXPECT_EQ(got["messages"][0]["text"], "hi") << got.dump().substr(0, 2000);
}

TEST_F(Proxy, WebInterfaceKeepsABoundedShareOfAStream) {
  UIProxy ui(*env_, "cart");
  ASSERT_NE(ui.port(), 0) << ui.err();
  // 4 MiB hold 64 texts of this size, so the large cases reach the size bound long before the
  // count bound of 1000 replies.
  const std::string big(64 * 1024, 'x');
  struct Case {
    const char* name;
    std::string text;
    int repeat;
    bool cut;
    size_t replies;  // how many are kept, 0 for "as many as 4 MiB hold"
  } cases[] = {
      {"a few", "s", 3, false, 3},
      {"more than a thousand", "s", 5000, true, 1000},
      {"64 KiB each", big, 1000, true, 0},
      {"64 KiB each without end", big, INT_MAX, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a repeat of INT_MAX the stream has no practical end, so an answer comes only if the
    // proxy stops reading once its bound is reached.
    json got = ui.invoke({{"method", "/sample.echo.Echo/ServerStream"},
                          {"request", {{"text", c.text}, {"repeat", c.repeat}}}});
    ASSERT_TRUE(got.is_object());
    // `cut` tells the user that replies were left out: false for 3 of 3, true when 5000 replies
    // are kept as 1000.
    EXPECT_EQ(got["cut"], c.cut);
    size_t bytes = 0;
    for (const auto& m : got["messages"]) bytes += m.value("text", "").size();
    if (c.replies) {
      EXPECT_EQ(got["messages"].size(), c.replies);
    } else {
      // The exact number is left open, since the bound may count more than the text. Some replies
      // must be there, and their texts together must not exceed 4 MiB.
      EXPECT_GT(got["messages"].size(), 0u);
      EXPECT_LE(bytes, size_t(4) << 20);
    }
  }
}

TEST_F(Proxy, WebInterfaceRefusesARequestPastItsBound) {
  UIProxy ui(*env_, "cart");
  ASSERT_NE(ui.port(), 0) << ui.err();
  testsupport::TempDir dir;
  json call = {{"method", "/sample.echo.Echo/Unary"}, {"request", {{"text", "hi"}}}};
  // One size on each side of the bound: 3 MiB is accepted and 5 MiB is answered with 413.
  for (auto [size, status] : {std::pair{size_t(3) << 20, "200"}, {size_t(5) << 20, "413"}}) {
    SCOPED_TRACE(size);
    std::string body = call.dump();
    // Spaces after a JSON value are allowed, so the padded body is still the same valid call and
    // differs in size alone.
    body.append(size - body.size(), ' ');
    std::ofstream(dir.path() + "/body") << body;
    // An empty "Expect:" keeps curl from asking for 100 Continue first, which it may do for large
    // bodies.
    auto r = ui.get("/ui/invoke", {"-H", "Expect:", "-H", "Content-Type: application/json",
                                   "--data-binary", "@" + dir.path() + "/body"});
    EXPECT_TRUE(r.out.starts_with(std::string("HTTP/1.1 ") + status)) << r.out.substr(0, 500);
  }
}

TEST_F(Proxy, WebInterfaceCallThatNeverEndsHoldsNothing) {
  UIProxy ui(*env_, "shop");
  ASSERT_NE(ui.port(), 0) << ui.err();
  const std::string getCart = "/sample.cart.ShoppingCartService/GetCart";
  // Makes GetCart answer after ten minutes, far longer than curl's limit of 30 seconds, so the
  // call stays open while the test runs.
  ASSERT_TRUE(
      env_->platform().fail({.method = getCart, .code = 0, .message = "", .delayMs = 600000}));
  // Counted first, as env_ is shared and may have recorded such calls already; a higher number
  // later means that this one has arrived.
  size_t before = env_->sent(getCart).size();
  auto stuck = std::make_unique<Background>(
      ui.curl("/ui/invoke", ui.invokeArgs({{"method", getCart}, {"request", json::object()}})),
      env_->env, env_->home() + "/stuck.err");
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // The call has to be at the platform before the other pages are asked for, otherwise they might
  // be served before anything is stuck. The wait is bounded at a minute.
  while (env_->sent(getCart).size() == before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(env_->sent(getCart).size(), before) << stuck->err() << ui.err();

  // The start page rebuilds the interface meanwhile, and the rest is served.
  EXPECT_TRUE(ui.get("/ui/").out.starts_with("HTTP/1.1 200")) << "the start page waits";
  // The page rebuild and the method list must both be answered while the call is pending; get()
  // gives up after 30 seconds, and an empty output fails the check.
  EXPECT_TRUE(ui.get("/ui/methods").out.starts_with("HTTP/1.1 200"));
  // Ends the waiting client while its call is still open, before `ui` is torn down.
  stuck.reset();
}

// Logged in with --use-grpc-web, the back-office connection is gRPC-Web
// too, which carries one message of the client's: calls that send one are
// relayed, replies as they come; a second message ends the call with a
// status that says why.
class ProxyOverGRPCWeb : public ProxySuite<ProxyOverGRPCWeb> {
 protected:
  static void SetUpTestSuite() {
    json objects = json::array({service("cart", hoursAgo(2), "img", "Ready", 1)});
    json f = json::parse(fixture(objects));
    for (auto& r : f["management"]["regions"])
      r["backofficeProxyHostname"] = "${platform.backofficeProxy}";
    f["backoffice"]["services"][0]["schema"] = "echo";
    auto options = cliOptions();
    // Goes into the options before startProxy, since the platform's command-line environment is
    // created from them.
    options.grpcWeb = true;
    startProxy(f, options);
  }
};

TEST_F(ProxyOverGRPCWeb, CallsThatSendOneMessage) {
  grpc::GenericStub stub(channel_);
  // `replies` counts the messages that come before the status. The failing case has one too: the
  // service answers first and then ends the call with the error.
  struct Case {
    const char* method;
    EchoRequest request;
    int replies;
    grpc::StatusCode status;
    const char* message;
  };
  const Case cases[] = {
      {"Unary", echoRequest("hi"), 1, grpc::StatusCode::OK, ""},
      {"Unary", EchoRequest(), 1, grpc::StatusCode::OK, ""},
      // Past the size the transport sends compressed.
      {"Unary", echoRequest(std::string(2000, 'z')), 1, grpc::StatusCode::OK, ""},
      {"ServerStream", echoRequest("s", 3), 3, grpc::StatusCode::OK, ""},
      {"Unary", echoRequest("x", 0, 9, "not now"), 1, grpc::StatusCode::FAILED_PRECONDITION,
       "not now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.request.text().substr(0, 10)));
    Call call(stub, fmt::format("/sample.echo.Echo/{}", c.method));
    ASSERT_TRUE(call.write(c.request));
    call.done();
    EchoReply reply;
    for (int i = 0; i < c.replies; i++) {
      ASSERT_TRUE(call.read(reply)) << i;
      EXPECT_EQ(reply.index(), i);
      EXPECT_EQ(reply.text(), c.request.text());
      EXPECT_EQ(reply.metadata().at("x-client"), "c1");
      // Compares the start only, because base64 of two bytes may come with padding, as "AQI=", or
      // without it.
      EXPECT_TRUE(reply.metadata().at("x-data-bin").starts_with("AQI"));
      EXPECT_EQ(reply.metadata().at("tovra-proxy-host"), kProxyHost);
      EXPECT_FALSE(reply.metadata().at("tovra-proxy-authorization").empty());
    }
    EXPECT_FALSE(call.read(reply));
    auto st = call.finish();
    EXPECT_EQ(st.error_code(), c.status) << st.error_message();
    EXPECT_EQ(st.error_message(), c.message);
    EXPECT_EQ(call.header("x-echo-header"), "yes");
    // A failed call ends with its status alone, as over native gRPC.
    if (c.status == grpc::StatusCode::OK) {
      EXPECT_EQ(call.trailer("x-echo-trailer"), "yes");
    }
  }
  // The whole suite's error output is searched, so a complaint about the transport from any call
  // so far would fail this.
  EXPECT_EQ(proxy_->err().find("native gRPC transport"), std::string::npos) << proxy_->err();
}

TEST_F(ProxyOverGRPCWeb, ASecondMessageEndsTheCallAndSaysWhy) {
  grpc::GenericStub stub(channel_);
  // Replies that go on for longer than the second message takes to come.
  Call call(stub, "/sample.echo.Echo/ServerStream");
  // The client does not half-close, and a million replies keep the call open, so the second
  // message meets a call still in progress.
  ASSERT_TRUE(call.write(echoRequest("s", 1000000)));
  EchoReply reply;
  ASSERT_TRUE(call.read(reply));
  EXPECT_EQ(reply.index(), 0);
  // The result is not checked: the call may already be ending when the write completes, and the
  // status below is what counts.
  call.write(echoRequest("again"));
  // Skips the replies already on their way; the loop ends when the call does.
  while (call.read(reply)) {
  }
  auto st = call.finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_NE(st.error_message().find("second message"), std::string::npos) << st.error_message();
}

// A region whose back-office proxy does not answer.
TEST(ProxyUnreachable, PlainRequestsGet502AndCallsStatus14) {
  json objects = json::array({service("cart", hoursAgo(2), "img", "Ready", 1)});
  json f = json::parse(fixture(objects));
  // A port that was just free and that nothing listens on, so a connection to it is refused at
  // once and the test needs no timeout.
  int dead = freeLoopbackPort();
  for (auto& r : f["management"]["regions"])
    r["backofficeProxyHostname"] = fmt::format("127.0.0.1:{}", dead);
  auto env = tests::platform::CLIEnv::start(f.dump(), cliOptions());
  ASSERT_TRUE(env) << env.error().what();
  int port = freeLoopbackPort();
  Background proxy((*env)->argv({"services", "proxy", "cart", "-p", std::to_string(port)}),
                   (*env)->env, (*env)->home() + "/proxy.err");
  // The proxy starts all the same: an unreachable back office shows only when a request is
  // relayed.
  ASSERT_TRUE(proxy.waitFor(fmt::format("Listening on 127.0.0.1:{}", port))) << proxy.err();

  auto r = testsupport::runProcess(
      {"curl", "-sS", "-i", "--http1.1", fmt::format("http://127.0.0.1:{}/items", port)});
  // A plain client gets the failure as an HTTP status with the reason in the body, while a gRPC
  // client below gets it as a status of the call.
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 502")) << r.out;
  EXPECT_NE(r.out.find("error making proxied request: "), std::string::npos) << r.out;

  auto channel =
      grpc::CreateChannel(fmt::format("127.0.0.1:{}", port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  Call call(stub, "/sample.echo.Echo/Unary");
  // Write and half-close go unchecked, as the call may fail before either completes.
  call.write(echoRequest("x"));
  call.done();
  EchoReply reply;
  EXPECT_FALSE(call.read(reply));
  // UNAVAILABLE is status 14, which gRPC clients commonly take as a reason to try again later.
  EXPECT_EQ(call.finish().error_code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace tovra::cmd
