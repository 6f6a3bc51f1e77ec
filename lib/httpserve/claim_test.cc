// Requests that an event loop serves itself (claims), over the wire against
// a server with two loops: answers at once and later, answers and request
// bodies past their bounds, the handler places they take, the deadlines and
// resets that end them, and calls that come after their end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/httpserve/loop.h"
#include "lib/httpserve/server.h"
#include "lib/httpserve/wire_test.h"

namespace httpserve::claimtest {
namespace {

using namespace std::chrono_literals;

// What the loop-side handlers saw, for the test's thread to wait on.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  int claims = 0;        // calls of the claim
  int pool = 0;          // requests the pool's handler served
  int done = 0;          // onDone calls
  int complete = 0;      // of them, with true
  int writable = 0;      // onWritable calls
  size_t body = 0;       // request body bytes given to onBody
  bool last = false;     // onBody's end came
  size_t written = 0;    // answer bytes written, by the handler that writes many
  size_t firstFull = 0;  // of them, when write first said false
  std::vector<std::shared_ptr<LoopExchange>> kept;  // exchanges kept past their end

  void note(const std::function<void(Seen&)>& f) {
    std::lock_guard lock(mu);
    f(*this);
    cv.notify_all();
  }
  // A field, read under the lock.
  template <class T>
  T at(T Seen::*field) {
    std::lock_guard lock(mu);
    return this->*field;
  }
  bool waitFor(const std::function<bool(Seen&)>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return pred(*this); });
  }
};

// A handler whose callbacks the test gives; it counts what it hears.
class Probe : public LoopHandler {
 public:
  Probe(std::shared_ptr<Seen> seen, LoopExchange& ex) : seen_(std::move(seen)), ex_(ex) {}
  std::function<void(Probe&, std::string_view, bool)> body;
  std::function<void(Probe&)> writable;

  void onBody(std::string_view piece, bool last) override {
    seen_->note([&](Seen& s) {
      s.body += piece.size();
      s.last = s.last || last;
    });
    if (body) body(*this, piece, last);
  }
  void onWritable() override {
    seen_->note([](Seen& s) { s.writable++; });
    if (writable) writable(*this);
  }
  void onDone(bool complete) override {
    seen_->note([&](Seen& s) {
      s.done++;
      s.complete += complete;
    });
  }
  LoopExchange& ex() { return ex_; }
  Seen& seen() { return *seen_; }

 private:
  std::shared_ptr<Seen> seen_;
  LoopExchange& ex_;
};

// What a test's claim does with a request: a Probe to serve it, or null.
using Script = std::function<std::unique_ptr<LoopHandler>(std::shared_ptr<Seen>, LoopExchange&)>;

// A server with two loops whose claim follows `script`; the pool's handler
// answers "pool <target>".
class ClaimServer {
 public:
  ClaimServer(ServerOptions options, Script script) {
    options.loops = 2;
    auto s = Server::Listen("127.0.0.1", 0, options);
    EXPECT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    serving_ = std::thread([this, seen = seen, script = std::move(script)] {
      auto serveThread = std::this_thread::get_id();
      (void)server_->Serve(
          [seen](Request& req, Response& res) {
            seen->note([](Seen& s) { s.pool++; });
            (void)res.start(200, {});
            (void)res.write("pool " + req.target);
          },
          [this, seen, script, serveThread](Loop& loop) -> Claim {
            makers++;
            if (std::this_thread::get_id() != serveThread) makersElsewhere++;
            // Lets go on its loop's thread, as an upstream of the loop must.
            auto owner = std::shared_ptr<int>(new int(0), [this, &loop](int* p) {
              if (!loop.InLoop()) claimsGoneElsewhere++;
              claimsGone++;
              delete p;
            });
            return [seen, script, owner](LoopExchange& ex) {
              seen->note([](Seen& s) { s.claims++; });
              return script(seen, ex);
            };
          });
    });
  }
  ~ClaimServer() { close(); }
  int port() const { return server_->port(); }
  void close() {
    if (!server_) return;
    server_->Close();
    serving_.join();
    server_.reset();
  }

  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::atomic<int> makers = 0, makersElsewhere = 0, claimsGone = 0, claimsGoneElsewhere = 0;

