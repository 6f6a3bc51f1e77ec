// The server's bounds, each tried with the hostile client it is for: streams
// reset as fast as they open, more requests than handlers, idle connections,
// slow heads, uploads and answers left lying, a full descriptor table.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "lib/httpserve/server.h"
#include "lib/httpserve/wire_test.h"
#include "tests/support/missing_part.h"
#include "tests/support/process.h"

namespace httpserve {
namespace {

using namespace std::chrono_literals;

size_t entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}
size_t threadCount() { return entries("/proc/self/task"); }
size_t descriptorCount() { return entries("/proc/self/fd"); }

// Handlers that hold their place until the peer cancels them or the test
// lets them go, counting how many ran and how many at once. What they share
// outlives the server object: a handler may still be on its way out, or a
// cancellation on its way in, after the server has closed.
class HoldingServer {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> calls = 0, running = 0, peak = 0, cancelled = 0;
    // Handlers that were waiting when their cancellation came.
    std::atomic<int> cancelledWhileHeld = 0;
    // Handlers of /write/ whose answer could not all be written.
    std::atomic<int> writesFailed = 0;
    // Bytes of /write/ answers whose writes have returned.
    std::atomic<size_t> written = 0;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();

 public:
  explicit HoldingServer(ServerOptions options = {}) {
    auto s = wire::Listen(options);
    EXPECT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    serving_ = std::thread([this, st = st_] {
      (void)server_->Serve([st](Request& q, Response& r) { hold(st, q, r); });
    });
  }
  ~HoldingServer() {
    release();
    server_->Close();
    serving_.join();
  }
  int port() const { return server_->port(); }

  void release() {
    std::lock_guard lock(st_->mu);
    st_->released = true;
    st_->cv.notify_all();
  }
  // Waits until `pred` holds, a few seconds at most.
  bool waitUntil(const std::function<bool()>& pred) {
    std::unique_lock lock(st_->mu);
    return st_->cv.wait_for(lock, 10s, pred);
  }

  std::atomic<int>& calls = st_->calls;
  std::atomic<int>& running = st_->running;
  std::atomic<size_t>& written = st_->written;
  std::atomic<int>& peak = st_->peak;
  std::atomic<int>& cancelled = st_->cancelled;
  std::atomic<int>& cancelledWhileHeld = st_->cancelledWhileHeld;
  std::atomic<int>& writesFailed = st_->writesFailed;

 private:
  static void hold(const std::shared_ptr<State>& st, Request& req, Response& res) {
    {
      // Under the lock and told at once: a handler that then blocks in a
      // write would leave a test waiting on these until its wait ran out.
      std::lock_guard lock(st->mu);
      st->calls++;
      int now = ++st->running;
      for (int p = st->peak; now > p && !st->peak.compare_exchange_weak(p, now);) {
      }
      st->cv.notify_all();
    }
    // /read answers with the size of the body it read, /write/N with N bytes
    // written at once, as fast as they are taken, /big-head/N with a header
    // field of N bytes.
    if (req.target == "/read" || req.target.starts_with("/write/") ||
        req.target.starts_with("/big-head/")) {
      answer(st, req, res);
      st->running--;
      std::lock_guard lock(st->mu);
      st->cv.notify_all();
      return;
    }
    if (req.target == "/give-up-body") req.close();
    auto gone = std::make_shared<bool>(false);
    // A handler that goes on after its client has left.
    if (req.target != "/deaf")
      req.onCancel([st, gone] {
        std::lock_guard lock(st->mu);
        *gone = true;
        st->cancelled++;
        st->cv.notify_all();
      });
    std::unique_lock lock(st->mu);
    st->cv.notify_all();
    if (req.target != "/at-once") {
      st->cv.wait_for(lock, 20s, [&] { return st->released || *gone; });
      if (*gone) st->cancelledWhileHeld++;
    }
    st->running--;
    st->cv.notify_all();
    lock.unlock();
    res.start(200, {{"Content-Length", "2"}});
    res.write("ok");
  }

  static void answer(const std::shared_ptr<State>& st, Request& req, Response& res) {
    if (req.target.starts_with("/big-head/")) {
      size_t n = std::stoul(req.target.substr(10));
      if (!res.start(200, {{"x-big", std::string(n, 'a')}})) st->writesFailed++;
      res.write("ok");
      return;
    }
    if (req.target == "/read") {
      size_t size = 0;
      char buf[16 * 1024];
      for (base::Result<size_t> n; (n = req.read(buf, sizeof buf)) && *n > 0;) size += *n;
      res.start(200, {});
      res.write(std::to_string(size));
      return;
    }
    size_t left = std::stoul(req.target.substr(7));
    const std::string chunk(64 * 1024, 'x');
    res.start(200, {});
    for (; left > 0; left -= std::min(left, chunk.size())) {
      if (!res.write(std::string_view(chunk).substr(0, std::min(left, chunk.size())))) {
        st->writesFailed++;
        return;
      }
      st->written += std::min(left, chunk.size());
      std::lock_guard lock(st->mu);
      st->cv.notify_all();
    }
  }

