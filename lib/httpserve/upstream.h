// Clear-text HTTP/2 to one upstream host, on connections that stay open and
// carry many requests at once: the client half, beside the server, for a
// handler that relays its requests. No thread of its own runs a connection:
// the handlers' threads send on it themselves, and whichever of them waits
// for an answer reads the socket for all, so that a lone request crosses no
// thread. One thread of the pool closes connections left idle. Flow control
// follows the readers: data from upstream is acknowledged to its stream as a
// handler takes it, so a slow client slows its own answer instead of filling
// memory, and to the connection as it comes, so that it slows no other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/error.h"
#include "lib/httpserve/server.h"

namespace httpserve {

namespace upstream {
struct Connection;
struct StreamState;
}  // namespace upstream

// The detail of Head's error when nothing of the answer came: the upstream
// refused the stream (`refused`: REFUSED_STREAM, or a GOAWAY below it, so it
// did nothing with the request), or the connection ended before the answer
// began, when it may have.
struct UpstreamUnanswered {
  bool refused = false;
};

// The detail of Open's error for a request whose header block is past the
// bounds (bounds.h), or past what the upstream said it takes: the fault of
// whoever made the request, not of the upstream.
struct UpstreamFieldsTooLarge {};

// One request and its answer.
class UpstreamStream {
 public:
  UpstreamStream(std::shared_ptr<upstream::Connection> conn,
                 std::shared_ptr<upstream::StreamState> st);
  // Cancels the request when it has not ended.
  ~UpstreamStream();
  UpstreamStream(const UpstreamStream&) = delete;
  UpstreamStream& operator=(const UpstreamStream&) = delete;

  // The request body, a piece at a time; waits while much is unsent.
  // `last` ends the body with this piece, in the same frame.
  base::Result<void> Write(std::string data, bool last = false);
  base::Result<void> CloseSend();

  // The status and headers of the answer, once they have come.
  base::Result<int> Head(Fields& headers);
  // The next piece of the answer's body into `out`: false at its end.
  base::Result<bool> Read(std::string& out);
  // Whether the next Read returns without waiting.
  bool Ready() const;
  // The answer's trailers, after Read has reported the end.
  Fields Trailers() const;
  // Resets the stream; safe from any thread.
  void Cancel();

 private:
  std::shared_ptr<upstream::Connection> conn_;
  std::shared_ptr<upstream::StreamState> st_;
};

class Upstream {
 public:
  struct Options {
    std::string host;  // "name:port", or a name for port 80
    // Connections kept at most; past them requests share them (HTTP/2
    // multiplexes). A request with a body goes on one whose window the peer
    // has not given back only when every connection is such.
    size_t maxConnections = 16;
    // Streams on one connection before another one is opened. One, while
    // there is room: the relay's own thread then reads its answer, where a
    // shared connection has one thread read for all and wake the others.
    size_t streamsPerConnection = 1;
    // A connection without requests for this long is closed.
    std::chrono::milliseconds idle = std::chrono::seconds(60);
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
  };
  explicit Upstream(Options options);
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  // Starts a request; `hasBody` false sends it whole at once. `headers` have
  // lower-case names. With `bodyFollows` the headers wait for the first
  // Write, which the caller makes at once, and leave in its packet.
  // A request without a body of a method that may be repeated goes out on a
  // kept connection without a look for a close or GOAWAY that came while
  // it was idle: one the upstream did not take fails in Head with
  // UpstreamUnanswered, and the caller sends it again. Any other request
  // looks first, and goes on a fresh connection when the kept one has gone.
  static bool Repeatable(std::string_view method);
  base::Result<std::unique_ptr<UpstreamStream>> Open(const std::string& method,
                                                     const std::string& path, const Fields& headers,
                                                     bool hasBody, bool bodyFollows = false);
  // Connections open now.
  size_t Connections();

 private:
  base::Result<std::shared_ptr<upstream::Connection>> pick(bool hasBody);
  void sweep();

  Options options_;
  std::mutex mu_;
  std::condition_variable swept_;
  std::condition_variable dialed_;  // a dial has ended
  bool stopping_ = false;
  size_t dialing_ = 0;  // connections being dialled, outside mu_
  std::vector<std::shared_ptr<upstream::Connection>> conns_;
  std::thread sweeper_;
};

}  // namespace httpserve