 private:
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

// A request of `path` over raw frames, its body left open with `open`.
std::string rawRequest(uint32_t stream, std::string_view path, bool open = false) {
  return wire::headers(stream, wire::requestBlock({}, open ? "POST" : "GET", path), !open);
}

std::string windowUpdate(uint32_t stream, uint32_t n) {
  return wire::frame(8, 0, stream, wire::code32(n));
}

// The frames of `r` until one for which `stop` holds, or the end.
std::optional<wire::Frame> until(wire::FrameReader& r,
                                 const std::function<bool(const wire::Frame&)>& stop) {
  while (auto f = r.next()) {
    if (stop(*f)) return f;
  }
  return std::nullopt;
}

TEST(Claim, AnswersAtOnceAndLaterAndLeavesTheRestToThePool) {
  ClaimServer server(
      {}, [](std::shared_ptr<Seen> seen, LoopExchange& ex) -> std::unique_ptr<LoopHandler> {
        if (ex.head.target == "/once") return nullptr;
        if (ex.head.target == "/pool") {
          ex.leaveLoop();
          return nullptr;
        }
        auto probe = std::make_unique<Probe>(seen, ex);
        if (ex.head.target == "/now") {
          EXPECT_TRUE(ex.start(201, {{"x-claim", ex.head.method}}));
          EXPECT_TRUE(ex.write("at once"));
          ex.finish({{"x-trailer", "yes"}});
        } else {
          // As an upstream would: from another watch of the loop, later.
          auto shared = ex.shared_from_this();
          ex.loop().After(20ms, [shared] {
            (void)shared->start(200, {});
            shared->write("later");
            shared->finish();
          });
        }
        return probe;
      });
  wire::H2Client c(server.port());
  int32_t now = c.request("GET", "/now");
  int32_t later = c.request("GET", "/later");
  int32_t pool = c.request("GET", "/pool");
  ASSERT_TRUE(c.runUntil(
      [&] { return c.stream(now).closed && c.stream(later).closed && c.stream(pool).closed; }));
  EXPECT_EQ(c.stream(now).status, "201");
  EXPECT_EQ(c.stream(now).body, "at once");
  using F = std::pair<std::string, std::string>;
  EXPECT_EQ(c.stream(now).fields, (std::vector<F>{{"x-claim", "GET"}, {"x-trailer", "yes"}}));
  EXPECT_EQ(c.stream(later).status, "200");
  EXPECT_EQ(c.stream(later).body, "later");
  // The pool's handler had the head as it came.
  EXPECT_EQ(c.stream(pool).body, "pool /pool");
  ASSERT_TRUE(server.seen->waitFor([](Seen& s) { return s.done == 2; }));
  EXPECT_EQ(server.seen->at(&Seen::complete), 2);
  EXPECT_EQ(server.seen->at(&Seen::claims), 3);
  EXPECT_EQ(server.seen->at(&Seen::pool), 1);
  EXPECT_EQ(server.makers.load(), 2);
  EXPECT_EQ(server.makersElsewhere.load(), 0);
  server.close();
  EXPECT_EQ(server.claimsGone.load(), 2);
  EXPECT_EQ(server.claimsGoneElsewhere.load(), 0);
}

// Writes `piece` while write takes more, and again at each onWritable, until
// `total` bytes have gone; then finishes.
void writeMany(Probe& p, size_t piece, size_t total) {
  std::string bytes(piece, 'a');
  for (;;) {
    Seen& s = p.seen();
    size_t written;
    {
      std::lock_guard lock(s.mu);
      written = s.written;
    }
    if (written >= total) return p.ex().finish();
    bool more = p.ex().write(bytes);
    s.note([&](Seen& x) {
      x.written += piece;
      if (!more && !x.firstFull) x.firstFull = x.written;
    });
    if (!more) return;
  }
}

TEST(Claim, AnAnswerToASlowReaderStopsAtTheStreamsBoundAndGoesOnWhenTaken) {
  constexpr size_t kPiece = 64 * 1024, kTotal = 8 << 20;
  ClaimServer server({}, [](std::shared_ptr<Seen> seen, LoopExchange& ex) {
    auto probe = std::make_unique<Probe>(seen, ex);
    probe->writable = [](Probe& p) { writeMany(p, kPiece, kTotal); };
    writeMany(*probe, kPiece, kTotal);
    return probe;
  });
  wire::Client c(server.port());
  ASSERT_TRUE(c.send(wire::preface() + rawRequest(1, "/big")));
  ASSERT_TRUE(server.seen->waitFor([](Seen& s) { return s.firstFull > 0; }))
      << "claims " << server.seen->at(&Seen::claims) << ", written "
      << server.seen->at(&Seen::written) << ", pool " << server.seen->at(&Seen::pool);
  // What waits is the stream's share and a piece; while the peer grants
  // nothing past its first window, the writer never gets further than that.
  EXPECT_LE(server.seen->at(&Seen::firstFull), (1u << 20) + kPiece);
  EXPECT_LE(server.seen->at(&Seen::written), (1u << 20) + 65535 + kPiece);
  // The client reads now, granting as it reads.
  wire::FrameReader r(c);
  size_t got = 0;
  auto end = until(r, [&](const wire::Frame& f) {
    if (f.type == wire::kData && f.stream == 1) {
      got += f.payload.size();
      if (!f.payload.empty())
        c.send(windowUpdate(0, static_cast<uint32_t>(f.payload.size())) +
               windowUpdate(1, static_cast<uint32_t>(f.payload.size())));
    }
    return f.stream == 1 && (f.flags & wire::kEndStream);
  });
  ASSERT_TRUE(end);
  EXPECT_EQ(got, kTotal);
  EXPECT_GT(server.seen->at(&Seen::writable), 0);
  ASSERT_TRUE(server.seen->waitFor([](Seen& s) { return s.done == 1; }));
  EXPECT_EQ(server.seen->at(&Seen::complete), 1);
}

TEST(Claim, AnAnswerPastTheServersBoundWaitsForOtherPeersToTakeTheirs) {
  ServerOptions o;
  o.maxHeldAnswers = 256 * 1024;
  ClaimServer server(o, [](std::shared_ptr<Seen> seen, LoopExchange& ex) {
    auto probe = std::make_unique<Probe>(seen, ex);
    bool more = ex.write(std::string(ex.head.target == "/hold" ? 400 * 1024 : 1, 'h'));
    seen->note([&](Seen& s) { s.written += !more; });
    probe->writable = [](Probe& p) { p.ex().finish(); };
    return probe;
  });
  // One peer takes nothing of its 400 KiB past its first window: the
  // server's bound is passed for all.
  wire::Client holder(server.port());
  ASSERT_TRUE(holder.send(wire::preface() + rawRequest(1, "/hold")));
  ASSERT_TRUE(server.seen->waitFor([](Seen& s) { return s.written == 1; }));
  // Another's one byte goes at once, but the answers held are still past
  // the bound: its handler is told to wait.
  wire::H2Client c(server.port());
  int32_t one = c.request("GET", "/one");
  ASSERT_TRUE(c.settle());
  ASSERT_TRUE(server.seen->waitFor([](Seen& s) { return s.written == 2; }));
  ASSERT_TRUE(c.runUntil([&] { return c.stream(one).body.size() == 1; }));
  EXPECT_TRUE(c.settle());
  EXPECT_EQ(server.seen->at(&Seen::writable), 0);
  EXPECT_FALSE(c.stream(one).closed);
  // The first peer reads: room comes, the second hears of it and ends.
  ASSERT_TRUE(holder.send(windowUpdate(0, 1 << 20) + windowUpdate(1, 1 << 20)));
  ASSERT_TRUE(c.runUntil([&] { return c.stream(one).closed; }));
  EXPECT_EQ(c.stream(one).status, "200");
  EXPECT_GE(server.seen->at(&Seen::writable), 1);
}

TEST(Claim, ARequestBodyComesAsFastAsTheHandlerPassesItOn) {
  constexpr size_t kUpload = 3 << 20;
  struct Shared {
    std::mutex mu;
    std::shared_ptr<LoopExchange> ex;
    size_t unconsumed = 0;
  };
  auto shared = std::make_shared<Shared>();
  ClaimServer server({}, [shared](std::shared_ptr<Seen> seen, LoopExchange& ex) {
    auto probe = std::make_unique<Probe>(seen, ex);
    {
      std::lock_guard lock(shared->mu);
      shared->ex = ex.shared_from_this();
    }
    probe->body = [shared](Probe& p, std::string_view piece, bool last) {
      {
        std::lock_guard lock(shared->mu);
        shared->unconsumed += piece.size();
      }
      if (!last) return;
      size_t all;
      {
        std::lock_guard lock(p.seen().mu);
        all = p.seen().body;
      }
      (void)p.ex().start(200, {});
      p.ex().write(std::to_string(all));
      p.ex().finish();
    };
    return probe;
  });
  // Passes on what the handler holds, on its loop.
  auto consume = [&] {
    std::lock_guard lock(shared->mu);
    auto ex = shared->ex;
    size_t n = std::exchange(shared->unconsumed, 0);
    ex->loop().Post([ex, n] { ex->consumed(n); });
  };
  wire::H2Client c(server.port());
  int32_t id = c.request("POST", "/up", std::string(kUpload, 'u'));
  ASSERT_TRUE(c.settle());
  size_t first = server.seen->at(&Seen::body);
  // Nothing passed on: the stream's window is all the peer may send.
  EXPECT_GT(first, 0u);
  EXPECT_LE(first, (1u << 20) + 64 * 1024);
  EXPECT_FALSE(server.seen->at(&Seen::last));
  consume();
  ASSERT_TRUE(c.settle());
  // Each round passes on what came; a window update that comes after the
  // client's settle shows in the next round.
  for (int round = 0; round < 100000 && !server.seen->at(&Seen::last); round++) {
    consume();
    ASSERT_TRUE(c.settle());
  }
  ASSERT_TRUE(c.runUntil([&] { return c.stream(id).closed; }));
  EXPECT_EQ(c.stream(id).body, std::to_string(kUpload));
  EXPECT_TRUE(server.seen->at(&Seen::last));
  ASSERT_TRUE(server.seen->waitFor([](Seen& s) { return s.done == 1; }));
  EXPECT_EQ(server.seen->at(&Seen::complete), 1);
}

TEST(Claim, ABodyClosedIsThrownAwayWithItsWindowKeptOpen) {
  constexpr size_t kUpload = 3 << 20;
  auto held = std::make_shared<std::shared_ptr<LoopExchange>>();
  auto mu = std::make_shared<std::mutex>();
  ClaimServer server({}, [held, mu](std::shared_ptr<Seen> seen, LoopExchange& ex) {
    auto probe = std::make_unique<Probe>(seen, ex);
    std::lock_guard lock(*mu);
    *held = ex.shared_from_this();
    return probe;
  });
  wire::H2Client c(server.port());
  int32_t id = c.request("POST", "/up", std::string(kUpload, 'u'));
  // Nothing passed on: the window is shut once the handler holds it all.
  ASSERT_TRUE(c.settle());
  EXPECT_LT(c.stream(id).sent, kUpload);
  std::shared_ptr<LoopExchange> ex;
  {
    std::lock_guard lock(*mu);
    ex = *held;
  }
  size_t before = server.seen->at(&Seen::body);
  // The handler stops reading: what it held and what comes after are
  // thrown away, and the peer may send to the end.
  ex->loop().Post([ex] { ex->close(); });
  for (int round = 0; round < 100000 && c.stream(id).sent < kUpload; round++)
    ASSERT_TRUE(c.settle());
  EXPECT_EQ(c.stream(id).sent, kUpload);
  EXPECT_EQ(server.seen->at(&Seen::body), before);
  EXPECT_FALSE(server.seen->at(&Seen::last));
  ex->loop().Post([ex] {
    (void)ex->start(204, {});
    ex->finish();
  });
  ASSERT_TRUE(c.runUntil([&] { return c.stream(id).closed; }));
  EXPECT_EQ(c.stream(id).status, "204");
}

// A claim that never answers /hang, and answers anything else at once.
std::unique_ptr<LoopHandler> hangOrAnswer(std::shared_ptr<Seen> seen, LoopExchange& ex) {
  auto probe = std::make_unique<Probe>(seen, ex);
  if (ex.head.target != "/hang") {
    (void)ex.start(200, {});
    ex.write("claimed");
    ex.finish();
  }
  return probe;
}

TEST(Claim, TakesAHandlersPlaceAndGivesItBackAtItsEnd) {
  // Past the server's places, from another connection; past the
  // connection's share, on the same one.
  for (bool sameConnection : {false, true}) {
    SCOPED_TRACE(sameConnection ? "the connection's share" : "the server's places");
    ServerOptions o;
    (sameConnection ? o.maxHandlersPerConnection : o.maxHandlers) = 1;
    ClaimServer server(o, hangOrAnswer);
    wire::H2Client hang(server.port()), other(server.port());
    wire::H2Client& next = sameConnection ? hang : other;
    int32_t h = hang.request("GET", "/hang");
    ASSERT_TRUE(hang.settle());
    ASSERT_TRUE(server.seen->waitFor([](Seen& s) { return s.claims == 1; }));
    // Every place is taken: the next request is not claimed, and waits for
    // the pool's handler.
    int32_t n = next.request("GET", "/next");
    ASSERT_TRUE(next.settle());
    EXPECT_FALSE(next.stream(n).closed);
    EXPECT_EQ(server.seen->at(&Seen::claims), 1);
    EXPECT_EQ(server.seen->at(&Seen::pool), 0);
    // The claimed stream ends: its place goes to the one that waits.
    hang.cancel(h);
    ASSERT_TRUE(hang.settle());
    ASSERT_TRUE(next.runUntil([&] { return next.stream(n).closed; }));
    EXPECT_EQ(next.stream(n).body, "pool /next");
    EXPECT_EQ(server.seen->at(&Seen::claims), 1);
    ASSERT_TRUE(server.seen->waitFor([](Seen& s) { return s.done == 1; }));
    EXPECT_EQ(server.seen->at(&Seen::complete), 0);
  }
}

TEST(Claim, APeerThatTakesNothingOfTheAnswerOrSendsNothingOfTheBodyEndsIt) {
  ServerOptions o;
  o.sendTimeout = 300ms;
  o.bodyTimeout = 300ms;
  ClaimServer server(o, [](std::shared_ptr<Seen> seen, LoopExchange& ex) {
    auto probe = std::make_unique<Probe>(seen, ex);
    if (ex.head.target == "/big") ex.write(std::string(200 * 1024, 'b'));
    return probe;
  });
  for (std::string path : {"/big", "/body"}) {
    SCOPED_TRACE(path);
    wire::Client c(server.port());
    // /big's answer is past the window its peer never opens; /body's
    // request never sends its body.
    ASSERT_TRUE(c.send(wire::preface() + rawRequest(1, path, path == "/body")));
    wire::FrameReader r(c);
    auto reset = until(r, [](const wire::Frame& f) { return f.type == wire::kRstStream; });
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->code(), wire::kCancel);
  }
  ASSERT_TRUE(server.seen->waitFor([](Seen& s) { return s.done == 2; }));
  EXPECT_EQ(server.seen->at(&Seen::complete), 0);
}