  std::unique_ptr<Server> server_;
  std::thread serving_;
};

// Reads frames until GOAWAY or the end, acknowledging the server's settings.
struct H2Ending {
  std::optional<uint32_t> goaway;
  std::vector<wire::Frame> resets;
  int answers = 0;
};
H2Ending readToEnd(wire::Client& c, std::chrono::milliseconds wait = 10s) {
  wire::FrameReader frames(c);
  H2Ending out;
  while (auto f = frames.next(wait)) {
    if (f->type == wire::kSettings && !(f->flags & wire::kAck))
      c.send(wire::frame(wire::kSettings, wire::kAck, 0, ""));
    if (f->type == wire::kRstStream) out.resets.push_back(*f);
    if (f->type == wire::kHeaders) out.answers++;
    if (f->type == wire::kGoaway) {
      out.goaway = f->code();
      break;
    }
  }
  return out;
}

TEST(RapidReset, StreamsResetBehindTheirHeadersReachNoHandlerAndTheClientIsSentAway) {
  HoldingServer s;
  size_t threadsBefore = threadCount();
  wire::Client c(s.port());
  std::string burst = wire::preface();
  std::string block = wire::requestBlock({{"x-n", "1"}});
  for (uint32_t i = 0; i < 2000; i++) {
    uint32_t id = 1 + 2 * i;
    burst += wire::headers(id, block);
    burst += wire::rstStream(id);
  }
  ASSERT_TRUE(c.send(burst));
  H2Ending end = readToEnd(c);
  ASSERT_TRUE(end.goaway);
  EXPECT_EQ(*end.goaway, wire::kEnhanceYourCalm);
  EXPECT_TRUE(c.closedWithin(5s));
  // A pair split across two reads may start a handler, cancelled at once;
  // nowhere near one a stream.
  EXPECT_LE(s.calls, 50) << "handlers started";
  EXPECT_LE(s.peak, ServerOptions{}.maxHandlers);
  EXPECT_LE(threadCount(), threadsBefore + 60) << "threads";
  EXPECT_TRUE(s.waitUntil([&] { return s.running == 0; }));
}

TEST(RapidReset, WithoutTheBudgetResetStreamsStillReachNoHandler) {
  ServerOptions o;
  o.resetBurst = 1 << 20;
  HoldingServer s(o);
  s.release();
  wire::Client c(s.port());
  std::string burst = wire::preface();
  std::string block = wire::requestBlock();
  for (uint32_t i = 0; i < 2000; i++) {
    burst += wire::headers(1 + 2 * i, block);
    burst += wire::rstStream(1 + 2 * i);
  }
  burst += wire::headers(4001, block);
  ASSERT_TRUE(c.send(burst));
  wire::FrameReader frames(c);
  bool answered = false;
  while (auto f = frames.next(5s)) {
    if (f->type == wire::kHeaders && f->stream == 4001) answered = true;
    if (answered || f->type == wire::kGoaway) break;
  }
  EXPECT_TRUE(answered);
  EXPECT_LE(s.calls, 51);
}

TEST(RapidReset, AResetDuringTheHandlerCancelsIt) {
  HoldingServer s;
  wire::Client c(s.port());
  ASSERT_TRUE(c.send(wire::preface() + wire::headers(1, wire::requestBlock())));
  ASSERT_TRUE(s.waitUntil([&] { return s.running == 1; }));
  ASSERT_TRUE(c.send(wire::rstStream(1)));
  EXPECT_TRUE(s.waitUntil([&] { return s.cancelled == 1; }));
  // So does the connection going.
  wire::Client c2(s.port());
  ASSERT_TRUE(c2.send(wire::preface() + wire::headers(1, wire::requestBlock())));
  ASSERT_TRUE(s.waitUntil([&] { return s.calls == 2 && s.running == 1; }));
  ::shutdown(c2.fd(), SHUT_RDWR);
  EXPECT_TRUE(s.waitUntil([&] { return s.cancelled == 2; }));
  // And an HTTP/1.1 client that leaves.
  wire::Client c3(s.port());
  ASSERT_TRUE(c3.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(s.waitUntil([&] { return s.calls == 3 && s.running == 1; }));
  ::shutdown(c3.fd(), SHUT_RDWR);
  EXPECT_TRUE(s.waitUntil([&] { return s.cancelled == 3; }));
  EXPECT_EQ(s.calls, 3);
}

// Asks for /at-once on a kept-alive HTTP/1.1 connection: the answer, which
// ends in "ok" unless it did not come whole.
std::string askAtOnce(wire::Client& c) {
  if (!c.send("GET /at-once HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return "";
  std::string answer;
  while (!answer.ends_with("\r\n\r\nok")) {
    std::string part = c.receive(4096, 5s);
    if (part.empty()) break;
    answer += part;
  }
  return answer;
}

TEST(RapidReset, EachRequestOfAKeptAliveHTTP1ConnectionIsCancelledWhenItsClientLeaves) {
  HoldingServer s;
  wire::Client c(s.port());
  // Requests answered at once keep the connection's watch between them.
  for (int i = 1; i <= 3; i++) {
    std::string answer = askAtOnce(c);
    ASSERT_TRUE(answer.ends_with("\r\n\r\nok")) << "request " << i << ": " << answer;
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  }
  EXPECT_TRUE(s.waitUntil([&] { return s.calls == 3 && s.running == 0; }));
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(s.waitUntil([&] { return s.calls == 4 && s.running == 1; }));
  ::shutdown(c.fd(), SHUT_RDWR);
  EXPECT_TRUE(s.waitUntil([&] { return s.cancelledWhileHeld == 1; }));
  // A connection that leaves between requests cancels nothing (a request
  // answered at once may still hear of its client's leaving, before the
  // server is done with it), and the next one on the same descriptor
  // number is watched afresh.
  {
    wire::Client idle(s.port());
    ASSERT_TRUE(idle.send("GET /at-once HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_FALSE(idle.receive(4096, 5s).empty());
  }
  for (int i = 0; i < 20; i++) {
    wire::Client again(s.port());
    ASSERT_TRUE(again.send("GET /at-once HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_FALSE(again.receive(4096, 5s).empty());
  }
  wire::Client last(s.port());
  ASSERT_TRUE(last.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(s.waitUntil([&] { return s.calls == 26 && s.running == 1; }));
  EXPECT_EQ(s.cancelledWhileHeld, 1);
  ::shutdown(last.fd(), SHUT_RDWR);
  EXPECT_TRUE(s.waitUntil([&] { return s.cancelledWhileHeld == 2; }));
}

TEST(RapidReset, AnHTTP1HandlerThatGivesUpTheBodyIsCancelledOnlyByAReset) {
  HoldingServer s;
  const std::string request =
      "POST /give-up-body HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nab";
  {
    wire::Client c(s.port());
    ASSERT_TRUE(c.send(request));
    ASSERT_TRUE(s.waitUntil([&] { return s.running == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(s.cancelled, 0) << "its own shut reading side taken for the peer's";
    s.release();
    std::string answer = c.receiveAll(5s);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK") << answer;
  }
  HoldingServer s2;
  wire::Client c(s2.port());
  ASSERT_TRUE(c.send(request));
  ASSERT_TRUE(s2.waitUntil([&] { return s2.running == 1; }));
  c.reset();
  EXPECT_TRUE(s2.waitUntil([&] { return s2.cancelled == 1; }));
}

TEST(Streams, OnesThatComeWhileAHandlerRunsStartTheirsAndAreAnswered) {
  HoldingServer s;
  wire::Client c(s.port());
  ASSERT_TRUE(c.send(wire::preface() + wire::headers(1, wire::requestBlock())));
  ASSERT_TRUE(s.waitUntil([&] { return s.running == 1; }));
  // The first handler holds the thread that read its request.
  ASSERT_TRUE(c.send(wire::headers(3, wire::requestBlock())));
  EXPECT_TRUE(s.waitUntil([&] { return s.running == 2; }));
  s.release();
  wire::FrameReader frames(c);
  std::set<uint32_t> answered;
  while (answered.size() < 2) {
    auto f = frames.next(5s);
    ASSERT_TRUE(f) << "answered " << answered.size();
    if (f->type == wire::kHeaders) answered.insert(f->stream);
  }
  EXPECT_EQ(answered, (std::set<uint32_t>{1, 3}));
}

// Streams past the handlers wait for one, those of all connections in
// turn, and are refused only once they have waited too long; HTTP/1.1 is
// answered 503 at once.
TEST(HandlerLimit, StreamsPastItWaitTheirTurnAndHTTP1Gets503) {
  struct Case {
    const char* name;
    std::chrono::milliseconds wait;
    int refused;  // of the 6 streams past the 4 handlers
  };
  const Case cases[] = {
      {"released in time", 60s, 0},
      {"waited too long", 200ms, 6},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ServerOptions o;
    o.maxHandlers = 4;
    o.handlerWait = k.wait;
    HoldingServer s(o);
    wire::Client c(s.port());
    std::string burst = wire::preface();
    for (uint32_t id = 1; id <= 2 * 10; id += 2) burst += wire::headers(id, wire::requestBlock());
    ASSERT_TRUE(c.send(burst));
    ASSERT_TRUE(s.waitUntil([&] { return s.running == 4; })) << s.running << " " << s.calls;
    std::string answer =
        wire::Client::exchange(s.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 503 Service Unavailable") << answer;
    wire::FrameReader frames(c);
    int refused = 0;
    while (refused < k.refused) {
      auto f = frames.next(10s);
      ASSERT_TRUE(f) << "refused " << refused;
      if (f->type == wire::kRstStream) {
        EXPECT_EQ(f->code(), wire::kRefusedStream);
        refused++;
      }
    }
    EXPECT_EQ(s.calls, 4);
    s.release();
    int answered = 0;
    while (answered < 10 - k.refused) {
      auto f = frames.next(10s);
      ASSERT_TRUE(f) << "answered " << answered;
      EXPECT_NE(f->type, wire::kRstStream) << "stream " << f->stream;
      answered += f->type == wire::kHeaders;
    }
    EXPECT_EQ(s.calls, 10 - k.refused);
    EXPECT_EQ(s.peak, 4);
  }
}

// Streams within the advertised limits, more of them than handlers, all
// get an answer: h2load's clients each keep 100 streams open at once.
TEST(HandlerLimit, StreamsWithinTheAdvertisedLimitsAreAllAnswered) {
  if (testsupport::runProcess({"/bin/sh", "-c", "command -v h2load"}).status != 0)
    TOVRA_MISSING_PART() << "h2load is not installed";
  HoldingServer s;
  auto r = testsupport::runProcess({"h2load", "-n", "4000", "-c", "4", "-m", "100",
                                    fmt::format("http://127.0.0.1:{}/at-once", s.port())});
  // Whatever else h2load printed is the server's doing: a run cut short says nothing of its
  // requests.
  EXPECT_NE(r.out.find("4000 succeeded, 0 failed"), std::string::npos) << r.out << r.err;
}

// No one connection takes every handler: past its share its streams wait,
// and another connection's are served.
TEST(HandlerLimit, OneConnectionTakesNoMoreThanItsShare) {
  ServerOptions o;
  o.maxHandlers = 8;
  o.maxHandlersPerConnection = 4;
  HoldingServer s(o);
  wire::Client greedy(s.port());
  std::string burst = wire::preface();
  for (uint32_t id = 1; id <= 2 * 20; id += 2)
    burst += wire::headers(id, wire::requestBlock({}, "POST", "/"), false);
  ASSERT_TRUE(greedy.send(burst));
  ASSERT_TRUE(s.waitUntil([&] { return s.running == 4; }));
  wire::Client other(s.port());
  ASSERT_TRUE(
      other.send(wire::preface() + wire::headers(1, wire::requestBlock({}, "GET", "/at-once"))));
  wire::FrameReader frames(other);
  bool answered = false;
  while (auto f = frames.next(10s)) {
    if (f->type == wire::kSettings && !(f->flags & wire::kAck))
      other.send(wire::frame(wire::kSettings, wire::kAck, 0, ""));
    if (f->type == wire::kHeaders && f->stream == 1) {
      answered = true;
      break;
    }
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(s.calls, 4 + 1);
}

TEST(IdleTimeout, IdleConnectionsAreClosedAndBusyOnesKept) {
  ServerOptions o;
  o.idleTimeout = 300ms;
  HoldingServer s(o);
  wire::Client silent(s.port());
  EXPECT_TRUE(silent.closedWithin(5s));
  wire::Client h2(s.port());
  ASSERT_TRUE(h2.send(wire::preface()));
  H2Ending end = readToEnd(h2, 5s);
  ASSERT_TRUE(end.goaway);
  EXPECT_EQ(*end.goaway, 0u);
  EXPECT_TRUE(h2.closedWithin(5s));

  // A stream waiting for its answer is not idle.
  wire::Client busy(s.port());
  ASSERT_TRUE(busy.send(wire::preface() + wire::headers(1, wire::requestBlock())));
  ASSERT_TRUE(s.waitUntil([&] { return s.running == 1; }));
  std::this_thread::sleep_for(900ms);
  s.release();
  end = readToEnd(busy, 5s);
  EXPECT_EQ(end.answers, 1);
  EXPECT_EQ(s.cancelled, 0);
}

// Waits until the process has no more descriptors than `n`, a few seconds at
// most: the server's side closes a moment after the client's.
bool descriptorsBackTo(size_t n) {
  for (int i = 0; i < 100; i++) {
    if (descriptorCount() <= n) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(Descriptors, AFinishedConnectionKeepsNone) {
  HoldingServer s;
  s.release();
  size_t before = descriptorCount();
  for (int i = 0; i < 10; i++) {
    wire::Client::exchange(s.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    wire::Client h2(s.port());
    h2.send(wire::preface() + wire::headers(1, wire::requestBlock()) +
            wire::headers(3, wire::requestBlock()) + wire::rstStream(3));
    readToEnd(h2, 200ms);
  }
  EXPECT_TRUE(descriptorsBackTo(before)) << descriptorCount() << " descriptors, " << before;
}

TEST(Descriptors, AHandlerThatOutlivesItsConnectionHoldsNone) {
  HoldingServer s;
  size_t before = descriptorCount();
  {
    wire::Client h2(s.port());
    ASSERT_TRUE(
        h2.send(wire::preface() + wire::headers(1, wire::requestBlock({}, "GET", "/deaf"))));
    ASSERT_TRUE(s.waitUntil([&] { return s.running == 1; }));
  }
  EXPECT_TRUE(descriptorsBackTo(before)) << descriptorCount() << " descriptors, " << before;
  EXPECT_EQ(s.running, 1);
}

#if HTTPSERVE_TEST_LOOPS
// An HTTP/2 connection on a loop holds its socket and nothing more, so that
// the connections the server keeps cost what maxConnections counts.
TEST(Descriptors, AConnectionOnALoopHoldsItsSocketAlone) {
  HoldingServer s;
  s.release();
  size_t before = descriptorCount();
  wire::H2Client c(s.port());
  int32_t id = c.request("GET", "/");
  ASSERT_TRUE(c.runUntil([&] { return c.stream(id).closed; }));
  EXPECT_EQ(c.stream(id).status, "200");
  // The client's end and the server's.
  EXPECT_EQ(descriptorCount(), before + 2);
}
#endif

// Run in a process of its own by the next test: lowers its own descriptor
// limit, fills the table, queues one connection that the server has no
// descriptor to accept, and reports the CPU time the process spent in a
// second of that beside the time that passed, and whether the connection was
// served once descriptors were free again.
TEST(DescriptorLimit, DISABLED_Child) {
  HoldingServer s;
  s.release();
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = descriptorCount() + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  ::close(filler.back());
  filler.pop_back();
  wire::Client queued(s.port());
  ASSERT_TRUE(queued.connected());
  ASSERT_TRUE(queued.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  std::this_thread::sleep_for(200ms);
  rusage before{}, after{};
  auto start = std::chrono::steady_clock::now();
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(1s);
  getrusage(RUSAGE_SELF, &after);
  auto passed = std::chrono::steady_clock::now() - start;
  auto ms = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000 +
           (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000;
  };
  std::cout << "cpu-ms " << ms(after) - ms(before) << " wall-ms "
            << std::chrono::duration_cast<std::chrono::milliseconds>(passed).count() << "\n";
  for (int fd : filler) ::close(fd);
  std::string answer = queued.receiveAll();
  std::cout << "after: " << answer.substr(0, answer.find("\r\n")) << "\n";
}

TEST(DescriptorLimit, TheAcceptLoopWaitsInsteadOfSpinning) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  auto r = testsupport::runProcess(
      {self, "--gtest_filter=DescriptorLimit.DISABLED_Child", "--gtest_also_run_disabled_tests"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  int cpu = 0, wall = 0;
  size_t at = r.out.find("cpu-ms ");
  ASSERT_NE(at, std::string::npos) << r.out;
  ASSERT_EQ(std::sscanf(r.out.c_str() + at, "cpu-ms %d wall-ms %d", &cpu, &wall), 2) << r.out;
  // A loop that spins on the refused accept takes the better part of a core for as long as it
  // is let run, on a loaded machine too; one that waits wakes a dozen times and takes a few
  // milliseconds, under the sanitizers too. A tenth of the time that passed tells them apart.
  EXPECT_LT(cpu * 10, wall) << r.out;
  EXPECT_NE(r.out.find("after: HTTP/1.1 200 OK"), std::string::npos) << r.out;
}

TEST(FlowControl, AnUploadLeftUnreadHoldsOnlyItsOwnStream) {
  HoldingServer s;
  wire::H2Client c(s.port());
  int32_t held = c.request("POST", "/", std::string(4 << 20, 'a'));
  // Its handler reads nothing: the upload stops once its stream's window is
  // spent.
  ASSERT_TRUE(c.runUntil([&] { return s.running == 1 && c.stream(held).sent >= (1 << 20); }));
  int32_t passing = c.request("POST", "/read", std::string(200'000, 'b'));
  ASSERT_TRUE(c.runUntil([&] { return c.stream(passing).closed; }))
      << "sent " << c.stream(passing).sent;
  EXPECT_EQ(c.stream(passing).status, "200");
  EXPECT_EQ(c.stream(passing).body, "200000");
  EXPECT_EQ(c.stream(held).sent, size_t(1 << 20));
  s.release();
  EXPECT_TRUE(c.runUntil([&] { return c.stream(held).closed; }));
  EXPECT_EQ(c.stream(held).status, "200");
}

TEST(FlowControl, APeerThatTakesNothingOfAnAnswerIsLetGo) {
  struct Case {
    const char* name;
    const char* path;
    bool pinging;
  };
  const Case cases[] = {
      {"a long answer, the peer silent", "/write/67108864", false},
      {"a long answer, the peer pinging", "/write/67108864", true},
      {"a short answer, the peer silent", "/write/100000", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ServerOptions o;
    o.idleTimeout = 500ms;
    o.sendTimeout = 500ms;
    HoldingServer s(o);
    wire::Client c(s.port());
    // A window of nothing for each stream, never raised.
    ASSERT_TRUE(
        c.send(std::string(wire::kPreface) +
               wire::frame(wire::kSettings, 0, 0, wire::setting(wire::kInitialWindowSize, 0)) +
               wire::headers(1, wire::requestBlock({}, "GET", k.path))));
    wire::FrameReader frames(c);
    std::optional<wire::Frame> end;  // GOAWAY, or the stream's reset
    auto until = std::chrono::steady_clock::now() + 20s;
    auto pinged = std::chrono::steady_clock::now();
    while (!end && std::chrono::steady_clock::now() < until) {
      auto f = frames.next(k.pinging ? 50ms : 10s);
      if (k.pinging && std::chrono::steady_clock::now() - pinged >= 50ms) {
        if (!c.send(wire::frame(wire::kPing, 0, 0, std::string(8, '\0')))) break;
        pinged = std::chrono::steady_clock::now();
      }
      if (!f) {
        if (k.pinging) continue;
        break;
      }
      if (f->type == wire::kSettings && !(f->flags & wire::kAck))
        c.send(wire::frame(wire::kSettings, wire::kAck, 0, ""));
      // A silent peer loses the connection, perhaps after the stream; one
      // that keeps talking, the stream (or the connection, when too slow
      // to ping in time on a loaded machine).
      if (f->type == wire::kGoaway || (k.pinging && f->type == wire::kRstStream)) end = f;
      if (f->type == wire::kRstStream) {
        EXPECT_EQ(f->stream, 1u);
        EXPECT_EQ(f->code(), wire::kCancel);
      }
    }
    ASSERT_TRUE(end) << "the connection was kept";
    EXPECT_TRUE(s.waitUntil([&] { return s.running == 0; })) << "the handler is held";
  }
}

// A peer that keeps pinging keeps no connection that serves nothing: with
// no request, or with its answer done and the request left open, it is told
// to go at the idle time; a handler still at work keeps it.
TEST(IdleTimeout, PingsKeepNoConnectionThatServesNothing) {
  struct Case {
    const char* name;
    std::string request;
    bool kept;
  };
  const Case cases[] = {
      {"nothing asked", "", false},
      {"an answer done, the request left open",
       wire::headers(1, wire::requestBlock({}, "POST", "/at-once"), false), false},
      {"a handler at work", wire::headers(1, wire::requestBlock({}, "GET", "/hold")), true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ServerOptions o;
    o.idleTimeout = 300ms;
    HoldingServer s(o);
    wire::Client c(s.port());
    ASSERT_TRUE(c.send(wire::preface() + k.request));
    wire::FrameReader frames(c);
    bool ended = false;
    // Well past the idle time, pinging all along.
    auto until = std::chrono::steady_clock::now() + (k.kept ? 1500ms : 10s);
    while (!ended && std::chrono::steady_clock::now() < until) {
      if (!c.send(wire::frame(wire::kPing, 0, 0, std::string(8, '\0')))) break;
      while (auto f = frames.next(50ms)) {
        if (f->type == wire::kSettings && !(f->flags & wire::kAck))
          c.send(wire::frame(wire::kSettings, wire::kAck, 0, ""));
        if (f->type == wire::kGoaway) {
          EXPECT_EQ(f->code(), 0u);  // NO_ERROR
          ended = true;
        }
      }
    }
    EXPECT_EQ(ended, !k.kept);
    if (k.kept) {
      EXPECT_EQ(s.running, 1);
    }
  }
}

// Sends `bytes` one at a time, `every` apart, then waits, until the server
// answers and closes or 10 s pass; what it answered, and whether it closed.
std::pair<std::string, bool> trickle(wire::Client& c, std::string_view bytes,
                                     std::chrono::milliseconds every) {
  auto until = std::chrono::steady_clock::now() + 10s;
  std::string answer;
  while (std::chrono::steady_clock::now() < until) {
    if (!bytes.empty()) {
      if (!c.send(bytes.substr(0, 1))) return {answer, true};
      bytes.remove_prefix(1);
    }
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(every.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) return {answer, true};
    answer.append(buf, static_cast<size_t>(n));
  }
  return {answer, false};
}

TEST(HeadTimeout, AHeadThatTakesTooLongIsCut) {
  ServerOptions o;
  o.headTimeout = 300ms;
  o.idleTimeout = 60s;
  HoldingServer s(o);
  s.release();
  struct Case {
    const char* name;
    std::string head;
    const char* answer;
  };
  const Case cases[] = {
      {"nothing at all", "", ""},
      {"a header byte at a time",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: " + std::string(400, 'a'),
       "HTTP/1.1 408 Request Timeout"},
      {"line breaks before the request", std::string(400, '\n'), "HTTP/1.1 408 Request Timeout"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    wire::Client c(s.port());
    auto [answer, closed] = trickle(c, k.head, 50ms);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), k.answer) << answer;
  }
  EXPECT_EQ(s.calls, 0);
  // A kept-alive connection waits for its next request on the idle timeout.
  wire::Client c(s.port());
  for (int i = 0; i < 2; i++) {
    if (i) std::this_thread::sleep_for(1s);
    std::string answer = askAtOnce(c);
    EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << "request " << i << ": " << answer;
  }
}

TEST(HeadTimeout, AtTheConnectionLimitAHeadUnderWayGivesWay) {
  ServerOptions o;
  o.maxConnections = 4;
  o.headTimeout = 60s;
  HoldingServer s(o);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::vector<std::unique_ptr<wire::Client>> busy;
  for (int i = 0; i < 3; i++) {
    busy.push_back(std::make_unique<wire::Client>(s.port()));
    ASSERT_TRUE(busy.back()->send(request));
  }
  ASSERT_TRUE(s.waitUntil([&] { return s.running == 3; }));
  wire::Client slow(s.port());
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  wire::Client fresh(s.port());
  ASSERT_TRUE(fresh.send("GET /at-once HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  std::string answer = fresh.receiveAll();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  answer = slow.receiveAll();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout")) << answer;
  // Connections under way keep their place.
  s.release();
  for (auto& c : busy) {
    answer = c->receiveAll();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  }
}

// At the connection limit a connection with nothing under way gives its
// place to a new client, the one idle the longest first, as its client saw
// it: from the moment it had its answer (or its stream's end), so that a new
// client answered since counts as idle for less time; one with a request
// under way keeps it.
TEST(ConnectionLimit, AConnectionWithNothingUnderWayGivesWay) {
  auto answerEnds = [](const wire::Frame& f) {
    return f.stream == 1 && (f.flags & wire::kEndStream) &&
           (f.type == wire::kData || f.type == wire::kHeaders);
  };
  auto serverSettings = [](const wire::Frame& f) {
    return f.type == wire::kSettings && !(f.flags & wire::kAck);
  };
  auto streamReset = [](const wire::Frame& f) {
    return f.type == wire::kRstStream && f.stream == 1;
  };
  struct Case {
    const char* name;
    std::string idle;  // what the idle connections sent, over HTTP/2
    // The server's frame that the idle connection waits for; HTTP/1.1
    // waits for its answer.
    std::function<bool(const wire::Frame&)> last;
  };
  const Case cases[] = {
      {"HTTP/1.1 between two requests", "", nullptr},
      {"HTTP/2 with its answers done",
       wire::preface() + wire::headers(1, wire::requestBlock({}, "GET", "/at-once")), answerEnds},
      {"HTTP/2 with nothing asked", wire::preface(), serverSettings},
      // Reset by its handler's thread, while the connection's reader sleeps.
      {"HTTP/2 with a body that stopped coming",
       wire::preface() + wire::headers(1, wire::requestBlock({}, "POST", "/read"), false) +
           wire::frame(wire::kData, 0, 1, "abc"),
       streamReset},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ServerOptions o;
    o.maxConnections = 3;
    o.idleTimeout = 120s;
    o.headTimeout = 120s;
    o.bodyTimeout = 300ms;
    HoldingServer s(o);
    wire::Client busy(s.port());
    ASSERT_TRUE(busy.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(s.waitUntil([&] { return s.running == 1; }));
    std::vector<std::unique_ptr<wire::Client>> idle;
    for (int i = 0; i < 2; i++) {
      idle.push_back(std::make_unique<wire::Client>(s.port()));
      wire::Client& c = *idle.back();
      if (!k.last) {
        ASSERT_TRUE(askAtOnce(c).ends_with("\r\n\r\nok")) << "idle connection " << i;
        continue;
      }
      ASSERT_TRUE(c.send(k.idle));
      wire::FrameReader frames(c);
      std::optional<wire::Frame> f;
      while ((f = frames.next(10s)) && !k.last(*f)) {
      }
      ASSERT_TRUE(f) << "idle connection " << i;
    }
    // Each new client stays, answered, so that the next one takes the place
    // of the second idle connection, which has waited longer than it.
    std::vector<std::unique_ptr<wire::Client>> fresh;
    for (size_t i = 0; i < idle.size(); i++) {
      fresh.push_back(std::make_unique<wire::Client>(s.port()));
      std::string answer = askAtOnce(*fresh.back());
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << "client " << i << ": " << answer;
      EXPECT_TRUE(idle[i]->closedWithin(10s)) << "idle connection " << i;
    }
    for (size_t i = 0; i < fresh.size(); i++) {
      std::string answer = askAtOnce(*fresh[i]);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << "client " << i << " again: " << answer;
    }
    s.release();
    std::string answer = busy.receive(4096, 10s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  }
}

// Reads frames, acknowledging the server's settings unless `ack` is false
// (inside a header block, where no other frame may come), until `until`
// holds for one, the connection ends or 10 s pass; that frame.
std::optional<wire::Frame> readUntil(wire::Client& c, wire::FrameReader& frames,
                                     const std::function<bool(const wire::Frame&)>& until,
                                     bool ack = true) {
  while (auto f = frames.next(10s)) {
    if (ack && f->type == wire::kSettings && !(f->flags & wire::kAck))
      c.send(wire::frame(wire::kSettings, wire::kAck, 0, ""));
    if (until(*f)) return f;
  }
  return std::nullopt;
}

// Over HTTP/2 a header block has the head's deadline: from the preface to
// the end of the first one, and from its first byte for each later one.
TEST(HeadTimeout, AnHTTP2HeaderBlockThatTakesTooLongEndsTheConnection) {
  const std::string open = wire::frame(wire::kHeaders, 0, 3, wire::requestBlock());
  struct Case {
    const char* name;
    std::string sent;
    bool closed;
    bool inBlock = false;  // the server's settings then go unacknowledged
  };
  const Case cases[] = {
      {"the preface alone", wire::preface(), true},
      {"a first block without its end",
       wire::preface() + wire::frame(wire::kHeaders, 0, 1, wire::requestBlock()), true, true},
      {"a later block without its end",
       wire::preface() + wire::headers(1, wire::requestBlock({}, "GET", "/at-once")) + open, true,
       true},
      {"a request answered, then nothing",
       wire::preface() + wire::headers(1, wire::requestBlock({}, "GET", "/at-once")), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ServerOptions o;
    o.headTimeout = 300ms;
    o.idleTimeout = 60s;
    HoldingServer s(o);
    wire::Client c(s.port());
    ASSERT_TRUE(c.send(k.sent));
    wire::FrameReader frames(c);
    auto goaway = readUntil(
        c, frames, [](const wire::Frame& f) { return f.type == wire::kGoaway; }, !k.inBlock);
    EXPECT_EQ(goaway.has_value(), k.closed);
    if (k.closed && goaway) {
      // NO_ERROR: the deadline's end, not a fault of the frames.
      EXPECT_EQ(goaway->code(), 0u);
      EXPECT_TRUE(c.closedWithin(10s));
    }
  }
}

// A header block that keeps coming, each piece well within the deadline of
// the one before, is still cut at the deadline of its first byte.
TEST(HeadTimeout, AnHTTP2HeaderBlockTrickledInContinuationsIsCut) {
  ServerOptions o;
  o.headTimeout = 1s;
  o.idleTimeout = 60s;
  HoldingServer s(o);
  wire::Client c(s.port());
  // A HEADERS frame and seven CONTINUATION frames (nghttp2 takes no more for one block), none
  // of them the block's end, half the deadline apart: 3.5 s of a block.
  const std::string block = wire::requestBlock({{"x-slow", std::string(100, 's')}});
  const size_t piece = block.size() / 8 + 1;
  ASSERT_TRUE(c.send(wire::preface() + wire::frame(wire::kHeaders, 0, 1, block.substr(0, piece))));
  wire::FrameReader frames(c);
  std::optional<wire::Frame> goaway;
  size_t sent = 1;
  for (size_t at = piece; !goaway && at < block.size(); at += piece) {
    auto until = std::chrono::steady_clock::now() + 500ms;
    for (auto now = until - 500ms; !goaway && now < until; now = std::chrono::steady_clock::now()) {
      // The server's settings go unacknowledged: nothing but the block's frames may come
      // before its end.
      auto f = frames.next(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
      if (!f) break;
      if (f->type == wire::kGoaway) goaway = f;
    }
    if (!goaway && c.send(wire::frame(wire::kContinuation, 0, 1, block.substr(at, piece)))) sent++;
  }
  ASSERT_TRUE(goaway) << "the whole block was sent, " << sent << " frames";
  // NO_ERROR: the deadline's end, not a fault of the frames.
  EXPECT_EQ(goaway->code(), 0u);
  EXPECT_LT(sent, 8u);
  EXPECT_TRUE(c.closedWithin(10s));
  EXPECT_EQ(s.calls, 0);
}

// A stream whose body stops coming is reset at the body's deadline, however
// the peer keeps the connection itself busy meanwhile.
TEST(BodyTimeout, AnHTTP2BodyThatStopsComingFreesItsHandler) {
  for (bool pinging : {false, true}) {
    SCOPED_TRACE(pinging ? "pinging all along" : "silent");
    ServerOptions o;
    o.bodyTimeout = 300ms;
    HoldingServer s(o);
    wire::Client c(s.port());
    ASSERT_TRUE(c.send(wire::preface() +
                       wire::headers(1, wire::requestBlock({}, "POST", "/read"), false) +
                       wire::frame(wire::kData, 0, 1, "abc")));
    wire::FrameReader frames(c);
    std::optional<wire::Frame> reset;
    // A ping every 50 ms, for 10 s at most: thirty times the deadline.
    auto until = std::chrono::steady_clock::now() + 10s;
    auto pinged = std::chrono::steady_clock::now() - 1s;
    while (!reset && std::chrono::steady_clock::now() < until) {
      if (pinging && std::chrono::steady_clock::now() - pinged >= 50ms) {
        if (!c.send(wire::frame(wire::kPing, 0, 0, std::string(8, '\0')))) break;
        pinged = std::chrono::steady_clock::now();
      }
      auto f = frames.next(pinging ? 50ms : 10s);
      if (!f && !pinging) break;
      if (f && f->type == wire::kSettings && !(f->flags & wire::kAck))
        c.send(wire::frame(wire::kSettings, wire::kAck, 0, ""));
      if (f && f->type == wire::kRstStream) reset = f;
    }
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->stream, 1u);
    EXPECT_EQ(reset->code(), wire::kCancel);
    EXPECT_TRUE(s.waitUntil([&] { return s.running == 0; }));
  }
}

// An answer whose handler has returned, held for a peer that never opens
// its window, is given up at the send time however the peer keeps talking.
TEST(SendTimeout, AHeldAnswerTheKeptAlivePeerTakesNothingOfIsReset) {
  struct Case {
    const char* name;
    std::string frame;  // sent every 50 ms
  };
  const Case cases[] = {
      {"pings", wire::frame(wire::kPing, 0, 0, std::string(8, '\0'))},
      {"empty settings", wire::frame(wire::kSettings, 0, 0, "")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ServerOptions o;
    o.sendTimeout = 300ms;
    o.idleTimeout = 60s;
    HoldingServer s(o);
    wire::Client c(s.port());
    ASSERT_TRUE(
        c.send(std::string(wire::kPreface) +
               wire::frame(wire::kSettings, 0, 0, wire::setting(wire::kInitialWindowSize, 0)) +
               wire::headers(1, wire::requestBlock({}, "GET", "/write/100000"))));
    wire::FrameReader frames(c);
    std::optional<wire::Frame> end;
    for (int i = 0; i < 200 && !end; i++) {
      ASSERT_TRUE(c.send(k.frame));
      while (auto f = frames.next(50ms)) {
        if (f->type == wire::kSettings && !(f->flags & wire::kAck))
          c.send(wire::frame(wire::kSettings, wire::kAck, 0, ""));
        if (f->type == wire::kRstStream || f->type == wire::kGoaway) end = f;
      }
    }
    ASSERT_TRUE(end) << "the answer was held";
    EXPECT_EQ(end->type, wire::kRstStream);
    EXPECT_EQ(end->code(), wire::kCancel);
  }
}

// What all peers hold unread is bounded: past it, a handler's write waits
// until some of it goes, even for a peer that takes its answer at once.
TEST(SendTimeout, AnswersHeldForPeersAreBoundedInAll) {
  ServerOptions o;
  o.maxHeldAnswers = 256 * 1024;
  HoldingServer s(o);
  std::vector<std::unique_ptr<wire::Client>> stalled;
  for (int i = 0; i < 2; i++) {
    stalled.push_back(std::make_unique<wire::Client>(s.port()));
    ASSERT_TRUE(stalled.back()->send(
        std::string(wire::kPreface) +
        wire::frame(wire::kSettings, 0, 0, wire::setting(wire::kInitialWindowSize, 0)) +
        wire::headers(1, wire::requestBlock({}, "GET", "/write/200000"))));
    ASSERT_TRUE(s.waitUntil([&] { return s.calls == i + 1; }));
  }
  // A write is let through while what is held is under the bound, and the two answers together
  // are larger than it: they stop once what they hold has reached it, in whatever order their
  // writes came. Until then, the new client's answer could still go through.
  ASSERT_TRUE(s.waitUntil([&] { return s.written >= o.maxHeldAnswers; }));
  wire::H2Client c(s.port());
  int32_t id = c.request("GET", "/write/100000");
  EXPECT_FALSE(c.runUntil([&] { return c.stream(id).closed; }, 500ms)) << "answered past the bound";
  stalled.clear();
  ASSERT_TRUE(c.runUntil([&] { return c.stream(id).closed; }));
  EXPECT_EQ(c.stream(id).status, "200");
  EXPECT_EQ(c.stream(id).body.size(), 100000u);
}

// An answer whose header block the peer said it would not take, or that
// nghttp2 could not send whole, is answered 502 instead of never.
TEST(HeaderListBound, AnAnswerPastThePeersBoundIs502) {
  struct Case {
    const char* name;
    uint32_t peerBound;  // 0: none said
    size_t field;
    std::string status;
  };
  const Case cases[] = {
      {"past the peer's own bound", 4096, 8000, "502"},
      {"past the server's bound", 0, 70000, "502"},
      {"within both", 4096, 1000, "200"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    HoldingServer s;
    wire::Client c(s.port());
    std::string settings = k.peerBound ? wire::setting(wire::kMaxHeaderListSize, k.peerBound) : "";
    ASSERT_TRUE(c.send(
        std::string(wire::kPreface) + wire::frame(wire::kSettings, 0, 0, settings) +
        wire::headers(1, wire::requestBlock({}, "GET", "/big-head/" + std::to_string(k.field)))));
    wire::FrameReader frames(c);
    auto head = readUntil(c, frames, [](const wire::Frame& f) {
      return (f.type == wire::kHeaders || f.type == wire::kRstStream) && f.stream == 1;
    });
    ASSERT_TRUE(head);
    ASSERT_EQ(head->type, wire::kHeaders);
    EXPECT_EQ(wire::firstStatus(head->payload), k.status);
  }
}

// What /proc/self/status says of this process's memory under `key`
// ("VmHWM:" its peak, "VmRSS:" now), in KiB.
size_t memoryKiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stoul(line.substr(key.size()));
  return 0;
}

// The output of one DISABLED_ test of this binary run in a process of its
// own, whose peak memory is then that test's.
std::string runChild(const std::string& test) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = 0;
  auto r =
      testsupport::runProcess({self, "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return r.out;
}

// The number that follows `key` in `out`, or -1.
long long reported(const std::string& out, const std::string& key) {
  size_t at = out.find(key + " ");
  return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + key.size() + 1);
}

// Run by the next test: more connections than handlers, each with 64
// uploads of up to 1 MiB that never end, to handlers that read none of
// them; the rest wait for a handler. Reports how much the process's peak
// memory rose over the flood.
TEST(RequestBodies, DISABLED_FloodChild) {
  ServerOptions o;
  o.maxHandlers = 4;
  o.maxHeldRequests = 4 << 20;
  HoldingServer s(o);
  size_t before = memoryKiB("VmRSS:");
  std::atomic<int> settled = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; i++)
    clients.emplace_back([&] {
      wire::H2Client c(s.port());
      for (int j = 0; j < 64; j++) c.requestUnended("POST", "/", 1 << 20);
      settled += c.settle();
    });
  for (auto& t : clients) t.join();
  std::cout << "settled " << settled << "\npeak-kib " << memoryKiB("VmHWM:") - before << "\n";
}

TEST(RequestBodies, AFloodOfUnfinishedBodiesHoldsNoMoreThanTheBound) {
  std::string out = runChild("RequestBodies.DISABLED_FloodChild");
  EXPECT_EQ(reported(out, "settled"), 8) << out;
  // Unbounded, the 512 streams' windows alone would let in 512 MiB. Held
  // to 4 MiB, the flood takes some 8 MiB in all; a sanitizer's own memory
  // (ThreadSanitizer's for the threads, above all) comes on top.
  long long peak = reported(out, "peak-kib");
  ASSERT_GE(peak, 0) << out;
  EXPECT_LT(peak, 128 * 1024) << out;
}

// A stream that waits for a handler is let send a little of its body, and
// the rest once its handler starts.
TEST(RequestBodies, AStreamWaitingForAHandlerHasASmallWindow) {
  ServerOptions o;
  o.maxHandlers = 1;
  HoldingServer s(o);
  wire::H2Client c(s.port());
  int32_t first = c.requestUnended("POST", "/", 1 << 20);
  int32_t waiting = c.requestUnended("POST", "/", 1 << 20);
  ASSERT_TRUE(c.settle());
  EXPECT_TRUE(s.waitUntil([&] { return s.calls == 1; }));
  EXPECT_EQ(c.stream(first).sent, size_t(1 << 20));
  // Or what it could send before the server's settings came.
  EXPECT_LE(c.stream(waiting).sent, size_t(64 * 1024));
  EXPECT_FALSE(c.stream(waiting).closed);
}

// The heads of requests that wait for a handler count in the same bound:
// past it the next stream is refused, which a client may send again.
TEST(RequestBodies, HeadsWaitingForAHandlerCountInTheBound) {
  ServerOptions o;
  o.maxHandlers = 1;
  o.maxHeldRequests = 64 * 1024;
  HoldingServer s(o);
  wire::Client c(s.port());
  std::string burst = wire::preface();
  for (uint32_t id = 1; id <= 2 * 10; id += 2)
    burst += wire::headers(id, wire::requestBlock({{"x-big", std::string(10'000, 'a')}}));
  ASSERT_TRUE(c.send(burst));
  wire::FrameReader frames(c);
  auto refused =
      readUntil(c, frames, [](const wire::Frame& f) { return f.type == wire::kRstStream; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code(), wire::kRefusedStream);
  // Six heads of some 10 KiB wait within 64 KiB, beside the one served.
  EXPECT_GE(refused->stream, 13u);
  EXPECT_TRUE(s.waitUntil([&] { return s.calls == 1; }));
}

// More connections than handlers, each with bodies that stopped coming, to
// handlers that wait for the rest: a new client over either protocol is
// served all the same, before any of their deadlines.
TEST(BodyWaits, ANewClientIsServedWhileMoreConnectionsThanHandlersHoldSilentBodies) {
  ServerOptions o;
  o.maxHandlers = 8;
  o.handlerWait = 60s;
  o.bodyTimeout = 60s;
  HoldingServer s(o);
  std::vector<std::unique_ptr<wire::Client>> holding;
  for (int i = 0; i < 6; i++) {
    holding.push_back(std::make_unique<wire::Client>(s.port()));
    std::string burst = wire::preface();
    for (uint32_t id = 1; id <= 7; id += 2)
      burst += wire::headers(id, wire::requestBlock({}, "POST", "/read"), false) +
               wire::frame(wire::kData, 0, id, "abc");
    ASSERT_TRUE(holding.back()->send(burst));
    holding.push_back(std::make_unique<wire::Client>(s.port()));
    ASSERT_TRUE(holding.back()->send(
        "POST /read HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n0123456789"));
  }
  ASSERT_TRUE(s.waitUntil([&] { return s.calls >= 8; }));
  std::string answer = askAtOnce(*std::make_unique<wire::Client>(s.port()));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  wire::H2Client c(s.port());
  int32_t id = c.request("GET", "/at-once");
  ASSERT_TRUE(c.runUntil([&] { return c.stream(id).closed; }, 30s));
  EXPECT_EQ(c.stream(id).status, "200");
}

// A connection's share of the handlers shrinks as connections grow: one
// opened first, which has asked nothing yet, still finds a handler.
TEST(HandlerShare, AConnectionsShareShrinksAsConnectionsGrow) {
  ServerOptions o;
  o.maxHandlers = 8;
  o.maxHandlersPerConnection = 8;
  o.handlerWait = 60s;
  HoldingServer s(o);
  wire::Client other(s.port());
  ASSERT_TRUE(other.send(wire::preface()));
  wire::FrameReader frames(other);
  ASSERT_TRUE(
      readUntil(other, frames, [](const wire::Frame& f) { return f.type == wire::kSettings; }));
  wire::Client greedy(s.port());
  std::string burst = wire::preface();
  for (uint32_t id = 1; id <= 2 * 20; id += 2) burst += wire::headers(id, wire::requestBlock());
  ASSERT_TRUE(greedy.send(burst));
  ASSERT_TRUE(s.waitUntil([&] { return s.running >= 4; }));
  ASSERT_TRUE(other.send(wire::headers(1, wire::requestBlock({}, "GET", "/at-once"))));
  auto head = readUntil(other, frames, [](const wire::Frame& f) {
    return f.stream == 1 && (f.type == wire::kHeaders || f.type == wire::kRstStream);
  });
  ASSERT_TRUE(head);
  EXPECT_EQ(head->type, wire::kHeaders);
  EXPECT_EQ(s.peak, 5);
}

// Over HTTP/1.1 a body has the same deadline as over HTTP/2, answered 408;
// the next request of a kept-alive connection waits on the idle time again.
TEST(BodyTimeout, AnHTTP1BodyThatStopsComingIsAnswered408) {
  ServerOptions o;
  o.bodyTimeout = 300ms;
  o.idleTimeout = 60s;
  HoldingServer s(o);
  wire::Client kept(s.port());
  ASSERT_TRUE(kept.send("POST /read HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc"));
  ASSERT_FALSE(kept.receive(4096, 10s).empty());
  std::this_thread::sleep_for(600ms);
  std::string again = askAtOnce(kept);
  EXPECT_TRUE(again.ends_with("\r\n\r\nok")) << again;

  wire::Client c(s.port());
  ASSERT_TRUE(
      c.send("POST /read HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n0123456789"));
  std::string answer = c.receiveAll(20s);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 408 Request Timeout") << answer;
  EXPECT_TRUE(s.waitUntil([&] { return s.running == 0; }));
}

// A handler that gives up its answer once the send deadline has reset its
// stream, as a relay does, sends no second reset.
TEST(SendTimeout, AStreamCancelledAtTheSendDeadlineIsResetOnce) {
  ServerOptions o;
  o.sendTimeout = 300ms;
  o.idleTimeout = 60s;
  auto listened = wire::Listen(o);
  ASSERT_TRUE(listened);
  std::unique_ptr<Server> server = std::move(*listened);
  auto done = std::make_shared<std::atomic<int>>(0);
  std::thread serving([&server, done] {
    (void)server->Serve([done](Request&, Response& res) {
      const std::string chunk(64 * 1024, 'x');
      res.start(200, {});
      for (int i = 0; i < 64; i++) {
        if (!res.write(chunk)) {
          res.abort();
          break;
        }
      }
      ++*done;
    });
  });
  wire::Client c(server->port());
  std::string streams;
  for (uint32_t id = 1; id <= 7; id += 2) streams += wire::headers(id, wire::requestBlock());
  ASSERT_TRUE(c.send(
      std::string(wire::kPreface) +
      wire::frame(wire::kSettings, 0, 0, wire::setting(wire::kInitialWindowSize, 0)) + streams));
  wire::FrameReader frames(c);
  std::map<uint32_t, std::vector<uint32_t>> resets;
  // Pinging, so that the connection is not let go as idle meanwhile, until
  // every handler has given up; a PING after that is answered after any
  // reset they sent.
  bool last = false;
  for (int round = 0; round < 400; round++) {
    bool over = *done == 4;
    ASSERT_TRUE(c.send(wire::frame(wire::kPing, 0, 0, std::string(8, over ? '\1' : '\0'))));
    while (auto f = frames.next(50ms)) {
      if (f->type == wire::kSettings && !(f->flags & wire::kAck))
        c.send(wire::frame(wire::kSettings, wire::kAck, 0, ""));
      if (f->type == wire::kRstStream) resets[f->stream].push_back(f->code());
      if (f->type == wire::kPing && f->payload == std::string(8, '\1')) last = true;
    }
    if (last) break;
  }
  ASSERT_TRUE(last) << "the handlers never gave up";
  EXPECT_EQ(resets.size(), 4u);
  for (const auto& [id, codes] : resets)
    EXPECT_EQ(codes, std::vector<uint32_t>{wire::kCancel}) << "stream " << id;
  server->Close();
  serving.join();
}

}  // namespace
}  // namespace httpserve
