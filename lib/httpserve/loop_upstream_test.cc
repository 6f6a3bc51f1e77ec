#include "lib/httpserve/loop_upstream.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/httpserve/peers_test.h"
#include "lib/httpserve/upstream_session.h"
#include "lib/httpserve/wire_test.h"
#include "tests/support/on_loop.h"

namespace httpserve {
namespace {

using namespace std::chrono_literals;

// What one stream's callbacks saw, from the loop's thread.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  int status = 0;
  Fields headers, trailers;
  std::string body;
  size_t bytes = 0;
  bool ended = false;
  std::optional<base::Error> error;
  int calls = 0;  // of every callback
  int writable = 0;
  bool keepBody = true;
  bool consume = true;                         // gives the window back as data comes
  bool dropAtHead = false;                     // lets the handle go in the head's callback
  std::unique_ptr<LoopUpstreamStream> stream;  // the loop's

  template <class Pred>
  void waitFor(Pred pred) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return pred(); });
  }
  bool over() { return ended || error.has_value(); }

  LoopUpstream::Callbacks callbacks() {
    auto note = [this](auto f) {
      std::lock_guard lock(mu);
      calls++;
      f();
      cv.notify_all();
    };
    return {
        .head =
            [this, note](int s, Fields& h) {
              note([&] { status = s, headers = h; });
              if (dropAtHead) stream.reset();
            },
        .data =
            [this, note](std::string_view piece) {
              note([&] {
                bytes += piece.size();
                if (keepBody) body.append(piece);
              });
              if (consume) stream->Consume(piece.size());
            },
        .end = [this, note](Fields& t) { note([&] { ended = true, trailers = t; }); },
        .error = [this, note](const base::Error& e) { note([&] { error = e; }); },
        .writable = [this, note] { note([&] { writable++; }); },
    };
  }
};

// A loop and its upstream client, which the test works on the loop's
// thread through `on`.
class Fixture {
 public:
  explicit Fixture(LoopUpstream::Options options) {
    auto l = Loop::Start("upstream-test");
    if (!l) throw std::runtime_error(l.error().text());
    loop = std::move(*l);
    auto u = LoopUpstream::Create(*loop, std::move(options));
    if (!u) throw std::runtime_error(u.error().text());
    up = std::move(*u);
  }
  // Runs `f` on the loop and waits for its result.
  template <class F>
  auto on(F f) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      testsupport::RunOnLoop(*loop, f);
    } else {
      std::optional<R> result;
      testsupport::RunOnLoop(*loop, [&] { result.emplace(f()); });
      return std::move(*result);
    }
  }
  ~Fixture() {
    on([&] {
      for (auto& s : seen) s->stream.reset();
      up.reset();
    });
    loop.reset();
  }

  // Opens a request whose callbacks a new Seen records; the error of Open,
  // or "".
  std::string open(const std::shared_ptr<Seen>& s, const std::string& method,
                   const std::string& path, Fields headers = {}, bool hasBody = false) {
    seen.push_back(s);
    return on([&]() -> std::string {
      auto st = up->Open(method, path, headers, hasBody, s->callbacks());
      if (!st) return st.error().text().empty() ? "error" : st.error().text();
      s->stream = std::move(*st);
      return "";
    });
  }
  std::shared_ptr<Seen> get(const std::string& path) {
    auto s = std::make_shared<Seen>();
    std::string err = open(s, "GET", path);
    EXPECT_EQ(err, "");
    return s;
  }
  size_t connections() {
    return on([&] { return up->Connections(); });
  }

  std::unique_ptr<Loop> loop;
  std::unique_ptr<LoopUpstream> up;
  std::vector<std::shared_ptr<Seen>> seen;
};

// A real server on loopback, serving `handler`.
class Office {
 public:
  explicit Office(Handler handler) {
    auto s = Server::Listen("127.0.0.1", 0);
    if (!s) throw std::runtime_error(s.error().text());
    server = std::move(*s);
    serving = std::thread([this, handler] { (void)server->Serve(handler); });
  }
  ~Office() {
    server->Close();
    serving.join();
  }
  std::string host() const { return fmt::format("127.0.0.1:{}", server->port()); }

  std::unique_ptr<Server> server;
  std::thread serving;
};

std::string readBody(Request& req) {
  std::string body;
  char buf[65536];
  for (;;) {
    auto n = req.read(buf, sizeof buf);
    if (!n || *n == 0) return body;
    body.append(buf, *n);
  }
}