TEST(Claim, ResetsOfClaimedStreamsEndThemAndCountAgainstThePeer) {
  ServerOptions o;
  o.resetBurst = 2;
  o.resetsPerSecond = 0;
  ClaimServer server(o, hangOrAnswer);
  wire::Client c(server.port());
  std::string out = wire::preface();
  for (uint32_t id = 1; id <= 5; id += 2) out += rawRequest(id, "/hang");
  ASSERT_TRUE(c.send(out));
  ASSERT_TRUE(server.seen->waitFor([](Seen& s) { return s.claims == 3; }));
  ASSERT_TRUE(c.send(wire::rstStream(1) + wire::rstStream(3)));
  ASSERT_TRUE(server.seen->waitFor([](Seen& s) { return s.done == 2; }));
  // Past the burst: the peer is sent away, and the last stream ends with it.
  ASSERT_TRUE(c.send(wire::rstStream(5)));
  wire::FrameReader r(c);
  auto away = until(r, [](const wire::Frame& f) { return f.type == wire::kGoaway; });
  ASSERT_TRUE(away);
  EXPECT_EQ(away->code(), wire::kEnhanceYourCalm);
  ASSERT_TRUE(server.seen->waitFor([](Seen& s) { return s.done == 3; }));
  EXPECT_EQ(server.seen->at(&Seen::complete), 0);
}

