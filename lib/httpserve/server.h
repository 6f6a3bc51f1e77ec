// An HTTP server that speaks HTTP/1.1 and clear-text HTTP/2 on one port:
// HTTP/2 with prior knowledge, and HTTP/2 reached from HTTP/1.1 by the Upgrade
// form. Handlers run on a bounded set of threads that the server keeps, and bodies
// stream both ways: a handler reads the request body as it arrives and what
// it writes reaches the peer at each flush without waiting for the rest, so a
// long-lived exchange (a stream of messages) works as well as a page.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace httpserve {

// A header or trailer; names of requests are in lower case.
struct Field {
  std::string name;
  std::string value;
};
using Fields = std::vector<Field>;

// The detail of a body read's error when the body broke HTTP's framing (a
// malformed chunk): the client's fault, which the server answers with 400
// itself when the handler has not answered yet.
struct MalformedBody {};
bool IsMalformedBody(const base::Error& err);

// What came before a request's body.
struct RequestHead {
  std::string method;
  std::string target;     // path and query, as sent
  std::string authority;  // the Host header, or :authority
  int version = 11;       // 11 for HTTP/1.1, 20 for HTTP/2
  Fields headers;         // without pseudo-headers
  // False when the request certainly has no body.
  bool hasBody = true;

  // Every value of header `name` (lower case), in order.
  std::vector<std::string> values(std::string_view name) const;
  // The first value of `name`, or "".
  std::string value(std::string_view name) const;
};

class Request : public RequestHead {
 public:
  virtual ~Request() = default;

  // Up to `n` bytes of the body as they arrive; 0 at its end. A body cut short
  // (the peer left, the stream was reset, a malformed chunk) is an error.
  virtual base::Result<size_t> read(char* buf, size_t n) = 0;
  // True when the whole body has come and holds at most `n` bytes, so that
  // reading it to its end waits for nothing.
  virtual bool arrivedWhole([[maybe_unused]] size_t n) const { return !hasBody; }
  // Stops reading, from any thread: a read under way and every later one fail,
  // and the rest of the body is thrown away as it arrives.
  virtual void close() = 0;
  // Runs `f` once, on any thread, when the peer resets the stream or the
  // connection goes before the handler is done; at once if that has
  // happened already. `f` must not block: it runs on the server's own
  // threads. Over HTTP/1.1 a peer that shuts its end counts as gone; after
  // close() only a reset of the connection does.
  virtual void onCancel(std::function<void()> f) = 0;
};

class Response {
 public:
  virtual ~Response() = default;
  // The status and headers, once, before any body. Connection-specific
  // headers are the server's business and are not sent.
  virtual base::Result<void> start(int status, const Fields& headers) = 0;
  virtual base::Result<void> write(std::string_view data) = 0;
  // Sends what was written without waiting for more.
  virtual base::Result<void> flush() = 0;
  // Ends the body, with trailers. Over HTTP/1.1 trailers need a chunked body;
  // a response with a Content-Length drops them.
  virtual base::Result<void> finish(const Fields& trailers = {}) = 0;
  // Gives up on a response that cannot be completed, so that the peer sees a
  // cut exchange rather than a complete one: HTTP/2 resets the stream,
  // HTTP/1.1 closes the connection.
  virtual void abort() = 0;
  bool started() const { return started_; }

 protected:
  bool started_ = false;
};

// After the handler returns, a response never started answers 500 and one
// not finished is finished without trailers.
using Handler = std::function<void(Request&, Response&)>;

// The bounds of a server, each against a client that keeps asking.
struct ServerOptions {
  // Handlers running at once, over all connections. Past it HTTP/1.1
  // answers 503, unless handlers wait for request bodies (bodyTimeout):
  // those give way to it in turn, up to `handlerWait`; an HTTP/2 stream
  // waits for one, up to `handlerWait`, and is refused after that
  // (REFUSED_STREAM, which a client may retry).
  int maxHandlers = 128;
  // Of them, those that the streams of one HTTP/2 connection may hold, so
  // that no one client takes every handler; fewer as connections grow, to
  // an equal share of `maxHandlers` for each (one at least).
  int maxHandlersPerConnection = 32;
  std::chrono::milliseconds handlerWait = std::chrono::seconds(30);
  // Client connections open at once; past it the next ones wait in the
  // listen queue until one ends, or until one with nothing under way gives
  // way to them (below).
  int maxConnections = 256;
  // Streams one HTTP/2 connection may have open at once.
  int maxStreamsPerConnection = 128;
  // A connection with no request under way that sends nothing for this long
  // is closed. Over HTTP/2, frames that carry no request and no answer
  // (PING, SETTINGS) do not count once every answer is done.
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(2);
  // The whole head of an HTTP/1.1 request (request line and headers) must
  // come within this, counted from the connection's start for its first
  // request and from the first byte for a later one; past it the client is
  // answered 408 and the connection closed. Over HTTP/2 the same holds from
  // the preface to the end of the first header block, and for every later
  // header block from its first byte; past it the connection is told to go
  // (GOAWAY). At the connection limit a connection still sending a head
  // gives way to a waiting client, the one that began first, or else the
  // connection that has had nothing under way the longest.
  std::chrono::milliseconds headTimeout = std::chrono::seconds(30);
  // A handler waiting this long for the next bytes of a request body gets
  // an error: over HTTP/1.1 the client is answered 408 and the connection
  // closed, over HTTP/2 the stream is reset (CANCEL). Half of `maxHandlers`
  // (one at least) may wait for a body at once: past that, the one whose
  // body has moved the least recently gives way, as at its deadline, so
  // that slow or silent bodies never hold the handlers a new client needs.
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(60);
  // An answer that the peer takes nothing of for this long is given up:
  // over HTTP/2 its stream is reset (CANCEL) and what it held freed, over
  // HTTP/1.1 the connection closed.
  // Only bytes of an answer that the peer takes count, not its frames.
  std::chrono::milliseconds sendTimeout = std::chrono::seconds(60);
  // Bytes of HTTP/2 answers written by handlers and not yet taken by their
  // peers, over all connections; past it a handler's write waits.
  size_t maxHeldAnswers = 64 << 20;
  // Bytes of HTTP/2 requests that have come and that no handler has taken
  // yet, over all connections: bodies not read, and the heads of streams
  // that wait for a handler. A stream whose bytes would pass it is reset
  // (REFUSED_STREAM when no handler has started for it, which a client may
  // retry; CANCEL otherwise) and what it held freed. A stream waiting for
  // a handler is given a small window, and the full one once its handler
  // starts.
  size_t maxHeldRequests = 64 << 20;
  // HTTP/2 streams that a client may cancel before their answer is done: at
  // once, then per second. A connection past it is closed with GOAWAY
  // (ENHANCE_YOUR_CALM).
  int resetBurst = 200;
  int resetsPerSecond = 50;
  // Event loops, each a thread of its own, that read and write the HTTP/2
  // connections and work their sessions, the connections spread over them;
  // handlers still run on the server's threads. With 0 each HTTP/2
  // connection has a reading thread of its own instead.
  int loops = 0;
};

