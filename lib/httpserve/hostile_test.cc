// The server against clients that mean harm: requests that two parsers would
// read differently, bodies that break their framing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/httpserve/server.h"
#include "lib/httpserve/wire_test.h"

namespace httpserve {
namespace {

using namespace std::chrono_literals;

// Counts the requests that reach it and answers with the body it read, or
// with the error of the read. The counts outlive the server object, which a
// handler on its way out may still touch.
class CountingServer {
  struct Counts {
    std::atomic<int> calls = 0, malformed = 0;
  };
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();

 public:
  CountingServer() {
    auto s = wire::Listen();
    EXPECT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    serving_ = std::thread([this, counts = counts_] {
      (void)server_->Serve([counts](Request& req, Response& res) {
        counts->calls++;
        std::string body;
        char buf[4096];
        for (;;) {
          auto n = req.read(buf, sizeof buf);
          if (!n) {
            counts->malformed += IsMalformedBody(n.error());
            // The relay's own answer to a body it could not read.
            res.start(502, {});
            res.write("upstream library text");
            return;
          }
          if (*n == 0) break;
          body.append(buf, *n);
        }
        // How many Content-Length fields the handler was given.
        res.start(200, {{"Content-Length", std::to_string(body.size())},
                        {"X-Lengths", std::to_string(req.values("content-length").size())}});
        res.write(body);
      });
    });
  }
  ~CountingServer() {
    server_->Close();
    serving_.join();
  }
  int port() const { return server_->port(); }

  std::atomic<int>& calls = counts_->calls;
  // Counted just after the server has answered in the handler's place.
  std::atomic<int>& malformed = counts_->malformed;