TEST(Claim, AConnectionThatEndsEndsItsClaimedStreamsAndFreesTheirPlaces) {
  // Three places of four for the connection that ends, so that the next one
  // takes two only if they came back: it may start while the server still
  // counts the first, whose share of the places is then two.
  ServerOptions o;
  o.maxHandlers = 4;
  ClaimServer server(o, hangOrAnswer);
  {
    wire::Client c(server.port());
    ASSERT_TRUE(c.send(wire::preface() + rawRequest(1, "/hang") + rawRequest(3, "/hang") +
                       rawRequest(5, "/hang")));
    ASSERT_TRUE(server.seen->waitFor([](Seen& s) { return s.claims == 3; }));
  }
  ASSERT_TRUE(server.seen->waitFor([](Seen& s) { return s.done == 3; }));
  EXPECT_EQ(server.seen->at(&Seen::complete), 0);
  // The places are free again: two requests are claimed at once.
  wire::H2Client c(server.port());
  int32_t a = c.request("GET", "/hang");
  int32_t b = c.request("GET", "/b");
  ASSERT_TRUE(c.runUntil([&] { return c.stream(b).closed; }));
  EXPECT_EQ(c.stream(b).body, "claimed");
  EXPECT_EQ(server.seen->at(&Seen::claims), 5);
  EXPECT_FALSE(c.stream(a).closed);
}

