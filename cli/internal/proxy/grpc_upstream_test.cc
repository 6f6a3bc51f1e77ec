// gRPC calls over the clear-text connections against a back office whose
// answers the test writes frame by frame, so that it can answer what no
// well-behaved server would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>

#include "cli/internal/client/grpchelper/frame.h"
#include "lib/httpserve/upstream.h"
#include "lib/httpserve/wire_test.h"
#include "tests/proxy/grpc_curl.h"
#include "tests/proxy/relay_fixture.h"

namespace tovra::proxy {
namespace {

namespace gh = client::grpchelper;

namespace wire = httpserve::wire;

constexpr uint8_t kWindowUpdate = 8, kContinuation = 9;

// Listens on loopback and answers each call, once its request has ended,
// with the frames of the script named by the call's first message.
class ScriptedBackOffice {
 public:
  struct Script {
    std::function<std::string(uint32_t stream)> frames;
    bool close = false;  // then closes the connection, else keeps it open
    // Else the call's body is never taken: no window of the stream or the
    // connection comes back for it.
    bool takes = true;
  };

  explicit ScriptedBackOffice(std::map<std::string, Script> scripts)
      : scripts_(std::move(scripts)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { accept(); });
  }
  ~ScriptedBackOffice() {
    stop_ = true;
    if (accepter_.joinable()) accepter_.join();
    for (auto& t : conns_) t.join();
    ::close(listener_);
  }
  int port() const { return port_; }

  // RST_STREAM frames that came from the proxy.
  int resets() {
    std::lock_guard lock(mu_);
    return resets_;
  }
  // Waits up to ten seconds for the count to reach `n`.
  bool waitResets(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return resets_ >= n; });
  }

 private:
  void accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) conns_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  void serve(int fd) {
    sendAll(fd, wire::frame(wire::kSettings, 0, 0, ""));
    std::string in;
    bool preface = false;
    std::map<uint32_t, std::string> bodies;
    bool open = true;
    while (open && !stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      if (!preface) {
        if (in.size() < wire::kPreface.size()) continue;
        in.erase(0, wire::kPreface.size());
        preface = true;
      }
      while (open) {
        auto f = wire::takeFrame(in);
        if (!f) break;
        uint8_t type = f->type, flags = f->flags;
        uint32_t stream = f->stream;
        const std::string& payload = f->payload;
        if (type == wire::kSettings && !(flags & wire::kAck)) {
          sendAll(fd, wire::frame(wire::kSettings, wire::kAck, 0, ""));
        } else if (type == wire::kRstStream) {
          std::lock_guard lock(mu_);
          resets_++;
          cv_.notify_all();
        } else if ((type == wire::kHeaders || type == wire::kData) && stream) {
          if (type == wire::kData && !payload.empty()) {
            bodies[stream] += payload;
            if (auto it = scripts_.find(firstMessage(bodies[stream]));
                it != scripts_.end() && !it->second.takes)
              continue;
            std::string taken = wire::code32(static_cast<uint32_t>(payload.size()));
            sendAll(fd, wire::frame(kWindowUpdate, 0, 0, taken) +
                            wire::frame(kWindowUpdate, 0, stream, taken));
          }
          if (flags & wire::kEndStream) open = answer(fd, stream, bodies[stream]);
        }
      }
    }
    ::close(fd);
  }

  // The first message of a body, or "" while it has not all come.
  static std::string firstMessage(const std::string& body) {
    if (body.size() < gh::kFramePrefix) return "";
    size_t first = gh::frameLength(reinterpret_cast<const unsigned char*>(body.data()));
    return body.size() < gh::kFramePrefix + first ? "" : body.substr(gh::kFramePrefix, first);
  }

  // Sends the script's frames; false when the connection is to end.
  bool answer(int fd, uint32_t stream, const std::string& body) {
    auto it = scripts_.find(firstMessage(body));
    if (it == scripts_.end()) {
      sendAll(fd, wire::rstStream(stream, wire::kRefusedStream));
      return true;
    }
    sendAll(fd, it->second.frames(stream));
    return !it->second.close;
  }

  std::map<std::string, Script> scripts_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread accepter_;
  std::vector<std::thread> conns_;  // the accepter's until it has been joined
  std::mutex mu_;
  std::condition_variable cv_;
  int resets_ = 0;
};

