// Clear-text HTTP/2 to one upstream host on connections that a loop owns:
// the twin of Upstream (upstream.h) for what a loop serves itself. Nothing
// here blocks or waits: a request's answer comes to its callbacks, on the
// loop's thread, as the loop reads it. The bounds and checks are those of
// Upstream (upstream_session.h): flow control follows the reader, who gives
// each stream's window back (Consume) as it passes the bytes on, so that a
// slow client slows its own answer only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/httpserve/loop.h"
#include "lib/httpserve/server.h"
#include "lib/httpserve/upstream.h"

namespace httpserve {

namespace loopupstream {
struct Core;
struct StreamState;
}  // namespace loopupstream

// One request and its answer; used on its loop's thread only.
class LoopUpstreamStream {
 public:
  explicit LoopUpstreamStream(std::shared_ptr<loopupstream::StreamState> st);
  // Cancels the request when it has not ended.
  ~LoopUpstreamStream();
  LoopUpstreamStream(const LoopUpstreamStream&) = delete;
  LoopUpstreamStream& operator=(const LoopUpstreamStream&) = delete;

  // Gives `n` bytes of the answer's body back to the stream's window, once
  // they have been passed on.
  void Consume(size_t n);
  // A piece of the request body; `last` ends it. False, and nothing taken,
  // while much is unsent: the writable callback comes when there is room.
  // An error once the stream has closed.
  base::Result<bool> Write(std::string piece, bool last = false);
  void CloseSend();
  // Resets the stream; no callback runs after it.
  void Cancel();

 private:
  std::shared_ptr<loopupstream::StreamState> st_;
};

class LoopUpstream {
 public:
  struct Options {
    std::string host;  // "name:port", or a name for port 80
    // Connections of this loop at most; a new one is dialled while every
    // open one has streams under way.
    size_t maxConnections = 4;
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
    // A connection without streams for this long is closed.
    std::chrono::milliseconds idle = std::chrono::seconds(60);
  };
  // What a stream's answer calls, on the loop's thread. After `end` or
  // `error` nothing more.
  struct Callbacks {
    std::function<void(int status, Fields& headers)> head;
    std::function<void(std::string_view piece)> data;
    std::function<void(Fields& trailers)> end;
    // With UpstreamUnanswered when none of the answer came.
    std::function<void(const base::Error& err)> error;
    // Write has room again after it said false.
    std::function<void()> writable;
  };

  // The host's name is looked up here, once, on the caller's thread, which
  // is not the loop's (a name lookup blocks); a numeric address is taken as
  // it is. A dial tries the addresses the lookup gave in turn, from the one
  // the last connect reached, each for the connect timeout.
  static base::Result<std::unique_ptr<LoopUpstream>> Create(Loop& loop, Options options);
  // On the loop's thread. Streams still open end with no callback.
  ~LoopUpstream();
  LoopUpstream(const LoopUpstream&) = delete;
  LoopUpstream& operator=(const LoopUpstream&) = delete;

  // On the loop's thread: starts a request; `hasBody` false sends it whole.
  // `headers` have lower-case names. An error at once for a header block past
  // the bounds or past what the upstream takes (UpstreamFieldsTooLarge).
  base::Result<std::unique_ptr<LoopUpstreamStream>> Open(const std::string& method,
                                                         const std::string& path,
                                                         const Fields& headers, bool hasBody,
                                                         Callbacks callbacks);
  // Connections open or being dialled now.
  size_t Connections() const;

 private:
  explicit LoopUpstream(std::shared_ptr<loopupstream::Core> core);
  std::shared_ptr<loopupstream::Core> core_;
};

}  // namespace httpserve