TEST(Claim, CallsAfterTheEndDoNothing) {
  ClaimServer server({}, [](std::shared_ptr<Seen> seen, LoopExchange& ex) {
    auto probe = std::make_unique<Probe>(seen, ex);
    seen->note([&](Seen& s) { s.kept.push_back(ex.shared_from_this()); });
    return probe;
  });
  {
    wire::H2Client c(server.port());
    int32_t id = c.request("POST", "/hang", "a body");
    ASSERT_TRUE(c.settle());
    ASSERT_TRUE(server.seen->waitFor([](Seen& s) { return s.last; }));
    c.cancel(id);
    ASSERT_TRUE(c.settle());
    ASSERT_TRUE(server.seen->waitFor([](Seen& s) { return s.done == 1; }));
  }
  std::shared_ptr<LoopExchange> ex;
  {
    std::lock_guard lock(server.seen->mu);
    ex = server.seen->kept.at(0);
    server.seen->kept.clear();
  }
  std::promise<std::string> result;
  ex->loop().Post([ex, &result] {
    std::string what;
    what += ex->start(200, {}) ? "started " : "";
    what += ex->write("late") ? "written " : "";
    ex->consumed(6);
    ex->close();
    ex->finish({{"x", "y"}});
    ex->abort();
    result.set_value(what);
  });
  EXPECT_EQ(result.get_future().get(), "");
  EXPECT_EQ(server.seen->at(&Seen::done), 1);
}