// The echoRequest office: the method, path, a header and the body back, with a
// trailer.
void echoRequest(Request& req, Response& res) {
  std::string body = readBody(req);
  std::string sent;
  for (const auto& f : req.headers)
    if (f.name == "x-sent") sent = f.value;
  res.start(201, {{"x-method", req.method}, {"x-path", req.target}, {"x-sent", sent}});
  res.write(body);
  res.finish({{"x-trailer", "done"}});
}

std::string fieldOf(const Fields& fields, const std::string& name) {
  for (const auto& f : fields)
    if (f.name == name) return f.value;
  return "";
}

TEST(LoopUpstream, RoundTrips) {
  // The body is read once a Write has been refused, so that one is.
  std::promise<void> refusedOnce;
  auto reading = refusedOnce.get_future().share();
  Office office([&](Request& req, Response& res) {
    if (req.method == "POST") reading.wait();
    echoRequest(req, res);
  });
  Fixture fx({.host = office.host()});
  auto get = fx.get("/a?b=c");
  get->waitFor([&] { return get->over(); });
  ASSERT_FALSE(get->error) << get->error->text();
  EXPECT_EQ(get->status, 201);
  EXPECT_EQ(fieldOf(get->headers, "x-method"), "GET");
  EXPECT_EQ(fieldOf(get->headers, "x-path"), "/a?b=c");
  EXPECT_EQ(get->body, "");
  EXPECT_EQ(fieldOf(get->trailers, "x-trailer"), "done");

  // A body of 4 MiB, past what may wait unsent, a piece at a time as Write
  // takes them.
  constexpr size_t kPiece = 256 * 1024;
  auto post = std::make_shared<Seen>();
  ASSERT_EQ(fx.open(post, "POST", "/p", {{"x-sent", "yes"}}, true), "");
  std::string want;
  for (int i = 0; want.size() < (4u << 20); i++) want += fmt::format("{:08}", i);
  size_t at = 0, refused = 0;
  while (at < want.size()) {
    // The office's window and the unsent bound, and the piece that passed it.
    if (refused == 0) {
      ASSERT_LE(at, (2u << 20) + kPiece) << "no Write was refused: unsent bytes were unbounded";
    }
    int seenWritable = 0;
    {
      std::lock_guard lock(post->mu);
      seenWritable = post->writable;
    }
    std::string piece = want.substr(at, kPiece);
    bool last = at + piece.size() == want.size();
    auto took = fx.on([&] { return post->stream->Write(piece, last); });
    ASSERT_TRUE(took) << took.error().text();
    if (*took) {
      at += piece.size();
    } else {
      if (refused++ == 0) refusedOnce.set_value();
      post->waitFor([&] { return post->writable > seenWritable || post->over(); });
    }
  }
  post->waitFor([&] { return post->over(); });
  ASSERT_FALSE(post->error) << post->error->text();
  EXPECT_EQ(post->status, 201);
  EXPECT_EQ(fieldOf(post->headers, "x-method"), "POST");
  EXPECT_EQ(fieldOf(post->headers, "x-sent"), "yes");
  EXPECT_EQ(post->body.size(), want.size());
  EXPECT_TRUE(post->body == want);
  EXPECT_EQ(fx.connections(), 1u);
}

// A host given by name is looked up when the client is made; one the
// lookup does not know fails then.
TEST(LoopUpstream, AHostByName) {
  Office office(echoRequest);
  Fixture fx({.host = fmt::format("localhost:{}", office.server->port())});
  auto s = fx.get("/named");
  s->waitFor([&] { return s->over(); });
  ASSERT_FALSE(s->error) << s->error->text();
  EXPECT_EQ(fieldOf(s->headers, "x-path"), "/named");
  auto unknown = LoopUpstream::Create(*fx.loop, {.host = "no-such-host.invalid:80"});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().text().find("lookup no-such-host.invalid:80"), std::string::npos)
      << unknown.error().text();
}

// Streams go to the connection with the fewest, and a new one is dialled
// while every one has some: 40 streams at once over the 4 connections there
// may be.
TEST(LoopUpstream, ManyStreamsSpreadOverConnections) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  Office office([&](Request& req, Response& res) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return go; });
    }
    res.start(200, {});
    res.write(req.target);
    res.finish();
  });
  Fixture fx({.host = office.host(), .maxConnections = 4});
  std::vector<std::shared_ptr<Seen>> all;
  for (int i = 0; i < 40; i++) all.push_back(fx.get(fmt::format("/{}", i)));
  EXPECT_EQ(fx.connections(), 4u);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  for (int i = 0; i < 40; i++) {
    auto& s = all[i];
    s->waitFor([&] { return s->over(); });
    ASSERT_FALSE(s->error) << s->error->text();
    EXPECT_EQ(s->body, fmt::format("/{}", i));
  }
  EXPECT_EQ(fx.connections(), 4u);
}