 private:
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

// Whether `n` reaches `want` within a few seconds.
bool reaches(const std::atomic<int>& n, int want) {
  for (int i = 0; i < 500 && n != want; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return n == want;
}

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(HostileHTTP1, FieldValuesThatSplitIntoTwoAreRefused) {
  CountingServer s;
  struct Case {
    const char* name;
    std::string fields;
  };
  const Case cases[] = {
      {"bare CR", std::string("X-A: a\rTovra-Proxy-Host: other.svc\r\n")},
      {"NUL", std::string("X-A: a\0b\r\n", 9)},
      {"obs-fold", "X-A: a\r\n Tovra-Proxy-Host: other.svc\r\n"},
      {"obs-fold by tab", "X-A: a\r\n\tb\r\n"},
      {"CR in the target", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = c.fields.empty() ? "/a\rb" : "/";
    std::string answer = wire::Client::exchange(
        s.port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.fields + "\r\n");
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 400 Bad Request") << answer;
  }
  EXPECT_EQ(s.calls, 0);
  // The plain form still passes.
  EXPECT_EQ(statusLine(wire::Client::exchange(
                s.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a b\tc\r\n\r\n")),
            "HTTP/1.1 200 OK");
}

TEST(HostileHTTP2, FieldValuesWithCRLFOrNULAreMalformed) {
  CountingServer s;
  for (std::string value : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    wire::Client c(s.port());
    ASSERT_TRUE(c.send(wire::preface() +
                       wire::headers(1, wire::requestBlock({{"x-a", value}, {"x-b", "ok"}}))));
    wire::FrameReader frames(c);
    std::optional<wire::Frame> reset;
    while (auto f = frames.next(2s)) {
      if (f->type == wire::kSettings && !(f->flags & wire::kAck))
        c.send(wire::frame(wire::kSettings, wire::kAck, 0, ""));
      EXPECT_NE(f->type, wire::kHeaders) << "the request was answered";
      if (f->type == wire::kRstStream) {
        reset = f;
        break;
      }
    }
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->stream, 1u);
    EXPECT_EQ(reset->code(), wire::kProtocolError);
  }
  EXPECT_EQ(s.calls, 0);
}

TEST(HostileHTTP1, HeadsPastTheBoundsAreAnsweredAndNotCut) {
  CountingServer s;
  auto lines = [](int n, size_t size) {
    std::string out;
    for (int i = 0; i < n; i++) out += fmt::format("X-{}: {}\r\n", i, std::string(size, 'a'));
    return out;
  };
  struct Case {
    const char* name;
    std::string target;
    std::string fields;
    const char* status;
  };
  const Case cases[] = {
      {"a header line of 20 KiB", "/", lines(1, 20 * 1024),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a header line of 40 KiB", "/", lines(1, 40 * 1024),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a request line of 20 KiB", "/" + std::string(20 * 1024, 'a'), "",
       "HTTP/1.1 414 URI Too Long"},
      {"five lines of 15 KiB", "/", lines(5, 15 * 1024),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a value with 0x01", "/", "X-A: a\x01b\r\n", "HTTP/1.1 400 Bad Request"},
      {"a value with 0x1f", "/", "X-A: a\x1f\r\n", "HTTP/1.1 400 Bad Request"},
      {"a value with DEL", "/", "X-A: a\x7f\r\n", "HTTP/1.1 400 Bad Request"},
      {"a field of 16 KiB in all", "/", "X-A: " + std::string(16 * 1024 - 5, 'a') + "\r\n",
       "HTTP/1.1 200 OK"},
      // With Host, 201 fields, as HTTP/2 answers them; and 200.
      {"201 fields", "/", lines(200, 1), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"200 fields", "/", lines(199, 1), "HTTP/1.1 200 OK"},
  };
  int passed = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string answer = wire::Client::exchange(
        s.port(), "GET " + k.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + k.fields + "\r\n");
    EXPECT_EQ(statusLine(answer), k.status) << answer.substr(0, 200);
    passed += std::string_view(k.status).ends_with("200 OK");
  }
  EXPECT_EQ(s.calls, passed);
}

// The trailers of a chunked request have the head's bound on their count.
TEST(HostileHTTP1, TrailersPastTheBoundAreRefused) {
  CountingServer s;
  struct Case {
    int trailers;
    const char* status;
  };
  for (const Case& k : {Case{200, "HTTP/1.1 200 OK"}, Case{201, "HTTP/1.1 400 Bad Request"}}) {
    SCOPED_TRACE(k.trailers);
    std::string trailers;
    for (int i = 0; i < k.trailers; i++) trailers += fmt::format("X-{}: t\r\n", i);
    std::string answer =
        wire::Client::exchange(s.port(),
                               "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
                               "chunked\r\n\r\n3\r\nabc\r\n0\r\n" +
                                   trailers + "\r\n");
    EXPECT_EQ(statusLine(answer), k.status) << answer.substr(0, 200);
  }
}

TEST(HostileHTTP1, RepeatsOfOneContentLengthReachTheHandlerOnce) {
  CountingServer s;
  std::string answer = wire::Client::exchange(
      s.port(),
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << answer;
  EXPECT_NE(answer.find("X-Lengths: 1\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nabc")) << answer;
}

TEST(HostileHTTP1, TransferCodingsOtherThanChunkedAreNotImplemented) {
  CountingServer s;
  struct Case {
    const char* coding;
    const char* status;
  };
  const Case cases[] = {
      {"gzip, chunked", "HTTP/1.1 501 Not Implemented"},
      {"chunked\r\nTransfer-Encoding: gzip", "HTTP/1.1 501 Not Implemented"},
      {"deflate", "HTTP/1.1 501 Not Implemented"},
      {"chunked, chunked", "HTTP/1.1 400 Bad Request"},
      {",", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding);
    std::string answer = wire::Client::exchange(
        s.port(), fmt::format("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: {}\r\n\r\n"
                              "3\r\nabc\r\n0\r\n\r\n",
                              c.coding));
    EXPECT_EQ(statusLine(answer), c.status) << answer;
  }
  EXPECT_EQ(s.calls, 0);
  std::string plain =
      wire::Client::exchange(s.port(),
                             "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
                             "Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(statusLine(plain), "HTTP/1.1 200 OK") << plain;
  EXPECT_TRUE(plain.ends_with("\r\n\r\nabc")) << plain;
}

TEST(HostileHTTP1, AMalformedChunkedBodyIsAnsweredBadRequest) {
  CountingServer s;
  const char* bodies[] = {
      "zz\r\nabc\r\n0\r\n\r\n",    // not a size
      "3\r\nabcdef\r\n0\r\n\r\n",  // longer than its size
      "3 x\r\nabc\r\n0\r\n\r\n",   // junk after the size
      "3\r\nabc\r\n-1\r\n\r\n",    // a negative size
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    std::string answer = wire::Client::exchange(
        s.port(),
        std::string("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n") +
            body);
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 400 Bad Request") << answer;
    EXPECT_EQ(answer.find("upstream library text"), std::string::npos) << answer;
  }
  EXPECT_EQ(s.calls, 4);
  EXPECT_TRUE(reaches(s.malformed, 4)) << s.malformed;
}

TEST(HostileHTTP1, TwoHostHeadersAreRefused) {
  CountingServer s;
  for (const char* hosts :
       {"Host: 127.0.0.1\r\nHost: evil\r\n", "Host: 127.0.0.1\r\nhost: 127.0.0.1\r\n"}) {
    SCOPED_TRACE(hosts);
    std::string answer =
        wire::Client::exchange(s.port(), std::string("GET / HTTP/1.1\r\n") + hosts + "\r\n");
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 400 Bad Request") << answer;
  }
  EXPECT_EQ(s.calls, 0);
}

// Reads frames until stream `id` is answered or reset, acknowledging the
// server's settings: the status it was answered with, or "", and the code
// of its reset, if any.
struct StreamEnd {
  std::string status;
  std::optional<uint32_t> reset;
};
StreamEnd readStream(wire::Client& c, wire::FrameReader& frames, uint32_t id) {
  StreamEnd out;
  while (auto f = frames.next(30s)) {
    if (f->type == wire::kSettings && !(f->flags & wire::kAck))
      c.send(wire::frame(wire::kSettings, wire::kAck, 0, ""));
    if (f->stream != id) continue;
    // 200 is HPACK's first static entry; another status comes as a literal
    // with :status's name, not Huffman-coded (three digits would not be
    // shorter).
    if (f->type == wire::kHeaders) {
      const std::string& p = f->payload;
      if (p[0] == '\x88')
        out.status = "200";
      else if ((p[0] == '\x48' || p[0] == '\x08' || p[0] == '\x18') && p.size() >= 5 && p[1] == 3)
        out.status = p.substr(2, 3);
      else
        out.status = "other";
    }
    if (f->type == wire::kRstStream) out.reset = f->code();
    if (f->type == wire::kRstStream || (f->flags & wire::kEndStream)) break;
  }
  return out;
}

TEST(HostileHTTP2, TwoAuthoritiesAreMalformed) {
  CountingServer s;
  using wire::literal;
  const std::string start = "\x82\x86\x84";  // GET http /
  struct Case {
    const char* name;
    std::string block;
    std::string status;
  };
  const Case cases[] = {
      {"two :authority", start + literal(":authority", "127.0.0.1") + literal(":authority", "evil"),
       ""},
      {":authority and another host",
       start + literal(":authority", "127.0.0.1") + literal("host", "evil"), ""},
      {"two host", start + literal("host", "127.0.0.1") + literal("host", "evil"), ""},
      {":authority and the same host",
       start + literal(":authority", "127.0.0.1") + literal("host", "127.0.0.1"), "200"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    wire::Client c(s.port());
    ASSERT_TRUE(c.send(wire::preface() + wire::headers(1, k.block)));
    wire::FrameReader frames(c);
    StreamEnd end = readStream(c, frames, 1);
    EXPECT_EQ(end.status, k.status);
    if (k.status.empty()) {
      EXPECT_EQ(end.reset, std::optional<uint32_t>(wire::kProtocolError));
    }
  }
  EXPECT_EQ(s.calls, 1);
}

TEST(HostileHTTP2, HeaderBlocksPastTheBoundsAreRefusedAsTheyCome) {
  CountingServer s;
  // A 4,000-byte field put in the peer's HPACK table, then repeated by its
  // index, a byte each.
  const std::string big =
      "\x40" + wire::hpackString("x-big") + wire::hpackString(std::string(4000, 'a'));
  const std::string repeat = "\xbe";
  auto repeated = [&](size_t n) {
    std::string out = wire::requestBlock() + big;
    for (size_t i = 0; i < n; i++) out += repeat;
    return out;
  };
  std::string fields;
  for (int i = 0; i <= 200; i++) fields += wire::literal("x-" + std::to_string(i), "v");
  struct Case {
    const char* name;
    std::string block;
    std::string trailers;  // after a body, when not empty
  };
  std::string wide;
  for (int i = 0; i < 5; i++)
    wide += wire::literal("x-" + std::to_string(i), std::string(15'000, 'a'));
  const Case cases[] = {
      {"12,000 repeats in one frame", repeated(12'000), ""},
      {"140,000 repeats over 8 CONTINUATION frames", repeated(140'000), ""},
      {"201 fields", wire::requestBlock() + fields, ""},
      {"a field of 17 KiB", wire::requestBlock({{"x-long", std::string(17 * 1024, 'a')}}), ""},
      {"5 fields of 15,000 bytes", wire::requestBlock() + wide, ""},
      {"201 trailers", wire::requestBlock({}, "POST"), fields},
      {"5 trailers of 15,000 bytes", wire::requestBlock({}, "POST"), wide},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    wire::Client c(s.port());
    ASSERT_TRUE(c.send(wire::preface()));
    wire::FrameReader frames(c);
    auto settings = frames.next(5s);
    ASSERT_TRUE(settings && settings->type == wire::kSettings);
    EXPECT_NE(settings->payload.find(wire::setting(wire::kMaxHeaderListSize, 64 * 1024)),
              std::string::npos)
        << "the bound is advertised";
    std::string request = k.trailers.empty() ? wire::headerFrames(1, k.block)
                                             : wire::headers(1, k.block, false) +
                                                   wire::frame(wire::kData, 0, 1, "abc") +
                                                   wire::headerFrames(1, k.trailers);
    ASSERT_TRUE(c.send(wire::frame(wire::kSettings, wire::kAck, 0, "") + request));
    StreamEnd end = readStream(c, frames, 1);
    // A request is answered; trailers come while its handler runs, which
    // has its request already: the stream is reset.
    if (k.trailers.empty()) {
      EXPECT_EQ(end.status, "431");
    } else {
      EXPECT_EQ(end.reset, std::optional<uint32_t>(wire::kEnhanceYourCalm));
    }
    // The connection goes on, its HPACK table intact.
    ASSERT_TRUE(c.send(wire::headers(3, wire::requestBlock())));
    EXPECT_EQ(readStream(c, frames, 3).status, "200");
  }
  // The handlers of the streams that came after, and perhaps of those
  // whose trailers were refused, when they came in a read of their own.
  EXPECT_GE(s.calls, 7);
  EXPECT_LE(s.calls, 9);
}

// HEADERS that open a stream below one already opened are a connection
// error; on a stream the server reset they may have been sent before the
// client heard, and are let be.
TEST(HostileHTTP2, HeadersBelowTheHighestStreamEndTheConnection) {
  struct Case {
    const char* name;
    std::string frames;
    bool goaway;
  };
  const Case cases[] = {
      {"stream 3 after stream 5",
       wire::headers(5, wire::requestBlock()) + wire::headers(3, wire::requestBlock()), true},
      {"trailers on a stream the server reset",
       wire::headers(1, wire::requestBlock({{"x-a", "a\rb"}}), false) +
           wire::headers(1, wire::literal("x-t", "1")) + wire::headers(3, wire::requestBlock()),
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CountingServer s;
    wire::Client c(s.port());
    ASSERT_TRUE(c.send(wire::preface() + k.frames));
    wire::FrameReader frames(c);
    std::optional<wire::Frame> goaway;
    bool answered3 = false;
    while (auto f = frames.next(5s)) {
      if (f->type == wire::kSettings && !(f->flags & wire::kAck))
        c.send(wire::frame(wire::kSettings, wire::kAck, 0, ""));
      if (f->type == wire::kHeaders && f->stream == 3) answered3 = true;
      if (f->type == wire::kGoaway) goaway = f;
      if (goaway || answered3) break;
    }
    EXPECT_EQ(goaway.has_value(), k.goaway);
    if (goaway) {
      EXPECT_EQ(goaway->code(), wire::kProtocolError);
    } else {
      EXPECT_TRUE(answered3);
    }
  }
}

}  // namespace
}  // namespace httpserve