// Header blocks of the answers, as literals the proxy does not index.
std::string block(const std::vector<std::pair<std::string, std::string>>& fields,
                  bool status = true) {
  std::string out = status ? "\x88" : "";  // :status 200
  for (const auto& [name, value] : fields)
    out += std::string(1, '\0') + wire::hpackString(name) + wire::hpackString(value);
  return out;
}

std::string grpcHead(uint32_t stream) {
  return wire::headers(stream, block({{"content-type", "application/grpc"}}), false);
}

std::string okTrailers(uint32_t stream) {
  return wire::headers(stream, block({{"grpc-status", "0"}}, false));
}

// `bytes` as DATA frames no larger than the peer's frame size.
std::string data(uint32_t stream, std::string_view bytes) {
  std::string out;
  for (size_t at = 0; at < bytes.size(); at += 16384)
    out += wire::frame(wire::kData, 0, stream, bytes.substr(at, 16384));
  return out;
}

// A message prefix that claims `length` bytes.
std::string prefix(uint32_t length) { return std::string(1, '\0') + wire::code32(length); }

class GRPCUpstreamTest : public testing::RelayTest {
 protected:
  // `more` follows the script's name in the request.
  testsupport::ProcessResult call(const std::string& script, const std::string& more = "",
                                  std::vector<std::string> extra = {}) {
    auto args = testing::grpcCurlArgs(dir.path() + "/body", gh::framed(script) + more);
    // A proxy that hangs fails the case instead of the whole run.
    args.insert(args.end(), {"--max-time", "20"});
    args.insert(args.end(), extra.begin(), extra.end());
    return curl(args, "/pkg.Svc/Call");
  }
  testsupport::TempDir dir;
};

TEST_F(GRPCUpstreamTest, RepliesTheProxyRefusesOrLosesEndTheCallWithAStatus) {
  const size_t limit = 16 * 1024;  // whole messages fit the first window
  const std::string body(limit + 1, 'Q');
  using S = ScriptedBackOffice::Script;
  ScriptedBackOffice office({
      {"at the limit", S{[&](uint32_t s) {
         return grpcHead(s) + data(s, gh::framed(body.substr(0, limit))) + okTrailers(s);
       }}},
      // These two keep the stream open: the proxy refuses them on their
      // prefix, without waiting for the rest.
      {"past the limit", S{[&](uint32_t s) { return grpcHead(s) + data(s, gh::framed(body)); }}},
      {"compressed", S{[&](uint32_t s) {
         return grpcHead(s) + data(s, gh::framed(gh::gzip(body).value(), gh::kCompressedFlag));
       }}},
      {"headers only", S{[](uint32_t s) {
         return wire::headers(s, block({{"content-type", "application/grpc"},
                                        {"grpc-status", "5"},
                                        {"grpc-message", "no such thing: %C3%A9t%C3%A9"}}));
       }}},
      // Claims 4 GiB and sends some of it, then nothing, the stream open.
      {"hostile length",
       S{[&](uint32_t s) { return grpcHead(s) + data(s, prefix(0xffffffff) + body); }}},
      {"reset inside a message", S{[&](uint32_t s) {
         return grpcHead(s) + data(s, prefix(limit) + body.substr(0, 100)) +
                wire::rstStream(s, 2);  // INTERNAL_ERROR
       }}},
      // A megabyte of header fields, in CONTINUATION frames.
      {"huge headers", S{[&](uint32_t s) {
         std::string out =
             wire::frame(wire::kHeaders, 0, s, block({{"content-type", "application/grpc"}}));
         std::string field = block({{"x-big", std::string(16000, 'h')}}, false);
         for (int i = 0; i < 64; i++)
           out += wire::frame(kContinuation, i == 63 ? wire::kEndHeaders : 0, s, field);
         return out;
       }}},
      {"closed inside a message",
       S{[&](uint32_t s) { return grpcHead(s) + data(s, prefix(limit) + body.substr(0, 100)); },
         true}},
  });
  ASSERT_NE(office.port(), 0);
  start({.maxMessageSize = limit}, true, office.port());
  struct Case {
    const char* script;
    const char* status;
    const char* message;  // part of the grpc-message, or ""
    size_t relayed;       // bytes of the message that reach the client
    bool reset;           // the proxy resets the back office's stream
  };
  const Case cases[] = {
      {"at the limit", "0", "", limit, false},
      {"past the limit", "8", "larger than the limit", 0, true},
      {"compressed", "13", "compressed", 0, true},
      {"headers only", "5", "grpc-message: no such thing: %C3%A9t%C3%A9\r\n", 0, false},
      {"hostile length", "8", "larger than the limit", 0, true},
      {"reset inside a message", "14", "reset", 0, false},
      // A header block past the bound of one is reset as it comes.
      {"huge headers", "14", "", 0, true},
      // It ends the connection rather than fill a buffer.
      {"closed inside a message", "14", "", 0, false},
  };
  // A body that comes whole, and one the proxy streams from a thread of
  // its own, past what it takes for whole.
  std::string more;
  for (int i = 0; i < 5; i++) more += gh::framed(std::string(limit, 'P'));
  int resets = 0;
  for (bool streamed : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", c.script, streamed ? ", streamed" : ""));
      auto r = call(c.script, streamed ? more : "");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find(fmt::format("grpc-status: {}\r\n", c.status)), std::string::npos)
          << r.out.substr(0, 600);
      EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out.substr(0, 600);
      EXPECT_EQ(r.out.find(std::string(c.relayed + 1, 'Q')), std::string::npos);
      if (c.relayed) {
        EXPECT_NE(r.out.find(std::string(c.relayed, 'Q')), std::string::npos);
      }
      if (c.reset) resets++;
      EXPECT_TRUE(office.waitResets(resets));
      EXPECT_EQ(office.resets(), resets);
    }
}

