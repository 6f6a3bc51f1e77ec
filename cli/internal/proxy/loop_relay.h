// The plain relay of the requests that the server's event loops serve
// themselves: a clear-text request whose token is at hand and whose line
// can be queued goes upstream from its loop, on that loop's own upstream
// connections, with no thread woken for it. Every other request is left to
// the server's handler (Relay::Handle), which serves it as before. A claimed
// request takes the steps of HTTPRelay's clear-text path, with the same
// checks, each without waiting.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/internal/proxy/relay.h"
#include "lib/httpserve/server.h"

namespace tovra::proxy {

class LoopRelay {
 public:
  // Never waits and never renews: the token while it is at hand, or nothing.
  using TokenPeek = std::function<std::optional<std::string>()>;
  // The lines of claimed requests, which never wait (LineWriter's
  // TryReserve and Queue, through whatever escapes them).
  struct Lines {
    std::function<bool(size_t bytes)> reserve;
    std::function<void(std::string line, size_t reserved)> queue;
  };

  // `ui`: whether "/ui/" requests go to the web interface (on the pool).
  LoopRelay(Settings settings, bool ui, TokenPeek token, Lines lines);
  ~LoopRelay();
  LoopRelay(const LoopRelay&) = delete;
  LoopRelay& operator=(const LoopRelay&) = delete;

  // The claims for Server::Serve, while this relay lives; empty over TLS,
  // whose requests the pool serves.
  httpserve::ClaimMaker Claims();

  struct Side;

 private:
  std::unique_ptr<httpserve::LoopHandler> claim(const std::shared_ptr<Side>& side,
                                                httpserve::LoopExchange& exchange);

  Settings settings_;
  bool ui_;
  TokenPeek token_;
  Lines lines_;
};

}  // namespace tovra::proxy