// An answer nobody takes holds no more than its stream's window; the rest
// comes as the reader gives the window back.
TEST(LoopUpstream, AnUnconsumedAnswerHoldsItsWindowOnly) {
  constexpr size_t kAnswer = 10u << 20;
  Office office([&](Request&, Response& res) {
    res.start(200, {});
    std::string piece(64 * 1024, 'x');
    for (size_t sent = 0; sent < kAnswer; sent += piece.size())
      if (!res.write(piece)) return;
    res.finish();
  });
  Fixture fx({.host = office.host(), .maxConnections = 1});
  auto s = std::make_shared<Seen>();
  s->keepBody = false;
  s->consume = false;
  ASSERT_EQ(fx.open(s, "GET", "/"), "");
  s->waitFor([&] { return s->bytes >= size_t(upstream::kWindow) || s->over(); });
  // Time for the upstream to send past the window, were it let to.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->bytes, size_t(upstream::kWindow));
    EXPECT_FALSE(s->over());
  }
  // A second stream on the same connection, read as it comes, is not held
  // by the first.
  auto other = std::make_shared<Seen>();
  other->keepBody = false;
  ASSERT_EQ(fx.open(other, "GET", "/"), "");
  other->waitFor([&] { return other->over(); });
  ASSERT_FALSE(other->error) << other->error->text();
  EXPECT_EQ(other->bytes, kAnswer);
  EXPECT_EQ(fx.connections(), 1u);
  // The window given back, the rest comes.
  fx.on([&] {
    std::lock_guard lock(s->mu);
    s->stream->Consume(s->bytes);
    s->consume = true;
  });
  s->waitFor([&] { return s->over(); });
  ASSERT_FALSE(s->error) << s->error->text();
  EXPECT_EQ(s->bytes, kAnswer);
}

// The bounds of an answer's header block hold while it is decoded, and a
// connection that had such an answer takes no new stream.
TEST(LoopUpstream, AnAnswerPastTheBoundsFailsItsStream) {
  const std::string big = std::string(1, '\0') + wire::hpackString("x-big") +
                          wire::hpackString(std::string(16000, 'h'));
  FramePeer peer([&](int conn, uint32_t stream) -> std::optional<std::string> {
    if (conn > 0) return wire::headers(stream, "\x88");  // :status 200, the end
    std::string out = wire::frame(wire::kHeaders, 0, stream, "\x88" + big);
    for (int i = 0; i < 5; i++) out += wire::frame(wire::kContinuation, 0, stream, big);
    return out;
  });
  Fixture fx({.host = fmt::format("127.0.0.1:{}", peer.port())});
  auto first = fx.get("/");
  first->waitFor([&] { return first->over(); });
  ASSERT_TRUE(first->error);
  EXPECT_NE(first->error->text().find("too many or too long header fields"), std::string::npos)
      << first->error->text();
  EXPECT_EQ(first->status, 0);
  auto next = fx.get("/");
  next->waitFor([&] { return next->over(); });
  ASSERT_FALSE(next->error) << next->error->text();
  EXPECT_EQ(next->status, 200);
}

// What breaks HTTP/2 ends the connection, with an error to its stream,
// which holds no more than its window meanwhile.
TEST(LoopUpstream, AnAnswerThatBreaksHTTP2) {
  std::string pastWindow = wire::headers(1, "\x88", false);
  for (size_t sent = 0; sent <= size_t(upstream::kWindow); sent += 16384)
    pastWindow += wire::frame(wire::kData, 0, 1, std::string(16384, 'x'));
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"data past the stream's window", pastWindow},
      {"data on a stream never opened",
       wire::headers(1, "\x88", false) + wire::frame(wire::kData, 0, 3, "not ours")},
      {"a push, which the client turned off",
       wire::headers(1, "\x88", false) +
           wire::frame(5, wire::kEndHeaders, 1, wire::code32(2) + "\x82\x84\x86")},
      {"trailers that do not end the stream",
       wire::headers(1, "\x88", false) + wire::headers(1, wire::literal("x-t", "v"), false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FramePeer peer([&](int, uint32_t) -> std::optional<std::string> { return c.answer; });
    Fixture fx({.host = fmt::format("127.0.0.1:{}", peer.port())});
    auto s = std::make_shared<Seen>();
    s->consume = false;  // the window is never given back
    ASSERT_EQ(fx.open(s, "GET", "/"), "");
    s->waitFor([&] { return s->over(); });
    std::lock_guard lock(s->mu);
    ASSERT_TRUE(s->error);
    EXPECT_LE(s->bytes, size_t(upstream::kWindow)) << s->error->text();
  }
}

