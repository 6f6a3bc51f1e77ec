// A region's back-office proxy as one clear-text HTTP/2 endpoint, the way the
// service proxy of the client reaches it: gRPC calls and plain HTTP requests
// on one port. Every request must carry the proxy metadata
// ("tovra-proxy-host", "tovra-proxy-authorization"), else it is refused (gRPC
// status 16, HTTP 401). The same port is a gRPC-Web front of it too, over
// HTTP/1.1: a request of type "application/grpc-web..." is answered in kind,
// its gzipped messages inflated and its trailers in the body's last frame.
//
// - The echo service (sample.echo.Echo, cli/api/testdata/echo.proto) is
//   answered here, since it streams both ways: each reply carries the text and
//   the call's metadata; the answer has header "x-echo-header: yes" and trailer
//   "x-echo-trailer: yes"; a request's fail_code ends the call with that status.
//   A compressed frame (the proxy should have undone it) ends the call with
//   status 13. A back-office service of the fixture with "schema": "echo"
//   reports the echo service's schema in its discovery data.
// - Every other gRPC method goes to the Dispatcher, as over the other fronts.
// - Plain HTTP requests get a JSON echo {"method", "path", "headers" (name to
//   the list of values), "body"}, header "X-Echo: yes"; request headers
//   "x-echo-status" and "x-echo-trailer" choose the status and a trailer of
//   the same name.
//
// Fixtures name it as "${platform.backofficeProxy}" ("127.0.0.1:PORT").
#pragma once

#include <memory>

#include "lib/base/error.h"
#include "tests/platform/registry.h"

namespace tests::platform {

class BackofficeProxy {
 public:
  static base::Result<std::unique_ptr<BackofficeProxy>> start(Dispatcher& dispatcher);
  ~BackofficeProxy();
  int port() const;
  void stop();

  struct State;

 private:
  explicit BackofficeProxy(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tests::platform
