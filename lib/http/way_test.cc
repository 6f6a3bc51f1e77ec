/*
 * Checks which transport a client picks for a request: its own TLS or libcurl. A table of requests
 * and client options runs first with no proxy named, then single checks change the proxy variables
 * and ask WayOf again. Those variables belong to the whole process, so each later check depends on
 * the settings made just before it, and their order matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/http/http.h"

namespace http {
namespace {

// The program's own TLS takes every GET over HTTPS, directly or through an HTTP
// proxy's tunnel; everything else goes through libcurl.
TEST(Way, OwnTLSForHTTPSGetsDirectOrThroughAnHTTPProxy) {
  // A proxy named in the shell that runs the tests would otherwise decide the cases that read the
  // environment.
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("all_proxy");
  unsetenv("ALL_PROXY");
  const std::string url = "https://example.test/x";
  struct Case {
    const char* name;
    Request request;
    ClientOptions options;
    Client::Way want;
  } cases[] = {
      {"a GET", {.url = url}, {}, Client::Way::Own},
      {"a GET allowed a proxy, none named",
       {.url = url, .proxy = Proxy::FromEnvironment},
       {},
       Client::Way::Own},
      {"a POST", {.method = "POST", .url = url}, {}, Client::Way::Curl},
      {"plain HTTP", {.url = "http://example.test/x"}, {}, Client::Way::Curl},
      {"a Unix socket",
       {.url = "http://localhost/x", .unixSocket = "/run/s.sock"},
       {},
       Client::Way::Curl},
      {"roots given as text", {.url = url, .caData = "PEM"}, {}, Client::Way::Own},
      {"no verification", {.url = url, .insecure = true}, {}, Client::Way::Own},
      {"a client certificate",
       {.url = url, .certFile = "client.pem", .keyFile = "client.key"},
       {},
       Client::Way::Curl},
      {"connections kept", {.url = url}, {.keepIdle = 4}, Client::Way::Own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Client(c.options).WayOf(c.request), c.want);
  }
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  // The proxy counts only for a request that asks for the environment; the next check leaves that
  // out.
  EXPECT_EQ(Client().WayOf({.url = url, .proxy = Proxy::FromEnvironment}), Client::Way::Own);
  EXPECT_EQ(Client().WayOf({.url = url}), Client::Way::Own);
  // Without a scheme the value is taken as an HTTP proxy's address.
  setenv("https_proxy", "127.0.0.1:9", 1);
  EXPECT_EQ(Client().WayOf({.url = url, .proxy = Proxy::FromEnvironment}), Client::Way::Own);
  // A proxy spoken to over TLS or SOCKS is libcurl's.
  setenv("https_proxy", "https://127.0.0.1:9", 1);
  EXPECT_EQ(Client().WayOf({.url = url, .proxy = Proxy::FromEnvironment}), Client::Way::Curl);
  setenv("https_proxy", "socks5h://127.0.0.1:9", 1);
  EXPECT_EQ(Client().WayOf({.url = url, .proxy = Proxy::FromEnvironment}), Client::Way::Curl);
  EXPECT_EQ(Client().WayOf({.url = url}), Client::Way::Own);
  // The SOCKS proxy is still set here, but ".test" covers example.test, so the request goes
  // direct.
  setenv("no_proxy", ".test", 1);
  EXPECT_EQ(Client().WayOf({.url = url, .proxy = Proxy::FromEnvironment}), Client::Way::Own);
  unsetenv("https_proxy");
  unsetenv("no_proxy");
}

}  // namespace
}  // namespace http