// A connection whose request the claim turns down for good, with none of
// its streams claimed, is served by a reading thread from then on: its later
// requests go to the pool's handler without being offered, and another
// connection's still are. While a claimed stream is under way it stays on the loop, and
// the request turned down goes to the pool from there.
TEST(Claim, AConnectionWhoseRequestIsTurnedDownLeavesTheLoop) {
  auto held = std::make_shared<std::shared_ptr<LoopExchange>>();
  ClaimServer server(
      {}, [held](std::shared_ptr<Seen> seen, LoopExchange& ex) -> std::unique_ptr<LoopHandler> {
        if (ex.head.target == "/once") return nullptr;
        if (ex.head.target == "/pool") {
          ex.leaveLoop();
          return nullptr;
        }
        auto probe = std::make_unique<Probe>(seen, ex);
        if (ex.head.target == "/held") {
          *held = ex.shared_from_this();
          return probe;
        }
        (void)ex.start(200, {});
        ex.write("claimed " + ex.head.target);
        ex.finish();
        return probe;
      });
  auto get = [](wire::H2Client& c, const std::string& path) {
    int32_t id = c.request("GET", path);
    EXPECT_TRUE(c.runUntil([&] { return c.stream(id).closed; }));
    return c.stream(id).body;
  };
  wire::H2Client left(server.port());
  EXPECT_EQ(get(left, "/a"), "claimed /a");
  // Turned down, but not for good: the next one is offered.
  EXPECT_EQ(get(left, "/once"), "pool /once");
  EXPECT_EQ(get(left, "/b"), "claimed /b");
  EXPECT_EQ(get(left, "/pool"), "pool /pool");
  EXPECT_EQ(get(left, "/c"), "pool /c");
  EXPECT_EQ(get(left, "/d"), "pool /d");
  EXPECT_EQ(server.seen->at(&Seen::claims), 4);

  wire::H2Client stays(server.port());
  int32_t h = stays.request("GET", "/held");
  ASSERT_TRUE(stays.runUntil([&] { return server.seen->at(&Seen::claims) == 5; }));
  EXPECT_EQ(get(stays, "/pool"), "pool /pool");
  EXPECT_EQ(server.seen->at(&Seen::claims), 6);
  std::shared_ptr<LoopExchange> ex = *held;
  ex->loop().Post([ex] {
    (void)ex->start(200, {});
    ex->write("held");
    ex->finish();
  });
  ASSERT_TRUE(stays.runUntil([&] { return stays.stream(h).closed; }));
  EXPECT_EQ(stays.stream(h).body, "held");
  // With its claimed stream done, it goes as the first one did.
  EXPECT_EQ(get(stays, "/e"), "pool /e");
  EXPECT_EQ(server.seen->at(&Seen::claims), 6);
  EXPECT_EQ(server.seen->at(&Seen::pool), 6);
}

}  // namespace
}  // namespace httpserve::claimtest