// A request whose header block is past the bounds fails at once.
TEST(LoopUpstream, ARequestPastTheBoundsFailsAtOnce) {
  Office office(echoRequest);
  Fixture fx({.host = office.host()});
  Fields many(201, {"x-f", "v"});
  Fields long1{{"x-long", std::string(70 * 1024, 'v')}};
  for (const Fields* fields : {&many, &long1}) {
    bool tooLarge = fx.on([&] {
      auto st = fx.up->Open("GET", "/", *fields, false, {});
      return !st && st.error().as<UpstreamFieldsTooLarge>() != nullptr;
    });
    EXPECT_TRUE(tooLarge) << fields->size();
  }
  EXPECT_EQ(fx.connections(), 0u);
}

// GOAWAY: the streams above its last one fail as refused, the one below it
// finishes, and no new stream goes on the connection.
TEST(LoopUpstream, GoawayRefusesTheStreamsAboveIt) {
  std::atomic<int> connsSeen = 0;
  FramePeer peer([&](int conn, uint32_t stream) -> std::optional<std::string> {
    connsSeen = std::max(connsSeen.load(), conn + 1);
    if (conn > 0) return wire::headers(stream, "\x88");
    if (stream == 1) return wire::headers(stream, "\x88", false);
    if (stream == 3) return "";
    return wire::frame(wire::kGoaway, 0, 0, wire::code32(1) + wire::code32(wire::kNoError)) +
           wire::frame(wire::kData, wire::kEndStream, 1, "one");
  });
  Fixture fx({.host = fmt::format("127.0.0.1:{}", peer.port()), .maxConnections = 1});
  std::vector<std::shared_ptr<Seen>> s;
  fx.on([&] {
    for (int i = 0; i < 3; i++) {
      auto st = std::make_shared<Seen>();
      fx.seen.push_back(st);
      auto opened = fx.up->Open("GET", "/", {}, false, st->callbacks());
      ASSERT_TRUE(opened);
      st->stream = std::move(*opened);
      s.push_back(st);
    }
  });
  for (auto& st : s) st->waitFor([&] { return st->over(); });
  ASSERT_FALSE(s[0]->error) << s[0]->error->text();
  EXPECT_EQ(s[0]->body, "one");
  for (int i : {1, 2}) {
    ASSERT_TRUE(s[i]->error);
    auto* unanswered = s[i]->error->as<UpstreamUnanswered>();
    ASSERT_TRUE(unanswered) << s[i]->error->text();
    EXPECT_TRUE(unanswered->refused);
  }
  auto next = fx.get("/");
  next->waitFor([&] { return next->over(); });
  ASSERT_FALSE(next->error) << next->error->text();
  EXPECT_EQ(connsSeen, 2);
}

// A connection lost mid-answer: the answer under way fails, and the stream
// whose answer had not begun fails as unanswered, not refused.
TEST(LoopUpstream, ALostConnectionFailsItsStreams) {
  FramePeer peer([&](int, uint32_t stream) -> std::optional<std::string> {
    if (stream == 1)
      return wire::headers(stream, "\x88", false) + wire::frame(wire::kData, 0, 1, "part");
    return std::nullopt;  // reset the connection
  });
  Fixture fx({.host = fmt::format("127.0.0.1:{}", peer.port()), .maxConnections = 1});
  auto begun = fx.get("/");
  begun->waitFor([&] { return begun->bytes > 0 || begun->over(); });
  auto unbegun = fx.get("/");
  for (auto* st : {&begun, &unbegun}) (*st)->waitFor([&] { return (*st)->over(); });
  ASSERT_TRUE(begun->error);
  EXPECT_EQ(begun->status, 200);
  EXPECT_EQ(begun->body, "part");
  EXPECT_FALSE(begun->error->as<UpstreamUnanswered>()) << begun->error->text();
  ASSERT_TRUE(unbegun->error);
  auto* unanswered = unbegun->error->as<UpstreamUnanswered>();
  ASSERT_TRUE(unanswered) << unbegun->error->text();
  EXPECT_FALSE(unanswered->refused);
  EXPECT_EQ(fx.connections(), 0u);
}

// A connect that is never answered ends at the connect timeout, a loop
// timer, with an error to the stream that waited for it.
TEST(LoopUpstream, AConnectThatHangsTimesOut) {
  FullListener host;
  Fixture fx({.host = fmt::format("127.0.0.1:{}", host.port()), .connectTimeout = 100ms});
  auto s = fx.get("/");
  s->waitFor([&] { return s->over(); });
  ASSERT_TRUE(s->error);
  EXPECT_NE(s->error->text().find("timed out"), std::string::npos) << s->error->text();
  EXPECT_FALSE(s->error->as<UpstreamUnanswered>()) << "the request never left";
  EXPECT_EQ(fx.connections(), 0u);
}

