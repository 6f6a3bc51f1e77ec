/*
 * Feeds literal inputs to the request rules and checks what each accepts, refuses or rewrites,
 * with the failing input named in the message. The refused values sit close to accepted ones,
 * differing in a scheme, a port or a suffix, so a loose prefix match shows up here.
 */
#include "cli/internal/proxy/rules.h"

#include <gtest/gtest.h>

#include "lib/httpserve/server.h"

namespace tovra::proxy {
namespace {

TEST(Rules, TargetsReduceToAPathOrAreRefused) {
  struct Case {
    const char* method;
    const char* target;
    const char* out;  // nullptr: refused
  };
  const Case cases[] = {
      {"GET", "/items?x=1", "/items?x=1"},
      {"GET", "/", "/"},
      {"GET", "//evil.example/x", "//evil.example/x"},  // a path; the host stays the proxy's
      {"OPTIONS", "*", "*"},
      {"GET", "*", nullptr},
      {"GET", "http://evil.example:1/items?x=1", "/items?x=1"},
      {"GET", "HTTPS://evil.example", "/"},
      {"GET", "http://evil.example?q", "/?q"},
      {"GET", "@127.0.0.1:19999/steal", nullptr},
      {"GET", ".attacker.example/x", nullptr},
      {"GET", ":19999/x", nullptr},
      {"CONNECT", "evil.example:443", nullptr},
      {"GET", "ftp://evil.example/x", nullptr},
      {"GET", "/a#frag", nullptr},
      {"GET", "/a b", nullptr},
      {"GET", "/a\r\nX-Injected: 1", nullptr},
      {"GET", "/caf\xc3\xa9", nullptr},
      {"GET", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = OutgoingTarget(c.method, c.target);
    if (c.out) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.out);
    } else {
      // The message is built only when the check fails, so *got is read only when it holds a
      // value.
      EXPECT_FALSE(got) << *got;
    }
  }
}

TEST(Rules, OnlyTheProxysOwnPageIsAnOrigin) {
  for (const char* origin : {"http://127.0.0.1:8080", "http://localhost:8080", "http://[::1]:8080"})
    EXPECT_TRUE(IsOwnOrigin(origin, 8080)) << origin;
  // Near misses: another port, no port, a trailing slash, and a host that merely begins with
  // "localhost".
  for (const char* origin :
       {"http://127.0.0.1:8081", "https://127.0.0.1:8080", "http://evil.example", "null", "",
        "http://127.0.0.1:8080/", "http://localhost.evil.example:8080", "http://127.0.0.1"})
    EXPECT_FALSE(IsOwnOrigin(origin, 8080)) << origin;
}

TEST(Rules, LoopbackAuthorities) {
  for (const char* host : {"127.0.0.1", "localhost:8080", "[::1]", "[::1]:80", "LOCALHOST"})
    EXPECT_TRUE(IsLoopbackAuthority(host)) << host;
  for (const char* host :
       {"evil.example", "127.0.0.1.evil.example", "localhost:x", "[::1]x", "", "10.0.0.1"})
    EXPECT_FALSE(IsLoopbackAuthority(host)) << host;
}

TEST(Rules, ProxyHeadersFromTheClientNeverPass) {
  struct : httpserve::Request {
    base::Result<size_t> read(char*, size_t) override { return 0; }
    void close() override {}
    void onCancel(std::function<void()>) override {}
  } req;
  // X-Hop is listed in mixed case and asked for in lower case below, so the comparison has to
  // ignore case.
  req.headers = {{"connection", "keep-alive, X-Hop"}};
  HeaderFilter filter(req);
  for (const char* name :
       {"tovra-proxy-host", "tovra-proxy-authorization", "x-hop", "host", "expect", "upgrade",
        "connection", "keep-alive", "transfer-encoding", "http2-settings", "proxy-connection"})
    EXPECT_FALSE(filter.Forward(name, "v")) << name;
  EXPECT_FALSE(filter.Forward("te", "gzip"));
  EXPECT_TRUE(filter.Forward("te", "trailers"));
  EXPECT_TRUE(filter.Forward("x-test", "1"));
}

TEST(Rules, PercentEncoding) {
  EXPECT_EQ(PercentEncodeGRPCMessage("plain text"), "plain text");
  // The accented letter is two UTF-8 bytes, C3 and A9, and each is escaped by itself; the space is
  // printable and stays.
  EXPECT_EQ(PercentEncodeGRPCMessage("a\nb%c é"), "a%0Ab%25c %C3%A9");
}

}  // namespace
}  // namespace tovra::proxy
