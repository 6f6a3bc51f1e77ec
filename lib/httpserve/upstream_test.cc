#include "lib/httpserve/upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/httpserve/peers_test.h"
#include "lib/httpserve/wire_test.h"
#include "tests/support/loopback.h"

namespace httpserve {
namespace {

// A dial that waits must not hold the pool: Connections() answers while it
// is still under way.
TEST(Upstream, ADialThatWaitsStallsNothingElse) {
  FullListener host;
  Upstream up({.host = fmt::format("127.0.0.1:{}", host.port()),
               .connectTimeout = std::chrono::seconds(60)});
  std::atomic<bool> opened = false;
  std::thread opener([&] {
    auto s = up.Open("GET", "/", {}, false);
    EXPECT_TRUE(s) << s.error().text();
    opened = true;
  });
  while (host.waitingConnects() == 0 && !opened) std::this_thread::yield();
  ASSERT_FALSE(opened) << "the dial did not wait";
  EXPECT_EQ(up.Connections(), 0u);
  // Had Connections() waited for the dial, the dial would be over by now.
  EXPECT_EQ(host.waitingConnects(), 1) << "Connections() waited for the dial";
  host.accept();
  opener.join();
  EXPECT_EQ(up.Connections(), 1u);
}

// An answer whose header block passes the bounds ends its stream while the
// block is still under way, and the rest of such a block ends the
// connection (nghttp2 takes no endless run of CONTINUATION frames; here the
// peer resets it at the next request): no later request may go on it, or
// it fails for what an earlier answer did.
TEST(Upstream, NoRequestGoesOnAConnectionWhoseAnswerPassedTheBounds) {
  const std::string big = std::string(1, '\0') + wire::hpackString("x-big") +
                          wire::hpackString(std::string(16000, 'h'));
  FramePeer peer([&](int conn, uint32_t stream) -> std::optional<std::string> {
    if (conn > 0) return wire::headers(stream, "\x88");  // :status 200, the end
    if (stream > 1) return std::nullopt;
    // More than the bound of a header list, and no end to the block.
    std::string out = wire::frame(wire::kHeaders, 0, stream, "\x88" + big);
    for (int i = 0; i < 5; i++) out += wire::frame(wire::kContinuation, 0, stream, big);
    return out;
  });
  Upstream up({.host = fmt::format("127.0.0.1:{}", peer.port())});
  auto first = up.Open("GET", "/", {}, false);
  ASSERT_TRUE(first) << first.error().text();
  Fields headers;
  auto status = (*first)->Head(headers);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().text().find("too many or too long header fields"), std::string::npos)
      << status.error().text();
  first->reset();  // the connection has no request now
  // A request that is sent only once.
  auto next = up.Open("POST", "/", {}, false);
  ASSERT_TRUE(next) << next.error().text();
  status = (*next)->Head(headers);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 200);
}

}  // namespace
}  // namespace httpserve