class Loop;

// A request that an event loop serves itself, without a thread of the
// server's (ServerOptions::loops > 0, HTTP/2 only): its head, and the calls
// of its answer. Every call on the loop's thread, until the handler's
// OnDone; from inside the claim that made it and from the handler's own
// callbacks as well (not from those of another connection's exchange).
// None blocks, and what they queue goes to the peer once the loop's
// present work is done, in one send. After OnDone every call does nothing
// (write says false); a callback that may run after it (an upstream's)
// keeps the exchange with shared_from_this(), not a bare reference.
class LoopExchange : public std::enable_shared_from_this<LoopExchange> {
 public:
  virtual ~LoopExchange() = default;
  // The head, the handler's to take from (move) as it likes.
  RequestHead head;
  // The loop that serves the request, on whose thread every call comes.
  virtual Loop& loop() = 0;

  // The status and headers, once, before any body; an error when they are
  // past what the peer takes, which is answered 502 in their place.
  virtual base::Result<void> start(int status, const Fields& headers) = 0;
  // A piece of the answer's body (after start(200) when none came), always
  // taken; false once as much waits
  // for the peer as may (the stream's share or the server's
  // maxHeldAnswers): produce no more until the handler's OnWritable.
  virtual bool write(std::string_view piece) = 0;
  // Ends the answer, with trailers.
  virtual void finish(const Fields& trailers = {}) = 0;
  // Gives up on the answer: the stream is reset.
  virtual void abort() = 0;
  // `n` bytes that OnBody gave have been passed on: the peer may send as
  // many more.
  virtual void consumed(size_t n) = 0;
  // Stops reading the request: the rest of the body is thrown away as it
  // comes.
  virtual void close() = 0;
  // From a claim about to return null: the connection's later requests are
  // of the kind it turns down too (a gRPC client's calls, which the
  // server's Handler serves), so none is offered to it; once none of the
  // connection's streams is claimed, a thread of the server serves the
  // connection as with no loops, which spares each request the hop from
  // the loop to that thread and back.
  virtual void leaveLoop() = 0;
};

// The handler of a claimed request, called on its loop's thread. It holds
// a place among the server's handlers (maxHandlers, and the connection's
// share) until OnDone.
class LoopHandler {
 public:
  virtual ~LoopHandler() = default;
  // A piece of the request's body; its end comes as an empty piece with
  // `last`. Never called for a request without a body (head.hasBody
  // false), nor after the exchange's close(). Its bytes are counted
  // against the stream's window until the exchange's consumed().
  virtual void onBody(std::string_view piece, bool last) = 0;
  // After write said false: there is room again.
  virtual void onWritable() = 0;
  // The stream ended, the answer done or not: the peer reset it, the
  // connection went, a deadline of the server's passed (the request's body
  // stopped for bodyTimeout, the answer untaken for sendTimeout), or the
  // answer was finished and taken. No call on the exchange after this; the
  // handler is let go once it returns.
  virtual void onDone(bool complete) = 0;
};

// Called on a loop's thread once a request's head has come, before it waits
// for a handler; must not block. A handler to serve the request there, or
// null to leave it to the server's Handler as any other (with its head as
// it came, and no call made on the exchange). Not called when no
// handler's place is free (the request then waits for one as any other).
using Claim = std::function<std::unique_ptr<LoopHandler>(LoopExchange& exchange)>;
// Called by Serve, on its thread, once for each loop before any
// connection: that loop's claim, or an empty one. Its claim is let go on
// the loop's thread before the loop stops.
using ClaimMaker = std::function<Claim(Loop& loop)>;

class Server {
 public:
  // Binds `host:port` (port 0 picks a free one) and listens.
  static base::Result<std::unique_ptr<Server>> Listen(const std::string& host, int port,
                                                      ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  // Serves until Close; returns success then, once every connection has ended
  // and every handler has returned, or the error that stopped it.
  // With `claims`, the requests that a loop's claim takes are served there.
  base::Result<void> Serve(Handler handler, ClaimMaker claims = {});
  // Stops accepting and closes every connection; safe from any thread.
  void Close();

  struct Core;

 private:
  explicit Server(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace httpserve