// Under the default limit, gRPC's own of 4 MiB, a reply that stops inside a
// message holds the call only while its client waits: one that leaves takes
// the back office's stream with it.
TEST_F(GRPCUpstreamTest, AReplyInsideTheDefaultLimitWaitsOnlyForItsClient) {
  const uint32_t limit = 4 << 20;
  using S = ScriptedBackOffice::Script;
  ScriptedBackOffice office({
      {"past", S{[&](uint32_t s) { return grpcHead(s) + data(s, prefix(limit + 1) + "part"); }}},
      {"at", S{[&](uint32_t s) { return grpcHead(s) + data(s, prefix(limit) + "part"); }}},
  });
  ASSERT_NE(office.port(), 0);
  start({}, true, office.port());
  auto past = call("past");
  ASSERT_EQ(past.status, 0) << past.err;
  EXPECT_NE(past.out.find("grpc-status: 8\r\n"), std::string::npos) << past.out;
  EXPECT_TRUE(office.waitResets(1));
  auto at = call("at", "", {"--max-time", "1"});
  EXPECT_EQ(at.status, 28) << at.out;  // curl's time-out: the proxy refused nothing
  EXPECT_TRUE(office.waitResets(2));
}

// A back office that takes nothing of one request body spends the window
// of that request's connection: a later request with a body goes on another
// connection rather than wait there for good.
TEST(UpstreamPool, ARequestBodyGoesOnNoConnectionWhoseWindowIsSpent) {
  using S = ScriptedBackOffice::Script;
  ScriptedBackOffice office({
      {"never read", S{.frames = [](uint32_t) { return std::string(); }, .takes = false}},
      {"read",
       S{[](uint32_t s) { return grpcHead(s) + data(s, gh::framed("done")) + okTrailers(s); }}},
  });
  ASSERT_NE(office.port(), 0);
  const httpserve::Fields grpc{{"content-type", "application/grpc"}, {"te", "trailers"}};
  Upstream pool({.host = fmt::format("127.0.0.1:{}", office.port()),
                 .maxConnections = 2,
                 .streamsPerConnection = 2});
  auto held = pool.Open("POST", "/pkg.Svc/Call", grpc, true);
  ASSERT_TRUE(held);
  // More than the peer's first window of 64 KiB.
  ASSERT_TRUE((*held)->Write(gh::framed("never read") + gh::framed(std::string(100000, 'h'))));
  auto next = pool.Open("POST", "/pkg.Svc/Call", grpc, true);
  ASSERT_TRUE(next);
  ASSERT_TRUE((*next)->Write(gh::framed("read"), true));
  // A stream that waits for good is cancelled, which fails the test.
  std::atomic<bool> over = false;
  std::thread guard([&, s = next->get()] {
    for (int i = 0; i < 200 && !over; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!over) s->Cancel();
  });
  httpserve::Fields headers;
  auto status = (*next)->Head(headers);
  std::string body, chunk;
  while (status) {
    auto got = (*next)->Read(chunk);
    if (!got || !*got) break;
    body += chunk;
  }
  over = true;
  guard.join();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(body, gh::framed("done"));
  EXPECT_EQ(pool.Connections(), 2u);
}

}  // namespace
}  // namespace tovra::proxy
