// The service proxy's handler: the rules of every request, then the web
// interface, the gRPC relay or the plain relay.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cli/internal/proxy/grpc_relay.h"
#include "cli/internal/proxy/http_relay.h"
#include "cli/internal/proxy/workers.h"
#include "lib/httpserve/server.h"

namespace tovra::proxy {

struct Settings {
  int port = 0;           // of the listener: the proxy's own page is served there
  bool checkHost = true;  // a loopback listener answers only requests that name loopback
  GRPCRelay::Options grpc{};
  HTTPRelay::Target http{};
  // gRPC calls go over the plain relay's clear-text HTTP/2 connections
  // rather than the gRPC connection (whose peer must then speak native gRPC
  // in clear text).
  bool grpcOverCleartext = false;
  // The server's bound on handlers running at once. A request whose body
  // streams up while its answer comes down takes a thread of the relay's
  // beside its handler, so the relay keeps as many threads at most; a
  // request that gets none (the system gives no thread) is refused.
  int handlers = httpserve::ServerOptions{}.maxHandlers;
};

class Relay {
 public:
  // Requests whose URI begins with "/ui/" go to `ui` when it is set.
  using UI = std::function<void(httpserve::Request&, httpserve::Response&)>;

  Relay(Settings settings, std::shared_ptr<client::grpchelper::Connection> grpc, TokenSource token,
        Log log, UI ui = {});

  // The server's handler.
  void Handle(httpserve::Request& req, httpserve::Response& res);

 private:
  Settings settings_;
  TokenSource token_;
  Log log_;
  UI ui_;
  Workers workers_;
  GRPCRelay grpc_;
  HTTPRelay http_;
};

}  // namespace tovra::proxy