// A connection with no stream for the idle time is closed; one with a
// stream under way is not.
TEST(LoopUpstream, AnIdleConnectionIsClosed) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false, asked = false;
  Office office([&](Request& req, Response& res) {
    if (req.target == "/slow") {
      std::unique_lock lock(mu);
      asked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
    }
    res.start(200, {});
    res.finish();
  });
  Fixture fx({.host = office.host(), .idle = 50ms});
  auto slow = fx.get("/slow");
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return asked; });
  }
  std::this_thread::sleep_for(200ms);  // four idle times
  EXPECT_EQ(fx.connections(), 1u);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  slow->waitFor([&] { return slow->over(); });
  ASSERT_FALSE(slow->error) << slow->error->text();
  while (fx.connections() != 0) std::this_thread::sleep_for(10ms);
  // A new request dials again.
  auto again = fx.get("/");
  again->waitFor([&] { return again->over(); });
  ASSERT_FALSE(again->error) << again->error->text();
}

// A handle let go in its own callback: nothing runs after it, and what the
// callbacks hold outlives the callback that let it go.
TEST(LoopUpstream, AHandleLetGoInItsCallback) {
  // The head, the body and the end in one send, which the client reads at
  // once.
  FramePeer peer([&](int, uint32_t stream) -> std::optional<std::string> {
    return wire::headers(stream, "\x88", false) +
           wire::frame(wire::kData, wire::kEndStream, stream, "body");
  });
  Fixture fx({.host = fmt::format("127.0.0.1:{}", peer.port()), .maxConnections = 1});
  auto dropped = std::make_shared<Seen>();
  dropped->dropAtHead = true;
  ASSERT_EQ(fx.open(dropped, "GET", "/", {}, false), "");
  dropped->waitFor([&] { return dropped->status != 0; });
  // Its answer's end, had it come to the callbacks, comes before this one's.
  auto next = fx.get("/");
  next->waitFor([&] { return next->over(); });
  ASSERT_FALSE(next->error) << next->error->text();
  std::lock_guard lock(dropped->mu);
  EXPECT_EQ(dropped->calls, 1);
}

// What the callbacks hold goes once the stream has ended, while its handle
// lives on: a handle its own callbacks hold makes no cycle.
TEST(LoopUpstream, TheCallbacksGoAtTheEnd) {
  Office office(echoRequest);
  Fixture fx({.host = office.host()});
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::promise<void> over;
  std::unique_ptr<LoopUpstreamStream> stream;
  fx.on([&] {
    LoopUpstream::Callbacks cb;
    cb.end = [held, &over](Fields&) { over.set_value(); };
    cb.error = [held, &over](const base::Error&) { over.set_value(); };
    auto opened = fx.up->Open("GET", "/", {}, false, std::move(cb));
    if (opened) stream = std::move(*opened);
  });
  ASSERT_TRUE(stream);
  held.reset();
  over.get_future().wait();
  fx.on([] {});  // the callback has returned
  EXPECT_TRUE(watch.expired());
  fx.on([&] { stream.reset(); });
}

// After Cancel no callback runs, and the upstream hears of it.
TEST(LoopUpstream, NoCallbackRunsAfterCancel) {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  // The upstream hears of the reset either way: its cancel function runs,
  // or a write fails first and the handler ends before that function could.
  auto heard = [&] {
    std::lock_guard lock(mu);
    cancelled = true;
    cv.notify_all();
  };
  Office office([&](Request& req, Response& res) {
    req.onCancel(heard);
    res.start(200, {});
    std::string piece(1024, 'x');
    for (;;) {
      if (!res.write(piece) || !res.flush()) return heard();
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, 1ms, [&] { return cancelled; })) return;
    }
  });
  Fixture fx({.host = office.host()});
  auto s = fx.get("/");
  s->waitFor([&] { return s->bytes > 0; });
  int calls = fx.on([&] {
    s->stream->Cancel();
    std::lock_guard lock(s->mu);
    return s->calls;
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return cancelled; });
  }
  // What the loop had read, and what the upstream sent until the reset,
  // has gone by once a task posted after it runs.
  std::this_thread::sleep_for(50ms);
  fx.on([] {});
  std::lock_guard lock(s->mu);
  EXPECT_EQ(s->calls, calls);
  EXPECT_FALSE(s->over());
}

}  // namespace
}  // namespace httpserve
